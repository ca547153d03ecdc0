/*
 * Works out the Proxy-Authorization value for a proxy that asks for a login, and wipes the buffers
 * the secrets passed through. OfferedSchemes reads the schemes from the proxy's reply, and Answer
 * picks one of them and returns either an authorization or the reason there is none. A Basic
 * answer carries a ticket, under which pending_ holds what was sent until Outcome reports how the
 * proxy took it. Between BeginRun and EndRun an accepted login moves on to taken_, which answers
 * later requests for the same proxy without asking the sources. FileCredential is one such source
 * and reads the password from a file.
 */
#include "net/proxylogin.h"

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>

#include "net/proxyreply.h"
#include "platform/ascii.h"

namespace adjust {

void WipeString(std::string& text) {
    // The whole allocation, not only the current length: a shorter text may
    // have held a longer one before.
    text.resize(text.capacity());
    // A plain memset just before clear() could be dropped by the optimiser as a dead store;
    // explicit_bzero is not. Growing to capacity() above does not reallocate, so this is still the
    // buffer that held the secret.
    explicit_bzero(text.data(), text.size());
    text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    // A moved-from string is not necessarily blank: a short text sits inside the string object
    // itself, so the move copies it and can leave its bytes behind.
    WipeString(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this check a self-assignment would wipe the very text it is meant to keep.
    if (this != &other) {
        Wipe();
        text_ = std::move(other.text_);
        WipeString(other.text_);
    }
    return *this;
}

SecretText SecretText::Copy() const {
    SecretText copy;
    copy.text_ = text_;  // straight into the copy's own buffer: no string between
    return copy;
}

void SecretText::Wipe() {
    WipeString(text_);
}

namespace {

// Bytes outside ASCII fail here whether char is signed (they are negative) or unsigned (they are
// above 0x7F).
bool IsTokenChar(char c) {
    return c > ' ' && c < 0x7F && c != ',' && c != '=' && c != '"';
}

// The header lines of `reply` (up to the empty line), without line ends.
std::vector<std::string_view> HeaderLines(std::string_view reply) {
    // The views point into the text behind `reply`, which must outlive them. The status line comes
    // first, as element 0, and a last line without a line feed still counts.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        std::size_t lf = reply.find('\n', pos);
        if (lf == std::string_view::npos) {
            lf = reply.size();
        }
        std::string_view line = reply.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;
        }
        lines.push_back(line);
        pos = lf + 1;
    }
    return lines;
}

// Challenges in one header value: "Scheme params, Scheme2 params, ...". A
// comma starts a new challenge when the token after it is not followed by
// '=' (which makes it a parameter of the one before).
void CollectSchemes(std::string_view value, std::vector<std::string>& schemes) {
    // For `Basic realm="a, b", Negotiate` the result is Basic and Negotiate: realm is followed by
    // '=', the comma inside the quotes is skipped with the quoted text, and the comma after it
    // makes Negotiate a candidate.
    bool expectScheme = true;
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        if (c == '"') {  // a quoted parameter value, escapes and all
            ++i;
            while (i < value.size() && value[i] != '"') {
                // A backslash takes the next character with it, so \" does not end the value. The
                // step may pass the end of the text, which the loop conditions catch.
                i += value[i] == '\\' ? 2 : 1;
            }
            ++i;
            continue;
        }
        if (c == ',') {
            expectScheme = true;
            ++i;
            continue;
        }
        if (!IsTokenChar(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < value.size() && IsTokenChar(value[end])) {
            ++end;
        }
        std::size_t after = end;
        while (after < value.size() && value[after] == ' ') {
            ++after;
        }
        // Spaces before '=' are allowed, so `realm = "x"` is still a parameter.
        const bool isParameter = after < value.size() && value[after] == '=';
        if (expectScheme && !isParameter) {
            schemes.emplace_back(value.substr(i, end - i));
        }
        // Cleared after a parameter too: until the next comma no further token can be a scheme,
        // which keeps token data following a scheme name out of the list.
        expectScheme = false;
        i = end;
    }
}

}  // namespace

