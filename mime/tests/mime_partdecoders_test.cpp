// The part decoders of text and attachment parts over a recording connection: attachment names,
// Mac types from the MIME Types list, the blocked-attachments list and its notice, the scan of
// incoming attachments with a fake scan engine, and uuencoded and BinHex files inside text.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hqx_encoder.h"
#include "mime/immime.h"
#include "mime/immimein.h"
#include "mime/partdecoders.h"
#include "mimein_msgrun.h"
#include "zp/zp_endian.h"

namespace {

using namespace mimeintest;

// Packs four characters into one number, the first in the highest byte, so "TEXT" gives
// 0x54455854. The array size of 5 counts the terminator, so a literal of another length does not
// compile. The casts to uint8_t keep characters above 127 from spreading their sign.
constexpr uint32_t Code(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}

// The extension includes its dot, because the lookup by name compares from the dot on.
struct FakeType {
    uint32_t type, creator;
    int16_t icon;
    const char* ext;
};

// Keys are lower case, and FakeEntry folds its argument before it looks here. Each extension
// occurs once, so the lookup by name has one possible answer.
const std::map<std::string, FakeType>& FakeTypes() {
    static const std::map<std::string, FakeType> m = {
        {"text/plain", {Code("TEXT"), Code("ttxt"), 11, ".txt"}},
        {"text/html", {Code("TEXT"), Code("MOSS"), 12, ".htm"}},
        {"image/png", {Code("PNGf"), Code("prvw"), 13, ".png"}},
        {"application/pdf", {Code("PDF "), Code("CARO"), 14, ".pdf"}},
        {"application/x-msdownload", {Code("DEXE"), Code("MSWD"), 15, ".exe"}},
    };
    return m;
}

// For an unknown type the outputs are left untouched, and the caller has only the false result to
// go by.
bool FakeEntry(const char* type, uint32_t* t, uint32_t* c, int16_t* icon, char* ext, size_t size) {
    std::string key = type;
    for (char& ch : key) ch = char(tolower(uint8_t(ch)));
    auto it = FakeTypes().find(key);
    if (it == FakeTypes().end()) return false;
    *t = it->second.type;
    *c = it->second.creator;
    *icon = it->second.icon;
    snprintf(ext, size, "%s", it->second.ext);
    return true;
}

// By extension, lower case only (so the decoder's second try in lower case is seen).
bool FakeTypeForName(const char* name, uint32_t, uint32_t, char* out, size_t size) {
    // The last dot counts, and the comparison is exact: ".PDF" finds nothing, ".pdf" finds
    // application/pdf.
    const char* dot = strrchr(name, '.');
    if (!dot) return false;
    for (const auto& [type, entry] : FakeTypes())
        if (strcmp(dot, entry.ext) == 0) {
            snprintf(out, size, "%s", type.c_str());
            return true;
        }
    return false;
}

// Puts the two fake lookups in place for one test and restores the former configuration on every
// way out, including the early return of a failed ASSERT.
struct ConfigGuard {
    tMIMEInConfig saved = MIMEInConfig();
    ConfigGuard() {
        tMIMEInConfig c = saved;
        c.mimeEntryByType = FakeEntry;
        c.mimeTypeFor = FakeTypeForName;
        SetMIMEInConfig(c);
    }
    ~ConfigGuard() { SetMIMEInConfig(saved); }
    // Replaces the whole configuration. A test that adds callbacks starts from a copy of
    // MIMEInConfig(), taken after the guard was made, or it would lose the fake lookups.
    void Set(const tMIMEInConfig& c) { SetMIMEInConfig(c); }
};

// The fields of a sent attachment request that the tests compare, copied out of the raw bytes.
struct AttachmentRecord {
    std::string name;  // the long name of the request
    uint32_t type, creator;
    std::string shortName;
    bool removal;
};

// Reads the sent records of kind 7 in the order they were sent. Records with the 0x10 flag are
// left out, so the indexes in the tests count just the remaining ones; removals stay in and are
// marked.
std::vector<AttachmentRecord> Records(const MsgRun& r) {
    std::vector<AttachmentRecord> out;
    for (const rfcdtest::SentRecord* s : r.conn.OfKind(7)) {
        uint16_t flags = ZPLoad16(s->rec.data() + 14);
        if (flags & 0x10) continue;
        AttachmentRecord a;
        a.removal = (flags & 0x20) != 0;
        // The name is stored as a length byte at 24 and the characters from 25 on, without a
        // terminator, so it must be built with its length. The short name further down has the
        // same form, its length at byte 10 of the info block.
        a.name.assign(reinterpret_cast<const char*>(s->rec.data() + 25), s->rec[24]);
        const uint8_t* info = s->rec.data() + 88;
        a.type = ZPLoad32(info);
        a.creator = ZPLoad32(info + 4);
        a.shortName.assign(reinterpret_cast<const char*>(info + 11), info[10]);
        out.push_back(a);
    }
    return out;
}

// A message whose second part carries the headers given and the body in base64 (so the stored
// bytes are exactly the body's).
std::string OnePart(const std::string& headers, const std::string& body) {
    std::string b64 = Base64Of(body), wrapped;
    // Base64 is cut into lines of 76 characters, each with a line break, so the closing boundary
    // starts on a line of its own.
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    return "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--b\r\n" +
           headers + "Content-Transfer-Encoding: base64\r\n\r\n" + wrapped + "--b--\r\n";
}

// Each case sends one attachment of four bytes and checks the name, the two codes and the stored
// data. Slashes and backslashes in a name become underscores. The codes in the headers are
// hexadecimal: 41424344 reads as "ABCD".
TEST(AttachmentParts, NamesAndMacTypes) {
    ConfigGuard guard;
    struct Case {
        const char* headers;
        const char* name;
        uint32_t type, creator;
    } cases[] = {
        {"Content-Type: image/png; name=\"a/b\\c.png\"\r\n", "a_b_c.png", Code("PNGf"), Code("prvw")},
        // An unknown type is typed by the name's extension, tried again in lower case.
        {"Content-Type: application/octet-stream; name=\"REPORT.PDF\"\r\n", "REPORT.PDF", Code("PDF "), Code("CARO")},
        // The part's own codes replace the entry's.
        {"Content-Type: image/png; name=p.png; x-mac-type=\"41424344\"; x-mac-creator=4b4c4d4e\r\n", "p.png",
         Code("ABCD"), Code("KLMN")},
        // A code with a zero byte or a digit that is not hexadecimal is no code.
        {"Content-Type: image/png; name=q.png; x-mac-type=41424300; x-mac-creator=4b4c4dZZ\r\n", "q.png",
         Code("PNGf"), Code("prvw")},
        // Nothing known: "????" both.
        {"Content-Type: application/x-unknown; name=data.bin\r\n", "data.bin", Code("????"), Code("????")},
        // A name without a dot of exactly 32 characters loses its last one.
        {"Content-Type: application/x-unknown; name=abcdefghijklmnopqrstuvwxyz012345\r\n",
         "abcdefghijklmnopqrstuvwxyz01234", Code("????"), Code("????")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        MsgRun r;
        r.Feed(OnePart(c.headers, "data"));
        std::vector<AttachmentRecord> recs = Records(r);
        // This has to stop the test, as the lines below index the first record.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].name, c.name);
        EXPECT_EQ(recs[0].type, c.type);
        EXPECT_EQ(recs[0].creator, c.creator);
        EXPECT_EQ(r.Fork(0), "data");
        EXPECT_EQ(r.dec.attachmentCount, 1u);
    }
}

// Parts without a name share one counter that starts at 0, and the extension comes from the type's
// entry: text/html gives Attach0.htm, image/png gives Attach1.png. For the creator, the first part
// gets "MGIS" in place of the entry's "MOSS", while the second keeps its entry's value.
TEST(AttachmentParts, UnnamedPartsAreNumberedWithTheirExtension) {
    ConfigGuard guard;
    MsgRun r;
    r.Feed("Subject: u\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
           "--b\r\nContent-Type: text/html\r\nContent-Disposition: attachment\r\n\r\n<p>x</p>\r\n"
           "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64Of("\x89PNG") + "\r\n--b--\r\n");
    std::vector<AttachmentRecord> recs = Records(r);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, "Attach0.htm");
    EXPECT_EQ(recs[0].creator, Code("MGIS"));  // the first unnamed one, text/html, a 10.1 server
    EXPECT_EQ(recs[1].name, "Attach1.png");
    EXPECT_EQ(recs[1].creator, Code("prvw"));
    EXPECT_EQ(r.Fork(0), "<p>x</p>");  // the line break before the boundary is the boundary's
    EXPECT_EQ(r.Fork(1), "\x89PNG");
}

// ---- the blocked-attachments list (the list itself is the configuration's) ----

int gBlockCalls = 0;
// Gives 2 for a match by type and 1 for a match by extension, and the type is looked at first. The
// name must be longer than the extension, so a file called just ".exe" does not match. Each call
// is counted.
int FakeBlocked(const char* name, uint32_t type, uint32_t) {
    gBlockCalls++;
    if (type == Code("DEXE")) return 2;
    size_t n = strlen(name);
    return n > 4 && strcasecmp(name + n - 4, ".exe") == 0 ? 1 : 0;
}
// The notice carries the original name, so the stored text shows that the name was still known
// when the attachment was replaced.
std::string FakeNotice(const char* name) { return std::string("Removed ") + name + "\r\n"; }
const char* FakeNoticeName() { return "Removed.txt"; }

TEST(AttachmentParts, BlockedAttachmentBecomesTheNotice) {
    ConfigGuard guard;
    tMIMEInConfig c = MIMEInConfig();
    c.attachmentBlocked = FakeBlocked;
    c.blockedNotice = FakeNotice;
    c.blockedName = FakeNoticeName;
    // The copy was taken from the guarded configuration, so the type lookup is still the fake one.
    // The second case depends on it: "tool" has no extension and is matched by the "DEXE" that
    // application/x-msdownload yields.
    guard.Set(c);
    gBlockCalls = 0;
    struct Case {
        const char* headers;
        const char* notice;
    } cases[] = {
        {"Content-Type: application/octet-stream; name=\"SETUP.EXE\"\r\n", "Removed SETUP.EXE\r\n"},
        {"Content-Type: application/x-msdownload; name=\"tool\"\r\n", "Removed tool\r\n"},  // by its type
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.headers);
        MsgRun r;
        // A body of 5000 bytes arrives in more than one piece, so bytes that slipped through at
        // any stage would show up beside the notice.
        r.Feed(OnePart(k.headers, std::string(5000, 'M')));
        std::vector<AttachmentRecord> recs = Records(r);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].name, "Removed.txt");
        EXPECT_EQ(recs[0].type, Code("TEXT"));
        EXPECT_EQ(r.Fork(0), k.notice);  // and none of the part's own bytes
        EXPECT_TRUE(r.Ended());
    }
    // One call for each case: the list is asked once per attachment, however many pieces its data
    // has, and not for the text part in front or for the notice.
    EXPECT_EQ(gBlockCalls, 2);
}

