#include "io/VcfInput.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>

#include "io/HtsInternals.h"
#include "utils/Exception.h"
#include "utils/PseudoAutosomal.h"

namespace vcf_input {

namespace {

// A read through a VCF index that fails is taken for the end of the region, by the
// synchronised reader and by the iterator alike; the compressed stream still remembers the
// failure.
void checkStreamOf(htsFile* file, const std::string& path) {
    const BGZF* stream = hts_get_bgzfp(file);
    if (stream != nullptr && stream->errcode != 0)
        throw Exception("Problem reading [" + path + "]: the compressed data is damaged or cannot be read");
}

// Called after every bcf_sr_next_line(): a file that stopped on a read error must not pass for
// one at the end of its data, neither at the end of the pass nor while the other file goes on
// delivering records alone.
void checkReadErrors(const bcf_srs_t* reader) {
    if (reader->errnum != 0) {
        std::string files;
        for (int i = 0; i < reader->nreaders; ++i)
            files += std::string(i == 0 ? "[" : " and [") + reader->readers[i].fname + "]";
        throw Exception("Problem reading " + files + ": " + bcf_sr_strerror(reader->errnum));
    }
    for (int i = 0; i < reader->nreaders; ++i) checkStreamOf(reader->readers[i].file, reader->readers[i].fname);
}

struct KstringFree {
    void operator()(kstring_t* text) const noexcept { free(text->s); }
};

// True when the text line is a record of contig `name`: its first column is the name and its
// second a position.
bool isRecordOf(const kstring_t& line, const char* name) {
    const std::string text(line.s != nullptr ? line.s : "", line.l);
    const std::string::size_type tab = text.find('\t');
    if (tab == std::string::npos || text.compare(0, tab, name) != 0) return false;
    std::string::size_type at = tab + 1;
    const std::string::size_type digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    return at > digits && at < text.size() && text[at] == '\t';
}

// The synchronised reader ends a region quietly when a line read through a text file's index
// cannot be parsed, so an index made for another version of the file would pass for a region
// without records; and records added to a file after it was indexed lie where no read through
// the index goes. Both are looked for here, through a handle of our own so that the reader's
// stream is never moved or marked by a failed probe: every chunk of the region must start
// with a record of the region's contig, and nothing but the end of the file may follow the
// last record the index knows.
void checkIndexFits(const bcf_sr_t& file, const std::string& region) {
    const std::string problem = "Problem reading [" + std::string(file.fname) + "]: ";
    const std::string misfit =
        problem + "its index does not fit the file (an indexed offset holds no record of the region); index the file "
                  "again";
    HtsFilePtr own(hts_open(file.fname, "r"));
    BGZF* stream = own ? hts_get_bgzfp(own.get()) : nullptr;
    if (stream == nullptr) return;  // the reader opened it: nothing to look at that it does not
    const bool text = file.tbx_idx != nullptr;
    const hts_idx_t* index = text ? file.tbx_idx->idx : file.bcf_idx;
    kstring_t line = {0, 0, nullptr};
    std::unique_ptr<kstring_t, KstringFree> line_owner(&line);
    Bcf1Ptr record(bcf_init());
    if (!record) throw Exception(problem + "out of memory");

    const std::unique_ptr<hts_itr_t, HtsItrDeleter> itr(
        text ? tbx_itr_querys(file.tbx_idx, region.c_str()) : bcf_itr_querys(file.bcf_idx, file.header, region.c_str()));
    const hts_internals::QueryChunks chunks = hts_internals::queryChunks(itr.get());
    const char* name = nullptr;
    if (text) {
        int n_names = 0;
        const char** names = tbx_seqnames(file.tbx_idx, &n_names);
        if (names != nullptr && chunks.tid >= 0 && chunks.tid < n_names) name = names[chunks.tid];
        free(names);
    }
    for (std::size_t k = 0; k < chunks.starts.size(); ++k) {
        if (k > 0 && chunks.starts[k] == chunks.starts[k - 1]) continue;
        if (bgzf_seek(stream, static_cast<int64_t>(chunks.starts[k]), SEEK_SET) < 0) throw Exception(misfit);
        const bool fits = text ? bgzf_getline(stream, '\n', &line) >= 0 && name != nullptr && isRecordOf(line, name)
                               : bcf_read(own.get(), file.header, record.get()) == 0 && record->rid == chunks.tid;
        if (!fits) throw Exception(misfit);
    }

    // The end of the last record the index knows: where a query for the records without
    // coordinates would start, taken from the index's per-contig summaries. An index without
    // any summary (one without records) answers with no query or with offset 0.
    const std::unique_ptr<hts_itr_t, HtsItrDeleter> rest(hts_itr_query(index, HTS_IDX_NOCOOR, 0, 0, nullptr));
    const uint64_t indexed_end = hts_internals::nextReadOffset(rest.get());
    if (indexed_end == 0) return;
    if (bgzf_seek(stream, static_cast<int64_t>(indexed_end), SEEK_SET) < 0) throw Exception(misfit);
    int status;
    if (text) {
        do {
            status = bgzf_getline(stream, '\n', &line);
        } while (status >= 0 && (line.l == 0 || line.s[0] == '#'));
    } else {
        status = bcf_read(own.get(), file.header, record.get());
    }
    if (status < -1 || stream->errcode != 0) throw Exception(misfit);
    if (status >= 0)
        throw Exception(problem +
                        "it holds records after the last one its index knows (added after indexing?); index the file "
                        "again");
}

// Whatever can be told of a record that broke the order: its key when its strings decode.
std::string recordKey(bcf1_t* record) {
    if (bcf_unpack(record, BCF_UN_STR) != 0 || record->n_allele < 1) return std::to_string(record->pos + 1);
    return std::to_string(record->pos + 1) + "_" + record->d.allele[0] + "_" +
           (record->n_allele > 1 ? record->d.allele[1] : ".");
}

void unpackStrings(bcf1_t* record, const std::string& file) {
    if (bcf_unpack(record, BCF_UN_STR) != 0)
        throw Exception("Cannot decode the record at position " + std::to_string(record->pos + 1) + " of [" + file +
                        "]");
}

// A record whose position lies below the one before it on the same contig.
void checkRecordOrder(bcf1_t* record, const std::string& file, int& last_rid, hts_pos_t& last_pos) {
    if (record->rid == last_rid && record->pos < last_pos)
        throw Exception("Records out of order in [" + file + "]: marker " + recordKey(record) + " comes after position " +
                        std::to_string(last_pos + 1) + ". The file must be sorted by position (and indexed again).");
    last_rid = record->rid;
    last_pos = record->pos;
}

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

void clearColumns(unsigned char* row, uint64_t first_col, uint64_t n_cols) {
    if (first_col >= n_cols) return;
    uint64_t byte = first_col >> 3;
    if ((first_col & 7) != 0) {
        row[byte] = static_cast<unsigned char>(row[byte] & ~(0xFFu >> (first_col & 7)));
        ++byte;
    }
    std::memset(row + byte, 0, n_cols / 8 - byte);
}

bool fixPanelPloidy(const int32_t* values, int n, int n_samples, std::vector<int>& ploidy) {
    const int p = (n_samples > 0 && n > 0 && n % n_samples == 0) ? n / n_samples : 0;
    if (p != 1 && p != 2) return false;
    ploidy.assign(n_samples, p);
    if (p == 2)
        for (int s = 0; s < n_samples; ++s)
            if (values[2 * s + 1] == bcf_int32_vector_end) ploidy[s] = 1;
    return true;
}

namespace {

// Bit j of a byte moved to bit 7 - j: the vector path collects the first value of eight in
// the lowest bit, the matrix wants it in the highest.
struct ReversedBytes {
    unsigned char value[256];
    constexpr ReversedBytes() : value() {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned r = 0;
            for (unsigned j = 0; j < 8; ++j) r |= ((b >> j) & 1u) << (7 - j);
            value[b] = static_cast<unsigned char>(r);
        }
    }
};
constexpr ReversedBytes kReversed;

// One record's GT values of one integer type, read where they lie (a BCF record's values need
// not be aligned). Every value is widened to int32 with its sign, which keeps each test below
// as it is on htslib's int32 form: the allele field (value >> 1) of the missing value and of
// the padding is negative, the phase bit of the padding is set and that of the missing value
// clear. Only the padding itself differs from type to type.
template <typename T>
struct GtValues {
    static_assert(std::is_same<T, int8_t>::value || std::is_same<T, int16_t>::value ||
                      std::is_same<T, int32_t>::value,
                  "GT values are 8, 16 or 32-bit integers");
    static constexpr int32_t vector_end = sizeof(T) == 1   ? bcf_int8_vector_end
                                          : sizeof(T) == 2 ? bcf_int16_vector_end
                                                           : bcf_int32_vector_end;
    const unsigned char* bytes;

