// The model on windows filled by hand: its forward and backward values, the states it keeps
// and their thresholds, the kept range, the copying lengths and its errors.
#include "engine/ImputeHaplotypeHMM.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "ModelCells.h"
#include "engine/store/probability_set.h"
#include "utils/Exception.h"

namespace {

using enginetest::Cell;
using enginetest::cellAt;
using enginetest::HandWindow;
using enginetest::kMatch;
using enginetest::kMismatch;
using enginetest::values;

TEST(ImputeHaplotypeHMM, TwoMarkers_ForwardPosteriorsAndKeptStates) {
    // State 0 matches the target at both markers, state 1 only at marker 0.
    HandWindow hw({"00", "01"}, {"00"}, 1);
    hw.window->recomb = {0.0f, 0.001f};
    hw.setStates({{0, 1}});
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);
    hmm.setHaplotype(0, 0);

    hmm.forwardAlpha();
    // No 1/K prior on the first column; each later column scales the previous one by its sum.
    const float S0 = kMatch + kMatch;
    const float f1 = (1.0f - 0.001f) / S0;
    const float q1 = 0.001f / 2.0f;
    const float a10 = (kMatch * f1 + q1) * kMatch;
    const float a11 = (kMatch * f1 + q1) * kMismatch;
    EXPECT_EQ(hmm.value(0, 0), kMatch);
    EXPECT_EQ(hmm.value(0, 1), kMatch);
    EXPECT_EQ(hmm.markerSum(0), S0);
    EXPECT_EQ(hmm.value(1, 0), a10);
    EXPECT_EQ(hmm.value(1, 1), a11);
    EXPECT_EQ(hmm.markerSum(1), a10 + a11);
    EXPECT_NEAR(hmm.value(1, 0), 0.49995f, 1e-6f);
    EXPECT_NEAR(hmm.markerSum(1), 0.5f, 1e-6f);

    hmm.backwardAlpha();
    const float b = 0.5f;  // 1/K
    const float post10 = a10 * (b * 1.0f + 0.0f);
    const float post11 = a11 * (b * 1.0f + 0.0f);
    const float G = b * kMatch + b * kMismatch;
    const float f0 = (1.0f - 0.001f) / G;
    const float post00 = kMatch * ((b * kMatch) * f0 + q1);
    const float post01 = kMatch * ((b * kMismatch) * f0 + q1);
    EXPECT_EQ(hmm.value(1, 0), post10);
    EXPECT_EQ(hmm.value(1, 1), post11);
    EXPECT_EQ(hmm.markerSum(1), post10 + post11);
    EXPECT_EQ(hmm.value(0, 0), post00);
    EXPECT_EQ(hmm.value(0, 1), post01);
    EXPECT_EQ(hmm.markerSum(0), post00 + post01);
    EXPECT_NEAR(hmm.value(0, 0) / hmm.markerSum(0), 0.9994f, 1e-4f);
    EXPECT_NEAR(hmm.value(0, 1) / hmm.markerSum(0), 0.0006f, 1e-4f);
    EXPECT_NEAR(hmm.value(1, 0) / hmm.markerSum(1), 0.9999f, 1e-5f);
    EXPECT_NEAR(hmm.value(1, 1) / hmm.markerSum(1), 0.0001f, 1e-5f);

    hmm.applyThreshold();
    for (int marker = 0; marker < 2; ++marker) {
        SCOPED_TRACE("marker " + std::to_string(marker));
        const Cell c = cellAt(*hw.window, 0, 0, marker);
        EXPECT_EQ(c.states, std::vector<int>{0});
        EXPECT_EQ(c.probs, std::vector<float>{1.0f});
        EXPECT_EQ(c.probs_next, std::vector<float>{1.0f});
    }
}

TEST(ImputeHaplotypeHMM, SingleState_AlwaysKeptWithProbabilityOne) {
    HandWindow hw({"00110", "10101"}, {"01010"}, 1);
    hw.setStates({{1}});
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);
    hmm.run(0);
    EXPECT_EQ(hmm.getThreshold(true), 0.005f);
    for (int marker = 0; marker < 5; ++marker) {
        SCOPED_TRACE("marker " + std::to_string(marker));
        const Cell c = cellAt(*hw.window, 0, 0, marker);
        EXPECT_EQ(c.states, std::vector<int>{1});
        EXPECT_EQ(c.probs, std::vector<float>{1.0f});
        EXPECT_EQ(c.probs_next, std::vector<float>{1.0f});
    }
}

struct ThresholdCase {
    int states;
    bool apply;
    float expected;
};

