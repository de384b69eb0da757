// The outbound queue client against the core-server stand-in: the overseer logs in with the
// account of "zaruvevu.mg", opens the gateway's Mailbox, queues its messages by priority and hands
// them to the delivery tasks one at a time, within the bulk credit; on link loss every queue is
// emptied and after the reconnect every message is listed again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coresrv/core_server.h"
#include "mime/immime.h"
#include "coresrv/core_store.h"
#include "mgp/mgp_conn.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "tcpconn/inet_svc.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"
#include "core_client.h"
#include "core_document.h"
#include "smtp_out_testkit.h"

namespace {


using smtptest::gConfig;
using smtptest::NewTestEncoder;
using smtptest::ReadLongForTest;

// The delivery stand-in: it notes each entry it is given and holds the delivery until the test
// lets it go (or the link goes down).
struct Held {
    tQueuedSMTPMsg entry;
    bool release = false;
};
std::vector<Held>* gHeld = nullptr;

void HoldDelivery(CSMTPMsg* msg) {
    size_t mine = gHeld->size();
    gHeld->push_back({msg->entry, false});
    while (!(*gHeld)[mine].release && gSMTPCln.linkUp && gSMTPCln.smtpClnEnabled) ZPTaskYieldMillis(5, true);
}

class SMTPClnTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(dir.path() + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) << err;
        cfg.log = [](const std::string& l) { if (getenv("CLN_CORELOG")) fprintf(stderr, "CORE %s\n", l.c_str()); };
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        control = dir.path() + "/control";
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        ASSERT_TRUE(WriteConnectionDocument(dir.path(), server->Port()));
        ConnLibStartup(10);
        saved = ZPGetConfigSource();
        gConfig = smtptest::TestConfig();
        gConfig.texts[{kCfgFormMain, 1020}] = "demo.example";
        gConfig.numbers[{kCfgFormMain, 1504}] = 10;
        gConfig.numbers[{kCfgFormMail, 1506}] = 3;
        ZPSetConfigSource(&gConfig);
        SetSMTPClnLongReader(ReadLongForTest);
        tSMTPClnTimings t;
        t.retryTicks = 6;
        t.badSettingsTicks = 6;
        SetSMTPClnTimings(t);
        held.clear();
        gHeld = &held;
        SetSMTPDeliveryRun(HoldDelivery);
    }
    void TearDown() override {
        SetSMTPDeliveryRun(nullptr);
        SetSMTPClnTimings(tSMTPClnTimings());
        SetSMTPClnLongReader(nullptr);
        ZPSetConfigSource(saved);
        gHeld = nullptr;
        DestroyConnections();
        if (server) server->Stop();
        gSMTPCln = tSMTPClnState();
    }
    static bool Wait(const std::function<bool()>& cond, int ms = 15000) {
        for (int i = 0; i < ms / 5; i++) {
            if (cond()) return true;
            ZPTaskYieldMillis(5, false);
        }
        return cond();
    }
    // Runs the checks in a task of the kernel with the dispatcher and the module started; both are
    // stopped after them whatever they found.
    void WithModule(const std::function<void()>& checks) {
        static const std::function<void()>* current;
        static SMTPClnTest* self;
        current = &checks;
        self = this;
        zrtest::RunKernel([] {
            ZPTaskCreate(0x40000, [](ZPTaskID) {
                EXPECT_EQ(InitInetSvc(2, 1), 0);
                EXPECT_EQ(SMTPClnSetup(self->encoderFactory, (self->dir.path() + "/zaruvevu.mg").c_str()), 0);
                (*current)();
                for (Held& h : *gHeld) h.release = true;
                EXPECT_EQ(SMTPClnStop(false), 0);
                EXPECT_TRUE(Wait([] { return !gSMTPCln.overseer; }, 20000));
                EXPECT_EQ(SMTPClnStop(false), 1);
                EXPECT_EQ(gSMTPCln.messageObjects, 0);
                Wait([] { return StopInetSvc(); }, 20000);
            }, nullptr);
        });
    }
    std::string Queue(const std::string& subject, int priority) {
        std::string r = ControlLine(control, "queue demo someone@remote.example " + subject);
        if (r.rfind("ok ", 0) != 0) return r;
        std::string id = r.substr(3);
        if (priority) {
            std::string f = ControlLine(control, "field " + id + " 37 -1 short " + std::to_string(priority << 5));
            if (f != "ok") return f;
        }
        return id;
    }
    zrtest::TempDir dir{"smtpcln"};
    SMTPEncoderFactory encoderFactory = nullptr;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
    ZPConfigSource* saved = nullptr;
    std::vector<Held> held;
};

