// The window read with the reference panel in the own format: the panel's markers come from its
// index, merged with the target's by position and alleles, and the shared markers' alleles from
// the panel records.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoFixture.h"
#include "io/zelk/IndexBuilder.h"
#include "zelk_writer/PanelWriter.h"

using namespace iotest;

namespace {

using Coding = zelkwriter::Marker::Coding;

/// A window fixture whose panel is a ZELK file with its index.
class ZelkWindow : public WindowFixture {
public:
    ZelkWindow() {
        params.ref_is_vcf = 0;
        params.buffer_region = GenomicRange("20", 0, 2147483647);
        params.ref_file = dir.file("ref.zelk");
        params.target_file = dir.file("target.bcf");
    }

    void writePanel(const zelkwriter::Panel& panel) {
        zelkwriter::write_panel(params.ref_file, panel);
        zelk::index::createIndex(params.ref_file);
    }
    void writeTarget(const FileSpec& target) { writeSpec(params.target_file, target); }

    std::vector<std::pair<std::string, int>> typedMarkers() const {
        std::vector<std::pair<std::string, int>> typed;
        for (const MarkerInfo& m : window->markers.mMarkers) typed.emplace_back(m.getMarkerID(), m.type);
        return typed;
    }
};

zelkwriter::Panel panelOf(uint32_t n_haplotypes, std::vector<zelkwriter::Marker> markers, bool with_ids = true) {
    zelkwriter::Panel panel;
    panel.n_haplotypes = n_haplotypes;
    panel.with_ids = with_ids;
    for (uint32_t s = 0; s < n_haplotypes / 2 && with_ids; ++s) panel.ids.push_back("R" + std::to_string(s + 1));
    panel.markers = std::move(markers);
    return panel;
}

zelkwriter::Marker marker(uint32_t pos, const std::string& ref, const std::string& alt,
                          std::vector<uint32_t> alt_haplotypes, Coding coding = Coding::Shorter) {
    return {"rs" + std::to_string(pos) + ref + alt, pos, ref, alt, std::move(alt_haplotypes), coding};
}

using Typed = std::vector<std::pair<std::string, int>>;

// One position holding a shared, a panel-only and a target-only marker, in the two orders the
// files can give them; the window lists shared, then panel-only, then target-only.
TEST(ZelkMerge, OnePositionListsSharedThenPanelOnlyThenTargetOnly) {
    struct Case {
        const char* name;
        std::vector<zelkwriter::Marker> panel;
        std::vector<Record> target;
    };
    const std::vector<Case> cases = {
        {"panel shared first",
         {marker(100, "A", "G", {0}), marker(200, "C", "T", {1}), marker(200, "C", "G", {2}), marker(300, "T", "A", {3})},
         {{100, "A", "G", phased({0, 1})}, {200, "C", "A", phased({1, 1})}, {200, "C", "T", phased({1, 0})},
          {300, "T", "A", phased({0, 0})}}},
        {"panel shared last",
         {marker(100, "A", "G", {0}), marker(200, "C", "G", {2}), marker(200, "C", "T", {1}), marker(300, "T", "A", {3})},
         {{100, "A", "G", phased({0, 1})}, {200, "C", "T", phased({1, 0})}, {200, "C", "A", phased({1, 1})},
          {300, "T", "A", phased({0, 0})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZelkWindow f;
        f.writePanel(panelOf(4, c.panel));
        f.writeTarget({{"T1"}, c.target});
        f.read();
        EXPECT_EQ(f.typedMarkers(), (Typed{{"100_A_G", 2}, {"200_C_T", 2}, {"200_C_G", 0}, {"200_C_A", 1}, {"300_T_A", 2}}));
        const WindowData& w = *f.window;
        EXPECT_EQ(w.n_common, 3);
        EXPECT_EQ(w.n_targ_only, 1);
        EXPECT_EQ(w.n_markers, 5);
        EXPECT_EQ(w.common.marker_index, (std::vector<int>{0, 1, 4}));
        // Panel haplotypes then the target's, per shared row: 200_C_T is carried by haplotype 1.
        EXPECT_EQ(rowBits(w.common.matrix, 1, 0, 6), "010010");
        EXPECT_EQ(rowBits(w.targ_only.matrix, 0, 0, 2), "11");
        ASSERT_EQ(f.reader->target_only_markers.size(), 1u);
        EXPECT_EQ(f.reader->target_only_markers[0].getMarkerID(), "200_C_A");
    }
}

// The panel's facts: diploid samples named from the identifier block (or empty without one),
// the IDs of the panel's markers from the index, and every panel column read right even when
// the haplotype count is not a multiple of 8, for both codings.
TEST(ZelkRead, WindowHoldsThePanelSamplesMarkersAndAlleles) {
    for (const bool with_ids : {true, false}) {
        for (const Coding coding : {Coding::Bitset, Coding::Indices}) {
            SCOPED_TRACE(std::string(with_ids ? "ids" : "no ids") + (coding == Coding::Bitset ? " bitset" : " indices"));
            ZelkWindow f;
            f.writePanel(panelOf(6, {marker(100, "A", "G", {0, 3, 5}, coding), marker(150, "G", "C", {1}, coding),
                                     marker(200, "C", "T", {2, 4, 5}, coding)},
                                 with_ids));
            f.writeTarget({{"T1", "T2"}, {{100, "A", "G", phased({1, 1, 0, 1})}, {200, "C", "T", phased({0, 1, 1, 1})}}});
            f.read();
            const WindowData& w = *f.window;
            EXPECT_EQ(w.n_ref_samples, 3);
            EXPECT_EQ(w.n_ref_haps, 6);
            EXPECT_EQ(w.ref_ploidy, (std::vector<int>{2, 2, 2}));
            EXPECT_EQ(w.n_ref_diploid, 3);
            EXPECT_EQ(w.n_ref_haploid, 0);
            EXPECT_EQ(w.ref_sample_names,
                      with_ids ? (std::vector<std::string>{"R1", "R2", "R3"}) : (std::vector<std::string>{"", "", ""}));
            EXPECT_EQ(w.targ_sample_names, (std::vector<std::string>{"T1", "T2"}));
            EXPECT_EQ(f.typedMarkers(), (Typed{{"100_A_G", 2}, {"150_G_C", 0}, {"200_C_T", 2}}));
            EXPECT_EQ(w.markers.mMarkers[1].id, "rs150GC");
            EXPECT_EQ(rowBits(w.common.matrix, 0, 0, 10), "1001011101");
            EXPECT_EQ(rowBits(w.common.matrix, 1, 0, 10), "0010110111");
            EXPECT_EQ(w.common.matrix.n_cols, 16u);
        }
    }
}

// Markers A and B at one position: the reference fill walks the index in its own order, so a
// target that gives them the other way round cannot be read; in the index's order it can.
TEST(ZelkMerge, TwoPanelMarkersAtOnePositionMustComeInIndexOrder) {
    const auto panel = panelOf(2, {marker(100, "A", "G", {0}), marker(200, "C", "T", {1}), marker(200, "C", "G", {0})});
    const Record a{200, "C", "T", phased({1, 0})};
    const Record b{200, "C", "G", phased({0, 1})};
    const Record first{100, "A", "G", phased({1, 1})};
    {
        ZelkWindow f;
        f.writePanel(panel);
        f.writeTarget({{"T1"}, {first, a, b}});
        f.read();
        EXPECT_EQ(f.typedMarkers(), (Typed{{"100_A_G", 2}, {"200_C_T", 2}, {"200_C_G", 2}}));
        EXPECT_EQ(rowBits(f.window->common.matrix, 2, 0, 4), "1001");
    }
    {
        ZelkWindow f;
        f.writePanel(panel);
        f.writeTarget({{"T1"}, {first, b, a}});
        EXPECT_EQ(f.readError(), "Error reading reference panel at target positions.");
    }
}

// Two identical target records at one position: paired directly, the second is target-only;
// paired through the group of the position, both take the one panel marker, which the
// reference fill then cannot find twice.
TEST(ZelkMerge, RepeatedTargetRecord) {
    const Record repeated{200, "C", "T", phased({1, 0})};
    {
        ZelkWindow f;
        f.writePanel(panelOf(2, {marker(100, "A", "G", {0}), marker(200, "C", "T", {1})}));
        f.writeTarget({{"T1"}, {{100, "A", "G", phased({1, 1})}, repeated, repeated}});
        f.read();
        EXPECT_EQ(f.typedMarkers(), (Typed{{"100_A_G", 2}, {"200_C_T", 2}, {"200_C_T", 1}}));
    }
    {
        ZelkWindow f;
        f.writePanel(panelOf(2, {marker(100, "A", "G", {0}), marker(200, "C", "G", {0}), marker(200, "C", "T", {1})}));
        f.writeTarget({{"T1"}, {{100, "A", "G", phased({1, 1})}, repeated, repeated}});
        EXPECT_EQ(f.readError(), "Error reading reference panel at target positions.");
    }
}

// A bit-set block is copied whole, so the unused low bits of its last byte land on the first
// target columns; the target pass must leave only the target's own alleles there.
TEST(ZelkRead, BitsBeyondThePanelInABlockDoNotReachTheTargetColumns) {
    ZelkWindow f;
    {
        zelkwriter::PanelWriter writer(f.params.ref_file);
        const std::vector<std::string> ids = {"R1", "R2", "R3"};
        writer.header("20", 6, &ids);
        const std::uint8_t all_set = 0xFF;  // haplotypes 0-5 and two bits that belong to no one
        writer.identifying("rs100", 100, "A", "G");
        writer.bitset_block(&all_set, 1);
        writer.close();
        zelk::index::createIndex(f.params.ref_file);
    }
    f.writeTarget({{"T1"}, {{100, "A", "G", phased({0, 1})}}});
    f.read();
    EXPECT_EQ(rowBits(f.window->common.matrix, 0, 0, 8), "11111101");
    EXPECT_EQ(rowBits(f.window->common.matrix, 0, 8, 8), "00000000");
}

TEST(ZelkRead, TargetErrorsNameTheMarkerAndTheSample) {
    struct Case {
        const char* name;
        int ploidy;
        std::vector<Record> target;
        std::string message;
    };
    const std::vector<int32_t> missing = {allele_unphased(0), allele_phased(1), allele_missing(), allele_phased(0)};
    const std::vector<int32_t> unphased = {allele_unphased(0), allele_phased(1), allele_unphased(1), allele_unphased(0)};
    const Record first{100, "A", "G", phased({1, 1, 0, 0})};
    const std::vector<Case> cases = {
        {"missing allele", 2, {first, {200, "C", "T", missing}},
         "Error reading target haplotypes for marker: 200_C_T. GT field contains missing data."},
        {"unphased sample", 2, {first, {200, "C", "T", unphased}},
         "Error reading target haplotypes for marker: 200_C_T. Marker is not phased for sample T2."},
        {"unphased target-only marker", 2, {first, {250, "G", "A", unphased}},
         "Error reading target haplotypes for marker: 250_G_A. Marker is not phased for sample T2."},
        {"diploid target read as haploid", 1, {first},
         "Found missing data / ploidy problem in the target panel: 100_A_G. The record holds 2 GT values per sample "
         "where the target is haploid (--haploid), sample T1 holding 2 alleles; with a panel in the own format, every "
         "marker needs exactly one per sample. Write the haploid samples with one value each, for example as VCF "
         "text."},
        {"haploid target assumed diploid", 2, {{100, "A", "G", phased({1, 0}, 1)}},
         "Found missing data / ploidy problem in the target panel: 100_A_G. The record holds 1 GT value per sample "
         "where the target is diploid: a haploid target is imputed with --haploid."},
        {"no panel marker in the region", 2, {{150, "A", "G", phased({1, 0, 0, 0})}},
         "No in common between reference and target panels."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZelkWindow f;
        f.params.target_ploidy = c.ploidy;
        f.writePanel(panelOf(4, {marker(100, "A", "G", {0}), marker(200, "C", "T", {1})}));
        f.writeTarget({{"T1", "T2"}, c.target});
        EXPECT_EQ(f.readError(), c.message);
    }
}

TEST(ZelkRead, PanelOfAnotherChromosomeIsRefused) {
    ZelkWindow f;
    auto panel = panelOf(2, {marker(100, "A", "G", {0})});
    panel.chromosome = "chr20";
    f.writePanel(panel);
    f.writeTarget({{"T1"}, {{100, "A", "G", phased({1, 1})}}});
    f.window = std::make_unique<WindowData>(f.params, EmptyWindow{});
    f.reader = std::make_unique<HaplotypeReader>(*f.window);
    try {
        f.reader->readHaps();
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Search chromosome does not match to the one defined in the file: chr20 != 20");
    }
}

}  // namespace
