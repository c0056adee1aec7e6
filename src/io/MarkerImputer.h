#pragma once

// What the output stage computes for one marker: the per-sample values of a typed or an
// imputed marker, with the sums from which its allele frequency and information score follow.
// Every thread of the output phase has its own MarkerImputer and its own KeptStates; both
// read the window and its posterior stores, which no one changes during that phase.

#include <cmath>
#include <cstdint>
#include <vector>

#include "data/Bitmatrix.h"
#include "data/WindowData.h"

// roundf() without a library call for the values written here (finite, at least 0, far below
// 2^31): the fraction left after truncation is exact in single precision, and a half goes up
// as roundf() takes it away from zero. Anything else falls back to roundf().
inline float round_half_away(float x) {
    if (!(x >= 0.0f && x < 2147483648.0f)) return roundf(x);
    const float whole = static_cast<float>(static_cast<int32_t>(x));
    return x - whole >= 0.5f ? whole + 1.0f : whole;
}
/// A written value: roundf(1000 v) / 1000 (round3) or roundf(10000 v) / 10000 (round4).
inline float round3(float v) { return round_half_away(1000.0f * v) / 1000.0f; }
inline float round4(float v) { return round_half_away(10000.0f * v) / 10000.0f; }

/// The kept states of every target haplotype at one shared marker, with their posteriors at
/// that marker and at the next, copied side by side: all reference-only markers after that
/// shared marker read them.
class KeptStates {
public:
    KeptStates() = default;
    KeptStates(const KeptStates&) = delete;
    KeptStates& operator=(const KeptStates&) = delete;

    /// Copies the lists of shared marker `interval` of every target haplotype, in sample and
    /// haplotype order, replacing what the object held.
    void gather(const WindowData& window, int interval);
    /// The shared marker gathered; -1 before the first gather().
    int interval() const { return m_interval; }

    /// Cell c = p * sample + haplotype: its states and values are [begin(c), begin(c + 1)).
    uint32_t begin(std::size_t cell) const { return m_offset[cell]; }
    const int* states() const { return m_states.data(); }
    const float* probs() const { return m_probs.data(); }
    const float* probs_next() const { return m_next.data(); }

    /// The ascending, duplicate-free union of the states of every cell (`n_ref_haps` bounds
    /// them); computed at the first call after a gather().
    const std::vector<int>& unique_states(int n_ref_haps);

private:
    int m_interval = -1;
    std::vector<uint32_t> m_offset;  ///< one entry more than cells
    std::vector<int> m_states;
    std::vector<float> m_probs;
    std::vector<float> m_next;
    bool m_unique_valid = false;
    std::vector<int> m_unique;
    std::vector<uint64_t> m_marks;  ///< scratch bitmap of unique_states()
};

/// The values of the current marker and the scratch to compute them. The buffers follow the
/// output's layout: entry p * i + h of gt_buf is haplotype h of target sample i, entry
/// (p + 1) * i + k of gp_buf the probability of k ALT alleles in sample i.
class MarkerImputer {
public:
    std::vector<int32_t> gt_buf;  ///< allele codes of a phased BCF record: 3 REF, 5 ALT
    std::vector<float> ds_buf;    ///< dosage per sample
    std::vector<float> ap1_buf;   ///< ALT probability of the first haplotype
    std::vector<float> ap2_buf;   ///< ALT probability of the second haplotype (diploid targets)
    std::vector<float> gp_buf;    ///< genotype probabilities
    // The sums of the marker last encoded for VCF/BCF: each encoding sets all three.
    float sum_dosage = 0.0f;       ///< S1: sum of the unrounded dosages
    float sum_dosage_sq = 0.0f;    ///< S2: sum of their squares
    float sum_expected_sq = 0.0f;  ///< S3: sum of P(one ALT) + 4 P(two ALT)

    explicit MarkerImputer(const WindowData& window);
    MarkerImputer(const MarkerImputer&) = delete;
    MarkerImputer& operator=(const MarkerImputer&) = delete;

    /// A reference-only marker (bits: its ALT carriers among the reference haplotypes),
    /// interpolated with `weight` between the posteriors kept at shared marker `left` and
    /// their values at the next shared marker. Before the window's first shared marker (left
    /// -1) the posteriors of shared marker 0 are taken as they are. `kept` must hold the
    /// lists of shared marker max(left, 0); anything else is a logic error.
    void impute_marker(int left, float weight, const Bitset& bits, const KeptStates& kept);
    /// The same from one table alone, without a weight: the posteriors at the gathered shared
    /// marker (use_probs) or their values at the next one.
    void impute_marker_border(const Bitset& bits, const KeptStates& kept, bool use_probs);

    /// A typed marker: the target's alleles from matrix row `row`, haplotype t at column
    /// first_column + t (VCF/BCF values: GT, DS, GP and AP when asked for, and the sums).
    void encode_typed_marker(const Bitmatrix& matrix, uint64_t row, uint64_t first_column);
    /// The same for BGEN: one-hot genotype probabilities only.
    void encode_typed_marker_bgen(const Bitmatrix& matrix, uint64_t row, uint64_t first_column);
    /// Every haplotype REF with certainty: GT 3, DS, AP1 and AP2 0, GP 1 for no ALT allele.
    void encode_all_ref();

    /// Allele frequency and information score of the current marker, unrounded AF first.
    float allele_frequency() const;
    float info_score(float af) const;

private:
    const WindowData& m_window;
    int m_ploidy;
    int m_n_samples;
    bool m_out_gp;
    bool m_out_ap;
    std::vector<int> m_carriers;  ///< reference haplotypes carrying ALT at the marker being imputed

    template <bool interpolate>
    void impute(const Bitset& bits, const KeptStates& kept, const float* here, float x, float u);
};
