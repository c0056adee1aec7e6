#include "engine/store/probability_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

/// The values of a posterior store's list, as a vector to compare with.
template <typename List>
std::vector<typename List::value_type> values(const List& list) {
    return {list.begin(), list.end()};
}

struct ShapeCase {
    std::size_t markers;
    int ploidy;
};

TEST(ProbabilitySet, EachTableHasPloidyRowsOfEmptyCells) {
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

TEST(ProbabilitySet, NormaliseWithoutSumDividesEachListByItsOwnSum) {
    const std::vector<NormaliseCase> cases = {
        {{1.0f, 3.0f}, {2.0f, 2.0f}, {0.25f, 0.75f}, {0.5f, 0.5f}},
        {{0.5f}, {0.5f}, {1.0f}, {1.0f}},  // equal values at both markers stay equal
        {{}, {}, {}, {}},                  // an empty cell is left as it is
    };
    for (const NormaliseCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.probs.size()) + " values");
        probability_set set(3, 2);
        for (std::size_t k = 0; k < c.probs.size(); ++k)
            set.addProbability(1, 2, static_cast<int>(10 + k), c.probs[k], c.probs_next[k]);
        set.normaliseProbNoSum(1, 2);
        EXPECT_EQ(values(set.probs[1][2]), c.expected_probs);
        EXPECT_EQ(values(set.probs_next[1][2]), c.expected_next);
        EXPECT_EQ(set.states[1][2].size(), c.probs.size());
        for (std::size_t k = 0; k < set.states[1][2].size(); ++k) EXPECT_EQ(set.states[1][2][k], static_cast<int>(10 + k));
        // Only the addressed cell was touched.
        EXPECT_TRUE(set.states[0][2].empty());
        EXPECT_TRUE(set.states[1][1].empty());
    }
}

/// A cell's content that tells cells and positions apart: state 1000 h + m + k, values
/// derived from it.
struct Pattern {
    std::vector<int> states;
    std::vector<float> probs;
    std::vector<float> next;
    Pattern(int h, int m, std::size_t n, int salt) {
        for (std::size_t k = 0; k < n; ++k) {
            states.push_back(1000 * h + m + static_cast<int>(k) + salt);
            probs.push_back(0.5f * static_cast<float>(states.back()));
            next.push_back(0.25f * static_cast<float>(states.back()));
        }
    }
};

TEST(ProbabilitySet, CellsSetAcrossManyArenaBlocksKeepTheirValues) {
    // Cells of 0 to 40 states, and a few of thousands: the lists fill several blocks of the
    // store's arena and one list is larger than a block.
    const int markers = 3000;
    probability_set set(markers, 2);
    auto size_of = [](int h, int m) -> std::size_t {
        return m % 997 == 5 ? 70000 : static_cast<std::size_t>((m * 7 + h) % 41);
    };
    for (int m = 0; m < markers; ++m)
        for (int h = 0; h < 2; ++h) {
            const Pattern p(h, m, size_of(h, m), 0);
            set.setCell(h, m, p.states.size(), p.states.data(), p.probs.data(), p.next.data());
        }
    // Setting a cell again replaces its lists, larger or smaller, and touches no other cell.
    for (const int m : {10, 11}) {
        const Pattern p(1, m, m == 10 ? 60 : 2, 7);
        set.setCell(1, m, p.states.size(), p.states.data(), p.probs.data(), p.next.data());
    }
    EXPECT_GT(set.arenaBytes(), 4 * MappedArena::kFirstBlock);

    int wrong = 0;
    for (int m = 0; m < markers; ++m)
        for (int h = 0; h < 2; ++h) {
            const bool reset = h == 1 && (m == 10 || m == 11);
            const Pattern p(h, m, reset ? (m == 10 ? 60 : 2) : size_of(h, m), reset ? 7 : 0);
            wrong += values(set.states[h][m]) != p.states;
            wrong += values(set.probs[h][m]) != p.probs;
            wrong += values(set.probs_next[h][m]) != p.next;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(ProbabilitySet, AppendingGrowsEachListAndKeepsWhatItHeld) {
    probability_set set(4, 1);
    const Pattern first(0, 2, 3, 0);
    set.setCell(0, 2, 3, first.states.data(), first.probs.data(), first.next.data());
    Pattern expected = first;
    // Appends past the set size and through several growths, with other cells set between.
    for (int k = 0; k < 50; ++k) {
        set.addProbability(0, 2, k, static_cast<float>(k), static_cast<float>(-k));
        expected.states.push_back(k);
        expected.probs.push_back(static_cast<float>(k));
        expected.next.push_back(static_cast<float>(-k));
        const Pattern other(0, 3, static_cast<std::size_t>(k % 5), k);
        set.setCell(0, 3, other.states.size(), other.states.data(), other.probs.data(), other.next.data());
    }
    EXPECT_EQ(values(set.states[0][2]), expected.states);
    EXPECT_EQ(values(set.probs[0][2]), expected.probs);
    EXPECT_EQ(values(set.probs_next[0][2]), expected.next);
    EXPECT_EQ(set.states[0][3].size(), 4u);  // 49 % 5 states from the last setting
    EXPECT_TRUE(set.states[0][1].empty());
}

}  // namespace