// ---- the scan of incoming attachments ----

struct FakeScan {
    int32_t startResult = 0;
    int32_t finishResult = 0;
    std::string file = "evil.doc", virus = " EICAR-Test ";
    std::string seen;
    int streams = 0, destroyed = 0, freed = 0;
};
// The engine's callbacks are plain functions and find their state through this pointer, which is
// set only while a ScanGuard exists.
FakeScan* gScan = nullptr;
// An empty object whose address serves as a handle for both the stream and the result. The fakes
// never read through it, so the casts below only need it to be non-null.
struct tScanStreamFake {};
tScanStreamFake gStream;

// On a failed start no handle is written and no stream is counted, which lets the test check that
// nothing was opened.
int32_t ScanStart(void*, const char*, const char*, tScanStream** out) {
    if (gScan->startResult) return gScan->startResult;
    gScan->streams++;
    *out = reinterpret_cast<tScanStream*>(&gStream);
    return 0;
}
int32_t ScanSend(tScanStream*, const void* data, uint64_t n) {
    gScan->seen.append(static_cast<const char*>(data), n);
    return 0;
}
// A result handle is given whatever the return value, so it can be released after a failure too.
int32_t ScanFinish(tScanStream*, int32_t, tScanResult** result) {
    *result = reinterpret_cast<tScanResult*>(&gStream);
    return gScan->finishResult;
}
int32_t ScanCount(tScanResult*, int32_t* count) {
    *count = 1;
    return 0;
}
// Field 0 is the file name, any other field the virus name. On entry the size is the room in the
// buffer, on return the number of bytes written; the text is cut to fit and gets no terminator, so
// the reader must use the size.
int32_t ScanViolation(tScanResult*, int32_t, int32_t field, char* text, uint32_t* size) {
    const std::string& v = field == 0 ? gScan->file : gScan->virus;
    size_t n = v.size() < *size ? v.size() : *size;
    memcpy(text, v.data(), n);
    *size = uint32_t(n);
    return 0;
}
void ScanFree(tScanResult*) { gScan->freed++; }
void ScanDestroy(tScanStream*) { gScan->destroyed++; }
bool ScanOn() { return true; }
// The placeholders are out of numeric order on purpose: ^1 takes the file name and ^2 the virus,
// so they must be replaced by number and not by position.
std::string Notice() { return "Virus ^2 in ^1 removed."; }

