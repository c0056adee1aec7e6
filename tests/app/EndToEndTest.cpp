// Whole runs of the built binary on small fixtures; the output files are read back with htslib.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "RunFixture.h"
#include "support/TestSupport.h"

namespace {

using apptest::OutRecord;
using apptest::RunFixture;
using testsupport::plus;
using testsupport::run_vantral;

// Turns one encoded GT value into its allele index and drops the phase bit, so genotypes can be
// compared whatever encoding wrote them.
int allele_of(int32_t code) { return bcf_gt_allele(code); }

// Tests whether v lies within 0.001 of a whole multiple of step, measured in units of step. For
// example, 0.1234 with step 1e-4 scales to 1234.0 and passes, while about 0.12345 scales to about
// 1234.5 and fails. Callers use it to bound the number of decimals written; the tolerance absorbs
// float rounding.
bool is_multiple(float v, float step) {
    const double scaled = static_cast<double>(v) / step;
    return std::fabs(scaled - std::round(scaled)) < 1e-3;
}

// Runs with VCF.GZ output and checks the header, the sample list, every record's fields, and how
// well the imputed genotypes match the fixture's truth.
TEST(EndToEnd, VcfGzRecordsHeaderAndGenotypes) {
    RunFixture f;
    const std::string out = f.dir.file("out.vcf.gz");
    const auto run = run_vantral(f.args(out));
    ASSERT_EQ(run.exit_code, 0) << run.out;

    std::vector<std::string> header, samples;
    const std::vector<OutRecord> records = apptest::read_output(out, &header, &samples);
    // The library's own lines come first; then ours in this order.
    std::vector<std::string> ours;
    // Lines starting with ##fileformat or ##FILTER are skipped, so only the nine lines the run
    // adds remain.
    for (const std::string& line : header)
        if (line.rfind("##fileformat", 0) != 0 && line.rfind("##FILTER", 0) != 0) ours.push_back(line);
    ASSERT_EQ(ours.size(), 9u);
    EXPECT_EQ(ours[0].rfind("##fileDate=", 0), 0u);
    EXPECT_EQ(ours[1], "##source=Vantral v1.1.4");
    EXPECT_EQ(ours[2], "##contig=<ID=20>");
    EXPECT_EQ(ours[3], "##FPLOIDY=2");
    EXPECT_EQ(ours[4], "##INFO=<ID=IMP,Number=0,Type=Flag,Description=\"Imputed marker\">");
    EXPECT_EQ(ours[5], "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Estimated allele frequency\">");
    EXPECT_EQ(ours[6], "##INFO=<ID=INFO,Number=1,Type=Float,Description=\"Dorvex info score\">");
    EXPECT_EQ(ours[7], "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Phased genotypes\">");
    EXPECT_EQ(ours[8], "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Genotype dosage\">");
    EXPECT_EQ(samples, apptest::sample_names("T", RunFixture::n_targ_samples));

    // Markers 20..60 of the panel lie in 20:1100000-1300000, plus the target-only marker.
    ASSERT_EQ(records.size(), 42u);
    // Maps each panel position back to its marker index, so an output record can be matched to the
    // fixture's alleles and truth.
    std::map<uint32_t, int> marker_at;
    for (int m = 0; m < RunFixture::n_markers; ++m) marker_at[f.panel.positions[m]] = m;
    int imputed = 0, copy_agree = 0, agree = 0, calls = 0;
    for (const OutRecord& r : records) {
        EXPECT_EQ(r.chrom, "20");
        ASSERT_EQ(r.gt.size(), 2u * RunFixture::n_targ_samples);
        ASSERT_EQ(r.ds.size(), static_cast<std::size_t>(RunFixture::n_targ_samples));
        EXPECT_TRUE(r.gp.empty());
        // AF must be written with at most four decimals and INFO with at most three.
        EXPECT_TRUE(is_multiple(r.af, 1e-4f)) << r.af;
        ASSERT_TRUE(r.has_info);
        EXPECT_TRUE(is_multiple(r.info, 1e-3f)) << r.info;
        // Every odd index, the second allele of a sample, must carry the phase bit; even indices
        // are exempt.
        for (std::size_t i = 0; i < r.gt.size(); ++i) EXPECT_TRUE(bcf_gt_is_phased(r.gt[i]) || i % 2 == 0);
        // The target-only marker comes through as typed rather than imputed, with the target's own
        // ID and alleles. Its expected AF of 0.1 equals one ALT allele among the five targets' ten
        // haplotypes.
        if (r.pos == RunFixture::targ_only_pos) {
            EXPECT_FALSE(r.imp);
            EXPECT_EQ(r.id, "only1");
            EXPECT_EQ(r.ref + r.alt, "TA");
            EXPECT_EQ(allele_of(r.gt[0]), 1);
            EXPECT_EQ(r.info, 1.0f);
            EXPECT_EQ(r.af, 0.1f);
            continue;
        }
        ASSERT_TRUE(marker_at.count(r.pos)) << r.pos;
        const int m = marker_at[r.pos];
        EXPECT_EQ(r.ref, f.panel.refs[m]);
        EXPECT_EQ(r.alt, f.panel.alts[m]);
        // The test expects every fourth panel marker to be typed in the targets; all other markers
        // must carry the IMP flag.
        const bool typed = m % 4 == 0;
        EXPECT_EQ(r.imp, !typed) << r.pos;
        EXPECT_EQ(r.id, "rs" + std::to_string(r.pos));  // a shared marker is named as in the panel
        for (int s = 0; s < RunFixture::n_targ_samples; ++s) {
            const int a0 = allele_of(r.gt[2 * s]), a1 = allele_of(r.gt[2 * s + 1]);
            // Typed genotypes must come back exactly, with the dosage equal to the ALT allele
            // count; for example, 0|1 gives 1.0.
            if (typed) {
                EXPECT_EQ(a0, f.truth(s, 0, m));
                EXPECT_EQ(a1, f.truth(s, 1, m));
                EXPECT_EQ(r.ds[s], static_cast<float>(a0 + a1));
            } else {
                // Imputed dosages have at most three decimals and lie in [0, 2].
                EXPECT_TRUE(is_multiple(r.ds[s], 1e-3f));
                EXPECT_GE(r.ds[s], 0.0f);
                EXPECT_LE(r.ds[s], 2.0f);
                const bool same = a0 == f.truth(s, 0, m) && a1 == f.truth(s, 1, m);
                // Agreement for the last target sample is counted on its own, while the other
                // samples are pooled into agree and calls.
                if (s == RunFixture::n_targ_samples - 1) {
                    copy_agree += same;
                } else {
                    agree += same;
                    ++calls;
                }
            }
        }
        if (typed) {
            EXPECT_EQ(r.info, 1.0f);
        }
        imputed += !typed;
    }
    // Markers 20 to 60 are 41 markers, and 11 of them are multiples of 4 (20, 24, …, 60). That
    // leaves 41 − 11 = 30 imputed markers.
    EXPECT_EQ(imputed, 30);
    EXPECT_EQ(copy_agree, imputed);       // a copy of a panel sample comes back exactly
    // The integer threshold is 80% of calls. For four samples over 30 imputed markers that is 120
    // calls, so agree must exceed 96.
    EXPECT_GT(agree, calls * 8 / 10);     // mosaics of the panel's founders mostly do

    // The side list is named after the output with its .gz removed and ".targ_only_variants.gz"
    // appended. It holds a header and one line per target-only marker.
    const std::vector<std::string> listed = testsupport::read_lines(f.dir.file("out.vcf.targ_only_variants.gz"));
    EXPECT_EQ(listed, (std::vector<std::string>{"chr rsid pos ref alt", "20 only1 1202500 T A"}));
}

// Checks the console report: two marker-count lines, the sample and ploidy summary, the
// target-only notice, progress in 20% steps, and the closing lines.
TEST(EndToEnd, ConsoleReportsTheWindowAndTheEnd) {
    RunFixture f;
    const auto run = run_vantral(f.args(f.dir.file("out.bcf")));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    for (const std::string& line : std::vector<std::string>{"\n    Markers\t(ref/both/targ)\t[41/11/1]\n", "\n    Samples\t(ref/targ)\t[24/5]\n",
          "\n    Ploidy\t(ref/targ)\t[N_rd=24, N_rh=0] [N_td=5, N_th=0]\n",
          "\n    Markers\t(ref/both/targ)\t[80/20/1]\n",
          "There are [1/1] markers in the [buffered/imputed] region not present in the reference panel.",
          "  * HMM computations [20%]\r  * HMM computations [40%]\r  * HMM computations [60%]\r"
          "  * HMM computations [80%]\r  * HMM computations [100%]\r  * HMM computations completed\n",
          "Imputation step completed. BCF file written (Compressed)\n", "\nOutput file\t\t[" + f.dir.file("out.bcf") + "]\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    EXPECT_NE(run.out.find("\nEnded: "), std::string::npos);
    // The region from 1,100,000 to 1,300,000 is 200,000 bp, reported as 0.20 Mb.
    EXPECT_NE(run.out.find("\n    Imputation region\t\t[1100000-1300000] [0.20Mb, 0.20cM]\n"), std::string::npos);
}

TEST(EndToEnd, TargetOnlyMarkersOfTheBufferAreCountedAndListed) {
    // Two more target-only markers lie in the buffer, one on each side of the region.
    RunFixture f(".bcf", false, true, {1002500, 1402500});
    // With BGEN output, the side list takes the name with the whole extension removed:
    // out.targ_only_variants.gz.
    const auto run = run_vantral(f.args(f.dir.file("out.bgen")));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The warning gives the target-only count as [buffered/imputed]: three markers in the buffered
    // window, of which one lies in the region itself.
    EXPECT_NE(run.out.find("WARNING: \x1b[0mThere are [3/1] markers in the [buffered/imputed] region not present in the "
                           "reference panel.\nThis could indicate problems with the strand or non matching ref/alt alleles "
                           "with the reference panel.\nPlease double check that these variants are not present in the "
                           "reference panel.\nWriting file: [" +
                           f.dir.file("out.targ_only_variants.gz") + "]\n"),
              std::string::npos)
        << run.out;
    // The buffered window's marker line counts all three target-only markers.
    EXPECT_NE(run.out.find("\n    Markers\t(ref/both/targ)\t[80/20/3]\n"), std::string::npos);
    EXPECT_EQ(testsupport::read_lines(f.dir.file("out.targ_only_variants.gz")),
              (std::vector<std::string>{"chr rsid pos ref alt", "20 only1002500 1002500 G C", "20 only1 1202500 T A",
                                        "20 only1402500 1402500 G C"}));
}

TEST(EndToEnd, TargetOnlyMarkersOnOneSideOfTheRegionAreListedNotWritten) {
    // A single target-only marker lies in the buffer, either before or after the region. It must
    // be listed in the side file, but it must not be counted in the region's line or written to
    // the output, which keeps just the 41 panel records.
    for (const uint32_t buffer_marker : {1052500u, 1352500u}) {
        SCOPED_TRACE(buffer_marker);
        RunFixture f(".bcf", false, false, {buffer_marker});
        const std::string out = f.dir.file("out.vcf.gz");
        const auto run = run_vantral(f.args(out));
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_NE(run.out.find("\n    Markers\t(ref/both/targ)\t[41/11/0]\n"), std::string::npos) << run.out;
        const std::vector<OutRecord> records = apptest::read_output(out);
        EXPECT_EQ(records.size(), 41u);
        for (const OutRecord& r : records) EXPECT_NE(r.pos, buffer_marker);
        EXPECT_EQ(testsupport::read_lines(f.dir.file("out.vcf.targ_only_variants.gz")),
                  (std::vector<std::string>{"chr rsid pos ref alt", "20 only" + std::to_string(buffer_marker) + " " +
                                                                      std::to_string(buffer_marker) + " G C"}));
    }
}

// A name of the list that is no regular file takes no list: a named pipe without a reader
// would hold the run for ever, a device or a folder holds nothing. The run warns and goes on,
// and leaves the name as it found it. Stopped after a minute, so that a wait fails the test.
TEST(EndToEnd, ListNameThatIsNoRegularFileIsWarnedAndLeftAlone) {
    // Each case turns the list path into something other than a regular file. After the run, the
    // test checks that the path still has the same type.
    struct Case {
        const char* name;
        int (*make)(const char* path);
        bool (*still)(const struct stat& info);
    };
    const Case cases[] = {
        {"named pipe", [](const char* path) { return mkfifo(path, 0644); },
         [](const struct stat& info) { return S_ISFIFO(info.st_mode); }},
        {"link to a device", [](const char* path) { return symlink("/dev/full", path); },
         [](const struct stat& info) { return S_ISLNK(info.st_mode); }},
        {"folder", [](const char* path) { return mkdir(path, 0755); },
         [](const struct stat& info) { return S_ISDIR(info.st_mode); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture f;
        const std::string out = f.dir.file("out.vcf.gz");
        const std::string list = f.dir.file("out.vcf.targ_only_variants.gz");
        ASSERT_EQ(c.make(list.c_str()), 0);
        // The command is built through the shell so that timeout can end the binary after 60 s.
        // Each argument is single-quoted.
        std::string command = "timeout 60 '" + std::string(VANTRAL_BINARY) + "'";
        for (const std::string& a : f.args(out)) command += " '" + a + "'";
        const auto run = testsupport::run_shell(command);
        // Status zero: an unwritable list only raises a warning, and the output must still hold
        // all 42 records.
        ASSERT_EQ(run.exit_code, 0) << run.out;
        EXPECT_NE(run.out.find("WARNING: \x1b[0mCould not write file: " + list + "\n"), std::string::npos) << run.out;
        EXPECT_EQ(apptest::read_output(out).size(), 42u);
        struct stat info {};
        // lstat reports the link itself rather than its target, so a link that was replaced by a
        // file would fail the check.
        ASSERT_EQ(lstat(list.c_str(), &info), 0);
        EXPECT_TRUE(c.still(info));
    }
}

// Writes VCF, VCF.GZ and BCF from the same input. bcftools must count 42 records in each, and
// every later format must match the VCF output record by record in position, alleles, dosages and
// AF.
TEST(EndToEnd, FormatsAgreeAndOutsideToolReadsThem) {
    RunFixture f;
    std::vector<std::vector<OutRecord>> outputs;
    for (const std::string name : {"o.vcf", "o.vcf.gz", "o.bcf"}) {
        const std::string out = f.dir.file(name);
        ASSERT_EQ(run_vantral(f.args(out)).exit_code, 0) << name;
        outputs.push_back(apptest::read_output(out));
        const auto view = testsupport::run_shell("bcftools view -H '" + out + "' | wc -l");
        EXPECT_EQ(view.exit_code, 0) << view.err;
        // stoi skips the leading spaces that wc may print before the count.
        EXPECT_EQ(std::stoi(view.out), 42) << name;
    }
    for (std::size_t k = 1; k < outputs.size(); ++k) {
        ASSERT_EQ(outputs[k].size(), outputs[0].size());
        for (std::size_t i = 0; i < outputs[0].size(); ++i) {
            EXPECT_EQ(outputs[k][i].pos, outputs[0][i].pos);
            // VCF text keeps no phase bit on a first allele, so compare the alleles.
            ASSERT_EQ(outputs[k][i].gt.size(), outputs[0][i].gt.size());
            for (std::size_t g = 0; g < outputs[0][i].gt.size(); ++g)
                EXPECT_EQ(allele_of(outputs[k][i].gt[g]), allele_of(outputs[0][i].gt[g]));
            EXPECT_EQ(outputs[k][i].ds, outputs[0][i].ds);
            EXPECT_EQ(outputs[k][i].af, outputs[0][i].af);
        }
    }
}

// The model's progress line on several threads (the output's bytes for every thread count are
// compared in OutputPhaseTest.cpp).
TEST(EndToEnd, ThreadsReportTheModelsProgress) {
    RunFixture f(".vcf.gz");
    const auto four = run_vantral(plus(f.args(f.dir.file("four.bcf")), {"--threads", "4"}));
    ASSERT_EQ(four.exit_code, 0) << four.out;
    // Only checks that the line with four threads starts at 0% and then steps to 20%.
    EXPECT_NE(four.out.find("  * HMM imputation [0%]\r  * HMM imputation [20%]\r"), std::string::npos);
}

TEST(EndToEnd, ProbabilityFields) {
    RunFixture f;
    const std::string out = f.dir.file("gp.vcf.gz");
    // Asks for both probability fields; their three FORMAT definitions must be the last header
    // lines, in the order AP1, AP2, GP.
    ASSERT_EQ(run_vantral(plus(f.args(out), {"--out-gp-field", "--out-ap-field"})).exit_code, 0);
    std::vector<std::string> header;
    const std::vector<OutRecord> records = apptest::read_output(out, &header);
    EXPECT_EQ(header.end()[-3],
              "##FORMAT=<ID=AP1,Number=A,Type=Float,Description=\"ALT allele probability of first haplotype\">");
    EXPECT_EQ(header.end()[-2],
              "##FORMAT=<ID=AP2,Number=A,Type=Float,Description=\"ALT allele probability of second haplotype\">");
    EXPECT_EQ(header.end()[-1], "##FORMAT=<ID=GP,Number=G,Type=Float,Description=\"Estimated Genotype Probability\">");
    for (const OutRecord& r : records) {
        ASSERT_EQ(r.gp.size(), 3u * RunFixture::n_targ_samples);
        ASSERT_EQ(r.ap1.size(), static_cast<std::size_t>(RunFixture::n_targ_samples));
        ASSERT_EQ(r.ap2.size(), static_cast<std::size_t>(RunFixture::n_targ_samples));
        for (int s = 0; s < RunFixture::n_targ_samples; ++s) {
            const float sum = r.gp[3 * s] + r.gp[3 * s + 1] + r.gp[3 * s + 2];
            // A sample's three GP values must sum to 1 within 0.0021, which allows for rounding in
            // each written value.
            EXPECT_NEAR(sum, 1.0f, 0.0021f);
            // At a typed marker, GP puts all its weight on the observed ALT count, and AP1 and AP2
            // equal the alleles. For example, 1|0 gives GP[1] = 1, AP1 = 1 and AP2 = 0.
            if (!r.imp) {
                const int count = allele_of(r.gt[2 * s]) + allele_of(r.gt[2 * s + 1]);
                EXPECT_EQ(r.gp[3 * s + count], 1.0f);
                EXPECT_EQ(r.ap1[s], static_cast<float>(allele_of(r.gt[2 * s])));
                EXPECT_EQ(r.ap2[s], static_cast<float>(allele_of(r.gt[2 * s + 1])));
            } else {
                // At an imputed marker, the dosage equals GP1 + 2·GP2 within rounding, and the
                // first allele is ALT exactly when AP1 exceeds 0.5.
                EXPECT_NEAR(r.ds[s], r.gp[3 * s + 1] + 2 * r.gp[3 * s + 2], 0.0031f);
                EXPECT_EQ(allele_of(r.gt[2 * s]), r.ap1[s] > 0.5f ? 1 : 0);
            }
        }
    }
}

TEST(EndToEnd, HaploidTargets) {
    RunFixture f(".bcf", true);
    const std::string out = f.dir.file("hap.vcf");
    // With --haploid, the targets are counted as haploid. The header declares FPLOIDY=1 and
    // defines neither INFO nor AP2, and each record has one GT and two GP values per sample.
    const auto run = run_vantral(plus(f.args(out), {"--haploid", "--out-gp-field", "--out-ap-field"}));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("[N_td=0, N_th=5]"), std::string::npos);
    std::vector<std::string> header;
    const std::vector<OutRecord> records = apptest::read_output(out, &header);
    EXPECT_NE(std::find(header.begin(), header.end(), "##FPLOIDY=1"), header.end());
    for (const std::string& line : header) {
        EXPECT_EQ(line.find("ID=INFO"), std::string::npos);
        EXPECT_EQ(line.find("ID=AP2"), std::string::npos);
    }
    ASSERT_EQ(records.size(), 42u);
    for (const OutRecord& r : records) {
        EXPECT_FALSE(r.has_info);
        EXPECT_EQ(r.gt.size(), static_cast<std::size_t>(RunFixture::n_targ_samples));
        EXPECT_EQ(r.gp.size(), 2u * RunFixture::n_targ_samples);
        EXPECT_TRUE(r.ap2.empty());
    }
}

TEST(EndToEnd, RegionWithoutMarkersWritesTheHeaderOnly) {
    RunFixture f(".bcf", false, false);
    const std::string out = f.dir.file("empty.vcf.gz");
    // Without a shared marker in the region no state is selected, unless every reference
    // haplotype is a state anyway (depth at least the panel's 48 haplotypes).
    const auto run = run_vantral(plus(f.args(out, "20:1002001-1002002"), {"--pbwt-depth", "48"}));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_NE(run.out.find("Imputation step completed. VCF file written (Compressed)"), std::string::npos);
    std::vector<std::string> header;
    // No record is written, but the header still is.
    EXPECT_TRUE(apptest::read_output(out, &header).empty());
    EXPECT_FALSE(header.empty());
}

TEST(EndToEnd, RegionsAtTheLimitsAreReadAlikeByEveryPass) {
    // A buffer of 4294967 kb overflows 32 bits of base pairs and an open region start is a
    // text htslib reads otherwise; both must give the whole chromosome as the buffer, like
    // an explicit buffered region does, and keep the region's last marker (1300000).
    RunFixture f;
    const std::string whole = f.dir.file("whole.bcf");
    // An explicit region up to 2,147,483,647 bp serves as the whole-chromosome reference. The run
    // must keep the region's last marker at 1,300,000.
    ASSERT_EQ(run_vantral(plus(f.args(whole), {"--buffer-region", "20:0-2147483647"})).exit_code, 0);
    const auto expected = testsupport::run_shell("bcftools view -H '" + whole + "'");
    ASSERT_EQ(expected.exit_code, 0);
    EXPECT_NE(expected.out.find("\t1300000\t"), std::string::npos);
    const std::string huge = f.dir.file("huge_buffer.bcf");
    // 4,294,967 kb is 4,294,967,000 bp, far past the explicit limit of 2,147,483,647. bcftools
    // must still print the same records as the explicit run.
    const auto huge_run = run_vantral(plus(f.args(huge), {"--b", "4294967"}));
    ASSERT_EQ(huge_run.exit_code, 0) << huge_run.out;
    EXPECT_EQ(testsupport::run_shell("bcftools view -H '" + huge + "'").out, expected.out);

    const std::string open = f.dir.file("open_start.bcf");
    // "20:-1300000" leaves the region start open.
    const auto open_run = run_vantral(plus(f.args(open, "20:-1300000"), {"--buffer-region", "20:0-2147483647"}));
    ASSERT_EQ(open_run.exit_code, 0) << open_run.out;
    // Panel markers 0 to 60 are 61 records; the target-only marker makes 62.
    EXPECT_EQ(apptest::read_output(open).size(), 62u);  // panel markers 0..60 and the target-only one
}

// A deletion that starts before the region (or the buffer) and reaches into it is not a marker
// of the region: the region holds the records whose position lies in it, in every pass, so
// both files are read again in step with the window's list.
TEST(EndToEnd, DeletionsReachingIntoTheRegionBelongToWhereTheyStart) {
    RunFixture f(".vcf.gz");
    // A REF of 60 A's with ALT "A" deletes 59 bases. So the record at 1,099,980 reaches 1,100,039,
    // across the region start at 1,100,000. The one at 849,970 reaches 850,029, across the buffer
    // start of 1,100,000 − 250 kb = 850,000.
    const std::string deletion(60, 'A');
    // 1,099,980 (a panel marker of the buffer) spans the region's first base; 849,970 spans the
    // buffer's with --b 250. Both files hold each, so both are shared markers.
    std::vector<testsupport::Record> panel_records, target_records;
    const std::vector<std::string> ref_samples = apptest::sample_names("R", RunFixture::n_ref_samples);
    const std::vector<std::string> targ_samples = apptest::sample_names("T", RunFixture::n_targ_samples);
    for (const uint32_t pos : {849970u, 1099980u}) {
        std::vector<int> ref_alleles(2 * RunFixture::n_ref_samples, 0), targ_alleles(2 * RunFixture::n_targ_samples, 0);
        // In each file, only the first haplotype of the first sample carries the deletion.
        ref_alleles[0] = targ_alleles[0] = 1;
        panel_records.push_back({pos, deletion, "A", testsupport::phased(ref_alleles)});
        target_records.push_back({pos, deletion, "A", testsupport::phased(targ_alleles)});
    }
    // Rewrite both files with the deletions in place.
    std::vector<int> all(RunFixture::n_markers);
    for (int m = 0; m < RunFixture::n_markers; ++m) all[m] = m;
    std::vector<testsupport::Record> ref = apptest::records_of(f.panel, 0, RunFixture::n_ref_samples, all);
    ref.insert(ref.end(), panel_records.begin(), panel_records.end());
    std::vector<testsupport::Record> target;
    // The target file is rebuilt from the typed markers with the fixture's true alleles, then the
    // deletions are added.
    for (const int m : f.typed) {
        std::vector<int> alleles;
        for (int s = 0; s < RunFixture::n_targ_samples; ++s) {
            alleles.push_back(f.truth(s, 0, m));
            alleles.push_back(f.truth(s, 1, m));
        }
        target.push_back({f.panel.positions[m], f.panel.refs[m], f.panel.alts[m], testsupport::phased(alleles)});
    }
    target.insert(target.end(), target_records.begin(), target_records.end());
    const auto by_position = [](const testsupport::Record& a, const testsupport::Record& b) { return a.pos < b.pos; };
    // The deletions were appended at the end, so a stable sort by position puts them in their
    // place. Records with equal positions keep their order.
    std::stable_sort(ref.begin(), ref.end(), by_position);
    std::stable_sort(target.begin(), target.end(), by_position);
    testsupport::write_vcf(f.ref, ref_samples, ref);
    testsupport::write_vcf(f.target, targ_samples, target);

    // Checked with one and with three threads, since each pass reads the regions again.
    for (const char* threads : {"1", "3"}) {
        const std::string out = f.dir.file(std::string("del") + threads + ".vcf.gz");
        const auto run = run_vantral(plus(f.args(out, "20:1100000-1300000"), {"--threads", threads}));
        ASSERT_EQ(run.exit_code, 0) << run.out;
        const std::vector<OutRecord> records = apptest::read_output(out);
        ASSERT_FALSE(records.empty());
        // The first record written must be the region's marker at 1,100,000, not the deletion at
        // 1,099,980 that reaches into the region.
        EXPECT_EQ(records.front().pos, 1100000u);
        for (const OutRecord& r : records) EXPECT_GE(r.pos, 1100000u);
    }
}

TEST(EndToEnd, InputErrorsEndWithStatusOne) {
    RunFixture f;
    const std::string out = f.dir.file("x.vcf.gz");
    // Chromosome 21 gives no shared marker. A region without a shared marker, at the default
    // depth, selects no state. An output in a missing folder cannot be opened. Each must end with
    // status one.
    const auto no_shared = run_vantral(f.args(out, "21:1-100"));
    EXPECT_EQ(no_shared.exit_code, 1);
    EXPECT_NE(no_shared.out.find("ERROR: No in common between reference and target panels."), std::string::npos);
    const auto no_state = run_vantral(f.args(out, "20:1002001-1002002"));
    EXPECT_EQ(no_state.exit_code, 1);
    const auto unwritable = run_vantral(f.args(f.dir.file("no/such/dir/out.vcf.gz")));
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_NE(unwritable.out.find("ERROR: Could not open the output file ["), std::string::npos) << unwritable.out;
}

}  // namespace
