#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/store/MappedMemory.h"

/// The list of one cell of a posterior store. Its values live in the store's arena, so it is
/// read like a vector here and only its store sets or extends it.
template <typename T>
class PosteriorList {
public:
    using value_type = T;
    using const_iterator = const T*;

    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    const T* data() const { return items; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](std::size_t k) const { return items[k]; }
    /// The same values in the same order.
    bool operator==(const PosteriorList& other) const {
        return count == other.count && std::equal(begin(), end(), other.begin());
    }
    bool operator!=(const PosteriorList& other) const { return !(*this == other); }

private:
    friend class probability_set;
    T* items = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

/// Posteriors kept by the model for one target sample, indexed by haplotype of the sample
/// and shared marker: the kept reference haplotypes, their normalised posteriors at that
/// marker and at the next shared marker (the marker itself at the window's last one).
///
/// The lists' values are held in an arena of the store's own, released with the store: a
/// cell is written once at its final size, so no list pays for an allocation of its own.
class probability_set {
public:
    using StateList = PosteriorList<int>;
    using ProbList = PosteriorList<float>;
    using StateTable = std::vector<std::vector<StateList>>;
    using ProbTable = std::vector<std::vector<ProbList>>;

    StateTable states;
    ProbTable probs;
    ProbTable probs_next;

    /// Each table as ploidy rows of n_markers empty lists.
    probability_set(std::size_t n_markers, int ploidy);
    probability_set(const probability_set&) = delete;
    probability_set& operator=(const probability_set&) = delete;

    /// Sets the cell of haplotype h at `marker` to n states with their two values, replacing
    /// what it held.
    void setCell(int h, int marker, std::size_t n, const int* kept_states, const float* kept_probs,
                 const float* kept_next);
    void normaliseProb(int h, int marker, float sum, float sum_next);
    void normaliseProbNoSum(int h, int marker);
    void addProbability(int h, int marker, int state, float p, float p_next);
    /// Bytes the store's arena has mapped.
    std::size_t arenaBytes() const { return arena.mappedBytes(); }

private:
    template <typename T>
    void append(PosteriorList<T>& list, T value);

    MappedArena arena;
};

/// The address space that a thread filling posterior stores reserves for them while the scope
/// lives (its MappingReservoir), one chunk at a time: the part of a store that a reservoir
/// serves, for a store whose every cell holds `max_states` states, times the stores of the
/// thread's share. Created on the thread that fills the stores; the stores outlive it.
class PosteriorStoreScope {
public:
    /// For `stores` stores of `cells` cells each, filled side by side by `threads` (at least
    /// one) threads.
    PosteriorStoreScope(std::size_t cells, std::size_t max_states, std::size_t stores, std::size_t threads);

    /// The chunk such a thread reserves at a time, at most MappingReservoir::kMaxChunk.
    static std::size_t chunkBytes(std::size_t cells, std::size_t max_states, std::size_t stores, std::size_t threads);

private:
    MappingReservoir reservoir;
};
