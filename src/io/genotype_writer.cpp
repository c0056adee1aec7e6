#include "io/genotype_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <htslib/kstring.h>

#include "genio/bgen/bgen.h"

#include "db/Error.h"
#include "db/SQLStatement.h"
#include "data/PanelFiles.h"
#include "engine/store/probability_set.h"
#include "io/HtsHandles.h"
#include "io/HtsInternals.h"
#include "io/MarkerImputer.h"
#include "io/OrderedPipeline.h"
#include "io/RecordBytes.h"
#include "io/VcfInput.h"
#include "io/genotype_stream.h"
#include "io/zelk/PanelCheck.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/Exception.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"
#include "utils/Version.h"

namespace {

// A block holds up to 32 markers: fewer where its panel records (about one byte per reference
// haplotype each) would pass a megabyte, and fewer where the region would otherwise give each
// thread fewer blocks to balance the work with than it may hold in flight.
constexpr std::size_t kMaxMarkersPerBlock = 32;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBlocksPerThread = 4;  ///< blocks in flight per thread

int markers_per_block(int n_ref_haps, int n_markers, std::size_t n_threads) {
    const std::size_t fit = kBlockBytes / static_cast<std::size_t>(std::max(n_ref_haps, 1));
    const std::size_t share = static_cast<std::size_t>(std::max(n_markers, 0)) / (kBlocksPerThread * n_threads);
    return static_cast<int>(std::clamp<std::size_t>(std::min(fit, share), 1, kMaxMarkersPerBlock));
}

void append(std::vector<char>& out, const void* data, std::size_t n) {
    const char* from = static_cast<const char*>(data);
    out.insert(out.end(), from, from + n);
}

uint32_t read_u32_le(const unsigned char* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Where the reference alleles of one marker of a block lie in the block's bytes: a row of bits
// in the layout of Bitset (as many bytes as `count`), or `count` little-endian uint32 indices
// of the ALT haplotypes.
struct PanelRecord {
    enum Kind : uint8_t { None, Bits, Indices };
    Kind kind = None;
    int count = 0;
    std::size_t offset = 0;  ///< first byte in Block::panel_bytes
};
}  // namespace

// A stretch of consecutive markers of the imputed region: what reading a ZELK panel gave for
// them, and once processed, their encoded bytes.
struct genotype_writer::Block {
    int first = 0;          ///< walk index of the first marker
    int count = 0;          ///< markers read; after a failure, those before it
    int left_common = -1;   ///< the walk's counters at the first marker
    int common_row = 0;
    int targ_only_row = 0;
    std::vector<PanelRecord> panel;  ///< one per marker read
    std::vector<unsigned char> panel_bytes;
    std::vector<char> out;           ///< the encoded markers, back to back
    std::vector<std::size_t> out_end;  ///< where each encoded marker ends in out
    uint64_t n_rare = 0;             ///< indices-coded panel records read
    uint64_t n_monomorphic_rare = 0;  ///< of them, those answered as all REF
};

// One thread's state for the whole output phase.
struct genotype_writer::Worker {
    /// `bit_columns`: the panel's haplotypes, at least those of the window.
    Worker(const WindowData& window, int bit_columns) : values(window) { bits.allocate(bit_columns); }

    MarkerImputer values;
    KeptStates kept;
    Bitset bits;  ///< the reference haplotypes of the reference-only marker being imputed
    std::string alleles;
    Bcf1Ptr record;       ///< VCF/BCF output: the record being built
    Bcf1Ptr monomorphic;  ///< VCF/BCF output with a ZELK panel: the all-REF record
    Bcf1Ptr synced;       ///< VCF/BCF output: scratch of the record's packing
    KString text;         ///< VCF output: the record's line
    std::string monomorphic_samples;  ///< VCF output with a ZELK panel: the all-REF sample columns
    std::vector<genio::byte_t> buffer1, buffer2;  ///< BGEN output
    genotype_stream* stream = nullptr;  ///< VCF/BCF panel: this thread's own reader of the panel
    int stream_next = 0;                ///< the walk index of the marker the stream stands before

    /// The bits of a row of `n` bytes; a row shorter than the bit set leaves the rest clear.
    const Bitset* copy_bits(const unsigned char* row, int n) {
        bits.clear();
        std::memcpy(bits.data, row, static_cast<std::size_t>(n));
        return &bits;
    }

    /// The kept states of shared marker `interval`, gathered when this thread first needs them.
    KeptStates& kept_at(const WindowData& window, int interval) {
        if (kept.interval() != interval) kept.gather(window, interval);
        return kept;
    }
};

genotype_writer::genotype_writer(const WindowData& window_)
    : window(window_),
      params(window_.params),
      markers(window_.markers.mMarkers),
      prob_sets(window_.prob_sets),
      first_marker(window_.imp_first_marker),
      ploidy(window_.target_ploidy),
      n_targ_samples(window_.n_targ_samples),
      n_ref_samples(window_.n_ref_samples),
      n_targ_haps(window_.n_targ_haps),
      n_ref_haps(window_.n_ref_haps),
      bgen_bits(window_.params.bgen_bits) {}

int genotype_writer::maxGt(const float (&values)[3]) const {
    if (ploidy <= 0) return 0;
    int best = 0;
    for (int k = 1; k <= ploidy && k < 3; ++k)
        if (values[k] > values[best]) best = k;
    return best;
}

int genotype_writer::max3gt(const float& x, const float& y, const float& z) const {
    if (y > x) return z > y ? 2 : 1;
    return z > x ? 2 : 0;
}

void genotype_writer::fill_unique_states(std::vector<int>& unique_states, int interval) const {
    KeptStates kept;
    kept.gather(window, interval);
    unique_states = kept.unique_states(n_ref_haps);
}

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
    StreamSource(const WindowData& window, std::size_t n_workers)
        : m_params(window.params),
          m_markers(window.markers.mMarkers),
          m_first_marker(window.imp_first_marker),
          m_n_ref_haps(std::max(window.n_ref_haps, 0)),
          m_target(block_target(window, n_workers)) {
        for (std::size_t t = 0; t < n_workers; ++t) m_streams.push_back(std::make_unique<genotype_stream>(window));
        open(*m_streams.front());
    }

