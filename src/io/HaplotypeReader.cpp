#include "io/HaplotypeReader.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "data/WindowData.h"
#include "io/HtsHandles.h"
#include "io/VcfInput.h"
#include "io/zelk/Selection.h"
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

// With a ZELK panel the panel's side comes from the panel file and its index: samples,
// identifiers and the markers of the buffered region from the index alone, and the alleles of
// the shared markers from their records, each reached by one seek. Only the target file is read
// with htslib, in two passes.
void HaplotypeReader::readHapsZelk() {
    const ArgumentsParser& params = window.params;
    const std::string index_file = params.ref_file + ".idx";

    uint32_t n_ref = 0;
    std::vector<MarkerInfo> panel_markers;
    zelk::index::process_selection_markers_index(params.ref_file, index_file, params.buffer_region, n_ref,
                                                 window.ref_sample_names, panel_markers);
    window.n_ref_samples = static_cast<int>(n_ref);
    window.n_common = 0;
    window.n_ref_haps = 2 * window.n_ref_samples;

    std::vector<MarkerInfo> target_markers;
    scanTargBCF(target_markers, panel_markers);

    window.n_targ_haps = window.n_targ_samples * window.target_ploidy;
    window.n_markers = static_cast<int>(window.markers.mMarkers.size());
    window.ref_ploidy.assign(window.n_ref_samples, 2);
    window.n_ref_haploid = 0;
    window.n_ref_diploid = window.n_ref_samples;

    window.common.matrix.allocate(window.n_common, window.n_targ_haps + window.n_ref_haps);
    window.targ_only.matrix.allocate(window.n_targ_only, window.n_targ_haps);

    // The panel's alleles go in first: a bit-set block is copied byte by byte, so when the
    // haplotype count is not a multiple of 8 its last byte spills into the first target
    // columns, which the target pass then overwrites.
    zelk::index::process_selection_data_at_genotype_pos(params.ref_file, index_file, params.buffer_region,
                                                        common_markers, window.common.matrix);
    readTargetZelk(target_markers);
}

void HaplotypeReader::scanTargBCF(std::vector<MarkerInfo>& target_markers, const std::vector<MarkerInfo>& panel_markers) {
    const ArgumentsParser& params = window.params;
    {
        BcfSrsPtr reader = vcf_input::openTarget(params.target_file, params.buffer_region_text, readerThreads(params));
        const bcf_hdr_t* header = bcf_sr_get_header(reader.get(), kTarget);
        window.n_targ_samples = bcf_hdr_nsamples(header);
        window.targ_sample_names.assign(header->samples, header->samples + window.n_targ_samples);
        window.markers.mMarkers.clear();
        window.markers.mMarkers.reserve(panel_markers.size() + 100);
        target_markers.reserve(panel_markers.size() / 10);
        while (vcf_input::nextLine(reader.get()) > 0) {
            bcf1_t* record = bcf_sr_get_line(reader.get(), kTarget);
            vcf_input::unpackStrings(record, params.target_file);
            if (record->n_allele != 2) continue;
            target_markers.push_back(vcf_input::toMarker(record, 2));
        }
    }
    mergeZelkMarkers(target_markers, panel_markers);
    if (window.n_common == 0) throw Exception("No in common between reference and target panels.");
}

