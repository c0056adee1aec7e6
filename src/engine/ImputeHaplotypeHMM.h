#pragma once

#include <vector>

class ArgumentsParser;
class TargData;
class WindowData;
class probability_set;

/// The haplotype hidden Markov model for one target sample at a time; one instance per
/// model thread, its matrix allocated once and reused for every sample.
class ImputeHaplotypeHMM {
public:
    explicit ImputeHaplotypeHMM(const WindowData& window);
    virtual ~ImputeHaplotypeHMM() = default;

    void run(int sample);
    void run_with_hapcopy(int sample, std::vector<std::vector<float>>& table);

    void resize();
    void forwardAlpha();
    void backwardAlpha();
    void computeHapcopy(std::vector<float>& row);
    void applyThreshold();
    float getThreshold(bool apply) const;
};
