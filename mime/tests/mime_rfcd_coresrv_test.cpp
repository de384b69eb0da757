// The inbound message decoder over the gateway's client stack against the core-server stand-in:
// the messages of Python's email test data and of a bounce corpus filed in the demo user's mailbox
// and compared with what Python's email package reads from the same files; an attachment that
// waits for the server's download request; a held request that times out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_client.h"
#include "coresrv/core_server.h"
#include "mime/immimein.h"
#include "mime/imrfcd.h"
#include "mime/mail_rules.h"
#include "mime/name_trans.h"
#include "mime/calform.h"
#include "mime/inet_msg.h"
#include "mime/vcal.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"
#include "rfcd_recorder.h"
#include "tests/gateway_link.h"
#include "zp/zp_codepage.h"

using namespace gwlink;

namespace {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";
// Tests use these by index: 0 is Python's own email data, 1 the bounce corpus. The paths are fixed
// to one installation layout, and a folder that is not there adds no files to a test's list.
const char* const kCorpusDirs[] = {"/usr/lib/python3.11/test/test_email/data",
                                   "/usr/lib/python3/dist-packages/flufl/bounce/tests/data"};

// The object that takes the server's download requests for an incoming message, as the SMTP
// session does: registered under the message's transient id.
struct MessageSession : CMGServObject {
    // Borrowed and not owned. The decoders live on the stack of the tests, so a session must be
    // taken out of the gateway before its decoder goes out of scope, or a late request would reach
    // a dead object.
    CIMRFCd* decoder;
    MessageSession(CMGConnObject* c, CIMRFCd* d, int16_t tid) : CMGServObject(c), decoder(d) { ObjID = tid; }
    // Classes 22 and 63 are download requests and go to the decoder that waits for them.
    // Everything else must be handed on to the gateway, which keeps the lists of confirmed and
    // closed ids; if it were dropped here, Closed() would wait in vain. The cast holds because the
    // fixture creates each session on its own Gateway.
    void HandleRequest(int cls, uint8_t* record) override {
        if (cls == 22 || cls == 63) decoder->HandleMGPDownload(cls, record);
        else static_cast<Gateway*>(fConn)->HandleServerRequest(cls, record);  // confirmation and close
    }
};

// The gateway's idle procedure. While a decoder call waits for the server, this keeps the
// connections moving so that the request it waits for can arrive.
void PollAll() { PollConnections(3); }

// Each test gets its own core server in the same process, a gateway logged in to it, and a name
// map with the demo user. The store can therefore be read directly after a message was sent over
// the link.
struct RfcdCore : testing::Test, stacktest::InProcessCore {
    RfcdCore() : InProcessCore("rfcdcore") {}
    Gateway* gw = nullptr;

    void SetUp() override {
        ASSERT_TRUE(OpenCore(kDemo));
        ASSERT_TRUE(StartCore());
        ConnLibStartup(10);
        gw = new Gateway;
        gw->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = zaruvevu\rPASSWORD = Gate-Way-1\r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        // The two texts have different line ends: the settings are separated by CR and the profile
        // by LF. The port comes from the running server, so StartCore has to come first.
        ASSERT_EQ(gw->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        ASSERT_EQ(gw->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        // Waits for either final state, so a refused login ends the wait at once and doesn't use
        // up the time limit. The check that follows tells the two apart.
        ASSERT_TRUE(PollUntil([&] { return gw->fState == kConnLoggedIn || gw->fState == kConnFailed; }));
        ASSERT_EQ(gw->fState, kConnLoggedIn);
        gw->fIdleProc = PollAll;
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        tDirUser demo{};
        snprintf(demo.name, sizeof demo.name, "demo");
        snprintf(demo.site, sizeof demo.site, "Demo Site");
        NameMapAddEntry(demo);
    }
    // Googletest calls this even when SetUp stopped at a failed ASSERT, so gw may still be null.
    // The gateway is destroyed before the connections and the server, since it still uses both.
    void TearDown() override {
        NameMapClear();
        // The counter for download ids outlives a decoder. Putting it back to 20000 lets each test
        // start from the same id.
        CIMRFCd::ResetDownloadIDs(20000);
        if (gw) {
            gw->fDropOnDestroy = true;
            DestroyConnObject(gw, nullptr);
        }
        DestroyConnections();
        server->Stop();
        if (HasFailure()) {
            // Prints at most the last 40 lines: with 100 collected it starts at 60, with 12 at 0.
            // The comparison comes before the subtraction because size_t would wrap around below
            // zero.
            size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
            for (size_t i = from; i < lines.size(); i++) std::printf("%s\n", lines[i].c_str());
        }
    }
    // Polls until the server has closed the transient id or the limit is reached. This is the
    // point from which a test may read the store; before it, the filing may still be under way.
    bool Closed(int16_t tid) {
        return PollUntil([&] { return std::find(gw->closed.begin(), gw->closed.end(), tid) != gw->closed.end(); }, 20);
    }
    // Looks only at what has arrived and doesn't poll. Call it after Closed(), or a false result
    // may just mean that the answer is still on the way.
    bool Confirmed(int16_t tid) {
        return std::find(gw->confirmed.begin(), gw->confirmed.end(), tid) != gw->confirmed.end();
    }
    // A failed ASSERT in here returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. After it the decoder has an envelope with
    // one recipient and is ready for the first header line.
    void Open(rfcdtest::TestDecoder* dec, int16_t tid) {
        dec->SetMailDecodingLogging(9);
        ASSERT_EQ(dec->Open(1, "zaruvevu", gw, tid, 0, 3900000000u, "mx.example.net", "bounces@example.org",
                            "192.0.2.1", "127.0.0.1", "mx.example.net", 0, 0, 0, 1, false),
                  0);
        tResolvedName demo;
        ASSERT_EQ(ResolveRecipient("demo@demo.example", &demo, 0), 0);
        // Set on the resolved name after the lookup, since ResolveRecipient fills the structure,
        // and before AddEnvelopeRecipient, which reads it.
        demo.nameType = 1;
        ASSERT_EQ(dec->AddEnvelopeRecipient(&demo), 0);
    }
    // authenticated: a sender who may set stored fields ("X-MG-" headers).
    void OpenMIME(CIMMIMEIn* dec, int16_t tid, uint8_t authenticated = 0) {
        // The same envelope as in Open(), through the entry point of the MIME decoder. The
        // authenticated value is the one argument a test can vary.
        ASSERT_EQ(dec->OpenWithEnvelope(1, "zaruvevu", gw, tid, 0, 3900000000u, "mx.example.net", "bounces@example.org",
                                        "192.0.2.1", "127.0.0.1", "mx.example.net", 0, authenticated, 0, 1, false),
                  0);
        tResolvedName demo;
        ASSERT_EQ(ResolveRecipient("demo@demo.example", &demo, 0), 0);
        demo.nameType = 1;
        ASSERT_EQ(dec->AddEnvelopeRecipient(&demo), 0);
    }
    // Cuts the text at each LF and passes the lines without their ends, so "a\r\nb" gives "a" and
    // "b". An empty line is passed with length 0, which is how the decoder sees the end of the
    // headers. The null line that ends the message is not sent: callers do that, and so can feed
    // more text or an attachment in between.
    static void FeedText(CIMRFCd* dec, const std::string& raw) {
        size_t pos = 0;
        while (pos < raw.size()) {
            size_t nl = raw.find('\n', pos);
            size_t end = nl == std::string::npos ? raw.size() : nl;
            size_t n = end - pos;
            // The test of n comes before the look at raw[end - 1]: with an empty first line end is
            // 0 and the index would fall before the text. A CR goes only when an LF follows it; on
            // a last line without LF it is data.
            if (nl != std::string::npos && n && raw[end - 1] == '\r') n--;
            dec->Line(raw.data() + pos, n);
            pos = nl == std::string::npos ? raw.size() : nl + 1;
        }
    }
};

// Values go into the dump files as hexadecimal, because those files use tabs and line feeds as
// separators and subjects or bodies may contain both. The loop variable is unsigned: a signed byte
// from 0x80 up would shift to a negative index.
std::string Hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    h.reserve(s.size() * 2);
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

// Number fields are stored as four bytes, highest first; 00 00 00 2F becomes "47". Any other
// length gives an empty text, so a missing field differs from a stored 0. The inner uint8_t casts
// stop bytes from 0x80 up from spreading their sign over the higher bits.
std::string BE32Text(const std::string& v) {
    if (v.size() != 4) return "";
    uint32_t t = uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 | uint32_t(uint8_t(v[2])) << 8 |
                 uint8_t(v[3]);
    return std::to_string(t);
}

// Every message of both corpora reaches the demo user's mailbox with the fields Python reads.
TEST_F(RfcdCore, CorpusMessagesAreFiledAsPythonReadsThem) {
    std::vector<std::string> files;
    for (const char* dir : kCorpusDirs) {
        // With an error code the iterator of a missing folder is simply at its end; the form
        // without one would throw and end the test program.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            std::string p = e.path().string();
            if (e.is_regular_file() && p.size() > 4 && p.substr(p.size() - 4) == ".txt") files.push_back(p);
        }
    }
    // The order of a directory listing is not defined. Sorting makes the run, and the ids the
    // messages get, the same each time.
    std::sort(files.begin(), files.end());
    if (files.size() < 100) GTEST_SKIP() << "corpora not installed (scripts/setup.sh)";
    std::string dumpPath = scratch.path() + "/dump.txt";
    std::ofstream dump(dumpPath);
    int filed = 0;
    for (const std::string& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Object 301 is the parent under which the filed messages appear. The count before and
        // after shows that a message added exactly one child, and back() is then taken as the new
        // one.
        size_t before = store.Children(301).size();
        int16_t tid = gw->Announce();
        rfcdtest::TestDecoder dec;
        dec.quiet = true;
        ASSERT_NO_FATAL_FAILURE(Open(&dec, tid));
        FeedText(&dec, raw);
        dec.Line(nullptr);
        ASSERT_FALSE(dec.Refused || dec.Fatal || dec.Discard) << path;
        // The order matters: wait for the close first, then ask whether the message was confirmed,
        // then read the store.
        ASSERT_TRUE(Closed(tid)) << path;
        ASSERT_TRUE(Confirmed(tid)) << path;
        ASSERT_EQ(store.Children(301).size(), before + 1) << path;
        int64_t id = store.Children(301).back().id;
        // A field that isn't there reads as an empty text and is dumped that way, so the script
        // can report it as a difference and the loop goes on.
        auto field = [&](uint16_t f) {
            auto v = store.GetField(id, f, -1);
            return v ? v->value : std::string();
        };
        dump << path << "\tsubject\t" << Hex(field(1001)) << "\n";
        dump << path << "\tsender\t" << Hex(field(1002)) << "\n";
        // The date is turned from its four bytes into decimal text first and then written in
        // hexadecimal like the other columns, so the script decodes all of them alike.
        dump << path << "\tdate\t" << Hex(BE32Text(field(1004))) << "\n";
        dump << path << "\theaders\t" << Hex(field(8014)) << "\n";
        dump << path << "\tbody\t" << Hex(store.Data(id, 6).value_or("")) << "\n";
        dump << path << "\trefs\t" << Hex(store.Data(id, 35).value_or("")) << "\n";
        for (const CoreRecipient& r : store.Recipients(id))
            dump << path << "\trcpt\t" << Hex(std::to_string(r.kind) + ":" + r.address) << "\n";
        filed++;
    }
    // Closing flushes the stream. Without it the script could read a dump whose last lines are
    // still in the buffer.
    dump.close();
    EXPECT_EQ(filed, int(files.size()));
    std::string out = scratch.path() + "/check.txt";
    // The script gets the envelope sender and the recipient as arguments, since neither can be
    // read from the message files. Its error output goes to the same report, so a Python traceback
    // shows up in the failure text below.
    int rc = std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/rfcd_corpus_check.py " + dumpPath +
                          " bounces@example.org 'demo,demo site' > " + out + " 2>&1")
                             .c_str());
    std::ifstream report(out);
    std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    // Tested besides the exit status: a script that ended early with status 0 would lack the line.
    EXPECT_NE(text.find("mismatched 0"), std::string::npos) << text;
    size_t summary = text.rfind("messages ");
    if (summary != std::string::npos) std::printf("%s", text.substr(summary).c_str());
}

