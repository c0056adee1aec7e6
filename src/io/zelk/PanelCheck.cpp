#include "io/zelk/PanelCheck.h"

#include "io/zelk/IndexBuilder.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "utils/Exception.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace zelk::index {

namespace {

constexpr std::size_t kFirstBytes = 1000;
// Records looked at for the first bit set: a panel of rare markers may have none for long,
// and the bit sets of the markers a run reads are checked as they come.
constexpr int kRecordsForABitSet = 64;

// The panel's identity as the index builder records it: its size and first bytes. Read without
// moving the stream.
IndexQuery::FileMetadata current_metadata(std::FILE* panel, const std::string& panel_file) {
    IndexQuery::FileMetadata current;
    current.filename = panel_file;
    const int fd = fileno(panel);
    struct stat info {};
    if (fstat(fd, &info) != 0) throw Exception("Error reading " + panel_file + ".");
    current.file_size = static_cast<std::int64_t>(info.st_size);
    current.first_1000_bytes.assign(kFirstBytes, 0);
    std::size_t got = 0;
    while (got < kFirstBytes) {
        const ssize_t n = pread(fd, current.first_1000_bytes.data() + got, kFirstBytes - got, static_cast<off_t>(got));
        if (n < 0) throw Exception("Error reading " + panel_file + ".");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    current.first_1000_bytes.resize(got);
    return current;
}

std::string declares(const std::string& panel_file, const Header& header) {
    return "The reference panel [" + panel_file + "] declares " + std::to_string(header.n_haplotypes) +
           " haplotypes, but ";
}

// Walks the identifier block (the stream at its start, `start` bytes into the file) without
// keeping the identifiers, and stops as soon as it passes `first_record`. Returns the offset
// at which the block ends.
std::uint64_t walk_identifier_block(std::FILE* panel, const Header& header, std::uint64_t start,
                                    const std::optional<std::uint64_t>& first_record, const std::string& panel_file) {
    const std::uint32_t samples = header.n_haplotypes / 2;
    const auto runs_into = [&] {
        return Exception(declares(panel_file, header) + "its identifier block for " + std::to_string(samples) +
                         " samples runs past byte " + std::to_string(*first_record) +
                         ", where the index puts its first record.");
    };
    // Checked before each read, so that a block that runs on into the records stops at their
    // first byte rather than at whatever length the records' bytes make up.
    std::uint64_t at = start;
    std::string id;
    for (std::uint32_t s = 0; s < samples; ++s) {
        if (first_record && at + 2 > *first_record) throw runs_into();
        const auto length = io::read_le<std::uint16_t>(panel, "Error reading identifier size in samples.");
        if (first_record && at + 2 + length > *first_record) throw runs_into();
        id.resize(length);
        io::read_exact(panel, id.data(), id.size(), "Error reading sample in marker.");
        at += 2 + std::uint64_t{length};
    }
    return at;
}

}  // namespace

std::uint64_t check_panel_and_index(const SqliteIndexQuery& query, std::FILE* panel, const Header& header,
                                    const std::string& panel_file, const std::string& index_file) {
    const IndexQuery::FileMetadata current = current_metadata(panel, panel_file);
    try {
        check_metadata(current, query.file_metadata());
    } catch (const std::invalid_argument&) {
        throw Exception("The index [" + index_file + "] was made for another version of [" + panel_file +
                        "]; build it again.");
    }
    if (const auto text = query.text_position())
        throw Exception("The index [" + index_file + "] stores the position of marker " + text->second +
                        " as text ('" + text->first + "'), not as a number; build it again.");

    io::check_haplotype_count(header, panel_file);
    const off_t after_header = ftello(panel);
    if (after_header < 0) throw Exception("Error reading " + panel_file + ".");
    std::optional<std::uint64_t> first_record;
    if (const auto first = query.first_row()) first_record = static_cast<std::uint64_t>(first->offset);
    std::uint64_t records = static_cast<std::uint64_t>(after_header);
    if (header.contains_ids)
        records = walk_identifier_block(panel, header, records, first_record, panel_file);
    if (first_record && records != *first_record) {
        const std::string samples = std::to_string(header.n_haplotypes / 2);
        throw Exception(declares(panel_file, header) +
                        (header.contains_ids ? "its identifier block for " + samples + " samples ends at byte "
                                             : "its header, without identifiers, ends at byte ") +
                        std::to_string(records) + ", where the index puts no record (its first is at byte " +
                        std::to_string(*first_record) + ").");
    }

    // The first bit set shows whether the blocks hold the declared haplotypes.
    if (records >= static_cast<std::uint64_t>(current.file_size)) return records;  // no record at all
    io::seek_to(panel, static_cast<std::int64_t>(records), "Error reading the reference panel [" + panel_file + "]");
    for (int k = 0; k < kRecordsForABitSet; ++k) {
        const int next = std::getc(panel);
        if (next == EOF || std::ungetc(next, panel) == EOF) break;
        const MarkerInfo marker = io::read_snp(panel, header);
        const io::DataBlock block = io::read_block_extent(panel);
        if (block.code == io::kBitsetCoded) {
            io::check_bitset_length(header, panel_file, marker, block.length);
            break;
        }
        if (block.code != io::kIndicesCoded) break;  // left to the reads that meet it
        io::skip_forward(panel, block.payload_bytes());
    }
    return records;
}

Header check_panel_and_index(const std::string& panel_file, const std::string& index_file) {
    io::PanelFile panel(panel_file);
    Header header;
    io::readHeader(panel.get(), header);
    const SqliteIndexQuery query(index_file, kVariantTable);
    (void)check_panel_and_index(query, panel.get(), header, panel_file, index_file);
    return header;
}

std::string index_error_message(const db::Error& error, const std::string& panel_file, const std::string& index_file) {
    // A reader that takes no locks meets a journal left by a write that never finished as a
    // write it is not allowed to do: rolling the journal back.
    const std::string journal = index_file + "-journal";
    struct stat info {};
    if (error.code() == SQLITE_READONLY && stat(journal.c_str(), &info) == 0 && info.st_size > 0)
        return "The index [" + index_file + "] was left by a write that did not finish: its journal [" + journal +
               "] is still there, and only a writer can roll it back; build the index again.";
    return "Could not read the index [" + index_file + "] of the reference panel [" + panel_file +
           "]: " + error.reason() + ".";
}

std::string index_mismatch_message(const std::string& panel_file, const std::string& index_file,
                                   const std::string& detail) {
    return "The index [" + index_file + "] does not match the records of [" + panel_file + "]: " + detail +
           "; build it again.";
}

}  // namespace zelk::index
