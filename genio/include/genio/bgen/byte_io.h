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

/// Reads a length of type LengthType, then that many bytes into `data`.
/// Raises BGenError when either read fails.
template <typename LengthType>
void read_length_followed_by_data(std::istream& aStream, LengthType* length, std::string* data) {
    read_little_endian_integer(aStream, length);
    data->resize(*length);
    if (*length > 0) {
        aStream.read(&(*data)[0], static_cast<std::streamsize>(*length));
    }
    if (!aStream) {
        throw BGenError();
    }
}

} // namespace bgen
} // namespace genio
