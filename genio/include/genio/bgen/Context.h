#pragma once

#include <string>

#include "genio/bgen/types.h"

namespace genio {
namespace bgen {

/// Description of one BGEN file: the contents of its header block.
struct Context {
    /// Zero samples and variants, magic "bgen", no free data, flags 0.
    Context();

    /// Size in bytes of the header block, its own length field included: 20 plus the free data.
    uint32_t header_size() const;

    uint32_t number_of_samples;  ///< samples in every variant block
    uint32_t number_of_variants; ///< variant blocks in the file
    std::string magic;           ///< the four magic bytes
    std::string free_data;       ///< free data bytes of the header block
    uint32_t flags;              ///< the flags word, see FlagsWord
};

} // namespace bgen
} // namespace genio
