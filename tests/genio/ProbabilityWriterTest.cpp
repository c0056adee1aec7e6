// Probability packing: the layout-2 writer (rounding, bit stream, missing samples, ploidy
// range, phased flag, value and sum checks, state machine) and the layout-1 writer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// The tolerance the program passes: 0.0005 + 2^-52.
const double kTolerance = 0.0005 + std::numeric_limits<double>::epsilon();

// One sample of a block: how it is given to the writer.
struct SampleInput {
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
    return SampleInput{SampleInput::eMissingValues, ploidy, std::vector<double>(ploidy + 1, 0.0)};
}
SampleInput no_entries() {
    return SampleInput{SampleInput::eNoEntries, 0, {}};
}

// Writes one biallelic block with the layout-2 writer into a buffer sized as the block writer
// sizes it, and returns the probability data.
Bytes write_layout2(int bits, const std::vector<SampleInput>& samples) {
    const std::uint32_t n = static_cast<std::uint32_t>(samples.size());
    Bytes buffer(n + 10 + (15 * std::size_t(bits) * n + 7) / 8, 0);
    genio::bgen::v12::ProbabilityDataWriter writer(static_cast<std::uint8_t>(bits), kTolerance);
    writer.initialise(n, 2, buffer.data(), buffer.data() + buffer.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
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
    const Bytes data = write_layout2(8, {values(1, {1.0005, 0.0})});
    EXPECT_EQ(0xFF, data.back());
}

TEST(Layout2Writer, SamplesShareOneBitStreamStoredAWordAtATime) {
    // B = 12, three diploid samples: six 12-bit fields, 72 bits.
    const int bits = 12;
    Bytes buffer(3 + 10 + (15 * bits * 3 + 7) / 8, 0);
    genio::bgen::v12::ProbabilityDataWriter writer(bits, kTolerance);
    writer.initialise(3, 2, buffer.data(), buffer.data() + buffer.size());
    const byte_t* const packed = buffer.data() + 13;
    const std::vector<std::vector<double>> probabilities = {
        {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.2, 0.3, 0.5}};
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
            const double scale = std::ldexp(1.0, bits) - 1;
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(values[i], std::floor(values[i]));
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
    EXPECT_EQ(1.0, values[0]);
    EXPECT_EQ(1.0, values[1]);
    EXPECT_EQ(1.0, values[2]);
}

TEST(WriteScaledProbs, PacksAllButTheLastValueAndCarriesTheAccumulator) {
    byte_t buffer[8] = {};
    std::uint64_t accumulator = 0;
    std::size_t pending = 0;
    const double group[3] = {5, 2, 0};
    byte_t* p = genio::bgen::v12::impl::write_scaled_probs(&accumulator, &pending, group, 3, 3, buffer,
                                                           buffer + 8);
    EXPECT_EQ(buffer, p);
    EXPECT_EQ(0x15u, accumulator);
    EXPECT_EQ(6u, pending);

    const double single[1] = {7};
    p = genio::bgen::v12::impl::write_scaled_probs(&accumulator, &pending, single, 1, 3, p, buffer + 8);
    EXPECT_EQ(6u, pending);

    const double wide[2] = {4294967295.0, 0};
    p = genio::bgen::v12::impl::write_scaled_probs(&accumulator, &pending, wide, 2, 32, p, buffer + 8);
    EXPECT_EQ(buffer + 4, p);
    EXPECT_EQ(bytes({0xD5, 0xFF, 0xFF, 0xFF}), Bytes(buffer, buffer + 4));
    EXPECT_EQ(6u, pending);
    EXPECT_EQ(0x3Fu, accumulator);
}

// Errors that a caller's data can cause: BGenError, after a description on standard error.
class Layout2Errors : public ::testing::Test {
protected:
    void start(std::uint32_t samples = 1) {
        writer.initialise(samples, 2, buffer.data(), buffer.data() + buffer.size());
        writer.set_sample(0);
    }

    Bytes buffer = Bytes(64, 0);
    genio::bgen::v12::ProbabilityDataWriter writer{8, kTolerance};
};

// Diploid samples given value by value: every sample before the last complete, the last one's
// final value refused with the report.
struct ValueReportCase {
    const char* name;
    std::vector<std::vector<double>> samples;
    std::string report;  ///< the whole report, or its beginning when it ends in "..."
    std::string reason;  ///< the error's reason, or its beginning when it ends in "..."
    std::uint32_t ploidy = 2;  ///< of every sample, given ploidy + 1 entries
};

// Whole text, or its beginning when `expected` ends in "...".
void expect_text(const std::string& actual, const std::string& expected) {
    const bool prefix = expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0;
    if (prefix) {
        EXPECT_EQ(actual.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

void PrintTo(const ValueReportCase& c, std::ostream* os) { *os << c.name; }

class Layout2ValueReport : public Layout2Errors, public ::testing::WithParamInterface<ValueReportCase> {};

TEST_P(Layout2ValueReport, NamesTheSampleAndTheValue) {
    const ValueReportCase& c = GetParam();
    start(static_cast<std::uint32_t>(c.samples.size()));
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
        if (i > 0) writer.set_sample(i);
        writer.set_number_of_entries(c.ploidy, c.ploidy + 1, genio::ePerUnorderedGenotype, genio::eProbability);
        const std::vector<double>& values = c.samples[i];
        for (std::uint32_t k = 0; k + 1 < values.size(); ++k) writer.set_value(k, values[k]);
        if (i + 1 < c.samples.size()) writer.set_value(static_cast<std::uint32_t>(values.size() - 1), values.back());
    }
    testing::internal::CaptureStderr();
    std::string reason = "(no error)";
    try {
        writer.set_value(static_cast<std::uint32_t>(c.samples.back().size() - 1), c.samples.back().back());
    } catch (const BGenError& e) {
        reason = e.reason();
        EXPECT_STREQ(e.what(), "BGenError");
    }
    expect_text(testing::internal::GetCapturedStderr(), c.report);
    // The same account in one line, for the caller to report with what it was encoding.
    expect_text(reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout2ValueReport,
    ::testing::Values(
        ValueReportCase{"AboveOnePlusTolerance", {{1.0006}},
                        "Sample 0, value 0 is 1.0005999999999999, expected within bounds 0 - 1.0005000000000002.\n",
                        "Sample 0, value 0 is 1.0005999999999999, expected within bounds 0 - 1.0005000000000002"},
        ValueReportCase{"NegativeInALaterSample", {{1.0, 0.0, 0.0}, {0.5, -0.25}},
                        "Sample 1, value 1 is -0.25, expected within bounds 0 - 1.0005000000000002.\n",
                        "Sample 1, value 1 is -0.25, expected within bounds 0 - 1.0005000000000002"},
        ValueReportCase{"NotANumber", {{std::numeric_limits<double>::quiet_NaN()}}, "Sample 0, value 0 is ...",
                        "Sample 0, value 0 is ..."},
        ValueReportCase{"SumOutsideToleranceListsEveryValue", {{0.3, 0.3, 0.3}},
                        "These 3 values sum to 0.89999999999999991, I expected the sum to be in the range "
                        "0.99849999999999939 - 1.00150000000000072.\n"
                        "Values are:\n"
                        "0.29999999999999999\n0.29999999999999999\n0.29999999999999999\n",
                        "The 3 values of sample 0 (0.29999999999999999, 0.29999999999999999, 0.29999999999999999) "
                        "sum to 0.89999999999999991, outside 0.99849999999999939 - 1.00150000000000072"},
        // Two rounded values of a haploid sample that add up to just over 1.001 in double precision.
        ValueReportCase{"TwoValuesJustPastTheirSlack", {{1.0, 0.0}, {0.0, 1.0}, {0.986f, 0.015f}},
                        "These 2 values sum to 1.00100000109523535, ...",
                        "The 2 values of sample 2 (0.98600000143051147, 0.01499999966472387) sum to "
                        "1.00100000109523535, outside 0.99899999999999956 - 1.00100000000000033",
                        1}),
    [](const ::testing::TestParamInfo<ValueReportCase>& info) { return std::string(info.param.name); });

TEST_F(Layout2Errors, ReportsDoNotChangeTheFormatOfLaterReports) {
    start(2);
    writer.set_number_of_entries(1, 2, genio::ePerUnorderedGenotype, genio::eProbability);
    writer.set_value(0, 0.5);
    testing::internal::CaptureStderr();
    EXPECT_THROW(writer.set_value(1, 0.6), BGenError);
    testing::internal::GetCapturedStderr();

    genio::bgen::v12::ProbabilityDataWriter other(8, kTolerance);
    other.initialise(1, 2, buffer.data(), buffer.data() + buffer.size());
    other.set_sample(0);
    other.set_number_of_entries(1, 2, genio::ePerUnorderedGenotype, genio::eProbability);
    testing::internal::CaptureStderr();
    EXPECT_THROW(other.set_value(0, 2.0), BGenError);
    EXPECT_EQ("Sample 0, value 0 is 2, expected within bounds 0 - 1.0005000000000002.\n",
              testing::internal::GetCapturedStderr());
}

// Entries a block cannot take.
struct EntriesCase {
    const char* name;
    std::uint32_t ploidy, entries;
    genio::OrderType order;
    int value_type;
    std::string reason;
};

void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.name; }

class Layout2Entries : public Layout2Errors, public ::testing::WithParamInterface<EntriesCase> {};

TEST_P(Layout2Entries, AreRefusedAfterAnUnorderedDiploidSample) {
    const EntriesCase& c = GetParam();
    start(2);
    writer.set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
    writer.set_value(0, 1.0);
    writer.set_value(1, 0.0);
    writer.set_value(2, 0.0);
    writer.set_sample(1);
    const auto value_type = static_cast<genio::ValueType>(c.value_type);
    try {
        writer.set_number_of_entries(c.ploidy, c.entries, c.order, value_type);
        ADD_FAILURE() << "accepted";
    } catch (const BGenError& e) {
        EXPECT_EQ(e.reason(), c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout2Entries,
    ::testing::Values(EntriesCase{"DiploidOrderChangesWithinTheBlock", 2, 4, genio::ePerPhasedHaplotypePerAllele,
                                  genio::eProbability,
                                  "Sample 1 of ploidy 2 gives its values per phased haplotype and allele, the "
                                  "block's earlier samples per unordered genotype"},
                      // 0: besides eProbability, the only value that ValueType (no fixed
                      // underlying type, one enumerator of 1) can hold without undefined behaviour.
                      EntriesCase{"ValuesOtherThanProbabilities", 2, 3, genio::ePerUnorderedGenotype, 0,
                                  "Sample 1 gives values of type 0, and only probabilities can be written"}),
    [](const ::testing::TestParamInfo<EntriesCase>& info) { return std::string(info.param.name); });

// finalise() with the last sample unfinished describes the writer's state.
struct FinaliseCase {
    const char* name;
    int values_given;  ///< -1: the sample's entries not even set
    std::string report;
    std::string reason;
};

void PrintTo(const FinaliseCase& c, std::ostream* os) { *os << c.name; }

class Layout2Finalise : public Layout2Errors, public ::testing::WithParamInterface<FinaliseCase> {};

TEST_P(Layout2Finalise, WithASampleLeftOpenDescribesTheWriter) {
    start();
    if (GetParam().values_given >= 0)
        writer.set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
    for (int k = 0; k < GetParam().values_given; ++k) writer.set_value(static_cast<std::uint32_t>(k), 0.5);
    testing::internal::CaptureStderr();
    std::string reason = "(no error)";
    try {
        writer.finalise();
    } catch (const BGenError& e) {
        reason = e.reason();
    }
    EXPECT_EQ(GetParam().report, testing::internal::GetCapturedStderr());
    EXPECT_EQ(GetParam().reason, reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layout2Finalise,
    ::testing::Values(FinaliseCase{"EntriesNotSet", -1,
                                   "genio::bgen::v12::ProbabilityDataWriter::finalise(): m_number_of_samples = 1 "
                                   "m_state = 2 m_number_of_entries = 0 m_entries_per_bake = 0 m_entry_i = 0 "
                                   "m_order_type = 6 m_ploidy = 0.\n",
                                   "The block was closed before sample 0 was complete (writer state 2, 0 of 0 values "
                                   "given)"},
                      FinaliseCase{"InTheMiddleOfAGroup", 1,
                                   "genio::bgen::v12::ProbabilityDataWriter::finalise(): m_number_of_samples = 1 "
                                   "m_state = 4 m_number_of_entries = 3 m_entries_per_bake = 3 m_entry_i = 1 "
                                   "m_order_type = 3 m_ploidy = 2.\n",
                                   "The block was closed before sample 0 was complete (writer state 4, 1 of 3 values "
                                   "given)"}),
    [](const ::testing::TestParamInfo<FinaliseCase>& info) { return std::string(info.param.name); });

TEST(Layout2Writer, SampleWithZeroEntriesMayEndTheBlock) {
    Bytes buffer(32, 0);
    genio::bgen::v12::ProbabilityDataWriter writer(8, kTolerance);
    writer.initialise(1, 2, buffer.data(), buffer.data() + buffer.size());
    writer.set_sample(0);
    writer.set_number_of_entries(0, 0, genio::ePerUnorderedGenotype, genio::eProbability);
    writer.finalise();
    EXPECT_EQ(bytes({1, 0, 0, 0, 2, 0, 0, 0, 0, 1, 8}), Bytes(writer.repr().first, writer.repr().second));
}

// Call orders that no correct caller produces stop the process.
struct WriterMisuseCase {
    const char* name;
    friend void PrintTo(const WriterMisuseCase& c, std::ostream* os) { *os << c.name; }
    void (*misuse)();
    const char* condition;
};

class Layout2InternalCheck : public ::testing::TestWithParam<WriterMisuseCase> {};

TEST_P(Layout2InternalCheck, AbortsQuotingTheCondition) {
    EXPECT_DEATH(GetParam().misuse(), "genio: internal check failed: " + genio_test::literal(GetParam().condition));
}

Bytes g_buffer(64, 0);

// Runs only inside a death test's child process, which ends before the writer could be freed.
genio::bgen::v12::ProbabilityDataWriter* diploid_writer_at_sample_0() {
    auto* writer = new genio::bgen::v12::ProbabilityDataWriter(8, kTolerance);
    writer->initialise(2, 2, g_buffer.data(), g_buffer.data() + g_buffer.size());
    writer->set_sample(0);
    return writer;
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, Layout2InternalCheck,
    ::testing::Values(
        WriterMisuseCase{"SecondInitialise",
                         [] { diploid_writer_at_sample_0()->initialise(2, 2, g_buffer.data(), g_buffer.data() + 64); },
                         "m_state == eUninitialised"},
        WriterMisuseCase{"SkippedSample", [] { diploid_writer_at_sample_0()->set_sample(2); },
                         "m_state == eInitialised ? i == 0 : i == m_sample_i + 1"},
        WriterMisuseCase{"PloidyAbove63",
                         [] {
                             diploid_writer_at_sample_0()->set_number_of_entries(
                                 64, 65, genio::ePerUnorderedGenotype, genio::eProbability);
                         },
                         "ploidy < 64"},
        WriterMisuseCase{"ValueOutOfOrder",
                         [] {
                             auto* w = diploid_writer_at_sample_0();
                             w->set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
                             w->set_value(1, 0.5);
                         },
                         "entry_i % m_entries_per_bake == m_entry_i"},
        WriterMisuseCase{"GivenValueAfterMissingValue",
                         [] {
                             auto* w = diploid_writer_at_sample_0();
                             w->set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
                             w->set_value(0, MissingValue());
                             w->set_value(1, 0.5);
                         },
                         "m_missing == eNotSet || m_missing == eNotMissing"},
        WriterMisuseCase{"ValueBeforeEntries", [] { diploid_writer_at_sample_0()->set_value(0, 0.5); },
                         "m_state == eNumberOfEntriesSet || m_state == eValueSet || m_state == eBaked"},
        WriterMisuseCase{"BufferTooSmallForTheStream",
                         [] {
                             Bytes small(12, 0); // room for the header fields only
                             genio::bgen::v12::ProbabilityDataWriter w(32, kTolerance);
                             w.initialise(1, 2, small.data(), small.data() + small.size());
                             w.set_sample(0);
                             w.set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
                             w.set_value(0, 0.5);
                             w.set_value(1, 0.5);
                             w.set_value(2, 0.0);
                         },
                         "(destination+4) <= end"},
        WriterMisuseCase{"ScaledValuesAboveTheScale",
                         [] {
                             double v[2] = {1.0, 0.5};
                             std::size_t index[2];
                             genio::bgen::v12::impl::compute_approximate_probabilities(v, index, 2, 8);
                         },
                         "sum < (scale * (1 + n * std::numeric_limits< double >::epsilon()) )"}),
    [](const ::testing::TestParamInfo<WriterMisuseCase>& info) { return std::string(info.param.name); });

TEST(Layout2InternalCheckFinalise, LastPartialWordNeedsRoom) {
    EXPECT_DEATH(
        {
            Bytes small(11, 0);
            genio::bgen::v12::ProbabilityDataWriter w(4, kTolerance);
            w.initialise(1, 2, small.data(), small.data() + small.size());
            w.set_sample(0);
            w.set_number_of_entries(1, 2, genio::ePerUnorderedGenotype, genio::eProbability);
            w.set_value(0, 0.5);
            w.set_value(1, 0.5);
            w.finalise();
        },
        genio_test::literal("(m_p+nBytes) <= m_end"));
}

// Layout 1: three 16-bit values per diploid sample, probability times 32768.
Bytes write_layout1(const std::vector<std::vector<double>>& samples) {
    const std::uint32_t n = static_cast<std::uint32_t>(samples.size());
    Bytes buffer(6 * n, 0xEE);
    genio::bgen::v11::ProbabilityDataWriter writer;
    writer.initialise(n, 2, buffer.data(), buffer.data() + buffer.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        writer.set_sample(i);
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
    EXPECT_EQ(GetParam().expected, genio::bgen::impl::n_choose_k(GetParam().n, GetParam().k));
}

INSTANTIATE_TEST_SUITE_P(Values, NChooseK,
                         ::testing::Values(ChooseCase{5, 1, 5}, ChooseCase{3, 2, 3}, ChooseCase{4, 2, 6},
                                           ChooseCase{3, 3, 1}, ChooseCase{10, 3, 120},
                                           ChooseCase{52, 5, 2598960},
                                           ChooseCase{1, 2, 0})); // 1 * C(0, 1) / 2

TEST(ProbabilityConversionFactor, DependsOnTheLayout) {
    EXPECT_EQ(10000.0, genio::bgen::v11::impl::get_probability_conversion_factor(0));
    EXPECT_EQ(32768.0, genio::bgen::v11::impl::get_probability_conversion_factor(genio::bgen::e_Layout1));
    EXPECT_EQ(32768.0, genio::bgen::v11::impl::get_probability_conversion_factor(
                           genio::bgen::e_Layout1 | genio::bgen::e_ZlibCompression));
}

} // namespace
