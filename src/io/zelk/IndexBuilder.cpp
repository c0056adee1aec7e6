/*
 * Builds an SQLite index of a ZELK panel file: one Metadata row identifying the file (name, size,
 * last write time, first 1000 bytes, creation time) and one Variant row per marker record with its
 * position, name, two alleles, byte offset, byte length and file order. createIndex writes the
 * index under a temporary name next to the panel and renames it to zelkIndexPath only when the
 * build succeeds, removing the temporary file on any failure. check_metadata compares the recorded
 * identity of the panel file against the current one.
 */
#include "io/zelk/IndexBuilder.h"

#include "data/PanelFiles.h"
#include "db/Error.h"
#include "db/SQLStatement.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "io/zelk/View.h"
#include "utils/Exception.h"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zelk::index {

namespace {

constexpr double kTransactionSeconds = 240;
// Marker rows are committed after the 1st, 11th, 21st ... record, and the rest at the end.
constexpr std::uint32_t kCommitEvery = 10;

std::string local_time_text() {
    // The buffer is zero-filled, so a failing strftime still leaves an empty, terminated string.
    char text[80] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

// The primary key (position, rsid, allele1, allele2) makes a second record with the same four
// values fail its insert, which surfaces as a StatementStepError in the marker loop.
void setup_index_file(db::Connection& connection) {
    connection.run_statement(
        "CREATE TABLE Metadata ( filename TEXT NOT NULL, file_size INT NOT NULL, last_write_time INT NOT NULL, "
        "first_1000_bytes BLOB NOT NULL, index_creation_time INT NOT NULL)");
    // idx numbers the records in file order, so that rows of one position sort as the records
    // stand in the panel file.
    connection.run_statement(
        "CREATE TABLE Variant (  position INT NOT NULL,  rsid TEXT NOT NULL,  allele1 TEXT NOT NULL,  "
        "allele2 TEXT NULL,  idx INT NOT NULL,  file_start_position INT NOT NULL,  size_in_bytes INT NOT NULL,  "
        "PRIMARY KEY (position, rsid, allele1, allele2 )) WITHOUT ROWID");
}

db::Connection::UniquePtr create_bgen_index_direct(const std::string& panel_file, const std::string& index_file) {
    db::Connection::UniquePtr connection = db::Connection::create(index_file_uri(index_file), "rw");
    // The connection keeps its lock and keeps its rollback journal in memory, so building writes
    // only the index file itself.
    connection->run_statement("PRAGMA locking_mode = EXCLUSIVE ;");
    connection->run_statement("PRAGMA journal_mode = MEMORY ;");
    {
        // The schema goes in its own transaction, which ends as `schema` leaves the block, before
        // any row is inserted.
        const auto schema = connection->open_transaction(kTransactionSeconds);
        setup_index_file(*connection);
    }

    // Declared after the connection, so that they go before it on every path.
    auto metadata_insert = connection->get_statement(
        "INSERT INTO Metadata( filename, file_size, last_write_time, first_1000_bytes, index_creation_time ) "
        "VALUES( ?, ?, ?, ?, ? )");
    auto marker_insert = connection->get_statement(
        "INSERT INTO Variant( position, rsid, allele1, allele2, file_start_position, size_in_bytes, idx ) "
        "VALUES( ?, ?, ?, ?, ?, ?, ? )");
    auto view = View::create(panel_file);

    const IndexQuery::FileMetadata& file = view->file_metadata();
    // Bound from the View's own metadata of the panel file, the same fields check_metadata later
    // compares.
    metadata_insert->bind(1, panel_file)
        .bind(2, file.file_size)
        .bind(3, static_cast<std::uint64_t>(file.last_write_time))
        .bind(4, file.first_1000_bytes.data(), file.first_1000_bytes.data() + file.first_1000_bytes.size())
        .bind(5, local_time_text());
    (void)metadata_insert->step();

    std::string name;
    std::uint32_t position = 0;
    std::vector<std::string> alleles(2);
    auto transaction = connection->open_transaction(kTransactionSeconds);
    const auto n = static_cast<std::uint32_t>(view->number_of_variants());
    for (std::uint32_t i = 0; i < n; ++i) {
        // Taken before the record is read, so start and end bracket the marker's whole record,
        // header and genotype block alike. For example, start 1000 and end 1450 store size 450.
        const std::uint64_t start = view->current_file_position();
        try {
            if (!view->read_variant(name, position, alleles))
                throw std::invalid_argument("Error in reading the file for index creation.");
            // Skips the genotype data so that the next read_variant starts at the following
            // record.
            view->ignore_genotype_data_block();
            const std::uint64_t end = view->current_file_position();
            marker_insert->bind(1, position)
                .bind(2, name)
                .bind(3, alleles[0])
                .bind(4, alleles[1])
                .bind(5, static_cast<std::int64_t>(start))
                .bind(6, static_cast<std::int64_t>(end - start))
                .bind(7, static_cast<std::int64_t>(i));
            (void)marker_insert->step();
            // Resets the prepared statement so it can be bound and stepped again for the next
            // record.
            marker_insert->reset();
            if (i % kCommitEvery == 0) {
                transaction.reset();
                transaction = connection->open_transaction(kTransactionSeconds);
            }
        } catch (const db::StatementStepError&) {
            // Names the last record read and the byte it started at, for example a duplicate key
            // rejected by the primary key.
            throw Exception("Last observed variant was " + name + "  " + std::to_string(position) + " " + alleles[0] +
                            " " + alleles[1] + "\nReached byte " + std::to_string(start) + " in input file.\n");
        } catch (const Exception& e) {
            throw Exception(std::string("!! (") + e.what() + "): an error occurred reading from the input file.\n" +
                            "Last observed variant was \"" + name.substr(0, 10) + "\"...\n" + "Reached byte " +
                            std::to_string(start) + " in input file, which has size.\n");
        }
    }
    // Ends the last transaction, then releases both statements while the connection they belong to
    // is still open.
    transaction.reset();
    marker_insert.reset();
    metadata_insert.reset();
    return connection;
}

void createIndex(std::string panel_file) {
    // The index is built beside the panel file under its name plus ".tmp".
    const std::string temporary = panel_file + ".tmp";
    const auto discard_temporary = [&temporary] {
        boost::system::error_code ignored;
        boost::filesystem::remove(temporary, ignored);
    };
    try {
        const auto connection = create_bgen_index_direct(panel_file, temporary);
        boost::filesystem::rename(temporary, zelkIndexPath(panel_file));
    } catch (const db::StatementStepError& e) {
        discard_temporary();
        throw Exception(e.description());
    } catch (...) {
        discard_temporary();
        throw Exception("Incomplete attempt to create index file.");
    }
}

// Without recorded metadata nothing is checked. Only the size and the first 1000 bytes are
// compared; the recorded write time is not.
void check_metadata(const IndexQuery::FileMetadata& current, const std::optional<IndexQuery::FileMetadata>& recorded) {
    if (!recorded) return;
    if (recorded->file_size != current.file_size)
        throw std::invalid_argument("!! Size of file \"" + current.filename + "\" (" +
                                    std::to_string(current.file_size) + " bytes)" +
                                    " differs from that recorded in the index file (" +
                                    std::to_string(recorded->file_size) + " bytes).\n" +
                                    "Do you need to recreate the index?");
    if (recorded->first_1000_bytes != current.first_1000_bytes)
        throw std::invalid_argument("!! File \"" + current.filename + "\" has different initial bytes" +
                                    " than recorded in the index file \"" + recorded->filename +
                                    "\" - that can't be right.\n" + "Do you need to recreate the index?");
}

}  // namespace zelk::index
