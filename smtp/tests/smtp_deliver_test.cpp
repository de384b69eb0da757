// The delivery of outbound mail end to end: messages queued in the core-server stand-in go out
// through the queue client and the delivery tasks to scripted SMTP exchangers on loopback (a relay
// host, or the mail exchangers dnsmasq names), and the outcome is read back from the stand-in:
// the message deleted or kept, the sender's failure report, the history entries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coresrv/core_server.h"
#include "doc/docbuf.h"
#include "coresrv/core_store.h"
#include "mime/immime.h"
#include "mime/name_trans.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_deliver.h"
#include "smtp/smtp_msg.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_svc.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_numtext.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"
#include "core_client.h"
#include "core_document.h"
#include "smtp_out_testkit.h"
#include "dns_testkit.h"

namespace {

using smtptest::gConfig;
using smtptest::NewTestEncoder;
using smtptest::ReadLongForTest;

// ---- a scripted SMTP exchanger ------------------------------------------------------------------
// One connection's record: the commands it read (the data as one entry "<data>" + text).
struct Session {
    std::vector<std::string> commands;
    std::string data;
    std::string raw;  // the data's lines as they came, transparency dots and all
};

struct Script {
    std::string greeting = "220 sink.example ESMTP ready";
    std::vector<std::string> ehlo = {"250-sink.example", "250-SIZE 10000000", "250-DSN", "250 8BITMIME"};
    // Answers a command before the defaults do: "" leaves it to them, "<silent>" reads on without
    // an answer, "<close>" ends the connection; several lines are joined with CR LF.
    std::function<std::string(const std::string& command, Session& s)> reply;
    // The answer to the end of the data ("<silent>": none).
    std::string dataEnd = "250 2.0.0 Ok: queued";
    // A slow reader: the message's data is read in pieces of at most this many bytes, with a pause
    // of dataPauseMs between them (0: as fast as it comes), through a receive buffer of
    // receiveBuffer bytes (0: the system's).
    size_t dataPiece = 0;
    int dataPauseMs = 0;
    int receiveBuffer = 0;
    // The client's send buffer in the kernel, set on its socket (the gateway runs in this
    // process) as it connects, so that a slow reader backs the data up into the client's own
    // buffer soon (0: left as the system sizes it).
    int clientSendBuffer = 0;
    // Asked while the message's data is read: once it answers true the exchanger shuts its
    // sending side (as a host does on its idle limit) and reads on until the client closes.
    std::function<bool()> hangUp;
};

class Exchanger {
  public:
    explicit Exchanger(Script script, const std::string& address = "127.0.0.1", uint16_t port = 0)
        : script_(std::move(script)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (script_.receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &script_.receiveBuffer, sizeof script_.receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (ok_) acceptor_ = std::thread([this] { Accept(); });
    }
    ~Exchanger() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : workers_) t.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::vector<Session> Sessions() {
        std::lock_guard<std::mutex> g(mu_);
        return sessions_;
    }
    // Every command of every connection, in order.
    std::vector<std::string> Commands() {
        std::vector<std::string> all;
        for (const Session& s : Sessions()) all.insert(all.end(), s.commands.begin(), s.commands.end());
        return all;
    }
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (const Session& s : Sessions())
            if (!s.data.empty()) out.push_back(s.data);
        return out;
    }

    // The data of each message as it came over the wire.
    std::vector<std::string> RawMessages() {
        std::vector<std::string> out;
        for (const Session& s : Sessions())
            if (!s.raw.empty()) out.push_back(s.raw);
        return out;
    }

  private:
    void Accept() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            size_t index;
            {
                std::lock_guard<std::mutex> g(mu_);
                index = sessions_.size();
                sessions_.emplace_back();
            }
            workers_.emplace_back([this, c, index] { Serve(c, index); });
        }
    }
    // A line without its CR LF; false at the end of the connection or when the test stops.
    bool ReadLine(int c, std::string& buf, std::string* line, bool data = false) {
        const bool slow = data && script_.dataPiece > 0;
        bool shut = false;
        for (;;) {
            size_t eol = buf.find("\r\n");
            if (eol != std::string::npos && !shut) {
                *line = buf.substr(0, eol);
                buf.erase(0, eol + 2);
                return true;
            }
            if (data && !shut && script_.hangUp && script_.hangUp()) {
                shutdown(c, SHUT_WR);
                shut = true;
            }
            if (shut) buf.clear();  // read and dropped until the client closes
            pollfd p{c, POLLIN, 0};
            if (stop_) return false;
            if (poll(&p, 1, 50) <= 0) continue;
            char tmp[4096];
            ssize_t n = recv(c, tmp, slow ? std::min(sizeof tmp, script_.dataPiece) : sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, size_t(n));
            if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(script_.dataPauseMs));
        }
    }
    void Send(int c, const std::string& text) {
        std::string t = text + "\r\n";
        (void)!send(c, t.data(), t.size(), MSG_NOSIGNAL);
    }
    void Note(size_t index, const std::string& command) {
        std::lock_guard<std::mutex> g(mu_);
        sessions_[index].commands.push_back(command);
    }
    // The client's end of connection c, when it is a socket of this process: its send buffer.
    static void SetClientSendBuffer(int c, int size) {
        sockaddr_in peer{}, local{};
        socklen_t len = sizeof peer;
        if (getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
        for (int fd = 3; fd < 4096; fd++) {
            len = sizeof local;
            if (fd == c || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len != sizeof local ||
                local.sin_family != AF_INET || local.sin_port != peer.sin_port ||
                local.sin_addr.s_addr != peer.sin_addr.s_addr)
                continue;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    }
    void Serve(int c, size_t index) {
        if (script_.clientSendBuffer > 0) SetClientSendBuffer(c, script_.clientSendBuffer);
        Session scratch;
        std::string buf, line;
        auto answer = [&](const std::string& command, const std::string& dflt) -> bool {
            std::string a = script_.reply ? script_.reply(command, scratch) : std::string();
            if (a.empty()) a = dflt;
            if (a == "<close>") return false;
            // "<after input>": the rest goes out once the client has sent something more (a TLS
            // client's first bytes), then the connection ends.
            const size_t after = a.find("<after input>");
            if (after != std::string::npos) {
                Send(c, a.substr(0, after));
                pollfd p{c, POLLIN, 0};
                for (int i = 0; i < 200 && poll(&p, 1, 50) <= 0 && !stop_; i++) {
                }
                char tmp[4096];
                (void)!recv(c, tmp, sizeof tmp, 0);
                Send(c, a.substr(after + 13));
                return false;
            }
            if (a != "<silent>") Send(c, a);
            return true;
        };
        if (!answer("<connect>", script_.greeting)) {
            close(c);
            return;
        }
        while (ReadLine(c, buf, &line)) {
            Note(index, line);
            std::string upper = line;
            for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
            std::string dflt = "250 2.0.0 Ok";
            if (upper.rfind("EHLO", 0) == 0) {
                dflt.clear();
                for (const std::string& e : script_.ehlo) dflt += (dflt.empty() ? "" : "\r\n") + e;
            } else if (upper.rfind("DATA", 0) == 0) {
                std::string a = script_.reply ? script_.reply(line, scratch) : std::string();
                if (a.empty()) a = "354 End data with <CR><LF>.<CR><LF>";
                if (a == "<close>") break;
                if (a != "<silent>") Send(c, a);
                if (a[0] != '3') continue;
                std::string text, raw, l;
                bool ended = false;
                while (ReadLine(c, buf, &l, true)) {
                    if (l == ".") {
                        ended = true;
                        break;
                    }
                    raw += l + "\r\n";
                    text += (l.rfind(".", 0) == 0 ? l.substr(1) : l) + "\r\n";
                }
                {
                    std::lock_guard<std::mutex> g(mu_);
                    sessions_[index].data = text;
                    sessions_[index].raw = raw;
                }
                if (!ended) break;
                Note(index, ".");
                if (!answer(".", script_.dataEnd)) break;
                continue;
            } else if (upper.rfind("QUIT", 0) == 0) {
                answer(line, "221 2.0.0 Bye");
                break;
            } else if (upper.rfind("STARTTLS", 0) == 0) {
                dflt = "454 4.7.0 TLS not available";
            } else if (upper.rfind("AUTH", 0) == 0) {
                dflt = "504 5.5.4 Unrecognized authentication type";
            }
            if (!answer(line, dflt)) break;
        }
        close(c);
    }

    Script script_;
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<Session> sessions_;
};

// ---- the fixture --------------------------------------------------------------------------------

class SMTPDeliverTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(dir.path() + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) << err;
        cfg.dataRange = [this](int64_t storeId, uint16_t kind, uint64_t from, uint64_t to) {
            {
                std::lock_guard<std::mutex> g(rangesMu);
                ranges.push_back(DataRange{storeId, kind, from, to});
            }
            if (onRange) onRange();
        };
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        control = dir.path() + "/control";
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        ASSERT_TRUE(WriteConnectionDocument(dir.path(), server->Port()));
        ConnLibStartup(10);
        // Users of the site have addresses in its domain.
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        for (const char* user : {"demo", "alice"}) {
            tDirUser u{};
            std::snprintf(u.name, sizeof u.name, "%s", user);
            std::snprintf(u.site, sizeof u.site, "Demo Site");
            std::snprintf(u.aliases, sizeof u.aliases, "%s", user);
            NameMapAddEntry(u);
        }
        saved = ZPGetConfigSource();
        gConfig = smtptest::TestConfig();
        gConfig.texts[{kCfgFormMain, 1020}] = "gw.demo.example";
        gConfig.numbers[{kCfgFormMain, 1504}] = 4;
        ZPSetConfigSource(&gConfig);
        SetSMTPClnLongReader(ReadLongForTest);
        tSMTPClnTimings t;
        t.retryTicks = 6;
        SetSMTPClnTimings(t);
        SetSMTPDeliveryRun(DeliverQueuedMessage);
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        // Each test's store gives its messages the same unique ids again.
        ForgetUnrecordedDeliveries();
        if (const char* l = getenv("DELIVER_LOG")) {
            gLogModules[kLogSMTPMsg].level = atoi(l);
            gLogModules[kLogResolver].level = atoi(l);
            ZPConsoleSetOutput(1);
        }
        std::optional<CoreUser> gw = store.FindUser(store.GatewayAccount());
        ASSERT_TRUE(gw);
        box = *store.Mailbox(*gw);
        std::optional<CoreUser> demo = store.FindUser("demo");
        ASSERT_TRUE(demo);
        demoBox = *store.Mailbox(*demo);
    }
    void TearDown() override {
        SetSMTPDeliveryRun(nullptr);
        SetSMTPDeliveryLookMillis(0);
        SetSMTPRangeObserver(nullptr);
        SetSMTPDeliveryLookups(nullptr, nullptr);
        SetSMTPDirectPort(25);
        SetSMTPOwnAddressCheck(nullptr);
        SetSMTPClnTimings(tSMTPClnTimings());
        SetSMTPClnLongReader(nullptr);
        ZPSetConfigSource(saved);
        NameMapClear();
        DestroyConnections();
        if (server) server->Stop();
        gSMTPCln = tSMTPClnState();
    }
    void UseRelay(uint16_t port, const std::string& user = "", const std::string& password = "") {
        gConfig.numbers[{kCfgFormMail, 1202}] = 1;
        gConfig.texts[{kCfgFormMail, 1203}] = "127.0.0.1:" + std::to_string(port);
        if (!user.empty()) gConfig.texts[{kCfgFormMail, 1206}] = user;
        if (!password.empty()) gConfig.texts[{kCfgFormMail, 1207}] = password;
    }
    // A message from demo in the gateway's mailbox, with its files; its id.
    int64_t Queue(const std::string& subject, const std::vector<std::string>& to, const std::string& body = "Hello.\r\n",
                  const std::vector<CoreNewItem>& files = {}) {
        CoreNewItem item;
        item.name = subject;
        item.status = 0x80;
        item.fields = {CoreField{1001, -1, 0, subject}, CoreField{1002, -1, 0, "demo"}};
        item.data[6] = body;
        item.children = files;
        for (const std::string& t : to) item.recipients.push_back(CoreRecipient{4, t});
        std::optional<std::vector<int64_t>> ids = store.FileItem(item, {box});
        return ids && !ids->empty() ? ids->front() : 0;
    }
    bool InMailbox(int64_t id) {
        for (const CoreObject& o : store.Children(box))
            if (o.id == id) return true;
        return false;
    }
    // The failure reports in demo's mailbox: their bodies.
    std::vector<std::string> Reports() {
        std::vector<std::string> out;
        for (const CoreObject& o : store.Children(demoBox))
            if (o.name.rfind("Re: ", 0) == 0) out.push_back(store.Data(o.id, 6).value_or(""));
        return out;
    }
    static bool Wait(const std::function<bool()>& cond, int ms = 30000) {
        for (int i = 0; i < ms / 5; i++) {
            if (cond()) return true;
            ZPTaskYieldMillis(5, false);
        }
        return cond();
    }
    static bool Idle() {
        return gSMTPCln.linkUp && gSMTPCln.deliveriesRunning == 0 && urgentMsgQ.Empty() && normalMsgQ.Empty() &&
               bulkMsgQ.Empty() && deliveryMsgQ.Empty();
    }
    // Runs the checks in a kernel task with the module started (and the settings adjusted after
    // it read them); stops it after them.
    void WithModule(const std::function<void()>& checks, const std::function<void()>& settings = nullptr) {
        static const std::function<void()>* current;
        static const std::function<void()>* adjust;
        static SMTPDeliverTest* self;
        current = &checks;
        adjust = &settings;
        self = this;
        zrtest::RunKernel([] {
            ZPTaskCreate(0x40000, [](ZPTaskID) {
                EXPECT_EQ(InitInetSvc(2, 1), 0);
                EXPECT_EQ(SMTPClnSetup(self->encoder, (self->dir.path() + "/zaruvevu.mg").c_str()), 0);
                if (*adjust) (*adjust)();
                (*current)();
                EXPECT_EQ(SMTPClnStop(false), 0);
                EXPECT_TRUE(Wait([] { return !gSMTPCln.overseer; }, 30000));
                EXPECT_EQ(SMTPClnStop(false), 1);
                Wait([] { return StopInetSvc(); }, 20000);
            }, nullptr);
        });
    }
    // The ranges of data streams the core server was asked for, in order.
    struct DataRange {
        int64_t storeId;
        uint16_t kind;
        uint64_t from, to;
    };
    std::vector<DataRange> Ranges() {
        std::lock_guard<std::mutex> g(rangesMu);
        return ranges;
    }
    std::mutex rangesMu;
    std::vector<DataRange> ranges;
    // Run by the core server before it answers a range (set while no client is connected).
    std::function<void()> onRange;
    SMTPEncoderFactory encoder = NewTestEncoder;
    zrtest::TempDir dir{"smtpdeliver"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
    ZPConfigSource* saved = nullptr;
    int64_t box = 0, demoBox = 0;
};

