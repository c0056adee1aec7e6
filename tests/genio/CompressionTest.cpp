// zlib and zstd helpers: the caller's offset bytes survive, data round-trips, bad input and
// bad levels are caught.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "BgenTestHelpers.h"
#include "genio/bgen/BGenError.h"
#include "genio/bgen/compression.h"

namespace {

using genio::byte_t;
using genio_test::Bytes;

// The compressor takes the input begin/end, the destination vector, an offset and a level. The
// round-trip test shows that the first offset bytes of dest are kept and the compressed data is
// placed after them.
typedef void (*Compressor)(const std::uint8_t*, const std::uint8_t*, std::vector<byte_t>*, std::size_t, int);
typedef void (*Decompressor)(const byte_t*, const byte_t*, std::vector<byte_t>*);

struct CodecCase {
    const char* name;
    friend void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }
    Compressor compress;
    Decompressor uncompress;
    int level;
};

class Codec : public ::testing::TestWithParam<CodecCase> {
protected:
    // The pattern repeats with period 13 and shifts every 100 bytes, so it is compressible but not
    // uniform. At 5000 bytes the largest value is 12 + 49 = 61, which fits a byte.
    static Bytes sample_data(std::size_t size) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) {
            data[i] = static_cast<byte_t>((i * 7) % 13 + (i / 100));
        }
        return data;
    }
};

TEST_P(Codec, KeepsTheOffsetBytesAndRoundTrips) {
    // The sizes include empty input, which must still produce compressed output past the three
    // offset bytes, as the ASSERT_GT demands.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(5000)}) {
        const Bytes data = sample_data(size);
        Bytes dest(3, 0xAB);
        GetParam().compress(data.data(), data.data() + data.size(), &dest, 3, GetParam().level);
        ASSERT_GT(dest.size(), 3u);
        EXPECT_EQ(Bytes(3, 0xAB), Bytes(dest.begin(), dest.begin() + 3));

        // The uncompress helpers fill a destination sized by the caller to the exact original
        // length.
        Bytes restored(size);
        GetParam().uncompress(dest.data() + 3, dest.data() + dest.size(), &restored);
        EXPECT_EQ(data, restored) << "size " << size;
    }
}

TEST_P(Codec, CorruptInputIsAnError) {
    const Bytes data = sample_data(1000);
    Bytes dest;
    GetParam().compress(data.data(), data.data() + data.size(), &dest, 0, GetParam().level);
    // Cutting the stream in half must raise BGenError, not return partial data.
    dest.resize(dest.size() / 2);
    Bytes restored(1000);
    EXPECT_THROW(GetParam().uncompress(dest.data(), dest.data() + dest.size(), &restored),
                 genio::bgen::BGenError);
}

TEST_P(Codec, TooSmallDestinationIsAnError) {
    const Bytes data = sample_data(1000);
    Bytes dest;
    GetParam().compress(data.data(), data.data() + data.size(), &dest, 0, GetParam().level);
    // A destination one byte short of the original 1000 bytes must also raise BGenError.
    Bytes restored(999);
    EXPECT_THROW(GetParam().uncompress(dest.data(), dest.data() + dest.size(), &restored),
                 genio::bgen::BGenError);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, Codec,
    ::testing::Values(CodecCase{"ZlibBest", genio::zlib_compress, genio::zlib_uncompress, 9},
                      CodecCase{"ZlibStored", genio::zlib_compress, genio::zlib_uncompress, 0},
                      CodecCase{"ZstdDefault", genio::zstd_compress, genio::zstd_uncompress, 3},
                      CodecCase{"ZstdMax", genio::zstd_compress, genio::zstd_uncompress, 22}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

TEST(CodecLevels, OutOfRangeLevelsStopTheProcess) {
    const Bytes data(10, 1);
    Bytes dest;
    // Level 10 is above zlib's maximum, level 0 is below zstd's minimum of 1, and a null
    // destination is rejected before any compression; each check aborts the process.
    EXPECT_DEATH(genio::zlib_compress(data.data(), data.data() + 10, &dest, 0, 10),
                 genio_test::literal("compressionLevel >= 0 && compressionLevel <= Z_BEST_COMPRESSION"));
    EXPECT_DEATH(genio::zstd_compress(data.data(), data.data() + 10, &dest, 0, 0),
                 genio_test::literal("compressionLevel >= 1 && compressionLevel <= 22"));
    EXPECT_DEATH(genio::zstd_compress(data.data(), data.data() + 10, nullptr, 0, 3),
                 genio_test::literal("dest != 0"));
}

} // namespace
