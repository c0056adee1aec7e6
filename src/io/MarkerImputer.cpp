/*
 * Computes one marker's per-sample output values into MarkerImputer's buffers, together with the
 * sums from which allele frequency and information score follow. For a reference-only marker,
 * KeptStates first holds a copy of every target haplotype's kept states at one shared marker.
 * collect_carriers then lists the reference haplotypes carrying ALT, alt_sums adds the posteriors
 * of the kept states among them, and impute turns each haplotype's sum into ALT, genotype and
 * dosage values and a hard call. Typed and all-REF markers are encoded directly with certainties.
 * allele_frequency and info_score read whichever sums the last encoding left.
 */
#include "io/MarkerImputer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/store/probability_set.h"

namespace {
// Weights that turn a haplotype's ALT share p into its ALT probability in impute: p of 1 gives
// 0.9999, p of 0 gives 0.0001, and p of 0.5 stays 0.5.
constexpr float match_prob = 0.9999f;
constexpr float mismatch_prob = 0.0001f;

// REF (0) becomes 3 and ALT (1) becomes 5.
inline int32_t allele_code(int a) { return 2 * a + 3; }  // phased allele of a BCF record

// Haplotype hap is bit 7 - (hap & 7) of byte hap >> 3, so each byte's most significant bit is its
// lowest column: haplotype 10 is bit 5 of byte 1.
inline bool carries_alt(const Bitset& bits, int hap) { return (bits.data[hap >> 3] >> (7 - (hap & 7))) & 1; }

// The reference haplotypes that carry ALT at one marker, in ascending order. Most markers of
// a panel are rare, so a kept state list is usually searched for a few carriers instead of
// testing every state's bit.
void collect_carriers(const Bitset& bits, std::vector<int>& carriers) {
    carriers.clear();
    for (uint64_t b = 0; b < bits.n_bytes; ++b) {
        unsigned byte = bits.data[b];
        while (byte != 0) {
            // The byte is nonzero here, so clz is defined; on a 32-bit unsigned a byte value sits
            // in the low 8 bits. Byte 0x20 gives clz 26, so bit 2 and column 8b + 2, and the mask
            // 0x80 >> 2 then clears that same bit.
            const int bit = __builtin_clz(byte) - 24;  // highest set bit is the lowest column
            carriers.push_back(static_cast<int>(8 * b) + bit);
            byte &= ~(0x80u >> bit);
        }
    }
}

// Sums the values of the kept states that carry ALT, for one or two value lists. Either way
// the values are added in the order of the states (the carriers ascend like the states do),
// so both methods give the same floats.
template <bool both>
inline void alt_sums(const std::vector<int>& carriers, const Bitset& bits, const int* state, std::size_t n,
                     const float* here, const float* next, float& left, float& right) {
    float l = 0.0f, r = 0.0f;
    // Each carrier is searched for when the carriers are fewer than an eighth of the states;
    // otherwise every state's bit is tested. With 100 states and 5 carriers, 40 < 100 takes the
    // search. lower_bound needs the cell's states in ascending order, and each search starts after
    // the previous hit because the carriers ascend too.
    if (carriers.size() * 8 < n) {
        const int* from = state;
        const int* const end = state + n;
        for (const int c : carriers) {
            from = std::lower_bound(from, end, c);
            // Once past the last state, no later and larger carrier can be a kept state.
            if (from == end) break;
            // A carrier that is not one of this cell's kept states adds nothing.
            if (*from != c) continue;
            const std::size_t k = static_cast<std::size_t>(from - state);
            l += here[k];
            if (both) r += next[k];
            ++from;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            if (carries_alt(bits, state[k])) {
                l += here[k];
                if (both) r += next[k];
            }
        }
    }
    left = l;
    right = r;
}
}  // namespace

