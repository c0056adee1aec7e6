#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "data/ArgumentsParser.h"
#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "data/WindowData.h"
#include "io/HtsHandles.h"

class genotype_stream;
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

/// The output stage: imputes every marker of the imputed region from the kept posteriors
/// and writes it, as VCF/BCF or BGEN. Lives for the output phase only.
class genotype_writer {
public:
    const WindowData& window;
    const ArgumentsParser& params;
    const std::vector<MarkerInfo>& markers;
    const std::vector<probability_set*>& prob_sets;
    int first_marker;
    std::vector<int32_t> gt_buf;   ///< entry p*i + h: allele code of haplotype h of sample i (3 REF, 5 ALT)
    std::vector<float> ds_buf;     ///< dosage per sample
    std::vector<float> ap1_buf;    ///< ALT probability of the first haplotype
    std::vector<float> ap2_buf;    ///< ALT probability of the second haplotype (diploid targets)
    std::vector<float> gp_buf;     ///< entry (p+1)*i + k: probability of k ALT alleles
    int ploidy;
    float sum_dosage = 0.0f;       ///< S1: sum of the unrounded dosages
    float sum_dosage_sq = 0.0f;    ///< S2: sum of their squares
    float sum_expected_sq = 0.0f;  ///< S3: sum of P(one ALT) + 4 P(two ALT)
    int n_targ_samples;
    int n_ref_samples;
    int n_targ_haps;
    int n_ref_haps;
    int bgen_bits;

    explicit genotype_writer(const WindowData& window);
    ~genotype_writer() = default;
    genotype_writer(const genotype_writer&) = delete;
    genotype_writer& operator=(const genotype_writer&) = delete;

    void writeGenotypesBCFAndImputeBCF();
    void writeGenotypesBGENAndImputeBCF();
    void writeGenotypesBCFAndImputeZELK();
    void writeGenotypesBGENAndImputeZELK();

    /// Fills the buffers and sums of one reference-only marker by interpolating between the
    /// posteriors kept at shared marker left and at its successor; bits: ALT carriers.
    void impute_marker(int left, float weight, const Bitset& bits);
    void impute_marker_border(int interval, const Bitset& bits, bool use_probs);
    /// Typed marker: the target's own alleles (VCF/BCF form: GT, DS, optional GP/AP, sums).
    void encode_typed_marker(const Bitmatrix& matrix, uint64_t row, uint64_t first_column);
    /// Typed marker for BGEN: one-hot genotype probabilities only.
    void encode_typed_marker_bgen(const Bitmatrix& matrix, uint64_t row, uint64_t first_column);

    /// Writes the start of a BGEN file: offset word, header block and, when the sample names
    /// can be stored, the sample identifier block (flag bit 31 then set).
    void initialiseStream(genio::bgen::Context& context, std::ostream& out);
    void set_sample_names_impl(genio::bgen::Context& context, std::ostream& out);
    void initialiseBGEN(genio::bgen::Context& context);
    /// The same, then the finished genotype data block of an all-REF marker into monomorphic_block.
    void initialiseBGEN(genio::bgen::Context& context, std::string& monomorphic_block);
    /// The ascending, duplicate-free union of the kept states of every target haplotype at
    /// shared marker `interval`.
    void fill_unique_states(std::vector<int>& unique_states, int interval);
    void update_offset_and_header_block(genio::bgen::Context& context, std::ostream& out, uint32_t offset);

    int maxGt(const float (&values)[3]) const;
    int max3gt(const float& x, const float& y, const float& z) const;

    /// Allele frequency and information score of the current marker, unrounded AF first.
    float allele_frequency() const;
    float info_score(float af) const;

private:
    std::vector<int> carriers;  ///< reference haplotypes carrying ALT at the marker being imputed
    // The kept states of every target haplotype at one shared marker, copied next to each other:
    // the reference-only markers after that shared marker all read them.
    int gathered_interval = -1;
    std::vector<uint32_t> kept_offset;  ///< cell p*i + h starts here; one entry more than cells
    std::vector<int> kept_states;
    std::vector<float> kept_probs;
    std::vector<float> kept_next;

    std::vector<uint64_t> state_marks;  ///< scratch bitmap of fill_unique_states

    class ZelkReference;

    void gather_kept_states(int interval);
    void check_bgen_format() const;

    template <typename Reference, typename Sink>
    void walk(Reference& reference, Sink&& sink);
    template <typename Reference>
    void write_vcf(Reference& reference, ZelkReference* zelk);
    template <typename Reference>
    void write_bgen(Reference& reference, ZelkReference* zelk);
    Bcf1Ptr build_monomorphic_record(bcf_hdr_t* hdr, int contig, int pass);
    std::pair<const genio::byte_t*, const genio::byte_t*> encode_bgen_block(const genio::bgen::Context& context,
                                                                           std::vector<genio::byte_t>& buffer1,
                                                                           std::vector<genio::byte_t>& buffer2);
    void fill_probabilities(int i, const float* q);
    template <bool interpolate>
    void impute_from_kept_states(int interval, const Bitset& bits, const std::vector<float>& here, float x, float u);
};
