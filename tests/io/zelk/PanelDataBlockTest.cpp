// The panel file's data blocks: read into a row of a matrix, held to the panel's haplotypes,
// refused for a row outside the matrix, and skipped; and the cursor that walks the records to
// a marker.
#include "io/zelk/PanelIO.h"

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"
#include "utils/Exception.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using zelktest::error_of;
using zelktest::kSkipPastEnd;
using zelktest::row_bytes;
using zelkwriter::PanelWriter;

// What a case writes as its data block.
using Writer = std::function<void(PanelWriter&)>;

// A block of carrier indices, in the order given.
Writer indices(std::vector<std::uint32_t> list) {
    return [list](PanelWriter& w) { w.indices_block(list.data(), static_cast<std::uint32_t>(list.size())); };
}

// A block holding the given bit set bytes.
Writer bitset(std::vector<std::uint8_t> bits) {
    return [bits](PanelWriter& w) { w.bitset_block(bits.data(), static_cast<std::uint32_t>(bits.size())); };
}

// A panel of 13 haplotypes whose first record's data block `block` writes; with `next`, the
// identifying data of a record "next" follow it.
void write_one_block(const std::string& path, const Writer& block, bool next) {
    PanelWriter w(path);
    w.header("20", 13, nullptr);
    block(w);
    if (next) w.identifying("next", 7, "A", "C");
    w.close();
}

// A block read into row 1 of a matrix: what the row holds afterwards, and the error.
struct RowCase {
    const char* name;
    Writer block;
    std::vector<std::uint8_t> row;  // row 1 afterwards
    std::string message;
};

// A data block written into row 1 of a 3 x 20 matrix (24 columns after rounding, 3 bytes a
// row) whose row 1 already holds columns 20..22 of other haplotypes.
TEST(PanelReaders, DataBlockIntoARow) {
    testsupport::TempDir dir;
    const std::vector<RowCase> cases = {
        {"bit set of 13 haplotypes", bitset({0xFF, 0xF8}), {0xFF, 0xF8, 0x0E}, ""},
        {"bit set bytes are copied whole", bitset({0x80, 0x01}), {0x80, 0x01, 0x0E}, ""},
        {"empty bit set changes nothing", bitset({}), {0x00, 0x00, 0x0E}, ""},
        {"bit set as long as the row", bitset({1, 2, 3}), {1, 2, 3}, ""},
        {"bit set longer than the row", bitset({1, 2, 3, 4}), {0x00, 0x00, 0x0E},
         "Error reading data for marker (blocks coded): 4 bytes do not fit a row of 3 bytes."},
        {"indices up to the last panel column", indices({0, 7, 8, 12}), {0x81, 0x88, 0x0E}, ""},
        {"indices in any order", indices({12, 0}), {0x80, 0x08, 0x0E}, ""},
        {"index of the row's last column", indices({23}), {0x00, 0x00, 0x0F}, ""},
        {"no index changes nothing", indices({}), {0x00, 0x00, 0x0E}, ""},
        {"index equal to the column count", indices({3, 24}), {0x10, 0x00, 0x0E},
         "Error reading data for marker (indices coded): haplotype index 24 is outside a row of 24 haplotypes."},
        {"more indices than columns", indices(std::vector<std::uint32_t>(25, 1)), {0x00, 0x00, 0x0E},
         "Error reading data for marker (indices coded): 25 indices do not fit a row of 24 haplotypes."},
        {"unknown code",
         [](PanelWriter& w) {
             w.u8(2);
             w.u32(0);
         },
         {0x00, 0x00, 0x0E}, "Error code value not valid in marker."},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("block.zelk");
        write_one_block(path, c.block, true);

        Bitmatrix matrix;
        matrix.allocate(3, 20);
        matrix.row(1)[2] = 0x0E;
        zelk::io::PanelFile file(path);
        zelk::Header header;
        zelk::io::readHeader(file.get(), header);
        EXPECT_EQ(error_of<Exception>([&] { zelk::io::read_data_block_bitmatrix(file.get(), header, matrix, 1); }),
                  c.message.empty() ? "<no error>" : c.message);
        EXPECT_EQ(row_bytes(matrix, 1), c.row);
        EXPECT_EQ(row_bytes(matrix, 0), std::vector<std::uint8_t>(3, 0));
        EXPECT_EQ(row_bytes(matrix, 2), std::vector<std::uint8_t>(3, 0));
        // After a block read in full the stream stands at the next record.
        if (c.message.empty()) {
            EXPECT_EQ(zelk::io::read_snp(file.get(), header).id, "next");
        }
    }
}

