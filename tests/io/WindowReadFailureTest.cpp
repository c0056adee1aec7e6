// The window read stopped by whole files: no shared marker, a missing file, index or sample
// list, an unreadable region, damaged data, records out of order, and indexes that do not fit
// their file; and which of these comes first when a record cannot be decoded either.
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoFixture.h"

using namespace iotest;

namespace {

struct ScanCase {
    const char* name;
    FileSpec target;
    FileSpec ref;
    bool index_target;
    bool index_ref;
    std::string message;  // "{target}" and "{ref}" stand for the paths
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanFailureTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanFailureTest, StopsWithItsMessage) {
    const ScanCase& c = GetParam();
    WindowFixture f;
    f.params.target_file = f.dir.file("target.vcf.gz");
    f.params.ref_file = f.dir.file("ref.vcf.gz");
    testsupport::write_vcf(f.params.target_file, c.target.samples, c.target.records, c.index_target);
    testsupport::write_vcf(f.params.ref_file, c.ref.samples, c.ref.records, c.index_ref);
    std::string expected = c.message;
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"{target}", f.params.target_file},
                                     std::pair<std::string, std::string>{"{ref}", f.params.ref_file}}) {
        const std::size_t at = expected.find(name);
        if (at != std::string::npos) expected.replace(at, name.size(), path);
    }
    EXPECT_EQ(f.readError(), expected);
}

