#include "engine/store/MappedMemory.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/SanitizerBuild.h"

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

// Blocks mapped while a thread's reservoir lives take their pages from its chunk, zero-filled and
// each its owner's; a block too large for what is left of the chunk starts the next chunk (the
// rest of the last one is given back), and blocks of huge-page size and blocks mapped after the
// reservoir went are mapped on their own.
TEST(MappingReservoir, SmallBlocksComeFromTheChunksOfTheirThread) {
    const std::size_t page = 4096;
    EXPECT_EQ(MappingReservoir::current(), nullptr);
    {
        MappingReservoir reservoir(8 * page);
        ASSERT_EQ(MappingReservoir::current(), &reservoir);
        EXPECT_EQ(reservoir.available(), 0u);  // nothing reserved before the first block
        MappedBlock a(100);
        const std::uintptr_t first = address(a.data());
        MappedBlock b(3 * page);
        EXPECT_EQ(address(b.data()), first + page);
        EXPECT_EQ(reservoir.available(), 4 * page);
        static_cast<char*>(b.data())[3 * page - 1] = 7;
        MappedBlock large(5 * page);  // more than is left: the next chunk
        const std::uintptr_t second = address(large.data());
        EXPECT_TRUE(second + 8 * page <= first || second >= first + 8 * page);
        EXPECT_EQ(reservoir.available(), 3 * page);
        MappedBlock beyond(9 * page);  // more than a chunk: mapped on its own, the chunk kept
        EXPECT_EQ(reservoir.available(), 3 * page);
        MappedBlock huge(kHugePage);
        EXPECT_EQ(address(huge.data()) % kHugePage, 0u);
        {
            MappingReservoir inner(page);
            EXPECT_EQ(MappingReservoir::current(), &inner);
        }
        EXPECT_EQ(MappingReservoir::current(), &reservoir);
        MappedBlock c(page);
        EXPECT_EQ(address(c.data()), second + 5 * page);
        const unsigned char* bytes = static_cast<const unsigned char*>(c.data());
        EXPECT_TRUE(std::all_of(bytes, bytes + page, [](unsigned char v) { return v == 0; }));
        EXPECT_EQ(static_cast<char*>(b.data())[3 * page - 1], 7);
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

// The chunk a reservoir reserves: its own size without a limit; under one, at most an eighth of
// the room left, shared among the reservoirs that fill side by side; none when that cannot hold
// the block.
TEST(MappingReservoir, ChunksTakeAShareOfTheRoomUnderALimit) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    constexpr std::size_t none = MappingReservoir::kNoLimit;
    struct Case {
        std::size_t chunk, bytes, room, sharers, expected;
    };
    const std::vector<Case> cases = {
        {64 * MiB, 4096, none, 1, 64 * MiB},
        {64 * MiB, 4096, none, 8, 64 * MiB},
        {64 * MiB + 1, 4096, none, 1, 64 * MiB + 4096},  // whole pages
        {64 * MiB, 4096, 16 * 1024 * MiB, 4, 64 * MiB},   // room enough for every sharer
        {64 * MiB, 4096, 1024 * MiB, 1, 64 * MiB},
        {64 * MiB, 4096, 1024 * MiB, 4, 32 * MiB},
        {64 * MiB, 4096, 100 * MiB + 5, 1, 12 * MiB + 512 * 1024},
        {64 * MiB, 1 * MiB, 64 * MiB, 8, 1 * MiB},
        {64 * MiB, 1 * MiB + 4096, 64 * MiB, 8, 0},  // the share cannot hold the block
        {64 * MiB, 4096, 0, 1, 0},
        {4096, 8192, none, 1, 0},  // a block larger than a chunk
        {64 * MiB, 0, none, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", block " + std::to_string(c.bytes) + ", room " +
                     std::to_string(c.room) + ", sharers " + std::to_string(c.sharers));
        EXPECT_EQ(MappingReservoir::chunkSize(c.chunk, c.bytes, c.room, c.sharers), c.expected);
    }
}

TEST(MappedArena, SmallBlockBytesAreTheDoublingBlocksBelowAHugePage) {
    const std::size_t first = MappedArena::kFirstBlock;
    EXPECT_EQ(MappedArena::smallBlockBytes(0), 0u);
    EXPECT_EQ(MappedArena::smallBlockBytes(1), first);
    EXPECT_EQ(MappedArena::smallBlockBytes(first), first);
    EXPECT_EQ(MappedArena::smallBlockBytes(first + 1), 3 * first);
    EXPECT_EQ(MappedArena::smallBlockBytes(std::size_t{1} << 30), 7 * first);  // 256 KiB + 512 KiB + 1 MiB
}

// Under a real limit on the address space (set in a child process, which reports by its exit
// status): the room is what the limit leaves, a chunk takes no more than its share of it, and a
// mapping the room cannot hold while the thread's chunk takes part of it is made after the
// chunk's rest is given back.
TEST(MappingReservoir, UnderARealLimit) {
#ifdef VANTRAL_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set around it";
#else
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit cap{};
        if (getrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
        if (MappingReservoir::addressSpaceRoom() != MappingReservoir::kNoLimit && cap.rlim_cur == RLIM_INFINITY)
            _exit(11);
        // Room measured under a limit far away, then a limit 96 MiB above what is mapped.
        cap.rlim_cur = std::size_t{1} << 46;
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(12);
        const std::size_t used = cap.rlim_cur - MappingReservoir::addressSpaceRoom();
        cap.rlim_cur = used + 96 * MiB;
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(13);
        const std::size_t room = MappingReservoir::addressSpaceRoom();
        if (room > 96 * MiB || room < 90 * MiB) _exit(14);
        MappingReservoir reservoir(64 * MiB);
        MappedBlock small(4096);
        // An eighth of the room: about 12 MiB, not the 64 MiB asked for.
        if (reservoir.available() + 4096 > room / 8 || reservoir.available() < 8 * MiB) _exit(15);
        // 86 MiB (mapped with 2 MiB more for the huge-page alignment) fit only once the chunk's
        // rest is given back.
        MappedBlock large(86 * MiB);
        if (large.data() == nullptr || reservoir.available() != 0) _exit(16);
        static_cast<char*>(large.data())[86 * MiB - 1] = 1;
        // What is left takes a chunk of an eighth of the few MiB left.
        MappedBlock later(4096);
        if (later.data() == nullptr || reservoir.available() > 2 * MiB) _exit(17);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    // 14: room, 15: chunk size, 16: the large mapping, 17: the block after it.
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
