/*
 * Tests SQLStatement through a read-write connection on a temporary file: stepping and empty(),
 * preparation errors, every bind overload, copying of bound data, reset, step errors and the
 * column getters. The fixture creates table t with no declared type, so each value keeps the
 * storage class of its bind, and table numbers with three rows. A RawDb observer reads typeof and
 * quote of the stored values through a second connection, so the binding checks do not rely on the
 * layer's own getters.
 */
#include "db/Connection.h"
#include "db/Error.h"
#include "db/SQLStatement.h"

#include "DbTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

class StatementTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string path = dir.file("test.db");
    // Members are initialised in declaration order, so dir and path are ready when the connection
    // is created, which happens before SetUp runs.
    db::Connection::UniquePtr connection = db::Connection::create(path, "rw");

    void SetUp() override {
        connection->run_statement("CREATE TABLE t(v)");  // no type: values are stored as bound
        connection->run_statement("CREATE TABLE numbers(n INTEGER, name TEXT)");
        for (const char* row : {"(1, 'one')", "(2, 'two')", "(3, 'three')"})
            connection->run_statement(std::string("INSERT INTO numbers VALUES") + row);
    }
};

TEST_F(StatementTest, EmptyFollowsTheSteps) {
    auto statement = connection->get_statement("SELECT n FROM numbers ORDER BY n");
    // empty() is true before the first step and again after step returns false, and false while a
    // row is current; a query without rows never leaves empty.
    EXPECT_TRUE(statement->empty());
    std::vector<int> seen;
    while (statement->step()) {
        EXPECT_FALSE(statement->empty());
        seen.push_back(statement->get_column_int(0));
    }
    EXPECT_TRUE(statement->empty());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    auto none = connection->get_statement("SELECT n FROM numbers WHERE n > 10");
    EXPECT_FALSE(none->step());
    EXPECT_TRUE(none->empty());
}

TEST_F(StatementTest, PreparationErrorsCarryTheSqlAndSQLitesReason) {
    // Every case fails with SQLITE_ERROR; only the reason, SQLite's own message, tells the cases
    // apart.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELEC n FROM numbers", "near \"SELEC\": syntax error"},
        {"SELECT n FROM missing_table", "no such table: missing_table"},
        {"SELECT missing FROM numbers", "no such column: missing"},
        {"SELECT n FROM numbers WHERE", "incomplete input"},
    };
    for (const auto& [sql, reason] : cases) {
        SCOPED_TRACE(sql);
        try {
            (void)connection->get_statement(sql);
            ADD_FAILURE() << "the statement was prepared";
        } catch (const db::StatementPreparationError& e) {
            EXPECT_STREQ(e.what(), "db::StatementPreparationError");
            EXPECT_EQ(e.source(), "SQLite3Connection::prepare_sql()");
            EXPECT_EQ(e.spec(), path);
            EXPECT_EQ(e.code(), SQLITE_ERROR);
            EXPECT_EQ(e.sql(), sql);
            EXPECT_EQ(e.reason(), reason);
        }
    }
}

TEST_F(StatementTest, OnlyTheFirstStatementOfATextIsPrepared) {
    auto statement = connection->get_statement("SELECT 1; SELECT 2");
    ASSERT_TRUE(statement->step());
    EXPECT_EQ(statement->get_column_int(0), 1);
    // The second SELECT of the text is never run: after the first row, step returns false.
    EXPECT_FALSE(statement->step());
}

TEST_F(StatementTest, GetSqlGivesTheTextAsPrepared) {
    // The text is returned exactly as given, with backticks, alias, double space and trailing
    // space.
    const std::string sql = "SELECT n FROM `numbers` V  WHERE (n = 1) ";
    EXPECT_EQ(connection->get_statement(sql)->get_sql(), sql);
}

