// Files that stop taking data while the run writes them: under a file-size limit (ulimit -f)
// and on a full disk. The run must end with status 1 and an error that names the file and the
// system's reason, never die of a signal or report success, and leave none of its outputs
// behind (a compressed output that fails when it is closed ends the run through Verbose::error).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunFixture.h"
#include "support/TestSupport.h"

namespace {

using testsupport::error_lines;

using apptest::RunFixture;

struct LimitedRun {
    int exit_code = -1;  ///< -1 when the process did not exit on its own
    int signal = 0;      ///< the signal that ended it, if one did
    std::string out;     ///< standard output and standard error, interleaved
};

// Runs the binary with the file-size limit set in the child before exec, as `ulimit -f` does.
// The console goes through a pipe, which the limit does not touch.
LimitedRun run_with_file_limit(const std::vector<std::string>& args, rlim_t limit_bytes) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const struct rlimit limit {limit_bytes, limit_bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        signal(SIGXFSZ, SIG_DFL);  // the default, as a shell leaves it: it kills the process
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VANTRAL_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VANTRAL_BINARY, argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    LimitedRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

using testsupport::plus;

long file_size(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

// The whole fixture with every optional field, so that each output is some kilobytes.
const char* const kWholeRegion = "20:1000000-1395000";
const std::vector<std::string> kFields = {"--out-gp-field", "--out-ap-field"};

TEST(FileSizeLimit, MainOutputEndsWithTheReasonNotASignal) {
    RunFixture f;
    for (const std::string extension : {"vcf", "vcf.gz", "bcf", "bgen"}) {
        for (const std::string threads : {"1", "4"}) {
            SCOPED_TRACE(extension + " on " + threads + " threads");
            const std::string out = f.dir.file("limited." + extension);
            const std::vector<std::string> args =
                plus(f.args(out, kWholeRegion), plus(kFields, {"--threads", threads}));
            // The same run without a limit, for the size the limit must cut short.
            const std::string whole = f.dir.file("whole." + extension);
            const auto unlimited = testsupport::run_vantral(plus(f.args(whole, kWholeRegion), kFields));
            ASSERT_EQ(unlimited.exit_code, 0) << unlimited.out;
            ASSERT_GT(file_size(whole), 4096) << "the output must pass the limit";

            const LimitedRun run = run_with_file_limit(args, 2048);
            EXPECT_EQ(run.signal, 0) << run.out;
            EXPECT_EQ(run.exit_code, 1) << run.out;
            const std::vector<std::string> errors = error_lines(run.out);
            ASSERT_EQ(errors.size(), 1u) << run.out;
            EXPECT_NE(errors[0].find("[" + out + "]"), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(": File too large."), std::string::npos) << errors[0];
            EXPECT_EQ(run.out.find("Imputation step completed"), std::string::npos) << run.out;
            EXPECT_EQ(file_size(out), -1) << "the file cut short by the limit is left";
            EXPECT_EQ(file_size(out.substr(0, out.rfind('.')) + ".targ_only_variants.gz"), -1);
        }
    }
}

TEST(FileSizeLimit, CopyingLengthReportEndsWithTheReason) {
    // No target-only marker, so that the report is the first file the limit stops.
    RunFixture f(".bcf", false, false);
    const std::string report = f.dir.file("copy");
    const LimitedRun run =
        run_with_file_limit(plus(f.args(f.dir.file("out.vcf.gz")), {"--ohapcopy", report}), 256);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(error_lines(run.out),
              std::vector<std::string>{"ERROR: Could not write the copying-length report [" + report +
                                       ".gz]: File too large."})
        << run.out;
    EXPECT_EQ(file_size(f.dir.file("out.vcf.gz")), -1);  // the run ended before the output phase
    EXPECT_EQ(file_size(report + ".gz"), -1) << "the file cut short by the limit is left";
}

// The list of target-only markers is the first file a run writes: a limit below its size stops
// the run with the list's name and the reason, and removes what the list holds.
TEST(FileSizeLimit, ListOfTargetOnlyMarkersEndsWithTheReason) {
    RunFixture f;
    const std::string list = f.dir.file("out.vcf.targ_only_variants.gz");
    const LimitedRun run = run_with_file_limit(f.args(f.dir.file("out.vcf.gz")), 16);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(error_lines(run.out),
              std::vector<std::string>{"ERROR: Could not write the list of target-only markers [" + list +
                                       "]: File too large."})
        << run.out;
    EXPECT_EQ(file_size(list), -1) << "the list cut short by the limit is left";
    EXPECT_EQ(file_size(f.dir.file("out.vcf.gz")), -1);
}

TEST(FileSizeLimit, LogEndsWithTheReason) {
    RunFixture f;
    const std::string log = f.dir.file("run.log");
    const LimitedRun run = run_with_file_limit(plus(f.args(f.dir.file("out.vcf.gz")), {"--l", log}), 512);
    EXPECT_EQ(run.signal, 0) << run.out;
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(error_lines(run.out),
              std::vector<std::string>{"ERROR: Could not write the log file [" + log + "]: File too large."})
        << run.out;
    EXPECT_EQ(file_size(log), 512);
}

// A full disk under the main output: the error names the file and the reason, whichever write
// meets it (a marker's, or for a small compressed file the close's).
TEST(FullDisk, MainOutputNamesTheReason) {
    RunFixture f;
    for (const std::string extension : {"vcf", "vcf.gz", "bcf", "bgen"}) {
        for (const std::string threads : {"1", "4"}) {
            SCOPED_TRACE(extension + " on " + threads + " threads");
            const std::string full = f.dir.file("full." + extension);
            ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
            const auto run = testsupport::run_vantral(plus(f.args(full), {"--threads", threads}));
            EXPECT_EQ(run.exit_code, 1) << run.out;
            const std::vector<std::string> errors = error_lines(run.out);
            ASSERT_EQ(errors.size(), 1u) << run.out;
            EXPECT_NE(errors[0].find("[" + full + "]: No space left on device."), std::string::npos) << errors[0];
            ASSERT_EQ(unlink(full.c_str()), 0);
        }
    }
}

}  // namespace
