#include "zp/gzip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zr_temp_dir.h"

namespace {

std::string Compress(const std::string& text, size_t room = 0) {
    std::vector<char> out(room ? room : text.size() + 256);
    size_t size = out.size();
    if (GzipCompressBuffer(text.data(), text.size(), out.data(), &size) == nullptr) return std::string();
    return std::string(out.data(), size);
}

std::string Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng() & 0xFF);
    return s;
}

std::string ReadAll(FILE* f) {
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

struct RoundTrip {
    const char* label;
    std::string text;
};

TEST(Gzip, RoundTripKeepsEveryByte) {
    const RoundTrip rows[] = {
        {"empty", ""},
        {"one byte", "a"},
        {"calendar line", "BEGIN:VCALENDAR\x01VERSION:2.0\x01UID:abc\x01" "END:VCALENDAR"},
        {"inner NULs", std::string("a\0b\0\0c", 6)},
        {"repetitive", std::string(20000, 'x')},
        {"noise", Noise(6000, 7)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::string z = Compress(r.text, r.text.size() + 512);
        ASSERT_FALSE(z.empty());
        // A gzip member: magic, deflate method.
        EXPECT_EQ(uint8_t(z[0]), 0x1F);
        EXPECT_EQ(uint8_t(z[1]), 0x8B);
        EXPECT_EQ(uint8_t(z[2]), 8);
        std::vector<char> out(r.text.size() + 2, '#');
        ASSERT_EQ(GunzipBuffer(z.data(), z.size(), out.data(), out.size()), out.data());
        EXPECT_EQ(std::string(out.data(), r.text.size()), r.text);
        EXPECT_EQ(out[r.text.size()], '\0');
    }
}

TEST(Gzip, GunzipRefusesCutData) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "ATTENDEE;CN=Person " + std::to_string(i) + ":mailto:p" + std::to_string(i) + "@x\x01";
    std::string z = Compress(text, 65536);
    ASSERT_FALSE(z.empty());
    std::vector<char> out(text.size() + 16);
    for (size_t cut = 1; cut < z.size(); ++cut) {
        SCOPED_TRACE(cut);
        out[0] = 'q';
        EXPECT_EQ(GunzipBuffer(z.data(), cut, out.data(), out.size()), nullptr);
        EXPECT_EQ(out[0], '\0');
    }
}

TEST(Gzip, GunzipRefusesDataThatLiesAboutItself) {
    std::string z = Compress("a calendar text of some length, some length, some length");
    ASSERT_GT(z.size(), 18u);
    struct Row {
        const char* label;
        size_t offset;  // from the end when negative-counted below
        bool fromEnd;
    } rows[] = {
        {"length trailer", 1, true},   // ISIZE, last byte
        {"length trailer low", 4, true},
        {"checksum trailer", 5, true},  // CRC32, last byte
        {"header magic", 0, false},
        {"method", 2, false},
    };
    std::vector<char> out(256);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        std::string bad = z;
        size_t at = r.fromEnd ? bad.size() - r.offset : r.offset;
        bad[at] = char(bad[at] ^ 0x5A);
        EXPECT_EQ(GunzipBuffer(bad.data(), bad.size(), out.data(), out.size()), nullptr);
    }
    // Not gzip at all: plain text and a raw zlib stream.
    const char plain[] = "BEGIN:VCALENDAR";
    EXPECT_EQ(GunzipBuffer(plain, sizeof plain - 1, out.data(), out.size()), nullptr);
    const unsigned char zlibStream[] = {0x78, 0x9C, 0x4B, 0x04, 0x00, 0x00, 0x62, 0x00, 0x62};  // "a"
    EXPECT_EQ(GunzipBuffer(zlibStream, sizeof zlibStream, out.data(), out.size()), nullptr);
}

