/*
 * Two panel sources feed blocks to the output phase. StreamSource rereads a VCF/BCF panel, with
 * one genotype_stream per worker that seeks whenever its next block does not follow its last.
 * ZelkSource reads a ZELK panel in order against an SQLite index query, checks each record against
 * the matching index row, and copies each wanted marker's data block into the block's bytes
 * undecoded. reference_bits later decodes those bytes on the worker thread. After the last marker,
 * finish checks the rest of the index and that no unlisted record lies inside the region, and
 * every message quotes IDs in escaped, printable form.
 */
#include "io/PanelSources.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "data/PanelFiles.h"
#include "db/Error.h"
#include "io/zelk/PanelCheck.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/Selection.h"
#include "utils/Exception.h"

namespace {
// A ZELK block holds up to 32 markers; its panel records take about one byte per reference
// haplotype each.
constexpr std::size_t kZelkMostPerBlock = 32;
// The encoded output of a VCF/BCF panel's block: about 16 bytes per target haplotype and
// marker. The block itself has no bound: it ends at an index window's start (ends_block()).
constexpr std::size_t kStreamBytesPerTargetHap = 16;
}  // namespace

// Each marker is estimated at 16 bytes per target haplotype with no cap: 1000 target haplotypes
// give 16000 bytes, so 65 markers fit the block bytes. With 10000 markers and 4 workers, the share
// is 10000 / 16 = 625, so blocks hold 65 markers.
genotype_writer::StreamSource::StreamSource(const WindowData& window, std::size_t n_workers)
    : m_params(window.params),
      m_markers(window.markers.mMarkers),
      m_first_marker(window.imp_first_marker),
      m_n_ref_haps(std::max(window.n_ref_haps, 0)),
      m_per_block(output_stage::markers_per_block(
          kStreamBytesPerTargetHap * static_cast<std::size_t>(std::max(window.n_targ_haps, 1)),
          std::numeric_limits<std::size_t>::max(),
          window.imp_n_markers, n_workers)) {
    // One reader per worker. Only the first is opened here, so a panel that cannot be opened fails
    // during construction; the others open at their first start_block.
    for (std::size_t t = 0; t < n_workers; ++t) m_streams.push_back(std::make_unique<genotype_stream>(window));
    open(*m_streams.front());
}

void genotype_writer::StreamSource::start_block(Worker& worker, const Block& block) const {
    if (!worker.stream->is_open) open(*worker.stream);
    // The stream seeks only when this block does not start where the worker's previous block
    // ended. A worker that takes markers 0-64 and then 65-129 simply reads on.
    if (worker.stream_next != block.first) worker.stream->seekTo(m_markers[m_first_marker + block.first]);
    worker.stream_next = block.first + block.count;
}

void genotype_writer::StreamSource::find(Worker& worker, const MarkerInfo& marker) const {
    // Going on after the stream ended would write another marker's genotypes.
    if (!worker.stream->findMarker(marker))
        throw Exception("Problem streaming the data. The input files ended before marker " + marker.getMarkerID() +
                        " of the imputed region was read again.");
}

// A ZELK block aims at one byte per reference haplotype per marker and holds at most 32 markers.
// Index errors raised while opening are turned into this module's Exception, with a message naming
// both files.
genotype_writer::ZelkSource::ZelkSource(const genotype_writer& writer, const std::string& panel_file,
                                        std::size_t n_workers)
    : m_window(writer.window),
      m_markers(writer.markers),
      m_n_ref_haps(writer.n_ref_haps),
      m_per_block(output_stage::markers_per_block(static_cast<std::size_t>(std::max(writer.n_ref_haps, 1)),
                                                  kZelkMostPerBlock, writer.window.imp_n_markers, n_workers)),
      m_n_markers(writer.window.imp_n_markers),
      m_region(writer.params.imputed_region),
      m_panel_file(panel_file),
      m_index_file(zelkIndexPath(panel_file)) {
    try {
        open();
    } catch (const db::Error& e) {
        throw Exception(zelk::index::index_error_message(e, m_panel_file, m_index_file));
    }
}

