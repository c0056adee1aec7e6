#pragma once

// A writer of ZELK panel files, for test fixtures and the panel converter; the program itself
// only reads the format. Besides whole records it writes raw fields, so that tests can build
// malformed files. Errors throw std::runtime_error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zelkwriter {

/// Data codes of a block.
constexpr std::uint8_t kBitsetCoded = 0;
constexpr std::uint8_t kIndicesCoded = 1;

/// Bytes of a complete bit set of n haplotypes.
inline std::uint32_t bitset_bytes(std::uint32_t n_haplotypes) { return (n_haplotypes + 7) / 8; }

/// Whether `alt_count` ALT haplotypes are stored shorter as indices (4 bytes each) than as the
/// bit set of the panel.
inline bool indices_are_shorter(std::uint64_t alt_count, std::uint32_t n_haplotypes) {
    return 4 * alt_count < bitset_bytes(n_haplotypes);
}

class PanelWriter {
public:
    /// Creates (truncates) `path`; nothing is written yet.
    explicit PanelWriter(const std::string& path);
    /// Closes the file if close() was not called; errors are then lost.
    ~PanelWriter();
    PanelWriter(const PanelWriter&) = delete;
    PanelWriter& operator=(const PanelWriter&) = delete;

    /// Writes the header and, with `ids`, the identifier block (one identifier per sample is
    /// expected but not checked). The marker count is patched by close() to the number of
    /// records written, unless `declared_markers` fixes it.
    void header(const std::string& chromosome, std::uint32_t n_haplotypes, const std::vector<std::string>* ids,
                std::optional<std::uint32_t> declared_markers = std::nullopt,
                const std::string& magic = "v1.1.4.ZELK");

    /// A record's identifying data (counts as one record). Texts longer than 255 bytes throw.
    void identifying(const std::string& name, std::uint32_t pos, const std::string& ref, const std::string& alt);
    /// A bit-set coded block of `n` bytes.
    void bitset_block(const std::uint8_t* bits, std::uint32_t n);
    /// An indices-coded block.
    void indices_block(const std::uint32_t* indices, std::uint32_t n);

    /// Raw fields, written as they are (integers little-endian).
    void u8(std::uint8_t value);
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void bytes(const void* data, std::size_t n);

    /// Bytes written so far: the offset of the next record.
    std::uint64_t offset() const { return m_offset; }
    std::uint32_t records() const { return m_records; }

    /// Patches the marker count, flushes and closes; throws when any write failed.
    void close();

private:
    void put(const void* data, std::size_t n);

    std::string m_path;
    std::FILE* m_file;
    std::vector<char> m_buffer;
    std::uint64_t m_offset = 0;
    std::uint32_t m_records = 0;
    bool m_patch_markers = false;
};

/// One marker of a whole panel written at once.
struct Marker {
    enum class Coding { Shorter, Bitset, Indices };
    std::string name;
    std::uint32_t pos;
    std::string ref;
    std::string alt;
    std::vector<std::uint32_t> alt_haplotypes;  ///< ascending
    Coding coding = Coding::Shorter;
};

/// A whole panel.
struct Panel {
    std::string chromosome = "20";
    std::uint32_t n_haplotypes = 0;
    bool with_ids = true;
    std::vector<std::string> ids;  ///< one per sample when with_ids
    std::vector<Marker> markers;
};

/// Writes `panel` to `path`; returns the byte offset of every record.
std::vector<std::uint64_t> write_panel(const std::string& path, const Panel& panel);

}  // namespace zelkwriter
