// The protocol over an in-memory connection: the not-authenticated loop, LOGIN with quoted and
// literal arguments, AUTHENTICATE CRAM-MD5 (the digests made by OpenSSL's HMAC here, not by the
// code under test), STARTTLS, the bad-command limit and the commands of the logged-in state.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "imap4/imap_protocol.h"
#include "zp/zp_log.h"

namespace {

std::string HmacMd5Hex(const std::string& key, const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &n);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string B64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            int(s.size()));
    out.resize(size_t(n));
    return out;
}

std::string UnB64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            int(s.size()));
    out.resize(size_t(n));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// The client's bytes are given up front (or fed by a callback that sees what was sent); the
// logged-in state runs inside Login like the real session's steps.
class MemHost : public IMAP4Host {
  public:
    std::string in;
    size_t pos = 0;
    std::string out;
    bool closed = false, secure = false, discarded = false, tls = false, loggedOut = false;
    ZPErr tlsResult = 0;
    ZPErr endCode = kIMAP4ErrClosed;  // what a read answers once the input is used up
    std::map<std::string, std::string> users{{"demo", "demo-pass"}, {"long", std::string(255, 'p')}};
    std::vector<std::string> failures;
    std::vector<IMAP4LoginRequest> logins;
    CIMAP4Protocol* proto = nullptr;
    // Called before every read: lets a test answer what it has seen (the CRAM-MD5 challenge).
    std::function<void(MemHost*)> beforeRead;
    // The core server away: a login fails with loginFails; a logged-in session ends with lostCode
    // once it has dispatched loseAfter lines, the lines after them read but not started.
    ZPErr loginFails = 0;
    ZPErr lostCode = 0;
    size_t loseAfter = 0;
    std::vector<std::string> unstarted;
    int unstartedTaken = 0;

    ZPErr ReadLine(std::string* line, size_t max) override {
        if (beforeRead) beforeRead(this);
        if (closed) return kIMAP4ErrClosed;
        size_t e = in.find("\r\n", pos);
        if (e == std::string::npos) {
            pos = in.size();
            return endCode;
        }
        size_t len = e - pos;
        if (len > max) {
            pos = e + 2;
            return kIMAP4ErrTooLong;
        }
        line->assign(in, pos, len);
        pos = e + 2;
        return 0;
    }
    ZPErr ReadBytes(uint64_t n, std::string* o) override {
        if (closed) return kIMAP4ErrClosed;
        if (in.size() - pos < n) {
            pos = in.size();
            return kIMAP4ErrClosed;
        }
        o->assign(in, pos, size_t(n));
        pos += size_t(n);
        return 0;
    }
    ZPErr Send(std::string_view b) override {
        if (closed) return kIMAP4ErrClosed;
        out.append(b);
        return 0;
    }
    void Close() override { closed = true; }
    bool IsSecure() override { return secure; }
    ZPErr StartTLS(std::string_view okLine) override {
        if (tlsResult == kIMAP4ErrTLSContext) return tlsResult;
        // What the client sent before the answer is dropped: here, up to a marker the test sets.
        discarded = true;
        size_t m = in.find("<handshake>", pos);
        if (m != std::string::npos) pos = m + 11;
        out.append(okLine);
        tls = tlsResult == 0;
        return tlsResult;
    }
    ZPErr Login(const IMAP4LoginRequest& r) override {
        logins.push_back(r);
        if (loginFails) return loginFails;
        auto u = users.find(r.user);
        if (u == users.end()) return 1035;
        bool ok = r.kind == 0 ? r.password == u->second
                              : !r.challenge.empty() && r.digest == HmacMd5Hex(u->second, r.challenge);
        if (!ok) return 1003;
        proto->OnLoginCompleted();
        size_t dispatched = 0;
        while (!closed) {
            std::string line;
            if (lostCode && dispatched == loseAfter) {
                while (ReadLine(&line, 8000) == 0) unstarted.push_back(line);
                return lostCode;
            }
            dispatched++;
            ZPErr e = ReadLine(&line, 8000);
            if (e == kIMAP4ErrTooLong) {
                proto->SendLine("* BAD [LIMIT] command line too long");
                continue;
            }
            if (e == kIMAP4ErrTimeout) proto->OnIdleTimeout();
            if (e) break;
            proto->DispatchCommand(line);
        }
        return 0;
    }
    void Logout() override { loggedOut = true; }
    std::vector<std::string> TakeUnstartedCommands() override {
        unstartedTaken++;
        std::vector<std::string> v = std::move(unstarted);
        unstarted.clear();
        return v;
    }
    void CountFailedLogin(ZPErr code, const char* user) override { failures.push_back(std::to_string(code) + " " + user); }
    // The connection's failure count: the limit'th failure closes (0: never).
    int failureLimit = 0;
    std::vector<std::string> failedOnConnection, succeeded;
    bool LoginFailed(const char* user) override {
        failedOnConnection.push_back(user);
        return failureLimit > 0 && int(failedOnConnection.size()) >= failureLimit;
    }
    void LoginSucceeded(const char* user) override { succeeded.push_back(user); }
    std::vector<uint32_t> readTimeouts;  // every SetReadTimeout, in order
    void SetReadTimeout(uint32_t seconds) override { readTimeouts.push_back(seconds); }
};

