#pragma once

// The output phase's unit of work and its threads' state: the markers of the imputed region
// are cut into blocks of consecutive markers, which the worker threads impute and encode and
// the calling thread writes in order. Only the output stage's own files (genotype_writer.cpp,
// PanelSources, VcfOutput, BgenOutput) include this.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "data/WindowData.h"
#include "io/HtsHandles.h"
#include "io/MarkerImputer.h"
#include "io/genotype_writer.h"

class genotype_stream;

namespace output_stage {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;  ///< what a block's bytes aim at
constexpr std::size_t kBlocksPerThread = 4;                 ///< blocks in flight per thread

/// The block-size policy of both panel sources: the markers a block aims at. As many as keep
/// the block near kBlockBytes at `bytes_per_marker` (what the source holds or makes per
/// marker: its estimate), at most `most`, and few enough that each of the `n_threads`
/// threads gets kBlocksPerThread blocks of the region's `n_markers` to balance the work with;
/// at least 1. The blocks change the speed only, never the bytes written.
int markers_per_block(std::size_t bytes_per_marker, std::size_t most, int n_markers, std::size_t n_threads);

inline void append(std::vector<char>& out, const void* data, std::size_t n) {
    const char* from = static_cast<const char*>(data);
    out.insert(out.end(), from, from + n);
}

/// The walk's counters at one marker of the region: the row of the last shared marker before
/// it (`left_common`, -1 when none is in the window), and the rows of the next shared and
/// target-only markers in the window's matrices.
struct WalkCounters {
    int left_common = -1;
    int common_row = 0;
    int targ_only_row = 0;

    /// Moves the counters past a marker of kind `type` (a MarkerType).
    void pass(int type) {
        if (type == eShared) left_common = common_row++;
        else if (type == eTargetOnly) ++targ_only_row;
    }
};

// Where the reference alleles of one marker of a block lie in the block's bytes: a row of bits
// in the layout of Bitset (as many bytes as `count`), or `count` little-endian uint32 indices
// of the ALT haplotypes.
struct PanelRecord {
    enum Kind : uint8_t { None, Bits, Indices };
    Kind kind = None;
    int count = 0;
    std::size_t offset = 0;  ///< first byte in Block::panel_bytes
};

}  // namespace output_stage

// A stretch of consecutive markers of the imputed region: what reading a ZELK panel gave for
// them, and once processed, their encoded bytes.
struct genotype_writer::Block {
    int first = 0;          ///< walk index of the first marker
    int count = 0;          ///< markers read; after a failure, those before it
    output_stage::WalkCounters start;  ///< the walk's counters at the first marker
    std::vector<output_stage::PanelRecord> panel;  ///< one per marker read
    std::vector<unsigned char> panel_bytes;
    std::vector<char> out;             ///< the encoded markers, back to back
    std::vector<std::size_t> out_end;  ///< where each encoded marker ends in out
    uint64_t n_rare = 0;               ///< indices-coded panel records read
    uint64_t n_monomorphic_rare = 0;   ///< of them, those answered as all REF
};

// One thread's state for the whole output phase.
struct genotype_writer::Worker {
    /// `bit_columns`: the panel's haplotypes, at least those of the window.
    Worker(const WindowData& window, int bit_columns) : values(window) { bits.allocate(bit_columns); }

    MarkerImputer values;
    KeptStates kept;
    Bitset bits;  ///< the reference haplotypes of the reference-only marker being imputed
    std::string alleles;
    Bcf1Ptr record;       ///< VCF/BCF output: the record being built
    Bcf1Ptr monomorphic;  ///< VCF/BCF output with a ZELK panel: the all-REF record
    Bcf1Ptr synced;       ///< VCF/BCF output: scratch of the record's packing
    KString text;         ///< VCF output: the record's line
    std::string monomorphic_samples;  ///< VCF output with a ZELK panel: the all-REF sample columns
    std::vector<genio::byte_t> buffer1, buffer2;  ///< BGEN output
    genotype_stream* stream = nullptr;  ///< VCF/BCF panel: this thread's own reader of the panel
    int stream_next = 0;                ///< the walk index of the marker the stream stands before

    /// The bits of a row of `n` bytes; a row shorter than the bit set leaves the rest clear.
    const Bitset* copy_bits(const unsigned char* row, int n) {
        bits.clear();
        std::memcpy(bits.data, row, static_cast<std::size_t>(n));
        return &bits;
    }

    /// The kept states of shared marker `interval`, gathered when this thread first needs them.
    KeptStates& kept_at(const WindowData& window, int interval) {
        if (kept.interval() != interval) kept.gather(window, interval);
        return kept;
    }
};
