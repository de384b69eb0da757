// The MIME encoder fed messages as core-server packet sequences: the skeleton for each text
// format and attachment mix, the attachment encodings, form data, stored headers, the line limit,
// the antivirus stream and bad input. Every message is also read back by Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <strings.h>

#include "mime/bodypart.h"
#include "mime/cfg_documents.h"
#include "mime/immime.h"
#include "mime_test_util.h"
#include "src/header_lines.h"
#include "zp/zp_codepage.h"

namespace {

// ---- packets ---------------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Stores in the machine's own byte order, as the packet headers here are laid out, while BE16
// serves the records inside them. The buffer must already reach at + 2, because nothing here grows
// it; memcpy lets the offset be odd.
void Host16(Bytes& b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
void Host32(Bytes& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
// Appends the high byte first, whatever the machine: 8010 goes in as 0x1F, 0x4A. Attachment
// records and form fields are built with it.
void BE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

struct Packet {
    int32_t cls;
    Bytes body;
};

// A message as the core server sends it.
class Message {
public:
    // The body size is only what the packet claims. Tests that send HTML alone pass 0, and the
    // text itself follows later through Kind. Bytes that are not set here stay zero.
    Message& Summary(int16_t formID, int32_t bodySize, uint16_t charset) {
        Bytes b(40, 0);
        Host16(b, 10, uint16_t(formID));
        Host32(b, 12, uint32_t(bodySize));
        Host16(b, 34, charset);
        packets.push_back({7, b});
        return *this;
    }
    Message& HeaderItem(uint8_t objType, uint16_t objFlags, uint32_t itemID, const std::string& subject) {
        Bytes b(100, 0);
        Host16(b, 2, 1);
        b[8] = objType;
        Host16(b, 14, objFlags);
        // The item number is stored as two 16-bit halves, low half first, so each half can be
        // written at its own offset.
        Host16(b, 16, uint16_t(itemID));
        Host16(b, 18, uint16_t(itemID >> 16));
        // A length byte followed by the characters. At most 33 of them are copied, so keep
        // subjects within 33 bytes; then the length byte and the copied text agree.
        b[48] = uint8_t(subject.size());
        memcpy(b.data() + 49, subject.data(), subject.size() < 33 ? subject.size() : 33);
        packets.push_back({8, b});
        return *this;
    }
    // Pieces of one data kind, the last marked.
    Message& Kind(int16_t kind, const std::string& data, size_t piece = 1000) {
        // Cuts the data into packets whose header carries the kind and the piece's length. With
        // 2500 bytes and the default piece the lengths are 1000, 1000 and 500 with the top bit
        // set. The loop tests at its end, so empty data still sends one packet marked as the last,
        // which End depends on.
        size_t off = 0;
        do {
            size_t n = std::min(piece, data.size() - off);
            Bytes b(10 + n, 0);
            Host16(b, 2, uint16_t(kind));
            // The top bit marks the last piece, which leaves fifteen bits for the length; a piece
            // size must therefore stay below 0x8000.
            Host16(b, 8, uint16_t(n | (off + n == data.size() ? 0x8000 : 0)));
            memcpy(b.data() + 10, data.data() + off, n);
            packets.push_back({8, b});
            off += n;
        } while (off < data.size());
        return *this;
    }
    // An attachment record (kind 7) of the message's list.
    Message& Record(int16_t index, uint8_t objType, bool embeddedPicture, const std::string& name) {
        // The payload is two big-endian records, each with an id, a length and a kind. The length
        // counts the two bytes of the kind as well: 18 is 2 plus the 16 type bytes, and 3 plus the
        // name's size is 2 for the kind, 1 for the length byte and the name, so "x.bin" gives 8.
        Bytes payload;
        BE16(payload, 2);
        BE16(payload, 18);
        BE16(payload, 0);
        Bytes type(16, 0);
        type[0] = objType;
        // This byte is what separates an embedded picture from a regular attachment; the object
        // type in byte 0 is the same 6 for both in these tests.
        type[7] = embeddedPicture ? 4 : 0;
        payload.insert(payload.end(), type.begin(), type.end());
        BE16(payload, 8010);
        BE16(payload, uint16_t(3 + name.size()));
        BE16(payload, 0);
        payload.push_back(uint8_t(name.size()));
        payload.insert(payload.end(), name.begin(), name.end());
        Bytes b(10, 0);
        Host16(b, 2, 7);
        Host16(b, 4, uint16_t(index));
        // The whole record travels in one packet, so it is marked as the last piece at once.
        Host16(b, 8, uint16_t(payload.size() | 0x8000));
        b.insert(b.end(), payload.begin(), payload.end());
        packets.push_back({8, b});
        return *this;
    }
    Message& Announce(const std::string& name, uint64_t dataLen, uint64_t resLen, uint32_t type = 0,
                      uint32_t creator = 0) {
        tAttachmentInfo info;
        info.macType = type;
        info.macCreator = creator;
        info.dataLength = dataLen;
        info.resLength = resLen;
        // The name goes out twice: cut to 31 bytes inside the descriptor, and up to 255 bytes from
        // byte 130 of the packet. A name of 300 characters therefore arrives as 31 in one place
        // and 255 in the other. The body is sized for the longest case, 130 + 1 + 255 bytes.
        info.name[0] = uint8_t(std::min<size_t>(name.size(), 31));
        memcpy(info.name + 1, name.data(), info.name[0]);
        Bytes b(130 + 1 + 255, 0);
        WriteAttachmentDescriptor(info, b.data() + 8);
        b[130] = uint8_t(std::min<size_t>(name.size(), 255));
        memcpy(b.data() + 131, name.data(), b[130]);
        packets.push_back({22, b});
        return *this;
    }
    Message& End() { return Kind(24, std::string()); }

    std::vector<Packet> packets;
};

struct Encoded {
    int32_t lastStatus = 0;
    std::string text;  // as a mail reader gets it: dot stuffing undone, final "." removed
    std::vector<std::string> lines;
};

// Runs one message through an encoder and collects what it wrote. With an encoder passed in, its
// state from earlier messages stays in play and the parts argument is not used; without one, a new
// encoder lives just for this call.
Encoded Encode(const Message& m, CIMMIME* enc = nullptr, uint16_t parts = kOutAll) {
    std::unique_ptr<CIMMIME> own;
    if (!enc) {
        own = NewMIMEEncoder(parts);
        enc = own.get();
    }
    LineSink sink;
    Encoded e;
    // The sink is handed over here, so this call has to come before the first packet.
    EXPECT_EQ(enc->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    for (const Packet& p : m.packets) {
        int32_t r = enc->AcceptMGPData(p.cls, p.body.data(), p.body.size());
        // Feeding goes on after an error and the latest nonzero status is kept, so a lastStatus of
        // 0 means that each packet was accepted.
        if (r) e.lastStatus = r;
    }
    e.lines = sink.lines;
    e.text = sink.Message();
    return e;
}

// Gives lower-case hex digits, the form Python's hexdigest prints, so the two can be compared as
// strings.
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

// Python's reading of a message: defects, then one line per part in walk order:
// depth content-type filename content-id sha256-of-decoded-payload.
struct Part {
    int depth;
    // The hash covers the decoded payload. The text is filled only for text parts without a file
    // name; for other parts it stays empty.
    std::string type, file, cid, sha, text;
};
struct Parsed {
    // Starts at -1 so that a message Python gave no answer for cannot pass a check for 0 defects.
    int defects = -1;
    std::vector<Part> parts;
};

// Prints one line per message: the number of defects, then the parts, separated by bars, with
// blanks between a part's six fields. Names, ids and texts are written in hex, so a blank or a bar
// inside them cannot split a field, and "-" stands for an empty one, so the reader in C++ always
// finds six. The line ends of texts are reduced to LF before that, which is why expected texts in
// the tests use "\n".
const char* kReader = R"PY(
import sys, email, hashlib
from email import policy
def hexs(s): return s.replace('\r\n', '\n').encode('utf-8', 'surrogateescape').hex() or '-'
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=policy.default)
    defects = list(m.defects)
    for part in m.walk():
        defects += list(part.defects)
    out = [str(len(defects))]
    def walk(p, depth):
        ct = p.get_content_type()
        fn = p.get_filename() or '-'
        cid = (p.get('Content-ID') or '-').strip()
        if p.is_multipart():
            out.append('%d %s - - - -' % (depth, ct))
            for sub in p.iter_parts() if hasattr(p, 'iter_parts') else p.get_payload():
                walk(sub, depth + 1)
            return
        data = p.get_payload(decode=True) or b''
        text = '-'
        if p.get_content_maintype() == 'text' and not p.get_filename():
            text = hexs(p.get_content())
        out.append('%d %s %s %s %s %s' % (depth, ct, hexs(fn), hexs(cid), hashlib.sha256(data).hexdigest(), text))
    walk(m, 0)
    print('|'.join(out))
)PY";

// The counterpart of hexs in the script. "-" gives an empty string, and the loop condition ignores
// a last digit without a partner.
std::string Unhex(const std::string& h) {
    if (h == "-") return "";
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return r;
}

// Hands all texts to a single Python run. The files are passed in the order of the texts and the
// script prints a line for each in turn, so result i belongs to texts[i].
std::vector<Parsed> ParseAll(const std::vector<std::string>& texts) {
    TempDir dir;
    std::string script = dir.File("read.py", kReader);
    std::string files;
    for (size_t i = 0; i < texts.size(); i++) files += " " + dir.File("m" + std::to_string(i) + ".eml", texts[i]);
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + files, &status));
    EXPECT_EQ(status, 0);
    std::vector<Parsed> r;
    for (const std::string& line : out) {
        Parsed p;
        std::stringstream in(line);
        std::string item;
        bool first = true;
        while (std::getline(in, item, '|')) {
            // The first item of a line is the defect count; the ones after it are parts.
            if (first) {
                p.defects = std::stoi(item);
                first = false;
                continue;
            }
            std::stringstream f(item);
            Part pt;
            std::string fn, cid, text;
            f >> pt.depth >> pt.type >> fn >> cid >> pt.sha >> text;
            pt.file = Unhex(fn);
            pt.cid = Unhex(cid);
            pt.text = Unhex(text);
            p.parts.push_back(pt);
        }
        r.push_back(p);
    }
    // A failed expectation does not stop the caller, so a test that indexes the result has to
    // check its size again.
    EXPECT_EQ(r.size(), texts.size());
    return r;
}

Parsed Parse(const std::string& text) {
    std::vector<Parsed> r = ParseAll({text});
    // When Python printed nothing the caller gets an empty result with -1 defects, which fails its
    // defect check instead of reading past the vector.
    return r.empty() ? Parsed() : r[0];
}

// The C++ standard fixes the numbers this generator yields for a seed, so the same call gives the
// same bytes in each run. Different seeds give the attachments of a message different hashes, so
// mixing them up is noticed.
std::string Pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (auto& c : s) c = char(rng());
    return s;
}

class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests pass the same domain to MakeContentID when they work out the expected
        // Content-IDs, so the two have to change together.
        cfg.values[{80, 1001}] = "demo.example";
        SetFormat(0, true);
    }
    // The scan client and the scanning switch are set through free functions and outlive a test.
    // Resetting them here also covers a test that an ASSERT ended early.
    void TearDown() override {
        ScanClientInstall(nullptr);
        SetOutboundScanning(false, nullptr);
    }
    // Sets the text format (1704), base64 or uuencode for attachments (1707) and MIME on or off
    // (1702). The tests call it before they create the encoder.
    void SetFormat(int textFormat, bool base64, bool mime = true) {
        cfg.values[{81, 1704}] = std::to_string(textFormat);
        cfg.values[{81, 1707}] = base64 ? "1" : "0";
        cfg.values[{81, 1702}] = mime ? "1" : "0";
    }
    TestConfig cfg;
};

// Turns the part list into strings such as "1:text/html", where depth 0 is the message itself, so
// a whole part tree can be compared in one expectation.
std::vector<std::string> Types(const Parsed& p) {
    std::vector<std::string> r;
    for (const Part& x : p.parts) r.push_back(std::to_string(x.depth) + ":" + x.type);
    return r;
}

// ---- the core ------------------------------------------------------------------------------

