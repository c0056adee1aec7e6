/*
 * Tests the routines that read a zelk reference panel through its SQLite index: listing the
 * samples and markers of a region, and filling a bit matrix with the alleles of markers shared
 * with another data set. Before each test the fixture writes a five-marker panel into a temporary
 * directory and builds its index. Several tests then rewrite the panel or edit the index so that
 * the two disagree. Failures are compared as message text through error_of, which gives "<no
 * error>" when the call returns normally, so one expectation covers both the throwing case and the
 * passing case.
 */
#include "io/zelk/Selection.h"

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "db/Connection.h"
#include "io/zelk/Header.h"
#include "io/zelk/IndexBuilder.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/Exception.h"
#include "utils/GenomicRange.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelktest::error_of;
using Coding = zelkwriter::Marker::Coding;

// Expected whenever a shared marker cannot be matched to a panel record, whether the list itself
// is out of order or the index points at the wrong record.
constexpr char kNotFound[] = "Error reading reference panel at target positions.";

// Nine haplotypes (four samples; the ninth belongs to none). Two namesake markers share
// position 200, and both codings occur.
zelkwriter::Panel panel_spec(bool with_ids = true) {
    zelkwriter::Panel panel;
    panel.n_haplotypes = 9;
    panel.with_ids = with_ids;
    panel.ids = {"NA1", "NA2", "NA3", "NA4"};
    // Each marker's list holds the haplotypes whose bit is 1: rs1's {0, 8} reads back as
    // "100000001" over the nine panel columns, rs4 sets all nine and rs5 sets none.
    panel.markers = {
        {"rs1", 100, "A", "C", {0, 8}, Coding::Indices},
        {"rs2", 200, "A", "G", {1, 2, 3, 4, 5}, Coding::Bitset},
        {"rs2", 200, "C", "T", {7}, Coding::Indices},
        {"rs4", 300, "G", "A", {0, 1, 2, 3, 4, 5, 6, 7, 8}, Coding::Bitset},
        {"rs5", 400, "T", "C", {}, Coding::Indices},
    };
    return panel;
}

// Every marker made here has type 2, while the index routines report type 0, as the keys in the
// region tests show.
MarkerInfo marker_of(const zelkwriter::Marker& m) { return MarkerInfo{2, m.name, m.pos, m.ref, m.alt}; }

// A key such as "rs2:200_A_G:0" joins the name, the position-and-alleles identifier and the type,
// so one string comparison checks all three.
std::string key_of(const MarkerInfo& m) { return m.id + ":" + m.getMarkerID() + ":" + std::to_string(m.type); }

class SelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // write_panel returns the byte offset of each record in file order, and
        // BuiltIndexAnswersTheIndexQuery derives a record's size from neighbouring offsets. The
        // index is built only here, so a later write_panel in a test leaves it describing the old
        // file.
        offsets = zelkwriter::write_panel(panel, spec);
        zelk::index::createIndex(panel);
    }

    // Fills a matrix of the shared markers (9 panel + 7 other columns) and returns its rows as
    // texts of 0/1 over the panel columns.
    std::vector<std::string> fill(const std::vector<MarkerInfo>& shared) {
        Bitmatrix matrix;
        // One row per shared marker and 16 columns, of which only the first 9 are the panel's
        // haplotypes.
        matrix.allocate(static_cast<int>(shared.size()), 16);
        zelk::index::process_selection_data_at_genotype_pos(panel, index, region, shared, matrix);
        std::vector<std::string> rows;
        for (std::size_t r = 0; r < shared.size(); ++r) {
            std::string row;
            for (std::uint64_t h = 0; h < 9; ++h) row += matrix.get(r, h) ? '1' : '0';
            rows.push_back(row);
        }
        return rows;
    }

    std::string fill_error(const std::vector<MarkerInfo>& shared) {
        // The result is discarded; only the text of a thrown Exception is kept.
        return error_of<Exception>([&] { (void)fill(shared); });
    }

    testsupport::TempDir dir;
    // createIndex(panel) leaves the index at this path plus ".idx", which every query in these
    // tests relies on.
    std::string panel = dir.file("panel.zelk");
    std::string index = panel + ".idx";
    // Chromosome "20" from 1 to 1000 covers all five markers, which lie at 100 to 400.
    GenomicRange region{"20", 1, 1000};
    zelkwriter::Panel spec = panel_spec();
    std::vector<std::uint64_t> offsets;
};

