#pragma once

// What the window reader and the output stream share when they read the target file and
// a VCF/BCF reference panel together: the synchronised-reader set-up, the end-of-input
// check, the marker record of a delivered line and the GT decoding rules with their messages.

#include <cstdint>
#include <string>
#include <vector>

#include <htslib/synced_bcf_reader.h>
#include <htslib/vcf.h>

#include "data/MarkerInfo.h"
#include "io/HtsHandles.h"

namespace vcf_input {

/// Index of each file in the synchronised reader.
constexpr int kTarget = 0;
constexpr int kReference = 1;

/// Opens the target file (reader 0) and the panel (reader 1) over region, both through their
/// index, with records paired only when position and every allele agree. threads is the size
/// of htslib's decompression pool (none when 0). Throws Exception when the region cannot be
/// set or a file or its index cannot be opened.
BcfSrsPtr openPair(const std::string& target_file, const std::string& ref_file, const std::string& region,
                           int threads);

/// Opens the target file alone (reader 0) over region through its index, for a panel that is not
/// read with htslib. Same failures as openPair, each naming the target file.
BcfSrsPtr openTarget(const std::string& target_file, const std::string& region, int threads);

/// Called after every bcf_sr_next_line(): a file that stopped on a read error must not pass for
/// one at the end of its data, neither at the end of the pass nor while the other file goes on
/// delivering records alone. Throws Exception naming the file.
void checkReadErrors(const bcf_srs_t* reader);

/// bcf_sr_next_line() followed by checkReadErrors(): the number of files holding the next
/// record, 0 at the true end of the region.
inline int nextLine(bcf_srs_t* reader) {
    const int delivered = bcf_sr_next_line(reader);
    checkReadErrors(reader);
    return delivered;
}

/// Decodes the string fields (ID, alleles) of a delivered record; throws when htslib cannot.
void unpackStrings(bcf1_t* record, const std::string& file);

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

/// Throws the message of a missing or unphased value (status kMissing or kUnphased).
/// which is "reference" or "target"; sample names the sample whose second allele is unphased.
[[noreturn]] void throwGenotypeError(const char* which, int status, const MarkerInfo& marker,
                                     const std::string& sample);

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

private:
    unsigned char* m_row;
    uint64_t m_col;
};

/// Clears columns first_col .. n_cols - 1 of one row of bits (n_cols a multiple of 8).
void clearColumns(unsigned char* row, uint64_t first_col, uint64_t n_cols);

/// Decodes slots 0..ploidy-1 of each of n_samples samples whose values lie stride apart,
/// sample after sample, into out. ploidy is one count for every sample, or (per_sample not
/// null) entry s for sample s. Returns false when any value is missing or a second allele is
/// unphased; the bits are then incomplete and the caller raises the first such value's error
/// through throwFirstGenotypeError, which decodes the same values again one by one.
bool packAlleles(const int32_t* values, int n_samples, int stride, int ploidy, const int* per_sample,
                 BitRowWriter& out);

/// Throws the message of the first value that packAlleles rejects, in sample and slot order.
/// names holds the sample names of the file (reference or target, as which says).
[[noreturn]] void throwFirstGenotypeError(const char* which, const int32_t* values, int n_samples, int stride,
                                          int ploidy, const int* per_sample, const MarkerInfo& marker,
                                          const std::vector<std::string>& names);

/// A panel record must hold at least max_ploidy GT values for each of its n_samples samples.
void checkReferenceCount(int n_values, int n_samples, int max_ploidy, const MarkerInfo& marker);

}  // namespace vcf_input
