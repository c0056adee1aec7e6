// Memory of the posterior stores on real files: reads the window as the program does, then
// fills a fresh set of stores (one per target sample) on this thread and reports what they
// cost per kept state. Takes the program's own options:
//
//   posterior_memory --h REF --g TARGET --m MAP --r REGION [other options]
//
// "resident" is the growth of the process's resident memory while the fresh stores are built
// and filled (every page the stores touched, whatever allocated it); "heap" is the growth of
// the bytes the C allocator hands out, chunk overhead included. The window's own stores are
// set aside meanwhile, so both figures cover the three tables of every store in full.

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "engine/ImputeHaplotypeHMM.h"
#include "engine/store/probability_set.h"

namespace {

/// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
long long statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::stoll(line.substr(n + 1)) * 1024;
    return -1;
}

long long heapBytes() { return static_cast<long long>(mallinfo2().uordblks); }

}  // namespace

int main(int argc, char** argv) {
    try {
        const ArgumentsParser params(argc, argv);
        WindowData window(params);
        std::vector<probability_set*> own = window.prob_sets;

        ImputeHaplotypeHMM hmm(window);
        const long long rss_before = statusBytes("VmRSS");
        const long long heap_before = heapBytes();
        for (probability_set*& set : window.prob_sets) set = new probability_set(window.n_common, window.target_ploidy);
        for (int s = 0; s < window.n_targ_samples; ++s) hmm.run(s);
        const long long rss_grown = statusBytes("VmRSS") - rss_before;
        const long long heap_grown = heapBytes() - heap_before;

        unsigned long long kept = 0, cells = 0;
        for (const probability_set* set : window.prob_sets)
            for (const auto& row : set->states)
                for (const auto& cell : row) {
                    kept += cell.size();
                    cells += !cell.empty();
                }
        for (probability_set*& set : window.prob_sets) delete set;
        window.prob_sets = own;

        std::printf("\nsamples %d, shared markers %d, filled cells %llu, kept states %llu (%.2f per cell)\n",
                    window.n_targ_samples, window.n_common, cells, kept, cells ? double(kept) / cells : 0.0);
        std::printf("resident growth %.1f MiB = %.2f bytes per kept state\n", rss_grown / 1048576.0,
                    kept ? double(rss_grown) / kept : 0.0);
        std::printf("heap growth     %.1f MiB = %.2f bytes per kept state\n", heap_grown / 1048576.0,
                    kept ? double(heap_grown) / kept : 0.0);
        std::printf("peak resident   %.1f MiB\n", statusBytes("VmHWM") / 1048576.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: %s\n", e.what());
        return 1;
    }
    return 0;
}