    int bit_columns() const { return m_n_ref_haps; }

    void prepare(Worker& worker, std::size_t t) {
        worker.stream = m_streams[t].get();
        worker.stream_next = 0;  // a stream opened over the region stands before its first marker
    }

    /// True when a block of `count` markers whose last is `last` ends before `next`.
    bool ends_block(int count, const MarkerInfo& last, const MarkerInfo& next) const {
        if (next.pos == last.pos) return false;
        if (count >= kMaxTargetsPerBlock * m_target) return true;
        return count >= m_target && index_window(last.pos) != index_window(next.pos);
    }

    void read(const MarkerInfo&, Block&) const {}

    void start_block(Worker& worker, const Block& block) const {
        if (!worker.stream->is_open) open(*worker.stream);
        if (worker.stream_next != block.first) worker.stream->seekTo(m_markers[m_first_marker + block.first]);
        worker.stream_next = block.first + block.count;
    }

    void find(Worker& worker, const MarkerInfo& marker) const {
        // Going on after the stream ended would write another marker's genotypes.
        if (!worker.stream->findMarker(marker))
            throw Exception("Problem streaming the data. The input files ended before marker " + marker.getMarkerID() +
                            " of the imputed region was read again.");
    }

    const Bitset* reference_bits(Worker& worker, const Block&, int, const MarkerInfo& marker, int) const {
        worker.bits.clear();
        worker.stream->decodeReference(marker, worker.bits.data);
        return &worker.bits;
    }

private:
    // The indexes locate records by 16 kb windows of the contig (the linear index of a tabix
    // index, the smallest bins of a CSI index as htslib makes it).
    static uint32_t index_window(uint32_t pos) { return (pos - 1) >> 14; }

    static constexpr int kMaxTargetsPerBlock = 4;  ///< a block past this many times the target ends anyway

    // Markers per block: the encoded output of a block is about a megabyte (an estimate of 16
    // bytes per target haplotype and marker), and every thread gets several blocks to balance
    // the work with.
    static int block_target(const WindowData& window, std::size_t n_workers) {
        const std::size_t per_marker = 16 * static_cast<std::size_t>(std::max(window.n_targ_haps, 1));
        const std::size_t share =
            static_cast<std::size_t>(std::max(window.imp_n_markers, 0)) / (kBlocksPerThread * n_workers);
        return static_cast<int>(std::max<std::size_t>(std::min(kBlockBytes / per_marker, share), 1));
    }

    // Each stream decompresses on the thread that reads it: the other threads impute.
    void open(genotype_stream& stream) const { stream.openStream(m_params.ref_file, 0); }

    const ArgumentsParser& m_params;
    const std::vector<MarkerInfo>& m_markers;
    int m_first_marker;
    int m_n_ref_haps;
    int m_target;
    std::vector<std::unique_ptr<genotype_stream>> m_streams;
};

// A ZELK panel walked forward through the records of the imputed region. A rare marker
// (stored as the indices of its ALT haplotypes) none of whose carriers is a kept state of any
// target haplotype is not imputed: the writer answers it with a prebuilt all-REF record.
//
// The walk trusts the index for the window's markers only if the panel's records are those
// the index lists, one for one and in its order: every record the walk reads is checked
// against the next row of the index's listing of the region, the walk starts right after the
// record of the index's last marker before the region, and once the region's last marker is
// read the rest of the listing is checked too, up to the first record past the region. So a
// row deleted, repeated or put out of order stops the run instead of losing, repeating or
// misplacing markers.
class genotype_writer::ZelkSource {
public:
    static constexpr bool counts_rare = true;

    ZelkSource(const genotype_writer& writer, const std::string& panel_file, std::size_t n_workers)
        : m_window(writer.window),
          m_n_ref_haps(writer.n_ref_haps),
          m_per_block(markers_per_block(writer.n_ref_haps, writer.window.imp_n_markers, n_workers)),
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

    int bit_columns() const { return static_cast<int>(m_panel_haps); }

    void prepare(Worker&, std::size_t) const {}
    bool ends_block(int count, const MarkerInfo&, const MarkerInfo&) const { return count >= m_per_block; }
    void start_block(Worker&, const Block&) const {}
    void find(Worker&, const MarkerInfo&) const {}

    void read(const MarkerInfo& marker, Block& block) {
        PanelRecord record;
        if (marker.type == eReferenceOnly) readData(marker, block, record);
        block.panel.push_back(record);
        if (++m_read == m_n_markers) finish();
    }

