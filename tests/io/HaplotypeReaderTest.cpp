// The window read of VCF/BCF inputs: how markers are sorted into shared, reference-only and
// target-only, the ploidy of the panel and of the target, and the genotype values a record
// may hold. Failures that stop the read for a whole file are in WindowReadFailureTest.cpp.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/GenotypeDecoding.h"
#include "io/IoFixture.h"

using namespace iotest;

namespace {

// Panel R1..R3 and target T1, T2, all diploid. The target record at 200 has another ALT
// than the panel's; 300 (panel) and 250 (target) are multi-allelic.
FileSpec classificationPanel() {
    return {{"R1", "R2", "R3"},
            {{100, "A", "G", phased({1, 0, 0, 1, 1, 1}), "rs100"},
             {200, "C", "T", phased({0, 0, 1, 0, 0, 1}), "rs200"},
             {300, "G", "A,C", phased({0, 1, 2, 0, 0, 0})},
             {400, "T", "C", phased({0, 0, 0, 0, 0, 0})},
             {500, "A", "G", phased({0, 1, 1, 1, 0, 0})}}};
}

FileSpec classificationTarget() {
    return {{"T1", "T2"},
            {{100, "A", "G", phased({0, 1, 1, 0})},
             {200, "C", "A", phased({1, 1, 0, 0}), "t200"},
             {250, "G", "T,C", phased({0, 2, 1, 0})},
             {350, "T", "G", phased({1, 0, 0, 1}), "t350"},
             {500, "A", "G", phased({1, 1, 0, 1})}}};
}

class ClassificationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ClassificationTest, MergesSharedReferenceOnlyAndTargetOnlyMarkers) {
    WindowFixture f;
    f.writeInputs(classificationTarget(), classificationPanel(), GetParam());
    f.setRegion(150, 450);
    f.read();
    const WindowData& w = *f.window;

