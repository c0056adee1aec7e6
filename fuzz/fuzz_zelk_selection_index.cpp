// The selection routines on a well-formed panel with an index file made of the fuzzer's bytes.
// Byte 0 picks the well-formed panel (see ZelkFuzzSupport.h), bytes 0 and 1 shape the run (see
// ZelkSelection.h), the rest is the index.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ZelkFuzzSupport.h"
#include "ZelkSelection.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string panel = fuzzing::wellFormedPath(data[0] & 0x7f);
    const std::string index = fuzzing::writeScratch("fuzzed.zelk.idx", data + 2, size - 2);
    fuzzing::runSelection(panel, index, data[0], data[1]);
    return 0;
}
