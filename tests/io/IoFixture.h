#pragma once

// Fixture of the input tests: writes a target file and a reference panel into a fresh
// directory and reads them into a window the way the input phase does.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/bgzf.h>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "io/HaplotypeReader.h"
#include "io/HtsHandles.h"
#include "support/TestSupport.h"
#include "utils/Exception.h"

namespace iotest {

using testsupport::allele_missing;
using testsupport::allele_phased;
using testsupport::allele_unphased;
using testsupport::phased;
using testsupport::Record;
using testsupport::vector_end;

/// Samples and records of one input file.
struct FileSpec {
    std::vector<std::string> samples;
    std::vector<Record> records;
};

/// Diploid phased values "a|b" of one sample, for building a record sample by sample.
inline std::vector<int32_t> dip(int a, int b) { return {allele_unphased(a), allele_phased(b)}; }
/// A sample with a single allele, padded to two values.
inline std::vector<int32_t> hap_padded(int a) { return {allele_unphased(a), vector_end()}; }
/// Concatenates the values of several samples into one record's GT.
inline std::vector<int32_t> samples_gt(const std::vector<std::vector<int32_t>>& per_sample) {
    std::vector<int32_t> gt;
    for (const auto& values : per_sample) gt.insert(gt.end(), values.begin(), values.end());
    return gt;
}

/// A header made in memory and synced: the given header lines, then the samples.
inline BcfHdrPtr memoryHeader(const std::vector<std::string>& lines, const std::vector<std::string>& samples) {
    BcfHdrPtr header(bcf_hdr_init("w"));
    for (const std::string& line : lines) bcf_hdr_append(header.get(), line.c_str());
    for (const std::string& sample : samples) bcf_hdr_add_sample(header.get(), sample.c_str());
    bcf_hdr_add_sample(header.get(), nullptr);
    if (bcf_hdr_sync(header.get()) != 0) throw std::runtime_error("cannot make a header");
    return header;
}

/// Columns first..first+n-1 of a matrix row as text, e.g. "0110".
inline std::string rowBits(const Bitmatrix& m, uint64_t row, uint64_t first, uint64_t n) {
    std::string bits;
    for (uint64_t c = first; c < first + n; ++c) bits += m.get(row, c) ? '1' : '0';
    return bits;
}

inline std::string setBits(const Bitset& b, uint64_t n) {
    std::string bits;
    for (uint64_t i = 0; i < n; ++i) bits += b.get(i) ? '1' : '0';
    return bits;
}

/// Redirects standard output (where warnings go) into a string while alive.
class StdoutCapture {
public:
    StdoutCapture() : m_old(std::cout.rdbuf(m_text.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(m_old); }
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::streambuf* m_old;
};

/// Writes a bgzipped, indexed VCF as text. Unlike testsupport::write_vcf it can write a
/// record without a GT field in a file with samples (such a record carries DS instead).
inline void writeTextVcf(const std::string& path, const FileSpec& spec) {
    std::string text = testsupport::vcf_text_header(spec.samples);
    const int n_samples = static_cast<int>(spec.samples.size());
    for (const Record& r : spec.records) {
        text += r.chrom + "\t" + std::to_string(r.pos) + "\t" + r.id + "\t" + r.ref + "\t" + r.alt + "\t.\t.\t.";
        if (r.gt.empty()) {
            text += "\tDS";
            for (int s = 0; s < n_samples; ++s) text += "\t0";
        } else {
            const int width = static_cast<int>(r.gt.size()) / n_samples;
            text += "\tGT";
            for (int s = 0; s < n_samples; ++s) text += "\t" + testsupport::gt_text(r.gt.data() + s * width, width);
        }
        text += "\n";
    }
    testsupport::write_indexed_text(path, text);
}

/// A record without GT values cannot go through htslib's record writer; use text then.
/// stored_blocks: see testsupport::write_vcf.
inline void writeSpec(const std::string& path, const FileSpec& spec, bool stored_blocks = false) {
    bool gt_missing = false;
    for (const Record& r : spec.records) gt_missing = gt_missing || (r.gt.empty() && !spec.samples.empty());
    if (gt_missing)
        writeTextVcf(path, spec);
    else
        testsupport::write_vcf(path, spec.samples, spec.records, true, {"20"}, stored_blocks);
}

class WindowFixture {
public:
    testsupport::TempDir dir;
    ArgumentsParser params;
    std::unique_ptr<WindowData> window;
    std::unique_ptr<HaplotypeReader> reader;

    WindowFixture() {
        params.n_threads = 1;
        params.ref_is_vcf = 1;
        params.target_ploidy = 2;
        params.buffer_region_text = "20";
        setRegion(0, 2147483647);
    }

    /// The imputed region; the buffered region stays the whole chromosome unless set apart.
    void setRegion(uint32_t start, uint32_t end) {
        params.region_start = start;
        params.region_end = end;
        params.imputed_region = GenomicRange("20", start, end);
        params.region_text = params.imputed_region.to_string();
    }

    void writeInputs(const FileSpec& target, const FileSpec& ref, const std::string& extension = ".vcf.gz",
                     bool stored_blocks = false) {
        params.target_file = dir.file("target" + extension);
        params.ref_file = dir.file("ref" + extension);
        writeSpec(params.target_file, target, stored_blocks);
        writeSpec(params.ref_file, ref, stored_blocks);
    }

