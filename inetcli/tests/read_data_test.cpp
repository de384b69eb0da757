// Reading an object's data streams on the scripted peer: what a read copies in each state, the
// session's kept positions and the focus message of a read that finds nothing, chunked updates,
// and the values built for form fields the server did not send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inet_hook_session.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "inetcli/prefs_object.h"
#include "inetcli/stream_download.h"
#include "mgp_conn_fake.h"
#include "zp/zp_tz.h"

namespace {

uint8_t Pattern(uint64_t n) { return uint8_t(n * 7 + 3); }

std::vector<uint8_t> Bytes(uint64_t from, uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = Pattern(from + i);
    return v;
}

class ReadDataTest : public PeerSessionTest {
protected:
    void SetUp() override {
        PeerSessionTest::SetUp();
        savedThreshold = StreamThreshold;
        StreamThreshold = 1 << 20;
    }
    void TearDown() override {
        StreamThreshold = savedThreshold;
        PeerSessionTest::TearDown();
    }
    // An object with a body of bodySize announced bytes (0: none announced), Filling, current for
    // the session.
    CInetObject* Message(HookSession& session, uint32_t bodySize, int16_t objID = 40) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = objID;
        o->fObjType = 4;
        o->fOwnItem.ObjType = 4;
        o->ItemInfo.bodySize = bodySize;
        o->State = {kObjFilling, 0, -1};
        session.SetConnection(c);
        session.fCurrent = o;
        return o;
    }
    static void Body(CInetObject* o, uint64_t from, uint32_t n, uint16_t kind = 6) {
        auto r = ObjData(o->ObjID, kind, -1, Bytes(from, n), false);
        o->HandleObjData(r.data());
    }
    int Focuses(int16_t objID) {
        int n = 0;
        for (auto& m : s->sent) n += m.cls == 18 && int16_t(ZPLoad16(m.rec.data())) == objID;
        return n;
    }
    uint64_t savedThreshold = 0;
};

TEST_F(ReadDataTest, WhatAReadCopiesInEachState) {
    struct Case {
        const char* what;
        uint32_t announced;  // body size the open announced (0: none)
        uint32_t received;
        int32_t state;
        uint64_t position;
        uint64_t wanted;
        bool buffer;
        int32_t result;
        uint64_t copied;
    } cases[] = {
        {"more than wanted while filling", 1000, 300, kObjFilling, 0, 100, true, 0, 100},
        {"exactly what came while filling", 1000, 300, kObjFilling, 200, 100, true, 2, 0},
        {"less than wanted while filling", 1000, 300, kObjFilling, 250, 100, true, 2, 0},
        {"the rest when ready", 300, 300, kObjReady, 250, 100, true, 0, 50},
        {"at the end when ready", 300, 300, kObjReady, 300, 100, true, 3, 0},
        {"past the end when ready", 300, 300, kObjReady, 900, 100, true, 3, 0},
        {"failed object", 1000, 300, kObjError, 250, 100, true, 1, 0},
        {"never opened", 1000, 300, kObjNotOpen, 250, 100, true, 1, 0},
        {"no buffer reads nothing", 1000, 300, kObjFilling, 0, 100, false, 0, 0},
        {"an unannounced body is read as it came", 0, 300, kObjReady, 100, 500, true, 0, 200},
        {"a body longer than announced is read whole", 100, 300, kObjReady, 0, 500, true, 0, 300},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        HookSession session;
        CInetObject* o = Message(session, tc.announced);
        for (uint32_t at = 0; at < tc.received; at += 100) Body(o, at, std::min<uint32_t>(100, tc.received - at));
        o->State.state = tc.state;
        std::vector<uint8_t> buf(tc.wanted + 16, 0xEE);
        uint64_t length = tc.wanted, position = tc.position;
        EXPECT_EQ(o->ReadData(6, tc.buffer ? buf.data() : nullptr, &length, &position, 0, &session), tc.result);
        EXPECT_EQ(length, tc.copied);
        EXPECT_EQ(position, tc.position + tc.copied);
        for (uint64_t i = 0; i < tc.copied; i++) ASSERT_EQ(buf[i], Pattern(tc.position + i)) << i;
        EXPECT_EQ(buf[tc.copied], 0xEE) << "written past what was copied";
    }
}

