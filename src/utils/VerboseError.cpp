// Verbose::error alone in its file: the fuzzing harnesses link their own version, which throws
// instead of ending the process, so that the conditions reported here do not stop the fuzzer.
#include <cstdlib>

#include "utils/RunOutputs.h"
#include "utils/Verbose.h"

void Verbose::error(std::string s) {
    write("\n\x1b[31mERROR: \x1b[0m" + s, "\nERROR: " + s);
    removeRunOutputs();
    std::exit(1);
}
