#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/store/MappedMemory.h"
#include "engine/store/probability_set.h"

class ArgumentsParser;
class TargData;
class WindowData;

/// The haplotype hidden Markov model for one target sample at a time; one instance per
/// model thread, its matrix allocated once and reused for every sample.
///
/// For each haplotype of the sample the forward pass fills an M x K matrix (shared markers x
/// copying states), the backward pass turns it in place into unnormalised posteriors, and
/// the states whose posterior passes the threshold at a shared marker of the imputed region
/// (or the one before it) are kept, normalised, in the sample's probability_set. run() runs
/// the two passes side by side from both ends of the window (forwardBackward()). All model
/// arithmetic is single precision and its order of operations is fixed, so results are
/// reproducible to the bit.
class ImputeHaplotypeHMM {
public:
    /// Binds to the window, which must outlive the instance and stay unchanged while it runs,
    /// and allocates the matrix for the largest copying-state list of the window.
    explicit ImputeHaplotypeHMM(const WindowData& window);
    /// The same for one of n_threads model threads, created on the thread that runs it: while
    /// it lives, the thread reserves address space for the posterior stores it fills, a chunk
    /// at a time (PosteriorStoreScope), sized from the window and the thread count. With
    /// n_threads 0 nothing is reserved, as with the constructor above.
    ImputeHaplotypeHMM(const WindowData& window, std::size_t n_threads);
    virtual ~ImputeHaplotypeHMM() = default;
    ImputeHaplotypeHMM(const ImputeHaplotypeHMM&) = delete;
    ImputeHaplotypeHMM& operator=(const ImputeHaplotypeHMM&) = delete;

    /// Runs every haplotype of target sample `sample` and fills its probability_set: each cell
    /// of the kept range is set to the kept states (what it held before is replaced), the
    /// other cells are left alone. Throws Exception when no state passes the threshold.
    void run(int sample);
    /// The same, and adds the genetic length copied from each state over the imputed region
    /// to table[target haplotype] (one zero-filled entry per copying state).
    void run_with_hapcopy(int sample, std::vector<std::vector<float>>& table);

    /// Binds haplotype `hap` (0 or 1) of target sample `sample` and calls resize(); run()
    /// does this for each haplotype of the sample before the passes below.
    void setHaplotype(int sample, int hap);
    /// Switches to the haplotype in hap_index: state count, threshold and matrix size.
    void resize();
    void forwardAlpha();
    void backwardAlpha();
    /// forwardAlpha() and then backwardAlpha(), to the bit, with the two recursions run side
    /// by side: what run() does for each haplotype.
    void forwardBackward();
    void computeHapcopy(std::vector<float>& row);
    void applyThreshold();
    /// min(0.9999 / K, 0.005) in single precision for the current K, or 0 when !apply.
    float getThreshold(bool apply) const;

    /// The matrix entry of (shared marker, state) and the marker's column sum: forward values
    /// after forwardAlpha(), unnormalised posteriors after backwardAlpha().
    float value(int marker, int state) const { return matrix()[cell(marker, n_states, state)]; }
    float markerSum(int marker) const { return alpha_sum[marker]; }
    int stateCount() const { return n_states; }

    /// Offset of (shared marker, state) in the row-major matrix. Taken in 64 bits: a window
    /// may hold markers x states beyond the range of a 32-bit int.
    static constexpr std::size_t cell(std::size_t marker, std::size_t states_per_marker, std::size_t state) {
        return marker * states_per_marker + state;
    }

private:
    struct Columns;
    Columns columns();
    void startBackward();
    void processSample(int sample, std::vector<std::vector<float>>* table);
    void processHaplotype(std::vector<std::vector<float>>* table);

    const WindowData* window;
    const ArgumentsParser& params;
    int n_markers;                      ///< M: shared markers of the whole window
    const std::vector<float>* recomb;   ///< switch probability per shared marker
    const TargData* common;             ///< allele bits of the shared markers
    probability_set* prob_set = nullptr;
    float threshold = 0.0f;
    float* matrix() const { return static_cast<float*>(alpha.data()); }

    /// The thread's reservation for the stores it fills; released after the matrix.
    std::optional<PosteriorStoreScope> store_scope;
    /// M x K, row-major by marker: forward values, then unnormalised posteriors. Mapped once
    /// at M x the largest state count; per haplotype only its used size changes.
    MappedBlock alpha;
    std::size_t alpha_size = 0;      ///< M x K of the current haplotype
    std::size_t alpha_capacity = 0;  ///< allocated floats
    std::vector<float> alpha_sum;    ///< per marker: sum of forward values, then of posteriors
    int n_states = 0;                ///< K
    int hap_index = 0;               ///< target haplotype: sample x ploidy + haplotype of the sample
    int target_column = 0;           ///< n_ref_haps + hap_index: the target's column in the bits
    int n_ref_haps;
    int hap_in_sample = 0;
    int ploidy;

    // Per-haplotype scratch, sized for the largest state list once.
    /// Per state, where its allele lies in a row of the bits: byte c / 8, bit 7 - c mod 8.
    std::vector<std::uint32_t> state_byte;
    std::vector<std::int32_t> state_mask;
    std::vector<float> backward;      ///< the backward vector b, K floats
    std::vector<float> forward_prev;  ///< forward values of the previous marker, when the
    std::vector<float> forward_next;  ///< matrix holds something else there; K floats each
    // The states kept at one marker, gathered here and normalised before the cell's three
    // lists are set, each with one allocation at its final size.
    std::vector<int> kept_states;    ///< their reference haplotypes
    std::vector<float> kept_probs;   ///< their posteriors at the marker
    std::vector<float> kept_next;    ///< their posteriors at the next shared marker
    std::vector<float> hapcopy_row;  ///< the copying lengths being added up, K floats
};
