// TLS connections on loopback: secure listeners of the dispatcher against openssl s_client,
// outgoing negotiation against openssl s_server, STARTTLS through SwapDriver, hostile and slow
// peers, and the TLS information of a session.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "tls_testkit.h"
#include "zr_temp_dir.h"

namespace {

// The log sinks set in SetUp capture nothing, so what they collect lives at namespace scope. The
// lock is held wherever gLines is touched, since a line may be logged while another thread runs.
std::mutex gLock;
// Level and text of each logged line. Logged and LoggedPrefix compare the text alone, so a change
// of level does not fail a test.
std::vector<std::pair<int, std::string>> gLines;

constexpr uint32_t kHTTPS = InetTag('H', 'T', 'P', 'S');

// SetUp builds the certificate configuration, and TearDown undoes what a test may have changed
// through free functions: wait limit, cipher suite, site names, items and sinks. A new setting of
// that kind needs its reset in TearDown, or it leaks into the next test.
class TLSConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        tls::PKI& pki = tls::Shared();
        ClearCfgCertItems();
        // The same item name is passed to ServerItem below, so the two strings have to change
        // together.
        SetCfgCertItem("ca.root.pem", pki.caPem.data(), pki.caPem.size());
        std::string server = pki.ServerItem("Password: ", "ca.root.pem");
        SetCfgCertItem("server.pem", server.data(), server.size());
        SetCfgCertItem("site.pem", pki.siteItem.data(), pki.siteItem.size());
        SetCfgCertItem("client.pem", pki.clientItem.data(), pki.clientItem.size());
        // Comes after the items are set, because the store has to be built from the authorities
        // the configuration holds at this moment. The system authorities test repeats the same
        // order: clear, set, build.
        InitCAStore();
        {
            // The inner block gives the lock back before the sinks are installed. std::mutex is
            // not recursive, so a line logged by this thread while it still held gLock would block
            // it for good.
            std::lock_guard<std::mutex> g(gLock);
            gLines.clear();
        }
        SSLSetLogSink([](int level, const char* line) {
            std::lock_guard<std::mutex> g(gLock);
            gLines.emplace_back(level, line);
        });
        InetSvcSetLogSink([](int level, const char* line) {
            std::lock_guard<std::mutex> g(gLock);
            // The prefix keeps the two sources apart in one list; a test that looks for such a
            // line must include it, as in "InetSvc CTCPConn::NegotiateTLS: failed".
            gLines.emplace_back(level, std::string("InetSvc ") + line);
        });
        echo::Timeout() = 30;
    }
    void TearDown() override {
        // Sinks go first, so the cleanup below adds nothing to gLines. The collected lines stay
        // until the next SetUp clears them.
        SSLSetLogSink(nullptr);
        InetSvcSetLogSink(nullptr);
        // Three tests shorten this limit to 60, and the session information test leaves an unknown
        // cipher suite name behind; both settings would otherwise reach the tests that follow.
        SSLSetWaitLimit(0);
        SSLSetCipherSuite(nullptr);
        ClearSiteCertificates();
        ClearCfgCertItems();
        // Built again after the items are gone, so that the store does not keep the test
        // authorities.
        InitCAStore();
        TCPConnEnd();
    }
    // Matches the whole line, so a message with a variable tail such as a reason or a peer name
    // needs LoggedPrefix instead.
    static bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> g(gLock);
        for (auto& l : gLines)
            if (l.second == text) return true;
        return false;
    }
    static bool LoggedPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> g(gLock);
        for (auto& l : gLines)
            if (l.second.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Runs a command on a thread while the calling task keeps the kernel going.
std::string RunWhileServing(const std::string& cmd) {
    std::atomic<bool> done{false};
    // A plain string is enough here: the thread writes it before it ends, and the caller reads it
    // after join, which orders the two.
    std::string out;
    std::thread t([&] {
        out = tls::Run(cmd);
        done = true;
    });
    // Joining at once would hold the calling task while the server it has to keep running still
    // owes the command its answers. The result is not looked at: if the wait gives up, join still
    // waits for the command, so a command should bring its own time limit, as SClient does with
    // "timeout 30".
    tk::WaitFor([&] { return done.load(); }, 90000);
    t.join();
    return out;
}

// The doubled backslashes reach the shell as \n, and printf turns them into line ends. Input is
// printf's format inside single quotes, so a percent sign or a single quote in it would be
// misread.
std::string SClient(uint16_t port, const std::string& options, const char* input = "hello\\nQUIT\\n") {
    // With -ign_eof, s_client stays connected after printf's output ends, until the server closes.
    // It also sends lines beginning with Q as data; without it the QUIT line would be taken as
    // s_client's own command and never reach the echo service.
    return RunWhileServing(std::string("printf '") + input + "' | timeout 30 openssl s_client -connect 127.0.0.1:" +
                           std::to_string(port) + " -CAfile " + tls::Shared().dir + "/ca.pem -ign_eof " + options);
}

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa". The text sought must not be empty.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// ASSERT returns from this helper and not from the test that called it, so the caller goes on
// after a failure here.
void StartDispatcher() { ASSERT_EQ(InitInetSvc(8, 0), 0); }
// StopInetSvc is asked again and again until it returns true; a single call may come while
// connections are still ending.
void StopDispatcher() { ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000)); }

