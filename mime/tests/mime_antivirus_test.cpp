// The antivirus client against a scripted ICAP server on loopback: the request it writes (head,
// encapsulated headers, chunks, the end of the body), the answers it reads (clean, infected with
// and without a violation list, errors, silence, endless headers), the engine's configuration
// text and OPTIONS round, the settings that build the engine, and an infected attachment of an
// incoming message replaced by the notice.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "icap_script_server.h"
#include "mime/antivirus.h"
#include "mime/immime.h"
#include "mime/immimein.h"
#include "mime/partdecoders.h"
#include "mime_test_util.h"
#include "mimein_msgrun.h"
#include "tcpconn_testkit.h"

namespace {

using icaptest::ScriptServer;

std::string Server(const ScriptServer& s) { return "Server:127.0.0.1:" + std::to_string(s.Port()); }

// A loopback port that refuses connections.
uint16_t ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Scan {
    int32_t start = -99, finish = -99;
    std::vector<std::vector<std::string>> violations;  // per record: fields 0..3
};

// One whole scan of data named name through an engine opened on cfg.
Scan RunScan(const std::string& cfg, const std::string& name, const std::string& data) {
    Scan out;
    tk::RunInKernel([&] {
        ISymantecAVEngine* engine = nullptr;
        ASSERT_EQ(ScanClientOpenEngine(&engine, cfg.c_str()), 0);
        InstallAntivirusClient(engine);
        tScanStream* s = nullptr;
        out.start = ScanClientStreamStart(engine, name.c_str(), "ScanOnly:1;;;", &s);
        if (out.start == 0) {
            EXPECT_EQ(ScanClientStreamSendBytes(s, data.data(), data.size()), 0);
            tScanResult* r = nullptr;
            out.finish = ScanClientStreamFinish(s, 0, &r);
            int32_t count = 0;
            EXPECT_EQ(ScanClientGetViolationCount(r, &count), 0);
            for (int32_t i = 0; i < count; i++) {
                std::vector<std::string> fields;
                for (int f = 0; f < 4; f++) {
                    char buf[300];
                    uint32_t size = 255;
                    EXPECT_EQ(ScanClientGetViolation(r, i, f, buf, &size), 0);
                    fields.emplace_back(buf, size);
                }
                out.violations.push_back(fields);
            }
            ScanClientFreeResult(r);
        }
        InstallAntivirusClient(nullptr);
        ScanClientCloseEngine(engine);
    });
    return out;
}

TEST(AntivirusConfig, ServerListsBecomeConfigurationText) {
    struct Case {
        const char* list;
        const char* want;
    } cases[] = {
        {"10.0.0.1,10.0.0.2", "Server:10.0.0.1;;;Server:10.0.0.2"},
        {"scan.example:1345", "Server:scan.example:1345"},
        {"10.0.0.1,", "Server:10.0.0.1;;;"},
        {"Server:a:1;;;FailRetryTime:5", "Server:a:1;;;FailRetryTime:5"},
        {"a,b,c", "Server:a;;;Server:b;;;Server:c"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(AntivirusConfigText(c.list, &out)) << c.list;
        EXPECT_EQ(out, c.want) << c.list;
    }
    std::string out;
    EXPECT_FALSE(AntivirusConfigText(std::string(300, 'a') + "," + std::string(300, 'b'), &out));
}

TEST(AntivirusEngine, ConfigurationTextIsCheckedAndEveryServerAskedForOptions) {
    ScriptServer a, b;
    const std::string closed = "Server:127.0.0.1:" + std::to_string(ClosedPort());
    struct Case {
        std::string cfg;
        int32_t want;
    } cases[] = {
        {"", 1},
        {Server(a) + ";" + Server(b), 1},          // a single ';' between items
        {"Colour:blue;;;" + Server(a), 1},          // unknown key
        {"FailRetryTime:45;;;" + Server(a), 0},
        {Server(a) + ";;;" + Server(b), 0},
        {closed, 6},
        {"FailRetryTime:3", 1},                      // no server named at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        tk::RunInKernel([&] {
            ISymantecAVEngine* e = nullptr;
            EXPECT_EQ(ScanClientOpenEngine(&e, c.cfg.c_str()), c.want);
            EXPECT_EQ(e != nullptr, c.want == 0);
            if (e && c.cfg.rfind("FailRetryTime:45", 0) == 0) EXPECT_EQ(e->FailRetryTime, 45);
            ScanClientCloseEngine(e);
        });
    }
    // OPTIONS went to the servers of the two texts that are valid, and to no other.
    size_t optionsA = 0;
    for (const auto& q : a.Requests()) optionsA += q.head.rfind("OPTIONS icap://127.0.0.1:", 0) == 0;
    EXPECT_EQ(optionsA, 2u);
    ASSERT_EQ(b.Requests().size(), 1u);

