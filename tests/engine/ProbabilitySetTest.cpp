/*
 * Checks probability_set on hand-filled cells. Built from a marker count and a ploidy, it holds
 * three tables (states, probs and probs_next), each with one row per haplotype and one empty cell
 * per marker. normaliseProbNoSum works on one cell, dividing its probs list and its probs_next
 * list each by its own sum. It leaves that cell's states and every other cell as they were.
 */
#include "engine/probability_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ShapeCase {
    std::size_t markers;
    int ploidy;
};

TEST(ProbabilitySet, EachTableHasPloidyRowsOfEmptyCells) {
    // Includes zero markers and a count large enough to span many cells.
    const std::vector<ShapeCase> cases = {{0, 1}, {1, 1}, {5, 1}, {3, 2}, {2173, 2}};
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.markers) + " markers, ploidy " + std::to_string(c.ploidy));
        const probability_set set(c.markers, c.ploidy);
        ASSERT_EQ(set.states.size(), static_cast<std::size_t>(c.ploidy));
        ASSERT_EQ(set.probs.size(), static_cast<std::size_t>(c.ploidy));
        ASSERT_EQ(set.probs_next.size(), static_cast<std::size_t>(c.ploidy));
        int filled = 0;
        for (int h = 0; h < c.ploidy; ++h) {
            ASSERT_EQ(set.states[h].size(), c.markers);
            ASSERT_EQ(set.probs[h].size(), c.markers);
            ASSERT_EQ(set.probs_next[h].size(), c.markers);
            // Counts non-empty lists in all three tables, so one check covers every cell.
            for (std::size_t m = 0; m < c.markers; ++m)
                filled += !set.states[h][m].empty() + !set.probs[h][m].empty() + !set.probs_next[h][m].empty();
        }
        EXPECT_EQ(filled, 0);
    }
}

struct NormaliseCase {
    std::vector<float> probs;
    std::vector<float> probs_next;
    std::vector<float> expected_probs;
    std::vector<float> expected_next;
};

// For example, probs {1, 3} sum to 4 and give {0.25, 0.75}, while probs_next {2, 2} also sum to 4
// and give {0.5, 0.5}; neither list is scaled by the other's sum.
TEST(ProbabilitySet, NormaliseWithoutSumDividesEachListByItsOwnSum) {
    const std::vector<NormaliseCase> cases = {
        {{1.0f, 3.0f}, {2.0f, 2.0f}, {0.25f, 0.75f}, {0.5f, 0.5f}},
        {{0.5f}, {0.5f}, {1.0f}, {1.0f}},  // equal values at both markers stay equal
        {{}, {}, {}, {}},                  // an empty cell is left as it is
    };
    for (const NormaliseCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.probs.size()) + " values");
        probability_set set(3, 2);
        // Fills only haplotype 1 at marker 2, with states 10, 11 and so on in the order added.
        for (std::size_t k = 0; k < c.probs.size(); ++k)
            set.addProbability(1, 2, static_cast<int>(10 + k), c.probs[k], c.probs_next[k]);
        set.normaliseProbNoSum(1, 2);
        EXPECT_EQ(set.probs[1][2], c.expected_probs);
        EXPECT_EQ(set.probs_next[1][2], c.expected_next);
        EXPECT_EQ(set.states[1][2].size(), c.probs.size());
        // The states keep the order in which they were added.
        for (std::size_t k = 0; k < set.states[1][2].size(); ++k) EXPECT_EQ(set.states[1][2][k], static_cast<int>(10 + k));
        // Only the addressed cell was touched.
        EXPECT_TRUE(set.states[0][2].empty());
        // Neighbouring cells in the same column and in the same row stay empty.
        EXPECT_TRUE(set.states[1][1].empty());
    }
}

}  // namespace
