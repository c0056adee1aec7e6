/*
 * Prints each line to the console and, while to_log holds, to the log file; print, title, indent,
 * bullet and warning only build prefixed texts for write. A log that fails to write or close has
 * to_log cleared before WriteError is thrown.
 */
#include "utils/Verbose.h"

#include <iostream>

#include "utils/Exception.h"

namespace {
[[noreturn]] void logFailed(const FileWriter& log) {
    throw WriteError("Could not write the log file [" + log.path() + "]: " + log.reason() + ".");
}
}  // namespace

Verbose::~Verbose() { log.close(); }

bool Verbose::openLog(const std::string& path) {
    to_log = log.open(path);
    return to_log;
}

void Verbose::closeLog() {
    to_log = false;
    if (log.isOpen() && !log.close()) logFailed(log);
}

void Verbose::write(const std::string& console_text, const std::string& log_text) {
    if (to_console) std::cout << console_text << std::endl;
    if (to_log) {
        // One write per line, as a flushed stream would make it: a run that ends abruptly
        // leaves every line printed so far in the log.
        std::string line;
        line.reserve(log_text.size() + 1);
        line.append(log_text).push_back('\n');
        if (!log.write(line.data(), line.size())) {
            // Cleared first so that lines printed while the error is handled, such as its message,
            // are not sent to the failed log again.
            to_log = false;
            logFailed(log);
        }
    }
}

void Verbose::print(std::string s) { write(s, s); }

void Verbose::title(std::string s) { write("\n" + s, "\n" + s); }

void Verbose::indent(std::string s) { write("    " + s, "    " + s); }

void Verbose::bullet(std::string s) { write("  * " + s, "  * " + s); }

void Verbose::warning(std::string s) {
    write("\n\x1b[33mWARNING: \x1b[0m" + s, "\nWARNING: " + s);
}

void Verbose::progress(std::string s, float fraction) {
    if (!to_console) return;
    // Truncated, so 0.999 shows 99; readings of 50 then 50 print once, and a later 20 resets the
    // count and prints.
    const int pct = static_cast<int>(static_cast<double>(fraction) * 100.0);
    if (pct < prev_percent) prev_percent = -1;
    if (pct > prev_percent) {
        std::cout << s << " [" << pct << "%]\r" << std::flush;
        prev_percent = pct;
    }
}
