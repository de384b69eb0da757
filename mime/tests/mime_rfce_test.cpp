// The RFC 822 header encoder: golden header blocks from core-server packets, body lines, address
// lines, and the written messages read by Python's email package and verified with dkimpy and with
// opendkim-testmsg.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "mgp/mgp_prims.h"
#include "mime/imrfce.h"
#include "mime/inet_date.h"
#include "mime/line_cap.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"
#include "zp/zp_tz.h"
#include "zp/zp_codepage.h"

namespace {

std::vector<uint8_t> Packet(int16_t kind, uint16_t word, const std::string& data) {
    std::vector<uint8_t> b(10 + data.size());
    memcpy(&b[2], &kind, 2);
    memcpy(&b[8], &word, 2);
    memcpy(&b[10], data.data(), data.size());
    return b;
}

std::string Item(uint16_t flags, const std::string& name) {
    tMGPItemHeader h{};
    h.flags = flags;
    uint8_t pname[256];
    pname[0] = uint8_t(name.size());
    memcpy(pname + 1, name.data(), name.size());
    uint8_t buf[600];
    uint8_t* end = PackItemHeader(&h, pname, nullptr, buf);
    return std::string(reinterpret_cast<char*>(buf), size_t(end - buf));
}

struct Msg {
    std::string subject = "Hello";
    std::string sender = "Jane Doe,Demo Site";
    uint16_t senderFlags = 0x8004;
    uint16_t flags = 0x0005;  // read receipt, personal
    uint32_t threadID = 10;
    std::vector<std::string> to = {"a@x.org", "b@y.org"};
    std::vector<std::pair<uint16_t, std::string>> cc = {{0x0004, "Max Muster"}};
    std::vector<std::string> body = {"Line one\r.dot\r", "tail"};
    uint16_t charset = 65001;
    std::string refs;
};

uint32_t kDate = 0;

int32_t Feed(CInetMsg& m, int32_t cls, const std::vector<uint8_t>& b) { return m.AcceptMGPData(cls, b.data(), b.size()); }

// Feeds the message to the encoder: 0, or the first failure (the feeding stops there).
int32_t EncodeStatus(CIMRFCe& e, LineSink& sink, const Msg& m) {
    if (int32_t r = e.IInetMsg(&sink, int16_t(m.charset))) return r;
    std::vector<uint8_t> sum(64, 0);
    int32_t size = 100;
    memcpy(&sum[12], &size, 4);
    memcpy(&sum[34], &m.charset, 2);
    if (int32_t r = Feed(e, 7, sum)) return r;
    std::vector<uint8_t> h(94, 0);
    int16_t kind = 1;
    memcpy(&h[2], &kind, 2);
    h[8] = 4;
    uint16_t item = 7;
    memcpy(&h[16], &item, 2);
    h[48] = uint8_t(m.subject.size() > 33 ? 33 : m.subject.size());
    memcpy(&h[49], m.subject.data(), h[48]);
    memcpy(&h[82], &m.threadID, 4);
    if (int32_t r = Feed(e, 8, h)) return r;
    std::vector<uint8_t> subj = Packet(9, 0x8000, "");
    subj.resize(8);
    subj.push_back(uint8_t(m.subject.size() > 255 ? 255 : m.subject.size()));
    subj.insert(subj.end(), m.subject.begin(), m.subject.begin() + subj.back());
    if (int32_t r = Feed(e, 8, subj)) return r;
    std::vector<uint8_t> s(16, 0);
    kind = 3;
    memcpy(&s[2], &kind, 2);
    memcpy(&s[8], &kDate, 4);
    std::string it = Item(m.senderFlags, m.sender);
    s.insert(s.end(), it.begin(), it.end());
    uint8_t tail[6] = {0x12, 0x34, 0x56, 0x78, uint8_t(m.flags), uint8_t(m.flags >> 8)};
    s.insert(s.end(), tail, tail + 6);
    if (int32_t r = Feed(e, 8, s)) return r;
    if (!m.to.empty()) {
        std::string d;
        for (const std::string& a : m.to) d += Item(0x4000, a);
        if (int32_t r = Feed(e, 8, Packet(4, uint16_t(m.to.size() | (m.cc.empty() ? 0x8000 : 0)), d))) return r;
    }
    if (!m.cc.empty()) {
        std::string d;
        for (const auto& a : m.cc) d += Item(a.first, a.second);
        if (int32_t r = Feed(e, 8, Packet(5, uint16_t(m.cc.size() | 0x8000), d))) return r;
    }
    if (!m.refs.empty()) {
        if (int32_t r = Feed(e, 8, Packet(35, uint16_t(0x8000 | m.refs.size()), m.refs))) return r;
    }
    for (size_t i = 0; i < m.body.size(); i++)
        if (int32_t r = Feed(e, 8, Packet(6, uint16_t(m.body[i].size() | (i + 1 == m.body.size() ? 0x8000 : 0)), m.body[i])))
            return r;
    if (int32_t r = Feed(e, 8, Packet(24, 0x8000, ""))) return r;
    return 0;
}

void Encode(CIMRFCe& e, LineSink& sink, const Msg& m) { ASSERT_EQ(EncodeStatus(e, sink, m), 0); }

// The message as it reaches the recipient: the final "." removed, dot-stuffing undone.
std::string Received(const LineSink& sink) {
    EXPECT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines.back(), ".");
    return sink.Message();
}

class RFCeTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.values[{80, 1001}] = "example.org";
        NameMapClear();
        NameMapSetPrimary("Demo Site", "example.org");
        NameMapAddSite("Demo Site", "example.org");
        tDirUser u{};
        snprintf(u.name, sizeof u.name, "Jane Doe");
        snprintf(u.site, sizeof u.site, "Demo Site");
        u.CID = 42;
        snprintf(u.aliases, sizeof u.aliases, "jane");
        NameMapAddEntry(u);
        tDirUser j{};
        snprintf(j.name, sizeof j.name, "J\xC3\xBCrgen M\xC3\xBCller");
        snprintf(j.site, sizeof j.site, "Demo Site");
        j.CID = 43;
        snprintf(j.aliases, sizeof j.aliases, "jm");
        NameMapAddEntry(j);
        SetInetMsgServerZone(kZPTZUTC);
        ZPDateTimeRec r{2024, 3, 5, 14, 30, 15, 0};
        ZPSeconds t;
        ASSERT_TRUE(ZPDateToSeconds(&r, &t));
        kDate = uint32_t(t);
    }
    void TearDown() override {
        NameMapClear();
        SetInetMsgServerZone(0);
    }
    TestConfig cfg;
};

TEST_F(RFCeTest, GoldenHeaderBlockFromPackets) {
    CIMRFCe e;
    LineSink sink;
    Encode(e, sink, Msg());
    std::vector<std::string> got = sink.lines;
    for (std::string& l : got)
        if (l.rfind("X-Mailer: Rivorovovu ", 0) == 0) l = "X-Mailer";
    std::vector<std::string> want = {
        "Message-id: <mg.0000000012345678000000000000000a.7@example.org>",
        "X-MG-Thread-ID: 00000000-0000000a",
        "Date: Tue, 05 Mar 2024 14:30:15 GMT",
        "Subject: Hello",
        "X-MG-Sensitivity: personal",
        "X-Mailer",
        "X-MG-Receipt: on-read",
        "Disposition-Notification-To: jane@example.org",
        "X-MG-SERVER-TZ: 181272576",
        "To: a@x.org, b@y.org",
        "Cc: Max_Muster@example.org",
        "From: \"Jane Doe\" <jane@example.org>",
        "",
        "Line one",
        "..dot",
        "tail",
        ".",
    };
    EXPECT_EQ(got, want);
}

TEST_F(RFCeTest, HeaderLineVariants) {
    struct Case {
        const char* name;
        Msg m;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    Msg noThread;
    noThread.threadID = 0;
    Msg re;
    re.subject = "RE(12):Hello";
    Msg reX;
    reX.subject = "Re(x): y";
    Msg urgent;
    urgent.flags = 1 << 5;
    Msg bulk;
    bulk.flags = (2 << 5) | 0x1000 | 0x800 | 0x400 | 0x2;
    Msg gateway;
    gateway.sender = "Gateway";
    gateway.senderFlags = 0x0004;
    gateway.flags = 0;
    Msg refs;
    refs.refs = std::string("id1@x\0,\0id2@y\0", 14);
    Case cases[] = {
        {"no thread", noThread, {"Message-id: <mg.00000000123456780000000000000000.7@example.org>"}, {"X-MG-Thread-ID"}},
        {"re(12)", re, {"Subject: RE:Hello"}, {}},
        {"re(x)", reX, {"Subject: Re(x): y"}, {}},
        {"urgent", urgent,
         {"Precedence: special-delivery", "Priority: urgent", "X-Priority: 2 (High)", "X-MSMail-Priority: High"},
         {"X-MG-Sensitivity", "X-MG-Receipt"}},
        {"bulk", bulk,
         {"Precedence: bulk", "Priority: non-urgent", "X-Priority: 4 (Low)", "X-MSMail-Priority: Low",
          "X-MG-Receipt: on-delivery", "X-MG-Options: suppress-ndn return-content", "X-MG-MachineGenerated: true"},
         {"Disposition-Notification-To"}},
        {"gateway", gateway, {"From: Mailer-Daemon@example.org"}, {}},
        {"refs", refs, {"References: <id1@x>", " <id2@y>", "In-Reply-To: <id2@y>"}, {}},
    };
    for (const Case& c : cases) {
        CIMRFCe e;
        LineSink sink;
        Encode(e, sink, c.m);
        for (const std::string& p : c.present)
            EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), p), sink.lines.end()) << c.name << ": " << p;
        for (const std::string& a : c.absent)
            for (const std::string& l : sink.lines) EXPECT_NE(l.rfind(a, 0), 0u) << c.name << ": " << l;
    }
}

