/*
 * Builds synthetic panels for the app tests and reads back what a run wrote. make_panel draws a
 * mosaic of founder haplotypes from a seeded Lcg; records_of turns a slice of it into phased
 * records, and write_zelk_panel writes the same panel in the zelk format and indexes it.
 * read_output and read_bgen decode outputs into plain structures that tests compare field by
 * field, and the last two functions build the texts of two refusals for haploid targets.
 */
#include "AppFixture.h"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <htslib/hts.h>

#include "io/HtsHandles.h"
#include "io/zelk/IndexBuilder.h"

namespace apptest {

// Marker m sits at first + spacing*m (first 1000000, spacing 1000 puts marker 3 at 1003000); ALT
// is bases[(r+1+k)%4] with k from 0 to 2, so it never equals REF: r=3 (T) with k=0 gives A.
Panel make_panel(int n_haps, int n_markers, uint32_t first, uint32_t spacing, uint64_t seed, int founders) {
    Lcg rng(seed);
    static const char* const bases[] = {"A", "C", "G", "T"};
    Panel panel;
    std::vector<std::vector<int>> founder(founders, std::vector<int>(n_markers));
    for (int m = 0; m < n_markers; ++m) {
        panel.positions.push_back(first + spacing * static_cast<uint32_t>(m));
        const uint32_t r = rng.next() % 4;
        panel.refs.push_back(bases[r]);
        panel.alts.push_back(bases[(r + 1 + rng.next() % 3) % 4]);
        const uint32_t freq = 100 + rng.next() % 500;  // per mille of founders carrying ALT
        for (int f = 0; f < founders; ++f) founder[f][m] = rng.chance(freq) ? 1 : 0;
    }
    for (int h = 0; h < n_haps; ++h) {
        std::vector<int> hap(n_markers);
        // Each haplotype copies one founder and redraws it, possibly the same one, at markers
        // where rng.chance(40) holds; the XOR flips a copied allele between 0 and 1.
        int current = static_cast<int>(rng.next() % founders);
        for (int m = 0; m < n_markers; ++m) {
            if (rng.chance(40)) current = static_cast<int>(rng.next() % founders);
            hap[m] = founder[current][m];
            if (rng.chance(5)) hap[m] ^= 1;
        }
        panel.alleles.push_back(hap);
    }
    return panel;
}

// Sample s takes haplotypes hap_first+2s and hap_first+2s+1, so hap_first 240 with 100 samples
// reads haplotypes 240 to 439; only the listed markers are written, in the listed order, each with
// ID "rs" and its position.
std::vector<testsupport::Record> records_of(const Panel& panel, int hap_first, int n_samples,
                                            const std::vector<int>& markers) {
    std::vector<testsupport::Record> records;
    for (const int m : markers) {
        std::vector<int> alleles;
        for (int h = hap_first; h < hap_first + 2 * n_samples; ++h) alleles.push_back(panel.alleles[h][m]);
        testsupport::Record r{panel.positions[m], panel.refs[m], panel.alts[m], testsupport::phased(alleles)};
        r.id = "rs" + std::to_string(panel.positions[m]);
        records.push_back(r);
    }
    return records;
}

// Always chromosome "20"; each marker lists, in increasing order, the haplotypes among the first
// 2*n_samples that carry a non-zero allele. The index is created after write_panel, on the same
// path.
void write_zelk_panel(const std::string& path, const Panel& panel, int n_samples, zelkwriter::Marker::Coding coding) {
    zelkwriter::Panel zelk;
    zelk.chromosome = "20";
    zelk.n_haplotypes = static_cast<uint32_t>(2 * n_samples);
    zelk.ids = sample_names("R", n_samples);
    for (std::size_t m = 0; m < panel.positions.size(); ++m) {
        zelkwriter::Marker marker{"rs" + std::to_string(panel.positions[m]), panel.positions[m], panel.refs[m],
                                  panel.alts[m], {}, coding};
        for (int h = 0; h < 2 * n_samples; ++h)
            if (panel.alleles[h][m] != 0) marker.alt_haplotypes.push_back(static_cast<uint32_t>(h));
        zelk.markers.push_back(marker);
    }
    zelkwriter::write_panel(path, zelk);
    zelk::index::createIndex(path);
}

// Compares every field but chrom, pos, af, has_info and info.
void expect_same_marker(const OutRecord& ours, const OutRecord& theirs) {
    EXPECT_EQ(ours.id, theirs.id);
    EXPECT_EQ(ours.ref, theirs.ref);
    EXPECT_EQ(ours.alt, theirs.alt);
    EXPECT_EQ(ours.imp, theirs.imp);
    EXPECT_EQ(ours.gt, theirs.gt);
    EXPECT_EQ(ours.ds, theirs.ds);
    EXPECT_EQ(ours.gp, theirs.gp);
    EXPECT_EQ(ours.ap1, theirs.ap1);
    EXPECT_EQ(ours.ap2, theirs.ap2);
}

std::vector<std::string> sample_names(const std::string& prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// every(10, 3, 0) gives 0, 3, 6, 9; an offset at or past n_markers gives none.
std::vector<int> every(int n_markers, int step, int offset) {
    std::vector<int> kept;
    for (int m = offset; m < n_markers; m += step) kept.push_back(m);
    return kept;
}

namespace {
// An absent tag or a failed read (n at most 0) gives an empty vector; the buffer htslib allocated
// is freed either way.
std::vector<float> floats(const bcf_hdr_t* hdr, bcf1_t* rec, const char* tag) {
    float* values = nullptr;
    int capacity = 0;
    const int n = bcf_get_format_float(hdr, rec, tag, &values, &capacity);
    std::vector<float> out;
    if (n > 0) out.assign(values, values + n);
    free(values);
    return out;
}
}  // namespace

std::vector<OutRecord> read_output(const std::string& path, std::vector<std::string>* header_lines,
                                   std::vector<std::string>* samples) {
    HtsFilePtr fp(hts_open(path.c_str(), "r"));
    if (!fp) throw std::runtime_error("cannot open " + path);
    BcfHdrPtr hdr(bcf_hdr_read(fp.get()));
    if (!hdr) throw std::runtime_error("cannot read the header of " + path);
    // Only "##" meta lines are kept; the #CHROM line is not. Lines and samples are appended to
    // what the caller's vectors already hold.
    if (header_lines) {
        kstring_t text = {0, 0, nullptr};
        if (bcf_hdr_format(hdr.get(), 0, &text) != 0) throw std::runtime_error("header format");
        std::string all(text.s, text.l);
        free(text.s);
        std::size_t at = 0, end;
        while ((end = all.find('\n', at)) != std::string::npos) {
            const std::string line = all.substr(at, end - at);
            if (line.rfind("##", 0) == 0) header_lines->push_back(line);
            at = end + 1;
        }
    }
    if (samples)
        for (int i = 0; i < bcf_hdr_nsamples(hdr.get()); ++i) samples->push_back(hdr->samples[i]);
    std::vector<OutRecord> records;
    Bcf1Ptr rec(bcf_init());
    int status;
    while ((status = bcf_read(fp.get(), hdr.get(), rec.get())) == 0) {
        bcf_unpack(rec.get(), BCF_UN_ALL);
        OutRecord r{};
        r.chrom = bcf_hdr_id2name(hdr.get(), rec->rid);
        // htslib positions are 0-based; records hold 1-based ones.
        r.pos = static_cast<uint32_t>(rec->pos + 1);
        r.id = rec->d.id;
        r.ref = rec->d.allele[0];
        r.alt = rec->n_allele > 1 ? rec->d.allele[1] : "";
        r.imp = bcf_get_info_flag(hdr.get(), rec.get(), "IMP", nullptr, nullptr) == 1;
        float* value = nullptr;
        int capacity = 0;
        // AF and INFO count only when exactly one value is present, and share one buffer that is
        // freed once; otherwise af and info stay as r{} made them.
        if (bcf_get_info_float(hdr.get(), rec.get(), "AF", &value, &capacity) == 1) r.af = value[0];
        r.has_info = bcf_get_info_float(hdr.get(), rec.get(), "INFO", &value, &capacity) == 1;
        if (r.has_info) r.info = value[0];
        free(value);
        int32_t* gt = nullptr;
        int gt_capacity = 0;
        const int n = bcf_get_genotypes(hdr.get(), rec.get(), &gt, &gt_capacity);
        // Values stay in htslib's encoding (allele and phase together), one per haplotype, so
        // tests compare encoded values.
        if (n > 0) r.gt.assign(gt, gt + n);
        free(gt);
        r.ds = floats(hdr.get(), rec.get(), "DS");
        r.gp = floats(hdr.get(), rec.get(), "GP");
        r.ap1 = floats(hdr.get(), rec.get(), "AP1");
        r.ap2 = floats(hdr.get(), rec.get(), "AP2");
        records.push_back(r);
    }
    // bcf_read returns -1 at the end of the file; anything lower is a read error.
    if (status < -1) throw std::runtime_error("read error in " + path);
    return records;
}

// The sample block is read by hand, its length and count first, then each identifier; the header's
// offset counts from after its own four bytes, so the variants must begin at offset + 4.
BgenFile read_bgen(const std::string& path) {
    BgenFile f;
    std::ifstream in(path, std::ios::binary);
    genio::bgen::read_offset(in, &f.offset);
    genio::bgen::read_header_block(in, &f.context);
    uint32_t block_length = 0, n = 0;
    genio::bgen::read_little_endian_integer(in, &block_length);
    genio::bgen::read_little_endian_integer(in, &n);
    for (uint32_t i = 0; i < n; ++i) {
        std::string id;
        uint16_t length = 0;
        genio::bgen::read_length_followed_by_data(in, &length, &id);
        f.samples.push_back(id);
    }
    if (static_cast<uint32_t>(in.tellg()) != f.offset + 4) throw std::runtime_error("sample block of " + path);
    std::string snpid, rsid, chr, a, b;
    uint32_t pos = 0;
    // Reads variants until no identifying data is left, keeping each genotype block decompressed.
    while (genio::bgen::read_snp_identifying_data(in, f.context, &snpid, &rsid, &chr, &pos, &a, &b)) {
        f.snpids.push_back(snpid);
        f.rsids.push_back(rsid);
        f.positions.push_back(pos);
        std::vector<genio::byte_t> block, data;
        genio::bgen::read_genotype_data_block(in, f.context, &block);
        genio::bgen::uncompress_probability_data(f.context, block, &data);
        f.blocks.push_back(data);
    }
    return f;
}

// own_format picks the clause for a panel in the own format or for a marker that the panel does
// not hold.
std::string two_values_refused(const std::string& key, const std::string& holds, bool own_format) {
    return "Found missing data / ploidy problem in the target panel: " + key +
           ". The record holds 2 GT values per sample where the target is haploid (--haploid), " + holds + "; " +
           (own_format ? "with a panel in the own format, every marker needs exactly one per sample"
                       : "a marker that the panel does not hold needs exactly one per sample") +
           ". Write the haploid samples with one value each, for example as VCF text.";
}

std::string heterozygous_refused(const std::string& key, const std::string& sample, const std::string& pair) {
    return "Error reading target haplotypes for marker: " + key + ". Sample " + sample + " holds two different alleles (" +
           pair +
           ") where the target is haploid (--haploid): correct the call, or impute the samples that hold two alleles as "
           "diploid, without --haploid.";
}

}  // namespace apptest
