#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

/// Owner of a zero-filled block of bytes from calloc().
struct ZeroBlockFree {
    void operator()(unsigned char* block) const noexcept { std::free(block); }
};
using ZeroBlock = std::unique_ptr<unsigned char[], ZeroBlockFree>;

/// Alleles as bits: one row per marker, one column per haplotype. Counts are rounded up to
/// multiples of 8; column k of a row is bit 7 - (k mod 8) of the row's byte k / 8 (the most
/// significant bit is the lowest column) and a set bit is the ALT allele.
class Bitmatrix {
public:
    uint64_t n_bytes = 0;
    uint64_t n_cols = 0;
    uint64_t n_rows = 0;
    unsigned char* data = nullptr;  ///< the zero-filled block of n_bytes (owned through m_block)

    Bitmatrix() = default;
    Bitmatrix(const Bitmatrix&) = delete;
    Bitmatrix& operator=(const Bitmatrix&) = delete;
    ~Bitmatrix();

    /// Allocates the zero-filled block; rows and columns are rounded up to multiples of 8.
    /// When the allocation fails (std::bad_alloc) the matrix keeps its old block and counts.
    void allocate(int rows, int cols);
    /// Changes the row count (rounded up to a multiple of 8) of an allocated matrix, keeping the
    /// bytes of the rows that stay and zero-filling the new ones. When the allocation fails
    /// (std::bad_alloc) the matrix keeps its old block and counts.
    void resizeRows(int rows);

    /// First byte of row r.
    const unsigned char* row(uint64_t r) const { return data + r * (n_cols / 8); }
    unsigned char* row(uint64_t r) { return data + r * (n_cols / 8); }

    unsigned char get(uint64_t r, uint64_t c) const { return (row(r)[c >> 3] >> (7 - (c & 7))) & 1; }
    void set(uint64_t r, uint64_t c, unsigned char bit) {
        unsigned char& byte = row(r)[c >> 3];
        byte = static_cast<unsigned char>((byte & ~(0x80u >> (c & 7))) | ((bit & 1u) << (7 - (c & 7))));
    }

private:
    ZeroBlock m_block;
};

/// One row of bits in the matrix's layout.
class Bitset {
public:
    uint64_t n_bytes = 0;
    uint64_t n_bits = 0;
    unsigned char* data = nullptr;  ///< the zero-filled bits (owned through m_block)

    Bitset() = default;
    Bitset(const Bitset&) = delete;
    Bitset& operator=(const Bitset&) = delete;
    ~Bitset();

    /// Allocates n bits rounded up to a multiple of 8, all zero. When the allocation fails
    /// (std::bad_alloc) the set keeps its old block and counts.
    void allocate(int n);
    void clear();
    unsigned char get(uint64_t i) const { return (data[i >> 3] >> (7 - (i & 7))) & 1; }
    void set(uint64_t i, unsigned char bit) {
        unsigned char& byte = data[i >> 3];
        byte = static_cast<unsigned char>((byte & ~(0x80u >> (i & 7))) | ((bit & 1u) << (7 - (i & 7))));
    }

private:
    ZeroBlock m_block;
};

/// A bit matrix with the bookkeeping of its rows.
class TargData {
public:
    Bitmatrix matrix;
    std::vector<int> marker_index;  ///< row -> index in RefData::mMarkers (shared markers only)
    int imp_first = 0;
    int imp_last = 2147483647;

    ~TargData();
};
