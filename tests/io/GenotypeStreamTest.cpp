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
    stream.openStream(f.params.ref_file);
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
    walk.openStream(f.params.ref_file);
    for (int i = first; i <= last; ++i) {
        ASSERT_TRUE(walk.readMarker(f.marker(i))) << f.marker(i).getMarkerID();
        walked.push_back(setBits(walk.ref_bits, 4));
    }

    genotype_stream back(w);  // seeks back from the end of the region
    back.openStream(f.params.ref_file, 0);
    int n_seeks = 0;
    for (int k = last; k >= first; --k) {
        if (k > first && f.marker(k - 1).pos == f.marker(k).pos) continue;  // not the first at its position
        genotype_stream forward(w);
        forward.openStream(f.params.ref_file, 0);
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
    stream.openStream(f.params.ref_file);
    EXPECT_TRUE(stream.readMarker(f.marker(2)));
    EXPECT_EQ(stream.ref_bits.data[0], 0);
    EXPECT_FALSE(stream.readMarker(f.marker(4)));  // 400 lies outside the region
}

TEST(GenotypeStream, ClosedStreamReadsNothing) {
    StreamFixture f;
    genotype_stream stream(*f.window);
    stream.openStream(f.params.ref_file);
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
        stream.openStream(f.params.ref_file);
        EXPECT_EQ(stream.reader->threads(), expected) << "threads " << option;
    }
}

// What the caller asks for after the stream has found markers 200 and 300: the panel's next
// record is 400_T_C.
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
    stream.openStream(f.params.ref_file);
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
        // The panel holds a record that the walk does not expect.
        MisalignedCase{"panel_record_missing_from_the_window", MarkerInfo{2, ".", 500, "A", "G"},
                       "Problem streaming the data. Streamed reference marker: 400_T_C is not aligned to marker in "
                       "memory: 500_A_G"},
        // The walk expects a panel record where the panel has none.
        MisalignedCase{"marker_missing_from_the_panel", MarkerInfo{0, ".", 350, "T", "G"},
                       "Problem streaming the data. Streamed reference marker: 400_T_C is not aligned to marker in "
                       "memory: 350_T_G"},
        MisalignedCase{"shared_marker_with_another_alt", MarkerInfo{2, ".", 400, "T", "G"},
                       "Problem streaming the data. Streamed reference marker: 400_T_C is not aligned to marker in "
                       "memory: 400_T_G"}),
    [](const auto& info) { return std::string(info.param.name); });

// Target-only markers are in the window's matrices: the stream finds them without reading,
// and the panel's next record is still there for the marker after them.
TEST(GenotypeStream, TargetOnlyMarkersAreFoundWithoutReadingThePanel) {
    StreamFixture f;
    genotype_stream stream(*f.window);
    stream.openStream(f.params.ref_file);
    ASSERT_TRUE(stream.readMarker(f.marker(1)));
    ASSERT_TRUE(stream.readMarker(f.marker(2)));
    ASSERT_EQ(f.marker(3).type, 1);
    EXPECT_TRUE(stream.readMarker(f.marker(3)));
    EXPECT_EQ(setBits(stream.ref_bits, 3), "101");  // still those of 200_C_T
    EXPECT_TRUE(stream.readMarker(MarkerInfo{1, ".", 999, "A", "C"}));  // whatever its position
    ASSERT_TRUE(stream.readMarker(f.marker(4)));
    EXPECT_EQ(setBits(stream.ref_bits, 3), "110");
}

// The output needs only the panel: the target file may be gone by then.
TEST(GenotypeStream, ReadsThePanelAlone) {
    StreamFixture f;
    ASSERT_TRUE(std::filesystem::remove(f.params.target_file));
    genotype_stream stream(*f.window);
    stream.openStream(f.params.ref_file);
    for (int i = f.window->markers.imp_first; i <= f.window->markers.imp_last; ++i)
        ASSERT_TRUE(stream.readMarker(f.marker(i))) << f.marker(i).getMarkerID();
}

// Three panel records at 300 whose order in the file is not the order in which the walk asks
// for them: each marker gets its own record's alleles, and a record that no marker takes stops
// the stream once the walk moves past its position.
class OnePositionFixture : public WindowFixture {
public:
    explicit OnePositionFixture(const std::string& extension) {
        writeInputs({{"T1"}, {{100, "A", "G", phased({0, 1})}, {500, "A", "G", phased({1, 0})}}},
                    {{"R1", "R2"},
                     {{100, "A", "G", phased({0, 1, 1, 0})},
                      {300, "G", "A", phased({1, 0, 0, 0})},
                      {300, "G", "T", phased({0, 1, 0, 0})},
                      {300, "G", "C", phased({0, 0, 1, 1})},
                      {500, "A", "G", phased({1, 1, 0, 0})}}},
                    extension);
        setRegion(100, 500);
        read();
    }
    static MarkerInfo at300(const char* alt) { return MarkerInfo{0, ".", 300, "G", alt}; }
};

class GenotypeStreamOnePosition : public ::testing::TestWithParam<std::string> {};

