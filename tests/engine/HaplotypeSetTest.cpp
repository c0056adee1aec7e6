#include "engine/HaplotypeSet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "utils/Exception.h"

namespace {

using enginetest::HandWindow;
using Lists = std::vector<std::vector<int>>;

/// Six reference haplotypes over three shared markers and two target haplotypes (one
/// diploid sample); every marker is a selection point.
HandWindow sixHaplotypes() {
    HandWindow hw({"001", "110", "011", "100", "001", "111"}, {"011", "000"});
    hw.window->n_ref_samples = 6;
    hw.window->ref_ploidy.assign(6, 1);
    hw.window->ref_sample_names = {"R0", "R1", "R2", "R3", "R4", "R5"};
    hw.window->targ_sample_names = {"T"};
    return hw;
}

/// The outputs of one selection.
struct Selection {
    Lists lists;
    std::vector<bool> select;
    std::size_t max_states = 99;
    std::size_t avg_states = 99;

    explicit Selection(const WindowData& w) : select(w.n_common, true) {}
};

enum Rule { kDivergence, kNeighbour };

void setRule(HandWindow& hw, Rule rule, int depth) {
    hw.params.neigh_select = rule == kNeighbour;
    hw.params.pbwt_depth = depth;
}

struct MarkerStep {
    Rule rule;
    std::size_t markers;  ///< shared markers processed
    std::vector<int> prefix;
    std::vector<int> divergence;  ///< divergence rule only
    std::vector<int> positions;   ///< per target haplotype
    Lists raw;                    ///< candidates in the order taken, repeats included
};

TEST(HaplotypeSetPass, SixHaplotypes_StateAfterEachMarker) {
    const std::vector<MarkerStep> steps = {
        {kDivergence, 1, {0, 2, 4, 1, 3, 5}, {0, 0, 0, 0, 0, 0}, {3, 3}, {{1}, {1}}},
        {kDivergence, 2, {0, 4, 3, 2, 1, 5}, {1, 0, 0, 1, 0, 0}, {4, 2}, {{1, 1, 5}, {1, 3, 4}}},
        {kDivergence, 3, {3, 1, 0, 4, 2, 5}, {2, 1, 2, 0, 1, 0}, {5, 0}, {{1, 1, 5, 5, 2, 4}, {1, 3, 4, 3, 1}}},
        // The same sort without divergences; at marker 0 neither target lies in its block,
        // and a neighbour already held in its slot is not appended again.
        {kNeighbour, 1, {0, 2, 4, 1, 3, 5}, {}, {3, 3}, {{}, {}}},
        {kNeighbour, 2, {0, 4, 3, 2, 1, 5}, {}, {4, 2}, {{1, 2, 5}, {3, 4}}},
        {kNeighbour, 3, {3, 1, 0, 4, 2, 5}, {}, {5, 0}, {{1, 2, 5, 5}, {3, 4, 1}}},
    };
    for (const MarkerStep& step : steps) {
        SCOPED_TRACE("rule " + std::to_string(step.rule) + ", markers " + std::to_string(step.markers));
        HandWindow hw = sixHaplotypes();
        setRule(hw, step.rule, 2);
        Selection out(*hw.window);
        HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);

        set.runPass(step.markers);
        EXPECT_EQ(set.prefixOrder(), step.prefix);
        EXPECT_EQ(set.divergences(), step.divergence);
        EXPECT_EQ(set.targetPositions(), step.positions);
        EXPECT_EQ(out.lists, step.raw);
    }
}

struct FinalCase {
    Rule rule;
    int depth;
    Lists lists;
    std::size_t max_states;
    std::size_t avg_states;
};

TEST(HaplotypeSetSelection, SixHaplotypes_FinalListsSortedAndUnique) {
    const std::vector<FinalCase> cases = {
        {kDivergence, 2, {{1, 2, 4, 5}, {1, 3, 4}}, 4, 3},  // sizes 4 and 3: the average truncates
        {kNeighbour, 2, {{1, 2, 5}, {1, 3, 4}}, 3, 3},
        // Depth 1: the walk makes at most one step; neighbours are at most a[p] and a[p + 1].
        {kDivergence, 1, {{1, 2, 5}, {1, 3, 4}}, 3, 3},
        {kNeighbour, 1, {{1, 5}, {1, 3}}, 2, 2},
    };
    for (const FinalCase& c : cases) {
        SCOPED_TRACE("rule " + std::to_string(c.rule) + ", depth " + std::to_string(c.depth));
        HandWindow hw = sixHaplotypes();
        setRule(hw, c.rule, c.depth);
        Selection out(*hw.window);
        out.lists.assign(2, {42, 42, 42});  // stale contents must not survive
        HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
        EXPECT_EQ(out.lists, c.lists);
        EXPECT_EQ(out.max_states, c.max_states);
        EXPECT_EQ(out.avg_states, c.avg_states);
    }
}

