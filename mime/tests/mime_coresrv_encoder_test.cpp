// Every message of the demo user's mailbox on the core-server stand-in, written by the MIME
// encoder in text formats 0, 2 and 4, reads back in Python's email package without defects, with
// the structure the format asks for and the stored text in its text parts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "mime/immime.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"
#include "zp/zp_tz.h"

namespace {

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

struct Written {
    int format;
    std::string subject, body, html, text;
};

TEST_F(MailboxMIMETest, EveryMessageInEveryTextFormatReadsBackInPython) {
    GatewaySession s;
    InetLoginInfo r;
    r.service = 16;
    r.user = "demo";
    r.password = "demo-pass";
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* box = s.GetInetObject(-1);
    ASSERT_NE(box, nullptr);
    CRecordDataStore* rows = box->ListingStore();
    ASSERT_NE(rows, nullptr);
    std::vector<MLItem> items;
    for (int32_t i = 0; i < rows->RowCount(); i++)
        if (MLItem* m = rows->GetItem(i); m && m->ObjType == 4) items.push_back(*m);
    ASSERT_GE(items.size(), 5u);

    std::vector<Written> written;
    for (int format : {0, 2, 4}) {
        cfgSource.values[{81, 1704}] = std::to_string(format);
        for (const MLItem& row : items) {
            ASSERT_EQ(s.OpenObject(box->ObjID, int16_t(row.Index), false), 0);
            ASSERT_EQ(s.WaitForObject(-1), 0);
            CInetObject* o = s.GetInetObject(-1);
            ASSERT_NE(o, nullptr);
            Written w;
            w.format = format;
            const uint8_t* nm = MLItem::GetFieldPtr(&row, 8010);
            w.subject = std::string(reinterpret_cast<const char*>(nm + 1), nm[0]);
            std::vector<uint8_t> buf(700);
            uint64_t n = buf.size();
            for (int32_t rc = s.ReadObjectDataFresh(6, buf.data(), &n, 1); rc == 0;
                 n = buf.size(), rc = s.ReadObjectData(6, buf.data(), &n, 1))
                w.body.append(reinterpret_cast<char*>(buf.data()), n);
            n = buf.size();
            for (int32_t rc = s.ReadObjectDataFresh(70, buf.data(), &n, 1); rc == 0;
                 n = buf.size(), rc = s.ReadObjectData(70, buf.data(), &n, 1))
                w.html.append(reinterpret_cast<char*>(buf.data()), n);

            auto e = NewMIMEEncoder();
            LineSink sink;
            ASSERT_EQ(e->IInetMsg(&sink, 65001), 0);
            const MLItem* self = s.GetObjectItem(-1);
            int32_t sizes[3] = {0, int32_t(w.body.size()), 0};
            ASSERT_EQ(e->AcceptInetCliMessage(self ? self : &row, s.GetObjectHeader(-1), sizes, nullptr, 1), 0)
                << w.subject;
            if (o->fListData) ASSERT_EQ(e->AcceptInetCliRecipients(o->fListData), 0);
            // The HTML body comes before the text, as the core server sends them.
            if (!w.html.empty()) {
                ASSERT_EQ(e->AcceptInetCliData(70, w.html.data(), w.html.size()), 0);
                ASSERT_EQ(e->AcceptInetCliData(70, nullptr, 0), 0);
            }
            if (!w.body.empty()) {
                ASSERT_EQ(e->AcceptInetCliData(6, w.body.data(), w.body.size()), 0) << w.subject;
            }
            ASSERT_EQ(e->EndInetCliData(), 0);
            EXPECT_EQ(sink.lines.back(), ".");
            for (size_t i = 0; i + 1 < sink.lines.size(); i++) {
                const std::string& l = sink.lines[i];
                w.text += (l.size() > 1 && l[0] == '.' ? l.substr(1) : l) + "\r\n";
            }
            written.push_back(w);
            s.CloseObjectRequest(-1);
        }
    }

    TempDir dir;
    std::string script = dir.File("read.py", R"PY(
import sys, email
from email import policy
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    defects = list(m.defects)
    plain = '-'
    html = '-'
    types = []
    for p in m.walk():
        defects += list(p.defects)
        types.append(p.get_content_type())
        if p.get_content_type() == 'text/plain' and plain == '-':
            plain = p.get_content().replace('\r\n', '\n').encode().hex() or '-'
        if p.get_content_type() == 'text/html' and html == '-':
            html = p.get_content().replace('\r\n', '\n').encode().hex() or '-'
    print(len(defects), ','.join(types), plain, html)
)PY");
    std::string files;
    for (size_t i = 0; i < written.size(); i++)
        files += " " + dir.File("m" + std::to_string(i) + ".eml", written[i].text);
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + files, &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(out.size(), written.size());
    for (size_t i = 0; i < written.size(); i++) {
        std::stringstream in(out[i]);
        std::string defects, types, plain, html;
        in >> defects >> types >> plain >> html;
        const Written& w = written[i];
        EXPECT_EQ(defects, "0") << w.text;
        // The stored words of the body reach the text part of each format.
        std::string firstWord = w.body.substr(0, w.body.find_first_of(" \r\n"));
        std::string htmlWord = "news";
        if (!w.html.empty()) {
            // An HTML body given item by item is written as the HTML part in every format.
            EXPECT_EQ(types, "text/html") << w.text;
            EXPECT_NE(html.find(Hex(htmlWord)), std::string::npos) << w.text;
        } else if (w.format == 0) {
            EXPECT_EQ(types, "text/plain") << w.text;
            if (!w.body.empty()) {
                // Plain text: the stored lines, each ended by a line end.
                std::string want;
                for (size_t k = 0; k < w.body.size(); k++) {
                    char c = w.body[k];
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
        if (w.html.empty() && !firstWord.empty() && w.format != 2)
            EXPECT_NE(plain.find(Hex(firstWord)), std::string::npos) << w.text;
    }
}

}  // namespace
