#include "io/zelk/Header.h"

namespace zelk {

// The version default is never compared with anything: readHeader replaces it by the magic
// it reads.
Header::Header() : n_haplotypes(0), n_markers(0), chromosome("1"), version("v1.2.0.ZELK"), contains_ids(false) {}

Header::~Header() = default;

}  // namespace zelk
