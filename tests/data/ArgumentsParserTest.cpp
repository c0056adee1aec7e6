/*
 * Checks how ArgumentsParser turns a command line into settings: the defaults, the buffer region
 * built from --r with --b or --buffer-region, the output format and compression chosen from the
 * output name, range checks on numbers, refusal of outputs that are inputs or that share one file,
 * and the option listing printed at start. Every case goes through parse, which adds the program
 * name and captures standard output, so a test can check both the settings and the console text.
 * error_of turns a thrown Exception into its message. A log opened by a passing case stays on the
 * global vrb until closeLog is called.
 */
#include "data/ArgumentsParser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include "utils/Exception.h"
#include "utils/StringUtils.h"
#include "utils/Verbose.h"

namespace {

// Parses a command line (program name added) and returns the settings, or throws.
ArgumentsParser parse(std::vector<std::string> args, std::string* console = nullptr) {
    // The parser reads argv[0] as the program name, so the test arguments start at argv[1]; the
    // usage text then names "vantral".
    args.insert(args.begin(), "vantral");
    // The pointers point into the strings of args, which is not resized after this, so they stay
    // valid while the parser runs.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    // Capture stops on both paths. A throw that left capture running would swallow the output of
    // later tests.
    try {
        ArgumentsParser p(static_cast<int>(argv.size()), argv.data());
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (console) *console = out;
        return p;
    } catch (...) {
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (console) *console = out;
        // The exception is thrown on unchanged, so error_of can read its message; console still
        // gets the output printed before the failure.
        throw;
    }
}

// Reference, target and region that every parse needs, followed by the options under test.
std::vector<std::string> with_inputs(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--h", "ref.bcf", "--g", "targ.bcf", "--r", "20:100000-200000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Only Exception is caught. Any other exception escapes and fails the test, and a parse that
// succeeds yields the text "no error", which the tables use as an expected result.
std::string error_of(const std::vector<std::string>& args, std::string* console = nullptr) {
    try {
        parse(args, console);
    } catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(Options, DefaultsAndDerivedBuffer) {
    const ArgumentsParser p = parse(with_inputs({}));
    // The default --b of 250 is kilobases: 100000 - 250000 is clipped to 0 and 200000 + 250000
    // gives 450000.
    EXPECT_EQ(p.buffer_region_text, "20:0-450000");
    EXPECT_EQ(p.buffer_size, 250000u);
    EXPECT_EQ(p.region_start, 100000u);
    EXPECT_EQ(p.region_end, 200000u);
    EXPECT_EQ(p.out_file, "vantral.out.bgen");
    EXPECT_EQ(p.out_format, BGEN);
    EXPECT_EQ(p.out_compression, 2);
    EXPECT_EQ(p.bgen_bits, 8);
    EXPECT_EQ(p.n_threads, 1u);
    EXPECT_EQ(p.pbwt_depth, 4u);
    EXPECT_EQ(p.pbwt_modulo, 2u);
    EXPECT_EQ(p.target_ploidy, 2);
    EXPECT_TRUE(p.apply_threshold);
    EXPECT_FALSE(p.write_hapcopy);
    EXPECT_FALSE(p.print_states);
}

// The buffer is the region widened by --b kilobases on each side and clipped to 0..2147483647. An
// explicit --buffer-region replaces that widening, and is used even when --b is also given.
TEST(Options, BufferArithmetic) {
    struct Case {
        std::vector<std::string> extra;
        std::string region;
        std::string buffer;
    };
    const std::vector<Case> cases = {
        {{}, "20", "20:0-2147483647"},
        {{"--b", "0"}, "20:100000-200000", "20:100000-200000"},
        {{"--b", "10"}, "20:5000000-6000000", "20:4990000-6010000"},
        {{}, "20:2147000000-", "20:2146750000-2147483647"},
        {{"--buffer-region", "20:100000-200000"}, "20:100000-200000", "20:100000-200000"},
        {{"--buffer-region", "20:50-300000", "--b", "7"}, "20:100000-200000", "20:50-300000"},
        {{"--buffer-region", "20:-"}, "20:-200000", "20:0-2147483647"},
        // Buffers beyond 32 bits of base pairs are clipped at the ends, never wrapped.
        {{"--b", "4294967"}, "20:1100000-1200000", "20:0-2147483647"},
        {{"--b", "4294967295"}, "20:5-1200000", "20:0-2147483647"},
        {{"--b", "2146000"}, "20:1100000-1200000", "20:0-2147200000"},
        {{"--b", "2146283"}, "20:2000000-2000000", "20:0-2147483647"},
        {{"--b", "2145483"}, "20:2000000-2000000", "20:0-2147483000"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--h", "ref.bcf", "--g", "targ.bcf", "--r", c.region};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ArgumentsParser p = parse(args);
        EXPECT_EQ(p.buffer_region_text, c.buffer) << c.region;
        // The text and the parsed range must agree, since both are handed on.
        EXPECT_EQ(p.buffer_region.to_string(), c.buffer) << c.region;
    }
}

TEST(Options, RegionTextsAreHandedOnInTheFormParsed) {
    // htslib reads "20:-200000" as no region at all and "20:+100" as 100: the texts it gets
    // are the parsed regions written out again.
    std::string console;
    const ArgumentsParser p =
        parse({"--h", "ref.bcf", "--g", "targ.bcf", "--r", "20:-200000", "--buffer-region", "20:+0-"}, &console);
    // The open start of "20:-200000" is written out as 0.
    EXPECT_EQ(p.region_text, "20:0-200000");
    EXPECT_EQ(p.buffer_region_text, "20:0-2147483647");
    // The listing shows the options as given.
    EXPECT_NE(console.find("\n--r 20:-200000\n"), std::string::npos) << console;
    EXPECT_EQ(parse(with_inputs({})).region_text, "20:100000-200000");
}

// Every error message is the exact text of the Exception, and each console output begins with the
// usage text printed before the failure.
TEST(Options, ErrorsCarryTheirMessageAfterTheUsage) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--g", "t.bcf", "--r", "20"}, "You must specify a reference panel of haplotypes using --h"},
        {{"--h", "r.bcf", "--r", "20"}, "You must specify a file containing target haplotypes using --g"},
        {{"--h", "r.bcf", "--g", "t.bcf"}, "You must specify a region or chromosome to impute using --r"},
        {{"--h", "r.bcf", "--g", "t.bcf", "--r", "20:100"}, "spec=\"20:100\""},
        {{"--h", "r.bcf", "--g", "t.bcf", "--r", "20:a-5"}, "stoi"},
        {{"--h", "r.bcf", "--g", "t.bcf", "--r", "20:9-5"}, "Region [20:9-5] ends before it starts: its end 5 lies before its start 9."},
        {with_inputs({"--buffer-region", "21:0-300000"}),
         "Error in the definition of --buffer-region: chromosome name of buffer region != chromosome name of imputed region."},
        {with_inputs({"--buffer-region", "20:150000-300000"}),
         "Error in the definition of --buffer-region: start of buffer region > start imputed region."},
        {{"--h", "r.bcf", "--g", "t.bcf", "--r", "20:5-20", "--buffer-region", "20:1-10"},
         "Error in the definition of --buffer-region: end of buffer region < end imputed region."},
        {with_inputs({"--o", "out.bgen", "--bgen-compr", "gzip"}),
         "Output compression must have a value of the following: [no, zlib, zstd]."},
        {with_inputs({"--o", "out.bgen", "--bgen-bits", "0"}), "Parameter number of bits for BGEN file format encoding is invalid"},
        {with_inputs({"--o", "out.bgen", "--bgen-bits", "33"}), "Parameter number of bits for BGEN file format encoding is invalid"},
        {with_inputs({"--o", "out.bcf.gz"}), "Output format must is not in .vcf[.gz],.bcf,.bgen format."},
        {with_inputs({"--o", "out.txt"}), "Output format must is not in .vcf[.gz],.bcf,.bgen format."},
        {with_inputs({"--o", "out"}), "Output format must is not in .vcf[.gz],.bcf,.bgen format."},
        {{"--h", "ref.VCF.GZ", "--g", "t.bcf", "--r", "20"}, "Reference panel file format is not supported."},
        {{"--h", "ref.bcf.gz", "--g", "t.bcf", "--r", "20"}, "Reference panel file format is not supported."},
        {{"--h", "ref", "--g", "t.bcf", "--r", "20"}, "Reference panel file format is not supported."},
        {with_inputs({"--l", "/nonexistent-dir/run.log"}), "impossible to create log file [/nonexistent-dir/run.log]"},
        {with_inputs({"--threads", "many"}), "the argument ('many') for option '--threads' is invalid"},
        {with_inputs({"--unknown"}), "unrecognised option '--unknown'"},
        {with_inputs({"--ne", "0"}), "The effective population size (--ne) must be a finite number above 0."},
        {with_inputs({"--ne", "-5"}), "The effective population size (--ne) must be a finite number above 0."},
        {with_inputs({"--ne", "nan"}), "The effective population size (--ne) must be a finite number above 0."},
        {with_inputs({"--ne", "inf"}), "The effective population size (--ne) must be a finite number above 0."},
        {with_inputs({"--threads", "-1"}), "The number of threads (--threads) must be between 1 and 1024."},
        {with_inputs({"--threads", "1025"}), "The number of threads (--threads) must be between 1 and 1024."},
        {with_inputs({"--pbwt-depth", "-1"}), "The PBWT depth (--pbwt-depth) must be between 0 and 2147483647."},
        {with_inputs({"--pbwt-cm", "nan"}), "The selection spacing (--pbwt-cm) must be a finite number."},
        {with_inputs({"--pbwt-cm", "-inf"}), "The selection spacing (--pbwt-cm) must be a finite number."},
    };
    // Both the message and the start of the console output are checked for each case.
    for (const auto& [args, message] : cases) {
        std::string console;
        EXPECT_EQ(error_of(args, &console), message);
        EXPECT_EQ(console.rfind("Usage: vantral [options]\n\nList of options accepted:\n", 0), 0u) << message;
    }
}

// Values at the edges of each allowed range are accepted: --threads 1024, --pbwt-depth 2147483647,
// a negative but finite --pbwt-cm, and --b 4294967295, which clips instead of failing.
TEST(Options, NumbersThatWorkKeepWorking) {
    const ArgumentsParser p = parse(with_inputs({"--ne", "1e-3", "--threads", "1024", "--pbwt-depth", "2147483647",
                                                 "--pbwt-cm", "-1", "--b", "4294967295"}));
    EXPECT_EQ(p.ne, 1e-3);
    EXPECT_EQ(p.n_threads, 1024u);
    EXPECT_EQ(p.pbwt_depth, 2147483647u);
    EXPECT_EQ(p.pbwt_cm, -1.0);
    // --threads 0 passes the range check and is stored as one thread.
    EXPECT_EQ(parse(with_inputs({"--threads", "0"})).n_threads, 1u);
}

// Each input and its index is created holding one known line, so the end of the test can prove
// that none was written over.
TEST(Options, OutputsThatAreInputsAreRefusedBeforeAnythingIsWritten) {
    testsupport::TempDir dir;
    const auto make = [&](const std::string& name) {
        std::ofstream(dir.file(name)) << "input " << name << "\n";
        return dir.file(name);
    };
    for (const char* name : {"ref.bcf", "ref.bcf.csi", "t.vcf.gz", "t.vcf.tbi", "p.zelk", "p.zelk.idx", "map.txt",
                             "x.targ_only_variants.gz", "own.csi", "map.gz"})
        make(name);
    // The symlink and the hard link give a second name for an input file. The refusals below show
    // that the check compares files, not spellings.
    ASSERT_EQ(symlink(dir.file("t.vcf.gz").c_str(), dir.file("link.vcf.gz").c_str()), 0);
    ASSERT_EQ(link(dir.file("ref.bcf").c_str(), dir.file("hard.bcf").c_str()), 0);
    const std::string ref = dir.file("ref.bcf"), target = dir.file("t.vcf.gz"), map = dir.file("map.txt");
    // The target reached through "/./../" and a doubled slash, which still names the same file.
    const std::string spelled = dir.path() + "/./../" + dir.path().substr(dir.path().rfind('/') + 1) + "//t.vcf.gz";

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The --h panel can be replaced per case, so panel indexes such as p.zelk.idx and a panel
    // whose name collides with a derived output can be tested.
    const auto inputs = [&](std::vector<std::string> more, const std::string& panel = "") {
        std::vector<std::string> args = {"--h", panel.empty() ? ref : panel, "--g", target, "--m", map, "--r", "20"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Every message ends in this tail; the part before it names the output, its option, the input
    // it hits and the name of that input as given.
    const std::string tail = ": an input file is never overwritten.";
    const std::vector<Case> cases = {
        {inputs({"--o", target}), "The output file [" + target + "] (--o) is the target file [" + target + "]" + tail},
        {inputs({"--o", spelled}), "The output file [" + spelled + "] (--o) is the target file [" + target + "]" + tail},
        {inputs({"--o", dir.file("link.vcf.gz")}),
         "The output file [" + dir.file("link.vcf.gz") + "] (--o) is the target file [" + target + "]" + tail},
        {inputs({"--o", dir.file("hard.bcf")}),
         "The output file [" + dir.file("hard.bcf") + "] (--o) is the reference panel [" + ref + "]" + tail},
        {inputs({"--l", map}), "The output file [" + map + "] (--l) is the genetic map [" + map + "]" + tail},
        {inputs({"--l", ref + ".csi"}),
         "The output file [" + ref + ".csi] (--l) is the index of the reference panel [" + ref + ".csi]" + tail},
        {inputs({"--l", dir.file("t.vcf.tbi")}), "The output file [" + dir.file("t.vcf.tbi") +
                                                     "] (--l) is the index of the target file [" + dir.file("t.vcf.tbi") +
                                                     "]" + tail},
        {{"--h", ref, "--g", target, "--r", "20", "--m", dir.file("map.gz"), "--ohapcopy", dir.file("map")},
         "The output file [" + dir.file("map.gz") + "] (--ohapcopy) is the genetic map [" + dir.file("map.gz") + "]" +
             tail},
        {inputs({"--l", dir.file("p.zelk.idx")}, dir.file("p.zelk")),
         "The output file [" + dir.file("p.zelk.idx") + "] (--l) is the index of the reference panel [" +
             dir.file("p.zelk.idx") + "]" + tail},
        {inputs({"--o", dir.file("x.vcf")}, dir.file("x.targ_only_variants.gz")),
         "The output file [" + dir.file("x.targ_only_variants.gz") +
             "] (list of target-only markers) is the reference panel [" + dir.file("x.targ_only_variants.gz") + "]" +
             tail},
        {{"--h", dir.file("own.vcf.gz") + "##idx##" + dir.file("own.csi"), "--g", target, "--r", "20", "--l",
          dir.file("own.csi")},
         "The output file [" + dir.file("own.csi") + "] (--l) is the index of the reference panel [" +
             dir.file("own.csi") + "]" + tail},
        {inputs({"--o", dir.file("new.bcf"), "--ohapcopy", dir.file("copy")}), "no error"},
    };
    for (const Case& c : cases) {
        std::string console;
        EXPECT_EQ(error_of(c.args, &console), c.message);
        // Only refused cases print the usage; a passing case prints the start listing instead.
        if (c.message != "no error") {
            EXPECT_EQ(console.rfind("Usage: vantral [options]", 0), 0u) << c.message;
        }
    }
    // No input was touched, and no log file was opened on one.
    for (const char* name : {"ref.bcf", "ref.bcf.csi", "t.vcf.gz", "t.vcf.tbi", "p.zelk.idx", "map.txt"})
        EXPECT_EQ(testsupport::read_lines(dir.file(name)), std::vector<std::string>{std::string("input ") + name});
}

// Outputs are compared with each other in the same way inputs are compared with outputs: by the
// file reached through links, directory aliases and paths such as "sub/../", including names
// derived from the output.
TEST(Options, TwoOutputsOnOneFileAreRefusedBeforeAnythingIsWritten) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    std::ofstream(dir.file("old.log")) << "an earlier log\n";
    // old.vcf and old.log become one file, so two different names must still be refused.
    ASSERT_EQ(link(dir.file("old.log").c_str(), dir.file("old.vcf").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("alias").c_str()), 0);
    // The relative target resolves inside dir, so --ohapcopy "copy", which becomes copy.gz, writes
    // into the run.log given to --l.
    ASSERT_EQ(symlink("run.log", dir.file("copy.gz").c_str()), 0);  // a report that would write the log
    // /dev/null accepts any number of writers, so sharing it is allowed.
    ASSERT_EQ(symlink("/dev/null", dir.file("null.gz").c_str()), 0);

    const std::string out = dir.file("out.vcf.gz");
    const std::string list = dir.file("out.vcf.targ_only_variants.gz");
    const std::string tail = ": every output needs a file of its own.";
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--o", out, "--l", out}, "The output file [" + out + "] (--l) is the output of --o [" + out + "]" + tail},
        {{"--o", out, "--l", d + "/sub/.././out.vcf.gz"},
         "The output file [" + d + "/sub/.././out.vcf.gz] (--l) is the output of --o [" + out + "]" + tail},
        {{"--o", out, "--ohapcopy", dir.file("out.vcf")},
         "The output file [" + out + "] (--ohapcopy) is the output of --o [" + out + "]" + tail},
        {{"--o", out, "--l", list},
         "The output file [" + list + "] (--l) is the list of target-only markers [" + list + "]" + tail},
        {{"--o", dir.file("sub/x.bcf"), "--ohapcopy", dir.file("alias/x.targ_only_variants")},
         "The output file [" + dir.file("alias/x.targ_only_variants.gz") +
             "] (--ohapcopy) is the list of target-only markers [" + dir.file("sub/x.targ_only_variants.gz") + "]" +
             tail},
        {{"--o", out, "--l", dir.file("run.log"), "--ohapcopy", dir.file("copy")},
         "The output file [" + dir.file("copy.gz") + "] (--ohapcopy) is the log of --l [" + dir.file("run.log") +
             "]" + tail},
        {{"--o", dir.file("old.vcf"), "--l", dir.file("old.log")},
         "The output file [" + dir.file("old.log") + "] (--l) is the output of --o [" + dir.file("old.vcf") + "]" +
             tail},
        // Distinct files, and devices that take any number of outputs, pass.
        {{"--o", out, "--l", dir.file("out.log"), "--ohapcopy", dir.file("out")}, "no error"},
        {{"--o", out, "--l", "/dev/null", "--ohapcopy", dir.file("null")}, "no error"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--h", "ref.bcf", "--g", "t.bcf", "--r", "20"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string console;
        EXPECT_EQ(error_of(args, &console), c.message);
        if (c.message != "no error") {
            EXPECT_EQ(console.rfind("Usage: vantral [options]", 0), 0u) << c.message;
        }
    }
    // Nothing was written: not the log that collided, not the file an earlier run left.
    EXPECT_EQ(testsupport::read_lines(dir.file("old.log")), std::vector<std::string>{"an earlier log"});
    // The refused runs did not create the --o output.
    EXPECT_EQ(access(out.c_str(), F_OK), -1);
    // The case with out.log leaves a log open on vrb; closing it keeps the log from reaching later
    // tests.
    vrb.closeLog();  // the log of the run that passed
}

// A log that cannot be written fails the run with an error message only, with no usage text. vrb
// drops logging, and closing afterwards reports the failed write.
TEST(Options, LogOnAFullDiskEndsWithoutTheUsageText) {
    std::string console;
    EXPECT_EQ(error_of(with_inputs({"--l", "/dev/full"}), &console),
              "Could not write the log file [/dev/full]: No space left on device.");
    EXPECT_EQ(console.find("Usage: vantral"), std::string::npos) << console;
    EXPECT_FALSE(vrb.to_log);
    EXPECT_THROW(vrb.closeLog(), WriteError);
}

// Compression codes follow the output name: 0 for .vcf, 1 for .vcf.gz and .bcf, and 2 by default
// for .bgen, where --bgen-compr no and zlib give 0 and 1. The BGEN options are only checked for
// BGEN output, so values that are invalid there are ignored for VCF and BCF.
TEST(Options, OutputAndPanelNames) {
    struct Case {
        std::string out;
        std::vector<std::string> extra;
        int format;
        int compression;
        int bits;
    };
    const std::vector<Case> cases = {
        {"out.vcf", {}, VCF, 0, 8},
        {"out.vcf.gz", {}, VCF, 1, 8},
        {"out.bcf", {}, BCF, 1, 8},
        {"out.bgen", {}, BGEN, 2, 8},
        {"out.bgen", {"--bgen-compr", "zlib", "--bgen-bits", "1"}, BGEN, 1, 1},
        {"out.bgen", {"--bgen-compr", "no", "--bgen-bits", "32"}, BGEN, 0, 32},
        {"out.vcf", {"--bgen-bits", "0", "--bgen-compr", "gzip"}, VCF, 0, 8},
        {"out.bcf", {"--bgen-bits", "33"}, BCF, 1, 8},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = with_inputs({"--o", c.out});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ArgumentsParser p = parse(args);
        EXPECT_EQ(p.out_format, c.format) << c.out;
        EXPECT_EQ(p.out_compression, c.compression) << c.out;
        EXPECT_EQ(p.bgen_bits, c.bits) << c.out;
    }
    // Only the .zelk panel is read as non-VCF; .bcf, .vcf, .vcf.gz and .vcf.bgz all count as
    // VCF-family.
    const std::vector<std::pair<std::string, int>> panels = {
        {"ref.bcf", 1}, {"ref.vcf", 1}, {"ref.vcf.gz", 1}, {"ref.vcf.bgz", 1}, {"ref.zelk", 0}};
    for (const auto& [panel, is_vcf] : panels)
        EXPECT_EQ(parse({"--h", panel, "--g", "t.bcf", "--r", "20"}).ref_is_vcf, is_vcf) << panel;
}

TEST(Options, FlagsAndHapcopyName) {
    // --ohapcopy is followed here by another option, so it takes no value and the default name is
    // used.
    const ArgumentsParser p = parse(with_inputs({"--haploid", "--no-threshold", "--neigh-select", "--out-gp-field",
                                                 "--out-ap-field", "--ban-repeated-sample-names", "--ohapcopy",
                                                 "--threads", "0", "--pbwt-depth", "1"}));
    EXPECT_EQ(p.target_ploidy, 1);
    EXPECT_FALSE(p.apply_threshold);
    EXPECT_TRUE(p.neigh_select);
    EXPECT_TRUE(p.out_gp);
    EXPECT_TRUE(p.out_ap);
    EXPECT_TRUE(p.ban_repeated_names);
    EXPECT_TRUE(p.write_hapcopy);
    EXPECT_EQ(p.hapcopy_file, "hapcopy.list");
    EXPECT_EQ(p.n_threads, 1u);
    // With --pbwt-depth 1 the stored modulo is 1, where the default depth 4 gives 2.
    EXPECT_EQ(p.pbwt_modulo, 1u);
    EXPECT_EQ(parse(with_inputs({"--ohapcopy", "x"})).hapcopy_file, "x");
}

// Returns the listing lines that follow "Options:\n" (9 characters), up to the first empty line or
// the end of the text. The console must contain that heading.
std::vector<std::string> option_lines(const std::string& console) {
    std::vector<std::string> lines;
    const std::size_t start = console.find("Options:\n");
    std::string rest = console.substr(start + 9);
    std::size_t at;
    while ((at = rest.find('\n')) != std::string::npos && at > 0) {
        lines.push_back(rest.substr(0, at));
        rest = rest.substr(at + 1);
    }
    return lines;
}

// The listing is sorted by option name and includes the defaults of --b, --ne, --pbwt-cm and
// --pbwt-depth. Numeric options end with two tabs and path or region options do not.
TEST(Options, ListingInNameOrderWithDefaults) {
    std::string console;
    parse({"--h", "ref.bcf", "--g", "targ.bcf", "--r", "20:100000-200000", "--o", "out.vcf", "--threads", "4"}, &console);
    EXPECT_EQ(console.rfind("Started: ", 0), 0u);
    EXPECT_NE(console.find("\n________________________________\n\nOptions:\n"), std::string::npos);
    EXPECT_EQ(option_lines(console),
              (std::vector<std::string>{"--b 250\t\t", "--g targ.bcf", "--h ref.bcf", "--ne 20000\t\t", "--o out.vcf",
                                        "--pbwt-cm 0.02\t\t", "--pbwt-depth 4\t\t", "--r 20:100000-200000",
                                        "--threads 4\t\t"}));
}

TEST(Options, ListingShowsStoredValuesAndSwitches) {
    std::string console;
    parse(with_inputs({"--threads", "0", "--haploid", "--buffer-region", "20:0-300000", "--bgen-bits", "12"}), &console);
    const std::vector<std::string> lines = option_lines(console);
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // The listing shows the value as given, 0, although n_threads is stored as 1.
    EXPECT_TRUE(has("--threads 0\t\t"));
    // A switch is listed with a trailing space and no value.
    EXPECT_TRUE(has("--haploid "));
    EXPECT_TRUE(has("--bgen-bits 12\t\t"));
    EXPECT_TRUE(has("--buffer-region 20:0-300000"));
    // An explicit --buffer-region keeps the default --b out of the listing.
    EXPECT_FALSE(has("--b 250\t\t"));
}

}  // namespace