// Cells are concatenated in sample and haplotype order, and m_offset[c] holds where cell c starts.
// The extra last entry holds the total, so cell c spans [m_offset[c], m_offset[c + 1]) even for
// the last cell or an empty list: cells with 3 and 2 states give offsets 0, 3, 5. impute reads
// m_probs and m_next at the same offsets as m_states.
void KeptStates::gather(const WindowData& window, int interval) {
    const int ploidy = window.target_ploidy;
    const std::size_t cells = static_cast<std::size_t>(window.n_targ_samples) * ploidy;
    m_offset.resize(cells + 1);
    m_states.clear();
    m_probs.clear();
    m_next.clear();
    std::size_t c = 0;
    for (int i = 0; i < window.n_targ_samples; ++i) {
        const probability_set& set = *window.prob_sets[i];
        for (int h = 0; h < ploidy; ++h, ++c) {
            m_offset[c] = static_cast<uint32_t>(m_states.size());
            const auto& states = set.states[h][interval];
            m_states.insert(m_states.end(), states.begin(), states.end());
            m_probs.insert(m_probs.end(), set.probs[h][interval].begin(), set.probs[h][interval].end());
            m_next.insert(m_next.end(), set.probs_next[h][interval].begin(), set.probs_next[h][interval].end());
        }
    }
    m_offset[cells] = static_cast<uint32_t>(m_states.size());
    m_interval = interval;
    // The union belongs to the interval gathered before, so unique_states must rebuild it.
    m_unique_valid = false;
}

const std::vector<int>& KeptStates::unique_states(int n_ref_haps) {
    if (m_unique_valid) return m_unique;
    // A bitmap over the reference haplotypes gives the ascending, duplicate-free union in one
    // pass over the kept states.
    m_marks.assign((static_cast<std::size_t>(n_ref_haps) + 63) / 64, 0);
    // State k sets bit k & 63 of word k >> 6: state 70 is bit 6 of word 1. With n_ref_haps 130
    // there are 3 words, so every state must be below 192.
    for (const int k : m_states) m_marks[static_cast<std::size_t>(k) >> 6] |= uint64_t{1} << (k & 63);
    m_unique.clear();
    // ctzll gives the lowest set bit and bits &= bits - 1 clears it. Walking the words in order
    // therefore yields ascending states, and a state kept by several cells is one bit and is
    // listed once.
    for (std::size_t w = 0; w < m_marks.size(); ++w)
        for (uint64_t bits = m_marks[w]; bits != 0; bits &= bits - 1)
            m_unique.push_back(static_cast<int>(64 * w) + __builtin_ctzll(bits));
    m_unique_valid = true;
    return m_unique;
}

// Buffers are sized once per window: gt_buf has one entry per haplotype, ds_buf, ap1_buf and
// ap2_buf one per sample, and gp_buf ploidy + 1 per sample, e.g. 3 per diploid sample.
MarkerImputer::MarkerImputer(const WindowData& window)
    : m_window(window),
      m_ploidy(window.target_ploidy),
      m_n_samples(window.n_targ_samples),
      m_out_gp(window.params.out_gp),
      m_out_ap(window.params.out_ap) {
    const std::size_t n = static_cast<std::size_t>(m_n_samples);
    gt_buf.resize(n * m_ploidy);
    ds_buf.resize(n);
    ap1_buf.resize(n);
    ap2_buf.resize(n);
    gp_buf.resize(n * (m_ploidy + 1));
    m_carriers.reserve(static_cast<std::size_t>(window.n_ref_haps) + 8);
}