bool Has(const std::vector<std::string>& v, const std::string& prefix) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// A file attached to a message: its name, data fork and resource fork.
CoreNewItem File(const std::string& name, const std::string& data, const std::string& res = "") {
    CoreNewItem f;
    f.type = 6;
    f.name = name;
    f.data[12] = data;
    if (!res.empty()) f.data[13] = res;
    return f;
}

// n bytes, byte i being (i * mul + add) mod 251: no run repeats within a range.
std::string Pattern(size_t n, unsigned mul, unsigned add) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * mul + add) % 251);
    return s;
}

std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += s + "\n";
    return out;
}

TEST_F(SMTPDeliverTest, ARelayHostGetsTheMessageWithSizeAndNotifyAndItIsDeleted) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    const int64_t id = Queue("Relayed words", {"ann@one.example", "bob@two.example"}, "First line\r\n.dot line\r\nend\r\n");
    ASSERT_GT(id, 0);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
    });
    const std::vector<std::string> c = sink.Commands();
    SCOPED_TRACE(Joined(c));
    EXPECT_EQ(c.front(), "EHLO gw.demo.example");
    ASSERT_TRUE(Has(c, "MAIL FROM:<"));
    const std::string mail = *std::find_if(c.begin(), c.end(), [](const std::string& s) { return s.rfind("MAIL", 0) == 0; });
    EXPECT_NE(mail.find(" SIZE="), std::string::npos);
    // Both recipients go to the relay host; nothing asks for notices, so no NOTIFY.
    EXPECT_TRUE(Has(c, "RCPT TO:<ann@one.example>"));
    EXPECT_TRUE(Has(c, "RCPT TO:<bob@two.example>"));
    EXPECT_TRUE(Has(c, "DATA"));
    EXPECT_EQ(c.back(), "QUIT");
    const std::vector<std::string> m = sink.Messages();
    ASSERT_FALSE(m.empty());
    EXPECT_NE(m[0].find("Subject: Relayed words\r\n"), std::string::npos) << m[0];
    // The dot-stuffed line came through whole.
    EXPECT_NE(m[0].find("\r\n.dot line\r\n"), std::string::npos) << m[0];
    EXPECT_FALSE(InMailbox(id));
    EXPECT_TRUE(Reports().empty());
}

// The sender's delivery flags become RET and NOTIFY where the exchanger offers DSN, and nothing
// where it does not: return content asks for RET=FULL, a delivery receipt for notices of success
// and failure, "no failure notices" for NEVER (which wins over a receipt).
TEST_F(SMTPDeliverTest, DeliveryFlagsBecomeRetAndNotifyWhereDSNIsOffered) {
    struct Case {
        uint16_t flags;
        bool dsn;
        const char* mail;  // what follows the SIZE value
        const char* rcpt;  // what follows the address
    };
    const Case cases[] = {
        {0x0000, true, "", ""},
        {0x0800, true, " RET=FULL", ""},
        {0x0002, true, "", " NOTIFY=SUCCESS,FAILURE"},
        {0x8000, true, "", " NOTIFY=SUCCESS,FAILURE"},
        {0x0802, true, " RET=FULL", " NOTIFY=SUCCESS,FAILURE"},
        {0x1002, true, "", " NOTIFY=NEVER"},
        {0x1802, false, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << k.flags << (k.dsn ? " with DSN" : " without DSN"));
        Script script;
        if (!k.dsn) script.ehlo = {"250-sink.example", "250-SIZE 10000000", "250 8BITMIME"};
        Exchanger sink(script);
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const int64_t id = Queue("Flagged mail", {"ann@one.example"});
        ASSERT_GT(id, 0);
        ASSERT_TRUE(store.SetMailFlags(id, k.flags));
        WithModule([&] { EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })); });
        const std::vector<std::string> c = sink.Commands();
        SCOPED_TRACE(Joined(c));
        auto mail = std::find_if(c.begin(), c.end(), [](const std::string& x) { return x.rfind("MAIL FROM:", 0) == 0; });
        ASSERT_NE(mail, c.end());
        const size_t size = mail->find(" SIZE=");
        ASSERT_NE(size, std::string::npos);
        EXPECT_EQ(mail->substr(mail->find(' ', size + 1) == std::string::npos ? mail->size() : mail->find(' ', size + 1)),
                  k.mail);
        EXPECT_NE(std::find(c.begin(), c.end(), std::string("RCPT TO:<ann@one.example>") + k.rcpt), c.end());
        EXPECT_FALSE(InMailbox(id));
    }
}

// Refusals and delays of single recipients: a multi-line 550 fails only its recipient and is
// quoted whole in the sender's report; a 451 delays its recipient, the message stays queued with
// the retry counted, and the next run offers only that recipient. A recipient that is delayed
// past the retry count fails with the attempts named.
TEST_F(SMTPDeliverTest, RecipientRefusalsReportAndDelaysRetryAcrossRuns) {
    std::atomic<int> laterTries{0};
    Script script;
    script.reply = [&](const std::string& c, Session&) -> std::string {
        if (c == "RCPT TO:<bad@one.example>")
            return "550-5.1.1 first line of the refusal\r\n550-second line\r\n550 5.1.1 no such user here";
        if (c == "RCPT TO:<later@one.example>") return ++laterTries == 1 ? "451 4.3.0 try again later" : "";
        if (c == "RCPT TO:<never@one.example>") return "452 4.2.2 mailbox full";
        return "";
    };
    Exchanger sink(script);
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    gConfig.numbers[{kCfgFormMail, 1511}] = 1;  // one retry
    const int64_t id = Queue("Mixed fates", {"ann@one.example", "bad@one.example", "later@one.example", "never@one.example"});
    ASSERT_GT(id, 0);
    WithModule(
        [&] {
            ASSERT_TRUE(Wait([&] { return gSMTPDeliveryStats.requeued == 1 && Idle(); })) << Joined(sink.Commands());
            EXPECT_TRUE(InMailbox(id));
            // The first run's delays are in the message's history (event 22).
            int delayed = 0;
            for (const CoreHistoryEntry& e : store.History(id)) delayed += e.event == 22;
            EXPECT_EQ(delayed, 2);
            // The requeue delay (a second) ends: the core server lists the message again and tells
            // the queue client, which runs it anew with nothing else changed.
            ASSERT_TRUE(Wait([&] { return gSMTPDeliveryStats.runs >= 2 && Idle() && gSMTPDeliveryStats.deleted == 1; }))
                << Joined(sink.Commands());
        },
        [] { gSMTPClnSettings.retryInterval = 1; });
    const std::vector<Session> sessions = sink.Sessions();
    ASSERT_EQ(sessions.size(), 2u) << Joined(sink.Commands());
    std::vector<std::string> rcpt1, rcpt2;
    for (const std::string& c : sessions[0].commands)
        if (c.rfind("RCPT", 0) == 0) rcpt1.push_back(c);
    for (const std::string& c : sessions[1].commands)
        if (c.rfind("RCPT", 0) == 0) rcpt2.push_back(c);
    EXPECT_EQ(rcpt1.size(), 4u);
    // The second run: only the delayed recipients; the delivered and the refused are left out.
    std::sort(rcpt2.begin(), rcpt2.end());
    EXPECT_EQ(rcpt2, (std::vector<std::string>{"RCPT TO:<later@one.example>", "RCPT TO:<never@one.example>"}));
    EXPECT_FALSE(sessions[0].data.empty());
    EXPECT_FALSE(sessions[1].data.empty());
    EXPECT_FALSE(InMailbox(id));
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    std::string all = reports[0] + reports[1];
    SCOPED_TRACE(all);
    EXPECT_NE(all.find("Sorry. Your message could not be delivered to:"), std::string::npos);
    EXPECT_NE(all.find("bad@one.example\r\tRCPT TO:<bad@one.example>\r\tReceived: 5.1.1 first line of the refusal\r\t\t     "
                       "second line\r\t\t     5.1.1 no such user here\r"),
              std::string::npos);
    EXPECT_EQ(all.find("ann@one.example"), std::string::npos);
    EXPECT_EQ(all.find("later@one.example"), std::string::npos);
    // The recipient given up on is named, not the relay host the batch went to.
    EXPECT_NE(all.find("never@one.example\r\t(could not contact host after 2 attempt(s))\r"), std::string::npos);
    EXPECT_EQ(all.find("127.0.0.1"), std::string::npos);
}

// One message through one scripted exchanger per case: how the conversation ends for the
// exchanger's answers, and what the message and the sender's report show afterwards.
struct ConversationCase {
    const char* what;
    std::function<void(Script&)> script;
    bool deleted;                          // false: kept (requeued) for a later attempt
    std::vector<std::string> present;      // command prefixes the exchanger must have read
    std::vector<std::string> absent;       // and must not
    std::string report;                    // text the sender's report holds ("" : no report)
    std::function<void()> settings = nullptr;
    int sessions = 1;
    // Checks of the connections one by one.
    std::function<void(const std::vector<Session>&)> check = nullptr;
};

std::string B64(const std::string& s) {
    char out[1024] = {0};
    Base64Encode(s.data(), s.size(), out, sizeof out);
    return out;
}
std::string Unb64(const std::string& s) {
    uint8_t out[1024];
    size_t n = ZPBase64Decode(s.c_str(), s.size(), out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), n);
}

