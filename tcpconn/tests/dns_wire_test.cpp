// The DNS wire code: names written and read back, answers read in place, and hostile answers
// (pointer loops, pointers out of the message, cut records) that must never be read past.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tcpconn/dns.h"
#include "zp/zp_log.h"
#include "tcpconn_testkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a name in wire form: a length byte before the text of each label and a zero byte at the
// end. {"mx1", "example", "com"} gives 4 + 8 + 4 + 1 = 17 bytes. Label lengths are not checked, so
// callers must keep them to 63 bytes, or the length byte would read as a pointer or a reserved
// kind.
Bytes Name(std::initializer_list<const char*> labels) {
    Bytes b;
    for (const char* l : labels) {
        b.push_back(uint8_t(std::strlen(l)));
        b.insert(b.end(), l, l + std::strlen(l));
    }
    b.push_back(0);
    return b;
}

// DNS numbers travel high byte first whatever the host's order is: 0x1234 becomes 0x12, 0x34.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}

// An answer: header, one question "mail.example.com" MX, then the records given.
struct Msg {
    Bytes b;
    // The counts are written as given and not derived from later Rec calls, so a caller can
    // announce more records than it adds. The header takes 12 bytes and the question 18 + 4, so
    // the first record starts at offset 34.
    Msg(uint8_t f1, uint8_t f2, uint16_t an, uint16_t ns, uint16_t ar) {
        Put16(b, 0x1234);
        b.push_back(f1);
        b.push_back(f2);
        Put16(b, 1);
        Put16(b, an);
        Put16(b, ns);
        Put16(b, ar);
        Bytes q = Name({"mail", "example", "com"});
        b.insert(b.end(), q.begin(), q.end());
        Put16(b, kDNSTypeMX);
        Put16(b, kDNSClassIN);
    }
    // Appends one record at the end. Sections have no marker of their own on the wire, so records
    // must be added in the order answers, authority, additional for the header's counts to sort
    // them rightly.
    void Rec(const Bytes& owner, uint16_t type, uint32_t ttl, const Bytes& rdata) {
        b.insert(b.end(), owner.begin(), owner.end());
        Put16(b, type);
        Put16(b, kDNSClassIN);
        Put32(b, ttl);
        Put16(b, uint16_t(rdata.size()));
        b.insert(b.end(), rdata.begin(), rdata.end());
    }
};

// The two top bits of 0xC0 mark a compression pointer and the remaining 14 bits are an offset from
// the start of the message. Offset 12 is the question's name, right behind the header.
const Bytes kPtrToQuestion = {0xC0, 12};

// Returns exactly the bytes EncodeName reports, zeros included. The 0xEE filling keeps bytes it
// did not write from passing for a final zero. A room above 600 would allow writes beyond buf.
std::string Encoded(const char* name, size_t room = 300) {
    uint8_t buf[600];
    std::memset(buf, 0xEE, sizeof buf);
    size_t n = EncodeName(buf, room, name);
    return std::string(reinterpret_cast<char*>(buf), n);
}

// The expected strings carry explicit lengths because they contain a zero byte. Empty labels from
// leading, doubled or trailing dots vanish, letter case is kept, and a label of 70 bytes is cut to
// 63 (octal 77) with the rest dropped, not moved into a second label.
TEST(DNSWire, EncodeNameTable) {
    std::string label70(70, 'x');
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"mail.example.com", std::string("\4mail\7example\3com\0", 18)},
        {"mail.example.com.", std::string("\4mail\7example\3com\0", 18)},
        {"mail..example.com", std::string("\4mail\7example\3com\0", 18)},
        {".mail.example.com", std::string("\4mail\7example\3com\0", 18)},
        {"", std::string("\0", 1)},
        {".", std::string("\0", 1)},
        {"MiXeD.Case", std::string("\5MiXeD\4Case\0", 12)},
        {label70 + ".com", std::string("\77") + std::string(63, 'x') + std::string("\3com\0", 5)},
    };
    for (const Case& c : cases) EXPECT_EQ(Encoded(c.in.c_str()), c.out) << c.in;
}

