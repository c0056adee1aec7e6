#pragma once

// What the fuzz targets share: a scratch directory of their own for the files a reader needs
// on disk, and a helper that writes the fuzzer's bytes there.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzzing {

/// A directory made once per process (under TMPDIR, else /tmp), removed when the process exits.
inline const std::string& scratchDir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vantral-fuzz.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
        return std::string(buffer.data());
    }();
    // Registered after the name was made, so it runs before the name is destroyed.
    static const bool removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratchDir(), ignored);
    }) == 0;
    (void)removed_at_exit;
    return dir;
}

/// The path of `name` in the scratch directory.
inline std::string scratchFile(const std::string& name) { return scratchDir() + "/" + name; }

/// Writes size bytes to the scratch file `name` and returns its path.
inline std::string writeScratch(const std::string& name, const uint8_t* data, std::size_t size) {
    const std::string path = scratchFile(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace fuzzing
