#include "io/HaplotypeReader.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "data/PanelFiles.h"
#include "data/WindowData.h"
#include "db/Error.h"
#include "io/GenotypeDecoding.h"
#include "io/HtsHandles.h"
#include "io/VcfReaders.h"
#include "io/zelk/Header.h"
#include "io/zelk/PanelCheck.h"
#include "io/zelk/Selection.h"
#include "utils/Exception.h"
#include "utils/PseudoAutosomal.h"
#include "utils/Timer.h"
#include "utils/Verbose.h"

using vcf_input::kReference;
using vcf_input::kTarget;

namespace {

int readerThreads(const ArgumentsParser& params) { return static_cast<int>(params.n_threads); }

// Male samples are diploid in the pseudo-autosomal regions of X and haploid beyond them: what
// to do when a sample's ploidy does not fit, where the run's region meets such a boundary.
std::string ploidyAdvice(const ArgumentsParser& params) {
    return pseudoAutosomalAdvice(params.imputed_region, params.buffer_region);
}

// Guards the matrices against a target file that grew between the ZELK road's two target
// passes: the rows were counted by the first and the blocks have exactly that size.
void checkRowBudget(int row, int rows, const MarkerInfo& marker) {
    if (row >= rows)
        throw Exception("The input files changed while the window was read: marker " + marker.getMarkerID() +
                        " was not there in the first pass.");
}

std::vector<std::string> sampleNames(const bcf_hdr_t* header) {
    return std::vector<std::string>(header->samples, header->samples + bcf_hdr_nsamples(header));
}

// The target's sample names. A target file without samples leaves nothing to impute; its
// records would otherwise be refused one by one as if their genotypes were at fault.
std::vector<std::string> targetSamples(const bcf_hdr_t* header, const std::string& target_file) {
    if (bcf_hdr_nsamples(header) <= 0) throw Exception("The target file [" + target_file + "] holds no samples.");
    return sampleNames(header);
}

// Index of the first entry at or after start, and of the last one at or before end, in a
// list sorted by position; a region between two entries gives an empty range (first = last +
// 1). A list whose entries all lie on one side of the region throws `message`, unless it is
// empty, when the range is empty too.
void boundList(const std::vector<MarkerInfo>& list, uint32_t start, uint32_t end, const std::string& message,
               int& first, int& last) {
    const auto begin = list.begin();
    const auto lower = std::lower_bound(begin, list.end(), start,
                                        [](const MarkerInfo& m, uint32_t pos) { return m.pos < pos; });
    const auto upper =
        std::upper_bound(lower, list.end(), end, [](uint32_t pos, const MarkerInfo& m) { return pos < m.pos; });
    if (!message.empty() && (lower == list.end() || upper == begin)) throw Exception(message);
    first = static_cast<int>(lower - begin);
    last = static_cast<int>(upper - begin) - 1;
}

}  // namespace

HaplotypeReader::HaplotypeReader(WindowData& window_) : window(window_) {}

