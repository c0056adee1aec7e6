/*
 * Writes ZELK panel files through a buffered stdio stream: the constructor opens the file,
 * header() writes the fixed fields and optional identifier block, each record is identifying()
 * followed by one bitset or indices block, and close() finishes the file. Every field passes
 * through put(), which advances the byte offset that write_panel records per marker. Without a
 * declared marker count, header() writes zero and close() seeks back to overwrite it with the
 * record count, so close() comes after all records.
 */
#include "zelk_writer/PanelWriter.h"

#include <algorithm>
#include <stdexcept>

namespace zelkwriter {

namespace {
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// The patch lands on the right field only when the header's magic is 11 bytes long, as the default
// magic is.
constexpr long kMarkerCountOffset = 15;  // after the magic (11) and the haplotype count (4)

void check_text(const std::string& text, const char* what) {
    // The length is stored in a single byte by identifying(), hence the limit.
    if (text.size() > 255) throw std::runtime_error(std::string(what) + " longer than 255 bytes: " + text);
}
}  // namespace

PanelWriter::PanelWriter(const std::string& path)
    : m_path(path), m_file(std::fopen(path.c_str(), "wb")), m_buffer(kBufferBytes) {
    if (m_file == nullptr) throw std::runtime_error("cannot create " + path);
    // setvbuf must precede any write; m_buffer outlives the stream because the destructor body
    // closes the file before members are destroyed.
    std::setvbuf(m_file, m_buffer.data(), _IOFBF, m_buffer.size());
}

PanelWriter::~PanelWriter() {
    if (m_file != nullptr) (void)std::fclose(m_file);
}

void PanelWriter::put(const void* data, std::size_t n) {
    // Zero-length writes skip fwrite, so empty strings are fine; the offset counts bytes handed to
    // the stream, not bytes flushed.
    if (n != 0 && std::fwrite(data, 1, n, m_file) != n) throw std::runtime_error("cannot write " + m_path);
    m_offset += n;
}

void PanelWriter::u8(std::uint8_t value) { put(&value, 1); }

void PanelWriter::u16(std::uint16_t value) {
    // Low byte first, e.g. 0x1234 is written as 34 12.
    const unsigned char b[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    put(b, 2);
}

void PanelWriter::u32(std::uint32_t value) {
    const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    put(b, 4);
}

void PanelWriter::bytes(const void* data, std::size_t n) { put(data, n); }

void PanelWriter::header(const std::string& chromosome, std::uint32_t n_haplotypes,
                         const std::vector<std::string>* ids, std::optional<std::uint32_t> declared_markers,
                         const std::string& magic) {
    if (chromosome.size() > 0xffff) throw std::runtime_error("chromosome name too long");
    bytes(magic.data(), magic.size());
    u32(n_haplotypes);
    // A declared count is final; otherwise the zero written next is a placeholder for close().
    m_patch_markers = !declared_markers.has_value();
    u32(declared_markers.value_or(0));
    u16(static_cast<std::uint16_t>(chromosome.size()));
    bytes(chromosome.data(), chromosome.size());
    u8(ids != nullptr ? 1 : 0);
    if (ids == nullptr) return;
    for (const std::string& id : *ids) {
        if (id.size() > 0xffff) throw std::runtime_error("sample identifier longer than 65535 bytes: " + id);
        u16(static_cast<std::uint16_t>(id.size()));
        bytes(id.data(), id.size());
    }
}

void PanelWriter::identifying(const std::string& name, std::uint32_t pos, const std::string& ref,
                              const std::string& alt) {
    check_text(name, "marker name");
    check_text(ref, "REF allele");
    check_text(alt, "ALT allele");
    u8(static_cast<std::uint8_t>(name.size()));
    bytes(name.data(), name.size());
    u32(pos);
    u8(static_cast<std::uint8_t>(ref.size()));
    bytes(ref.data(), ref.size());
    u8(static_cast<std::uint8_t>(alt.size()));
    bytes(alt.data(), alt.size());
    ++m_records;
}

void PanelWriter::bitset_block(const std::uint8_t* bits, std::uint32_t n) {
    u8(kBitsetCoded);
    u32(n);
    bytes(bits, n);
}

void PanelWriter::indices_block(const std::uint32_t* indices, std::uint32_t n) {
    u8(kIndicesCoded);
    u32(n);
    for (std::uint32_t i = 0; i < n; ++i) u32(indices[i]);
}

void PanelWriter::close() {
    if (m_file == nullptr) return;
    bool ok = true;
    if (m_patch_markers) {
        // Seeking flushes the buffer; the u32 then overwrites the placeholder count. A failed seek
        // leaves zero and makes close() throw.
        ok = std::fseek(m_file, kMarkerCountOffset, SEEK_SET) == 0;
        if (ok) u32(m_records);
    }
    std::FILE* file = m_file;
    // Cleared before fclose, so the destructor never closes the stream a second time, even when
    // this throws.
    m_file = nullptr;
    if (std::fclose(file) != 0 || !ok) throw std::runtime_error("cannot write " + m_path);
}

std::vector<std::uint64_t> write_panel(const std::string& path, const Panel& panel) {
    PanelWriter writer(path);
    writer.header(panel.chromosome, panel.n_haplotypes, panel.with_ids ? &panel.ids : nullptr);
    std::vector<std::uint64_t> offsets;
    // One buffer sized for the panel, reused and zeroed for each bitset-coded marker.
    std::vector<std::uint8_t> bits(bitset_bytes(panel.n_haplotypes));
    for (const Marker& m : panel.markers) {
        offsets.push_back(writer.offset());
        writer.identifying(m.name, m.pos, m.ref, m.alt);
        const auto count = static_cast<std::uint32_t>(m.alt_haplotypes.size());
        // With 100 haplotypes the bit set is 13 bytes: 3 ALTs (12 bytes) go as indices, 4 ALTs (16
        // bytes) as a bit set.
        const bool indices = m.coding == Marker::Coding::Indices ||
                             (m.coding == Marker::Coding::Shorter && indices_are_shorter(count, panel.n_haplotypes));
        if (indices) {
            writer.indices_block(m.alt_haplotypes.data(), count);
        } else {
            std::fill(bits.begin(), bits.end(), 0);
            // Most significant bit first: haplotype 9 sets mask 0x40 in byte 1; at() throws for an
            // index past the buffer.
            for (const std::uint32_t h : m.alt_haplotypes) bits.at(h / 8) |= static_cast<std::uint8_t>(0x80u >> (h % 8));
            writer.bitset_block(bits.data(), static_cast<std::uint32_t>(bits.size()));
        }
    }
    writer.close();
    return offsets;
}

}  // namespace zelkwriter
