#pragma once

#include <exception>
#include <string>

namespace db {

/// An error reported by the database layer. what() is the qualified class name; the SQLite
/// result code, SQLite's own explanation and the statement concerned are available
/// separately, and description() renders code and statement for a message of the caller's own.
class Error : public std::exception {
public:
    /// source: the operation that failed; spec: the connection's get_spec(); code: the
    /// nonzero SQLite result code (0 is a programming error and stops the process);
    /// statement: the SQL text concerned, or "(unknown)"; reason: SQLite's explanation
    /// (sqlite3_errmsg of the connection), or empty to take the generic text of the code
    /// (sqlite3_errstr).
    Error(const std::string& source, const std::string& spec, int code, const std::string& statement,
          const std::string& reason = std::string());
    ~Error() override;

    /// "db::Error".
    const char* what() const noexcept override;

    /// The text of the result code, then ", in statement " and the SQL text in double quotes.
    std::string description() const;

    /// The operation that raised the error, e.g. "SQLite3Connection::prepare_sql()".
    const std::string& source() const noexcept { return m_source; }
    /// The file name or URI of the connection concerned.
    const std::string& spec() const noexcept { return m_spec; }
    /// The SQLite primary result code.
    int code() const noexcept { return m_error; }
    /// The SQL text concerned, or "(unknown)".
    const std::string& sql() const noexcept { return m_sql; }
    /// SQLite's own explanation of the failure, e.g. "no such column: idx" or "file is not a
    /// database": what a message to the user should quote.
    const std::string& reason() const noexcept { return m_reason; }

private:
    std::string m_source;
    std::string m_spec;
    int m_error;
    std::string m_sql;
    std::string m_reason;
};

/// A database could not be opened.
class ConnectionError : public Error {
public:
    using Error::Error;
    ~ConnectionError() override;
    /// "db::ConnectionError".
    const char* what() const noexcept override;
};

/// A transaction could not be begun within its time limit.
class TransactionError : public Error {
public:
    using Error::Error;
    ~TransactionError() override;
    /// "db::TransactionError".
    const char* what() const noexcept override;
};

/// An SQL text could not be prepared (syntax error, missing table or column, not a database).
class StatementPreparationError : public Error {
public:
    using Error::Error;
    ~StatementPreparationError() override;
    /// "db::StatementPreparationError".
    const char* what() const noexcept override;
};

/// Stepping a prepared statement failed.
class StatementStepError : public Error {
public:
    using Error::Error;
    ~StatementStepError() override;
    /// "db::StatementStepError".
    const char* what() const noexcept override;
};

/// A value could not be bound to a statement parameter.
class ValueBindError : public Error {
public:
    /// index: the 1-based parameter index as decimal text. The statement is "(unknown)".
    ValueBindError(const std::string& source, const std::string& spec, int code, const std::string& index,
                   const std::string& reason = std::string());
    ~ValueBindError() override;
    /// "db::ValueBindError".
    const char* what() const noexcept override;

    /// The 1-based parameter index, as decimal text.
    const std::string& index() const noexcept { return m_index; }

private:
    std::string m_index;
};

}  // namespace db
