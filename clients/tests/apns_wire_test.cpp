// The push client's wire pieces against real peers: payload texts against what Python's json
// reads from them, the request's header block against python3-hpack's decoder, and our HPACK
// decoder against the blocks python3-hpack's encoder makes (Huffman, dynamic table).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clients/apns_push.h"
#include "clients/h2_wire.h"
#include "zr_temp_dir.h"

namespace {

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += std::string{d[c >> 4], d[c & 15]};
    return o;
}

std::string Unhex(const std::string& h) {
    std::string o;
    for (size_t i = 0; i + 1 < h.size(); i += 2) o += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
}

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t n = line.find(sep, at);
        out.push_back(line.substr(at, n == std::string::npos ? std::string::npos : n - at));
        if (n == std::string::npos) return out;
        at = n + 1;
    }
}

// One line per input line from push_peers.py in the given mode.
std::vector<std::string> Peer(const char* mode, const std::vector<std::string>& lines) {
    zrtest::TempDir dir("pushpeer");
    {
        std::ofstream in(dir / "in.txt");
        for (const std::string& l : lines) in << l << "\n";
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + ZR_SOURCE_DIR "/clients/tests/push_peers.py " + mode +
                            " " + dir / "in.txt" + " > " + dir / "out.txt";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream out(dir / "out.txt");
    std::vector<std::string> got;
    for (std::string l; std::getline(out, l);) got.push_back(l);
    EXPECT_EQ(got.size(), lines.size());
    got.resize(lines.size());
    return got;
}

struct PayloadCase {
    const char* name;
    std::string objectName, subject, text;
    int32_t unread;
    bool silent;
    // What json must read back ("-": absent): the alert, the sound.
    std::string alert, sound;
};

const std::string k8K = [] {
    std::string s;
    while (s.size() < 8192) s += "Say \"hi\"\nto \\ all\t";
    return s.substr(0, 8192);
}();

const PayloadCase kPayloads[] = {
    {"PlainMessage", "Demo User", "Lunch?", "", 3, false, "Lunch? : Demo User", "triangle2.aiff"},
    {"SilentSoundIsBlank", "Demo User", "Lunch?", "", 1, true, "Lunch? : Demo User", "blank.aiff"},
    {"QuotesAndBackslashes", "\"Boss\" \\ Co", "Re: \"urgent\" \\\\path", "", 2, false,
     "Re: \"urgent\" \\\\path : \"Boss\" \\ Co", "triangle2.aiff"},
    {"ControlCharacters", "A\tB", "line1\r\nline2\x01\x1f\b\f", "", 1, false, "line1\r\nline2\x01\x1f\b\f : A\tB",
     "triangle2.aiff"},
    {"UTF8Kept", "Jürgen", "Grüße – 日本 😀", "", 9, false, "Grüße – 日本 😀 : Jürgen", "triangle2.aiff"},
    {"BytesThatAreNoUTF8BecomeReplacements", "x", std::string("a\xff" "b\xc3(", 5), "", 1, false,
     "a\xef\xbf\xbd" "b\xef\xbf\xbd(" " : x", "triangle2.aiff"},
    {"PayloadTextAsP", "Demo", "Hi", "open \"inbox\"\n", 1, false, "Hi : Demo", "triangle2.aiff"},
    {"EmptySubject", "Demo", "", "", 0, false, " : Demo", "triangle2.aiff"},
    {"BadgeUpdateWithoutName", "", "ignored", "ignored too", 42, false, "-", "-"},
};

// Every payload parses, and gives back exactly the texts that went in.
TEST(APNSPayload, EveryRowParsesAndGivesItsTextsBack) {
    std::vector<std::string> in;
    for (const PayloadCase& c : kPayloads) {
        APNSPayloadInput p{c.objectName, c.subject, c.text, c.unread, c.silent};
        in.push_back(Hex(BuildAPNSPayload(p)));
    }
    const std::vector<std::string> got = Peer("json", in);
    for (size_t i = 0; i < got.size(); i++) {
        const PayloadCase& c = kPayloads[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> f = Split(got[i], '\t');
        ASSERT_EQ(f.size(), 6u) << got[i] << "\n" << Unhex(in[i]);
        EXPECT_EQ(f[0], "ok");
        EXPECT_EQ(f[1] == "-" ? "-" : Unhex(f[1]), c.alert);
        EXPECT_EQ(f[2], std::to_string(c.unread));
        EXPECT_EQ(f[3] == "-" ? "-" : Unhex(f[3]), c.sound);
        EXPECT_EQ(f[4] == "-" ? "" : Unhex(f[4]), c.objectName.empty() ? "" : c.text);
    }
}

// A subject of 8 KB full of quotes, backslashes and line ends is cut at a character so that the
// payload stays within 4095 bytes; what is left of it parses and is a start of the subject.
TEST(APNSPayload, LongSubjectIsCutToTheLimit) {
    std::vector<std::string> in;
    std::vector<std::string> built;
    const std::string text(255, '\\');
    for (const std::string& name : {std::string("Sender"), std::string(255, '"'), std::string(255, '\x01')}) {
        APNSPayloadInput p{name, k8K, text, 1234567, false};
        built.push_back(BuildAPNSPayload(p));
        in.push_back(Hex(built.back()));
    }
    const std::vector<std::string> got = Peer("json", in);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_LE(built[i].size(), kAPNSPayloadMax);
        EXPECT_GE(built[i].size(), kAPNSPayloadMax - 6) << "the subject was cut shorter than it must";
        std::vector<std::string> f = Split(got[i], '\t');
        ASSERT_EQ(f.size(), 6u) << got[i];
        const std::string alert = Unhex(f[1]);
        const size_t sep = alert.rfind(" : ");
        ASSERT_NE(sep, std::string::npos);
        EXPECT_EQ(k8K.compare(0, sep, alert, 0, sep), 0);
        EXPECT_GT(sep, 1000u);
        EXPECT_EQ(Unhex(f[4]), std::string(255, '\\'));
    }
}

TEST(APNSPayload, FormsAsTheServiceExpectsThem) {
    EXPECT_EQ(BuildAPNSPayload({"", "", "", 7, false}), "{\"aps\":{\"badge\":7}}");
    EXPECT_EQ(BuildAPNSPayload({"Demo", "Hi", "", 1, false}),
              "{\"aps\":{\"alert\":\"Hi : Demo\",\"badge\":1,\"sound\":\"triangle2.aiff\"}}");
    EXPECT_EQ(BuildAPNSPayload({"Demo", "Hi", "x", 1, true}),
              "{\"aps\":{\"alert\":\"Hi : Demo\",\"badge\":1,\"sound\":\"blank.aiff\"},\"p\":\"x\"}");
}

// HPACK integers: the examples of RFC 7541 C.1, and what does not fit.
TEST(HPACK, IntegersAsTheRFCWritesThem) {
    struct Row {
        uint64_t value;
        int prefix;
        std::string bytes;
    } rows[] = {{10, 5, "\x0a"}, {1337, 5, "\x1f\x9a\x0a"}, {42, 8, "\x2a"}, {126, 7, "\x7e"}, {127, 7, std::string("\x7f\x00", 2)},
                {255, 7, "\x7f\x80\x01"}, {0xFFFFFFFFu, 5, "\x1f\xe0\xff\xff\xff\x0f"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        std::string out;
        HPACKPutInteger(&out, 0, r.prefix, r.value);
        EXPECT_EQ(Hex(out), Hex(r.bytes));
        const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data());
        uint32_t v = 0;
        ASSERT_TRUE(HPACKGetInteger(&p, p + out.size(), r.prefix, &v));
        EXPECT_EQ(v, r.value);
    }
    // One past 2^32-1, a run of continuation bytes, and an integer cut short.
    for (const std::string& bad : {std::string("\x1f\xe1\xff\xff\xff\x0f"), std::string("\x1f\xff\xff\xff\xff\xff\xff\x01"),
                                   std::string("\x1f\x9a")}) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(bad.data());
        uint32_t v = 0;
        EXPECT_FALSE(HPACKGetInteger(&p, p + bad.size(), 5, &v)) << Hex(bad);
    }
}

