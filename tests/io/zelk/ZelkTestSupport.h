#pragma once

// Helpers of the panel format tests: whole-file bytes, an open panel stream, the message of
// the error a call throws, and the bytes of a matrix row.

#include "data/Bitmatrix.h"
#include "io/zelk/PanelFile.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zelktest {

constexpr char kSkipPastEnd[] = "Error skipping data for marker: the block runs past the end of the file.";

inline std::vector<std::uint8_t> row_bytes(const Bitmatrix& m, std::uint64_t r) {
    return std::vector<std::uint8_t>(m.row(r), m.row(r) + m.n_cols / 8);
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// The message of the error of type E that `call` throws; "<no error>" when it returns.
template <typename E, typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace zelktest