// Each row: how the value is bound, and what SQLite stores (typeof and quote of the value).
TEST_F(StatementTest, BindStoresEachTypeAsSpecified) {
    static const char chars[] = {'a', '\0', 'b'};
    static const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
    struct Case {
        const char* name;
        std::function<void(db::SQLStatement&)> bind;
        const char* type;
        const char* quoted;
    };
    // uint32 values come out as signed 32-bit integers, so 4294967295 becomes -1 and 2^31 becomes
    // -2147483648 while 2147483647 is unchanged. uint64 2^63 becomes the lowest int64 while
    // 5000000000 is kept. Character and byte ranges are stored as blobs, so the embedded NUL
    // survives: 'a', '\0', 'b' quote as X'610062'.
    const std::vector<Case> cases = {
        {"int32", [](db::SQLStatement& s) { s.bind(1, std::int32_t{-7}); }, "integer", "-7"},
        {"uint32 max", [](db::SQLStatement& s) { s.bind(1, std::uint32_t{4294967295u}); }, "integer", "-1"},
        {"uint32 2^31", [](db::SQLStatement& s) { s.bind(1, std::uint32_t{2147483648u}); }, "integer", "-2147483648"},
        {"uint32 small", [](db::SQLStatement& s) { s.bind(1, std::uint32_t{2147483647u}); }, "integer", "2147483647"},
        {"int64", [](db::SQLStatement& s) { s.bind(1, std::int64_t{-5000000000}); }, "integer", "-5000000000"},
        {"uint64 2^63", [](db::SQLStatement& s) { s.bind(1, std::uint64_t{1} << 63); }, "integer",
         "-9223372036854775808"},
        {"uint64 large", [](db::SQLStatement& s) { s.bind(1, std::uint64_t{5000000000}); }, "integer", "5000000000"},
        {"double", [](db::SQLStatement& s) { s.bind(1, 0.25); }, "real", "0.25"},
        {"text", [](db::SQLStatement& s) { s.bind(1, std::string("it's")); }, "text", "'it''s'"},
        {"empty text", [](db::SQLStatement& s) { s.bind(1, std::string()); }, "text", "''"},
        {"zero-terminated text", [](db::SQLStatement& s) { s.bind(1, "abc"); }, "text", "'abc'"},
        {"character range", [](db::SQLStatement& s) { s.bind(1, chars, chars + 3); }, "blob", "X'610062'"},
        {"byte range", [](db::SQLStatement& s) { s.bind(1, bytes, bytes + 3); }, "blob", "X'00FF10'"},
        {"NULL", [](db::SQLStatement& s) { s.bind_NULL(1); }, "null", "NULL"},
    };
    dbtest::RawDb observer(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying t leaves only the row this case inserts for scalar to read.
        connection->run_statement("DELETE FROM t");
        auto insert = connection->get_statement("INSERT INTO t VALUES(?)");
        c.bind(*insert);
        // An INSERT gives no row, so a successful step returns false.
        EXPECT_FALSE(insert->step());
        EXPECT_EQ(observer.scalar("SELECT typeof(v) FROM t"), c.type);
        EXPECT_EQ(observer.scalar("SELECT quote(v) FROM t"), c.quoted);
    }
}

TEST_F(StatementTest, BoundTextsAndBytesAreCopiedAtOnce) {
    auto insert = connection->get_statement("INSERT INTO t VALUES(?)");
    {
        std::string text = "kept";
        insert->bind(1, text);
        // The string is changed and made longer before the step, yet 'kept' is stored, so bind
        // must copy the text at once rather than keep a pointer to it.
        text.assign("overwritten and longer than before");
    }
    ASSERT_FALSE(insert->step());
    {
        std::vector<char> buffer = {'x', 'y'};
        // reset() returns the statement, so a bind can follow it in the same expression; the bytes
        // 'x', 'y' are stored as X'7879' even though the buffer is overwritten.
        insert->reset().bind(1, buffer.data(), buffer.data() + buffer.size());
        buffer.assign({'z', 'z'});
    }
    ASSERT_FALSE(insert->step());
    dbtest::RawDb observer(path);
    EXPECT_EQ(observer.scalar("SELECT group_concat(quote(v), ' ') FROM t"), "'kept' X'7879'");
}

TEST_F(StatementTest, BindCallsChain) {
    auto statement = connection->get_statement("SELECT ?1 || ?2 || ?3");
    // Each bind returns the statement; || turns the bound integer 2 into the text "2".
    statement->bind(1, "a").bind(2, std::int32_t{2}).bind(3, std::string("c"));
    ASSERT_TRUE(statement->step());
    EXPECT_EQ(statement->get_column_string(0), "a2c");
}

