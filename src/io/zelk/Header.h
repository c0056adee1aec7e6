#pragma once

#include <cstdint>
#include <string>

namespace zelk {

/// The header record of a ZELK panel file, a plain value owned by whoever reads the file.
/// zelk::io::readHeader fills it; the defaults are what a header holds before that.
class Header {
public:
    Header();
    ~Header();

    std::uint32_t n_haplotypes;  ///< panel haplotypes; sample s owns haplotypes 2s and 2s + 1
    std::uint32_t n_markers;     ///< marker records in the file
    std::string chromosome;      ///< the chromosome of every marker in the file
    std::string version;         ///< the magic text; "v1.1.4.ZELK" after a successful read
    bool contains_ids;           ///< whether the sample identifier block follows the header
};

}  // namespace zelk
