#pragma once

// The BGEN side of the output stage: each marker's identifying data and genotype data block
// built on the worker threads, written in order on the calling thread. The file's start (offset
// word, header block, sample identifier block) and the encoder of a genotype data block are
// genotype_writer's own members, defined in BgenOutput.cpp.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "genio/bgen/bgen.h"

#include "data/MarkerInfo.h"
#include "io/OutputBlocks.h"
#include "io/genotype_writer.h"

class genotype_writer::BgenOutput {
public:
    static constexpr bool bgen = true;

    /// `monomorphic_block`: the genotype data block of an all-REF marker (ZELK panel only).
    BgenOutput(const genotype_writer& writer, const genio::bgen::Context& context, std::ostream& out,
               const std::string& monomorphic_block)
        : m_writer(writer),
          m_context(context),
          m_out(out),
          m_monomorphic_block(monomorphic_block),
          m_chr(writer.params.buffer_region.chr),
          m_path(writer.params.out_file) {}

    void prepare(Worker&) const {}
    /// Appends the bytes of the variant of `marker` (its values in the worker's MarkerImputer).
    void encode(Worker& worker, const MarkerInfo& marker, MarkerOutcome outcome, std::vector<char>& out) const;
    void write(const char* bytes, std::size_t n, const MarkerInfo& marker) const;

private:
    const genotype_writer& m_writer;
    const genio::bgen::Context& m_context;
    std::ostream& m_out;
    const std::string& m_monomorphic_block;
    const std::string& m_chr;
    const std::string& m_path;
};
