// Panels wide enough that rows are packed sixteen and eight values at a time, with the target
// columns starting inside a byte: every bit is compared with the alleles the files were
// written from.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoFixture.h"
#include "io/genotype_stream.h"

using namespace iotest;

namespace {

// 26 reference haplotypes: a run of 16, a byte and 2 more; 18 target haplotypes that start at
// bit 2 of byte 3; 44 columns, rounded up to 48.
constexpr int kRefSamples = 13;
constexpr int kTargSamples = 9;
constexpr uint32_t kSites = 60;

std::string bitsOf(const std::vector<int>& alleles) {
    std::string text;
    for (int a : alleles) text += a ? '1' : '0';
    return text;
}

struct WidePanel {
    FileSpec ref{{}, {}};
    FileSpec target{{}, {}};
    std::map<uint32_t, std::vector<int>> ref_alleles;     // by position
    std::map<uint32_t, std::vector<int>> target_alleles;  // by position

    WidePanel() {
        for (int s = 0; s < kRefSamples; ++s) ref.samples.push_back("R" + std::to_string(s + 1));
        for (int s = 0; s < kTargSamples; ++s) target.samples.push_back("T" + std::to_string(s + 1));
        uint32_t state = 2024;
        auto bit = [&state] {
            state = state * 1664525u + 1013904223u;
            return static_cast<int>((state >> 20) & 1u);
        };
        for (uint32_t i = 0; i < kSites; ++i) {
            const uint32_t pos = 1000 + 10 * i;
            if (i % 7 != 3) {  // else a target-only site
                std::vector<int>& a = ref_alleles[pos];
                for (int h = 0; h < 2 * kRefSamples; ++h) a.push_back(bit());
                ref.records.push_back({pos, "A", "G", phased(a)});
            }
            if (i % 3 == 0 || i % 7 == 3) {
                std::vector<int>& a = target_alleles[pos];
                for (int h = 0; h < 2 * kTargSamples; ++h) a.push_back(bit());
                target.records.push_back({pos, "A", "G", phased(a)});
            }
        }
    }
};

class WidePanelTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WidePanelTest, EveryBitOfBothMatricesAndOfTheStreamMatchesTheFiles) {
    const WidePanel panel;
    WindowFixture f;
    f.writeInputs(panel.target, panel.ref, GetParam());
    f.read();
    const WindowData& w = *f.window;
    const std::vector<MarkerInfo>& list = w.markers.mMarkers;
    ASSERT_EQ(w.n_ref_haps, 2 * kRefSamples);
    ASSERT_EQ(w.common.matrix.n_cols, 48u);
    ASSERT_EQ(w.n_common, 17);  // multiples of 3 below 60, less the target-only sites 3, 24 and 45
    ASSERT_EQ(w.n_targ_only, 9);

    for (int r = 0; r < w.n_common; ++r) {
        const uint32_t pos = list[w.common.marker_index[r]].pos;
        EXPECT_EQ(rowBits(w.common.matrix, r, 0, 48),
                  bitsOf(panel.ref_alleles.at(pos)) + bitsOf(panel.target_alleles.at(pos)) + "0000")
            << "shared marker at " << pos;
    }
    for (int r = 0; r < w.n_targ_only; ++r) {
        const uint32_t pos = f.reader->target_only_markers[r].pos;
        EXPECT_EQ(rowBits(w.targ_only.matrix, r, 0, 24), bitsOf(panel.target_alleles.at(pos)) + "000000")
            << "target-only marker at " << pos;
    }

    genotype_stream stream(w);
    stream.openStream(f.params.ref_file);
    for (const MarkerInfo& marker : list) {
        ASSERT_TRUE(stream.readMarker(marker)) << marker.getMarkerID();
        if (marker.type == 0) {
            EXPECT_EQ(setBits(stream.ref_bits, 32), bitsOf(panel.ref_alleles.at(marker.pos)) + "000000")
                << "reference-only marker at " << marker.pos;
        }
    }
    MarkerInfo again = list.back();  // a panel marker after the last panel record was taken
    again.type = 0;
    EXPECT_FALSE(stream.readMarker(again));
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, WidePanelTest, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

// Several bad values in one row: the message is that of the first in column order, also when
// the row is decoded a byte at a time.
struct FirstErrorCase {
    const char* name;
    std::map<int, int32_t> bad_values;  // haplotype column -> raw value
    std::string message;
};

void PrintTo(const FirstErrorCase& c, std::ostream* os) { *os << c.name; }

class FirstErrorTest : public ::testing::TestWithParam<FirstErrorCase> {};

TEST_P(FirstErrorTest, NamesTheFirstBadValue) {
    std::vector<int> alleles(2 * kRefSamples, 1);
    std::vector<int32_t> bad = phased(alleles);
    for (const auto& [column, value] : GetParam().bad_values) bad[column] = value;
    WindowFixture f;
    f.writeInputs({{"T1"}, {{100, "A", "G", phased({0, 1})}, {200, "C", "T", phased({1, 0})}}},
                  {WidePanel().ref.samples, {{100, "A", "G", phased(alleles)}, {200, "C", "T", bad}}});
    EXPECT_EQ(f.readError(), GetParam().message);
}

const std::string kPrefix = "Error reading reference haplotypes for marker: 200_C_T. ";

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstErrorTest,
    ::testing::Values(
        FirstErrorCase{"unphased_alone_in_the_run", {{9, allele_unphased(1)}}, kPrefix + "Marker is not phased for sample R5."},
        FirstErrorCase{"missing_alone_in_the_run", {{12, allele_missing()}}, kPrefix + "GT field contains missing data."},
        FirstErrorCase{"unphased_before_missing", {{9, allele_unphased(1)}, {12, allele_missing()}},
                       kPrefix + "Marker is not phased for sample R5."},
        FirstErrorCase{"missing_before_unphased", {{6, allele_missing()}, {9, allele_unphased(1)}},
                       kPrefix + "GT field contains missing data."},
        FirstErrorCase{"run_before_byte", {{3, allele_unphased(0)}, {21, allele_missing()}},
                       kPrefix + "Marker is not phased for sample R2."},
        FirstErrorCase{"in_the_byte_after_the_run", {{19, allele_unphased(0)}}, kPrefix + "Marker is not phased for sample R10."},
        FirstErrorCase{"in_the_last_values", {{25, allele_unphased(0)}}, kPrefix + "Marker is not phased for sample R13."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
