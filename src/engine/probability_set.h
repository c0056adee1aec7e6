#pragma once

#include <cstddef>
#include <vector>

/// Posteriors kept by the model for one target sample, indexed by haplotype of the sample
/// and shared marker: the kept reference haplotypes, their normalised posteriors at that
/// marker and at the next shared marker (the marker itself at the window's last one).
class probability_set {
public:
    std::vector<std::vector<std::vector<int>>> states;
    std::vector<std::vector<std::vector<float>>> probs;
    std::vector<std::vector<std::vector<float>>> probs_next;

    /// Each table as ploidy rows of n_markers empty lists.
    probability_set(std::size_t n_markers, int ploidy);

    void normaliseProb(int h, int marker, float sum, float sum_next);
    void normaliseProbNoSum(int h, int marker);
    void addProbability(int h, int marker, int state, float p, float p_next);
};
