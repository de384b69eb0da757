// Files as folder clients see them, through the session API against the demo seed's "DAV"
// folder: the folders' rights and version bits and their rows; copies, moves and their refusals;
// uploads that replace, fail or make a new version; session deletes undone and committed; the
// fields a client keeps on an entry (dead properties 8088, lock text 8089, stored names 1105 and
// 1165). A second connection of the same user watches the folders and must receive the changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/item_name.h"
#include "inet_core_fixture.h"

namespace filestest {

// The seed's folders (see the section "Files as folder clients see them" of demo.txt).
constexpr int64_t kDav = 40000, kLevel1 = 40010, kLevel2 = 40020, kLevel3 = 40030, kVersions = 40040,
                  kMany = 40050, kReadOnly = 40060;

std::string ItemText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, field, &kind, &length) : nullptr;
    if (!v) return "(absent)";
    if (kind == 0 && length > 0 && v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), length);
}

class FilesTest : public CoreFixture {
protected:
    // Logs demo in on a connection of its own (two sessions of one user are two connections).
    static void Login(GatewaySession& s) {
        InetLoginInfo r;
        r.service = 16;
        r.shareMode = 1;
        r.user = "demo";
        r.password = "demo-pass";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
    }
    // Opens a folder of demo's desktop by its path of names and waits for its listing ("DAV|Many"
    // is a link to a folder outside the desktop, reached through the link).
    static CInetObject* Open(GatewaySession& s, const std::string& names) {
        if (s.OpenPathSpecial(2, ("|/0:-1|" + names).c_str(), nullptr, nullptr) != 0) return nullptr;
        if (s.WaitForObject(-1) != 0) return nullptr;
        return s.GetInetObject(-1);
    }
    // The names of a listing's rows that are not marked deleted, in listing order.
    static std::vector<std::string> RowNames(GatewaySession& s, int16_t objID) {
        std::vector<std::string> names;
        CInetObject* o = s.GetInetObject(objID);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++)
            if (const MLItem* item = s.GetObjectListItem(objID, i); item && !(MLItem::GetStatus(item) & 0x10))
                names.push_back(ItemText(item, 8010));
        return names;
    }
    static int16_t RowOf(GatewaySession& s, int16_t objID, const std::string& name) {
        CInetObject* o = s.GetInetObject(objID);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++)
            if (const MLItem* item = s.GetObjectListItem(objID, i);
                item && !(MLItem::GetStatus(item) & 0x10) && ItemText(item, 8010) == name)
                return int16_t(i);
        return -1;
    }
    // The store's entries of a folder by name, sorted.
    std::vector<std::string> Names(int64_t folder) {
        std::vector<std::string> out;
        for (const CoreObject& o : store.Children(folder)) out.push_back(o.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    int64_t IdOf(int64_t folder, const std::string& name) {
        for (const CoreObject& o : store.Children(folder))
            if (o.name == name) return o.id;
        return 0;
    }
    // A round trip: once its answer is in, the server has handled everything sent before.
    static void Sync(GatewaySession& s) { ASSERT_EQ(SyncCode(s), 0); }
    // The same, giving the code the round trip ends with: a refusal of a write that waits for no
    // answer of its own (an upload's piece) comes back on it.
    static ZPErr SyncCode(GatewaySession& s) {
        char name[64];
        return s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0);
    }
    // Idle steps until the session has an event of that code for that object whose row holds
    // the name (other events are dropped), or the deadline for what must come passes.
    static bool AwaitRowEvent(GatewaySession& s, int32_t code, int16_t objID, const std::string& name,
                              uint16_t statusMask = 0, uint16_t status = 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            InetEvent e = s.GetEvent();
            if (e.code == kInetNoEvent) {
                if (s.IdleConn(5) != 0) return false;
                continue;
            }
            int16_t id = 0, index = 0;
            std::memcpy(&id, e.data, 2);
            std::memcpy(&index, e.data + 2, 2);
            const MLItem* item = e.code == code && id == objID ? s.GetObjectListItem(objID, index) : nullptr;
            if (item && ItemText(item, 8010) == name && (MLItem::GetStatus(item) & statusMask) == status) return true;
        }
        return false;
    }
    std::string Control(const std::string& line) { return ControlLine(control, line); }
};

// The seed's folders open with their rights and version bits, and list what the store holds
// (names with blanks, UTF-8, "%" and "&"; 10,000 generated files) with each file's size.
TEST_F(FilesTest, FoldersOpenWithTheirWordsAndListTheirEntries) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    struct Row {
        const char* path;
        int64_t id;
        bool versions;
        uint32_t rights;  // the bits the open reply's rights word must hold; 0: none of 0x4029
    };
    const Row rows[] = {
        {"DAV", kDav, false, 0x4029},
        {"DAV|Level 1", kLevel1, false, 0x4029},
        {"DAV|Level 1|Level 2|Level 3", kLevel3, false, 0x4029},
        {"DAV|Versions", kVersions, true, 0x4029},
        {"DAV|Many", kMany, false, 0x4029},
        {"DAV|Read only", kReadOnly, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        CInetObject* o = Open(s, r.path);
        ASSERT_NE(o, nullptr);
        const int16_t id = o->ObjID;
        const tContainerInfo* info = s.GetContainerInfo(id);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ((info->flagWord & 0x8000) != 0, r.versions);
        if (r.rights) {
            EXPECT_EQ(s.GetObjectRights(id) & r.rights, r.rights);
            EXPECT_EQ(info->rights & 0x20, 0x20);
        } else {
            EXPECT_EQ(s.GetObjectRights(id) & 0x4029, 0u);
            EXPECT_EQ(info->rights & 0x20, 0);
        }
        std::vector<std::string> listed = RowNames(s, id);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, Names(r.id));
        ASSERT_EQ(s.CloseObject(0), 0);
    }
    // The sizes of the files the rows tell (field 12), against the seed's 0 bytes, 1 KB and 1 MB.
    const std::map<std::string, std::pair<const char*, int32_t>> sizes = {
        {"empty.txt", {"DAV", 0}}, {"one kb.bin", {"DAV", 1024}}, {"big.bin", {"DAV|Level 1", 1048576}}};
    for (const auto& [name, where] : sizes) {
        CInetObject* o = Open(s, where.first);
        ASSERT_NE(o, nullptr);
        const int16_t row = RowOf(s, o->ObjID, name);
        ASSERT_GE(row, 0) << name;
        EXPECT_EQ(MLItem::GetFieldLong(s.GetObjectListItem(o->ObjID, row), 12), where.second) << name;
        ASSERT_EQ(s.CloseObject(0), 0);
    }
    EXPECT_EQ(Names(kMany).size(), 10000u);
    EXPECT_EQ(Names(kMany).front(), "file-00001.txt");
    EXPECT_EQ(Names(kMany).back(), "file-10000.txt");
}

