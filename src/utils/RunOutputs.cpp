#include "utils/RunOutputs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/FileWriter.h"
#include "utils/Verbose.h"

namespace {
int removePath(const char* path) { return ::unlink(path); }
int openPath(const char* path, int flags) { return ::open(path, flags); }

// What emptyFile() found at a path: the run's file, emptied or not, or another file there.
struct Emptied {
    bool replaced = false;  ///< the path names another file than the run's: leave it alone
    int error = 0;          ///< why the run's file could not be emptied, or 0
};

// Empties the file at `path` when it is still the regular file (device, inode) that the run
// opened: removing one name leaves the records under any other hard link of the file.
Emptied emptyFile(RunOutputs::Opener opener, const char* path, dev_t device, ino_t inode) {
    Emptied result;
    const int fd = opener(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link refused by O_NOFOLLOW came in the place of the run's regular file.
        if (errno == ELOOP) result.replaced = true;
        else result.error = errno;
        return result;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0)
        result.error = errno;
    else if (!S_ISREG(info.st_mode) || info.st_dev != device || info.st_ino != inode)
        result.replaced = true;
    else if (ftruncate(fd, 0) != 0)
        result.error = errno;
    ::close(fd);
    return result;
}
}  // namespace

RunOutputs::RunOutputs(Remover remover, Opener opener)
    : m_remover(remover != nullptr ? remover : removePath), m_opener(opener != nullptr ? opener : openPath) {}

void RunOutputs::add(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    char real[PATH_MAX];
    const std::string resolved = realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Listed& listed : m_files) {
        if (listed.device == info.st_dev && listed.inode == info.st_ino) return;
        if (listed.resolved == resolved) {  // made anew at the same place: the new file is the output
            listed.device = info.st_dev;
            listed.inode = info.st_ino;
            return;
        }
    }
    m_files.push_back({path, resolved, info.st_dev, info.st_ino});
}

std::vector<std::string> RunOutputs::removeAll() {
    std::vector<Listed> files;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        files.swap(m_files);
    }
    std::vector<std::string> failures;
    const auto failed = [&failures](const Listed& file, int code) {
        failures.push_back("Could not remove the incomplete output [" + file.path + "]: " + systemReason(code) + ".");
    };
    for (const Listed& file : files) {
        struct stat info {};
        if (lstat(file.resolved.c_str(), &info) != 0) {
            if (errno != ENOENT) failed(file, errno);
            continue;
        }
        if (!S_ISREG(info.st_mode) || info.st_dev != file.device || info.st_ino != file.inode) continue;
        // The run made or truncated the file, so emptying it loses nothing of the user's. Only
        // a file with another name keeps anything once this name is gone.
        const Emptied emptied = emptyFile(m_opener, file.resolved.c_str(), file.device, file.inode);
        // Replaced between the look above and the open: the name is no longer the run's.
        if (emptied.replaced) continue;
        if (m_remover(file.resolved.c_str()) != 0 && errno != ENOENT) failed(file, errno);
        else if (emptied.error != 0 && info.st_nlink > 1) failed(file, emptied.error);
    }
    return failures;
}

RunOutputs& runOutputs() {
    // Never destroyed: a run may end through exit() while another thread still opens a file.
    static RunOutputs* const outputs = new RunOutputs();
    return *outputs;
}

void removeRunOutputs() {
    for (const std::string& line : runOutputs().removeAll()) {
        try {
            vrb.print(line);
        } catch (const std::exception&) {
            // The line reached the console; the log refused it.
        }
    }
}