// An attachment waits for the server's download request and its fork is filed byte for byte.
TEST_F(RfcdCore, AttachmentIsFiledAfterTheDownloadRequest) {
    size_t before = store.Children(301).size();
    int16_t tid = gw->Announce();
    rfcdtest::TestDecoder dec;
    ASSERT_NO_FATAL_FAILURE(Open(&dec, tid));
    auto* session = new MessageSession(gw, &dec, tid);
    // The test keeps a reference of its own, so the session still exists after RemoveServObject
    // and goes with the Release at the end.
    session->AddRef();
    FeedText(&dec, "From: a@example.org\nSubject: With a file\n\nSee the file.\n");
    std::string fork(5000, '\0');
    // The pattern starts with a zero byte and uses values that are not text: i = 7 gives 217 + 1 =
    // 218. The i / 7 part shifts each run of 256, so a block that is lost, repeated or swapped
    // changes the result.
    for (size_t i = 0; i < fork.size(); i++) fork[i] = char((i * 31 + i / 7) & 0xFF);
    // Returns only after the server's download request has come in through the session, which is
    // why the session has to exist before this call. The body text fed so far stays open and goes
    // on after the attachment.
    ASSERT_EQ(dec.BeginAttachment("data.bin", nullptr, 0, 0, 10, 0), 0);
    EXPECT_GE(dec.attObjID, 20000);
    EXPECT_LE(dec.attObjID, 29899);
    EXPECT_TRUE(gw->downloads.empty()) << "the decoder answered the request, not the test's gateway";
    ASSERT_EQ(dec.DataFork(fork.data(), fork.size()), 0);
    // A null block ends the fork; EndAttachment then ends the attachment as a whole.
    ASSERT_EQ(dec.DataFork(nullptr, 0), 0);
    ASSERT_EQ(dec.EndAttachment(), 0);
    dec.Line("More text.");
    dec.Line(nullptr);
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    ASSERT_EQ(store.Children(301).size(), before + 1);
    int64_t id = store.Children(301).back().id;
    auto kids = store.Children(id);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].name, "data.bin");
    EXPECT_EQ(store.Data(kids[0].id, 12).value_or(""), fork);
    // The body holds the header lines too, a blank line after them, and CR at the end of each
    // line. The text after the attachment follows directly, with no trace of where the file was.
    EXPECT_EQ(store.Data(id, 6).value_or(""), "From: a@example.org\rSubject: With a file\r\rSee the file.\rMore text.\r");
    gw->RemoveServObject(session);
    session->Release();
}

// An attached message: the nested object receives the download request, a second decoder writes
// the inner message on the attachment's object, and both are filed.
TEST_F(RfcdCore, AttachedMessageIsWrittenByANestedDecoder) {
    size_t before = store.Children(301).size();
    int16_t tid = gw->Announce();
    rfcdtest::TestDecoder dec;
    ASSERT_NO_FATAL_FAILURE(Open(&dec, tid));
    FeedText(&dec, "From: outer@example.org\nSubject: Forwarded\n\nSee the attached message.\n");
    // Differs from the file case in the argument before the last, 4 and not 10, and needs no
    // session: the decoder makes an object of its own that takes the request.
    ASSERT_EQ(dec.BeginAttachment("Original message", nullptr, 0, 0, 4, 0), 0);
    EXPECT_TRUE(gw->downloads.empty()) << "the nested object answered, not the test's gateway";
    rfcdtest::TestDecoder inner;
    inner.SetMailDecodingLogging(9);
    // The inner decoder is opened with the object and request ids that BeginAttachment left in the
    // outer one, where an ordinary message passes the announced id and 0. This is what makes its
    // output land on the attachment and not in the mailbox.
    ASSERT_EQ(inner.Open(1, "zaruvevu", gw, dec.attObjID, dec.attReqID, 3900000000u, "mx.example.net",
                         "bounces@example.org", "192.0.2.1", "127.0.0.1", "mx.example.net", 0, 0, 0, 1, false),
              0);
    FeedText(&inner, "From: origin@example.com\nTo: someone@example.com\nSubject: The original\n\nOld text.\n..dots kept\n");
    // The inner message must be complete before EndAttachment is called on the outer decoder, and
    // the outer message ends last.
    inner.Line(nullptr);
    ASSERT_EQ(dec.EndAttachment(), 0);
    dec.Line(nullptr);
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    ASSERT_EQ(store.Children(301).size(), before + 1);
    int64_t id = store.Children(301).back().id;
    auto kids = store.Children(id);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(store.GetField(kids[0].id, 1001, -1).value_or(CoreField{}).value, "The original");
    // The line with two dots arrives unchanged: neither the feeding nor the decoder removes a
    // leading dot, so that belongs to whoever receives the lines from the network.
    EXPECT_EQ(store.Data(kids[0].id, 6).value_or(""),
              "From: origin@example.com\rTo: someone@example.com\rSubject: The original\r\rOld text.\r..dots kept\r");
    // Field 8014 holds the header lines alone, with CR ends and no blank line, while the body
    // above holds the headers and the text.
    EXPECT_EQ(store.GetField(kids[0].id, 8014, -1).value_or(CoreField{}).value,
              "From: origin@example.com\rTo: someone@example.com\rSubject: The original\r");
}

// A download request the server holds ends the wait with 1027 and DownloadTimedOut; the message
// is not filed.
TEST_F(RfcdCore, HeldDownloadRequestTimesOutAndNothingIsFiled) {
    size_t before = store.Children(301).size();
    // Given before BeginAttachment: the request is sent while that call waits, so a hold that came
    // later would miss it.
    EXPECT_EQ(ControlLine(control, "hold download"), "ok");
    int16_t tid = gw->Announce();
    rfcdtest::TestDecoder dec;
    ASSERT_NO_FATAL_FAILURE(Open(&dec, tid));
    auto* session = new MessageSession(gw, &dec, tid);
    session->AddRef();
    FeedText(&dec, "From: a@example.org\nSubject: Held\n\nText.\n");
    dec.SetDownloadTimeout(60);
    // The call itself comes back with the error, and the flag tells a timeout apart from a link
    // that was really lost.
    EXPECT_EQ(dec.BeginAttachment("held.bin", nullptr, 0, 0, 10, 0), kIMRFCdErrLinkLost);
    EXPECT_TRUE(dec.DownloadTimedOut);
    EXPECT_TRUE(dec.Logged("Timeout waiting for the download request"));
    dec.Line(nullptr);
    // One request was held and is let go now, after the decoder gave up and the message ended.
    EXPECT_EQ(ControlLine(control, "release"), "ok 1");
    // The released request comes to a decoder that no longer waits.
    ASSERT_TRUE(PollUntil([&] { return dec.Logged("while no attachment waits"); }, 20));
    EXPECT_EQ(store.Children(301).size(), before);
    EXPECT_FALSE(Confirmed(tid));
    gw->RemoveServObject(session);
    session->Release();
}

// Messages through the mail rules against the store: a refused one gets its reply text and is not
// filed, a discarded one is not filed, a rewritten one is filed with the rules' subject, priority
// and blind copy, and the link and body rules leave their strike and blacklist verdicts.
TEST_F(RfcdCore, MailRuleVerdictsOnFiledMessages) {
    // Three kinds of rules: those that begin with "Subject:" test a header, "<:" tests the links
    // and ">:" the body text. The patterns don't overlap, so each subject below meets a single
    // rule.
    const std::string doc =
        "Subject: \"*refuse me*\" REFUSE 554 5.7.1 \"Refused by rule for $Sender\"\n"
        "Subject: \"*discard me*\" DISCARDMESSAGE\n"
        "Subject: \"*rewrite me*\" SET $Subject = 'rewritten'; SET $Priority = Urgent; BCC dave@demo.example\n"
        "<: \"*evil.example*\" STRIKE\n"
        ">: \"*lottery*\" BLACKLIST 120\n";
    // The rules belong to the process and not to a decoder, so they are cleared before loading and
    // again at the end of the test.
    ClearMailRules();
    CMailRules::HandleFilterData(doc.data(), doc.size(), true);
    tDirUser dave{};
    snprintf(dave.name, sizeof dave.name, "dave");
    snprintf(dave.site, sizeof dave.site, "Demo Site");
    NameMapAddEntry(dave);
    struct Row {
        const char* subject;
        bool filed;
    } rows[] = {{"please refuse me", false}, {"please discard me", false}, {"please rewrite me", true}};
    // The rewritten message comes last in the rows: when its close has come back, anything the
    // server did with the two before it is over, and the final count can be trusted to show it.
    std::vector<int64_t> filedIds;
    const size_t atStart = store.Children(301).size();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.subject);
        size_t before = store.Children(301).size();
        int16_t tid = gw->Announce();
        rfcdtest::TestDecoder dec;
        dec.SetMailDecodingLogging(9);
        // Opened here and not through Open(), because the argument before the last is 0 and the
        // helper passes 1.
        ASSERT_EQ(dec.Open(1, "zaruvevu", gw, tid, 0, 3900000000u, "mx.example.net", "bounces@example.org",
                           "192.0.2.1", "127.0.0.1", "mx.example.net", 0, 0, 0, 0, false),
                  0);
        tResolvedName demo;
        ASSERT_EQ(ResolveRecipient("demo@demo.example", &demo, 0), 0);
        demo.nameType = 1;
        (void)dec.AddEnvelopeRecipient(&demo);
        FeedText(&dec, std::string("From: a@example.org\nTo: demo@demo.example\nSubject: ") + r.subject +
                           "\n\nText.\n");
        dec.Line(nullptr);
        if (!r.filed) {
            EXPECT_TRUE(dec.Refused);
            // Never confirmed: the server files nothing of it (checked again once the filed row's
            // close, sent after it on the same link, has come back).
            EXPECT_FALSE(Confirmed(tid));
            // The recipient, sender and text are the same for each row; only the subject decides
            // whether the count changes.
            EXPECT_EQ(store.Children(301).size(), before);
            if (strstr(r.subject, "refuse")) {
                EXPECT_TRUE(dec.SendNDN);
                EXPECT_STREQ(dec.NDNText, "554 5.7.1 \"Refused by rule for bounces@example.org\"");
            } else {
                // A discard also sets Refused but asks for no reply, so the sender learns nothing
                // of it.
                EXPECT_FALSE(dec.SendNDN);
            }
            continue;
        }
        ASSERT_FALSE(dec.Refused);
        ASSERT_TRUE(Closed(tid));
        ASSERT_EQ(store.Children(301).size(), before + 1);
        int64_t id = store.Children(301).back().id;
        auto v = store.GetField(id, 1001, -1);
        ASSERT_TRUE(v.has_value());
        EXPECT_NE(v->value.find("rewritten"), std::string::npos);
        // The priority takes three bits of Flags, from bit 5 up: a Flags value of 0x20 gives 1,
        // the value for Urgent.
        EXPECT_EQ((dec.MsgInfo.Flags >> 5) & 7, 1) << "Urgent";
        bool blind = false;
        // Kind 14 marks a blind copy. The loop looks at all recipients, because the demo user from
        // the envelope is among them.
        for (const CoreRecipient& rc : store.Recipients(id)) blind = blind || (rc.kind == 14 && rc.address.find("dave") != std::string::npos);
        EXPECT_TRUE(blind) << "the rule's blind copy is filed";
        // The link and body rules.
        dec.CheckLink("http://www.evil.example/");
        EXPECT_TRUE(dec.Strike);
    }
    EXPECT_EQ(store.Children(301).size(), atStart + 1) << "only the rewritten message is filed";
    // Body rules on a message of their own.
    int16_t tid = gw->Announce();
    rfcdtest::TestDecoder dec;
    ASSERT_EQ(dec.Open(1, "zaruvevu", gw, tid, 0, 3900000000u, "mx.example.net", "bounces@example.org", "192.0.2.1",
                       "127.0.0.1", "mx.example.net", 0, 0, 0, 0, false),
              0);
    // Ends with an empty line, so the headers are complete and the text passed to
    // AppendBodyRuleText counts as body.
    FeedText(&dec, "From: a@example.org\nSubject: hello\n\n");
    ASSERT_EQ(dec.AppendBodyRuleText("win the lottery today", 0), 0);
    dec.Line(nullptr);
    // The number comes from the rule text, "BLACKLIST 120". The rule refuses nothing here; the
    // decoder only carries the verdict.
    EXPECT_EQ(dec.BlacklistSeconds, 120);
    ClearMailRules();
}