void RunConversationCases(SMTPDeliverTest* t, const std::vector<ConversationCase>& cases);

TEST_F(SMTPDeliverTest, TheConversationAnswersEachExchangerAsItShould) {
    const std::vector<ConversationCase> cases = {
        {"EHLO refused: HELO, and MAIL without SIZE",
         [](Script& s) { s.reply = [](const std::string& c, Session&) { return c.rfind("EHLO", 0) == 0 ? "500 5.5.1 what?" : ""; }; },
         true, {"EHLO gw.demo.example", "HELO gw.demo.example", "MAIL FROM:<demo@demo.example>", "DATA"}, {"MAIL FROM:<demo@demo.example> SIZE"}, ""},
        {"a bare 250 ends the EHLO reply",
         [](Script& s) { s.ehlo = {"250-sink.example", "250-SIZE 5000000", "250"}; },
         true, {"MAIL FROM:<demo@demo.example> SIZE=", "DATA"}, {"HELO"}, ""},
        {"421 after EHLO delays",
         [](Script& s) { s.ehlo = {"421 4.3.2 shutting down"}; },
         false, {"EHLO"}, {"MAIL", "HELO"}, ""},
        {"a refused greeting fails with the greeting quoted",
         [](Script& s) { s.greeting = "554 5.7.1 no mail from you"; },
         true, {}, {"EHLO", "MAIL"}, "ann@one.example\r\t<greeting wait>\r\tReceived: 554 5.7.1 no mail from you\r"},
        {"RCPT accepted, DATA refused: fails with DATA quoted",
         [](Script& s) { s.reply = [](const std::string& c, Session&) { return c == "DATA" ? "554 5.6.0 no data today" : ""; }; },
         true, {"RCPT TO:<ann@one.example>", "DATA", "QUIT"}, {"."}, "ann@one.example\r\tDATA\r\tReceived: 554 5.6.0 no data today\r"},
        {"every RCPT refused: no DATA",
         [](Script& s) { s.reply = [](const std::string& c, Session&) { return c.rfind("RCPT", 0) == 0 ? "550 5.1.1 unknown" : ""; }; },
         true, {"RCPT TO:<ann@one.example>", "QUIT"}, {"DATA"}, "ann@one.example\r\tRCPT TO:<ann@one.example>\r\tReceived: 550 5.1.1 unknown\r"},
        {"silence after the data delays within the reply time",
         [](Script& s) { s.dataEnd = "<silent>"; },
         false, {"DATA", "."}, {}, ""},
        {"silence after DATA delays",
         [](Script& s) { s.reply = [](const std::string& c, Session&) { return c == "DATA" ? "<silent>" : ""; }; },
         false, {"DATA"}, {"."}, ""},
        {"the connection dropped after MAIL delays",
         [](Script& s) { s.reply = [](const std::string& c, Session&) { return c.rfind("MAIL", 0) == 0 ? "<close>" : ""; }; },
         false, {"MAIL"}, {"RCPT"}, ""},
        {"the connection dropped after the data's end delays",
         [](Script& s) { s.dataEnd = "<close>"; },
         false, {"DATA", "."}, {"QUIT"}, ""},
        {"a 4xx to MAIL delays",
         [](Script& s) { s.reply = [](const std::string& c, Session&) { return c.rfind("MAIL", 0) == 0 ? "451 4.3.0 busy" : ""; }; },
         false, {"MAIL", "QUIT"}, {"RCPT"}, ""},
    };
    RunConversationCases(this, cases);
}

void RunConversationCases(SMTPDeliverTest* t, const std::vector<ConversationCase>& cases) {
    int64_t reportsBefore = 0;
    for (const ConversationCase& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        c.script(script);
        Exchanger sink(script);
        ASSERT_TRUE(sink.ok());
        t->UseRelay(sink.port());
        const int64_t id = t->Queue(c.what, {"ann@one.example"});
        ASSERT_GT(id, 0);
        const int64_t runsBefore = gSMTPDeliveryStats.runs;
        t->WithModule(
            [&] {
                EXPECT_TRUE(SMTPDeliverTest::Wait([&] { return gSMTPDeliveryStats.runs > runsBefore && SMTPDeliverTest::Idle(); }))
                    << Joined(sink.Commands());
            },
            [&] {
                gSMTPClnSettings.replyTimeout = 2;
                gSMTPClnSettings.connectTimeout = 3;
                gSMTPClnSettings.retryInterval = 600;
                if (c.settings) c.settings();
            });
        const std::vector<std::string> commands = sink.Commands();
        SCOPED_TRACE(Joined(commands));
        EXPECT_EQ(int(sink.Sessions().size()), c.sessions);
        if (c.check) c.check(sink.Sessions());
        EXPECT_EQ(!t->InMailbox(id), c.deleted);
        for (const std::string& p : c.present) EXPECT_TRUE(Has(commands, p)) << p;
        for (const std::string& a : c.absent) EXPECT_FALSE(Has(commands, a)) << a;
        const std::vector<std::string> reports = t->Reports();
        if (c.report.empty()) {
            EXPECT_EQ(int64_t(reports.size()), reportsBefore);
        } else {
            ASSERT_EQ(int64_t(reports.size()), reportsBefore + 1);
            EXPECT_NE(reports.back().find(c.report), std::string::npos) << reports.back();
        }
        reportsBefore = int64_t(reports.size());
        // The next case starts on an empty queue.
        if (t->InMailbox(id)) {
            EXPECT_EQ(ControlLine(t->control, "delete " + std::to_string(id)), "ok");
        }
    }
}

