#include "engine/store/MappedMemory.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kUnlimited = MappingReservoir::kNoLimit;

std::size_t pageSize() {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

thread_local MappingReservoir* thread_reservoir = nullptr;

void* mapAnonymous(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED && thread_reservoir != nullptr && thread_reservoir->available() > 0) {
        // Under a limit the room may be held by this thread's own reservation: give it back.
        thread_reservoir->release();
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

// The pages the process maps in all, and those of its private writable mappings and stack: the
// first and sixth fields of /proc/self/statm ("size resident shared text lib data dt"). False
// when the file cannot be read. Plain system calls, so that finding out how much a thread may
// still map allocates nothing.
bool mappedPages(std::size_t& total, std::size_t& data) {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0) return false;
    std::size_t fields[6] = {};
    int field = 0;
    bool in_number = false;
    for (ssize_t i = 0; i < n && field < 6; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            fields[field] = fields[field] * 10 + static_cast<std::size_t>(c - '0');
            in_number = true;
        } else if (in_number) {
            ++field;
            in_number = false;
        }
    }
    if (in_number) ++field;
    if (field < 6) return false;
    total = fields[0];
    data = fields[5];
    return true;
}

// The room that `used` bytes leave under one limit; kUnlimited without a limit.
std::size_t roomUnder(int resource, std::size_t used) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
    const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
    return cap > used ? cap - used : 0;
}

}  // namespace

MappingReservoir::MappingReservoir(std::size_t chunk_, std::size_t sharers_)
    : chunk(roundUp(chunk_, pageSize())), sharers(std::max<std::size_t>(sharers_, 1)), outer(thread_reservoir) {
    thread_reservoir = this;
}

MappingReservoir::~MappingReservoir() {
    release();
    thread_reservoir = outer;
}

void MappingReservoir::release() {
    if (next != end) munmap(next, available());
    next = end = nullptr;
}

void* MappingReservoir::take(std::size_t bytes) {
    if (bytes > available()) {
        if (bytes > chunk) return nullptr;  // no chunk holds it: mapped on its own, the chunk kept
        release();
        // The limits are read at every chunk: a scheduler may change them while the run goes on.
        const std::size_t size = chunkSize(chunk, bytes, addressSpaceRoom(), sharers);
        if (size == 0) return nullptr;
        // Address space only: nothing is committed until a page is touched.
        void* const p =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        next = static_cast<char*>(p);
        end = next + size;
    }
    void* const at = next;
    next += bytes;
    return at;
}

MappingReservoir* MappingReservoir::current() { return thread_reservoir; }

std::size_t MappingReservoir::chunkSize(std::size_t chunk, std::size_t bytes, std::size_t room, std::size_t sharers) {
    const std::size_t page = pageSize();
    std::size_t size = roundUp(chunk, page);
    if (room != kUnlimited) size = std::min(size, room / (8 * std::max<std::size_t>(sharers, 1)) / page * page);
    return bytes > 0 && size >= bytes ? size : 0;
}

std::size_t MappingReservoir::addressSpaceRoom() {
    if (roomUnder(RLIMIT_AS, 0) == kUnlimited && roomUnder(RLIMIT_DATA, 0) == kUnlimited) return kUnlimited;
    std::size_t total = 0, data = 0;
    if (!mappedPages(total, data)) return 0;
    const std::size_t page = pageSize();
    return std::min(roomUnder(RLIMIT_AS, total * page), roomUnder(RLIMIT_DATA, data * page));
}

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

MappedBlock::~MappedBlock() {
    if (base) munmap(base, length);
}

MappedBlock::MappedBlock(MappedBlock&& other) noexcept
    : base(std::exchange(other.base, nullptr)), length(std::exchange(other.length, 0)) {}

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
    if (next == nullptr || at > end || bytes > static_cast<std::size_t>(end - at)) {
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

std::size_t MappedArena::smallBlockBytes(std::size_t bytes) {
    std::size_t total = 0;
    for (std::size_t block = kFirstBlock; total < bytes && block < kHugePage; block *= 2) total += block;
    return total;
}
