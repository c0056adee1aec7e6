#include "io/genotype_stream.h"

#include <algorithm>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "io/VcfInput.h"
#include "utils/Exception.h"

using vcf_input::kReference;
using vcf_input::kTarget;

namespace {

bool sameMarker(const bcf1_t* record, const MarkerInfo& marker) {
    return static_cast<uint32_t>(record->pos + 1) == marker.pos && marker.ref == record->d.allele[0] &&
           marker.alt == record->d.allele[1];
}

[[noreturn]] void alignmentError(const char* which, const bcf1_t* record, const MarkerInfo& marker) {
    throw Exception(std::string("Problem streaming the data. Streamed ") + which +
                    " marker: " + vcf_input::toMarker(record, 0).getMarkerID() +
                    " is not aligned to marker in memory: " + marker.getMarkerID());
}

}  // namespace

genotype_stream::genotype_stream(const WindowData& window_)
    : window(&window_), params(&window_.params), n_ref_samples(window_.n_ref_samples) {}

genotype_stream::~genotype_stream() { closeStream(); }

void genotype_stream::openStream(const std::string& target_file, const std::string& ref_file) {
    closeStream();
    // The window reader has already opened these files over the wider buffered region; the
    // stream gives one decompression thread back to the output file.
    const int threads = std::max<int>(static_cast<int>(params->n_threads), 1) - 1;
    reader = vcf_input::openPair(target_file, ref_file, params->region_text, threads);
    target_path = target_file;
    ref_path = ref_file;
    const std::vector<int>& ploidy = window->ref_ploidy;
    max_ref_ploidy = ploidy.empty() ? 0 : *std::max_element(ploidy.begin(), ploidy.end());
    // A panel of one ploidy is decoded as one run of values; a mixed one sample by sample.
    const bool uniform = std::all_of(ploidy.begin(), ploidy.end(), [this](int p) { return p == max_ref_ploidy; });
    per_sample_ploidy = uniform ? nullptr : ploidy.data();
    is_open = true;
    ref_bits.allocate(window->n_ref_haps);
}

void genotype_stream::closeStream() {
    if (!is_open) return;
    gt.reset();
    reader.reset();
    line = nullptr;
    is_open = false;
}

bool genotype_stream::readMarker(const MarkerInfo& marker) {
    if (!is_open) return false;
    while (vcf_input::nextLine(reader.get()) > 0) {
        if (bcf_sr_has_line(reader.get(), kReference)) {
            line = bcf_sr_get_line(reader.get(), kReference);
            vcf_input::unpackStrings(line, ref_path);
            if (line->n_allele != 2) continue;
            if (!sameMarker(line, marker)) alignmentError("reference", line, marker);
            if (marker.type == 2) return true;  // its bits are in the window already
            loadReferenceBits(marker);
            return true;
        }
        if (bcf_sr_has_line(reader.get(), kTarget)) {
            line = bcf_sr_get_line(reader.get(), kTarget);
            vcf_input::unpackStrings(line, target_path);
            if (line->n_allele != 2) continue;
            if (!sameMarker(line, marker)) alignmentError("target", line, marker);
            if (marker.type == 1) return true;
        }
    }
    return false;
}

void genotype_stream::loadReferenceBits(const MarkerInfo& marker) {
    ref_bits.clear();
    const bcf_hdr_t* header = bcf_sr_get_header(reader.get(), kReference);
    const int n = gt.readGenotypes(header, line);
    vcf_input::checkReferenceCount(n, n_ref_samples, max_ref_ploidy, marker);
    const int stride = n / n_ref_samples;
    vcf_input::BitRowWriter row(ref_bits.data, 0);
    if (!vcf_input::packAlleles(gt.data, n_ref_samples, stride, max_ref_ploidy, per_sample_ploidy, row))
        vcf_input::throwFirstGenotypeError("reference", gt.data, n_ref_samples, stride, max_ref_ploidy,
                                           per_sample_ploidy, marker, window->ref_sample_names);
}
