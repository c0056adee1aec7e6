// Container blocks: offset word, header block, sample identifier block, variant identifying
// data, the byte routines and the internal checks that guard them.

#include <gtest/gtest.h>

#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "BgenTestHelpers.h"
#include "genio/bgen/BGenError.h"
#include "genio/bgen/Context.h"
#include "genio/bgen/blocks.h"
#include "genio/bgen/byte_io.h"

namespace {

using genio::byte_t;
using genio::bgen::BGenError;
using genio::bgen::Context;
using genio_test::bytes;
using genio_test::bytes_of;
using genio_test::Bytes;
using genio_test::concat;

// Turns everything written to the stream so far into Bytes, so it can be compared with expected
// byte lists.
Bytes stream_bytes(const std::ostringstream& out) {
    return bytes_of(out.str());
}

// Allele getter for write_snp_identifying_data: index 0 gives ref and every other index gives alt,
// so it only describes biallelic records faithfully.
struct TwoAlleles {
    std::string ref;
    std::string alt;
    std::string operator()(std::size_t i) const { return i == 0 ? ref : alt; }
};

// what() gives the fixed text "BGenError" whether or not a reason was passed. The reason is
// reachable only through reason().
TEST(BGenError, WhatIsAlwaysTheTypeName) {
    try {
        throw BGenError();
    } catch (const std::exception& e) {
        EXPECT_STREQ("BGenError", e.what());
    }
    try {
        throw BGenError("A reason");
    } catch (const std::exception& e) {
        EXPECT_STREQ("BGenError", e.what());
    }
}

// The reason travels with copies of the error; an error raised without one has none.
TEST(BGenError, CarriesItsReason) {
    EXPECT_EQ(BGenError().reason(), "");
    const BGenError error("The RSID is too long");
    const BGenError copy = error;
    EXPECT_EQ(copy.reason(), "The RSID is too long");
    EXPECT_EQ(error.reason(), "The RSID is too long");
}

// A header size of 20 comes from five 4-byte fields: the header length word, the variant count,
// the sample count, the magic and the flags. Free data adds its own length, so "xy" gives 22 in
// the next test.
TEST(Context, DefaultsDescribeAnEmptyFileWithTwentyByteHeader) {
    const Context context;
    EXPECT_EQ(0u, context.number_of_samples);
    EXPECT_EQ(0u, context.number_of_variants);
    EXPECT_EQ("bgen", context.magic);
    EXPECT_EQ("", context.free_data);
    EXPECT_EQ(0u, context.flags);
    EXPECT_EQ(20u, context.header_size());
}

// Bytes in order: 0x14 (20) is the header length, then four zero bytes for the variant count and
// four for the sample count, "bgen" as 0x62 0x67 0x65 0x6E, and four zero flag bytes.
TEST(HeaderBlock, DefaultContextGivesTheTwentyByteBlock) {
    std::ostringstream out;
    genio::bgen::write_header_block(out, Context());
    EXPECT_EQ(bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x62, 0x67, 0x65, 0x6E, 0, 0, 0, 0}),
              stream_bytes(out));
}

// The variant count comes before the sample count, even though the Context members are set the
// other way round. 0x01020304 is stored as 4,3,2,1 and 258 (0x0102) as 2,1,0,0. The length word is
// 22 because the two free-data bytes sit between the magic and the flags word 0x80000009.
TEST(HeaderBlock, CountsFreeDataAndFlagsAreLittleEndianInOrder) {
    Context context;
    context.number_of_variants = 0x01020304;
    context.number_of_samples = 258;
    context.free_data = "xy";
    context.flags = 0x80000009;
    EXPECT_EQ(22u, context.header_size());

    std::ostringstream out;
    genio::bgen::write_header_block(out, context);
    EXPECT_EQ(concat({bytes({22, 0, 0, 0, 4, 3, 2, 1, 2, 1, 0, 0}), bytes_of("bgen"),
                      bytes_of("xy"), bytes({0x09, 0, 0, 0x80})}),
              stream_bytes(out));
}

