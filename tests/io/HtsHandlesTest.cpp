#include <string>

#include <gtest/gtest.h>

#include "io/HtsHandles.h"
#include "support/TestSupport.h"

namespace {

TEST(HtsHandles, GtBufferGrowsOnceAndIsReusedAcrossRecords) {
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

    ASSERT_EQ(bcf_read(file.get(), header.get(), record.get()), 0);
    ASSERT_EQ(gt.readGenotypes(header.get(), record.get()), 4);
    EXPECT_EQ(bcf_gt_allele(gt[1]), 1);
    const int32_t* first_block = gt.data;
    const int capacity = gt.capacity;
    EXPECT_GE(capacity, 4);

    ASSERT_EQ(bcf_read(file.get(), header.get(), record.get()), 0);
    ASSERT_EQ(gt.readGenotypes(header.get(), record.get()), 4);
    EXPECT_EQ(gt.data, first_block);
    EXPECT_EQ(gt.capacity, capacity);
    EXPECT_EQ(bcf_gt_allele(gt[0]), 1);

    Int32Buffer moved(std::move(gt));
    EXPECT_EQ(moved.data, first_block);
    EXPECT_EQ(gt.data, nullptr);
    EXPECT_EQ(gt.capacity, 0);

    EXPECT_EQ(close_hts_file(file), 0);
    EXPECT_FALSE(file);
    EXPECT_EQ(close_hts_file(file), 0);  // nothing left to close
}

}  // namespace
