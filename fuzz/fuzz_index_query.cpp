// The query over a ZELK panel's SQLite index on an arbitrary file: open, count and locate the
// markers of a region, then list the markers of a position list.
#include <cstdint>
#include <exception>
#include <vector>

#include "FuzzSupport.h"
#include "data/MarkerInfo.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/GenomicRange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = fuzzing::writeScratch("panel.zelk.idx", data, size);
    try {
        zelk::SqliteIndexQuery query(path, zelk::kVariantTable);
        (void)query.file_metadata();
        query.include_range(GenomicRange("20", 0, 2000000));
        query.initialise({});
        (void)query.number_of_variants();
        (void)query.get_start_variant();

        zelk::SqliteIndexQuery listing(path, zelk::kVariantTable);
        listing.reserve_inclusion(3);
        const std::vector<MarkerInfo> asked = {{0, ".", 900, "A", "G"}, {0, ".", 1000, "A", "C"}, {0, ".", 1500, "A", "T"}};
        for (std::size_t i = 0; i < asked.size(); ++i) listing.include_marker_pos(asked[i], i + 1 == asked.size());
        std::vector<MarkerInfo> markers;
        listing.initialise_variants(markers);
    } catch (const std::exception&) {
    }
    return 0;
}
