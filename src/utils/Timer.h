#pragma once

#include <chrono>
#include <string>

/// The run timer; one global instance, tac. Reading a phase's seconds while the timer
/// runs starts the next phase, so consecutive readings measure consecutive phases.
class Timer {
public:
    using time_point = std::chrono::system_clock::time_point;

    time_point start_time{};
    time_point lap_start{};
    time_point lap_stop{};
    bool running = false;

    void start();
    void resetLap();
    double lapSeconds();
    void stop();
    double totalSeconds() const;
    /// The local date and time as "%d/%m/%Y - %X".
    static std::string date();

    /// Whole milliseconds of an interval, as seconds.
    static double seconds(std::chrono::nanoseconds elapsed);
};

extern Timer tac;
