#pragma once

#include <cstddef>
#include <vector>

class ArgumentsParser;
class WindowData;

/// Selects the copying states of every target haplotype with a positional Burrows-Wheeler
/// transform over the reference haplotypes; the whole selection runs in the constructor.
///
/// The transform walks the shared markers from the first one of the window up to the last
/// one of the imputed region, carrying each target haplotype's virtual position in the
/// sorted order; at every selection point each target takes the reference haplotypes that
/// lie closest to it. The lists are then sorted, freed of repeats and, when asked, of the
/// target's namesake reference haplotypes.
class HaplotypeSet {
public:
    /// Runs the shortcut (every reference haplotype when there are no more than the depth)
    /// or one selection pass, then the post-processing; fills copy_states (one list per
    /// target haplotype), max_states and avg_states. Throws Exception on an empty list.
    HaplotypeSet(const WindowData& window, const ArgumentsParser& params, std::vector<std::vector<int>>& copy_states,
                 std::vector<bool>& select_markers, std::size_t& max_states, std::size_t& avg_states);
    ~HaplotypeSet() = default;
    HaplotypeSet(const HaplotypeSet&) = delete;
    HaplotypeSet& operator=(const HaplotypeSet&) = delete;

    void selectD();  ///< selection pass, divergence rule
    void selectN();  ///< selection pass, neighbour rule

    /// The pass of the configured rule over the first n_markers shared markers only, without
    /// the post-processing: the lists hold the raw candidates in the order they were taken.
    /// Lets the transform be inspected marker by marker.
    void runPass(std::size_t n_markers);

    /// Working state left by the last pass: the order of the reference haplotypes, the
    /// divergence of each position to the one above it (divergence rule only) and the
    /// position of every target haplotype in that order.
    const std::vector<int>& prefixOrder() const { return prefix; }
    const std::vector<int>& divergences() const { return divergence; }
    const std::vector<int>& targetPositions() const { return target_pos; }

private:
    template <bool WithDivergence>
    void pass(std::size_t n_markers);
    template <bool WithDivergence>
    void sortMarker(const unsigned char* row, int k);
    void takeByDivergence(std::vector<int>& list, int p, int k) const;
    void takeNeighbours(std::vector<int>& list, int* slots, int p, bool allele) const;
    void postProcess();
    void buildFirstHaps();

    const WindowData& window;
    const ArgumentsParser& params;
    std::vector<std::vector<int>>& copy_states;
    const std::vector<bool>& select_markers;
    std::size_t& max_states;
    std::size_t& avg_states;
    int n_ref_haps;          ///< H
    int n_targ_haps;         ///< T
    int depth;               ///< L, the PBWT depth
    std::size_t n_markers;   ///< shared markers of a full pass: up to the last one of the imputed region

    // Working state of a pass, sized once when the pass starts.
    std::vector<int> prefix;
    std::vector<int> divergence;
    std::vector<int> ones_before;
    int zero_count = 0;
    std::vector<int> target_pos;
    std::vector<int> neighbour_slots;
    std::vector<int> ones_prefix;      ///< scratch: the allele-1 group of a sort step
    std::vector<int> ones_divergence;  ///< scratch: its divergences

    std::vector<int> first_hap;  ///< per reference sample, its first haplotype (for the ban)
};
