#include "io/genotype_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "genio/bgen/bgen.h"

#include "engine/probability_set.h"
#include "io/HtsHandles.h"
#include "io/genotype_stream.h"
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

// Walks the markers of the imputed region in order, re-reading both inputs alongside, and
// hands each marker to the sink once its buffers are filled: sink(m, marker, imputed).
template <typename Sink>
void genotype_writer::walk(genotype_stream& stream, Sink&& sink) {
    const bool bgen = params.out_format == BGEN;
    int left_common = window.imp_first_common - 1;
    int common_row = window.imp_first_common;
    int targ_only_row = window.targ_only.imp_first;
    const uint64_t target_columns = static_cast<uint64_t>(n_ref_haps);
    for (int m = 0; m < window.imp_n_markers; ++m) {
        const MarkerInfo& marker = markers[first_marker + m];
        if (!bgen) sum_dosage = sum_dosage_sq = sum_expected_sq = 0.0f;
        // Going on after the stream ended would write another marker's genotypes.
        if (!stream.readMarker(marker))
            throw Exception("Problem streaming the data. The input files ended before marker " + marker.getMarkerID() +
                            " of the imputed region was read again.");
        bool imputed = false;
        if (marker.type == 2) {
            if (bgen) encode_typed_marker_bgen(window.common.matrix, common_row, target_columns);
            else encode_typed_marker(window.common.matrix, common_row, target_columns);
            left_common = common_row++;
        } else if (marker.type == 1) {
            if (bgen) encode_typed_marker_bgen(window.targ_only.matrix, targ_only_row, 0);
            else encode_typed_marker(window.targ_only.matrix, targ_only_row, 0);
            ++targ_only_row;
        } else {
            impute_marker(left_common, window.interp_weight[first_marker + m], stream.ref_bits);
            imputed = true;
        }
        sink(m, marker, imputed);
    }
}

void genotype_writer::writeGenotypesBCFAndImputeBCF() {
    genotype_stream stream(window);
    stream.openStream(params.target_file, params.ref_file);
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
    walk(stream, [&](int m, const MarkerInfo& marker, bool imputed) {
        bcf_clear(rec);
        int failed = 0;
        if (imputed) failed |= bcf_update_info_flag(hdr, rec, "IMP", nullptr, 1);
        rec->rid = contig;
        rec->pos = static_cast<hts_pos_t>(marker.pos) - 1;
        failed |= bcf_update_id(hdr, rec, marker.id.c_str());
        alleles.assign(marker.ref).append(",").append(marker.alt);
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
    header.reset();
    if (close_hts_file(out) != 0) vrb.error("Non zero status when closing VCF/BCF file descriptor");
    vrb.bullet(done);
}

void genotype_writer::initialiseBGEN(genio::bgen::Context& context) {
    context.number_of_samples = static_cast<uint32_t>(n_targ_samples);
    context.number_of_variants = static_cast<uint32_t>(window.imp_n_markers);
    context.flags = genio::bgen::e_Layout2;
    if (params.out_compression == 1) context.flags |= genio::bgen::e_ZlibCompression;
    else if (params.out_compression == 2) context.flags |= genio::bgen::e_ZstdCompression;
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

void genotype_writer::writeGenotypesBGENAndImputeBCF() {
    if (params.out_format != BGEN)
        throw Exception("Output options not well formatted (oformat: " + std::to_string(params.out_format) +
                        ", ocompr: " + std::to_string(params.out_compression) + ").");
    genotype_stream stream(window);
    stream.openStream(params.target_file, params.ref_file);

    const std::string& path = params.out_file;
    genio::bgen::Context context;
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) throw Exception("Could not open the output file [" + path + "] for writing.");
    initialiseBGEN(context);
    initialiseStream(context, out);

    const double tolerance = 0.0005 + std::ldexp(1.0, -52);
    const std::string& chr = params.buffer_region.chr;
    const uint32_t p = static_cast<uint32_t>(ploidy);
    const float step = 1.0f / static_cast<float>(window.imp_n_markers);
    std::vector<genio::byte_t> buffer1, buffer2;
    walk(stream, [&](int m, const MarkerInfo& marker, bool) {
        const genio::byte_t* end = genio::bgen::write_snp_identifying_data(
            &buffer1, context, chr + ":" + marker.getMarkerID(), marker.id, chr, marker.pos, 2,
            [&marker](std::size_t i) -> const std::string& { return i == 0 ? marker.ref : marker.alt; });
        out.write(reinterpret_cast<const char*>(buffer1.data()), end - buffer1.data());

        genio::bgen::GenotypeDataBlockWriter block(&buffer1, &buffer2, context, bgen_bits, tolerance);
        block.initialise(static_cast<uint32_t>(n_targ_samples), 2);
        for (int i = 0; i < n_targ_samples; ++i) {
            block.m_writer->set_sample(static_cast<std::size_t>(i));
            block.m_writer->set_number_of_entries(p, p + 1, genio::ePerUnorderedGenotype, genio::eProbability);
            for (uint32_t k = 0; k <= p; ++k)
                block.m_writer->set_value(k, static_cast<double>(gp_buf[static_cast<std::size_t>(p + 1) * i + k]));
        }
        block.finalise();
        const auto bytes = block.repr();
        out.write(reinterpret_cast<const char*>(bytes.first), bytes.second - bytes.first);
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
}

void genotype_writer::writeGenotypesBCFAndImputeZELK() {
    throw Exception("Writing the output with a ZELK reference panel is not supported by this build.");
}

void genotype_writer::writeGenotypesBGENAndImputeZELK() {
    throw Exception("Writing the output with a ZELK reference panel is not supported by this build.");
}
