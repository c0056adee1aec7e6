// A run's input and output stages on a ZELK panel made of the fuzzer's bytes and a small fixed
// target file: the options, the window read through the panel's index (with the copying-state
// selection), then, in place of the model, even posteriors over every target haplotype's
// copying states, and the output stage's forward walk over the panel records of the imputed
// region. Byte 0 controls the run, the rest is the panel.
//
// Control byte 0:  bit 0    the index is built from the fuzzed panel (else it is the index of
//                           well-formed panel k without its record of the panel's identity,
//                           which a run would check first, so that its rows and offsets may
//                           fit the panel's records or not)
//                  bit 1    BGEN output instead of bgzipped VCF
//                  bits 2-7 k, the well-formed panel (see ZelkFuzzSupport.h)
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/vcf.h>

#include "FuzzSupport.h"
#include "ZelkFuzzSupport.h"
#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "db/Connection.h"
#include "engine/store/probability_set.h"
#include "io/genotype_writer.h"
#include "utils/Exception.h"
#include "utils/Verbose.h"

// Two conditions end a run through Verbose::error (a panel ploidy the VCF road cannot set, and
// a failed close of the output file); here they are one more refused input.
struct RunEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void Verbose::error(std::string s) { throw RunEnded(s); }

namespace {

std::string targetPath;

// What the model leaves, made up: every copying state of a haplotype kept at every shared
// marker with the same posterior.
void fillEvenPosteriors(WindowData& window) {
    for (int i = 0; i < window.n_targ_samples; ++i) {
        for (int h = 0; h < window.target_ploidy; ++h) {
            const std::vector<int>& states = window.copy_states[i * window.target_ploidy + h];
            const std::vector<float> probs(states.size(), 1.0f / static_cast<float>(states.size()));
            for (int m = 0; m < window.n_common; ++m)
                window.prob_sets[i]->setCell(h, m, states.size(), states.data(), probs.data(), probs.data());
        }
    }
}

// The index of well-formed panel k without its Metadata table, made on first use.
std::string foreignIndex(std::size_t k) {
    static std::map<std::size_t, std::string> made;
    k %= fuzzing::wellFormedPanels().size();
    const std::string well_formed = fuzzing::wellFormedPath(k);
    auto [at, first] = made.emplace(k, fuzzing::scratchFile("foreign_" + std::to_string(k) + ".idx"));
    if (first) {
        std::filesystem::copy_file(well_formed + ".idx", at->second,
                                   std::filesystem::copy_options::overwrite_existing);
        db::Connection::create(at->second, "rw")->run_statement("DROP TABLE Metadata");
    }
    return at->second;
}

void writeTarget() {
    targetPath = fuzzing::scratchFile("target.vcf.gz");
    const std::string text = fuzzing::targetVcfText();
    BGZF* out = bgzf_open(targetPath.c_str(), "w");
    if (out == nullptr || bgzf_write(out, text.data(), text.size()) < 0 || bgzf_close(out) != 0 ||
        bcf_index_build(targetPath.c_str(), 14) != 0)
        throw std::runtime_error("cannot write the target file " + targetPath);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vrb.to_console = false;
    fuzzing::silenceStandardOutput();
    writeTarget();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    const std::string panel = fuzzing::writeScratch("run.zelk", data + 1, size - 1);
    const std::string index = panel + ".idx";
    std::error_code ignored;
    std::filesystem::remove(index, ignored);
    if (control & 1) {
        try {
            zelk::index::createIndex(panel);
        } catch (const Exception&) {
            return 0;
        }
    } else {
        // A link rather than a copy: libFuzzer's timer signal can cut a file copy short.
        std::filesystem::create_symlink(foreignIndex(control >> 2), index);
    }

    const std::string out = fuzzing::scratchFile((control & 2) ? "out.bgen" : "out.vcf.gz");
    std::vector<std::string> args = {"vantral", "--h", panel, "--g", targetPath, "--r", "20:150000-750000", "--o", out,
                                     "--threads", "1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fuzzing::expectCleanError([&] {
        try {
            const ArgumentsParser params(static_cast<int>(args.size()), argv.data());
            WindowData window(params);
            fillEvenPosteriors(window);
            genotype_writer writer(window);
            if (control & 2) writer.writeGenotypesBGENAndImputeZELK();
            else writer.writeGenotypesBCFAndImputeZELK();
        } catch (const RunEnded&) {
        }
    });
    return 0;
}
