/*
 * Exception type whose what() returns a fixed name while reason() returns the detail text given at
 * construction, shared between copies.
 */
#include "genio/bgen/BGenError.h"

namespace genio {
namespace bgen {

BGenError::BGenError(const std::string& reason) : m_reason(std::make_shared<const std::string>(reason)) {}

BGenError::~BGenError() noexcept = default;

const char* BGenError::what() const noexcept {
    return "BGenError";
}

const std::string& BGenError::reason() const noexcept {
    static const std::string none;
    return m_reason ? *m_reason : none;
}

} // namespace bgen
} // namespace genio
