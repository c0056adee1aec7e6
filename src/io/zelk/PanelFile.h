#pragma once

// The panel file as a buffered standard C stream, its owner, and the one rule by which every
// field of the file is read: exactly the bytes asked for, or an Exception with the field's
// message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace zelk::io {

/// Owns a panel file opened for reading ("r") and closes it when it goes, on every path.
class PanelFile {
public:
    /// Opens `path`. Anything but a regular file is refused before it is opened, so that a
    /// named pipe cannot stall the run: Exception("The reference panel [<path>] is a
    /// directory, not a file.") (or a named pipe, a device, a socket). A file that cannot be
    /// opened throws Exception("Error opening " + path + ".").
    explicit PanelFile(const std::string& path);
    ~PanelFile();
    PanelFile(const PanelFile&) = delete;
    PanelFile& operator=(const PanelFile&) = delete;

    /// The open stream; valid while the owner lives.
    std::FILE* get() const { return m_stream; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::FILE* m_stream;
};

/// Reads exactly `n` bytes into `buffer`; throws Exception(message) on a short read.
void read_exact(std::FILE* stream, void* buffer, std::size_t n, const char* message);

/// The little-endian unsigned integer of sizeof(T) bytes (1, 2 or 4) at `bytes`: the one
/// decode of the file's integers, whether read from the stream or from a payload already in
/// memory. Written out per size, so that the compiler makes one load of it.
template <typename T>
T load_le(const unsigned char* bytes) {
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4),
                  "the file stores 1-, 2- and 4-byte unsigned integers");
    if constexpr (sizeof(T) == 1) {
        return bytes[0];
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8);
    } else {
        return static_cast<T>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 24);
    }
}

/// Reads one little-endian unsigned integer of sizeof(T) bytes with read_exact().
template <typename T>
T read_le(std::FILE* stream, const char* message) {
    unsigned char bytes[sizeof(T)];
    read_exact(stream, bytes, sizeof(T), message);
    return load_le<T>(bytes);
}

/// Size of the file in bytes (0 when it cannot be told).
std::uint64_t file_size(std::FILE* stream);

/// Bytes of the file from the stream's position to its end (0 at or past the end).
std::uint64_t bytes_left(std::FILE* stream);

/// Moves the stream `n` bytes forward, past a data block. A block that runs past the end of
/// the file throws Exception("Error skipping data for marker: the block runs past the end of
/// the file."), as does a seek that fails.
void skip_forward(std::FILE* stream, std::uint64_t n);

/// Moves the stream to `offset` bytes from the start of the file, an offset taken from the
/// index. An offset outside the file, or a seek that fails, throws
/// Exception(context + ": the index offset <offset> lies outside the panel file.").
void seek_to(std::FILE* stream, std::int64_t offset, const std::string& context);

}  // namespace zelk::io