    int32_t operator[](uint64_t i) const {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        return value;
    }
    GtValues from(uint64_t i) const { return GtValues{bytes + i * sizeof(T)}; }
};

// Values laid out one per column (stride equal to the ploidy of every sample), the tests
// folded into one flag so that the loops have no branch. A row of a large panel is read at
// every reference-only marker of the output, so this loop is as hot as htslib's own. With
// `fixed`, every allele field at or below 0 fails the row, not only the missing one: that
// takes in the padding of a sample shorter than its ploidy at no extra cost.
template <bool fixed, typename T>
bool packContiguous(GtValues<T> values, uint64_t n, bool diploid, BitRowWriter& out) {
    uint64_t c = 0;
    uint32_t bad = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i failed = zero;
    if constexpr (sizeof(T) == 4) {
        // Sixteen values at a time: allele field (value >> 1) above 1 is ALT, 0 is missing; a
        // second allele (odd value, as c stays even) without the phase bit is unphased.
        const __m128i one = _mm_set1_epi32(1);
        const __m128i odd_lanes = diploid ? _mm_set_epi32(-1, 0, -1, 0) : zero;
        const __m128i phase_bit = _mm_set_epi32(1, 0, 1, 0);
        for (; c + 16 <= n; c += 16) {
            __m128i alt[4];
            for (int q = 0; q < 4; ++q) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.bytes + 4 * (c + 4 * q)));
                const __m128i allele = _mm_srai_epi32(v, 1);
                alt[q] = _mm_cmpgt_epi32(allele, one);
                const __m128i missing = fixed ? _mm_cmplt_epi32(allele, one) : _mm_cmpeq_epi32(allele, zero);
                const __m128i unphased = _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(v, phase_bit), zero), odd_lanes);
                failed = _mm_or_si128(failed, _mm_or_si128(missing, unphased));
            }
            const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(alt[0], alt[1]), _mm_packs_epi32(alt[2], alt[3]));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            out.pushByte(kReversed.value[mask & 0xFFu]);
            out.pushByte(kReversed.value[mask >> 8]);
        }
    } else if constexpr (sizeof(T) == 1) {
        // The same tests on sixteen bytes, without the shift (SSE2 has none for bytes): the
        // allele field is above 1 when the value is above 3, below 1 when the value is below
        // 2, and 0 when the value without its phase bit is 0. Gives the ALT bits of the
        // sixteen values, the first in the lowest bit.
        const __m128i odd_lanes = diploid ? _mm_set1_epi16(static_cast<short>(0xFF00)) : zero;
        const __m128i phase_bit = _mm_set1_epi16(0x0100);
        auto alt16 = [&](const unsigned char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i missing = fixed ? _mm_cmplt_epi8(v, _mm_set1_epi8(2))
                                          : _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(~1)), zero);
            const __m128i unphased = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, phase_bit), zero), odd_lanes);
            failed = _mm_or_si128(failed, _mm_or_si128(missing, unphased));
            return static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(3))));
        };
        if ((out.column() & 7) == 0) {
            // A panel row: sixty-four values make eight whole bytes, each byte's bits reversed
            // at once.
            for (; c + 64 <= n; c += 64) {
                const unsigned char* at = values.bytes + c;
                uint64_t bits = alt16(at) | alt16(at + 16) << 16 | alt16(at + 32) << 32 | alt16(at + 48) << 48;
                bits = (bits >> 1 & 0x5555555555555555ull) | (bits & 0x5555555555555555ull) << 1;
                bits = (bits >> 2 & 0x3333333333333333ull) | (bits & 0x3333333333333333ull) << 2;
                bits = (bits >> 4 & 0x0F0F0F0F0F0F0F0Full) | (bits & 0x0F0F0F0F0F0F0F0Full) << 4;
                out.pushBytes(bits);
            }
        }
        for (; c + 16 <= n; c += 16) {
            const unsigned mask = static_cast<unsigned>(alt16(values.bytes + c));
            out.pushByte(kReversed.value[mask & 0xFFu]);
            out.pushByte(kReversed.value[mask >> 8]);
        }
    }
    bad |= static_cast<uint32_t>(_mm_movemask_epi8(failed));
