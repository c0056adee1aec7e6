// zelk_convert: turns a phased, biallelic, diploid VCF/BCF reference panel into a ZELK panel
// file with sample identifiers, then builds its index (OUT + ".idx").
//
//   zelk_convert IN.vcf.gz|IN.bcf OUT.zelk [--region CHR[:A-B]]
//
// The panel is streamed record by record: memory holds one marker at a time. A marker whose
// ALT carriers take fewer bytes as 4-byte indices than as the panel's bit set is stored as
// indices, any other as the bit set. VCF text is decoded here rather than by htslib's record
// parser, which spends most of its time building every sample's values: the converter only
// needs the two alleles at the head of each sample's field.

#include "io/HtsHandles.h"
#include "io/zelk/IndexBuilder.h"
#include "utils/GenomicRange.h"
#include "utils/StringUtils.h"
#include "zelk_writer/PanelWriter.h"

#include <boost/filesystem/operations.hpp>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kseq.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Decompression threads of the input; decoding and writing stay on the main thread.
constexpr int kReaderThreads = 2;

struct Options {
    std::string input;
    std::string output;
    std::optional<GenomicRange> region;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

Options parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--region") {
            if (i + 1 >= argc) fail("--region needs a value: CHR or CHR:A-B");
            options.region = StringUtils().parse_range(argv[++i]);
        } else if (arg.rfind("--", 0) == 0) {
            fail("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) fail("expected an input and an output file");
    options.input = positional[0];
    options.output = positional[1];
    return options;
}

struct HtsIdxDeleter {
    void operator()(hts_idx_t* idx) const noexcept { hts_idx_destroy(idx); }
};
struct TbxDeleter {
    void operator()(tbx_t* tbx) const noexcept { tbx_destroy(tbx); }
};
struct HtsItrDeleter {
    void operator()(hts_itr_t* itr) const noexcept { hts_itr_destroy(itr); }
};
struct KStringOwner {
    kstring_t s = KS_INITIALIZE;
    KStringOwner() = default;
    KStringOwner(const KStringOwner&) = delete;
    KStringOwner& operator=(const KStringOwner&) = delete;
    ~KStringOwner() { ks_free(&s); }
};

// The lines of a BGZF-compressed text, read in large blocks and cut at each newline. htslib's
// own line reader looks at one byte at a time, which is most of the cost of a wide panel.
class BgzfLines {
public:
    BgzfLines(BGZF* file, const std::string& path) : m_file(file), m_path(path), m_buffer(std::size_t{8} << 20) {}

    // The next line, without its newline, in place in the buffer; false at the end.
    bool next(char*& line, std::size_t& length) {
        for (;;) {
            char* const first = m_buffer.data() + m_begin;
            if (char* newline = static_cast<char*>(std::memchr(first, '\n', m_end - m_begin))) {
                line = first;
                length = static_cast<std::size_t>(newline - first);
                m_begin += length + 1;
                return true;
            }
            if (m_at_end) {
                line = first;
                length = m_end - m_begin;
                m_begin = m_end;
                return length != 0;
            }
            // Keep the unfinished line at the front and read on behind it.
            std::memmove(m_buffer.data(), first, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
            if (m_end == m_buffer.size()) m_buffer.resize(2 * m_buffer.size());
            const ssize_t n = bgzf_read(m_file, m_buffer.data() + m_end, m_buffer.size() - m_end);
            if (n < 0) fail("cannot read " + m_path);
            m_at_end = n == 0;
            m_end += static_cast<std::size_t>(n);
        }
    }

private:
    BGZF* m_file;
    std::string m_path;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_at_end = false;
};

// The alleles of one marker: the panel's bit set and the ascending ALT haplotypes.
struct Alleles {
    std::vector<std::uint8_t> bits;
    std::vector<std::uint32_t> alt;

    void reset() {
        std::fill(bits.begin(), bits.end(), 0);
        alt.clear();
    }
    void set_alt(std::uint32_t h) {
        bits[h >> 3] |= static_cast<std::uint8_t>(0x80u >> (h & 7));
        alt.push_back(h);
    }
    // Haplotypes h .. h + 7 (h a multiple of 8) from one byte of bits.
    void set_byte(std::uint32_t h, std::uint8_t byte) {
        bits[h >> 3] = byte;
        for (std::uint32_t k = 0; byte != 0 && k < 8; ++k)
            if (byte & (0x80u >> k)) alt.push_back(h + k);
    }
};

// Whether the 16 bytes at p are four fields "a|b<tab>" with a and b each 0 or 1; if so,
// `byte` holds their eight alleles, first haplotype in the highest bit. Any other text (or a
// host of the other byte order) is left to the field-by-field decoder.
bool four_plain_samples(const char* p, std::uint8_t& byte) {
    std::uint32_t fields[4];
    std::memcpy(fields, p, sizeof fields);
    constexpr std::uint32_t kPlain = 0x09307C30u;        // "0|0<tab>" read little-endian
    constexpr std::uint32_t kAlleleBits = 0x00010001u;  // the bit that makes '0' a '1'
    unsigned bits = 0;
    for (const std::uint32_t f : fields) {
        if ((f & ~kAlleleBits) != kPlain) return false;
        bits = (bits << 2) | ((f & 1u) << 1) | ((f >> 16) & 1u);
    }
    byte = static_cast<std::uint8_t>(bits);
    return true;
}

// Writes the checked markers; the header goes out with the first marker, whose chromosome it
// names, or at the end for an empty region.
class PanelSink {
public:
    PanelSink(const std::string& path, std::vector<std::string> sample_ids)
        : m_writer(path), m_ids(std::move(sample_ids)) {
        if (2 * static_cast<std::uint64_t>(m_ids.size()) > UINT32_MAX) fail("too many samples");
        m_n_haplotypes = 2 * static_cast<std::uint32_t>(m_ids.size());
    }

    std::uint32_t n_haplotypes() const { return m_n_haplotypes; }
    const std::string& sample(std::uint32_t h) const { return m_ids[h / 2]; }

    void add(const std::string& chromosome, std::uint64_t pos, const std::string& id, const std::string& ref,
             const std::string& alt, const Alleles& alleles, const std::string& where) {
        if (!m_header_written) write_header(chromosome);
        if (chromosome != m_chromosome)
            fail("records of more than one chromosome (" + m_chromosome + ", " + chromosome +
                 "): a panel holds one; give --region");
        if (pos > UINT32_MAX) fail("position beyond 4294967295 at " + where);
        if (pos < m_last_pos) fail("the records are not sorted by position at " + where);
        if (pos != m_last_pos) m_keys_at_pos.clear();
        m_last_pos = pos;
        // The index keys a marker by position, name and alleles: a repeat could not be indexed.
        if (!m_keys_at_pos.emplace(id, ref, alt).second)
            fail("the marker " + id + " " + ref + " " + alt + " appears twice at " + where);

        m_writer.identifying(id, static_cast<std::uint32_t>(pos), ref, alt);
        const auto count = static_cast<std::uint32_t>(alleles.alt.size());
        if (zelkwriter::indices_are_shorter(count, m_n_haplotypes)) {
            m_writer.indices_block(alleles.alt.data(), count);
        } else {
            m_writer.bitset_block(alleles.bits.data(), static_cast<std::uint32_t>(alleles.bits.size()));
            ++m_bitset_coded;
        }
    }

    void finish(const std::optional<GenomicRange>& region) {
        if (!m_header_written) {
            if (!region) fail("the input holds no record: nothing to convert");
            write_header(region->chr);
        }
        m_writer.close();
    }

    std::uint32_t markers() const { return m_writer.records(); }
    std::uint64_t bitset_coded() const { return m_bitset_coded; }

private:
    void write_header(const std::string& chromosome) {
        m_writer.header(chromosome, m_n_haplotypes, &m_ids);
        m_chromosome = chromosome;
        m_header_written = true;
    }

    zelkwriter::PanelWriter m_writer;
    std::vector<std::string> m_ids;
    std::uint32_t m_n_haplotypes = 0;
    bool m_header_written = false;
    std::string m_chromosome;
    std::uint64_t m_last_pos = 0;
    std::set<std::tuple<std::string, std::string, std::string>> m_keys_at_pos;
    std::uint64_t m_bitset_coded = 0;
};

// A panel with haploid samples (males on X) is refused for what the format holds, not for a
// fault of its own: it is used as it is.
const char* const kDiploidOnly =
    ": the own format holds diploid panels only, so give such a panel to vantral as VCF/BCF";

// What is wrong with one sample's GT text (its alleles up to ':', tab or the line's end),
// which the fast decoder did not accept, at `where`.
std::string gt_problem(const char* field, const char* end, const std::string& sample, const std::string& where) {
    const char* stop = field;
    while (stop < end && *stop != ':' && *stop != '\t') ++stop;
    const std::string gt(field, stop);
    std::vector<std::string> alleles(1);
    bool unphased = false;
    for (const char c : gt) {
        if (c == '|' || c == '/') {
            unphased = unphased || c == '/';
            alleles.emplace_back();
        } else {
            alleles.back() += c;
        }
    }
    const std::string at = " at " + where;
    if (alleles.size() != 2) return "sample " + sample + " is not diploid" + at + kDiploidOnly;
    for (const std::string& a : alleles)
        if (a == "." || a.empty()) return "sample " + sample + " has a missing allele" + at;
    if (unphased) return "sample " + sample + " is not phased" + at;
    for (const std::string& a : alleles)
        if (a != "0" && a != "1") return "sample " + sample + " has allele " + a + at;
    return "sample " + sample + " has the genotype " + gt + at;
}

std::string not_biallelic(const std::string& where, std::size_t n_alleles) {
    return "the record at " + where + " has " + std::to_string(n_alleles) +
           " alleles: only biallelic records can be converted (bcftools view -m2 -M2 keeps them)";
}

// Decodes one VCF text line into the sink.
void add_vcf_line(PanelSink& sink, char* line, std::size_t length, const std::optional<GenomicRange>& region,
                  Alleles& alleles) {
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    const char* const end = line + length;
    const char* fields[10];  // the nine fixed columns, then the first sample
    const char* p = line;
    for (int f = 0; f < 9; ++f) {
        fields[f] = p;
        const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
        if (tab == nullptr) fail("a VCF line with fewer than ten columns: " + std::string(line, std::min<std::size_t>(length, 60)));
        p = tab + 1;
    }
    fields[9] = p;
    const auto text = [&](int f) { return std::string(fields[f], fields[f + 1] - 1); };
    const std::string chromosome = text(0);
    const std::string pos_text = text(1);
    char* pos_end = nullptr;
    const unsigned long long pos = std::strtoull(pos_text.c_str(), &pos_end, 10);
    if (pos_text.empty() || *pos_end != '\0') fail("a VCF line with the position " + pos_text);
    const std::string where = chromosome + ":" + pos_text;
    if (region && (pos < region->start || pos > region->end)) return;
    const std::string ref = text(3);
    const std::string alt = text(4);
    const std::size_t n_alleles = alt == "." ? 1 : 2 + static_cast<std::size_t>(std::count(alt.begin(), alt.end(), ','));
    if (n_alleles != 2) fail(not_biallelic(where, n_alleles));
    const std::string format = text(8).size() >= 2 ? text(8).substr(0, 3) : text(8);
    if (format != "GT" && format != "GT:") fail("the record at " + where + " has no GT field first in FORMAT");

    alleles.reset();
    const std::uint32_t n_haplotypes = sink.n_haplotypes();
    for (std::uint32_t h = 0; h < n_haplotypes; h += 2) {
        // Most lines are nothing but "a|b<tab>" fields: four of them fill one byte of bits.
        std::uint8_t byte = 0;
        while (h % 8 == 0 && n_haplotypes - h >= 8 && end - p >= 16 && four_plain_samples(p, byte)) {
            alleles.set_byte(h, byte);
            p += 16;
            h += 8;
        }
        if (h >= n_haplotypes) break;
        if (p >= end) fail("the record at " + where + " has fewer samples than the header");
        // The usual field: two 0/1 alleles joined by '|', then ':', a tab or the line's end.
        const char a = p[0];
        const bool fast = end - p >= 3 && (a == '0' || a == '1') && p[1] == '|' && (p[2] == '0' || p[2] == '1') &&
                          (end - p == 3 || p[3] == '\t' || p[3] == ':');
        if (!fast) fail(gt_problem(p, end, sink.sample(h), where));
        if (a == '1') alleles.set_alt(h);
        if (p[2] == '1') alleles.set_alt(h + 1);
        p += 3;
        if (p < end && *p == ':') {
            const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
            p = tab == nullptr ? end : tab;
        }
        if (p < end) ++p;  // the tab before the next sample
        else if (h + 2 < n_haplotypes) fail("the record at " + where + " has fewer samples than the header");
    }
    if (p < end || (length > 0 && end[-1] == '\t')) fail("the record at " + where + " has more samples than the header");
    sink.add(chromosome, pos, text(2), ref, alt, alleles, where);
}

// Decodes one BCF record into the sink.
void add_bcf_record(PanelSink& sink, const bcf_hdr_t* header, bcf1_t* record, const std::optional<GenomicRange>& region,
                    Int32Buffer& gt, Alleles& alleles) {
    const std::uint64_t pos = static_cast<std::uint64_t>(record->pos) + 1;
    // What bcf_seqname_safe() of newer htslib releases gives: a contig number the header does
    // not hold names no contig.
    const bool named = record->rid >= 0 && record->rid < header->n[BCF_DT_CTG];
    const std::string chromosome = named ? bcf_hdr_id2name(header, record->rid) : "(unknown)";
    const std::string where = chromosome + ":" + std::to_string(pos);
    if (region && (pos < region->start || pos > region->end)) return;
    if (bcf_unpack(record, BCF_UN_STR) != 0) fail("cannot read the record at " + where);
    if (record->n_allele != 2) fail(not_biallelic(where, record->n_allele));
    const int n = gt.readGenotypes(header, record);
    if (n < 0) fail("the record at " + where + " has no GT field");
    if (static_cast<std::uint64_t>(n) != sink.n_haplotypes())
        fail("the record at " + where + " does not give two alleles for every sample" + kDiploidOnly);
    alleles.reset();
    for (std::uint32_t h = 0; h < sink.n_haplotypes(); ++h) {
        const int32_t value = gt[h];
        if (value == bcf_int32_vector_end)
            fail("sample " + sink.sample(h) + " is not diploid at " + where + kDiploidOnly);
        if (bcf_gt_is_missing(value)) fail("sample " + sink.sample(h) + " has a missing allele at " + where);
        // The phase bit of a diploid genotype sits on its second allele.
        if (h % 2 == 1 && !bcf_gt_is_phased(value)) fail("sample " + sink.sample(h) + " is not phased at " + where);
        const int allele = bcf_gt_allele(value);
        if (allele == 1)
            alleles.set_alt(h);
        else if (allele != 0)
            fail("sample " + sink.sample(h) + " has allele " + std::to_string(allele) + " at " + where);
    }
    sink.add(chromosome, pos, record->d.id, record->d.allele[0], record->d.allele[1], alleles, where);
}

using HtsItrPtr = std::unique_ptr<hts_itr_t, HtsItrDeleter>;

// An iterator over the records overlapping the region, or none when the index does not know
// its chromosome (tid < 0): such a region holds no record.
HtsItrPtr region_iterator(hts_idx_t* idx, int tid, const GenomicRange& region, hts_readrec_func* readrec,
                          const std::string& input) {
    if (tid < 0) return nullptr;
    HtsItrPtr itr(hts_itr_query(idx, tid, std::max<hts_pos_t>(region.start, 1) - 1, region.end, readrec));
    if (!itr) fail("cannot query the index of " + input);
    return itr;
}

struct Summary {
    std::uint32_t markers;
    std::uint32_t haplotypes;
    std::uint64_t bitset_coded;
};

Summary convert(const Options& options) {
    HtsFilePtr file(hts_open(options.input.c_str(), "r"));
    if (!file) fail("cannot open " + options.input);
    const htsExactFormat format = hts_get_format(file.get())->format;
    if (format != vcf && format != bcf) fail(options.input + " is neither VCF nor BCF");
    if (hts_set_threads(file.get(), kReaderThreads) != 0) fail("cannot start the reader threads");
    BcfHdrPtr header(bcf_hdr_read(file.get()));
    if (!header) fail("cannot read the header of " + options.input);
    std::vector<std::string> ids;
    for (int s = 0; s < bcf_hdr_nsamples(header.get()); ++s) ids.emplace_back(header->samples[s]);

    PanelSink sink(options.output, std::move(ids));
    Alleles alleles;
    alleles.bits.assign(zelkwriter::bitset_bytes(sink.n_haplotypes()), 0);
    alleles.alt.reserve(sink.n_haplotypes());
    const std::optional<GenomicRange>& region = options.region;

    int status = 0;
    if (format == vcf) {
        KStringOwner line;
        if (region) {
            std::unique_ptr<tbx_t, TbxDeleter> tbx(tbx_index_load3(options.input.c_str(), nullptr, 0));
            if (!tbx) fail("cannot load the index of " + options.input + ", which --region needs");
            const auto itr = region_iterator(tbx->idx, tbx_name2id(tbx.get(), region->chr.c_str()), *region,
                                             tbx_readrec, options.input);
            while (itr && (status = tbx_itr_next(file.get(), tbx.get(), itr.get(), &line.s)) >= 0)
                add_vcf_line(sink, line.s.s, line.s.l, region, alleles);
        } else if (hts_get_format(file.get())->compression == htsCompression::bgzf) {
            BgzfLines lines(hts_get_bgzfp(file.get()), options.input);
            char* text = nullptr;
            std::size_t length = 0;
            while (lines.next(text, length))
                if (length != 0) add_vcf_line(sink, text, length, region, alleles);
        } else {
            while ((status = hts_getline(file.get(), KS_SEP_LINE, &line.s)) >= 0)
                if (line.s.l != 0) add_vcf_line(sink, line.s.s, line.s.l, region, alleles);
        }
    } else {
        Bcf1Ptr record(bcf_init());
        Int32Buffer gt;
        if (region) {
            std::unique_ptr<hts_idx_t, HtsIdxDeleter> idx(bcf_index_load3(options.input.c_str(), nullptr, 0));
            if (!idx) fail("cannot load the index of " + options.input + ", which --region needs");
            const auto itr = region_iterator(idx.get(), bcf_hdr_name2id(header.get(), region->chr.c_str()), *region,
                                             bcf_readrec, options.input);
            while (itr && (status = bcf_itr_next(file.get(), itr.get(), record.get())) >= 0)
                add_bcf_record(sink, header.get(), record.get(), region, gt, alleles);
        } else {
            while ((status = bcf_read(file.get(), header.get(), record.get())) >= 0)
                add_bcf_record(sink, header.get(), record.get(), region, gt, alleles);
        }
    }
    if (status < -1) fail("cannot read " + options.input);
    sink.finish(region);
    return Summary{sink.markers(), sink.n_haplotypes(), sink.bitset_coded()};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zelk_convert: " << e.what() << "\n"
                  << "Usage: zelk_convert IN.vcf.gz|IN.bcf OUT.zelk [--region CHR[:A-B]]\n";
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    try {
        const Summary summary = convert(options);
        zelk::index::createIndex(options.output);
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        std::cout << "zelk_convert: " << summary.markers << " markers x " << summary.haplotypes << " haplotypes ("
                  << summary.bitset_coded << " as bit sets, " << summary.markers - summary.bitset_coded
                  << " as indices) written to " << options.output << " and " << options.output << ".idx in "
                  << seconds.count() << " s\n";
    } catch (const std::exception& e) {
        boost::system::error_code ignored;
        boost::filesystem::remove(options.output, ignored);
        std::cerr << "zelk_convert: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
