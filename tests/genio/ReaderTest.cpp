// Reader side and whole-file round trips: files written with the writing operations are read
// back with the reading operations and the probabilities decoded independently.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "BgenTestHelpers.h"
#include "genio/bgen/bgen.h"

namespace {

using genio::byte_t;
using genio::bgen::BGenError;
using genio::bgen::Context;
using genio_test::bytes;
using genio_test::bytes_of;
using genio_test::Bytes;
using genio_test::concat;

// Tests the reading side of the BGEN code: header blocks, variant identifying data in layouts 0, 1
// and 2, genotype data blocks and their decompression, and whole files. Malformed-input tests feed
// hand-built byte sequences and expect BGenError, in most cases also checking that the output
// arguments are left unchanged. The FileRoundTrip fixture builds a seeded set of probabilities in
// SetUp and writes a file with the writing operations in write_file. Each test then reads that
// file back in order, through offset, header, variant records and data blocks, and checks the
// probabilities by decoding them independently of the reader.
const double kTolerance = 0.0005 + 2.220446049250313e-16;

// Copies the bytes into a string so they can seed an istringstream.
std::string as_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Builds a Context with only the layout/compression flags and the sample count set, which is all
// the variant and block readers consult in these tests.
Context layout_context(std::uint32_t flags, std::uint32_t samples) {
    Context context;
    context.flags = flags;
    context.number_of_samples = samples;
    return context;
}

// ---------------------------------------------------------------------------------------------
// Header block
// ---------------------------------------------------------------------------------------------

TEST(ReadHeaderBlock, ReadsWhatWasWritten) {
    Context written;
    written.number_of_samples = 3;
    written.number_of_variants = 70000;
    written.free_data = "free";
    written.flags = genio::bgen::e_Layout2 | genio::bgen::e_ZstdCompression | genio::bgen::e_SampleIdentifiers;
    std::stringstream file;
    genio::bgen::write_offset(file, 1234);
    genio::bgen::write_header_block(file, written);

    std::uint32_t offset = 0;
    genio::bgen::read_offset(file, &offset);
    EXPECT_EQ(1234u, offset);
    Context read;
    // The returned header length is the 20 fixed bytes plus the 4 bytes of free data, so 24 here.
    EXPECT_EQ(24u, genio::bgen::read_header_block(file, &read));
    EXPECT_EQ(3u, read.number_of_samples);
    EXPECT_EQ(70000u, read.number_of_variants);
    EXPECT_EQ("bgen", read.magic);
    EXPECT_EQ("free", read.free_data);
    EXPECT_EQ(written.flags, read.flags);
}

TEST(ReadHeaderBlock, FourZeroBytesAreAnAcceptedMagic) {
    // Fields in order: header length 20, one variant, two samples, four zero bytes in place of the
    // magic, no free data, flags 8.
    std::istringstream in(as_string(bytes({20, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0})));
    Context read;
    EXPECT_EQ(20u, genio::bgen::read_header_block(in, &read));
    EXPECT_EQ(std::string(4, '\0'), read.magic);
    EXPECT_EQ(8u, read.flags);
}

struct BadHeaderCase {
    const char* name;
    // Lets gtest print the case by its name instead of dumping the raw bytes when a test fails.
    friend void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }
    Bytes data;
};

class ReadHeaderBlockErrors : public ::testing::TestWithParam<BadHeaderCase> {};

// The sentinel 99 shows that a failed read does not assign partial results to the context.
TEST_P(ReadHeaderBlockErrors, RaiseAndLeaveTheContextAlone) {
    std::istringstream in(as_string(GetParam().data));
    Context read;
    read.number_of_samples = 99;
    EXPECT_THROW(genio::bgen::read_header_block(in, &read), BGenError);
    EXPECT_EQ(99u, read.number_of_samples);
}

