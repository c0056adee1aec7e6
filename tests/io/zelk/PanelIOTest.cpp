// The panel file's field readers: the header, the identifier block and the identifying data
// of a record, and where a file cut at any byte stops them. The data blocks are read in
// PanelDataBlockTest.cpp.
#include "io/zelk/PanelIO.h"

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"
#include "utils/Exception.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using zelktest::error_of;
using zelktest::kSkipPastEnd;
using zelktest::row_bytes;
using zelkwriter::PanelWriter;

// A panel of 5 haplotypes (2 samples; the fifth haplotype belongs to none) with identifiers
// and two records, one of each coding.
void write_small_panel(const std::string& path) {
    // Bit sets are read most significant bit first: 0xA8 is 10101000, so haplotypes 0, 2 and 4
    // carry the first allele, and the carriers 1 and 3 of the second record give the row byte 0x50
    // (01010000) checked below.
    PanelWriter w(path);
    const std::vector<std::string> ids = {"s0", "samp1"};
    w.header("20", 5, &ids);
    w.identifying("rs1", 100, "A", "CT");
    const std::uint8_t bits[] = {0xA8};  // haplotypes 0, 2 and 4
    w.bitset_block(bits, 1);
    w.identifying("rs2", 200, "G", "T");
    const std::uint32_t indices[] = {1, 3};
    w.indices_block(indices, 2);
    w.close();
}

// Every field of that panel in file order, with the message a file cut inside it gives when
// the records' blocks are read into a row and when they are skipped.
struct Field {
    // Bytes the field takes in the file; the sizes, summed in order, give each field's first byte.
    std::size_t size;
    // Message when the blocks are read into a matrix row.
    std::string into_row;
    // Message when the blocks are skipped with ignore_data_block.
    std::string skipped;
};

std::vector<Field> small_panel_fields() {
    // Most fields fail the same way on both paths; only the size and payload of the data blocks
    // differ.
    const auto both = [](std::size_t size, const std::string& message) { return Field{size, message, message}; };
    // Magic, haplotype count, marker count, chromosome length and its 2 bytes "20", and the ids
    // flag take 24 bytes; then each of the 5 / 2 = 2 samples has a 2-byte length and its name,
    // "s0" (2 bytes) and "samp1" (5 bytes).
    std::vector<Field> fields = {
        both(11, "Error reading magic number."),
        both(4, "Error reading number of haplotypes."),
        both(4, "Error reading number of markers."),
        both(2, "Error reading chromosome size."),
        both(2, "Error reading sample in marker."),
        both(1, "Error contains ids flag."),
        both(2, "Error reading identifier size in samples."),
        both(2, "Error reading sample in marker."),
        both(2, "Error reading identifier size in samples."),
        both(5, "Error reading sample in marker."),
    };
    // Arguments are the byte lengths of name, ref and alt; each string follows a 1-byte length,
    // the position takes 4 bytes and the block code 1 byte.
    const auto identifying = [&](std::size_t name, std::size_t ref, std::size_t alt) {
        fields.push_back(both(1, "Error reading number of name snp in marker."));
        fields.push_back(both(name, "Error reading name in marker."));
        fields.push_back(both(4, "Error reading pos in marker."));
        fields.push_back(both(1, "Error reading number of ref in marker."));
        fields.push_back(both(ref, "Error reading ref in marker."));
        fields.push_back(both(1, "Error reading number of alt in marker."));
        fields.push_back(both(alt, "Error reading alt in marker."));
        fields.push_back(both(1, "Error code in marker."));
    };
    // "rs1", "A", "CT".
    identifying(3, 1, 2);
    // Both paths read the block's 4-byte size, but only the read into a row names the coding in
    // its message.
    fields.push_back({4, "Error reading size for marker (bitset coded).", "Error reading size for marker."});
    // The 1-byte bit set of 5 haplotypes; skipping it past the cut end gives kSkipPastEnd rather
    // than a read error.
    fields.push_back({1, "Error reading data for marker (blocks coded).", kSkipPastEnd});
    // "rs2", "G", "T".
    identifying(3, 1, 1);
    fields.push_back({4, "Error reading size for marker (indices coded).", "Error reading size for marker."});
    // Two carrier indices of 4 bytes each.
    fields.push_back({8, "Error reading data for marker (indices coded).", kSkipPastEnd});
    return fields;
}

