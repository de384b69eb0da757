// The attachment byte-stream encoders (BinHex, line-end normalising, uuencode) and the body-part
// encoders for ordinary files, checked against independent decoders and Debian's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mime/bodypart.h"
#include "mime/bytestreams.h"
#include "mime_test_util.h"

namespace {

const char kHqx[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

// The 6-bit characters of BinHex lines back into the run-length coded bytes (an independent
// reading: the table lookup and bit regrouping only).
std::vector<uint8_t> HqxBits(const std::vector<std::string>& lines) {
    std::string chars;
    bool in = false;
    for (const std::string& l : lines) {
        for (char c : l) {
            if (c == ':') {
                in = !in;
                continue;
            }
            if (in) chars.push_back(c);
        }
    }
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : chars) {
        const char* p = strchr(kHqx, c);
        EXPECT_NE(p, nullptr) << c;
        if (!p) break;
        acc = (acc << 6) | uint32_t(p - kHqx);
        bits += 6;
        if (bits >= 8) {
            out.push_back(uint8_t(acc >> (bits - 8)));
            bits -= 8;
        }
    }
    return out;
}

// Run-length decoding of BinHex: 0x90 n repeats the previous byte to n in all; 0x90 0 is 0x90.
std::vector<uint8_t> Unrle(const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != 0x90) {
            out.push_back(in[i]);
            continue;
        }
        if (++i >= in.size()) break;
        if (in[i] == 0) {
            out.push_back(0x90);
        } else {
            uint8_t prev = out.empty() ? 0 : out.back();
            for (int k = 1; k < in[i]; k++) out.push_back(prev);
        }
    }
    return out;
}

std::vector<std::string> BinHex(const std::vector<std::vector<uint8_t>>& chunks) {
    LineSink sink;
    CBSBinHexEncode e;
    e.Init(&sink);
    for (const auto& c : chunks) EXPECT_EQ(e.Write(c.data(), c.size()), 0);
    EXPECT_EQ(e.Write(nullptr, 0), 0);
    return sink.lines;
}

TEST(BinHexStream, RunLengthBytesForEdgeCases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        std::vector<uint8_t> rle;
    };
    std::vector<uint8_t> three00(300, 'A');
    const std::vector<Case> cases = {
        {"six equal bytes", {'x', 'x', 'x', 'x', 'x', 'x'}, {'x', 0x90, 6}},
        {"six equal then other", {'x', 'x', 'x', 'x', 'x', 'x', 'y'}, {'x', 0x90, 6, 'y'}},
        {"two equal", {'a', 'a'}, {'a', 'a'}},
        {"one marker", {0x90}, {0x90, 0}},
        {"two markers", {0x90, 0x90}, {0x90, 0, 0x90, 0}},
        {"300 equal", three00, {'A', 0x90, 0xFF, 'A', 0x90, 0x2D}},
        // No byte precedes the stream: leading zeros are data.
        {"leading zero", {0, 'b'}, {0, 'b'}},
        {"leading zeros", {0, 0, 0, 'b'}, {0, 0x90, 3, 'b'}},
        {"zeros only", {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = BinHex({c.in});
        ASSERT_GE(lines.size(), 3u) << c.what;
        std::vector<uint8_t> bits = HqxBits(lines);
        // The last character may carry padding bits of a partial group.
        ASSERT_GE(bits.size(), c.rle.size()) << c.what;
        bits.resize(c.rle.size());
        EXPECT_EQ(bits, c.rle) << c.what;
        EXPECT_EQ(Unrle(c.rle), c.in) << c.what;
    }
}

TEST(BinHexStream, EmptyStreamAndLineShape) {
    std::vector<std::string> empty = BinHex({});
    EXPECT_EQ(empty, (std::vector<std::string>{"(This file must be converted with BinHex 4.0)", "", "::"}));

    std::mt19937 rng(7);
    std::vector<uint8_t> data(5000);
    for (auto& b : data) b = uint8_t(rng());
    // Fed in uneven chunks: the coding does not depend on the chunking.
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t off = 0; off < data.size();) {
        size_t n = std::min<size_t>(data.size() - off, 1 + rng() % 700);
        chunks.emplace_back(data.begin() + long(off), data.begin() + long(off + n));
        off += n;
    }
    std::vector<std::string> lines = BinHex(chunks);
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[2][0], ':');
    for (size_t i = 2; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_EQ(lines.back().back(), ':');
    EXPECT_LE(lines.back().size(), 64u);
    EXPECT_EQ(Unrle(HqxBits(lines)).size() >= data.size(), true);
    std::vector<uint8_t> back = Unrle(HqxBits(lines));
    back.resize(data.size());
    EXPECT_EQ(back, data);
}

