// Mail that comes in over the gateway's link: the test plays the gateway with its own client stack
// (connection object, the records its SMTP side sends), and reads what was filed back through the
// client stack as the recipient.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_client.h"
#include "core_process.h"
#include "coresrv/core_server.h"
#include "data/item_header.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "stack_util.h"
#include "tests/gateway_link.h"
#include "zp/zp_endian.h"
#include "data/item_fields.h"
#include "zp/zp_codepage.h"

using namespace gwlink;

namespace {

using stacktest::Bytes;
using stacktest::Ref;
using stacktest::WaitReady;

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

std::string FieldText(CInetObject* o, int16_t id) {
    FieldValue* v = FindFieldValue(&o->Fields, id, -1);
    if (!v) v = FindFieldValue(&o->Fields, id, 0);
    if (!v) return "<missing>";
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(v, &n);
    return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
}
// Bytes in a pattern of their own, so that a piece out of place shows.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + size_t(seed) * 13 + i / 251) & 0xFF);
    return s;
}
struct Inbound : testing::Test, stacktest::InProcessCore {
    Inbound() : InProcessCore("coresrv") {}
    Gateway* gw = nullptr;
    StackConn* reader = nullptr;

    void SetUp() override {
        ASSERT_TRUE(OpenCore(kDemo));
        ASSERT_TRUE(StartCore());
        ConnLibStartup(10);
        gw = new Gateway;
        ASSERT_NO_FATAL_FAILURE(Connect(gw, "zaruvevu", "Gate-Way-1"));
    }
    void TearDown() override {
        for (StackConn* c : {static_cast<StackConn*>(gw), reader})
            if (c) {
                c->fDropOnDestroy = true;
                DestroyConnObject(c, nullptr);
            }
        DestroyConnections();
        server->Stop();
        if (HasFailure())
            for (auto& l : lines) std::printf("%s\n", l.c_str());
    }
    std::unique_ptr<Ref> Open(int16_t parent, int16_t index) {
        auto o = std::make_unique<Ref>(new CInetObject(reader, parent, nullptr));
        (*o)->DoObjOpenItem(parent, index);
        return o;
    }
    // Waits until the server closed the message (with or without confirming it).
    bool Closed(int16_t tid) {
        return PollUntil([&] { return std::find(gw->closed.begin(), gw->closed.end(), tid) != gw->closed.end(); });
    }
    bool Confirmed(int16_t tid) {
        return std::find(gw->confirmed.begin(), gw->confirmed.end(), tid) != gw->confirmed.end();
    }
    uint16_t CloseCode(int16_t tid) {
        for (size_t i = 0; i < gw->closed.size(); i++)
            if (gw->closed[i] == tid) return gw->closeCodes[i];
        return 0xFFFF;
    }
    // A plain message from an Internet sender to the demo user; the caller adds to it before the
    // end of data.
    int16_t StartPlain(const std::string& subject, const std::string& body) {
        int16_t tid = gw->Announce();
        gw->Name(tid, 0, 3, 0x8004, "mailer@example.org,zaruvevu");
        gw->Name(tid, 0, 4, 0xC004, "demo,Demo Site");
        gw->Subject(tid, 0, subject);
        gw->Stream(tid, 0, 6, body);
        return tid;
    }
};

}  // namespace

