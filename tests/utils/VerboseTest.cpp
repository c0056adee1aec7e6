/*
 * Checks Verbose output on the console (captured stdout) and in its optional log file. This covers
 * the percentages progress prints, mirroring to the log without colour or progress lines, and a
 * log that starts refusing writes. It also checks that error ends the process.
 */
#include "utils/Verbose.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "utils/Exception.h"

namespace {

// For console text "x [10%]\rx [20%]\r" this returns "10,20": each number runs from a '[' to the
// next '%'.
std::string progress_percentages(const std::string& console) {
    // Each progress line is "label [N%]\r"; collect the Ns.
    std::string numbers;
    std::size_t at = 0;
    while ((at = console.find('[', at)) != std::string::npos) {
        const std::size_t close = console.find('%', at);
        if (!numbers.empty()) numbers += ",";
        numbers += console.substr(at + 1, close - at - 1);
        at = close;
    }
    return numbers;
}

TEST(Progress, TruncatesSinglePrecisionFractions) {
    Verbose v;
    ::testing::internal::CaptureStdout();
    for (int k = 1; k <= 10; ++k) v.progress("x", static_cast<float>(k / 10.0));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Fractions are truncated, not rounded: 0.7f is slightly below 0.7, so it shows 69, and 0.9f
    // shows 89.
    EXPECT_EQ(progress_percentages(out), "10,20,30,40,50,60,69,80,89,100");
    EXPECT_EQ(out.substr(0, 7), "x [10%]");
    EXPECT_EQ(out.back(), '\r');
}

TEST(Progress, HundredItemsNeverShow29) {
    Verbose v;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) v.progress("x", static_cast<float>(static_cast<double>(i) / 100));
    const std::string shown = "," + progress_percentages(::testing::internal::GetCapturedStdout()) + ",";
    EXPECT_EQ(shown.substr(0, 4), ",0,1");
    EXPECT_NE(shown.find(",28,"), std::string::npos);
    // At i = 29, 0.29f is slightly below 0.29 and truncates to 28 again. A repeated percentage
    // prints nothing, so 29 never appears.
    EXPECT_EQ(shown.find(",29,"), std::string::npos);
}

TEST(Progress, RepeatPrintsNothingAndLowerRestarts) {
    Verbose v;
    ::testing::internal::CaptureStdout();
    v.progress("x", 0.5f);
    v.progress("x", 0.5f);
    v.progress("x", 1.0f);
    // A value below the last one printed starts a new count and is shown, though it is lower.
    v.progress("x", 0.0f);  // a new count begins
    EXPECT_EQ(progress_percentages(::testing::internal::GetCapturedStdout()), "50,100,0");
}

TEST(Verbose, LogGetsLinesWithoutColourAndNoProgress) {
    testsupport::TempDir dir;
    const std::string path = dir.file("run.log");
    {
        Verbose v;
        ASSERT_TRUE(v.openLog(path));
        ::testing::internal::CaptureStdout();
        v.print("plain");
        v.title("title");
        v.indent("indented");
        v.bullet("point");
        v.warning("careful");
        v.progress("hidden", 0.5f);
        const std::string console = ::testing::internal::GetCapturedStdout();
        // The console gets the warning's colour escape codes and the progress line ending in '\r'.
        // The log below gets the same lines without either.
        EXPECT_EQ(console,
                  "plain\n\ntitle\n    indented\n  * point\n\n\x1b[33mWARNING: \x1b[0mcareful\nhidden [50%]\r");
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "plain\n\ntitle\n    indented\n  * point\n\nWARNING: careful\n");
}

TEST(Verbose, LogThatStopsTakingLinesEndsTheRunNamingIt) {
    Verbose v;
    // /dev/full opens but refuses every write, so the first log line fails.
    ASSERT_TRUE(v.openLog("/dev/full"));
    ::testing::internal::CaptureStdout();
    try {
        v.bullet("a line");
        ADD_FAILURE() << "a failed log line went unnoticed";
    } catch (const WriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not write the log file [/dev/full]: No space left on device.");
    }
    // After the failure the log is dropped (`to_log` false) and later lines go to the console
    // only, without throwing.
    v.print("the console still works");  // the log takes no more lines, and throws no more
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  * a line\nthe console still works\n");
    EXPECT_FALSE(v.to_log);
    EXPECT_THROW(v.closeLog(), WriteError);  // the failure stays with the file
}

TEST(Verbose, LogClosesCleanlyAndMissingFolderIsRefused) {
    testsupport::TempDir dir;
    Verbose v;
    EXPECT_FALSE(v.openLog(dir.file("missing/run.log")));
    EXPECT_FALSE(v.to_log);
    ASSERT_TRUE(v.openLog(dir.file("run.log")));
    // With the console off, print reaches only the log.
    v.to_console = false;
    v.print("kept");
    EXPECT_NO_THROW(v.closeLog());
    v.print("after the close");  // console only
    std::ifstream in(dir.file("run.log"));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "kept\n");
}

// error ends the whole process with exit status 1, so it runs as a death test.
TEST(VerboseDeathTest, ErrorExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            Verbose v;
            v.error("broken");
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