TEST_F(ReadDataTest, AWaitingReadGoesOnWhenMoreDataComes) {
    HookSession session;
    CInetObject* o = Message(session, 1000);
    Body(o, 0, 100);
    int steps = 0;
    // The "server" sends the next part of the body on every wait step, and the end on the third.
    session.afterStep = [&] {
        if (++steps < 3) Body(o, 100 * uint64_t(steps), 100);
        else o->State.state = kObjReady;
    };
    std::vector<uint8_t> buf(250);
    uint64_t length = 250, position = 0;
    EXPECT_EQ(o->ReadData(6, buf.data(), &length, &position, 1, &session), 0);
    EXPECT_EQ(length, 250u);
    EXPECT_EQ(position, 250u);
    EXPECT_EQ(buf[249], Pattern(249));
    length = 250;
    EXPECT_EQ(o->ReadData(6, buf.data(), &length, &position, 1, &session), 0);
    EXPECT_EQ(length, 50u);
    EXPECT_EQ(o->ReadData(6, buf.data(), &length, &position, 1, &session), 3);
}

TEST_F(ReadDataTest, ASilentServerEndsAWaitingReadAtTheDeadline) {
    InetClientSetReplyTimeout(1);
    HookSession session;
    CInetObject* o = Message(session, 1000);
    Body(o, 0, 100);
    std::vector<uint8_t> buf(500);
    uint64_t length = 500, position = 0;
    EXPECT_EQ(o->ReadData(6, buf.data(), &length, &position, 1, &session), kInetErrConnGone);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(position, 0u);
    EXPECT_TRUE(c->fFlaggedForDisconnect);
    c->fFlaggedForDisconnect = false;
}

TEST_F(ReadDataTest, TheSessionKeepsAPositionPerKind) {
    HookSession session;
    CInetObject* o = Message(session, 1000);
    Body(o, 0, 300);
    Body(o, 5000, 200, 32);  // style data
    std::vector<uint8_t> buf(100);
    uint64_t n = 100;
    EXPECT_EQ(session.ReadObjectData(6, buf.data(), &n, 0), 0);
    n = 100;
    EXPECT_EQ(session.ReadObjectData(6, buf.data(), &n, 0), 0);
    EXPECT_EQ(buf[0], Pattern(100));
    EXPECT_EQ(session.GetObjectDataPosition(6), 200u);
    EXPECT_EQ(session.GetObjectDataRemaining(6), 100u);
    n = 100;
    EXPECT_EQ(session.ReadObjectData(32, buf.data(), &n, 0), 0);
    EXPECT_EQ(buf[0], Pattern(5000));
    EXPECT_EQ(session.GetObjectDataPosition(32), 100u);
    EXPECT_EQ(session.GetObjectDataRemainingFrom(6, 250), 50u);
    // A restart offset moves the kept position and the read goes on from there.
    n = 10;
    EXPECT_EQ(session.ReadObjectDataEx(6, buf.data(), &n, 40, 0), 0);
    EXPECT_EQ(buf[0], Pattern(40));
    EXPECT_EQ(session.GetObjectDataPosition(6), 50u);
    n = 10;
    EXPECT_EQ(session.ReadObjectDataFresh(6, buf.data(), &n, 0), 0);
    EXPECT_EQ(buf[0], Pattern(0));
    EXPECT_EQ(session.GetObjectDataPosition(6), 10u);
    // Kinds without a position, and the argument rules.
    n = 10;
    EXPECT_EQ(session.ReadObjectData(20, buf.data(), &n, 0), 1);
    EXPECT_EQ(session.GetObjectDataPosition(20), 0u);
    n = 0;
    EXPECT_EQ(session.ReadObjectData(6, nullptr, &n, 0), 0);
    EXPECT_EQ(session.ReadObjectData(6, nullptr, nullptr, 0), 0);
    EXPECT_EQ(session.ReadObjectData(6, buf.data(), &n, 0), 1);
    n = 10;
    EXPECT_EQ(session.ReadObjectData(6, nullptr, &n, 0), 1);
    EXPECT_EQ(session.GetObjectDataPosition(6), 10u);
    // The position belongs to the session: it stays when the object goes.
    session.fCurrent = nullptr;
    n = 10;
    EXPECT_EQ(session.ReadObjectData(6, buf.data(), &n, 0), 1);
    EXPECT_EQ(session.GetObjectDataPosition(6), 10u);
}