TEST_F(EncoderTest, OptionsFromConfigurationAndSetOption) {
    struct Case {
        std::map<int, std::string> fields;
        int textFormat;
        bool mime;
        uint32_t mac, pc;
    };
    // The second row has values outside the known settings and must give the same options as the
    // row with no fields. The last row asks for text format 4 with MIME off and must get 0, since
    // an alternative needs MIME.
    const std::vector<Case> cases = {
        {{}, 0, true, 1, 4},
        {{{1704, "7"}, {1706, "3"}, {1707, "2"}}, 0, true, 1, 4},
        {{{1704, "4"}, {1706, "0"}, {1707, "0"}}, 4, true, 2, 3},
        {{{1706, "2"}}, 0, true, 5, 4},
        {{{1702, "0"}, {1704, "4"}, {1706, "1"}, {1707, "1"}}, 0, false, 2, 3},
    };
    for (const Case& c : cases) {
        // This configuration has to replace the fixture's while it is in scope: the third row
        // expects format 4 although SetUp has stored 0.
        TestConfig local;
        for (auto& f : c.fields) local.values[{81, f.first}] = f.second;
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        EXPECT_EQ(e->TextFormat(), c.textFormat);
        EXPECT_EQ(e->MIMEOn(), c.mime);
        EXPECT_EQ(e->MacEncoding(), c.mac);
        EXPECT_EQ(e->PCEncoding(), c.pc);
    }
    auto e = NewMIMEEncoder();
    e->SetOption(1001, 1);
    // The second value is not accepted and must leave the first in place rather than reset the
    // mode.
    e->SetOption(1001, 5);
    EXPECT_EQ(e->SMIMEMode(), 1);
}

TEST_F(EncoderTest, LineWriterLimit) {
    auto e = NewMIMEEncoder();
    LineSink sink;
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    std::string l1023(1023, 'a'), l1024(1024, 'b');
    EXPECT_EQ(e->WriteLine("%s", l1023.c_str()), 0);
    // One character more than the limit is refused as a whole. The single line in the sink shows
    // that no shortened line was written, and the empty line after it that the writer still works.
    EXPECT_EQ(e->WriteLine("%s", l1024.c_str()), 7153);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], l1023);
    EXPECT_EQ(e->WriteLine("%s", ""), 0);
    EXPECT_EQ(sink.lines.back(), "");
}

TEST_F(EncoderTest, PlainTextSinglePart) {
    Message m;
    // The stored text separates lines with a bare CR. It must come out as two proper mail lines,
    // and the last line, which has no end of its own here, gets one: the reader sees
    // "Hello\nworld\n".
    m.Summary(0, 11, 20005).HeaderItem(4, 0, 0x1234, "Hi").Kind(6, "Hello\rworld").End();
    Encoded e = Encode(m);
    EXPECT_EQ(e.lastStatus, 0);
    auto mv = std::find(e.lines.begin(), e.lines.end(), "MIME-Version: 1.0");
    ASSERT_NE(mv, e.lines.end()) << e.text;
    // The three lines after the match are read by index, so they must exist. The check also fixes
    // the order of the headers and the empty line that closes them.
    ASSERT_LT(mv + 3, e.lines.end());
    EXPECT_EQ(mv[1], "Content-Type: text/plain; charset=US-ASCII");
    EXPECT_EQ(mv[2], "Content-Transfer-Encoding: 7bit");
    EXPECT_EQ(mv[3], "");
    EXPECT_EQ(e.lines.back(), ".");
    Parsed p = Parse(e.text);
    EXPECT_EQ(p.defects, 0) << e.text;
    ASSERT_EQ(p.parts.size(), 1u);
    EXPECT_EQ(p.parts[0].text, "Hello\nworld\n");
}

TEST_F(EncoderTest, QuotedPrintableTextMatchesItsHeader) {
    // Each piece tests one duty of the encoding: "=" is the escape character itself, the two-byte
    // letter lies outside ASCII, the run of 100 letters is longer than a quoted-printable line,
    // and the last line begins with a dot, which has to be doubled on the wire.
    const std::string body = "a=b caf\xC3\xA9 " + std::string(100, 'z') + "\r\n.dot\r\n";
    struct Case {
        std::map<int, std::string> fields;
        const char* cte;
    };
    for (const Case& c : {Case{{{1704, "0"}, {1708, "1"}}, "quoted-printable"}, Case{{{1704, "1"}}, "quoted-printable"},
                          Case{{{1704, "0"}, {1708, "0"}}, "8bit"}}) {
        // Settings pile up over the rows: a field that a row does not name keeps the value from
        // the row before, so the second row still runs with 1708 at 1.
        for (auto& f : c.fields) cfg.values[{81, f.first}] = f.second;
        Message m;
        m.Summary(0, int32_t(body.size()), 65001).HeaderItem(4, 0, 3, "qp").Kind(6, body).End();
        Encoded e = Encode(m);
        EXPECT_NE(std::find(e.lines.begin(), e.lines.end(), std::string("Content-Transfer-Encoding: ") + c.cte),
                  e.lines.end())
            << e.text;
        // Internet mail allows 998 characters in a line besides its CRLF.
        for (const std::string& l : e.lines) EXPECT_LE(l.size(), 998u);
        Parsed p = Parse(e.text);
        EXPECT_EQ(p.defects, 0) << e.text;
        ASSERT_EQ(p.parts.size(), 1u);
        // The writer wraps long lines; the words and the "=" survive the encoding.
        std::string t = p.parts[0].text;
        EXPECT_NE(t.find("a=b caf\xC3\xA9"), std::string::npos) << e.text;
        EXPECT_NE(t.find(".dot"), std::string::npos) << e.text;
        EXPECT_NE(t.find(std::string(60, 'z')), std::string::npos) << e.text;
    }
    // The plain part of an alternative follows the same setting.
    cfg.values[{81, 1704}] = "4";
    cfg.values[{81, 1708}] = "1";
    Message m;
    m.Summary(0, int32_t(body.size()), 65001).HeaderItem(4, 0, 3, "qp4").Kind(6, body).End();
    Encoded e = Encode(m);
    // Counted twice because the plain part and its HTML alternative each carry the header.
    EXPECT_EQ(std::count(e.lines.begin(), e.lines.end(), "Content-Transfer-Encoding: quoted-printable"), 2) << e.text;
    Parsed p = Parse(e.text);
    EXPECT_EQ(p.defects, 0) << e.text;
    ASSERT_EQ(Types(p), (std::vector<std::string>{"0:multipart/alternative", "1:text/plain", "1:text/html"})) << e.text;
    EXPECT_NE(p.parts[1].text.find("a=b caf\xC3\xA9"), std::string::npos) << e.text;
    cfg.values.erase({81, 1708});
}

TEST_F(EncoderTest, CharsetGivesTransferEncoding) {
    struct Case {
        uint16_t cp;
        const char* cte;
    };
    // The text is pure ASCII in each row, so the header must follow the announced code page and
    // not the content: 28591 and 65001 give 8bit even for "Hello".
    for (const Case& c : {Case{28591, "8bit"}, Case{20002, "7bit"}, Case{20005, "7bit"}, Case{65001, "8bit"}}) {
        Message m;
        m.Summary(0, 5, c.cp).HeaderItem(4, 0, 1, "x").Kind(6, "Hello").End();
        Encoded e = Encode(m);
        EXPECT_NE(std::find(e.lines.begin(), e.lines.end(), std::string("Content-Transfer-Encoding: ") + c.cte),
                  e.lines.end())
            << c.cp << "\n"
            << e.text;
    }
}

// The structures of the text formats and attachment mixes, read back by Python.
TEST_F(EncoderTest, SkeletonsParseToTheExpectedTrees) {
    const std::string report = Pattern(3000, 1), logo = Pattern(700, 2), logo2 = Pattern(90, 3);
    struct Case {
        const char* what;
        int textFormat;
        bool html;         // an HTML body (kind 70) in the message
        bool text;         // a text body (kind 6)
        int embedded;      // embedded pictures
        bool regular;      // one regular attachment
        std::vector<std::string> tree;
    };
    const std::vector<Case> cases = {
        {"plain", 0, false, true, 0, false, {"0:text/plain"}},
        {"alternative", 4, false, true, 0, false, {"0:multipart/alternative", "1:text/plain", "1:text/html"}},
        {"alternative and file",
         4,
         false,
         true,
         0,
         true,
         {"0:multipart/mixed", "1:multipart/alternative", "2:text/plain", "2:text/html", "1:application/octet-stream"}},
        {"html with pictures",
         2,
         false,
         true,
         2,
         false,
         {"0:multipart/related", "1:text/html", "1:application/octet-stream", "1:application/octet-stream"}},
        {"pictures and file",
         0,
         false,
         true,
         1,
         true,
         {"0:multipart/mixed", "1:multipart/related", "2:text/plain", "2:application/octet-stream",
          "1:application/octet-stream"}},
        {"html only as plain", 0, true, false, 0, false, {"0:text/plain"}},
        {"html only as alternative", 4, true, false, 0, false, {"0:multipart/alternative", "1:text/plain", "1:text/html"}},
        {"html only, format 2", 2, true, false, 0, false, {"0:text/html"}},
        {"file only", 0, false, false, 0, true, {"0:multipart/mixed", "1:text/plain", "1:application/octet-stream"}},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        SetFormat(c.textFormat, true);
        Message m;
        const std::string body = "Dear team,\r\nthe numbers are in.\r\n";
        const std::string html = "<html><body><p>Budget <b>news</b></p><img src=\"logo.png\"></body></html>";
        // A message that has only an HTML body announces 0 here, because the size is that of the
        // plain text.
        m.Summary(0, c.text ? int32_t(body.size()) : 0, 65001).HeaderItem(4, 0, 77, c.what);
        // The index runs on across the pictures and the file, and the files are announced further
        // down in the same order as their records.
        int16_t idx = 1;
        for (int i = 0; i < c.embedded; i++) m.Record(idx++, 6, true, i ? "logo2.png" : "logo.png");
        if (c.regular) m.Record(idx++, 6, false, "report.bin");
        // Pieces of 40 and 7 bytes cut through tags and words, so the encoder has to join what
        // belongs together.
        if (c.html) m.Kind(70, html, 40);
        if (c.text) m.Kind(6, body, 7);
        for (int i = 0; i < c.embedded; i++) {
            const std::string& d = i ? logo2 : logo;
            m.Announce(i ? "logo2.png" : "logo.png", d.size(), 0).Kind(12, d, 500);
        }
        if (c.regular) m.Announce("report.bin", report.size(), 0).Kind(12, report, 1000);
        m.End();
        Encoded e = Encode(m);
        EXPECT_EQ(e.lastStatus, 0) << c.what;
        texts.push_back(e.text);
    }
    std::vector<Parsed> parsed = ParseAll(texts);
    // The loop pairs parsed, cases and texts by position, so a missing result must end the test
    // here.
    ASSERT_EQ(parsed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const Parsed& p = parsed[i];
        EXPECT_EQ(p.defects, 0) << c.what << "\n" << texts[i];
        EXPECT_EQ(Types(p), c.tree) << c.what << "\n" << texts[i];
        for (const Part& x : p.parts) {
            if (x.file == "report.bin") {
                EXPECT_EQ(x.sha, Sha(report)) << c.what;
            }
            if (x.file == "logo.png") {
                EXPECT_EQ(x.sha, Sha(logo)) << c.what;
            }
            if (x.file == "logo2.png") {
                EXPECT_EQ(x.sha, Sha(logo2)) << c.what;
            }
            if (x.type == "text/plain" && c.text) {
                EXPECT_EQ(x.text, "Dear team,\nthe numbers are in.\n") << c.what;
            }
            // The message carries no plain text in these rows; the encoder has to derive it from
            // the HTML, with the tags gone and the words kept.
            if (x.type == "text/plain" && c.html) {
                EXPECT_NE(x.text.find("Budget news"), std::string::npos) << c.what;
            }
            if (x.type == "text/html" && c.html) {
                EXPECT_NE(x.text.find("Budget <b>news</b>"), std::string::npos) << c.what;
            }
            if (x.type == "text/html" && c.text && !c.html) {
                EXPECT_NE(x.text.find("the numbers are in."), std::string::npos) << c.what;
            }
            // Pictures inside a related part are inline with a Content-ID made from the name.
            if (c.embedded && (x.file == "logo.png" || x.file == "logo2.png")) {
                // The expected id comes from the function under the same domain as the
                // configuration, so the check ties the header to the picture's name without
                // repeating the format of the id.
                char id[256];
                MakeContentID(x.file.c_str(), "demo.example", id, sizeof id);
                EXPECT_EQ(x.cid, "<" + std::string(id) + ">") << c.what;
            }
        }
    }
}

