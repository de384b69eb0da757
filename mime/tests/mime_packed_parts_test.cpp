// TNEF containers and Macintosh files in incoming mail: containers written from the format's
// layout and checked with the tnef tool (its listing and the files it extracts), compressed RTF,
// hostile lengths; AppleSingle and AppleDouble pairs giving one attachment with both forks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "mime/immimein.h"
#include "mime/packed_parts.h"
#include "mime_test_util.h"
#include "mimein_msgrun.h"
#include "mimein_recorder.h"
#include "zp/zp_date.h"

namespace {

using namespace mimeintest;

// Le16 and Le32 put the low byte first, as TNEF stores its numbers: Le16(0x9006) gives 06 90. Be16
// and Be32 put the high byte first, for the Apple headers and for the references in compressed
// RTF.
std::string Le16(uint32_t v) { return std::string{char(v), char(v >> 8)}; }
std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Be16(uint32_t v) { return std::string{char(v >> 8), char(v)}; }
std::string Be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Fills up with NULs to a multiple of four: 10 bytes become 12, while 8 bytes or none stay as they
// are.
std::string Pad4(std::string s) {
    while (s.size() % 4) s += '\0';
    return s;
}

// ---- a TNEF writer after the format's layout ----

std::string Attr(int level, uint16_t id, uint16_t type, const std::string& data) {
    // The checksum is the plain sum of the data bytes, cut to 16 bits; "PDF" gives 50 + 44 + 46 =
    // DA in hex. The bytes are taken as unsigned, or those from 0x80 up would be subtracted on
    // platforms where char is signed.
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    // The length field counts the data alone, without the nine bytes before it or the two of the
    // checksum after it.
    return std::string(1, char(level)) + Le16(id) + Le16(type) + Le32(uint32_t(data.size())) + data + Le16(sum & 0xFFFF);
}
// Seven 16-bit words, 14 bytes in all; the last one is the same for every date.
std::string Date(int y, int mo, int d, int h, int mi, int s) {
    return Le16(y) + Le16(mo) + Le16(d) + Le16(h) + Le16(mi) + Le16(s) + Le16(2);
}
// Tag, number of values, length, value. The length includes the NUL that callers append but not
// the padding: "notes.txt" with its NUL is written with length 10 and takes up 12 bytes. A reader
// has to skip the padding to find the next property.
std::string StringProp(uint32_t tag, const std::string& value) {
    return Le32(tag) + Le32(1) + Le32(uint32_t(value.size())) + Pad4(value);
}
std::string Props(const std::vector<std::string>& props) {
    std::string s = Le32(uint32_t(props.size()));
    for (const std::string& p : props) s += p;
    return s;
}

// Uses the polynomial of the usual CRC-32 but starts at 0 and does not invert the result, so a
// library's crc32 would give a different number for the same bytes.
uint32_t RTFCRC(const std::string& data) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0;
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Compressed RTF: a reference to the first 15 bytes of the initial dictionary, the literals, and
// the end marker (a reference to the write position).
std::string CompressRTF(const std::string& literals) {
    // A token is either a literal byte or a 16-bit reference with the dictionary offset in the
    // upper 12 bits and the length less 2 in the lower 4.
    struct Token {
        bool ref;
        uint16_t value;
    };
    // Offset 0 and length 15 give the value 0x000D. Those 15 bytes of the dictionary are
    // "{\rtf1\ansi\mac", which is why the callers pass RTF without this opening.
    std::vector<Token> tokens{{true, uint16_t(0 << 4 | (15 - 2))}};
    // The initial dictionary fills 207 bytes and the 15 copied ones are appended to it, so the
    // first literal goes to position 222. The count has to stay exact, because the end marker is
    // recognised by it.
    uint32_t write = 207 + 15;
    for (unsigned char c : literals) {
        tokens.push_back({false, c});
        write++;
    }
    // The dictionary is a ring of 4096 bytes, hence the mask. After seven literals the position is
    // 229, and the marker is 229 << 4 = 0x0E50.
    tokens.push_back({true, uint16_t((write & 4095) << 4)});
    std::string data;
    // Tokens go in groups of eight behind a control byte whose bits, lowest first, are set for
    // references. Seven literals between the two references make nine tokens: a first group with
    // control byte 01, then a second one, also 01, with just the end marker.
    for (size_t i = 0; i < tokens.size(); i += 8) {
        uint8_t control = 0;
        std::string body;
        for (size_t k = 0; k < 8 && i + k < tokens.size(); k++) {
            const Token& t = tokens[i + k];
            if (t.ref) {
                control |= uint8_t(1 << k);
                body += Be16(t.value);
            } else {
                body += char(t.value);
            }
        }
        data += char(control) + body;
    }
    // The compressed size leaves out its own four bytes, so it is the data plus the 12 header
    // bytes after it. The raw size counts the 15 bytes from the dictionary as well as the
    // literals. The signature reads "LZFu" in the stream, and the CRC covers the data alone.
    return Le32(uint32_t(data.size() + 12)) + Le32(uint32_t(15 + literals.size())) + Le32(0x75465A4C) +
           Le32(RTFCRC(data)) + data;
}

// An empty short name or MIME type leaves its attribute or property out of the container; the long
// name is written in any case.
struct TnefFile {
    std::string shortName, longName, mime, data;
};

std::string MakeTnef(const std::vector<TnefFile>& files, const std::string& rtfLiterals) {
    // The signature, followed by a 16-bit key that serves as an id of the container.
    std::string t = Le32(0x223E9F78) + Le16(1);
    t += Attr(1, 0x9006, 8, Le32(0x10000));
    // The 24 bytes are the 23 characters of the class name and its NUL, so the length has to be
    // given explicitly.
    t += Attr(1, 0x8008, 7, std::string("IPM.Microsoft Mail.Note\0", 24));
    for (const TnefFile& f : files) {
        // This attribute opens a new attachment; the level 2 attributes after it belong to that
        // file until the next one.
        t += Attr(2, 0x9002, 6, std::string("\1\0\0\0\xff\xff\xff\xff\0\0\0\0\0\0", 14));
        if (!f.shortName.empty()) t += Attr(2, 0x8010, 1, f.shortName + '\0');
        t += Attr(2, 0x8012, 3, Date(2026, 12, 1, 10, 20, 30));
        t += Attr(2, 0x8013, 3, Date(2026, 12, 2, 11, 21, 31));
        t += Attr(2, 0x800F, 6, f.data);
        // The long name is written behind the file's data, so a reader learns it only after the
        // data has gone by.
        std::vector<std::string> props{StringProp(0x3707001E, f.longName + '\0')};
        if (!f.mime.empty()) props.push_back(StringProp(0x370E001E, f.mime + '\0'));
        t += Attr(2, 0x9005, 6, Props(props));
    }
    if (!rtfLiterals.empty()) {
        std::string rtf = CompressRTF(rtfLiterals);
        // The compressed RTF is a binary property with a single value. Its length is that of the
        // stream before padding.
        t += Attr(1, 0x9003, 6, Le32(1) + Le32(0x10090102) + Le32(1) + Le32(uint32_t(rtf.size())) + Pad4(rtf));
    }
    return t;
}

// Puts the body, as base64 lines of 76 characters, in the second part of a mixed message. The type
// may carry parameters such as a name. The first part is plain text and becomes the body, so it
// adds no attachment to the counts in the tests.
std::string Message(const std::string& type, const std::string& body) {
    std::string b64 = Base64Of(body), wrapped;
    for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    return "From: a@example.org\r\nSubject: packed\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: " +
           type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + wrapped + "--b--\r\n";
}

struct Stored {
    std::vector<std::string> names;
    std::vector<std::string> data;
};
// Runs a message through the whole decoder. Names and data are matched by index: data[i] is the
// data fork of names[i].
Stored Decode(const std::string& message) {
    MsgRun run;
    run.Feed(message);
    Stored s;
    s.names = run.AttachmentNames();
    for (size_t i = 0; i < s.names.size(); i++) s.data.push_back(run.Fork(i));
    return s;
}

// A file that cannot be opened gives an empty string, so comparing it with non-empty data fails
// the test.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The tnef tool has to be installed. It reads the container first, which checks the writer above
// independently, and its extracted files then serve as the expected data for the decoder.
TEST(TNEF, AttachmentsMatchWhatTheTnefToolExtracts) {
    std::string pdf;
    for (int i = 0; i < 3000; i++) pdf += char(i * 31 + 7);
    const std::vector<TnefFile> files = {
        {"REPORT~1.PDF", "Quarterly report.pdf", "application/pdf", pdf},
        {"", "notes.txt", "", "second\r\nfile"},
    };
    const std::string rtf = "\\f0 Hello {\\b world}}";
    const std::string tnef = MakeTnef(files, rtf);
    TempDir dir;
    dir.File("winmail.dat", tnef);
    int st = 0;
    std::string list = RunCommand("tnef --list -f '" + dir.path + "/winmail.dat' 2>&1", &st);
    ASSERT_EQ(st, 0) << list;
    EXPECT_NE(list.find("Quarterly report.pdf"), std::string::npos) << list;
    EXPECT_NE(list.find("notes.txt"), std::string::npos) << list;
    mkdir((dir.path + "/out").c_str(), 0700);
    // With these options the tool also writes the message body, in its RTF form, to message.rtf
    // beside the files.
    std::string log = RunCommand("tnef -C '" + dir.path + "/out' --save-body --body-pref=R -f '" + dir.path +
                                     "/winmail.dat' 2>&1",
                                 &st);
    ASSERT_EQ(st, 0) << log;

    Stored s = Decode(Message("application/ms-tnef; name=winmail.dat", tnef));
    // The short title names the first file; the second has only its long name.
    ASSERT_EQ(s.names.size(), 4u) << testing::PrintToString(s.names);
    EXPECT_EQ(s.names[0], "REPORT~1.PDF");
    EXPECT_EQ(s.names[1], "notes.txt");
    EXPECT_EQ(s.names[2], "message.rtf");
    EXPECT_EQ(s.names[3], "winmail.dat");
    // The tool names the first file by its long title and the decoder by the short one, so the
    // same bytes are compared under two names.
    EXPECT_EQ(s.data[0], ReadFileBytes(dir.path + "/out/Quarterly report.pdf"));
    EXPECT_EQ(s.data[1], ReadFileBytes(dir.path + "/out/notes.txt"));
    EXPECT_EQ(s.data[2], ReadFileBytes(dir.path + "/out/message.rtf"));
    EXPECT_EQ(s.data[2], "{\\rtf1\\ansi\\mac" + rtf);
    // The container itself is kept unchanged as the last attachment, behind the files taken out of
    // it.
    EXPECT_EQ(s.data[3], tnef);
}

TEST(TNEF, FileRecordsCarryTypeAndDates) {
    RecIn d;
    tContentHeaders h;
    ASSERT_EQ(h.AddHeaderLine("Content-Type: application/ms-tnef"), 0);
    // The null line ends the headers; it comes before the part decoder is given them.
    ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
    CMPDMsTNEF part(1);
    part.IMIMEPartDecoder(&d, &h);
    const std::string tnef = MakeTnef({{"a.pdf", "a.pdf", "", "PDF"}, {"b.bin", "b.bin", "", "BIN"}}, "");
    // In the pieces of base64 lines.
    for (size_t i = 0; i < tnef.size(); i += 57) part.Decoder(tnef.data() + i, std::min<size_t>(57, tnef.size() - i));
    // Null data ends the part; the attachments are checked after this call.
    part.Decoder(nullptr, 0);
    ASSERT_EQ(d.attachments.size(), 3u);
    ZPDateTimeRec created{2026, 12, 1, 10, 20, 30, 0}, modified{2026, 12, 2, 11, 21, 31, 0};
    ZPSeconds c = 0, m = 0;
    ASSERT_TRUE(ZPDateToSeconds(&created, &c));
    ASSERT_TRUE(ZPDateToSeconds(&modified, &m));
    for (int i = 0; i < 2; i++) {
        // The record is packed: its fields are read by value.
        EXPECT_EQ(uint32_t(d.attachments[i].info.created), uint32_t(c)) << i;
        EXPECT_EQ(uint32_t(d.attachments[i].info.modified), uint32_t(m)) << i;
        // Both forks are closed exactly once, the resource fork too, although these files have no
        // data for it.
        EXPECT_EQ(d.attachments[i].dataEnds, 1);
        EXPECT_EQ(d.attachments[i].resEnds, 1);
    }
    EXPECT_EQ(d.attachments[0].data, "PDF");
    EXPECT_EQ(d.attachments[1].data, "BIN");
    EXPECT_EQ(d.attachments[2].name, "winmail.dat");
}

// Lengths read from the stream never reach past the part, whatever they claim.
TEST(TNEF, HostileLengthsStayInsideThePart) {
    struct Case {
        const char* what;
        std::string tnef;
        size_t attachments;  // the raw copy included
    } cases[] = {
        {"not TNEF", "plain bytes, not a container", 1},
        {"short", std::string("\x78\x9f\x3e", 3), 1},
        {"data of 4 GB", Le32(0x223E9F78) + Le16(1) + std::string("\2\x0f\x80\x06\0", 5) + Le32(0xFFFFFFFF) + "abc", 1},
        {"title of 4 GB", Le32(0x223E9F78) + Le16(1) + std::string("\2\x10\x80\x01\0", 5) + Le32(0xFFFFFFF0) + "abc", 1},
        {"props with a count of 4 G and no bodies",
         Le32(0x223E9F78) + Le16(1) + Attr(2, 0x9005, 6, Le32(0xFFFFFFFF) + Le32(0x3707001E) + Le32(0xFFFFFFFF)), 2},
        {"named property with 4 G names",
         Le32(0x223E9F78) + Le16(1) + Attr(2, 0x9005, 6, Le32(1) + Le32(0x8001001E) + std::string(16, 'g') + Le32(0xFFFFFFFF) + Le32(8)),
         2},
        {"RTF raw size of 4 GB",
         Le32(0x223E9F78) + Le16(1) +
             Attr(1, 0x9003, 6, Le32(1) + Le32(0x10090102) + Le32(1) + Le32(20) + Le32(8) + Le32(0xFFFFFFFF) + Le32(0x75465A4C) + Le32(0) + std::string("\xff\x00\x10\x00\x20\x00\x30\x00", 8)),
         2},
        {"RTF referring forward",
         Le32(0x223E9F78) + Le16(1) +
             Attr(1, 0x9003, 6, Le32(1) + Le32(0x10090102) + Le32(1) + Le32(24) + Le32(20) + Le32(40) + Le32(0x75465A4C) + Le32(0) + std::string("\x03\xff\xf0\xee\xe0\x41\x42\x43\x44", 8) + "xxxx"),
         2},
        {"multi-valued property stops the stream",
         Le32(0x223E9F78) + Le16(1) + Attr(2, 0x9005, 6, Le32(2) + Le32(0x37071003) + Le32(1) + Le32(0x3707001E) + Le32(1) + Le32(4) + "x.y\0"), 2},
    };
    // One expected attachment means that nothing but the raw copy came out; two mean that a file
    // or the RTF body was stored as well, even though its lengths were false.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecIn d;
        tContentHeaders h;
        ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
        CMPDMsTNEF part(1);
        part.IMIMEPartDecoder(&d, &h);
        part.Decoder(c.tnef.data(), c.tnef.size());
        part.Decoder(nullptr, 0);
        ASSERT_EQ(d.attachments.size(), c.attachments);
        EXPECT_EQ(d.attachments.back().name, "winmail.dat");
        // Whatever the parser made of the stream, the raw copy must be complete and come last.
        EXPECT_EQ(d.attachments.back().data, c.tnef);
        // The best an input can do is a control byte with eight references: 17 bytes that expand
        // to 8 times 17, or 136, as a length is at most 15 + 2. That is a factor of 8, so 9 leaves
        // some room, and a claimed raw size of 4 GB has no effect on it.
        if (c.attachments == 2 && d.attachments[0].name == "message.rtf") {
            // The output holds at most what the input could expand to, and the forward
            // references read only zero bytes of the dictionary.
            EXPECT_LE(d.attachments[0].data.size(), 9 * c.tnef.size() + 16);
        }
    }
}