TEST(HeaderBlock, RewritingItOverTheFirstCopyKeepsTheFileLayout) {
    // The output stage writes the offset word and header twice at the start of the file.
    std::stringstream file;
    Context context;
    genio::bgen::write_offset(file, context.header_size());
    genio::bgen::write_header_block(file, context);
    file << "rest";
    context.number_of_variants = 7;
    // Rewinding and writing again overwrites only the first 24 bytes. This works because
    // header_size() is unchanged at 20; a different size would shift the header over the bytes
    // that follow it.
    file.seekp(0);
    genio::bgen::write_offset(file, context.header_size());
    genio::bgen::write_header_block(file, context);

    const std::string content = file.str();
    // The stream keeps its length: 4 offset bytes, 20 header bytes and the 4 bytes of "rest".
    ASSERT_EQ(4u + 20u + 4u, content.size());
    // Offset 4 + 4 skips the offset word and the header's own length word. It lands on the low
    // byte of the variant count, which now holds 7.
    EXPECT_EQ(7, content[4 + 4]);
    EXPECT_EQ("rest", content.substr(24));
}

// The name is used for printing and, through the generator lambda below, for the test names.
// PrintTo stops gtest dumping the whole struct.
struct FlagsCase {
    const char* name;
    friend void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }
    std::uint32_t flags;
    Bytes expected;
};

class FlagsWord : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(FlagsWord, IsTheLastFourBytesOfTheHeader) {
    Context context;
    context.flags = GetParam().flags;
    std::ostringstream out;
    genio::bgen::write_header_block(out, context);
    const Bytes block = stream_bytes(out);
    ASSERT_EQ(20u, block.size());
    // Only the final four bytes are checked. With no free data they are always the flags word,
    // stored little-endian.
    EXPECT_EQ(GetParam().expected, Bytes(block.end() - 4, block.end()));
}

// Layout2 alone gives the word 0x00000008. Adding zlib or zstd compression and sample identifiers
// gives 0x80000009 and 0x8000000A, so the sample-identifier flag lands in the top byte.
INSTANTIATE_TEST_SUITE_P(
    Layout2, FlagsWord,
    ::testing::Values(
        FlagsCase{"ZlibWithSamples",
                  genio::bgen::e_Layout2 | genio::bgen::e_ZlibCompression | genio::bgen::e_SampleIdentifiers,
                  bytes({0x09, 0, 0, 0x80})},
        FlagsCase{"ZstdWithSamples",
                  genio::bgen::e_Layout2 | genio::bgen::e_ZstdCompression | genio::bgen::e_SampleIdentifiers,
                  bytes({0x0A, 0, 0, 0x80})},
        FlagsCase{"Uncompressed", genio::bgen::e_Layout2, bytes({0x08, 0, 0, 0})}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) { return std::string(info.param.name); });

TEST(OffsetWord, IsFourLittleEndianBytes) {
    std::ostringstream out;
    // The low byte 0x0D is written first.
    genio::bgen::write_offset(out, 0x0A0B0C0D);
    EXPECT_EQ(bytes({0x0D, 0x0C, 0x0B, 0x0A}), stream_bytes(out));
}

struct SampleBlockCase {
    const char* name;
    friend void PrintTo(const SampleBlockCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::string> ids;
    Bytes expected;
};

class SampleIdentifierBlock : public ::testing::TestWithParam<SampleBlockCase> {};

// The returned length must equal the number of bytes actually written, including the block's own
// 4-byte length word.
TEST_P(SampleIdentifierBlock, WritesAndReturnsTheBlockLength) {
    Context context;
    context.number_of_samples = static_cast<std::uint32_t>(GetParam().ids.size());
    std::ostringstream out;
    const std::size_t length = genio::bgen::write_sample_identifier_block(out, context, GetParam().ids);
    EXPECT_EQ(GetParam().expected, stream_bytes(out));
    EXPECT_EQ(GetParam().expected.size(), length);
}

// AandBC is 15 bytes: a 4-byte block length, a 4-byte count of 2, then each identifier as a 16-bit
// length and its bytes (2+1 and 2+2). With no samples the block is 8 bytes. An empty identifier
// still costs its 2-byte zero length, giving 10.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SampleIdentifierBlock,
    ::testing::Values(
        SampleBlockCase{"AandBC", {"A", "BC"},
                        bytes({0x0F, 0, 0, 0, 0x02, 0, 0, 0, 0x01, 0, 0x41, 0x02, 0, 0x42, 0x43})},
        SampleBlockCase{"NoSamples", {}, bytes({0x08, 0, 0, 0, 0, 0, 0, 0})},
        SampleBlockCase{"EmptyIdentifier", {""}, bytes({0x0A, 0, 0, 0, 0x01, 0, 0, 0, 0, 0})}),
    [](const ::testing::TestParamInfo<SampleBlockCase>& info) { return std::string(info.param.name); });