const Bitset* genotype_writer::ZelkSource::reference_bits(Worker& worker, Block& block, int k, const MarkerInfo&,
                                                          int left_common) const {
    const output_stage::PanelRecord& record = block.panel[k];
    const unsigned char* bytes = block.panel_bytes.data() + record.offset;
    // A bitset row is copied as stored, count bytes long, into the worker's Bitset.
    if (record.kind == output_stage::PanelRecord::Bits) return worker.copy_bits(bytes, record.count);
    Bitset& bits = worker.bits;
    // Each carrier is looked up among the kept states, so the answer does not depend on the
    // order in which the file lists the carriers.
    const std::vector<int>& unique =
        worker.kept_at(m_window, std::max(left_common, 0)).unique_states(m_n_ref_haps);
    // Carrier j is the little-endian uint32 at byte 4 j of the record's payload.
    const auto carrier = [bytes](int j) { return zelk::io::load_le<std::uint32_t>(bytes + 4 * j); };
    bool carried = false;
    for (int j = 0; j < record.count && !carried; ++j)
        carried = std::binary_search(unique.begin(), unique.end(), static_cast<int>(carrier(j)));
    // When no carrier is a kept state of any cell, alt_sums would give every target haplotype an
    // ALT sum of 0. The marker is counted as monomorphic and answered with null.
    if (!carried) {
        ++block.n_monomorphic_rare;
        return nullptr;
    }
    // The worker's Bitset still holds the previous marker's bits, so it is cleared before the
    // carriers are set.
    bits.clear();
    for (int j = 0; j < record.count; ++j) bits.set(carrier(j), 1);
    return &bits;
}

void genotype_writer::ZelkSource::open() {
    // The index is checked against the panel's header, and the offset of the panel's first record
    // is returned.
    m_query = zelk::index::create_index_query(m_index_file, m_region, false);
    m_panel = std::make_unique<zelk::io::PanelFile>(m_panel_file);
    std::FILE* stream = m_panel->get();
    zelk::io::readHeader(stream, m_header);
    const std::uint64_t first_record =
        zelk::index::check_panel_and_index(*m_query, stream, m_header, m_panel_file, m_index_file);
    // With an odd haplotype count the last haplotype belongs to no sample, yet the panel's
    // blocks hold its allele: a block is read whole and the bits beyond the samples' are
    // never a copying state.
    m_panel_haps = std::max<uint64_t>(m_header.n_haplotypes, static_cast<uint64_t>(std::max(m_n_ref_haps, 0)));

    const std::string context = "Error reading the reference panel [" + m_panel_file + "]";
    // When the index lists a record before the region, that record is read, checked and its data
    // skipped, which leaves the stream on the first record that may lie in the region. Otherwise
    // the stream goes to the first record, unless that offset is at or past the file's end.
    if (const auto before = m_query->last_row_before(m_region.start)) {
        zelk::io::seek_to(stream, before->offset, context);
        check(zelk::io::read_snp(stream, m_header), *before);
        zelk::io::ignore_data_block(stream, m_header);
    } else if (first_record < zelk::io::file_size(stream)) {
        zelk::io::seek_to(stream, static_cast<std::int64_t>(first_record), context);
    }
    m_rows = m_query->build_query_full_chip_variants();
    // With no markers to impute, no readData call will advance the panel, so the rest of the
    // region is checked at once.
    if (m_n_markers <= 0) finish();
}

