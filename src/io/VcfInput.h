#pragma once

// What the window read, the output streams and the ZELK road's target passes share when they
// read a VCF/BCF file: the synchronised reader of the target file, with or without a VCF/BCF
// reference panel, with its one classification of the records it delivers; the reader of the
// panel alone through its index that the output streams use; their read-error and order
// checks; and the one layout of each file's GT values with the decoding rules and their
// messages.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <htslib/synced_bcf_reader.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "data/MarkerInfo.h"
#include "io/HtsHandles.h"
#include "utils/GenomicRange.h"

namespace vcf_input {

/// Index of each file in the synchronised reader.
constexpr int kTarget = 0;
constexpr int kReference = 1;

/// One biallelic record as every pass sees it.
struct Delivered {
    int type = eReferenceOnly;     ///< a MarkerType
    bcf1_t* record = nullptr;      ///< the panel's record (types 0 and 2) or the target's (type 1)
    bcf1_t* target = nullptr;      ///< the target's record (types 1 and 2), else null
};

/// The target file (reader 0) and the panel (reader 1) read together over one region through
/// their indexes, records paired only when position and every allele agree.
class PairReader {
public:
    /// threads is the size of htslib's decompression pool (none when 0). Throws Exception when
    /// the region cannot be set, a file or its index cannot be opened, or an index does not fit
    /// its file.
    PairReader(const std::string& target_file, const std::string& ref_file, const std::string& region, int threads);
    /// The target file alone, for a panel that is not read with htslib: every record it delivers
    /// is of type 1 (target only). Same failures, each naming the target file.
    PairReader(const std::string& target_file, const std::string& region, int threads);

    /// The next biallelic record, classified; false at the end of the region. Records that are
    /// not biallelic are passed over. Throws Exception on a read error, on a record whose
    /// position lies below the one before it in the same file, and on strings htslib cannot
    /// decode. The records stay valid until the next call.
    bool next(Delivered& line);

    const bcf_hdr_t* header(int file) const { return bcf_sr_get_header(m_reader.get(), file); }
    const std::string& path(int file) const { return m_paths[file]; }
    /// The size of htslib's decompression pool.
    int threads() const { return m_threads; }

private:
    void open(const std::string& region, int threads);
    void checkOrder(int file);

    BcfSrsPtr m_reader;
    std::string m_paths[2];
    int m_threads = 0;
    int m_last_rid[2] = {-1, -1};
    hts_pos_t m_last_pos[2] = {0, 0};
    hts_pos_t m_beg = 0;            ///< the region's first position, 0-based
    hts_pos_t m_end = HTS_POS_MAX;  ///< past the region's last position, 0-based
    bool m_ended = false;           ///< a record past the region's end was met
};

struct HtsIdxDeleter {
    void operator()(hts_idx_t* index) const noexcept { hts_idx_destroy(index); }
};
struct TbxDeleter {
    void operator()(tbx_t* index) const noexcept { tbx_destroy(index); }
};
struct HtsItrDeleter {
    void operator()(hts_itr_t* itr) const noexcept { hts_itr_destroy(itr); }
};

/// One indexed VCF/BCF file read alone, through its own handle and htslib's public index
/// iterators, over stretches of one contig: the records whose position lies in the stretch,
/// with the read-error and order checks of PairReader and their messages. Each output worker
/// reads the panel through one, moved through the index to each of its blocks.
class RegionReader {
public:
    /// Opens the file, its header and its index; `threads` decompression threads (none when
    /// 0). Throws Exception when the file, its header or its index cannot be opened, or the
    /// threads cannot be started.
    RegionReader(const std::string& path, int threads);

    /// Positions the reader, through the index, before the records of contig `chr` whose
    /// 0-based position lies in beg .. end (inclusive); records that start before beg and reach
    /// into the stretch are passed over. A file without that contig delivers nothing. The order
    /// check starts afresh. Throws Exception when the index cannot be queried.
    void query(const std::string& chr, hts_pos_t beg, hts_pos_t end);