// A folder made in a folder, or copied into one, takes the rights word of the folder it is made
// in: its entries' fields may be changed there as in its parent (here the lock text of a file).
TEST_F(FilesTest, AFolderMadeInAFolderTakesItsRights) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    for (const char* parent : {"DAV", "DAV|Read only"}) {
        SCOPED_TRACE(parent);
        CInetObject* folder = Open(s, parent);
        ASSERT_NE(folder, nullptr);
        const int16_t parentID = folder->ObjID;
        ASSERT_EQ(s.CreateObject(2, "Made here", 0, 0, 0, 0, nullptr, 0), 0);
        const int16_t made = s.GetCurrentObjID();
        ASSERT_NE(made, parentID);
        const bool rights = std::string(parent) == "DAV";
        EXPECT_EQ((s.GetObjectRights(made) & 0x4029) == 0x4029, rights);
        const tContainerInfo* info = s.GetContainerInfo(made);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ((info->rights & 0x20) != 0, rights);
        ASSERT_EQ(s.CloseObject(0), 0);
        ASSERT_EQ(s.CloseObject(0), 0);
    }
    // A copy of the new folder into Level 1 keeps the rights there.
    CInetObject* dav = Open(s, "DAV");
    ASSERT_NE(dav, nullptr);
    const int16_t davID = dav->ObjID;
    CInetObject* level = Open(s, "DAV|Level 1");
    ASSERT_NE(level, nullptr);
    const int16_t row = RowOf(s, davID, "Made here");
    ASSERT_GE(row, 0);
    ASSERT_EQ(s.CopyObject(davID, row, level->ObjID, -1, 1, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    ASSERT_EQ(s.CloseObject(0), 0);
    CInetObject* copied = Open(s, "DAV|Level 1|Made here");
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(s.GetObjectRights(copied->ObjID) & 0x4029, 0x4029u);
}

// One copy or move, on a fresh seed each: the code it gets and exactly what the source and
// target folders hold afterwards; a second connection watching the target gets a new row for
// every entry that arrived.
struct OpCase {
    const char* name;
    const char* fault;  // a control line run first, or ""
    bool move;
    const char* sourcePath;
    int64_t source;
    const char* entry;
    const char* targetPath;
    int64_t target;
    uint16_t option;
    ZPErr code;
    std::vector<std::string> sourceAfter;  // sorted
    std::vector<std::string> targetAfter;  // sorted
};

std::ostream& operator<<(std::ostream& out, const OpCase& c) { return out << c.name; }

class FileOpsTest : public FilesTest, public ::testing::WithParamInterface<OpCase> {};

const std::vector<std::string> kDavSeeded = {"100% & more.txt", "Größe und Maß.txt", "Level 1", "Many",
                                             "Read only", "Versions", "empty.txt", "one kb.bin"};

std::vector<std::string> Without(std::vector<std::string> v, const std::string& name) {
    v.erase(std::find(v.begin(), v.end(), name));
    return v;
}

const OpCase kOps[] = {
    {"CopyToAFreeName", "", false, "DAV", kDav, "one kb.bin", "DAV|Level 1", kLevel1, 0, 0, kDavSeeded,
     {"Level 2", "big.bin", "one kb.bin"}},
    {"CopyOntoATakenNameIsRefused", "", false, "DAV|Level 1|Level 2", kLevel2, "notes.txt", "DAV|Level 1|Level 2",
     kLevel2, 0, 1033, {"Level 3", "notes.txt"}, {"Level 3", "notes.txt"}},
    {"CopyOntoATakenNameWithReplace", "", false, "DAV|Level 1|Level 2", kLevel2, "notes.txt", "DAV|Level 1|Level 2",
     kLevel2, 1, 0, {"Level 3", "notes.txt", "notes.txt"}, {"Level 3", "notes.txt", "notes.txt"}},
    {"CopyOfAFolderOntoItsNameIsRefused", "", false, "DAV|Level 1|Level 2", kLevel2, "Level 3", "DAV|Level 1|Level 2",
     kLevel2, 0, 1033, {"Level 3", "notes.txt"}, {"Level 3", "notes.txt"}},
    {"CopyFailedAsTold", "fail-next copy 1019", false, "DAV", kDav, "one kb.bin", "DAV|Level 1", kLevel1, 0, 1019,
     kDavSeeded, {"Level 2", "big.bin"}},
    {"Move", "", true, "DAV", kDav, "100% & more.txt", "DAV|Level 1|Level 2|Level 3", kLevel3, 0, 0,
     Without(kDavSeeded, "100% & more.txt"), {"100% & more.txt", "deep.txt"}},
    {"MoveFailedAsTold", "fail-next move 1019", true, "DAV", kDav, "100% & more.txt", "DAV|Level 1|Level 2|Level 3",
     kLevel3, 0, 1019, kDavSeeded, {"deep.txt"}},
    {"MoveOfAFolderIntoItselfIsRefused", "", true, "DAV", kDav, "Level 1", "DAV|Level 1", kLevel1, 0, 1019, kDavSeeded,
     {"Level 2", "big.bin"}},
};

TEST_P(FileOpsTest, LeavesExactlyTheExpectedEntries) {
    const OpCase& c = GetParam();
    GatewaySession s, watcher;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    ASSERT_NO_FATAL_FAILURE(Login(watcher));
    CInetObject* watched = Open(watcher, c.targetPath);
    ASSERT_NE(watched, nullptr);
    const int16_t watchedID = watched->ObjID;
    ASSERT_EQ(watcher.RequestAsyncRiveruz(watchedID), 0);
    CInetObject* src = Open(s, c.sourcePath);
    ASSERT_NE(src, nullptr);
    const int16_t srcID = src->ObjID;
    CInetObject* dst = Open(s, c.targetPath);
    ASSERT_NE(dst, nullptr);
    const int16_t dstID = dst->ObjID;
    const int16_t row = RowOf(s, srcID, c.entry);
    ASSERT_GE(row, 0);
    if (*c.fault) {
        ASSERT_EQ(Control(c.fault), "ok");
    }
    const size_t before = Names(c.target).size();
    const ZPErr code = c.move ? s.MoveObject(srcID, row, dstID, -1) : s.CopyObject(srcID, row, dstID, -1, c.option, nullptr);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Names(c.source), c.sourceAfter);
    EXPECT_EQ(Names(c.target), c.targetAfter);
    if (c.code == 0 && Names(c.target).size() > before) {
        EXPECT_TRUE(AwaitRowEvent(watcher, 13, watchedID, c.entry));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FileOpsTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

// Session deletes are marks of the session until committed: undone, the store and the watcher's
// listing keep the entry; committed, the entry goes from the store and the watcher's row of it
// is marked deleted.
TEST_F(FilesTest, SessionDeletesUndoneKeepAndCommittedRemove) {
    GatewaySession s, watcher;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    ASSERT_NO_FATAL_FAILURE(Login(watcher));
    CInetObject* watched = Open(watcher, "DAV|Level 1|Level 2");
    ASSERT_NE(watched, nullptr);
    const int16_t watchedID = watched->ObjID;
    ASSERT_EQ(watcher.RequestAsyncRiveruz(watchedID), 0);
    CInetObject* folder = Open(s, "DAV|Level 1|Level 2");
    ASSERT_NE(folder, nullptr);
    const int16_t id = folder->ObjID;
    const std::vector<std::string> seeded = Names(kLevel2);
    ASSERT_EQ(s.SessDeleteObject(RowOf(s, id, "notes.txt")), 0);
    int32_t undone = 0;
    ASSERT_EQ(s.UnDeleteAllSessDeletedObjects(&undone), 0);
    EXPECT_EQ(undone, 1);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    EXPECT_EQ(Names(kLevel2), seeded);
    EXPECT_EQ(RowOf(s, id, "notes.txt") >= 0, true);
    // Marked by its row this time, then committed.
    ASSERT_EQ(s.SessDeleteObject(RowOf(s, id, "notes.txt")), 0);
    ASSERT_EQ(s.DeleteAllSessDeletedObjects(), 0);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    EXPECT_EQ(Names(kLevel2), Without(seeded, "notes.txt"));
    // The watcher's listing loses the row (it is marked deleted).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RowOf(watcher, watchedID, "notes.txt") >= 0 && std::chrono::steady_clock::now() < until)
        ASSERT_EQ(watcher.IdleConn(5), 0);
    EXPECT_EQ(RowOf(watcher, watchedID, "notes.txt"), -1);
    EXPECT_EQ(RowOf(watcher, watchedID, "Level 3") >= 0, true);
}

// A message a web session deletes is marked deleted and kept: undeleted, it is back as it was;
// deleted again, it is gone. Deleted by another service (an IMAP4 session's expunge) it goes at
// once, as before.
TEST_F(FilesTest, WebDeletesOfMessagesAreMarksUntilUndoneOrDeletedAgain) {
    constexpr int64_t kDemoMailbox = 301;
    struct Case {
        const char* name;
        int16_t service;
        const char* message;
        bool kept;
    };
    const Case cases[] = {{"a web session", 14, "Plain text", true}, {"an IMAP4 session", 16, "Styled text", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatewaySession s;
        InetLoginInfo r;
        r.service = c.service;
        r.shareMode = 1;
        r.user = "demo";
        r.password = "demo-pass";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
        CInetObject* box = Open(s, "Mailbox");
        ASSERT_NE(box, nullptr);
        const int16_t id = box->ObjID;
        const int64_t message = IdOf(kDemoMailbox, c.message);
        ASSERT_GT(message, 0);
        const uint16_t before = store.Status(message);
        const int16_t row = RowOf(s, id, c.message);
        ASSERT_GE(row, 0);
        ASSERT_EQ(s.DeleteObject(row), 0);
        ASSERT_NO_FATAL_FAILURE(Sync(s));
        if (!c.kept) {
            EXPECT_FALSE(store.GetObject(message).has_value());
            continue;
        }
        ASSERT_TRUE(store.GetObject(message).has_value());
        EXPECT_EQ(store.Status(message), before | 0x10);
        EXPECT_EQ(RowOf(s, id, c.message), -1);  // listed as deleted
        ASSERT_EQ(s.UndeleteObject(row), 0);
        ASSERT_NO_FATAL_FAILURE(Sync(s));
        EXPECT_EQ(store.Status(message), before);
        // An undelete of what is not marked changes nothing.
        ASSERT_EQ(s.UndeleteObject(row), 0);
        ASSERT_NO_FATAL_FAILURE(Sync(s));
        EXPECT_EQ(store.Status(message), before);
        // Deleted twice: the first marks it, the second removes it.
        ASSERT_EQ(s.DeleteObject(row), 0);
        ASSERT_NO_FATAL_FAILURE(Sync(s));
        EXPECT_EQ(store.Status(message), before | 0x10);
        ASSERT_EQ(s.DeleteObject(row), 0);
        ASSERT_NO_FATAL_FAILURE(Sync(s));
        EXPECT_FALSE(store.GetObject(message).has_value());
    }
}

// Uploads by name: each row on a fresh seed, uploading "one kb.bin" into DAV with the upload
// flags given (8 makes a new file beside the one of that name), failed as told or not; what the
// store then holds under that name.
struct UploadCase {
    const char* name;
    uint16_t flags;
    bool fail;
    ZPErr code;                       // of the upload's last piece
    std::vector<std::string> datas;   // the data forks of the entries of that name, sorted
};

std::ostream& operator<<(std::ostream& out, const UploadCase& c) { return out << c.name; }

class UploadTest : public FilesTest, public ::testing::WithParamInterface<UploadCase> {};

std::string Pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) out[i] = char(i % 251);
    return out;
}
const std::string kNewBytes = "the new content of one kb.bin\n";

const UploadCase kUploads[] = {
    {"NewFileBesideTheOld", 8, false, 0, {Pattern(1024), kNewBytes}},
    {"FailedNewFileStoresNothing", 8, true, 1019, {std::string(), Pattern(1024)}},
};

TEST_P(UploadTest, StoresWhatTheFlagsSay) {
    const UploadCase& c = GetParam();
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    ASSERT_NE(Open(s, "DAV"), nullptr);
    if (c.fail) {
        ASSERT_EQ(Control("fail-next upload 1019"), "ok");
    }
    ASSERT_EQ(s.NewUploadedFile("one kb.bin", nullptr, c.flags, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t file = s.GetCurrentObjID();
    ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(kNewBytes.data()), kNewBytes.size(), 12, true), 0);
    // The refusal is the file's: the next round trip is not blamed for it.
    EXPECT_EQ(SyncCode(s), 0) << "a later request got the upload's refusal";
    ASSERT_NE(s.GetInetObject(file), nullptr);
    EXPECT_EQ(s.GetInetObject(file)->State.error, c.code) << "the file object holds the upload's code";
    ASSERT_EQ(s.UploadFile(nullptr, 0, 12, false), 0);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    std::vector<std::string> datas;
    for (const CoreObject& e : store.Children(kDav))
        if (e.name == "one kb.bin") datas.push_back(store.Data(e.id, 12).value_or(std::string()));
    std::sort(datas.begin(), datas.end());
    std::vector<std::string> expected = c.datas;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(datas, expected);
    for (const CoreObject& e : store.Children(kDav)) EXPECT_FALSE(store.Status(e.id) & 0x400) << e.name;
}

INSTANTIATE_TEST_SUITE_P(Table, UploadTest, ::testing::ValuesIn(kUploads),
                         [](const ::testing::TestParamInfo<UploadCase>& i) { return std::string(i.param.name); });

// Lookups by name on the rows of a listing (which carry the name as field 8010): each row on a
// fresh seed in DAV, a session delete by name committed, or an upload that replaces the entry of
// that name (mode 1, found by the client's name lookup); what DAV then holds.
struct ByNameCase {
    const char* name;
    bool replace;       // NewUploadedFile in mode 1, else SessDeleteFiles and its commit
    const char* given;  // the name the client asks for
    ZPErr code;         // of SessDeleteFiles or NewUploadedFile
    std::vector<std::string> after;  // DAV's entries, sorted
    const char* replaced;            // the entry whose data fork is the new bytes, or ""
};

std::ostream& operator<<(std::ostream& out, const ByNameCase& c) { return out << c.name; }

class ByNameTest : public FilesTest, public ::testing::WithParamInterface<ByNameCase> {};

const ByNameCase kByName[] = {
    {"SessionDeleteOfAPercentAndAmpersandName", false, "100% & more.txt", 0, Without(kDavSeeded, "100% & more.txt"), ""},
    {"SessionDeleteOfAUtf8Name", false, "Größe und Maß.txt", 0, Without(kDavSeeded, "Größe und Maß.txt"), ""},
    {"SessionDeleteMatchesCase", false, "ONE KB.BIN", 0, kDavSeeded, ""},
    {"SessionDeletePassesOverFolders", false, "Level 1", 0, kDavSeeded, ""},
    {"UploadReplacesTheEntryOfItsName", true, "one kb.bin", 0, kDavSeeded, "one kb.bin"},
    {"UploadReplacesWhateverTheCase", true, "ONE KB.BIN", 0, kDavSeeded, "one kb.bin"},
    {"UploadOfAMissingNameFindsNothing", true, "none.bin", kInetErrOpenFailed, kDavSeeded, ""},
};

TEST_P(ByNameTest, FindsTheListedEntry) {
    const ByNameCase& c = GetParam();
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    ASSERT_NE(Open(s, "DAV"), nullptr);
    if (c.replace) {
        ASSERT_EQ(s.NewUploadedFile(c.given, nullptr, 1, 0), c.code);
        if (c.code == 0) {
            ASSERT_EQ(s.WaitForObject(-1), 0);
            ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(kNewBytes.data()), kNewBytes.size(), 12, true), 0);
            ASSERT_EQ(s.UploadFile(nullptr, 0, 12, false), 0);
        }
    } else {
        ASSERT_EQ(s.SessDeleteFiles(c.given), c.code);
        ASSERT_EQ(s.DeleteAllSessDeletedObjects(), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    EXPECT_EQ(Names(kDav), c.after);
    for (const CoreObject& e : store.Children(kDav)) {
        const bool isNew = store.Data(e.id, 12).value_or(std::string()) == kNewBytes;
        EXPECT_EQ(isNew, e.name == c.replaced) << e.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ByNameTest, ::testing::ValuesIn(kByName),
                         [](const ::testing::TestParamInfo<ByNameCase>& i) { return std::string(i.param.name); });

// A path through a link ends at the link's source, as opening the link's row does: both show
// the same folder with the same rows.
// The sessions that share a connection upload files side by side: the chunks of two files open at
// once arrive interleaved, and each file keeps its own bytes whole (none is stored with only the
// bytes that came after another file's chunk, none is left empty).
TEST_F(FilesTest, FilesUploadedSideBySideOnOneConnectionAreStoredWhole) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* folder = Open(s, "DAV");
    ASSERT_NE(folder, nullptr);
    const int16_t folderID = folder->ObjID;
    const std::vector<std::string> names = {"side a.bin", "side b.bin", "side c.bin"};
    std::vector<std::string> bodies;
    std::vector<int16_t> files;
    for (size_t i = 0; i < names.size(); i++) {
        std::string body = Pattern(200000);
        body[0] = char('a' + i);  // each file's first bytes its own
        bodies.push_back(body);
        ASSERT_EQ(s.SetOpenInetObj(folderID, nullptr), 0);
        ASSERT_EQ(s.NewUploadedFile(names[i].c_str(), nullptr, 8, 0), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        files.push_back(s.GetCurrentObjID());
    }
    // Round by round, 3,000 bytes of every file in turn.
    const size_t piece = 3000;
    for (size_t at = 0; at < bodies[0].size(); at += piece)
        for (size_t i = 0; i < files.size(); i++) {
            ASSERT_EQ(s.SetOpenInetObj(files[i], nullptr), 0);
            const size_t n = std::min(piece, bodies[i].size() - at);
            ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(bodies[i].data() + at), n, 12, false), 0);
        }
    const uint8_t nothing = 0;
    for (size_t i = files.size(); i-- > 0;) {
        ASSERT_EQ(s.SetOpenInetObj(files[i], nullptr), 0);
        ASSERT_EQ(s.UploadFile(&nothing, 0, 12, true), 0);
        ASSERT_EQ(s.UploadFile(&nothing, 0, 13, true), 0);
        ASSERT_EQ(s.UploadFile(nullptr, 0, 12, false), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        const int64_t id = IdOf(kDav, names[i]);
        ASSERT_GT(id, 0);
        const std::string stored = store.Data(id, 12).value_or(std::string());
        EXPECT_EQ(stored.size(), bodies[i].size());
        EXPECT_TRUE(stored == bodies[i]) << "the stored bytes differ from those sent";
        EXPECT_FALSE(store.Status(id) & 0x400) << "still marked as being uploaded";
    }
}

TEST_F(FilesTest, APathThroughALinkOpensItsSource) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    ASSERT_EQ(s.OpenPathSpecial(2, "|/0:-1|DAV|Many", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t byPath = s.GetCurrentObjID();
    CInetObject* dav = Open(s, "DAV");
    ASSERT_NE(dav, nullptr);
    const int16_t row = RowOf(s, dav->ObjID, "Many");
    ASSERT_GE(row, 0);
    ASSERT_EQ(s.OpenObject(dav->ObjID, row, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t byRow = s.GetCurrentObjID();
    std::vector<std::string> a = RowNames(s, byPath), b = RowNames(s, byRow);
    EXPECT_EQ(a.size(), 10000u);
    EXPECT_EQ(a, b);
    // A name below the link is found in its source.
    ASSERT_EQ(s.OpenPathSpecial(2, "|/0:-1|DAV|Many|file-00042.txt", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(MLItemNameText(s.GetObjectItem(-1)), "file-00042.txt");
}

// A folder made in a folder that stays open is a row of that listing as soon as the answer is in:
// the sessions sharing the connection list it and delete it by that row, the name free again.
TEST_F(FilesTest, AFolderMadeInAnOpenFolderIsARowOfItsListingAtOnce) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* dav = Open(s, "DAV");
    ASSERT_NE(dav, nullptr);
    const int16_t davID = dav->ObjID;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(s.CreateObject(2, "Made while open", 0, 0, 0, 0, nullptr, 0), 0);
        ASSERT_NE(s.GetCurrentObjID(), davID);
        ASSERT_EQ(s.CloseObject(0), 0);
        ASSERT_EQ(s.GetCurrentObjID(), davID);
        const int16_t row = RowOf(s, davID, "Made while open");
        ASSERT_GE(row, 0) << "the new folder is no row of its open parent";
        EXPECT_TRUE(IsContainerType(s.GetObjectListItem(davID, row)->ObjType));
        const std::vector<std::string> made = Names(kDav);
        EXPECT_EQ(std::count(made.begin(), made.end(), "Made while open"), 1);
        ASSERT_EQ(s.DeleteObject(row), 0);
        ASSERT_NO_FATAL_FAILURE(Sync(s));
        EXPECT_EQ(RowOf(s, davID, "Made while open"), -1);
        const std::vector<std::string> left = Names(kDav);
        EXPECT_EQ(std::count(left.begin(), left.end(), "Made while open"), 0);
    }
}

// An entry deleted through one listing of its folder, or through its own object, leaves the
// connection's other open listings of that folder too: each gets the entry's row marked deleted
// (the one the delete went through marks it itself), and an open by that row there reaches
// neither the entry nor another one in its place.
TEST_F(FilesTest, AnEntryDeletedLeavesTheConnectionsOtherListingsOfItsFolder) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* dav = Open(s, "DAV");
    ASSERT_NE(dav, nullptr);
    const int16_t first = dav->ObjID;
    // A second listing of the folder on the same connection, opened by its row of the desktop;
    // it stays the current object.
    ASSERT_EQ(s.OpenDesktop(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t desktopID = s.GetCurrentObjID();
    const int16_t davRow = RowOf(s, desktopID, "DAV");
    ASSERT_GE(davRow, 0);
    ASSERT_EQ(s.OpenObject(desktopID, davRow, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t second = s.GetCurrentObjID();
    ASSERT_NE(second, first);
    ASSERT_NE(second, desktopID);
    struct Case {
        const char* name;
        bool throughOwnObject;  // else through the second listing's row
    };
    for (const Case& c : {Case{"one kb.bin", false}, Case{"empty.txt", true}}) {
        SCOPED_TRACE(c.name);
        const int16_t firstRow = RowOf(s, first, c.name), secondRow = RowOf(s, second, c.name);
        ASSERT_GE(firstRow, 0);
        ASSERT_GE(secondRow, 0);
        if (c.throughOwnObject) {
            ASSERT_NE(Open(s, std::string("DAV|") + c.name), nullptr);
            ASSERT_EQ(s.DeleteObject(-1), 0);
            ASSERT_NO_FATAL_FAILURE(Sync(s));
            ASSERT_EQ(s.CloseObject(0), 0);
        } else {
            ASSERT_EQ(s.DeleteObject(secondRow), 0);
            ASSERT_NO_FATAL_FAILURE(Sync(s));
        }
        ASSERT_EQ(s.GetCurrentObjID(), second);
        EXPECT_EQ(IdOf(kDav, c.name), 0);
        EXPECT_EQ(RowOf(s, first, c.name), -1) << "the first listing still lists the entry";
        EXPECT_EQ(RowOf(s, second, c.name), -1) << "the second listing still lists the entry";
        ZPErr r = s.OpenObject(first, firstRow, false);
        if (r == 0) r = s.WaitForObject(-1);
        EXPECT_NE(r, 0) << "row " << firstRow << " of the first listing opened " << MLItemNameText(s.GetObjectItem(-1));
        if (r == 0) ASSERT_EQ(s.CloseObject(0), 0);
        ASSERT_EQ(s.GetCurrentObjID(), second);
    }
}

// An entry kept open for a while after a read and deleted through that object is not opened from
// it again: the next open of its path asks the server, which finds nothing, with no listing of
// its folder open to hear of the delete.
TEST_F(FilesTest, AnEntryDeletedThroughAKeptObjectIsNotOpenedFromIt) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* entry = Open(s, "DAV|one kb.bin");
    ASSERT_NE(entry, nullptr);
    const int16_t kept = entry->ObjID;
    ASSERT_EQ(s.CloseObject(120), 0);
    // Opened again, it is the object kept.
    entry = Open(s, "DAV|one kb.bin");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->ObjID, kept);
    ASSERT_EQ(s.DeleteObject(-1), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.CloseObject(120), 0);
    EXPECT_EQ(IdOf(kDav, "one kb.bin"), 0);
    EXPECT_NE(s.OpenPathSpecial(2, "|/0:-1|DAV|one kb.bin", nullptr, nullptr) == 0 && s.WaitForObject(-1) == 0, true)
        << "the deleted entry opened from object " << s.GetCurrentObjID();
}

// Entries opened by their row of a listing the connection was never sent updates of go by the
// folder as it is now: read once while the folder stays (every entry of a folder opened one after
// the other), read again once another change moves its entries.
TEST_F(FilesTest, EntriesOpenedByRowFollowTheFolderAsItChanges) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* dav = Open(s, "DAV");
    ASSERT_NE(dav, nullptr);
    const int16_t id = dav->ObjID;
    auto nameAt = [&](int16_t row) {
        EXPECT_EQ(s.OpenObject(id, row, 0), 0);
        EXPECT_EQ(s.WaitForObject(-1), 0);
        std::string name = MLItemNameText(s.GetObjectItem(-1));
        EXPECT_EQ(s.CloseObject(0), 0);
        return name;
    };
    std::vector<std::string> before;
    for (int16_t row = 0; row < 4; row++) before.push_back(nameAt(row));
    EXPECT_EQ(before, (std::vector<std::string>{"empty.txt", "one kb.bin", "Größe und Maß.txt", "100% & more.txt"}));
    // The first entry moves to another folder: the rows after it move up.
    ASSERT_TRUE(store.MoveObject(IdOf(kDav, "empty.txt"), kLevel1));
    EXPECT_EQ(nameAt(0), "one kb.bin");
    EXPECT_EQ(nameAt(2), "100% & more.txt");
}

// A new version in a folder that keeps versions: the upload (flag 8) makes a second
// "report.txt", listed with 0x400 while it runs and without once its data fork is stored; the
// earlier one stays whole and is marked as an older version (0x800 in field 51's first word, low byte first).
// The uploader's and a watcher's listings get the rows.
TEST_F(FilesTest, AVersionUploadKeepsTheOldFileAndMarksIt) {
    GatewaySession s, watcher;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    ASSERT_NO_FATAL_FAILURE(Login(watcher));
    CInetObject* watched = Open(watcher, "DAV|Versions");
    ASSERT_NE(watched, nullptr);
    const int16_t watchedID = watched->ObjID;
    ASSERT_EQ(watcher.RequestAsyncRiveruz(watchedID), 0);
    CInetObject* folder = Open(s, "DAV|Versions");
    ASSERT_NE(folder, nullptr);
    const int16_t id = folder->ObjID;
    const int64_t old = IdOf(kVersions, "report.txt");
    ASSERT_GT(old, 0);
    ASSERT_EQ(s.RequestAsyncRiveruz(id), 0);
    ASSERT_EQ(s.NewUploadedFile("report.txt", nullptr, 8, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_TRUE(AwaitRowEvent(s, 13, id, "report.txt", 0x0400, 0x0400));
    const std::string second = "Second version.\r\n";
    ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(second.data()), second.size(), 12, true), 0);
    ASSERT_EQ(s.UploadFile(nullptr, 0, 12, false), 0);
    EXPECT_TRUE(AwaitRowEvent(s, 15, id, "report.txt", 0x0400, 0));
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    ASSERT_EQ(Names(kVersions), (std::vector<std::string>{"report.txt", "report.txt"}));
    int64_t fresh = 0;
    for (const CoreObject& e : store.Children(kVersions))
        if (e.id != old) fresh = e.id;
    EXPECT_EQ(store.Data(old, 12), "First version.\r\n");
    EXPECT_EQ(store.Data(fresh, 12), second);
    std::optional<CoreField> flags = store.GetField(old, 51, -1);
    ASSERT_TRUE(flags.has_value());
    ASSERT_EQ(flags->value.size(), 4u);
    EXPECT_EQ(uint8_t(flags->value[1]), 0x08);
    EXPECT_FALSE(store.GetField(fresh, 51, -1).has_value());
    EXPECT_FALSE(store.Status(fresh) & 0x400);
    // The watcher has both rows, the new one finished.
    EXPECT_TRUE(AwaitRowEvent(watcher, 15, watchedID, "report.txt", 0x0400, 0));
    EXPECT_EQ(RowNames(watcher, watchedID), (std::vector<std::string>{"report.txt", "report.txt"}));
}

// Fields written on an entry through its folder's row: each row on one entry of a fresh seed
// with the value as sent; stored as the entry's own field, in the rows a second connection
// lists (up to 4 KB), and printed by the control; refused where the folder's rights do not allow
// it.
struct FieldCase {
    const char* name;
    const char* path;
    int64_t folder;
    const char* entry;
    uint16_t field;
    int16_t type;
    std::string value;
    ZPErr code;
    uint16_t storedKind;
};

std::ostream& operator<<(std::ostream& out, const FieldCase& c) { return out << c.name; }

class ItemFieldTest : public FilesTest, public ::testing::WithParamInterface<FieldCase> {};

const std::string kGzipProps(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\xb1\xaf\xc8\xcd\x51\x28\x4b\x2d\x2a\xce\xcc\xcf\xb3\x55\x32\xd4"
    "\x33\x50\xb2\xb7\xb3\x71\xb1\x2a\x28\xca\x2f\x50\x00\x4a\xe5\x15\x5b\xb9\xd8\x2a\xb9\x38\x86\x59\x29\xd9\xd9"
    "\x44\x59\x25\xe7\xe7\xe4\x17\x41\xc5\xa3\x6c\x95\x4a\x8b\xf2\xac\x52\x52\x73\xf3\x95\xec\x92\x72\x4a\x53\x6d"
    "\xf4\xa1\x0a\xec\x6c\xf4\x21\x26\xd8\x01\x00\x21\x0a\x0d\xb3\x5f\x00\x00\x00",
    100);

std::string LockText(size_t n) {
    std::string out = "<D:lockinfo xmlns:D=\"DAV:\">";
    while (out.size() < n) out += "<D:owner>demo</D:owner>";
    out.resize(n);
    return out;
}

const FieldCase kFields[] = {
    {"DeadPropertiesAsText", "DAV", kDav, "empty.txt", 8088, 0,
     "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><Z:a xmlns:Z=\"urn:x\">1</Z:a></D:prop>", 0, 0},
    {"DeadPropertiesGzipped", "DAV", kDav, "empty.txt", 8088, 122, kGzipProps, 0, 122},
    {"DeadPropertiesNotGzipStoredAsSent", "DAV", kDav, "empty.txt", 8088, 122, std::string("not gzip\0\x01\x02", 11), 0,
     122},
    {"LockTextOf64KB", "DAV", kDav, "100% & more.txt", 8089, 0, LockText(65536), 0, 0},
    {"StoredNameUTF8", "DAV", kDav, "Größe und Maß.txt", 1105, 0, "Gr%C3%B6%C3%9Fe%20und%20Ma%C3%9F.txt", 0, 0},
    {"StoredNameWithPercentAndAmpersand", "DAV|Level 1|Level 2|Level 3", kLevel3, "deep.txt", 1165, 0,
     "100%25 & more", 0, 0},
    {"RefusedWithoutTheRights", "DAV|Read only", kReadOnly, "fixed.txt", 8089, 0, "<D:lockinfo/>", 1030, 0},
};

TEST_P(ItemFieldTest, StoredOnTheEntryAndListed) {
    const FieldCase& c = GetParam();
    GatewaySession s, reader;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* folder = Open(s, c.path);
    ASSERT_NE(folder, nullptr);
    const int16_t id = folder->ObjID;
    const int16_t row = RowOf(s, id, c.entry);
    ASSERT_GE(row, 0);
    const int64_t entry = IdOf(c.folder, c.entry);
    ASSERT_GT(entry, 0);
    EXPECT_EQ(s.SetListField(id, row, int16_t(c.field), c.type, c.value.data(), c.value.size(), true), c.code);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    std::optional<CoreField> stored = store.GetField(entry, c.field, -1);
    EXPECT_FALSE(store.GetField(c.folder, c.field, row).has_value()) << "stored on the folder, not the entry";
    if (c.code != 0) {
        EXPECT_FALSE(stored.has_value());
        return;
    }
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->kind, c.storedKind);
    ASSERT_EQ(stored->value.size(), c.value.size());
    EXPECT_TRUE(stored->value == c.value);
    // Another connection lists the entry with the field.
    ASSERT_NO_FATAL_FAILURE(Login(reader));
    CInetObject* listed = Open(reader, c.path);
    ASSERT_NE(listed, nullptr);
    const int16_t readerRow = RowOf(reader, listed->ObjID, c.entry);
    ASSERT_GE(readerRow, 0);
    // Past 4 KB the value stays out of the row (the listing keeps its rows in bounded records).
    const std::string inRow = ItemText(reader.GetObjectListItem(listed->ObjID, readerRow), c.field);
    const std::string expected = c.value.size() <= 4096 ? c.value : "(absent)";
    EXPECT_EQ(inRow.size(), expected.size());
    EXPECT_TRUE(inRow == expected);
    // The control prints it with its kind and length.
    const std::string line = Control("davfields " + std::to_string(entry));
    EXPECT_NE(line.find(" " + std::to_string(c.field) + ":" + std::to_string(c.storedKind) + ":" +
                        std::to_string(c.value.size()) + ":"),
              std::string::npos)
        << line.substr(0, 200);
}

// The same fields written on the entry opened by its path (row -1, its own item): stored alike,
// and refused alike where its folder's rights do not allow it; the core server judges, as the
// opened entry carries no rights of its folder.
TEST_P(ItemFieldTest, StoredOnTheEntryOpenedByItsPath) {
    const FieldCase& c = GetParam();
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    const std::string path = std::string("|/0:-1|") + c.path + "|" + c.entry;
    ASSERT_EQ(s.OpenPathSpecial(2, path.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t id = s.GetCurrentObjID();
    ASSERT_EQ(MLItemNameText(s.GetObjectItem(-1)), c.entry);
    const int64_t entry = IdOf(c.folder, c.entry);
    ASSERT_GT(entry, 0);
    EXPECT_EQ(s.SetListField(id, -1, int16_t(c.field), c.type, c.value.data(), c.value.size(), true), 0);
    // The refusal comes back as the open item's state, as a writer of it reads it.
    ZPErr code = s.ConfirmSent();
    int32_t state = 0;
    if (code == 0) code = s.GetMGSerObjState(&state, id);
    EXPECT_EQ(code, c.code);
    std::optional<CoreField> stored = store.GetField(entry, c.field, -1);
    if (c.code != 0) {
        EXPECT_FALSE(stored.has_value());
        return;
    }
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->kind, c.storedKind);
    EXPECT_TRUE(stored->value == c.value);
}

INSTANTIATE_TEST_SUITE_P(Table, ItemFieldTest, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });

// A write of an entry's field told to fail stores nothing, and its refusal comes back on the round
// trip that confirms it (a write waits for no answer of its own); the one after it is kept.
TEST_F(FilesTest, FieldWriteFailedAsToldStoresNothing) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* folder = Open(s, "DAV");
    ASSERT_NE(folder, nullptr);
    const int16_t id = folder->ObjID;
    const int16_t row = RowOf(s, id, "empty.txt");
    ASSERT_GE(row, 0);
    const int64_t entry = IdOf(kDav, "empty.txt");
    const std::string value = "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"/>";
    ASSERT_EQ(Control("fail-next field 1019"), "ok");
    EXPECT_EQ(s.SetListField(id, row, 8088, 0, value.data(), value.size(), true), 0);
    EXPECT_EQ(SyncCode(s), 1019);
    EXPECT_FALSE(store.GetField(entry, 8088, -1).has_value());
    EXPECT_EQ(s.SetListField(id, row, 8088, 0, value.data(), value.size(), true), 0);
    ASSERT_NO_FATAL_FAILURE(Sync(s));
    std::optional<CoreField> stored = store.GetField(entry, 8088, -1);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->value == value);
    // The refusal read by another task's receive (the connection's round) before the write is
    // confirmed: the confirmation tells it all the same, once.
    ASSERT_EQ(Control("fail-next field 1019"), "ok");
    EXPECT_EQ(s.SetListField(id, row, 8088, 0, value.data(), value.size(), true), 0);
    ZPErr read = 0;
    // Each wait ends as soon as input comes, or room for the link's own frames still to go (then
    // at once, as long as a slow core server has not taken them): the bound is a minute of the
    // clock, not a count of waits, and only keeps a lost refusal from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (read == 0 && std::chrono::steady_clock::now() < until) {
        read = s.Connection()->Poll(2);
        if (read == 0) s.Connection()->WaitInput(100000);
    }
    EXPECT_EQ(read, 1019);
    EXPECT_EQ(s.ConfirmSent(), 1019);
    EXPECT_EQ(s.ConfirmSent(), 0);
}

