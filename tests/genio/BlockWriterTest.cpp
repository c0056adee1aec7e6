// Genotype data blocks: length fields per layout and compression, buffer sizing, reuse of the
// caller's buffers, and the checks on the writer's configuration.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "BgenTestHelpers.h"
#include "genio/bgen/GenotypeDataBlockWriter.h"
#include "genio/bgen/compression.h"

namespace {

using genio::byte_t;
using genio::bgen::Context;
using genio::bgen::GenotypeDataBlockWriter;
using genio_test::bytes;
using genio_test::Bytes;
using genio_test::read_u32;

// Written out as a number, this is the same value as genio_test::kTolerance: 2.220446049250313e-16
// is the double epsilon. Each writer in this file gets it as its tolerance argument.
const double kTolerance = 0.0005 + 2.220446049250313e-16;

// Only the flags and the sample count are set; every other Context field keeps its default. The
// flags pick the layout and the compression, and the sample count is what the writer checks
// nSamples against.
Context context_for(std::uint32_t flags, std::uint32_t samples) {
    Context context;
    context.flags = flags;
    context.number_of_samples = samples;
    return context;
}

// Writes one variant of diploid samples the way the output stage does and returns the block.
Bytes write_block(GenotypeDataBlockWriter& writer, const std::vector<std::vector<double>>& samples) {
    // Each sample is given as ploidy 2 with three unordered-genotype probabilities, written in
    // index order. Only after finalise does repr() hold the finished block, as a begin/end pointer
    // pair into the writer's buffers.
    writer.initialise(static_cast<std::uint32_t>(samples.size()), 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        writer.m_writer->set_sample(i);
        writer.m_writer->set_number_of_entries(2, 3, genio::ePerUnorderedGenotype, genio::eProbability);
        for (std::uint32_t k = 0; k < 3; ++k) {
            writer.m_writer->set_value(k, samples[i][k]);
        }
    }
    writer.finalise();
    return Bytes(writer.repr().first, writer.repr().second);
}

struct BlockLayoutCase {
    const char* name;
    // Gives gtest the case name for failure messages instead of a byte dump of the struct.
    friend void PrintTo(const BlockLayoutCase& c, std::ostream* os) { *os << c.name; }
    std::uint32_t flags;
    std::size_t length_fields; // bytes in front of the (compressed) probability data
    Bytes probability_data;    // of one diploid sample 0.5 / 0.5 / 0 at 8 bits
};

// This is the exact expected data for one sample. decode_layout2 reads layout 2 as a header
// followed by ploidy packed values, with the last probability implied as what is left of 1, so
// 0.5/0.5/0 needs only two 8-bit fields.
const Bytes kLayout2Data = bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 0, 8, 0x80, 0x7F});
const Bytes kLayout1Data = bytes({0x00, 0x40, 0x00, 0x40, 0x00, 0x00});

class BlockLayout : public ::testing::TestWithParam<BlockLayoutCase> {};

TEST_P(BlockLayout, LengthFieldsPrecedeTheProbabilityData) {
    const BlockLayoutCase& c = GetParam();
    // The context says one sample, which matches the single sample each write_block call below
    // writes.
    const Context context = context_for(c.flags, 1);
    // The caller reuses its two buffers from variant to variant: a larger earlier block must
    // leave no trace in the current one.
    std::vector<byte_t> buffer1, buffer2;
    {
        GenotypeDataBlockWriter earlier(&buffer1, &buffer2, context, 32, kTolerance);
        write_block(earlier, {{0.1, 0.2, 0.7}});
    }
    // This writer uses the same two buffers as the earlier one, at 8 bits instead of 32. A stale
    // tail from the longer earlier block would show up as extra bytes after the probability data.
    GenotypeDataBlockWriter writer(&buffer1, &buffer2, context, 8, kTolerance);
    const Bytes block = write_block(writer, {{0.5, 0.5, 0.0}});

    const std::uint32_t compression = c.flags & genio::bgen::e_CompressionMask;
    const bool layout2 = (c.flags & genio::bgen::e_LayoutMask) == genio::bgen::e_Layout2;
    ASSERT_GE(block.size(), c.length_fields);
    // Uncompressed blocks are compared byte for byte after the length fields. Layout 2 also has
    // one 32-bit length field that must equal the data size, while layout 1 has none
    // (length_fields 0).
    if (compression == genio::bgen::e_NoCompression) {
        if (layout2) {
            EXPECT_EQ(c.probability_data.size(), read_u32(block.data()));
        }
        EXPECT_EQ(c.probability_data, Bytes(block.begin() + c.length_fields, block.end()));
        return;
    }
    // In a compressed block the first 32-bit field counts every byte that follows it. Layout 2
    // then adds the uncompressed length as a second field, which is why length_fields is 8 there
    // and 4 for layout 1.
    EXPECT_EQ(block.size() - 4, read_u32(block.data()));
    if (layout2) {
        EXPECT_EQ(c.probability_data.size(), read_u32(block.data() + 4));
    }
    // This buffer is sized to exactly the expected uncompressed length. A block that decompresses
    // to more than that fails here instead of passing silently.
    Bytes restored(c.probability_data.size());
    if (compression == genio::bgen::e_ZlibCompression) {
        genio::zlib_uncompress(block.data() + c.length_fields, block.data() + block.size(), &restored);
    } else {
        genio::zstd_uncompress(block.data() + c.length_fields, block.data() + block.size(), &restored);
    }
    EXPECT_EQ(c.probability_data, restored);
}

