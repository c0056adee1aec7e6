// Whole runs with the reference panel in the own format: the same panel given as BCF and as a
// ZELK file must give the same output, except for the rare markers that the ZELK road answers
// with its prebuilt all-REF record without imputing them.
#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "RunFixture.h"
#include "io/zelk/IndexBuilder.h"
#include "support/TestSupport.h"

namespace {

using apptest::OutRecord;
using apptest::RunFixture;
using testsupport::run_vantral;
using Coding = zelkwriter::Marker::Coding;

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> replace_panel(std::vector<std::string> args, const std::string& panel) {
    *(std::find(args.begin(), args.end(), "--h") + 1) = panel;
    return args;
}

struct Ratio {
    double ratio = -1;
    uint64_t n_rare = 0;
};

// The closing line "Ratio monomorphic rare: R / N_rare: N" of a run's console.
Ratio ratio_of(const std::string& console) {
    std::smatch match;
    const std::regex line("Ratio monomorphic rare: ([^ ]+) / N_rare: ([0-9]+)");
    if (!std::regex_search(console, match, line)) return {};
    return {std::stod(match[1]), std::stoull(match[2])};
}

uint64_t monomorphic_count(const Ratio& r) { return static_cast<uint64_t>(r.ratio * r.n_rare + 0.5); }

int allele_of(int32_t gt) { return bcf_gt_allele(gt); }

// The ZELK copy of the fixture's panel (its multi-allelic record has no place in the format).
std::string zelk_panel(const RunFixture& f, Coding coding) {
    const std::string path = f.dir.file("ref.zelk");
    apptest::write_zelk_panel(path, f.panel, RunFixture::n_ref_samples, coding);
    return path;
}

// A one-sample target typed at every third of the first `n_markers` markers of `panel`, its
// two haplotypes those of panel haplotypes h0 and h1.
std::string write_copying_target(const testsupport::TempDir& dir, const apptest::Panel& panel, int n_markers, int h0,
                                 int h1) {
    std::vector<testsupport::Record> records;
    for (int m = 0; m < n_markers; m += 3)
        records.push_back({panel.positions[m], panel.refs[m], panel.alts[m],
                           testsupport::phased({panel.alleles[h0][m], panel.alleles[h1][m]})});
    const std::string target = dir.file("target.bcf");
    testsupport::write_vcf(target, {"T0"}, records);
    return target;
}

// Runs the program on panel NAME.zelk of `dir` and gives the records of its VCF output.
void imputed_records(const testsupport::TempDir& dir, const std::string& name, const std::string& target,
                     std::vector<std::string> args, std::string& records) {
    const std::string out = dir.file(name + ".vcf");
    args.insert(args.begin(), {"--h", dir.file(name + ".zelk"), "--g", target});
    args.insert(args.end(), {"--o", out});
    const auto run = run_vantral(args);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    records = testsupport::run_shell("bcftools view -H '" + out + "'").out;
}

class ZelkEquivalence : public ::testing::TestWithParam<Coding> {};

// VCF output: every record equal field by field, except the markers answered as monomorphic,
// whose record is the all-REF one (AF 0, INFO 0) where the imputation gives a tiny AF.
TEST_P(ZelkEquivalence, VcfRecordsDifferOnlyAtMonomorphicRareMarkers) {
    RunFixture f;
    const std::string zelk = zelk_panel(f, GetParam());
    const std::string from_bcf = f.dir.file("bcf.vcf.gz");
    const std::string from_zelk = f.dir.file("zelk.vcf.gz");
    const std::vector<std::string> fields = {"--out-gp-field", "--out-ap-field"};
    const auto a = run_vantral(with(f.args(from_bcf), fields));
    ASSERT_EQ(a.exit_code, 0) << a.out;
    const auto b = run_vantral(with(replace_panel(f.args(from_zelk), zelk), fields));
    ASSERT_EQ(b.exit_code, 0) << b.out;
    const Ratio ratio = ratio_of(b.out);
    ASSERT_GE(ratio.ratio, 0.0) << b.out;
    EXPECT_EQ(ratio_of(a.out).ratio, -1.0) << "only the ZELK road reports the shortcut";

    const std::vector<OutRecord> ours = apptest::read_output(from_zelk);
    const std::vector<OutRecord> theirs = apptest::read_output(from_bcf);
    ASSERT_EQ(ours.size(), theirs.size());
    uint64_t monomorphic = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const OutRecord& z = ours[i];
        const OutRecord& v = theirs[i];
        ASSERT_EQ(z.pos, v.pos);
        apptest::expect_same_marker(z, v);
        // An imputed marker has an AF of at least 0.0001: only the prebuilt record has 0.
        if (z.imp && z.af == 0.0f) {
            ++monomorphic;
            EXPECT_GT(v.af, 0.0f) << z.pos;
            EXPECT_EQ(z.info, 0.0f) << z.pos;
            for (std::size_t k = 0; k < z.gt.size(); ++k) EXPECT_EQ(allele_of(z.gt[k]), 0);
            for (const float d : z.ds) EXPECT_EQ(d, 0.0f);
        } else {
            EXPECT_EQ(z.af, v.af) << z.pos;
            EXPECT_EQ(z.info, v.info) << z.pos;
        }
    }
    EXPECT_EQ(monomorphic, monomorphic_count(ratio));
    if (GetParam() == Coding::Bitset) {
        EXPECT_EQ(ratio.n_rare, 0u);
    }
    if (GetParam() == Coding::Indices) {
        EXPECT_GT(monomorphic, 0u) << "the fixture should exercise the shortcut";
    }
}