TEST_F(ReadDataTest, AReadThatFindsNothingFocusesTheObjectOncePerSecond) {
    HookSession session;
    Message(session, 1000);
    Body(session.fCurrent, 0, 100);
    std::vector<uint8_t> buf(100);
    // A pending read leaves *length at 0: each call asks for 100 again.
    auto read = [&](uint64_t wanted) {
        uint64_t n = wanted;
        return session.ReadObjectData(6, buf.data(), &n, 0);
    };
    ASSERT_EQ(read(100), 2);  // 100 came, 100 wanted: not yet
    s->sent.clear();
    // Data was read just now (the timer runs): no focus message.
    ASSERT_EQ(read(50), 0);
    EXPECT_EQ(read(100), 2);
    EXPECT_EQ(read(100), 2);
    EXPECT_EQ(Focuses(40), 0);
    // The second passes: one focus message, and the timer starts again.
    ZPTimeoutInit(&session.fDataReadTimer);
    EXPECT_EQ(read(100), 2);
    EXPECT_EQ(read(100), 2);
    EXPECT_EQ(Focuses(40), 1);
    ZPTimeoutInit(&session.fDataReadTimer);
    EXPECT_EQ(read(100), 2);
    EXPECT_EQ(Focuses(40), 2);
}

// Chunks sent by UpdateDataChunk, as (class, offset or -1, bytes, last flag).
struct Chunk {
    int cls;
    int64_t offset;
    std::vector<uint8_t> bytes;
    bool last;
};

std::vector<Chunk> Chunks(const std::vector<Msg>& sent, bool fileType) {
    std::vector<Chunk> out;
    for (const Msg& m : sent) {
        if (m.cls != 9 && m.cls != 10) continue;
        const uint8_t* r = m.rec.data();
        if (m.cls == 10 && fileType) {
            uint16_t w = ZPLoad16(r + 6);
            out.push_back({10, -1, std::vector<uint8_t>(r + 8, r + 8 + (w & 0x7FFF)), (w & 0x8000) != 0});
        } else {
            uint16_t n = ZPLoad16(r + 10);
            out.push_back({m.cls, int64_t(ZPLoad32(r + 6)), std::vector<uint8_t>(r + 12, r + 12 + n), false});
        }
    }
    return out;
}

TEST_F(ReadDataTest, AnUpdateReplacesInsideAndAppendsPastTheEnd) {
    s->packetSize = 112;  // chunks of 100 bytes
    HookSession session;
    CInetObject* o = Message(session, 0);
    o->fObjType = 3;  // not a file: appends carry their offset
    Body(o, 0, 250);
    s->sent.clear();
    auto data = Bytes(9000, 300);
    EXPECT_EQ(o->UpdateDataChunk(6, data.data(), data.size(), 100), 0);
    auto chunks = Chunks(s->sent, false);
    ASSERT_EQ(chunks.size(), 4u);
    // 100-199 replaced, 200-249 replaced up to the end, then appends from 250.
    EXPECT_EQ(chunks[0].cls, 9);
    EXPECT_EQ(chunks[0].offset, 100);
    EXPECT_EQ(chunks[0].bytes.size(), 100u);
    EXPECT_EQ(chunks[1].cls, 9);
    EXPECT_EQ(chunks[1].offset, 200);
    EXPECT_EQ(chunks[1].bytes.size(), 50u);
    EXPECT_EQ(chunks[2].cls, 10);
    EXPECT_EQ(chunks[2].offset, 250);
    EXPECT_EQ(chunks[2].bytes.size(), 100u);
    EXPECT_EQ(chunks[3].cls, 10);
    EXPECT_EQ(chunks[3].offset, 350);
    EXPECT_EQ(chunks[3].bytes.size(), 50u);
    std::vector<uint8_t> sentBytes;
    for (auto& ch : chunks) sentBytes.insert(sentBytes.end(), ch.bytes.begin(), ch.bytes.end());
    EXPECT_EQ(sentBytes, data);
    // The object's own copy follows: the old start, then the update.
    o->State.state = kObjReady;
    std::vector<uint8_t> buf(500);
    uint64_t n = 500, position = 0;
    EXPECT_EQ(o->ReadData(6, buf.data(), &n, &position, 0, &session), 0);
    ASSERT_EQ(n, 400u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), Bytes(0, 100));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 100, buf.begin() + 400), data);
}

