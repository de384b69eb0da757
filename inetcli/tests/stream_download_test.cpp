// Streamed downloads: a scripted server answers the download's range requests; the reader pauses
// and resumes; the data arrive equal and memory stays bounded by the two buffers.
#include <gtest/gtest.h>
#include "zr_asan.h"
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/stream_download.h"
#include "mgp_conn_fake.h"

namespace {

// Byte n of the test file.
uint8_t Pattern(uint64_t n) { return uint8_t((n * 2654435761u) >> 13); }

std::vector<uint8_t> DataRecord(int16_t objID, uint16_t kind, uint64_t from, uint32_t n, bool last) {
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    memcpy(r.data(), &objID, 2);
    memcpy(r.data() + 2, &kind, 2);
    int16_t index = -1;
    memcpy(r.data() + 4, &index, 2);
    uint16_t word = uint16_t(n | (last ? 0x8000 : 0));
    memcpy(r.data() + 8, &word, 2);
    for (uint32_t i = 0; i < n; i++) r[10 + i] = Pattern(from + i);
    return r;
}

std::vector<uint8_t> EndOfData(int16_t objID) {
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    memcpy(r.data(), &objID, 2);
    uint16_t kind = 24;
    memcpy(r.data() + 2, &kind, 2);
    return r;
}

// A session whose waits play the server: each range request of the download is answered with its
// bytes in records of 1046 bytes, the last one flagged, then the end of data; an abort (a request
// without a range) is answered as the server confirms it.
struct ServerSession : CInetClient {
    ServerSession(FakeSession* link) : CInetClient(nullptr, 0), link(link) {}
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t) override {
        waits++;
        Serve();
        return 0;
    }
    void Serve() {
        std::vector<Msg> requests;
        requests.swap(link->sent);
        for (const Msg& m : requests) {
            if (m.cls != 66) continue;
            uint16_t ranged;
            memcpy(&ranged, m.rec.data() + 2, 2);
            if (!ranged) {
                aborts++;
                std::vector<uint8_t> reply(kMGPRecvRecord, 0);
                d->RequestMatch(66, reply.data());
                continue;
            }
            uint64_t from, to;
            memcpy(&from, m.rec.data() + 4, 8);
            memcpy(&to, m.rec.data() + 14, 8);
            ranges++;
            to = std::min(to, size);
            for (uint64_t p = from; p < to;) {
                uint32_t n = uint32_t(std::min<uint64_t>(to - p, kMGPMaxBody - 10));
                auto r = DataRecord(d->ObjID, 12, p, n, p + n == to);
                d->HandleObjData(r.data());
                p += n;
            }
            auto end = EndOfData(d->ObjID);
            d->HandleObjData(end.data());
        }
    }
    FakeSession* link;
    CStreamDownload* d = nullptr;
    uint64_t size = 0;
    int waits = 0, ranges = 0, aborts = 0;
};

class StreamDownloadTest : public LoggedInTest {
protected:
    // A download of a data fork of size bytes, paused at its start (as after an open that sent
    // nothing of the fork).
    CStreamDownload* Download(uint64_t size) {
        auto* d = new CStreamDownload(c, 2, nullptr);
        d->ObjID = 40;
        d->fObjType = 6;
        memcpy(d->FileInfo + kFileInfoDataFork, &size, 8);
        d->Fork = 12;
        d->State = {kObjPaused, 0, -1};
        return d;
    }
};

