// The command line as a user meets it: the built binary run with good and bad options.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using testsupport::run_vantral;

// Runs the binary twice, once with no argument and once with --help alone. Each run must print the
// banner first, then the version and usage, every option group and the closing help notice, and
// must exit with status zero.
TEST(CommandLine, NoArgumentOrHelpPrintsUsageAndExitsZero) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        const auto r = run_vantral(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.rfind("\t\t\tVantral\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\n\nVersion: 1.1.4\nUsage: vantral [options]\n\nList of options accepted:\n"), std::string::npos);
        for (const char* group : {"\nInput:\n", "\nState selection:\n", "\nOutput:\n", "\nOther parameters:\n"})
            EXPECT_NE(r.out.find(group), std::string::npos) << group;
        // Implicit and default values must appear as the option parser prints them, for example
        // "(=0.02)" for --pbwt-cm.
        EXPECT_NE(r.out.find("--ohapcopy [=arg(=hapcopy.list)]"), std::string::npos);
        EXPECT_NE(r.out.find("--pbwt-cm arg (=0.02)"), std::string::npos);
        const std::string tail = "\nHelp option called or no option provided.\n";
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
}

// Each case adds one bad option to an otherwise complete command line. The usage must come before
// the matching ERROR line, and the run must end with status one. The last case shows that a value
// the parser rejects still fails the run when --help is given.
TEST(CommandLine, BadInputPrintsUsageThenErrorAndExitsOne) {
    const std::vector<std::string> base = {"--h", "ref.bcf", "--g", "t.bcf", "--r", "20:1-100"};
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"--r", "20:100"}, "spec=\"20:100\""},
        {{"--o", "out.txt"}, "Output format must is not in .vcf[.gz],.bcf,.bgen format."},
        {{"--o", "out.bgen", "--bgen-bits", "40"}, "Parameter number of bits for BGEN file format encoding is invalid"},
        {{"--help", "--threads", "x"}, "the argument ('x') for option '--threads' is invalid"},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> args = extra;
        // A case that brings its own --r gets the input files without the base region, so only its
        // region text is parsed.
        if (extra.front() != "--r") args.insert(args.begin(), base.begin(), base.end());
        else args.insert(args.begin(), {"--h", "ref.bcf", "--g", "t.bcf"});
        const auto r = run_vantral(args);
        EXPECT_EQ(r.exit_code, 1) << message;
        const std::size_t usage = r.out.find("Usage: vantral [options]");
        const std::size_t error = r.out.find("ERROR: " + message + "\n");
        EXPECT_NE(usage, std::string::npos) << r.out;
        EXPECT_NE(error, std::string::npos) << r.out;
        EXPECT_LT(usage, error);
    }
}

// The input files do not exist, so the run stops while opening the index. The log must begin at
// "Started: " and end with the same ERROR line as the console. It must never contain the program
// name, which keeps the banner and the usage out of it.
TEST(CommandLine, LogFileMirrorsTheConsoleWithoutBannerOrUsage) {
    testsupport::TempDir dir;
    const std::string log = dir.file("run.log");
    const auto r = run_vantral({"--h", "missing.bcf", "--g", "missing.bcf", "--r", "20:1-100", "--o",
                                dir.file("o.vcf"), "--l", log});
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> lines = testsupport::read_lines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Started: ", 0), 0u);
    EXPECT_EQ(lines.back(), "ERROR: Problem opening index file for [missing.bcf]");
    for (const std::string& line : lines) EXPECT_EQ(line.find("Vantral"), std::string::npos) << line;
}

}  // namespace
