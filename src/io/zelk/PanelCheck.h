#pragma once

// What a run checks of a ZELK panel and its index before it relies on them: an index that
// another panel's file (or an earlier version of this one) was indexed into, positions that
// the queries cannot compare as numbers, and a header whose haplotype count the file does not
// back. And the messages by which a run reports an index that cannot serve it.

#include "db/Error.h"
#include "io/zelk/Header.h"
#include "io/zelk/SqliteIndexQuery.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zelk::index {

/// Checks the panel open as `panel` (its header read into `header`, the stream standing at
/// the identifier block) against the index of `query`, before anything that grows with the
/// panel's declared haplotype count is done. Throws Exception:
/// - "The index [<index_file>] was made for another version of [<panel_file>]; build it
///   again." when the panel's size or first bytes differ from those the index recorded (an
///   index without a Metadata table recorded none);
/// - "The index [<index_file>] stores the position of marker <rsid> as text ('<text>'), not as
///   a number; build it again.";
/// - the haplotype count beyond what the program can hold (io::check_haplotype_count);
/// - "The reference panel [<panel_file>] declares <n> haplotypes, but its identifier block for
///   <s> samples ..." when that block does not end where the index puts the first record;
/// - io::bitset_length_message() for the first bit set of the panel's first records when it
///   is not the whole bit set of the declared haplotypes (a panel of rare markers only may
///   hold none; the bit sets of a run's markers are checked again as they are read).
/// The short reads of the identifier block throw their own messages. Leaves the stream
/// anywhere; returns the offset at which the panel's first record starts.
std::uint64_t check_panel_and_index(const SqliteIndexQuery& query, std::FILE* panel, const Header& header,
                                    const std::string& panel_file, const std::string& index_file);

/// The same check, opening the panel and its index itself; their errors pass through. Returns
/// the panel's header.
Header check_panel_and_index(const std::string& panel_file, const std::string& index_file);

/// The message by which a run reports an error of the database layer on the index: "Could not
/// read the index [<index_file>] of the reference panel [<panel_file>]: <SQLite's reason>."; a
/// hot journal left beside the index (which a reader cannot roll back) gets its own message.
std::string index_error_message(const db::Error& error, const std::string& panel_file, const std::string& index_file);

/// "The index [<index_file>] does not match the records of [<panel_file>]: <detail>; build it
/// again."
std::string index_mismatch_message(const std::string& panel_file, const std::string& index_file,
                                   const std::string& detail);

}  // namespace zelk::index
