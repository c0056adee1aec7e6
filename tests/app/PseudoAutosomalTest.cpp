// A sample whose ploidy does not fit the run on chromosome X where the run reaches across the
// boundary of a pseudo-autosomal region (where male samples turn haploid): a panel sample whose
// ploidy changes, and a target sample of another ploidy than the target's. The error also says
// what to do: cut the region where the region itself crosses the boundary, keep the buffer on
// the region's side where only the buffer does. Elsewhere it stays as it is.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunFixture.h"
#include "ZelkDamage.h"
#include "support/TestSupport.h"

namespace {

using apptest::RunFixture;

// The fixture's records moved to another chromosome and `shift` base pairs further on.
std::vector<testsupport::Record> moved(std::vector<testsupport::Record> records, const std::string& chrom,
                                       uint32_t shift) {
    for (testsupport::Record& r : records) {
        r.chrom = chrom;
        r.pos += shift;
    }
    return records;
}

std::vector<testsupport::Record> target_records(const RunFixture& f) {
    std::vector<testsupport::Record> records;
    for (const apptest::OutRecord& r : apptest::read_output(f.target)) {
        testsupport::Record record{r.pos, r.ref, r.alt, r.gt};
        record.id = r.id;
        records.push_back(record);
    }
    return records;
}

// The line of the console that begins "ERROR: ", whole.
std::string error_line(const std::string& out) {
    const std::size_t at = out.find("ERROR: ");
    if (at == std::string::npos) return std::string();
    return out.substr(at, out.find('\n', at) - at);
}

struct Case {
    const char* name;
    const char* chrom;
    uint32_t shift;
    int panel_marker;     ///< the marker whose record shows sample R2 with one allele
    const char* advice;   ///< the end of the message after "to 1."
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture's markers lie at 1,000,000 to 1,395,000 and its region is 1,100,000-1,300,000,
// buffered by 250 kb. Shifted by 1,650,000, the region X:2750000-2950000 holds the end of PAR1
// in GRCh38 and its buffer X:2500000-3200000 also the end of PAR1 in GRCh37; shifted by
// 1,700,000, the region X:2800000-3000000 lies past both, and only its buffer X:2550000-3250000
// holds them. Marker 40 is shared, marker 41 is in the panel only (it is read while the output
// is written).
const std::string kKeepOne =
    ": keep the buffer on the region's side of that boundary, with a smaller --b or with --buffer-region.";
const std::string kKeepBoth =
    ": keep the buffer on the region's side of these boundaries, with a smaller --b or with --buffer-region.";
const std::string kRegionAndBuffer =
    " The region [{}:2750000-2950000] crosses the end of PAR1 in GRCh38 (2781479), where male samples change "
    "ploidy: impute the pseudo-autosomal part as a region of its own. Its buffered region [{}:2500000-3200000] also "
    "crosses the end of PAR1 in GRCh37 (2699520)" +
    kKeepOne;
const std::string kBufferOnly =
    " The buffered region [{}:2550000-3250000] crosses the end of PAR1 in GRCh37 (2699520), the end of PAR1 in "
    "GRCh38 (2781479), where male samples change ploidy, but the region [{}:2800000-3000000] does not" +
    kKeepBoth;

const std::vector<Case> kCases = {
    {"x_across_par1_at_a_shared_marker", "X", 1650000, 40, kRegionAndBuffer.c_str()},
    {"chrx_across_par1_in_the_output", "chrX", 1650000, 41, kRegionAndBuffer.c_str()},
    {"numbered_23_across_par1", "23", 1650000, 40, kRegionAndBuffer.c_str()},
    {"x_buffer_alone_across_par1", "X", 1700000, 40, kBufferOnly.c_str()},
    {"x_away_from_the_pars", "X", 20000000, 40, ""},
    {"autosome_at_the_same_positions", "20", 1650000, 40, ""},
};

// Every "{}" of text replaced by the chromosome's name.
std::string named(std::string text, const std::string& chrom) {
    for (std::size_t slot = text.find("{}"); slot != std::string::npos; slot = text.find("{}", slot))
        text.replace(slot, 2, chrom);
    return text;
}

class PloidyChange : public ::testing::TestWithParam<Case> {};

TEST_P(PloidyChange, AdviceOnlyWhereTheRegionCrossesAPseudoAutosomalBoundary) {
    const Case& c = GetParam();
    RunFixture f;
    std::vector<testsupport::Record> panel = f.panelRecords();
    // R2 keeps one allele at this marker (its record comes after the multi-allelic record at
    // index 1).
    panel[static_cast<std::size_t>(c.panel_marker) + 1].gt[2 * 2 + 1] = testsupport::vector_end();
    testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples), moved(panel, c.chrom, c.shift),
                           true, {c.chrom});
    testsupport::write_vcf(f.target, apptest::sample_names("T", RunFixture::n_targ_samples),
                           moved(target_records(f), c.chrom, c.shift), true, {c.chrom});

