/*
 * Loads small MIME Types documents from memory and checks what the parser keeps, what it logs and
 * which entry a lookup returns. The fixture gives each test a fresh tCfgMIMEData that logs into
 * the shared CapturedLog, so a test first calls load and then asks by extension, file name, Mac
 * code or type. Generated documents make the list large enough to build its indexes, with some
 * entries possibly left in an unindexed tail. The last test takes its document from
 * /etc/mime.types and compares the lookups with a plain map.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "zp/zp_texthash.h"
#include "app/cfg_mime.h"
#include "cfg_test_util.h"

namespace {

class MimeTest : public testing::Test {
protected:
    // The captured log outlives a single test, so it is emptied before the callback is set;
    // otherwise LogHas could match a line left by an earlier test.
    void SetUp() override {
        CapturedLog().clear();
        m_.SetLogCallback(CaptureLog);
    }
    void TearDown() override { CapturedLog().clear(); }
    // The length goes along with the pointer, so a body may hold zero bytes, as the binary test
    // needs.
    int load(const std::string& text) { return m_.Load(text.data(), text.size(), nullptr, 0); }
    tCfgMIMEData m_;
};

// Packs four characters into a Mac code, the first in the top byte: "TEXT" gives 0x54455854. The
// array size 5 is four characters plus the ending zero, so a literal of another length does not
// compile. The uint8_t casts keep a character above 0x7f from being sign-extended over the higher
// bytes.
constexpr uint32_t code(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

}  // namespace

TEST_F(MimeTest, DocumentLines) {
    ASSERT_EQ(load("# comment\n"
                   "; also a comment\n"
                   "text/plain TEXT ttxt .txt 12 compressible=1\n"
                   "application/x-test APPL ????  .TeSt compressible=1\n"
                   "application/pdf \"PDF \" CARO .pdf\n"
                   "image/x-three ABC \"XY\" .thr\n"
                   "text/x-short TEXT ttxt\n"
                   " #text/odd ODD? ???? .odd\n"
                   "x\n"
                   "xy\n"
                   "text/nodot TEXT ttxt nodot\n"
                   "image/gif GIFf ogle .gif 5 Compressible=0 other=7 junk\n"
                   "image/gif GIFf ogle .gif 5 Compressible=0 other=7 junk\n"
                   "text/html TEXT MOSS .htm 0 compressible=1\n"
                   "text/x-first TEXT ttxt .dup\n"
                   "application/x-second BINA ttxt .dup\n"
                   "text/last LAST ????  .last"),
              1);
    // Eleven distinct lines have a type, two Mac codes and an extension field, "nodot" among them.
    // " #text/odd" counts because the leading space keeps '#' from being the first character of
    // its line.
    EXPECT_EQ(m_.list.Count(), 11);   // the doubled gif line adds one entry; "x" is too short
    MIMETypeEntry e;
    ASSERT_TRUE(m_.GetEntryByExtension(".txt", 0, &e));
    EXPECT_STREQ(e.type, "text/plain");
    EXPECT_EQ(e.macType, 0x54455854u);
    EXPECT_EQ(e.macCreator, 0x74747874u);
    EXPECT_EQ(e.iconID, 12);
    EXPECT_EQ(e.compressible, 1);
    ASSERT_TRUE(m_.GetEntryByExtension(".test", 0, &e));
    EXPECT_EQ(e.iconID, 0);          // the fifth field is always the icon id
    EXPECT_EQ(e.compressible, 0);
    EXPECT_EQ(e.macCreator, 0u);     // "????" is no code
    EXPECT_STREQ(e.extension, ".test");
    ASSERT_TRUE(m_.GetEntryByExtension(".PDF", 0, &e));
    EXPECT_EQ(e.macType, 0x50444620u);
    ASSERT_TRUE(m_.GetEntryByExtension(".thr", 0, &e));
    EXPECT_EQ(e.macType, 0x41424300u);   // short codes padded with 0 bytes
    EXPECT_EQ(e.macCreator, 0x58590000u);
    ASSERT_TRUE(m_.GetEntryByExtension(".odd", 0, &e));
    EXPECT_STREQ(e.type, "#text/odd");
    ASSERT_TRUE(m_.GetEntryByExtension(".gif", 4, &e));
    EXPECT_EQ(e.compressible, 0);
    EXPECT_EQ(e.iconID, 5);
    ASSERT_TRUE(m_.GetEntryByExtension(".dup", 0, &e));
    EXPECT_STREQ(e.type, "text/x-first");   // the first in the document
    ASSERT_TRUE(m_.GetEntryByExtension(".last", 0, &e));   // a last line without its end is read
    EXPECT_FALSE(m_.GetEntryByExtension(".short", 0, &e));
    EXPECT_TRUE(LogHas(0, "MIME Type \"text/x-short\" has no file extension"));
    EXPECT_TRUE(LogHas(0, "MIME Type \"xy\" has no Mac type"));
    EXPECT_TRUE(LogHas(2, "Added MIMEType \"text/plain\" with extension \".txt\" and type/creator 0x54455854/0x74747874"));
    char out[64];
    EXPECT_FALSE(m_.GetMIMEType("nodot", 0, 0, out, sizeof out, 0));
    EXPECT_FALSE(m_.GetMIMEType("file.nodot", 0, 0, out, sizeof out, 0));   // written without its dot
}

TEST_F(MimeTest, LookupsByNameMacCodeAndType) {
    ASSERT_EQ(load("text/plain TEXT ttxt .txt\n"
                   "text/richtext TEXT MSWD .rtx\n"
                   "image/jpeg JPEG ogle .jpg\n"
                   "image/jpeg JPEG ogle .jpeg\n"
                   "application/msword WDBN MSWD .doc\n"),
              1);
    char out[64];
    struct Case {
        const char* name;
        uint32_t type, creator;
        const char* expect;   // null: not found
    } cases[] = {
        {"Report.DOC", 0, 0, "application/msword"},
        {"photo.jpeg", 0, 0, "image/jpeg"},
        {"notes", code("TEXT"), code("MSWD"), "text/richtext"},        // creator preferred
        {"notes", code("TEXT"), code("zzzz"), nullptr},                // some TEXT entry
        {"a.verylongext", code("JPEG"), 0, "image/jpeg"},              // extension over 8: Mac codes
        {"a.unknown", code("WDBN"), code("MSWD"), "application/msword"},
        {"a.unknown", 0, 0, nullptr},
        {"noext", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        bool found = m_.GetMIMEType(c.name, c.type, c.creator, out, sizeof out, 0);
        // A null expect means "not found" when the case has no Mac type. The "zzzz" case has one:
        // no entry carries that creator, so either TEXT entry may answer and the "text/" prefix is
        // enough.
        if (!c.expect && c.type == 0) {
            EXPECT_FALSE(found) << c.name;
        } else if (!c.expect) {
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(std::string(out).rfind("text/", 0), 0u) << out;
        } else {
            ASSERT_TRUE(found) << c.name;
            EXPECT_STREQ(out, c.expect) << c.name;
        }
    }
    // Six bytes hold five characters and the ending zero, so "image/jpeg" is cut to "image" and
    // the call still reports success.
    char small[6];
    ASSERT_TRUE(m_.GetMIMEType("x.jpg", 0, 0, small, sizeof small, 0));
    EXPECT_STREQ(small, "image");
    const MIMETypeEntry* p = nullptr;
    ASSERT_TRUE(m_.FindEntryByType("TEXT/RichText", &p));
    EXPECT_STREQ(p->extension, ".rtx");
    MIMETypeEntry e;
    ASSERT_TRUE(m_.GetEntryByType("image/jpeg", &e));
    EXPECT_STREQ(e.extension, ".jpg");
    EXPECT_FALSE(m_.GetEntryByType("image/png", &e));
    EXPECT_FALSE(m_.GetEntryByName("noext", &e));
    // The dot in "dir.v2" must not start the extension; the last dot gives ".txt".
    ASSERT_TRUE(m_.GetEntryByName("dir.v2/file.txt", &e));
    EXPECT_STREQ(e.type, "text/plain");
}

TEST_F(MimeTest, IndexesAndTailAgreeOnManyEntries) {
    std::ostringstream doc;
    // Types and extensions are unique, but Mac codes repeat: entry 123 is "text/x-t123 T32x c4zz
    // .e123", and entry 23 also has T32x. The lookups below therefore use the unique fields.
    for (int i = 0; i < 260; i++)
        doc << (i % 3 ? "application/x-t" : "text/x-t") << i << " T" << (i % 10) << (i / 10 % 10) << "x c" << i % 7
            << "zz .e" << i << "\n";
    ASSERT_EQ(load(doc.str()), 1);
    EXPECT_EQ(m_.list.Count(), 260);
    EXPECT_GT(m_.list.IndexedCount(), 0);
    // At most a tenth of the 260 entries may stay outside the index, which bounds the part a
    // lookup has to scan.
    EXPECT_LE(m_.list.Count() - m_.list.IndexedCount(), 26);
    for (int i = 0; i < 260; i++) {
        std::string ext = ".e" + std::to_string(i);
        std::string type = std::string(i % 3 ? "application/x-t" : "text/x-t") + std::to_string(i);
        MIMETypeEntry e;
        ASSERT_TRUE(m_.GetEntryByExtension(ext.c_str(), 0, &e)) << ext;
        EXPECT_EQ(type, e.type);
        ASSERT_TRUE(m_.GetEntryByType(type.c_str(), &e)) << type;
        EXPECT_EQ(ext, e.extension);
    }
}

// Each hash step shifts left by four bits and adds the character, so after the common "x/" the
// pairs add 97*16+113 and 98*16+97, both 1665. A lookup that compared hashes without the strings
// could give one entry for both types.
TEST_F(MimeTest, TypesSharingAHashAreTold) {
    // "aq" and "ba" share the ELF hash; each type must still answer for itself.
    ASSERT_EQ(HashStr("x/aq"), HashStr("x/ba"));
    std::ostringstream doc;
    doc << "x/aq AAAA aaaa .one\n"
        << "x/ba BBBB bbbb .two\n";
    for (int i = 0; i < 30; i++) doc << "filler/t" << i << " FFFF ffff .f" << i << "\n";
    ASSERT_EQ(load(doc.str()), 1);
    ASSERT_GT(m_.list.IndexedCount(), 2);   // both are in the hashed index
    MIMETypeEntry e;
    ASSERT_TRUE(m_.GetEntryByType("x/ba", &e));
    EXPECT_STREQ(e.extension, ".two");
    ASSERT_TRUE(m_.GetEntryByType("x/aq", &e));
    EXPECT_STREQ(e.extension, ".one");
}

TEST_F(MimeTest, AddFlagsAndDump) {
    MIMETypeList l;
    // The braces zero the entry, so the creator is dumped as 00000000 and the icon as 0.
    MIMETypeEntry e{};
    strcpy(e.type, "a/b");
    strcpy(e.extension, ".ab");
    e.macType = code("ABCD");
    ASSERT_TRUE(l.Add(&e, 0));
    // The copy shares its type and Mac code with e but not its extension, so the first two flags
    // refuse it and kMIMEUniqueExtension lets it in. A refused Add must leave the list unchanged,
    // hence the count of 2.
    MIMETypeEntry f = e;
    strcpy(f.extension, ".other");
    EXPECT_FALSE(l.Add(&f, kMIMEUniqueType));
    EXPECT_FALSE(l.Add(&f, kMIMEUniqueMacType));
    EXPECT_TRUE(l.Add(&f, kMIMEUniqueExtension));
    EXPECT_FALSE(l.Add(nullptr, 0));
    EXPECT_EQ(l.Count(), 2);
    StdoutCapture cap;
    l.Dump();
    std::string out = cap.Stop();
    EXPECT_NE(out.find("a/b,41424344/00000000,0,.ab\n"), std::string::npos) << out;
    EXPECT_NE(out.find("--End MIME Types list--"), std::string::npos);
    m_.Dump(2);
    EXPECT_TRUE(LogHas(0, "0 MIME Type Entries"));
    MIMETypeList empty;
    StdoutCapture cap2;
    empty.Dump();
    EXPECT_NE(cap2.Stop().find("-- No MIME Types in list! --"), std::string::npos);
}

TEST_F(MimeTest, EmptyAndBinaryBodies) {
    EXPECT_EQ(load(""), 1);
    EXPECT_EQ(m_.list.Count(), 0);
    // A null pointer must load as an empty body even with a length of 5; reading through it would
    // crash.
    EXPECT_EQ(m_.Load(nullptr, 5, nullptr, 0), 1);
    std::string bin;
    // The bytes follow a fixed formula, so a failure can be repeated, and they include zeros and
    // values above 0x7f.
    for (int i = 0; i < 6000; i++) bin += char((i * 37 + i / 7) & 0xff);
    EXPECT_EQ(load(bin), 1);
    char out[16];
    m_.GetMIMEType("x.abc", 0x41424344, 0, out, sizeof out, 0);
    EXPECT_STREQ(m_.name, "MIME Types");
}

// The extensions of Debian's mime.types, written as a MIME Types document, are found again with
// the same types (the first type naming an extension wins, as in the document).
TEST_F(MimeTest, AgreesWithDebianMimeTypes) {
    std::ifstream in("/etc/mime.types");
    if (!in) GTEST_SKIP() << "/etc/mime.types (package media-types) is not installed";
    std::map<std::string, std::string> expect;
    std::ostringstream doc;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string type, ext;
        ls >> type;
        if (type.size() > 128) continue;
        while (ls >> ext) {
            // A dot and at most seven characters are kept whole; a file name's extension begins
            // at its last dot.
            if (ext.size() > 7 || ext.find('.') != std::string::npos) continue;
            std::string low;
            for (char c : ext) low += char(tolower(static_cast<unsigned char>(c)));
            // The key is in lower case because entries store their extension that way, while the
            // document keeps the original spelling, so folding is tested too. emplace leaves an
            // existing key alone, which keeps the first type.
            expect.emplace("." + low, type);
            doc << type << " ???? ???? ." << ext << "\n";
        }
    }
    ASSERT_GT(expect.size(), 500u);
    ASSERT_EQ(load(doc.str()), 1);
    for (const char* common : {".html", ".txt", ".css", ".png", ".jpg", ".gif", ".pdf", ".zip", ".svg", ".mp3", ".ics",
                               ".vcf", ".csv", ".json", ".xml", ".wav"})
        EXPECT_TRUE(expect.count(common)) << common << " missing from mime.types";
    // The longest type let through has 128 characters, so 160 bytes hold it uncut and a mismatch
    // cannot come from truncation.
    char out[160];
    size_t checked = 0;
    for (const auto& [ext, type] : expect) {
        std::string name = "file" + ext;
        ASSERT_TRUE(m_.GetMIMEType(name.c_str(), 0, 0, out, sizeof out, 0)) << ext;
        EXPECT_EQ(type, out) << ext;
        checked++;
    }
    EXPECT_EQ(checked, expect.size());
    ASSERT_TRUE(m_.GetMIMEType("INDEX.HTML", 0, 0, out, sizeof out, 0));
    EXPECT_STREQ(out, "text/html");
}
