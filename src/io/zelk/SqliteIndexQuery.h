#pragma once

#include "data/MarkerInfo.h"
#include "db/Connection.h"
#include "db/SQLStatement.h"
#include "io/zelk/IndexQuery.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

/// The table of an index that lists the panel's records.
inline constexpr char kVariantTable[] = "Variant";

/// The URI "file:<path>?nolock=1" by which an index file is opened, with "%", "?" and "#" of
/// the path percent-encoded so that the URI names exactly that file. `immutable` asks for
/// "?immutable=1" instead: the file is read as it stands, with neither locks nor journals.
std::string index_file_uri(const std::string& path, bool immutable = false);

/// Whether the SQLite database file at `path` is in WAL mode (its header says so).
bool in_wal_mode(const std::string& path);

/// The index query over the SQLite index file of a ZELK panel (the panel path + ".idx"),
/// opened read-only without file locking. Its marker table has the columns position, rsid,
/// allele1, allele2, idx, file_start_position and size_in_bytes; rows of one position are
/// ordered by idx.
///
/// A query takes either regions (include_range) or one position list (include_marker_pos),
/// then is initialised. Statements returned by the builders must be destroyed before the query.
class SqliteIndexQuery : public IndexQuery {
public:
    /// One row of the marker table.
    struct Row {
        std::int64_t offset = 0;  ///< file_start_position
        std::int64_t size = 0;    ///< size_in_bytes
        std::uint32_t position = 0;
        std::string rsid;
        std::string ref;  ///< allele1
        std::string alt;  ///< allele2
    };

    /// Opens `index_file` and loads its metadata. Throws std::invalid_argument when the file
    /// cannot be opened ("Could not open the index file \"<index_file>\"") or its Metadata
    /// table is empty, and db::StatementPreparationError when it is not a database. Anything
    /// but a regular file is refused before it is opened (std::invalid_argument "The index
    /// [<index_file>] is a named pipe, not a file.", or a directory ...), so that a named pipe
    /// cannot stall the run. An index in WAL mode is read as the file stands when no changes
    /// wait in its "-wal" file; with waiting changes it is refused with std::invalid_argument
    /// naming the command that writes them in.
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
    /// position, idx order (eReferenceOnly, id, pos, ref, alt); with none, `markers` is left as it is.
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

    /// The row of the statement of build_query_full_chip_variants() at its current row.
    static Row read_row(const db::SQLStatement& statement);
    /// The first row of the table in position, idx order, whatever the conditions: the
    /// panel's first record.
    std::optional<Row> first_row() const;
    /// The last row before `position` in position, idx order, whatever the conditions.
    std::optional<Row> last_row_before(std::uint32_t position) const;
    /// A row whose position is not stored as a number (text, or bytes), whatever the
    /// conditions: its position as text and its rsid. Such positions compare as text with
    /// the numbers of every condition, so the queries would pass over or misorder them.
    std::optional<std::pair<std::string, std::string>> text_position() const;

    /// Opens the index read-only through the URI "file:<index_file>?nolock=1", with "%", "?"
    /// and "#" of the path percent-encoded so that the URI names exactly that file.
    static db::Connection::UniquePtr open_connection(const std::string& index_file);
    /// Reads the first row of the Metadata table, if the table exists.
    static std::optional<FileMetadata> load_metadata(db::Connection& connection);

private:
    // Prepares head + "`table` V  " + the condition clause + tail.
    std::unique_ptr<db::SQLStatement> prepare(const char* head, const char* tail) const;
    // Prepares head + "`table` V " + tail, without the conditions.
    std::unique_ptr<db::SQLStatement> prepare_whole_table(const char* head, const std::string& tail) const;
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