TEST(ImputeHaplotypeHMM, ThresholdDependsOnStateCount) {
    const std::vector<ThresholdCase> cases = {
        {1, true, 0.005f},
        {199, true, 0.005f},
        {200, true, 0.9999f / 200.0f},
        {1000, true, 0.9999f / 1000.0f},
        {200, false, 0.0f},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE("K " + std::to_string(c.states) + (c.apply ? "" : ", no threshold"));
        HandWindow hw(std::vector<std::string>(c.states, "00"), {"00"}, 1);
        hw.params.apply_threshold = c.apply;
        std::vector<int> all(c.states);
        for (int j = 0; j < c.states; ++j) all[j] = j;
        hw.setStates({all});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.setHaplotype(0, 0);
        EXPECT_EQ(hmm.stateCount(), c.states);
        EXPECT_EQ(hmm.getThreshold(c.apply), c.expected);
    }
    EXPECT_LT(0.9999f / 200.0f, 0.005f);
}

TEST(ImputeHaplotypeHMM, NoThreshold_KeepsEveryStateWithPositivePosterior) {
    // States 1 and 2 mismatch the target at every or at half the markers: the threshold drops
    // them, while without it their small positive posteriors are kept.
    for (const bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "threshold" : "no threshold");
        HandWindow hw({"0000", "1111", "0011"}, {"0000"}, 1);
        hw.params.apply_threshold = apply;
        hw.setStates({{0, 1, 2}});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.run(0);
        for (int marker = 0; marker < 4; ++marker) {
            SCOPED_TRACE("marker " + std::to_string(marker));
            const Cell c = cellAt(*hw.window, 0, 0, marker);
            if (apply) {
                EXPECT_EQ(c.states, std::vector<int>{0});
            } else {
                EXPECT_EQ(c.states, (std::vector<int>{0, 1, 2}));
                EXPECT_GT(c.probs[1], 0.0f);
                EXPECT_LT(c.probs[1], 0.005f);
            }
        }
    }
}

TEST(ImputeHaplotypeHMM, StatePassingOnlyAtNextMarker_IsKeptWithItsSmallValue) {
    // Heavy switching at marker 1 lets state 1 take over there although it mismatches at 0.
    HandWindow hw({"00", "11"}, {"01"}, 1);
    hw.window->recomb = {0.0f, 0.5f};
    hw.window->imp_n_common = 1;  // only marker 0 is kept; its successor is marker 1
    hw.setStates({{0, 1}});
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);
    hmm.run(0);

    const Cell c = cellAt(*hw.window, 0, 0, 0);
    ASSERT_EQ(c.states, (std::vector<int>{0, 1}));
    EXPECT_LT(c.probs[1], 0.005f);
    EXPECT_GT(c.probs_next[1], 0.99f);
    EXPECT_NEAR(c.probs[0] + c.probs[1], 1.0f, 1e-6f);
    EXPECT_NEAR(c.probs_next[0] + c.probs_next[1], 1.0f, 1e-6f);
    EXPECT_TRUE(cellAt(*hw.window, 0, 0, 1).states.empty());
}

struct RangeCase {
    int first;  ///< first shared marker of the imputed region
    int count;  ///< shared markers in the region
    int kept_first;
    int kept_last;
};

TEST(ImputeHaplotypeHMM, KeptRangeIsRegionAndMarkerBeforeIt) {
    const std::vector<RangeCase> cases = {
        {0, 3, 0, 2},  // the region starts at the window's first shared marker
        {2, 2, 1, 3},  // one shared marker before the region
        {3, 3, 2, 5},  // the region ends at the window's last shared marker
    };
    for (const RangeCase& r : cases) {
        SCOPED_TRACE("region " + std::to_string(r.first) + "+" + std::to_string(r.count));
        HandWindow hw({"000000", "000111"}, {"000011"}, 1);
        hw.params.apply_threshold = false;
        hw.window->imp_first_common = r.first;
        hw.window->imp_n_common = r.count;
        hw.setStates({{0, 1}});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.run(0);
        for (int marker = 0; marker < 6; ++marker) {
            SCOPED_TRACE("marker " + std::to_string(marker));
            const Cell c = cellAt(*hw.window, 0, 0, marker);
            const bool inside = marker >= r.kept_first && marker <= r.kept_last;
            const std::vector<int> expected = inside ? std::vector<int>{0, 1} : std::vector<int>{};
            EXPECT_EQ(c.states, expected);
            if (inside && marker == 5) {
                EXPECT_EQ(c.probs, c.probs_next);  // the last marker is its own successor
            }
            if (inside && marker == 3) {
                EXPECT_NE(c.probs, c.probs_next);
            }
        }
    }
}

