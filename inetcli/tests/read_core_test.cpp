// Reading objects against the core-server stand-in: a message body read through the session's
// kept position while it arrives, a document written back in chunks, form fields built from the
// item, the system profile, and the preferences object that fills and closes itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "inetcli/prefs_object.h"

namespace {

constexpr int kBodySize = 300000;

class ReadCoreTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text =
            "object 7000 102 MESSAGE Long letter\n"
            "data 7000 6 pattern " + std::to_string(kBodySize) + "\n"
            "object 7001 102 DOCUMENT Notes\n"
            "data 7001 6 text first line\\nsecond line\\n\n"
            "object 7002 0 FORMDOC Preferences\n"
            "field 7002 8121 -1 short 127\n"
            "field 7002 1700 -1 text en\n"
            "link 100 prefs 7002\n";
    }
    // Logs in and opens a path below the configuration folder; the object is left current.
    CInetObject* Open(GatewaySession& s, const char* name) {
        std::string path = std::string("|/1:12|") + name;
        return OpenPath(s, path.c_str());
    }
};

TEST_F(ReadCoreTest, ABodyIsReadInPiecesThroughTheKeptPosition) {
    GatewaySession s;
    CInetObject* o = Open(s, "Long letter");
    ASSERT_NE(o, nullptr);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(4096);
    int32_t r;
    // Reading may begin while the body still arrives: the reads wait for it.
    for (;;) {
        uint64_t n = buf.size();
        r = s.ReadObjectData(6, buf.data(), &n, 1);
        if (r != 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + long(n));
    }
    EXPECT_EQ(r, 3);
    ASSERT_EQ(got.size(), size_t(kBodySize));
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], uint8_t(i % 251)) << i;
    EXPECT_EQ(s.GetObjectDataPosition(6), uint64_t(kBodySize));
    EXPECT_EQ(s.GetObjectDataRemaining(6), 0u);
    EXPECT_EQ(s.GetBodyLength(-1), uint64_t(kBodySize));
    // Starting over at a restart offset.
    uint64_t n = 10;
    ASSERT_EQ(s.ReadObjectDataEx(6, buf.data(), &n, 1000, 1), 0);
    EXPECT_EQ(buf[0], uint8_t(1000 % 251));
    EXPECT_EQ(s.GetObjectDataPosition(6), 1010u);
}

TEST_F(ReadCoreTest, AnUpdateWrittenInChunksIsWhatTheNextOpenReads) {
    const std::string tail(5000, 'x');
    {
        GatewaySession s;
        CInetObject* o = Open(s, "Notes");
        ASSERT_NE(o, nullptr);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        std::string update = "FIRST line\r\n" + tail;
        // Replaces the first line and runs on past the end of the body.
        ASSERT_EQ(o->UpdateDataChunk(6, reinterpret_cast<const uint8_t*>(update.data()), update.size(), 0), 0);
        ASSERT_EQ(s.CloseObjectRequest(-1), 0);
    }
    GatewaySession s;
    CInetObject* o = Open(s, "Notes");
    ASSERT_NE(o, nullptr);
    std::string body;
    std::vector<uint8_t> buf(1000);
    uint64_t n = buf.size();
    int32_t r = s.ReadObjectDataFresh(6, buf.data(), &n, 1);
    while (r == 0) {
        body.append(reinterpret_cast<char*>(buf.data()), n);
        n = buf.size();
        r = s.ReadObjectData(6, buf.data(), &n, 1);
    }
    EXPECT_EQ(r, 3);
    EXPECT_EQ(body, "FIRST line\r\n" + tail);
}

TEST_F(ReadCoreTest, FieldSevenIsBuiltFromTheItemsName) {
    GatewaySession s;
    CInetObject* o = Open(s, "Long letter");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    FieldValue out{};
    const FieldValue* v = s.GetCurrentFormField(7, 0, &out);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->fieldID, 7);
    uint64_t n = 0;
    const uint8_t* text = GetFieldValueData(v, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), "Long letter");
    EXPECT_EQ(s.GetCurrentFormField(7, 1, &out), nullptr);
    ClearFieldValue(&out);
}

