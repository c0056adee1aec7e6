// Records turned into bytes away from the file, then written in order, give the file that
// bcf_write() gives: the same bytes, compressed blocks included, in every output mode.
#include "io/RecordBytes.h"

#include <cmath>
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
    // Clears the fields of the previous call, so each record is built from nothing; the test calls
    // fill() twice per record, once for each writer.
    bcf_clear(record);
    // Only records whose number is not a multiple of 3 carry IMP, so the INFO content changes from
    // record to record.
    if (r % 3 != 0) bcf_update_info_flag(header, record, "IMP", nullptr, 1);
    record->rid = 0;
    // Positions rise by 17 on contig 0: record 0 is at 1000 and record 299 at 1000 + 17 * 299 =
    // 6083, so the records stay sorted.
    record->pos = 1000 + 17 * r;
    bcf_update_id(header, record, ("rs" + std::to_string(r)).c_str());
    // Every fifth record is the indel AT,A and the others are the SNP C,G; both have two alleles,
    // so AF takes one value and GP three per sample.
    bcf_update_alleles_str(header, record, r % 5 == 0 ? "AT,A" : "C,G");
    int pass = bcf_hdr_id2int(header, BCF_DT_ID, "PASS");
    bcf_update_filter(header, record, &pass, 1);
    // AF cycles through r % 97 over 97; record 10 gives 10/97.
    const float af = static_cast<float>(r % 97) / 97.0f;
    bcf_update_info_float(header, record, "AF", &af, 1);
    std::vector<int32_t> gt;
    std::vector<float> ds, gp;
    for (int s = 0; s < kSamples; ++s) {
        // Two GT values per sample: an unphased first allele (r + s) % 2, then a phased second
        // allele that is 1 when r * s is a multiple of 3; r = 1, s = 2 gives 1 then 0.
        gt.push_back(bcf_gt_unphased((r + s) % 2));
        gt.push_back(bcf_gt_phased((r * s) % 3 == 0));
        // DS stays in thousandths from 0 to 2.000; r = 1, s = 1 gives (31 + 7) % 2001 = 38, so
        // 0.038.
        ds.push_back(static_cast<float>((r * 31 + s * 7) % 2001) / 1000.0f);
        for (int k = 0; k < 3; ++k) gp.push_back(static_cast<float>((r + s + k) % 1001) / 1000.0f);
    }
    // gt holds 2 * kSamples values, so each sample gets two GT entries.
    bcf_update_genotypes(header, record, gt.data(), static_cast<int>(gt.size()));
    bcf_update_format_float(header, record, "DS", ds.data(), kSamples);
    bcf_update_format_float(header, record, "GP", gp.data(), 3 * kSamples);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For each mode the same 300 records go into two files, one through bcf_write() and one as bytes
// made by record_bytes and passed to record_bytes::write(). The two files must then be identical
// byte for byte.
TEST(RecordBytes, FileHoldsWhatBcfWriteWrites) {
    testsupport::TempDir dir;
    // Plain VCF, bgzipped VCF, compressed BCF and uncompressed BCF, in the htslib mode letters.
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
            if (mode == "w" || mode == "wz") {  // the line as vcf_format() makes it
                // Setting the length to zero reuses the buffer, so it holds only this record's
                // line.
                line.text.l = 0;
                ASSERT_EQ(vcf_format(header.get(), record.get(), &line.text), 0);
                bytes.assign(line.text.s, line.text.s + line.text.l);
            } else {
                ASSERT_TRUE(record_bytes::append_bcf(header.get(), record.get(), scratch.get(), bytes));
            }
            ASSERT_TRUE(record_bytes::write(b.get(), bytes.data(), bytes.size()));
            // Refilled from the same r, so bcf_write() is given the same values whatever the byte
            // path did to the record.
            fill(header.get(), record.get(), r);
            ASSERT_EQ(bcf_write(a.get(), header.get(), record.get()), 0);
        }
        // Closing ends the last block of each file, so both are complete before they are read
        // back.
        ASSERT_EQ(close_hts_file(a), 0);
        ASSERT_EQ(close_hts_file(b), 0);
        const std::string expected = slurp(by_htslib);
        // Uncompressed outputs (w, wbu) must exceed 200000 bytes and compressed ones 10000, so the
        // comparison spans several blocks.
        EXPECT_GT(expected.size(), mode == "wbu" || mode == "w" ? 200000u : 10000u);  // blocks of 64 KiB
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both files.
        EXPECT_TRUE(slurp(by_bytes) == expected);
    }
}

