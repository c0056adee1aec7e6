#pragma once

#include <cstddef>
#include <vector>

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
    ~MappedBlock();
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

/// Address space that one thread reserves for the blocks it maps while the reservoir is alive:
/// a block below 2 MiB then takes its pages from the reservoir instead of a mapping of its own.
/// Every new mapping takes the process's memory-map lock for writing, which stalls the page
/// faults of every other thread until it is done; model threads that each fill posterior stores
/// block after block would spend a third of their time waiting so. A block taken here is still
/// its owner's alone: it unmaps its own pages when it goes, and the reservoir unmaps the pages it
/// never handed out. Reserving costs no memory until pages are touched.
///
/// The reservoir reserves one chunk at a time, the next when a block no longer fits in what is
/// left of the last (whose rest it then gives back), so it never holds much address space that
/// nothing uses. That matters under a limit on the address space, which cluster schedulers set
/// (RLIMIT_AS, and RLIMIT_DATA, which counts these mappings too): there a chunk takes at most a
/// share of the room left under the limit, and where that share cannot hold the block, blocks
/// are mapped one by one as without a reservoir.
class MappingReservoir {
public:
    /// Makes this the calling thread's reservoir until it goes. Each chunk is `chunk` bytes
    /// (rounded up to pages), or 1 / (8 x sharers) of the room left under the process's limits
    /// where that is less: `sharers` reservoirs that fill side by side then hold at most an
    /// eighth of that room unused. Nothing is reserved before the first block.
    explicit MappingReservoir(std::size_t chunk, std::size_t sharers = 1);
    ~MappingReservoir();
    MappingReservoir(const MappingReservoir&) = delete;
    MappingReservoir& operator=(const MappingReservoir&) = delete;

    /// `bytes` (a multiple of the page size) from the reservoir, reserving a new chunk when the
    /// last one has no room left for them; null when no chunk can hold them (the current chunk
    /// is kept when they are larger than any chunk).
    void* take(std::size_t bytes);
    /// Bytes of the current chunk not handed out yet.
    std::size_t available() const { return static_cast<std::size_t>(end - next); }
    /// Gives back the bytes of the current chunk not handed out yet.
    void release();

    /// The calling thread's reservoir, or null.
    static MappingReservoir* current();

    /// The largest chunk a model thread reserves at a time.
    static constexpr std::size_t kMaxChunk = std::size_t{64} << 20;
    /// The room of a process without a limit on its address space.
    static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

    /// The size of a chunk that is to hold a block of `bytes`: `chunk`, or less under a limit
    /// that leaves `room` bytes of address space (kNoLimit: none), shared by `sharers`; 0
    /// when it could not hold the block. Whole pages.
    static std::size_t chunkSize(std::size_t chunk, std::size_t bytes, std::size_t room, std::size_t sharers);
    /// The address space the process may still map under its limits (RLIMIT_AS on everything
    /// it maps, RLIMIT_DATA on its private writable mappings): kNoLimit without a limit, 0 when a
    /// limit is set and the process's use cannot be read.
    static std::size_t addressSpaceRoom();

private:
    std::size_t chunk;
    std::size_t sharers;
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
    /// What an arena that holds `bytes` in pieces far smaller than a block maps in blocks
    /// below 2 MiB: the part of it that a thread's MappingReservoir can serve.
    static std::size_t smallBlockBytes(std::size_t bytes);

private:
    std::vector<MappedBlock> blocks;
    char* next = nullptr;  ///< first free byte of the last block
    char* end = nullptr;   ///< end of the last block
};
