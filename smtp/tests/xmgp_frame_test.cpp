// The XMGP frame reader: frames written out byte by byte here (not with the writer under test),
// fed whole and again one byte at a time; the refusals of a head that is not the product's
// (wrong check word) or announces more than one codec message (lengths over 1056, 65,535 and
// those a signed reader would take as negative), before any payload is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/xmgp_frame.h"

namespace {

// A frame by hand: length and check word (length XOR 0x5A3C) and class, big-endian.
std::string Frame(uint16_t cls, const std::string& payload, int checkDelta = 0) {
    const uint16_t n = uint16_t(payload.size());
    const uint16_t check = uint16_t((n ^ 0x5A3C) + checkDelta);
    std::string f = {char(n >> 8), char(n & 0xFF), char(check >> 8), char(check & 0xFF), char(cls >> 8), char(cls & 0xFF)};
    return f + payload;
}

std::string Head(uint16_t n, uint16_t cls) {
    const uint16_t check = uint16_t(n ^ 0x5A3C);
    return {char(n >> 8), char(n & 0xFF), char(check >> 8), char(check & 0xFF), char(cls >> 8), char(cls & 0xFF)};
}

struct Result {
    std::vector<std::pair<int, std::string>> frames;
    XMGPFrameReader::Status end = XMGPFrameReader::kNeedMore;
    size_t taken = 0;
};

// Feeds the bytes in pieces of at most step bytes (0: whole).
Result FeedFrames(const std::string& bytes, size_t step) {
    static XMGPFrameReader reader;
    reader.Reset();
    Result r;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t n = step ? std::min(step, bytes.size() - at) : bytes.size() - at;
        size_t used = 0;
        const XMGPFrameReader::Status st = reader.More(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n, &used);
        at += used;
        if (st == XMGPFrameReader::kFrame) {
            r.frames.emplace_back(reader.Class(), std::string(reinterpret_cast<const char*>(reader.Payload()), reader.Length()));
            continue;
        }
        if (st != XMGPFrameReader::kNeedMore) {
            r.end = st;
            break;
        }
        EXPECT_EQ(used, n);
    }
    r.taken = at;
    return r;
}

TEST(XMGPFrameReader, FramesComeOutWholeHoweverTheBytesArrive) {
    const std::string small(10, 'a'), inlineMax(1056, 'b');
    std::string varied;
    for (int i = 0; i < 300; i++) varied.push_back(char(i * 7));
    const std::string bytes = Frame(8, small) + Frame(7, "") + Frame(8, inlineMax) + Frame(63, varied);
    for (size_t step : {size_t(0), size_t(1), size_t(5), size_t(6), size_t(7), size_t(1061)}) {
        SCOPED_TRACE(step);
        const Result r = FeedFrames(bytes, step);
        EXPECT_EQ(r.end, XMGPFrameReader::kNeedMore);
        EXPECT_EQ(r.taken, bytes.size());
        ASSERT_EQ(r.frames.size(), 4u);
        EXPECT_EQ(r.frames[0], (std::pair<int, std::string>{8, small}));
        EXPECT_EQ(r.frames[1], (std::pair<int, std::string>{7, ""}));
        EXPECT_EQ(r.frames[2], (std::pair<int, std::string>{8, inlineMax}));
        EXPECT_EQ(r.frames[3], (std::pair<int, std::string>{63, varied}));
    }
}

// A head read short keeps the boundary: its bytes wait for the rest, and nothing of the next
// frame is taken for them.
TEST(XMGPFrameReader, AShortHeadReadKeepsTheFrameBoundary) {
    static XMGPFrameReader reader;
    reader.Reset();
    const std::string f = Frame(8, "hello") + Frame(8, "world");
    size_t used = 0;
    EXPECT_EQ(reader.More(reinterpret_cast<const uint8_t*>(f.data()), 4, &used), XMGPFrameReader::kNeedMore);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(reader.More(reinterpret_cast<const uint8_t*>(f.data()) + 4, f.size() - 4, &used), XMGPFrameReader::kFrame);
    EXPECT_EQ(used, 7u);  // the head's last two bytes and the payload, not a byte more
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Payload()), reader.Length()), "hello");
    EXPECT_EQ(reader.More(reinterpret_cast<const uint8_t*>(f.data()) + 11, f.size() - 11, &used), XMGPFrameReader::kFrame);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Payload()), reader.Length()), "world");
}

TEST(XMGPFrameReader, HeadsThatAreNotTheProductsAreRefusedBeforeThePayload) {
    struct Case {
        const char* what;
        std::string bytes;
        XMGPFrameReader::Status end;
        size_t framesBefore;
    };
    const std::string good = Frame(8, "ok");
    const std::vector<Case> cases = {
        {"wrong check word", Frame(8, "xy", 1), XMGPFrameReader::kBadCheck, 0},
        {"wrong check word after a good frame", good + Frame(8, "xy", 0x100), XMGPFrameReader::kBadCheck, 1},
        {"plain text", "HELO there\r\n", XMGPFrameReader::kBadCheck, 0},
        {"one byte over a codec message", Head(1057, 8) + std::string(1057, 'z'), XMGPFrameReader::kTooLong, 0},
        {"65,535 bytes", Head(65535, 8), XMGPFrameReader::kTooLong, 0},
        {"negative when read as signed", good + Head(0x8000, 8), XMGPFrameReader::kTooLong, 1},
    };
    for (const Case& k : cases) {
        for (size_t step : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(k.what) + (step ? " byte by byte" : " whole"));
            const Result r = FeedFrames(k.bytes, step);
            EXPECT_EQ(r.end, k.end);
            EXPECT_EQ(r.frames.size(), k.framesBefore);
            // Nothing past the refused head is taken.
            EXPECT_EQ(r.taken, k.framesBefore * good.size() + kXMGPHeadSize);
        }
    }
    // The refusal stays until the next transfer.
    static XMGPFrameReader reader;
    reader.Reset();
    const std::string bad = Frame(8, "xy", 1);
    size_t used = 0;
    EXPECT_EQ(reader.More(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &used), XMGPFrameReader::kBadCheck);
    EXPECT_EQ(reader.More(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &used), XMGPFrameReader::kBadCheck);
    EXPECT_EQ(used, 0u);
    reader.Reset();
    EXPECT_EQ(reader.More(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &used), XMGPFrameReader::kFrame);
}

}  // namespace