    const std::string region = std::string(c.chrom) + ":" + std::to_string(1100000 + c.shift) + "-" +
                               std::to_string(1300000 + c.shift);
    const auto run = testsupport::run_vantral(f.args(f.dir.file("out.vcf.gz"), region));
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const std::string advice = named(c.advice, c.chrom);
    // A panel-only marker is decoded only once the model has run.
    EXPECT_EQ(run.out.find("HMM computations completed") != std::string::npos, c.panel_marker == 41) << run.out;
    const int m = c.panel_marker;
    const std::string key = std::to_string(f.panel.positions[m] + c.shift) + "_" + f.panel.refs[m] + "_" +
                            f.panel.alts[m];
    EXPECT_EQ(error_line(run.out), "ERROR: Error reading reference haplotypes for marker: " + key +
                                       ". The ploidy of sample R2 changes from 2 at the first record of the panel "
                                       "to 1." + advice)
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(Regions, PloidyChange, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Target samples of another ploidy than the target's, where the buffer alone reaches into
// PAR1 (males diploid there, haploid beyond): under --haploid a heterozygous male at a shared
// marker, a male written twice at a target-only marker or, with a panel in the own format, at a
// shared one; without it, a male written haploid past PAR1 while the region lies inside it.
struct TargetCase {
    const char* name;
    uint32_t shift;
    bool haploid;       ///< the target is haploid and the run --haploid
    bool heterozygous;  ///< T1 holds two different alleles at marker 8
    bool zelk;
    std::string (*error)(const RunFixture& f, uint32_t shift);
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// Marker 8 is typed, at 1,040,000; a target-only marker lies in the buffer at 1,042,500, and
// typed marker 72 at 1,360,000. The target's own target-only marker (1,202,500) is in the region.
constexpr uint32_t kBufferOnlyPos = 1042500;

std::string key_at(const RunFixture& f, int m, uint32_t shift) {
    return std::to_string(f.panel.positions[m] + shift) + "_" + f.panel.refs[m] + "_" + f.panel.alts[m];
}

const std::vector<TargetCase> kTargetCases = {
    {"heterozygous_male_at_a_shared_marker", 1700000, true, true, false,
     [](const RunFixture& f, uint32_t shift) {
         const int a = f.truth(1, 0, 8);
         return apptest::heterozygous_refused(key_at(f, 8, shift), "T1",
                                              std::to_string(a) + "|" + std::to_string(1 - a)) +
                named(kBufferOnly, "X");
     }},
    {"male_twice_at_a_target_only_marker", 1700000, true, false, false,
     [](const RunFixture&, uint32_t shift) {
         return apptest::two_values_refused(std::to_string(kBufferOnlyPos + shift) + "_G_C",
                                            "sample T0 holding 2 alleles", false) +
                named(kBufferOnly, "X");
     }},
    {"male_twice_with_a_panel_in_the_own_format", 1700000, true, false, true,
     [](const RunFixture& f, uint32_t shift) {
         return apptest::two_values_refused(key_at(f, 8, shift), "sample T0 holding 2 alleles", true) +
                named(kBufferOnly, "X");
     }},
    {"haploid_male_past_par1_in_a_diploid_target", 1350000, false, false, false,
     [](const RunFixture& f, uint32_t shift) {
         return "Error reading target haplotypes for marker: " + key_at(f, 72, shift) +
                ". Sample T1 holds 1 allele where the target is diploid: haploid and diploid samples are imputed as "
                "separate targets (--haploid for the haploid ones). The buffered region [X:2200000-2900000] crosses "
                "the end of PAR1 in GRCh37 (2699520), the end of PAR1 in GRCh38 (2781479), where male samples change "
                "ploidy, but the region [X:2450000-2650000] does not" +
                kKeepBoth;
     }},
};

class TargetPloidyAcrossPar : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetPloidyAcrossPar, RefusalSaysToKeepTheBufferOutOfThePseudoAutosomalRegion) {
    const TargetCase& c = GetParam();
    RunFixture f;
    std::vector<uint32_t> buffer_only;
    if (c.haploid) buffer_only.push_back(kBufferOnlyPos);
    std::vector<testsupport::Record> target = f.targetRecords(c.haploid, true, buffer_only);
    for (testsupport::Record& r : target) {
        if (c.haploid && (r.pos == f.panel.positions[8] || r.pos == kBufferOnlyPos)) {
            // Within PAR1 the males are diploid: T1 heterozygous at marker 8, the others
            // written twice.
            std::vector<int32_t> values;
            for (int s = 0; s < RunFixture::n_targ_samples; ++s) {
                const int a = bcf_gt_allele(r.gt[s]);
                values.push_back(testsupport::allele_unphased(a));
                const bool flipped = s == 1 && c.heterozygous && r.pos != kBufferOnlyPos;
                values.push_back(testsupport::allele_phased(flipped ? 1 - a : a));
            }
            r.gt = values;
        }
        if (!c.haploid && r.pos == f.panel.positions[72]) r.gt[2 * 1 + 1] = testsupport::vector_end();
    }
    testsupport::write_vcf(f.ref, apptest::sample_names("R", RunFixture::n_ref_samples),
                           moved(f.panelRecords(), "X", c.shift), true, {"X"});
    const std::string typed = f.dir.file("typed.bcf");
    testsupport::write_vcf(typed, apptest::sample_names("T", RunFixture::n_targ_samples), moved(target, "X", c.shift),
                           true, {"X"});
    std::string panel = f.ref;
    if (c.zelk) {
        panel = zelkdamage::panel_of(f);
        zelkdamage::Zelk how;
        how.chromosome = "X";
        how.identifying = [&f, &c](zelkdamage::PanelWriter& writer, int m) {
            writer.identifying("rs" + std::to_string(f.panel.positions[m] + c.shift), f.panel.positions[m] + c.shift,
                               f.panel.refs[m], f.panel.alts[m]);
        };
        zelkdamage::write_zelk(f, panel, how);
    }
    const std::string region =
        "X:" + std::to_string(1100000 + c.shift) + "-" + std::to_string(1300000 + c.shift);
    std::vector<std::string> args = {"--h", panel, "--g", typed, "--r", region, "--o", f.dir.file("out.vcf.gz")};
    if (c.haploid) args.push_back("--haploid");
    const auto run = zelkdamage::run(args);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(testsupport::error_lines(run.out), std::vector<std::string>{"ERROR: " + c.error(f, c.shift)})
        << run.out;

    // The way out: the same run with the buffer kept past PAR1 of both builds (inside them
    // for the diploid target).
    const std::string buffer = c.haploid ? "X:2781480-" + std::to_string(1550000 + c.shift)
                                         : "X:" + std::to_string(850000 + c.shift) + "-2699520";
    const auto kept = zelkdamage::run(testsupport::plus(args, {"--buffer-region", buffer}));
    EXPECT_EQ(kept.exit_code, 0) << kept.out;
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetPloidyAcrossPar, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
