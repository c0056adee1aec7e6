/*
 * Holds a file's header fields; header_size() adds the free data length to the fixed part to give
 * the length the header block records.
 */
#include "genio/bgen/Context.h"

namespace genio {
namespace bgen {

Context::Context()
    : number_of_samples(0), number_of_variants(0), magic("bgen"), free_data(), flags(0) {}

uint32_t Context::header_size() const {
    return static_cast<uint32_t>(free_data.size()) + fixed_data_size;
}

} // namespace bgen
} // namespace genio