// The deleted items of an open folder are what it lost, each on a new row at the end of the
// listing with the deleted bit and the date of its removal (field 46): the rows before stay as
// they were, and asked again the folder sends only the removals noted since.
TEST_F(FilesTest, DeletedItemsComeAsDeletedRowsAtTheEndOnce) {
    const int64_t first = IdOf(kDav, "empty.txt");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(store.DeleteObject(first));
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(Login(s));
    CInetObject* dav = Open(s, "DAV");
    ASSERT_NE(dav, nullptr);
    const int16_t id = dav->ObjID;
    const std::vector<std::string> live = RowNames(s, id);
    const int32_t rows = dav->ListingStore()->RowCount();
    auto deletedRows = [&]() {
        std::vector<std::pair<std::string, uint32_t>> out;
        CRecordDataStore* store = s.GetInetObject(id)->ListingStore();
        for (int32_t i = 0; i < store->RowCount(); i++)
            if (const MLItem* item = s.GetObjectListItem(id, i); item && (MLItem::GetStatus(item) & 0x10))
                out.emplace_back(ItemText(item, 8010), uint32_t(MLItem::GetFieldLong(item, 46)));
        return out;
    };
    EXPECT_TRUE(deletedRows().empty());
    ASSERT_EQ(s.GetDeletedItems(id), 0);
    ASSERT_EQ(s.WaitForObject(id), 0);
    Sync(s);
    const std::vector<CoreRemoved> removed = store.Removed(kDav);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(deletedRows(), (std::vector<std::pair<std::string, uint32_t>>{{"empty.txt", removed[0].stamp}}));
    EXPECT_EQ(s.GetInetObject(id)->ListingStore()->RowCount(), rows + 1);
    EXPECT_EQ(RowNames(s, id), live);
    // Asked again: the one removed since comes, the first not twice.
    ASSERT_TRUE(store.DeleteObject(IdOf(kDav, "one kb.bin")));
    ASSERT_EQ(s.GetDeletedItems(id), 0);
    ASSERT_EQ(s.WaitForObject(id), 0);
    Sync(s);
    std::vector<std::pair<std::string, uint32_t>> got = deletedRows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "empty.txt");
    EXPECT_EQ(got[1].first, "one kb.bin");
    EXPECT_GE(got[1].second, got[0].second);
}

}  // namespace filestest
