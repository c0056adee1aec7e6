#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"

#include <cstdlib>
#include <cstring>
#include <new>

std::string MarkerInfo::getMarkerID() const { return std::to_string(pos) + "_" + ref + "_" + alt; }

std::string MarkerInfo::getMarkerHeader() const { return id + " " + std::to_string(pos) + " " + ref + " " + alt; }

namespace {
uint64_t round_up8(int n) { return (static_cast<uint64_t>(n < 0 ? 0 : n) + 7) / 8 * 8; }

unsigned char* zero_block(uint64_t n_bytes) {
    if (n_bytes == 0) return nullptr;
    void* block = std::calloc(n_bytes, 1);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(block);
}
}  // namespace

Bitmatrix::~Bitmatrix() {
    n_bytes = 0;
    std::free(data);
}

void Bitmatrix::allocate(int rows, int cols) {
    n_rows = round_up8(rows);
    n_cols = round_up8(cols);
    n_bytes = n_rows * (n_cols / 8);
    std::free(data);
    data = zero_block(n_bytes);
}

Bitset::~Bitset() {
    n_bytes = 0;
    std::free(data);
}

void Bitset::allocate(int n) {
    n_bits = round_up8(n);
    n_bytes = n_bits / 8;
    std::free(data);
    data = zero_block(n_bytes);
}

void Bitset::clear() {
    if (data != nullptr) std::memset(data, 0, n_bytes);
}

TargData::~TargData() = default;
