// A message on the core-server stand-in with an HTML body and two embedded pictures, written by
// the MIME encoder from what the session reads: the HTML refers to both pictures by "cid:" URLs
// equal to their parts' Content-IDs, and the text and the HTML both end with the global signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "doc/dtmg.h"
#include "doc/htmlparser.h"
#include "mime/cfg_documents.h"
#include "mime/immime.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"
#include "zp/zp_tz.h"
#include "data/object_types.h"
#include "zp/zp_codepage.h"

namespace {

// The lines are separated by a bare CR, so the encoder has to turn it into a line break of the
// message.
const char* kSignature = "-- \rDemo Organisation";
// Called back for a document by name and answers for the signature alone; other names return 0
// without calling proc. The text is passed with a null styled text of length 0, and the result of
// proc is handed on.
int SignatureDocument(tMIMEDocProc proc, void* user, const char* name) {
    if (std::string(name) != "Global Signature") return 0;
    return proc(name, reinterpret_cast<const uint8_t*>(kSignature), strlen(kSignature), nullptr, 0, 0, 0, user, 0, 0);
}

// Fixture with three seeded messages and the steps its tests share: open a message by name, read
// its files, and hand those files to an encoder. The helpers assert inside static void functions,
// which ends just the helper, so callers wrap them in ASSERT_NO_FATAL_FAILURE.
class PicturesMIMETest : public CoreFixture {
protected:
    // An object line gives id, parent, type and name, so files 391 and 392 belong to message 390.
    // Data kind 6 is text, 70 HTML, 12 a data fork and 13 a resource fork. The HTML names one
    // picture by its bare name and the other by a path in an upper-case tag, so both spellings
    // have to be turned into "cid:" URLs.
    void Seed(std::string* text) override {
        *text =
            "object 390 301 MESSAGE Pictures inline\n"
            "field 390 1001 -1 text Pictures inline\n"
            "field 390 1002 -1 text bob\n"
            "field 390 1004 -1 long 1767900000\n"
            "data 390 6 text See both pictures.\n"
            "data 390 70 text <html><body><p>See both pictures.</p><img src=\"pic1.png\" alt='first one'>"
            "<IMG SRC=\"/MGP/390/pic2.gif\" width=20 /></body></html>\n"
            "recipient 390 4 demo\n"
            "object 391 390 FILE pic1.png\n"
            "field 391 1001 -1 text pic1.png\n"
            "data 391 12 hex 89504e470d0a1a0a0000000d4948445200000001000000010806000000\n"
            "status 391 0x4\n"
            "object 392 390 FILE pic2.gif\n"
            "field 392 1001 -1 text pic2.gif\n"
            "data 392 12 hex 47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b\n"
            "status 392 0x4\n"
            "object 394 301 MESSAGE Mac chart\n"
            "field 394 1001 -1 text Mac chart\n"
            "field 394 1002 -1 text bob\n"
            "field 394 1004 -1 long 1767910000\n"
            "data 394 6 text The chart with its resources.\n"
            "recipient 394 4 demo\n"
            "object 395 394 FILE Chart\n"
            "field 395 1001 -1 text Chart\n"
            "data 395 12 pattern 5000\n"
            "data 395 13 pattern 700\n"
            "object 396 301 MESSAGE Signed off\n"
            "field 396 1001 -1 text Signed off\n"
            "field 396 1002 -1 text bob\n"
            "field 396 1004 -1 long 1767920000\n"
            "data 396 6 text Nothing attached.\n"
            "data 396 70 text <html><body><p>Nothing attached.</p></body></html>\n"
            "recipient 396 4 demo\n";
    }
    void SetUp() override {
        CoreFixture::SetUp();
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        SetInetMsgServerZone(kZPTZUTC);
        cfgSource.values[{80, 1001}] = "demo.example";
        // The encoder asks this function for the signature, so messages written in these tests end
        // with it unless a test installs another source.
        MIMESetDocumentSource(SignatureDocument);
    }
    void TearDown() override {
        // The source was registered outside the fixture object, so it is removed here, whether it
        // is the plain one or the styled one a test put in its place.
        MIMESetDocumentSource(nullptr);
        NameMapClear();
        SetInetMsgServerZone(0);
        CoreFixture::TearDown();
    }
    TestConfig cfgSource;

    // The message's attached files as the session lists them.
    struct File {
        // The record is what the encoder is told before the body; name and data follow after the
        // body, in WriteFiles.
        MLItem item;
        std::string name, data;
    };

    // One data kind of the session's current object, whole.
    static std::string ReadData(GatewaySession& s, int16_t kind) {
        std::string out;
        // The buffer is smaller than some of the data: the 5000-byte Chart fork takes eight reads,
        // seven of 700 bytes and one of 100.
        std::vector<uint8_t> buf(700);
        // n is room on the way in and bytes read on the way out, hence the reset before each
        // further call.
        uint64_t n = buf.size();
        for (int32_t rc = s.ReadObjectDataFresh(kind, buf.data(), &n, 1); rc == 0;
             n = buf.size(), rc = s.ReadObjectData(kind, buf.data(), &n, 1))
            out.append(reinterpret_cast<char*>(buf.data()), n);
        // If the very first call returns nonzero, nothing was appended and the result is empty;
        // the tests assert non-empty bodies where they depend on them.
        return out;
    }

