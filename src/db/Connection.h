#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace db {

class SQLStatement;

/// A transaction on a connection: begun when the object is made, committed when it is
/// destroyed. It must end before its connection.
class Transaction {
public:
    virtual ~Transaction();
};

/// A database connection: prepares statements, runs one-off statements, opens transactions.
/// Every statement and transaction made from a connection must be destroyed before it.
class Connection {
public:
    /// The owning pointer that create() hands out.
    using UniquePtr = std::unique_ptr<Connection>;

    /// Opens the SQLite database `filename` (a path, or a "file:" URI with query parameters).
    /// mode "r": read-only; mode "rw": read-write, creating the file when it does not exist.
    /// Any other mode is a programming error and stops the process.
    /// Throws ConnectionError when the database cannot be opened.
    static UniquePtr create(const std::string& filename, const std::string& mode);

    virtual ~Connection();

    /// Prepares the first SQL statement of `sql`; throws StatementPreparationError.
    virtual std::unique_ptr<SQLStatement> get_statement(const std::string& sql) = 0;

    /// Prepares `sql` and steps it once, for statements whose rows nobody reads (pragmas,
    /// table creation, BEGIN, COMMIT). Throws what get_statement() and step() throw.
    virtual void run_statement(const std::string& sql);

    /// The file name or URI the connection was opened with.
    virtual std::string get_spec() const = 0;

    /// The row id of the most recent successful INSERT on this connection.
    virtual std::int64_t get_last_insert_row_id() const = 0;

    /// Begins an immediate (write-locking) transaction, retrying while the database is locked
    /// by another connection for up to about `seconds`; throws TransactionError after that.
    virtual std::unique_ptr<Transaction> open_transaction(double seconds) = 0;
};

}  // namespace db
