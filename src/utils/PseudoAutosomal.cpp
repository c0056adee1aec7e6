#include "utils/PseudoAutosomal.h"

#include <cstdint>
#include <utility>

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

// The boundaries of one build or the other that a region holds positions on both sides of.
struct Crossed {
    std::string names;  ///< named and joined with ", "
    int count = 0;
    void add(const std::string& boundary) {
        names += (names.empty() ? "" : ", ") + boundary;
        ++count;
    }
};

bool crosses(const GenomicRange& region, uint32_t first_on_far_side) {
    return region.start < first_on_far_side && region.end >= first_on_far_side;
}

std::string bufferAdvice(const Crossed& crossed) {
    return std::string("keep the buffer on the region's side of ") +
           (crossed.count > 1 ? "these boundaries" : "that boundary") + ", with a smaller --b or with --buffer-region.";
}

}  // namespace

std::string pseudoAutosomalAdvice(const GenomicRange& imputed, const GenomicRange& buffered) {
    if (!isChromosomeX(buffered.chr)) return std::string();
    // The build is not known: each boundary of either build that the buffered region crosses
    // is sorted by whether the imputed region crosses it too (cut the region there) or only
    // its buffer does (keep the buffer out).
    Crossed all, in_region, in_buffer_only;
    for (const Par& par : kPars) {
        const std::string name = std::string(par.name) + " in " + par.build;
        const std::pair<std::string, uint32_t> ends[] = {
            {"the start of " + name + " (" + std::to_string(par.first) + ")", par.first},
            {"the end of " + name + " (" + std::to_string(par.last) + ")", par.last + 1}};
        for (const auto& [boundary, far_side] : ends) {
            if (!crosses(buffered, far_side)) continue;
            all.add(boundary);
            (crosses(imputed, far_side) ? in_region : in_buffer_only).add(boundary);
        }
    }
    if (all.count == 0) return std::string();
    const std::string change = ", where male samples change ploidy";
    const std::string cut = ": impute the pseudo-autosomal part as a region of its own.";
    if (in_buffer_only.count == 0)
        return " The region [" + buffered.to_string() + "] crosses " + all.names + change + cut;
    if (in_region.count == 0)
        return " The buffered region [" + buffered.to_string() + "] crosses " + all.names + change +
               ", but the region [" + imputed.to_string() + "] does not: " + bufferAdvice(in_buffer_only);
    return " The region [" + imputed.to_string() + "] crosses " + in_region.names + change + cut +
           " Its buffered region [" + buffered.to_string() + "] also crosses " + in_buffer_only.names + ": " +
           bufferAdvice(in_buffer_only);
}