TEST_F(ReadDataTest, AnUpdatePastAFilesEndBecomesAnUploadThatGrowsTheFork) {
    s->packetSize = 112;
    HookSession session;
    CInetObject* o = Message(session, 0);
    o->fObjType = 6;  // FILE
    uint64_t announced = 150;
    memcpy(o->FileInfo + kFileInfoDataFork, &announced, 8);
    Body(o, 0, 100, 12);
    Body(o, 100, 50, 12);
    ASSERT_EQ(o->FillPos, 150u);
    s->sent.clear();
    auto data = Bytes(7000, 260);
    EXPECT_EQ(o->UpdateDataChunk(12, data.data(), data.size(), 120), 0);
    auto chunks = Chunks(s->sent, true);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].cls, 9);
    EXPECT_EQ(chunks[0].offset, 120);
    EXPECT_EQ(chunks[0].bytes.size(), 30u);
    EXPECT_EQ(chunks[1].cls, 10);
    EXPECT_EQ(chunks[1].bytes.size(), 100u);
    EXPECT_FALSE(chunks[1].last);
    EXPECT_EQ(chunks[2].bytes.size(), 100u);
    EXPECT_FALSE(chunks[2].last);
    EXPECT_EQ(chunks[3].bytes.size(), 30u);
    EXPECT_TRUE(chunks[3].last);
    EXPECT_EQ(o->FillPos, 380u);
    EXPECT_EQ(o->DataForkSize(), 380u);
    EXPECT_EQ(MLItem::GetFieldLong(&o->fOwnItem, 12), 380);
}

TEST_F(ReadDataTest, ChunksLetTheLinkDrainEveryFewMessages) {
    s->packetSize = 112;
    c->fMessagesPerReceive = 2;
    HookSession session;
    CInetObject* o = Message(session, 0);
    o->fObjType = 3;
    int steps = 0;
    session.afterStep = [&] { steps++; };
    auto data = Bytes(0, 1000);  // ten chunks
    EXPECT_EQ(o->UpdateDataChunk(42, data.data(), data.size(), 0), 0);
    EXPECT_EQ(int(Chunks(s->sent, false).size()), 10);
    EXPECT_EQ(steps, 4);  // after chunks 2, 4, 6 and 8 (none after the last)
}

// The envelope's options (fields 34, 36, 39-42) are written into the word the reads of those
// fields take them from (byte 36), beside the code page the open recorded at byte 38, which they
// leave alone; a new code page of the object is recorded there. An object without an envelope
// gets none.
TEST_F(ReadDataTest, EnvelopeOptionsAndCodePageKeepTheirPlaces) {
    HookSession session;
    CInetObject* o = Message(session, 0);
    o->State = {kObjReady, 0, -1};
    const uint16_t sjis = 932;
    ZPStore32(o->fObjHeader, 0x01020304);
    memcpy(o->fObjHeader + 38, &sjis, 2);
    struct Case {
        int16_t field;
        int16_t value;
    } cases[] = {{40, 1}, {34, 3}, {36, 5}, {42, 1}, {39, 0}, {41, 1}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.field);
        EXPECT_EQ(session.SetFormField(-1, tc.field, 0, 7, &tc.value, 2, false), 0);
        uint16_t cp = 0;
        memcpy(&cp, o->fObjHeader + 38, 2);
        EXPECT_EQ(cp, sjis);
    }
    EXPECT_EQ(ZPLoad16(o->fObjHeader + 36), uint16_t(0x8000 | 0x1000 | (5 << 5) | (3 << 2) | 0x1));
    FieldValue out{};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.field);
        EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(tc.field, 0, &out), false), tc.value);
        ClearFieldValue(&out);
    }
    session.SetObjectCharset(65001);
    uint16_t cp = 0;
    memcpy(&cp, o->fObjHeader + 38, 2);
    EXPECT_EQ(cp, 65001);
    EXPECT_EQ(ZPLoad16(o->fObjHeader + 36), uint16_t(0x8000 | 0x1000 | (5 << 5) | (3 << 2) | 0x1));

    HookSession other;
    CInetObject* folder = Message(other, 0, 41);
    folder->fObjType = 2;
    other.SetObjectCharset(65001);
    for (uint8_t b : folder->fObjHeader) EXPECT_EQ(b, 0);
}

// ---- form-field values --------------------------------------------------------------------------

