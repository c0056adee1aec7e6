/*
 * Exercises the SQLite-backed connection: its open modes and their failures, writes through
 * Connection::create, URI file names, the one-statement rule of run_statement, the finalising of
 * statements left open, the busy handler and the trace callback. A RawDb from DbTestSupport.h
 * opens the same file outside the layer to build databases, read results and hold locks. Each
 * fixture test gets its own file in a fresh TempDir.
 */
#include "db/Connection.h"
#include "db/Error.h"
#include "db/SQLStatement.h"
#include "db/SQLite3Connection.h"

#include "DbTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ConnectionTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string path = dir.file("test.db");

    // RawDb opens with the create flag, so the file exists before the layer opens it; the ASSERT
    // inside this helper returns only from the helper, not from the calling test.
    void make_database(const std::string& sql) {
        dbtest::RawDb raw(path);
        ASSERT_EQ(raw.exec(sql), SQLITE_OK);
    }
};

TEST_F(ConnectionTest, OpenModes) {
    struct Case {
        const char* name;
        const char* mode;
        bool create;
        bool file_exists;
        int expected_code;  // 0: opens
    };
    // Read-only mode fails on a missing file whatever create says, and read-write without create
    // fails too; an expected_code of 0 means the constructor must succeed.
    const std::vector<Case> cases = {
        {"read-only, missing file", "r", true, false, SQLITE_CANTOPEN},
        {"read-only ignores create", "r", false, false, SQLITE_CANTOPEN},
        {"read-only, existing file", "r", false, true, 0},
        {"read-write creates a missing file", "rw", true, false, 0},
        {"read-write without create, missing file", "rw", false, false, SQLITE_CANTOPEN},
        {"read-write without create, existing file", "rw", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed before every case so that a file left by an earlier case cannot make
        // a "missing file" case open.
        fs::remove(path);
        if (c.file_exists) make_database("CREATE TABLE t(v)");
        if (c.expected_code == 0) {
            db::SQLite3Connection connection(path, c.create, c.mode);
            EXPECT_EQ(connection.get_spec(), path);
            EXPECT_TRUE(fs::exists(path));
        } else {
            try {
                db::SQLite3Connection connection(path, c.create, c.mode);
                ADD_FAILURE() << "the open succeeded";
            } catch (const db::ConnectionError& e) {
                EXPECT_EQ(e.code(), c.expected_code);
                EXPECT_STREQ(e.what(), "db::ConnectionError");
                EXPECT_EQ(e.source(), "SQLite3Connection::open_db_connection()");
                EXPECT_EQ(e.spec(), path);
                // No statement was involved in the open, so the sql field holds "(unknown)".
                EXPECT_EQ(e.sql(), "(unknown)");
                EXPECT_EQ(e.reason(), "unable to open database file");
            }
            // A failed open must leave no file behind.
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

TEST_F(ConnectionTest, CreateInReadWriteModeGivesAWritableDatabase) {
    {
        // The braces end the connection before RawDb reads the file, so the check sees only what
        // the layer wrote.
        auto connection = db::Connection::create(path, "rw");
        EXPECT_EQ(connection->get_spec(), path);
        connection->run_statement("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
        connection->run_statement("INSERT INTO t VALUES(42, 'x')");
        // The row id reported is the explicit INTEGER PRIMARY KEY value given in the insert.
        EXPECT_EQ(connection->get_last_insert_row_id(), 42);
    }
    dbtest::RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT v FROM t WHERE id = 42"), "x");
}

TEST_F(ConnectionTest, ReadOnlyModeRefusesWrites) {
    make_database("CREATE TABLE t(v)");
    auto connection = db::Connection::create(path, "r");
    try {
        connection->run_statement("INSERT INTO t VALUES(1)");
        ADD_FAILURE() << "the write succeeded";
    } catch (const db::StatementStepError& e) {
        EXPECT_EQ(e.code(), SQLITE_READONLY);
        EXPECT_EQ(e.reason(), "attempt to write a readonly database");
    }
}

TEST_F(ConnectionTest, OpensUriFileNamesWithQueryParameters) {
    make_database("CREATE TABLE t(v); INSERT INTO t VALUES('from the file');");
    // get_spec keeps the whole URI with its query, and the read-only open must find the table
    // created through the plain path, so URI names have to be opened as files.
    const std::string uri = "file:" + path + "?nolock=1";
    auto connection = db::Connection::create(uri, "r");
    EXPECT_EQ(connection->get_spec(), uri);
    auto statement = connection->get_statement("SELECT v FROM t");
    ASSERT_TRUE(statement->step());
    EXPECT_EQ(statement->get_column_string(0), "from the file");
}

TEST_F(ConnectionTest, RunStatementRunsOnlyTheFirstStatementOfTheText) {
    auto connection = db::Connection::create(path, "rw");
    connection->run_statement("CREATE TABLE t(v)");
    // The second INSERT of the text is dropped without an error: the table ends up holding only 1.
    connection->run_statement("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
    dbtest::RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT group_concat(v) FROM t"), "1");
}

// A statement left open holds a read lock; a connection that closed without finalising it
// would keep the file locked and every later writer would fail with SQLITE_BUSY.
TEST_F(ConnectionTest, OpenStatementsAreFinalisedBeforeTheHandleIsClosed) {
    make_database("CREATE TABLE t(v); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);");
    // In one pass only the destructor can finalise the leaked statement; in the other the explicit
    // call must already free the lock while the connection is still open.
    for (const bool explicit_call : {false, true}) {
        SCOPED_TRACE(explicit_call ? "finalise_prepared_statements()" : "destructor");
        dbtest::RawDb writer(path);
        {
            db::SQLite3Connection connection(path, false, "rw");
            // The raw handle from prepare_sql is never finalised by the test, and stepping it once
            // keeps the read lock; RawDb has no busy handler, so the writer gets SQLITE_BUSY at
            // once.
            sqlite3_stmt* leaked = connection.prepare_sql("SELECT v FROM t");
            ASSERT_TRUE(connection.step_statement(leaked));
            ASSERT_EQ(writer.exec("INSERT INTO t VALUES(3)"), SQLITE_BUSY);
            if (explicit_call) {
                connection.finalise_prepared_statements();
                EXPECT_EQ(writer.exec("INSERT INTO t VALUES(3)"), SQLITE_OK);
            }
        }
        // Once the connection is gone the writer succeeds; deleting every value above 2 restores
        // the two starting rows for the next pass.
        EXPECT_EQ(writer.exec("INSERT INTO t VALUES(4)"), SQLITE_OK);
        EXPECT_EQ(writer.exec("DELETE FROM t WHERE v > 2"), SQLITE_OK);
    }
}

TEST(BusyHandler, RetriesElevenTimesWithTenMillisecondSleeps) {
    struct Case {
        int count;
        int expected;
    };
    // Counts 0 to 10 return 1 (retry) after a sleep of at least 10 ms, and 11 or more return 0
    // without sleeping, which gives eleven retries in all.
    for (const Case c : {Case{0, 1}, Case{10, 1}, Case{11, 0}, Case{50, 0}}) {
        SCOPED_TRACE(c.count);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(db::sqlite3_busy_callback(nullptr, c.count), c.expected);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.expected == 1)
            EXPECT_GE(elapsed, std::chrono::milliseconds(10));
        else
            EXPECT_LT(elapsed, std::chrono::milliseconds(10));
    }
}

TEST_F(ConnectionTest, LockedWriteFailsAfterTheBusyHandlerGivesUp) {
    make_database("CREATE TABLE t(v)");
    dbtest::RawDb holder(path);
    // BEGIN IMMEDIATE makes the holder take the write lock, so the layer's insert stays busy
    // through every retry.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    auto connection = db::Connection::create(path, "rw");
    const auto start = std::chrono::steady_clock::now();
    try {
        connection->run_statement("INSERT INTO t VALUES(1)");
        ADD_FAILURE() << "the write succeeded";
    } catch (const db::StatementStepError& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
        EXPECT_EQ(e.description(), "The database file is locked, in statement \"INSERT INTO t VALUES(1)\"");
    }
    // Eleven retries of 10 ms each put a lower bound of 110 ms on the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(11 * 10));
    // The failed statement leaves the connection usable.
    ASSERT_EQ(holder.exec("COMMIT"), SQLITE_OK);
    // After COMMIT the lock is gone, and the same statement text now succeeds on the same
    // connection.
    connection->run_statement("INSERT INTO t VALUES(1)");
    EXPECT_EQ(holder.scalar("SELECT count(*) FROM t"), "1");
}

TEST(TraceCallback, WritesTheSqlToStandardError) {
    dbtest::CerrCapture capture;
    // The callback is given a null first argument here, and only the SQL text shows up in the
    // output.
    db::sqlite3_trace_callback(nullptr, "SELECT 1");
    EXPECT_EQ(capture.text(), "SQLite3 trace: SQL = \"SELECT 1\".\n");
}

// The pipes are escaped because EXPECT_DEATH treats its second argument as a regular expression
// matched against the assertion message.
TEST(ConnectionDeathTest, UnknownModeStopsTheProcess) {
    // The mode is checked before anything is opened, so no file is needed.
    EXPECT_DEATH(db::Connection::create("/nonexistent/test.db", "w"), "mode == \"r\" \\|\\| mode == \"rw\"");
}

}  // namespace
