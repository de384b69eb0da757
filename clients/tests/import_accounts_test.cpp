// The collectors' account lists: the list operations, and the lists filled by the directory's
// user, account and delete lines through the name maps.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clients/import_accounts.h"
#include "mime/name_maps.h"
#include "mime/name_trans.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"

namespace {

ImportAccount Rec(const char* user, uint32_t cid, const char* uid, const char* host = "pop.example") {
    ImportAccount r;
    snprintf(r.userName, sizeof r.userName, "%s", user);
    r.CID = cid;
    snprintf(r.UID, sizeof r.UID, "%s", uid);
    snprintf(r.hostName, sizeof r.hostName, "%s", host);
    return r;
}

// The UIDs of a list in order, joined with commas.
std::string UIDs(const ImportAccountList& l) {
    std::string s;
    for (int32_t i = 0; i < l.Count(); i++) s += (i ? "," : "") + std::string(l.At(i).UID);
    return s;
}

TEST(ImportAccountList, SameOwnerByClientIdOrNameIgnoringCase) {
    struct Row {
        const char* nameA;
        uint32_t cidA;
        const char* nameB;
        uint32_t cidB;
        bool same;
    } rows[] = {
        {"Jane", 10, "Jane", 11, false},  // both ids: the ids decide
        {"Jane", 10, "Other", 10, true},
        {"Jane", 0, "JANE", 10, true},    // one without id: the names, ignoring case
        {"Jane", 10, "jane", 0, true},
        {"Jane", 0, "Janet", 0, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ImportAccount::SameOwner(Rec(r.nameA, r.cidA, "a"), Rec(r.nameB, r.cidB, "b")), r.same)
            << r.nameA << "/" << r.cidA << " vs " << r.nameB << "/" << r.cidB;
    }
}

TEST(ImportAccountList, RemoveOwnerTakesTheFirstRunAndMovesTheCursor) {
    // Records a1 a2 (owner A, id 1), b1 (owner B, id 2), a3 (A again), c1 (C, id 3).
    struct Row {
        int32_t cursorBefore;
        int32_t cursorAfter;
        const char* nextAfter;  // the record the sweep takes next ("" at the end)
    } rows[] = {
        {0, 0, "b1"},  // at the run's start
        {1, 0, "b1"},  // inside the run
        {2, 0, "b1"},  // just after the run
        {3, 1, "a3"},  // beyond: back by the run's length, nothing passed over
        {5, 3, ""},    // at the end
    };
    for (const Row& r : rows) {
        ImportAccountList l;
        for (const ImportAccount& a : {Rec("A", 1, "a1"), Rec("A", 1, "a2"), Rec("B", 2, "b1"), Rec("a", 1, "a3"),
                                       Rec("C", 3, "c1")})
            ASSERT_EQ(l.Add(a), 0);
        ImportAccount out;
        for (int32_t i = 0; i < r.cursorBefore; i++) ASSERT_TRUE(l.Next(&out));
        l.RemoveOwner(Rec("A", 1, "key"));
        EXPECT_EQ(UIDs(l), "b1,a3,c1") << "cursor " << r.cursorBefore;
        EXPECT_EQ(l.Cursor(), r.cursorAfter) << "cursor " << r.cursorBefore;
        bool more = l.Next(&out);
        EXPECT_EQ(more ? std::string(out.UID) : std::string(), r.nextAfter) << "cursor " << r.cursorBefore;
    }
}

TEST(ImportAccountList, RemoveOwnerWithoutRecordsOfTheOwnerChangesNothing) {
    ImportAccountList l;
    l.RemoveOwner(Rec("A", 1, "key"));
    EXPECT_EQ(l.Count(), 0);
    ASSERT_EQ(l.Add(Rec("B", 2, "b1")), 0);
    l.RemoveOwner(Rec("A", 1, "key"));
    EXPECT_EQ(UIDs(l), "b1");
}

TEST(ImportAccountList, FindByCIDAndNextFillTheDefaultHost) {
    ImportAccountList l;
    l.SetDefaultHost("mail.default.example");
    ASSERT_EQ(l.Add(Rec("Zero", 0, "z1", "")), 0);
    ASSERT_EQ(l.Add(Rec("A", 7, "a1", "")), 0);
    ASSERT_EQ(l.Add(Rec("B", 8, "b1")), 0);
    ASSERT_EQ(l.Add(Rec("A", 7, "a2")), 0);
    ImportAccount out;
    EXPECT_EQ(l.FindByCID(0, 0, &out), -1);  // a record without id never matches
    ASSERT_EQ(l.FindByCID(0, 7, &out), 1);
    EXPECT_STREQ(out.UID, "a1");
    EXPECT_STREQ(out.hostName, "mail.default.example");
    EXPECT_STREQ(l.At(1).hostName, "");  // the list keeps its empty host
    ASSERT_EQ(l.FindByCID(2, 7, &out), 3);
    EXPECT_STREQ(out.hostName, "pop.example");
    EXPECT_EQ(l.FindByCID(4, 7, &out), -1);
    EXPECT_EQ(l.FindByCID(99, 7, &out), -1);
    EXPECT_EQ(l.FindByCID(0, 9, &out), -1);
    // The sweep: every record once, in order.
    std::string seen;
    while (l.Next(&out)) seen += std::string(out.UID) + "@" + out.hostName + " ";
    EXPECT_EQ(seen, "z1@mail.default.example a1@mail.default.example b1@pop.example a2@pop.example ");
    EXPECT_FALSE(l.Next(&out));
    l.Rewind();
    ASSERT_TRUE(l.Next(&out));
    EXPECT_STREQ(out.UID, "z1");
}

TEST(ImportAccountList, ClearEmptiesAndKeepsTheDefaultHost) {
    ImportAccountList l;
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Cursor(), 0);
    l.SetDefaultHost("d.example");
    for (int i = 0; i < 40; i++) ASSERT_EQ(l.Add(Rec("A", 1, ("u" + std::to_string(i)).c_str())), 0);
    ImportAccount out;
    ASSERT_TRUE(l.Next(&out));
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Cursor(), 0);
    EXPECT_FALSE(l.Next(&out));
    EXPECT_STREQ(l.defaultHost, "d.example");
}

