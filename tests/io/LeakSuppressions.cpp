// htslib's decompression pool loses a 32-byte job result when a worker thread meets a damaged
// compressed block (the read-error tests do this on purpose). In sanitizer builds the leak
// checker leaves out what htslib's own threads allocate (see SanitizerSuppressions.h); every
// allocation of this code and of the threads it starts stays checked, htslib handles included.
#include "SanitizerSuppressions.h"

extern "C" __attribute__((used)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

#ifdef VANTRAL_ADDRESS_SANITIZER
namespace {
const bool htslib_threads_unchecked = (sanitizer_support::leave_htslib_threads_unchecked(), true);
}
#endif
