#include "net/tlsmodule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/exception.h"
#include "platform/trustedfile.h"

namespace adjust {

namespace {

// The module's own libraries come first when its references are bound
// (RTLD_DEEPBIND): OpenSSL's thousands of references to itself then resolve
// without a walk through the program's forty-odd Qt and system libraries
// first, which takes a third or more off the load. They resolve to the same
// objects either way; OpenSSL frees only what it allocated. AddressSanitizer
// refuses the flag, so a sanitized build binds as usual.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kBinding = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kBinding = 0;
#else
constexpr int kBinding = RTLD_DEEPBIND;
#endif
#else
constexpr int kBinding = RTLD_DEEPBIND;
#endif

[[noreturn]] void CannotLoad(const std::string& file, std::string why,
                             const std::string& loaded = {}) {
    // The loader's text starts with the name it was given, which the message
    // names already.
    for (const std::string& name : {file, loaded}) {
        if (!name.empty() && why.starts_with(name + ": ")) {
            why.erase(0, name.size() + 2);
        }
    }
    throw ESocketError("TLS モジュール " + file + " を読み込めませんでした: " + why);
}

std::string LoaderError(const char* fallback) {
    const char* text = dlerror();
    return text != nullptr ? text : fallback;
}

}  // namespace

std::vector<std::string> TlsModulePlaces(const std::string& programPath,
                                         const std::string& libraryFolder) {
    namespace fs = std::filesystem;
    const fs::path program(programPath);
    const fs::path folder(libraryFolder);
    // A system-wide install loads it from its library folder alone: a copy
    // of the program elsewhere must not find another module beside itself.
    if (folder.is_absolute()) {
        return {(folder / kTlsModuleFile).string()};
    }
    std::vector<std::string> places;
    if (program.is_absolute()) {
        places.push_back((program.parent_path() / kTlsModuleFile).string());
    }
    if (program.is_absolute()) {
        places.push_back(
            (program.parent_path() / folder / kTlsModuleFile).lexically_normal().string());
    }
    return places;
}

TlsModule::TlsModule(std::vector<std::string> places) : places_(std::move(places)) {}

void TlsModule::Load() {
    if (entry_ != nullptr) {
        return;
    }
    if (places_.empty()) {
        CannotLoad(kTlsModuleFile, "見つかりません");
    }
    // The first place that holds a file; that file is checked as it was
    // opened, and that very file is loaded (through its descriptor), so that
    // nothing swapped in meanwhile is.
    std::string file = places_.back();
    TrustedFile opened;
    for (const std::string& place : places_) {
        // O_NONBLOCK: a FIFO planted at a place must be refused as not a
        // regular file, not wait at open() for a writer that never comes.
        opened = OpenTrustedFile(place, O_RDONLY | O_NONBLOCK);
        if (opened.error != ENOENT) {
            file = place;
            break;
        }
    }
    if (opened.error != 0) {
        CannotLoad(file,
                   std::string("cannot open shared object file: ") + std::strerror(opened.error));
    }
    if (!opened.fd.valid()) {
        CannotLoad(file,
                   "ほかのアカウントも変更できる " + opened.open + " にあるので読み込みません");
    }
    const std::string loaded = DescriptorPath(opened.fd.get());
    // Kept loaded for the life of the process: the engines' code is its, and
    // OpenSSL cleans up at exit from code of its own.
    void* handle = dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL | kBinding);
    if (handle == nullptr) {
        CannotLoad(file, LoaderError("dlopen failed"), loaded);
    }
    void* entry = dlsym(handle, tls::kEntryName);
    if (entry == nullptr) {
        const std::string why = LoaderError("no entry");
        dlclose(handle);
        CannotLoad(file, why, loaded);
    }
    entry_ = reinterpret_cast<tls::EntryFunction>(entry);
    // The loader keeps the module under the name it was opened by,
    // /proc/self/fd/N, for the life of the process, and takes a later load
    // of that name for this one: the descriptor stays open as long, so that
    // the name never comes to stand for another file.
    (void)opened.fd.Release();
}

std::unique_ptr<tls::Engine> TlsModule::NewEngine() {
    Load();
    return std::unique_ptr<tls::Engine>(entry_());
}

}  // namespace adjust
