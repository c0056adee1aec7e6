/*
 * Decodes the ZELK panel format from a C stream: the header, an optional block of sample
 * identifiers, then marker records, each an identifying part (name, position, ref, alt) followed
 * by a data block. Every field goes through read_le or read_exact, so a short read throws an
 * Exception carrying that field's message rather than leaving partial data. A data block is a
 * one-byte code and a 4-byte length; bit-set payloads are copied into a matrix row, while index
 * payloads set one bit per listed haplotype, and BlockRules choose which limits apply. Calls must
 * follow the file's order (header, identifiers, records), since each read starts where the
 * previous one stopped.
 */
#include "io/zelk/PanelIO.h"

#include "io/zelk/PanelFile.h"
#include "utils/Exception.h"

#include <algorithm>

namespace zelk::io {

namespace {

// The comparison is on text, and the terminating zero is not one of the file's bytes.
constexpr char kMagic[] = "v1.1.4.ZELK";
constexpr std::size_t kMagicLength = sizeof(kMagic) - 1;

// A text stored as its length (of type Length) and its bytes. The text is sized before its
// bytes are read, so a short read leaves it at the new length.
template <typename Length>
void read_text(std::FILE* stream, std::string& text, const char* length_message, const char* text_message) {
    // Length is uint8_t or uint16_t here, so a text holds at most 255 or 65535 bytes; its
    // little-endian length comes before the bytes.
    const Length length = read_le<Length>(stream, length_message);
    text.resize(length);
    read_exact(stream, text.data(), text.size(), text_message);
}

// Each identifier is a 2-byte length followed by its bytes, read with the same messages as the
// identifier walk of the panel check.
void read_identifier(std::FILE* stream, std::string& id) {
    read_text<std::uint16_t>(stream, id, "Error reading identifier size in samples.", "Error reading sample in marker.");
}

}  // namespace

// A count equal to kMaxHaplotypes passes; only a larger one throws, naming both numbers.
void check_haplotype_count(const Header& header, const std::string& panel_file) {
    if (header.n_haplotypes > kMaxHaplotypes)
        throw Exception("The reference panel " + panel_file + " declares " + std::to_string(header.n_haplotypes) +
                        " haplotypes, more than the " + std::to_string(kMaxHaplotypes) + " this program can hold.");
}

void readHeader(std::FILE* stream, Header& header) {
    // One buffer for every call; its twelfth byte stays zero, so the magic is read as a
    // zero-terminated text and a zero byte inside it shortens the text.
    static char tag[kMagicLength + 1] = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', '\0'};
    // A null stream fails as a header error before any byte is read.
    if (stream == nullptr) throw Exception("Error reading header.");
    read_exact(stream, tag, kMagicLength, "Error reading magic number.");
    // Assigning the buffer copies up to its first zero byte, so a zero inside the magic gives a
    // shorter text that fails the comparison below.
    header.version = tag;
    if (header.version != kMagic) throw Exception("File is not an ZELK file.");
    // Both counts are 4-byte little-endian; n_markers is stored as read and is not compared with
    // the records here.
    header.n_haplotypes = read_le<std::uint32_t>(stream, "Error reading number of haplotypes.");
    header.n_markers = read_le<std::uint32_t>(stream, "Error reading number of markers.");
    // Cleared first, so a reused header holds no earlier chromosome if the length read throws.
    header.chromosome.clear();
    read_text<std::uint16_t>(stream, header.chromosome, "Error reading chromosome size.",
                             "Error reading sample in marker.");
    // Any nonzero byte means an identifier block follows the header.
    header.contains_ids = read_le<std::uint8_t>(stream, "Error contains ids flag.") != 0;
}

// Fills existing strings: ids must hold at least n_haplotypes / 2 entries, else at() throws
// std::out_of_range after the earlier ones are filled. An odd count drops the last haplotype, e.g.
// 5 haplotypes give 2 samples.
void read_sample_identifier_block(std::FILE* stream, const Header& header, std::vector<std::string>& ids) {
    const std::uint32_t samples = header.n_haplotypes / 2;
    for (std::uint32_t s = 0; s < samples; ++s) read_identifier(stream, ids.at(s));
}

std::vector<std::string> read_sample_identifiers(std::FILE* stream, const Header& header) {
    const std::uint32_t samples = header.n_haplotypes / 2;
    // Without identifiers the caller still gets one empty string per sample, so indexing by sample
    // works either way.
    if (!header.contains_ids) return std::vector<std::string>(samples);
    std::vector<std::string> ids;
    // Every identifier takes at least its 2-byte length.
    ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(samples, bytes_left(stream) / 2)));
    // A short read throws mid-loop and the partly filled vector is discarded with it.
    for (std::uint32_t s = 0; s < samples; ++s) read_identifier(stream, ids.emplace_back());
    return ids;
}

