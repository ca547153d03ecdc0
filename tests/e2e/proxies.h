// The harness's real HTTP proxies from the system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "sandbox.h"

namespace e2e {

// A real HTTP proxy from the system, run unprivileged in the foreground on a
// loopback port with a configuration of our own.
class Proxy {
public:
    enum class Kind { Squid, Tinyproxy, Apache };
    // The program's path, or the empty text when it is not installed.
    static std::string Program(Kind kind);

    // `connectPorts`: for tinyproxy, the only ports it lets CONNECT reach
    // (all when empty). squid's configuration here lets CONNECT reach any.
    // `squidAccess`: squid's access lines (by default it lets everyone
    // through), such as a login it asks for; `env` (NAME=value) is added to
    // its environment, for its helpers.
    explicit Proxy(Kind kind, std::vector<std::uint16_t> connectPorts = {},
                   std::string squidAccess = "http_access allow all\n",
                   std::vector<std::string> env = {});
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // False (with Problem() telling why) when it did not come up.
    bool Up() const { return up_; }
    const std::string& Problem() const { return problem_; }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return child_ ? child_->Pid() : -1; }

private:
    bool Start(Kind kind);

    std::vector<std::uint16_t> connectPorts_;
    std::string squidAccess_;
    std::vector<std::string> env_;
    Sandbox sandbox_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    bool up_ = false;
    std::string problem_;
};

}  // namespace e2e