TEST_F(RFCeTest, BodyLinesTable) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\r.b\r"}, {"a", "..b"}},
        {{"abc"}, {"abc"}},
        {{"a\r\rb\r"}, {"a", "", "b"}},
        // A paragraph split over two pieces stays whole.
        {{"hel", "lo wor", "ld\rnext"}, {"hello world", "next"}},
        {{"a\r", "\nb"}, {"a", "b"}},
        {{"a\r\nb\nc"}, {"a", "b", "c"}},
        {{".", "\r..\r"}, {"..", "..."}},
        {{std::string(3000, 'x') + "\ry"}, {std::string(3000, 'x'), "y"}},
    };
    for (const Case& c : cases) {
        CIMRFCe e;
        LineSink sink;
        ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        for (const std::string& p : c.pieces) ASSERT_EQ(e.Data(p.data(), p.size()), 0);
        ASSERT_EQ(e.Data(nullptr, 0), 0);
        e.EndOfMessage();
        std::vector<std::string> want = {""};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back(".");
        EXPECT_EQ(sink.lines, want) << c.pieces[0].substr(0, 20);
    }
    // No body at all: the blank line and ".", no signature.
    CIMRFCe e;
    LineSink sink;
    ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    e.SetDKIMKey("x", 1, "sel");
    e.EndOfMessage();
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"", "."}));
}

