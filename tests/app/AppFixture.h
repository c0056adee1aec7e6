#pragma once

// Small but realistic inputs for runs of the whole program: a phased panel whose haplotypes
// are mosaics of a few founders, and a target typed at a subset of its markers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <htslib/vcf.h>

#include "genio/bgen/bgen.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

namespace apptest {

/// Deterministic pseudo-random numbers (64-bit LCG), so fixtures are the same on every run.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : m_state(seed) {}
    uint32_t next() {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(m_state >> 33);
    }
    bool chance(uint32_t per_mille) { return next() % 1000 < per_mille; }

private:
    uint64_t m_state;
};

/// A panel of haplotypes over markers: alleles[h][m].
struct Panel {
    std::vector<uint32_t> positions;
    std::vector<std::string> refs;
    std::vector<std::string> alts;
    std::vector<std::vector<int>> alleles;
};

/// n_haps mosaic haplotypes over n_markers markers spaced `spacing` bp apart from `first`.
Panel make_panel(int n_haps, int n_markers, uint32_t first, uint32_t spacing, uint64_t seed, int founders = 6);

/// The records of haplotypes hap_first .. hap_first + 2 * n_samples - 1 of the panel at the
/// markers kept (diploid, phased "a|b").
std::vector<testsupport::Record> records_of(const Panel& panel, int hap_first, int n_samples,
                                            const std::vector<int>& markers);

std::vector<std::string> sample_names(const std::string& prefix, int n);

/// Writes haplotypes 0 .. 2 * n_samples - 1 of the panel at every marker as a ZELK panel
/// (samples named R0, R1, ..., markers named as records_of() names them, each coded as asked)
/// and builds its index beside it.
void write_zelk_panel(const std::string& path, const Panel& panel, int n_samples,
                      zelkwriter::Marker::Coding coding = zelkwriter::Marker::Coding::Shorter);

/// Every m-th marker index from 0 (the typed sites of a target).
std::vector<int> every(int n_markers, int step, int offset = 0);

/// A record read back from an output file.
struct OutRecord {
    std::string chrom;
    uint32_t pos;
    std::string id;
    std::string ref;
    std::string alt;
    bool imp;
    bool has_info;
    float af;
    float info;
    std::vector<int32_t> gt;
    std::vector<float> ds;
    std::vector<float> gp;
    std::vector<float> ap1;
    std::vector<float> ap2;
};

/// Expects two records of one marker to agree in ID, alleles, IMP flag and every per-sample
/// field (GT, DS, GP, AP1, AP2).
void expect_same_marker(const OutRecord& ours, const OutRecord& theirs);

/// Reads every record of a VCF/BCF file with htslib; header lines (##...) go to header_lines.
std::vector<OutRecord> read_output(const std::string& path, std::vector<std::string>* header_lines = nullptr,
                                   std::vector<std::string>* samples = nullptr);

/// A BGEN file read back with the library's reader side.
struct BgenFile {
    uint32_t offset = 0;
    genio::bgen::Context context;
    std::vector<std::string> samples;
    std::vector<std::string> snpids;
    std::vector<std::string> rsids;
    std::vector<uint32_t> positions;
    std::vector<std::vector<genio::byte_t>> blocks;  ///< uncompressed probability data
};

BgenFile read_bgen(const std::string& path);

/// The error of a haploid target's record of two values a sample where one is required (at a
/// target-only marker, or at any marker with a panel in the own format), for the marker `key`;
/// `holds` says what the second values are.
std::string two_values_refused(const std::string& key, const std::string& holds, bool own_format);
/// The error of a sample holding two different alleles (`pair`, as VCF text) in a haploid target.
std::string heterozygous_refused(const std::string& key, const std::string& sample, const std::string& pair);

}  // namespace apptest
