// The url setting over arbitrary bytes: which urls go over TLS, the parts an
// https url gives, the request sent for it and, through a proxy, the CONNECT
// request that asks for the tunnel. Against a parser written here from the
// rules alone:
// - only a url that starts with "https://" in any case is an https url; any
//   other is sent as it stands in the request line, with the Host header
//   naming the built-in host;
// - an https url gives the host (an IPv6 literal in brackets, given without
//   them), the port (1 to 5 digits, 1..65535; 443 when none is named) and the
//   path (from the first '/', '?' or '#' on, without a fragment, "/" at
//   least), or is refused with the one error text: no host, a host with a
//   user part, blank or line end, a bracket without an IPv6 address, a bad
//   port, or a path with a blank or a line end;
// - the request for it is the path on one request line and a Host header of
//   the host and, other than 443, the port named; the CONNECT request names
//   the host and port on one line and in its Host header; neither holds a
//   line end of the url's own;
// - the parts, written back as a url, read as the same parts.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/timerequest.h"
#include "fuzz_support.h"
#include "net/clientsocket.h"
#include "net/tunnel.h"
#include "platform/exception.h"

namespace {

using adjust::HttpsUrl;
using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;

// The parts by the rules, or nothing when the url is refused. `isHttps`
// tells whether the url is an https url at all.
std::optional<HttpsUrl> ReferenceParts(const std::string& url, bool& isHttps) {
    const std::string_view scheme = "https://";
    isHttps = url.size() >= scheme.size();
    for (std::size_t i = 0; isHttps && i < scheme.size(); ++i) {
        const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] + 32) : url[i];
        isHttps = c == scheme[i];
    }
    if (!isHttps) {
        return std::nullopt;
    }
    const std::string rest = url.substr(scheme.size());
    std::size_t authorityLength = 0;
    while (authorityLength < rest.size() && rest[authorityLength] != '/' &&
           rest[authorityLength] != '?' && rest[authorityLength] != '#') {
        ++authorityLength;
    }
    const std::string authority = rest.substr(0, authorityLength);
    std::string path = rest.substr(authorityLength);
    path = path.substr(0, path.find('#'));
    if (path.empty() || path[0] != '/') {
        path.insert(0, "/");
    }
    HttpsUrl parts;
    parts.path = path;
    std::optional<std::string> port;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        parts.host = authority.substr(1, close - 1);
        in6_addr address{};
        if (inet_pton(AF_INET6, parts.host.c_str(), &address) != 1) {
            return std::nullopt;
        }
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    for (const char c : parts.host) {
        if (c == '@' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            return std::nullopt;
        }
    }
    if (parts.host.empty()) {
        return std::nullopt;
    }
    if (port) {
        if (port->empty() || port->size() > 5) {
            return std::nullopt;
        }
        int value = 0;
        for (const char c : *port) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) {
            return std::nullopt;
        }
        parts.port = value;
        parts.portGiven = true;
    }
    for (const char c : parts.path) {
        if (c == ' ' || c == '\r' || c == '\n') {
            return std::nullopt;
        }
    }
    return parts;
}

bool SameParts(const HttpsUrl& a, const HttpsUrl& b) {
    return a.host == b.host && a.port == b.port && a.portGiven == b.portGiven && a.path == b.path;
}

std::string Bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Request(const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.0\r\nConnection: close\r\nPragma: no-cache\r\nHost: " + host +
           "\r\n\r\n";
}

// Throws what ParseHttpsUrl throws, or nothing; anything else is a fault.
std::optional<HttpsUrl> Parse(const std::string& url, bool& refused) {
    refused = false;
    try {
        return adjust::ParseHttpsUrl(url);
    } catch (const adjust::EConvertError&) {
        Fail("a conversion error for an https url", Escaped(url));
    } catch (const adjust::Exception& e) {
        if (!adjust::fuzz::SameCText(e.what(), "'" + url + "' は https の url として使えません")) {
            Fail("wrong error text for a refused url", Escaped(url));
        }
        refused = true;
    } catch (const std::exception& e) {
        Fail("unexpected exception", Escaped(url) + "\n" + e.what());
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The url comes from a settings value, which stops at a NUL byte.
    std::string url(reinterpret_cast<const char*>(data), size);
    url.resize(std::min(url.size(), url.find('\0')));
    bool isHttps = false;
    const std::optional<HttpsUrl> want = ReferenceParts(url, isHttps);
    bool refused = false;
    const std::optional<HttpsUrl> got = Parse(url, refused);

    if (!isHttps) {
        if (got || refused) {
            Fail("a url that is not https was taken for one", Escaped(url));
        }
        if (adjust::BuildTimeRequest(url) != Request(url, adjust::kDefaultTimeHost)) {
            Fail("the request for a plain url differs", Escaped(url));
        }
        return 0;
    }
    if (refused != !want.has_value() || (got && !SameParts(*got, *want))) {
        Fail(refused ? "an https url the rules take was refused"
                     : "the parts of an https url differ from the model",
             Escaped(url));
    }
    if (!got) {
        return 0;
    }

    // The request sent inside TLS.
    const std::string host = Bracketed(got->host);
    const std::string hostHeader =
        got->portGiven && got->port != 443 ? host + ":" + std::to_string(got->port) : host;
    const std::string request = adjust::BuildTimeRequest(url);
    if (request != Request(got->path, hostHeader) ||
        request.find_first_of("\r\n") != request.find(" HTTP/1.0\r\n") + 9) {
        Fail("the request for an https url differs", Escaped(url) + "\n" + Escaped(request));
    }
    // The CONNECT request through a proxy.
    const adjust::TlsTarget target{got->host, got->port, true};
    const std::string hostPort = host + ":" + std::to_string(got->port);
    if (adjust::HostPort(target) != hostPort ||
        adjust::ConnectRequest(target) !=
            "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n") {
        Fail("the CONNECT request differs", Escaped(url));
    }
    if (hostPort.find_first_of("\r\n") != std::string::npos) {
        Fail("a line end in the host and port", Escaped(url));
    }
    // Written back as a url, the parts read as themselves.
    const std::string again =
        "https://" + host + (got->portGiven ? ":" + std::to_string(got->port) : "") + got->path;
    bool againRefused = false;
    const std::optional<HttpsUrl> reread = Parse(again, againRefused);
    if (!reread || !SameParts(*reread, *got)) {
        Fail("the parts written back as a url read otherwise",
             Escaped(url) + "\n" + Escaped(again));
    }
    return 0;
}