    // Hands each file to the encoder as an attachment with its data fork.
    static void WriteFiles(CIMMIME* e, const std::vector<File>& files) {
        for (const File& f : files) {
            tAttachmentInfo info;
            // The length has to be in the descriptor before the fork is sent, because Attachment
            // takes the descriptor ahead of the data.
            info.dataLength = f.data.size();
            uint8_t desc[kAttachmentDescriptorSize];
            WriteAttachmentDescriptor(info, desc);
            ASSERT_EQ(e->Attachment(f.name.c_str(), desc), 0);
            // For an empty file data() is still not null, so this call stays distinct from the
            // null call that ends the fork.
            ASSERT_EQ(e->DataFork(f.data.data(), f.data.size()), 0);
            ASSERT_EQ(e->DataFork(nullptr, 0), 0);
        }
    }

    // Logs demo in and opens the seeded message of that name in its inbox: *row is its listing row,
    // *o the open message.
    static void OpenSeededMessage(GatewaySession& s, const char* name, const MLItem** row, CInetObject** o) {
        CInetObject* box = nullptr;
        CRecordDataStore* rows = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenDemoInbox(s, &box, &rows));
        *row = nullptr;
        // The search runs through the whole listing, so of several rows with the same name the
        // last would be taken. The seeded names are distinct.
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            MLItem* m = rows->GetItem(i);
            const uint8_t* nm = m ? MLItem::GetFieldPtr(m, 8010) : nullptr;
            // The name is a counted string, length byte first, so it is built with an explicit
            // length before the comparison.
            if (nm && std::string(reinterpret_cast<const char*>(nm + 1), nm[0]) == name) *row = m;
        }
        ASSERT_NE(*row, nullptr);
        // The listing row supplies the index under which the inbox opens the message. The row
        // pointer is handed back as well, as the fallback record for the encoder.
        ASSERT_EQ(s.OpenObject(box->ObjID, int16_t((*row)->Index), false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        *o = s.GetInetObject(-1);
        ASSERT_NE(*o, nullptr);
    }

    // The files of the open message o (at most 8 entries), each with its data fork.
    static void ReadFiles(GatewaySession& s, CInetObject* o, std::vector<File>* files) {
        // The parent is named by its own id and not by -1, because -1 moves to the child with each
        // open. A failed open ends the list.
        for (int16_t a = 0; a < 8; a++) {
            if (s.OpenObject(o->ObjID, a, false) != 0) break;
            ASSERT_EQ(s.WaitForObject(-1), 0);
            File f;
            // Copied because the child is closed a few lines further down while its record is
            // still needed for the encoder.
            if (const MLItem* it = s.GetObjectItem(-1)) MLItem::CopyFrom(&f.item, it);
            const uint8_t* fn = MLItem::GetFieldPtr(&f.item, 8010);
            if (fn) f.name.assign(reinterpret_cast<const char*>(fn + 1), fn[0]);
            // Has to come before the close, since ReadData reads from whichever object is current.
            f.data = ReadData(s, 12);
            s.CloseObjectRequest(-1);
            if (f.item.ObjType == kObjTypeFile) files->push_back(f);
        }
    }
};

}  // namespace