TEST_F(StatementTest, BindOutOfRangeRaisesValueBindError) {
    static const char chars[] = {'a'};
    static const std::uint8_t bytes[] = {1};
    const std::vector<std::pair<const char*, std::function<void(db::SQLStatement&, std::size_t)>>> overloads = {
        {"int32", [](db::SQLStatement& s, std::size_t i) { s.bind(i, std::int32_t{1}); }},
        {"uint32", [](db::SQLStatement& s, std::size_t i) { s.bind(i, std::uint32_t{1}); }},
        {"int64", [](db::SQLStatement& s, std::size_t i) { s.bind(i, std::int64_t{1}); }},
        {"uint64", [](db::SQLStatement& s, std::size_t i) { s.bind(i, std::uint64_t{1}); }},
        {"double", [](db::SQLStatement& s, std::size_t i) { s.bind(i, 1.0); }},
        {"text", [](db::SQLStatement& s, std::size_t i) { s.bind(i, std::string("x")); }},
        {"zero-terminated text", [](db::SQLStatement& s, std::size_t i) { s.bind(i, "x"); }},
        {"character range", [](db::SQLStatement& s, std::size_t i) { s.bind(i, chars, chars + 1); }},
        {"byte range", [](db::SQLStatement& s, std::size_t i) { s.bind(i, bytes, bytes + 1); }},
        {"NULL", [](db::SQLStatement& s, std::size_t i) { s.bind_NULL(i); }},
    };
    // The statement has two parameters, so the valid indexes are 1 and 2. Index 0 and index 3 are
    // both out of range, and every overload must report SQLITE_RANGE with the index as text.
    auto statement = connection->get_statement("INSERT INTO numbers VALUES(?, ?)");
    for (const auto& [name, bind] : overloads) {
        for (const std::size_t index : {std::size_t{0}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(name) + " at index " + std::to_string(index));
            try {
                bind(*statement, index);
                ADD_FAILURE() << "the bind succeeded";
            } catch (const db::ValueBindError& e) {
                EXPECT_STREQ(e.what(), "db::ValueBindError");
                EXPECT_EQ(e.code(), SQLITE_RANGE);
                EXPECT_EQ(e.index(), std::to_string(index));
                EXPECT_EQ(e.source(), "SQLite3Statement::bind()");
                EXPECT_EQ(e.spec(), path);
                EXPECT_EQ(e.sql(), "(unknown)");
            }
        }
    }
}

TEST_F(StatementTest, ResetRunsAgainWithTheBoundValues) {
    auto insert = connection->get_statement("INSERT INTO numbers VALUES(?, ?)");
    insert->bind(1, std::int32_t{10}).bind(2, "ten");
    ASSERT_FALSE(insert->step());
    insert->reset();
    // reset() keeps the bindings: the rows come out as "10ten" twice, then "11ten" once only the
    // first parameter is bound again.
    ASSERT_FALSE(insert->step());  // the same values again
    insert->reset().bind(1, std::int32_t{11});
    ASSERT_FALSE(insert->step());  // name still bound
    dbtest::RawDb observer(path);
    EXPECT_EQ(observer.scalar("SELECT group_concat(n || name, ',') FROM numbers WHERE n >= 10"),
              "10ten,10ten,11ten");
}

TEST_F(StatementTest, ConstraintViolationIsAStepErrorWithItsDescription) {
    connection->run_statement("CREATE TABLE keyed(k INTEGER PRIMARY KEY)");
    const std::string sql = "INSERT INTO keyed VALUES(?)";
    auto insert = connection->get_statement(sql);
    insert->bind(1, std::int32_t{1});
    ASSERT_FALSE(insert->step());
    // The binding of key 1 is kept across the reset, so the next step repeats the primary key.
    insert->reset();
    try {
        (void)insert->step();
        ADD_FAILURE() << "the duplicate key was inserted";
    } catch (const db::StatementStepError& e) {
        EXPECT_STREQ(e.what(), "db::StatementStepError");
        EXPECT_EQ(e.source(), "SQLite3Connection::step_statement()");
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_EQ(e.sql(), sql);
        EXPECT_EQ(e.description(), "Abort due to constraint violation, in statement \"" + sql + "\"");
        // The description uses the generic text of the code, while the reason names the failed
        // constraint with its table and column.
        EXPECT_EQ(e.reason(), "UNIQUE constraint failed: keyed.k");
    }
    // sqlite3_reset reports the failure of the last step again.
    try {
        insert->reset();
        ADD_FAILURE() << "reset succeeded";
    } catch (const db::StatementStepError&) {
        ADD_FAILURE() << "reset raised a step error";
    } catch (const db::Error& e) {
        EXPECT_STREQ(e.what(), "db::Error");
        EXPECT_EQ(e.source(), "SQLite3Statement::reset()");
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_EQ(e.sql(), "(unknown)");
    }
    // The statement and the connection stay usable.
    insert->bind(1, std::int32_t{2});
    EXPECT_FALSE(insert->step());
}

