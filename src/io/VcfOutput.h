#pragma once

// The VCF/BCF side of the output stage: the file's header, and each marker's record built and
// turned into the bytes bcf_write() would write on the worker threads, then written in order
// on the calling thread as bcf_write() writes them.

#include <cstddef>
#include <string>
#include <vector>

#include <htslib/hts.h>
#include <htslib/vcf.h>

#include "data/MarkerInfo.h"
#include "io/HtsHandles.h"
#include "io/MarkerImputer.h"
#include "io/OutputBlocks.h"
#include "io/RecordBytes.h"
#include "io/genotype_writer.h"

class genotype_writer::VcfOutput {
public:
    static constexpr bool bgen = false;

    /// The header of the output: the program's lines, the target samples; written to `file`.
    static BcfHdrPtr writeHeader(const genotype_writer& writer, htsFile* file);

    /// `zelk`: the panel is a ZELK file, whose rare markers may be answered with the all-REF
    /// record.
    VcfOutput(const genotype_writer& writer, htsFile* file, bcf_hdr_t* header, int contig, int pass, bool zelk)
        : m_writer(writer),
          m_file(file),
          m_header(header),
          m_contig(contig),
          m_pass(pass),
          m_zelk(zelk),
          m_bcf(file->format.format == bcf),
          m_path(writer.params.out_file) {}

    void prepare(Worker& worker) const;
    /// Appends the bytes of the record of `marker` (its values in the worker's MarkerImputer).
    void encode(Worker& worker, const MarkerInfo& marker, MarkerOutcome outcome, std::vector<char>& out) const;
    void write(const char* bytes, std::size_t n, const MarkerInfo& marker) const;

private:
    // `in_file`: the file refused the record (on the writing thread), rather than the record
    // could not be made.
    [[noreturn]] void failed(const MarkerInfo& marker, bool in_file = false) const;
    void appendBcf(Worker& worker, bcf1_t* rec, const MarkerInfo& marker, std::vector<char>& out) const;
    // The sample fields of the header, in its order: GT, DS, then AP1, AP2 and GP as asked for.
    record_bytes::SampleValues sampleValues(const MarkerImputer& v) const;
    int updateSamples(bcf1_t* rec, const MarkerImputer& v) const;
    // The record of a rare marker that no kept state carries: REF everywhere, every probability
    // of ALT 0, AF 0 and INFO 0. Only its position, ID and alleles change from one use to the
    // next. For VCF text the record holds the site alone and its sample columns are kept as
    // text.
    Bcf1Ptr buildMonomorphic(Worker& worker) const;

    const genotype_writer& m_writer;
    htsFile* m_file;
    bcf_hdr_t* m_header;
    int m_contig;
    int m_pass;
    bool m_zelk;
    bool m_bcf;
    const std::string& m_path;
    record_bytes::Thousandths m_numbers;  ///< VCF text of the written values
};