// The same reads held to the panel's 13 haplotypes, as a run reads a shared marker: the bit set
// must be the panel's whole one (2 bytes), and a carrier one of its haplotypes, even where the
// row would hold more; nothing is written when the block is refused.
TEST(PanelReaders, DataBlockHeldToThePanelsHaplotypes) {
    testsupport::TempDir dir;
    const std::string short_set = "The reference panel [p.zelk] declares 13 haplotypes, but the bit set of marker "
                                  "100_A_C holds ";
    const std::vector<RowCase> cases = {
        {"the panel's bit set", bitset({0xFF, 0xF8}), {0xFF, 0xF8, 0x0E}, ""},
        {"empty bit set", bitset({}), {0x00, 0x00, 0x0E}, short_set + "0 bytes instead of the 2 they take."},
        {"shorter bit set", bitset({0xFF}), {0x00, 0x00, 0x0E}, short_set + "1 bytes instead of the 2 they take."},
        {"bit set as long as the row", bitset({1, 2, 3}), {0x00, 0x00, 0x0E},
         short_set + "3 bytes instead of the 2 they take."},
        {"carriers up to the last haplotype", indices({0, 12}), {0x80, 0x08, 0x0E}, ""},
        {"carrier beyond the haplotypes but inside the row", indices({3, 13}), {0x10, 0x00, 0x0E},
         "Error reading data for marker 100_A_C: haplotype index 13 is not below the panel's 13 haplotypes."},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("block.zelk");
        write_one_block(path, c.block, false);

        Bitmatrix matrix;
        matrix.allocate(3, 20);
        matrix.row(1)[2] = 0x0E;
        zelk::io::PanelFile file(path);
        zelk::Header header;
        zelk::io::readHeader(file.get(), header);
        const MarkerInfo marker{2, "rs", 100, "A", "C"};
        EXPECT_EQ(error_of<Exception>([&] {
                      zelk::io::read_panel_block_bitmatrix(file.get(), header, matrix, 1, "p.zelk", marker);
                  }),
                  c.message.empty() ? "<no error>" : c.message);
        // An index is checked as it is placed: those before a refused one are already set.
        EXPECT_EQ(row_bytes(matrix, 1), c.row);
    }
}

TEST(PanelReaders, DataBlockForARowOutsideTheMatrix) {
    testsupport::TempDir dir;
    const std::string path = dir.file("row.zelk");
    PanelWriter w(path);
    w.header("20", 8, nullptr);
    const std::uint8_t bits[] = {0xFF};
    w.bitset_block(bits, 1);
    w.close();
    Bitmatrix matrix;
    matrix.allocate(8, 8);
    zelk::io::PanelFile file(path);
    zelk::Header header;
    zelk::io::readHeader(file.get(), header);
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::read_data_block_bitmatrix(file.get(), header, matrix, 8); }),
              "Error reading data for marker: row 8 is outside a matrix of 8 rows.");
}

