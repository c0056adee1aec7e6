#pragma once

// The GT values of VCF/BCF records turned into haplotype bits: the one layout of each file's
// values (GenotypeLayout) with its decoding rules and their messages, the panel's ploidy fixed
// at its first record, the record's own values read without htslib's int32 copy where htslib
// allows it, and the writer of consecutive bits of one matrix row.

#include <cstdint>
#include <string>
#include <vector>

#include <htslib/vcf.h>

#include "data/MarkerInfo.h"
#include "io/HtsHandles.h"

namespace vcf_input {

/// Outcome of decoding one GT value: the allele bit (0 REF, 1 ALT) or one of these.
constexpr int kMissing = -1;
constexpr int kUnphased = -2;
constexpr int kOtherAllele = -3;  ///< an allele index above 1, which no biallelic record has

/// Decodes one htslib GT value. A value whose allele field is 0 (".") or negative (htslib's
/// integer missing value, or padding where the sample must hold an allele) is missing; an
/// allele index other than 0 (REF) and 1 (ALT) is refused, since only biallelic records are
/// read and taking it for ALT would change the haplotypes silently; the second allele of a
/// sample (second_allele) must carry the phase bit.
inline int decodeAllele(int32_t value, bool second_allele) {
    const int32_t allele = value >> 1;  // arithmetic shift: negative values stay negative
    if (allele <= 0) return kMissing;
    if (allele > 2) return kOtherAllele;
    if (second_allele && (value & 1) == 0) return kUnphased;
    return allele == 2 ? 1 : 0;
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

/// How many GT values a target record must hold: a whole multiple of the target's haplotypes
/// at a shared marker with a VCF/BCF panel, exactly one per haplotype at a target-only marker
/// and at every marker with a panel in the own format.
enum class TargetCount { Multiple, ExactTargetOnly, ExactOwnFormat };

/// How the GT values of one file's records map onto haplotype columns: each sample, in header
/// order, gives as many consecutive columns as its ploidy, from the first values of its
/// stretch of the record (the record's value count divided by the sample count).
class GenotypeLayout {
public:
    /// The panel: the ploidies fixed at its first biallelic record hold at every record; a
    /// sample that shows another ploidy later stops the run, with `ploidy_advice` (what to do
    /// where the run's region meets a pseudo-autosomal boundary; may be empty) at the end.
    static GenotypeLayout panel(const std::vector<int>& ploidy, const std::vector<std::string>& names,
                                std::string ploidy_advice = std::string());
    /// The target: every one of its n_samples samples holds `ploidy` alleles at every record, a
    /// haploid sample in a diploid target and a sample with more alleles stop the run; a record
    /// wider than that holds only padding past each sample's alleles. In a haploid target, a
    /// sample that holds its allele twice (pseudo-diploid, phased or not) is read as that
    /// allele, and one holding two different alleles stops the run. `ploidy_advice` ends the
    /// messages of samples or records of another ploidy.
    static GenotypeLayout target(int n_samples, int ploidy, const std::vector<std::string>& names,
                                 std::string ploidy_advice = std::string());

    /// Throws Exception when a record's value count cannot be read with this layout: the panel
    /// needs at least one value per sample (fewer than a sample's ploidy is a change of ploidy,
    /// which decode() reports), the target what `rule` asks. The target's values (when given)
    /// let the message say what a refused record holds.
    void checkCount(int n_values, const MarkerInfo& marker, TargetCount rule = TargetCount::Multiple,
                    const int32_t* values = nullptr) const;

    /// Decodes one record's n_values GT values (a count that passed checkCount) into
    /// consecutive columns of row. Throws Exception naming marker and, where it applies, the
    /// sample at the first value that is missing, an allele index above 1, an unphased second
    /// allele, or a sample holding another number of alleles than its ploidy.
    void decode(const int32_t* values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const;
    /// The same for a panel record's values as the record stores them (raw.n_values passed
    /// checkCount): the same bits and the same errors as decode() on htslib's int32 form.
    void decode(const RawGenotypes& raw, const MarkerInfo& marker, BitRowWriter& row) const;

    int samples() const { return m_samples; }

private:
    GenotypeLayout(const char* which, int n_samples, int ploidy, const int* per_sample, bool panel,
                   const std::vector<std::string>& names, std::string ploidy_advice);
    template <typename Values>
    void decodeValues(Values values, int n_values, const MarkerInfo& marker, BitRowWriter& row) const;
    template <typename Values>
    bool holdsOneAlleleTwice(Values sample, int shown) const;
    template <typename Values>
    [[noreturn]] void throwFirstError(Values values, int stride, const MarkerInfo& marker) const;
    [[noreturn]] void throwCountError(const int32_t* values, int n_values, const MarkerInfo& marker,
                                      TargetCount rule) const;
    std::string sampleName(int s) const;

    const char* m_which;      ///< "reference" or "target", as the messages name the file
    int m_samples;
    int m_ploidy;             ///< the ploidy of every sample, or the largest of m_per_sample
    const int* m_per_sample;  ///< the ploidy of each sample when they differ, else null
    bool m_panel;             ///< the reference panel (its own count rule and messages), else the target
    const std::vector<std::string>* m_names;
    std::string m_ploidy_advice;  ///< appended to the errors of another ploidy; may be empty
};

}  // namespace vcf_input
