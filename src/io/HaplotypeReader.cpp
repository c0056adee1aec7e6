#include "io/HaplotypeReader.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "data/WindowData.h"
#include "io/HtsHandles.h"
#include "io/VcfInput.h"
#include "utils/Exception.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

using vcf_input::kReference;
using vcf_input::kTarget;

namespace {

int readerThreads(const ArgumentsParser& params) { return params.n_threads == 0 ? 1 : static_cast<int>(params.n_threads); }

// Guards the matrices against a file that grew between the two passes: the rows were
// counted by the first pass and the blocks have exactly that size.
void checkRowBudget(int row, int rows, const MarkerInfo& marker) {
    if (row >= rows)
        throw Exception("The input files changed while the window was read: marker " + marker.getMarkerID() +
                        " was not there in the first pass.");
}

// Index of the first entry at or after start, and of the last one at or before end, in a
// list sorted by position; the messages are those of the list.
void boundList(const std::vector<MarkerInfo>& list, uint32_t start, uint32_t end, const char* min_message,
               const char* max_message, int& first, int& last) {
    const auto begin = list.begin();
    const auto lower = std::lower_bound(begin, list.end(), start,
                                        [](const MarkerInfo& m, uint32_t pos) { return m.pos < pos; });
    if (lower == list.end()) throw Exception(min_message);
    const auto upper =
        std::upper_bound(lower, list.end(), end, [](uint32_t pos, const MarkerInfo& m) { return pos < m.pos; });
    if (upper == begin) throw Exception(max_message);
    first = static_cast<int>(lower - begin);
    last = static_cast<int>(upper - begin) - 1;
}

}  // namespace

HaplotypeReader::HaplotypeReader(WindowData& window_) : window(window_) {}

void HaplotypeReader::readHaps() {
    tac.resetLap();
    if (window.params.ref_is_vcf == 1) {
        scanHapsBCF();
        readHapsBCF();
    } else {
        readHapsZelk();
    }
    updateIndices();
}

void HaplotypeReader::readHapsZelk() {
    throw Exception("Reading a reference panel in the ZELK format is not available in this build: give the panel as "
                    "VCF/BCF.");
}

void HaplotypeReader::scanHapsBCF() {
    const ArgumentsParser& params = window.params;
    vcf_input::PairReader reader(params.target_file, params.ref_file, params.buffer_region_text, readerThreads(params));
    const bcf_hdr_t* target_header = reader.header(kTarget);
    const bcf_hdr_t* ref_header = reader.header(kReference);

    window.n_targ_samples = bcf_hdr_nsamples(target_header);
    window.n_ref_samples = bcf_hdr_nsamples(ref_header);
    window.n_markers = window.n_common = window.n_targ_only = 0;
    window.targ_sample_names.assign(target_header->samples, target_header->samples + window.n_targ_samples);
    window.ref_sample_names.assign(ref_header->samples, ref_header->samples + window.n_ref_samples);
    window.ref_ploidy.assign(window.n_ref_samples, 2);

    int total = 0, shared = 0, target_only = 0;
    bool first_reference = true;
    Int32Buffer gt;  // only the first biallelic panel record is decoded here
    vcf_input::Delivered line;
    while (reader.next(line)) {
        if (line.type == 1) {
            ++target_only;
        } else if (first_reference) {
            // The ploidy of each panel sample is fixed here, at the first biallelic record, for
            // the whole run.
            const int n = gt.readGenotypes(ref_header, line.record);
            if (!vcf_input::fixPanelPloidy(gt.data, n, window.n_ref_samples, window.ref_ploidy))
                vrb.error("Max ploidy of the reference panel cannot be set to neither 1 or 2.");
            first_reference = false;
        }
        ++total;
        if (line.type == 2) ++shared;
    }

    if (shared == 0) throw Exception("No in common between reference and target panels.");

    window.n_targ_only = target_only;
    window.n_markers = total;
    window.n_common = shared;
    window.n_ref_haploid = static_cast<int>(std::count(window.ref_ploidy.begin(), window.ref_ploidy.end(), 1));
    window.n_ref_haps = 2 * (window.n_ref_samples - window.n_ref_haploid) + window.n_ref_haploid;
    window.n_targ_haps = window.n_targ_samples * window.target_ploidy;
    window.n_ref_diploid = window.n_ref_samples - window.n_ref_haploid;
}