// The block read as the output walk reads it: held to the panel's 13 haplotypes but to no row,
// its own text for a cut code, the payload kept where place() puts it, the carriers handed on
// in file order. Room is asked for only once the length has passed every check.
TEST(PanelReaders, DataBlockReadWithoutARow) {
    testsupport::TempDir dir;
    const auto raw = [](std::uint8_t code, std::uint32_t length, std::vector<std::uint32_t> words) {
        return Writer([=](PanelWriter& w) {
            w.u8(code);
            w.u32(length);
            for (const std::uint32_t word : words) w.u32(word);
        });
    };
    struct Case {
        const char* name;
        Writer block;
        std::vector<std::uint32_t> carriers;  // handed on
        std::string message;
        std::size_t room;  // bytes asked for; 0: never asked
    };
    const std::string carrier_13 =
        "Error reading data for marker 100_A_C: haplotype index 13 is not below the panel's 13 haplotypes.";
    const std::vector<Case> cases = {
        {"the panel's bit set",
         [](PanelWriter& w) {
             const std::uint8_t bits[] = {0xFF, 0xF8};
             w.bitset_block(bits, 2);
         },
         {}, "", 2},
        {"carriers in file order", indices({12, 0, 5}), {12, 0, 5}, "", 12},
        {"repeated carriers, more than the haplotypes", indices(std::vector<std::uint32_t>(14, 1)),
         std::vector<std::uint32_t>(14, 1), "", 56},
        {"no carrier", indices({}), {}, "", 0},
        {"carrier beyond the haplotypes", indices({3, 13, 4}), {3}, carrier_13, 12},
        {"code cut", [](PanelWriter&) {}, {}, "Error code in marker (ZELK file format).", 0},
        {"unknown code", raw(2, 0, {}), {}, "Error code value not valid in marker.", 0},
        {"size cut", [](PanelWriter& w) { w.u8(1); }, {}, "Error reading size for marker (indices coded).", 0},
        {"shorter bit set", raw(0, 1, {0}), {},
         "The reference panel [p.zelk] declares 13 haplotypes, but the bit set of marker 100_A_C holds 1 bytes "
         "instead of the 2 they take.",
         0},
        {"more indices than the file holds", raw(1, 1000, {1, 2}), {}, "Error reading data for marker (indices coded).",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("block.zelk");
        write_one_block(path, c.block, c.message.empty());

        zelk::io::PanelFile file(path);
        zelk::Header header;
        zelk::io::readHeader(file.get(), header);
        const MarkerInfo marker{0, "rs", 100, "A", "C"};
        const std::string panel_file = "p.zelk";
        zelk::io::BlockRules rules;
        rules.code_message = "Error code in marker (ZELK file format).";
        rules.header = &header;
        rules.panel_file = &panel_file;
        rules.marker = &marker;
        std::vector<unsigned char> kept(3, 0xEE);  // a payload kept before this one stays
        std::size_t room = 0;
        std::vector<std::uint32_t> carriers;
        zelk::io::DataBlock block;
        EXPECT_EQ(error_of<Exception>([&] {
                      block = zelk::io::read_data_block(
                          file.get(), rules,
                          [&](const zelk::io::DataBlock& head) {
                              room = static_cast<std::size_t>(head.payload_bytes());
                              kept.resize(3 + room);
                              return kept.data() + 3;
                          },
                          [&](std::uint32_t h) { carriers.push_back(h); });
                  }),
                  c.message.empty() ? "<no error>" : c.message);
        EXPECT_EQ(room, c.room);
        EXPECT_EQ(carriers, c.carriers);
        EXPECT_EQ(std::vector<unsigned char>(kept.begin(), kept.begin() + 3), std::vector<unsigned char>(3, 0xEE));
        if (!c.message.empty()) continue;
        EXPECT_EQ(block.payload_bytes(), c.room);
        if (block.code == zelk::io::kIndicesCoded) {
            for (std::uint32_t j = 0; j < block.length; ++j) EXPECT_EQ(block.index(j), c.carriers[j]);
        } else {
            EXPECT_EQ(std::vector<unsigned char>(kept.begin() + 3, kept.end()),
                      (std::vector<unsigned char>{0xFF, 0xF8}));
        }
        EXPECT_EQ(zelk::io::read_snp(file.get(), header).id, "next");
    }
}

// Records: 100 A C (bit set), 200 A C (indices), 200 A G (code 2, skipped as 4 x 2 bytes),
// 300 T G (bit set), 300 T C (indices); 8 haplotypes.
class MoveCursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        PanelWriter w(path);
        w.header("20", 8, nullptr);
        const std::uint8_t h0[] = {0x80}, h1[] = {0x40};
        const std::uint32_t i1[] = {1}, i0[] = {0};
        w.identifying("a", 100, "A", "C");
        w.bitset_block(h0, 1);
        w.identifying("b", 200, "A", "C");
        w.indices_block(i1, 1);
        w.identifying("c", 200, "A", "G");
        w.u8(2);
        w.u32(2);
        w.bytes("12345678", 8);
        w.identifying("d", 300, "T", "G");
        w.bitset_block(h1, 1);
        w.identifying("e", 300, "T", "C");
        w.indices_block(i0, 1);
        w.close();
        file = std::make_unique<zelk::io::PanelFile>(path);
        zelk::io::readHeader(file->get(), header);
        matrix.allocate(8, 8);
    }

    // Moves to the marker and reads its block into `row`; returns the row's byte.
    std::uint8_t move_and_read(const MarkerInfo& wanted, std::uint64_t row) {
        zelk::io::move_cursor_to_snp(file->get(), header, wanted);
        zelk::io::read_data_block_bitmatrix(file->get(), header, matrix, row);
        return matrix.row(row)[0];
    }

    testsupport::TempDir dir;
    std::string path = dir.file("walk.zelk");
    std::unique_ptr<zelk::io::PanelFile> file;
    zelk::Header header;
    Bitmatrix matrix;
};

