// The files beside an output describe the run that wrote it. A run that ends with an error
// leaves no output a reader could take for complete: the output of --o, the copying-length
// report and the list of target-only markers it opened are emptied and removed, on either panel
// road, for every output format and thread count, so that no other hard link of them keeps
// their records. The log stays, with the error in it. Devices, and files the run never opened,
// are left as they were. A run that succeeds writes its own list of target-only markers, if
// only its header, in place of an earlier run's.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZelkDamage.h"

namespace {

using testsupport::error_lines;

using apptest::RunFixture;
using namespace zelkdamage;
using testsupport::plus;

// The files one run writes: its output, the copying-length report, the list of target-only
// markers (the fixture's target has one inside the region) and the log.
struct RunFiles {
    std::string out;
    std::string report_name;  ///< the argument of --ohapcopy
    std::string report;
    std::string list;
    std::string log;

    RunFiles(const RunFixture& f, const std::string& name)
        : out(f.dir.file(name)),
          report_name(f.dir.file(name + ".copy")),
          report(report_name + ".gz"),
          list(out.substr(0, out.rfind('.')) + ".targ_only_variants.gz"),
          log(f.dir.file(name + ".log")) {}

    std::vector<std::string> options(int threads) const {
        return {"--ohapcopy", report_name, "--l", log, "--threads", std::to_string(threads)};
    }
};

// The fixture's panel with the missing allele "." in one haplotype of marker m: the VCF/BCF
// road reads it when it decodes that record.
void write_vcf_panel_missing_allele(const RunFixture& f, int m) {
    std::vector<testsupport::Record> records = f.panelRecords();
    testsupport::Record& record = records[static_cast<std::size_t>(m) + 1];  // after the multi-allelic record
    EXPECT_EQ(record.pos, pos(f, m));
    record.gt[7] = bcf_gt_phased(-1);
    testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples), records);
}

std::string missing_allele_message(const RunFixture& f, int m) {
    return "Error reading reference haplotypes for marker: " + key(f, m) + ". GT field contains missing data.";
}

