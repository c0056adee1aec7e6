// The panel cursor and the index builder on a panel file made of the fuzzer's bytes: the
// cursor steps through every record the header counts; the builder walks them all into a new
// index. When the index is built, every row of it must lead back to its record (same position
// and alleles, the record ending at offset + size), the cursor's identity of the file must match
// the recorded one, and the listing and the record-reading selection run over it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "FuzzSupport.h"
#include "ZelkFuzzSupport.h"
#include "data/MarkerInfo.h"
#include "db/SQLStatement.h"
#include "io/zelk/IndexBuilder.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/Selection.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "io/zelk/View.h"
#include "utils/Exception.h"
#include "utils/GenomicRange.h"

namespace {


// The index keeps texts as SQLite text, which its readers take up to the first zero byte.
std::string asStored(const std::string& text) { return text.substr(0, text.find('\0')); }

// Every row of the index leads to its record; returns the number of rows.
std::uint64_t checkRowsLeadToRecords(const std::string& panel_path, const std::string& index_path) {
    zelk::io::PanelFile panel(panel_path);
    zelk::Header header;
    zelk::io::readHeader(panel.get(), header);
    zelk::SqliteIndexQuery query(index_path, zelk::kVariantTable);
    std::uint64_t n_rows = 0;
    {
        const auto rows = query.build_query_full_chip_variants();
        while (rows->step()) {
            ++n_rows;
            const std::int64_t offset = rows->get_column_int64(0);
            const std::int64_t bytes = rows->get_column_int64(1);
            zelk::io::seek_to(panel.get(), offset, "index row");
            const MarkerInfo record = zelk::io::read_snp(panel.get(), header);
            if (record.pos != static_cast<std::uint32_t>(rows->get_column_int64(2)) ||
                asStored(record.id) != rows->get_column_string(3) ||
                asStored(record.ref) != rows->get_column_string(4) ||
                asStored(record.alt) != rows->get_column_string(5))
                fuzzing::broken("an index row names another record than the one at its offset");
            zelk::io::ignore_data_block(panel.get(), header);
            if (ftello(panel.get()) != offset + bytes) fuzzing::broken("an index row's size is not its record's");
        }
    }
    zelk::index::check_metadata(zelk::View(panel_path).file_metadata(), query.file_metadata());
    return n_rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = fuzzing::writeScratch("panel.zelk", data, size);
    const std::string index_path = path + ".idx";

    std::uint64_t walked = 0;
    std::string chromosome;
    try {
        zelk::View view(path);
        chromosome = view.header().chromosome;
        std::string name;
        std::uint32_t position = 0;
        std::vector<std::string> alleles(2);
        for (std::size_t i = 0; i < view.number_of_variants(); ++i) {
            (void)view.read_variant(name, position, alleles);
            view.ignore_genotype_data_block();
            ++walked;
        }
    } catch (const Exception&) {
    }

    std::error_code ignored;
    std::filesystem::remove(index_path, ignored);
    try {
        zelk::index::createIndex(path);
    } catch (const Exception&) {
        if (std::filesystem::exists(path + ".tmp")) fuzzing::broken("a failed build left its temporary file");
        return 0;
    }
    if (checkRowsLeadToRecords(path, index_path) != walked) fuzzing::broken("the index holds another count than the cursor walked");

    const GenomicRange whole(chromosome, 0, 2147483647);
    fuzzing::expectCleanError([&] { zelk::index::process_selection(path, whole, true); });
    fuzzing::expectCleanError([&] {
        std::uint32_t n_samples = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        zelk::index::process_selection_markers(path, index_path, whole, n_samples, ids, markers);
    });
    return 0;
}