    // Six servers: five are read and asked, the sixth ignored.
    std::string six;
    for (int i = 0; i < 6; i++) six += (i ? ";;;" : "") + Server(b);
    tk::RunInKernel([&] {
        ISymantecAVEngine* e = nullptr;
        ASSERT_EQ(ScanClientOpenEngine(&e, six.c_str()), 0);
        EXPECT_EQ(e->Servers[4].Port, b.Port());
        EXPECT_EQ(e->Servers[0].Allow204, 1);
        ScanClientCloseEngine(e);
    });
    EXPECT_EQ(b.Requests().size(), 6u);
}

TEST(AntivirusEngine, LongHostNamesAndIPv6AddressesAreKeptWhole) {
    ISymantecAVEngine e;
    // Parsing happens before any connection; hosts that do not resolve fail after it.
    tk::RunInKernel([&] {
        (void)e.Init("Server:[::1]:1;;;Server:a-very-long-scanner-name.example.invalid:7");
    });
    EXPECT_EQ(e.Servers[0].Host, "::1");
    EXPECT_EQ(e.Servers[0].Port, 1);
    EXPECT_EQ(e.Servers[1].Host, "a-very-long-scanner-name.example.invalid");
    EXPECT_EQ(e.Servers[1].Port, 7);
}

TEST(AntivirusEngine, ScansGoToTheFirstServerThatAnswered) {
    ScriptServer refusing, answering;
    refusing.options = [](const icaptest::Request&) {
        return std::string("ICAP/1.0 404 Service not found\r\nEncapsulated: null-body=0\r\n\r\n");
    };
    Scan s = RunScan(Server(refusing) + ";;;" + Server(answering), "a.txt", "hello");
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.finish, 0);
    ASSERT_EQ(answering.Requests().size(), 2u);
    EXPECT_EQ(answering.Requests()[1].head.substr(0, 8), "RESPMOD ");
    EXPECT_EQ(refusing.Requests().size(), 1u);  // OPTIONS only
}