TEST(BinHexStream, SinkErrorStopsAndIsReturned) {
    LineSink sink;
    sink.failAfter = 2;  // the introduction and the empty line pass, the first data line fails
    CBSBinHexEncode e;
    e.Init(&sink);
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
    EXPECT_EQ(e.Write(data.data(), data.size()), 7155);
    EXPECT_EQ(sink.lines.size(), 2u);
}

// A complete BinHex 4.0 file (header, forks, CRCs) round the stream encoder, decoded by hexbin.
uint16_t Crc(const std::vector<uint8_t>& d) {
    uint32_t crc = 0;
    auto step = [&](uint8_t b) {
        for (int i = 0; i < 8; i++) {
            bool top = crc & 0x8000;
            crc = ((crc << 1) | ((b >> (7 - i)) & 1)) & 0xFFFF;
            if (top) crc ^= 0x1021;
        }
    };
    for (uint8_t b : d) step(b);
    step(0);
    step(0);
    return uint16_t(crc);
}

TEST(BinHexStream, HexbinDecodesAFileWrittenThroughTheEncoder) {
    if (system("command -v hexbin >/dev/null 2>&1") != 0) GTEST_SKIP() << "hexbin (macutils) not installed";
    std::mt19937 rng(11);
    std::vector<uint8_t> dataFork(3000);
    for (size_t i = 0; i < dataFork.size(); i++) dataFork[i] = i < 400 ? 0 : uint8_t(rng() % 3 == 0 ? 0x90 : rng());
    auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
    };
    std::vector<uint8_t> head;
    const std::string name = "zeros.bin";
    head.push_back(uint8_t(name.size()));
    head.insert(head.end(), name.begin(), name.end());
    head.push_back(0);
    be32(head, 0x42494E41);  // type
    be32(head, 0x74657374);  // creator
    head.push_back(0);
    head.push_back(0);
    be32(head, uint32_t(dataFork.size()));
    be32(head, 0);
    std::vector<uint8_t> file = head;
    uint16_t c = Crc(head);
    file.push_back(uint8_t(c >> 8));
    file.push_back(uint8_t(c));
    file.insert(file.end(), dataFork.begin(), dataFork.end());
    c = Crc(dataFork);
    file.push_back(uint8_t(c >> 8));
    file.push_back(uint8_t(c));
    c = Crc({});
    file.push_back(uint8_t(c >> 8));
    file.push_back(uint8_t(c));

    std::vector<std::string> lines = BinHex({file});
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    TempDir dir;
    dir.File("in.hqx", text);
    int status = 0;
    std::string log = RunCommand("cd '" + dir.path + "' && hexbin -d -n out in.hqx 2>&1 && ls", &status);
    ASSERT_EQ(status, 0) << log;
    std::ifstream f(dir.path + "/out.data", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string(dataFork.begin(), dataFork.end())) << log;
}

TEST(CrLfStream, LineEndsDotsAndLongLines) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"CR at chunk end then LF", {"a\r", "\nb"}, {"a", "b"}},
        {"bare CR inside", {"a\rb"}, {"a", "b"}},
        {"LF only", {"a\nb\n"}, {"a", "b"}},
        {"CR LF inside", {"a\r\nb\r\n"}, {"a", "b"}},
        {"leading dot doubled", {".x\n..y\n"}, {"..x", "...y"}},
        {"empty lines kept", {"a\n\nb"}, {"a", "", "b"}},
        {"long line split", {std::string(300, 'q')}, {std::string(255, 'q'), std::string(45, 'q')}},
        {"CR ends the stream", {"a\r"}, {"a"}},
    };
    for (const Case& c : cases) {
        LineSink sink;
        CBSCrLfEncode e;
        e.Init(&sink);
        for (const std::string& ch : c.chunks) ASSERT_EQ(e.Write(ch.data(), ch.size()), 0) << c.what;
        ASSERT_EQ(e.Write(nullptr, 0), 0) << c.what;
        EXPECT_EQ(sink.lines, c.lines) << c.what;
    }
}

