#pragma once

#include <cstddef>
#include <cstdint>

namespace genio {

/// One byte of an encoded block.
typedef std::uint8_t byte_t;

/// How the probabilities of one sample are laid out.
enum OrderType {
    ePerUnorderedGenotype = 3,       ///< one probability per unordered genotype
    ePerPhasedHaplotypePerAllele = 6 ///< per haplotype, one probability per allele
};

/// The kind of value given to a probability writer; probabilities are the only kind accepted.
enum ValueType {
    eProbability = 1
};

/// Argument type that marks a value as missing in the probability writers' set_value().
struct MissingValue {};

namespace bgen {

typedef std::uint16_t uint16_t;
typedef std::uint32_t uint32_t;

/// Fields of the flags word of the header block.
enum FlagsWord : std::uint32_t {
    e_CompressionMask = 0x3,          ///< bits 0-1: compression of genotype data blocks
    e_NoCompression = 0x0,
    e_ZlibCompression = 0x1,
    e_ZstdCompression = 0x2,
    e_LayoutMask = 0x3C,              ///< bits 2-5: layout of the variant data
    e_Layout0 = 0x0,                  ///< read only
    e_Layout1 = 0x4,
    e_Layout2 = 0x8,
    e_SampleIdentifiers = 0x80000000u ///< bit 31: a sample identifier block follows the header
};

/// Longest SNPID, RSID, chromosome name or sample identifier a block can hold.
constexpr std::size_t max_id_length = 65535;

/// Size of the header block without its free data, its own length field included.
constexpr std::uint32_t fixed_data_size = 20;

} // namespace bgen
} // namespace genio
