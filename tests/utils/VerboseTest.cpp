#include "utils/Verbose.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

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
    EXPECT_EQ(shown.find(",29,"), std::string::npos);
}

TEST(Progress, RepeatPrintsNothingAndLowerRestarts) {
    Verbose v;
    ::testing::internal::CaptureStdout();
    v.progress("x", 0.5f);
    v.progress("x", 0.5f);
    v.progress("x", 1.0f);
    v.progress("x", 0.0f);  // a new count begins
    EXPECT_EQ(progress_percentages(::testing::internal::GetCapturedStdout()), "50,100,0");
}

TEST(Verbose, LogGetsLinesWithoutColourAndNoProgress) {
    testsupport::TempDir dir;
    const std::string path = dir.file("run.log");
    {
        Verbose v;
        v.log.open(path);
        v.to_log = true;
        ::testing::internal::CaptureStdout();
        v.print("plain");
        v.title("title");
        v.indent("indented");
        v.bullet("point");
        v.warning("careful");
        v.progress("hidden", 0.5f);
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(console,
                  "plain\n\ntitle\n    indented\n  * point\n\n\x1b[33mWARNING: \x1b[0mcareful\nhidden [50%]\r");
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "plain\n\ntitle\n    indented\n  * point\n\nWARNING: careful\n");
}

TEST(VerboseDeathTest, ErrorExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            Verbose v;
            v.error("broken");
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
