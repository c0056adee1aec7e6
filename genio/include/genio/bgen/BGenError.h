#pragma once

#include <exception>
#include <memory>
#include <string>

namespace genio {
namespace bgen {

/// The error raised by the BGEN library for invalid input or values.
///
/// what() is always "BGenError". Where a condition has more to say the library writes it to
/// standard error before raising the error, and the encoder also gives it to the error as its
/// reason(), so that a caller can report it together with what it was encoding.
struct BGenError : public virtual std::exception {
    BGenError() noexcept = default;
    /// An error whose reason() is `reason`: one line, without a final full stop.
    explicit BGenError(const std::string& reason);
    ~BGenError() noexcept override;
    /// Returns "BGenError".
    const char* what() const noexcept override;
    /// What went wrong, in one line; empty where the library says nothing more than the type.
    const std::string& reason() const noexcept;

private:
    // Shared, so that copying the error (as throwing and catching by value do) cannot fail.
    std::shared_ptr<const std::string> m_reason;
};

} // namespace bgen
} // namespace genio
