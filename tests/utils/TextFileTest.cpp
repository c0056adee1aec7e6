#include "utils/TextFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

std::string raw_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_all(const std::string& path) {
    InputFile in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(TextFile, GzipPathsByLastExtension) {
    EXPECT_TRUE(isGzipPath("map.txt.gz"));
    EXPECT_TRUE(isGzipPath("gz"));
    EXPECT_FALSE(isGzipPath("map.gz.txt"));
    EXPECT_FALSE(isGzipPath("map.GZ"));
    EXPECT_FALSE(isGzipPath("mapgz"));
}

TEST(TextFile, GzipRoundTripWritesACompleteGzipFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("list.txt.gz");
    {
        OutputFile out;
        ASSERT_TRUE(out.open(path));
        out << "chr rsid pos ref alt\n" << "20 rs7 12345 A G\n";
        out.close();
        EXPECT_FALSE(out.opened);
    }  // destroyed after close: not closed twice
    const std::string bytes = raw_bytes(path);
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
    EXPECT_EQ(bytes[3], 0);                        // no name, no comment
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // modification time 0
    EXPECT_EQ(read_all(path), (std::vector<std::string>{"chr rsid pos ref alt", "20 rs7 12345 A G"}));
    EXPECT_EQ(testsupport::read_lines(path), read_all(path));  // an outside reader agrees
}

TEST(TextFile, PlainFileIsWrittenAsItIsAndTruncated) {
    testsupport::TempDir dir;
    const std::string path = dir.file("plain.gz.txt");
    {
        std::ofstream old(path);
        old << "old content that is longer than the new one\n";
    }
    OutputFile out;
    ASSERT_TRUE(out.open(path));
    out << "new\n";
    out.close();
    EXPECT_EQ(raw_bytes(path), "new\n");
}

// Opened for a regular file only: a named pipe without a reader is refused at once instead of
// holding the open, and so are a device and a folder; each is left as it was. A regular file,
// also behind a link, is truncated as by a plain open.
TEST(TextFile, RegularFileOnlyRefusesWhatIsNoRegularFileWithoutWaiting) {
    testsupport::TempDir dir;
    const std::string pipe = dir.file("pipe.gz");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const std::string folder = dir.file("folder.gz");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string& path : {pipe, folder, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        OutputFile out;
        EXPECT_FALSE(out.open(path, FileWriter::Kind::RegularOnly));
        out << "discarded\n";
        out.close();
    }
    struct stat info {};
    ASSERT_EQ(stat(pipe.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    const std::string file = dir.file("list.txt");
    std::ofstream(file) << "an older and longer list\n";
    const std::string link = dir.file("link.txt");
    ASSERT_EQ(symlink("list.txt", link.c_str()), 0);
    OutputFile out;
    ASSERT_TRUE(out.open(link, FileWriter::Kind::RegularOnly));
    out << "new\n";
    EXPECT_TRUE(out.close());
    EXPECT_EQ(raw_bytes(file), "new\n");
}

TEST(TextFile, GzipOutputIsTruncatedToo) {
    testsupport::TempDir dir;
    const std::string path = dir.file("twice.gz");
    for (const char* text : {"first line\nsecond line\n", "only\n"}) {
        OutputFile out;
        ASSERT_TRUE(out.open(path));
        out << text;
    }  // the destructor closes what is still open
    EXPECT_EQ(read_all(path), std::vector<std::string>{"only"});
}

TEST(TextFile, OpenInMissingDirectoryFailsAndDiscards) {
    testsupport::TempDir dir;
    for (const std::string name : {"missing/list.gz", "missing/list.txt"}) {
        OutputFile out;
        EXPECT_FALSE(out.open(dir.file(name)));
        out << "discarded\n";
        EXPECT_FALSE(out.good());
        out.close();
    }
}

// A file that stops taking data: the writer goes on to the end (no hang in the compressor's
// closing loop), failed() turns true once the file refused a write, and close() says so with
// the system's reason.
TEST(TextFile, FullDeviceIsReportedAndNeverHangs) {
    for (const std::string name : {"full.txt.gz", "full.txt"}) {
        SCOPED_TRACE(name);
        testsupport::TempDir dir;
        const std::string path = dir.file(name);
        ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
        OutputFile out;
        ASSERT_TRUE(out.open(path));
        EXPECT_FALSE(out.failed());
        int lines = 0;
        // About 1 MB of text that compresses poorly enough to leave the compressor many times.
        for (; lines < 100000 && !out.failed(); ++lines) out << lines * 2654435761u << " x " << lines << "\n";
        EXPECT_TRUE(out.failed());
        EXPECT_LT(lines, 100000);  // the writer could stop early
        for (int i = 0; i < 1000; ++i) out << "more after the failure\n";  // dropped, not waited on
        EXPECT_FALSE(out.close());
        EXPECT_EQ(out.reason(), "No space left on device");
        EXPECT_FALSE(out.opened);
    }
}

TEST(TextFile, FullDeviceFoundAtCloseForASmallFile) {
    // The little text stays in the stream's buffers until the close writes it.
    for (const std::string name : {"small.gz", "small.txt"}) {
        testsupport::TempDir dir;
        const std::string path = dir.file(name);
        ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
        OutputFile out;
        ASSERT_TRUE(out.open(path));
        out << "chr rsid pos ref alt\n";
        EXPECT_FALSE(out.close()) << name;
        EXPECT_EQ(out.reason(), "No space left on device") << name;
    }
}

TEST(TextFile, CloseReportsSuccess) {
    testsupport::TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir.file("fine.gz")));
    out << "line\n";
    EXPECT_TRUE(out.close());
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.reason(), "");
    EXPECT_EQ(read_all(dir.file("fine.gz")), std::vector<std::string>{"line"});
}

TEST(TextFile, MissingInputReportsThroughItsFile) {
    testsupport::TempDir dir;
    for (const std::string name : {"absent.gz", "absent.txt"}) {
        InputFile in(dir.file(name));
        EXPECT_FALSE(in.file.is_open());
        std::string line;
        EXPECT_FALSE(std::getline(in, line));
    }
}

TEST(TextFile, CorruptGzipStopsReadingWithoutCrash) {
    testsupport::TempDir dir;
    const std::string path = dir.file("corrupt.gz");
    {
        std::ofstream out(path, std::ios::binary);
        out << "\x1f\x8b\x08\x00this is not deflate data";
    }
    InputFile in(path);
    std::string line;
    int lines = 0;
    try {
        while (std::getline(in, line)) ++lines;
    } catch (const std::exception&) {
        // The stream library may report corrupt data as an exception instead of a failed state.
    }
    EXPECT_EQ(lines, 0);
}

}  // namespace