std::vector<std::string> OfferedSchemes(std::string_view reply) {
    constexpr std::string_view kField = "proxy-authenticate:";
    std::vector<std::string> schemes;
    const std::vector<std::string_view> lines = HeaderLines(reply);
    // Starts at 1 to pass over the status line. Several Proxy-Authenticate lines add to one list,
    // in the order received.
    for (std::size_t n = 1; n < lines.size(); ++n) {
        if (StartsWithIgnoringAsciiCase(lines[n], kField)) {
            CollectSchemes(lines[n].substr(kField.size()), schemes);
        }
    }
    return schemes;
}

bool AsksForProxyLogin(std::string_view reply) {
    return ProxysOwnReply(reply) == ProxysOwn::LoginRequired;
}

// Negotiate wins wherever it stands in the list; Basic is chosen only without it. None means that
// no scheme was named at all, Other that none of those named is supported.
LoginScheme ChooseScheme(const std::vector<std::string>& offered) {
    if (offered.empty()) {
        return LoginScheme::None;
    }
    bool basic = false;
    for (const std::string& scheme : offered) {
        if (EqualsIgnoringAsciiCase(scheme, "Negotiate")) {
            return LoginScheme::Negotiate;
        }
        basic = basic || EqualsIgnoringAsciiCase(scheme, "Basic");
    }
    return basic ? LoginScheme::Basic : LoginScheme::Other;
}

std::string Base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each three bytes begun: 9 bytes give (9 + 2) / 3 * 4 = 12. Reserving
    // this exactly keeps the text from growing, which would leave part of an encoded secret in a
    // freed buffer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16U |
                           static_cast<unsigned char>(bytes[i + 1]) << 8U |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18U) & 63U];
        out += kAlphabet[(v >> 12U) & 63U];
        out += kAlphabet[(v >> 6U) & 63U];
        out += kAlphabet[v & 63U];
    }
    // One or two bytes are left over and padded to a full group: "ab" gives v = 0x616200, hence
    // the indexes 24, 22 and 8 and the text "YWI=".
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16U;
        if (left == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8U;
        }
        out += kAlphabet[(v >> 18U) & 63U];
        out += kAlphabet[(v >> 12U) & 63U];
        out += left == 2 ? kAlphabet[(v >> 6U) & 63U] : '=';
        out += '=';
    }
    return out;
}

// Returns an empty SecretText when a character cannot be sent. A colon is refused in the user name
// only, because the first colon in the pair ends the name; a password may contain colons.
SecretText BasicAuthorization(const std::string& user, const SecretText& password) {
    for (const char c : user) {
        if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return {};
        }
    }
    for (const char c : password.Text()) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return {};
        }
    }
    std::string pair;
    pair.reserve(user.size() + 1 + password.Text().size());
    pair += user;
    pair += ':';
    pair += password.Text();
    std::string value;
    // Both strings are sized before any secret goes in, so that appending never reallocates. The 6
    // is the length of "Basic " with its space: "user:pass" takes 6 + 12 = 18.
    const std::size_t encoded = (pair.size() + 2) / 3 * 4;
    value.reserve(6 + encoded);
    value += "Basic ";
    {
        std::string body = Base64(pair);
        value += body;
        WipeString(body);
    }
    WipeString(pair);
    return SecretText(std::move(value));
}

std::string ProxyKey(const std::string& host, int port) {
    // A colon in the host means an IPv6 literal, bracketed to keep the port distinct: "::1" with
    // port 3128 becomes "[::1]:3128".
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

ChainedProxyLogin::ChainedProxyLogin(std::string proxyUser, std::vector<Source> sources,
                                     NegotiateSource* negotiate)
    : proxyUser_(std::move(proxyUser)), sources_(std::move(sources)), negotiate_(negotiate) {}

namespace {

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : "、") + part;
    }
    return text;
}

}  // namespace