#endif
    for (; c + 8 <= n; c += 8) {
        const GtValues<T> v = values.from(c);
        unsigned byte = 0;
        for (int j = 0; j < 8; ++j) {
            const int32_t allele = v[j] >> 1;
            bad |= static_cast<uint32_t>(fixed ? allele <= 0 : allele == 0);
            byte = (byte << 1) | static_cast<unsigned>(allele > 1);
        }
        // c is a multiple of 8, so the second alleles are the odd values of the block.
        if (diploid) bad |= ~static_cast<uint32_t>(v[1] & v[3] & v[5] & v[7]) & 1u;
        out.pushByte(byte);
    }
    for (; c < n; ++c) {
        if (fixed && (values[c] >> 1) < 0) return false;
        const int bit = decodeAllele(values[c], diploid && (c & 1) != 0);
        if (bit < 0) return false;
        out.push(static_cast<unsigned>(bit));
    }
    return bad == 0;
}

// The number of values a sample shows in its stretch of a record: those before the padding.
template <typename T>
int shownPloidy(GtValues<T> v, int stride) {
    int k = 0;
    while (k < stride && v[k] != GtValues<T>::vector_end) ++k;
    return k;
}

}  // namespace

GenotypeLayout::GenotypeLayout(const char* which, int n_samples, int ploidy, const int* per_sample, bool fixed,
                               const std::vector<std::string>& names)
    : m_which(which),
      m_samples(n_samples),
      m_ploidy(ploidy),
      m_per_sample(per_sample),
      m_fixed(fixed),
      m_names(&names) {}

