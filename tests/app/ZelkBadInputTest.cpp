// Bad panels in the own format and bad indexes beside them, one row each, run through the
// program: the run ends with status 1 and one error line that says what is wrong, instead of
// ending with status 0 and lost, repeated or misplaced markers, or stalling.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZelkDamage.h"

namespace {

using namespace zelkdamage;

// The ID that write_zelk gives marker m when no identifying hook is set: "rs" followed by the
// marker's position.
std::string rs(const RunFixture& f, int m) { return "rs" + std::to_string(pos(f, m)); }

// Sets the rsid of marker m's index row to the SQL expression `id`.
void rename_row(const RunFixture& f, int m, const std::string& id) {
    // `id` is spliced into the SQL unquoted, so callers pass either a quoted literal or an SQL
    // expression. The update touches every index row at that position, so a second marker sharing
    // it would be renamed too.
    Db(index_of(f)).exec("UPDATE Variant SET rsid = " + id + " WHERE position = " + std::to_string(pos(f, m)));
}

// The index lists marker m, whose record starts at byte `at`, with another ID than the record's.
std::string other_id(const RunFixture& f, int64_t at, int m, const std::string& record, const std::string& index) {
    // `record` is the ID written in the panel record and `index` the one the index row lists; `at`
    // is the record's start offset, read before the index is changed.
    return mismatch(f, "at byte " + std::to_string(at) + " the panel holds marker " + key(f, m) + " with the ID '" +
                           record + "' where the index lists the ID '" + index + "'");
}

// Each row's prepare writes the panel and index into the fixture's directory, damages them, and
// returns the arguments with the expected error line. Row names become gtest test names, so they
// must be unique and use only letters, digits and underscores.
const std::vector<BadZelkInput> kRows = {
    // An index that does not list the panel's records as they are.
    {"index_row_deleted_inside_the_region",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // The offset is read before the row is deleted; afterwards no row has this position, and
         // Db::integer would throw "no value".
         const int64_t at = offset_of(index_of(f), pos(f, kReferenceOnly));
         // With marker 41's row gone, the record found at 41's offset is met while the next index
         // row is marker 42, which gives the expected wording.
         Db(index_of(f)).exec("DELETE FROM Variant WHERE position = " + std::to_string(pos(f, kReferenceOnly)));
         return run_on_panel(f, mismatch(f, "at byte " + std::to_string(at) + " the panel holds marker " +
                                                 key(f, kReferenceOnly) + " where the index lists " +
                                                 key(f, kNextReferenceOnly)));
     }},
    {"index_row_deleted_at_the_region_start",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         const int64_t at = offset_of(index_of(f), pos(f, kFirstInRegion));
         // This is the same damage at marker 20, the region's first, so the index's next row is
         // marker 21.
         Db(index_of(f)).exec("DELETE FROM Variant WHERE position = " + std::to_string(pos(f, kFirstInRegion)));
         return run_on_panel(f, mismatch(f, "at byte " + std::to_string(at) + " the panel holds marker " +
                                                 key(f, kFirstInRegion) + " where the index lists " +
                                                 key(f, kFirstInRegion + 1)));
     }},
    {"index_row_deleted_at_the_region_end",
     [](RunFixture& f) {
         // The region's last marker comes after its last marker read from the panel.
         write_zelk(f, panel_of(f));
         const int64_t at = offset_of(index_of(f), pos(f, kLastInRegion));
         // Marker 60 is the region's last, so once its row is deleted no later index row in the
         // region can be named; the message says only that the index lacks it.
         Db(index_of(f)).exec("DELETE FROM Variant WHERE position = " + std::to_string(pos(f, kLastInRegion)));
         return run_on_panel(f, mismatch(f, "at byte " + std::to_string(at) + " the panel holds marker " +
                                                 key(f, kLastInRegion) + ", which the index does not list"));
     }},
    {"index_row_repeated",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         const int64_t at = offset_of(index_of(f), pos(f, kNextReferenceOnly));
         // The copy keeps marker 41's position, idx, start offset and size; only its rsid gains a
         // "b". Sorted by idx, it takes the slot where marker 42's row was expected.
         Db(index_of(f)).exec("INSERT INTO Variant SELECT position, rsid || 'b', allele1, allele2, idx, "
                              "file_start_position, size_in_bytes FROM Variant WHERE position = " +
                              std::to_string(pos(f, kReferenceOnly)));
         // At marker 42's byte, the index therefore lists marker 41 (the copy) instead of 42.
         return run_on_panel(f, mismatch(f, "at byte " + std::to_string(at) + " the panel holds marker " +
                                                 key(f, kNextReferenceOnly) + " where the index lists " +
                                                 key(f, kReferenceOnly)));
     }},
    {"index_rows_of_one_position_reordered",
     [](RunFixture& f) {
         // A second panel-only marker at the position of another; the index lists the two the
         // other way round.
         Zelk how;
         // After marker 41's record, a second record named "twin" is written at the same position
         // with REF and ALT swapped, because identifying takes the REF before the ALT.
         how.after = [&f](PanelWriter& w, int m) {
             if (m != kReferenceOnly) return;
             w.identifying("twin", pos(f, m), f.panel.alts[m], f.panel.refs[m]);
             // The twin gets an all-zero bit set of the panel's byte width, so no panel haplotype
             // carries it.
             const std::vector<uint8_t> none(zelkwriter::bitset_bytes(kHaps), 0);
             w.bitset_block(none.data(), static_cast<uint32_t>(none.size()));
         };
         write_zelk(f, panel_of(f), how);
         // This must be read before the idx update below; afterwards ORDER BY idx LIMIT 1 would
         // return the twin's offset instead of marker 41's.
         const int64_t at = offset_of(index_of(f), pos(f, kReferenceOnly));
         const std::string at_position = std::to_string(pos(f, kReferenceOnly));
         // Negating both idx values at this position reverses their order, so the twin's row now
         // sorts ahead of marker 41's.
         Db(index_of(f)).exec("UPDATE Variant SET idx = -idx WHERE position = " + at_position);
         // The twin's key is position_ALT_REF of marker 41, since its alleles are swapped.
         const std::string twin = at_position + "_" + f.panel.alts[kReferenceOnly] + "_" + f.panel.refs[kReferenceOnly];
         return run_on_panel(f, mismatch(f, "at byte " + std::to_string(at) + " the panel holds marker " +
                                                 key(f, kReferenceOnly) + " where the index lists " + twin));
     }},
    {"index_positions_stored_as_text",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // The table is rebuilt with the same rows in position order, but each position is stored
         // as TEXT. The expected message names marker 0, the first row in that order.
         Db(index_of(f))
             .exec("CREATE TABLE Texts (position TEXT, rsid TEXT, allele1 TEXT, allele2 TEXT, idx INT, "
                   "file_start_position INT, size_in_bytes INT); INSERT INTO Texts SELECT CAST(position AS TEXT), "
                   "rsid, allele1, allele2, idx, file_start_position, size_in_bytes FROM Variant ORDER BY position; "
                   "DROP TABLE Variant; ALTER TABLE Texts RENAME TO Variant;");
         return run_on_panel(f, "The index [" + index_of(f) + "] stores the position of marker rs" +
                                    std::to_string(pos(f, 0)) + " as text ('" + std::to_string(pos(f, 0)) +
                                    "'), not as a number; build it again.");
     }},
    {"index_made_before_records_were_appended",
     [](RunFixture& f) {
         Zelk shorter;
         // Ten markers fewer gives an index that describes only a leading part of the full panel
         // written next.
         shorter.n_markers = RunFixture::n_markers - 10;
         write_zelk(f, panel_of(f), shorter);
         // The short panel's index bytes are saved before the second write_zelk, which builds a
         // fresh index over them.
         const std::string index = contents(index_of(f));
         write_zelk(f, panel_of(f));
         // The saved bytes are written back over the fresh index. The temporary stream closes at
         // the end of this statement, before the run.
         std::ofstream(index_of(f), std::ios::binary | std::ios::trunc) << index;
         // The expected error is another_version rather than a record mismatch.
         return run_on_panel(f, another_version(f));
     }},
    {"index_made_for_another_panel",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // other.zelk differs from ref.zelk only at marker 44, written as a carrier list holding
         // haplotype 7 instead of a bit set. Its index, built beside it as other.zelk.idx, is then
         // copied over ref.zelk.idx.
         write_zelk(f, f.dir.file("other.zelk"), with_block(kShared, [](PanelWriter& w, const std::vector<uint8_t>&) {
                        const uint32_t carrier = 7;
                        w.indices_block(&carrier, 1);
                    }));
         std::filesystem::copy_file(f.dir.file("other.zelk.idx"), index_of(f),
                                    std::filesystem::copy_options::overwrite_existing);
         return run_on_panel(f, another_version(f));
     }},
    // IDs: the output writes those of the index, which must be those of the records.
    {"index_row_renamed_inside_the_region",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         const int64_t at = offset_of(index_of(f), pos(f, kReferenceOnly));
         // The value is quoted here because rename_row inserts it as SQL.
         rename_row(f, kReferenceOnly, "'renamed'");
         return run_on_panel(f, other_id(f, at, kReferenceOnly, rs(f, kReferenceOnly), "renamed"));
     }},
    {"index_row_of_a_typed_marker_with_a_line_break_in_its_id",
     [](RunFixture& f) {
         // Written as it stands, it would start a fake record line in a VCF output.
         write_zelk(f, panel_of(f));
         const int64_t at = offset_of(index_of(f), pos(f, kShared));
         // char(10) is a line feed, so the stored ID is "rs", a newline, then "x".
         rename_row(f, kShared, "'rs' || char(10) || 'x'");
         // The expected line shows the line feed escaped as the text \x0a, which keeps the error
         // on one line.
         return run_on_panel(f, other_id(f, at, kShared, rs(f, kShared), "rs\\x0ax"));
     }},
    {"panel_record_renamed_after_indexing",
     [](RunFixture& f) {
         // Same size, same first bytes: only the record itself shows the change.
         write_zelk(f, panel_of(f));
         // The index of the unrenamed panel is saved, then restored after the rewrite, so it still
         // lists the old IDs.
         const std::string index = contents(index_of(f));
         const int64_t at = offset_of(index_of(f), pos(f, kReferenceOnly));
         Zelk renamed;
         // This hook replaces the default for every marker, so it must write all of them as
         // write_zelk would, changing only marker 41's prefix. "xs" has the same length as "rs".
         renamed.identifying = [&f](PanelWriter& w, int m) {
             w.identifying((m == kReferenceOnly ? "xs" : "rs") + std::to_string(pos(f, m)), pos(f, m),
                           f.panel.refs[m], f.panel.alts[m]);
         };
         write_zelk(f, panel_of(f), renamed);
         std::ofstream(index_of(f), std::ios::binary | std::ios::trunc) << index;
         return run_on_panel(f, other_id(f, at, kReferenceOnly, "xs" + std::to_string(pos(f, kReferenceOnly)),
                                         rs(f, kReferenceOnly)));
     }},
    {"region_between_two_panel_markers",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // The message is built for the two-base region set just below, not for the fixture's own
         // region.
         Case c = run_on_panel(f, "The region [20:1002001-1002002] holds no marker of the reference panel [" +
                                      panel_of(f) + "].");
         // Index 5 holds the value of "--r" in the fixture's argument list; replacing it after
         // run_on_panel keeps the rest of the arguments.
         c.args[5] = "20:1002001-1002002";  // after "--r"
         return c;
     }},

    // Files that are no usable index.
    {"index_is_an_empty_file",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // The stream creates a zero-length file. SQLite opens an empty file as an empty database,
         // so the program's query fails for lack of the Variant table.
         std::ofstream(index_of(f), std::ios::trunc);
         return run_on_panel(f, unreadable(f, "no such table: Variant"));
     }},
    {"index_is_not_a_database",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // 4096 bytes of 'x' carry no SQLite header, which SQLite rejects with "file is not a
         // database".
         std::ofstream(index_of(f), std::ios::trunc) << std::string(4096, 'x');
         return run_on_panel(f, unreadable(f, "file is not a database"));
     }},
    {"index_table_without_idx",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // The table stays readable, but any query naming idx fails.
         Db(index_of(f)).exec("ALTER TABLE Variant DROP COLUMN idx");
         return run_on_panel(f, unreadable(f, "no such column: idx"));
     }},
    {"index_in_wal_mode_with_changes_waiting",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // The writer is shared so that the Case can keep it open. While a connection stays open,
         // SQLite does not run the closing checkpoint that would fold the -wal file into the
         // database.
         auto writer = std::make_shared<Db>(index_of(f));
         // wal_autocheckpoint=0 keeps the update in the -wal file instead of letting a checkpoint
         // copy it into the index.
         writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                      "UPDATE Variant SET rsid = rsid || 'x' WHERE position = " + std::to_string(pos(f, kShared)));
         Case c = run_on_panel(f, "The index [" + index_of(f) + "] is in WAL mode with changes still waiting in [" +
                                      index_of(f) + "-wal]: run sqlite3 '" + index_of(f) +
                                      "' 'PRAGMA journal_mode=DELETE;' once to write them into it, or build it again.");
         // The test keeps c, and with it this connection, alive until the program has finished.
         c.hold = writer;
         return c;
     }},
    {"index_with_a_hot_journal",
     [](RunFixture& f) {
         // A copy of the index taken while a write to it was half done, with its journal.
         write_zelk(f, panel_of(f));
         const std::string copy = f.dir.file("copy.idx");
         // The half-done write is made on a copy so that ref.zelk.idx itself is only ever replaced
         // by whole files.
         std::filesystem::copy_file(index_of(f), copy);
         Db writer(copy);
         // A one-page cache makes the large transaction spill changed pages into copy.idx before
         // any commit, with the original pages saved in copy.idx-journal.
         writer.exec("PRAGMA cache_size=1; BEGIN;");
         for (int i = 0; i < 2000; ++i)
             writer.exec("INSERT INTO Variant VALUES(" + std::to_string(2000000 + i) +
                         ", 'rsxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 'A', 'C', 0, 0, 1)");
         const auto overwrite = std::filesystem::copy_options::overwrite_existing;
         // Both files are copied while the transaction is still open, so the index and its journal
         // describe the same unfinished write.
         std::filesystem::copy_file(copy, index_of(f), overwrite);
         std::filesystem::copy_file(copy + "-journal", index_of(f) + "-journal", overwrite);
         // Only the copy is rolled back; the index pair keeps its hot journal for the run.
         writer.exec("ROLLBACK");
         return run_on_panel(f, "The index [" + index_of(f) +
                                    "] was left by a write that did not finish: its journal [" + index_of(f) +
                                    "-journal] is still there, and only a writer can roll it back; build the index "
                                    "again.");
     }},
    {"index_is_a_named_pipe",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         std::filesystem::remove(index_of(f));
         // EXPECT is used because ASSERT macros need a function returning void, and this lambda
         // returns a Case.
         EXPECT_EQ(mkfifo(index_of(f).c_str(), 0644), 0);
         return run_on_panel(f, "The index of the reference panel [" + index_of(f) +
                                    "] is a named pipe, not a file.");
     }},
    {"index_is_a_directory",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         std::filesystem::remove(index_of(f));
         // The directory takes the index's name once the file is gone.
         std::filesystem::create_directory(index_of(f));
         return run_on_panel(f, "The index of the reference panel [" + index_of(f) +
                                    "] is a directory, not a file.");
     }},

    // Headers that the file does not back.
    {"panel_declares_one_sample_more",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         // Marker 0's record offset is read before the header change, from the index that
         // record_panel_in_index then updates.
         const int64_t first = offset_of(index_of(f), pos(f, 0));
         // 50 haplotypes mean 25 samples, but the identifier block written holds 24 names, so 25
         // would run into marker 0's record.
         declare_haplotypes(panel_of(f), kHaps + 2);
         // With the index's size and first bytes brought up to date, the only contradiction left
         // is between the header and the records.
         record_panel_in_index(panel_of(f));
         return run_on_panel(f, declares(f, kHaps + 2) + "its identifier block for 25 samples runs past byte " +
                                    std::to_string(first) + ", where the index puts its first record.");
     }},
    {"panel_declares_sixteen_million_haplotypes",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         const int64_t first = offset_of(index_of(f), pos(f, 0));
         // 16,000,000 haplotypes are 8,000,000 samples, whose identifier block would run far past
         // the first record.
         declare_haplotypes(panel_of(f), 16000000);
         record_panel_in_index(panel_of(f));
         return run_on_panel(f, declares(f, 16000000) + "its identifier block for 8000000 samples runs past byte " +
                                    std::to_string(first) + ", where the index puts its first record.");
     }},
    {"panel_without_identifiers_declares_one_sample_more",
     [](RunFixture& f) {
         Zelk how;
         how.with_ids = false;
         write_zelk(f, panel_of(f), how);
         // Without identifiers, 50 haplotypes take ceil(50/8) = 7 bytes per bit set, but marker
         // 0's bit set holds ceil(48/8) = 6.
         declare_haplotypes(panel_of(f), kHaps + 2);
         record_panel_in_index(panel_of(f));
         return run_on_panel(f, bit_set_holds(f, kHaps + 2, 0, 6, 7));
     }},
    {"panel_without_identifiers_declares_sixteen_million_haplotypes",
     [](RunFixture& f) {
         Zelk how;
         how.with_ids = false;
         write_zelk(f, panel_of(f), how);
         declare_haplotypes(panel_of(f), 16000000);
         record_panel_in_index(panel_of(f));
         // Here 16,000,000 haplotypes take 16,000,000 / 8 = 2,000,000 bytes, against the 6 that
         // marker 0 holds.
         return run_on_panel(f, bit_set_holds(f, 16000000, 0, 6, 2000000));
     }},
    {"short_bit_set_of_a_shared_marker",
     [](RunFixture& f) {
         // One byte short: 5 bytes where 48 haplotypes take 6.
         write_zelk(f, panel_of(f), with_bit_set_off_by(kShared, -1));
         return run_on_panel(f, bit_set_holds(f, kHaps, kShared, 5, 6));
     }},
    {"long_bit_set_of_a_shared_marker",
     [](RunFixture& f) {
         // One byte long: 7 bytes where 6 are taken.
         write_zelk(f, panel_of(f), with_bit_set_off_by(kShared, +1));
         return run_on_panel(f, bit_set_holds(f, kHaps, kShared, 7, 6));
     }},
    {"short_bit_set_of_a_reference_only_marker",
     [](RunFixture& f) {
         // Marker 41 is not typed in the target, so this checks that reference-only records are
         // measured too.
         write_zelk(f, panel_of(f), with_bit_set_off_by(kReferenceOnly, -1));
         return run_on_panel(f, bit_set_holds(f, kHaps, kReferenceOnly, 5, 6));
     }},
    {"carrier_beyond_the_panel_in_a_shared_marker",
     [](RunFixture& f) {
         // Haplotype 50 is a column of the window (48 panel and 10 target haplotypes, 64
         // columns), the first target haplotype's but one.
         write_zelk(f, panel_of(f), with_block(kShared, [](PanelWriter& w, const std::vector<uint8_t>&) {
                        // kHaps + 2 is 50, at or past the panel's 48 haplotypes; carrier 3 is in
                        // range.
                        const uint32_t carriers[] = {3, kHaps + 2};
                        w.indices_block(carriers, 2);
                    }));
         return run_on_panel(f, "Error reading data for marker " + key(f, kShared) + ": haplotype index 50 is not "
                                "below the panel's 48 haplotypes.");
     }},

    // Markers that no output record can hold, a request that cannot be honoured, and panel
    // paths that name no file.
    {"reference_only_marker_without_alt",
     [](RunFixture& f) {
         // false empties the ALT, so the key ends in "_" with nothing after it.
         write_zelk(f, panel_of(f), with_empty_allele(f, kReferenceOnly, false));
         return run_on_panel(f, "The reference panel [" + panel_of(f) + "] holds marker " +
                                    std::to_string(pos(f, kReferenceOnly)) + "_" + f.panel.refs[kReferenceOnly] +
                                    "_ with an empty ALT allele: a biallelic record needs both.");
     }},
    {"reference_only_marker_without_ref",
     [](RunFixture& f) {
         // true empties the REF, so the key has two underscores in a row.
         write_zelk(f, panel_of(f), with_empty_allele(f, kReferenceOnly, true));
         return run_on_panel(f, "The reference panel [" + panel_of(f) + "] holds marker " +
                                    std::to_string(pos(f, kReferenceOnly)) + "__" + f.panel.alts[kReferenceOnly] +
                                    " with an empty REF allele: a biallelic record needs both.");
     }},
    {"vcf_panel_record_with_an_empty_alt_field",
     [](RunFixture& f) {
         // htslib reads the empty field as the allele ".".
         const std::string panel = f.dir.file("empty_alt.vcf.gz");
         // awk rebuilds a line with OFS whenever a field is assigned; OFS is set to a tab so the
         // rewritten line keeps VCF's tab-separated columns.
         const auto made = testsupport::run_shell(
             "bcftools view '" + f.ref + "' | awk 'BEGIN { OFS = \"\\t\" } $2 == " +
             std::to_string(pos(f, kReferenceOnly)) + " { $5 = \"\" } { print }' | bgzip > '" + panel +
             "' && tabix -p vcf '" + panel + "'");
         // EXPECT is used for the same reason as with mkfifo; made.err shows why the shell
         // pipeline failed.
         EXPECT_EQ(made.exit_code, 0) << made.err;
         std::vector<std::string> args = f.args(out_of(f));
         // Index 1 holds the value of "--h", the panel path, which is replaced here by the VCF
         // panel.
         args[1] = panel;
         return Case{args,
                     "The reference panel [" + panel + "] holds marker " + std::to_string(pos(f, kReferenceOnly)) +
                         "_" + f.panel.refs[kReferenceOnly] + "_. with an empty ALT allele: a biallelic record needs "
                         "both.",
                     nullptr};
     }},
    {"ban_of_namesakes_without_identifiers",
     [](RunFixture& f) {
         Zelk how;
         how.with_ids = false;
         write_zelk(f, panel_of(f), how);
         Case c = run_on_panel(f, "The reference panel [" + panel_of(f) + "] stores no sample identifiers, so "
                                  "--ban-repeated-sample-names cannot ban the target's namesakes from it.");
         // The flag is appended after all the fixture's arguments.
         c.args.push_back("--ban-repeated-sample-names");
         return c;
     }},
    {"panel_is_a_directory",
     [](RunFixture& f) {
         // No panel file or index is written; only a directory takes the panel's name.
         std::filesystem::create_directory(panel_of(f));
         return run_on_panel(f, "The reference panel [" + panel_of(f) + "] is a directory, not a file.");
     }},
    {"panel_is_a_named_pipe",
     [](RunFixture& f) {
         // Opening a FIFO for reading waits for a writer, and run's 120-second timeout bounds such
         // a wait.
         EXPECT_EQ(mkfifo(panel_of(f).c_str(), 0644), 0);
         return run_on_panel(f, "The reference panel [" + panel_of(f) + "] is a named pipe, not a file.");
     }},

    // A target value that no biallelic record holds: read as ALT, it would change the output.
    {"target_third_allele_at_a_shared_marker",
     [](RunFixture& f) {
         write_zelk(f, panel_of(f));
         f.rewriteTarget([](std::vector<testsupport::Record>& records) {
             // kShared / 4 = 11 picks record 11, which is marker 44 if the target holds a record
             // at every fourth marker from marker 0. Index 2*3 = 6 works because gt holds two
             // entries per sample.
             records[kShared / 4].gt[2 * 3] = testsupport::allele_unphased(2);  // T3's first allele
         });
         return run_on_panel(f, "Error reading target haplotypes for marker: " + key(f, kShared) +
                                    ". Sample T3 holds allele 2, but a biallelic record has only alleles 0 (REF) and "
                                    "1 (ALT).");
     }},
};