    /// The reader's work as the window constructor does it.
    void read() {
        window = std::make_unique<WindowData>(params, EmptyWindow{});
        window->target_ploidy = params.target_ploidy;
        reader = std::make_unique<HaplotypeReader>(*window);
        reader->readHaps();
    }

    /// The message of the Exception the read raises, or "no error".
    std::string readError() {
        try {
            read();
        } catch (const Exception& e) {
            return e.what();
        }
        return "no error";
    }

    std::vector<std::string> markerKeys() const {
        std::vector<std::string> keys;
        for (const MarkerInfo& m : window->markers.mMarkers) keys.push_back(m.getMarkerID());
        return keys;
    }
};

/// Target and panel with enough records for many compressed blocks: 4 panel samples at
/// 6000 sites with pseudo-random alleles, one target sample at every 50th site.
inline void writeLargeInputs(WindowFixture& f, const std::string& extension) {
    FileSpec ref{{"R1", "R2", "R3", "R4"}, {}};
    FileSpec target{{"T1"}, {}};
    uint32_t state = 12345;
    auto next_bit = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 16) & 1u);
    };
    for (uint32_t i = 0; i < 6000; ++i) {
        std::vector<int> alleles(8);
        for (int& a : alleles) a = next_bit();
        ref.records.push_back({1000 + 10 * i, "A", "G", phased(alleles)});
        if (i % 50 == 0) target.records.push_back({1000 + 10 * i, "A", "G", phased({0, 1})});
    }
    f.writeInputs(target, ref, extension);
}

/// Positions 100..600 with records of one size, so that a reordered file has its records at the
/// offsets the index of the sorted one names.
inline FileSpec orderSpec(const std::vector<std::string>& samples, const std::vector<uint32_t>& positions) {
    FileSpec spec{samples, {}};
    std::vector<int> alleles(2 * samples.size());
    for (std::size_t h = 0; h < alleles.size(); ++h) alleles[h] = static_cast<int>(h % 2);
    for (const uint32_t pos : positions) spec.records.push_back({pos, "A", "G", phased(alleles)});
    return spec;
}

/// Writes spec to path over an existing file written with stored blocks, without touching its
/// index, which stays the index of the earlier version. extra_contigs lengthens the header,
/// moving every record.
inline void rewriteKeepingTheIndex(const std::string& path, const FileSpec& spec, int extra_contigs = 0) {
    std::vector<std::string> contigs = {"20"};
    for (int c = 0; c < extra_contigs; ++c) contigs.push_back("contig_added_later_" + std::to_string(c));
    testsupport::write_vcf(path, spec.samples, spec.records, false, contigs, true);
}

/// Writes spec to path (".bcf" or ".vcf.gz") as if its first `indexed` records had been written
/// and indexed and the others appended afterwards: the compressed blocks of the first part are
/// the ones a file of those records alone has, so its index fits them. Returns the path of that
/// index.
inline std::string writeWithAppendedRecords(const std::string& path, const FileSpec& spec, std::size_t indexed) {
    const std::string first_part = path + ".first";
    const bool bcf = path.size() > 4 && path.compare(path.size() - 4, 4, ".bcf") == 0;
    testsupport::write_vcf(first_part + (bcf ? ".bcf" : ".vcf.gz"), spec.samples,
                           std::vector<Record>(spec.records.begin(), spec.records.begin() + indexed));
    HtsFilePtr fp(hts_open(path.c_str(), bcf ? "wb" : "wz"));
    BcfHdrPtr hdr(bcf_hdr_init("w"));
    bcf_hdr_append(hdr.get(), "##contig=<ID=20,length=250000000>");
    bcf_hdr_append(hdr.get(), "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
    for (const std::string& s : spec.samples) bcf_hdr_add_sample(hdr.get(), s.c_str());
    EXPECT_EQ(bcf_hdr_sync(hdr.get()), 0);
    EXPECT_EQ(bcf_hdr_write(fp.get(), hdr.get()), 0);
    Bcf1Ptr rec(bcf_init());
    for (std::size_t i = 0; i < spec.records.size(); ++i) {
        const Record& r = spec.records[i];
        if (i == indexed) {
            EXPECT_EQ(bgzf_flush(hts_get_bgzfp(fp.get())), 0);
        }
        bcf_clear(rec.get());
        rec->rid = 0;
        rec->pos = static_cast<hts_pos_t>(r.pos) - 1;
        bcf_update_id(hdr.get(), rec.get(), r.id.c_str());
        bcf_update_alleles_str(hdr.get(), rec.get(), (r.ref + "," + r.alt).c_str());
        bcf_update_genotypes(hdr.get(), rec.get(), r.gt.data(), static_cast<int>(r.gt.size()));
        EXPECT_EQ(bcf_write(fp.get(), hdr.get(), rec.get()), 0);
    }
    EXPECT_EQ(close_hts_file(fp), 0);
    return first_part + (bcf ? ".bcf.csi" : ".vcf.gz.csi");
}

/// Overwrites 64 bytes two thirds into a compressed file, past its header and first blocks.
inline void damage(const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    ASSERT_GT(size, 20000) << path;
    file.seekp(size * 2 / 3);
    const std::string junk(64, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

}  // namespace iotest
