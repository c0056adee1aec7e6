// An allele index above 1 in a GT value of a biallelic record is refused, naming the sample that
// holds it, by every way a record's values are decoded: the vector loops of 64, 16 and 8
// values and the value-by-value tail of a one-ploidy row, the sample-by-sample loop of a mixed
// panel or of a target whose records hold more values than its ploidy, in the 8, 16 and 32-bit
// values a panel record stores and in htslib's int32 form a target is read in. Well-formed
// values, padding after a sample's alleles included, still give the bits they gave, and the
// other faults of a value are refused: missing values, padding or htslib's integer missing
// value where an allele must be, an unphased second allele, and a target sample that holds
// fewer or more alleles than the target's ploidy (but for a haploid sample's allele written
// twice).
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/GenotypeDecoding.h"
#include "utils/Exception.h"

namespace {

using vcf_input::BitRowWriter;
using vcf_input::GenotypeLayout;
using vcf_input::RawGenotypes;

const MarkerInfo kMarker{0, "rs1", 100, "A", "G"};
const std::string kKey = "100_A_G";

// How one file's records are laid out.
struct Road {
    const char* name;
    bool panel;
    int ploidy;  ///< of the layout
    int stride;  ///< values per sample in a record
    bool mixed;  ///< panel: every third sample haploid, padded
};

const Road kRoads[] = {
    {"panel_haploid", true, 1, 1, false},   {"panel_diploid", true, 2, 2, false},
    {"panel_mixed", true, 2, 2, true},      {"target_haploid", false, 1, 1, false},
    {"target_diploid", false, 2, 2, false}, {"target_haploid_from_diploid_records", false, 1, 2, false},
};

// One record's values, and the haplotype bits they stand for.
struct Values {
    std::vector<int32_t> gt;  ///< htslib's int32 form
    std::vector<int> ploidy;  ///< of each sample, in the layout
    std::string bits;
};

// Random REF and ALT alleles, the second of a sample phased; each sample holds as many as its
// ploidy, padded to the record's stride.
Values wellFormed(const Road& road, int n_samples, std::mt19937& random) {
    Values v;
    for (int s = 0; s < n_samples; ++s) {
        const int shown = road.mixed && s % 3 == 0 ? 1 : road.ploidy;
        v.ploidy.push_back(road.mixed && s % 3 == 0 ? 1 : road.ploidy);
        for (int k = 0; k < road.stride; ++k) {
            const int a = static_cast<int>(random() % 2);
            if (k >= shown) {
                v.gt.push_back(bcf_int32_vector_end);
                if (k < v.ploidy.back()) v.bits += '0';
                continue;
            }
            v.gt.push_back(k == 1 ? bcf_gt_phased(a) : bcf_gt_unphased(a));
            if (k < v.ploidy.back()) v.bits += a ? '1' : '0';
        }
    }
    return v;
}

// The values in the type `type` as a record stores them.
std::vector<unsigned char> stored(const std::vector<int32_t>& gt, int type) {
    const std::size_t size = type == BCF_BT_INT8 ? 1 : type == BCF_BT_INT16 ? 2 : 4;
    std::vector<unsigned char> bytes(gt.size() * size);
    for (std::size_t i = 0; i < gt.size(); ++i) {
        const int32_t v = gt[i];
        const bool end = v == bcf_int32_vector_end;
        const bool missing = v == bcf_int32_missing;
        if (type == BCF_BT_INT8) {
            const int8_t narrow = end ? bcf_int8_vector_end : missing ? bcf_int8_missing : static_cast<int8_t>(v);
            std::memcpy(&bytes[i], &narrow, 1);
        } else if (type == BCF_BT_INT16) {
            const int16_t narrow = end ? bcf_int16_vector_end : missing ? bcf_int16_missing : static_cast<int16_t>(v);
            std::memcpy(&bytes[2 * i], &narrow, 2);
        } else {
            std::memcpy(&bytes[4 * i], &v, 4);
        }
    }
    return bytes;
}

// Decodes the values from column first_col of a row whose earlier columns hold 1 0 1 1 0 ...;
// gives the bits from first_col on, or the error.
std::string decode(const Road& road, const Values& v, int type, int first_col) {
    const int n_samples = static_cast<int>(v.ploidy.size());
    std::vector<std::string> names;
    for (int s = 0; s < n_samples; ++s) names.push_back((road.panel ? "R" : "T") + std::to_string(s));
    std::vector<unsigned char> row((first_col + v.bits.size() + 7) / 8 + 16, 0);
    for (int c = 0; c < first_col; ++c)
        if (c % 3 != 1) row[c >> 3] |= static_cast<unsigned char>(0x80u >> (c & 7));
    const std::vector<unsigned char> before(row.begin(), row.begin() + first_col / 8 + 1);
    BitRowWriter writer(row.data(), static_cast<uint64_t>(first_col));
    const int n_values = static_cast<int>(v.gt.size());
    try {
        if (road.panel) {
            const GenotypeLayout layout = GenotypeLayout::panel(v.ploidy, names);
            const std::vector<unsigned char> bytes = stored(v.gt, type);
            layout.checkCount(n_values, kMarker);
            layout.decode(RawGenotypes{type, n_values, bytes.data()}, kMarker, writer);
        } else {
            const GenotypeLayout layout = GenotypeLayout::target(n_samples, road.ploidy, names);
            layout.checkCount(n_values, kMarker);
            layout.decode(v.gt.data(), n_values, kMarker, writer);
        }
    } catch (const Exception& e) {
        return std::string("error: ") + e.what();
    }
    if (writer.column() != first_col + v.bits.size()) return "wrote " + std::to_string(writer.column()) + " columns";
    for (int c = 0; c < first_col; ++c)
        if (((row[c >> 3] >> (7 - (c & 7))) & 1) != ((before[c >> 3] >> (7 - (c & 7))) & 1))
            return "column " + std::to_string(c) + " before the first changed";
    std::string bits;
    for (std::size_t c = first_col; c < first_col + v.bits.size(); ++c)
        bits += (row[c >> 3] >> (7 - (c & 7))) & 1 ? '1' : '0';
    return bits;
}

std::string thirdAllele(const Road& road, int s, int index) {
    return std::string("error: Error reading ") + (road.panel ? "reference" : "target") +
           " haplotypes for marker: " + kKey + ". Sample " + (road.panel ? "R" : "T") + std::to_string(s) +
           " holds allele " + std::to_string(index) + ", but a biallelic record has only alleles 0 (REF) and 1 (ALT).";
}

// Sample counts whose values reach every loop: with 1 or 2 values a sample, rows of 1 to 202
// values make whole 64-value blocks, 16 and 8-value blocks after them, and tails.
const int kSampleCounts[] = {1, 3, 4, 5, 8, 9, 12, 13, 31, 32, 33, 36, 40, 41, 64, 65, 72, 101};

// Calls place(road, type, first_col, good, s, k) at every value k of every sample s of a small
// well-formed record, and of a spread of samples of a larger one, for every road, value type,
// sample count and first column, once the record's own bits have been checked.
template <typename Place>
void atEveryPlace(const Place& place) {
    for (const Road& road : kRoads)
        for (const int type : {BCF_BT_INT8, BCF_BT_INT16, BCF_BT_INT32}) {
            if (!road.panel && type != BCF_BT_INT32) continue;  // a target is read in htslib's int32 form
            for (const int n : kSampleCounts)
                for (const int first_col : {0, 5}) {
                    std::mt19937 random(static_cast<uint32_t>(n * 131 + first_col));
                    const Values good = wellFormed(road, n, random);
                    SCOPED_TRACE(::testing::Message() << road.name << ", type " << type << ", samples " << n
                                                      << ", first column " << first_col);
                    ASSERT_EQ(decode(road, good, type, first_col), good.bits);
                    for (int s = 0; s < n; s += n <= 40 ? 1 : 7)
                        for (int k = 0; k < road.stride; ++k) {
                            SCOPED_TRACE(::testing::Message() << "sample " << s << ", value " << k);
                            place(road, type, first_col, good, s, k);
                        }
                }
        }
}

TEST(AlleleIndex, ThirdAlleleIsRefusedNamingItsSampleOnEveryPath) {
    int refused = 0;
    atEveryPlace([&](const Road& road, int type, int first_col, const Values& good, int s, int k) {
        const int n = static_cast<int>(good.ploidy.size());
        Values bad = good;
        int32_t& value = bad.gt[static_cast<std::size_t>(s) * road.stride + k];
        if (value == bcf_int32_vector_end) return;
        // The phase of the value kept: only its allele index is wrong.
        value = bcf_gt_unphased(2) | (value & 1);
        // A later sample with another wrong index must not be the one named.
        if (s + 1 < n) bad.gt[static_cast<std::size_t>(s + 1) * road.stride] = bcf_gt_unphased(3);
        EXPECT_EQ(decode(road, bad, type, first_col), thirdAllele(road, s, 2));
        ++refused;
    });
    EXPECT_GT(refused, 2000);
}

// The faults refused before allele indices were tested still are, with the same messages,
// wherever they fall.
TEST(AlleleIndex, OtherFaultsAreRefusedAsBeforeOnEveryPath) {
    int refused = 0;
    atEveryPlace([&](const Road& road, int type, int first_col, const Values& good, int s, int k) {
        const std::size_t at = static_cast<std::size_t>(s) * road.stride + k;
        if (good.gt[at] == bcf_int32_vector_end || k >= road.ploidy) return;
        const std::string prefix = std::string("error: Error reading ") + (road.panel ? "reference" : "target") +
                                   " haplotypes for marker: " + kKey + ". ";
        const std::string sample = (road.panel ? "R" : "T") + std::to_string(s);
        Values missing = good;
        missing.gt[at] = k == 1 ? bcf_gt_phased(-1) : bcf_gt_missing;
        EXPECT_EQ(decode(road, missing, type, first_col), prefix + "GT field contains missing data.");
        ++refused;
        if (k == 1) {
            Values unphased = good;
            unphased.gt[at] &= ~1;
            EXPECT_EQ(decode(road, unphased, type, first_col),
                      prefix + "Marker is not phased for sample " + sample + ".");
            ++refused;
        }
        if (road.panel && k + 1 == good.ploidy[s]) {
            // Padding within a panel sample's ploidy: a change of its ploidy.
            Values padded = good;
            padded.gt[at] = bcf_int32_vector_end;
            EXPECT_EQ(decode(road, padded, type, first_col),
                      prefix + "The ploidy of sample " + sample + " changes from " + std::to_string(good.ploidy[s]) +
                          " at the first record of the panel to " + std::to_string(k) + ".");
            ++refused;
        }
    });
    EXPECT_GT(refused, 3000);
}

// A sample whose GT holds no allele (a GT dropped from a VCF sample's column reads as htslib's
// integer missing value then padding; a BCF sample may hold padding alone) would read REF, a
// haploid sample in a diploid target REF as its second allele, and a second allele of a haploid
// target's sample other than its first would be lost: each is refused wherever it falls, the
// first in sample order named.
TEST(AlleleIndex, ValuesThatAreNoAllelesOfTheSampleAreRefusedOnEveryPath) {
    int refused = 0;
    atEveryPlace([&](const Road& road, int type, int first_col, const Values& good, int s, int k) {
        const int n = static_cast<int>(good.ploidy.size());
        const std::size_t first = static_cast<std::size_t>(s) * road.stride;
        const std::string prefix = std::string("error: Error reading ") + (road.panel ? "reference" : "target") +
                                   " haplotypes for marker: " + kKey + ". ";
        const std::string missing = prefix + "GT field contains missing data.";
        // A later sample that holds no allele at all must not be the one named.
        const auto withLaterFault = [&](Values bad) {
            if (s + 1 < n)
                for (int j = 0; j < road.stride; ++j) bad.gt[first + road.stride + j] = bcf_int32_vector_end;
            return bad;
        };
        if (k < good.ploidy[s]) {
            Values integer_missing = good;
            integer_missing.gt[first + k] = bcf_int32_missing;
            EXPECT_EQ(decode(road, withLaterFault(integer_missing), type, first_col), missing);
            ++refused;
        }
        if (road.panel || k >= road.ploidy) {
            if (!road.panel) {
                // A second allele where a haploid sample's padding belongs, phased or not: its
                // allele again (a pseudo-diploid call) reads as that allele, and leaves the
                // later sample's fault to be named; another allele is a heterozygous call.
                const bool first_is_alt = good.gt[first] >> 1 == 2;
                for (const int32_t second : {bcf_gt_phased(1), bcf_gt_unphased(1)}) {
                    Values more = good;
                    more.gt[first + k] = second;
                    const std::string expected =
                        first_is_alt ? (s + 1 < n ? missing : good.bits)
                                     : prefix + "Sample T" + std::to_string(s) + " holds two different alleles (0" +
                                           ((second & 1) != 0 ? "|" : "/") +
                                           "1) where the target is haploid (--haploid): correct the call, or impute "
                                           "the samples that hold two alleles as diploid, without --haploid.";
                    EXPECT_EQ(decode(road, withLaterFault(more), type, first_col), expected);
                    ++refused;
                }
            }
            return;
        }
        // The target sample's alleles end before slot k, as htslib pads a shorter sample.
        Values fewer = good;
        for (int j = k; j < road.stride; ++j) fewer.gt[first + j] = bcf_int32_vector_end;
        EXPECT_EQ(decode(road, withLaterFault(fewer), type, first_col),
                  k == 0 ? missing
                         : prefix + "Sample T" + std::to_string(s) +
                               " holds 1 allele where the target is diploid: haploid and diploid samples are imputed "
                               "as separate targets (--haploid for the haploid ones).");
        ++refused;
        if (k == 0) {
            // A GT dropped from the sample's column.
            Values dropped = fewer;
            dropped.gt[first] = bcf_int32_missing;
            EXPECT_EQ(decode(road, withLaterFault(dropped), type, first_col), missing);
            ++refused;
        }
    });
    EXPECT_GT(refused, 3000);
}

// Index 2 (the values 6 and 7, next to ALT's 4 and 5) and the largest index each type holds,
// at every place of a row of ALT alleles of 64 + 16 + 8 + 4 values.
TEST(AlleleIndex, EveryIndexAboveOneIsRefusedAndAltIsNot) {
    const Road diploid = kRoads[1];
    const Road target = kRoads[4];
    struct Index {
        int type;
        int index;
    };
    const Index indices[] = {{BCF_BT_INT8, 2}, {BCF_BT_INT8, 62}, {BCF_BT_INT16, 2}, {BCF_BT_INT16, 16382},
                             {BCF_BT_INT32, 2}, {BCF_BT_INT32, 1 << 29}};
    std::mt19937 random(7);
    Values all_alt = wellFormed(diploid, 46, random);
    for (std::size_t i = 0; i < all_alt.gt.size(); ++i) all_alt.gt[i] = i % 2 ? bcf_gt_phased(1) : bcf_gt_unphased(1);
    all_alt.bits.assign(all_alt.gt.size(), '1');
    for (const Index& at : indices)
        for (std::size_t i = 0; i < all_alt.gt.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "type " << at.type << ", index " << at.index << ", value " << i);
            Values bad = all_alt;
            bad.gt[i] = (i % 2 ? bcf_gt_phased(at.index) : bcf_gt_unphased(at.index));
            const int s = static_cast<int>(i / 2);
            EXPECT_EQ(decode(diploid, bad, at.type, 0), thirdAllele(diploid, s, at.index));
            if (at.type == BCF_BT_INT32) {
                EXPECT_EQ(decode(target, bad, at.type, 3), thirdAllele(target, s, at.index));
            }
        }
    EXPECT_EQ(decode(diploid, all_alt, BCF_BT_INT8, 0), all_alt.bits);
    EXPECT_EQ(decode(target, all_alt, BCF_BT_INT32, 3), all_alt.bits);
}