    EXPECT_EQ(w.n_ref_samples, 3);
    EXPECT_EQ(w.n_targ_samples, 2);
    EXPECT_EQ(w.ref_sample_names, (std::vector<std::string>{"R1", "R2", "R3"}));
    EXPECT_EQ(w.targ_sample_names, (std::vector<std::string>{"T1", "T2"}));
    EXPECT_EQ(w.ref_ploidy, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(w.n_ref_haps, 6);
    EXPECT_EQ(w.n_targ_haps, 4);
    EXPECT_EQ(w.n_ref_haploid, 0);
    EXPECT_EQ(w.n_ref_diploid, 3);

    // The multi-allelic records of either file leave no trace; 200 gives two markers.
    EXPECT_EQ(w.n_markers, 6);
    EXPECT_EQ(w.n_common, 2);
    EXPECT_EQ(w.n_targ_only, 2);
    const std::vector<MarkerInfo>& list = w.markers.mMarkers;
    ASSERT_EQ(list.size(), 6u);
    std::vector<std::pair<std::string, int>> typed;
    for (const MarkerInfo& m : list) typed.emplace_back(m.getMarkerID(), m.type);
    EXPECT_EQ(typed[0], (std::pair<std::string, int>{"100_A_G", 2}));
    EXPECT_EQ(typed[3], (std::pair<std::string, int>{"350_T_G", 1}));
    EXPECT_EQ(typed[4], (std::pair<std::string, int>{"400_T_C", 0}));
    EXPECT_EQ(typed[5], (std::pair<std::string, int>{"500_A_G", 2}));
    // Same position, other ALT: a reference-only and a target-only marker, in either order.
    std::vector<std::pair<std::string, int>> at200(typed.begin() + 1, typed.begin() + 3);
    std::sort(at200.begin(), at200.end());
    EXPECT_EQ(at200, (std::vector<std::pair<std::string, int>>{{"200_C_A", 1}, {"200_C_T", 0}}));
    EXPECT_EQ(list[0].id, "rs100");
    EXPECT_EQ(list[3].id, "t350");

    ASSERT_EQ(f.reader->common_markers.size(), 2u);
    EXPECT_EQ(f.reader->common_markers[0].getMarkerID(), "100_A_G");
    EXPECT_EQ(f.reader->common_markers[1].getMarkerID(), "500_A_G");
    ASSERT_EQ(f.reader->target_only_markers.size(), 2u);
    EXPECT_EQ(f.reader->target_only_markers[0].getMarkerID(), "200_C_A");
    EXPECT_EQ(f.reader->target_only_markers[1].getMarkerID(), "350_T_G");
    EXPECT_EQ(w.common.marker_index, (std::vector<int>{0, 5}));
    EXPECT_TRUE(w.targ_only.marker_index.empty());

    // Counts rounded up to multiples of 8: 2 x (6 + 4) and 2 x 4.
    const Bitmatrix& common = w.common.matrix;
    EXPECT_EQ(common.n_rows, 8u);
    EXPECT_EQ(common.n_cols, 16u);
    EXPECT_EQ(common.n_bytes, 16u);
    const Bitmatrix& targ = w.targ_only.matrix;
    EXPECT_EQ(targ.n_rows, 8u);
    EXPECT_EQ(targ.n_cols, 8u);
    EXPECT_EQ(targ.n_bytes, 8u);

    // Reference columns first, then target column H + t, most significant bit first.
    const std::vector<unsigned char> common_bytes(common.data, common.data + common.n_bytes);
    EXPECT_EQ(common_bytes, (std::vector<unsigned char>{0x9D, 0x80, 0x73, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    const std::vector<unsigned char> targ_bytes(targ.data, targ.data + targ.n_bytes);
    EXPECT_EQ(targ_bytes, (std::vector<unsigned char>{0xC0, 0x90, 0, 0, 0, 0, 0, 0}));

    // Region 150-450: merged 200..400; no shared marker inside (an empty range, no error).
    EXPECT_EQ(w.markers.imp_first, 1);
    EXPECT_EQ(w.markers.imp_last, 4);
    EXPECT_EQ(w.common.imp_first, 1);
    EXPECT_EQ(w.common.imp_last, 0);
    EXPECT_EQ(w.targ_only.imp_first, 0);
    EXPECT_EQ(w.targ_only.imp_last, 1);
}

// The buffered region holds the records whose position lies in it, whatever they span: not a
// deletion that starts before it and reaches in, but an indel at its last position that reaches
// past its end, in both files.
TEST_P(ClassificationTest, TheRegionHoldsTheRecordsThatStartInIt) {
    const std::string spanning = "A" + std::string(20, 'C');
    WindowFixture f;
    f.writeInputs({{"T1"},
                   {{90, spanning, "A", phased({1, 0})},
                    {150, "A", "G", phased({0, 1})},
                    {200, "AC", "A", phased({1, 1})},
                    {201, "A", "G", phased({1, 0})}}},
                  {{"R1"},
                   {{90, spanning, "A", phased({0, 1})},
                    {100, "A", "G", phased({1, 0})},
                    {150, "A", "G", phased({1, 1})},
                    {200, "AC", "A", phased({0, 1})},
                    {200, "A", "ATT", phased({1, 0})},
                    {201, "A", "G", phased({0, 0})}}},
                  GetParam());
    f.params.buffer_region_text = "20:100-200";
    f.setRegion(100, 200);
    f.read();
    EXPECT_EQ(f.markerKeys(), (std::vector<std::string>{"100_A_G", "150_A_G", "200_AC_A", "200_A_ATT"}));
    EXPECT_EQ(f.window->n_common, 2);
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, ClassificationTest, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

TEST(ReferencePloidy, OneValuePerSampleMakesThePanelHaploidAfterASkippedMultiAllelicRecord) {
    WindowFixture f;
    // The first panel record is multi-allelic with three values per sample: it must not fix
    // the ploidy (it would fail the rule), the first biallelic record does.
    const std::vector<int32_t> triploid = {allele_unphased(0), allele_phased(1), allele_phased(2),
                                           allele_unphased(1), allele_phased(0), allele_phased(0)};
    f.writeInputs({{"T1"}, {{100, "A", "G", phased({0, 1})}, {200, "C", "T", phased({1, 1})}}},
                  {{"R1", "R2"},
                   {{90, "A", "C,G", triploid},
                    {100, "A", "G", phased({1, 0}, 1)},
                    {200, "C", "T", phased({0, 1}, 1)}}});
    f.read();
    const WindowData& w = *f.window;
    EXPECT_EQ(w.ref_ploidy, (std::vector<int>{1, 1}));
    EXPECT_EQ(w.n_ref_haps, 2);
    EXPECT_EQ(w.n_ref_haploid, 2);
    EXPECT_EQ(w.n_ref_diploid, 0);
    EXPECT_EQ(w.n_markers, 2);
    EXPECT_EQ(rowBits(w.common.matrix, 0, 0, 4), "1001");
    EXPECT_EQ(rowBits(w.common.matrix, 1, 0, 4), "0111");
}

TEST(ReferencePloidy, PaddedSampleAtTheFirstRecordStaysHaploid) {
    WindowFixture f;
    f.writeInputs({{"T1", "T2"},
                   {{100, "A", "G", samples_gt({dip(0, 0), dip(1, 0)})},
                    {200, "C", "T", samples_gt({dip(1, 0), dip(0, 1)})},
                    {250, "G", "A", samples_gt({dip(0, 1), dip(1, 1)})}}},
                  {{"R1", "R2", "R3"},
                   {{100, "A", "G", samples_gt({dip(0, 1), hap_padded(1), dip(1, 1)})},
                    {200, "C", "T", samples_gt({dip(1, 0), hap_padded(0), dip(0, 1)})},
                    {250, "G", "A", samples_gt({dip(1, 1), hap_padded(1), dip(0, 0)})}}});
    f.read();
    const WindowData& w = *f.window;
    EXPECT_EQ(w.ref_ploidy, (std::vector<int>{2, 1, 2}));
    EXPECT_EQ(w.n_ref_haps, 5);
    EXPECT_EQ(w.n_ref_haploid, 1);
    EXPECT_EQ(w.n_ref_diploid, 2);
    EXPECT_EQ(w.common.matrix.n_cols, 16u);
    // R2 gives one column.
    EXPECT_EQ(rowBits(w.common.matrix, 0, 0, 9), "011110010");
    EXPECT_EQ(rowBits(w.common.matrix, 1, 0, 9), "100011001");
    EXPECT_EQ(rowBits(w.common.matrix, 2, 0, 9), "111000111");
}

// A panel sample whose ploidy at a later record differs from the one fixed at the first record
// would be read with a made-up or a lost allele: the run stops naming the sample and the marker.
TEST(ReferencePloidy, ASampleWhosePloidyChangesStopsTheRun) {
    struct Case {
        std::vector<int32_t> first;
        std::vector<int32_t> later;
        std::string message;
    };
    const std::string prefix = "Error reading reference haplotypes for marker: 200_C_T. The ploidy of sample ";
    const std::vector<int32_t> r3_triploid = {allele_unphased(0), allele_phased(1), bcf_int32_vector_end,
                                              allele_unphased(1), bcf_int32_vector_end, bcf_int32_vector_end,
                                              allele_unphased(1), allele_phased(0), allele_phased(1)};
    const std::vector<Case> cases = {
        {samples_gt({dip(0, 1), hap_padded(1), dip(1, 1)}), samples_gt({hap_padded(1), hap_padded(0), dip(0, 1)}),
         prefix + "R1 changes from 2 at the first record of the panel to 1."},
        {samples_gt({dip(0, 1), hap_padded(1), dip(1, 1)}), samples_gt({dip(0, 1), dip(1, 1), dip(0, 1)}),
         prefix + "R2 changes from 1 at the first record of the panel to 2."},
        {samples_gt({dip(0, 1), hap_padded(1), dip(1, 1)}), r3_triploid,
         prefix + "R3 changes from 2 at the first record of the panel to 3."},
        {phased({1, 0, 1}, 1), samples_gt({hap_padded(1), dip(0, 1), hap_padded(0)}),
         prefix + "R2 changes from 1 at the first record of the panel to 2."},
        {samples_gt({dip(0, 1), dip(1, 0), dip(1, 1)}), phased({1, 0, 1}, 1),
         prefix + "R1 changes from 2 at the first record of the panel to 1."},
    };
    for (const Case& c : cases) {
        WindowFixture f;
        f.writeInputs({{"T1"}, {{100, "A", "G", phased({0, 1})}, {200, "C", "T", phased({1, 1})}}},
                      {{"R1", "R2", "R3"}, {{100, "A", "G", c.first}, {200, "C", "T", c.later}}});
        EXPECT_EQ(f.readError(), c.message);
    }
}

// A BCF can hold GT values that no genotype writes (the integer missing value): in the panel
// they are no allele, whatever the path the record is decoded by.
TEST(ReferencePloidy, MalformedGenotypeValueIsMissingData) {
    for (const bool mixed : {false, true}) {
        WindowFixture f;
        const std::vector<int32_t> second = mixed ? hap_padded(1) : dip(1, 1);
        f.writeInputs({{"T1"}, {{100, "A", "G", phased({0, 1})}, {200, "C", "T", phased({1, 1})}}},
                      {{"R1", "R2"},
                       {{100, "A", "G", samples_gt({dip(0, 1), second})},
                        {200, "C", "T", samples_gt({{bcf_int32_missing, allele_phased(1)}, second})}}},
                      ".bcf");
        EXPECT_EQ(f.readError(), "Error reading reference haplotypes for marker: 200_C_T. GT field contains missing data.")
            << (mixed ? "mixed ploidy" : "one ploidy");
    }
}

// A FORMAT column with an empty key leaves GT with a type htslib does not expect, on which its
// decoder would end the process: that is a record without usable GT values, in either file.
TEST(GenotypeDecoding, GenotypeFieldOfAnUnexpectedTypeIsOneWithoutValues) {
    const std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=20,length=1000000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t";
    const std::string good = "20\t100\t.\tA\tG\t.\t.\t.\tGT\t0|1\n";
    const std::string odd = "20\t200\t.\tC\tT\t.\t.\t.\t:GT\t0|1\n";
    const std::string fine = "20\t200\t.\tC\tT\t.\t.\t.\tGT\t1|1\n";
    for (const bool panel : {true, false}) {
        WindowFixture f;
        f.params.ref_file = f.dir.file("ref.vcf.gz");
        f.params.target_file = f.dir.file("target.vcf.gz");
        testsupport::write_indexed_text(f.params.ref_file, header + "R1\n" + good + (panel ? odd : fine));
        testsupport::write_indexed_text(f.params.target_file, header + "T1\n" + good + (panel ? fine : odd));
        EXPECT_EQ(f.readError(), panel ? "Error reading reference haplotypes for marker: 200_C_T. GT field holds no values."
                                       : "Found missing data / ploidy problem in the target panel: 200_C_T");
    }
}

TEST(ReferencePloidyDeathTest, ThreeValuesPerSampleEndTheRun) {
    WindowFixture f;
    const std::vector<int32_t> triploid = {allele_unphased(0), allele_phased(1), allele_phased(0),
                                           allele_unphased(1), allele_phased(1), allele_phased(0)};
    f.writeInputs({{"T1"}, {{100, "A", "G", phased({0, 1})}}}, {{"R1", "R2"}, {{100, "A", "G", triploid}}});
    // The message is printed on standard output; send it where the death test looks.
    EXPECT_EXIT(
        {
            if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) std::abort();
            f.read();
        },
        ::testing::ExitedWithCode(1), "Max ploidy of the reference panel cannot be set to neither 1 or 2.");
}

// With --haploid, a sample that holds two different alleles would lose the second. At a shared
// marker it is named as a heterozygous call; at a target-only marker, where a haploid target
// must hold one value per sample, the record is refused for its layout.
TEST(TargetPloidy, DiploidTargetReadAsHaploidStopsAtItsFirstRecord) {
    for (const bool shared_first : {true, false}) {
        WindowFixture f;
        f.params.target_ploidy = 1;
        f.writeInputs({{"T1", "T2"},
                       {{100, "A", "G", phased({0, 1, 1, 0})},
                        {150, "G", "T", phased({1, 1, 0, 1})},
                        {200, "C", "T", phased({1, 1, 0, 1})}}},
                      {{"R1"}, {{shared_first ? 100u : 200u, shared_first ? "A" : "C", shared_first ? "G" : "T",
                                 phased({1, 1})}}});
        EXPECT_EQ(f.readError(),
                  shared_first
                      ? "Error reading target haplotypes for marker: 100_A_G. Sample T1 holds two different alleles "
                        "(0|1) where the target is haploid (--haploid): correct the call, or impute the samples that "
                        "hold two alleles as diploid, without --haploid."
                      : "Found missing data / ploidy problem in the target panel: 100_A_G. The record holds 2 GT "
                        "values per sample where the target is haploid (--haploid), sample T1 holding 2 alleles; a "
                        "marker that the panel does not hold needs exactly one per sample. Write the haploid samples "
                        "with one value each, for example as VCF text.")
            << (shared_first ? "shared" : "target-only") << " first";
    }
}

// Records wider than a haploid target's samples hold padding after each sample's allele, or
// the allele twice (a pseudo-diploid call, phased or not): read under --haploid as that
// allele, with the warning that the file's records are laid out for two.
TEST(TargetPloidy, HaploidTargetInWiderRecordsIsReadWithAWarning) {
    const std::vector<int32_t> twice_alt = {allele_unphased(1), allele_phased(1)};
    const std::vector<int32_t> twice_ref_unphased = {allele_unphased(0), allele_unphased(0)};
    for (const bool pseudo_diploid : {false, true}) {
        SCOPED_TRACE(pseudo_diploid ? "pseudo-diploid" : "padded");
        WindowFixture f;
        f.params.target_ploidy = 1;
        const std::vector<int32_t> alt = pseudo_diploid ? twice_alt : hap_padded(1);
        const std::vector<int32_t> ref = pseudo_diploid ? twice_ref_unphased : hap_padded(0);
        f.writeInputs({{"T1", "T2"},
                       {{100, "A", "G", samples_gt({alt, ref})}, {200, "C", "T", samples_gt({ref, alt})}}},
                      {{"R1"}, {{100, "A", "G", phased({1, 1})}, {200, "C", "T", phased({0, 0})}}}, ".bcf");
        StdoutCapture out;
        f.read();
        EXPECT_NE(out.text().find("WARNING: \x1b[0mFirst variant: ploidy main file is different from ploidy assumed "
                                  "by Vantral [2/1]. Please check input file."),
                  std::string::npos)
            << out.text();
        const WindowData& w = *f.window;
        EXPECT_EQ(w.n_targ_haps, 2);
        EXPECT_EQ(rowBits(w.common.matrix, 0, 0, 4), "1110");
        EXPECT_EQ(rowBits(w.common.matrix, 1, 0, 4), "0001");
    }
}

// Three alleles are no call of a haploid sample, the same allele or not.
TEST(TargetPloidy, SampleWithThreeAllelesInAHaploidTargetStops) {
    WindowFixture f;
    f.params.target_ploidy = 1;
    f.writeInputs({{"T1", "T2"},
                   {{100, "A", "G",
                     {allele_unphased(1), vector_end(), vector_end(), allele_unphased(0), allele_phased(0),
                      allele_phased(0)}}}},
                  {{"R1"}, {{100, "A", "G", phased({1, 1})}}}, ".bcf");
    EXPECT_EQ(f.readError(), "Found missing data / ploidy problem in the target panel: 100_A_G. Sample T2 holds 3 "
                             "alleles where the target is haploid (--haploid).");
}

TEST(TargetPloidy, HaploidTargetAssumedDiploidStopsAtTheFirstSharedMarker) {
    WindowFixture f;
    f.writeInputs({{"T1", "T2"}, {{100, "A", "G", phased({0, 1}, 1)}}}, {{"R1"}, {{100, "A", "G", phased({1, 1})}}});
    EXPECT_EQ(f.readError(), "Found missing data / ploidy problem in the target panel: 100_A_G. The record holds 1 GT "
                             "value per sample where the target is diploid: a haploid target is imputed with "
                             "--haploid.");
}

// A record at 200 whose GT breaks one rule, after a good first record at 100.
struct GenotypeCase {
    const char* name;
    std::vector<int32_t> ref_gt;     // R1, R2, R3
    std::vector<int32_t> target_gt;  // T1, T2
    std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GenotypeCase& c, std::ostream* os) { *os << c.name; }

class GenotypeFailureTest : public ::testing::TestWithParam<GenotypeCase> {};

TEST_P(GenotypeFailureTest, StopsWithTheMessageNamingTheMarker) {
    const GenotypeCase& c = GetParam();
    WindowFixture f;
    f.writeInputs({{"T1", "T2"}, {{100, "A", "G", phased({0, 1, 1, 0})}, {200, "C", "T", c.target_gt}}},
                  {{"R1", "R2", "R3"}, {{100, "A", "G", phased({1, 0, 0, 1, 1, 1})}, {200, "C", "T", c.ref_gt}}});
    EXPECT_EQ(f.readError(), c.message);
}

const std::vector<int32_t> kGoodRef = phased({0, 1, 1, 0, 0, 0});
const std::vector<int32_t> kGoodTarget = phased({1, 0, 0, 1});
const std::string kRefPrefix = "Error reading reference haplotypes for marker: 200_C_T. ";
const std::string kTargetPrefix = "Error reading target haplotypes for marker: 200_C_T. ";
const std::string kOnlyRefAndAlt = ", but a biallelic record has only alleles 0 (REF) and 1 (ALT).";

INSTANTIATE_TEST_SUITE_P(
    Rules, GenotypeFailureTest,
    ::testing::Values(
        GenotypeCase{"ref_missing", samples_gt({dip(0, 1), {allele_missing(), allele_missing()}, dip(0, 0)}),
                     kGoodTarget, kRefPrefix + "GT field contains missing data."},
        GenotypeCase{"ref_lone_missing", samples_gt({dip(0, 1), dip(1, 1), {allele_missing(), vector_end()}}),
                     kGoodTarget, kRefPrefix + "GT field contains missing data."},
        GenotypeCase{"ref_unphased", samples_gt({dip(0, 1), dip(1, 1), {allele_unphased(0), allele_unphased(1)}}),
                     kGoodTarget, kRefPrefix + "Marker is not phased for sample R3."},
        GenotypeCase{"ref_third_allele", samples_gt({dip(0, 1), dip(1, 1), {allele_unphased(2), allele_phased(0)}}),
                     kGoodTarget, kRefPrefix + "Sample R3 holds allele 2" + kOnlyRefAndAlt},
        GenotypeCase{"target_third_allele", kGoodRef, samples_gt({dip(0, 1), dip(1, 2)}),
                     kTargetPrefix + "Sample T2 holds allele 2" + kOnlyRefAndAlt},
        GenotypeCase{"target_missing", kGoodRef, samples_gt({dip(0, 1), {allele_unphased(1), allele_missing()}}),
                     kTargetPrefix + "GT field contains missing data."},
        GenotypeCase{"target_unphased", kGoodRef, samples_gt({dip(0, 1), {allele_unphased(1), allele_unphased(0)}}),
                     kTargetPrefix + "Marker is not phased for sample T2."},
        GenotypeCase{"ref_without_gt", {}, kGoodTarget, kRefPrefix + "GT field holds no values."},
        GenotypeCase{"ref_fewer_values_than_ploidy", phased({0, 1, 1}, 1), kGoodTarget,
                     kRefPrefix + "The ploidy of sample R1 changes from 2 at the first record of the panel to 1."},
        GenotypeCase{"target_without_gt", kGoodRef, {},
                     "Found missing data / ploidy problem in the target panel: 200_C_T"},
        GenotypeCase{"target_haploid_sample", kGoodRef, samples_gt({dip(0, 1), hap_padded(1)}),
                     kTargetPrefix +
                         "Sample T2 holds 1 allele where the target is diploid: haploid and diploid samples are "
                         "imputed as separate targets (--haploid for the haploid ones)."},
        // Four values a sample, a whole multiple of the target's haplotypes: T1 padded, T2 0|1|1|1.
        GenotypeCase{"target_sample_with_four_alleles", kGoodRef,
                     {allele_unphased(0), allele_phased(1), vector_end(), vector_end(), allele_unphased(0),
                      allele_phased(1), allele_phased(1), allele_phased(1)},
                     "Found missing data / ploidy problem in the target panel: 200_C_T"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values a BCF target sample may hold that are no allele: a GT dropped from the sample's column
// (htslib's integer missing value, then padding) and padding alone. Either would read REF.
TEST(TargetGenotype, SampleHoldingNoAlleleIsMissingData) {
    for (const std::vector<int32_t>& none : {std::vector<int32_t>{bcf_int32_missing, vector_end()},
                                             std::vector<int32_t>{vector_end(), vector_end()}}) {
        WindowFixture f;
        f.writeInputs({{"T1", "T2"}, {{100, "A", "G", phased({0, 1, 1, 0})}, {200, "C", "T", samples_gt({dip(0, 1), none})}}},
                      {{"R1"}, {{100, "A", "G", phased({1, 1})}, {200, "C", "T", phased({0, 0})}}}, ".bcf");
        EXPECT_EQ(f.readError(), kTargetPrefix + "GT field contains missing data.") << none[0];
    }
}

TEST(GenotypeDecoding, FollowsTheMissingPhaseAndAlleleRules) {
    using vcf_input::decodeAllele;
    EXPECT_EQ(decodeAllele(allele_unphased(0), false), 0);
    EXPECT_EQ(decodeAllele(allele_unphased(1), false), 1);  // the first allele's phase is not tested
    EXPECT_EQ(decodeAllele(allele_phased(1), true), 1);
    // Only REF and ALT: a third allele in a biallelic record is refused, whatever its phase.
    EXPECT_EQ(decodeAllele(allele_phased(2), true), vcf_input::kOtherAllele);
    EXPECT_EQ(decodeAllele(allele_unphased(2), false), vcf_input::kOtherAllele);
    EXPECT_EQ(decodeAllele(allele_unphased(2), true), vcf_input::kOtherAllele);
    EXPECT_EQ(decodeAllele(allele_phased(62), false), vcf_input::kOtherAllele);
    EXPECT_EQ(decodeAllele(allele_unphased(0), true), vcf_input::kUnphased);
    EXPECT_EQ(decodeAllele(allele_missing(), false), vcf_input::kMissing);
    EXPECT_EQ(decodeAllele(bcf_gt_phased(-1), true), vcf_input::kMissing);
    // No allele either: htslib's integer missing value, and padding read where an allele must be.
    EXPECT_EQ(decodeAllele(bcf_int32_missing, false), vcf_input::kMissing);
    EXPECT_EQ(decodeAllele(vector_end(), true), vcf_input::kMissing);
}

}  // namespace
