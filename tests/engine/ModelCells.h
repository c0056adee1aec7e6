#pragma once

// The model's cells as the tests of ImputeHaplotypeHMM read them: the emission values of a
// match and a mismatch, and one cell of a sample's posterior store.

#include <vector>

#include "EngineFixtures.h"
#include "data/WindowData.h"
#include "engine/store/probability_set.h"

namespace enginetest {

constexpr float kMatch = 0.9999f;
constexpr float kMismatch = 0.0001f;

/// One cell of a sample's posterior store.
struct Cell {
    std::vector<int> states;
    std::vector<float> probs;
    std::vector<float> probs_next;
};

inline Cell cellAt(const WindowData& w, int sample, int hap, int marker) {
    const probability_set& set = *w.prob_sets[sample];
    return {values(set.states[hap][marker]), values(set.probs[hap][marker]), values(set.probs_next[hap][marker])};
}

}  // namespace enginetest