TEST(DNSWire, EncodeNameNeverExceedsRoom) {
    // 10 labels of 60 bytes: 610 bytes wanted, 496 allowed.
    std::string name;
    for (int i = 0; i < 10; i++) name += std::string(60, char('a' + i)) + ".";
    // Room 1 holds just the final zero. Room 62 is an exact fit for one label: length byte, 60
    // letters and the zero.
    for (size_t room : {1u, 2u, 3u, 10u, 62u, 64u, 496u}) {
        std::string e = Encoded(name.c_str(), room);
        ASSERT_LE(e.size(), room);
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e.back(), '\0') << room;
        // Every label's length byte agrees with what follows.
        size_t p = 0;
        // Hops from length byte to length byte. The bounds check after each hop keeps the next
        // e[p] inside the string when a length is wrong.
        while (e[p] != 0) {
            size_t len = uint8_t(e[p]);
            ASSERT_LE(len, 63u);
            ASSERT_GT(len, 0u);
            p += 1 + len;
            ASSERT_LT(p, e.size());
        }
        // The walk must stop on the last byte; a zero found earlier would mean stray bytes after
        // the name.
        EXPECT_EQ(p, e.size() - 1);
    }
}

TEST(DNSWire, BuildQueryLayoutAndIds) {
    tk::RunInKernel([] {
        std::set<uint16_t> ids;
        std::vector<DNSRequest*> reqs;
        // The requests stay alive together until the end of the test, since the uniqueness of ids
        // is checked among requests in use.
        for (int i = 0; i < 200; i++) {
            auto* r = new DNSRequest{};
            uint16_t id = BuildQuery(r, "example.org", kDNSTypeAAAA);
            ASSERT_NE(id, 0);
            uint16_t raw;
            // The id is compared as it lies in memory, without a byte swap: BuildQuery returns the
            // same raw 16 bits that it puts into the message.
            std::memcpy(&raw, r->message, 2);
            EXPECT_EQ(raw, id);
            ids.insert(id);
            reqs.push_back(r);
        }
        EXPECT_EQ(ids.size(), 200u);  // no id handed out twice while in use
        DNSRequest* r = reqs[0];
        // Header 12, name 1 + 7 + 1 + 3 + 1 = 13, type and class 4. The type therefore starts at
        // offset 25, where the tail is compared below: 28 is AAAA and 1 is IN.
        EXPECT_EQ(r->length, 12u + 13u + 4u);
        EXPECT_EQ(r->message[2], kDNSFlagRD);
        EXPECT_EQ(r->message[3], 0);
        EXPECT_EQ(r->message[5], 1);
        const uint8_t tail[] = {0, 28, 0, 1};
        EXPECT_EQ(std::memcmp(r->message + 25, tail, 4), 0);
        for (DNSRequest* q : reqs) {
            // The semaphore lives inside the request, so it has to be disposed of before the
            // request's memory is released.
            ZPTaskDisposeSemaphore(&q->semaphore);
            delete q;
        }
    });
}

TEST(DNSWire, BuildQueryOfLongNameStaysWithin512) {
    tk::RunInKernel([] {
        std::string name;
        // Twelve labels of 64 bytes with their length bytes make 768 bytes, more than the whole
        // message may hold, so the name has to be shortened.
        for (int i = 0; i < 12; i++) name += std::string(63, 'q') + ".";
        DNSRequest r{};
        ASSERT_NE(BuildQuery(&r, name.c_str(), kDNSTypeA), 0);
        EXPECT_LE(r.length, 512u);
        EXPECT_EQ(r.message[r.length - 5], 0);  // the name's final zero before type and class
        // Reading the question back shows that the shortened name is still well formed and that
        // the type follows directly behind it.
        DNSMessageReader reader(r.message, size_t(r.length));
        char q[256];
        uint16_t type, cls;
        ASSERT_TRUE(DNSReadQuestion(&reader, q, sizeof q, &type, &cls));
        EXPECT_EQ(type, kDNSTypeA);
        EXPECT_LE(std::strlen(q), 255u);
        ZPTaskDisposeSemaphore(&r.semaphore);
    });
}

