#include "io/genotype_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "genio/bgen/bgen.h"

#include "engine/probability_set.h"
#include "io/HtsHandles.h"
#include "io/genotype_stream.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "utils/Exception.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

namespace {
constexpr float match_prob = 0.9999f;
constexpr float mismatch_prob = 0.0001f;

// roundf() without a library call for the values written here (finite, at least 0, far below
// 2^31): the fraction left after truncation is exact in single precision, and a half goes up
// as roundf() takes it away from zero. Anything else falls back to roundf().
inline float round_half_away(float x) {
    if (!(x >= 0.0f && x < 2147483648.0f)) return roundf(x);
    const float whole = static_cast<float>(static_cast<int32_t>(x));
    return x - whole >= 0.5f ? whole + 1.0f : whole;
}
inline float round3(float v) { return round_half_away(1000.0f * v) / 1000.0f; }
inline float round4(float v) { return round_half_away(10000.0f * v) / 10000.0f; }
inline int32_t allele_code(int a) { return 2 * a + 3; }  // phased allele of a BCF record

inline bool carries_alt(const Bitset& bits, int hap) {
    return (bits.data[hap >> 3] >> (7 - (hap & 7))) & 1;
}

// The reference haplotypes that carry ALT at one marker, in ascending order. Most markers of
// a panel are rare, so a kept state list is usually searched for a few carriers instead of
// testing every state's bit.
void collect_carriers(const Bitset& bits, std::vector<int>& carriers) {
    carriers.clear();
    for (uint64_t b = 0; b < bits.n_bytes; ++b) {
        unsigned byte = bits.data[b];
        while (byte != 0) {
            const int bit = __builtin_clz(byte) - 24;  // highest set bit is the lowest column
            carriers.push_back(static_cast<int>(8 * b) + bit);
            byte &= ~(0x80u >> bit);
        }
    }
}

// Sums the values of the kept states that carry ALT, for one or two value lists. Either way
// the values are added in the order of the states (the carriers ascend like the states do),
// so both methods give the same floats.
template <bool both>
inline void alt_sums(const std::vector<int>& carriers, const Bitset& bits, const int* state, std::size_t n,
                     const float* here, const float* next, float& left, float& right) {
    float l = 0.0f, r = 0.0f;
    if (carriers.size() * 8 < n) {
        const int* from = state;
        const int* const end = state + n;
        for (const int c : carriers) {
            from = std::lower_bound(from, end, c);
            if (from == end) break;
            if (*from != c) continue;
            const std::size_t k = static_cast<std::size_t>(from - state);
            l += here[k];
            if (both) r += next[k];
            ++from;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            if (carries_alt(bits, state[k])) {
                l += here[k];
                if (both) r += next[k];
            }
        }
    }
    left = l;
    right = r;
}
}  // namespace

genotype_writer::genotype_writer(const WindowData& window_)
    : window(window_),
      params(window_.params),
      markers(window_.markers.mMarkers),
      prob_sets(window_.prob_sets),
      first_marker(window_.imp_first_marker),
      ploidy(window_.target_ploidy),
      n_targ_samples(window_.n_targ_samples),
      n_ref_samples(window_.n_ref_samples),
      n_targ_haps(window_.n_targ_haps),
      n_ref_haps(window_.n_ref_haps),
      bgen_bits(window_.params.bgen_bits) {
    gt_buf.resize(static_cast<std::size_t>(n_targ_samples) * ploidy);
    ds_buf.resize(n_targ_samples);
    ap1_buf.resize(n_targ_samples);
    ap2_buf.resize(n_targ_samples);
    gp_buf.resize(static_cast<std::size_t>(n_targ_samples) * (ploidy + 1));
    carriers.reserve(static_cast<std::size_t>(n_ref_haps) + 8);
}

