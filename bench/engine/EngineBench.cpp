// Benchmarks of the imputation engine on a synthetic window: reference haplotypes are
// mosaics of founder haplotypes, so that neighbouring haplotypes in the PBWT order share
// long stretches as in a real panel, and target haplotypes are mosaics of the references
// with a little noise. Run with --benchmark_repetitions to get medians.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "engine/HaplotypeSet.h"
#include "engine/ImputeHaplotypeHMM.h"
#include "engine/store/probability_set.h"

namespace {

constexpr int kMarkers = 3000;      // shared markers of the window
constexpr int kRefHaps = 5000;      // reference haplotypes
constexpr int kFounders = 300;      // founders the references are mosaics of
constexpr int kTargetSamples = 50;  // diploid target samples
constexpr int kSelectEvery = 8;     // a selection point every few shared markers

struct SyntheticWindow {
    ArgumentsParser params;
    WindowData window{params, EmptyWindow{}};
    std::vector<bool> select;

    SyntheticWindow() {
        std::mt19937_64 rng(20240611);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        WindowData& w = window;
        const int T = 2 * kTargetSamples;
        w.n_ref_haps = kRefHaps;
        w.n_targ_haps = T;
        w.n_targ_samples = kTargetSamples;
        w.target_ploidy = 2;
        w.n_common = kMarkers;
        w.n_markers = kMarkers;
        w.common.matrix.allocate(kMarkers, kRefHaps + T);
        w.common.imp_first = 100;
        w.common.imp_last = kMarkers - 101;
        w.imp_first_common = 100;
        w.imp_n_common = kMarkers - 200;

        // Founders: skewed allele frequencies, most variants rare as in a real panel.
        std::vector<std::vector<unsigned char>> founders(kFounders, std::vector<unsigned char>(kMarkers));
        for (int k = 0; k < kMarkers; ++k) {
            const double freq = std::pow(unit(rng), 2.5);
            for (auto& f : founders) f[k] = unit(rng) < freq;
        }
        // References: copy a founder, switch now and then, mutate rarely.
        std::vector<std::vector<unsigned char>> ref(kRefHaps, std::vector<unsigned char>(kMarkers));
        for (int h = 0; h < kRefHaps; ++h) {
            std::size_t from = rng() % kFounders;
            for (int k = 0; k < kMarkers; ++k) {
                if (unit(rng) < 0.01) from = rng() % kFounders;
                ref[h][k] = founders[from][k] ^ (unit(rng) < 0.001);
                w.common.matrix.set(k, h, ref[h][k]);
            }
        }
        // Targets: mosaics of the references with genotyping noise.
        for (int t = 0; t < T; ++t) {
            std::size_t from = rng() % kRefHaps;
            for (int k = 0; k < kMarkers; ++k) {
                if (unit(rng) < 0.005) from = rng() % kRefHaps;
                w.common.matrix.set(k, kRefHaps + t, ref[from][k] ^ (unit(rng) < 0.002));
            }
        }

        w.recomb.assign(kMarkers, 0.0f);
        w.dist_cm.assign(kMarkers, 0.0f);
        for (int k = 1; k < kMarkers; ++k) {
            const double cm = 0.002 + 0.006 * unit(rng);
            w.dist_cm[k] = static_cast<float>(cm);
            w.recomb[k] = static_cast<float>(-std::expm1(-0.04 * params.ne * cm / kRefHaps));
        }
        select.assign(kMarkers, false);
        for (int k = w.common.imp_first; k <= w.common.imp_last; k += kSelectEvery) select[k] = true;

        w.copy_states.assign(T, {});
        std::size_t avg = 0;
        HaplotypeSet set(w, params, w.copy_states, select, w.max_states, avg);
        w.prob_sets.assign(kTargetSamples, nullptr);
    }

