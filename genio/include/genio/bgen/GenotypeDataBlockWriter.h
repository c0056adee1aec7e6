#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "genio/bgen/Context.h"
#include "genio/bgen/ProbabilityDataWriter.h"
#include "genio/bgen/types.h"

namespace genio {
namespace bgen {

/// Builds the genotype data block of one variant: probability data in the file's layout,
/// compressed as the file's flags say, with the block's length fields in front.
///
/// Usage, once per variant:
///   GenotypeDataBlockWriter writer(&buffer1, &buffer2, context, bits, tolerance);
///   writer.initialise(N, 2);
///   for each sample i: writer.m_writer->set_sample(i);
///                      writer.m_writer->set_number_of_entries(ploidy, ploidy + 1,
///                                                             ePerUnorderedGenotype, eProbability);
///                      writer.m_writer->set_value(k, p_k) for k = 0 .. ploidy;
///   writer.finalise();
///   write the bytes [writer.repr().first, writer.repr().second).
/// The two byte vectors belong to the caller and may be reused from variant to variant.
class GenotypeDataBlockWriter {
public:
    /// `buffer1` receives the probability data, `buffer2` the finished block. The context must
    /// outlive the writer; its layout must be 1 or 2. `number_of_bits` (1 to 32) and
    /// `tolerance` configure the layout-2 writer.
    GenotypeDataBlockWriter(std::vector<byte_t>* buffer1, std::vector<byte_t>* buffer2,
                            const Context& context, int number_of_bits, double tolerance);
    GenotypeDataBlockWriter(const GenotypeDataBlockWriter&) = delete;
    GenotypeDataBlockWriter& operator=(const GenotypeDataBlockWriter&) = delete;

    /// Sizes buffer1 for `nSamples` samples (which must equal the context's) and `nAlleles`
    /// alleles and initialises the writer of the layout on it.
    void initialise(std::uint32_t nSamples, std::uint16_t nAlleles);
    /// Finalises the probability data and builds the finished block in buffer2.
    void finalise();
    /// The finished block inside buffer2; valid after finalise().
    std::pair<const byte_t*, const byte_t*> repr() const;

    std::vector<byte_t>* m_buffer1;          ///< caller's buffer for the probability data
    std::vector<byte_t>* m_buffer2;          ///< caller's buffer for the finished block
    const Context& m_context;                ///< the file being written
    std::uint32_t m_layout;                  ///< context flags AND e_LayoutMask
    int m_number_of_bits;                    ///< bits per stored probability (layout 2)
    v11::ProbabilityDataWriter m_v11_writer; ///< used for layout 1
    v12::ProbabilityDataWriter m_v12_writer; ///< used for layout 2
    /// The probability writer of the file's layout: make the per-sample calls through it.
    genio::bgen::impl::ProbabilityDataWriterBase* m_writer;
    std::pair<const byte_t*, const byte_t*> m_repr; ///< the finished block, set by finalise()
};

} // namespace bgen
} // namespace genio
