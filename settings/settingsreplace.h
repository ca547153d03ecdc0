// The settings writer's file work, apart from the text it writes
// (settings/settingsfile.cpp reads the file and runs a save; the lines are
// settings/settingstext): the save lock, and putting new content in place
// without ever leaving a torn file. Internal to the settings layer.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace adjust::settings_file {

// A save that found the file changed under it (replaced by another saver, or a
// link put in its place) starts over; errno values are all positive.
inline constexpr int kStartOver = -1;
// The fresh-file way cannot keep what must stay (owner, group, mode, the
// folder's rules): the file is rewritten in place instead.
inline constexpr int kInPlace = -2;

// The errno of a call that failed; never 0, so that a failure always carries a
// reason to the error box.
int LastError();

// The folder of `path` ("." for a bare name).
std::string FolderOf(const std::string& path);

// Takes, without waiting, an open-file-description write lock on the whole of
// the file open for writing as `fd`: 0, or -1 with errno. Only a descriptor
// open for writing can take one, and it excludes every other lock on the
// file, so no two saves hold it at once.
int TryWriteLock(int fd);

// Takes the save lock on `fd`, the file about to be changed, open for reading
// and writing. Every saver takes it, so two saves never interleave, and it is
// a write lock, which only those who may write the file can hold. A save
// waits while a write lock is in the way, but at most 10 seconds: it then
// gives up with EWOULDBLOCK rather than hang the program for good. Anyone who
// may read the file can hold a read lock on it, which keeps a write lock out
// but is no save's (saves never take one): a save does not wait for readers
// and goes ahead without the lock; two saves that meet just then are not kept
// apart, but no reader can hold saves off.
int LockForSave(int fd);

// Removes fresh files that saves of `target` killed midway left behind. Runs
// under the lock of `target`, so no live save of it is midway; a fresh file is
// also locked while its save lives. Only our own names, only regular files of
// ours with no other link, only unlocked ones; a folder we cannot read is
// passed by.
void RemoveLeftovers(const std::string& target);

// Puts `bytes` in place of `target` by a fresh file renamed over it, with the
// owner, group and mode of the old file (`old`). Returns kInPlace when that
// cannot be done without changing them.
int ReplaceByRename(const std::string& target, std::string_view bytes, const struct stat& old);

// Makes `target`, which did not exist, with `bytes`.
int CreateNew(const std::string& target, std::string_view bytes);

// Rewrites the open, locked file `fd` with exactly `bytes`.
int RewriteInPlace(int fd, std::string_view bytes);

}  // namespace adjust::settings_file