// The line cap on its own: each case's pieces (the last one ends the line) and the lines that
// come out, written whole.
TEST(MailLineCap, FoldsBeforeABlankOrBreaksWithOne) {
    const std::string x998(998, 'x'), y(10, 'y');
    struct Case {
        const char* what;
        size_t begin;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"998 octets stay one line", 0, {x998}, {x998}},
        {"999 without a blank: a blank starts the rest", 0, {x998 + "z"}, {x998, " z"}},
        {"folded before the last blank within the limit", 0,
         {std::string(300, 'a') + " " + std::string(300, 'b') + " " + std::string(600, 'c')},
         {std::string(300, 'a') + " " + std::string(300, 'b'), " " + std::string(600, 'c')}},
        {"a blank that ends the limit is the fold", 0, {std::string(998, 'a') + " tail"}, {std::string(998, 'a'), " tail"}},
        {"blanks at the start are no place to fold", 0, {"   " + std::string(1000, 'q')},
         {"   " + std::string(995, 'q'), " qqqqq"}},
        {"a tab is a blank", 0, {std::string(500, 'a') + "\t" + std::string(600, 'b')},
         {std::string(500, 'a'), "\t" + std::string(600, 'b')}},
        {"a transparency dot counts", 1, {std::string(998, 'd')}, {std::string(997, 'd'), " d"}},
        {"3000 without a blank", 0, {std::string(3000, 'r')},
         {std::string(998, 'r'), " " + std::string(997, 'r'), " " + std::string(997, 'r'), " " + std::string(8, 'r')}},
        {"a line in pieces is folded across them", 0, {std::string(600, 'm'), " " + std::string(600, 'n')},
         {std::string(600, 'm'), " " + std::string(600, 'n')}},
        {"a blank at the start of a later piece", 0, {std::string(998, 'e'), " f"}, {std::string(998, 'e'), " f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMailLineCap cap;
        cap.Begin(c.begin);
        std::vector<std::string> lines;
        std::string open;
        for (size_t i = 0; i < c.pieces.size(); i++) {
            const bool last = i + 1 == c.pieces.size();
            ASSERT_TRUE(cap.Put(c.pieces[i].data(), c.pieces[i].size(), last, [&](const char* t, size_t n, bool end) {
                open.append(t, n);
                if (end) lines.push_back(std::move(open)), open.clear();
                return true;
            }));
        }
        EXPECT_EQ(open, "");
        EXPECT_EQ(lines, c.lines);
        for (size_t i = 0; i < lines.size(); i++) EXPECT_LE(lines[i].size() + (i == 0 ? c.begin : 0), 998u) << i;
    }
    // A failed write stops at once.
    CMailLineCap cap;
    int writes = 0;
    const std::string long_(5000, 'w');
    EXPECT_FALSE(cap.Put(long_.data(), long_.size(), true, [&](const char*, size_t, bool) { return ++writes < 2; }));
    EXPECT_EQ(writes, 2);
}

// With the cap on (mail that leaves by SMTP) the encoder's long lines go out folded, the
// transparency dot counted; a signed message is signed as folded.
TEST_F(RFCeTest, CappedBodyLinesAreFoldedAndSignedAsSent) {
    CIMRFCe e;
    e.CapLineLength(true);
    LineSink sink;
    ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    const std::string body = std::string(3000, 'x') + "\r." + std::string(1500, 'p') + "\rshort\r";
    ASSERT_EQ(e.Data(body.data(), body.size()), 0);
    ASSERT_EQ(e.Data(nullptr, 0), 0);
    e.EndOfMessage();
    const std::vector<std::string> want = {"", std::string(998, 'x'), " " + std::string(997, 'x'),
                                           " " + std::string(997, 'x'), " " + std::string(8, 'x'),
                                           ".." + std::string(996, 'p'), " " + std::string(504, 'p'), "short", "."};
    EXPECT_EQ(sink.lines, want);
}

TEST_F(RFCeTest, AddressLines) {
    CIMRFCe e;
    LineSink sink;
    ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    auto name = [&](int type, int last, const char* addr, const char* user = "") {
        tResolvedName n{};
        n.nameType = type;
        n.lastName = last;
        snprintf(n.fullAddress, sizeof n.fullAddress, "%s", addr);
        snprintf(n.userName, sizeof n.userName, "%s", user);
        e.Name(&n);
    };
    name(1, -1, "first.person@example.org");
    name(1, -1, "second.person@example.org");
    name(1, -1, "third.person@example.org");
    name(1, -1, "\" \" <fourth@example.org>");
    name(2, -1, "cc@example.org");
    name(3, -1, "hidden@example.org");
    name(2, 1, "cc2@example.org, trailing");
    name(0, 1, "");
    std::vector<std::string> want = {"To: first.person@example.org, second.person@example.org,",
                                     " third.person@example.org, <fourth@example.org>",
                                     "Cc: cc@example.org",
                                     "Cc: cc2@example.org",
                                     "From: Mailer-Daemon@example.org"};
    EXPECT_EQ(sink.lines, want);
    for (const std::string& l : sink.lines) EXPECT_LE(l.size(), 78u);
}

TEST_F(RFCeTest, FromLines) {
    struct Case {
        const char* user;
        const char* addr;
        const char* want;
    } cases[] = {
        {"", "", "From: Mailer-Daemon@example.org"},
        {"Zarozova RIZE Varovuv", "x@y", "From: Mailer-Daemon@example.org"},
        {"Jane", "", "From: \"Jane\" <noreply@example.org>"},
        {"", "j@x.org", "From: j@x.org"},
        {"j@x.org", "j@x.org", "From: j@x.org"},
        {"Jane \"JD\" Doe", "j@x.org", "From: \"Jane \\\"JD\\\" Doe\" <j@x.org>"},
        {"Jane", "Jane <j@x.org>", "From: Jane <j@x.org>"},
        {"J\xC3\xBCrgen", "j@x.org", "From: =?UTF-8?B?SsO8cmdlbg==?= <j@x.org>"},
        {"Jane", "j\xC3\xBC@x.org", "From: \"Jane\" <j\xC3\xBC@x.org>"},
    };
    for (const Case& c : cases) {
        CIMRFCe e;
        LineSink sink;
        ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        tInetMsgHeader h{};
        snprintf(h.Sender.userName, sizeof h.Sender.userName, "%s", c.user);
        snprintf(h.Sender.fullAddress, sizeof h.Sender.fullAddress, "%s", c.addr);
        ASSERT_EQ(e.Header(&h), 0);
        tResolvedName end{};
        end.lastName = 1;
        e.Name(&end);
        ASSERT_FALSE(sink.lines.empty());
        EXPECT_EQ(sink.lines.back(), c.want) << c.user;
    }
}

TEST_F(RFCeTest, WriteFailuresAreReturned) {
    CIMRFCe e;
    LineSink sink;
    sink.failAfter = 2;
    ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    tInetMsgHeader h{};
    EXPECT_EQ(e.Header(&h), 7155);
    EXPECT_EQ(sink.lines.size(), 2u);
    CIMRFCe none;
    tInetMsgHeader h2{};
    EXPECT_EQ(none.Header(&h2), 7151);
}

// ---- Python's reading and DKIM ------------------------------------------------------------------

struct KeyPair {
    std::string privatePem;
    std::string publicB64;
};

KeyPair MakeKey() {
    KeyPair k;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EXPECT_NE(key, nullptr);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p;
    long n = BIO_get_mem_data(b, &p);
    k.privatePem.assign(p, size_t(n));
    BIO_free(b);
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    std::string out(size_t(len) * 2 + 8, '\0');
    out.resize(Base64Encode(der, size_t(len), &out[0], out.size()));
    k.publicB64 = out;
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return k;
}

const char* kVerifyScript = R"PY(
import sys, dkim, email
from email import policy
key = open(sys.argv[1]).read().strip()
def dns(name, timeout=5):
    return ('v=DKIM1; k=rsa; p=' + key).encode()
for path in sys.argv[2:]:
    data = open(path, 'rb').read()
    ok = dkim.verify(data, dnsfunc=dns)
    print('OK' if ok else 'BAD')
)PY";