TEST_F(ReadDataTest, FormFieldsAbsentFromTheFormsDataAreBuiltFromTheItem) {
    HookSession session;
    CInetObject* o = Message(session, 0);
    const char* name = "Quarterly report";
    o->fOwnItem.name[0] = uint8_t(strlen(name));
    memcpy(o->fOwnItem.name + 1, name, strlen(name));
    uint8_t* b = o->fOwnItem.typeBlock;
    b[0] = 4;
    b[2] = 0x12, b[3] = 0x34, b[4] = 0x56, b[5] = 0x78;  // date
    b[6] = 0x00, b[7] = 0x0A;                            // status: read (0x8) and 0x2
    b[12] = 0x01, b[13] = 0x02;
    o->fOwnItem.FormID = 4321;
    uint16_t hw = 0x8000 | 0x1000 | (5 << 5) | (3 << 2) | 0x2 | 0x1;
    ZPStore16(o->fObjHeader + 36, hw);
    ZPStore32(o->fObjHeader, 0x01020304);
    uint8_t mid[8] = {0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD};
    MLItem::SetFieldData(&o->fOwnItem, 39, 122, mid, 8);

    struct Case {
        int16_t asked;
        int16_t id;
        int16_t type;
        int32_t number;
    } cases[] = {
        {1, 8018, 7, 0x0102},   {8018, 8018, 7, 0x0102}, {3, 3, 14, 0x12345678}, {14, 14, 7, 0},
        {34, 34, 7, 3},         {36, 36, 7, 5},          {39, 39, 7, 1},         {40, 40, 7, 1},
        {41, 41, 7, 1},         {42, 42, 7, 1},          {44, 44, 14, int32_t(0xAABBCCDD)},
        {61, 61, 7, 0},         {8008, 8008, 14, 4321},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.asked);
        FieldValue out{};
        const FieldValue* v = session.GetFormFieldValue(-1, tc.asked, 0, &out);
        ASSERT_EQ(v, &out);
        EXPECT_EQ(v->fieldID, tc.id);
        EXPECT_EQ(v->type, tc.type);
        EXPECT_EQ(GetFieldValueNumber(v, false), tc.number);
        ClearFieldValue(&out);
    }
    FieldValue out{};
    const FieldValue* v = session.GetCurrentFormField(7, 0, &out);
    ASSERT_EQ(v, &out);
    EXPECT_EQ(v->fieldID, 7);
    uint64_t n = 0;
    const uint8_t* text = GetFieldValueData(v, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), name);
    ClearFieldValue(&out);
    EXPECT_EQ(session.GetCurrentFormField(7, 1, &out), nullptr);
    EXPECT_EQ(session.GetCurrentFormField(7, 0, nullptr), nullptr);
    EXPECT_EQ(session.GetCurrentFormField(9999, 0, &out), nullptr);
    // An unread message: the header's date and 151.
    b[7] = 0x02;
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(3, 0, &out), false), 0x01020304);
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(14, 0, &out), false), 151);
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(61, 0, &out), false), 0);
    // Not a message: field 14 is not built and the date is the item's.
    b[0] = 2;
    EXPECT_EQ(session.GetCurrentFormField(14, 0, &out), nullptr);
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(3, 0, &out), false), 0x12345678);
    // A value the server sent wins and out stays untouched.
    FieldValue sent{};
    SetFieldValueCString(&sent, "From the server", 7, 0);
    AddFieldValue(&o->Fields, &sent);
    ClearFieldValue(&sent);
    FieldValue untouched{};
    v = session.GetCurrentFormField(7, 0, &untouched);
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v, &untouched);
    text = GetFieldValueData(v, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), "From the server");
    EXPECT_EQ(untouched.fieldID, 0);
    ClearFieldValue(&out);
}

