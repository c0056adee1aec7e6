#include "utils/PseudoAutosomal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const kTail =
    ", where male samples change ploidy: impute the pseudo-autosomal part as a region of its own.";

TEST(PseudoAutosomalAdvice, OnlyWhereARegionOfXCrossesABoundary) {
    struct Case {
        GenomicRange region;
        std::string crossed;  // empty: no advice
    };
    const std::vector<Case> cases = {
        {{"X", 2600000, 2700000}, "the end of PAR1 in GRCh37 (2699520)"},
        {{"chrX", 2699520, 2699521}, "the end of PAR1 in GRCh37 (2699520)"},
        {{"23", 2700000, 2800000}, "the end of PAR1 in GRCh38 (2781479)"},
        {{"X", 2500000, 3000000}, "the end of PAR1 in GRCh37 (2699520), the end of PAR1 in GRCh38 (2781479)"},
        {{"X", 154900000, 155000000}, "the start of PAR2 in GRCh37 (154931044)"},
        {{"X", 155260560, 155701383}, "the end of PAR2 in GRCh37 (155260560), the start of PAR2 in GRCh38 (155701383)"},
        {{"X", 156000000, 156100000}, "the end of PAR2 in GRCh38 (156030895)"},
        {{"X", 0, 70000}, "the start of PAR1 in GRCh37 (60001), the start of PAR1 in GRCh38 (10001)"},
        // Inside a PAR, or wholly outside one, nothing changes.
        {{"X", 60001, 2699520}, ""},
        {{"X", 2781480, 154931043}, ""},
        {{"X", 2699521, 2700000}, ""},
        {{"X", 155000000, 155260560}, ""},
        {{"X", 156030896, 2147483647}, ""},
        // Another chromosome at the same positions.
        {{"20", 2600000, 2800000}, ""},
        {{"chr23X", 2600000, 2800000}, ""},
        {{"x", 2600000, 2800000}, ""},
        {{"Y", 2600000, 2800000}, ""},
    };
    for (const Case& c : cases) {
        // The region imputed as it is buffered, as where the buffer adds nothing.
        const std::string advice = pseudoAutosomalAdvice(c.region, c.region);
        if (c.crossed.empty()) {
            EXPECT_EQ(advice, "") << c.region.to_string();
        } else {
            EXPECT_EQ(advice, " The region [" + c.region.to_string() + "] crosses " + c.crossed + kTail);
        }
    }
}

TEST(PseudoAutosomalAdvice, WholeChromosomeCrossesEveryBoundary) {
    const GenomicRange whole{"chr23", 0, 2147483647};
    const std::string advice = pseudoAutosomalAdvice(whole, whole);
    for (const char* position : {"60001", "2699520", "154931044", "155260560", "10001", "2781479", "155701383",
                                 "156030895"})
        EXPECT_NE(advice.find(std::string("(") + position + ")"), std::string::npos) << position;
}

// Where only the buffer reaches across a boundary, the region itself needs no cut: the buffer is
// kept on its side. The build is not known, so a region that crosses a boundary of one build
// while its buffer crosses one of the other gets both.
TEST(PseudoAutosomalAdvice, BufferAloneAcrossABoundaryIsKeptOnTheRegionsSide) {
    struct Case {
        GenomicRange imputed;
        GenomicRange buffered;
        std::string advice;
    };
    const std::string change = ", where male samples change ploidy";
    const std::string keep_one = ": keep the buffer on the region's side of that boundary, with a smaller --b or with "
                                 "--buffer-region.";
    const std::vector<Case> cases = {
        // Past PAR1 in GRCh37, inside it in GRCh38, with the default 250 kb buffer reaching across both ends.
        {{"X", 2699521, 2781479},
         {"X", 2449521, 3031479},
         " The buffered region [X:2449521-3031479] crosses the end of PAR1 in GRCh37 (2699520), the end of PAR1 in "
         "GRCh38 (2781479)" + change + ", but the region [X:2699521-2781479] does not: keep the buffer on the region's "
         "side of these boundaries, with a smaller --b or with --buffer-region."},
        {{"chrX", 2900000, 3000000},
         {"chrX", 2650000, 3250000},
         " The buffered region [chrX:2650000-3250000] crosses the end of PAR1 in GRCh37 (2699520), the end of PAR1 in "
         "GRCh38 (2781479)" + change + ", but the region [chrX:2900000-3000000] does not: keep the buffer on the "
         "region's side of these boundaries, with a smaller --b or with --buffer-region."},
        // Inside PAR1, with the buffer reaching out of it.
        {{"X", 1000000, 2500000},
         {"X", 750000, 2750000},
         " The buffered region [X:750000-2750000] crosses the end of PAR1 in GRCh37 (2699520)" + change +
             ", but the region [X:1000000-2500000] does not" + keep_one},
        // Across the end of PAR1 in GRCh38 only, past it in GRCh37 with the buffer reaching back.
        {{"X", 2750000, 2950000},
         {"X", 2500000, 3200000},
         " The region [X:2750000-2950000] crosses the end of PAR1 in GRCh38 (2781479)" + std::string(kTail) +
             " Its buffered region [X:2500000-3200000] also crosses the end of PAR1 in GRCh37 (2699520)" + keep_one},
        // A region that crosses every boundary its buffer does.
        {{"X", 2600000, 2800000},
         {"X", 2350000, 3050000},
         " The region [X:2350000-3050000] crosses the end of PAR1 in GRCh37 (2699520), the end of PAR1 in GRCh38 "
         "(2781479)" + std::string(kTail)},
        // A buffer that stays on one side says nothing.
        {{"X", 2800000, 3000000}, {"X", 2781480, 3250000}, ""},
        {{"20", 2699521, 3000000}, {"20", 2449521, 3250000}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pseudoAutosomalAdvice(c.imputed, c.buffered), c.advice) << c.imputed.to_string();
}

}  // namespace
