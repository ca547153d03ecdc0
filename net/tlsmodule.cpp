#include "net/tlsmodule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/exception.h"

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

[[noreturn]] void CannotLoad(const std::string& file, std::string why) {
    // The loader's text starts with the file's name, which the message
    // names already.
    if (why.starts_with(file + ": ")) {
        why.erase(0, file.size() + 2);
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
    std::vector<std::string> places;
    if (program.is_absolute()) {
        places.push_back((program.parent_path() / kTlsModuleFile).string());
    }
    const fs::path folder(libraryFolder);
    if (folder.is_absolute()) {
        places.push_back((folder / kTlsModuleFile).string());
    } else if (program.is_absolute()) {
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
    std::string file = places_.back();
    for (const std::string& place : places_) {
        if (access(place.c_str(), F_OK) == 0) {
            file = place;
            break;
        }
    }
    // Kept loaded for the life of the process: the engines' code is its, and
    // OpenSSL cleans up at exit from code of its own.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | kBinding);
    if (handle == nullptr) {
        CannotLoad(file, LoaderError("dlopen failed"));
    }
    void* entry = dlsym(handle, tls::kEntryName);
    if (entry == nullptr) {
        const std::string why = LoaderError("no entry");
        dlclose(handle);
        CannotLoad(file, why);
    }
    entry_ = reinterpret_cast<tls::EntryFunction>(entry);
}

std::unique_ptr<tls::Engine> TlsModule::NewEngine() {
    Load();
    return std::unique_ptr<tls::Engine>(entry_());
}

}  // namespace adjust
