// A TLS module that loads but cannot bind: built against an OpenSSL with a
// function that the one on this machine lacks, as a module built elsewhere
// would be. Its entry is there, so only binding every reference at load time
// tells before the first call; bound lazily, that call ends the process.
#include "net/tlsengine.h"

extern "C" int SSL_adjust_test_unbound();

extern "C" __attribute__((visibility("default"))) adjust::tls::Engine* adjust_tls_engine_1() {
    (void)SSL_adjust_test_unbound();
    return nullptr;
}
