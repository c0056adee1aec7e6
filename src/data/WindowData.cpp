/*
 * Holds the per-window state that the imputation model reads. The set* methods fill sample names
 * and derive the sample and haplotype counts from them. computeRecombAndWeights turns genetic-map
 * positions of the shared markers into switch probabilities, distances, selection points and
 * interpolation weights. setPanelSamples resets every panel ploidy to 2, so setPanelPloidy must
 * come after it. The destructor frees the posterior stores in prob_sets.
 */
#include "data/WindowData.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "data/GeneticMap.h"
#include "engine/store/probability_set.h"
#include "utils/Exception.h"
#include "utils/Verbose.h"

WindowData::WindowData(const ArgumentsParser& params_, EmptyWindow) : params(params_) {}

// Deletes each owned store and nulls its slot, so nothing dangles.
WindowData::~WindowData() {
    for (probability_set*& set : prob_sets) {
        delete set;
        set = nullptr;
    }
}

void WindowData::setTargetSamples(std::vector<std::string> names) {
    targ_sample_names = std::move(names);
    n_targ_samples = static_cast<int>(targ_sample_names.size());
    // Uses target_ploidy as it stands now; for example, 3 samples at ploidy 2 give 6 haplotypes.
    n_targ_haps = n_targ_samples * target_ploidy;
}

void WindowData::setPanelSamples(std::vector<std::string> names) {
    ref_sample_names = std::move(names);
    n_ref_samples = static_cast<int>(ref_sample_names.size());
    setPanelPloidy(std::vector<int>(ref_sample_names.size(), 2));
}

void WindowData::setPanelPloidy(std::vector<int> ploidy) {
    ref_ploidy = std::move(ploidy);
    // Only entries equal to 1 count as haploid; the diploid count is the rest of n_ref_samples.
    // For example, {2,1,2,1} gives 2 haploid, 2 diploid and 6 haplotypes.
    n_ref_haploid = static_cast<int>(std::count(ref_ploidy.begin(), ref_ploidy.end(), 1));
    n_ref_diploid = n_ref_samples - n_ref_haploid;
    n_ref_haps = 2 * n_ref_diploid + n_ref_haploid;
}

namespace {
// Case-insensitive, so "x", "chrX" and "CHRX" all match.
bool is_chromosome_x(const std::string& name) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "X" || upper == "CHRX";
}
}  // namespace

void WindowData::computeRecombAndWeights(const GeneticMap& map, std::vector<bool>& select_markers) {
    double factor = 0.04;
    if (is_chromosome_x(params.buffer_region.chr)) {
        vrb.warning("Chromosome X detected (from region): scaling parameter of the genetic map is reduced to 3*Ne (default value: 4*Ne).");
        factor = 0.03;
    }
    // For example, Ne 10000 with 100 haplotypes gives scale -4; a gap of 0.01 cM then gives recomb
    // 1-exp(-0.04), about 0.039.
    const double scale = -(factor * params.ne / static_cast<double>(n_ref_haps));
    if (n_common < 2)
        throw Exception("number of gentoyped markers (shared with the reference panel) in the window is <= 1");

    // Entry 0 of recomb and dist_cm stays 0. interp_weight stays 0 at the shared markers
    // themselves.
    interp_weight.assign(n_markers, 0.0f);
    recomb.assign(n_common, 0.0f);
    dist_cm.assign(n_common, 0.0f);

    const std::vector<MarkerInfo>& list = markers.mMarkers;
    const std::vector<int>& rows = common.marker_index;
    std::vector<double> gen(n_common);
    for (int k = 0; k < n_common; ++k) gen[k] = map.getGenPosFromPhys(list[rows[k]].pos);

    for (int k = 1; k < n_common; ++k) {
        double d = gen[k] - gen[k - 1];
        // Floors coincident or reversed positions so each switch probability stays above zero.
        if (d < 1e-7) d = 1e-7;
        recomb[k] = -std::expm1(static_cast<float>(scale * d));
        dist_cm[k] = static_cast<float>(d);
    }

    double last = 0.0;
    double threshold = 0.5 * params.pbwt_cm;
    // Selects the first marker of the imputation range at or beyond half pbwt_cm, then each marker
    // at least pbwt_cm past the last one chosen. With pbwt_cm 2, that is gen≥1, then ≥last+2.
    // Entries are only set, never cleared.
    for (int k = 0; k < n_common; ++k) {
        if (k < common.imp_first || k > common.imp_last) continue;
        if (gen[k] - last >= threshold) {
            select_markers[k] = true;
            last = gen[k];
            threshold = params.pbwt_cm;
        }
    }

    for (int k = 1; k < n_common; ++k) {
        const int l = rows[k - 1];
        const int r = rows[k];
        // The two shared markers are neighbours in the list, so there is nothing between them to
        // weight.
        if (r <= l + 1) continue;
        const double span = map.getGenDistCM(list[l].pos, list[r].pos);
        if (span > 0) {
            const double right = map.getGenPosFromPhys(list[r].pos);
            // The weight is the share of the span still to the right. For example, left 1.0 cM,
            // right 2.0 cM and a marker at 1.25 give 0.75.
            for (int m = l + 1; m < r; ++m)
                interp_weight[m] = static_cast<float>((right - map.getGenPosFromPhys(list[m].pos)) / span);
        } else {
            for (int m = l + 1; m < r; ++m) interp_weight[m] = 0.5f;
        }
    }
}

std::string WindowData::regionWithoutMarkers(bool panel_markers) const {
    if (!panel_markers)
        return "The region [" + params.region_text + "] holds no marker of the reference panel [" + params.ref_file +
               "].";
    return "The region [" + params.region_text + "] holds no marker that both the reference panel [" +
           params.ref_file + "] and the target file [" + params.target_file + "] hold.";
}
