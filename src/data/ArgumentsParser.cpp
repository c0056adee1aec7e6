/*
 * Parses the command line with boost::program_options into the fields of ArgumentsParser and
 * checks them before any file is read. parseArgs works in a fixed order. First notify stores the
 * bound values and the paths are compared before the log is opened. Next the panel and output
 * formats are decided from their extensions and the numbers are range-checked. Only then are the
 * regions parsed and the options echoed. Every error other than a WriteError prints the usage text
 * and is rethrown as an Exception that carries the same message.
 */
#include "data/ArgumentsParser.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "data/PanelFiles.h"
#include "utils/Exception.h"
#include "utils/FileIdentity.h"
#include "utils/StringUtils.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

namespace po = boost::program_options;

namespace {
const char* const usage_line = "Usage: vantral [options]\n\n";
const char* const underscores = "________________________________";

// Writes to std::cout directly and flushes it, so the text appears even when the process exits
// straight after.
void print_usage(const po::options_description& options) {
    std::cout << usage_line << options << "\n";
    std::cout.flush();
}

// A file the run reads or writes, with the words that name it in a message.
struct RunFile {
    std::string path;
    // The words that name the file in a message, such as "reference panel".
    std::string what;
};

// A file the run writes: `what` goes in the parentheses after its path, `noun` names it where
// another output is found to be it.
struct RunOutput {
    std::string path;
    std::string what;
    std::string noun;
};

// A VCF/BCF input and every index htslib may open for it: the one named after "##idx##", or
// the file name with ".csi" or ".tbi" appended or put in place of its last extension.
void add_indexed_input(std::vector<RunFile>& inputs, const std::string& file, const std::string& what) {
    // For example, "a.bcf##idx##b.csi" yields the file "a.bcf" and its index "b.csi"; the offset
    // of 7 skips the marker itself.
    const std::string::size_type mark = file.find("##idx##");
    if (mark != std::string::npos) {
        inputs.push_back({file.substr(0, mark), what});
        inputs.push_back({file.substr(mark + 7), "index of the " + what});
        return;
    }
    inputs.push_back({file, what});
    // The last '.' or '/'. When it is a '/', the base name has no extension to replace, and a '.'
    // at index 0 is not treated as one either. For example, "in.vcf.gz" adds in.vcf.gz.csi,
    // in.vcf.csi, in.vcf.gz.tbi and in.vcf.tbi.
    const std::string::size_type last = file.find_last_of("./");
    for (const char* extension : {".csi", ".tbi"}) {
        inputs.push_back({file + extension, "index of the " + what});
        if (last != std::string::npos && last > 0 && file[last] == '.')
            inputs.push_back({file.substr(0, last) + extension, "index of the " + what});
    }
}

// Renders an option's value for the echo of the options. A number is followed by two tabs and a
// string stands alone; any other type, such as a switch with no value, gives an empty text.
std::string listed_value(const po::variable_value& value) {
    const boost::any& v = value.value();
    char text[64];
    if (v.type() == typeid(int)) {
        std::snprintf(text, sizeof text, "%d", boost::any_cast<int>(v));
        return std::string(text) + "\t\t";
    }
    if (v.type() == typeid(unsigned int)) {
        std::snprintf(text, sizeof text, "%u", boost::any_cast<unsigned int>(v));
        return std::string(text) + "\t\t";
    }
    if (v.type() == typeid(double)) return stb.str(boost::any_cast<double>(v)) + "\t\t";
    if (v.type() == typeid(std::string)) return boost::any_cast<std::string>(v);
    return std::string();  // a switch
}
}  // namespace

// All the work is done by parseArgs; a failed check throws out of the constructor.
ArgumentsParser::ArgumentsParser(int argc, char** argv) { parseArgs(argc, argv); }

