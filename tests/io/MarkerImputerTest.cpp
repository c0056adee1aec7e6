// The output stage's per-marker arithmetic on hand-made posteriors: the values written for each
// sample, the allele frequency and information score, the kept states a marker reads, and the
// genotype call.
#include "io/MarkerImputer.h"

#include <cmath>
#include <memory>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/store/probability_set.h"
#include "io/genotype_writer.h"

namespace {

// The kept states of one haplotype of one sample at one shared marker.
struct KeptCell {
    int sample, hap, marker;
    std::vector<int> states;
    std::vector<float> probs, next;
};

// A window of n samples over 4 reference haplotypes with two shared markers, whose kept
// states are given cell by cell.
struct HandWindow {
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;

    HandWindow(int n_samples, int ploidy, const std::vector<KeptCell>& cells = {}) {
        params.target_ploidy = ploidy;
        params.out_gp = params.out_ap = true;
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->target_ploidy = ploidy;
        window->n_targ_samples = n_samples;
        window->n_targ_haps = n_samples * ploidy;
        window->n_ref_haps = 4;
        window->n_common = 2;
        for (int i = 0; i < n_samples; ++i) window->prob_sets.push_back(new probability_set(2, ploidy));
        for (const KeptCell& c : cells)
            window->prob_sets[c.sample]->setCell(c.hap, c.marker, c.states.size(), c.states.data(), c.probs.data(),
                                                 c.next.data());
    }
};

// The ALT carriers of a marker among the 4 reference haplotypes.
struct Carriers {
    Bitset bits;
    explicit Carriers(const std::vector<int>& haps) {
        bits.allocate(4);
        for (const int h : haps) bits.set(h, 1);
    }
};

// q of an ALT share p, rounded as written.
float written_q(float p) { return round3(std::fabs(1.0f - p) * 0.0001f + p * 0.9999f); }

struct ImputeCase {
    const char* name;
    int n_samples, ploidy;
    std::vector<KeptCell> kept;
    std::vector<int> carriers;
    int left;      ///< the walk's last shared marker (-1: none yet)
    float weight;  ///< interpolation weight of `left`
    std::vector<int32_t> gt;
    std::vector<float> ds, gp, ap1, ap2;  ///< empty: not looked at
};

void PrintTo(const ImputeCase& c, std::ostream* os) { *os << c.name; }

class ImputeMarker : public ::testing::TestWithParam<ImputeCase> {};

TEST_P(ImputeMarker, WritesTheRoundedValuesOfEachSample) {
    const ImputeCase& c = GetParam();
    HandWindow w(c.n_samples, c.ploidy, c.kept);
    const Carriers carriers(c.carriers);
    const Bitset& bits = carriers.bits;
    MarkerImputer values(*w.window);
    KeptStates kept;
    kept.gather(*w.window, std::max(c.left, 0));
    values.impute_marker(c.left, c.weight, bits, kept);
    EXPECT_EQ(values.gt_buf, c.gt);
    if (!c.ds.empty()) {
        EXPECT_EQ(values.ds_buf, c.ds);
    }
    if (!c.gp.empty()) {
        EXPECT_EQ(values.gp_buf, c.gp);
    }
    if (!c.ap1.empty()) {
        EXPECT_EQ(std::vector<float>(values.ap1_buf.begin(), values.ap1_buf.begin() + c.ap1.size()), c.ap1);
    }
    if (!c.ap2.empty()) {
        EXPECT_EQ(values.ap2_buf, c.ap2);
    }
}

const float kAboveHalf = std::nextafter(0.5f, 1.0f);

INSTANTIATE_TEST_SUITE_P(
    Cases, ImputeMarker,
    ::testing::Values(
        ImputeCase{"NoKeptStateCarriesAlt", 1, 2,
                   {{0, 0, 0, {0, 1}, {0.6f, 0.4f}, {0.5f, 0.5f}}, {0, 1, 0, {2}, {1.0f}, {1.0f}}}, {3}, 0, 0.5f,
                   {3, 3}, {0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f}, {0.0f}},
        ImputeCase{"EveryKeptStateCarriesAlt", 1, 2,
                   {{0, 0, 0, {0, 1}, {0.25f, 0.75f}, {0.5f, 0.5f}}, {0, 1, 0, {1}, {1.0f}, {1.0f}}}, {0, 1}, 0, 0.3f,
                   {5, 5}, {2.0f}, {0.0f, 0.0f, 1.0f}, {1.0f}, {1.0f}},
        // p = 0.5 stays REF; the next float above 0.5 is ALT.
        ImputeCase{"HalfIsReferenceAndJustAboveIsAlt", 2, 2,
                   {{0, 0, 0, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}},
                    {0, 1, 0, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}},
                    {1, 0, 0, {0, 1}, {kAboveHalf, 1.0f - kAboveHalf}, {kAboveHalf, 1.0f - kAboveHalf}},
                    {1, 1, 0, {1}, {1.0f}, {1.0f}}},
                   {0}, 0, 1.0f, {3, 3, 5, 3}, {}, {}, {0.5f}, {}},
        ImputeCase{"HaploidHalfGivesHalfDosage", 1, 1, {{0, 0, 0, {0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}}}, {1}, 0, 0.5f,
                   {3}, {0.5f}, {0.5f, 0.5f}, {0.5f}, {}},
        // p = 0.75 x 0.8 + 0.25 x 0.4: weight on the left marker's value, the rest on the next's.
        ImputeCase{"InterpolatesBetweenThisMarkerAndTheNext", 1, 1, {{0, 0, 0, {0, 2}, {0.8f, 0.2f}, {0.4f, 0.6f}}},
                   {0}, 0, 0.75f, {5}, {}, {}, {written_q(0.75f * 0.8f + 0.25f * 0.4f)}, {}},
        // No shared marker before: the posteriors at shared marker 0 alone, not their next values.
        ImputeCase{"BeforeTheFirstSharedMarkerUsesItsPosteriorsAlone", 1, 2,
                   {{0, 0, 0, {0}, {1.0f}, {0.0f}}, {0, 1, 0, {1}, {1.0f}, {0.0f}}}, {0, 1}, -1, 0.0f, {5, 5}, {}, {},
                   {}, {}},
        // After the window's last shared marker (its own successor) weight 0 takes the next values.
        ImputeCase{"AfterTheLastSharedMarkerWeightZeroTakesItsNextValues", 1, 1, {{0, 0, 1, {3}, {0.0f}, {1.0f}}},
                   {3}, 1, 0.0f, {5}, {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<ImputeCase>& info) { return std::string(info.param.name); });

TEST(ImputeMarker, BorderTakesEitherTable) {
    HandWindow w(1, 2, {{0, 0, 0, {0}, {1.0f}, {0.0f}}, {0, 1, 0, {1}, {1.0f}, {0.0f}}});
    const Carriers carriers({0, 1});
    const Bitset& bits = carriers.bits;
    MarkerImputer values(*w.window);
    KeptStates kept;
    kept.gather(*w.window, 0);
    values.impute_marker_border(bits, kept, true);
    EXPECT_EQ(values.gt_buf, (std::vector<int32_t>{5, 5}));
    values.impute_marker_border(bits, kept, false);
    EXPECT_EQ(values.gt_buf, (std::vector<int32_t>{3, 3}));
}

// The sums belong to one marker: whatever was encoded before, a marker gets the sums it gets
// alone, typed or imputed.
TEST(ImputeMarker, SumsAreThoseOfTheMarkerAlone) {
    HandWindow w(2, 2,
                 {{0, 0, 0, {0, 1}, {0.3f, 0.7f}, {0.5f, 0.5f}},
                  {0, 1, 0, {2}, {1.0f}, {1.0f}},
                  {1, 0, 0, {1, 3}, {0.9f, 0.1f}, {0.2f, 0.8f}},
                  {1, 1, 0, {0}, {1.0f}, {1.0f}}});
    KeptStates kept;
    kept.gather(*w.window, 0);
    Bitmatrix typed;
    typed.allocate(1, 8);
    typed.set(0, 4 + 1, 1);
    typed.set(0, 4 + 2, 1);
    auto sums = [](const MarkerImputer& v) {
        return std::vector<float>{v.sum_dosage, v.sum_dosage_sq, v.sum_expected_sq};
    };
    MarkerImputer alone(*w.window);
    alone.impute_marker(0, 0.4f, Carriers({1}).bits, kept);
    const std::vector<float> imputed = sums(alone);
    MarkerImputer typed_alone(*w.window);
    typed_alone.encode_typed_marker(typed, 0, 4);
    const std::vector<float> typed_sums = sums(typed_alone);
    EXPECT_EQ(typed_sums, (std::vector<float>{2.0f, 2.0f, 2.0f}));

    MarkerImputer after(*w.window);
    after.impute_marker(0, 0.9f, Carriers({0, 1, 3}).bits, kept);
    after.impute_marker(0, 0.4f, Carriers({1}).bits, kept);
    EXPECT_EQ(sums(after), imputed);
    after.encode_typed_marker(typed, 0, 4);
    EXPECT_EQ(sums(after), typed_sums);
    after.impute_marker(0, 0.4f, Carriers({1}).bits, kept);
    EXPECT_EQ(sums(after), imputed);
}

// Kept states gathered at another shared marker than the one the marker follows are refused,
// not read.
TEST(ImputeMarker, KeptStatesOfAnotherSharedMarkerAreRefused) {
    HandWindow w(1, 1, {{0, 0, 0, {0}, {1.0f}, {1.0f}}, {0, 0, 1, {1}, {1.0f}, {1.0f}}});
    MarkerImputer values(*w.window);
    KeptStates kept;
    EXPECT_THROW(values.impute_marker(0, 0.5f, Carriers({0}).bits, kept), std::logic_error);  // nothing gathered
    kept.gather(*w.window, 1);
    EXPECT_THROW(values.impute_marker(0, 0.5f, Carriers({0}).bits, kept), std::logic_error);
    EXPECT_THROW(values.impute_marker(-1, 0.5f, Carriers({0}).bits, kept), std::logic_error);
    EXPECT_NO_THROW(values.impute_marker(1, 0.5f, Carriers({0}).bits, kept));
    EXPECT_EQ(values.gt_buf, std::vector<int32_t>{3});
}

TEST(KeptStates, UniqueStatesAreTheUnionOfEveryCell) {
    HandWindow w(2, 2,
                 {{0, 0, 1, {3, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}},
                  {0, 1, 1, {1}, {1.0f}, {1.0f}},
                  {1, 1, 1, {0, 3}, {0.5f, 0.5f}, {0.5f, 0.5f}}});
    KeptStates kept;
    kept.gather(*w.window, 1);
    EXPECT_EQ(kept.unique_states(4), (std::vector<int>{0, 1, 3}));
    kept.gather(*w.window, 0);  // no cell kept anything there
    EXPECT_TRUE(kept.unique_states(4).empty());
    genotype_writer writer(*w.window);
    std::vector<int> unique = {7};
    writer.fill_unique_states(unique, 1);
    EXPECT_EQ(unique, (std::vector<int>{0, 1, 3}));
}

// AF = S1 / D; INFO = 1 - (S3 - S2) / (D AF (1 - AF)), 1 outside 0 < AF < 1, 0 when negative.
struct ScoreCase {
    float s1, s2, s3;
    float af, info;
};

class AlleleFrequency : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(AlleleFrequency, AndInfoScore) {
    HandWindow w(2, 2);  // D = 4 haplotypes
    MarkerImputer values(*w.window);
    values.sum_dosage = GetParam().s1;
    values.sum_dosage_sq = GetParam().s2;
    values.sum_expected_sq = GetParam().s3;
    const float af = values.allele_frequency();
    EXPECT_EQ(af, GetParam().af);
    EXPECT_EQ(values.info_score(af), GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlleleFrequency,
    ::testing::Values(ScoreCase{1.0f, 0.5f, 0.75f, 0.25f, 0.667f},  // 1 - 0.25 / 0.75, to three places
                      ScoreCase{3.0f, 2.5f, 2.9f, 0.75f, 0.467f},   // 1 - 0.4 / 0.75
                      ScoreCase{0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, ScoreCase{4.0f, 4.0f, 4.0f, 1.0f, 1.0f},
                      ScoreCase{1.0f, 0.5f, 10.0f, 0.25f, 0.0f}));

TEST(AlleleFrequency, NotANumberScoresOne) {
    HandWindow w(2, 2);
    MarkerImputer values(*w.window);
    EXPECT_EQ(values.info_score(std::nanf("")), 1.0f);
}

TEST(TypedMarkers, CarryTheirAllelesAndInformationOne) {
    HandWindow w(2, 2);
    Bitmatrix m;
    m.allocate(1, 4 + 4);
    m.set(0, 4 + 1, 1);  // sample 0: 0|1
    m.set(0, 4 + 2, 1);  // sample 1: 1|1
    m.set(0, 4 + 3, 1);
    MarkerImputer values(*w.window);
    values.encode_typed_marker(m, 0, 4);
    EXPECT_EQ(values.gt_buf, (std::vector<int32_t>{3, 5, 5, 5}));
    EXPECT_EQ(values.ds_buf, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(values.gp_buf, (std::vector<float>{0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(values.ap1_buf, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(values.ap2_buf, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(values.info_score(values.allele_frequency()), 1.0f);
    values.encode_typed_marker_bgen(m, 0, 4);
    EXPECT_EQ(values.gp_buf, (std::vector<float>{0, 1, 0, 0, 0, 1}));
}

TEST(MaxGenotype, FirstOfEqualMaximaWins) {
    HandWindow w(1, 2);
    genotype_writer writer(*w.window);
    const std::vector<std::pair<std::vector<float>, int>> cases = {
        {{0.2f, 0.5f, 0.3f}, 1}, {{0.4f, 0.4f, 0.2f}, 0}, {{0.1f, 0.1f, 0.8f}, 2}, {{0.3f, 0.3f, 0.3f}, 0}};
    for (const auto& [v, best] : cases) {
        const float a[3] = {v[0], v[1], v[2]};
        EXPECT_EQ(writer.maxGt(a), best);
        EXPECT_EQ(writer.max3gt(v[0], v[1], v[2]), best);
    }
}

}  // namespace
