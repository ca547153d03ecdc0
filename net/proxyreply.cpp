/*
 * Sorts a reply by its status code alone, and answers No for anything malformed.
 */
#include "net/proxyreply.h"

namespace adjust {

ProxysOwn ProxysOwnReply(std::string_view reply) {
    if (!reply.starts_with("HTTP/")) {
        return ProxysOwn::No;
    }
    const std::size_t space = reply.find(' ');
    const std::size_t lineEnd = reply.find('\n');
    // A missing line end is npos, the largest value, so a bare "HTTP/1.1 407" still passes;
    // "HTTP/1.1 4070" fails on the digit after the code.
    if (space == std::string_view::npos || space > lineEnd || reply.size() < space + 4 ||
        (reply.size() > space + 4 &&
         std::string_view(" \r\n").find(reply[space + 4]) == std::string_view::npos)) {
        return ProxysOwn::No;
    }
    const std::string_view code = reply.substr(space + 1, 3);
    if (code == "407") {
        return ProxysOwn::LoginRequired;
    }
    if (code == "502" || code == "503" || code == "504") {
        return ProxysOwn::ForwardFailed;
    }
    return ProxysOwn::No;
}

}  // namespace adjust
