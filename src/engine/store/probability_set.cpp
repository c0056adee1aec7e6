/*
 * Holds each cell's three lists (states, posteriors, next posteriors) in the store's own arena:
 * setCell writes a cell at its final size, addProbability grows it value by value, and
 * normaliseProb divides the two posterior lists in place. Because every write reaches the three
 * lists of a cell together, they keep equal counts, which normalisation relies on.
 * PosteriorStoreScope sizes the chunks of the thread's MappingReservoir from which the arenas'
 * small blocks are mapped.
 */
#include "engine/store/probability_set.h"

#include <algorithm>

namespace {

/// ploidy rows of n_markers empty lists, each row built in place: no prototype row is
/// built and copied.
template <typename T>
void buildTable(std::vector<std::vector<PosteriorList<T>>>& table, std::size_t n_markers, int ploidy) {
    // A ploidy of zero or below leaves every table without rows.
    table.resize(static_cast<std::size_t>(ploidy > 0 ? ploidy : 0));
    for (std::vector<PosteriorList<T>>& row : table) row.resize(n_markers);
}

}  // namespace

probability_set::probability_set(std::size_t n_markers, int ploidy) {
    buildTable(states, n_markers, ploidy);
    buildTable(probs, n_markers, ploidy);
    buildTable(probs_next, n_markers, ploidy);
}

void probability_set::setCell(int h, int marker, std::size_t n, const int* kept_states, const float* kept_probs,
                              const float* kept_next) {
    StateList& s = states[h][marker];
    ProbList& p = probs[h][marker];
    ProbList& q = probs_next[h][marker];
    // A new piece is taken only when one list lacks room; otherwise the cell is overwritten in
    // place, and a replaced piece stays in the arena until the store goes.
    if (n > std::min({s.capacity, p.capacity, q.capacity})) {
        // The three lists of a cell side by side in one piece of the arena.
        static_assert(alignof(int) == alignof(float), "one piece holds the three lists");
        void* piece = arena.allocate(n * (sizeof(int) + 2 * sizeof(float)), alignof(float));
        s.items = static_cast<int*>(piece);
        // Layout of the piece: n ints, then n probabilities, then n next probabilities.
        p.items = reinterpret_cast<float*>(s.items + n);
        q.items = p.items + n;
        s.capacity = p.capacity = q.capacity = static_cast<std::uint32_t>(n);
    }
    std::copy(kept_states, kept_states + n, s.items);
    std::copy(kept_probs, kept_probs + n, p.items);
    std::copy(kept_next, kept_next + n, q.items);
    s.count = p.count = q.count = static_cast<std::uint32_t>(n);
}

void probability_set::normaliseProb(int h, int marker, float sum, float sum_next) {
    ProbList& p = probs[h][marker];
    ProbList& q = probs_next[h][marker];
    // p's count serves for q as well, as both lists of a cell always hold the same number of
    // values.
    for (std::size_t k = 0; k < p.size(); ++k) {
        p.items[k] /= sum;
        q.items[k] /= sum_next;
    }
}

void probability_set::normaliseProbNoSum(int h, int marker) {
    float sum = 0.0f;
    float sum_next = 0.0f;
    for (const float v : probs[h][marker]) sum += v;
    for (const float v : probs_next[h][marker]) sum_next += v;
    normaliseProb(h, marker, sum, sum_next);
}

template <typename T>
void probability_set::append(PosteriorList<T>& list, T value) {
    if (list.count == list.capacity) {
        // Room for twice as many; the old values stay behind in the arena.
        const std::uint32_t grown = std::max<std::uint32_t>(4, 2 * list.capacity);
        T* items = arena.allocate<T>(grown);
        std::copy(list.items, list.items + list.count, items);
        list.items = items;
        list.capacity = grown;
    }
    list.items[list.count++] = value;
}

void probability_set::addProbability(int h, int marker, int state, float p, float p_next) {
    append(states[h][marker], state);
    append(probs[h][marker], p);
    append(probs_next[h][marker], p_next);
}

std::size_t PosteriorStoreScope::chunkBytes(std::size_t cells, std::size_t max_states, std::size_t stores,
                                            std::size_t threads) {
    // Bytes of one store if every cell is full; e.g. 1000 cells of 10 states with 4-byte int and
    // float give 120000.
    const std::size_t store = cells * std::max<std::size_t>(max_states, 1) * (sizeof(int) + 2 * sizeof(float));
    // Stores per thread, rounded up: 10 stores over 4 threads give 3.
    const std::size_t share = (std::max<std::size_t>(stores, 1) + threads - 1) / threads;
    // For 120000 bytes the first 256 KiB block suffices, so 3 stores give 786432 bytes, well under
    // kMaxChunk.
    return std::min(MappingReservoir::kMaxChunk, MappedArena::smallBlockBytes(store) * share);
}

PosteriorStoreScope::PosteriorStoreScope(std::size_t cells, std::size_t max_states, std::size_t stores,
                                         std::size_t threads)
    : reservoir(chunkBytes(cells, max_states, stores, threads), threads) {}
