#pragma once

#include <string>

/// The SQLite index of a panel in the own format lies beside it, named as the panel followed by
/// ".idx": the options, the window read, the output walk and the index builder all find it here.
inline std::string zelkIndexPath(const std::string& panel_file) { return panel_file + ".idx"; }
