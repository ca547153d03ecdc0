// The settings reader and writer over arbitrary file bytes, sections, keys and
// values, on a real file, against a model of the format written here.
//
// Input: a 4-byte header (missing bytes read as 0), then the section, the key,
// the value and the file's bytes.
//   0  bit 0: there is no file at all (the file bytes are then unused)
//      bit 1: the settings path is a symbolic link to the file
//      bit 2: the file has a second hard link (it is then rewritten in place)
//      bit 3: only its owner may read and write the file
//   1  section length   2  key length   3  value length
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "settings/settings.h"

namespace {

using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::InputReader;

constexpr std::size_t kHeaderBytes = 4;
// A line the tool writes, line feed excluded, must fit in one 255-byte piece.
constexpr std::size_t kLongestWrittenLine = 254;
constexpr std::string_view kDefault = "\x01(default)";

struct Case {
    bool missing = false;
    bool viaSymlink = false;
    bool hardLinked = false;
    mode_t mode = 0644;
    std::string section;
    std::string key;
    std::string value;
    std::string file;
};

Case Decode(const std::uint8_t* data, std::size_t size) {
    InputReader<kHeaderBytes> header(data, size);
    Case c;
    c.missing = (header[0] & 1) != 0;
    c.viaSymlink = (header[0] & 2) != 0;
    c.hardLinked = (header[0] & 4) != 0 && !c.missing;
    c.mode = (header[0] & 8) != 0 ? 0600 : 0644;
    c.section = header.Take(header[1]);
    c.key = header.Take(header[2]);
    c.value = header.Take(header[3]);
    c.file = std::string(header.Rest());
    return c;
}

// ---- The model ------------------------------------------------------------
// It works the way a C program with a 256-byte line buffer would: the file
// text is read in pieces (fgets), and the routines look at a piece as a C
// string, up to its first NUL; a piece that is carried over is copied whole.

// The text the stream hands out: CR dropped, nothing from the first Ctrl-Z on.
std::string FileText(std::string_view bytes) {
    std::string text;
    for (const char c : bytes.substr(0, bytes.find('\x1a'))) {
        if (c != '\r') {
            text += c;
        }
    }
    return text;
}

// What a rewritten file holds: every line feed written as CR LF.
std::string FileBytes(std::string_view text) {
    std::string bytes;
    for (const char c : text) {
        bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return bytes;
}

class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    // fgets into a 256-byte buffer: up to 255 bytes, stopping after a LF.
    bool Gets(std::string& piece) {
        if (at_ == text_.size()) {
            return false;
        }
        piece.clear();
        while (at_ < text_.size() && piece.size() < 255) {
            piece += text_[at_++];
            if (piece.back() == '\n') {
                break;
            }
        }
        return true;
    }

    std::string_view Unread() const { return text_.substr(at_); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A piece as the C string functions see it.
std::string_view CString(const std::string& piece) {
    return std::string_view(piece.c_str());
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// strnicmp(line, name, strlen(name)) == 0, with ASCII letters folded only.
bool StartsWithFolded(std::string_view line, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i >= line.size() || Lower(line[i]) != Lower(name[i])) {
            return false;
        }
    }
    return true;
}

bool IsHeaderFor(std::string_view line, std::string_view section) {
    if (line.empty() || line[0] != '[') {
        return false;
    }
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) {
        return false;
    }
    const std::string_view name = line.substr(1, close - 1);
    return name.size() == section.size() && StartsWithFolded(name, section);
}

std::size_t SkipBlanks(std::string_view line, std::size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    return at;
}

std::string ModelRead(std::string_view text, std::string_view section, std::string_view key) {
    Lines lines(text);
    std::string piece;
    bool found = false;
    while (!found && lines.Gets(piece)) {
        found = IsHeaderFor(CString(piece), section);
    }
    if (!found) {
        return std::string(kDefault);
    }
    while (lines.Gets(piece)) {
        std::string_view line = CString(piece);
        if (!line.empty() && line[0] == '[') {
            break;
        }
        if (!StartsWithFolded(line, key)) {
            continue;
        }
        std::size_t at = SkipBlanks(line, key.size());
        if (at >= line.size() || line[at] != '=') {
            continue;
        }
        const std::size_t lf = line.rfind('\n');
        if (lf != std::string_view::npos) {
            line = line.substr(0, lf);
        }
        at = SkipBlanks(line, at + 1);
        return std::string(line.substr(at));
    }
    return std::string(kDefault);
}

// The new file text, or nothing when the write must be refused.
std::optional<std::string> ModelWrite(std::string_view text, std::string_view section,
                                      std::string_view key, std::string_view value) {
    const std::string_view breakers("\n\r\x1a\0", 4);
    for (const std::string_view s : {section, key, value}) {
        if (s.find_first_of(breakers) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if ((!key.empty() && key[0] == '[') || section.find(']') != std::string_view::npos ||
        1 + section.size() + 1 > kLongestWrittenLine) {
        return std::nullopt;
    }
    const std::string keyLine = std::string(key) + "=" + std::string(value) + "\n";
    const bool keyLineFits = keyLine.size() - 1 <= kLongestWrittenLine;

    Lines lines(text);
    std::string out;
    std::string piece;
    bool found = false;
    while (!found && lines.Gets(piece)) {
        out += piece;
        found = IsHeaderFor(CString(piece), section);
    }
    if (!found) {
        if (!keyLineFits) {
            return std::nullopt;
        }
        return out + "\n[" + std::string(section) + "]\n" + keyLine;
    }
    for (;;) {
        if (!lines.Gets(piece)) {
            if (!keyLineFits) {
                return std::nullopt;
            }
            // The key must not run on from a last line without a line feed.
            if (out.back() != '\n') {
                out += '\n';
            }
            out += keyLine;
            break;
        }
        const std::string_view line = CString(piece);
        if (!line.empty() && line[0] == '[') {
            if (!keyLineFits) {
                return std::nullopt;
            }
            out += keyLine + piece;
            break;
        }
        if (!StartsWithFolded(line, key)) {
            out += piece;
            continue;
        }
        const std::size_t equals = SkipBlanks(line, key.size());
        if (equals >= line.size() || line[equals] != '=') {
            out += std::string(key) + piece.substr(key.size());
            continue;
        }
        const std::size_t valueAt = SkipBlanks(line, equals + 1);
        const std::string rewritten = std::string(key) +
                                      std::string(line.substr(key.size(), valueAt - key.size())) +
                                      std::string(value);
        if (rewritten.size() > kLongestWrittenLine) {
            return std::nullopt;
        }
        out += rewritten + "\n";
        break;
    }
    return out + std::string(lines.Unread());
}

// ---- The file -------------------------------------------------------------

class Folder {
public:
    Folder() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/adjust-fuzz-settings-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            Fail("cannot make a temporary folder", pattern);
        }
        folder_ = pattern;
        file_ = folder_ + "/adjust.dat";
        alias_ = folder_ + "/alias.dat";
        twin_ = folder_ + "/twin.dat";
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        Clear();
        ::rmdir(folder_.c_str());
    }
    void Clear() const {
        for (const std::string* path : {&file_, &alias_, &twin_}) {
            ::unlink(path->c_str());
        }
    }
    // How many names the folder holds.
    std::size_t CountNames() const {
        DIR* dir = ::opendir(folder_.c_str());
        if (dir == nullptr) {
            Fail("cannot list the folder", folder_);
        }
        std::size_t count = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            count += name != "." && name != ".." ? 1 : 0;
        }
        ::closedir(dir);
        return count;
    }
    // The settings file itself.
    const std::string& file() const { return file_; }
    // A symbolic link to it, by its relative name.
    const std::string& alias() const { return alias_; }
    // A second hard link to it.
    const std::string& twin() const { return twin_; }

private:
    std::string folder_;
    std::string file_;
    std::string alias_;
    std::string twin_;
};