// Installs the fake engine for one case. The table of functions is a member, so it lives as long
// as it is installed.
struct ScanGuard {
    FakeScan scan;
    tScanClientOps ops{ScanStart, ScanSend, ScanFinish, ScanCount, ScanViolation, ScanFree, ScanDestroy, nullptr};
    ScanGuard() {
        // The state is set before the functions are installed and cleared after they are removed,
        // so no callback can meet a null pointer.
        gScan = &scan;
        ScanClientInstall(&ops);
    }
    ~ScanGuard() {
        ScanClientInstall(nullptr);
        gScan = nullptr;
    }
};

// In these cases a negative finish code means infected and replaces the attachment. Zero, a
// positive finish code and a failed start all leave it stored as it came.
TEST(AttachmentParts, ScanResults) {
    ConfigGuard guard;
    tMIMEInConfig c = MIMEInConfig();
    c.scanIncoming = ScanOn;
    c.virusNotice = Notice;
    guard.Set(c);
    const std::string payload(9000, 'V');  // more than the scan's send buffer
    struct Case {
        int32_t start, finish;
        bool replaced;
    } cases[] = {
        {0, 0, false},   // clean
        {6, 0, false},   // engine unreachable: stored unscanned
        {0, 10, false},  // scan error: stored
        {0, -3, true},   // infected
        {0, -1, true},   // infected, the engine repaired its own copy: the stored bytes are still the infected ones
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.finish);
        // A new guard for each case starts the counters and the collected bytes from nothing.
        ScanGuard sg;
        sg.scan.startResult = k.start;
        sg.scan.finishResult = k.finish;
        MsgRun r;
        r.Feed(OnePart("Content-Type: application/msword; name=evil.doc\r\n", payload));
        std::vector<AttachmentRecord> recs = Records(r);
        EXPECT_TRUE(r.Ended());
        if (k.start == 0) {
            // The engine must get the decoded bytes, complete and in order, not the base64 text.
            // The comparison is written as a truth value so that a failure prints the size and not
            // 9000 characters.
            EXPECT_TRUE(sg.scan.seen == payload) << sg.scan.seen.size();
            EXPECT_EQ(sg.scan.streams, 1);
        } else {
            EXPECT_EQ(sg.scan.streams, 0);
        }
        if (!k.replaced) {
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_TRUE(r.Fork(0) == payload) << r.Fork(0).size();
            EXPECT_EQ(r.dec.attachmentCount, 1u);
            // The message's icon is changed only when something was removed.
            EXPECT_EQ(r.dec.MsgInfo.IconID, 0);
            continue;
        }
        // The data is stored while it is being scanned, so an infected part has already been sent
        // when the verdict comes. It is then taken back by a removal record, and the notice
        // follows as a new attachment.
        ASSERT_EQ(recs.size(), 3u);  // the part, its removal, the notice
        EXPECT_EQ(recs[0].name, "evil.doc");
        EXPECT_TRUE(recs[1].removal);
        EXPECT_EQ(recs[2].name, "BlockedAtt.txt");
        // The notice is the second fork, as the removal record brings no data of its own.
        EXPECT_EQ(r.Fork(1), "Virus EICAR-Test in evil.doc removed.");
        // The removed part no longer counts and the notice does, so the total is the same as for a
        // clean attachment.
        EXPECT_EQ(r.dec.attachmentCount, 1u);
        EXPECT_EQ(r.dec.MsgInfo.IconID, 23065);
        EXPECT_NE(SavedHeaderText(r.conn, kObj).find(
                      "X-MG-VirusDetected: AntiVirus.Symantec: Attachment evil.doc infected with virus EICAR-Test\r"),
                  std::string::npos)
            << SavedHeaderText(r.conn, kObj);
        // The result handle must be given back exactly once after its texts were read.
        EXPECT_EQ(sg.scan.freed, 1);
    }
}