TEST_F(SelectionTest, BuiltIndexAnswersTheIndexQuery) {
    zelk::SqliteIndexQuery query(index, "Variant");
    // 150..300 takes both markers at 200 and the one at 300, so three rows. The start is the
    // record at offsets[1], whose size is the gap to the next record's offset.
    query.include_range(GenomicRange("20", 150, 300));
    query.initialise({});
    EXPECT_EQ(query.number_of_variants(), 3u);
    // The first of the two markers at 200 in file order.
    EXPECT_EQ(query.get_start_variant(),
              zelk::IndexQuery::FileRange(static_cast<std::int64_t>(offsets[1]),
                                          static_cast<std::int64_t>(offsets[2] - offsets[1])));
}

TEST_F(SelectionTest, SamplesAndMarkersOfARegionComeFromTheIndex) {
    struct Case {
        const char* name;
        bool with_ids;
        std::vector<std::string> ids;
    };
    // The panel is rewritten with or without identifiers while the index stays the same, so only
    // the sample names may change.
    const std::vector<Case> cases = {
        {"with identifiers", true, {"NA1", "NA2", "NA3", "NA4"}},
        {"without identifiers: empty names", false, {"", "", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelkwriter::write_panel(panel, panel_spec(c.with_ids));
        std::uint32_t n_samples = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        zelk::index::process_selection_markers_index(panel, index, GenomicRange("20", 150, 400), n_samples, ids,
                                                     markers);
        // Four samples from nine haplotypes: the ninth belongs to no sample and adds none.
        EXPECT_EQ(n_samples, 4u);
        // Without identifiers, an empty name is still made for each sample.
        EXPECT_EQ(ids, c.ids);
        std::vector<std::string> keys;
        for (const MarkerInfo& m : markers) keys.push_back(key_of(m));
        // The range 150..400 leaves out rs1 at 100. Both namesakes at 200 come in index order,
        // each with type 0.
        EXPECT_EQ(keys, (std::vector<std::string>{"rs2:200_A_G:0", "rs2:200_C_T:0", "rs4:300_G_A:0", "rs5:400_T_C:0"}));
    }
}

TEST_F(SelectionTest, TheGeneralRoutineReadsTheRecordsFromTheRegionsFirstMarkerOn) {
    // Another name in the panel than in the index: the general routine takes the record's.
    spec.markers[3].name = "rsX";
    zelkwriter::write_panel(panel, spec);
    std::uint32_t n_samples = 0;
    std::vector<std::string> ids;
    // The list starts with seven placeholders and ends with exactly the three markers found, so
    // the routine replaces its contents rather than appending to them.
    std::vector<MarkerInfo> markers(7);
    zelk::index::process_selection_markers(panel, index, GenomicRange("20", 150, 300), n_samples, ids, markers);
    EXPECT_EQ(n_samples, 4u);
    EXPECT_EQ(ids, spec.ids);
    std::vector<std::string> keys;
    for (const MarkerInfo& m : markers) keys.push_back(key_of(m));
    EXPECT_EQ(keys, (std::vector<std::string>{"rs2:200_A_G:0", "rs2:200_C_T:0", "rsX:300_G_A:0"}));
}

TEST_F(SelectionTest, TheChromosomeMustMatchExactly) {
    struct Case {
        const char* name;
        std::string panel_chromosome;
        std::string region_chromosome;
    };
    // Chromosome names are compared as plain strings, so a "chr" prefix on either side counts as a
    // different chromosome.
    const std::vector<Case> cases = {
        {"chr prefix on the region", "20", "chr20"},
        {"chr prefix in the panel", "chr20", "20"},
        {"another chromosome", "20", "21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spec.chromosome = c.panel_chromosome;
        zelkwriter::write_panel(panel, spec);
        const GenomicRange other(c.region_chromosome, 1, 1000);
        // The message puts the panel's chromosome before the region's.
        const std::string expected = "Search chromosome does not match to the one defined in the file: " +
                                     c.panel_chromosome + " != " + c.region_chromosome;
        std::uint32_t n = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        Bitmatrix matrix;
        matrix.allocate(8, 16);
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { zelk::index::process_selection_markers_index(panel, index, other, n, ids, markers); }),
                  expected);
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { zelk::index::process_selection_markers(panel, index, other, n, ids, markers); }),
                  expected);
        // Even an empty shared list fails on the chromosome, so that check comes before the early
        // return that AnEmptySharedListLeavesTheMatrixAlone relies on.
        for (const auto& shared : {std::vector<MarkerInfo>{}, std::vector<MarkerInfo>{marker_of(spec.markers[0])}})
            EXPECT_EQ(error_of<std::invalid_argument>([&] {
                          zelk::index::process_selection_data_at_genotype_pos(panel, index, other, shared, matrix);
                      }),
                      expected);
    }
}

