/*
 * Runs the output phase: each entry point picks a panel source (StreamSource for a VCF/BCF panel,
 * ZelkSource for ZELK) and passes it to write_vcf or write_bgen. These open the output file, write
 * its header, build the matching encoder and hand source and encoder to write_markers.
 * write_markers cuts the region's markers into blocks in order (read), imputes and encodes each
 * block on a worker (process), and writes the blocks in marker order (write) through run_ordered.
 * When the source counts rare records, the totals summed in write are printed as a ratio once the
 * file is closed.
 */
#include "io/genotype_writer.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "genio/bgen/bgen.h"

#include "io/BgenOutput.h"
#include "io/HtsHandles.h"
#include "io/HtsInternals.h"
#include "io/MarkerImputer.h"
#include "io/OrderedPipeline.h"
#include "io/OutputBlocks.h"
#include "io/PanelSources.h"
#include "io/VcfOutput.h"
#include "utils/Exception.h"
#include "utils/RunOutputs.h"
#include "utils/Verbose.h"

using output_stage::kBlocksPerThread;

// Every member that names window data is a reference into the window, so the writer must not
// outlive the WindowData it was built from.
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
      bgen_bits(window_.params.bgen_bits) {}

// Compares only values[0..min(ploidy, 2)], and a strict > keeps the lower index on ties. For
// example, ploidy 1 with {0.2, 0.8, 0.9} checks k = 1 only and returns 1. A ploidy of 0 or less
// returns 0.
int genotype_writer::maxGt(const float (&values)[3]) const {
    if (ploidy <= 0) return 0;
    int best = 0;
    for (int k = 1; k <= ploidy && k < 3; ++k)
        if (values[k] > values[best]) best = k;
    return best;
}

// Argmax of three, ties going to the lower index. With x = y = 0.5 and z = 0, y > x fails and z >
// x fails, so the result is 0. With x = 0.3, y = 0.5 and z = 0.4, the result is 1.
int genotype_writer::max3gt(const float& x, const float& y, const float& z) const {
    if (y > x) return z > y ? 2 : 1;
    return z > x ? 2 : 0;
}

// Collects the kept states at shared marker `interval` and reduces them against the n_ref_haps
// reference haplotypes.
void genotype_writer::fill_unique_states(std::vector<int>& unique_states, int interval) const {
    KeptStates kept;
    kept.gather(window, interval);
    unique_states = kept.unique_states(n_ref_haps);
}

namespace {
/// "Ratio monomorphic rare: R / N_rare: N"; with no rare marker the ratio reads 0.
std::string ratio_line(uint64_t n_rare, uint64_t n_monomorphic_rare) {
    std::ostringstream line;
    line << "Ratio monomorphic rare: "
         << (n_rare == 0 ? 0.0 : static_cast<double>(n_monomorphic_rare) / static_cast<double>(n_rare))
         << " / N_rare: " << n_rare;
    return line.str();
}
}  // namespace

