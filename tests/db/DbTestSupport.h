#pragma once

// Helpers of the database layer tests: a second connection through the SQLite C interface
// (to observe and lock the database from outside the layer) and a capture of std::cerr.

#include <sqlite3.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace dbtest {

/// A plain SQLite connection, without busy handler: a locked database fails at once.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~RawDb() {
        stop_reading();
        sqlite3_close(m_db);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    /// Runs every statement of `sql`; returns the SQLite result code.
    int exec(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }

    /// Column 0 of the first row of `sql` as text ("NULL" for NULL, "" without a row).
    std::string scalar(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(m_db));
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        }
        sqlite3_finalize(statement);
        return value;
    }

    /// Steps `sql` once and keeps the statement open, so that this connection holds a read
    /// lock until stop_reading(). `sql` must give more than one row.
    void start_reading(const std::string& sql) {
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &m_reader, nullptr) != SQLITE_OK ||
            sqlite3_step(m_reader) != SQLITE_ROW)
            throw std::runtime_error("cannot start reading");
    }
    void stop_reading() {
        sqlite3_finalize(m_reader);
        m_reader = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_reader = nullptr;
};

/// Sends std::cerr into a string while the object lives.
class CerrCapture {
public:
    CerrCapture() : m_previous(std::cerr.rdbuf(m_buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(m_previous); }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf* m_previous;
};

}  // namespace dbtest
