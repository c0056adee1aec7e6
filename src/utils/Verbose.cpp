#include "utils/Verbose.h"

#include <iostream>

Verbose::~Verbose() {
    if (log.is_open()) log.close();
}

void Verbose::write(const std::string& console_text, const std::string& log_text) {
    if (to_console) std::cout << console_text << std::endl;
    if (to_log) log << log_text << std::endl;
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
    const int pct = static_cast<int>(static_cast<double>(fraction) * 100.0);
    if (pct < prev_percent) prev_percent = -1;
    if (pct > prev_percent) {
        std::cout << s << " [" << pct << "%]\r" << std::flush;
        prev_percent = pct;
    }
}
