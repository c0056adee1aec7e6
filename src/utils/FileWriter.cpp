#include "utils/FileWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "utils/FileIdentity.h"

FileWriter::~FileWriter() {
    if (m_fd >= 0) (void)::close(m_fd);
}

bool FileWriter::open(const std::string& path, Kind kind) {
    if (m_fd >= 0) (void)::close(m_fd);
    m_fd = -1;
    m_path = path;
    m_error = 0;
    if (kind == Kind::Any) {
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0) m_error = errno;
        return m_fd >= 0;
    }
    // Truncated only once known to be a regular file.
    std::string found;
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT, found);
    if (fd < 0 || ftruncate(fd, 0) != 0) {
        m_error = errno;
        if (fd >= 0) (void)::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

bool FileWriter::write(const char* data, std::size_t n) {
    if (m_fd < 0 || m_error != 0) return false;
    while (n > 0) {
        const ssize_t written = ::write(m_fd, data, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return false;
        }
        if (written == 0) {  // not seen on files; taken as a device that takes no more
            m_error = ENOSPC;
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

bool FileWriter::close() {
    if (m_fd >= 0) {
        // Not retried after EINTR: on Linux the descriptor is released either way.
        if (::close(m_fd) != 0 && m_error == 0) m_error = errno;
        m_fd = -1;
    }
    return m_error == 0;
}

std::string systemReason(int code) {
    char text[256];
    // The GNU form returns the message, which may or may not be the buffer.
    return std::string(strerror_r(code, text, sizeof text));
}

std::string FileWriter::reason() const { return m_error == 0 ? std::string() : systemReason(m_error); }
