#include "utils/RunOutputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

void write(const std::string& path) { std::ofstream(path) << "an output cut short\n"; }

// A remover that records what it is asked to remove and removes it.
std::vector<std::string> g_asked;
int recordingRemover(const char* path) {
    g_asked.emplace_back(path);
    return ::unlink(path);
}

// A remover that refuses the first file it is given, as a read-only file system would.
int refusingFirst(const char* path) {
    g_asked.emplace_back(path);
    if (g_asked.size() == 1) {
        errno = EROFS;
        return -1;
    }
    return ::unlink(path);
}

TEST(RunOutputs, RemovesTheFilesAddedAndOnlyThose) {
    testsupport::TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const std::string list = dir.file("out.targ_only_variants.gz");
    const std::string other = dir.file("earlier.vcf.gz");
    for (const std::string& path : {out, list, other}) write(path);

    RunOutputs outputs;
    outputs.add(out);
    outputs.add(list);
    outputs.add(dir.path() + "/./out.vcf.gz");  // the same file again
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(list));
    EXPECT_TRUE(exists(other));

    // The files are forgotten once removed: a file of the same name made later stays.
    write(out);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_TRUE(exists(out));
}

// Removing one name of a file leaves its bytes under any other: the file is emptied first.
TEST(RunOutputs, EmptiesAFileThatHasAnotherName) {
    testsupport::TempDir dir;
    const std::string out = dir.file("out.bcf");
    const std::string other = dir.file("kept.bcf");
    write(out);
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);

    RunOutputs outputs;
    outputs.add(out);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_FALSE(exists(out));
    struct stat info {};
    ASSERT_EQ(stat(other.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_nlink, 1u);
}

TEST(RunOutputs, LeavesWhatIsNotARegularFile) {
    testsupport::TempDir dir;
    const std::string pipe = dir.file("pipe.vcf");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const std::string folder = dir.file("folder.bcf");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string null_link = dir.file("null.vcf.gz");
    ASSERT_EQ(symlink("/dev/null", null_link.c_str()), 0);

    g_asked.clear();
    RunOutputs outputs(recordingRemover);
    for (const std::string& path : {pipe, folder, null_link, std::string("/dev/null"), dir.file("absent.bgen")})
        outputs.add(path);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_EQ(g_asked, std::vector<std::string>{});
    for (const std::string& path : {pipe, folder, null_link}) EXPECT_TRUE(exists(path)) << path;
    struct stat info {};
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// Through a symbolic link the output lies in the file the link leads to: that file goes.
TEST(RunOutputs, FollowsALinkToTheFileThatHoldsTheOutput) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("store").c_str(), 0755), 0);
    const std::string file = dir.file("store/out.bcf");
    write(file);
    const std::string link = dir.file("out.bcf");
    ASSERT_EQ(symlink("store/out.bcf", link.c_str()), 0);

    RunOutputs outputs;
    outputs.add(link);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_FALSE(exists(file));
}

// A file gone already is no failure; a path that now names another file is not the run's.
TEST(RunOutputs, LeavesAFileThatReplacedTheOneOpened) {
    testsupport::TempDir dir;
    const std::string gone = dir.file("gone.vcf");
    const std::string replaced = dir.file("replaced.vcf");
    write(gone);
    write(replaced);

    RunOutputs outputs;
    outputs.add(gone);
    outputs.add(replaced);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    const std::string other = dir.file("other.vcf");
    write(other);
    ASSERT_EQ(rename(other.c_str(), replaced.c_str()), 0);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_TRUE(exists(replaced));
}

// A file moved into the output's place after the look at the path and before it is opened for
// emptying is no longer the run's: it keeps its bytes and its name.
std::string g_replacement;
int replacingOpener(const char* path, int flags) {
    if (!g_replacement.empty() && ::rename(g_replacement.c_str(), path) != 0) return -1;
    g_replacement.clear();
    return ::open(path, flags);
}

TEST(RunOutputs, LeavesAFileThatReplacedTheOneOpenedWhileBeingEmptied) {
    testsupport::TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    write(out);
    g_replacement = dir.file("other.vcf.gz");
    std::ofstream(g_replacement) << "another file's records\n";
    g_asked.clear();
    RunOutputs outputs(recordingRemover, replacingOpener);
    outputs.add(out);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_TRUE(g_replacement.empty()) << "the file was not replaced";
    EXPECT_EQ(g_asked, std::vector<std::string>{});
    std::ifstream kept(out);
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "another file's records");
}

// A file made anew in a listed file's place and opened again is the output from then on.
TEST(RunOutputs, FileMadeAnewAndAddedAgainIsRemoved) {
    testsupport::TempDir dir;
    const std::string out = dir.file("out.bgen");
    write(out);
    g_asked.clear();
    RunOutputs outputs(recordingRemover);
    outputs.add(out);
    write(dir.file("new.bgen"));  // made while the first is there: another inode
    ASSERT_EQ(rename(dir.file("new.bgen").c_str(), out.c_str()), 0);
    outputs.add(out);
    EXPECT_TRUE(outputs.removeAll().empty());
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(g_asked.size(), 1u);
}

TEST(RunOutputs, NamesEachFileThatCouldNotBeRemovedAndGoesOn) {
    testsupport::TempDir dir;
    const std::string first = dir.file("out.vcf.gz");
    const std::string second = dir.file("copy.gz");
    write(first);
    write(second);

    g_asked.clear();
    RunOutputs outputs(refusingFirst);
    outputs.add(first);
    outputs.add(second);
    EXPECT_EQ(outputs.removeAll(),
              std::vector<std::string>{"Could not remove the incomplete output [" + first + "]: Read-only file system."});
    EXPECT_EQ(g_asked.size(), 2u);
    EXPECT_TRUE(exists(first));
    EXPECT_FALSE(exists(second));
}

}  // namespace
