// A panel sample whose ploidy changes within the region: on chromosome X across the boundary of
// a pseudo-autosomal region (where male samples turn haploid) the error also says what to do;
// elsewhere it stays as it is.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RunFixture.h"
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
// buffered by 250 kb; shifted by 1,650,000 the buffered region X:2500000-3200000 holds the end
// of PAR1 of both builds. Marker 40 is shared, marker 41 is in the panel only (it is read
// while the output is written).
const char* const kBothPar1Ends =
    " The region [{}:2500000-3200000] crosses the end of PAR1 in GRCh37 (2699520), the end of PAR1 in GRCh38 "
    "(2781479), where male samples change ploidy: impute the pseudo-autosomal part as a region of its own.";

const std::vector<Case> kCases = {
    {"x_across_par1_at_a_shared_marker", "X", 1650000, 40, kBothPar1Ends},
    {"chrx_across_par1_in_the_output", "chrX", 1650000, 41, kBothPar1Ends},
    {"numbered_23_across_par1", "23", 1650000, 40, kBothPar1Ends},
    {"x_away_from_the_pars", "X", 20000000, 40, ""},
    {"autosome_at_the_same_positions", "20", 1650000, 40, ""},
};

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
    std::string advice = c.advice;
    // A panel-only marker is decoded only once the model has run.
    EXPECT_EQ(run.out.find("HMM computations completed") != std::string::npos, c.panel_marker == 41) << run.out;
    const std::size_t slot = advice.find("{}");
    if (slot != std::string::npos) advice.replace(slot, 2, c.chrom);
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

}  // namespace
