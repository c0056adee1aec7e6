// The index query: the statements and conditions it builds, the markers, counts and rows it
// finds, the panel's metadata, and positions stored as text. Opening the file is tested in
// SqliteIndexFileTest.cpp.
#include "io/zelk/SqliteIndexQuery.h"

#include "data/MarkerInfo.h"
#include "db/Connection.h"
#include "db/Error.h"
#include "db/SQLStatement.h"
#include "utils/GenomicRange.h"

#include "io/zelk/IndexFileFixture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using indextest::exec;
using indextest::IndexQueryTest;
using indextest::kRows;
using indextest::MetadataRow;
using indextest::write_index;
using zelk::IndexQuery;
using zelk::SqliteIndexQuery;

// Only the position feeds the conditions built from a marker; the name and alleles are fixed.
MarkerInfo marker_at(std::uint32_t pos) { return MarkerInfo{2, "m", pos, "A", "C"}; }

// Checks the exact SQL text of every builder, spaces included, for no condition, a region and a
// position list. Clauses that are not used keep their spaces, so the texts without a condition
// carry runs of blanks where the WHERE would stand.
TEST_F(IndexQueryTest, StatementTexts) {
    write_index(path, kRows);
    using Builder = std::unique_ptr<db::SQLStatement> (SqliteIndexQuery::*)() const;
    struct Case {
        const char* name;
        std::function<void(SqliteIndexQuery&)> conditions;
        // A pointer to a const builder member, called on a fresh query in each case.
        Builder builder;
        std::string expected;
    };
    const auto none = [](SqliteIndexQuery&) {};
    const auto region = [](SqliteIndexQuery& q) { q.include_range(GenomicRange("20", 1000, 2000)); };
    const auto positions = [](SqliteIndexQuery& q) {
        // Room for three positions is reserved, and only the last include_marker_pos passes true.
        q.reserve_inclusion(3);
        q.include_marker_pos(marker_at(100), false);
        q.include_marker_pos(marker_at(250), false);
        q.include_marker_pos(marker_at(300), true);
    };
    // Only the limit, only-index and full-chip builders order their rows, by position then idx.
    // The full-chip builder spells out ASC and also selects the marker fields next to the file
    // range.
    const std::vector<Case> cases = {
        {"count, no condition", none, &SqliteIndexQuery::build_count_query, "SELECT COUNT(1) FROM `Variant` V   "},
        {"count, region", region, &SqliteIndexQuery::build_count_query,
         "SELECT COUNT(1) FROM `Variant` V  WHERE (( position BETWEEN 1000 AND 2000 )) "},
        {"limit, no condition", none, &SqliteIndexQuery::build_query_limit,
         "SELECT file_start_position, size_in_bytes FROM `Variant` V   ORDER BY position, idx"},
        {"limit, region", region, &SqliteIndexQuery::build_query_limit,
         "SELECT file_start_position, size_in_bytes FROM `Variant` V  WHERE (( position BETWEEN 1000 AND 2000 )) "
         "ORDER BY position, idx"},
        {"only index, region", region, &SqliteIndexQuery::build_query_limit_only_index,
         "SELECT position, rsid, allele1, allele2, idx FROM `Variant` V  WHERE (( position BETWEEN 1000 AND 2000 )) "
         "ORDER BY position, idx"},
        {"only index, no condition", none, &SqliteIndexQuery::build_query_limit_only_index,
         "SELECT position, rsid, allele1, allele2, idx FROM `Variant` V   ORDER BY position, idx"},
        {"full chip, positions", positions, &SqliteIndexQuery::build_query_full_chip_variants,
         "SELECT file_start_position, size_in_bytes, position, rsid, allele1, allele2 FROM `Variant` V  "
         "WHERE (position IN (100, 250, 300)) ORDER BY position ASC, idx ASC"},
        {"full chip, no condition", none, &SqliteIndexQuery::build_query_full_chip_variants,
         "SELECT file_start_position, size_in_bytes, position, rsid, allele1, allele2 FROM `Variant` V   "
         "ORDER BY position ASC, idx ASC"},
        {"plain, no condition", none, &SqliteIndexQuery::build_query,
         "SELECT file_start_position, size_in_bytes FROM `Variant` V  "},
        {"plain, region", region, &SqliteIndexQuery::build_query,
         "SELECT file_start_position, size_in_bytes FROM `Variant` V  WHERE (( position BETWEEN 1000 AND 2000 ))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteIndexQuery query(path, "Variant");
        c.conditions(query);
        EXPECT_EQ((query.*c.builder)()->get_sql(), c.expected);
    }
}

TEST_F(IndexQueryTest, ConditionTexts) {
    write_index(path, kRows);
    struct Case {
        const char* name;
        std::function<void(SqliteIndexQuery&)> conditions;
        std::string condition;
    };
    // Each range becomes its own BETWEEN, joined by OR. Positions past the signed 32-bit maximum
    // print unsigned, up to 4294967295. A single position needs no reserve_inclusion, and a list
    // passes true only on its last entry.
    const std::vector<Case> cases = {
        {"two regions",
         [](SqliteIndexQuery& q) {
             // include_range returns the query, so ranges can be chained.
             q.include_range(GenomicRange("20", 1000, 2000)).include_range(GenomicRange("20", 5000, 6000));
         },
         "( position BETWEEN 1000 AND 2000 ) OR ( position BETWEEN 5000 AND 6000 )"},
        {"largest signed position", [](SqliteIndexQuery& q) { q.include_range(GenomicRange("20", 1, 2147483647)); },
         "( position BETWEEN 1 AND 2147483647 )"},
        {"positions are unsigned",
         [](SqliteIndexQuery& q) { q.include_range(GenomicRange("20", 2147483648u, 4294967295u)); },
         "( position BETWEEN 2147483648 AND 4294967295 )"},
        {"one position", [](SqliteIndexQuery& q) { q.include_marker_pos(marker_at(100), true); },
         "position IN (100)"},
        {"position list",
         [](SqliteIndexQuery& q) {
             q.include_marker_pos(marker_at(100), false);
             q.include_marker_pos(marker_at(250), false);
             q.include_marker_pos(marker_at(4294967295u), true);
         },
         "position IN (100, 250, 4294967295)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteIndexQuery query(path, "Variant");
        c.conditions(query);
        // The count statement wraps whatever condition was built in WHERE ( ... ) with a trailing
        // space.
        EXPECT_EQ(query.build_count_query()->get_sql(), "SELECT COUNT(1) FROM `Variant` V  WHERE (" + c.condition + ") ");
    }
}

TEST_F(IndexQueryTest, InitialiseCountsAndFindsTheFirstMarkerInPositionThenIdxOrder) {
    write_index(path, kRows);
    struct Case {
        const char* name;
        std::vector<GenomicRange> regions;
        std::size_t count;
        IndexQuery::FileRange start;
    };
    // The start is the file range (offset, size) of the first matching row in position, then idx,
    // order, and stays (0, 0) with no match. In the union case the region at 5000 is added first,
    // yet the start is still the row at 900. Overlapping regions count shared rows once: 900..1500
    // and 1000..2000 give the five rows of 900..2000.
    const std::vector<Case> cases = {
        {"no condition counts every row", {}, 7, {10, 5}},
        {"both ends included, smallest idx first", {GenomicRange("20", 1000, 2000)}, 4, {100, 20}},
        {"inner region", {GenomicRange("20", 1001, 1999)}, 1, {300, 30}},
        {"no marker", {GenomicRange("20", 3000, 4000)}, 0, {0, 0}},
        {"union of two regions", {GenomicRange("20", 5000, 6000), GenomicRange("20", 900, 1000)}, 4, {10, 5}},
        {"overlapping regions count once", {GenomicRange("20", 900, 1500), GenomicRange("20", 1000, 2000)}, 5,
         {10, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqliteIndexQuery query(path, "Variant");
        for (const auto& region : c.regions) query.include_range(region);
        query.initialise({});
        EXPECT_EQ(query.number_of_variants(), c.count);
        EXPECT_EQ(query.get_start_variant(), c.start);
    }
}

TEST_F(IndexQueryTest, InitialiseVariantsListsTheMatchingMarkers) {
    write_index(path, kRows);
    SqliteIndexQuery query(path, "Variant");
    query.include_range(GenomicRange("20", 1000, 2000));
    // initialise_variants replaces the pre-filled "old" entry with the four rows of 1000..2000,
    // sets type 0 on each and sets the count. get_start_variant keeps (0, 0) yet does not throw.
    std::vector<MarkerInfo> markers(1, MarkerInfo{2, "old", 1, "A", "C"});
    query.initialise_variants(markers);
    EXPECT_EQ(query.number_of_variants(), 4u);
    EXPECT_EQ(query.get_start_variant(), IndexQuery::FileRange(0, 0));  // not touched by the listing
    std::vector<std::string> listed;
    for (const auto& m : markers) {
        EXPECT_EQ(m.type, 0);
        listed.push_back(m.id + " " + std::to_string(m.pos) + " " + m.ref + " " + m.alt);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"rs2 1000 A C", "rs3 1000 C G", "rs4 1500 A T", "rs5 2000 G A"}));
}

TEST_F(IndexQueryTest, InitialiseVariantsWithAPositionList) {
    write_index(path, kRows);
    SqliteIndexQuery query(path, "Variant");
    // Position 4000 has no row, so three markers come back in position order, each identified as
    // position_ref_alt from the index's alleles.
    const std::vector<std::uint32_t> wanted = {900, 1500, 4000, 5000};
    query.reserve_inclusion(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) query.include_marker_pos(marker_at(wanted[i]), i + 1 == wanted.size());
    std::vector<MarkerInfo> markers;
    query.initialise_variants(markers);
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_EQ(markers[0].getMarkerID(), "900_A_G");
    EXPECT_EQ(markers[1].getMarkerID(), "1500_A_T");
    EXPECT_EQ(markers[2].getMarkerID(), "5000_G_T");
}

TEST_F(IndexQueryTest, NoMatchingMarkerLeavesTheListAndStartVariantAsTheyWere) {
    write_index(path, kRows);
    SqliteIndexQuery query(path, "Variant");
    query.include_range(GenomicRange("20", 3000, 4000));
    // With no matching row the list keeps its two entries and their contents rather than being
    // cleared.
    std::vector<MarkerInfo> markers(2, MarkerInfo{1, "kept", 7, "A", "C"});
    query.initialise_variants(markers);
    EXPECT_EQ(query.number_of_variants(), 0u);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[1].id, "kept");
    // initialise with no match likewise leaves the start at (0, 0).
    query.initialise({});
    EXPECT_EQ(query.get_start_variant(), IndexQuery::FileRange(0, 0));
}

TEST_F(IndexQueryTest, CountAndStartNeedAFreshInitialisation) {
    write_index(path, kRows);
    SqliteIndexQuery query(path, "Variant");
    // Before any initialisation, both accessors throw std::logic_error.
    EXPECT_THROW((void)query.number_of_variants(), std::logic_error);
    EXPECT_THROW((void)query.get_start_variant(), std::logic_error);

    query.initialise({});
    EXPECT_EQ(query.number_of_variants(), 7u);

    // Adding a range drops the previous answer, so both accessors throw again until the next
    // initialisation.
    query.include_range(GenomicRange("20", 1000, 2000));
    EXPECT_THROW((void)query.number_of_variants(), std::logic_error);
    EXPECT_THROW((void)query.get_start_variant(), std::logic_error);

    std::vector<MarkerInfo> markers;
    // initialise_variants counts as an initialisation too, and enables both accessors.
    query.initialise_variants(markers);
    EXPECT_EQ(query.number_of_variants(), 4u);
    EXPECT_NO_THROW((void)query.get_start_variant());
}

TEST_F(IndexQueryTest, AddingAPositionKeepsTheInitialisedState) {
    write_index(path, kRows);
    SqliteIndexQuery query(path, "Variant");
    query.initialise({});
    // Unlike include_range in CountAndStartNeedAFreshInitialisation, adding a position does not
    // reset the initialised state.
    query.include_marker_pos(marker_at(900), true);
    EXPECT_EQ(query.number_of_variants(), 7u);  // the previous answer, until initialised again
    query.initialise({});
    // Position 900 holds a single row.
    EXPECT_EQ(query.number_of_variants(), 1u);
}

TEST_F(IndexQueryTest, Metadata) {
    // The byte list includes 0x00 and 0xff, so the blob must come back byte for byte rather than
    // stopping at the first zero.
    const MetadataRow first{"panel.zelk", 123456, 1700000000, {0x5a, 0x45, 0x4c, 0x4b, 0x00, 0xff}};
    const MetadataRow second{"other.zelk", 1, 2, {0x01}};

    write_index(path, kRows);
    // The default index carries no metadata, and file_metadata answers with an empty optional
    // rather than an error.
    EXPECT_FALSE(SqliteIndexQuery(path, "Variant").file_metadata().has_value());

    const std::string with_rows = dir.file("two-rows.idx");
    write_index(with_rows, kRows, std::vector<MetadataRow>{first, second});
    // Through the IndexQuery::create factory, only the first of the two rows is reported.
    const auto query = IndexQuery::create(with_rows, "Variant");
    const auto& metadata = query->file_metadata();
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->filename, first.filename);
    EXPECT_EQ(metadata->file_size, first.file_size);
    EXPECT_EQ(metadata->last_write_time, first.last_write_time);
    EXPECT_EQ(metadata->first_1000_bytes, first.first_bytes);

    const std::string empty = dir.file("empty-metadata.idx");
    write_index(empty, kRows, std::vector<MetadataRow>{});
    // An existing but empty Metadata table is refused already in the constructor.
    try {
        SqliteIndexQuery bad(empty, "Variant");
        ADD_FAILURE() << "an empty Metadata table was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Index file appears malformed (empty \"Metadata\" table)");
    }
}

