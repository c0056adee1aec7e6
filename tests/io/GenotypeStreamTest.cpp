#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoFixture.h"
#include "io/genotype_stream.h"

using namespace iotest;

namespace {

// Panel R1 (diploid) and R2 (haploid: padded at the first record), target T1. Window:
// 100 shared, 200 ref-only, [250 multi], 300 shared, 350 target-only, 400 ref-only,
// 500 shared, 600 ref-only; the imputed region 150-500 runs from 200 to 500.
FileSpec streamPanel(std::vector<int32_t> gt200 = samples_gt({dip(1, 0), hap_padded(1)})) {
    return {{"R1", "R2"},
            {{100, "A", "G", samples_gt({dip(0, 1), hap_padded(1)})},
             {200, "C", "T", gt200},
             {250, "G", "A,C", samples_gt({dip(2, 1), dip(0, 0)})},
             {300, "G", "A", samples_gt({dip(0, 1), hap_padded(0)})},
             {400, "T", "C", samples_gt({dip(1, 1), hap_padded(0)})},
             {500, "A", "G", samples_gt({dip(0, 0), hap_padded(1)})},
             {600, "C", "G", samples_gt({dip(1, 1), hap_padded(1)})}}};
}

FileSpec streamTarget() {
    return {{"T1"},
            {{100, "A", "G", phased({0, 1})},
             {260, "T", "G,C", phased({2, 1})},
             {300, "G", "A", phased({1, 1})},
             {350, "T", "G", phased({1, 0})},
             {500, "A", "G", phased({0, 0})}}};
}

class StreamFixture : public WindowFixture {
public:
    explicit StreamFixture(const FileSpec& panel = streamPanel(), const std::string& extension = ".vcf.gz") {
        writeInputs(streamTarget(), panel, extension);
        setRegion(150, 500);
        read();
    }
    const MarkerInfo& marker(int i) const { return window->markers.mMarkers[i]; }
};

class GenotypeStreamWalk : public ::testing::TestWithParam<std::string> {};

TEST_P(GenotypeStreamWalk, WalksTheImputedRangeAndLoadsReferenceOnlyAlleles) {
    StreamFixture f(streamPanel(), GetParam());
    const WindowData& w = *f.window;
    ASSERT_EQ(f.markerKeys(), (std::vector<std::string>{"100_A_G", "200_C_T", "300_G_A", "350_T_G", "400_T_C",
                                                        "500_A_G", "600_C_G"}));
    ASSERT_EQ(w.markers.imp_first, 1);
    ASSERT_EQ(w.markers.imp_last, 5);
    ASSERT_EQ(w.n_ref_haps, 3);

    genotype_stream stream(w);
    EXPECT_FALSE(stream.readMarker(f.marker(1)));  // not open yet
    stream.openStream(f.params.target_file, f.params.ref_file);
    EXPECT_EQ(stream.ref_bits.n_bits, 8u);
    EXPECT_EQ(stream.ref_bits.n_bytes, 1u);

    // R2 is haploid for the whole run: one bit each.
    const std::vector<std::string> expected_bits = {"101", "101", "101", "110", "110"};
    for (int i = w.markers.imp_first; i <= w.markers.imp_last; ++i) {
        ASSERT_TRUE(stream.readMarker(f.marker(i))) << f.marker(i).getMarkerID();
        EXPECT_EQ(setBits(stream.ref_bits, 3), expected_bits[i - 1]) << f.marker(i).getMarkerID();
    }
    EXPECT_EQ(stream.ref_bits.data[0] & 0x1F, 0);  // padding bits stay clear
    EXPECT_FALSE(stream.readMarker(f.marker(6)));  // 600 lies outside the imputed region
    EXPECT_FALSE(stream.readMarker(f.marker(6)));
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, GenotypeStreamWalk, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

// Markers 3 kb apart over several of the indexes' 16 kb windows; every fourth position holds
// a second panel record, every third is followed by a panel deletion that reaches past the
// next position, every fifth is shared and every seventh holds a target-only record too.
class SeekFixture : public WindowFixture {
public:
    explicit SeekFixture(const std::string& extension) {
        FileSpec ref{{"R1", "R2"}, {}};
        FileSpec target{{"T1"}, {}};
        for (int i = 0; i < 30; ++i) {
            const uint32_t pos = 1000 + 3000 * static_cast<uint32_t>(i);
            ref.records.push_back({pos, "A", "G", phased({i % 2, i % 3 == 0, i % 5 == 0, 1})});
            if (i % 4 == 0) ref.records.push_back({pos, "A", "C", phased({1, 0, i % 2, 0})});
            if (i % 3 == 0) ref.records.push_back({pos + 1000, "A" + std::string(2100, 'C'), "A", phased({0, 1, 1, i % 2})});
            if (i % 5 == 0) target.records.push_back({pos, "A", "G", phased({1, 0})});
            if (i % 7 == 0) target.records.push_back({pos, "A", "T", phased({0, 1})});
        }
        writeInputs(target, ref, extension);
        setRegion(2000, 80000);
        read();
        // The walk's range, as the window constructor derives it.
        window->imp_first_marker = window->markers.imp_first;
        window->imp_n_markers = window->markers.imp_last - window->markers.imp_first + 1;
    }
    const MarkerInfo& marker(int i) const { return window->markers.mMarkers[i]; }
};

class GenotypeStreamSeek : public ::testing::TestWithParam<std::string> {};

// A seek to the first marker of a position, forward from the start or back from the end, then
// reads on exactly as the walk from the region's start does; records that start before the
// position and reach over it are passed over.
TEST_P(GenotypeStreamSeek, ReadsOnFromTheMarkerAsTheWalkDoes) {
    SeekFixture f(GetParam());
    const WindowData& w = *f.window;
    const int first = w.markers.imp_first, last = w.markers.imp_last;
    ASSERT_GT(last - first, 30);
    std::vector<std::string> walked;
    genotype_stream walk(w);
    walk.openStream(f.params.target_file, f.params.ref_file);
    for (int i = first; i <= last; ++i) {
        ASSERT_TRUE(walk.readMarker(f.marker(i))) << f.marker(i).getMarkerID();
        walked.push_back(setBits(walk.ref_bits, 4));
    }

    genotype_stream back(w);  // seeks back from the end of the region
    back.openStream(f.params.target_file, f.params.ref_file, 0);
    int n_seeks = 0;
    for (int k = last; k >= first; --k) {
        if (k > first && f.marker(k - 1).pos == f.marker(k).pos) continue;  // not the first at its position
        genotype_stream forward(w);
        forward.openStream(f.params.target_file, f.params.ref_file, 0);
        for (genotype_stream* stream : {&forward, &back}) {
            SCOPED_TRACE(f.marker(k).getMarkerID() + (stream == &back ? " back" : " forward"));
            stream->seekTo(f.marker(k));
            for (int i = k; i <= last; ++i) {
                ASSERT_TRUE(stream->readMarker(f.marker(i))) << f.marker(i).getMarkerID();
                if (f.marker(i).type == 0) {
                    EXPECT_EQ(setBits(stream->ref_bits, 4), walked[i - first]);
                }
            }
            EXPECT_FALSE(stream->readMarker(f.marker(last)));  // nothing after the region's last marker
        }
        ++n_seeks;
    }
    EXPECT_GT(n_seeks, 30);
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, GenotypeStreamSeek, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

TEST(GenotypeStream, OnlySharedMarkersLeaveTheBitsEmpty) {
    StreamFixture f;
    f.setRegion(290, 310);
    genotype_stream stream(*f.window);
    stream.openStream(f.params.target_file, f.params.ref_file);
    EXPECT_TRUE(stream.readMarker(f.marker(2)));
    EXPECT_EQ(stream.ref_bits.data[0], 0);
    EXPECT_FALSE(stream.readMarker(f.marker(3)));
}

TEST(GenotypeStream, ClosedStreamReadsNothing) {
    StreamFixture f;
    genotype_stream stream(*f.window);
    stream.openStream(f.params.target_file, f.params.ref_file);
    ASSERT_TRUE(stream.readMarker(f.marker(1)));
    stream.closeStream();
    EXPECT_FALSE(stream.is_open);
    EXPECT_EQ(stream.reader, nullptr);
    EXPECT_FALSE(stream.readMarker(f.marker(2)));
    EXPECT_EQ(setBits(stream.ref_bits, 3), "101");  // the bits outlive the reader
    stream.closeStream();                           // closing twice does nothing
}

TEST(GenotypeStream, LeavesOneDecompressionThreadToTheOutput) {
    StreamFixture f;
    for (const auto& [option, expected] : {std::pair<uint32_t, int>{1, 0}, {4, 3}, {0, 0}}) {
        f.params.n_threads = option;
        genotype_stream stream(*f.window);
        stream.openStream(f.params.target_file, f.params.ref_file);
        EXPECT_EQ(stream.reader->threads(), expected) << "threads " << option;
    }
}

// What the caller asks for after the stream has passed marker 300.
struct MisalignedCase {
    const char* name;
    MarkerInfo asked;
    std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MisalignedCase& c, std::ostream* os) { *os << c.name; }

class GenotypeStreamMisaligned : public ::testing::TestWithParam<MisalignedCase> {};

TEST_P(GenotypeStreamMisaligned, StopsWithTheAlignmentMessage) {
    StreamFixture f;
    genotype_stream stream(*f.window);
    stream.openStream(f.params.target_file, f.params.ref_file);
    ASSERT_TRUE(stream.readMarker(f.marker(1)));
    ASSERT_TRUE(stream.readMarker(f.marker(2)));
    try {
        stream.readMarker(GetParam().asked);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenotypeStreamMisaligned,
    ::testing::Values(
        MisalignedCase{"target_record_out_of_step", MarkerInfo{0, ".", 400, "T", "C"},
                       "Problem streaming the data. Streamed target marker: 350_T_G is not aligned to marker in "
                       "memory: 400_T_C"},
        MisalignedCase{"target_other_alt", MarkerInfo{1, ".", 350, "T", "C"},
                       "Problem streaming the data. Streamed target marker: 350_T_G is not aligned to marker in "
                       "memory: 350_T_C"},
        // The target record matches but the marker is not target-only: it is passed over
        // and the next panel record cannot match.
        MisalignedCase{"target_record_passed_over", MarkerInfo{0, ".", 350, "T", "G"},
                       "Problem streaming the data. Streamed reference marker: 400_T_C is not aligned to marker in "
                       "memory: 350_T_G"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenotypeStream, PanelRecordWithAnotherAltStopsTheRun) {
    StreamFixture f;
    genotype_stream stream(*f.window);
    stream.openStream(f.params.target_file, f.params.ref_file);
    MarkerInfo asked = f.marker(1);
    asked.alt = "A";
    try {
        stream.readMarker(asked);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Problem streaming the data. Streamed reference marker: 200_C_T is not aligned to marker in memory: "
                  "200_C_A");
    }
}

// The window reader never decodes reference-only records; the stream does, inside the
// imputed region.
TEST(GenotypeStream, BadGenotypeOfAReferenceOnlyMarkerIsFoundAtOutput) {
    const std::vector<std::pair<std::vector<int32_t>, std::string>> cases = {
        {samples_gt({{allele_missing(), allele_missing()}, hap_padded(1)}),
         "Error reading reference haplotypes for marker: 200_C_T. GT field contains missing data."},
        {samples_gt({{allele_unphased(1), allele_unphased(0)}, hap_padded(1)}),
         "Error reading reference haplotypes for marker: 200_C_T. Marker is not phased for sample R1."},
        {{}, "Error reading reference haplotypes for marker: 200_C_T. GT field holds no values."},
        // A sample's ploidy is the one it had at the panel's first record, for the whole run.
        {samples_gt({dip(1, 0), dip(1, 1)}),
         "Error reading reference haplotypes for marker: 200_C_T. The ploidy of sample R2 changes from 1 at the first "
         "record of the panel to 2."},
        {samples_gt({hap_padded(1), hap_padded(1)}),
         "Error reading reference haplotypes for marker: 200_C_T. The ploidy of sample R1 changes from 2 at the first "
         "record of the panel to 1."}};
    for (const auto& [gt, message] : cases) {
        StreamFixture f(streamPanel(gt));
        genotype_stream stream(*f.window);
        stream.openStream(f.params.target_file, f.params.ref_file);
        try {
            stream.readMarker(f.marker(1));
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(GenotypeStream, DamagedPanelIsAnErrorNotTheEndOfTheStream) {
    WindowFixture f;
    writeLargeInputs(f, ".vcf.gz");
    f.read();
    const std::string damaged = f.dir.file("damaged.vcf.gz");
    std::filesystem::copy_file(f.params.ref_file, damaged);
    std::filesystem::copy_file(f.params.ref_file + ".csi", damaged + ".csi");
    damage(damaged);
    genotype_stream stream(*f.window);
    stream.openStream(f.params.target_file, damaged);
    try {
        for (const MarkerInfo& marker : f.window->markers.mMarkers) ASSERT_TRUE(stream.readMarker(marker));
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Problem reading [" + damaged + "]", 0), 0u) << e.what();
    }
}

}  // namespace