    void freshStore(int sample) {
        delete window.prob_sets[sample];
        window.prob_sets[sample] = new probability_set(window.n_common, window.target_ploidy);
    }
};

SyntheticWindow& synthetic() {
    static SyntheticWindow instance;
    return instance;
}

void selection(benchmark::State& state, bool neighbours) {
    SyntheticWindow& s = synthetic();
    ArgumentsParser params = s.params;
    params.neigh_select = neighbours;
    std::vector<std::vector<int>> lists(s.window.n_targ_haps);
    std::size_t largest = 0;
    std::size_t average = 0;
    for (auto _ : state) {
        HaplotypeSet set(s.window, params, lists, s.select, largest, average);
        benchmark::DoNotOptimize(lists.data());
    }
    state.counters["markers"] = s.window.common.imp_last + 1;
    state.counters["ref_haps"] = s.window.n_ref_haps;
    state.counters["targ_haps"] = s.window.n_targ_haps;
    state.counters["avg_states"] = static_cast<double>(average);
    state.counters["max_states"] = static_cast<double>(largest);
}

void BM_SelectDivergence(benchmark::State& state) { selection(state, false); }
void BM_SelectNeighbour(benchmark::State& state) { selection(state, true); }

/// Cells (markers x states) of one target sample's haplotypes.
double sampleCells(const WindowData& w, int sample) {
    double cells = 0;
    for (int h = 0; h < w.target_ploidy; ++h)
        cells += static_cast<double>(w.n_common) * w.copy_states[sample * w.target_ploidy + h].size();
    return cells;
}

void BM_ModelRunSample(benchmark::State& state) {
    SyntheticWindow& s = synthetic();
    ImputeHaplotypeHMM hmm(s.window);
    int sample = 0;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.freshStore(sample);
        state.ResumeTiming();
        hmm.run(sample);
        cells += sampleCells(s.window, sample);
        sample = (sample + 1) % kTargetSamples;
    }
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
    state.counters["max_states"] = static_cast<double>(s.window.max_states);
}

/// Whole samples on several threads at once, as the run driver does: one model per thread,
/// each thread cycling over its own samples (thread t takes t, t + threads, ...), a fresh
/// store per sample. cells/s adds up the threads; with perfect scaling it grows with the
/// thread count while the time per iteration stays put.
void BM_ModelRunSampleThreads(benchmark::State& state) {
    SyntheticWindow& s = synthetic();
    ImputeHaplotypeHMM hmm(s.window);
    const int first = state.thread_index();
    const int step = state.threads();
    int sample = first;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.freshStore(sample);
        state.ResumeTiming();
        hmm.run(sample);
        cells += sampleCells(s.window, sample);
        sample += step;
        if (sample >= kTargetSamples) sample = first;
    }
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}

/// One pass of the model over one haplotype, cycling over the target haplotypes; the
/// forward pass is run untimed first when the pass reads its values.
template <void (ImputeHaplotypeHMM::*Pass)(), bool after_forward = true>
void modelPass(benchmark::State& state) {
    SyntheticWindow& s = synthetic();
    ImputeHaplotypeHMM hmm(s.window);
    int hap = 0;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        hmm.setHaplotype(hap / 2, hap % 2);
        if (after_forward) hmm.forwardAlpha();
        state.ResumeTiming();
        (hmm.*Pass)();
        cells += static_cast<double>(s.window.n_common) * hmm.stateCount();
        hap = (hap + 1) % s.window.n_targ_haps;
    }
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}

void BM_ModelThreshold(benchmark::State& state) {
    SyntheticWindow& s = synthetic();
    ImputeHaplotypeHMM hmm(s.window);
    int hap = 0;
    double cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.freshStore(hap / 2);
        hmm.setHaplotype(hap / 2, hap % 2);
        hmm.forwardAlpha();
        hmm.backwardAlpha();
        state.ResumeTiming();
        hmm.applyThreshold();
        cells += static_cast<double>(s.window.imp_n_common + 1) * hmm.stateCount();
        hap = (hap + 1) % s.window.n_targ_haps;
    }
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}

void BM_ModelForward(benchmark::State& state) { modelPass<&ImputeHaplotypeHMM::forwardAlpha>(state); }
void BM_ModelBackward(benchmark::State& state) { modelPass<&ImputeHaplotypeHMM::backwardAlpha>(state); }

/// Both passes of one haplotype as run() does them, the two recursions side by side.
void BM_ModelForwardBackward(benchmark::State& state) { modelPass<&ImputeHaplotypeHMM::forwardBackward, false>(state); }

BENCHMARK(BM_SelectDivergence)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectNeighbour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelRunSample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelRunSampleThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 8);
BENCHMARK(BM_ModelThreshold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelForward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelBackward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelForwardBackward)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
