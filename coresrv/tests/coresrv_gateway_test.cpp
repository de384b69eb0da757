// What the gateway's session layer and configuration loader read from the core server, driven
// through the gateway's own client stack (connection object and object proxies): the system
// profile, typed folders and path opens, the configuration folder's forms, documents and files.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core_client.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "stack_util.h"
#include "data/item_fields.h"
#include "zp/zp_codepage.h"

namespace {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

// The test's reference to an object proxy; released at the end.
struct ObjRef {
    CInetObject* p = nullptr;
    ObjRef() = default;
    explicit ObjRef(CInetObject* o) : p(o) {
        if (p) p->AddRef();
    }
    ObjRef(ObjRef&& o) noexcept : p(o.p) { o.p = nullptr; }
    ObjRef& operator=(ObjRef&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~ObjRef() {
        if (p) p->Release();
    }
    CInetObject* operator->() const { return p; }
};

// A server on a scratch store seeded with the demo organisation, and a logged-in connection.
struct GatewayFixture : testing::Test {
    zrtest::TempDir scratch{"coresrv"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    StackConn* conn = nullptr;
    ObjRef profile;

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(scratch.path() + "/db", kDemo, &err)) << err;
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
        ConnLibStartup(10);
    }
    void TearDown() override {
        profile = ObjRef();
        if (conn) {
            conn->fDropOnDestroy = true;
            DestroyConnObject(conn, nullptr);
        }
        DestroyConnections();
        server->Stop();
    }
    // Logs in; the proxy of the system profile (ObjID -3) is made as the session layer makes it.
    void LogIn(const std::string& user, const std::string& password) {
        conn = new StackConn;
        conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = " + user + "\rPASSWORD = " + password + "\r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(conn->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        ASSERT_EQ(conn->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        profile = ObjRef(new CInetObject(conn, -1, nullptr));
        profile->ObjID = -3;
        profile->fObjType = 17;
        profile->State.state = kObjFilling;
        ASSERT_TRUE(PollUntil([&] { return conn->fState == kConnLoggedIn || conn->fState == kConnFailed; }));
        ASSERT_EQ(conn->fState, kConnLoggedIn);
    }
    // Waits for an open (and its fill) to end: Ready, or the error of a refused open.
    bool WaitReady(CInetObject* o) {
        return PollUntil([&] { return o->State.state == kObjReady || o->State.state == kObjError; }) &&
               o->State.state == kObjReady;
    }
    ObjRef OpenItem(int16_t parent, int16_t index) {
        ObjRef o(new CInetObject(conn, parent, nullptr));
        o->DoObjOpenItem(parent, index);
        return o;
    }
    ObjRef OpenPath(const char* path) {
        ObjRef o(new CInetObject(conn, -1, nullptr));
        uint8_t elements[512];
        PathToElementList(path, elements, sizeof elements);
        o->DoObjOpenPath(elements, nullptr, nullptr, nullptr, 0);
        return o;
    }
};

int32_t Number(CInetObject* o, int16_t id) {
    FieldValue* v = FindFieldValue(&o->Fields, id, 0);
    if (!v) v = FindFieldValue(&o->Fields, id, -1);
    return v ? GetFieldValueNumber(v, false) : -99999;
}
std::string Text(CInetObject* o, int16_t id) {
    FieldValue* v = FindFieldValue(&o->Fields, id, 0);
    if (!v) v = FindFieldValue(&o->Fields, id, -1);
    if (!v) return "<missing>";
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(v, &n);
    return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
}
std::string HandleText(ZPHandle h) {
    if (!h) return std::string();
    uint64_t n = ZPGetHandleSize64(h);
    const char* p = static_cast<const char*>(ZPLockHandle(h));
    std::string s(p, n);
    ZPUnlockHandle(h);
    return s;
}
// The name (field 8010) of a listing row or an object's own item.
std::string RowName(const MLItem* item) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldName, &kind, &n);
    if (!v || kind != 0 || n < 1) return "<missing>";
    return std::string(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], n - 1));
}

}  // namespace