    const Bitset* reference_bits(Worker& worker, Block& block, int k, const MarkerInfo&, int left_common) const {
        const PanelRecord& record = block.panel[k];
        const unsigned char* bytes = block.panel_bytes.data() + record.offset;
        if (record.kind == PanelRecord::Bits) return worker.copy_bits(bytes, record.count);
        Bitset& bits = worker.bits;
        // Each carrier is looked up among the kept states, so the answer does not depend on the
        // order in which the file lists the carriers.
        const std::vector<int>& unique =
            worker.kept_at(m_window, std::max(left_common, 0)).unique_states(m_n_ref_haps);
        bool carried = false;
        for (int j = 0; j < record.count && !carried; ++j)
            carried = std::binary_search(unique.begin(), unique.end(), static_cast<int>(read_u32_le(bytes + 4 * j)));
        if (!carried) {
            ++block.n_monomorphic_rare;
            return nullptr;
        }
        bits.clear();
        for (int j = 0; j < record.count; ++j) bits.set(read_u32_le(bytes + 4 * j), 1);
        return &bits;
    }

private:
    void open() {
        m_query = std::make_shared<zelk::SqliteIndexQuery>(m_index_file, zelk::kVariantTable);
        m_query->include_range(m_region);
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
        if (const auto before = m_query->last_row_before(m_region.start)) {
            zelk::io::seek_to(stream, before->offset, context);
            check(zelk::io::read_snp(stream, m_header), *before);
            zelk::io::ignore_data_block(stream, m_header);
        } else if (first_record < zelk::io::file_size(stream)) {
            zelk::io::seek_to(stream, static_cast<std::int64_t>(first_record), context);
        }
        m_rows = m_query->build_query_full_chip_variants();
        if (m_n_markers <= 0) finish();
    }

    void readData(const MarkerInfo& marker, Block& block, PanelRecord& record) {
        std::FILE* stream = m_panel->get();
        walkTo(marker);
        const auto code = zelk::io::read_le<std::uint8_t>(stream, "Error code in marker (ZELK file format).");
        record.offset = block.panel_bytes.size();
        if (code == zelk::io::kBitsetCoded) {
            const auto length = zelk::io::read_le<std::uint32_t>(stream, "Error reading size for marker (bitset coded).");
            if (length != zelk::io::bitset_bytes(m_header))
                throw Exception(zelk::io::bitset_length_message(m_panel_file, m_header, marker, length));
            block.panel_bytes.resize(record.offset + length);
            zelk::io::read_exact(stream, block.panel_bytes.data() + record.offset, length,
                                 "Error reading data for marker (blocks coded).");
            record.kind = PanelRecord::Bits;
            record.count = static_cast<int>(length);
            return;
        }
        if (code != zelk::io::kIndicesCoded) throw Exception("Error code value not valid in marker.");
        ++block.n_rare;
        const auto length = zelk::io::read_le<std::uint32_t>(stream, "Error reading size for marker (indices coded).");
        const std::uint64_t bytes = std::uint64_t{4} * length;
        if (bytes > zelk::io::bytes_left(stream)) throw Exception("Error reading data for marker (indices coded).");
        block.panel_bytes.resize(record.offset + bytes);
        unsigned char* raw = block.panel_bytes.data() + record.offset;
        zelk::io::read_exact(stream, raw, bytes, "Error reading data for marker (indices coded).");
        for (std::size_t j = 0; j < length; ++j) {
            const uint32_t h = read_u32_le(raw + 4 * j);
            if (h >= m_panel_haps) throw Exception(zelk::io::carrier_index_message(m_header, marker, h));
        }
        record.kind = PanelRecord::Indices;
        record.count = static_cast<int>(length);
    }

    // Moves to the data block of the record of `marker`, checking every record on the way.
    void walkTo(const MarkerInfo& marker) {
        std::FILE* stream = m_panel->get();
        for (;;) {
            const MarkerInfo record = nextRecord();
            if (record.pos == marker.pos && record.ref == marker.ref && record.alt == marker.alt) return;
            if (marker.pos < record.pos)
                throw Exception("POS problem. " + marker.getMarkerID() + " " + record.getMarkerID() + "!");
            zelk::io::ignore_data_block(stream, m_header);
        }
    }

    // The identifying data of the record at the stream, which must be the one the next row of
    // the region's listing names.
    MarkerInfo nextRecord() {
        std::FILE* stream = m_panel->get();
        const std::optional<zelk::SqliteIndexQuery::Row> row = nextRow();
        if (row && at_end(stream))
            throw Exception(mismatch("it lists marker " + key(*row) + " past the panel's last record"));
        const MarkerInfo record = zelk::io::read_snp(stream, m_header);
        if (!row) throw Exception(mismatch(unlisted(record)));
        check(record, *row);
        return record;
    }

    // After the region's last marker: the rest of the listing, then nothing of the region
    // after it.
    void finish() {
        std::FILE* stream = m_panel->get();
        while (const auto row = nextRow()) {
            if (at_end(stream))
                throw Exception(mismatch("it lists marker " + key(*row) + " past the panel's last record"));
            check(zelk::io::read_snp(stream, m_header), *row);
            zelk::io::ignore_data_block(stream, m_header);
        }
        if (at_end(stream)) return;
        MarkerInfo record{0, std::string(), 0, std::string(), std::string()};
        try {
            record = zelk::io::read_snp(stream, m_header);
        } catch (const Exception&) {
            return;  // damage past the region is not this run's to report
        }
        if (record.pos <= m_region.end) throw Exception(mismatch(unlisted(record)));
    }

    std::optional<zelk::SqliteIndexQuery::Row> nextRow() {
        try {
            if (!m_rows->step()) return std::nullopt;
            return zelk::SqliteIndexQuery::read_row(*m_rows);
        } catch (const db::Error& e) {
            throw Exception(zelk::index::index_error_message(e, m_panel_file, m_index_file));
        }
    }