GenotypeLayout GenotypeLayout::panel(const std::vector<int>& ploidy, const std::vector<std::string>& names,
                                     const GenomicRange* region) {
    const int largest = ploidy.empty() ? 0 : *std::max_element(ploidy.begin(), ploidy.end());
    // A panel of one ploidy is decoded as one run of values; a mixed one sample by sample.
    const bool uniform = std::all_of(ploidy.begin(), ploidy.end(), [largest](int p) { return p == largest; });
    GenotypeLayout layout("reference", static_cast<int>(ploidy.size()), largest, uniform ? nullptr : ploidy.data(),
                          true, names);
    // Male samples are diploid in the pseudo-autosomal regions of X and haploid beyond them.
    if (region != nullptr) layout.m_ploidy_advice = pseudoAutosomalAdvice(*region);
    return layout;
}

GenotypeLayout GenotypeLayout::target(int n_samples, int ploidy, const std::vector<std::string>& names) {
    return GenotypeLayout("target", n_samples, ploidy, nullptr, false, names);
}

std::string GenotypeLayout::sampleName(int s) const {
    return s < static_cast<int>(m_names->size()) ? (*m_names)[s] : "#" + std::to_string(s + 1);
}

void GenotypeLayout::checkCount(int n_values, const MarkerInfo& marker, bool exact) const {
    if (!m_fixed) {
        const int n_haps = m_samples * m_ploidy;
        if (n_values <= 0 || n_haps <= 0 || n_values % n_haps != 0 || (exact && n_values != n_haps))
            throw Exception("Found missing data / ploidy problem in the target panel: " + marker.getMarkerID());
        return;
    }
    if (n_values <= 0)
        throw Exception("Error reading reference haplotypes for marker: " + marker.getMarkerID() +
                        ". GT field holds no values.");
    // A record narrower than a sample's ploidy is a change of that sample's ploidy, which
    // decode() names; only a value count that fits no sample at all is refused here.
    if (m_samples <= 0 || n_values < m_samples)
        throw Exception("Error reading reference haplotypes for marker: " + marker.getMarkerID() + ". GT field holds " +
                        std::to_string(n_values) + " values for " + std::to_string(m_samples) +
                        " samples, fewer than the ploidy of the reference panel.");
}

