#pragma once

#include <fstream>
#include <string>

#include <boost/iostreams/filtering_stream.hpp>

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
/// Opening truncates the file.
class OutputFile : public boost::iostreams::filtering_ostream {
public:
    std::ofstream file;
    bool opened = false;

    OutputFile() = default;
    ~OutputFile() override;
    /// False when the file could not be opened; the stream then discards what it is given.
    bool open(const std::string& path);
    void close();
};