TEST(ImportAccountList, DumpLeavesThePasswordOut) {
    ImportAccountList l;
    ImportAccount a = Rec("Jane Doe", 1001, "jane", "pop.example");
    snprintf(a.password, sizeof a.password, "s3cret-Pass");
    a.Port = 995;
    a.IconID = 5;
    snprintf(a.userAddress, sizeof a.userAddress, "jane@pop.example");
    snprintf(a.siteName, sizeof a.siteName, "Demo Site");
    ASSERT_EQ(l.Add(a), 0);
    EXPECT_EQ(l.DumpText(),
              "Type = 0 Port = 995 CID = 1001 IconID = 5\n"
              "UID = jane hostName = pop.example userAddress = jane@pop.example \n"
              "userName = Jane Doe siteName = Demo Site \n"
              "*********\n");
}

// The configuration name translation reads.
class TestConfig : public ZPConfigSource {
  public:
    std::map<std::pair<int, int>, std::string> strings;
    bool GetShort(CCfgLoader*, int16_t*, int16_t, int16_t, int32_t) override { return false; }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = strings.find({form, field});
        if (it == strings.end() || !buf) return false;
        if (size) snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
};

class ImportLinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = ZPGetConfigSource();
        savedHooks = GetNameMapHooks();
        cfg.strings[{kCfgFormMain, kCfgMailDomain}] = "demo.example";
        cfg.strings[{kCfgFormMain, kCfgHostName}] = "mail.demo.example";
        ZPSetConfigSource(&cfg);
        NameMapClear();
        SetNameTransSiteName("Demo Site");
        ClearImportLists();
        InstallImportAccountHooks();
    }
    void TearDown() override {
        ClearImportLists();
        NameMapClear();
        SetNameMapHooks(savedHooks);
        ZPSetConfigSource(saved);
    }
    static void Sync(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) NameSyncLine(l.c_str(), false);
        ASSERT_EQ(NameSyncEnd(), 0);
    }
    // A list as "UID@host:port/type/icon/extra owner#cid" records, space-separated.
    static std::string Show(const ImportAccountList& l) {
        std::string s;
        for (int32_t i = 0; i < l.Count(); i++) {
            const ImportAccount& a = l.At(i);
            s += (i ? " " : "") + std::string(a.UID) + "@" + a.hostName + ":" + std::to_string(a.Port) + "/" +
                 std::to_string(a.Type) + "/" + std::to_string(a.IconID) + "/" + std::to_string(a.deleteAfterImport) +
                 " " + a.userName + "#" + std::to_string(a.CID);
        }
        return s;
    }
    TestConfig cfg;
    ZPConfigSource* saved = nullptr;
    NameMapHooks savedHooks;
};