TEST(TNEF, CompressedRTFKinds) {
    std::string text;
    // Stored ("MELA"): the bytes after the header, at most the raw size, up to a NUL.
    std::string mela = Le32(12 + 8) + Le32(5) + Le32(0x414C454D) + Le32(0) + "ABCDEFGH";
    ASSERT_TRUE(DecompressRTF(reinterpret_cast<const uint8_t*>(mela.data()), mela.size(), 1000, &text));
    // The raw size of 5 cuts the eight stored bytes to "ABCDE".
    EXPECT_EQ(text, "ABCDE");
    std::string lz = CompressRTF("{\\b x}}");
    ASSERT_TRUE(DecompressRTF(reinterpret_cast<const uint8_t*>(lz.data()), lz.size(), 1000, &text));
    EXPECT_EQ(text, "{\\rtf1\\ansi\\mac{\\b x}}");
    // The raw size bound cuts the output.
    ASSERT_TRUE(DecompressRTF(reinterpret_cast<const uint8_t*>(lz.data()), lz.size(), 4, &text));
    // Here the caller's limit of 4 is what cuts, and the call still succeeds with a shortened
    // text.
    EXPECT_EQ(text, "{\\rt");
    // A signature that is neither of the two known kinds is refused, and so are 15 bytes, one
    // fewer than the header needs.
    std::string other = Le32(20) + Le32(5) + Le32(0x12345678) + Le32(0) + "ABCD";
    EXPECT_FALSE(DecompressRTF(reinterpret_cast<const uint8_t*>(other.data()), other.size(), 1000, &text));
    EXPECT_FALSE(DecompressRTF(reinterpret_cast<const uint8_t*>(lz.data()), 15, 1000, &text));
}

