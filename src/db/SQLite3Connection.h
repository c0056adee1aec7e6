#pragma once

#include "db/Connection.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace db {

/// SQLite's busy handler, installed on every connection: `count` is the number of earlier
/// calls for the same locking event. Up to count 10 it sleeps 10 ms and asks SQLite to try
/// again (returns 1); above that it returns 0 and the operation fails with SQLITE_BUSY.
int sqlite3_busy_callback(void* user_data, int count);

/// Writes "SQLite3 trace: SQL = \"<sql>\".\n" to standard error. For debugging sessions
/// only: no connection installs it.
void sqlite3_trace_callback(void* user_data, const char* sql);

/// A connection to an SQLite database file.
class SQLite3Connection : public Connection {
public:
    /// A transaction begun with "BEGIN IMMEDIATE TRANSACTION" and ended with "COMMIT".
    ///
    /// It never rolls back: when an error unwinds past its owner, the work done so far is
    /// committed. A failing COMMIT cannot be reported by an exception, since the destructor
    /// runs inside the noexcept destructor of the owning pointer, and possibly while another
    /// error is unwinding:
    /// - when another exception is in flight (std::uncaught_exceptions() is above its value
    ///   at the transaction's creation), the transaction is rolled back, so that the
    ///   connection holds no lock and stays usable, a line naming the commit failure is
    ///   written to standard error, and the error in flight goes on unchanged.
    /// - otherwise the work the caller believes saved is not, and the run must not go on:
    ///   "ERROR: " and the reason are written to standard error and the process exits with
    ///   status 1, as after any fatal error.
    class Transaction : public db::Transaction {
    public:
        /// Runs "BEGIN IMMEDIATE TRANSACTION"; throws what run_statement() throws (a locked
        /// database gives StatementStepError with code SQLITE_BUSY).
        explicit Transaction(SQLite3Connection& connection);
        /// Runs "COMMIT"; see the class comment for a failure.
        ~Transaction() override;

        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

    private:
        SQLite3Connection& m_connection;
        int m_uncaught_at_start;  // std::uncaught_exceptions() when the transaction began
    };

    /// Opens `filename` (a path or a "file:" URI). mode "r": read-only whatever `create`
    /// says; mode "rw": read-write, creating a missing file only when `create` is true.
    /// Any other mode stops the process. Throws ConnectionError with the SQLite code.
    SQLite3Connection(const std::string& filename, bool create, const std::string& mode);
    /// Finalises every statement still open on the handle, then closes it.
    ~SQLite3Connection() override;

    SQLite3Connection(const SQLite3Connection&) = delete;
    SQLite3Connection& operator=(const SQLite3Connection&) = delete;

    std::unique_ptr<SQLStatement> get_statement(const std::string& sql) override;
    std::string get_spec() const override;
    std::int64_t get_last_insert_row_id() const override;
    /// Tries "BEGIN IMMEDIATE TRANSACTION" until it succeeds. Each failed attempt (the busy
    /// handler has already waited up to 11 x 10 ms inside it) counts as 0.2 s; the attempt
    /// whose count times 0.2 s exceeds `seconds` gives up: it writes "Open transaction:
    /// failure count=<n> (~<n x 0.2>s).  Bailing out." to standard error, sleeps 100 ms and
    /// throws TransactionError with the code and SQL of the last failed BEGIN. Errors other
    /// than StatementStepError pass through at once.
    std::unique_ptr<db::Transaction> open_transaction(double seconds) override;

    /// Prepares the first statement of `sql`; the caller owns the handle and must finalise
    /// it. Throws StatementPreparationError.
    sqlite3_stmt* prepare_sql(const std::string& sql);
    /// Steps `statement`: true on a row, false when done; throws StatementStepError.
    bool step_statement(sqlite3_stmt* statement);
    /// Finalises `statement`, ignoring the result.
    void finalise_statement(sqlite3_stmt* statement);
    /// Opens the database file; called by the constructor.
    void open_db_connection(bool create, const std::string& mode);
    /// Finalises the statements still open and closes the handle, if it is open.
    void close_db_connection_if_necessary();
    /// Finalises every statement still open on the handle, which must be open.
    void finalise_prepared_statements();
    /// SQLite's explanation of the last failure on this connection (sqlite3_errmsg).
    std::string error_message() const;

private:
    std::string m_filename;
    sqlite3* m_db_connection = nullptr;
};

}  // namespace db