// Returns the port the listener really got, or 0 if it could not be added. Port 0 in the call lets
// the system choose, and the lookup by tag and address then tells which one it was, so a tag and
// address pair should belong to one listener at a time.
uint16_t AddSecure(uint32_t tag, const char* cert, uint16_t flags) {
    if (AddSecureListener(echo::Factory, "127.0.0.1", 0, tag, 0, cert, flags) != 0) return 0;
    uint16_t port = 0;
    for (uint16_t p : {InetSvcListenerPort(tag, "127.0.0.1")}) port = p;
    return port;
}

TEST_F(TLSConnTest, SClientHandshakesUnderEachDisableFlagAndIsRefusedWhereOneForbidsItsVersion) {
    struct Case {
        // One bit for each disabled version, built as 1 << kNo... The mask 0x0F sets the four low
        // bits and still lets TLS 1.2 through in the table, so kNoTLS1_2 is the fifth bit, and
        // 0x1F sets all five.
        uint16_t flags;
        const char* option;
        const char* version;  // null: refused
    } cases[] = {
        {0, "-tls1_2", "TLSv1.2"},
        {0, "-tls1_3", "TLSv1.3"},
        {1 << kNoSSL2, "-tls1_2", "TLSv1.2"},
        {1 << kNoSSL3, "-tls1_2", "TLSv1.2"},
        {1 << kNoTLS1, "-tls1_2", "TLSv1.2"},
        {1 << kNoTLS1_1, "-tls1_2", "TLSv1.2"},
        {1 << kNoTLS1_2, "-tls1_2", nullptr},
        {1 << kNoTLS1_2, "-tls1_3", "TLSv1.3"},
        {0x0F, "-tls1_3", "TLSv1.3"},
        {0x0F, "-tls1_2", "TLSv1.2"},
        {0, "-tls1_1", nullptr},  // below what servers offer
    };
    // An ASSERT that fails inside this lambda leaves the lambda alone; the checks after
    // RunInKernel still run.
    tk::RunInKernel([&] {
        StartDispatcher();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.flags) + " " + c.option);
            uint16_t port = AddSecure(echo::kTag, "server.pem", c.flags);
            ASSERT_NE(port, 0);
            // -verify_return_error ends the handshake on a bad chain, so a case that reaches the
            // echo lines also had its certificate accepted by the client.
            std::string out = SClient(port, std::string(c.option) + " -verify_return_error -servername localhost");
            if (c.version) {
                EXPECT_NE(out.find(std::string("New, ") + c.version + ", Cipher is"), std::string::npos) << out;
                EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
                EXPECT_NE(out.find("+OK echo ready"), std::string::npos) << out;
                // The echo service puts "=" before the line it sends back. Searching for "=hello"
                // rather than "hello" therefore proves that an answer came from the server.
                EXPECT_NE(out.find("=hello"), std::string::npos) << out;
                EXPECT_NE(out.find("+OK bye"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out.find("=hello"), std::string::npos) << out;
                // s_client prints "New, (NONE)" when no session was made, so the search has to
                // include "TLS" to tell a refusal from a finished handshake.
                EXPECT_EQ(out.find("New, TLS"), std::string::npos) << out;
            }
            // Each round uses the same tag and address, and AddSecure finds its port by these two;
            // the old listener has to be gone before the next one is added.
            EXPECT_EQ(RemoveListener("127.0.0.1", 0), 0);  // listeners keep the port they were given
        }
        // All five flags: no listener at all.
        EXPECT_NE(AddSecureListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0, "server.pem", 0x1F), 0);
        StopDispatcher();
    });
    EXPECT_TRUE(Logged("SSL InitCTX: all protocol options are disabled, can't initialize"));
}