// ---- AppleSingle and AppleDouble ----

struct AppleEntry {
    uint32_t id;
    std::string data;
};

// Entries laid out one after the other in the given order behind the descriptors.
std::string MakeApple(uint32_t magic, const std::vector<AppleEntry>& entries, uint32_t version = 0x00020000) {
    // Magic, version, 16 filler bytes and a 16-bit count make 26 bytes; a descriptor of 12 bytes
    // per entry follows.
    std::string head = Be32(magic) + Be32(version) + std::string(16, '\0') + Be16(uint32_t(entries.size()));
    // Offsets count from the start of the file, so the first entry lies right behind the
    // descriptors: with two entries at 26 + 24 = 50. The next one follows without a gap.
    uint32_t offset = uint32_t(26 + 12 * entries.size());
    std::string body;
    for (const AppleEntry& e : entries) {
        head += Be32(e.id) + Be32(offset) + Be32(uint32_t(e.data.size()));
        offset += uint32_t(e.data.size());
        body += e.data;
    }
    return head + body;
}

// Gives the 32 bytes of a Finder entry: type, creator, flags and 22 zero bytes. Four bytes are
// read from both strings, so neither may be shorter.
std::string FinderInfo(const char* type, const char* creator, uint16_t flags) {
    return std::string(type, 4) + std::string(creator, 4) + Be16(flags) + std::string(22, '\0');
}

