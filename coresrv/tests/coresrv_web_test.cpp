// What the gateway's web server asks of the core server, played with the gateway's own client
// stack: HTTP Digest logins (MD5-sess and SHA1-sess, with responses made by Python's hashlib),
// login tickets, the system-profile fields of a web session, the site publishing address, user
// lists, who is online and who is present, and the control commands that go with them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_client.h"
#include "coresrv/core_server.h"
#include "gateway_link.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "stack_util.h"
#include "zp/zp_endian.h"
#include "data/item_fields.h"
#include "zp/zp_codepage.h"

// A namespace of its own: the unity batch joins this file with others that have helpers of the
// same names.
namespace webtest {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

// Python's own reading of RFC 7616 for the "-sess" algorithms: the arguments come in hexadecimal
// (so that any byte passes the shell), the answer is HA1, H(A2) and the response.
const char kDigestScript[] =
    "import hashlib, sys\n"
    "a = [bytes.fromhex(x).decode('latin-1') for x in sys.argv[1:]]\n"
    "alg, user, realm, pw, nonce, cnonce, nc, method, uri, host = a\n"
    "H = lambda s: hashlib.new(alg, s.encode('latin-1')).hexdigest()\n"
    "name = host + '\\\\' + user if host else user\n"
    "ha1 = H(H(name + ':' + realm + ':' + pw) + ':' + nonce + ':' + cnonce)\n"
    "ha2 = H(method + ':' + uri)\n"
    "print(ha1, ha2, H(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':auth:' + ha2))\n";

std::string Hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out.empty() ? std::string("''") : out;
}

std::string FromHex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string ControlLine(const std::string& path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "connect failed";
    }
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) != ssize_t(out.size())) {
        close(fd);
        return "write failed";
    }
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