LoginAnswer ChainedProxyLogin::Answer(const LoginRequest& request) {
    // Outside a run only the latest request can still get an outcome; entries left by earlier ones
    // are dropped here, with the logins they hold. Inside a run they stay until Outcome or EndRun.
    if (!inRun_) {
        pending_.clear();
    }
    const std::string proxy = ProxyKey(request.proxyHost, request.proxyPort);
    const LoginScheme scheme = ChooseScheme(request.offered);
    LoginAnswer answer;
    std::vector<std::string> looked;
    if (scheme == LoginScheme::None) {
        answer.why =
            "プロキシ " + proxy +
            " がログインを求めていますが、ログインの方式 (Proxy-Authenticate) を示していません";
        return answer;
    }
    if (scheme == LoginScheme::Other) {
        answer.scheme = request.offered.front();
        answer.why = "プロキシ " + proxy + " がログインを求めていますが、その方式 " +
                     Joined(request.offered) + " には対応していません (Basic と Negotiate のみ)";
        return answer;
    }
    bool basicOffered = false;
    for (const std::string& offered : request.offered) {
        basicOffered = basicOffered || EqualsIgnoringAsciiCase(offered, "Basic");
    }
    if (scheme == LoginScheme::Negotiate) {
        std::string problem;
        SecretText token;
        if (negotiate_ != nullptr) {
            token = negotiate_->Authorization(request.proxyHost, problem);
        } else {
            problem = "Kerberos は使えません";
        }
        // This answer gets no ticket and no pending_ entry, so a token is neither remembered nor
        // reused: each request asks negotiate_ for a new one.
        if (!token.Empty()) {
            answer.scheme = "Negotiate";
            answer.authorization = std::move(token);
            return answer;
        }
        // A failed Negotiate is not final. If Basic is offered too, its sources are tried next,
        // and this entry goes along so that a final failure message names both.
        looked.push_back("Kerberos のチケット (" + problem + ")");
        if (!basicOffered) {
            answer.scheme = "Negotiate";
            answer.why = "プロキシ " + proxy + " がログイン (Negotiate) を求めていますが、" +
                         "使えるログイン情報がありません。探した所: " + Joined(looked);
            return answer;
        }
    }
    return BasicAnswer(request, looked);
}

LoginAnswer ChainedProxyLogin::BasicAnswer(const LoginRequest& request,
                                           std::vector<std::string>& looked) {
    const std::string proxy = ProxyKey(request.proxyHost, request.proxyPort);
    LoginAnswer answer;
    answer.scheme = "Basic";
    // Numbers are not reset between runs, so a late outcome from an earlier run cannot match a
    // newer entry.
    answer.ticket = ++lastTicket_;
    for (const Taken& taken : taken_) {
        if (taken.proxy == proxy) {
            // Taken by this proxy in this run: no source is asked again.
            answer.authorization = taken.authorization.Copy();
            // The null source keeps Outcome from reporting the acceptance to a source again, while
            // a refusal can still remove the login from taken_.
            pending_.push_back({answer.ticket, nullptr, proxy, {}, taken.authorization.Copy()});
            return answer;
        }
    }
    for (const Source& entry : sources_) {
        // Skipped without an entry in `looked`, so the message lists only places that were really
        // searched.
        if (entry.asksPerson && !request.mayAsk) {
            continue;
        }
        std::string problem;
        std::optional<BasicLogin> login = entry.source->Find(proxy, proxyUser_, problem);
        std::string place = entry.source->Place();
        if (!problem.empty()) {
            place += " (" + problem + ")";
        }
        if (login && login->user.empty()) {
            place += " (ユーザー名がありません: 設定 proxyuser)";
            login.reset();
        }
        if (login) {
            answer.authorization = BasicAuthorization(login->user, login->password);
            // An unusable login does not end the search: its place is noted with the reason and
            // the next source gets its turn.
            if (answer.authorization.Empty()) {
                place += " (ユーザー名かパスワードに使えない文字があります)";
            } else {
                pending_.push_back({answer.ticket, entry.source, proxy, std::move(*login),
                                    answer.authorization.Copy()});
                return answer;
            }
        }
        looked.push_back(place);
    }
    answer.why =
        "プロキシ " + proxy +
        " がログイン (Basic) を求めていますが、使えるログイン情報がありません。探した所: " +
        (looked.empty() ? std::string("なし") : Joined(looked));
    return answer;
}

