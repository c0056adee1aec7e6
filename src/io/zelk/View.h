#pragma once

#include "io/zelk/Header.h"
#include "io/zelk/IndexQuery.h"
#include "io/zelk/PanelFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk {

/// A cursor over a ZELK panel file: opens it, records its identity, reads the header and the
/// sample identifiers, can jump through an index query to the first marker of a region, and
/// then steps record by record: read_variant() then ignore_genotype_data_block(), in turn.
/// Calling them out of turn is a programming error that stops the process.
class View {
public:
    enum State { e_Constructed = 0, e_Setup = 1, e_ReadyForVariant = 2, e_ReadyForData = 3 };

    /// Opens and reads the panel at `filename` (setup()); throws what setup() throws.
    explicit View(const std::string& filename);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    /// A new view built as by the constructor.
    static std::unique_ptr<View> create(const std::string& filename);

    /// Records the file's identity (last write time, size, first bytes), reads the header and
    /// the identifier block; leaves the cursor at the first record. A missing path throws the
    /// file system's error, a file that cannot be opened Exception("Error opening <path>.").
    void setup(const std::string& filename);

    std::uint32_t number_of_haps() const { return m_header.n_haplotypes; }
    const IndexQuery::FileMetadata& file_metadata() const { return m_metadata; }
    const Header& header() const { return m_header; }
    /// The stream's byte offset, refreshed after positioning and after each skipped block.
    std::uint64_t current_file_position() const { return m_file_position; }
    /// The index query's count when one is set, else the header's marker count.
    std::size_t number_of_variants() const;
    bool has_sample_identifiers() const { return m_have_sample_ids; }
    const std::vector<std::string>& sample_identifiers() const { return m_sample_ids; }
    int state() const { return m_state; }

    /// Keeps `query` (initialised) and, when it matches any marker, moves to the first one.
    void set_query(std::shared_ptr<IndexQuery> query);

    /// Reads the current record's name, position, REF (alleles[0]) and ALT (alleles[1]);
    /// `alleles` must hold at least two entries. Requires e_ReadyForVariant; returns true.
    bool read_variant(std::string& name, std::uint32_t& position, std::vector<std::string>& alleles);

    /// Skips the current record's data block. Requires e_ReadyForData.
    void ignore_genotype_data_block();

private:
    void refresh_position();

    std::string m_filename;
    std::unique_ptr<io::PanelFile> m_file;
    std::uint64_t m_markers_passed = 0;
    std::shared_ptr<IndexQuery> m_query;
    IndexQuery::FileMetadata m_metadata;
    Header m_header;
    bool m_have_sample_ids = false;
    std::vector<std::string> m_sample_ids;
    int m_state = e_Constructed;
    std::uint64_t m_file_position = 0;
};

}  // namespace zelk
