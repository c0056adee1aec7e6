#include "utils/FileWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Looked at before the open, so that no device is opened, and again once open, without
    // blocking: a named pipe put in the file's place meanwhile cannot make the open wait for a
    // reader. Truncated only once known to be a regular file.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        m_error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        m_error = errno;
        return false;
    }
    int flags = 0;
    if (fstat(fd, &info) != 0) m_error = errno;
    else if (!S_ISREG(info.st_mode)) m_error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    else if (ftruncate(fd, 0) != 0) m_error = errno;
    else if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) m_error = errno;
    if (m_error != 0) {
        (void)::close(fd);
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