// A message with a body over several pieces, two attachments (one with a resource fork), a
// contact, a nested message, the saved headers, a trace, references and the ids, to the demo user
// (by "user,site") and dave (by name): filed in both mailboxes, confirmed and closed, and read back
// by the demo user through the client stack byte for byte.
TEST_F(Inbound, MessageWithAttachmentsContactAndNestedMessageLandsInTwoMailboxes) {
    const std::string body = Pattern(3000, 1).replace(0, 6, "Hello\n");
    const std::string report = Pattern(5000, 2), picture = Pattern(1046 * 2, 3), pictureRes = Pattern(300, 4);
    const std::string innerBody = "The original message.\r\n";
    std::string headers = "Received: from mx.example.org\r\n";
    while (headers.size() < 700) headers += "X-Filler: " + std::to_string(headers.size()) + "\r\n";
    size_t demoBefore = store.Children(301).size(), daveBefore = store.Children(401).size();

    int16_t tid = gw->Announce();
    gw->Name(tid, 0, 3, 0x8004, "sender@example.org,zaruvevu");
    gw->Name(tid, 0, 4, 0xC004, "demo,Demo Site");
    gw->Name(tid, 0, 5, 0x5001, "dave");
    gw->Name(tid, 0, 4, 0x800A, "friend@example.net,zaruvevu");  // relayed, not filed here
    gw->Simple(tid, 0, 27, [](uint8_t* rec) {
        Put32(rec + 78, 1);
        Put32(rec + 82, 777);  // thread number
        Put32(rec + 86, 4242);
    });
    gw->Name(tid, 0, 3, 0x8004, "sender@example.org,zaruvevu", 3900000000u);
    gw->Subject(tid, 0, "Quarterly figures");
    gw->Stream(tid, 0, 6, body.substr(0, 1046), false);
    Gateway::Download a1, a2, contact, nested;
    ASSERT_TRUE(gw->Attach(tid, 0, 35, "report.pdf", uint32_t(report.size()), 0, 0, &a1));
    gw->Stream(a1.given, a1.request, 12, report);
    gw->EndAttachment(tid, 0);
    ASSERT_TRUE(gw->Attach(tid, 0, 35, "picture.png", uint32_t(picture.size()), uint32_t(pictureRes.size()), 0, &a2));
    EXPECT_NE(a2.request, a1.request) << "each download has a fresh request id";
    gw->Stream(a2.given, a2.request, 12, picture);
    gw->Stream(a2.given, a2.request, 13, pictureRes);
    gw->EndAttachment(tid, 0);
    // A contact: a form document with its header (the quick name) and form data.
    ASSERT_TRUE(gw->Attach(tid, 0, 17, "Jane Doe.vcf", 0, 0, 0, &contact));
    gw->Simple(contact.given, contact.request, 27, [](uint8_t* rec) {
        rec[8] = 17;
        rec[9] = 105;
        std::string name = "Jane Doe";
        rec[24] = uint8_t(name.size());
        std::memcpy(rec + 25, name.data(), name.size());
    });
    gw->Stream(contact.given, contact.request, 20, TextRecord(1001, "Jane") + TextRecord(1002, "Doe") +
                                                      TextRecord(1005, "jane@example.org"));
    gw->EndAttachment(tid, 0);
    // An attached message: a nested message written on the attachment's object.
    ASSERT_TRUE(gw->Attach(tid, 0, 4, "Original message", 0, 0, 0, &nested));
    gw->Name(nested.given, nested.request, 3, 0x8004, "origin@example.com,zaruvevu");
    gw->Subject(nested.given, nested.request, "The original");
    gw->Stream(nested.given, nested.request, 6, innerBody);
    gw->End(nested.given, nested.request);
    gw->EndAttachment(tid, 0);
    gw->Stream(tid, 0, 6, body.substr(1046));
    gw->Stream(tid, 0, 35, std::string("<q4@example.org>") + '\0');
    gw->Simple(tid, 0, 21, [](uint8_t* rec) {
        Put16(rec + 8, 8);
        Put32(rec + 10, 3900000000u);
        rec[14] = 9;
        std::memcpy(rec + 15, "127.0.0.1", 9);
    });
    gw->Stream(tid, 0, 20, TextRecord(8014, headers));
    gw->End(tid);
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    EXPECT_EQ(CloseCode(tid), 0);
    EXPECT_EQ(gw->downloads.size(), 4u);
    EXPECT_TRUE(Logged("message 10 filed for demo"));
    ASSERT_EQ(store.Children(301).size(), demoBefore + 1);
    ASSERT_EQ(store.Children(401).size(), daveBefore + 1);
    int64_t filed = store.Children(301).back().id, daveCopy = store.Children(401).back().id;
    EXPECT_EQ(store.Data(daveCopy, 6), body);
    EXPECT_EQ(store.Children(daveCopy).size(), 4u);
    EXPECT_EQ(store.Status(filed), 0x80) << "new mail is unread";
    std::vector<CoreRecipient> to = store.Recipients(filed);
    ASSERT_EQ(to.size(), 3u);
    EXPECT_EQ(to[1].address, "dave");
    EXPECT_EQ(to[1].kind, 5);

    // The demo user reads it back.
    reader = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "demo", "demo-pass"));
    auto box = Open(1, 1);
    ASSERT_TRUE(WaitReady(box->p));
    CRecordDataStore* rows = (*box)->ListingStore();
    int16_t row = -1;
    for (int32_t r = 0; r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == filed) row = int16_t(r);
    ASSERT_GE(row, 0);
    auto msg = Open((*box)->ObjID, row);
    ASSERT_TRUE(WaitReady(msg->p));
    EXPECT_EQ(Bytes((*msg)->BodyHandle), body);
    EXPECT_EQ(FieldText(msg->p, 1001), "Quarterly figures");
    EXPECT_EQ(FieldText(msg->p, 1002), "sender@example.org,zaruvevu");
    EXPECT_EQ(FieldText(msg->p, 8014), headers);
    EXPECT_EQ(store.GetField(filed, 1004, -1)->value, std::string("\x6c\x4f\x96\x80", 4)) << "3900000000 - 2082844800";
    EXPECT_EQ(store.GetField(filed, 38, -1)->value, std::string("\0\0\x10\x92\0\0\x03\x09", 8));
    EXPECT_EQ(store.Data(filed, 35).value(), std::string("<q4@example.org>") + '\0');
    auto first = Open((*msg)->ObjID, 0);
    ASSERT_TRUE(WaitReady(first->p));
    EXPECT_EQ(Bytes((*first)->DataForkHandle), report);
    auto second = Open((*msg)->ObjID, 1);
    ASSERT_TRUE(WaitReady(second->p));
    EXPECT_EQ(Bytes((*second)->DataForkHandle), picture);
    EXPECT_EQ((*second)->ResourceForkSize(), pictureRes.size());
    EXPECT_EQ(store.Data(store.Children(filed)[1].id, 13).value(), pictureRes);
    auto card = Open((*msg)->ObjID, 2);
    ASSERT_TRUE(WaitReady(card->p));
    EXPECT_EQ((*card)->fObjType, 17);
    EXPECT_EQ(FieldText(card->p, 1005), "jane@example.org");
    EXPECT_EQ(store.Children(filed)[2].name, "Jane Doe");
    auto inner = Open((*msg)->ObjID, 3);
    ASSERT_TRUE(WaitReady(inner->p));
    EXPECT_EQ(Bytes((*inner)->BodyHandle), innerBody);
    EXPECT_EQ(FieldText(inner->p, 1001), "The original");
    EXPECT_TRUE(gw->errors.empty());
    EXPECT_TRUE(reader->errors.empty());
}

// A calendar item (form 161 by the form-id record, its calendar fields as form data) is filed with
// its form and fields; body truncation takes back text already sent.
TEST_F(Inbound, CalendarItemWithFormIdAndTruncatedBody) {
    int16_t tid = StartPlain("Planning meeting", "Agenda: budget.\r\n-- signature to drop --\r\n");
    gw->Simple(tid, 0, 45, [](uint8_t* rec) {
        Put16(rec + 8, 6);
        Put32(rec + 10, 17);
    });
    gw->Stream(tid, 0, 20, BE16(1001) + BE16(6) + BE16(14) + std::string("\xE8\x1E\x2B\x40", 4) + ShortRecord(1007, 2));
    gw->Simple(tid, 0, 8008, [](uint8_t* rec) {
        Put16(rec + 8, 0x8004);
        std::string v = BE16(7) + BE16(161);
        std::memcpy(rec + 10, v.data(), 4);
    });
    gw->End(tid);
    ASSERT_TRUE(Closed(tid));
    ASSERT_TRUE(Confirmed(tid));
    int64_t filed = store.Children(301).back().id;
    EXPECT_EQ(store.Data(filed, 6), "Agenda: budget.\r\n");
    EXPECT_EQ(store.GetField(filed, 8121, -1)->value, BE16(161));
    EXPECT_EQ(store.GetField(filed, 1001, -1)->value, std::string("\xE8\x1E\x2B\x40", 4)) << "form data over the subject";
    EXPECT_EQ(store.GetField(filed, 1007, -1)->value, BE16(2));
}