TEST_F(GatewayFixture, LoginReplyAndSystemProfileOfAUser) {
    ASSERT_NO_FATAL_FAILURE(LogIn("alice", "Wonder1and"));
    const uint8_t* reply = conn->fLoginReply;
    uint16_t caps = uint16_t(reply[24] | reply[25] << 8), features = uint16_t(reply[28] | reply[29] << 8);
    EXPECT_TRUE(caps & 0x04) << "UTF-8 capability";
    EXPECT_FALSE(features & 0x80) << "alice is no administrator";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply + 47), reply[46]), "Demo Site");
    uint32_t site;
    std::memcpy(&site, reply + 42, 4);
    EXPECT_EQ(site, 4242u);
    ASSERT_TRUE(PollUntil([&] { return profile->State.state == kObjReady; })) << "the profile completes";
    EXPECT_EQ(Number(profile.p, 7006), 1001);
    EXPECT_EQ(Number(profile.p, 7007), 4);
    EXPECT_EQ(Number(profile.p, 7010), 50000);
    EXPECT_EQ(Text(profile.p, 7001), "alice");
    EXPECT_EQ(Text(profile.p, 7003), "Demo Site");
    EXPECT_TRUE(conn->errors.empty());
}

TEST_F(GatewayFixture, GatewayAccountIsAnAdministratorWithItsClientId) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    uint16_t features = uint16_t(conn->fLoginReply[28] | conn->fLoginReply[29] << 8);
    EXPECT_TRUE(features & 0x80);
    ASSERT_TRUE(PollUntil([&] { return profile->State.state == kObjReady; }));
    EXPECT_EQ(Number(profile.p, 7006), 9000);
    EXPECT_EQ(Number(profile.p, 7008), 4);
    EXPECT_EQ(Text(profile.p, 7003), "Demo Site");
}

TEST_F(GatewayFixture, SystemProfileOpensUnsolicitedAndPreferencesOpen) {
    ASSERT_NO_FATAL_FAILURE(LogIn("alice", "Wonder1and"));
    // Class 46: the server opens the profile by itself (class 60); the base connection closes an
    // unsolicited object it does not take, which the server confirms.
    uint8_t rec[kMGPRecvRecord] = {0};
    ASSERT_EQ(conn->SendVia(conn->fSession, 46, rec, false), 0);
    // Preferences: form 127 below the well-known parent 6.
    ObjRef prefs = OpenItem(6, -1);
    ASSERT_TRUE(WaitReady(prefs.p)) << prefs->State.error;
    EXPECT_EQ(prefs->ItemInfo.formID, 127);
    EXPECT_EQ(Number(prefs.p, 7007), 4);
    EXPECT_EQ(Text(prefs.p, 1700), "en");
    EXPECT_TRUE(conn->errors.empty()) << conn->errors[0];
}

TEST_F(GatewayFixture, TypedFoldersAndPathOpens) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    struct {
        const char* path;
        const char* name;
        int type;
    } cases[] = {
        {"/1:12", "Internet Services Config", 2},
        {"/1:14", "Resource Registry", 2},
        {"/1:17", "WWW", 2},
        {"/1:12|Filters", "Filters", 2},
        {"/1:12|Filters|Rules.default", "Rules.default", 22},
        {"/1:17|demo.example|en", "en", 2},
        {"/1:17|demo.example|en|Site Preferences", "Site Preferences", 17},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        ObjRef o = OpenPath(c.path);
        ASSERT_TRUE(WaitReady(o.p)) << o->State.error;
        EXPECT_EQ(RowName(&o->fOwnItem), c.name);
        EXPECT_EQ(o->fObjType, c.type);
    }
    // A path to nothing, and a typed folder the account does not have, are refused.
    for (const char* bad : {"/1:12|No such item", "/1:21"}) {
        ObjRef o = OpenPath(bad);
        EXPECT_FALSE(WaitReady(o.p)) << bad;
        EXPECT_EQ(o->State.error, 1005) << bad;
    }
    // The mailbox as typed folder 1 through class 7 {1, type}.
    ObjRef box = OpenItem(1, 1);
    ASSERT_TRUE(WaitReady(box.p));
    EXPECT_EQ(box->fObjType, 24);
}

