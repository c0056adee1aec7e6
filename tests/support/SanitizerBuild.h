#pragma once

// VANTRAL_ASAN is defined in a build with AddressSanitizer (GCC says so with a macro, clang
// through __has_feature). Its runtime reserves terabytes of address space and starts threads of
// its own, so tests of address-space limits or of the process's threads skip themselves there.
#if defined(__SANITIZE_ADDRESS__)
#define VANTRAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRAL_ASAN 1
#endif
#endif