    /// Reads the next biallelic record of the stretch into `record`, its strings unpacked; false
    /// at the end of the stretch (or before any query). Records that are not biallelic are
    /// passed over. Throws Exception on a read error, on damaged compressed data, on a record
    /// whose position lies below the one before it, and on strings htslib cannot decode.
    bool next(bcf1_t* record);

    const bcf_hdr_t* header() const { return m_header.get(); }
    const std::string& path() const { return m_path; }
    /// The size of htslib's decompression pool.
    int threads() const { return m_threads; }

private:
    bool read(bcf1_t* record);
    void checkStream() const;

    std::string m_path;
    int m_threads = 0;
    HtsTpoolPtr m_pool;  ///< the file's decompression threads; released after the file is closed
    HtsFilePtr m_file;
    BcfHdrPtr m_header;
    std::unique_ptr<hts_idx_t, HtsIdxDeleter> m_index;  ///< a BCF file's
    std::unique_ptr<tbx_t, TbxDeleter> m_tbx;           ///< a VCF file's
    std::unique_ptr<hts_itr_t, HtsItrDeleter> m_itr;    ///< the stretch; null before a query or without the contig
    KString m_line;                                     ///< a VCF record's text
    hts_pos_t m_beg = 0;
    int m_last_rid = -1;
    hts_pos_t m_last_pos = 0;
};

/// The marker of a biallelic record whose strings are unpacked.
MarkerInfo toMarker(const bcf1_t* record, int type);

/// Outcome of decoding one GT value: the allele bit (0 REF, 1 ALT) or one of these.
constexpr int kMissing = -1;
constexpr int kUnphased = -2;

/// Decodes one htslib GT value. A value whose allele field is 0 (".") is missing; the second
/// allele of a sample (second_allele) must carry the phase bit; any allele above REF is ALT.
/// The vector-end padding of a shorter sample is neither missing nor unphased and reads REF.
inline int decodeAllele(int32_t value, bool second_allele) {
    const int32_t allele = value >> 1;  // arithmetic shift: negative padding values stay negative
    if (allele == 0) return kMissing;
    if (second_allele && (value & 1) == 0) return kUnphased;
    return allele > 1 ? 1 : 0;
}

/// Writes consecutive columns of one zero-filled row of bits (the matrix layout: most
/// significant bit first) that nothing else writes: a bit is ORed in, never cleared, and a
/// whole byte lands with one or two stores whatever the alignment of the first column.
class BitRowWriter {
public:
    BitRowWriter(unsigned char* row, uint64_t first_col) : m_row(row), m_col(first_col) {}
    uint64_t column() const { return m_col; }
    void push(unsigned bit) {
        m_row[m_col >> 3] |= static_cast<unsigned char>(bit << (7 - (m_col & 7)));
        ++m_col;
    }
    /// Eight columns at once, the first in the most significant bit.
    void pushByte(unsigned byte) {
        const unsigned shift = m_col & 7;
        unsigned char* at = m_row + (m_col >> 3);
        if (shift == 0) {
            *at = static_cast<unsigned char>(byte);
        } else {
            at[0] |= static_cast<unsigned char>(byte >> shift);
            at[1] = static_cast<unsigned char>(byte << (8 - shift));
        }
        m_col += 8;
    }
    /// Sixty-four columns at once from a column that starts a byte: byte k of `bytes` (the
    /// least significant first) is what pushByte() would take for the k-th eight columns.
    void pushBytes(uint64_t bytes) {
        unsigned char* at = m_row + (m_col >> 3);
        for (int k = 0; k < 8; ++k) at[k] = static_cast<unsigned char>(bytes >> (8 * k));
        m_col += 64;
    }

private:
    unsigned char* m_row;
    uint64_t m_col;
};

/// Clears columns first_col .. n_cols - 1 of one row of bits (n_cols a multiple of 8).
void clearColumns(unsigned char* row, uint64_t first_col, uint64_t n_cols);

/// The ploidy of every panel sample, fixed at the panel's first biallelic record from its n GT
/// values: one value per sample makes every sample haploid; two make a sample haploid where
/// its second value is the vector-end padding. False (ploidy unchanged) for any other count.
bool fixPanelPloidy(const int32_t* values, int n, int n_samples, std::vector<int>& ploidy);

/// One record's GT values as the record stores them: n_values values (the count
/// bcf_get_format_values() would give) of one integer type, BCF_BT_INT8, BCF_BT_INT16 or
/// BCF_BT_INT32, little-endian, sample after sample, at any alignment.
struct RawGenotypes {
    int type = BCF_BT_INT32;
    int n_values = 0;
    const void* values = nullptr;
};

/// The GT values of record as it stores them, without a copy: false when they cannot be taken
/// so (no usable GT field, another type, or a host that is not little-endian); the record's
/// FORMAT fields are unpacked. The values live as long as the record is not changed or read
/// into again.
bool rawGenotypes(const bcf_hdr_t* header, bcf1_t* record, RawGenotypes& raw);

class GenotypeLayout;

/// Decodes the GT values of a panel record into consecutive columns of `row`: straight from the
/// record's own values where htslib allows it, else from htslib's int32 form, read into
/// `converted`. Throws the errors of the panel's layout, naming marker.
void decodePanelRecord(const GenotypeLayout& panel, const bcf_hdr_t* header, bcf1_t* record, Int32Buffer& converted,
                       const MarkerInfo& marker, BitRowWriter& row);

/// How the GT values of one file's records map onto haplotype columns: each sample, in header
/// order, gives as many consecutive columns as its ploidy, from the first values of its
/// stretch of the record (the record's value count divided by the sample count).
class GenotypeLayout {
public:
    /// The panel: the ploidies fixed at its first biallelic record hold at every record; a
    /// sample that shows another ploidy later stops the run. Where the run's region (when
    /// given) crosses into or out of a pseudo-autosomal region of chromosome X, that error also
    /// says how to impute such a region.
    static GenotypeLayout panel(const std::vector<int>& ploidy, const std::vector<std::string>& names,
                                const GenomicRange* region = nullptr);
    /// The target: every one of its n_samples samples has `ploidy` haplotypes, whatever a
    /// record holds; values past them are ignored and the padding of a shorter sample reads REF.
    static GenotypeLayout target(int n_samples, int ploidy, const std::vector<std::string>& names);

