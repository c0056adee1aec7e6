#pragma once

#include <cstddef>
#include <string>

/// The system's words for the error number `code` ("No space left on device").
std::string systemReason(int code);

/// A file written straight through its descriptor. It keeps the cause (errno) of the first
/// write or close that failed, so that a full disk or a file-size limit is reported with its
/// reason; once a write has failed, later writes are refused without touching the file.
class FileWriter {
public:
    FileWriter() = default;
    /// Closes a file that is still open, without a report: callers that care close it first.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    /// What a path may name to be written.
    enum class Kind {
        Any,          ///< a file, a device or a pipe alike
        RegularOnly,  ///< a regular file, new or old: a named pipe, a device or a directory is refused at once
    };

    /// Creates the file, or truncates it when it exists. False when it cannot be opened, or
    /// with Kind::RegularOnly when it is not a regular file; opening then never waits on a
    /// named pipe for a reader.
    bool open(const std::string& path, Kind kind = Kind::Any);
    /// Writes all n bytes, going on after partial writes and interruptions. False when the file
    /// is not open or has refused a write, now or before.
    bool write(const char* data, std::size_t n);
    /// Closes the file; false when it or any write before it failed.
    bool close();

    bool isOpen() const { return m_fd >= 0; }
    /// True once a write or the close has failed.
    bool failed() const { return m_error != 0; }
    /// The system's words for the first failure ("No space left on device", "File too large").
    std::string reason() const;
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    int m_error = 0;
    std::string m_path;
};