void genotype_writer::fill_probabilities(int i, const float* q) {
    float dosage, het, hom;
    const std::size_t g = static_cast<std::size_t>(ploidy + 1) * i;
    if (ploidy == 1) {
        const float p0 = std::fabs(1.0f - q[0]);
        const float p1 = std::fabs(1.0f - p0);
        dosage = p1;
        het = p1;
        hom = 0.0f;
        gp_buf[g] = round3(p0);
        gp_buf[g + 1] = round3(p1);
    } else {
        const float p00 = std::fabs(1.0f - q[0]) * std::fabs(1.0f - q[1]);
        const float p11 = std::fabs(q[0] * q[1]);
        const float p01 = std::fabs(1.0f - p00 - p11);
        dosage = p01 + 2.0f * p11;
        het = p01;
        hom = p11;
        gp_buf[g] = round3(p00);
        gp_buf[g + 1] = round3(p01);
        gp_buf[g + 2] = round3(p11);
        ap2_buf[i] = round3(q[1]);
    }
    ds_buf[i] = round3(dosage);
    ap1_buf[i] = round3(q[0]);
    for (int h = 0; h < ploidy; ++h) gt_buf[static_cast<std::size_t>(ploidy) * i + h] = allele_code(q[h] > 0.5f ? 1 : 0);
    sum_dosage += dosage;
    sum_dosage_sq += dosage * dosage;
    double expected = 4.0 * static_cast<double>(hom);
    expected = expected + static_cast<double>(het);
    expected = expected + static_cast<double>(sum_expected_sq);
    sum_expected_sq = static_cast<float>(expected);
}

void genotype_writer::gather_kept_states(int interval) {
    if (interval == gathered_interval) return;
    const std::size_t cells = static_cast<std::size_t>(n_targ_samples) * ploidy;
    kept_offset.resize(cells + 1);
    kept_states.clear();
    kept_probs.clear();
    kept_next.clear();
    std::size_t c = 0;
    for (int i = 0; i < n_targ_samples; ++i) {
        const probability_set& set = *prob_sets[i];
        for (int h = 0; h < ploidy; ++h, ++c) {
            kept_offset[c] = static_cast<uint32_t>(kept_states.size());
            const auto& states = set.states[h][interval];
            kept_states.insert(kept_states.end(), states.begin(), states.end());
            kept_probs.insert(kept_probs.end(), set.probs[h][interval].begin(), set.probs[h][interval].end());
            kept_next.insert(kept_next.end(), set.probs_next[h][interval].begin(), set.probs_next[h][interval].end());
        }
    }
    kept_offset[cells] = static_cast<uint32_t>(kept_states.size());
    gathered_interval = interval;
}

// Both forms of imputation: p of each target haplotype is the ALT share of its kept states at
// one shared marker, interpolated with the next shared marker's when asked.
template <bool interpolate>
void genotype_writer::impute_from_kept_states(int interval, const Bitset& bits, const std::vector<float>& here,
                                              float x, float u) {
    sum_dosage = sum_dosage_sq = sum_expected_sq = 0.0f;
    collect_carriers(bits, carriers);
    gather_kept_states(interval);
    float q[2] = {0.0f, 0.0f};
    std::size_t c = 0;
    for (int i = 0; i < n_targ_samples; ++i) {
        for (int h = 0; h < ploidy; ++h, ++c) {
            const uint32_t from = kept_offset[c];
            float l, r;
            alt_sums<interpolate>(carriers, bits, kept_states.data() + from, kept_offset[c + 1] - from,
                                  here.data() + from, kept_next.data() + from, l, r);
            const float p = interpolate ? x * l + u * r : l;
            q[h] = std::fabs(1.0f - p) * mismatch_prob + p * match_prob;
        }
        fill_probabilities(i, q);
    }
}

void genotype_writer::impute_marker(int left, float weight, const Bitset& bits) {
    if (left < 0) {
        impute_marker_border(0, bits, true);
        return;
    }
    const float x = weight;
    const float u = std::max(0.0f, 1.0f - x);
    impute_from_kept_states<true>(left, bits, kept_probs, x, u);
}

void genotype_writer::impute_marker_border(int interval, const Bitset& bits, bool use_probs) {
    impute_from_kept_states<false>(interval, bits, use_probs ? kept_probs : kept_next, 1.0f, 0.0f);
}