std::vector<int> Priorities(const std::vector<Held>& h) {
    std::vector<int> out;
    for (const Held& x : h) out.push_back(x.entry.priority);
    return out;
}

TEST_F(SMTPClnTest, UrgentBeforeNormalBeforeBulkWithinTheCreditAndAcrossALinkLoss) {
    // Dial-up: nothing moves until the batch connection says so, so the whole listing is queued
    // first. Queued: bulk, normal, bulk, urgent, bulk, bulk, bulk, bulk (store order).
    gConfig.numbers[{kCfgFormMain, kCfgConnectionType}] = kCfgFullTime + 1;
    std::vector<std::string> ids;
    for (auto [subject, p] : std::vector<std::pair<std::string, int>>{
             {"b1", 2}, {"n1", 0}, {"b2", 2}, {"u1", 1}, {"b3", 2}, {"b4", 2}, {"b5", 2}, {"b6", 2}}) {
        ids.push_back(Queue(subject, p));
        ASSERT_EQ(ids.back().find_first_not_of("0123456789"), std::string::npos) << ids.back();
    }
    WithModule([&] {
        ASSERT_TRUE(Wait([] { return gSMTPCln.queued == 8; })) << "queued " << gSMTPCln.queued;
        EXPECT_TRUE(gSMTPCln.linkUp);
        EXPECT_EQ(gSMTPCln.logins, 1);
        EXPECT_EQ(std::string(gSMTPCln.siteName), "Demo Site");
        EXPECT_EQ(urgentMsgQ.Count(), 1u);
        EXPECT_EQ(normalMsgQ.Count(), 1u);
        EXPECT_EQ(bulkMsgQ.Count(), 6u);
        EXPECT_TRUE(held.empty());  // dial-up without a batch connection: nothing moved
        SMTPClnDeliverNow();
        // Urgent, normal, then three bulk messages: the credit of 3 is spent.
        ASSERT_TRUE(Wait([&] { return held.size() == 5; })) << held.size();
        EXPECT_EQ(Priorities(held), (std::vector<int>{1, 0, 2, 2, 2}));
        EXPECT_EQ(gSMTPCln.bulkCredit, 0);
        ASSERT_EQ(bulkMsgQ.Count(), 3u);
        // The fourth bulk message waits; its user unsends it meanwhile.
        const tQueuedSMTPMsg fourth = *bulkMsgQ.Head();
        uint8_t fail[kMGPRecvRecord] = {0};
        ZPStore16(fail, 0);
        ZPStore16(fail + 2, uint16_t(fourth.ObjID));
        ZPStore16(fail + 4, uint16_t(fourth.Index));
        SMTPClnClient()->RequestFail(11, fail);
        EXPECT_EQ(unsentMsgQ.Count(), 1u);
        // One bulk delivery ends: the fourth is taken, found unsent and skipped, and its credit
        // comes back, so the fifth still goes out; the sixth waits for the next bulk delivery.
        held[2].release = true;
        ASSERT_TRUE(Wait([] { return gSMTPCln.unsentSkipped == 1; }));
        ASSERT_TRUE(Wait([&] { return held.size() == 6; })) << held.size() << " credit " << gSMTPCln.bulkCredit;
        EXPECT_TRUE(unsentMsgQ.Empty());
        EXPECT_EQ(held[5].entry.priority, kSMTPPriorityBulk);
        EXPECT_NE(held[5].entry.Index, fourth.Index);
        EXPECT_EQ(gSMTPCln.bulkCredit, 0);
        EXPECT_EQ(bulkMsgQ.Count(), 1u);
        // The core server goes away: the queues are emptied and every delivery ends.
        const uint16_t port = server->Port();
        server->Stop();
        ASSERT_TRUE(Wait([] { return gSMTPCln.linkLosses >= 1; }));
        EXPECT_FALSE(gSMTPCln.linkUp);
        EXPECT_EQ(urgentMsgQ.Count() + normalMsgQ.Count() + bulkMsgQ.Count() + deliveryMsgQ.Count() +
                      unsentMsgQ.Count(),
                  0u);
        ASSERT_TRUE(Wait([] { return gSMTPCln.messageObjects == 0; }));
        // It comes back on the same port: every message of the Mailbox is listed again (the
        // delivery stand-in delivered nothing), here as held deliveries and queue entries.
        const int64_t queuedBefore = gSMTPCln.queued;
        server = std::make_unique<CoreServer>(&store, cfg);
        std::string err;
        ASSERT_TRUE(Wait([&] { return server->Listen("127.0.0.1", port, &err); })) << err;
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        ASSERT_TRUE(Wait([] { return gSMTPCln.logins == 2 && gSMTPCln.linkUp; }, 20000));
        ASSERT_TRUE(Wait([&] { return gSMTPCln.queued - queuedBefore == 8; })) << gSMTPCln.queued - queuedBefore;
        SMTPClnDeliverNow();
        ASSERT_TRUE(Wait([&] { return held.size() == 6 + 5; })) << held.size();
        std::set<int16_t> indexes;
        for (size_t i = 6; i < held.size(); i++) indexes.insert(held[i].entry.Index);
        for (const tQueuedSMTPMsgQ* q : {&urgentMsgQ, &normalMsgQ, &bulkMsgQ})
            for (int16_t ix = 0; ix < 16; ix++)
                if (q->FindIndex(ix)) indexes.insert(ix);
        EXPECT_EQ(indexes.size(), 8u);
        EXPECT_EQ(Priorities(std::vector<Held>(held.begin() + 6, held.end())), (std::vector<int>{1, 0, 2, 2, 2}));
    });
}

