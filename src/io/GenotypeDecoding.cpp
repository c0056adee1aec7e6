#include "io/GenotypeDecoding.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/Exception.h"

namespace vcf_input {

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
// every reference-only marker of the output, so this loop is as hot as htslib's own.
//
// The loops test the values themselves, not their allele field (value >> 1): 0 and 1 are
// missing, 2 and 3 REF, 4 and 5 ALT (the odd one phased), 6 and above an allele beyond ALT, and
// negative values missing or padding. Every value of such a record is an allele its sample must
// hold, in the panel and in the target alike, so a first allele is good only in 2..5 and a
// second one only at 3 or 5: one subtraction and one mask per value leave a bit set for every
// fault (missing, padding within a sample's ploidy, an unphased second allele, an allele beyond
// ALT).
template <typename T>
bool packContiguous(GtValues<T> values, uint64_t n, bool diploid, BitRowWriter& out) {
    uint64_t c = 0;
    uint32_t bad = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i failed = zero;  // any bit set: a value failed
    if constexpr (sizeof(T) == 4) {
        // Sixteen values at a time; c stays even, so the second alleles are the odd lanes.
        const __m128i three = _mm_set1_epi32(3);
        const __m128i low = diploid ? _mm_set_epi32(3, 2, 3, 2) : _mm_set1_epi32(2);
        const __m128i outside = diploid ? _mm_set_epi32(~2, ~3, ~2, ~3) : _mm_set1_epi32(~3);
        for (; c + 16 <= n; c += 16) {
            __m128i alt[4];
            for (int q = 0; q < 4; ++q) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.bytes + 4 * (c + 4 * q)));
                alt[q] = _mm_cmpgt_epi32(v, three);
                failed = _mm_or_si128(failed, _mm_and_si128(_mm_sub_epi32(v, low), outside));
            }
            const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(alt[0], alt[1]), _mm_packs_epi32(alt[2], alt[3]));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            out.pushByte(kReversed.value[mask & 0xFFu]);
            out.pushByte(kReversed.value[mask >> 8]);
        }
    } else if constexpr (sizeof(T) == 1) {
        // The same tests on sixteen bytes (little-endian: the low byte of each 16-bit lane is
        // the first allele). Gives the ALT bits of the sixteen values, the first in the lowest
        // bit.
        const __m128i three = _mm_set1_epi8(3);
        const __m128i low = diploid ? _mm_set1_epi16(0x0302) : _mm_set1_epi8(2);
        const __m128i outside = diploid ? _mm_set1_epi16(static_cast<short>(0xFDFC)) : _mm_set1_epi8(~3);
        auto alt16 = [&](const unsigned char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            failed = _mm_or_si128(failed, _mm_and_si128(_mm_sub_epi8(v, low), outside));
            return static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, three)));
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
    bad |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(failed, zero))) ^ 0xFFFFu;
