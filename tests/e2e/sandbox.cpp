// The sandbox: a fresh folder the runner owns, removed at the end.
#include "sandbox.h"
#include "harness_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/capabilities.h"

// Makes a uniquely named folder for one run of the program, gives it to the runner's uid when the
// tests are root, and deletes it with its contents on destruction. Write and Install hold the
// FilesAndSpawns lock while a file is open for writing, so that a child started meanwhile cannot
// inherit the descriptor; Read opens for reading only and takes no lock.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

double SecondsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

// --- Sandbox ---------------------------------------------------------------

Sandbox::Sandbox() {
    // mkdtemp replaces the X's in place, so the string must be writable and names the real folder
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "adjust-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(SystemError("mkdtemp " + pattern));
    }
    dir_ = pattern;
    // Others may enter (the shim and program are read from here); only the
    // runner writes.
    fs::permissions(dir_, fs::perms(0755));
    OwnByRunner(dir_);
    for (const char* sub : {"home", "xdg"}) {
        fs::create_directory(dir_ / sub);
        fs::permissions(dir_ / sub, fs::perms(0700));
        OwnByRunner(dir_ / sub);
    }
}

Sandbox::~Sandbox() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void Sandbox::Write(const std::string& name, const std::string& content) const {
    std::lock_guard lock(FilesAndSpawns());
    {
        // The inner block closes the stream before the lock is released.
        std::ofstream file(dir_ / name, std::ios::binary | std::ios::trunc);
        file << content;
        if (!file) {
            throw std::runtime_error("cannot write " + (dir_ / name).string());
        }
    }
    fs::permissions(dir_ / name, fs::perms(0644));
    OwnByRunner(dir_ / name);
}

// Does not call OwnByRunner: a new copy made as root stays root's, and the runner can read or
// execute it but not change it.
fs::path Sandbox::Install(const fs::path& from, const std::string& name, bool executable) const {
    const fs::path to = dir_ / name;
    std::lock_guard lock(FilesAndSpawns());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(executable ? 0755 : 0644));
    return to;
}

// A missing file reads as an empty string, the same as an empty one.
std::string Sandbox::Read(const std::string& name) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace e2e