TEST_F(GatewayFixture, PathToAnObjectAlreadyOpenAnswersWithItsObjID) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    ObjRef first = OpenPath("/1:12|MIME Types");
    ASSERT_TRUE(WaitReady(first.p));
    ObjRef second = OpenPath("/1:12|MIME Types");
    ASSERT_TRUE(PollUntil([&] { return second->State.state == kObjDuplicate; })) << second->State.state;
    EXPECT_EQ(second->State.extra, first->ObjID);
}

TEST_F(GatewayFixture, ConfigurationFolderListsFormsDocumentsAndFiles) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    ObjRef folder = OpenItem(1, 12);
    ASSERT_TRUE(WaitReady(folder.p));
    CRecordDataStore* rows = folder->ListingStore();
    ASSERT_NE(rows, nullptr);
    std::map<std::string, const MLItem*> byName;
    for (int32_t r = 0; r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r)) byName[RowName(m)] = m;
    // Forms by their thread id, documents and files by name, each with its unique id.
    struct {
        const char* name;
        int type;
        uint32_t thread;
    } expected[] = {
        {"General", 17, 80}, {"Mail", 17, 81},       {"Directory", 17, 82}, {"Web", 17, 83},
        {"File Transfer", 17, 84}, {"Advanced", 17, 85}, {"Chat", 17, 46},  {"Security", 17, 47},
        {"Logging", 17, 48}, {"Notices", 17, 49},    {"MIME Types", 22, 0}, {"icons.rez", 6, 0},
        {"site.mg", 6, 0},   {"Filters", 2, 0},      {"Certificates", 2, 0},
    };
    for (auto& e : expected) {
        SCOPED_TRACE(e.name);
        auto it = byName.find(e.name);
        ASSERT_NE(it, byName.end());
        EXPECT_EQ(it->second->ObjType, e.type);
        EXPECT_EQ(MLItem::GetThreadID(it->second), e.thread);
        EXPECT_NE(MLItem::GetFieldLong(it->second, 49), 0);
    }
}

TEST_F(GatewayFixture, FormOpensWithAttributesAndRefills) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    ObjRef folder = OpenItem(1, 12);
    ASSERT_TRUE(WaitReady(folder.p));
    // Open attributes 1 (and 1 + 8 for a check open): class 63 by the row's index.
    for (uint16_t attrs : {uint16_t(1), uint16_t(9)}) {
        SCOPED_TRACE(attrs);
        ObjRef form(new CInetObject(conn, folder->ObjID, nullptr));
        form->DoObjOpenByRef(folder->ObjID, 0, &attrs, nullptr);
        ASSERT_TRUE(WaitReady(form.p)) << form->State.error;
        EXPECT_EQ(form->ItemInfo.formID, 80);
        struct {
            int16_t field;
            int32_t value;
        } on[] = {{1013, 1}, {1015, 1}, {1023, 1}, {1025, 1}, {1019, 1}, {1035, 1}, {1002, 1000}, {3501, 5511}};
        for (auto& f : on) EXPECT_EQ(Number(form.p, f.field), f.value) << f.field;
        EXPECT_EQ(Text(form.p, 1001), "demo.example");
    }
    // A changed form is filled again from data kind 20 to 32: its fields come anew.
    ObjRef form(new CInetObject(conn, folder->ObjID, nullptr));
    uint16_t attrs = 1;
    form->DoObjOpenByRef(folder->ObjID, 0, &attrs, nullptr);
    ASSERT_TRUE(WaitReady(form.p));
    ASSERT_TRUE(store.PutField(110, CoreField{1002, -1, 7, std::string("\x00\x1e", 2)}));
    int32_t before = form->ChangeCount;
    ASSERT_EQ(form->RequestData(20, 0, 32, 0), 0);
    ASSERT_TRUE(PollUntil([&] { return form->ChangeCount > before && Number(form.p, 1002) == 30; }));
}

