/*
 * Maps anonymous memory straight from the kernel in three forms: single blocks, a per-thread
 * reservoir of reserved address space, and an arena that chains blocks. A thread-local pointer
 * holds the calling thread's innermost live reservoir. Each reservoir pushes itself on
 * construction and restores the one it replaced on destruction, so reservoirs on one thread must
 * end in reverse order of creation. A block below 2 MiB takes a page-rounded span from that
 * reservoir and falls back to its own mapping. Larger blocks are over-mapped and trimmed to 2 MiB
 * alignment.
 */
#include "engine/MappedMemory.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t pageSize() {
    // The page size is queried once per process; if sysconf reports zero or an error, 4096 is
    // used.
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

// Example: n = 5000, to = 4096 gives 8192; n = 0 gives 0.
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

void* mapAnonymous(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

thread_local MappingReservoir* thread_reservoir = nullptr;

}  // namespace

MappingReservoir::MappingReservoir(std::size_t bytes) : outer(thread_reservoir) {
    const std::size_t length = roundUp(bytes, pageSize());
    // Address space only: nothing is committed until a page is touched.
    void* p = length == 0 ? MAP_FAILED
                          : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                 -1, 0);
    // When nothing was reserved, all three pointers stay null, so available() is 0 and every
    // nonzero take() returns null.
    if (p != MAP_FAILED) {
        base = next = static_cast<char*>(p);
        end = base + length;
    }
    thread_reservoir = this;
}

MappingReservoir::~MappingReservoir() {
    // Only the span never handed out is unmapped here; each taken span is unmapped by its own
    // block, even after the reservoir has gone.
    if (next != end) munmap(next, static_cast<std::size_t>(end - next));
    thread_reservoir = outer;
}

void* MappingReservoir::take(std::size_t bytes) {
    // A plain bump of the pointer with no alignment step: callers pass page multiples, so every
    // span stays page-aligned.
    if (bytes > available()) return nullptr;
    void* const at = next;
    next += bytes;
    return at;
}

MappingReservoir* MappingReservoir::current() { return thread_reservoir; }

MappedBlock::MappedBlock(std::size_t bytes) {
    if (bytes == 0) return;
    if (bytes < kHugePage) {
        length = roundUp(bytes, pageSize());
        MappingReservoir* const reservoir = thread_reservoir;
        base = reservoir != nullptr ? reservoir->take(length) : nullptr;
        if (base == nullptr) base = mapAnonymous(length);
        return;
    }
    // Map one huge page more than needed and return the parts before the first 2 MiB
    // boundary and after the block, so that the block covers whole huge pages.
    length = roundUp(bytes, kHugePage);
    // Example: 3 MiB rounds to 4 MiB and 6 MiB is mapped; if raw lies 1 MiB past a boundary, 1 MiB
    // before aligned and 1 MiB after the block are returned.
    char* const raw = static_cast<char*>(mapAnonymous(length + kHugePage));
    char* const aligned = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(raw), kHugePage));
    if (aligned > raw) munmap(raw, static_cast<std::size_t>(aligned - raw));
    const std::size_t tail = static_cast<std::size_t>(raw + length + kHugePage - (aligned + length));
    if (tail > 0) munmap(aligned + length, tail);
    base = aligned;
#if defined(MADV_HUGEPAGE)
    (void)madvise(base, length, MADV_HUGEPAGE);
#endif
}

MappedBlock::MappedBlock(MappedBlock&& other) noexcept
    : base(std::exchange(other.base, nullptr)), length(std::exchange(other.length, 0)) {}

// The self-check keeps a block from unmapping the mapping it is about to keep.
MappedBlock& MappedBlock::operator=(MappedBlock&& other) noexcept {
    if (this != &other) {
        if (base) munmap(base, length);
        base = std::exchange(other.base, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

void* MappedArena::allocate(std::size_t bytes, std::size_t align) {
    char* at = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(next), align));
    // A new block is needed on the first call, or when the aligned position lies past the end or
    // leaves too little room; any space left in the old block is abandoned.
    if (next == nullptr || at > end || bytes > static_cast<std::size_t>(end - at)) {
        // Sizes go 256 KiB, 512 KiB, 1 MiB, and so on, doubling the mapped size of the last block.
        const std::size_t doubled = blocks.empty() ? kFirstBlock : blocks.back().size() * 2;
        blocks.emplace_back(std::max(doubled, bytes));
        next = static_cast<char*>(blocks.back().data());
        end = next + blocks.back().size();
        at = next;  // a block starts on a page boundary
    }
    next = at + bytes;
    return at;
}

std::size_t MappedArena::mappedBytes() const {
    std::size_t total = 0;
    for (const MappedBlock& b : blocks) total += b.size();
    return total;
}
