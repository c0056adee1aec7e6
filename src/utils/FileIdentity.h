#pragma once

#include <string>

/// True when both paths name one existing file, however they are written: symbolic links are
/// followed, and "./", "../", doubled slashes and hard links all come to the same device and
/// inode. A path that does not exist names no file and is never the same as another.
bool sameExistingFile(const std::string& a, const std::string& b);