TEST_F(TLSConnTest, ServerNameSwitchesToTheSitesCertificate) {
    SetSiteCertificateName("site.example", "site.pem");
    tk::RunInKernel([&] {
        StartDispatcher();
        uint16_t port = AddSecure(kHTTPS, "server.pem", 0);
        ASSERT_NE(port, 0);
        ASSERT_EQ(AddSecureListener(echo::Factory, "127.0.0.2", 0, kHTTPS, 0, "site.pem", 0), 0);
        struct Case {
            const char* name;
            const char* subject;
        } cases[] = {{"site.example", "subject=CN = site.example"},
                     {"SITE.example", "subject=CN = site.example"},
                     {"nobody.example", "subject=CN = localhost"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (const char* version : {"-tls1_2", "-tls1_3"}) {
                std::string out = SClient(port, std::string(version) + " -servername " + c.name);
                EXPECT_NE(out.find(c.subject), std::string::npos) << out;
                EXPECT_NE(out.find("=hello"), std::string::npos) << out;
            }
        }
        StopDispatcher();
    });
    EXPECT_TRUE(Logged("TLSEXT: hostname: site.example"));
}

TEST_F(TLSConnTest, SClientResumesItsSessionWithReconnect) {
    tk::RunInKernel([&] {
        StartDispatcher();
        uint16_t port = AddSecure(echo::kTag, "server.pem", 0);
        ASSERT_NE(port, 0);
        // TLS 1.2: the session id cache, five reconnects.
        std::string out = SClient(port, "-tls1_2 -reconnect", "QUIT\\n");
        EXPECT_EQ(CountOf(out, "Reused, TLSv1.2"), 5) << out;
        // TLS 1.3: a ticket kept by the first client and offered by the second (the client's
        // reconnect mode drops each connection before its tickets arrive).
        std::string session = tls::Shared().dir + "/session13";
        // TLS 1.3 tickets come after the handshake, so the session file is useful only if the
        // connection lives on for a while. The "+OK bye" checked below shows that it lasted until
        // the echo service had answered QUIT.
        out = SClient(port, "-tls1_3 -sess_out " + session);
        EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
        EXPECT_NE(out.find("+OK bye"), std::string::npos) << out;
        out = SClient(port, "-tls1_3 -sess_in " + session);
        EXPECT_NE(out.find("Reused, TLSv1.3"), std::string::npos) << out;
        EXPECT_NE(out.find("=hello"), std::string::npos) << out;
        StopDispatcher();
    });
}

TEST_F(TLSConnTest, OutgoingNegotiationAgainstSServer) {
    struct Case {
        const char* name;
        // A base name in the PKI folder: "server" becomes server.crt and server.key. The
        // "stranger" pair comes from an authority the configuration does not hold.
        const char* serverFiles;  // certificate and key files of s_server
        const char* serverOptions;
        const char* clientCert;
        const char* verifyHost;
        // The same bad chain or wrong host appears once with false and once with true: the first
        // must fail the negotiation, the second must let it succeed.
        bool opportunistic;
        bool ok;
        // Wire form is a length byte before each name, so "\x08http/1.1\x02h2" offers two
        // protocols of 8 and 2 characters. A hex escape takes in every hex digit after it, so a
        // name beginning with a digit or a to f needs its literal split after the length.
        const char* alpn = "";      // offered, in ALPN's wire form
        const char* selected = "";  // what the server chose, as GetALPN gives it
    } cases[] = {
        {"verified", "server", "", nullptr, "localhost", false, true},
        {"verified by address", "server", "", nullptr, "127.0.0.1", false, true},
        {"client certificate asked for", "server", "-verify 1", "client.pem", "localhost", false, true},
        {"client certificate asked for, none", "server", "-verify 1", nullptr, "localhost", false, true},
        {"TLS 1.2 only", "server", "-tls1_2", nullptr, "localhost", false, true},
        {"untrusted chain", "stranger", "", nullptr, "localhost", false, false},
        {"untrusted chain, opportunistic", "stranger", "", nullptr, "localhost", true, true},
        {"wrong host", "server", "", nullptr, "other.example", false, false},
        {"wrong host, opportunistic", "server", "", nullptr, "other.example", true, true},
        {"h2 offered and chosen", "server", "-alpn h2", nullptr, "localhost", false, true, "\x02h2", "h2"},
        {"h2 offered, the server chooses among others", "server", "-alpn http/1.1,h2", nullptr, "localhost", false,
         true, "\x08http/1.1\x02h2", "http/1.1"},
        {"h2 offered to a server without ALPN", "server", "", nullptr, "localhost", false, true, "\x02h2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // s_server has to be told its port on the command line, so a free one is picked beforehand
        // instead of letting the system choose at bind time.
        uint16_t port = tk::FreePort();
        const std::string& dir = tls::Shared().dir;
        // -naccept 1 ends the server after one connection, which is what lets the join below
        // return; "timeout 30" ends it if nobody connects. -rev sends each line back reversed, so
        // "hello" returns as "olleh".
        std::string cmd = "timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + dir + "/" +
                          c.serverFiles + ".crt -key " + dir + "/" + c.serverFiles + ".key -CAfile " + dir +
                          "/ca.pem -naccept 1 -rev " + c.serverOptions + " </dev/null";
        std::string serverOut;
        std::thread server([&] { serverOut = tls::Run(cmd); });
        std::string got;
        // Starts as something other than 0, so a case that never gets as far as negotiating cannot
        // pass for a success.
        ZPErr negotiated = -1;
        tk::RunInKernel([&] {
            CTCPConn conn;
            // The server process may still be starting, so the connect is repeated until it is
            // taken. Probing the port with another connection first would use up the single one
            // that s_server accepts.
            ASSERT_TRUE(tk::WaitFor([&] { return conn.Connect("127.0.0.1", port, 5) == 0; }, 20000));
            negotiated = conn.NegotiateTLS(c.clientCert, c.verifyHost, c.opportunistic, c.alpn);
            if (negotiated == 0) {
                EXPECT_EQ(conn.GetALPN(), c.selected);
                EXPECT_TRUE(conn.IsTLSEstablished());
                EXPECT_TRUE(conn.Secure());
                EXPECT_NE(std::string(conn.GetTLSVersion()).find("TLSv1."), std::string::npos);
                ASSERT_EQ(conn.Send("hello\n", 6), 0);
                tk::WaitFor([&] {
                    char buf[256];
                    // ReadLarge takes the room in n and gives back the length read, so n is set
                    // anew for each call. The answer may come in pieces and is therefore gathered
                    // in got.
                    size_t n = sizeof buf;
                    if (conn.ReadLarge(buf, &n) == 0) got.append(buf, n);
                    return got.find("olleh") != std::string::npos;
                });
            } else {
                // The connection stays plain and usable.
                EXPECT_NE(conn.Driver(), nullptr);
                EXPECT_FALSE(conn.IsTLSEstablished());
                EXPECT_FALSE(conn.Secure());
            }
            conn.Close(true, 0);
        });
        // serverOut is written by the thread and may be read only after this join; it serves as
        // the message of the checks below.
        server.join();
        if (c.ok) {
            EXPECT_EQ(negotiated, 0) << serverOut;
            EXPECT_NE(got.find("olleh"), std::string::npos) << serverOut;
            if (c.clientCert) {
                // s_server prints the subject of a certificate it was given, so this name in its
                // output proves that the client really sent its own.
                EXPECT_NE(serverOut.find("client.example"), std::string::npos) << serverOut;
            }
        } else {
            EXPECT_EQ(negotiated, kTCPErrTLS);
        }
    }
    EXPECT_TRUE(Logged("InetSvc CTCPConn::NegotiateTLS: failed"));
    EXPECT_TRUE(LoggedPrefix("CSerSSL:Connect: peer (not checked) "));
}

// The configuration's authorities come beside the system's: a server of an authority that only the
// system's certificate folder holds is still verified once the configuration brings its own.
TEST_F(TLSConnTest, SystemAuthoritiesStayTrustedBesideTheConfigurations) {
    tls::PKI& pki = tls::Shared();
    // The second folder stays empty as the counter-check: with it the same server must be refused,
    // which shows that the success came from the first folder and from nowhere else.
    zrtest::TempDir system("syscerts"), empty("nocerts");
    char hash[16];
    // OpenSSL looks up an authority in a folder by file name: the hash of its subject as eight hex
    // digits, a dot and a counter. That is 10 characters and the closing null, which fits the 16
    // bytes.
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(pki.ca), nullptr, nullptr, nullptr));
    tls::WriteFile(system / hash, pki.caPem);
    const char* envName = X509_get_default_cert_dir_env();
    const char* before = std::getenv(envName);
    // Copied because setenv may invalidate the pointer that getenv returned. Afterwards before
    // serves merely to tell whether the variable was set at all.
    const std::string saved = before ? before : "";
    for (const auto& [folder, ok] : {std::pair<std::string, bool>{system.path(), true}, {empty.path(), false}}) {
        SCOPED_TRACE(folder);
        // The variable has to be in place before InitCAStore below, which builds the store this
        // round negotiates with.
        setenv(envName, folder.c_str(), 1);
        ClearCfgCertItems();
        // The one configured authority is not the one that signed server.crt, so the configuration
        // alone cannot verify the server.
        SetCfgCertItem("ca.other.pem", pki.strangerPem.data(), pki.strangerPem.size());
        InitCAStore();
        uint16_t port = tk::FreePort();
        const std::string& dir = pki.dir;
        std::string cmd = "timeout 30 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + dir +
                          "/server.crt -key " + dir + "/server.key -naccept 1 -rev </dev/null";
        std::thread server([&] { (void)tls::Run(cmd); });
        ZPErr negotiated = -1;
        tk::RunInKernel([&] {
            CTCPConn conn;
            ASSERT_TRUE(tk::WaitFor([&] { return conn.Connect("127.0.0.1", port, 5) == 0; }, 20000));
            negotiated = conn.NegotiateTLS(nullptr, "localhost");
            conn.Close(true, 0);
        });
        server.join();
        EXPECT_EQ(negotiated, ok ? 0 : kTCPErrTLS);
    }
    // The environment outlives the test, so it is put back as it was. A variable that was not set
    // is removed, since an empty value is not the same as none.
    if (before) setenv(envName, saved.c_str(), 1);
    else unsetenv(envName);
}