TEST_F(ReadDataTest, TheEndTimeComesFromStartAndDuration) {
    HookSession session;
    CInetObject* o = Message(session, 0);
    auto put = [&](int16_t id, int32_t value) {
        FieldValue v{};
        SetFieldValueLong(&v, value, id, 0);
        AddFieldValue(&o->Fields, &v);
        ClearFieldValue(&v);
    };
    FieldValue out{};
    // Without start and duration: 0.
    const FieldValue* v = session.GetCurrentFormField(8032, 0, &out);
    ASSERT_EQ(v, &out);
    EXPECT_EQ(GetFieldValueNumber(v, false), 0);
    put(1001, 3000000000u & 0x7FFFFFFF);
    put(1002, 3600);
    put(8030, int32_t(kZPTZUTC));
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(8032, 0, &out), false),
              int32_t((3000000000u & 0x7FFFFFFF) + 3600));
    // A stored 8032 is never taken.
    put(8032, 5);
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(8032, 0, &out), false),
              int32_t((3000000000u & 0x7FFFFFFF) + 3600));
    // A duration of 0 counts only for the all-day forms.
    RemoveFieldValue(&o->Fields, 1002, 0);
    put(1002, 0);
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(8032, 0, &out), false), 0);
    o->fOwnItem.FormID = 161;
    EXPECT_EQ(GetFieldValueNumber(session.GetCurrentFormField(8032, 0, &out), false),
              int32_t(3000000000u & 0x7FFFFFFF));
    ClearFieldValue(&out);
}

TEST_F(ReadDataTest, RecipientPlacesFollowTheCountsOfEachKind) {
    HookSession session;
    CInetObject* o = Message(session, 0);
    CMessageListData* list = o->NeedListData(10);
    ASSERT_NE(list, nullptr);
    auto add = [&](uint8_t kind, int32_t index) {
        MLItem m;
        m.ObjType = kind;
        m.Index = index;
        o->PlaceListItem(&m, list->RowCount(), kind);
    };
    add(4, 0);
    add(4, 1);
    add(29, 0);
    add(34, 0);
    EXPECT_EQ(session.GetCurrentRecipientCount(4), 3);
    EXPECT_EQ(session.GetCurrentRecipientCount(5), 0);
    struct Case {
        int16_t kind;
        int32_t index;
        int32_t place;
    } cases[] = {{8, 0, 0}, {8, 1, -1}, {4, 1, 2}, {29, 0, 1}, {5, 0, 4}, {34, 0, 4}, {14, 0, 4}, {40, 0, -1}};
    for (const Case& tc : cases)
        EXPECT_EQ(session.GetCurrentRecipientPosition(tc.kind, tc.index), tc.place) << tc.kind << "/" << tc.index;
    session.fCurrent = nullptr;
    EXPECT_EQ(session.GetCurrentRecipientPosition(4, 0), -1);
}

}  // namespace

