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

[[noreturn]] void targetCountError(const MarkerInfo& marker) {
    throw Exception("Found missing data / ploidy problem in the target panel: " + marker.getMarkerID());
}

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
    BcfSrsPtr reader =
        vcf_input::openPair(params.target_file, params.ref_file, params.buffer_region_text, readerThreads(params));
    const bcf_hdr_t* target_header = bcf_sr_get_header(reader.get(), kTarget);
    const bcf_hdr_t* ref_header = bcf_sr_get_header(reader.get(), kReference);

    window.n_targ_samples = bcf_hdr_nsamples(target_header);
    window.n_ref_samples = bcf_hdr_nsamples(ref_header);
    window.n_markers = window.n_common = window.n_targ_only = 0;
    window.targ_sample_names.assign(target_header->samples, target_header->samples + window.n_targ_samples);
    window.ref_sample_names.assign(ref_header->samples, ref_header->samples + window.n_ref_samples);
    window.ref_ploidy.assign(window.n_ref_samples, 2);

    int total = 0, shared = 0, target_only = 0, haploid = 0;
    bool first_reference = true;
    Int32Buffer gt;  // only the first biallelic panel record is decoded here
    int delivered;
    while ((delivered = vcf_input::nextLine(reader.get())) > 0) {
        if (bcf_sr_has_line(reader.get(), kReference)) {
            bcf1_t* record = bcf_sr_get_line(reader.get(), kReference);
            vcf_input::unpackStrings(record, params.ref_file);
            if (record->n_allele != 2) continue;
            if (first_reference) {
                // The ploidy of each panel sample is fixed here, at the first biallelic
                // record, for the whole run.
                const int n = gt.readGenotypes(ref_header, record);
                const int n_samples = window.n_ref_samples;
                const int p = (n_samples > 0 && n > 0 && n % n_samples == 0) ? n / n_samples : 0;
                if (p != 1 && p != 2) vrb.error("Max ploidy of the reference panel cannot be set to neither 1 or 2.");
                if (p == 1) {
                    std::fill(window.ref_ploidy.begin(), window.ref_ploidy.end(), 1);
                    haploid = n_samples;
                    window.n_ref_haps = n_samples;
                } else {
                    for (int s = 0; s < n_samples; ++s) {
                        if (gt[2 * s + 1] == bcf_int32_vector_end) {
                            window.ref_ploidy[s] = 1;
                            ++haploid;
                        }
                    }
                    window.n_ref_haps = 2 * (n_samples - haploid) + haploid;
                }
                first_reference = false;
            }
            ++total;
            if (delivered == 2) ++shared;
        } else if (bcf_sr_has_line(reader.get(), kTarget)) {
            bcf1_t* record = bcf_sr_get_line(reader.get(), kTarget);
            vcf_input::unpackStrings(record, params.target_file);
            if (record->n_allele != 2) continue;
            ++total;
            ++target_only;
        }
    }
    reader.reset();

    if (shared == 0) throw Exception("No in common between reference and target panels.");

    window.n_targ_only = target_only;
    window.n_markers = total;
    window.n_common = shared;
    window.n_ref_haploid = haploid;
    window.n_targ_haps = window.n_targ_samples * window.target_ploidy;
    window.n_ref_diploid = window.n_ref_samples - window.n_ref_haploid;
}

