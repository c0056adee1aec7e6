// The output stage's per-marker arithmetic on hand-made posteriors, and its walk over a
// window that disagrees with the files it re-reads.
#include "io/genotype_writer.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "engine/probability_set.h"
#include "support/TestSupport.h"
#include "utils/Exception.h"

namespace {

// A window of n samples over 4 reference haplotypes with one shared marker (index 0) whose
// kept states are given per haplotype of each sample.
struct HandWindow {
    // The WindowData constructor receives params after target_ploidy is set, and the window's own
    // target_ploidy is then also set directly.
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;
    // One bit per reference haplotype, set where that haplotype carries ALT at the marker being
    // imputed.
    Bitset bits;

    HandWindow(int n_samples, int ploidy) {
        params.target_ploidy = ploidy;
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->target_ploidy = ploidy;
        window->n_targ_samples = n_samples;
        window->n_targ_haps = n_samples * ploidy;
        window->n_ref_haps = 4;
        window->n_common = 2;
        // One probability_set per sample, each sized for the two shared markers and the given
        // ploidy.
        for (int i = 0; i < n_samples; ++i) window->prob_sets.push_back(new probability_set(2, ploidy));
        bits.allocate(4);
    }

    // Stores the kept reference states of one haplotype at a shared marker, with their posteriors
    // there (probs) and at the next shared marker (next). setCell reads states.size() entries from
    // each vector, so all three must be at least that long.
    void keep(int sample, int hap, int marker, const std::vector<int>& states, const std::vector<float>& probs,
              const std::vector<float>& next) {
        window->prob_sets[sample]->setCell(hap, marker, states.size(), states.data(), probs.data(), next.data());
    }

