#include "utils/TextFile.h"

#include <boost/iostreams/filter/gzip.hpp>

namespace io = boost::iostreams;

namespace {
constexpr std::streamsize gzip_buffer = 4096;

// The end of an output chain. It takes every byte it is given, also after the file has
// refused one: the compressor's closing loop waits for its buffer to drain, and a sink that
// took nothing would keep it waiting for ever. The file keeps the failure for close().
class WriterSink {
public:
    using char_type = char;
    using category = io::sink_tag;

    explicit WriterSink(FileWriter& file) : m_file(&file) {}
    std::streamsize write(const char* s, std::streamsize n) {
        m_file->write(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    FileWriter* m_file;
};
}  // namespace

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
    if (opened) close();
}

bool OutputFile::open(const std::string& path, FileWriter::Kind kind) {
    opened = true;
    if (!file.open(path, kind)) {
        setstate(std::ios::badbit);
        return false;
    }
    // Default level, deflate, 15 window bits, memory level 8, no name, no comment, mtime 0.
    if (isGzipPath(path)) push(io::gzip_compressor(io::gzip_params(io::zlib::default_compression), gzip_buffer));
    push(WriterSink(file));
    return true;
}

bool OutputFile::close() {
    if (opened && file.isOpen()) {
        if (!empty()) {
            flush();
            reset();  // closes the compressor, which writes the gzip trailer
        }
        file.close();
    }
    opened = false;
    return !file.failed();
}

std::string OutputFile::reason() const { return file.reason(); }
