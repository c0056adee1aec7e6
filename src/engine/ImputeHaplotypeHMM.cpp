#include "engine/ImputeHaplotypeHMM.h"

#include <algorithm>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "engine/probability_set.h"
#include "utils/Exception.h"

namespace {

constexpr float kMatch = 0.9999f;
constexpr float kMismatch = 0.0001f;

// The passes work on blocks of states: the per-state products of a block are independent and
// the compiler runs them as vector operations, while the sums still add the block's values
// one by one in state order, so the results are those of a plain loop over the states.
constexpr std::size_t kBlock = 8;

/// Allele of column c in a packed row: bit 7 - (c mod 8) of byte c / 8.
inline unsigned allele(const unsigned char* row, int c) {
    return (row[static_cast<unsigned>(c) >> 3] >> (7 - (c & 7))) & 1u;
}

/// Allele of a state whose column was folded with fold_column below.
inline unsigned state_allele(const unsigned char* row, std::uint32_t folded) {
    return (row[folded >> 3] >> (folded & 7)) & 1u;
}

/// Column c folded into one word: c ^ 7 keeps the byte index c >> 3 and turns the low three
/// bits into the shift 7 - (c mod 8), so the hot loops read a state's bit with one load.
inline std::uint32_t fold_column(int c) { return static_cast<std::uint32_t>(c) ^ 7u; }

/// Bit u set when state u of the block starting at p passes: p[u] > t or p_next[u] > t_next.
/// Strict comparisons, so a NaN never passes. Few states pass, so the block is tested as a
/// whole and only its passing states are visited.
inline unsigned passing(const float* p, const float* p_next, float t, float t_next) {
    static_assert(kBlock == 8, "one mask bit per state of a block");
#if defined(__SSE2__)
    const __m128 vt = _mm_set1_ps(t);
    const __m128 vn = _mm_set1_ps(t_next);
    const __m128 lo = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(p), vt), _mm_cmpgt_ps(_mm_loadu_ps(p_next), vn));
    const __m128 hi = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(p + 4), vt), _mm_cmpgt_ps(_mm_loadu_ps(p_next + 4), vn));
    return static_cast<unsigned>(_mm_movemask_ps(lo)) | (static_cast<unsigned>(_mm_movemask_ps(hi)) << 4);
#else
    unsigned mask = 0;
    for (std::size_t u = 0; u < kBlock; ++u) mask |= static_cast<unsigned>(p[u] > t || p_next[u] > t_next) << u;
    return mask;
#endif
}

}  // namespace

ImputeHaplotypeHMM::ImputeHaplotypeHMM(const WindowData& window_)
    : window(&window_),
      params(window_.params),
      n_markers(window_.n_common),
      recomb(&window_.recomb),
      common(&window_.common),
      n_ref_haps(window_.n_ref_haps),
      ploidy(window_.target_ploidy) {
    const std::size_t M = static_cast<std::size_t>(std::max(n_markers, 0));
    alpha_capacity = cell(M, window_.max_states, 0);
    alpha = MappedBlock(std::max<std::size_t>(alpha_capacity, 1) * sizeof(float));
    alpha_sum.assign(M, 0.0f);
    state_bit.reserve(window_.max_states);
    backward.reserve(window_.max_states);
    kept_states.reserve(window_.max_states);
    kept_probs.reserve(window_.max_states);
    kept_next.reserve(window_.max_states);
    hapcopy_row.reserve(window_.max_states);
}

float ImputeHaplotypeHMM::getThreshold(bool apply) const {
    if (!apply) return 0.0f;
    return std::min(0.9999f / static_cast<float>(n_states), 0.005f);
}

void ImputeHaplotypeHMM::resize() {
    const std::vector<int>& states = window->copy_states[hap_index];
    n_states = static_cast<int>(states.size());
    threshold = getThreshold(params.apply_threshold);

    const std::size_t M = static_cast<std::size_t>(std::max(n_markers, 0));
    alpha_sum.resize(M);
    alpha_size = cell(M, states.size(), 0);
    if (alpha_size > alpha_capacity) {
        // Only a window whose largest list was not recorded gets here.
        alpha = MappedBlock(alpha_size * sizeof(float));
        alpha_capacity = alpha_size;
    }

    state_bit.resize(states.size());
    for (std::size_t j = 0; j < states.size(); ++j) state_bit[j] = fold_column(states[j]);
    backward.resize(states.size());
    kept_states.resize(states.size());
    kept_probs.resize(states.size());
    kept_next.resize(states.size());
}