// Both forms of imputation: p of each target haplotype is the ALT share of its kept states at
// one shared marker, interpolated with the next shared marker's when asked. The sums are this
// marker's alone.
template <bool interpolate>
void MarkerImputer::impute(const Bitset& bits, const KeptStates& kept, const float* here, float x, float u) {
    // The carriers depend on the marker alone, so they are found once and shared by every cell.
    collect_carriers(bits, m_carriers);
    float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    // q holds each haplotype's ALT probability for the current sample; a haploid sample uses q[0]
    // only.
    float q[2] = {0.0f, 0.0f};
    std::size_t c = 0;
    for (int i = 0; i < m_n_samples; ++i) {
        for (int h = 0; h < m_ploidy; ++h, ++c) {
            const uint32_t from = kept.begin(c);
            float l, r;
            // The cell's states and both value tables are read from the same offset `from`, over
            // the cell's length begin(c + 1) - from.
            alt_sums<interpolate>(m_carriers, bits, kept.states() + from, kept.begin(c + 1) - from, here + from,
                                  kept.probs_next() + from, l, r);
            // x weights the sum at the gathered shared marker and u the sum at the next: x 0.25, l
            // 0.8 and r 0.4 give 0.2 + 0.3 = 0.5.
            const float p = interpolate ? x * l + u * r : l;
            q[h] = std::fabs(1.0f - p) * mismatch_prob + p * match_prob;
        }
        float dosage, het, hom;
        const std::size_t g = static_cast<std::size_t>(m_ploidy + 1) * i;
        // A haploid sample has one ALT allele at most, so its heterozygous term for S3 is its ALT
        // probability p1 and the homozygous term is 0.
        if (m_ploidy == 1) {
            const float p0 = std::fabs(1.0f - q[0]);
            const float p1 = std::fabs(1.0f - p0);
            dosage = p1;
            het = p1;
            hom = 0.0f;
            gp_buf[g] = round3(p0);
            gp_buf[g + 1] = round3(p1);
        } else {
            // The two haplotypes are combined as independent: q0 0.9 and q1 0.2 give p00 0.08, p11
            // 0.18 and p01 0.74, so the dosage is 0.74 + 0.36 = 1.1, which is q0 + q1.
            const float p00 = std::fabs(1.0f - q[0]) * std::fabs(1.0f - q[1]);
            const float p11 = std::fabs(q[0] * q[1]);
            const float p01 = std::fabs(1.0f - p00 - p11);
            dosage = p01 + 2.0f * p11;
            het = p01;
            hom = p11;
            gp_buf[g] = round3(p00);
            gp_buf[g + 1] = round3(p01);
            gp_buf[g + 2] = round3(p11);
            ap2_buf[i] = round3(q[1]);
        }
        // Only the written values are rounded; s1, s2 and s3 take the unrounded dosage and
        // probabilities.
        ds_buf[i] = round3(dosage);
        ap1_buf[i] = round3(q[0]);
        for (int h = 0; h < m_ploidy; ++h)
            gt_buf[static_cast<std::size_t>(m_ploidy) * i + h] = allele_code(q[h] > 0.5f ? 1 : 0);
        s1 += dosage;
        s2 += dosage * dosage;
        // S3 gains P(one ALT) + 4 P(two ALT): het 0.74 and hom 0.18 add 1.46. Each step is done in
        // double and rounded back to float, so reordering these additions can change the last bits
        // of S3.
        double expected = 4.0 * static_cast<double>(hom);
        expected = expected + static_cast<double>(het);
        expected = expected + static_cast<double>(s3);
        s3 = static_cast<float>(expected);
    }
    sum_dosage = s1;
    sum_dosage_sq = s2;
    sum_expected_sq = s3;
}

// The kept states must belong to shared marker max(left, 0): left 3 needs interval 3, and left -1
// needs interval 0.
void MarkerImputer::impute_marker(int left, float weight, const Bitset& bits, const KeptStates& kept) {
    if (kept.interval() != std::max(left, 0))
        throw std::logic_error("kept states of shared marker " + std::to_string(kept.interval()) +
                               " given for a marker after shared marker " + std::to_string(left));
    if (left < 0) {
        impute_marker_border(bits, kept, true);
        return;
    }
    const float x = weight;
    // u is clamped so that a weight above 1 never gives the next marker's values a negative share;
    // weight 0.7 gives u 0.3.
    const float u = std::max(0.0f, 1.0f - x);
    impute<true>(bits, kept, kept.probs(), x, u);
}

void MarkerImputer::impute_marker_border(const Bitset& bits, const KeptStates& kept, bool use_probs) {
    // x is 1 and u is 0, and alt_sums is instantiated without the second sum, so only the chosen
    // table is read.
    impute<false>(bits, kept, use_probs ? kept.probs() : kept.probs_next(), 1.0f, 0.0f);
}

