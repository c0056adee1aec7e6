#pragma once

// The selection routines of a run's window read and of the general listing, on one panel and
// one index of which either may be damaged. Two control bytes shape the run: byte 0's high
// bit narrows the region to the imputed part of the fixtures, byte 1 picks the shared markers
// (marker i is shared when bit i % 8 is set; 0 shares them all).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZelkFuzzSupport.h"
#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/Selection.h"
#include "utils/GenomicRange.h"

namespace fuzzing {

inline void runSelection(const std::string& panel, const std::string& index, uint8_t region_control,
                         uint8_t shared_mask) {
    const GenomicRange region = (region_control & 0x80) ? GenomicRange("20", 250000, 700000)
                                                          : GenomicRange("20", 0, 1000000);
    expectCleanError([&] {
        std::uint32_t n_samples = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        zelk::index::process_selection_markers_index(panel, index, region, n_samples, ids, markers);
        if (ids.size() != n_samples) broken("one identifier per sample");
        std::vector<MarkerInfo> shared;
        for (std::size_t i = 0; i < markers.size(); ++i)
            if (shared_mask == 0 || (shared_mask >> (i % 8)) & 1) shared.push_back(markers[i]);
        if (shared.empty()) return;
        // As the window read sizes it: the panel's haplotypes and two target haplotypes; a
        // header that claims more haplotypes than a test matrix should hold gets a narrow one,
        // which the readers must then refuse to overrun.
        const std::uint64_t columns = std::uint64_t{2} * n_samples + 2;
        Bitmatrix matrix;
        matrix.allocate(static_cast<int>(shared.size()), columns <= (1u << 16) ? static_cast<int>(columns) : 64);
        zelk::index::process_selection_data_at_genotype_pos(panel, index, region, shared, matrix);
    });
    expectCleanError([&] {
        std::uint32_t n_samples = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        zelk::index::process_selection_markers(panel, index, region, n_samples, ids, markers);
    });
    expectCleanError([&] { zelk::index::process_selection_unsafe(panel, index, region, true); });
}

}  // namespace fuzzing