// Server side of a STARTTLS upgrade on an accepted plain connection: a TLS transport of its
// own, prepared and put under the connection.
CSerTCP* StartTLS(CTCPConn* c) {
    // The connection holds this transport after SwapDriver. What StartTLS returns is the transport
    // it replaced, which the caller has to delete.
    CSerTCPSSL* t = new CSerTCPSSL;
    t->SetCertName("server.pem");
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // pointer.
    EXPECT_EQ(t->InitCTX("server.pem", &ctx, &cert, &key), 0);
    t->AdoptServerContext(ctx, cert, key);
    EXPECT_EQ(t->PreAccept(t, ctx, cert, key), 0);
    return c->SwapDriver(t);
}

// Gives back whatever has arrived once it contains the wanted text, or what there is when the wait
// runs out. Callers compare the whole result, so a timeout shows as a mismatch.
std::string ReadSome(CTCPConn* c, const std::string& want) {
    std::string got;
    tk::WaitFor([&] {
        char buf[256];
        size_t n = sizeof buf;
        if (c->ReadLarge(buf, &n) == 0) got.append(buf, n);
        return got.find(want) != std::string::npos;
    });
    return got;
}

TEST_F(TLSConnTest, SwapDriverUpgradesAnAcceptedPlainConnection) {
    std::string clientGot;
    std::thread client;
    tk::RunInKernel([&] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        uint16_t port = l.ListeningPort();
        // The thread takes its own copy of the port, since the variable ends with the kernel
        // lambda while the thread object is declared outside it.
        client = std::thread([&, port] {
            int s = tk::ConnectTo("127.0.0.1", port);
            ASSERT_GE(s, 0);
            tk::SendAll(s, "STARTTLS\r\n");
            // ASSERT above requires that the lambda returns nothing; the comma with void() closes
            // the socket and leaves in one statement without giving it a return type.
            if (tk::ReadUntil(s, "\n") != "GO\r\n") return close(s), void();
            tls::Client tc(s);
            if (tc.Handshake() && tc.Write("ping\r\n")) clientGot = tc.ReadUntil("pong\r\n");
            close(s);
        });
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = l.Listen()) != nullptr; }));
        EXPECT_EQ(ReadSome(c, "\n"), "STARTTLS\r\n");
        ASSERT_EQ(c->Send("GO\r\n", 4), 0);
        // GO has to travel in plain text, so it is sent before the swap. The client begins its
        // handshake only after reading it, hence no TLS byte can have been taken by the plain
        // driver that is about to go.
        ASSERT_TRUE(tk::WaitFor([&] { return (c->PollEvents() & kTCPEventWrite) != 0; }));
        // Deletes the plain driver that was replaced. The socket goes on under the new one, as the
        // exchange below shows.
        delete StartTLS(c);
        EXPECT_EQ(ReadSome(c, "\n"), "ping\r\n");
        EXPECT_TRUE(c->IsTLSEstablished() || std::string(c->GetCipherName()) != "");
        ASSERT_EQ(c->Send("pong\r\n", 6), 0);
        c->Close(false, 2);
        delete c;
        client.join();
    });
    EXPECT_EQ(clientGot, "pong\r\n");
}

