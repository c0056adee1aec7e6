// The VCF/BCF window read and the output stream on mutated panels. The input is the text of a
// VCF file after two control bytes; the harness bgzips and indexes it and reads it as the panel
// (and, when asked, as the target too) the way a run does: the window scan and read over a
// buffered region, then the stream over an imputed region inside it.
//
// Control byte 0:  bit 0  the text is also the target file (else a fixed target is used)
//                  bit 1  only the first N records are indexed, the others are added after the
//                         index was built (N = control byte 1)
//                  bit 2  with bit 1: the file is written again as a whole, so that the index
//                         of its first records no longer fits its blocks
//                  bit 3  the index is built for the records sorted by position, the file holds
//                         them in the order given
//                  bit 4  BCF instead of bgzipped VCF
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/vcf.h>

#include "FuzzSupport.h"
#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "io/HaplotypeReader.h"
#include "io/HtsHandles.h"
#include "io/genotype_stream.h"
#include "utils/Verbose.h"

// The run ends through Verbose::error for a panel whose ploidy is neither 1 nor 2; here that is
// one more refused input, not the end of the fuzzer.
struct RunEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void Verbose::error(std::string s) { throw RunEnded(s); }

// htslib's decompression pool loses a small job result when a worker meets a damaged block.
// The pattern hides leaks made on any thread but the main one; this target runs the reading
// code on one thread and starts none of its own, so those threads are htslib's alone.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:start_thread\n"; }

namespace {

const char* const kTargetText =
    "##fileformat=VCFv4.2\n##contig=<ID=20,length=1000000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\n"
    "20\t100\t.\tA\tG\t.\t.\t.\tGT\t0|1\n20\t300\t.\tC\tT\t.\t.\t.\tGT\t1|1\n20\t500\t.\tG\tA\t.\t.\t.\tGT\t0|0\n"
    "20\t650\t.\tT\tC\t.\t.\t.\tGT\t1|0\n20\t800\t.\tA\tC\t.\t.\t.\tGT\t0|1\n";

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type at = 0;
    while (at < text.size()) {
        const std::string::size_type end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// htslib 1.16's synchronised reader dereferences the alleles of a record without a REF column
// when the other file has a record at the same position (bcf_sr_sort_next), before any record
// reaches the reader's caller. Such texts are left out: the crash is not in reach of this code.
bool hasRecordWithoutRef(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::string read = line.substr(0, line.find('\0'));  // htslib's line ends at a NUL byte
        if (!line.empty() && line[0] != '#' && std::count(read.begin(), read.end(), '\t') < 3) return true;
    }
    return false;
}

long positionOf(const std::string& line) {
    const std::string::size_type tab = line.find('\t');
    return tab == std::string::npos ? 0 : std::strtol(line.c_str() + tab + 1, nullptr, 10);
}

// Writes lines as bgzipped text, or converts them to BCF through htslib (false when htslib
// cannot read them). A flush after `flush_after` lines ends a compressed block there.
bool writeFile(const std::string& path, const std::vector<std::string>& lines, std::size_t flush_after, bool bcf) {
    if (!bcf) {
        BGZF* out = bgzf_open(path.c_str(), "w");
        if (out == nullptr) return false;
        bool ok = true;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ok = ok && bgzf_write(out, lines[i].data(), lines[i].size()) >= 0;
            if (i + 1 == flush_after) ok = ok && bgzf_flush(out) == 0;
        }
        return bgzf_close(out) == 0 && ok;
    }
    std::string text;
    for (const std::string& line : lines) text += line;
    const std::string plain = fuzzing::writeScratch("convert.vcf", reinterpret_cast<const uint8_t*>(text.data()),
                                                    text.size());
    HtsFilePtr in(hts_open(plain.c_str(), "r"));
    if (!in) return false;
    BcfHdrPtr header(bcf_hdr_read(in.get()));
    HtsFilePtr out(hts_open(path.c_str(), "wb"));
    Bcf1Ptr record(bcf_init());
    if (!header || !out || !record || bcf_hdr_write(out.get(), header.get()) != 0) return false;
    std::size_t line = 0;
    for (const std::string& l : lines) line += !l.empty() && l[0] == '#';
    int status;
    while ((status = bcf_read(in.get(), header.get(), record.get())) == 0) {
        if (bcf_write(out.get(), header.get(), record.get()) != 0) return false;
        if (++line == flush_after && bgzf_flush(hts_get_bgzfp(out.get())) != 0) return false;
    }
    return status == -1 && close_hts_file(out) == 0;
}

// Writes the file the control byte asks for at path, with an index; false when htslib refuses
// to index what it was given (nothing of ours would read it).
bool writeIndexed(const std::string& path, const std::string& text, uint8_t control, uint8_t indexed_records) {
    const bool bcf = (control & 16) != 0;
    std::vector<std::string> lines = splitLines(text);
    if (hasRecordWithoutRef(lines)) return false;
    std::size_t header = 0;
    while (header < lines.size() && !lines[header].empty() && lines[header][0] == '#') ++header;
    std::vector<std::string> indexed = lines;
    if (control & 2) indexed.resize(std::min(lines.size(), header + indexed_records));
    if (control & 8)
        std::stable_sort(indexed.begin() + static_cast<std::ptrdiff_t>(header), indexed.end(),
                         [](const std::string& a, const std::string& b) { return positionOf(a) < positionOf(b); });
    if (!writeFile(path, indexed, indexed.size(), bcf) || bcf_index_build(path.c_str(), 14) != 0) return false;
    if ((control & 10) == 0) return true;
    // The file the index was not made for: the whole text, its first part in the blocks the
    // index knows unless it is written again in one go.
    const std::size_t flush_after = (control & 4) || (control & 8) ? 0 : indexed.size();
    return writeFile(path, lines, flush_after, bcf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vrb.to_console = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string extension = (control & 16) ? ".bcf" : ".vcf.gz";

    ArgumentsParser params;
    params.ref_file = fuzzing::scratchFile("ref" + extension);
    params.target_file = fuzzing::scratchFile("target" + extension);
    if (!writeIndexed(params.ref_file, text, control, data[1])) return 0;
    if (!writeIndexed(params.target_file, (control & 1) ? text : std::string(kTargetText), control & 16, 0)) return 0;
    params.n_threads = 1;
    params.buffer_region = GenomicRange("20", 0, 100000);
    params.buffer_region_text = params.buffer_region.to_string();
    params.imputed_region = GenomicRange("20", 250, 700);
    params.region_text = params.imputed_region.to_string();
    params.region_start = 250;
    params.region_end = 700;

    try {
        WindowData window(params, EmptyWindow{});
        window.target_ploidy = 2;
        {
            HaplotypeReader reader(window);
            reader.readHaps();
        }
        genotype_stream stream(window);
        stream.openStream(params.ref_file);
        for (int m = window.markers.imp_first; m <= window.markers.imp_last; ++m)
            if (!stream.readMarker(window.markers.mMarkers[m])) break;
    } catch (const std::exception&) {
    }
    return 0;
}
