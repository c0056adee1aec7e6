// Damaged records of reference-only markers inside the imputed region, one row for each error
// of the output walk's block reader. The window read reads only the records of shared markers,
// so the model phase ends first; the run then ends with status 1 and the reader's error line.
// An index that agrees with the damaged panel (its record of the panel's size and first bytes)
// lets the run get that far.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZelkDamage.h"

namespace {

using namespace zelkdamage;

// The panel's last record is that of kReferenceOnly, so that cutting the file cuts that record
// alone.
constexpr int kMarkers = kReferenceOnly + 1;

// Two carriers: an indices block of 13 bytes (code, count, two indices).
const uint32_t kCarriers[] = {3, 9};

// The fixture's panel up to kReferenceOnly, that marker's block written by `block`, with its
// index.
void write_ending_in(const RunFixture& f, std::function<void(PanelWriter&, const std::vector<uint8_t>&)> block) {
    Zelk how = with_block(kReferenceOnly, std::move(block));
    how.n_markers = kMarkers;
    write_zelk(f, panel_of(f), how);
}

// The panel cut `keep` bytes into the block of its last record, which is `block_bytes` long;
// the index then records the cut panel.
void cut_last_block(const RunFixture& f, uint64_t block_bytes, uint64_t keep) {
    const uint64_t size = std::filesystem::file_size(panel_of(f));
    std::filesystem::resize_file(panel_of(f), size - block_bytes + keep);
    record_panel_in_index(panel_of(f));
}

void whole_bit_set(PanelWriter& w, const std::vector<uint8_t>& bits) {
    w.bitset_block(bits.data(), static_cast<uint32_t>(bits.size()));
}

void two_carriers(PanelWriter& w, const std::vector<uint8_t>&) { w.indices_block(kCarriers, 2); }

constexpr uint64_t kBitSetBlock = 5 + kHaps / 8;
constexpr uint64_t kTwoCarriersBlock = 5 + 4 * 2;

const std::vector<BadZelkInput> kDamagedRecords = {
    // Cut inside the data block: in its code, its length and its payload, for both codings.
    {"cut_before_the_code",
     [](RunFixture& f) {
         write_ending_in(f, whole_bit_set);
         cut_last_block(f, kBitSetBlock, 0);
         return run_on_panel(f, "Error code in marker (ZELK file format).");
     }},
    {"bit_set_cut_in_its_length",
     [](RunFixture& f) {
         write_ending_in(f, whole_bit_set);
         cut_last_block(f, kBitSetBlock, 1 + 2);
         return run_on_panel(f, "Error reading size for marker (bitset coded).");
     }},
    {"bit_set_cut_in_its_bits",
     [](RunFixture& f) {
         write_ending_in(f, whole_bit_set);
         cut_last_block(f, kBitSetBlock, 5 + 3);
         return run_on_panel(f, "Error reading data for marker (blocks coded).");
     }},
    {"carrier_indices_cut_in_their_count",
     [](RunFixture& f) {
         write_ending_in(f, two_carriers);
         cut_last_block(f, kTwoCarriersBlock, 1 + 3);
         return run_on_panel(f, "Error reading size for marker (indices coded).");
     }},
    {"carrier_indices_cut_in_their_list",
     [](RunFixture& f) {
         write_ending_in(f, two_carriers);
         cut_last_block(f, kTwoCarriersBlock, 5 + 4);
         return run_on_panel(f, "Error reading data for marker (indices coded).");
     }},

    // Blocks whole but wrong, inside the panel.
    {"data_code_two",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f), with_block(kReferenceOnly, [](PanelWriter& w, const std::vector<uint8_t>&) {
                        w.u8(2);
                        w.u32(1);
                        w.u32(0);
                    }));
         return run_on_panel(f, "Error code value not valid in marker.");
     }},
    {"long_bit_set",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f), with_bit_set_off_by(kReferenceOnly, +1));
         return run_on_panel(f, bit_set_holds(f, kHaps, kReferenceOnly, 7, 6));
     }},
    {"carrier_beyond_the_panel",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f), with_block(kReferenceOnly, [](PanelWriter& w, const std::vector<uint8_t>&) {
                        const uint32_t carriers[] = {3, kHaps};
                        w.indices_block(carriers, 2);
                    }));
         return run_on_panel(f, "Error reading data for marker " + key(f, kReferenceOnly) +
                                    ": haplotype index 48 is not below the panel's 48 haplotypes.");
     }},

    // A row of the index for a reference-only marker of the region after the panel's last
    // record.
    {"index_row_without_a_record",
     [](RunFixture& f) {
         Zelk how;
         how.n_markers = kMarkers;
         write_zelk(f, panel_of(f), how);
         const int m = kMarkers;
         // Named, sized and numbered as the record before it, where the file ends.
         Db(index_of(f)).exec("INSERT INTO Variant SELECT " + std::to_string(pos(f, m)) + ", 'rs" +
                              std::to_string(pos(f, m)) + "', '" + f.panel.refs[m] + "', '" + f.panel.alts[m] +
                              "', idx + 1, " + std::to_string(std::filesystem::file_size(panel_of(f))) +
                              ", size_in_bytes FROM Variant WHERE position = " + std::to_string(pos(f, m - 1)));
         return run_on_panel(f, mismatch(f, "it lists marker " + key(f, m) + " past the panel's last record"));
     }},
};

class DamagedReferenceOnlyRecord : public ::testing::TestWithParam<BadZelkInput> {};

TEST_P(DamagedReferenceOnlyRecord, StopsTheOutputWalkWithItsError) {
    RunFixture f;
    const Case c = GetParam().prepare(f);
    std::map<std::string, std::string> before;
    for (const std::string& path : {panel_of(f), index_of(f)}) before[path] = contents(path);

    const auto result = run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    const std::size_t model_done = result.out.find("HMM computations completed");
    const std::size_t error = result.out.find("ERROR: " + c.message + "\n");
    ASSERT_NE(error, std::string::npos) << "expected: ERROR: " << c.message << "\n" << result.out;
    ASSERT_NE(model_done, std::string::npos) << result.out;
    EXPECT_LT(model_done, error) << "met before the output phase:\n" << result.out;
    for (const auto& [path, bytes] : before) EXPECT_EQ(contents(path), bytes) << path << " changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedReferenceOnlyRecord, ::testing::ValuesIn(kDamagedRecords),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