// Upgrades of accepted connections (STARTTLS) share the server context of their certificate:
// the first one makes it, later ones with the same certificate and flags take it as it is, and
// a changed certificate item or other disable flags get a context of their own, so the client
// always meets the certificate the configuration holds now.
TEST_F(TLSConnTest, UpgradesShareTheirCertificatesContextUntilTheItemChanges) {
    struct Case {
        const char* what;
        bool replaceItem;       // server.pem holds the site's certificate from this upgrade on
        bool noTLS12;           // the upgrade disables TLS 1.2
        int64_t contextsMade;   // contexts made for this upgrade
        const char* peerName;   // the certificate the client meets
    } cases[] = {
        {"first upgrade", false, false, 1, "localhost"},
        {"second upgrade", false, false, 0, "localhost"},
        {"third upgrade", false, false, 0, "localhost"},
        {"other disable flags", false, true, 1, "localhost"},
        {"item replaced", true, false, 1, "site.example"},
        {"after the replacement", false, false, 0, "site.example"},
    };
    tk::RunInKernel([&] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        const uint16_t port = l.ListeningPort();
        // The rows build on each other: contexts made by one row are reused by later ones, and a
        // replaced item stays replaced. They cannot be reordered or run singly without changing
        // the expected counts.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.replaceItem) SetCfgCertItem("server.pem", tls::Shared().siteItem.data(), tls::Shared().siteItem.size());
            std::string peer, got;
            std::thread client([&] {
                int s = tk::ConnectTo("127.0.0.1", port);
                if (s < 0) return;
                tk::SendAll(s, "STARTTLS\r\n");
                if (tk::ReadUntil(s, "\n") == "GO\r\n") {
                    tls::Client tc(s);
                    if (tc.Handshake()) {
                        // The get1 form returns a reference of its own, which X509_free below
                        // gives back.
                        if (X509* x = SSL_get1_peer_certificate(tc.ssl)) {
                            char cn[256] = {};
                            X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
                            peer = cn;
                            X509_free(x);
                        }
                        if (tc.Write("ping\r\n")) got = tc.ReadUntil("pong\r\n");
                    }
                }
                close(s);
            });
            CTCPConn* conn = nullptr;
            ASSERT_TRUE(tk::WaitFor([&] { return (conn = l.Listen()) != nullptr; }));
            EXPECT_EQ(ReadSome(conn, "\n"), "STARTTLS\r\n");
            // One entry per disabled version, the last being TLS 1.2. The others are the same in
            // each row, so only this entry can call for a different context.
            const bool disable[5] = {true, false, false, false, c.noTLS12};
            // The counter also includes contexts made earlier in the process, so the test compares
            // the difference around one upgrade and not the value itself.
            const int64_t before = CSerSSL::ContextsMade();
            // AcceptTLS sends the given "GO" line itself: the client waits for it before its
            // handshake, and the test sends none.
            EXPECT_EQ(conn->AcceptTLS("server.pem", disable, "GO\r\n", nullptr), 0);
            EXPECT_EQ(CSerSSL::ContextsMade() - before, c.contextsMade);
            EXPECT_EQ(ReadSome(conn, "\n"), "ping\r\n");
            EXPECT_EQ(conn->Send("pong\r\n", 6), 0);
            conn->Close(false, 2);
            delete conn;
            // The client thread writes peer and got, so they are compared only after it has ended.
            client.join();
            EXPECT_EQ(peer, c.peerName);
            EXPECT_EQ(got, "pong\r\n");
        }
    });
}

