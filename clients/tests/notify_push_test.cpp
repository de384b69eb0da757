// The push service: which agent each notice goes to, the agents the certificate items make on
// every application of the configuration, and an Apple agent against the python3-h2 stand-in of
// Apple's service over TLS that requires the app's client certificate (scripted answers against
// done, retry or drop; bad notices; a flood of notices; refused handshakes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clients/notify_push.h"
#include "console_capture.h"
#include "dns_testkit.h"
#include "push_standin.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "tls_testkit.h"
#include "zr_temp_dir.h"

namespace {

const char* const kApp = "com.kestrove.appstore.test";

std::string PushHex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += std::string{d[c >> 4], d[c & 15]};
    return o;
}

void SetText(MLItem* m, uint16_t id, const std::string& text) {
    if (text.size() < 256) {
        std::string v = char(uint8_t(text.size())) + text;
        MLItem::SetFieldData(m, id, 0, v.data(), v.size());
    } else {
        MLItem::SetFieldData(m, id, 100, text.data(), text.size());
    }
}

struct NoticeFields {
    NoticeFields(std::string a, std::string t, std::string n = "Demo User", std::string s = "Lunch?", std::string b = "")
        : appId(std::move(a)), token(std::move(t)), name(std::move(n)), subject(std::move(s)), besHost(std::move(b)) {}
    std::string appId, token, name, subject, besHost;
    int32_t unread = 1;
};

MLItem Notice(const NoticeFields& f) {
    MLItem m;
    if (!f.token.empty()) MLItem::SetFieldData(&m, kPushFieldToken, 122, f.token.data(), f.token.size());
    if (!f.appId.empty()) SetText(&m, kPushFieldAppID, f.appId);
    if (!f.name.empty()) SetText(&m, kPushFieldObjectName, f.name);
    if (!f.subject.empty()) SetText(&m, kPushFieldSubject, f.subject);
    if (!f.besHost.empty()) SetText(&m, kPushFieldBESHost, f.besHost);
    MLItem::SetFieldLong(&m, kPushFieldUnread, f.unread);
    return m;
}

// kind, name, host, port and TLS of an agent ('' for an empty text, - for none).
std::string Describe(const CNotifyPush* a) {
    auto text = [](const std::optional<std::string>& s) { return !s ? std::string("-") : s->empty() ? "''" : *s; };
    return std::to_string(a->Kind()) + " " + text(a->Name()) + " " + text(a->Host()) + " " + std::to_string(a->Port()) +
           " " + (a->TLS() ? "1" : "0");
}

std::string Agents() {
    std::vector<std::string> all;
    for (CNotifyPush* a = FirstPushAgent(); a; a = a->Next()) all.push_back(Describe(a));
    std::sort(all.begin(), all.end());
    std::string s;
    for (const std::string& a : all) s += (s.empty() ? "" : "; ") + a;
    return s;
}

struct Cert {
    std::string name;
    bool data;
};

class PushTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = GetPushSettings();
        savedLevel = gLogModules[kLogNotify].level;
        TCPConnInit(nullptr);
        PushSettings s;
        s.apnsHost = "127.0.0.1";
        s.apnsPort = 9;  // nothing listens: an agent that tries to connect fails at once
        s.bisServer = "https://bis.example";
        s.androidServer = "https://android.example/send";
        s.h2.answerMillis = 20000;
        SetPushSettings(s);
        SetNotifyPushRunning(true);
        Certificates({{kApp, true}});
    }
    void TearDown() override {
        SetPushSettings(saved);
        SetNotifyPushRunning(false);
        gLogModules[kLogNotify].level = savedLevel;
        ClearCfgCertItems();
        InitCAStore();
        TCPConnEnd();
    }
    // The configuration's certificate items: an authority, and each push item with the app's
    // certificate and key when it holds data.
    static void Certificates(const std::vector<Cert>& certs) {
        tls::PKI& pki = tls::Shared();
        ClearCfgCertItems();
        SetCfgCertItem("ca.push-test", pki.caPem.data(), pki.caPem.size());
        for (const Cert& c : certs) SetCfgCertItem(c.name.c_str(), c.data ? pki.clientItem.data() : "", c.data ? pki.clientItem.size() : 0);
        InitCAStore();
    }
    // Runs body in the kernel with the service dispatcher running; every agent is shut down after.
    static void InService(const std::function<void()>& body) {
        pushtest::RunInPushService(body);
    }
    PushSettings saved;
    int32_t savedLevel = 0;
};

// ---- which agent a notice goes to ---------------------------------------------------------------