TEST(AppleFile, AppleSingleGivesOneAttachmentWithBothForks) {
    std::string data(5000, 'd'), res(700, 'r');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13);
    // The entry ids are 9 for Finder info, 3 for the name, 8 for the dates, 2 for the resource
    // fork and 1 for the data fork. The data fork comes last here, so the decoder has to go by the
    // descriptors and not expect it first.
    const std::string file = MakeApple(0x00051600, {{9, FinderInfo("TEXT", "ttxt", 0x0100)},
                                                    {3, "Read Me First"},
                                                    {8, Be32(1000) + Be32(2000) + Be32(0) + Be32(0)},
                                                    {2, res},
                                                    {1, data}});
    RecIn d;
    tContentHeaders h;
    ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
    d.MsgInfo.CharSet = 10000;
    CMPDAppAppleFile part(1);
    part.IMIMEPartDecoder(&d, &h);
    for (size_t i = 0; i < file.size(); i += 57) part.Decoder(file.data() + i, std::min<size_t>(57, file.size() - i));
    part.Decoder(nullptr, 0);
    ASSERT_EQ(d.attachments.size(), 1u);
    const RecordedAttachment& a = d.attachments[0];
    EXPECT_EQ(a.name, "Read Me First");
    EXPECT_EQ(a.data, data);
    EXPECT_EQ(a.res, res);
    EXPECT_EQ(a.dataEnds, 1);
    EXPECT_EQ(a.resEnds, 1);
    // The record is packed: its fields are read by value.
    EXPECT_EQ(uint32_t(a.info.fileType), 0x54455854u);
    // The four characters "ttxt" read as one big-endian number.
    EXPECT_EQ(uint32_t(a.info.creator), 0x74747874u);
    EXPECT_EQ(int(a.info.finderFlags), 0x0100);
    // AppleSingle dates count seconds from the start of 2000, the record's from the start of 1904.
    // The 96 years between them, 24 of them leap years, have 35,064 days, or 3,029,529,600
    // seconds.
    EXPECT_EQ(uint32_t(a.info.created), 1000u + 3029529600u);
    EXPECT_EQ(uint32_t(a.info.modified), 2000u + 3029529600u);
    EXPECT_EQ(uint32_t(a.info.dataLength), 5000u);
    EXPECT_EQ(uint32_t(a.info.resourceLength), 700u);
}

