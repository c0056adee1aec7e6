// htslib's decompression pool loses a 32-byte job result when a worker thread meets a damaged
// compressed block (the read-error tests do this on purpose). The run ends at that error, so
// the loss is harmless; it is hidden here for the leak checker of sanitizer builds only. The
// pattern matches allocations made on htslib's worker threads alone (their stacks end in
// start_thread once unwound in full): everything this code allocates, htslib handles
// included, is allocated on the calling thread and stays checked.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:start_thread\n"; }
