/*
 * Runs the phases that follow the input. The model phase runs either on the calling thread or on
 * pthread workers, which draw target samples one at a time from a counter guarded by the shared
 * mutex. The output phase and a timing summary follow. Errors raised by workers are kept in
 * worker_error and rethrown on the main thread once every started worker has been joined. The
 * global run_stage moves forward as each phase begins, so a std::bad_alloc caught by the
 * constructor or by run() becomes a message naming the stage it ended. On request, the copying
 * lengths gathered by the model are written to <hapcopy_file>.gz with one row per reference
 * haplotype.
 */
#include "caller.h"

#include <cmath>
#include <cstdint>
#include <new>

#include "engine/ImputeHaplotypeHMM.h"
#include "io/genotype_writer.h"
#include "utils/Exception.h"
#include "utils/RunOutputs.h"
#include "utils/StringUtils.h"
#include "utils/TextFile.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

// Starts at Input, the stage of the window's construction.
RunStage run_stage = RunStage::Input;

namespace {
const char* const underscores = "________________________________";

// A failed allocation is reported with the stage of the run it ended, not as the bare type of
// the error; the stage's memory has been released by the time the message is made.
[[noreturn]] void throw_out_of_memory() {
    // The stage is read and reset before the throw, so the next run starts at Input whatever stage
    // this one reached.
    const RunStage stage = run_stage;
    run_stage = RunStage::Input;
    switch (stage) {
        case RunStage::Input: throw Exception("Out of memory while reading the input.");
        case RunStage::Selection: throw Exception("Out of memory while selecting copying states.");
        case RunStage::Model: throw Exception("Out of memory in the model phase.");
        // Output leaves the switch and uses the throw below, which also covers a value outside the
        // four named ones.
        case RunStage::Output: break;
    }
    throw Exception("Out of memory while writing the output.");
}

// Each share goes to the nearest whole percent on its own; with both phases under a
// millisecond the shares are shown as 0.
int share_percent(double part, double total) {
    // The negated test also catches a total of zero or NaN. For example, 3s of 4s gives 75.5,
    // truncated to 75, and 0.004s of 1s gives 0.
    if (!(total > 0)) return 0;
    return static_cast<int>(part / total * 100 + 0.5);
}

// The body of both worker routines: draw samples one at a time until none is left or a
// worker has failed. Nothing may escape a thread start routine, so an error is stored for
// the main thread, which reports it after every worker has been joined.
template <bool with_hapcopy>
void* worker_body(void* arg) {
    caller& c = *static_cast<caller*>(arg);
    try {
        ImputeHaplotypeHMM hmm(c.window, c.params.n_threads);
        for (;;) {
            uint32_t idx;
            {
                std::lock_guard<std::mutex> lock(c.mutex);
                if (c.worker_error) return nullptr;
                // Each worker draws one index past the last sample before it stops, so next_sample
                // can end above n_samples: with 10 samples and 4 workers it ends at 14. The
                // progress line is drawn only for idx up to n_samples.
                idx = c.next_sample++;
                if (idx <= c.n_samples && c.n_samples > 0 && vrb.to_console)
                    vrb.progress("  * HMM imputation", static_cast<float>(static_cast<double>(idx) / c.n_samples));
            }
            // The range test runs outside the lock; idx is this worker's own copy.
            if (idx >= c.n_samples) return nullptr;
            if (with_hapcopy) hmm.run_with_hapcopy(static_cast<int>(idx), c.hapcopy);
            else hmm.run(static_cast<int>(idx));
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(c.mutex);
        // Only the first error is kept; the other workers see it at their next draw and return.
        if (!c.worker_error) c.worker_error = std::current_exception();
    }
    return nullptr;
}
}  // namespace

void* impute_callback(void* arg) { return worker_body<false>(arg); }

void* impute_callback_with_hapcopy(void* arg) { return worker_body<true>(arg); }

// A function-try-block: a std::bad_alloc from parsing the options or building the window becomes
// the stage-named message, and any other error resets the stage and propagates unchanged.
caller::caller(int argc, char** argv) try
    : params(argc, argv), window(params), n_samples(static_cast<uint32_t>(window.n_targ_samples)) {
} catch (const std::bad_alloc&) {
    throw_out_of_memory();
} catch (...) {
    run_stage = RunStage::Input;
    throw;
}

caller::~caller() { run_stage = RunStage::Input; }

// Gives each target haplotype one row, as long as that haplotype's list of copying states. Only
// the first two haplotypes of each sample are sized, which covers ploidy 1 and 2.
void caller::size_hapcopy() {
    const int p = window.target_ploidy;
    hapcopy.assign(window.n_targ_haps, std::vector<float>());
    for (int i = 0; i < window.n_targ_samples; ++i) {
        hapcopy[i * p].assign(window.copy_states[i * p].size(), 0.0f);
        if (p > 1) hapcopy[i * p + 1].assign(window.copy_states[i * p + 1].size(), 0.0f);
    }
}

void caller::run_workers(void* (*routine)(void*)) {
    const uint32_t n = params.n_threads;
    threads.assign(n, pthread_t());
    uint32_t started = 0;
    for (; started < n; ++started) {
        // A failed start records the error and stops creating threads; workers already running see
        // the error at their next draw and return.
        if (pthread_create(&threads[started], nullptr, routine, this) != 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!worker_error)
                worker_error = std::make_exception_ptr(
                    Exception("Could not start model thread " + std::to_string(started) + " of " + std::to_string(n) + "."));
            break;
        }
    }
    // Only threads that were started are joined, in creation order.
    for (uint32_t t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
    // The stored error is rethrown only after every started worker has been joined, so no worker
    // still uses this object.
    if (worker_error) std::rethrow_exception(worker_error);
}

void caller::run() {
    try {
        run_phases();
    } catch (const std::bad_alloc&) {
        throw_out_of_memory();
    }
}

void caller::run_phases() {
    tac.resetLap();
    vrb.print(underscores);
    vrb.print("");

    run_stage = RunStage::Model;
    if (params.n_threads > 1) {
        if (params.write_hapcopy) size_hapcopy();
        run_workers(params.write_hapcopy ? impute_callback_with_hapcopy : impute_callback);
        vrb.bullet("HMM computations completed");
        if (params.write_hapcopy) print_hapcopy();
    } else if (params.write_hapcopy) {
        loop_hmm_hapcopy();
    } else {
        loop_hmm_standard();
    }
    const double hmm_seconds = tac.lapSeconds();

    run_stage = RunStage::Output;
    write_output();
    const double write_seconds = tac.lapSeconds();

    // The shares cover the model and output phases only; the total running time below comes from
    // tac as a whole.
    const double total = hmm_seconds + write_seconds;
    vrb.print(underscores);
    vrb.title("Imputation time\t\t[" + stb.str(total) + "s]");
    vrb.indent("HMM\t\t(time/%)\t[" + stb.str(hmm_seconds) + "s/" + std::to_string(share_percent(hmm_seconds, total)) + "%]");
    vrb.indent("Imputation\t(time/%)\t[" + stb.str(write_seconds) + "s/" +
               std::to_string(share_percent(write_seconds, total)) + "%]");
    tac.stop();
    vrb.print(underscores);
    vrb.title("Total running time \t[" + stb.str(tac.totalSeconds()) + "s]");
    vrb.print("");
    vrb.print("Output file\t\t[" + params.out_file + "]");
    vrb.print("");
    vrb.print("Ended: " + Timer::date());
}

void caller::write_output() {
    genotype_writer writer(window);
    const bool bgen = params.out_format == BGEN;
    // ref_is_vcf selects the reader of the panel and out_format the writer, which gives four
    // writer entry points.
    if (params.ref_is_vcf == 1) {
        if (bgen) writer.writeGenotypesBGENAndImputeBCF();
        else writer.writeGenotypesBCFAndImputeBCF();
    } else {
        if (bgen) writer.writeGenotypesBGENAndImputeZELK();
        else writer.writeGenotypesBCFAndImputeZELK();
    }
}

void caller::loop_hmm_standard() {
    ImputeHaplotypeHMM hmm(window, 1);
    const int n = window.n_targ_samples;
    for (int i = 0; i < n; ++i) {
        hmm.run(i);
        // Progress is the share of samples done, (i + 1) / n.
        if (vrb.to_console) vrb.progress("  * HMM computations", static_cast<float>(static_cast<double>(i + 1) / n));
    }
    vrb.bullet("HMM computations completed");
}

void caller::loop_hmm_hapcopy() {
    ImputeHaplotypeHMM hmm(window, 1);
    size_hapcopy();
    const int n = window.n_targ_samples;
    for (int i = 0; i < n; ++i) {
        hmm.run_with_hapcopy(i, hapcopy);
        if (vrb.to_console) vrb.progress("  * HMM computations", static_cast<float>(static_cast<double>(i + 1) / n));
    }
    vrb.bullet("HMM computations completed");
    print_hapcopy();
}

void caller::print_hapcopy() {
    const std::string name = params.hapcopy_file + ".gz";
    OutputFile out;
    if (!out.open(name)) {
        vrb.warning("Unable to open file: " + params.hapcopy_file + ". Skip writing hapcopy.");
        return;
    }
    runOutputs().add(name);
    const int p = window.target_ploidy;
    out << "ref_hap_id ref_sample_name ref_hap";
    for (int i = 0; i < window.n_targ_samples; ++i)
        for (int h = 0; h < p; ++h) out << " " << window.targ_sample_names[i] << "/" << h;
    out << "\n";

    // r numbers the reference haplotypes across all samples in order, so a sample of ploidy 2
    // takes two consecutive rows.
    int r = 0;
    // A file that stops taking data is not written to the end: the rows stop at the first
    // failed write (one of the compressor's blocks, so a few rows after the row that filled it).
    for (int s = 0; s < window.n_ref_samples && !out.failed(); ++s) {
        for (int m = 0; m < window.ref_ploidy[s]; ++m, ++r) {
            out << static_cast<unsigned>(s) << " " << window.ref_sample_names[s] << " " << m;
            for (int t = 0; t < window.n_targ_haps; ++t) {
                const std::vector<int>& states = window.copy_states[t];
                // Each copy_states list is searched by bisection, so it is taken as sorted
                // ascending; a reference haplotype that is not a copying state of t gets 0.
                const auto it = std::lower_bound(states.begin(), states.end(), r);
                const double value = (it != states.end() && *it == r) ? hapcopy[t][it - states.begin()] : 0.0;
                out << " " << value;
            }
            out << "\n";
        }
    }
    if (!out.close())
        throw WriteError("Could not write the copying-length report [" + name + "]: " + out.reason() + ".");
    vrb.bullet("Hapcopy files written\t[" + params.hapcopy_file + "]");
}
