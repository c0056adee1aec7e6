#pragma once

// Where the output walk gets the reference alleles of the reference-only markers: the panel
// read again, as VCF/BCF (StreamSource) or as a ZELK file (ZelkSource). Both offer the walk
// the same members, which its template calls:
//   counts_rare                         whether the source counts indices-coded records
//   bit_columns()                       the bits a worker's Bitset needs
//   prepare(worker, t)                  ties worker t to the source before the walk
//   ends_block(count, last, next)       whether a block of `count` markers ends before `next`
//   read(m, block)                      on the reading thread, marker after marker (m: the
//                                       marker's index in the window's list)
//   start_block(worker, block)          on a worker, before it processes the block
//   find(worker, marker)                on a worker, before each marker of the block
//   reference_bits(worker, block, k, marker, left_common)
//                                       the ALT carriers of reference-only marker k of the
//                                       block; null for a ZELK marker answered as all REF

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/ArgumentsParser.h"
#include "data/MarkerInfo.h"
#include "data/WindowData.h"
#include "db/SQLStatement.h"
#include "io/OutputBlocks.h"
#include "io/genotype_stream.h"
#include "io/genotype_writer.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/GenomicRange.h"

// The VCF/BCF panel read again by the threads that impute it: each worker owns a stream over
// the imputed region and reads the panel records of the blocks it processes, decoding the GT
// values of a reference-only marker straight into its row of bits. A worker whose next block
// does not follow its last one moves its stream there through the panel's index. A block
// starts where such a move lands on the block's first record: never inside a position (the
// stream matches the records of one position to their markers together), and where possible
// at the first record of one of the index's 16 kb windows, where the move reads nothing before
// it.
class genotype_writer::StreamSource {
public:
    static constexpr bool counts_rare = false;

    /// One stream per worker. The first is opened here, before anything is written; the
    /// others by their workers, side by side, when they start their first block.
    StreamSource(const WindowData& window, std::size_t n_workers);

    int bit_columns() const { return m_n_ref_haps; }

    void prepare(Worker& worker, std::size_t t) {
        worker.stream = m_streams[t].get();
        worker.stream_next = 0;  // a stream opened over the region stands before its first marker
    }

    /// True when a block of `count` markers whose last is `last` ends before `next`.
    bool ends_block(int count, const MarkerInfo& last, const MarkerInfo& next) const {
        if (next.pos == last.pos) return false;
        if (count >= kBlockStretch * m_per_block) return true;
        return count >= m_per_block && index_window(last.pos) != index_window(next.pos);
    }

    void read(int, Block&) const {}

    void start_block(Worker& worker, const Block& block) const;
    void find(Worker& worker, const MarkerInfo& marker) const;

    const Bitset* reference_bits(Worker& worker, const Block&, int, const MarkerInfo& marker, int) const {
        worker.bits.clear();
        worker.stream->decodeReference(marker, worker.bits.data);
        return &worker.bits;
    }

private:
    // The indexes locate records by 16 kb windows of the contig (the linear index of a tabix
    // index, the smallest bins of a CSI index as htslib makes it).
    static uint32_t index_window(uint32_t pos) { return (pos - 1) >> 14; }

    /// A block that has found no index window's start by this many times m_per_block ends
    /// at the next position.
    static constexpr int kBlockStretch = 4;

    // Each stream decompresses on the thread that reads it: the other threads impute.
    void open(genotype_stream& stream) const { stream.openStream(m_params.ref_file, 0); }

    const ArgumentsParser& m_params;
    const std::vector<MarkerInfo>& m_markers;
    int m_first_marker;
    int m_n_ref_haps;
    int m_per_block;  ///< the markers a block aims at (output_stage::markers_per_block())
    std::vector<std::unique_ptr<genotype_stream>> m_streams;
};

