// The ZELK panel readers on a panel file made of the fuzzer's bytes: the header, the sample
// identifiers (both readers, which must agree), every record's identifying data and data
// block (read into a matrix row and skipped, which must end at the same byte), then the
// cursor walk from the first record to each record read, and past the last one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FuzzSupport.h"
#include "ZelkFuzzSupport.h"
#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "utils/Exception.h"

namespace {

// Matrices wider than this are not made here: a header may claim any haplotype count, and the
// readers must then refuse what does not fit the narrower row.
constexpr std::uint32_t kMaxColumns = 1u << 16;
constexpr std::size_t kMaxWalked = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = fuzzing::writeScratch("panel.zelk", data, size);
    zelk::io::PanelFile file(path);
    std::FILE* stream = file.get();
    zelk::Header header;
    try {
        zelk::io::readHeader(stream, header);
    } catch (const Exception&) {
        return 0;
    }

    const off_t ids_start = ftello(stream);
    std::vector<std::string> ids;
    try {
        zelk::io::check_haplotype_count(header, path);  // as every caller does first
        ids = zelk::io::read_sample_identifiers(stream, header);
    } catch (const Exception&) {
        return 0;
    }
    const off_t records_start = ftello(stream);
    if (header.contains_ids && header.n_haplotypes / 2 <= kMaxColumns) {
        // The reader into a list sized by the caller must read the same identifiers.
        std::vector<std::string> sized(header.n_haplotypes / 2, "stale");
        if (fseeko(stream, ids_start, SEEK_SET) != 0) return 0;
        zelk::io::read_sample_identifier_block(stream, header, sized);
        if (sized != ids) fuzzing::broken("the two identifier readers disagree");
        if (ftello(stream) != records_start) fuzzing::broken("the two identifier readers end at different bytes");
    }

    Bitmatrix matrix;
    matrix.allocate(8, static_cast<int>(header.n_haplotypes <= kMaxColumns ? header.n_haplotypes : 64));
    std::vector<MarkerInfo> markers;
    try {
        for (std::uint64_t record = 0;; ++record) {
            if (record % 3 == 0) {
                markers.push_back(zelk::io::read_snp(stream, header));
            } else {
                MarkerInfo m{0, std::string(), 0, std::string(), std::string()};
                (void)zelk::io::read_snp_identifying_data(stream, header, m.id, m.pos, m.ref, m.alt);
                markers.push_back(m);
            }
            if (markers.size() > kMaxWalked) markers.pop_back();
            const off_t block = ftello(stream);
            bool read_into_row = false;
            try {
                zelk::io::read_data_block_bitmatrix(stream, header, matrix, record % matrix.n_rows);
                read_into_row = true;
            } catch (const Exception&) {
            }
            const off_t after_row = ftello(stream);
            if (fseeko(stream, block, SEEK_SET) != 0) break;
            zelk::io::ignore_data_block(stream, header);
            if (read_into_row && ftello(stream) != after_row) fuzzing::broken("reading and skipping a block end apart");
        }
    } catch (const Exception&) {
    }

    // The cursor, from the first record to each record read, in turn.
    if (fseeko(stream, records_start, SEEK_SET) != 0) return 0;
    try {
        for (const MarkerInfo& wanted : markers) {
            zelk::io::move_cursor_to_snp(stream, header, wanted);
            zelk::io::ignore_data_block(stream, header);
        }
        MarkerInfo beyond{0, "beyond", markers.empty() ? 1u : markers.back().pos + 1, "A", "C"};
        zelk::io::move_cursor_to_snp(stream, header, beyond);
    } catch (const Exception&) {
    }
    return 0;
}