// Authentication at the relay host: each mechanism with the credentials checked by the
// exchanger, CRAM-MD5 first when all are offered, and a temporary refusal that delays the batch
// instead of sending without authentication.
TEST_F(SMTPDeliverTest, RelayHostAuthenticationAndItsTemporaryRefusal) {
    const std::string user = "relay-user", password = "s3cret pass";
    const std::string challenge = "<1896.697170952@relay.example>";
    // LOGIN's prompts are the server's own words: the first asks for the user, the second for the
    // password, whatever they say.
    auto auth = [=](const std::string& offer, const std::string& answerFirst,
                    const std::string& userPrompt = "VXNlcm5hbWU6", const std::string& passwordPrompt = "UGFzc3dvcmQ6") {
        return [=](Script& s) {
            s.ehlo = {"250-relay.example", "250-AUTH " + offer, "250 SIZE"};
            auto step = std::make_shared<std::string>();
            s.reply = [=](const std::string& c, Session&) -> std::string {
                if (c.rfind("AUTH ", 0) == 0 && !answerFirst.empty()) return answerFirst;
                if (c == "AUTH CRAM-MD5") {
                    *step = "cram";
                    return "334 " + B64(challenge);
                }
                if (c == "AUTH LOGIN") {
                    *step = "user";
                    return "334 " + userPrompt;
                }
                if (c.rfind("AUTH PLAIN ", 0) == 0)
                    return Unb64(c.substr(11)) == std::string("\0", 1) + user + std::string("\0", 1) + password
                               ? "235 2.7.0 ok"
                               : "535 5.7.8 bad";
                if (*step == "cram") {
                    step->clear();
                    unsigned char mac[16];
                    unsigned len = 0;
                    HMAC(EVP_md5(), password.data(), int(password.size()),
                         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
                    char hex[33] = {0};
                    for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
                    return Unb64(c) == user + " " + hex ? "235 2.7.0 ok" : "535 5.7.8 bad";
                }
                if (*step == "user") {
                    *step = Unb64(c) == user ? "password" : "bad";
                    return "334 " + passwordPrompt;
                }
                if (*step == "password") {
                    step->clear();
                    return Unb64(c) == password ? "235 2.7.0 ok" : "535 5.7.8 bad";
                }
                // Mail is taken only after a good authentication.
                return "";
            };
        };
    };
    auto credentials = [=] {
        std::snprintf(gSMTPClnSettings.relayUser, sizeof gSMTPClnSettings.relayUser, "%s", user.c_str());
        std::snprintf(gSMTPClnSettings.relayPassword, sizeof gSMTPClnSettings.relayPassword, "%s", password.c_str());
    };
    const std::vector<ConversationCase> cases = {
        {"CRAM-MD5 preferred", auth("PLAIN LOGIN CRAM-MD5", ""), true, {"AUTH CRAM-MD5", "MAIL"}, {"AUTH LOGIN", "AUTH PLAIN"}, "", credentials},
        {"LOGIN before PLAIN", auth("PLAIN LOGIN", ""), true, {"AUTH LOGIN", "MAIL"}, {"AUTH PLAIN", "AUTH CRAM"}, "", credentials},
        {"PLAIN", auth("PLAIN", ""), true, {"AUTH PLAIN ", "MAIL"}, {"AUTH LOGIN"}, "", credentials},
        {"LOGIN with other prompts", auth("LOGIN", "", B64(std::string("User Name\0", 10)), B64(std::string("Password\0", 9))),
         true, {"AUTH LOGIN", B64(user), B64(password), "MAIL"}, {}, "", credentials},
        {"no credentials: no AUTH", auth("PLAIN LOGIN CRAM-MD5", ""), true, {"MAIL"}, {"AUTH"}, ""},
        {"454 to AUTH delays, nothing sent unauthenticated", auth("LOGIN", "454 4.7.0 try later"), false, {"AUTH LOGIN", "QUIT"}, {"MAIL"}, "", credentials},
        {"535 to AUTH goes on", auth("PLAIN", "535 5.7.8 no"), true, {"AUTH PLAIN", "MAIL"}, {}, "", credentials},
    };
    RunConversationCases(this, cases);
}

bool TLSRequired(const char*, char* scope, char* sign) {
    *scope = 'S';
    *sign = '+';
    return true;
}
bool TLSRefused(const char*, char* scope, char* sign) {
    *scope = 'S';
    *sign = '-';
    return true;
}

// STARTTLS towards an exchanger that offers it: a handshake that fails is never followed by mail
// in clear on that connection; the batch goes on a new connection without STARTTLS, or waits
// when the TLS client table requires TLS for the domain. A refused STARTTLS goes on in clear
// unless TLS is required; an entry that refuses TLS never sends STARTTLS.
TEST_F(SMTPDeliverTest, StartTLSFailuresNeverSendMailInClearOnTheFailedConnection) {
    auto offer = [](const std::string& answer) {
        return [answer](Script& s) {
            s.ehlo = {"250-sink.example", "250-STARTTLS", "250 SIZE"};
            s.reply = [answer](const std::string& c, Session&) { return c == "STARTTLS" ? answer : ""; };
        };
    };
    auto on = [](SMTPTLSClientLookup table) {
        return [table] {
            gConfig.numbers[{kCfgFormMail, 1208}] = 1;
            SetSMTPDeliveryLookups(nullptr, table);
        };
    };
    auto noMailOnFirst = [](const std::vector<Session>& s) {
        ASSERT_FALSE(s.empty());
        EXPECT_FALSE(Has(s[0].commands, "MAIL")) << Joined(s[0].commands);
        EXPECT_TRUE(Has(s[0].commands, "STARTTLS")) << Joined(s[0].commands);
        if (s.size() > 1) {
            EXPECT_FALSE(Has(s[1].commands, "STARTTLS")) << Joined(s[1].commands);
        }
    };
    const std::string broken = "220 2.0.0 Ready to start TLS<after input>this is no TLS at all";
    const std::vector<ConversationCase> cases = {
        {"a failed handshake: a new connection without STARTTLS", offer(broken), true, {"MAIL", "DATA"}, {}, "",
         on(nullptr), 2, noMailOnFirst},
        {"a failed handshake with TLS required: the batch waits", offer(broken), false, {"STARTTLS"}, {"MAIL"}, "",
         on(TLSRequired), 1, noMailOnFirst},
        {"STARTTLS refused: on in clear", offer("454 4.7.0 TLS not available now"), true, {"STARTTLS", "MAIL", "DATA"}, {}, "",
         on(nullptr)},
        {"STARTTLS refused with TLS required: the batch waits", offer("454 4.7.0 TLS not available now"), false,
         {"STARTTLS", "QUIT"}, {"MAIL"}, "", on(TLSRequired)},
        {"a table entry that refuses TLS: no STARTTLS", offer(broken), true, {"MAIL", "DATA"}, {"STARTTLS"}, "",
         on(TLSRefused)},
        {"STARTTLS off: none sent", offer(broken), true, {"MAIL", "DATA"}, {"STARTTLS"}, "", [] { gConfig.numbers.erase({kCfgFormMail, 1208}); }},
    };
    RunConversationCases(this, cases);
}

// Direct delivery through the domains' mail exchangers as dnsmasq names them: the exchanger of
// the lowest preference that does not answer is passed over for the next.
TEST_F(SMTPDeliverTest, MailExchangersInPreferenceOrderWithFallback) {
    dk::TempFile dnsLog(dk::TempPath("mx_dnsmasq.log"));
    dk::Child dns;
    ASSERT_TRUE(dk::StartDnsmasq(dns,
                                 {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                                  "--pid-file=", "--port=" + dk::PortText(), "--listen-address=" + dk::Addr(2),
                                  "--bind-interfaces", "--local=/test/", "--mx-host=mx.test,mx1.mx.test,10",
                                  "--mx-host=mx.test,mx2.mx.test,20", "--host-record=mx1.mx.test," + dk::Addr(11),
                                  "--host-record=mx2.mx.test," + dk::Addr(12)},
                                 dnsLog.path))
        << "dnsmasq did not start:\n" << dk::ReadFile(dnsLog.path);
    // The second exchanger answers on a port of its own; the first has nothing listening there.
    Exchanger mx2(Script{}, dk::Addr(12));
    ASSERT_TRUE(mx2.ok());
    static dk::TableConfig dnsCfg;
    dnsCfg = dk::TableConfig();
    dnsCfg.Servers({dk::Addr(2)});
    dnsCfg.number[{85, 1516}] = 10;
    static uint16_t port;
    port = mx2.port();
    WithModule(
        [&] {
            std::string a = ControlLine(control, "queue demo someone@mx.test Through the second exchanger");
            ASSERT_EQ(a.rfind("ok ", 0), 0u) << a;
            EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(mx2.Commands());
            // The delete reaches the core server after the run has counted it.
            EXPECT_TRUE(Wait([&] { return !InMailbox(std::stoll(a.substr(3))); }));
            DNSShutdown();
            DNSSetResolverActive(false);
            DNSIgnoreDispatcher(false);
            DNSSetServerPort(53);
        },
        [] {
            SetSMTPDirectPort(port);
            gSMTPClnSettings.connectTimeout = 3;
            DNSIgnoreDispatcher(true);
            DNSSetServerPort(dk::Port());
            DNSSetResolverActive(true);
            EXPECT_EQ(DNSInitialize(&dnsCfg, false), 1);
        });
    const std::vector<std::string> c = mx2.Commands();
    SCOPED_TRACE(Joined(c));
    EXPECT_TRUE(Has(c, "RCPT TO:<someone@mx.test>"));
    EXPECT_EQ(mx2.Messages().size(), 1u);
    EXPECT_TRUE(Reports().empty());
}

// Resolution outcomes through dnsmasq (authoritative for the zone, so that a missing name is
// answered NXDOMAIN with the zone's SOA) in one run: a domain that does not exist fails its
// recipient with a report at once (no retry); a relayed message (its bookkeeping holds a resume
// section) whose exchanger is this machine is refused as a loop; an ordinary message to the same
// domain is delivered there.
std::string gOwnAddress;
bool OwnAddressForTest(const ZPIPAddr& a) {
    char b[64] = {0};
    IPAddrToText(b, sizeof b, a, kZPIPTextDotted);
    return gOwnAddress == b;
}

TEST_F(SMTPDeliverTest, UnknownDomainsFailAndLoopsToThisMachineAreRefused) {
    // dnsmasq answers with authority only on an address of its interface (127.0.0.1 here), on a
    // port of this run's own choosing. It takes the port for UDP and TCP both, and other tests'
    // connections take ports of 127.0.0.1 meanwhile: a port free for both is chosen, and another
    // when dnsmasq finds it taken after all.
    uint16_t dnsPort = 0;
    dk::TempFile dnsLog(dk::TempPath("auth_dnsmasq.log"));
    dk::Child dns;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        dnsPort = 0;
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        if (u >= 0 && t >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            dnsPort = ntohs(a.sin_port);
        if (u >= 0) close(u);
        if (t >= 0) close(t);
        if (dnsPort == 0) continue;
        started = dk::StartDnsmasq(dns,
                                   {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                                    "--pid-file=", "--port=" + std::to_string(dnsPort), "--listen-address=127.0.0.1",
                                    "--bind-interfaces", "--local=/test/", "--auth-server=ns.test,127.0.0.1",
                                    "--auth-zone=test", "--mx-host=loop.test,mx.loop.test,10",
                                    "--host-record=mx.loop.test," + dk::Addr(13)},
                                   dnsLog.path);
        if (!started) dns.Stop();
    }
    ASSERT_TRUE(started) << "dnsmasq did not start:\n" << dk::ReadFile(dnsLog.path);
    Exchanger mx(Script{}, dk::Addr(13));
    ASSERT_TRUE(mx.ok());
    gOwnAddress = dk::Addr(13);
    // A relay copy's bookkeeping after an attempt: version 2, its recipient in the failed section
    // (kind 1, retried), and a resume section (kind 2).
    const std::string loopName = "back@loop.test";
    std::string counted(1, char(loopName.size()));
    counted += loopName;
    const uint16_t crc = BookkeepingCRC(reinterpret_cast<const uint8_t*>(counted.data()), false);
    std::string resume;
    for (uint32_t w : {2u, 2u, 1u, 8u, 1u, uint32_t(crc) << 16, 2u, 4u, 0u})
        for (int b = 24; b >= 0; b -= 8) resume.push_back(char((w >> b) & 0xFF));
    CoreNewItem looping;
    looping.name = "Looping copy";
    looping.status = 0x80;
    looping.fields = {CoreField{1001, -1, 0, "Looping copy"}, CoreField{1002, -1, 0, "demo"}};
    looping.data[6] = "Round and round.\r\n";
    looping.data[36] = resume;
    looping.recipients.push_back(CoreRecipient{4, loopName});
    std::optional<std::vector<int64_t>> loopIds = store.FileItem(looping, {box});
    ASSERT_TRUE(loopIds && loopIds->size() == 1);
    const int64_t missing = Queue("Nowhere", {"nobody@nxdomain.test"});
    const int64_t plain = Queue("Plain to the loop domain", {"someone@loop.test"});
    ASSERT_GT(missing, 0);
    ASSERT_GT(plain, 0);
    static dk::TableConfig dnsCfg;
    dnsCfg = dk::TableConfig();
    dnsCfg.Servers({"127.0.0.1"});
    dnsCfg.number[{85, 1516}] = 10;
    static uint16_t port, dnsServerPort;
    port = mx.port();
    dnsServerPort = dnsPort;
    WithModule(
        [&] {
            EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 3 && Idle(); })) << Joined(mx.Commands());
            EXPECT_TRUE(Wait([&] { return !InMailbox(missing) && !InMailbox(plain) && !InMailbox(loopIds->front()); }));
            DNSShutdown();
            DNSSetResolverActive(false);
            DNSIgnoreDispatcher(false);
            DNSSetServerPort(53);
        },
        [] {
            SetSMTPDirectPort(port);
            SetSMTPOwnAddressCheck(OwnAddressForTest);
            gSMTPClnSettings.connectTimeout = 3;
            DNSIgnoreDispatcher(true);
            DNSSetServerPort(dnsServerPort);
            DNSSetResolverActive(true);
            EXPECT_EQ(DNSInitialize(&dnsCfg, false), 1);
        });
    gOwnAddress.clear();
    const std::vector<std::string> c = mx.Commands();
    SCOPED_TRACE(Joined(c));
    // Only the ordinary message reached the exchanger.
    EXPECT_TRUE(Has(c, "RCPT TO:<someone@loop.test>"));
    EXPECT_FALSE(Has(c, "RCPT TO:<back@loop.test>"));
    EXPECT_EQ(mx.Messages().size(), 1u);
    EXPECT_EQ(gSMTPDeliveryStats.requeued, 0);
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), 2u) << Joined(reports);
    const std::string all = Joined(reports);
    EXPECT_NE(all.find("nobody@nxdomain.test\r\t(domain name not found)\r"), std::string::npos) << all;
    EXPECT_NE(all.find("back@loop.test"), std::string::npos) << all;
    EXPECT_NE(all.find("(mail appears to loop back to self; have Administrator check DNS server)"), std::string::npos) << all;
}

// The sender domain's DKIM key signs the message, whichever encoder writes it, on its way to
// the relay host: python3-dkim verifies the received text against the public key and refuses it
// once its body is changed; Python's email package reads the body as it was stored.
std::string gDKIMPem;
bool DKIMForDemo(const char* domain, std::string* pem, std::string* selector) {
    if (strcasecmp(domain, "demo.example") != 0) return false;
    *pem = gDKIMPem;
    *selector = "mail2026";
    return true;
}

std::string RunPython(const std::string& folder, const std::string& script, const std::string& message) {
    const std::string file = folder + "/message.eml", scriptFile = folder + "/check.py";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return "cannot write";
    std::fwrite(message.data(), 1, message.size(), f);
    std::fclose(f);
    f = std::fopen(scriptFile.c_str(), "w");
    if (!f) return "cannot write";
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
    FILE* p = popen(("/usr/bin/python3 " + scriptFile + " " + file + " 2>&1").c_str(), "r");
    if (!p) return "cannot run";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(SMTPDeliverTest, TheDKIMSignatureVerifiesAndTheBodyReadsBackAsStored) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    gDKIMPem.assign(data, size_t(len));
    BIO_free(b);
    unsigned char* der = nullptr;
    int derLen = i2d_PUBKEY(key, &der);
    ASSERT_GT(derLen, 0);
    char pub[2048] = {0};
    Base64Encode(der, uint64_t(derLen), pub, sizeof pub);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    std::string pubText(pub);
    pubText.erase(std::remove_if(pubText.begin(), pubText.end(), [](char c) { return c == '\r' || c == '\n'; }), pubText.end());

    // Both encoders sign: the RFC 822 one, and the MIME one over a message with a file (its
    // header, parts and boundaries).
    struct Case {
        const char* what;
        SMTPEncoderFactory factory;
        bool withFile;
    };
    for (const Case& k : {Case{"RFC 822", nullptr, false}, Case{"MIME", NewTestEncoder, true}}) {
        SCOPED_TRACE(k.what);
        Exchanger sink(Script{});
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        encoder = k.factory;
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        // Two lines longer than a receiver takes: one of words, one without a blank.
        std::string words;
        for (int i = 0; i < 600; i++) words += "word ";
        const std::string body = "Signed words.\r\nA second line with trailing space \r\n.leading dot\r\n" + words + "\r\n" +
                                 std::string(2500, 'x') + "\r\n";
        std::vector<CoreNewItem> files;
        if (k.withFile) files.push_back(File("signed.bin", Pattern(3000, 5, 2)));
        ASSERT_GT(Queue("Signed mail", {"ann@one.example"}, body, files), 0);
        WithModule([&] { EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })); },
                   [] { SetSMTPDeliveryLookups(DKIMForDemo, nullptr); });
        const std::vector<std::string> m = sink.Messages();
        ASSERT_EQ(m.size(), 1u);
        SCOPED_TRACE(m[0]);
        EXPECT_NE(m[0].find("DKIM-Signature:"), std::string::npos);
        const std::string script =
            "import dkim, email, email.policy, sys\n"
            "raw = open(sys.argv[1], 'rb').read()\n"
            "dns = lambda name, timeout=5: b'v=DKIM1; k=rsa; p=" + pubText + "' if name == b'mail2026._domainkey.demo.example.' else None\n"
            "print('verified', dkim.verify(raw, dnsfunc=dns))\n"
            "head, sep, tail = raw.partition(b'\\r\\n\\r\\n')\n"
            "print('changed', dkim.verify(head + sep + tail.replace(b'Signed', b'Forged'), dnsfunc=dns))\n"
            "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
            "print('body', repr(m.get_body(preferencelist=('plain',)).get_content().replace('\\r\\n', '\\n')))\n"
            "b = m.get_body(preferencelist=('plain',)).get_content().replace('\\r\\n', '\\n')\n"
            "print('words', b.split().count('word'))\n"
            "print('unbroken', b.replace('\\n ', '').replace('\\n', '').count('x' * 2500))\n"
            "print('longest', max(len(l) for l in raw.split(b'\\r\\n')))\n"
            "a = m['from'].addresses[0]\nprint('from', a.username + '@' + a.domain)\n"
            "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
            "print('file', any(p.get_payload(decode=True) == pat(3000, 5, 2) for p in m.walk() if not p.is_multipart()))\n";
        const std::string out = RunPython(dir.path(), script, m[0]);
        EXPECT_NE(out.find("verified True\n"), std::string::npos) << out;
        EXPECT_NE(out.find("changed False\n"), std::string::npos) << out;
        EXPECT_NE(out.find("body 'Signed words.\\nA second line with trailing space \\n.leading dot\\n"), std::string::npos) << out;
        EXPECT_NE(out.find("from demo@demo.example\n"), std::string::npos) << out;
        EXPECT_NE(out.find(k.withFile ? "file True\n" : "file False\n"), std::string::npos) << out;
        // The long lines went out folded (RFC 5322's 998 octets), signed as sent, nothing lost
        // (the MIME writer breaks its text lines itself, without a blank).
        EXPECT_NE(out.find("words 600\n"), std::string::npos) << out;
        EXPECT_NE(out.find("unbroken 1\n"), std::string::npos) << out;
        const size_t longest = out.find("longest ");
        ASSERT_NE(longest, std::string::npos) << out;
        EXPECT_LE(std::stoul(out.substr(longest + 8)), 998u) << out;
    }
    gDKIMPem.clear();
}

