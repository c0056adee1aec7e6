#include "io/zelk/PanelFile.h"

#include "utils/Exception.h"
#include "utils/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::io {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& kind) {
    throw Exception("The reference panel [" + path + "] is " + kind + ", not a file.");
}

}  // namespace

PanelFile::PanelFile(const std::string& path) : m_path(path), m_stream(nullptr) {
    std::string kind;
    const int fd = openRegularFile(path, O_RDONLY, kind);
    if (fd < 0) {
        if (!kind.empty()) refuse(path, kind);
        throw Exception("Error opening " + path + ".");
    }
    if ((m_stream = fdopen(fd, "r")) == nullptr) {
        (void)close(fd);
        throw Exception("Error opening " + path + ".");
    }
}

PanelFile::~PanelFile() {
    // The file was only read: closing it cannot lose anything.
    (void)std::fclose(m_stream);
}

void read_exact(std::FILE* stream, void* buffer, std::size_t n, const char* message) {
    if (n == 0) return;
    if (std::fread(buffer, 1, n, stream) != n) throw Exception(message);
}

std::uint64_t file_size(std::FILE* stream) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || info.st_size < 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

std::uint64_t bytes_left(std::FILE* stream) {
    struct stat info {};
    const off_t position = ftello(stream);
    if (position < 0 || fstat(fileno(stream), &info) != 0 || info.st_size <= position) return 0;
    return static_cast<std::uint64_t>(info.st_size - position);
}

void skip_forward(std::FILE* stream, std::uint64_t n) {
    // A block that claims more bytes than the file has left is cut short: seeking past the
    // end would succeed and leave the damage to be found, misnamed, at the next record.
    if (n > bytes_left(stream) || fseeko(stream, static_cast<off_t>(n), SEEK_CUR) != 0)
        throw Exception("Error skipping data for marker: the block runs past the end of the file.");
}

void seek_to(std::FILE* stream, std::int64_t offset, const std::string& context) {
    struct stat info {};
    const bool inside = offset >= 0 && fstat(fileno(stream), &info) == 0 && offset < info.st_size;
    if (!inside || fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0)
        throw Exception(context + ": the index offset " + std::to_string(offset) + " lies outside the panel file.");
}

}  // namespace zelk::io
