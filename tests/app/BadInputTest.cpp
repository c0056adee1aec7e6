// Bad inputs as a user meets them, one row each: the run ends with status 1 and an error that
// says what is wrong, and no input file is changed by it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunFixture.h"
#include "support/TestSupport.h"

namespace {

using apptest::RunFixture;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct BadInput {
    const char* name;
    /// Changes the fixture's files and returns the arguments of the run (the fixture's own
    /// arguments with the output in its directory, plus anything the row adds).
    std::function<std::vector<std::string>(RunFixture&)> prepare;
    /// The first words of the message after "ERROR: ".
    std::function<std::string(const RunFixture&)> message;
};

void PrintTo(const BadInput& row, std::ostream* os) { *os << row.name; }

using testsupport::plus;

// A map of the fixture's stretch whose third point lies before the second: a shuffled map.
std::string writeShuffledMap(const RunFixture& f) {
    const std::string path = f.dir.file("shuffled.gmap");
    std::ofstream(path) << "pos chr cM\n1000000 20 1.0\n1300000 20 1.3\n1200000 20 1.2\n1400000 20 1.4\n";
    return path;
}

// Makes `name` in the fixture's folder a link to /dev/full, a disk that is always full.
std::string fullDisk(const RunFixture& f, const std::string& name) {
    const std::string path = f.dir.file(name);
    EXPECT_EQ(symlink("/dev/full", path.c_str()), 0);
    return path;
}

// The fixture's arguments with one input file put in another's place.
std::vector<std::string> replaced(std::vector<std::string> args, const std::string& option, const std::string& path) {
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k] == option) args[k + 1] = path;
    return args;
}

// A third allele in a biallelic record would be read as ALT, so a GT value of allele index 2
// stops the run, naming the marker and the sample, in the panel and in the target.
std::string thirdAllele(const RunFixture& f, const char* file, int m, const std::string& sample) {
    return std::string("Error reading ") + file + " haplotypes for marker: " + std::to_string(f.panel.positions[m]) +
           "_" + f.panel.refs[m] + "_" + f.panel.alts[m] + ". Sample " + sample +
           " holds allele 2, but a biallelic record has only alleles 0 (REF) and 1 (ALT).";
}

// The panel with R2's first allele at panel marker m (file record m + 1) made 2.
std::vector<std::string> panelWithThirdAllele(RunFixture& f, int m) {
    std::vector<testsupport::Record> records = f.panelRecords();
    records[m + 1].gt[2 * 2] = testsupport::allele_unphased(2);
    testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples), records);
    return f.args(f.dir.file("out.vcf.gz"));
}

