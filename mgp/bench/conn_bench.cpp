// Open and close round trips through the connection object: requests, the pending-reply ring,
// reply dispatch, open-reply interpretation and the close pass. The peer is in-process and answers
// every open at once, so the figures are the client stack's own cost without link or network.
// Also the object-data paths of a server object: listing rows and item data in blocks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "mgp/mgp_conn.h"

#ifdef ZR_HAVE_CORESRV
#include <filesystem>
#include <string>

#include "coresrv/core_server.h"
#endif

#include "zr_temp_dir.h"

namespace {

struct InstantPeer : CMGPSessionLink {
    std::deque<std::pair<int, std::vector<uint8_t>>> inbox;
    uint8_t nextID = 1;
    bool up = true;
    ZPErr Poll() override { return 0; }
    ZPErr Status(uint32_t* flags, tMGPStatusRec*) override {
        *flags = up ? kMGPStatConnected | kMGPStatMaySend : 0;
        return 0;
    }
    uint32_t ServerVersion() override { return 5909; }
    ZPErr Close() override {
        up = false;
        return 0;
    }
    ZPErr Send(int cls, const uint8_t* record, bool) override {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        if (cls == 4) {
            int16_t v = 13000, f = int16_t((7 << 11) | 0x40);
            memcpy(&r[22], &v, 2);
            memcpy(&r[24], &f, 2);
            inbox.push_back({4, r});
        } else if (cls == 7) {
            r[2] = 4;  // MESSAGE
            int16_t id = int16_t(100 + nextID++ % 200), count = 3;
            memcpy(&r[4], &id, 2);
            memcpy(&r[8], &count, 2);
            inbox.push_back({7, r});
        } else if (cls == 12) {
            memcpy(&r[2], record, 2);
            inbox.push_back({12, r});
        } else if (cls == 5) {
            inbox.push_back({5, r});
        }
        return 0;
    }
    ZPErr SendLength(int cls, const uint8_t* record, int, bool form) override { return Send(cls, record, form); }
    ZPErr Receive(int* cls, uint8_t* record, bool* replyForm) override {
        if (inbox.empty()) {
            *cls = 0;
            return 0;
        }
        *cls = inbox.front().first;
        memcpy(record, inbox.front().second.data(), kMGPRecvRecord);
        *replyForm = true;
        inbox.pop_front();
        return 0;
    }
    uint32_t GetCipher() override { return kMGPCipherNone; }
    ZPErr SetKeys(uint32_t, const uint8_t*, int, const uint8_t*, int) override { return 0; }
    int GetPacketSize() override { return 1000; }
    int GetEncryptOverride() override { return -1; }
};

InstantPeer* gPeer = nullptr;
ZPErr OpenPeer(CMGPSessionLink** s, int32_t, const char*, const char*, const char*, const char*, const char*,
               MGPIdleProc) {
    *s = gPeer = new InstantPeer;
    return 0;
}

struct Opened : CMGServObject {
    explicit Opened(CMGConnObject* c) : CMGServObject(c) {}
};

void BM_OpenCloseRoundTrips(benchmark::State& state) {
    ConnLibStartup(10);
    SetMGPSessionOpener(OpenPeer);
    const int n = static_cast<int>(state.range(0));
    std::vector<CMGConnObject*> conns;
    for (int i = 0; i < n; i++) {
        auto* c = new CMGConnObject;
        c->SetClientInfo(3, static_cast<int16_t>(65001), 7, nullptr, nullptr);
        c->LoadSettingsText("USERID = bench\rPASSWORD = pw\r", "CONNTYPE = 8\r", 8);
        c->ConnectEx(0, nullptr, nullptr, nullptr);
        c->Poll(1);
        c->Poll(2);
        if (c->fState != kConnLoggedIn) {
            state.SkipWithError("login failed");
            return;
        }
        conns.push_back(c);
    }
    int64_t trips = 0;
    for (auto _ : state) {
        for (auto* c : conns) {
            auto* o = new Opened(c);
            o->SendOpen(2, 1, 0);
            c->Poll(2);  // open reply
            o->QueueClose();
            c->Poll(2);  // close pass sends the close; its reply is dispatched
            c->Poll(2);
            trips++;
        }
    }
    state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
    DestroyConnections();
    SetMGPSessionOpener(nullptr);
}
BENCHMARK(BM_OpenCloseRoundTrips)->Arg(1)->Arg(50);

// Listing rows built from object data: records of data type 4 with 16 named entries each fill a
// listing of state.range(0) rows reserved beforehand, which is then reset; the figure is rows
// placed per second.
void BM_ListingRows(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    std::vector<uint8_t> rec(kMGPRecvRecord, 0);
    int16_t type = 4, count = 16;
    memcpy(&rec[2], &type, 2);
    memcpy(&rec[8], &count, 2);
    uint8_t* pos = rec.data() + 10;
    for (int i = 0; i < count; i++) {
        tMGPItemHeader h{};
        h.flags = kMGPItemLongForm;
        h.value1 = 0x00810000u;
        h.value2 = static_cast<uint32_t>(i);
        uint8_t name[32];
        name[0] = static_cast<uint8_t>(snprintf(reinterpret_cast<char*>(name + 1), 31, "Message %d", i));
        pos = PackItemHeader(&h, name, nullptr, pos);
    }
    Opened o(nullptr);
    o.ObjID = 5;
    o.fObjType = 2;
    int64_t placed = 0;
    for (auto _ : state) {
        for (int done = 0; done < rows; done += count) o.HandleObjData(rec.data());
        placed += o.fListData ? o.fListData->RowCount() : 0;
        o.ResetListSections();
        if (o.fListData) o.fListData->Reserve(rows);  // as the open reply's counts reserve them
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(placed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListingRows)->Arg(256)->Arg(4096);

// Item data arriving in blocks of about 1000 bytes that are assembled and stored by index; the
// figure is bytes of item data taken per second.
void BM_ItemDataAssembly(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    std::vector<uint8_t> middle(kMGPRecvRecord, 0), last(kMGPRecvRecord, 0);
    int16_t type = 44, index = 3;
    for (auto* r : {&middle, &last}) {
        memcpy(r->data() + 2, &type, 2);
        memcpy(r->data() + 4, &index, 2);
        for (int i = 10; i < 1010; i++) (*r)[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    }
    int16_t more = 1000, end = static_cast<int16_t>(0x8000 | 1000);
    memcpy(middle.data() + 8, &more, 2);
    memcpy(last.data() + 8, &end, 2);
    Opened o(nullptr);
    o.ObjID = 5;
    o.fItemStore = new CRecordDataStore(blocks * 1000 + 1000);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (int i = 1; i < blocks; i++) o.HandleObjData(middle.data());
        o.HandleObjData(last.data());
        bytes += static_cast<int64_t>(blocks) * 1000;
    }
    if (!o.fItemStore->GetItem(3) || !o.fItemStore->GetItem(3)->complete) state.SkipWithError("item not stored");
    state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ItemDataAssembly)->Arg(1)->Arg(64);

#ifdef ZR_HAVE_CORESRV
// The same round trips against the core-server stand-in over loopback TCP (its own threads): every
// connection opens its desktop and closes it with a close notice, all connections in parallel.
struct NoticeConn : CMGConnObject {
    int notices = 0;
    void HandleCloseNotice(int16_t, ZPErr) override { notices++; }
};

void BM_OpenCloseCoreServer(benchmark::State& state) {
    zrtest::TempDir tmp("k14-bench-");
    std::string dir = tmp.path();
    CoreStore store;
    std::string err;
    if (!store.Open(dir + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    CoreConfig config;
    CoreServer server(&store, config);
    if (!server.Listen("127.0.0.1", 0, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    server.Start();
    ConnLibStartup(10);
    SetMGPSessionOpener(nullptr);
    const int n = static_cast<int>(state.range(0));
    std::vector<NoticeConn*> conns;
    std::string profile = "CONNTYPE = 8\rSERVER = 127.0.0.1\rTCPREMPORT = " + std::to_string(server.Port()) +
                          "\rMGPENCRYPT = 1\r";
    for (int i = 0; i < n; i++) {
        auto* c = new NoticeConn;
        c->SetClientInfo(3, static_cast<int16_t>(65001), 7, nullptr, nullptr);
        c->LoadSettingsText("USERID = alice\rPASSWORD = Wonder1and\r", profile.c_str(), 8);
        c->ConnectEx(0, nullptr, nullptr, nullptr);
        conns.push_back(c);
    }
    for (int spins = 0; spins < 200000; spins++) {
        bool all = true;
        for (auto* c : conns) {
            c->Poll(3);
            all = all && c->fState == kConnLoggedIn;
        }
        if (all) break;
    }
    for (auto* c : conns)
        if (c->fState != kConnLoggedIn) {
            state.SkipWithError("login failed");
            DestroyConnections();
            server.Stop();
            return;
        }
    int64_t trips = 0;
    for (auto _ : state) {
        std::vector<Opened*> objs;
        for (auto* c : conns) {
            auto* o = new Opened(c);
            o->AddRef();
            o->SendOpen(0, -1, 0);
            objs.push_back(o);
        }
        for (bool done = false; !done;) {
            done = true;
            for (size_t i = 0; i < conns.size(); i++) {
                conns[i]->Poll(2);
                done = done && objs[i]->ObjID > 0;
            }
        }
        for (size_t i = 0; i < conns.size(); i++) {
            conns[i]->notices = 0;
            objs[i]->CloseWithNotice();
        }
        for (bool done = false; !done;) {
            done = true;
            for (auto* c : conns) {
                c->Poll(2);
                done = done && c->notices > 0;
            }
        }
        for (size_t i = 0; i < conns.size(); i++) {
            conns[i]->RemoveServObject(objs[i]);
            objs[i]->Release();
        }
        trips += n;
    }
    state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
    DestroyConnections();
    server.Stop();
}
BENCHMARK(BM_OpenCloseCoreServer)->Arg(1)->Arg(50)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