// A queued message to 200 recipients in 5 domains, delivered twice by a stand-in of the delivery
// run: the first run collates one batch per domain, records two domains as delivered and three as
// failed and writes the bookkeeping back; the second run, on the message listed again, leaves the
// delivered ones out and offers the failed ones again, marked as failed before.
struct RunRecord {
    std::vector<std::vector<std::pair<std::string, int>>> batches;
    int32_t openResult = -1;
    size_t isdBytes = 0;
};
std::vector<RunRecord>* gRuns = nullptr;

void CollateAndKeepBooks(CSMTPMsg* msg) {
    gRuns->push_back({});
    RunRecord& run = gRuns->back();
    CMGConnObject* c = msg->fConn;
    if (msg->OpenQueued() != 0) return;
    for (int i = 0; i < 2000 && !msg->requestDone; i++) {
        c->MGPReceive();
        if (!msg->requestDone) c->WaitInput(5000);
    }
    run.openResult = msg->requestResult;
    if (msg->requestResult != 0) return;
    for (int i = 0; i < 4000 && !msg->eofQueued; i++) {
        c->MGPReceive();
        if (!msg->eofQueued) c->WaitInput(5000);
    }
    run.isdBytes = msg->dIntServData.bytes.size();
    for (int pass = 0; pass < 20; pass++) {
        msg->StartNextBatch();
        msg->ProcessQueue(csmCollatingRecipients);
        if (msg->state != csmResolvingDomain) break;
        std::vector<std::pair<std::string, int>> batch;
        for (size_t i = 0; i < msg->recipients.Count(); i++) {
            tRecipientRecord& r = msg->recipients[i];
            batch.push_back({r.address, r.deliverystate});
            // The remote servers of the first two domains take their recipients, the others fail.
            const bool taken = r.address.find("@d0.") != std::string::npos || r.address.find("@d1.") != std::string::npos;
            if (taken) {
                msg->dIntServData.DeleteFailedRecipient(uint16_t(r.crc));
                msg->dIntServData.AddDeliveredRecipient(uint16_t(r.crc));
            } else {
                msg->dIntServData.UpdateRecipientCount(uint16_t(r.crc), gSMTPClnSettings.retryCount);
            }
        }
        run.batches.push_back(batch);
    }
    msg->SendISD();
    // The delivery flag comes off; the message stays queued.
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(msg->entry.ObjID));
    ZPStore16(rec + 2, 15);
    ZPStore16(rec + 4, uint16_t(msg->entry.Index));
    msg->SendMsg(kMGPClassFieldUpdate, rec, false);
    c->MGPReceive();
}

