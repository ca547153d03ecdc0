// The tool's first https fetch in a fresh process, as a run of the program
// meets it: TimeRequest over TlsClientSocket, whose first TLS connection
// loads the TLS module and with it OpenSSL, then a second fetch in the same
// process. It maps the libraries the program maps, and nothing of OpenSSL
// until the module is loaded.
//
//   adjust_httpsonce URL MODULE
//
// Prints the milliseconds from Start to the clock decision of the first
// fetch and of the second, on one line; exits 1 with the reason on standard
// error when a fetch fails. SSL_CERT_FILE names the authority to trust.
#include <QCoreApplication>
#include <cstdio>
#include <exception>
#include <string>

#include "net/tlsclientsocket.h"
#include "net/tlsmodule.h"
#include "toolfetch.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: adjust_httpsonce URL MODULE\n");
        return 2;
    }
    try {
        adjust::TlsModule module({argv[2]});
        bench::ToolFetch<adjust::TlsClientSocket> tool(argv[1], 0, module);
        const double first = tool.Run();
        const double later = tool.Run();
        std::printf("%.4f %.4f\n", first, later);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
