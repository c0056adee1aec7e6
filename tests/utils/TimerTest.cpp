/*
 * Checks Timer: nanoseconds to seconds, lap and total readings before and after stop, and the date
 * text. The tests move `lap_start` and `start_time` backwards instead of sleeping, to fake elapsed
 * time quickly.
 */
#include "utils/Timer.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "utils/StringUtils.h"

namespace {

TEST(Timer, SecondsAreWholeMillisecondsTruncated) {
    using std::chrono::nanoseconds;
    // Truncated to whole milliseconds: 1234567891234 ns is 1234.567 s, not 1234.568, and 999999 ns
    // is 0.
    EXPECT_EQ(Timer::seconds(nanoseconds(1234567891234)), 1234.567);
    EXPECT_EQ(stb.str(Timer::seconds(nanoseconds(1234567891234))), "1234.57");
    EXPECT_EQ(stb.str(Timer::seconds(nanoseconds(999999))), "0");
    EXPECT_EQ(stb.str(Timer::seconds(nanoseconds(1000000))), "0.001");
    EXPECT_EQ(stb.str(Timer::seconds(nanoseconds(12345000000))), "12.345");
}

TEST(Timer, LapReadingStartsTheNextPhaseAndStopFreezes) {
    Timer t;
    t.start();
    t.lap_start -= std::chrono::milliseconds(2500);
    EXPECT_NEAR(t.lapSeconds(), 2.5, 0.05);
    EXPECT_LT(t.lapSeconds(), 0.05);  // the previous reading began a new phase
    t.lap_start -= std::chrono::milliseconds(700);
    // Once stopped, repeated lap readings return the same frozen value instead of starting new
    // phases.
    t.stop();
    const double frozen = t.lapSeconds();
    EXPECT_NEAR(frozen, 0.7, 0.05);
    EXPECT_EQ(t.lapSeconds(), frozen);
}

TEST(Timer, TotalRunsFromTheStartToTheStop) {
    Timer t;
    t.start();
    t.start_time -= std::chrono::milliseconds(3200);
    EXPECT_NEAR(t.totalSeconds(), 3.2, 0.05);  // running: up to now
    t.stop();
    const double total = t.totalSeconds();
    EXPECT_NEAR(total, 3.2, 0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // After stop, the total runs to the stop time, so the 30 ms sleep adds nothing while the
    // shifted start adds 0.5 s.
    t.start_time -= std::chrono::milliseconds(500);  // stopped: from the start to the stop, not to now
    EXPECT_NEAR(t.totalSeconds(), total + 0.5, 0.002);
}

TEST(Timer, ResetLapDoesNothingWhenStopped) {
    Timer t;
    t.resetLap();
    // Without start, resetLap leaves `lap_start` at its default epoch value.
    EXPECT_EQ(t.lap_start.time_since_epoch().count(), 0);
}

TEST(Timer, DateFormat) {
    EXPECT_TRUE(std::regex_match(Timer::date(), std::regex(R"(\d\d/\d\d/\d{4} - \d\d:\d\d:\d\d)"))) << Timer::date();
}

}  // namespace