const char* kParseScript = R"PY(
import sys, email
from email import policy
data = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(data, policy=policy.default)
defects = list(m.defects)
for k in m.keys():
    defects += list(m[k].defects)
print('DEFECTS', len(defects), ';'.join(str(type(d).__name__) for d in defects))
print('SUBJECT', str(m['subject']).encode('utf-8').hex())
f = m['from'].addresses[0]
print('FROMNAME', f.display_name.encode('utf-8').hex())
print('FROMADDR', f.addr_spec)
print('TO', ','.join(a.addr_spec for a in m['to'].addresses))
print('DATE', m['date'].datetime.isoformat())
print('BODY', m.get_content().encode('utf-8').hex())
)PY";

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

std::map<std::string, std::string> ParseWithPython(const TempDir& dir, const std::string& message) {
    std::string script = dir.File("parse.py", kParseScript);
    std::string file = dir.File("msg.eml", message);
    int status = 0;
    std::map<std::string, std::string> r;
    for (const std::string& l : SplitLines(RunCommand(kPython + script + " " + file + " 2>&1", &status))) {
        size_t sp = l.find(' ');
        r[l.substr(0, sp)] = sp == std::string::npos ? "" : l.substr(sp + 1);
    }
    EXPECT_EQ(status, 0);
    return r;
}

