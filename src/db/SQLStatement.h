#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace db {

/// A prepared SQL statement. Column numbers are 0-based, parameter indices 1-based.
/// Binding returns the statement itself so that calls chain. Failed binds throw
/// ValueBindError, failed steps StatementStepError.
class SQLStatement {
public:
    virtual ~SQLStatement();

    /// Moves to the next result row: true when there is one, false at the end.
    virtual bool step() = 0;
    /// True before the first step and after a step that gave no row.
    virtual bool empty() const = 0;
    /// Whether the value of `column` in the current row is NULL.
    virtual bool is_null(int column) const = 0;
    /// Number of result columns.
    virtual int get_number_of_columns() const = 0;
    /// Name of the table column that result column `column` comes from. Throws
    /// std::logic_error when `column` is out of range or the column is an expression.
    virtual std::string get_name_of_column(std::size_t column) const = 0;

    /// Binds as is.
    virtual SQLStatement& bind(std::size_t index, std::int32_t value) = 0;
    /// Binds the bits as a signed 32-bit value: 4294967295 is stored as -1.
    virtual SQLStatement& bind(std::size_t index, std::uint32_t value) = 0;
    /// Binds as is.
    virtual SQLStatement& bind(std::size_t index, std::int64_t value) = 0;
    /// Binds the bits as a signed 64-bit value: 2^63 is stored as the most negative value.
    virtual SQLStatement& bind(std::size_t index, std::uint64_t value) = 0;
    /// Binds as is.
    virtual SQLStatement& bind(std::size_t index, double value) = 0;
    /// Binds a copy of the text.
    virtual SQLStatement& bind(std::size_t index, const std::string& value) = 0;
    /// Binds a copy of the bytes [begin, end) as a BLOB (not as text).
    virtual SQLStatement& bind(std::size_t index, const char* begin, const char* end) = 0;
    /// Binds a copy of the bytes [begin, end) as a BLOB.
    virtual SQLStatement& bind(std::size_t index, const std::uint8_t* begin, const std::uint8_t* end) = 0;
    /// Binds NULL.
    virtual SQLStatement& bind_NULL(std::size_t index) = 0;
    /// Makes the statement runnable from the start again; bound values stay bound.
    virtual SQLStatement& reset() = 0;
    /// The SQL text of the statement.
    virtual std::string get_sql() const = 0;

    /// Column value as a signed 32-bit integer.
    virtual std::int32_t get_column_int(int column) const = 0;
    /// Column value as a signed 64-bit integer.
    virtual std::int64_t get_column_int64(int column) const = 0;
    /// Column value as a double.
    virtual double get_column_double(int column) const = 0;
    /// Column value as text; a NULL value throws std::logic_error.
    virtual std::string get_column_string(int column) const = 0;
    /// Column value as a single character; a text of any other length throws std::logic_error.
    virtual char get_column_char(int column) const = 0;
    /// Column value as bytes; NULL and zero-length values give an empty vector.
    virtual std::vector<std::uint8_t> get_column_blob(int column) const = 0;

    /// Binds a copy of the zero-terminated text.
    SQLStatement& bind(std::size_t index, const char* text);

    /// Reads `column` with the getter for T: int, std::int64_t, double, std::string, char
    /// or std::vector<std::uint8_t>.
    template <typename T>
    T get_column(int column) const {
        if constexpr (std::is_same_v<T, std::int32_t>)
            return get_column_int(column);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return get_column_int64(column);
        else if constexpr (std::is_same_v<T, double>)
            return get_column_double(column);
        else if constexpr (std::is_same_v<T, std::string>)
            return get_column_string(column);
        else if constexpr (std::is_same_v<T, char>)
            return get_column_char(column);
        else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
            return get_column_blob(column);
        else
            static_assert(!sizeof(T), "no column getter for this type");
    }
};

}  // namespace db
