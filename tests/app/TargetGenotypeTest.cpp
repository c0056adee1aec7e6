// Target genotypes that are not the alleles of the target's ploidy would be read as other
// genotypes and steer the model around them: a sample whose GT holds no allele (dropped from
// its column, or padding alone) as REF, a haploid sample of a diploid target as REF on its
// second haplotype, a sample with more alleles than the ploidy by its first ones. Each stops
// the run, at a shared and at a target-only marker, on either panel road, naming the marker,
// and the run leaves no output. Targets that only look alike still run, and so do haploid
// targets in the forms that tools write them in, where their records can be read.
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
    const char* format;  ///< FORMAT of the record with the value
    const char* column;  ///< the second sample's (T1) column there as VCF text; null: `values`, in a BCF target
    std::vector<int32_t> values;
    Fault fault;
};

void PrintTo(const TargetValue& value, std::ostream* os) { *os << value.name; }

const TargetValue kValues[] = {
    {"gt_dropped_after_ds", "DS:GT", "0.5", {}, Fault::NoAllele},
    {"integer_missing_value", nullptr, nullptr, {bcf_int32_missing, bcf_gt_phased(1)}, Fault::NoAllele},
    {"padding_alone", nullptr, nullptr, {bcf_int32_vector_end, bcf_int32_vector_end}, Fault::NoAllele},
    {"haploid_alt_in_diploid_target", "GT", "1", {}, Fault::OneAllele},
    {"haploid_ref_in_diploid_target", "GT", "0", {}, Fault::OneAllele},
    {"four_alleles_in_diploid_target", "GT", "0|1|1|1", {}, Fault::MoreAlleles},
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

// A run that stopped with `error` as its one error line, and left neither its output `out` nor
// the list beside it.
void expectStoppedWith(const testsupport::RunResult& result, const std::string& error, const std::string& out) {
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_EQ(error_lines(result.out), std::vector<std::string>{"ERROR: " + error}) << result.out;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out.substr(0, out.rfind('.')) + ".targ_only_variants.gz"));
}

// "<value>_at_<marker kind>_<road>" for a test of one value (anything with a name) at one kind
// of marker on one panel road.
template <typename Value>
std::string combinationName(const ::testing::TestParamInfo<std::tuple<Value, MarkerKind, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + "_at_" + std::get<1>(info.param).name +
           (std::get<2>(info.param) ? "_zelk" : "_bcf");
}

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
    const int ploidy = 2;
    std::vector<Record> records = f.targetRecords(false);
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

    expectStoppedWith(run(args), expectedError(value, kind.key(f)), out);
}

INSTANTIATE_TEST_SUITE_P(Values, TargetGenotypeRun,
                         ::testing::Combine(::testing::ValuesIn(kValues), ::testing::ValuesIn(kKinds),
                                            ::testing::Bool()),
                         combinationName<TargetValue>);

// A haploid target as pipelines write it: each sample's allele followed by padding (a BCF subset
// of a mixed-sex file), or written twice (pseudo-diploid males on X, phased or not), or a
// heterozygous pair among such samples. Only a shared marker with a VCF/BCF panel may hold two
// values a sample; there the allele written twice reads as that allele and a heterozygous pair
// stops the run. Everywhere else the record must hold one value a sample, and the refusal says
// what the record holds and what to do.
struct HaploidForm {
    const char* name;
    std::vector<int32_t> (*sample)(int s, int allele);  ///< the values of sample s holding `allele`
    bool padded;                                        ///< the second value is padding
    bool heterozygous;                                  ///< T1 holds two different alleles
};

void PrintTo(const HaploidForm& form, std::ostream* os) { *os << form.name; }

const HaploidForm kForms[] = {
    {"padded", [](int, int a) { return std::vector<int32_t>{bcf_gt_unphased(a), bcf_int32_vector_end}; }, true, false},
    {"twice_phased", [](int, int a) { return std::vector<int32_t>{bcf_gt_unphased(a), bcf_gt_phased(a)}; }, false,
     false},
    {"twice_unphased", [](int, int a) { return std::vector<int32_t>{bcf_gt_unphased(a), bcf_gt_unphased(a)}; },
     false, false},
    {"heterozygous_phased",
     [](int s, int a) { return std::vector<int32_t>{bcf_gt_unphased(a), bcf_gt_phased(s == 1 ? 1 - a : a)}; }, false,
     true},
    {"heterozygous_unphased",
     [](int s, int a) { return std::vector<int32_t>{bcf_gt_unphased(a), bcf_gt_unphased(s == 1 ? 1 - a : a)}; },
     false, true},
};

// The haploid records with the one at `pos` (every record when 0, but for the target-only one)
// written in `form`.
std::vector<Record> inForm(std::vector<Record> records, const HaploidForm& form, uint32_t pos) {
    for (Record& r : records) {
        if (pos != 0 ? r.pos != pos : r.pos == RunFixture::targ_only_pos) continue;
        std::vector<int32_t> values;
        for (int s = 0; s < RunFixture::n_targ_samples; ++s) {
            const std::vector<int32_t> sample = form.sample(s, bcf_gt_allele(r.gt[s]));
            values.insert(values.end(), sample.begin(), sample.end());
        }
        r.gt = values;
    }
    return records;
}

