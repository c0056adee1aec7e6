#pragma once

// Panels in the own format and their indexes, written for the fixture of RunFixture.h and then
// damaged as a test asks, and the run of the program on them: the helpers of the tables of bad
// own-format inputs (ZelkBadInputTest.cpp, ZelkDamagedRecordTest.cpp) and of the inputs of
// that kind a run can serve (ZelkServedInputTest.cpp).
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppFixture.h"
#include "RunFixture.h"
#include "io/zelk/IndexBuilder.h"
#include "support/TestSupport.h"
#include "zelk_writer/PanelWriter.h"

namespace zelkdamage {

using apptest::RunFixture;
using zelkwriter::PanelWriter;

constexpr uint32_t kHaps = 2 * RunFixture::n_ref_samples;  // 48: a bit set of 6 bytes

// The fixture's region 20:1100000-1300000 holds markers 20 to 60; the target is typed at every
// fourth marker (20, 24, ..., 60), the others are the panel's alone.
constexpr int kFirstInRegion = 20;
constexpr int kReferenceOnly = 41;
constexpr int kNextReferenceOnly = 42;
constexpr int kShared = 44;
constexpr int kLastInRegion = 60;

inline uint32_t pos(const RunFixture& f, int m) { return f.panel.positions[m]; }

inline std::string key(const RunFixture& f, int m) {
    return std::to_string(pos(f, m)) + "_" + f.panel.refs[m] + "_" + f.panel.alts[m];
}

inline std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when anything, a dangling link included, has this name.
inline bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

inline bool is_regular_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Runs the program, stopped after two minutes: a run that waits on a named pipe fails here
// instead of holding up the suite.
inline testsupport::RunResult run(const std::vector<std::string>& args) {
    std::string command = std::string("timeout 120 '") + VANTRAL_BINARY + "'";
    for (const std::string& a : args) {
        command += " '";
        for (const char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    return testsupport::run_shell(command);
}

// A connection of the test's own to a database file, which may write.
class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    }
    ~Db() { sqlite3_close(m_db); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in " + sql);
        }
    }

    int64_t integer(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
            sqlite3_step(statement) != SQLITE_ROW) {
            sqlite3_finalize(statement);
            throw std::runtime_error("no value for " + sql);
        }
        const int64_t value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

    void bind_and_run(const std::string& sql, const std::string& blob) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
            sqlite3_bind_blob(statement, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT) !=
                SQLITE_OK ||
            sqlite3_step(statement) != SQLITE_DONE) {
            sqlite3_finalize(statement);
            throw std::runtime_error("cannot run " + sql);
        }
        sqlite3_finalize(statement);
    }

private:
    sqlite3* m_db = nullptr;
};

// How the fixture's panel is written in the own format.
struct Zelk {
    bool with_ids = true;
    std::string chromosome = "20";
    int n_markers = RunFixture::n_markers;
    /// Writes marker m's block (by default its whole bit set, `bits`).
    std::function<void(PanelWriter&, int m, const std::vector<uint8_t>& bits)> block;
    /// Writes marker m's identifying data (by default as the fixture holds it).
    std::function<void(PanelWriter&, int m)> identifying;
    /// Writes whatever follows marker m's record.
    std::function<void(PanelWriter&, int m)> after;
};

// The panel of the fixture's 24 samples at every marker, as a ZELK file at `path` with its index.
inline void write_zelk(const RunFixture& f, const std::string& path, const Zelk& how = Zelk()) {
    {
        const std::vector<std::string> ids = apptest::sample_names("R", RunFixture::n_ref_samples);
        PanelWriter writer(path);
        writer.header(how.chromosome, kHaps, how.with_ids ? &ids : nullptr);
        for (int m = 0; m < how.n_markers; ++m) {
            if (how.identifying) how.identifying(writer, m);
            else writer.identifying("rs" + std::to_string(pos(f, m)), pos(f, m), f.panel.refs[m], f.panel.alts[m]);
            std::vector<uint8_t> bits(zelkwriter::bitset_bytes(kHaps), 0);
            for (uint32_t h = 0; h < kHaps; ++h)
                if (f.panel.alleles[h][m] != 0) bits[h / 8] |= static_cast<uint8_t>(0x80u >> (h % 8));
            if (how.block) how.block(writer, m, bits);
            else writer.bitset_block(bits.data(), static_cast<uint32_t>(bits.size()));
            if (how.after) how.after(writer, m);
        }
        writer.close();
    }
    zelk::index::createIndex(path);
}

inline std::vector<std::string> zelk_args(const RunFixture& f, const std::string& panel, const std::string& out) {
    std::vector<std::string> args = f.args(out);
    args[1] = panel;  // after "--h"
    return args;
}

