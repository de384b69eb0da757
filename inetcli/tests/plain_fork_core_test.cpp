// Files larger than what the core-server stand-in sends in one go at the open, but below the
// stream threshold, are read whole through the plain object: the fork follows the open in pieces
// and every byte arrives, equal and in order.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "inet_core_fixture.h"
#include "inetcli/stream_download.h"

namespace {

struct ForkCase {
    const char* name;
    int64_t object;
    uint64_t size;
    uint64_t readSize;  // bytes asked for per read
    int noWaitEvery;    // every n-th read does not wait (0: all wait)
};

// Store numbers of the seeded files; their bytes are put in by the fixture.
const ForkCase kCases[] = {
    {"one and a half MB", 7201, 3ull << 19, 65536, 0},
    {"three MB", 7202, 3ull << 20, 300000, 5},
    {"one byte past the whole-fork size", 7203, (1ull << 20) + 1, 4096, 3},
    {"exactly the whole-fork size", 7204, 1ull << 20, 1ull << 20, 0},
    {"three MB in reads of one byte less than a record", 7205, 3ull << 20, 1013, 0},
};

std::string Sha256Hex(const uint8_t* p, size_t n) {
    uint8_t d[32];
    unsigned len = 0;
    EVP_Digest(p, n, d, &len, EVP_sha256(), nullptr);
    std::string s;
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string FileName(const ForkCase& c) { return "fork" + std::to_string(c.object) + ".bin"; }

class PlainForkCoreTest : public CoreFixture {
protected:
    // The plain object keeps the file itself: the stream threshold stays far above every case.
    void SetUp() override {
        CoreFixture::SetUp();
        InetClientSetStreamThreshold(64ull << 20);
        std::mt19937_64 gen(20201212);
        for (const ForkCase& c : kCases) {
            std::string bytes(c.size, '\0');
            for (auto& ch : bytes) ch = char(gen());
            ASSERT_TRUE(store.PutData(c.object, 12, bytes)) << c.name;
            contents[c.object] = std::move(bytes);
        }
    }
    void TearDown() override {
        InetClientSetStreamThreshold(0);
        CoreFixture::TearDown();
    }
    void Seed(std::string* text) override {
        for (const ForkCase& c : kCases)
            *text += "object " + std::to_string(c.object) + " 102 FILE " + FileName(c) + "\n";
    }
    std::map<int64_t, std::string> contents;
};

TEST_F(PlainForkCoreTest, AFileLargerThanOneSendArrivesWholeThroughThePlainObject) {
    for (const ForkCase& c : kCases) {
        SCOPED_TRACE(c.name);
        GatewaySession s;
        CInetObject* o = OpenPath(s, ("|/1:12|" + FileName(c)).c_str());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(dynamic_cast<CStreamDownload*>(o), nullptr);
        std::vector<uint8_t> got;
        std::vector<uint8_t> chunk(c.readSize);
        uint64_t position = 0;
        int reads = 0;
        while (position < c.size) {
            uint64_t n = chunk.size();
            uint64_t at = position;
            int32_t wait = c.noWaitEvery && ++reads % c.noWaitEvery == 0 ? 0 : 1;
            int32_t r = s.ReadObjectDataEx(12, chunk.data(), &n, position, wait);
            if (r == 2 && wait == 0) continue;
            ASSERT_EQ(r, 0) << "at " << at;
            ASSERT_GT(n, 0u) << "at " << at;
            position = at + n;
            got.insert(got.end(), chunk.begin(), chunk.begin() + int64_t(n));
        }
        uint64_t n = chunk.size();
        EXPECT_EQ(s.ReadObjectDataEx(12, chunk.data(), &n, position, 1), 3);
        EXPECT_EQ(n, 0u);
        const std::string& want = contents[c.object];
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(Sha256Hex(got.data(), got.size()),
                  Sha256Hex(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
        CInetObject* current = s.GetInetObject(-1);
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(dynamic_cast<CStreamDownload*>(current), nullptr);
        EXPECT_EQ(current->DataForkSize(), c.size);
        EXPECT_EQ(current->State.state, kObjReady);
        EXPECT_EQ(s.CloseObject(0), 0);
    }
}

// A second open of the same file while the first is still being read gets its own whole copy:
// two forks going out on one connection do not mix.
TEST_F(PlainForkCoreTest, TwoSessionsReadTwoLargeFilesAtOnce) {
    const ForkCase& a = kCases[0];
    const ForkCase& b = kCases[1];
    GatewaySession s1, s2;
    ASSERT_NE(OpenPath(s1, ("|/1:12|" + FileName(a)).c_str()), nullptr);
    ASSERT_NE(OpenPath(s2, ("|/1:12|" + FileName(b)).c_str()), nullptr);
    std::vector<uint8_t> got1, got2, chunk(100000);
    uint64_t p1 = 0, p2 = 0;
    while (p1 < a.size || p2 < b.size) {
        for (auto [s, p, got, size] : {std::tuple<GatewaySession*, uint64_t*, std::vector<uint8_t>*, uint64_t>{&s1, &p1, &got1, a.size},
                                       {&s2, &p2, &got2, b.size}}) {
            if (*p >= size) continue;
            uint64_t n = chunk.size();
            uint64_t at = *p;
            ASSERT_EQ(s->ReadObjectDataEx(12, chunk.data(), &n, *p, 1), 0);
            *p = at + n;
            got->insert(got->end(), chunk.begin(), chunk.begin() + int64_t(n));
        }
    }
    ASSERT_EQ(got1.size(), a.size);
    ASSERT_EQ(got2.size(), b.size);
    EXPECT_TRUE(std::equal(got1.begin(), got1.end(), contents[a.object].begin(),
                           [](uint8_t x, char y) { return x == uint8_t(y); }));
    EXPECT_TRUE(std::equal(got2.begin(), got2.end(), contents[b.object].begin(),
                           [](uint8_t x, char y) { return x == uint8_t(y); }));
}

}  // namespace