// A transient id that equals an ObjID the gateway gave one of the server's own opens (here its
// monitor object, 28) still names the message: its object data is not taken for a monitor packet.
TEST_F(Inbound, TransientIdEqualToTheMonitorObjId) {
    ASSERT_TRUE(PollUntil([&] { return Logged("the gateway opened its monitor object as 28"); }));
    gw->nextTransient = 28;
    int16_t tid = StartPlain("Twenty-eight", "Same number as the monitor.\r\n");
    gw->End(tid);
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    EXPECT_EQ(store.Children(301).back().name, "Twenty-eight");
    EXPECT_EQ(server->MonitorPackets(), 0);
}

// Messages that are not filed: left unconfirmed by the control, for no one here, or with bad
// input. Each is closed without the confirmation, with a reason code and a log line, and leaves
// nothing in any mailbox.
TEST_F(Inbound, RefusedMessagesAreClosedUnconfirmedAndLeaveNothing) {
    struct Case {
        const char* what;
        std::function<void(Inbound&, int16_t)> add;
        uint16_t code;
        const char* log;
    } cases[] = {
        {"left unconfirmed", [](Inbound& t, int16_t) { EXPECT_EQ(ControlLine(t.control, "unconfirmed on"), "ok"); },
         1019, "left unconfirmed"},
        {"a fork past its stated size",
         [](Inbound& t, int16_t tid) {
             Gateway::Download d;
             ASSERT_TRUE(t.gw->Attach(tid, 0, 35, "small.bin", 100, 0, 0, &d));
             t.gw->Stream(d.given, d.request, 12, Pattern(101, 5));
             t.gw->EndAttachment(tid, 0);
         },
         1019, "past its size of 100 bytes"},
        {"form data that does not walk",
         [](Inbound& t, int16_t tid) { t.gw->Stream(tid, 0, 20, BE16(1001) + BE16(40) + BE16(0) + "short"); }, 1019,
         "do not walk"},
        {"a truncation past the body",
         [](Inbound& t, int16_t tid) {
             t.gw->Simple(tid, 0, 45, [](uint8_t* rec) {
                 Put16(rec + 8, 6);
                 Put32(rec + 10, 5000);
             });
         },
         1019, "truncation at 5000"},
        {"a nested message without its end of data",
         [](Inbound& t, int16_t tid) {
             Gateway::Download d;
             ASSERT_TRUE(t.gw->Attach(tid, 0, 4, "Forwarded", 0, 0, 0, &d));
             t.gw->Subject(d.given, d.request, "Inner");
             t.gw->EndAttachment(tid, 0);
         },
         1019, "never ended"},
        {"no one here", [](Inbound&, int16_t) {}, 1005, "no recipient may receive it"},
    };
    size_t before = store.Children(301).size();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ControlLine(control, "unconfirmed off"), "ok");
        int16_t tid = gw->Announce();
        gw->Name(tid, 0, 3, 0x8004, "mailer@example.org,zaruvevu");
        if (std::string(c.what) == "no one here") {  // a user of another site only
            gw->Name(tid, 0, 4, 0xC004, "demo,Other Site");
        } else {
            gw->Name(tid, 0, 4, 0xC004, "demo,Demo Site");
        }
        gw->Stream(tid, 0, 6, "Body text.\r\n");
        ASSERT_NO_FATAL_FAILURE(c.add(*this, tid));
        gw->End(tid);
        ASSERT_TRUE(Closed(tid));
        EXPECT_FALSE(Confirmed(tid));
        EXPECT_EQ(CloseCode(tid), c.code);
        EXPECT_TRUE(Logged(c.log));
        EXPECT_EQ(store.Children(301).size(), before);
    }
    // Object data for an id nobody announced: dropped with a log line, and the gateway is told the
    // object is closed (once).
    gw->Stream(4321, 0, 6, "stray");
    gw->Stream(4321, 0, 6, "stray again");
    ASSERT_TRUE(Closed(4321));
    EXPECT_EQ(CloseCode(4321), 1005);
    EXPECT_TRUE(Logged("for unknown object 4321 dropped"));
    // The link still works: a good message after all of them is filed.
    int16_t tid = StartPlain("After the refusals", "Fine.\r\n");
    gw->End(tid);
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    EXPECT_EQ(store.Children(301).size(), before + 1);
    EXPECT_EQ(std::count(gw->closed.begin(), gw->closed.end(), 4321), 1);
    EXPECT_TRUE(gw->errors.empty());
}

// A gateway that vanishes in the middle of a message leaves nothing: not the message, not its
// attachment.
TEST_F(Inbound, GatewayVanishingMidMessageFilesNothing) {
    size_t before = store.Children(301).size();
    int16_t tid = StartPlain("Half a message", Pattern(2000, 6));
    Gateway::Download d;
    ASSERT_TRUE(gw->Attach(tid, 0, 35, "half.bin", 0, 0, 0, &d));
    gw->Stream(d.given, d.request, 12, Pattern(3000, 7), false);
    ASSERT_TRUE(PollUntil([&] { return Logged("announced"); }));
    gw->fDropOnDestroy = true;
    DestroyConnObject(gw, nullptr);
    gw = nullptr;
    EXPECT_TRUE(PollUntil([&] { return Logged("message 10 dropped: the connection ended before its end of data"); }));
    EXPECT_EQ(store.Children(301).size(), before);
    EXPECT_EQ(store.IntegrityCheck(), "ok");
}

namespace {

// The program on a data folder of its own, killed with SIGKILL.
struct Program : CoreProcess {
    using CoreProcess::CoreProcess;
    void Kill() { Stop(SIGKILL); }
};

}  // namespace

