#include "io/genotype_stream.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "data/ArgumentsParser.h"
#include "data/WindowData.h"
#include "io/GenotypeDecoding.h"
#include "io/VcfReaders.h"
#include "utils/Exception.h"
#include "utils/PseudoAutosomal.h"

namespace {

bool sameMarker(const bcf1_t* record, const MarkerInfo& marker) {
    return static_cast<uint32_t>(record->pos + 1) == marker.pos && marker.ref == record->d.allele[0] &&
           marker.alt == record->d.allele[1];
}

[[noreturn]] void alignmentError(const bcf1_t* record, const MarkerInfo& marker) {
    throw Exception("Problem streaming the data. Streamed reference marker: " +
                    vcf_input::toMarker(record, eReferenceOnly).getMarkerID() +
                    " is not aligned to marker in memory: " + marker.getMarkerID());
}

}  // namespace

genotype_stream::genotype_stream(const WindowData& window_)
    : window(&window_), params(&window_.params), n_ref_samples(window_.n_ref_samples) {}

genotype_stream::~genotype_stream() { closeStream(); }

void genotype_stream::openStream(const std::string& ref_file) {
    // The window reader has already read this file over the wider buffered region; the stream
    // gives one decompression thread back to the output file.
    openStream(ref_file, static_cast<int>(params->n_threads) - 1);
}

void genotype_stream::openStream(const std::string& ref_file, int threads) {
    closeStream();
    reader = std::make_unique<vcf_input::RegionReader>(ref_file, threads);
    panel = std::make_unique<vcf_input::GenotypeLayout>(
        vcf_input::GenotypeLayout::panel(window->ref_ploidy, window->ref_sample_names,
                                         pseudoAutosomalAdvice(params->imputed_region, params->buffer_region)));
    // The stretch from the region's first marker to its last: the same records, and index
    // queries that reach no further than the data (a query left open at its end would make
    // htslib look through every index bin up to the largest position it can hold). A window
    // that has not bounded its markers yet gets the whole region.
    const GenomicRange& region = params->imputed_region;
    if (window->imp_n_markers > 0)
        reader->query(region.chr, static_cast<hts_pos_t>(window->markers.mMarkers[window->imp_first_marker].pos) - 1,
                      static_cast<hts_pos_t>(lastMarkerPos()) - 1);
    else
        reader->query(region.chr, static_cast<hts_pos_t>(std::max<uint32_t>(region.start, 1)) - 1,
                      static_cast<hts_pos_t>(region.end) - 1);
    is_open = true;
    ref_bits.allocate(window->n_ref_haps);
}

uint32_t genotype_stream::lastMarkerPos() const {
    const int n = window->imp_n_markers;
    return n > 0 ? window->markers.mMarkers[window->imp_first_marker + n - 1].pos : 0;
}

void genotype_stream::closeStream() {
    if (!is_open) return;
    gt.reset();
    reader.reset();
    group.clear();
    taken.clear();
    group_size = 0;
    line = nullptr;
    is_open = false;
}

bool genotype_stream::readMarker(const MarkerInfo& marker) {
    if (!findMarker(marker)) return false;
    if (marker.type == eReferenceOnly) {
        ref_bits.clear();
        decodeReference(marker, ref_bits.data);
    }
    return true;
}

void genotype_stream::seekTo(const MarkerInfo& marker) {
    if (!is_open) return;
    // The stream never reads past the last marker of the imputed region.
    reader->query(params->imputed_region.chr, static_cast<hts_pos_t>(marker.pos) - 1,
                  static_cast<hts_pos_t>(std::max(lastMarkerPos(), marker.pos)) - 1);
    group_size = 0;
    line = nullptr;
}

bool genotype_stream::take(std::size_t k) {
    taken[k] = true;
    line = group[k].get();
    return true;
}

bool genotype_stream::findMarker(const MarkerInfo& marker) {
    if (!is_open) return false;
    if (marker.type == eTargetOnly) return true;  // a target-only marker: its alleles are in the window
    if (group_size > 0 && group_pos == marker.pos) {
        for (std::size_t k = 0; k < group_size; ++k)
            if (!taken[k] && sameMarker(group[k].get(), marker)) return take(k);
    } else {
        // A record of the last position that no marker took is one the window does not list.
        for (std::size_t k = 0; k < group_size; ++k)
            if (!taken[k]) alignmentError(group[k].get(), marker);
        group_size = 0;
    }
    // Read on through the records of the marker's position, in file order, keeping those that
    // belong to other markers of the position.
    const auto untaken = [this]() -> const bcf1_t* {
        for (std::size_t k = 0; k < group_size; ++k)
            if (!taken[k]) return group[k].get();
        return nullptr;
    };
    while (true) {
        if (group.size() == group_size) {
            group.emplace_back(bcf_init());
            if (!group.back()) throw std::bad_alloc();
            taken.push_back(false);
        }
        bcf1_t* record = group[group_size].get();
        if (!reader->next(record)) {
            if (const bcf1_t* other = untaken()) alignmentError(other, marker);
            return false;
        }
        if (static_cast<uint32_t>(record->pos + 1) != marker.pos) {
            const bcf1_t* other = untaken();
            alignmentError(other != nullptr ? other : record, marker);
        }
        group_pos = marker.pos;
        taken[group_size] = false;
        ++group_size;
        if (sameMarker(record, marker)) return take(group_size - 1);
    }
}

void genotype_stream::decodeReference(const MarkerInfo& marker, unsigned char* row) {
    if (line == nullptr) throw std::logic_error("no panel record found for " + marker.getMarkerID());
    vcf_input::BitRowWriter writer(row, 0);
    vcf_input::decodePanelRecord(*panel, reader->header(), line, gt, marker, writer);
}
