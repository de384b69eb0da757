// The files of a message on the core-server stand-in, handed to the MIME encoder by the shared
// walk that POP3 and IMAP4 use: every message of the demo mailbox carries exactly the files the
// store holds below it, each part decodes to the stored data fork, and the message stays the
// current object whatever happens to an attachment. The renderer built on them expands the
// address-book lists among a message's recipients.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "inet_core_fixture.h"
#include "inetcli/field_value.h"
#include "mime/immime.h"
#include "mime/message_files.h"
#include "mime/message_render.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"
#include "zp/zp_tz.h"
#include "data/object_types.h"
#include "zp/zp_codepage.h"

namespace {

std::string Sha(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    static const char* h = "0123456789abcdef";
    std::string r;
    for (unsigned char c : d) {
        r.push_back(h[c >> 4]);
        r.push_back(h[c & 15]);
    }
    return r;
}

class MessageFilesTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        SetInetMsgServerZone(kZPTZUTC);
        cfgSource.values[{80, 1001}] = "demo.example";
        CRecordDataStore* rows = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDemoInbox(s, &box, &rows));
        for (int32_t i = 0; i < rows->RowCount(); i++)
            if (MLItem* m = rows->GetItem(i); m && m->ObjType == kObjTypeMessage) items.push_back(*m);
        ASSERT_GE(items.size(), 5u);
    }
    void TearDown() override {
        (void)ControlLine(control, "fail 310 0");
        box = nullptr;
        session_.reset();
        NameMapClear();
        SetInetMsgServerZone(0);
        CoreFixture::TearDown();
    }

    static std::string Subject(const MLItem& row) {
        const uint8_t* nm = MLItem::GetFieldPtr(&row, 8010);
        return nm ? std::string(reinterpret_cast<const char*>(nm + 1), nm[0]) : std::string();
    }

    // Opens the message of `row`, writes it with its files; the text, or a failure (status 0 on
    // success). files gets the walk's count; current the ObjID current after the walk.
    int32_t Write(const MLItem& row, std::string* text, size_t* files, int16_t* message, int16_t* current) {
        if (int32_t r = s.OpenObject(box->ObjID, int16_t(row.Index), false)) return r;
        if (int32_t r = s.WaitForObject(-1)) return r;
        *message = s.GetCurrentObjID();
        std::string body;
        std::vector<uint8_t> buf(700);
        uint64_t n = buf.size();
        for (int32_t rc = s.ReadObjectDataFresh(6, buf.data(), &n, 1); rc == 0;
             n = buf.size(), rc = s.ReadObjectData(6, buf.data(), &n, 1))
            body.append(reinterpret_cast<char*>(buf.data()), n);
        auto e = NewMIMEEncoder();
        LineSink sink;
        int32_t r = e->IInetMsg(&sink, int16_t(kCPUTF8));
        const MLItem* self = s.GetObjectItem(-1);
        int32_t sizes[3] = {0, int32_t(body.size()), 0};
        if (r == 0) r = e->AcceptInetCliMessage(self ? self : &row, s.GetObjectHeader(-1), sizes, nullptr, 1);
        CMessageFiles walk;
        if (r == 0) r = walk.Announce(&s, e.get());
        // The body is read again after the walk: the message must still be the current object.
        std::string again;
        n = buf.size();
        for (int32_t rc = s.ReadObjectDataFresh(6, buf.data(), &n, 1); r == 0 && rc == 0;
             n = buf.size(), rc = s.ReadObjectData(6, buf.data(), &n, 1))
            again.append(reinterpret_cast<char*>(buf.data()), n);
        EXPECT_EQ(again, r == 0 ? body : again) << Subject(row);
        if (r == 0 && !body.empty()) r = e->AcceptInetCliData(6, body.data(), body.size());
        if (r == 0) r = walk.Write(&s, e.get());
        if (r == 0) r = e->EndInetCliData();
        *files = walk.Count();
        *current = s.GetCurrentObjID();
        *text = sink.text;
        s.CloseObjectRequest(-1);
        return r;
    }

    TestConfig cfgSource;
    // The session gives its connection back before the fixture stops the core server and the
    // pool; a member destroyed after the tear-down would leave it, and its open mailbox, behind.
    std::unique_ptr<GatewaySession> session_ = std::make_unique<GatewaySession>();
    GatewaySession& s = *session_;
    CInetObject* box = nullptr;
    std::vector<MLItem> items;
};

