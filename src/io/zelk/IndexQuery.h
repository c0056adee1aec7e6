#pragma once

#include "utils/GenomicRange.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

/// A query over the index of a ZELK panel file: given regions, it counts the matching
/// markers and locates the first of them in the panel file.
class IndexQuery {
public:
    /// The first row of the index's optional Metadata table: the panel file the index was
    /// made for. Held for the callers; nothing compares it with the panel file.
    struct FileMetadata {
        std::string filename;
        std::int64_t file_size = -1;
        std::int64_t last_write_time = 0;  ///< seconds
        std::vector<std::uint8_t> first_1000_bytes;
    };

    /// A marker record in the panel file: first = byte offset of the record, second = its size in bytes.
    using FileRange = std::pair<std::int64_t, std::int64_t>;

    /// Progress callback (done, total if known) of initialise().
    using ProgressFunction = std::function<void(std::size_t, std::optional<std::size_t>)>;

    /// A SqliteIndexQuery on `index_file` and its marker table `table_name`.
    static std::shared_ptr<IndexQuery> create(const std::string& index_file, const std::string& table_name);

    virtual ~IndexQuery();

    /// The metadata of the index; empty when the index has no Metadata table.
    virtual const std::optional<FileMetadata>& file_metadata() const = 0;

    /// Adds a region to the condition (regions combine as a union). The count and start
    /// variant have to be fetched again with initialise() afterwards.
    virtual IndexQuery& include_range(const GenomicRange& region) = 0;

    /// Counts the matching markers and finds the first of them in position order.
    /// `progress` is accepted for interface compatibility and never called.
    virtual void initialise(const ProgressFunction& progress) = 0;

    /// The count found by the last initialisation; std::logic_error before it.
    virtual std::size_t number_of_variants() const = 0;

    /// Offset and size of the first matching marker found by the last initialise()
    /// ((0, 0) when nothing matched yet); std::logic_error before initialisation.
    virtual FileRange get_start_variant() const = 0;
};

}  // namespace zelk
