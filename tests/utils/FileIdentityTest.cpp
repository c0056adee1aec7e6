/*
 * Checks sameOutputFile, which tells whether two paths would write into one file. The fixture
 * spells one file in different ways through ".", "..", doubled slashes, a hard link, a directory
 * symlink, a dangling symlink and a symlink loop. Every pair is checked in both orders, and
 * relative paths are resolved against the working directory.
 */
#include "utils/FileIdentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

// Outputs of one run: which pairs of paths would end up writing one file.
TEST(SameOutputFile, AnySpellingOfOneFileExistingOrNot) {
    testsupport::TempDir dir;
    const std::string d = dir.path();
    // The directory's last component lets a case reach it again through "/../".
    const std::string folder = d.substr(d.rfind('/') + 1);
    std::ofstream(dir.file("old.vcf.gz")) << "x";
    // hard.log is a hard link to old.vcf.gz, so both names refer to one existing file.
    ASSERT_EQ(link(dir.file("old.vcf.gz").c_str(), dir.file("hard.log").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("alias").c_str()), 0);
    // A link to a file not there yet: writing through it creates sub/new.gz.
    ASSERT_EQ(symlink("sub/new.gz", dir.file("dangling.gz").c_str()), 0);
    // loop1 and loop2 point at each other, so neither resolves to a file.
    ASSERT_EQ(symlink("loop2", dir.file("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", dir.file("loop2").c_str()), 0);

    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Device paths are expected to be different even when spelled alike, and a path that exists
    // never matches one that does not.
    const std::vector<Case> cases = {
        {dir.file("old.vcf.gz"), d + "/./old.vcf.gz", true},
        {dir.file("old.vcf.gz"), dir.file("hard.log"), true},
        {dir.file("new.vcf.gz"), dir.file("new.vcf.gz"), true},
        {dir.file("new.vcf.gz"), d + "//sub/../new.vcf.gz", true},
        {dir.file("new.vcf.gz"), d + "/../" + folder + "/new.vcf.gz", true},
        {dir.file("sub/a.log"), dir.file("alias/a.log"), true},
        {dir.file("dangling.gz"), dir.file("sub/new.gz"), true},
        {dir.file("dangling.gz"), dir.file("alias/new.gz"), true},
        {dir.file("missing/x.gz"), d + "/missing/./x.gz", true},  // nothing can be made there anyway
        {dir.file("new.vcf.gz"), dir.file("new.vcf"), false},
        {dir.file("old.vcf.gz"), dir.file("new.vcf.gz"), false},   // one exists, the other does not
        {dir.file("sub/a.log"), dir.file("a.log"), false},
        {dir.file("loop1"), dir.file("loop2"), false},
        {"/dev/null", "/dev/null", false},  // a device takes every output
        {"/dev/full", "/dev/../dev/full", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sameOutputFile(c.a, c.b), c.same) << c.a << " / " << c.b;
        // The swapped call checks that the answer does not depend on argument order.
        EXPECT_EQ(sameOutputFile(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST(SameOutputFile, RelativePathsAgainstTheWorkingFolder) {
    testsupport::TempDir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // Both results are taken while the working directory is the temporary one, and the directory
    // is restored before any expectation is checked.
    const bool same = sameOutputFile("out.vcf", dir.file("out.vcf"));
    const bool other = sameOutputFile("out.vcf", "./sub/out.vcf");
    ASSERT_EQ(chdir(here), 0);
    EXPECT_TRUE(same);
    EXPECT_FALSE(other);
}

}  // namespace