inline int64_t offset_of(const std::string& index, uint32_t position) {
    return Db(index).integer("SELECT file_start_position FROM Variant WHERE position = " + std::to_string(position) +
                             " ORDER BY idx LIMIT 1");
}

// The index records the panel's size and first bytes as they now are: the panel changed, and
// its index agrees, as if it had been built on the changed panel by a builder that does not
// read the identifier block.
inline void record_panel_in_index(const std::string& panel) {
    const std::string bytes = contents(panel);
    Db db(panel + ".idx");
    db.exec("UPDATE Metadata SET file_size = " + std::to_string(bytes.size()));
    db.bind_and_run("UPDATE Metadata SET first_1000_bytes = ?", bytes.substr(0, 1000));
}

// Sets the panel header's haplotype count.
inline void declare_haplotypes(const std::string& panel, uint32_t n) {
    std::fstream file(panel, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(11);
    const char bytes[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                           static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    file.write(bytes, 4);
}

struct Case {
    std::vector<std::string> args;
    std::string message;         ///< the error line after "ERROR: "
    std::shared_ptr<void> hold;  ///< kept while the program runs
};

struct BadZelkInput {
    const char* name;
    /// Writes the fixture's panel and index (damaged as the row says) and gives the run.
    std::function<Case(RunFixture&)> prepare;
};

inline void PrintTo(const BadZelkInput& row, std::ostream* os) { *os << row.name; }

inline std::string panel_of(const RunFixture& f) { return f.dir.file("ref.zelk"); }
inline std::string index_of(const RunFixture& f) { return panel_of(f) + ".idx"; }
inline std::string out_of(const RunFixture& f) { return f.dir.file("out.vcf.gz"); }

inline Case run_on_panel(const RunFixture& f, const std::string& message) {
    return {zelk_args(f, panel_of(f), out_of(f)), message, nullptr};
}

inline std::string mismatch(const RunFixture& f, const std::string& detail) {
    return "The index [" + index_of(f) + "] does not match the records of [" + panel_of(f) + "]: " + detail +
           "; build it again.";
}

inline std::string another_version(const RunFixture& f) {
    return "The index [" + index_of(f) + "] was made for another version of [" + panel_of(f) + "]; build it again.";
}

inline std::string unreadable(const RunFixture& f, const std::string& reason) {
    return "Could not read the index [" + index_of(f) + "] of the reference panel [" + panel_of(f) + "]: " + reason +
           ".";
}

inline std::string declares(const RunFixture& f, uint32_t n) {
    return "The reference panel [" + panel_of(f) + "] declares " + std::to_string(n) + " haplotypes, but ";
}

// "... declares n haplotypes, but the bit set of marker KEY(m) holds `bytes` bytes instead of
// the `take` they take."
inline std::string bit_set_holds(const RunFixture& f, uint32_t n, int m, int bytes, int take) {
    return declares(f, n) + "the bit set of marker " + key(f, m) + " holds " + std::to_string(bytes) +
           " bytes instead of the " + std::to_string(take) + " they take.";
}

// A panel whose marker m is written by `block` instead of its whole bit set.
inline Zelk with_block(int marker, std::function<void(PanelWriter&, const std::vector<uint8_t>&)> block) {
    Zelk how;
    how.block = [marker, block](PanelWriter& w, int m, const std::vector<uint8_t>& bits) {
        if (m == marker) block(w, bits);
        else w.bitset_block(bits.data(), static_cast<uint32_t>(bits.size()));
    };
    return how;
}

// A panel whose marker m holds a bit set `delta` bytes longer than the panel's (shorter for a
// negative delta); the bytes added are 0.
inline Zelk with_bit_set_off_by(int marker, int delta) {
    return with_block(marker, [delta](PanelWriter& w, std::vector<uint8_t> bits) {
        bits.resize(static_cast<std::size_t>(static_cast<int>(bits.size()) + delta), 0);
        w.bitset_block(bits.data(), static_cast<uint32_t>(bits.size()));
    });
}

// A panel whose marker m has an empty REF or ALT.
inline Zelk with_empty_allele(const RunFixture& f, int marker, bool ref) {
    Zelk how;
    how.identifying = [&f, marker, ref](PanelWriter& w, int m) {
        const bool empty = m == marker;
        w.identifying("rs" + std::to_string(pos(f, m)), pos(f, m), empty && ref ? "" : f.panel.refs[m],
                      empty && !ref ? "" : f.panel.alts[m]);
    };
    return how;
}

}  // namespace zelkdamage