// The server killed in the middle of a message starts again on a whole store: the message is not
// there, the store passes SQLite's integrity check, and a message sent then is filed.
TEST(InboundProgram, KilledMidMessageRestartsWhole) {
    zrtest::TempDir dir{"coresrv"};
    ConnLibStartup(10);
    auto run = [&](bool finish, int64_t* count) {
        Program p(dir.path());
        ASSERT_NE(p.port, 0);
        auto* gw = new Gateway;
        gw->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(p.port) + "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(gw->LoadSettingsText("USERID = zaruvevu\rPASSWORD = Gate-Way-1\r", prof.c_str(), 8), 0);
        ASSERT_EQ(gw->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        ASSERT_TRUE(PollUntil([&] { return gw->fState == kConnLoggedIn || gw->fState == kConnFailed; }, 10));
        ASSERT_EQ(gw->fState, kConnLoggedIn);
        int16_t tid = gw->Announce();
        gw->Name(tid, 0, 3, 0x8004, "mailer@example.org,zaruvevu");
        gw->Name(tid, 0, 4, 0xC004, "demo,Demo Site");
        gw->Subject(tid, 0, finish ? "Whole" : "Cut short");
        gw->Stream(tid, 0, 6, Pattern(20000, 8), false);
        if (finish) {
            gw->Stream(tid, 0, 6, "");
            gw->End(tid);
            EXPECT_TRUE(PollUntil([&] { return !gw->confirmed.empty(); }, 10));
        } else {
            // The pieces reached the server (its log says the message was announced) before the kill.
            ASSERT_TRUE(PollUntil([&] {
                std::ifstream in(dir.path() + "/log");
                std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return all.find("message 10 announced") != std::string::npos;
            }, 10));
            p.Kill();
        }
        gw->fDropOnDestroy = true;
        DestroyConnObject(gw, nullptr);
        DestroyConnections();
        p.Kill();
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(dir.path() + "/data/coresrv.db", "", &err)) << err;
        EXPECT_EQ(s.IntegrityCheck(), "ok");
        *count = int64_t(s.Children(301).size());
    };
    int64_t cut = 0, whole = 0;
    ASSERT_NO_FATAL_FAILURE(run(false, &cut));
    ASSERT_NO_FATAL_FAILURE(run(true, &whole));
    EXPECT_EQ(whole, cut + 1);
}

namespace {

// HMAC-MD5 of the challenge keyed with the password, as Python's hmac module makes it.
std::string PythonCramDigest(const std::string& password, const std::string& challenge) {
    std::string cmd = "/usr/bin/python3 -c 'import hmac, hashlib, sys; "
                      "print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.md5).hexdigest())' '" +
                      password + "' '" + challenge + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char line[128] = {0};
    std::string out = fgets(line, sizeof line, p) ? line : "";
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

// SMTP AUTH CRAM-MD5 passed on by the gateway (service 12, method 2: the challenge it posed and
// the client's "user digest"): a digest made with Python's hmac logs in and the login reply says
// whether the user may relay (bit 20 of the word at 38, the privilege bits at 28); a wrong digest
// and an unknown user get 1035 alike.
TEST_F(Inbound, SmtpCramMd5LoginsAndTheRelayBit) {
    const std::string challenge = "<20261214020000.77@mail.demo.example>";
    struct {
        const char* user;
        const char* keyedWith;
        bool accepted;
        bool relay;
    } cases[] = {
        {"demo", "demo-pass", true, true},
        {"dave", "Dave-Pass-9", true, false},
        {"demo", "Demo-pass", false, false},
        {"nobody", "demo-pass", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " keyed with " + c.keyedWith);
        std::string digest = PythonCramDigest(c.keyedWith, challenge);
        ASSERT_EQ(digest.size(), 32u);
        auto* smtp = new StackConn;
        smtp->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 12, nullptr, nullptr);
        std::string settings = std::string("USERID = ") + c.user + "\rPASSWORD = \r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(smtp->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        std::string response = std::string(c.user) + " " + digest;
        ASSERT_EQ(smtp->ConnectEx(2, challenge.c_str(), response.c_str(), nullptr), 0);
        EXPECT_TRUE(PollUntil([&] {
            return smtp->fState == kConnLoggedIn || smtp->fState == kConnFailed || smtp->fState == kConnClosed ||
                   !smtp->errors.empty();
        }));
        if (c.accepted) {
            EXPECT_EQ(smtp->fState, kConnLoggedIn);
            const uint8_t* reply = smtp->fLoginReply;
            uint32_t word38 = uint32_t(reply[38] | reply[39] << 8 | reply[40] << 16 | uint32_t(reply[41]) << 24);
            uint32_t word28 = uint32_t(reply[28] | reply[29] << 8 | reply[30] << 16 | uint32_t(reply[31]) << 24);
            EXPECT_EQ(ZPLoad16(reply + 22), 13000);
            EXPECT_EQ((word38 >> 20) & 1, c.relay ? 1u : 0u);
            uint32_t privileges = 1u << 5 | 1u << 19 | 1u << 26 | 1u << 29 | 1u << 30 | 1u << 31;
            EXPECT_EQ(word28 & privileges, c.relay ? privileges : 0u);
        } else {
            EXPECT_NE(smtp->fState, kConnLoggedIn);
            EXPECT_NE(std::find(smtp->errors.begin(), smtp->errors.end(), 1035), smtp->errors.end());
        }
        smtp->fDropOnDestroy = true;
        DestroyConnObject(smtp, nullptr);
    }
    EXPECT_TRUE(Logged("SMTP login of demo: may relay"));
    EXPECT_TRUE(Logged("SMTP login of dave: may not relay"));
    EXPECT_TRUE(Logged("login refused for \"demo\" (method 2): wrong CRAM-MD5 digest, code 1035"));
}

// A relay copy as the gateway's SMTP side makes it for Internet recipients (transient ids from
// 30000, the attachment numbered one above, the text as NUL-ended lines without an end of
// attachment, the bookkeeping block of kind 36) lands in the gateway's mailbox, its outbound
// queue; so does a seeded user's Internet mail queued through the control interface, and both are
// listed when the gateway opens its mailbox.
TEST_F(Inbound, RelayCopyAndQueuedInternetMailFillTheGatewayMailbox) {
    size_t before = store.Children(101).size();
    const std::string text = std::string("Received: from client.example.org\0Subject: Far away\0\0Hello there.\0", 66);
    const int16_t tid = 30000;
    gw->nextTransient = tid;
    ASSERT_EQ(gw->Announce(), tid);
    gw->Subject(tid, 0, "* Outbound Message *");
    gw->Simple(tid, 0, 27, [](uint8_t* rec) {
        Put16(rec + 4, 0);
        Put32(rec + 78, 1);
        Put32(rec + 82, 0x1234ABCDu);
    });
    gw->Name(tid, 0, 3, 0x8004, "sender@example.org,zaruvevu", 3900000000u);
    gw->Name(tid, 0, 4, 0xD00A, "far@example.net,zaruvevu");
    const std::string bookkeeping = std::string("\0\0\0\2\0\0\0\1\0\0\0\2\0\0\0\0", 16);
    gw->Stream(tid, 0, 36, bookkeeping);
    gw->Stream(tid, 0, 6, "");
    gw->nextDownload = tid + 1;
    Gateway::Download d;
    ASSERT_TRUE(gw->Attach(tid, 0, 35, "RFC822 Encoded Message", 0, 0, 0, &d));
    EXPECT_EQ(d.given, tid + 1);
    gw->Stream(d.given, 0, 13, "");
    gw->Stream(d.given, 0, 12, text);
    gw->End(tid);
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    ASSERT_EQ(store.Children(101).size(), before + 1);
    int64_t copy = store.Children(101).back().id;
    EXPECT_EQ(store.Children(101).back().name, "* Outbound Message *");
    EXPECT_EQ(store.Data(copy, 36).value(), bookkeeping);
    ASSERT_EQ(store.Children(copy).size(), 1u);
    EXPECT_EQ(store.Children(copy)[0].name, "RFC822 Encoded Message");
    EXPECT_EQ(store.Data(store.Children(copy)[0].id, 12).value(), text);
    EXPECT_EQ(store.Recipients(copy)[0].address, "far@example.net,zaruvevu");
    // A seeded user's Internet mail.
    std::string ok = ControlLine(control, "queue demo far@example.net Lunch next week");
    ASSERT_EQ(ok.substr(0, 3), "ok ");
    int64_t queued = std::stoll(ok.substr(3));
    EXPECT_EQ(ControlLine(control, "queue nobody far@example.net x").substr(0, 5), "error");
    // The gateway lists both in its mailbox.
    reader = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "zaruvevu", "Gate-Way-1"));
    auto box = Open(1, 1);
    ASSERT_TRUE(WaitReady(box->p));
    CRecordDataStore* rows = (*box)->ListingStore();
    std::vector<int32_t> ids;
    for (int32_t r = 0; r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r)) ids.push_back(MLItem::GetFieldLong(m, 40));
    EXPECT_NE(std::find(ids.begin(), ids.end(), int32_t(copy)), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), int32_t(queued)), ids.end());
    EXPECT_EQ(store.Recipients(queued)[0].address, "far@example.net");
    EXPECT_EQ(store.GetField(queued, 1002, -1)->value, "demo");
}

