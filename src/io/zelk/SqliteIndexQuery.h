#pragma once

#include "data/MarkerInfo.h"
#include "db/Connection.h"
#include "db/SQLStatement.h"
#include "io/zelk/IndexQuery.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

/// The URI "file:<path>?nolock=1" by which an index file is opened, with "%", "?" and "#" of
/// the path percent-encoded so that the URI names exactly that file.
std::string index_file_uri(const std::string& path);

/// The index query over the SQLite index file of a ZELK panel (the panel path + ".idx"),
/// opened read-only without file locking. Its marker table has the columns position, rsid,
/// allele1, allele2, idx, file_start_position and size_in_bytes; rows of one position are
/// ordered by idx.
///
/// A query takes either regions (include_range) or one position list (include_marker_pos),
/// then is initialised. Statements returned by the builders must be destroyed before the query.
class SqliteIndexQuery : public IndexQuery {
public:
    /// Opens `index_file` and loads its metadata. Throws std::invalid_argument when the file
    /// cannot be opened ("Could not open the index file \"<index_file>\"") or its Metadata
    /// table is empty, and db::StatementPreparationError when it is not a database.
    SqliteIndexQuery(const std::string& index_file, const std::string& table_name);
    ~SqliteIndexQuery() override;

    SqliteIndexQuery(const SqliteIndexQuery&) = delete;
    SqliteIndexQuery& operator=(const SqliteIndexQuery&) = delete;

    const std::optional<FileMetadata>& file_metadata() const override;
    IndexQuery& include_range(const GenomicRange& region) override;
    void initialise(const ProgressFunction& progress) override;
    std::size_t number_of_variants() const override;
    FileRange get_start_variant() const override;

    /// Adds the marker's position to the position list; `last` closes the list. Does not
    /// reset the initialised state.
    void include_marker_pos(const MarkerInfo& marker, bool last);
    /// Reserves room in the condition for a position list of `n` markers.
    void reserve_inclusion(std::size_t n);
    /// Counts the matching markers and, when there are any, replaces `markers` by them in
    /// position, idx order (type 0, id, pos, ref, alt); with none, `markers` is left as it is.
    /// Throws Exception("Error reading the reference panel.") when the listing runs short.
    void initialise_variants(std::vector<MarkerInfo>& markers);

    /// SELECT COUNT(1) of the matching rows.
    std::unique_ptr<db::SQLStatement> build_count_query() const;
    /// file_start_position, size_in_bytes of the matching rows in position, idx order.
    std::unique_ptr<db::SQLStatement> build_query_limit() const;
    /// position, rsid, allele1, allele2, idx of the matching rows in position, idx order.
    std::unique_ptr<db::SQLStatement> build_query_limit_only_index() const;
    /// file_start_position, size_in_bytes, position, rsid, allele1, allele2 of the matching
    /// rows in position, idx order.
    std::unique_ptr<db::SQLStatement> build_query_full_chip_variants() const;
    /// file_start_position, size_in_bytes of the matching rows, unordered.
    std::unique_ptr<db::SQLStatement> build_query() const;

    /// Opens the index read-only through the URI "file:<index_file>?nolock=1", with "%", "?"
    /// and "#" of the path percent-encoded so that the URI names exactly that file.
    static db::Connection::UniquePtr open_connection(const std::string& index_file);
    /// Reads the first row of the Metadata table, if the table exists.
    static std::optional<FileMetadata> load_metadata(db::Connection& connection);

private:
    // Prepares head + "`table` V  " + the condition clause + tail.
    std::unique_ptr<db::SQLStatement> prepare(const char* head, const char* tail) const;
    void require_initialised(const char* operation) const;

    db::Connection::UniquePtr m_connection;
    std::optional<FileMetadata> m_metadata;
    std::string m_table_name;
    std::string m_inclusion;  // the condition built so far; empty: every row matches
    bool m_initialised = false;
    FileRange m_start_variant{0, 0};
    std::size_t m_number_of_variants = 0;
};

}  // namespace zelk