// Every message: the files the store holds below it, as parts whose decoded data is the stored
// data fork (checked by Python's email package), the text still in the message.
TEST_F(MessageFilesTest, EveryMessageCarriesTheStoredFiles) {
    TempDir dir;
    std::string paths;
    std::vector<std::string> want;
    for (const MLItem& row : items) {
        std::string text;
        size_t files = 0;
        int16_t message = -1, current = -1;
        ASSERT_EQ(Write(row, &text, &files, &message, &current), 0) << Subject(row);
        EXPECT_EQ(current, message) << Subject(row);
        // What the store holds below the message (found by its name in the demo mailbox), read
        // from the store itself.
        std::map<std::string, std::string> stored;
        int64_t id = 0;
        for (const CoreObject& m : store.Children(store.Link(300, "folder:1").value_or(0)))
            if (m.name == Subject(row)) id = m.id;
        ASSERT_NE(id, 0) << Subject(row);
        for (const CoreObject& c : store.Children(id))
            if (c.type == 6) stored[c.name] = store.Data(c.id, 12).value_or("");
        EXPECT_EQ(files, stored.size()) << Subject(row);
        std::string line;
        for (auto& [name, data] : stored) line += (line.empty() ? "" : ",") + name + ":" + Sha(data);
        want.push_back(line.empty() ? "-" : line);
        paths += " " + dir.File("m" + std::to_string(want.size()) + ".eml", text);
    }
    std::string script = dir.File("read.py", R"PY(
import sys, email, hashlib
from email import policy
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    defects = sum(len(p.defects) for p in m.walk())
    files = sorted(p.get_filename() + ':' + hashlib.sha256(p.get_payload(decode=True) or b'').hexdigest()
                   for p in m.walk() if p.get_filename())
    print(defects, ','.join(files) or '-')
)PY");
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + paths, &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(out.size(), want.size());
    size_t withFiles = 0;
    for (size_t i = 0; i < out.size(); i++) {
        std::istringstream in(out[i]);
        std::string defects, files;
        in >> defects >> files;
        EXPECT_EQ(defects, "0") << Subject(items[i]);
        EXPECT_EQ(files, want[i]) << Subject(items[i]);
        withFiles += want[i] != "-";
    }
    // The seed's report message has two files; the check above must have seen them.
    EXPECT_GE(withFiles, 1u);
}

// The report message by its known content: 3000 bytes whose value is their offset modulo 251,
// and a PNG signature with the start of its header chunk, after the text.
TEST_F(MessageFilesTest, TheReportMessagesFilesByContent) {
    const MLItem* report = nullptr;
    for (const MLItem& row : items)
        if (Subject(row) == "Report with attachment") report = &row;
    ASSERT_NE(report, nullptr);
    std::string text;
    size_t files = 0;
    int16_t message = -1, current = -1;
    ASSERT_EQ(Write(*report, &text, &files, &message, &current), 0);
    EXPECT_EQ(files, 2u);
    std::string bin;
    for (int i = 0; i < 3000; i++) bin.push_back(char(i % 251));
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    TempDir dir;
    std::string script = dir.File("read.py", R"PY(
import sys, email, hashlib
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
print(m.get_content_type())
print(m.get_body(('plain',)).get_content().strip())
for p in m.walk():
    if p.get_filename():
        print(p.get_filename(), hashlib.sha256(p.get_payload(decode=True)).hexdigest())
)PY");
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + " " + dir.File("m.eml", text), &status));
    ASSERT_EQ(status, 0);
    std::vector<std::string> expect = {"multipart/mixed", "The report is attached.", "report.bin " + Sha(bin),
                                       "logo.png " + Sha(png)};
    EXPECT_EQ(out, expect) << text;
}

