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

/// The same read as a MarkerInfo of type 0 whose id is the record's name.
MarkerInfo read_snp(std::FILE* stream, const Header& header);

/// Skips one data block (payload: data length bytes for code 0, 4 x data length otherwise);
/// leaves the stream at the next record.
void ignore_data_block(std::FILE* stream, const Header& header);

/// Reads one data block into row `row` (< matrix.n_rows) of the matrix, without clearing the
/// row first; leaves the stream at the next record. A code-0 payload is copied whole from the
/// row's first byte. A payload that does not fit the row throws before anything is written.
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

/// read_data_block_bitmatrix() of the block of `marker`, held to what the header declares, as
/// a run reads its panel: a code-0 payload must be the whole bit set of the panel's
/// haplotypes (bitset_bytes()) and every code-1 index one of them; else Exception with
/// bitset_length_message() or carrier_index_message(), before anything is written.
void read_panel_block_bitmatrix(std::FILE* stream, const Header& header, Bitmatrix& matrix, std::uint64_t row,
                                const std::string& panel_file, const MarkerInfo& marker);

/// Walks forward from the record at the stream's position to the first record with the
/// wanted position, REF and ALT (the name is not compared) and leaves the stream at its data
/// block. A record past the wanted position throws "POS problem. ...".
void move_cursor_to_snp(std::FILE* stream, const Header& header, const MarkerInfo& wanted);

}  // namespace zelk::io