struct DispatchCase {
    const char* name;
    std::vector<Cert> certs;
    NoticeFields notice;
    int disabledKind;  // 0: none
    bool serviceOn;
    const char* agent;  // the agent that holds the notice afterwards, or "dropped"
};

std::ostream& operator<<(std::ostream& o, const DispatchCase& c) { return o << c.name; }

const std::string kPushToken(32, '\x5a');

const DispatchCase kDispatch[] = {
    {"AppleGoesToTheAgentOfItsCertificate", {{kApp, true}}, {kApp, kPushToken}, 0, true, "1 com.kestrove.appstore.test 127.0.0.1 9 1"},
    {"AppleAppIdMatchesIgnoringCase", {{kApp, true}}, {"com.kestrove.appstore.TEST", kPushToken}, 0, true,
     "1 com.kestrove.appstore.test 127.0.0.1 9 1"},
    {"AppleWithoutAnAgentOfItsCertificateIsDropped", {{kApp, true}}, {"com.kestrove.appstore.other", kPushToken}, 0, true, "dropped"},
    {"AppleCertificateWithoutDataTakesNoNotice", {{kApp, false}}, {kApp, kPushToken}, 0, true, "dropped"},
    {"UnknownBundleIdIsDropped", {{kApp, true}}, {"org.example.mail", kPushToken}, 0, true, "dropped"},
    {"NoticeWithoutAppIdIsDropped", {{kApp, true}}, {"", kPushToken}, 0, true, "dropped"},
    {"AndroidMakesAnAgentOnDemand", {{kApp, true}}, {"com.kestrove.android.demo", "fcm-token"}, 0, true,
     "3 '' https://android.example/send 443 0"},
    {"WindowsPhoneMakesAnAgentForItsAppId", {{kApp, true}}, {"com.kestrove.winappstore.demo", "http://ch.example/x"}, 0, true,
     "4 '' com.kestrove.winappstore.demo 80 0"},
    {"BlackBerryBESTakesTheAgentOfItsCertificate", {{"com.kestrove.bb.Mail", false}},
     {"com.kestrove.bb.Mail.BES:3101", "\x21\x00\x00\x0a", "Demo", "Hi", "bes.example"}, 0, true,
     "2 com.kestrove.bb.Mail bes.example 8080 0"},
    // Named by the app id before its ':' when a certificate item of that name exists.
    {"BlackBerryBISMakesATLSAgent", {{"com.kestrove.bb.Mail.BIS", false}}, {"com.kestrove.bb.Mail.BIS:3101", "\x21"}, 0, true,
     "2 com.kestrove.bb.Mail.BIS https://bis.example 443 1"},
    {"BlackBerryNameWithADotIsDropped", {{kApp, true}}, {"com.kestrove.bb.My.Mail.BES:3101", "\x21", "D", "S", "bes.example"},
     0, true, "dropped"},
    {"BlackBerryBESWithoutItsHostIsDropped", {{kApp, true}}, {"com.kestrove.bb.Mail.BES:3101", "\x21"}, 0, true, "dropped"},
    {"DisabledKindIsDropped", {{kApp, true}}, {"com.kestrove.android.demo", "fcm-token"}, kPushAndroid, true, "dropped"},
    {"NoticesWhileTheServiceIsOffAreDropped", {{kApp, true}}, {kApp, kPushToken}, 0, false, "dropped"},
};

class DispatchTable : public PushTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, TheNoticeGoesToItsAgent) {
    const DispatchCase& c = GetParam();
    Certificates(c.certs);
    PushSettings s = GetPushSettings();
    if (c.disabledKind) s.disabled[c.disabledKind] = true;
    SetPushSettings(s);
    std::string got;
    InService([&] {
        (void)LoadSSLCertificates("127.0.0.1");
        SetNotifyPushRunning(c.serviceOn);
        MLItem notice = Notice(c.notice);
        HandleNewNotify(&notice);
        got = "dropped";
        for (CNotifyPush* a = FirstPushAgent(); a; a = a->Next())
            if (a->Queued() == 1) got = Describe(a);
    });
    EXPECT_EQ(got, c.agent);
}

INSTANTIATE_TEST_SUITE_P(Notices, DispatchTable, ::testing::ValuesIn(kDispatch),
                         [](const ::testing::TestParamInfo<DispatchCase>& i) { return std::string(i.param.name); });

// Kinds made on demand are made once: the second notice finds the first one's agent.
TEST_F(PushTest, OnDemandAgentsAreMadeOnce) {
    InService([] {
        for (int i = 0; i < 3; i++) {
            MLItem a = Notice({"com.kestrove.android.demo", "fcm-" + std::to_string(i)});
            MLItem w = Notice({"com.kestrove.winappstore.demo", "http://ch.example/" + std::to_string(i)});
            HandleNewNotify(&a);
            HandleNewNotify(&w);
        }
        EXPECT_EQ(PushAgentCount(), 2u);
        EXPECT_EQ(Agents(), "3 '' https://android.example/send 443 0; 4 '' com.kestrove.winappstore.demo 80 0");
    });
}