// Logging goes through a virtual method, so an empty override silences a decoder that is fed many
// messages.
struct QuietMIMEIn : CIMMIMEIn {
    void LogLine(int, const char*) override {}
};

// Files one raw message through the MIME decoder for the demo user; *id is the new message and
// *attachments the parts the decoder kept as attachments.
struct RfcdMIMECore : RfcdCore {
    // Runs the whole path for one message: announce, open, feed, end, wait for the close, read the
    // new child. A session is always registered, since it isn't known beforehand whether the
    // message holds attachments whose download requests must be answered. The outputs are set only
    // on success, so callers use ASSERT_NO_FATAL_FAILURE before they read them.
    void FileThroughMIME(const std::string& raw, int64_t* id, unsigned* attachments = nullptr, uint8_t authenticated = 0) {
        size_t before = store.Children(301).size();
        int16_t tid = gw->Announce();
        QuietMIMEIn dec;
        ASSERT_NO_FATAL_FAILURE(OpenMIME(&dec, tid, authenticated));
        auto* session = new MessageSession(gw, &dec, tid);
        session->AddRef();
        FeedText(&dec, raw);
        dec.Line(nullptr);
        // After the null line no attachment is waiting any more, so the session can go, and it
        // goes before the first ASSERT that could leave this function with the decoder. The close
        // and the confirmation are taken by the gateway itself, as in the tests without a session.
        gw->RemoveServObject(session);
        session->Release();
        ASSERT_FALSE(dec.Refused || dec.Fatal || dec.Discard);
        ASSERT_TRUE(Closed(tid));
        ASSERT_TRUE(Confirmed(tid));
        ASSERT_EQ(store.Children(301).size(), before + 1);
        *id = store.Children(301).back().id;
        if (attachments) *attachments = dec.attachmentCount;
    }
};

// The reverse of Hex() for the tables the scripts write: "4a6f" gives "Jo". A single "-" means
// that there is no value and comes back unchanged, so callers test for it. A digit without a
// partner at the end is ignored.
std::string FromHexField(const std::string& h) {
    if (h == "-") return h;
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Every message of Python's email test data reaches the demo user's mailbox through the MIME
// decoder with the subject and sender Python's email package reads, and with an attachment for
// every part the decoder keeps as one.
TEST_F(RfcdMIMECore, MIMEDecoderFilesPythonEmailDataAsPythonReadsIt) {
    const std::string folder = kCorpusDirs[0];
    FILE* p = popen(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/email_data_check.py " + folder).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string table;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) table.append(buf, n);
    // Also the check that the script succeeded: a Python error ends in a status other than 0, and
    // the table read so far would be incomplete.
    ASSERT_EQ(pclose(p), 0);
    int filed = 0;
    for (size_t at = 0; at < table.size();) {
        size_t e = table.find('\n', at);
        std::string line = table.substr(at, e - at);
        at = e == std::string::npos ? table.size() : e + 1;
        std::vector<std::string> f;
        // Splits at tabs and keeps empty columns, so the positions stay fixed. The decoding comes
        // after the split, so a tab inside a value does no harm.
        for (size_t s = 0;;) {
            size_t t = line.find('\t', s);
            f.push_back(FromHexField(line.substr(s, t == std::string::npos ? std::string::npos : t - s)));
            if (t == std::string::npos) break;
            s = t + 1;
        }
        ASSERT_EQ(f.size(), 5u);
        SCOPED_TRACE(f[0]);
        std::ifstream in(folder + "/" + f[0], std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int64_t id = 0;
        unsigned attachments = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(raw, &id, &attachments));
        std::string subject = store.GetField(id, 1001, -1).value_or(CoreField{}).value;
        if (f[1] != "-") {
            // Python keeps the line breaks of a folded subject and the decoder joins the lines, so
            // the breaks are taken out before the comparison.
            std::string want;
            for (char c : f[1])
                if (c != '\n' && c != '\r') want += c;
            // A stored subject holds at most 600 bytes and never a part of a UTF-8 character. The
            // loop steps back while the first byte left out is a continuation byte: if a two-byte
            // character sits at 599 and 600, the cut moves from 600 to 599 and the character goes
            // as a whole.
            size_t cut = want.size() > 600 ? 600 : want.size();
            while (cut < want.size() && cut > 0 && (uint8_t(want[cut]) & 0xC0) == 0x80) cut--;
            EXPECT_EQ(subject, want.substr(0, cut));
        }
        if (!f[2].empty() && f[2] != "-") {
            std::string sender = store.GetField(id, 1002, -1).value_or(CoreField{}).value;
            // Compared without regard to case and as a part of the field, since the sender field
            // may hold more than the bare address. The uint8_t cast is needed because tolower is
            // undefined for negative values.
            std::string lower = sender, addr = f[2];
            for (char& c : lower) c = char(tolower(uint8_t(c)));
            for (char& c : addr) c = char(tolower(uint8_t(c)));
            EXPECT_NE(lower.find(addr), std::string::npos) << sender;
        }
        // No part is lost: each one the decoder kept as an attachment is filed.
        EXPECT_EQ(store.Children(id).size(), size_t(attachments));
        // An upper limit only: some parts become body text, so there may be fewer attachments than
        // Python counts parts.
        EXPECT_LE(attachments, unsigned(std::stoi(f[4])));
        filed++;
    }
    // Guards against a table that is empty or cut short, with which the loop would pass without
    // testing anything.
    EXPECT_GE(filed, 40);
}

// What one filed message object holds, for the peer comparison: its subject, its body and, in
// order, its attachments' names and data forks; attached messages (objects with a subject or a
// body of their own) are written after it under their own path.
void DumpFiled(CoreStore& store, std::ostream& out, const std::string& file, int64_t id, const std::string& path) {
    out << file << "\tmsg\t" << path << "\t" << Hex(store.GetField(id, 1001, -1).value_or(CoreField{}).value) << "\n";
    out << file << "\tbody\t" << path << "\t" << Hex(store.Data(id, 6).value_or("")) << "\n";
    // The order of the children is the order of the parts in the message, which the script relies
    // on when it matches names and data.
    std::vector<CoreObject> kids = store.Children(id);
    for (size_t i = 0; i < kids.size(); i++) {
        const CoreObject& k = kids[i];
        // Either one is enough: an attached message may lack a subject or a body, while a plain
        // file has neither.
        bool message = store.GetField(k.id, 1001, -1).has_value() || store.Data(k.id, 6).has_value();
        if (message) {
            // The path counts all children from 1, files included. The second child of the message
            // is "/2" and the first one inside that is "/2/1", so the script can tell equal file
            // names at different levels apart.
            DumpFiled(store, out, file, k.id, path + "/" + std::to_string(i + 1));
        } else {
            out << file << "\tatt\t" << path << "\t" << Hex(k.name) << "\t" << Hex(store.Data(k.id, 12).value_or(""))
                << "\n";
        }
    }
}

// The hand-made corpus, the bounce reports and Python's email test data reach the demo user's
// mailbox through the MIME decoder with attachments whose names and bytes equal what munpack,
// ripmime and Python's email package take out of the same files, attached messages as message
// objects whose own attachments compare alike, and body text holding Python's text parts.
TEST_F(RfcdMIMECore, MIMEDecoderExtractsAttachmentsAsThePeersDo) {
    // Both tools are needed for the comparison, and the shell's exit status is 0 only if both are
    // found.
    if (std::system("command -v munpack >/dev/null 2>&1 && command -v ripmime >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "munpack or ripmime not installed (scripts/setup.sh)";
    const std::string corpus = scratch.path() + "/corpus";
    ASSERT_EQ(std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/peer_corpus.py " + corpus).c_str()), 0);
    std::vector<std::string> files;
    for (const std::string& dir : {corpus, std::string(kCorpusDirs[0]), std::string(kCorpusDirs[1])}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            std::string p = e.path().string();
            std::string base = e.path().filename().string();
            // The generated corpus counts by its .eml files only; a .txt there is not a message.
            // In the two installed folders the .txt files are the messages.
            bool eml = p.size() > 4 && p.substr(p.size() - 4) == ".eml";
            bool txt = p.size() > 4 && p.substr(p.size() - 4) == ".txt" && dir != corpus;
            if (e.is_regular_file() && (eml || txt)) files.push_back(p);
        }
    }
    std::sort(files.begin(), files.end());
    // Python's data and the bounce corpus may be missing, but the generated files must be there,
    // so the test can't pass on an empty list.
    ASSERT_GE(files.size(), 12u);
    const std::string dumpPath = scratch.path() + "/peer_dump.txt";
    std::ofstream dump(dumpPath);
    std::string list;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(raw, &id));
        DumpFiled(store, dump, path, id, "");
        // The originals are passed to the script along with the dump, so that the other tools can
        // unpack the same files. Each path is quoted for the shell.
        list += " '" + path + "'";
    }
    dump.close();
    const std::string out = scratch.path() + "/peer_check.txt";
    int rc = std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/peer_extract_check.py " + dumpPath + list +
                          " > " + out + " 2>&1")
                             .c_str());
    std::ifstream report(out);
    std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("mismatched 0"), std::string::npos) << text;
    size_t summary = text.rfind("messages ");
    if (summary != std::string::npos) std::printf("%s", text.substr(summary).c_str());
}