void HaplotypeReader::readHapsBCF() {
    const ArgumentsParser& params = window.params;
    BcfSrsPtr reader =
        vcf_input::openPair(params.target_file, params.ref_file, params.buffer_region_text, readerThreads(params));
    const bcf_hdr_t* target_header = bcf_sr_get_header(reader.get(), kTarget);
    const bcf_hdr_t* ref_header = bcf_sr_get_header(reader.get(), kReference);

    const int n_ref_samples = window.n_ref_samples;
    const int n_targ_samples = window.n_targ_samples;
    const int n_ref_haps = window.n_ref_haps;
    const int n_targ_haps = window.n_targ_haps;
    const int target_ploidy = window.target_ploidy;
    const std::vector<int>& ref_ploidy = window.ref_ploidy;
    const int max_ref_ploidy = ref_ploidy.empty() ? 0 : *std::max_element(ref_ploidy.begin(), ref_ploidy.end());
    // A panel of one ploidy is decoded as one run of values; a mixed one sample by sample.
    const bool uniform_ploidy = std::all_of(ref_ploidy.begin(), ref_ploidy.end(),
                                            [max_ref_ploidy](int p) { return p == max_ref_ploidy; });
    const int* per_sample_ploidy = uniform_ploidy ? nullptr : ref_ploidy.data();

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
    int delivered;
    while ((delivered = vcf_input::nextLine(reader.get())) > 0) {
        if (bcf_sr_has_line(reader.get(), kReference)) {
            bcf1_t* ref_record = bcf_sr_get_line(reader.get(), kReference);
            vcf_input::unpackStrings(ref_record, params.ref_file);
            if (ref_record->n_allele != 2) continue;
            markers.push_back(vcf_input::toMarker(ref_record, delivered == 2 ? 2 : 0));
            if (delivered != 2) continue;  // reference-only: its alleles are read again at output
            const MarkerInfo& marker = markers.back();
            checkRowBudget(shared_row, window.n_common, marker);

            bcf1_t* target_record = bcf_sr_get_line(reader.get(), kTarget);
            const int n_target = target_gt.readGenotypes(target_header, target_record);
            if (n_target <= 0 || n_targ_haps <= 0 || n_target % n_targ_haps != 0) targetCountError(marker);
            const int target_stride = n_target / n_targ_samples;

            const int n_ref = ref_gt.readGenotypes(ref_header, ref_record);
            vcf_input::checkReferenceCount(n_ref, n_ref_samples, max_ref_ploidy, marker);
            const int ref_stride = n_ref / n_ref_samples;

            common_markers.push_back(marker);
            window.common.marker_index.push_back(static_cast<int>(markers.size()) - 1);

            vcf_input::BitRowWriter row(common.row(shared_row), 0);
            if (!vcf_input::packAlleles(ref_gt.data, n_ref_samples, ref_stride, max_ref_ploidy, per_sample_ploidy, row))
                vcf_input::throwFirstGenotypeError("reference", ref_gt.data, n_ref_samples, ref_stride, max_ref_ploidy,
                                                   per_sample_ploidy, marker, window.ref_sample_names);
            if (!vcf_input::packAlleles(target_gt.data, n_targ_samples, target_stride, target_ploidy, nullptr, row))
                vcf_input::throwFirstGenotypeError("target", target_gt.data, n_targ_samples, target_stride,
                                                   target_ploidy, nullptr, marker, window.targ_sample_names);
            const int col = static_cast<int>(row.column());
            if (col != n_ref_haps + n_targ_haps)
                throw Exception("Error reading haplotypes for marker: " + marker.getMarkerID());

            ++shared_row;
            if (shared_row == 1 && target_stride != target_ploidy)
                vrb.warning("First variant: ploidy main file is different from ploidy assumed by Vantral [" +
                            std::to_string(target_stride) + "/" + std::to_string(target_ploidy) +
                            "]. Please check input file.");
        } else if (bcf_sr_has_line(reader.get(), kTarget)) {
            bcf1_t* target_record = bcf_sr_get_line(reader.get(), kTarget);
            vcf_input::unpackStrings(target_record, params.target_file);
            if (target_record->n_allele != 2) continue;
            markers.push_back(vcf_input::toMarker(target_record, 1));
            const MarkerInfo& marker = markers.back();
            checkRowBudget(target_row, window.n_targ_only, marker);
            target_only_markers.push_back(marker);

            // Unlike a shared record, a target-only record must hold exactly one value per
            // target haplotype: a diploid-coded target read as haploid stops here.
            const int n_target = target_gt.readGenotypes(target_header, target_record);
            if (n_target <= 0 || n_targ_haps <= 0 || n_target % n_targ_haps != 0 || n_target != n_targ_haps)
                targetCountError(marker);
            const int target_stride = n_target / n_targ_samples;
            vcf_input::BitRowWriter row(targ_only.row(target_row), 0);
            if (!vcf_input::packAlleles(target_gt.data, n_targ_samples, target_stride, target_ploidy, nullptr, row))
                vcf_input::throwFirstGenotypeError("target", target_gt.data, n_targ_samples, target_stride,
                                                   target_ploidy, nullptr, marker, window.targ_sample_names);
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
