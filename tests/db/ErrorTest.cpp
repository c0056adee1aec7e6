/*
 * Checks the db::Error hierarchy on its own, without a database. what() gives each class's
 * qualified name, reason() gives SQLite's message or else the generic text of the code,
 * description() joins the code's text with the statement, and the accessors return the constructor
 * arguments. The arguments are source, spec, code and sql, and ValueBindError takes the parameter
 * index in the sql position.
 */
#include "db/Error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(Error, WhatIsTheQualifiedClassName) {
    struct Case {
        std::shared_ptr<db::Error> error;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {std::make_shared<db::Error>("s", "f", 1, "q"), "db::Error"},
        {std::make_shared<db::ConnectionError>("s", "f", 14, "(unknown)"), "db::ConnectionError"},
        {std::make_shared<db::TransactionError>("s", "f", 5, "q"), "db::TransactionError"},
        {std::make_shared<db::StatementPreparationError>("s", "f", 1, "q"), "db::StatementPreparationError"},
        {std::make_shared<db::StatementStepError>("s", "f", 19, "q"), "db::StatementStepError"},
        {std::make_shared<db::ValueBindError>("s", "f", 25, "3"), "db::ValueBindError"},
    };
    // Each entry is held as a shared_ptr to db::Error, so a correct name read through the
    // std::exception reference shows that each derived class supplies its own what().
    for (const auto& c : cases) {
        // Through the standard base, as the entry point sees it.
        const std::exception& as_std = *c.error;
        EXPECT_STREQ(as_std.what(), c.expected);
    }
}

// SQLite's own explanation, as the connection gives it; without one, the generic text of the code.
TEST(Error, ReasonIsSQLitesExplanation) {
    // A fifth constructor argument supplies the reason; what() stays the class name.
    const db::StatementPreparationError given("s", "f", 1, "q", "no such column: idx");
    EXPECT_EQ(given.reason(), "no such column: idx");
    EXPECT_STREQ(given.what(), "db::StatementPreparationError");
    // Without a fifth argument, reason() falls back to the generic text of code 26.
    EXPECT_EQ(db::Error("s", "f", 26, "q").reason(), "file is not a database");
    EXPECT_EQ(db::ConnectionError("s", "f", 14, "(unknown)").reason(), "unable to open database file");
    EXPECT_EQ(db::ValueBindError("s", "f", 25, "3").reason(), "column index out of range");
}

TEST(Error, KeepsItsFieldsInConstructorOrder) {
    const db::StatementStepError e("SQLite3Connection::step_statement()", "index.db", 19, "INSERT INTO t VALUES(1)");
    EXPECT_EQ(e.source(), "SQLite3Connection::step_statement()");
    EXPECT_EQ(e.spec(), "index.db");
    EXPECT_EQ(e.code(), 19);
    EXPECT_EQ(e.sql(), "INSERT INTO t VALUES(1)");

    const db::ValueBindError bind("SQLite3Statement::bind()", "index.db", 25, "7");
    EXPECT_EQ(bind.index(), "7");
    // ValueBindError's fourth argument is the index, so its sql() reports "(unknown)".
    EXPECT_EQ(bind.sql(), "(unknown)");
    EXPECT_EQ(bind.code(), 25);
}

TEST(Error, DescriptionNamesTheResultCodeAndTheStatement) {
    struct Case {
        int code;
        const char* text;
    };
    // description() uses its own wording per code, distinct from reason(): code 14 gives "Unable
    // to open the database file" here but "unable to open database file" as a reason.
    const std::vector<Case> cases = {
        {1, "SQL error or missing database"},
        {5, "The database file is locked"},
        {8, "Attempt to write a readonly database"},
        {12, "NOT USED. Table or record not found"},
        {14, "Unable to open the database file"},
        {19, "Abort due to constraint violation"},
        {25, "2nd parameter to sqlite3_bind out of range"},
        {26, "File opened that is not a database file"},
        {100, "sqlite3_step() has another row ready"},
        {101, "sqlite3_step() has finished executing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const db::Error e("s", "f", c.code, "SELECT \"x\"");
        // Double quotes inside the statement are not escaped: SELECT "x" appears as "SELECT "x""
        // in the description.
        EXPECT_EQ(e.description(), std::string(c.text) + ", in statement \"SELECT \"x\"\"");
    }
    EXPECT_EQ(db::ValueBindError("s", "f", 25, "0").description(),
              "2nd parameter to sqlite3_bind out of range, in statement \"(unknown)\"");
}

TEST(ErrorDeathTest, ProgrammingErrorsStopTheProcess) {
    // A code of 0 is rejected by an assertion in the constructor.
    EXPECT_DEATH(db::Error("s", "f", 0, "q"), "code != 0");
    // An extended result code never comes from the layer, which keeps them off.
    EXPECT_DEATH((void)db::Error("s", "f", 2067, "q").description(), "Internal error");
}

}  // namespace