// ---- files inside text ----

std::string UULine(const std::string& bytes) {
    // Zero is written as a grave accent and not as a blank, since blanks at the end of a line are
    // easily lost on the way.
    auto enc = [](uint32_t v) { return char(v ? v + 32 : '`'); };
    std::string line(1, enc(uint32_t(bytes.size())));
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        // A short last group is filled with zero bits and still gives four characters. The count
        // at the start of the line tells the decoder how many bytes are real.
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        for (int k = 3; k >= 0; k--) line += enc((v >> (6 * k)) & 63);
    }
    return line;
}

// Full lines hold 45 bytes. The line with just a grave accent has a count of zero and closes the
// data before the end line.
std::string Uuencoded(const std::string& name, const std::string& bytes) {
    std::string text = "begin 644 " + name + "\r\n";
    for (size_t i = 0; i < bytes.size(); i += 45) text += UULine(bytes.substr(i, 45)) + "\r\n";
    return text + "`\r\nend\r\n";
}

// The body is inserted as it is: the caller encodes it to match the encoding named and supplies
// the line breaks.
std::string PlainMessage(const std::string& body, const std::string& encoding = "7bit") {
    return "Subject: t\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
           "Content-Transfer-Encoding: " +
           encoding + "\r\n\r\n" + body;
}

