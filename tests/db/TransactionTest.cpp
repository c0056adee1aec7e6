/*
 * Tests the transaction guard returned by db::Connection::open_transaction, using a second raw
 * connection on the same file as an observer. Inside the guard's scope writes stay invisible and
 * the write lock is held; destroying the guard commits, even when an exception unwinds it. With
 * the lock held elsewhere, it checks retrying, the give-up message and the TransactionError
 * fields. A COMMIT blocked by an active reader is rolled back and reported if another error is
 * unwinding, and otherwise ends the process with code 1.
 */
#include "db/Connection.h"
#include "db/Error.h"
#include "db/SQLStatement.h"

#include "DbTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class TransactionTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Declared after dir because members are initialised in declaration order, so dir exists when
    // the path is built from it.
    std::string path = dir.file("test.db");

    void SetUp() override {
        // Every test starts from rows 1 and 2, so counts of 2 mean nothing new is visible and 3
        // means the insert landed.
        dbtest::RawDb raw(path);
        ASSERT_EQ(raw.exec("CREATE TABLE t(v); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"), SQLITE_OK);
    }
};

TEST_F(TransactionTest, CommitsWhenDestroyed) {
    auto connection = db::Connection::create(path, "rw");
    dbtest::RawDb observer(path);
    {
        auto transaction = connection->open_transaction(1.0);
        connection->run_statement("INSERT INTO t VALUES(3)");
        // The insert is not committed yet, so the observer still sees only the two seeded rows.
        EXPECT_EQ(observer.scalar("SELECT count(*) FROM t"), "2");
        // The write lock is held for the whole transaction.
        EXPECT_EQ(observer.exec("INSERT INTO t VALUES(9)"), SQLITE_BUSY);
    }
    // Leaving the block destroyed the guard, which committed the insert.
    EXPECT_EQ(observer.scalar("SELECT count(*) FROM t"), "3");
}

TEST_F(TransactionTest, CommitsWhatWasDoneWhenAnErrorUnwinds) {
    auto connection = db::Connection::create(path, "rw");
    try {
        auto transaction = connection->open_transaction(1.0);
        connection->run_statement("INSERT INTO t VALUES(3)");
        // The guard is destroyed during unwinding, and it commits rather than rolls back, so row 3
        // survives.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    dbtest::RawDb observer(path);
    EXPECT_EQ(observer.scalar("SELECT group_concat(v) FROM t"), "1,2,3");
}

// Every failed BEGIN counts as 0.2 s; the attempt whose count times 0.2 s exceeds the limit
// gives up. A limit of 240 s thus gives up at count 1201 (240.2 s); these limits keep the
// test short while checking the same boundary.
TEST_F(TransactionTest, OpenTransactionGivesUpAfterItsTimeLimit) {
    struct Case {
        double seconds;
        int failure_count;
        const char* line;
    };
    // Worked limits: -1 gives up with no counted failure, 0.0 after one (0.2 s > 0), and 0.4 after
    // three, because 0.4 s is not above 0.4 but 0.6 s is.
    const std::vector<Case> cases = {
        {-1.0, 0, "Open transaction: failure count=0 (~0s).  Bailing out.\n"},
        {0.0, 1, "Open transaction: failure count=1 (~0.2s).  Bailing out.\n"},
        {0.4, 3, "Open transaction: failure count=3 (~0.6s).  Bailing out.\n"},
    };
    dbtest::RawDb holder(path);
    // The holder keeps the write lock across all cases, so every BEGIN IMMEDIATE from the
    // connection fails with SQLITE_BUSY.
    ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    auto connection = db::Connection::create(path, "rw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        dbtest::CerrCapture capture;
        const auto start = std::chrono::steady_clock::now();
        try {
            (void)connection->open_transaction(c.seconds);
            ADD_FAILURE() << "the transaction was opened";
        } catch (const db::TransactionError& e) {
            EXPECT_STREQ(e.what(), "db::TransactionError");
            EXPECT_EQ(e.source(), "SQLite3Connection::open_transaction()");
            EXPECT_EQ(e.spec(), path);
            EXPECT_EQ(e.code(), SQLITE_BUSY);
            EXPECT_EQ(e.sql(), "BEGIN IMMEDIATE TRANSACTION");
        }
        // For the 0.4 s case the bound below is (3 + 1) x 110 + 100 = 540 ms.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(capture.text(), c.line);
        // Each attempt waits out the busy handler (11 x 10 ms), then 100 ms before giving up.
        EXPECT_GE(elapsed, std::chrono::milliseconds((c.failure_count + 1) * 110 + 100));
    }
}

TEST_F(TransactionTest, OpenTransactionRetriesUntilTheLockIsReleased) {
    auto connection = db::Connection::create(path, "rw");
    std::thread holder_thread;
    {
        // Shared ownership lets the thread keep the holder alive after this scope, and it commits
        // after 300 ms, well inside the 10 s limit.
        auto holder = std::make_shared<dbtest::RawDb>(path);
        ASSERT_EQ(holder->exec("BEGIN IMMEDIATE"), SQLITE_OK);
        holder_thread = std::thread([holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)holder->exec("COMMIT");
        });
    }
    dbtest::CerrCapture capture;
    {
        auto transaction = connection->open_transaction(10.0);
        connection->run_statement("INSERT INTO t VALUES(3)");
    }
    holder_thread.join();
    // A retry that finally succeeds prints no give-up line.
    EXPECT_EQ(capture.text(), "");
    dbtest::RawDb observer(path);
    EXPECT_EQ(observer.scalar("SELECT count(*) FROM t"), "3");
}