#endif
    for (; c + 8 <= n; c += 8) {
        const GtValues<T> v = values.from(c);
        unsigned byte = 0;
        for (int j = 0; j < 8; ++j) {
            const int32_t value = v[j];
            // The second alleles' phase bits are tested together below.
            bad |= (static_cast<uint32_t>(value) - 2u) & ~3u;
            byte = (byte << 1) | static_cast<unsigned>(value > 3);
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

// The start of the message of a target record whose values do not fit the target's
// haplotypes: too few or too many values, or a sample with more alleles than its ploidy.
std::string targetPloidyProblem(const MarkerInfo& marker) {
    return "Found missing data / ploidy problem in the target panel: " + marker.getMarkerID();
}

// The number of values a sample shows in its stretch of a record: those before the padding.
template <typename T>
int shownPloidy(GtValues<T> v, int stride) {
    int k = 0;
    while (k < stride && v[k] != GtValues<T>::vector_end) ++k;
    return k;
}

// A sample's first two values as VCF text writes them ("0|1", "1/0"); `.` for no allele.
template <typename T>
std::string pairText(GtValues<T> v) {
    const auto allele = [](int32_t value) {
        const int32_t index = (value >> 1) - 1;
        return index < 0 ? std::string(".") : std::to_string(index);
    };
    return allele(v[0]) + ((v[1] & 1) != 0 ? "|" : "/") + allele(v[1]);
}

}  // namespace

GenotypeLayout::GenotypeLayout(const char* which, int n_samples, int ploidy, const int* per_sample, bool panel,
                               const std::vector<std::string>& names, std::string ploidy_advice)
    : m_which(which),
      m_samples(n_samples),
      m_ploidy(ploidy),
      m_per_sample(per_sample),
      m_panel(panel),
      m_names(&names),
      m_ploidy_advice(std::move(ploidy_advice)) {}

GenotypeLayout GenotypeLayout::panel(const std::vector<int>& ploidy, const std::vector<std::string>& names,
                                     std::string ploidy_advice) {
    const int largest = ploidy.empty() ? 0 : *std::max_element(ploidy.begin(), ploidy.end());
    // A panel of one ploidy is decoded as one run of values; a mixed one sample by sample.
    const bool uniform = std::all_of(ploidy.begin(), ploidy.end(), [largest](int p) { return p == largest; });
    return GenotypeLayout("reference", static_cast<int>(ploidy.size()), largest, uniform ? nullptr : ploidy.data(),
                          true, names, std::move(ploidy_advice));
}

GenotypeLayout GenotypeLayout::target(int n_samples, int ploidy, const std::vector<std::string>& names,
                                      std::string ploidy_advice) {
    return GenotypeLayout("target", n_samples, ploidy, nullptr, false, names, std::move(ploidy_advice));
}

std::string GenotypeLayout::sampleName(int s) const {
    return s < static_cast<int>(m_names->size()) ? (*m_names)[s] : "#" + std::to_string(s + 1);
}

void GenotypeLayout::checkCount(int n_values, const MarkerInfo& marker, TargetCount rule,
                                const int32_t* values) const {
    if (!m_panel) {
        const int n_haps = m_samples * m_ploidy;
        if (n_values <= 0 || n_haps <= 0 || n_values % n_haps != 0 ||
            (rule != TargetCount::Multiple && n_values != n_haps))
            throwCountError(values, n_values, marker, rule);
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

// The message keeps its first sentence, which callers may look for, and says what the record
// holds against the target's ploidy where that is the cause: a haploid target written with two
// values per sample (a padded BCF subset, pseudo-diploid calls) where one is required, or a
// haploid one read as diploid.
void GenotypeLayout::throwCountError(const int32_t* values, int n_values, const MarkerInfo& marker,
                                     TargetCount rule) const {
    const std::string problem = targetPloidyProblem(marker);
    const int stride = m_samples > 0 && n_values > 0 && n_values % m_samples == 0 ? n_values / m_samples : 0;
    if (m_ploidy == 1 && stride > 1 && rule != TargetCount::Multiple) {
        // What fills the second slots: padding (a BCF subset) or alleles (pseudo-diploid calls).
        std::string holds;
        if (values != nullptr) {
            holds = ", every sample's values after its first being padding";
            const GtValues<int32_t> all{reinterpret_cast<const unsigned char*>(values)};
            for (int s = 0; s < m_samples; ++s) {
                const uint64_t first = static_cast<uint64_t>(s) * static_cast<uint64_t>(stride);
                const int shown = shownPloidy(all.from(first), stride);
                if (shown > 1) {
                    holds = ", sample " + sampleName(s) + " holding " + std::to_string(shown) + " alleles";
                    break;
                }
            }
        }
        throw Exception(problem + ". The record holds " + std::to_string(stride) +
                        " GT values per sample where the target is haploid (--haploid)" + holds + "; " +
                        (rule == TargetCount::ExactOwnFormat
                             ? "with a panel in the own format, every marker needs exactly one per sample"
                             : "a marker that the panel does not hold needs exactly one per sample") +
                        ". Write the haploid samples with one value each, for example as VCF text." + m_ploidy_advice);
    }
    if (m_ploidy == 2 && stride == 1)
        throw Exception(problem +
                        ". The record holds 1 GT value per sample where the target is diploid: a haploid target is "
                        "imputed with --haploid." +
                        m_ploidy_advice);
    throw Exception(problem);
}

void GenotypeLayout::decode(const int32_t* values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const {
    decodeValues(GtValues<int32_t>{reinterpret_cast<const unsigned char*>(values)}, n_values, marker, row);
}

void GenotypeLayout::decode(const RawGenotypes& raw, const MarkerInfo& marker, BitRowWriter& row) const {
    // Only the panel is read here: its rows are decoded again at every reference-only marker of
    // the output. A target record is decoded once, in htslib's int32 form.
    if (!m_panel) throw std::logic_error("GT values of a target record are read through htslib's int32 form");
    const auto* bytes = static_cast<const unsigned char*>(raw.values);
    switch (raw.type) {
    case BCF_BT_INT8: return decodeValues(GtValues<int8_t>{bytes}, raw.n_values, marker, row);
    case BCF_BT_INT16: return decodeValues(GtValues<int16_t>{bytes}, raw.n_values, marker, row);
    case BCF_BT_INT32: return decodeValues(GtValues<int32_t>{bytes}, raw.n_values, marker, row);
    default: throw std::logic_error("GT values of type " + std::to_string(raw.type) + " cannot be decoded");
    }
}

// A sample of a haploid target written as a pseudo-diploid call: its one allele twice, phased
// or not (males on X from tools that write every sample diploid). Its first value is tested as
// the allele it is read as.
template <typename Values>
bool GenotypeLayout::holdsOneAlleleTwice(Values sample, int shown) const {
    return !m_panel && m_ploidy == 1 && shown == 2 && decodeAllele(sample[1], false) >= 0 &&
           (sample[0] >> 1) == (sample[1] >> 1);
}

template <typename Values>
void GenotypeLayout::decodeValues(Values values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const {
    const int stride = n_values / m_samples;
    if (stride < m_ploidy) throwFirstError(values, stride, marker);  // only a panel gets here
    if (m_per_sample == nullptr && stride == m_ploidy && (m_ploidy == 1 || m_ploidy == 2)) {
        const uint64_t n = static_cast<uint64_t>(m_samples) * static_cast<uint64_t>(m_ploidy);
        if (!packContiguous(values, n, m_ploidy == 2, row)) throwFirstError(values, stride, marker);
        return;
    }
    // A sample's stretch holds exactly as many alleles as its ploidy, then nothing but padding.
    for (int s = 0; s < m_samples; ++s) {
        const Values v = values.from(static_cast<uint64_t>(s) * static_cast<uint64_t>(stride));
        const int slots = m_per_sample != nullptr ? m_per_sample[s] : m_ploidy;
        const int shown = shownPloidy(v, stride);
        if (shown != slots && !holdsOneAlleleTwice(v, shown)) throwFirstError(values, stride, marker);
        for (int k = 0; k < slots; ++k) {
            const int bit = decodeAllele(v[k], k == 1);
            if (bit < 0) throwFirstError(values, stride, marker);
            row.push(static_cast<unsigned>(bit));
        }
    }
}

// Goes over the values again, one by one in sample and slot order, for the first one that the
// decoding refused.
template <typename Values>
void GenotypeLayout::throwFirstError(Values values, int stride, const MarkerInfo& marker) const {
    const std::string prefix = std::string("Error reading ") + m_which + " haplotypes for marker: " + marker.getMarkerID();
    const auto testAllele = [&](int32_t value, bool second_allele, int s) {
        const int bit = decodeAllele(value, second_allele);
        if (bit == kMissing) throw Exception(prefix + ". GT field contains missing data.");
        if (bit == kOtherAllele)
            throw Exception(prefix + ". Sample " + sampleName(s) + " holds allele " + std::to_string((value >> 1) - 1) +
                            ", but a biallelic record has only alleles 0 (REF) and 1 (ALT).");
        if (bit == kUnphased) throw Exception(prefix + ". Marker is not phased for sample " + sampleName(s) + ".");
    };
    for (int s = 0; s < m_samples; ++s) {
        const Values v = values.from(static_cast<uint64_t>(s) * static_cast<uint64_t>(stride));
        const int slots = m_per_sample != nullptr ? m_per_sample[s] : m_ploidy;
        const int shown = shownPloidy(v, stride);
        for (int k = 0; k < slots && k < shown; ++k) testAllele(v[k], k == 1, s);
        if (shown == slots) continue;
        if (m_panel)
            throw Exception(prefix + ". The ploidy of sample " + sampleName(s) + " changes from " +
                            std::to_string(slots) + " at the first record of the panel to " + std::to_string(shown) +
                            "." + m_ploidy_advice);
        // A sample without a single allele: its GT was dropped from its column, or holds only
        // padding.
        if (shown == 0) throw Exception(prefix + ". GT field contains missing data.");
        // Fewer alleles than a target of ploidy 1 or 2 holds: a haploid sample among diploid ones.
        if (shown < slots)
            throw Exception(prefix + ". Sample " + sampleName(s) +
                            " holds 1 allele where the target is diploid: haploid and diploid samples are imputed as "
                            "separate targets (--haploid for the haploid ones)." +
                            m_ploidy_advice);
        if (m_ploidy == 1 && shown == 2) {
            // The second value of a pseudo-diploid call is an allele like the first, whatever
            // its phase; two different ones are a heterozygous call, whose first allele alone
            // would lose the other.
            testAllele(v[1], false, s);
            if (holdsOneAlleleTwice(v, shown)) continue;
            throw Exception(prefix + ". Sample " + sampleName(s) + " holds two different alleles (" + pairText(v) +
                            ") where the target is haploid (--haploid): correct the call, or impute the samples that "
                            "hold two alleles as diploid, without --haploid." +
                            m_ploidy_advice);
        }
        if (m_ploidy == 1)
            throw Exception(targetPloidyProblem(marker) + ". Sample " + sampleName(s) + " holds " +
                            std::to_string(shown) + " alleles where the target is haploid (--haploid)." +
                            m_ploidy_advice);
        throw Exception(targetPloidyProblem(marker));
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
