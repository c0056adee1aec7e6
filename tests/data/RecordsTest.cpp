#include <algorithm>
#include <climits>
#include <new>

#include <gtest/gtest.h>

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"

// The allocation-failure test asks for more memory than any machine has; a sanitizer's
// allocator must report that as a failed allocation instead of stopping the process, under
// AddressSanitizer and ThreadSanitizer alike.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" __attribute__((used)) const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(Bitmatrix, RoundsCountsUpToMultiplesOfEight) {
    const std::vector<std::pair<int, uint64_t>> cases = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {16, 16}};
    for (const auto& [count, rounded] : cases) {
        Bitmatrix m;
        m.allocate(count, count);
        EXPECT_EQ(m.n_rows, rounded);
        EXPECT_EQ(m.n_cols, rounded);
        EXPECT_EQ(m.n_bytes, rounded * rounded / 8);
    }
    Bitmatrix m;
    m.allocate(13, 5 + 6);
    EXPECT_EQ(m.n_rows, 16u);
    EXPECT_EQ(m.n_cols, 16u);
    EXPECT_EQ(m.n_bytes, 32u);
    for (uint64_t i = 0; i < m.n_bytes; ++i) EXPECT_EQ(m.data[i], 0) << i;
}

TEST(Bitmatrix, ColumnNineOfRowOneIsMask40OfByteThree) {
    Bitmatrix m;
    m.allocate(2, 16);
    m.data[3] = 0x81;
    m.set(1, 9, 1);
    EXPECT_EQ(m.data[3], 0xC1);
    EXPECT_EQ(m.get(1, 9), 1);
    EXPECT_EQ(m.get(1, 8), 1);
    EXPECT_EQ(m.get(1, 10), 0);
    m.set(1, 9, 0);
    EXPECT_EQ(m.data[3], 0x81);
    for (uint64_t i = 0; i < m.n_bytes; ++i) {
        if (i == 3) continue;
        EXPECT_EQ(m.data[i], 0) << i;
    }
    m.set(0, 0, 1);
    m.set(0, 7, 1);
    EXPECT_EQ(m.data[0], 0x81);
}

TEST(Bitset, SameLayoutAndClear) {
    Bitset b;
    b.allocate(11);
    EXPECT_EQ(b.n_bits, 16u);
    EXPECT_EQ(b.n_bytes, 2u);
    b.set(9, 1);
    EXPECT_EQ(b.data[1], 0x40);
    EXPECT_EQ(b.get(9), 1);
    b.clear();
    EXPECT_EQ(b.data[1], 0);
}

TEST(Bitmatrix, FailedAllocationKeepsTheOldBlock) {
    Bitmatrix m;
    m.allocate(3, 10);
    m.set(2, 9, 1);
    const unsigned char* before = m.data;
    // 2^31 rows of 2^31 columns: 2^59 bytes, which no allocator can give.
    EXPECT_THROW(m.allocate(INT_MAX, INT_MAX), std::bad_alloc);
    EXPECT_EQ(m.data, before);
    EXPECT_EQ(m.n_rows, 8u);
    EXPECT_EQ(m.n_cols, 16u);
    EXPECT_EQ(m.n_bytes, 16u);
    EXPECT_EQ(m.get(2, 9), 1);
    // A later allocation replaces the block; the destructor then frees only that one.
    m.allocate(1, 1);
    EXPECT_EQ(m.n_bytes, 8u);
    EXPECT_EQ(m.get(0, 0), 0);
}

// A matrix that grows while a window is read keeps the rows written so far, and rows it takes
// on again after shrinking are clear.
TEST(Bitmatrix, ResizingRowsKeepsTheRowsThatStayAndClearsNewOnes) {
    Bitmatrix m;
    m.allocate(3, 10);
    m.set(2, 9, 1);
    m.set(7, 0, 1);
    m.resizeRows(20);
    EXPECT_EQ(m.n_rows, 24u);
    EXPECT_EQ(m.n_cols, 16u);
    EXPECT_EQ(m.n_bytes, 48u);
    m.set(10, 3, 1);
    EXPECT_EQ(m.get(2, 9), 1);
    EXPECT_EQ(m.get(7, 0), 1);
    EXPECT_EQ(std::count(m.row(8), m.row(8) + 32, 0), 31);  // only (10, 3) among the new rows

    m.resizeRows(3);
    EXPECT_EQ(m.n_rows, 8u);
    EXPECT_EQ(m.n_bytes, 16u);
    EXPECT_EQ(m.get(2, 9), 1);
    EXPECT_EQ(m.get(7, 0), 1);
    m.resizeRows(16);
    EXPECT_EQ(std::count(m.row(8), m.row(8) + 16, 0), 16);

    m.resizeRows(0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.n_bytes, 0u);
    m.resizeRows(1);
    EXPECT_EQ(std::count(m.row(0), m.row(0) + 16, 0), 16);
}

TEST(Bitset, AllocatingAgainReplacesTheBlock) {
    Bitset b;
    b.allocate(20);
    b.set(17, 1);
    b.allocate(9);
    EXPECT_EQ(b.n_bits, 16u);
    EXPECT_EQ(b.n_bytes, 2u);
    EXPECT_EQ(b.data[0], 0);
    EXPECT_EQ(b.data[1], 0);
    b.allocate(0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.n_bytes, 0u);
}

TEST(MarkerInfo, KeyAndListLine) {
    const MarkerInfo m{2, "rs7", 12345, "A", "G"};
    EXPECT_EQ(m.getMarkerID(), "12345_A_G");
    EXPECT_EQ(m.getMarkerHeader(), "rs7 12345 A G");
    const MarkerInfo high{0, ".", 3000000000u, "C", "T"};
    EXPECT_EQ(high.getMarkerID(), "3000000000_C_T");
    EXPECT_EQ(high.getMarkerHeader(), ". 3000000000 C T");
}

}  // namespace
