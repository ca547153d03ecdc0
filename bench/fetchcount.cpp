// One fetch of the tool's, from Start to the clock decision, in a fresh
// process, for an instruction count (callgrind's --toggle-collect on
// AdjustBenchMeasuredFetch): TimeRequest over TlsClientSocket, the socket of
// the program, driven by a Qt event loop, with no window. An https:// url
// loads the TLS module and with it OpenSSL on the way, as the program's first
// https fetch does; through a proxy (PORT) the fetch is plain HTTP. Linked as
// the program is (adjust_httpsonce says why).
//
//   adjust_fetchcount URL MODULE [PROXY_PORT]
//
// Exits 0 after a fetch that ended in a clock decision; 1 with the reason on
// standard error otherwise. SSL_CERT_FILE names the authority to trust.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "net/tlsclientsocket.h"
#include "net/tlsmodule.h"
#include "toolfetch.h"

using Fetch = bench::ToolFetch<adjust::TlsClientSocket>;

// The measured span: its name is what the bench's callgrind run counts in.
extern "C" __attribute__((noinline)) void AdjustBenchMeasuredFetch(Fetch& fetch) {
    (void)fetch.Run();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: adjust_fetchcount URL MODULE [PROXY_PORT]\n");
        return 2;
    }
    try {
        adjust::TlsModule module({argv[2]});
        Fetch tool(argv[1], argc == 4 ? std::atoi(argv[3]) : 0, module);
        AdjustBenchMeasuredFetch(tool);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
