/*
 * Checks the StringUtils helpers reached through `stb` (token splitting, file extensions, region
 * parsing and number printing) together with the GenomicRange constructor. Table-driven and
 * parameterized suites pin down exact outputs and the exact text of each error, so a change to a
 * message or to an edge case shows up here.
 */
#include "utils/StringUtils.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "utils/GenomicRange.h"

namespace {

struct SplitCase {
    std::string text;
    uint32_t max_tokens;
    std::vector<std::string> tokens;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsAtBlanksAndTabs) {
    const SplitCase& c = GetParam();
    // The vector starts non-empty, so an equal result shows that split replaces the tokens rather
    // than appending to them.
    std::vector<std::string> tokens = {"left over"};
    // The returned count must match the tokens kept, including when max_tokens cuts the list
    // short.
    const int n = stb.split(c.text, tokens, " \t", c.max_tokens);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(n, static_cast<int>(c.tokens.size()));
}

// Text that is empty gives one empty token, while text of blanks only gives none. A max_tokens of
// 2 keeps "x" and "y" of three, and 0 keeps nothing. A trailing '\r' never joins the last token.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{"x  y\t\tz", 100, {"x", "y", "z"}}, SplitCase{"x y z", 2, {"x", "y"}},
                      SplitCase{"x y\r", 100, {"x", "y"}}, SplitCase{"", 100, {""}}, SplitCase{"   ", 100, {}},
                      SplitCase{"\tlead trail\t", 100, {"lead", "trail"}}, SplitCase{"x y", 0, {}}));

TEST(FindExtension, TableOfPaths) {
    // A dot before a slash, a dot at the very end, or a tail holding '-' gives no extension. Case
    // is kept as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ref.vcf.gz", "gz"}, {"out.bgen", "bgen"}, {"data.old/panel", ""}, {"name.", ""},
        {"noextension", ""},  {"a.b-c", ""},        {"x.VCF", "VCF"},
    };
    for (const auto& [path, extension] : cases) EXPECT_EQ(stb.findExtension(path), extension) << path;
}

TEST(FindAllButExtension, DropsTheLastExtensionOnly) {
    EXPECT_EQ(stb.findAllButExtension("out.vcf.gz"), "out.vcf");
    EXPECT_EQ(stb.findAllButExtension("out.bgen"), "out");
    EXPECT_EQ(stb.findAllButExtension("out"), "out");
}

// `fails` picks which branch compares `expected`: the printed range, or the exception message.
struct RangeCase {
    std::string text;
    std::string expected;  // the range as text, or the error message
    bool fails;
};

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangeTest, ParsesOrNamesTheFault) {
    const RangeCase& c = GetParam();
    if (!c.fails) {
        EXPECT_EQ(stb.parse_range(c.text).to_string(), c.expected);
        return;
    }
    try {
        stb.parse_range(c.text);
        FAIL() << "no error for " << c.text;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.expected);
    }
}

// A chromosome alone spans 0 to 2147483647, and an omitted start or end takes 0 or 2147483647. A
// leading '+' is accepted, while commas, a unit suffix or a leading blank are rejected with the
// position and region named. A start equal to the end is a valid range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRangeTest,
    ::testing::Values(RangeCase{"20", "20:0-2147483647", false}, RangeCase{"20:100-200", "20:100-200", false},
                      RangeCase{"20:100-", "20:100-2147483647", false}, RangeCase{"20:-200", "20:0-200", false},
                      RangeCase{"20:-", "20:0-2147483647", false},
                      RangeCase{"20:100x-200", "Position [100x] of region [20:100x-200] is not a whole number.", true},
                      RangeCase{"20:1,100,000-1200000",
                                "Position [1,100,000] of region [20:1,100,000-1200000] is not a whole number.", true},
                      RangeCase{"20:1-2M", "Position [2M] of region [20:1-2M] is not a whole number.", true},
                      RangeCase{"20: 5-9", "Position [ 5] of region [20: 5-9] is not a whole number.", true},
                      RangeCase{"20:+5-9", "20:5-9", false},
                      RangeCase{"20:5-5", "20:5-5", false}, RangeCase{"20:100", "spec=\"20:100\"", true},
                      RangeCase{"", "spec=\"\"", true}, RangeCase{"20:200-100", "Region [20:200-100] ends before it starts: its end 100 lies before its start 200.", true},
                      RangeCase{"20:5--3", "Region [20:5--3] ends before it starts: its end -3 lies before its start 5.", true}, RangeCase{"20:a-5", "stoi", true}));

// Positions past 2147483647 throw std::out_of_range, not invalid_argument. In "chrX:-2147483648"
// the dash leaves the start empty, so the end 2147483648 is the one named.
TEST(ParseRange, PositionBeyondTheLargestIsNamedWithItsRegion) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"20:1-99999999999", "99999999999"},
        {"20:2147483648-", "2147483648"},
        {"chrX:-2147483648", "2147483648"},
        {"20:99999999999999999999-1", "99999999999999999999"},
    };
    for (const auto& [region, position] : cases) {
        try {
            stb.parse_range(region);
            ADD_FAILURE() << "no error for " << region;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), "Position [" + position + "] of region [" + region +
                                                 "] is out of range: positions run from 0 to 2147483647.");
        }
    }
    // The largest position itself is a position.
    EXPECT_EQ(stb.parse_range("20:2147483647-2147483647").to_string(), "20:2147483647-2147483647");
}

// The constructor gives the same message as parse_range for an end before its start. It also
// accepts an end past the parse limit, and to_string prints it unsigned.
TEST(GenomicRange, RejectsEndBeforeStartAndPrintsUnsigned) {
    try {
        GenomicRange("20", 6, 5);
        FAIL() << "no error for an end before the start";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Region [20:6-5] ends before it starts: its end 5 lies before its start 6.");
    }
    EXPECT_EQ(GenomicRange("chrX", 5, 4294967295u).to_string(), "chrX:5-4294967295");
}

TEST(Str, DefaultAndFixedForms) {
    EXPECT_EQ(stb.str(1234.5678), "1234.57");
    EXPECT_EQ(stb.str(0.5), "0.5");
    EXPECT_EQ(stb.str(12.345), "12.345");
    EXPECT_EQ(stb.str(1.0, 2), "1.00");
    EXPECT_EQ(stb.str(static_cast<unsigned long>(18446744073709551615ul)), "18446744073709551615");
    EXPECT_EQ(stb.str(-3), "-3");
}

}  // namespace
