// Target genotypes that are not the alleles of the target's ploidy would be read as other
// genotypes and steer the model around them: a sample whose GT holds no allele (dropped from
// its column, or padding alone) as REF, a haploid sample of a diploid target as REF on its
// second haplotype, a sample with more alleles than the ploidy by its first ones. Each stops
// the run, at a shared and at a target-only marker, on either panel road, naming the marker,
// and the run leaves no output. Targets that only look alike still run.
#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/vcf.h>

#include "ZelkDamage.h"

namespace {

using apptest::RunFixture;
using testsupport::error_lines;
using testsupport::plus;
using testsupport::Record;
using namespace zelkdamage;

constexpr uint32_t kSharedPos = RunFixture::first_pos + kShared * RunFixture::spacing;  // typed, in the region

// The records written as VCF text, bgzipped and indexed, every GT after a DS field when
// `ds_first`; the record at `pos` gets `column` as the column of the second sample (T1) and
// `format` as its FORMAT.
void writeTextTarget(const std::string& path, const std::vector<Record>& records, int ploidy, bool ds_first,
                     uint32_t pos = 0, const std::string& format = "", const std::string& column = "") {
    std::string text = testsupport::vcf_text_header(apptest::sample_names("T", RunFixture::n_targ_samples));
    for (const Record& r : records) {
        const bool changed = r.pos == pos;
        const std::string fmt = changed ? format : ds_first ? "DS:GT" : "GT";
        text += r.chrom + "\t" + std::to_string(r.pos) + "\t" + r.id + "\t" + r.ref + "\t" + r.alt + "\t.\t.\t.\t" + fmt;
        for (int s = 0; s < RunFixture::n_targ_samples; ++s) {
            const std::string gt = testsupport::gt_text(r.gt.data() + static_cast<std::size_t>(s) * ploidy, ploidy);
            text += "\t" + (changed && s == 1 ? column : (fmt == "DS:GT" ? "0.5:" + gt : gt));
        }
        text += "\n";
    }
    testsupport::write_indexed_text(path, text);
}

enum class Fault { NoAllele, OneAllele, MoreAlleles };

struct TargetValue {
    const char* name;
    bool haploid;        ///< the target's samples hold one allele each, and the run is --haploid
    const char* format;  ///< FORMAT of the record with the value
    const char* column;  ///< the second sample's (T1) column there as VCF text; null: `values`, in a BCF target
    std::vector<int32_t> values;
    Fault fault;
};

void PrintTo(const TargetValue& value, std::ostream* os) { *os << value.name; }

const TargetValue kValues[] = {
    {"gt_dropped_after_ds", false, "DS:GT", "0.5", {}, Fault::NoAllele},
    {"integer_missing_value", false, nullptr, nullptr, {bcf_int32_missing, bcf_gt_phased(1)}, Fault::NoAllele},
    {"padding_alone", false, nullptr, nullptr, {bcf_int32_vector_end, bcf_int32_vector_end}, Fault::NoAllele},
    {"haploid_alt_in_diploid_target", false, "GT", "1", {}, Fault::OneAllele},
    {"haploid_ref_in_diploid_target", false, "GT", "0", {}, Fault::OneAllele},
    {"four_alleles_in_diploid_target", false, "GT", "0|1|1|1", {}, Fault::MoreAlleles},
    {"diploid_in_haploid_target", true, "GT", "1|0", {}, Fault::MoreAlleles},
    {"unphased_diploid_in_haploid_target", true, "GT", "1/0", {}, Fault::MoreAlleles},
};

struct MarkerKind {
    const char* name;
    uint32_t pos;
    std::string key(const RunFixture& f) const {
        return pos == kSharedPos ? zelkdamage::key(f, kShared) : std::to_string(pos) + "_T_A";
    }
};

void PrintTo(const MarkerKind& kind, std::ostream* os) { *os << kind.name; }

const MarkerKind kKinds[] = {{"shared", kSharedPos}, {"target_only", RunFixture::targ_only_pos}};

std::string expectedError(const TargetValue& value, const std::string& key) {
    const std::string prefix = "Error reading target haplotypes for marker: " + key + ". ";
    switch (value.fault) {
    case Fault::NoAllele: return prefix + "GT field contains missing data.";
    case Fault::OneAllele:
        return prefix +
               "Sample T1 holds 1 allele where the target is diploid: haploid and diploid samples are imputed as "
               "separate targets (--haploid for the haploid ones).";
    case Fault::MoreAlleles: break;
    }
    return "Found missing data / ploidy problem in the target panel: " + key;
}

using Combination = std::tuple<TargetValue, MarkerKind, bool>;

class TargetGenotypeRun : public ::testing::TestWithParam<Combination> {};

TEST_P(TargetGenotypeRun, StopsNamingTheMarkerAndLeavesNoOutput) {
    const auto& [value, kind, zelk] = GetParam();
    RunFixture f;
    const int ploidy = value.haploid ? 1 : 2;
    std::vector<Record> records = f.targetRecords(value.haploid);
    std::string target;
    if (value.column != nullptr) {
        target = f.dir.file("typed.vcf.gz");
        writeTextTarget(target, records, ploidy, false, kind.pos, value.format, value.column);
    } else {
        target = f.dir.file("typed.bcf");
        for (Record& r : records)
            if (r.pos == kind.pos) std::copy(value.values.begin(), value.values.end(), r.gt.begin() + ploidy);
        testsupport::write_vcf(target, apptest::sample_names("T", RunFixture::n_targ_samples), records);
    }
    std::string panel = f.ref;
    if (zelk) {
        panel = panel_of(f);
        write_zelk(f, panel);
    }
    const std::string out = f.dir.file("out.vcf.gz");
    std::vector<std::string> args = {"--h", panel, "--g", target, "--r", "20:1100000-1300000", "--o", out};
    if (value.haploid) args.push_back("--haploid");

    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(error_lines(result.out), std::vector<std::string>{"ERROR: " + expectedError(value, kind.key(f))})
        << result.out;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(f.dir.file("out.vcf.targ_only_variants.gz")));
}