TEST(DNSWire, ReadsMXAnswerWithCompression) {
    Msg m(0x81, 0x80, 2, 0, 1);
    Bytes mx = {0, 10};
    Bytes ex = Name({"mx1", "example", "com"});
    mx.insert(mx.end(), ex.begin(), ex.end());
    // Must be computed before Rec appends the record. From the record's start, 2 bytes are the
    // owner pointer, 10 are type, class, ttl and data length, and 2 are the MX preference: 34 + 14
    // = 48. The pointers below hold the offset in one byte, so it has to stay under 256.
    size_t mx1At = m.b.size() + 2 + 10 + 2;  // where mx1's name will sit
    m.Rec(kPtrToQuestion, kDNSTypeMX, 3600, mx);
    Bytes cname = {0xC0, uint8_t(mx1At)};
    m.Rec(kPtrToQuestion, kDNSTypeCNAME, 60, cname);
    m.Rec(Bytes{0xC0, uint8_t(mx1At)}, kDNSTypeA, 300, Bytes{192, 0, 2, 1});

    DNSMessageReader r(m.b.data(), m.b.size());
    EXPECT_EQ(r.ANCount(), 2);
    EXPECT_EQ(r.RCode(), 0);
    EXPECT_TRUE(r.QR());
    EXPECT_TRUE(r.RA());
    EXPECT_FALSE(r.Truncated());
    const DNSRecordView* a0 = r.Answer(0);
    ASSERT_NE(a0, nullptr);
    EXPECT_STREQ(a0->name, "mail.example.com");
    EXPECT_EQ(a0->type, kDNSTypeMX);
    EXPECT_EQ(a0->ttl, 3600u);
    char out[256];
    // The exchanger's name starts after the two preference bytes. ExpandName leaves a trailing
    // dot, while the name in a record view has none.
    ExpandName(&r, a0->rdata + 2, out, sizeof out);
    EXPECT_STREQ(out, "mx1.example.com.");
    const DNSRecordView* a1 = r.Answer(1);
    ASSERT_NE(a1, nullptr);
    // The result counts the bytes used where the name was read, not those at the pointer's target:
    // the pointer alone, 2.
    EXPECT_EQ(ExpandName(&r, a1->rdata, out, sizeof out), 2u);
    EXPECT_STREQ(out, "mx1.example.com.");
    const DNSRecordView* ad = r.Additional(0);
    ASSERT_NE(ad, nullptr);
    EXPECT_STREQ(ad->name, "mx1.example.com");
    EXPECT_EQ(ad->rdlength, 4);
    EXPECT_EQ(ad->rdata[3], 1);
    // An index equal to the section's count gives null and does not run on into the next section,
    // although an additional record follows here.
    EXPECT_EQ(r.Answer(2), nullptr);
    EXPECT_EQ(r.Additional(1), nullptr);
    EXPECT_EQ(r.Authority(0), nullptr);
}

TEST(DNSWire, RecordEndingAtMessageEndIsValid) {
    Msg m(0x81, 0x80, 1, 0, 0);
    m.Rec(kPtrToQuestion, kDNSTypeA, 1, Bytes{10, 0, 0, 1});
    DNSMessageReader r(m.b.data(), m.b.size());
    ASSERT_NE(r.Answer(0), nullptr);
    // ReadRecord returns the position behind the record, which for the last one is the message's
    // end: 34 + 2 + 10 + 4 = 50. Asked to read from that end, it returns null.
    EXPECT_EQ(r.ReadRecord(r.AnswerStart()), m.b.data() + m.b.size());
    EXPECT_EQ(r.ReadRecord(m.b.data() + m.b.size()), nullptr);
    // One byte less and the record is cut.
    DNSMessageReader cut(m.b.data(), m.b.size() - 1);
    EXPECT_EQ(cut.Answer(0), nullptr);
}

