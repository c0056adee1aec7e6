/*
 * Tests zelk::View and the selection listing against panels that zelkwriter::write_panel writes
 * into a fresh temporary directory for each test. Construction is expected to read the file's
 * metadata, header and sample identifiers and then stop at the first record. After that,
 * read_variant and ignore_genotype_data_block must alternate, with the view's state switching
 * between e_ReadyForData and e_ReadyForVariant. A query built from the `.idx` file that
 * createIndex writes moves the view to the first marker of a region. The listing tests capture
 * standard output and compare it row by row.
 */
#include "io/zelk/View.h"

#include "io/zelk/IndexBuilder.h"
#include "io/zelk/Selection.h"
#include "utils/Exception.h"
#include "utils/GenomicRange.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zelktest::error_of;

// Three markers over `n_haplotypes` haplotypes; the second has an empty name.
zelkwriter::Panel small_panel(std::uint32_t n_haplotypes, bool with_ids) {
    // The panel gets one identifier per two haplotypes, and the list is filled even when with_ids
    // is false; the construction test expects the view to report no identifiers in that case.
    zelkwriter::Panel panel;
    panel.n_haplotypes = n_haplotypes;
    panel.with_ids = with_ids;
    for (std::uint32_t s = 0; s < n_haplotypes / 2; ++s) panel.ids.push_back("id" + std::to_string(s));
    // The markers use both codings, Bitset and Indices, so reading them goes through each coding.
    panel.markers = {{"rs1", 100, "A", "C", {0}, zelkwriter::Marker::Coding::Bitset},
                     {"", 200, "G", "T", {1}, zelkwriter::Marker::Coding::Indices},
                     {"rs3", 300, "T", "TA", {}, zelkwriter::Marker::Coding::Bitset}};
    return panel;
}

class ViewTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Members are built in declaration order, so `dir` already exists when `path` is formed inside
    // it.
    std::string path = dir.file("panel.zelk");
};