// The site by vcf_format() and the sample columns from the values give the line vcf_format()
// gives the whole record: for every value the output writes (k / 1000 up to 2), for values off
// that grid, for one and two alleles per sample, with and without the optional fields.
TEST(RecordBytes, VcfSampleColumnsAreThoseOfVcfFormat) {
    // 23 samples, so the sample loop covers an odd count.
    constexpr int n = 23;
    std::vector<std::string> samples;
    for (int s = 0; s < n; ++s) samples.push_back("S" + std::to_string(s));
    const BcfHdrPtr header = iotest::memoryHeader(
        {"##contig=<ID=20>", "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">",
         "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
         "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">",
         "##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"First\">",
         "##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"Second\">",
         "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Probabilities\">"},
        samples);
    const record_bytes::Thousandths numbers;
    // Values that are not whole thousandths, plus negative zero and NaN, run through the same
    // formatting as the grid.
    const float off_grid[] = {0.0005f, 1e-7f, 2.0005f, 3.25f, 1234.5f, 0.1f + 1e-6f, -0.0f, std::nanf("")};
    Bcf1Ptr whole(bcf_init()), site(bcf_init());
    KString expected, ours;
    int value = 0;
    // Returns 0.000 up to 2.000 in steps of 1/1000 for k up to 2000, then cycles through off_grid
    // by k modulo 8; k = 2001 gives off_grid[1], 1e-7.
    auto next_value = [&]() {
        const int k = value++;
        if (k <= 2000) return static_cast<float>(k) / 1000.0f;
        return off_grid[k % (sizeof off_grid / sizeof off_grid[0])];
    };
    int lines = 0;
    for (const int ploidy : {1, 2})
        for (const bool ap : {false, true})
            for (const bool gp : {false, true})
                for (int round = 0; round < 30; ++round, ++lines) {
                    std::vector<int32_t> gt;
                    std::vector<float> ds, ap1, ap2, probs;
                    for (int i = 0; i < n; ++i) {
                        // 2 * allele + 3 is the phased encoding of the allele, so every GT value
                        // is phased, alternating by sample, haplotype and round.
                        for (int h = 0; h < ploidy; ++h) gt.push_back(2 * ((i + h + round) % 2) + 3);
                        ds.push_back(next_value());
                        ap1.push_back(next_value());
                        ap2.push_back(next_value());
                        // ploidy + 1 probabilities per sample: 2 for haploid and 3 for diploid,
                        // with two alleles.
                        for (int k = 0; k <= ploidy; ++k) probs.push_back(next_value());
                    }
                    // Restarting the counter after 2040 brings the grid values back, so every
                    // combination meets grid values as well as off-grid ones.
                    if (value > 2000 + 40) value = 0;
                    // Both records get the same site columns; only whole gets FORMAT data, so site
                    // yields the site part alone.
                    for (bcf1_t* rec : {whole.get(), site.get()}) {
                        bcf_clear(rec);
                        rec->rid = 0;
                        rec->pos = 100 + lines;
                        bcf_update_alleles_str(header.get(), rec, "A,C");
                        const float af = 0.25f;
                        bcf_update_info_float(header.get(), rec, "AF", &af, 1);
                    }
                    bcf1_t* rec = whole.get();
                    ASSERT_EQ(bcf_update_genotypes(header.get(), rec, gt.data(), n * ploidy), 0);
                    ASSERT_EQ(bcf_update_format_float(header.get(), rec, "DS", ds.data(), n), 0);
                    record_bytes::SampleValues values;
                    values.ploidy = ploidy;
                    values.n_samples = n;
                    values.gt = gt.data();
                    values.ds = ds.data();
                    if (ap) {
                        ASSERT_EQ(bcf_update_format_float(header.get(), rec, "AP1", ap1.data(), n), 0);
                        values.ap1 = ap1.data();
                        // AP2 is set only for diploid records; for haploid ones values.ap2 is left
                        // unset.
                        if (ploidy > 1) {
                            ASSERT_EQ(bcf_update_format_float(header.get(), rec, "AP2", ap2.data(), n), 0);
                            values.ap2 = ap2.data();
                        }
                    }
                    if (gp) {
                        ASSERT_EQ(bcf_update_format_float(header.get(), rec, "GP", probs.data(), n * (ploidy + 1)), 0);
                        values.gp = probs.data();
                    }
                    expected.text.l = 0;
                    ASSERT_EQ(vcf_format(header.get(), rec, &expected.text), 0);
                    ours.text.l = 0;
                    // The site columns and then the sample columns are appended to the same
                    // string, which is compared with the line for the whole record.
                    ASSERT_TRUE(record_bytes::append_vcf_site(header.get(), site.get(), &ours.text));
                    record_bytes::append_vcf_samples(values, numbers, &ours.text);
                    ASSERT_EQ(std::string(ours.text.s, ours.text.l), std::string(expected.text.s, expected.text.l))
                        << "ploidy " << ploidy << (ap ? ", AP" : "") << (gp ? ", GP" : "");
                }
    // 2 ploidies × 2 × 2 × 30 rounds gives 240 lines.
    EXPECT_GT(lines, 100);
}

TEST(RecordBytes, RecordBcfWriteRefusesGivesNoBytes) {
    BcfHdrPtr header = output_header();
    Bcf1Ptr record(bcf_init()), scratch(bcf_init());
    bcf_update_alleles_str(header.get(), record.get(), "C,G");  // no sample values: n_sample 0
    std::vector<char> bytes;
    EXPECT_FALSE(record_bytes::append_bcf(header.get(), record.get(), scratch.get(), bytes));
    // On refusal nothing is appended, so no partial record can reach a byte stream.
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