// A message with files goes out whole: each file is fetched from the core server while the
// message is written (a data fork larger than one range, a resource fork read in two ranges, a
// text file) and Python's email package finds the body and every file's bytes as stored.
TEST_F(SMTPDeliverTest, AttachmentsAreFetchedAndWrittenAsPartsWithTheirBytes) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    std::string notes;
    for (int i = 0; i < 100; i++) notes += "Line " + std::to_string(i) + " of the notes.\r\n";
    const int64_t id = Queue("With files", {"ann@one.example"}, "See the files.\r\n",
                             {File("notes.txt", notes), File("big.bin", Pattern(100000, 7, 3), Pattern(40000, 11, 5))});
    ASSERT_GT(id, 0);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
    });
    const std::vector<std::string> c = sink.Commands();
    SCOPED_TRACE(Joined(c));
    EXPECT_TRUE(Has(c, "."));
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 1u);
    const std::string mail = *std::find_if(c.begin(), c.end(), [](const std::string& s) { return s.rfind("MAIL", 0) == 0; });
    // The size announced counts the files (as Base64 at least their bytes).
    const size_t at = mail.find(" SIZE=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stoul(mail.substr(at + 6)), 140000u);
    const std::string script =
        "import email, email.policy, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
        "print('body', repr(m.get_body(preferencelist=('plain',)).get_content().replace('\\r\\n', '\\n')))\n"
        "leaves = [p for p in m.walk() if not p.is_multipart()]\n"
        "data = [p.get_payload(decode=True) or b'' for p in leaves]\n"
        "notes = ''.join('Line %d of the notes.\\n' % i for i in range(100)).encode()\n"
        "print('names', sorted(set(p.get_filename() for p in leaves if p.get_filename())))\n"
        "print('notes', any(d.replace(b'\\r\\n', b'\\n') == notes for d in data))\n"
        "print('data fork', pat(100000, 7, 3) in data)\n"
        "print('resource fork', any(pat(40000, 11, 5) in d for d in data))\n"
        "print('defects', sum(len(p.defects) for p in m.walk()))\n";
    const std::string out = RunPython(dir.path(), script, m[0]);
    EXPECT_NE(out.find("body 'See the files.\\n'"), std::string::npos) << out;
    EXPECT_NE(out.find("names ['big.bin', 'notes.txt']"), std::string::npos) << out;
    EXPECT_NE(out.find("notes True"), std::string::npos) << out;
    EXPECT_NE(out.find("data fork True"), std::string::npos) << out;
    EXPECT_NE(out.find("resource fork True"), std::string::npos) << out;
    EXPECT_NE(out.find("defects 0"), std::string::npos) << out;
    EXPECT_FALSE(InMailbox(id));
    EXPECT_TRUE(Reports().empty());
}

// A large file is not taken whole as the core server streams it after the open: the stream is
// stopped and the rest of the fork comes in ranges of at most 33,792 bytes (the last one up to
// 512 bytes longer), asked for one after another in order, and the file arrives byte for byte.
TEST_F(SMTPDeliverTest, ALargeFileIsFetchedInRangesAndArrivesWhole) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    const size_t size = 3 * 1024 * 1024 + 7;
    const int64_t id = Queue("Large file", {"ann@one.example"}, "Large.\r\n", {File("large.bin", Pattern(size, 13, 5))});
    ASSERT_GT(id, 0);
    std::vector<CoreObject> files = store.Children(id);
    ASSERT_EQ(files.size(), 1u);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); }, 60000)) << Joined(sink.Commands());
    });
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 1u);
    const std::string script =
        "import email, email.policy, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
        "files = {p.get_filename(): p.get_payload(decode=True) for p in m.iter_attachments()}\n"
        "print('large', files.get('large.bin') == pat(" + std::to_string(size) + ", 13, 5))\n";
    EXPECT_NE(RunPython(dir.path(), script, m[0]).find("large True"), std::string::npos);
    std::vector<DataRange> asked;
    for (const DataRange& r : Ranges())
        if (r.storeId == files[0].id) asked.push_back(r);
    ASSERT_GE(asked.size(), (size / 2) / 33792) << asked.size() << " ranges";
    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked[i].kind, 12);
        EXPECT_LE(asked[i].to - asked[i].from, 33792u + 512u);
        if (i > 0) EXPECT_EQ(asked[i].from, asked[i - 1].to);
    }
    EXPECT_EQ(asked.back().to, size);
    EXPECT_FALSE(InMailbox(id));
}

// A delivery goes on when what it waits for comes (the open's answer, the message's data, each
// range of a file, the stream's room), not at its next look: with the looks a minute apart a
// message with a file fetched in ranges still arrives whole, in less than one look.
TEST_F(SMTPDeliverTest, TheDeliveryGoesOnAsItsAnswersComeNotAtItsNextLook) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    const size_t size = 1024 * 1024 + 3;
    const int64_t id = Queue("Woken", {"ann@one.example"}, "Woken.\r\n", {File("woken.bin", Pattern(size, 11, 2))});
    ASSERT_GT(id, 0);
    SetSMTPDeliveryLookMillis(60000);
    bool delivered = false;
    WithModule([&] { delivered = Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); }, 45000); });
    SetSMTPDeliveryLookMillis(0);
    ASSERT_TRUE(delivered) << Joined(sink.Commands());
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 1u);
    const std::string script =
        "import email, email.policy, sys\n"
        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
        "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
        "files = {p.get_filename(): p.get_payload(decode=True) for p in m.iter_attachments()}\n"
        "print('woken', files.get('woken.bin') == pat(" + std::to_string(size) + ", 11, 2))\n";
    EXPECT_NE(RunPython(dir.path(), script, m[0]).find("woken True"), std::string::npos);
    // Several ranges, each one waited for.
    EXPECT_GE(Ranges().size(), 4u);
}

// A relay host that hangs up while the data waits for the core server (here the answer to a
// file's range is held back; a large file on a busy core server waits as long) ends the
// conversation at once: the message waits for its next try, rather than the delivery waiting for
// ever with a connection nobody reads.
TEST_F(SMTPDeliverTest, ARelayHostThatHangsUpWhileAFileIsFetchedRequeuesTheMessage) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    onRange = [&] {
        std::unique_lock<std::mutex> g(mu);
        held = true;
        cv.wait(g, [&] { return released; });
    };
    Script script;
    script.hangUp = [&] {
        std::lock_guard<std::mutex> g(mu);
        return held && !released;
    };
    Exchanger sink(script);
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    const int64_t id = Queue("Hung up", {"ann@one.example"}, "Body.\r\n", {File("big.bin", Pattern(8 * 1024 * 1024, 7, 3))});
    ASSERT_GT(id, 0);
    gSMTPDeliveryStats = tSMTPDeliveryStats();
    bool requeued = false;
    WithModule([&] {
        requeued = Wait([&] { return gSMTPDeliveryStats.requeued >= 1; }, 60000);
        {
            std::lock_guard<std::mutex> g(mu);
            released = true;
        }
        cv.notify_all();
    });
    onRange = nullptr;
    const std::vector<std::string> c = sink.Commands();
    SCOPED_TRACE(Joined(c));
    EXPECT_TRUE(held);
    EXPECT_TRUE(requeued);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].rfind("EHLO", 0), 0u);
    EXPECT_TRUE(Has(c, "DATA"));
    EXPECT_FALSE(Has(c, "."));
    EXPECT_TRUE(InMailbox(id));
}

// The files of the global signature come from the configuration, not from the core server: a
// message with a file of its own gets the signature's file after it, bytes as configured.
const std::string kSignatureTerms = "Terms of the Demo Organisation.\r\nSecond line.\r\n";
int SignatureCountForTest(int* embedded) {
    *embedded = 0;
    return 1;
}
bool SignatureInfoForTest(int position, tSMTPSignatureFile* out) {
    if (position != 0) return false;
    std::snprintf(out->name, sizeof out->name, "terms.txt");
    out->dataForkSize = kSignatureTerms.size();
    return true;
}
bool SignatureDataForTest(int position, std::string* name, std::string* data, std::string* res) {
    if (position != 0) return false;
    if (name) *name = "terms.txt";
    if (data) *data = kSignatureTerms;
    if (res) res->clear();
    return true;
}

TEST_F(SMTPDeliverTest, TheGlobalSignaturesFilesFollowTheMessagesOwn) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    ASSERT_GT(Queue("Signed off", {"ann@one.example"}, "With terms.\r\n", {File("own.bin", Pattern(2000, 13, 1))}), 0);
    SetSMTPSignatureFiles(SignatureCountForTest, SignatureInfoForTest);
    SetSMTPSignatureFileData(SignatureDataForTest);
    struct Restore {
        ~Restore() {
            SetSMTPSignatureFiles(nullptr, nullptr);
            SetSMTPSignatureFileData(nullptr);
        }
    } restore;
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
    });
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 1u);
    const std::string script =
        "import email, email.policy, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
        "leaves = [p for p in m.walk() if not p.is_multipart() and p.get_filename()]\n"
        "print('order', [p.get_filename() for p in leaves])\n"
        "by = {p.get_filename(): (p.get_payload(decode=True) or b'').replace(b'\\r\\n', b'\\n') for p in leaves}\n"
        "print('own', by.get('own.bin') == pat(2000, 13, 1))\n"
        "print('terms', by.get('terms.txt') == b'Terms of the Demo Organisation.\\nSecond line.\\n')\n";
    const std::string out = RunPython(dir.path(), script, m[0]);
    EXPECT_NE(out.find("order ['own.bin', 'terms.txt']"), std::string::npos) << out << m[0];
    EXPECT_NE(out.find("own True"), std::string::npos) << out;
    EXPECT_NE(out.find("terms True"), std::string::npos) << out;
}