// The same seed gives the same bytes in each run, so a failure can be repeated. The bytes come
// from bits 16 to 23, because the low bits of such a generator repeat after a short period.
std::string Bytes(size_t n, uint32_t seed) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s += char(seed >> 16);
    }
    return s;
}

TEST(TextParts, UuencodedFileInTheTextBecomesAnAttachment) {
    ConfigGuard guard;
    // 400 bytes make eight lines of 45 and one of 40.
    const std::string file = Bytes(400, 7);  // nine data lines: more than the five held
    MsgRun r;
    r.Feed(PlainMessage("before\r\n" + Uuencoded("a.txt", file) + "after\r\n"));
    std::vector<AttachmentRecord> recs = Records(r);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "a.txt");
    EXPECT_EQ(recs[0].type, Code("TEXT"));  // typed by the configured type of its extension
    EXPECT_EQ(r.Fork(0), file);
    std::string body = r.Body();
    // Line ends in the stored body are a single carriage return, so the searches look for that and
    // not for the pair that was sent.
    EXPECT_NE(body.find("before\r"), std::string::npos) << body;
    EXPECT_NE(body.find("after\r"), std::string::npos) << body;
    // The lines held back while the decoder was deciding must not reach the body as well once they
    // turned out to be a file.
    EXPECT_EQ(body.find("begin"), std::string::npos) << body;
    EXPECT_EQ(body.find("end\r"), std::string::npos) << body;
    EXPECT_LT(body.find("before"), body.find("after"));
}

// With a single data line the count of held lines is never reached, so the end line itself has to
// settle that this is a file. The text behind it must go back to the body.
TEST(TextParts, ShortUuencodedFileEndsAtItsEndLine) {
    ConfigGuard guard;
    MsgRun r;
    r.Feed(PlainMessage("begin 600 b.bin\r\n" + UULine("xyz") + "\r\n`\r\nend\r\ntext after\r\n"));
    ASSERT_EQ(Records(r).size(), 1u);
    EXPECT_EQ(r.Fork(0), "xyz");
    std::string body = r.Body();
    EXPECT_NE(body.find("text after\r"), std::string::npos) << body;
    EXPECT_EQ(body.find("b.bin"), std::string::npos) << body;
}

