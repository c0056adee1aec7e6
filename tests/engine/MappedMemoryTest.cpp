#include "engine/MappedMemory.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(MappedBlock, SizesRoundToPagesAndLargeBlocksStartOnHugePageBoundaries) {
    struct SizeCase {
        std::size_t asked;
        std::size_t mapped;
    };
    const std::vector<SizeCase> cases = {
        {0, 0},
        {1, 4096},
        {4097, 8192},
        {kHugePage - 1, kHugePage},
        {kHugePage, kHugePage},
        {kHugePage + 1, 2 * kHugePage},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + " bytes");
        MappedBlock block(c.asked);
        EXPECT_EQ(block.size(), c.mapped);
        if (c.asked == 0) {
            EXPECT_EQ(block.data(), nullptr);
            continue;
        }
        if (c.asked >= kHugePage) {
            EXPECT_EQ(address(block.data()) % kHugePage, 0u);
        }
        // Zero-filled and writable to its last byte.
        const unsigned char* bytes = static_cast<const unsigned char*>(block.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + block.size(), [](unsigned char b) { return b == 0; }));
        static_cast<unsigned char*>(block.data())[block.size() - 1] = 1;
    }
}

TEST(MappedBlock, MoveHandsOverTheMapping) {
    MappedBlock a(10000);
    void* const p = a.data();
    static_cast<char*>(p)[0] = 'x';
    MappedBlock b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.data(), p);
    MappedBlock c(100);
    c = std::move(b);  // c's own block is released, b's taken over
    EXPECT_EQ(c.data(), p);
    EXPECT_EQ(static_cast<char*>(c.data())[0], 'x');
    EXPECT_EQ(b.data(), nullptr);
}

TEST(MappedArena, PiecesAreAlignedDisjointZeroFilledAndSurviveLaterBlocks) {
    MappedArena arena;
    struct Piece {
        unsigned char* at;
        std::size_t bytes;
    };
    std::vector<Piece> pieces;
    // Odd sizes and alignments, a piece larger than the first block, and enough in all for
    // several blocks.
    const std::vector<std::pair<std::size_t, std::size_t>> requests = {
        {1, 1}, {3, 4}, {12, 4}, {7, 8}, {100, 16}, {MappedArena::kFirstBlock + 5, 4}, {5, 4}, {0, 4}};
    for (int round = 0; round < 40; ++round)
        for (const auto& r : requests) {
            auto* at = static_cast<unsigned char*>(arena.allocate(r.first, r.second));
            ASSERT_EQ(address(at) % r.second, 0u);
            ASSERT_TRUE(std::all_of(at, at + r.first, [](unsigned char b) { return b == 0; }));
            std::fill(at, at + r.first, static_cast<unsigned char>(pieces.size() % 251 + 1));
            pieces.push_back({at, r.first});
        }
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const unsigned char mark = static_cast<unsigned char>(k % 251 + 1);
        wrong += static_cast<std::size_t>(
            std::count_if(pieces[k].at, pieces[k].at + pieces[k].bytes, [mark](unsigned char b) { return b != mark; }));
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(arena.mappedBytes(), 40 * MappedArena::kFirstBlock);
}

TEST(MappedArena, BlocksDoubleSoFewMappingsHoldManySmallPieces) {
    MappedArena arena;
    EXPECT_EQ(arena.mappedBytes(), 0u);
    // 8 MiB in pieces of 48 bytes: blocks of 256 KiB, 512 KiB, ... 8 MiB map less than twice that.
    const std::size_t total = std::size_t{8} << 20;
    for (std::size_t used = 0; used < total; used += 48) arena.allocate<float>(12);
    EXPECT_GE(arena.mappedBytes(), total);
    EXPECT_LT(arena.mappedBytes(), 2 * total);
}

}  // namespace

namespace {

// Blocks mapped while a thread's reservoir lives take their pages from it, zero-filled and each
// its owner's; a block too large for what is left is mapped on its own, and so are blocks of
// huge-page size and blocks mapped after the reservoir went.
TEST(MappingReservoir, SmallBlocksComeFromTheReservoirOfTheirThread) {
    const std::size_t page = 4096;
    EXPECT_EQ(MappingReservoir::current(), nullptr);
    {
        MappingReservoir reservoir(8 * page);
        ASSERT_EQ(MappingReservoir::current(), &reservoir);
        const std::uintptr_t first = address(reservoir.take(0));
        MappedBlock a(100);
        MappedBlock b(3 * page);
        EXPECT_EQ(address(a.data()), first);
        EXPECT_EQ(address(b.data()), first + page);
        EXPECT_EQ(reservoir.available(), 4 * page);
        static_cast<char*>(b.data())[3 * page - 1] = 7;
        MappedBlock large(5 * page);  // more than is left
        EXPECT_TRUE(address(large.data()) < first || address(large.data()) >= first + 8 * page);
        MappedBlock huge(kHugePage);
        EXPECT_EQ(address(huge.data()) % kHugePage, 0u);
        {
            MappingReservoir inner(page);
            EXPECT_EQ(MappingReservoir::current(), &inner);
        }
        EXPECT_EQ(MappingReservoir::current(), &reservoir);
        MappedBlock c(page);
        EXPECT_EQ(address(c.data()), first + 4 * page);
        const unsigned char* bytes = static_cast<const unsigned char*>(c.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + page, [](unsigned char v) { return v == 0; }));
        a = MappedBlock();  // a block released before the reservoir goes
    }
    EXPECT_EQ(MappingReservoir::current(), nullptr);
    MappedBlock after(100);
    EXPECT_NE(after.data(), nullptr);
}

// A store filled under a reservoir outlives it: its blocks stay mapped until the store goes.
TEST(MappingReservoir, BlocksOutliveTheReservoir) {
    std::vector<MappedBlock> kept;
    {
        MappingReservoir reservoir(64 * 4096);
        for (int i = 0; i < 10; ++i) {
            kept.emplace_back(4096 * (i + 1));
            static_cast<unsigned char*>(kept.back().data())[0] = static_cast<unsigned char>(i + 1);
        }
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char*>(kept[i].data())[0], i + 1);
}

}  // namespace