TEST_F(GatewayFixture, DocumentBodyEditDataAndAttachment) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    ObjRef mime = OpenPath("/1:12|MIME Types");
    ASSERT_TRUE(WaitReady(mime.p));
    const std::string types =
        "text/html TEXT MOSS .html 0 compressible=1\r\ntext/plain TEXT ttxt .txt 0 compressible=1\r\n"
        "image/png PNGf ogle .png\r\nimage/jpeg JPEG ogle .jpg\r\nimage/jpeg JPEG ogle .jpeg\r\napplication/pdf \"PDF \" CARO .pdf\r\n";
    EXPECT_EQ(HandleText(mime->BodyHandle), types);
    const uint32_t bodySize = mime->ItemInfo.bodySize;  // a packed record: read by value
    EXPECT_EQ(bodySize, types.size());
    EXPECT_EQ(HandleText(mime->DocEditHandle), "edit-1");
    // A document with an attachment: the attachment opens by its index and brings its data fork.
    ObjRef sig = OpenPath("/1:12|Signature");
    ASSERT_TRUE(WaitReady(sig.p));
    EXPECT_EQ(HandleText(sig->BodyHandle), "--\r\nSent through the demo gateway\r\n");
    EXPECT_EQ(sig->ItemInfo.attachments, 1);
    ObjRef att = OpenItem(sig->ObjID, 0);
    ASSERT_TRUE(WaitReady(att.p));
    EXPECT_EQ(att->DataForkSize(), 6u);
    EXPECT_EQ(HandleText(att->DataForkHandle), "LOGO\r\n");
}

TEST_F(GatewayFixture, FileDataForkInRanges) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    ObjRef file = OpenPath("/1:12|icons.rez");
    ASSERT_TRUE(WaitReady(file.p));
    ASSERT_EQ(file->DataForkSize(), 5000u);
    std::string whole = HandleText(file->DataForkHandle);
    ASSERT_EQ(whole.size(), 5000u);
    for (size_t i = 0; i < whole.size(); i++) ASSERT_EQ(uint8_t(whole[i]), i % 251) << i;
    // Ranges of the fork follow what is there: [1000, 1300), then [4900, end).
    struct {
        uint64_t from, to;
        size_t bytes;
    } ranges[] = {{1000, 1300, 300}, {4900, 0, 100}};
    size_t have = whole.size();
    for (auto& r : ranges) {
        SCOPED_TRACE(r.from);
        int32_t before = file->ChangeCount;
        ASSERT_EQ(file->RequestData(12, r.from, 12, r.to), 0);
        ASSERT_TRUE(PollUntil([&] {
            return file->ChangeCount > before && ZPGetHandleSize64(file->DataForkHandle) >= have + r.bytes &&
                   file->State.state == kObjReady;
        }));
        std::string all = HandleText(file->DataForkHandle);
        ASSERT_GE(all.size(), have + r.bytes);
        for (size_t i = 0; i < r.bytes; i++) ASSERT_EQ(uint8_t(all[have + i]), (r.from + i) % 251) << i;
        have += r.bytes;
    }
}

namespace {

// A request record of the given class sent through an open object (its reply comes back to it).
void SendThrough(CInetObject* o, int cls, std::initializer_list<std::pair<int, uint16_t>> words) {
    uint8_t rec[kMGPRecvRecord] = {0};
    for (auto& [offset, value] : words) std::memcpy(rec + offset, &value, 2);
    o->SendMsg(cls, rec, false);
}

std::string Blob(size_t n, char seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (seed + i) % 26);
    return s;
}

}  // namespace