std::vector<std::string> UU(const std::vector<uint8_t>& data) {
    LineSink sink;
    CBSUUEncode e;
    e.Init(&sink);
    EXPECT_EQ(e.Write(data.data(), data.size()), 0);
    EXPECT_EQ(e.Write(nullptr, 0), 0);
    return sink.lines;
}

TEST(UUStream, LineLengthsAndLengthCharacters) {
    std::vector<uint8_t> d45(45, 'a'), d46(46, 'a');
    std::vector<std::string> l45 = UU(d45);
    ASSERT_EQ(l45.size(), 1u);
    EXPECT_EQ(l45[0].size(), 61u);
    EXPECT_EQ(l45[0][0], 'M');
    std::vector<std::string> l46 = UU(d46);
    ASSERT_EQ(l46.size(), 2u);
    EXPECT_EQ(l46[1], std::string("!") + char(32 + ('a' >> 2)) + char(32 + (('a' & 3) << 4)));
    EXPECT_TRUE(UU({}).empty());
    // Zero values are backquotes, never spaces.
    std::vector<std::string> z = UU(std::vector<uint8_t>(3, 0));
    EXPECT_EQ(z, (std::vector<std::string>{"#````"}));
}

TEST(UUStream, LineBeginningWithDotIsStuffed) {
    // 14 bytes left make the length character '.', which mail transport would eat.
    std::vector<uint8_t> d(14, 'z');
    std::vector<std::string> l = UU(d);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].substr(0, 2), "..");
}

TEST(UUStream, UudecodeReadsEveryRemainderLength) {
    if (system("command -v uudecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "uudecode (sharutils) not installed";
    std::mt19937 rng(5);
    TempDir dir;
    for (size_t n : {0u, 1u, 2u, 3u, 14u, 44u, 45u, 46u, 47u, 1000u, 4099u}) {
        std::vector<uint8_t> d(n);
        for (auto& b : d) b = uint8_t(rng());
        LineSink sink;
        CBPUUEncode part(1, 0);
        ASSERT_EQ(part.Open(&sink, nullptr), 0);
        ASSERT_EQ(part.WriteHeaders("f.bin", 65001, nullptr), 0);
        if (n) ASSERT_EQ(part.DataFork(d.data(), d.size()), 0);
        ASSERT_EQ(part.DataFork(nullptr, 0), 0);
        EXPECT_EQ(part.DataFork("x", 1), 7000);
        std::string text;
        bool body = false;
        for (const std::string& l : sink.lines) {
            if (l.rfind("begin ", 0) == 0) body = true;
            // Undo the transport's dot stuffing, as a mail reader receives the lines.
            if (body) text += (l.size() > 1 && l[0] == '.' && l[1] == '.' ? l.substr(1) : l) + "\n";
        }
        text.replace(0, text.find('\n'), "begin 644 out.bin");
        dir.File("in.uu", text);
        int status = 0;
        RunCommand("cd '" + dir.path + "' && rm -f out.bin && uudecode in.uu 2>&1", &status);
        ASSERT_EQ(status, 0) << n;
        std::ifstream f(dir.path + "/out.bin", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, std::string(d.begin(), d.end())) << n;
    }
}

// ---- body-part headers ----------------------------------------------------------------------

std::vector<std::string> Headers(CBodyPart* part, const char* name, const tAttachmentInfo* info, const char* cid) {
    LineSink sink;
    EXPECT_EQ(part->Open(&sink, cid), 0);
    EXPECT_EQ(part->WriteHeaders(name, 65001, info), 0);
    return sink.lines;
}

TEST(BodyPartHeaders, Base64ShortNameLongNameMacCodesAndContentID) {
    CBPB64Encode a(1, 0);
    EXPECT_EQ(Headers(&a, "report.bin", nullptr, nullptr),
              (std::vector<std::string>{"Content-Type: application/octet-stream; name=\"report.bin\"",
                                        "Content-Transfer-Encoding: base64",
                                        "Content-Disposition: attachment; filename=\"report.bin\"", ""}));
    std::string longName(220, 'n');
    longName += ".dat";
    CBPB64Encode b(1, 0);
    std::vector<std::string> l = Headers(&b, longName.c_str(), nullptr, nullptr);
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], "Content-Type: application/octet-stream;");
    EXPECT_EQ(l[1][0], ' ');
    for (const std::string& x : l) EXPECT_LE(x.size(), 255u);

    tAttachmentInfo info;
    info.macType = 0x54455854;     // TEXT
    info.macCreator = 0x74747874;  // ttxt
    CBPB64Encode c(1, 0);
    l = Headers(&c, "a.bin", &info, "<id@x>");
    ASSERT_GE(l.size(), 5u);
    EXPECT_NE(l[0].find("; x-mac-type=\"54455854\"; x-mac-creator=\"74747874\""), std::string::npos) << l[0];
    EXPECT_EQ(l[2], "Content-Disposition: inline; filename=\"a.bin\"");
    EXPECT_EQ(l[3], "Content-ID: <id@x>");

    CBPB64Encode off(0, 0);
    LineSink s;
    EXPECT_EQ(off.Open(&s, nullptr), 7001);
}

