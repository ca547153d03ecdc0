// The CONNECT step of a TLS connection through an HTTP proxy: the request
// that asks the proxy for a tunnel to the server, and the reading of its
// answer. The socket that sends and reads them is net/tlsclientsocket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/clientsocket.h"

namespace adjust {

// A proxy's answer to CONNECT is a status line and a few headers.
inline constexpr std::size_t kTunnelReplyLimit = std::size_t{16} * 1024;

// "host:port", an IPv6 host in brackets.
std::string HostPort(const TlsTarget& target);

// "CONNECT host:port HTTP/1.1" with its Host header, then a
// Proxy-Authorization header when `authorization` is not empty, and the
// empty line.
std::string ConnectRequest(const TlsTarget& target, const std::string& authorization = {});

// Where the proxy's answer ends (one past the empty line that closes its
// header), or npos while it has not all come. Lines end with LF, with or
// without a CR before it: HTTP lets a recipient take LF alone.
std::size_t TunnelReplyEnd(std::string_view reply);

// The answer's status line, without its line end.
std::string TunnelStatusLine(std::string_view reply);

// Whether the status line opens the tunnel: "HTTP/1.x 2xx ...".
bool TunnelOpens(const std::string& status);

}  // namespace adjust