struct PloidyCase {
    int ploidy;
    int sample;
    std::vector<std::vector<int>> kept;  ///< per haplotype of the sample
};

TEST(ImputeHaplotypeHMM, ReadsEachHaplotypeOfTheSampleFromItsColumn) {
    // Target haplotypes 0 and 1 copy reference haplotypes 0 and 1 respectively.
    const std::vector<PloidyCase> cases = {
        {1, 0, {{0}}},
        {1, 1, {{1}}},
        {2, 0, {{0}, {1}}},
    };
    for (const PloidyCase& c : cases) {
        SCOPED_TRACE("ploidy " + std::to_string(c.ploidy) + ", sample " + std::to_string(c.sample));
        HandWindow hw({"0000", "1111"}, {"0000", "1111"}, c.ploidy);
        hw.setStates({{0, 1}, {0, 1}});
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        hmm.run(c.sample);
        const probability_set& set = *hw.window->prob_sets[c.sample];
        ASSERT_EQ(set.states.size(), c.kept.size());
        for (std::size_t h = 0; h < c.kept.size(); ++h)
            for (int marker = 0; marker < 4; ++marker) EXPECT_EQ(values(set.states[h][marker]), c.kept[h]);
    }
}

TEST(ImputeHaplotypeHMM, CopyingLengthsAddHalfTheDistanceToEachNeighbour) {
    // Region = shared markers 1..3 of 4; weights (1 + 2) / 2, (2 + 4) / 2 and (4 + 0) / 2.
    HandWindow hw({"0000", "0000"}, {"0000", "0000"}, 2);
    hw.window->dist_cm = {0.0f, 1.0f, 2.0f, 4.0f};
    hw.window->imp_first_common = 1;
    hw.window->imp_n_common = 3;
    hw.setStates({{0}, {0, 1}});  // identical states share the posterior equally
    hw.resetProbabilitySets();
    ImputeHaplotypeHMM hmm(*hw.window);

    std::vector<std::vector<float>> table = {{1.0f}, {0.0f, 0.0f}};
    hmm.run_with_hapcopy(0, table);
    EXPECT_EQ(table[0], std::vector<float>{7.5f});  // added to what the row held
    EXPECT_EQ(table[1], (std::vector<float>{3.25f, 3.25f}));

    // The report changes nothing of the kept posteriors.
    HandWindow plain({"0000", "0000"}, {"0000", "0000"}, 2);
    plain.window->imp_first_common = 1;
    plain.window->imp_n_common = 3;
    plain.setStates({{0}, {0, 1}});
    plain.resetProbabilitySets();
    ImputeHaplotypeHMM plain_hmm(*plain.window);
    plain_hmm.run(0);
    for (int h = 0; h < 2; ++h) {
        EXPECT_EQ(hw.window->prob_sets[0]->states[h], plain.window->prob_sets[0]->states[h]);
        EXPECT_EQ(hw.window->prob_sets[0]->probs[h], plain.window->prob_sets[0]->probs[h]);
        EXPECT_EQ(hw.window->prob_sets[0]->probs_next[h], plain.window->prob_sets[0]->probs_next[h]);
    }
}

struct EmptyCase {
    int ploidy;
    int sample;
    std::vector<std::vector<int>> states;
    std::string message;
};

TEST(ImputeHaplotypeHMM, NoStateLeft_ErrorNamesSampleHaplotypeAndMarker) {
    // A haplotype without copying states fails at the first marker of the kept range.
    const std::vector<EmptyCase> cases = {
        {2, 1, {{0}, {0}, {0}, {}},
         "Number of states after HMM threshold for target 1 (haplotype + 1), marker 2 equals to zero. Abort."},
        {1, 2, {{0}, {0}, {}, {0}},
         "Number of states after HMM threshold for target 2 (haplotype + 0), marker 2 equals to zero. Abort."},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.message);
        HandWindow hw({"000000", "111111"}, {"000000", "000000", "000000", "000000"}, c.ploidy);
        hw.window->imp_first_common = 3;
        hw.window->imp_n_common = 2;
        hw.setStates(c.states);
        hw.resetProbabilitySets();
        ImputeHaplotypeHMM hmm(*hw.window);
        try {
            hmm.run(c.sample);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Markers x states past 2^31 and 2^32 must not wrap: matrix offsets are taken in 64 bits.
static_assert(sizeof(ImputeHaplotypeHMM::cell(0, 0, 0)) == 8, "offsets must be 64-bit");

}  // namespace