void genotype_writer::encode_typed_marker(const Bitmatrix& matrix, uint64_t row, uint64_t first_column) {
    if (params.out_gp) std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    for (int i = 0; i < n_targ_samples; ++i) {
        const uint64_t column = first_column + static_cast<uint64_t>(ploidy) * i;
        const int b0 = matrix.get(row, column);
        const int b1 = ploidy == 2 ? matrix.get(row, column + 1) : 0;
        gt_buf[static_cast<std::size_t>(ploidy) * i] = allele_code(b0);
        if (ploidy == 2) gt_buf[static_cast<std::size_t>(ploidy) * i + 1] = allele_code(b1);
        const float ds = static_cast<float>(b0 + b1);
        ds_buf[i] = ds;
        if (params.out_gp) gp_buf[static_cast<std::size_t>(ploidy + 1) * i + (b0 + b1)] = 1.0f;
        if (params.out_ap) {
            ap1_buf[i] = static_cast<float>(b0);
            if (ploidy == 2) ap2_buf[i] = static_cast<float>(b1);
        }
        sum_dosage += ds;
        sum_dosage_sq += ds * ds;
        sum_expected_sq += ds * ds;
    }
}

void genotype_writer::encode_typed_marker_bgen(const Bitmatrix& matrix, uint64_t row, uint64_t first_column) {
    std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    for (int i = 0; i < n_targ_samples; ++i) {
        const uint64_t column = first_column + static_cast<uint64_t>(ploidy) * i;
        const int b0 = matrix.get(row, column);
        const int b1 = ploidy == 2 ? matrix.get(row, column + 1) : 0;
        gp_buf[static_cast<std::size_t>(ploidy + 1) * i + (b0 + b1)] = 1.0f;
    }
}

float genotype_writer::allele_frequency() const { return sum_dosage / static_cast<float>(n_targ_haps); }

float genotype_writer::info_score(float af) const {
    if (!(af > 0.0f && af < 1.0f)) return 1.0f;
    const float d = static_cast<float>(n_targ_haps);
    const float v = 1.0f - (sum_expected_sq - sum_dosage_sq) / (d * af * (1.0f - af));
    return v < 0.0f ? 0.0f : round3(v);
}

int genotype_writer::maxGt(const float (&values)[3]) const {
    if (ploidy <= 0) return 0;
    int best = 0;
    for (int k = 1; k <= ploidy && k < 3; ++k)
        if (values[k] > values[best]) best = k;
    return best;
}

int genotype_writer::max3gt(const float& x, const float& y, const float& z) const {
    if (y > x) return z > y ? 2 : 1;
    return z > x ? 2 : 0;
}

// Walks the markers of the imputed region in order and hands each marker to the sink once its
// buffers are filled: sink(m, marker, outcome). The reference source supplies the alleles of
// the reference-only markers: next() sees every marker before its type is looked at, shared()
// every typed shared marker once it is encoded, and reference_only() gives a marker's bits, or
// none when the source answers the marker itself (a monomorphic rare marker).
template <typename Reference, typename Sink>
void genotype_writer::walk(Reference& reference, Sink&& sink) {
    const bool bgen = params.out_format == BGEN;
    int left_common = window.imp_first_common - 1;
    int common_row = window.imp_first_common;
    int targ_only_row = window.targ_only.imp_first;
    const uint64_t target_columns = static_cast<uint64_t>(n_ref_haps);
    for (int m = 0; m < window.imp_n_markers; ++m) {
        const MarkerInfo& marker = markers[first_marker + m];
        if (!bgen) sum_dosage = sum_dosage_sq = sum_expected_sq = 0.0f;
        reference.next(marker);
        MarkerOutcome outcome = MarkerOutcome::Typed;
        if (marker.type == 2) {
            if (bgen) encode_typed_marker_bgen(window.common.matrix, common_row, target_columns);
            else encode_typed_marker(window.common.matrix, common_row, target_columns);
            left_common = common_row++;
            reference.shared(left_common);
        } else if (marker.type == 1) {
            if (bgen) encode_typed_marker_bgen(window.targ_only.matrix, targ_only_row, 0);
            else encode_typed_marker(window.targ_only.matrix, targ_only_row, 0);
            ++targ_only_row;
        } else if (const Bitset* bits = reference.reference_only(marker)) {
            impute_marker(left_common, window.interp_weight[first_marker + m], *bits);
            outcome = MarkerOutcome::Imputed;
        } else {
            outcome = MarkerOutcome::Monomorphic;
        }
        sink(m, marker, outcome);
    }
}

namespace {

// The VCF/BCF panel read again alongside the walk.
class StreamReference {
public:
    explicit StreamReference(genotype_stream& stream) : m_stream(stream) {}
    void next(const MarkerInfo& marker) {
        // Going on after the stream ended would write another marker's genotypes.
        if (!m_stream.readMarker(marker))
            throw Exception("Problem streaming the data. The input files ended before marker " + marker.getMarkerID() +
                            " of the imputed region was read again.");
    }
    void shared(int) {}
    const Bitset* reference_only(const MarkerInfo&) { return &m_stream.ref_bits; }

private:
    genotype_stream& m_stream;
};

}  // namespace

