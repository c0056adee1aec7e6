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
