#pragma once

#include <stdexcept>
#include <string>

/// The program's error type: one message line, thrown for every fatal condition and
/// reported by the entry point as "ERROR: " followed by the message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
    ~Exception() override;
};

/// A file of the run that stopped taking data (a full disk, a file-size limit): the message
/// names the file and the cause. Not a fault of the command line, so no usage text goes with it.
class WriteError : public Exception {
public:
    using Exception::Exception;
    ~WriteError() override;
};
