#include "utils/Exception.h"

Exception::~Exception() = default;
