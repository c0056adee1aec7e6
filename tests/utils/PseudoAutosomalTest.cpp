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
        const std::string advice = pseudoAutosomalAdvice(c.region);
        if (c.crossed.empty()) {
            EXPECT_EQ(advice, "") << c.region.to_string();
        } else {
            EXPECT_EQ(advice, " The region [" + c.region.to_string() + "] crosses " + c.crossed + kTail);
        }
    }
}

TEST(PseudoAutosomalAdvice, WholeChromosomeCrossesEveryBoundary) {
    const std::string advice = pseudoAutosomalAdvice({"chr23", 0, 2147483647});
    for (const char* position : {"60001", "2699520", "154931044", "155260560", "10001", "2781479", "155701383",
                                 "156030895"})
        EXPECT_NE(advice.find(std::string("(") + position + ")"), std::string::npos) << position;
}

}  // namespace