// 65535 is the largest length the 16-bit field can hold, so it is stored as FF FF with nothing
// truncated.
TEST(SampleIdentifierBlock, LongestIdentifierIsStoredWithLengthFFFF) {
    Context context;
    context.number_of_samples = 1;
    const std::string id(65535, 's');
    std::ostringstream out;
    EXPECT_EQ(8u + 2u + 65535u, genio::bgen::write_sample_identifier_block(out, context, {id}));
    const Bytes block = stream_bytes(out);
    ASSERT_EQ(8u + 2u + 65535u, block.size());
    EXPECT_EQ(bytes({0xFF, 0xFF}), Bytes(block.begin() + 8, block.begin() + 10));
}

// The count matches the context, so the second identifier passes the count check and fails only on
// its length.
TEST(SampleIdentifierBlock, IdentifierOverLimitIsAnError) {
    Context context;
    context.number_of_samples = 2;
    std::ostringstream out;
    try {
        genio::bgen::write_sample_identifier_block(out, context, {"A", std::string(65536, 's')});
        ADD_FAILURE() << "accepted";
    } catch (const BGenError& e) {
        // The index in the reason is zero-based: "A" at index 0 passes, and the 65536-byte
        // identifier at index 1 is named.
        EXPECT_EQ(e.reason(), "Sample identifier 1 is 65536 bytes long, more than the 65535 bytes a BGEN file allows");
    }
}

// Sets only the layout bits as flags. The sample count matters only for layout 1, whose record
// begins with it.
Context layout_context(std::uint32_t layout, std::uint32_t samples = 0) {
    Context context;
    context.flags = layout;
    context.number_of_samples = samples;
    return context;
}

TEST(SnpIdentifyingData, Layout2RecordIsByteExact) {
    std::vector<byte_t> buffer;
    const byte_t* end = genio::bgen::write_snp_identifying_data(
        &buffer, layout_context(genio::bgen::e_Layout2 | genio::bgen::e_ZlibCompression), "1:100_A_G",
        "rs1", "1", 100, 2, TwoAlleles{"A", "G"});

    // The record is a 16-bit length and the bytes of SNPID, RSID and chromosome (9, 3 and 1
    // bytes), a 32-bit position of 100 (0x64), a 16-bit allele count of 2, and each allele with a
    // 32-bit length. That is 2+9+2+3+2+1+4+2+5+5 = 35 bytes.
    const Bytes expected = concat({bytes({9, 0}), bytes_of("1:100_A_G"), bytes({3, 0}), bytes_of("rs1"),
                                   bytes({1, 0, 0x31}), bytes({0x64, 0, 0, 0}), bytes({2, 0}),
                                   bytes({1, 0, 0, 0, 0x41}), bytes({1, 0, 0, 0, 0x47})});
    ASSERT_EQ(35u, expected.size());
    EXPECT_EQ(expected, buffer);
    // The returned pointer is one past the last byte written. It equals the buffer's end, because
    // the buffer is resized to exactly the record.
    EXPECT_EQ(buffer.data() + buffer.size(), end);
}

TEST(SnpIdentifyingData, Layout1RecordStartsWithSampleCountAndHasNoAlleleCount) {
    std::vector<byte_t> buffer(100, 0xEE); // a larger, reused buffer is cut to the record
    const byte_t* end = genio::bgen::write_snp_identifying_data(
        &buffer, layout_context(genio::bgen::e_Layout1, 3), "s", "", "22", 0x01000000, 2,
        TwoAlleles{"AC", "T"});

    // Layout 1 starts with the 32-bit sample count 3 and has no allele count. The empty RSID still
    // takes its 0,0 length. Position 0x01000000 is stored as 0,0,0,1, and each allele keeps a
    // 32-bit length.
    const Bytes expected = concat({bytes({3, 0, 0, 0}), bytes({1, 0}), bytes_of("s"), bytes({0, 0}),
                                   bytes({2, 0}), bytes_of("22"), bytes({0, 0, 0, 1}),
                                   bytes({2, 0, 0, 0}), bytes_of("AC"), bytes({1, 0, 0, 0}), bytes_of("T")});
    EXPECT_EQ(expected, buffer);
    EXPECT_EQ(buffer.data() + buffer.size(), end);
}