const FileSpec kOneTarget = {{"T1"}, {{100, "A", "G", phased({0, 1})}}};
const FileSpec kOneRef = {{"R1"}, {{100, "A", "G", phased({1, 0})}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFailureTest,
    ::testing::Values(
        ScanCase{"no_shared_position", {{"T1"}, {{150, "A", "G", phased({0, 1})}}}, kOneRef, true, true,
                 "No in common between reference and target panels."},
        ScanCase{"shared_only_multiallelic", {{"T1"}, {{100, "A", "C,G", phased({0, 1})}}},
                 {{"R1"}, {{100, "A", "C,G", phased({1, 0})}}}, true, true,
                 "No in common between reference and target panels."},
        ScanCase{"target_without_index", kOneTarget, kOneRef, false, true, "Problem opening index file for [{target}]"},
        ScanCase{"panel_without_index", kOneTarget, kOneRef, true, false, "Problem opening index file for [{ref}]"},
        ScanCase{"target_without_samples", {{}, {{100, "A", "G", {}}}}, kOneRef, true, true,
                 "The target file [{target}] holds no samples."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanFailure, MissingTargetFileIsReportedLikeAMissingIndex) {
    WindowFixture f;
    f.writeInputs(kOneTarget, kOneRef);
    f.params.target_file = f.dir.file("absent.vcf.gz");
    EXPECT_EQ(f.readError(), "Problem opening index file for [" + f.params.target_file + "]");
}

TEST(ScanFailure, UnreadableRegionNamesTheRegionAndThePanel) {
    WindowFixture f;
    f.writeInputs(kOneTarget, kOneRef);
    f.params.buffer_region_text = "20:100-abc";
    EXPECT_EQ(f.readError(), "Impossible to jump to region [20:100-abc] in [" + f.params.ref_file + "]");
}

class ReadFailure : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadFailure, DamagedDataIsAnErrorNotTheEndOfTheWindow) {
    WindowFixture f;
    writeLargeInputs(f, GetParam());
    damage(f.params.ref_file);
    const std::string message = f.readError();
    EXPECT_EQ(message.rfind("Problem reading [", 0), 0u) << message;
    EXPECT_NE(message.find(f.params.ref_file + "]"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, ReadFailure, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

class InputOrder : public ::testing::TestWithParam<std::string> {};

// A file whose records do not ascend (here: indexed sorted, then rewritten in another order)
// stops the run at the first record below the one before it, whichever file it is.
TEST_P(InputOrder, RecordBelowThePreviousOneStopsTheRun) {
    const std::vector<uint32_t> sorted = {100, 200, 300, 400, 500, 600};
    const std::vector<uint32_t> shuffled = {100, 200, 500, 300, 400, 600};
    for (const bool panel : {true, false}) {
        WindowFixture f;
        f.writeInputs(orderSpec({"T1"}, sorted), orderSpec({"R1", "R2"}, sorted), GetParam(), true);
        const std::string& file = panel ? f.params.ref_file : f.params.target_file;
        rewriteKeepingTheIndex(file, orderSpec(panel ? std::vector<std::string>{"R1", "R2"} : std::vector<std::string>{"T1"},
                                               shuffled));
        EXPECT_EQ(f.readError(), "Records out of order in [" + file +
                                     "]: marker 300_A_G comes after position 500. The file must be sorted by position "
                                     "(and indexed again).");
    }
}

// An index made for another version of a file points into the middle of its records: that is
// a read error of that file, not a region without shared markers.
TEST_P(InputOrder, IndexOfAnotherVersionOfTheFileIsAReadErrorOfThatFile) {
    const std::vector<uint32_t> sorted = {100, 200, 300, 400, 500, 600};
    for (const bool panel : {true, false}) {
        WindowFixture f;
        f.writeInputs(orderSpec({"T1"}, sorted), orderSpec({"R1", "R2"}, sorted), GetParam(), true);
        const std::string& file = panel ? f.params.ref_file : f.params.target_file;
        rewriteKeepingTheIndex(
            file, orderSpec(panel ? std::vector<std::string>{"R1", "R2"} : std::vector<std::string>{"T1"}, sorted), 3);
        EXPECT_EQ(f.readError(), "Problem reading [" + file +
                                     "]: its index does not fit the file (an indexed offset holds no record of the "
                                     "region); index the file again");
    }
}

// Records written after the file was indexed lie where no read through the index goes.
TEST_P(InputOrder, RecordsTheIndexDoesNotKnowAreAReadErrorOfThatFile) {
    const std::vector<uint32_t> indexed = {100, 200, 300, 400, 500, 600};
    const std::vector<uint32_t> grown = {100, 200, 300, 400, 500, 600, 700, 150};
    for (const bool panel : {true, false}) {
        WindowFixture f;
        f.writeInputs(orderSpec({"T1"}, indexed), orderSpec({"R1", "R2"}, indexed), GetParam());
        const std::string& file = panel ? f.params.ref_file : f.params.target_file;
        const std::string index = writeWithAppendedRecords(
            file, orderSpec(panel ? std::vector<std::string>{"R1", "R2"} : std::vector<std::string>{"T1"}, grown), 6);
        std::filesystem::copy_file(index, file + ".csi", std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(f.readError(), "Problem reading [" + file +
                                     "]: it holds records after the last one its index knows (added after "
                                     "indexing?); index the file again");
    }
}

// The panel is read in one pass, yet a record whose values cannot be decoded ends the run only
// after the faults that concern the whole window or file: those are reported first.
TEST_P(InputOrder, FaultsOfTheWindowAndTheFileComeBeforeUndecodableValues) {
    const std::vector<int32_t> missing = {allele_missing(), allele_missing()};
    {
        WindowFixture f;
        f.writeInputs({{"T1"}, {{150, "A", "G", missing}}}, kOneRef, GetParam());
        EXPECT_EQ(f.readError(), "No in common between reference and target panels.");
    }
    {
        WindowFixture f;
        const std::vector<uint32_t> indexed = {100, 200, 300, 400, 500, 600};
        f.writeInputs(orderSpec({"T1"}, indexed), orderSpec({"R1", "R2"}, indexed), GetParam());
        FileSpec grown = orderSpec({"T1"}, {100, 200, 300, 400, 500, 600, 700, 150});
        grown.records[1].gt = missing;  // a shared marker whose target values are missing
        const std::string index = writeWithAppendedRecords(f.params.target_file, grown, 6);
        std::filesystem::copy_file(index, f.params.target_file + ".csi",
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(f.readError(), "Problem reading [" + f.params.target_file +
                                     "]: it holds records after the last one its index knows (added after "
                                     "indexing?); index the file again");
    }
    {
        // Without a later fault, the first undecodable record is the one reported.
        WindowFixture f;
        const std::vector<uint32_t> positions = {100, 200, 300};
        FileSpec target = orderSpec({"T1"}, positions);
        target.records[1].gt = missing;
        target.records[2].gt = missing;
        f.writeInputs(target, orderSpec({"R1", "R2"}, positions), GetParam());
        EXPECT_EQ(f.readError(),
                  "Error reading target haplotypes for marker: 200_A_G. GT field contains missing data.");
    }
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, InputOrder, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

}  // namespace