TEST(AntivirusScan, RequestCarriesTheBodyInChunksAndAnEscapedName) {
    ScriptServer server;
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 3);
    Scan s = RunScan(Server(server), "evil\r\nX-Injected: 1 \xC3\xA9.exe", data);
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.finish, 0);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const icaptest::Request& q = reqs[1];
    EXPECT_EQ(q.head.substr(0, q.head.find("\r\n")),
              "RESPMOD icap://127.0.0.1:" + std::to_string(server.Port()) + "/AVSCAN?action=SCAN ICAP/1.0");
    EXPECT_NE(q.head.find("\r\nAllow: 204\r\n"), std::string::npos);
    EXPECT_NE(q.head.find("\r\nConnection: Close\r\n"), std::string::npos);
    EXPECT_EQ(q.head.find("X-Injected"), std::string::npos);
    const std::string get = "GET http://scan.invalid/evil%0D%0AX-Injected%3A%201%20%C3%A9.exe HTTP/1.1\r\n\r\n";
    EXPECT_EQ(q.encapsulated, get + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    char enc[80];
    snprintf(enc, sizeof enc, "Encapsulated: req-hdr=0, res-hdr=%zu, res-body=%zu\r\n", get.size(), get.size() + 47);
    EXPECT_NE(q.head.find(enc), std::string::npos) << q.head;
    EXPECT_EQ(q.chunks, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(q.body, data);
    EXPECT_EQ(q.lastChunkLine, "0");
}

TEST(AntivirusScan, AnswersMapToTheirResults) {
    const std::string folded =
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\nX-Violations-Found: 2\r\n"
        "\tmail.zip/eicar.com\r\n\tEicar-Test-Signature\r\n\t1101\r\n\t5\r\n"
        "\tmail.zip/two.com\r\n\tSecond-Sig\r\n\tnone\r\n\t0\r\n\r\n"
        "HTTP/1.1 403 No\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        std::string answer;
        int32_t want;
        size_t violations;
    } cases[] = {
        {"ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n", 0, 0},
        {"ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n", 0, 0},
        {folded, -3, 2},
        {"ICAP/1.0 201 Repaired\r\n\r\n", -1, 0},
        {"ICAP/1.0 403 Forbidden\r\n\r\n", -3, 0},
        {"ICAP/1.0 400 Bad\r\n\r\n", 4, 0},
        {"ICAP/1.0 408 Timeout\r\n\r\n", 5, 0},
        {"ICAP/1.0 500 Server error\r\n\r\n", 10, 0},
        {"ICAP/1.0 503 Busy\r\n\r\n", 10, 0},
        // Closed before a status line: not clean, the connection failed.
        {"", 1, 0},
        {"icap/1.0 204 lower case\r\n\r\n", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        ScriptServer server;
        std::string answer = c.answer;
        bool close = answer.empty();
        server.respmod = [answer, close](const icaptest::Request&) { return close ? std::string(" ") : answer; };
        Scan s = RunScan(Server(server), "x.bin", "payload");
        EXPECT_EQ(s.finish, c.want);
        ASSERT_EQ(s.violations.size(), c.violations);
        if (c.violations == 2) {
            EXPECT_EQ(s.violations[0], (std::vector<std::string>{"mail.zip/eicar.com", "Eicar-Test-Signature", "1101", "5"}));
            EXPECT_EQ(s.violations[1], (std::vector<std::string>{"mail.zip/two.com", "Second-Sig", "none", "0"}));
        }
    }
}

TEST(AntivirusScan, SilentServerIsGivenUpAfterTheResponseLimit) {
    ScriptServer server;
    server.silentRespmod = true;
    ICAPSetResponseTimeout(1);
    Scan s = RunScan(Server(server), "x.bin", "payload");
    ICAPSetResponseTimeout(0);
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.finish, 1);
}

