#pragma once

#include <fstream>
#include <string>

/// The console and log printer; one global instance, vrb. Every line goes to standard
/// output and, once the log file is open, to the log (without colour codes).
class Verbose {
public:
    std::ofstream log;
    bool to_console = true;
    bool to_log = false;
    int prev_percent = -1;

    Verbose() = default;
    ~Verbose();

    void print(std::string s);
    void title(std::string s);   // an empty line first
    void indent(std::string s);  // four blanks first
    void bullet(std::string s);  // "  * " first
    void warning(std::string s);
    /// Prints "ERROR: " and the text, then ends the process with exit status 1.
    [[noreturn]] void error(std::string s);
    /// Console only: the text with a whole percentage and a carriage return, printed only
    /// when the percentage grew; a lower percentage starts a new count.
    void progress(std::string s, float fraction);

private:
    void write(const std::string& console_text, const std::string& log_text);
};

extern Verbose vrb;
