// Probability packing: the layout-2 writer (rounding, bit stream, missing samples, ploidy
// range, phased flag) and the layout-1 writer. Its errors are in ProbabilityWriterErrorTest.cpp.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "BgenTestHelpers.h"
#include "genio/bgen/BGenError.h"
#include "genio/bgen/ProbabilityDataWriter.h"

namespace {

using genio::byte_t;
using genio::MissingValue;
using genio::bgen::BGenError;
using genio_test::bytes;
using genio_test::Bytes;
using genio_test::kTolerance;

// One sample of a block: how it is given to the writer.
struct SampleInput {
    // eValues gives the listed values, eMissingValues gives MissingValue() for each entry, and
    // eNoEntries skips set_number_of_entries entirely.
    enum Kind { eValues, eMissingValues, eNoEntries } kind;
    std::uint32_t ploidy;
    std::vector<double> values;
    genio::OrderType order = genio::ePerUnorderedGenotype;
};

SampleInput values(std::uint32_t ploidy, std::vector<double> v) {
    return SampleInput{SampleInput::eValues, ploidy, std::move(v)};
}
SampleInput phased(std::uint32_t ploidy, std::vector<double> v) {
    return SampleInput{SampleInput::eValues, ploidy, std::move(v), genio::ePerPhasedHaplotypePerAllele};
}
SampleInput missing(std::uint32_t ploidy) {
    // The zeros only set the entry count to ploidy + 1; the writer never sees them as values.
    return SampleInput{SampleInput::eMissingValues, ploidy, std::vector<double>(ploidy + 1, 0.0)};
}
SampleInput no_entries() {
    // Ploidy 0 and no values. write_layout2 only opens the sample.
    return SampleInput{SampleInput::eNoEntries, 0, {}};
}

// Writes one biallelic block with the layout-2 writer into a buffer sized as the block writer
// sizes it, and returns the probability data.
Bytes write_layout2(int bits, const std::vector<SampleInput>& samples) {
    const std::uint32_t n = static_cast<std::uint32_t>(samples.size());
    // Room for the n + 10 header bytes, plus 15·bits·n bits of data rounded up to whole bytes.
    Bytes buffer(n + 10 + (15 * std::size_t(bits) * n + 7) / 8, 0);
    genio::bgen::v12::ProbabilityDataWriter writer(static_cast<std::uint8_t>(bits), kTolerance);
    writer.initialise(n, 2, buffer.data(), buffer.data() + buffer.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // set_sample returns a flag, which must be true for every sample in order.
        EXPECT_TRUE(writer.set_sample(i));
        const SampleInput& s = samples[i];
        if (s.kind == SampleInput::eNoEntries) {
            continue;
        }
        writer.set_number_of_entries(s.ploidy, static_cast<std::uint32_t>(s.values.size()), s.order,
                                     genio::eProbability);
        for (std::uint32_t k = 0; k < s.values.size(); ++k) {
            if (s.kind == SampleInput::eMissingValues) {
                writer.set_value(k, MissingValue());
            } else {
                writer.set_value(k, s.values[k]);
            }
        }
    }
    writer.finalise();
    // repr() gives the begin and end of the written data, and the begin must be the buffer's
    // start.
    const auto range = writer.repr();
    EXPECT_EQ(buffer.data(), range.first);
    return Bytes(range.first, range.second);
}

struct BlockCase {
    const char* name;
    friend void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }
    int bits;
    std::vector<SampleInput> samples;
    Bytes expected;
};

class Layout2Block : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Layout2Block, IsByteExact) {
    EXPECT_EQ(GetParam().expected, write_layout2(GetParam().bits, GetParam().samples));
}