TEST_F(SMTPClnTest, BatchesPerDomainAndTheBookkeepingAcrossTwoRuns) {
    std::optional<CoreUser> gw = store.FindUser(store.GatewayAccount());
    ASSERT_TRUE(gw);
    std::optional<int64_t> box = store.Mailbox(*gw);
    ASSERT_TRUE(box);
    CoreNewItem item;
    item.name = "To many";
    item.status = 0x80;
    item.fields = {CoreField{1001, -1, 0, "To many"}, CoreField{1002, -1, 0, "demo"}};
    item.data[6] = "Hello, all of you.\r\n";
    for (int i = 0; i < 200; i++)
        item.recipients.push_back(
            CoreRecipient{4, "r" + std::to_string(i) + "@d" + std::to_string(i % 5) + ".example"});
    std::optional<std::vector<int64_t>> ids = store.FileItem(item, {*box});
    ASSERT_TRUE(ids && !ids->empty());
    const std::string id = std::to_string(ids->front());
    std::vector<RunRecord> runs;
    gRuns = &runs;
    SetSMTPDeliveryRun(CollateAndKeepBooks);
    WithModule([&] {
        ASSERT_TRUE(Wait([&] { return runs.size() == 1 && gSMTPCln.messageObjects == 0; }))
            << runs.size() << " " << gSMTPCln.messageObjects;
        // Listed again (its subject changes), it is delivered a second time.
        EXPECT_EQ(ControlLine(control, "field " + id + " 1001 -1 text To many, again"), "ok");
        ASSERT_TRUE(Wait([&] { return runs.size() == 2 && gSMTPCln.messageObjects == 0; }))
            << runs.size() << " " << gSMTPCln.messageObjects;
    });
    gRuns = nullptr;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].openResult, 0);
    EXPECT_EQ(runs[0].isdBytes, 0u);
    ASSERT_EQ(runs[0].batches.size(), 5u);
    std::set<std::string> domains;
    for (const auto& b : runs[0].batches) {
        ASSERT_EQ(b.size(), 40u);
        const std::string d = b[0].first.substr(b[0].first.find('@'));
        EXPECT_TRUE(domains.insert(d).second);
        for (const auto& [address, state] : b) {
            EXPECT_EQ(address.substr(address.find('@')), d);
            EXPECT_EQ(state, kRecipToDeliver);
        }
    }
    // The second run: the block came back with the message; the delivered are left out.
    EXPECT_EQ(runs[1].openResult, 0);
    EXPECT_GT(runs[1].isdBytes, 0u);
    ASSERT_EQ(runs[1].batches.size(), 3u);
    for (const auto& b : runs[1].batches) {
        ASSERT_EQ(b.size(), 40u);
        for (const auto& [address, state] : b) {
            EXPECT_EQ(address.find("@d0."), std::string::npos) << address;
            EXPECT_EQ(address.find("@d1."), std::string::npos) << address;
            EXPECT_EQ(state, kRecipToDeliverFailedBefore) << address;
        }
    }
}

// The feed of a delivery to the MIME encoder: every queued message is opened, its first batch
// collated, and, as the DATA step does, the saved open reply and then the object data from the
// message's own record to the end of data given to the encoder. Python's email package reads the
// written text; subject, sender, recipients and body must come back as stored.
struct FedMessage {
    std::string text;
    int32_t openResult = -1;
    int32_t lastSubState = -1;
    std::string failure;
};
std::deque<FedMessage>* gFed = nullptr;  // deliveries run side by side: entries must not move

class CaptureSink : public CDocBuf {
  public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override {
        text.append(static_cast<const char*>(data), len);
        return 0;
    }
    DocStatus WriteLine(const void* t, uint64_t len) override {
        std::string l(static_cast<const char*>(t), len);
        // The SMTP form: dot-stuffed lines and a final "." line; the reader sees them undone.
        if (l == ".") return 0;
        if (l.size() > 1 && l[0] == '.') l.erase(0, 1);
        text += l + "\r\n";
        return 0;
    }
    std::string text;
};


