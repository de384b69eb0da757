// The connection against the core-server stand-in over loopback TCP: handshake, key negotiation,
// authentication and login at several server versions, methods and link ciphers.
#ifdef ZR_HAVE_CORESRV
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "coresrv/core_server.h"
#include "mgp/mgp_conn.h"

#include "zr_temp_dir.h"

namespace {

const char kFixture[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

struct Server {
    zrtest::TempDir tmp{"k14-e2e-"};
    std::string dir = tmp.path();
    CoreStore store;
    std::unique_ptr<CoreServer> server;
    Server(uint16_t version, uint32_t authFlags, uint32_t offer = 0) {
        std::string err;
        EXPECT_TRUE(store.Open(dir + "/db", kFixture, &err)) << err;
        CoreConfig c;
        c.serverVersion = version;
        c.authFlags = authFlags;
        if (offer) c.offerMask = offer;
        server = std::make_unique<CoreServer>(&store, c);
        EXPECT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
    }
    ~Server() {
        server->Stop();
    }
};

struct Conn : CMGConnObject {
    std::vector<ZPErr> errors;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { errors.push_back(code); }
};

// Polls the connection until done() holds or five seconds have gone.
bool PollUntil(Conn* c, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        c->Poll(3);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

// Drives the connection until it is logged in or has given up.
void Drive(Conn* c, int32_t until = kConnLoggedIn) {
    PollUntil(c, [&] { return c->fState == until || c->fState == kConnClosed || c->fState == kConnFailed; });
}

std::unique_ptr<Conn> Make(uint16_t port, const char* user, const char* pw, const std::string& link) {
    auto c = std::make_unique<Conn>();
    c->SetClientInfo(3, static_cast<int16_t>(65001), 7, nullptr, nullptr);
    std::string settings = std::string("USERID = ") + user + "\rPASSWORD = " + pw + "\r";
    std::string profile = "CONNTYPE = 8\rSERVER = 127.0.0.1\rTCPREMPORT = " + std::to_string(port) + "\r" + link;
    c->LoadSettingsText(settings.c_str(), profile.c_str(), 8);
    return c;
}

struct LinkKind {
    const char* name;
    const char* profile;
    uint32_t cipher;
};
const LinkKind kNone = {"None", "MGPENCRYPT = 0\rMGPENCROVRD = 1\r", kMGPCipherNone};
const LinkKind kLegacy = {"Legacy", "MGPENCRYPT = 1\r", kMGPCipherLegacy};
const LinkKind kCAST = {"CAST", "MGPENCRYPT = 0\rMGPENCROVRD = 3\r", kMGPCipherCAST};

// Connects as alice with her right password over the given link and drives the login.
std::unique_ptr<Conn> ConnectAlice(Server& s, const std::string& link) {
    auto c = Make(s.server->Port(), "alice", "Wonder1and", link);
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    Drive(c.get());
    return c;
}

TEST(ConnE2E, LoginMatrix) {
    ConnLibStartup(10);
    struct Case {
        uint16_t version;
        int method;           // given to ConnectEx
        uint32_t authFlags;   // bit 0: the server takes an RSA password
        LinkKind link;
        int finalMethod;
    } cases[] = {
        {5909, 0, 0, kNone, 0},      {5909, 0, 0, kLegacy, 0},   {10000, 3, 0, kNone, 3},
        {10000, 0, 0, kLegacy, 3},   {10995, 0, 0, kNone, 14},   {10995, 3, 0, kLegacy, 3},
        {10995, 0, 1, kCAST, 7},     {13000, 0, 0, kCAST, 14},   {13000, 3, 0, kNone, 3},
        {13000, 0, 1, kLegacy, 7},   {13000, 0, 0, kLegacy, 14}, {13000, 0, 1, kNone, 7},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.version << " method " << tc.method << " flags " << tc.authFlags
                                        << " link " << tc.link.name);
        Server s(tc.version, tc.authFlags);
        auto c = Make(s.server->Port(), "alice", "Wonder1and", tc.link.profile);
        c->ConnectEx(tc.method, nullptr, nullptr, nullptr);
        Drive(c.get());
        ASSERT_EQ(c->fState, kConnLoggedIn) << (c->errors.empty() ? 0 : c->errors.back());
        EXPECT_EQ(c->fAuthMethod, tc.finalMethod);
        if (tc.version >= 10174 || tc.link.cipher != kMGPCipherLegacy) {
            EXPECT_EQ(c->fSession->GetCipher(), tc.link.cipher);
        }
        EXPECT_TRUE(c->errors.empty());
        c->Disconnect(false);
        EXPECT_EQ(c->fState, kConnClosed);
    }
}

TEST(ConnE2E, CipherMismatchGives1109) {
    ConnLibStartup(10);
    Server s(13000, 0, 0x80000000u);  // the server offers None only
    auto c = ConnectAlice(s, kCAST.profile);
    EXPECT_EQ(c->fState, kConnClosed);
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), kConnErrCipher);
}