// The gateway's delivery side on its outbound queue (its own connection as the gateway account): a
// queued message streams on a queued open (class 63, options 0x84), which flags it (a second open
// gets 1084); the delivery bookkeeping is cleared and written back (a block whose sections do not
// walk is refused); a requeue hides it from the listing until its delay ends; the flag comes off
// again; a bounce (a reply of type 4, its sender named, its body written, sent and dropped) lands
// in the sender's mailbox; the delete takes the message out of the queue.
TEST_F(Inbound, OutboundQueueOpenRequeueBounceAndDelete) {
    std::string ok = ControlLine(control, "queue demo far@example.net Lunch next week");
    ASSERT_EQ(ok.substr(0, 3), "ok ");
    const int64_t queued = std::stoll(ok.substr(3));
    EXPECT_EQ(store.Status(queued), 0x80);
    reader = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "zaruvevu", "Gate-Way-1"));
    auto rowOf = [&](int64_t id, std::unique_ptr<Ref>* keep) {
        auto box = Open(1, 1);
        if (!WaitReady(box->p)) return int16_t(-2);
        CRecordDataStore* rows = (*box)->ListingStore();
        int16_t row = -1;
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == id) row = int16_t(r);
        if (keep) *keep = std::move(box);
        return row;
    };
    std::unique_ptr<Ref> box;
    int16_t row = rowOf(queued, &box);
    ASSERT_GE(row, 0);
    const int16_t boxId = (*box)->ObjID;
    auto queuedOpen = [&] {
        auto o = std::make_unique<Ref>(new CInetObject(reader, boxId, nullptr));
        uint16_t options = 0x84;
        (*o)->DoObjOpenByRef(boxId, row, &options, nullptr);
        return o;
    };
    auto msg = queuedOpen();
    ASSERT_TRUE(WaitReady(msg->p));
    EXPECT_EQ(Bytes((*msg)->BodyHandle), "Queued for far@example.net by demo.\r\n");
    EXPECT_EQ(store.Status(queued), 0x84) << "flagged for delivery, still queued";
    auto second = queuedOpen();
    // 1084 ("in use") answers it, and the client stack reports that code: the delivery side sees
    // the open refused and leaves the message to the delivery that has it.
    ASSERT_TRUE(PollUntil([&] { return (*second)->State.state == kObjError; }));
    EXPECT_EQ((*second)->State.error, 1084);
    EXPECT_TRUE(Logged("queued message " + std::to_string(queued) + " is being delivered already"));
    const int16_t msgId = (*msg)->ObjID;
    uint8_t rec[kMGPRecvRecord];
    // The bookkeeping: cleared, then a block with one delivered recipient written back.
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(msgId));
    Put16(rec + 2, 36);
    ASSERT_EQ(reader->SendVia(reader->fSession, 11, rec, false), 0);
    const std::string block = std::string("\0\0\0\2\0\0\0\1\0\0\0\4\0\0\0\x08\0\0\0\1\x12\x34\0\0", 24);
    auto writeBlock = [&](const std::string& b) {
        std::memset(rec, 0, sizeof rec);
        Put16(rec, uint16_t(msgId));
        Put16(rec + 2, 36);
        Put16(rec + 8, uint16_t(b.size() | 0x8000));
        std::memcpy(rec + 10, b.data(), b.size());
        ASSERT_EQ(reader->SendVia(reader->fSession, 8, rec, false), 0);
    };
    writeBlock(block);
    ASSERT_TRUE(PollUntil([&] { return Logged("delivery bookkeeping of object " + std::to_string(queued) + " stored"); }));
    EXPECT_EQ(store.Data(queued, 36).value(), block);
    writeBlock(std::string("\0\0\0\2\0\0\0\1\0\0\0\4\0\0\0\x40\0\0\0\1", 20));  // a section past the block
    ASSERT_TRUE(PollUntil([&] { return Logged("sections do not walk"); }));
    EXPECT_EQ(store.Data(queued, 36).value(), block);
    // A bounce to the sender.
    size_t demoBefore = store.Children(301).size();
    auto bounce = std::make_unique<Ref>(new CInetObject(reader, -1, nullptr));
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(msgId));
    Put16(rec + 2, 0xFFFF);
    Put16(rec + 4, 4);
    ASSERT_EQ((*bounce)->CMGSendReply::Send(25, rec, 7, 0), 0);
    ASSERT_TRUE(PollUntil([&] { return Logged("bounce "); }));
    ASSERT_TRUE(PollUntil([&] { return (*bounce)->ObjID > 0; }));
    const int16_t bounceId = (*bounce)->ObjID;
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(bounceId));
    Put16(rec + 2, 8);
    rec[7] = 5;
    const std::string service = "Zarozova Rize Varovuv,Demo Site";
    rec[10] = uint8_t(service.size());
    std::memcpy(rec + 11, service.data(), service.size());
    ASSERT_EQ(reader->SendVia(reader->fSession, 30, rec, false), 0);
    const std::string why = "Your message could not be delivered to far@example.net.\r\n";
    ASSERT_EQ((*bounce)->SendData(reinterpret_cast<const uint8_t*>(why.data()), int32_t(why.size()), 0, 6, 0, false),
              int32_t(why.size()));
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(bounceId));
    Put16(rec + 2, 0xFFFF);
    ASSERT_EQ(reader->SendVia(reader->fSession, 26, rec, false), 0);
    ASSERT_TRUE(PollUntil([&] { return store.Children(301).size() == demoBefore + 1; }));
    int64_t landed = store.Children(301).back().id;
    EXPECT_EQ(store.Children(301).back().name, "Re: Lunch next week");
    EXPECT_EQ(store.GetField(landed, 1002, -1)->value, service);
    EXPECT_EQ(store.Data(landed, 6).value(), why);
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(bounceId));
    Put16(rec + 2, 1);
    Put16(rec + 4, 0xFFFF);
    ASSERT_EQ(reader->SendVia(reader->fSession, 11, rec, false), 0);
    ASSERT_TRUE(PollUntil([&] { return Logged("Re: Lunch") || store.Children(101).back().id == queued; }));
    // Requeue for 2 seconds and unflag: out of the listing until the delay has passed.
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(boxId));
    Put16(rec + 2, uint16_t(row));
    Put16(rec + 4, 10);
    Put32(rec + 6, 2);
    ASSERT_EQ(reader->SendVia(reader->fSession, 26, rec, false), 0);
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(boxId));
    Put16(rec + 2, 15);
    Put16(rec + 4, uint16_t(row));
    ASSERT_EQ(reader->SendVia(reader->fSession, 9, rec, false), 0);
    ASSERT_TRUE(PollUntil([&] { return store.Status(queued) == 0x80; })) << "unflagged, still queued";
    // Whether a fresh listing (a connection of its own, as the queue's client lists) shows it.
    auto listed = [&] {
        auto* lister = new StackConn;
        Connect(lister, "zaruvevu", "Gate-Way-1");
        bool found = false;
        {
            Ref mailbox(new CInetObject(lister, 1, nullptr));
            mailbox->DoObjOpenItem(1, 1);
            EXPECT_TRUE(WaitReady(mailbox.p));
            CRecordDataStore* rows = mailbox->ListingStore();
            for (int32_t r = 0; rows && r < rows->RowCount(); r++)
                if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == queued) found = true;
        }
        lister->fDropOnDestroy = true;
        DestroyConnObject(lister, nullptr);
        return found;
    };
    const auto requeued = std::chrono::steady_clock::now();
    EXPECT_FALSE(listed()) << "hidden while requeued";
    EXPECT_TRUE(PollUntil([&] { return listed(); }, 10));
    EXPECT_GE(std::chrono::steady_clock::now() - requeued, std::chrono::milliseconds(900));
    // The end of the delay is told as a change (the queue's client does not poll), and the hold
    // leaves the store.
    EXPECT_TRUE(PollUntil([&] { return Logged("queued message " + std::to_string(queued) + " listed again: its delay has ended"); }, 10));
    EXPECT_EQ(store.Setting("hold:" + std::to_string(queued)), "");
    EXPECT_EQ(store.NextHoldEnd(), UINT32_MAX);
    // The delete {ObjID, 1, Index} (here on a fresh listing of a connection of its own) takes it
    // out of the queue.
    auto* deleter = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(deleter, "zaruvevu", "Gate-Way-1"));
    {
        Ref mailbox(new CInetObject(deleter, 1, nullptr));
        mailbox->DoObjOpenItem(1, 1);
        ASSERT_TRUE(WaitReady(mailbox.p));
        CRecordDataStore* rows = mailbox->ListingStore();
        row = -1;
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == queued) row = int16_t(r);
        ASSERT_GE(row, 0);
        std::memset(rec, 0, sizeof rec);
        Put16(rec, uint16_t(mailbox->ObjID));
        Put16(rec + 2, 1);
        Put16(rec + 4, uint16_t(row));
        ASSERT_EQ(deleter->SendVia(deleter->fSession, 11, rec, false), 0);
        EXPECT_TRUE(PollUntil([&] { return !store.GetObject(queued); }));
    }
    deleter->fDropOnDestroy = true;
    DestroyConnObject(deleter, nullptr);
}

