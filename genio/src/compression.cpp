/*
 * Wraps zlib and zstd for the block writer and reader. The compressors write after offset bytes
 * that the caller fills with its own headers; they grow dest to the worst-case size first and
 * shrink it to what was produced. The decompressors expect dest already sized to the expected
 * output and shrink it to the bytes produced. Failures throw BGenError.
 */
#include "genio/bgen/compression.h"

#include <iostream>
#include <memory>
#include <string>

#include <zlib.h>
// The block reader checks a frame against the size it declares; zstd marks the call that
// reports it as superseded, which is harmless here.
#define ZSTD_DISABLE_DEPRECATE_WARNINGS
#include <zstd.h>

#include "genio/bgen/BGenError.h"
#include "genio/bgen/check.h"

namespace genio {

void zlib_compress(const std::uint8_t* begin, const std::uint8_t* end, std::vector<byte_t>* dest,
                   std::size_t offset, int compressionLevel) {
    GENIO_CHECK(dest != 0);
    // Z_BEST_COMPRESSION is 9, and level 0 stores without compressing.
    GENIO_CHECK(compressionLevel >= 0 && compressionLevel <= Z_BEST_COMPRESSION);
    const uLong source_size = static_cast<uLong>(end - begin);
    // compressBound gives the largest output compress2 can produce for this input, so the call
    // cannot run out of room.
    uLongf compressed_size = compressBound(source_size);
    dest->resize(offset + compressed_size);
    const int result = compress2(reinterpret_cast<Bytef*>(dest->data() + offset), &compressed_size,
                                 reinterpret_cast<const Bytef*>(begin), source_size, compressionLevel);
    if (result != Z_OK) {
        std::cerr << "genio::zlib_compress(): compress2() failed with code " << result << ".\n";
        throw bgen::BGenError("zlib could not compress the block (compress2() returned "
                              + std::to_string(result) + ")");
    }
    // Shrinks dest to offset plus the bytes compress2 actually produced.
    dest->resize(offset + compressed_size);
}

void zstd_compress(const std::uint8_t* begin, const std::uint8_t* end, std::vector<byte_t>* dest,
                   std::size_t offset, int compressionLevel) {
    GENIO_CHECK(dest != 0);
    GENIO_CHECK(compressionLevel >= 1 && compressionLevel <= 22);
    const std::size_t source_size = static_cast<std::size_t>(end - begin);
    const std::size_t bound = ZSTD_compressBound(source_size);
    dest->resize(offset + bound);
    // One compression context per thread, reused block after block: compressing with a fresh
    // context (what ZSTD_compress does) gives the same bytes but sets up its tables every time.
    struct ContextDeleter {
        void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
    };
    // Created on first use in each thread and freed by the deleter when the thread ends; if
    // creation fails the pointer stays null, and every later call on that thread throws.
    thread_local std::unique_ptr<ZSTD_CCtx, ContextDeleter> context(ZSTD_createCCtx());
    if (!context) {
        std::cerr << "genio::zstd_compress(): could not create a compression context.\n";
        throw bgen::BGenError("zstd could not create a compression context");
    }
    const std::size_t result = ZSTD_compressCCtx(context.get(), dest->data() + offset, bound, begin,
                                                 source_size, compressionLevel);
    if (ZSTD_isError(result)) {
        std::cerr << "genio::zstd_compress(): ZSTD_compress() failed: " << ZSTD_getErrorName(result)
                  << ".\n";
        throw bgen::BGenError(std::string("zstd could not compress the block: ")
                              + ZSTD_getErrorName(result));
    }
    dest->resize(offset + result);
}

void zlib_uncompress(const byte_t* begin, const byte_t* end, std::vector<byte_t>* dest) {
    GENIO_CHECK(dest != 0);
    // The caller sizes dest beforehand; uncompress fails rather than grow it, and dest_size comes
    // back as the bytes written.
    uLongf dest_size = static_cast<uLongf>(dest->size());
    const int result = uncompress(reinterpret_cast<Bytef*>(dest->data()), &dest_size,
                                  reinterpret_cast<const Bytef*>(begin), static_cast<uLong>(end - begin));
    if (result != Z_OK) {
        throw bgen::BGenError();
    }
    dest->resize(dest_size);
}

void zstd_uncompress(const byte_t* begin, const byte_t* end, std::vector<byte_t>* dest) {
    GENIO_CHECK(dest != 0);
    const std::size_t source_size = static_cast<std::size_t>(end - begin);
    // The size the frame header records, or 0 when it records none; the decompressed length must
    // equal it.
    const unsigned long long declared_size = ZSTD_getDecompressedSize(begin, source_size);
    const std::size_t result = ZSTD_decompress(dest->data(), dest->size(), begin, source_size);
    if (ZSTD_isError(result) || result != declared_size) {
        throw bgen::BGenError();
    }
    dest->resize(result);
}

} // namespace genio