TEST(Gzip, GunzipFailsWhenTheOutputFillsTheRoom) {
    const std::string text(100, 'k');
    std::string z = Compress(text);
    struct Row {
        size_t size;
        bool ok;
    } rows[] = {{100, false}, {101, false}, {102, true}, {1000, true}, {1, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        std::vector<char> out(r.size);
        char* got = GunzipBuffer(z.data(), z.size(), out.data(), out.size());
        if (r.ok) {
            ASSERT_EQ(got, out.data());
            EXPECT_EQ(std::string(out.data()), text);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(out[0], '\0');
        }
    }
}

TEST(Gzip, NullAndEmptyArgumentsFail) {
    std::string z = Compress("x");
    char out[16];
    EXPECT_EQ(GunzipBuffer(nullptr, 10, out, sizeof out), nullptr);
    EXPECT_EQ(GunzipBuffer(z.data(), 0, out, sizeof out), nullptr);
    EXPECT_EQ(GunzipBuffer(z.data(), z.size(), nullptr, 16), nullptr);
    EXPECT_EQ(GunzipBuffer(z.data(), z.size(), out, 0), nullptr);
    size_t size = sizeof out;
    EXPECT_EQ(GzipCompressBuffer("x", 1, nullptr, &size), nullptr);
    EXPECT_EQ(size, sizeof out);  // a failure leaves the length as it was
    EXPECT_EQ(GzipCompressBuffer("x", 1, out, nullptr), nullptr);
    EXPECT_EQ(GzipCompressBuffer(nullptr, 5, out, &size), nullptr);
    EXPECT_EQ(size, sizeof out);
}

TEST(Gzip, CompressNeedsRoomToSpare) {
    const std::string text = Noise(300, 3);  // incompressible: the member is longer than the text
    std::vector<char> big(1024);
    size_t full = big.size();
    ASSERT_NE(GzipCompressBuffer(text.data(), text.size(), big.data(), &full), nullptr);
    ASSERT_GT(full, text.size());
    struct Row {
        size_t room;
        bool ok;
    } rows[] = {{full - 1, false}, {full, false}, {full + 1, true}, {10, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.room);
        std::vector<char> out(r.room);
        size_t size = r.room;
        void* got = GzipCompressBuffer(text.data(), text.size(), out.data(), &size);
        if (r.ok) {
            EXPECT_EQ(got, out.data());
            EXPECT_EQ(size, full);
            EXPECT_EQ(std::memcmp(out.data(), big.data(), full), 0);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(size, r.room);  // left as the caller gave it
        }
    }
}

// The system's gzip tool is the independent peer in both directions.
TEST(Gzip, AgreesWithTheGzipTool) {
    zrtest::TempDir dir;
    std::string text;
    for (int i = 0; i < 300; ++i) text += "DTSTART;TZID=Europe/Paris:20261213T0900" + std::to_string(i % 10) + "\x01";
    const std::string plainPath = dir.path() + "/plain.txt";
    const std::string ours = dir.path() + "/ours.gz";
    FILE* f = fopen(plainPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);

    FILE* p = popen(("gzip -c -n < '" + plainPath + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string theirs = ReadAll(p);
    ASSERT_EQ(pclose(p), 0);
    std::vector<char> out(text.size() + 2);
    ASSERT_NE(GunzipBuffer(theirs.data(), theirs.size(), out.data(), out.size()), nullptr);
    EXPECT_EQ(std::string(out.data(), text.size()), text);

    std::string z = Compress(text, text.size() + 512);
    ASSERT_FALSE(z.empty());
    f = fopen(ours.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(z.data(), 1, z.size(), f);
    fclose(f);
    p = popen(("gzip -dc < '" + ours + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string back = ReadAll(p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(back, text);
}

}  // namespace

// One compressor for many texts: every member equals the one-shot member of the same text, also
// after a text that did not fit (the stream must start afresh, not go on with its leftovers),
// and each one inflates back alone.
TEST(Gzip, ReusedCompressorGivesTheOneShotMembers) {
    const std::string texts[] = {"BEGIN:VEVENT\x01UID:1\x01" "END:VEVENT", Noise(3000, 7), "", std::string(50000, 'a'),
                                 "BEGIN:VEVENT\x01UID:2\x01" "END:VEVENT"};
    GzipCompressor reused;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text.substr(0, 20));
            if (round == 1 && text.size() > 100) {
                // Too little room: fails, and the next text must still come out whole.
                std::vector<char> tight(40);
                size_t size = tight.size();
                EXPECT_EQ(reused.Compress(text.data(), text.size(), tight.data(), &size), nullptr);
                EXPECT_EQ(size, tight.size());
            }
            std::vector<char> out(text.size() + 256);
            size_t size = out.size();
            ASSERT_EQ(reused.Compress(text.data(), text.size(), out.data(), &size), out.data());
            EXPECT_EQ(std::string(out.data(), size), Compress(text));
            std::vector<char> back(text.size() + 2);
            ASSERT_NE(GunzipBuffer(out.data(), size, back.data(), back.size()), nullptr);
            EXPECT_EQ(std::string(back.data()), text.c_str());
        }
    }
}

// Copies and moves of a compressor each pack on their own.
TEST(Gzip, CopiedAndMovedCompressorsPackAlone) {
    const std::string text = "BEGIN:VEVENT\x01UID:copied\x01" "END:VEVENT";
    GzipCompressor first;
    std::vector<char> out(text.size() + 256);
    size_t size = out.size();
    ASSERT_NE(first.Compress(text.data(), text.size(), out.data(), &size), nullptr);
    GzipCompressor copy(first);
    GzipCompressor moved(std::move(first));
    GzipCompressor assigned;
    assigned = std::move(moved);
    for (GzipCompressor* c : {&copy, &assigned}) {
        size = out.size();
        ASSERT_EQ(c->Compress(text.data(), text.size(), out.data(), &size), out.data());
        EXPECT_EQ(std::string(out.data(), size), Compress(text));
    }
}
