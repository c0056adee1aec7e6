#include "io/zelk/PanelCheck.h"

#include "db/Connection.h"
#include "db/SQLStatement.h"
#include "io/zelk/Header.h"
#include "io/zelk/IndexBuilder.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/Exception.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zelktest::error_of;
using Coding = zelkwriter::Marker::Coding;

// 16 haplotypes (a bit set of 2 bytes) over markers at 100, 200, ...: `rare` indices-coded
// ones first, then bit sets.
zelkwriter::Panel panel_spec(bool with_ids, int rare, int common = 3) {
    zelkwriter::Panel panel;
    panel.n_haplotypes = 16;
    panel.with_ids = with_ids;
    for (int s = 0; s < 8; ++s) panel.ids.push_back("S" + std::to_string(s));
    for (int m = 0; m < rare + common; ++m)
        panel.markers.push_back({"rs" + std::to_string(m), static_cast<std::uint32_t>(100 * (m + 1)), "A", "C",
                                 {static_cast<std::uint32_t>(m % 16)}, m < rare ? Coding::Indices : Coding::Bitset});
    return panel;
}

// Sets the header's haplotype count, and records the changed file in its index.
void declare_haplotypes(const std::string& panel, std::uint32_t n) {
    std::string bytes = zelktest::read_bytes(panel);
    for (int b = 0; b < 4; ++b) bytes[11 + b] = static_cast<char>((n >> (8 * b)) & 0xff);
    zelktest::write_bytes(panel, bytes);
    auto index = db::Connection::create(panel + ".idx", "rw");
    (void)index->get_statement("UPDATE Metadata SET file_size = ?")
        ->bind(1, static_cast<std::int64_t>(bytes.size()))
        .step();
    const std::string first = bytes.substr(0, 1000);
    (void)index->get_statement("UPDATE Metadata SET first_1000_bytes = ?")
        ->bind(1, first.data(), first.data() + first.size())
        .step();
}

class PanelCheckTest : public ::testing::Test {
protected:
    void write(const zelkwriter::Panel& spec) {
        offsets = zelkwriter::write_panel(panel, spec);
        zelk::index::createIndex(panel);
    }

    // The check on the panel and its index; "<no error>" when it passes.
    std::string check() {
        return error_of<Exception>([&] {
            zelk::io::PanelFile file(panel);
            zelk::Header header;
            zelk::io::readHeader(file.get(), header);
            const zelk::SqliteIndexQuery query(index, "Variant");
            first_record = zelk::index::check_panel_and_index(query, file.get(), header, panel, index);
        });
    }

    testsupport::TempDir dir;
    std::string panel = dir.file("panel.zelk");
    std::string index = panel + ".idx";
    std::vector<std::uint64_t> offsets;
    std::uint64_t first_record = 0;
};

TEST_F(PanelCheckTest, AWellFormedPanelPassesAndGivesItsFirstRecord) {
    for (const bool with_ids : {true, false}) {
        SCOPED_TRACE(with_ids);
        write(panel_spec(with_ids, 2));
        EXPECT_EQ(check(), "<no error>");
        EXPECT_EQ(first_record, offsets.front());
    }
    // A panel without records has nothing to compare; its records would start at the end.
    write(zelkwriter::Panel{"20", 16, true, panel_spec(true, 0).ids, {}});
    EXPECT_EQ(check(), "<no error>");
    EXPECT_EQ(first_record, zelktest::read_bytes(panel).size());
}

// The builder records the panel's size and first bytes; a change to either is another version
// of the panel. An index without a Metadata table recorded nothing to compare.
TEST_F(PanelCheckTest, AnIndexOfAnotherVersionOfThePanel) {
    const std::string another = "The index [" + index + "] was made for another version of [" + panel +
                                "]; build it again.";
    write(panel_spec(true, 2));
    std::string bytes = zelktest::read_bytes(panel);
    zelktest::write_bytes(panel, bytes + "x");
    EXPECT_EQ(check(), another) << "one byte more";
    std::string renamed = bytes;
    renamed[renamed.find("S3")] = 'T';
    zelktest::write_bytes(panel, renamed);
    EXPECT_EQ(check(), another) << "one first byte changed";
    db::Connection::create(index, "rw")->run_statement("DROP TABLE Metadata");
    EXPECT_EQ(check(), "<no error>");
}

// An identifier block for another number of samples than the index's first record leaves room
// for: one sample more runs into the records, one fewer ends before them.
TEST_F(PanelCheckTest, AnIdentifierBlockForAnotherSampleCount) {
    write(panel_spec(true, 2));
    declare_haplotypes(panel, 18);
    EXPECT_EQ(check(), "The reference panel [" + panel + "] declares 18 haplotypes, but its identifier block for 9 "
                       "samples runs past byte " + std::to_string(offsets.front()) +
                           ", where the index puts its first record.");
    declare_haplotypes(panel, 14);
    EXPECT_EQ(check(), "The reference panel [" + panel + "] declares 14 haplotypes, but its identifier block for 7 "
                       "samples ends at byte " + std::to_string(offsets.front() - 4) +
                           ", where the index puts no record (its first is at byte " +
                           std::to_string(offsets.front()) + ").");
}

// The first bit set tells whether the blocks hold the declared haplotypes; it is looked for
// among the first 64 records, past the rare markers before it.
TEST_F(PanelCheckTest, TheFirstBitSetMustHoldTheDeclaredHaplotypes) {
    for (const int rare : {0, 3, 63}) {
        SCOPED_TRACE(rare);
        write(panel_spec(false, rare));
        declare_haplotypes(panel, 17);
        EXPECT_EQ(check(), "The reference panel [" + panel + "] declares 17 haplotypes, but the bit set of marker " +
                               std::to_string(100 * (rare + 1)) + "_A_C holds 2 bytes instead of the 3 they take.");
        declare_haplotypes(panel, 9);
        EXPECT_EQ(check(), "<no error>") << "9 haplotypes take 2 bytes too";
    }
    write(panel_spec(false, 64));
    declare_haplotypes(panel, 17);
    EXPECT_EQ(check(), "<no error>") << "left to the reads of the run";
}

}  // namespace
