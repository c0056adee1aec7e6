#pragma once

// Readers of the ZELK panel file. All integers of the file are unsigned little-endian and
// texts are a length followed by that many bytes:
//   header   "v1.1.4.ZELK", haplotype count (4), marker count (4), chromosome length (2),
//            chromosome, ids flag (1)
//   ids      when the flag is nonzero: per sample, identifier length (2) and identifier
//   records  in ascending position: name length (1), name, position (4), REF length (1), REF,
//            ALT length (1), ALT, data code (1), data length (4), payload
// Payload of code 0: data length bytes of haplotype bits (haplotype k is bit 7 - k % 8 of byte
// k / 8, set = ALT). Code 1: data length 4-byte indices of the ALT haplotypes, ascending.
// Every short read throws Exception with the message of the field it fell in.

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelk::io {

/// Data codes of a block.
constexpr std::uint8_t kBitsetCoded = 0;
constexpr std::uint8_t kIndicesCoded = 1;

/// The largest haplotype count a panel may declare. A panel without identifiers still gets one
/// (empty) name per sample, and the window a column per haplotype, whatever the rest of the
/// file holds: the header's count alone decides what a run allocates. The bound (8388608
/// samples) lies far beyond real panels and keeps the cost of a header that lies below a
/// gigabyte.
constexpr std::uint32_t kMaxHaplotypes = std::uint32_t{1} << 24;

/// Throws Exception("The reference panel <panel_file> declares <n> haplotypes, more than the
/// <kMaxHaplotypes> this program can hold.") when the header declares more than kMaxHaplotypes.
void check_haplotype_count(const Header& header, const std::string& panel_file);

/// Reads the header at the stream's position (offset 0) into `header`; leaves the stream at
/// the identifier block or, without one, at the first record. Not reentrant.
void readHeader(std::FILE* stream, Header& header);

/// Reads the identifiers of samples 0 .. n_haplotypes / 2 - 1 into the entries of `ids`, which
/// must already hold that many; leaves the stream at the first record.
void read_sample_identifier_block(std::FILE* stream, const Header& header, std::vector<std::string>& ids);

/// The sample identifiers of the file: n_haplotypes / 2 texts, read from the identifier block
/// when the header has one (stream at that block; same messages), else empty. The list grows
/// with the identifiers read, so a haplotype count that the file cannot back is met by a
/// short read rather than by a list of that size; without identifiers the list has that size,
/// so callers check the count first (check_haplotype_count).
std::vector<std::string> read_sample_identifiers(std::FILE* stream, const Header& header);

/// Reads one record's name, position, REF and ALT; leaves the stream at its data block.
/// Returns true (every failure throws).
bool read_snp_identifying_data(std::FILE* stream, const Header& header, std::string& name, std::uint32_t& position,
                               std::string& ref, std::string& alt);

/// The same read as a reference-only MarkerInfo (eReferenceOnly) whose id is the record's name.
MarkerInfo read_snp(std::FILE* stream, const Header& header);


/// Reads one data block into row `row` (< matrix.n_rows) of the matrix, without clearing the
/// row first; leaves the stream at the next record (read_data_block() with a row). A code-0
/// payload is copied whole from the row's first byte. A bit set that does not fit the row, or
/// more indices than it has columns, throw before anything is written; an index outside the
/// row throws once the indices before it are set.
void read_data_block_bitmatrix(std::FILE* stream, const Header& header, Bitmatrix& matrix, std::uint64_t row);

/// Bytes of the panel's whole bit set: (n_haplotypes + 7) / 8.
inline std::uint64_t bitset_bytes(const Header& header) { return (std::uint64_t{header.n_haplotypes} + 7) / 8; }

/// "The reference panel [<panel_file>] declares <n> haplotypes, but the bit set of marker
/// <key> holds <length> bytes instead of the <bitset_bytes> they take."
std::string bitset_length_message(const std::string& panel_file, const Header& header, const MarkerInfo& marker,
                                  std::uint64_t length);
/// "Error reading data for marker <key>: haplotype index <h> is not below the panel's <n>
/// haplotypes."
std::string carrier_index_message(const Header& header, const MarkerInfo& marker, std::uint32_t haplotype);

/// Throws Exception(bitset_length_message()) unless `length` is bitset_bytes(header): a bit set
/// of a panel's record must hold exactly the panel's haplotypes.
void check_bitset_length(const Header& header, const std::string& panel_file, const MarkerInfo& marker,
                         std::uint64_t length);

/// One data block as read_data_block() read it.
struct DataBlock {
    std::uint8_t code = kBitsetCoded;  ///< kBitsetCoded or kIndicesCoded
    std::uint32_t length = 0;          ///< bytes of the bit set, or indices of the ALT haplotypes
    unsigned char* payload = nullptr;  ///< where its payload went, as the file stores it

    /// Bytes of the payload: `length`, or 4 per index.
    std::uint64_t payload_bytes() const { return code == kBitsetCoded ? length : std::uint64_t{4} * length; }
    /// Index j (< length) of an indices-coded block.
    std::uint32_t index(std::uint32_t j) const { return load_le<std::uint32_t>(payload + std::size_t{4} * j); }
};

/// What a reader holds a data block to besides its coding, and the one text in which the
/// readers differ: that of a short read of the data code.
struct BlockRules {
    const char* code_message = "Error code in marker.";
    /// When set (with panel_file and marker, which the messages name): a bit set must be the
    /// whole bit set of the header's haplotypes (check_bitset_length()) and every index one of
    /// them (carrier_index_message()).
    const Header* header = nullptr;
    const std::string* panel_file = nullptr;
    const MarkerInfo* marker = nullptr;
    /// When set: the block goes to a row of row_bytes bytes and row_haplotypes columns, which
    /// a bit set must fit and every index lie in; more indices than columns are refused
    /// before the payload is read.
    bool into_row = false;
    std::uint64_t row_bytes = 0;
    std::uint64_t row_haplotypes = 0;
};

/// The code and the length of the data block at the stream, as a skip reads them: any code is
/// taken, and a short read throws "Error code in marker." or "Error reading size for marker.".
/// Leaves the stream at the payload (DataBlock::payload_bytes() long, `payload` unset).
DataBlock read_block_extent(std::FILE* stream);

/// Skips one data block (payload: data length bytes for code 0, 4 x data length otherwise);
/// leaves the stream at the next record.
void ignore_data_block(std::FILE* stream, const Header& header);

namespace detail {
// The parts of read_data_block() that do not depend on where the payload goes: the code and
// the length with their checks (indices that the rest of the file cannot hold included), then
// the payload read into block.payload.
DataBlock read_block_head(std::FILE* stream, const BlockRules& rules);
void read_block_payload(std::FILE* stream, const DataBlock& block);
[[noreturn]] void refuse_carrier(const BlockRules& rules, std::uint32_t haplotype);
}  // namespace detail

/// Reads the data block at the stream (code, length, payload) and leaves the stream at the
/// next record; the one reader of a block, for the window read and for the output walk alike.
/// `place(const DataBlock&)` is called once the code and the length have passed their checks
/// and returns where the payload_bytes() bytes go. For an indices-coded block, each index is
/// checked against the rules and then handed to `carrier(std::uint32_t)`, in file order: the
/// indices before a refused one have been handed on. Messages:
///   code short read            rules.code_message
///   any other code             "Error code value not valid in marker."
///   length short read          "Error reading size for marker (bitset coded)." / "(indices coded)."
///   payload short read         "Error reading data for marker (blocks coded)." / "(indices coded).",
///                              the latter also, before place(), for more indices than the
///                              rest of the file holds
/// and those of the rules: check_bitset_length(), carrier_index_message(), and for a row
/// "Error reading data for marker (blocks coded): <n> bytes do not fit a row of <m> bytes.",
/// "Error reading data for marker (indices coded): <n> indices do not fit a row of <m>
/// haplotypes." and "... (indices coded): haplotype index <h> is outside a row of <m>
/// haplotypes.".
template <typename Place, typename Carrier>
DataBlock read_data_block(std::FILE* stream, const BlockRules& rules, Place&& place, Carrier&& carrier) {
    DataBlock block = detail::read_block_head(stream, rules);
    block.payload = place(static_cast<const DataBlock&>(block));
    detail::read_block_payload(stream, block);
    if (block.code == kIndicesCoded) {
        for (std::uint32_t j = 0; j < block.length; ++j) {
            const std::uint32_t h = block.index(j);
            if ((rules.header != nullptr && h >= rules.header->n_haplotypes) ||
                (rules.into_row && h >= rules.row_haplotypes))
                detail::refuse_carrier(rules, h);
            carrier(h);
        }
    }
    return block;
}

/// read_data_block_bitmatrix() of the block of `marker`, held to what the header declares, as
/// a run reads its panel: a code-0 payload must be the whole bit set of the panel's
/// haplotypes (bitset_bytes()) and every code-1 index one of them; else Exception with
/// bitset_length_message() (before anything is written) or carrier_index_message() (once the
/// indices before it are set).
void read_panel_block_bitmatrix(std::FILE* stream, const Header& header, Bitmatrix& matrix, std::uint64_t row,
                                const std::string& panel_file, const MarkerInfo& marker);

/// Walks forward from the record at the stream's position to the first record with the
/// wanted position, REF and ALT (the name is not compared) and leaves the stream at its data
/// block. A record past the wanted position throws "POS problem. ...".
void move_cursor_to_snp(std::FILE* stream, const Header& header, const MarkerInfo& wanted);

}  // namespace zelk::io