// Encodes one open message three times, each time with a new encoder and sink, and lets Python
// match the "cid:" URLs in the HTML with the Content-IDs of the picture parts.
TEST_F(PicturesMIMETest, PicturesAreReferencedByTheirContentIDsAndTheSignatureEndsBothTexts) {
    GatewaySession s;
    const MLItem* row = nullptr;
    CInetObject* o = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSeededMessage(s, "Pictures inline", &row, &o));
    auto read = [&](int16_t kind) { return ReadData(s, kind); };
    // Both bodies are read while the message is the current object, and the same strings then feed
    // all three encodings.
    const std::string body = read(6), html = read(70);
    ASSERT_FALSE(html.empty());

    // The HTML body in text formats 4 and 2; the text alone (no HTML fed) in format 0.
    for (int format : {4, 2, 0}) {
        const bool withHTML = format != 0;
        cfgSource.values[{81, 1704}] = std::to_string(format);
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        const MLItem* self = s.GetObjectItem(-1);
        int32_t sizes[3] = {0, int32_t(body.size()), 0};
        // The middle entry of sizes carries the length of the text body. The record comes from the
        // session if it has one, otherwise from the listing row.
        ASSERT_EQ(e->AcceptInetCliMessage(self ? self : row, s.GetObjectHeader(-1), sizes, nullptr, 1), 0);
        if (o->fListData) ASSERT_EQ(e->AcceptInetCliRecipients(o->fListData), 0);
        std::vector<File> files;
        ASSERT_NO_FATAL_FAILURE(ReadFiles(s, o, &files));
        ASSERT_EQ(files.size(), 2u);
        for (File& f : files) {
            // The seed gives both pictures a status line, which the Chart file lacks. Here they
            // have to be recognised as embedded, the precondition for being referred to from the
            // HTML.
            EXPECT_TRUE(CIMMIME::IsEmbeddedRecord(&f.item)) << f.name;
            ASSERT_EQ(e->AcceptInetCliAttachment(&f.item), 0);
        }
        // The HTML goes in first and is ended with a null call, then the text follows. The next
        // test covers the opposite order.
        if (withHTML) {
            ASSERT_EQ(e->AcceptInetCliData(70, html.data(), html.size()), 0);
            ASSERT_EQ(e->AcceptInetCliData(70, nullptr, 0), 0);
        }
        ASSERT_EQ(e->AcceptInetCliData(6, body.data(), body.size()), 0);
        // The files' data comes after the bodies, although the encoder has known their records
        // since before the first body.
        ASSERT_NO_FATAL_FAILURE(WriteFiles(e.get(), files));
        ASSERT_EQ(e->EndInetCliData(), 0);
        const std::string text = sink.Message();
        TempDir dir;
        // Prints the defect count, the part types, then one line for each part of interest. A URL
        // is taken up to the first quote, blank or closing bracket, so it comes out without the
        // attribute's quotes.
        std::string script = dir.File("read.py", R"PY(
import sys, email, re
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
print(len(m.defects) + sum(len(p.defects) for p in m.walk()))
print(' '.join(p.get_content_type() for p in m.walk()))
for p in m.walk():
    if p.get_content_type() in ('image/png', 'image/gif', 'application/octet-stream') or p.get_filename():
        print('part', p.get_filename(), (p['Content-ID'] or '-').strip())
    elif p.get_content_type() == 'text/html':
        print('html', ' '.join(re.findall(r'cid:[^"\' >]+', p.get_content())), 'sig' if 'Demo Organisation' in p.get_content() else 'nosig',
              'first' if "alt='first one'" in p.get_content() else '-')
    elif p.get_content_type() == 'text/plain':
        c = p.get_content().rstrip()
        print('plain', 'sig' if c.endswith('Demo Organisation') else 'nosig')
)PY");
        int st = 0;
        std::vector<std::string> out = SplitLines(RunCommand(kPython + script + " " + dir.File("m.eml", text), &st));
        ASSERT_EQ(st, 0);
        ASSERT_GE(out.size(), 3u) << text;
        EXPECT_EQ(out[0], "0") << text;
        std::map<std::string, std::string> cids;  // name -> Content-ID without brackets
        std::vector<std::string> htmlRefs;
        bool htmlSig = false, plainSig = false, plainSeen = false, altKept = false;
        for (size_t i = 2; i < out.size(); i++) {
            std::stringstream in(out[i]);
            std::string what;
            in >> what;
            if (what == "part") {
                std::string name, id;
                in >> name >> id;
                // The header writes the identifier in angle brackets and a "cid:" URL does not:
                // "<a@b>" becomes "a@b" before the comparison. The placeholder "-" is too short to
                // be touched.
                if (id.size() > 2 && id.front() == '<') id = id.substr(1, id.size() - 2);
                cids[name] = id;
            } else if (what == "html") {
                std::string w;
                // The number of URLs on this line varies, so the words are told apart by their
                // content and not by their position.
                while (in >> w) {
                    if (w.rfind("cid:", 0) == 0) htmlRefs.push_back(w.substr(4));
                    if (w == "sig") htmlSig = true;
                    if (w == "first") altKept = true;
                }
            } else if (what == "plain") {
                std::string w;
                in >> w;
                plainSeen = true;
                plainSig = w == "sig";
            }
        }
        ASSERT_EQ(cids.size(), 2u) << out[1] << "\n" << text;
        // With text alone both pictures still go out as parts, as the count above requires, but
        // nothing refers to them. The HTML checks that follow would have nothing to look at.
        if (!withHTML) {
            EXPECT_TRUE(plainSeen) << text;
            EXPECT_TRUE(plainSig) << text;
            EXPECT_TRUE(htmlRefs.empty());
            continue;
        }
        ASSERT_EQ(htmlRefs.size(), 2u) << text;
        // The URLs are listed in the order of the HTML, where pic1.png comes before pic2.gif, so
        // position tells which picture is meant.
        EXPECT_EQ(htmlRefs[0], cids["pic1.png"]) << text;
        EXPECT_EQ(htmlRefs[1], cids["pic2.gif"]) << text;
        EXPECT_TRUE(altKept) << "the other attributes keep their quotes\n" << text;
        EXPECT_TRUE(htmlSig) << "format " << format << "\n" << text;
    }
}