// A whole VCF output but for its date line, which a run two seconds later may write otherwise.
std::vector<std::string> withoutDate(std::vector<std::string> lines) {
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("##fileDate=", 0) == 0; }),
                lines.end());
    return lines;
}

using FormCombination = std::tuple<HaploidForm, MarkerKind, bool>;

class HaploidTargetForm : public ::testing::TestWithParam<FormCombination> {};

TEST_P(HaploidTargetForm, ReadsWhereTheRecordFitsAndSaysWhyWhereNot) {
    const auto& [form, kind, zelk] = GetParam();
    RunFixture f(".bcf", true);
    std::string panel = f.ref;
    if (zelk) {
        panel = panel_of(f);
        write_zelk(f, panel);
    }
    const std::vector<Record> haploid = f.targetRecords(true);
    const std::string target = f.dir.file("typed.bcf");
    testsupport::write_vcf(target, apptest::sample_names("T", RunFixture::n_targ_samples),
                           inForm(haploid, form, kind.pos));
    const std::string out = f.dir.file("out.vcf");
    const std::string list = f.dir.file("out.targ_only_variants.gz");
    const auto result = run({"--h", panel, "--g", target, "--r", "20:1100000-1300000", "--o", out, "--haploid"});

    const std::string key = kind.key(f);
    std::string error;
    if (kind.pos == kSharedPos && !zelk) {
        if (form.heterozygous) {
            const Record& at =
                *std::find_if(haploid.begin(), haploid.end(), [](const Record& r) { return r.pos == kSharedPos; });
            const int a = bcf_gt_allele(at.gt[1]);
            const bool unphased = std::string(form.name).find("unphased") != std::string::npos;
            error = apptest::heterozygous_refused(key, "T1",
                                                  std::to_string(a) + (unphased ? "/" : "|") + std::to_string(1 - a));
        }
    } else {
        error = apptest::two_values_refused(
            key, form.padded ? "every sample's values after its first being padding" : "sample T0 holding 2 alleles",
            zelk);
    }
    if (!error.empty()) {
        expectStoppedWith(result, error, out);
        return;
    }
    // Read as the same target written with one value a sample.
    ASSERT_EQ(result.exit_code, 0) << result.out;
    const std::string plain_out = f.dir.file("plain.vcf");
    const auto plain = run({"--h", panel, "--g", f.target, "--r", "20:1100000-1300000", "--o", plain_out, "--haploid"});
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    EXPECT_EQ(withoutDate(testsupport::read_lines(out)), withoutDate(testsupport::read_lines(plain_out)));
    EXPECT_EQ(testsupport::read_lines(list), testsupport::read_lines(f.dir.file("plain.targ_only_variants.gz")));
}

INSTANTIATE_TEST_SUITE_P(Forms, HaploidTargetForm,
                         ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(kKinds),
                                            ::testing::Bool()),
                         combinationName<HaploidForm>);

// A target written in two values a sample at every shared marker (its target-only marker in
// one) gives the bytes of the same target written haploid, in every output format, on one and
// on several threads; the first shared marker warns that the records are laid out for two.
TEST(HaploidTargetForm, WholeTargetInTwoValuesWritesTheBytesOfTheHaploidTarget) {
    RunFixture f(".bcf", true);
    for (const HaploidForm& form : kForms) {
        if (form.heterozygous) continue;
        const std::string target = f.dir.file(std::string(form.name) + ".bcf");
        testsupport::write_vcf(target, apptest::sample_names("T", RunFixture::n_targ_samples),
                               inForm(f.targetRecords(true), form, 0));
        for (const std::string threads : {"1", "3"})
            for (const std::string extension : {"vcf", "bcf", "bgen"}) {
                SCOPED_TRACE(std::string(form.name) + ", " + extension + " on " + threads + " threads");
                std::vector<std::string> outputs;
                for (const std::string& typed : {f.target, target}) {
                    const std::string out = f.dir.file("out" + std::to_string(outputs.size()) + "." + extension);
                    const auto result = run({"--h", f.ref, "--g", typed, "--r", "20:1100000-1300000", "--o", out,
                                             "--haploid", "--threads", threads});
                    ASSERT_EQ(result.exit_code, 0) << result.out;
                    EXPECT_EQ(result.out.find("ploidy assumed by Vantral [2/1]") != std::string::npos, typed == target)
                        << result.out;
                    outputs.push_back(out);
                }
                // A BCF's header holds the date inside its compressed blocks: compared by its
                // records there, byte by byte otherwise.
                if (extension == "vcf") {
                    EXPECT_EQ(withoutDate(testsupport::read_lines(outputs[1])),
                              withoutDate(testsupport::read_lines(outputs[0])));
                } else if (extension == "bgen") {
                    EXPECT_EQ(contents(outputs[1]), contents(outputs[0]));
                } else {
                    const auto ours = apptest::read_output(outputs[1]);
                    const auto theirs = apptest::read_output(outputs[0]);
                    ASSERT_EQ(ours.size(), theirs.size());
                    for (std::size_t i = 0; i < ours.size(); ++i) apptest::expect_same_marker(ours[i], theirs[i]);
                }
            }
    }
}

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
