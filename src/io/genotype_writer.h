#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "data/ArgumentsParser.h"
#include "data/MarkerInfo.h"
#include "data/WindowData.h"

class probability_set;

namespace genio {
using byte_t = std::uint8_t;
namespace bgen {
struct Context;
}
}  // namespace genio

/// How the walk answered one marker of the imputed region.
enum class MarkerOutcome {
    Typed,       ///< passed through from the target's alleles
    Imputed,     ///< imputed from the kept posteriors
    Monomorphic  ///< a rare panel marker no kept state carries: written as all REF, not imputed
};

/// The output stage: imputes every marker of the imputed region from the kept posteriors and
/// writes it, as VCF/BCF or BGEN. Lives for the output phase only.
///
/// The phase runs on the run's threads: the markers are handed out in blocks, in order; worker
/// threads read the panel again for their blocks (a VCF/BCF panel through each thread's own
/// reader, a ZELK panel on one reading thread ahead of them), impute and encode whole blocks
/// (each with its own MarkerImputer); the calling thread writes the blocks in marker order and
/// prints the progress. With one thread everything happens on the calling thread. Either way
/// the output holds the same bytes.
///
/// Where each part lives: genotype_writer.cpp holds the entry points, the output file's set-up
/// and the walk; OutputBlocks.* the blocks and the threads' state; PanelSources.* the panel
/// read again (StreamSource for VCF/BCF, ZelkSource for ZELK); VcfOutput.* and BgenOutput.*
/// the two encoders with their file headers. The walk joins the two panel sources and the two
/// encoders through templates.
class genotype_writer {
public:
    const WindowData& window;
    const ArgumentsParser& params;
    const std::vector<MarkerInfo>& markers;
    const std::vector<probability_set*>& prob_sets;
    int first_marker;
    int ploidy;
    int n_targ_samples;
    int n_ref_samples;
    int n_targ_haps;
    int n_ref_haps;
    int bgen_bits;

    explicit genotype_writer(const WindowData& window);
    genotype_writer(const genotype_writer&) = delete;
    genotype_writer& operator=(const genotype_writer&) = delete;

    void writeGenotypesBCFAndImputeBCF();
    void writeGenotypesBGENAndImputeBCF();
    void writeGenotypesBCFAndImputeZELK();
    void writeGenotypesBGENAndImputeZELK();

    /// Writes the start of a BGEN file: offset word, header block and, when the sample names
    /// can be stored, the sample identifier block (flag bit 31 then set).
    void initialiseStream(genio::bgen::Context& context, std::ostream& out);
    void set_sample_names_impl(genio::bgen::Context& context, std::ostream& out);
    void initialiseBGEN(genio::bgen::Context& context);
    /// The same, then the finished genotype data block of an all-REF marker into monomorphic_block.
    void initialiseBGEN(genio::bgen::Context& context, std::string& monomorphic_block);
    /// The ascending, duplicate-free union of the kept states of every target haplotype at
    /// shared marker `interval`.
    void fill_unique_states(std::vector<int>& unique_states, int interval) const;
    void update_offset_and_header_block(genio::bgen::Context& context, std::ostream& out, uint32_t offset);

    int maxGt(const float (&values)[3]) const;
    int max3gt(const float& x, const float& y, const float& z) const;

    /// The genotype data block of the probabilities gp (in the layout of MarkerImputer::gp_buf),
    /// built in buffer2 with buffer1 as scratch.
    std::pair<const genio::byte_t*, const genio::byte_t*> encode_bgen_block(const genio::bgen::Context& context,
                                                                           const std::vector<float>& gp,
                                                                           std::vector<genio::byte_t>& buffer1,
                                                                           std::vector<genio::byte_t>& buffer2) const;

private:
    class StreamSource;
    class ZelkSource;
    class VcfOutput;
    class BgenOutput;
    struct Block;
    struct Worker;

    void check_bgen_format() const;
    /// The output phase's threads: option threads (the options make it at least one).
    std::size_t n_workers() const;
    template <typename Source>
    void write_vcf(Source& source);
    template <typename Source>
    void write_bgen(Source& source);
    /// Walks the markers of the imputed region on the run's threads; returns the counts of
    /// indices-coded panel records read and of those answered as all REF.
    template <typename Source, typename Output>
    std::pair<uint64_t, uint64_t> write_markers(Source& source, Output& output, const char* progress_label);
};
