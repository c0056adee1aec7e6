#include <csignal>
#include <exception>
#include <iostream>
#include <string>

#include "caller.h"
#include "utils/RunOutputs.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"
#include "utils/Version.h"

int main(int argc, char** argv) {
    // A file-size limit (ulimit -f) would otherwise kill the process without a word; ignored,
    // it makes the write fail with EFBIG, which is reported as any other failed write.
    std::signal(SIGXFSZ, SIG_IGN);
    tac.start();
    vrb.print("\t\t\tVantral");
    vrb.print("Haplotype imputation with positional BWT state selection");
    vrb.print("");
    vrb.print(std::string("Version: ") + kVersion);
    try {
        caller run(argc, argv);
        run.run();
        vrb.closeLog();
    } catch (const std::exception& e) {
        try {
            vrb.print(std::string("ERROR: ") + e.what());
        } catch (const std::exception& log_error) {
            // The line reached the console; the log refused it.
            std::cout << "ERROR: " << log_error.what() << std::endl;
        }
        // The run's objects are gone by now, and with them every open output.
        removeRunOutputs();
        return 1;
    }
    return 0;
}