// Bytes that are no AppleSingle file of version 2 are kept whole as a plain attachment. A file
// with the right header but entries that overlap or lie over the descriptors gives no attachment,
// and neither does one without a fork.
TEST(AppleFile, BadStreamsTable) {
    struct Case {
        const char* what;
        std::string file;
        size_t attachments;
        std::string data;  // of the single attachment, when there is one
    } cases[] = {
        {"plain file", "just some plain text of a file that is not AppleSingle", 1,
         "just some plain text of a file that is not AppleSingle"},
        {"short plain file", "tiny", 1, "tiny"},
        {"version 1", MakeApple(0x00051600, {{1, "abc"}}, 0x00010000), 1, MakeApple(0x00051600, {{1, "abc"}}, 0x00010000)},
        {"overlapping entries",
         Be32(0x00051600) + Be32(0x00020000) + std::string(16, '\0') + Be16(2) + Be32(1) + Be32(50) + Be32(20) +
             Be32(2) + Be32(60) + Be32(20) + std::string(40, 'x'),
         0, ""},
        {"entry over the descriptors",
         Be32(0x00051600) + Be32(0x00020000) + std::string(16, '\0') + Be16(1) + Be32(1) + Be32(0) + Be32(10), 0, ""},
        {"offset plus length past 4 GB",
         Be32(0x00051600) + Be32(0x00020000) + std::string(16, '\0') + Be16(2) + Be32(1) + Be32(50) + Be32(0xFFFFFFF0) +
             Be32(2) + Be32(60) + Be32(4) + std::string(40, 'x'),
         0, ""},
        {"finder info only", MakeApple(0x00051607, {{9, FinderInfo("TEXT", "ttxt", 0)}}), 0, ""},
        {"cut inside the data fork", MakeApple(0x00051600, {{1, std::string(100, 'q')}}).substr(0, 26 + 12 + 40), 1,
         std::string(40, 'q')},
    };
    // The 4 GB case is about wraparound: 50 + 0xFFFFFFF0 in 32 bits is 34, which would seem to end
    // before the second entry at 60. In the overlapping case the first entry ends at 70, past the
    // start of the second at 60.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecIn d;
        tContentHeaders h;
        ASSERT_EQ(h.AddHeaderLine("Content-Type: application/applefile; name=f.bin"), 0);
        ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
        CMPDAppAppleFile part(1);
        part.IMIMEPartDecoder(&d, &h);
        part.Decoder(c.file.data(), c.file.size());
        part.Decoder(nullptr, 0);
        ASSERT_EQ(d.attachments.size(), c.attachments);
        if (c.attachments) {
            EXPECT_EQ(d.attachments[0].data, c.data);
            EXPECT_EQ(d.attachments[0].dataEnds, 1);
        }
        // The file is cut after 40 of the 100 bytes its descriptor promises. Those 40 are kept,
        // the fork is still closed, and the warning names the 60 that did not arrive.
        if (std::string(c.what) == "cut inside the data fork")
            EXPECT_NE(d.Warnings().find("premature end of data (60 bytes)"), std::string::npos) << d.Warnings();
    }
}