// Header bytes: a 4-byte sample count, 2-byte allele count, minimum and maximum ploidy, one byte
// per sample (0x80 marks missing, so 0x82 is missing diploid), the phased flag and the bit count.
// Only all but the last value of each group is stored. With no samples the range is 0,0 and the
// phased flag is 1. In PhasedDiploid, 0.25·255 rounds to 0x40 and 1.0 gives 0xFF. In SixteenBits,
// 65535/3 = 0x5555.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout2Block,
    ::testing::Values(
        // 127.5 and 127.5: one goes up, and with equal fractions the lower index wins.
        BlockCase{"DiploidHalfHalfZero", 8, {values(2, {0.5, 0.5, 0.0})},
                  bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 0, 8, 0x80, 0x7F})},
        // 63.75 and 191.25 become 64 and 191; no diploid sample, so the block is phased.
        BlockCase{"HaploidQuarter", 8, {values(1, {0.25, 0.75})},
                  bytes({1, 0, 0, 0, 2, 0, 1, 1, 1, 1, 8, 0x40})},
        // 5 in bits 0-2 and 2 in bits 3-5.
        BlockCase{"ThreeBitPacking", 3, {values(2, {5.0 / 7, 2.0 / 7, 0.0})},
                  bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 0, 3, 0x15})},
        BlockCase{"AllZeroDiploidIsMissing", 8, {values(2, {0.0, 0.0, 0.0})},
                  bytes({1, 0, 0, 0, 2, 0, 2, 2, 0x82, 0, 8, 0, 0})},
        BlockCase{"MissingValuesAreStoredAsZeros", 8, {missing(2), values(2, {0.0, 1.0, 0.0})},
                  bytes({2, 0, 0, 0, 2, 0, 2, 2, 0x82, 2, 0, 8, 0, 0, 0, 0xFF})},
        BlockCase{"NoSamples", 8, {}, bytes({0, 0, 0, 0, 2, 0, 0, 0, 1, 8})},
        // A sample left without entries is missing with ploidy 0 and leaves the range alone.
        BlockCase{"SampleWithoutEntries", 8, {no_entries(), values(2, {1.0, 0.0, 0.0})},
                  bytes({2, 0, 0, 0, 2, 0, 2, 2, 0x80, 2, 0, 8, 0xFF, 0x00})},
        BlockCase{"MixedPloidiesSetTheRange", 8, {values(1, {1.0, 0.0}), values(2, {0.0, 1.0, 0.0})},
                  bytes({2, 0, 0, 0, 2, 0, 1, 2, 1, 2, 0, 8, 0xFF, 0x00, 0xFF})},
        // One group per haplotype; each stores its first allele's probability.
        BlockCase{"PhasedDiploid", 8, {phased(2, {0.25, 0.75, 1.0, 0.0})},
                  bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 1, 8, 0x40, 0xFF})},
        // Values are normalised by their sum before scaling.
        BlockCase{"SumWithinToleranceIsNormalised", 8, {values(2, {0.5, 0.5, 0.001})},
                  bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 0, 8, 0x80, 0x7F})},
        // Sixteen-bit fields cross byte boundaries: 0x5555 then 0xAAAA.
        BlockCase{"SixteenBits", 16, {values(2, {1.0 / 3, 2.0 / 3, 0.0})},
                  bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 0, 16, 0x55, 0x55, 0xAA, 0xAA})}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

TEST(Layout2Writer, AValueOfOnePlusToleranceIsAccepted) {
    // 1.0005 is normalised to 1, so the stored value is 0xFF and the implied last value is 0.
    const Bytes data = write_layout2(8, {values(1, {1.0005, 0.0})});
    EXPECT_EQ(0xFF, data.back());
}

TEST(Layout2Writer, SamplesShareOneBitStreamStoredAWordAtATime) {
    // B = 12, three diploid samples: six 12-bit fields, 72 bits.
    const int bits = 12;
    Bytes buffer(3 + 10 + (15 * bits * 3 + 7) / 8, 0);
    genio::bgen::v12::ProbabilityDataWriter writer(bits, kTolerance);
    writer.initialise(3, 2, buffer.data(), buffer.data() + buffer.size());
    // Packed data starts after the 13 header bytes: 10 fixed bytes plus one per sample.
    const byte_t* const packed = buffer.data() + 13;
    const std::vector<std::vector<double>> probabilities = {
        {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.2, 0.3, 0.5}};
    // Bytes are stored 32 bits at a time. Sample 0 leaves 24 bits pending, sample 1 reaches 48
    // bits and stores 4 bytes, sample 2 reaches 40 pending bits and stores 4 more. finalise()
    // flushes the last 8 bits, for 9 bytes in all.
    const std::vector<std::size_t> bytes_stored_after_sample = {0, 4, 8};
    for (std::uint32_t i = 0; i < 3; ++i) {
        writer.set_sample(i);
        writer.set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
        for (std::uint32_t k = 0; k < 3; ++k) {
            writer.set_value(k, probabilities[i][k]);
        }
        EXPECT_EQ(packed + bytes_stored_after_sample[i], writer.repr().second) << "after sample " << i;
    }
    writer.finalise();
    EXPECT_EQ(packed + 9, writer.repr().second);

    // 0.2 * 4095 = 819, 0.3 * 4095 = 1228.5 (the larger fraction goes up), 0.5 * 4095 = 2047.5.
    EXPECT_EQ((std::vector<std::uint64_t>{4095, 0, 0, 4095, 819, 1229}),
              genio_test::unpack_bits(packed, 6, bits));
}