// BGEN output holds only genotype probabilities, which round to those of the all-REF block at
// every marker that no kept state carries: the two files are the same byte for byte.
TEST_P(ZelkEquivalence, BgenFilesAreIdentical) {
    RunFixture f;
    const std::string zelk = zelk_panel(f, GetParam());
    const std::string from_bcf = f.dir.file("bcf.bgen");
    const std::string from_zelk = f.dir.file("zelk.bgen");
    const auto a = run_vantral(f.args(from_bcf));
    ASSERT_EQ(a.exit_code, 0) << a.out;
    const auto b = run_vantral(replace_panel(f.args(from_zelk), zelk));
    ASSERT_EQ(b.exit_code, 0) << b.out;
    EXPECT_NE(b.out.find("Imputation step completed. BGEN file written"), std::string::npos);
    const apptest::BgenFile ours = apptest::read_bgen(from_zelk);
    const apptest::BgenFile theirs = apptest::read_bgen(from_bcf);
    EXPECT_EQ(ours.rsids, theirs.rsids);
    EXPECT_EQ(ours.blocks.size(), theirs.blocks.size());
    EXPECT_EQ(testsupport::read_lines(from_zelk), testsupport::read_lines(from_bcf));
}

INSTANTIATE_TEST_SUITE_P(Codings, ZelkEquivalence, ::testing::Values(Coding::Shorter, Coding::Bitset, Coding::Indices));

// A small panel whose target copies panel sample 0, with every marker stored as a bit set but
// two rare ones: one whose only ALT haplotype is the copied haplotype 0 (a kept state, so it is
// imputed), and one without any ALT haplotype (answered by the prebuilt record).
struct ShortcutFixture {
    static constexpr int n_ref_samples = 10;
    static constexpr int n_markers = 40;
    static constexpr uint32_t carried_pos = 1051000;
    static constexpr uint32_t empty_pos = 1061000;

    testsupport::TempDir dir;
    std::string panel_path;
    std::string target;

    explicit ShortcutFixture(bool haploid) {
        const apptest::Panel panel = apptest::make_panel(2 * n_ref_samples, n_markers, 1000000, 5000, 77);
        zelkwriter::Panel zelk;
        zelk.n_haplotypes = 2 * n_ref_samples;
        zelk.ids = apptest::sample_names("R", n_ref_samples);
        for (int m = 0; m < n_markers; ++m) {
            zelkwriter::Marker marker{"rs" + std::to_string(panel.positions[m]), panel.positions[m], panel.refs[m],
                                      panel.alts[m], {}, Coding::Bitset};
            for (int h = 0; h < 2 * n_ref_samples; ++h)
                if (panel.alleles[h][m]) marker.alt_haplotypes.push_back(static_cast<uint32_t>(h));
            zelk.markers.push_back(marker);
            if (panel.positions[m] + 1000 == carried_pos)
                zelk.markers.push_back({"carried", carried_pos, "A", "T", {0}, Coding::Indices});
            if (panel.positions[m] + 1000 == empty_pos)
                zelk.markers.push_back({"empty", empty_pos, "C", "G", {}, Coding::Indices});
        }
        panel_path = dir.file("ref.zelk");
        zelkwriter::write_panel(panel_path, zelk);
        zelk::index::createIndex(panel_path);

        // Target sample T0 is panel sample R0, typed at every other marker.
        std::vector<testsupport::Record> records;
        for (int m = 0; m < n_markers; m += 2) {
            std::vector<int> alleles = {panel.alleles[0][m]};
            if (!haploid) alleles.push_back(panel.alleles[1][m]);
            records.push_back({panel.positions[m], panel.refs[m], panel.alts[m],
                               testsupport::phased(alleles, haploid ? 1 : 2)});
        }
        target = dir.file("target.bcf");
        testsupport::write_vcf(target, {"T0"}, records);
    }