// Reads the whole small panel; `into_row` chooses how the blocks are taken.
void read_small_panel(const std::string& path, bool into_row, zelk::Header& header, std::vector<std::string>& ids,
                      Bitmatrix& matrix) {
    zelk::io::PanelFile file(path);
    zelk::io::readHeader(file.get(), header);
    if (into_row) {
        // Only this path builds the identifier list itself; the other fills a list already sized
        // to the sample count, 5 / 2 = 2.
        ids = zelk::io::read_sample_identifiers(file.get(), header);
    } else {
        ids.assign(header.n_haplotypes / 2, "");
        zelk::io::read_sample_identifier_block(file.get(), header, ids);
    }
    // Record r goes into matrix row r, so the matrix needs at least two rows.
    for (std::uint64_t r = 0; r < 2; ++r) {
        std::string name, ref, alt;
        std::uint32_t pos = 0;
        EXPECT_TRUE(zelk::io::read_snp_identifying_data(file.get(), header, name, pos, ref, alt));
        if (into_row)
            zelk::io::read_data_block_bitmatrix(file.get(), header, matrix, r);
        else
            zelk::io::ignore_data_block(file.get(), header);
    }
}

// A cut at each byte offset, from 0 up to one before the file's length, must stop the reader with
// the message of the field that offset lies in, on both reading paths.
TEST(PanelReaders, ACutAtEveryByteNamesTheFieldItFallsIn) {
    testsupport::TempDir dir;
    const std::string full_path = dir.file("full.zelk");
    write_small_panel(full_path);
    const std::string bytes = zelktest::read_bytes(full_path);
    const std::vector<Field> fields = small_panel_fields();

    std::size_t field_start = 0;
    for (const Field& field : fields) {
        // A cut at field_start keeps none of the field's bytes, and one at field_start + size - 1
        // all but its last; both belong to this field.
        for (std::size_t cut = field_start; cut < field_start + field.size; ++cut) {
            SCOPED_TRACE("file cut after " + std::to_string(cut) + " bytes");
            const std::string path = dir.file("cut.zelk");
            zelktest::write_bytes(path, bytes.substr(0, cut));
            for (const bool into_row : {true, false}) {
                zelk::Header header;
                std::vector<std::string> ids;
                Bitmatrix matrix;
                // 2 rows for the two records, 5 columns for the 5 haplotypes.
                matrix.allocate(2, 5);
                EXPECT_EQ(error_of<Exception>([&] { read_small_panel(path, into_row, header, ids, matrix); }),
                          into_row ? field.into_row : field.skipped);
            }
        }
        field_start += field.size;
    }
    // Without this the table could leave bytes at the file's end untested.
    ASSERT_EQ(field_start, bytes.size()) << "the field table does not describe the whole file";

    // The whole file must read without error on both paths and give back every value that was
    // written.
    for (const bool into_row : {true, false}) {
        zelk::Header header;
        std::vector<std::string> ids;
        Bitmatrix matrix;
        matrix.allocate(2, 5);
        read_small_panel(full_path, into_row, header, ids, matrix);
        EXPECT_EQ(header.version, "v1.1.4.ZELK");
        EXPECT_EQ(header.n_haplotypes, 5u);
        EXPECT_EQ(header.n_markers, 2u);
        EXPECT_EQ(header.chromosome, "20");
        EXPECT_TRUE(header.contains_ids);
        EXPECT_EQ(ids, (std::vector<std::string>{"s0", "samp1"}));
        if (into_row) {
            EXPECT_EQ(row_bytes(matrix, 0), std::vector<std::uint8_t>{0xA8});
            EXPECT_EQ(row_bytes(matrix, 1), std::vector<std::uint8_t>{0x50});
        }
    }
}

TEST(PanelReaders, Magic) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string magic;
        std::string message;
        std::string version;  // the header's version afterwards
    };
    const std::vector<Case> cases = {
        {"this format", "v1.1.4.ZELK", "<no error>", "v1.1.4.ZELK"},
        {"another version", "v1.2.0.ZELK", "File is not an ZELK file.", "v1.2.0.ZELK"},
        {"a zero byte inside", std::string("v1.1.4\0ZELK", 11), "File is not an ZELK file.", "v1.1.4"},
        {"case matters", "V1.1.4.ZELK", "File is not an ZELK file.", "V1.1.4.ZELK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("magic.zelk");
        PanelWriter w(path);
        // The header is written with the case's magic in place of the format's own.
        w.header("20", 2, nullptr, 0, c.magic);
        w.close();
        zelk::io::PanelFile file(path);
        zelk::Header header;
        EXPECT_EQ(error_of<Exception>([&] { zelk::io::readHeader(file.get(), header); }), c.message);
        // The version is kept as read even when it is refused; with the zero byte the string stops
        // at "v1.1.4".
        EXPECT_EQ(header.version, c.version);
    }
    // An empty file and one 10 bytes long both end inside the 11-byte magic.
    for (const std::string& short_file : {std::string(), std::string("v1.1.4.ZEL")}) {
        const std::string path = dir.file("short.zelk");
        zelktest::write_bytes(path, short_file);
        zelk::io::PanelFile file(path);
        zelk::Header header;
        EXPECT_EQ(error_of<Exception>([&] { zelk::io::readHeader(file.get(), header); }), "Error reading magic number.");
    }
    zelk::Header header;
    // A null stream is refused before any field is read.
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::readHeader(nullptr, header); }), "Error reading header.");
}

