// A panel record's GT values decoded where the record stores them (8, 16 or 32-bit integers)
// must give the same bits and the same errors as the same values converted by htslib to its
// int32 form. Records are built in memory with htslib, which picks the narrowest type that
// holds the values; the allele indices chosen force each of the three types, and are then
// set back to 1 where the record stores them, as a writer that stores GT values wider than it
// needs would leave them.
#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/GenotypeDecoding.h"
#include "io/HtsHandles.h"
#include "io/IoFixture.h"
#include "utils/Exception.h"

namespace {

using vcf_input::BitRowWriter;
using vcf_input::GenotypeLayout;
using vcf_input::RawGenotypes;

// One record of n samples over the given GT values, with its header.
struct GtRecord {
    std::vector<std::string> names;
    BcfHdrPtr header;
    Bcf1Ptr record{bcf_init()};

    GtRecord(int n_samples, std::vector<int32_t> values) {
        for (int s = 0; s < n_samples; ++s) names.push_back("R" + std::to_string(s));
        header = iotest::memoryHeader(
            {"##contig=<ID=20>", "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"}, names);
        record->rid = 0;
        record->pos = 99;
        bcf_update_alleles_str(header.get(), record.get(), "A,G");
        if (bcf_update_genotypes(header.get(), record.get(), values.data(), static_cast<int>(values.size())) != 0)
            throw std::runtime_error("genotypes");
    }
};

const MarkerInfo kMarker{0, "rs1", 100, "A", "G"};

template <typename T>
void storeIndexAsOne(unsigned char* bytes, int n, int index) {
    for (int i = 0; i < n; ++i) {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        if ((value >> 1) != index + 1) continue;
        value = static_cast<T>(bcf_gt_unphased(1) | (value & 1));
        std::memcpy(bytes + i * sizeof(T), &value, sizeof(T));
    }
}

// Sets allele index `index` to 1 in the GT values of record, where the record stores them and
// in the type it stores them in.
void storeIndexAsOne(const GtRecord& record, int index) {
    bcf_fmt_t* gt = bcf_get_fmt(record.header.get(), record.record.get(), "GT");
    if (gt == nullptr) throw std::runtime_error("no GT");
    const int n = gt->n * bcf_hdr_nsamples(record.header.get());
    switch (gt->type) {
    case BCF_BT_INT8: storeIndexAsOne<int8_t>(gt->p, n, index); break;
    case BCF_BT_INT16: storeIndexAsOne<int16_t>(gt->p, n, index); break;
    case BCF_BT_INT32: storeIndexAsOne<int32_t>(gt->p, n, index); break;
    default: throw std::runtime_error("GT type");
    }
}

// The bits of a decoded row, or the error it raised.
template <typename Decode>
std::string decoded(int n_haps, const Decode& decode) {
    std::vector<unsigned char> row((n_haps + 7) / 8 + 8, 0);
    BitRowWriter writer(row.data(), 0);
    try {
        decode(writer);
    } catch (const Exception& e) {
        return std::string("error: ") + e.what();
    }
    std::string bits;
    for (int h = 0; h < n_haps; ++h) bits += (row[h >> 3] >> (7 - (h & 7))) & 1 ? '1' : '0';
    return bits;
}

// How a record departs from a clean panel row.
enum class Fault {
    None,
    MissingAllele,
    MissingValue,
    UnphasedSecond,
    PaddingWithinPloidy,
    NegativeAllele,
    ThirdAllele,
};

struct Case {
    int n_samples;
    bool mixed;        ///< every third sample haploid, padded; else one ploidy for all
    bool haploid;      ///< one value per sample (ignored when mixed)
    int alt_index;     ///< the ALT allele's index in the values: 1, or large to widen the type
    Fault fault;
    uint32_t seed;
};

TEST(RawGenotypes, DecodeAsHtslibsInt32FormDoes) {
    const int sizes[] = {1, 3, 8, 13, 16, 31, 32, 33, 47, 64, 65, 100, 129, 200};
    const Fault faults[] = {Fault::None,           Fault::MissingAllele,       Fault::MissingValue,
                            Fault::UnphasedSecond, Fault::PaddingWithinPloidy, Fault::NegativeAllele,
                            Fault::ThirdAllele};
    int checked = 0, errors = 0, types_seen = 0;
    for (const int n : sizes)
        for (const int layout : {0, 1, 2})  // diploid, haploid, mixed
            for (const int alt_index : {1, 100, 20000})
                for (const Fault fault : faults)
                    for (uint32_t seed = 1; seed <= 3; ++seed) {
                        const Case c{n, layout == 2, layout == 1, alt_index, fault, seed};
                        std::mt19937 random(seed * 7919u + static_cast<uint32_t>(n));
                        std::vector<int> ploidy(n, c.haploid ? 1 : 2);
                        if (c.mixed)
                            for (int s = 0; s < n; s += 3) ploidy[s] = 1;
                        const int stride = c.haploid ? 1 : 2;
                        std::vector<int32_t> values;
                        std::vector<int> alleles;
                        for (int s = 0; s < n; ++s) {
                            for (int k = 0; k < stride; ++k) {
                                if (k >= ploidy[s]) {
                                    values.push_back(bcf_int32_vector_end);
                                    continue;
                                }
                                const int a = static_cast<int>(random() % 2);
                                alleles.push_back(a);
                                values.push_back(k == 1 ? bcf_gt_phased(a == 1 ? c.alt_index : 0)
                                                        : bcf_gt_unphased(a == 1 ? c.alt_index : 0));
                            }
                        }
                        if (fault != Fault::None) {
                            const int s = static_cast<int>(random() % n);
                            const int k = ploidy[s] == 2 && (fault == Fault::UnphasedSecond || random() % 2) ? 1 : 0;
                            int32_t& v = values[static_cast<std::size_t>(s) * stride + k];
                            switch (fault) {
                            case Fault::MissingAllele: v = k == 1 ? bcf_gt_phased(-1) : bcf_gt_missing; break;
                            case Fault::MissingValue: v = bcf_int32_missing; break;
                            case Fault::UnphasedSecond: v = bcf_gt_unphased(bcf_gt_allele(v)); break;
                            case Fault::PaddingWithinPloidy: v = bcf_int32_vector_end; break;
                            case Fault::NegativeAllele: v = -6; break;
                            case Fault::ThirdAllele: v = bcf_gt_unphased(2) | (v & 1); break;
                            case Fault::None: break;
                            }
                        }
                        SCOPED_TRACE(::testing::Message() << "samples " << n << ", layout " << layout << ", ALT index "
                                                          << alt_index << ", fault " << static_cast<int>(fault)
                                                          << ", seed " << seed);
                        GtRecord record(n, values);
                        if (alt_index != 1) storeIndexAsOne(record, alt_index);
                        RawGenotypes raw;
                        ASSERT_TRUE(vcf_input::rawGenotypes(record.header.get(), record.record.get(), raw));
                        // The widest value decides the type; the padding and the missing value fit
                        // every type.
                        int32_t widest = 0;
                        for (const int32_t v : values)
                            if (v != bcf_int32_vector_end && v != bcf_int32_missing) widest = std::max(widest, v);
                        EXPECT_EQ(raw.type,
                                  widest <= 127 ? BCF_BT_INT8 : widest <= 32767 ? BCF_BT_INT16 : BCF_BT_INT32);
                        types_seen |= 1 << raw.type;
                        Int32Buffer converted;
                        const int n_values = converted.readGenotypes(record.header.get(), record.record.get());
                        ASSERT_EQ(raw.n_values, n_values);

                        const GenotypeLayout panel = GenotypeLayout::panel(ploidy, record.names);
                        const int n_haps = static_cast<int>(alleles.size());
                        const std::string from_raw = decoded(n_haps, [&](BitRowWriter& row) {
                            panel.checkCount(raw.n_values, kMarker);
                            panel.decode(raw, kMarker, row);
                        });
                        const std::string from_int32 = decoded(n_haps, [&](BitRowWriter& row) {
                                panel.checkCount(n_values, kMarker);
                                panel.decode(converted.data, n_values, kMarker, row);
                            });
                        EXPECT_EQ(from_raw, from_int32);
                        if (fault == Fault::None) {
                            std::string expected;
                            for (const int a : alleles) expected += a ? '1' : '0';
                            EXPECT_EQ(from_raw, expected);
                        } else {
                            errors += from_raw.rfind("error: ", 0) == 0;
                        }
                        if (fault == Fault::ThirdAllele) {
                            EXPECT_NE(from_raw.find("holds allele 2, but a biallelic record"), std::string::npos)
                                << from_raw;
                        }
                        ++checked;
                    }
    EXPECT_EQ(types_seen, 1 << BCF_BT_INT8 | 1 << BCF_BT_INT16 | 1 << BCF_BT_INT32);
    // Most faults are errors (an unphased first allele, for one, is not).
    EXPECT_GT(errors, checked / 2);
}

TEST(RawGenotypes, RecordWithoutUsableGenotypesHasNone) {
    // GT declared as another type than String: htslib's int32 conversion refuses it too.
    BcfHdrPtr header = iotest::memoryHeader(
        {"##contig=<ID=20>", "##FORMAT=<ID=GT,Number=1,Type=Integer,Description=\"Genotype\">"}, {"R0"});
    Bcf1Ptr record(bcf_init());
    bcf_update_alleles_str(header.get(), record.get(), "A,G");
    const int32_t values[2] = {bcf_gt_unphased(0), bcf_gt_phased(1)};
    ASSERT_EQ(bcf_update_format_int32(header.get(), record.get(), "GT", values, 2), 0);
    RawGenotypes raw;
    EXPECT_FALSE(vcf_input::rawGenotypes(header.get(), record.get(), raw));
    Int32Buffer converted;
    EXPECT_LT(converted.readGenotypes(header.get(), record.get()), 0);

    // No GT field at all.
    GtRecord without(1, {bcf_gt_unphased(0), bcf_gt_phased(1)});
    ASSERT_EQ(bcf_update_genotypes(without.header.get(), without.record.get(), nullptr, 0), 0);
    EXPECT_FALSE(vcf_input::rawGenotypes(without.header.get(), without.record.get(), raw));
}

TEST(RawGenotypes, TargetLayoutIsNotReadFromRawValues) {
    GtRecord record(1, {bcf_gt_unphased(0), bcf_gt_phased(1)});
    RawGenotypes raw;
    ASSERT_TRUE(vcf_input::rawGenotypes(record.header.get(), record.record.get(), raw));
    const GenotypeLayout target = GenotypeLayout::target(1, 2, record.names);
    unsigned char row[1] = {0};
    BitRowWriter writer(row, 0);
    EXPECT_THROW(target.decode(raw, kMarker, writer), std::logic_error);
}

}  // namespace
