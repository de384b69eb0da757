// Connection settings from a settings document and the built-in or folder profiles, and suspending
// and resuming a logged-in connection against the scripted peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgp/mgp_conn.h"
#include "mgp_conn_fake.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"

#include "zr_temp_dir.h"

namespace {

struct TempFolder : zrtest::TempDir {
    TempFolder() : zrtest::TempDir("k14set") {}
    void Write(const std::string& rel, const std::string& text) const {
        std::system(("mkdir -p '" + path() + "/" + rel.substr(0, rel.rfind('/')) + "'").c_str());
        FILE* f = fopen(file(rel).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

// Writes "zaruvevu.mg" into the folder with the given 'MGSD' 128 text (none when null) and opens it.
CRezFmt* SettingsDocument(const TempFolder& dir, const char* text) {
    {
        CRezFmt rez;
        CFile* f = NewDiskFile();
        EXPECT_EQ(rez.CreateIn(&f, dir.path().c_str(), "zaruvevu.mg", 0, 0), 0);
        if (text) {
            ZPHandle h = 0;
            EXPECT_EQ(ZPPtrToHandle(text, &h, strlen(text)), 0);
            EXPECT_EQ(rez.AddResource(h, ZPMakeFourCC("MGSD"), 128, nullptr), 0);
        } else {
            ZPHandle h = 0;
            EXPECT_EQ(ZPPtrToHandle("x", &h, 1), 0);
            EXPECT_EQ(rez.AddResource(h, ZPMakeFourCC("MGSD"), 129, nullptr), 0);  // not the one read
        }
        EXPECT_EQ(rez.UpdateResFile(), 0);
    }
    return OpenResFile((dir.path() + "/zaruvevu.mg").c_str());
}

std::string Counted(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

TEST(ConnSettings, SettingsDocumentGivesCredentialsAndProfile) {
    ZPInitResources();
    TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    dir.Write("mgp/office", "CONNTYPE = 19\rSCRIPT2 = greet\r");
    dir.Write("scripts/greet", "SEND hello\r");
    struct Case {
        const char* what;
        const char* mgsd;      // null: the document has no 'MGSD' 128
        const char* profile;   // profile text given by the caller
        int32_t connType;      // given with it
        ZPErr rc;
        int32_t type;          // connection type afterwards
        const char* user;
    } cases[] = {
        {"built-in profile by name", "CONNVIA = TCP-IP.mg\rUSERID = carol\rPASSWORD = pw\r", nullptr, 0, 0, 8, "carol"},
        {"profile file next to the document", "USERID = dan\rCONNVIA = office\r", nullptr, 0, 0, 19, "dan"},
        {"caller's profile text wins", "CONNVIA = nosuch\rUSERID = eve\r", "CONNTYPE = 9\r", 9, 0, 9, "eve"},
        {"unknown profile keeps the credentials", "CONNVIA = nosuch\rUSERID = fay\r", nullptr, 0, kConnErrProfile, 8,
         "fay"},
        {"no settings resource", nullptr, nullptr, 0, -1, 77, ""},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::system(("rm -f '" + dir.path() + "/zaruvevu.mg'").c_str());
        CRezFmt* doc = SettingsDocument(dir, tc.mgsd);
        ASSERT_NE(doc, nullptr);
        CMGConnObject c;
        c.ConOpts.connType = 77;
        EXPECT_EQ(c.LoadSettings(doc, dir.path().c_str(), tc.profile, tc.connType), tc.rc);
        EXPECT_EQ(c.ConOpts.connType, tc.type);
        EXPECT_EQ(Counted(c.ConOpts.userID), tc.user);
        if (tc.rc == 0 && !tc.profile) {
            uint8_t v[64];
            ConnProfileString(c.ConOpts.profile.c_str(), "CONNTYPE", v, 63);
            EXPECT_EQ(std::stoi(Counted(v)), tc.type);
        }
        if (tc.type == 19) {
            EXPECT_EQ(c.ConOpts.script2, "SEND hello\r");
        }
        if (tc.profile) {
            EXPECT_EQ(c.ConOpts.profile, tc.profile);
        }
        if (tc.mgsd) {
            // The settings text is the resource's bytes, ended by the NUL added to them.
            EXPECT_EQ(c.ConOpts.settings, tc.mgsd);
        }
        doc->Release();
    }
    CMGConnObject none;
    EXPECT_EQ(none.LoadSettings(nullptr, dir.path().c_str(), nullptr, 0), -1);
}

// ---- suspend and resume ------------------------------------------------------------------------

// A connection whose owner decides on resumed logins.
struct ResumeConn : TestConn {
    std::vector<int32_t> resumes;
    int32_t resumeVerdict = 0;
    int logins = 0;
    int32_t HandleResume(int32_t code) override {
        resumes.push_back(code);
        return code ? code : resumeVerdict;
    }
    int32_t HandleLogin(uint8_t* record) override {
        logins++;
        return TestConn::HandleLogin(record);
    }
};

class SuspendTest : public LoggedInTestOf<ResumeConn, 5909> {
protected:
    // Logs in again on a fresh peer after Resume.
    FakeSession* Reopen() {
        auto* t = new FakeSession;
        t->version = 5909;
        gNext = t;
        return t;
    }
};

TEST_F(SuspendTest, SuspendKeepsObjectsAndResumeLogsInThroughHandleResume) {
    auto* o = new Recorder(c);
    o->ObjID = 33;
    std::vector<int> sent;
    s->sentLog = &sent;
    ASSERT_EQ(c->Suspend(nullptr), 0);
    EXPECT_EQ(c->fState, kConnSuspended);
    EXPECT_EQ(c->fSession, nullptr);
    EXPECT_TRUE(c->HasServObject(o));  // kept, though no longer open
    EXPECT_EQ(o->ObjID, -1);
    // The open object was closed, then the server was logged out.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], 12);
    EXPECT_EQ(sent.back(), 5);

    // Requests while suspended fail at once.
    o->SendOpen(2, 1, 0);
    ASSERT_EQ(o->fails.size(), 1u);
    EXPECT_EQ(o->fails[0].second, kConnErrNotLoggedIn);

    FakeSession* t = Reopen();
    ASSERT_EQ(c->Resume(false), 0);
    EXPECT_TRUE(c->fResuming);
    c->Poll(1);
    t->Reply(4, LoginReply(0, 5909));
    c->Poll(2);
    EXPECT_EQ(c->fState, kConnLoggedIn);
    EXPECT_FALSE(c->fResuming);
    EXPECT_EQ(c->resumes, (std::vector<int32_t>{0}));
    EXPECT_EQ(c->logins, 1);  // only the first login went through HandleLogin
    EXPECT_TRUE(c->HasServObject(o));  // resuming keeps registered objects at connect
    o->SendOpen(2, 1, 0);
    EXPECT_EQ(o->fPendingReplies, 1);
}

TEST_F(SuspendTest, ResumeRulesAndRefusals) {
    // Not suspended: refused unless forced.
    EXPECT_EQ(c->Resume(false), kConnErrNotLoggedIn);
    ASSERT_EQ(c->Suspend(nullptr), 0);
    // The owner refuses the resumed login: the connection closes and reports the code.
    c->resumeVerdict = 1052;
    FakeSession* t = Reopen();
    ASSERT_EQ(c->Resume(false), 0);
    c->Poll(1);
    t->Reply(4, LoginReply(0, 5909));
    c->Poll(2);
    EXPECT_EQ(c->fState, kConnClosed);
    EXPECT_EQ(c->fSession, nullptr);
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), 1052);
    EXPECT_FALSE(c->fResuming);  // a later connect is an ordinary one
    // A resume whose session cannot be opened goes to HandleResume, not HandleConnectError.
    c->resumes.clear();
    c->connectErrors.clear();
    gNext = nullptr;  // the opener answers 1044
    EXPECT_EQ(c->Resume(true), 1044);
    EXPECT_EQ(c->resumes, (std::vector<int32_t>{1044}));
    EXPECT_TRUE(c->connectErrors.empty());
    EXPECT_FALSE(c->fResuming);
}

TEST(ConnSuspend, NotLoggedInSuspendNeedsAKeptLoginReply) {
    ConnLibStartup(10);
    auto* c = new CMGConnObject;
    EXPECT_EQ(c->Suspend(nullptr), kConnErrNotLoggedIn);
    EXPECT_EQ(c->fState, kConnClosed);
    uint8_t reply[110] = {0};
    int16_t version = 12345, cp = 1252;
    memcpy(reply + 22, &version, 2);
    memcpy(reply + 32, &cp, 2);
    EXPECT_EQ(c->Suspend(reply), 0);
    EXPECT_EQ(c->fState, kConnSuspended);
    EXPECT_EQ(c->GetServerVersion(), 12345u);
    EXPECT_EQ(c->ServerCodePage(), 1252);
    DestroyConnections();
}

}  // namespace

namespace {

std::vector<std::string> gReports;

// A connection with the base ReportError, logged in on a fresh peer.
class ReportTest : public ConnTest {
protected:
    void SetUp() override {
        ConnTest::SetUp();
        gReports.clear();
        old = ZPSetReportErrorCallback([](const char* r) { gReports.push_back(r); });
        s = new FakeSession;
        s->version = 5909;
        c = new CMGConnObject;
        auto r = LoginReply(0, 5909);
        ZPStore16((r.data()) + 32, uint16_t(10000));  // the server's charset: Mac Roman
        RunLogin(c, s, r, "CONNTYPE = 8\r", 7);
        ASSERT_EQ(c->fState, kConnLoggedIn);
    }
    void TearDown() override {
        ZPSetReportErrorCallback(old);
        ConnTest::TearDown();
    }
    ZPReportErrorProc old = nullptr;
    FakeSession* s = nullptr;
    CMGConnObject* c = nullptr;
};

TEST_F(ReportTest, ServerMessagesAndSuspendedSendsAreReported) {
    // A server message (class 39) is reported with its text in UTF-8.
    std::vector<uint8_t> msg(kMGPRecvRecord, 0);
    const uint8_t text[] = {'G', 'r', 0x9F, 0xA7, 'e'};  // "Grüße" in Mac Roman (python3 codecs)
    msg[0] = sizeof text;
    memcpy(msg.data() + 1, text, sizeof text);
    s->Reply(39, msg);
    c->Poll(2);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_NE(gReports[0].find("Gr\xc3\xbc\xc3\x9f" "e"), std::string::npos) << gReports[0];
    // While suspended, a send fails with "not logged in" reported as "suspended".
    ASSERT_EQ(c->Suspend(nullptr), 0);
    gReports.clear();
    uint8_t rec[kMGPRecvRecord] = {0};
    EXPECT_EQ(c->Send(11, rec, false), kConnErrNotLoggedIn);
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_NE(gReports[0].find("1214"), std::string::npos) << gReports[0];
    EXPECT_EQ(gReports[0].find("1010"), std::string::npos) << gReports[0];
}

}  // namespace
