// Whole runs to BGEN: the file's blocks read back with the library's reader side, and the
// dosages that an outside reader (plink2) finds compared with the VCF output of the same run.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "RunFixture.h"
#include "genio/bgen/bgen.h"
#include "support/TestSupport.h"

namespace {

using apptest::RunFixture;
using testsupport::plus;
using testsupport::run_vantral;

uint32_t le32(const std::vector<genio::byte_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

using apptest::BgenFile;
using apptest::read_bgen;

TEST(BgenOutput, BlocksOfAWholeRun) {
    struct Case {
        std::vector<std::string> options;
        uint32_t compression;
    };
    for (const Case& c : {Case{{}, 2}, Case{{"--bgen-compr", "zlib", "--bgen-bits", "16"}, 1},
                          Case{{"--bgen-compr", "no", "--bgen-bits", "3"}, 0}}) {
        RunFixture f;
        const std::string out = f.dir.file("out.bgen");
        const auto run = run_vantral(plus(f.args(out), c.options));
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_NE(run.out.find("Imputation step completed. BGEN file written ("), std::string::npos);
        const BgenFile bgen = read_bgen(out);
        // 8 + 5 samples of 2 + 2 bytes: the offset counts the header and the sample block.
        EXPECT_EQ(bgen.offset, 20u + 8u + 5u * 4u);
        EXPECT_EQ(bgen.context.flags, 0x80000008u | c.compression);
        EXPECT_EQ(bgen.context.number_of_samples, 5u);
        EXPECT_EQ(bgen.context.number_of_variants, 42u);
        EXPECT_EQ(bgen.samples, apptest::sample_names("T", 5));
        ASSERT_EQ(bgen.snpids.size(), 42u);
        EXPECT_EQ(bgen.snpids[0], "20:1100000_" + f.panel.refs[20] + "_" + f.panel.alts[20]);
        for (const auto& data : bgen.blocks) {
            EXPECT_EQ(le32(data, 0), 5u);
            EXPECT_EQ(data[6], 2);       // minimum and maximum ploidy
            EXPECT_EQ(data[7], 2);
            EXPECT_EQ(data[8 + 5], 0);   // unordered genotypes: not phased
        }
    }
}

TEST(BgenOutput, HaploidTargetsGivePhasedBlocks) {
    RunFixture f(".bcf", true);
    const std::string out = f.dir.file("hap.bgen");
    ASSERT_EQ(run_vantral(plus(f.args(out), {"--haploid"})).exit_code, 0);
    const BgenFile bgen = read_bgen(out);
    ASSERT_EQ(bgen.blocks.size(), 42u);
    for (const auto& data : bgen.blocks) {
        EXPECT_EQ(data[6], 1);
        EXPECT_EQ(data[7], 1);
        EXPECT_EQ(data[8 + 5], 1);
    }
}

// plink2 reads what Vantral writes: its dosages agree with the VCF output of the same inputs.
TEST(BgenOutput, Plink2ReadsTheFileWithTheVcfDosages) {
    RunFixture f;
    const std::string bgen = f.dir.file("out.bgen");
    const std::string vcf = f.dir.file("out.vcf.gz");
    ASSERT_EQ(run_vantral(f.args(bgen)).exit_code, 0);
    ASSERT_EQ(run_vantral(f.args(vcf)).exit_code, 0);
    const std::string prefix = f.dir.file("plink");
    const auto plink = testsupport::run_shell("plink2 --bgen '" + bgen + "' ref-first --export vcf vcf-dosage=DS --out '" +
                                              prefix + "' --threads 1 --memory 1024");
    ASSERT_EQ(plink.exit_code, 0) << plink.out << plink.err;
    const std::vector<apptest::OutRecord> ours = apptest::read_output(vcf);
    std::vector<std::string> samples;
    const std::vector<apptest::OutRecord> theirs = apptest::read_output(prefix + ".vcf", nullptr, &samples);
    EXPECT_EQ(samples, apptest::sample_names("T", 5));
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(theirs[i].pos, ours[i].pos);
        EXPECT_EQ(theirs[i].ref, ours[i].ref);
        EXPECT_EQ(theirs[i].alt, ours[i].alt);
        ASSERT_EQ(theirs[i].gt.size(), 2 * ours[i].ds.size());
        // 8-bit probabilities: each of the two ALT-carrying values is off by at most 1/255.
        for (std::size_t s = 0; s < ours[i].ds.size(); ++s) {
            // plink2 leaves DS out where the dosage equals the hard call.
            const bool has_ds = s < theirs[i].ds.size() && !bcf_float_is_missing(theirs[i].ds[s]) &&
                                !bcf_float_is_vector_end(theirs[i].ds[s]);
            const float dosage = has_ds ? theirs[i].ds[s]
                                        : static_cast<float>(bcf_gt_allele(theirs[i].gt[2 * s]) +
                                                             bcf_gt_allele(theirs[i].gt[2 * s + 1]));
            EXPECT_NEAR(dosage, ours[i].ds[s], 3.0 / 255 + 0.002) << ours[i].pos << " sample " << s;
        }
    }
}

TEST(BgenOutput, UnwritableFileEndsWithAnError) {
    RunFixture f;
    const auto run = run_vantral(f.args(f.dir.file("missing/dir/out.bgen")));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("ERROR: Could not open the output file ["), std::string::npos);
    // A file that stops taking data (a disk that is full) is not reported as written. htslib
    // keeps its compression buffers when the last flush of a file fails, so sanitizer builds
    // are told not to count that as our leak.
    const std::string full = f.dir.file("full.bgen");
    if (symlink("/dev/full", full.c_str()) == 0) {
        const auto run_full = run_vantral(f.args(full));
        EXPECT_EQ(run_full.exit_code, 1);
        EXPECT_NE(run_full.out.find("ERROR: Could not write"), std::string::npos) << run_full.out;
        const auto vcf_full = f.dir.file("full.vcf.gz");
        ASSERT_EQ(symlink("/dev/full", vcf_full.c_str()), 0);
        const auto run_vcf = run_vantral(f.args(vcf_full), "ASAN_OPTIONS=detect_leaks=0");
        EXPECT_EQ(run_vcf.exit_code, 1);
        // A small file reaches the disk only when it is closed: the close reports the failure.
        EXPECT_NE(run_vcf.out.find("Non zero status when closing VCF/BCF file descriptor"), std::string::npos)
            << run_vcf.out;
    }
}

}  // namespace