// Three alleles with empty identifiers. The getter records each index it is asked for, and returns
// i+1 copies of the letter 'a'+i.
TEST(SnpIdentifyingData, AllelesComeFromTheGetterByIndex) {
    std::vector<byte_t> buffer;
    std::vector<std::size_t> asked;
    genio::bgen::write_snp_identifying_data(&buffer, layout_context(genio::bgen::e_Layout2), "", "",
                                            "", 1, 3, [&asked](std::size_t i) {
                                                asked.push_back(i);
                                                return std::string(i + 1, char('a' + i));
                                            });
    // The getter is called in two full passes over the indices, so it must return the same string
    // for an index each time.
    EXPECT_EQ((std::vector<std::size_t>{0, 1, 2, 0, 1, 2}), asked);
    // Three empty identifiers (2 bytes each) and the 4-byte position take 10 bytes. The allele
    // count then takes bytes 10-11, so the alleles start at offset 12.
    const Bytes alleles(buffer.begin() + 12, buffer.end());
    EXPECT_EQ(concat({bytes({1, 0, 0, 0}), bytes_of("a"), bytes({2, 0, 0, 0}), bytes_of("bb"),
                      bytes({3, 0, 0, 0}), bytes_of("ccc")}),
              alleles);
    EXPECT_EQ(bytes({3, 0}), Bytes(buffer.begin() + 10, buffer.begin() + 12));
}

struct TooLongIdCase {
    const char* name;
    friend void PrintTo(const TooLongIdCase& c, std::ostream* os) { *os << c.name; }
    std::string snpid, rsid, chromosome;
    std::string reason;
};

class SnpIdentifyingDataTooLong : public ::testing::TestWithParam<TooLongIdCase> {};

// The loop passes whether the buffer was left empty or only zero-filled. Either way no identifier
// bytes may be stored before the error.
TEST_P(SnpIdentifyingDataTooLong, RaisesBeforeStoringAnything) {
    std::vector<byte_t> buffer;
    try {
        genio::bgen::write_snp_identifying_data(&buffer, layout_context(genio::bgen::e_Layout2), GetParam().snpid,
                                                GetParam().rsid, GetParam().chromosome, 1, 2, TwoAlleles{"A", "C"});
        ADD_FAILURE() << "accepted";
    } catch (const BGenError& e) {
        EXPECT_EQ(e.reason(), GetParam().reason);
    }
    for (byte_t b : buffer) {
        ASSERT_EQ(0, b);
    }
}

// Each case oversizes exactly one field by a single byte, so the reason must name that field.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, SnpIdentifyingDataTooLong,
    ::testing::Values(TooLongIdCase{"Snpid", std::string(65536, 'x'), "rs", "1",
                                    "The SNPID is 65536 bytes long, more than the 65535 bytes a BGEN file allows"},
                      TooLongIdCase{"Rsid", "id", std::string(65536, 'x'), "1",
                                    "The RSID is 65536 bytes long, more than the 65535 bytes a BGEN file allows"},
                      TooLongIdCase{"Chromosome", "id", "rs", std::string(65536, 'x'),
                                    "The chromosome name is 65536 bytes long, more than the 65535 bytes a BGEN "
                                    "file allows"}),
    [](const ::testing::TestParamInfo<TooLongIdCase>& info) { return std::string(info.param.name); });

TEST(SnpIdentifyingData, IdentifiersOfExactly65535BytesAreAccepted) {
    std::vector<byte_t> buffer;
    const std::string longest(65535, 'x');
    genio::bgen::write_snp_identifying_data(&buffer, layout_context(genio::bgen::e_Layout2), longest,
                                            longest, longest, 1, 2, TwoAlleles{"A", "C"});
    // Three 16-bit lengths each followed by 65535 bytes, a 4-byte position, a 2-byte allele count,
    // and two alleles of a 4-byte length plus one byte each.
    EXPECT_EQ(3u * (2 + 65535) + 4 + 2 + 2 * 5, buffer.size());
    // The first two bytes are the SNPID's length at the 16-bit maximum.
    EXPECT_EQ(bytes({0xFF, 0xFF}), Bytes(buffer.begin(), buffer.begin() + 2));
}

