// Times the input of one window on real files: both passes of the window reader over the
// buffered region, the output stream's re-read of the imputed region, and the move of an
// output stream to another marker of the region (what an output worker does before each of
// its blocks). Run through bench/read_window.sh and bench/stream_move.sh, or directly:
//
//   read_window_bench [--benchmark_* flags] TARGET REF REGION BUFFER_REGION [THREADS]
//
// REGION and BUFFER_REGION are "chr:start-end" texts; THREADS is the option of the same name.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The stream before the output read the panel alone opened the target file too; the move
// benchmark builds against either, so that bench/stream_move.sh can time both.
template <typename Stream>
auto openStream(Stream& stream, int threads, int) -> decltype(stream.openStream(std::string(), std::string(), 0)) {
    stream.openStream(settings.target_file, settings.ref_file, threads);
}
template <typename Stream>
void openStream(Stream& stream, int threads, long) {
    stream.openStream(settings.ref_file, threads);
}

// The walk's range, as the window constructor derives it.
void boundImputedRegion(WindowData& window) {
    window.imp_first_marker = window.markers.imp_first;
    window.imp_n_markers = window.markers.imp_last - window.markers.imp_first + 1;
}

void BM_StreamImputedRegion(benchmark::State& state) {
    const std::unique_ptr<WindowData> window = readWindow();
    const std::vector<MarkerInfo>& list = window->markers.mMarkers;
    int ref_only = 0;
    for (auto _ : state) {
        genotype_stream stream(*window);
        openStream(stream, std::max<int>(static_cast<int>(settings.n_threads), 1) - 1, 0);
        ref_only = 0;
        for (int i = window->markers.imp_first; i <= window->markers.imp_last; ++i) {
            if (!stream.readMarker(list[i])) state.SkipWithError("stream ended early");
            if (list[i].type == eReferenceOnly) ++ref_only;
            benchmark::DoNotOptimize(stream.ref_bits.data);
        }
    }
    state.counters["ref_only"] = ref_only;
}

// One iteration is one move: the stream, open over the imputed region, is moved to a panel
// marker that is the first of its position, drawn in a fixed pseudo-random order, and reads it.
// The markers of the region a stream's moves land on are those of output blocks.
void BM_StreamMove(benchmark::State& state) {
    const std::unique_ptr<WindowData> window = readWindow();
    boundImputedRegion(*window);
    const std::vector<MarkerInfo>& list = window->markers.mMarkers;
    std::vector<int> targets;
    for (int i = window->markers.imp_first; i <= window->markers.imp_last; ++i)
        if (list[i].type != eTargetOnly && (i == window->markers.imp_first || list[i - 1].pos != list[i].pos))
            targets.push_back(i);
    if (targets.empty()) {
        state.SkipWithError("no panel marker in the imputed region");
        return;
    }
    uint32_t draw = 12345;
    for (std::size_t k = targets.size(); k > 1; --k) {
        draw = draw * 1103515245u + 12345u;
        std::swap(targets[k - 1], targets[(draw >> 8) % k]);
    }
    genotype_stream stream(*window);
    openStream(stream, 0, 0);
    std::size_t next = 0;
    for (auto _ : state) {
        const MarkerInfo& marker = list[targets[next]];
        stream.seekTo(marker);
        if (!stream.findMarker(marker)) state.SkipWithError("the stream did not find the marker it moved to");
        next = (next + 1) % targets.size();
    }
    state.counters["targets"] = static_cast<double>(targets.size());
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
    benchmark::RegisterBenchmark("StreamMove", BM_StreamMove)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