MarkerInfo wanted(std::uint32_t pos, const std::string& ref, const std::string& alt, const std::string& id = "x") {
    return MarkerInfo{0, id, pos, ref, alt};
}

TEST_F(MoveCursorTest, WalksToTheRecordWithThePositionAndAlleles) {
    // Found records are shown by the first byte of their block, read into a row.
    struct Case {
        const char* name;
        MarkerInfo marker;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"the first record", wanted(100, "A", "C"), "block 80"},
        {"an indices-coded record", wanted(200, "A", "C"), "block 40"},
        {"past a block of code 2", wanted(300, "T", "G"), "block 40"},
        {"past a record at the same position with other alleles", wanted(300, "T", "C"), "block 80"},
        {"the name is not compared", wanted(300, "T", "C", "another name"), "block 80"},
        {"below the first record", wanted(50, "A", "C"), "POS problem. 50_A_C 100_A_C!"},
        {"between two records", wanted(150, "A", "C"), "POS problem. 150_A_C 200_A_C!"},
        {"no record with these alleles at the position", wanted(200, "A", "T"), "POS problem. 200_A_T 300_T_G!"},
        {"beyond the last record", wanted(400, "A", "C"), "Error reading number of name snp in marker."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::fseek(file->get(), 24, SEEK_SET), 0);  // the first record
        matrix.row(0)[0] = 0;
        std::string result;
        try {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", move_and_read(c.marker, 0));
            result = std::string("block ") + hex;
        } catch (const Exception& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(MoveCursorTest, WalksOnFromWhereTheLastBlockEnded) {
    EXPECT_EQ(move_and_read(wanted(100, "A", "C"), 0), 0x80);
    EXPECT_EQ(move_and_read(wanted(200, "A", "C"), 1), 0x40);
    EXPECT_EQ(move_and_read(wanted(300, "T", "C"), 2), 0x80);
}

TEST(PanelReaders, SkippingABlockThatRunsPastTheEndOfTheFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("cut.zelk");
    PanelWriter w(path);
    w.header("20", 8, nullptr);
    w.identifying("a", 100, "A", "C");
    w.u8(1);
    w.u32(0x40000000u);  // 4 GiB of indices; 4 x the count does not fit 32 bits
    w.u32(0);
    w.close();
    zelk::io::PanelFile file(path);
    zelk::Header header;
    zelk::io::readHeader(file.get(), header);
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::move_cursor_to_snp(file.get(), header, wanted(200, "A", "C")); }),
              kSkipPastEnd);
}

}  // namespace
