#include "io/VcfInput.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include <htslib/bgzf.h>
#include <htslib/hts.h>

#include "utils/Exception.h"

namespace vcf_input {

BcfSrsPtr openPair(const std::string& target_file, const std::string& ref_file, const std::string& region,
                           int threads) {
    BcfSrsPtr reader(bcf_sr_init());
    if (!reader) throw Exception("Cannot create the reader of [" + target_file + "] and [" + ref_file + "]");
    // Records of the two files are delivered together only when position, REF and ALT all
    // agree; the same position with other alleles gives separate records.
    reader->collapse = COLLAPSE_NONE;
    reader->require_index = 1;
    if (threads > 0 && bcf_sr_set_threads(reader.get(), threads) != 0)
        throw Exception("Cannot start " + std::to_string(threads) + " decompression threads for [" + target_file +
                        "] and [" + ref_file + "]");
    if (bcf_sr_set_regions(reader.get(), region.c_str(), 0) == -1)
        throw Exception("Impossible to jump to region [" + region + "] in [" + ref_file + "]");
    if (bcf_sr_add_reader(reader.get(), target_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + target_file + "]");
    if (bcf_sr_add_reader(reader.get(), ref_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + ref_file + "]");
    return reader;
}

BcfSrsPtr openTarget(const std::string& target_file, const std::string& region, int threads) {
    BcfSrsPtr reader(bcf_sr_init());
    if (!reader) throw Exception("Cannot create the reader of [" + target_file + "]");
    reader->collapse = COLLAPSE_NONE;
    reader->require_index = 1;
    if (threads > 0 && bcf_sr_set_threads(reader.get(), threads) != 0)
        throw Exception("Cannot start " + std::to_string(threads) + " decompression threads for [" + target_file + "]");
    if (bcf_sr_set_regions(reader.get(), region.c_str(), 0) == -1)
        throw Exception("Impossible to jump to region [" + region + "] in [" + target_file + "]");
    if (bcf_sr_add_reader(reader.get(), target_file.c_str()) == 0)
        throw Exception("Problem opening index file for [" + target_file + "]");
    return reader;
}

void checkReadErrors(const bcf_srs_t* reader) {
    if (reader->errnum != 0) {
        std::string files;
        for (int i = 0; i < reader->nreaders; ++i)
            files += std::string(i == 0 ? "[" : " and [") + reader->readers[i].fname + "]";
        throw Exception("Problem reading " + files + ": " + bcf_sr_strerror(reader->errnum));
    }
    // The synchronised reader takes a failed read through a VCF index for the end of the
    // region without setting errnum; the compressed stream still remembers the failure.
    for (int i = 0; i < reader->nreaders; ++i) {
        const BGZF* stream = hts_get_bgzfp(reader->readers[i].file);
        if (stream != nullptr && stream->errcode != 0)
            throw Exception("Problem reading [" + std::string(reader->readers[i].fname) +
                            "]: the compressed data is damaged or cannot be read");
    }
}

void unpackStrings(bcf1_t* record, const std::string& file) {
    if (bcf_unpack(record, BCF_UN_STR) != 0)
        throw Exception("Cannot decode the record at position " + std::to_string(record->pos + 1) + " of [" + file +
                        "]");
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

void throwGenotypeError(const char* which, int status, const MarkerInfo& marker, const std::string& sample) {
    std::string message = std::string("Error reading ") + which + " haplotypes for marker: " + marker.getMarkerID();
    if (status == kMissing)
        message += ". GT field contains missing data.";
    else
        message += ". Marker is not phased for sample " + sample + ".";
    throw Exception(message);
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

// Values laid out one per column (stride equal to the ploidy of every sample), the tests
// folded into one flag so that the loops have no branch. A row of a large panel is read at
// every reference-only marker of the output, so this loop is as hot as htslib's own.
bool packContiguous(const int32_t* values, uint64_t n, bool diploid, BitRowWriter& out) {
    uint64_t c = 0;
    uint32_t bad = 0;
#if defined(__SSE2__)
    // Sixteen values at a time: allele field (value >> 1) above 1 is ALT, 0 is missing; a
    // second allele (odd value, as c stays even) without the phase bit is unphased.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    const __m128i odd_lanes = diploid ? _mm_set_epi32(-1, 0, -1, 0) : zero;
    const __m128i phase_bit = _mm_set_epi32(1, 0, 1, 0);
    __m128i failed = zero;
    for (; c + 16 <= n; c += 16) {
        __m128i alt[4];
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + c + 4 * q));
            const __m128i allele = _mm_srai_epi32(v, 1);
            alt[q] = _mm_cmpgt_epi32(allele, one);
            const __m128i missing = _mm_cmpeq_epi32(allele, zero);
            const __m128i unphased = _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(v, phase_bit), zero), odd_lanes);
            failed = _mm_or_si128(failed, _mm_or_si128(missing, unphased));
        }
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(alt[0], alt[1]), _mm_packs_epi32(alt[2], alt[3]));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        out.pushByte(kReversed.value[mask & 0xFFu]);
        out.pushByte(kReversed.value[mask >> 8]);
    }
    bad |= static_cast<uint32_t>(_mm_movemask_epi8(failed));
