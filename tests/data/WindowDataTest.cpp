/*
 * Checks how WindowData derives its sample and haplotype counts from sample names and ploidies,
 * each time on a fresh object built from a default ArgumentsParser and an EmptyWindow. The panel
 * test calls setPanelSamples and then setPanelPloidy on the same object, so the second call has to
 * replace the diploid defaults of the first while leaving the names alone. The target test sets
 * target_ploidy before setTargetSamples, so the haplotype count is checked against the ploidy in
 * force at that call.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"

namespace {

// Both panel roads set the panel's samples diploid, and the VCF/BCF road then fixes each
// sample's ploidy at the panel's first record: every count follows from the ploidies.
TEST(WindowData, PanelCountsFollowEachSamplesPloidy) {
    struct Case {
        std::vector<int> ploidy;
        int haploid;
        int diploid;
        int haplotypes;
    };
    // In the last case three samples of ploidy 1 and two of ploidy 2 give 3 haploid, 2 diploid and
    // 3·1 + 2·2 = 7 haplotypes; the empty case checks that every count stays at zero.
    const std::vector<Case> cases = {
        {{}, 0, 0, 0}, {{2, 2, 2}, 0, 3, 6}, {{1, 1}, 2, 0, 2}, {{2, 1, 2, 1, 1}, 3, 2, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ploidy.size()) + " samples, " + std::to_string(c.haploid) + " haploid");
        const ArgumentsParser params;
        WindowData w(params, EmptyWindow{});
        std::vector<std::string> names;
        for (std::size_t s = 0; s < c.ploidy.size(); ++s) names.push_back("R" + std::to_string(s));

        w.setPanelSamples(names);
        EXPECT_EQ(w.ref_sample_names, names);
        EXPECT_EQ(w.n_ref_samples, static_cast<int>(names.size()));
        EXPECT_EQ(w.ref_ploidy, std::vector<int>(names.size(), 2));
        EXPECT_EQ(w.n_ref_haploid, 0);
        EXPECT_EQ(w.n_ref_diploid, w.n_ref_samples);
        EXPECT_EQ(w.n_ref_haps, 2 * w.n_ref_samples);

        // The ploidy vector is as long as the names, and replacing the ploidies must not touch
        // ref_sample_names.
        w.setPanelPloidy(c.ploidy);
        EXPECT_EQ(w.ref_ploidy, c.ploidy);
        EXPECT_EQ(w.n_ref_haploid, c.haploid);
        EXPECT_EQ(w.n_ref_diploid, c.diploid);
        EXPECT_EQ(w.n_ref_haps, c.haplotypes);
        EXPECT_EQ(w.ref_sample_names, names);
    }
}

TEST(WindowData, TargetHaplotypesAreTheSamplesTimesTheTargetPloidy) {
    const std::vector<std::string> names = {"T1", "T2", "T3"};
    for (const int ploidy : {1, 2}) {
        SCOPED_TRACE("ploidy " + std::to_string(ploidy));
        const ArgumentsParser params;
        WindowData w(params, EmptyWindow{});
        w.target_ploidy = ploidy;
        w.setTargetSamples(names);
        EXPECT_EQ(w.targ_sample_names, names);
        EXPECT_EQ(w.n_targ_samples, 3);
        EXPECT_EQ(w.n_targ_haps, 3 * ploidy);
    }
}

}  // namespace
