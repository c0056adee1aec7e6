#pragma once

// The bytes htslib's record writer gives an output file for one record, made without the file:
// records can be made ready on other threads and written in order by one, and the file holds
// exactly what bcf_write() would have written.

#include <cstddef>
#include <vector>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/vcf.h>

namespace record_bytes {

/// Appends to `out` the bytes bcf_write() writes for `record`: for a VCF file (`vcf`) its
/// text line, made in `line`; for a BCF file the 32 bytes of its lengths and fixed fields, then
/// the record packed as bcf_write() packs it, through the caller's record `scratch`. False where
/// bcf_write() would fail (nothing appended then).
bool append(const bcf_hdr_t* header, bcf1_t* record, bool vcf, bcf1_t* scratch, kstring_t* line,
            std::vector<char>& out);

/// Writes the bytes of one record so made to `file` as bcf_write() does: a compressed VCF line
/// goes into a new block rather than straddle two, BCF bytes just go on, uncompressed VCF text
/// is written as it is. False on a failed write.
bool write(htsFile* file, const char* bytes, std::size_t n);

}  // namespace record_bytes