// The walk over the markers of the imputed region. Its counters (output_stage::WalkCounters)
// are followed while the markers are cut into blocks, so every block starts from the counters
// of its first marker and blocks can be imputed on any thread; the interpolation weight of
// each marker is in the window.
template <typename Source, typename Output>
std::pair<uint64_t, uint64_t> genotype_writer::write_markers(Source& source, Output& output,
                                                             const char* progress_label) {
    const int n_markers = window.imp_n_markers;
    const std::size_t n_threads = n_workers();
    // A deque, because emplace_back on it never moves the workers already made, so references
    // taken by prepare() stay valid. Each worker gets the output's set-up first, then the source's
    // set-up with its thread index t.
    std::deque<Worker> workers;
    for (std::size_t t = 0; t < n_threads; ++t) {
        workers.emplace_back(window, source.bit_columns());
        output.prepare(workers.back());
        source.prepare(workers.back(), t);
    }

    int next = 0;
    output_stage::WalkCounters counters;
    // The walk starts with left_common on the shared marker just before the first imputed shared
    // one. For example, imp_first_common 5 gives left_common 4 and common_row 5, and
    // imp_first_common 0 gives left_common -1.
    counters.left_common = window.imp_first_common - 1;
    counters.common_row = window.imp_first_common;
    counters.targ_only_row = window.targ_only.imp_first;
    // Advances the shared `next` and `counters`, so blocks come out in marker order and each
    // copies the counters at its first marker into block.start. Returns false once every marker
    // has been handed out.
    auto read = [&](Block& block) {
        if (next >= n_markers) return false;
        block.first = next;
        block.count = 0;
        block.start = counters;
        block.panel.clear();
        block.panel_bytes.clear();
        block.n_rare = 0;  // counted while reading; the monomorphic ones while processing
        while (next < n_markers) {
            const MarkerInfo& marker = markers[first_marker + next];
            source.read(first_marker + next, block);
            counters.pass(marker.type);
            ++next;
            ++block.count;
            // Only checked while a following marker exists, so markers[first_marker + n_markers]
            // is never read and the last marker always closes its block.
            if (next < n_markers && source.ends_block(block.count, marker, markers[first_marker + next])) break;
        }
        return true;
    };

    // In the shared matrix the target haplotypes follow the n_ref_haps reference columns. For
    // example, 1000 reference haplotypes put the first target column at 1000. The target-only
    // matrix holds target columns only, hence offset 0 below.
    const uint64_t first_target_column = static_cast<uint64_t>(n_ref_haps);
    auto process = [&](Worker& worker, Block& block) {
        block.out.clear();
        block.out_end.clear();
        block.n_monomorphic_rare = 0;
        // A private copy of the block's starting counters: process never touches the walk's shared
        // counters, which is what lets any worker take any block.
        output_stage::WalkCounters at = block.start;
        MarkerImputer& values = worker.values;
        source.start_block(worker, block);
        for (int k = 0; k < block.count; ++k) {
            const int m = first_marker + block.first + k;
            const MarkerInfo& marker = markers[m];
            try {
                source.find(worker, marker);
                MarkerOutcome outcome = MarkerOutcome::Typed;
                if (marker.type == eShared) {
                    const Bitmatrix& matrix = window.common.matrix;
                    if (Output::bgen) values.encode_typed_marker_bgen(matrix, at.common_row, first_target_column);
                    else values.encode_typed_marker(matrix, at.common_row, first_target_column);
                } else if (marker.type == eTargetOnly) {
                    if (Output::bgen) values.encode_typed_marker_bgen(window.targ_only.matrix, at.targ_only_row, 0);
                    else values.encode_typed_marker(window.targ_only.matrix, at.targ_only_row, 0);
                } else if (const Bitset* bits = source.reference_bits(worker, block, k, marker, at.left_common)) {
                    values.impute_marker(at.left_common, window.interp_weight[m], *bits,
                                         worker.kept_at(window, std::max(at.left_common, 0)));
                    outcome = MarkerOutcome::Imputed;
                } else {
                    outcome = MarkerOutcome::Monomorphic;
                }
                at.pass(marker.type);
                output.encode(worker, marker, outcome, block.out);
            } catch (...) {
                // Leaves block.count at the number of markers encoded before the failure, which is
                // also the number of entries in out_end.
                block.count = k;
                throw;
            }
            // Each entry is the end offset of one marker's bytes in block.out, so write can cut
            // out marker k as [out_end[k-1], out_end[k]).
            block.out_end.push_back(block.out.size());
        }
    };

    uint64_t n_rare = 0, n_monomorphic_rare = 0;
    // Progress fraction per marker. For example, 4 markers give step 0.25, and marker 2 reports
    // 0.5.
    const float step = 1.0f / static_cast<float>(n_markers);
    auto write = [&](Block& block) {
        std::size_t from = 0;
        // For example, out_end {10, 25} writes bytes [0, 10) for the block's first marker and [10,
        // 25) for its second.
        for (std::size_t k = 0; k < block.out_end.size(); ++k) {
            const int m = block.first + static_cast<int>(k);
            output.write(block.out.data() + from, block.out_end[k] - from, markers[first_marker + m]);
            from = block.out_end[k];
            if (vrb.to_console) vrb.progress(progress_label, static_cast<float>(m) * step);
        }
        // The per-block rare counts are summed here in block order into the totals returned below.
        n_rare += block.n_rare;
        n_monomorphic_rare += block.n_monomorphic_rare;
    };

    // Hands run_ordered the workers and kBlocksPerThread blocks per worker, with the three stages
    // above.
    run_ordered<Block>(workers, kBlocksPerThread * n_threads, read, process, write);
    return {n_rare, n_monomorphic_rare};
}

std::size_t genotype_writer::n_workers() const { return params.n_threads; }

void genotype_writer::writeGenotypesBCFAndImputeBCF() {
    StreamSource source(window, n_workers());
    write_vcf(source);
}

void genotype_writer::writeGenotypesBCFAndImputeZELK() {
    ZelkSource source(*this, params.ref_file, n_workers());
    write_vcf(source);
}

