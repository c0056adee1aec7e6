/*
 * Runs the model on two samples of one hand-filled window twice, once through an instance built
 * from the window alone and once through one built with a second argument of 2. It checks that a
 * reservoir is current only while the second instance lives, then compares every stored state,
 * probability and next-marker probability of the two runs cell by cell.
 */
#include <vector>

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "engine/ImputeHaplotypeHMM.h"
#include "engine/store/MappedMemory.h"

namespace {

using enginetest::HandWindow;
using enginetest::values;

// Four target haplotypes, each with its own list of copying states; the test reads them as two
// samples of two haplotypes each.
HandWindow twoSampleWindow() {
    HandWindow hw({"0101", "0011", "1100"}, {"0101", "0011", "1101", "0001"});
    hw.setStates({{0, 1}, {0, 1, 2}, {1, 2}, {0, 2}});
    hw.resetProbabilitySets();
    return hw;
}

// A model thread's instance reserves address space for the stores it fills while it lives
// and fills them as an instance without a reservation does.
TEST(ModelThreadScope, AModelThreadReservesForItsStoresAndFillsThemAlike) {
    HandWindow plain = twoSampleWindow();
    // A separate window for each run, so each run fills fresh stores and neither reads what the
    // other wrote.
    HandWindow threaded = twoSampleWindow();
    {
        ImputeHaplotypeHMM hmm(*plain.window);
        EXPECT_EQ(MappingReservoir::current(), nullptr);
        for (int s = 0; s < 2; ++s) hmm.run(s);
    }
    {
        ImputeHaplotypeHMM hmm(*threaded.window, 2);
        EXPECT_NE(MappingReservoir::current(), nullptr);
        for (int s = 0; s < 2; ++s) hmm.run(s);
    }
    // The reservoir ends with the instance that made it.
    EXPECT_EQ(MappingReservoir::current(), nullptr);

    for (int s = 0; s < 2; ++s)
        for (int h = 0; h < 2; ++h)
            for (int m = 0; m < 4; ++m) {
                const probability_set& a = *plain.window->prob_sets[s];
                const probability_set& b = *threaded.window->prob_sets[s];
                EXPECT_EQ(values(b.states[h][m]), values(a.states[h][m])) << s << " " << h << " " << m;
                EXPECT_EQ(values(b.probs[h][m]), values(a.probs[h][m])) << s << " " << h << " " << m;
                EXPECT_EQ(values(b.probs_next[h][m]), values(a.probs_next[h][m])) << s << " " << h << " " << m;
                // Non-empty states keep the comparison from passing on two empty cells.
                EXPECT_FALSE(a.states[h][m].empty());
            }
}

}  // namespace