// A delivery whose connection ends before it unflags or deletes its message (the gateway went away
// in the middle) leaves the message queued as before, not held as being delivered for ever.
TEST_F(Inbound, AnUnfinishedDeliveryLetsGoOfItsMessage) {
    std::string ok = ControlLine(control, "queue demo far@example.net Held and let go");
    ASSERT_EQ(ok.substr(0, 3), "ok ");
    const int64_t queued = std::stoll(ok.substr(3));
    auto* deliverer = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(deliverer, "zaruvevu", "Gate-Way-1"));
    {
        Ref mailbox(new CInetObject(deliverer, 1, nullptr));
        mailbox->DoObjOpenItem(1, 1);
        ASSERT_TRUE(WaitReady(mailbox.p));
        CRecordDataStore* rows = mailbox->ListingStore();
        int16_t row = -1;
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == queued) row = int16_t(r);
        ASSERT_GE(row, 0);
        Ref msg(new CInetObject(deliverer, mailbox->ObjID, nullptr));
        uint16_t options = 0x84;
        msg->DoObjOpenByRef(mailbox->ObjID, row, &options, nullptr);
        ASSERT_TRUE(WaitReady(msg.p));
        EXPECT_EQ(store.Status(queued), 0x84);
    }
    // The connection goes without unflagging it.
    deliverer->fDropOnDestroy = true;
    DestroyConnObject(deliverer, nullptr);
    ASSERT_TRUE(PollUntil([&] { return store.Status(queued) == 0x80; })) << "unflagged when its connection ended";
    // The server's thread writes its log line just after the store's flag: waited for, not raced.
    EXPECT_TRUE(PollUntil([&] {
        return Logged("queued message " + std::to_string(queued) + " unflagged: the connection ended during its delivery");
    }));
    // A flag a killed server left in the store goes at the next start.
    ASSERT_TRUE(store.SetStatus(queued, 0x84));
    EXPECT_EQ(store.ClearDeliveryFlags(), 1);
    EXPECT_EQ(store.Status(queued), 0x80);
}