TEST_F(SelectionTest, AllelesOfTheSharedMarkers) {
    std::vector<MarkerInfo> all;
    for (const auto& m : spec.markers) all.push_back(marker_of(m));
    // Rows follow the list order: rs1, the two markers at 200, rs4 and rs5. Each row has a 1 for
    // every haplotype in that marker's spec list.
    EXPECT_EQ(fill(all), (std::vector<std::string>{"100000001", "011111000", "000000010", "111111111", "000000000"}));
    // A sparse subset still finds its records, here the second marker at 200 and the last marker,
    // skipping the rest.
    EXPECT_EQ(fill({all[2], all[4]}), (std::vector<std::string>{"000000010", "000000000"}));
    // A record whose name differs from the index's but whose position and alleles agree.
    MarkerInfo renamed = all[3];
    renamed.id = "another";
    EXPECT_EQ(fill({renamed}), (std::vector<std::string>{"111111111"}));
}

TEST_F(SelectionTest, MarkersTheWalkCannotPlace) {
    std::vector<MarkerInfo> all;
    for (const auto& m : spec.markers) all.push_back(marker_of(m));
    MarkerInfo absent = all[1];
    // Changing only the alt allele keeps position 200 but names an allele pair the panel lacks
    // there.
    absent.alt = "T";
    struct Case {
        const char* name;
        std::vector<MarkerInfo> shared;
    };
    // Each case breaks the order the walk needs: ascending positions, namesakes at one position in
    // index order, no marker twice, and every marker present in the panel.
    const std::vector<Case> cases = {
        {"namesakes at one position against the index order", {all[2], all[1]}},
        {"the same marker twice", {all[0], all[0]}},
        {"alleles the panel does not have", {all[0], absent, all[3]}},
        {"positions out of order", {all[3], all[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fill_error(c.shared), kNotFound);
    }
}

TEST_F(SelectionTest, AStaleIndexIsCaught) {
    // The shared markers are taken before the rewrite, so they still describe the panel the index
    // was built from.
    std::vector<MarkerInfo> all;
    for (const auto& m : spec.markers) all.push_back(marker_of(m));
    // The panel rewritten after indexing: the offset of 300 G A now holds a marker at 301.
    spec.markers[3].pos = 301;
    zelkwriter::write_panel(panel, spec);
    // The record now found at the indexed offset no longer matches the marker, so the marker is
    // refused rather than filled.
    EXPECT_EQ(fill_error({all[3]}), kNotFound);
    // One more record at the front: the offset of 100 A C now holds that record.
    spec.markers.insert(spec.markers.begin(), zelkwriter::Marker{"rs0", 50, "A", "C", {}, Coding::Indices});
    zelkwriter::write_panel(panel, spec);
    // Every later offset shifts by the size of rs0's record, so rs1's indexed offset now holds
    // rs0.
    EXPECT_EQ(fill_error({all[0]}), kNotFound);
}

TEST_F(SelectionTest, IndexOffsetsOutsideThePanelFile) {
    const MarkerInfo m = marker_of(spec.markers[3]);
    // A negative offset and an offset of 2^40 both lie outside the small panel file, and each must
    // be reported with the offset quoted.
    for (const std::int64_t offset : {std::int64_t{-1}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(offset);
        {
            // The enclosing block closes this writing connection before the read opens the index.
            auto connection = db::Connection::create(index, "rw");
            connection->run_statement("UPDATE Variant SET file_start_position = " + std::to_string(offset) +
                                      " WHERE position = 300");
        }
        EXPECT_EQ(fill_error({m}), "Error reading reference panel at target positions: the index offset " +
                                       std::to_string(offset) + " lies outside the panel file.");
    }
}

TEST_F(SelectionTest, AnEmptySharedListLeavesTheMatrixAlone) {
    Bitmatrix matrix;
    matrix.allocate(8, 16);
    matrix.row(0)[0] = 0x5A;
    // The index path names a file that does not exist: with no shared markers the routine returns
    // before opening it.
    zelk::index::process_selection_data_at_genotype_pos(panel, dir.file("no index needed"), region, {}, matrix);
    EXPECT_EQ(matrix.row(0)[0], 0x5A);
    // The remaining bytes, zero after allocate, stay zero, so nothing at all is written.
    for (std::uint64_t b = 1; b < matrix.n_bytes; ++b) EXPECT_EQ(matrix.data[b], 0) << b;
}

// A header may claim any haplotype count, and nothing in a panel without identifiers backs
// it: one beyond the bound is refused before a name is made for each of its samples (a
// 100-byte panel declaring 100925444 haplotypes would cost 1.6 gigabytes of empty names).
TEST_F(SelectionTest, AHaplotypeCountBeyondWhatTheWindowHoldsIsRefused) {
    // Every count here lies above the limit of 16777216, which is 1 << 24; the last is the largest
    // 32-bit value.
    for (const std::uint32_t count :
         {(std::uint32_t{1} << 24) + 1, std::uint32_t{100925444}, (std::uint32_t{1} << 27) + 1, 4294967295u}) {
        SCOPED_TRACE(count);
        zelkwriter::PanelWriter writer(panel);
        // Passing nullptr for the identifiers means the header declares the count with no names to
        // back it.
        writer.header("20", count, nullptr);
        // A single marker with an empty indices block keeps the file tiny whatever count the
        // header claims.
        writer.identifying("rs1", 100, "A", "C");
        writer.indices_block(nullptr, 0);
        writer.close();
        std::uint32_t n = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        const std::string error = error_of<Exception>(
            [&] { zelk::index::process_selection_markers_index(panel, index, region, n, ids, markers); });
        EXPECT_EQ(error, "The reference panel " + panel + " declares " + std::to_string(count) +
                             " haplotypes, more than the 16777216 this program can hold.");
    }
    // Exactly 1 << 24 passes check_haplotype_count, so the bound is inclusive.
    zelk::Header header;
    header.n_haplotypes = std::uint32_t{1} << 24;
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::check_haplotype_count(header, panel); }), "<no error>");
}