// An attachment the server will not open ends the walk with its status, and the message is
// still the current object (nothing of the attachment is left on the session's stack).
TEST_F(MessageFilesTest, AnAttachmentThatWillNotOpenFailsTheWalkAndLeavesTheMessageCurrent) {
    const MLItem* report = nullptr;
    for (const MLItem& row : items)
        if (Subject(row) == "Report with attachment") report = &row;
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(ControlLine(control, "fail 310 1019").rfind("ok", 0), 0u);
    ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(report->Index), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t message = s.GetCurrentObjID();
    const int32_t depth = s.StackDepth();
    auto e = NewMIMEEncoder();
    LineSink sink;
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    int32_t sizes[3] = {0, 0, 0};
    ASSERT_EQ(e->AcceptInetCliMessage(s.GetObjectItem(-1), s.GetObjectHeader(-1), sizes, nullptr, 1), 0);
    CMessageFiles walk;
    EXPECT_NE(walk.Announce(&s, e.get()), 0);
    EXPECT_EQ(s.GetCurrentObjID(), message);
    EXPECT_EQ(s.StackDepth(), depth);
    // The failure is the second file's: the first was kept.
    EXPECT_EQ(walk.Count(), 1u);
    s.CloseObjectRequest(-1);
}

// Records what the body feed hands an encoder: the text and HTML, and where each ended.
class FeedRecorder : public CInetMsg {
  public:
    int32_t IInetMsg(CDocBuf*, int16_t) override { return 0; }
    int32_t Header(tInetMsgHeader*) override { return 0; }
    void Name(tResolvedName*) override {}
    int32_t Data(const void* d, uint64_t n) override {
        if (d) text.append(static_cast<const char*>(d), n);
        ev.push_back(d ? "text" : "text end");
        return 0;
    }
    int32_t AltData(const void* d, uint64_t n) override {
        if (d) html.append(static_cast<const char*>(d), n);
        ev.push_back(d ? "html" : "html end");
        return 0;
    }
    std::string text, html;
    std::vector<std::string> ev;
};

// Every message's body goes through the shared feed whole, in small pieces as in large ones; the
// text is ended once, before the HTML when one follows it, at the end when none came.
TEST_F(MessageFilesTest, TheBodyFeedHandsOverTheWholeTextAndEndsItOnce) {
    for (const MLItem& row : items) {
        for (size_t piece : {size_t(7), size_t(16384)}) {
            ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(row.Index), false), 0) << Subject(row);
            ASSERT_EQ(s.WaitForObject(-1), 0) << Subject(row);
            std::string body, html;
            std::vector<uint8_t> buf(700);
            for (uint16_t kind : {uint16_t(6), uint16_t(70)}) {
                std::string& into = kind == 6 ? body : html;
                uint64_t n = buf.size();
                for (int32_t rc = s.ReadObjectDataFresh(kind, buf.data(), &n, 1); rc == 0;
                     n = buf.size(), rc = s.ReadObjectData(kind, buf.data(), &n, 1))
                    into.append(reinterpret_cast<char*>(buf.data()), n);
            }
            FeedRecorder rec;
            BodyFeedResult fed = FeedMessageBody(&s, &rec, piece, true);
            s.CloseObjectRequest(-1);
            EXPECT_EQ(fed.status, BodyFeed::kDone) << Subject(row);
            EXPECT_EQ(fed.html, !html.empty()) << Subject(row);
            EXPECT_EQ(rec.text, body) << Subject(row);
            EXPECT_EQ(rec.html, html) << Subject(row);
            const auto firstHTML = std::find(rec.ev.begin(), rec.ev.end(), "html");
            const auto ends = std::count(rec.ev.begin(), rec.ev.end(), "text end");
            EXPECT_EQ(std::count(rec.ev.begin(), rec.ev.end(), "html end"), 0) << Subject(row);
            if (html.empty()) {
                EXPECT_EQ(ends, 1) << Subject(row);
                EXPECT_EQ(rec.ev.back(), "text end") << Subject(row);
            } else if (body.empty()) {
                EXPECT_EQ(ends, 0) << Subject(row);
            } else {
                EXPECT_EQ(ends, 1) << Subject(row);
                ASSERT_NE(firstHTML, rec.ev.begin()) << Subject(row);
                EXPECT_EQ(*(firstHTML - 1), "text end") << Subject(row);
            }
        }
    }
}