namespace {

TEST_F(ReadDataTest, AccessorsAnswerTheObjectOrTheirDefaults) {
    HookSession session;
    session.SetConnection(c);
    // No current object: the defaults.
    EXPECT_EQ(session.GetObjectType(-1), 0xFFFF);
    EXPECT_TRUE(session.IsObjectIdle(-1));
    EXPECT_FALSE(session.HasObjectData(-1));
    EXPECT_EQ(session.GetObjectItem(-1), nullptr);
    EXPECT_EQ(session.GetBodyLength(-1), 0u);
    int32_t state = 77;
    EXPECT_EQ(session.GetMGSerObjState(&state, -1), kInetErrNoCurrent);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(session.GetMGSerObjState(&state, 555), kInetErrNoObject);
    EXPECT_EQ(session.SetMGSerObjCloseOptions(1), kInetErrNoCurrent);
    EXPECT_EQ(session.FocusObject(), kInetErrNoCurrent);

    CInetObject* o = Message(session, 1000);
    o->State = {kObjDuplicate, 1234, 5};
    EXPECT_EQ(session.GetMGSerObjState(&state, -1), 0);
    EXPECT_EQ(state, kObjNotOpen);
    o->State = {kObjFilling, 0, 5};
    EXPECT_EQ(session.GetObjectType(-1), 4);
    EXPECT_FALSE(session.IsObjectIdle(-1));
    EXPECT_EQ(session.SetMGSetObjState(kObjReady, -1, -1), 0);
    EXPECT_EQ(o->State.state, kObjReady);
    EXPECT_EQ(session.SetMGSetObjState(kObjError, 1081, -1), 0);
    EXPECT_EQ(session.GetMGSerObjState(&state, -1), 1081);
    EXPECT_EQ(state, kObjError);
    // Bytes counted without a body handle are not a body.
    o->FillPos = 50;
    EXPECT_EQ(session.GetBodyLength(-1), 0u);
    Body(o, 0, 100);
    EXPECT_EQ(session.GetBodyLength(-1), 100u);
    EXPECT_NE(session.GetBodyData(-1), 0);
    EXPECT_TRUE(session.HasObjectData(-1));
    EXPECT_EQ(session.SetMGSerObjCloseOptions(2), 0);
    EXPECT_EQ(o->fCloseOption, 2u);
    EXPECT_EQ(session.SetNoCacheOnClose(-1), o);
    EXPECT_TRUE(o->NoCacheOnClose);
    s->sent.clear();
    EXPECT_EQ(session.FocusObject(), 0);
    EXPECT_EQ(Focuses(40), 1);
    // Without preferences the connection's character set is the server's (10000 when it sent none).
    EXPECT_EQ(session.GetPrefsFields(), nullptr);
    EXPECT_EQ(session.GetConnCharset(), 10000);
}

TEST_F(ReadDataTest, WaitingForThePreferencesEndsWithTheirState) {
    HookSession session;
    session.SetConnection(c);
    EXPECT_EQ(session.WaitForPrefsFill(10), kInetErrNoCurrent);
    CInetObject* prefs = c->CreatePrefsObject(nullptr);
    ASSERT_NE(prefs, nullptr);
    // Already Ready: no wait at all.
    prefs->State = {kObjReady, 0, -1};
    int steps = 0;
    session.afterStep = [&] { steps++; };
    EXPECT_EQ(session.WaitForPrefsFill(10), 0);
    EXPECT_EQ(steps, 0);
    // Filling, then failing: the error after the next wait.
    prefs->State = {kObjFilling, 0, -1};
    session.afterStep = [&] {
        if (++steps == 3) prefs->State = {kObjError, 1081, -1};
    };
    EXPECT_EQ(session.WaitForPrefsFill(10), 1081);
    EXPECT_EQ(steps, 3);
    // Never filling: the reply limit ends the wait.
    InetClientSetReplyTimeout(1);
    prefs->State = {kObjFilling, 0, -1};
    session.afterStep = nullptr;
    EXPECT_EQ(session.WaitForPrefsFill(10), kInetErrConnGone);
    c->fFlaggedForDisconnect = false;
}

TEST_F(ReadDataTest, ThePreferencesCloseThemselvesAtTheEndOfTheirFill) {
    CInetObject* prefs = c->CreatePrefsObject(nullptr);
    ASSERT_NE(prefs, nullptr);
    prefs->ObjID = 61;
    prefs->State = {kObjFilling, 0, -1};
    s->sent.clear();
    FieldValue v{};
    SetFieldValueCString(&v, "en", 1700, 0);
    AddFieldValue(&prefs->Fields, &v);
    ClearFieldValue(&v);
    std::vector<uint8_t> end(kMGPRecvRecord, 0);
    ZPStore16(end.data(), 61);
    ZPStore16(end.data() + 2, 24);
    prefs->HandleObjData(end.data());
    EXPECT_EQ(prefs->State.state, kObjReady);
    int closes = 0;
    for (auto& m : s->sent) closes += m.cls == 12 && int16_t(ZPLoad16(m.rec.data())) == 61;
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(prefs->ObjID, -1);
    EXPECT_NE(FindFieldValue(&prefs->Fields, 1700, 0), nullptr);
}

}  // namespace

namespace {

TEST_F(ReadDataTest, ASilentServerEndsAWaitingStreamedReadAtTheDeadline) {
    InetClientSetReplyTimeout(1);
    HookSession session;
    session.SetConnection(c);
    auto* d = new CStreamDownload(c, 2, nullptr);
    d->ObjID = 40;
    d->fObjType = 6;
    uint64_t size = 3 * CStreamDownload::kBufferSize;
    memcpy(d->FileInfo + kFileInfoDataFork, &size, 8);
    d->Fork = 12;
    d->State = {kObjPaused, 0, -1};
    s->sent.clear();
    std::vector<uint8_t> buf(1000);
    uint64_t n = buf.size(), position = 0;
    EXPECT_EQ(d->ReadData(12, buf.data(), &n, &position, 1, &session), kInetErrConnGone);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(position, 0u);
    EXPECT_TRUE(c->fFlaggedForDisconnect);
    int ranges = 0;
    for (auto& m : s->sent) ranges += m.cls == 66;
    EXPECT_EQ(ranges, 1);  // the transfer was asked for once and never came
    c->fFlaggedForDisconnect = false;
    d->Release();
}

}  // namespace