// A reference to an object proxy the test holds.
struct Held {
    CInetObject* p = nullptr;
    explicit Held(CInetObject* o) : p(o) { p->AddRef(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { p->Release(); }
    CInetObject* operator->() const { return p; }
};

// One client-stack connection and the proxy of its system profile (ObjID -3).
struct Client {
    StackConn* conn = new StackConn;
    std::unique_ptr<Held> profile;
    ~Client() {
        profile.reset();
        conn->fDropOnDestroy = true;
        DestroyConnObject(conn, nullptr);
    }
};

// A value as the test compares it: texts and bytes as they are, numbers in decimal.
std::string ValueText(const FieldValue* v) {
    uint64_t n = 0;
    switch (v->type) {
        case 0:
        case 100:
        case 107: {
            const uint8_t* d = GetFieldValueData(v, &n);
            return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
        }
        case 6:
        case 7:
        case 14:
            return std::to_string(GetFieldValueNumber(v, false));
        default:
            return std::string(reinterpret_cast<const char*>(GetFieldValueBytes(v)), GetFieldValueSize(v));
    }
}


struct DigestCase {
    const char* what;
    int method;             // 12 MD5-sess, 13 SHA1-sess
    const char* user;       // the name the login request carries
    const char* keyedWith;  // the password the response is made with
    const char* host;       // the Host the browser wrote before the name, "" for none
    bool sendHost;          // the gateway passes that Host on (field 1016)
};

class WebTest : public testing::Test, protected stacktest::InProcessCore {
protected:
    WebTest() : InProcessCore("coresrv-web") {}

    void SetUp() override {
        ASSERT_TRUE(OpenCore(kDemo));
        ASSERT_TRUE(StartCore());
        ConnLibStartup(10);
        std::ofstream(scratch.path() + "/digest.py") << kDigestScript;
    }
    void TearDown() override {
        DestroyConnections();
        server->Stop();
        if (HasFailure())
            for (auto& l : lines) std::printf("%s\n", l.c_str());
    }
    // Starts a login with the method and texts; true once it ended (in or refused).
    bool Start(Client& c, const std::string& user, const std::string& password, int method, const char* t1 = nullptr,
               const char* t2 = nullptr, const char* t3 = nullptr) {
        c.conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = " + user + "\rPASSWORD = " + password + "\r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        if (c.conn->LoadSettingsText(settings.c_str(), prof.c_str(), 8) != 0) return false;
        if (c.conn->ConnectEx(method, t1, t2, t3) != 0) return false;
        // The proxy of the system profile, made as the session layer makes it once connected.
        c.profile = std::make_unique<Held>(new CInetObject(c.conn, -1, nullptr));
        (*c.profile)->ObjID = -3;
        (*c.profile)->fObjType = 17;
        (*c.profile)->State.state = kObjFilling;
        return PollUntil([&] {
            return c.conn->fState == kConnLoggedIn || c.conn->fState == kConnFailed || c.conn->fState == kConnClosed ||
                   !c.conn->errors.empty();
        });
    }
    bool Refused(Client& c, ZPErr code) {
        return c.conn->fState != kConnLoggedIn &&
               std::find(c.conn->errors.begin(), c.conn->errors.end(), code) != c.conn->errors.end();
    }
    // Waits until the profile holds the field; its bytes ("<missing>" when it never came).
    std::string ProfileBytes(Client& c, int16_t id, int32_t index = -1) {
        FieldValue* v = nullptr;
        // A value of the stream's default index is kept as index 0.
        PollUntil([&] {
            v = FindFieldValue(&(*c.profile)->Fields, id, index);
            if (!v && index == -1) v = FindFieldValue(&(*c.profile)->Fields, id, 0);
            return v != nullptr;
        }, 3);
        return v ? ValueText(v) : "<missing>";
    }
    // A ticket of demo's logs her in once; its second use is refused with 1035.
    void ExpectOneLoginByTicket(const std::string& ticket) {
        {
            Client first;
            ASSERT_TRUE(Start(first, "", "", 4, nullptr, nullptr, ticket.c_str()));
            ASSERT_EQ(first.conn->fState, kConnLoggedIn);
            EXPECT_EQ(ProfileBytes(first, 7012), "demo");
        }
        Client second;
        ASSERT_TRUE(Start(second, "", "", 4, nullptr, nullptr, ticket.c_str()));
        EXPECT_TRUE(Refused(second, 1035));
    }
    void LogIn(Client& c, const std::string& user, const std::string& password) {
        ASSERT_TRUE(Start(c, user, password, 0));
        ASSERT_EQ(c.conn->fState, kConnLoggedIn);
    }
    // What Python makes of a Digest exchange: HA1, H(A2) and the response.
    std::vector<std::string> PythonDigest(const std::string& alg, const std::string& user, const std::string& realm,
                                          const std::string& password, const std::string& nonce,
                                          const std::string& cnonce, const std::string& nc, const std::string& host) {
        std::string cmd = "/usr/bin/python3 " + scratch.path() + "/digest.py";
        for (const std::string& a : {alg, user, realm, password, nonce, cnonce, nc, std::string("GET"),
                                     std::string("/Login/index.html"), host})
            cmd += " " + Hex(a);
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        std::istringstream in(out);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        return words;
    }
    // A Digest login through the client stack: field 1001 the nonce, 1002 the response (the
    // stack sends its proof), 1013-1016 realm, client nonce, "nc:cnonce:auth:H(A2)" and Host.
    bool DigestLogin(Client& c, int method, const std::string& user, const std::string& nonce,
                     const std::string& response, const std::string& realm, const std::string& cnonce,
                     const std::string& tail, const std::string& host) {
        const std::string texts[4] = {realm, cnonce, tail, host};
        for (int i = 0; i < 4; i++) {
            c.conn->ConOpts.extra[i] = texts[i];
            c.conn->ConOpts.hasExtra[i] = i < 3 || !host.empty();
        }
        return Start(c, user, "", method, nonce.c_str(), response.c_str());
    }
    // A ticket from a logged-in connection, asked for as the session layer asks (field 8085, kind
    // 110, on the system profile); empty when none came.
    std::string Ticket(Client& c) {
        RemoveFieldValue(&(*c.profile)->Fields, 8085, 0, false);
        RemoveFieldValue(&(*c.profile)->Fields, 8085, -1, false);
        (*c.profile)->ObjUpdate(8085, 0, nullptr, 0, 110);
        std::string t = ProfileBytes(c, 8085);
        return t == "<missing>" ? std::string() : t;
    }
    // The names of a user list's rows (field 8010 of each row's list information), which the
    // object keeps in its second listing.
    static std::vector<std::string> RowNames(CInetObject* o) {
        std::vector<std::string> names;
        CMessageListData* rows = o->fListData;
        for (int32_t r = 0; rows && r < rows->RowCount(); r++) {
            MLItem* m = rows->GetItem(r);
            uint16_t kind = 0;
            uint32_t n = 0;
            const uint8_t* v = m ? MLItem::FindField(m, kFieldName, &kind, &n) : nullptr;
            names.push_back(v && kind == 0 && n >= 1 ? std::string(reinterpret_cast<const char*>(v + 1),
                                                                   std::min<uint32_t>(v[0], n - 1))
                                                     : "<missing>");
        }
        return names;
    }
    static bool WaitReady(CInetObject* o) {
        return PollUntil([&] { return o->State.state == kObjReady || o->State.state == kObjError; }) &&
               o->State.state == kObjReady;
    }
};

std::string Padded20(const std::string& hex) {
    std::string raw = FromHex(hex);
    raw.resize(20, '\0');
    return raw;
}

// Digest logins whose responses Python made: the right password logs in, also for a name the
// browser wrote as "host\user" when the gateway passes the Host on; the session's system profile
// then holds the digest kernel (field 7023): HA1's bytes in 20. A wrong password, or a mangled
// name whose Host the gateway does not pass, gets 1035.
TEST_F(WebTest, DigestLoginsMatchPythonsHashlib) {
    const DigestCase cases[] = {
        {"MD5-sess", 12, "demo", "demo-pass", "", false},
        {"SHA1-sess", 13, "dave", "Dave-Pass-9", "", false},
        {"SHA1-sess, mangled name", 13, "demo", "demo-pass", "demo.example", true},
        {"MD5-sess, mangled name", 12, "alice", "Wonder1and", "localhost:8080", true},
        {"MD5-sess, wrong password", 12, "demo", "demo-Pass", "", false},
        {"SHA1-sess, wrong password", 13, "dave", "dave-pass-9", "", false},
        {"SHA1-sess, mangled name without its Host", 13, "demo", "demo-pass", "demo.example", false},
    };
    const std::string realm = "demo.example", nonce = "0123456789ABCDEF", cnonce = "c1n2o3n4c5e6", nc = "00000001";
    const std::map<std::string, std::string> passwords = {
        {"demo", "demo-pass"}, {"dave", "Dave-Pass-9"}, {"alice", "Wonder1and"}};
    for (const DigestCase& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string alg = tc.method == 12 ? "md5" : "sha1";
        std::vector<std::string> py = PythonDigest(alg, tc.user, realm, tc.keyedWith, nonce, cnonce, nc, tc.host);
        ASSERT_EQ(py.size(), 3u);
        const bool accepted = passwords.at(tc.user) == tc.keyedWith && (tc.host[0] == 0 || tc.sendHost);
        Client c;
        ASSERT_TRUE(DigestLogin(c, tc.method, tc.user, nonce, py[2], realm, cnonce, nc + ":" + cnonce + ":auth:" + py[1],
                                tc.sendHost ? tc.host : ""));
        if (accepted) {
            ASSERT_EQ(c.conn->fState, kConnLoggedIn);
            EXPECT_EQ(ProfileBytes(c, 7023), Padded20(py[0]));
            EXPECT_EQ(ProfileBytes(c, 7012), tc.user);
        } else {
            EXPECT_TRUE(Refused(c, 1035));
        }
    }
    EXPECT_TRUE(Logged("login of demo (method 12)"));
    EXPECT_TRUE(Logged("login of dave (method 13)"));
    EXPECT_TRUE(Logged("login refused for \"demo\" (method 12): wrong digest response, code 1035"));
    EXPECT_TRUE(Logged("login refused for \"demo\" (method 13): wrong digest response, code 1035"));
}

// Digest data that does not fit its algorithm, or that names a client nonce other than field 1014,
// or a mangled name whose Host holds a control byte: refused with 1035 and an escaped log line,
// although the response itself was made right for what was sent.
TEST_F(WebTest, DigestDataOfTheWrongFormIsRefused) {
    const std::string realm = "demo.example", nonce = "n0nce", cnonce = "cn0nce", nc = "00000001";
    struct Case {
        const char* what;
        int method;
        const char* alg;  // the algorithm the response and H(A2) are made with
        std::string host;
        std::string tailCnonce;  // the client nonce written in field 1015
        const char* logged;
    } cases[] = {
        {"SHA-1 digests under MD5-sess", 12, "sha1", "", cnonce, "digest data that does not fit MD5-sess"},
        {"MD5 digests under SHA1-sess", 13, "md5", "", cnonce, "digest data that does not fit SHA1-sess"},
        {"another client nonce", 12, "md5", "", "other", "digest data that does not fit MD5-sess"},
        {"a control byte in the Host", 12, "md5", std::string("demo\x01.example"), cnonce,
         "control bytes in the digest name \"demo\\x01.example\\demo\""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<std::string> py = PythonDigest(tc.alg, "demo", realm, "demo-pass", nonce, cnonce, nc, tc.host);
        ASSERT_EQ(py.size(), 3u);
        // The client stack sends a proof only for a response of its method's length: an SHA-1
        // response under MD5-sess is cut to 32 digits, an MD5 one under SHA1-sess padded to 40.
        std::string response = py[2];
        response.resize(tc.method == 12 ? 32 : 40, '0');
        Client c;
        ASSERT_TRUE(DigestLogin(c, tc.method, "demo", nonce, response, realm, cnonce,
                                nc + ":" + tc.tailCnonce + ":auth:" + py[1], tc.host));
        EXPECT_TRUE(Refused(c, 1035));
        EXPECT_TRUE(Logged(tc.logged)) << tc.logged;
    }
    // Nothing a refused login sent reached a log line unescaped.
    std::lock_guard<std::mutex> g(linesLock);
    for (const std::string& l : lines)
        for (char ch : l) EXPECT_FALSE(uint8_t(ch) < 0x20) << l;
}

// Proofs the client stack would not send, written on the wire: a proof of another length than
// 40 hexadecimal digits, and one that is not hexadecimal, get 1035 before anything is computed; a
// Digest login without the client nonce too. The connection stays usable for the next login.
TEST_F(WebTest, DigestProofsOfTheWrongLengthAreRefused) {
    struct Case {
        const char* what;
        std::string proof;
        bool withCnonce;
        const char* logged;
    } cases[] = {
        {"32 digits", std::string(32, 'a'), true, "digest proof of the wrong length"},
        {"41 digits", std::string(41, 'a'), true, "digest proof of the wrong length"},
        {"not hexadecimal", std::string(40, 'g'), true, "digest proof of the wrong length"},
        {"no client nonce", std::string(40, 'a'), false, "digest data that does not fit SHA1-sess"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TestClient t(server->Port());
        ASSERT_TRUE(t.Handshake(0x40));
        ASSERT_TRUE(t.Negotiate(kMGPCryptCAST));
        ASSERT_TRUE(t.ReadChallenge());
        t.SendField(-6, 1001, 122, "n0nce");
        t.SendField(-6, 1013, 122, "demo.example");
        if (tc.withCnonce) t.SendField(-6, 1014, 122, "cn");
        t.SendField(-6, 1015, 122, "00000001:cn:auth:" + std::string(40, '0'));
        t.SendField(-6, 1002, 122, tc.proof);
        tMGPMsg r{};
        ASSERT_TRUE(t.Login("demo", "", 13, 5, &r));
        EXPECT_EQ(R16(r, 0), 1035);
        EXPECT_TRUE(Logged(std::string("login refused for \"demo\" (method 13): ") + tc.logged)) << tc.logged;
        // A password login on the same connection still works.
        ASSERT_TRUE(t.Login("demo", "demo-pass", 0, 5, &r));
        EXPECT_EQ(R16(r, 0), 0);
    }
}

// A ticket logs in once, as the user who asked for it; the second use, a ticket past its lifetime,
// one expired by the control and one never handed out are refused with 1035, each with its reason.
TEST_F(WebTest, TicketLogsInOnceAndIsRefusedAfterwards) {
    Client demo;
    ASSERT_NO_FATAL_FAILURE(LogIn(demo, "demo", "demo-pass"));
    std::string ticket = Ticket(demo);
    ASSERT_EQ(ticket.size(), 32u);
    EXPECT_NE(Ticket(demo), ticket);  // every request hands out a new one
    ASSERT_NO_FATAL_FAILURE(ExpectOneLoginByTicket(ticket));
    EXPECT_TRUE(Logged("ticket already used (\"" + ticket + "\")"));

    // A lifetime of 0 seconds: the ticket is late at once.
    ASSERT_EQ(ControlLine(control, "ticket-seconds 0"), "ok");
    std::string late = Ticket(demo);
    ASSERT_FALSE(late.empty());
    Client third;
    ASSERT_TRUE(Start(third, "", "", 4, nullptr, nullptr, late.c_str()));
    EXPECT_TRUE(Refused(third, 1035));
    EXPECT_TRUE(Logged("ticket expired (\"" + late + "\")"));

    // Tickets of a long lifetime expired by the control: the unused ones are counted.
    ASSERT_EQ(ControlLine(control, "ticket-seconds 3600"), "ok");
    std::string a = Ticket(demo), b = Ticket(demo);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Unused and still good: a, b and the one asked for beside the first ticket.
    EXPECT_EQ(ControlLine(control, "tickets expire"), "ok 3");
    Client fourth;
    ASSERT_TRUE(Start(fourth, "", "", 4, nullptr, nullptr, b.c_str()));
    EXPECT_TRUE(Refused(fourth, 1035));
    EXPECT_TRUE(Logged("ticket expired (\"" + b + "\")"));

    Client fifth;
    ASSERT_TRUE(Start(fifth, "", "", 4, nullptr, nullptr, "00112233445566778899aabbccddeeff"));
    EXPECT_TRUE(Refused(fifth, 1035));
    EXPECT_TRUE(Logged("unknown ticket (\"00112233445566778899aabbccddeeff\")"));
    EXPECT_EQ(ControlLine(control, "ticket-seconds x"), "error ticket-seconds <seconds>");
    EXPECT_EQ(ControlLine(control, "tickets keep"), "error tickets expire");
}

// The tickets a login asked for end with it: once its connection is gone none of them logs anyone
// in, while the ticket of another login of the same user still does, once.
TEST_F(WebTest, TicketsEndWithTheLoginThatAskedForThem) {
    Client other;
    ASSERT_NO_FATAL_FAILURE(LogIn(other, "demo", "demo-pass"));
    std::string kept = Ticket(other);
    ASSERT_EQ(kept.size(), 32u);
    std::string first, second;
    {
        Client demo;
        ASSERT_NO_FATAL_FAILURE(LogIn(demo, "demo", "demo-pass"));
        first = Ticket(demo);
        second = Ticket(demo);
        ASSERT_EQ(first.size(), 32u);
        ASSERT_EQ(second.size(), 32u);
    }
    ASSERT_TRUE(PollUntil([&] { return Logged("2 unused login ticket(s) of the connection revoked"); }));
    for (const std::string& t : {first, second}) {
        Client late;
        ASSERT_TRUE(Start(late, "", "", 4, nullptr, nullptr, t.c_str()));
        EXPECT_TRUE(Refused(late, 1035)) << t;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectOneLoginByTicket(kept));
    // A ticket of the control belongs to no login: the end of one leaves it alone.
    std::string answer = ControlLine(control, "ticket demo");
    ASSERT_EQ(answer.substr(0, 3), "ok ");
    { Client passing; ASSERT_NO_FATAL_FAILURE(LogIn(passing, "demo", "demo-pass")); }
    ASSERT_NO_FATAL_FAILURE(ExpectOneLoginByTicket(answer.substr(3)));
}

// A ticket handed out by the control logs its user in once, like one a session asked for; an
// unknown user gets none.
TEST_F(WebTest, TheControlHandsOutTicketsOfAUser) {
    std::string answer = ControlLine(control, "ticket demo");
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    std::string ticket = answer.substr(3);
    ASSERT_EQ(ticket.size(), 32u);
    EXPECT_NE(ControlLine(control, "ticket demo"), answer);
    ASSERT_NO_FATAL_FAILURE(ExpectOneLoginByTicket(ticket));
    EXPECT_EQ(ControlLine(control, "ticket nobody-here"), "error ticket <user>: no such user");
    EXPECT_EQ(ControlLine(control, "ticket"), "error ticket <user>: no such user");
}

// The system profile of a web session: the names the store gives or the account's, the server's
// name, time zone and character set, the home pages' host and path, a 20-byte secret that differs
// from connection to connection, and the resource packages listed at the login.
TEST_F(WebTest, SystemProfileOfAWebSession) {
    Client dave, demo, again;
    ASSERT_NO_FATAL_FAILURE(LogIn(dave, "dave", "Dave-Pass-9"));
    ASSERT_NO_FATAL_FAILURE(LogIn(demo, "demo", "demo-pass"));
    ASSERT_NO_FATAL_FAILURE(LogIn(again, "demo", "demo-pass"));
    struct Case {
        Client* who;
        int16_t field;
        std::string bytes;
    } cases[] = {
        {&dave, 7001, "Dave"},
        {&dave, 7002, "M."},
        {&dave, 7003, "Walker"},
        {&dave, 7004, "Demo Site"},
        {&dave, 7008, "4"},
        {&dave, 7012, "dave"},
        {&dave, 7018, "0"},
        {&demo, 7001, "demo"},
        {&demo, 7003, "Demo Site"},
        {&demo, 7004, "Demo Site"},
        {&demo, 7013, "demo.example:8080"},
        {&demo, 7014, "~demo"},
    };
    for (const Case& tc : cases) EXPECT_EQ(ProfileBytes(*tc.who, tc.field), tc.bytes) << tc.field;
    std::string secret = ProfileBytes(demo, 7023);
    EXPECT_EQ(secret.size(), 20u);
    EXPECT_NE(secret, ProfileBytes(again, 7023));
    EXPECT_EQ(ProfileBytes(dave, 7041, 0), "<missing>");
    struct Package {
        int32_t index;
        std::string name;
        uint32_t version;
    } packages[] = {{0, "demo-skin", 258}, {1, "demo-strings", 3}};
    for (const Package& p : packages) {
        std::string v = ProfileBytes(demo, 7041, p.index);
        ASSERT_EQ(v.size(), 68u) << p.name;
        EXPECT_EQ(v.substr(0, p.name.size()), p.name);
        EXPECT_EQ(v.substr(p.name.size(), 64 - p.name.size()), std::string(64 - p.name.size(), '\0'));
        EXPECT_EQ(v.substr(64), std::string({char(p.version >> 24), char(p.version >> 16), char(p.version >> 8),
                                             char(p.version)}));
    }
}

// A pooled login that serves a client at another address sends that address (the login address
// record on the system profile: one short field record 1008, no block head). The core server
// takes it without an answer: a refusal would be read as the reply to the connection's next
// request.
TEST_F(WebTest, ALoginAddressAfterTheLoginIsTakenWithoutAnAnswer) {
    Client demo;
    ASSERT_NO_FATAL_FAILURE(LogIn(demo, "demo", "demo-pass"));
    for (const char* address : {"10.9.8.7", "192.0.2.200", "2001:db8::1"}) {
        uint8_t counted[64] = {uint8_t(strlen(address))};
        memcpy(counted + 1, address, strlen(address));
        demo.conn->SendLoginAddress(counted, false);
    }
    // The next request is answered as its own.
    EXPECT_FALSE(Ticket(demo).empty());
    EXPECT_EQ(ProfileBytes(demo, 7012), "demo");
    EXPECT_FALSE(Logged("field block refused")) << "the login address was taken for a field block";
    EXPECT_TRUE(demo.conn->errors.empty()) << demo.conn->errors.front();
    EXPECT_EQ(demo.conn->fState, kConnLoggedIn);
}

// The site publishing address of an object in a site folder of "WWW": the folder's name as the host
// with the HTTP port of form 84, then the path below it; an object outside every site has none.
TEST_F(WebTest, SitePublishingAddress) {
    Client gw;
    ASSERT_NO_FATAL_FAILURE(LogIn(gw, "zaruvevu", "Gate-Way-1"));
    struct Case {
        const char* path;
        std::string url;
    } cases[] = {
        {"/1:17|demo.example|docs|guide.txt", "http://demo.example:8080/docs/guide.txt"},
        {"/1:17|files.demo.example|notes.txt", "http://files.demo.example:8080/notes.txt"},
        {"/1:17|demo.example", "http://demo.example:8080/"},
        {"/1:12|Filters", ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.path);
        stacktest::Ref o(new CInetObject(gw.conn, -1, nullptr));
        uint8_t elements[512];
        PathToElementList(tc.path, elements, sizeof elements);
        o->DoObjOpenPath(elements, nullptr, nullptr, nullptr, 0);
        ASSERT_TRUE(WaitReady(o.p));
        o->ObjUpdate(8084, 0, nullptr, 0, 110);
        FieldValue* v = nullptr;
        ASSERT_TRUE(PollUntil([&] {
            v = FindFieldValue(&o->Fields, 8084, -1);
            if (!v) v = FindFieldValue(&o->Fields, 8084, 0);
            return v != nullptr;
        }));
        EXPECT_EQ(ValueText(v), tc.url);
    }
}

// Web addresses of the web server: the web-publishing area ("WWW" of the configuration folder),
// the site, its language (which reaches the site's own tree) and names in any letter case; a
// user's published pages by "~name"; names that look like climbing name nothing.
TEST_F(WebTest, WebAddressesReachTheSiteTree) {
    Client gw;
    ASSERT_NO_FATAL_FAILURE(LogIn(gw, "zaruvevu", "Gate-Way-1"));
    struct Case {
        const char* path;
        const char* name;  // null: the open fails; "": a folder
    } cases[] = {
        {"/1:12|WWW|DEMO.EXAMPLE|EN", ""},
        {"/1:12|WWW|DEMO.EXAMPLE|EN|INDEX.HTML", "index.html"},
        {"/1:12|WWW|DEMO.EXAMPLE|EN|README.TXT", "readme.txt"},
        {"/1:12|WWW|DEMO.EXAMPLE|EN|DOCS|GUIDE.TXT", "guide.txt"},
        {"/1:12|WWW|FILES.DEMO.EXAMPLE|EN|NOTES.TXT", "notes.txt"},
        {"/1:12|WWW|DEMO.EXAMPLE|EN|SITE PREFERENCES", nullptr},  // the language folder's own entries stay out
        {"/1:12|WWW|DEMO.EXAMPLE|EN|..|..", nullptr},
        {"/1:12|WWW|DEMO.EXAMPLE|EN|NO SUCH FILE", nullptr},
        {"~DEMO|INDEX.HTML", "index.html"},
        {"~demo", ""},
        {"~NOBODY|INDEX.HTML", nullptr},
        // (objects not opened above: an object open already is answered as a duplicate)
        {"__WWW|LOGO.PNG", "logo.png"},
        {"__WWW|DOCS|INDEX.HTML", "index.html"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.path);
        stacktest::Ref o(new CInetObject(gw.conn, -1, nullptr));
        uint8_t elements[512];
        PathToElementList(tc.path, elements, sizeof elements);
        o->DoObjOpenPath(elements, nullptr, nullptr, nullptr, 0);
        bool ready = WaitReady(o.p);
        EXPECT_EQ(ready, tc.name != nullptr);
        if (ready && tc.name && *tc.name) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(o->fOwnItem.name + 1), o->fOwnItem.name[0]), tc.name);
        } else if (ready && tc.name) {
            EXPECT_EQ(o->fObjType, 2);
        }
    }
}

// What a user's published pages hold opens by its place in them, as the web server opens a
// folder's home page by its index, although the pages lie outside the opener's desktop.
TEST_F(WebTest, PublishedPagesOpenTheirEntries) {
    Client gw;
    ASSERT_NO_FATAL_FAILURE(LogIn(gw, "zaruvevu", "Gate-Way-1"));
    stacktest::Ref home(new CInetObject(gw.conn, -1, nullptr));
    uint8_t elements[64];
    PathToElementList("~DEMO", elements, sizeof elements);
    home->DoObjOpenPath(elements, nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WaitReady(home.p));
    stacktest::Ref page(new CInetObject(gw.conn, home->ObjID, nullptr));
    page->DoObjOpenItem(home->ObjID, 0);
    ASSERT_TRUE(WaitReady(page.p));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(page->fOwnItem.name + 1), page->fOwnItem.name[0]), "index.html");
    stacktest::Ref none(new CInetObject(gw.conn, home->ObjID, nullptr));
    none->DoObjOpenItem(home->ObjID, 5);
    EXPECT_FALSE(WaitReady(none.p));
}

