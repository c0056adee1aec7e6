#include "utils/RunOutputs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/FileWriter.h"
#include "utils/Verbose.h"

namespace {
int removePath(const char* path) { return ::unlink(path); }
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
        if (m_remover(file.resolved.c_str()) != 0 && errno != ENOENT) failed(file, errno);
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