// ---- the agents of the certificate items ---------------------------------------------------------

struct LoadCase {
    const char* name;
    std::vector<Cert> first, second;  // the items of two applications of the configuration
    int disabledKind;
    ZPErr rc;  // of both applications
    const char* agents;
    std::vector<const char*> logged;
};

std::ostream& operator<<(std::ostream& o, const LoadCase& c) { return o << c.name; }

std::vector<Cert> Androids(int n) {
    std::vector<Cert> v;
    for (int i = 0; i < n; i++) v.push_back({"com.kestrove.android.n" + std::to_string(i), true});
    return v;
}

const LoadCase kLoads[] = {
    {"AppleCertificateMakesOneAgentAndARefreshNoSecond", {{kApp, true}}, {{kApp, true}}, 0, 0,
     "1 com.kestrove.appstore.test 127.0.0.1 9 1", {"Created Push Agent for com.kestrove.appstore.test at: 127.0.0.1 on port: 9"}},
    {"ElevenCertificatesMakeTen", Androids(11), Androids(11), 0, 0, nullptr,
     {"LoadSSLCertificates: too many certificates", "LoadSSLCertificates: not all certificate services loaded"}},
    {"NoPushCertificateIsAnError", {{"server", true}}, {{"server", true}}, 0, 1002, "", {"LoadSSLCertificates: no certificates found"}},
    {"DisabledKindMakesNoAgentOnAnyRefresh", {{kApp, true}}, {{kApp, true}}, kPushApple, 0, "", {}},
    {"CertificateThatLosesItsDataKeepsItsOneAgent", {{kApp, true}}, {{kApp, false}}, 0, 0,
     "1 com.kestrove.appstore.test 127.0.0.1 9 0", {}},
    {"OtherItemsAreNotPushServices", {{"server", true}, {"com.kestrove.bb.Mail", false}}, {{"server", true}, {"com.kestrove.bb.Mail", false}},
     0, 0, "2 com.kestrove.bb.Mail - 0 0", {}},
};

