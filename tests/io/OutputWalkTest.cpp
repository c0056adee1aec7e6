// The output walk over a window that disagrees with the files it re-reads: where it stops, the
// message it stops with, and the threads it leaves behind.
#include "io/genotype_writer.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store/probability_set.h"
#include "support/TestSupport.h"
#include "utils/Exception.h"

namespace {

// A window read by hand for a region whose files say something else.
struct StreamWindow {
    testsupport::TempDir dir;
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;

    StreamWindow(const std::vector<MarkerInfo>& markers, uint32_t threads) {
        params.ref_file = dir.file("ref.bcf");
        params.target_file = dir.file("targ.bcf");
        params.out_file = dir.file("out.vcf");
        params.out_format = VCF;
        params.out_compression = 0;
        params.n_threads = threads;
        params.imputed_region = GenomicRange("20", 1, 1000);
        params.region_text = params.imputed_region.to_string();
        params.buffer_region = GenomicRange("20", 1, 1000);
        using testsupport::phased;
        testsupport::write_vcf(params.ref_file, {"R0", "R1"},
                               {{100, "A", "C", phased({0, 1, 1, 0})}, {200, "G", "T", phased({1, 1, 0, 0})},
                                {300, "C", "A", phased({0, 0, 0, 1})}});
        testsupport::write_vcf(params.target_file, {"T0"}, {{200, "G", "T", phased({1, 0})}});
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->n_ref_samples = 2;
        window->n_ref_haps = 4;
        window->ref_ploidy = {2, 2};
        window->ref_sample_names = {"R0", "R1"};
        window->n_targ_samples = 1;
        window->n_targ_haps = 2;
        window->targ_sample_names = {"T0"};
        window->markers.mMarkers = markers;
        window->n_markers = window->imp_n_markers = static_cast<int>(markers.size());
        window->interp_weight.assign(markers.size(), 0.5f);
        window->n_common = 1;
        window->imp_first_common = 0;
        window->imp_n_common = 1;
        window->common.matrix.allocate(1, 6);
        window->common.matrix.set(0, 4, 1);  // the target is 1|0 at the shared marker
        window->prob_sets.push_back(new probability_set(1, 2));
        const int state = 0;
        const float one = 1.0f;
        for (int h = 0; h < 2; ++h) window->prob_sets[0]->setCell(h, 0, 1, &state, &one, &one);
    }

    std::string write_error() {
        genotype_writer writer(*window);
        ::testing::internal::CaptureStdout();
        try {
            writer.writeGenotypesBCFAndImputeBCF();
        } catch (const Exception& e) {
            ::testing::internal::GetCapturedStdout();
            return e.what();
        }
        ::testing::internal::GetCapturedStdout();
        return "no error";
    }
};

struct WalkCase {
    const char* name;
    std::vector<MarkerInfo> markers;
    std::string error;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class OutputWalk : public ::testing::TestWithParam<WalkCase> {};

// The ids of the threads of this process, htslib's included.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        if (entry.is_directory()) ids.insert(entry.path().filename().string());
    return ids;
}

// How many threads not in `before` are still listed once they have gone, or after five
// seconds: a thread that has been joined may still be listed for a moment while the kernel
// finishes its exit. Threads already running stay out of the count, whatever started them.
std::size_t threads_left_beside(const std::set<std::string>& before) {
    auto left = [&before] {
        std::size_t n = 0;
        for (const std::string& id : thread_ids()) n += before.count(id) == 0;
        return n;
    };
    std::size_t n = left();
    for (int k = 0; k < 500 && n > 0; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = left();
    }
    return n;
}

TEST_P(OutputWalk, EndsAsTheFilesAllowAndLeavesNoThreadRunning) {
    // A sanitizer's runtime may start a thread of its own with the process's first new thread
    // (ThreadSanitizer does) and keep it: one thread started and joined here brings it out
    // before the count is taken.
    std::thread([] {}).join();
    for (const uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        StreamWindow w(GetParam().markers, threads);
        const std::set<std::string> before = thread_ids();
        EXPECT_EQ(w.write_error(), GetParam().error);
        EXPECT_EQ(threads_left_beside(before), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputWalk,
    ::testing::Values(
        WalkCase{"MatchingWindowIsWritten",
                 {{0, "a", 100, "A", "C"}, {2, "b", 200, "G", "T"}, {0, "c", 300, "C", "A"}},
                 "no error"},
        WalkCase{"MarkerThePanelDoesNotReadAgainStopsTheRun",
                 {{0, "a", 100, "A", "G"}, {2, "b", 200, "G", "T"}},
                 "Problem streaming the data. Streamed reference marker: 100_A_C is not aligned to marker in memory: "
                 "100_A_G"},
        WalkCase{"StreamEndingBeforeAMarkerStopsTheRun",
                 {{0, "a", 100, "A", "C"}, {2, "b", 200, "G", "T"}, {0, "c", 300, "C", "A"}, {0, "d", 400, "C", "A"}},
                 "Problem streaming the data. The input files ended before marker 400_C_A of the imputed region was "
                 "read again."}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(OutputWalk, MatchingWindowWritesItsRecords) {
    StreamWindow w({{0, "a", 100, "A", "C"}, {2, "b", 200, "G", "T"}, {0, "c", 300, "C", "A"}}, 1);
    ASSERT_EQ(w.write_error(), "no error");
    const std::vector<std::string> lines = testsupport::read_lines(w.params.out_file);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "20\t100\ta\tA\tC\t.\tPASS\tIMP;AF=0.0001;INFO=0\tGT:DS\t0|0:0");
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 26), "20\t200\tb\tG\tT\t.\tPASS\tAF=0.5");
}

}  // namespace