TEST(HaplotypeSetSelection, OnlySelectionPointsTakeCandidates) {
    // Marker 0 alone is a selection point: every divergence is 0 there, so the walk stops at
    // once and each target takes only the haplotype at its position.
    HandWindow hw = sixHaplotypes();
    setRule(hw, kDivergence, 2);
    Selection out(*hw.window);
    out.select = {true, false, false};
    HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
    EXPECT_EQ(out.lists, (Lists{{1}, {1}}));
    EXPECT_EQ(out.max_states, 1u);
}

TEST(HaplotypeSetSelection, PassStopsAtLastSharedMarkerOfRegion) {
    // The right-hand buffer (marker 2 here) is never read.
    HandWindow hw = sixHaplotypes();
    hw.window->common.imp_last = 1;
    setRule(hw, kDivergence, 2);
    Selection out(*hw.window);
    HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
    EXPECT_EQ(out.lists, (Lists{{1, 5}, {1, 3, 4}}));
}

TEST(HaplotypeSetSelection, FewReferenceHaplotypes_EveryTargetTakesAll) {
    // H <= L: no transform, no empty-list check and no ban, even when asked for.
    for (const int depth : {3, 4}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        HandWindow hw({"01", "10", "11"}, {"00", "11"}, 1);
        hw.window->n_ref_samples = 1;
        hw.window->ref_ploidy = {1};
        hw.window->ref_sample_names = {"S"};
        hw.window->targ_sample_names = {"S", "U"};
        hw.params.pbwt_depth = depth;
        hw.params.ban_repeated_names = true;
        Selection out(*hw.window);
        out.select.assign(2, false);
        out.lists = {{7}, {}};
        HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
        EXPECT_EQ(out.lists, (Lists{{0, 1, 2}, {0, 1, 2}}));
        EXPECT_EQ(out.max_states, 3u);
        EXPECT_EQ(out.avg_states, 3u);
    }
}

struct BanCase {
    std::string target_name;
    Lists lists;
    std::size_t max_states;
};

TEST(HaplotypeSetSelection, BanRemovesFirstNamesakeOnly) {
    // Reference samples R0 (haplotype 0), X (1, 2), Y (3, 4) and a second X (5).
    const std::vector<BanCase> cases = {
        {"X", {{4, 5}, {3, 4}}, 2},
        {"Y", {{1, 2, 5}, {1}}, 3},
        {"nobody", {{1, 2, 4, 5}, {1, 3, 4}}, 4},
    };
    for (const BanCase& c : cases) {
        SCOPED_TRACE(c.target_name);
        HandWindow hw = sixHaplotypes();
        hw.window->n_ref_samples = 4;
        hw.window->ref_ploidy = {1, 2, 2, 1};
        hw.window->ref_sample_names = {"R0", "X", "Y", "X"};
        hw.window->targ_sample_names = {c.target_name};
        hw.params.ban_repeated_names = true;
        setRule(hw, kDivergence, 2);
        Selection out(*hw.window);
        HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
        EXPECT_EQ(out.lists, c.lists);
        EXPECT_EQ(out.max_states, c.max_states);
    }
}

TEST(HaplotypeSetSelection, BanMayEmptyListWithoutError) {
    // The target copies only from its namesake; the empty list is left to the model to report.
    HandWindow hw({"0", "0", "1", "1"}, {"0"}, 1);
    hw.window->n_ref_samples = 2;
    hw.window->ref_ploidy = {2, 2};
    hw.window->ref_sample_names = {"P", "Z"};
    hw.window->targ_sample_names = {"Z"};
    hw.params.pbwt_depth = 1;
    Selection out(*hw.window);

    HaplotypeSet without_ban(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
    EXPECT_EQ(out.lists, (Lists{{2}}));

    hw.params.ban_repeated_names = true;
    HaplotypeSet with_ban(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
    EXPECT_EQ(out.lists, (Lists{{}}));
    EXPECT_EQ(out.max_states, 0u);
    EXPECT_EQ(out.avg_states, 0u);
}

struct EmptyCase {
    const char* what;
    Rule rule;
    std::vector<bool> select;
    std::string message;
};

TEST(HaplotypeSetSelection, EmptyListNamesFirstEmptyHaplotype) {
    // No reference haplotype carries allele 1: targets with allele 1 are clamped to the last
    // position and the neighbour rule gives them nothing.
    const std::vector<EmptyCase> cases = {
        {"allele without carriers", kNeighbour, {true}, "Copy states list for haplotype 1 is empty."},
        {"no selection point", kDivergence, {false}, "Copy states list for haplotype 0 is empty."},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.what);
        HandWindow hw({"0", "0", "0", "0"}, {"0", "1", "1"}, 1);
        setRule(hw, c.rule, 1);
        Selection out(*hw.window);
        out.select = c.select;
        try {
            HaplotypeSet set(*hw.window, hw.params, out.lists, out.select, out.max_states, out.avg_states);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