TEST(ConnE2E, WrongPasswordIsRefusedOnceWithoutRetries) {
    ConnLibStartup(10);
    Server s(13000, 0);
    auto c = Make(s.server->Port(), "alice", "wrong", kLegacy.profile);
    c->ConOpts.reconnectAttempts = 3;
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    Drive(c.get());
    for (int i = 0; i < 20; i++) {
        c->Poll(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c->fState, kConnClosed);
    EXPECT_EQ(c->fSession, nullptr);
    ASSERT_EQ(c->errors.size(), 1u);
    EXPECT_EQ(c->errors[0], 1035);  // user id or password wrong
    EXPECT_EQ(c->fAttemptsLeft, 3);
}

struct Desk : CMGServObject {
    explicit Desk(CMGConnObject* c) : CMGServObject(c) {}
};

// An object opened by store id (-1: the desktop); removed from the connection and released when
// the scope ends.
struct Opened {
    Conn* c;
    Desk* d;
    Opened(Conn* conn, int16_t id) : c(conn), d(new Desk(conn)) {
        d->AddRef();
        d->SendOpen(0, id, 0);
    }
    ~Opened() {
        c->RemoveServObject(d);
        d->Release();
    }
    Desk* operator->() const { return d; }
};

// A 40,000-byte value goes out in chunks and reads back equal from the stand-in's store.
TEST(ConnE2E, LargeObjUpdateReadsBackEqual) {
    ConnLibStartup(10);
    Server s(13000, 0);
    auto c = ConnectAlice(s, std::string(kLegacy.profile) + "MGPWINSZ = 3\r");
    ASSERT_EQ(c->fState, kConnLoggedIn);
    Opened d(c.get(), -1);
    PollUntil(c.get(), [&] { return d->ObjID > 0; });
    ASSERT_GT(d->ObjID, 0);
    std::string value(40000, 0);
    for (size_t i = 0; i < value.size(); i++) value[i] = char(i * 13 + (i >> 9));
    d->ObjUpdate(1500, 0, value.data(), int32_t(value.size()), 122);
    // Let the server take the chunks, then read its store.
    int64_t desk = s.store.FindUser("alice")->desktop;
    std::optional<CoreField> f;
    PollUntil(c.get(), [&] {
        f = s.store.GetField(desk, 1500, 0);
        return f && f->value.size() >= value.size();
    });
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, 122);
    EXPECT_EQ(f->value.size(), value.size());
    EXPECT_TRUE(f->value == value);
}

// Opening the desktop on the stand-in: its listing arrives as data type 4 entries, its own item
// as item data; the object keeps both.
// The object's own item takes its type and subtype from the type block of its item data, which
// must agree with the type the open reply gave.
TEST(ConnE2E, OpenedMessageKeepsItsTypeFromTheTypeBlock) {
    ConnLibStartup(10);
    Server s(13000, 0);
    auto c = ConnectAlice(s, kLegacy.profile);
    ASSERT_EQ(c->fState, kConnLoggedIn);
    Opened m(c.get(), 4);  // store id 4: a MESSAGE of the demo desktop
    PollUntil(c.get(), [&] { return m->fOwnItem.typeBlock[11] != 0; });
    ASSERT_EQ(m->fOwnItem.typeBlock[11], 4);
    EXPECT_EQ(m->fOwnItem.ObjType, 4);
    EXPECT_EQ(m->fOwnItem.SubType, 0);
    EXPECT_TRUE(c->errors.empty());
}

TEST(ConnE2E, OpenedDesktopListsItsChildren) {
    ConnLibStartup(10);
    Server s(13000, 0);
    auto c = ConnectAlice(s, kLegacy.profile);
    ASSERT_EQ(c->fState, kConnLoggedIn);
    Opened d(c.get(), -1);
    PollUntil(c.get(),
              [&] { return d->fListData && d->fListData->RowCount() >= 6 && d->fOwnItem.typeBlock[11] != 0; });
    ASSERT_GT(d->ObjID, 0);
    ASSERT_NE(d->fListData, nullptr);
    // Row 0 is the object header's place in section 0; a desktop has no listing yet when its header
    // arrives, so the place stays empty and the children follow it.
    ASSERT_EQ(d->fListData->RowCount(), 6);
    EXPECT_EQ(d->fListData->GetItem(0), nullptr);
    std::map<uint32_t, std::string> rows;
    for (int r = 1; r < 6; r++) {
        MLItem* row = d->fListData->GetItem(r);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->ObjType, 4);  // placed as data type 4 (containers)
        rows[row->UID] = std::string(reinterpret_cast<const char*>(row->name + 1), row->name[0]);
    }
    EXPECT_EQ(rows, (std::map<uint32_t, std::string>{
                        {2, "Mailbox"}, {3, "Projects"}, {31000, "Sent"}, {31001, "Drafts"}, {31002, "Trash"}}));
    EXPECT_EQ(d->fSections[1], 5);
    EXPECT_EQ(d->fSections[0], 1);  // the object header
    EXPECT_EQ(d->fOwnItem.typeBlock[11], 1);  // the desktop's store id is its location
    EXPECT_EQ(d->fReader.gathered, 0u);
    EXPECT_TRUE(c->errors.empty());
}

}  // namespace
#endif