TEST_F(EncoderTest, HTMLPictureReferencesBecomeContentIDs) {
    SetFormat(4, true);
    Message m;
    const std::string html = "<html><body><p>See</p><img src=\"logo.png\"></body></html>";
    const std::string logo = Pattern(100, 9);
    // The record names the picture before the HTML arrives, while the picture's bytes come only
    // after it. The reference in the HTML therefore has to be resolved by name.
    m.Summary(0, 0, 65001).HeaderItem(4, 0, 5, "pic").Record(1, 6, true, "logo.png").Kind(70, html);
    m.Announce("logo.png", logo.size(), 0).Kind(12, logo).End();
    Encoded e = Encode(m);
    Parsed p = Parse(e.text);
    EXPECT_EQ(p.defects, 0) << e.text;
    std::string cid, htmlText;
    for (const Part& x : p.parts) {
        if (x.file == "logo.png") cid = x.cid;
        if (x.type == "text/html") htmlText = x.text;
    }
    ASSERT_GT(cid.size(), 2u) << e.text;
    // The header holds the id in angle brackets and the reference holds it without them, so the
    // first and last character are cut off. The check above that the id is longer than 2 keeps the
    // length from going below zero.
    EXPECT_NE(htmlText.find("cid:" + cid.substr(1, cid.size() - 2)), std::string::npos) << htmlText;
}

TEST_F(EncoderTest, SameMessageEncodesToTheSameBytes) {
    SetFormat(4, true);
    Message m;
    const std::string att = Pattern(5000, 4);
    m.Summary(0, 10, 65001).HeaderItem(4, 0, 99, "twice").Record(1, 6, true, "a.png").Record(2, 6, false, "b.bin");
    m.Kind(6, "0123456789").Announce("a.png", 10, 0).Kind(12, att.substr(0, 10));
    m.Announce("b.bin", att.size(), 0).Kind(12, att).End();
    Encoded a = Encode(m);
    Encoded b = Encode(m);
    // The first two encodings use a fresh encoder each, the next two share this one. Equal output
    // requires that boundaries and ids depend on the message alone and that starting a message
    // clears what the last one left behind.
    auto reused = NewMIMEEncoder();
    Encoded c = Encode(m, reused.get());
    Encoded d = Encode(m, reused.get());
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.text, d.text);
    // Three boundaries (mixed, related, alternative), all different.
    std::set<std::string> bounds;
    // Collects the boundaries from the delimiter lines. The two leading dashes are skipped and 32
    // characters are taken, so a closing delimiter with its two dashes at the end counts as the
    // same boundary as the opening one.
    for (const std::string& l : a.lines)
        if (l.rfind("----=_--", 0) == 0) bounds.insert(l.substr(2, 32));
    EXPECT_EQ(bounds.size(), 3u) << a.text;
}

TEST_F(EncoderTest, AttachmentEncodingsDecodeToTheForks) {
    const std::string data = Pattern(10000, 12);
    struct Case {
        const char* what;
        bool mime, base64;
        const char* marker;
    };
    for (const Case& c : {Case{"base64", true, true, "Content-Transfer-Encoding: base64"},
                          Case{"x-uuencode", true, false, "Content-Transfer-Encoding: x-uuencode"},
                          Case{"plain uuencode", false, false, "begin 666 data.bin"}}) {
        SetFormat(0, c.base64, c.mime);
        Message m;
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, c.what).Record(1, 6, false, "data.bin").Kind(6, "Body");
        // Pieces of 777 bytes do not end where a uuencoded line of 45 source bytes or a base64
        // line of 48 does, so a remainder has to be carried from one call to the next.
        m.Announce("data.bin", data.size(), 0).Kind(12, data, 777).End();
        Encoded e = Encode(m);
        EXPECT_EQ(e.lastStatus, 0) << c.what;
        EXPECT_NE(std::find(e.lines.begin(), e.lines.end(), c.marker), e.lines.end()) << c.what << "\n" << e.text;
        TempDir dir;
        dir.File("m.eml", e.text);
        int status = 0;
        if (c.base64) {
            // Without the tool only the decoding is left out; the header or "begin" line has been
            // checked by then.
            if (system("command -v munpack >/dev/null 2>&1") != 0) continue;
            RunCommand("cd '" + dir.path + "' && munpack -q m.eml 2>&1", &status);
        } else {
            if (system("command -v uudecode >/dev/null 2>&1") != 0) continue;
            // The message has CRLF line ends; the carriage returns are removed so that they do not
            // become part of the encoded lines.
            RunCommand("cd '" + dir.path + "' && sed -e 's/\\r$//' m.eml | uudecode -o data.bin 2>&1", &status);
        }
        EXPECT_EQ(status, 0) << c.what;
        // A file that was not extracted reads as an empty string here, whose hash differs from
        // that of the data, so a missing file fails the comparison too.
        std::ifstream f(dir.path + "/data.bin", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Sha(got), Sha(data)) << c.what;
    }
}

TEST_F(EncoderTest, RipmimeExtractsEveryAttachment) {
    if (system("command -v ripmime >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripmime not installed";
    SetFormat(4, true);
    // The three sizes cover the three ways base64 can end: 20000 bytes leave a remainder of 2, a
    // single byte a remainder of 1, and 300 bytes none. The run of zeros also shows that data is
    // handled by length and not as C strings.
    const std::string a = Pattern(20000, 21), b = Pattern(1, 22), c = std::string(300, '\0');
    Message m;
    m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "rip").Record(1, 6, false, "a.bin").Record(2, 6, false, "b.bin");
    m.Record(3, 6, false, "zeros.bin").Kind(6, "Body");
    m.Announce("a.bin", a.size(), 0).Kind(12, a).Announce("b.bin", 1, 0).Kind(12, b);
    m.Announce("zeros.bin", c.size(), 0).Kind(12, c).End();
    Encoded e = Encode(m);
    TempDir dir;
    dir.File("m.eml", e.text);
    int status = 0;
    RunCommand("mkdir -p '" + dir.path + "/out' && ripmime -i '" + dir.path + "/m.eml' -d '" + dir.path + "/out' 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    for (auto& [name, want] : std::map<std::string, std::string>{{"a.bin", a}, {"b.bin", b}, {"zeros.bin", c}}) {
        std::ifstream f(dir.path + "/out/" + name, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Sha(got), Sha(want)) << name;
    }
}

TEST_F(EncoderTest, ResourceForksAndBadForkCalls) {
    SetFormat(0, true);
    auto e = NewMIMEEncoder();
    LineSink sink;
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    Message m;
    m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "forks").Record(1, 6, false, "mac.bin").Kind(6, "Body");
    // 400 bytes of resource fork are more than the 286 that are ignored, so the file is treated as
    // a Mac file and gets a part for each fork.
    m.Announce("mac.bin", 10, 400, 0x42494E41, 0x74657374);
    for (const Packet& p : m.packets) e->AcceptMGPData(p.cls, p.body.data(), p.body.size());
    // A null pointer with a length is an error, while a null pointer with length 0 is the call
    // that ends the fork, as two lines further down.
    EXPECT_EQ(e->ResFork(nullptr, 5), 7001);
    EXPECT_EQ(e->ResFork("rrrr", 4), 0);
    EXPECT_EQ(e->ResFork(nullptr, 0), 0);
    // More bytes than announced, in pieces: all are written.
    const std::string data = Pattern(50, 8);
    EXPECT_EQ(e->DataFork(data.data(), 30), 0);
    EXPECT_EQ(e->DataFork(data.data() + 30, 20), 0);
    // Ends the data fork and with it the attachment's part, so the byte offered next has nowhere
    // to go and is refused.
    EXPECT_EQ(e->DataFork(nullptr, 0), 0);
    EXPECT_EQ(e->DataFork("x", 1), 7000);  // no part open any more
    // No end packet was fed, so the message has to be closed by hand.
    e->EndOfMessage();
    std::string text;
    for (const std::string& l : sink.lines) text += l + "\r\n";
    Parsed p = Parse(text);
    EXPECT_EQ(p.defects, 0) << text;
    bool found = false;
    // The file has a resource fork: its data is the AppleDouble data part.
    for (const Part& x : p.parts)
        if (x.file == "mac.bin" && x.type != "application/applefile") {
            // Without this flag a message that lacks the file altogether would pass, since the
            // loop would then compare nothing.
            found = true;
            EXPECT_EQ(x.sha, Sha(data));
        }
    EXPECT_TRUE(found) << text;
}

TEST_F(EncoderTest, DataForksWithoutTheirEndCallAreFinished) {
    // Runs once with base64 and once with uuencode. Neither 101 nor 7 is a multiple of 3, so each
    // encoder still holds unwritten bytes when the next attachment or the end of the message
    // arrives, and has to write them then.
    for (bool pc64 : {true, false}) {
        SetFormat(0, pc64);
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        Message m;
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "no end").Record(1, 6, false, "a.bin").Record(2, 6, false, "b.bin");
        m.Kind(6, "Body");
        for (const Packet& p : m.packets) ASSERT_EQ(e->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
        const std::string a = Pattern(101, 51), b = Pattern(7, 52);
        // A descriptor of zeros announces no lengths, so the size of each file shows only in the
        // data calls.
        uint8_t desc[kAttachmentDescriptorSize] = {0};
        ASSERT_EQ(e->Attachment("a.bin", desc), 0);
        ASSERT_EQ(e->DataFork(a.data(), a.size()), 0);  // no end call
        ASSERT_EQ(e->Attachment("b.bin", desc), 0);
        ASSERT_EQ(e->DataFork(b.data(), b.size()), 0);  // none here either
        e->EndOfMessage();
        std::string text;
        // Takes off the dot that was doubled for the wire. The length test leaves the single "."
        // that ends the message as it is; it falls behind the closing boundary, where it belongs
        // to no part.
        for (const std::string& l : sink.lines) text += (l.size() > 1 && l[0] == '.' ? l.substr(1) : l) + "\r\n";
        Parsed p = Parse(text);
        EXPECT_EQ(p.defects, 0) << text;
        std::map<std::string, std::string> sha;
        for (const Part& x : p.parts) sha[x.file] = x.sha;
        // A file that is missing from the map gives an empty hash and fails, so no separate check
        // that it was found is needed.
        EXPECT_EQ(sha["a.bin"], Sha(a)) << text;
        EXPECT_EQ(sha["b.bin"], Sha(b)) << text;
    }
}

TEST_F(EncoderTest, OutputPartSwitches) {
    SetFormat(0, true);
    const std::string data = Pattern(600, 31);
    Message m;
    m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "parts").Record(1, 6, false, "x.bin").Kind(6, "Body");
    m.Announce("x.bin", data.size(), 0).Kind(12, data).End();
    struct Case {
        uint16_t parts;
        bool mimeVersion, boundary, partHeader, content, body;
    };
    // Each row switches groups of output off and lists what must still be there. In the third row
    // only headers remain, so even the boundary lines have to vanish; in the last the text and the
    // boundaries stand without any header.
    for (const Case& c : {Case{kOutAll, true, true, true, true, true},
                          Case{kOutAll & ~kOutAttContents, true, true, true, false, true},
                          Case{kOutHeaders, true, false, false, false, false},
                          Case{kOutBodyText | kOutBoundaries, false, true, false, false, true}}) {
        Encoded e = Encode(m, nullptr, c.parts);
        auto has = [&](const std::string& s) { return e.text.find(s) != std::string::npos; };
        EXPECT_EQ(has("MIME-Version: 1.0"), c.mimeVersion) << c.parts;
        // The line end in front restricts the match to delimiter lines, so the boundary parameter
        // in the message header does not count.
        EXPECT_EQ(has("\r\n----=_--"), c.boundary) << c.parts;
        EXPECT_EQ(has("filename=\"x.bin\""), c.partHeader) << c.parts;
        EXPECT_EQ(has("Body\r\n"), c.body) << c.parts;
        // 48 bytes make exactly 64 base64 characters without padding, the opening of the encoded
        // file. The 65 passed as room includes the terminator.
        std::string b64first(64, 0);
        Base64Encode(data.data(), 48, b64first.data(), 65);
        EXPECT_EQ(has(b64first), c.content) << c.parts;
    }
}

// ---- form data and stored headers ------------------------------------------------------------

