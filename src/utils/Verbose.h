#pragma once

#include <string>

#include "utils/FileWriter.h"

/// The console and log printer; one global instance, vrb. Every line goes to standard
/// output and, once the log file is open, to the log (without colour codes). A log that stops
/// taking lines ends the run: the line that failed throws WriteError naming the log and the
/// cause, after it has reached the console, and the log takes no more lines.
class Verbose {
public:
    FileWriter log;
    bool to_console = true;
    bool to_log = false;
    int prev_percent = -1;

    Verbose() = default;
    ~Verbose();

    /// Creates (or truncates) the log file and sends every later line to it; false when it
    /// cannot be created.
    bool openLog(const std::string& path);
    /// Closes the log; throws WriteError when it could not be completed.
    void closeLog();

    void print(std::string s);
    void title(std::string s);   // an empty line first
    void indent(std::string s);  // four blanks first
    void bullet(std::string s);  // "  * " first
    void warning(std::string s);
    /// Prints "ERROR: " and the text, removes the run's outputs (RunOutputs.h), then ends the
    /// process with exit status 1.
    [[noreturn]] void error(std::string s);
    /// Console only: the text with a whole percentage and a carriage return, printed only
    /// when the percentage grew; a lower percentage starts a new count.
    void progress(std::string s, float fraction);

private:
    void write(const std::string& console_text, const std::string& log_text);
};

extern Verbose vrb;