// Two gateways on one core server: a message one of them is delivering is left to it. The other
// one's requeue is refused and its unflag changes nothing (it neither takes the flag off nor marks
// the message read, which would take it out of the queue); once the delivering connection ends
// without finishing, the message is queued again and the other gateway's listing is told.
TEST_F(Inbound, AMessageOneGatewayDeliversIsLeftToItByAnother) {
    std::string ok = ControlLine(control, "queue demo far@example.net Held by one gateway");
    ASSERT_EQ(ok.substr(0, 3), "ok ");
    const int64_t queued = std::stoll(ok.substr(3));
    // Each gateway's connection with the mailbox open; the row of the message there.
    struct Side {
        StackConn* conn = nullptr;
        std::unique_ptr<Ref> box;
        int16_t row = -1;
    };
    auto open = [&](Side* side) {
        side->conn = new StackConn;
        ASSERT_NO_FATAL_FAILURE(Connect(side->conn, "zaruvevu", "Gate-Way-1"));
        side->box = std::make_unique<Ref>(new CInetObject(side->conn, 1, nullptr));
        (*side->box)->DoObjOpenItem(1, 1);
        ASSERT_TRUE(WaitReady(side->box->p));
        CRecordDataStore* rows = (*side->box)->ListingStore();
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == queued) side->row = int16_t(r);
        ASSERT_GE(side->row, 0);
    };
    Side one, two;
    ASSERT_NO_FATAL_FAILURE(open(&one));
    ASSERT_NO_FATAL_FAILURE(open(&two));
    auto end = [](Side* side) {
        side->box.reset();
        if (!side->conn) return;
        side->conn->fDropOnDestroy = true;
        DestroyConnObject(side->conn, nullptr);
        side->conn = nullptr;
    };
    auto msg = std::make_unique<Ref>(new CInetObject(one.conn, (*one.box)->ObjID, nullptr));
    uint16_t options = 0x84;
    (*msg)->DoObjOpenByRef((*one.box)->ObjID, one.row, &options, nullptr);
    ASSERT_TRUE(WaitReady(msg->p));
    ASSERT_EQ(store.Status(queued), 0x84);
    // The other gateway's refused delivery: a requeue and an unflag of the same message.
    const int16_t boxTwo = (*two.box)->ObjID;
    uint8_t rec[kMGPRecvRecord];
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(boxTwo));
    Put16(rec + 2, uint16_t(two.row));
    Put16(rec + 4, 10);
    Put32(rec + 6, 1800);
    ASSERT_EQ(two.conn->SendVia(two.conn->fSession, 26, rec, false), 0);
    std::memset(rec, 0, sizeof rec);
    Put16(rec, uint16_t(boxTwo));
    Put16(rec + 2, 15);
    Put16(rec + 4, uint16_t(two.row));
    ASSERT_EQ(two.conn->SendVia(two.conn->fSession, 9, rec, false), 0);
    const std::string id = std::to_string(queued);
    EXPECT_TRUE(PollUntil([&] { return Logged("queued message " + id + " not requeued: another connection is delivering it"); }));
    EXPECT_TRUE(PollUntil([&] { return Logged("queued message " + id + " left flagged: another connection is delivering it"); }));
    EXPECT_EQ(store.Status(queued), 0x84);
    EXPECT_EQ(store.Setting("hold:" + id), "");
    // The delivering gateway goes in the middle: the other one's listing shows the message queued
    // and free again.
    auto statusInTwo = [&] {
        CRecordDataStore* rows = (*two.box)->ListingStore();
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == queued) return ZPGetBE16(m->typeBlock + 6);
        return uint16_t(0xFFFF);
    };
    msg.reset();
    end(&one);
    ASSERT_TRUE(PollUntil([&] { return store.Status(queued) == 0x80; }));
    EXPECT_TRUE(PollUntil([&] { return statusInTwo() == 0x80; })) << statusInTwo();
    end(&two);
}

namespace {

// The monitor object (-4) of the gateway's side: keeps the text of the directory lines (data type
// 47) the server sends it.
struct MonitorLines : CMGServObject {
    explicit MonitorLines(CMGConnObject* c) : CMGServObject(c) { ObjID = -4; }
    std::string text;
    void HandleObjData(uint8_t* record) override {
        uint16_t type, word;
        std::memcpy(&type, record + 2, 2);
        std::memcpy(&word, record + 8, 2);
        if (type == 47) text.append(reinterpret_cast<const char*>(record + 10), word & 0x7FFF);
    }
};

}  // namespace