TEST(ByteRoutines, LittleEndianIntegersAndLengthPrefixedData) {
    byte_t buffer[16] = {};
    byte_t* const end = buffer + sizeof(buffer);
    // Each call returns the position just past what it wrote, which becomes the start of the next
    // call.
    byte_t* p = genio::bgen::write_little_endian_integer(buffer, end, std::uint16_t(0x1234));
    p = genio::bgen::write_little_endian_integer(p, end, std::uint32_t(0xA1B2C3D4));
    // The length argument, not the string's size, decides how many bytes are copied. Length 2
    // stores 2,0 and then only "xy".
    p = genio::bgen::write_length_followed_by_data(p, end, std::uint16_t(2), std::string("xyz"));
    p = genio::bgen::write_length_followed_by_data(p, end, std::uint32_t(1), std::string("q"));
    // The writes take 2+4+(2+2)+(4+1) = 15 bytes, leaving the 16th byte at its initial zero.
    ASSERT_EQ(buffer + 15, p);
    EXPECT_EQ(bytes({0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 'x', 'y', 1, 0, 0, 0, 'q', 0}),
              Bytes(buffer, buffer + 16));
}

// Misuse that no correct caller produces stops the process with the violated condition.
struct InternalCheckCase {
    const char* name;
    friend void PrintTo(const InternalCheckCase& c, std::ostream* os) { *os << c.name; }
    // A plain function pointer, so each case must be a lambda without captures. The writer tests
    // below use a global buffer for this reason.
    void (*misuse)();
    const char* condition;
};

class ContainerInternalCheck : public ::testing::TestWithParam<InternalCheckCase> {};

TEST_P(ContainerInternalCheck, AbortsQuotingTheCondition) {
    // The child process must die with this prefix followed by the quoted condition text.
    EXPECT_DEATH(GetParam().misuse(),
                 "genio: internal check failed: " + genio_test::literal(GetParam().condition));
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, ContainerInternalCheck,
    ::testing::Values(
        InternalCheckCase{"IntegerPastEnd",
                          [] {
                              // Three bytes cannot hold a 4-byte integer.
                              byte_t buffer[3];
                              genio::bgen::write_little_endian_integer(buffer, buffer + 3, std::uint32_t(1));
                          },
                          "end >= buffer + sizeof( IntegerType )"},
        InternalCheckCase{"DataPastEnd",
                          [] {
                              // Five bytes cannot hold a 2-byte length plus 4 data bytes.
                              byte_t buffer[5];
                              genio::bgen::write_length_followed_by_data(buffer, buffer + 5, std::uint16_t(4),
                                                                         std::string("abcd"));
                          },
                          "end >= buffer + length + sizeof( IntegerType )"},
        InternalCheckCase{"LengthBeyondString",
                          [] {
                              // The buffer has room, but the length of 4 asks for more characters
                              // than the 2-character string holds.
                              byte_t buffer[16];
                              genio::bgen::write_length_followed_by_data(buffer, buffer + 16, std::uint16_t(4),
                                                                         std::string("ab"));
                          },
                          "length <= data_string.size()"},
        InternalCheckCase{"SampleCountDiffersFromContext",
                          [] {
                              std::ostringstream out;
                              // A default Context declares zero samples, but one identifier is
                              // passed.
                              genio::bgen::write_sample_identifier_block(out, Context(), {"A"});
                          },
                          "sample_ids.size() == context.number_of_samples"},
        InternalCheckCase{"SnpRecordInLayout0",
                          [] {
                              std::vector<byte_t> buffer;
                              // A default Context has flags 0, so its layout is neither 1 nor 2.
                              genio::bgen::write_snp_identifying_data(&buffer, Context(), "a", "b", "1", 1, 2,
                                                                      TwoAlleles{"A", "C"});
                          },
                          "layout == e_Layout1 || layout == e_Layout2"}),
    [](const ::testing::TestParamInfo<InternalCheckCase>& info) { return std::string(info.param.name); });

} // namespace