// The request's header block as python3-hpack decodes it, for hosts and topics short and of 127
// characters and more (their lengths need HPACK's longer integer form).
TEST(APNSHeaderBlock, DecodesToTheRequestAtAnyLength) {
    std::string token;
    for (int i = 0; i < 32; i++) token += char(i * 8 + 1);
    const std::string hex = APNSTokenHex(reinterpret_cast<const uint8_t*>(token.data()));
    EXPECT_EQ(hex, "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
    struct Row {
        std::string host, topic;
        std::vector<uint32_t> updates;
    } rows[] = {{"api.push.apple.com", "com.kestrove.appstore.demo", {}},
                {std::string(126, 'h'), std::string(127, 't'), {}},
                {std::string(127, 'h') + ".example", std::string(255, 't'), {0, 4096}},
                {"127.0.0.1:2197", "x", {0}}};
    std::vector<std::string> in;
    for (const Row& r : rows)
        in.push_back(Hex(BuildAPNSHeaderBlock(reinterpret_cast<const uint8_t*>(token.data()), r.host, r.topic, r.updates)));
    const std::vector<std::string> got = Peer("hpack-decode", in);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> want = {":method=POST", ":scheme=https", ":path=/3/device/" + hex, "host=" + rows[i].host,
                                         "apns-topic=" + rows[i].topic, "apns-push-type=alert"};
        std::vector<std::string> fields;
        for (const std::string& f : Split(got[i], '\t')) {
            const size_t eq = f.find('=');
            ASSERT_NE(eq, std::string::npos) << got[i];
            fields.push_back(Unhex(f.substr(0, eq)) + "=" + Unhex(f.substr(eq + 1)));
        }
        EXPECT_EQ(fields, want);
    }
    // The fixed start of the block: POST, https, the path of 74 bytes.
    const std::string b = BuildAPNSHeaderBlock(reinterpret_cast<const uint8_t*>(token.data()), "h", "t");
    EXPECT_EQ(Hex(b.substr(0, 4)), "8387044a");
    EXPECT_EQ(uint8_t(b[78]), 0x66);
}

