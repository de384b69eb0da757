// Every message of the demo user's mailbox on the core-server stand-in, opened through the session
// API and written by the header encoder, reads back in Python's email package without defects,
// with the stored subject, recipients and body.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "mime/imrfce.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"
#include "zp/zp_tz.h"
#include "data/object_types.h"
#include "zp/zp_codepage.h"

namespace {

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    // Iterating as unsigned char keeps bytes above 127 from giving a negative index: 0xC3 becomes
    // "c3". The lower-case, two-digit form matches what Python's bytes.hex() prints, so both sides
    // compare as plain strings.
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

class MailboxTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        SetInetMsgServerZone(kZPTZUTC);
        cfgSource.values[{80, 1001}] = "demo.example";
    }
    // Undoes the name map and server zone before the base teardown, the reverse of SetUp, so
    // neither setting carries over into a later test.
    void TearDown() override {
        NameMapClear();
        SetInetMsgServerZone(0);
        CoreFixture::TearDown();
    }
    TestConfig cfgSource;
};

// The expected values for one message, gathered from the session while it is open and kept until
// Python has read the whole batch.
struct Written {
    std::string subject;
    std::vector<std::string> to;
    std::string body;
    std::string text;
    std::string from;
};

// Works in three passes: collect the inbox rows, encode each message while recording what was
// stored, then run Python once over all the files and compare line by line.
TEST_F(MailboxTest, EveryMessageReadsBackInPython) {
    GatewaySession s;
    CInetObject* box = nullptr;
    CRecordDataStore* rows = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenDemoInbox(s, &box, &rows));
    std::vector<MLItem> items;
    for (int32_t i = 0; i < rows->RowCount(); i++)
        if (MLItem* m = rows->GetItem(i); m && m->ObjType == kObjTypeMessage) items.push_back(*m);
    // Without a minimum, an empty or badly filtered listing would let the loops below pass without
    // checking anything.
    ASSERT_GE(items.size(), 5u);

    std::vector<Written> written;
    for (const MLItem& row : items) {
        ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(row.Index), false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        CInetObject* o = s.GetInetObject(-1);
        ASSERT_NE(o, nullptr);
        Written w;
        // Field 8010 is a length-prefixed string: the bytes 3, 'a', 'b', 'c' give "abc".
        const uint8_t* nm = MLItem::GetFieldPtr(&row, 8010);
        w.subject = std::string(reinterpret_cast<const char*>(nm + 1), nm[0]);
        CIMRFCe e;
        LineSink sink;
        ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        // The sender: the listing's sender row, else the message form's sender field.
        MLItem sender;
        // The loop has no break, so if several rows qualify the last one becomes the sender.
        bool haveSender = false;
        for (int32_t k = 0; o->fListData && k < o->fListData->RowCount(); k++)
            if (MLItem* rc = o->fListData->GetItem(k); rc && rc->ObjType == 34 && rc->Index != 0) {
                MLItem::CopyFrom(&sender, rc);
                haveSender = true;
            }
        if (!haveSender) {
            FieldList* fields = s.GetObjectFormFields(-1);
            FieldValue* from = fields ? FindFieldValue(fields, 1002, -1) : nullptr;
            if (!from && fields) from = FindFieldValue(fields, 1002, 0);
            uint64_t len = 0;
            const uint8_t* t = from ? GetFieldValueData(from, &len) : nullptr;
            if (t && len) {
                uint8_t p[256];
                // The length must fit the single prefix byte. A 300-byte value is cut to 255,
                // which with its prefix exactly fills p.
                p[0] = uint8_t(len > 255 ? 255 : len);
                memcpy(p + 1, t, p[0]);
                MLItem::SetFieldData(&sender, 8010, 0, p, size_t(p[0]) + 1);
                haveSender = true;
            }
        }
        ASSERT_TRUE(haveSender) << w.subject;
        tResolvedName from;
        ResolveItemName(&sender, &from);
        w.from = from.fullAddress;
        const MLItem* self = s.GetObjectItem(-1);
        ASSERT_EQ(e.AcceptInetCliMessage(self ? self : &row, s.GetObjectHeader(-1), nullptr, &sender, 1), 0);
        // Expected addresses come from the same list the encoder is given, in row order, because
        // the later comparison is of one joined string and so depends on order.
        if (o->fListData) {
            for (int32_t k = 0; k < o->fListData->RowCount(); k++) {
                MLItem* rc = o->fListData->GetItem(k);
                if (!rc || rc->ObjType != kObjTypeMessage) continue;
                tResolvedName n;
                ResolveItemName(rc, &n);
                w.to.push_back(n.fullAddress);
            }
            ASSERT_EQ(e.AcceptInetCliRecipients(o->fListData), 0);
        }
        // A body longer than 700 bytes reaches the encoder in several pieces, which also exercises
        // line ends split between two calls. n carries the capacity in and the byte count out, so
        // it is reset before each further read.
        std::vector<uint8_t> buf(700);
        uint64_t n = buf.size();
        int32_t rc = s.ReadObjectDataFresh(6, buf.data(), &n, 1);
        while (rc == 0) {
            w.body.append(reinterpret_cast<char*>(buf.data()), n);
            ASSERT_EQ(e.AcceptInetCliData(6, buf.data(), n), 0);
            n = buf.size();
            rc = s.ReadObjectData(6, buf.data(), &n, 1);
        }
        // Any nonzero status ends the loop, but only 3 is accepted as the normal end of the data;
        // another value means the read failed part way.
        EXPECT_EQ(rc, 3) << w.subject;
        ASSERT_EQ(e.EndInetCliData(), 0);
        // A lone dot is the SMTP end-of-data line, so it has to be the last thing written.
        EXPECT_EQ(sink.lines.back(), ".");
        w.text = sink.Message();
        written.push_back(w);
        s.CloseObjectRequest(-1);
    }

    TempDir dir;
    // Prints one line per file with space-separated fields. Hex keeps spaces and line breaks in
    // the subject or body from splitting a field, and "-" holds the place of an empty recipient
    // list or body. Defects of the message and of each header are added together.
    std::string script = dir.File("read.py", R"PY(
import sys, email
from email import policy
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    defects = list(m.defects)
    for k in m.keys():
        defects += list(m[k].defects)
    to = ','.join(a.addr_spec for a in m['to'].addresses) if m['to'] else ''
    print(len(defects), str(m['subject']).encode().hex(), m['from'].addresses[0].addr_spec, to or '-',
          m.get_content().encode().hex() or '-')
)PY");
    std::string files;
    // Files are passed in the order of written, so output line i belongs to message i.
    for (size_t i = 0; i < written.size(); i++) files += " " + dir.File("m" + std::to_string(i) + ".eml", written[i].text);
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + files, &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(out.size(), written.size());
    for (size_t i = 0; i < written.size(); i++) {
        std::stringstream in(out[i]);
        std::string defects, subject, from, to, body;
        in >> defects >> subject >> from >> to >> body;
        const Written& w = written[i];
        EXPECT_EQ(from, w.from) << w.text;
        EXPECT_EQ(defects, "0") << w.text;
        EXPECT_EQ(subject, Hex(w.subject)) << w.text;
        std::string wantTo;
        for (const std::string& a : w.to) wantTo += (wantTo.empty() ? "" : ",") + a;
        EXPECT_EQ(to, wantTo.empty() ? "-" : wantTo) << w.text;
        // Stored line ends (CR, LF or CR LF) arrive as CRLF lines; a body without a last line end gets one.
        std::string want;
        // Runs over the reassembled body, so a CR LF pair split between two reads still counts as
        // one line end. "a\rb\r\nc" becomes "a\r\nb\r\nc" here, and the step after the loop adds
        // the final "\r\n".
        for (size_t k = 0; k < w.body.size(); k++) {
            char c = w.body[k];
            if (c == '\r' && k + 1 < w.body.size() && w.body[k + 1] == '\n') k++;
            want += (c == '\r' || c == '\n') ? std::string("\r\n") : std::string(1, c);
        }
        if (!want.empty() && want.back() != '\n') want += "\r\n";
        // An empty stored body is expected back as one blank line, "0d0a", not as the script's
        // "-".
        EXPECT_EQ(body, want.empty() ? Hex("\r\n") : Hex(want)) << w.text;
    }
}

}  // namespace