// The stream must stand at the start of a record. Name, ref and alt have 1-byte lengths and the
// position takes 4 bytes; the result is true on every return, because failures throw instead.
bool read_snp_identifying_data(std::FILE* stream, const Header& /*header*/, std::string& name, std::uint32_t& position,
                               std::string& ref, std::string& alt) {
    read_text<std::uint8_t>(stream, name, "Error reading number of name snp in marker.", "Error reading name in marker.");
    position = read_le<std::uint32_t>(stream, "Error reading pos in marker.");
    read_text<std::uint8_t>(stream, ref, "Error reading number of ref in marker.", "Error reading ref in marker.");
    read_text<std::uint8_t>(stream, alt, "Error reading number of alt in marker.", "Error reading alt in marker.");
    return true;
}

// Leaves the stream at the record's data block, which the caller must read or skip next.
MarkerInfo read_snp(std::FILE* stream, const Header& header) {
    MarkerInfo marker{0, std::string(), 0, std::string(), std::string()};
    (void)read_snp_identifying_data(stream, header, marker.id, marker.pos, marker.ref, marker.alt);
    return marker;
}

DataBlock read_block_extent(std::FILE* stream) {
    DataBlock block;
    // No check of the code is made here; callers decide what an unknown code means, as the panel
    // check does by ending its scan.
    block.code = read_le<std::uint8_t>(stream, "Error code in marker.");
    block.length = read_le<std::uint32_t>(stream, "Error reading size for marker.");
    return block;
}

