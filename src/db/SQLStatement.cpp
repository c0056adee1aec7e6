/*
 * Statement base destructor; C-string binds go through the std::string overload.
 */
#include "db/SQLStatement.h"

namespace db {

SQLStatement::~SQLStatement() = default;

SQLStatement& SQLStatement::bind(std::size_t index, const char* text) { return bind(index, std::string(text)); }

}  // namespace db