// The seeded invitation, written by the renderer both mail read protocols use, reads the same at
// every open: the client stamps the open item with its clock each time, and neither the Date
// line nor the calendar part's CREATED and DTSTAMP may follow it. Both carry the date the store
// keeps in the message's date field.
TEST_F(MessageFilesTest, AnInvitationReadsTheSameAtEveryOpen) {
    const MLItem* invitation = nullptr;
    for (const MLItem& row : items)
        if (Subject(row) == "Invitation: Design review") invitation = &row;
    ASSERT_NE(invitation, nullptr);
    int64_t stored = 0;
    auto write = [&](uint32_t later, std::string* text) {
        ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(invitation->Index), false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        CInetObject* o = s.GetInetObject(-1);
        ASSERT_NE(o, nullptr);
        // As if this open came `later` seconds after the first.
        o->fOwnItem.changeStamp += later;
        FieldList* fields = s.GetObjectFormFields(-1);
        const FieldValue* date = fields ? FindFieldValue(fields, 1004, -1) : nullptr;
        ASSERT_NE(date, nullptr);
        stored = GetFieldValueNumber(date, false);
        auto e = NewMIMEEncoder();
        LineSink sink;
        MessageRenderOptions options;
        options.row = invitation;
        ASSERT_EQ(RenderOpenMessage(&s, e.get(), &sink, options), 0);
        *text = sink.text;
        s.CloseObjectRequest(-1);
    };
    std::string first, monthLater;
    ASSERT_NO_FATAL_FAILURE(write(0, &first));
    ASSERT_NO_FATAL_FAILURE(write(30 * 86400, &monthLater));
    EXPECT_EQ(first, monthLater);

    ASSERT_GT(stored, 0);
    const time_t when = time_t(stored);
    struct tm utc {};
    ASSERT_NE(gmtime_r(&when, &utc), nullptr);
    char stamp[32], line[64];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT", &utc);
    EXPECT_NE(first.find("Content-Type: text/calendar"), std::string::npos) << first;
    EXPECT_NE(first.find(std::string("\r\nCREATED:") + stamp + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find(std::string("\r\nDTSTAMP:") + stamp + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << first;
}

// ivy's messages to address-book lists (the seed the POP3 and IMAP4 tests of the message text add
// too), written by the one renderer of the mail read protocols: a list among the recipients names
// its members under the kind it was addressed with, a list that cannot be opened stays one
// recipient, and the message is the current object afterwards with nothing left open above it.
class MessageRenderTest : public MessageFilesTest {
  protected:
    void Seed(std::string* text) override {
        std::ifstream in(ZR_SOURCE_DIR "/coresrv/fixtures/address_lists.txt");
        *text = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void SetUp() override {
        MessageFilesTest::SetUp();
        ASSERT_EQ(LoginAs(ivy, "ivy", "Ivy-Pass-4"), 0);
        ASSERT_EQ(ivy.OpenTypedFolder(1), 0);
        ASSERT_EQ(ivy.WaitForObject(-1), 0);
        ivyBox = ivy.GetInetObject(-1);
        ASSERT_NE(ivyBox, nullptr);
        CRecordDataStore* rows = ivyBox->ListingStore();
        ASSERT_NE(rows, nullptr);
        for (int32_t i = 0; i < rows->RowCount(); i++)
            if (MLItem* m = rows->GetItem(i); m && m->ObjType == kObjTypeMessage) ivyItems.push_back(*m);
        ASSERT_EQ(ivyItems.size(), 2u);
    }
    void TearDown() override {
        (void)ControlLine(control, "fail 736 0");
        ivyBox = nullptr;
        ivy_.reset();
        MessageFilesTest::TearDown();
    }

    // Opens ivy's message `subject` and renders it; the status, *text the text. The message must
    // be current afterwards, with the stack as it was after the open.
    int32_t Render(const std::string& subject, const MessageRenderOptions& given, std::string* text) {
        const MLItem* row = nullptr;
        for (const MLItem& m : ivyItems)
            if (Subject(m) == subject) row = &m;
        EXPECT_NE(row, nullptr) << subject;
        if (!row) return -1;
        if (int32_t r = ivy.OpenObject(ivyBox->ObjID, int16_t(row->Index), false)) return r;
        if (int32_t r = ivy.WaitForObject(-1)) return r;
        const int16_t message = ivy.GetCurrentObjID();
        const int32_t depth = ivy.StackDepth();
        MessageRenderOptions options = given;
        options.row = row;
        auto encoder = NewMIMEEncoder();
        LineSink sink;
        int32_t r = RenderOpenMessage(&ivy, encoder.get(), &sink, options);
        EXPECT_EQ(ivy.GetCurrentObjID(), message) << subject;
        EXPECT_EQ(ivy.StackDepth(), depth) << subject;
        ivy.CloseObjectRequest(-1);
        *text = sink.text;
        return r;
    }

    // The header fields of `name` in the text, unfolded, one a line.
    static std::string Header(const std::string& text, const std::string& name) {
        std::string head = text.substr(0, text.find("\r\n\r\n")) + "\r\n";
        for (const char* fold : {"\r\n ", "\r\n\t"})
            for (size_t at; (at = head.find(fold)) != std::string::npos;) head.replace(at, 3, " ");
        std::string out;
        for (size_t at = 0, end; (end = head.find("\r\n", at)) != std::string::npos; at = end + 2)
            if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0)
                out += head.substr(at, end - at) + "\n";
        return out;
    }

    std::unique_ptr<GatewaySession> ivy_ = std::make_unique<GatewaySession>();
    GatewaySession& ivy = *ivy_;
    CInetObject* ivyBox = nullptr;
    std::vector<MLItem> ivyItems;
};

// Each list's members under the kind it was addressed with; lists inside lists five deep, the
// sixth level one recipient, the walk going on after it; no list's own name.
TEST_F(MessageRenderTest, ListsShowTheirMembersUnderTheirKind) {
    struct Case {
        const char* subject;
        std::vector<std::string> to, cc, absent;
    };
    const Case cases[] = {
        {"To the team",
         {"ann@team.example", "ben@team.example", "ivy@demo.example"},
         {"max@boss.example"},
         {"Team", "Managers"}},
        {"Deep lists",
         {"one@deep.example", "two@deep.example", "three@deep.example", "four@deep.example", "five@deep.example",
          "six@deep.example", "five-after@deep.example", "after@demo.example"},
         {},
         {"Level", "inner@deep.example"}},
    };
    for (const Case& c : cases) {
        std::string text;
        ASSERT_EQ(Render(c.subject, MessageRenderOptions(), &text), 0) << c.subject;
        const std::string to = Header(text, "To"), cc = Header(text, "Cc");
        for (const std::string& a : c.to) EXPECT_NE(to.find(a), std::string::npos) << c.subject << ": " << a << "\n" << text;
        for (const std::string& a : c.cc) EXPECT_NE(cc.find(a), std::string::npos) << c.subject << ": " << a << "\n" << text;
        for (const std::string& a : c.to) EXPECT_EQ(cc.find(a), std::string::npos) << c.subject << ": " << a;
        if (c.cc.empty()) {
            EXPECT_EQ(cc, "") << c.subject;
        }
        for (const std::string& a : c.absent)
            EXPECT_EQ((to + cc).find(a), std::string::npos) << c.subject << ": " << a << "\n" << text;
        EXPECT_NE(text.find("Subject: " + std::string(c.subject)), std::string::npos) << text;
    }
}

// A list the core server will not open (an error that leaves the connection up) is passed as one
// recipient: its members stay out, the other recipients are all there and the message is written.
TEST_F(MessageRenderTest, AListThatWillNotOpenStaysOneRecipient) {
    ASSERT_EQ(ControlLine(control, "fail 736 1081").rfind("ok", 0), 0u);
    std::string text;
    ASSERT_EQ(Render("To the team", MessageRenderOptions(), &text), 0);
    const std::string to = Header(text, "To"), cc = Header(text, "Cc");
    EXPECT_EQ(to.find("ann@team.example"), std::string::npos) << text;
    EXPECT_NE(to.find("ivy@demo.example"), std::string::npos) << text;
    EXPECT_NE(cc.find("max@boss.example"), std::string::npos) << text;
    EXPECT_NE(text.find("Hello team."), std::string::npos) << text;
}

// The steps are announced once each, in order; the caller's settings reach the text: the X-UID
// line only where asked for.
TEST_F(MessageRenderTest, StepsAndSettings) {
    std::vector<RenderStep> steps;
    MessageRenderOptions options;
    options.onStep = [&](RenderStep step) { steps.push_back(step); };
    std::string plain, withUID;
    ASSERT_EQ(Render("To the team", options, &plain), 0);
    EXPECT_EQ(steps, (std::vector<RenderStep>{RenderStep::kMessage, RenderStep::kRecipients, RenderStep::kBody,
                                              RenderStep::kFiles}));
    EXPECT_EQ(plain.find("X-UID:"), std::string::npos) << plain;
    options.onStep = nullptr;
    options.writeUID = true;
    ASSERT_EQ(Render("To the team", options, &withUID), 0);
    EXPECT_NE(withUID.find("\r\nX-UID: "), std::string::npos) << withUID;
}

}  // namespace