TEST_F(ViewTest, ConstructionRecordsTheFileAndStopsAtTheFirstRecord) {
    struct Case {
        const char* name;
        std::uint32_t n_haplotypes;
        bool with_ids;
    };
    // With 8000 haplotypes the file passes 1000 bytes, so only its first 1000 bytes are kept; for
    // a short file `substr(0, 1000)` returns the whole file.
    const std::vector<Case> cases = {
        {"a file shorter than 1000 bytes, with identifiers", 6, true},
        {"a file longer than 1000 bytes", 8000, true},
        {"no identifiers", 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zelkwriter::Panel panel = small_panel(c.n_haplotypes, c.with_ids);
        // The returned offsets are where each record starts; a freshly built view must sit at
        // offsets[0].
        const std::vector<std::uint64_t> offsets = zelkwriter::write_panel(path, panel);
        const std::string bytes = zelktest::read_bytes(path);

        const auto view = zelk::View::create(path);
        EXPECT_EQ(view->file_metadata().filename, path);
        EXPECT_EQ(view->file_metadata().file_size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(view->file_metadata().last_write_time,
                  static_cast<std::int64_t>(boost::filesystem::last_write_time(path)));
        const auto& first = view->file_metadata().first_1000_bytes;
        EXPECT_EQ(std::string(first.begin(), first.end()), bytes.substr(0, 1000));
        EXPECT_EQ(view->number_of_haps(), c.n_haplotypes);
        EXPECT_EQ(view->number_of_variants(), 3u);
        EXPECT_EQ(view->header().chromosome, "20");
        EXPECT_EQ(view->has_sample_identifiers(), c.with_ids);
        EXPECT_EQ(view->sample_identifiers(), c.with_ids ? panel.ids : std::vector<std::string>{});
        EXPECT_EQ(view->state(), zelk::View::e_ReadyForVariant);
        EXPECT_EQ(view->current_file_position(), offsets[0]);
    }
}

TEST_F(ViewTest, StepsRecordByRecord) {
    const std::vector<std::uint64_t> offsets = zelkwriter::write_panel(path, small_panel(6, true));
    zelk::View view(path);
    std::string name;
    std::uint32_t position = 0;
    std::vector<std::string> alleles(2);
    // The second marker has an empty name, so its expected text starts with a space.
    const std::vector<std::string> expected = {"rs1 100 A C", " 200 G T", "rs3 300 T TA"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(view.read_variant(name, position, alleles));
        EXPECT_EQ(view.state(), zelk::View::e_ReadyForData);
        EXPECT_EQ(name + " " + std::to_string(position) + " " + alleles[0] + " " + alleles[1], expected[i]);
        view.ignore_genotype_data_block();
        EXPECT_EQ(view.state(), zelk::View::e_ReadyForVariant);
        // After the last record the position equals the file size, so the file ends right after
        // the third block.
        EXPECT_EQ(view.current_file_position(), i + 1 < 3 ? offsets[i + 1] : zelktest::read_bytes(path).size());
    }
}

TEST_F(ViewTest, StepsOutOfTurnStopTheProcess) {
    zelkwriter::write_panel(path, small_panel(6, true));
    // Both blocks must end the process on the state assertion: the first skips a data block before
    // any variant has been read, and the second reads two variants without consuming the data in
    // between.
    EXPECT_DEATH(
        {
            zelk::View view(path);
            view.ignore_genotype_data_block();
        },
        "src/io/zelk/View.*m_state == e_ReadyForData");
    EXPECT_DEATH(
        {
            zelk::View view(path);
            std::string name;
            std::uint32_t position = 0;
            std::vector<std::string> alleles(2);
            view.read_variant(name, position, alleles);
            view.read_variant(name, position, alleles);
        },
        "src/io/zelk/View.*m_state == e_ReadyForVariant");
}

TEST_F(ViewTest, AQueryMovesToTheFirstMarkerOfItsRegion) {
    const std::vector<std::uint64_t> offsets = zelkwriter::write_panel(path, small_panel(6, true));
    // The index is written to `path + ".idx"`, which the queries below open.
    zelk::index::createIndex(path);
    struct Case {
        const char* name;
        GenomicRange region;
        std::size_t count;
        std::uint64_t position;
    };
    // Region 150–1000 holds the markers at 200 and 300, so the count is 2 and the view moves to
    // offsets[1]; region 400–500 holds none, so the count is 0 and the view stays at offsets[0].
    const std::vector<Case> cases = {
        {"from the second marker", GenomicRange("20", 150, 1000), 2, offsets[1]},
        {"no marker: the view stays at the first record", GenomicRange("20", 400, 500), 0, offsets[0]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::View view(path);
        view.set_query(zelk::index::create_index_query(path + ".idx", c.region));
        EXPECT_EQ(view.number_of_variants(), c.count);
        EXPECT_EQ(view.current_file_position(), c.position);
        EXPECT_EQ(view.state(), zelk::View::e_ReadyForVariant);
    }
}

TEST_F(ViewTest, AMissingFileFailsWithTheFileSystemError) {
    const std::string missing = dir.file("missing.zelk");
    // Any std::exception is accepted, but its message has to name the missing path.
    const std::string message = error_of<std::exception>([&] { zelk::View view(missing); });
    EXPECT_NE(message.find(missing), std::string::npos) << message;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline yields no empty final line after a trailing newline, so the output's last line break
    // adds no row.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(ViewTest, ListingOfARegion) {
    zelkwriter::write_panel(path, small_panel(6, false));
    zelk::index::createIndex(path);
    struct Case {
        const char* name;
        GenomicRange region;
        std::vector<std::string> rows;
    };
    // The region 100–250 takes in the markers at 100 and 200; the unnamed marker is listed as ".".
    const std::vector<Case> cases = {
        {"two markers, one without a name", GenomicRange("20", 100, 250),
         {"rs1\t100\t2\tA\tC", ".\t200\t2\tG\tT", "# success, total 2 variants."}},
        {"no marker", GenomicRange("20", 400, 500), {"# success, total 0 variants."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        zelk::index::process_selection(path, c.region, true);
        const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStdout());
        // The two lines before the rows are the timestamped start line and the column header.
        ASSERT_EQ(lines.size(), 2 + c.rows.size());
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(# query retrival started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
            << lines[0];
        EXPECT_EQ(lines[1], "alternate_ids\tposition\tfirst_allele\talternative_alleles");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.rows);
    }

    ::testing::internal::CaptureStdout();
    // With the last argument false, the same selection must print nothing.
    zelk::index::process_selection(path, GenomicRange("20", 100, 250), false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(ViewTest, ListingErrorsBecomeExceptionsOfTheSameMessage) {
    zelkwriter::write_panel(path, small_panel(6, false));
    // No index is built in this test, so opening `path + ".idx"` fails.
    const std::string expected = "Could not open the index file \"" + path + ".idx\"";
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { zelk::index::process_selection_unsafe(path, path + ".idx", GenomicRange("20", 1, 9), true); }),
              expected);
    // process_selection must turn the std::invalid_argument from process_selection_unsafe into an
    // Exception that carries the same text.
    EXPECT_EQ(error_of<Exception>([&] { zelk::index::process_selection(path, GenomicRange("20", 1, 9), true); }),
              expected);
}

}  // namespace
