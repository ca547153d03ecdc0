// The TLS module: OpenSSL is loaded only when a fetch needs TLS. The TLS
// socket asks this object for an engine (net/tlsengine.h) on its first
// https:// fetch; the module is then loaded once, with dlopen, and stays
// loaded for the rest of the process. Nothing else of the program maps
// libssl or libcrypto, so a start, and every http:// fetch, never does.
//
// Where it is looked for is fixed when the program is built: a system-wide
// install names its library folder in full and looks nowhere else; any other
// build looks beside the program (a build tree) and then in the library
// folder relative to it (an install under a prefix). Never in the working
// folder or anywhere the environment names. The file found is loaded only
// when no other account can change it or a folder above it
// (platform/trustedfile.h), since a program that may set the clock must not
// run code that another account planted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/tlsengine.h"

namespace adjust {

// The module's file name.
inline constexpr const char* kTlsModuleFile = "adjust-tls.so";

// Where the program `programPath` (a full path; else nothing is beside it)
// looks for the module, in order: only in `libraryFolder` when that is
// absolute; else beside itself, then in `libraryFolder` relative to its own
// folder.
std::vector<std::string> TlsModulePlaces(const std::string& programPath,
                                         const std::string& libraryFolder);

class TlsModule {
public:
    // `places`: the files to try, in order. The first that exists is loaded,
    // when it and every folder above it belong to root or the user and nobody
    // else may write to them (else the load fails, naming what others may
    // change); when none exists, the error names the last, where an install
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
