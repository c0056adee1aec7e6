// Runs the panel converter on small VCF/BCF panels and reads the panel and index it writes
// back with the program's own readers.

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelFile.h"
#include "io/zelk/PanelIO.h"
#include "io/zelk/Selection.h"
#include "utils/GenomicRange.h"

#include "io/zelk/ZelkTestSupport.h"
#include "support/TestSupport.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using testsupport::Record;
namespace fs = boost::filesystem;

// Twenty diploid samples give 40 haplotypes. Both the expected summary line "5 markers x 40
// haplotypes" and each row comparison depend on this value.
constexpr int kHaplotypes = 40;

// Produces S0 … S19, one name per pair of haplotypes. The error messages below name S0, S1 and S2
// by this order, so haplotypes 2h and 2h+1 belong to sample S(h).
std::vector<std::string> samples() {
    std::vector<std::string> names;
    for (int s = 0; s < kHaplotypes / 2; ++s) names.push_back("S" + std::to_string(s));
    return names;
}

// Turns a list of ALT-carrying haplotype numbers into a 0/1 vector of length 40; each number must
// lie in 0..39. For example, {5} gives 40 zeros with a 1 at index 5.
std::vector<int> carriers(const std::vector<int>& alt_haplotypes) {
    std::vector<int> alleles(kHaplotypes, 0);
    for (const int h : alt_haplotypes) alleles[h] = 1;
    return alleles;
}

// Produces haplotypes 0, step, 2*step, … below 40. every(4) gives 10 carriers and every(1) gives
// all 40.
std::vector<int> every(int step) {
    std::vector<int> hs;
    for (int h = 0; h < kHaplotypes; h += step) hs.push_back(h);
    return hs;
}

// The record written to the input, the 40 alleles the panel must hold for it, and the coding byte
// expected before its block.
struct Site {
    Record record;
    std::vector<int> alleles;
    std::uint8_t code;  // the coding the converter has to choose
};

// Bit sets take 5 bytes: one ALT carrier is shorter as an index, two are not.
std::vector<Site> sites() {
    // Builds the allele vector once, so the VCF genotypes and the expected row come from the same
    // data.
    const auto site = [](std::uint32_t pos, const std::string& id, const std::string& ref, const std::string& alt,
                         const std::vector<int>& alt_haplotypes, std::uint8_t code) {
        const std::vector<int> alleles = carriers(alt_haplotypes);
        return Site{Record{pos, ref, alt, testsupport::phased(alleles), id}, alleles, code};
    };
    // rs1 and rs1b share position 100 with different ALT alleles, so both must be kept. The record
    // at 200 has "." as its id and no carriers. rs4 is an insertion carried by every haplotype.
    // rs1b, rs3 and rs4 give "3 as bit sets", and rs1 and the record at 200 give "2 as indices".
    return {
        site(100, "rs1", "A", "C", {5}, zelk::io::kIndicesCoded),
        site(100, "rs1b", "A", "G", {0, 39}, zelk::io::kBitsetCoded),
        site(200, ".", "G", "T", {}, zelk::io::kIndicesCoded),
        site(300, "rs3", "T", "C", every(4), zelk::io::kBitsetCoded),
        site(400, "rs4", "C", "CA", every(1), zelk::io::kBitsetCoded),
    };
}

// Keeps the records in site order, which is the order the panel is read back in.
std::vector<Record> records_of(const std::vector<Site>& s) {
    std::vector<Record> records;
    for (const Site& site : s) records.push_back(site.record);
    return records;
}

// Renders row r as a 40-character 0/1 string, so a mismatch shows as readable text in the failure
// output.
std::string row_text(const Bitmatrix& m, std::uint64_t r) {
    std::string text;
    for (std::uint64_t h = 0; h < kHaplotypes; ++h) text += m.get(r, h) ? '1' : '0';
    return text;
}

// Renders the expected alleles the same way, so the two strings compare position by position.
std::string alleles_text(const std::vector<int>& alleles) {
    std::string text;
    for (const int a : alleles) text += a ? '1' : '0';
    return text;
}

// Wraps the binary path and each argument in single quotes, so paths pass to the shell as single
// words.
testsupport::RunResult convert(const std::vector<std::string>& args) {
    std::string command = "'" ZELK_CONVERT "'";
    for (const std::string& a : args) command += " '" + a + "'";
    return testsupport::run_shell(command);
}

class ConverterTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(ConverterTest, PanelAndIndexHoldEveryMarker) {
    const std::vector<Site> all = sites();
    // Holds the output bytes of the previous extension. It is empty on the first pass, so no
    // comparison happens then.
    std::string previous_output;
    // Compressed VCF text, plain VCF text and BCF each take their own reading path.
    for (const std::string extension : {".vcf.gz", ".vcf", ".bcf"}) {
        SCOPED_TRACE(extension);
        // Names are built per extension, so each pass writes fresh input and output files.
        const std::string input = dir.file("panel" + extension);
        const std::string output = dir.file("panel" + extension + ".zelk");
        testsupport::write_vcf(input, samples(), records_of(all));
        const auto run = convert({input, output});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // The converter reports on standard output how many markers it coded each way.
        EXPECT_NE(run.out.find("5 markers x 40 haplotypes (3 as bit sets, 2 as indices)"), std::string::npos)
            << run.out;

        // The reads share one file position, so they must go in order: header, sample identifiers,
        // then each marker's identifying data followed by its block.
        zelk::io::PanelFile file(output);
        zelk::Header header;
        zelk::io::readHeader(file.get(), header);
        EXPECT_EQ(header.n_haplotypes, 40u);
        EXPECT_EQ(header.n_markers, 5u);
        EXPECT_EQ(header.chromosome, "20");
        EXPECT_EQ(zelk::io::read_sample_identifiers(file.get(), header), samples());
        Bitmatrix matrix;
        // One row per marker; row i is filled by the read in pass i.
        matrix.allocate(5, kHaplotypes);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Record& r = all[i].record;
            // The marker header reads "id pos ref alt", for example "rs1 100 A C".
            EXPECT_EQ(zelk::io::read_snp(file.get(), header).getMarkerHeader(),
                      r.id + " " + std::to_string(r.pos) + " " + r.ref + " " + r.alt);
            // Reads the coding byte, then steps back one byte, so the block reader starts at the
            // coding byte. Without the step back, it would begin one byte late.
            EXPECT_EQ(zelk::io::read_le<std::uint8_t>(file.get(), "code"), all[i].code) << r.id;
            ASSERT_EQ(std::fseek(file.get(), -1, SEEK_CUR), 0);
            zelk::io::read_data_block_bitmatrix(file.get(), header, matrix, i);
            EXPECT_EQ(row_text(matrix, i), alleles_text(all[i].alleles)) << r.id;
        }
        // Nothing may follow the fifth block.
        EXPECT_EQ(std::fgetc(file.get()), EOF);

        // The index leads to the same records.
        std::uint32_t n_samples = 0;
        std::vector<std::string> ids;
        std::vector<MarkerInfo> markers;
        // 20:1-1000 covers positions 100 to 400, so every marker is selected.
        const GenomicRange region("20", 1, 1000);
        // Reads the sample count, sample ids and marker list through the index file written next
        // to the panel.
        zelk::index::process_selection_markers_index(output, output + ".idx", region, n_samples, ids, markers);
        ASSERT_EQ(markers.size(), all.size());
        Bitmatrix shared;
        shared.allocate(5, kHaplotypes);
        // Fills shared with one row per selected marker, in marker order, by way of the offsets in
        // the index.
        zelk::index::process_selection_data_at_genotype_pos(output, output + ".idx", region, markers, shared);
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(markers[i].id, all[i].record.id);
            EXPECT_EQ(row_text(shared, i), alleles_text(all[i].alleles)) << markers[i].id;
        }

        // Every input form gives the same panel.
        const std::string bytes = zelktest::read_bytes(output);
        // Compares each pass with the one before: .vcf with .vcf.gz, then .bcf with .vcf. Together
        // these show all three inputs give equal bytes.
        if (!previous_output.empty()) {
            EXPECT_EQ(bytes, previous_output);
        }
        previous_output = bytes;
    }
}

TEST_F(ConverterTest, ARegionKeepsItsMarkersOnly) {
    struct Case {
        const char* name;
        std::string region;
        std::string chromosome;
        std::vector<std::string> ids;
    };
    // 20:150-350 holds positions 200 and 300. 20:100-200 includes both ends, so it keeps both
    // markers at 100 and the one at 200. A region with no markers, or on a chromosome the panel
    // lacks, still converts successfully to an empty panel.
    const std::vector<Case> cases = {
        {"inner region", "20:150-350", "20", {".", "rs3"}},
        {"both ends included", "20:100-200", "20", {"rs1", "rs1b", "."}},
        {"no marker inside", "20:5000-6000", "20", {}},
        {"a chromosome the panel does not have", "21", "21", {}},
    };
    for (const std::string extension : {".vcf.gz", ".bcf"}) {
        const std::string input = dir.file("panel" + extension);
        testsupport::write_vcf(input, samples(), records_of(sites()));
        for (const Case& c : cases) {
            SCOPED_TRACE(extension + ", " + c.name);
            // Every case writes to the same output name, overwriting the previous case's panel.
            const std::string output = dir.file("region.zelk");
            const auto run = convert({input, output, "--region", c.region});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            std::uint32_t n_samples = 0;
            std::vector<std::string> ids;
            std::vector<MarkerInfo> markers;
            // A range from 0 to 4000000 on the case's chromosome lists every marker the panel
            // holds, so listed equals exactly what the region kept.
            zelk::index::process_selection_markers_index(output, output + ".idx", GenomicRange(c.chromosome, 0, 4000000),
                                                         n_samples, ids, markers);
            // All 20 samples are kept even when no marker is.
            EXPECT_EQ(n_samples, 20u);
            std::vector<std::string> listed;
            for (const MarkerInfo& m : markers) listed.push_back(m.id);
            EXPECT_EQ(listed, c.ids);
        }
    }
}

