#pragma once

#include <memory>
#include <vector>

#include "data/MarkerInfo.h"

namespace vcf_input {
class PairReader;
}

class WindowData;

/// Fills a window from the target file and the reference panel over the buffered region.
///
/// A VCF/BCF panel is read in one pass through the index: the panel's records are the larger
/// part of the input and decompressing them is most of the phase's time. The bit matrices grow
/// with the rows read and end at the size a count of the markers would have given them. The
/// run ends with the message of the first fault in the order a counting pass followed by a
/// filling pass would have met them: a fault of the file itself, the panel's ploidy or a window
/// without shared markers before the first record whose values cannot be decoded. Only
/// biallelic records are used. Every failure ends the run: as an Exception, except for a panel
/// whose ploidy is neither 1 nor 2 (Verbose::error, exit 1).
class HaplotypeReader {
public:
    WindowData& window;
    std::vector<MarkerInfo> common_markers;       ///< shared markers, in the order of the rows of common
    std::vector<MarkerInfo> target_only_markers;  ///< target-only markers, in the order of the rows of targ_only

    explicit HaplotypeReader(WindowData& window);
    ~HaplotypeReader();

    /// The one entry point: reads both files, then bounds the imputed region in every list.
    void readHaps();
    /// Opens both files over the buffered region: sample names and default ploidies.
    void scanHapsBCF();
    /// The one pass over the records opened by scanHapsBCF: the reference ploidies, the marker
    /// counts, the merged marker list and the two bit matrices.
    void readHapsBCF();
    /// A ZELK panel: samples and markers from the panel and its index, the target read twice.
    void readHapsZelk();
    /// Target scan of the ZELK road: the target's biallelic markers into target_markers, merged
    /// with the panel's markers (index order) into the window's list and the reader's lists.
    void scanTargBCF(std::vector<MarkerInfo>& target_markers, const std::vector<MarkerInfo>& panel_markers);
    /// First and last index of the imputed region in the merged, shared and target-only lists.
    void updateIndices();

private:
    std::unique_ptr<vcf_input::PairReader> m_reader;  ///< between scanHapsBCF and the end of readHapsBCF

    void mergeZelkMarkers(std::vector<MarkerInfo>& target_markers, const std::vector<MarkerInfo>& panel_markers);
    void readTargetZelk(const std::vector<MarkerInfo>& target_markers);
};
