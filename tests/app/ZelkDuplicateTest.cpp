// Panels that hold two records with one position, REF and ALT (real panels do unless their
// duplicates were removed): each record is a marker of its own, the first one the target's
// where the target holds it, and the panel given as BCF and as a ZELK file gives the same
// output, the declared rare-marker shortcut apart.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppFixture.h"
#include "RunFixture.h"
#include "io/zelk/IndexBuilder.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

namespace {

using apptest::OutRecord;
using apptest::RunFixture;
using testsupport::plus;
using testsupport::run_vantral;

constexpr int kHaps = 2 * RunFixture::n_ref_samples;

// A second record of marker `of`: ALT on the haplotypes `carriers` (every one when empty),
// named "dup" + the position, written right before or right after the marker's own record.
struct Duplicate {
    int of;
    bool before;
    std::vector<int> carriers;
};

std::vector<int> alleles_of(const Duplicate& d) {
    std::vector<int> alleles(kHaps, d.carriers.empty() ? 1 : 0);
    for (const int h : d.carriers) alleles[h] = 1;
    return alleles;
}

// The fixture's panel with the duplicates, as BCF (with the fixture's multi-allelic record)
// and as a ZELK file with its index.
void write_panels(const RunFixture& f, const std::vector<Duplicate>& duplicates, const std::string& bcf,
                  const std::string& zelk) {
    std::vector<testsupport::Record> records;
    zelkwriter::Panel panel;
    panel.n_haplotypes = kHaps;
    panel.ids = apptest::sample_names("R", RunFixture::n_ref_samples);
    const auto add = [&](const std::string& id, int m, const std::vector<int>& alleles) {
        testsupport::Record r{f.panel.positions[m], f.panel.refs[m], f.panel.alts[m], testsupport::phased(alleles)};
        r.id = id;
        records.push_back(r);
        zelkwriter::Marker marker{id, r.pos, r.ref, r.alt, {}, zelkwriter::Marker::Coding::Shorter};
        for (int h = 0; h < kHaps; ++h)
            if (alleles[h] != 0) marker.alt_haplotypes.push_back(static_cast<uint32_t>(h));
        panel.markers.push_back(marker);
    };
    for (int m = 0; m < RunFixture::n_markers; ++m) {
        std::vector<int> own(kHaps);
        for (int h = 0; h < kHaps; ++h) own[h] = f.panel.alleles[h][m];
        const std::string dup_id = "dup" + std::to_string(f.panel.positions[m]);
        for (const Duplicate& d : duplicates)
            if (d.of == m && d.before) add(dup_id, m, alleles_of(d));
        add("rs" + std::to_string(f.panel.positions[m]), m, own);
        for (const Duplicate& d : duplicates)
            if (d.of == m && !d.before) add(dup_id, m, alleles_of(d));
    }
    const std::vector<testsupport::Record> fixture = f.panelRecords();
    records.insert(records.begin() + 1, fixture[1]);  // the multi-allelic record, which both roads pass over
    testsupport::write_vcf(bcf, apptest::sample_names("R", RunFixture::n_ref_samples), records);
    zelkwriter::write_panel(zelk, panel);
    zelk::index::createIndex(zelk);
}

std::vector<std::string> on_panel(std::vector<std::string> args, const std::string& panel) {
    args[1] = panel;  // after "--h"
    return args;
}

bool all_ref(const OutRecord& r) {
    for (const int32_t gt : r.gt)
        if (bcf_gt_allele(gt) != 0) return false;
    return true;
}

// The region 20:1100000-1300000 holds markers 20 to 60; the target is typed at 20, 24, ..., 60.
const std::vector<std::vector<Duplicate>> kPanels = {
    // Typed first: each duplicate is a panel-only marker after the typed one, at the region's
    // first and last marker, inside it, with one rare carrier, and after a panel-only marker.
    {{20, false, {}}, {44, false, {}}, {60, false, {0}}, {41, false, {}}},
    // The duplicate first: it is the marker the target types, the original comes after it.
    {{20, true, {}}, {44, true, {}}, {60, true, {0}}, {41, true, {}}},
};

class ZelkDuplicates : public ::testing::TestWithParam<std::vector<Duplicate>> {};

TEST_P(ZelkDuplicates, EveryRecordIsImputedFromItsOwnHaplotypesOnBothRoads) {
    RunFixture f;
    const std::string bcf = f.dir.file("dup.bcf");
    const std::string zelk = f.dir.file("dup.zelk");
    write_panels(f, GetParam(), bcf, zelk);
    for (const std::string threads : {"1", "4"}) {
        SCOPED_TRACE(threads + " threads");
        const std::string from_bcf = f.dir.file("bcf" + threads + ".vcf.gz");
        const std::string from_zelk = f.dir.file("zelk" + threads + ".vcf.gz");
        const std::vector<std::string> more = {"--threads", threads, "--out-gp-field", "--out-ap-field"};
        const auto a = run_vantral(plus(on_panel(f.args(from_bcf), bcf), more));
        ASSERT_EQ(a.exit_code, 0) << a.out;
        const auto b = run_vantral(plus(on_panel(f.args(from_zelk), zelk), more));
        ASSERT_EQ(b.exit_code, 0) << b.out;

        const std::vector<OutRecord> theirs = apptest::read_output(from_bcf);
        const std::vector<OutRecord> ours = apptest::read_output(from_zelk);
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_EQ(ours.size(), 41u + 4u + 1u);  // markers 20 to 60, the duplicates, the target-only one
        int duplicates = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const OutRecord& z = ours[i];
            const OutRecord& v = theirs[i];
            SCOPED_TRACE(v.id);
            ASSERT_EQ(z.pos, v.pos);
            if (z.id.rfind("dup", 0) == 0) ++duplicates;
            if (z.imp && z.af == 0.0f && all_ref(z) && v.af > 0.0f) {  // the rare-marker shortcut
                EXPECT_EQ(z.id, v.id);
                continue;
            }
            apptest::expect_same_marker(z, v);
            EXPECT_EQ(z.af, v.af);
            EXPECT_EQ(z.info, v.info);
        }
        EXPECT_EQ(duplicates, 4);
        // A panel-only record whose every haplotype is ALT is imputed as ALT, whatever record
        // stands before it at its position.
        for (const OutRecord& z : ours) {
            if (!z.imp || z.id.rfind("dup", 0) != 0 || z.pos == f.panel.positions[60]) continue;
            for (const float ds : z.ds) EXPECT_EQ(ds, 2.0f) << z.id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ZelkDuplicates, ::testing::ValuesIn(kPanels),
                         [](const auto& info) { return info.index == 0 ? "TypedFirst" : "DuplicateFirst"; });

}  // namespace