int ArgumentsParser::parseArgs(int argc, char** argv) {
    // clang-format off
    po::options_description opt_input("Input");
    opt_input.add_options()
        ("h", po::value<std::string>(&ref_file), "Haplotype reference panel in VCF/BCF/ZELK format (must have .vcf[.gz]/.bcf/.zelk extension). The file must be indexed (tabix/zelk index).")
        ("g", po::value<std::string>(&target_file), "File containing target haplotypes for a study cohort that you want to impute in VCF/BCF format (must have .vcf[.gz]/.bcf extension). The file must be indexed (tabix index).")
        ("m", po::value<std::string>(&map_file), "Fine-scale recombination map for the region to be analyzed. If not specified, a constant recombination rate of 1cM per Mb is used.")
        ("r", po::value<std::string>(&region_text), "Region to be imputed. Example --r 20:1000000-5000000 (region within chromosome 20). Buffer parameter (--b) or buffer-region expand this region, if specified.")
        ("buffer-region", po::value<std::string>(&buffer_region_text), "Region to be imputed with a buffer at both the borders. Buffer-region must include the imputed region (--r). If both the buffer options are used (--b and --buffer-region) only --buffer-region is used.")
        ("b", po::value<uint32_t>(&buffer_size)->default_value(250), "Length of buffer region (in kb) to include on each side of the analysis window specified by the -r option. Variants in the buffer regions inform the inference but do not appear in output files. If both the buffer options are used (--b and --buffer-region) only --buffer-region is used.")
        ("haploid", "Specifies the target samples are haploid in the region (e.g. for males in non-PAR region on Chromosome X).");

    po::options_description opt_selection("State selection");
    opt_selection.add_options()
        ("pbwt-depth", po::value<uint32_t>(&pbwt_depth)->default_value(4), "Depth of PBWT indexes to condition on")
        ("pbwt-cm", po::value<double>(&pbwt_cm)->default_value(0.02), "Frequency of the selection algorithm in cM")
        ("ohapcopy", po::value<std::string>()->default_value("")->implicit_value("hapcopy.list"), "Output a file for each target haplotype. Each file contains the expected amount of sequence (in cM) copied from each reference haplotype in the list of copying states. The output is in CSV file format.")
        ("ban-repeated-sample-names", "Ban reference haplotypes having the same name as the target from the state selection. To be used only when the target and the reference panel share (even partially) the same set of individuals.")
        ("neigh-select", "Use prefix array to select states.");

    po::options_description opt_output("Output");
    opt_output.add_options()
        ("l", po::value<std::string>(), "Location of the log file to be written. If not specified, only console output is generated.")
        ("bgen-compr", po::value<std::string>(), "Specifies the compression of the output BGEN file. If the output is in the .vcf[.gz]/.bcf format, this value is ignored. Accepted values: [no, zlib, zstd].")
        ("bgen-bits", po::value<int>(), "Specifies the number of bits to be used for the encoding probabilities of the output BGEN file. If the output is in the .vcf[.gz]/.bcf format, this value is ignored. Accepted values: 0 < x <= 32. Default: x=8.")
        ("o", po::value<std::string>(&out_file)->default_value("vantral.out.bgen"), "Specifies output file name. Accepted extensions: [.vcf[.gz],.bcf,.bgen]")
        ("out-gp-field", "Output FORMAT/GP field (Genotype probabilities) if output is in VCF/BCF format.")
        ("out-ap-field", "Output FORMAT/AP field (ALT haplotype probabilities) if output is in VCF/BCF format.");

    po::options_description opt_other("Other parameters");
    opt_other.add_options()
        ("help", "Produce help message, listing all the accepted arguments")
        ("no-threshold", "Specifies if need to use all forward backward states and not apply a threshold")
        ("ne", po::value<double>(&ne)->default_value(20000), "Effective population size.")
        ("threads", po::value<uint32_t>(&n_threads)->default_value(1), "Number of threads.");
    // clang-format on

    po::options_description descriptions("List of options accepted");
    descriptions.add(opt_input).add(opt_selection).add(opt_output).add(opt_other);

    try {
        po::variables_map options;
        // notify also writes the values bound with po::value(&field) into their fields, defaults
        // included, so the checks below can read ref_file, out_file and the rest.
        po::store(po::parse_command_line(argc, argv, descriptions), options);
        po::notify(options);

        // A command line with no option at all (argc < 2) is treated like --help and ends the
        // process with status 0.
        if (options.count("help") || argc < 2) {
            print_usage(descriptions);
            vrb.print("Help option called or no option provided.");
            std::exit(0);
        }

        // The paths are compared before openLog is called, so a --l that names an input or another
        // output is refused before the log is opened.
        checkOutputPaths(options);

        if (options.count("l")) {
            const std::string path = options["l"].as<std::string>();
            if (!vrb.openLog(path)) throw Exception("impossible to create log file [" + path + "]");
        }

        // Without --h the format is not decided here, so that the check of the required
        // options names what is missing.
        const std::string ref_extension = stb.findExtension(ref_file);
        // The empty branch leaves ref_is_vcf unset; checkOptions then reports the missing --h.
        if (!options.count("h")) {
        } else if (ref_extension == "bcf" || ref_extension == "vcf") {
            ref_is_vcf = 1;
        } else if (ref_extension == "zelk") {
            ref_is_vcf = 0;
        } else if (ref_file.find('.') != std::string::npos &&
                   stb.findExtension(stb.findAllButExtension(ref_file)) == "vcf") {
            // The extension that is left once the last one is removed, as in a name like
            // panel.vcf.gz, also counts as VCF.
            ref_is_vcf = 1;
        } else {
            throw Exception("Reference panel file format is not supported.");
        }

        out_gp = options.count("out-gp-field") > 0;
        out_ap = options.count("out-ap-field") > 0;
        apply_threshold = options.count("no-threshold") == 0;
        neigh_select = options.count("neigh-select") > 0;
        // Half the PBWT depth, never below 1: depth 4 gives 2, depth 5 gives 2, and depths 0 and 1
        // give 1.
        pbwt_modulo = pbwt_depth < 2 ? 1 : pbwt_depth / 2;
        print_states = options.count("print-states") > 0;
        ban_repeated_names = options.count("ban-repeated-sample-names") > 0;
        // 0 threads is read as 1 before checkNumbers checks the upper bound.
        if (n_threads == 0) n_threads = 1;
        checkNumbers();

        const std::string out_extension = stb.findExtension(out_file);
        const char* const bad_output = "Output format must is not in .vcf[.gz],.bcf,.bgen format.";
        // out_compression by format: .vcf gives 0, .bcf 1 and .vcf.gz 1; for .bgen, zstd (the
        // default) gives 2, zlib 1 and no 0.
        if (out_extension == "vcf") {
            out_format = VCF;
            out_compression = 0;
        } else if (out_extension == "bcf") {
            out_format = BCF;
            out_compression = 1;
        } else if (out_extension == "bgen") {
            out_format = BGEN;
            const std::string compression = options.count("bgen-compr") ? options["bgen-compr"].as<std::string>() : "";
            if (compression.empty() || compression == "zstd") out_compression = 2;
            else if (compression == "zlib") out_compression = 1;
            else if (compression == "no") out_compression = 0;
            else throw Exception("Output compression must have a value of the following: [no, zlib, zstd].");
            if (options.count("bgen-bits")) {
                const int bits = options["bgen-bits"].as<int>();
                // One unsigned comparison accepts 1 to 32. Bits 0 becomes 4294967295 after
                // subtracting 1 and fails; bits 32 gives 31 and passes; bits 33 gives 32 and
                // fails.
                if (static_cast<uint32_t>(bits - 1) > 31)
                    throw Exception("Parameter number of bits for BGEN file format encoding is invalid");
                bgen_bits = bits;
            }
        } else if (out_extension == "gz" && stb.findExtension(stb.findAllButExtension(out_file)) == "vcf") {
            out_format = VCF;
            out_compression = 1;
        } else {
            throw Exception(bad_output);
        }

        // The regions are parsed only now, after the formats and numbers have passed.
        checkOptions(options);
        // The options are echoed only when every check has passed.
        printVariableMap(options);
    } catch (const WriteError&) {
        throw;  // the log stopped taking lines: nothing the usage text would help with
    } catch (const std::exception& e) {
        // Any other error, including a parse error of boost::program_options, shows the usage text
        // and is rethrown as an Exception with the same message.
        print_usage(descriptions);
        throw Exception(e.what());
    }
    return 0;
}