Bytes Field(uint16_t id, uint16_t kind, const Bytes& value) {
    // Builds one form record in its short form, big-endian: id, length, kind, value. The length
    // counts the two bytes of the kind, so Field(1001, 0, {3, 'a', 'b', 'c'}) is 03 E9, 00 06, 00
    // 00 and then the four value bytes.
    Bytes r;
    BE16(r, id);
    BE16(r, uint16_t(2 + value.size()));
    BE16(r, kind);
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

TEST_F(EncoderTest, FormDataPartAtTheEnd) {
    Bytes form = Field(1001, 0, {3, 'a', 'b', 'c'});
    Bytes f2 = Field(1004, 14, {0, 0, 1, 0});
    form.insert(form.end(), f2.begin(), f2.end());
    std::string fs(form.begin(), form.end());
    for (bool withPart : {true, false}) {
        Message m;
        // Pieces of 5 bytes cut the first record, which is 10 bytes long, in half, so the encoder
        // has to put the form data together again before it can read it.
        m.Summary(77, 4, 65001).HeaderItem(4, 0, 3, "form").Kind(20, fs, 5).Kind(6, "Body").End();
        Encoded e = Encode(m, nullptr, withPart ? uint16_t(kOutAll) : uint16_t(kOutAll & ~kOutFormData));
        Parsed p = Parse(e.text);
        EXPECT_EQ(p.defects, 0) << e.text;
        if (withPart) {
            // The three are the multipart itself, the text and the form data. With the form data
            // switched off there is nothing to combine, and the message has to shrink to a single
            // text part.
            ASSERT_EQ(p.parts.size(), 3u) << e.text;
            EXPECT_EQ(p.parts[2].type, "application/x-mg-form-data");
            EXPECT_EQ(p.parts[2].sha, Sha(fs));
        } else {
            EXPECT_EQ(e.text.find("x-MG-Form-Data"), std::string::npos);
            EXPECT_EQ(Types(p), std::vector<std::string>{"0:text/plain"}) << e.text;
        }
    }
}

TEST_F(EncoderTest, FormTextRecordsAreConvertedAcrossPieces) {
    // Server text in Mac Roman (0x8E is e acute), written in the Internet page (0xE9).
    Bytes form = Field(1001, 0, {4, 'c', 'a', 'f', 0x8E});
    // Kind 14 holds a number and must pass through the conversion untouched: 00 01 02 03 is read
    // back as 66051. The text of kind 80 is converted like the others.
    for (const Bytes& r : {Field(1004, 14, {0, 1, 2, 3}), Field(1011, 80, {0x8E}), Field(1012, 100, {'a', 'b'})})
        form.insert(form.end(), r.begin(), r.end());
    // 301 bytes are more than a single length byte can count, so this record has to remain kind
    // 100, while the two letters of field 1012 come back as kind 0.
    Bytes longText(300, 'x');
    longText.push_back(0x8E);
    Bytes lt = Field(1010, 100, longText);
    form.insert(form.end(), lt.begin(), lt.end());
    // Single bytes split each header and value, and the last size sends everything at once; the
    // result must not depend on the cut.
    for (size_t piece : {size_t(1), size_t(5), form.size()}) {
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        Message m;
        m.Summary(0, 4, 10000);
        for (const Packet& p : m.packets) ASSERT_EQ(e->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
        for (size_t off = 0; off < form.size(); off += piece)
            ASSERT_EQ(e->FormData(form.data() + off, std::min(piece, form.size() - off)), 0);
        // The call without data ends the form data; the collected bytes are read only after it.
        ASSERT_EQ(e->FormData(nullptr, 0), 0);
        const std::vector<uint8_t>& got = e->FormDataBytes();
        const uint8_t* p = got.data();
        uint64_t left = got.size();
        CIMMIME::tFormField f;
        // Maps an id to its kind and its value, with numbers written in decimal, so that texts and
        // numbers can be compared the same way.
        std::map<int, std::pair<int, std::string>> seen;
        while (CIMMIME::GetNextFormData(&p, &left, true, &f))
            seen[f.id] = {f.kind, f.text ? std::string(f.text, f.textLength) : std::to_string(f.number)};
        // Nothing may remain after the walk, which would point to a record whose length no longer
        // fits its converted text.
        EXPECT_EQ(left, 0u) << piece;
        EXPECT_EQ(seen[1001], std::make_pair(0, std::string("caf\xE9"))) << piece;
        EXPECT_EQ(seen[1004], std::make_pair(14, std::string("66051"))) << piece;
        EXPECT_EQ(seen[1011], std::make_pair(80, std::string("\xE9"))) << piece;
        EXPECT_EQ(seen[1012], std::make_pair(0, std::string("ab"))) << piece;
        EXPECT_EQ(seen[1010], std::make_pair(100, std::string(300, 'x') + "\xE9")) << piece;
    }
}

TEST_F(EncoderTest, FormFieldWalkers) {
    Bytes d = Field(1001, 0, {3, 'a', 'b', 'c'});
    Bytes l = Field(1004, 14, {0, 0, 1, 2});
    Bytes s = Field(1005, 6, {0xFF, 0xFE});
    d.insert(d.end(), l.begin(), l.end());
    d.insert(d.end(), s.begin(), s.end());
    // A long-form record with an index.
    Bytes lf;
    // A first word of 0 announces the long form: then come the id, a four-byte index, here 3, and
    // a four-byte length. The length of 4 covers the kind and the two-byte value 500.
    BE16(lf, 0);
    BE16(lf, 1006);
    for (uint8_t x : {0, 0, 0, 3, 0, 0, 0, 4}) lf.push_back(x);
    BE16(lf, 7);
    BE16(lf, 500);
    d.insert(d.end(), lf.begin(), lf.end());
    EXPECT_EQ(CIMMIME::GetFormFieldLong(d.data(), d.size(), true, 1004, 0), 258);
    // FF FE in a two-byte number is read with its sign, hence -2.
    EXPECT_EQ(CIMMIME::GetFormFieldLong(d.data(), d.size(), true, 1005, 0), -2);
    EXPECT_EQ(CIMMIME::GetFormFieldLong(d.data(), d.size(), true, 1006, 3), 500);
    // The index is part of the key: the record exists at index 3 only, and asking for index 0
    // gives 0.
    EXPECT_EQ(CIMMIME::GetFormFieldLong(d.data(), d.size(), true, 1006, 0), 0);
    // Numbers are overwritten in place, so the new value has to fit the bytes the record has.
    // 70000 fits the four bytes of field 1004 but not the two of field 1005, where it is refused,
    // while -7 fits there.
    EXPECT_EQ(CIMMIME::SetFormFieldLong(d.data(), d.size(), true, 1004, 0, 70000), 0);
    EXPECT_EQ(CIMMIME::GetFormFieldLong(d.data(), d.size(), true, 1004, 0), 70000);
    EXPECT_NE(CIMMIME::SetFormFieldLong(d.data(), d.size(), true, 1005, 0, 70000), 0);
    EXPECT_EQ(CIMMIME::SetFormFieldLong(d.data(), d.size(), true, 1005, 0, -7), 0);
    EXPECT_EQ(CIMMIME::GetFormFieldLong(d.data(), d.size(), true, 1005, 0), -7);
    // Records cut short: the walk stops before them, never reading past the data.
    for (size_t cut = 0; cut < d.size(); cut++) {
        const uint8_t* p = d.data();
        uint64_t left = cut;
        CIMMIME::tFormField f;
        int n = 0;
        while (CIMMIME::GetNextFormData(&p, &left, true, &f)) {
            // The value and its length must lie within the part handed over, although the bytes
            // behind the cut are still there in memory.
            ASSERT_LE(f.value + f.length, d.data() + cut);
            n++;
        }
        EXPECT_LE(n, 4);
    }
    const uint8_t* p = d.data();
    uint64_t left = d.size();
    CIMMIME::tFormField f;
    ASSERT_TRUE(CIMMIME::GetNextFormData(&p, &left, true, &f));
    // The text is given without the length byte that opens the value.
    EXPECT_EQ(std::string(f.text, f.textLength), "abc");
}

TEST_F(EncoderTest, StoredHeadersAreReplayedWithoutRegeneratedOnes) {
    // At 2008 characters this header line is longer than the writer accepts in one call, so it has
    // to be broken up; the checks below want it to begin once and no line to exceed 1023.
    std::string longLine = "X-Long: " + std::string(2000, 'L');
    // The stored block uses bare CRs, has a continuation line that belongs to X-Kept, and ends at
    // an empty line, after which comes the stored body.
    std::string hdrs = "Subject: old\rX-Kept: yes\r  continued\rContent-Type: text/html\rReturn-Path: <a@b>\r"
                       "Return-Path: <c@d>\r" +
                       longLine + "\r\r<html><body>stored</body></html>";
    Bytes v(hdrs.begin(), hdrs.end());
    Bytes form = Field(8014, 100, v);
    std::string fs(form.begin(), form.end());
    Message m;
    // A message (4) with stored headers (object flag bit 3) and form data.
    m.Summary(0, 5, 65001).HeaderItem(4, 0x08, 3, "stored").Kind(20, fs, 300).Kind(6, "Hello").End();
    Encoded e = Encode(m);
    EXPECT_EQ(e.lastStatus, 0);
    auto count = [&](const std::string& s) {
        // Counts the lines that begin with the text, not those that hold it somewhere.
        return std::count_if(e.lines.begin(), e.lines.end(), [&](const std::string& l) { return l.rfind(s, 0) == 0; });
    };
    EXPECT_EQ(count("X-Kept: yes"), 1) << e.text;
    EXPECT_EQ(count("  continued"), 1) << e.text;
    EXPECT_EQ(count("Subject: old"), 0) << e.text;
    // The block has two of these lines, and one may come out.
    EXPECT_EQ(count("Return-Path:"), 1) << e.text;
    // The semicolon tells the line the encoder writes, with its parameters, from the bare one in
    // the block, which must not appear beside it.
    EXPECT_EQ(count("Content-Type: text/html;"), 1) << e.text;
    for (const std::string& l : e.lines) EXPECT_LE(l.size(), 1023u);
    EXPECT_EQ(count("X-Long: LLL"), 1);
    Parsed p = Parse(e.text);
    EXPECT_EQ(Types(p), std::vector<std::string>{"0:text/html"}) << e.text;
}

// ---- antivirus -------------------------------------------------------------------------------

struct FakeScan {
    // The scan operations are plain functions without an object behind them, so their state is
    // static and each test case has to set it again.
    static int32_t finishResult;
    static std::string bytes;
    static int started;
    // The stream handed out is just the address of the byte store. None of these functions looks
    // through it, so it serves as a handle that is not null. Clearing the bytes here means that
    // they always belong to the latest file.
    static int32_t Start(void*, const char*, const char*, tScanStream** out) {
        started++;
        bytes.clear();
        *out = reinterpret_cast<tScanStream*>(&bytes);
        return 0;
    }
    static int32_t Send(tScanStream*, const void* d, uint64_t n) {
        bytes.append(static_cast<const char*>(d), n);
        return 0;
    }
    static int32_t Finish(tScanStream*, int32_t, tScanResult** r) {
        *r = reinterpret_cast<tScanResult*>(&bytes);
        return finishResult;
    }
    static int32_t Count(tScanResult*, int32_t* c) {
        *c = 1;
        return 0;
    }
    static int32_t Violation(tScanResult*, int32_t, int32_t field, char* text, uint32_t* size) {
        // Field 0 is the file's name and any other field the name of the finding; they fill ^1 and
        // ^2 in the error text. The size is the room the caller has offered.
        snprintf(text, *size, "%s", field == 0 ? "evil.exe" : "EICAR-Test");
        return 0;
    }
    static void Free(tScanResult*) {}
    static void Destroy(tScanStream*) {}
};
int32_t FakeScan::finishResult = 0;
std::string FakeScan::bytes;
int FakeScan::started = 0;

TEST_F(EncoderTest, ScannerVerdictsEndTheMessage) {
    static const tScanClientOps ops = {FakeScan::Start, FakeScan::Send,      FakeScan::Finish, FakeScan::Count,
                                       FakeScan::Violation, FakeScan::Free, FakeScan::Destroy, nullptr};
    const std::string data = Pattern(2000, 41);
    struct Case {
        int32_t verdict;
        int32_t status;
    };
    // Of these verdicts, the negative ones stop the message with 1999, while 0 and 7 let it go on.
    for (const Case& c : {Case{0, 0}, Case{-3, 1999}, Case{-1, 1999}, Case{7, 0}}) {
        ScanClientInstall(&ops);
        SetOutboundScanning(true, "Blocked ^1 (^2)");
        FakeScan::finishResult = c.verdict;
        FakeScan::started = 0;
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        Message m;
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "scan").Record(1, 6, false, "evil.exe").Kind(6, "Body");
        m.Announce("evil.exe", data.size(), 0);
        for (const Packet& p : m.packets) ASSERT_EQ(e->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
        EXPECT_EQ(e->DataFork(data.data(), 1000), 0);
        EXPECT_EQ(e->DataFork(data.data() + 1000, 1000), 0);
        // The verdict is known only when the fork ends, so both data calls before it return 0 even
        // for a file that is then blocked.
        EXPECT_EQ(e->DataFork(nullptr, 0), c.status) << c.verdict;
        EXPECT_EQ(FakeScan::started, 1);
        // The scanner must have got the raw bytes of both pieces in order, not their base64 form.
        EXPECT_EQ(FakeScan::bytes, data);
        if (c.status == 1999) {
            EXPECT_STREQ(e->GetErrorText(), "Blocked evil.exe (EICAR-Test)");
        }
    }
    // Without a client the stand-in answers "connection failed" and the message goes out.
    ScanClientInstall(nullptr);
    tScanStream* s = nullptr;
    EXPECT_EQ(ScanClientStreamStart(nullptr, "a", "ScanOnly:1;;;", &s), 6);
    EXPECT_EQ(s, nullptr);
}

// ---- bad input ------------------------------------------------------------------------------

TEST_F(EncoderTest, HostileNamesAndTruncatedInputStayWellFormed) {
    // Holds the characters that end or escape a quoted parameter, others that file systems reject,
    // and a line break followed by a header. Written out as it stands, the name would put a header
    // of its own into the message.
    std::string unsafe = "a\"b\\c:d*e?f<g>h|i\r\nX-Injected: 1\t.txt";
    std::string longName(300, 'w');
    std::vector<std::string> texts;
    for (const std::string& name : {unsafe, longName, std::string("")}) {
        Message m;
        const std::string data = Pattern(100, 5);
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "names").Record(1, 6, false, name).Kind(6, "Body");
        m.Announce(name, data.size(), 0).Kind(12, data);
        // Form data that ends inside a record.
        Bytes form = Field(1001, 0, {10, 'a', 'b'});
        // The record still claims its full length, but its last byte is gone, and the length byte
        // inside it promises ten characters where two were given.
        form.resize(form.size() - 1);
        m.Kind(20, std::string(form.begin(), form.end())).End();
        Encoded e = Encode(m);
        for (const std::string& l : e.lines) {
            EXPECT_LE(l.size(), 998u);
            EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
            // Only a line that begins with the text would be a header. The words may still appear
            // within the cleaned file name.
            EXPECT_NE(l.rfind("X-Injected", 0), 0u) << l;
        }
        texts.push_back(e.text);
    }
    for (const Parsed& p : ParseAll(texts)) EXPECT_EQ(p.defects, 0);
}

TEST_F(EncoderTest, RecipientDisplayNames) {
    struct Case {
        const char* user;
        const char* full;
        const char* line;
    };
    // The display name comes from the address's angle form or its comment, or from the user name
    // when that is given. Quotes around a name are not doubled, quotes inside it are escaped, a
    // user name that already holds an address is written as it is, and an address without any name
    // gets no brackets.
    const std::vector<Case> cases = {
        {"", "Jane Doe <jane@x.org>", "To: \"Jane Doe\" <jane@x.org>"},
        {"", "\"Jane Doe\" <jane@x.org>", "To: \"Jane Doe\" <jane@x.org>"},
        {"", "(Comment Name) c@x.org", "To: \"Comment Name\" <c@x.org>"},
        {"Plain Name", "p@x.org", "To: \"Plain Name\" <p@x.org>"},
        {"\"Quoted\"", "q@x.org", "To: \"Quoted\" <q@x.org>"},
        {"Jo <jo@x.org>", "jo@x.org", "To: Jo <jo@x.org>"},
        {"Say \"Hi\"", "h@x.org", "To: \"Say \\\"Hi\\\"\" <h@x.org>"},
        {"", "bare@x.org", "To: bare@x.org"},
    };
    for (const Case& c : cases) {
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        Message m;
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "names");
        for (const Packet& p : m.packets) ASSERT_EQ(e->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
        // The header goes first, made from the record that the packets have filled; the names
        // follow it.
        ASSERT_EQ(e->Header(e->GetHeaderRecord()), 0);
        tResolvedName n{};
        n.nameType = 1;
        // -1 marks an ordinary entry. The list is closed by a further record with 1, and the lines
        // are looked for only after that.
        n.lastName = -1;
        snprintf(n.fullAddress, sizeof n.fullAddress, "%s", c.full);
        snprintf(n.userName, sizeof n.userName, "%s", c.user);
        e->Name(&n);
        tResolvedName end{};
        end.lastName = 1;
        e->Name(&end);
        EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), c.line), sink.lines.end())
            << c.full << "\n" << ::testing::PrintToString(sink.lines);
    }
}