TEST_P(GenotypeStreamOnePosition, MatchesTheRecordsOfAPositionByTheirAlleles) {
    OnePositionFixture f(GetParam());
    genotype_stream stream(*f.window);
    stream.openStream(f.params.ref_file);
    ASSERT_TRUE(stream.readMarker(f.window->markers.mMarkers[0]));
    for (const auto& [alt, bits] : {std::pair<const char*, const char*>{"C", "0011"}, {"A", "1000"}, {"T", "0100"}}) {
        ASSERT_TRUE(stream.readMarker(OnePositionFixture::at300(alt))) << alt;
        EXPECT_EQ(setBits(stream.ref_bits, 4), bits) << alt;
    }
    EXPECT_TRUE(stream.readMarker(MarkerInfo{2, ".", 500, "A", "G"}));

    genotype_stream skips(*f.window);
    skips.openStream(f.params.ref_file);
    ASSERT_TRUE(skips.readMarker(f.window->markers.mMarkers[0]));
    ASSERT_TRUE(skips.readMarker(OnePositionFixture::at300("C")));
    ASSERT_TRUE(skips.readMarker(OnePositionFixture::at300("T")));
    try {
        skips.readMarker(MarkerInfo{2, ".", 500, "A", "G"});
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Problem streaming the data. Streamed reference marker: 300_G_A is not aligned to marker in memory: "
                  "500_A_G");
    }

    genotype_stream twice(*f.window);  // one record cannot serve two markers
    twice.openStream(f.params.ref_file);
    ASSERT_TRUE(twice.readMarker(f.window->markers.mMarkers[0]));
    ASSERT_TRUE(twice.readMarker(OnePositionFixture::at300("T")));
    try {
        twice.readMarker(OnePositionFixture::at300("T"));
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Problem streaming the data. Streamed reference marker: 300_G_A is not aligned to marker in memory: "
                  "300_G_T");
    }
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, GenotypeStreamOnePosition, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

TEST(GenotypeStream, PanelRecordWithAnotherAltStopsTheRun) {
    StreamFixture f;
    genotype_stream stream(*f.window);
    stream.openStream(f.params.ref_file);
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
        stream.openStream(f.params.ref_file);
        try {
            stream.readMarker(f.marker(1));
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

class GenotypeStreamReadFailure : public ::testing::TestWithParam<std::string> {};

TEST_P(GenotypeStreamReadFailure, DamagedPanelIsAnErrorNotTheEndOfTheStream) {
    WindowFixture f;
    writeLargeInputs(f, GetParam());
    f.read();
    const std::string damaged = f.dir.file("damaged" + GetParam());
    std::filesystem::copy_file(f.params.ref_file, damaged);
    std::filesystem::copy_file(f.params.ref_file + ".csi", damaged + ".csi");
    damage(damaged);
    genotype_stream stream(*f.window);
    stream.openStream(damaged);
    try {
        for (const MarkerInfo& marker : f.window->markers.mMarkers) ASSERT_TRUE(stream.readMarker(marker));
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Problem reading [" + damaged + "]: ", 0), 0u) << e.what();
    }
}

// A panel whose records no longer ascend (indexed sorted, then rewritten in another order): a
// deletion from 300 that reaches over 500 now follows 500. A move to 500 reads it after 500,
// and a record below the one before it stops the stream, as it stops the window read.
TEST_P(GenotypeStreamReadFailure, RecordBelowThePreviousOneStopsTheStream) {
    const std::string deletion_ref = "A" + std::string(250, 'C');
    const auto panel = [&](bool sorted) {
        FileSpec spec{{"R1", "R2"}, {}};
        for (const uint32_t pos : {100u, 200u, 300u, 500u, 600u}) {
            const uint32_t at = sorted ? pos : (pos == 300 ? 500 : pos == 500 ? 300 : pos);
            spec.records.push_back(at == 300 ? Record{at, deletion_ref, "A", phased({0, 1, 1, 0})}
                                             : Record{at, "A", "G", phased({1, 0, 0, 1})});
        }
        return spec;
    };
    WindowFixture f;
    f.writeInputs(orderSpec({"T1"}, {100, 600}), panel(true), GetParam(), true);
    f.read();
    const std::vector<MarkerInfo>& list = f.window->markers.mMarkers;
    ASSERT_EQ(list.size(), 5u);
    rewriteKeepingTheIndex(f.params.ref_file, panel(false));
    genotype_stream stream(*f.window);
    stream.openStream(f.params.ref_file);
    stream.seekTo(list[3]);
    ASSERT_TRUE(stream.readMarker(list[3]));  // 500
    try {
        stream.readMarker(list[4]);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Records out of order in [" + f.params.ref_file + "]: marker 300_" +
                                             deletion_ref +
                                             "_A comes after position 500. The file must be sorted by position (and "
                                             "indexed again).");
    }
}

TEST_P(GenotypeStreamReadFailure, PanelWithoutIndexCannotBeOpened) {
    StreamFixture f(streamPanel(), GetParam());
    std::filesystem::remove(f.params.ref_file + ".csi");
    genotype_stream stream(*f.window);
    try {
        stream.openStream(f.params.ref_file);
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Problem opening index file for [" + f.params.ref_file + "]");
    }
    EXPECT_FALSE(stream.is_open);
}

INSTANTIATE_TEST_SUITE_P(VcfAndBcf, GenotypeStreamReadFailure, ::testing::Values(".vcf.gz", ".bcf"),
                         [](const auto& info) { return info.param == ".bcf" ? std::string("bcf") : "vcf"; });

}  // namespace
