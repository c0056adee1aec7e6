#pragma once

// Helpers shared by the BGEN library tests: byte literals, an independent decoder of layout-2
// probability data, and a regex-escaper for death-test patterns.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "genio/bgen/types.h"

namespace genio_test {

using Bytes = std::vector<genio::byte_t>;

/// The tolerance the program passes to the probability writers: 0.0005 + 2^-52.
constexpr double kTolerance = 0.0005 + std::numeric_limits<double>::epsilon();

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes result;
    for (int v : values) {
        result.push_back(static_cast<genio::byte_t>(v));
    }
    return result;
}

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes result;
    for (const Bytes& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

inline std::uint32_t read_u32(const genio::byte_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
           | (std::uint32_t(p[3]) << 24);
}

/// Reads `count` unsigned fields of `bits` bits from a least-significant-bit-first stream.
inline std::vector<std::uint64_t> unpack_bits(const genio::byte_t* data, std::size_t count, int bits) {
    std::vector<std::uint64_t> values;
    std::size_t bit = 0;
    for (std::size_t v = 0; v < count; ++v) {
        std::uint64_t value = 0;
        for (int b = 0; b < bits; ++b, ++bit) {
            const std::uint64_t set = (data[bit / 8] >> (bit % 8)) & 1u;
            value |= set << b;
        }
        values.push_back(value);
    }
    return values;
}

/// Layout-2 probability data of biallelic samples given as ploidy + 1 values each
/// (unordered genotypes, or one haplotype's two allele probabilities for haploid samples).
struct DecodedProbabilities {
    std::uint32_t number_of_samples = 0;
    std::uint16_t number_of_alleles = 0;
    int min_ploidy = 0;
    int max_ploidy = 0;
    std::vector<int> ploidy;
    std::vector<bool> missing;
    int phased = 0;
    int bits = 0;
    std::vector<std::vector<double>> probabilities; ///< per sample, ploidy + 1 values
    std::size_t packed_bytes = 0;
};

inline DecodedProbabilities decode_layout2(const Bytes& data) {
    DecodedProbabilities d;
    d.number_of_samples = read_u32(&data[0]);
    d.number_of_alleles = static_cast<std::uint16_t>(data[4] | (data[5] << 8));
    d.min_ploidy = data[6];
    d.max_ploidy = data[7];
    std::size_t stored = 0;
    for (std::uint32_t i = 0; i < d.number_of_samples; ++i) {
        d.ploidy.push_back(data[8 + i] & 0x3F);
        d.missing.push_back((data[8 + i] & 0x80) != 0);
        stored += static_cast<std::size_t>(d.ploidy.back());
    }
    d.phased = data[8 + d.number_of_samples];
    d.bits = data[9 + d.number_of_samples];
    const std::size_t start = 10 + d.number_of_samples;
    d.packed_bytes = data.size() - start;
    const std::vector<std::uint64_t> fields = unpack_bits(data.data() + start, stored, d.bits);
    const double scale = static_cast<double>((std::uint64_t(1) << d.bits) - 1);
    std::size_t f = 0;
    for (std::uint32_t i = 0; i < d.number_of_samples; ++i) {
        std::vector<double> probabilities;
        double rest = 1.0;
        for (int k = 0; k < d.ploidy[i]; ++k, ++f) {
            probabilities.push_back(static_cast<double>(fields[f]) / scale);
            rest -= probabilities.back();
        }
        probabilities.push_back(d.missing[i] ? 0.0 : rest);
        d.probabilities.push_back(probabilities);
    }
    return d;
}

/// Escapes `text` so that a death-test regex matches it literally.
inline std::string literal(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            result += '\\';
        }
        result += c;
    }
    return result;
}

} // namespace genio_test