void genotype_writer::ZelkSource::readData(int m, Block& block, output_stage::PanelRecord& record) {
    const MarkerInfo& marker = m_markers[m];
    walkTo(m);
    zelk::io::BlockRules rules;
    rules.code_message = "Error code in marker (ZELK file format).";
    rules.header = &m_header;
    rules.panel_file = &m_panel_file;
    rules.marker = &marker;
    // The offset is taken before the bytes grow, so it points at this record's payload.
    record.offset = block.panel_bytes.size();
    // The payload is kept as the file stores it; the worker that imputes the marker decodes it.
    const zelk::io::DataBlock data = zelk::io::read_data_block(
        m_panel->get(), rules,
        [&](const zelk::io::DataBlock& head) {
            // The buffer grows by the payload size before the pointer is taken, since resize may
            // move the bytes; read_data_block then writes the payload there.
            block.panel_bytes.resize(record.offset + head.payload_bytes());
            return block.panel_bytes.data() + record.offset;
        },
        [](std::uint32_t) {});
    // For a Bits record the count is the row's byte count for copy_bits; for an Indices record it
    // is the number of uint32 carriers.
    record.count = static_cast<int>(data.length);
    if (data.code == zelk::io::kBitsetCoded) {
        record.kind = output_stage::PanelRecord::Bits;
    } else {
        record.kind = output_stage::PanelRecord::Indices;
        ++block.n_rare;
    }
}

void genotype_writer::ZelkSource::walkTo(int m) {
    const MarkerInfo& marker = m_markers[m];
    // The list of shared alleles is rebuilt only when the walk reaches a new position.
    if (m_shared_at != marker.pos) gatherSharedAlleles(m);
    std::FILE* stream = m_panel->get();
    for (;;) {
        const MarkerInfo record = nextRecord();
        if (record.pos == marker.pos) {
            // A record whose alleles match a shared marker at this position is that marker's own
            // record. It is skipped and erased, so a second record with the same alleles can still
            // match the wanted marker. At a position holding shared A/G and wanted A/T, records
            // A/G then A/T skip the first and return on the second.
            const auto shared = std::find(m_shared.begin(), m_shared.end(), std::make_pair(record.ref, record.alt));
            if (shared != m_shared.end()) {
                m_shared.erase(shared);  // a shared marker's own record
            } else if (record.ref == marker.ref && record.alt == marker.alt) {
                // The stream now stands before this record's data block, which readData reads
                // next.
                return;
            }
        } else if (marker.pos < record.pos) {
            // The panel has gone past the marker's position without holding it.
            throw Exception("POS problem. " + marker.getMarkerID() + " " + record.getMarkerID() + "!");
        }
        // Every record that is not returned has its data block skipped, so the next loop starts on
        // a record header.
        zelk::io::ignore_data_block(stream, m_header);
    }
}

void genotype_writer::ZelkSource::gatherSharedAlleles(int m) {
    const std::uint32_t position = m_markers[m].pos;
    // The markers of one position stand together in the window's list.
    int first = m;
    while (first > 0 && m_markers[first - 1].pos == position) --first;
    m_shared.clear();
    for (int k = first; k < static_cast<int>(m_markers.size()) && m_markers[k].pos == position; ++k)
        if (m_markers[k].type == eShared) m_shared.emplace_back(m_markers[k].ref, m_markers[k].alt);
    m_shared_at = position;
}

// Each record is read together with the next index row. A row with no bytes left means the index
// lists too much, and a record with no row means the panel holds one the index does not list.
MarkerInfo genotype_writer::ZelkSource::nextRecord() {
    std::FILE* stream = m_panel->get();
    const std::optional<zelk::SqliteIndexQuery::Row> row = nextRow();
    if (row && at_end(stream))
        throw Exception(mismatch("it lists marker " + key(*row) + " past the panel's last record"));
    const MarkerInfo record = zelk::io::read_snp(stream, m_header);
    if (!row) throw Exception(mismatch(unlisted(record)));
    check(record, *row);
    return record;
}