HaplotypeReader::~HaplotypeReader() = default;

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
    const std::string& panel_file = params.ref_file;
    const std::string index_file = zelkIndexPath(panel_file);
    try {
        // Before anything grows with what the header declares, and before the index is relied on.
        const zelk::Header header = zelk::index::check_panel_and_index(panel_file, index_file);
        if (params.ban_repeated_names && !header.contains_ids)
            throw Exception("The reference panel [" + panel_file + "] stores no sample identifiers, so " +
                            "--ban-repeated-sample-names cannot ban the target's namesakes from it.");

        uint32_t n_ref = 0;
        std::vector<MarkerInfo> panel_markers;
        zelk::index::process_selection_markers_index(panel_file, index_file, params.buffer_region, n_ref,
                                                     window.ref_sample_names, panel_markers);
        // No output record could hold such a marker.
        const auto missing = [](const std::string& allele) { return allele.empty() || allele == "."; };
        for (const MarkerInfo& marker : panel_markers)
            if (missing(marker.ref) || missing(marker.alt))
                throw Exception("The reference panel [" + panel_file + "] holds marker " + marker.getMarkerID() +
                                " with an empty " + (missing(marker.ref) ? "REF" : "ALT") +
                                " allele: a biallelic record needs both.");
        // The index gives one name per sample (empty ones without identifiers): n_ref of them.
        window.setPanelSamples(std::move(window.ref_sample_names));
        window.n_common = 0;

        std::vector<MarkerInfo> target_markers;
        scanTargBCF(target_markers, panel_markers);
        window.n_markers = static_cast<int>(window.markers.mMarkers.size());

        window.common.matrix.allocate(window.n_common, window.n_targ_haps + window.n_ref_haps);
        window.targ_only.matrix.allocate(window.n_targ_only, window.n_targ_haps);

        // The panel's alleles go in first: a bit-set block is copied byte by byte, so when the
        // haplotype count is not a multiple of 8 its last byte spills into the first target
        // columns, which the target pass then overwrites.
        zelk::index::process_selection_data_at_genotype_pos(panel_file, index_file, params.buffer_region,
                                                            common_markers, window.common.matrix);
        readTargetZelk(target_markers);
    } catch (const db::Error& e) {
        // The database layer names its error class only: the run names the file and SQLite's reason.
        throw Exception(zelk::index::index_error_message(e, panel_file, index_file));
    }
}

void HaplotypeReader::scanTargBCF(std::vector<MarkerInfo>& target_markers, const std::vector<MarkerInfo>& panel_markers) {
    const ArgumentsParser& params = window.params;
    {
        vcf_input::PairReader reader(params.target_file, params.buffer_region_text, readerThreads(params));
        window.setTargetSamples(targetSamples(reader.header(kTarget), params.target_file));
        window.markers.mMarkers.clear();
        window.markers.mMarkers.reserve(panel_markers.size() + 100);
        target_markers.reserve(panel_markers.size() / 10);
        vcf_input::Delivered line;
        while (reader.next(line)) target_markers.push_back(vcf_input::toMarker(line.record, eShared));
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
        marker.type = eShared;
        merged.push_back(marker);
        shared_index.push_back(static_cast<int>(merged.size()) - 1);
        common_markers.push_back(std::move(marker));
    };
    const auto append_target_only = [&](MarkerInfo marker) {
        marker.type = eTargetOnly;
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
            t.type = eTargetOnly;
            append_target_only(t);
            ++k;
        } else if (same_alleles(r, t)) {
            t.type = eShared;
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
                    target.type = eShared;
                    group[j].type = eShared;
                    matched.push_back(group[j]);
                } else {
                    target.type = eTargetOnly;
                    group.push_back(target);
                }
            }
            for (MarkerInfo& marker : matched) append_shared(std::move(marker));
            for (MarkerInfo& marker : group) {
                if (marker.type == eTargetOnly) append_target_only(std::move(marker));
                else if (marker.type != eShared) merged.push_back(std::move(marker));
            }
        }
    }
    for (; i < n_panel; ++i) merged.push_back(panel_markers[i]);
    for (; k < n_target; ++k) {
        target_markers[k].type = eTargetOnly;
        append_target_only(target_markers[k]);
    }
    window.n_targ_only = n_target_only;
    window.n_common = static_cast<int>(shared_index.size());
}