TEST(AntivirusScan, EndlessHeadersStayBounded) {
    ScriptServer server;
    server.respmod = [](const icaptest::Request&) {
        std::string a = "ICAP/1.0 200 OK\r\n";
        for (int i = 0; i < 100000; i++) a += "X-H" + std::to_string(i) + ": v\r\n";
        a += "X-Violations-Found: 1\r\n\tf\r\n\tv\r\n\tx\r\n\t1\r\n\r\n";
        return a;
    };
    size_t kept = 0;
    int32_t status = 0, r = -1;
    tk::RunInKernel([&] {
        CICAPClient c;
        ASSERT_EQ(c.Init("127.0.0.1", server.Port(), 30), 0);
        ASSERT_EQ(c.SendRequest("RESPMOD", "icap://127.0.0.1/AVSCAN", false, nullptr, 0), 0);
        ASSERT_EQ(c.SendMoreRequest(nullptr, 0, true), 0);
        r = c.GetResponse();
        status = int32_t(c.Status);
        kept = c.ResponseHeaders.size();
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(status, 200);
    EXPECT_LE(kept, CICAPClient::kMaxResponseHeaders);
}

TEST(AntivirusScan, ViolationTextsAndFields) {
    tScanResult* r = ScanResultFromViolations("1\tonly\tthree\tfields");
    int32_t count = -1;
    ASSERT_EQ(AVGetViolationCount(r, &count), 0);
    EXPECT_EQ(count, 0);
    AVFreeResult(r);
    r = ScanResultFromViolations("2\ta\tb\tc\t5\td\te");  // the second record is cut short
    ASSERT_EQ(AVGetViolationCount(r, &count), 0);
    EXPECT_EQ(count, 1);
    char buf[8];
    uint32_t size = 7;
    EXPECT_EQ(AVGetViolation(r, 0, 3, buf, &size), 0);
    EXPECT_STREQ(buf, "5");
    EXPECT_EQ(size, 1u);
    size = 7;
    EXPECT_EQ(AVGetViolation(r, 0, 4, buf, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(AVGetViolation(r, 1, 0, buf, &size), 5);
    EXPECT_EQ(AVGetViolation(r, -1, 0, buf, &size), 5);
    EXPECT_EQ(AVGetViolation(r, 0, 6, buf, &size), 5);
    AVFreeResult(r);
    // A long name is cut to what the caller's buffer holds.
    r = ScanResultFromViolations(("1\t" + std::string(400, 'n') + "\tv\tx\t1").c_str());
    char big[300];
    size = 299;
    EXPECT_EQ(AVGetViolation(r, 0, 0, big, &size), 0);
    EXPECT_EQ(size, 255u);
    AVFreeResult(r);
    // Policies and a missing engine.
    tScanStream* s = nullptr;
    EXPECT_EQ(AVStreamStart(nullptr, "a", "ScanOnly:1", &s), 1);
    ISymantecAVEngine e;
    EXPECT_EQ(AVStreamStart(&e, "a", "ScanAndRepair:1", &s), 1);
    EXPECT_EQ(AVStreamSendBytes(nullptr, "x", 1), -1);
}

// ---- settings ----

std::map<int, std::string> gTexts;
std::map<int, bool> gFlags;
bool FakeFlag(int16_t form, int16_t field) { return gFlags[form * 10000 + field]; }
std::string FakeText(int16_t form, int16_t field) { return gTexts[form * 10000 + field]; }
uint16_t FakeCharset() { return 65001; }

struct SourceGuard {
    SourceGuard() {
        gTexts.clear();
        gFlags.clear();
        tAntivirusSource s;
        s.flag = FakeFlag;
        s.text = FakeText;
        s.serverCharset = FakeCharset;
        SetAntivirusSource(s);
    }
    ~SourceGuard() {
        ShutdownAntivirus();
        SetAntivirusSource(tAntivirusSource{});
        ApplyAntivirusSettings();
    }
};

TEST(AntivirusSettings, EngineFollowsTheSwitchesAndTheServerList) {
    SourceGuard guard;
    ScriptServer a, b;
    gFlags[811526] = true;
    gTexts[811528] = "127.0.0.1:" + std::to_string(a.Port());
    tk::RunInKernel([] { ApplyAntivirusSettings(); });
    ISymantecAVEngine* first = AntivirusSettings().ScanEngine;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(ScanClientInstalled(), nullptr);
    EXPECT_EQ(ScanClientInstalled()->client, first);
    EXPECT_EQ(AntivirusSettings().InboundVirusNotice.substr(0, 10), "The virus ");
    // Unchanged list, another switch: the engine stays (no second OPTIONS).
    gFlags[842026] = true;
    tk::RunInKernel([] { ApplyAntivirusSettings(); });
    EXPECT_EQ(AntivirusSettings().ScanEngine, first);
    EXPECT_EQ(a.Requests().size(), 1u);
    // A new list: a new engine on the other server.
    gTexts[811528] = "127.0.0.1:" + std::to_string(b.Port());
    gTexts[811535] = "Removed ^1";
    tk::RunInKernel([] { ApplyAntivirusSettings(); });
    ASSERT_NE(AntivirusSettings().ScanEngine, nullptr);
    EXPECT_EQ(b.Requests().size(), 1u);
    EXPECT_EQ(AntivirusSettings().InboundVirusNotice, "Removed ^1");
    // Every switch off: no engine, nothing installed.
    gFlags.clear();
    tk::RunInKernel([] { ApplyAntivirusSettings(); });
    EXPECT_EQ(AntivirusSettings().ScanEngine, nullptr);
    EXPECT_EQ(ScanClientInstalled(), nullptr);
    // A switch on with no list: no engine.
    gFlags[811527] = true;
    gTexts[811528] = "";
    tk::RunInKernel([] { ApplyAntivirusSettings(); });
    EXPECT_EQ(AntivirusSettings().ScanEngine, nullptr);
}

// ---- an incoming message ----

bool ScanOn() { return true; }

TEST(AntivirusIncoming, InfectedAttachmentIsReplacedByTheNotice) {
    ScriptServer server;
    server.respmod = [](const icaptest::Request& q) {
        if (q.body.find("EVIL") == std::string::npos) return std::string("ICAP/1.0 204 No Content\r\n\r\n");
        return std::string("ICAP/1.0 200 OK\r\nX-Violations-Found: 1\r\n\tbad.exe\r\n\tTest-Virus\r\n\t0\r\n\t1\r\n\r\n");
    };
    tMIMEInConfig saved = MIMEInConfig();
    tMIMEInConfig c = saved;
    c.scanIncoming = ScanOn;
    SetMIMEInConfig(c);
    std::vector<std::string> names;
    std::string clean;
    tk::RunInKernel([&] {
        ISymantecAVEngine* engine = nullptr;
        ASSERT_EQ(ScanClientOpenEngine(&engine, Server(server).c_str()), 0);
        InstallAntivirusClient(engine);
        mimeintest::MsgRun run;
        run.Feed(
            "From: a@example.org\r\nSubject: two files\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
            "--b\r\nContent-Type: application/octet-stream; name=bad.exe\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            mimeintest::Base64Of("MZ...EVIL...") +
            "\r\n--b\r\nContent-Type: application/octet-stream; name=good.bin\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" +
            mimeintest::Base64Of("harmless bytes") + "\r\n--b--\r\n");
        names = run.AttachmentNames();
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == "good.bin") clean = run.Fork(i);
        InstallAntivirusClient(nullptr);
        ScanClientCloseEngine(engine);
    });
    SetMIMEInConfig(saved);
    ASSERT_GE(names.size(), 2u);
    EXPECT_NE(std::find(names.begin(), names.end(), "BlockedAtt.txt"), names.end());
    EXPECT_EQ(clean, "harmless bytes");
    EXPECT_EQ(server.Requests().size(), 3u);  // OPTIONS and two scans
}

// ---- the peer: c-icap with its virus_scan service over clamd ----

extern "C" char** environ;

// clamd with a signature database made for the EICAR test file, and c-icap in front of it with
// both spellings of the service name, each in the foreground on loopback; skipped when either
// program is missing.
class CICAPPeer : public ::testing::Test {
  protected:
    static TempDir* dir;
    static pid_t clamd, cicap;
    static uint16_t port;

    static pid_t Start(const std::vector<std::string>& argv, const std::string& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    static bool WaitFile(const std::string& path, int ms) {
        for (int i = 0; i < ms / 20; i++) {
            if (access(path.c_str(), F_OK) == 0) return true;
            usleep(20000);
        }
        return false;
    }
    static bool WaitPort(uint16_t p, int ms) {
        for (int i = 0; i < ms / 20; i++) {
            int s = tk::ConnectTo("127.0.0.1", p);
            if (s >= 0) {
                close(s);
                return true;
            }
            usleep(20000);
        }
        return false;
    }
    static void SetUpTestSuite() {
        int st = 0;
        RunCommand("command -v clamd && command -v c-icap", &st);
        if (st != 0) return;
        dir = new TempDir();
        const std::string d = dir->path;
        mkdir((d + "/db").c_str(), 0700);
        // The EICAR test file's MD5 and size.
        dir->File("db/eicar.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n");
        dir->File("clamd.conf", "Foreground yes\nLocalSocket " + d + "/clamd.sock\nDatabaseDirectory " + d +
                                    "/db\nPidFile " + d + "/clamd.pid\n");
        port = ClosedPort();
        dir->File("c-icap.conf",
                  "PidFile " + d + "/c-icap.pid\nCommandsSocket " + d + "/c-icap.ctl\nPort 127.0.0.1:" +
                      std::to_string(port) +
                      "\nStartServers 1\nMaxServers 1\nMinSpareThreads 2\nMaxSpareThreads 8\nThreadsPerChild 8\n"
                      "TmpDir " + d + "\nModulesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
                      "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap\nTemplateDir /usr/share/c_icap/templates/\n"
                      "LoadMagicFile /etc/c-icap/c-icap.magic\nServerLog " + d + "/server.log\nAccessLog " + d +
                      "/access.log\nModule common clamd_mod.so\nclamd_mod.ClamdSocket " + d +
                      "/clamd.sock\nService antivirus_module virus_scan.so\n"
                      "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
                      "ServiceAlias AVSCAN virus_scan?allow204=on&sizelimit=off&mode=simple\n"
                      "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
                      "virus_scan.DefaultEngine clamd\nvirus_scan.MaxObjectSize 50M\n");
        clamd = Start({"clamd", "-c", d + "/clamd.conf"}, d + "/clamd.out");
        if (clamd < 0 || !WaitFile(d + "/clamd.sock", 30000)) return;
        cicap = Start({"c-icap", "-N", "-f", d + "/c-icap.conf"}, d + "/c-icap.out");
        if (cicap < 0 || !WaitPort(port, 30000)) cicap = -1;
    }
    static void TearDownTestSuite() {
        for (pid_t* p : {&cicap, &clamd})
            if (*p > 0) {
                kill(*p, SIGTERM);
                waitpid(*p, nullptr, 0);
                *p = -1;
            }
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (cicap <= 0) GTEST_SKIP() << "clamd or c-icap not available";
    }
    static std::string Config() { return "Server:127.0.0.1:" + std::to_string(port); }
};
TempDir* CICAPPeer::dir = nullptr;
pid_t CICAPPeer::clamd = -1;
pid_t CICAPPeer::cicap = -1;
uint16_t CICAPPeer::port = 0;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST_F(CICAPPeer, EicarIsFoundAndCleanFilesPass) {
    ASSERT_EQ(kEicar.size(), 68u);
    Scan infected = RunScan(Config(), "eicar.com", kEicar);
    EXPECT_EQ(infected.start, 0);
    EXPECT_EQ(infected.finish, -3);
    ASSERT_EQ(infected.violations.size(), 1u);
    EXPECT_EQ(infected.violations[0][1].rfind("Eicar-Test-Signature", 0), 0u) << infected.violations[0][1];
    Scan clean = RunScan(Config(), "report.txt", std::string(200000, 'c'));
    EXPECT_EQ(clean.start, 0);
    EXPECT_EQ(clean.finish, 0);
}

TEST_F(CICAPPeer, InfectedAttachmentOfAMessageBecomesTheNotice) {
    tMIMEInConfig saved = MIMEInConfig();
    tMIMEInConfig c = saved;
    c.scanIncoming = ScanOn;
    SetMIMEInConfig(c);
    std::vector<std::string> names;
    std::string clean, notice, header;
    tk::RunInKernel([&] {
        ISymantecAVEngine* engine = nullptr;
        ASSERT_EQ(ScanClientOpenEngine(&engine, Config().c_str()), 0);
        InstallAntivirusClient(engine);
        mimeintest::MsgRun run;
        run.Feed("From: a@example.org\r\nSubject: eicar\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                 "--b\r\nContent-Type: application/octet-stream; name=eicar.com\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 mimeintest::Base64Of(kEicar) +
                 "\r\n--b\r\nContent-Type: application/octet-stream; name=good.bin\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                 mimeintest::Base64Of("harmless bytes") + "\r\n--b--\r\n");
        names = run.AttachmentNames();
        for (size_t i = 0; i < names.size(); i++) {
            if (names[i] == "good.bin") clean = run.Fork(i);
            if (names[i] == "BlockedAtt.txt") notice = run.Fork(i);
        }
        header = mimeintest::SavedHeaderText(run.conn, mimeintest::kObj);
        InstallAntivirusClient(nullptr);
        ScanClientCloseEngine(engine);
    });
    SetMIMEInConfig(saved);
    EXPECT_EQ(clean, "harmless bytes");
    EXPECT_NE(notice.find("The virus \"Eicar-Test-Signature"), std::string::npos) << notice;
    EXPECT_NE(header.find("X-MG-VirusDetected: AntiVirus.Symantec: Attachment"), std::string::npos);
}

}  // namespace
