#include "engine/ImputeHaplotypeHMM.h"

#include <algorithm>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "engine/HmmColumns.h"
#include "engine/store/probability_set.h"
#include "utils/Exception.h"

using namespace hmm_columns;

namespace {

constexpr std::size_t kBlock = 8;  ///< states tested at once by the threshold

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

ImputeHaplotypeHMM::ImputeHaplotypeHMM(const WindowData& window_) : ImputeHaplotypeHMM(window_, 0) {}

ImputeHaplotypeHMM::ImputeHaplotypeHMM(const WindowData& window_, std::size_t n_threads)
    : window(&window_),
      params(window_.params),
      n_markers(window_.n_common),
      recomb(&window_.recomb),
      common(&window_.common),
      n_ref_haps(window_.n_ref_haps),
      ploidy(window_.target_ploidy) {
    // Before the matrix, which takes its pages from the reservation when it is small enough.
    // A sample's store holds the cells of its haplotypes at the region's shared markers and at
    // the one before them.
    if (n_threads > 0) {
        const std::size_t cells = static_cast<std::size_t>(window_.target_ploidy) *
                                  (static_cast<std::size_t>(std::max(window_.imp_n_common, 0)) + 1);
        store_scope.emplace(cells, window_.max_states, static_cast<std::size_t>(std::max(window_.n_targ_samples, 0)),
                            n_threads);
    }
    const std::size_t M = static_cast<std::size_t>(std::max(n_markers, 0));
    alpha_capacity = cell(M, window_.max_states, 0);
    alpha = MappedBlock(std::max<std::size_t>(alpha_capacity, 1) * sizeof(float));
    alpha_sum.assign(M, 0.0f);
    state_byte.reserve(window_.max_states);
    state_mask.reserve(window_.max_states);
    backward.reserve(window_.max_states);
    forward_prev.reserve(window_.max_states);
    forward_next.reserve(window_.max_states);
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

    state_byte.resize(states.size());
    state_mask.resize(states.size());
    for (std::size_t j = 0; j < states.size(); ++j) {
        state_byte[j] = static_cast<std::uint32_t>(states[j]) >> 3;
        state_mask[j] = 1 << (7 - (states[j] & 7));
    }
    backward.resize(states.size());
    forward_prev.resize(states.size());
    forward_next.resize(states.size());
    kept_states.resize(states.size());
    kept_probs.resize(states.size());
    kept_next.resize(states.size());
}

/// What the steps of the current haplotype's passes read and write.
struct ImputeHaplotypeHMM::Columns {
    const Bitmatrix& bits;
    int target_column;
    const std::uint32_t* state_byte;
    const std::int32_t* state_mask;
    const float* rho;
    int M;
    std::size_t K;
    float* matrix;

    float* column(int i) const { return matrix + cell(static_cast<std::size_t>(i), K, 0); }
    Emission emission(int i) const {
        const unsigned char* row = bits.row(static_cast<std::uint64_t>(i));
        return Emission(row, allele(row, target_column), state_byte, state_mask);
    }
    float Kf() const { return static_cast<float>(K); }