// The message as the mail transport's encoder writes it (every part, settings from the
// configuration, the global signature on): read as the read protocols read it, text first and
// ended, then the HTML body, in one encoding. Both alternatives end with the signature and the
// HTML refers to both pictures by their parts' Content-IDs.
TEST_F(PicturesMIMETest, OneEncodingCarriesTextAndHTMLWithTheSignatureAndThePicturesByContentID) {
    GatewaySession s;
    const MLItem* row = nullptr;
    CInetObject* o = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSeededMessage(s, "Pictures inline", &row, &o));
    auto read = [&](int16_t kind) { return ReadData(s, kind); };
    const std::string body = read(6), html = read(70);
    ASSERT_FALSE(body.empty());
    ASSERT_FALSE(html.empty());
    std::vector<File> files;
    // Reading the files closes each child again, so the -1 in the encoder calls below means the
    // message and not a picture.
    ASSERT_NO_FATAL_FAILURE(ReadFiles(s, o, &files));
    ASSERT_EQ(files.size(), 2u);

    cfgSource.values[{81, 1704}] = "4";
    auto e = NewMIMEEncoder();
    LineSink sink;
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    const MLItem* self = s.GetObjectItem(-1);
    int32_t sizes[3] = {0, int32_t(body.size()), 0};
    ASSERT_EQ(e->AcceptInetCliMessage(self ? self : row, s.GetObjectHeader(-1), sizes, nullptr, 1), 0);
    if (o->fListData) ASSERT_EQ(e->AcceptInetCliRecipients(o->fListData), 0);
    for (File& f : files) ASSERT_EQ(e->AcceptInetCliAttachment(&f.item), 0);
    ASSERT_EQ(e->AcceptInetCliData(6, body.data(), body.size()), 0);
    // This null call ends the text before the HTML starts. With the text finished, the encoder has
    // to place the HTML beside it as the second alternative.
    ASSERT_EQ(e->AcceptInetCliData(6, nullptr, 0), 0);
    ASSERT_EQ(e->AcceptInetCliData(70, html.data(), html.size()), 0);
    ASSERT_EQ(e->AcceptInetCliData(70, nullptr, 0), 0);
    ASSERT_NO_FATAL_FAILURE(WriteFiles(e.get(), files));
    ASSERT_EQ(e->EndInetCliData(), 0);
    const std::string text = sink.Message();
    TempDir dir;
    // Reduces the HTML to its visible words: tags become blanks, "&nbsp;" becomes a blank, and
    // runs of white space shrink to one. "<p>See both pictures.</p>" is then "See both pictures.",
    // comparable with the plain text treated the same way.
    std::string script = dir.File("read.py", R"PY(
import sys, email, re
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
print(len(m.defects) + sum(len(p.defects) for p in m.walk()))
print(' '.join(p.get_content_type() for p in m.walk()))
for p in m.walk():
    if p.get_filename():
        print('part', p.get_filename(), (p['Content-ID'] or '-').strip().strip('<>'))
    elif p.get_content_type() == 'text/html':
        c = p.get_content()
        seen = ' '.join(re.sub(r'<[^>]*>', ' ', c).replace('&nbsp;', ' ').split())
        print('html', ' '.join(x[4:] for x in re.findall(r'cid:[^"\' >]+', c)))
        print('htmltext', seen)
    elif p.get_content_type() == 'text/plain':
        print('plaintext', ' '.join(p.get_content().split()))
)PY");
    int st = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + " " + dir.File("m.eml", text), &st));
    ASSERT_EQ(st, 0);
    ASSERT_GE(out.size(), 2u) << text;
    EXPECT_EQ(out[0], "0") << text;
    // The pictures' types come from the configured type list, which this fixture leaves empty.
    EXPECT_EQ(out[1],
              "multipart/related multipart/alternative text/plain text/html application/octet-stream "
              "application/octet-stream")
        << text;
    std::map<std::string, std::string> cids;
    std::vector<std::string> refs;
    std::string plain, shown;
    for (size_t i = 2; i < out.size(); i++) {
        std::stringstream in(out[i]);
        std::string what, rest;
        in >> what;
        // The rest of the line is kept whole because the text lines contain blanks; the one
        // separating it from the first word is removed next.
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (what == "part") {
            std::stringstream f(rest);
            std::string name, id;
            f >> name >> id;
            cids[name] = id;
        } else if (what == "html") {
            std::stringstream f(rest);
            for (std::string w; f >> w;) refs.push_back(w);
        } else if (what == "htmltext") {
            shown = rest;
        } else if (what == "plaintext") {
            plain = rest;
        }
    }
    ASSERT_EQ(cids.size(), 2u) << text;
    // Were the two identifiers equal, the next comparison could pass while both URLs led to the
    // same picture.
    EXPECT_NE(cids["pic1.png"], cids["pic2.gif"]);
    // Comparing the whole list checks number and order together: one URL per picture, first
    // pic1.png, then pic2.gif.
    EXPECT_EQ(refs, (std::vector<std::string>{cids["pic1.png"], cids["pic2.gif"]})) << text;
    // The stored text, then the signature, in each alternative.
    EXPECT_EQ(plain, "See both pictures. -- Demo Organisation") << text;
    // The stored text has to come first in the HTML, with nothing visible put before it.
    EXPECT_EQ(shown.rfind("See both pictures.", 0), 0u) << text;
    EXPECT_NE(shown.find("Demo Organisation"), std::string::npos) << text;
    // The distance from the last occurrence to the end equals the 17 characters of the name
    // exactly when the text ends with it. The check above has already established that it occurs.
    EXPECT_EQ(shown.size() - shown.rfind("Demo Organisation"), std::string("Demo Organisation").size()) << text;
}