// COMMIT needs the exclusive lock, which a reader in the middle of a SELECT keeps from it.
TEST_F(TransactionTest, FailedCommitWhileAnotherErrorUnwindsLetsThatErrorThrough) {
    auto connection = db::Connection::create(path, "rw");
    dbtest::RawDb reader(path);
    dbtest::CerrCapture capture;
    try {
        auto transaction = connection->open_transaction(1.0);
        connection->run_statement("INSERT INTO t VALUES(3)");
        // The open SELECT leaves the reader holding its lock when the guard tries to commit during
        // the throw.
        reader.start_reading("SELECT v FROM t");
        throw std::runtime_error("first error");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first error");
    }
    EXPECT_EQ(capture.text(), "Could not commit the transaction on \"" + path +
                                  "\" while handling another error (db::StatementStepError: The database file is "
                                  "locked, in statement \"COMMIT\"); its changes are discarded.\n");
    // Ends the read so the reader can count rows and write again.
    reader.stop_reading();
    // Rolled back: the row is gone, no lock is left behind and the connection can go on.
    EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), "2");
    EXPECT_EQ(reader.exec("INSERT INTO t VALUES(4)"), SQLITE_OK);
    {
        auto transaction = connection->open_transaction(1.0);
        connection->run_statement("INSERT INTO t VALUES(5)");
    }
    EXPECT_EQ(reader.scalar("SELECT group_concat(v) FROM t"), "1,2,4,5");
}

TEST_F(TransactionTest, FailedCommitWithoutAnotherErrorEndsTheRun) {
    // Runs in a child process: reset destroys the guard with no exception in flight, so the
    // blocked commit must end the run with exit code 1.
    EXPECT_EXIT(
        {
            auto connection = db::Connection::create(path, "rw");
            dbtest::RawDb reader(path);
            auto transaction = connection->open_transaction(1.0);
            connection->run_statement("INSERT INTO t VALUES(3)");
            reader.start_reading("SELECT v FROM t");
            transaction.reset();
        },
        ::testing::ExitedWithCode(1),
        "ERROR: Could not commit the transaction on \".*\" \\(db::StatementStepError: The database file is locked");
}

}  // namespace
