#include "AppFixture.h"

#include <memory>
#include <stdexcept>

#include <htslib/hts.h>

#include "io/HtsHandles.h"

namespace apptest {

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

std::vector<std::string> sample_names(const std::string& prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

std::vector<int> every(int n_markers, int step, int offset) {
    std::vector<int> kept;
    for (int m = offset; m < n_markers; m += step) kept.push_back(m);
    return kept;
}

namespace {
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
        r.pos = static_cast<uint32_t>(rec->pos + 1);
        r.id = rec->d.id;
        r.ref = rec->d.allele[0];
        r.alt = rec->n_allele > 1 ? rec->d.allele[1] : "";
        r.imp = bcf_get_info_flag(hdr.get(), rec.get(), "IMP", nullptr, nullptr) == 1;
        float* value = nullptr;
        int capacity = 0;
        if (bcf_get_info_float(hdr.get(), rec.get(), "AF", &value, &capacity) == 1) r.af = value[0];
        r.has_info = bcf_get_info_float(hdr.get(), rec.get(), "INFO", &value, &capacity) == 1;
        if (r.has_info) r.info = value[0];
        free(value);
        int32_t* gt = nullptr;
        int gt_capacity = 0;
        const int n = bcf_get_genotypes(hdr.get(), rec.get(), &gt, &gt_capacity);
        if (n > 0) r.gt.assign(gt, gt + n);
        free(gt);
        r.ds = floats(hdr.get(), rec.get(), "DS");
        r.gp = floats(hdr.get(), rec.get(), "GP");
        r.ap1 = floats(hdr.get(), rec.get(), "AP1");
        r.ap2 = floats(hdr.get(), rec.get(), "AP2");
        records.push_back(r);
    }
    if (status < -1) throw std::runtime_error("read error in " + path);
    return records;
}

}  // namespace apptest