// Merges the panel's markers (index order) with the target's (file order) by position and
// alleles. At one position the list holds the shared markers in target order, then the
// panel-only markers in index order, then the target-only markers in target order.
void HaplotypeReader::mergeZelkMarkers(std::vector<MarkerInfo>& target_markers,
                                       const std::vector<MarkerInfo>& panel_markers) {
    std::vector<MarkerInfo>& merged = window.markers.mMarkers;
    std::vector<int>& shared_index = window.common.marker_index;
    shared_index.reserve(target_markers.size());
    common_markers.reserve(target_markers.size());
    merged.reserve(target_markers.size() + panel_markers.size());
    int n_target_only = 0;

    const auto append_shared = [&](MarkerInfo marker) {
        marker.type = 2;
        merged.push_back(marker);
        shared_index.push_back(static_cast<int>(merged.size()) - 1);
        common_markers.push_back(std::move(marker));
    };
    const auto append_target_only = [&](MarkerInfo marker) {
        marker.type = 1;
        merged.push_back(marker);
        target_only_markers.push_back(std::move(marker));
        ++n_target_only;
    };
    const auto same_alleles = [](const MarkerInfo& a, const MarkerInfo& b) { return a.ref == b.ref && a.alt == b.alt; };

    const std::size_t n_panel = panel_markers.size();
    const std::size_t n_target = target_markers.size();
    std::size_t i = 0, k = 0;
    std::vector<MarkerInfo> group, matched;
    group.reserve(100);
    while (i < n_panel && k < n_target) {
        const MarkerInfo& r = panel_markers[i];
        MarkerInfo& t = target_markers[k];
        if (r.pos < t.pos) {
            merged.push_back(r);
            ++i;
        } else if (r.pos > t.pos) {
            t.type = 1;
            append_target_only(t);
            ++k;
        } else if (same_alleles(r, t)) {
            t.type = 2;
            append_shared(r);
            ++i;
            ++k;
        } else {
            // Several markers at one position, not paired in order: each target marker takes
            // the first panel marker of the position with its alleles, else stays target-only.
            const uint32_t position = r.pos;
            group.clear();
            matched.clear();
            while (i < n_panel && panel_markers[i].pos == position) group.push_back(panel_markers[i++]);
            const std::size_t n_group = group.size();
            for (; k < n_target && target_markers[k].pos == position; ++k) {
                MarkerInfo& target = target_markers[k];
                std::size_t j = 0;
                while (j < n_group && !same_alleles(group[j], target)) ++j;
                if (j < n_group) {
                    target.type = 2;
                    group[j].type = 2;
                    matched.push_back(group[j]);
                } else {
                    target.type = 1;
                    group.push_back(target);
                }
            }
            for (MarkerInfo& marker : matched) append_shared(std::move(marker));
            for (MarkerInfo& marker : group) {
                if (marker.type == 1) append_target_only(std::move(marker));
                else if (marker.type != 2) merged.push_back(std::move(marker));
            }
        }
    }
    for (; i < n_panel; ++i) merged.push_back(panel_markers[i]);
    for (; k < n_target; ++k) {
        target_markers[k].type = 1;
        append_target_only(target_markers[k]);
    }
    window.n_targ_only = n_target_only;
    window.n_common = static_cast<int>(shared_index.size());
}

// The second target pass: the target's alleles of every listed marker, in the scan's order.
void HaplotypeReader::readTargetZelk(const std::vector<MarkerInfo>& target_markers) {
    const ArgumentsParser& params = window.params;
    BcfSrsPtr reader = vcf_input::openTarget(params.target_file, params.buffer_region_text, readerThreads(params));
    const bcf_hdr_t* header = bcf_sr_get_header(reader.get(), kTarget);

    const int n_samples = window.n_targ_samples;
    const int n_haps = window.n_targ_haps;
    const int ploidy = window.target_ploidy;
    const uint64_t first_target_column = static_cast<uint64_t>(window.n_ref_haps);
    Bitmatrix& common = window.common.matrix;
    Bitmatrix& targ_only = window.targ_only.matrix;
    Int32Buffer gt;
    int shared_row = 0, target_row = 0;
    std::size_t k = 0;
    while (k < target_markers.size() && vcf_input::nextLine(reader.get()) > 0) {
        bcf1_t* record = bcf_sr_get_line(reader.get(), kTarget);
        if (record->n_allele != 2) continue;
        const MarkerInfo& marker = target_markers[k];
        if (marker.type != 1 && marker.type != 2) throw Exception("Error reading target file (variant type).");
        const int n = gt.readGenotypes(header, record);
        if (n <= 0 || n != n_haps) targetCountError(marker);
        const int stride = n / n_samples;
        unsigned char* row;
        uint64_t first_column;
        if (marker.type == 2) {
            checkRowBudget(shared_row, window.n_common, marker);
            row = common.row(shared_row++);
            first_column = first_target_column;
            // Clear whatever the panel's last block byte left in the target columns.
            vcf_input::clearColumns(row, first_column, common.n_cols);
        } else {
            checkRowBudget(target_row, window.n_targ_only, marker);
            row = targ_only.row(target_row++);
            first_column = 0;
        }
        vcf_input::BitRowWriter writer(row, first_column);
        if (!vcf_input::packAlleles(gt.data, n_samples, stride, ploidy, nullptr, writer))
            vcf_input::throwFirstGenotypeError("target", gt.data, n_samples, stride, ploidy, nullptr, marker,
                                               window.targ_sample_names);
        ++k;
    }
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