#endif
    for (; c + 8 <= n; c += 8) {
        const int32_t* v = values + c;
        unsigned byte = 0;
        for (int j = 0; j < 8; ++j) {
            const int32_t allele = v[j] >> 1;
            bad |= static_cast<uint32_t>(allele == 0);
            byte = (byte << 1) | static_cast<unsigned>(allele > 1);
        }
        // c is a multiple of 8, so the second alleles are the odd values of the block.
        if (diploid) bad |= ~static_cast<uint32_t>(v[1] & v[3] & v[5] & v[7]) & 1u;
        out.pushByte(byte);
    }
    for (; c < n; ++c) {
        const int bit = decodeAllele(values[c], diploid && (c & 1) != 0);
        if (bit < 0) return false;
        out.push(static_cast<unsigned>(bit));
    }
    return bad == 0;
}

}  // namespace

void clearColumns(unsigned char* row, uint64_t first_col, uint64_t n_cols) {
    if (first_col >= n_cols) return;
    uint64_t byte = first_col >> 3;
    if ((first_col & 7) != 0) {
        row[byte] = static_cast<unsigned char>(row[byte] & ~(0xFFu >> (first_col & 7)));
        ++byte;
    }
    std::memset(row + byte, 0, n_cols / 8 - byte);
}

bool packAlleles(const int32_t* values, int n_samples, int stride, int ploidy, const int* per_sample,
                 BitRowWriter& out) {
    if (per_sample == nullptr && stride == ploidy && (ploidy == 1 || ploidy == 2))
        return packContiguous(values, static_cast<uint64_t>(n_samples) * static_cast<uint64_t>(ploidy), ploidy == 2,
                              out);
    for (int s = 0; s < n_samples; ++s) {
        const int32_t* v = values + static_cast<std::size_t>(s) * static_cast<std::size_t>(stride);
        const int slots = per_sample != nullptr ? per_sample[s] : ploidy;
        for (int k = 0; k < slots; ++k) {
            const int bit = decodeAllele(v[k], k == 1);
            if (bit < 0) return false;
            out.push(static_cast<unsigned>(bit));
        }
    }
    return true;
}

void throwFirstGenotypeError(const char* which, const int32_t* values, int n_samples, int stride, int ploidy,
                             const int* per_sample, const MarkerInfo& marker, const std::vector<std::string>& names) {
    for (int s = 0; s < n_samples; ++s) {
        const int32_t* v = values + static_cast<std::size_t>(s) * static_cast<std::size_t>(stride);
        const int slots = per_sample != nullptr ? per_sample[s] : ploidy;
        for (int k = 0; k < slots; ++k) {
            const int bit = decodeAllele(v[k], k == 1);
            if (bit < 0) throwGenotypeError(which, bit, marker, names[s]);
        }
    }
    throw Exception(std::string("Error reading ") + which + " haplotypes for marker: " + marker.getMarkerID());
}

void checkReferenceCount(int n_values, int n_samples, int max_ploidy, const MarkerInfo& marker) {
    if (n_values <= 0)
        throw Exception("Error reading reference haplotypes for marker: " + marker.getMarkerID() +
                        ". GT field holds no values.");
    if (n_samples <= 0 || n_values / n_samples < max_ploidy)
        throw Exception("Error reading reference haplotypes for marker: " + marker.getMarkerID() + ". GT field holds " +
                        std::to_string(n_values) + " values for " + std::to_string(n_samples) +
                        " samples, fewer than the ploidy of the reference panel.");
}

}  // namespace vcf_input
