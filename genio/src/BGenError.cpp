#include "genio/bgen/BGenError.h"

namespace genio {
namespace bgen {

BGenError::~BGenError() noexcept = default;

const char* BGenError::what() const noexcept {
    return "BGenError";
}

} // namespace bgen
} // namespace genio