TEST(BodyPartHeaders, UnsafeAndOverlongNamesStayInsideOneQuotedLine) {
    std::string nasty = "a\"b\\c\r\nd\te;f.txt";
    std::string longest(255, 'x');
    for (const std::string& name : {nasty, longest}) {
        for (int kind = 0; kind < 3; kind++) {
            std::unique_ptr<CBodyPart> p;
            if (kind == 0) p.reset(new CBPB64Encode(1, 0));
            if (kind == 1) p.reset(new CBPTextEncode(1, 0, 1));
            if (kind == 2) p.reset(new CBPUUEncode(1, 0));
            std::vector<std::string> l = Headers(p.get(), name.c_str(), nullptr, nullptr);
            for (const std::string& x : l) {
                EXPECT_LE(x.size(), 255u) << kind;
                EXPECT_EQ(x.find_first_of("\r\n\t\\"), std::string::npos) << kind << " " << x;
                // Quotes come in pairs: the name cannot end the parameter early.
                EXPECT_EQ(std::count(x.begin(), x.end(), '"') % 2, 0) << kind << " " << x;
            }
        }
    }
}

TEST(BodyPartHeaders, UuencodeOutsideMIMEIsABareBlock) {
    LineSink sink;
    CBPUUEncode p(0, 0);
    ASSERT_EQ(p.Open(&sink, nullptr), 0);
    ASSERT_EQ(p.WriteHeaders("x.bin", 65001, nullptr), 0);
    ASSERT_EQ(p.DataFork("abc", 3), 0);
    ASSERT_EQ(p.DataFork(nullptr, 0), 0);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"", "begin 666 x.bin", "#86)C", "`", "end", ""}));
}

TEST(ContentIDs, NameBase64AndWholeDomain) {
    char buf[64];
    MakeContentID("logo.png", "demo.example", buf, sizeof buf);
    EXPECT_STREQ(buf, "bG9nby5wbmc=@demo.example");
    std::string longName(200, 'p');
    MakeContentID(longName.c_str(), "demo.example", buf, sizeof buf);
    std::string id = buf;
    ASSERT_LT(id.size(), sizeof buf);
    EXPECT_EQ(id.substr(id.size() - 13), "@demo.example");
    char untouched[8] = "keep";
    MakeContentID(nullptr, "d", untouched, sizeof untouched);
    EXPECT_STREQ(untouched, "keep");
    char hex[9];
    FormatMacTypeHex(hex, sizeof hex, 0x54455854);
    EXPECT_STREQ(hex, "54455854");
}

TEST(AttachmentLists, WalkFindAndCounts) {
    CAttList list;
    for (int i = 0; i < 3; i++) {
        auto* m = new MLItem();
        m->Index = 10 + i;
        uint8_t nm[8] = {5, 'f', 'i', 'l', 'e', uint8_t('0' + (i == 2 ? 0 : i))};
        MLItem::SetFieldData(m, 8010, 0, nm, 6);
        ASSERT_TRUE(list.Add(m));
    }
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Current()->Index, 10);
    EXPECT_EQ(list.Find(nullptr, 11, true)->Index, 11);
    EXPECT_EQ(list.Find("file0", 0, false)->Index, 10);
    EXPECT_EQ(list.Find("file0", 99, true)->Index, 12);  // unknown index: the last name match
    EXPECT_EQ(list.Find("none", 0, false), nullptr);
    EXPECT_EQ(list.Next()->Index, 10);
    EXPECT_EQ(list.Next()->Index, 11);
    EXPECT_EQ(list.Next()->Index, 12);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.Current(), nullptr);
}

}  // namespace
