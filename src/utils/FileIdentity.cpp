/*
 * Decides whether two paths name one file: existing files by device and inode, files not yet made
 * by their resolved location. It also names the kind of a non-regular file. openRegularFile checks
 * the path before the open and the descriptor after it, opening without blocking and then
 * restoring blocking mode.
 */
#include "utils/FileIdentity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

bool sameExistingFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // Any failed stat gives false, so two missing paths never match.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// Where a file that does not exist yet would be created: its folder resolved to its real
// path, and a symbolic link in its place followed to where the link points. A path whose
// folder does not exist cannot be created either; it is compared as written, made absolute.
std::string placeOfNewFile(std::string path) {
    // After 40 hops the last path is returned unresolved.
    for (int links = 0; links < 40; ++links) {
        const fs::path p(path);
        // A bare name such as "out.txt" lives in the current folder.
        const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
        char real[PATH_MAX];
        if (realpath(folder.c_str(), real) == nullptr) {
            std::error_code ec;
            const fs::path absolute = fs::absolute(p, ec);
            // If the folder is missing, "a/../b" becomes "<cwd>/b"; if absolute() fails, the path
            // is only normalised as written.
            return (ec ? p : absolute).lexically_normal().string();
        }
        // Avoids "//x" when the folder is the root.
        const std::string place = std::string(real) + (std::string(real) == "/" ? "" : "/") + p.filename().string();
        struct stat s {};
        // No entry at the path, or one that is not a link, is the final place.
        if (lstat(place.c_str(), &s) != 0 || !S_ISLNK(s.st_mode)) return place;
        char target[PATH_MAX];
        // readlink does not add a terminator; one byte is kept free for it.
        const ssize_t n = readlink(place.c_str(), target, sizeof target - 1);
        if (n < 0) return place;
        target[n] = '\0';
        // A relative target is resolved against the link's own folder.
        path = target[0] == '/' ? std::string(target) : std::string(real) + "/" + target;
    }
    return path;  // a loop of links: nothing can be created there
}

}  // namespace

bool sameOutputFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    const bool a_exists = stat(a.c_str(), &sa) == 0;
    const bool b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists != b_exists) return false;
    // Character devices never match, so two outputs on /dev/null are allowed.
    if (a_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
    return placeOfNewFile(a) == placeOfNewFile(b);
}

std::string nonRegularKind(mode_t mode) {
    if (S_ISREG(mode)) return std::string();
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

int openRegularFile(const std::string& path, int flags, std::string& kind) {
    kind.clear();
    // Directories give EISDIR and everything else EINVAL, with `kind` naming what was found.
    const auto refuse = [&kind](mode_t mode) {
        kind = nonRegularKind(mode);
        errno = S_ISDIR(mode) ? EISDIR : EINVAL;
        return -1;
    };
    // Keeps the errno of the failed call across close().
    const auto fail = [](int fd) {
        const int code = errno;
        (void)::close(fd);
        errno = code;
        return -1;
    };
    struct stat info {};
    // When stat fails (for example, no file yet), the open goes ahead and may create the file.
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return refuse(info.st_mode);
    // O_NONBLOCK stops a named pipe swapped in after the stat from holding the open.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (fstat(fd, &info) != 0) return fail(fd);
    // Catches a replacement made between the stat and the open.
    if (!S_ISREG(info.st_mode)) {
        (void)::close(fd);
        return refuse(info.st_mode);
    }
    const int status = fcntl(fd, F_GETFL);
    // Blocking mode is restored so that later reads and writes wait normally.
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(fd);
    return fd;
}

std::string nonRegularKind(const std::string& path) {
    struct stat info {};
    // A path that cannot be looked at counts as not non-regular.
    if (stat(path.c_str(), &info) != 0) return std::string();
    return nonRegularKind(info.st_mode);
}
