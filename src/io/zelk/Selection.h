#pragma once

// Selection of a region's samples, markers and alleles from a ZELK panel through its index
// (the panel path + ".idx", table "Variant"). Each routine opens the files it reads and closes
// them before it returns, also when it fails.

#include "data/Bitmatrix.h"
#include "data/MarkerInfo.h"
#include "io/zelk/IndexQuery.h"
#include "io/zelk/SqliteIndexQuery.h"
#include "io/zelk/View.h"
#include "utils/GenomicRange.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::index {

/// The panel's sample count (haplotypes / 2) and identifiers (empty texts without an
/// identifier block), and the index's markers inside `region` in position, idx order (eReferenceOnly,
/// id = rsid); no marker record is read. A panel of another chromosome throws
/// std::invalid_argument.
void process_selection_markers_index(const std::string& panel_file, const std::string& index_file,
                                     const GenomicRange& region, std::uint32_t& n_samples,
                                     std::vector<std::string>& sample_ids, std::vector<MarkerInfo>& markers);

/// Replaces `markers` by the index's markers inside `region`, in position, idx order; with
/// none it is left as it was.
void create_index_only_query(const std::string& index_file, const GenomicRange& region,
                             std::vector<MarkerInfo>& markers);

/// Fills columns 0 .. haplotypes - 1 of row i of `matrix` with the panel's alleles of
/// `shared[i]`, each record found through the index and checked against the marker. `shared`
/// must follow the index's position, idx order. With an empty list only the panel is opened
/// and checked. Throws Exception("Error reading reference panel at target positions.") when a
/// marker has no row left in the listing or its record is another marker. A block that does
/// not hold exactly the header's haplotypes (a bit set of another length, an ALT carrier
/// beyond them) is refused (io::read_panel_block_bitmatrix).
void process_selection_data_at_genotype_pos(const std::string& panel_file, const std::string& index_file,
                                            const GenomicRange& region, const std::vector<MarkerInfo>& shared,
                                            Bitmatrix& matrix);

/// The query over `region` on the index file's table "Variant", the one set-up of a region's
/// query. `initialise`: it also counts the region's markers and finds the first one
/// (IndexQuery::initialise()), which number_of_variants() and get_start_variant() need; a
/// reader that steps through the region's rows itself does without.
std::shared_ptr<SqliteIndexQuery> create_index_query(const std::string& index_file, const GenomicRange& region,
                                                     bool initialise = true);

/// Like process_selection_markers_index, but the markers are the consecutive panel records
/// from the region's first indexed marker on, as many as the index counts (id = record name).
void process_selection_markers(const std::string& panel_file, const std::string& index_file,
                               const GenomicRange& region, std::uint32_t& n_samples,
                               std::vector<std::string>& sample_ids, std::vector<MarkerInfo>& markers);

/// Lists the view's markers (as many as number_of_variants()) to standard output, one line of
/// name, position, allele count, REF and ALT each, between a start and a success line.
void process_selection_list(View& view);

/// When `list` is true, lists the markers of `region` (process_selection_list); else nothing.
void process_selection_unsafe(const std::string& panel_file, const std::string& index_file,
                              const GenomicRange& region, bool list);

/// process_selection_unsafe with the index at panel_file + ".idx"; every standard exception is
/// thrown on as Exception with the same message.
void process_selection(const std::string& panel_file, const GenomicRange& region, bool list);

}  // namespace zelk::index
