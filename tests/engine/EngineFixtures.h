#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "engine/store/probability_set.h"

namespace enginetest {

/// The values of a posterior store's list, as a vector to compare with.
template <typename List>
std::vector<typename List::value_type> values(const List& list) {
    return {list.begin(), list.end()};
}

/// A window filled by hand. Haplotypes are written as strings of '0' and '1', one character
/// per shared marker; every shared marker lies inside the imputed region unless the test
/// narrows it.
/// Both parts live on the heap so that the window's reference to its settings survives a
/// move of the fixture.
struct HandWindow {
    std::unique_ptr<ArgumentsParser> owned_params;
    ArgumentsParser& params;
    std::unique_ptr<WindowData> window;

    HandWindow(const std::vector<std::string>& ref_haps, const std::vector<std::string>& targ_haps,
               int target_ploidy = 2)
        : owned_params(std::make_unique<ArgumentsParser>()),
          params(*owned_params),
          window(std::make_unique<WindowData>(params, EmptyWindow{})) {
        WindowData& w = *window;
        const int M = static_cast<int>(ref_haps.empty() ? targ_haps.front().size() : ref_haps.front().size());
        w.n_ref_haps = static_cast<int>(ref_haps.size());
        w.n_targ_haps = static_cast<int>(targ_haps.size());
        w.n_common = M;
        w.n_markers = M;
        w.target_ploidy = target_ploidy;
        w.n_targ_samples = w.n_targ_haps / target_ploidy;
        w.common.matrix.allocate(M, w.n_ref_haps + w.n_targ_haps);
        for (int h = 0; h < w.n_ref_haps; ++h)
            for (int k = 0; k < M; ++k) w.common.matrix.set(k, h, ref_haps[h][k] == '1');
        for (int t = 0; t < w.n_targ_haps; ++t)
            for (int k = 0; k < M; ++k) w.common.matrix.set(k, w.n_ref_haps + t, targ_haps[t][k] == '1');
        w.common.imp_first = 0;
        w.common.imp_last = M - 1;
        w.imp_first_common = 0;
        w.imp_n_common = M;
        w.copy_states.assign(w.n_targ_haps, {});
        w.recomb.assign(M, 0.001f);
        w.dist_cm.assign(M, 0.01f);
        w.dist_cm[0] = 0.0f;
    }

    /// Copying states for the model, with the largest list recorded as the selection does.
    void setStates(const std::vector<std::vector<int>>& lists) {
        window->copy_states = lists;
        window->max_states = 0;
        for (const auto& list : lists) window->max_states = std::max(window->max_states, list.size());
    }

    /// Fresh, empty posterior stores, one per target sample (owned by the window).
    void resetProbabilitySets() {
        WindowData& w = *window;
        for (probability_set*& set : w.prob_sets) delete set;
        w.prob_sets.assign(w.n_targ_samples, nullptr);
        for (probability_set*& set : w.prob_sets) set = new probability_set(w.n_common, w.target_ploidy);
    }
};

}  // namespace enginetest
