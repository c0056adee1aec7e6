#pragma once

#include <fstream>
#include <string>

#include <boost/iostreams/filtering_stream.hpp>

#include "utils/FileWriter.h"

/// True when the path's last extension is exactly "gz" (a path without "." is compared whole).
bool isGzipPath(const std::string& path);

/// A text file read line by line, through a gzip decompressor when the path ends in ".gz".
/// A file that cannot be opened leaves `file` failed; the caller tests it.
class InputFile : public boost::iostreams::filtering_istream {
public:
    std::ifstream file;

    explicit InputFile(std::string path);
    ~InputFile() override;
    void close();
};

/// A text file written with <<, through a gzip compressor when the path ends in ".gz".
/// Opening truncates the file. A file that stops taking data (a full disk, a file-size limit)
/// takes nothing more: what is written after that is dropped, failed() turns true and close()
/// returns false, with the cause in reason().
class OutputFile : public boost::iostreams::filtering_ostream {
public:
    FileWriter file;
    bool opened = false;

    OutputFile() = default;
    ~OutputFile() override;
    /// False when the file could not be opened (or, with FileWriter::Kind::RegularOnly, is not
    /// a regular file); the stream then discards what it is given.
    bool open(const std::string& path, FileWriter::Kind kind = FileWriter::Kind::Any);
    /// Completes the file (the gzip trailer) and closes it; false when any write or the close
    /// failed. Data still held by the stream is not counted until then.
    bool close();
    /// True once the file has refused a write: a writer of a long file can stop there.
    bool failed() const { return file.failed(); }
    /// The cause of the failure, as the system words it.
    std::string reason() const;
};