// Each message goes out dated and numbered by itself: two queued messages get different
// Message-IDs, and each a Date of today (not the clock's zero), as Python's email package reads them.
TEST_F(SMTPDeliverTest, EachMessageHasItsOwnDateAndMessageID) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    ASSERT_GT(Queue("First", {"ann@one.example"}), 0);
    ASSERT_GT(Queue("Second", {"ann@one.example"}), 0);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 2 && Idle(); })) << Joined(sink.Commands());
    });
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 2u);
    const std::string script =
        "import email, email.policy, email.utils, sys, time\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "ids, ok = [], []\n"
        "for part in raw.split(b'\\n=====\\n'):\n"
        "    m = email.message_from_bytes(part, policy=email.policy.default)\n"
        "    ids.append(str(m['message-id']))\n"
        "    d = email.utils.parsedate_to_datetime(str(m['date'])).timestamp()\n"
        "    ok.append(abs(d - time.time()) < 2 * 86400)\n"
        "print('distinct', len(set(ids)) == 2, 'dated', all(ok), ids)\n";
    const std::string out = RunPython(dir.path(), script, m[0] + "\n=====\n" + m[1]);
    EXPECT_NE(out.find("distinct True dated True"), std::string::npos) << out << m[0] << m[1];
}

// A file the core server refuses to open: a lasting refusal fails the recipient with the
// attachment's number in the sender's report, a passing one keeps the message queued; an item
// that is neither a file nor a message (a form document) fails it too, instead of waiting for
// data that never comes. Either way the data never gets its end mark, so the exchanger delivers nothing
// half-written.
TEST_F(SMTPDeliverTest, AnAttachmentThatCannotBeOpenedFailsOrDelaysWithoutEndingTheData) {
    struct Case {
        uint16_t code;       // the open's forced answer (0: none)
        bool failed;
        uint16_t secondType;  // the second item's object type
        const char* report;
    };
    for (const Case& k : {Case{1007, true, 6, "ann@one.example\r\tAttachment #2: error 1007 detected."},
                          Case{1019, false, 6, ""}, Case{0, true, 17, "ann@one.example\r\tAttachment #2: error 1017 detected."}}) {
        SCOPED_TRACE(k.code);
        SCOPED_TRACE(k.secondType);
        Exchanger sink(Script{});
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        CoreNewItem second = File("bad.bin", Pattern(5000, 3, 1));
        if (k.secondType != 6) {
            second = CoreNewItem();
            second.type = k.secondType;
            second.name = "Forwarded note";
            second.fields = {CoreField{1001, -1, 0, "Forwarded note"}};
            second.data[6] = "Inner text.\r\n";
        }
        const int64_t id = Queue("Broken file " + std::to_string(k.code), {"ann@one.example"}, "Body.\r\n",
                                 {File("good.txt", "fine\r\n"), second});
        ASSERT_GT(id, 0);
        std::vector<CoreObject> files = store.Children(id);
        ASSERT_EQ(files.size(), 2u);
        ASSERT_EQ(ControlLine(control, "fail " + std::to_string(files[1].id) + " " + std::to_string(k.code)), "ok");
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const size_t reportsBefore = Reports().size();
        WithModule([&] {
            EXPECT_TRUE(Wait([&] {
                return (k.failed ? gSMTPDeliveryStats.deleted == 1 : gSMTPDeliveryStats.requeued >= 1) && Idle();
            })) << Joined(sink.Commands());
        });
        const std::vector<std::string> c = sink.Commands();
        SCOPED_TRACE(Joined(c));
        EXPECT_TRUE(Has(c, "DATA"));
        EXPECT_FALSE(Has(c, "."));
        EXPECT_EQ(InMailbox(id), !k.failed);
        const std::vector<std::string> reports = Reports();
        if (k.failed) {
            ASSERT_EQ(reports.size(), reportsBefore + 1);
            EXPECT_NE(reports.back().find(k.report), std::string::npos) << reports.back();
        } else {
            EXPECT_EQ(reports.size(), reportsBefore);
        }
        ASSERT_EQ(ControlLine(control, "fail " + std::to_string(files[1].id) + " 0"), "ok");
        if (InMailbox(id)) store.DeleteObject(id);
    }
}

// An attached message goes out as a message/rfc822 part written by an encoder of its own, with
// its own files fetched from the core server and a message attached to it nested once more;
// Python's email package reads every level as stored.
TEST_F(SMTPDeliverTest, AttachedMessagesAreWrittenNestedWithTheirOwnFiles) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    CoreNewItem deepest;
    deepest.type = 4;
    deepest.name = "Deepest note";
    deepest.fields = {CoreField{1001, -1, 0, "Deepest note"}, CoreField{1002, -1, 0, "alice"}};
    deepest.data[6] = "Bottom text.\r\n";
    CoreNewItem inner;
    inner.type = 4;
    inner.name = "Forwarded note";
    inner.fields = {CoreField{1001, -1, 0, "Forwarded note"}, CoreField{1002, -1, 0, "alice"}};
    inner.data[6] = "Inner text.\r\n.a line with a dot\r\n";
    inner.children = {File("inner.bin", Pattern(5000, 9, 4)), deepest};
    const int64_t id = Queue("With a forwarded note", {"ann@one.example"}, "Outer text.\r\n",
                             {File("outer.txt", "outer file\r\n"), inner});
    ASSERT_GT(id, 0);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
    });
    const std::vector<std::string> c = sink.Commands();
    SCOPED_TRACE(Joined(c));
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 1u);
    SCOPED_TRACE(m[0]);
    const std::string script =
        "import email, email.policy, sys\n"
        "raw = open(sys.argv[1], 'rb').read()\n"
        "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
        "text = lambda msg: msg.get_body(preferencelist=('plain',)).get_content().replace('\\r\\n', '\\n')\n"
        "files = lambda msg: {p.get_filename(): p.get_payload(decode=True) for p in msg.iter_attachments() if p.get_filename()}\n"
        "print('outer', repr(text(m)), files(m).get('outer.txt', b'').replace(b'\\r\\n', b'\\n'))\n"
        "nested = [p for p in m.iter_attachments() if p.get_content_type() == 'message/rfc822']\n"
        "print('nested', len(nested))\n"
        "inner = nested[0].get_content()\n"
        "print('inner', inner['subject'], repr(text(inner)), files(inner).get('inner.bin') == pat(5000, 9, 4))\n"
        "deep = [p for p in inner.iter_attachments() if p.get_content_type() == 'message/rfc822']\n"
        "print('deepest', len(deep), deep[0].get_content()['subject'], repr(text(deep[0].get_content())))\n"
        "print('defects', sum(len(p.defects) for p in m.walk()))\n";
    const std::string out = RunPython(dir.path(), script, m[0]);
    EXPECT_NE(out.find("outer 'Outer text.\\n' b'outer file\\n'"), std::string::npos) << out;
    EXPECT_NE(out.find("nested 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("inner Forwarded note 'Inner text.\\n.a line with a dot\\n' True"), std::string::npos) << out;
    EXPECT_NE(out.find("deepest 1 Deepest note 'Bottom text.\\n'"), std::string::npos) << out;
    EXPECT_NE(out.find("defects 0"), std::string::npos) << out;
    EXPECT_FALSE(InMailbox(id));
    EXPECT_TRUE(Reports().empty());
}

// How often each delivery task has been resumed so far (in the kernel's statistics period), by
// task. (The switches of a task's statistics are the whole kernel's, whatever else runs.)
std::map<int64_t, int64_t> DeliveryRuns() {
    std::map<int64_t, int64_t> n;
    TaskListEntry e;
    for (int i = 0; GetTaskEntryByIndex(&e, i) > 0; i++) {
        if (e.type != InetTag('S', 'M', 's', 'g')) continue;
        ZPTaskTaskStats st{};
        ZPTaskGetTaskStats(&st, ZPTaskID(e.TID));
        n[int64_t(e.TID)] = st.runs;
    }
    return n;
}

// A file of an attached message whose range the core server holds back: the delivery sleeps
// until the range comes (it does not look again and again meanwhile), then writes the file whole.
TEST_F(SMTPDeliverTest, AnAttachedMessagesFileWaitsForItsRangeAsleep) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    onRange = [&] {
        std::unique_lock<std::mutex> g(mu);
        held = true;
        cv.wait(g, [&] { return released; });
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> g(mu);
            released = true;
        }
        cv.notify_all();
    };
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    const size_t size = 1024 * 1024 + 7;
    CoreNewItem inner;
    inner.type = 4;
    inner.name = "Forwarded with a file";
    inner.fields = {CoreField{1001, -1, 0, "Forwarded with a file"}, CoreField{1002, -1, 0, "alice"}};
    inner.data[6] = "Inner text.\r\n";
    inner.children = {File("held.bin", Pattern(size, 17, 6))};
    const int64_t id = Queue("With a held file", {"ann@one.example"}, "Outer text.\r\n", {inner});
    ASSERT_GT(id, 0);
    SetSMTPDeliveryLookMillis(60000);
    bool sawHold = false, delivered = false;
    double during = -1;
    WithModule([&] {
        sawHold = Wait([&] {
            std::lock_guard<std::mutex> g(mu);
            return held;
        });
        if (sawHold) {
            // Quarters of a second with the range away: a delivery that polls every 2 ms runs a
            // hundred times in each, one that sleeps only at the stream's events (the relay host
            // taking what was sent before, as fast as the machine lets it). Once those have
            // passed, a quarter goes by in which no delivery task runs more than twice; how many
            // quarters that takes is the machine's business.
            for (int quarter = 0; quarter < 80 && (during < 0 || during > 2); ++quarter) {
                const std::map<int64_t, int64_t> before = DeliveryRuns();
                ZPTaskYieldMillis(250, false);
                int64_t most = 0;
                bool counted = !before.empty();
                for (const auto& [task, now] : DeliveryRuns()) {
                    auto was = before.find(task);
                    const int64_t n = now - (was == before.end() ? 0 : was->second);
                    // (A new statistics period starts every count afresh: that quarter counts not.)
                    if (n < 0) counted = false;
                    most = std::max(most, n);
                }
                if (counted) during = double(most);
            }
        }
        release();
        delivered = Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); }, 45000);
    });
    release();
    onRange = nullptr;
    SetSMTPDeliveryLookMillis(0);
    ASSERT_TRUE(sawHold);
    EXPECT_GE(during, 0);
    EXPECT_LE(during, 2) << "runs of the delivery in the quietest quarter of a second while its range was held";
    ASSERT_TRUE(delivered) << Joined(sink.Commands());
    const std::vector<std::string> m = sink.Messages();
    ASSERT_EQ(m.size(), 1u);
    const std::string script =
        "import email, email.policy, sys\n"
        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
        "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
        "nested = [p for p in m.iter_attachments() if p.get_content_type() == 'message/rfc822']\n"
        "inner = nested[0].get_content()\n"
        "files = {p.get_filename(): p.get_payload(decode=True) for p in inner.iter_attachments()}\n"
        "print('held', len(nested), files.get('held.bin') == pat(" + std::to_string(size) + ", 17, 6))\n";
    EXPECT_NE(RunPython(dir.path(), script, m[0]).find("held 1 True"), std::string::npos);
    EXPECT_FALSE(InMailbox(id));
}

// A scan engine that finds the EICAR test string in a file.
struct EicarScan {
    static int32_t Start(void*, const char* name, const char*, tScanStream** out) {
        Bytes().clear();
        Name() = name ? name : "";
        *out = reinterpret_cast<tScanStream*>(&Bytes());
        return 0;
    }
    static int32_t Send(tScanStream*, const void* d, uint64_t n) {
        Bytes().append(static_cast<const char*>(d), n);
        return 0;
    }
    static int32_t Finish(tScanStream*, int32_t, tScanResult** r) {
        *r = reinterpret_cast<tScanResult*>(&Bytes());
        return Bytes().find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos ? -3 : 0;
    }
    static int32_t Count(tScanResult*, int32_t* c) {
        *c = 1;
        return 0;
    }
    static int32_t Violation(tScanResult*, int32_t, int32_t field, char* text, uint32_t* size) {
        std::snprintf(text, *size, "%s", field == 0 ? Name().c_str() : "EICAR-Test");
        return 0;
    }
    static void Free(tScanResult*) {}
    static void Destroy(tScanStream*) {}
    static std::string& Bytes() {
        static std::string b;
        return b;
    }
    static std::string& Name() {
        static std::string n;
        return n;
    }
};