void MarkerImputer::encode_typed_marker(const Bitmatrix& matrix, uint64_t row, uint64_t first_column) {
    // Only one GP entry per sample is set below, so the rest must be cleared first; without GP
    // output, gp_buf is left as it was, and the same holds for the AP buffers.
    if (m_out_gp) std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int i = 0; i < m_n_samples; ++i) {
        const uint64_t column = first_column + static_cast<uint64_t>(m_ploidy) * i;
        const int b0 = matrix.get(row, column);
        // A haploid sample has b1 = 0, so the dosage and the GP index rest on b0 alone.
        const int b1 = m_ploidy == 2 ? matrix.get(row, column + 1) : 0;
        gt_buf[static_cast<std::size_t>(m_ploidy) * i] = allele_code(b0);
        if (m_ploidy == 2) gt_buf[static_cast<std::size_t>(m_ploidy) * i + 1] = allele_code(b1);
        const float ds = static_cast<float>(b0 + b1);
        ds_buf[i] = ds;
        // The one-hot entry sits at the genotype's ALT count: genotype 1/0 sets entry (p + 1) i +
        // 1.
        if (m_out_gp) gp_buf[static_cast<std::size_t>(m_ploidy + 1) * i + (b0 + b1)] = 1.0f;
        if (m_out_ap) {
            ap1_buf[i] = static_cast<float>(b0);
            if (m_ploidy == 2) ap2_buf[i] = static_cast<float>(b1);
        }
        s1 += ds;
        s2 += ds * ds;
        // A typed genotype is certain, so P(one ALT) + 4 P(two ALT) equals ds², i.e. 1 for a
        // heterozygote and 4 for an ALT homozygote. S3 then equals S2, and info_score gives 1
        // whenever the frequency lies in (0, 1).
        s3 += ds * ds;
    }
    sum_dosage = s1;
    sum_dosage_sq = s2;
    sum_expected_sq = s3;
}

// Only gp_buf is written here: gt_buf, ds_buf, the AP buffers and the three sums keep the values
// of the previous encoding.
void MarkerImputer::encode_typed_marker_bgen(const Bitmatrix& matrix, uint64_t row, uint64_t first_column) {
    std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    for (int i = 0; i < m_n_samples; ++i) {
        const uint64_t column = first_column + static_cast<uint64_t>(m_ploidy) * i;
        const int b0 = matrix.get(row, column);
        const int b1 = m_ploidy == 2 ? matrix.get(row, column + 1) : 0;
        gp_buf[static_cast<std::size_t>(m_ploidy + 1) * i + (b0 + b1)] = 1.0f;
    }
}

// With every sum 0 the allele frequency is 0, and info_score then returns 1.
void MarkerImputer::encode_all_ref() {
    std::fill(gt_buf.begin(), gt_buf.end(), allele_code(0));
    std::fill(ds_buf.begin(), ds_buf.end(), 0.0f);
    std::fill(ap1_buf.begin(), ap1_buf.end(), 0.0f);
    std::fill(ap2_buf.begin(), ap2_buf.end(), 0.0f);
    std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    for (int i = 0; i < m_n_samples; ++i) gp_buf[static_cast<std::size_t>(m_ploidy + 1) * i] = 1.0f;
    sum_dosage = sum_dosage_sq = sum_expected_sq = 0.0f;
}

float MarkerImputer::allele_frequency() const {
    // The frequency is the unrounded dosage sum per target haplotype: a sum of 2.5 over 10
    // haplotypes gives 0.25.
    return sum_dosage / static_cast<float>(m_window.n_targ_haps);
}

float MarkerImputer::info_score(float af) const {
    // Written as a negation so that a NaN frequency also yields 1.
    if (!(af > 0.0f && af < 1.0f)) return 1.0f;
    const float d = static_cast<float>(m_window.n_targ_haps);
    // The score is 1 - (S3 - S2) / (haps · af · (1 - af)): 4 haplotypes, af 0.5 and S3 - S2 = 0.5
    // give 1 - 0.5 / 1 = 0.5. Negative results become 0 without rounding.
    const float v = 1.0f - (sum_expected_sq - sum_dosage_sq) / (d * af * (1.0f - af));
    return v < 0.0f ? 0.0f : round3(v);
}