// Lines held as a possible file must come back unchanged and in order, empty ones included, when
// the guess fails or the part ends. In the first case "T" would announce 52 bytes, which need 72
// more characters, but the line has only 33. In the second the mode has two digits in place of
// three.
TEST(TextParts, LinesThatOnlyLookLikeAFileStayText) {
    struct Case {
        const char* body;
        const char* want;  // the lines in the body, in order
    } cases[] = {
        {"begin 644 a.txt\r\nThis is an ordinary sentence here.\r\n", "begin 644 a.txt\rThis is an ordinary sentence here.\r"},
        {"begin 64 notmode.txt\r\nM86)C\r\n", "begin 64 notmode.txt\rM86)C\r"},
        {"begin 644 a.txt\r\n\r\nnext\r\n", "begin 644 a.txt\r\rnext\r"},
        {"begin 644 a.txt\r\n", "begin 644 a.txt\r"},  // the end of the part
        {"(This file must be converted with BinHex 4.0)\r\n\r\n\r\n\r\n\r\n\r\n\r\nlater\r\n",
         "(This file must be converted with BinHex 4.0)\r\r\r\r\r\r\rlater\r"},
        {"(This file must be converted with BinHex 4.0)\r\n", "(This file must be converted with BinHex 4.0)\r"},
        {"(This file must be converted with BinHex 4.0)\r\nnot data\r\n",
         "(This file must be converted with BinHex 4.0)\rnot data\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        MsgRun r;
        r.Feed(PlainMessage(c.body));
        // No attachment may have been started before the guess was settled, because a request
        // already sent would show up here.
        EXPECT_TRUE(Records(r).empty());
        std::string body = r.Body();
        EXPECT_NE(body.find(c.want), std::string::npos) << body;
    }
}

// The name and type come from the BinHex data itself, so no fake type list is needed.
TEST(TextParts, BinHexFileInTheTextBecomesAnAttachment) {
    hqxtest::HqxFile f;
    f.name = "mac file";
    f.data = Bytes(3000, 3);
    f.res = Bytes(200, 4);
    std::string hqx = hqxtest::EncodeHqx(f);  // header line, empty line, data lines
    // The whole data on one line as well as in 64-character lines.
    std::string oneLine = hqx.substr(0, hqx.find("\r\n\r\n") + 4) + "\r\n";
    std::string data = hqx.substr(hqx.find("\r\n\r\n") + 4);
    std::string joined;
    for (char ch : data)
        if (ch != '\r' && ch != '\n') joined += ch;
    oneLine += joined + "\r\n";
    for (const std::string& text : {hqx, oneLine}) {
        MsgRun r;
        r.Feed(PlainMessage("see the file:\r\n" + text + "thanks\r\n"));
        std::vector<AttachmentRecord> recs = Records(r);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].name, "mac file");
        EXPECT_EQ(recs[0].type, f.type);
        // The first fork recorded is the data fork, which has to match without any of the 200
        // resource bytes.
        EXPECT_EQ(r.Fork(0), f.data);
        std::string body = r.Body();
        EXPECT_NE(body.find("see the file:\r"), std::string::npos) << body;
        EXPECT_NE(body.find("thanks\r"), std::string::npos) << body;
        EXPECT_EQ(body.find("BinHex"), std::string::npos) << body;
        // BinHex data stands between two colons. The search starts behind the colon of "file:", so
        // any colon found would be a leftover of the data.
        EXPECT_EQ(body.find(':', body.find("file:") + 5), std::string::npos) << body;
    }
}

// The long line of x characters runs over dozens of base64 lines and must come out as one line,
// with breaks only where the decoded text has them.
TEST(TextParts, EncodedPiecesAreSplitIntoLines) {
    // Base64 blocks end anywhere: a line goes on across them; quoted-printable pieces hold line ends.
    std::string text = "first line\r\nsecond " + std::string(3000, 'x') + " line\r\nthird\r\n";
    std::string b64 = Base64Of(text);
    std::string wrapped;
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    MsgRun a;
    a.Feed(PlainMessage(wrapped, "base64"));
    EXPECT_NE(a.Body().find("first line\rsecond " + std::string(3000, 'x') + " line\rthird\r"), std::string::npos);
    MsgRun q;
    // An equals sign at the end of a line is a soft break and vanishes with it, so "one" and "
    // two" become one line. The code =3D stands for the equals sign itself.
    q.Feed(PlainMessage("one=\r\n two\r\nthree=3D3\r\n", "quoted-printable"));
    EXPECT_NE(q.Body().find("one two\rthree=3\r"), std::string::npos) << q.Body();
}

// The markup must be gone while the words around it stay together. The breaks between lines are
// not checked, only that the text after the empty line is still there.
TEST(TextParts, EnrichedText) {
    MsgRun r;
    r.Feed("Subject: e\r\nMIME-Version: 1.0\r\nContent-Type: text/enriched\r\n\r\n<bold>strong</bold> words\r\n\r\nnext\r\n");
    std::string body = r.Body();
    EXPECT_NE(body.find("strong words"), std::string::npos) << body;
    EXPECT_EQ(body.find("<bold>"), std::string::npos) << body;
    EXPECT_NE(body.find("next"), std::string::npos) << body;
}

}  // namespace
