#pragma once

#include <cstddef>
#include <vector>

#include <sys/mman.h>

/// One block of zero-filled memory that the program maps from the kernel itself, released
/// when the owner goes. Blocks of 2 MiB or more start on a 2 MiB boundary and the kernel is
/// asked to back them with huge pages, so that touching them takes a few page faults instead
/// of one per 4 KiB; the advice may be refused and nothing depends on it. Being the
/// program's own mapping, the advice never lands on memory of the C allocator.
class MappedBlock {
public:
    MappedBlock() = default;
    /// At least `bytes` bytes (none when 0). Throws std::bad_alloc when the kernel refuses.
    explicit MappedBlock(std::size_t bytes);
    // Inline, so that code deleting a posterior store needs no more than this header.
    ~MappedBlock() {
        if (base) munmap(base, length);
    }
    MappedBlock(MappedBlock&& other) noexcept;
    MappedBlock& operator=(MappedBlock&& other) noexcept;
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;

    void* data() const { return base; }
    /// The bytes mapped: the size asked for, rounded up to whole pages.
    std::size_t size() const { return length; }

private:
    void* base = nullptr;
    std::size_t length = 0;
};

/// Address space that one thread reserves once, for the blocks it maps while the reservoir is
/// alive: a block below 2 MiB then takes its pages from the reservoir instead of a mapping of its
/// own. Every new mapping takes the process's memory-map lock for writing, which stalls the page
/// faults of every other thread until it is done; the model threads, each filling posterior
/// stores block after block, spent a third of their time waiting so. A block taken here is still
/// its owner's alone: it unmaps its own pages when it goes, and the reservoir unmaps the pages it
/// never handed out. Reserving costs no memory until pages are touched.
class MappingReservoir {
public:
    /// Reserves `bytes` (rounded up to pages) and makes this the calling thread's reservoir until
    /// it goes; with no room to reserve, blocks are mapped one by one as without a reservoir.
    explicit MappingReservoir(std::size_t bytes);
    ~MappingReservoir();
    MappingReservoir(const MappingReservoir&) = delete;
    MappingReservoir& operator=(const MappingReservoir&) = delete;

    /// `bytes` (a multiple of the page size) from the reservoir, or null when it has no room.
    void* take(std::size_t bytes);
    /// Bytes not handed out yet.
    std::size_t available() const { return static_cast<std::size_t>(end - next); }

    /// The calling thread's reservoir, or null.
    static MappingReservoir* current();

    /// What a model thread reserves: far more than the stores of any window it fills.
    static constexpr std::size_t kThreadReserve = std::size_t{16} << 30;

private:
    char* base = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    MappingReservoir* outer = nullptr;  ///< the reservoir this one stands in for on its thread
};

/// Memory for many small lists that are written once and all released together: mapped
/// blocks handed out front to back, each block twice the size of the one before, so a few
/// mappings hold the lists of one posterior store, with no per-list bookkeeping or padding
/// beyond alignment. Nothing is released before the arena goes. One thread at a time.
class MappedArena {
public:
    MappedArena() = default;
    MappedArena(const MappedArena&) = delete;
    MappedArena& operator=(const MappedArena&) = delete;

    /// `bytes` bytes aligned to `align` (a power of two no larger than a page), zero-filled.
    /// Throws std::bad_alloc when no memory can be mapped.
    void* allocate(std::size_t bytes, std::size_t align);
    /// The typed form: room for n values of T.
    template <typename T>
    T* allocate(std::size_t n) {
        return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    }
    /// Bytes mapped by the arena so far.
    std::size_t mappedBytes() const;

    /// The first block's size; later blocks double it, and a larger request gets a block of its own size.
    static constexpr std::size_t kFirstBlock = std::size_t{256} << 10;

private:
    std::vector<MappedBlock> blocks;
    char* next = nullptr;  ///< first free byte of the last block
    char* end = nullptr;   ///< end of the last block
};
