/*
 * Checks GeneticMap loading and lookup. Maps come in two layouts, three columns with a header or
 * four columns without one, either plain or gzip; positions are parsed with their base, a first
 * point above 0 gets a leading entry, and lookup interpolates or extrapolates linearly. Malformed,
 * falling or non-finite maps are refused with messages that name the file and the line. The
 * helpers write a map, load it with its console output discarded, and turn any std::exception into
 * its message.
 */
#include "data/GeneticMap.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "utils/Exception.h"
#include "utils/TextFile.h"

namespace {

// Writes text to name in dir, gzip-compressed when the name ends in .gz.
std::string write_map(const testsupport::TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    OutputFile out;
    // OutputFile picks gzip from the .gz ending, so one helper gives both plain and compressed
    // maps.
    EXPECT_TRUE(out.open(path));
    out << text;
    out.close();
    return path;
}

GeneticMap load(const std::string& path) {
    ::testing::internal::CaptureStdout();
    try {
        GeneticMap map(path);
        ::testing::internal::GetCapturedStdout();
        return map;
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
}

// All std::exception types are caught here, unlike the Exception-only catch used for arguments,
// because conversion failures surface as "stoul".
std::string error_of(const std::string& path) {
    try {
        load(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

void expect_entries(const GeneticMap& map, const std::vector<RecombinationRate>& expected) {
    ASSERT_EQ(map.rec_list.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(map.rec_list[i].begin_pos, expected[i].begin_pos) << i;
        EXPECT_EQ(map.rec_list[i].end_pos, expected[i].end_pos) << i;
        EXPECT_DOUBLE_EQ(map.rec_list[i].gen_pos, expected[i].gen_pos) << i;
    }
}

TEST(GeneticMap, BothLayoutsGiveTheSameEntriesPlainOrGzip) {
    testsupport::TempDir dir;
    // The point at 1000 gets a leading entry {0, 999, 0.0}, and the last entry runs to 4294967295.
    // Each entry ends one below the next begin.
    const std::vector<RecombinationRate> expected = {{0, 999, 0.0}, {1000, 1999, 0.5}, {2000, 4294967295u, 1.5}};
    const std::string three = "pos\tchr\tcM\n1000 0.1 0.5\n2000 0.1 1.5\n";
    // The four-column layout has no header and keeps the cM value in the third column and the
    // position in the fourth; tabs and spaces both separate columns.
    const std::string four = "20 rs1 0.5 1000\n20\trs2\t1.5\t2000\n";
    for (const std::string& path : {write_map(dir, "a.gmap", three), write_map(dir, "a.gmap.gz", three),
                                    write_map(dir, "b.map", four), write_map(dir, "b.map.gz", four)}) {
        const GeneticMap map = load(path);
        expect_entries(map, expected);
        // 500 lies halfway from 0 (0 cM) to 1000 (0.5 cM), which gives 0.25.
        EXPECT_DOUBLE_EQ(map.getGenPosFromPhys(500), 0.25);
        EXPECT_DOUBLE_EQ(map.getGenPosFromPhys(1500), 1.0);
        EXPECT_DOUBLE_EQ(map.getGenPosFromPhys(2000), 1.5);
        // The slope 1 cM per 1000 bp from 1000 to 2000 continues: 1.5 + 1.0 = 2.5.
        EXPECT_DOUBLE_EQ(map.getGenPosFromPhys(3000), 2.5);  // extrapolated along the last segment
        // 1.0 - 0.25 = 0.75 cM.
        EXPECT_DOUBLE_EQ(map.getGenDistCM(500, 1500), 0.75);
    }
}

TEST(GeneticMap, PositionsParsedWithBaseAndFirstPointAtZero) {
    testsupport::TempDir dir;
    const GeneticMap map = load(write_map(dir, "m.txt", "header line here\n0 0 0.2\n010 0 1.0\n0x3E8 0 2.0\n"));
    // 010 is 8, 0x3E8 is 1000: no leading entry, since the first point is at 0.
    ASSERT_EQ(map.rec_list.size(), 3u);
    EXPECT_EQ(map.rec_list[1].begin_pos, 8u);
    EXPECT_EQ(map.rec_list[2].begin_pos, 1000u);
    EXPECT_EQ(map.rec_list[0].begin_pos, 0u);
    EXPECT_DOUBLE_EQ(map.rec_list[0].gen_pos, 0.2);
    const GeneticMap cut = load(write_map(dir, "cut.txt", "h h h\n4294968296 0 1.0\n"));
    // 4294968296 - 4294967296 = 1000.
    EXPECT_EQ(cut.rec_list.back().begin_pos, 1000u);  // low 32 bits
}

// With only one point, at position 0, every lookup returns its value, with no slope to
// extrapolate.
TEST(GeneticMap, SinglePointAtZeroHoldsEverywhere) {
    testsupport::TempDir dir;
    const GeneticMap map = load(write_map(dir, "one.txt", "h h h\n0 1 3.25\n"));
    EXPECT_DOUBLE_EQ(map.getGenPosFromPhys(0), 3.25);
    EXPECT_DOUBLE_EQ(map.getGenPosFromPhys(123456789), 3.25);
}

TEST(GeneticMap, ConstantMapIsOneCentimorganPerMegabase) {
    ::testing::internal::CaptureStdout();
    // An empty path selects the constant map and prints a warning instead of opening a file.
    const GeneticMap map("");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: \x1b[0mConstant recombination rate of 1cM per Mb"), std::string::npos);
    EXPECT_NEAR(map.getGenPosFromPhys(2000000), 2.0, 1e-12);
    EXPECT_NEAR(map.getGenPosFromPhys(1000000), 1.0, 1e-12);
    EXPECT_EQ(map.rec_list.size(), 2u);
}

TEST(GeneticMap, Errors) {
    testsupport::TempDir dir;
    // Column counts are checked per line against the layout set by the first line. A blank
    // trailing line counts as 0 columns, and too few columns in the first line, or an empty file,
    // fail as a header error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"h h h\n1000 0.1 0.5\n2000 0.1 1.5 extra\n", "Parsing line 1 : incorrect number of columns, observed: 4 expected: 3"},
        {"h h h\n1000 0.1 0.5\n\n", "Parsing line 1 : incorrect number of columns, observed: 0 expected: 3"},
        {"20 . 0.5 1000\n20 . 0.7\n", "Parsing line 0 : incorrect number of columns, observed: 3 expected: 4"},
        {"h h\n1 2\n", "error reading the header line. The file should have three or four columns."},
        {"", "error reading the header line. The file should have three or four columns."},
        {"h h h\nabc 0.1 0.5\n", "stoul"},
        {"h h h\n99999999999999999999999 0.1 0.5\n", "stoul"},
    };
    int i = 0;
    for (const auto& [text, message] : cases)
        EXPECT_EQ(error_of(write_map(dir, "bad" + std::to_string(i++) + ".txt", text)), message) << text;
    EXPECT_EQ(error_of(dir.file("absent.gmap")), "problem opening " + dir.file("absent.gmap") + ".");
    const std::string header_only = write_map(dir, "header.txt", "pos chr cM\n");
    EXPECT_EQ(error_of(header_only), "The genetic map " + header_only + " has a header line but no map point.");
}

// Positions must rise strictly and cM values must not fall. The line numbers here count file lines
// from 1, header included.
TEST(GeneticMap, MapsThatDoNotRiseAreRefusedNamingTheLine) {
    testsupport::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pos rate cM\n1000 0.1 0.5\n1000 0.1 0.7\n", "line 3: position 1000 is not above the position before it (1000)."},
        {"pos rate cM\n2000 0.1 0.5\n3000 0.1 0.6\n1000 0.1 0.7\n",
         "line 4: position 1000 is not above the position before it (3000)."},
        {"pos rate cM\n1000 0.1 0.5\n2000 0.1 0.4\n", "line 3: genetic position 0.4 cM is below the one before it (0.5 cM)."},
        {"pos rate cM\n1000 0.1 -0.5\n", "line 2: genetic position -0.5 cM is below the one before it (0 cM)."},
        {"pos rate cM\n1000 0.1 nan\n", "line 2: the genetic position [nan] is not a finite number."},
        {"pos rate cM\n1000 0.1 0.5\n4294967296 0.1 0.7\n", "line 3: position 0 is not above the position before it (1000)."},
        {"20 . 0.5 1000\n20 . 0.7 900\n", "line 2: position 900 is not above the position before it (1000)."},
        {"20 . inf 1000\n", "line 1: the genetic position [inf] is not a finite number."},
        {"20 . 0.5 1000\n20 . 1e999 2000\n", "line 2: the genetic position [1e999] is not a finite number."},
    };
    int i = 0;
    for (const auto& [text, message] : cases) {
        const std::string path = write_map(dir, "bad" + std::to_string(i++) + ".txt", text);
        EXPECT_EQ(error_of(path), "Genetic map [" + path + "], " + message) << text;
    }
    // Equal genetic positions are a flat stretch, not a fall; a first point at 0 may be negative.
    const GeneticMap flat = load(write_map(dir, "flat.txt", "pos rate cM\n0 0 -1\n1000 0 0.5\n2000 0 0.5\n"));
    EXPECT_DOUBLE_EQ(flat.getGenPosFromPhys(1500), 0.5);
    // The first point is at 0 with -1 cM, so 500 gives -1 + 0.75 = -0.25.
    EXPECT_DOUBLE_EQ(flat.getGenPosFromPhys(500), -0.25);
}

// An unreadable cM value is stored as 0.0 instead of failing, unlike an unreadable position.
TEST(GeneticMap, UnreadableCentimorgansAreZero) {
    testsupport::TempDir dir;
    const GeneticMap map = load(write_map(dir, "cm.txt", "h h h\n1000 0.1 abc\n"));
    EXPECT_DOUBLE_EQ(map.rec_list.back().gen_pos, 0.0);
}

}  // namespace
