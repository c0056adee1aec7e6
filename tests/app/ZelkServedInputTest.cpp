// Inputs in the own format that a run can serve although they are not as the program's own
// tools leave them: an index left in WAL mode, a marker without ID.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZelkDamage.h"

namespace {

using namespace zelkdamage;

// The records of a run's VCF output as bcftools prints them.
std::string records_of(const std::string& out) { return testsupport::run_shell("bcftools view -H '" + out + "'").out; }

// An index left in WAL mode with every change written into it is read as it stands.
TEST(ZelkIndexInWalMode, IsReadAsTheFileStands) {
    RunFixture f;
    write_zelk(f, panel_of(f));
    const auto plain = run(zelk_args(f, panel_of(f), f.dir.file("plain.vcf.gz")));
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    Db(index_of(f)).exec("PRAGMA journal_mode=WAL");  // the last connection writes everything in
    const auto wal = run(zelk_args(f, panel_of(f), f.dir.file("wal.vcf.gz")));
    ASSERT_EQ(wal.exit_code, 0) << wal.out;
    const std::string records = records_of(f.dir.file("plain.vcf.gz"));
    EXPECT_FALSE(records.empty());
    EXPECT_EQ(records_of(f.dir.file("wal.vcf.gz")), records);
}

// A marker without a name is written with VCF's missing ID, in VCF text and in BCF; the other
// records are those of the same panel with the name.
TEST(ZelkMarkerWithoutName, IsWrittenWithTheMissingId) {
    RunFixture f;
    Zelk nameless;
    nameless.identifying = [&f](PanelWriter& w, int m) {
        w.identifying(m == kReferenceOnly || m == kShared ? "" : "rs" + std::to_string(pos(f, m)), pos(f, m),
                      f.panel.refs[m], f.panel.alts[m]);
    };
    write_zelk(f, panel_of(f), nameless);
    write_zelk(f, f.dir.file("named.zelk"));
    for (const std::string format : {"vcf", "bcf"}) {
        SCOPED_TRACE(format);
        const std::string out = f.dir.file("nameless." + format);
        const auto a = run(zelk_args(f, panel_of(f), out));
        ASSERT_EQ(a.exit_code, 0) << a.out;
        const auto b = run(zelk_args(f, f.dir.file("named.zelk"), f.dir.file("named." + format)));
        ASSERT_EQ(b.exit_code, 0) << b.out;
        std::string expected = records_of(f.dir.file("named." + format));
        for (const int m : {kReferenceOnly, kShared}) {
            const std::string named = "\t" + std::to_string(pos(f, m)) + "\trs" + std::to_string(pos(f, m)) + "\t";
            const std::size_t at = expected.find(named);
            ASSERT_NE(at, std::string::npos) << named;
            expected.replace(at, named.size(), "\t" + std::to_string(pos(f, m)) + "\t.\t");
        }
        EXPECT_EQ(records_of(out), expected);
    }
    // The text itself holds ".", not an empty field.
    const std::string text = contents(f.dir.file("nameless.vcf"));
    EXPECT_NE(text.find("\n20\t" + std::to_string(pos(f, kReferenceOnly)) + "\t.\t"), std::string::npos);
}

}  // namespace
