#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

std::string MarkerInfo::getMarkerID() const { return std::to_string(pos) + "_" + ref + "_" + alt; }

std::string MarkerInfo::getMarkerHeader() const { return id + " " + std::to_string(pos) + " " + ref + " " + alt; }

namespace {
uint64_t round_up8(int n) { return (static_cast<uint64_t>(n < 0 ? 0 : n) + 7) / 8 * 8; }

ZeroBlock zero_block(uint64_t n_bytes) {
    if (n_bytes == 0) return ZeroBlock();
    void* block = std::calloc(n_bytes, 1);
    if (block == nullptr) throw std::bad_alloc();
    return ZeroBlock(static_cast<unsigned char*>(block));
}
}  // namespace

// The new block is allocated before the old one is let go: a failed allocation leaves the
// object as it was, and only the owner ever frees a block.
Bitmatrix::~Bitmatrix() { n_bytes = 0; }

void Bitmatrix::allocate(int rows, int cols) {
    const uint64_t new_rows = round_up8(rows);
    const uint64_t new_cols = round_up8(cols);
    const uint64_t new_bytes = new_rows * (new_cols / 8);
    ZeroBlock block = zero_block(new_bytes);
    m_block = std::move(block);
    data = m_block.get();
    n_rows = new_rows;
    n_cols = new_cols;
    n_bytes = new_bytes;
}

void Bitmatrix::resizeRows(int rows) {
    const uint64_t new_rows = round_up8(rows);
    const uint64_t row_bytes = n_cols / 8;
    const uint64_t new_bytes = new_rows * row_bytes;
    if (new_bytes == n_bytes) {
        n_rows = new_rows;
        return;
    }
    if (new_bytes == 0) {
        m_block.reset();
    } else {
        // realloc() moves large blocks by remapping their pages rather than copying them.
        void* block = std::realloc(m_block.get(), new_bytes);
        if (block == nullptr) throw std::bad_alloc();
        (void)m_block.release();  // realloc() has taken the old block over
        m_block.reset(static_cast<unsigned char*>(block));
        if (new_bytes > n_bytes) std::memset(m_block.get() + n_bytes, 0, new_bytes - n_bytes);
    }
    data = m_block.get();
    n_rows = new_rows;
    n_bytes = new_bytes;
}

Bitset::~Bitset() { n_bytes = 0; }

void Bitset::allocate(int n) {
    const uint64_t new_bits = round_up8(n);
    ZeroBlock block = zero_block(new_bits / 8);
    m_block = std::move(block);
    data = m_block.get();
    n_bits = new_bits;
    n_bytes = new_bits / 8;
}

void Bitset::clear() {
    if (data != nullptr) std::memset(data, 0, n_bytes);
}

TargData::~TargData() = default;