// An infected file fails the batch wherever it sits: one of the message's own files, and one of
// a message attached to it (written by that message's own encoder), alike. The data is never
// ended, and the sender's report names the file and the virus.
TEST_F(SMTPDeliverTest, AVirusInAFileOfAnAttachedMessageFailsTheBatchAsATopLevelOneDoes) {
    static const tScanClientOps ops = {EicarScan::Start, EicarScan::Send, EicarScan::Finish, EicarScan::Count,
                                       EicarScan::Violation, EicarScan::Free, EicarScan::Destroy, nullptr};
    const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "in an attached message" : "a file of the message");
        Exchanger sink(Script{});
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const size_t reportsBefore = Reports().size();
        CoreNewItem inner;
        inner.type = 4;
        inner.name = "Forwarded note";
        inner.fields = {CoreField{1001, -1, 0, "Forwarded note"}, CoreField{1002, -1, 0, "alice"}};
        inner.data[6] = "Inner text.\r\n";
        inner.children = {File("clean.bin", Pattern(3000, 9, 4)), File("evil.com", eicar)};
        const std::vector<CoreNewItem> files = nested ? std::vector<CoreNewItem>{File("outer.txt", "outer\r\n"), inner}
                                                      : std::vector<CoreNewItem>{File("evil.com", eicar)};
        const int64_t id = Queue("Infected", {"ann@one.example"}, "Text.\r\n", files);
        ASSERT_GT(id, 0);
        ScanClientInstall(&ops);
        SetOutboundScanning(true, "Blocked ^1 (^2)");
        WithModule([&] {
            EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
        });
        SetOutboundScanning(false, nullptr);
        ScanClientInstall(nullptr);
        const std::vector<std::string> c = sink.Commands();
        SCOPED_TRACE(Joined(c));
        EXPECT_TRUE(Has(c, "DATA"));
        EXPECT_FALSE(Has(c, "."));
        EXPECT_FALSE(InMailbox(id));
        const std::vector<std::string> reports = Reports();
        ASSERT_EQ(reports.size(), reportsBefore + 1);
        EXPECT_NE(reports.back().find("ann@one.example\r\tBlocked evil.com (EICAR-Test)"), std::string::npos) << reports.back();
    }
}

// A relay copy as the SMTP server leaves it in the gateway's mailbox: its bookkeeping with a
// resume section, its recipient, and the received text as the attachment "RFC822 Encoded
// Message", each line followed by a NUL. Its id.
int64_t QueueRelayCopy(CoreStore& store, int64_t box, const std::string& subject, const std::string& storedText) {
    std::string resume;
    for (uint32_t w : {2u, 1u, 2u, 0u})
        for (int b = 24; b >= 0; b -= 8) resume.push_back(char((w >> b) & 0xFF));
    CoreNewItem copy;
    copy.name = subject;
    copy.status = 0x80;
    copy.fields = {CoreField{1001, -1, 0, subject}, CoreField{1002, -1, 0, "demo"}};
    copy.data[6] = "";
    copy.data[36] = resume;
    copy.recipients.push_back(CoreRecipient{4, "far@remote.example"});
    copy.children.push_back(File("RFC822 Encoded Message", storedText));
    std::optional<std::vector<int64_t>> ids = store.FileItem(copy, {box});
    return ids && !ids->empty() ? ids->front() : 0;
}

// Lines joined as the relay copy stores them: each followed by a NUL.
std::string Stored(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + std::string(1, '\0');
    return out;
}

// Lines joined as they go over the wire: each followed by CR LF.
std::string Wire(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// A relayed message leaves as it came in: each stored line is one line on the wire, the
// transparency dots of its first transfer kept as they are (the exchanger removes them once, and
// reads the text the first client meant), lines longer than a packet whole, across a hundred packets
// of the core server's data; the encoder takes no part (no header of its own, no signature).
// Lines longer than RFC 5322's 998 octets are the exception: a line without blanks leaves as
// its first 998 octets, then lines of a blank and the next 997.
std::vector<std::string> FoldedBlankFree(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.size() <= 998) {
            out.push_back(l);
            continue;
        }
        out.push_back(l.substr(0, 998));
        for (size_t at = 998; at < l.size(); at += 997) out.push_back(" " + l.substr(at, 997));
    }
    return out;
}

TEST_F(SMTPDeliverTest, ARelayedMessageGoesOutByteForByteAsItWasReceived) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    std::vector<std::string> lines = {"Received: from [127.0.2.11]", "\tby gw.demo.example with ESMTPSA",
                                      "From: <sender@client.example>", "To: <far@remote.example>",
                                      "Subject: relayed", "", "Hello far,", "", "..a line that began with a dot",
                                      "...and one with two", "..", "trailing blanks   ", std::string(3000, 'R')};
    // Enough text for a hundred packets of the core server.
    for (int i = 0; i < 2000; i++) lines.push_back("Line " + std::to_string(i) + " " + std::string(size_t(i % 90), 'x'));
    const std::string stored = Stored(lines);
    ASSERT_GT(stored.size(), 100u * 1046u);
    const int64_t id = QueueRelayCopy(store, box, "* Outbound Message *", stored);
    ASSERT_GT(id, 0);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
    });
    const std::vector<std::string> c = sink.Commands();
    SCOPED_TRACE(Joined(c));
    EXPECT_TRUE(Has(c, "RCPT TO:<far@remote.example>"));
    EXPECT_TRUE(Has(c, "."));
    const std::vector<std::string> raw = sink.RawMessages();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], Wire(FoldedBlankFree(lines)));
    // What the exchanger delivers: the text with one transparency dot removed from each line.
    std::vector<std::string> meant = FoldedBlankFree(lines);
    for (std::string& l : meant)
        if (!l.empty() && l[0] == '.') l.erase(0, 1);
    EXPECT_EQ(sink.Messages()[0], Wire(meant));
    EXPECT_EQ(sink.Messages()[0].find("DKIM-Signature"), std::string::npos);
    EXPECT_FALSE(InMailbox(id));
    EXPECT_TRUE(Reports().empty());
}

// A long relayed text (3 MB, among its lines some of 50,000 bytes) is not taken whole as the core
// server streams it after the open: the stream is stopped and the rest is fetched in ranges of
// 33,792 bytes, one after another in order, and the text reaches the exchanger byte for byte.
TEST_F(SMTPDeliverTest, ALongRelayedTextIsFetchedInRangesAndArrivesByteForByte) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    std::vector<std::string> lines = {"Received: from [127.0.2.11]", "From: <sender@client.example>",
                                      "To: <far@remote.example>", "Subject: long", ""};
    size_t total = 0;
    for (int i = 0; total < 3000000; i++) {
        std::string l = i % 25 == 7 ? std::string(50000, char('a' + i % 26)) : "Line " + std::to_string(i) + " " + std::string(size_t(i % 120), 'y');
        total += l.size() + 1;
        lines.push_back(std::move(l));
    }
    const std::string stored = Stored(lines);
    const int64_t id = QueueRelayCopy(store, box, "* Outbound Message *", stored);
    ASSERT_GT(id, 0);
    std::vector<CoreObject> files = store.Children(id);
    ASSERT_EQ(files.size(), 1u);
    WithModule([&] {
        EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); }, 60000)) << Joined(sink.Commands());
    });
    const std::vector<std::string> raw = sink.RawMessages();
    ASSERT_EQ(raw.size(), 1u);
    const std::string wire = Wire(FoldedBlankFree(lines));
    EXPECT_TRUE(raw[0] == wire) << "sent " << raw[0].size() << " bytes of " << wire.size();
    std::vector<DataRange> asked;
    for (const DataRange& r : Ranges())
        if (r.storeId == files[0].id) asked.push_back(r);
    // What the stream brought before it stopped is not asked for again; the rest comes in ranges.
    ASSERT_GE(asked.size(), (stored.size() / 2) / 33792) << asked.size() << " ranges";
    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(asked[i].kind, 12);
        EXPECT_LE(asked[i].to - asked[i].from, 33792u);
        if (i > 0) EXPECT_EQ(asked[i].from, asked[i - 1].to);
    }
    EXPECT_EQ(asked.back().to, stored.size());
    EXPECT_FALSE(InMailbox(id));
    EXPECT_TRUE(Reports().empty());
}

// The observer of the range requests: at each look at the stream before a range, the bytes its
// send buffer held and whether the range was asked for.
struct RangeLooks {
    std::atomic<uint32_t> asked{0};
    std::atomic<uint32_t> askedWithData{0};  // asked while the send buffer held data
    std::atomic<size_t> mostHeldAtAsk{0};
    std::atomic<uint32_t> heldBack{0};  // not asked: the buffer held data
};
RangeLooks gRangeLooks;
void NoteRangeLook(size_t held, bool asked) {
    if (asked) {
        gRangeLooks.asked++;
        if (held) gRangeLooks.askedWithData++;
        size_t most = gRangeLooks.mostHeldAtAsk.load();
        while (held > most && !gRangeLooks.mostHeldAtAsk.compare_exchange_weak(most, held)) {
        }
    } else if (held) {
        gRangeLooks.heldBack++;
    }
}

// The next range of the core server's data is asked for only once the SMTP send buffer has
// drained: with a remote that reads slowly through a small receive buffer the buffer is still full
// when a range has been written, so the download has to wait at range boundaries (it did, at
// least once), and at every range it asked for the buffer held nothing. A file's fork and a
// relayed text (of short lines, written through the buffer) alike; both arrive whole.
TEST_F(SMTPDeliverTest, NoRangeIsAskedForWhileTheSendBufferHoldsData) {
    struct Case {
        const char* what;
        bool relay;
    };
    for (const Case& k : {Case{"file", false}, Case{"relayed text", true}}) {
        SCOPED_TRACE(k.what);
        {
            std::lock_guard<std::mutex> g(rangesMu);
            ranges.clear();
        }
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        Script slow;
        slow.dataPiece = 2048;
        slow.dataPauseMs = 1;
        slow.receiveBuffer = 4096;
        slow.clientSendBuffer = 4096;
        Exchanger sink(slow);
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        const size_t size = 2 * 1024 * 1024 + 3;
        const std::string file = Pattern(size, 17, 9);
        std::vector<std::string> lines = {"From: <sender@client.example>", "To: <far@remote.example>",
                                          "Subject: paced", ""};
        size_t total = 0;
        for (int i = 0; total < size; i++) {
            lines.push_back("Line " + std::to_string(i) + " " + std::string(size_t(i % 70), 'p'));
            total += lines.back().size() + 1;
        }
        const int64_t id = k.relay ? QueueRelayCopy(store, box, "* Outbound Message *", Stored(lines))
                                   : Queue("Paced", {"ann@one.example"}, "Paced.\r\n", {File("paced.bin", file)});
        ASSERT_GT(id, 0);
        std::vector<CoreObject> files = store.Children(id);
        ASSERT_EQ(files.size(), 1u);
        gRangeLooks.asked = 0;
        gRangeLooks.askedWithData = 0;
        gRangeLooks.mostHeldAtAsk = 0;
        gRangeLooks.heldBack = 0;
        SetSMTPRangeObserver(NoteRangeLook);
        WithModule([&] {
            EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); }, 120000)) << Joined(sink.Commands());
        });
        SetSMTPRangeObserver(nullptr);
        size_t served = 0;
        for (const DataRange& r : Ranges())
            if (r.storeId == files[0].id) served++;
        SCOPED_TRACE(std::to_string(gRangeLooks.asked.load()) + " ranges asked, " +
                     std::to_string(gRangeLooks.heldBack.load()) + " held back");
        // Ranges were asked for, each one counted by the observer and served by the core server.
        EXPECT_GE(gRangeLooks.asked.load(), 2u);
        EXPECT_EQ(served, gRangeLooks.asked.load());
        EXPECT_EQ(gRangeLooks.askedWithData.load(), 0u) << "up to " << gRangeLooks.mostHeldAtAsk.load() << " bytes held";
        EXPECT_GT(gRangeLooks.heldBack.load(), 0u);
        if (k.relay) {
            const std::vector<std::string> raw = sink.RawMessages();
            ASSERT_EQ(raw.size(), 1u);
            EXPECT_TRUE(raw[0] == Wire(lines)) << "sent " << raw[0].size() << " bytes of " << Wire(lines).size();
        } else {
            const std::vector<std::string> m = sink.Messages();
            ASSERT_EQ(m.size(), 1u);
            const std::string script =
                "import email, email.policy, sys\n"
                "raw = open(sys.argv[1], 'rb').read()\n"
                "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
                "pat = lambda n, mul, add: bytes((i * mul + add) % 251 for i in range(n))\n"
                "files = {p.get_filename(): p.get_payload(decode=True) for p in m.iter_attachments()}\n"
                "print('paced', files.get('paced.bin') == pat(" + std::to_string(size) + ", 17, 9))\n";
            EXPECT_NE(RunPython(dir.path(), script, m[0]).find("paced True"), std::string::npos);
        }
        EXPECT_FALSE(InMailbox(id));
    }
}