// Collects every file the run reads, including the index files htslib may open for VCF/BCF inputs,
// and every file it writes. It then refuses an output that is one of the inputs or another output.
// The list of target-only markers is named after out_file without its extension.
void ArgumentsParser::checkOutputPaths(const po::variables_map& options) const {
    std::vector<RunFile> inputs;
    if (!ref_file.empty()) {
        // A ZELK panel has its index at the path given by zelkIndexPath; other panels go through
        // add_indexed_input.
        if (stb.findExtension(ref_file) == "zelk") {
            inputs.push_back({ref_file, "reference panel"});
            inputs.push_back({zelkIndexPath(ref_file), "index of the reference panel"});
        } else {
            add_indexed_input(inputs, ref_file, "reference panel");
        }
    }
    if (!target_file.empty()) add_indexed_input(inputs, target_file, "target file");
    if (!map_file.empty()) inputs.push_back({map_file, "genetic map"});

    // A directory or a named pipe in an input's place would be read as an empty or broken
    // file, or would stall the run until something writes to the pipe.
    for (const RunFile& input : inputs) {
        // nonRegularKind returns an empty text for a path that passes; otherwise its text names
        // the kind in the message.
        const std::string kind = nonRegularKind(input.path);
        if (!kind.empty())
            throw Exception("The " + input.what + " [" + input.path + "] is " + kind + ", not a file.");
    }

    std::vector<RunOutput> outputs = {{out_file, "--o", "output of --o"},
                                    {stb.findAllButExtension(out_file) + ".targ_only_variants.gz",
                                     "list of target-only markers", "list of target-only markers"}};
    // --l and --ohapcopy are checked only when given; an empty --ohapcopy writes nothing and is
    // left out.
    if (options.count("l")) outputs.push_back({options["l"].as<std::string>(), "--l", "log of --l"});
    if (options.count("ohapcopy") && !options["ohapcopy"].as<std::string>().empty())
        outputs.push_back(
            {options["ohapcopy"].as<std::string>() + ".gz", "--ohapcopy", "copying-length report of --ohapcopy"});

    // Every output is compared with every input, and then each pair of outputs once: four outputs
    // make six pairs, and the message names the earlier output by its noun.
    for (const RunOutput& output : outputs)
        for (const RunFile& input : inputs)
            if (sameExistingFile(output.path, input.path))
                throw Exception("The output file [" + output.path + "] (" + output.what + ") is the " + input.what +
                                " [" + input.path + "]: an input file is never overwritten.");
    // Two outputs on one file would leave only the one written last (the list of target-only
    // markers is counted even when the window may hold none: the run must not hinge on it).
    for (std::size_t later = 1; later < outputs.size(); ++later)
        for (std::size_t earlier = 0; earlier < later; ++earlier)
            if (sameOutputFile(outputs[later].path, outputs[earlier].path))
                throw Exception("The output file [" + outputs[later].path + "] (" + outputs[later].what + ") is the " +
                                outputs[earlier].noun + " [" + outputs[earlier].path +
                                "]: every output needs a file of its own.");
}