    std::vector<std::string> args(const std::string& out) const {
        return {"--h", panel_path, "--g", target, "--r", "20:1020000-1150000", "--o", out, "--out-gp-field"};
    }
};

const OutRecord& at(const std::vector<OutRecord>& records, uint32_t pos) {
    const auto it = std::find_if(records.begin(), records.end(), [pos](const OutRecord& r) { return r.pos == pos; });
    if (it == records.end()) throw std::runtime_error("no record at " + std::to_string(pos));
    return *it;
}

// The all-REF record is prebuilt once per run in the output's own encoding: VCF text and BCF
// are each read back through htslib.
TEST(ZelkRun, RareMarkersAreImputedOrAnsweredAsAllRef) {
    for (const std::string format : {"vcf", "bcf"}) {
        for (const bool haploid : {false, true}) {
            SCOPED_TRACE(format + (haploid ? ", haploid target" : ", diploid target"));
            ShortcutFixture f(haploid);
            const std::string out = f.dir.file("out." + format);
            const auto run = run_vantral(haploid ? with(f.args(out), {"--haploid"}) : f.args(out));
            ASSERT_EQ(run.exit_code, 0) << run.out;
            EXPECT_NE(run.out.find("  * Ratio monomorphic rare: 0.5 / N_rare: 2\n"), std::string::npos) << run.out;
            const std::vector<OutRecord> records = apptest::read_output(out);

            const OutRecord& carried = at(records, ShortcutFixture::carried_pos);
            EXPECT_TRUE(carried.imp);
            EXPECT_GT(carried.af, 0.1f);
            EXPECT_GT(carried.ds[0], 0.5f) << "the target copies the only ALT haplotype";
            EXPECT_EQ(allele_of(carried.gt[0]), 1);

            const OutRecord& empty = at(records, ShortcutFixture::empty_pos);
            EXPECT_EQ(empty.id, "empty");
            EXPECT_EQ(empty.ref, "C");
            EXPECT_EQ(empty.alt, "G");
            EXPECT_TRUE(empty.imp);
            EXPECT_EQ(empty.af, 0.0f);
            EXPECT_EQ(empty.has_info, !haploid);
            if (!haploid) {
                EXPECT_EQ(empty.info, 0.0f);
            }
            EXPECT_EQ(empty.ds, std::vector<float>{0.0f});
            EXPECT_EQ(empty.gp, haploid ? (std::vector<float>{1.0f, 0.0f}) : (std::vector<float>{1.0f, 0.0f, 0.0f}));
            EXPECT_EQ(empty.gt.size(), haploid ? 1u : 2u);
            for (const int32_t gt : empty.gt) EXPECT_EQ(allele_of(gt), 0);
        }
    }
}

// With an odd haplotype count the last haplotype belongs to no sample, but the blocks of the
// panel hold its allele: bit sets one bit longer than the samples' haplotypes, and indices that
// name it. The run reads them and imputes as from the panel without that haplotype.
TEST(ZelkRun, PanelWithAHaplotypeBeyondItsSamples) {
    for (const int n_samples : {8, 12}) {
        for (const Coding coding : {Coding::Bitset, Coding::Indices}) {
            SCOPED_TRACE(std::to_string(2 * n_samples + 1) + " haplotypes");
            testsupport::TempDir dir;
            const apptest::Panel panel = apptest::make_panel(2 * n_samples + 1, 40, 1000000, 5000, 91);
            const auto write = [&](const std::string& path, int n_haps) {
                zelkwriter::Panel zelk;
                zelk.n_haplotypes = static_cast<uint32_t>(n_haps);
                zelk.ids = apptest::sample_names("R", n_samples);
                for (int m = 0; m < 40; ++m) {
                    zelkwriter::Marker marker{"rs" + std::to_string(m), panel.positions[m], panel.refs[m],
                                              panel.alts[m], {}, coding};
                    for (int h = 0; h < n_haps; ++h)
                        if (panel.alleles[h][m]) marker.alt_haplotypes.push_back(static_cast<uint32_t>(h));
                    // Every marker of the odd panel is carried by its last haplotype.
                    if (n_haps % 2 == 1 && panel.alleles[n_haps - 1][m] == 0)
                        marker.alt_haplotypes.push_back(static_cast<uint32_t>(n_haps - 1));
                    zelk.markers.push_back(marker);
                }
                zelkwriter::write_panel(path, zelk);
                zelk::index::createIndex(path);
            };
            write(dir.file("odd.zelk"), 2 * n_samples + 1);
            write(dir.file("even.zelk"), 2 * n_samples);
            const std::string target = write_copying_target(dir, panel, 40, 0, 1);
            std::string odd, even;
            ASSERT_NO_FATAL_FAILURE(imputed_records(dir, "odd", target, {"--r", "20:1020000-1180000"}, odd));
            ASSERT_NO_FATAL_FAILURE(imputed_records(dir, "even", target, {"--r", "20:1020000-1180000"}, even));
            EXPECT_FALSE(odd.empty());
            EXPECT_EQ(odd, even);
        }
    }
}