// A file with a resource fork on the stand-in, written as BinHex and as MacBinary: hexbin and
// macunpack give back both forks as the session read them.
TEST_F(PicturesMIMETest, MacutilsGiveBackTheStoredForks) {
    // The test is skipped as a whole if either program is missing, since each of the two settings
    // needs its own.
    for (const char* tool : {"hexbin", "macunpack"})
        if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << tool;
    GatewaySession s;
    const MLItem* row = nullptr;
    CInetObject* o = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenSeededMessage(s, "Mac chart", &row, &o));
    auto read = [&](int16_t kind) { return ReadData(s, kind); };
    const std::string body = read(6);
    // Child 0 is the Chart file, the one file seeded under this message.
    ASSERT_EQ(s.OpenObject(o->ObjID, 0, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    MLItem file;
    if (const MLItem* it = s.GetObjectItem(-1)) MLItem::CopyFrom(&file, it);
    // Read while the file is the current object. After the close, -1 means the message again,
    // which the encoder calls below count on.
    const std::string data = read(12);
    s.CloseObjectRequest(-1);
    // The session reads data forks only; the resource fork comes from the store itself.
    auto storedData = store.Data(395, 12), storedRes = store.Data(395, 13);
    ASSERT_TRUE(storedData && storedRes);
    // The fork as read through the session has to equal the stored one, so a later difference can
    // be put down to the encoding.
    ASSERT_EQ(data, *storedData);
    const std::string res = *storedRes;
    // The sizes given by the seed's two pattern lines; they also make sure that neither fork is
    // empty when the comparisons at the end run.
    ASSERT_EQ(data.size(), 5000u);
    ASSERT_EQ(res.size(), 700u);

    for (const char* setting : {"0", "2"}) {  // BinHex, MacBinary
        cfgSource.values[{81, 1704}] = "0";
        // The body stays plain text in both rounds, and this second setting alone changes how the
        // file with its resource fork is packed.
        cfgSource.values[{81, 1706}] = setting;
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        const MLItem* self = s.GetObjectItem(-1);
        int32_t sizes[3] = {0, int32_t(body.size()), 0};
        ASSERT_EQ(e->AcceptInetCliMessage(self ? self : row, s.GetObjectHeader(-1), sizes, nullptr, 1), 0);
        ASSERT_EQ(e->AcceptInetCliAttachment(&file), 0);
        ASSERT_EQ(e->AcceptInetCliData(6, body.data(), body.size()), 0);
        tAttachmentInfo info;
        info.macType = 0x54455854;  // 'TEXT'
        info.macCreator = 0x74747874;  // 'ttxt'
        // The name is a counted string: the length 5 in the first byte, then the characters
        // without a terminator.
        info.name[0] = 5;
        memcpy(info.name + 1, "Chart", 5);
        // Both lengths are announced here, and the fork calls below deliver exactly that many
        // bytes.
        info.dataLength = data.size();
        info.resLength = res.size();
        uint8_t desc[kAttachmentDescriptorSize];
        WriteAttachmentDescriptor(info, desc);
        ASSERT_EQ(e->Attachment("Chart", desc), 0);
        // The resource fork is sent and ended first, then the data fork. Each fork needs its own
        // null call as an end mark.
        ASSERT_EQ(e->ResFork(res.data(), res.size()), 0);
        ASSERT_EQ(e->ResFork(nullptr, 0), 0);
        ASSERT_EQ(e->DataFork(data.data(), data.size()), 0);
        ASSERT_EQ(e->DataFork(nullptr, 0), 0);
        ASSERT_EQ(e->EndInetCliData(), 0);
        const std::string text = sink.Message();
        TempDir dir;
        std::string eml = dir.File("m.eml", text);
        int st = 0;
        std::string log;
        if (std::string(setting) == "0") {
            EXPECT_NE(text.find("Content-Type: application/mac-binhex40; name=\"Chart\""), std::string::npos) << text;
            // hexbin can take the mail file as it is, because BinHex is text and the program looks
            // for its start. With -3 it writes the forks to separate files. The commands are
            // chained with &&, so st is zero only if each of them succeeded.
            log = RunCommand("cd '" + dir.path + "' && hexbin -3 m.eml 2>&1 && ls", &st);
        } else {
            EXPECT_NE(text.find("Content-Type: application/x-macbinary; name=\"Chart\""), std::string::npos) << text;
            // macunpack needs the binary file itself, so Python first undoes the transfer encoding
            // of the MacBinary part and stores the result as chart.bin.
            log = RunCommand(std::string("cd '") + dir.path + "' && " + kPython +
                                 "-c \"import email;from email import policy;m=email.message_from_bytes(open('m.eml','rb').read(),"
                                 "policy=policy.default);p=[x for x in m.walk() if x.get_content_type()=='application/x-macbinary'][0];"
                                 "open('chart.bin','wb').write(p.get_payload(decode=True))\" && macunpack -3 chart.bin 2>&1 && ls",
                             &st);
        }
        ASSERT_EQ(st, 0) << log << text.substr(0, 2000);
        // Both routes leave the forks under the same two names, Chart.data and Chart.rsrc, so one
        // comparison serves both settings. A missing file reads as empty and fails it.
        std::ifstream fd(dir.path + "/Chart.data", std::ios::binary), fr(dir.path + "/Chart.rsrc", std::ios::binary);
        std::string gotData((std::istreambuf_iterator<char>(fd)), std::istreambuf_iterator<char>());
        std::string gotRes((std::istreambuf_iterator<char>(fr)), std::istreambuf_iterator<char>());
        EXPECT_EQ(gotData, data) << setting << " " << log;
        EXPECT_EQ(gotRes, res) << setting << " " << log;
    }
}

namespace {

// The signature as the configuration holds it: its text and styled text (made from HTML by the
// HTML reader and the styled-text writer) and its embedded pictures.
struct SignatureWithPictures {
    // The same signature in two forms: text for plain bodies, doc as the styled form with the
    // places of its pictures. The pictures themselves are name and data pairs, offered through a
    // callback of their own.
    std::string text, doc;
    std::vector<std::pair<std::string, std::string>> pictures;
    // The picture count that StyledSignatureDocument reports along with the text; the test sets it
    // to the size of the list.
    int embedded = 0;
};
// Shared with the two callbacks below. Their user argument belongs to the caller and is passed on
// to proc, so they have no other way to reach the signature.
SignatureWithPictures gSigPics;

// Receives what the styled-text writer produces and keeps it in memory: the text in pieces through
// Write, the styled form through DocEditData.
class DocSink : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override {
        // A null pointer carries no data, so it leaves the collected text as it is.
        if (data) text.append(static_cast<const char*>(data), len);
        return 0;
    }
    DocStatus DocEditData(const void* data, uint64_t len) override {
        // Replaces instead of appending, so the last block handed over is the one that counts,
        // whereas Write adds piece to piece.
        if (data) doc.assign(static_cast<const char*>(data), len);
        return 0;
    }
    std::string text, doc;
};

// Runs HTML through a chain: the parser drives the translator, and the translator writes to the
// sink. False means that a step failed or that no styled text came out, so a caller that checks
// the result has a usable doc.
bool MakeSignature(const std::string& html, SignatureWithPictures* sig) {
    DocSink sink;
    CDTMG mg;
    // 65001 is the code page number of UTF-8; source and destination are the same, so characters
    // keep their encoding.
    mg.SetSrcCharSet(65001);
    mg.SetDstCharSet(65001);
    // The translator reports success as zero, while the parser's Init below returns true for
    // success, hence the opposite tests.
    if (mg.IOutboundTranslator(&sink, nullptr, nullptr, nullptr)) return false;
    HTMLParser p(&mg);
    if (!p.Init()) return false;
    p.codePage = 65001;
    // The order matters: the HTML, then the null call that ends it, then the null call that ends
    // the translator's body. The first nonzero result stops the chain.
    if (p.Parse(html.data(), html.size()) || p.Parse(nullptr, 0) || mg.Body(nullptr, 0)) return false;
    sig->text = sink.text;
    sig->doc = sink.doc;
    return !sig->doc.empty();
}

// Same contract as SignatureDocument, but it passes the styled text and the number of pictures
// too, so the encoder can show the signature with its pictures.
int StyledSignatureDocument(tMIMEDocProc proc, void* user, const char* name) {
    if (std::string(name) != "Global Signature") return 0;
    return proc(name, reinterpret_cast<const uint8_t*>(gSigPics.text.data()), gSigPics.text.size(),
                reinterpret_cast<const uint8_t*>(gSigPics.doc.data()), gSigPics.doc.size(), 0, 0, user,
                gSigPics.embedded, 0);
}

// Offers the pictures one by one until proc returns 0. The result counts the one refused as well:
// if the third is refused, it is 3.
int SignaturePictures(tMIMEDocPictureProc proc, void* user, const char* name) {
    if (std::string(name) != "Global Signature") return 0;
    int n = 0;
    for (const auto& [picture, data] : gSigPics.pictures) {
        n++;
        if (!proc(picture.c_str(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), user)) break;
    }
    return n;
}

// Picks parts by Content-ID and not by file name, and prints their data as hex so that bytes can
// be compared. The "html" line lists every "cid:" URL, the "img" line just those that are the
// source of an img tag, which separates a shown picture from a mere link.
const char* kReadParts = R"PY(
import sys, email, re
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
print(len(m.defects) + sum(len(p.defects) for p in m.walk()))
print(' '.join(p.get_content_type() for p in m.walk()))
for p in m.walk():
    if p['Content-ID']:
        print('part', p.get_filename(), p['Content-ID'].strip().strip('<>'), p.get_payload(decode=True).hex(),
              p.get_content_type())
    elif p.get_content_type() == 'text/html':
        c = p.get_content()
        print('html', 'sig' if 'Demo Organisation' in c else 'nosig',
              ' '.join(x[4:] for x in re.findall(r'cid:[^"\' >]+', c)))
        print('img', ' '.join(re.findall(r'<img [^>]*src="cid:([^"]+)"', c)))
)PY";

}  // namespace

