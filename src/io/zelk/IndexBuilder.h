#pragma once

// Builds the SQLite index of a ZELK panel file: one Variant row per record (position, rsid,
// allele1, allele2, idx = the record's number in file order, file_start_position,
// size_in_bytes) and one Metadata row describing the panel file.

#include "db/Connection.h"
#include "io/zelk/IndexQuery.h"

#include <optional>
#include <string>

namespace zelk::index {

/// Builds panel_file + ".idx": writes panel_file + ".tmp" and renames it only once it is
/// complete, so an existing index survives a failure. On failure the temporary file is
/// removed and Exception is thrown: a step error outside the marker loop gives its
/// description(), anything else "Incomplete attempt to create index file.".
void createIndex(std::string panel_file);

/// Writes the whole index of `panel_file` into `index_file` and returns the still open
/// connection. Errors of the marker loop become Exception naming the last record read and its
/// byte offset.
db::Connection::UniquePtr create_bgen_index_direct(const std::string& panel_file, const std::string& index_file);

/// Creates the Metadata and Variant tables.
void setup_index_file(db::Connection& connection);

/// Returns when `recorded` is absent or has the current size and first bytes; else throws
/// std::invalid_argument ("... Do you need to recreate the index?").
void check_metadata(const IndexQuery::FileMetadata& current, const std::optional<IndexQuery::FileMetadata>& recorded);

}  // namespace zelk::index