void FeedToEncoder(CSMTPMsg* msg) {
    gFed->push_back({});
    FedMessage& out = gFed->back();
    CMGConnObject* c = msg->fConn;
    if (ZPErr rc = msg->OpenQueued()) {
        out.failure = "open: " + std::to_string(rc);
        return;
    }
    for (int i = 0; i < 2000 && !msg->requestDone; i++) {
        c->MGPReceive();
        if (!msg->requestDone) c->WaitInput(5000);
    }
    out.openResult = msg->requestResult;
    if (msg->requestResult != 0) return;
    for (int i = 0; i < 4000 && !msg->eofQueued; i++) {
        c->MGPReceive();
        if (!msg->eofQueued) c->WaitInput(5000);
    }
    msg->StartNextBatch();
    msg->ProcessQueue(csmCollatingRecipients);
    if (msg->state != csmResolvingDomain) {
        out.failure = "no batch, state " + std::to_string(msg->state);
        return;
    }
    CaptureSink sink;
    msg->pRFCMsg = msg->msgFactory();
    // The encoder writes into the sink: it goes first, whatever way this ends.
    struct DropEncoder {
        CSMTPMsg* m;
        ~DropEncoder() {
            delete m->pRFCMsg;
            m->pRFCMsg = nullptr;
        }
    } drop{msg};
    if (msg->pRFCMsg->IInetMsg(&sink, int16_t(msg->GetServerCharset())) != 0) {
        out.failure = "IInetMsg failed";
        return;
    }
    // The DATA step: the saved open reply to the encoder, the queue rewound, and from the
    // message's own record on the packets go to the encoder.
    if (msg->pRFCMsg->AcceptMGPData(msg->openReplyKind, msg->openReply, kPacketSize) != 0) {
        out.failure = "the encoder refused the open reply";
        return;
    }
    msg->state = csmConversing;
    msg->subState = 16;
    msg->RefillQueue(27, 0, 0, 0);
    msg->ProcessQueue(csmConversing);
    out.lastSubState = msg->subState;
    if (msg->subState == 23) msg->pRFCMsg->EndOfMessage();
    out.text = sink.text;
}