// A ZELK panel walked forward from the first indexed marker of the imputed region. A rare
// marker (stored as the indices of its ALT haplotypes) none of whose carriers is a kept state
// of any target haplotype is not imputed: the writer answers it with a prebuilt all-REF record.
class genotype_writer::ZelkReference {
public:
    ZelkReference(genotype_writer& writer, const std::string& panel_file)
        : m_writer(writer), m_query(std::make_shared<zelk::SqliteIndexQuery>(panel_file + ".idx", "Variant")) {
        m_query->include_range(writer.params.imputed_region);
        m_query->initialise(zelk::IndexQuery::ProgressFunction());
        const std::int64_t start = m_query->get_start_variant().first;
        m_panel = std::make_unique<zelk::io::PanelFile>(panel_file);
        zelk::io::readHeader(m_panel->get(), m_header);
        // With no indexed marker in the region the offset is 0 and no record is read.
        zelk::io::seek_to(m_panel->get(), start, "Error reading the reference panel [" + panel_file + "]");
    }

    /// The part of the set-up that follows the opening of the output file.
    void prepare() {
        m_bits.allocate(m_writer.n_ref_haps);
        m_writer.fill_unique_states(m_unique_states, std::max(m_writer.window.imp_first_common - 1, 0));
    }

    void next(const MarkerInfo&) {}
    void shared(int interval) { m_writer.fill_unique_states(m_unique_states, interval); }

    const Bitset* reference_only(const MarkerInfo& marker) {
        std::FILE* stream = m_panel->get();
        zelk::io::move_cursor_to_snp(stream, m_header, marker);
        const auto code = zelk::io::read_le<std::uint8_t>(stream, "Error code in marker (ZELK file format).");
        if (code == zelk::io::kBitsetCoded) {
            const auto length = zelk::io::read_le<std::uint32_t>(stream, "Error reading size for marker (bitset coded).");
            if (length > m_bits.n_bytes)
                throw Exception("Error reading data for marker " + marker.getMarkerID() + ": its bit set holds " +
                                std::to_string(length) + " bytes, more than the " + std::to_string(m_bits.n_bytes) +
                                " of the panel's haplotypes.");
            // A block shorter than the bit set must not leave the previous marker's bits behind.
            m_bits.clear();
            zelk::io::read_exact(stream, m_bits.data, length, "Error reading data for marker (blocks coded).");
            return &m_bits;
        }
        if (code != zelk::io::kIndicesCoded) throw Exception("Error code value not valid in marker.");
        ++n_rare;
        const auto length = zelk::io::read_le<std::uint32_t>(stream, "Error reading size for marker (indices coded).");
        const std::uint64_t bytes = std::uint64_t{4} * length;
        if (bytes > zelk::io::bytes_left(stream)) throw Exception("Error reading data for marker (indices coded).");
        m_alt_raw.resize(bytes);
        zelk::io::read_exact(stream, m_alt_raw.data(), bytes, "Error reading data for marker (indices coded).");
        m_alt_indices.resize(length);
        const uint32_t n_haps = static_cast<uint32_t>(m_writer.n_ref_haps);
        for (std::size_t j = 0; j < length; ++j) {
            const unsigned char* b = m_alt_raw.data() + 4 * j;
            const uint32_t h = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
            if (h >= n_haps)
                throw Exception("Error reading data for marker " + marker.getMarkerID() + ": haplotype index " +
                                std::to_string(h) + " is not below the panel's " + std::to_string(n_haps) +
                                " haplotypes.");
            m_alt_indices[j] = h;
        }
        // Each carrier is looked up among the kept states, so the answer does not depend on the
        // order in which the file lists the carriers.
        const bool carried = std::any_of(m_alt_indices.begin(), m_alt_indices.end(), [this](uint32_t h) {
            return std::binary_search(m_unique_states.begin(), m_unique_states.end(), static_cast<int>(h));
        });
        if (!carried) {
            ++n_monomorphic_rare;
            return nullptr;
        }
        m_bits.clear();
        for (const uint32_t h : m_alt_indices) m_bits.set(h, 1);
        return &m_bits;
    }

