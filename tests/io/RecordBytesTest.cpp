// Records turned into bytes away from the file, then written in order, give the file that
// bcf_write() gives: the same bytes, compressed blocks included, in every output mode.
#include "io/RecordBytes.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/HtsHandles.h"
#include "io/IoFixture.h"
#include "support/TestSupport.h"

namespace {

constexpr int kSamples = 40;

BcfHdrPtr output_header() {
    std::vector<std::string> samples;
    for (int s = 0; s < kSamples; ++s) samples.push_back("S" + std::to_string(s));
    return iotest::memoryHeader({"##contig=<ID=20>", "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed\">",
                                 "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">",
                                 "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
                                 "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">",
                                 "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Probabilities\">"},
                                samples);
}

// Record r: every field the output stage sets, with values that vary from record to record.
void fill(bcf_hdr_t* header, bcf1_t* record, int r) {
    bcf_clear(record);
    if (r % 3 != 0) bcf_update_info_flag(header, record, "IMP", nullptr, 1);
    record->rid = 0;
    record->pos = 1000 + 17 * r;
    bcf_update_id(header, record, ("rs" + std::to_string(r)).c_str());
    bcf_update_alleles_str(header, record, r % 5 == 0 ? "AT,A" : "C,G");
    int pass = bcf_hdr_id2int(header, BCF_DT_ID, "PASS");
    bcf_update_filter(header, record, &pass, 1);
    const float af = static_cast<float>(r % 97) / 97.0f;
    bcf_update_info_float(header, record, "AF", &af, 1);
    std::vector<int32_t> gt;
    std::vector<float> ds, gp;
    for (int s = 0; s < kSamples; ++s) {
        gt.push_back(bcf_gt_unphased((r + s) % 2));
        gt.push_back(bcf_gt_phased((r * s) % 3 == 0));
        ds.push_back(static_cast<float>((r * 31 + s * 7) % 2001) / 1000.0f);
        for (int k = 0; k < 3; ++k) gp.push_back(static_cast<float>((r + s + k) % 1001) / 1000.0f);
    }
    bcf_update_genotypes(header, record, gt.data(), static_cast<int>(gt.size()));
    bcf_update_format_float(header, record, "DS", ds.data(), kSamples);
    bcf_update_format_float(header, record, "GP", gp.data(), 3 * kSamples);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RecordBytes, FileHoldsWhatBcfWriteWrites) {
    testsupport::TempDir dir;
    for (const std::string mode : {"w", "wz", "wb", "wbu"}) {
        SCOPED_TRACE(mode);
        const std::string by_htslib = dir.file("htslib." + mode);
        const std::string by_bytes = dir.file("bytes." + mode);
        BcfHdrPtr header = output_header();
        HtsFilePtr a(hts_open(by_htslib.c_str(), mode.c_str()));
        HtsFilePtr b(hts_open(by_bytes.c_str(), mode.c_str()));
        ASSERT_TRUE(a && b);
        ASSERT_EQ(bcf_hdr_write(a.get(), header.get()), 0);
        ASSERT_EQ(bcf_hdr_write(b.get(), header.get()), 0);
        Bcf1Ptr record(bcf_init()), scratch(bcf_init());
        KString line;
        std::vector<char> bytes;
        // Enough records for many compressed blocks, each a record that may not fit the rest of
        // the block before it.
        for (int r = 0; r < 300; ++r) {
            fill(header.get(), record.get(), r);
            bytes.clear();
            ASSERT_TRUE(record_bytes::append(header.get(), record.get(), mode == "w" || mode == "wz", scratch.get(),
                                             &line.text, bytes));
            ASSERT_TRUE(record_bytes::write(b.get(), bytes.data(), bytes.size()));
            fill(header.get(), record.get(), r);
            ASSERT_EQ(bcf_write(a.get(), header.get(), record.get()), 0);
        }
        ASSERT_EQ(close_hts_file(a), 0);
        ASSERT_EQ(close_hts_file(b), 0);
        const std::string expected = slurp(by_htslib);
        EXPECT_GT(expected.size(), mode == "wbu" || mode == "w" ? 200000u : 10000u);  // blocks of 64 KiB
        EXPECT_TRUE(slurp(by_bytes) == expected);
    }
}

TEST(RecordBytes, RecordBcfWriteRefusesGivesNoBytes) {
    BcfHdrPtr header = output_header();
    Bcf1Ptr record(bcf_init()), scratch(bcf_init());
    bcf_update_alleles_str(header.get(), record.get(), "C,G");  // no sample values: n_sample 0
    KString line;
    std::vector<char> bytes;
    for (const bool vcf : {true, false}) {
        EXPECT_FALSE(record_bytes::append(header.get(), record.get(), vcf, scratch.get(), &line.text, bytes));
        EXPECT_TRUE(bytes.empty());
    }
}

}  // namespace