TEST(ComputeApproximateProbabilities, IntegersSumToTheScaleAndStayWithinOneUnit) {
    // A fixed seed keeps the random cases the same on every run.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Twenty values also cover the sort used for groups longer than sixteen.
    for (std::size_t n : {1u, 2u, 3u, 5u, 16u, 17u, 20u}) {
        for (int bits : {1, 2, 8, 13, 16, 24, 32}) {
            double values[20];
            double original[20];
            std::size_t index[20];
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                values[i] = uniform(random);
                sum += values[i];
            }
            for (std::size_t i = 0; i < n; ++i) {
                values[i] /= sum;
                original[i] = values[i];
            }
            genio::bgen::v12::impl::compute_approximate_probabilities(values, index, n, bits);
            // An n-bit field holds 0 to 2^bits - 1, and the rounded values must sum to exactly
            // that.
            const double scale = std::ldexp(1.0, bits) - 1;
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(values[i], std::floor(values[i]));
                // Each rounded value stays within one unit of its exact scaled value.
                EXPECT_LT(std::fabs(values[i] - original[i] * scale), 1.0);
                total += values[i];
            }
            EXPECT_EQ(scale, total) << "n = " << n << ", bits = " << bits;
        }
    }
}

TEST(ComputeApproximateProbabilities, LargestFractionsGoUpFirst) {
    // Scaled by 3: 0.6, 0.9, 1.5; fractions sum to 2, so the two largest (.9 then .6) go up.
    double values[3] = {0.2, 0.3, 0.5};
    std::size_t index[3];
    genio::bgen::v12::impl::compute_approximate_probabilities(values, index, 3, 2);
    // 0.5·3 = 1.5 has the smallest fraction and rounds down to 1, while 0.6 and 0.9 go up to 1.
    EXPECT_EQ(1.0, values[0]);
    EXPECT_EQ(1.0, values[1]);
    EXPECT_EQ(1.0, values[2]);
}

TEST(WriteScaledProbs, PacksAllButTheLastValueAndCarriesTheAccumulator) {
    byte_t buffer[8] = {};
    std::uint64_t accumulator = 0;
    std::size_t pending = 0;
    const double group[3] = {5, 2, 0};
    // With 3 bits, the group {5, 2, 0} stores only its first two values: 5 | 2<<3 = 0x15. That is
    // 6 pending bits and no byte written yet.
    byte_t* p = genio::bgen::v12::impl::write_scaled_probs(&accumulator, &pending, group, 3, 3, buffer,
                                                           buffer + 8);
    EXPECT_EQ(buffer, p);
    EXPECT_EQ(0x15u, accumulator);
    EXPECT_EQ(6u, pending);

    const double single[1] = {7};
    // A one-value group stores nothing, because its only value is the implied last one.
    p = genio::bgen::v12::impl::write_scaled_probs(&accumulator, &pending, single, 1, 3, p, buffer + 8);
    EXPECT_EQ(6u, pending);

    const double wide[2] = {4294967295.0, 0};
    // 0xFFFFFFFF shifted by the 6 pending bits makes 38 bits. The low 32 bits, 0xFFFFFFD5, are
    // written and the top 6 bits stay as 0x3F.
    p = genio::bgen::v12::impl::write_scaled_probs(&accumulator, &pending, wide, 2, 32, p, buffer + 8);
    EXPECT_EQ(buffer + 4, p);
    EXPECT_EQ(bytes({0xD5, 0xFF, 0xFF, 0xFF}), Bytes(buffer, buffer + 4));
    EXPECT_EQ(6u, pending);
    EXPECT_EQ(0x3Fu, accumulator);
}

TEST(Layout2Writer, SampleWithZeroEntriesMayEndTheBlock) {
    Bytes buffer(32, 0);
    genio::bgen::v12::ProbabilityDataWriter writer(8, kTolerance);
    writer.initialise(1, 2, buffer.data(), buffer.data() + buffer.size());
    writer.set_sample(0);
    writer.set_number_of_entries(0, 0, genio::ePerUnorderedGenotype, genio::eProbability);
    writer.finalise();
    // A zero-entry sample gets ploidy byte 0 without the missing bit, unlike a sample left without
    // entries. No data bytes follow the header.
    EXPECT_EQ(bytes({1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 8}), Bytes(writer.repr().first, writer.repr().second));
}