TEST_F(IndexQueryTest, FileMetadataDefaults) {
    const IndexQuery::FileMetadata metadata;
    EXPECT_EQ(metadata.file_size, -1);
    EXPECT_EQ(metadata.last_write_time, 0);
    EXPECT_TRUE(metadata.filename.empty());
    EXPECT_TRUE(metadata.first_1000_bytes.empty());
}

std::string key(const std::optional<SqliteIndexQuery::Row>& row) {
    // An absent row prints as "none", and a present one as position, rsid, alleles, then
    // @offset+size.
    if (!row) return "none";
    return std::to_string(row->position) + " " + row->rsid + " " + row->ref + " " + row->alt + " @" +
           std::to_string(row->offset) + "+" + std::to_string(row->size);
}

// The rows around which a run checks the panel's records, whatever the query's conditions.
TEST_F(IndexQueryTest, FirstRowAndLastRowBeforeAPosition) {
    write_index(path, kRows);
    SqliteIndexQuery query(path, "Variant");
    // The region 2000..3000 is set only to show that these lookups ignore it: the first row is
    // still the one at 900.
    query.include_range(GenomicRange("20", 2000, 3000));
    EXPECT_EQ(key(query.first_row()), "900 rs1 A G @10+5");
    EXPECT_EQ(key(query.last_row_before(900)), "none");
    // last_row_before takes the last row strictly below the position, in position then idx order.
    EXPECT_EQ(key(query.last_row_before(1000)), "900 rs1 A G @10+5");
    EXPECT_EQ(key(query.last_row_before(1001)), "1000 rs3 C G @200+21") << "the larger idx of the position";
    // The largest position reaches the last row of all, at 5000.
    EXPECT_EQ(key(query.last_row_before(4294967295u)), "5000 rs7 G T @600+60");
    // text_position is empty when every position is stored as a number.
    EXPECT_EQ(query.text_position(), std::nullopt);

    // An empty table gives no row to either lookup.
    write_index(dir.file("empty.idx"), {});
    const SqliteIndexQuery empty(dir.file("empty.idx"), "Variant");
    EXPECT_EQ(key(empty.first_row()), "none");
    EXPECT_EQ(key(empty.last_row_before(1000)), "none");
}

