/*
 * Times run phases on the system clock: start sets the run and lap starts, lapSeconds returns and
 * restarts the lap while running, and stop fixes lap_stop for every later reading.
 */
#include "utils/Timer.h"

#include <ctime>

double Timer::seconds(std::chrono::nanoseconds elapsed) {
    // Integer division truncates: 1,999,999 ns gives 1 ms, so 0.001 s.
    const int64_t milliseconds = static_cast<int64_t>(elapsed.count()) / 1000000;
    return static_cast<double>(milliseconds) / 1000.0;
}

void Timer::start() {
    start_time = lap_start = std::chrono::system_clock::now();
    running = true;
}

void Timer::resetLap() {
    if (running) lap_start = std::chrono::system_clock::now();
}

double Timer::lapSeconds() {
    // After stop the lap is not moved, so repeated readings agree.
    if (!running) return seconds(lap_stop - lap_start);
    const time_point now = std::chrono::system_clock::now();
    const double s = seconds(now - lap_start);
    lap_start = now;
    return s;
}

void Timer::stop() {
    lap_stop = std::chrono::system_clock::now();
    running = false;
}

double Timer::totalSeconds() const {
    const time_point end = running ? std::chrono::system_clock::now() : lap_stop;
    return seconds(end - start_time);
}

std::string Timer::date() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    const std::size_t n = std::strftime(text, sizeof text, "%d/%m/%Y - %X", &local);
    return std::string(text, n);
}
