// A large file opened by path from the core-server stand-in streams through the download's two
// buffers: the reader pauses and resumes, the bytes arrive equal, and the object ends Ready.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "inetcli/stream_download.h"
#include "zp/zp_mem.h"

namespace {

constexpr uint64_t kFileSize = 24ull << 20;

class StreamCoreTest : public CoreFixture {
protected:
    // Files past 1 MB go to the streamed download whatever the machine's memory share is.
    void SetUp() override {
        CoreFixture::SetUp();
        InetClientSetStreamThreshold(1u << 20);
    }
    void TearDown() override {
        InetClientSetStreamThreshold(0);
        CoreFixture::TearDown();
    }
    void Seed(std::string* text) override {
        *text = "object 7100 102 FILE Big archive.bin\n"
                "data 7100 12 pattern " + std::to_string(kFileSize) + "\n";
    }
};

std::string Sha256Hex(EVP_MD_CTX* ctx) {
    uint8_t d[32];
    EVP_DigestFinal_ex(ctx, d, nullptr);
    EVP_MD_CTX_free(ctx);
    std::string s;
    char b[3];
    for (uint8_t c : d) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

TEST_F(StreamCoreTest, ALargeFileStreamsEqualWhileTheReaderPauses) {
    GatewaySession s;
    CInetObject* o = OpenPath(s, "|/1:12|Big archive.bin");
    ASSERT_NE(o, nullptr);

    EVP_MD_CTX* want = EVP_MD_CTX_new();
    EVP_MD_CTX* got = EVP_MD_CTX_new();
    EVP_DigestInit_ex(want, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(got, EVP_sha256(), nullptr);
    std::vector<uint8_t> chunk(200000), expected(200000);
    uint64_t position = 0;
    int reads = 0, pauses = 0;
    while (position < kFileSize) {
        uint64_t n = chunk.size();
        uint64_t at = position;
        // Every seventh read does not wait: when nothing is there yet the reader comes back later.
        int32_t wait = reads++ % 7 == 6 ? 0 : 1;
        int32_t r = s.ReadObjectDataEx(12, chunk.data(), &n, position, wait);
        if (r == 2 && wait == 0) {
            pauses++;
            continue;
        }
        ASSERT_EQ(r, 0) << "at " << at;
        ASSERT_GT(n, 0u);
        position = at + n;
        for (uint64_t i = 0; i < n; i++) expected[i] = uint8_t((at + i) % 251);
        EVP_DigestUpdate(want, expected.data(), n);
        EVP_DigestUpdate(got, chunk.data(), n);
    }
    uint64_t n = chunk.size();
    EXPECT_EQ(s.ReadObjectDataEx(12, chunk.data(), &n, position, 1), 3);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(position, kFileSize);
    EXPECT_EQ(Sha256Hex(got), Sha256Hex(want));
    // The file information handed the object to the streamed download, which is now current.
    auto* d = dynamic_cast<CStreamDownload*>(s.GetInetObject(-1));
    ASSERT_NE(d, nullptr) << "a file past the stream threshold is taken over by the streamed download";
    EXPECT_EQ(d->DataForkSize(), kFileSize);
    EXPECT_EQ(d->State.state, kObjReady);
    EXPECT_GT(pauses, 0);
    // Only the registry and the session hold the download, so the session's close queues it for
    // closing at once instead of leaving a reference nobody gives back.
    EXPECT_EQ(d->RefCount, 2);
    ASSERT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(d->fClosePriority, 1);
}

// An open for the object's item only (a WebDAV lock, unlock, property change or delete by name)
// is never taken over by the streamed download: the object the session opened stays its current
// one, and its wait and close reach that object. The download's take-over there left the session
// on an object the connection then freed (the gateway crashed unlocking a 20 MB file).
TEST_F(StreamCoreTest, AnOpenForTheItemOnlyKeepsItsOwnObject) {
    GatewaySession s;
    s.OpenForItemOnly(true);
    CInetObject* o = OpenPath(s, "|/1:12|Big archive.bin");
    s.OpenForItemOnly(false);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(dynamic_cast<CStreamDownload*>(o), nullptr);
    EXPECT_TRUE(o->ItemOnly);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.GetInetObject(-1), o);
    EXPECT_EQ(o->DataForkSize(), kFileSize);
    EXPECT_EQ(o->RefCount, 2);  // the registry and the session
    ASSERT_EQ(s.CloseObject(0), 0);
    // The next open of the session streams again.
    CInetObject* next = OpenPath(s, "|/1:12|Big archive.bin");
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->ItemOnly);
}

// With the default threshold (a fixed 256 KB, not a share of the machine's memory) a 20 MB file
// streams: no handle ever holds more than a small part of it while it is read in the pieces an FTP
// download asks for. A file of exactly the threshold stays whole in the object, one byte more
// streams.
constexpr uint64_t kTwentyMB = 20ull << 20;

class DefaultThresholdStreamTest : public CoreFixture {
protected:
    void SetUp() override {
        InetClientSetStreamThreshold(0);
        CoreFixture::SetUp();
    }
    void Seed(std::string* text) override {
        *text = "object 7101 102 FILE Twenty.bin\n"
                "data 7101 12 pattern " + std::to_string(kTwentyMB) + "\n"
                "object 7102 102 FILE At threshold.bin\n"
                "data 7102 12 pattern 262144\n"
                "object 7103 102 FILE Past threshold.bin\n"
                "data 7103 12 pattern 262145\n";
    }
};

TEST_F(DefaultThresholdStreamTest, LargeFilesStreamInBoundedMemory) {
    EXPECT_EQ(InetClientGetStreamThreshold(), 262144u);
    struct {
        const char* path;
        uint64_t size;
        bool streams;
    } cases[] = {
        {"|/1:12|Twenty.bin", kTwentyMB, true},
        {"|/1:12|At threshold.bin", 262144, false},
        {"|/1:12|Past threshold.bin", 262145, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        uint64_t before = ZPGetHandleStats().dataBytes, peak = before;
        GatewaySession s;
        ASSERT_NE(OpenPath(s, c.path), nullptr);
        std::vector<uint8_t> chunk(65536);
        uint64_t position = 0;
        bool equal = true;
        while (position < c.size) {
            uint64_t n = chunk.size();
            ASSERT_EQ(s.ReadObjectDataEx(12, chunk.data(), &n, position, 1), 0) << "at " << position;
            ASSERT_GT(n, 0u);
            for (uint64_t i = 0; i < n && equal; i++) equal = chunk[i] == uint8_t((position + i) % 251);
            position += n;
            peak = std::max(peak, ZPGetHandleStats().dataBytes);
        }
        EXPECT_TRUE(equal);
        EXPECT_EQ(position, c.size);
        uint64_t n = chunk.size();
        EXPECT_EQ(s.ReadObjectDataEx(12, chunk.data(), &n, position, 1), 3);
        EXPECT_EQ(s.IsStreamDownload(-1), c.streams);
        // The streamed download's buffers are its own; a file held whole sits in one handle.
        if (c.streams) {
            EXPECT_LT(peak - before, 1u << 20);
        } else {
            EXPECT_GE(peak - before, c.size);
        }
        ASSERT_EQ(s.CloseObject(0), 0);
    }
}

}  // namespace