// Layout 1: three 16-bit values per diploid sample, probability times 32768.
Bytes write_layout1(const std::vector<std::vector<double>>& samples) {
    const std::uint32_t n = static_cast<std::uint32_t>(samples.size());
    // Filled with 0xEE so that any byte the writer leaves untouched would show.
    Bytes buffer(6 * n, 0xEE);
    genio::bgen::v11::ProbabilityDataWriter writer;
    writer.initialise(n, 2, buffer.data(), buffer.data() + buffer.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        writer.set_sample(i);
        // The expected zeros below show that the writer itself fills a skipped sample's six bytes.
        if (samples[i].empty()) {
            continue;
        }
        writer.set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
        for (std::uint32_t k = 0; k < 3; ++k) {
            writer.set_value(k, samples[i][k]);
        }
    }
    writer.finalise();
    return Bytes(writer.repr().first, writer.repr().second);
}

TEST(Layout1Writer, StoresRoundedAndClampedSixteenBitValues) {
    // 0.5·32768 = 16384 is stored as 00 40. -0.1 is clamped to 0, 2.5 is clamped to 0xFFFF, and
    // 0.6/32768 scales to 0.6, which rounds to 1.
    EXPECT_EQ(bytes({0x00, 0x40, 0x00, 0x40, 0x00, 0x00,    // 0.5 0.5 0
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // no entries
                     0x00, 0x00, 0xFF, 0xFF, 0x01, 0x00}),  // negative, above 2, rounded 1/32768
              write_layout1({{0.5, 0.5, 0.0}, {}, {-0.1, 2.5, 0.6 / 32768}}));
}

TEST(Layout1Writer, OnlyDiploidSamplesAreAccepted) {
    Bytes buffer(6, 0);
    genio::bgen::v11::ProbabilityDataWriter writer;
    writer.initialise(1, 2, buffer.data(), buffer.data() + buffer.size());
    writer.set_sample(0);
    try {
        writer.set_number_of_entries(1, 2, genio::ePerUnorderedGenotype, genio::eProbability);
        ADD_FAILURE() << "accepted";
    } catch (const BGenError& e) {
        EXPECT_EQ(e.reason(), "Layout 1 holds diploid samples only, and sample 0 has ploidy 1");
    }
}

TEST(Layout1Writer, MultiallelicVariantsStopTheProcess) {
    // Passing three alleles to initialise aborts at once.
    EXPECT_DEATH(
        {
            Bytes buffer(6, 0);
            genio::bgen::v11::ProbabilityDataWriter writer;
            writer.initialise(1, 3, buffer.data(), buffer.data() + buffer.size());
        },
        "nAlleles == 2");
}

struct ChooseCase {
    std::uint64_t n, k, expected;
};

class NChooseK : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(NChooseK, DividesAtEveryStep) {
    // Going by the trailing comment, each step computes n · C(n-1, k-1) / k. For example, 10 ·
    // C(9, 2) / 3 = 10 · 36 / 3 = 120.
    EXPECT_EQ(GetParam().expected, genio::bgen::impl::n_choose_k(GetParam().n, GetParam().k));
}

INSTANTIATE_TEST_SUITE_P(Values, NChooseK,
                         ::testing::Values(ChooseCase{5, 1, 5}, ChooseCase{3, 2, 3}, ChooseCase{4, 2, 6},
                                           ChooseCase{3, 3, 1}, ChooseCase{10, 3, 120},
                                           ChooseCase{52, 5, 2598960},
                                           ChooseCase{1, 2, 0})); // 1 * C(0, 1) / 2

TEST(ProbabilityConversionFactor, DependsOnTheLayout) {
    // Flags 0 give 10000 and layout 1 gives 32768. The compression bit leaves the factor
    // unchanged, so only the layout bits decide it.
    EXPECT_EQ(10000.0, genio::bgen::v11::impl::get_probability_conversion_factor(0));
    EXPECT_EQ(32768.0, genio::bgen::v11::impl::get_probability_conversion_factor(genio::bgen::e_Layout1));
    EXPECT_EQ(32768.0, genio::bgen::v11::impl::get_probability_conversion_factor(
                           genio::bgen::e_Layout1 | genio::bgen::e_ZlibCompression));
}

} // namespace
