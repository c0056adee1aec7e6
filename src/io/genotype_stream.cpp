#include "io/genotype_stream.h"

#include <algorithm>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "io/VcfInput.h"
#include "utils/Exception.h"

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
    // The window reader has already opened these files over the wider buffered region; the
    // stream gives one decompression thread back to the output file.
    openStream(target_file, ref_file, std::max<int>(static_cast<int>(params->n_threads), 1) - 1);
}

void genotype_stream::openStream(const std::string& target_file, const std::string& ref_file, int threads) {
    closeStream();
    skip_below = 0;
    reader = std::make_unique<vcf_input::PairReader>(target_file, ref_file, streamRegion(), threads);
    panel = std::make_unique<vcf_input::GenotypeLayout>(
        vcf_input::GenotypeLayout::panel(window->ref_ploidy, window->ref_sample_names, &params->buffer_region));
    is_open = true;
    ref_bits.allocate(window->n_ref_haps);
}

// The stretch of the imputed region from its first marker to its last: the same records, and
// index queries that reach no further than the data (a region left open at its end would make
// htslib look through every index bin up to the largest position it can hold).
std::string genotype_stream::streamRegion() const {
    if (window->imp_n_markers <= 0) return params->region_text;
    return params->imputed_region.chr + ":" + std::to_string(window->markers.mMarkers[window->imp_first_marker].pos) +
           "-" + std::to_string(lastMarkerPos());
}

uint32_t genotype_stream::lastMarkerPos() const {
    const int n = window->imp_n_markers;
    return n > 0 ? window->markers.mMarkers[window->imp_first_marker + n - 1].pos : 0;
}

void genotype_stream::closeStream() {
    if (!is_open) return;
    gt.reset();
    reader.reset();
    line = nullptr;
    is_open = false;
}

bool genotype_stream::readMarker(const MarkerInfo& marker) {
    if (!findMarker(marker)) return false;
    if (marker.type == 0) {
        ref_bits.clear();
        decodeReference(marker, ref_bits.data);
    }
    return true;
}

void genotype_stream::seekTo(const MarkerInfo& marker) {
    if (!is_open) return;
    // The stream never reads past the last marker of the imputed region.
    reader->seek(params->imputed_region.chr, static_cast<hts_pos_t>(marker.pos) - 1,
                 static_cast<hts_pos_t>(std::max(lastMarkerPos(), marker.pos)) - 1);
    skip_below = marker.pos;
}

bool genotype_stream::findMarker(const MarkerInfo& marker) {
    if (!is_open) return false;
    vcf_input::Delivered record;
    while (reader->next(record)) {
        line = record.record;
        // A record that reaches over the position sought comes back first; it was read in
        // its place, before that position.
        if (static_cast<uint32_t>(line->pos + 1) < skip_below) continue;
        skip_below = 0;
        if (record.type != 1) {
            if (!sameMarker(line, marker)) alignmentError("reference", line, marker);
            return true;  // a shared marker's bits are in the window already
        }
        if (!sameMarker(line, marker)) alignmentError("target", line, marker);
        if (marker.type == 1) return true;
    }
    return false;
}

void genotype_stream::decodeReference(const MarkerInfo& marker, unsigned char* row) {
    vcf_input::BitRowWriter writer(row, 0);
    vcf_input::decodePanelRecord(*panel, reader->header(vcf_input::kReference), line, gt, marker, writer);
}
