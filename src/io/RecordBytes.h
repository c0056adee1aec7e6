#pragma once

// The bytes htslib's record writer gives an output file for one record, made without the file:
// records can be made ready on other threads and written in order by one, and the file holds
// exactly what bcf_write() would have written. The sample columns of a VCF record can be made
// from the output's values directly, without the number formatting that costs most of
// vcf_format()'s time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/vcf.h>

namespace record_bytes {

/// Appends to `out` the bytes bcf_write() writes for `record` to a BCF file: the 32 bytes of
/// its lengths and fixed fields, then the record packed as bcf_write() packs it, through the
/// caller's record `scratch`. False where bcf_write() would fail (nothing appended then). A
/// VCF line is made from its parts instead (append_vcf_site(), append_vcf_samples()).
bool append_bcf(const bcf_hdr_t* header, bcf1_t* record, bcf1_t* scratch, std::vector<char>& out);

/// For a VCF file: the text line of a record that holds no sample values, up to its INFO
/// column and without the line's end, appended to `line` as vcf_format() writes it. False where
/// vcf_format() fails.
bool append_vcf_site(const bcf_hdr_t* header, const bcf1_t* record, kstring_t* line);

/// The text vcf_format() writes for the float values k / 1000 (k = 0 to 2000), made once by
/// htslib's own number formatter: every dosage and probability the output writes is such a
/// value, rounded to three decimals. Other values are formatted as vcf_format() does.
class Thousandths {
public:
    Thousandths();
    void append(float value, kstring_t* line) const;

private:
    std::vector<std::string> m_text;
};

/// The sample values of one output record: per sample `ploidy` phased allele codes (3 REF,
/// 5 ALT) and the dosage, and where given the ALT probabilities of the first and second
/// haplotype and the ploidy + 1 genotype probabilities.
struct SampleValues {
    int ploidy = 2;
    int n_samples = 0;
    const int32_t* gt = nullptr;
    const float* ds = nullptr;
    const float* ap1 = nullptr;  ///< null: no AP1 (nor AP2) field
    const float* ap2 = nullptr;  ///< null: no AP2 field
    const float* gp = nullptr;   ///< null: no GP field
};

/// Appends the FORMAT column and the sample columns of a record holding these values, with the
/// line's end, as vcf_format() writes a record whose FORMAT fields are GT, DS and, where given,
/// AP1, AP2 and GP, in this order.
void append_vcf_samples(const SampleValues& values, const Thousandths& numbers, kstring_t* line);

/// Writes the bytes of one record so made to `file` as bcf_write() does: a compressed VCF line
/// goes into a new block rather than straddle two, BCF bytes just go on, uncompressed VCF text
/// is written as it is. False on a failed write.
bool write(htsFile* file, const char* bytes, std::size_t n);

}  // namespace record_bytes