    void alt_carriers(const std::vector<int>& haps) {
        // Clearing first makes each call replace the carrier set rather than add to it.
        bits.clear();
        for (const int h : haps) bits.set(h, 1);
    }
};

// No kept state is haplotype 3, so p = 0 on both haplotypes. Each then gets q = 1 × 0.0001 =
// 0.0001, which rounds to 0 for output.
TEST(ImputeMarker, NoKeptStateCarriesAlt) {
    HandWindow w(1, 2);
    w.keep(0, 0, 0, {0, 1}, {0.6f, 0.4f}, {0.5f, 0.5f});
    w.keep(0, 1, 0, {2}, {1.0f}, {1.0f});
    w.alt_carriers({3});
    genotype_writer writer(*w.window);
    writer.impute_marker(0, 0.5f, w.bits);
    // 3 and 5 are htslib's phased encodings of allele 0 and allele 1.
    EXPECT_EQ(writer.gt_buf, (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(writer.ds_buf[0], 0.0f);
    EXPECT_EQ(writer.gp_buf, (std::vector<float>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(writer.ap1_buf[0], 0.0f);
    EXPECT_EQ(writer.ap2_buf[0], 0.0f);
    // The unrounded dosage (about 0.0002) still enters the sums.
    EXPECT_NEAR(writer.sum_dosage, 0.0002f, 1e-6f);
    EXPECT_GT(writer.sum_dosage, 0.0f);
}

// Carriers 0 and 1 cover every kept state, so p = 1 on each haplotype whatever weight 0.3 mixes. q
// = 0.9999 then rounds to 1.
TEST(ImputeMarker, EveryKeptStateCarriesAlt) {
    HandWindow w(1, 2);
    w.keep(0, 0, 0, {0, 1}, {0.25f, 0.75f}, {0.5f, 0.5f});
    w.keep(0, 1, 0, {1}, {1.0f}, {1.0f});
    w.alt_carriers({0, 1});
    genotype_writer writer(*w.window);
    writer.impute_marker(0, 0.3f, w.bits);
    EXPECT_EQ(writer.gt_buf, (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(writer.ds_buf[0], 2.0f);
    EXPECT_EQ(writer.gp_buf, (std::vector<float>{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(writer.ap1_buf[0], 1.0f);
    EXPECT_EQ(writer.ap2_buf[0], 1.0f);
}

// Weight 1 uses this marker's posteriors alone. Sample 0 has p = 0.5 exactly and stays REF, while
// sample 1's first haplotype at the next float above 0.5 turns ALT, so the cut is strictly above
// 0.5.
TEST(ImputeMarker, HalfIsReferenceAndJustAboveIsAlt) {
    HandWindow w(2, 2);
    const float above = std::nextafter(0.5f, 1.0f);
    w.keep(0, 0, 0, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f});
    w.keep(0, 1, 0, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f});
    w.keep(1, 0, 0, {0, 1}, {above, 1.0f - above}, {above, 1.0f - above});
    w.keep(1, 1, 0, {1}, {1.0f}, {1.0f});
    w.alt_carriers({0});
    genotype_writer writer(*w.window);
    writer.impute_marker(0, 1.0f, w.bits);
    EXPECT_EQ(writer.gt_buf[0], 3);
    EXPECT_EQ(writer.gt_buf[1], 3);
    // q = 0.5 × 0.0001 + 0.5 × 0.9999 = 0.5.
    EXPECT_EQ(writer.ap1_buf[0], 0.5f);
    EXPECT_EQ(writer.gt_buf[2], 5);
    EXPECT_EQ(writer.gt_buf[3], 3);
}

// A single haplotype with q = 0.5 adds 0.5 to the expected-square sum, not 0.25.
TEST(ImputeMarker, HaploidHalfGivesHalfDosage) {
    HandWindow w(1, 1);
    w.keep(0, 0, 0, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f});
    w.alt_carriers({1});
    genotype_writer writer(*w.window);
    writer.impute_marker(0, 0.5f, w.bits);
    EXPECT_EQ(writer.gt_buf, std::vector<int32_t>{3});
    EXPECT_EQ(writer.ds_buf[0], 0.5f);
    EXPECT_EQ(writer.gp_buf, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(writer.sum_expected_sq, 0.5f);
}

TEST(ImputeMarker, InterpolatesBetweenThisMarkerAndTheNext) {
    HandWindow w(1, 1);
    w.keep(0, 0, 0, {0, 2}, {0.8f, 0.2f}, {0.4f, 0.6f});
    w.alt_carriers({0});
    genotype_writer writer(*w.window);
    writer.impute_marker(0, 0.75f, w.bits);  // p = 0.75 * 0.8 + 0.25 * 0.4 = 0.7
    const float p = 0.75f * 0.8f + 0.25f * 0.4f;
    // q pulls p slightly toward 1 - p: 0.3 × 0.0001 + 0.7 × 0.9999 = 0.69996, which rounds to 0.7
    // at three decimals.
    const float q = std::fabs(1.0f - p) * 0.0001f + p * 0.9999f;
    EXPECT_EQ(writer.ap1_buf[0], roundf(1000.0f * q) / 1000.0f);
    EXPECT_EQ(writer.gt_buf[0], 5);
}

TEST(ImputeMarker, BeforeTheFirstSharedMarkerUsesItsPosteriorsAlone) {
    HandWindow w(1, 2);
    w.keep(0, 0, 0, {0}, {1.0f}, {0.0f});
    w.keep(0, 1, 0, {1}, {1.0f}, {0.0f});
    w.alt_carriers({0, 1});
    genotype_writer writer(*w.window);
    // Index -1 with weight 0 reads marker 0's own posteriors (1.0), not its next values (0.0), so
    // both haplotypes are ALT.
    writer.impute_marker(-1, 0.0f, w.bits);
    EXPECT_EQ(writer.gt_buf, (std::vector<int32_t>{5, 5}));
    writer.impute_marker_border(0, w.bits, false);
    EXPECT_EQ(writer.gt_buf, (std::vector<int32_t>{3, 3}));
}

TEST(ImputeMarker, AfterTheLastSharedMarkerWeightZeroTakesItsNextValues) {
    HandWindow w(1, 1);
    w.keep(0, 0, 1, {3}, {1.0f}, {1.0f});  // the last shared marker is its own successor
    w.alt_carriers({3});
    genotype_writer writer(*w.window);
    // Index 1 is the last of the two shared markers. Weight 0 takes everything from the next
    // values, here 1.0 on a carrier.
    writer.impute_marker(1, 0.0f, w.bits);
    EXPECT_EQ(writer.gt_buf[0], 5);
}

TEST(AlleleFrequency, RoundingAndInfoScore) {
    HandWindow w(2, 2);
    genotype_writer writer(*w.window);
    writer.sum_dosage = 1.0f;  // AF = 0.25 over 4 haplotypes
    writer.sum_dosage_sq = 0.5f;
    writer.sum_expected_sq = 0.75f;
    // AF = sum_dosage / n_targ_haps = 1 / 4.
    const float af = writer.allele_frequency();
    EXPECT_EQ(af, 0.25f);
    // INFO = 1 - (0.75 - 0.5) / (4 × 0.25 × 0.75) = 1 - 1/3, rounded to 0.667.
    EXPECT_EQ(writer.info_score(af), roundf(1000.0f * (1.0f - 0.25f / (4.0f * 0.25f * 0.75f))) / 1000.0f);
    // At AF 0, 1 or NaN the denominator is zero or undefined, and the score is 1.
    EXPECT_EQ(writer.info_score(0.0f), 1.0f);
    EXPECT_EQ(writer.info_score(1.0f), 1.0f);
    EXPECT_EQ(writer.info_score(std::nanf("")), 1.0f);
    writer.sum_expected_sq = 10.0f;  // S3 - S2 beyond D AF (1 - AF)
    // With sum_expected_sq = 10 the ratio exceeds 1, and the negative score is held at 0.
    EXPECT_EQ(writer.info_score(af), 0.0f);
}

TEST(TypedMarkers, CarryTheirAllelesAndInformationOne) {
    HandWindow w(2, 2);
    w.params.out_gp = w.params.out_ap = true;
    Bitmatrix m;
    // Columns 0 to 3 are reference haplotypes and 4 to 7 the target's. The encoder reads row 0
    // from column 4 onward.
    m.allocate(1, 4 + 4);
    m.set(0, 4 + 1, 1);  // sample 0: 0|1
    m.set(0, 4 + 2, 1);  // sample 1: 1|1
    m.set(0, 4 + 3, 1);
    genotype_writer writer(*w.window);
    writer.encode_typed_marker(m, 0, 4);
    // Known alleles give one-hot genotype probabilities and haplotype probabilities equal to the
    // alleles, so INFO is 1.
    EXPECT_EQ(writer.gt_buf, (std::vector<int32_t>{3, 5, 5, 5}));
    EXPECT_EQ(writer.ds_buf, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(writer.gp_buf, (std::vector<float>{0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(writer.ap1_buf, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(writer.ap2_buf, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(writer.info_score(writer.allele_frequency()), 1.0f);
    // The BGEN path yields the same genotype probabilities.
    writer.encode_typed_marker_bgen(m, 0, 4);
    EXPECT_EQ(writer.gp_buf, (std::vector<float>{0, 1, 0, 0, 0, 1}));
}

TEST(MaxGenotype, FirstOfEqualMaximaWins) {
    HandWindow w(1, 2);
    genotype_writer writer(*w.window);
    const std::vector<std::pair<std::vector<float>, int>> cases = {
        {{0.2f, 0.5f, 0.3f}, 1}, {{0.4f, 0.4f, 0.2f}, 0}, {{0.1f, 0.1f, 0.8f}, 2}, {{0.3f, 0.3f, 0.3f}, 0}};
    for (const auto& [v, best] : cases) {
        const float a[3] = {v[0], v[1], v[2]};
        // Ties go to the lowest index, in both the array form and the three-argument form.
        EXPECT_EQ(writer.maxGt(a), best);
        EXPECT_EQ(writer.max3gt(v[0], v[1], v[2]), best);
    }
}

// A window read by hand for a region whose files say something else.
struct StreamWindow {
    testsupport::TempDir dir;
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;

    explicit StreamWindow(const std::vector<MarkerInfo>& markers) {
        params.ref_file = dir.file("ref.bcf");
        params.target_file = dir.file("targ.bcf");
        params.out_file = dir.file("out.vcf");
        params.out_format = VCF;
        params.out_compression = 0;
        // The region spans all three panel records.
        params.region_text = "20:1-1000";
        params.buffer_region = GenomicRange("20", 1, 1000);
        using testsupport::phased;
        testsupport::write_vcf(params.ref_file, {"R0", "R1"},
                               {{100, "A", "C", phased({0, 1, 1, 0})}, {200, "G", "T", phased({1, 1, 0, 0})},
                                {300, "C", "A", phased({0, 0, 0, 1})}});
        // The target holds only 200 G>T, the single shared marker.
        testsupport::write_vcf(params.target_file, {"T0"}, {{200, "G", "T", phased({1, 0})}});
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->n_ref_samples = 2;
        window->n_ref_haps = 4;
        window->ref_ploidy = {2, 2};
        window->n_targ_samples = 1;
        window->n_targ_haps = 2;
        window->targ_sample_names = {"T0"};
        // Marker fields are type, ID, position, REF and ALT. Type 2 marks the shared marker at
        // 200.
        window->markers.mMarkers = markers;
        window->n_markers = window->imp_n_markers = static_cast<int>(markers.size());
        window->interp_weight.assign(markers.size(), 0.5f);
        window->n_common = 1;
        window->imp_first_common = 0;
        window->imp_n_common = 1;
        // One row for the shared marker, with 4 reference and 2 target columns, all zero unless a
        // test sets them.
        window->common.matrix.allocate(1, 6);
        window->prob_sets.push_back(new probability_set(1, 2));
        const int state = 0;
        const float one = 1.0f;
        // Both target haplotypes keep reference haplotype 0 with posterior 1, at the shared marker
        // and its successor.
        for (int h = 0; h < 2; ++h) window->prob_sets[0]->setCell(h, 0, 1, &state, &one, &one);
    }

    std::string write_error() {
        genotype_writer writer(*window);
        ::testing::internal::CaptureStdout();
        try {
            // Re-reads both files and compares each streamed record with the in-memory marker list
            // in order.
            writer.writeGenotypesBCFAndImputeBCF();
        } catch (const Exception& e) {
            ::testing::internal::GetCapturedStdout();
            return e.what();
        }
        ::testing::internal::GetCapturedStdout();
        return "no error";
    }
};

TEST(OutputWalk, MarkerThePanelDoesNotReadAgainStopsTheRun) {
    // Memory says 100 A>G while the panel record is A>C, so the first marker already fails.
    StreamWindow w({{0, "a", 100, "A", "G"}, {2, "b", 200, "G", "T"}});
    EXPECT_EQ(w.write_error(),
              "Problem streaming the data. Streamed reference marker: 100_A_C is not aligned to marker in memory: 100_A_G");
}

TEST(OutputWalk, StreamEndingBeforeAMarkerStopsTheRun) {
    // The marker at 400 lies in the window, but neither file holds it.
    StreamWindow w({{0, "a", 100, "A", "C"}, {2, "b", 200, "G", "T"}, {0, "c", 300, "C", "A"}, {0, "d", 400, "C", "A"}});
    EXPECT_EQ(w.write_error(),
              "Problem streaming the data. The input files ended before marker 400_C_A of the imputed region was read again.");
}

TEST(OutputWalk, MatchingWindowIsWritten) {
    StreamWindow w({{0, "a", 100, "A", "C"}, {2, "b", 200, "G", "T"}, {0, "c", 300, "C", "A"}});
    // Column 4 is the first target haplotype, after the four reference columns.
    w.window->common.matrix.set(0, 4, 1);  // the target is 1|0 at the shared marker
    EXPECT_EQ(w.write_error(), "no error");
    const std::vector<std::string> lines = testsupport::read_lines(w.params.out_file);
    // The three records are the file's last lines, after the header.
    ASSERT_GE(lines.size(), 3u);
    // Reference haplotype 0 carries REF at 100, so each haplotype gets q = 0.0001. The dosage
    // rounds to 0, while AF = 0.0002 / 2 = 0.0001.
    EXPECT_EQ(lines[lines.size() - 3], "20\t100\ta\tA\tC\t.\tPASS\tIMP;AF=0.0001;INFO=0\tGT:DS\t0|0:0");
    // The typed call 1|0 at 200 gives AF 0.5 without the IMP flag.
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 26), "20\t200\tb\tG\tT\t.\tPASS\tAF=0.5");
}

}  // namespace