// ---- vCards ----

// A message whose second part is the card, named name, of that media type.
std::string CardMessage(const std::string& card, const std::string& type = "text/vcard",
                        const std::string& name = "jon.vcf") {
    // The card travels as the second part, after a short plain text that becomes the body. The
    // card needs no line end of its own, as one is added before the closing boundary.
    std::string m = "From: a@example.org\nTo: demo@demo.example\nSubject: A card\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nMy card.\n--b\n"
                    "Content-Type: " + type + "; charset=utf-8\n";
    // An empty name leaves out the whole disposition line, which gives a part without any file
    // name.
    if (!name.empty()) m += "Content-Disposition: attachment; filename=\"" + name + "\"\n";
    return m + "\n" + card + "\n--b--\n";
}

// The fields of a contact: the text and picture records the card's conversion writes.
const uint16_t kContactFields[] = {1001, 1005, 1006, 1007, 1008, 1014, 1015, 1016, 1017, 1018, 1024, 1025,
                                   1026, 1027, 1028, 1029, 1030, 1031, 1034, 1035, 1038, 1041, 1045, 1046,
                                   1047, 1048, 1051, 1052, 1055, 1056, 1058, 1065, 1066, 1067, 1068, 8010};

std::map<uint16_t, std::string> ContactFields(CoreStore& store, int64_t id) {
    std::map<uint16_t, std::string> out;
    // Keeps only the fields listed above, so that fields the server adds to each object don't
    // disturb a comparison of whole maps. With two fields of one id the later one wins.
    for (const CoreField& f : store.Fields(id))
        if (std::find(std::begin(kContactFields), std::end(kContactFields), f.id) != std::end(kContactFields))
            out[f.id] = f.value;
    return out;
}

