/*
 * Gives IndexQuery its out-of-line destructor and a factory that always builds a SqliteIndexQuery.
 */
#include "io/zelk/IndexQuery.h"

#include "io/zelk/SqliteIndexQuery.h"

namespace zelk {

IndexQuery::~IndexQuery() = default;

std::shared_ptr<IndexQuery> IndexQuery::create(const std::string& index_file, const std::string& table_name) {
    return std::make_shared<SqliteIndexQuery>(index_file, table_name);
}

}  // namespace zelk
