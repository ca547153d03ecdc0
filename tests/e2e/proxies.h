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
    // `askLogin` (squid only): every request must carry a login, which none
    // does here (no user is known): squid answers each with its own 407.
    explicit Proxy(Kind kind, std::vector<std::uint16_t> connectPorts = {}, bool askLogin = false);
    // squid with access lines of the caller's own (such as the login it asks
    // for) instead, and `env` (NAME=value) added to its environment, for its
    // helpers.
    Proxy(Kind kind, std::vector<std::uint16_t> connectPorts, std::string squidAccess,
          std::vector<std::string> env);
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
    bool askLogin_ = false;
    std::string squidAccess_;
    std::vector<std::string> env_;
    Sandbox sandbox_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::string instance_;  // squid's instance name, which names its shared memory
    bool up_ = false;
    std::string problem_;
};

}  // namespace e2e
