// The time page behind a real proxy, for the tests that log in to one: a
// plain loopback origin, fetched by its absolute URL, or a TLS origin reached
// through CONNECT.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "servers.h"
#include "support/tlsorigin.h"

namespace e2e {

// A page `offsetSeconds` ahead of the local clock. The TLS origin is named
// "localhost", as its certificate is, and the program must be given Env() so
// that it trusts that certificate.
class ProxiedOrigin {
public:
    ProxiedOrigin(bool https, int offsetSeconds) {
        if (https) {
            const std::string dir = adjust::test::TestCertificates();
            tls_.emplace(adjust::test::TlsOrigin::Options{
                dir + "/good.pem", dir + "/good.key", true, [offsetSeconds] {
                    return "HTTP/1.0 200 OK\r\n\r\nDate.parse(\"Mon Jan 01 2024 " +
                           PageTimeOfDay(offsetSeconds).shown + "\")\n";
                }});
            url_ = "https://localhost:" + std::to_string(tls_->Port()) + "/cgi-bin/JST.pl";
            env_.push_back("SSL_CERT_FILE=" + dir + "/ca.pem");
        } else {
            plain_.emplace(Reply::Page, offsetSeconds);
            url_ = ProxiedUrl(plain_->Port());
        }
    }

    const std::string& Url() const { return url_; }
    // What the program's environment needs for this origin.
    const std::vector<std::string>& Env() const { return env_; }
    std::size_t VisitCount() { return tls_ ? tls_->Visits().size() : plain_->Visits().size(); }

private:
    std::optional<TimeServer> plain_;
    std::optional<adjust::test::TlsOrigin> tls_;
    std::string url_;
    std::vector<std::string> env_;
};

}  // namespace e2e