TEST(AppleFile, AppleDoublePairFillsOneAttachment) {
    std::string res(300, 'R'), data = "the data fork of the file";
    // The first part of the pair has the magic of an AppleDouble header, 0x00051607, and carries
    // the name, the Finder info and the resource fork. The data fork comes as a part of its own.
    const std::string header = MakeApple(0x00051607, {{3, "Pair"}, {9, FinderInfo("APPL", "EVIL", 0x2000)}, {2, res}});
    const std::string msg =
        "From: a@example.org\r\nSubject: pair\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/appledouble; boundary=ad; x-mac-type=54455854; x-mac-creator=74747874\r\n\r\n"
        "--ad\r\nContent-Type: application/applefile; name=Pair\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        Base64Of(header) + "\r\n--ad\r\nContent-Type: application/octet-stream; name=Pair\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" +
        Base64Of(data) + "\r\n--ad--\r\n";
    MsgRun run;
    run.Feed(msg);
    // Both parts are named Pair, yet one attachment must result: the second part adds its data to
    // the attachment begun by the first.
    ASSERT_EQ(run.AttachmentNames(), (std::vector<std::string>{"Pair"}));
    EXPECT_EQ(run.Fork(0), data);
    // The resource fork is looked up under the object of that same attachment, so both forks are
    // shown to belong to one file.
    EXPECT_EQ(run.conn.Stream(13, run.dec.attachmentObjects[0]), res);
}

}  // namespace