    /// "Ratio monomorphic rare: R / N_rare: N"; with no rare marker the ratio reads 0.
    std::string ratio_line() const {
        std::ostringstream line;
        line << "Ratio monomorphic rare: "
             << (n_rare == 0 ? 0.0 : static_cast<double>(n_monomorphic_rare) / static_cast<double>(n_rare))
             << " / N_rare: " << n_rare;
        return line.str();
    }

    uint64_t n_rare = 0;
    uint64_t n_monomorphic_rare = 0;

private:
    genotype_writer& m_writer;
    std::shared_ptr<zelk::SqliteIndexQuery> m_query;
    std::unique_ptr<zelk::io::PanelFile> m_panel;
    zelk::Header m_header;
    Bitset m_bits;
    std::vector<unsigned char> m_alt_raw;
    std::vector<uint32_t> m_alt_indices;
    std::vector<int> m_unique_states;
};

void genotype_writer::fill_unique_states(std::vector<int>& unique_states, int interval) {
    // A bitmap over the reference haplotypes gives the ascending, duplicate-free union in one
    // pass over the kept states.
    state_marks.assign((static_cast<std::size_t>(n_ref_haps) + 63) / 64, 0);
    for (int i = 0; i < n_targ_samples; ++i)
        for (int h = 0; h < ploidy; ++h)
            for (const int k : prob_sets[i]->states[h][interval])
                state_marks[static_cast<std::size_t>(k) >> 6] |= uint64_t{1} << (k & 63);
    unique_states.clear();
    for (std::size_t w = 0; w < state_marks.size(); ++w)
        for (uint64_t bits = state_marks[w]; bits != 0; bits &= bits - 1)
            unique_states.push_back(static_cast<int>(64 * w) + __builtin_ctzll(bits));
}

void genotype_writer::writeGenotypesBCFAndImputeBCF() {
    genotype_stream stream(window);
    stream.openStream(params.target_file, params.ref_file);
    StreamReference reference(stream);
    write_vcf(reference, nullptr);
}

void genotype_writer::writeGenotypesBCFAndImputeZELK() {
    ZelkReference reference(*this, params.ref_file);
    write_vcf(reference, &reference);
}