TEST_F(ConverterTest, PanelsItCannotConvert) {
    const std::vector<int> plain = carriers({1});
    // Builds a record at 20:500 whose genotype values are given directly, for the cases where one
    // sample is at fault.
    const auto with_gt = [](std::vector<int32_t> gt) { return Record{500, "A", "C", gt, "bad"}; };
    std::vector<int32_t> haploid = testsupport::phased(plain);
    // Sample S0 has only one allele: its second value is vector_end, and its first carries no
    // phase flag, as a lone allele does in BCF's encoding.
    haploid[1] = testsupport::vector_end();
    haploid[0] = testsupport::allele_unphased(0);
    std::vector<int32_t> unphased = testsupport::phased(plain);
    // Value 3 is the second allele of S1 (haplotypes 2 and 3), so the error names S1.
    unphased[3] = testsupport::allele_unphased(0);
    std::vector<int32_t> missing = testsupport::phased(plain);
    // Value 2 is the first allele of S1, so the missing allele is reported for S1.
    missing[2] = testsupport::allele_missing();
    std::vector<int32_t> third_allele = testsupport::phased(plain);
    // Value 4 is the first allele of S2, set to allele 2 although the record has only one ALT.
    third_allele[4] = testsupport::allele_unphased(2);
    const Record good = sites()[0].record;
    // A record at 21:50 makes the input hold two chromosomes.
    Record other_chromosome = good;
    other_chromosome.chrom = "21";
    other_chromosome.pos = 50;
    Record earlier = good;
    // Position 50 after 100 on the same chromosome makes the records unsorted.
    earlier.pos = 50;

    struct Case {
        const char* name;
        std::vector<Record> records;
        std::string message;
        // Whether write_vcf indexes the input; only the unsorted case sets it to false.
        bool indexed;
    };
    const std::vector<Case> cases = {
        {"more than two alleles", {good, Record{500, "A", "C,G", testsupport::phased(plain), "m"}},
         "the record at 20:500 has 3 alleles: only biallelic records can be converted", true},
        {"a haploid sample", {good, with_gt(haploid)},
         "sample S0 is not diploid at 20:500: the own format holds diploid panels only, so give such a panel to "
         "vantral as VCF/BCF",
         true},
        {"an unphased sample", {good, with_gt(unphased)}, "sample S1 is not phased at 20:500", true},
        {"a missing allele", {good, with_gt(missing)}, "sample S1 has a missing allele at 20:500", true},
        {"an allele beyond ALT", {good, with_gt(third_allele)}, "sample S2 has allele 2 at 20:500", true},
        {"two chromosomes", {good, other_chromosome},
         "records of more than one chromosome (20, 21): a panel holds one; give --region", true},
        {"a marker twice", {good, good}, "the marker rs1 A C appears twice at 20:100", true},
        {"unsorted records", {good, earlier}, "the records are not sorted by position at 20:50", false},
    };
    for (const std::string extension : {".vcf.gz", ".bcf"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(extension + ", " + c.name);
            const std::string input = dir.file("bad" + extension);
            const std::string output = dir.file("bad.zelk");
            testsupport::write_vcf(input, samples(), c.records, c.indexed, {"20", "21"});
            const auto run = convert({input, output});
            EXPECT_EQ(run.exit_code, 1);
            // Only the multiallelic error carries the bcftools hint, appended before the newline.
            EXPECT_EQ(run.err, "zelk_convert: error: " + c.message + (c.name == std::string("more than two alleles")
                                                                        ? " (bcftools view -m2 -M2 keeps them)\n"
                                                                        : "\n"));
            // A failed conversion leaves neither a panel nor an index behind.
            EXPECT_FALSE(fs::exists(output));
            EXPECT_FALSE(fs::exists(output + ".idx"));
        }
    }

    // A record of haploid samples only (males on X), which a VCF text gives sample by sample
    // and a BCF as one value a sample.
    const std::string diploid_only =
        ": the own format holds diploid panels only, so give such a panel to vantral as VCF/BCF\n";
    const Record all_haploid{500, "A", "C", testsupport::phased(std::vector<int>(samples().size(), 0), 1), "hap"};
    for (const std::string extension : {".vcf.gz", ".bcf"}) {
        SCOPED_TRACE(extension + ", every sample haploid");
        const std::string input = dir.file("haploid" + extension);
        testsupport::write_vcf(input, samples(), {good, all_haploid});
        const auto run = convert({input, dir.file("haploid.zelk")});
        EXPECT_EQ(run.exit_code, 1);
        // BCF reports the whole record, while VCF text reports the first sample, S0. Both messages
        // end with the same diploid-only text.
        EXPECT_EQ(run.err, std::string("zelk_convert: error: ") +
                               (extension == ".bcf" ? "the record at 20:500 does not give two alleles for every sample"
                                                    : "sample S0 is not diploid at 20:500") +
                               diploid_only);
    }

    // With only one argument, the converter prints the usage line and exits with 1, even though
    // that input file was never written.
    const auto usage = convert({dir.file("only-one-argument.vcf.gz")});
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_NE(usage.err.find("Usage: zelk_convert IN.vcf.gz|IN.bcf OUT.zelk [--region CHR[:A-B]]"), std::string::npos);
}

}  // namespace