// The directory lines of both sites reach the gateway account: at login in the dir sync item (the
// site line 'G' and users 'A' with alice's external mail account 'M', the other site 'O', its user
// 'R', a conference 'C' and a deleted entry '*'), and after a change as a live line on the monitor
// object, which the dir sync item then holds too.
TEST_F(Inbound, DirectoryLinesOfBothSitesAtLoginAndAfterAChange) {
    reader = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "zaruvevu", "Gate-Way-1"));
    auto folder = Open(1, 3);  // typed folder 3: dir sync
    ASSERT_TRUE(WaitReady(folder->p));
    auto item = Open((*folder)->ObjID, 0);
    ASSERT_TRUE(WaitReady(item->p));
    std::string lines = Bytes((*item)->BodyHandle);
    for (const char* want : {"G\tDemo Site\tdemo.example\r\n", "A\talice\talice.wonder\tDemo Site\t1001\t1\r\n"
                                                               "M\t127.0.0.1:2110\talice.ext\tExt-Pass-1\talice@example.net\t0\t0\t0\r\n",
                             "O\tFar Site\tfar.example\r\n", "R\terin\te.rin\tFar Site\t\t2001\t1\r\n",
                             "C\tSales\tsales\tDemo Site\t3001\r\n", "*1999\r\n"})
        EXPECT_NE(lines.find(want), std::string::npos) << want;
    auto* monitor = new MonitorLines(gw);
    monitor->AddRef();
    EXPECT_EQ(ControlLine(control, "dirline S|Third Site|third.example|4001"), "ok 2");
    EXPECT_TRUE(PollUntil([&] { return monitor->text == "S\tThird Site\tthird.example\t4001\r"; })) << monitor->text;
    EXPECT_NE(store.Data(131, 6).value().find("S\tThird Site\tthird.example\t4001\r\n"), std::string::npos);
    EXPECT_EQ(ControlLine(control, "dirline x"), "error dirline <kind>|<field>|...");
    monitor->Release();
}

// What the gateway's mail services read from the seed, through its client stack: form 81's
// submission, implicit TLS, AUTH mask, antivirus and relay host fields, and the rule documents
// beside "Rules.default" in the Filters folder.
TEST_F(Inbound, SeedForTheMailServices) {
    reader = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "zaruvevu", "Gate-Way-1"));
    auto config = Open(1, 12);
    ASSERT_TRUE(WaitReady(config->p));
    CRecordDataStore* rows = (*config)->ListingStore();
    std::map<std::string, int16_t> rowOf;
    for (int32_t r = 0; rows && r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r)) {
            uint16_t kind = 0;
            uint32_t n = 0;
            const uint8_t* v = MLItem::FindField(m, kFieldName, &kind, &n);
            if (v && n > 0) rowOf[std::string(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], n - 1))] = int16_t(r);
        }
    ASSERT_TRUE(rowOf.count("Mail") && rowOf.count("Filters"));
    auto mail = Open((*config)->ObjID, rowOf["Mail"]);
    ASSERT_TRUE(WaitReady(mail->p));
    auto number = [&](int16_t id) {
        FieldValue* v = FindFieldValue(&(*mail)->Fields, id, -1);
        return v ? GetFieldValueNumber(v, false) : -1;
    };
    struct {
        int16_t field;
        int32_t value;
    } numbers[] = {{1500, 2525}, {1540, 1}, {1541, 2587}, {1542, 1}, {1555, 1}, {1556, 2465},
                   {1554, 6},    {1526, 0}, {1202, 1}};
    for (auto& c : numbers) EXPECT_EQ(number(c.field), c.value) << c.field;
    EXPECT_EQ(FieldText(mail->p, 1543), "server");
    EXPECT_EQ(FieldText(mail->p, 1558), "server");
    // No scan server runs beside the seed, so it names none and scans nothing.
    EXPECT_EQ(FieldText(mail->p, 1528), "<missing>");
    EXPECT_EQ(FieldText(mail->p, 1203), "127.0.0.1:2526");
    auto filters = Open((*config)->ObjID, rowOf["Filters"]);
    ASSERT_TRUE(WaitReady(filters->p));
    CRecordDataStore* docs = (*filters)->ListingStore();
    std::vector<std::string> names;
    for (int32_t r = 0; docs && r < docs->RowCount(); r++)
        if (MLItem* m = docs->GetItem(r)) {
            uint16_t kind = 0;
            uint32_t n = 0;
            const uint8_t* v = MLItem::FindField(m, kFieldName, &kind, &n);
            if (v && n > 0) names.emplace_back(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], n - 1));
        }
    for (const char* want : {"Rules.default", "Rules.MailRules", "Rules.SMTPDebug", "Rules.AttachBlock"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    int16_t block = int16_t(std::find(names.begin(), names.end(), "Rules.AttachBlock") - names.begin());
    auto rules = Open((*filters)->ObjID, block);
    ASSERT_TRUE(WaitReady(rules->p));
    EXPECT_NE(Bytes((*rules)->BodyHandle).find("@: \"*.exe\" REFUSE 550"), std::string::npos);
}

// The gateway delivery's forms of class 11 are the gateway account's only: for a user, {ObjID, 36,
// 1} deletes row 36 and {ObjID, 1, 1} row 1 of an open folder, as they always did.
TEST_F(Inbound, UsersDeleteRowsThirtySixAndOne) {
    std::optional<int64_t> folder = store.GenerateMailbox("demo", 40);
    ASSERT_TRUE(folder);
    std::vector<CoreObject> kids = store.Children(*folder);
    ASSERT_EQ(kids.size(), 40u);
    reader = new StackConn;
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "demo", "demo-pass"));
    auto desktop = Open(0, -1);
    ASSERT_TRUE(WaitReady(desktop->p));
    CRecordDataStore* rows = (*desktop)->ListingStore();
    int16_t row = -1;
    for (int32_t r = 0; rows && r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == *folder) row = int16_t(r);
    ASSERT_GE(row, 0);
    auto generated = Open((*desktop)->ObjID, row);
    ASSERT_TRUE(WaitReady(generated->p));
    for (int16_t index : {int16_t(36), int16_t(1)}) {
        uint8_t rec[kMGPRecvRecord] = {0};
        Put16(rec, uint16_t((*generated)->ObjID));
        Put16(rec + 2, uint16_t(index));
        Put16(rec + 4, 1);
        ASSERT_EQ(reader->SendVia(reader->fSession, 11, rec, false), 0);
        EXPECT_TRUE(PollUntil([&] { return !store.GetObject(kids[size_t(index)].id); })) << index;
    }
    EXPECT_EQ(store.Children(*folder).size(), 38u);
}