std::optional<std::string> ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::fchmod(fd, mode) != 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        Fail("cannot write the settings file", path);
    }
    ::close(fd);
}

// The file's links and permissions stay as they were: a link stays a link, a
// second name sees the new content, the permission bits do not change.
void CheckFileKept(const Case& c, const Folder& folder, const std::optional<std::string>& bytes) {
    struct stat st {};
    if (c.viaSymlink && (::lstat(folder.alias().c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) {
        Fail("the symbolic link was replaced", "");
    }
    // No fresh copy is left beside the file, whatever the outcome.
    const std::size_t names = (bytes ? 1 : 0) + (c.viaSymlink ? 1 : 0) + (c.hardLinked ? 1 : 0);
    if (folder.CountNames() != names) {
        Fail("a stray file was left in the folder", "");
    }
    if (!bytes) {
        return;
    }
    if (::stat(folder.file().c_str(), &st) != 0) {
        Fail("the file is gone", "");
    }
    if (c.hardLinked && (st.st_nlink != 2 || ReadFile(folder.twin()) != bytes)) {
        Fail("the second hard link lost the file", "");
    }
    if (!c.missing && (st.st_mode & 07777) != c.mode) {
        Fail("the permissions changed", std::to_string(st.st_mode & 07777));
    }
}

std::string Describe(const Case& c) {
    return "section \"" + Escaped(c.section) + "\" key \"" + Escaped(c.key) + "\" value \"" +
           Escaped(c.value) + "\" file " + (c.viaSymlink ? "(through a link) " : "") +
           (c.hardLinked ? "(with a second link) " : "") +
           (c.missing ? "missing" : "\"" + Escaped(c.file) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Folder folder;
    const Case c = Decode(data, size);
    folder.Clear();
    if (!c.missing) {
        WriteFile(folder.file(), c.file, c.mode);
    }
    if (c.hardLinked && ::link(folder.file().c_str(), folder.twin().c_str()) != 0) {
        Fail("cannot make a hard link", folder.twin());
    }
    if (c.viaSymlink && ::symlink("adjust.dat", folder.alias().c_str()) != 0) {
        Fail("cannot make a symbolic link", folder.alias());
    }
    const std::string& path = c.viaSymlink ? folder.alias() : folder.file();
    const std::string text = c.missing ? std::string() : FileText(c.file);

    std::string read;
    adjust::ReadSetting(path, c.section, c.key, read, kDefault);
    if (read != ModelRead(text, c.section, c.key)) {
        Fail("read differs from the model", Describe(c) + "\nread \"" + Escaped(read) + "\"");
    }

    const int result = adjust::WriteSetting(path, c.section, c.key, c.value);
    const std::optional<std::string> after = ReadFile(folder.file());
    CheckFileKept(c, folder, after);
    const std::optional<std::string> want = ModelWrite(text, c.section, c.key, c.value);
    if (result != (want ? 0 : -1)) {
        Fail(want ? "write refused" : "write not refused", Describe(c));
    }
    if (!want) {
        const bool unchanged = c.missing ? !after.has_value() : after == c.file;
        if (!unchanged) {
            Fail("refused write changed the file", Describe(c));
        }
        return 0;
    }
    if (after != FileBytes(*want)) {
        Fail("written file differs from the model",
             Describe(c) + "\nfile  \"" + Escaped(after.value_or("(none)")) + "\"\nwanted \"" +
                 Escaped(FileBytes(*want)) + "\"");
    }

    // The value reads back as written, less the blanks a reader skips before
    // it.
    adjust::ReadSetting(path, c.section, c.key, read, kDefault);
    const std::string_view value = c.value;
    const std::string_view expected = value.substr(SkipBlanks(value, 0));
    if (read != expected) {
        Fail("value does not read back", Describe(c) + "\nread \"" + Escaped(read) + "\"");
    }
    return 0;
}
