#pragma once

// The VCF/BCF files read through their indexes: the synchronised reader of the target file,
// with or without a VCF/BCF reference panel, with its one classification of the records it
// delivers (the window read and the ZELK road's target passes), and the reader of the panel
// alone that the output streams use. Both check what they read with the checks of
// VcfReadChecks.h and give the same messages.

#include <memory>
#include <string>

#include <htslib/synced_bcf_reader.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include "data/MarkerInfo.h"
#include "io/HtsHandles.h"

namespace vcf_input {

/// Index of each file in the synchronised reader.
constexpr int kTarget = 0;
constexpr int kReference = 1;

/// One biallelic record as every pass sees it.
struct Delivered {
    int type = eReferenceOnly;     ///< a MarkerType
    bcf1_t* record = nullptr;      ///< the panel's record, or the target's for a target-only marker
    bcf1_t* target = nullptr;      ///< the target's record (target-only and shared markers), else null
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
    /// is target-only (eTargetOnly). Same failures, each naming the target file.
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
    HtsIdxPtr m_index;  ///< a BCF file's
    TbxPtr m_tbx;       ///< a VCF file's
    HtsItrPtr m_itr;    ///< the stretch; null before a query or without the contig
    KString m_line;                                     ///< a VCF record's text
    hts_pos_t m_beg = 0;
    int m_last_rid = -1;
    hts_pos_t m_last_pos = 0;
};

/// The marker of a biallelic record whose strings are unpacked.
MarkerInfo toMarker(const bcf1_t* record, int type);

}  // namespace vcf_input
