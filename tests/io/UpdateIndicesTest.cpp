/*
 * Checks how HaplotypeReader::updateIndices() bounds the region within three lists: the merged
 * marker list, the shared list and the target-only list. For each list it sets the first and last
 * index whose position lies inside the region, or it throws with a message that names the region.
 * Each BoundsCase fills the window and the reader directly, with no files read, and the suite
 * instantiates one test per case, named after it.
 */
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/IoFixture.h"

using namespace iotest;

namespace {

// Only the position and the type differ between the built markers; the ID is "." and the alleles
// are always A and G.
std::vector<MarkerInfo> at(const std::vector<uint32_t>& positions, int type) {
    std::vector<MarkerInfo> list;
    for (uint32_t pos : positions) list.push_back(MarkerInfo{type, ".", pos, "A", "G"});
    return list;
}

// A linear search, which is enough for the few positions in a case.
bool holds(const std::vector<uint32_t>& positions, uint32_t pos) {
    return std::find(positions.begin(), positions.end(), pos) != positions.end();
}

// The merged list with the kind of each marker: shared where the shared list has its
// position, else target-only where that list has it, else the panel's alone.
std::vector<MarkerInfo> merged(const std::vector<uint32_t>& positions, const std::vector<uint32_t>& shared,
                               const std::vector<uint32_t>& target_only) {
    // Every marker starts as reference-only, and the loop below then retypes it, with shared
    // taking precedence over target-only when both lists hold the position.
    std::vector<MarkerInfo> list = at(positions, eReferenceOnly);
    for (MarkerInfo& m : list)
        m.type = holds(shared, m.pos) ? eShared : holds(target_only, m.pos) ? eTargetOnly : eReferenceOnly;
    return list;
}

// Only the tail of each message is kept here; the test adds "The region [...] " to any message
// starting with "holds".
const char kNoPanelMarker[] = "holds no marker of the reference panel [ref.bcf].";
const char kNoSharedMarker[] = "holds no marker that both the reference panel [ref.bcf] and the target file [target.bcf] hold.";

struct BoundsCase {
    const char* name;
    std::vector<uint32_t> merged;
    std::vector<uint32_t> shared;
    std::vector<uint32_t> target_only;
    // Both ends are inclusive: the inclusive_ends case with region 100 to 300 keeps both markers,
    // giving bounds 0 and 1.
    uint32_t start;
    uint32_t end;
    // first/last of the merged, shared and target-only lists, or the message
    std::vector<int> bounds;
    // Empty means the call must succeed and bounds are compared; otherwise the call must throw
    // this message and bounds are not used.
    std::string message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class UpdateIndicesTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(UpdateIndicesTest, BoundsEveryListOrNamesTheListWithoutEntries) {
    const BoundsCase& c = GetParam();
    WindowFixture f;
    // The region's text, as the fixture renders it, is the text the expected error quotes.
    f.setRegion(c.start, c.end);
    f.params.ref_file = "ref.bcf";
    f.params.target_file = "target.bcf";
    WindowData window(f.params, EmptyWindow{});
    HaplotypeReader reader(window);
    // Filled after the reader is built so that updateIndices() sees these three lists, not
    // whatever the reader set up from the empty window.
    window.markers.mMarkers = merged(c.merged, c.shared, c.target_only);
    reader.common_markers = at(c.shared, 2);
    reader.target_only_markers = at(c.target_only, 1);
    if (!c.message.empty()) {
        try {
            reader.updateIndices();
            FAIL() << "no error, expected " << c.message;
        } catch (const Exception& e) {
            // rfind with position 0 tests for a prefix.
            const std::string expected = c.message.rfind("holds", 0) == 0
                                             ? "The region [" + f.params.region_text + "] " + c.message
                                             : c.message;
            EXPECT_EQ(std::string(e.what()), expected);
        }
        return;
    }
    reader.updateIndices();
    // The order is first and last of merged, then shared, then target-only, matching
    // BoundsCase::bounds.
    EXPECT_EQ((std::vector<int>{window.markers.imp_first, window.markers.imp_last, window.common.imp_first,
                                window.common.imp_last, window.targ_only.imp_first, window.targ_only.imp_last}),
              c.bounds);
}

// Three markers used by several cases.
const std::vector<uint32_t> k100_300 = {100, 200, 300};

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateIndicesTest,
    ::testing::Values(
        BoundsCase{"inside", k100_300, k100_300, {200}, 150, 250, {1, 1, 1, 1, 0, 0}, ""},
        BoundsCase{"gap_gives_empty_range", {100, 300}, {100, 300}, {150, 300}, 160, 250, {1, 0, 1, 0, 1, 0}, ""},
        BoundsCase{"inclusive_ends", {100, 300}, {100, 300}, {100}, 100, 300, {0, 1, 0, 1, 0, 0}, ""},
        BoundsCase{"open_end", k100_300, k100_300, {250, 400}, 150, 2147483647, {1, 2, 1, 2, 0, 1}, ""},
        BoundsCase{"no_target_only", k100_300, k100_300, {}, 0, 2147483647, {0, 2, 0, 2, 0, -1}, ""},
        BoundsCase{"unsigned_positions", {100, 3000000000u}, {100, 3000000000u}, {}, 50, 2147483647,
                   {0, 0, 0, 0, 0, -1}, ""},
        // A region past the panel's markers, or past the shared ones, is named with its cause.
        BoundsCase{"merged_before_region", k100_300, k100_300, {}, 400, 500, {}, kNoPanelMarker},
        BoundsCase{"merged_after_region", k100_300, k100_300, {}, 10, 50, {}, kNoPanelMarker},
        BoundsCase{"shared_before_region", {100, 400}, {100}, {}, 300, 500, {}, kNoSharedMarker},
        BoundsCase{"shared_after_region", {100, 400}, {400}, {}, 50, 200, {}, kNoSharedMarker},
        BoundsCase{"only_target_only_past_shared", {100, 200}, {100}, {200}, 150, 250, {}, kNoPanelMarker},
        // Target-only markers are passed through: those of the buffer alone leave the region none.
        BoundsCase{"target_only_in_buffer_before", {100, 300}, {300}, {100}, 200, 400, {1, 1, 0, 0, 1, 0}, ""},
        BoundsCase{"target_only_in_buffer_after", {100, 300}, {100}, {300}, 50, 200, {0, 0, 0, 0, 0, -1}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