void ImputeHaplotypeHMM::forwardAlpha() {
    const int M = n_markers;
    const std::size_t K = static_cast<std::size_t>(n_states);
    const float Kf = static_cast<float>(n_states);
    const Bitmatrix& bits = common->matrix;
    const float* rho = recomb->data();
    const std::uint32_t* sb = state_bit.data();
    float* sums = alpha_sum.data();

    for (int i = 0; i < M; ++i) {
        const unsigned char* row = bits.row(static_cast<std::uint64_t>(i));
        float emit[2];  // indexed by the state's allele
        const unsigned y = allele(row, target_column);
        emit[y] = kMatch;
        emit[y ^ 1u] = kMismatch;

        float* cur = matrix() + cell(static_cast<std::size_t>(i), K, 0);
        float sum = 0.0f;
        if (i == 0) {
            // The first column is the emission alone: no 1/K prior, no normalisation.
            for (std::size_t j = 0; j < K; ++j) {
                const float v = emit[state_allele(row, sb[j])];
                cur[j] = v;
                sum += v;
            }
        } else {
            const float f = (1.0f - rho[i]) / sums[i - 1];
            const float q = rho[i] / Kf;
            const float* prev = cur - K;
            std::size_t j = 0;
            for (; j + kBlock <= K; j += kBlock) {
                float e[kBlock];
                float v[kBlock];
                for (std::size_t u = 0; u < kBlock; ++u) e[u] = emit[state_allele(row, sb[j + u])];
                for (std::size_t u = 0; u < kBlock; ++u) v[u] = (prev[j + u] * f + q) * e[u];
                for (std::size_t u = 0; u < kBlock; ++u) cur[j + u] = v[u];
                for (std::size_t u = 0; u < kBlock; ++u) sum += v[u];
            }
            for (; j < K; ++j) {
                const float v = (prev[j] * f + q) * emit[state_allele(row, sb[j])];
                cur[j] = v;
                sum += v;
            }
        }
        sums[i] = sum;
    }
}

void ImputeHaplotypeHMM::backwardAlpha() {
    const int M = n_markers;
    const std::size_t K = static_cast<std::size_t>(n_states);
    const float Kf = static_cast<float>(n_states);
    const Bitmatrix& bits = common->matrix;
    const float* rho = recomb->data();
    const std::uint32_t* sb = state_bit.data();
    float* sums = alpha_sum.data();

    float* b = backward.data();
    std::fill(b, b + K, static_cast<float>(1.0 / static_cast<double>(n_states)));
    float G = 1.0f;

    for (int i = M - 1; i >= 0; --i) {
        float f;
        float q;
        if (i < M - 1) {
            f = (1.0f - rho[i + 1]) / G;
            q = rho[i + 1] / Kf;
        } else {
            f = 1.0f / G;
            q = 0.0f;
        }

        const unsigned char* row = bits.row(static_cast<std::uint64_t>(i));
        float emit[2];
        const unsigned y = allele(row, target_column);
        emit[y] = kMatch;
        emit[y ^ 1u] = kMismatch;

        float* cur = matrix() + cell(static_cast<std::size_t>(i), K, 0);
        float S = 0.0f;
        float G_next = 0.0f;
        std::size_t j = 0;
        for (; j + kBlock <= K; j += kBlock) {
            float e[kBlock];
            float bj[kBlock];
            float post[kBlock];
            for (std::size_t u = 0; u < kBlock; ++u) e[u] = emit[state_allele(row, sb[j + u])];
            for (std::size_t u = 0; u < kBlock; ++u) bj[u] = b[j + u] * f + q;
            for (std::size_t u = 0; u < kBlock; ++u) post[u] = cur[j + u] * bj[u];
            for (std::size_t u = 0; u < kBlock; ++u) cur[j + u] = post[u];
            for (std::size_t u = 0; u < kBlock; ++u) bj[u] = bj[u] * e[u];
            for (std::size_t u = 0; u < kBlock; ++u) b[j + u] = bj[u];
            for (std::size_t u = 0; u < kBlock; ++u) {
                S += post[u];
                G_next += bj[u];
            }
        }
        for (; j < K; ++j) {
            float bj = b[j] * f + q;
            const float post = cur[j] * bj;
            cur[j] = post;
            S += post;
            bj = bj * emit[state_allele(row, sb[j])];
            b[j] = bj;
            G_next += bj;
        }
        sums[i] = S;
        G = G_next;
    }
}