// The owner bytes are placed last, behind an empty 12-byte header, so that a read too far would
// leave the message. A label of 40 with two bytes left yields those two; the other cases yield an
// empty name.
TEST(DNSWire, HostileNamesEndInsideTheMessage) {
    struct Case {
        const char* what;
        Bytes owner;
        std::string expect;
    } cases[] = {
        {"pointer to itself", Bytes{0xC0, 0}, ""},
        {"pointer past the end", Bytes{0xFF, 0xFF}, ""},
        {"label longer than what is left", Bytes{40, 'a', 'b'}, "ab."},
        {"reserved label kind", Bytes{0x80, 1}, ""},
        {"pointer cut in half", Bytes{0xC0}, ""},
    };
    for (const Case& c : cases) {
        Bytes msg(12, 0);
        size_t at = msg.size();
        msg.insert(msg.end(), c.owner.begin(), c.owner.end());
        // The table's 0 is replaced by the name's own offset, 12, which makes the pointer a loop
        // of one step.
        if (std::string(c.what) == "pointer to itself") msg[at + 1] = uint8_t(at);
        DNSMessageReader r(msg.data(), msg.size());
        char out[256];
        // With the buffer filled, an empty result can only come from a terminator that ExpandName
        // wrote.
        std::memset(out, 'Z', sizeof out);
        size_t n = ExpandName(&r, msg.data() + at, out, sizeof out);
        EXPECT_LE(n, msg.size() - at) << c.what;
        EXPECT_EQ(std::string(out), c.expect) << c.what;
    }
}

TEST(DNSWire, PointerChainsStopAfterFive) {
    // Offsets 12.. hold "a" then pointers, each pointing to the previous one.
    Bytes msg(12, 0);
    // The base name takes 3 bytes and each later entry 4, so entry i sits at 15 + 4 * i. The last
    // is at 43, well within a pointer's low byte.
    msg.insert(msg.end(), {1, 'a', 0});  // at 12
    size_t prev = 12;
    std::vector<size_t> at;
    for (int i = 0; i < 8; i++) {
        at.push_back(msg.size());
        msg.push_back(1);
        msg.push_back(uint8_t('b' + i));
        msg.push_back(0xC0);
        msg.push_back(uint8_t(prev));
        prev = at.back();
    }
    DNSMessageReader r(msg.data(), msg.size());
    char out[256];
    ExpandName(&r, msg.data() + at[3], out, sizeof out);  // 4 pointers: full name
    EXPECT_STREQ(out, "e.d.c.b.a.");
    ExpandName(&r, msg.data() + at[4], out, sizeof out);  // 5 pointers still followed
    EXPECT_STREQ(out, "f.e.d.c.b.a.");
    // From "i" the pointers of i, h, g, f and e are followed; d is still read, but its pointer
    // would be the sixth. The result is 4 because only the label and pointer at the start count: 2
    // + 2 bytes.
    size_t n = ExpandName(&r, msg.data() + at[7], out, sizeof out);  // the sixth is not
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(out, "i.h.g.f.e.d.");
}

TEST(DNSWire, ExpandCutsToBufferAndMeasuresWithoutOne) {
    Msg m(0x81, 0, 0, 0, 0);
    DNSMessageReader r(m.b.data(), m.b.size());
    char small[8];
    // The text is cut to seven characters and a terminator, yet the full wire length of 18 is
    // returned, so a caller can step over the name whatever its buffer holds. A null buffer of
    // size 0 just measures.
    size_t n = ExpandName(&r, m.b.data() + 12, small, sizeof small);
    EXPECT_EQ(n, 18u);
    EXPECT_STREQ(small, "mail.ex");
    EXPECT_EQ(ExpandName(&r, m.b.data() + 12, nullptr, 0), 18u);
}

TEST(DNSWire, TruncatedNeedsTCAndACutAnswerSection) {
    // 0x83 is QR, TC and RD; 0x81 further down is the same without TC. Cutting two bytes leaves
    // half of the address, so the answer cannot be read in either message, but only the one with
    // TC counts as truncated.
    Msg whole(0x83, 0x80, 1, 0, 0);
    whole.Rec(kPtrToQuestion, kDNSTypeA, 1, Bytes{10, 0, 0, 1});
    DNSMessageReader a(whole.b.data(), whole.b.size());
    EXPECT_FALSE(a.Truncated());  // TC set but every answer is there
    DNSMessageReader b(whole.b.data(), whole.b.size() - 2);
    EXPECT_TRUE(b.Truncated());
    Msg noTC(0x81, 0x80, 1, 0, 0);
    noTC.Rec(kPtrToQuestion, kDNSTypeA, 1, Bytes{10, 0, 0, 1});
    DNSMessageReader c(noTC.b.data(), noTC.b.size() - 2);
    EXPECT_FALSE(c.Truncated());
    EXPECT_EQ(c.Answer(0), nullptr);
}

