/*
 * Test helpers built on htslib and POSIX. They create a temporary directory per test and write
 * VCF/BCF fixtures, optionally bgzipped, stored uncompressed or indexed. They also turn GT values
 * into text, run shell commands or the vantral binary with output captured through files, and read
 * back lines and "ERROR: " lines. run_shell uses a TempDir of its own for its capture files, so
 * those files disappear when it returns.
 */
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/vcf.h>

#include "io/HtsHandles.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {
bool ends_with(const std::string& s, const std::string& suffix) {
    // The size check comes first so that `s.size() - suffix.size()` cannot wrap around.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

TempDir::TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the directory is named after "vantral" rather than a test.
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "vantral";
    // Slashes, as parameterised test names contain, would otherwise add path levels to the
    // pattern.
    for (char& c : name)
        if (c == '/') c = '_';
    std::string pattern = ::testing::TempDir() + "vt." + name + ".XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated
    // buffer rather than the string's own data.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(m_path, ec);
}

// With ploidy 2, each odd-indexed value (a sample's second allele) carries the phase bit, which
// yields "a|b"; with any other ploidy every value is unphased.
std::vector<int32_t> phased(const std::vector<int>& alleles, int ploidy) {
    std::vector<int32_t> gt;
    gt.reserve(alleles.size());
    for (std::size_t h = 0; h < alleles.size(); ++h)
        gt.push_back(ploidy == 2 && h % 2 == 1 ? bcf_gt_phased(alleles[h]) : bcf_gt_unphased(alleles[h]));
    return gt;
}

void write_vcf(const std::string& path, const std::vector<std::string>& samples, const std::vector<Record>& records,
               bool index, const std::vector<std::string>& contigs, bool stored_blocks) {
    const bool bcf = ends_with(path, ".bcf");
    const bool gz = ends_with(path, ".gz");
    // "wb" writes BCF, "wz" bgzipped VCF and "w" plain text; with stored_blocks a compressed
    // output gets level "0", so "x.vcf.gz" opens as "wz0", while plain VCF ignores the flag.
    const std::string mode = std::string(bcf ? "wb" : (gz ? "wz" : "w")) + (stored_blocks && (bcf || gz) ? "0" : "");
    HtsFilePtr fp(hts_open(path.c_str(), mode.c_str()));
    BcfHdrPtr hdr(bcf_hdr_init("w"));
    if (!fp || !hdr) throw std::runtime_error("cannot create " + path);
    for (const std::string& contig : contigs)
        bcf_hdr_append(hdr.get(), ("##contig=<ID=" + contig + ",length=250000000>").c_str());
    bcf_hdr_append(hdr.get(), "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
    for (const std::string& s : samples) bcf_hdr_add_sample(hdr.get(), s.c_str());
    // The header is synced before it is written so that its contig and sample dictionaries are
    // complete.
    if (bcf_hdr_sync(hdr.get()) != 0 || bcf_hdr_write(fp.get(), hdr.get()) != 0)
        throw std::runtime_error("cannot write the header of " + path);
    Bcf1Ptr rec(bcf_init());
    for (const Record& r : records) {
        bcf_clear(rec.get());
        // A chromosome that is not among `contigs` gets rid -1 from bcf_hdr_name2id.
        rec->rid = bcf_hdr_name2id(hdr.get(), r.chrom.c_str());
        // Record positions are 1-based, while htslib stores them 0-based.
        rec->pos = static_cast<hts_pos_t>(r.pos) - 1;
        bcf_update_id(hdr.get(), rec.get(), r.id.c_str());
        // REF and ALT are joined with a comma, so an ALT of "A,C" makes a three-allele record.
        bcf_update_alleles_str(hdr.get(), rec.get(), (r.ref + "," + r.alt).c_str());
        if (!r.gt.empty())
            bcf_update_genotypes(hdr.get(), rec.get(), r.gt.data(), static_cast<int>(r.gt.size()));
        if (bcf_write(fp.get(), hdr.get(), rec.get()) != 0) throw std::runtime_error("cannot write " + path);
    }
    // The file is closed before indexing so that the index covers the whole file; plain VCF is
    // never indexed.
    if (close_hts_file(fp) != 0) throw std::runtime_error("cannot close " + path);
    if (index && (bcf || gz) && bcf_index_build(path.c_str(), 14) != 0)
        throw std::runtime_error("cannot index " + path);
}

std::string gt_text(const int32_t* values, int n) {
    std::string text;
    // Reading stops at the vector_end padding; each separator is taken from the phase bit of the
    // allele that follows it.
    for (int k = 0; k < n && values[k] != bcf_int32_vector_end; ++k) {
        if (k > 0) text += bcf_gt_is_phased(values[k]) ? '|' : '/';
        text += bcf_gt_is_missing(values[k]) ? std::string(".") : std::to_string(bcf_gt_allele(values[k]));
    }
    return text;
}

std::string vcf_text_header(const std::vector<std::string>& samples) {
    std::string text =
        "##fileformat=VCFv4.2\n##contig=<ID=20,length=250000000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Dosage\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const std::string& s : samples) text += "\t" + s;
    return text + "\n";
}

void write_indexed_text(const std::string& path, const std::string& text) {
    BGZF* fp = bgzf_open(path.c_str(), "w");
    if (fp == nullptr) throw std::runtime_error("cannot create " + path);
    // The close is attempted even after a short write, so the handle is always released before the
    // error is thrown.
    const bool written = bgzf_write(fp, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (bgzf_close(fp) != 0 || !written) throw std::runtime_error("cannot write " + path);
    if (bcf_index_build(path.c_str(), 14) != 0) throw std::runtime_error("cannot index " + path);
}

RunResult run_shell(const std::string& command) {
    TempDir scratch;
    const std::string out = scratch.file("stdout");
    const std::string err = scratch.file("stderr");
    // The subshell takes its input from /dev/null so the command cannot wait on the test's
    // standard input, and both streams go to files that are read back after it ends.
    const std::string line = "( " + command + " ) </dev/null >'" + out + "' 2>'" + err + "'";
    const int status = std::system(line.c_str());
    RunResult result{};
    // A command killed by a signal reports exit code -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

RunResult run_vantral(const std::vector<std::string>& args, const std::string& environment) {
    // `environment` is passed unquoted, so the shell can split it into several assignments.
    std::string command = (environment.empty() ? "" : "env " + environment + " ") + "'" + VANTRAL_BINARY + "'";
    for (const std::string& a : args) {
        std::string quoted = "'";
        for (const char c : a) {
            // Each single quote closes the quoting, adds an escaped quote and reopens it: "it's"
            // becomes 'it'\''s'.
            if (c == '\'') quoted += "'\\''";
            else quoted += c;
        }
        command += " " + quoted + "'";
    }
    return run_shell(command);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    BGZF* fp = bgzf_open(path.c_str(), "r");
    if (fp == nullptr) throw std::runtime_error("cannot open " + path);
    // The kstring buffer is reused for every line and freed once after the loop.
    kstring_t line = {0, 0, nullptr};
    while (bgzf_getline(fp, '\n', &line) >= 0) lines.emplace_back(line.s, line.l);
    free(line.s);
    if (bgzf_close(fp) != 0) throw std::runtime_error("cannot close " + path);
    return lines;
}

std::vector<std::string> error_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = out.find("ERROR: ", at)) != std::string::npos) {
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // When the last match has no line break, `end` is npos and the next find returns npos,
        // which ends the loop.
        at = end;
    }
    return lines;
}

}  // namespace testsupport
