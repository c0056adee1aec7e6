// Built into the program by sanitizer builds only, to hide from the leak checker two losses of
// htslib on a run that is ending with an error anyway:
// - when the output file stops taking data, bgzf_close() gives up on the last block and
//   returns without freeing what hts_open() allocated for the file;
// - a compression or decompression thread of htslib that meets a failed block loses a
//   32-byte job result (the test programs hide the same loss).
// Every handle the program opens has an RAII owner, so a handle of ours left open would still
// show as a leak from the calling thread.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:hts_open\nleak:start_thread\n";
}
