/*
 * Out-of-line destructors anchor both exception classes' vtables here.
 */
#include "utils/Exception.h"

Exception::~Exception() = default;
WriteError::~WriteError() = default;