// User lists name the store's users (not the public account) whose names hold the key; who is
// online lists one row per logged-in connection, who is present the connections that hold the
// object open; a dropped user's connections leave the list.
TEST_F(WebTest, UserListsWhoIsOnlineAndWhoIsPresent) {
    Client demo, bob, alice;
    ASSERT_NO_FATAL_FAILURE(LogIn(demo, "demo", "demo-pass"));
    ASSERT_NO_FATAL_FAILURE(LogIn(bob, "bob", "Builder42"));
    ASSERT_NO_FATAL_FAILURE(LogIn(alice, "alice", "Wonder1and"));
    // The seed's users (in name order).
    struct ListCase {
        std::string key;
        std::vector<std::string> names;
    } lists[] = {
        {"", {"alice", "bob", "carol", "dave", "demo", "zaruvevu"}},
        {"A", {"alice", "carol", "dave", "zaruvevu"}},
        {"nobody", {}},
    };
    // A new user list, asked for and waited on as the session layer asks for one.
    for (const ListCase& tc : lists) {
        SCOPED_TRACE("key \"" + tc.key + "\"");
        stacktest::Ref list(new CInetObject(demo.conn, -1, nullptr));
        std::memset(&list->ReqData, 0, sizeof list->ReqData);
        uint8_t* r = list->ReqData.record;
        r[2] = 5;
        ZPStore16(r + 4, 4);
        r[6] = uint8_t(tc.key.size());
        std::memcpy(r + 7, tc.key.data(), tc.key.size());
        list->ReqData.cls = 41;
        list->State = {kObjNotOpen, 0, -1};
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        std::memcpy(rec, r, sizeof list->ReqData.record);
        ASSERT_EQ(static_cast<CMGServObject*>(list.p)->Send(41, rec), 0);
        ASSERT_TRUE(WaitReady(list.p));
        EXPECT_EQ(list->fObjType, 9);
        std::vector<std::string> names = RowNames(list.p);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, tc.names);
    }
    auto online = [&](Client& asker, const char* key) {
        stacktest::Ref list(new CInetObject(asker.conn, -1, nullptr));
        std::vector<uint8_t> k{uint8_t(strlen(key))};
        k.insert(k.end(), key, key + strlen(key));
        EXPECT_EQ(list->DoObjWhosOnline(strlen(key) ? k.data() : nullptr, 3), 0);
        EXPECT_TRUE(WaitReady(list.p));
        std::vector<std::string> names = RowNames(list.p);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(online(demo, ""), (std::vector<std::string>{"alice", "bob", "demo"}));
    EXPECT_EQ(online(bob, "o"), (std::vector<std::string>{"bob", "demo"}));
    // The demo mailbox open on two connections of demo, alice's own on hers.
    Client demo2;
    ASSERT_NO_FATAL_FAILURE(LogIn(demo2, "demo", "demo-pass"));
    auto mailbox = [&](Client& c) {
        auto box = std::make_unique<stacktest::Ref>(new CInetObject(c.conn, 1, nullptr));
        (*box)->DoObjOpenItem(1, 1);
        EXPECT_TRUE(WaitReady(box->p));
        return box;
    };
    auto demoBox = mailbox(demo), demo2Box = mailbox(demo2), aliceBox = mailbox(alice);
    auto present = [&](Client& asker, int16_t objID) {
        stacktest::Ref list(new CInetObject(asker.conn, -1, nullptr));
        EXPECT_EQ(list->DoObjWhosPresent(objID, nullptr, 5), 0);
        EXPECT_TRUE(WaitReady(list.p));
        std::vector<std::string> names = RowNames(list.p);
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(present(demo, (*demoBox)->ObjID), (std::vector<std::string>{"demo", "demo"}));
    EXPECT_EQ(present(alice, (*aliceBox)->ObjID), (std::vector<std::string>{"alice"}));
    EXPECT_EQ(online(demo2, "b"), (std::vector<std::string>{"bob"}));
    EXPECT_EQ(online(alice, ""), (std::vector<std::string>{"alice", "bob", "demo", "demo"}));
    // Bob's connections are dropped by the control: he is no longer online. (A question asked
    // before on the same connection is answered from the list already open: another key.)
    EXPECT_EQ(ControlLine(control, "drop bob"), "ok 1");
    EXPECT_TRUE(PollUntil([&] { return bob.conn->fState != kConnLoggedIn; }));
    EXPECT_EQ(online(alice, "b"), (std::vector<std::string>{}));
    EXPECT_EQ(online(alice, "o"), (std::vector<std::string>{"demo", "demo"}));
    EXPECT_EQ(ControlLine(control, "drop nobody"), "ok 0");
}

// An access-log record as the web server sends it on the gateway's monitor object: data type
// 3000, the length word (last-block bit, the line's length plus 2), the word 107 big-endian, the
// line and its NUL.
void SendAccessLog(gwlink::Gateway* gw, int16_t monitor, const std::string& line, uint16_t claimed = 0) {
    uint8_t rec[kMGPRecvRecord] = {0};
    gwlink::Put16(rec, uint16_t(monitor));
    gwlink::Put16(rec + 2, 3000);
    gwlink::Put16(rec + 8, uint16_t(0x8000 | (claimed ? claimed : line.size() + 2)));
    rec[10] = 0;
    rec[11] = 107;
    std::memcpy(rec + 12, line.data(), line.size());
    // Sent with its own length, as the gateway link sends monitor packets.
    gw->Sent(gw->SendIndexedVia(gw->fSession, 8, rec, int(12 + line.size() + 1), false));
}

// "monitor-log N" gives the last N monitor packets of the gateway accounts as text lines: the
// access-log records as their lines (control bytes and backslashes escaped), other packets by type
// and bytes; the last 1,000 are kept.
TEST_F(WebTest, MonitorLogKeepsTheLastPackets) {
    auto* gw = new gwlink::Gateway;
    struct Owner {
        gwlink::Gateway* gw;
        ~Owner() {
            gw->fDropOnDestroy = true;
            DestroyConnObject(gw, nullptr);
        }
    } owner{gw};
    gw->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
    std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                       "\nMGP2=1\nMGPENCRYPT=1\n";
    ASSERT_EQ(gw->LoadSettingsText("USERID = zaruvevu\rPASSWORD = Gate-Way-1\r", prof.c_str(), 8), 0);
    ASSERT_EQ(gw->ConnectEx(0, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(PollUntil([&] { return Logged("the gateway opened its monitor object as 28"); }));
    EXPECT_EQ(ControlLine(control, "monitor-log 5"), "ok 0");
    const std::string lines[] = {
        "127.0.0.1 - - [14/Dec/2026:15:00:00 +0000] \"GET /index.html HTTP/1.1\" 200 512",
        "127.0.0.1\tdemo\tGET\tdemo.example\t/readme.txt\tcurl/8.0\t",
        "127.0.0.1 - bell\x07\\user [14/Dec/2026:15:00:01 +0000] \"GET / HTTP/1.1\" 404 90",
    };
    for (const std::string& l : lines) SendAccessLog(gw, 28, l);
    ASSERT_TRUE(PollUntil([&] { return server->MonitorPackets() == 3; }));
    EXPECT_EQ(ControlLine(control, "monitor-log 2"),
              "ok 2\tzaruvevu: 127.0.0.1\\x09demo\\x09GET\\x09demo.example\\x09/readme.txt\\x09curl/8.0\\x09"
              "\tzaruvevu: 127.0.0.1 - bell\\x07\\x5Cuser [14/Dec/2026:15:00:01 +0000] \"GET / HTTP/1.1\" 404 90");
    EXPECT_EQ(ControlLine(control, "monitor-log 10").substr(0, 5), "ok 3\t");
    // Another kind of packet: its type and bytes.
    uint8_t rec[kMGPRecvRecord] = {0};
    gwlink::Put16(rec, 28);
    gwlink::Put16(rec + 2, 3002);
    gwlink::Put16(rec + 8, 0x8000 | 3);
    std::memcpy(rec + 10, "a\tb", 3);
    gw->Sent(gw->SendVia(gw->fSession, 8, rec, false));
    ASSERT_TRUE(PollUntil([&] { return server->MonitorPackets() == 4; }));
    EXPECT_EQ(ControlLine(control, "monitor-log 1"), "ok 1\tzaruvevu: type 3002 610962");
    // An event record of the gateway (3002) and a notice (3003) carry their text like an
    // access-log record: shown as text.
    const std::string event = "mx.example\t192.0.2.7\ta@b.example\tVirus\tEicar\x01";
    std::memset(rec, 0, sizeof rec);
    gwlink::Put16(rec, 28);
    gwlink::Put16(rec + 2, 3002);
    gwlink::Put16(rec + 8, uint16_t(0x8000 | (event.size() + 2)));
    rec[11] = 107;  // big-endian, as the gateway writes it
    std::memcpy(rec + 12, event.data(), event.size());
    gw->Sent(gw->SendVia(gw->fSession, 8, rec, false));
    gwlink::Put16(rec + 2, 3003);
    gw->Sent(gw->SendVia(gw->fSession, 8, rec, false));
    ASSERT_TRUE(PollUntil([&] { return server->MonitorPackets() == 6; }));
    EXPECT_EQ(ControlLine(control, "monitor-log 2"),
              "ok 2\tzaruvevu: event mx.example\\x09192.0.2.7\\x09a@b.example\\x09Virus\\x09Eicar\\x01"
              "\tzaruvevu: notice mx.example\\x09192.0.2.7\\x09a@b.example\\x09Virus\\x09Eicar\\x01");
    // The last 1,000 are kept.
    for (int i = 0; i < 1005; i++) SendAccessLog(gw, 28, "line " + std::to_string(i));
    ASSERT_TRUE(PollUntil([&] { return server->MonitorPackets() == 1011; }, 20));
    std::string all = ControlLine(control, "monitor-log 5000");
    EXPECT_EQ(all.substr(0, 9), "ok 1000\tz");
    EXPECT_NE(all.find("\tzaruvevu: line 5\t"), std::string::npos);
    EXPECT_EQ(all.find("\tzaruvevu: line 4\t"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 20), "\tzaruvevu: line 1004");
    EXPECT_TRUE(gw->errors.empty());
    EXPECT_EQ(ControlLine(control, "monitor-log x"), "error monitor-log <count>");
}

// A monitor packet whose length word claims more data than its record holds (the client stack
// never sends one; written here on the wire) ends the connection at the link: nothing of it is
// counted or kept, the packets before it stay.
TEST_F(WebTest, MonitorPacketClaimingMoreThanItHoldsIsRefused) {
    TestClient t(server->Port());
    ASSERT_TRUE(t.Handshake(0x40));
    ASSERT_TRUE(t.Negotiate(kMGPCryptCAST));
    ASSERT_TRUE(t.ReadChallenge());
    tMGPMsg r{};
    ASSERT_TRUE(t.Login("zaruvevu", "Gate-Way-1", 0, 5, &r));
    ASSERT_EQ(R16(r, 0), 0);
    // The server opens the gateway's desktop, mailbox (class 63) and monitor (class 7): answered
    // in the open-reply layout with the object type and the ObjID given. This client sends them
    // through the request codec, which turns the words of the request layout: the answer's words
    // are written so that they arrive as the reply layout has them.
    auto swapped = [](uint16_t v) { return uint16_t(v << 8 | v >> 8); };
    for (int answered = 0; answered < 3;) {
        int cls = 0;
        bool reply = false;
        tMGPMsg q{};
        ASSERT_TRUE(t.Receive(&cls, &reply, &q));
        if (cls != 63 && cls != 7) continue;
        tMGPMsg a{};
        if (cls == 63) {
            const bool desktop = int16_t(R16(q, 0)) == 10;
            a.b[10] = uint8_t(desktop ? 0 : 24);
            W16(a, 12, swapped(desktop ? 10 : 27));
        } else {
            a.b[3] = 36;
            W16(a, 4, 28);
        }
        t.Send(cls, a);
        answered++;
    }
    ASSERT_TRUE(PollUntil([&] { return Logged("the gateway opened its monitor object as 28"); }));
    auto packet = [&](const std::string& line, uint16_t claimed) {
        tMGPMsg rec{};
        W16(rec, 0, 28);
        W16(rec, 2, 3000);
        W16(rec, 8, uint16_t(0x8000 | (line.size() + 2)));
        rec.b[11] = 107;
        std::memcpy(rec.b + 12, line.data(), line.size());
        tMGPMsg body{};
        int len = 0;
        MGPEncodeRequest(8, &rec, &body, &len, t.serverVersion);
        if (claimed) {
            // The length word as the codec wrote it (in either order), raised to the claim.
            const bool bigEndian = body.b[8] == 0x80;
            const uint16_t w = uint16_t(0x8000 | claimed);
            body.b[8] = uint8_t(bigEndian ? w >> 8 : w);
            body.b[9] = uint8_t(bigEndian ? w : w >> 8);
        }
        t.SendBody(8, body.b, len);
    };
    packet("a line of its own size", 0);
    ASSERT_TRUE(PollUntil([&] { return server->MonitorPackets() == 1; }));
    packet("claims too much", 600);
    EXPECT_TRUE(t.SessionEnded());
    EXPECT_TRUE(Logged("connection ends: malformed body of class 8 (1019)"));
    EXPECT_EQ(server->MonitorPackets(), 1);
    EXPECT_EQ(ControlLine(control, "monitor-log 5"), "ok 1\tzaruvevu: a line of its own size");
}

// A rule document changed through the control gets its new body and a new stamp; the gateway's
// connection is told. A name that is no document of the configuration folder is refused.
TEST_F(WebTest, RuleDocumentChangeMovesItsStamp) {
    std::optional<int64_t> doc = store.FindChildByName(102, "HeaderMatch");
    ASSERT_TRUE(doc);
    const uint32_t before = store.ModStamp(*doc);
    EXPECT_EQ(ControlLine(control, "rule HeaderMatch|*: set allowhttptrace 1\\n"), "ok " + std::to_string(*doc));
    EXPECT_EQ(store.Data(*doc, 6).value_or("<none>"), "*: set allowhttptrace 1\r\n");
    EXPECT_GT(store.ModStamp(*doc), before);
    EXPECT_TRUE(Logged("rule document \"HeaderMatch\" (" + std::to_string(*doc) + ") changed"));
    EXPECT_EQ(ControlLine(control, "rule OAuth Services|*\\tx\\tkey\\tsecret"), "ok 154");
    EXPECT_EQ(store.Data(154, 6).value_or("<none>"), "*\tx\tkey\tsecret");
    EXPECT_EQ(ControlLine(control, "rule Filters|x"), "error rule <document name>|<text>: no such document");
    EXPECT_EQ(ControlLine(control, "rule No Such|x"), "error rule <document name>|<text>: no such document");
}

}  // namespace webtest