// Records the pieces that reach the body events.
class PieceSpy : public CIMMIME {
public:
    // The call with a null pointer ends the body and is no piece, so it is not counted. The base
    // class still gets each call, so the message is encoded as usual.
    int32_t Data(const void* d, uint64_t n) override {
        if (d) pieces.push_back(n);
        return CIMMIME::Data(d, n);
    }
    std::vector<uint64_t> pieces;
};

TEST_F(EncoderTest, ConvertedHTMLTextIsFedInPacketSizedPieces) {
    std::string words;
    while (words.size() < 2093) words += "word ";
    // 2093 is twice 1046 plus 1, so the converted text needs two full pieces and at least one byte
    // in a third.
    words.resize(2093);
    PieceSpy e;
    LineSink sink;
    ASSERT_EQ(e.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    Message m;
    m.Summary(0, 0, 65001).HeaderItem(4, 0, 3, "pieces").Kind(70, "<html><body>" + words + "</body></html>", 700).End();
    for (const Packet& p : m.packets) ASSERT_EQ(e.AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
    ASSERT_GE(e.pieces.size(), 3u);
    uint64_t total = 0;
    for (size_t i = 0; i < e.pieces.size(); i++) {
        // Each piece but the last has to be full; the last may be shorter but not longer.
        if (i + 1 < e.pieces.size()) EXPECT_EQ(e.pieces[i], 1046u) << i;
        EXPECT_LE(e.pieces[i], 1046u);
        total += e.pieces[i];
    }
    EXPECT_GE(total, words.size() - 1);
}

TEST_F(EncoderTest, FormID141IsWrittenAsNoForm) {
    Encoded out[2];
    int i = 0;
    // Comparing the whole messages catches any header line or part that would be written on
    // account of form 141.
    for (int16_t form : {int16_t(0), int16_t(141)}) {
        Message m;
        m.Summary(form, 4, 65001).HeaderItem(4, 0, 3, "form").Kind(6, "Body").End();
        out[i++] = Encode(m);
    }
    EXPECT_EQ(out[0].text, out[1].text);
}

TEST_F(EncoderTest, NestedMessagesKeepTheirModeAcrossMessages) {
    auto e = NewMIMEEncoder();
    // Set once, before both rounds: starting a message must not switch the nested mode off.
    e->SetNested(true, true);
    for (int round = 0; round < 2; round++) {
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        Message m;
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "inner");
        Bytes sender(40, 0);  // the sender packet announces the nested message
        Host16(sender, 2, 3);
        m.packets.push_back({8, sender});
        m.Record(1, 6, false, "x.bin").Kind(6, "Body").Announce("x.bin", 3, 0).Kind(12, "abc").End();
        for (const Packet& p : m.packets) e->AcceptMGPData(p.cls, p.body.data(), p.body.size());
        ASSERT_GE(sink.lines.size(), 4u);
        // A nested message opens with the header of its own part, and its own fields come after
        // the empty line.
        EXPECT_EQ(sink.lines[0], "Content-Type: message/rfc822") << round;
        EXPECT_EQ(sink.lines[1], "Content-Transfer-Encoding: 7bit");
        EXPECT_EQ(sink.lines[2], "Content-Disposition: attachment");
        EXPECT_EQ(sink.lines[3], "");
        EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), "MIME-Version: 1.0"), 0) << round;
        // The closing "." belongs to the outer message, so a nested one must not write it.
        EXPECT_NE(sink.lines.back(), ".") << round;
        EXPECT_EQ(e->GetAttachmentCount(), 1) << round;  // this message's record only
    }
}

TEST(StoredHeaderRules, HeaderLinesEndAtCRLFOrCROrLF) {
    const std::string_view text("A: 1\r\n b\rC: 2\nD:\r\n\r\nbody\r\n");
    mimehdr::HeaderLines lines(text);
    std::vector<std::string> got;
    std::string_view line;
    while (lines.Next(&line)) {
        got.emplace_back(line);
        // Stopping at the empty line is what a reader of headers does; the offset then points
        // right behind it, at the first byte of the body.
        if (line.empty()) break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"A: 1", " b", "C: 2", "D:", ""}));
    EXPECT_EQ(text.substr(lines.Offset()), "body\r\n");
    // LF CR is two line ends; a text without a line end is one line; an empty text none.
    mimehdr::HeaderLines lfcr("x\n\ry");
    got.clear();
    while (lfcr.Next(&line)) got.emplace_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"x", "", "y"}));
    // The offset counts all bytes consumed: x, LF, CR and y.
    EXPECT_EQ(lfcr.Offset(), 4u);
    mimehdr::HeaderLines empty("");
    EXPECT_FALSE(empty.Next(&line));
    EXPECT_EQ(empty.Offset(), 0u);
}

TEST(StoredHeaderRules, RegeneratedHeaderNames) {
    struct Case {
        const char* line;
        bool afterForward, storedMode, regenerated;
    };
    // A name is compared without regard to case and may have blanks before its colon, but it must
    // match in full, so "Subjects" is a different field. A line without a colon counts as
    // regenerated and is left out. In stored mode an ordinary field such as Subject is kept, but
    // Content-Type is not.
    const std::vector<Case> cases = {
        {"Subject: x", false, false, true},
        {"subject\t : x", false, false, true},
        {"Subjects: x", false, false, false},
        {"Subject: x", false, true, false},
        {"Content-Type: text/plain", false, true, true},
        {"content-transfer-encoding: 8bit", false, false, true},
        {"no colon here", false, false, true},
        {"X-Other: y", true, false, false},
        {"Reply-To: a@b", false, false, false},
        {"Reply-To: a@b", true, false, true},
        {"X-MG-Form-ID: 5", false, true, false},
        {"X-MG-Form-ID: 5", true, true, true},
        {"Message-ID: <a@b>", false, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CIMMIME::IsRegeneratedHeader(c.line, c.afterForward, c.storedMode), c.regenerated) << c.line;
    // Lines of a stored header block: the block keeps its fields but not its MIME-Version or X-UID.
    EXPECT_TRUE(CIMMIME::IsRegeneratedHeader("MIME-Version: 1.0", false, true, true));
    EXPECT_TRUE(CIMMIME::IsRegeneratedHeader("mime-version : 1.0", false, true, true));
    EXPECT_TRUE(CIMMIME::IsRegeneratedHeader("X-UID: 7", false, true, true));
    EXPECT_FALSE(CIMMIME::IsRegeneratedHeader("MIME-Version: 1.0", false, true, false));
    EXPECT_FALSE(CIMMIME::IsRegeneratedHeader("X-UID: 7", false, true, false));
    // A longer name that merely begins like X-UID is a different field and stays.
    EXPECT_FALSE(CIMMIME::IsRegeneratedHeader("X-UIDL: 7", false, true, true));
    EXPECT_FALSE(CIMMIME::IsRegeneratedHeader("Subject: x", false, true, true));
    EXPECT_TRUE(CIMMIME::IsRegeneratedHeader("Content-Type: text/plain", false, true, true));
    EXPECT_TRUE(CIMMIME::IsRegeneratedHeader("Reply-To: a@b", true, true, true));
    tInetMsgHeader h{};
    for (int16_t type : {3, 4, 12, 6}) {
        h.ObjType = type;
        h.ObjFlags = 0x08;
        EXPECT_EQ(CIMMIME::IsStoredHeaderMessage(&h), type != 6) << type;
        // 0x28 is the stored-header bit together with 0x20, and that second bit makes the answer
        // no for each type.
        h.ObjFlags = 0x28;
        EXPECT_FALSE(CIMMIME::IsStoredHeaderMessage(&h)) << type;
    }
    for (int16_t type : {int16_t(0), int16_t(2), int16_t(3), int16_t(4), int16_t(5), int16_t(6), int16_t(11),
                         int16_t(12), int16_t(13), int16_t(17), int16_t(22)})
        EXPECT_EQ(CIMRFCe::IsMailObjType(type), type == 3 || type == 4 || type == 12) << type;
}

TEST_F(EncoderTest, AttachmentIndexes) {
    auto e = NewMIMEEncoder();
    LineSink sink;
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    // Without any record there is no index to give.
    EXPECT_EQ(e->GetNextAttachmentIndex(), -1);
    // The next message starts a fresh walk.
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    Message m;
    m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "idx").Record(5, 6, false, "r.bin").Record(6, 6, true, "p.png");
    m.Record(7, 4, true, "msg");  // an attached message goes to the message list, embedded or not
    for (const Packet& p : m.packets) e->AcceptMGPData(p.cls, p.body.data(), p.body.size());
    // The total counts all three records, while the embedded and the regular count leave out the
    // attached message.
    EXPECT_EQ(e->GetAttachmentCount(), 3);
    EXPECT_EQ(e->GetEmbeddedCount(), 1);
    EXPECT_EQ(e->GetRegularCount(), 1);
    EXPECT_EQ(e->GetCurrAttachmentIndex(), 7);
    // The walk hands out the indexes from the last record back to the first, and the call after
    // them is expected to give 3.
    EXPECT_EQ(e->GetNextAttachmentIndex(), 7);
    EXPECT_EQ(e->GetNextAttachmentIndex(), 6);
    EXPECT_EQ(e->GetNextAttachmentIndex(), 5);
    EXPECT_EQ(e->GetNextAttachmentIndex(), 3);
    // A new message forgets the records of the one before.
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    e->AcceptInetCliAttachments(nullptr);
    EXPECT_EQ(e->GetAttachmentCount(), 0);
}

}  // namespace