// A ZELK panel walked forward through the records of the imputed region. A rare marker
// (stored as the indices of its ALT haplotypes) none of whose carriers is a kept state of any
// target haplotype is not imputed: the writer answers it with a prebuilt all-REF record.
//
// The walk trusts the index for the window's markers only if the panel's records are those
// the index lists, one for one and in its order: every record the walk reads is checked
// against the next row of the index's listing of the region (position, alleles and ID, since
// the output writes the index's IDs), the walk starts right after the record of the index's
// last marker before the region, and once the region's last marker is read the rest of the
// listing is checked too, up to the first record past the region. So a row deleted, repeated,
// put out of order or renamed stops the run instead of losing, repeating, misplacing or
// misnaming markers.
//
// Each reference-only marker takes its own record. A panel may hold several records with the
// same position and alleles; the window gave the first of them to the target's marker (a
// shared marker, whose alleles come from the window) and the next ones, in file order, to
// reference-only markers. So at a reference-only marker's position the walk passes over, for
// each shared marker there, the first record not yet passed with the shared marker's alleles.
class genotype_writer::ZelkSource {
public:
    static constexpr bool counts_rare = true;

    ZelkSource(const genotype_writer& writer, const std::string& panel_file, std::size_t n_workers);

    int bit_columns() const { return static_cast<int>(m_panel_haps); }

    void prepare(Worker&, std::size_t) const {}
    bool ends_block(int count, const MarkerInfo&, const MarkerInfo&) const { return count >= m_per_block; }
    void start_block(Worker&, const Block&) const {}
    void find(Worker&, const MarkerInfo&) const {}

    void read(int m, Block& block) {
        output_stage::PanelRecord record;
        if (m_markers[m].type == eReferenceOnly) readData(m, block, record);
        block.panel.push_back(record);
        if (++m_read == m_n_markers) finish();
    }

    const Bitset* reference_bits(Worker& worker, Block& block, int k, const MarkerInfo&, int left_common) const;

private:
    void open();
    void readData(int m, Block& block, output_stage::PanelRecord& record);
    // Moves to the data block of the record of reference-only marker m, checking every record
    // on the way.
    void walkTo(int m);
    // The alleles of the shared markers at the position of marker m: the records that the
    // walk passes over there before it takes one for a reference-only marker.
    void gatherSharedAlleles(int m);
    // The identifying data of the record at the stream, which must be the one the next row of
    // the region's listing names.
    MarkerInfo nextRecord();
    // After the region's last marker: the rest of the listing, then nothing of the region
    // after it.
    void finish();
    std::optional<zelk::SqliteIndexQuery::Row> nextRow();
    // The record just read (identifying data) must be the marker of `row`.
    void check(const MarkerInfo& record, const zelk::SqliteIndexQuery::Row& row) const;
    std::string unlisted(const MarkerInfo& record) const;
    std::string mismatch(const std::string& detail) const;
    static std::string key(const zelk::SqliteIndexQuery::Row& row);
    /// An ID in single quotes, its control and non-ASCII bytes written as \xNN.
    static std::string quoted(const std::string& id);
    // Where the record whose identifying data was just read starts; for messages only.
    std::int64_t recordStart(const MarkerInfo& record) const;
    static bool at_end(std::FILE* stream);

    const WindowData& m_window;
    const std::vector<MarkerInfo>& m_markers;
    int m_n_ref_haps;
    int m_per_block;
    int m_n_markers;  ///< markers of the imputed region
    int m_read = 0;   ///< of them, those read
    const GenomicRange& m_region;
    std::string m_panel_file;
    std::string m_index_file;
    uint64_t m_panel_haps = 0;  ///< the panel's haplotypes, at least the window's
    std::shared_ptr<zelk::SqliteIndexQuery> m_query;
    std::unique_ptr<db::SQLStatement> m_rows;  ///< the region's rows in position, idx order; before the query goes
    std::unique_ptr<zelk::io::PanelFile> m_panel;
    zelk::Header m_header;
    /// The position whose shared markers' alleles m_shared holds; none before the first.
    std::optional<std::uint32_t> m_shared_at;
    /// Alleles (REF, ALT) of the shared markers at m_shared_at whose records are not passed yet.
    std::vector<std::pair<std::string, std::string>> m_shared;
};
