#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <htslib/vcf.h>

namespace testsupport {

/// A fresh directory for one test, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/// One record of a fixture file. gt holds the raw htslib GT values of every sample, padded
/// to the widest sample with bcf_int32_vector_end; see phased() and the value helpers below.
struct Record {
    uint32_t pos;                      ///< 1-based
    std::string ref;
    std::string alt;                   ///< may hold "A,C" for a multi-allelic record
    std::vector<int32_t> gt;           ///< empty: no GT field
    std::string id = ".";
    std::string chrom = "20";
};

/// Phased GT values for haplotype alleles (0/1), ploidy values per sample: "a|b".
std::vector<int32_t> phased(const std::vector<int>& alleles, int ploidy = 2);
inline int32_t allele_unphased(int a) { return bcf_gt_unphased(a); }
inline int32_t allele_phased(int a) { return bcf_gt_phased(a); }
inline int32_t allele_missing() { return bcf_gt_missing; }
inline int32_t vector_end() { return bcf_int32_vector_end; }

/// Writes records (in the given order) to path: ".bcf" as BCF, ".vcf.gz" as bgzipped VCF,
/// ".vcf" as plain VCF; compressed files are indexed (CSI) unless index is false. With
/// stored_blocks the compressed blocks hold their data uncompressed, so that a file whose
/// records change places but not sizes keeps every record offset of the earlier version.
void write_vcf(const std::string& path, const std::vector<std::string>& samples, const std::vector<Record>& records,
               bool index = true, const std::vector<std::string>& contigs = {"20"}, bool stored_blocks = false);

/// The GT text of one sample's n values ("0|1", "1", "./."), up to its padding.
std::string gt_text(const int32_t* values, int n);

/// The header of a VCF written as text: chromosome 20, FORMAT fields GT and DS, these samples.
std::string vcf_text_header(const std::vector<std::string>& samples);

/// Writes `text` (a whole VCF) to path bgzipped and indexes it (CSI): for records that
/// htslib's record writer cannot make.
void write_indexed_text(const std::string& path, const std::string& text);

/// The result of running a command.
struct RunResult {
    int exit_code;
    std::string out;  ///< standard output
    std::string err;  ///< standard error
};

/// The arguments `args` followed by `more`.
inline std::vector<std::string> plus(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

/// Runs the built vantral binary with these arguments; environment (for example
/// "NAME=value") is set for this run only.
RunResult run_vantral(const std::vector<std::string>& args, const std::string& environment = "");
/// Runs a shell command line.
RunResult run_shell(const std::string& command);

/// Reads every line of a (possibly gzip/bgzip compressed) text file.
std::vector<std::string> read_lines(const std::string& path);

/// The lines of a run's console that begin "ERROR: " (colour codes before it are not part of
/// them), each up to its line break.
std::vector<std::string> error_lines(const std::string& out);

}  // namespace testsupport