// Blocks python3-hpack's encoder makes for a run of answers (Huffman-coded, with its dynamic table
// growing and referred to) decode to the same fields with one decoder.
TEST(HPACK, DecoderReadsWhatARealEncoderWrites) {
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks = {
        {{":status", "200"}, {"apns-id", "0A1B2C3D-AAAA-BBBB-CCCC-000000000001"}},
        {{":status", "410"}, {"apns-id", "0A1B2C3D-AAAA-BBBB-CCCC-000000000002"}, {"content-type", "application/json"}},
        {{":status", "410"}, {"apns-id", "0A1B2C3D-AAAA-BBBB-CCCC-000000000002"}, {"content-type", "application/json"}},
        {{":status", "503"}, {"x-long", std::string(3000, 'z')}, {"x-bytes", std::string("\x01\x7f\xff\x80 \t", 6)}},
        {{":status", "429"}, {"retry-after", "10"}},
    };
    std::vector<std::string> in;
    for (const auto& b : blocks) {
        std::string json = "[";
        for (const auto& [n, v] : b) {
            std::string ev;
            for (unsigned char c : v) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", unsigned(c));
                ev += u;
            }
            json += std::string(json.size() > 1 ? "," : "") + "[\"" + n + "\",\"" + ev + "\"]";
        }
        in.push_back(Hex(json + "]"));
    }
    const std::vector<std::string> got = Peer("hpack-encode", in);
    HPACKDecoder d;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        const std::string block = Unhex(got[i]);
        H2HeaderList fields;
        ASSERT_TRUE(d.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &fields));
        H2HeaderList want(blocks[i].begin(), blocks[i].end());
        // python3-hpack writes values as UTF-8: the bytes above 127 as their two-byte forms.
        for (auto& [n, v] : want) {
            std::string utf8;
            for (unsigned char c : v) {
                if (c < 0x80) utf8 += char(c);
                else utf8 += std::string{char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
            }
            v = utf8;
        }
        EXPECT_EQ(fields, want);
    }
    EXPECT_GT(d.TableEntries(), 0u);
    EXPECT_LE(d.TableSize(), 4096u);
}

// The Huffman code round trip over every byte, and the faults of section 5.2.
TEST(HPACK, HuffmanCodeOfEveryByte) {
    std::string all;
    for (int c = 0; c < 256; c++) all += char(c);
    std::string back;
    ASSERT_TRUE(HPACKHuffmanDecode(reinterpret_cast<const uint8_t*>(HPACKHuffmanEncode(all).data()),
                                   HPACKHuffmanEncode(all).size(), &back));
    EXPECT_EQ(back, all);
    // RFC 7541 C.4.1: "www.example.com".
    EXPECT_EQ(Hex(HPACKHuffmanEncode("www.example.com")), "f1e3c2e5f23a6ba0ab90f4ff");
    struct Bad {
        const char* why;
        std::string bytes;
    } bad[] = {{"padding of 8 bits", HPACKHuffmanEncode("a") + "\xff"},
               {"padding of zeros", std::string("\x18", 1)},  // 'a' (00011) then 000
               {"EOS itself", std::string("\xff\xff\xff\xfc", 4)}};
    for (const Bad& b : bad) {
        std::string out;
        EXPECT_FALSE(HPACKHuffmanDecode(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size(), &out)) << b.why;
    }
}

// The decoder's table keeps to its bound and a size update above it is refused.
TEST(HPACK, TableSizeIsBounded) {
    HPACKDecoder d;
    std::string block;
    for (int i = 0; i < 200; i++) {
        block = "\x40";
        HPACKPutString(&block, "name" + std::to_string(i));
        HPACKPutString(&block, std::string(50, 'v'));
        H2HeaderList f;
        ASSERT_TRUE(d.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &f));
    }
    EXPECT_LE(d.TableSize(), 4096u);
    std::string up;
    HPACKPutInteger(&up, 0x20, 5, 4097);
    H2HeaderList f;
    EXPECT_FALSE(d.Decode(reinterpret_cast<const uint8_t*>(up.data()), up.size(), &f));
    // A size update after the first field of a block is refused too.
    HPACKDecoder e;
    std::string late = "\x88";
    HPACKPutInteger(&late, 0x20, 5, 0);
    EXPECT_FALSE(e.Decode(reinterpret_cast<const uint8_t*>(late.data()), late.size(), &f));
    // An index past the tables.
    HPACKDecoder g;
    EXPECT_FALSE(g.Decode(reinterpret_cast<const uint8_t*>("\xbe"), 1, &f));
}

}  // namespace
