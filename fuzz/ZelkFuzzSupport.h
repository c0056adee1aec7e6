#pragma once

// What the ZELK panel targets and their seed writer share: a few well-formed panels of the
// shapes the readers meet (both codings, with and without identifiers, odd haplotype counts,
// several markers at one position), written with the panel writer and indexed with the
// program's own index builder, and the target file of the whole-program target.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "db/Error.h"
#include "io/zelk/IndexBuilder.h"
#include "utils/Exception.h"
#include "zelk_writer/PanelWriter.h"

namespace fuzzing {

struct NamedPanel {
    std::string name;
    zelkwriter::Panel panel;
};

/// The well-formed panels, all on chromosome "20" between positions 100000 and 800000. Their
/// shared markers with targetVcfText() lie at 100000, 300000 and 800000 (and 500000 for some).
inline const std::vector<NamedPanel>& wellFormedPanels() {
    using Coding = zelkwriter::Marker::Coding;
    static const std::vector<NamedPanel> panels = [] {
        std::vector<NamedPanel> list;
        {
            // Three diploid samples with identifiers; each marker takes the shorter coding,
            // except where an indices block is asked for. Two markers at 300000.
            zelkwriter::Panel p;
            p.n_haplotypes = 6;
            p.ids = {"R1", "R2", "R3"};
            p.markers = {{"rs1", 100000, "A", "G", {0, 3}},
                         {"rs2", 200000, "C", "T", {}},
                         {"rs3", 300000, "C", "T", {1, 4, 5}},
                         {"rs4", 300000, "C", "G", {2}, Coding::Indices},
                         {"rs5", 400000, "T", "C", {0, 1, 2, 3, 4, 5}},
                         {"rs6", 500000, "G", "A", {5}, Coding::Indices},
                         {"rs7", 650000, "T", "C", {1, 2}},
                         {"rs8", 800000, "A", "C", {0, 5}}};
            list.push_back({"diploid_ids", p});
        }
        {
            // Eleven haplotypes (the last one belongs to no sample), no identifiers, bit sets.
            zelkwriter::Panel p;
            p.n_haplotypes = 11;
            p.with_ids = false;
            p.markers = {{"a", 100000, "A", "G", {0, 8, 10}, Coding::Bitset},
                         {"b", 150000, "G", "GA", {2, 3, 7}, Coding::Bitset},
                         {"c", 300000, "C", "T", {1, 5, 8}, Coding::Bitset},
                         {"", 450000, "T", "A", {4}, Coding::Bitset},
                         {"e", 500000, "G", "A", {}, Coding::Bitset},
                         {"f", 800000, "A", "C", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Coding::Bitset}};
            list.push_back({"odd_bitset", p});
        }
        {
            // Ten samples, every block as indices, three markers at 300000.
            zelkwriter::Panel p;
            p.n_haplotypes = 20;
            for (int s = 0; s < 10; ++s) p.ids.push_back("sample_" + std::to_string(s));
            p.markers = {{"x1", 100000, "A", "G", {3, 19}, Coding::Indices},
                         {"x2", 300000, "C", "A", {0}, Coding::Indices},
                         {"x3", 300000, "C", "T", {1, 2, 17}, Coding::Indices},
                         {"x4", 300000, "C", "G", {}, Coding::Indices},
                         {"x5", 600000, "G", "C", {10, 11, 12, 13}, Coding::Indices},
                         {"x6", 800000, "A", "C", {4}, Coding::Indices}};
            list.push_back({"indices_ids", p});
        }
        {
            // One haplotype: no sample, so the identifier block is empty although flagged.
            zelkwriter::Panel p;
            p.n_haplotypes = 1;
            p.markers = {{"h1", 100000, "A", "G", {0}}, {"h2", 300000, "C", "T", {}}, {"h3", 800000, "A", "C", {0}}};
            list.push_back({"single_haplotype", p});
        }
        {
            // Seventy haplotypes: bit sets of 9 bytes and short index lists side by side.
            zelkwriter::Panel p;
            p.n_haplotypes = 70;
            for (int s = 0; s < 35; ++s) p.ids.push_back(std::string(1, static_cast<char>('A' + s % 26)) + std::to_string(s));
            std::vector<std::uint32_t> many;
            for (std::uint32_t h = 0; h < 70; h += 3) many.push_back(h);
            p.markers = {{"w1", 100000, "A", "G", many},
                         {"w2", 250000, "A", "T", {69}},
                         {"w3", 300000, "C", "T", {0, 1, 68, 69}},
                         {"w4", 500000, "G", "A", many},
                         {"w5", 700000, "C", "CT", {7, 8}},
                         {"w6", 800000, "A", "C", {64}}};
            list.push_back({"wide", p});
        }
        return list;
    }();
    return panels;
}

/// Writes well-formed panel k (modulo their number) to `path` and its index to path + ".idx".
inline void writeWellFormed(std::size_t k, const std::string& path) {
    const zelkwriter::Panel& panel = wellFormedPanels()[k % wellFormedPanels().size()].panel;
    (void)zelkwriter::write_panel(path, panel);
    zelk::index::createIndex(path);
}

/// Path of well-formed panel k (modulo their number) in the scratch directory, written with
/// its index on first use.
inline std::string wellFormedPath(std::size_t k) {
    k %= wellFormedPanels().size();
    static std::vector<bool> written(wellFormedPanels().size(), false);
    const std::string path = scratchFile("well_formed_" + std::to_string(k) + ".zelk");
    if (!written[k]) {
        writeWellFormed(k, path);
        written[k] = true;
    }
    return path;
}

/// The target file of the whole-program target: two diploid samples, markers shared with the
/// panels at 100000, 300000 (two alleles, in the panels' index order) and 800000, one at
/// 500000, and a target-only one at 260000.
inline std::string targetVcfText() {
    return "##fileformat=VCFv4.2\n##contig=<ID=20,length=1000000>\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\tT2\n"
           "20\t100000\t.\tA\tG\t.\t.\t.\tGT\t0|1\t1|1\n"
           "20\t260000\t.\tG\tC\t.\t.\t.\tGT\t0|0\t1|0\n"
           "20\t300000\t.\tC\tT\t.\t.\t.\tGT\t1|0\t0|1\n"
           "20\t300000\t.\tC\tG\t.\t.\t.\tGT\t0|0\t0|1\n"
           "20\t500000\t.\tG\tA\t.\t.\t.\tGT\t0|1\t0|0\n"
           "20\t800000\t.\tA\tC\t.\t.\t.\tGT\t1|0\t1|1\n";
}

/// Runs `call`, letting only the errors by which the panel layer refuses bad input end it
/// quietly: Exception, the std::invalid_argument of the chromosome and index checks, the
/// database layer's errors and its logic error for a NULL where an index holds text. Any
/// other error leaves the fuzz target and is reported as a finding.
template <typename F>
void expectCleanError(F&& call) {
    try {
        call();
    } catch (const Exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const db::Error&) {
    } catch (const std::logic_error& e) {
        const std::string message = e.what();
        const std::string null_text = " holds NULL";
        if (message.rfind("SQLite3Statement::get_column_string(): column ", 0) != 0 ||
            message.size() < null_text.size() ||
            message.compare(message.size() - null_text.size(), null_text.size(), null_text) != 0)
            throw;
    }
}

/// Stops the process with a message when a property of the readers does not hold.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

/// A stream buffer that drops everything: the listing routines write to standard output.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// Sends std::cout nowhere for the rest of the process.
inline void silenceStandardOutput() {
    static NullBuffer null_buffer;
    std::cout.rdbuf(&null_buffer);
}

}  // namespace fuzzing