    /// Throws Exception when a record's value count cannot be read with this layout: the panel
    /// needs at least one value per sample (fewer than a sample's ploidy is a change of ploidy,
    /// which decode() reports), the target a positive whole multiple of its haplotypes, or
    /// exactly one value per haplotype when `exact`.
    void checkCount(int n_values, const MarkerInfo& marker, bool exact = false) const;

    /// Decodes one record's n_values GT values (a count that passed checkCount) into
    /// consecutive columns of row. Throws Exception naming marker and, where it applies, the
    /// sample at the first value that is missing, an unphased second allele, or (panel) a
    /// change of ploidy.
    void decode(const int32_t* values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const;
    /// The same for a panel record's values as the record stores them (raw.n_values passed
    /// checkCount): the same bits and the same errors as decode() on htslib's int32 form.
    void decode(const RawGenotypes& raw, const MarkerInfo& marker, BitRowWriter& row) const;

    int samples() const { return m_samples; }

private:
    GenotypeLayout(const char* which, int n_samples, int ploidy, const int* per_sample, bool fixed,
                   const std::vector<std::string>& names);
    template <typename Values>
    void decodeValues(Values values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const;
    template <typename Values>
    [[noreturn]] void throwFirstError(Values values, int stride, const MarkerInfo& marker) const;
    std::string sampleName(int s) const;

    const char* m_which;      ///< "reference" or "target", as the messages name the file
    int m_samples;
    int m_ploidy;             ///< the ploidy of every sample, or the largest of m_per_sample
    const int* m_per_sample;  ///< the ploidy of each sample when they differ, else null
    bool m_fixed;             ///< every sample must keep its ploidy at every record
    const std::vector<std::string>* m_names;
    std::string m_ploidy_advice;  ///< appended to the error of a change of ploidy; may be empty
};

}  // namespace vcf_input
