#include "io/zelk/PanelIO.h"

#include "io/zelk/PanelFile.h"
#include "utils/Exception.h"

#include <algorithm>

namespace zelk::io {

namespace {

constexpr char kMagic[] = "v1.1.4.ZELK";
constexpr std::size_t kMagicLength = sizeof(kMagic) - 1;

// A text stored as its length (of type Length) and its bytes. The text is sized before its
// bytes are read, so a short read leaves it at the new length.
template <typename Length>
void read_text(std::FILE* stream, std::string& text, const char* length_message, const char* text_message) {
    const Length length = read_le<Length>(stream, length_message);
    text.resize(length);
    read_exact(stream, text.data(), text.size(), text_message);
}

void read_identifier(std::FILE* stream, std::string& id) {
    read_text<std::uint16_t>(stream, id, "Error reading identifier size in samples.", "Error reading sample in marker.");
}

}  // namespace

void check_haplotype_count(const Header& header, const std::string& panel_file) {
    if (header.n_haplotypes > kMaxHaplotypes)
        throw Exception("The reference panel " + panel_file + " declares " + std::to_string(header.n_haplotypes) +
                        " haplotypes, more than the " + std::to_string(kMaxHaplotypes) + " this program can hold.");
}

void readHeader(std::FILE* stream, Header& header) {
    // One buffer for every call; its twelfth byte stays zero, so the magic is read as a
    // zero-terminated text and a zero byte inside it shortens the text.
    static char tag[kMagicLength + 1] = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', '\0'};
    if (stream == nullptr) throw Exception("Error reading header.");
    read_exact(stream, tag, kMagicLength, "Error reading magic number.");
    header.version = tag;
    if (header.version != kMagic) throw Exception("File is not an ZELK file.");
    header.n_haplotypes = read_le<std::uint32_t>(stream, "Error reading number of haplotypes.");
    header.n_markers = read_le<std::uint32_t>(stream, "Error reading number of markers.");
    header.chromosome.clear();
    read_text<std::uint16_t>(stream, header.chromosome, "Error reading chromosome size.",
                             "Error reading sample in marker.");
    header.contains_ids = read_le<std::uint8_t>(stream, "Error contains ids flag.") != 0;
}

void read_sample_identifier_block(std::FILE* stream, const Header& header, std::vector<std::string>& ids) {
    const std::uint32_t samples = header.n_haplotypes / 2;
    for (std::uint32_t s = 0; s < samples; ++s) read_identifier(stream, ids.at(s));
}

std::vector<std::string> read_sample_identifiers(std::FILE* stream, const Header& header) {
    const std::uint32_t samples = header.n_haplotypes / 2;
    if (!header.contains_ids) return std::vector<std::string>(samples);
    std::vector<std::string> ids;
    // Every identifier takes at least its 2-byte length.
    ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(samples, bytes_left(stream) / 2)));
    for (std::uint32_t s = 0; s < samples; ++s) read_identifier(stream, ids.emplace_back());
    return ids;
}

bool read_snp_identifying_data(std::FILE* stream, const Header& /*header*/, std::string& name, std::uint32_t& position,
                               std::string& ref, std::string& alt) {
    read_text<std::uint8_t>(stream, name, "Error reading number of name snp in marker.", "Error reading name in marker.");
    position = read_le<std::uint32_t>(stream, "Error reading pos in marker.");
    read_text<std::uint8_t>(stream, ref, "Error reading number of ref in marker.", "Error reading ref in marker.");
    read_text<std::uint8_t>(stream, alt, "Error reading number of alt in marker.", "Error reading alt in marker.");
    return true;
}

MarkerInfo read_snp(std::FILE* stream, const Header& header) {
    MarkerInfo marker{0, std::string(), 0, std::string(), std::string()};
    (void)read_snp_identifying_data(stream, header, marker.id, marker.pos, marker.ref, marker.alt);
    return marker;
}

void ignore_data_block(std::FILE* stream, const Header& /*header*/) {
    const std::uint8_t code = read_le<std::uint8_t>(stream, "Error code in marker.");
    const std::uint32_t length = read_le<std::uint32_t>(stream, "Error reading size for marker.");
    skip_forward(stream, code == kBitsetCoded ? length : std::uint64_t{4} * length);
}

std::string bitset_length_message(const std::string& panel_file, const Header& header, const MarkerInfo& marker,
                                  std::uint64_t length) {
    return "The reference panel [" + panel_file + "] declares " + std::to_string(header.n_haplotypes) +
           " haplotypes, but the bit set of marker " + marker.getMarkerID() + " holds " + std::to_string(length) +
           " bytes instead of the " + std::to_string(bitset_bytes(header)) + " they take.";
}