void GenotypeLayout::decode(const int32_t* values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const {
    decodeValues(GtValues<int32_t>{reinterpret_cast<const unsigned char*>(values)}, n_values, marker, row);
}

void GenotypeLayout::decode(const RawGenotypes& raw, const MarkerInfo& marker, BitRowWriter& row) const {
    // After a sample's padding htslib's int32 form pads the rest of the sample too, where the
    // record may hold anything; a panel refuses padding within a sample's ploidy and never
    // reads past it, so only a panel can read the record's own values.
    if (!m_fixed) throw std::logic_error("GT values of a target record are read through htslib's int32 form");
    const auto* bytes = static_cast<const unsigned char*>(raw.values);
    switch (raw.type) {
    case BCF_BT_INT8: return decodeValues(GtValues<int8_t>{bytes}, raw.n_values, marker, row);
    case BCF_BT_INT16: return decodeValues(GtValues<int16_t>{bytes}, raw.n_values, marker, row);
    case BCF_BT_INT32: return decodeValues(GtValues<int32_t>{bytes}, raw.n_values, marker, row);
    default: throw std::logic_error("GT values of type " + std::to_string(raw.type) + " cannot be decoded");
    }
}

template <typename Values>
void GenotypeLayout::decodeValues(Values values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const {
    const int stride = n_values / m_samples;
    if (stride < m_ploidy) throwFirstError(values, stride, marker);  // only a panel gets here
    if (m_per_sample == nullptr && stride == m_ploidy && (m_ploidy == 1 || m_ploidy == 2)) {
        const uint64_t n = static_cast<uint64_t>(m_samples) * static_cast<uint64_t>(m_ploidy);
        const bool ok = m_fixed ? packContiguous<true>(values, n, m_ploidy == 2, row)
                                : packContiguous<false>(values, n, m_ploidy == 2, row);
        if (!ok) throwFirstError(values, stride, marker);
        return;
    }
    for (int s = 0; s < m_samples; ++s) {
        const Values v = values.from(static_cast<uint64_t>(s) * static_cast<uint64_t>(stride));
        const int slots = m_per_sample != nullptr ? m_per_sample[s] : m_ploidy;
        if (m_fixed && shownPloidy(v, stride) != slots) throwFirstError(values, stride, marker);
        for (int k = 0; k < slots; ++k) {
            const int bit = decodeAllele(v[k], k == 1);
            if (bit < 0 || (m_fixed && (v[k] >> 1) < 0)) throwFirstError(values, stride, marker);
            row.push(static_cast<unsigned>(bit));
        }
    }
}

// Goes over the values again, one by one in sample and slot order, for the first one that the
// decoding refused.
template <typename Values>
void GenotypeLayout::throwFirstError(Values values, int stride, const MarkerInfo& marker) const {
    const std::string prefix = std::string("Error reading ") + m_which + " haplotypes for marker: " + marker.getMarkerID();
    for (int s = 0; s < m_samples; ++s) {
        const Values v = values.from(static_cast<uint64_t>(s) * static_cast<uint64_t>(stride));
        const int slots = m_per_sample != nullptr ? m_per_sample[s] : m_ploidy;
        const int shown = shownPloidy(v, stride);
        for (int k = 0; k < slots; ++k) {
            if (m_fixed && k == shown) break;
            const int bit = decodeAllele(v[k], k == 1);
            // In a panel, a negative allele field that is not padding (a malformed value) is
            // no allele either.
            if (bit == kMissing || (m_fixed && (v[k] >> 1) < 0))
                throw Exception(prefix + ". GT field contains missing data.");
            if (bit == kUnphased) throw Exception(prefix + ". Marker is not phased for sample " + sampleName(s) + ".");
        }
        if (m_fixed && shown != slots)
            throw Exception(prefix + ". The ploidy of sample " + sampleName(s) + " changes from " +
                            std::to_string(slots) + " at the first record of the panel to " + std::to_string(shown) +
                            "." + m_ploidy_advice);
    }
    throw Exception(prefix);
}

void decodePanelRecord(const GenotypeLayout& panel, const bcf_hdr_t* header, bcf1_t* record, Int32Buffer& converted,
                       const MarkerInfo& marker, BitRowWriter& row) {
    RawGenotypes values;
    if (!rawGenotypes(header, record, values)) {
        values.type = BCF_BT_INT32;
        values.n_values = converted.readGenotypes(header, record);
        values.values = converted.data;
    }
    panel.checkCount(values.n_values, marker);
    panel.decode(values, marker, row);
}

bool rawGenotypes(const bcf_hdr_t* header, bcf1_t* record, RawGenotypes& raw) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The conditions under which bcf_get_format_values() would convert these same values.
    const int id = bcf_hdr_id2int(header, BCF_DT_ID, "GT");
    if (!bcf_hdr_idinfo_exists(header, BCF_HL_FMT, id) || bcf_hdr_id2type(header, BCF_HL_FMT, id) != BCF_HT_STR)
        return false;
    if (!(record->unpacked & BCF_UN_FMT) && bcf_unpack(record, BCF_UN_FMT) != 0) return false;
    const bcf_fmt_t* gt = bcf_get_fmt_id(record, id);
    if (gt == nullptr || gt->p == nullptr) return false;
    if (gt->type != BCF_BT_INT8 && gt->type != BCF_BT_INT16 && gt->type != BCF_BT_INT32) return false;
    raw.type = gt->type;
    raw.n_values = bcf_hdr_nsamples(header) * gt->n;
    raw.values = gt->p;
    return true;
#else
    (void)header;
    (void)record;
    (void)raw;
    return false;  // the record stores little-endian values
#endif
}

}  // namespace vcf_input