template <typename Reference>
void genotype_writer::write_vcf(Reference& reference, ZelkReference* zelk) {
    const char* mode = nullptr;
    const char* label = nullptr;
    const char* done = nullptr;
    if (params.out_format == VCF && params.out_compression == 0) {
        mode = "w";
        label = "  * Imputing variants [VCF writing]";
        done = "Imputation step completed. VCF file written (Uncompressed)";
    } else if (params.out_format == VCF && params.out_compression == 1) {
        mode = "wz";
        label = "  * Imputing variants [VCF writing]";
        done = "Imputation step completed. VCF file written (Compressed)";
    } else if (params.out_format == BCF) {
        mode = "wb";
        label = "  * Imputing variants [BCF writing]";
        done = "Imputation step completed. BCF file written (Compressed)";
    } else {
        throw Exception("Output options not well formatted (oformat: " + std::to_string(params.out_format) +
                        ", ocompr: " + std::to_string(params.out_compression) + ").");
    }

    const std::string& path = params.out_file;
    HtsFilePtr out(hts_open(path.c_str(), mode));
    if (!out) throw Exception("Could not open the output file [" + path + "] for writing.");
    if (params.n_threads > 1 && hts_set_threads(out.get(), static_cast<int>(params.n_threads)) != 0)
        throw Exception("Could not start the compression threads of [" + path + "].");

    BcfHdrPtr header(bcf_hdr_init("w"));
    Bcf1Ptr record(bcf_init());
    if (!header || !record) throw Exception("Could not create the VCF/BCF header of [" + path + "].");
    const std::string& chr = params.buffer_region.chr;
    std::vector<std::string> lines = {
        "##fileDate=" + Timer::date(),
        "##source=Vantral v1.1.4",
        "##contig=<ID=" + chr + ">",
        "##FPLOIDY=" + std::to_string(ploidy),
        "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed marker\">",
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Estimated allele frequency\">",
    };
    if (ploidy > 1) lines.push_back("##INFO=<ID=INFO,Number=1,Type=Float,Description=\"Dorvex info score\">");
    lines.push_back("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Phased genotypes\">");
    lines.push_back("##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Genotype dosage\">");
    if (params.out_ap) {
        lines.push_back("##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"ALT allele probability of first haplotype\">");
        if (ploidy > 1)
            lines.push_back("##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"ALT allele probability of second haplotype\">");
    }
    if (params.out_gp)
        lines.push_back("##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Estimated Genotype Probability\">");
    for (const std::string& line : lines)
        if (bcf_hdr_append(header.get(), line.c_str()) != 0)
            throw Exception("Could not add the header line " + line + " to [" + path + "].");
    for (const std::string& name : window.targ_sample_names)
        if (bcf_hdr_add_sample(header.get(), name.c_str()) != 0)
            throw Exception("Could not add sample " + name + " to the header of [" + path + "].");
    if (bcf_hdr_add_sample(header.get(), nullptr) != 0 || bcf_hdr_write(out.get(), header.get()) != 0)
        throw Exception("Could not write the header of [" + path + "].");
    int pass = bcf_hdr_id2int(header.get(), BCF_DT_ID, "PASS");
    const int contig = bcf_hdr_id2int(header.get(), BCF_DT_CTG, chr.c_str());

    bcf_hdr_t* hdr = header.get();
    bcf1_t* rec = record.get();
    const int n = n_targ_samples;
    const float step = 1.0f / static_cast<float>(window.imp_n_markers);
    std::string alleles;
    Bcf1Ptr monomorphic;
    if (zelk != nullptr) {
        zelk->prepare();
        monomorphic = build_monomorphic_record(hdr, contig, pass);
    }
    walk(reference, [&](int m, const MarkerInfo& marker, MarkerOutcome outcome) {
        alleles.assign(marker.ref).append(",").append(marker.alt);
        if (outcome == MarkerOutcome::Monomorphic) {
            bcf1_t* mono = monomorphic.get();
            mono->pos = static_cast<hts_pos_t>(marker.pos) - 1;
            if (bcf_update_id(hdr, mono, marker.id.c_str()) != 0 ||
                bcf_update_alleles_str(hdr, mono, alleles.c_str()) != 0 || bcf_write(out.get(), hdr, mono) != 0)
                throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + path + "].");
            if (vrb.to_console) vrb.progress(label, static_cast<float>(m) * step);
            return;
        }
        const bool imputed = outcome == MarkerOutcome::Imputed;
        bcf_clear(rec);
        int failed = 0;
        if (imputed) failed |= bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
        rec->rid = contig;
        rec->pos = static_cast<hts_pos_t>(marker.pos) - 1;
        failed |= bcf_update_id(hdr, rec, marker.id.c_str());
        failed |= bcf_update_alleles_str(hdr, rec, alleles.c_str());
        failed |= bcf_update_filter(hdr, rec, &pass, 1);
        const float af = allele_frequency();
        const float af_written = round4(af);
        failed |= bcf_update_info_float(hdr, rec, "AF", &af_written, 1);
        if (ploidy > 1) {
            const float info = info_score(af);
            failed |= bcf_update_info_float(hdr, rec, "INFO", &info, 1);
        }
        failed |= bcf_update_genotypes(hdr, rec, gt_buf.data(), n * ploidy);
        failed |= bcf_update_format_float(hdr, rec, "DS", ds_buf.data(), n);
        if (params.out_ap) {
            failed |= bcf_update_format_float(hdr, rec, "AP1", ap1_buf.data(), n);
            if (ploidy > 1) failed |= bcf_update_format_float(hdr, rec, "AP2", ap2_buf.data(), n);
        }
        if (params.out_gp) failed |= bcf_update_format_float(hdr, rec, "GP", gp_buf.data(), n * (ploidy + 1));
        if (failed != 0 || bcf_write(out.get(), hdr, rec) != 0)
            throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + path + "].");
        if (vrb.to_console) vrb.progress(label, static_cast<float>(m) * step);
    });

    record.reset();
    monomorphic.reset();
    header.reset();
    if (close_hts_file(out) != 0) vrb.error("Non zero status when closing VCF/BCF file descriptor");
    vrb.bullet(done);
    if (zelk != nullptr) vrb.bullet(zelk->ratio_line());
}

