#include "io/RecordBytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <htslib/bgzf.h>

#include "io/HtsInternals.h"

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

bool append_bcf(const bcf_hdr_t* header, bcf1_t* record, bcf1_t* scratch, std::vector<char>& out) {
    if (bcf_hdr_nsamples(header) != record->n_sample) return false;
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

bool append_vcf_site(const bcf_hdr_t* header, const bcf1_t* record, kstring_t* line) {
    const std::size_t start = line->l;
    if (record->n_sample != 0 || vcf_format(header, record, line) != 0) return false;
    if (line->l == start || line->s[line->l - 1] != '\n') return false;
    --line->l;  // the end of the line follows the sample columns
    line->s[line->l] = '\0';
    return true;
}

namespace {
constexpr int kThousandths = 2000;
}

Thousandths::Thousandths() : m_text(kThousandths + 1) {
    kstring_t text = {0, 0, nullptr};
    for (int k = 0; k <= kThousandths; ++k) {
        text.l = 0;
        kputd(static_cast<float>(k) / 1000.0f, &text);
        m_text[static_cast<std::size_t>(k)].assign(text.s, text.l);
    }
    free(text.s);
}

void Thousandths::append(float value, kstring_t* line) const {
    const float scaled = value * 1000.0f;
    if (scaled >= 0.0f && scaled <= static_cast<float>(kThousandths)) {
        const int k = static_cast<int>(scaled + 0.5f);
        const float table_value = static_cast<float>(k) / 1000.0f;
        if (std::memcmp(&table_value, &value, sizeof value) == 0) {  // -0 is not 0 here
            const std::string& text = m_text[static_cast<std::size_t>(k)];
            kputsn(text.data(), text.size(), line);
            return;
        }
    }
    // As vcf_format() writes any other value. (Its end-of-vector marker, which would end the
    // field there, is a NaN no arithmetic gives.)
    if (bcf_float_is_missing(value)) kputc('.', line);
    else kputd(value, line);
}

void append_vcf_samples(const SampleValues& values, const Thousandths& numbers, kstring_t* line) {
    const int p = values.ploidy;
    kputs("\tGT:DS", line);
    if (values.ap1 != nullptr) kputs(values.ap2 != nullptr ? ":AP1:AP2" : ":AP1", line);
    if (values.gp != nullptr) kputs(":GP", line);
    for (int i = 0; i < values.n_samples; ++i) {
        kputc('\t', line);
        for (int h = 0; h < p; ++h) {
            const int32_t code = values.gt[static_cast<std::size_t>(p) * i + h];
            if (h > 0) kputc("/|"[code & 1], line);
            if ((code >> 1) == 0) kputc('.', line);
            else kputw((code >> 1) - 1, line);
        }
        kputc(':', line);
        numbers.append(values.ds[i], line);
        if (values.ap1 != nullptr) {
            kputc(':', line);
            numbers.append(values.ap1[i], line);
        }
        if (values.ap2 != nullptr) {
            kputc(':', line);
            numbers.append(values.ap2[i], line);
        }
        if (values.gp != nullptr) {
            kputc(':', line);
            for (int k = 0; k <= p; ++k) {
                if (k > 0) kputc(',', line);
                numbers.append(values.gp[static_cast<std::size_t>(p + 1) * i + k], line);
            }
        }
    }
    kputc('\n', line);
}

bool write(htsFile* file, const char* bytes, std::size_t n) {
    const ssize_t length = static_cast<ssize_t>(n);
    // BCF goes through the compressed stream even when it is not compressed; uncompressed VCF
    // text is the one output without one.
    BGZF* stream = hts_get_bgzfp(file);
    if (stream == nullptr) return hts_internals::writePlain(file, bytes, n) == length;
    if (hts_get_format(file)->format == bcf) return bgzf_write(stream, bytes, n) == length;
    return bgzf_flush_try(stream, length) >= 0 && bgzf_write(stream, bytes, n) == length;
}

}  // namespace record_bytes