    // The record just read (identifying data) must be the marker of `row`.
    void check(const MarkerInfo& record, const zelk::SqliteIndexQuery::Row& row) const {
        if (record.pos != row.position || record.ref != row.ref || record.alt != row.alt)
            throw Exception(mismatch("at byte " + std::to_string(recordStart(record)) + " the panel holds marker " +
                                     record.getMarkerID() + " where the index lists " + key(row)));
    }

    std::string unlisted(const MarkerInfo& record) const {
        return "at byte " + std::to_string(recordStart(record)) + " the panel holds marker " + record.getMarkerID() +
               ", which the index does not list";
    }

    std::string mismatch(const std::string& detail) const {
        return zelk::index::index_mismatch_message(m_panel_file, m_index_file, detail);
    }

    static std::string key(const zelk::SqliteIndexQuery::Row& row) {
        return MarkerInfo{0, row.rsid, row.position, row.ref, row.alt}.getMarkerID();
    }

    // Where the record whose identifying data was just read starts; for messages only.
    std::int64_t recordStart(const MarkerInfo& record) const {
        const off_t now = ftello(m_panel->get());
        const auto length = static_cast<off_t>(7 + record.id.size() + record.ref.size() + record.alt.size());
        return static_cast<std::int64_t>(now - length);
    }

    static bool at_end(std::FILE* stream) {
        const int next = std::getc(stream);
        return next == EOF || std::ungetc(next, stream) == EOF;
    }

    const WindowData& m_window;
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
};

namespace {
/// "Ratio monomorphic rare: R / N_rare: N"; with no rare marker the ratio reads 0.
std::string ratio_line(uint64_t n_rare, uint64_t n_monomorphic_rare) {
    std::ostringstream line;
    line << "Ratio monomorphic rare: "
         << (n_rare == 0 ? 0.0 : static_cast<double>(n_monomorphic_rare) / static_cast<double>(n_rare))
         << " / N_rare: " << n_rare;
    return line.str();
}
}  // namespace

// Records of a VCF/BCF output file: built and turned into the bytes bcf_write() would write on
// the worker threads, written in order on the calling thread as bcf_write() writes them.
class genotype_writer::VcfOutput {
public:
    static constexpr bool bgen = false;

    VcfOutput(const genotype_writer& writer, htsFile* file, bcf_hdr_t* header, int contig, int pass, bool zelk)
        : m_writer(writer),
          m_file(file),
          m_header(header),
          m_contig(contig),
          m_pass(pass),
          m_zelk(zelk),
          m_bcf(file->format.format == bcf),
          m_path(writer.params.out_file) {}

    void prepare(Worker& worker) const {
        worker.record.reset(bcf_init());
        worker.synced.reset(bcf_init());
        if (!worker.record || !worker.synced)
            throw Exception("Could not create the VCF/BCF records of [" + m_path + "].");
        if (m_zelk) worker.monomorphic = buildMonomorphic(worker);
    }

    void encode(Worker& worker, const MarkerInfo& marker, MarkerOutcome outcome, std::vector<char>& out) const {
        bcf_hdr_t* hdr = m_header;
        // A record needs both alleles (htslib reads an empty field of a VCF panel as "."); an
        // empty ID is written as VCF's missing value.
        const bool no_ref = marker.ref.empty() || marker.ref == ".";
        if (no_ref || marker.alt.empty() || marker.alt == ".")
            throw Exception("The " + std::string(marker.type == eTargetOnly ? "target file [" + m_writer.params.target_file
                                                                  : "reference panel [" + m_writer.params.ref_file) +
                            "] holds marker " + marker.getMarkerID() + " with an empty " + (no_ref ? "REF" : "ALT") +
                            " allele: a biallelic record needs both.");
        const char* id = marker.id.empty() ? "." : marker.id.c_str();
        worker.alleles.assign(marker.ref).append(",").append(marker.alt);
        if (outcome == MarkerOutcome::Monomorphic) {
            bcf1_t* mono = worker.monomorphic.get();
            mono->pos = static_cast<hts_pos_t>(marker.pos) - 1;
            if (bcf_update_id(hdr, mono, id) != 0 ||
                bcf_update_alleles_str(hdr, mono, worker.alleles.c_str()) != 0)
                failed(marker);
            if (m_bcf) {
                appendBcf(worker, mono, marker, out);
            } else {
                kstring_t& line = worker.text.text;
                line.l = 0;
                if (!record_bytes::append_vcf_site(hdr, mono, &line)) failed(marker);
                kputsn(worker.monomorphic_samples.data(), worker.monomorphic_samples.size(), &line);
                append(out, line.s, line.l);
            }
            return;
        }
        const MarkerImputer& v = worker.values;
        const int ploidy = m_writer.ploidy;
        bcf1_t* rec = worker.record.get();
        bcf_clear(rec);
        int failure = 0;
        if (outcome == MarkerOutcome::Imputed) failure |= bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
        rec->rid = m_contig;
        rec->pos = static_cast<hts_pos_t>(marker.pos) - 1;
        failure |= bcf_update_id(hdr, rec, id);
        failure |= bcf_update_alleles_str(hdr, rec, worker.alleles.c_str());
        failure |= bcf_update_filter(hdr, rec, const_cast<int*>(&m_pass), 1);
        const float af = v.allele_frequency();
        const float af_written = round4(af);
        failure |= bcf_update_info_float(hdr, rec, "AF", &af_written, 1);
        if (ploidy > 1) {
            const float info = v.info_score(af);
            failure |= bcf_update_info_float(hdr, rec, "INFO", &info, 1);
        }
        if (m_bcf) {
            failure |= updateSamples(rec, v);
            if (failure != 0) failed(marker);
            appendBcf(worker, rec, marker, out);
            return;
        }
        // VCF text: the site by htslib, the sample columns straight from the values.
        kstring_t& line = worker.text.text;
        line.l = 0;
        if (failure != 0 || !record_bytes::append_vcf_site(hdr, rec, &line)) failed(marker);
        record_bytes::append_vcf_samples(sampleValues(v), m_numbers, &line);
        append(out, line.s, line.l);
    }

