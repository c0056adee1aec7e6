#pragma once

#include "db/SQLStatement.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace db {

class SQLite3Connection;

/// A statement prepared on an SQLite3Connection, which must outlive it.
class SQLite3Statement : public SQLStatement {
public:
    /// Prepares the first statement of `sql` at once; throws StatementPreparationError.
    SQLite3Statement(SQLite3Connection* connection, const std::string& sql);
    ~SQLite3Statement() override;

    SQLite3Statement(const SQLite3Statement&) = delete;
    SQLite3Statement& operator=(const SQLite3Statement&) = delete;

    bool step() override;
    bool empty() const override;
    bool is_null(int column) const override;
    int get_number_of_columns() const override;
    std::string get_name_of_column(std::size_t column) const override;

    using SQLStatement::bind;
    SQLStatement& bind(std::size_t index, std::int32_t value) override;
    SQLStatement& bind(std::size_t index, std::uint32_t value) override;
    SQLStatement& bind(std::size_t index, std::int64_t value) override;
    SQLStatement& bind(std::size_t index, std::uint64_t value) override;
    SQLStatement& bind(std::size_t index, double value) override;
    SQLStatement& bind(std::size_t index, const std::string& value) override;
    SQLStatement& bind(std::size_t index, const char* begin, const char* end) override;
    SQLStatement& bind(std::size_t index, const std::uint8_t* begin, const std::uint8_t* end) override;
    SQLStatement& bind_NULL(std::size_t index) override;
    /// Throws Error (the base class) when sqlite3_reset reports an error, which it does
    /// after a failed step.
    SQLStatement& reset() override;
    std::string get_sql() const override;

    std::int32_t get_column_int(int column) const override;
    std::int64_t get_column_int64(int column) const override;
    double get_column_double(int column) const override;
    std::string get_column_string(int column) const override;
    char get_column_char(int column) const override;
    std::vector<std::uint8_t> get_column_blob(int column) const override;

    /// Number of result columns.
    int get_column_count() const;

private:
    // Throws ValueBindError for a nonzero result of an sqlite3_bind_* call.
    SQLStatement& check_bind(int result, std::size_t index);

    sqlite3_stmt* m_statement;
    SQLite3Connection* m_connection;
    bool m_have_row = false;
};

}  // namespace db
