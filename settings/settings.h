// The settings file: its name, and the routines that read and change one value.
//
// The file lives beside the program: the program file's path with its
// extension (from the last '.' of the file name) replaced by ".dat". Files
// written by earlier versions of the tool exist, so the format below is kept
// byte for byte; only a file that could not be read back the same way is
// refused.
//
// Format
//   Plain 8-bit text in lines. On reading, every carriage return (0x0D) is
//   dropped wherever it stands and the first Ctrl-Z (0x1A) ends the file. On
//   writing, every line feed becomes CR LF and nothing is added at the end, so
//   a rewritten file has CR LF line ends only and keeps nothing after a Ctrl-Z.
//
//   Lines are read in pieces of at most 255 bytes, line feed included: a
//   longer line is seen as two or more lines, the later ones starting in the
//   middle of the long one. A last line without a line feed is read as it is.
//
//   "[name]..." at the first byte is a section header; the name runs to the
//   first ']' and the rest of the line is ignored. While a section is looked
//   for, a '[' line without ']' is no header; inside the wanted section any
//   line starting with '[' ends it. Only the first section of a name counts.
//
//   "key<blanks>=<blanks>value" with the key at the first byte is a key line
//   (blanks: space or tab). The value runs to the end of the line, blanks at
//   its end included; a value of blanks only is empty. A key that only starts
//   a longer name ("port" against "portal=1") does not match; the first
//   matching line of the section wins.
//
//   Names compare with ASCII letters folded only; every other byte compares
//   by its value. Everything else (blank lines, comments, other keys, text
//   before the first header) is ignored on reading and carried over unchanged
//   on writing. A file made from nothing by saving holds an empty line, the
//   header "[setup]" and one "key=value" line per saved key.
//
// Writing keeps every line it does not change exactly as read, writes the key
// as the caller spells it, keeps the blanks around '=' of a rewritten line, and
// inserts a missing key at the end of its section (just before the next line
// starting with '['), or appends a missing section at the end of the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace adjust {

// The length of a read piece, line feed included (what a 256-byte line buffer
// holds). A line the tool writes is never longer, so it reads back whole.
inline constexpr std::size_t kSettingPieceBytes = 255;

// The settings file for the program file at `programPath`: everything from the
// last '.' of the file name on is replaced by ".dat"; a file name without a
// '.' (or whose only '.' leads it, as in a hidden file) gets ".dat" appended.
// Dots in folder names never count.
std::string MakeSettingPath(std::string_view programPath);

// Sets `out` to the value of `key` in `section` of the file at `path`, or to
// `defaultValue` when the file, the section or the key is missing, or the file
// cannot be read. A value found in the file is at most 254 bytes (it comes
// from one 255-byte piece); a value stops at a NUL byte. Always returns 0.
// In a sticky folder that anyone may write to (like /tmp) the file is found as
// ReplaceSettingFile finds it (links followed only from trusted owners), and
// one that belongs to anyone but the user, the folder's owner or root reads
// as missing: another account must not hand the user a time page or a proxy.
// Everywhere the file is read only when no account but root and the user
// can change the folders it lies in: each folder from the user's home (when
// the file lies below it; else from /) down to the file's own must belong to
// root or the user and be writable by nobody else, as sshd's StrictModes
// asks. A folder that others may write to passes only when it is sticky
// (only the owner of a name there may remove it, and the rule above judges
// the file), and one its group may write to also when that group is the
// user's own and holds nobody else. A file larger than kSettingFileLimit is
// not read either.
int ReadSetting(const std::string& path, std::string_view section, std::string_view key,
                std::string& out, std::string_view defaultValue);

// The most a settings file may hold, in bytes: seven short keys need a few
// hundred; a larger file is no settings file of ours.
inline constexpr std::size_t kSettingFileLimit = 64 * 1024;

// Why ReadSetting takes nothing from the file at `path`, when that is one of
// the two reasons a user must be told: it is too large, or a folder on its way
// may be changed by another account (`folder` names it). A missing or
// unreadable file is kNone, as is one that reads.
struct SettingFileRefusal {
    enum class Kind { kNone, kTooLarge, kOpenFolder };
    Kind kind = Kind::kNone;
    std::string folder;
};
SettingFileRefusal RefusalOfSettingFile(const std::string& path);

