// Replies that a proxy (or any gateway on the way) writes itself rather than
// passes on from the server: its own clock stands in their Date, and their
// page is its own, so neither is ever read as the server's time. Told by the
// status line alone; the one place that knows which statuses these are.
#pragma once

#include <string_view>

namespace adjust {

enum class ProxysOwn {
    No,             // not a reply the proxy made itself, as far as its status says
    LoginRequired,  // 407: the proxy asks for a login before it forwards
    ForwardFailed,  // 502, 503, 504: the proxy could not get the server's reply
};

// Reads the status code of a reply that starts with an "HTTP/" status line:
// the three digits after the line's first blank, standing alone (followed by
// a blank, the line's end or the reply's end). Any other reply is No.
ProxysOwn ProxysOwnReply(std::string_view reply);

}  // namespace adjust
