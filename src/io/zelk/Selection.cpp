/*
 * Reads a region's samples, markers and allele rows from a ZELK panel through its SQLite index,
 * and lists a region's markers to standard output. Each routine first opens the panel with
 * open_checked_panel, which reads the header and refuses a panel of another chromosome. Marker
 * lists come either from the index rows alone or from consecutive panel records starting at the
 * index's first offset for the region. Allele rows are found by walking index rows in position,
 * idx order and checking the record read at each row's offset. process_selection wraps the listing
 * path and turns standard exceptions into Exception.
 */
#include "io/zelk/Selection.h"

#include "data/PanelFiles.h"
#include "db/SQLStatement.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/Exception.h"

#include <ctime>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace zelk::index {

namespace {

// One message for every way a shared marker goes unfound: the listing runs out, it passes the
// marker's position, or the record at the offset is another marker.
constexpr char kNotFound[] = "Error reading reference panel at target positions.";

// Opens the panel, reads its header and checks that it holds the region's chromosome.
std::unique_ptr<io::PanelFile> open_checked_panel(const std::string& panel_file, const GenomicRange& region,
                                                  Header& header) {
    auto panel = std::make_unique<io::PanelFile>(panel_file);
    // The new stream is at offset 0, where readHeader must start. It leaves the stream at the
    // identifier block, which read_sample_identifiers expects next.
    io::readHeader(panel->get(), header);
    if (header.chromosome != region.chr)
        throw std::invalid_argument("Search chromosome does not match to the one defined in the file: " +
                                    header.chromosome + " != " + region.chr);
    return panel;
}

}  // namespace

void process_selection_markers_index(const std::string& panel_file, const std::string& index_file,
                                     const GenomicRange& region, std::uint32_t& n_samples,
                                     std::vector<std::string>& sample_ids, std::vector<MarkerInfo>& markers) {
    Header header;
    const auto panel = open_checked_panel(panel_file, region, header);
    // Must come before read_sample_identifiers, which without an identifier block allocates one
    // text per sample from the header's count alone.
    io::check_haplotype_count(header, panel_file);
    // Integer division: a header of 5 haplotypes gives 2 samples.
    n_samples = header.n_haplotypes / 2;
    sample_ids = io::read_sample_identifiers(panel->get(), header);
    create_index_only_query(index_file, region, markers);
}

void create_index_only_query(const std::string& index_file, const GenomicRange& region,
                             std::vector<MarkerInfo>& markers) {
    SqliteIndexQuery query(index_file, kVariantTable);
    query.include_range(region);
    query.initialise_variants(markers);
}

void process_selection_data_at_genotype_pos(const std::string& panel_file, const std::string& index_file,
                                            const GenomicRange& region, const std::vector<MarkerInfo>& shared,
                                            Bitmatrix& matrix) {
    Header header;
    const auto panel = open_checked_panel(panel_file, region, header);
    // Without a shared marker there is nothing to look up: an empty position list would make
    // the listing match every row of the index.
    if (shared.empty()) return;

    SqliteIndexQuery query(index_file, kVariantTable);
    query.reserve_inclusion(shared.size());
    // The last marker closes the list. Positions 100 and 250 give "position IN (100, 250)".
    for (std::size_t i = 0; i < shared.size(); ++i) query.include_marker_pos(shared[i], i + 1 == shared.size());
    // Declared after the query, so it is destroyed first.
    const auto rows = query.build_query_full_chip_variants();  // destroyed before the query

    // One walk over the listing in position, idx order: each row serves one marker at most.
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const MarkerInfo& marker = shared[i];
        // Index rows at the marker's position with other alleles are skipped. For marker 250 A>G
        // and rows 100, 250 A>T, 250 A>G, the first two are passed over and the third matches.
        // Because rows only grow in position, a row beyond the marker's position ends the search.
        for (;;) {
            if (!rows->step()) throw Exception(kNotFound);
            // Positions are stored as the bits of a signed 32-bit value; the low 32 bits are the position.
            const auto position = static_cast<std::uint32_t>(rows->get_column_int64(2));
            if (marker.pos < position) throw Exception(kNotFound);
            if (marker.pos == position && marker.ref == rows->get_column_string(4) &&
                marker.alt == rows->get_column_string(5))
                break;
        }
        // Column 0 is the record's offset in the panel file.
        io::seek_to(panel->get(), rows->get_column_int64(0), "Error reading reference panel at target positions");
        const MarkerInfo record = io::read_snp(panel->get(), header);
        // The index row's alleles matched, but the panel record itself is checked too, so an index
        // that disagrees with its panel is refused.
        if (record.pos != marker.pos || record.ref != marker.ref || record.alt != marker.alt)
            throw Exception(kNotFound);
        // Held to the header's haplotypes: the columns after them are the target's, whose pass
        // would overwrite a stray bit there without a word.
        io::read_panel_block_bitmatrix(panel->get(), header, matrix, i, panel_file, marker);
    }
}