TEST(DNSWire, ShortMessagesGiveNothing) {
    // Five bytes are less than a header, even though the flag bytes are present. RCode gives -1
    // there, because 0 would mean NOERROR.
    uint8_t tiny[5] = {1, 2, 0x81, 0x80, 0};
    DNSMessageReader r(tiny, sizeof tiny);
    EXPECT_EQ(r.ANCount(), 0);
    EXPECT_EQ(r.Answer(0), nullptr);
    EXPECT_EQ(r.RCode(), -1);
    DNSMessageReader empty;
    EXPECT_EQ(empty.Answer(0), nullptr);
    EXPECT_FALSE(empty.Truncated());
}

TEST(DNSWire, TypeNames) {
    struct Case {
        uint32_t type;
        const char* name;
    } cases[] = {{1, "A"},       {2, "NS"},     {5, "CNAME"}, {6, "SOA"},   {12, "PTR"},   {15, "MX"},
                 {16, "TXT"},    {28, "AAAA"},  {33, "SRV"},  {41, "OPT"},  {52, "52"},    {54, "54"},
                 {55, "HIP"},    {57, "RKEY"}, {58, "TALINK"},  {59, "59"},   {0, "0"},     {99, "SPF"},   {100, "UINFO"},
                 {103, "UNSPEC"}, {104, "104"}, {249, "TKEY"}, {250, "TSIG"}, {255, "*"},  {256, "256"},
                 {32768, "TA"},  {32769, "DLV"}, {65535, "65535"}};
    // A type without a name in the table comes back as its decimal number, as with 52 or 65535.
    for (const Case& c : cases) EXPECT_STREQ(DNSTypeName(c.type), c.name) << c.type;
}

TEST(DNSWire, Durations) {
    struct Case {
        uint32_t secs;
        const char* text;
    } cases[] = {{0, "0 secs"},
                 {1, "1 sec"},
                 {90, "1 min 30 secs"},
                 {3600, "1 hour"},
                 {7200, "2 hours"},
                 {86400, "1 day"},
                 {604800 + 86400 + 3600 + 60 + 1, "1 week 1 day 1 hour 1 min 1 sec"},
                 {4294967295u, "7101 weeks 3 days 6 hours 28 mins 15 secs"}};
    // Units that are zero are left out, except that 0 itself prints "0 secs", and each unit takes
    // its own singular or plural. The largest value: 7101 weeks leave 282495 seconds, which are 3
    // days, 6 hours, 28 minutes and 15 seconds.
    for (const Case& c : cases) EXPECT_STREQ(FormatDuration(c.secs), c.text) << c.secs;
}

TEST(DNSWire, StripTrailingDotRemovesOne) {
    char a[] = "example.com.";
    StripTrailingDot(a);
    EXPECT_STREQ(a, "example.com");
    char b[] = "example.com";
    StripTrailingDot(b);
    EXPECT_STREQ(b, "example.com");
    // An empty string has no last character to look at and must stay as it is.
    char c[] = "";
    StripTrailingDot(c);
    EXPECT_STREQ(c, "");
}

// The log sink in Printed captures nothing, so it reaches its lines through this static list.
// Printed returns a copy, which the clearing at its next call does not touch.
std::vector<std::string>& Lines() {
    static std::vector<std::string> l;
    return l;
}

// The debug print of a request, line by line; the log level is put back afterwards.
std::vector<std::string> Printed(const DNSRequest& r) {
    int saved = gLogModules[kLogResolver].level;
    gLogModules[kLogResolver].level = 6;
    Lines().clear();
    DNSSetLogSink([](int, const char* line) { Lines().push_back(line); });
    // SendRequest writes the debug print; the request needs only its message and length filled in
    // for this.
    SendRequest(&r);
    DNSSetLogSink(nullptr);
    gLogModules[kLogResolver].level = saved;
    return Lines();
}