// The name generator turns each case's name into the test name, so a failure reads e.g.
// Cases/BlockLayout.LengthFieldsPrecedeTheProbabilityData/Layout2Zlib.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockLayout,
    ::testing::Values(
        BlockLayoutCase{"Layout2Uncompressed", genio::bgen::e_Layout2, 4, kLayout2Data},
        BlockLayoutCase{"Layout2Zlib", genio::bgen::e_Layout2 | genio::bgen::e_ZlibCompression, 8, kLayout2Data},
        BlockLayoutCase{"Layout2Zstd", genio::bgen::e_Layout2 | genio::bgen::e_ZstdCompression, 8, kLayout2Data},
        BlockLayoutCase{"Layout1Uncompressed", genio::bgen::e_Layout1, 0, kLayout1Data},
        BlockLayoutCase{"Layout1Zlib", genio::bgen::e_Layout1 | genio::bgen::e_ZlibCompression, 4, kLayout1Data},
        BlockLayoutCase{"Layout1Zstd", genio::bgen::e_Layout1 | genio::bgen::e_ZstdCompression, 4, kLayout1Data}),
    [](const ::testing::TestParamInfo<BlockLayoutCase>& info) { return std::string(info.param.name); });

TEST(GenotypeDataBlockWriter, SizesTheProbabilityBufferForFifteenValuesPerSample) {
    const Context context = context_for(genio::bgen::e_Layout2, 3);
    std::vector<byte_t> buffer1, buffer2;
    GenotypeDataBlockWriter writer(&buffer1, &buffer2, context, 12, kTolerance);
    writer.initialise(3, 2);
    // With 3 samples at 12 bits, the expected size is 3 ploidy bytes, plus the 10-byte header,
    // plus room for 15 values per sample: (540 + 7) / 8 = 68 bytes, 81 in all. The same buffers
    // are then reused for layout 1, which sizes buffer1 to 18 bytes, six per sample, the size
    // kLayout1Data has for one sample.
    EXPECT_EQ(3u + 10u + (15u * 12u * 3u + 7u) / 8u, buffer1.size());

    const Context layout1 = context_for(genio::bgen::e_Layout1, 3);
    GenotypeDataBlockWriter writer1(&buffer1, &buffer2, layout1, 12, kTolerance);
    writer1.initialise(3, 2);
    EXPECT_EQ(18u, buffer1.size());
}

TEST(GenotypeDataBlockWriter, NoSamplesGiveTheTenByteHeader) {
    const Context context = context_for(genio::bgen::e_Layout2, 0);
    std::vector<byte_t> buffer1, buffer2;
    GenotypeDataBlockWriter writer(&buffer1, &buffer2, context, 16, kTolerance);
    // With zero samples no ploidy bytes or packed values follow the header, so the leading length
    // field counts just the ten header bytes.
    EXPECT_EQ(genio_test::concat({bytes({10, 0, 0, 0}), bytes({0, 0, 0, 0, 2, 0, 0, 0, 1, 16})}),
              write_block(writer, {}));
}

struct ConfigurationCase {
    const char* name;
    friend void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }
    std::uint32_t flags;
    std::uint32_t context_samples;
    std::uint32_t samples;
    // This is the condition text as it appears in the abort message, matched literally.
    const char* condition;
};

class BlockWriterInternalCheck : public ::testing::TestWithParam<ConfigurationCase> {};

void write_misconfigured_block(const ConfigurationCase& c) {
    const Context context = context_for(c.flags, c.context_samples);
    std::vector<byte_t> buffer1;
    std::vector<byte_t> buffer2;
    GenotypeDataBlockWriter writer(&buffer1, &buffer2, context, 8, kTolerance);
    write_block(writer, std::vector<std::vector<double>>(c.samples, std::vector<double>{1.0, 0.0, 0.0}));
}

TEST_P(BlockWriterInternalCheck, AbortsQuotingTheCondition) {
    // literal() escapes regex characters such as | and ( that appear in the conditions. The
    // trailing " \\(" demands that a space and an opening parenthesis follow the quoted condition,
    // so a condition that is only a prefix of the real one does not match.
    EXPECT_DEATH(write_misconfigured_block(GetParam()),
                 "genio: internal check failed: " + genio_test::literal(GetParam().condition) + " \\(");
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, BlockWriterInternalCheck,
    ::testing::Values(
        ConfigurationCase{"Layout0", genio::bgen::e_Layout0, 1, 1, "m_layout == e_Layout1 || m_layout == e_Layout2"},
        ConfigurationCase{"SampleCountDiffersFromContext", genio::bgen::e_Layout2, 2, 1,
                          "nSamples == m_context.number_of_samples"},
        ConfigurationCase{"BothCompressionBits", genio::bgen::e_Layout2 | genio::bgen::e_CompressionMask, 1, 1, "0"}),
    [](const ::testing::TestParamInfo<ConfigurationCase>& info) { return std::string(info.param.name); });

} // namespace