// Runs Python's email package over the message text; one line per finding.
std::string ReadWithPython(const std::string& folder, const std::string& text) {
    const std::string file = folder + "/message.eml";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return "cannot write " + file;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    const std::string script =
        "import email, email.policy, re, sys\n"
        "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
        "print('subject', m['subject'])\n"
        "print('to', ','.join(sorted(a.username + '@' + a.domain for a in m['to'].addresses)) if m['to'] else '')\n"
        "f = re.search(rb'^From: \"([^\"]*)\"', open(sys.argv[1], 'rb').read(), re.M)\n"
        "print('from', f.group(1).decode() if f else '')\n"
        "print('defects', len(m.defects) + sum(len(p.defects) for p in m.walk()))\n"
        "b = m.get_body(preferencelist=('plain',))\n"
        "print('body', repr(b.get_content().replace('\\r\\n', '\\n').rstrip('\\n')) if b else None)\n"
        "for a in m.iter_attachments():\n"
        "    print('file', a.get_filename())\n";
    const std::string scriptFile = folder + "/read.py";
    f = std::fopen(scriptFile.c_str(), "w");
    if (!f) return "cannot write " + scriptFile;
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
    const std::string cmd = "/usr/bin/python3 " + scriptFile + " " + file + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "cannot run python3";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(SMTPClnTest, TheFeedToTheEncoderWritesWhatPythonReadsAsTheStoredMessage) {
    std::optional<CoreUser> gw = store.FindUser(store.GatewayAccount());
    ASSERT_TRUE(gw);
    std::optional<int64_t> box = store.Mailbox(*gw);
    ASSERT_TRUE(box);
    struct Seeded {
        std::string subject, from, body;
        std::vector<std::string> to;
    };
    std::string longLines;
    for (int i = 0; i < 30; i++) longLines += std::string(size_t(60 + i * 6), char('a' + i % 26)) + "\r\n";
    longLines += "end";
    const std::vector<Seeded> seeded = {
        {"Plain words", "demo", "Hello,\r\nthree lines of text\r\nand the end.", {"ann@one.example", "bob@one.example"}},
        {"A dot line", "alice", "First\r\n.\r\n..two dots\r\n.\r\nlast", {"dora@three.example"}},
        {"Long lines", "bob", longLines, {"eve@four.example", "fay@four.example", "gus@four.example"}},
        {"From: not a header", "carol", "Subject: in the body\r\n\r\nblank line above", {"hal@five.example"}},
        // Words no space lets wrap, up to the longest line mail may carry, come back whole.
        {"Long words", "alice", std::string(600, 'w') + "\r\n" + std::string(997, 'x') + "\r\nend", {"ivy@six.example"}},
    };
    for (const Seeded& m : seeded) {
        CoreNewItem item;
        item.name = m.subject;
        item.status = 0x80;
        item.fields = {CoreField{1001, -1, 0, m.subject}, CoreField{1002, -1, 0, m.from}};
        item.data[6] = m.body;
        for (const std::string& t : m.to) item.recipients.push_back(CoreRecipient{4, t});
        ASSERT_TRUE(store.FileItem(item, {*box}));
    }
    std::deque<FedMessage> fed;
    gFed = &fed;
    SetSMTPDeliveryRun(FeedToEncoder);
    encoderFactory = NewTestEncoder;
    WithModule([&] {
        EXPECT_TRUE(Wait([&] {
            return gSMTPCln.linkUp && gSMTPCln.messageObjects == 0 && urgentMsgQ.Empty() && normalMsgQ.Empty() &&
                   bulkMsgQ.Empty() && deliveryMsgQ.Empty() && fed.size() >= seeded.size();
        }));
    });
    encoderFactory = nullptr;
    gFed = nullptr;
    ASSERT_EQ(fed.size(), seeded.size());
    std::set<std::string> matched;
    for (const FedMessage& f : fed) {
        SCOPED_TRACE(f.text.substr(0, 3000));
        EXPECT_EQ(f.openResult, 0);
        EXPECT_EQ(f.failure, "");
        EXPECT_EQ(f.lastSubState, 23);  // the end of data reached the encoder
        const std::string read = ReadWithPython(dir.path(), f.text);
        SCOPED_TRACE(read);
        const Seeded* m = nullptr;
        for (const Seeded& s : seeded)
            if (read.find("subject " + s.subject + "\n") != std::string::npos) m = &s;
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(matched.insert(m->subject).second);
        EXPECT_NE(read.find("defects 0\n"), std::string::npos);
        EXPECT_NE(read.find("from " + m->from + "\n"), std::string::npos);
        std::vector<std::string> to = m->to;
        std::sort(to.begin(), to.end());
        std::string joined;
        for (const std::string& t : to) joined += (joined.empty() ? "" : ",") + t;
        EXPECT_NE(read.find("to " + joined + "\n"), std::string::npos);
        // Python's repr of the text: line ends as "\n".
        std::string body = m->body;
        for (size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\\n");
        EXPECT_NE(read.find("body '" + body + "'\n"), std::string::npos);
        EXPECT_EQ(read.find("file "), std::string::npos);
    }
    EXPECT_EQ(matched.size(), seeded.size());
}

TEST_F(SMTPClnTest, SetupWithoutADomainStartsNothingAndARepeatAdjustsTheTasks) {
    zrtest::RunKernel([&] {
        static SMTPClnTest* self;
        self = this;
        ZPTaskCreate(0x40000, [](ZPTaskID) {
            gConfig.texts.erase({kCfgFormMain, 1020});
            EXPECT_EQ(SMTPClnSetup(nullptr, (self->dir.path() + "/zaruvevu.mg").c_str()), 7002);
            EXPECT_FALSE(gSMTPCln.smtpClnEnabled);
            EXPECT_FALSE(gSMTPCln.overseer);
            EXPECT_EQ(gSMTPCln.deliveryTaskCount, 0);
            gConfig.texts[{kCfgFormMain, 1020}] = "demo.example";
            EXPECT_EQ(InitInetSvc(2, 1), 0);
            ASSERT_EQ(SMTPClnSetup(nullptr, (self->dir.path() + "/zaruvevu.mg").c_str()), 0);
            EXPECT_TRUE(gSMTPCln.overseer);
            EXPECT_EQ(gSMTPCln.deliveryTaskCount, 10);
            // Fewer tasks: three are asked to end.
            gConfig.numbers[{kCfgFormMain, 1504}] = 7;
            ASSERT_EQ(SMTPClnSetup(nullptr, nullptr), 0);
            EXPECT_EQ(gSMTPCln.deliveryTaskCount, 7);
            EXPECT_EQ(gSMTPCln.retiringTasks, 3);
            // More again before they ended: the retirements are taken back, no task is made.
            gConfig.numbers[{kCfgFormMain, 1504}] = 9;
            ASSERT_EQ(SMTPClnSetup(nullptr, nullptr), 0);
            EXPECT_EQ(gSMTPCln.deliveryTaskCount, 9);
            EXPECT_EQ(gSMTPCln.retiringTasks, 1);
            EXPECT_TRUE(Wait([] { return gSMTPCln.retiringTasks == 0; }));
            // The settings as read: minutes become seconds, the zombie age follows the retries.
            EXPECT_EQ(gSMTPClnSettings.retryInterval, 1800);
            EXPECT_EQ(gSMTPClnSettings.zombieAge, 391560u);
            // A forced stop ends the overseer and every delivery task at once.
            EXPECT_EQ(SMTPClnStop(true), 1);
            EXPECT_FALSE(gSMTPCln.overseer);
            EXPECT_EQ(gSMTPCln.deliveryTaskCount, 0);
            EXPECT_EQ(SMTPClnStop(true), 1);
            Wait([] { return StopInetSvc(); }, 20000);
        }, nullptr);
    });
}

}  // namespace

// Recipients an exchanger confirmed are kept by message until the oldest go: by count of
// messages and of addresses, the newest message always whole.
TEST(UnrecordedDeliveries, KeptByMessageWithinTheirBounds) {
    ForgetUnrecordedDeliveries();
    NoteUnrecordedDelivery(7, 100, "a@x.example");
    NoteUnrecordedDelivery(7, 100, "b@x.example");
    NoteUnrecordedDelivery(7, 100, "a@x.example");  // once
    EXPECT_EQ(UnrecordedDeliveryCount(), 2u);
    EXPECT_TRUE(WasDeliveredUnrecorded(7, 100, "a@x.example"));
    EXPECT_FALSE(WasDeliveredUnrecorded(7, 101, "a@x.example"));  // another message of the id
    EXPECT_FALSE(WasDeliveredUnrecorded(7, 100, "c@x.example"));
    NoteUnrecordedDelivery(0, 100, "a@x.example");  // no unique id: nothing to know it by
    EXPECT_FALSE(WasDeliveredUnrecorded(0, 100, "a@x.example"));
    // 1,024 messages: the 1,025th pushes out the first.
    for (uint32_t id = 1000; id < 1000 + 1024; id++) NoteUnrecordedDelivery(id, 1, "r@x.example");
    EXPECT_FALSE(WasDeliveredUnrecorded(7, 100, "a@x.example"));
    EXPECT_TRUE(WasDeliveredUnrecorded(1000, 1, "r@x.example"));
    EXPECT_TRUE(WasDeliveredUnrecorded(2023, 1, "r@x.example"));
    // 16,384 addresses in all: one large message pushes out older ones, never itself.
    for (int i = 0; i < 20000; i++) NoteUnrecordedDelivery(5, 5, "many" + std::to_string(i) + "@x.example");
    EXPECT_LE(UnrecordedDeliveryCount(), 20000u);
    EXPECT_TRUE(WasDeliveredUnrecorded(5, 5, "many0@x.example"));
    EXPECT_TRUE(WasDeliveredUnrecorded(5, 5, "many19999@x.example"));
    EXPECT_FALSE(WasDeliveredUnrecorded(2023, 1, "r@x.example"));
    NoteUnrecordedDelivery(6, 6, "next@x.example");  // the large one is the oldest now
    EXPECT_FALSE(WasDeliveredUnrecorded(5, 5, "many0@x.example"));
    EXPECT_EQ(UnrecordedDeliveryCount(), 1u);
    ForgetUnrecordedDeliveries();
    EXPECT_EQ(UnrecordedDeliveryCount(), 0u);
}
