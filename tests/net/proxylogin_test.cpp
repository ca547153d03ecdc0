// A proxy's login: the schemes read from its 407, the one chosen, the Basic
// header, the service's credential file, and the order in which the sources
// are asked.
#include "net/proxylogin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/negotiate.h"
#include "settings/tempfolder.h"

namespace adjust {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The blank line ends the header, so the NTLM line after it is body text and does not count.
// Header names match in any case, and schemes come back in the order and spelling of the reply. A
// comma inside quotes, as in the realm "Squid, the proxy", separates nothing.
TEST(ProxyLogin, ReadsTheOfferedSchemesFromTheHeaderOnly) {
    struct Row {
        std::string reply;
        std::vector<std::string> schemes;
    };
    // The rows also cover replies whose lines end in a bare newline, a challenge header with no
    // value, which adds no scheme, and WWW-Authenticate, which is an origin server's challenge and
    // not the proxy's.
    const std::vector<Row> rows = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Negotiate\r\n"
         "proxy-authenticate: Basic realm=\"Squid, the proxy\"\r\n\r\n"
         "Proxy-Authenticate: NTLM\r\n",
         {"Negotiate", "Basic"}},
        // Several challenges in one header; parameters are not schemes.
        {"HTTP/1.0 407 x\nProxy-Authenticate: Digest realm=\"a,b\", nonce=\"n\", Basic realm=r\n\n",
         {"Digest", "Basic"}},
        {"HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: \r\n\r\n", {"NTLM"}},
        {"HTTP/1.0 407 x\r\nWWW-Authenticate: Basic\r\n\r\n", {}},
        {"", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(OfferedSchemes(row.reply), row.schemes) << row.reply;
    }
}