std::shared_ptr<SqliteIndexQuery> create_index_query(const std::string& index_file, const GenomicRange& region,
                                                     bool initialise) {
    auto query = std::make_shared<SqliteIndexQuery>(index_file, kVariantTable);
    query->include_range(region);
    if (initialise) query->initialise(IndexQuery::ProgressFunction());
    return query;
}

void process_selection_markers(const std::string& panel_file, const std::string& index_file,
                               const GenomicRange& region, std::uint32_t& n_samples,
                               std::vector<std::string>& sample_ids, std::vector<MarkerInfo>& markers) {
    // Initialised here, which number_of_variants() and get_start_variant() below require.
    const auto query = create_index_query(index_file, region);
    Header header;
    const auto panel = open_checked_panel(panel_file, region, header);
    io::check_haplotype_count(header, panel_file);
    n_samples = header.n_haplotypes / 2;
    sample_ids = io::read_sample_identifiers(panel->get(), header);

    const std::size_t n = query->number_of_variants();
    // With n at 0 this leaves the list empty.
    markers.assign(n, MarkerInfo{0, std::string(), 0, std::string(), std::string()});
    if (n == 0) return;
    // Only the first record is located through the index. The n records after it are read in file
    // order, relying on the panel's records being in ascending position.
    io::seek_to(panel->get(), query->get_start_variant().first, "Error moving to the first indexed marker");
    for (std::size_t i = 0; i < n; ++i) {
        markers[i] = io::read_snp(panel->get(), header);
        // Skipping the block leaves the stream at the next record for the next read_snp.
        io::ignore_data_block(panel->get(), header);
    }
}

void process_selection_list(View& view) {
    char started[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    (void)std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);

    std::ostream& out = std::cout;
    out << "# query retrival started " << started << "\n";
    out << "alternate_ids\tposition\tfirst_allele\talternative_alleles\n";
    const auto n = static_cast<std::uint32_t>(view.number_of_variants());
    std::string name;
    std::uint32_t position = 0;
    // Starts with two entries. Each line prints the vector's size as the allele count, then its
    // first two entries.
    std::vector<std::string> alleles(2);
    for (std::uint32_t i = 0; i < n; ++i) {
        // process_selection turns this into Exception("positions").
        if (!view.read_variant(name, position, alleles)) throw std::invalid_argument("positions");
        out << (name.empty() ? "." : name) << '\t' << position << '\t' << alleles.size() << '\t' << alleles[0]
            << '\t' << alleles[1] << "\n";
        // Leaves the view at the next record for the next read_variant.
        view.ignore_genotype_data_block();
    }
    out << "# success, total " << n << " variants.\n" << std::flush;
}

void process_selection_unsafe(const std::string& panel_file, const std::string& index_file,
                              const GenomicRange& region, bool list) {
    // With list false, neither the index nor the panel is opened.
    if (!list) return;
    auto query = create_index_query(index_file, region);
    View view(panel_file);
    view.set_query(std::move(query));
    process_selection_list(view);
}

void process_selection(const std::string& panel_file, const GenomicRange& region, bool list) {
    try {
        process_selection_unsafe(panel_file, zelkIndexPath(panel_file), region, list);
    } catch (const std::exception& e) {
        // Only the message is kept, so std::invalid_argument and other standard errors reach the
        // caller as Exception.
        throw Exception(e.what());
    }
}

}  // namespace zelk::index
