#include "io/VcfReaders.h"

#include <algorithm>

#include <htslib/hts.h>
#include <htslib/tbx.h>

#include "io/HtsInternals.h"
#include "io/VcfReadChecks.h"
#include "utils/Exception.h"

namespace vcf_input {

namespace {

// The end given to an htslib that reads a region by its own rule of overlap: the largest
// position a region of the program can name.
constexpr hts_pos_t kOpenRegionEnd = 2147483647;

}  // namespace

PairReader::PairReader(const std::string& target_file, const std::string& ref_file, const std::string& region,
                       int threads)
    : m_reader(bcf_sr_init()), m_paths{target_file, ref_file} {
    open(region, threads);
}

PairReader::PairReader(const std::string& target_file, const std::string& region, int threads)
    : m_reader(bcf_sr_init()), m_paths{target_file, std::string()} {
    open(region, threads);
}

void PairReader::open(const std::string& region, int threads) {
    const std::string& target_file = m_paths[kTarget];
    const std::string& ref_file = m_paths[kReference];
    const bool pair = !ref_file.empty();
    const std::string files = "[" + target_file + "]" + (pair ? " and [" + ref_file + "]" : std::string());
    if (!m_reader) throw Exception("Cannot create the reader of " + files);
    // Records of the two files are delivered together only when position, REF and ALT all
    // agree; the same position with other alleles gives separate records. (The exact pairing
    // is also what htslib falls back to when no pairing is set.)
    if (bcf_sr_set_opt(m_reader.get(), BCF_SR_PAIR_LOGIC, BCF_SR_PAIR_EXACT) != 0 ||
        bcf_sr_set_opt(m_reader.get(), BCF_SR_REQUIRE_IDX) != 0)
        throw Exception("Cannot set up the reader of " + files);
    if (threads > 0 && bcf_sr_set_threads(m_reader.get(), threads) != 0)
        throw Exception("Cannot start " + std::to_string(threads) + " decompression threads for " + files);
    m_threads = std::max(threads, 0);
    // A region holds the records whose position lies in it, as the window's marker list and the
    // panel index count them. By default htslib also delivers a record that starts before the
    // region and reaches into it (a deletion over the region's first base). An htslib that
    // cannot be told otherwise reads the region with its end opened, and next() keeps the
    // records of the region.
    std::string reader_region = region;
    hts_pos_t beg = 0, end = HTS_POS_MAX;
    const char* colon = hts_parse_reg64(region.c_str(), &beg, &end);
    if (colon != nullptr) {
        m_beg = beg;
        m_end = end;
    }
    if (!hts_internals::keepRecordsInsideRegions(m_reader.get()) && colon != nullptr && *colon == ':') {
        reader_region = region.substr(0, static_cast<std::size_t>(colon - region.c_str())) + ":" +
                        std::to_string(m_beg + 1) + "-" + std::to_string(kOpenRegionEnd);
    }
    if (bcf_sr_set_regions(m_reader.get(), reader_region.c_str(), 0) == -1)
        throw Exception("Impossible to jump to region [" + region + "] in [" + (pair ? ref_file : target_file) + "]");
    // Each file of a reader with threads starts a thread of its own (see ensureThreadCanStart).
    if (threads > 0) hts_internals::ensureThreadCanStart();
    if (bcf_sr_add_reader(m_reader.get(), target_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + target_file + "]");
    if (pair && threads > 0) hts_internals::ensureThreadCanStart();
    if (pair && bcf_sr_add_reader(m_reader.get(), ref_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + ref_file + "]");
    for (int i = 0; i < m_reader->nreaders; ++i) checkIndexFits(m_reader->readers[i], region);
}

void PairReader::checkOrder(int file) {
    checkRecordOrder(bcf_sr_get_line(m_reader.get(), file), m_paths[file], m_last_rid[file], m_last_pos[file]);
}

bool PairReader::next(Delivered& line) {
    bcf_srs_t* reader = m_reader.get();
    int delivered;
    while (!m_ended && (delivered = bcf_sr_next_line(reader)) > 0) {
        checkReadErrors(reader);
        const bool in_target = bcf_sr_has_line(reader, kTarget);
        const bool in_panel = reader->nreaders > kReference && bcf_sr_has_line(reader, kReference);
        // Only where htslib reads past the region (see open()): records come in position order,
        // so the first one past its end ends it.
        const hts_pos_t pos = bcf_sr_get_line(reader, in_panel ? kReference : kTarget)->pos;
        if (pos < m_beg) continue;
        if (pos >= m_end) {
            m_ended = true;
            break;
        }
        if (in_target) checkOrder(kTarget);
        if (in_panel) checkOrder(kReference);
        if (in_panel) {
            bcf1_t* record = bcf_sr_get_line(reader, kReference);
            unpackStrings(record, m_paths[kReference]);
            if (record->n_allele != 2) continue;
            // Paired records agree in every allele, so a shared record is biallelic in both.
            line.type = delivered == 2 ? eShared : eReferenceOnly;
            line.record = record;
            line.target = delivered == 2 ? bcf_sr_get_line(reader, kTarget) : nullptr;
            return true;
        }
        if (in_target) {
            bcf1_t* record = bcf_sr_get_line(reader, kTarget);
            unpackStrings(record, m_paths[kTarget]);
            if (record->n_allele != 2) continue;
            line.type = eTargetOnly;
            line.record = record;
            line.target = record;
            return true;
        }
    }
    checkReadErrors(reader);
    return false;
}

RegionReader::RegionReader(const std::string& path, int threads) : m_path(path) {
    // The checks bcf_sr_add_reader() makes of a file that must be read through its index, with
    // the message the window reader gives when it fails.
    const std::string cannot_open = "Problem opening index file for [" + path + "]";
    m_file.reset(hts_open(path.c_str(), "r"));
    if (!m_file) throw Exception(cannot_open);
    const htsFormat* format = hts_get_format(m_file.get());
    if (format == nullptr || format->compression != bgzf || (format->format != vcf && format->format != bcf))
        throw Exception(cannot_open);
    m_header.reset(bcf_hdr_read(m_file.get()));
    if (!m_header) throw Exception(cannot_open);
    if (format->format == vcf) m_tbx.reset(tbx_index_load(path.c_str()));
    else m_index.reset(bcf_index_load(path.c_str()));
    if (!m_tbx && !m_index) throw Exception(cannot_open);
    if (threads > 0) {
        bool ok = false;
        m_pool = hts_internals::setFileThreads(m_file.get(), threads, ok);
        if (!ok) throw Exception("Cannot start " + std::to_string(threads) + " decompression threads for [" + path + "]");
    }
    m_threads = std::max(threads, 0);
}

void RegionReader::query(const std::string& chr, hts_pos_t beg, hts_pos_t end) {
    m_itr.reset();
    m_beg = beg;
    m_last_rid = -1;
    m_last_pos = 0;
    const int tid = m_tbx ? tbx_name2id(m_tbx.get(), chr.c_str()) : bcf_hdr_name2id(m_header.get(), chr.c_str());
    if (tid < 0) return;
    // The iterator's end is exclusive; it never reads past the stretch.
    m_itr.reset(m_tbx ? tbx_itr_queryi(m_tbx.get(), tid, beg, end + 1) : bcf_itr_queryi(m_index.get(), tid, beg, end + 1));
    if (!m_itr) throw Exception("Cannot move to " + chr + ":" + std::to_string(beg + 1) + " in [" + m_path + "]");
}

bool RegionReader::read(bcf1_t* record) {
    int status;
    if (m_tbx) {
        status = tbx_itr_next(m_file.get(), m_tbx.get(), m_itr.get(), &m_line.text);
        if (status >= 0 && vcf_parse(&m_line.text, m_header.get(), record) != 0)
            throw Exception("Problem reading [" + m_path + "]: " + bcf_sr_strerror(vcf_parse_error));
    } else {
        status = bcf_itr_next(m_file.get(), m_itr.get(), record);
    }
    if (status >= 0) return true;
    checkStream();
    if (status < -1)
        throw Exception("Problem reading [" + m_path + "]: " + bcf_sr_strerror(m_tbx ? vcf_parse_error : bcf_read_error));
    m_itr.reset();  // the end of the stretch
    return false;
}

void RegionReader::checkStream() const { checkStreamOf(m_file.get(), m_path); }

bool RegionReader::next(bcf1_t* record) {
    while (m_itr && read(record)) {
        checkStream();
        checkRecordOrder(record, m_path, m_last_rid, m_last_pos);
        // Records that start before the stretch and reach into it come back first.
        if (record->pos < m_beg) continue;
        unpackStrings(record, m_path);
        if (record->n_allele == 2) return true;
    }
    return false;
}

MarkerInfo toMarker(const bcf1_t* record, int type) {
    MarkerInfo marker;
    marker.type = type;
    marker.id = record->d.id;
    marker.pos = static_cast<uint32_t>(record->pos + 1);
    marker.ref = record->d.allele[0];
    marker.alt = record->d.allele[1];
    return marker;
}

}  // namespace vcf_input