namespace {

// A MacBinary II record's forks, read by the published layout.
std::pair<std::string, std::string> MacBinaryForks(const std::string& b) {
    if (b.size() < 128) return {};
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
               uint8_t(b[at + 3]);
    };
    // The header of 128 bytes gives the length of the data fork at byte 83 and that of the
    // resource fork at byte 87.
    size_t d = be32(83), r = be32(87);
    // The data fork is padded to a multiple of 128 before the resource fork begins: 900 bytes take
    // up 1024, so the resource fork starts at byte 1152.
    size_t dPad = (d + 127) / 128 * 128;
    // Padding after the resource fork is not asked for. A record too short for its forks gives two
    // empty strings, which fail the comparison with the real ones.
    if (b.size() < 128 + dPad + r) return {};
    return {b.substr(128, d), b.substr(128 + dPad, r)};
}

}  // namespace

// Which encoder a file gets: resource forks up to 286 bytes are ignored (a PC file), longer ones
// follow the Mac encoding setting; outside MIME a Mac file is BinHex.
TEST_F(EncoderTest, MacFilesFollowTheMacEncodingSetting) {
    struct Case {
        const char* what;
        size_t res, data;
        const char* macEncoding;  // form 81 field 1706
        bool mime;
        std::vector<std::string> types;  // the attachment's parts in Python's walk
    };
    const std::vector<Case> cases = {
        {"286-byte fork: PC file", 286, 900, "1", true, {"1:application/octet-stream"}},
        {"287-byte fork: AppleDouble", 287, 900, "1", true,
         {"1:multipart/appledouble", "2:application/applefile", "2:application/octet-stream"}},
        {"no data fork: AppleSingle", 400, 0, "1", true, {"1:application/applefile"}},
        {"BinHex", 287, 900, "0", true, {"1:application/mac-binhex40"}},
        {"MacBinary", 1000, 900, "2", true, {"1:application/x-macbinary"}},
        {"outside MIME: BinHex", 287, 900, "1", false, {}},
    };
    for (const Case& c : cases) {
        SetFormat(0, true, c.mime);
        cfg.values[{81, 1706}] = c.macEncoding;
        const std::string res = Pattern(c.res, 31), data = Pattern(c.data, 32);
        Message m;
        m.Summary(0, 4, 65001).HeaderItem(4, 0, 3, "mac").Record(1, 6, false, "chart.q").Kind(6, "Body");
        // The resource fork is sent before the data fork, and in small pieces.
        m.Announce("chart.q", data.size(), res.size(), 0x54455354, 0x5A52446F).Kind(13, res, 100);
        // Kind would send one packet even for empty data, so it is not called for the file that
        // has no data fork.
        if (!data.empty()) m.Kind(12, data, 333);
        m.End();
        Encoded e = Encode(m);
        EXPECT_EQ(e.lastStatus, 0) << c.what;
        EXPECT_EQ(Encode(m).text, e.text) << c.what << ": the same message encodes to the same bytes";
        if (!c.mime) {
            EXPECT_NE(e.text.find("(This file must be converted with BinHex 4.0)"), std::string::npos) << c.what;
        } else {
            Parsed p = Parse(e.text);
            EXPECT_EQ(p.defects, 0) << c.what << "\n" << e.text.substr(0, 1500);
            std::vector<std::string> got = Types(p);
            // The slice below starts behind the first two parts, so they have to be there.
            ASSERT_GE(got.size(), 2u) << c.what;
            std::vector<std::string> att(got.begin() + 2, got.end());  // after multipart/mixed and text/plain
            EXPECT_EQ(att, c.types) << c.what << "\n" << e.text.substr(0, 1500);
            if (c.types.size() == 1 && c.types[0] == "1:application/octet-stream") EXPECT_EQ(p.parts.back().sha, Sha(data));
            if (c.types.size() == 3) EXPECT_EQ(p.parts.back().sha, Sha(data)) << c.what;
        }
        if (std::string(c.macEncoding) == "2") {
            // The MacBinary record in the part, decoded by Python, carries both forks.
            TempDir dir;
            std::string eml = dir.File("m.eml", e.text);
            std::string out = dir.path + "/part.bin";
            int st = 0;
            // The script writes the decoded part to a file, because the record is binary and its
            // forks have to be compared byte for byte.
            RunCommand(std::string(kPython) + "-c \"import email,sys;from email import policy;m=email.message_from_bytes(open('" +
                           eml + "','rb').read(),policy=policy.default);p=[x for x in m.walk() if x.get_content_type()=="
                                 "'application/x-macbinary'][0];open('" + out + "','wb').write(p.get_payload(decode=True))\"",
                       &st);
            ASSERT_EQ(st, 0);
            std::ifstream f(out, std::ios::binary);
            std::string bin((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            auto forks = MacBinaryForks(bin);
            EXPECT_EQ(forks.first, data) << c.what;
            EXPECT_EQ(forks.second, res) << c.what;
        }
        if (std::string(c.macEncoding) == "0" || !c.mime) {
            if (system("command -v hexbin >/dev/null 2>&1") != 0) continue;
            TempDir dir;
            dir.File("m.txt", e.text);
            int st = 0;
            // The tool finds the BinHex text within the whole message and leaves the forks in
            // out.data and out.rsrc, which are read below.
            std::string log = RunCommand("cd '" + dir.path + "' && hexbin -3 -n out m.txt 2>&1", &st);
            ASSERT_EQ(st, 0) << log;
            std::ifstream fd(dir.path + "/out.data", std::ios::binary), fr(dir.path + "/out.rsrc", std::ios::binary);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(fd)), std::istreambuf_iterator<char>()), data) << c.what;
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(fr)), std::istreambuf_iterator<char>()), res) << c.what;
        }
    }
}

namespace {

// The configuration's documents for the signature tests.
std::string gSigDocText;
bool gSigDocExists = false;
// Without the document the callback is not called and the answer is 0, which is how the tests
// model a configuration that has no signature.
int SignatureSource(tMIMEDocProc proc, void* user, const char* name) {
    if (!gSigDocExists || std::string(name) != "Global Signature") return 0;
    return proc(name, reinterpret_cast<const uint8_t*>(gSigDocText.data()), gSigDocText.size(), nullptr, 0, 0, 0, user,
                0, 0);
}

// The signature document for one test: "Acme Mail Team" from the source, which is taken away
// again at the test's end.
struct SignatureSourceGuard {
    // Installs the source but leaves gSigDocExists alone, so each test has to say whether the
    // document is there.
    SignatureSourceGuard() {
        MIMESetDocumentSource(SignatureSource);
        gSigDocText = "-- \rAcme Mail Team";
    }
    // The source is global. Taking it away in a destructor also works when an ASSERT leaves the
    // test early, so later tests do not get a signature they did not ask for.
    ~SignatureSourceGuard() {
        MIMESetDocumentSource(nullptr);
        gSigDocExists = false;
    }
};

}  // namespace

// The administrator's signature ends the text part and the HTML part; without the document, or
// with the encoder's signature switched off, nothing is added.
TEST_F(EncoderTest, GlobalSignatureEndsTextAndHTML) {
    SignatureSourceGuard guard;
    struct Case {
        const char* what;
        int textFormat;
        bool exists, use;
        const char* body;
        size_t withSignature;  // text parts that end with it
    };
    const std::vector<Case> cases = {
        {"plain text", 0, true, true, "Body text", 1},
        {"text and HTML alternative", 4, true, true, "Body text", 2},
        {"no document", 4, false, true, "Body text", 0},
        {"switched off", 0, true, false, "Body text", 0},
    };
    for (const Case& c : cases) {
        SetFormat(c.textFormat, true);
        // Set before the encoder starts its message, because that is when the signature is
        // fetched.
        gSigDocExists = c.exists;
        Message m;
        m.Summary(0, int32_t(strlen(c.body)), 65001).HeaderItem(4, 0, 3, "sig");
        if (c.body[0]) m.Kind(6, c.body);
        m.End();
        auto enc = NewMIMEEncoder();
        enc->SetUseSignature(c.use);
        Encoded e = Encode(m, enc.get());
        Parsed p = Parse(e.text);
        EXPECT_EQ(p.defects, 0) << c.what;
        size_t texts = 0, signedTexts = 0;
        for (const Part& x : p.parts) {
            if (x.type != "text/plain" && x.type != "text/html") continue;
            texts++;
            size_t body = x.text.find("Body text"), sig = x.text.find("Acme Mail Team");
            if (sig != std::string::npos) {
                signedTexts++;
                if (c.body[0]) EXPECT_LT(body, sig) << c.what << ": the signature comes after the text";
                // A second search that starts behind the first match proves that the signature is
                // there only once.
                EXPECT_EQ(x.text.find("Acme Mail Team", sig + 1), std::string::npos) << c.what << ": once";
            }
        }
        EXPECT_GE(texts, c.withSignature) << c.what << "\n" << e.text;
        EXPECT_EQ(signedTexts, c.withSignature) << c.what << "\n" << e.text;
    }
}

