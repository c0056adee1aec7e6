// The layout-2 probability writer's errors: values and sums a caller's data can get wrong
// (BGenError after a description on standard error), entries a block cannot take, a block
// closed early, and call orders no correct caller produces (the process stops).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "BgenTestHelpers.h"
#include "genio/bgen/BGenError.h"
#include "genio/bgen/ProbabilityDataWriter.h"

namespace {

using genio::MissingValue;
using genio::bgen::BGenError;
using genio_test::Bytes;
using genio_test::kTolerance;

// Errors that a caller's data can cause: BGenError, after a description on standard error.
class Layout2Errors : public ::testing::Test {
protected:
    // Initialises with the given sample count and 2 alleles over the whole buffer, then opens
    // sample 0. Later samples must be opened in order with set_sample(i).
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
    // Only a text longer than three characters that ends in "..." counts as a prefix, so "..."
    // alone is compared whole.
    const bool prefix = expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0;
    if (prefix) {
        // rfind with start position 0 returns 0 only if actual begins with the expected prefix.
        EXPECT_EQ(actual.rfind(expected.substr(0, expected.size() - 3), 0), 0u) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

// Found by argument-dependent lookup, so gtest prints the case name instead of the struct's bytes.
void PrintTo(const ValueReportCase& c, std::ostream* os) { *os << c.name; }

// Mixes the fixture into the parameterised test, so start(), writer and buffer are available to
// each case.
class Layout2ValueReport : public Layout2Errors, public ::testing::WithParamInterface<ValueReportCase> {};

// Every sample before the last gets all its values. The last sample gets all but its final value,
// which is then given separately so that only that call is checked for the error.
TEST_P(Layout2ValueReport, NamesTheSampleAndTheValue) {
    const ValueReportCase& c = GetParam();
    start(static_cast<std::uint32_t>(c.samples.size()));
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
        // Sample 0 was already opened by start().
        if (i > 0) writer.set_sample(i);
        writer.set_number_of_entries(c.ploidy, c.ploidy + 1, genio::ePerUnorderedGenotype, genio::eProbability);
        const std::vector<double>& values = c.samples[i];
        // The condition k + 1 < size stops before the last value.
        for (std::uint32_t k = 0; k + 1 < values.size(); ++k) writer.set_value(k, values[k]);
        if (i + 1 < c.samples.size()) writer.set_value(static_cast<std::uint32_t>(values.size() - 1), values.back());
    }
    // Capture starts only now, so the captured text holds just the report of the failing call.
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

// Per the expected texts, the accepted sum range widens with the number of values: plus or minus
// 0.0015 for three values and 0.001 for two. The 0.986f and 0.015f float inputs are reported with
// their double expansions. In NegativeInALaterSample the second sample fails at value 1, before
// its third entry is reached.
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

// 0.6 is within bounds, but it brings the haploid sample's sum to 1.1, so it is refused. The
// report is captured and discarded.
TEST_F(Layout2Errors, ReportsDoNotChangeTheFormatOfLaterReports) {
    start(2);
    writer.set_number_of_entries(1, 2, genio::ePerUnorderedGenotype, genio::eProbability);
    writer.set_value(0, 0.5);
    testing::internal::CaptureStderr();
    EXPECT_THROW(writer.set_value(1, 0.6), BGenError);
    testing::internal::GetCapturedStderr();

    // A fresh writer over the same buffer checks that the earlier report left no formatting
    // behind.
    genio::bgen::v12::ProbabilityDataWriter other(8, kTolerance);
    other.initialise(1, 2, buffer.data(), buffer.data() + buffer.size());
    other.set_sample(0);
    other.set_number_of_entries(1, 2, genio::ePerUnorderedGenotype, genio::eProbability);
    testing::internal::CaptureStderr();
    EXPECT_THROW(other.set_value(0, 2.0), BGenError);
    // 2.0 is printed as "2", not with the seventeen significant digits used for the earlier
    // values.
    EXPECT_EQ("Sample 0, value 0 is 2, expected within bounds 0 - 1.0005000000000002.\n",
              testing::internal::GetCapturedStderr());
}

// Entries a block cannot take.
struct EntriesCase {
    const char* name;
    std::uint32_t ploidy, entries;
    genio::OrderType order;
    // Held as int so a case can pass 0. It is cast to ValueType in the test.
    int value_type;
    std::string reason;
};

void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.name; }

class Layout2Entries : public Layout2Errors, public ::testing::WithParamInterface<EntriesCase> {};

// Sample 0 is a complete unordered diploid sample, which fixes the block's order for later
// samples.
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

// A negative values_given skips set_number_of_entries, leaving the sample with no entries at all.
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

// The report lists the writer's internal fields, while the reason counts the values given against
// the entries expected. With no entries set this reads "0 of 0".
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

// Global so that the capture-free misuse lambdas can reach it.
Bytes g_buffer(64, 0);

// Runs only inside a death test's child process, which ends before the writer could be freed.
genio::bgen::v12::ProbabilityDataWriter* diploid_writer_at_sample_0() {
    auto* writer = new genio::bgen::v12::ProbabilityDataWriter(8, kTolerance);
    writer->initialise(2, 2, g_buffer.data(), g_buffer.data() + g_buffer.size());
    writer->set_sample(0);
    return writer;
}

// SkippedSample: after sample 0 only sample 1 may follow. ValueOutOfOrder: index 1 comes where
// index 0 is due. GivenValueAfterMissingValue: a sample cannot mix missing and given values.
// BufferTooSmallForTheStream: one sample's header takes 11 bytes (count 4, alleles 2, ploidy min
// and max, one ploidy byte, phased, bits), which leaves 1 byte where a 32-bit field needs a 4-byte
// word. ScaledValuesAboveTheScale: inputs summing to 1.5 scale past 255.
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

// With 4 bits, the haploid sample stores one 4-bit field. The 11-byte buffer holds only the
// header, so finalise() has no room for the partial byte it flushes.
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

}  // namespace