// Writes through the client stack: a chunked create (new message, a long field in chunks, a body
// in chunks), a move and a delete; all of them are in the store after a restart, which SQLite
// finds whole.
TEST_F(GatewayFixture, WritesSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(LogIn("alice", "Wonder1and"));
    ObjRef box = OpenItem(1, 1);
    ObjRef projects = OpenItem(0, 3);
    ASSERT_TRUE(WaitReady(box.p));
    ASSERT_TRUE(WaitReady(projects.p));
    // Create in the focused mailbox: class 13 {type 4, name, form 0}, answered by an open.
    SendThrough(box.p, 18, {{0, uint16_t(box->ObjID)}});
    ObjRef draft(new CInetObject(conn, box->ObjID, nullptr));
    {
        uint8_t rec[kMGPRecvRecord] = {0};
        rec[0] = 4;
        const char name[] = "Draft plan";
        rec[2] = sizeof name - 1;
        std::memcpy(rec + 3, name, sizeof name - 1);
        ASSERT_EQ(draft->Send(13, rec, 7, 62), 0);
    }
    ASSERT_TRUE(WaitReady(draft.p)) << draft->State.error;
    const std::string subject = Blob(3000, 1), body = Blob(5000, 7);
    draft->ObjUpdate(1001, -1, subject.data(), int32_t(subject.size()), 0);
    draft->SendData(reinterpret_cast<const uint8_t*>(body.data()), int32_t(body.size()), 0, 6, -1, false);
    // Move "Lunch on Friday" (row 1 of the mailbox) to Projects, delete "Welcome to the demo" (row 0).
    SendThrough(box.p, 15, {{0, uint16_t(box->ObjID)}, {2, 1}, {4, uint16_t(projects->ObjID)}, {6, 0xFFFF}, {8, 1},
                            {18, 1}});
    SendThrough(box.p, 11, {{0, uint16_t(box->ObjID)}, {2, 0}, {4, 7}});
    ASSERT_TRUE(PollUntil([&] {
        std::optional<CoreObject> moved = store.GetObject(5);
        return moved && moved->parent == 3 && !store.GetObject(4);
    }));
    // The chunked values are stored once the connection says something else: a logout.
    conn->fDropOnDestroy = true;
    DestroyConnObject(conn, nullptr);
    conn = nullptr;
    DestroyConnections();
    server->Stop();
    {
        CoreStore again;
        std::string err;
        ASSERT_TRUE(again.Open(scratch.path() + "/db", kDemo, &err)) << err;
        std::optional<int64_t> id = again.FindChildByName(2, "Draft plan");
        ASSERT_TRUE(id.has_value());
        std::optional<CoreField> f = again.GetField(*id, 1001, -1);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->value, subject);
        EXPECT_EQ(again.Data(*id, 6).value_or("<none>"), body);
        EXPECT_EQ(again.GetObject(5)->parent, 3);
        EXPECT_FALSE(again.GetObject(4).has_value());
        EXPECT_FALSE(again.GetObject(9).has_value()) << "the attachment went with its message";
        EXPECT_EQ(again.IntegrityCheck(), "ok");
    }
    // The command-line tool agrees.
    std::string cmd = "sqlite3 '" + scratch.path() + "/db' 'PRAGMA integrity_check' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    std::string out = fgets(line, sizeof line, p) ? line : "";
    pclose(p);
    EXPECT_EQ(out, "ok\n");
    server = std::make_unique<CoreServer>(&store, cfg);  // TearDown stops a server
}

namespace {

// The gateway's side of the link: answers the server's opens of its desktop, mailbox and monitor
// object with its own ObjIDs, counts the server's sanity messages.
struct GatewayConn : StackConn {
    int sanity = 0;
    std::vector<int> opened;  // object types the server opened
    void HandleServerRequest(int cls, uint8_t* record) override {
        uint8_t reply[kMGPRecvRecord] = {0};
        int16_t a, b;
        std::memcpy(&a, record, 2);
        std::memcpy(&b, record + 2, 2);
        if (cls == 48) {
            sanity++;
            return;
        }
        uint8_t type = 0xFF;
        int16_t id = 0;
        if (cls == 63 && a == 10) type = 0, id = 10;
        else if (cls == 63 && a == 1 && b == 1) type = 24, id = 27;
        else if (cls == 7 && a == -4) type = 36, id = 28;
        if (type == 0xFF) {
            uint16_t code = 1005;
            std::memcpy(reply, &code, 2);
        } else {
            const int shift = cls == 63 ? 8 : 0;
            reply[2 + shift] = type;
            std::memcpy(reply + 4 + shift, &id, 2);
            opened.push_back(type);
        }
        SendVia(fSession, cls, reply, true);
    }
};

// The change-notice object (-11): keeps the unique ids of the items it is given.
struct NoticeObject : CMGServObject {
    explicit NoticeObject(CMGConnObject* c) : CMGServObject(c) { ObjID = -11; }
    std::vector<int32_t> ids;
    void StoreItem(MLItem* item) override { ids.push_back(MLItem::GetFieldLong(item, 49)); }
};

}  // namespace