TEST_F(RFCeTest, PythonReadsTheWrittenMessages) {
    TempDir dir;
    std::string longSubject;
    for (int i = 0; i < 12; i++) longSubject += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln ";
    longSubject += "end";
    struct Case {
        std::string subject;
        std::string sender;
        std::string fromName;
        std::string fromAddr;
        uint16_t charset = 65001;
        std::string decoded{};  // the subject as Python reads it, when it differs
    } cases[] = {
        // A message in a single-byte code page.
        {"Gr\xFC\xDF" "e aus K\xF6ln", "Jane Doe,Demo Site", "Jane Doe", "jane@example.org", 1252,
         "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
        {"Hello", "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
        {"Caf\xC3\xA9 au lait", "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
        {longSubject, "J\xC3\xBCrgen M\xC3\xBCller,Demo Site", "J\xC3\xBCrgen M\xC3\xBCller", "jm@example.org"},
        {"=?utf-8?Q?looks_encoded?=", "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
        {"Re(3): (x) \"quoted\" a_b = c?", "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D " + std::string(40, 'x'),
         "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
        // A folded remainder without a blank is written once, whole.
        {"\xC3\xA4 " + std::string(200, 'x'), "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
        {"x \xC3\xA4 " + std::string(240, 'y') + " z", "Jane Doe,Demo Site", "Jane Doe", "jane@example.org"},
    };
    for (const Case& c : cases) {
        CIMRFCe e;
        LineSink sink;
        Msg m;
        m.subject = c.subject;
        m.sender = c.sender;
        m.charset = c.charset;
        Encode(e, sink, m);
        for (const std::string& l : sink.lines) EXPECT_LE(l.size(), 998u);
        std::map<std::string, std::string> r = ParseWithPython(dir, Received(sink));
        EXPECT_EQ(r["DEFECTS"], "0 ") << c.subject;
        std::string want = c.decoded.empty() ? c.subject : c.decoded;
        if (want.rfind("Re(3):", 0) == 0) want = "Re:" + want.substr(6);
        EXPECT_EQ(r["SUBJECT"], Hex(want)) << c.subject;
        EXPECT_EQ(r["FROMNAME"], Hex(c.fromName)) << c.subject;
        EXPECT_EQ(r["FROMADDR"], c.fromAddr) << c.subject;
        EXPECT_EQ(r["TO"], "a@x.org,b@y.org");
        EXPECT_EQ(r["DATE"], "2024-03-05T14:30:15+00:00");
        EXPECT_EQ(r["BODY"], Hex("Line one\r\n.dot\r\ntail\r\n"));
    }
}

TEST_F(RFCeTest, SignedMessagesVerifyAndChangesBreakThem) {
    TempDir dir;
    KeyPair k = MakeKey();
    std::string keyFile = dir.File("pub.txt", k.publicB64);
    struct Case {
        const char* name;
        Msg m;
    };
    Msg plain;
    Msg longOne;
    for (int i = 0; i < 10; i++) longOne.subject += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln ";
    longOne.to = {"first.recipient@example.org", "second.recipient@example.org", "third.recipient@example.org",
                  "fourth.recipient@example.org"};
    longOne.body = {"  spaced   text \t \r", "\r\r", "end\r\r\r"};
    Msg emptyBody;
    emptyBody.body = {""};
    Case cases[] = {{"plain", plain}, {"long", longOne}, {"empty body", emptyBody}};
    for (const Case& c : cases) {
        CIMRFCe e;
        LineSink sink;
        e.SetDKIMKey(k.privatePem.data(), k.privatePem.size(), "sel1");
        Encode(e, sink, c.m);
        std::string msg = Received(sink);
        ASSERT_NE(msg.find("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;"), std::string::npos)
            << c.name;
        EXPECT_EQ(msg.find("l=0"), std::string::npos);
        std::string good = dir.File("good.eml", msg);
        // A changed body line, a changed subject, an appended body line.
        std::string body = msg;
        size_t blank = body.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        std::string changedBody = body.substr(0, blank + 4) + "Injected\r\n" + body.substr(blank + 4);
        std::string changedSubject = msg;
        size_t s = changedSubject.find("Subject: ");
        changedSubject.insert(s + 9, "X");
        std::string f1 = dir.File("body.eml", changedBody), f2 = dir.File("subj.eml", changedSubject);
        std::string script = dir.File("verify.py", kVerifyScript);
        int status = 0;
        std::string out = RunCommand(kPython + script + " " + keyFile + " " + good + " " + f1 + " " + f2, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "OK\nBAD\nBAD\n") << c.name << "\n" << msg;
    }
}

// A sink that refuses the first line starting with prefix.
class RefusingSink : public LineSink {
  public:
    explicit RefusingSink(std::string p) : prefix(std::move(p)) {}
    DocStatus WriteLine(const void* t, uint64_t len) override {
        if (!refused && std::string_view(static_cast<const char*>(t), size_t(len)).starts_with(prefix)) {
            refused = true;
            return 7155;
        }
        return LineSink::WriteLine(t, len);
    }
    std::string prefix;
    bool refused = false;
};

// A signature line the sink refuses fails the message: it went out without its signature and
// counted as sent.
TEST_F(RFCeTest, ARefusedSignatureLineFailsTheMessage) {
    KeyPair k = MakeKey();
    for (const char* refused : {"DKIM-Signature:", " bh=", " b="}) {
        CIMRFCe e;
        RefusingSink sink(refused);
        e.SetDKIMKey(k.privatePem.data(), k.privatePem.size(), "s");
        EXPECT_EQ(EncodeStatus(e, sink, Msg()), 7155) << refused;
        EXPECT_TRUE(sink.refused) << refused;
        EXPECT_TRUE(sink.lines.empty() || sink.lines.back() != ".") << refused;
    }
}

TEST_F(RFCeTest, SignatureHeaderLayout) {
    KeyPair k = MakeKey();
    CIMRFCe e;
    LineSink sink;
    e.SetDKIMKey(k.privatePem.data(), k.privatePem.size(), "s");
    Msg m;
    Encode(e, sink, m);
    auto it = std::find_if(sink.lines.begin(), sink.lines.end(),
                           [](const std::string& l) { return l.rfind("DKIM-Signature:", 0) == 0; });
    ASSERT_NE(it, sink.lines.end());
    EXPECT_EQ(it[1], " i=@example.org; q=dns/txt; s=s;");
    EXPECT_EQ(it[2], " h=message-id:x-mg-thread-id:date:subject:to:cc:from;");
    EXPECT_EQ(it[3].rfind(" bh=", 0), 0u);
    // A 2048-bit key: 344 characters in lines of 72, 74, 74, 74 and 50.
    EXPECT_EQ(it[4].size(), 3u + 72u);
    EXPECT_EQ(it[5].size(), 75u);
    EXPECT_EQ(it[6].size(), 75u);
    EXPECT_EQ(it[7].size(), 75u);
    EXPECT_EQ(it[8].size(), 51u);
    EXPECT_EQ(it[9], "");
    // No key text or a broken key: no b= line, the message still goes out.
    CIMRFCe bad;
    LineSink badSink;
    bad.SetDKIMKey("-----BEGIN PRIVATE KEY-----\nxx\n-----END PRIVATE KEY-----\n", 56, "s");
    Encode(bad, badSink, m);
    for (const std::string& l : badSink.lines) EXPECT_NE(l.rfind(" b=", 0), 0u);
    EXPECT_EQ(badSink.lines.back(), ".");
}

// Runs inside a private user, network and mount namespace, so the system resolver of
// opendkim-testmsg can be pointed at a DNS server of our own: loopback up, a resolver file naming
// 127.0.0.1 bound over /etc/resolv.conf, dnsmasq serving the key record from dnsmasq.conf. Then
// every message file named is verified; one line "<file> <exit status>" each, the tool's
// complaints in "<file>.err". Exit 90-92: the namespace or the DNS server could not be set up.
// dnsmasq keeps its user and group ("--user= --group="): a user namespace cannot switch to others.
const char* kOpenDKIMScript = R"SH(
d=$1; record=$2; shift 2
ip link set lo up || exit 90
mount --bind "$d/resolv.conf" /etc/resolv.conf || exit 91
dnsmasq --keep-in-foreground --conf-file="$d/dnsmasq.conf" --port=53 --listen-address=127.0.0.1 \
  --bind-interfaces --no-resolv --no-hosts --user= --group= --pid-file= \
  --log-facility="$d/dnsmasq.log" &
pid=$!
tries=0
until dig +short +tries=1 +time=1 TXT "$record" @127.0.0.1 2>/dev/null | grep -q DKIM1; do
  tries=$((tries + 1))
  if [ $tries -ge 100 ] || ! kill -0 $pid 2>/dev/null; then kill $pid 2>/dev/null; exit 92; fi
  sleep 0.05
done
for f in "$@"; do
  opendkim-testmsg < "$d/$f" 2> "$d/$f.err"
  echo "$f $?"
done
kill $pid
wait $pid
exit 0
)SH";

// The key record as dnsmasq's configuration line: TXT strings are at most 255 bytes, so the
// record is given as several quoted strings, which a resolver joins again.
std::string DnsmasqKeyRecord(const std::string& name, const std::string& publicB64) {
    std::string txt = "v=DKIM1; k=rsa; p=" + publicB64;
    std::string line = "txt-record=" + name;
    for (size_t i = 0; i < txt.size(); i += 200) line += ",\"" + txt.substr(i, 200) + "\"";
    return line + "\n";
}

TEST_F(RFCeTest, SignedMessagesVerifyWithOpenDKIMThroughDNS) {
    int status = 0;
    // Everything the check needs of the namespace: its own network with loopback up, and a
    // resolv.conf mounted over the system's (a machine may allow the namespace but not these).
    RunCommand("PATH=$PATH:/usr/sbin:/sbin unshare -r -n -m sh -c 'ip link set lo up && "
               "mount --bind /dev/null /etc/resolv.conf' >/dev/null 2>&1",
               &status);
    if (status != 0)
        GTEST_SKIP() << "a private network and mount namespace (unshare -r -n -m, loopback up, a bind mount "
                        "over /etc/resolv.conf) is not permitted on this machine; opendkim-testmsg reads the "
                        "key only from DNS, so it needs one with its own DNS server";
    for (const char* tool : {"opendkim-testmsg", "dnsmasq", "dig", "ip"}) {
        RunCommand(std::string("PATH=$PATH:/usr/sbin:/sbin command -v ") + tool + " >/dev/null", &status);
        ASSERT_EQ(status, 0) << tool << " is missing: run scripts/setup.sh";
    }
    TempDir dir;
    KeyPair k = MakeKey();
    KeyPair other = MakeKey();
    const std::string record = "sel1._domainkey.example.org";
    ASSERT_GT(k.publicB64.size(), 255u);  // the record needs more than one TXT string
    dir.File("dnsmasq.conf", DnsmasqKeyRecord(record, k.publicB64));
    dir.File("resolv.conf", "nameserver 127.0.0.1\n");

    auto sign = [](const KeyPair& key, const Msg& m) {
        CIMRFCe e;
        LineSink sink;
        e.SetDKIMKey(key.privatePem.data(), key.privatePem.size(), "sel1");
        Encode(e, sink, m);
        return Received(sink);
    };
    auto replaced = [](std::string msg, const std::string& from, const std::string& to) {
        size_t at = msg.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) msg.replace(at, from.size(), to);
        return msg;
    };
    Msg plain;
    Msg longOne;
    for (int i = 0; i < 10; i++) longOne.subject += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln ";
    longOne.to = {"first.recipient@example.org", "second.recipient@example.org", "third.recipient@example.org",
                  "fourth.recipient@example.org"};
    longOne.body = {"  spaced   text \t \r", "\r\r", ".leading dot\r", "end\r\r\r"};
    Msg emptyBody;
    emptyBody.body = {""};
    // opendkim-testmsg also insists on exactly one Date and one parsable From line, which our header
    // block has; a message without them fails to parse rather than to verify.
    std::string good = sign(k, plain);
    ASSERT_NE(good.find("\r\n\r\nLine one\r\n"), std::string::npos) << good;
    struct Case {
        const char* file;
        std::string text;
        bool verifies;
    } cases[] = {
        {"plain.eml", good, true},
        {"long.eml", sign(k, longOne), true},
        {"empty-body.eml", sign(k, emptyBody), true},
        // Relaxed canonicalisation: extra blanks inside a signed header line still verify.
        {"relaxed-blanks.eml", replaced(good, "Subject: Hello", "Subject:   Hello  "), true},
        {"changed-body-line.eml", replaced(good, "\r\nLine one\r\n", "\r\nLine two\r\n"), false},
        {"added-body-line.eml", replaced(good, "\r\ntail\r\n", "\r\ntail\r\nmore\r\n"), false},
        {"changed-subject.eml", replaced(good, "Subject: Hello", "Subject: Hellp"), false},
        {"changed-from.eml", replaced(good, "From: \"Jane Doe\" <jane@", "From: \"Jane Doe\" <john@"), false},
        {"changed-to.eml", replaced(good, "To: a@x.org", "To: c@x.org"), false},
        {"changed-date.eml", replaced(good, "Date: Tue, 05 Mar", "Date: Wed, 06 Mar"), false},
        {"other-key.eml", sign(other, plain), false},
    };
    std::string files;
    for (const Case& c : cases) {
        dir.File(c.file, c.text);
        files += std::string(" ") + c.file;
    }
    std::string script = dir.File("verify.sh", kOpenDKIMScript);
    std::string out = RunCommand("PATH=$PATH:/usr/sbin:/sbin unshare -r -n -m sh " + script + " " + dir.path + " " +
                                     record + files + " 2>" + dir.path + "/verify.err",
                                 &status);
    auto slurp = [&](const std::string& name) {
        std::ifstream in(dir.path + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(status, 0) << "namespace or DNS server setup failed (90 lo, 91 resolv.conf, 92 dnsmasq):\n"
                         << out << slurp("verify.err") << slurp("dnsmasq.log");
    std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        std::string err = slurp(std::string(c.file) + ".err");
        if (c.verifies) {
            EXPECT_EQ(lines[i], std::string(c.file) + " 0") << err << "\n" << c.text;
        } else {
            // Refused by the signature check itself, not by a lookup or parsing failure.
            EXPECT_NE(lines[i], std::string(c.file) + " 0") << c.text;
            EXPECT_NE(err.find("dkim_eom(): Bad signature"), std::string::npos) << c.file << ": " << err;
        }
    }
}

}  // namespace

namespace {

class HashProbe : public CIMRFCe {
public:
    const std::vector<std::string>& Names() const { return signedHeaders; }
};

TEST(DKIMHash, NamesAreListedOnceInFirstSeenOrder) {
    HashProbe p;
    p.DKIMHashHeader("To: a@x");
    p.DKIMHashHeader(" b@y");  // a continuation of To
    p.DKIMHashHeader("Subject: x");
    p.DKIMHashHeader("TO: c@z");
    p.DKIMHashSubject("folded words");
    p.DKIMHashHeader("DKIM-Signature: v=1;", true);
    EXPECT_EQ(p.Names(), (std::vector<std::string>{"to", "subject"}));
}

}  // namespace

namespace {

TEST(StoredMessages, HeadersComeFromTheStoredTextOnlyWhenFlagged) {
    TestConfig cfg;
    cfg.values[{80, 1001}] = "example.org";
    struct Case {
        int16_t objType;
        uint16_t objFlags;
        bool written;
    } cases[] = {{4, 0x08, false}, {3, 0x08, false}, {12, 0x08, false}, {4, 0x28, true}, {4, 0x00, true},
                 {5, 0x08, true}};
    for (const Case& c : cases) {
        CIMRFCe e;
        LineSink sink;
        e.SetStoredMessageMode();
        ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        tInetMsgHeader h{};
        h.ObjType = c.objType;
        h.ObjFlags = c.objFlags;
        ASSERT_EQ(e.Header(&h), 0);
        tResolvedName bcc{};
        bcc.nameType = 3;
        bcc.lastName = 1;
        snprintf(bcc.fullAddress, sizeof bcc.fullAddress, "hidden@example.org");
        e.Name(&bcc);
        bool sawBcc = std::find(sink.lines.begin(), sink.lines.end(), "Bcc: hidden@example.org") != sink.lines.end();
        EXPECT_EQ(!sink.lines.empty(), c.written) << c.objType << " " << c.objFlags;
        // Stored-message mode writes Bcc lines.
        EXPECT_EQ(sawBcc, c.written) << c.objType << " " << c.objFlags;
    }
}

}  // namespace