INSTANTIATE_TEST_SUITE_P(Values, TargetGenotypeRun,
                         ::testing::Combine(::testing::ValuesIn(kValues), ::testing::ValuesIn(kKinds),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Combination>& info) {
                             return std::string(std::get<0>(info.param).name) + "_at_" +
                                    std::get<1>(info.param).name + (std::get<2>(info.param) ? "_zelk" : "_bcf");
                         });

// GT after another FORMAT key, and a haploid target under --haploid, give the records that the
// fixture's own target gives, on either road.
TEST(TargetGenotype, GenotypesAfterAnotherFormatKeyAreReadAsAnyOthers) {
    for (const bool haploid : {false, true})
        for (const bool zelk : {false, true}) {
            SCOPED_TRACE(std::string(haploid ? "haploid" : "diploid") + (zelk ? " target, ZELK" : " target, BCF"));
            RunFixture f(".bcf", haploid);
            std::string panel = f.ref;
            if (zelk) {
                panel = panel_of(f);
                write_zelk(f, panel);
            }
            const std::string target = f.dir.file("ds_first.vcf.gz");
            writeTextTarget(target, f.targetRecords(haploid), haploid ? 1 : 2, true);
            std::vector<std::vector<apptest::OutRecord>> outputs;
            for (const std::string& typed : {f.target, target}) {
                const std::string out = f.dir.file("out" + std::to_string(outputs.size()) + ".bcf");
                std::vector<std::string> args = {"--h", panel, "--g", typed, "--r", "20:1100000-1300000", "--o", out};
                if (haploid) args.push_back("--haploid");
                const auto result = run(args);
                ASSERT_EQ(result.exit_code, 0) << result.out;
                outputs.push_back(apptest::read_output(out));
            }
            ASSERT_EQ(outputs[0].size(), 42u);  // the region's 41 panel markers and the target-only one
            ASSERT_EQ(outputs[1].size(), outputs[0].size());
            for (std::size_t i = 0; i < outputs[0].size(); ++i) {
                EXPECT_EQ(outputs[1][i].pos, outputs[0][i].pos);
                apptest::expect_same_marker(outputs[1][i], outputs[0][i]);
            }
        }
}

}  // namespace
