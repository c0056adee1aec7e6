#include "utils/PseudoAutosomal.h"

#include <cstdint>

namespace {

struct Par {
    const char* build;
    const char* name;
    uint32_t first;
    uint32_t last;
};

constexpr Par kPars[] = {
    {"GRCh37", "PAR1", 60001, 2699520},
    {"GRCh37", "PAR2", 154931044, 155260560},
    {"GRCh38", "PAR1", 10001, 2781479},
    {"GRCh38", "PAR2", 155701383, 156030895},
};

bool isChromosomeX(const std::string& chr) {
    return chr == "X" || chr == "chrX" || chr == "23" || chr == "chr23";
}

}  // namespace

std::string pseudoAutosomalAdvice(const GenomicRange& region) {
    if (!isChromosomeX(region.chr)) return std::string();
    std::string crossed;
    const auto add = [&crossed](const std::string& boundary) {
        crossed += (crossed.empty() ? "" : ", ") + boundary;
    };
    for (const Par& par : kPars) {
        // A boundary is crossed when the region holds positions on both sides of it.
        if (region.start < par.first && region.end >= par.first)
            add(std::string("the start of ") + par.name + " in " + par.build + " (" + std::to_string(par.first) + ")");
        if (region.start <= par.last && region.end > par.last)
            add(std::string("the end of ") + par.name + " in " + par.build + " (" + std::to_string(par.last) + ")");
    }
    if (crossed.empty()) return std::string();
    return " The region [" + region.to_string() + "] crosses " + crossed +
           ", where male samples change ploidy: impute the pseudo-autosomal part as a region of its own.";
}