// A bit-set block shorter than the panel's bit set leaves haplotypes without an allele: the
// run refuses it rather than guess them (REF, or whatever the marker read before it held
// there). Here the reference-only marker read just before carries ALT on every haplotype of
// the last byte; the same block written at full length is read.
TEST(ZelkRun, ShortBitSetIsRefused) {
    constexpr int n_samples = 12;
    constexpr int n_haps = 2 * n_samples;
    constexpr int n_markers = 40;
    constexpr int short_marker = 4;  // reference-only; marker 2 is the reference-only one before it
    testsupport::TempDir dir;
    apptest::Panel panel = apptest::make_panel(n_haps, n_markers, 1000000, 5000, 57);
    for (int h = 16; h < n_haps; ++h) {
        panel.alleles[h][2] = 1;
        panel.alleles[h][short_marker] = 0;
    }
    const std::vector<std::string> ids = apptest::sample_names("R", n_samples);
    const auto write = [&](const std::string& path, bool short_block) {
        {
            zelkwriter::PanelWriter writer(path);
            writer.header("20", n_haps, &ids);
            for (int m = 0; m < n_markers; ++m) {
                writer.identifying("rs" + std::to_string(m), panel.positions[m], panel.refs[m], panel.alts[m]);
                std::vector<uint8_t> bits(zelkwriter::bitset_bytes(n_haps), 0);
                for (int h = 0; h < n_haps; ++h)
                    if (panel.alleles[h][m]) bits[h / 8] |= static_cast<uint8_t>(0x80u >> (h % 8));
                const bool cut = short_block && m == short_marker;
                writer.bitset_block(bits.data(), static_cast<uint32_t>(bits.size() - (cut ? 1 : 0)));
            }
            writer.close();
        }
        zelk::index::createIndex(path);
    };
    write(dir.file("short.zelk"), true);
    write(dir.file("full.zelk"), false);
    const std::string target = write_copying_target(dir, panel, n_markers, 0, 17);
    const std::vector<std::string> args = {"--r", "20:1000000-1200000", "--threads", "1"};
    std::string whole;
    ASSERT_NO_FATAL_FAILURE(imputed_records(dir, "full", target, args, whole));
    EXPECT_NE(whole.find("\t" + std::to_string(panel.positions[short_marker]) + "\t"), std::string::npos);

    const auto cut =
        run_vantral(with({"--h", dir.file("short.zelk"), "--g", target, "--o", dir.file("short.vcf")}, args));
    EXPECT_EQ(cut.exit_code, 1) << cut.out;
    const std::string key = std::to_string(panel.positions[short_marker]) + "_" + panel.refs[short_marker] + "_" +
                            panel.alts[short_marker];
    EXPECT_NE(cut.out.find("ERROR: The reference panel [" + dir.file("short.zelk") + "] declares 24 haplotypes, but "
                           "the bit set of marker " + key + " holds 2 bytes instead of the 3 they take.\n"),
              std::string::npos)
        << cut.out;
}

TEST(ZelkRun, RatioWithoutRareMarkersReadsZero) {
    RunFixture f;
    const std::string zelk = zelk_panel(f, Coding::Bitset);
    const auto run = run_vantral(replace_panel(f.args(f.dir.file("out.bgen")), zelk));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("  * Ratio monomorphic rare: 0 / N_rare: 0\n"), std::string::npos) << run.out;
}

}  // namespace
