#pragma once

#include <algorithm>
#include <cstddef>
#include <istream>
#include <string>
#include <type_traits>

#include "genio/bgen/BGenError.h"
#include "genio/bgen/check.h"
#include "genio/bgen/types.h"

namespace genio {
namespace bgen {

/// Stores `integer` at `buffer`, least significant byte first, and returns the position after
/// it. The buffer must have room for the whole value before `end`.
template <typename IntegerType>
byte_t* write_little_endian_integer(byte_t* buffer, byte_t* const end, const IntegerType integer) {
    static_assert(std::is_integral<IntegerType>::value && std::is_unsigned<IntegerType>::value,
                  "little-endian fields are unsigned integers");
    GENIO_CHECK(end >= buffer + sizeof( IntegerType ));
    for (std::size_t i = 0; i < sizeof(IntegerType); ++i) {
        buffer[i] = static_cast<byte_t>(integer >> (8 * i));
    }
    return buffer + sizeof(IntegerType);
}

/// Stores `length` as a little-endian integer of its own type followed by the first `length`
/// bytes of `data_string`, and returns the position after them. Identifiers use a uint16_t
/// length, alleles a uint32_t length.
template <typename IntegerType>
byte_t* write_length_followed_by_data(byte_t* buffer, byte_t* const end, const IntegerType length,
                                      const std::string& data_string) {
    GENIO_CHECK(end >= buffer + length + sizeof( IntegerType ));
    GENIO_CHECK(length <= data_string.size());
    buffer = write_little_endian_integer(buffer, end, length);
    std::copy(data_string.begin(), data_string.begin() + length, buffer);
    return buffer + length;
}

/// Reads an unsigned integer stored least significant byte first.
/// Raises BGenError when the stream is in the fail or bad state after the read.
template <typename IntegerType>
void read_little_endian_integer(std::istream& aStream, IntegerType* integer) {
    static_assert(std::is_integral<IntegerType>::value && std::is_unsigned<IntegerType>::value,
                  "little-endian fields are unsigned integers");
    char bytes[sizeof(IntegerType)];
    aStream.read(bytes, sizeof(IntegerType));
    if (!aStream) {
        throw BGenError();
    }
    IntegerType value = 0;
    for (std::size_t i = 0; i < sizeof(IntegerType); ++i) {
        value = static_cast<IntegerType>(value | (static_cast<IntegerType>(static_cast<byte_t>(bytes[i])) << (8 * i)));
    }
    *integer = value;
}

/// Reads `size` bytes into `data` (a std::string or a byte vector), which ends up holding exactly
/// the bytes read. Sizes come from the file itself, so the buffer grows with the bytes that
/// arrive, at most 1 MiB at a time, instead of trusting a size of up to 4 GiB with one
/// allocation. Raises BGenError when the stream ends first.
template <typename Container>
void read_bytes(std::istream& aStream, std::size_t size, Container* data) {
    constexpr std::size_t step = std::size_t(1) << 20;
    data->clear();
    while (data->size() < size) {
        const std::size_t done = data->size();
        const std::size_t chunk = std::min(step, size - done);
        data->resize(done + chunk);
        aStream.read(reinterpret_cast<char*>(&(*data)[done]), static_cast<std::streamsize>(chunk));
        if (!aStream) {
            data->resize(done + static_cast<std::size_t>(std::max<std::streamsize>(aStream.gcount(), 0)));
            throw BGenError();
        }
    }
}

/// Reads a length of type LengthType, then that many bytes into `data`.
/// Raises BGenError when either read fails.
template <typename LengthType>
void read_length_followed_by_data(std::istream& aStream, LengthType* length, std::string* data) {
    read_little_endian_integer(aStream, length);
    read_bytes(aStream, *length, data);
}

} // namespace bgen
} // namespace genio