// The record of a rare marker that no kept state carries: REF everywhere, every probability of
// ALT 0, AF 0 and INFO 0. Only its position, ID and alleles change from one use to the next.
Bcf1Ptr genotype_writer::build_monomorphic_record(bcf_hdr_t* hdr, int contig, int pass) {
    Bcf1Ptr record(bcf_init());
    if (!record) throw Exception("Could not create the VCF/BCF records of [" + params.out_file + "].");
    bcf1_t* rec = record.get();
    bcf_clear(rec);  // as every other record: QUAL missing
    const int n = n_targ_samples;
    std::fill(gt_buf.begin(), gt_buf.end(), allele_code(0));
    std::fill(ds_buf.begin(), ds_buf.end(), 0.0f);
    std::fill(ap1_buf.begin(), ap1_buf.end(), 0.0f);
    std::fill(ap2_buf.begin(), ap2_buf.end(), 0.0f);
    std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    for (int i = 0; i < n; ++i) gp_buf[static_cast<std::size_t>(ploidy + 1) * i] = 1.0f;
    const float zero = 0.0f;
    int failed = bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
    rec->rid = contig;
    rec->pos = 0;
    failed |= bcf_update_id(hdr, rec, ".");
    failed |= bcf_update_alleles_str(hdr, rec, "N,N");
    failed |= bcf_update_filter(hdr, rec, &pass, 1);
    failed |= bcf_update_info_float(hdr, rec, "AF", &zero, 1);
    if (ploidy > 1) failed |= bcf_update_info_float(hdr, rec, "INFO", &zero, 1);
    failed |= bcf_update_genotypes(hdr, rec, gt_buf.data(), n * ploidy);
    failed |= bcf_update_format_float(hdr, rec, "DS", ds_buf.data(), n);
    if (params.out_ap) {
        failed |= bcf_update_format_float(hdr, rec, "AP1", ap1_buf.data(), n);
        if (ploidy > 1) failed |= bcf_update_format_float(hdr, rec, "AP2", ap2_buf.data(), n);
    }
    if (params.out_gp) failed |= bcf_update_format_float(hdr, rec, "GP", gp_buf.data(), n * (ploidy + 1));
    if (failed != 0) throw Exception("Could not build the all-REF record of [" + params.out_file + "].");
    return record;
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context) {
    context.number_of_samples = static_cast<uint32_t>(n_targ_samples);
    context.number_of_variants = static_cast<uint32_t>(window.imp_n_markers);
    context.flags = genio::bgen::e_Layout2;
    if (params.out_compression == 1) context.flags |= genio::bgen::e_ZlibCompression;
    else if (params.out_compression == 2) context.flags |= genio::bgen::e_ZstdCompression;
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context, std::string& monomorphic_block) {
    initialiseBGEN(context);
    // The block of an all-REF marker: probability 1 for no ALT allele in every sample.
    std::fill(gp_buf.begin(), gp_buf.end(), 0.0f);
    for (int i = 0; i < n_targ_samples; ++i) gp_buf[static_cast<std::size_t>(ploidy + 1) * i] = 1.0f;
    std::vector<genio::byte_t> buffer1, buffer2;
    const auto bytes = encode_bgen_block(context, buffer1, buffer2);
    monomorphic_block.assign(reinterpret_cast<const char*>(bytes.first), reinterpret_cast<const char*>(bytes.second));
}

void genotype_writer::update_offset_and_header_block(genio::bgen::Context& context, std::ostream& out, uint32_t offset) {
    out.seekp(0);
    if (!out.bad()) {
        genio::bgen::write_offset(out, offset);
        genio::bgen::write_header_block(out, context);
    }
}

void genotype_writer::set_sample_names_impl(genio::bgen::Context& context, std::ostream& out) {
    uint32_t size = context.header_size();
    update_offset_and_header_block(context, out, size);
    size += static_cast<uint32_t>(genio::bgen::write_sample_identifier_block(out, context, window.targ_sample_names));
    // The offset counts the sample block too, so the start is written again once its length is known.
    update_offset_and_header_block(context, out, size);
    out.seekp(static_cast<std::streamoff>(size) + 4);
}

void genotype_writer::initialiseStream(genio::bgen::Context& context, std::ostream& out) {
    if (static_cast<std::size_t>(n_targ_samples) == window.targ_sample_names.size() &&
        static_cast<uint32_t>(n_targ_samples) == context.number_of_samples) {
        context.flags |= genio::bgen::e_SampleIdentifiers;
        set_sample_names_impl(context, out);
    } else {
        genio::bgen::write_offset(out, context.header_size());
        genio::bgen::write_header_block(out, context);
    }
}