// vCards 2.1, 3.0 and 4.0 written by python3-vobject become contacts (form documents) whose
// fields, picture and e-mail lists equal what vobject reads from the same text.
TEST_F(RfcdMIMECore, VobjectCardsBecomeContactsAsVobjectReadsThem) {
    const std::string dir = scratch.path() + "/cards";
    ASSERT_EQ(std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcard_contacts.py " + dir).c_str()), 0);
    struct Want {
        std::map<uint16_t, std::string> fields;
        std::vector<std::string> work, home;
        std::string photo;
    };
    std::map<std::string, Want> wants;
    std::ifstream e(dir + "/expect.tsv");
    for (std::string line; std::getline(e, line);) {
        std::vector<std::string> f;
        for (size_t s = 0;;) {
            size_t t = line.find('\t', s);
            f.push_back(line.substr(s, t == std::string::npos ? std::string::npos : t - s));
            if (t == std::string::npos) break;
            s = t + 1;
        }
        // Four columns: the card's file, the kind of entry, a key, and the value. The map entry
        // for a file is made by its first line, so the order of the lines is free except within
        // the e-mail lists.
        ASSERT_EQ(f.size(), 4u) << line;
        Want& w = wants[f[0]];
        if (f[1] == "field") w.fields[uint16_t(std::stoi(f[2]))] = FromHexField(f[3]);
        else if (f[1] == "bday") {
            // The script gives the birthday as decimal seconds, while the store holds four bytes
            // with the highest first. It is converted here so that the field maps can be compared
            // byte for byte.
            uint32_t t = uint32_t(std::stoul(f[3]));
            w.fields[1034] = std::string{char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
        } else if (f[1] == "email") (f[2] == "home" ? w.home : w.work).push_back(FromHexField(f[3]));
        else if (f[1] == "photo") w.photo = FromHexField(f[3]);
    }
    ASSERT_EQ(wants.size(), 3u);
    for (auto& [file, want] : wants) {
        SCOPED_TRACE(file);
        std::ifstream in(dir + "/" + file, std::ios::binary);
        std::string card((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int64_t id = 0;
        unsigned attachments = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CardMessage(card), &id, &attachments));
        EXPECT_EQ(attachments, 1u);
        auto kids = store.Children(id);
        ASSERT_EQ(kids.size(), 1u);
        EXPECT_EQ(kids[0].type, 17) << "a form document";
        // Named by its header: the QuickName, at most 23 characters.
        EXPECT_EQ(kids[0].name, want.fields[8010].substr(0, 23));
        std::map<uint16_t, std::string> got = ContactFields(store, kids[0].id);
        // The picture is copied out and removed before the maps are compared, because the expected
        // photo is kept apart from the fields and lacks the stored header. A contact without one
        // gives an empty text and fails at the size check.
        const std::string picture = got[1001];
        got.erase(1001);
        EXPECT_EQ(got, want.fields);
        // The picture: its 74-byte header, then the bytes vobject decodes.
        ASSERT_GE(picture.size(), 74u);
        EXPECT_EQ(picture.substr(0, 10), "MGBlob Hdr");
        // The four bytes at offset 58 of the header give the length of the picture, which must
        // agree with the data that follows at 74.
        EXPECT_EQ(BE32Text(picture.substr(58, 4)), std::to_string(want.photo.size()));
        EXPECT_EQ(picture.substr(74), want.photo);
        std::vector<std::string> work, home;
        for (const CoreRecipient& r : store.Recipients(kids[0].id)) {
            // A stored address ends in a comma and the gateway's account name. The text before the
            // comma is compared with the card, and the rest is checked by itself. Kind 5 holds the
            // home addresses, any other kind the work ones.
            const std::string address = r.address.substr(0, r.address.find(','));
            EXPECT_EQ(r.address.substr(address.size()), ",zaruvevu");
            (r.kind == 5 ? home : work).push_back(address);
        }
        EXPECT_EQ(work, want.work);
        EXPECT_EQ(home, want.home);

        // The contact written back as a vCard by the contact writer reads in vobject as the
        // contact's own fields.
        MLItem m;
        m.FormID = 105;
        // Rebuilds an item from the stored fields for the writer. The birthday goes in as a
        // number, the picture as binary data of type 122, and the others as text of type 100;
        // server fields outside the contact list are skipped.
        for (const CoreField& f : store.Fields(kids[0].id)) {
            if (f.id == 1034 && f.value.size() == 4) {
                MLItem::SetFieldLong(&m, 1034, int32_t(std::stoul(BE32Text(f.value))));
            } else if (f.id == 1001) {
                ASSERT_EQ(MLItem::SetFieldData(&m, 1001, 122, f.value.data(), f.value.size()), 1);
            } else if (std::find(std::begin(kContactFields), std::end(kContactFields), f.id) != std::end(kContactFields)) {
                ASSERT_EQ(MLItem::SetFieldData(&m, f.id, 100, f.value.data(), f.value.size()), 1);
            }
        }
        ZPHandle h = ZPNewHandle(0);
        VCardContext ctx;
        ctx.domain = "demo.example";
        ctx.serverZone = kZPTZUTC;
        ASSERT_TRUE(ContactObjToVCard(h, &m, &m, nullptr, nullptr, 0, ctx));
        // The text is copied with its explicit size while the handle is locked; after the unlock
        // and the dispose the pointer is no longer valid.
        const std::string written(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
        ZPUnlockHandle(h);
        ZPDisposeHandle(h);
        const std::string back = dir + "/back-" + file;
        // The stream is a temporary that ends with this statement, so the file is written and
        // closed before the script opens it.
        std::ofstream(back, std::ios::binary) << written;
        FILE* p = popen(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcard_readback.py " + back).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::map<std::string, std::string> read;
        char line[8192];
        while (fgets(line, sizeof line, p)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            const size_t tab = l.find('\t');
            if (tab != std::string::npos) read[l.substr(0, tab)] = FromHexField(l.substr(tab + 1));
        }
        ASSERT_EQ(pclose(p), 0) << written;
        // Brings a stored value into the form the script prints: CR inside a field becomes LF, and
        // a missing or empty field becomes "-". Without the second step each absent field would
        // count as a difference.
        auto text = [&](uint16_t id) {
            std::string v = got.count(id) ? got[id] : "";
            std::replace(v.begin(), v.end(), '\r', '\n');
            return v.empty() ? std::string("-") : v;
        };
        const std::pair<const char*, uint16_t> same[] = {
            {"family", 1014},      {"given", 1006},      {"additional", 1008},  {"prefix", 1015},
            {"work.street", 1016}, {"work.city", 1017},  {"work.region", 1018}, {"work.code", 1024},
            {"work.country", 1025}, {"home.street", 1045}, {"home.city", 1046},  {"home.region", 1047},
            {"home.code", 1055},   {"home.country", 1056}, {"title", 1026},     {"note", 1005},
            {"org", 1027},         {"unit", 1028}};
        // Missing keys in the read map give an empty text, which never equals the "-" of an absent
        // field, so a property the script failed to report is noticed.
        for (const auto& [key, id] : same) EXPECT_EQ(read[key], text(id)) << key << "\n" << written;
        EXPECT_EQ(read["bday"], BE32Text(got[1034]));
        EXPECT_EQ(read["photo"], want.photo);
        // Only the main number is looked for, as part of the joined list, since the order and the
        // type words of the numbers are not compared here.
        EXPECT_NE(read["tels"].find(got[1007]), std::string::npos) << read["tels"];
    }
}

// Cards that lack what a contact needs stay text attachments named after the part (else
// "Attach.vcf") holding the card; a card that gives no field at all leaves nothing; a bad line
// costs only itself.
TEST_F(RfcdMIMECore, CardsThatMakeNoContact) {
    struct Case {
        const char* label;
        std::string card;
        std::string type, name;
        // Decides which of the three branches of the loop is taken, and so whether field and value
        // are used at all.
        int kind;  // 17 contact, 35 text attachment, 0 nothing
        uint16_t field;
        std::string value;  // of field, for a contact
    };
    // The needs shown by the rows: BEGIN, END and an N line, and FN for versions 3.0 and 4.0 but
    // not for 2.1. Names are cut at 20 bytes: the alphabet name ends at "t", and the UTF-8 name
    // loses its two-byte character whole and doesn't keep half of it. An unreadable birthday costs
    // only its own value.
    const Case cases[] = {
        {"no END", "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Ann\nFN:Ann Doe", "text/x-vcard", "ann.vcf", 35, 0, ""},
        {"no BEGIN", "VERSION:3.0\nN:Doe;Ann\nFN:Ann Doe\nEND:VCARD", "text/directory", "", 35, 0, ""},
        {"no N", "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Doe\nEND:VCARD", "text/vcard", "", 35, 0, ""},
        {"3.0 without FN", "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Ann\nEND:VCARD", "text/vcard", "x.vcf", 35, 0, ""},
        {"4.0 without FN", "BEGIN:VCARD\nVERSION:4.0\nN:Doe;Ann\nEND:VCARD", "text/vcard", "x.vcf", 35, 0, ""},
        {"empty N", "BEGIN:VCARD\nVERSION:2.1\nN:\nEND:VCARD", "text/vcard", "", 35, 0, ""},
        {"2.1 needs no FN", "BEGIN:VCARD\nVERSION:2.1\nN:Doe;Ann\nEND:VCARD", "text/vcard", "", 17, 8010, "Ann Doe"},
        {"N without names and nothing else", "BEGIN:VCARD\nVERSION:2.1\nN:;;;;\nEND:VCARD", "text/vcard", "", 0, 0, ""},
        {"a bad line in the middle", "BEGIN:VCARD\nVERSION:2.1\nN:Doe;Ann\nthis line has no colon\nTITLE:Boss\nEND:VCARD",
         "text/vcard", "", 17, 1026, "Boss"},
        {"a long family name", "BEGIN:VCARD\nVERSION:2.1\nN:Abcdefghijklmnopqrstuvwxy;Ann\nEND:VCARD", "text/vcard", "",
         17, 1014, "Abcdefghijklmnopqrst"},
        {"a UTF-8 name cut whole", "BEGIN:VCARD\nVERSION:2.1\nN:Aaaaaaaaaaaaaaaaaaa\xc3\xa9;Ann\nEND:VCARD", "text/vcard",
         "", 17, 1014, "Aaaaaaaaaaaaaaaaaaa"},
        {"an unreadable birthday, kept as 0", "BEGIN:VCARD\nVERSION:2.1\nN:Doe;Ann\nBDAY:not a date\nEND:VCARD", "text/vcard", "", 17,
         1034, std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CardMessage(c.card, c.type, c.name), &id));
        auto kids = store.Children(id);
        if (c.kind == 0) {
            // Nothing is lost without notice here: the card has an N line with five empty names
            // and no other property, so there is no text to keep either.
            EXPECT_TRUE(kids.empty());
            continue;
        }
        ASSERT_EQ(kids.size(), 1u);
        if (c.kind == 35) {
            // The part's own file name is used when it has one; the fixed name is only for parts
            // without.
            EXPECT_EQ(kids[0].name, c.name.empty() ? "Attach.vcf" : c.name);
            EXPECT_NE(kids[0].type, 17);
            // The card's text as the parser read it, one line per property.
            const std::string text = store.Data(kids[0].id, 12).value_or("");
            EXPECT_NE(text.find("N:"), std::string::npos) << text;
            // The stored card has no LF, although the message was fed with LF line ends: the
            // parser's text uses its own line separator.
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(kids[0].type, 17);
        // For the birthday row the expected value is four zero bytes, which differs from a field
        // that is absent and would read as an empty text.
        EXPECT_EQ(store.GetField(kids[0].id, c.field, -1).value_or(CoreField{}).value, c.value);
    }
}

// Telephone numbers by their type words, each case a card of its own.
TEST_F(RfcdMIMECore, CardNumbersGoToTheirFields) {
    struct Case {
        const char* tels;  // TEL lines
        // All fields the numbers may fill, compared as a whole, so a number that lands in one
        // field too many fails as well.
        std::map<uint16_t, std::string> want;
    };
    // What the rows pin down: a number without type words goes to 1007 and the next one to 1048;
    // two home numbers take 1065 and 1066 in turn, and a home pager also uses 1065. In the last
    // rows the "item2." prefix ties a number to its label: the Assistant label sends 9 to 1052 and
    // the related name to 1041, while an unknown label drops the number.
    const Case cases[] = {
        {"TEL;WORK;CELL:1\n", {{1007, "1"}}},
        {"TEL;TYPE=CELL:1\n", {{1067, "1"}}},
        {"TEL;FAX:1\n", {{1051, "1"}}},
        {"TEL;HOME;PAGER:1\n", {{1065, "1"}}},
        {"TEL:1\nTEL:2\n", {{1007, "1"}, {1048, "2"}}},
        {"TEL;TYPE=HOME,FAX:1\nTEL;TYPE=home:2\nTEL;TYPE=HOME:3\n", {{1035, "1"}, {1065, "2"}, {1066, "3"}}},
        {"TEL;PAGER:1\nTEL;WORK;FAX:2\n", {{1068, "1"}, {1051, "2"}}},
        {"item2.TEL:9\nitem2.X-ABLabel:_$!<Assistant>!$_\nitem2.X-ABRELATEDNAMES:Al\n", {{1041, "Al"}, {1052, "9"}}},
        {"item3.TEL:9\nitem3.X-ABLabel:other\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tels);
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(
            CardMessage(std::string("BEGIN:VCARD\nVERSION:2.1\nN:Doe;Ann\n") + c.tels + "END:VCARD"), &id));
        auto kids = store.Children(id);
        ASSERT_EQ(kids.size(), 1u);
        std::map<uint16_t, std::string> got = ContactFields(store, kids[0].id);
        // Each card shares the same N line. The given name, family name and QuickName it produces
        // are removed, so that the expected maps list the numbers alone.
        got.erase(1006);
        got.erase(1014);
        got.erase(8010);
        EXPECT_EQ(got, c.want);
    }
}

// A card that is the whole message, and cards in base64 and quoted-printable, keep their lines.
TEST_F(RfcdMIMECore, CardAsTheWholeMessageAndEncoded) {
    const std::string card = "BEGIN:VCARD\nVERSION:3.0\nN:Doe;Ann\nFN:Ann Doe\nTITLE:Boss\nEND:VCARD\n";
    // The vCard parser works line by line, so each transfer form has to give it whole lines again.
    // In the quoted-printable card a soft break splits "Boss" in the middle; a decoder that passed
    // the two pieces on as separate lines would store "Bo".
    const std::string messages[] = {
        "From: a@example.org\nSubject: card\nMIME-Version: 1.0\nContent-Type: text/x-vcard\n\n" + card,
        "From: a@example.org\nSubject: card\nMIME-Version: 1.0\nContent-Type: text/vcard\n"
        "Content-Transfer-Encoding: base64\n\n"
        "QkVHSU46VkNBUkQNClZFUlNJT046My4wDQpOOkRvZTtBbm4NCkZOOkFubiBEb2UNClRJVExFOkJv\nc3MNCkVORDpWQ0FSRA0K\n",
        "From: a@example.org\nSubject: card\nMIME-Version: 1.0\nContent-Type: text/directory\n"
        "Content-Transfer-Encoding: quoted-printable\n\nBEGIN:VCARD\nVERSION:3.0\nN:Doe;Ann\nFN:Ann Doe\n"
        "TITLE:Bo=\nss\nEND:VCARD\n",
    };
    for (const std::string& m : messages) {
        SCOPED_TRACE(m.substr(60, 40));
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(m, &id));
        auto kids = store.Children(id);
        ASSERT_EQ(kids.size(), 1u);
        EXPECT_EQ(kids[0].type, 17);
        EXPECT_EQ(store.GetField(kids[0].id, 1026, -1).value_or(CoreField{}).value, "Boss");
        EXPECT_EQ(store.GetField(kids[0].id, 8010, -1).value_or(CoreField{}).value, "Ann Doe");
    }
}

// ---- calendars ----

// The core server's version and zone for one test: restored afterwards.
struct CalendarServerScope {
    // Both members are read before the constructor body installs the new values, so they hold the
    // state to go back to. The zone is kept apart because it isn't part of the configuration
    // structure.
    tMIMEInConfig old = MIMEInConfig();
    uint32_t oldZone = GetInetMsgServerZone();
    // Answers by the major version asked for: a feature that needs 9 is there, one that needs 10
    // is not. This differs from a server that says no to everything, and leaves the older message
    // features switched on.
    static bool Below10(int major, int) { return major < 10; }
    static bool From10(int, int) { return true; }
    CalendarServerScope(bool version10, const char* zone) {
        tMIMEInConfig c = old;
        c.serverVersionAtLeast = version10 ? &From10 : &Below10;
        SetMIMEInConfig(c);
        // The zone decides how the UTC times of a calendar are turned into the stored ones, so it
        // has to be set before a message is fed.
        SetInetMsgServerZone(ZPTZFindByName(zone));
    }
    ~CalendarServerScope() {
        SetMIMEInConfig(old);
        SetInetMsgServerZone(oldZone);
    }
};

// What python3-icalendar reads of one VEVENT (vcal_items.py).
struct IcalEvent {
    // Single values by their key, such as start, startutc, rule and recurid. The readers use at(),
    // so a key the script didn't write throws and doesn't compare as empty.
    std::map<std::string, std::string> v;
    std::vector<std::string> exdates, people, resources;
    std::vector<uint32_t> answers;  // of the participants that answered, as the reply records hold them
};
struct IcalFile {
    std::string name, method;
    std::vector<IcalEvent> events;
};

std::vector<IcalFile> ReadIcalExpect(const std::string& path) {
    std::vector<IcalFile> files;
    std::ifstream in(path);
    // The file is a flat list: a "file" line opens a calendar, an "event" line opens an event in
    // it, and each other line adds to the event opened last. A detail line before the first event
    // would have nothing to go to.
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string key;
        l >> key;
        if (key == "file") {
            files.emplace_back();
            l >> files.back().name >> files.back().method;
        } else if (key == "event") {
            files.back().events.emplace_back();
        } else {
            IcalEvent& e = files.back().events.back();
            std::string a, b, c;
            // Lines have one to three values; those that are missing leave their text empty, which
            // matches none of the words tested below.
            l >> a >> b >> c;
            if (key == "exdate") {
                e.exdates.push_back(a);
            } else if (key == "attendee") {
                e.people.push_back(FromHexField(a));
                // Only these three roles count as an answer. The codes 7, 8 and 11 stand for
                // accepted, declined and tentative in the reply records; other states add nothing.
                const bool participant = b == "REQ-PARTICIPANT" || b == "OPT-PARTICIPANT" || b == "CHAIR";
                if (participant && c == "ACCEPTED") e.answers.push_back(7);
                if (participant && c == "DECLINED") e.answers.push_back(8);
                if (participant && c == "TENTATIVE") e.answers.push_back(11);
            } else if (key == "resource") {
                e.resources.push_back(FromHexField(a));
            } else {
                e.v[key] = a;
            }
        }
    }
    return files;
}

std::string CalendarMessage(const std::string& ics, const std::string& method, const std::string& name) {
    // The method stands in the content type besides the calendar text itself, since a
    // text/calendar part without it would be kept as a file. An empty name leaves out the
    // disposition line.
    return "From: org@example.org\nTo: demo@demo.example\nSubject: An invitation\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee the invitation.\n"
           "--b\nContent-Type: text/calendar; charset=utf-8; method=" + method + "\n" +
           (name.empty() ? "" : "Content-Disposition: attachment; filename=\"" + name + "\"\n") + "\n" + ics +
           "\n--b--\n";
}

// A missing field reads as 0. The length is tested first because BE32Text gives an empty text for
// other sizes, and stoul throws on that.
uint32_t BE32Of(const std::string& v) { return v.size() == 4 ? uint32_t(std::stoul(BE32Text(v))) : 0; }

// Writes stored seconds in the form the scripts use, for example "20240710T090000", so a failure
// shows two readable times and not two large numbers.
std::string Stamp(uint32_t t) {
    ZPDateTimeRec r;
    ZPSecondsToDate(ZPSeconds(t), &r);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", r.year, r.month, r.day, r.hour, r.minute, r.second);
    return buf;
}

// A server-zone time "YYYYMMDDTHHMMSS" as the decimal seconds of a record.
std::string Secs(const char* basic) {
    ZPDateTimeRec r{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The widths split the digits, as there are no separators to stop at: "20240710T090000" gives
    // 2024, 7, 10, 9, 0, 0.
    sscanf(basic, "%4d%2d%2dT%2d%2d%2d", &y, &mo, &d, &h, &mi, &sec);
    r = ZPDateTimeRec{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(sec), 0};
    ZPSeconds t = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &t)) << basic;
    return std::to_string(t);
}

// The recurrence kind of each rule python3-icalendar writes.
uint32_t KindOfRule(const std::string& rule) {
    static const std::map<std::string, uint32_t> kinds = {
        {"FREQ=DAILY;COUNT=10", 1},           {"FREQ=WEEKLY;COUNT=5;INTERVAL=2", 7},
        {"FREQ=WEEKLY;COUNT=12;BYDAY=MO,TU,WE,TH,FR", 5}, {"FREQ=MONTHLY;COUNT=4", 3},
        {"FREQ=YEARLY;COUNT=3", 4},           {"FREQ=DAILY;COUNT=7;INTERVAL=3", 11},
    };
    // The text has to match in full, including the order of its parts. A rule that isn't listed
    // gives 0, and the caller fails on that with the rule in its message.
    auto it = kinds.find(rule);
    return it == kinds.end() ? 0 : it->second;
}

std::string StoredCalendarText(CoreStore& store, int64_t id) {
    std::string text;
    const std::string v = store.GetField(id, 1160, -1).value_or(CoreField{}).value;
    // On unreadable data the check fails with the size of the field, and the empty text then fails
    // the searches of the caller too.
    EXPECT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(v.data()), v.size(), &text)) << v.size();
    return text;
}