// A signature whose styled text shows a picture: an HTML body refers to the picture by "cid:" and
// the picture goes out as a related part with that Content-ID, beside the message's own pictures;
// a plain-text body carries no picture part. Pictures without data and pictures beyond the first
// fifty do not break the message.
TEST_F(PicturesMIMETest, SignaturePicturesGoOutAsRelatedParts) {
    // The eight bytes that open a PNG file, followed by ordinary text. That is enough to recognise
    // the type and to compare the data.
    const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + "signature logo";
    gSigPics = SignatureWithPictures();
    // The HTML shows sig-logo.png first and empty.png second, while the list below has them the
    // other way round, so a picture has to be found by more than its position in the HTML.
    ASSERT_TRUE(MakeSignature("<p>-- <br>Demo Organisation</p><p><img src=\"sig-logo.png\" width=16 height=16 "
                              "alt=logo><img src=\"empty.png\"></p>",
                              &gSigPics));
    gSigPics.pictures = {{"empty.png", ""}, {"sig-logo.png", logo}};
    // Brings the list to 62 pictures, past the fifty mentioned above. The signature shows none of
    // these extras, so none may turn up as a part.
    for (int i = 0; i < 60; i++) gSigPics.pictures.push_back({"extra" + std::to_string(i) + ".png", "x"});
    gSigPics.embedded = int(gSigPics.pictures.size());
    // Takes the place of the plain signature from SetUp. TearDown removes it again, while the
    // picture source is left to the Restore object below.
    MIMESetDocumentSource(StyledSignatureDocument);
    MIMESetDocumentPictureSource(SignaturePictures);
    // Its destructor also runs when an ASSERT leaves the test early, so no later test meets these
    // pictures.
    struct Restore {
        ~Restore() {
            MIMESetDocumentPictureSource(nullptr);
            gSigPics = SignatureWithPictures();
        }
    } restore;

    // The HTML body comes before the text (format 2: the HTML part is the message's own HTML) or
    // after it, as the render path sends it (format 4: the text, then the HTML alternative).
    // Without HTML of the message's own, the HTML is made from the message's styled text, and
    // the signature's pictures come along with the signature's runs.
    SignatureWithPictures styledBody;
    // Uses the signature's own route from HTML to styled text to make a message body, whose text
    // and styled form therefore agree.
    ASSERT_TRUE(MakeSignature("<p>Nothing <b>attached</b>.</p>", &styledBody));
    struct Case {
        const char* message;
        int format;
        // Pictures attached to the message itself: two for "Pictures inline", none for "Signed
        // off". The signature's picture comes on top of this in the checks.
        size_t ownPictures;
        // Matters just for cases with HTML of their own; the others leave it false and feed no
        // HTML.
        bool htmlFirst;
        bool ownHTML = true;
        bool styled = true;  // without HTML of its own: styled text, or plain text alone
    } cases[] = {
        {"Pictures inline", 2, 2, true},
        {"Pictures inline", 4, 2, false},
        {"Pictures inline", 4, 2, true},
        {"Signed off", 2, 0, true},
        {"Signed off", 4, 0, false},
        {"Signed off", 0, 0, false},
        {"Signed off", 2, 0, false, false},
        {"Signed off", 4, 0, false, false},
        // Plain text alone: the HTML alternative made from it shows the signature's pictures.
        {"Signed off", 4, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " format " + std::to_string(c.format) +
                     (!c.ownHTML ? (c.styled ? " styled text, no HTML" : " plain text, no HTML")
                                 : c.htmlFirst ? " HTML first" : " text first"));
        GatewaySession s;
        const MLItem* row = nullptr;
        CInetObject* o = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenSeededMessage(s, c.message, &row, &o));
        // With a styled body, the plain text has to come from the same source as the styled form,
        // not from the store. The remaining cases use the stored text.
        const std::string body = c.ownHTML || !c.styled ? ReadData(s, 6) : styledBody.text, html = ReadData(s, 70);
        std::vector<File> files;
        ASSERT_NO_FATAL_FAILURE(ReadFiles(s, o, &files));
        ASSERT_EQ(files.size(), c.ownPictures);

        cfgSource.values[{81, 1704}] = std::to_string(c.format);
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        const MLItem* self = s.GetObjectItem(-1);
        int32_t sizes[3] = {0, int32_t(body.size()), 0};
        ASSERT_EQ(e->AcceptInetCliMessage(self ? self : row, s.GetObjectHeader(-1), sizes, nullptr, 1), 0);
        if (o->fListData) ASSERT_EQ(e->AcceptInetCliRecipients(o->fListData), 0);
        for (File& f : files) ASSERT_EQ(e->AcceptInetCliAttachment(&f.item), 0);
        // An ASSERT inside a lambda returns from the lambda alone, so the calls below are wrapped
        // to stop the test too.
        auto feedHTML = [&] {
            ASSERT_EQ(e->AcceptInetCliData(70, html.data(), html.size()), 0);
            ASSERT_EQ(e->AcceptInetCliData(70, nullptr, 0), 0);
        };
        if (c.htmlFirst) ASSERT_NO_FATAL_FAILURE(feedHTML());
        // Kind 42 is the styled text, given ahead of the plain text it belongs to. The case with
        // plain text alone leaves it out.
        if (!c.ownHTML && c.styled) ASSERT_EQ(e->AcceptInetCliData(42, styledBody.doc.data(), styledBody.doc.size()), 0);
        ASSERT_EQ(e->AcceptInetCliData(6, body.data(), body.size()), 0);
        // Text that comes first is ended explicitly before anything follows. When the HTML came
        // first, the text is the last body and the files follow it directly.
        if (!c.htmlFirst) ASSERT_EQ(e->AcceptInetCliData(6, nullptr, 0), 0);
        // Format 0 gets no HTML even though the message has some, which makes it the text-only
        // case.
        if (!c.htmlFirst && c.format != 0 && c.ownHTML) ASSERT_NO_FATAL_FAILURE(feedHTML());
        ASSERT_NO_FATAL_FAILURE(WriteFiles(e.get(), files));
        ASSERT_EQ(e->EndInetCliData(), 0);
        const std::string text = sink.Message();

        TempDir dir;
        const std::string script = dir.File("read.py", kReadParts);
        int st = 0;
        std::vector<std::string> out = SplitLines(RunCommand(kPython + script + " " + dir.File("m.eml", text), &st));
        ASSERT_EQ(st, 0) << text;
        ASSERT_GE(out.size(), 2u) << text;
        EXPECT_EQ(out[0], "0") << text;
        std::map<std::string, std::pair<std::string, std::string>> parts;  // name -> (Content-ID, data)
        std::map<std::string, std::string> types;                          // name -> Content-Type
        std::vector<std::string> refs, images;
        bool htmlSig = false;
        for (size_t i = 2; i < out.size(); i++) {
            std::stringstream in(out[i]);
            std::string what;
            in >> what;
            if (what == "part") {
                std::string name, id, hex, type;
                in >> name >> id >> hex >> type;
                parts[name] = {id, hex};
                types[name] = type;
            } else if (what == "html") {
                std::string w;
                in >> w;
                // A message may have several HTML parts, so a signature found in one of them is
                // not undone by the next.
                htmlSig = htmlSig || w == "sig";
                while (in >> w) refs.push_back(w);
            } else if (what == "img") {
                std::string w;
                while (in >> w) images.push_back(w);
            }
        }
        // A plain-text message may hold no part with a Content-ID, and the raw search makes sure
        // that the picture's name has not slipped in elsewhere.
        if (c.format == 0) {
            EXPECT_EQ(parts.size(), 0u) << text;
            EXPECT_EQ(text.find("sig-logo.png"), std::string::npos) << text;
            continue;
        }
        EXPECT_TRUE(htmlSig) << text;
        // The message's own pictures and the signature's one picture with data.
        ASSERT_EQ(parts.size(), c.ownPictures + 1) << out[1] << "\n" << text;
        ASSERT_TRUE(parts.count("sig-logo.png")) << text;
        const auto& [sigID, sigData] = parts["sig-logo.png"];
        std::string logoHex;
        // The bytes are taken as unsigned, so 0x89 prints as "89" and not as a sign-extended
        // number. The buffer holds two digits and the terminator.
        for (unsigned char ch : logo) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", ch);
            logoHex += h;
        }
        EXPECT_EQ(sigData, logoHex);
        // No type list names ".png" here: the type comes from the picture's bytes, and the HTML
        // shows the picture as a picture, not as a link to it.
        EXPECT_EQ(types["sig-logo.png"], "image/png") << text;
        // Looks among the img sources alone, so a signature picture that was merely linked would
        // fail here.
        EXPECT_NE(std::find(images.begin(), images.end(), sigID), images.end()) << text;
        // Every picture the HTML names is a part of the message, the signature's among them; the
        // signature's picture without data names none (its index is no file's).
        EXPECT_NE(std::find(refs.begin(), refs.end(), sigID), refs.end()) << text;
        // (A picture shown as a picture is named twice: the picture and the link around it.)
        EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()).size(), c.ownPictures + 1) << text;
        for (const std::string& r : refs) {
            bool found = false;
            // The search goes over the parts because the map is keyed by file name, while a URL
            // carries the Content-ID.
            for (const auto& [name, p] : parts) found = found || p.first == r;
            EXPECT_TRUE(found) << r << "\n" << text;
        }
        // A set drops repeats, so equal sizes mean that no two parts share an identifier.
        std::set<std::string> ids;
        for (const auto& [name, p] : parts) ids.insert(p.first);
        EXPECT_EQ(ids.size(), parts.size()) << "Content-IDs are distinct\n" << text;
        // Checks that the pictures are tied to the HTML by a related part; where it sits in the
        // tree may differ between the cases.
        EXPECT_NE(out[1].find("multipart/related"), std::string::npos) << out[1];
    }
}
