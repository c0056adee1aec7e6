// The genetic map reader on arbitrary file contents, plain or gzip (by the bytes' own magic).
#include <cmath>
#include <cstdint>
#include <exception>

#include "FuzzSupport.h"
#include "data/GeneticMap.h"
#include "utils/Verbose.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vrb.to_console = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const bool gzip = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    const std::string path = fuzzing::writeScratch(gzip ? "map.txt.gz" : "map.txt", data, size);
    try {
        const GeneticMap map(path);
        // The lookups of a map that was accepted must never fall: interpolation weights
        // between them then stay within [0, 1].
        double last = map.getGenPosFromPhys(0);
        for (uint32_t pos : {1u, 999u, 1000u, 65536u, 1000000u, 2147483647u, 4294967295u}) {
            const double cm = map.getGenPosFromPhys(pos);
            if (std::isnan(cm) || cm < last) __builtin_trap();
            last = cm;
        }
        (void)map.getGenDistCM(1000, 2000);
    } catch (const std::exception&) {
    }
    return 0;
}
