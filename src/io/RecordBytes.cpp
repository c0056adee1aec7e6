#include "io/RecordBytes.h"

#include <cstdint>
#include <cstring>

#include <htslib/bgzf.h>
#include <htslib/hfile.h>

namespace record_bytes {

namespace {
void put(std::vector<char>& out, const void* data, std::size_t n) {
    const char* from = static_cast<const char*>(data);
    out.insert(out.end(), from, from + n);
}
void putU32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putU16(unsigned char* at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

bool append(const bcf_hdr_t* header, bcf1_t* record, bool vcf, bcf1_t* scratch, kstring_t* line,
            std::vector<char>& out) {
    if (bcf_hdr_nsamples(header) != record->n_sample) return false;
    if (vcf) {
        line->l = 0;
        if (vcf_format(header, record, line) != 0) return false;
        put(out, line->s, line->l);
        return true;
    }
    if (record->errcode != 0) return false;
    // bcf_copy() packs a changed record into its shared and individual bytes first, as
    // bcf_write() does. (bcf_write() also refuses a record marked as holding 64-bit values,
    // which only a record parsed from VCF text or given 64-bit INFO values can be.)
    if (bcf_copy(scratch, record) == nullptr) return false;
    unsigned char fixed[32];
    putU32(fixed, static_cast<uint32_t>(record->shared.l + 24));  // six of the 32-bit fields count in
    putU32(fixed + 4, static_cast<uint32_t>(record->indiv.l));
    putU32(fixed + 8, static_cast<uint32_t>(record->rid));
    putU32(fixed + 12, static_cast<uint32_t>(record->pos));
    putU32(fixed + 16, static_cast<uint32_t>(record->rlen));
    uint32_t qual;
    std::memcpy(&qual, &record->qual, sizeof qual);
    putU32(fixed + 20, qual);
    putU16(fixed + 24, static_cast<uint16_t>(record->n_info));
    putU16(fixed + 26, static_cast<uint16_t>(record->n_allele));
    putU32(fixed + 28, static_cast<uint32_t>(record->n_fmt) << 24 | (record->n_sample & 0xffffff));
    put(out, fixed, sizeof fixed);
    put(out, record->shared.s, record->shared.l);
    put(out, record->indiv.s, record->indiv.l);
    return true;
}

bool write(htsFile* file, const char* bytes, std::size_t n) {
    const ssize_t length = static_cast<ssize_t>(n);
    // BCF goes through the compressed stream even when it is not compressed.
    if (file->format.format == bcf) return bgzf_write(file->fp.bgzf, bytes, n) == length;
    if (file->format.compression == no_compression) return hwrite(file->fp.hfile, bytes, n) == length;
    return bgzf_flush_try(file->fp.bgzf, length) >= 0 && bgzf_write(file->fp.bgzf, bytes, n) == length;
}

}  // namespace record_bytes