// The code must stand as a whole word in the status line at the very start of the reply: 4070 is
// no 407, and a 407 further on in the text does not count. The reason phrase may be missing.
TEST(ProxyLogin, OnlyA407StatusLineAsksForALogin) {
    EXPECT_TRUE(AsksForProxyLogin("HTTP/1.0 407 Proxy Authentication Required\r\n"));
    EXPECT_TRUE(AsksForProxyLogin("HTTP/1.1 407"));
    EXPECT_TRUE(AsksForProxyLogin("HTTP/1.1 407\r\n"));
    EXPECT_FALSE(AsksForProxyLogin("HTTP/1.1 4070 x"));
    EXPECT_FALSE(AsksForProxyLogin("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_FALSE(AsksForProxyLogin("<html>HTTP/1.0 407 </html>"));
    EXPECT_FALSE(AsksForProxyLogin("HTTP/1.0 200 OK\r\n\r\n407 "));
}

// The order of preference decides, not the order of the offer, and case is ignored. Other means
// that schemes were offered but none is supported, None that nothing was offered; the two lead to
// different messages in Answer.
TEST(ProxyLogin, PrefersNegotiateThenBasic) {
    EXPECT_EQ(ChooseScheme({"Basic", "negotiate"}), LoginScheme::Negotiate);
    EXPECT_EQ(ChooseScheme({"NTLM", "BASIC"}), LoginScheme::Basic);
    EXPECT_EQ(ChooseScheme({"NTLM", "Digest"}), LoginScheme::Other);
    EXPECT_EQ(ChooseScheme({}), LoginScheme::None);
}

// An empty result is the refusal. Basic ends the user name at the first colon, so "a:b" would be
// read as user "a"; a line break in either part would end the header line and start another one.
TEST(ProxyLogin, BasicIsBase64OfUserColonPasswordAndRefusesWhatItCannotCarry) {
    // RFC 7617's example.
    EXPECT_EQ(BasicAuthorization("Aladdin", SecretText("open sesame")).Text(),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // An empty password is still a login: the two bytes "a:" are encoded.
    EXPECT_EQ(BasicAuthorization("a", SecretText("")).Text(), "Basic YTo=");
    EXPECT_EQ(BasicAuthorization("ユーザ", SecretText("pw")).Text(),
              "Basic " + Base64("ユーザ:pw"));
    EXPECT_TRUE(BasicAuthorization("a:b", SecretText("pw")).Empty());
    EXPECT_TRUE(BasicAuthorization("a\r\nX-Evil: 1", SecretText("pw")).Empty());
    EXPECT_TRUE(BasicAuthorization("a", SecretText("pw\r\nX-Evil: 1")).Empty());
    EXPECT_EQ(Base64(""), "");
    // One, two and three input bytes cover the three padding cases: two equals signs, one and
    // none.
    EXPECT_EQ(Base64("f"), "Zg==");
    EXPECT_EQ(Base64("fo"), "Zm8=");
    EXPECT_EQ(Base64("foo"), "Zm9v");
    // The length is given because the text holds a zero byte, at which the plain constructor would
    // stop. Bytes above 0x7f must be taken as unsigned: ff fe 00 splits into the six-bit values
    // 63, 63, 56 and 0.
    EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(ProxyLogin, SecretTextLeavesNothingBehindWhenMovedOrWiped) {
    // The text is too long for a string's built-in buffer, so the move hands over heap memory. A
    // moved-from std::string has no specified content, so SecretText has to see to its own
    // emptiness.
    SecretText first(std::string("hunter2-long-enough-to-be-on-the-heap"));
    SecretText second = std::move(first);
    EXPECT_TRUE(first.Empty());  // NOLINT(bugprone-use-after-move): moves leave it empty
    EXPECT_EQ(second.Text(), "hunter2-long-enough-to-be-on-the-heap");
    std::string text = "secret";
    WipeString(text);
    EXPECT_TRUE(text.empty());
    second.Wipe();
    EXPECT_TRUE(second.Empty());
}

TEST(ProxyLogin, TheCredentialFileGivesItsPasswordWithoutTheLineEnd) {
    const test::TempFolder folder;
    // Made before the file exists and used for all the contents below, so Find has to read the
    // file anew at each call.
    FileCredential source(folder.path());
    std::string problem;
    EXPECT_FALSE(source.Find("p:1", "alice", problem)) << "no file: nothing, and no problem";
    EXPECT_EQ(problem, "");

    // One line end, in either form, is dropped if present; the space inside the password stays.
    for (const std::string& content :
         {std::string("pw 1\n"), std::string("pw 1\r\n"), std::string("pw 1")}) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // Find opens the file. Binary mode writes the line ends just as given.
        std::ofstream(folder / std::string(kCredentialName), std::ios::binary | std::ios::trunc)
            << content;
        const auto login = source.Find("p:1", "alice", problem);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->user, "alice");
        EXPECT_EQ(login->password.Text(), "pw 1");
    }
    // One character over the limit is refused with a problem text, not cut short. A missing file,
    // by contrast, leaves the problem empty, since having none is normal.
    std::ofstream(folder / std::string(kCredentialName), std::ios::binary | std::ios::trunc)
        << std::string(kPasswordLimit + 1, 'x');
    EXPECT_FALSE(source.Find("p:1", "alice", problem));
    EXPECT_EQ(problem, "長すぎます");

    FileCredential unset("");
    EXPECT_FALSE(unset.Find("p:1", "alice", problem));
    EXPECT_THAT(unset.Place(), HasSubstr("CREDENTIALS_DIRECTORY なし"));
}

// A source that answers from a table and records what it was asked.
class TableSource final : public CredentialSource {
public:
    // Without a password the source finds nothing, and problem says why if it is given. Without a
    // user it answers for the name it was asked about.
    TableSource(std::string place, std::optional<std::string> password, std::string problem = {},
                std::string user = {})
        : place_(std::move(place)),
          password_(std::move(password)),
          problem_(std::move(problem)),
          user_(std::move(user)) {}
    std::string Place() const override { return place_; }
    std::optional<BasicLogin> Find(const std::string& proxy, const std::string& user,
                                   std::string& problem) override {
        // Recorded before the answer is decided, so lookups that find nothing are counted as well.
        asked.push_back(proxy + " " + user);
        problem = problem_;
        if (!password_) {
            return std::nullopt;
        }
        // A user of its own, like the dialog's "bob", shows that Accepted is told the login that
        // was used and not the name that was asked for.
        return BasicLogin{user_.empty() ? user : user_, SecretText(*password_)};
    }
    void Accepted(const std::string& proxy, const BasicLogin& login) override {
        accepted.push_back(proxy + " " + login.user);
    }
    std::vector<std::string> asked;
    std::vector<std::string> accepted;

private:
    std::string place_;
    std::optional<std::string> password_;
    std::string problem_;
    std::string user_;
};

// Stands in for Kerberos: with a token it answers at once, and without one it reports a problem,
// which lets a test force the fall back to Basic.
class TableNegotiate final : public NegotiateSource {
public:
    explicit TableNegotiate(std::string token) : token_(std::move(token)) {}
    SecretText Authorization(const std::string& host, std::string& problem) override {
        // Holds the bare host, as the tests expect: unlike a credential source, this one is not
        // told the port.
        asked.push_back(host);
        if (token_.empty()) {
            problem = "no ticket";
            return {};
        }
        return SecretText("Negotiate " + token_);
    }
    std::vector<std::string> asked;

private:
    std::string token_;
};

// The same proxy each time, so tests differ in the offered schemes and in whether a person may be
// asked. The default is an unattended run.
LoginRequest Asked(std::vector<std::string> offered, bool mayAsk = false) {
    return {"proxy.test", 3128, std::move(offered), mayAsk};
}

TEST(ProxyLogin, AsksTheSourcesInOrderAndThePersonOnlyWhenThereIsOne) {
    TableSource file("file", std::nullopt);
    TableSource keyring("keyring", std::nullopt, "locked");
    TableSource dialog("dialog", "typed", {}, "bob");
    // The flag marks a source that needs a person; it is passed over unless the request has mayAsk
    // set. The chain holds plain pointers, so the sources must outlive it.
    ChainedProxyLogin login("alice", {{&file, false}, {&keyring, false}, {&dialog, true}}, nullptr);

    // Sources without a login are named in the order asked, with the problem in brackets if there
    // is one. The dialog was not asked and so is not listed.
    LoginAnswer unattended = login.Answer(Asked({"Basic"}));
    EXPECT_TRUE(unattended.authorization.Empty());
    EXPECT_EQ(unattended.why,
              "プロキシ proxy.test:3128 がログイン (Basic) を求めていますが、使えるログイン情報が"
              "ありません。探した所: file、keyring (locked)");
    EXPECT_THAT(dialog.asked, IsEmpty());

    // Outside a run nothing is remembered, so the chain starts again from the file, which has now
    // been asked twice.
    LoginAnswer window = login.Answer(Asked({"Basic"}, true));
    EXPECT_EQ(window.authorization.Text(), BasicAuthorization("bob", SecretText("typed")).Text());
    EXPECT_THAT(file.asked, ElementsAre("proxy.test:3128 alice", "proxy.test:3128 alice"));
    EXPECT_THAT(dialog.asked, ElementsAre("proxy.test:3128 alice"));
    // Only the source of a login the proxy took hears of it.
    login.Outcome(window.ticket, LoginOutcome::Accepted);
    EXPECT_THAT(dialog.accepted, ElementsAre("proxy.test:3128 bob"));
    EXPECT_THAT(file.accepted, IsEmpty());

    const LoginAnswer again = login.Answer(Asked({"Basic"}, true));
    login.Outcome(again.ticket, LoginOutcome::Refused);
    EXPECT_THAT(dialog.accepted, ElementsAre("proxy.test:3128 bob"));
}

TEST(ProxyLogin, AnOutcomeNotKnownKeepsNothingAndNamesOnlyItsOwnAnswer) {
    TableSource dialog("dialog", "typed", {}, "bob");
    ChainedProxyLogin login("alice", {{&dialog, true}}, nullptr);
    // The ticket ties an outcome to its answer. The first outcome settles it, so the later
    // Accepted finds nothing left to pass on.
    const LoginAnswer lost = login.Answer(Asked({"Basic"}, true));
    login.Outcome(lost.ticket, LoginOutcome::Unknown);
    login.Outcome(lost.ticket, LoginOutcome::Accepted);  // told twice: the first counts
    EXPECT_THAT(dialog.accepted, IsEmpty());

    // Two fetches of a run wait for their outcomes at once: each is its own.
    login.BeginRun();
    const LoginAnswer first = login.Answer(Asked({"Basic"}, true));
    const LoginAnswer second = login.Answer(Asked({"Basic"}, true));
    ASSERT_NE(first.ticket, second.ticket);
    // Settled in reverse order: an implementation that kept just the latest answer would lose the
    // first one here.
    login.Outcome(second.ticket, LoginOutcome::Unknown);
    login.Outcome(first.ticket, LoginOutcome::Accepted);
    EXPECT_THAT(dialog.accepted, ElementsAre("proxy.test:3128 bob"));
    login.EndRun();
}

// The counts of file.asked tell whether an answer came from the source or from the login
// remembered in the run. They build up through the whole test, so a step added in between shifts
// the numbers after it.
TEST(ProxyLogin, InARunTheLoginTheProxyTookAnswersItsLater407sWithoutAskingAgain) {
    TableSource file("file", "pw");
    ChainedProxyLogin login("alice", {{&file, false}}, nullptr);
    const std::string header = BasicAuthorization("alice", SecretText("pw")).Text();
    // Outside a run every 407 asks (a single fetch, as before).
    for (int n = 0; n < 2; ++n) {
        const LoginAnswer answer = login.Answer(Asked({"Basic"}));
        login.Outcome(answer.ticket, LoginOutcome::Accepted);
    }
    EXPECT_EQ(file.asked.size(), 2U);

    login.BeginRun();
    const LoginAnswer first = login.Answer(Asked({"Basic"}));
    login.Outcome(first.ticket, LoginOutcome::Accepted);
    for (int n = 0; n < 3; ++n) {
        // The source is not asked here: the login accepted above is used again, and its outcome is
        // not passed to the source a second time.
        const LoginAnswer later = login.Answer(Asked({"Basic"}));
        EXPECT_EQ(later.authorization.Text(), header);
        login.Outcome(later.ticket, LoginOutcome::Accepted);
    }
    EXPECT_EQ(file.asked.size(), 3U) << "asked once in the run";
    EXPECT_THAT(file.accepted, ElementsAre("proxy.test:3128 alice", "proxy.test:3128 alice",
                                           "proxy.test:3128 alice"))
        << "a login answered from the run's is no source's news";
    // Another proxy of the run asks its own.
    (void)login.Answer({"other.test", 8080, {"Basic"}, false});
    // The remembered login belongs to one proxy, so a request for another goes to the source:
    // three lookups become four.
    EXPECT_EQ(file.asked.size(), 4U);
    // Refused later, it answers no more.
    const LoginAnswer refused = login.Answer(Asked({"Basic"}));
    // This answer still came from the remembered login, so the count stayed at four. The refusal
    // drops that login, and the next request makes it five.
    login.Outcome(refused.ticket, LoginOutcome::Refused);
    (void)login.Answer(Asked({"Basic"}));
    EXPECT_EQ(file.asked.size(), 5U);
    // A new run starts with none.
    login.BeginRun();
    // BeginRun clears what the run before it left, even without an EndRun in between: this is the
    // sixth lookup. After EndRun the next request makes the seventh.
    const LoginAnswer next = login.Answer(Asked({"Basic"}));
    login.Outcome(next.ticket, LoginOutcome::Accepted);
    login.EndRun();
    (void)login.Answer(Asked({"Basic"}));
    EXPECT_EQ(file.asked.size(), 7U) << "the run's login ends with it";
}

TEST(ProxyLogin, NegotiateFirstThenBasicWhenBothAreOfferedAndAClearLineOtherwise) {
    TableSource file("file", "pw");
    TableNegotiate ticket("dG9rZW4=");
    TableNegotiate noTicket("");
    {
        // Negotiate wins though it is offered second, and the file is not even asked for its
        // password.
        ChainedProxyLogin login("alice", {{&file, false}}, &ticket);
        const LoginAnswer answer = login.Answer(Asked({"Basic", "Negotiate"}));
        EXPECT_EQ(answer.authorization.Text(), "Negotiate dG9rZW4=");
        EXPECT_EQ(answer.scheme, "Negotiate");
        EXPECT_THAT(ticket.asked, ElementsAre("proxy.test"));
        EXPECT_THAT(file.asked, IsEmpty());
    }
    {
        // Without a ticket the chain falls back to Basic, but only where the proxy offers it. In
        // the second request the file has a password that cannot be used, so the message names the
        // ticket alone.
        ChainedProxyLogin login("alice", {{&file, false}}, &noTicket);
        const LoginAnswer fallback = login.Answer(Asked({"Negotiate", "Basic"}));
        EXPECT_EQ(fallback.scheme, "Basic");
        EXPECT_EQ(fallback.authorization.Text(),
                  BasicAuthorization("alice", SecretText("pw")).Text());
        const LoginAnswer only = login.Answer(Asked({"Negotiate"}));
        EXPECT_TRUE(only.authorization.Empty());
        EXPECT_EQ(only.why,
                  "プロキシ proxy.test:3128 がログイン (Negotiate) を求めていますが、使えるログイン"
                  "情報がありません。探した所: Kerberos のチケット (no ticket)");
    }
    ChainedProxyLogin login("alice", {{&file, false}}, nullptr);
    // None of the offered schemes is supported, so the message names them and no source is listed
    // as searched.
    EXPECT_EQ(login.Answer(Asked({"NTLM", "Digest"})).why,
              "プロキシ proxy.test:3128 がログインを求めていますが、その方式 NTLM、Digest には"
              "対応していません (Basic と Negotiate のみ)");
    EXPECT_THAT(login.Answer(Asked({})).why, HasSubstr("Proxy-Authenticate"));
    // A login without a user name is no login.
    ChainedProxyLogin nameless("", {{&file, false}}, nullptr);
    // The file does hold a password here; what is missing is the user name, so the message points
    // to the setting for it.
    EXPECT_THAT(nameless.Answer(Asked({"Basic"})).why, HasSubstr("proxyuser"));
}

// The GSSAPI library is loaded at run time, so a machine without it must get a problem text that
// names the library, and an empty authorization.
TEST(ProxyLogin, AMissingKerberosLibraryIsALineAndNotACrash) {
    GssapiNegotiate kerberos("libadjust-no-such-gssapi.so.9");
    std::string problem;
    EXPECT_TRUE(kerberos.Authorization("proxy.test", problem).Empty());
    EXPECT_THAT(problem, HasSubstr("libadjust-no-such-gssapi.so.9"));
    EXPECT_FALSE(kerberos.Loaded());
}

// A library that lacks one of the functions is refused and closed again, and
// leaves the functions an instance loaded before it untouched: that instance
// still asks the real library, which answers without a ticket with a reason
// of its own, rather than calling into the closed one.
TEST(ProxyLogin, ALibraryLackingAFunctionLeavesTheOneLoadedBeforeInUse) {
    const test::TempFolder folder;
    const char* const before = std::getenv("KRB5CCNAME");
    // Copied now, because setenv may invalidate the text that getenv pointed to. Afterwards the
    // pointer serves only to tell whether the variable was set.
    const std::string saved = before != nullptr ? before : "";
    // Points Kerberos at a ticket cache that does not exist, so the result is the same on a
    // machine whose user holds a ticket.
    ASSERT_EQ(setenv("KRB5CCNAME", ("FILE:" + folder / "no-ticket").c_str(), 1), 0);
    GssapiNegotiate kerberos;
    std::string problem;
    EXPECT_TRUE(kerberos.Authorization("proxy.test", problem).Empty());
    ASSERT_TRUE(kerberos.Loaded()) << problem;
    // Kept for the comparison at the end: getting the same reason again shows that the first
    // instance still reaches the real library.
    const std::string reason = problem;
    EXPECT_FALSE(reason.empty());

    // This library has gss_import_name and nothing more, so the load gets past the first function
    // and fails on a later one, when something has already been looked up.
    GssapiNegotiate partial(ADJUST_PARTIAL_GSSAPI);
    problem.clear();
    EXPECT_TRUE(partial.Authorization("proxy.test", problem).Empty());
    EXPECT_EQ(problem, std::string(ADJUST_PARTIAL_GSSAPI) + " に GSSAPI の関数がありません");
    EXPECT_FALSE(partial.Loaded());

    // Emptied so that the text of the first call cannot pass for an answer to this one.
    problem.clear();
    EXPECT_TRUE(kerberos.Authorization("proxy.test", problem).Empty());
    EXPECT_EQ(problem, reason);
    // Puts the environment back for the tests that follow; a variable that was not set is removed,
    // since an empty value is not the same as none.
    if (before != nullptr) {
        setenv("KRB5CCNAME", saved.c_str(), 1);
    } else {
        unsetenv("KRB5CCNAME");
    }
}

}  // namespace
}  // namespace adjust
