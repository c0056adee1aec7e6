#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

/// The files a run has opened for writing its outputs, removed when the run ends with an
/// error: a file cut short where the run stopped can read as a complete one (a VCF or BCF
/// whose records end at a record boundary, with the end-of-file block of a finished file).
/// Only regular files are kept: a device such as /dev/null and a pipe take the data and hold
/// nothing to remove. A file that was there before and that the run never opened is never
/// listed; one that the run opened (and so truncated) is the run's own output.
class RunOutputs {
public:
    /// Removes a path; returns 0 or -1 with errno set, as unlink() does.
    using Remover = int (*)(const char*);
    /// Opens a path for emptying it; a descriptor, or -1 with errno set, as open() does.
    using Opener = int (*)(const char* path, int flags);

    explicit RunOutputs(Remover remover = nullptr, Opener opener = nullptr);
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    /// Lists `path`, which the run has just opened for writing, when it names a regular file.
    /// A symbolic link is followed: the file it leads to is the one that holds the output.
    void add(const std::string& path);
    /// Empties and removes every file listed and forgets them, so that no other hard link of a
    /// file keeps its records. A file already gone is no failure, and a path that now names
    /// another file (replaced since the run opened it) is left alone. Returns one line for each
    /// file that could not be removed, or that keeps another name and could not be emptied,
    /// naming it and the reason.
    std::vector<std::string> removeAll();

private:
    struct Listed {
        std::string path;      ///< as the run was given it, for messages
        std::string resolved;  ///< where it lies, links followed
        dev_t device;
        ino_t inode;
    };

    std::mutex m_mutex;  // a worker thread may end the run while another opens a file
    std::vector<Listed> m_files;
    Remover m_remover;
    Opener m_opener;
};

/// The outputs of this run.
RunOutputs& runOutputs();

/// Removes the outputs of a run that failed and prints a line for each that could not be
/// removed. Called once the error has been printed.
void removeRunOutputs();