TEST_F(ImportLinesTest, AccountLinesGoToTheListOfTheirType) {
    struct Row {
        const char* line;  // after the user line of Jane Doe (1001)
        const char* pop3;
        const char* imap;
        const char* http;
    } rows[] = {
        {"M\tpop.example\tjane\tpw\tjane@pop.example\t0\t3\t1", "jane@pop.example:110/0/3/1 Jane Doe#1001", "", ""},
        {"M\tpop.example:995\tjane\tpw\tjane@pop.example\t0\t0\t0", "jane@pop.example:995/0/0/0 Jane Doe#1001", "", ""},
        {"M\timap.example\tj\tpw\tj@imap.example\t1\t0\t1", "", "j@imap.example:143/1/0/1 Jane Doe#1001", ""},
        {"M\t!www.example:8080/news\tj\tpw\tj@www.example\t0\t0\t0", "", "",
         "j@!www.example/news:8080/2/0/0 Jane Doe#1001"},
        {"M\t!www.example\tj\tpw\tj@www.example\t1\t0\t0", "", "", "j@!www.example:80/2/0/0 Jane Doe#1001"},
        {"M\tpop.example\tj\tpw\tj@pop.example\t7\t0\t0", "", "", ""},   // no such type
        {"M\tpop.example\t\tpw\tj@pop.example\t0\t0\t0", "", "", ""},    // no account name
        {"M\tpop.example\tj\tpw\t\t0\t0\t0", "", "", ""},                 // no address
    };
    for (const Row& r : rows) {
        ClearImportLists();
        NameMapClear();
        Sync({"A\tJane Doe\tjane\tDemo Site\t1001\t1", r.line});
        EXPECT_EQ(Show(POP3ImportList()), r.pop3) << r.line;
        EXPECT_EQ(Show(IMAPImportList()), r.imap) << r.line;
        EXPECT_EQ(Show(HTTPImportList()), r.http) << r.line;
    }
}

TEST_F(ImportLinesTest, AUserLineReplacesItsAccountsAndADeleteLineRemovesThem) {
    Sync({"A\tJane Doe\tjane\tDemo Site\t1001\t1", "M\tpop.example\tjane1\tpw\tj@pop.example\t0\t0\t0",
          "M\tpop.example\tjane2\tpw\tj@pop.example\t0\t0\t0", "M\timap.example\tjanei\tpw\tj@imap.example\t1\t0\t0",
          "A\tBob Smith\tbob\tDemo Site\t1002\t1", "M\tpop.example\tbob1\tpw\tb@pop.example\t0\t0\t0"});
    EXPECT_EQ(POP3ImportList().Count(), 3);
    EXPECT_EQ(IMAPImportList().Count(), 1);
    // A live user line of Jane with one new account replaces her two.
    NameSyncLine("A\tJane Doe\tjane\tDemo Site\t1001\t1", true);
    NameSyncLine("M\tother.example\tjane3\tpw\tj@other.example\t0\t0\t0", true);
    EXPECT_EQ(Show(POP3ImportList()),
              "bob1@pop.example:110/0/0/0 Bob Smith#1002 jane3@other.example:110/0/0/0 Jane Doe#1001");
    EXPECT_EQ(IMAPImportList().Count(), 0);
    // A delete line of Bob.
    NameSyncLine("*1002", true);
    EXPECT_EQ(Show(POP3ImportList()), "jane3@other.example:110/0/0/0 Jane Doe#1001");
}

TEST_F(ImportLinesTest, TheLinksOwnHooksKeepTheAccountHooks) {
    NameMapHooks h = GetNameMapHooks();
    h.storeAdminError = [](const char*) {};
    SetNameMapHooks(h);
    Sync({"A\tJane Doe\tjane\tDemo Site\t1001\t1", "M\tpop.example\tjane1\tpw\tj@pop.example\t0\t0\t0"});
    EXPECT_EQ(POP3ImportList().Count(), 1);
}

}  // namespace
