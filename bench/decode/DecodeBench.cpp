// Times the decoding of one record's GT values into a row of haplotype bits, the loop that a
// large panel's every record goes through (twice for a reference-only marker of the imputed
// region): a panel row of phased diploid values as the record stores them (8, 16 or 32-bit),
// and a target row in htslib's int32 form. Run directly:
//
//   decode_bench [--benchmark_* flags]
//
// Each case reports the values decoded per second; the argument is the haplotype count.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "io/GenotypeDecoding.h"

namespace {

const MarkerInfo kMarker{0, "rs1", 100, "A", "G"};

// Phased diploid values, about one ALT in five, stored as T.
template <typename T>
std::vector<unsigned char> phasedValues(int n_haps) {
    std::mt19937 random(20261215);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(n_haps) * sizeof(T));
    for (int h = 0; h < n_haps; ++h) {
        const int allele = random() % 5 == 0 ? 1 : 0;
        const T value = static_cast<T>(h % 2 ? bcf_gt_phased(allele) : bcf_gt_unphased(allele));
        std::memcpy(&bytes[static_cast<std::size_t>(h) * sizeof(T)], &value, sizeof(T));
    }
    return bytes;
}

template <typename T, int type>
void BM_PanelRow(benchmark::State& state) {
    const int n_haps = static_cast<int>(state.range(0));
    const std::vector<std::string> names(n_haps / 2, "R");
    const std::vector<int> ploidy(n_haps / 2, 2);
    const vcf_input::GenotypeLayout panel = vcf_input::GenotypeLayout::panel(ploidy, names);
    const std::vector<unsigned char> values = phasedValues<T>(n_haps);
    const vcf_input::RawGenotypes raw{type, n_haps, values.data()};
    std::vector<unsigned char> row(static_cast<std::size_t>(n_haps) / 8 + 16, 0);
    for (auto _ : state) {
        vcf_input::BitRowWriter writer(row.data(), 0);
        panel.decode(raw, kMarker, writer);
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n_haps);
}

// A target row after the panel's columns, as a shared record is read: its first column need
// not start a byte.
void BM_TargetRow(benchmark::State& state) {
    const int n_haps = static_cast<int>(state.range(0));
    const std::vector<std::string> names(n_haps / 2, "T");
    const vcf_input::GenotypeLayout target = vcf_input::GenotypeLayout::target(n_haps / 2, 2, names);
    const std::vector<unsigned char> bytes = phasedValues<int32_t>(n_haps);
    std::vector<int32_t> values(static_cast<std::size_t>(n_haps));
    std::memcpy(values.data(), bytes.data(), bytes.size());
    std::vector<unsigned char> row(static_cast<std::size_t>(n_haps) / 8 + 16, 0);
    for (auto _ : state) {
        vcf_input::BitRowWriter writer(row.data(), 3);
        target.decode(values.data(), n_haps, kMarker, writer);
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n_haps);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_PanelRow, int8_t, BCF_BT_INT8)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_PanelRow, int16_t, BCF_BT_INT16)->Arg(100000);
BENCHMARK_TEMPLATE(BM_PanelRow, int32_t, BCF_BT_INT32)->Arg(100000);
BENCHMARK(BM_TargetRow)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
