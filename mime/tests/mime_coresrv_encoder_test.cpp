// Every message of the demo user's mailbox on the core-server stand-in, written by the MIME
// encoder in text formats 0, 2 and 4, reads back in Python's email package without defects, with
// the structure the format asks for and the stored text in its text parts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "inet_core_fixture.h"
#include "mime/immime.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"
#include "zp/zp_tz.h"
#include "data/object_types.h"
#include "zp/zp_codepage.h"

namespace {

// Hashes the whole string and gives 64 lower-case hex digits, the same form as hexdigest() in the
// Python script below, so stored and decoded attachments compare as plain strings.
std::string Sha(const std::string& s) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    static const char* h = "0123456789abcdef";
    std::string r;
    for (unsigned char c : d) {
        // High half first: the byte 0xA7 becomes "a7". Swapped halves would match nothing that
        // Python prints.
        r.push_back(h[c >> 4]);
        r.push_back(h[c & 15]);
    }
    return r;
}

// Writes bytes as Python's bytes.hex() does. An empty string becomes "-", the same placeholder the
// script prints, because the script's fields are split at blanks and an empty one would shift
// those after it.
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r.empty() ? "-" : r;
}

class MailboxMIMETest : public CoreFixture {
protected:
    void SetUp() override {
        // The name map and the server zone are set through free functions and do not belong to the
        // fixture object, so TearDown has to put them back or later tests in the process would
        // start with them.
        CoreFixture::SetUp();
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        SetInetMsgServerZone(kZPTZUTC);
        cfgSource.values[{80, 1001}] = "demo.example";
    }
    void TearDown() override {
        NameMapClear();
        SetInetMsgServerZone(0);
        CoreFixture::TearDown();
    }
    TestConfig cfgSource;
};

// One encoded message beside what it was made from: body, html and files hold what the session
// read, text is the encoder's output. They are collected first so that a single Python run can
// read them together.
struct Written {
    int format;
    int formID = 0;
    std::string subject, body, html, text;
    std::map<std::string, std::string> files;  // attachment name -> data fork as stored
};

