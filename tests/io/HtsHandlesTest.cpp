// The owners of htslib objects: what they add to htslib, not htslib itself; and the few
// places that reach past htslib's functions.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include <htslib/bgzf.h>

#include <gtest/gtest.h>

#include "io/HtsHandles.h"
#include "io/HtsInternals.h"
#include "io/IoFixture.h"
#include "support/SanitizerBuild.h"
#include "support/TestSupport.h"

namespace {

TEST(HtsHandles, GtBufferReadsEveryRecordAndHandsItsValuesOver) {
    testsupport::TempDir dir;
    const std::string path = dir.file("panel.vcf.gz");
    testsupport::write_vcf(path, {"S1", "S2"},
                           {{100, "A", "G", testsupport::phased({0, 1, 1, 0})},
                            {200, "C", "T", testsupport::phased({1, 1, 0, 0})}});
    HtsFilePtr file(hts_open(path.c_str(), "r"));
    ASSERT_TRUE(file);
    BcfHdrPtr header(bcf_hdr_read(file.get()));
    ASSERT_TRUE(header);
    Bcf1Ptr record(bcf_init());
    Int32Buffer gt;
    const int expected[2][4] = {{0, 1, 1, 0}, {1, 1, 0, 0}};
    for (const auto& alleles : expected) {
        ASSERT_EQ(bcf_read(file.get(), header.get(), record.get()), 0);
        ASSERT_EQ(gt.readGenotypes(header.get(), record.get()), 4);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(bcf_gt_allele(gt[k]), alleles[k]);
    }

    const int32_t* values = gt.data;
    Int32Buffer moved(std::move(gt));
    EXPECT_EQ(moved.data, values);
    EXPECT_EQ(bcf_gt_allele(moved[0]), 1);
    EXPECT_EQ(gt.data, nullptr);
    EXPECT_EQ(gt.capacity, 0);
    Int32Buffer assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data, values);
    EXPECT_EQ(moved.data, nullptr);

    EXPECT_EQ(close_hts_file(file), 0);
    EXPECT_FALSE(file);
    EXPECT_EQ(close_hts_file(file), 0);  // nothing left to close
}

// htslib's converter ends the process on a GT field of a type it does not expect; the buffer
// must not hand it one.
TEST(HtsHandles, GtFieldOfAnotherTypeHasNoValues) {
    BcfHdrPtr header = iotest::memoryHeader(
        {"##contig=<ID=20>", "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"}, {"S1"});
    Bcf1Ptr record(bcf_init());
    bcf_update_alleles_str(header.get(), record.get(), "A,G");
    const float values[2] = {0.5f, 1.5f};
    ASSERT_EQ(bcf_update_format_float(header.get(), record.get(), "GT", values, 2), 0);
    Int32Buffer gt;
    EXPECT_EQ(gt.readGenotypes(header.get(), record.get()), -2);
}

TEST(HtsHandles, KStringHandsItsTextOver) {
    KString text;
    ASSERT_GE(kputs("ACGT", &text.text), 0);
    const char* letters = text.text.s;
    KString moved(std::move(text));
    EXPECT_EQ(moved.text.s, letters);
    EXPECT_EQ(moved.text.l, 4u);
    EXPECT_EQ(text.text.s, nullptr);
    KString assigned;
    ASSERT_GE(kputs("x", &assigned.text), 0);
    assigned = std::move(moved);
    EXPECT_EQ(std::string(assigned.text.s, assigned.text.l), "ACGT");
    EXPECT_EQ(moved.text.s, nullptr);
}

}  // namespace

#ifndef VANTRAL_ASAN
namespace {

void* nothing(void*) { return nullptr; }

// Bytes of address space this process has mapped, from /proc/self/statm (in pages).
std::size_t mappedBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// In a child process (which reports by its exit status) under an address-space limit that
// leaves `room` bytes: 0 when the probe passed and a thread then started, 1 when the probe
// passed yet no thread could start, 2 when the probe threw bad_alloc.
int probeUnderRoom(std::size_t room) {
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit cap{};
        if (getrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
        cap.rlim_cur = mappedBytes() + room;
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(11);
        try {
            hts_internals::ensureThreadCanStart();
        } catch (const std::bad_alloc&) {
            _exit(2);
        }
        pthread_t thread;
        if (pthread_create(&thread, nullptr, nothing, nullptr) != 0) _exit(1);
        pthread_join(thread, nullptr);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace
#endif

// htslib starts the thread of a compressed file without checking that it started, and the
// file then waits for it for ever: the probe run before it either fails, or the thread that
// follows it starts. Without room for a thread's stack the probe fails; with room, the thread
// after it starts.
TEST(HtsInternals, ThreadProbeFailsOrTheNextThreadStarts) {
#ifdef VANTRAL_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set around it";
#else
    constexpr std::size_t MiB = std::size_t{1} << 20;
    EXPECT_EQ(probeUnderRoom(64 * MiB), 0);
    const int tight = probeUnderRoom(MiB / 4);
    EXPECT_NE(tight, 1) << "the probe passed, yet the thread after it could not start";
    EXPECT_NE(tight, -1);
#endif
}

// A file given its threads through setFileThreads writes what hts_set_threads() would have
// made it write, and an uncompressed file gets no pool at all.
TEST(HtsInternals, FileThreadsWriteTheSameBytesAsHtslibsOwn) {
    testsupport::TempDir dir;
    auto write = [&](const std::string& name, bool own_pool) {
        const std::string path = dir.file(name);
        HtsTpoolPtr pool;
        HtsFilePtr file(hts_open(path.c_str(), "wz"));
        EXPECT_TRUE(file);
        if (own_pool) {
            bool ok = false;
            pool = hts_internals::setFileThreads(file.get(), 3, ok);
            EXPECT_TRUE(ok);
            EXPECT_TRUE(pool);
        } else {
            EXPECT_EQ(hts_set_threads(file.get(), 3), 0);
        }
        std::string text;
        for (int k = 0; k < 200000; ++k) text += "line " + std::to_string(k * 7919 % 100003) + "\n";
        EXPECT_EQ(bgzf_write(hts_get_bgzfp(file.get()), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(close_hts_file(file), 0);
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string own = write("own.gz", true);
    EXPECT_GT(own.size(), 1000u);
    EXPECT_EQ(own, write("htslib.gz", false));

    HtsFilePtr plain(hts_open(dir.file("plain.vcf").c_str(), "w"));
    ASSERT_TRUE(plain);
    bool ok = false;
    EXPECT_FALSE(hts_internals::setFileThreads(plain.get(), 3, ok));
    EXPECT_TRUE(ok);
}