std::string carrier_index_message(const Header& header, const MarkerInfo& marker, std::uint32_t haplotype) {
    return "Error reading data for marker " + marker.getMarkerID() + ": haplotype index " + std::to_string(haplotype) +
           " is not below the panel's " + std::to_string(header.n_haplotypes) + " haplotypes.";
}

namespace {

// What the run holds a block of one of its panel's markers to: the header's haplotypes.
struct PanelBlock {
    const Header& header;
    const std::string& panel_file;
    const MarkerInfo& marker;
};

// The block read of read_data_block_bitmatrix(); with `panel`, a bit set must be the panel's
// whole bit set and an index must name one of its haplotypes.
void read_block_into_row(std::FILE* stream, Bitmatrix& matrix, std::uint64_t row, const PanelBlock* panel) {
    if (row >= matrix.n_rows)
        throw Exception("Error reading data for marker: row " + std::to_string(row) + " is outside a matrix of " +
                        std::to_string(matrix.n_rows) + " rows.");
    unsigned char* const first = matrix.row(row);
    const std::uint64_t row_bytes = matrix.n_cols / 8;
    const std::uint8_t code = read_le<std::uint8_t>(stream, "Error code in marker.");
    if (code == kBitsetCoded) {
        const std::uint32_t length = read_le<std::uint32_t>(stream, "Error reading size for marker (bitset coded).");
        if (panel != nullptr && length != bitset_bytes(panel->header))
            throw Exception(bitset_length_message(panel->panel_file, panel->header, panel->marker, length));
        if (length > row_bytes)
            throw Exception("Error reading data for marker (blocks coded): " + std::to_string(length) +
                            " bytes do not fit a row of " + std::to_string(row_bytes) + " bytes.");
        read_exact(stream, first, length, "Error reading data for marker (blocks coded).");
    } else if (code == kIndicesCoded) {
        const std::uint32_t length = read_le<std::uint32_t>(stream, "Error reading size for marker (indices coded).");
        // The indices name distinct haplotypes of the row, so there cannot be more of them
        // than it has columns; checked before the buffer is made.
        if (length > matrix.n_cols)
            throw Exception("Error reading data for marker (indices coded): " + std::to_string(length) +
                            " indices do not fit a row of " + std::to_string(matrix.n_cols) + " haplotypes.");
        std::vector<unsigned char> buffer(std::size_t{4} * length);
        read_exact(stream, buffer.data(), buffer.size(), "Error reading data for marker (indices coded).");
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char* b = &buffer[4 * i];
            const std::uint32_t h = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                    static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
            // Columns beyond the panel's haplotypes belong to the caller (the target's, in
            // the window), which would overwrite such a bit without a word.
            if (panel != nullptr && h >= panel->header.n_haplotypes)
                throw Exception(carrier_index_message(panel->header, panel->marker, h));
            if (h >= matrix.n_cols)
                throw Exception("Error reading data for marker (indices coded): haplotype index " + std::to_string(h) +
                                " is outside a row of " + std::to_string(matrix.n_cols) + " haplotypes.");
            first[h >> 3] |= static_cast<unsigned char>(0x80u >> (h & 7));
        }
    } else {
        throw Exception("Error code value not valid in marker.");
    }
}

}  // namespace

void read_data_block_bitmatrix(std::FILE* stream, const Header& /*header*/, Bitmatrix& matrix, std::uint64_t row) {
    read_block_into_row(stream, matrix, row, nullptr);
}

void read_panel_block_bitmatrix(std::FILE* stream, const Header& header, Bitmatrix& matrix, std::uint64_t row,
                                const std::string& panel_file, const MarkerInfo& marker) {
    const PanelBlock panel{header, panel_file, marker};
    read_block_into_row(stream, matrix, row, &panel);
}

void move_cursor_to_snp(std::FILE* stream, const Header& header, const MarkerInfo& wanted) {
    MarkerInfo current{0, std::string(), 0, std::string(), std::string()};
    (void)read_snp_identifying_data(stream, header, current.id, current.pos, current.ref, current.alt);
    for (;;) {
        if (current.pos == wanted.pos) {
            if (current.ref == wanted.ref && current.alt == wanted.alt) return;
        } else if (wanted.pos < current.pos) {
            throw Exception("POS problem. " + wanted.getMarkerID() + " " + current.getMarkerID() + "!");
        }
        ignore_data_block(stream, header);
        (void)read_snp_identifying_data(stream, header, current.id, current.pos, current.ref, current.alt);
    }
}

}  // namespace zelk::io