// A position stored as text compares as text with every number of a condition: whatever the
// column's declared type, such a row is found.
TEST_F(IndexQueryTest, PositionsStoredAsText) {
    struct Case {
        const char* name;
        const char* column_type;
        const char* second_position;
        std::pair<std::string, std::string> found;
    };
    // text_position reports the position and rsid of a row whose position is not a number. A TEXT
    // column turns 900 into text as well, so the first row is found, while a column with no type
    // keeps 900 as a number and '1000' as text. An INTEGER column would convert '1000' to a
    // number, so those cases store a word that cannot convert, or a blob, which affinity leaves as
    // it is.
    const std::vector<Case> cases = {
        {"text column", "TEXT", "'1000'", {"900", "rs1"}},
        {"column without a type", "", "'1000'", {"1000", "rs2"}},
        {"integer column holding a word", "INTEGER", "'1000 bp'", {"1000 bp", "rs2"}},
        {"integer column holding bytes", "INTEGER", "x'31303030'", {"1000", "rs2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own file, named after the case.
        const std::string file = dir.file(std::string(c.name) + ".idx");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        exec(db, std::string("CREATE TABLE Variant(position ") + c.column_type +
                     ", rsid TEXT, allele1 TEXT, allele2 TEXT, idx INTEGER, file_start_position INTEGER, "
                     "size_in_bytes INTEGER); INSERT INTO Variant VALUES(900, 'rs1', 'A', 'G', 0, 10, 5); "
                     "INSERT INTO Variant VALUES(" + c.second_position + ", 'rs2', 'A', 'C', 1, 15, 5);");
        // The writing connection is closed before the query opens the file.
        ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
        const SqliteIndexQuery query(file, "Variant");
        EXPECT_EQ(query.text_position(), std::make_optional(c.found));
    }
}

}  // namespace