// The decoded text of the file at `path`, found and judged as ReadSetting
// finds and judges it, or nothing when ReadSetting would read it as missing.
// With FindSetting, a reader of several keys opens the file once. `refusal`,
// when given, says why a file that is there was not read
// (RefusalOfSettingFile).
std::optional<std::string> ReadSettingText(const std::string& path,
                                           SettingFileRefusal* refusal = nullptr);

// ReadSetting over a text from ReadSettingText: `out` is the value of `key` in
// `section`, or `defaultValue` when the text (or in it the section or the key)
// is missing.
void FindSetting(const std::optional<std::string>& text, std::string_view section,
                 std::string_view key, std::string& out, std::string_view defaultValue);

// Sets `key` in `section` of the file at `path` to `value`, adding the key or
// the section when missing, and rewrites the file (creating it when missing).
// The whole read, change and write holds the file's save lock (an
// open-file-description write lock on the whole file, taken on a descriptor
// open for writing, so only those who may write the file can hold it), so
// saves of two programs at once never tear the file or lose each other's keys;
// a save that finds the file renamed into place by another meanwhile starts
// over on the new one. The lock is waited for at most 10 seconds. A read lock
// that anyone who may read the file can take keeps the save lock out too; a
// save does not wait for one but goes ahead without the lock, so that no
// reader can hold saves off (two saves meeting at just that time are then not
// kept apart).
// Returns 0, or -1 with the file unchanged and errno telling why (the save's
// error box shows it) when:
//   - the file exists but cannot be read or written (its errno), or is no
//     regular file (EINVAL);
//   - `value`, `key` or `section` holds a line feed, a carriage return, a
//     Ctrl-Z or a NUL; `key` starts with '['; `section` holds ']';
//   - `section` is longer than 252 bytes (its header, even when already in
//     the file, would not fit in one read piece);
//   - the written key line or section header would not fit in one read piece
//     (more than 254 bytes before its line feed) (these four: EINVAL);
//   - the new content cannot be put in place (see ReplaceSettingFile).
int WriteSetting(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value);

// Makes `text` (lines ending in LF, written out as CR LF) the content of the
// settings file at `path`, under the same lock as WriteSetting, following
// symbolic links so that a link stays a link. Returns 0, or -1 with errno set
// when the new content could not be put in place; the file then holds its old
// content, whole.
//   - In a sticky folder that anyone may write to (like /tmp), a link is
//     followed only when the saving user or the folder's owner owns it (the
//     kernel's protected_symlinks rule, kept even where the kernel does not
//     apply it); any other link is refused with EACCES. Elsewhere links are
//     followed.
//   - In such a folder an existing file is changed only when it is the
//     user's with no other link, or the folder owner's (the kernel's
//     protected_hardlinks rule, kept likewise): a name another account linked
//     to a private file of the user's, or a file of a third account, is
//     refused with EACCES.
//   - A missing file is created (mode 0666 less the umask) from a fresh file
//     written in full and linked into place; nothing is left on failure.
//   - An existing file must be a regular file that can be opened for reading
//     and writing. With a single link and a writable folder, the new content
//     goes into a fresh file in the same folder, is flushed to disk and renamed
//     over the old one with its owner, group and mode. A crash at any point
//     leaves the old file or the new one.
//   - Otherwise (the folder is not writable, the file has other hard links,
//     a fresh file could not keep its owner, group or mode, or the folder does
//     not let us replace it, as a sticky one) the file is rewritten in place
//     and cut to the new length; any room it needs to grow is claimed before
//     the first byte is overwritten, so a full disk leaves it whole.
//   - A fresh file has no name until it is linked into place where the file
//     system allows; elsewhere, and for a moment before the rename, it is
//     named ".<name>.<12 of 0-9a-z>" beside the file. Such files that a killed
//     save left behind are removed by the next save: only regular files of the
//     saving user with that name and no other link, and no file that a live
//     save still holds locked.
int ReplaceSettingFile(const std::string& path, std::string_view text);

}  // namespace adjust