TEST_F(TLSConnTest, ClientThatSendsNothingFailsTheHandshakeAtTheLimit) {
    SSLSetWaitLimit(60);  // one second instead of thirty
    tk::RunInKernel([&] {
        CTCPConn l;
        ASSERT_EQ(l.CreateListener(0, 0, "127.0.0.1"), 0);
        // The system completes a connection to a listening socket before anyone accepts it, so the
        // same task can connect first and call Listen afterwards.
        int s = tk::ConnectTo("127.0.0.1", l.ListeningPort());
        ASSERT_GE(s, 0);
        CTCPConn* c = nullptr;
        ASSERT_TRUE(tk::WaitFor([&] { return (c = l.Listen()) != nullptr; }));
        delete StartTLS(c);
        int64_t start = ZPMicroseconds();
        EXPECT_TRUE(tk::WaitFor([&] { return (c->PollEvents() & kTCPEventClosed) != 0; }, 20000));
        int64_t took = ZPMicroseconds() - start;
        // The limit is one second; 900000 microseconds leaves some room for the tick while still
        // ruling out a handshake that failed at once.
        EXPECT_GE(took, 900000);
        EXPECT_FALSE(c->IsTLSEstablished());
        char buf[16];
        size_t n = sizeof buf;
        EXPECT_EQ(c->ReadLarge(buf, &n), kTCPErrClosed);
        delete c;
        close(s);
    });
}

// A secure listener of our own with one accepted connection, for the tests that look at the
// server side closely. The client runs on a thread.
struct SecurePair {
    CTCPConn listener;
    CTCPConn* conn = nullptr;
    int socket = -1;
    bool Open() {
        // The certificate name is what makes this a secure listener, and it is set before the
        // listener is created.
        listener.SetCertName("server.pem");
        if (listener.CreateListener(0, 0, "127.0.0.1") != 0) return false;
        socket = tk::ConnectTo("127.0.0.1", listener.ListeningPort());
        return socket >= 0 && tk::WaitFor([&] { return (conn = listener.Listen()) != nullptr; });
    }
    // The client thread works on this socket, so a test has to join it before the pair goes out of
    // scope. A pair that failed to open is handled too: deleting null does nothing, and a negative
    // socket is not closed.
    ~SecurePair() {
        delete conn;
        if (socket >= 0) close(socket);
    }
};

TEST_F(TLSConnTest, ByteByByteClientHelloAndGarbageRecords) {
    tk::RunInKernel([&] {
        StartDispatcher();
        uint16_t port = AddSecure(echo::kTag, "server.pem", 0);
        ASSERT_NE(port, 0);
        struct Case {
            const char* name;
            bool split;
            int maxVersion;
        } cases[] = {{"whole", false, 0}, {"split TLS 1.3", true, 0}, {"split TLS 1.2", true, TLS1_2_VERSION}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string got;
            std::atomic<bool> done{false};
            std::thread t([&] {
                int s = tk::ConnectTo("127.0.0.1", port);
                tls::Client tc(s, c.maxVersion);
                // Set before Handshake, because the ClientHello is what should arrive in pieces.
                tc.split = c.split;
                if (tc.Handshake() && tc.ReadUntil("ready").find("ready") != std::string::npos && tc.Write("hello\r\n"))
                    got = tc.ReadUntil("=hello");
                close(s);
                done = true;
            });
            tk::WaitFor([&] { return done.load(); }, 30000);
            t.join();
            EXPECT_NE(got.find("=hello"), std::string::npos);
        }
        // Garbage and a truncated record: the connection is closed, the listener goes on.
        const std::string garbage[] = {std::string(300, '\x17'), std::string("\x16\x03\x01\x02\x00\x01\x00", 7),
                                       "GET / HTTP/1.0\r\n\r\n"};
        for (const std::string& g : garbage) {
            std::atomic<bool> closed{false};
            std::thread t([&] {
                int s = tk::ConnectTo("127.0.0.1", port);
                tk::SendAll(s, g);
                // Length 7 singles out the truncated record; the others have 300 and 18 bytes.
                // Closing just the sending half lets the server see the end while this side can
                // still watch for its close.
                if (g.size() == 7) shutdown(s, SHUT_WR);  // a record cut short by the peer's end
                closed = tk::WaitClosed(s, 40000);
                close(s);
            });
            // Waits a little longer than the thread's own 40000, so a connection that is never
            // closed is reported by the thread first and shows up as closed being false.
            tk::WaitFor([&] { return closed.load(); }, 45000);
            t.join();
            EXPECT_TRUE(closed.load());
        }
        std::string out = SClient(port, "-tls1_3");
        EXPECT_NE(out.find("=hello"), std::string::npos) << out;
        StopDispatcher();
    });
    EXPECT_TRUE(LoggedPrefix("SSL_accept failed: "));
}