    void write(const char* bytes, std::size_t n, const MarkerInfo& marker) const {
        if (!record_bytes::write(m_file, bytes, n)) failed(marker, true);
    }

private:
    // `in_file`: the file refused the record (on the writing thread), rather than the record
    // could not be made.
    [[noreturn]] void failed(const MarkerInfo& marker, bool in_file = false) const {
        // The file keeps the cause of its last failed write, also one met by a compression thread.
        const int code = in_file ? hts_internals::lastWriteError(m_file) : 0;
        throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + m_path + "]" +
                        (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }

    void appendBcf(Worker& worker, bcf1_t* rec, const MarkerInfo& marker, std::vector<char>& out) const {
        if (!record_bytes::append(m_header, rec, false, worker.synced.get(), &worker.text.text, out)) failed(marker);
    }

    // The sample fields of the header, in its order: GT, DS, then AP1, AP2 and GP as asked for.
    record_bytes::SampleValues sampleValues(const MarkerImputer& v) const {
        record_bytes::SampleValues values;
        values.ploidy = m_writer.ploidy;
        values.n_samples = m_writer.n_targ_samples;
        values.gt = v.gt_buf.data();
        values.ds = v.ds_buf.data();
        if (m_writer.params.out_ap) {
            values.ap1 = v.ap1_buf.data();
            if (m_writer.ploidy > 1) values.ap2 = v.ap2_buf.data();
        }
        if (m_writer.params.out_gp) values.gp = v.gp_buf.data();
        return values;
    }

    int updateSamples(bcf1_t* rec, const MarkerImputer& v) const {
        const record_bytes::SampleValues s = sampleValues(v);
        const int n = s.n_samples;
        int failure = bcf_update_genotypes(m_header, rec, s.gt, n * s.ploidy);
        failure |= bcf_update_format_float(m_header, rec, "DS", s.ds, n);
        if (s.ap1 != nullptr) failure |= bcf_update_format_float(m_header, rec, "AP1", s.ap1, n);
        if (s.ap2 != nullptr) failure |= bcf_update_format_float(m_header, rec, "AP2", s.ap2, n);
        if (s.gp != nullptr) failure |= bcf_update_format_float(m_header, rec, "GP", s.gp, n * (s.ploidy + 1));
        return failure;
    }

    // The record of a rare marker that no kept state carries: REF everywhere, every probability
    // of ALT 0, AF 0 and INFO 0. Only its position, ID and alleles change from one use to the
    // next.
    // For VCF text the record holds the site alone and its sample columns are kept as text.
    Bcf1Ptr buildMonomorphic(Worker& worker) const {
        Bcf1Ptr record(bcf_init());
        if (!record) throw Exception("Could not create the VCF/BCF records of [" + m_path + "].");
        bcf_hdr_t* hdr = m_header;
        bcf1_t* rec = record.get();
        bcf_clear(rec);  // as every other record: QUAL missing
        MarkerImputer& v = worker.values;
        v.encode_all_ref();
        const float zero = 0.0f;
        int failure = bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
        rec->rid = m_contig;
        rec->pos = 0;
        failure |= bcf_update_id(hdr, rec, ".");
        failure |= bcf_update_alleles_str(hdr, rec, "N,N");
        failure |= bcf_update_filter(hdr, rec, const_cast<int*>(&m_pass), 1);
        failure |= bcf_update_info_float(hdr, rec, "AF", &zero, 1);
        if (m_writer.ploidy > 1) failure |= bcf_update_info_float(hdr, rec, "INFO", &zero, 1);
        if (m_bcf) {
            failure |= updateSamples(rec, v);
        } else {
            kstring_t& line = worker.text.text;
            line.l = 0;
            record_bytes::append_vcf_samples(sampleValues(v), m_numbers, &line);
            worker.monomorphic_samples.assign(line.s, line.l);
        }
        if (failure != 0) throw Exception("Could not build the all-REF record of [" + m_path + "].");
        return record;
    }

    const genotype_writer& m_writer;
    htsFile* m_file;
    bcf_hdr_t* m_header;
    int m_contig;
    int m_pass;
    bool m_zelk;
    bool m_bcf;
    const std::string& m_path;
    record_bytes::Thousandths m_numbers;  ///< VCF text of the written values
};

namespace {
// What the BGEN library says went wrong; its type name alone where it says nothing more.
std::string bgen_reason(const genio::bgen::BGenError& e) { return e.reason().empty() ? e.what() : e.reason(); }
}  // namespace

// Variants of a BGEN output file: identifying data and genotype data block built on the worker
// threads, written in order on the calling thread.
class genotype_writer::BgenOutput {
public:
    static constexpr bool bgen = true;

    BgenOutput(const genotype_writer& writer, const genio::bgen::Context& context, std::ostream& out,
               const std::string& monomorphic_block)
        : m_writer(writer),
          m_context(context),
          m_out(out),
          m_monomorphic_block(monomorphic_block),
          m_chr(writer.params.buffer_region.chr),
          m_path(writer.params.out_file) {}

    void prepare(Worker&) const {}

