/*
 * Reports a failed internal check with its condition and source location on standard error,
 * flushes it, then aborts the process.
 */
#include "genio/bgen/check.h"

#include <cstdio>
#include <cstdlib>

namespace genio {
namespace impl {

void internal_check_failed(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "genio: internal check failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace impl
} // namespace genio
