#include <exception>
#include <malloc.h>
#include <string>

#include "caller.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

int main(int argc, char** argv) {
    // Grow every allocation arena by 64 MiB at a time. The model threads fill millions of small
    // lists; growing their arenas a page at a time takes the process-wide memory-map lock once
    // per page and stalls every other thread. Set before any thread exists.
    mallopt(M_TOP_PAD, 64 << 20);
    tac.start();
    vrb.print("\t\t\tVantral");
    vrb.print("Haplotype imputation with positional BWT state selection");
    vrb.print("");
    vrb.print("Version: 1.1.4");
    try {
        caller run(argc, argv);
        run.run();
    } catch (const std::exception& e) {
        vrb.print(std::string("ERROR: ") + e.what());
        return 1;
    }
    return 0;
}
