#pragma once

#include <string>

#include <sys/types.h>

/// True when both paths name one existing file, however they are written: symbolic links are
/// followed, and "./", "../", doubled slashes and hard links all come to the same device and
/// inode. A path that does not exist names no file and is never the same as another.
bool sameExistingFile(const std::string& a, const std::string& b);

/// True when writing to both paths would write one file: both name one existing file (as
/// sameExistingFile), or neither exists yet and both come to one place once their folders and
/// symbolic links (a dangling one included) are resolved. A character device such as /dev/null
/// or /dev/full takes any number of outputs: nothing written to it replaces another's data.
bool sameOutputFile(const std::string& a, const std::string& b);

/// What `path` is when it exists but is not a regular file: "a directory", "a named pipe",
/// "a device", "a socket" or "a special file"; empty for a regular file and for a path that
/// cannot be looked at (opening it then says why). Symbolic links are followed.
std::string nonRegularKind(const std::string& path);
/// The same for a file's mode, as stat() or fstat() give it.
std::string nonRegularKind(mode_t mode);

/// Opens `path` with `flags` (O_RDONLY, or O_WRONLY with O_CREAT: a new file gets mode 0666
/// less the umask) only where it names a regular file, without waiting: the path is looked at
/// before the open, so that no device is opened, and the descriptor again once open, so that a
/// named pipe put in its place meanwhile cannot hold the open until a reader or writer comes.
/// Returns the descriptor, blocking again and closed on exec, or -1 with errno set; `kind`
/// is then nonRegularKind() of what the path names, empty when the open itself failed.
int openRegularFile(const std::string& path, int flags, std::string& kind);