TEST_F(TLSConnTest, HalfARecordFailsTheReadAtTheLimit) {
    SSLSetWaitLimit(60);
    tk::RunInKernel([&] {
        SecurePair p;
        ASSERT_TRUE(p.Open());
        std::atomic<bool> sent{false}, finish{false};
        std::thread t([&] {
            tls::Client tc(p.socket);
            if (tc.Handshake()) tc.Write("a whole line\r\n");
            // The second argument holds back part of the record, so the server gets its beginning
            // and then waits for a rest that never comes.
            tc.Write("only part of this arrives", 5);
            sent = true;
            // The thread keeps the socket and the TLS client open until told to finish. If they
            // ended here, the read would fail through the peer's close and not through the wait
            // limit.
            while (!finish) {
                pollfd q{p.socket, POLLIN, 0};
                poll(&q, 1, 50);
            }
        });
        std::string got = ReadSome(p.conn, "\r\n");
        EXPECT_EQ(got, "a whole line\r\n");
        ASSERT_TRUE(tk::WaitFor([&] { return sent.load(); }));
        ZPErr r = 0;
        int64_t start = ZPMicroseconds();
        ASSERT_TRUE(tk::WaitFor([&] {
            char buf[64];
            size_t n = sizeof buf;
            r = p.conn->ReadLarge(buf, &n);
            // Ends at the first real error: "nothing to read" and a successful read both keep the
            // loop going.
            return r != kTCPErrNothingToRead && r != 0;
        }));
        EXPECT_EQ(r, kTCPErrClosed);
        EXPECT_GE(ZPMicroseconds() - start, 900000);
        finish = true;
        t.join();
    });
    EXPECT_TRUE(Logged("CSerTCPSSL::Read: record incomplete after the wait limit"));
}

// An established connection reads its socket ahead: records that came one behind the other leave
// the socket in one read (the header and the body of a record are no longer two), and each comes
// out in its turn, though the socket holds nothing more.
TEST_F(TLSConnTest, RecordsThatCameTogetherAreReadAheadAndEachComesOutInTurn) {
    tk::RunInKernel([&] {
        SecurePair p;
        ASSERT_TRUE(p.Open());
        std::atomic<bool> sent{false}, finish{false};
        std::thread t([&] {
            tls::Client tc(p.socket);
            // The three later records are sent only after "go", when the server has finished the
            // handshake and taken the first line, so none of them is read along with either.
            if (tc.Handshake() && tc.Write("first\r\n") && tc.ReadUntil("go\r\n") == "go\r\n")
                tc.Write("second\r\n") && tc.Write("third\r\n") && tc.Write("fourth\r\n");
            sent = true;
            while (!finish) {
                pollfd q{p.socket, POLLIN, 0};
                poll(&q, 1, 50);
            }
        });
        EXPECT_EQ(ReadSome(p.conn, "\r\n"), "first\r\n");
        ASSERT_EQ(p.conn->Send("go\r\n", 4), 0);
        ASSERT_TRUE(tk::WaitFor([&] { return sent.load(); }));
        const int fd = int(p.conn->Driver()->GetSocket());
        // The three records, each of at least 7 bytes, a 5-byte header and a 16-byte tag with its
        // content type, all waiting in the socket.
        int waiting = 0;
        // The bound is 3 * (7 + 22) = 87 bytes. The lines are 8, 7 and 8 bytes long, so with 22
        // bytes added to each the three records come to 89.
        ASSERT_TRUE(tk::WaitFor([&] { return ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= 3 * (7 + 22); }))
            << waiting;
        for (const char* want : {"second\r\n", "third\r\n", "fourth\r\n"}) {
            SCOPED_TRACE(want);
            char buf[256];
            size_t n = sizeof buf;
            // Asked once without waiting: the data is already here, so each call must deliver a
            // line at once. The socket is empty after the first round, so the second and third
            // lines can only come from what was read ahead.
            ASSERT_EQ(p.conn->ReadLarge(buf, &n), 0);
            EXPECT_EQ(std::string(buf, n), want);
            ASSERT_EQ(ioctl(fd, FIONREAD, &waiting), 0);
            EXPECT_EQ(waiting, 0);
        }
        char buf[16];
        size_t n = sizeof buf;
        EXPECT_EQ(p.conn->ReadLarge(buf, &n), kTCPErrNothingToRead);
        finish = true;
        t.join();
    });
}