TEST_F(GatewayFixture, GatewayLinkOpensSanityMonitorAndChangeNotices) {
    std::string control = scratch.path() + "/control";
    std::string err;
    std::vector<std::string> lines;
    std::mutex linesLock;
    cfg.log = [&](const std::string& l) {
        std::lock_guard<std::mutex> g(linesLock);
        lines.push_back(l);
    };
    server->Stop();
    server = std::make_unique<CoreServer>(&store, cfg);
    ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
    ASSERT_TRUE(server->ListenControl(control, &err)) << err;
    server->Start();
    auto* gw = new GatewayConn;
    conn = gw;
    gw->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
    std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                       "\nMGP2=1\nMGPENCRYPT=1\n";
    ASSERT_EQ(gw->LoadSettingsText("USERID = zaruvevu\rPASSWORD = Gate-Way-1\r", prof.c_str(), 8), 0);
    ASSERT_EQ(gw->ConnectEx(0, nullptr, nullptr, nullptr), 0);
    auto* notices = new NoticeObject(gw);
    notices->AddRef();
    ASSERT_TRUE(PollUntil([&] { return gw->fState == kConnLoggedIn || gw->fState == kConnFailed; }));
    ASSERT_EQ(gw->fState, kConnLoggedIn);
    // The server opens the desktop, the mailbox and the monitor object on the gateway.
    ASSERT_TRUE(PollUntil([&] { return gw->opened.size() == 3; }));
    EXPECT_EQ(gw->opened, (std::vector<int>{0, 24, 36}));
    // Sanity is answered in kind.
    uint8_t rec[kMGPRecvRecord] = {0};
    ASSERT_EQ(gw->SendVia(gw->fSession, 48, rec, false), 0);
    EXPECT_TRUE(PollUntil([&] { return gw->sanity == 1; }));
    // A monitor packet on the monitor object (the ObjID the gateway gave it) is kept.
    int16_t monitor = 28;
    std::memcpy(rec, &monitor, 2);
    ASSERT_EQ(gw->SendVia(gw->fSession, 8, rec, false), 0);
    EXPECT_TRUE(PollUntil([&] { return server->MonitorPackets() == 1; }));
    // A change to form 80 through the control interface reaches the gateway as a notice whose
    // unique id is the form's.
    EXPECT_EQ(ControlLine(control, "field 110 1002 -1 short 30"), "ok");
    EXPECT_TRUE(PollUntil([&] { return !notices->ids.empty(); }));
    ASSERT_EQ(notices->ids.size(), 1u);
    EXPECT_EQ(notices->ids[0], 110);
    EXPECT_EQ(store.GetField(110, 1002, -1)->value, std::string("\x00\x1e", 2));
    // A change outside the gateway's desktop is not its business.
    EXPECT_EQ(ControlLine(control, "data 4 6 changed body"), "ok");
    EXPECT_EQ(store.Data(4, 6), "changed body");
    EXPECT_EQ(ControlLine(control, "packets"), "ok 1");
    EXPECT_EQ(ControlLine(control, "integrity"), "ok ok");
    EXPECT_EQ(ControlLine(control, "bogus"), "error unknown command bogus");
    EXPECT_EQ(ControlLine(control, "field 99999 1002 -1 short 1"), "error no object 99999");
    PollUntil([&] { return notices->ids.size() > 1; }, 1);
    EXPECT_EQ(notices->ids.size(), 1u);
    notices->Release();
    EXPECT_TRUE(gw->errors.empty()) << gw->errors[0];
    server->Stop();
    if (HasFailure())
        for (auto& l : lines) std::printf("%s\n", l.c_str());
}