void HaplotypeReader::readHapsBCF() {
    const ArgumentsParser& params = window.params;
    vcf_input::PairReader reader(params.target_file, params.ref_file, params.buffer_region_text, readerThreads(params));
    const bcf_hdr_t* target_header = reader.header(kTarget);
    const bcf_hdr_t* ref_header = reader.header(kReference);
    const vcf_input::GenotypeLayout panel = vcf_input::GenotypeLayout::panel(window.ref_ploidy, window.ref_sample_names);
    const vcf_input::GenotypeLayout target =
        vcf_input::GenotypeLayout::target(window.n_targ_samples, window.target_ploidy, window.targ_sample_names);
    const int n_ref_haps = window.n_ref_haps;
    const int n_targ_haps = window.n_targ_haps;
    const int target_ploidy = window.target_ploidy;

    std::vector<MarkerInfo>& markers = window.markers.mMarkers;
    markers.reserve(window.n_markers);
    Bitmatrix& common = window.common.matrix;
    Bitmatrix& targ_only = window.targ_only.matrix;
    common.allocate(window.n_common, n_ref_haps + n_targ_haps);
    targ_only.allocate(window.n_targ_only, n_targ_haps);
    common_markers.reserve(window.n_common);
    window.common.marker_index.reserve(window.n_common);
    target_only_markers.reserve(window.n_targ_only);

    Int32Buffer target_gt, ref_gt;
    int shared_row = 0, target_row = 0;
    vcf_input::Delivered line;
    while (reader.next(line)) {
        markers.push_back(vcf_input::toMarker(line.record, line.type));
        const MarkerInfo& marker = markers.back();
        if (line.type == 0) continue;  // reference-only: its alleles are read again at output
        if (line.type == 2) {
            checkRowBudget(shared_row, window.n_common, marker);
            const int n_target = target_gt.readGenotypes(target_header, line.target);
            target.checkCount(n_target, marker);
            const int target_stride = n_target / window.n_targ_samples;
            const int n_ref = ref_gt.readGenotypes(ref_header, line.record);
            panel.checkCount(n_ref, marker);

            common_markers.push_back(marker);
            window.common.marker_index.push_back(static_cast<int>(markers.size()) - 1);

            vcf_input::BitRowWriter row(common.row(shared_row), 0);
            panel.decode(ref_gt.data, n_ref, marker, row);
            target.decode(target_gt.data, n_target, marker, row);
            if (static_cast<int>(row.column()) != n_ref_haps + n_targ_haps)
                throw Exception("Error reading haplotypes for marker: " + marker.getMarkerID());

            ++shared_row;
            if (shared_row == 1 && target_stride != target_ploidy)
                vrb.warning("First variant: ploidy main file is different from ploidy assumed by Vantral [" +
                            std::to_string(target_stride) + "/" + std::to_string(target_ploidy) +
                            "]. Please check input file.");
        } else {
            checkRowBudget(target_row, window.n_targ_only, marker);
            target_only_markers.push_back(marker);
            // Unlike a shared record, a target-only record must hold exactly one value per
            // target haplotype: a diploid-coded target read as haploid stops here.
            const int n_target = target_gt.readGenotypes(target_header, line.record);
            target.checkCount(n_target, marker, true);
            vcf_input::BitRowWriter row(targ_only.row(target_row), 0);
            target.decode(target_gt.data, n_target, marker, row);
            ++target_row;
        }
    }
}

void HaplotypeReader::updateIndices() {
    const uint32_t start = window.params.region_start;
    const uint32_t end = window.params.region_end;
    boundList(window.markers.mMarkers, start, end, "Setting indices (min pos ref)", "Setting indices (max pos ref)",
              window.markers.imp_first, window.markers.imp_last);
    boundList(common_markers, start, end, "Setting indices (min pos targ)", "Setting indices (max pos targ)",
              window.common.imp_first, window.common.imp_last);
    if (target_only_markers.empty()) {
        window.targ_only.imp_first = 0;
        window.targ_only.imp_last = -1;
    } else {
        boundList(target_only_markers, start, end, "Setting indices (min pos targ)", "Setting indices (max pos targ)",
                  window.targ_only.imp_first, window.targ_only.imp_last);
    }
}
