// The selection routines on a panel file made of the fuzzer's bytes with the index built for a
// well-formed panel, so that the index's offsets may point anywhere in it. Byte 0 picks the
// well-formed panel (and its index; see ZelkFuzzSupport.h), bytes 0 and 1 shape the run (see
// ZelkSelection.h), the rest is the panel.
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
    const std::string index = fuzzing::wellFormedPath(data[0] & 0x7f) + ".idx";
    const std::string panel = fuzzing::writeScratch("fuzzed.zelk", data + 2, size - 2);
    fuzzing::runSelection(panel, index, data[0], data[1]);
    return 0;
}
