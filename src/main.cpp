#include <exception>
#include <string>

#include "caller.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

int main(int argc, char** argv) {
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