// The calendar fields of one filed item against what icalendar read; reply/cancel by the method.
void CheckItemFields(CoreStore& store, int64_t id, const IcalEvent& e, const std::string& method) {
    auto number = [&](uint16_t f, int32_t index = -1) {
        std::optional<CoreField> v = store.GetField(id, f, index);
        return v ? BE32Of(v->value) : 0u;
    };
    // Collects each field of one id whatever its index, so that a second value which should not be
    // there is seen; number() would find only the one it asks for.
    auto all = [&](uint16_t f) {
        std::vector<uint32_t> out;
        for (const CoreField& x : store.Fields(id))
            if (x.id == f) out.push_back(BE32Of(x.value));
        return out;
    };
    // The stored times are in the server's zone, while the calendar text kept in field 1160 has
    // the same times in UTC. Both are compared, so an error in the zone conversion can't hide.
    EXPECT_EQ(Stamp(number(1001)), e.v.at("start"));
    EXPECT_EQ(Stamp(number(8032)), e.v.at("end"));
    const std::string text = StoredCalendarText(store, id);
    EXPECT_NE(text.find("DTSTART:" + e.v.at("startutc")), std::string::npos) << text;
    EXPECT_NE(text.find("DTEND:" + e.v.at("endutc")), std::string::npos) << text;
    EXPECT_NE(text.find("METHOD:" + method), std::string::npos) << text;
    if (e.v.at("rule") == "-") {
        EXPECT_TRUE(all(1007).empty());
    } else {
        ASSERT_NE(KindOfRule(e.v.at("rule")), 0u) << e.v.at("rule");
        // Compared as a list, which also says that there is exactly one recurrence value.
        EXPECT_EQ(all(1007), std::vector<uint32_t>{KindOfRule(e.v.at("rule"))}) << e.v.at("rule");
    }
    // Exception dates after the recurrence id, each once.
    std::vector<std::string> dates, want = e.exdates;
    // The occurrence that a changed event replaces is stored in front of the exception dates, so
    // it is put first here as well.
    if (e.v.at("recurid") != "-") want.insert(want.begin(), e.v.at("recurid"));
    // The first value has index -1 and the others count from 1. One index more than wanted is
    // tried: with two dates the loop asks for -1, 1 and 2, and a hit at 2 would make the lists
    // differ.
    for (int32_t i = 0; i < int32_t(want.size()) + 1; ++i)
        if (std::optional<CoreField> f = store.GetField(id, 1066, i == 0 ? -1 : i)) dates.push_back(Stamp(BE32Of(f->value)));
    EXPECT_EQ(dates, want);
    EXPECT_EQ(number(1022), uint32_t(want.size()));
    EXPECT_EQ(number(1164), method == "CANCEL" ? 1u : 0u);
    if (method == "REPLY") {
        EXPECT_EQ(all(1163).size(), std::min<size_t>(e.answers.size(), 1));  // one field on the stand-in
        // The single field holds the answer written last, so with several participants the last
        // one is expected.
        if (!e.answers.empty()) EXPECT_EQ(number(1163), e.answers.back());
    } else {
        EXPECT_TRUE(all(1163).empty());
    }
}

