// Opening an index file: a missing file, a file that is no database, a table without its idx
// column, paths that hold URI characters, anything but a regular file, and an index left in
// WAL mode.
#include "io/zelk/SqliteIndexQuery.h"

#include "data/MarkerInfo.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "utils/GenomicRange.h"

#include "io/zelk/IndexFileFixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using indextest::exec;
using indextest::IndexQueryTest;
using indextest::kRows;
using indextest::write_index;
using zelk::SqliteIndexQuery;

TEST_F(IndexQueryTest, MissingIndexFile) {
    for (const std::string name : {"missing.idx", "missing?x=1.idx", "missing#1.idx", "100%.idx"}) {
        SCOPED_TRACE(name);
        const std::string missing = dir.file(name);
        try {
            SqliteIndexQuery query(missing, "Variant");
            ADD_FAILURE() << "a missing index was opened";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Could not open the index file \"" + missing + "\"");
        }
    }
}

TEST_F(IndexQueryTest, FileThatIsNotADatabase) {
    std::ofstream(path) << "this is not an SQLite database, but it is long enough to have a header page......\n";
    try {
        SqliteIndexQuery query(path, "Variant");
        ADD_FAILURE() << "the file was accepted";
    } catch (const db::StatementPreparationError& e) {
        EXPECT_STREQ(e.what(), "db::StatementPreparationError");
    }
}

// The count statement does not name idx, so the table is only refused by the statements that
// order by it, and only once they are prepared.
TEST_F(IndexQueryTest, TableWithoutIdxFailsOnlyAtStatementsNamingIt) {
    write_index(path, kRows, std::nullopt, false);
    SqliteIndexQuery query(path, "Variant");
    query.include_range(GenomicRange("20", 3000, 4000));
    EXPECT_NO_THROW(query.initialise({}));
    EXPECT_EQ(query.number_of_variants(), 0u);
    std::vector<MarkerInfo> markers;
    EXPECT_NO_THROW(query.initialise_variants(markers));
    EXPECT_NO_THROW((void)query.build_query());

    query.include_range(GenomicRange("20", 1000, 2000));
    EXPECT_THROW(query.initialise({}), db::StatementPreparationError);
    EXPECT_THROW(query.initialise_variants(markers), db::StatementPreparationError);
    EXPECT_THROW((void)query.build_query_full_chip_variants(), db::StatementPreparationError);
}

TEST_F(IndexQueryTest, OrdinaryPathsGiveThePlainUri) {
    write_index(path, kRows);
    EXPECT_EQ(SqliteIndexQuery::open_connection(path)->get_spec(), "file:" + path + "?nolock=1");
}

// SQLite reads "?" as the start of the URI query, "#" as the fragment and "%XX" as an escape.
// Each index name below is paired with the file that an unescaped URI would open instead,
// which holds a different number of markers.
TEST_F(IndexQueryTest, PathsWithUriCharactersOpenTheNamedFile) {
    struct Case {
        const char* name;
        const char* decoy;
        const char* encoded;
    };
    const std::vector<Case> cases = {
        {"a?b.idx", "a", "a%3Fb.idx"},
        {"c#d.idx", "c", "c%23d.idx"},
        {"e%41.idx", "eA.idx", "e%2541.idx"},
        {"f%3Fg.idx", "f?g.idx", "f%253Fg.idx"},
        {"50%.idx", nullptr, "50%25.idx"},
        {"h?i#j%k.idx", "h", "h%3Fi%23j%25k.idx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string named = dir.file(c.name);
        write_index(named, {kRows[0], kRows[1], kRows[2]});
        if (c.decoy != nullptr) write_index(dir.file(c.decoy), {kRows[3]});

        EXPECT_EQ(SqliteIndexQuery::open_connection(named)->get_spec(),
                  "file:" + dir.path() + "/" + c.encoded + "?nolock=1");
        SqliteIndexQuery query(named, "Variant");
        query.initialise({});
        EXPECT_EQ(query.number_of_variants(), 3u);
    }
}

// A named pipe would make the open wait for a writer: nothing but a regular file is opened.
TEST_F(IndexQueryTest, AnythingButARegularFileIsRefusedBeforeItIsOpened) {
    const std::string directory = dir.file("directory.idx");
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string pipe = dir.file("pipe.idx");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    for (const auto& [file, kind] : {std::make_pair(directory, "a directory"), std::make_pair(pipe, "a named pipe")}) {
        SCOPED_TRACE(kind);
        try {
            SqliteIndexQuery query(file, "Variant");
            ADD_FAILURE() << "the file was opened";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "The index [" + file + "] is " + kind + ", not a file.");
        }
    }
}

// A reader without locks cannot take part in WAL mode; an index in that mode whose changes are
// all in the file is read as the file stands.
TEST_F(IndexQueryTest, AnIndexInWalModeIsReadAsTheFileStands) {
    write_index(path, kRows);
    EXPECT_FALSE(zelk::in_wal_mode(path));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec(db, "PRAGMA journal_mode=WAL; DELETE FROM Variant WHERE rsid = 'rs7';");
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);  // the last connection writes the changes in
    ASSERT_TRUE(zelk::in_wal_mode(path));

    EXPECT_EQ(SqliteIndexQuery::open_connection(path)->get_spec(), "file:" + path + "?immutable=1");
    SqliteIndexQuery query(path, "Variant");
    query.initialise({});
    EXPECT_EQ(query.number_of_variants(), kRows.size() - 1);
}

// Changes still in the "-wal" file would be missed by such a read: the index is refused, with
// the command that writes them in.
TEST_F(IndexQueryTest, AnIndexInWalModeWithChangesStillWaitingIsRefused) {
    write_index(path, kRows);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; DELETE FROM Variant WHERE rsid = 'rs7';");
    try {
        SqliteIndexQuery query(path, "Variant");
        ADD_FAILURE() << "the index was opened";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "The index [" + path + "] is in WAL mode with changes still waiting in [" +
                                             path + "-wal]: run sqlite3 '" + path +
                                             "' 'PRAGMA journal_mode=DELETE;' once to write them into it, or build "
                                             "it again.");
    }
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    SqliteIndexQuery query(path, "Variant");
    query.initialise({});
    EXPECT_EQ(query.number_of_variants(), kRows.size() - 1);
}

}  // namespace
