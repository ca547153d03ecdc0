// The desktop's keyring through the Secret Service (org.freedesktop.secrets
// on the session bus, as gnome-keyring and KWallet offer it): a proxy's
// login is one item with the attributes application=adjust,
// proxy=HOST:PORT and user=NAME, its secret the password. So
//   secret-tool store --label='adjust proxy' application adjust proxy HOST:PORT user NAME
// stores one by hand. Spoken to directly over Qt D-Bus, which the program
// links anyway, with the "plain" session (the session bus is the user's own).
//
// Every call waits at most kKeyringWaitMs in all, so a keyring that is
// missing, locked or slow is a line that says so, never a hang: the
// unattended run's watchdog still ends the run in time. A locked keyring is
// not unlocked: that would ask the user, and an unattended run never asks.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "net/proxylogin.h"

class QDBusConnection;

namespace adjust {

inline constexpr int kKeyringWaitMs = 2000;
inline constexpr const char* kKeyringLabel = "adjust proxy";

class SecretServiceKeyring final : public CredentialSource {
public:
    // `bus` gives the session bus when first needed (tests: a private one).
    explicit SecretServiceKeyring(std::function<QDBusConnection()> bus);

    std::string Place() const override { return "キーリング"; }
    std::optional<BasicLogin> Find(const std::string& proxy, const std::string& user,
                                   std::string& problem) override;
    // Keeps the login in the default collection, replacing one for the same
    // proxy and user. Returns the problem, or empty once stored.
    std::string Store(const std::string& proxy, const BasicLogin& login);

private:
    std::function<QDBusConnection()> bus_;
};

}  // namespace adjust
