#pragma once

/// Internal consistency checks of the BGEN library.
///
/// A failed check means the library was called in an order or with arguments that no correct
/// caller produces (a buffer overrun, a writer state out of order, an unknown layout...). There
/// is nothing sensible to recover, so the process stops at once: the diagnostic names the
/// violated condition and the place of the check, then std::abort() is called. Unlike
/// assert(), the checks stay active in release builds.

namespace genio {
namespace impl {

/// Prints "genio: internal check failed: <condition> (<file>:<line>)" to standard error and
/// aborts the process.
[[noreturn]] void internal_check_failed(const char* condition, const char* file, int line) noexcept;

} // namespace impl
} // namespace genio

/// Stops the process when `condition` is false; the diagnostic quotes the condition's source text.
#define GENIO_CHECK(condition)                                                                   \
    ((condition) ? static_cast<void>(0)                                                          \
                 : ::genio::impl::internal_check_failed(#condition, __FILE__, __LINE__))

/// Like GENIO_CHECK, for conditions whose quoted text must differ from the expression evaluated
/// (for instance where the literal expression would touch an empty container).
#define GENIO_CHECK_TEXT(condition, text)                                                        \
    ((condition) ? static_cast<void>(0)                                                          \
                 : ::genio::impl::internal_check_failed(text, __FILE__, __LINE__))
