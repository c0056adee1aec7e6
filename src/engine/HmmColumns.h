#pragma once

// The arithmetic of the model's passes over one column (shared marker) of its matrix, for
// ImputeHaplotypeHMM.cpp: the emissions read from the packed allele bits, the steps of the
// forward and backward recursions, and sweep(), which runs one or more steps over the states
// in one loop with their sums added in state order. The definitions are local to the file
// that includes them (an unnamed namespace), so that the compiler inlines each sweep into the
// pass that runs it as it does for a function of the file's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hmm_columns {
namespace {

constexpr float kMatch = 0.9999f;
constexpr float kMismatch = 0.0001f;

// The passes work on blocks of four states held in vector registers: the products of a
// block's states are independent and done side by side, while every sum still adds the
// values one by one in state order, so the results are those of a plain loop over the states.
// A column's sum is one chain of dependent additions, K long, and one chain alone keeps the
// core waiting on each addition; so the chains of columns that do not depend on each other
// (the forward and the backward recursion of one haplotype, met in the middle) are run in
// one loop, each chain in its own lane of one vector of sums.
using f4 = float __attribute__((vector_size(16)));
using i4 = std::int32_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;

// Unaligned access through vector types of the element's own type, so that the compiler
// still knows that a store of floats leaves the integer tables alone.
// Four values at an address of any alignment. A copy is the one form every compiler must
// honour (an under-aligned vector type is not: clang emits aligned moves for it) and it
// compiles to one unaligned load or store.
inline f4 load4(const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline i4 load4(const std::int32_t* p) {
    i4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }
inline f4 splat(float x) { return f4{x, x, x, x}; }
inline i4 bitsOf(float x) {
    std::int32_t b;
    std::memcpy(&b, &x, sizeof b);
    return i4{b, b, b, b};
}

/// Allele of column c in a packed row: bit 7 - (c mod 8) of byte c / 8.
inline unsigned allele(const unsigned char* row, int c) {
    return (row[static_cast<unsigned>(c) >> 3] >> (7 - (c & 7))) & 1u;
}

/// The emissions of the states at one shared marker, read from the marker's packed allele
/// bits: state j's allele is the bit state_mask[j] of byte state_byte[j] of the row.
class Emission {
public:
    Emission(const unsigned char* row, unsigned target_allele, const std::uint32_t* state_byte,
             const std::int32_t* state_mask)
        : row(row),
          byte(state_byte),
          mask(state_mask),
          if_alt(target_allele ? kMatch : kMismatch),
          if_ref(target_allele ? kMismatch : kMatch),
          ref_bits(bitsOf(if_ref)),
          flip_bits(bitsOf(if_ref) ^ bitsOf(if_alt)) {}

    /// States j to j + 3.
    f4 block(std::size_t j) const {
        const i4 bytes = {row[byte[j]], row[byte[j + 1]], row[byte[j + 2]], row[byte[j + 3]]};
        const i4 m = load4(mask + j);
        const i4 alt = (bytes & m) == m;  // all bits set where the state carries ALT
        return reinterpret_cast<f4>(ref_bits ^ (alt & flip_bits));
    }
    float one(std::size_t j) const { return (row[byte[j]] & mask[j]) ? if_alt : if_ref; }

private:
    const unsigned char* row;
    const std::uint32_t* byte;
    const std::int32_t* mask;
    float if_alt;
    float if_ref;
    i4 ref_bits;
    i4 flip_bits;
};

/// N running sums (N up to 4), sum c in lane c of one vector. add() takes a block's values
/// of each sum and adds them into their lanes in state order: sum c receives values[c][0],
/// then values[c][1], and so on, each addition rounded as a scalar one would be.
template <int N>
class LaneSums {
public:
    static_assert(N >= 1 && N <= 4, "one lane per sum");

    void add(const f4 (&v)[N]) {
        if constexpr (N == 1) {
            for (std::size_t u = 0; u < kLanes; ++u) one += v[0][u];
        } else if constexpr (N == 2) {
            // a0 b0 a1 b1, then a2 b2 a3 b3; the upper lanes of the sums are not read.
            const f4 lo = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
            const f4 hi = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
            lanes += lo;
            lanes += __builtin_shufflevector(lo, lo, 2, 3, 2, 3);
            lanes += hi;
            lanes += __builtin_shufflevector(hi, hi, 2, 3, 2, 3);
        } else {
            // The block transposed: row u holds the u-th value of every sum.
            const f4 d = N == 4 ? v[N - 1] : f4{0, 0, 0, 0};
            const f4 ab_lo = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
            const f4 cd_lo = __builtin_shufflevector(v[2], d, 0, 4, 1, 5);
            const f4 ab_hi = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
            const f4 cd_hi = __builtin_shufflevector(v[2], d, 2, 6, 3, 7);
            lanes += __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
            lanes += __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
            lanes += __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
            lanes += __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
        }
    }
    float operator[](int c) const { return N == 1 ? one : lanes[c]; }

private:
    f4 lanes = {0, 0, 0, 0};
    float one = 0.0f;
};

// One column of a pass, as a step of the loop over the states: block(j, out) computes states
// j to j + 3 and gives the values each of its sums adds, one(j, out) the same for state j.

/// The forward values of the first shared marker: the emissions alone.
struct FirstForwardStep {
    static constexpr int kSums = 1;
    float* cur;
    Emission e;
    void block(std::size_t j, f4* out) const {
        out[0] = e.block(j);
        store4(cur + j, out[0]);
    }
    void one(std::size_t j, float* out) const { cur[j] = out[0] = e.one(j); }
};

/// The forward values of a later marker from those of the previous one: (prev * f + q) * e,
/// written to `out_values`. With `posteriors`, the marker's column holds its backward
/// factors, which are replaced by their products with the forward values, the unnormalised
/// posteriors. Sums: the forward values, then the posteriors when formed.
template <bool posteriors>
struct ForwardStep {
    static constexpr int kSums = posteriors ? 2 : 1;
    const float* prev;
    float* out_values;
    float* cur;
    float f, q;
    Emission e;
    void block(std::size_t j, f4* out) const {
        out[0] = (load4(prev + j) * splat(f) + splat(q)) * e.block(j);
        store4(out_values + j, out[0]);
        if constexpr (posteriors) {
            out[1] = out[0] * load4(cur + j);
            store4(cur + j, out[1]);
        }
    }
    void one(std::size_t j, float* out) const {
        out_values[j] = out[0] = (prev[j] * f + q) * e.one(j);
        if constexpr (posteriors) cur[j] = out[1] = out[0] * cur[j];
    }
};
using ForwardPosteriorStep = ForwardStep<true>;

/// The backward recursion at one marker: b becomes (b * f + q) * e. With the marker's
/// forward values in its column (`posteriors`), they are replaced by their products with
/// b * f + q, the unnormalised posteriors; without, the column keeps b * f + q for the
/// forward values still to come. Sums: the posteriors when formed, then the new b.
template <bool posteriors>
struct BackwardStep {
    static constexpr int kSums = posteriors ? 2 : 1;
    float* b;
    float* cur;
    float f, q;
    Emission e;
    void block(std::size_t j, f4* out) const {
        const f4 factor = load4(b + j) * splat(f) + splat(q);
        if constexpr (posteriors) {
            out[0] = load4(cur + j) * factor;
            store4(cur + j, out[0]);
        } else {
            store4(cur + j, factor);
        }
        out[kSums - 1] = factor * e.block(j);
        store4(b + j, out[kSums - 1]);
    }
    void one(std::size_t j, float* out) const {
        const float factor = b[j] * f + q;
        if constexpr (posteriors) cur[j] = out[0] = cur[j] * factor;
        else cur[j] = factor;
        b[j] = out[kSums - 1] = factor * e.one(j);
    }
};
using BackwardFactorStep = BackwardStep<false>;
using BackwardPosteriorStep = BackwardStep<true>;

/// Runs the steps over states 0 to K - 1 in one loop and returns their sums, in the order of
/// the steps and of each step's sums.
template <typename... Steps>
std::array<float, (Steps::kSums + ...)> sweep(std::size_t K, const Steps&... steps) {
    constexpr int N = (Steps::kSums + ...);
    LaneSums<N> lanes;
    std::size_t j = 0;
    for (; j + kLanes <= K; j += kLanes) {
        f4 v[N];
        f4* out = v;
        ((steps.block(j, out), out += Steps::kSums), ...);
        lanes.add(v);
    }
    std::array<float, N> sums;
    for (int c = 0; c < N; ++c) sums[c] = lanes[c];
    for (; j < K; ++j) {
        float v[N];
        float* out = v;
        ((steps.one(j, out), out += Steps::kSums), ...);
        for (int c = 0; c < N; ++c) sums[c] += v[c];
    }
    return sums;
}

}  // namespace
}  // namespace hmm_columns
