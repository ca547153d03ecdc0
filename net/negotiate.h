// Negotiate (RFC 4559) with the user's Kerberos ticket, through GSSAPI.
// libgssapi_krb5 is loaded with dlopen on the first proxy that asks for
// Negotiate, so that a start and every fetch without it map no Kerberos
// library (as OpenSSL waits for the first https fetch). The ticket cache is
// the user's own, found as every Kerberos client finds it (KRB5CCNAME, else
// the default cache); the proxy's service is HTTP@host.
#pragma once

#include <string>

#include "net/proxylogin.h"

namespace adjust {

// The library's file name (its soname).
inline constexpr const char* kGssapiLibrary = "libgssapi_krb5.so.2";

class GssapiNegotiate final : public NegotiateSource {
public:
    // `library` is the file dlopen is given (tests name a missing one).
    explicit GssapiNegotiate(std::string library = kGssapiLibrary);
    ~GssapiNegotiate() override;
    GssapiNegotiate(const GssapiNegotiate&) = delete;
    GssapiNegotiate& operator=(const GssapiNegotiate&) = delete;

    // One token for one request: the first leg of a security context with
    // the proxy's service, with mutual authentication not asked (a proxy's
    // 200 carries no answer token to check).
    SecretText Authorization(const std::string& proxyHost, std::string& problem) override;

    // Whether the library is loaded (tests: a fetch without Negotiate never
    // loads it).
    bool Loaded() const { return handle_ != nullptr; }

private:
    bool Load(std::string& problem);

    std::string library_;
    void* handle_ = nullptr;
};

}  // namespace adjust