template <typename Source>
void genotype_writer::write_vcf(Source& source) {
    // htslib open modes: "w" writes plain VCF, "wz" bgzip-compressed VCF and "wb" BCF. Any other
    // format and compression pair throws before the file is opened.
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
    HtsTpoolPtr compression;  // outlives the file, which is closed before it
    HtsFilePtr out(hts_open(path.c_str(), mode));
    if (!out) throw Exception("Could not open the output file [" + path + "] for writing.");
    runOutputs().add(path);
    // A thread pool is attached only when the run has more than one thread.
    if (params.n_threads > 1) {
        bool ok = false;
        compression = hts_internals::setFileThreads(out.get(), static_cast<int>(params.n_threads), ok);
        if (!ok) throw Exception("Could not start the compression threads of [" + path + "].");
    }

    BcfHdrPtr header = VcfOutput::writeHeader(*this, out.get());
    // Header ids of the PASS filter and of the buffer region's contig, looked up once and passed
    // to every VCF record the encoder builds.
    const int pass = bcf_hdr_id2int(header.get(), BCF_DT_ID, "PASS");
    const int contig = bcf_hdr_id2int(header.get(), BCF_DT_CTG, params.buffer_region.chr.c_str());

    VcfOutput output(*this, out.get(), header.get(), contig, pass, Source::counts_rare);
    const auto rare = write_markers(source, output, label);
    header.reset();
    // The file keeps the cause of a failed write only while it is open: what it still holds is
    // written first, so that a failure there can be named.
    const bool flushed = hts_internals::flushOutput(out.get()) == 0;
    int code = hts_internals::lastWriteError(out.get());  // 0 unless a write failed, now or before
    // Cleared so that a nonzero errno after close_hts_file comes from that close.
    errno = 0;
    if (close_hts_file(out) != 0 || !flushed) {
        // Falls back to errno only when htslib recorded no write error of its own.
        if (code == 0) code = errno;
        vrb.error("Non zero status when closing VCF/BCF file descriptor of [" + path + "]" +
                  (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }
    vrb.bullet(done);
    if (Source::counts_rare) vrb.bullet(ratio_line(rare.first, rare.second));
}


void genotype_writer::check_bgen_format() const {
    // Checked before any panel source is built, so a wrong format fails without reading the panel.
    if (params.out_format != BGEN)
        throw Exception("Output options not well formatted (oformat: " + std::to_string(params.out_format) +
                        ", ocompr: " + std::to_string(params.out_compression) + ").");
}

void genotype_writer::writeGenotypesBGENAndImputeBCF() {
    check_bgen_format();
    StreamSource source(window, n_workers());
    write_bgen(source);
}

void genotype_writer::writeGenotypesBGENAndImputeZELK() {
    check_bgen_format();
    ZelkSource source(*this, params.ref_file, n_workers());
    write_bgen(source);
}

template <typename Source>
void genotype_writer::write_bgen(Source& source) {
    const std::string& path = params.out_file;
    genio::bgen::Context context;
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) throw Exception("Could not open the output file [" + path + "] for writing.");
    runOutputs().add(path);
    std::string monomorphic_block;
    // A source that counts rare records also needs the prebuilt all-REF genotype block, which
    // BgenOutput receives below.
    if (Source::counts_rare) initialiseBGEN(context, monomorphic_block);
    else initialiseBGEN(context);
    // Cleared so that the errno read after a failed header write belongs to that write.
    errno = 0;
    initialiseStream(context, out);
    // The stream state is checked once, after the whole header, offset word and sample block have
    // been written.
    if (!out) {
        const int code = errno;  // set by the write or seek that failed
        throw Exception("Could not write the header of [" + path + "]" +
                        (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }

    BgenOutput output(*this, context, out, monomorphic_block);
    const auto rare = write_markers(source, output, "  * Imputing variants [BGEN writing]");

    errno = 0;
    // close() flushes the buffered blocks, so fail() afterwards also catches a write that failed
    // only at the end.
    out.close();
    if (out.fail()) {
        const int code = errno;
        throw Exception("Could not write the output file [" + path + "] completely" +
                        (code != 0 ? std::string(": ") + std::strerror(code) : std::string()) + ".");
    }
    // out_compression 1 is reported as ZLIB, 2 as ZSTD, and any other value as uncompressed.
    const char* compression = params.out_compression == 1   ? "ZLIB Compressed - "
                              : params.out_compression == 2 ? "ZSTD Compressed - "
                                                            : "Uncompressed - ";
    vrb.bullet(std::string("Imputation step completed. BGEN file written (") + compression +
               std::to_string(bgen_bits) + "-bit encoding)");
    if (Source::counts_rare) vrb.bullet(ratio_line(rare.first, rare.second));
}
