// The demo user's messages read through the gateway's own client stack (connection object and
// object proxies): every body form arrives byte for byte, and the listing rows carry the item
// ids and status words.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coresrv/core_server.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "stack_util.h"
#include "zp/zp_codepage.h"

namespace {

using stacktest::Bytes;
using stacktest::Ref;

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

struct StackBodies : testing::Test {
    zrtest::TempDir scratch{"coresrv"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    StackConn* conn = nullptr;
    std::unique_ptr<Ref> profile;

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(scratch.path() + "/db", kDemo, &err)) << err;
        cfg.log = [](const std::string&) {};
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
        ConnLibStartup(10);
        conn = new StackConn;
        conn->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = demo\rPASSWORD = demo-pass\r";
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        ASSERT_EQ(conn->LoadSettingsText(settings.c_str(), prof.c_str(), 8), 0);
        ASSERT_EQ(conn->ConnectEx(0, nullptr, nullptr, nullptr), 0);
        profile = std::make_unique<Ref>(new CInetObject(conn, -1, nullptr));
        (*profile)->ObjID = -3;
        (*profile)->fObjType = 17;
        (*profile)->State.state = kObjFilling;
        ASSERT_TRUE(PollUntil([&] { return conn->fState == kConnLoggedIn || conn->fState == kConnFailed; }));
        ASSERT_EQ(conn->fState, kConnLoggedIn);
    }
    void TearDown() override {
        profile.reset();
        if (conn) {
            conn->fDropOnDestroy = true;
            DestroyConnObject(conn, nullptr);
        }
        DestroyConnections();
        server->Stop();
    }
    bool WaitReady(CInetObject* o) {
        return PollUntil([&] { return o->State.state == kObjReady || o->State.state == kObjError; }) &&
               o->State.state == kObjReady;
    }
    std::unique_ptr<Ref> Open(int16_t parent, int16_t index) {
        auto o = std::make_unique<Ref>(new CInetObject(conn, parent, nullptr));
        (*o)->DoObjOpenItem(parent, index);
        return o;
    }
};

std::string FieldBytes(CInetObject* o, int16_t id) {
    FieldValue* v = FindFieldValue(&o->Fields, id, -1);
    if (!v) v = FindFieldValue(&o->Fields, id, 0);
    if (!v) return "<missing>";
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueHandle(v, &n);  // raw bytes (type 122) live in the data block
    return d ? std::string(reinterpret_cast<const char*>(d), n) : std::string();
}

}  // namespace

TEST_F(StackBodies, EveryBodyFormOfTheDemoMailboxByteForByte) {
    auto box = Open(1, 1);  // typed folder 1: the mailbox
    ASSERT_TRUE(WaitReady(box->p));
    CRecordDataStore* rows = (*box)->ListingStore();
    ASSERT_NE(rows, nullptr);
    // Rows by item id, with their status words.
    std::map<int32_t, int32_t> rowOf;
    for (int32_t r = 0; r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r)) rowOf[MLItem::GetFieldLong(m, 40)] = r;
    ASSERT_EQ(rowOf.size(), 11u);
    EXPECT_EQ(MLItem::GetStatus(rows->GetItem(rowOf.at(305))), 0xC0);
    EXPECT_EQ(MLItem::GetStatus(rows->GetItem(rowOf.at(311))), 0x8);
    struct Stream {
        ZPHandle CInetObject::*handle;
        uint16_t kind;
    };
    struct {
        int64_t item;
        const char* what;
        std::vector<Stream> streams;
    } cases[] = {
        {302, "text", {{&CInetObject::BodyHandle, 6}}},
        {303, "style", {{&CInetObject::BodyHandle, 6}, {&CInetObject::StyleHandle, 32}}},
        {304, "document-edit data", {{&CInetObject::BodyHandle, 6}, {&CInetObject::DocEditHandle, 42}}},
        {305, "HTML alternate", {{&CInetObject::BodyHandle, 6}, {&CInetObject::AltBodyHandle, 70}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = Open((*box)->ObjID, int16_t(rowOf.at(int32_t(c.item))));
        ASSERT_TRUE(WaitReady(item->p)) << (*item)->State.error;
        for (auto& st : c.streams) EXPECT_EQ(Bytes(item->p->*st.handle), store.Data(c.item, st.kind).value()) << st.kind;
    }
    // Form data: the stored Internet headers and the gzipped calendar data, as fields.
    for (auto [item, field] : {std::pair{int64_t(306), int16_t(8014)}, std::pair{int64_t(307), int16_t(1160)}}) {
        SCOPED_TRACE(field);
        auto o = Open((*box)->ObjID, int16_t(rowOf.at(int32_t(item))));
        ASSERT_TRUE(WaitReady(o->p));
        EXPECT_EQ(FieldBytes(o->p, field), store.GetField(item, uint16_t(field), -1)->value);
    }
    // The report's attachment: its data fork, and the resource fork's size in the file information.
    auto report = Open((*box)->ObjID, int16_t(rowOf.at(308)));
    ASSERT_TRUE(WaitReady(report->p));
    auto att = Open((*report)->ObjID, 0);
    ASSERT_TRUE(WaitReady(att->p)) << (*att)->State.state << " " << (*att)->State.error;
    EXPECT_EQ(Bytes((*att)->DataForkHandle), store.Data(309, 12).value());
    EXPECT_EQ((*att)->ResourceForkSize(), store.Data(309, 13).value().size());
    EXPECT_TRUE(conn->errors.empty());
}
