// Starts what the harness starts for a test (the real proxies and the origin
// with a shifted clock), each from a thread that ends at once, and says what
// it started; then waits and, at SIGUSR1, aborts. lifetime_test.cpp checks
// that everything it started ends with it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "dateorigin.h"
#include "proxies.h"

namespace {

extern "C" void AbortNow(int /*signal*/) {
    std::abort();
}

template <typename Started>
bool Report(const char* name, const std::unique_ptr<Started>& started) {
    if (!started->Up()) {
        std::fprintf(stderr, "%s did not start: %s\n", name, started->Problem().c_str());
        return false;
    }
    std::printf("STARTED %s %d\n", name, static_cast<int>(started->Pid()));
    return true;
}

}  // namespace

int main() {
    // An abort on purpose leaves no core file behind.
    const rlimit noCore{0, 0};
    (void)setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction onUsr1 {};
    onUsr1.sa_handler = AbortNow;
    sigaction(SIGUSR1, &onUsr1, nullptr);

    using e2e::DateOrigin;
    using e2e::Proxy;
    std::unique_ptr<Proxy> squid;
    std::unique_ptr<Proxy> tinyproxy;
    std::unique_ptr<Proxy> apache;
    std::unique_ptr<DateOrigin> origin;
    // Each from a thread of its own that has ended long before the abort.
    std::thread([&squid] { squid = std::make_unique<Proxy>(Proxy::Kind::Squid); }).join();
    std::thread([&tinyproxy] {
        tinyproxy = std::make_unique<Proxy>(Proxy::Kind::Tinyproxy);
    }).join();
    std::thread([&apache] { apache = std::make_unique<Proxy>(Proxy::Kind::Apache); }).join();
    std::thread([&origin] { origin = std::make_unique<DateOrigin>(5); }).join();
    const bool all = Report("squid", squid) && Report("tinyproxy", tinyproxy) &&
                     Report("apache2", apache) && Report("python3", origin);
    std::printf("%s\n", all ? "READY" : "FAILED");
    std::fflush(stdout);
    if (!all) {
        return 2;
    }
    for (;;) {
        pause();
    }
}
