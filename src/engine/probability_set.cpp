/*
 * Holds, for each haplotype of a sample and each marker, three parallel lists: copying states,
 * their probabilities at the marker, and at the next marker. addProbability appends to all three
 * at once, so their lengths and indices match. normaliseProb divides the two probability lists in
 * place.
 */
#include "engine/probability_set.h"

namespace {

/// ploidy rows of n_markers empty lists, each row built in place: no prototype row is
/// built and copied.
template <typename T>
void buildTable(std::vector<std::vector<std::vector<T>>>& table, std::size_t n_markers, int ploidy) {
    // A ploidy of zero or less builds no rows.
    table.resize(static_cast<std::size_t>(ploidy > 0 ? ploidy : 0));
    for (std::vector<std::vector<T>>& row : table) row.resize(n_markers);
}

}  // namespace

probability_set::probability_set(std::size_t n_markers, int ploidy) {
    buildTable(states, n_markers, ploidy);
    buildTable(probs, n_markers, ploidy);
    buildTable(probs_next, n_markers, ploidy);
}

void probability_set::normaliseProb(int h, int marker, float sum, float sum_next) {
    std::vector<float>& p = probs[h][marker];
    std::vector<float>& q = probs_next[h][marker];
    for (std::size_t k = 0; k < p.size(); ++k) {
        p[k] /= sum;
        q[k] /= sum_next;
    }
}

// Each sum is added in list order in single precision before the divisions.
void probability_set::normaliseProbNoSum(int h, int marker) {
    float sum = 0.0f;
    float sum_next = 0.0f;
    for (const float v : probs[h][marker]) sum += v;
    for (const float v : probs_next[h][marker]) sum_next += v;
    normaliseProb(h, marker, sum, sum_next);
}

void probability_set::addProbability(int h, int marker, int state, float p, float p_next) {
    states[h][marker].push_back(state);
    probs[h][marker].push_back(p);
    probs_next[h][marker].push_back(p_next);
}
