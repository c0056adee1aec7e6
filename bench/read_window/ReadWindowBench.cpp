// Times the input of one window on real files: both passes of the window reader over the
// buffered region, and the output stream's re-read of the imputed region. Run through
// bench/read_window.sh, or directly:
//
//   read_window_bench [--benchmark_* flags] TARGET REF REGION BUFFER_REGION [THREADS]
//
// REGION and BUFFER_REGION are "chr:start-end" texts; THREADS is the option of the same name.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "io/HaplotypeReader.h"
#include "io/genotype_stream.h"
#include "utils/GenomicRange.h"
#include "utils/StringUtils.h"
#include "utils/Verbose.h"

namespace {

ArgumentsParser settings;

std::unique_ptr<WindowData> readWindow() {
    auto window = std::make_unique<WindowData>(settings, EmptyWindow{});
    window->target_ploidy = settings.target_ploidy;
    HaplotypeReader reader(*window);
    reader.readHaps();
    return window;
}

void BM_ReadWindow(benchmark::State& state) {
    int markers = 0, common = 0, ref_haps = 0;
    for (auto _ : state) {
        std::unique_ptr<WindowData> window = readWindow();
        markers = window->n_markers;
        common = window->n_common;
        ref_haps = window->n_ref_haps;
        benchmark::DoNotOptimize(window->common.matrix.data);
    }
    state.counters["markers"] = markers;
    state.counters["shared"] = common;
    state.counters["ref_haps"] = ref_haps;
}

void BM_StreamImputedRegion(benchmark::State& state) {
    const std::unique_ptr<WindowData> window = readWindow();
    const std::vector<MarkerInfo>& list = window->markers.mMarkers;
    int ref_only = 0;
    for (auto _ : state) {
        genotype_stream stream(*window);
        stream.openStream(settings.target_file, settings.ref_file);
        ref_only = 0;
        for (int i = window->markers.imp_first; i <= window->markers.imp_last; ++i) {
            if (!stream.readMarker(list[i])) state.SkipWithError("stream ended early");
            if (list[i].type == 0) ++ref_only;
            benchmark::DoNotOptimize(stream.ref_bits.data);
        }
    }
    state.counters["ref_only"] = ref_only;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 5) {
        std::cerr << "usage: " << argv[0] << " [--benchmark_* flags] TARGET REF REGION BUFFER_REGION [THREADS]\n";
        return 2;
    }
    settings.target_file = argv[1];
    settings.ref_file = argv[2];
    settings.region_text = argv[3];
    settings.buffer_region_text = argv[4];
    settings.n_threads = argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 1;
    settings.imputed_region = stb.parse_range(settings.region_text);
    settings.buffer_region = stb.parse_range(settings.buffer_region_text);
    settings.region_start = settings.imputed_region.start;
    settings.region_end = settings.imputed_region.end;
    vrb.to_console = false;  // the reader's warnings would interleave with the timings

    benchmark::RegisterBenchmark("ReadWindow", BM_ReadWindow)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("StreamImputedRegion", BM_StreamImputedRegion)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