TEST_F(SelectionTest, FilesThatCannotBeOpened) {
    const std::string missing = dir.file("missing.zelk");
    std::uint32_t n = 0;
    std::vector<std::string> ids;
    std::vector<MarkerInfo> markers;
    // A missing panel gives an Exception naming the panel's path.
    EXPECT_EQ(error_of<Exception>(
                  [&] { zelk::index::process_selection_markers_index(missing, index, region, n, ids, markers); }),
              "Error opening " + missing + ".");
    // A missing index fails with std::invalid_argument instead, quoting the index path.
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  zelk::index::process_selection_markers_index(panel, missing + ".idx", region, n, ids, markers);
              }),
              "Could not open the index file \"" + missing + ".idx\"");
    // The fixture's own panel and index fill a row without error, so the failures around it come
    // from the missing files alone.
    EXPECT_EQ(error_of<Exception>([&] { (void)fill({marker_of(spec.markers[0])}); }), "<no error>");
    Bitmatrix matrix;
    matrix.allocate(8, 16);
    // With a non-empty list, the data routine also opens the panel and fails in the same way.
    EXPECT_EQ(error_of<Exception>([&] {
                  zelk::index::process_selection_data_at_genotype_pos(missing, index, region,
                                                                      {marker_of(spec.markers[0])}, matrix);
              }),
              "Error opening " + missing + ".");
}

}  // namespace
