#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store/MappedMemory.h"
#include "engine/store/probability_set.h"

namespace {

constexpr std::size_t KiB = 1024;

// The chunk a filling thread reserves at a time: the part of one store that blocks below
// 2 MiB hold (256 KiB, then 512 KiB and 1 MiB for larger stores), for cells of max_states
// states of 12 bytes each, times the stores of the thread's share, at most 64 MiB.
TEST(PosteriorStoreScope, ChunkIsTheSmallBlocksOfAStoreTimesTheThreadsShare) {
    struct Case {
        std::size_t cells, max_states, stores, threads, expected;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 1, 256 * KiB},                         // one state: the first block
        {1, 0, 0, 1, 256 * KiB},                         // no state and no store count as one
        {10000, 100, 10, 4, 3 * 1792 * KiB},             // 12 MB stores, 3 of 10 per thread
        {10000, 100, 8, 8, 1792 * KiB},                  // one store per thread
        {10000, 100, 1000, 1, MappingReservoir::kMaxChunk},  // capped
        {21846, 1, 1, 1, 256 * KiB + 512 * KiB},         // 262,152 bytes: one byte past the first block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cells) + " cells of " + std::to_string(c.max_states) + " states, " +
                     std::to_string(c.stores) + " stores on " + std::to_string(c.threads) + " threads");
        EXPECT_EQ(PosteriorStoreScope::chunkBytes(c.cells, c.max_states, c.stores, c.threads), c.expected);
    }
}

// While the scope lives, the stores its thread fills take their small blocks from the
// thread's reservoir; the stores outlive it.
TEST(PosteriorStoreScope, StoresFilledInItsLifeTakeTheirBlocksFromTheThreadsReservoir) {
    if (MappingReservoir::addressSpaceRoom() != MappingReservoir::kNoLimit)
        GTEST_SKIP() << "a limit on the address space shrinks the chunks";
    EXPECT_EQ(MappingReservoir::current(), nullptr);
    probability_set set(4, 2);
    const int states[] = {3, 5};
    const float probs[] = {0.25f, 0.75f};
    {
        // Two one-block stores on one thread: a chunk of two first blocks.
        PosteriorStoreScope scope(1, 1, 2, 1);
        MappingReservoir* const reservoir = MappingReservoir::current();
        ASSERT_NE(reservoir, nullptr);
        EXPECT_EQ(reservoir->available(), 0u);
        set.setCell(1, 2, 2, states, probs, probs);
        EXPECT_EQ(reservoir->available(), 256 * KiB);
    }
    EXPECT_EQ(MappingReservoir::current(), nullptr);
    EXPECT_EQ(set.states[1][2][1], 5);
    EXPECT_EQ(set.probs[1][2][1], 0.75f);
    EXPECT_EQ(set.arenaBytes(), 256 * KiB);
}

}  // namespace
