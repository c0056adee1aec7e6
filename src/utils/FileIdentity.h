#pragma once

#include <string>

/// True when both paths name one existing file, however they are written: symbolic links are
/// followed, and "./", "../", doubled slashes and hard links all come to the same device and
/// inode. A path that does not exist names no file and is never the same as another.
bool sameExistingFile(const std::string& a, const std::string& b);

/// True when writing to both paths would write one file: both name one existing file (as
/// sameExistingFile), or neither exists yet and both come to one place once their folders and
/// symbolic links (a dangling one included) are resolved. A character device such as /dev/null
/// or /dev/full takes any number of outputs: nothing written to it replaces another's data.
bool sameOutputFile(const std::string& a, const std::string& b);