class LoadTable : public PushTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, AgentsOfTheCertificateItems) {
    const LoadCase& c = GetParam();
    PushSettings s = GetPushSettings();
    if (c.disabledKind) s.disabled[c.disabledKind] = true;
    SetPushSettings(s);
    ConsoleCapture log;
    gLogModules[kLogNotify].level = 1;
    std::string agents;
    size_t count = 0;
    ZPErr rc1 = -1, rc2 = -1;
    InService([&] {
        Certificates(c.first);
        rc1 = LoadSSLCertificates("127.0.0.1");
        Certificates(c.second);
        rc2 = LoadSSLCertificates("127.0.0.1");
        agents = Agents();
        count = PushAgentCount();
    });
    EXPECT_EQ(rc1, c.rc);
    EXPECT_EQ(rc2, c.rc);
    if (c.agents) EXPECT_EQ(agents, c.agents);
    else EXPECT_EQ(count, size_t(kPushMaxCertificateAgents));
    const std::string text = log.Text();
    for (const char* line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Certificates, LoadTable, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// 10,000 notices at once fill the queue to its bound; the next ones are dropped, and the agent's
// copies are trimmed to what each notice holds.
TEST_F(PushTest, AFloodOfNoticesIsBounded) {
    ConsoleCapture log;
    InService([] {
        ASSERT_EQ(LoadSSLCertificates("127.0.0.1"), 0);
        CNotifyPush* a = FirstPushAgent();
        ASSERT_NE(a, nullptr);
        for (int i = 0; i < 10100; i++) {
            MLItem n = Notice({kApp, kPushToken, "Sender " + std::to_string(i)});
            HandleNewNotify(&n);
        }
        EXPECT_EQ(a->Queued(), GetPushSettings().queueLimit);
        EXPECT_EQ(a->Count().queueFull, 100u);
        // The agent cannot reach its server: it backs off and keeps every item.
        ZPTaskYieldMillis(50, false);
        EXPECT_EQ(a->Queued(), GetPushSettings().queueLimit);
        EXPECT_EQ(a->Count().retried, 0u);
    });
    EXPECT_NE(log.Text().find("Push queue of com.kestrove.appstore.test is full (10000 items)"), std::string::npos);
}

// ---- an Apple agent against the stand-in ---------------------------------------------------------

// The python3-h2 stand-in of Apple's service, with the test authority's server certificate, and
// requiring the app's client certificate.
class StandIn {
  public:
    explicit StandIn(bool stranger = false) : dir_("apnsstandin") {
        tls::PKI& pki = tls::Shared();
        tls::WriteFile(dir_ / "server.pem", stranger ? pki.strangerPem + pki.strangerKeyPem : pki.serverPem + pki.serverKeyPem);
        tls::WriteFile(dir_ / "client.pem", tls::CertPem(pki.client));
        tls::WriteFile(dir_ / "script.txt", "");
        ok_ = child_.Start({"/usr/bin/python3", ZR_SOURCE_DIR "/clients/tests/apns_standin.py", "--cert", dir_ / "server.pem",
                            "--client-cert", dir_ / "client.pem", "--port-file", dir_ / "port", "--record", dir_ / "record",
                            "--script", dir_ / "script.txt"},
                           nullptr);
        for (int i = 0; ok_ && i < 6000 && port_ == 0; i++) {
            std::ifstream f(dir_ / "port");
            if (!(f >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    uint16_t Port() const { return port_; }
    // Answers for the next requests, one a line.
    void Script(const std::vector<std::string>& answers) {
        std::ofstream f(dir_ / "script.txt", std::ios::app);
        for (const std::string& a : answers) f << a << "\n";
    }
    // The record's lines (one JSON object each) that hold the text.
    std::vector<std::string> Records(const std::string& text = "") const {
        std::ifstream f(dir_ / "record");
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    static int Conn(const std::string& record) { return std::atoi(record.c_str() + record.find("\"conn\": ") + 8); }

  private:
    zrtest::TempDir dir_;
    dk::Child child_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

class StandInTest : public PushTest {
  protected:
    void SetUp() override {
        PushTest::SetUp();
        ASSERT_NE(server.Port(), 0) << "the stand-in did not start";
        PushSettings s = GetPushSettings();
        s.apnsPort = server.Port();
        SetPushSettings(s);
    }
    // Queues a notice for the token and waits until the agent has sent or dropped it.
    static bool PushAndWait(CNotifyPush* a, const NoticeFields& f, int limitMs = 30000) {
        const uint64_t before = a->Count().sent + a->Count().dropped;
        MLItem n = Notice(f);
        HandleNewNotify(&n);
        return tk::WaitFor([&] { return a->Count().sent + a->Count().dropped > before; }, limitMs);
    }
    StandIn server;
};

struct AnswerRow {
    const char* name;
    std::vector<std::string> script;
    bool sent;          // else dropped
    size_t requests;    // that the server got for the notice
    bool newConnection; // the last of them came on a connection other than the first one's
};

// Scripted answers, one notice each, on one agent whose connection lives on from row to row.
TEST_F(StandInTest, AnswersMakeThePushDoneRetriedOrDropped) {
    const AnswerRow rows[] = {
        {"200 is done", {"200"}, true, 1, false},
        {"410 is dropped and not tried again", {"410"}, false, 1, false},
        {"400 is dropped", {"400"}, false, 1, false},
        {"403 is dropped", {"403"}, false, 1, false},
        {"503 is tried again after a back-off", {"503", "200"}, true, 2, false},
        {"429 is tried again after a back-off", {"429", "200"}, true, 2, false},
        {"GOAWAY closes the connection and the push is tried again", {"goaway", "200"}, true, 2, true},
        {"a connection closed mid-answer is made again", {"close", "200"}, true, 2, true},
        {"RST_STREAM is tried again on a new connection", {"rst", "200"}, true, 2, true},
    };
    InService([&] {
        ASSERT_EQ(LoadSSLCertificates("127.0.0.1"), 0);
        CNotifyPush* a = FirstPushAgent();
        ASSERT_NE(a, nullptr);
        int n = 0;
        for (const AnswerRow& r : rows) {
            SCOPED_TRACE(r.name);
            std::string token(32, char(0x10 + n++));
            server.Script(r.script);
            const uint64_t sent = a->Count().sent, dropped = a->Count().dropped;
            ASSERT_TRUE(PushAndWait(a, {kApp, token, "Demo User", std::string("Row ") + r.name}));
            EXPECT_EQ(a->Count().sent - sent, r.sent ? 1u : 0u);
            EXPECT_EQ(a->Count().dropped - dropped, r.sent ? 0u : 1u);
            const std::vector<std::string> got = server.Records("/3/device/" + PushHex(token));
            ASSERT_EQ(got.size(), r.requests);
            EXPECT_EQ(StandIn::Conn(got.back()) != StandIn::Conn(got.front()), r.newConnection);
            for (const std::string& rec : got) {
                EXPECT_NE(rec.find("[\"apns-topic\", \"com.kestrove.appstore.test\"]"), std::string::npos) << rec;
                EXPECT_NE(rec.find("[\"apns-push-type\", \"alert\"]"), std::string::npos) << rec;
                EXPECT_NE(rec.find("[\":method\", \"POST\"]"), std::string::npos) << rec;
                EXPECT_NE(rec.find(std::string("\"json\": {\"aps\": {\"alert\": \"Row ") + r.name + " : Demo User\""),
                          std::string::npos)
                    << rec;
                EXPECT_NE(rec.find("\"peer\": \"commonName=client.example\""), std::string::npos) << rec;
            }
        }
        EXPECT_EQ(a->Queued(), 0u);
    });
}

// Notices the agent cannot push: no token (nothing to do), tokens of 31 and 33 bytes (dropped,
// the connection kept), and a subject of 8 KB of quotes and line ends (its payload parses).
TEST_F(StandInTest, BadNoticesAreDroppedAndTheConnectionKept) {
    InService([&] {
        ASSERT_EQ(LoadSSLCertificates("127.0.0.1"), 0);
        CNotifyPush* a = FirstPushAgent();
        ASSERT_NE(a, nullptr);
        const std::string good(32, '\x01');
        ASSERT_TRUE(PushAndWait(a, {kApp, good}));
        // Without a token the notice is done at once.
        MLItem none = Notice({kApp, ""});
        HandleNewNotify(&none);
        ASSERT_TRUE(tk::WaitFor([a] { return a->Queued() == 0; }));
        for (size_t len : {size_t(31), size_t(33)}) {
            SCOPED_TRACE(len);
            const uint64_t dropped = a->Count().dropped;
            ASSERT_TRUE(PushAndWait(a, {kApp, std::string(len, '\x02')}));
            EXPECT_EQ(a->Count().dropped, dropped + 1);
        }
        std::string subject;
        while (subject.size() < 8192) subject += "\"quoted\"\nline\r\n\\";
        ASSERT_TRUE(PushAndWait(a, {kApp, std::string(32, '\x03'), "Sender \"X\"", subject}));
        const std::vector<std::string> all = server.Records("\"stream\"");
        ASSERT_EQ(all.size(), 2u) << "the notices without a usable token went nowhere";
        // One connection, streams 1 and 3: the bad tokens did not cost the connection.
        EXPECT_EQ(StandIn::Conn(all[0]), StandIn::Conn(all[1]));
        EXPECT_NE(all[1].find("\"stream\": 3"), std::string::npos) << all[1];
        EXPECT_EQ(all[1].find("\"json\": null"), std::string::npos) << all[1];
        EXPECT_NE(all[1].find("\"alert\": \"\\\"quoted\\\"\\nline\\r\\n\\\\"), std::string::npos) << all[1];
        EXPECT_EQ(a->Count().retried, 0u);
    });
}

// A client certificate the server does not know is refused in the handshake, and a server whose
// certificate no authority of ours signed gets nothing: the notice waits, its attempts untouched.
TEST_F(StandInTest, HandshakesThatFailSendNothing) {
    StandIn stranger(true);
    ASSERT_NE(stranger.Port(), 0);
    struct Row {
        const char* name;
        std::string item;  // the app's certificate item
        StandIn* server;
    } rows[] = {{"the app's certificate is not the one the server requires",
                 tls::CertPem(tls::Shared().stranger) + tls::Shared().strangerKeyPem, &server},
                {"the server's certificate is of no known authority", tls::Shared().clientItem, &stranger}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Certificates({});
        SetCfgCertItem(kApp, r.item.data(), r.item.size());
        PushSettings s = GetPushSettings();
        s.apnsPort = r.server->Port();
        SetPushSettings(s);
        InService([&] {
            ASSERT_EQ(LoadSSLCertificates("127.0.0.1"), 0);
            CNotifyPush* a = FirstPushAgent();
            ASSERT_NE(a, nullptr);
            MLItem n = Notice({kApp, kPushToken});
            HandleNewNotify(&n);
            EXPECT_TRUE(tk::WaitFor([&] { return a->Backoff() >= 2; }, 20000)) << "two handshakes tried";
            EXPECT_EQ(a->Queued(), 1u);
            EXPECT_EQ(a->Count().retried, 0u);
            EXPECT_EQ(a->Count().connections, 0u);
        });
        EXPECT_TRUE(r.server->Records("\"stream\"").empty());
    }
    EXPECT_FALSE(server.Records("\"refused\"").empty());
}

}  // namespace