struct Road {
    const char* name;
    bool zelk;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

// A reference-only marker of the region whose record cannot be read: the window read never
// reads it, so the run fails in the output phase, after the list and the report are written.
// Returns the error and sets `panel` to the panel of the run.
std::string damage_reference_only_record(const RunFixture& f, bool zelk, std::string& panel) {
    if (!zelk) {
        write_vcf_panel_missing_allele(f, kReferenceOnly);
        panel = f.ref;
        return missing_allele_message(f, kReferenceOnly);
    }
    write_zelk(f, panel_of(f), with_block(kReferenceOnly, [](PanelWriter& w, const std::vector<uint8_t>&) {
                   const uint32_t carriers[] = {3, kHaps};
                   w.indices_block(carriers, 2);
               }));
    panel = panel_of(f);
    return "Error reading data for marker " + key(f, kReferenceOnly) + ": haplotype index 48 is not below the panel's " +
           "48 haplotypes.";
}

std::vector<std::string> args_on(const RunFixture& f, const std::string& panel, const std::string& out) {
    return zelk_args(f, panel, out);  // the fixture's arguments with `panel` after --h
}

class FailedOutputPhase : public ::testing::TestWithParam<Road> {};

TEST_P(FailedOutputPhase, RemovesEveryOutputAndKeepsTheLog) {
    RunFixture f;
    std::string panel;
    const std::string message = damage_reference_only_record(f, GetParam().zelk, panel);
    for (const std::string format : {"vcf", "vcf.gz", "bcf", "bgen"}) {
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(format + " on " + std::to_string(threads) + " threads");
            const RunFiles files(f, "t" + std::to_string(threads) + "." + format);
            // The output has a second name, which the run opens through its first.
            const std::string other_name = files.out + ".other";
            std::ofstream(files.out) << "an earlier output\n";
            ASSERT_EQ(link(files.out.c_str(), other_name.c_str()), 0);
            const auto result = run(plus(args_on(f, panel, files.out), files.options(threads)));
            EXPECT_EQ(result.exit_code, 1) << result.out;
            EXPECT_EQ(error_lines(result.out), std::vector<std::string>{"ERROR: " + message}) << result.out;
            // All three were written before the failure.
            EXPECT_NE(result.out.find("Writing file: [" + files.list + "]"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("Hapcopy files written"), std::string::npos) << result.out;
            for (const std::string& path : {files.out, files.report, files.list})
                EXPECT_FALSE(exists(path)) << path << " is left";
            ASSERT_TRUE(is_regular_file(other_name));
            EXPECT_EQ(contents(other_name), "") << "the output's other name keeps its records";
            ASSERT_TRUE(is_regular_file(files.log));
            EXPECT_NE(contents(files.log).find("\nERROR: " + message + "\n"), std::string::npos) << contents(files.log);
        }
    }
}

// The same fixture undamaged: the run succeeds and every output stays.
TEST_P(FailedOutputPhase, SuccessfulRunKeepsEveryOutput) {
    RunFixture f;
    std::string panel = f.ref;
    if (GetParam().zelk) {
        write_zelk(f, panel_of(f));
        panel = panel_of(f);
    }
    for (const std::string format : {"vcf.gz", "bgen"}) {
        SCOPED_TRACE(format);
        const RunFiles files(f, "ok." + format);
        const auto result = run(plus(args_on(f, panel, files.out), files.options(8)));
        ASSERT_EQ(result.exit_code, 0) << result.out;
        for (const std::string& path : {files.out, files.report, files.list, files.log})
            EXPECT_TRUE(is_regular_file(path)) << path;
    }
}

// A run to the output of an earlier one, with a target that types no marker outside the panel
// any more: the list beside the output is the new run's, its header alone.
TEST_P(FailedOutputPhase, RunAgainWithoutTargetOnlyMarkersListsNone) {
    for (const std::string format : {"vcf.gz", "bgen"}) {
        SCOPED_TRACE(format);
        RunFixture f;
        std::string panel = f.ref;
        if (GetParam().zelk) {
            write_zelk(f, panel_of(f));
            panel = panel_of(f);
        }
        const RunFiles files(f, "again." + format);
        const auto first = run(args_on(f, panel, files.out));
        ASSERT_EQ(first.exit_code, 0) << first.out;
        EXPECT_EQ(testsupport::read_lines(files.list),
                  (std::vector<std::string>{"chr rsid pos ref alt", "20 only1 1202500 T A"}));

        f.rewriteTarget([](std::vector<testsupport::Record>&) {});  // the typed markers alone
        const auto again = run(args_on(f, panel, files.out));
        ASSERT_EQ(again.exit_code, 0) << again.out;
        EXPECT_EQ(again.out.find("not present in the reference panel"), std::string::npos) << again.out;
        EXPECT_EQ(testsupport::read_lines(files.list), std::vector<std::string>{"chr rsid pos ref alt"});
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, FailedOutputPhase, ::testing::Values(Road{"vcf", false}, Road{"zelk", true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// An output that is a character device is not the run's to remove; the regular files are.
TEST(FailedRunOutputs, DeviceOutputIsLeftAlone) {
    RunFixture f;
    std::string panel;
    const std::string message = damage_reference_only_record(f, false, panel);
    const RunFiles files(f, "null.vcf.gz");
    ASSERT_EQ(symlink("/dev/null", files.out.c_str()), 0);
    const auto result = run(plus(args_on(f, panel, files.out), files.options(1)));
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(error_lines(result.out), std::vector<std::string>{"ERROR: " + message}) << result.out;
    struct stat info {};
    ASSERT_EQ(lstat(files.out.c_str(), &info), 0) << "the link is gone";
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_FALSE(exists(files.report));
    EXPECT_FALSE(exists(files.list));
}

// Files of the run's names that were there before it: what the run never opened keeps its
// bytes, what it opened (and so truncated) goes with the failure.
struct EarlierFiles {
    explicit EarlierFiles(const RunFiles& files) : paths{files.out, files.report, files.list} {
        for (const std::string& path : paths) std::ofstream(path) << "from an earlier run: " << path << "\n";
    }
    std::string before(const std::string& path) const { return "from an earlier run: " + path + "\n"; }
    std::vector<std::string> paths;
};

TEST(FailedRunOutputs, InputPhaseFailureLeavesEarlierFilesUntouched) {
    RunFixture f;
    write_vcf_panel_missing_allele(f, kShared);  // read with the window
    const RunFiles files(f, "earlier.vcf.gz");
    const EarlierFiles earlier(files);
    const auto result = run(plus(f.args(files.out), files.options(4)));
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(error_lines(result.out), std::vector<std::string>{"ERROR: " + missing_allele_message(f, kShared)})
        << result.out;
    for (const std::string& path : earlier.paths) EXPECT_EQ(contents(path), earlier.before(path)) << path;
    EXPECT_TRUE(is_regular_file(files.log));
}

// Copying states are chosen once the list of target-only markers is written: a selection that
// finds no point to choose at (one every 10^9 cM) fails after it, and the list goes.
TEST(FailedRunOutputs, SelectionFailureRemovesTheListOfTargetOnlyMarkers) {
    RunFixture f;
    const RunFiles files(f, "selection.bcf");
    const EarlierFiles earlier(files);
    const auto result = run(plus(plus(f.args(files.out), files.options(1)), {"--pbwt-cm", "1e9"}));
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(error_lines(result.out), std::vector<std::string>{"ERROR: Copy states list for haplotype 0 is empty."})
        << result.out;
    EXPECT_NE(result.out.find("Writing file: [" + files.list + "]"), std::string::npos) << result.out;
    EXPECT_FALSE(exists(files.list));
    for (const std::string& path : {files.out, files.report}) EXPECT_EQ(contents(path), earlier.before(path)) << path;
}

}  // namespace