void ChainedProxyLogin::Outcome(std::uint64_t ticket, LoginOutcome outcome) {
    auto it = pending_.begin();
    while (it != pending_.end() && it->ticket != ticket) {
        ++it;
    }
    if (it == pending_.end()) {
        return;  // a run that ended since, or no Basic login
    }
    // Taken out of the list before anything is done with it, so a second outcome for the same
    // ticket finds nothing.
    Pending sent = std::move(*it);
    pending_.erase(it);
    if (outcome == LoginOutcome::Accepted) {
        if (sent.source != nullptr) {
            sent.source->Accepted(sent.proxy, sent.login);
        }
        if (inRun_) {
            // Two requests may both be accepted before either is reused; the first login is kept,
            // so taken_ holds at most one entry for each proxy.
            bool known = false;
            for (const Taken& taken : taken_) {
                known = known || taken.proxy == sent.proxy;
            }
            if (!known) {
                taken_.push_back({sent.proxy, std::move(sent.authorization)});
            }
        }
    } else if (outcome == LoginOutcome::Refused) {
        // A login the proxy no longer takes answers nothing more.
        std::erase_if(taken_, [&sent](const Taken& taken) {
            // The text is compared as well as the proxy: a late refusal of an old login must not
            // remove a different one accepted since.
            return taken.proxy == sent.proxy &&
                   taken.authorization.Text() == sent.authorization.Text();
        });
    }
}

void ChainedProxyLogin::BeginRun() {
    // Starts from empty lists even when the previous run was not ended.
    EndRun();
    inRun_ = true;
}

void ChainedProxyLogin::EndRun() {
    inRun_ = false;
    taken_.clear();  // each SecretText wipes itself
    pending_.clear();
}

std::string FileCredential::Place() const {
    return folder_.empty()
               ? std::string("systemd の資格情報 proxy-password (CREDENTIALS_DIRECTORY なし)")
               : std::string("systemd の資格情報 proxy-password");
}

std::optional<BasicLogin> FileCredential::Find(const std::string& /*proxy*/,
                                               const std::string& user, std::string& problem) {
    if (folder_.empty()) {
        return std::nullopt;
    }
    const std::string path = folder_ + "/" + kCredentialName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A file that does not exist is an ordinary case and leaves `problem` empty. Other
        // failures are reported, among them a symbolic link as the last part of the path, which
        // O_NOFOLLOW refuses.
        if (errno != ENOENT) {
            problem = std::string("読めません: ") + std::strerror(errno);
        }
        return std::nullopt;
    }
    // One byte more than the limit, so that a file that is too long shows itself by filling the
    // buffer. Allocated once at full size, so reading never moves the password to another buffer.
    std::string password(kPasswordLimit + 1, '\0');
    std::size_t used = 0;
    while (used < password.size()) {
        // A read may deliver less than was asked for, so reading goes on behind the bytes already
        // there until the end or a full buffer.
        const ssize_t got = ::read(fd, password.data() + used, password.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (used > kPasswordLimit) {
        WipeString(password);
        problem = "長すぎます";
        return std::nullopt;
    }
    // Removes one line end at most, as an editor leaves it: "secret\r\n" goes from 8 bytes to 6.
    // Further line ends stay, and BasicAuthorization then refuses the password.
    if (used > 0 && password[used - 1] == '\n') {
        --used;
        if (used > 0 && password[used - 1] == '\r') {
            --used;
        }
    }
    // Shrink in place: the bytes past the end are wiped, never copied.
    explicit_bzero(password.data() + used, password.size() - used);
    password.resize(used);
    BasicLogin login{user, SecretText(std::move(password))};
    return login;
}

}  // namespace adjust
