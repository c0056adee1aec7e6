// Built into the program by sanitizer builds only. The leak checker leaves out what htslib
// loses by design on a run that is ending with an error anyway:
// - when the output file stops taking data, bgzf_close() gives up on the last block and
//   returns without freeing the compressed stream that bgzf_hopen() set up for the file
//   (hts_close() still frees the htsFile around it, so a file of ours left open shows as a
//   leak of that htsFile);
// - a compression thread of htslib that meets the failed write loses a job result; see
//   SanitizerSuppressions.h for why everything htslib's own threads allocate is left out.
// Every handle the program opens has an RAII owner: any other leak, on any thread of the
// program, is reported.
#include "SanitizerSuppressions.h"

extern "C" __attribute__((used)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:^bgzf_hopen$\n"; }

#ifdef VANTRAL_ADDRESS_SANITIZER
namespace {
const bool htslib_threads_unchecked = (sanitizer_support::leave_htslib_threads_unchecked(), true);
}
#endif