void ignore_data_block(std::FILE* stream, const Header& /*header*/) {
    // A length running past the end of the file is refused here rather than surfacing at the next
    // record.
    skip_forward(stream, read_block_extent(stream).payload_bytes());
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

void check_bitset_length(const Header& header, const std::string& panel_file, const MarkerInfo& marker,
                         std::uint64_t length) {
    // Only an exact match passes; a bit set shorter or longer than bitset_bytes(header) throws.
    if (length != bitset_bytes(header)) throw Exception(bitset_length_message(panel_file, header, marker, length));
}

namespace detail {

// The panel's bit-set check runs only when rules.header is set, and the row limits only when
// into_row is set.
DataBlock read_block_head(std::FILE* stream, const BlockRules& rules) {
    DataBlock block;
    block.code = read_le<std::uint8_t>(stream, rules.code_message);
    if (block.code == kBitsetCoded) {
        block.length = read_le<std::uint32_t>(stream, "Error reading size for marker (bitset coded).");
        if (rules.header != nullptr) check_bitset_length(*rules.header, *rules.panel_file, *rules.marker, block.length);
        // The limit is the row's n_cols / 8 bytes, so a matrix narrower than the panel can reject
        // a block that passed the panel check.
        if (rules.into_row && block.length > rules.row_bytes)
            throw Exception("Error reading data for marker (blocks coded): " + std::to_string(block.length) +
                            " bytes do not fit a row of " + std::to_string(rules.row_bytes) + " bytes.");
    } else if (block.code == kIndicesCoded) {
        block.length = read_le<std::uint32_t>(stream, "Error reading size for marker (indices coded).");
        // The indices name distinct haplotypes of the row, so there cannot be more of them
        // than it has columns.
        if (rules.into_row && block.length > rules.row_haplotypes)
            throw Exception("Error reading data for marker (indices coded): " + std::to_string(block.length) +
                            " indices do not fit a row of " + std::to_string(rules.row_haplotypes) + " haplotypes.");
        // Checked before the caller makes room for them: a damaged length could ask for
        // gigabytes. The message is the one a short read of them gives.
        if (block.payload_bytes() > bytes_left(stream))
            throw Exception("Error reading data for marker (indices coded).");
    } else {
        // Any other code throws before a length is read, leaving the stream just past the code
        // byte.
        throw Exception("Error code value not valid in marker.");
    }
    return block;
}

void read_block_payload(std::FILE* stream, const DataBlock& block) {
    // block.payload must already point at room for payload_bytes() bytes.
    read_exact(stream, block.payload, static_cast<std::size_t>(block.payload_bytes()),
               block.code == kBitsetCoded ? "Error reading data for marker (blocks coded)."
                                          : "Error reading data for marker (indices coded).");
}

// Always throws; the message depends on whether the index is also beyond the panel's own haplotype
// count.
void refuse_carrier(const BlockRules& rules, std::uint32_t haplotype) {
    // Columns beyond the panel's haplotypes belong to the caller (the target's, in the window,
    // which would overwrite such a bit without a word): the panel's count is checked first.
    if (rules.header != nullptr && haplotype >= rules.header->n_haplotypes)
        throw Exception(carrier_index_message(*rules.header, *rules.marker, haplotype));
    throw Exception("Error reading data for marker (indices coded): haplotype index " + std::to_string(haplotype) +
                    " is outside a row of " + std::to_string(rules.row_haplotypes) + " haplotypes.");
}

}  // namespace detail

namespace {

// The block read of read_data_block_bitmatrix(); with `panel`, held to the panel's haplotypes
// (BlockRules::header).
void read_block_into_row(std::FILE* stream, Bitmatrix& matrix, std::uint64_t row, const Header* header,
                         const std::string* panel_file, const MarkerInfo* marker) {
    // A row past the matrix is rejected before its pointer is taken.
    if (row >= matrix.n_rows)
        throw Exception("Error reading data for marker: row " + std::to_string(row) + " is outside a matrix of " +
                        std::to_string(matrix.n_rows) + " rows.");
    // Bits are most-significant first: haplotype h is 0x80 >> (h % 8) in byte h / 8, e.g. h = 10
    // sets 0x20 in byte 1. Index bits are ORed in, so bits already set in the row stay set.
    unsigned char* const first = matrix.row(row);
    BlockRules rules;
    rules.header = header;
    rules.panel_file = panel_file;
    rules.marker = marker;
    rules.into_row = true;
    // Integer division: a 20-column row admits a bit set of 2 bytes.
    rules.row_bytes = matrix.n_cols / 8;
    rules.row_haplotypes = matrix.n_cols;
    std::vector<unsigned char> indices;
    // A bit set goes straight into the row; indices are read aside and set bit by bit.
    (void)read_data_block(
        stream, rules,
        [&](const DataBlock& block) {
            if (block.code == kBitsetCoded) return first;
            // Sized from a length that read_block_head has already held to the row's haplotypes
            // and to the bytes left in the file.
            indices.resize(static_cast<std::size_t>(block.payload_bytes()));
            return indices.data();
        },
        [first](std::uint32_t h) { first[h >> 3] |= static_cast<unsigned char>(0x80u >> (h & 7)); });
}

}  // namespace

// With no header, file or marker the panel checks are off, and only the row's limits apply.
void read_data_block_bitmatrix(std::FILE* stream, const Header& /*header*/, Bitmatrix& matrix, std::uint64_t row) {
    read_block_into_row(stream, matrix, row, nullptr, nullptr, nullptr);
}

void read_panel_block_bitmatrix(std::FILE* stream, const Header& header, Bitmatrix& matrix, std::uint64_t row,
                                const std::string& panel_file, const MarkerInfo& marker) {
    // Passing the panel's details makes a wrong bit-set length or an index at or beyond
    // n_haplotypes throw a panel-specific message.
    read_block_into_row(stream, matrix, row, &header, &panel_file, &marker);
}

// Scans forward from the start of a record to the one with wanted's position, ref and alt, leaving
// the stream at that record's data block. Records at the same position with other alleles are
// skipped; meeting a larger position first throws, since the records are read as if in position
// order. Example: records 90, 100 A/G, 100 A/T with wanted 100 A/T skip two blocks and stop at the
// third. Running out of file throws from the field reads.
void move_cursor_to_snp(std::FILE* stream, const Header& header, const MarkerInfo& wanted) {
    MarkerInfo current{0, std::string(), 0, std::string(), std::string()};
    (void)read_snp_identifying_data(stream, header, current.id, current.pos, current.ref, current.alt);
    for (;;) {
        if (current.pos == wanted.pos) {
            if (current.ref == wanted.ref && current.alt == wanted.alt) return;
        } else if (wanted.pos < current.pos) {
            throw Exception("POS problem. " + wanted.getMarkerID() + " " + current.getMarkerID() + "!");
        }
        // Only the block's code and length are read before seeking past its payload.
        ignore_data_block(stream, header);
        (void)read_snp_identifying_data(stream, header, current.id, current.pos, current.ref, current.alt);
    }
}

}  // namespace zelk::io
