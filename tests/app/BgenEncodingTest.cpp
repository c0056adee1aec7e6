// What reaches the BGEN encoder: a haploid genotype is written as its dosage and the complement,
// so that no rounding of the two values can make the encoder refuse them, and an error of the
// encoder reaches the user with the marker and the reason.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "RunFixture.h"
#include "data/WindowData.h"
#include "engine/store/probability_set.h"
#include "genio/bgen/bgen.h"
#include "io/MarkerImputer.h"
#include "io/genotype_writer.h"
#include "support/TestSupport.h"

namespace {

using apptest::RunFixture;
using testsupport::plus;
using testsupport::run_vantral;

// The first stored value of sample i of a block of haploid samples at 16 bits: P(no ALT allele)
// times 65535 (the second value is implied).
uint32_t stored_ref(const std::vector<genio::byte_t>& data, std::size_t n_samples, std::size_t i) {
    const std::size_t at = 10 + n_samples + 2 * i;
    return data[at] | (static_cast<uint32_t>(data[at + 1]) << 8);
}

// One haploid target sample whose only kept states at shared marker 0 are reference haplotypes 0
// (carrying ALT at the marker imputed) and 1, with ALT share p.
struct HaploidWindow {
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;

    explicit HaploidWindow(float p) {
        params.target_ploidy = 1;
        params.bgen_bits = 16;
        params.out_compression = 0;
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->target_ploidy = 1;
        window->n_targ_samples = 1;
        window->n_targ_haps = 1;
        window->n_ref_haps = 2;
        window->n_common = 2;
        window->prob_sets.push_back(new probability_set(2, 1));
        const int states[] = {0, 1};
        const float probs[] = {p, 1.0f - p};
        window->prob_sets[0]->setCell(0, 0, 2, states, probs, probs);
    }
};

// An ALT share whose haploid genotype rounds to 0.986 and 0.015: the three-decimal values of the
// VCF output, which add up to just over what the encoder takes for two values.
TEST(BgenHaploid, RoundedValuesThatSumPastTheToleranceAreEncodedAsDosageAndComplement) {
    HaploidWindow w(0x1.d7f40ep-7f);
    Bitset carriers;
    carriers.allocate(2);
    carriers.set(0, 1);
    KeptStates kept;
    kept.gather(*w.window, 0);
    MarkerImputer values(*w.window);
    values.impute_marker(0, 1.0f, carriers, kept);
    // What VCF output writes stays as it is.
    ASSERT_EQ(values.gp_buf, (std::vector<float>{0.986f, 0.015f}));
    ASSERT_EQ(values.ds_buf, (std::vector<float>{0.015f}));
    ASSERT_GT(static_cast<double>(values.gp_buf[0]) + values.gp_buf[1], 1.001 + 2 * std::ldexp(1.0, -52));

    genotype_writer writer(*w.window);
    genio::bgen::Context context;
    context.number_of_samples = 1;
    context.flags = genio::bgen::e_Layout2;
    std::vector<genio::byte_t> buffer1, buffer2;
    const auto block = writer.encode_bgen_block(context, values.gp_buf, buffer1, buffer2);
    const std::vector<genio::byte_t> data(block.first + 4, block.second);  // after the length word
    ASSERT_EQ(data.size(), 10u + 1u + 2u);
    EXPECT_EQ(data[8], 1);  // ploidy 1, not missing
    // P(no ALT) = 1 - 0.015: 0.985 x 65535 = 64551.975 is stored as 64552.
    EXPECT_EQ(stored_ref(data, 1, 0), 64552u);
}

// A whole haploid run: the BGEN file's dosage of every sample at every marker is the DS of the VCF
// output of the same run, to the precision of its 16 bits.
TEST(BgenHaploid, DosagesAreThoseOfTheVcfOutput) {
    RunFixture f(".bcf", true);
    const std::string vcf = f.dir.file("hap.vcf.gz");
    const std::string bgen = f.dir.file("hap.bgen");
    const auto vcf_run = run_vantral(plus(f.args(vcf), {"--haploid"}));
    ASSERT_EQ(vcf_run.exit_code, 0) << vcf_run.out;
    const auto bgen_run = run_vantral(plus(f.args(bgen), {"--haploid", "--bgen-bits", "16", "--bgen-compr", "no"}));
    ASSERT_EQ(bgen_run.exit_code, 0) << bgen_run.out;

    const std::vector<apptest::OutRecord> records = apptest::read_output(vcf);
    const apptest::BgenFile file = apptest::read_bgen(bgen);
    ASSERT_EQ(file.blocks.size(), records.size());
    std::size_t uncertain = 0;
    for (std::size_t m = 0; m < records.size(); ++m) {
        ASSERT_EQ(file.positions[m], records[m].pos);
        for (std::size_t i = 0; i < RunFixture::n_targ_samples; ++i) {
            const double ds = records[m].ds[i];
            const double bgen_ds = 1.0 - stored_ref(file.blocks[m], RunFixture::n_targ_samples, i) / 65535.0;
            EXPECT_NEAR(bgen_ds, ds, 1.0 / 65535) << records[m].pos << " sample " << i;
            if (ds > 0.0 && ds < 1.0) ++uncertain;
        }
    }
    EXPECT_GT(uncertain, 10u);  // imputed dosages, not only typed 0 and 1
}

// An identifier the format cannot hold ends the run: the error names the marker, the file and
// what is wrong, not the bare type of the library's error.
TEST(BgenEncoderErrors, NameTheMarkerTheFileAndTheReason) {
    RunFixture f;
    std::vector<testsupport::Record> records = f.panelRecords();
    const uint32_t pos = RunFixture::first_pos + 41 * RunFixture::spacing;  // a panel-only marker of the region
    std::string key;
    for (testsupport::Record& r : records)
        if (r.pos == pos) {
            r.id = std::string(70000, 'x');
            key = std::to_string(pos) + "_" + r.ref + "_" + r.alt;
        }
    ASSERT_FALSE(key.empty());
    testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples), records);
    for (const char* threads : {"1", "4"}) {
        const std::string out = f.dir.file(std::string("t") + threads + ".bgen");
        const auto run = run_vantral(plus(f.args(out), {"--threads", threads}));
        EXPECT_EQ(run.exit_code, 1) << run.out;
        EXPECT_NE(run.out.find("ERROR: Could not encode marker " + key + " for [" + out +
                               "]: The RSID is 70000 bytes long, more than the 65535 bytes a BGEN file allows.\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("ERROR: BGenError"), std::string::npos);
    }
}

}  // namespace
