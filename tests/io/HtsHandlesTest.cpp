// The owners of htslib objects: what they add to htslib, not htslib itself.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "io/HtsHandles.h"
#include "io/IoFixture.h"
#include "support/TestSupport.h"

namespace {

TEST(HtsHandles, GtBufferReadsEveryRecordAndHandsItsValuesOver) {
    testsupport::TempDir dir;
    const std::string path = dir.file("panel.vcf.gz");
    testsupport::write_vcf(path, {"S1", "S2"},
                           {{100, "A", "G", testsupport::phased({0, 1, 1, 0})},
                            {200, "C", "T", testsupport::phased({1, 1, 0, 0})}});
    HtsFilePtr file(hts_open(path.c_str(), "r"));
    ASSERT_TRUE(file);
    BcfHdrPtr header(bcf_hdr_read(file.get()));
    ASSERT_TRUE(header);
    Bcf1Ptr record(bcf_init());
    Int32Buffer gt;
    const int expected[2][4] = {{0, 1, 1, 0}, {1, 1, 0, 0}};
    for (const auto& alleles : expected) {
        ASSERT_EQ(bcf_read(file.get(), header.get(), record.get()), 0);
        ASSERT_EQ(gt.readGenotypes(header.get(), record.get()), 4);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(bcf_gt_allele(gt[k]), alleles[k]);
    }

    const int32_t* values = gt.data;
    Int32Buffer moved(std::move(gt));
    EXPECT_EQ(moved.data, values);
    EXPECT_EQ(bcf_gt_allele(moved[0]), 1);
    EXPECT_EQ(gt.data, nullptr);
    EXPECT_EQ(gt.capacity, 0);
    Int32Buffer assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data, values);
    EXPECT_EQ(moved.data, nullptr);

    EXPECT_EQ(close_hts_file(file), 0);
    EXPECT_FALSE(file);
    EXPECT_EQ(close_hts_file(file), 0);  // nothing left to close
}

// htslib's converter ends the process on a GT field of a type it does not expect; the buffer
// must not hand it one.
TEST(HtsHandles, GtFieldOfAnotherTypeHasNoValues) {
    BcfHdrPtr header = iotest::memoryHeader(
        {"##contig=<ID=20>", "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"}, {"S1"});
    Bcf1Ptr record(bcf_init());
    bcf_update_alleles_str(header.get(), record.get(), "A,G");
    const float values[2] = {0.5f, 1.5f};
    ASSERT_EQ(bcf_update_format_float(header.get(), record.get(), "GT", values, 2), 0);
    Int32Buffer gt;
    EXPECT_EQ(gt.readGenotypes(header.get(), record.get()), -2);
}

TEST(HtsHandles, KStringHandsItsTextOver) {
    KString text;
    ASSERT_GE(kputs("ACGT", &text.text), 0);
    const char* letters = text.text.s;
    KString moved(std::move(text));
    EXPECT_EQ(moved.text.s, letters);
    EXPECT_EQ(moved.text.l, 4u);
    EXPECT_EQ(text.text.s, nullptr);
    KString assigned;
    ASSERT_GE(kputs("x", &assigned.text), 0);
    assigned = std::move(moved);
    EXPECT_EQ(std::string(assigned.text.s, assigned.text.l), "ACGT");
    EXPECT_EQ(moved.text.s, nullptr);
}

}  // namespace