// A default header has no haplotypes, no markers and no ids, with chromosome "1" and version
// "v1.2.0.ZELK".
TEST(PanelReaders, HeaderDefaults) {
    const zelk::Header header;
    EXPECT_EQ(header.n_haplotypes, 0u);
    EXPECT_EQ(header.n_markers, 0u);
    EXPECT_EQ(header.chromosome, "1");
    EXPECT_EQ(header.version, "v1.2.0.ZELK");
    EXPECT_FALSE(header.contains_ids);
}

TEST(PanelReaders, IdentifierBlockFollowsTheHaplotypeCount) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string chromosome;
        std::uint32_t n_haplotypes;
        bool ids_flag;
        std::vector<std::string> written;  // identifiers in the file
        std::vector<std::string> expected;
    };
    // The block holds n_haplotypes / 2 identifiers: none for 1 or 0 haplotypes even with the flag
    // set, 3 for 7, and without the flag the reader gives 5 / 2 = 2 empty names.
    const std::vector<Case> cases = {
        {"empty chromosome name", "", 4, true, {"a", "b"}, {"a", "b"}},
        {"flag set, one haplotype: no block", "20", 1, true, {}, {}},
        {"flag set, no haplotype", "20", 0, true, {}, {}},
        {"odd count: the last haplotype has no sample", "20", 7, true, {"a", "", "c"}, {"a", "", "c"}},
        {"no identifiers: empty names", "20", 5, false, {}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("ids.zelk");
        PanelWriter w(path);
        if (c.ids_flag) {
            w.header(c.chromosome, c.n_haplotypes, &c.written);
        } else {
            w.header(c.chromosome, c.n_haplotypes, nullptr);
        }
        // A record after the block shows where reading the identifiers left the stream.
        w.identifying("first", 42, "A", "C");
        w.close();

        zelk::io::PanelFile file(path);
        zelk::Header header;
        zelk::io::readHeader(file.get(), header);
        EXPECT_EQ(header.chromosome, c.chromosome);
        EXPECT_EQ(header.contains_ids, c.ids_flag);
        EXPECT_EQ(zelk::io::read_sample_identifiers(file.get(), header), c.expected);
        // The stream stands at the first record.
        EXPECT_EQ(zelk::io::read_snp(file.get(), header).getMarkerID(), "42_A_C");
    }
}

TEST(PanelReaders, ReadSnpGivesAReferenceOnlyMarkerNamedAfterTheRecord) {
    testsupport::TempDir dir;
    const std::string path = dir.file("snp.zelk");
    PanelWriter w(path);
    w.header("20", 2, nullptr);
    // Edge values: an empty name, the largest 32-bit position, a 255-character ref and an empty
    // alt.
    w.identifying("", 4294967295u, std::string(255, 'A'), "");
    w.close();
    zelk::io::PanelFile file(path);
    zelk::Header header;
    zelk::io::readHeader(file.get(), header);
    const MarkerInfo m = zelk::io::read_snp(file.get(), header);
    // read_snp gives type 0 and takes id, position and alleles from the record.
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.pos, 4294967295u);
    EXPECT_EQ(m.ref, std::string(255, 'A'));
    EXPECT_EQ(m.alt, "");
}

// A named pipe would make the open wait for a writer: nothing but a regular file is opened.
TEST(PanelFile, AnythingButARegularFileIsRefusedBeforeItIsOpened) {
    testsupport::TempDir dir;
    const std::string directory = dir.file("directory.zelk");
    // A directory and a named pipe, each with the panel file's extension.
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    const std::string pipe = dir.file("pipe.zelk");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::PanelFile file(directory); }),
              "The reference panel [" + directory + "] is a directory, not a file.");
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::PanelFile file(pipe); }),
              "The reference panel [" + pipe + "] is a named pipe, not a file.");
    // A path that does not exist gets past the type check and fails at the open.
    EXPECT_EQ(error_of<Exception>([&] { zelk::io::PanelFile file(dir.file("missing.zelk")); }),
              "Error opening " + dir.file("missing.zelk") + ".");
}

}  // namespace