// A template and a published file changed while the gateway runs reach it as change notices,
// each naming the changed object by its unique id (its store number), the one its cache keeps;
// the store holds the new bytes. A notice for an object the gateway never opened comes all the same.
TEST_F(GatewayFixture, ChangedTemplateAndFileReachTheGatewayByUniqueId) {
    std::string control = scratch.path() + "/control";
    std::string err;
    server->Stop();
    server = std::make_unique<CoreServer>(&store, cfg);
    ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
    ASSERT_TRUE(server->ListenControl(control, &err)) << err;
    server->Start();
    auto* gw = new GatewayConn;
    conn = gw;
    gw->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
    std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                       "\nMGP2=1\nMGPENCRYPT=1\n";
    ASSERT_EQ(gw->LoadSettingsText("USERID = zaruvevu\rPASSWORD = Gate-Way-1\r", prof.c_str(), 8), 0);
    ASSERT_EQ(gw->ConnectEx(0, nullptr, nullptr, nullptr), 0);
    auto* notices = new NoticeObject(gw);
    notices->AddRef();
    ASSERT_TRUE(PollUntil([&] { return gw->fState == kConnLoggedIn || gw->fState == kConnFailed; }));
    ASSERT_EQ(gw->fState, kConnLoggedIn);
    ASSERT_TRUE(PollUntil([&] { return gw->opened.size() == 3; }));
    // The seed's template folder, its first template, and a file of the demo site.
    std::optional<int64_t> en = store.FindChildByName(132, ".templates");
    ASSERT_TRUE(en.has_value());
    std::vector<CoreObject> templates = store.Children(*en);
    ASSERT_FALSE(templates.empty());
    const int64_t tmpl = templates[0].id;
    struct {
        int64_t object;
        std::string text;
    } changes[] = {{tmpl, "<p>changed template</p>"}, {20701, "changed file"}};
    for (size_t i = 0; i < std::size(changes); i++) {
        SCOPED_TRACE(changes[i].object);
        EXPECT_EQ(ControlLine(control, "data " + std::to_string(changes[i].object) + " 12 " + changes[i].text), "ok");
        EXPECT_TRUE(PollUntil([&] {
            return std::count(notices->ids.begin(), notices->ids.end(), int32_t(changes[i].object)) > 0;
        }));
        EXPECT_EQ(store.Data(changes[i].object, 12), changes[i].text);
    }
    notices->Release();
    EXPECT_TRUE(gw->errors.empty()) << gw->errors[0];
    server->Stop();
}

// The Certificates folder: a PEM document with a certificate, its key and the name of the
// authority document, and that authority's certificate, which signed it.
TEST_F(GatewayFixture, CertificatesMadeAtSeedTimeVerify) {
    ASSERT_NO_FATAL_FAILURE(LogIn("zaruvevu", "Gate-Way-1"));
    ObjRef server = OpenPath("/1:12|Certificates|server");
    ObjRef ca = OpenPath("/1:12|Certificates|ca.server");
    ASSERT_TRUE(WaitReady(server.p));
    ASSERT_TRUE(WaitReady(ca.p));
    std::string pem = HandleText(server->BodyHandle), caPem = HandleText(ca->BodyHandle);
    EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_NE(pem.find("PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(pem.find("CACertificate: ca.server\n"), std::string::npos);
    auto read = [](const std::string& text) {
        BIO* b = BIO_new_mem_buf(text.data(), int(text.size()));
        X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return x;
    };
    X509* cert = read(pem);
    X509* auth = read(caPem);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(auth)), 1);
    EXPECT_EQ(X509_check_issued(auth, cert), X509_V_OK);
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EVP_PKEY_free(key);
    X509_free(cert);
    X509_free(auth);
}