void genotype_writer::ZelkSource::finish() {
    std::FILE* stream = m_panel->get();
    // Each record the index still lists in the region must follow, matching its row; its data is
    // skipped.
    while (const auto row = nextRow()) {
        if (at_end(stream))
            throw Exception(mismatch("it lists marker " + key(*row) + " past the panel's last record"));
        check(zelk::io::read_snp(stream, m_header), *row);
        zelk::io::ignore_data_block(stream, m_header);
    }
    if (at_end(stream)) return;
    MarkerInfo record{0, std::string(), 0, std::string(), std::string()};
    try {
        // One more record is read only to see whether it lies inside the region; any failure to
        // read it is left unreported.
        record = zelk::io::read_snp(stream, m_header);
    } catch (const Exception&) {
        return;  // damage past the region is not this run's to report
    }
    // A record within the region's end that the index did not list is an error, while one past the
    // end is not.
    if (record.pos <= m_region.end) throw Exception(mismatch(unlisted(record)));
}

std::optional<zelk::SqliteIndexQuery::Row> genotype_writer::ZelkSource::nextRow() {
    try {
        // When step gives no row, the result is empty; database errors become this module's
        // Exception, with the file names.
        if (!m_rows->step()) return std::nullopt;
        return zelk::SqliteIndexQuery::read_row(*m_rows);
    } catch (const db::Error& e) {
        throw Exception(zelk::index::index_error_message(e, m_panel_file, m_index_file));
    }
}

void genotype_writer::ZelkSource::check(const MarkerInfo& record, const zelk::SqliteIndexQuery::Row& row) const {
    // Position and alleles are compared before the ID, so the message tells which of them differs.
    if (record.pos != row.position || record.ref != row.ref || record.alt != row.alt)
        throw Exception(mismatch("at byte " + std::to_string(recordStart(record)) + " the panel holds marker " +
                                 record.getMarkerID() + " where the index lists " + key(row)));
    if (record.id != row.rsid)
        throw Exception(mismatch("at byte " + std::to_string(recordStart(record)) + " the panel holds marker " +
                                 record.getMarkerID() + " with the ID " + quoted(record.id) +
                                 " where the index lists the ID " + quoted(row.rsid)));
}

std::string genotype_writer::ZelkSource::quoted(const std::string& id) {
    // A damaged ID may hold anything; the message stays one line of printable text.
    static const char digits[] = "0123456789abcdef";
    std::string text = "'";
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash or quote is escaped with a backslash, and bytes outside printable ASCII
        // become \x plus two lowercase hex digits: a newline becomes \x0a, and the ID a'b is
        // written 'a\'b'.
        if (byte == '\\' || byte == '\'') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        } else {
            text += c;
        }
    }
    return text + "'";
}

std::string genotype_writer::ZelkSource::unlisted(const MarkerInfo& record) const {
    return "at byte " + std::to_string(recordStart(record)) + " the panel holds marker " + record.getMarkerID() +
           ", which the index does not list";
}

std::string genotype_writer::ZelkSource::mismatch(const std::string& detail) const {
    return zelk::index::index_mismatch_message(m_panel_file, m_index_file, detail);
}

std::string genotype_writer::ZelkSource::key(const zelk::SqliteIndexQuery::Row& row) {
    // A temporary MarkerInfo gives the index row the same marker ID format as panel records.
    return MarkerInfo{0, row.rsid, row.position, row.ref, row.alt}.getMarkerID();
}

std::int64_t genotype_writer::ZelkSource::recordStart(const MarkerInfo& record) const {
    // The stream stands just after the record just read, so stepping back over its header length,
    // which grows with the ID, REF and ALT lengths, gives the byte where it began. It must be
    // called before the record's data block is read or skipped.
    const off_t now = ftello(m_panel->get());
    const auto length = static_cast<off_t>(7 + record.id.size() + record.ref.size() + record.alt.size());
    return static_cast<std::int64_t>(now - length);
}

bool genotype_writer::ZelkSource::at_end(std::FILE* stream) {
    // One byte is peeked and pushed back, so the stream's position is unchanged; if the push-back
    // fails, the stream is treated as ended.
    const int next = std::getc(stream);
    return next == EOF || std::ungetc(next, stream) == EOF;
}

