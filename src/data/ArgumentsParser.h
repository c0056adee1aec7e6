#pragma once

#include <cstdint>
#include <string>

#include <boost/program_options.hpp>

#include "utils/GenomicRange.h"

enum OutputFormat { BGEN = 0, VCF = 1, BCF = 2 };

/// The parsed and checked options of one run. Built once by the run driver and read by
/// every subsystem through a const reference.
class ArgumentsParser {
public:
    std::string target_file;
    std::string ref_file;
    std::string map_file;
    std::string out_file = "vantral.out.bgen";
    uint32_t region_start = 0;
    uint32_t region_end = 0;
    double ne = 20000;
    uint32_t n_threads = 1;  ///< at least 1: an option of 0 counts as 1, and every reader trusts that
    uint32_t pbwt_depth = 4;
    uint32_t pbwt_modulo = 2;
    double pbwt_cm = 0.02;
    int ref_is_vcf = 1;
    int out_format = BGEN;
    int out_compression = 2;
    bool out_gp = false;
    bool out_ap = false;
    bool apply_threshold = true;
    bool neigh_select = false;
    int target_ploidy = 2;
    bool write_hapcopy = false;
    std::string hapcopy_file;
    bool ban_repeated_names = false;
    uint32_t buffer_size = 250;  ///< kilobases as given, base pairs once the buffer is derived from it
    bool print_states = false;
    int bgen_bits = 8;
    GenomicRange buffer_region;
    GenomicRange imputed_region;
    std::string region_text;         ///< the imputed region as htslib reads it: chr:start-end
    std::string buffer_region_text;  ///< the buffered region in the same form

    /// Defaults for building a run's settings by hand.
    ArgumentsParser() = default;
    /// Parses and checks the command line; prints the help and exits with status 0 when asked,
    /// throws Exception on any error after printing the usage text.
    ArgumentsParser(int argc, char** argv);
    ArgumentsParser(const ArgumentsParser&) = default;
    ~ArgumentsParser() = default;

    int parseArgs(int argc, char** argv);
    void checkOptions(boost::program_options::variables_map& options);
    /// An output (--o, --l, --ohapcopy's file, the target-only list) that is an existing input
    /// file (panel, target, their indexes, map), or that is another output: Exception, before
    /// anything is written.
    void checkOutputPaths(const boost::program_options::variables_map& options) const;
    /// Numeric options outside the values that give a sound run: Exception.
    void checkNumbers() const;

    /// The most threads a run may ask for.
    static constexpr uint32_t max_threads = 1024;
    void printVariableMap(boost::program_options::variables_map options);
};
