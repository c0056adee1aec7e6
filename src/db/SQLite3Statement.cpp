/*
 * Puts one prepared SQLite statement behind the SQLStatement interface. Preparing, stepping and
 * finalising go through the owning connection, while binding and column reads call the SQLite C
 * API on the handle directly. The constructor prepares the SQL, and step() records whether a row
 * is current, which empty() then reports. Each bind is checked by check_bind and returns the
 * statement, so binds can be chained. The destructor uses the connection pointer, so the
 * connection must still exist when the statement is destroyed.
 */
#include "db/SQLite3Statement.h"

#include "db/Error.h"
#include "db/SQLite3Connection.h"

#include <stdexcept>

namespace db {

SQLite3Statement::SQLite3Statement(SQLite3Connection* connection, const std::string& sql)
    : m_statement(connection->prepare_sql(sql)), m_connection(connection) {}

// The handle is released through the connection that prepared it.
SQLite3Statement::~SQLite3Statement() { m_connection->finalise_statement(m_statement); }

bool SQLite3Statement::step() {
    // The result is cached so that empty() needs no SQLite call: it is true before the first step
    // and after the last row.
    m_have_row = m_connection->step_statement(m_statement);
    return m_have_row;
}

bool SQLite3Statement::empty() const { return !m_have_row; }

// The type comes from the current row, so this means something only after step() returned true.
bool SQLite3Statement::is_null(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

int SQLite3Statement::get_number_of_columns() const { return sqlite3_column_count(m_statement); }

// Gives the same count as get_number_of_columns().
int SQLite3Statement::get_column_count() const { return sqlite3_column_count(m_statement); }

std::string SQLite3Statement::get_name_of_column(std::size_t column) const {
    // The range is checked here so that an out-of-range column gets its own message instead of a
    // null name from SQLite.
    if (column >= static_cast<std::size_t>(get_number_of_columns()))
        throw std::logic_error("SQLite3Statement::get_name_of_column(): column " + std::to_string(column) +
                               " is out of range");
    // The origin name is the column of the source table, not its alias in the query, and it is
    // null for an expression such as 1 + 1.
    const char* name = sqlite3_column_origin_name(m_statement, static_cast<int>(column));
    if (name == nullptr)
        throw std::logic_error("SQLite3Statement::get_name_of_column(): column " + std::to_string(column) +
                               " is not a table column");
    return name;
}

// The failing parameter index goes into the error as text, together with the connection's spec and
// its latest message.
SQLStatement& SQLite3Statement::check_bind(int result, std::size_t index) {
    if (result != SQLITE_OK)
        throw ValueBindError("SQLite3Statement::bind()", m_connection->get_spec(), result, std::to_string(index),
                             m_connection->error_message());
    return *this;
}

SQLStatement& SQLite3Statement::bind(std::size_t index, std::int32_t value) {
    // The index is passed unchanged, so it follows SQLite's numbering, which starts at 1.
    return check_bind(sqlite3_bind_int(m_statement, static_cast<int>(index), value), index);
}

SQLStatement& SQLite3Statement::bind(std::size_t index, std::uint32_t value) {
    // SQLite has no unsigned type: the bits are kept, so large values read back negative.
    return check_bind(sqlite3_bind_int(m_statement, static_cast<int>(index), static_cast<std::int32_t>(value)),
                      index);
}

SQLStatement& SQLite3Statement::bind(std::size_t index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(m_statement, static_cast<int>(index), value), index);
}

// Values above the int64 maximum keep their bits, so 2^63 reads back as -2^63.
SQLStatement& SQLite3Statement::bind(std::size_t index, std::uint64_t value) {
    return check_bind(
        sqlite3_bind_int64(m_statement, static_cast<int>(index), static_cast<sqlite3_int64>(value)), index);
}

SQLStatement& SQLite3Statement::bind(std::size_t index, double value) {
    return check_bind(sqlite3_bind_double(m_statement, static_cast<int>(index), value), index);
}

// Texts and byte ranges are bound transient: SQLite copies them at once, so the caller's
// buffer may go as soon as bind returns.
SQLStatement& SQLite3Statement::bind(std::size_t index, const std::string& value) {
    return check_bind(sqlite3_bind_text(m_statement, static_cast<int>(index), value.data(),
                                        static_cast<int>(value.size()), SQLITE_TRANSIENT),
                      index);
}

SQLStatement& SQLite3Statement::bind(std::size_t index, const char* begin, const char* end) {
    // The length is end - begin bytes, so begin == end binds a zero-length blob rather than NULL.
    return check_bind(sqlite3_bind_blob(m_statement, static_cast<int>(index), begin, static_cast<int>(end - begin),
                                        SQLITE_TRANSIENT),
                      index);
}

SQLStatement& SQLite3Statement::bind(std::size_t index, const std::uint8_t* begin, const std::uint8_t* end) {
    return check_bind(sqlite3_bind_blob(m_statement, static_cast<int>(index), begin, static_cast<int>(end - begin),
                                        SQLITE_TRANSIENT),
                      index);
}

SQLStatement& SQLite3Statement::bind_NULL(std::size_t index) {
    return check_bind(sqlite3_bind_null(m_statement, static_cast<int>(index)), index);
}

SQLStatement& SQLite3Statement::reset() {
    // sqlite3_reset keeps the current bindings, so a statement can run again after only the
    // changed values are rebound.
    const int result = sqlite3_reset(m_statement);
    if (result != SQLITE_OK)
        throw Error("SQLite3Statement::reset()", m_connection->get_spec(), result, "(unknown)",
                    m_connection->error_message());
    return *this;
}

std::string SQLite3Statement::get_sql() const { return sqlite3_sql(m_statement); }

// SQLite converts the value to the asked-for type; a NULL column reads as 0 or 0.0.
std::int32_t SQLite3Statement::get_column_int(int column) const { return sqlite3_column_int(m_statement, column); }

std::int64_t SQLite3Statement::get_column_int64(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

double SQLite3Statement::get_column_double(int column) const { return sqlite3_column_double(m_statement, column); }

std::string SQLite3Statement::get_column_string(int column) const {
    // A NULL column gives a null pointer, which is turned into an error here; otherwise the text
    // is copied up to its first zero byte.
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    if (text == nullptr)
        throw std::logic_error("SQLite3Statement::get_column_string(): column " + std::to_string(column) +
                               " holds NULL");
    return reinterpret_cast<const char*>(text);
}

char SQLite3Statement::get_column_char(int column) const {
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    // The length is asked for after the text, so that it counts the bytes of the text form.
    const int length = sqlite3_column_bytes(m_statement, column);
    if (text == nullptr || length != 1)
        throw std::logic_error("SQLite3Statement::get_column_char(): column " + std::to_string(column) +
                               " does not hold exactly one character");
    return static_cast<char>(text[0]);
}

std::vector<std::uint8_t> SQLite3Statement::get_column_blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, column));
    const int length = sqlite3_column_bytes(m_statement, column);
    // A NULL column and a zero-length blob both come back as an empty vector.
    if (bytes == nullptr || length <= 0) return {};
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace db