TEST_F(TLSConnTest, PeerThatStopsReadingFailsTheWriteAtTheLimit) {
    SSLSetWaitLimit(60);
    tk::RunInKernel([&] {
        SecurePair p;
        ASSERT_TRUE(p.Open());
        std::atomic<bool> finish{false};
        std::thread t([&] {
            tls::Client tc(p.socket);
            if (tc.Handshake()) tc.Write("go\r\n");
            // Never reads again.
            while (!finish) {
                // poll ignores a negative descriptor, so this simply sleeps 50 milliseconds. The
                // socket is left unread, and its buffers fill up.
                pollfd q{-1, 0, 0};
                poll(&q, 1, 50);
            }
        });
        EXPECT_EQ(ReadSome(p.conn, "\r\n"), "go\r\n");
        std::string block(65536, 'z');
        ZPErr r = 0;
        int64_t lastStart = 0;
        // Sends succeed while the socket buffers still have room. The bound of 4000 blocks,
        // 262144000 bytes in all, is far beyond what they hold and keeps the loop from running
        // forever.
        for (int i = 0; i < 4000 && r == 0; i++) {
            // Taken anew before each send, so the time checked below is that of the failing call
            // alone and not of the ones that filled the buffers.
            lastStart = ZPMicroseconds();
            r = p.conn->Send(block.data(), uint32_t(block.size()));
        }
        EXPECT_EQ(r, kTCPErrClosed);
        EXPECT_GE(ZPMicroseconds() - lastStart, 900000);
        finish = true;
        t.join();
    });
}

TEST_F(TLSConnTest, SessionInformationOfAnAcceptedConnection) {
    tk::RunInKernel([&] {
        SecurePair p;
        ASSERT_TRUE(p.Open());
        std::atomic<bool> finish{false};
        std::thread t([&] {
            // Version and cipher are pinned, so that the names, the bits and the signature details
            // below have one right answer.
            tls::Client tc(p.socket, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384");
            SSL_set_options(tc.ssl, SSL_OP_NO_TICKET);  // a session id rather than a ticket
            if (tc.Handshake()) tc.Write("x");
            while (!finish) {
                pollfd q{p.socket, POLLIN, 0};
                poll(&q, 1, 50);
            }
        });
        // The text does not matter here; reading is what carries the server through the handshake
        // before its session is looked at.
        ReadSome(p.conn, "x");
        CTCPConn* c = p.conn;
        ASSERT_TRUE(c->IsTLSEstablished());
        EXPECT_STREQ(c->GetTLSVersion(), "TLSv1.2");
        EXPECT_STREQ(c->GetCipherName(), "ECDHE-ECDSA-AES256-GCM-SHA384");
        EXPECT_EQ(c->GetCipherBits(), 256);
        EXPECT_EQ(c->GetCipherAlgBits(), 256);
        char buf[1024];
        // A session id of 32 bytes makes 64 hex digits, and the closing null needs one more. Room
        // for 64 is therefore refused with 0, and 65 is the smallest size that works.
        EXPECT_EQ(c->GetTLSInfo(0, buf, 64), 0);
        ASSERT_EQ(c->GetTLSInfo(0, buf, 65), 1);
        EXPECT_EQ(std::strlen(buf), 64u);
        EXPECT_EQ(std::string(buf).find_first_not_of("0123456789ABCDEF"), std::string::npos);
        struct Case {
            int item;
            const char* text;  // null: no text
        } cases[] = {
            {1, nullptr},
            {2, nullptr},
            {3, nullptr},
            {10, nullptr},
            {11, "/CN=localhost"},
            {12, "/CN=Test Root"},
            {13, "2"},
            {14, "2"},
            {17, "ecdsa-with-SHA256"},
            {18, "id-ecPublicKey"},
            {20, nullptr},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.item);
            // Old text is put in first, so a call that reports 1 without writing anything cannot
            // pass on what the row before left behind.
            std::strcpy(buf, "stale");
            EXPECT_EQ(c->GetTLSInfo(k.item, buf, sizeof buf), k.text ? 1 : 0);
            if (k.text) {
                EXPECT_STREQ(buf, k.text);
            }
        }
        ASSERT_EQ(c->GetTLSInfo(15, buf, sizeof buf), 1);
        // The time itself changes with the certificate, so just its closing letter is checked, the
        // mark of UTC.
        EXPECT_EQ(buf[std::strlen(buf) - 1], 'Z');
        ASSERT_EQ(c->GetTLSInfo(19, buf, sizeof buf), 1);
        EXPECT_NE(std::string(buf).find("ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos);
        // The space after RSA matters: it limits the search to plain RSA key exchange and leaves
        // out longer names such as RSAPSK.
        EXPECT_EQ(std::string(buf).find("Kx=RSA "), std::string::npos);
        SSLSetCipherSuite("NO-SUCH-CIPHER");
        // The session is still up with its old cipher, yet item 19 now gives 0: it is worked out
        // from the configured suite at the time of the call and not from the session.
        EXPECT_EQ(c->GetTLSInfo(19, buf, sizeof buf), 0);
        EXPECT_TRUE(LoggedPrefix("SSL: "));
        finish = true;
        t.join();
    });
}

}  // namespace
