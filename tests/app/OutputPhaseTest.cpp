// The output phase on the run's threads: every output format, on both panel roads, holds the
// same bytes (bar the date line) and the console the same lines whatever the thread count;
// a failure met while writing ends the run with one error, the one the walk meets first.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <htslib/bgzf.h>

#include "AppFixture.h"
#include "io/zelk/IndexBuilder.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

namespace {

using testsupport::error_lines;

using testsupport::run_vantral;

// A base other than the first of `ref`, the k-th of the three.
std::string other_base(const std::string& ref, int k) {
    static const char bases[] = "ACGT";
    std::string others;
    for (const char b : std::string(bases))
        if (b != ref[0]) others += b;
    return std::string(1, others[static_cast<std::size_t>(k) % 3]);
}

// Records that share a position, and records that reach over the next ones, where the output
// phase may start a block: around every 16 kb of the contig (where the indexes locate records)
// and in a stretch of 16 kb dense enough that blocks end inside it. At each such position the
// panel's marker gets two more records with other ALT alleles and the target one of its own,
// and a deletion of the panel and one of the target start before the position and reach past it.
void add_clusters(const apptest::Panel& panel, int n_ref_haps, int n_targ_haps,
                  std::vector<testsupport::Record>& ref_records, std::vector<testsupport::Record>& target_records) {
    std::vector<std::pair<uint32_t, std::string>> sites;  // position and REF
    const int n_markers = static_cast<int>(panel.positions.size());
    for (int m = 1; m < n_markers; ++m) {
        const uint32_t pos = panel.positions[m];
        if ((pos - 1) >> 14 != (panel.positions[m - 1] - 1) >> 14) {
            sites.emplace_back(panel.positions[m - 1], panel.refs[m - 1]);
            sites.emplace_back(pos, panel.refs[m]);
        }
    }
    for (uint32_t pos = 1100010; pos < 1100610; pos += 10) sites.emplace_back(pos, "T");

    auto pattern = [](int n, uint32_t seed) {
        std::vector<int> alleles(n);
        for (int h = 0; h < n; ++h) alleles[h] = (h * 7 + static_cast<int>(seed)) % 5 == 0;
        return alleles;
    };
    for (const auto& [pos, ref] : sites) {
        for (int k = 0; k < 2; ++k)
            ref_records.push_back({pos, ref, other_base(ref, k + 1), testsupport::phased(pattern(n_ref_haps, pos + k))});
        testsupport::Record only{pos, ref, other_base(ref, 2) + "A", testsupport::phased(pattern(n_targ_haps, pos))};
        only.id = "cluster" + std::to_string(pos);
        target_records.push_back(only);
        const std::string deleted = ref + std::string(40, 'C');
        ref_records.push_back({pos - 20, deleted, ref, testsupport::phased(pattern(n_ref_haps, pos + 3))});
        target_records.push_back({pos - 15, deleted, ref, testsupport::phased(pattern(n_targ_haps, pos + 4))});
    }
    auto by_position = [](const testsupport::Record& a, const testsupport::Record& b) { return a.pos < b.pos; };
    std::stable_sort(ref_records.begin(), ref_records.end(), by_position);
    std::stable_sort(target_records.begin(), target_records.end(), by_position);
}

// A panel of 60 samples over 420 markers 500 bp apart from 1,000,000 (positions up to
// 1,209,500), a target of 6 samples typed at every fifth marker from the third, and three
// target-only markers. Reference-only markers lie before the first shared marker, between
// every two and after the last. The VCF/BCF panel and the target also hold the clusters of
// add_clusters().
struct OutputFixture {
    static constexpr int n_ref_samples = 60;
    static constexpr int n_targ_samples = 6;
    static constexpr int n_markers = 420;

    testsupport::TempDir dir;
    apptest::Panel panel;
    std::string bcf_panel;
    std::string zelk_panel;
    std::string target;

    OutputFixture() {
        panel = apptest::make_panel(2 * (n_ref_samples + n_targ_samples), n_markers, 1000000, 500, 4242, 8);
        // Rare markers, so that the own format stores some as indices and some of those carry
        // no kept state at all.
        for (int m = 7; m < n_markers; m += 11)
            for (int h = 0; h < 2 * n_ref_samples; ++h) panel.alleles[h][m] = (h == (m * 13) % (2 * n_ref_samples));
        std::vector<int> all(n_markers);
        for (int m = 0; m < n_markers; ++m) all[m] = m;
        std::vector<testsupport::Record> ref_records = apptest::records_of(panel, 0, n_ref_samples, all);

        std::vector<testsupport::Record> records =
            apptest::records_of(panel, 2 * n_ref_samples, n_targ_samples, apptest::every(n_markers, 5, 2));
        for (const uint32_t pos : {1000250u, 1100250u, 1180250u}) {
            std::vector<int> alleles(2 * n_targ_samples, 0);
            alleles[pos % 7] = 1;
            testsupport::Record only{pos, "G", "C", testsupport::phased(alleles)};
            only.id = "only" + std::to_string(pos);
            records.insert(std::find_if(records.begin(), records.end(),
                                        [pos](const testsupport::Record& r) { return r.pos > pos; }),
                           only);
        }
        add_clusters(panel, 2 * n_ref_samples, 2 * n_targ_samples, ref_records, records);
        bcf_panel = dir.file("ref.bcf");
        testsupport::write_vcf(bcf_panel, apptest::sample_names("R", n_ref_samples), ref_records);
        zelk_panel = dir.file("ref.zelk");
        apptest::write_zelk_panel(zelk_panel, panel, n_ref_samples);
        target = dir.file("target.bcf");
        testsupport::write_vcf(target, apptest::sample_names("T", n_targ_samples), records);
    }