TEST(DNSWire, DebugPrintOfAnAnswer) {
    Msg m(0x85, 0x80, 1, 1, 2);  // QR, AA, RD; RA
    Bytes mx = {0, 10};
    Bytes ex = Name({"mx1", "example", "com"});
    mx.insert(mx.end(), ex.begin(), ex.end());
    m.Rec(kPtrToQuestion, kDNSTypeMX, 3600, mx);
    Bytes soa = Name({"ns", "example", "com"});
    Bytes mbox = Name({"host", "example", "com"});
    soa.insert(soa.end(), mbox.begin(), mbox.end());
    // The five numbers after the two SOA names, in wire order: serial, refresh, retry, expire,
    // default TTL. With names of 16 and 18 bytes the data is 54 bytes long, the dlen expected
    // below.
    for (uint32_t v : {2024010101u, 7200u, 900u, 1209600u, 90u}) Put32(soa, v);
    m.Rec(kPtrToQuestion, kDNSTypeSOA, 60, soa);
    m.Rec(Name({"mx1", "example", "com"}), kDNSTypeAAAA, 300,
          Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    m.Rec(Name({"mx1", "example", "com"}), kDNSTypeTXT, 300, Bytes{2, 'h', 'i'});
    DNSRequest r{};
    std::memcpy(r.message, m.b.data(), m.b.size());
    r.length = m.b.size();
    std::vector<std::string> got = Printed(r);
    uint16_t raw;
    // The print shows the id as the raw 16 bits in host order, so the expected text is formed the
    // same way: 0x12, 0x34 reads as 13330 on a little-endian machine.
    std::memcpy(&raw, m.b.data(), 2);
    std::vector<std::string> expect = {
        "Got answer (" + std::to_string(m.b.size()) + " bytes)",
        "    HEADER:",
        "        opcode = QUERY, id = " + std::to_string(raw) + ", rcode = NOERROR",
        "        header flags: response, want recursion, auth. answer, recursion avail.",
        "        questions = 1, answers = 1, authority records = 1,  additional = 2",
        "    QUESTIONS:",
        "        mail.example.com, type = MX, class = IN",
        "    ANSWERS:",
        "    ->  mail.example.com",
        "        type = MX, class = IN, dlen = 19",
        "        MX preference = 10, mail exchanger = mx1.example.com",
        "        ttl = 3600 (1 hour)",
        "    AUTHORITY RECORDS:",
        "    ->  mail.example.com",
        "        type = SOA, class = IN, dlen = 54",
        "        primary name server = ns.example.com",
        "        responsible mail addr = host.example.com",
        "        serial  = 2024010101",
        "        refresh = 7200 (2 hours)",
        "        retry   = 900 (15 mins)",
        "        expire  = 1209600 (2 weeks)",
        "        default TTL = 90 (1 min 30 secs)",
        "        ttl = 60 (1 min)",
        "    ADDITIONAL RECORDS:",
        "    ->  mx1.example.com",
        "        type = AAAA, class = IN, dlen = 16",
        "        IPv6 address = 2001:db8::1",
        "        ttl = 300 (5 mins)",
        "    ->  mx1.example.com",
        "        type = TXT, class = IN, dlen = 3",
        "        DON'T DO TXT",
    };
    EXPECT_EQ(got, expect);
    // A cut message reports the record it expected.
    r.length -= 4;
    got = Printed(r);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "*ERROR*: expected additional record 1");
}

TEST(DNSWire, ReverseNames) {
    ZPIPAddr a;
    char out[256];
    IPAddrParse(a, "192.0.2.1");
    DNSReverseName(out, sizeof out, a, false, "IN-ADDR.ARPA");
    EXPECT_STREQ(out, "1.2.0.192.IN-ADDR.ARPA");
    // The flag selects the form with one hex digit per label, lowest first. An IPv4 address is
    // then written as its IPv6-mapped form: c0000201 reversed, four f, then twenty zeros, 32
    // digits in total. The zone is appended as given.
    DNSReverseName(out, sizeof out, a, true, "IP6.ARPA");
    EXPECT_STREQ(out, "1.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA");
    IPAddrParse(a, "2001:db8::567:89ab");
    DNSReverseName(out, sizeof out, a, true, "zone.example");
    EXPECT_STREQ(out, "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.zone.example");
}

}  // namespace