TEST_F(StatementTest, ColumnGetters) {
    // The columns are an int, an int64 beyond the int32 range, a real, a text, a one-character
    // text, a three-byte blob, NULL, an empty blob, an empty text, a two-character text and a
    // table column.
    auto row = connection->get_statement(
        "SELECT 7, 9000000000, 2.5, 'text', 'c', x'0102ff', NULL, x'', '', 'cd', name FROM numbers WHERE n = 1");
    ASSERT_TRUE(row->step());
    EXPECT_EQ(row->get_number_of_columns(), 11);
    EXPECT_EQ(row->get_column_int(0), 7);
    EXPECT_EQ(row->get_column_int64(1), 9000000000);
    EXPECT_DOUBLE_EQ(row->get_column_double(2), 2.5);
    EXPECT_EQ(row->get_column_string(3), "text");
    EXPECT_EQ(row->get_column_char(4), 'c');
    EXPECT_EQ(row->get_column_blob(5), (std::vector<std::uint8_t>{0x01, 0x02, 0xff}));
    EXPECT_TRUE(row->is_null(6));
    // NULL and the empty blob both give an empty vector from get_column_blob, so only is_null
    // tells them apart.
    EXPECT_FALSE(row->is_null(7));
    EXPECT_TRUE(row->get_column_blob(6).empty());
    EXPECT_TRUE(row->get_column_blob(7).empty());
    EXPECT_EQ(row->get_column_string(8), "");
    // get_column_string throws on NULL but gives "" for empty text; get_column_char needs exactly
    // one character, so NULL, '' and 'cd' all throw.
    EXPECT_THROW((void)row->get_column_string(6), std::logic_error);
    for (const int column : {6, 8, 9}) {
        SCOPED_TRACE(column);
        EXPECT_THROW((void)row->get_column_char(column), std::logic_error);
    }

    // The template picks the getter of its type.
    EXPECT_EQ(row->get_column<int>(0), 7);
    EXPECT_EQ(row->get_column<std::int64_t>(1), 9000000000);
    EXPECT_DOUBLE_EQ(row->get_column<double>(2), 2.5);
    EXPECT_EQ(row->get_column<std::string>(3), "text");
    EXPECT_EQ(row->get_column<char>(4), 'c');
    EXPECT_EQ(row->get_column<std::vector<std::uint8_t>>(5), (std::vector<std::uint8_t>{0x01, 0x02, 0xff}));
}

TEST_F(StatementTest, NameOfColumnIsTheTableColumnBehindIt) {
    // Names are read without stepping. Column 0 reports its table column "name" rather than the
    // alias "label"; the expression has no table column, and index 2 is past the two result
    // columns, so both throw.
    auto statement = connection->get_statement("SELECT name AS label, n + 1 FROM numbers");
    EXPECT_EQ(statement->get_name_of_column(0), "name");
    EXPECT_THROW((void)statement->get_name_of_column(1), std::logic_error);  // an expression
    EXPECT_THROW((void)statement->get_name_of_column(2), std::logic_error);  // out of range
}

TEST(StatementDeathTest, TextWithoutAStatementStopsTheProcess) {
    // An empty text prepares to no statement at all, which trips the assertion; ":memory:" keeps
    // this test away from the file system.
    EXPECT_DEATH(
        {
            auto connection = db::Connection::create(":memory:", "rw");
            (void)connection->get_statement("");
        },
        "statement != nullptr");
}

}  // namespace