// Works in two phases. The first opens each message through the session and encodes it once per
// text format; the second has Python describe the results, one line per message, and compares line
// i with written[i].
TEST_F(MailboxMIMETest, EveryMessageInEveryTextFormatReadsBackInPython) {
    GatewaySession s;
    CInetObject* box = nullptr;
    CRecordDataStore* rows = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenDemoInbox(s, &box, &rows));
    // The rows are copied by value, so the loops below do not lean on the listing while messages
    // and their files are opened and closed.
    std::vector<MLItem> items;
    for (int32_t i = 0; i < rows->RowCount(); i++)
        if (MLItem* m = rows->GetItem(i); m && m->ObjType == kObjTypeMessage) items.push_back(*m);
    // Without this, an empty or misread mailbox would run through the loops and pass most checks
    // without testing anything.
    ASSERT_GE(items.size(), 5u);

    std::vector<Written> written;
    for (int format : {0, 2, 4}) {
        // Set before the encoders of this round are created, so whichever moment the encoder reads
        // its configuration, it finds the format under test.
        cfgSource.values[{81, 1704}] = std::to_string(format);
        for (const MLItem& row : items) {
            // Opening takes two steps: the request, then the wait that finishes it. From here -1
            // names the session's current object, which is this message until one of its children
            // is opened.
            ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(row.Index), false), 0);
            ASSERT_EQ(s.WaitForObject(-1), 0);
            CInetObject* o = s.GetInetObject(-1);
            ASSERT_NE(o, nullptr);
            Written w;
            w.format = format;
            // The name field is a counted string: the first byte is the length and the characters
            // follow without a terminator. The bytes 05 48 65 6c 6c 6f give "Hello".
            const uint8_t* nm = MLItem::GetFieldPtr(&row, 8010);
            w.subject = std::string(reinterpret_cast<const char*>(nm + 1), nm[0]);
            // n goes in as the room in the buffer and comes out as the bytes read, so it is reset
            // to 700 before each call. The Fresh call starts a data kind from its beginning, the
            // other continues it, and the first nonzero result ends the loop without its bytes
            // being appended.
            std::vector<uint8_t> buf(700);
            uint64_t n = buf.size();
            for (int32_t rc = s.ReadObjectDataFresh(6, buf.data(), &n, 1); rc == 0;
                 n = buf.size(), rc = s.ReadObjectData(6, buf.data(), &n, 1))
                w.body.append(reinterpret_cast<char*>(buf.data()), n);
            // The last read of the body left its own count in n; the HTML read needs the full
            // buffer size again.
            n = buf.size();
            for (int32_t rc = s.ReadObjectDataFresh(70, buf.data(), &n, 1); rc == 0;
                 n = buf.size(), rc = s.ReadObjectData(70, buf.data(), &n, 1))
                w.html.append(reinterpret_cast<char*>(buf.data()), n);

            auto e = NewMIMEEncoder();
            LineSink sink;
            ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
            const MLItem* self = s.GetObjectItem(-1);
            // The opened message's own record is preferred, and the listing row stands in when the
            // session has none. The form number later decides whether the message is checked as an
            // invitation.
            w.formID = (self ? self : &row)->FormID;
            int32_t sizes[3] = {0, int32_t(w.body.size()), 0};
            ASSERT_EQ(e->AcceptInetCliMessage(self ? self : &row, s.GetObjectHeader(-1), sizes, nullptr, 1), 0)
                << w.subject;
            if (o->fListData) ASSERT_EQ(e->AcceptInetCliRecipients(o->fListData), 0);
            // The message's files, opened as its children: their records go to the encoder before
            // the body, their data forks after it.
            struct File {
                MLItem item;
                std::string name, data;
            };
            std::vector<File> files;
            // Kept before the children are opened, because each open moves what -1 refers to.
            // Closing every child again makes -1 the message once more for the close at the end of
            // the loop.
            const int16_t msgObj = o->ObjID;
            // Children are opened by index until an open fails, with 8 as the upper limit.
            for (int16_t a = 0; a < 8; a++) {
                if (s.OpenObject(msgObj, a, false) != 0) break;
                ASSERT_EQ(s.WaitForObject(-1), 0);
                File f;
                // The record is copied because it is handed to the encoder later, after the child
                // it came from has been closed.
                if (const MLItem* it = s.GetObjectItem(-1)) MLItem::CopyFrom(&f.item, it);
                const uint8_t* fn = MLItem::GetFieldPtr(&f.item, 8010);
                if (fn) f.name.assign(reinterpret_cast<const char*>(fn + 1), fn[0]);
                n = buf.size();
                for (int32_t rc = s.ReadObjectDataFresh(12, buf.data(), &n, 1); rc == 0;
                     n = buf.size(), rc = s.ReadObjectData(12, buf.data(), &n, 1))
                    f.data.append(reinterpret_cast<char*>(buf.data()), n);
                s.CloseObjectRequest(-1);
                // Children of another type have been opened and read by now, but they are neither
                // sent to the encoder nor expected in the result.
                if (f.item.ObjType == kObjTypeFile) files.push_back(f);
            }
            for (File& f : files) {
                ASSERT_EQ(e->AcceptInetCliAttachment(&f.item), 0);
                w.files[f.name] = f.data;
            }
            // The HTML body comes before the text, as the core server sends them.
            if (!w.html.empty()) {
                ASSERT_EQ(e->AcceptInetCliData(70, w.html.data(), w.html.size()), 0);
                // A null pointer with length zero marks the end of this data kind; the text that
                // follows is a new kind.
                ASSERT_EQ(e->AcceptInetCliData(70, nullptr, 0), 0);
            }
            if (!w.body.empty()) {
                ASSERT_EQ(e->AcceptInetCliData(6, w.body.data(), w.body.size()), 0) << w.subject;
            }
            for (File& f : files) {
                tAttachmentInfo info;
                // The descriptor announces the length before the data comes. No resource fork
                // length is set, which agrees with sending a data fork alone.
                info.dataLength = f.data.size();
                uint8_t desc[kAttachmentDescriptorSize];
                WriteAttachmentDescriptor(info, desc);
                ASSERT_EQ(e->Attachment(f.name.c_str(), desc), 0);
                // An empty file gets just the ending call, so it still has to show up as an
                // attachment, with the hash of zero bytes.
                if (!f.data.empty()) ASSERT_EQ(e->DataFork(f.data.data(), f.data.size()), 0);
                ASSERT_EQ(e->DataFork(nullptr, 0), 0);
            }
            ASSERT_EQ(e->EndInetCliData(), 0);
            // The output ends with a line holding a single dot, the end mark of message data in
            // SMTP and POP3.
            EXPECT_EQ(sink.lines.back(), ".");
            w.text = sink.Message();
            written.push_back(w);
            s.CloseObjectRequest(-1);
        }
    }

    TempDir dir;
    // Prints six blank-separated fields per message: defect count, part types in walk order, first
    // plain text and first HTML as hex, sorted name:hash pairs, and calendar summaries. Empty
    // fields become "-" to keep the count at six. A calendar summary such as "REQUEST/1/2/uid"
    // means the method, one event, two attendees and an identifier.
    std::string script = dir.File("read.py", R"PY(
import sys, email, hashlib
import icalendar
from email import policy
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    defects = list(m.defects)
    plain = '-'
    html = '-'
    types = []
    files = []
    cals = []
    for p in m.walk():
        if p.get_content_type() == 'text/calendar':
            c = icalendar.Calendar.from_ical(p.get_payload(decode=True))
            ev = [x for x in c.walk() if x.name in ('VEVENT', 'VTODO')]
            att = sum(len(x.get('ATTENDEE')) if isinstance(x.get('ATTENDEE'), list) else (1 if x.get('ATTENDEE') else 0) for x in ev)
            cals.append('%s/%d/%d/%s' % (c.get('METHOD'), len(ev), att, 'uid' if ev and ev[0].get('UID') else 'nouid'))
        defects += list(p.defects)
        types.append(p.get_content_type())
        if p.get_filename():
            files.append(p.get_filename() + ':' + hashlib.sha256(p.get_payload(decode=True) or b'').hexdigest())
        if p.get_content_type() == 'text/plain' and plain == '-':
            plain = p.get_content().replace('\r\n', '\n').encode().hex() or '-'
        if p.get_content_type() == 'text/html' and html == '-':
            html = p.get_content().replace('\r\n', '\n').encode().hex() or '-'
    print(len(defects), ','.join(types), plain, html, ','.join(sorted(files)) or '-', ','.join(cals) or '-')
)PY");
    // The files are named m0.eml, m1.eml and so on and passed in that order, which is what ties
    // output line i to written[i].
    std::string files;
    for (size_t i = 0; i < written.size(); i++)
        files += " " + dir.File("m" + std::to_string(i) + ".eml", written[i].text);
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + files, &status));
    ASSERT_EQ(status, 0);
    // The loop below indexes both lists with the same i, so a missing or extra line has to stop
    // the test here.
    ASSERT_EQ(out.size(), written.size());
    size_t invitations = 0;
    for (size_t i = 0; i < written.size(); i++) {
        std::stringstream in(out[i]);
        std::string defects, types, plain, html, files, cals;
        in >> defects >> types >> plain >> html >> files >> cals;
        const Written& w = written[i];
        if (w.formID == 161 || w.formID == 163) {
            // An invitation: one text/calendar part after its text, an iCalendar request with
            // the To and Cc recipients as attendees and an identifier.
            const size_t at = types.find(",text/calendar");
            ASSERT_NE(at, std::string::npos) << w.text;
            // Takes out the 14 characters of ",text/calendar", so that the remaining types can be
            // compared like those of an ordinary message. A second calendar part would still be
            // found by the next check.
            types.erase(at, 14);
            EXPECT_EQ(types.find("text/calendar"), std::string::npos) << w.text;
            // rfind with start position 0 can match at the beginning only, so this is a "starts
            // with" test.
            EXPECT_EQ(cals.rfind("REQUEST/1/", 0), 0u) << cals << "\n" << w.text;
            EXPECT_NE(cals.find("/uid"), std::string::npos) << cals;
            EXPECT_NE(cals.rfind("REQUEST/1/0/", 0), 0u) << cals;  // attendees present
            invitations++;
            // Once the calendar part is removed, a message without files has a multipart/mixed
            // around a single body, so its 16 characters "multipart/mixed," go too. With files the
            // prefix stays, since the attachment branch below expects it and strips it.
            if (w.files.empty() && types.rfind("multipart/mixed,", 0) == 0) types.erase(0, 16);
            // An invitation's text goes as plain text and HTML whichever single format was set.
            if ((w.format == 0 || w.format == 2) && !w.body.empty() && w.html.empty()) {
                const std::string alt = "multipart/alternative,text/plain,text/html";
                const size_t pos = types.find(alt);
                ASSERT_NE(pos, std::string::npos) << w.text;
                // Folds the pair back into the one type that the shared checks below expect: for
                // format 0, "multipart/alternative,text/plain,text/html" becomes "text/plain".
                types.replace(pos, alt.size(), w.format == 0 ? "text/plain" : "text/html");
            }
        } else {
            EXPECT_EQ(cals, "-") << w.text;
        }
        std::string wantFiles;
        // The map yields its names in sorted order, to line up with the sorted list the script
        // prints.
        for (auto& [name, data] : w.files) wantFiles += (wantFiles.empty() ? "" : ",") + name + ":" + Sha(data);
        EXPECT_EQ(files, wantFiles.empty() ? "-" : wantFiles) << w.text;
        if (!w.files.empty()) {
            // The attachments are the files after the text part: compare the types without them.
            std::string suffix;
            // With one file, "multipart/mixed,text/plain,application/octet-stream" has 51
            // characters. Dropping 16 in front and the 25 of the suffix leaves the 10 of
            // "text/plain", which is what the format checks then see.
            for (size_t k = 0; k < w.files.size(); k++) suffix += ",application/octet-stream";
            ASSERT_GE(types.size(), suffix.size());
            EXPECT_EQ(types.substr(types.size() - suffix.size()), suffix) << w.text;
            EXPECT_EQ(types.rfind("multipart/mixed,", 0), 0u) << w.text;
            types = types.substr(16, types.size() - 16 - suffix.size());
        }
        EXPECT_EQ(defects, "0") << w.text;
        // The stored words of the body reach the text part of each format.
        std::string firstWord = w.body.substr(0, w.body.find_first_of(" \r\n"));
        std::string htmlWord = "news";
        if (!w.html.empty()) {
            // An HTML body given item by item is written as the HTML part in every format.
            EXPECT_EQ(types, "text/html") << w.text;
            // Both sides are hex, so the word is looked for as 6e657773 inside the hex of the
            // decoded HTML part.
            EXPECT_NE(html.find(Hex(htmlWord)), std::string::npos) << w.text;
        } else if (w.format == 0) {
            EXPECT_EQ(types, "text/plain") << w.text;
            if (!w.body.empty()) {
                // Plain text: the stored lines, each ended by a line end.
                std::string want;
                for (size_t k = 0; k < w.body.size(); k++) {
                    char c = w.body[k];
                    // A CR LF pair counts as one line end: the LF is skipped while c is still the
                    // CR. "a\r\nb\rc" therefore becomes "a\nb\nc", and the step after the loop
                    // adds the final "\n".
                    if (c == '\r' && k + 1 < w.body.size() && w.body[k + 1] == '\n') k++;
                    want += (c == '\r' || c == '\n') ? std::string("\n") : std::string(1, c);
                }
                if (want.back() != '\n') want += "\n";
                EXPECT_EQ(plain, Hex(want)) << w.text;
            }
        } else if (w.format == 2) {
            if (!w.body.empty()) {
                EXPECT_EQ(types, "text/html") << w.text;
            }
        } else if (!w.body.empty()) {
            EXPECT_EQ(types, "multipart/alternative,text/plain,text/html") << w.text;
        }
        // munpack and ripmime give back the stored data forks.
        for (const char* tool : {"munpack", "ripmime"}) {
            // These two tools are optional: where one is not installed, its comparison is left out
            // and the rest of the test still counts.
            if (w.files.empty() || system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
                continue;
            TempDir out;
            out.File("m.eml", w.text);
            int st = 0;
            // munpack writes into the current directory and ripmime into the one given with -d.
            // Either way the files land in x, apart from the message itself.
            std::string cmd = std::string("cd '") + out.path + "' && mkdir x && " +
                              (tool[0] == 'm' ? "cd x && munpack -q ../m.eml" : "ripmime -i m.eml -d x") + " 2>&1";
            std::string log = RunCommand(cmd, &st);
            ASSERT_EQ(st, 0) << tool << " " << log;
            for (auto& [name, data] : w.files) {
                // A file the tool did not write reads as an empty string, so its hash differs from
                // that of any stored fork that has data.
                std::ifstream f(out.path + "/x/" + name, std::ios::binary);
                std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
                EXPECT_EQ(Sha(got), Sha(data)) << tool << " " << name << " " << log;
            }
        }
        // Format 2 yields no plain part to search, and a message with its own HTML is checked
        // through that HTML instead.
        if (w.html.empty() && !firstWord.empty() && w.format != 2)
            EXPECT_NE(plain.find(Hex(firstWord)), std::string::npos) << w.text;
    }
    // The demo mailbox holds meeting invitations; they went through the calendar branch.
    EXPECT_GT(invitations, 0u);
}

}  // namespace