struct Session {
    MemHost host;
    IMAP4Settings settings;
    Session() { settings.hostName = "imap.example"; settings.mailDomain = "demo.example"; }
    std::string Run(const std::string& input) {
        host.in = input;
        CIMAP4Protocol p(&host, settings);
        host.proto = &p;
        p.Run();
        host.proto = nullptr;
        return host.out;
    }
};

// The reply lines after the greeting.
std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t e = out.find("\r\n", pos);
        if (e == std::string::npos) {
            v.push_back(out.substr(pos));
            break;
        }
        v.push_back(out.substr(pos, e - pos));
        pos = e + 2;
    }
    if (!v.empty() && v[0].rfind("* OK Rivorovovu IMAP4rev1 server v", 0) == 0) v.erase(v.begin());
    return v;
}

std::string All(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

const std::string kCaps = "IMAP4REV1 NAMESPACE AUTH=CRAM-MD5 UIDPLUS IDLE VOICEMESSAGES ACL ID CHILDREN UNSELECT";

TEST(IMAP4Protocol, GreetingNamesHost) {
    Session s;
    std::string out = s.Run("");
    EXPECT_EQ(out.rfind("* OK Rivorovovu IMAP4rev1 server v", 0), 0u) << out;
    EXPECT_NE(out.find(" at imap.example ready\r\n"), std::string::npos) << out;
}

// Each row: the client's input and the reply lines it must get (after the greeting).
TEST(IMAP4Protocol, PreLoginTable) {
    struct {
        const char* name;
        bool cert, secure;
        std::string input;
        std::vector<std::string> want;
    } cases[] = {
        {"capability plain without certificate", false, false, "a CAPABILITY\r\n",
         {"* CAPABILITY " + kCaps, "a OK CAPABILITY completed"}},
        {"capability plain with certificate", true, false, "a capability\r\n",
         {"* CAPABILITY " + kCaps + " STARTTLS", "a OK CAPABILITY completed"}},
        {"capability on the secure port", true, true, "a CAPABILITY\r\n",
         {"* CAPABILITY " + kCaps, "a OK CAPABILITY completed"}},
        {"noop", false, false, "x NOOP\r\n", {"x OK NOOP completed"}},
        {"id", false, false, "x ID (\"name\" \"me\")\r\n", {std::string("* ID ") + IMAP4IdentificationList(), "x OK ID completed"}},
        {"logout ends", false, false, "z LOGOUT\r\nq NOOP\r\n",
         {"* BYE Rivorovovu IMAP4rev1 server logging out", "z OK LOGOUT completed"}},
        {"unknown", false, false, "a FETCH 1 FLAGS\r\n", {"a BAD [CLIENTBUG] command not understood"}},
        {"empty line is bad", false, false, "\r\n", {"* BAD [CLIENTBUG] command not understood"}},
        {"tag only", false, false, "lonely\r\n", {"lonely BAD [CLIENTBUG] command not understood"}},
        {"starttls without certificate", false, false, "s STARTTLS\r\n",
         {"s NO [CLIENTBUG] STARTTLS command not permitted now"}},
        {"starttls on the secure port", true, true, "s STARTTLS\r\n",
         {"s NO [CLIENTBUG] STARTTLS command not permitted when TLS is active"}},
        {"starttls twice", true, false, "s STARTTLS\r\nt STARTTLS\r\n",
         {"s OK begin TLS negotiation", "t NO [CLIENTBUG] STARTTLS command not permitted when TLS is active"}},
        {"login wrong password", false, false, "l LOGIN demo nope\r\n",
         {"l NO [AUTHENTICATIONFAILED] LOGIN failed, invalid userid or password"}},
        {"login unknown user", false, false, "l LOGIN nobody x\r\n",
         {"l NO [AUTHENTICATIONFAILED] LOGIN failed, invalid userid or password"}},
        {"login missing password", false, false, "l LOGIN demo\r\n", {"l BAD [CLIENTBUG] command not understood"}},
        {"login negative literal", false, false, "l LOGIN {-4}\r\n", {"l BAD [CLIENTBUG] command not understood"}},
        {"login absurd literal", false, false, "l LOGIN {99999999999}\r\n",
         {"* BAD [LIMIT] client literal exceeds maximum arg length (99999999999/255)",
          "l NO [LIMIT] LOGIN failed, user name or password too long"}},
        {"login literal never sent", false, false, "l LOGIN {10}\r\nabc",
         {"+ Ready for argument", "l NO link failure, reason 7155"}},
        {"authenticate unknown mechanism", false, false, "a AUTHENTICATE PLAIN\r\n",
         {"a NO Unknown authentication mechanism: PLAIN"}},
        {"authenticate no mechanism", false, false, "a AUTHENTICATE\r\n", {"a BAD [CLIENTBUG] command not understood"}},
    };
    for (const auto& c : cases) {
        Session s;
        if (c.cert) s.settings.certificate = "server";
        s.host.secure = c.secure;
        EXPECT_EQ(All(Lines(s.Run(c.input))), All(c.want)) << c.name;
    }
}

// With logins in clear refused, a plain connection offers LOGINDISABLED and refuses LOGIN and
// AUTHENTICATE until STARTTLS; the secure port, a finished STARTTLS, the switch off, and a
// service without a certificate (where STARTTLS could not help) log in as before.
TEST(IMAP4Protocol, ClearLoginsRefusedUntilTLS) {
    const std::string kLoginDisabled = "l NO [PRIVACYREQUIRED] LOGIN failed, logins in clear are disabled; use STARTTLS";
    struct {
        const char* name;
        bool refuse, cert, secure;
        std::string input;
        std::vector<std::string> want;
        size_t logins;  // logins that reached the core server
    } cases[] = {
        {"capability plain", true, true, false, "a CAPABILITY\r\n",
         {"* CAPABILITY " + kCaps + " STARTTLS LOGINDISABLED", "a OK CAPABILITY completed"}, 0},
        {"login plain", true, true, false, "l LOGIN demo demo-pass\r\nn NOOP\r\n",
         {kLoginDisabled, "n OK NOOP completed"}, 0},
        {"authenticate plain", true, true, false, "a AUTHENTICATE CRAM-MD5\r\n",
         {"a NO [PRIVACYREQUIRED] AUTHENTICATE failed, logins in clear are disabled; use STARTTLS"}, 0},
        {"login after starttls", true, true, false,
         "s STARTTLS\r\n<handshake>a CAPABILITY\r\nl LOGIN demo demo-pass\r\n",
         {"s OK begin TLS negotiation", "* CAPABILITY " + kCaps, "a OK CAPABILITY completed", "l OK LOGIN completed"},
         1},
        {"secure port", true, true, true, "a CAPABILITY\r\nl LOGIN demo demo-pass\r\n",
         {"* CAPABILITY " + kCaps, "a OK CAPABILITY completed", "l OK LOGIN completed"}, 1},
        {"switch off", false, true, false, "a CAPABILITY\r\nl LOGIN demo demo-pass\r\n",
         {"* CAPABILITY " + kCaps + " STARTTLS", "a OK CAPABILITY completed", "l OK LOGIN completed"}, 1},
        {"no certificate", true, false, false, "a CAPABILITY\r\nl LOGIN demo demo-pass\r\n",
         {"* CAPABILITY " + kCaps, "a OK CAPABILITY completed", "l OK LOGIN completed"}, 1},
    };
    for (const auto& c : cases) {
        Session s;
        s.settings.refuseClearLogins = c.refuse;
        if (c.cert) s.settings.certificate = "server";
        s.host.secure = c.secure;
        EXPECT_EQ(All(Lines(s.Run(c.input))), All(c.want)) << c.name;
        EXPECT_EQ(s.host.logins.size(), c.logins) << c.name;
        EXPECT_TRUE(s.host.failures.empty()) << c.name;  // a refusal is no failed login
    }
}

TEST(IMAP4Protocol, LoginQuotedThenLoggedInCommands) {
    Session s;
    s.settings.certificate = "server";
    auto l = Lines(s.Run("a LOGIN \"demo\" \"demo-pass\"\r\nb CAPABILITY\r\nc NAMESPACE\r\nd noop\r\ne CHECK\r\n"
                         "f ID NIL\r\ng LOGOUT\r\n"));
    std::vector<std::string> want = {
        "a OK LOGIN completed",
        "* CAPABILITY " + kCaps,  // no STARTTLS once logged in
        "b OK CAPABILITY completed",
        "* NAMESPACE ((\"\" \"/\")) NIL NIL",
        "c OK NAMESPACE completed",
        "d OK NOOP completed",
        "e OK CHECK completed",
        std::string("* ID ") + IMAP4IdentificationList(),
        "f OK ID completed",
        "* BYE Rivorovovu IMAP4 server logging out",
        "g OK LOGOUT completed",
    };
    EXPECT_EQ(All(l), All(want));
    EXPECT_TRUE(s.host.loggedOut);
    ASSERT_EQ(s.host.logins.size(), 1u);
    EXPECT_EQ(s.host.logins[0].user, "demo");
}

// LOGIN {4} CRLF user {9} CRLF password: both literals, the second announced on the line the
// first one's bytes end.
TEST(IMAP4Protocol, LoginWithTwoLiterals) {
    Session s;
    auto l = Lines(s.Run("a LOGIN {4}\r\ndemo {9}\r\ndemo-pass\r\nb LOGOUT\r\n"));
    ASSERT_GE(l.size(), 3u) << All(l);
    EXPECT_EQ(l[0], "+ Ready for argument");
    EXPECT_EQ(l[1], "+ Ready for argument");
    EXPECT_EQ(l[2], "a OK LOGIN completed");
    ASSERT_EQ(s.host.logins.size(), 1u);
    EXPECT_EQ(s.host.logins[0].password, "demo-pass");
}

TEST(IMAP4Protocol, LiteralPasswordKeepsBareCRAndLF) {
    Session s;
    s.host.users["odd"] = std::string("a\rb\nc\r\nd");
    auto l = Lines(s.Run("a LOGIN odd {8}\r\na\rb\nc\r\nd\r\nb LOGOUT\r\n"));
    ASSERT_GE(l.size(), 2u) << All(l);
    EXPECT_EQ(l[1], "a OK LOGIN completed") << All(l);
}

TEST(IMAP4Protocol, PasswordLengths) {
    Session ok;
    EXPECT_EQ(Lines(ok.Run("a LOGIN long " + std::string(255, 'p') + "\r\n"))[0], "a OK LOGIN completed");
    // One byte more is refused whole, never cut to fit.
    Session quoted;
    auto l = Lines(quoted.Run("a LOGIN long \"" + std::string(256, 'p') + "\"\r\n"));
    EXPECT_EQ(l[0], "a NO [LIMIT] LOGIN failed, user name or password too long");
    EXPECT_TRUE(quoted.host.logins.empty());
    Session literal;
    l = Lines(literal.Run("a LOGIN long {256}\r\n"));
    EXPECT_EQ(l[0], "* BAD [LIMIT] client literal exceeds maximum arg length (256/255)");
    EXPECT_TRUE(literal.host.logins.empty());
    Session lit255;
    l = Lines(lit255.Run("a LOGIN long {255}\r\n" + std::string(255, 'p') + "\r\n"));
    EXPECT_EQ(l[1], "a OK LOGIN completed");
}

TEST(IMAP4Protocol, FailedLoginsCountStrikesUnlessOff) {
    Session s;
    auto l = Lines(s.Run("a LOGIN demo x\r\nb LOGIN nobody y\r\nc LOGIN demo demo-pass\r\n"));
    EXPECT_EQ(s.host.failures, (std::vector<std::string>{"1003 demo", "1035 nobody"}));
    EXPECT_EQ(l.back(), "c OK LOGIN completed");
    Session off;
    off.settings.strikeSetting = 0;
    off.Run("a LOGIN demo x\r\n");
    EXPECT_TRUE(off.host.failures.empty());
}

// The host says when a connection has used up its failed logins: the last failure is answered,
// then BYE, and nothing after it runs. Every failure and the login that succeeds reach the host.
TEST(IMAP4Protocol, FailedLoginLimitClosesTheConnection) {
    Session s;
    s.host.failureLimit = 3;
    auto l = Lines(s.Run("a LOGIN demo x\r\nb LOGIN nobody y\r\nc NOOP\r\nd LOGIN demo z\r\ne LOGIN demo demo-pass\r\n"));
    EXPECT_EQ(s.host.failedOnConnection, (std::vector<std::string>{"demo", "nobody", "demo"}));
    ASSERT_GE(l.size(), 5u) << All(l);
    EXPECT_EQ(l[2], "c OK NOOP completed");
    EXPECT_EQ(l[3].rfind("d NO ", 0), 0u) << All(l);
    EXPECT_EQ(l[4], "* BYE Too many failed logins, closing connection");
    EXPECT_EQ(l.size(), 5u) << All(l);
    EXPECT_TRUE(s.host.closed);
    EXPECT_EQ(s.host.logins.size(), 3u);  // e never ran
    // Under the limit a login still succeeds and is told to the host.
    Session ok;
    ok.host.failureLimit = 3;
    auto m = Lines(ok.Run("a LOGIN demo x\r\nb LOGIN demo demo-pass\r\n"));
    EXPECT_EQ(m.back(), "b OK LOGIN completed");
    EXPECT_EQ(ok.host.succeeded, (std::vector<std::string>{"demo"}));
}

TEST(IMAP4Protocol, CramMd5LoginCancelAndBadAnswers) {
    struct {
        const char* name;
        std::string mech;
        std::function<std::string(const std::string& challenge)> answer;
        std::string want;
    } cases[] = {
        {"good", "CRAM-MD5", [](const std::string& ch) { return B64("demo " + HmacMd5Hex("demo-pass", ch)); },
         "a OK CRAM-MD5 login successful"},
        {"lower-case mechanism", "cram-md5",
         [](const std::string& ch) { return B64("demo " + HmacMd5Hex("demo-pass", ch)); }, "a OK CRAM-MD5 login successful"},
        {"wrong password", "CRAM-MD5", [](const std::string& ch) { return B64("demo " + HmacMd5Hex("nope", ch)); },
         "a NO [AUTHENTICATIONFAILED] AUTHENTICATE failed, invalid userid or password"},
        {"cancelled", "CRAM-MD5", [](const std::string&) { return std::string("*"); }, "a BAD AUTHENTICATE cancelled"},
        {"no blank", "CRAM-MD5", [](const std::string&) { return B64("demonoblank"); },
         "a BAD AUTHENTICATE parameters invalid"},
        {"not base64", "CRAM-MD5", [](const std::string&) { return std::string("!!!!"); },
         "a BAD AUTHENTICATE parameters invalid"},
    };
    for (const auto& c : cases) {
        Session s;
        std::string challenge;
        bool answered = false;
        s.host.in = "a AUTHENTICATE " + c.mech + "\r\n";
        s.host.beforeRead = [&](MemHost* h) {
            size_t p = h->out.find("+ ");
            if (answered || p == std::string::npos) return;
            size_t e = h->out.find("\r\n", p);
            challenge = UnB64(h->out.substr(p + 2, e - p - 2));
            h->in += c.answer(challenge) + "\r\nb NOOP\r\n";
            answered = true;
        };
        CIMAP4Protocol p(&s.host, s.settings);
        s.host.proto = &p;
        p.Run();
        auto l = Lines(s.host.out);
        ASSERT_GE(l.size(), 3u) << c.name << "\n" << All(l);
        EXPECT_EQ(l[1], c.want) << c.name;
        EXPECT_EQ(l[2], "b OK NOOP completed") << c.name;
        // <YYYYMMDDhhmmss.random@domain>
        EXPECT_EQ(challenge.size() > 17 && challenge[0] == '<' && challenge[15] == '.', true) << challenge;
        EXPECT_NE(challenge.find("@demo.example>"), std::string::npos) << challenge;
    }
}

TEST(IMAP4Protocol, TenBadCommandsCloseBeforeLogin) {
    Session s;
    std::string in;
    for (int i = 0; i < 12; i++) in += "t" + std::to_string(i) + " BOGUS\r\n";
    auto l = Lines(s.Run(in));
    ASSERT_EQ(l.size(), 10u) << All(l);
    EXPECT_EQ(l[8], "t8 BAD [CLIENTBUG] command not understood");
    EXPECT_EQ(l[9], "t9 BAD [CLIENTBUG] too many bad commands, closing connection");
    EXPECT_TRUE(s.host.closed);
}

TEST(IMAP4Protocol, BadCommandsCountAcrossLogin) {
    Session s;
    std::string in = "1 X\r\n2 X\r\n3 X\r\na LOGIN demo demo-pass\r\n";
    for (int i = 0; i < 8; i++) in += "u" + std::to_string(i) + " BOGUS\r\n";
    auto l = Lines(s.Run(in));
    // Seven after login: the tenth of the connection closes it.
    EXPECT_EQ(l.back(), "u6 BAD too many bad commands, closing connection") << All(l);
    EXPECT_EQ(l[l.size() - 2], "u5 BAD command not understood: BOGUS ");
    EXPECT_TRUE(s.host.loggedOut);
}

TEST(IMAP4Protocol, LoggedInDispatchTable) {
    struct {
        const char* line;
        const char* want;
    } cases[] = {
        {"", "* BAD [CLIENTBUG] null command"},
        {"   ", "* BAD [CLIENTBUG] null command"},
        {"t", "t BAD [CLIENTBUG] missing command"},
        {"t noop", "t OK NOOP completed"},
        {"t NoOp extra args", "t OK NOOP completed"},
        {"t UID", "t BAD command not understood: UID "},
        {"t UID BOGUS 1", "t BAD command not understood: UID BOGUS"},
        {"t uid fetch 1:* FLAGS", "t BAD [CLIENTBUG] FETCH folder not open"},
        {"t FETCH 1 FLAGS", "t BAD [CLIENTBUG] FETCH folder not open"},
        {"t uid SEARCH ALL", "t BAD [CLIENTBUG] SEARCH folder not open"},
        {"t SEARCH ALL", "t BAD [CLIENTBUG] SEARCH folder not open"},
        {"t LOGIN demo demo-pass", "t BAD command not understood: LOGIN "},
        {"t STARTTLS", "t BAD command not understood: STARTTLS "},
        {"t AUTHENTICATE CRAM-MD5", "t BAD command not understood: AUTHENTICATE "},
    };
    for (const auto& c : cases) {
        Session s;
        auto l = Lines(s.Run(std::string("a LOGIN demo demo-pass\r\n") + c.line + "\r\n"));
        ASSERT_EQ(l.size(), 2u) << c.line << "\n" << All(l);
        EXPECT_EQ(l[1], c.want) << c.line;
    }
}

TEST(IMAP4Protocol, EmptyLinesAfterLoginAreNotCounted) {
    Session s;
    std::string in = "a LOGIN demo demo-pass\r\n";
    for (int i = 0; i < 12; i++) in += "\r\n";
    in += "z NOOP\r\n";
    auto l = Lines(s.Run(in));
    ASSERT_EQ(l.size(), 14u) << All(l);
    for (int i = 1; i <= 12; i++) EXPECT_EQ(l[size_t(i)], "* BAD [CLIENTBUG] null command");
    EXPECT_EQ(l.back(), "z OK NOOP completed");
}

TEST(IMAP4Protocol, IdleTimeoutSaysByeAndLogsOut) {
    Session before;
    before.host.endCode = kIMAP4ErrTimeout;
    EXPECT_EQ(All(Lines(before.Run("a NOOP\r\n"))), All({"a OK NOOP completed", "* BYE autologout; exceeded maximum idle time"}));
    EXPECT_TRUE(before.host.closed);
    EXPECT_FALSE(before.host.loggedOut);
    Session after;
    after.host.endCode = kIMAP4ErrTimeout;
    EXPECT_EQ(All(Lines(after.Run("a LOGIN demo demo-pass\r\n"))),
              All({"a OK LOGIN completed", "* BYE autologout; exceeded maximum idle time"}));
    EXPECT_TRUE(after.host.closed);
    EXPECT_TRUE(after.host.loggedOut);
}

// An IDLE client may stay silent for half an hour (it renews its IDLE every 29 minutes), or for the
// configured inactivity limit when that is longer.
TEST(IMAP4Protocol, IdleAllowsHalfAnHourOrTheLongerConfiguredLimit) {
    struct Row {
        uint32_t configured, allowed;
    } rows[] = {{60, 1800}, {1799, 1800}, {1800, 1800}, {3600, 3600}, {7200, 7200}};
    for (const Row& r : rows) {
        Session s;
        s.settings.idleSeconds = r.configured;
        auto l = Lines(s.Run("a LOGIN demo demo-pass\r\ni IDLE\r\n"));
        ASSERT_GE(l.size(), 2u) << All(l);
        EXPECT_EQ(l[1], "+ Idling") << All(l);
        ASSERT_FALSE(s.host.readTimeouts.empty()) << r.configured;
        EXPECT_EQ(s.host.readTimeouts.back(), r.allowed) << "configured " << r.configured;
    }
}

TEST(IMAP4Protocol, NoopSendsPendingAlertOnce) {
    Session s;
    s.host.in = "a LOGIN demo demo-pass\r\nb NOOP\r\nc NOOP\r\n";
    CIMAP4Protocol p(&s.host, s.settings);
    s.host.proto = &p;
    p.SetPendingAlert(std::string(150, 'x').c_str());
    p.Run();
    auto l = Lines(s.host.out);
    ASSERT_EQ(l.size(), 4u) << All(l);
    EXPECT_EQ(l[1], "* OK [ALERT] " + std::string(100, 'x'));
    EXPECT_EQ(l[2], "b OK NOOP completed");
    EXPECT_EQ(l[3], "c OK NOOP completed");
}

TEST(IMAP4Protocol, StartTLSDiscardsWhatCameBeforeTheHandshake) {
    Session s;
    s.settings.certificate = "server";
    auto l = Lines(s.Run("s STARTTLS\r\nx SMUGGLED\r\n<handshake>c CAPABILITY\r\n"));
    EXPECT_TRUE(s.host.discarded);
    EXPECT_TRUE(s.host.tls);
    EXPECT_EQ(All(l), All({"s OK begin TLS negotiation", "* CAPABILITY " + kCaps, "c OK CAPABILITY completed"}));
    Session failed;
    failed.settings.certificate = "server";
    failed.host.tlsResult = 7105;
    l = Lines(failed.Run("s STARTTLS\r\n<handshake>"));
    EXPECT_EQ(All(l), All({"s OK begin TLS negotiation", "s NO STARTTLS TLS negotiation failed"}));
    Session noContext;
    noContext.settings.certificate = "server";
    noContext.host.tlsResult = kIMAP4ErrTLSContext;
    l = Lines(noContext.Run("s STARTTLS\r\nn NOOP\r\n"));
    EXPECT_EQ(All(l), All({"s NO STARTTLS failed, unable to initialize SSL context", "n OK NOOP completed"}));
    EXPECT_FALSE(noContext.host.tls);
}

TEST(IMAP4Protocol, OverlongLinesAreRefused) {
    Session s;
    auto l = Lines(s.Run(std::string(9000, 'a') + "\r\nb NOOP\r\n"));
    EXPECT_EQ(All(l), All({"* BAD [LIMIT] command line too long", "* BAD [CLIENTBUG] command not understood",
                           "b OK NOOP completed"}));
    Session after;
    l = Lines(after.Run("a LOGIN demo demo-pass\r\n" + std::string(9000, 'a') + "\r\nb NOOP\r\n"));
    EXPECT_EQ(All(l), All({"a OK LOGIN completed", "* BAD [LIMIT] command line too long", "b OK NOOP completed"}));
}

// A handler's literal argument: the bytes arrive exactly as sent, and the command goes on after
// it on the next line.
class ArgsHandler : public CIMAP4RequestHandler {
  public:
    std::vector<std::string> args;
    size_t max = 2 << 20;
    int Start(CIMAPTokenizer* t) override {
        for (;;) {
            std::string a;
            if (t->AtEnd()) break;
            if (!GetArg(t, &a, max)) return kIMAP4Complete;
            args.push_back(a);
        }
        return fSession->SendLine("%s OK done", fSession->Tag()) ? 2 : kIMAP4Complete;
    }
};

TEST(IMAP4Protocol, LiteralOfOneMegabyteArrivesByteForByte) {
    std::string big;
    for (int i = 0; i < (1 << 20); i++) big.push_back("ab\r\ncd\n\r\0x"[i % 10]);
    Session s;
    s.host.in = big + " \"tail\" {3}\r\nfoo\r\n";
    CIMAP4Protocol p(&s.host, s.settings);
    s.host.proto = &p;
    ArgsHandler h;
    h.Attach(&p);
    std::string line = "t RENAME {" + std::to_string(big.size()) + "}";
    CIMAPTokenizer tokens(line);
    IMAPToken skip;
    tokens.Next(&skip, 255);
    tokens.Next(&skip, 64);
    EXPECT_EQ(h.Start(&tokens), kIMAP4Complete);
    ASSERT_EQ(h.args.size(), 3u) << s.host.out;
    EXPECT_TRUE(h.args[0] == big);
    EXPECT_EQ(h.args[1], "tail");
    EXPECT_EQ(h.args[2], "foo");
    EXPECT_EQ(s.host.out, "+ Ready for argument\r\n+ Ready for argument\r\n* OK done\r\n");
}

TEST(IMAP4Protocol, HandlerLiteralLimitsAndBrokenLiterals) {
    struct {
        const char* name;
        std::string line, input;
        size_t max;
        std::string out;
    } cases[] = {
        {"equal to the maximum", "{5}", "", 5,
         "* BAD [LIMIT] client literal exceeds maximum arg length (5/5)\r\n* BAD [CLIENTBUG] bad/missing parameters\r\n"},
        {"negative", "{-1}", "", 5, "* BAD [CLIENTBUG] bad/missing parameters\r\n"},
        {"never sent", "{4}", "ab", 5, "+ Ready for argument\r\n* NO link failure, reason 7155\r\n"},
        {"unterminated quote", "\"abc", "", 5, "* BAD [CLIENTBUG] bad/missing parameters\r\n"},
        {"argument too long", "abcdefgh", "", 5,
         "* BAD [LIMIT] argument exceeds maximum length (5)\r\n* BAD [CLIENTBUG] bad/missing parameters\r\n"},
    };
    for (const auto& c : cases) {
        Session s;
        s.host.in = c.input;
        CIMAP4Protocol p(&s.host, s.settings);
        ArgsHandler h;
        h.max = c.max;
        h.Attach(&p);
        CIMAPTokenizer tokens(c.line);
        EXPECT_EQ(h.Start(&tokens), kIMAP4Complete) << c.name;
        EXPECT_TRUE(h.args.empty()) << c.name;
        EXPECT_EQ(s.host.out, c.out) << c.name;
    }
}

// With the module's most detailed level on, the received lines are logged, but a LOGIN password,
// quoted or literal, never is.
std::vector<std::string>* gLogLines = nullptr;
void CollectLog(int, int, const char* line) {
    if (gLogLines) gLogLines->push_back(line);
}

class IMAP4ProtocolLog : public ::testing::Test {
  protected:
    void SetUp() override {
        fSavedLevel = gLogModules[kLogIMAP4].level;
        fSavedEventLevel = GetEventLogLevel();
        gLogModules[kLogIMAP4].level = 5;
        // The lines are caught where the event log takes them: its level lets the detail in.
        SetEventLogLevel(5);
        gLogLines = &fLines;
        SetEventLogSink(CollectLog);
    }
    void TearDown() override {
        SetEventLogSink(nullptr);
        gLogLines = nullptr;
        SetEventLogLevel(fSavedEventLevel);
        gLogModules[kLogIMAP4].level = fSavedLevel;
    }
    int32_t fSavedLevel = 0;
    int fSavedEventLevel = 0;
    std::vector<std::string> fLines;
};

TEST_F(IMAP4ProtocolLog, PasswordsNeverReachTheLog) {
    Session s;
    s.host.users["demo"] = "S3cret-Word";
    auto l = Lines(s.Run("a LOGIN demo \"S3cret-Wrong\"\r\nb LOGIN {4}\r\ndemo {11}\r\nS3cret-Word\r\nc NOOP\r\n"));
    ASSERT_EQ(l.back(), "c OK NOOP completed") << All(l);
    std::string all;
    for (const auto& line : fLines) all += line + "\n";
    EXPECT_EQ(all.find("S3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("Rcv: a LOGIN demo <password>"), std::string::npos) << all;
    EXPECT_NE(all.find("Rcv: c NOOP"), std::string::npos) << all;
    EXPECT_NE(all.find("Snd: c OK NOOP completed"), std::string::npos) << all;
}

TEST_F(IMAP4ProtocolLog, SentDataIsShownShortAndClientTextEscaped) {
    Session s;
    CIMAP4Protocol p(&s.host, s.settings);
    std::string data(100, 'd');
    data[3] = '\r';
    ASSERT_EQ(p.SendData(data), 0);
    EXPECT_EQ(s.host.out, data);  // the bytes go out unchanged
    ASSERT_EQ(p.SendData("short"), 0);
    s.host.proto = &p;
    p.DispatchCommand("a\x01" "b NOOP");
    std::string all;
    for (const auto& line : fLines) all += line + "\n";
    EXPECT_NE(all.find("Snd: ddd\\x0D" + std::string(74, 'd') + "...\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Snd: short\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Rcv: a\\x01b NOOP\n"), std::string::npos) << all;
    EXPECT_EQ(all.find('\x01'), std::string::npos) << all;
}

// A failed operation's NO carries its code, and the same code reaches the log beside the words,
// with the client's text escaped there.
TEST_F(IMAP4ProtocolLog, FailureRepliesLogTheirCode) {
    Session s;
    CIMAP4Protocol p(&s.host, s.settings);
    ASSERT_EQ(p.SendFailure(1081, "t1 NO SELECT could not open '%s'", "in\x01" "box"), 0);
    EXPECT_EQ(s.host.out, "t1 NO SELECT could not open 'in\x01" "box', reason 1081 (not found)\r\n");
    std::string all;
    for (const auto& line : fLines) all += line + "\n";
    EXPECT_NE(all.find("t1 NO SELECT could not open 'in\\x01box': code 1081\n"), std::string::npos) << all;
    EXPECT_EQ(all.find('\x01'), std::string::npos) << all;
}

}  // namespace

namespace {

// The core server goes away under a logged-in session: each command still owed an answer gets
// its own tag (never the LOGIN's, which was answered long ago), the reason is said in words, and
// the session ends with BYE instead of falling back to the not-authenticated state.
TEST(IMAP4Protocol, CoreServerLostUnderLoggedInSession) {
    const std::string kNo = " NO [UNAVAILABLE] The core server cannot be reached";
    const std::string kBye = "* BYE [UNAVAILABLE] The core server cannot be reached";
    struct Case {
        const char* name;
        std::string input;
        size_t loseAfter;
        ZPErr code;
        std::vector<std::string> want;
    } cases[] = {
        {"queued commands, link lost",
         "l1 LOGIN demo demo-pass\r\nn1 NOOP\r\nf1 UID FETCH 1:* (FLAGS)\r\nf2 NOOP\r\n\r\nl2 LOGIN demo demo-pass\r\n",
         1, 1027,
         {"l1 OK LOGIN completed", "n1 OK NOOP completed", "f1" + kNo, "f2" + kNo, "l2" + kNo, kBye}},
        {"running IDLE, core unreachable", "a LOGIN demo demo-pass\r\ni7 IDLE\r\n", 1, 1044,
         {"a OK LOGIN completed", "+ Idling", "i7" + kNo, kBye}},
        {"nothing owed", "a LOGIN demo demo-pass\r\n", 0, 1027, {"a OK LOGIN completed", kBye}},
        {"another end code", "a LOGIN demo demo-pass\r\nb NOOP\r\n", 0, 1010,
         {"a OK LOGIN completed", "b NO [UNAVAILABLE] The core-server session ended, reason 1010",
          "* BYE [UNAVAILABLE] The core-server session ended, reason 1010"}},
    };
    for (const Case& c : cases) {
        Session s;
        s.host.lostCode = c.code;
        s.host.loseAfter = c.loseAfter;
        auto l = Lines(s.Run(c.input));
        EXPECT_EQ(All(l), All(c.want)) << c.name;
        EXPECT_TRUE(s.host.closed) << c.name;
        EXPECT_EQ(s.host.unstartedTaken, 1) << c.name;
        // Only the one login the client asked for reached the core server.
        EXPECT_EQ(s.host.logins.size(), 1u) << c.name;
        EXPECT_TRUE(s.host.failures.empty()) << c.name;
    }
}

// A login while the core server is away: refused in words with a code the client can act on,
// not counted as a wrong password, and the connection stays usable for a later try.
TEST(IMAP4Protocol, LoginWhileCoreServerAway) {
    for (ZPErr code : {ZPErr(1027), ZPErr(1044)}) {
        Session s;
        s.host.loginFails = code;
        s.host.beforeRead = [](MemHost* h) {
            // The core server is back after the first try.
            if (h->logins.size() == 1) h->loginFails = 0;
        };
        auto l = Lines(s.Run("l1 LOGIN demo demo-pass\r\nn1 NOOP\r\nl2 LOGIN demo demo-pass\r\nz LOGOUT\r\n"));
        std::vector<std::string> want = {"l1 NO [UNAVAILABLE] The core server cannot be reached",
                                         "n1 OK NOOP completed", "l2 OK LOGIN completed",
                                         "* BYE Rivorovovu IMAP4 server logging out", "z OK LOGOUT completed"};
        EXPECT_EQ(All(l), All(want)) << code;
        EXPECT_TRUE(s.host.failures.empty()) << code;
        EXPECT_EQ(s.host.logins.size(), 2u) << code;
    }
}

}  // namespace
