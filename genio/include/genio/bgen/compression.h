#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "genio/bgen/types.h"

namespace genio {

/// Compresses [begin, end) with zlib's compress2 at `compressionLevel` (0 to 9) into `dest`
/// after its first `offset` bytes, which are kept for the caller. On return `dest` holds
/// exactly the offset bytes and the compressed data. Raises bgen::BGenError (after a line on
/// standard error) when zlib fails.
void zlib_compress(const std::uint8_t* begin, const std::uint8_t* end, std::vector<byte_t>* dest,
                   std::size_t offset, int compressionLevel);

/// As zlib_compress, with ZSTD_compress at `compressionLevel` 1 to 22.
void zstd_compress(const std::uint8_t* begin, const std::uint8_t* end, std::vector<byte_t>* dest,
                   std::size_t offset, int compressionLevel);

/// Decompresses the zlib data [begin, end) into `dest`, whose size on entry is the expected
/// uncompressed size; on return `dest` is sized to the bytes produced. Raises bgen::BGenError
/// when zlib reports anything other than success.
void zlib_uncompress(const byte_t* begin, const byte_t* end, std::vector<byte_t>* dest);

/// Decompresses the zstd frame [begin, end) into `dest`, whose size on entry is the room
/// available; on return `dest` is sized to the bytes produced. Raises bgen::BGenError when the
/// result differs from the size the frame declares.
void zstd_uncompress(const byte_t* begin, const byte_t* end, std::vector<byte_t>* dest);

} // namespace genio
