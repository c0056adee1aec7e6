/*
 * Tests that indexing a panel file writes one Variant row per record and one Metadata row
 * describing the panel. They also check that the tables and the primary key are built with fixed
 * statements, and that a failed build leaves no ".tmp" file and no new index behind. Panels are
 * written with zelkwriter::write_panel, which returns the byte offset of each record; the expected
 * rows are computed from those offsets. createIndex writes panel + ".idx" and reports every
 * failure with one short message. create_bgen_index_direct writes to a given path and reports the
 * detailed read error. check_metadata is tested on its own with metadata values built in memory.
 */
#include "io/zelk/IndexBuilder.h"

#include "db/Connection.h"
#include "db/Error.h"
#include "db/SQLStatement.h"
#include "io/zelk/IndexQuery.h"
#include "utils/Exception.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelktest::error_of;
namespace fs = boost::filesystem;

// The one message createIndex throws in every failing case here, whatever the cause; the specific
// cause appears only in what create_bgen_index_direct throws.
constexpr char kIncomplete[] = "Incomplete attempt to create index file.";

// n markers over 400 haplotypes, two to a position from the third on, alternating codings.
zelkwriter::Panel panel_of(std::size_t n) {
    // Records are named rs0, rs1, …, and their position is 1000 + 10 * (i / 2), so rs0 and rs1
    // both sit at 1000 and rs2 and rs3 at 1010. ALT alternates between C for even i and G for odd
    // i. Coding::Shorter leaves the choice of coding to the writer.
    zelkwriter::Panel panel;
    panel.n_haplotypes = 400;
    panel.ids.assign(200, "sample");
    for (std::size_t i = 0; i < n; ++i) {
        zelkwriter::Marker m{"rs" + std::to_string(i), static_cast<std::uint32_t>(1000 + 10 * (i / 2)), "A",
                             i % 2 ? "G" : "C", {}, zelkwriter::Marker::Coding::Shorter};
        // Carriers start at haplotype i % 3 and step by 3 for odd i or 97 for even i. For example,
        // i = 0 gives 0, 97, 194, 291 and 388, while i = 1 gives 1, 4, …, 397, which is 133
        // carriers. The two codings therefore get very different carrier counts.
        for (std::uint32_t h = static_cast<std::uint32_t>(i % 3); h < 400; h += i % 2 ? 3 : 97) m.alt_haplotypes.push_back(h);
        panel.markers.push_back(m);
    }
    return panel;
}

// Holds one Variant row, with its fields in the same order as the SELECT in index_rows.
struct Row {
    std::int64_t position;
    std::string rsid, allele1, allele2;
    std::int64_t idx, file_start_position, size_in_bytes;
    bool operator==(const Row& o) const {
        return position == o.position && rsid == o.rsid && allele1 == o.allele1 && allele2 == o.allele2 &&
               idx == o.idx && file_start_position == o.file_start_position && size_in_bytes == o.size_in_bytes;
    }
};

// Lets gtest print both row lists in full when EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.position << " " << r.rsid << " " << r.allele1 << " " << r.allele2 << " idx " << r.idx << " at "
               << r.file_start_position << " size " << r.size_in_bytes;
}

// Orders the rows by byte offset, so they come back in file order and line up with expected, which
// is built by record number.
std::vector<Row> index_rows(const std::string& index_path) {
    auto connection = db::Connection::create(index_path, "r");
    auto rows = connection->get_statement(
        "SELECT position, rsid, allele1, allele2, idx, file_start_position, size_in_bytes FROM Variant ORDER BY "
        "file_start_position");
    std::vector<Row> result;
    while (rows->step())
        result.push_back(Row{rows->get_column_int64(0), rows->get_column_string(1), rows->get_column_string(2),
                             rows->get_column_string(3), rows->get_column_int64(4), rows->get_column_int64(5),
                             rows->get_column_int64(6)});
    return result;
}

class IndexBuilderTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // This can use dir because dir is declared first, and members are initialised in declaration
    // order.
    std::string panel = dir.file("panel.zelk");
};

