#pragma once

// One imputation fixture on disk: a 24-sample panel, a 5-sample target typed at every
// fourth panel marker (its last sample a copy of panel sample R5), one target-only marker
// and one multi-allelic panel record that both files must ignore.

#include <string>
#include <vector>

#include "AppFixture.h"
#include "support/TestSupport.h"

namespace apptest {

struct RunFixture {
    static constexpr int n_markers = 80;
    static constexpr int n_ref_samples = 24;
    static constexpr int n_targ_samples = 5;
    static constexpr uint32_t first_pos = 1000000;
    static constexpr uint32_t spacing = 5000;
    static constexpr uint32_t targ_only_pos = 1202500;

    testsupport::TempDir dir;
    Panel panel;
    std::vector<int> typed;
    std::string ref;
    std::string target;

    /// more_target_only: positions of further target-only markers (alleles G/C), e.g. in the buffer.
    explicit RunFixture(const std::string& panel_ext = ".bcf", bool haploid_target = false, bool with_target_only = true,
                        const std::vector<uint32_t>& more_target_only = {}) {
        panel = make_panel(2 * n_ref_samples + 8, n_markers, first_pos, spacing, 20261214);
        // The copy of R5 is the target's last sample.
        panel.alleles.push_back(panel.alleles[10]);
        panel.alleles.push_back(panel.alleles[11]);
        ref = dir.file("ref" + panel_ext);
        testsupport::write_vcf(ref, sample_names("R", n_ref_samples), panelRecords());

        typed = every(n_markers, 4);
        target = dir.file("target.vcf.gz");
        testsupport::write_vcf(target, sample_names("T", n_targ_samples),
                               targetRecords(haploid_target, with_target_only, more_target_only));
    }

    /// The records of the target file as the constructor writes it: the typed markers (haploid:
    /// the first haplotype of each sample), the target-only marker when asked for and the
    /// further target-only markers at `more_target_only`, in position order.
    std::vector<testsupport::Record> targetRecords(bool haploid_target, bool with_target_only = true,
                                                   const std::vector<uint32_t>& more_target_only = {}) const {
        std::vector<testsupport::Record> targ_records;
        for (const int m : typed) {
            std::vector<int> alleles;
            for (int s = 0; s < n_targ_samples; ++s) {
                const int h = 2 * n_ref_samples + 2 * s;
                alleles.push_back(panel.alleles[h][m]);
                if (!haploid_target) alleles.push_back(panel.alleles[h + 1][m]);
            }
            testsupport::Record r{panel.positions[m], panel.refs[m], panel.alts[m],
                                  testsupport::phased(alleles, haploid_target ? 1 : 2)};
            r.id = "t" + std::to_string(m);
            targ_records.push_back(r);
        }
        std::vector<int> only(haploid_target ? n_targ_samples : 2 * n_targ_samples, 0);
        only[0] = 1;
        testsupport::Record target_only{targ_only_pos, "T", "A", testsupport::phased(only, haploid_target ? 1 : 2)};
        target_only.id = "only1";
        auto at = targ_records.begin();
        while (at != targ_records.end() && at->pos < targ_only_pos) ++at;
        if (with_target_only) targ_records.insert(at, target_only);
        for (const uint32_t pos : more_target_only) {
            testsupport::Record extra{pos, "G", "C", testsupport::phased(only, haploid_target ? 1 : 2)};
            extra.id = "only" + std::to_string(pos);
            auto where = targ_records.begin();
            while (where != targ_records.end() && where->pos < pos) ++where;
            targ_records.insert(where, extra);
        }
        return targ_records;
    }

    /// The records of the panel file, in file order.
    std::vector<testsupport::Record> panelRecords() const {
        std::vector<int> all(n_markers);
        for (int m = 0; m < n_markers; ++m) all[m] = m;
        std::vector<testsupport::Record> records = records_of(panel, 0, n_ref_samples, all);
        testsupport::Record multi{first_pos + 2500, "A", "C,G",
                                  testsupport::phased(std::vector<int>(2 * n_ref_samples, 0))};
        records.insert(records.begin() + 1, multi);
        return records;
    }

    /// Writes the target anew (diploid, at the typed markers only) after `change` has had its
    /// records, one per typed marker in file order.
    template <typename Change>
    void rewriteTarget(const Change& change) const {
        std::vector<testsupport::Record> records = records_of(panel, 2 * n_ref_samples, n_targ_samples, typed);
        change(records);
        testsupport::write_vcf(target, sample_names("T", n_targ_samples), records);
    }

    /// The truth allele of haplotype h (0 or 1) of target sample s at panel marker m.
    int truth(int s, int h, int m) const { return panel.alleles[2 * n_ref_samples + 2 * s + h][m]; }

    std::vector<std::string> args(const std::string& out, const std::string& region = "20:1100000-1300000") const {
        return {"--h", ref, "--g", target, "--r", region, "--o", out};
    }
};

}  // namespace apptest