void ArgumentsParser::checkNumbers() const {
    // The parser takes "-1" for an unsigned option as 4294967295 and accepts "nan" and "inf"
    // for a double; values like these reach the model as dosages in the thousands or as a
    // request for billions of threads.
    if (!(std::isfinite(ne) && ne > 0))
        throw Exception("The effective population size (--ne) must be a finite number above 0.");
    // max_threads is the upper bound; the lower bound of 1 is set in parseArgs by reading 0 as 1.
    if (n_threads > max_threads)
        throw Exception("The number of threads (--threads) must be between 1 and " + std::to_string(max_threads) + ".");
    // pbwt_depth must fit a signed 32-bit int.
    if (pbwt_depth > static_cast<uint32_t>(INT32_MAX))
        throw Exception("The PBWT depth (--pbwt-depth) must be between 0 and " + std::to_string(INT32_MAX) + ".");
    // Any finite spacing passes, zero and negative included.
    if (!std::isfinite(pbwt_cm)) throw Exception("The selection spacing (--pbwt-cm) must be a finite number.");
}

void ArgumentsParser::checkOptions(po::variables_map& options) {
    // The three required inputs are checked here rather than by the parser, so each gets its own
    // message.
    if (!options.count("h")) throw Exception("You must specify a reference panel of haplotypes using --h");
    if (!options.count("g")) throw Exception("You must specify a file containing target haplotypes using --g");
    if (!options.count("r")) throw Exception("You must specify a region or chromosome to impute using --r");

    // --haploid sets the target ploidy to 1; otherwise the value already in target_ploidy is kept.
    if (options.count("haploid")) target_ploidy = 1;

    // The region texts are handed to htslib in the form parsed here, so that the window read
    // and the output stage read exactly the positions checked here ("20:-5" alone would not
    // be read by htslib as "20:0-5").
    imputed_region = stb.parse_range(region_text);
    // The text is replaced by the parsed range's own form, and the start and end are copied out.
    region_text = imputed_region.to_string();
    region_start = imputed_region.start;
    region_end = imputed_region.end;

    if (!options.count("buffer-region")) {
        // In 64 bits, so that no buffer wraps around: the buffered region is clipped at the
        // ends of the chromosome (0 and the open end of a region text) instead.
        const uint64_t bp = static_cast<uint64_t>(buffer_size) * 1000u;
        // buffer_size is held in kb until here and in base pairs afterwards, clamped to
        // UINT32_MAX: 250 becomes 250000 and 5000000 becomes 4294967295.
        buffer_size = static_cast<uint32_t>(std::min<uint64_t>(bp, UINT32_MAX));
        // The open end of a region text; no buffered end goes past it.
        const uint64_t chromosome_end = 2147483647;
        // With the default 250 kb, 20:1000000-5000000 buffers to 750000-5250000. 20:100000-200000
        // has its start clipped to 0, which gives 0-450000.
        const uint32_t start = imputed_region.start < bp ? 0 : static_cast<uint32_t>(imputed_region.start - bp);
        const uint32_t end = static_cast<uint32_t>(std::min(imputed_region.end + bp, chromosome_end));
        buffer_region = GenomicRange(imputed_region.chr, start, end);
        buffer_region_text = buffer_region.to_string();
    } else {
        // An explicit buffer region must be on the chromosome of --r and contain it, with its
        // start at or before that region's start and its end at or after that region's end.
        buffer_region = stb.parse_range(buffer_region_text);
        buffer_region_text = buffer_region.to_string();
        if (buffer_region.chr != imputed_region.chr)
            throw Exception("Error in the definition of --buffer-region: chromosome name of buffer region != chromosome name of imputed region.");
        if (buffer_region.start > imputed_region.start)
            throw Exception("Error in the definition of --buffer-region: start of buffer region > start imputed region.");
        if (buffer_region.end < imputed_region.end)
            throw Exception("Error in the definition of --buffer-region: end of buffer region < end imputed region.");
        // --b is dropped from the map so that the echo of the options does not list a buffer size
        // that goes unused.
        options.erase("b");
    }

    // ohapcopy always holds a value, empty by default. Given without a value it is "hapcopy.list",
    // and the report then goes to hapcopy.list.gz.
    hapcopy_file = options["ohapcopy"].as<std::string>();
    write_hapcopy = !hapcopy_file.empty();
    // An empty ohapcopy is dropped from the map so that it is not echoed.
    if (!write_hapcopy) options.erase("ohapcopy");
}

// Prints the start time, then one line per option left in the map, as --name followed by its
// rendered value.
void ArgumentsParser::printVariableMap(po::variables_map options) {
    vrb.print("Started: " + Timer::date());
    vrb.print(underscores);
    vrb.print("");
    vrb.print("Options:");
    for (const auto& entry : options) vrb.print("--" + entry.first + " " + listed_value(entry.second));
    vrb.print("");
}