// The second target pass: the target's alleles of every listed marker, in the scan's order.
void HaplotypeReader::readTargetZelk(const std::vector<MarkerInfo>& target_markers) {
    const ArgumentsParser& params = window.params;
    vcf_input::PairReader reader(params.target_file, params.buffer_region_text, readerThreads(params));
    const bcf_hdr_t* header = reader.header(kTarget);
    const vcf_input::GenotypeLayout target = vcf_input::GenotypeLayout::target(
        window.n_targ_samples, window.target_ploidy, window.targ_sample_names, ploidyAdvice(params));

    const uint64_t first_target_column = static_cast<uint64_t>(window.n_ref_haps);
    Bitmatrix& common = window.common.matrix;
    Bitmatrix& targ_only = window.targ_only.matrix;
    Int32Buffer gt;
    vcf_input::Delivered line;
    int shared_row = 0, target_row = 0;
    std::size_t k = 0;
    while (k < target_markers.size() && reader.next(line)) {
        const MarkerInfo& marker = target_markers[k];
        if (marker.type != eTargetOnly && marker.type != eShared)
            throw Exception("Error reading target file (variant type).");
        // Unlike the VCF/BCF road, a shared marker too must hold exactly one value per haplotype.
        const int n = gt.readGenotypes(header, line.record);
        target.checkCount(n, marker, vcf_input::TargetCount::ExactOwnFormat, gt.data);
        unsigned char* row;
        uint64_t first_column;
        if (marker.type == eShared) {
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
        target.decode(gt.data, n, marker, writer);
        ++k;
    }
}

void HaplotypeReader::scanHapsBCF() {
    const ArgumentsParser& params = window.params;
    m_reader = std::make_unique<vcf_input::PairReader>(params.target_file, params.ref_file, params.buffer_region_text,
                                                       readerThreads(params));
    window.setTargetSamples(targetSamples(m_reader->header(kTarget), params.target_file));
    window.setPanelSamples(sampleNames(m_reader->header(kReference)));
    window.n_markers = window.n_common = window.n_targ_only = 0;
}

namespace {
// Rows of a matrix that grows while the window is read: doubled when full, so that a window of
// n rows is copied at most a few times (and large blocks are moved by remapping, not copied).
void makeRoom(Bitmatrix& matrix, int row) {
    if (static_cast<uint64_t>(row) < matrix.n_rows) return;
    matrix.resizeRows(std::max(2 * row, 64));
}
}  // namespace

void HaplotypeReader::readHapsBCF() {
    std::unique_ptr<vcf_input::PairReader> reader = std::move(m_reader);
    const bcf_hdr_t* target_header = reader->header(kTarget);
    const bcf_hdr_t* ref_header = reader->header(kReference);
    const vcf_input::GenotypeLayout target = vcf_input::GenotypeLayout::target(
        window.n_targ_samples, window.target_ploidy, window.targ_sample_names, ploidyAdvice(window.params));
    const int n_targ_haps = window.n_targ_haps;
    const int target_ploidy = window.target_ploidy;

    std::vector<MarkerInfo>& markers = window.markers.mMarkers;
    markers.clear();
    Bitmatrix& common = window.common.matrix;
    Bitmatrix& targ_only = window.targ_only.matrix;
    // The shared rows' width is known once the panel's ploidies are, at its first record.
    common.allocate(0, 0);
    targ_only.allocate(0, n_targ_haps);

    // A record whose values cannot be decoded ends the run only once the whole region has been
    // read without a fault of the file or the window, which come first; nothing is decoded
    // after it.
    std::exception_ptr value_error;
    std::unique_ptr<vcf_input::GenotypeLayout> panel;
    int n_ref_haps = 0;
    bool ploidy_warning = false;
    int first_target_stride = 0;

    // Decodes one row of `matrix` as long as no record has failed.
    const auto decodeRow = [&value_error](Bitmatrix& matrix, int row, const auto& decode) {
        if (value_error) return;
        try {
            makeRoom(matrix, row);
            vcf_input::BitRowWriter writer(matrix.row(row), 0);
            decode(writer);
        } catch (const Exception&) {
            value_error = std::current_exception();
        }
    };

    Int32Buffer target_gt, ref_gt;
    int shared_row = 0, target_row = 0;
    vcf_input::Delivered line;
    while (reader->next(line)) {
        if (line.type != eTargetOnly && !panel) {
            // The ploidy of each panel sample is fixed here, at the first biallelic record, for
            // the whole run.
            const int n = ref_gt.readGenotypes(ref_header, line.record);
            std::vector<int> ploidy;
            if (!vcf_input::fixPanelPloidy(ref_gt.data, n, window.n_ref_samples, ploidy))
                vrb.error("Max ploidy of the reference panel cannot be set to neither 1 or 2.");
            window.setPanelPloidy(std::move(ploidy));
            n_ref_haps = window.n_ref_haps;
            panel = std::make_unique<vcf_input::GenotypeLayout>(vcf_input::GenotypeLayout::panel(
                window.ref_ploidy, window.ref_sample_names, ploidyAdvice(window.params)));
            common.allocate(0, n_ref_haps + n_targ_haps);
        }
        markers.push_back(vcf_input::toMarker(line.record, line.type));
        const MarkerInfo& marker = markers.back();
        if (line.type == eReferenceOnly) continue;  // its alleles are read again at output
        if (line.type == eShared) {
            common_markers.push_back(marker);
            window.common.marker_index.push_back(static_cast<int>(markers.size()) - 1);
            decodeRow(common, shared_row, [&](vcf_input::BitRowWriter& row) {
                const int n_target = target_gt.readGenotypes(target_header, line.target);
                target.checkCount(n_target, marker);
                const int target_stride = n_target / window.n_targ_samples;
                vcf_input::decodePanelRecord(*panel, ref_header, line.record, ref_gt, marker, row);
                target.decode(target_gt.data, n_target, marker, row);
                if (static_cast<int>(row.column()) != n_ref_haps + n_targ_haps)
                    throw Exception("Error reading haplotypes for marker: " + marker.getMarkerID());
                if (shared_row == 0) {
                    ploidy_warning = target_stride != target_ploidy;
                    first_target_stride = target_stride;
                }
            });
            ++shared_row;
        } else {
            target_only_markers.push_back(marker);
            decodeRow(targ_only, target_row, [&](vcf_input::BitRowWriter& row) {
                // Unlike a shared record, a target-only record must hold exactly one value per
                // target haplotype, even where the values past a sample's alleles are padding.
                const int n_target = target_gt.readGenotypes(target_header, line.record);
                target.checkCount(n_target, marker, vcf_input::TargetCount::ExactTargetOnly, target_gt.data);
                target.decode(target_gt.data, n_target, marker, row);
            });
            ++target_row;
        }
    }
    reader.reset();

    if (shared_row == 0) throw Exception("No in common between reference and target panels.");
    window.n_markers = static_cast<int>(markers.size());
    window.n_common = shared_row;
    window.n_targ_only = target_row;
    if (ploidy_warning)
        vrb.warning("First variant: ploidy main file is different from ploidy assumed by Vantral [" +
                    std::to_string(first_target_stride) + "/" + std::to_string(target_ploidy) +
                    "]. Please check input file.");
    if (value_error) std::rethrow_exception(value_error);
    common.resizeRows(shared_row);
    targ_only.resizeRows(target_row);
}

void HaplotypeReader::updateIndices() {
    const uint32_t start = window.params.region_start;
    const uint32_t end = window.params.region_end;
    // A region past either end of the panel's markers, or of the shared ones, is named with
    // its cause. Target-only markers are passed through and may lie anywhere.
    boundList(window.markers.mMarkers, start, end, window.regionWithoutMarkers(false), window.markers.imp_first,
              window.markers.imp_last);
    const std::vector<MarkerInfo>& merged = window.markers.mMarkers;
    const bool panel_marker_inside =
        std::any_of(merged.begin() + window.markers.imp_first, merged.begin() + window.markers.imp_last + 1,
                    [](const MarkerInfo& m) { return m.type != eTargetOnly; });
    boundList(common_markers, start, end, window.regionWithoutMarkers(panel_marker_inside), window.common.imp_first,
              window.common.imp_last);
    boundList(target_only_markers, start, end, std::string(), window.targ_only.imp_first, window.targ_only.imp_last);
}