void genotype_writer::check_bgen_format() const {
    if (params.out_format != BGEN)
        throw Exception("Output options not well formatted (oformat: " + std::to_string(params.out_format) +
                        ", ocompr: " + std::to_string(params.out_compression) + ").");
}

void genotype_writer::writeGenotypesBGENAndImputeBCF() {
    check_bgen_format();
    genotype_stream stream(window);
    stream.openStream(params.target_file, params.ref_file);
    StreamReference reference(stream);
    write_bgen(reference, nullptr);
}

void genotype_writer::writeGenotypesBGENAndImputeZELK() {
    check_bgen_format();
    ZelkReference reference(*this, params.ref_file);
    write_bgen(reference, &reference);
}

template <typename Reference>
void genotype_writer::write_bgen(Reference& reference, ZelkReference* zelk) {
    const std::string& path = params.out_file;
    genio::bgen::Context context;
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) throw Exception("Could not open the output file [" + path + "] for writing.");
    std::string monomorphic_block;
    if (zelk != nullptr) initialiseBGEN(context, monomorphic_block);
    else initialiseBGEN(context);
    initialiseStream(context, out);
    if (zelk != nullptr) zelk->prepare();

    const std::string& chr = params.buffer_region.chr;
    const float step = 1.0f / static_cast<float>(window.imp_n_markers);
    std::vector<genio::byte_t> buffer1, buffer2;
    walk(reference, [&](int m, const MarkerInfo& marker, MarkerOutcome outcome) {
        const genio::byte_t* end = genio::bgen::write_snp_identifying_data(
            &buffer1, context, chr + ":" + marker.getMarkerID(), marker.id, chr, marker.pos, 2,
            [&marker](std::size_t i) -> const std::string& { return i == 0 ? marker.ref : marker.alt; });
        out.write(reinterpret_cast<const char*>(buffer1.data()), end - buffer1.data());
        if (outcome == MarkerOutcome::Monomorphic) {
            out.write(monomorphic_block.data(), static_cast<std::streamsize>(monomorphic_block.size()));
        } else {
            const auto bytes = encode_bgen_block(context, buffer1, buffer2);
            out.write(reinterpret_cast<const char*>(bytes.first), bytes.second - bytes.first);
        }
        // A file that stopped taking data is not written to the end.
        if (!out) throw Exception("Could not write marker " + marker.getMarkerID() + " to [" + path + "].");
        if (vrb.to_console) vrb.progress("  * Imputing variants [BGEN writing]", static_cast<float>(m) * step);
    });

    out.close();
    if (out.fail()) throw Exception("Could not write the output file [" + path + "] completely.");
    const char* compression = params.out_compression == 1   ? "ZLIB Compressed - "
                              : params.out_compression == 2 ? "ZSTD Compressed - "
                                                            : "Uncompressed - ";
    vrb.bullet(std::string("Imputation step completed. BGEN file written (") + compression +
               std::to_string(bgen_bits) + "-bit encoding)");
    if (zelk != nullptr) vrb.bullet(zelk->ratio_line());
}

// One genotype data block of the probabilities in gp_buf, in buffer2.
std::pair<const genio::byte_t*, const genio::byte_t*> genotype_writer::encode_bgen_block(
    const genio::bgen::Context& context, std::vector<genio::byte_t>& buffer1, std::vector<genio::byte_t>& buffer2) {
    const double tolerance = 0.0005 + std::ldexp(1.0, -52);
    const uint32_t p = static_cast<uint32_t>(ploidy);
    genio::bgen::GenotypeDataBlockWriter block(&buffer1, &buffer2, context, bgen_bits, tolerance);
    block.initialise(static_cast<uint32_t>(n_targ_samples), 2);
    for (int i = 0; i < n_targ_samples; ++i) {
        block.m_writer->set_sample(static_cast<std::size_t>(i));
        block.m_writer->set_number_of_entries(p, p + 1, genio::ePerUnorderedGenotype, genio::eProbability);
        for (uint32_t k = 0; k <= p; ++k)
            block.m_writer->set_value(k, static_cast<double>(gp_buf[static_cast<std::size_t>(p + 1) * i + k]));
    }
    block.finalise();
    return block.repr();
}
