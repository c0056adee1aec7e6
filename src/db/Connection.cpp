#include "db/Connection.h"

#include "db/SQLStatement.h"
#include "db/SQLite3Connection.h"

namespace db {

Transaction::~Transaction() = default;

Connection::~Connection() = default;

Connection::UniquePtr Connection::create(const std::string& filename, const std::string& mode) {
    return std::make_unique<SQLite3Connection>(filename, true, mode);
}

void Connection::run_statement(const std::string& sql) {
    auto statement = get_statement(sql);
    // One-off statements are run for their effect; a row they might give is of no interest.
    (void)statement->step();
}

}  // namespace db