void ImputeHaplotypeHMM::computeHapcopy(std::vector<float>& row) {
    const int M = n_markers;
    const std::size_t K = static_cast<std::size_t>(n_states);
    const std::vector<float>& dist = window->dist_cm;
    const int first = window->imp_first_common;
    const int last = first + window->imp_n_common;
    // The sums are formed in this instance's own copy of the row and written back once: the
    // rows of the table lie next to each other, and other threads write their neighbours.
    // The copy starts from the row's values, so every addition is the one made in place.
    hapcopy_row.assign(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(K));
    float* out = hapcopy_row.data();

    for (int i = first; i < last; ++i) {
        // Each shared marker stands for half the distance to each of its neighbours.
        const float w = (dist[i] + (i == M - 1 ? 0.0f : dist[i + 1])) * 0.5f;
        const float S = alpha_sum[i];
        const float* post = matrix() + cell(static_cast<std::size_t>(i), K, 0);
        for (std::size_t j = 0; j < K; ++j) out[j] += (post[j] / S) * w;
    }
    std::copy(out, out + K, row.begin());
}

void ImputeHaplotypeHMM::applyThreshold() {
    const int M = n_markers;
    const std::size_t K = static_cast<std::size_t>(n_states);
    const int F = window->imp_first_common;
    const int N = window->imp_n_common;
    const int h = hap_in_sample;
    const int* state_of = window->copy_states[hap_index].data();
    int* ks = kept_states.data();
    float* kp = kept_probs.data();
    float* kn = kept_next.data();

    // The region's shared markers, and the one just before it: the output stage
    // interpolates the markers between them from both ends.
    for (int i = F > 0 ? F - 1 : F; i < F + N; ++i) {
        const int nx = i < M - 1 ? i + 1 : i;
        const float* p = matrix() + cell(static_cast<std::size_t>(i), K, 0);
        const float* p_next = matrix() + cell(static_cast<std::size_t>(nx), K, 0);
        const float t_i = alpha_sum[i] * threshold;
        const float t_nx = alpha_sum[nx] * threshold;

        // Kept states in ascending order of j, their values added up in that order.
        std::size_t n_kept = 0;
        float A = 0.0f;
        float B = 0.0f;
        const auto keep = [&](std::size_t j) {
            ks[n_kept] = state_of[j];
            kp[n_kept] = p[j];
            kn[n_kept] = p_next[j];
            A += p[j];
            B += p_next[j];
            ++n_kept;
        };
        std::size_t j = 0;
        for (; j + kBlock <= K; j += kBlock) {
            for (unsigned mask = passing(p + j, p_next + j, t_i, t_nx); mask != 0; mask &= mask - 1)
                keep(j + static_cast<std::size_t>(__builtin_ctz(mask)));
        }
        for (; j < K; ++j) {
            // Strict comparisons: a NaN posterior is never kept.
            if (p[j] > t_i || p_next[j] > t_nx) keep(j);
        }
        if (n_kept == 0)
            throw Exception("Number of states after HMM threshold for target " + std::to_string(hap_index / ploidy) +
                            " (haplotype + " + std::to_string(hap_index % ploidy) + "), marker " +
                            std::to_string(i) + " equals to zero. Abort.");

        // The same divisions as probability_set::normaliseProb, done before the values are
        // stored, so that each list is written once.
        for (std::size_t k = 0; k < n_kept; ++k) {
            kp[k] /= A;
            kn[k] /= B;
        }
        prob_set->setCell(h, i, n_kept, ks, kp, kn);
    }
}

void ImputeHaplotypeHMM::processHaplotype(std::vector<std::vector<float>>* table) {
    forwardAlpha();
    backwardAlpha();
    if (table) computeHapcopy((*table)[hap_index]);
    applyThreshold();
}

void ImputeHaplotypeHMM::setHaplotype(int sample, int hap) {
    hap_index = sample * ploidy + hap;
    prob_set = window->prob_sets[sample];
    hap_in_sample = hap;
    target_column = n_ref_haps + hap_index;
    resize();
}

void ImputeHaplotypeHMM::processSample(int sample, std::vector<std::vector<float>>* table) {
    // A target sample has one or two haplotypes.
    for (int hap = 0; hap < ploidy && hap < 2; ++hap) {
        setHaplotype(sample, hap);
        processHaplotype(table);
    }
}

void ImputeHaplotypeHMM::run(int sample) { processSample(sample, nullptr); }

void ImputeHaplotypeHMM::run_with_hapcopy(int sample, std::vector<std::vector<float>>& table) {
    processSample(sample, &table);
}