TEST_F(IndexBuilderTest, OneRowPerRecordAndTheMetadataOfThePanel) {
    // n = 0 checks an empty panel; 10 and 11 check an even and an odd count, which matters because
    // records come two to a position.
    for (const std::size_t n : {0u, 1u, 10u, 11u, 25u}) {
        SCOPED_TRACE(std::to_string(n) + " markers");
        const zelkwriter::Panel p = panel_of(n);
        const std::vector<std::uint64_t> offsets = zelkwriter::write_panel(panel, p);
        const std::string bytes = zelktest::read_bytes(panel);
        zelk::index::createIndex(panel);
        EXPECT_FALSE(fs::exists(panel + ".tmp"));

        std::vector<Row> expected;
        for (std::size_t i = 0; i < n; ++i) {
            // A record ends where the next one starts, and the last record ends at the end of the
            // file. For n = 1, the size is bytes.size() - offsets[0].
            const std::uint64_t end = i + 1 < n ? offsets[i + 1] : bytes.size();
            const auto& m = p.markers[i];
            // idx is the record's number in file order, starting at 0.
            expected.push_back(Row{m.pos, m.name, m.ref, m.alt, static_cast<std::int64_t>(i),
                                   static_cast<std::int64_t>(offsets[i]), static_cast<std::int64_t>(end - offsets[i])});
        }
        EXPECT_EQ(index_rows(panel + ".idx"), expected);

        auto connection = db::Connection::create(panel + ".idx", "r");
        auto metadata = connection->get_statement(
            "SELECT filename, file_size, last_write_time, first_1000_bytes, index_creation_time FROM Metadata");
        ASSERT_TRUE(metadata->step());
        EXPECT_EQ(metadata->get_column_string(0), panel);
        EXPECT_EQ(metadata->get_column_int64(1), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(metadata->get_column_int64(2), static_cast<std::int64_t>(fs::last_write_time(panel)));
        const std::vector<std::uint8_t> first = metadata->get_column_blob(3);
        // substr returns the whole file when it is shorter than 1000 bytes, so small panels store
        // all their bytes.
        EXPECT_EQ(std::string(first.begin(), first.end()), bytes.substr(0, 1000));
        // The creation time is stored as text in the form "YYYY-MM-DD HH:MM:SS"; only its shape is
        // checked, not its value.
        EXPECT_TRUE(std::regex_match(metadata->get_column_string(4),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        // There must be exactly one Metadata row.
        EXPECT_FALSE(metadata->step());
    }
}

// The index is a file other programs read and write too: its tables are made with exactly
// these statements, and the primary key of Variant (position, rsid and both alleles) takes no
// second row with the same four values.
TEST_F(IndexBuilderTest, TablesAndKeyAreMadeAsTheFormatHasThem) {
    // Three records are enough for rs1 at 1000 A G to exist, which the key checks below rely on.
    zelkwriter::write_panel(panel, panel_of(3));
    zelk::index::createIndex(panel);
    // The index is opened with "rw" so the test can insert rows into it.
    auto connection = db::Connection::create(panel + ".idx", "rw");
    {
        // Ordering by name puts Metadata before Variant, matching the order of expected.
        auto schema = connection->get_statement("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
        std::vector<std::vector<std::string>> objects;
        while (schema->step())
            objects.push_back({schema->get_column_string(0), schema->get_column_string(1), schema->get_column_string(2),
                               schema->get_column_string(3)});
        const std::vector<std::vector<std::string>> expected = {
            {"table", "Metadata", "Metadata",
             "CREATE TABLE Metadata ( filename TEXT NOT NULL, file_size INT NOT NULL, last_write_time INT NOT NULL, "
             "first_1000_bytes BLOB NOT NULL, index_creation_time INT NOT NULL)"},
            {"table", "Variant", "Variant",
             "CREATE TABLE Variant (  position INT NOT NULL,  rsid TEXT NOT NULL,  allele1 TEXT NOT NULL,  "
             "allele2 TEXT NULL,  idx INT NOT NULL,  file_start_position INT NOT NULL,  size_in_bytes INT NOT NULL,  "
             "PRIMARY KEY (position, rsid, allele1, allele2 )) WITHOUT ROWID"}};
        // The SQL text is compared exactly, including its spacing.
        EXPECT_EQ(objects, expected);
    }

    // rs1 is 1000 A G; a row that differs in any of the four is another key.
    for (const char* other : {"1001, 'rs1', 'A', 'G'", "1000, 'rs1b', 'A', 'G'", "1000, 'rs1', 'T', 'G'",
                              "1000, 'rs1', 'A', 'T'"}) {
        SCOPED_TRACE(other);
        // The last three values are not part of the key, so they do not affect whether an insert
        // is accepted.
        EXPECT_NO_THROW(connection->run_statement("INSERT INTO Variant VALUES (" + std::string(other) + ", 9, 0, 1)"));
    }
    // All four key values equal those of rs1, so the insert must fail with db::Error.
    EXPECT_THROW(connection->run_statement("INSERT INTO Variant VALUES (1000, 'rs1', 'A', 'G', 9, 0, 1)"), db::Error);
    auto count = connection->get_statement("SELECT COUNT(*) FROM Variant WHERE position = 1000 AND rsid = 'rs1' AND "
                                           "allele1 = 'A' AND allele2 = 'G'");
    ASSERT_TRUE(count->step());
    // The rejected insert must leave exactly one row with rs1's key.
    EXPECT_EQ(count->get_column_int64(0), 1);
}

TEST_F(IndexBuilderTest, ADuplicateKeyNamesTheSecondRecordAndLeavesAnExistingIndexAlone) {
    zelkwriter::Panel p = panel_of(3);
    // Copies rs1 (1000 A G) to position 2, straight after itself, so offsets[2] is the byte where
    // the repeated record starts.
    p.markers.insert(p.markers.begin() + 2, p.markers[1]);  // rs1 at 1000 twice
    const std::vector<std::uint64_t> offsets = zelkwriter::write_panel(panel, p);

    // The message names the last variant read and the byte where the duplicate begins.
    EXPECT_EQ(error_of<Exception>([&] { (void)zelk::index::create_bgen_index_direct(panel, dir.file("direct.idx")); }),
              "Last observed variant was rs1  1000 A G\nReached byte " + std::to_string(offsets[2]) +
                  " in input file.\n");

    // An index that already exists must survive a rebuild that fails.
    zelktest::write_bytes(panel + ".idx", "an older index");
    EXPECT_EQ(error_of<Exception>([&] { zelk::index::createIndex(panel); }), kIncomplete);
    EXPECT_FALSE(fs::exists(panel + ".tmp"));
    EXPECT_EQ(zelktest::read_bytes(panel + ".idx"), "an older index");
}

TEST_F(IndexBuilderTest, ALeftoverTemporaryFileIsRemovedAndTheNextAttemptStartsClean) {
    zelkwriter::write_panel(panel, panel_of(4));
    (void)zelk::index::create_bgen_index_direct(panel, panel + ".tmp");  // as if the rename never happened
    ASSERT_TRUE(fs::exists(panel + ".tmp"));

    // A leftover ".tmp" file makes this attempt fail, but the attempt removes it. The next call
    // then starts with no ".tmp" and succeeds with all 4 rows.
    EXPECT_EQ(error_of<Exception>([&] { zelk::index::createIndex(panel); }), kIncomplete);
    EXPECT_FALSE(fs::exists(panel + ".tmp"));
    EXPECT_FALSE(fs::exists(panel + ".idx"));

    zelk::index::createIndex(panel);
    EXPECT_EQ(index_rows(panel + ".idx").size(), 4u);
}

TEST_F(IndexBuilderTest, PanelsThatCannotBeRead) {
    // Records of 8 haplotypes: "a_rather_long_name" 100 A C, then a cut inside the next one.
    const auto write = [this](bool cut_in_position, std::uint32_t declared) {
        zelkwriter::PanelWriter w(panel);
        // Writes a header for chromosome 20 with 8 haplotypes and a record count of declared.
        w.header("20", 8, nullptr, declared);
        // One byte holds the bits of all 8 haplotypes of the single record.
        const std::uint8_t bits[] = {0x81};
        w.identifying("a_rather_long_name", 100, "A", "C");
        w.bitset_block(bits, 1);
        // In the cut case, writes a complete name for the second record, then only a 16-bit value
        // where the position field follows. Reading pos therefore fails.
        if (cut_in_position) {
            w.u8(11);
            w.bytes("second_name", 11);
            w.u16(200);
        }
        w.close();
    };
    // The byte offset where the second record starts. Both cases report reaching this byte,
    // because both fail inside the second record.
    const std::uint64_t second = 24 + 1 + 18 + 4 + 4 + 1 + 4 + 1;
    struct Case {
        const char* name;
        bool cut_in_position;
        std::uint32_t declared;
        std::string read_error;  // the read error inside the message
        // The marker name as the message shows it, cut to its first 10 characters, e.g.
        // "second_nam".
        std::string last_name;
    };
    const std::vector<Case> cases = {
        {"a record cut in its position", true, 2, "Error reading pos in marker.", "second_nam"},
        {"fewer records than the header counts", false, 2, "Error reading number of name snp in marker.",
         "a_rather_l"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.cut_in_position, c.declared);
        EXPECT_EQ(error_of<Exception>(
                      [&] { (void)zelk::index::create_bgen_index_direct(panel, dir.file(std::string(c.name) + ".idx")); }),
                  "!! (" + c.read_error + "): an error occurred reading from the input file.\n" +
                      "Last observed variant was \"" + c.last_name + "\"...\nReached byte " + std::to_string(second) +
                      " in input file, which has size.\n");
        EXPECT_EQ(error_of<Exception>([&] { zelk::index::createIndex(panel); }), kIncomplete);
        EXPECT_FALSE(fs::exists(panel + ".tmp"));
        EXPECT_FALSE(fs::exists(panel + ".idx"));
    }

    // Neither a file that is not a readable panel nor a path with no file produces an index, and
    // neither leaves a ".tmp" behind.
    zelktest::write_bytes(panel, "v1.2.0.ZELK and more");
    EXPECT_EQ(error_of<Exception>([&] { zelk::index::createIndex(panel); }), kIncomplete);
    EXPECT_EQ(error_of<Exception>([&] { zelk::index::createIndex(dir.file("missing.zelk")); }), kIncomplete);
    EXPECT_FALSE(fs::exists(panel + ".tmp"));
    EXPECT_FALSE(fs::exists(dir.file("missing.zelk.tmp")));
}

// Only the file size and the first bytes are compared; a different filename or write time still
// passes. error_of gives "<no error>" when the call throws nothing, as the passing cases expect.
TEST(CheckMetadata, ComparesSizeAndFirstBytesOnly) {
    using Metadata = zelk::IndexQuery::FileMetadata;
    // The fields are name, size in bytes, write time and first bytes, as the expected messages
    // show for size 1200.
    const Metadata current{"panel.zelk", 1200, 50, {1, 2, 3}};
    struct Case {
        const char* name;
        std::optional<Metadata> recorded;
        std::string message;
    };
    const std::string recreate = "Do you need to recreate the index?";
    const std::vector<Case> cases = {
        {"nothing recorded", std::nullopt, "<no error>"},
        {"same size and bytes, another write time", Metadata{"old.zelk", 1200, 99, {1, 2, 3}}, "<no error>"},
        {"another size", Metadata{"old.zelk", 1300, 50, {1, 2, 3}},
         "!! Size of file \"panel.zelk\" (1200 bytes) differs from that recorded in the index file (1300 bytes).\n" +
             recreate},
        {"first bytes of another length", Metadata{"old.zelk", 1200, 50, {1, 2}},
         "!! File \"panel.zelk\" has different initial bytes than recorded in the index file \"old.zelk\" - that "
         "can't be right.\n" +
             recreate},
        {"other first bytes", Metadata{"old.zelk", 1200, 50, {1, 2, 4}},
         "!! File \"panel.zelk\" has different initial bytes than recorded in the index file \"old.zelk\" - that "
         "can't be right.\n" +
             recreate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of<std::invalid_argument>([&] { zelk::index::check_metadata(current, c.recorded); }),
                  c.message);
    }
    // Size 0 and no first bytes on both sides pass, even with different write times.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [] { zelk::index::check_metadata(Metadata{"a", 0, 0, {}}, Metadata{"b", 0, 1, {}}); }),
              "<no error>");
}

}  // namespace