TEST_F(ReadCoreTest, TheSystemProfileAnswersItsFields) {
    GatewaySession s;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    EXPECT_EQ(s.GetObjectType(-3), 17);
    EXPECT_EQ(s.GetSysProfileNumber(7006), 9000);
    EXPECT_EQ(s.GetUserCID(), 9000);
    const uint8_t* site = s.GetSysProfileString(7003);
    ASSERT_NE(site, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(site + 1), site[0]), "Demo Site");
    uint64_t n = 0;
    const uint8_t* data = s.GetSysProfileData(7003, &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), n), "Demo Site");
    EXPECT_EQ(s.GetSysProfileString(7006), nullptr) << "a number has no text";
    EXPECT_EQ(s.GetSysProfileNumber(7003), 0) << "a text has no number";
    ASSERT_NE(s.GetSysProfileFields(), nullptr);
    EXPECT_EQ(s.GetPooledSysProfileNumber(s.Connection(), 7006), 9000);
    EXPECT_EQ(s.GetPooledSysProfileNumber(reinterpret_cast<CICMGConnObject*>(&s), 7006), 0);
    EXPECT_EQ(s.GetObjectType(-1), 0xFFFF) << "no current object";
}

TEST_F(ReadCoreTest, ThePreferencesFillAndCloseThemselves) {
    GatewaySession s;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(s.WaitForPrefsFill(50), 0);
    CInetObject* prefs = s.Connection()->GetPrefsObject();
    ASSERT_NE(prefs, nullptr);
    EXPECT_NE(dynamic_cast<CPrefsObject*>(prefs), nullptr);
    EXPECT_EQ(prefs->State.state, kObjReady);
    // Closed at the server, the fields kept here.
    EXPECT_EQ(prefs->ObjID, -1);
    const FieldValue* lang = s.GetPrefsField(1700, -1);
    if (!lang) lang = s.GetPrefsField(1700, 0);
    ASSERT_NE(lang, nullptr);
    uint64_t n = 0;
    const uint8_t* text = GetFieldValueData(lang, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), n), "en");
    // Waiting again returns at once; the session still works after the close.
    EXPECT_EQ(s.WaitForPrefsFill(50), 0);
    ASSERT_EQ(s.OpenTypedFolder(12), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
}

}  // namespace

namespace {

std::string RowName(const MLItem* m) {
    const uint8_t* p = MLItem::GetFieldPtr(m, 8010);
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

TEST_F(ReadCoreTest, AnOpenedEntryIsClosedByItsPlaceAndListedInTheDump) {
    GatewaySession s;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(s.ConnectPooled(&r), 0);
    ASSERT_EQ(s.OpenTypedFolder(12), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* folder = s.GetInetObject(-1);
    CRecordDataStore* rows = folder->ListingStore();
    ASSERT_NE(rows, nullptr);
    int32_t row = -1, other = -1;
    for (int32_t i = 0; i < rows->RowCount(); i++) {
        MLItem* m = rows->GetItem(i);
        if (!m) continue;
        if (RowName(m) == "Long letter") row = m->Index;
        else if (RowName(m) == "Notes") other = m->Index;
    }
    ASSERT_GE(row, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(row), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* letter = s.GetInetObject(-1);
    int16_t id = letter->ObjID;

    int32_t visited = 0;
    std::vector<std::string> lines = OpenObjectLines(s.Connection(), &visited);
    EXPECT_GE(visited, 3);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  ID, Ref,     Close,        State,     Type,   SiteID/   MsgID/   SysID, Name\n");
    auto line = [&](const std::string& name) {
        for (const std::string& l : lines)
            if (l.size() > name.size() && l.compare(l.size() - name.size() - 1, name.size(), name) == 0) return l;
        return std::string();
    };
    std::string own = line("Long letter");
    ASSERT_FALSE(own.empty());
    char expected[64];
    snprintf(expected, sizeof expected, " %3d, ", id);
    EXPECT_EQ(own.rfind(expected, 0), 0u) << own;
    EXPECT_NE(own.find("-1( 0),        Ready,  4/"), std::string::npos) << own;
    EXPECT_FALSE(line("Session Data").empty());
    EXPECT_EQ(s.DumpOpenObjects(), visited);

    // An entry that is not open: nothing to close.
    EXPECT_EQ(s.CloseItemRequest(folder->ObjID, other), 0);
    EXPECT_EQ(s.Connection()->FindInetObject(id), letter);
    EXPECT_EQ(s.CloseItemRequest(folder->ObjID, row), 0);
    EXPECT_EQ(s.Connection()->FindInetObject(id), nullptr);
}

}  // namespace
