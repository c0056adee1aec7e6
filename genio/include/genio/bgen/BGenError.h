#pragma once

#include <exception>

namespace genio {
namespace bgen {

/// The error raised by the BGEN library for invalid input or values.
///
/// It carries no message: what() is always "BGenError". Where a condition has more to say the
/// library writes it to standard error before raising the error.
struct BGenError : public virtual std::exception {
    ~BGenError() noexcept override;
    /// Returns "BGenError".
    const char* what() const noexcept override;
};

} // namespace bgen
} // namespace genio