// A damaged relay copy cannot end the data early or slip commands into it: a stored line of a
// single dot (one no SMTP client leaves) goes out stuffed, also when it arrives in two packets,
// and a text whose last line has no NUL after it still ends its line before the end mark.
TEST_F(SMTPDeliverTest, ADamagedRelayCopyNeitherEndsTheDataEarlyNorLosesItsLastLine) {
    struct Case {
        const char* what;
        std::string stored;
        std::string wire;  // the data as the exchanger reads it off the wire
    };
    // A dot as the last byte of a 1046-byte packet and its NUL in the next one.
    const std::string pad(1045, 'p');
    const std::vector<Case> cases = {
        {"lone dot", Stored({"Subject: x", "", "before", ".", "RSET", "after"}),
         Wire({"Subject: x", "", "before", "..", "RSET", "after"})},
        {"lone dot across packets", pad.substr(0, 1044) + std::string(1, '\0') + "." + std::string(1, '\0') + "QUIT" + std::string(1, '\0'),
         Wire(FoldedBlankFree({pad.substr(0, 1044), "..", "QUIT"}))},
        {"no NUL after the last line", Stored({"Subject: y", "", "body"}) + "last words",
         Wire({"Subject: y", "", "body", "last words"})},
        {"a dot without NUL at the end", Stored({"Subject: z", "", "body"}) + ".", Wire({"Subject: z", "", "body", ".."})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Exchanger sink(Script{});
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const int64_t id = QueueRelayCopy(store, box, "* Outbound Message *", k.stored);
        ASSERT_GT(id, 0);
        WithModule([&] {
            EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
        });
        const std::vector<std::string> c = sink.Commands();
        SCOPED_TRACE(Joined(c));
        // One transaction, ended once, and nothing of the text read as a command.
        EXPECT_EQ(std::count(c.begin(), c.end(), std::string(".")), 1);
        EXPECT_FALSE(Has(c, "RSET"));
        EXPECT_EQ(std::count(c.begin(), c.end(), std::string("QUIT")), 1);
        const std::vector<std::string> raw = sink.RawMessages();
        ASSERT_EQ(raw.size(), 1u);
        EXPECT_EQ(raw[0], k.wire);
    }
}

// A relayed message to a relay host on this machine loops only when that host is the gateway's
// own SMTP listener; a mail server of its own on another port (a local smart host) gets it.
TEST_F(SMTPDeliverTest, ARelayHostOnThisMachineIsALoopOnlyWhenItIsTheGatewaysOwnListener) {
    for (const bool ownListener : {true, false}) {
        SCOPED_TRACE(ownListener);
        Exchanger sink(Script{});
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        gConfig.numbers[{kCfgFormMail, kCfgSMTPPort}] = ownListener ? sink.port() : 2525;
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const size_t reportsBefore = Reports().size();
        const int64_t id = QueueRelayCopy(store, box, "* Outbound Message *", Stored({"Subject: loop?", "", "text"}));
        ASSERT_GT(id, 0);
        WithModule([&] {
            EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.deleted == 1 && Idle(); })) << Joined(sink.Commands());
        });
        const std::vector<std::string> reports = Reports();
        if (ownListener) {
            EXPECT_TRUE(sink.Commands().empty()) << Joined(sink.Commands());
            ASSERT_EQ(reports.size(), reportsBefore + 1);
            EXPECT_NE(reports.back().find("(mail appears to loop back to self; have Administrator check DNS server)"),
                      std::string::npos) << reports.back();
        } else {
            EXPECT_EQ(sink.RawMessages().size(), 1u) << Joined(sink.Commands());
            EXPECT_EQ(reports.size(), reportsBefore);
        }
        EXPECT_FALSE(InMailbox(id));
    }
}

// The relayed text's attachment cannot be opened: a lasting refusal fails the recipient with
// the code in the sender's report, a passing one keeps the copy queued; the data is never ended.
TEST_F(SMTPDeliverTest, ARelayCopyWhoseTextCannotBeReadFailsOrWaits) {
    for (const std::pair<uint16_t, bool>& k : {std::pair<uint16_t, bool>{1007, true}, std::pair<uint16_t, bool>{1019, false}}) {
        const uint16_t code = k.first;
        const bool failed = k.second;
        SCOPED_TRACE(code);
        Exchanger sink(Script{});
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const size_t reportsBefore = Reports().size();
        const int64_t id = QueueRelayCopy(store, box, "* Outbound Message *", Stored({"Subject: r", "", "text"}));
        ASSERT_GT(id, 0);
        std::vector<CoreObject> files = store.Children(id);
        ASSERT_EQ(files.size(), 1u);
        ASSERT_EQ(ControlLine(control, "fail " + std::to_string(files[0].id) + " " + std::to_string(code)), "ok");
        WithModule([&] {
            EXPECT_TRUE(Wait([&] { return (failed ? gSMTPDeliveryStats.deleted == 1 : gSMTPDeliveryStats.requeued >= 1) && Idle(); }))
                << Joined(sink.Commands());
        });
        const std::vector<std::string> c = sink.Commands();
        SCOPED_TRACE(Joined(c));
        EXPECT_TRUE(Has(c, "DATA"));
        EXPECT_FALSE(Has(c, "."));
        EXPECT_EQ(InMailbox(id), !failed);
        const std::vector<std::string> reports = Reports();
        if (failed) {
            ASSERT_EQ(reports.size(), reportsBefore + 1);
            EXPECT_NE(reports.back().find("Relayed attachment error 1007 detected."), std::string::npos) << reports.back();
        } else {
            EXPECT_EQ(reports.size(), reportsBefore);
        }
        ASSERT_EQ(ControlLine(control, "fail " + std::to_string(files[0].id) + " 0"), "ok");
        if (InMailbox(id)) store.DeleteObject(id);
    }
}

// An exchanger's answer held back until the test lets it go: the exchanger's thread waits in it
// (Reached tells that it got there), and letting go is safe before, during and after.
class HeldAnswer {
  public:
    ~HeldAnswer() { Release(); }
    std::string Hold(const std::string& answer) {
        std::unique_lock<std::mutex> g(mu_);
        reached_ = true;
        cv_.wait(g, [this] { return released_; });
        return answer;
    }
    bool Reached() {
        std::lock_guard<std::mutex> g(mu_);
        return reached_;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> g(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool reached_ = false, released_ = false;
};

// The gateway stops while a delivery is in flight. Once the end of the data has gone to the relay
// host, the stop waits for its answer, and the message, taken, leaves the queue before the link
// to the core server closes (left queued it would go out again with the next delivery, another
// gateway's or this one's next start). Before the end of the data the delivery is abandoned: the
// relay host gets no message, and the message stays queued, unflagged and not delayed, for the
// next delivery.
TEST_F(SMTPDeliverTest, AStopLetsADataEndThatWentFinishAndAbandonsADeliveryBeforeIt) {
    struct Case {
        const char* held;  // the command whose answer the relay host holds while the gateway stops
        bool taken;        // whether the relay host has the message in the end
    };
    for (const Case& k : {Case{".", true}, Case{"DATA", false}}) {
        SCOPED_TRACE(k.held);
        HeldAnswer held;
        Script script;
        script.reply = [&](const std::string& command, Session&) -> std::string {
            if (command == ".") return k.taken ? held.Hold("250 2.0.0 Kept") : "";
            if (command.rfind("DATA", 0) == 0 && !k.taken) return held.Hold("354 Go ahead");
            return "";
        };
        Exchanger sink(std::move(script));
        ASSERT_TRUE(sink.ok());
        UseRelay(sink.port());
        gSMTPDeliveryStats = tSMTPDeliveryStats();
        const int64_t id = Queue(std::string("Stopped at ") + k.held, {"ann@one.example"});
        ASSERT_GT(id, 0);
        static HeldAnswer* current;
        static std::string document;
        current = &held;
        document = dir.path() + "/zaruvevu.mg";
        zrtest::RunKernel([] {
            ZPTaskCreate(0x40000, [](ZPTaskID) {
                EXPECT_EQ(InitInetSvc(2, 1), 0);
                EXPECT_EQ(SMTPClnSetup(NewTestEncoder, document.c_str()), 0);
                EXPECT_TRUE(Wait([] { return current->Reached(); }));
                // The program's stop: the dispatcher first, then the outbound side.
                Wait([] { return StopInetSvc(); }, 20000);
                EXPECT_EQ(SMTPClnStop(false), 0);
                current->Release();
                EXPECT_TRUE(Wait([] { return !gSMTPCln.overseer; }, 60000));
                EXPECT_EQ(SMTPClnStop(false), 1);
            }, nullptr);
        });
        held.Release();
        const std::vector<std::string> c = sink.Commands();
        SCOPED_TRACE(Joined(c));
        EXPECT_EQ(Has(c, "."), k.taken);
        EXPECT_EQ(sink.Messages().size(), k.taken ? 1u : 0u);
        EXPECT_EQ(InMailbox(id), !k.taken);
        if (!k.taken) {
            EXPECT_EQ(store.Status(id), 0x80) << "queued, without the delivery flag";
            EXPECT_EQ(store.Setting("hold:" + std::to_string(id)), "") << "not delayed";
            store.DeleteObject(id);
        }
        EXPECT_TRUE(Reports().empty());
    }
}

// A message another delivery has (another gateway on the same core server opened it first) is left
// to it: the refused open neither takes that delivery's flag off nor delays the message.
TEST_F(SMTPDeliverTest, AMessageAnotherDeliveryHasIsLeftToIt) {
    Exchanger sink(Script{});
    ASSERT_TRUE(sink.ok());
    UseRelay(sink.port());
    static CoreStore* held;
    static int64_t heldId;
    held = &store;
    heldId = Queue("Taken by the other gateway", {"ann@one.example"});
    ASSERT_GT(heldId, 0);
    // Listed here, then opened for delivery elsewhere before this gateway's open reaches the
    // core server.
    SetSMTPHandOffHook([](const tQueuedSMTPMsg&) { held->SetStatus(heldId, 0x84); });
    WithModule([&] { EXPECT_TRUE(Wait([&] { return gSMTPDeliveryStats.runs >= 1 && Idle(); })); });
    SetSMTPHandOffHook(nullptr);
    // The module's connection has logged off: all it sent has been taken.
    EXPECT_TRUE(sink.Sessions().empty());
    EXPECT_TRUE(InMailbox(heldId));
    EXPECT_EQ(store.Status(heldId), 0x84) << "still flagged for the delivery that has it";
    EXPECT_EQ(store.Setting("hold:" + std::to_string(heldId)), "") << "not delayed";
}

// HMAC-MD5 in hexadecimal: the test vectors of RFC 2202 (among them a key longer than the block),
// and an output too small for the digest left empty.
TEST(HMACMD5HexTest, RFC2202VectorsAndTheOutputSize) {
    struct Case {
        std::string key, data, hex;
    };
    const std::vector<Case> cases = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const Case& c : cases) {
        char out[40];
        HMACMD5Hex(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.hex) << c.data;
    }
    char small[15];
    std::memset(small, 'x', sizeof small);
    HMACMD5Hex("k", 1, "d", 1, small, sizeof small);
    EXPECT_EQ(small[0], 0);
    char cut[20];
    HMACMD5Hex("Jefe", 4, "what do ya want for nothing?", 28, cut, sizeof cut);
    EXPECT_EQ(std::string(cut), "750c783e6ab0b503eaa");
}

}  // namespace
