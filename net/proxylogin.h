// Logging in to an HTTP proxy that answers 407: reading the schemes it
// offers (Proxy-Authenticate), choosing one, and the value of the
// Proxy-Authorization header that answers it. Basic (RFC 7617) takes a user
// name and a password from a credential source; Negotiate (RFC 4559) a
// Kerberos ticket through GSSAPI (net/negotiate.h). Where the secrets come
// from is the program's business: it hands a ProxyLogin to the fetch.
//
// What must stay true: a password or a header value made from one is held in
// a SecretText, which wipes its bytes when it goes; nothing here logs, prints
// or stores one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace adjust {

// Text that is wiped (explicit_bzero) when it is replaced or destroyed.
// Moves leave the source empty; there are no copies.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { Wipe(); }

    const std::string& Text() const { return text_; }
    // A second one of the same bytes, for a secret kept in two places.
    SecretText Copy() const;
    bool Empty() const { return text_.empty(); }
    void Wipe();

private:
    std::string text_;
};

// Overwrites every byte `text` holds, then empties it.
void WipeString(std::string& text);

// The schemes of every Proxy-Authenticate header in a 407 reply's header, in
// the order offered (the first token of each challenge; a header with
// several comma-separated challenges gives each). `reply` is the reply as
// received; only the header (up to the empty line) is read.
std::vector<std::string> OfferedSchemes(std::string_view reply);

// Whether the reply's status line is "HTTP/x.y 407 ...".
bool AsksForProxyLogin(std::string_view reply);

enum class LoginScheme { None, Basic, Negotiate, Other };

// Negotiate when offered (it needs no password), else Basic, else Other (a
// scheme this tool does not speak, such as NTLM or Digest); None when no
// scheme was offered at all.
LoginScheme ChooseScheme(const std::vector<std::string>& offered);

// The value of Proxy-Authorization for Basic: "Basic " + base64(user ":"
// password), both as UTF-8 bytes. Empty when the user name holds a colon or
// a control character, which the scheme cannot carry.
SecretText BasicAuthorization(const std::string& user, const SecretText& password);

std::string Base64(std::string_view bytes);

// What the fetch asks when a proxy wants a login.
struct LoginRequest {
    std::string proxyHost;             // as the settings name it
    int proxyPort = 0;                 // 1..65535
    std::vector<std::string> offered;  // OfferedSchemes of the 407
    bool mayAsk = false;               // a person is there to ask (window use)
};

// The answer: the header value to send, or why there is none.
struct LoginAnswer {
    SecretText authorization;  // Proxy-Authorization's value; empty: none
    std::string scheme;        // the scheme used or asked for ("Basic", "NTLM", ...)
    // Names this answer when its outcome is told (several fetches may wait
    // for theirs at once).
    std::uint64_t ticket = 0;
    // Without an authorization: one line for the log and standard error
    // saying why and where the tool looked. Never holds a secret.
    std::string why;
};

// What became of a retried request that carried a login.
enum class LoginOutcome {
    Accepted,  // the proxy answered it with anything but a 407 (a CONNECT: the tunnel opened)
    Refused,   // the proxy answered it with a 407 again
    Unknown,   // no answer of the proxy's came (refused or lost connection, a
               // failed name lookup, the watchdog, a CONNECT refused otherwise)
};

class ProxyLogin {
public:
    virtual ~ProxyLogin() = default;
    // Called after a 407, at most once a fetch.
    virtual LoginAnswer Answer(const LoginRequest& request) = 0;
    // Told once the retried request of the answer `ticket` has ended. A
    // password typed in the window is kept in the keyring only once the
    // proxy took it; an outcome that is not known keeps nothing.
    virtual void Outcome(std::uint64_t /*ticket*/, LoginOutcome /*outcome*/) {}
    // A run of several fetches (a measurement) between the two: a Basic login
    // the proxy accepted in the run answers that proxy's later 407s of the
    // run without asking a source again. EndRun wipes it.
    virtual void BeginRun() {}
    virtual void EndRun() {}
};

// "HOST:PORT" as the keyring names a proxy (an IPv6 literal in brackets).
std::string ProxyKey(const std::string& host, int port);

// Where Basic logins come from, in the order the program asks them.
struct BasicLogin {
    std::string user;
    SecretText password;
};

class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    // Where this source looks, for the line that says where the tool looked
    // ("the systemd credential proxy-password", "the keyring").
    virtual std::string Place() const = 0;
    // A login for `proxy` ("HOST:PORT"); `user` is the user name already
    // known (the proxyuser setting) or empty. Nothing when this source has
    // none; `problem` is then set when the source could not be asked (a
    // locked keyring, no keyring on the bus, no answer in time).
    virtual std::optional<BasicLogin> Find(const std::string& proxy, const std::string& user,
                                           std::string& problem) = 0;
    // A login the proxy accepted (see ProxyLogin::Outcome).
    virtual void Accepted(const std::string& /*proxy*/, const BasicLogin& /*login*/) {}
};

// Makes a Negotiate token for the proxy: "Negotiate " + base64(token), or
// empty with `problem` saying why (no ticket, an expired one, no Kerberos
// library).
class NegotiateSource {
public:
    virtual ~NegotiateSource() = default;
    virtual SecretText Authorization(const std::string& proxyHost, std::string& problem) = 0;
};

// The systemd credential "proxy-password" of a service
// (LoadCredential=, SetCredentialEncrypted=): the file of that name in
// `folder` ($CREDENTIALS_DIRECTORY; empty when it is not set). Its content is
// the password, one trailing line end dropped; the user name is the
// proxyuser setting.
class FileCredential final : public CredentialSource {
public:
    explicit FileCredential(std::string folder) : folder_(std::move(folder)) {}
    std::string Place() const override;
    std::optional<BasicLogin> Find(const std::string& proxy, const std::string& user,
                                   std::string& problem) override;

private:
    std::string folder_;
};
inline constexpr const char* kCredentialName = "proxy-password";
// A password longer than this is no password.
inline constexpr std::size_t kPasswordLimit = 1024;

// The tool's login: Negotiate through `negotiate` when the proxy offers it,
// falling back to Basic when that is offered too and no ticket is usable;
// Basic from `sources` in their order. Sources that need a person (the
// window's dialog) say so and are asked only when the request allows it.
class ChainedProxyLogin final : public ProxyLogin {
public:
    struct Source {
        CredentialSource* source = nullptr;
        bool asksPerson = false;
    };
    ChainedProxyLogin(std::string proxyUser, std::vector<Source> sources,
                      NegotiateSource* negotiate);

    LoginAnswer Answer(const LoginRequest& request) override;
    void Outcome(std::uint64_t ticket, LoginOutcome outcome) override;
    void BeginRun() override;
    void EndRun() override;

private:
    LoginAnswer BasicAnswer(const LoginRequest& request, std::vector<std::string>& looked);

    std::string proxyUser_;
    std::vector<Source> sources_;
    NegotiateSource* negotiate_;
    // The Basic logins sent, each until its outcome is known. Outside a run
    // at most one (a new answer forgets the last).
    struct Pending {
        std::uint64_t ticket = 0;
        CredentialSource* source = nullptr;
        std::string proxy;
        BasicLogin login;
        SecretText authorization;
    };
    std::vector<Pending> pending_;
    std::uint64_t lastTicket_ = 0;
    bool inRun_ = false;
    // Inside a run: the Basic login each proxy accepted ("HOST:PORT").
    struct Taken {
        std::string proxy;
        SecretText authorization;
    };
    std::vector<Taken> taken_;
};

}  // namespace adjust
