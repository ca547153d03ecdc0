// The TLS module: OpenSSL is loaded only when a fetch needs TLS. The TLS
// socket asks this object for an engine (net/tlsengine.h) on its first
// https:// fetch; the module is then loaded once, with dlopen, and stays
// loaded for the rest of the process. Nothing else of the program maps
// libssl or libcrypto, so a start, and every http:// fetch, never does.
//
// Where it is looked for is fixed when the program is built: beside the
// program (a build tree) and in the program's library folder (an install),
// never in the working folder or anywhere the environment names, since a
// program that may set the clock must not run code that its user can plant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/tlsengine.h"

namespace adjust {

// The module's file name.
inline constexpr const char* kTlsModuleFile = "adjust-tls.so";

// Where the program `programPath` (a full path; else nothing is beside it)
// looks for the module, in order: beside itself, then in `libraryFolder`,
// which is absolute, or relative to the program's folder.
std::vector<std::string> TlsModulePlaces(const std::string& programPath,
                                         const std::string& libraryFolder);

class TlsModule {
public:
    // `places`: the files to try, in order. The first that exists is loaded;
    // when none does, the last, so that the error names where an install
    // puts it.
    explicit TlsModule(std::vector<std::string> places);

    // A new engine (nullptr when the module could make none). Loads the
    // module on the first call; when it cannot be loaded, throws
    // ESocketError "TLS モジュール <file> を読み込めませんでした: <why>" (why:
    // the dynamic loader's reason), and tries again on the next call.
    std::unique_ptr<tls::Engine> NewEngine();
    // Loads the module now, throwing as NewEngine does.
    void Load();
    bool Loaded() const { return entry_ != nullptr; }

private:
    std::vector<std::string> places_;
    tls::EntryFunction entry_ = nullptr;
};

}  // namespace adjust
