#include "io/zelk/SqliteIndexQuery.h"

#include "db/Error.h"
#include "utils/Exception.h"
#include "utils/FileIdentity.h"

#include <boost/format.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zelk {

// SQLite reads "file:" names as URIs: "?" starts the query, "#" the fragment, and "%XX" is
// decoded. Left as they are, such characters of a path would make SQLite open another file
// (or none), so exactly these three are percent-encoded; other paths keep their plain form.
std::string index_file_uri(const std::string& path, bool immutable) {
    std::string uri = "file:";
    uri.reserve(uri.size() + path.size() + 16);
    for (const char c : path) {
        switch (c) {
            case '%': uri += "%25"; break;
            case '?': uri += "%3F"; break;
            case '#': uri += "%23"; break;
            default: uri += c; break;
        }
    }
    // The index is never written while it is read, and the builder holds its file alone:
    // file locking is not needed.
    uri += immutable ? "?immutable=1" : "?nolock=1";
    return uri;
}

bool in_wal_mode(const std::string& path) {
    // The database header: the 16-byte magic text, then at bytes 18 and 19 the write and read
    // versions, both 2 in WAL mode.
    unsigned char header[20] = {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    const std::size_t n = std::fread(header, 1, sizeof header, file);
    (void)std::fclose(file);
    return n == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == 2 &&
           header[19] == 2;
}

SqliteIndexQuery::SqliteIndexQuery(const std::string& index_file, const std::string& table_name)
    : m_connection(open_connection(index_file)),
      m_metadata(load_metadata(*m_connection)),
      m_table_name(table_name) {}

SqliteIndexQuery::~SqliteIndexQuery() = default;

db::Connection::UniquePtr SqliteIndexQuery::open_connection(const std::string& index_file) {
    const std::string kind = nonRegularKind(index_file);
    if (!kind.empty()) throw std::invalid_argument("The index [" + index_file + "] is " + kind + ", not a file.");
    // A reader that takes no locks cannot open a database in WAL mode, which needs shared
    // memory beside it. With its changes all written into the file, the file holds the whole
    // index and is read as it stands; changes still in the "-wal" file would be missed.
    bool immutable = false;
    if (in_wal_mode(index_file)) {
        const std::string wal = index_file + "-wal";
        struct stat info {};
        if (stat(wal.c_str(), &info) == 0 && info.st_size > 0)
            throw std::invalid_argument("The index [" + index_file +
                                        "] is in WAL mode with changes still waiting in [" + wal + "]: run sqlite3 '" +
                                        index_file + "' 'PRAGMA journal_mode=DELETE;' once to write them into it, "
                                        "or build it again.");
        immutable = true;
    }
    try {
        return db::Connection::create(index_file_uri(index_file, immutable), "r");
    } catch (const db::ConnectionError&) {
        throw std::invalid_argument("Could not open the index file \"" + index_file + "\"");
    }
}

std::optional<IndexQuery::FileMetadata> SqliteIndexQuery::load_metadata(db::Connection& connection) {
    {
        auto table = connection.get_statement(
            "SELECT * FROM sqlite_master WHERE name == 'Metadata' AND type == 'table'");
        if (!table->step()) return std::nullopt;
    }
    auto row = connection.get_statement("SELECT filename, file_size, last_write_time, first_1000_bytes FROM Metadata");
    if (!row->step()) throw std::invalid_argument("Index file appears malformed (empty \"Metadata\" table)");
    FileMetadata metadata;
    metadata.filename = row->get_column_string(0);
    metadata.file_size = row->get_column_int64(1);
    metadata.last_write_time = row->get_column_int64(2);
    metadata.first_1000_bytes = row->get_column_blob(3);
    return metadata;
}

const std::optional<IndexQuery::FileMetadata>& SqliteIndexQuery::file_metadata() const { return m_metadata; }

IndexQuery& SqliteIndexQuery::include_range(const GenomicRange& region) {
    if (!m_inclusion.empty()) m_inclusion += " OR ";
    m_inclusion += (boost::format("( position BETWEEN %d AND %d )") % region.start % region.end).str();
    m_initialised = false;
    return *this;
}

void SqliteIndexQuery::reserve_inclusion(std::size_t n) { m_inclusion.reserve(12 * n + 15); }

void SqliteIndexQuery::include_marker_pos(const MarkerInfo& marker, bool last) {
    if (m_inclusion.empty()) m_inclusion += "position IN (";
    m_inclusion += (boost::format("%d") % marker.pos).str();
    m_inclusion += last ? ")" : ", ";
}

void SqliteIndexQuery::initialise(const ProgressFunction& /*progress*/) {
    {
        auto count = build_count_query();
        (void)count->step();  // COUNT always gives one row
        m_number_of_variants = static_cast<std::size_t>(count->get_column_int64(0));
    }
    if (m_number_of_variants != 0) {
        auto first = build_query_limit();
        (void)first->step();  // there is a first row, since the count is not 0
        m_start_variant = FileRange(first->get_column_int64(0), first->get_column_int64(1));
    }
    m_initialised = true;
}

void SqliteIndexQuery::initialise_variants(std::vector<MarkerInfo>& markers) {
    {
        auto count = build_count_query();
        (void)count->step();
        m_number_of_variants = static_cast<std::size_t>(count->get_column_int64(0));
    }
    if (m_number_of_variants != 0) {
        markers.assign(m_number_of_variants, MarkerInfo{});
        auto listing = build_query_limit_only_index();
        for (std::size_t i = 0; i < m_number_of_variants; ++i) {
            if (!listing->step()) throw Exception("Error reading the reference panel.");
            const auto position = static_cast<std::uint32_t>(listing->get_column_int(0));
            markers[i] = MarkerInfo{0, listing->get_column_string(1), position, listing->get_column_string(2),
                                    listing->get_column_string(3)};
        }
    }
    m_initialised = true;
}

void SqliteIndexQuery::require_initialised(const char* operation) const {
    if (!m_initialised)
        throw std::logic_error(std::string("SqliteIndexQuery::") + operation +
                               ": the query has not been initialised since its last condition was added");
}

std::size_t SqliteIndexQuery::number_of_variants() const {
    require_initialised("number_of_variants()");
    return m_number_of_variants;
}

IndexQuery::FileRange SqliteIndexQuery::get_start_variant() const {
    require_initialised("get_start_variant()");
    return m_start_variant;
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::prepare(const char* head, const char* tail) const {
    std::string sql = head;
    sql += '`';
    sql += m_table_name;
    sql += "` V  ";
    if (!m_inclusion.empty()) {
        sql += "WHERE (";
        sql += m_inclusion;
        sql += ')';
    }
    sql += tail;
    return m_connection->get_statement(sql);
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::build_count_query() const {
    return prepare("SELECT COUNT(1) FROM ", " ");
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::build_query_limit() const {
    return prepare("SELECT file_start_position, size_in_bytes FROM ", " ORDER BY position, idx");
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::build_query_limit_only_index() const {
    return prepare("SELECT position, rsid, allele1, allele2, idx FROM ", " ORDER BY position, idx");
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::build_query_full_chip_variants() const {
    return prepare("SELECT file_start_position, size_in_bytes, position, rsid, allele1, allele2 FROM ",
                   " ORDER BY position ASC, idx ASC");
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::build_query() const {
    return prepare("SELECT file_start_position, size_in_bytes FROM ", "");
}

std::unique_ptr<db::SQLStatement> SqliteIndexQuery::prepare_whole_table(const char* head,
                                                                        const std::string& tail) const {
    std::string sql = head;
    sql += '`';
    sql += m_table_name;
    sql += "` V ";
    sql += tail;
    return m_connection->get_statement(sql);
}

SqliteIndexQuery::Row SqliteIndexQuery::read_row(const db::SQLStatement& statement) {
    Row row;
    row.offset = statement.get_column_int64(0);
    row.size = statement.get_column_int64(1);
    // Positions are stored as the bits of a signed 32-bit value; the low 32 bits are the position.
    row.position = static_cast<std::uint32_t>(statement.get_column_int64(2));
    row.rsid = statement.get_column_string(3);
    row.ref = statement.get_column_string(4);
    row.alt = statement.get_column_string(5);
    return row;
}

namespace {
constexpr char kRowColumns[] = "SELECT file_start_position, size_in_bytes, position, rsid, allele1, allele2 FROM ";
}

std::optional<SqliteIndexQuery::Row> SqliteIndexQuery::first_row() const {
    auto statement = prepare_whole_table(kRowColumns, "ORDER BY position, idx LIMIT 1");
    if (!statement->step()) return std::nullopt;
    return read_row(*statement);
}

std::optional<SqliteIndexQuery::Row> SqliteIndexQuery::last_row_before(std::uint32_t position) const {
    auto statement = prepare_whole_table(
        kRowColumns, (boost::format("WHERE position < %d ORDER BY position DESC, idx DESC LIMIT 1") % position).str());
    if (!statement->step()) return std::nullopt;
    return read_row(*statement);
}

std::optional<std::pair<std::string, std::string>> SqliteIndexQuery::text_position() const {
    // Every text (and byte string) sorts after every number, so one look along the position
    // order finds one if there is any.
    auto statement =
        prepare_whole_table("SELECT CAST(position AS TEXT), IFNULL(rsid, '') FROM ", "WHERE position >= '' LIMIT 1");
    if (!statement->step()) return std::nullopt;
    return std::make_pair(statement->get_column_string(0), statement->get_column_string(1));
}

}  // namespace zelk