    std::vector<std::string> args(const std::string& panel_file, const std::string& out, const std::string& region,
                                  int threads) const {
        return {"--h", panel_file, "--g", target, "--r", region, "--o", out, "--threads", std::to_string(threads),
                "--out-gp-field", "--out-ap-field"};
    }
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The uncompressed size of every BGZF block of a file, in order.
std::vector<uint32_t> bgzf_block_sizes(const std::string& path) {
    const std::string data = slurp(path);
    std::vector<uint32_t> sizes;
    std::size_t at = 0;
    auto u16 = [&data](std::size_t i) { return uint32_t(uint8_t(data[i])) | uint32_t(uint8_t(data[i + 1])) << 8; };
    while (at + 18 <= data.size()) {
        const uint32_t block_size = u16(at + 16) + 1;  // BSIZE, the only extra subfield htslib writes
        if (at + block_size > data.size()) break;
        sizes.push_back(u16(at + block_size - 4) | u16(at + block_size - 2) << 16);
        at += block_size;
    }
    return sizes;
}

// What the file holds once the date line is taken out: the text of a VCF (after decompression)
// or the bytes of a BCF, and for a compressed file the sizes of its blocks too.
std::string content_without_date(const std::string& path) {
    std::string text;
    auto ends_with = [&path](const std::string& end) {
        return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
    };
    if (ends_with(".gz") || ends_with(".bcf")) {
        BGZF* fp = bgzf_open(path.c_str(), "r");
        if (fp == nullptr) return "cannot open " + path;
        char buffer[65536];
        ssize_t n;
        while ((n = bgzf_read(fp, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        bgzf_close(fp);
        for (const uint32_t size : bgzf_block_sizes(path)) text += "|" + std::to_string(size);
    } else {
        text = slurp(path);
    }
    const std::size_t date = text.find("##fileDate=");
    if (date != std::string::npos) text.erase(date, text.find('\n', date) + 1 - date);
    return text;
}

// The console lines of the output phase: from the end of the model phase to the summary.
std::string output_phase_console(const std::string& out) {
    const std::string after = "HMM computations completed\n";
    std::size_t from = out.find(after);
    if (from == std::string::npos) return "no model phase in: " + out;
    from += after.size();
    return out.substr(from, out.find("________________________________", from) - from);
}

struct Road {
    const char* name;
    bool zelk;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class OutputPhaseThreads : public ::testing::TestWithParam<Road> {};

TEST_P(OutputPhaseThreads, EveryFormatHoldsTheSameBytesForEveryThreadCount) {
    OutputFixture f;
    const std::string& panel = GetParam().zelk ? f.zelk_panel : f.bcf_panel;
    // The first region starts between two markers inside the window and ends between two; the
    // second starts before the window's first shared marker.
    for (const std::string region : {"20:1010250-1170250", "20:1000000-1040000"}) {
        for (const std::string format : {"vcf", "vcf.gz", "bcf", "bgen"}) {
            SCOPED_TRACE(region + " " + format);
            std::string one_content, one_console;
            for (const int threads : {1, 2, 3, 8}) {
                const std::string out = f.dir.file("t" + std::to_string(threads) + "." + format);
                const auto run = run_vantral(f.args(panel, out, region, threads));
                ASSERT_EQ(run.exit_code, 0) << run.out;
                const std::string content = content_without_date(out);
                const std::string console = output_phase_console(run.out);
                if (threads == 1) {
                    one_content = content;
                    one_console = console;
                    ASSERT_GT(content.size(), 1000u);
                    EXPECT_NE(console.find("Imputation step completed."), std::string::npos) << console;
                    continue;
                }
                EXPECT_TRUE(content == one_content) << threads << " threads: " << out;
                EXPECT_EQ(console, one_console) << threads << " threads";
            }
        }
    }
    if (!GetParam().zelk) return;
    // The own format's shortcut was taken and the closing line counts it.
    const auto run = run_vantral(f.args(panel, f.dir.file("ratio.bgen"), "20:1010250-1170250", 3));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("Ratio monomorphic rare: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Ratio monomorphic rare: 0 /"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Roads, OutputPhaseThreads, ::testing::Values(Road{"bcf", false}, Road{"zelk", true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

TEST(OutputPhaseFailure, OutputThatStopsTakingDataEndsTheRunWithOneError) {
    OutputFixture f;
    // Enough output that the file refuses data before the run ends.
    for (const std::string format : {"vcf", "vcf.gz", "bcf", "bgen"}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(format + " on " + std::to_string(threads) + " threads");
            const std::string full = f.dir.file("full." + format);
            ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
            const auto run = run_vantral(f.args(f.bcf_panel, full, "20:1000000-1200000", threads));
            EXPECT_EQ(run.exit_code, 1) << run.out;
            const std::vector<std::string> errors = error_lines(run.out);
            ASSERT_EQ(errors.size(), 1u) << run.out;
            // Compressed by htslib's threads, a failed write only shows when the file is closed;
            // a BGEN file meets the full disk when its header leaves the stream's buffer.
            EXPECT_TRUE(errors[0].find("Could not write marker ") != std::string::npos ||
                        errors[0].find("Could not write the header of [") != std::string::npos ||
                        errors[0].find("Non zero status when closing VCF/BCF file descriptor") != std::string::npos)
                << errors[0];
            EXPECT_EQ(run.out.find("Imputation step completed"), std::string::npos);
            ASSERT_EQ(unlink(full.c_str()), 0);
        }
    }
}

// Two panel records that cannot be decoded, both reference-only markers of the region: on
// every thread count the run ends with the error of the first.
TEST(OutputPhaseFailure, FirstUndecodablePanelRecordEndsTheRun) {
    OutputFixture f;
    const int first_bad = 101;   // a reference-only marker (typed are 2, 7, 12, ...)
    const int second_bad = 304;
    std::vector<int> all(OutputFixture::n_markers);
    for (int m = 0; m < OutputFixture::n_markers; ++m) all[m] = m;
    std::vector<testsupport::Record> records = apptest::records_of(f.panel, 0, OutputFixture::n_ref_samples, all);
    records[first_bad].gt[7] = bcf_gt_phased(-1);                                          // a missing allele
    records[second_bad].gt[3] = bcf_gt_unphased(bcf_gt_allele(records[second_bad].gt[3]));  // unphased
    const std::string panel = f.dir.file("bad.bcf");
    testsupport::write_vcf(panel, apptest::sample_names("R", OutputFixture::n_ref_samples), records);

    const std::string expected = "ERROR: Error reading reference haplotypes for marker: " +
                                 std::to_string(f.panel.positions[first_bad]) + "_" + f.panel.refs[first_bad] + "_" +
                                 f.panel.alts[first_bad] + ". GT field contains missing data.";
    for (const std::string format : {"vcf.gz", "bgen"}) {
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(format + " on " + std::to_string(threads) + " threads");
            const auto run = run_vantral(f.args(panel, f.dir.file("bad." + format), "20:1000000-1200000", threads));
            EXPECT_EQ(run.exit_code, 1) << run.out;
            EXPECT_EQ(error_lines(run.out), std::vector<std::string>{expected}) << run.out;
        }
    }
}

// The same with a panel in the own format: two rare markers whose stored haplotype index lies
// past the panel's haplotypes.
TEST(OutputPhaseFailure, FirstUnreadableZelkRecordEndsTheRun) {
    OutputFixture f;
    const uint32_t n_haps = 2 * OutputFixture::n_ref_samples;
    zelkwriter::Panel zelk;
    zelk.n_haplotypes = n_haps;
    zelk.ids = apptest::sample_names("R", OutputFixture::n_ref_samples);
    for (int m = 0; m < OutputFixture::n_markers; ++m) {
        zelkwriter::Marker marker{"rs" + std::to_string(f.panel.positions[m]), f.panel.positions[m], f.panel.refs[m],
                                  f.panel.alts[m], {}, zelkwriter::Marker::Coding::Shorter};
        for (uint32_t h = 0; h < n_haps; ++h)
            if (f.panel.alleles[h][m] != 0) marker.alt_haplotypes.push_back(h);
        if (m == 108 || m == 306) marker = {marker.name, marker.pos, marker.ref, marker.alt, {3, n_haps + 5},
                                            zelkwriter::Marker::Coding::Indices};
        zelk.markers.push_back(marker);
    }
    const std::string panel = f.dir.file("bad.zelk");
    zelkwriter::write_panel(panel, zelk);
    zelk::index::createIndex(panel);

    const std::string key = std::to_string(f.panel.positions[108]) + "_" + f.panel.refs[108] + "_" + f.panel.alts[108];
    const std::string expected = "ERROR: Error reading data for marker " + key + ": haplotype index " +
                                 std::to_string(n_haps + 5) + " is not below the panel's " + std::to_string(n_haps) +
                                 " haplotypes.";
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        const auto run = run_vantral(f.args(panel, f.dir.file("bad.vcf"), "20:1000000-1200000", threads));
        EXPECT_EQ(run.exit_code, 1) << run.out;
        EXPECT_EQ(error_lines(run.out), std::vector<std::string>{expected}) << run.out;
    }
}

}  // namespace