// Each encoder keeps the signature it fetched when its message started: another encoder starting
// a message meanwhile (a mail reader's copy without the signature, or after the document went)
// does not take it away from the message being written.
TEST_F(EncoderTest, AnotherEncoderStartingAMessageLeavesTheSignatureOfTheOneInProgress) {
    SignatureSourceGuard guard;
    SetFormat(0, true);
    Message m;
    m.Summary(0, 9, 65001).HeaderItem(4, 0, 3, "sig");
    m.Kind(6, "Body text").End();
    for (bool otherUses : {false, true}) {
        gSigDocExists = true;
        auto writing = NewMIMEEncoder();
        LineSink sink;
        // The document still exists at this point, so this encoder gets its signature now.
        ASSERT_EQ(writing->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        // Meanwhile another message is encoded whole.
        auto other = NewMIMEEncoder();
        other->SetUseSignature(otherUses);
        gSigDocExists = !otherUses;  // with the signature in use, the document is gone for it
        Encoded o = Encode(m, other.get());
        EXPECT_EQ(o.text.find("Acme Mail Team"), std::string::npos) << o.text;
        // Fed only after the other message is finished. Were the signature shared between encoders
        // or fetched again at the end of the text, it would be missing here.
        for (const Packet& p : m.packets) EXPECT_EQ(writing->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
        Parsed parsed = Parse(sink.Message());
        ASSERT_EQ(parsed.parts.size(), 1u) << sink.Message();
        const std::string& text = parsed.parts[0].text;
        EXPECT_NE(text.find("Body text"), std::string::npos) << text;
        EXPECT_NE(text.find("Acme Mail Team"), std::string::npos) << (otherUses ? "document gone" : "switched off")
                                                                  << "\n" << sink.Message();
    }
}

// A message without text (header record with body size 0, no body event) still gets a text part
// holding the signature alone; without a signature it keeps its empty text part.
TEST_F(EncoderTest, MessageWithoutTextGetsTheSignatureAlone) {
    SignatureSourceGuard guard;
    for (bool exists : {true, false}) {
        for (int format : {0, 4}) {
            SetFormat(format, true);
            gSigDocExists = exists;
            auto e = NewMIMEEncoder();
            LineSink sink;
            ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
            // The record is filled by hand and passed on directly, without packets, and the
            // message ends right after it, so no body call ever happens.
            tInetMsgHeader h{};
            h.ObjType = 4;
            h.CharSet = 65001;
            h.BodySize = 0;
            h.ItemID = 9;
            snprintf(h.Subject, sizeof h.Subject, "%s", "empty");
            ASSERT_EQ(e->Header(&h), 0);
            e->EndOfMessage();
            EXPECT_EQ(e->LastResult(), 0);
            std::string text;
            // Leaves out the last line of the sink, the closing "." that is checked on its own
            // below.
            for (size_t i = 0; i + 1 < sink.lines.size(); i++) text += sink.lines[i] + "\r\n";
            Parsed p = Parse(text);
            EXPECT_EQ(p.defects, 0) << text;
            size_t signedTexts = 0;
            for (const Part& x : p.parts)
                if (x.type.rfind("text/", 0) == 0 && x.text.find("Acme Mail Team") != std::string::npos) signedTexts++;
            // Format 4: the plain part and its HTML alternative each carry it.
            EXPECT_EQ(signedTexts, exists ? (format == 4 ? 2u : 1u) : 0u) << format << "\n" << text;
            EXPECT_EQ(sink.lines.back(), ".");
        }
    }
}

// ---- the HTML alternative of styled text, and stored header blocks ---------------------------

namespace {

std::string HexBytes(const char* hex) {
    std::string r;
    // Testing the first digit of a pair before the second keeps the loop from reading past the
    // terminator.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) r.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return r;
}

// The text without its tags and line ends, blanks joined.
std::string VisibleText(const std::string& html) {
    // Drops whatever stands between angle brackets and turns line ends into blanks, then joins
    // runs of blanks and removes those at the start. "<p>Bold\r\n and</p>" becomes "Bold and", so
    // a text that was wrapped in the HTML still matches.
    std::string r;
    bool tag = false;
    for (char c : html) {
        if (c == '<') tag = true;
        else if (c == '>') tag = false;
        else if (!tag) r.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    std::string joined;
    for (char c : r)
        if (!(c == ' ' && (joined.empty() || joined.back() == ' '))) joined.push_back(c);
    return joined;
}

}  // namespace

TEST_F(EncoderTest, StyledTextGivesAnHTMLAlternativeHoldingItsTextEvenWhenTheStyleCannotBeRead) {
    struct Case {
        const char* what;
        int16_t kind;       // 32 style runs, 42 edited document, 0 none
        std::string bytes;
        bool bold;          // the HTML shows the style
    };
    const std::string text = "Bold and italic words.";
    const std::vector<Case> cases = {
        // One font-less run from offset 0 with style 0: font 0, face 1 (bold), size 12.
        {"readable style runs", 32, HexBytes("00010000000000010001000000" "00010c"), true},
        // Announces 12 runs but holds 2 bytes after its header.
        {"style runs cut short", 32, HexBytes("000100000005000c00010002"), false},
        // Shorter than the edited document's header.
        {"edited document cut short", 42, HexBytes("444f434544495431000200107365637469" "6f6e3a696e74726f00"), false},
        {"no styled text", 0, std::string(), false},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        SetFormat(4, true);
        auto e = NewMIMEEncoder();
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        tInetMsgHeader h{};
        h.ObjType = 4;
        h.CharSet = 65001;
        h.BodySize = int32_t(text.size());
        h.ItemID = 21;
        snprintf(h.Subject, sizeof h.Subject, "%s", c.what);
        ASSERT_EQ(e->Header(&h), 0) << c.what;
        // The readers feed styled text without an end call and go on when it is refused.
        if (c.kind) (void)e->AcceptInetCliData(c.kind, c.bytes.data(), c.bytes.size());
        ASSERT_EQ(e->AcceptInetCliData(6, text.data(), text.size()), 0) << c.what;
        // The call without data ends the text; the next one ends the message.
        ASSERT_EQ(e->AcceptInetCliData(6, nullptr, 0), 0) << c.what;
        ASSERT_EQ(e->EndInetCliData(), 0) << c.what;
        std::string out;
        for (size_t i = 0; i + 1 < sink.lines.size(); i++) out += sink.lines[i] + "\r\n";
        texts.push_back(out);
    }
    std::vector<Parsed> parsed = ParseAll(texts);
    ASSERT_EQ(parsed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        const Parsed& p = parsed[i];
        EXPECT_EQ(p.defects, 0) << c.what << "\n" << texts[i];
        ASSERT_EQ(Types(p), (std::vector<std::string>{"0:multipart/alternative", "1:text/plain", "1:text/html"}))
            << c.what << "\n" << texts[i];
        EXPECT_EQ(p.parts[1].text, text + "\n") << c.what;
        // The text has to be complete in the HTML even when its style was refused, and the check
        // for the bold tag then tells whether the style was used.
        EXPECT_NE(VisibleText(p.parts[2].text).find(text), std::string::npos) << c.what << "\n" << texts[i];
        EXPECT_EQ(p.parts[2].text.find("<b>") != std::string::npos, c.bold) << c.what << "\n" << texts[i];
    }
}

TEST_F(EncoderTest, AStoredHeaderBlockIsWrittenInsteadOfTheGeneratedFields) {
    struct Case {
        const char* what;
        std::string block;
        std::vector<std::string> expected;  // header lines, each exactly once
        std::vector<std::string> absent;    // header names that must not appear
        bool viaForm = true;                // the block also arrives as form field 8014
    };
    // Has a folded To field, a Content-Type with a boundary that will not fit the new message, and
    // no date, which only the first case adds.
    const std::string common =
        "From: Erin Example <erin@example.org>\r\nTo: demo@demo.example,\r\n other@example.org\r\n"
        "Cc: carol@example.org\r\nSubject: Quarterly figures\r\nMessage-ID: <q1@example.org>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"old\"\r\nX-Priority: 1\r\n";
    const std::vector<Case> cases = {
        {"with its own date",
         common + "Date: Mon, 05 Jan 2026 10:00:00 +0100\r\n",
         {"From: Erin Example <erin@example.org>", "To: demo@demo.example,", " other@example.org",
          "Cc: carol@example.org", "Subject: Quarterly figures", "Message-ID: <q1@example.org>", "X-Priority: 1",
          "Date: Mon, 05 Jan 2026 10:00:00 +0100", "MIME-Version: 1.0"},
         {"Message-id: <mg."}},
        {"without a date", common, {"Message-ID: <q1@example.org>", "To: demo@demo.example,", "MIME-Version: 1.0"},
         {"Message-id: <mg."}},
        {"given only by the caller",
         common,
         {"From: Erin Example <erin@example.org>", "Cc: carol@example.org", "Message-ID: <q1@example.org>"},
         {"Message-id: <mg."},
         false},
    };
    const std::string text = "The figures are attached as a table.";
    const std::string html = "<html><body><p>The figures are <b>attached</b>.</p></body></html>";
    for (const Case& c : cases) {
        SetFormat(4, true);
        auto e = NewMIMEEncoder();
        // Given to the encoder before the message starts, so it has to survive the start.
        e->SetStoredMessageMode(c.block);
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        tInetMsgHeader h{};
        h.ObjType = 4;
        h.CharSet = 65001;
        h.BodySize = int32_t(text.size());
        h.ItemID = 22;
        h.Date = 1767571200;
        // Each generated value contains the word "generated", so a single search in the output
        // further down shows that none of them was written.
        snprintf(h.Subject, sizeof h.Subject, "%s", "generated subject");
        snprintf(h.Sender.fullAddress, sizeof h.Sender.fullAddress, "%s", "generated@demo.example");
        ASSERT_EQ(e->Header(&h), 0) << c.what;
        tResolvedName to{};
        to.nameType = 1;
        to.lastName = -1;
        snprintf(to.fullAddress, sizeof to.fullAddress, "%s", "generated-to@demo.example");
        e->Name(&to);
        tResolvedName end{};
        end.lastName = 1;
        e->Name(&end);
        Bytes v(c.block.begin(), c.block.end());
        Bytes form = Field(8014, 100, v);
        Message m;
        m.Kind(20, std::string(form.begin(), form.end()), 100);
        if (c.viaForm)
            for (const Packet& p : m.packets) ASSERT_EQ(e->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
        ASSERT_EQ(e->AcceptInetCliData(6, text.data(), text.size()), 0);
        ASSERT_EQ(e->AcceptInetCliData(6, nullptr, 0), 0);
        ASSERT_EQ(e->AcceptInetCliData(70, html.data(), html.size()), 0);
        ASSERT_EQ(e->AcceptInetCliData(70, nullptr, 0), 0);
        ASSERT_EQ(e->EndInetCliData(), 0);
        std::string out;
        std::vector<std::string> header;
        for (size_t i = 0; i + 1 < sink.lines.size(); i++) {
            out += sink.lines[i] + "\r\n";
            // Collects the lines up to the first empty one: once a line has been passed over, the
            // size no longer equals i and nothing more is added.
            if (header.size() == i && !sink.lines[i].empty()) header.push_back(sink.lines[i]);
        }
        for (const std::string& l : c.expected)
            EXPECT_EQ(std::count(header.begin(), header.end(), l), 1) << c.what << ": " << l << "\n" << out;
        for (const std::string& name : c.absent)
            for (const std::string& l : header) EXPECT_NE(l.rfind(name, 0), 0u) << c.what << "\n" << out;
        // One of each field, whoever wrote it: a date either way, no generated addresses.
        for (const char* name : {"Date:", "From:", "To:", "Subject:", "MIME-Version:", "Content-Type:"}) {
            // Counted without regard to case, because the block and the encoder may spell a
            // field's name with different capitals.
            auto n = std::count_if(header.begin(), header.end(),
                                   [&](const std::string& l) { return strncasecmp(l.c_str(), name, strlen(name)) == 0; });
            EXPECT_EQ(n, 1) << c.what << ": " << name << "\n" << out;
        }
        EXPECT_EQ(out.find("generated"), std::string::npos) << c.what << "\n" << out;
        // The parts are separated by a new boundary. If the old Content-Type stayed, a reader
        // would look for the wrong one and find no parts.
        EXPECT_EQ(out.find("boundary=\"old\""), std::string::npos) << c.what << "\n" << out;
        Parsed p = Parse(out);
        EXPECT_EQ(p.defects, 0) << c.what << "\n" << out;
        ASSERT_EQ(Types(p), (std::vector<std::string>{"0:multipart/alternative", "1:text/plain", "1:text/html"}))
            << c.what << "\n" << out;
        EXPECT_EQ(p.parts[1].text, text + "\n") << c.what;
        EXPECT_NE(p.parts[2].text.find("<b>attached</b>"), std::string::npos) << c.what << "\n" << out;
    }
}

// A message kept as it came (its body after the stored header block) is written as it is: its
// header, the empty line and its body, whatever the store made of its text, and no field of the
// encoder's own (X-Mailer, X-MG-SERVER-TZ, a Date or Message-ID it lacks) beside them, but the
// X-UID line asked for; styled text that came with it since means the message is built from the
// store again, with the generated fields.
TEST_F(EncoderTest, AKeptMessageIsWrittenAsItCame) {
    const std::string header =
        "From: Erin <erin@example.org>\r\nTo: demo@demo.example\r\nSubject: Kept\r\n"
        "Date: Mon, 05 Jan 2026 10:00:00 +0100\r\nMessage-ID: <kept@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n";
    const std::vector<std::string> body = {"Gr=FC=DFe,", "", ".a dot first", "soft =", "break"};
    std::string kept;
    for (const std::string& l : body) kept += l + "\r\n";
    // The same body as the store holds it: decoded to UTF-8, with the soft line break closed. The
    // literal is split after \x9f because the "e" that follows would otherwise be read as another
    // digit of the escape.
    const std::string text = "Gr\xc3\xbc\xc3\x9f" "e,\n\n.a dot first\nsoft break\n";
    for (int run = 0; run < 3; run++) {
        // The first run is the plain case, the second adds styled text and the third asks for the
        // X-UID line.
        const bool styled = run == 1, uid = run == 2;
        SetFormat(4, true);
        auto e = NewMIMEEncoder();
        e->SetStoredMessageMode(header + "\r\n" + kept);
        ASSERT_TRUE(e->HasKeptBody());
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        if (uid) e->SetWriteUID(true);
        tInetMsgHeader h{};
        h.ObjType = 4;
        h.CharSet = 65001;
        h.BodySize = int32_t(text.size());
        h.ItemID = 23;
        h.Date = 1767571200;
        h.ServerZone = 0x0ACE0000;
        ASSERT_EQ(e->Header(&h), 0);
        tResolvedName end{};
        end.lastName = 1;
        e->Name(&end);
        if (styled) {
            const std::string style(20, '\0');
            // The style arrives before the text, so the encoder learns that the kept form no
            // longer holds before any body is written.
            ASSERT_EQ(e->AcceptInetCliData(32, style.data(), style.size()), 0);
            ASSERT_EQ(e->AcceptInetCliData(32, nullptr, 0), 0);
        }
        ASSERT_EQ(e->AcceptInetCliData(6, text.data(), text.size()), 0);
        ASSERT_EQ(e->AcceptInetCliData(6, nullptr, 0), 0);
        ASSERT_EQ(e->EndInetCliData(), 0);
        // The header as it came, each field once, beside generated fields the block lacks.
        const size_t blank = std::find(sink.lines.begin(), sink.lines.end(), "") - sink.lines.begin();
        // The empty line has to exist, since the slices below are cut at it and right behind it.
        ASSERT_LT(blank, sink.lines.size()) << sink.text;
        const std::vector<std::string> head(sink.lines.begin(), sink.lines.begin() + long(blank));
        for (const char* field : {"From: Erin <erin@example.org>", "Message-ID: <kept@example.org>"})
            EXPECT_EQ(std::count(head.begin(), head.end(), std::string(field)), 1) << field << "\n" << sink.text;
        // Its own content fields only where its own body follows.
        for (const char* field : {"Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable"})
            EXPECT_EQ(std::count(head.begin(), head.end(), std::string(field)), styled ? 0 : 1)
                << styled << " " << field << "\n" << sink.text;
        if (!styled) {
            // Nothing but the block's own lines (after the X-UID line asked for).
            std::vector<std::string> want;
            // The item number 23 in hexadecimal, with eight digits.
            if (uid) want.push_back("X-UID: 00000017");
            // Splits the header at its line ends. It ends with one itself, so the search succeeds
            // for each line.
            for (size_t at = 0; at < header.size();) {
                size_t end = header.find("\r\n", at);
                want.push_back(header.substr(at, end - at));
                at = end + 2;
            }
            // Compares the whole list, so an additional, missing or moved line fails.
            EXPECT_EQ(head, want) << sink.text;
        } else {
            for (const char* field : {"X-Mailer: ", "X-MG-SERVER-TZ: "})
                EXPECT_EQ(std::count_if(head.begin(), head.end(),
                                        [&](const std::string& l) { return l.rfind(field, 0) == 0; }), 1)
                    << field << "\n" << sink.text;
        }
        const std::vector<std::string> rest(sink.lines.begin() + long(blank) + 1, sink.lines.end());
        if (!styled) {
            // The body line by line (dot-stuffed as every body line is), and nothing after it.
            std::vector<std::string> want = body;
            // The line that begins with a dot goes out with a second one.
            want[2] = "." + want[2];
            EXPECT_EQ(rest, want) << sink.text;
        } else {
            EXPECT_NE(sink.text.find("multipart/alternative"), std::string::npos) << sink.text;
        }
    }
    // A block without a body is no kept message.
    auto e = NewMIMEEncoder();
    // Neither a header alone nor a header with its empty line counts as kept; at least some body
    // has to follow.
    e->SetStoredMessageMode(header);
    EXPECT_FALSE(e->HasKeptBody());
    e->SetStoredMessageMode(header + "\r\n");
    EXPECT_FALSE(e->HasKeptBody());
}

namespace {

// The text/calendar part of an encoded message as python3-icalendar reads it: METHOD, STATUS of
// the component, its UID and SEQUENCE, one line each ("-" when absent), or the error.
std::vector<std::string> ReadCalendarPart(const std::string& message) {
    TempDir dir;
    const std::string script = dir.File("cal.py", R"PY(
import sys, email, icalendar
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
parts = [p for p in m.walk() if p.get_content_type() == 'text/calendar']
print(len(parts))
c = icalendar.Calendar.from_ical(parts[0].get_payload(decode=True))
ev = [x for x in c.walk() if x.name in ('VEVENT', 'VTODO')][0]
for v in (c.get('METHOD'), ev.get('STATUS'), ev.get('UID'), ev.get('SEQUENCE')):
    print('-' if v is None else str(v))
)PY");
    int status = 0;
    // Error output is merged in, so the reason for a failure shows up in the lines. The word put
    // in front when the script fails keeps such a result from being taken for a good one.
    std::string out = RunCommand(kPython + script + " " + dir.File("m.eml", message) + " 2>&1", &status);
    std::vector<std::string> lines = SplitLines(out);
    if (status != 0) lines.insert(lines.begin(), "error");
    return lines;
}

// Calendar form data of a meeting: stored calendar text packed into field 1160.
Bytes CalendarField(const std::string& storedText) {
    std::string value;
    // The size includes the terminating zero byte.
    EXPECT_TRUE(MakeCalFormData(storedText.c_str(), storedText.size() + 1, &value));
    return Field(kCalFormDataField, 122, Bytes(value.begin(), value.end()));
}

// The calendar texts of the form data choose the part: an owner's stored calendar (field 1161)
// goes out as a cancellation, with field 1164 also cancelling the meeting; a stored request
// without 1161 is answered with a reply.
TEST_F(EncoderTest, FormDataCalendarTextsChooseTheCalendarPart) {
    // The stored calendar separates its lines with the byte 1. The literals are split after each
    // of them because a following letter such as the A of ATTENDEE would be read as part of the
    // hex escape.
    const std::string stored = std::string("METHOD:REQUEST\x01") + "UID:meeting-42@example.org\x01" + "SEQUENCE:3\x01" +
                               "ATTENDEE;CN=Bo:mailto:bo@example.org\x01" + "SUMMARY:Plan";
    const Bytes one = {0, 0, 0, 1};
    struct Case {
        const char* what;
        int16_t form;
        bool owner, cancelMeeting;
        // A cancellation raises the stored sequence from 3 to 4, while a reply keeps both the
        // sequence and the UID of the request it answers. STATUS appears only when the meeting
        // itself is cancelled.
        std::vector<std::string> want;  // count, METHOD, STATUS, UID ("*": any), SEQUENCE
    } cases[] = {
        {"owner cancels for the recipients", 161, true, false, {"1", "CANCEL", "-", "*", "4"}},
        {"owner cancels the meeting", 161, true, true, {"1", "CANCEL", "CANCELLED", "*", "4"}},
        {"received request answered", 0, false, false, {"1", "REPLY", "-", "meeting-42@example.org", "3"}},
    };
    for (const Case& c : cases) {
        Bytes form;
        if (c.owner) {
            // A two-byte number of 1, whereas field 1164 takes its 1 as a four-byte number.
            Bytes f = Field(1161, 6, {0, 1});
            form.insert(form.end(), f.begin(), f.end());
        }
        if (c.cancelMeeting) {
            Bytes f = Field(1164, 14, one);
            form.insert(form.end(), f.begin(), f.end());
        }
        Bytes cal = CalendarField(stored);
        form.insert(form.end(), cal.begin(), cal.end());
        Message m;
        m.Summary(c.form, 4, 65001)
            .HeaderItem(4, 0, 3, "Plan")
            .Kind(20, std::string(form.begin(), form.end()), 7)
            .Kind(6, "Body")
            .End();
        Encoded e = Encode(m);
        Parsed p = Parse(e.text);
        EXPECT_EQ(p.defects, 0) << c.what << "\n" << e.text;
        // The calendar part goes out without the part for raw form data beside it.
        EXPECT_EQ(e.text.find("x-MG-Form-Data"), std::string::npos) << c.what;
        std::vector<std::string> got = ReadCalendarPart(e.text);
        ASSERT_EQ(got.size(), c.want.size()) << c.what << "\n" << e.text;
        for (size_t i = 0; i < got.size(); i++) {
            if (c.want[i] == "*")
                EXPECT_FALSE(got[i].empty() || got[i] == "-") << c.what;
            else
                EXPECT_EQ(got[i], c.want[i]) << c.what << " line " << i << "\n" << e.text;
        }
    }
}

}  // namespace

namespace {

// An invitation with To, Cc and Bcc recipients: its calendar part is a REQUEST whose attendees
// are the To and Cc addresses and whose DESCRIPTION is the text; the parsed calendar kept for
// the sent item lists the same attendees after it is packed into calendar form data.
TEST_F(EncoderTest, InvitationPartAndKeptCalendarCarryTheRecipients) {
    auto e = NewMIMEEncoder();
    LineSink sink;
    ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    Message m;
    m.Summary(161, 0, 65001).HeaderItem(4, 0, 3, "Budget meeting");
    for (const Packet& p : m.packets) ASSERT_EQ(e->AcceptMGPData(p.cls, p.body.data(), p.body.size()), 0);
    // The record has been filled from the packets. The sender is added to it, and the header is
    // then written from the same record.
    tInetMsgHeader* h = e->GetHeaderRecord();
    snprintf(h->Sender.fullAddress, sizeof h->Sender.fullAddress, "%s", "boss@demo.example");
    ASSERT_EQ(e->Header(h), 0);
    const struct {
        int32_t type;
        const char* address;
    } names[] = {{1, "Ann <ann@demo.example>"}, {2, "cid@other.example"}, {3, "hidden@demo.example"}};
    for (const auto& n : names) {
        tResolvedName r{};
        r.nameType = n.type;
        r.lastName = -1;
        snprintf(r.fullAddress, sizeof r.fullAddress, "%s", n.address);
        e->Name(&r);
    }
    tResolvedName end{};
    end.lastName = 1;
    e->Name(&end);
    const std::string text = "Agenda: the budget for next year\r\n";
    ASSERT_EQ(e->AcceptInetCliData(6, text.data(), text.size()), 0);
    ASSERT_EQ(e->AcceptInetCliData(6, nullptr, 0), 0);
    ASSERT_EQ(e->EndInetCliData(), 0);
    std::string out;
    for (size_t i = 0; i + 1 < sink.lines.size(); i++) out += sink.lines[i] + "\r\n";

    TempDir dir;
    // A single attendee comes back from the library as a value and not as a list, so the script
    // wraps it. The organizer's own entry is filtered out by its role, and the addresses are put
    // in lower case and sorted, so the comparison does not depend on their order.
    const std::string script = dir.File("inv.py", R"PY(
import sys, email, icalendar
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
parts = [p for p in m.walk() if p.get_content_type() == 'text/calendar']
print(len(parts))
c = icalendar.Calendar.from_ical(parts[0].get_payload(decode=True))
ev = [x for x in c.walk() if x.name == 'VEVENT'][0]
print(c.get('METHOD'))
a = ev.get('ATTENDEE')
a = a if isinstance(a, list) else ([a] if a else [])
print(','.join(sorted(str(x).lower() for x in a if 'OWNER' not in str(x.params.get('ROLE', '')))))
print('budget' in str(ev.get('DESCRIPTION', '')))
print('-' if ev.get('UID') is None else 'uid')
)PY");
    int status = 0;
    std::vector<std::string> got =
        SplitLines(RunCommand(kPython + script + " " + dir.File("m.eml", out) + " 2>&1", &status));
    ASSERT_EQ(status, 0) << ::testing::PrintToString(got) << "\n" << out;
    EXPECT_EQ(got, (std::vector<std::string>{"1", "REQUEST", "mailto:ann@demo.example,mailto:cid@other.example",
                                             "True", "uid"}))
        << out;

    // The kept calendar, packed into field 1160 and read back.
    uint8_t* block = nullptr;
    uint32_t length = 0;
    // The block belongs to the caller from here on. It is released right after its text has been
    // copied into a string, and nothing reads it later.
    ASSERT_TRUE(e->AddCalFormData(&block, &length));
    std::string stored;
    EXPECT_TRUE(ReadCalFormDataText(block, length, &stored));
    ZPDisposePtr(block);
    // An invitation sent for the first time starts at sequence 0.
    EXPECT_NE(stored.find("SEQUENCE:0"), std::string::npos) << stored;
    std::vector<std::string> kept;
    EXPECT_EQ(e->GetCalFormDataRecipients([&](const tResolvedName& r) {
        kept.push_back(r.fullAddress);
        return true;
    }),
              2);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"ann@demo.example", "cid@other.example"}));
}

}  // namespace
