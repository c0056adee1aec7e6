/*
 * Checks WindowData::computeRecombAndWeights on hand-built windows. It covers switch probabilities
 * from genetic distance, the floor distance, the scaling on chromosome X, the choice of selection
 * points within the imputed range, the interpolation weights of markers that are not shared, and
 * the failure when fewer than two markers are shared. Window fills only the fields this method
 * reads, and compute captures its console output. recomb and dist_cm are indexed by shared marker,
 * and interp_weight by marker.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "data/GeneticMap.h"
#include "data/WindowData.h"
#include "support/TestSupport.h"
#include "utils/Exception.h"
#include "utils/TextFile.h"

namespace {

// A window of markers at the given positions, shared where shared[i] is true; the map
// is the constant one (1 cM per Mb) unless a map file is given.
struct Window {
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;

    Window(const std::vector<uint32_t>& positions, const std::vector<bool>& shared, int n_ref_haps,
           const std::string& chr = "20") {
        // The buffer region covers the whole chromosome, so only the chromosome name is used, for
        // example for X detection.
        params.buffer_region = GenomicRange(chr, 0, 2147483647);
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->n_ref_haps = n_ref_haps;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // The first field is 2 for a shared marker and 0 otherwise; marker_index lists the
            // shared markers in window order.
            window->markers.mMarkers.push_back(MarkerInfo{shared[i] ? 2 : 0, ".", positions[i], "A", "C"});
            if (shared[i]) window->common.marker_index.push_back(static_cast<int>(i));
        }
        window->n_markers = static_cast<int>(positions.size());
        window->n_common = static_cast<int>(window->common.marker_index.size());
        // The imputed range is every shared marker unless a test narrows it.
        window->common.imp_first = 0;
        window->common.imp_last = window->n_common - 1;
    }

    std::vector<bool> compute(const GeneticMap& map, std::string* console = nullptr) {
        // One flag per shared marker, set by the method for the markers it selects.
        std::vector<bool> select(window->n_common, false);
        ::testing::internal::CaptureStdout();
        try {
            window->computeRecombAndWeights(map, select);
        } catch (...) {
            const std::string out = ::testing::internal::GetCapturedStdout();
            if (console) *console = out;
            throw;
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (console) *console = out;
        return select;
    }
};

GeneticMap constant_map() {
    ::testing::internal::CaptureStdout();
    GeneticMap map("");
    ::testing::internal::GetCapturedStdout();
    return map;
}

TEST(Recombination, SwitchProbabilityAndDistance) {
    Window w({1000000, 1010000}, {true, true}, 1000);  // 0.01 cM apart
    // The scale is -(0.04 * Ne / n_ref_haps) = -(0.04 * 20000 / 1000) = -0.8, applied to the
    // distance in cM.
    w.params.ne = 20000;                                 // s = -0.8
    w.compute(constant_map());
    EXPECT_EQ(w.window->recomb[0], 0.0f);
    EXPECT_EQ(w.window->dist_cm[0], 0.0f);
    const double d = 1.01 - 1.0;
    // -expm1(-0.8 * 0.01) = 1 - e^-0.008, about 0.00797; the first shared marker keeps 0.
    EXPECT_EQ(w.window->recomb[1], -std::expm1(static_cast<float>(-0.8 * d)));
    EXPECT_NEAR(w.window->recomb[1], 0.00797, 1e-5);
    EXPECT_FLOAT_EQ(w.window->dist_cm[1], 0.01f);
}

TEST(Recombination, EqualGeneticPositionsGiveTheFloor) {
    Window w({1000, 1000}, {true, true}, 1000);
    w.compute(constant_map());
    // A zero distance is raised to 1e-7 cM, so the switch probability stays above 0.
    EXPECT_EQ(w.window->dist_cm[1], static_cast<float>(1e-7));
    EXPECT_GT(w.window->recomb[1], 0.0f);
    EXPECT_EQ(w.window->recomb[1], -std::expm1(static_cast<float>(-0.8 * 1e-7)));
}

TEST(Recombination, ChromosomeXScalesByThreeNe) {
    for (const std::string chr : {"X", "chrX", "x", "CHRX", "chrx", "chrX_1", "23"}) {
        Window w({1000000, 1100000}, {true, true}, 1000, chr);
        std::string console;
        w.compute(constant_map(), &console);
        // X is recognised as "X" or "chrX" in any case; "chrX_1" and "23" are not.
        const bool x = chr != "chrX_1" && chr != "23";
        EXPECT_EQ(console.find("Chromosome X detected (from region): scaling parameter of the genetic map is reduced to "
                               "3*Ne (default value: 4*Ne).") != std::string::npos,
                  x)
            << chr;
        // On X the factor 0.04 becomes 0.03, and the distance is 0.1 cM.
        const double s = -((x ? 0.03 : 0.04) * 20000 / 1000);
        EXPECT_EQ(w.window->recomb[1], -std::expm1(static_cast<float>(s * (1.1 - 1.0)))) << chr;
    }
}

TEST(Recombination, SelectionPointsHalfSpacingThenFullSpacing) {
    // Shared markers at 0.005, 0.012, 0.02, 0.035 and 0.05 cM with the constant map.
    Window w({5000, 12000, 20000, 35000, 50000}, {true, true, true, true, true}, 100);
    const std::vector<bool> select = w.compute(constant_map());
    // The picks, 0.012 and 0.035 cM, are the first markers at or past 0.01 cM, then at or past
    // 0.02 cM beyond the previous pick.
    EXPECT_EQ(select, (std::vector<bool>{false, true, false, true, false}));
}

TEST(Recombination, SelectionOnlyInsideTheImputedRegion) {
    Window w({5000, 12000, 20000, 35000, 50000}, {true, true, true, true, true}, 100);
    w.window->common.imp_first = 2;
    w.window->common.imp_last = 3;
    const std::vector<bool> select = w.compute(constant_map());
    // With only shared markers 2 and 3 in the imputed range, only 0.02 cM is picked.
    EXPECT_EQ(select, (std::vector<bool>{false, false, true, false, false}));
}

TEST(Recombination, InterpolationWeights) {
    // Shared markers 0.4 cM apart with three reference-only markers at 0.1, 0.2 and 0.3 cM
    // past the first, and unshared markers before the first and after the last shared marker.
    Window w({50, 1000000, 1100000, 1200000, 1300000, 1400000, 1600000}, {false, true, false, false, false, true, false}, 10);
    w.compute(constant_map());
    const std::vector<float>& weight = w.window->interp_weight;
    ASSERT_EQ(weight.size(), 7u);
    EXPECT_EQ(weight[0], 0.0f);
    EXPECT_EQ(weight[1], 0.0f);
    // The weight is the share of the span left to the next shared marker: (1.4 - 1.1) / 0.4 = 0.75
    // cM. Markers before the first or after the last shared marker get 0.
    EXPECT_NEAR(weight[2], 0.75f, 1e-3);
    EXPECT_NEAR(weight[3], 0.5f, 1e-3);
    EXPECT_NEAR(weight[4], 0.25f, 1e-3);
    EXPECT_EQ(weight[5], 0.0f);
    EXPECT_EQ(weight[6], 0.0f);
}

TEST(Recombination, ExactWeightsAndFlatMapGivesHalf) {
    testsupport::TempDir dir;
    const std::string path = dir.file("map.txt");
    {
        OutputFile out;
        ASSERT_TRUE(out.open(path));
        out << "pos rate cM\n1000 0 0.0\n2000 0 0.4\n3000 0 0.4\n4000 0 0.8\n";
    }
    ::testing::internal::CaptureStdout();
    const GeneticMap map(path);
    ::testing::internal::GetCapturedStdout();
    Window w({1000, 1250, 1500, 1750, 2000, 2500, 3000}, {true, false, false, false, true, false, true}, 10);
    w.compute(map);
    // 1250 bp lies at 0.1 cM between 0 and 0.4 cM, which gives (0.4 - 0.1) / 0.4 = 0.75 exactly.
    EXPECT_EQ(w.window->interp_weight[1], 0.75f);
    EXPECT_EQ(w.window->interp_weight[2], 0.5f);
    EXPECT_EQ(w.window->interp_weight[3], 0.25f);
    EXPECT_EQ(w.window->interp_weight[5], 0.5f);  // both ends at 0.4 cM
    // Shared marker 2 (3000 bp) has the same cM as shared marker 1 (2000 bp), so its distance is
    // the floor.
    EXPECT_EQ(w.window->dist_cm[2], static_cast<float>(1e-7));
}

TEST(Recombination, FewerThanTwoSharedMarkersStopsTheRun) {
    Window w({1000, 2000}, {true, false}, 10, "chrX");
    std::string console;
    try {
        w.compute(constant_map(), &console);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "number of gentoyped markers (shared with the reference panel) in the window is <= 1");
    }
    // X detection runs and prints before the shared-marker count fails, and no recombination
    // values are filled.
    EXPECT_NE(console.find("Chromosome X detected"), std::string::npos);
    EXPECT_TRUE(w.window->recomb.empty());
}

}  // namespace