std::string Hex(const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// The largest resident set since the last reset, in KB.
long PeakKB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
bool ResetPeak() {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

TEST_F(StreamDownloadTest, AHundredMegabytesArriveEqualWhileTheReaderPauses) {
    constexpr uint64_t kSize = 100ull << 20;
    ServerSession server(s);
    CStreamDownload* d = Download(kSize);
    server.d = d;
    server.size = kSize;
    bool peakReset = ResetPeak();
    long before = PeakKB();

    EVP_MD_CTX* want = EVP_MD_CTX_new();
    EVP_MD_CTX* got = EVP_MD_CTX_new();
    EVP_DigestInit_ex(want, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(got, EVP_sha256(), nullptr);
    std::vector<uint8_t> chunk(300000), expected(300000);
    uint64_t position = 0;
    int reads = 0, paused = 0;
    while (position < kSize) {
        uint64_t n = chunk.size();
        uint64_t at = position;
        // Every eleventh read asks without waiting: the reader comes back later (a pause).
        int32_t wait = reads++ % 11 == 10 ? 0 : 1;
        int32_t r = d->ReadData(12, chunk.data(), &n, &position, wait, &server);
        if (r == 2) {
            paused++;
            server.Serve();
            continue;
        }
        ASSERT_EQ(r, 0) << at;
        ASSERT_EQ(position, at + n);
        for (uint64_t i = 0; i < n; i++) expected[i] = Pattern(at + i);
        EVP_DigestUpdate(want, expected.data(), n);
        EVP_DigestUpdate(got, chunk.data(), n);
    }
    uint64_t n = chunk.size();
    EXPECT_EQ(d->ReadData(12, chunk.data(), &n, &position, 1, &server), 3);
    EXPECT_EQ(n, 0u);
    uint8_t a[32], b[32];
    EVP_DigestFinal_ex(want, a, nullptr);
    EVP_DigestFinal_ex(got, b, nullptr);
    EVP_MD_CTX_free(want);
    EVP_MD_CTX_free(got);
    EXPECT_EQ(Hex(b, 32), Hex(a, 32));
    EXPECT_EQ(d->State.state, kObjReady);
    EXPECT_GT(paused, 0);
    EXPECT_EQ(server.aborts, 0);
    // Never more requested than the buffers hold.
    EXPECT_GE(server.ranges, int(kSize / (2 * CStreamDownload::kBufferSize)));
#if !defined(ZR_TEST_ASAN)
    // (AddressSanitizer's quarantine keeps every freed record: the figure means nothing there.)
    if (peakReset) {
        EXPECT_LT(PeakKB() - before, 8 * 1024) << "peak RSS grew";
    }
#else
    (void)peakReset;
    (void)before;
#endif
}

TEST_F(StreamDownloadTest, AServerThatSendsOnItsOwnIsStoppedAndResumed) {
    constexpr uint64_t kSize = 3 * CStreamDownload::kBufferSize + 1000;
    ServerSession server(s);
    CStreamDownload* d = Download(kSize);
    server.d = d;
    server.size = kSize;
    d->State.state = kObjFilling;
    d->FillingBuf = 1;
    // The transfer the open started runs on past both buffers.
    uint64_t sent = 0;
    while (sent < 2 * CStreamDownload::kBufferSize + 5000) {
        auto r = DataRecord(d->ObjID, 12, sent, kMGPMaxBody - 10, false);
        d->HandleObjData(r.data());
        sent += kMGPMaxBody - 10;
    }
    EXPECT_EQ(d->BytesReceived, 2 * CStreamDownload::kBufferSize);
    EXPECT_EQ(d->BufB.start, CStreamDownload::kBufferSize);  // B took the first byte A had no room for
    EXPECT_EQ(d->State.state, kObjAborting);
    server.Serve();  // the abort is confirmed; both buffers are full, so it stays paused
    EXPECT_EQ(server.aborts, 1);
    EXPECT_EQ(d->State.state, kObjPaused);
    std::vector<uint8_t> all;
    std::vector<uint8_t> chunk(70000);
    uint64_t position = 0;
    for (;;) {
        uint64_t n = chunk.size();
        int32_t r = d->ReadData(12, chunk.data(), &n, &position, 1, &server);
        if (r != 0) {
            EXPECT_EQ(r, 3);
            break;
        }
        all.insert(all.end(), chunk.begin(), chunk.begin() + long(n));
    }
    ASSERT_EQ(all.size(), kSize);
    for (uint64_t i = 0; i < kSize; i++) ASSERT_EQ(all[i], Pattern(i)) << i;
}

TEST_F(StreamDownloadTest, BadInputIsCutOrRestarted) {
    ServerSession server(s);
    CStreamDownload* d = Download(5000);
    server.d = d;
    server.size = 1 << 20;  // the server would send past the announced size
    d->State.state = kObjFilling;
    d->FillingBuf = 1;
    auto r = DataRecord(d->ObjID, 12, 0, 1000, false);
    d->HandleObjData(r.data());
    // A record of another fork aborts the transfer unless it is a last record.
    auto other = DataRecord(d->ObjID, 6, 0, 10, true);
    d->HandleObjData(other.data());
    EXPECT_EQ(d->State.state, kObjFilling);
    // A record past the size is cut at the size and ends the download.
    for (uint64_t p = 1000; p < 8000; p += 1000) {
        auto rec = DataRecord(d->ObjID, 12, p, 1000, false);
        d->HandleObjData(rec.data());
    }
    EXPECT_EQ(d->BytesReceived, 5000u);
    EXPECT_EQ(d->State.state, kObjReady);
    EXPECT_EQ(d->GetDataRemaining(12, 1000), 4000u);
    EXPECT_EQ(d->GetDataRemaining(6, 1000), 0u);
    // Read 1000 bytes from 4000, then go back to 0: before the reading buffer's start once A is
    // given up, so the transfer restarts at 0.
    std::vector<uint8_t> buf(5000);
    uint64_t n = 1000, position = 4000;
    ASSERT_EQ(d->ReadData(12, buf.data(), &n, &position, 1, &server), 0);
    EXPECT_EQ(n, 1000u);
    for (uint64_t i = 0; i < n; i++) ASSERT_EQ(buf[i], Pattern(4000 + i));
    n = 10;
    position = 5000;
    EXPECT_EQ(d->ReadData(12, buf.data(), &n, &position, 1, &server), 3);
    n = 2000;
    position = 0;
    ASSERT_EQ(d->ReadData(12, buf.data(), &n, &position, 1, &server), 0);
    EXPECT_EQ(n, 2000u);
    for (uint64_t i = 0; i < n; i++) ASSERT_EQ(buf[i], Pattern(i)) << i;
    EXPECT_GE(server.ranges, 1);
    // A missing buffer with a length is an error.
    n = 5;
    EXPECT_EQ(d->ReadData(12, nullptr, &n, &position, 0, &server), 1);
    EXPECT_FALSE(d->CanCache());
    EXPECT_TRUE(d->IsStreamDownload());
}

// The installed factory, and the download it made last.
StreamDownloadFactory gMake = nullptr;
CStreamDownload* gMade = nullptr;
CInetObject* RecordingFactory(CInetObject* source) {
    CInetObject* d = gMake(source);
    gMade = dynamic_cast<CStreamDownload*>(d);
    return d;
}

// The file information record (data type 43) of a file named "big" with a data fork of size bytes.
std::vector<uint8_t> FileInfoRecord(int16_t id, uint64_t size) {
    std::vector<uint8_t> info(kMGPRecvRecord, 0);
    int16_t kind = 43, index = -1;
    memcpy(info.data(), &id, 2);
    memcpy(info.data() + 2, &kind, 2);
    memcpy(info.data() + 4, &index, 2);
    memcpy(info.data() + 8 + kFileInfoDataFork, &size, 8);
    info[8 + 96] = 3;
    memcpy(info.data() + 8 + 97, "big", 3);
    return info;
}

// A file past the stream threshold (100000 bytes here) whose information arrives on an open
// object; the factory records the download it makes.
class TakeOverTest : public StreamDownloadTest {
protected:
    void SetUp() override {
        StreamDownloadTest::SetUp();
        saved = StreamThreshold;
        StreamThreshold = 100000;
        InstallStreamDownload();
        gMake = SetStreamDownloadFactory(RecordingFactory);
        gMade = nullptr;
    }
    void TearDown() override {
        SetStreamDownloadFactory(nullptr);
        StreamThreshold = saved;
        StreamDownloadTest::TearDown();
    }
    CInetObject* FillingObject(int16_t id) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = id;
        o->fObjType = 6;
        o->State = {kObjFilling, 0, -1};
        return o;
    }
    uint64_t saved = 0;
};

TEST_F(TakeOverTest, ALargeFileHandsItsObjectOver) {
    CInetObject* o = FillingObject(41);
    uint64_t size = 300000;
    std::vector<uint8_t> info = FileInfoRecord(41, size);
    o->HandleObjData(info.data());  // the old object is closed and gone after this
    CStreamDownload* d = gMade;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ObjID, 41);
    EXPECT_EQ(c->FindServObject(41), d);
    // Nobody but the registry held the old object (the record being handled holds it only while
    // it runs), so the download gets no further reference and the old object is queued to close.
    EXPECT_EQ(d->RefCount, 1);
    EXPECT_EQ(o->fClosePriority, 1);
    EXPECT_EQ(d->Fork, 12);
    EXPECT_EQ(d->FillingBuf, 1);
    EXPECT_EQ(d->State.state, kObjFilling);
    EXPECT_EQ(d->DataForkSize(), size);
    // The data the server goes on sending lands in the buffers.
    auto r = DataRecord(41, 12, 0, 1000, false);
    d->HandleObjData(r.data());
    EXPECT_EQ(d->BytesReceived, 1000u);
}

// A file opened to be written (a continued upload) keeps its object when the server sends the
// stored file's information, however large: a take-over in the middle of the upload left its
// later chunks addressed to the closed object, and the server dropped them.
TEST_F(TakeOverTest, AFileOpenedForAnUploadKeepsItsObject) {
    CInetObject* o = FillingObject(42);
    o->UploadTarget = true;
    uint64_t size = 300000;
    std::vector<uint8_t> info = FileInfoRecord(42, size);
    o->HandleObjData(info.data());
    EXPECT_EQ(gMade, nullptr);
    EXPECT_EQ(c->FindServObject(42), o);
    EXPECT_EQ(o->ObjID, 42);
    EXPECT_EQ(o->DataForkSize(), size);
}

}  // namespace
