// Small helpers: MIME type lines, safe file names, packed fields, gateway events, fatal attachment
// errors, the connection document streams and name translation.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <string>
#include <vector>

#include "mime/dbmcstm.h"
#include "mime/mime_util.h"
#include "mime/name_trans.h"
#include "mime_test_util.h"

namespace {

// Checks small mail helpers by running tables of inputs through them and comparing the exact text,
// bytes or status that comes back. Helpers that report through a function pointer get a capturing
// function, which appends to the shared vectors gLog and gSent, so a test clears its vector before
// it counts entries. The stream classes are driven through subclasses whose overrides store text
// in place of a real connection. The name tests use a process-wide name map, which their fixture
// fills before and empties after each test.
std::vector<std::string> gLog;
// Formats the message before storing it, so the tests compare finished text and not format
// strings. vsnprintf cuts anything longer than 255 characters.
void LogTo(void*, const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    gLog.push_back(buf);
}

TEST(MimeTypeLine, TokensAndMessages) {
    struct Case {
        const char* line;
        int32_t ok;
        const char* type;
        uint32_t mac, creator;
        const char* ext;
        int32_t number;
        const char* message;
    } cases[] = {
        {"application/pdf PDF  CARO .PDF", 1, "application/pdf", 0x50444620, 0x4341524F, ".pdf", 0, nullptr},
        {"text/plain \"TEXT\" ???? txt 7", 1, "text/plain", 0x54455854, 0, "txt", 7, nullptr},
        {"image/gif \"????\" ttxt gif", 1, "image/gif", 0, 0x74747874, "gif", 0, nullptr},
        {"", 0, "", 0, 0, "", 0, "MIME Type has no host type"},
        {"a/b", 0, "a/b", 0, 0, "", 0, "MIME Type \"a/b\" has no Mac type"},
        {"a/b TEXT", 0, "a/b", 0, 0, "", 0, "MIME Type \"a/b\" has no Mac creator"},
        {"a/b TEXT ttxt", 0, "a/b", 0, 0, "", 0, "MIME Type \"a/b\" has no file extension"},
        {"a/b TEXT ttxt toolongextension", 1, "a/b", 0x54455854, 0x74747874, "toolonge", 0, nullptr},
    };
    for (const Case& c : cases) {
        gLog.clear();
        tMIMETypeEntry e;
        EXPECT_EQ(ParseMIMETypeLine(c.line, &e, LogTo, nullptr), c.ok) << c.line;
        EXPECT_STREQ(e.mimeType, c.type) << c.line;
        // The type is compared for failing lines too, because the first token is stored even when
        // a later one is missing. The other fields are compared only after success.
        if (c.ok) {
            EXPECT_EQ(e.macType, c.mac) << c.line;
            EXPECT_EQ(e.macCreator, c.creator) << c.line;
            EXPECT_STREQ(e.extension, c.ext) << c.line;
            EXPECT_EQ(e.number, c.number) << c.line;
            EXPECT_TRUE(gLog.empty());
        } else {
            // This must stop the test on a mismatch, since gLog[0] below does not exist when
            // nothing was logged.
            ASSERT_EQ(gLog.size(), 1u) << c.line;
            EXPECT_EQ(gLog[0], c.message);
        }
    }
    gLog.clear();
    tMIMETypeEntry e;
    EXPECT_EQ(ParseMIMETypeLine(nullptr, &e, LogTo, nullptr), 0);
    EXPECT_EQ(ParseMIMETypeLine("a", nullptr, LogTo, nullptr), 0);
    // Both null calls write to the same log, so their messages are expected in call order.
    EXPECT_EQ(gLog, (std::vector<std::string>{"string is NULL", "mimeType is NULL"}));
}

TEST(SafeFileName, Table) {
    struct Case {
        const char* name;
        size_t size;
        uint16_t cp;
        const char* want;
    } cases[] = {
        {"Report for the quarter.final.xlsx", 16, 1252, "Report for.xlsx"},
        {"x:y/z?.txt", 64, 1252, "x-y-z-.txt"},
        {"a\\b*c\"d<e>f|g", 64, 1252, "a-b-c-d-e-f-g"},
        {"short.txt", 64, 1252, "short.txt"},
        {"noextensionatall", 8, 1252, "noexten"},
        {"name.averyveryverylongextension", 12, 1252, "name.averyv"},
        // Multibyte characters are never split.
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4.txt", 8, 65001, "\xC3\xA4.txt"},
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", 6, 65001, "\xC3\xA4\xC3\xA4"},
        {"", 4, 1252, ""},
    };
    for (const Case& c : cases) {
        char buf[80];
        // The filler makes an overrun visible: buf[c.size] must still be '#' after the call. The
        // buffer is larger than the largest size in the table, so that byte exists.
        memset(buf, '#', sizeof buf);
        MakeSafeFileName(c.name, buf, c.size, c.cp);
        EXPECT_STREQ(buf, c.want) << c.name;
        EXPECT_LT(strlen(buf), c.size);
        EXPECT_EQ(buf[c.size], '#') << c.name;
    }
    unsigned char p[32];
    MakeSafeFileNameP("a:b.txt", p, sizeof p, 1252);
    // This variant writes a counted string, with the length in p[0] and the text from p[1], so the
    // result is built from the count and not from a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), "a-b.txt");
    // The characters a caller's store holds stay; the others are still replaced.
    char kept[32];
    // Replacement is one for one, so the neighbours > and : become two dashes, while both question
    // marks stay.
    MakeSafeFileNameKeeping("why?<a|b>:c?.txt", kept, sizeof kept, 65001, "?");
    EXPECT_STREQ(kept, "why?-a-b--c?.txt");
    MakeSafeFileNameKeeping("a?b", kept, sizeof kept, 65001, "");
    EXPECT_STREQ(kept, "a-b");
}

// A record is a two-byte id, a two-byte length and a two-byte kind followed by the value, all with
// the high byte first. The length covers kind and value but not itself or the id. The return value
// is the offset after the record, ready for the next call.
TEST(PackFieldData, Records) {
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof buf);
    // Kind 0 stores a length byte before the text, so "abc" needs 2 + 1 + 3 = 6 bytes after the
    // length field. The whole record is 10 bytes, which moves the offset from 4 to 14.
    EXPECT_EQ(PackFieldData(buf, 4, 1, 0, "abc"), 14u);
    const uint8_t want[] = {0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63};
    EXPECT_EQ(memcmp(buf + 4, want, sizeof want), 0);
    EXPECT_EQ(buf[14], 0xEE);
    int32_t one = 1;
    EXPECT_EQ(PackFieldData(buf, 0, 0x1234, 14, &one), 10u);
    const uint8_t want14[] = {0x12, 0x34, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(memcmp(buf, want14, sizeof want14), 0);
    int16_t s = -2;
    // Kind 7 takes a 16-bit value: -2 is stored as FF FE, the length is 4 and the record takes 8
    // bytes. Kind 14 above takes 32 bits.
    EXPECT_EQ(PackFieldData(buf, 0, 9, 7, &s), 8u);
    const uint8_t want7[] = {0x00, 0x09, 0x00, 0x04, 0x00, 0x07, 0xFF, 0xFE};
    EXPECT_EQ(memcmp(buf, want7, sizeof want7), 0);
    // An unknown kind or a null value adds nothing and gives back the offset passed in, so a chain
    // of calls can go on. A null buffer gives 0.
    EXPECT_EQ(PackFieldData(buf, 5, 9, 99, &s), 5u);
    EXPECT_EQ(PackFieldData(nullptr, 5, 9, 0, "x"), 0u);
    EXPECT_EQ(PackFieldData(buf, 5, 9, 0, nullptr), 5u);
}

std::vector<std::vector<uint8_t>> gSent;
// Copies the bytes, so a test can look at them after the sending call has returned.
int32_t Capture(uint8_t* m, size_t n) {
    gSent.emplace_back(m, m + n);
    return 0;
}

TEST(GatewayEvents, RecordsAndNotices) {
    gSent.clear();
    SetGatewayEventSender(Capture);
    // The counter runs on for the whole process, so only the difference from this reading can be
    // checked.
    uint32_t before = GatewayEventCount();
    SendEventRecord("host.example", "192.0.2.1", nullptr, nullptr, nullptr);
    SendEventRecord("h", "a", "m@x", "Virus", "EICAR");
    SendEventRecord(std::string(500, 'x').c_str(), "a", "m", "k", "d");
    SendGatewayNotice("hello");
    // With the sender removed, the next event is neither captured nor counted, which is why five
    // calls after the reading and one dropped event give 4.
    SetGatewayEventSender(nullptr);
    SendEventRecord("dropped", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(GatewayEventCount() - before, 4u);
    ASSERT_EQ(gSent.size(), 4u);
    // The length at offset 8 is in host byte order, with its top bit set as a flag. The low 15
    // bits count the two kind bytes at 10 and 11 as well as the text, so "hello" has 7 there and 7
    // - 2 = 5 characters are read.
    auto text = [](const std::vector<uint8_t>& m) {
        uint16_t len;
        memcpy(&len, &m[8], 2);
        EXPECT_TRUE(len & 0x8000);
        EXPECT_EQ(m[10], 0);
        EXPECT_EQ(m[11], 107);
        return std::string(reinterpret_cast<const char*>(&m[12]), (len & 0x7FFF) - 2);
    };
    // The code at offset 2 is also in host order and tells an event record (3002) from a notice
    // (3003).
    auto code = [](const std::vector<uint8_t>& m) {
        uint16_t c;
        memcpy(&c, &m[2], 2);
        return c;
    };
    EXPECT_EQ(gSent[0].size(), 1056u);
    // Null fields leave no trailing tabs; the given ones are joined by a single tab.
    EXPECT_EQ(text(gSent[0]), "host.example\t192.0.2.1");
    EXPECT_EQ(text(gSent[1]), "h\ta\tm@x\tVirus\tEICAR");
    // The text stops at 399 characters. The 500-character host fills that alone, so none of the
    // later fields appear.
    EXPECT_EQ(text(gSent[2]), std::string(399, 'x'));
    EXPECT_EQ(code(gSent[1]), 3002);
    EXPECT_EQ(code(gSent[3]), 3003);
    EXPECT_EQ(text(gSent[3]), "hello");
}

TEST(FatalAttachmentErrors, Table) {
    for (int32_t c : {1001, 1003, 1006, 1007, 1008, 1009, 1014, 1017, 1020, 1028, 1029, 1030, 1031, 1033, 1036, 1040,
                      1044, 1047, 1048, 1052, 1063, 1066, 1106, 1107, 1111})
        EXPECT_TRUE(IsFatalAttachmentError(c)) << c;
    // Several of these lie between fatal codes, such as 1002 and 1004, so a plain range test would
    // fail here.
    for (int32_t c : {0, 1, 1002, 1004, 1010, 1999, 7155, -1}) EXPECT_FALSE(IsFatalAttachmentError(c)) << c;
}

// A stream whose "connection" is a string.
class StringStream : public CDBMCStm {
public:
    // The base class gets a null connection; the overrides below stand in for it, so nothing
    // touches a network.
    explicit StringStream(uint64_t* counter) : CDBMCStm(nullptr, counter) {}
    std::string sent;
    bool connected = true;

protected:
    bool HasConnection() const override { return connected; }
    // Adds the line end itself, which lets the sent text be compared byte for byte with what was
    // fed to the BIO.
    DocStatus SendLine(const char* text, size_t length) override {
        sent.append(text, length).append("\r\n");
        return 0;
    }
    DocStatus SendBytes(const void* data, size_t length) override {
        sent.append(static_cast<const char*>(data), length);
        return 0;
    }
};

// BIO_get_mem_data returns a pointer into the BIO's own memory, so the text is copied out before
// the BIO is freed. Reading this way does not consume it.
std::string BioText(BIO* b) {
    char* p;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, size_t(n));
}

TEST(DBMCStm, FeedModes) {
    struct Case {
        uint32_t mode;
        const char* sent;
        const char* fed;
        const char* kept;
        uint64_t counted;
    } cases[] = {
        {CDBMCStm::kSendOnly, "one\r\na\nb\r\n\r\nraw", "", "", 15},
        {CDBMCStm::kSendAndFeed, "one\r\na\nb\r\n\r\nraw", "one\r\na\nb\r\n\r\nraw", "", 15},
        {CDBMCStm::kFeedOnly, "", "one\r\na\nb\r\n\r\nraw", "", 0},
        {CDBMCStm::kFeedAndKeep, "", "one\r\na\nb\r\n\r\nraw", "one\r\na\nb\r\n\r\nraw", 0},
    };
    for (const Case& c : cases) {
        uint64_t counter = 0;
        StringStream s(&counter);
        BIO* bio = BIO_new(BIO_s_mem());
        s.AttachSMIME(nullptr, nullptr, bio);
        s.SetFeedMode(c.mode);
        ASSERT_EQ(s.WriteLine("one", 3), 0);
        ASSERT_EQ(s.WriteLine("a\nb", 3), 0);
        ASSERT_EQ(s.WriteLine("", 0), 0);
        ASSERT_EQ(s.Write("raw", 3), 0);
        EXPECT_EQ(s.sent, c.sent) << c.mode;
        EXPECT_EQ(BioText(bio), c.fed) << c.mode;
        EXPECT_EQ(s.SMIMECopy(), c.kept) << c.mode;
        EXPECT_EQ(counter, c.counted) << c.mode;
        BIO_free(bio);
    }
    uint64_t counter = 0;
    StringStream s(&counter);
    // Without a connection, both ways of writing must report the error in the mode a new stream
    // starts with.
    s.connected = false;
    EXPECT_EQ(s.WriteLine("x", 1), kDBErrNoConn);
    EXPECT_EQ(s.Write("x", 1), kDBErrNoConn);
    CDBMCStm plain(nullptr, nullptr);
    EXPECT_EQ(plain.WriteLine("x", 1), kDBErrNoConn);
    EXPECT_EQ(plain.HeaderPointer(), nullptr);
}

class LineCapture : public CDBCStrm {
public:
    LineCapture() : CDBCStrm(nullptr) {}
    std::vector<std::string> lines;

protected:
    // Replaces only the last step, so the length and zero-byte handling of the base class's
    // SendLine still runs and lines holds just what passed it.
    DocStatus SendText(const char* t, size_t n) override {
        lines.emplace_back(t, n);
        return 0;
    }
};

TEST(DBCStrm, BoundedLines) {
    LineCapture c;
    EXPECT_EQ(c.SendLine("abc", 3), 0);
    // The text is cut at the embedded zero, although the given length is 3, so "a" arrives.
    EXPECT_EQ(c.SendLine("a\0b", 3), 0);
    std::string max(1023, 'm');
    EXPECT_EQ(c.SendLine(max.data(), max.size()), 0);
    std::string over(1024, 'o');
    // 1023 characters is the longest line accepted. The longer one is refused whole: the list
    // below has no piece of it.
    EXPECT_EQ(c.SendLine(over.data(), over.size()), kDBErrTooLong);
    EXPECT_EQ(c.lines, (std::vector<std::string>{"abc", "a", max}));
    CDBCStrm none(nullptr);
    EXPECT_EQ(none.SendLine("x", 1), kDBErrNoConn);
}

class NameTransTest : public ::testing::Test {
protected:
    // Each entry starts zeroed, so unset fields such as the third user's CID are 0. The alias
    // lists are untidy on purpose: the first begins with an empty alias and has spaces around the
    // commas, and the last has no usable alias at all.
    void SetUp() override {
        NameMapClear();
        NameMapSetPrimary("Demo Site", "example.org");
        NameMapAddSite("Demo Site", "example.org");
        NameMapAddSite("Far Site", "far.example");
        tDirUser u{};
        snprintf(u.name, sizeof u.name, "Jane Doe");
        snprintf(u.site, sizeof u.site, "Demo Site");
        u.CID = 42;
        snprintf(u.aliases, sizeof u.aliases, " , jane , jd");
        NameMapAddEntry(u);
        tDirUser f{};
        snprintf(f.name, sizeof f.name, "Far User");
        snprintf(f.site, sizeof f.site, "Far Site");
        f.CID = 50;
        snprintf(f.aliases, sizeof f.aliases, "fu@elsewhere.example");
        NameMapAddEntry(f);
        tDirUser c{};
        snprintf(c.name, sizeof c.name, "Corrupt");
        snprintf(c.site, sizeof c.site, "Demo Site");
        snprintf(c.aliases, sizeof c.aliases, ",,");
        NameMapAddEntry(c);
    }
    void TearDown() override { NameMapClear(); }
};

TEST_F(NameTransTest, ResolveNameTable) {
    struct Case {
        const char* user;
        const char* site;
        uint32_t cid;
        const char* address;
        int32_t status;
    } cases[] = {
        {"Jane Doe", "", 0, "jane@example.org", 0},
        {"jane doe", "demo site", 0, "jane@example.org", 0},
        {"Someone", "", 42, "jane@example.org", 0},
        {"Far User", "Far Site", 0, "fu@elsewhere.example", 0},
        {"New Person", "Far Site", 0, "New_Person@far.example", 0},
        {"New Person", "Unknown Site", 0, "New_Person@example.org", 0},
        {"Corrupt", "", 0, "Corrupt@example.org", 0},
        {"a.. b", "", 0, "a._b@example.org", 0},
        {"Doe, Jane", "", 0, "\"Doe, Jane\"@example.org", 0},
        {"x@y.z", "", 0, "x@y.z", 0},
    };
    for (const Case& c : cases) {
        tResolvedName r;
        EXPECT_EQ(ResolveName(c.user, c.site, c.cid, &r, 0), c.status) << c.user;
        EXPECT_STREQ(r.fullAddress, c.address) << c.user;
    }
    tResolvedName r;
    EXPECT_EQ(ResolveName(nullptr, "", 0, &r, 0), kNameErrBadArg);
    EXPECT_EQ(ResolveName("x", "", 0, nullptr, 0), kNameErrBadArg);
    std::string longName(200, 'n');
    EXPECT_EQ(ResolveName(longName.c_str(), "", 0, &r, 0), 0);
    EXPECT_LE(strlen(r.fullAddress), 255u);
    // Must come last, since it empties the map the fixture filled. With no primary site left,
    // there is no domain to fall back to.
    NameMapClear();
    EXPECT_EQ(ResolveName("x", "", 0, &r, 0), kNameErrNoSite);
}

TEST_F(NameTransTest, ItemsDomainsAndAddresses) {
    MLItem m;
    const char* name = "Jane Doe,Internet";
    uint8_t p[64];
    // The item field holds a counted string: length byte 17, then the text, 18 bytes in all. The
    // ",Internet" ending does not keep Jane's entry from being found.
    p[0] = uint8_t(strlen(name));
    memcpy(p + 1, name, p[0]);
    MLItem::SetFieldData(&m, 8010, 0, p, size_t(p[0]) + 1);
    tResolvedName r;
    EXPECT_EQ(ResolveItemName(&m, &r), 0);
    EXPECT_STREQ(r.fullAddress, "jane@example.org");
    EXPECT_EQ(ResolveItemName(nullptr, &r), kNameErrBadArg);
    char d[64];
    GetSiteDomain("Far Site", d, sizeof d);
    EXPECT_STREQ(d, "far.example");
    // Site names are compared exactly: another letter case is an unknown site.
    GetSiteDomain("far site", d, sizeof d);
    EXPECT_STREQ(d, "example.org");
    GetSiteDomain("nowhere", d, sizeof d);
    EXPECT_STREQ(d, "example.org");
    // A size of 4 leaves room for three characters and the terminator, so the primary domain is
    // cut to "exa".
    GetSiteDomain(nullptr, d, 4);
    EXPECT_STREQ(d, "exa");
    char out[256], local[64];
    EXPECT_EQ(NormalizeAddress("Jane <jane@example.org>", out, sizeof out, local, sizeof local), 1);
    EXPECT_STREQ(out, "jane@example.org");
    EXPECT_EQ(NormalizeAddress(" <plain@example.org>", out, sizeof out, local, sizeof local), 1);
    EXPECT_STREQ(out, "plain@example.org");
    EXPECT_STREQ(local, "plain");
    // The local part is optional: a null buffer of size 0 is accepted. The result is 0 when no
    // address is found.
    EXPECT_EQ(NormalizeAddress("no address here <", out, sizeof out, nullptr, 0), 0);
    const tDirName* u = FindDirUser("JANE DOE", "", 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->CID, 42u);
    // The site narrows the search, so a known name at the wrong site finds nothing. The next call
    // shows that the CID alone is enough.
    EXPECT_EQ(FindDirUser("Jane Doe", "Far Site", 0), nullptr);
    EXPECT_EQ(FindDirUser(nullptr, nullptr, 50)->CID, 50u);
}

}  // namespace