    void encode(Worker& worker, const MarkerInfo& marker, MarkerOutcome outcome, std::vector<char>& out) const {
        // Nothing of a marker the library refuses reaches `out`.
        const std::size_t start = out.size();
        try {
            const genio::byte_t* end = genio::bgen::write_snp_identifying_data(
                &worker.buffer1, m_context, m_chr + ":" + marker.getMarkerID(), marker.id, m_chr, marker.pos, 2,
                [&marker](std::size_t i) -> const std::string& { return i == 0 ? marker.ref : marker.alt; });
            append(out, worker.buffer1.data(), static_cast<std::size_t>(end - worker.buffer1.data()));
            if (outcome == MarkerOutcome::Monomorphic) {
                append(out, m_monomorphic_block.data(), m_monomorphic_block.size());
                return;
            }
            const auto bytes =
                m_writer.encode_bgen_block(m_context, worker.values.gp_buf, worker.buffer1, worker.buffer2);
            append(out, bytes.first, static_cast<std::size_t>(bytes.second - bytes.first));
        } catch (const genio::bgen::BGenError& e) {
            out.resize(start);
            throw Exception("Could not encode marker " + marker.getMarkerID() + " for [" + m_path +
                            "]: " + bgen_reason(e) + ".");
        }
    }

    void write(const char* bytes, std::size_t n, const MarkerInfo& marker) const {
        errno = 0;
        m_out.write(bytes, static_cast<std::streamsize>(n));
        // A file that stopped taking data is not written to the end.
        if (!m_out) {
            const int code = errno;  // set by the write the stream made, if it made one
            throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + m_path + "]" +
                            (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
        }
    }

private:
    const genotype_writer& m_writer;
    const genio::bgen::Context& m_context;
    std::ostream& m_out;
    const std::string& m_monomorphic_block;
    const std::string& m_chr;
    const std::string& m_path;
};

// The walk over the markers of the imputed region. Its counters (the last shared marker
// `left_common`, the rows of the next shared and target-only markers) are followed while the
// markers are cut into blocks, so every block starts from the counters of its first marker and
// blocks can be imputed on any thread; the interpolation weight of each marker is in the window.
template <typename Source, typename Output>
std::pair<uint64_t, uint64_t> genotype_writer::write_markers(Source& source, Output& output,
                                                             const char* progress_label) {
    const int n_markers = window.imp_n_markers;
    const std::size_t n_threads = n_workers();
    std::deque<Worker> workers;
    for (std::size_t t = 0; t < n_threads; ++t) {
        workers.emplace_back(window, source.bit_columns());
        output.prepare(workers.back());
        source.prepare(workers.back(), t);
    }

    int next = 0;
    int left_common = window.imp_first_common - 1;
    int common_row = window.imp_first_common;
    int targ_only_row = window.targ_only.imp_first;
    auto read = [&](Block& block) {
        if (next >= n_markers) return false;
        block.first = next;
        block.count = 0;
        block.left_common = left_common;
        block.common_row = common_row;
        block.targ_only_row = targ_only_row;
        block.panel.clear();
        block.panel_bytes.clear();
        block.n_rare = 0;  // counted while reading; the monomorphic ones while processing
        while (next < n_markers) {
            const MarkerInfo& marker = markers[first_marker + next];
            source.read(marker, block);
            if (marker.type == eShared) left_common = common_row++;
            else if (marker.type == eTargetOnly) ++targ_only_row;
            ++next;
            ++block.count;
            if (next < n_markers && source.ends_block(block.count, marker, markers[first_marker + next])) break;
        }
        return true;
    };

    const uint64_t target_columns = static_cast<uint64_t>(n_ref_haps);
    auto process = [&](Worker& worker, Block& block) {
        block.out.clear();
        block.out_end.clear();
        block.n_monomorphic_rare = 0;
        int left = block.left_common;
        int shared_row = block.common_row;
        int only_row = block.targ_only_row;
        MarkerImputer& values = worker.values;
        source.start_block(worker, block);
        for (int k = 0; k < block.count; ++k) {
            const int m = first_marker + block.first + k;
            const MarkerInfo& marker = markers[m];
            try {
                source.find(worker, marker);
                MarkerOutcome outcome = MarkerOutcome::Typed;
                if (marker.type == eShared) {
                    if (Output::bgen) values.encode_typed_marker_bgen(window.common.matrix, shared_row, target_columns);
                    else values.encode_typed_marker(window.common.matrix, shared_row, target_columns);
                    left = shared_row++;
                } else if (marker.type == eTargetOnly) {
                    if (Output::bgen) values.encode_typed_marker_bgen(window.targ_only.matrix, only_row, 0);
                    else values.encode_typed_marker(window.targ_only.matrix, only_row, 0);
                    ++only_row;
                } else if (const Bitset* bits = source.reference_bits(worker, block, k, marker, left)) {
                    values.impute_marker(left, window.interp_weight[m], *bits,
                                         worker.kept_at(window, std::max(left, 0)));
                    outcome = MarkerOutcome::Imputed;
                } else {
                    outcome = MarkerOutcome::Monomorphic;
                }
                output.encode(worker, marker, outcome, block.out);
            } catch (...) {
                block.count = k;
                throw;
            }
            block.out_end.push_back(block.out.size());
        }
    };

    uint64_t n_rare = 0, n_monomorphic_rare = 0;
    const float step = 1.0f / static_cast<float>(n_markers);
    auto write = [&](Block& block) {
        std::size_t from = 0;
        for (std::size_t k = 0; k < block.out_end.size(); ++k) {
            const int m = block.first + static_cast<int>(k);
            output.write(block.out.data() + from, block.out_end[k] - from, markers[first_marker + m]);
            from = block.out_end[k];
            if (vrb.to_console) vrb.progress(progress_label, static_cast<float>(m) * step);
        }
        n_rare += block.n_rare;
        n_monomorphic_rare += block.n_monomorphic_rare;
    };

    run_ordered<Block>(workers, kBlocksPerThread * n_threads, read, process, write);
    return {n_rare, n_monomorphic_rare};
}

std::size_t genotype_writer::n_workers() const { return params.n_threads; }

void genotype_writer::writeGenotypesBCFAndImputeBCF() {
    StreamSource source(window, n_workers());
    write_vcf(source);
}

void genotype_writer::writeGenotypesBCFAndImputeZELK() {
    ZelkSource source(*this, params.ref_file, n_workers());
    write_vcf(source);
}

template <typename Source>
void genotype_writer::write_vcf(Source& source) {
    const char* mode = nullptr;
    const char* label = nullptr;
    const char* done = nullptr;
    if (params.out_format == VCF && params.out_compression == 0) {
        mode = "w";
        label = "  * Imputing variants [VCF writing]";
        done = "Imputation step completed. VCF file written (Uncompressed)";
    } else if (params.out_format == VCF && params.out_compression == 1) {
        mode = "wz";
        label = "  * Imputing variants [VCF writing]";
        done = "Imputation step completed. VCF file written (Compressed)";
    } else if (params.out_format == BCF) {
        mode = "wb";
        label = "  * Imputing variants [BCF writing]";
        done = "Imputation step completed. BCF file written (Compressed)";
    } else {
        throw Exception("Output options not well formatted (oformat: " + std::to_string(params.out_format) +
                        ", ocompr: " + std::to_string(params.out_compression) + ").");
    }

    const std::string& path = params.out_file;
    HtsTpoolPtr compression;  // outlives the file, which is closed before it
    HtsFilePtr out(hts_open(path.c_str(), mode));
    if (!out) throw Exception("Could not open the output file [" + path + "] for writing.");
    if (params.n_threads > 1) {
        bool ok = false;
        compression = hts_internals::setFileThreads(out.get(), static_cast<int>(params.n_threads), ok);
        if (!ok) throw Exception("Could not start the compression threads of [" + path + "].");
    }

    BcfHdrPtr header(bcf_hdr_init("w"));
    if (!header) throw Exception("Could not create the VCF/BCF header of [" + path + "].");
    const std::string& chr = params.buffer_region.chr;
    std::vector<std::string> lines = {
        "##fileDate=" + Timer::date(),
        std::string("##source=Vantral v") + kVersion,
        "##contig=<ID=" + chr + ">",
        "##FPLOIDY=" + std::to_string(ploidy),
        "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed marker\">",
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Estimated allele frequency\">",
    };
    if (ploidy > 1) lines.push_back("##INFO=<ID=INFO,Number=1,Type=Float,Description=\"Dorvex info score\">");
    lines.push_back("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Phased genotypes\">");
    lines.push_back("##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Genotype dosage\">");
    if (params.out_ap) {
        lines.push_back("##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"ALT allele probability of first haplotype\">");
        if (ploidy > 1)
            lines.push_back("##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"ALT allele probability of second haplotype\">");
    }
    if (params.out_gp)
        lines.push_back("##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Estimated Genotype Probability\">");
    for (const std::string& line : lines)
        if (bcf_hdr_append(header.get(), line.c_str()) != 0)
            throw Exception("Could not add the header line " + line + " to [" + path + "].");
    for (const std::string& name : window.targ_sample_names)
        if (bcf_hdr_add_sample(header.get(), name.c_str()) != 0)
            throw Exception("Could not add sample " + name + " to the header of [" + path + "].");
    if (bcf_hdr_add_sample(header.get(), nullptr) != 0 || bcf_hdr_write(out.get(), header.get()) != 0)
        throw Exception("Could not write the header of [" + path + "].");
    const int pass = bcf_hdr_id2int(header.get(), BCF_DT_ID, "PASS");
    const int contig = bcf_hdr_id2int(header.get(), BCF_DT_CTG, chr.c_str());

    VcfOutput output(*this, out.get(), header.get(), contig, pass, Source::counts_rare);
    const auto rare = write_markers(source, output, label);
    header.reset();
    // The file keeps the cause of a failed write only while it is open: what it still holds is
    // written first, so that a failure there can be named.
    const bool flushed = hts_internals::flushOutput(out.get()) == 0;
    int code = hts_internals::lastWriteError(out.get());  // 0 unless a write failed, now or before
    errno = 0;
    if (close_hts_file(out) != 0 || !flushed) {
        if (code == 0) code = errno;
        vrb.error("Non zero status when closing VCF/BCF file descriptor of [" + path + "]" +
                  (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }
    vrb.bullet(done);
    if (Source::counts_rare) vrb.bullet(ratio_line(rare.first, rare.second));
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context) {
    context.number_of_samples = static_cast<uint32_t>(n_targ_samples);
    context.number_of_variants = static_cast<uint32_t>(window.imp_n_markers);
    context.flags = genio::bgen::e_Layout2;
    if (params.out_compression == 1) context.flags |= genio::bgen::e_ZlibCompression;
    else if (params.out_compression == 2) context.flags |= genio::bgen::e_ZstdCompression;
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context, std::string& monomorphic_block) {
    initialiseBGEN(context);
    // The block of an all-REF marker: probability 1 for no ALT allele in every sample.
    MarkerImputer values(window);
    values.encode_all_ref();
    std::vector<genio::byte_t> buffer1, buffer2;
    std::pair<const genio::byte_t*, const genio::byte_t*> bytes;
    try {
        bytes = encode_bgen_block(context, values.gp_buf, buffer1, buffer2);
    } catch (const genio::bgen::BGenError& e) {
        throw Exception("Could not encode the block of all-REF markers for [" + params.out_file + "]: " +
                        bgen_reason(e) + ".");
    }
    monomorphic_block.assign(reinterpret_cast<const char*>(bytes.first), reinterpret_cast<const char*>(bytes.second));
}

void genotype_writer::update_offset_and_header_block(genio::bgen::Context& context, std::ostream& out, uint32_t offset) {
    out.seekp(0);
    if (!out.bad()) {
        genio::bgen::write_offset(out, offset);
        genio::bgen::write_header_block(out, context);
    }
}

void genotype_writer::set_sample_names_impl(genio::bgen::Context& context, std::ostream& out) {
    uint32_t size = context.header_size();
    update_offset_and_header_block(context, out, size);
    try {
        size += static_cast<uint32_t>(genio::bgen::write_sample_identifier_block(out, context, window.targ_sample_names));
    } catch (const genio::bgen::BGenError& e) {
        throw Exception("Could not write the sample identifiers to [" + params.out_file + "]: " + bgen_reason(e) + ".");
    }
    // The offset counts the sample block too, so the start is written again once its length is known.
    update_offset_and_header_block(context, out, size);
    out.seekp(static_cast<std::streamoff>(size) + 4);
}

void genotype_writer::initialiseStream(genio::bgen::Context& context, std::ostream& out) {
    if (static_cast<std::size_t>(n_targ_samples) == window.targ_sample_names.size() &&
        static_cast<uint32_t>(n_targ_samples) == context.number_of_samples) {
        context.flags |= genio::bgen::e_SampleIdentifiers;
        set_sample_names_impl(context, out);
    } else {
        genio::bgen::write_offset(out, context.header_size());
        genio::bgen::write_header_block(out, context);
    }
}

void genotype_writer::check_bgen_format() const {
    if (params.out_format != BGEN)
        throw Exception("Output options not well formatted (oformat: " + std::to_string(params.out_format) +
                        ", ocompr: " + std::to_string(params.out_compression) + ").");
}

void genotype_writer::writeGenotypesBGENAndImputeBCF() {
    check_bgen_format();
    StreamSource source(window, n_workers());
    write_bgen(source);
}

void genotype_writer::writeGenotypesBGENAndImputeZELK() {
    check_bgen_format();
    ZelkSource source(*this, params.ref_file, n_workers());
    write_bgen(source);
}

template <typename Source>
void genotype_writer::write_bgen(Source& source) {
    const std::string& path = params.out_file;
    genio::bgen::Context context;
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) throw Exception("Could not open the output file [" + path + "] for writing.");
    std::string monomorphic_block;
    if (Source::counts_rare) initialiseBGEN(context, monomorphic_block);
    else initialiseBGEN(context);
    errno = 0;
    initialiseStream(context, out);
    if (!out) {
        const int code = errno;  // set by the write or seek that failed
        throw Exception("Could not write the header of [" + path + "]" +
                        (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }

    BgenOutput output(*this, context, out, monomorphic_block);
    const auto rare = write_markers(source, output, "  * Imputing variants [BGEN writing]");

    errno = 0;
    out.close();
    if (out.fail()) {
        const int code = errno;
        throw Exception("Could not write the output file [" + path + "] completely" +
                        (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }
    const char* compression = params.out_compression == 1   ? "ZLIB Compressed - "
                              : params.out_compression == 2 ? "ZSTD Compressed - "
                                                            : "Uncompressed - ";
    vrb.bullet(std::string("Imputation step completed. BGEN file written (") + compression +
               std::to_string(bgen_bits) + "-bit encoding)");
    if (Source::counts_rare) vrb.bullet(ratio_line(rare.first, rare.second));
}

std::pair<const genio::byte_t*, const genio::byte_t*> genotype_writer::encode_bgen_block(
    const genio::bgen::Context& context, const std::vector<float>& gp, std::vector<genio::byte_t>& buffer1,
    std::vector<genio::byte_t>& buffer2) const {
    const double tolerance = 0.0005 + std::ldexp(1.0, -52);
    const uint32_t p = static_cast<uint32_t>(ploidy);
    genio::bgen::GenotypeDataBlockWriter block(&buffer1, &buffer2, context, bgen_bits, tolerance);
    block.initialise(static_cast<uint32_t>(n_targ_samples), 2);
    for (int i = 0; i < n_targ_samples; ++i) {
        const float* values = gp.data() + static_cast<std::size_t>(p + 1) * i;
        block.m_writer->set_sample(static_cast<std::size_t>(i));
        block.m_writer->set_number_of_entries(p, p + 1, genio::ePerUnorderedGenotype, genio::eProbability);
        if (p == 1) {
            // A haploid genotype is one ALT probability, written as the dosage (three decimals)
            // and its complement. Rounded on their own, the two could sum to 1.001, which is
            // just past what the encoder takes for two values; as a pair they sum to 1, and the
            // file's dosage is the one VCF output writes.
            const double alt = static_cast<double>(values[1]);
            block.m_writer->set_value(0, 1.0 - alt);
            block.m_writer->set_value(1, alt);
            continue;
        }
        for (uint32_t k = 0; k <= p; ++k) block.m_writer->set_value(k, static_cast<double>(values[k]));
    }
    block.finalise();
    return block.repr();
}