class BadZelkInputRun : public ::testing::TestWithParam<BadZelkInput> {};

// The snapshot is taken after prepare, so it records the damaged inputs as the program receives
// them.
TEST_P(BadZelkInputRun, EndsWithItsErrorAndTouchesNoInput) {
    RunFixture f;
    const Case c = GetParam().prepare(f);
    std::map<std::string, std::string> before;
    // c.args[1] is the panel the program is given. The map merges it with panel_of when they are
    // the same, and paths that are directories, FIFOs or missing are skipped.
    for (const std::string& path : {panel_of(f), index_of(f), c.args[1]})
        if (is_regular_file(path)) before[path] = contents(path);

    const auto result = run(c.args);
    // The run must fail with status 1, not succeed and not time out, since timeout reports its own
    // status.
    EXPECT_EQ(result.exit_code, 1) << result.out;
    // (an error of the output phase follows the progress line's carriage return)
    const std::string expected = "ERROR: " + c.message + "\n";
    // The line may appear anywhere in the output, since progress text can come before it.
    EXPECT_NE(result.out.find(expected), std::string::npos) << "expected: " << expected << "\n" << result.out;
    // Every regular input must be left byte for byte as it was, so the program must neither replay
    // a journal nor rewrite the panel.
    for (const auto& [path, bytes] : before) EXPECT_EQ(contents(path), bytes) << path << " changed";
}

// Each test is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Rows, BadZelkInputRun, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
