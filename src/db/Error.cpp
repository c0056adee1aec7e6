/*
 * Implements the database error types and the internal-check abort. Each Error keeps the
 * operation, the connection spec, the SQLite code, the SQL text and a reason. When no reason is
 * given, the constructor falls back to SQLite's generic text for the code. description() turns the
 * code into its text through a fixed table of primary result codes. Each subclass only changes
 * what() to its own qualified name.
 */
#include "db/Error.h"

#include "db/InternalCheck.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace db {

namespace detail {
void internal_check_failed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "Internal error: check failed: %s (%s:%d)\n", condition, file, line);
    // std::abort does not flush stdio buffers, so the message is flushed first to make sure it
    // appears.
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

namespace {
// Texts of the SQLite primary result codes; the layer never turns extended codes on.
const char* result_code_text(int code) {
    // Covers the primary codes 1 to 26, 100 and 101. Any other value, including 0 and extended
    // codes, gives nullptr.
    switch (code) {
        case 1: return "SQL error or missing database";
        case 2: return "Internal logic error in SQLite";
        case 3: return "Access permission denied";
        case 4: return "Callback routine requested an abort";
        case 5: return "The database file is locked";
        case 6: return "A table in the database is locked";
        case 7: return "A malloc() failed";
        case 8: return "Attempt to write a readonly database";
        case 9: return "Operation terminated by sqlite3_interrupt()";
        case 10: return "Some kind of disk I/O error occurred";
        case 11: return "The database disk image is malformed";
        case 12: return "NOT USED. Table or record not found";
        case 13: return "Insertion failed because database is full";
        case 14: return "Unable to open the database file";
        case 15: return "Database lock protocol error";
        case 16: return "Database is empty";
        case 17: return "The database schema changed";
        case 18: return "String or BLOB exceeds size limit";
        case 19: return "Abort due to constraint violation";
        case 20: return "Data type mismatch";
        case 21: return "Library used incorrectly";
        case 22: return "Uses OS features not supported on host";
        case 23: return "Authorization denied";
        case 24: return "Auxiliary database format error";
        case 25: return "2nd parameter to sqlite3_bind out of range";
        case 26: return "File opened that is not a database file";
        case 100: return "sqlite3_step() has another row ready";
        case 101: return "sqlite3_step() has finished executing";
        default: return nullptr;
    }
}
}  // namespace

Error::Error(const std::string& source, const std::string& spec, int code, const std::string& statement,
             const std::string& reason)
    : m_source(source), m_spec(spec), m_error(code), m_sql(statement), m_reason(reason) {
    // SQLITE_OK is not an error; passing it stops the process.
    DB_INTERNAL_CHECK(code != 0);
    // An empty reason is replaced by sqlite3_errstr's generic text for the code, so reason() is
    // never empty.
    if (m_reason.empty()) m_reason = sqlite3_errstr(code);
}

Error::~Error() = default;

// A fixed class name; the details come from description() and the accessors.
const char* Error::what() const noexcept { return "db::Error"; }

std::string Error::description() const {
    const char* text = result_code_text(m_error);
    // Any code missing from the table stops the process here rather than giving a message.
    DB_INTERNAL_CHECK(text != nullptr);
    return std::string(text) + ", in statement \"" + m_sql + "\"";
}

ConnectionError::~ConnectionError() = default;
const char* ConnectionError::what() const noexcept { return "db::ConnectionError"; }

TransactionError::~TransactionError() = default;
const char* TransactionError::what() const noexcept { return "db::TransactionError"; }

StatementPreparationError::~StatementPreparationError() = default;
const char* StatementPreparationError::what() const noexcept { return "db::StatementPreparationError"; }

StatementStepError::~StatementStepError() = default;
const char* StatementStepError::what() const noexcept { return "db::StatementStepError"; }

ValueBindError::ValueBindError(const std::string& source, const std::string& spec, int code,
                               const std::string& index, const std::string& reason)
    : Error(source, spec, code, "(unknown)", reason), m_index(index) {}

ValueBindError::~ValueBindError() = default;
const char* ValueBindError::what() const noexcept { return "db::ValueBindError"; }

}  // namespace db