    FirstForwardStep first() const { return {column(0), emission(0)}; }
    /// Marker i >= 1 from column i - 1, whose forward values add up to prev_sum.
    ForwardStep<false> forward(int i, float prev_sum) const {
        return {column(i - 1), column(i), column(i), (1.0f - rho[i]) / prev_sum, rho[i] / Kf(), emission(i)};
    }
    /// Marker i >= 1 from the forward values prev of marker i - 1, which add up to prev_sum.
    ForwardPosteriorStep forwardPosterior(int i, const float* prev, float prev_sum, float* next) const {
        return {prev, next, column(i), (1.0f - rho[i]) / prev_sum, rho[i] / Kf(), emission(i)};
    }
    /// Marker i with the backward vector b of marker i + 1, whose values add up to G.
    template <typename Step>
    Step backward(int i, float* b, float G) const {
        if (i < M - 1) return {b, column(i), (1.0f - rho[i + 1]) / G, rho[i + 1] / Kf(), emission(i)};
        return {b, column(i), 1.0f / G, 0.0f, emission(i)};
    }
};

ImputeHaplotypeHMM::Columns ImputeHaplotypeHMM::columns() {
    return {common->matrix, target_column, state_byte.data(), state_mask.data(), recomb->data(), n_markers,
            static_cast<std::size_t>(n_states), matrix()};
}

void ImputeHaplotypeHMM::startBackward() {
    std::fill(backward.begin(), backward.end(), static_cast<float>(1.0 / static_cast<double>(n_states)));
}

void ImputeHaplotypeHMM::forwardAlpha() {
    if (n_markers < 1) return;
    const Columns c = columns();
    float* sums = alpha_sum.data();
    // The first column is the emission alone: no 1/K prior, no normalisation.
    sums[0] = sweep(c.K, c.first())[0];
    for (int i = 1; i < c.M; ++i) sums[i] = sweep(c.K, c.forward(i, sums[i - 1]))[0];
}

void ImputeHaplotypeHMM::backwardAlpha() {
    const Columns c = columns();
    float* sums = alpha_sum.data();
    float* b = backward.data();
    startBackward();
    float G = 1.0f;
    for (int i = c.M - 1; i >= 0; --i) {
        const auto s = sweep(c.K, c.backward<BackwardPosteriorStep>(i, b, G));
        sums[i] = s[0];
        G = s[1];
    }
}

void ImputeHaplotypeHMM::forwardBackward() {
    const Columns c = columns();
    const int M = c.M;
    if (M < 2) {
        forwardAlpha();
        backwardAlpha();
        return;
    }
    float* sums = alpha_sum.data();
    float* b = backward.data();
    startBackward();
    float G = 1.0f;

    // The backward recursion needs no forward value until it forms the posteriors, so the
    // two passes start at both ends at once and meet in the middle. First half: the forward
    // values of markers 0 .. mid - 1, beside the backward recursion over markers M - 1 .. mid,
    // which keeps each marker's factors in its column.
    const int mid = M / 2;
    int i = 0;
    int k = M - 1;
    {
        const auto s = sweep(c.K, c.first(), c.backward<BackwardFactorStep>(k, b, G));
        sums[i++] = s[0];
        G = s[1];
        --k;
    }
    for (; i < mid && k >= mid; ++i, --k) {
        const auto s = sweep(c.K, c.forward(i, sums[i - 1]), c.backward<BackwardFactorStep>(k, b, G));
        sums[i] = s[0];
        G = s[1];
    }
    for (; i < mid; ++i) sums[i] = sweep(c.K, c.forward(i, sums[i - 1]))[0];
    for (; k >= mid; --k) G = sweep(c.K, c.backward<BackwardFactorStep>(k, b, G))[0];

    // Second half: the forward values of markers mid .. M - 1, each column's factors turned
    // into posteriors by them, beside the backward recursion over markers mid - 1 .. 0, which
    // turns the forward values into posteriors. The forward values of marker mid - 1 are
    // kept aside first, as the backward recursion replaces them at once. Marker mid - 1 has
    // no more markers below it than mid has above, so the backward recursion ends first.
    float* prev = forward_prev.data();
    float* next = forward_next.data();
    std::copy(c.column(mid - 1), c.column(mid - 1) + c.K, prev);
    float prev_sum = sums[mid - 1];
    for (; i < M && k >= 0; ++i, --k) {
        const auto s =
            sweep(c.K, c.forwardPosterior(i, prev, prev_sum, next), c.backward<BackwardPosteriorStep>(k, b, G));
        prev_sum = s[0];
        sums[i] = s[1];
        sums[k] = s[2];
        G = s[3];
        std::swap(prev, next);
    }
    for (; i < M; ++i) {
        const auto s = sweep(c.K, c.forwardPosterior(i, prev, prev_sum, next));
        prev_sum = s[0];
        sums[i] = s[1];
        std::swap(prev, next);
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
    forwardBackward();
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