const std::vector<BadInput> kRows = {
    // Inputs that are not files: a named pipe would stall the run until something writes to it.
    {"panel_is_a_named_pipe",
     [](RunFixture& f) {
         EXPECT_EQ(mkfifo(f.dir.file("pipe.vcf.gz").c_str(), 0644), 0);
         return replaced(f.args(f.dir.file("out.vcf.gz")), "--h", f.dir.file("pipe.vcf.gz"));
     },
     [](const RunFixture& f) {
         return "The reference panel [" + f.dir.file("pipe.vcf.gz") + "] is a named pipe, not a file.";
     }},
    {"target_is_a_directory",
     [](RunFixture& f) {
         std::filesystem::create_directory(f.dir.file("target.bcf"));
         return replaced(f.args(f.dir.file("out.vcf.gz")), "--g", f.dir.file("target.bcf"));
     },
     [](const RunFixture& f) { return "The target file [" + f.dir.file("target.bcf") + "] is a directory, not a file."; }},
    {"map_is_a_directory",
     [](RunFixture& f) {
         std::filesystem::create_directory(f.dir.file("map"));
         return plus(f.args(f.dir.file("out.vcf.gz")), {"--m", f.dir.file("map")});
     },
     [](const RunFixture& f) { return "The genetic map [" + f.dir.file("map") + "] is a directory, not a file."; }},
    {"output_is_the_target",
     [](RunFixture& f) {
         // The output named through another spelling of the target's path.
         return f.args(f.dir.path() + "/./target.vcf.gz");
     },
     [](const RunFixture& f) {
         return "The output file [" + f.dir.path() + "/./target.vcf.gz] (--o) is the target file [" + f.target + "]";
     }},
    {"log_is_a_hard_link_to_the_panel_index",
     [](RunFixture& f) {
         EXPECT_EQ(link((f.ref + ".csi").c_str(), f.dir.file("run.log").c_str()), 0);
         return plus(f.args(f.dir.file("out.vcf.gz")), {"--l", f.dir.file("run.log")});
     },
     [](const RunFixture& f) {
         return "The output file [" + f.dir.file("run.log") + "] (--l) is the index of the reference panel [" + f.ref +
                ".csi]";
     }},
    {"panel_records_out_of_order",
     [](RunFixture& f) {
         // Two records of one size swap places after indexing; the blocks are stored, not
         // compressed, so that the index still fits every record of the file.
         std::vector<testsupport::Record> records = f.panelRecords();
         const std::vector<std::string> samples = apptest::sample_names("R", RunFixture::n_ref_samples);
         testsupport::write_vcf(f.ref, samples, records, true, {"20"}, true);
         std::swap(records[41], records[42]);  // the markers at 1200000 and 1205000
         testsupport::write_vcf(f.ref, samples, records, false, {"20"}, true);
         return f.args(f.dir.file("out.vcf.gz"));
     },
     [](const RunFixture& f) {
         return "Records out of order in [" + f.ref + "]: marker 1200000_" + f.panel.refs[40] + "_" +
                f.panel.alts[40] + " comes after position 1205000.";
     }},
    {"panel_index_made_for_another_file",
     [](RunFixture& f) {
         testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples), f.panelRecords(), false,
                                {"20", "21", "22", "X"});
         return f.args(f.dir.file("out.vcf.gz"));
     },
     [](const RunFixture& f) { return "Problem reading [" + f.ref + "]: its index does not fit the file"; }},
    {"shuffled_genetic_map",
     [](RunFixture& f) { return plus(f.args(f.dir.file("out.vcf.gz")), {"--m", writeShuffledMap(f)}); },
     [](const RunFixture& f) {
         return "Genetic map [" + f.dir.file("shuffled.gmap") +
                "], line 4: position 1200000 is not above the position before it (1300000).";
     }},
    {"negative_effective_population_size",
     [](RunFixture& f) { return plus(f.args(f.dir.file("out.vcf.gz")), {"--ne", "-1"}); },
     [](const RunFixture&) { return std::string("The effective population size (--ne) must be a finite number above 0."); }},
    {"negative_thread_count",
     [](RunFixture& f) { return plus(f.args(f.dir.file("out.vcf.gz")), {"--threads", "-1"}); },
     [](const RunFixture&) { return std::string("The number of threads (--threads) must be between 1 and 1024."); }},
    {"region_with_thousands_separators",
     [](RunFixture& f) { return f.args(f.dir.file("out.vcf.gz"), "20:1,100,000-1300000"); },
     [](const RunFixture&) {
         return std::string("Position [1,100,000] of region [20:1,100,000-1300000] is not a whole number.");
     }},
    {"log_is_the_output_through_another_spelling",
     [](RunFixture& f) {
         return plus(f.args(f.dir.file("out.vcf.gz")), {"--l", f.dir.path() + "/.//out.vcf.gz"});
     },
     [](const RunFixture& f) {
         return "The output file [" + f.dir.path() + "/.//out.vcf.gz] (--l) is the output of --o [" +
                f.dir.file("out.vcf.gz") + "]: every output needs a file of its own.";
     }},
    {"copying_report_is_the_output",
     [](RunFixture& f) { return plus(f.args(f.dir.file("out.vcf.gz")), {"--ohapcopy", f.dir.file("out.vcf")}); },
     [](const RunFixture& f) {
         return "The output file [" + f.dir.file("out.vcf.gz") + "] (--ohapcopy) is the output of --o [" +
                f.dir.file("out.vcf.gz") + "]: every output needs a file of its own.";
     }},
    {"log_is_the_list_of_target_only_markers",
     [](RunFixture& f) {
         return plus(f.args(f.dir.file("out.bgen")), {"--l", f.dir.file("out.targ_only_variants.gz")});
     },
     [](const RunFixture& f) {
         return "The output file [" + f.dir.file("out.targ_only_variants.gz") +
                "] (--l) is the list of target-only markers [" + f.dir.file("out.targ_only_variants.gz") +
                "]: every output needs a file of its own.";
     }},
    {"region_position_beyond_the_largest",
     [](RunFixture& f) { return f.args(f.dir.file("out.vcf.gz"), "20:1100000-2147483648"); },
     [](const RunFixture&) {
         return std::string("Position [2147483648] of region [20:1100000-2147483648] is out of range: positions run "
                            "from 0 to 2147483647.");
     }},
    // Regions that cannot be imputed, named with what is wrong with them.
    {"region_ending_before_it_starts",
     [](RunFixture& f) { return f.args(f.dir.file("out.vcf.gz"), "20:1300000-1100000"); },
     [](const RunFixture&) {
         return std::string("Region [20:1300000-1100000] ends before it starts: its end 1100000 lies before its "
                            "start 1300000.");
     }},
    {"region_between_two_panel_markers",
     [](RunFixture& f) { return f.args(f.dir.file("out.vcf.gz"), "20:1002001-1002002"); },
     [](const RunFixture& f) {
         return "The region [20:1002001-1002002] holds no marker of the reference panel [" + f.ref + "].";
     }},
    {"region_past_the_panel",
     [](RunFixture& f) { return f.args(f.dir.file("out.vcf.gz"), "20:1500000-1600000"); },
     [](const RunFixture& f) {
         return "The region [20:1500000-1600000] holds no marker of the reference panel [" + f.ref + "].";
     }},
    {"region_of_panel_markers_the_target_does_not_type",
     // Markers 21 to 23 lie between the typed markers 20 and 24.
     [](RunFixture& f) { return f.args(f.dir.file("out.vcf.gz"), "20:1105000-1115000"); },
     [](const RunFixture& f) {
         return "The region [20:1105000-1115000] holds no marker that both the reference panel [" + f.ref +
                "] and the target file [" + f.target + "] hold.";
     }},
    {"target_without_samples",
     [](RunFixture& f) {
         std::vector<testsupport::Record> records = f.panelRecords();
         for (testsupport::Record& r : records) r.gt.clear();
         testsupport::write_vcf(f.target, {}, records);
         return f.args(f.dir.file("out.vcf.gz"));
     },
     [](const RunFixture& f) { return "The target file [" + f.target + "] holds no samples."; }},
    {"target_without_samples_with_a_zelk_panel",
     [](RunFixture& f) {
         std::vector<testsupport::Record> records = f.panelRecords();
         for (testsupport::Record& r : records) r.gt.clear();
         testsupport::write_vcf(f.target, {}, records);
         const std::string panel = f.dir.file("ref.zelk");
         apptest::write_zelk_panel(panel, f.panel, RunFixture::n_ref_samples);
         return std::vector<std::string>{"--h", panel, "--g", f.target, "--r", "20:1100000-1300000", "--o",
                                         f.dir.file("out.vcf.gz")};
     },
     [](const RunFixture& f) { return "The target file [" + f.target + "] holds no samples."; }},
    {"log_on_a_full_disk",
     [](RunFixture& f) { return plus(f.args(f.dir.file("out.vcf.gz")), {"--l", fullDisk(f, "run.log")}); },
     [](const RunFixture& f) {
         return "Could not write the log file [" + f.dir.file("run.log") + "]: No space left on device.";
     }},
    {"copying_report_on_a_full_disk",
     [](RunFixture& f) {
         fullDisk(f, "copy.gz");
         return plus(f.args(f.dir.file("out.vcf.gz")), {"--ohapcopy", f.dir.file("copy")});
     },
     [](const RunFixture& f) {
         return "Could not write the copying-length report [" + f.dir.file("copy.gz") + "]: No space left on device.";
     }},
    {"panel_sample_turns_haploid",
     [](RunFixture& f) {
         std::vector<testsupport::Record> records = f.panelRecords();
         testsupport::Record& at = records[41];  // 1200000, a shared marker inside the region
         at.gt[2 * 2 + 1] = testsupport::vector_end();  // R2 keeps one allele
         testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples), records);
         return f.args(f.dir.file("out.vcf.gz"));
     },
     [](const RunFixture& f) {
         return "Error reading reference haplotypes for marker: 1200000_" + f.panel.refs[40] + "_" + f.panel.alts[40] +
                ". The ploidy of sample R2 changes from 2 at the first record of the panel to 1.";
     }},
    {"panel_third_allele_at_a_shared_marker", [](RunFixture& f) { return panelWithThirdAllele(f, 40); },
     [](const RunFixture& f) { return thirdAllele(f, "reference", 40, "R2"); }},
    // Read again, and only then decoded, as the output is written.
    {"panel_third_allele_at_a_reference_only_marker", [](RunFixture& f) { return panelWithThirdAllele(f, 41); },
     [](const RunFixture& f) { return thirdAllele(f, "reference", 41, "R2"); }},
    {"target_third_allele",
     [](RunFixture& f) {
         // T1's second allele at marker 40, the eleventh typed one.
         f.rewriteTarget([](std::vector<testsupport::Record>& records) {
             records[10].gt[2 * 1 + 1] = testsupport::allele_phased(2);
         });
         return f.args(f.dir.file("out.vcf.gz"));
     },
     [](const RunFixture& f) { return thirdAllele(f, "target", 40, "T1"); }},
};

class BadInputRun : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputRun, EndsWithItsErrorAndTouchesNoInput) {
    RunFixture f;
    const std::vector<std::string> args = GetParam().prepare(f);
    // Every file of the fixture as it stands before the run: panel, target, their indexes, map.
    std::map<std::string, std::string> before;
    for (const std::string& path : {f.ref, f.ref + ".csi", f.target, f.target + ".csi", f.dir.file("shuffled.gmap")})
        before[path] = contents(path);

    const auto run = testsupport::run_vantral(args);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const std::string expected = "ERROR: " + GetParam().message(f);
    // The message starts a line, or follows the progress line's carriage return in the output
    // phase.
    const bool found =
        run.out.find("\n" + expected) != std::string::npos || run.out.find("\r" + expected) != std::string::npos;
    EXPECT_TRUE(found) << "expected: " << expected << "\n" << run.out;
    for (const auto& [path, bytes] : before) EXPECT_EQ(contents(path), bytes) << path << " changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInputRun, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
