#pragma once

// Index files of the panel format written row by row, for the tests of the index query: a
// Variant table of given rows, with or without its idx column, and a Metadata table; and SQL
// run on a file through a connection of the test's own.

#include "db/Connection.h"
#include "db/SQLStatement.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace indextest {

struct Row {
    std::int64_t position;
    std::string rsid;
    std::string allele1;
    std::string allele2;
    std::int32_t idx;
    std::int64_t file_start_position;
    std::int64_t size_in_bytes;
};

struct MetadataRow {
    std::string filename;
    std::int64_t file_size;
    std::int64_t last_write_time;
    std::vector<std::uint8_t> first_bytes;
};

// Writes an index file with a Variant table of `rows` (in the given order) and, unless
// `metadata` is empty, a Metadata table holding those rows.
inline void write_index(const std::string& path, const std::vector<Row>& rows,
                        const std::optional<std::vector<MetadataRow>>& metadata = std::nullopt, bool with_idx = true) {
    auto connection = db::Connection::create(path, "rw");
    connection->run_statement(std::string("CREATE TABLE Variant(position INTEGER, rsid TEXT, allele1 TEXT, ") +
                              "allele2 TEXT, " + (with_idx ? "idx INTEGER, " : "") +
                              "file_start_position INTEGER, size_in_bytes INTEGER)");
    auto insert = connection->get_statement(
        with_idx ? "INSERT INTO Variant(position, rsid, allele1, allele2, idx, file_start_position, size_in_bytes) "
                   "VALUES(?, ?, ?, ?, ?, ?, ?)"
                 : "INSERT INTO Variant(position, rsid, allele1, allele2, file_start_position, size_in_bytes) "
                   "VALUES(?, ?, ?, ?, ?, ?)");
    for (const auto& row : rows) {
        insert->reset().bind(1, row.position).bind(2, row.rsid).bind(3, row.allele1).bind(4, row.allele2);
        const std::size_t next = with_idx ? 6 : 5;
        if (with_idx) insert->bind(5, row.idx);
        insert->bind(next, row.file_start_position).bind(next + 1, row.size_in_bytes);
        (void)insert->step();
    }
    if (metadata) {
        connection->run_statement(
            "CREATE TABLE Metadata(filename TEXT, file_size INTEGER, last_write_time INTEGER, first_1000_bytes BLOB, "
            "index_creation_time INTEGER)");
        auto meta = connection->get_statement("INSERT INTO Metadata VALUES(?, ?, ?, ?, 0)");
        for (const auto& row : *metadata) {
            meta->reset().bind(1, row.filename).bind(2, row.file_size).bind(3, row.last_write_time);
            meta->bind(4, row.first_bytes.data(), row.first_bytes.data() + row.first_bytes.size());
            (void)meta->step();
        }
    }
}

// Rows of one position are deliberately out of idx order, and the table out of position
// order, so that only the ORDER BY of the queries can give the expected first marker.
inline const std::vector<Row> kRows = {
    {5000, "rs7", "G", "T", 0, 600, 60},  {1000, "rs3", "C", "G", 1, 200, 21}, {1500, "rs4", "A", "T", 0, 300, 30},
    {1000, "rs2", "A", "C", 0, 100, 20},  {900, "rs1", "A", "G", 0, 10, 5},    {2001, "rs6", "T", "C", 0, 500, 50},
    {2000, "rs5", "G", "A", 0, 400, 40},
};

class IndexQueryTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string path = dir.file("panel.zelk.idx");
};

// Runs `sql` on the file through a connection of its own (which may write).
inline void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

}  // namespace indextest
