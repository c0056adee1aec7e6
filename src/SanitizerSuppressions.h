#pragma once

// Leak checking of sanitizer builds: what htslib allocates on its own threads is left out of
// the report, everything allocated on the program's threads stays checked.
//
// htslib's thread pool loses a 32-byte job result when one of its compression or
// decompression threads meets a block that fails (a damaged input block, an output file that
// stops taking data); the run ends at that error anyway. The loss cannot be named in a
// suppression: the function that allocates it is internal to htslib, whose Debian library
// carries no symbols for it, and a pattern on the thread's entry (start_thread) hides the
// leaks of the program's own worker threads as well. So a thread is told apart by its start
// routine, seen at the outer end of the stacks of its allocations: a thread that htslib started
// runs htslib's code alone, and nothing it allocates is checked. A handle of ours left open
// still shows as a leak, since it was allocated on the thread that opened it.
//
// The stacks must be unwound in full (fast_unwind_on_malloc=0) for the start routine to be
// seen: htslib is built without frame pointers.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTRAL_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTRAL_ADDRESS_SANITIZER 1
#endif

#ifdef VANTRAL_ADDRESS_SANITIZER

#include <cstddef>
#include <cstring>

#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

// Declared here: GCC does not ship the header that declares it (sanitizer/allocator_interface.h).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace sanitizer_support {

/// True when pc lies in a loaded object whose path contains name.
inline bool in_object(void* pc, const char* name) {
    Dl_info info;
    return dladdr(pc, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, name) != nullptr;
}

enum class Thread : unsigned char { unknown, program, htslib };

/// What the stack of the allocation at p tells of its thread. A thread's stacks end in libc
/// (start_thread, clone3), and the frame just inside those is the thread's start routine. The
/// sanitizer's first allocations on a new thread are made through libc and tell nothing;
/// neither does a stack that may have been cut short at the sanitizer's default depth of 30
/// frames (malloc_context_size). Should a sanitizer runtime ever show a frame of its own
/// between libc and the start routine, htslib's threads would count as the program's: their
/// loss would be reported, never a leak of ours hidden.
inline Thread thread_of(const volatile void* p) {
    constexpr std::size_t kComplete = 30;
    void* trace[kComplete];
    int thread_id = 0;
    const std::size_t n = __asan_get_alloc_stack(const_cast<void*>(p), trace, kComplete, &thread_id);
    if (thread_id == 0) return Thread::program;  // the main thread
    if (n < 3 || n >= kComplete || in_object(trace[1], "/libc.so")) return Thread::unknown;
    std::size_t entry = n;
    while (entry > 1 && in_object(trace[entry - 1], "/libc.so")) --entry;
    if (entry == n) return Thread::unknown;
    return in_object(trace[entry - 1], "/libhts.so") ? Thread::htslib : Thread::program;
}

inline void on_allocation(const volatile void* p, std::size_t) {
    static thread_local Thread thread = Thread::unknown;
    if (thread != Thread::unknown) return;
    thread = thread_of(p);
    if (thread != Thread::htslib) return;
    __lsan_ignore_object(const_cast<const void*>(p));
    __lsan_disable();  // for the rest of this thread's life
}

inline void on_release(const volatile void*) {}

/// Installs the check (the sanitizer takes a pair of hooks only); called once, before any
/// thread of htslib starts.
inline void leave_htslib_threads_unchecked() { __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release); }

}  // namespace sanitizer_support

#endif
