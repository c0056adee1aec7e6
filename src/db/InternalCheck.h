#pragma once

// Checks of conditions that only a wrong call order or a wrong argument inside the program
// can break. They stay active in release builds: carrying on past a broken invariant of the
// database layer could write a damaged index, so the process stops at once instead.

namespace db::detail {

/// Writes "Internal error: ..." with the condition and its place to standard error and aborts.
[[noreturn]] void internal_check_failed(const char* condition, const char* file, int line) noexcept;

}  // namespace db::detail

#define DB_INTERNAL_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::db::detail::internal_check_failed(#condition, __FILE__, __LINE__))
