/*
 * Builds the CONNECT text and parses the proxy's reply as pure string functions with no state, so
 * a caller can rescan a growing buffer from its start.
 */
#include "net/tunnel.h"

namespace adjust {

std::string HostPort(const TlsTarget& target) {
    // A colon can only come from an IPv6 literal, as the port is held apart.
    const std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return host + ":" + std::to_string(target.port);
}

std::string ConnectRequest(const TlsTarget& target, const std::string& authorization) {
    const std::string hostPort = HostPort(target);
    std::string request = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
    if (!authorization.empty()) {
        // 25 is 21 for the header name with its colon and blank, plus two CRLFs.
        request.reserve(request.size() + authorization.size() + 25);
        request += "Proxy-Authorization: ";
        request += authorization;
        request += "\r\n";
    }
    request += "\r\n";
    return request;
}

std::size_t TunnelReplyEnd(std::string_view reply) {
    for (std::size_t pos = 0; pos < reply.size();) {
        const std::size_t lf = reply.find('\n', pos);
        if (lf == std::string_view::npos) {
            return std::string_view::npos;
        }
        // For "HTTP/1.1 200 OK\r\n\r\n" the second pass has pos 17, lf 18 and textEnd 17, so the
        // result is 19.
        const std::size_t textEnd = lf > pos && reply[lf - 1] == '\r' ? lf - 1 : lf;
        if (textEnd == pos) {
            return lf + 1;
        }
        pos = lf + 1;
    }
    return std::string_view::npos;
}

std::string TunnelStatusLine(std::string_view reply) {
    // Without an LF, find gives npos and substr takes the whole reply.
    std::string status(reply.substr(0, reply.find('\n')));
    if (status.ends_with('\r')) {
        status.pop_back();
    }
    return status;
}

bool TunnelOpens(const std::string& status) {
    // "HTTP/1.1 200" is 12 characters; a blank at the very end makes the index size(), which reads
    // as '\0'.
    return status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0 &&
           status.find(' ') != std::string::npos && status[status.find(' ') + 1] == '2';
}

}  // namespace adjust
