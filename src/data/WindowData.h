#pragma once

#include <cstddef>
#include <vector>
#include <string>

#include "data/ArgumentsParser.h"
#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"

class GeneticMap;
class probability_set;

/// Tag for a window whose members are filled by hand instead of by reading the input files.
struct EmptyWindow {};

/// Everything the run knows about the buffered window. Built on the main thread; read-only
/// during the model phase, except that each worker writes the probability_set of its sample.
class WindowData {
public:
    std::vector<std::vector<int>> copy_states;  ///< per target haplotype, sorted reference haplotypes
    int n_ref_samples = 0;
    int n_targ_samples = 0;
    int n_ref_haps = 0;
    int n_targ_haps = 0;
    int n_markers = 0;
    int n_ref_only = 0;
    int n_common = 0;
    int n_targ_only = 0;
    int imp_n_markers = 0;
    int imp_first_marker = 0;
    int imp_n_common = 0;
    int imp_first_common = 0;
    int imp_n_targ_only = 0;
    int imp_first_targ_only = 0;
    std::size_t max_states = 0;
    std::vector<float> recomb;         ///< switch probability per shared marker
    std::vector<float> interp_weight;  ///< weight of the left shared marker, per marker of the list
    std::vector<float> dist_cm;        ///< cM from the previous shared marker
    std::vector<std::string> ref_sample_names;
    std::vector<std::string> targ_sample_names;
    int n_ref_haploid = 0;
    int n_ref_diploid = 0;
    int target_ploidy = 2;
    std::vector<int> ref_ploidy;
    std::vector<probability_set*> prob_sets;  ///< owned, one per target sample
    const ArgumentsParser& params;
    RefData markers;
    TargData common;     ///< shared markers x (reference haplotypes, then target haplotypes)
    TargData targ_only;  ///< target-only markers x target haplotypes

    /// The input phase: reads both files, computes the genetic data, selects the copying
    /// states and creates one empty posterior store per target sample.
    explicit WindowData(const ArgumentsParser& params);
    /// A window with every member empty, to be filled by hand.
    WindowData(const ArgumentsParser& params, EmptyWindow);
    WindowData(const WindowData&) = delete;
    WindowData& operator=(const WindowData&) = delete;
    virtual ~WindowData();

    /// The target's samples: their names, their count and their haplotypes (target_ploidy
    /// each). The window read sets them here on both panel roads.
    void setTargetSamples(std::vector<std::string> names);
    /// The panel's samples: their names and their count, every one diploid until
    /// setPanelPloidy() says otherwise.
    void setPanelSamples(std::vector<std::string> names);
    /// The ploidy of each panel sample (1 or 2), with the haploid and diploid counts and the
    /// panel's haplotypes that follow from it.
    void setPanelPloidy(std::vector<int> ploidy);

    /// Switch probabilities, genetic distances, selection points and interpolation weights.
    void computeRecombAndWeights(const GeneticMap& map, std::vector<bool>& select_markers);
    [[noreturn]] void printStatesAndExit();

    /// Why a run cannot impute the region of option r: it holds no marker of the reference
    /// panel (`panel_markers` false), or none that the target file holds too. Names the region
    /// and the files.
    std::string regionWithoutMarkers(bool panel_markers) const;
};
