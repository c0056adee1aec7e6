#include "utils/TextFile.h"

#include <boost/iostreams/filter/gzip.hpp>

namespace io = boost::iostreams;

namespace {
constexpr std::streamsize gzip_buffer = 4096;
}

bool isGzipPath(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
    return extension == "gz";
}

InputFile::InputFile(std::string path) {
    if (isGzipPath(path)) {
        file.open(path, std::ios::in | std::ios::binary);
        push(io::gzip_decompressor(io::zlib::default_window_bits, gzip_buffer));
    } else {
        file.open(path, std::ios::in);
    }
    if (file.is_open()) push(file);
    else setstate(std::ios::badbit);
}

InputFile::~InputFile() {
    if (file.good()) close();
}

void InputFile::close() {
    if (!file.good()) return;
    reset();
    file.close();
}

OutputFile::~OutputFile() {
    if (opened && file.good()) close();
}

bool OutputFile::open(const std::string& path) {
    if (isGzipPath(path)) {
        file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        // Default level, deflate, 15 window bits, memory level 8, no name, no comment, mtime 0.
        push(io::gzip_compressor(io::gzip_params(io::zlib::default_compression), gzip_buffer));
    } else {
        file.open(path, std::ios::out | std::ios::trunc);
    }
    opened = true;
    if (file.is_open()) {
        push(file);
        return true;
    }
    setstate(std::ios::badbit);
    return false;
}

void OutputFile::close() {
    if (opened && file.good()) {
        if (!empty()) {
            flush();
            reset();  // closes the compressor, which writes the gzip trailer
        }
        file.close();
    }
    opened = false;
}
