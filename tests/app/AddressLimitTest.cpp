// Runs under a limit on the address space, as cluster schedulers set one (h_vmem, RLIMIT_AS):
// a run succeeds under any limit that covers what it really maps, at every thread count, and a
// run that the limit cannot hold ends with an error that says it ran out of memory and where.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "support/SanitizerBuild.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Record;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct LimitedRun {
    int exit_code = -1;  ///< -1 when the process did not exit by itself
    int signal = 0;      ///< the signal that ended it, if one did
    bool hung = false;   ///< still running after two minutes, and killed
    std::string out;
    std::string err;
};

// Runs the built binary in a child process whose address space is limited to `limit` bytes,
// set between fork and exec as a scheduler sets it.
LimitedRun run_limited(const std::vector<std::string>& args, std::size_t limit, const testsupport::TempDir& dir) {
    const std::string out = dir.file("limited.out");
    const std::string err = dir.file("limited.err");
    std::vector<std::string> words = {VANTRAL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || setrlimit(RLIMIT_AS, &cap) != 0)
            _exit(120);
        execv(argv[0], argv.data());
        _exit(121);
    }
    LimitedRun run;
    if (pid < 0) return run;
    int status = 0;
    pid_t done = 0;
    for (int waited_ms = 0; (done = waitpid(pid, &status, WNOHANG)) == 0 && waited_ms < 120000; waited_ms += 20)
        usleep(20000);
    if (done == 0) {
        run.hung = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (done == pid) {
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

// A window whose posterior stores outweigh everything else the model phase maps: 100 targets
// typed at every third of 1,500 markers, a 120-sample panel of 8 distinct haplotypes (15 copies
// each), and every reference haplotype a copying state of every target, each kept at every
// marker. Each store is then larger than the part of it that a thread's reservoir serves.
struct StoreHeavyFixture {
    static constexpr int n_ref_samples = 120;
    static constexpr int n_distinct = 8;
    static constexpr int n_targ_samples = 100;
    static constexpr int n_markers = 1500;
    static constexpr int n_region_markers = 1101;  ///< markers of the imputed region

    testsupport::TempDir dir;
    std::string ref;
    std::string target;

    StoreHeavyFixture() {
        apptest::Panel panel =
            apptest::make_panel(n_distinct + 2 * n_targ_samples, n_markers, 1000000, 1000, 20261215, 4);
        std::vector<std::vector<int>> targets(panel.alleles.begin() + n_distinct, panel.alleles.end());
        panel.alleles.resize(n_distinct);
        for (int h = n_distinct; h < 2 * n_ref_samples; ++h) panel.alleles.push_back(panel.alleles[h % n_distinct]);
        panel.alleles.insert(panel.alleles.end(), targets.begin(), targets.end());
        std::vector<int> all(n_markers);
        for (int m = 0; m < n_markers; ++m) all[m] = m;
        ref = dir.file("ref.bcf");
        testsupport::write_vcf(ref, apptest::sample_names("R", n_ref_samples),
                               apptest::records_of(panel, 0, n_ref_samples, all));
        target = dir.file("target.bcf");
        testsupport::write_vcf(target, apptest::sample_names("T", n_targ_samples),
                               apptest::records_of(panel, 2 * n_ref_samples, n_targ_samples, apptest::every(n_markers, 3)));
    }

    std::vector<std::string> args(const std::string& out, int threads) const {
        return {"--h",       ref, "--g", target, "--r", "20:1200000-2300000", "--o", out, "--threads", std::to_string(threads),
                "--no-threshold", "--pbwt-depth", "1000"};
    }
};

#ifdef VANTRAL_ASAN
#define SKIP_UNDER_ASAN() \
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: a run under a limit cannot start"
#else
#define SKIP_UNDER_ASAN() static_cast<void>(0)
#endif

struct LimitCase {
    const char* name;
    int threads;
    std::size_t limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// A limit just above 16 GiB catches a model thread that reserves a fixed 16 GiB of address
// space: the first thread's reservation would leave too little for what the run really maps
// (the model phase of this window maps about 200 MiB more than it holds when it starts, with
// one thread or four).
// The tight limits are a quarter above the least each run needs on the machines this was
// measured on (610 MiB with one thread, 857 MiB with four, whose output threads each map a
// stack and an allocator arena).
const std::vector<LimitCase> kLimits = {
    {"JustAbove16GiB_1Thread", 1, (std::size_t{16} << 30) + 350 * kMiB},
    {"JustAbove16GiB_4Threads", 4, (std::size_t{16} << 30) + 500 * kMiB},
    {"TightOverThePeak_1Thread", 1, 768 * kMiB},
    {"TightOverThePeak_4Threads", 4, 1072 * kMiB},
};

class AddressLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AddressLimit, RunSucceedsAndWritesEveryMarker) {
    SKIP_UNDER_ASAN();
    static const StoreHeavyFixture f;
    const LimitCase& c = GetParam();
    const std::string out = f.dir.file(std::string(c.name) + ".bcf");
    const LimitedRun run = run_limited(f.args(out, c.threads), c.limit, f.dir);
    ASSERT_FALSE(run.hung) << run.out;
    ASSERT_EQ(run.exit_code, 0) << "signal " << run.signal << "\n" << run.out << run.err;
    const std::vector<apptest::OutRecord> records = apptest::read_output(out);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(StoreHeavyFixture::n_region_markers));
    for (const apptest::OutRecord& r : records) {
        ASSERT_EQ(r.gt.size(), 2u * StoreHeavyFixture::n_targ_samples) << r.pos;
        ASSERT_EQ(r.ds.size(), static_cast<std::size_t>(StoreHeavyFixture::n_targ_samples)) << r.pos;
    }
    EXPECT_NE(run.out.find("Imputation step completed. BCF file written"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressLimit, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// A limit between what the run holds when its model phase starts and what that phase needs: the
// run ends there, with status 1 and a message that says so, not with the bare type of the error.
TEST(AddressLimitTooSmall, EndsWithOutOfMemoryInTheModelPhase) {
    SKIP_UNDER_ASAN();
    const StoreHeavyFixture f;
    const std::string out = f.dir.file("out.bcf");
    const LimitedRun run = run_limited(f.args(out, 1), 450 * kMiB, f.dir);
    ASSERT_FALSE(run.hung) << run.out;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("ERROR: Out of memory in the model phase.\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("bad_alloc"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("terminate"), std::string::npos) << run.err;
}

}  // namespace
