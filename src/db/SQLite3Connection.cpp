#include "db/SQLite3Connection.h"

#include "db/Error.h"
#include "db/InternalCheck.h"
#include "db/SQLite3Statement.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

namespace db {

namespace {
constexpr int kBusyRetries = 10;          // the handler sleeps for counts 0..10: 11 waits
constexpr int kBusySleepMilliseconds = 10;
// Each failed BEGIN has already spent up to 11 busy waits; it is reckoned as this many seconds.
constexpr double kSecondsPerFailedBegin = 0.2;
constexpr int kBailOutSleepMilliseconds = 100;
}  // namespace

int sqlite3_busy_callback(void* /*user_data*/, int count) {
    if (count > kBusyRetries) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusySleepMilliseconds));
    return 1;
}

void sqlite3_trace_callback(void* /*user_data*/, const char* sql) {
    std::cerr << "SQLite3 trace: SQL = \"" << sql << "\".\n";
}

// ---------------------------------------------------------------------------------------
// Transaction

SQLite3Connection::Transaction::Transaction(SQLite3Connection& connection)
    : m_connection(connection), m_uncaught_at_start(std::uncaught_exceptions()) {
    m_connection.run_statement("BEGIN IMMEDIATE TRANSACTION");
}

SQLite3Connection::Transaction::~Transaction() {
    std::string reason;
    try {
        m_connection.run_statement("COMMIT");
        return;
    } catch (const Error& e) {
        reason = std::string(e.what()) + ": " + e.description();
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    if (std::uncaught_exceptions() > m_uncaught_at_start) {
        // The error in flight is the one to report. A transaction whose COMMIT failed stays
        // open and keeps its locks, which would block every other connection to the file;
        // rolling it back leaves the connection usable, and its changes are lost either way.
        try {
            m_connection.run_statement("ROLLBACK");
        } catch (...) {
            // Closing the connection discards the transaction all the same.
        }
        std::cerr << "Could not commit the transaction on \"" << m_connection.get_spec()
                  << "\" while handling another error (" << reason << "); its changes are discarded." << std::endl;
        return;
    }
    std::cerr << "ERROR: Could not commit the transaction on \"" << m_connection.get_spec() << "\" (" << reason
              << ")." << std::endl;
    std::exit(EXIT_FAILURE);
}

// ---------------------------------------------------------------------------------------
// Connection

SQLite3Connection::SQLite3Connection(const std::string& filename, bool create, const std::string& mode)
    : m_filename(filename) {
    open_db_connection(create, mode);
}

SQLite3Connection::~SQLite3Connection() { close_db_connection_if_necessary(); }

void SQLite3Connection::open_db_connection(bool create, const std::string& mode) {
    DB_INTERNAL_CHECK(mode == "r" || mode == "rw");
    int flags = 0;
    if (mode == "r")
        flags = SQLITE_OPEN_READONLY;
    else
        flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
    // Callers pass "file:" names with query parameters (the index is opened with nolock=1);
    // the flag makes them work whatever the SQLite build's default is.
    flags |= SQLITE_OPEN_URI;

    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(m_filename.c_str(), &handle, flags, nullptr);
    if (result != SQLITE_OK) {
        // SQLite allocates a handle even when the open fails (it then holds the reason); it
        // has to be released.
        const std::string reason = handle != nullptr ? sqlite3_errmsg(handle) : "";
        sqlite3_close(handle);
        throw ConnectionError("SQLite3Connection::open_db_connection()", m_filename, result, "(unknown)", reason);
    }
    m_db_connection = handle;
    sqlite3_busy_handler(m_db_connection, sqlite3_busy_callback, nullptr);
}

void SQLite3Connection::close_db_connection_if_necessary() {
    if (m_db_connection == nullptr) return;
    // sqlite3_close refuses to close a handle with unfinalised statements and would leave
    // the file open and locked.
    finalise_prepared_statements();
    sqlite3_close(m_db_connection);
    m_db_connection = nullptr;
}

void SQLite3Connection::finalise_prepared_statements() {
    DB_INTERNAL_CHECK(m_db_connection != nullptr);
    while (sqlite3_stmt* statement = sqlite3_next_stmt(m_db_connection, nullptr)) finalise_statement(statement);
}

std::unique_ptr<SQLStatement> SQLite3Connection::get_statement(const std::string& sql) {
    return std::make_unique<SQLite3Statement>(this, sql);
}

std::string SQLite3Connection::get_spec() const { return m_filename; }

std::int64_t SQLite3Connection::get_last_insert_row_id() const { return sqlite3_last_insert_rowid(m_db_connection); }

std::unique_ptr<db::Transaction> SQLite3Connection::open_transaction(double seconds) {
    std::uint64_t failure_count = 0;
    for (;;) {
        try {
            return std::make_unique<Transaction>(*this);
        } catch (const StatementStepError& e) {
            const double waited = static_cast<double>(failure_count) * kSecondsPerFailedBegin;
            if (waited > seconds) {
                std::cerr << "Open transaction: failure count=" << failure_count << " (~" << waited
                          << "s).  Bailing out.\n";
                std::this_thread::sleep_for(std::chrono::milliseconds(kBailOutSleepMilliseconds));
                throw TransactionError("SQLite3Connection::open_transaction()", get_spec(), e.code(), e.sql(),
                                       e.reason());
            }
            ++failure_count;
        }
    }
}

sqlite3_stmt* SQLite3Connection::prepare_sql(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // The length counts the terminating zero, which spares SQLite a copy of the text.
    const int result =
        sqlite3_prepare_v2(m_db_connection, sql.c_str(), static_cast<int>(sql.size() + 1), &statement, nullptr);
    if (result != SQLITE_OK)
        throw StatementPreparationError("SQLite3Connection::prepare_sql()", get_spec(), result, sql, error_message());
    // A text without any statement (empty or only a comment) gives no handle.
    DB_INTERNAL_CHECK(statement != nullptr);
    return statement;
}

bool SQLite3Connection::step_statement(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    const char* sql = sqlite3_sql(statement);
    throw StatementStepError("SQLite3Connection::step_statement()", get_spec(), result,
                             sql != nullptr ? sql : "(unknown)", error_message());
}

std::string SQLite3Connection::error_message() const {
    const char* message = m_db_connection != nullptr ? sqlite3_errmsg(m_db_connection) : nullptr;
    return message != nullptr ? message : "";
}

void SQLite3Connection::finalise_statement(sqlite3_stmt* statement) {
    // The result repeats the error of the statement's last step, which was reported then.
    sqlite3_finalize(statement);
}

}  // namespace db