// Each case breaks one rule: a length of 19, the magic spelled with wrong case, a stream ending in
// the counts, and a stream ending right after the magic with no flags. The lambda names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ReadHeaderBlockErrors,
    ::testing::Values(
        BadHeaderCase{"LengthBelowTwenty", concat({bytes({19, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}), bytes_of("bgen"),
                                                   bytes({0, 0, 0, 0})})},
        BadHeaderCase{"WrongMagic", concat({bytes({20, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}), bytes_of("bgEN"),
                                            bytes({0, 0, 0, 0})})},
        BadHeaderCase{"TruncatedCounts", bytes({20, 0, 0, 0, 1, 0})},
        BadHeaderCase{"MissingFlags", concat({bytes({20, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}), bytes_of("bgen")})}),
    [](const ::testing::TestParamInfo<BadHeaderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Variant identifying data
// ---------------------------------------------------------------------------------------------

struct Variant {
    std::string snpid, rsid, chromosome;
    std::uint32_t position = 0;
    std::string first, second;
};

// Returns the reader's result, which is false when the stream has ended before the first field.
bool read_variant(std::istream& in, const Context& context, Variant* v) {
    return genio::bgen::read_snp_identifying_data(in, context, &v->snpid, &v->rsid, &v->chromosome,
                                                  &v->position, &v->first, &v->second);
}

TEST(ReadSnpIdentifyingData, EndedStreamAtTheFirstFieldMeansNoMoreVariants) {
    // Applies to every layout, so an empty stream counts as a clean end of the variant list rather
    // than an error.
    for (std::uint32_t layout : {genio::bgen::e_Layout1, genio::bgen::e_Layout2}) {
        std::istringstream in("");
        Variant v;
        EXPECT_FALSE(read_variant(in, layout_context(layout, 1), &v));
    }
}

TEST(ReadSnpIdentifyingData, UnknownLayoutInTheFlagsIsAMalformedFile) {
    std::vector<byte_t> record;
    // Writes a valid layout 2 record with alleles "A" and "T", so only the context's layout
    // decides whether reading fails.
    genio::bgen::write_snp_identifying_data(&record, layout_context(genio::bgen::e_Layout2, 1), "s", "r", "1", 5, 2,
                                            [](std::size_t i) { return i ? "T" : "A"; });
    for (std::uint32_t layout : {3u, 9u, 15u}) {
        std::istringstream in(as_string(record));
        Variant v;
        // Shifting by 2 puts the values 3, 9 and 15 in the layout bits of the flags.
        EXPECT_THROW(read_variant(in, layout_context(layout << 2, 1), &v), BGenError) << layout;
    }
}

TEST(ReadSnpIdentifyingData, Layout1SampleCountMustMatchTheContext) {
    std::vector<byte_t> record;
    // In layout 1 the record carries its own sample count, here 4, which the reader compares with
    // the 5 in the context.
    genio::bgen::write_snp_identifying_data(&record, layout_context(genio::bgen::e_Layout1, 4), "s", "r", "1",
                                            5, 2, [](std::size_t i) { return i ? "T" : "A"; });
    std::istringstream in(as_string(record));
    Variant v;
    EXPECT_THROW(read_variant(in, layout_context(genio::bgen::e_Layout1, 5), &v), BGenError);
}

TEST(ReadSnpIdentifyingData, RecordCutAfterItsFirstFieldIsAnError) {
    std::vector<byte_t> record;
    genio::bgen::write_snp_identifying_data(&record, layout_context(genio::bgen::e_Layout2, 1), "snp", "rs",
                                            "1", 5, 2, [](std::size_t i) { return i ? "T" : "A"; });
    // The layout 2 record is a 2-byte length plus "snp" (5 bytes), then "rs" (4 more, to 9), then
    // "1" (3 more, to 12), then the position. The cuts therefore end the record after the first
    // field, after the chromosome, and one byte before the last allele ends.
    for (std::size_t cut : {std::size_t(5), std::size_t(12), record.size() - 1}) {
        std::istringstream in(as_string(Bytes(record.begin(), record.begin() + cut)));
        Variant v;
        EXPECT_THROW(read_variant(in, layout_context(genio::bgen::e_Layout2, 1), &v), BGenError) << cut;
    }
}

TEST(ReadSnpIdentifyingData, OnlyBiallelicVariantsAreRead) {
    std::vector<byte_t> record;
    genio::bgen::write_snp_identifying_data(&record, layout_context(genio::bgen::e_Layout2, 1), "snp", "rs",
                                            "1", 5, 3, [](std::size_t i) { return std::string(1, char('A' + i)); });
    std::istringstream in(as_string(record));
    Variant v;
    // Captures stderr so the test can check the exact message the reader prints before throwing.
    testing::internal::CaptureStderr();
    EXPECT_THROW(read_variant(in, layout_context(genio::bgen::e_Layout2, 1), &v), BGenError);
    EXPECT_EQ("genio::bgen::impl::check_for_two_alleles: only biallelic variants are currently supported.\n",
              testing::internal::GetCapturedStderr());
}

// Layout 0: fixed-width identifiers padded to the largest length, a chromosome code.
Bytes layout0_record(std::uint32_t samples, std::uint8_t width, const std::string& snpid, const std::string& rsid,
                     std::uint8_t chromosome_code) {
    // The sample count is written as its low byte and three zero bytes, which holds the small
    // counts used here, and is followed by the one-byte identifier width.
    Bytes record = bytes({int(samples), 0, 0, 0, width});
    record.push_back(static_cast<byte_t>(snpid.size()));
    record.insert(record.end(), snpid.begin(), snpid.end());
    // Pads the identifier with 'x' up to the width. An identifier longer than the width gets no
    // padding, which gives the malformed records used in the error tests.
    record.insert(record.end(), width > snpid.size() ? width - snpid.size() : 0, 'x');
    record.push_back(static_cast<byte_t>(rsid.size()));
    record.insert(record.end(), rsid.begin(), rsid.end());
    record.insert(record.end(), width > rsid.size() ? width - rsid.size() : 0, 'x');
    // The position bytes 0x10, 0x27, 0, 0 read little-endian give 0x2710 = 10000. Then come allele
    // "A" and allele "GT", each after a one-byte length.
    return concat({record, bytes({chromosome_code, 0x10, 0x27, 0, 0, 1, 'A', 2, 'G', 'T'})});
}

struct ChromosomeCodeCase {
    int code;
    const char* chromosome;
};

class Layout0Reader : public ::testing::TestWithParam<ChromosomeCodeCase> {};

TEST_P(Layout0Reader, ReadsPaddedIdentifiersAndNamesTheChromosome) {
    // A width of 6 pads "snp1" with two 'x' and "rs7" with three, and the padding must not appear
    // in the identifiers read back.
    std::istringstream in(as_string(layout0_record(2, 6, "snp1", "rs7", static_cast<std::uint8_t>(GetParam().code))));
    Variant v;
    EXPECT_TRUE(read_variant(in, layout_context(genio::bgen::e_Layout0, 2), &v));
    EXPECT_EQ("snp1", v.snpid);
    EXPECT_EQ("rs7", v.rsid);
    EXPECT_EQ(GetParam().chromosome, v.chromosome);
    EXPECT_EQ(10000u, v.position);
    EXPECT_EQ("A", v.first);
    EXPECT_EQ("GT", v.second);
}

// Codes 1 to 22 come back as two digits with a leading zero, 23 and 24 as "0X" and "0Y", 253 and
// 254 as "XY" and "MT". The unlisted codes 0, 25 and 255 all come back as "NA".
INSTANTIATE_TEST_SUITE_P(Codes, Layout0Reader,
                         ::testing::Values(ChromosomeCodeCase{1, "01"}, ChromosomeCodeCase{9, "09"},
                                           ChromosomeCodeCase{22, "22"}, ChromosomeCodeCase{23, "0X"},
                                           ChromosomeCodeCase{24, "0Y"}, ChromosomeCodeCase{253, "XY"},
                                           ChromosomeCodeCase{254, "MT"}, ChromosomeCodeCase{0, "NA"},
                                           ChromosomeCodeCase{25, "NA"}, ChromosomeCodeCase{255, "NA"}));

TEST(Layout0ReaderErrors, SampleCountAndIdentifierWidthAreChecked) {
    Variant v;
    // The record says 3 samples while the context says 2.
    std::istringstream wrong_count(as_string(layout0_record(3, 6, "snp1", "rs7", 1)));
    EXPECT_THROW(read_variant(wrong_count, layout_context(genio::bgen::e_Layout0, 2), &v), BGenError);
    // A width of 3 cannot hold the 4-byte "snp1".
    std::istringstream snpid_too_wide(as_string(layout0_record(2, 3, "snp1", "rs7", 1)));
    EXPECT_THROW(read_variant(snpid_too_wide, layout_context(genio::bgen::e_Layout0, 2), &v), BGenError);
    // Here the snpid fits the width and only the 4-byte "rs77" is too long, so the rsid is checked
    // on its own.
    std::istringstream rsid_too_wide(as_string(layout0_record(2, 3, "snp", "rs77", 1)));
    EXPECT_THROW(read_variant(rsid_too_wide, layout_context(genio::bgen::e_Layout0, 2), &v), BGenError);
}

// ---------------------------------------------------------------------------------------------
// Genotype data blocks
// ---------------------------------------------------------------------------------------------

// Every size of a BGEN file is the file's own word, up to 4 GiB over a few bytes of data: each
// such size raises BGenError, and none is given room before the bytes are there.
TEST(MalformedSizes, SizesBeyondTheDataRaise) {
    // Read little-endian this is 0xFFFFFFF0 = 4294967280, 16 below 2^32, while each stream below
    // holds only a few more bytes.
    const Bytes huge = bytes({0xF0, 0xFF, 0xFF, 0xFF});
    Context context;
    // The huge value is the header length, followed by zero variants, one sample, the magic and
    // just two more bytes.
    std::istringstream header(as_string(concat({huge, bytes({0, 0, 0, 0, 1, 0, 0, 0}), bytes_of("bgen"), bytes({1, 2})})));
    EXPECT_THROW(genio::bgen::read_header_block(header, &context), BGenError);

    Variant v;
    // A layout 2 record with snpid "s", rsid "r", chromosome "1", position 5 and two alleles,
    // whose first allele claims the huge length but only "ACGT" follows.
    std::istringstream allele(as_string(concat({bytes({1, 0, 's', 1, 0, 'r', 1, 0, '1', 5, 0, 0, 0, 2, 0}), huge,
                                                bytes_of("ACGT")})));
    EXPECT_THROW(read_variant(allele, layout_context(genio::bgen::e_Layout2, 1), &v), BGenError);

    Bytes block;
    // The block length is huge but only three bytes of block follow.
    std::istringstream data(as_string(concat({huge, bytes({1, 2, 3})})));
    EXPECT_THROW(genio::bgen::read_genotype_data_block(data, layout_context(genio::bgen::e_Layout2, 1), &block),
                 BGenError);

    for (std::uint32_t compression : {genio::bgen::e_ZlibCompression, genio::bgen::e_ZstdCompression}) {
        Bytes out;
        // Here the huge value is the declared uncompressed size in front of four bytes of
        // compressed data.
        EXPECT_THROW(genio::bgen::uncompress_probability_data(layout_context(genio::bgen::e_Layout2 | compression, 1),
                                                              concat({huge, bytes({0x28, 0xB5, 0x2F, 0xFD})}), &out),
                     BGenError);
        // After the failure the output buffer must still be empty, so nothing was resized to the
        // declared size.
        EXPECT_TRUE(out.empty());
    }
}

TEST(UncompressProbabilityData, CompressedBlockMustDeclareItsSize) {
    const Context context = layout_context(genio::bgen::e_Layout2 | genio::bgen::e_ZlibCompression, 1);
    Bytes out;
    // Three bytes cannot hold the 4-byte declared size that a compressed block starts with.
    EXPECT_THROW(genio::bgen::uncompress_probability_data(context, bytes({1, 0, 0}), &out), BGenError);
}

TEST(UncompressProbabilityData, DeclaredSizeMustMatchTheData) {
    // Thirteen bytes of payload, so among the declared sizes 12, 13 and 14 only 13 matches.
    const Bytes data = bytes({1, 0, 0, 0, 2, 0, 2, 2, 2, 0, 8, 0x80, 0x7F});
    for (std::uint32_t compression : {genio::bgen::e_ZlibCompression, genio::bgen::e_ZstdCompression}) {
        // Four leading bytes are kept for the declared size, which the inner loop overwrites for
        // each declared value.
        Bytes block(4, 0);
        if (compression == genio::bgen::e_ZlibCompression) {
            genio::zlib_compress(data.data(), data.data() + data.size(), &block, 4, 9);
        } else {
            genio::zstd_compress(data.data(), data.data() + data.size(), &block, 4, 3);
        }
        const Context context = layout_context(genio::bgen::e_Layout2 | compression, 1);
        for (std::uint32_t declared : {12u, 13u, 14u}) {
            genio::bgen::write_little_endian_integer(block.data(), block.data() + 4, declared);
            Bytes out;
            // Only the matching size decompresses, and the result must equal the original bytes.
            if (declared == data.size()) {
                genio::bgen::uncompress_probability_data(context, block, &out);
                EXPECT_EQ(data, out);
            } else {
                EXPECT_THROW(genio::bgen::uncompress_probability_data(context, block, &out), BGenError)
                    << "declared " << declared << ", compression " << compression;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------------------------

struct FileCase {
    // Holds a layout flag value, kept as the layout flag itself.
    std::uint32_t layout;
    // Holds an index from 0 to 2. It is ORed straight into the context flags and also indexes the
    // name table in file_case_name.
    std::uint32_t compression;
    // Sets the bits per stored probability that the layout 2 writer is given.
    int bits;
    friend void PrintTo(const FileCase& c, std::ostream* os) {
        *os << "layout flags " << c.layout << ", compression " << c.compression << ", " << c.bits << " bits";
    }
};

// Builds names such as "Layout2_Zlib_12bits". Any layout other than layout 1 is named Layout2, and
// a compression outside 0 to 2 would index past the array.
std::string file_case_name(const ::testing::TestParamInfo<FileCase>& info) {
    const char* compression[] = {"Uncompressed", "Zlib", "Zstd"};
    return std::string(info.param.layout == genio::bgen::e_Layout1 ? "Layout1" : "Layout2") + "_"
           + compression[info.param.compression] + "_" + std::to_string(info.param.bits) + "bits";
}

// Produces 3 compressions times 8 cases, 24 in all: seven bit depths for layout 2, plus layout 1
// at 16 bits only.
std::vector<FileCase> file_cases() {
    std::vector<FileCase> cases;
    for (std::uint32_t compression : {0u, 1u, 2u}) {
        for (int bits : {1, 3, 8, 12, 16, 23, 32}) {
            cases.push_back(FileCase{genio::bgen::e_Layout2, compression, bits});
        }
        cases.push_back(FileCase{genio::bgen::e_Layout1, compression, 16});
    }
    return cases;
}

class FileRoundTrip : public ::testing::TestWithParam<FileCase> {
protected:
    static constexpr std::uint32_t kSamples = 7;
    static constexpr std::uint32_t kVariants = 4;

    // Runs before each test and fills probabilities[variant][sample] with one vector of ploidy + 1
    // entries per sample.
    void SetUp() override {
        const FileCase& c = GetParam();
        layout2 = c.layout == genio::bgen::e_Layout2;
        context.number_of_samples = kSamples;
        context.number_of_variants = kVariants;
        context.flags = c.layout | c.compression | genio::bgen::e_SampleIdentifiers;

        // Probabilities: random ones, certain genotypes and, at variant 1, one all-zero
        // (missing) sample. In layout 2 every third sample is haploid.
        std::mt19937 random(2024 + c.bits);
        // Each bit depth gets its own seed, so the values differ between depths but repeat on
        // every run.
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        for (std::uint32_t m = 0; m < kVariants; ++m) {
            std::vector<std::vector<double>> variant;
            for (std::uint32_t i = 0; i < kSamples; ++i) {
                // In layout 2, samples 2 and 5 are haploid with two entries, and the rest are
                // diploid with three. Layout 1 keeps every sample diploid.
                const std::uint32_t ploidy = (layout2 && i % 3 == 2) ? 1 : 2;
                std::vector<double> p(ploidy + 1, 0.0);
                if (m == 1 && i == 4) {
                    // all zero
                } else if (i == 0) {
                    // Sample 0 is certain at entry m modulo the entry count. For example, at
                    // variant 3 a diploid sample has 3 entries, so entry 0 gets 1.0.
                    p[m % p.size()] = 1.0;
                } else {
                    double sum = 0.0;
                    for (double& x : p) {
                        sum += (x = uniform(random));
                    }
                    for (double& x : p) {
                        // Dividing by the sum makes each random vector add up to 1.
                        x /= sum;
                    }
                }
                variant.push_back(p);
            }
            probabilities.push_back(variant);
        }
    }

    // Writes in file order: offset, header, sample identifiers, then an identifying record and a
    // genotype block for each variant.
    void write_file(std::ostream& out) {
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < kSamples; ++i) {
            names.push_back("sample" + std::to_string(i));
        }
        // The offset starts at the header size and grows by the sample block size. It is written
        // once as a placeholder, then rewritten in place once the sample block's size is known.
        std::uint32_t offset = context.header_size();
        genio::bgen::write_offset(out, offset);
        genio::bgen::write_header_block(out, context);
        offset += static_cast<std::uint32_t>(genio::bgen::write_sample_identifier_block(out, context, names));
        out.seekp(0);
        genio::bgen::write_offset(out, offset);
        // Returns to the end so that the variant records follow the sample block rather than
        // overwriting it.
        out.seekp(0, std::ios::end);

        std::vector<byte_t> buffer1, buffer2;
        for (std::uint32_t m = 0; m < kVariants; ++m) {
            const std::string snpid = std::to_string(100 + m) + "_A_G";
            // The returned pointer marks the end of the record inside buffer1. The first allele is
            // m + 1 copies of "A" and the second is "G".
            byte_t* end = genio::bgen::write_snp_identifying_data(
                &buffer1, context, snpid, "rs" + std::to_string(m), "chr20", 100 + m, 2,
                [m](std::size_t i) { return i == 0 ? std::string(m + 1, 'A') : std::string("G"); });
            // The record is written out before buffer1 is handed to the block writer, which reuses
            // it.
            out.write(reinterpret_cast<const char*>(buffer1.data()), end - buffer1.data());

            genio::bgen::GenotypeDataBlockWriter writer(&buffer1, &buffer2, context, GetParam().bits, kTolerance);
            // Declares all seven samples and two alleles before any sample is set.
            writer.initialise(kSamples, 2);
            for (std::uint32_t i = 0; i < kSamples; ++i) {
                const std::vector<double>& p = probabilities[m][i];
                // The entry count minus one gives the ploidy, so haploid samples declare two
                // entries and diploid samples three.
                const std::uint32_t ploidy = static_cast<std::uint32_t>(p.size() - 1);
                writer.m_writer->set_sample(i);
                writer.m_writer->set_number_of_entries(ploidy, ploidy + 1, genio::ePerUnorderedGenotype,
                                                       genio::eProbability);
                for (std::uint32_t k = 0; k <= ploidy; ++k) {
                    writer.m_writer->set_value(k, p[k]);
                }
            }
            // Finalising completes the block, and repr() then gives the begin and end pointers of
            // the bytes to write.
            writer.finalise();
            out.write(reinterpret_cast<const char*>(writer.repr().first), writer.repr().second - writer.repr().first);
        }
    }

    // Checks a decoded data block against the probabilities generated in SetUp for variant m.
    void expect_probabilities(std::uint32_t m, const Bytes& data) {
        const std::vector<std::vector<double>>& expected = probabilities[m];
        if (!layout2) {
            ASSERT_EQ(6u * kSamples, data.size());
            for (std::uint32_t i = 0; i < kSamples; ++i) {
                for (std::uint32_t k = 0; k < 3; ++k) {
                    // Layout 1 stores each of the three probabilities as a little-endian 16-bit
                    // value divided by 32768, 6 bytes per sample. For example, 16384 decodes to
                    // 0.5, and the tolerance is half of one 1/32768 step.
                    const double stored = (data[6 * i + 2 * k] | (data[6 * i + 2 * k + 1] << 8)) / 32768.0;
                    EXPECT_NEAR(expected[i][k], stored, 0.5 / 32768 + 1e-12) << "sample " << i << " entry " << k;
                }
            }
            return;
        }
        // Decodes with the test helper rather than the library's reader, so writer and reader
        // errors cannot cancel out.
        const genio_test::DecodedProbabilities d = genio_test::decode_layout2(data);
        ASSERT_EQ(kSamples, d.number_of_samples);
        EXPECT_EQ(2u, d.number_of_alleles);
        EXPECT_EQ(1, d.min_ploidy);
        // The minimum ploidy is 1 and the maximum 2 because samples 2 and 5 are haploid.
        EXPECT_EQ(2, d.max_ploidy);
        EXPECT_EQ(0, d.phased);
        EXPECT_EQ(GetParam().bits, d.bits);
        std::size_t stored_values = 0;
        for (const auto& p : expected) {
            stored_values += p.size() - 1;
        }
        // Only ploidy values per sample are packed, one fewer than the entries. Five diploid and
        // two haploid samples give 12 values, so at 3 bits that is 36 bits, (36 + 7) / 8 = 5
        // bytes.
        EXPECT_EQ((stored_values * GetParam().bits + 7) / 8, d.packed_bytes);
        // One quantisation step is 1/(2^bits - 1), for example 1/255 at 8 bits. At 1 bit the step
        // is 1, so any value passes.
        const double step = 1.0 / (std::ldexp(1.0, GetParam().bits) - 1);
        for (std::uint32_t i = 0; i < kSamples; ++i) {
            ASSERT_EQ(static_cast<int>(expected[i].size()) - 1, d.ploidy[i]);
            // With ploidy at most 2, the first, second and last entries cover every entry, so this
            // is true only for the all-zero sample.
            const bool all_zero = expected[i][0] == 0.0 && expected[i][1] == 0.0 && expected[i].back() == 0.0;
            EXPECT_EQ(all_zero, bool(d.missing[i])) << "sample " << i;
            for (std::size_t k = 0; k < expected[i].size(); ++k) {
                EXPECT_NEAR(expected[i][k], d.probabilities[i][k], step + 1e-9) << "sample " << i << " entry " << k;
            }
        }
    }

    Context context;
    bool layout2 = true;
    std::vector<std::vector<std::vector<double>>> probabilities;
};

TEST_P(FileRoundTrip, ReadsBackIdentifiersAndProbabilities) {
    std::stringstream file;
    write_file(file);

    std::uint32_t offset = 0;
    genio::bgen::read_offset(file, &offset);
    Context read;
    const std::size_t header_length = genio::bgen::read_header_block(file, &read);
    // The header length the reader returns must equal the size the writer used for the initial
    // offset.
    EXPECT_EQ(context.header_size(), header_length);
    EXPECT_EQ(context.flags, read.flags);
    EXPECT_EQ(kSamples, read.number_of_samples);
    EXPECT_EQ(kVariants, read.number_of_variants);
    // The offset counts the header and the sample identifier block.
    std::size_t id_bytes = 0;
    for (std::uint32_t i = 0; i < kSamples; ++i) {
        id_bytes += 2 + ("sample" + std::to_string(i)).size();
    }
    // Each identifier takes a 2-byte length plus its characters, and 8 more bytes sit ahead of the
    // identifiers in the sample block.
    EXPECT_EQ(header_length + 8 + id_bytes, offset);
    // The offset is counted from just after its own 4-byte field, so variant data starts at 4 +
    // offset.
    file.seekg(4 + offset);

    std::vector<byte_t> block, data;
    for (std::uint32_t m = 0; m < kVariants; ++m) {
        Variant v;
        // Reads with the context from the file rather than the fixture's, so the flags and sample
        // count come from what was written.
        ASSERT_TRUE(read_variant(file, read, &v));
        EXPECT_EQ(std::to_string(100 + m) + "_A_G", v.snpid);
        EXPECT_EQ("rs" + std::to_string(m), v.rsid);
        EXPECT_EQ("chr20", v.chromosome);
        EXPECT_EQ(100 + m, v.position);
        EXPECT_EQ(std::string(m + 1, 'A'), v.first);
        EXPECT_EQ("G", v.second);
        genio::bgen::read_genotype_data_block(file, read, &block);
        genio::bgen::uncompress_probability_data(read, block, &data);
        expect_probabilities(m, data);
    }
    Variant v;
    // After the last variant the stream has ended, so one more read returns false instead of
    // throwing.
    EXPECT_FALSE(read_variant(file, read, &v));
}

TEST_P(FileRoundTrip, BlocksCanBeSkipped) {
    std::stringstream file;
    write_file(file);
    std::uint32_t offset = 0;
    genio::bgen::read_offset(file, &offset);
    // Jumps straight past the header and sample block without reading them.
    file.seekg(4 + offset);

    std::uint32_t variants = 0;
    Variant v;
    // Uses the fixture's own context. Each block must be skipped completely for the next record to
    // be read in the right place.
    while (read_variant(file, context, &v)) {
        EXPECT_EQ("rs" + std::to_string(variants), v.rsid);
        genio::bgen::ignore_genotype_data_block(file, context);
        ++variants;
    }
    EXPECT_EQ(kVariants, variants);
}

// Runs both round-trip tests over all 24 cases, named by file_case_name.
INSTANTIATE_TEST_SUITE_P(Files, FileRoundTrip, ::testing::ValuesIn(file_cases()), file_case_name);

} // namespace
