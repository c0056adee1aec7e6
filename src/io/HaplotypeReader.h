#pragma once

#include <vector>

#include "data/MarkerInfo.h"

class WindowData;

/// Fills a window from the target file and the reference panel over the buffered region.
///
/// A VCF/BCF panel is read in two passes through the index: the first counts the markers and
/// fixes the sample ploidies, so that the second can allocate each bit matrix once at its
/// final size and fill it. Only biallelic records are used. Every failure ends the run: as an
/// Exception, except for a panel whose ploidy is neither 1 nor 2 (Verbose::error, exit 1).
class HaplotypeReader {
public:
    WindowData& window;
    std::vector<MarkerInfo> common_markers;       ///< shared markers, in the order of the rows of common
    std::vector<MarkerInfo> target_only_markers;  ///< target-only markers, in the order of the rows of targ_only

    explicit HaplotypeReader(WindowData& window);
    ~HaplotypeReader() = default;

    /// The one entry point: reads both files, then bounds the imputed region in every list.
    void readHaps();
    /// Pass 1: sample names, reference ploidies and the marker counts.
    void scanHapsBCF();
    /// Pass 2: the merged marker list and the two bit matrices.
    void readHapsBCF();
    /// A ZELK panel: samples and markers from the panel and its index, the target read twice.
    void readHapsZelk();
    /// Target scan of the ZELK road: the target's biallelic markers into target_markers, merged
    /// with the panel's markers (index order) into the window's list and the reader's lists.
    void scanTargBCF(std::vector<MarkerInfo>& target_markers, const std::vector<MarkerInfo>& panel_markers);
    /// First and last index of the imputed region in the merged, shared and target-only lists.
    void updateIndices();

private:
    void mergeZelkMarkers(std::vector<MarkerInfo>& target_markers, const std::vector<MarkerInfo>& panel_markers);
    void readTargetZelk(const std::vector<MarkerInfo>& target_markers);
};
