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

// Empties the file at `path` when it is still the regular file (device, inode) that the run
// opened: removing one name leaves the records under any other hard link of the file. Returns
// 0, or the error number of a failure.
int emptyFile(const char* path, dev_t device, ino_t inode) {
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    int code = 0;
    if (fstat(fd, &info) != 0) code = errno;
    else if (S_ISREG(info.st_mode) && info.st_dev == device && info.st_ino == inode && ftruncate(fd, 0) != 0)
        code = errno;
    ::close(fd);
    return code;
}
}  // namespace

RunOutputs::RunOutputs(Remover remover) : m_remover(remover != nullptr ? remover : removePath) {}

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
        const int empty_error = emptyFile(file.resolved.c_str(), file.device, file.inode);
        if (m_remover(file.resolved.c_str()) != 0 && errno != ENOENT) failed(file, errno);
        else if (empty_error != 0 && info.st_nlink > 1) failed(file, empty_error);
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
