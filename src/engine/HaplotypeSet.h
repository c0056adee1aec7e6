#pragma once

#include <cstddef>
#include <vector>

class ArgumentsParser;
class WindowData;

/// Selects the copying states of every target haplotype with a positional Burrows-Wheeler
/// transform over the reference haplotypes; the whole selection runs in the constructor.
class HaplotypeSet {
public:
    HaplotypeSet(const WindowData& window, const ArgumentsParser& params, std::vector<std::vector<int>>& copy_states,
                 std::vector<bool>& select_markers, std::size_t& max_states, std::size_t& avg_states);
    ~HaplotypeSet() = default;

    void selectD();  ///< selection pass, divergence rule
    void selectN();  ///< selection pass, neighbour rule

private:
    const WindowData& window;
    const ArgumentsParser& params;
    std::vector<std::vector<int>>& copy_states;
    const std::vector<bool>& select_markers;
    std::size_t& max_states;
    std::size_t& avg_states;
    int n_ref_haps;
    int n_targ_haps;
    int depth;
    int n_markers;  ///< shared markers processed: last shared marker of the imputed region + 1

    std::vector<int> prefix;
    std::vector<int> divergence;
    std::vector<int> ones_before;
    int zero_count = 0;
    std::vector<int> target_pos;
    std::vector<int> neighbour_slots;
    std::vector<int> first_hap;
};