// Invitations, replies, cancellations and published events written by python3-icalendar, single
// and recurring with exception dates and moved or cancelled occurrences, become calendar items on
// the core server: below 10.0 every event is an item attached to the message, from 10.0 on the
// message itself is the first event's item. Subjects, times in the server zone (as zoneinfo
// converts them), organisers, attendees, resources, answers, recurrence kinds and exceptions are
// what icalendar reads; each item written back by the calendar writer reads in icalendar with the
// same subject, times, rule and exception dates.
TEST_F(RfcdMIMECore, IcalendarInvitationsBecomeItemsAsIcalendarReadsThem) {
    // Each version is run with a different zone, so the two ways of delivery and the two
    // conversions are covered with one set of calendars.
    for (const bool version10 : {false, true}) {
        const char* zone = version10 ? "America/New_York" : "Europe/Berlin";
        SCOPED_TRACE(zone);
        // Placed in the loop body, so the old version and zone are back before the next round
        // installs its own.
        CalendarServerScope server(version10, zone);
        const std::string dir = scratch.path() + "/ical-" + (version10 ? "10" : "9");
        std::filesystem::create_directories(dir);
        ASSERT_EQ(std::system(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_items.py " + dir + " " + zone).c_str()), 0);
        const std::vector<IcalFile> files = ReadIcalExpect(dir + "/expect.txt");
        ASSERT_EQ(files.size(), 35u);
        // Counted so that the minimums at the end can show that series, exceptions and write-backs
        // really took part.
        size_t events = 0, series = 0, exceptions = 0, writtenBack = 0;
        for (const IcalFile& f : files) {
            SCOPED_TRACE(f.name);
            std::ifstream in(dir + "/" + f.name, std::ios::binary);
            const std::string ics((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            int64_t id = 0;
            unsigned attachments = 0;
            ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CalendarMessage(ics, f.method, ""), &id, &attachments));
            const std::vector<CoreObject> kids = store.Children(id);
            // From 10.0 on the first event takes the message itself, so there is one child less
            // than there are events; below, the two numbers are equal.
            const size_t onMessage = version10 ? 1 : 0;
            ASSERT_EQ(kids.size() + onMessage, f.events.size());
            EXPECT_EQ(attachments, kids.size());
            for (size_t i = 0; i < f.events.size(); ++i) {
                SCOPED_TRACE(i);
                const IcalEvent& e = f.events[i];
                events++;
                series += e.v.at("rule") != "-";
                exceptions += e.v.at("recurid") != "-";
                const std::string summary = FromHexField(e.v.at("summary"));
                // The form id checked here is a two-byte field. Two zero bytes are put in front so
                // that the four-byte reader can take it: 00 A1 becomes 00 00 00 A1, which is 161.
                if (i < onMessage) {
                    // The message is the item: its form, subject, times and resources.
                    EXPECT_EQ(BE32Of(std::string(2, '\0') + store.GetField(id, 8121, -1).value_or(CoreField{}).value), 161u);
                    EXPECT_EQ(store.Children(301).back().name, summary);
                    // On the message, field 1002 holds the length of the event in seconds, so it
                    // must equal the end minus the start.
                    EXPECT_EQ(BE32Of(store.GetField(id, 1002, -1).value_or(CoreField{}).value),
                              BE32Of(store.GetField(id, 8032, -1).value_or(CoreField{}).value) -
                                  BE32Of(store.GetField(id, 1001, -1).value_or(CoreField{}).value));
                    ASSERT_NO_FATAL_FAILURE(CheckItemFields(store, id, e, f.method));
                    std::vector<std::string> copies;
                    // Kind 5 marks the resources among the recipients; the demo user and other
                    // recipients of the message are left out of the count.
                    for (const CoreRecipient& r : store.Recipients(id))
                        if (r.kind == 5) copies.push_back(r.address);
                    ASSERT_EQ(copies.size(), e.resources.size());
                    for (size_t k = 0; k < copies.size(); ++k)
                        EXPECT_NE(copies[k].find("room4@example.org"), std::string::npos) << copies[k];
                    // The message item is done at this point; the write-back further down is for
                    // attached items only.
                    continue;
                }
                // Skips the event that went to the message: with onMessage 1, event 1 is child 0.
                const CoreObject& kid = kids[i - onMessage];
                EXPECT_EQ(kid.type, 4);
                EXPECT_EQ(kid.name, summary);
                ASSERT_NO_FATAL_FAILURE(CheckItemFields(store, kid.id, e, f.method));
                // The organiser, the people and the rooms, each with the gateway's account name.
                EXPECT_EQ(store.GetField(kid.id, 1002, -1).value_or(CoreField{}).value,
                          FromHexField(e.v.at("organizer")) + ",zaruvevu");
                std::vector<std::string> people, rooms;
                for (const CoreRecipient& r : store.Recipients(kid.id))
                    (r.kind == 5 ? rooms : people).push_back(r.address);
                std::vector<std::string> wantPeople, wantRooms;
                for (const std::string& p : e.people) wantPeople.push_back(p + ",zaruvevu");
                for (const std::string& p : e.resources) wantRooms.push_back(p + ",zaruvevu");
                EXPECT_EQ(people, wantPeople);
                EXPECT_EQ(rooms, wantRooms);

                // Written back by the calendar writer from the item's fields.
                MLItem m;
                m.FormID = 161;
                // The writer takes the subject as a text with a length byte in front, so "First"
                // is a 5 and five letters. One byte can't count past 255, hence the limit in both
                // places.
                std::string p(1, char(std::min<size_t>(summary.size(), 255)));
                p += summary.substr(0, 255);
                ASSERT_EQ(MLItem::SetFieldData(&m, 9, 0, p.data(), p.size()), 1);
                for (const CoreField& x : store.Fields(kid.id)) {
                    if (x.id == 1160) {
                        ASSERT_EQ(MLItem::SetFieldData(&m, 1160, 122, x.value.data(), x.value.size()), 1);
                    } else if (x.kind == 14 && x.value.size() == 4) {
                        if (x.id == 1066) MLItem::SetFieldLong(&m, 1066, int32_t(BE32Of(x.value)));
                        else MLItem::SetFieldLong(&m, x.id, int32_t(BE32Of(x.value)));
                    }
                }
                // The stand-in keeps the organiser where the duration was; the writer takes the
                // end from the duration.
                MLItem::SetFieldLong(&m, 1002, int32_t(BE32Of(store.GetField(kid.id, 8032, -1)->value) -
                                                       BE32Of(store.GetField(kid.id, 1001, -1)->value)));
                ZPHandle h = ZPNewHandle(0);
                VCalItemContext ctx;
                ctx.domain = "demo.example";
                ASSERT_TRUE(CalendarObjToVCalendar(h, &m, nullptr, nullptr, nullptr, 0, 0, nullptr, ctx));
                const std::string written(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
                ZPUnlockHandle(h);
                ZPDisposeHandle(h);
                // The index in the name keeps the events of one calendar from overwriting each
                // other's file.
                const std::string back = dir + "/back-" + std::to_string(i) + "-" + f.name;
                std::ofstream(back, std::ios::binary) << written;
                FILE* rp = popen(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_readback.py " + back).c_str(), "r");
                ASSERT_NE(rp, nullptr);
                std::map<std::string, std::string> read;
                char buf[8192];
                while (fgets(buf, sizeof buf, rp)) {
                    std::string l(buf);
                    if (!l.empty() && l.back() == '\n') l.pop_back();
                    const size_t tab = l.find('\t');
                    if (tab != std::string::npos) read[l.substr(0, tab)] = l.substr(tab + 1);
                }
                ASSERT_EQ(pclose(rp), 0) << written;
                EXPECT_EQ(FromHexField(read["summary"]), summary) << written;
                EXPECT_EQ(read["start"], e.v.at("startutc")) << written;
                EXPECT_EQ(read["end"], e.v.at("endutc")) << written;
                // The writer makes up the UID when the item is given without its original ids, so
                // only its beginning can be compared.
                EXPECT_EQ(read["uid"].substr(0, 5), "item-") << written;
                // Only the part before the first semicolon is compared: of "FREQ=DAILY;COUNT=10"
                // that is "FREQ=DAILY". The writer may state the end of the series in another way
                // than the count.
                if (e.v.at("rule") != "-")
                    EXPECT_EQ(read["rule"].substr(0, read["rule"].find(';')), e.v.at("rule").substr(0, e.v.at("rule").find(';')))
                        << written;
                writtenBack++;
            }
        }
        EXPECT_GE(events, 45u);
        EXPECT_GE(series, 20u);
        EXPECT_GE(exceptions, 8u);
        // The first event of each calendar is on the message in the 10.0 round and is not written
        // back, so fewer are required there.
        EXPECT_GE(writtenBack, version10 ? 10u : 45u);
    }
}

// The cases of one calendar part each, below 10.0 (every component an item of its own) in UTC.
TEST_F(RfcdMIMECore, CalendarPartCases) {
    CalendarServerScope server(false, "UTC");
    const std::string ev = "BEGIN:VCALENDAR\nVERSION:2.0\nMETHOD:REQUEST\n";
    // Left open on purpose: each case adds its own lines and then the END:VEVENT.
    const std::string one = "BEGIN:VEVENT\nUID:u1\nSUMMARY:First\nDTSTART:20240710T090000Z\nDTEND:20240710T100000Z\n";
    struct Want {
        uint16_t type;       // of the attachment
        std::string name;    // its name
        // Three uses: 0 checks no field, an id with an empty value says that the field must be
        // absent, and an id with a value says that it must match.
        uint16_t field = 0;  // a field of it and its value (numbers as decimal text), "" none
        std::string value{};
    };
    struct Case {
        const char* label;
        std::string ics, fileName;
        std::vector<Want> kids;
    };
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    // Some values worked out: five daily events from 10 July end on 14 July, which is what field
    // 1004 holds; an alarm of 15 minutes is 900 seconds in 1005, one of 5 minutes 300. The order
    // of the children matters too: the data of ATTACH lines comes before its event, and further
    // tasks come after the events, so One, Two and the event Three are filed as One, Three, Two.
    const Case cases[] = {
        {"a calendar that does not parse stays a file of its text", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR\n", "",
         {{6, "event.ics"}}},
        {"named after the part", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR\n", "inv.ics", {{6, "inv.ics"}}},
        {"an event", ev + one + "END:VEVENT\nEND:VCALENDAR\n", "", {{4, "First", 1007, ""}}},
        {"every further event is an item of its own, with only its own fields",
         ev + one + "RRULE:FREQ=DAILY;COUNT=5\nEND:VEVENT\nBEGIN:VEVENT\nUID:u2\nSUMMARY:Second\nDTSTART:20240711T090000Z\n"
                    "END:VEVENT\nEND:VCALENDAR\n",
         "", {{4, "First", 1004, Secs("20240714T090000")}, {4, "Second", 1007, ""}}},
        {"an event going on after its alarm is one item",
         ev + one + "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nEND:VALARM\nLOCATION:Room\nEND:VEVENT\nEND:VCALENDAR\n", "",
         {{4, "First", 1005, "900"}}},
        {"a task", ev + "BEGIN:VTODO\nUID:t\nSUMMARY:Do\nDUE:20240712T090000Z\nSTATUS:IN-PROCESS\nEND:VTODO\nEND:VCALENDAR\n",
         "", {{4, "Do", 1012, "2"}}},
        {"every task is an item of its own",
         ev + "BEGIN:VTODO\nUID:t1\nSUMMARY:One\nSTATUS:COMPLETED\nEND:VTODO\nBEGIN:VTODO\nUID:t2\nSUMMARY:Two\n"
              "END:VTODO\nEND:VCALENDAR\n",
         "", {{4, "One", 1012, "1"}, {4, "Two", 1012, "0"}}},
        {"a task's alarm stays its own",
         ev + "BEGIN:VTODO\nUID:t1\nSUMMARY:One\nDTSTART:20240712T090000Z\nBEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT5M\n"
              "END:VALARM\nEND:VTODO\nBEGIN:VTODO\nUID:t2\nSUMMARY:Two\nDTSTART:20240712T090000Z\nEND:VTODO\n"
              "BEGIN:VEVENT\nUID:e\nSUMMARY:Three\nDTSTART:20240712T090000Z\nEND:VEVENT\nEND:VCALENDAR\n",
         "", {{4, "One", 1005, "300"}, {4, "Three", 1005, ""}, {4, "Two", 1005, ""}}},
        {"a location's line break is a blank",
         ev + one + "LOCATION:Room\\n4\nEND:VEVENT\nEND:VCALENDAR\n", "", {{4, "First", 1009, "Room 4"}}},
        {"a long location", ev + one + "LOCATION:" + std::string(300, 'x') + "\nEND:VEVENT\nEND:VCALENDAR\n", "",
         {{4, "First", 1009, std::string(300, 'x')}}},
        {"ATTACH data and a link", ev + one + "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=image/png;X-FILENAME=dot.png:" + png +
                                       "\nATTACH;VALUE=URI:https://example.org/agenda\nEND:VEVENT\nEND:VCALENDAR\n",
         "", {{6, "dot.png"}, {17, "attach.txt", 8012, std::string("https://example.org/agenda") + '\0'}, {4, "First"}}},
        {"ATTACH that is not base64 keeps what decodes",
         ev + one + "ATTACH;ENCODING=BASE64;X-FILENAME=x.bin:***\nEND:VEVENT\nEND:VCALENDAR\n", "",
         {{6, "x.bin"}, {4, "First"}}},
        {"a counter proposal is an item without attendees",
         "BEGIN:VCALENDAR\nMETHOD:COUNTER\n" + one + "ATTENDEE:mailto:a@example.org\nEND:VEVENT\nEND:VCALENDAR\n", "",
         {{4, "First", 1160, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CalendarMessage(c.ics, "REQUEST", c.fileName), &id));
        const std::vector<CoreObject> kids = store.Children(id);
        ASSERT_EQ(kids.size(), c.kids.size());
        for (size_t i = 0; i < kids.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(kids[i].type, c.kids[i].type);
            EXPECT_EQ(kids[i].name, c.kids[i].name);
            if (!c.kids[i].field) continue;
            std::optional<CoreField> f = store.GetField(kids[i].id, c.kids[i].field, -1);
            // The check for absence matters where several items come from one part: a rule or an
            // alarm of the first must not be carried over to the next.
            if (c.kids[i].value.empty()) {
                EXPECT_FALSE(f) << c.kids[i].field;
                continue;
            }
            ASSERT_TRUE(f) << c.kids[i].field;
            // Numbers are compared as decimal text and other fields as they are; the kind of the
            // stored field decides which.
            EXPECT_EQ(f->kind == 14 ? BE32Text(f->value) : f->value, c.kids[i].value);
        }
        // A calendar that can't be used must not lose anything, so the file is compared with the
        // whole text that was sent, each LF turned into CR LF as the transfer decoder does for
        // attachments.
        if (c.kids[0].type == 6 && c.kids.size() == 1) {  // the text as it came, its lines ended by CR LF
            std::string crlf;
            for (char ch : c.ics) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
            EXPECT_EQ(store.Data(kids[0].id, 12).value_or(""), crlf);
        }
    }
}

// A reply to an invitation of this system carries the ids its UID names; an alternative calendar
// on a 10.0 server makes the message the item with the DESCRIPTION as its body.
TEST_F(RfcdMIMECore, CalendarReplyIdsAndAlternativeBody) {
    CalendarServerScope server(true, "UTC");
    const std::string reply = "BEGIN:VCALENDAR\nMETHOD:REPLY\nBEGIN:VEVENT\n"
                              "UID:mg.0000000a0000000b0000000c0000000d.2f@demo.example\nDTSTART:20240710T090000Z\n"
                              "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.org\nATTENDEE;PARTSTAT=DECLINED:mailto:bo@example.org\n"
                              "END:VEVENT\nEND:VCALENDAR\n";
    int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CalendarMessage(reply, "REPLY", ""), &id));
    // On a 10.0 server the reply is the message itself, so no item is attached and the fields are
    // read from the message.
    EXPECT_TRUE(store.Children(id).empty());
    // The number after the dot in the UID is hexadecimal: 2f is 47.
    EXPECT_EQ(BE32Text(store.GetField(id, 1162, -1).value_or(CoreField{}).value), "47");
    // Two participants answered, and the field holds the address of the later one.
    EXPECT_EQ(store.GetField(id, 1161, -1).value_or(CoreField{}).value, "bo@example.org");
    // The thread the reply belongs to: the thread id of the UID.
    EXPECT_EQ(store.GetField(id, 38, -1).value_or(CoreField{}).value, std::string("\0\0\0\x0c\0\0\0\x0d", 8));

    const std::string invite = "From: org@example.org\nTo: demo@demo.example\nSubject: Invitation\nMIME-Version: 1.0\n"
                               "Content-Type: multipart/alternative; boundary=\"a\"\n\n--a\nContent-Type: text/plain\n\n"
                               "Plain words.\n--a\nContent-Type: text/html\n\n<p>HTML words</p>\n--a\n"
                               "Content-Type: text/calendar; method=REQUEST; charset=utf-8\n\nBEGIN:VCALENDAR\nMETHOD:REQUEST\n"
                               "BEGIN:VEVENT\nUID:x\nSUMMARY:Planning\nDTSTART:20240710T090000Z\nDESCRIPTION:Agenda\\nfirst item\n"
                               "END:VEVENT\nEND:VCALENDAR\n--a--\n";
    ASSERT_NO_FATAL_FAILURE(FileThroughMIME(invite, &id));
    // The plain and HTML alternatives may leave other children, but none of type 4, since the
    // message is already the item.
    for (const CoreObject& k : store.Children(id)) EXPECT_NE(k.type, 4) << "no item beside the message";
    EXPECT_EQ(store.Children(301).back().name, "Planning");
    const std::string body = store.Data(id, 6).value_or("");
    EXPECT_NE(body.find("Agenda"), std::string::npos) << body;
    // The plain alternative was fed before the calendar, so its text has to be replaced by the
    // DESCRIPTION and not just followed by it.
    EXPECT_EQ(body.find("Plain words"), std::string::npos) << body;
    // An absent value and an empty one are treated alike here; what matters is that no HTML text
    // stays beside the new body.
    EXPECT_EQ(store.Data(id, 70).value_or(""), "");
}

// Where the item goes: the message itself from 10.0 on for a text/calendar part, an inline
// application/ics part or a message whose form names a calendar; an item attached to the message
// below 10.0, for an application/ics attachment, and for a message of another form.
TEST_F(RfcdMIMECore, CalendarDeliveryChoice) {
    // One attendee of each sort: a room, one of an unknown kind and a person. They end up in
    // different places, so the recipients show more than the item's position.
    const std::string ics = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:c\nSUMMARY:Choice\n"
                            "DTSTART:20240710T090000Z\nATTENDEE;CUTYPE=ROOM:mailto:r1@example.org\n"
                            "ATTENDEE;CUTYPE=X-SOMETHING:mailto:x@example.org\nATTENDEE:mailto:p@example.org\n"
                            "END:VEVENT\nEND:VCALENDAR\n";
    struct Case {
        const char* label;
        bool version10;
        std::string headers;  // of the part
        std::string formHeader;
        bool onMessage;
    };
    const Case cases[] = {
        {"text/calendar, 10.0", true, "Content-Type: text/calendar; method=REQUEST\n", "", true},
        {"text/calendar, below 10.0", false, "Content-Type: text/calendar; method=REQUEST\n", "", false},
        {"application/ics inline", true, "Content-Type: application/ics\nContent-Disposition: inline\n", "", true},
        {"application/ics attached", true, "Content-Type: application/ics\nContent-Disposition: attachment\n", "", false},
        {"application/ics, no disposition", true, "Content-Type: application/ics\n", "", false},
        {"application/ics in a calendar form", true, "Content-Type: application/ics\n", "X-MG-Form-ID: 161\n", true},
        {"a message of another form", true, "Content-Type: text/calendar; method=REQUEST\n", "X-MG-Form-ID: 77\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CalendarServerScope server(c.version10, "UTC");
        const std::string m = "From: org@example.org\nTo: demo@demo.example\nSubject: Choice\n" + c.formHeader +
                              "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                              "Content-Type: text/plain\n\nWords.\n--b\n" + c.headers + "\n" + ics + "--b--\n";
        int64_t id = 0;
        // The form line is an "X-MG-" field, which counts only from an authenticated sender, so
        // the cases that have one are fed with 1.
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(m, &id, nullptr, c.formHeader.empty() ? 0 : 1));
        const std::vector<CoreObject> kids = store.Children(id);
        std::vector<CoreRecipient> copies;
        // The item is the message unless the calendar was attached; the checks after the branches
        // then work for both.
        int64_t item = id;
        if (c.onMessage) {
            EXPECT_TRUE(kids.empty());
            // Form 161 as two bytes, 00 A1. The explicit length keeps the leading zero byte.
            EXPECT_EQ(store.GetField(id, 8121, -1).value_or(CoreField{}).value, std::string("\0\xa1", 2));
            for (const CoreRecipient& r : store.Recipients(id))
                if (r.kind == 5) copies.push_back(r);
        } else {
            ASSERT_EQ(kids.size(), 1u);
            EXPECT_EQ(kids[0].type, 4);
            item = kids[0].id;
            std::vector<std::string> people;
            for (const CoreRecipient& r : store.Recipients(item))
                if (r.kind == 5) copies.push_back(r);
                else people.push_back(r.address);
            // The attendee of an unknown kind is dropped.
            EXPECT_EQ(people, std::vector<std::string>{"p@example.org,zaruvevu"});
        }
        // Just the room, in both ways of delivery; on the message its address may stand among
        // other text, so it is searched for.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(copies[0].address.find("r1@example.org"), std::string::npos) << copies[0].address;
        EXPECT_EQ(BE32Text(store.GetField(item, 1001, -1).value_or(CoreField{}).value), Secs("20240710T090000"));
    }
}

// The test calendars that python3-icalendar installs become one item per event, each with the
// summary and the start (in the server zone, as zoneinfo converts it) that icalendar reads.
TEST_F(RfcdMIMECore, InstalledIcalendarCalendarsBecomeItems) {
    // Two zones, so that a time taken over without conversion can't be right in both rounds. One
    // of them has summer time and the other hasn't.
    for (const char* zone : {"Europe/Berlin", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        CalendarServerScope server(false, zone);
        FILE* p = popen(("/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_installed_items.py " + std::string(zone)).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string table;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) table.append(buf, n);
        ASSERT_EQ(pclose(p), 0);
        std::istringstream lines(table);
        int files = 0, events = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream l(line);
            std::string key, path, method;
            size_t count = 0;
            // The reads stop at the first that fails, and a line of another sort fails on its key.
            // Either means that the count of the file before was wrong, and the test ends with the
            // line in its message.
            ASSERT_TRUE(bool(l >> key >> path >> method >> count) && key == "file") << line;
            SCOPED_TRACE(path);
            std::vector<std::pair<std::string, std::string>> want;
            // The count is tested before getline, so the loop doesn't take the "file" line of the
            // next calendar.
            for (size_t i = 0; i < count && std::getline(lines, line); ++i) {
                std::istringstream e(line);
                std::string k, summary, start;
                e >> k >> summary >> start;
                want.emplace_back(FromHexField(summary), start);
            }
            std::ifstream in(path, std::ios::binary);
            const std::string ics((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            int64_t id = 0;
            ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CalendarMessage(ics, method, ""), &id));
            const std::vector<CoreObject> kids = store.Children(id);
            ASSERT_EQ(kids.size(), want.size());
            for (size_t i = 0; i < kids.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(kids[i].type, 4);
                // The name of an object holds at most 255 bytes, so a longer summary is cut the
                // same way before the comparison. A "-" means that the event has no summary, or
                // below no start, and nothing is compared.
                if (want[i].first != "-") EXPECT_EQ(kids[i].name, want[i].first.substr(0, 255));
                if (want[i].second != "-")
                    EXPECT_EQ(Stamp(BE32Of(store.GetField(kids[i].id, 1001, -1).value_or(CoreField{}).value)), want[i].second);
                events++;
            }
            files++;
        }
        // The minimums fail the test if the installed package has no calendars or the script finds
        // none.
        EXPECT_GE(files, 8);
        EXPECT_GE(events, 11);
    }
}

// Hostile calendars: each still makes what it can, the rest of its records left out.
TEST_F(RfcdMIMECore, CalendarPartBadInput) {
    CalendarServerScope server(false, "UTC");
    const std::string head = "BEGIN:VCALENDAR\nMETHOD:PUBLISH\n";
    const std::string start = "DTSTART:20240710T090000Z\n";
    // Makes a complete event whose summary is its UID with an "S" in front, so items of different
    // events can be told apart.
    auto event = [](const std::string& uid, const std::string& lines) {
        return "BEGIN:VEVENT\nUID:" + uid + "\nSUMMARY:S" + uid + "\n" + lines + "END:VEVENT\n";
    };
    struct Case {
        const char* label;
        std::string ics;
        size_t items;
        std::map<uint16_t, std::string> fields;  // of the first item: numbers as decimal text, "" no number
    };
    std::string many = head;
    // A thousand events with one UID give 2 items and the 150 with their own UIDs give one each,
    // hence the 152 expected below.
    for (int i = 0; i < 1000; ++i) many += event("same", start);
    for (int i = 0; i < 150; ++i) many += event(std::to_string(i), start);
    many += "END:VCALENDAR\n";
    // What the limits do: a count of a billion days runs past the largest stored time, so the end
    // of the series is held at kZPStored32Max. Starts in 1850 and 2100 don't fit the stored form
    // and are left out, as are ends that can't be worked out, but the item itself is still made.
    // An empty fields map checks only that the item exists.
    const Case cases[] = {
        {"a summary of 100,000 bytes on one line",
         head + "BEGIN:VEVENT\nUID:x\nSUMMARY:" + std::string(100000, 'y') + "\n" + start + "END:VEVENT\nEND:VCALENDAR\n", 1,
         {{1001, Secs("20240710T090000")}}},
        {"parameters without values", head + event("p", "DTSTART;TZID;X-A=:20240710T090000Z\nATTENDEE;CN;ROLE:mailto:a@b.example\n") +
                                          "END:VCALENDAR\n", 1, {{1001, Secs("20240710T090000")}}},
        // The parser keeps the first event and one copy split off beside it, then drops the copies.
        {"1,000 copies of one event and 150 others", many, 152, {{1001, Secs("20240710T090000")}}},
        {"a count of a billion", head + event("c", start + "RRULE:FREQ=DAILY;COUNT=1000000000\n") + "END:VCALENDAR\n", 1,
         {{1007, "1"}, {1004, std::to_string(kZPStored32Max)}}},
        {"every kind of BYDAY", head + event("b", start + "RRULE:FREQ=WEEKLY;BYDAY=-1SU,+1MO,10TU,WE,th,5FR,-SA\n") + "END:VCALENDAR\n", 1,
         {{1007, "12"}}},
        {"a duration of minus nothing", head + event("d", start + "DURATION:-P0D\n") + "END:VCALENDAR\n", 1, {{8032, ""}, {1002, ""}}},
        {"a duration of 99999 weeks", head + event("w", start + "DURATION:P99999W\n") + "END:VCALENDAR\n", 1, {{8032, ""}}},
        {"a start in 1850", head + event("o", "DTSTART:18500101T090000Z\nDTEND:18500101T100000Z\n") + "END:VCALENDAR\n", 1,
         {{1001, ""}, {8032, ""}}},
        {"a start in 2100", head + event("n", "DTSTART:21000101T090000Z\n") + "END:VCALENDAR\n", 1, {{1001, ""}}},
        {"a zone without rules", head + "BEGIN:VTIMEZONE\nTZID:Nowhere\nEND:VTIMEZONE\n" +
                                     event("z", "DTSTART;TZID=Nowhere:20240710T090000\n") + "END:VCALENDAR\n", 1, {}},
        {"END without BEGIN", head + event("e", start) + "END:VTODO\nEND:VCALENDAR\n", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int64_t id = 0;
        ASSERT_NO_FATAL_FAILURE(FileThroughMIME(CalendarMessage(c.ics, "PUBLISH", ""), &id));
        const std::vector<CoreObject> kids = store.Children(id);
        ASSERT_EQ(kids.size(), c.items);
        if (kids.empty()) continue;
        EXPECT_EQ(kids[0].type, 4);
        // Each listed field is checked on the first item alone; the number of items is covered by
        // the size check above.
        for (const auto& [field, value] : c.fields) {
            std::optional<CoreField> f = store.GetField(kids[0].id, field, -1);
            if (value.empty()) {
                // No number: the stand-in keeps the item's subject in field 1001 too.
                EXPECT_TRUE(!f || f->kind != 14) << field;
            } else {
                // An ASSERT, because the value is read through the optional in the next line.
                ASSERT_TRUE(f) << field;
                EXPECT_EQ(BE32Text(f->value), value) << field;
            }
        }
    }
}

}  // namespace