// The first fault of a record in sample and value order is the one named, whatever its kind.
TEST(AlleleIndex, FirstFaultOfTheRecordIsNamed) {
    const int32_t ref = bcf_gt_unphased(0), alt = bcf_gt_phased(1), third = bcf_gt_unphased(2);
    struct Case {
        const char* name;
        std::vector<int32_t> gt;  // samples 0 .. 2, diploid
        std::string panel_error;  // after "...marker: KEY. "
    };
    const std::string holds = "Sample R1 holds allele 2, but a biallelic record has only alleles 0 (REF) and 1 (ALT).";
    const Case cases[] = {
        {"missing_before", {bcf_gt_missing, alt, third, alt, ref, alt}, "GT field contains missing data."},
        {"unphased_before", {ref, bcf_gt_unphased(1), third, alt, ref, alt}, "Marker is not phased for sample R0."},
        {"missing_after", {ref, alt, third, alt, bcf_gt_missing, alt}, holds},
        {"unphased_in_the_same_sample", {ref, alt, third, bcf_gt_unphased(0), ref, alt}, holds},
        {"unphased_third_allele", {ref, alt, ref, bcf_gt_unphased(2), ref, alt}, holds},
        {"padding_after", {ref, alt, third, alt, ref, bcf_int32_vector_end}, holds},
    };
    for (const Case& c : cases)
        for (const int type : {BCF_BT_INT8, BCF_BT_INT16, BCF_BT_INT32}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", type " << type);
            Values v;
            v.gt = c.gt;
            v.ploidy = {2, 2, 2};
            v.bits = "000000";
            EXPECT_EQ(decode(kRoads[1], v, type, 0),
                      std::string("error: Error reading reference haplotypes for marker: ") + kKey + ". " +
                          c.panel_error);
        }
}

}  // namespace
