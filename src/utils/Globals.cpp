// The program-wide console printer, timer and string helpers, built before main runs.
#include "utils/StringUtils.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

StringUtils stb;
Verbose vrb;
Timer tac;
