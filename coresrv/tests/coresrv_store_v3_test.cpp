// The message model, searches, list updates and challenge logins of the core-server stand-in,
// over raw MGP records: item ids and status words, search requests on a path open compared with an
// independent evaluation in Python, list updates on a second connection, and APOP, CRAM-MD5 and
// FTP MD5 answers made with Python's hashlib and hmac.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <utility>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_client.h"
#include "coresrv/core_search.h"
#include "coresrv/core_store.h"
#include "zr_temp_dir.h"

namespace {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";
const char kSearchEval[] = ZR_SOURCE_DIR "/coresrv/tests/py/search_eval.py";
constexpr int64_t kDemoMailbox = 301;

std::string RunPython(const std::string& args) {
    std::string out;
    FILE* p = popen(("python3 " + args).c_str(), "r");
    if (!p) return "<no python>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Single-quoted for the shell.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Server {
    CoreStore store;
    CoreConfig config;
    std::unique_ptr<CoreServer> server;
    std::vector<std::string> lines;
    std::mutex lock;
    std::condition_variable logged;
    explicit Server(const std::string& db = ":memory:") {
        std::string err;
        EXPECT_TRUE(store.Open(db, kDemo, &err)) << err;
        config.deterministic = true;
        config.log = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
            logged.notify_all();
        };
        server = std::make_unique<CoreServer>(&store, config);
        EXPECT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
    }
    ~Server() { server->Stop(); }
    bool Logged(const std::string& part) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Waits (at most the seconds) for a log line holding part.
    bool WaitLogged(const std::string& part, int seconds) {
        std::unique_lock<std::mutex> g(lock);
        return logged.wait_for(g, std::chrono::seconds(seconds), [&] {
            for (auto& l : lines)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
};

bool Connect(TestClient& t) { return t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge(); }

bool LogIn(TestClient& t, const std::string& user, const std::string& pw) {
    tMGPMsg r{};
    return Connect(t) && t.Login(user, pw, 0, 5, &r) && R16(r, 0) == 0;
}

// One listing row: its row number and the records of its list information.
struct Row {
    int16_t row;
    std::vector<TestField> fields;
    // Directory entries only: their item header's class word, status word and unique id.
    uint16_t classWord = 0;
    uint32_t status = 0, uid = 0;
};

uint32_t U32(const std::string& v) {
    return v.size() < 4 ? 0 : uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 | uint32_t(uint8_t(v[2])) << 8 | uint8_t(v[3]);
}
const TestField* Find(const std::vector<TestField>& fs, uint16_t id) {
    for (auto& f : fs)
        if (f.id == id) return &f;
    return nullptr;
}
uint32_t ItemId(const Row& r) {
    const TestField* f = Find(r.fields, 40);
    return f ? U32(f->value) : 0;
}
uint16_t StatusWord(const Row& r) {
    const TestField* f = Find(r.fields, 2);
    return f && f->value.size() >= 8 ? uint16_t(uint8_t(f->value[6]) << 8 | uint8_t(f->value[7])) : 0xFFFF;
}

// An open's content: the rows of a container, the data streams of an item by data type.
struct Content {
    int16_t objId = -1;
    uint16_t code = 0;
    int answerKind = -1;  // a directory answer's kind (low bits of the word at 8)
    std::vector<Row> rows;
    std::map<uint16_t, std::string> data;
    std::vector<TestField> fields;
};

// Reads an open reply of the class (the ObjID at idOffset) and the object data up to its end.
bool ReadOpen(TestClient& t, int cls, int idOffset, Content* c) {
    tMGPMsg r{};
    if (!t.Expect(cls, &r)) return false;
    c->code = R16(r, 0);
    if (c->code != 0) return true;
    c->objId = int16_t(R16(r, idOffset));
    std::map<int16_t, std::string> rowBytes;
    std::string own, fields;
    // A directory answer: a first entry in the reply's long form, further ones as data type 55.
    std::vector<Row> entries;
    auto addEntry = [&](const tMGPItemHeader& h, const uint8_t* data, size_t n) {
        Row rw{int16_t(entries.size()), {}, h.flags, h.value1, h.value2};
        if (!TestClient::ParseRecords(std::string(reinterpret_cast<const char*>(data), n), &rw.fields)) return false;
        entries.push_back(rw);
        return true;
    };
    if (cls == 30) c->answerKind = R16(r, 8) & 0xF;
    if (cls == 30 && (R16(r, 6) & 0x80)) {
        tMGPItemHeader h{};
        std::memcpy(&h.flags, r.b + 10, 2);
        std::memcpy(&h.value1, r.b + 12, 4);
        std::memcpy(&h.value2, r.b + 16, 4);
        uint16_t dataLength;
        std::memcpy(&dataLength, r.b + 20, 2);
        if (25 + r.b[24] + dataLength > kMGPMaxBody || !addEntry(h, r.b + 25 + r.b[24], dataLength)) return false;
    }
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d) || int16_t(R16(d, 0)) != c->objId) return false;
        uint16_t type = R16(d, 2);
        int16_t index = int16_t(R16(d, 4));
        if (type == 24) break;
        // The object header (type 3) has no count word: its bytes 8 to 11 are the message's date.
        if (type == 3) continue;
        size_t n = std::min<size_t>(R16(d, 8) & 0x7FFF, kMGPMaxBody - 10);
        std::string bytes(reinterpret_cast<char*>(d.b + 10), n);
        if (type == 55) {
            const uint8_t* p = d.b + 10;
            for (int k = 0; k < int(R16(d, 8) & 0x7FFF); k++) {
                tMGPItemHeader h{};
                uint8_t data[kMGPMaxBody];
                p = UnpackItemHeaderData(&h, p, d.b + 623, data, sizeof data);
                if (!p || !addEntry(h, data, h.dataLength)) return false;
            }
            continue;
        }
        if (type == 44 && index >= 0) rowBytes[index] += bytes;
        else if (type == 20) fields += bytes;
        else if (type == 6 || type == 12 || type == 13 || type == 32 || type == 42 || type == 70) c->data[type] += bytes;
    }
    for (auto& [row, bytes] : rowBytes) {
        Row rw{row, {}};
        if (!TestClient::ParseRecords(bytes, &rw.fields)) return false;
        c->rows.push_back(rw);
    }
    if (!entries.empty() && !c->rows.empty()) return false;  // a directory list has no other rows
    if (!entries.empty()) c->rows = entries;
    return TestClient::ParseRecords(fields, &c->fields);
}

// A path-open attribute / search record {id, length, type, value}, big-endian.
std::string Record(uint16_t id, uint16_t type, const std::string& value) {
    std::string v = type == 0 ? std::string(1, char(value.size())) + value : value;
    std::string r;
    for (uint16_t w : {id, uint16_t(v.size() + 2), type}) {
        r += char(w >> 8);
        r += char(w & 0xFF);
    }
    return r + v;
}
std::string BE32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Class 68 from the user's typed folder 1 (the mailbox), with extra attributes after the start.
void SendMailboxOpen(TestClient& t, const std::string& extra) {
    std::string attrs = Record(1000, 7, std::string("\0\1", 2)) + Record(1001, 7, std::string("\0\1", 2)) + extra;
    tMGPMsg rec{};
    W16(rec, 0, uint16_t(attrs.size()));
    W16(rec, 2, 1);
    std::memcpy(rec.b + 4, attrs.data(), attrs.size());
    t.Send(68, rec);
}

// The search records a client writes for an expression of the evaluator's language: terms, OR
// between its operands, NOT before its operand, "and" as terms side by side and "andop" with 1013.
bool PackExpression(const std::string& e, std::string* out) {
    if (e == "all") return true;
    if (e.back() == ')') {
        std::string op = e.substr(0, e.find('(')), inner = e.substr(e.find('(') + 1);
        inner.pop_back();
        std::vector<std::string> args;
        int depth = 0;
        size_t start = 0;
        for (size_t i = 0; i < inner.size(); i++) {
            if (inner[i] == '(') depth++;
            else if (inner[i] == ')') depth--;
            else if (inner[i] == ',' && depth == 0) {
                args.push_back(inner.substr(start, i - start));
                start = i + 1;
            }
        }
        args.push_back(inner.substr(start));
        std::string a, b;
        if (op == "not") return args.size() == 1 && PackExpression(args[0], &a) && (*out += Record(1015, 122, "") + a, true);
        if (args.size() != 2 || !PackExpression(args[0], &a) || !PackExpression(args[1], &b)) return false;
        if (op == "and") {
            *out += a + b;
        } else if (op == "andop") {
            *out += a + Record(1013, 122, "") + b;
        } else if (op == "or") {
            *out += a + Record(1014, 122, "") + b;
        } else {
            return false;
        }
        return true;
    }
    std::string key = e.substr(0, e.find(':')), value = e.substr(e.find(':') + 1);
    static const std::map<std::string, uint16_t> kText = {{"to", 1016}, {"cc", 1017}, {"bcc", 1018}, {"from", 1019},
                                                          {"subject", 1020}, {"body", 1021}, {"header", 1033}};
    static const std::map<std::string, uint16_t> kNumber = {{"before", 1022}, {"on", 1023}, {"since", 1024},
                                                            {"sentbefore", 1025}, {"senton", 1026}, {"sentsince", 1027},
                                                            {"larger", 1029}, {"smaller", 1030}};
    if (auto it = kText.find(key); it != kText.end()) *out += Record(it->second, 0, value);
    else if (auto n = kNumber.find(key); n != kNumber.end())
        *out += Record(n->second, 14, BE32(uint32_t(std::strtoul(value.c_str(), nullptr, 0))));
    else if (key == "status") {
        unsigned long w = std::strtoul(value.c_str(), nullptr, 0);
        *out += Record(1028, 122, std::string{char(w & 0xFF), char(w >> 8)});  // low byte first
    } else return false;
    return true;
}

std::string Start() { return Record(1012, 7, std::string("\0\1", 2)); }

}  // namespace

// Item ids come from one counter of the store: a new item's id is above every id given before, even
// after the highest was deleted, after a restart, and in a folder made again under an old name.
// Settings are kept between asks: a write is seen at once (also over a setting that was asked
// for while absent), the aliases a seed writes are found by the directory's queries, and what a
// seed wrote before it failed is gone with its transaction, also from what was kept.
TEST(CoreStoreSettings, KeptSettingsFollowWritesAndRollbacks) {
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(":memory:", kDemo, &err)) << err;
    EXPECT_EQ(store.Setting("test.kept"), "");
    ASSERT_TRUE(store.SetSetting("test.kept", "one"));
    EXPECT_EQ(store.Setting("test.kept"), "one");
    ASSERT_TRUE(store.SetSetting("test.kept", "two"));
    EXPECT_EQ(store.Setting("test.kept"), "two");
    EXPECT_EQ(store.AliasOwner("bobby"), "");
    EXPECT_EQ(store.Aliases("bob"), std::vector<std::string>{});
    ASSERT_TRUE(store.Seed("alias bob Bobby\n", &err)) << err;
    EXPECT_EQ(store.AliasOwner("bobby"), "bob");
    EXPECT_EQ(store.Aliases("BOB"), std::vector<std::string>{"bobby"});
    // A seed that fails after its alias line leaves neither the alias nor a kept copy of it.
    EXPECT_EQ(store.AliasOwner("robert"), "");
    EXPECT_FALSE(store.Seed("alias bob Robert\nguest\n", &err));
    EXPECT_EQ(store.AliasOwner("robert"), "");
    EXPECT_EQ(store.Setting("alias:robert"), "");
    EXPECT_EQ(store.Aliases("bob"), std::vector<std::string>{"bobby"});
    EXPECT_EQ(store.Setting("test.kept"), "two");
}

// What the ownership checks of change notices read is kept between requests (profiles, users by
// client id, typed folders, object rows): a write is seen by the next request at once, and what a
// failed seed wrote is gone with its transaction, also from what was kept.
TEST(CoreStoreKept, ProfilesClientIdsTypedFoldersAndRowsFollowWritesAndRollbacks) {
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(":memory:", kDemo, &err)) << err;
    auto profileNumber = [&](const std::string& user, uint16_t field) {
        CoreStore::RequestScope scope(&store);
        for (const CoreField& f : store.Profile(user))
            if (f.id == field && f.index == -1) {
                uint32_t n = 0;
                for (unsigned char c : f.value) n = n << 8 | c;
                return n;
            }
        return 0u;
    };
    auto userOf = [&](int32_t cid) {
        CoreStore::RequestScope scope(&store);
        return store.UserByClientID(cid);
    };
    auto folders = [&](int64_t desktop) {
        CoreStore::RequestScope scope(&store);
        std::vector<int64_t> f = store.TypedFolders(desktop);
        std::sort(f.begin(), f.end());
        return f;
    };
    auto nameOf = [&](int64_t id) {
        CoreStore::RequestScope scope(&store);
        std::optional<CoreObject> o = store.GetObject(id);
        return o ? o->name : std::string("(none)");
    };
    // Read once, so that each is kept.
    EXPECT_EQ(profileNumber("bob", 7006), 1002u);
    EXPECT_EQ(userOf(1002), "bob");
    EXPECT_EQ(userOf(777777), "");
    const std::vector<int64_t> bobs = folders(10);  // the mailbox and the folders made at the open
    ASSERT_TRUE(std::count(bobs.begin(), bobs.end(), 11));
    ASSERT_FALSE(std::count(bobs.begin(), bobs.end(), 13));
    EXPECT_EQ(nameOf(12), "Re: Lunch on Friday");

    // Writes are seen by the next request.
    ASSERT_TRUE(store.PutProfileField("bob", CoreField{7006, -1, 14, std::string("\0\x0b\xde\x31", 4)}));
    EXPECT_EQ(profileNumber("BOB", 7006), 777777u);
    EXPECT_EQ(userOf(777777), "bob");
    EXPECT_EQ(userOf(1002), "");
    ASSERT_TRUE(store.Seed("link 10 folder:12 13\n", &err)) << err;
    std::vector<int64_t> linked = bobs;
    linked.push_back(13);
    std::sort(linked.begin(), linked.end());
    EXPECT_EQ(folders(10), linked);
    ASSERT_TRUE(store.RenameObject(12, "Lunch moved"));
    EXPECT_EQ(nameOf(12), "Lunch moved");

    // A seed that fails after its lines leaves none of them, nor a kept copy of them.
    EXPECT_FALSE(store.Seed("profile bob 7006 -1 long 888888\nlink 10 folder:14 18\nguest\n", &err));
    EXPECT_EQ(profileNumber("bob", 7006), 777777u);
    EXPECT_EQ(userOf(888888), "");
    EXPECT_EQ(userOf(777777), "bob");
    EXPECT_EQ(folders(10), linked);
    {
        CoreStore::WriteGroup group(&store);
        ASSERT_TRUE(group.begun());
        ASSERT_TRUE(store.RenameObject(12, "Renamed in vain"));
        EXPECT_EQ(nameOf(12), "Renamed in vain");
        // not committed: rolled back as the group ends
    }
    EXPECT_EQ(nameOf(12), "Lunch moved");
}

// DataKinds names exactly the data types Data answers for: streams kept inline, in fork files
// and as patterns, and none once they are gone.
TEST(CoreStoreData, DataKindsAreTheTypesDataAnswersFor) {
    zrtest::TempDir dir("coresrv-kinds");
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(dir.file("store.db"), kDemo, &err)) << err;
    ASSERT_TRUE(store.Seed("object 900001 11 MESSAGE Kinds\n"
                           "data 900001 6 text a body\n"
                           "data 900001 70 text <p>a body</p>\n"
                           "data 900001 12 pattern 2000000\n"
                           "object 900002 11 MESSAGE None\n",
                           &err))
        << err;
    ASSERT_TRUE(store.PutData(900001, 13, std::string(3u << 20, 'r')));  // large enough for a fork file
    auto agree = [&](int64_t object, const std::set<uint16_t>& expected) {
        const std::set<uint16_t> kinds = store.DataKinds(object);
        EXPECT_EQ(kinds, expected) << object;
        for (uint16_t kind = 0; kind < 80; kind++)
            EXPECT_EQ(store.Data(object, kind).has_value(), kinds.count(kind) == 1) << object << " kind " << kind;
    };
    agree(900001, {6, 12, 13, 70});
    agree(900002, {});
    ASSERT_TRUE(store.DeleteObject(900001));
    agree(900001, {});
}

TEST(CoreStoreIds, NeverReusedAcrossDeletesRestartsAndRemadeFolders) {
    zrtest::TempDir dir("coresrv-ids");
    const std::string db = dir.path() + "/store.db";
    int64_t highest = 0, folder = 0;
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> f = s.CreateObject(kDemoMailbox - 1, 2, 0, "Projects 2026", {});
        ASSERT_TRUE(f);
        folder = *f;
        std::optional<int64_t> m = s.CreateObject(folder, 4, 0, "First", {});
        ASSERT_TRUE(m);
        ASSERT_TRUE(s.SetStatus(*m, 0x40 | 0x80));
        highest = *m;
        EXPECT_GT(highest, folder);
        ASSERT_TRUE(s.DeleteObject(folder));  // the highest ids go with it
    }
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> again = s.CreateObject(kDemoMailbox - 1, 2, 0, "Projects 2026", {});
        ASSERT_TRUE(again);
        EXPECT_GT(*again, highest);
        std::optional<int64_t> m = s.CreateObject(*again, 4, 0, "First", {});
        ASSERT_TRUE(m);
        EXPECT_GT(*m, *again);
        // The seed's status words are still there after the restart; a copy keeps them.
        EXPECT_EQ(s.Status(305), 0xC0);
        std::optional<int64_t> copy = s.CopyObject(305, *again);
        ASSERT_TRUE(copy);
        EXPECT_GT(*copy, *m);
        EXPECT_EQ(s.Status(*copy), 0xC0);
        EXPECT_EQ(s.Recipients(*copy).size(), 1u);
    }
}

// A container's next child id (the IMAP4 UIDNEXT) lies above every id that was ever its child: it
// grows with each new child, stays when the children are deleted or moved away, also after a
// restart, and never counts ids given in other folders.
TEST(CoreStoreIds, NextChildIdNeverGoesDown) {
    zrtest::TempDir dir("coresrv-next-child");
    const std::string db = dir.path() + "/store.db";
    int64_t folder = 0, other = 0, next = 0;
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> f = s.CreateObject(kDemoMailbox - 1, 2, 0, "Uids", {});
        std::optional<int64_t> o = s.CreateObject(kDemoMailbox - 1, 2, 0, "Elsewhere", {});
        ASSERT_TRUE(f && o);
        folder = *f;
        other = *o;
        EXPECT_EQ(s.NextChildId(folder), 1);  // empty and never used
        std::vector<int64_t> kids;
        for (int i = 0; i < 3; i++) {
            std::optional<int64_t> m = s.CreateObject(folder, 4, 0, "M" + std::to_string(i), {});
            ASSERT_TRUE(m);
            EXPECT_EQ(s.NextChildId(folder), *m + 1);
            kids.push_back(*m);
        }
        next = s.NextChildId(folder);
        // Ids given in another folder leave this one's as it is.
        ASSERT_TRUE(s.CreateObject(other, 4, 0, "Away", {}));
        EXPECT_EQ(s.NextChildId(folder), next);
        ASSERT_TRUE(s.DeleteObject(kids[2]));  // the highest
        ASSERT_TRUE(s.MoveObject(kids[1], other));
        ASSERT_TRUE(s.DeleteObject(kids[0]));
        EXPECT_EQ(s.NextChildId(folder), next);
        EXPECT_GT(s.NextChildId(other), kids[1]);
    }
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        EXPECT_EQ(s.NextChildId(folder), next);
        std::optional<int64_t> m = s.CreateObject(folder, 4, 0, "After", {});
        ASSERT_TRUE(m);
        EXPECT_GE(*m, next);
        EXPECT_EQ(s.NextChildId(folder), *m + 1);
    }
}

// The item clock: seconds since 1904-01-01 UTC.
uint32_t Now1904() { return uint32_t(uint64_t(std::time(nullptr)) + 2082844800u); }

// A reader's note of a message's octets is kept with the message and listed on its row, across a
// restart, without dating the message anew: the note names the date it was taken at, which a
// write of the note would otherwise move. Any other field still dates it.
TEST(CoreStoreClock, AnOctetsNoteIsListedAndLeavesTheDate) {
    zrtest::TempDir dir("coresrv-octets-note");
    const std::string db = dir.path() + "/store.db";
    auto note = [](CoreStore& s, int64_t id) -> std::string {
        for (const CoreField& f : s.RowFields(id))
            if (f.id == kMessageOctetsField) return f.value;
        return "none";
    };
    uint32_t dated = 0;
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        EXPECT_EQ(note(s, 302), "none");
        dated = s.ModStamp(302);
        ASSERT_TRUE(s.PutField(302, CoreField{kMessageOctetsField, -1, 0, "1234 1 0a0b0c0d"}));
        EXPECT_EQ(s.ModStamp(302), dated);
        EXPECT_EQ(note(s, 302), "1234 1 0a0b0c0d");
        ASSERT_TRUE(s.PutField(302, CoreField{kMessageOctetsField, -1, 0, "1240 1 0a0b0c0e"}));
        EXPECT_EQ(note(s, 302), "1240 1 0a0b0c0e");
        EXPECT_EQ(s.ModStamp(302), dated);
        EXPECT_EQ(note(s, 303), "none");
    }
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    EXPECT_EQ(note(s, 302), "1240 1 0a0b0c0e");
    EXPECT_EQ(s.ModStamp(302), dated);
    ASSERT_TRUE(s.PutField(302, CoreField{1001, -1, 0, "Plain text, changed"}));
    EXPECT_NE(s.ModStamp(302), dated);
}

// Changes and logins share one clock: a change made between two logins is dated after the first
// and before the second, each write of an object gives it a new date, and a login gives the time of
// the user's login before it (also after a restart).
TEST(CoreStoreClock, ChangesFallBetweenTheLoginsAroundThem) {
    zrtest::TempDir dir("coresrv-clock");
    const std::string db = dir.path() + "/store.db";
    uint32_t start = Now1904(), moved = 0, seededThen = 0, changedThen = 0;
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        // The seed's objects are dated by the seeding (a draft without a date of its own); a
        // message that names its date (1004, seconds since 1970) by that date, on the item clock.
        uint32_t seeded = s.ModStamp(311);
        EXPECT_GE(seeded, start);
        EXPECT_LE(seeded, Now1904());
        EXPECT_EQ(s.ModStamp(301), seeded);
        EXPECT_EQ(s.ModStamp(302), 1767225600u + 2082844800u);
        EXPECT_EQ(s.ModStamp(303), 1767312000u + 2082844800u);
        // A calendar's entry (its 1004 is the repeat end) is dated by the seeding.
        EXPECT_EQ(s.ModStamp(331), seeded);
        // Each RecordLogin gives the time of the login before it.
        EXPECT_EQ(s.RecordLogin("demo"), 0u);
        uint32_t first = s.RecordLogin("DEMO");  // the same user in other letters
        EXPECT_GT(first, seeded);
        EXPECT_LE(first, Now1904() + 2);
        EXPECT_EQ(s.RecordLogin("alice"), 0u);  // each user has their own
        ASSERT_TRUE(s.PutField(302, CoreField{1001, -1, 0, "Plain text, again"}));
        uint32_t changed = s.ModStamp(302);
        ASSERT_TRUE(s.RenameObject(302, "Plain text, renamed"));
        uint32_t changedAgain = s.ModStamp(302);
        ASSERT_TRUE(s.SetStatus(302, 0x80));  // a status word is no change of the date
        EXPECT_EQ(s.ModStamp(302), changedAgain);
        std::optional<int64_t> made = s.CreateObject(kDemoMailbox, 4, 0, "New arrival", {});
        ASSERT_TRUE(made);
        uint32_t created = s.ModStamp(*made);
        uint32_t second = s.RecordLogin("demo");  // the login before the changes
        EXPECT_GE(second, first);
        EXPECT_GT(changed, second);
        EXPECT_GT(changedAgain, changed);
        EXPECT_GT(created, second);
        ASSERT_TRUE(s.MoveObject(303, kDemoMailbox - 1));
        moved = s.ModStamp(303);
        uint32_t third = s.RecordLogin("demo");  // the login after them
        EXPECT_GT(third, changedAgain);
        EXPECT_GT(third, created);
        EXPECT_GT(moved, third);
        EXPECT_LE(moved, Now1904() + 10);  // a busy second borrows a few ticks, no more
        seededThen = s.ModStamp(304);
        changedThen = changedAgain;
    }
    // After a restart the next login still reports the last one, made after the move.
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    // The objects keep their dates (a listing dates its rows by them): the seeded, the changed and
    // the moved one alike; the next change falls after all of them.
    EXPECT_EQ(s.ModStamp(304), seededThen);
    EXPECT_EQ(s.ModStamp(302), changedThen);
    EXPECT_EQ(s.ModStamp(303), moved);
    EXPECT_GT(s.RecordLogin("demo"), moved);
    ASSERT_TRUE(s.PutField(304, CoreField{1001, -1, 0, "Changed after the restart"}));
    EXPECT_GT(s.ModStamp(304), moved);
}

// In a calendar no change is dated before an earlier change of another entry, however often one
// entry changed within the second (each change dates it a tick later): a client asking for what
// changed since the newest date it saw misses no entry. Then a move into the calendar.
TEST(CoreStoreClock, ACalendarsChangesAreDatedInTheirOrder) {
    zrtest::TempDir dir("coresrv-calendar-order");
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(dir.path() + "/store.db", kDemo, &err)) << err;
    constexpr int64_t kReview = 51001, kCheckIn = 51002, kLunch = 51003;
    for (int i = 0; i < 6; i++) ASSERT_TRUE(s.PutField(kReview, CoreField{1009, -1, 0, "room " + std::to_string(i)}));
    const uint32_t edited = s.ModStamp(kReview);
    ASSERT_TRUE(s.PutField(kCheckIn, CoreField{1009, -1, 0, "hall"}));
    EXPECT_GE(s.ModStamp(kCheckIn), edited);
    ASSERT_TRUE(s.PutField(kReview, CoreField{1009, -1, 0, "room 7"}));
    EXPECT_GT(s.ModStamp(kReview), edited);
    EXPECT_GE(s.ModStamp(kReview), s.ModStamp(kCheckIn));
    ASSERT_TRUE(s.PutField(kLunch, CoreField{1009, -1, 0, "cafe"}));
    EXPECT_GE(s.ModStamp(kLunch), s.ModStamp(kReview));
}

// In a folder of files each change of a file or folder that leaves its own date as it was (a
// rename, a move or copy in, a field written, a folder made) is dated after the changes of the
// folder's files and folders before it, however often one of them changed within the second: a
// file client asking for what changed since the newest date it saw misses none. A message filed
// in a mail folder is dated by the clock, not held behind the changes of the folder's subfolders.
TEST(CoreStoreClock, AFolderOfFilesDatesItsChangesInTheirOrder) {
    zrtest::TempDir dir("coresrv-folder-order");
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(dir.path() + "/store.db", kDemo, &err)) << err;
    constexpr int64_t kDAV = 40000, kEmpty = 40001, kOneKB = 40002, kBig = 40011, kLevel2 = 40020, kNotes = 40021;
    std::optional<int64_t> copy;
    std::optional<int64_t> folder;
    struct Step {
        const char* what;
        std::function<int64_t()> change;  // the object it changed (0: it failed)
    } const kSteps[] = {
        {"a field written six times", [&] {
             for (int i = 0; i < 6; i++)
                 if (!s.PutField(kEmpty, CoreField{8088, -1, 0, "note " + std::to_string(i)})) return int64_t(0);
             return kEmpty;
         }},
        {"a folder made", [&] {
             folder = s.CreateObject(kDAV, 2, 0, "made after", {});
             return folder.value_or(0);
         }},
        {"a file renamed", [&] { return s.RenameObject(kOneKB, "renamed.bin") ? kOneKB : 0; }},
        {"a file moved in", [&] { return s.MoveObject(kNotes, kDAV) ? kNotes : 0; }},
        {"a folder moved in", [&] { return s.MoveObject(kLevel2, kDAV) ? kLevel2 : 0; }},
        {"a file copied in", [&] {
             copy = s.CopyObject(kBig, kDAV, false);
             return copy.value_or(0);
         }},
        {"a folder's field written", [&] { return folder && s.PutField(*folder, CoreField{8088, -1, 0, "x"}) ? *folder : 0; }},
    };
    std::set<int64_t> changed;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.what);
        const int64_t id = step.change();
        ASSERT_NE(id, 0);
        for (int64_t before : changed)
            if (before != id) EXPECT_GE(s.ModStamp(id), s.ModStamp(before)) << before;
        changed.insert(id);
        // A removal after it is not dated before it either.
        const size_t notes = s.Removed(kDAV).size();
        std::optional<int64_t> gone = s.CreateObject(kDAV, 6, 0, std::string("gone after ") + step.what, {});
        ASSERT_TRUE(gone && s.DeleteObject(*gone));
        ASSERT_EQ(s.Removed(kDAV).size(), notes + 1);
        for (int64_t before : changed) EXPECT_GE(s.Removed(kDAV).back().stamp, s.ModStamp(before)) << before;
    }
    // A mail folder's subfolder changed twenty times is well ahead of the clock; a message filed
    // in the mail folder after it is still dated by the clock.
    constexpr int64_t kArchive = 320, kArchive2025 = 321;
    for (int i = 0; i < 20; i++) ASSERT_TRUE(s.PutField(kArchive2025, CoreField{8088, -1, 0, "again " + std::to_string(i)}));
    ASSERT_GT(s.ModStamp(kArchive2025), Now1904() + 10);
    CoreNewItem item;
    item.name = "Filed now";
    std::optional<std::vector<int64_t>> filed = s.FileItem(item, {kArchive});
    ASSERT_TRUE(filed && filed->size() == 1);
    EXPECT_LE(s.ModStamp(filed->front()), Now1904() + 2);
}

// An item filed with many fields and a body is dated when it was filed, not a tick further on
// for each of its parts; each copy is, and the fields all arrive.
TEST(CoreStoreClock, AFiledItemIsDatedOnceForAllItsParts) {
    zrtest::TempDir dir("coresrv-filed-date");
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(dir.path() + "/store.db", kDemo, &err)) << err;
    CoreNewItem item;
    item.name = "Many parts";
    for (uint16_t f = 1001; f < 1013; f++) item.fields.push_back(CoreField{f, -1, 0, "value " + std::to_string(f)});
    item.data[6] = "the body";
    const uint32_t before = Now1904();
    std::optional<std::vector<int64_t>> filed = s.FileItem(item, {kDemoMailbox, kDemoMailbox});
    ASSERT_TRUE(filed);
    ASSERT_EQ(filed->size(), 2u);
    for (int64_t id : *filed) {
        EXPECT_GE(s.ModStamp(id), before);
        // The fields and the body at most: two dates, a second apart at the most.
        EXPECT_LE(s.ModStamp(id), Now1904() + 2) << id;
        for (uint16_t f = 1001; f < 1013; f++) {
            std::optional<CoreField> v = s.GetField(id, f, -1);
            ASSERT_TRUE(v) << f;
            EXPECT_EQ(v->value, "value " + std::to_string(f));
        }
        EXPECT_EQ(s.Data(id, 6), std::optional<std::string>("the body"));
    }
}

// A login noted now and written later (after its answer went out) counts at once: a second
// login of the user and the setting see it, a change made after it falls after it, and it
// reaches the database at the next write of the noted logins or when the store closes.
TEST(CoreStoreClock, NotedLoginsCountAtOnceAndAreWrittenLaterOrAtTheClose) {
    zrtest::TempDir dir("coresrv-noted");
    const std::string db = dir.path() + "/store.db";
    uint32_t noted = 0, later = 0;
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        EXPECT_EQ(s.NoteLogin("demo"), 0u);
        noted = uint32_t(std::stoul(s.Setting("login.last:demo")));
        EXPECT_GE(noted, Now1904() - 2);
        ASSERT_TRUE(s.PutField(302, CoreField{1001, -1, 0, "Changed after the login"}));
        EXPECT_GT(s.ModStamp(302), noted);
        EXPECT_EQ(s.NoteLogin("DEMO"), noted);
        later = uint32_t(std::stoul(s.Setting("login.last:demo")));
        EXPECT_GT(later, s.ModStamp(302));
        // The logins noted in one turn are written together.
        EXPECT_EQ(s.NoteLogin("bob"), 0u);
        EXPECT_EQ(s.NoteLogin("carol"), 0u);
        const int64_t commits = s.WriteCommits();
        s.KeepLogins();
        EXPECT_EQ(s.WriteCommits(), commits + 1);
        EXPECT_EQ(s.Setting("login.last:demo"), std::to_string(later));
        // Noted and never written by a call: the close writes it.
        EXPECT_EQ(s.NoteLogin("alice"), 0u);
    }
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    EXPECT_EQ(s.RecordLogin("demo"), later);
    EXPECT_GT(s.RecordLogin("alice"), 0u);
    EXPECT_GT(s.RecordLogin("bob"), 0u);
    EXPECT_GT(s.RecordLogin("carol"), 0u);
}

// The login reply carries the user's previous login time as the 32-bit word at byte 6.
TEST(CoreStoreClock, LoginReplyCarriesThePreviousLoginTime) {
    Server srv;
    uint32_t start = Now1904();
    uint32_t words[3] = {};
    for (uint32_t& w : words) {
        TestClient t(srv.server->Port());
        tMGPMsg r{};
        ASSERT_TRUE(Connect(t) && t.Login("demo", "demo-pass", 0, 5, &r));
        ASSERT_EQ(R16(r, 0), 0);
        w = R32(r, 6);
        // A change between the first two logins puts them on two different seconds of the clock.
        if (&w == &words[0]) ASSERT_TRUE(srv.store.RenameObject(302, "Plain text, renamed"));
    }
    EXPECT_EQ(words[0], 0u);
    EXPECT_GE(words[1], start);
    EXPECT_GT(words[2], words[1]);
    EXPECT_GT(words[2], srv.store.ModStamp(302));
}

// The listing's rows carry the item id (40) and the status word; both, and the flags set while the
// server ran, are the same after a restart.
TEST(CoreMessages, ListingCarriesIdsAndStatusAcrossRestart) {
    zrtest::TempDir dir("coresrv-list");
    const std::string db = dir.path() + "/store.db";
    std::vector<std::pair<uint32_t, uint16_t>> before;
    for (int round = 0; round < 2; round++) {
        Server s(db);
        if (round == 0) {
            ASSERT_TRUE(s.store.SetStatus(302, 0x40));  // read and flagged now
        }
        TestClient t(s.server->Port());
        ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
        SendMailboxOpen(t, "");
        Content box;
        ASSERT_TRUE(ReadOpen(t, 68, 12, &box));
        ASSERT_EQ(box.code, 0);
        std::vector<std::pair<uint32_t, uint16_t>> seen;
        for (auto& r : box.rows) seen.emplace_back(ItemId(r), StatusWord(r));
        ASSERT_EQ(seen.size(), 11u);
        EXPECT_EQ(seen[0], std::make_pair(302u, uint16_t(0x40)));
        EXPECT_EQ(seen[3], std::make_pair(305u, uint16_t(0xC0)));  // unread and flagged
        EXPECT_EQ(seen[5].second, 0x80);                            // the invitation: unread
        EXPECT_EQ(seen[8].second, 0x20);                            // sent
        EXPECT_EQ(seen[9].second, 0x10);                            // deleted
        if (round == 0) {
            before = seen;
        } else {
            EXPECT_EQ(seen, before);
        }
    }
}

// Every body form of the demo mailbox comes back byte for byte: text (6), style (32), document-edit
// data (42), the HTML alternate (70), the stored Internet headers (8014), the gzipped calendar data
// (1160), and an attachment's data and resource forks.
TEST(CoreMessages, EveryBodyFormReadsBackByteForByte) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    SendMailboxOpen(t, "");
    Content box;
    ASSERT_TRUE(ReadOpen(t, 68, 12, &box));
    auto open = [&](int16_t parent, int16_t index, Content* c) {
        tMGPMsg rec{};
        W16(rec, 0, uint16_t(parent));
        W16(rec, 2, uint16_t(index));
        t.Send(7, rec);
        return ReadOpen(t, 7, 4, c);
    };
    struct {
        int16_t row;
        int64_t store;
        std::vector<uint16_t> kinds;
        std::vector<uint16_t> fields;
    } cases[] = {
        {0, 302, {6}, {}},     {1, 303, {6, 32}, {}},   {2, 304, {6, 42}, {}},
        {3, 305, {6, 70}, {}}, {4, 306, {6}, {8014}},   {5, 307, {6}, {1160}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.store);
        Content m;
        ASSERT_TRUE(open(box.objId, c.row, &m));
        ASSERT_EQ(m.code, 0);
        for (uint16_t k : c.kinds) EXPECT_EQ(m.data[k], s.store.Data(c.store, k).value_or("<none>")) << k;
        for (uint16_t f : c.fields) {
            const TestField* got = Find(m.fields, f);
            ASSERT_NE(got, nullptr) << f;
            EXPECT_EQ(got->value, s.store.GetField(c.store, f, -1)->value) << f;
        }
    }
    // The gzipped calendar data is whole: Python unpacks it to the event with its repeat rule.
    Content cal;
    ASSERT_TRUE(open(box.objId, 5, &cal));
    const TestField* gz = Find(cal.fields, 1160);
    ASSERT_NE(gz, nullptr);
    std::string hex = CoreHex(reinterpret_cast<const uint8_t*>(gz->value.data()), gz->value.size());
    EXPECT_EQ(RunPython("-c " + Quote("import gzip,sys;print(gzip.decompress(bytes.fromhex(sys.argv[1])).decode().split('\\x01')[6])") + " " + hex),
              "SUMMARY:Design review");
    // The attachment of the report: data fork and resource fork.
    Content report, att;
    ASSERT_TRUE(open(box.objId, 6, &report));
    ASSERT_TRUE(open(report.objId, 0, &att));
    ASSERT_EQ(att.code, 0);
    EXPECT_EQ(att.data[12].size(), 3000u);
    EXPECT_EQ(att.data[12], s.store.Data(309, 12).value());
    // The resource fork comes as a range of data type 13 (from 10 to its end).
    tMGPMsg q{};
    W16(q, 0, uint16_t(att.objId));
    W16(q, 2, 1);
    uint64_t from = 10, to = 0;
    std::memcpy(q.b + 4, &from, 8);
    W16(q, 12, 13);
    std::memcpy(q.b + 14, &to, 8);
    W16(q, 22, 13);
    t.Send(66, q);
    std::string fork;
    for (;;) {
        tMGPMsg d{};
        ASSERT_TRUE(t.Expect(8, &d));
        if (R16(d, 2) == 24) break;
        ASSERT_EQ(R16(d, 2), 13);
        fork.append(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF);
    }
    tMGPMsg done{};
    ASSERT_TRUE(t.Expect(66, &done));
    EXPECT_EQ(fork, s.store.Data(309, 13).value().substr(10));
}

// Each search case lists exactly the items that an evaluation of the same terms in Python picks
// from the seed.
TEST(CoreSearchRequests, EachCaseMatchesAnIndependentEvaluation) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    const char* cases[] = {
        "all",
        "status:0xC0",                                   // UNSEEN FLAGGED
        "andop(not(status:0x80),not(status:0x40))",      // SEEN UNFLAGGED, as the client packs it
        "since:1767657599",                              // SINCE 5-Jan-2026 (+86399)
        "before:1767398400",                             // BEFORE 3-Jan-2026
        "on:1767484800",
        "sentsince:1767830400",
        "senton:1767225600",
        "sentbefore:1767225600",
        "subject:BUDGET",
        "body:budget",
        "from:carol",
        "to:demo",
        "cc:alice",
        "bcc:auditor",
        "header:1",                                      // HEADER X-Priority 1
        "header:q1@example.org",
        "or(from:bob,from:carol)",
        "not(subject:budget)",
        "larger:30",
        "smaller:20",
        "status:0x10",                                   // DELETED
        "and(from:carol,not(status:0x10))",              // FROM carol UNDELETED
        "and(or(not(from:bob),subject:plain),status:0x80)",
        "and(to:demo,and(since:1767312000,not(body:report)))",
        "or(cc:bob,or(bcc:auditor,header:priority))",
        "subject:no such words",
    };
    // One run of the evaluator for every case: a line of store numbers each.
    std::string args;
    for (const char* c : cases) args += " " + Quote(c);
    std::istringstream wants(RunPython(std::string(kSearchEval) + " " + kDemo + " " + std::to_string(kDemoMailbox) + args));
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        std::string want;  // the last line may be empty, and is then cut off with the line end
        std::getline(wants, want);
        std::string records = Start();
        ASSERT_TRUE(PackExpression(c, &records));
        SendMailboxOpen(t, records);
        Content view;
        ASSERT_TRUE(ReadOpen(t, 68, 12, &view));
        ASSERT_EQ(view.code, 0);
        std::string got;
        for (auto& r : view.rows) got += (got.empty() ? "" : " ") + std::to_string(ItemId(r));
        EXPECT_EQ(got, want);
        tMGPMsg close{};
        W16(close, 0, uint16_t(view.objId));
        t.Send(12, close);
        tMGPMsg r{};
        ASSERT_TRUE(t.Expect(12, &r));
    }
}

// The sent-date keys read the day a Date header names, whatever its time and zone (RFC 3501's
// SENTBEFORE, SENTON and SENTSINCE); without a header the date field's UTC day serves.
TEST(CoreSearchRequests, SentDatesAreTheHeadersOwnDay) {
    // 2027-01-07 is day 20825 since 1970.
    const int64_t jan7 = 20825;
    const struct {
        const char* header;
        int64_t day;
    } days[] = {
        {"Date: Thu, 07 Jan 2027 23:30:00 -0500\r\n", jan7},
        {"Subject: x\r\ndate:  7 jan 2027 00:10 +0900\r\n\r\n", jan7},
        {"Date:\r\n Thu, 7 Jan 27 12:00:00 GMT\r\nX: y\r\n", jan7},
        {"Date: 1 Jan 1970 00:00:00 +0000\r\n", 0},
        {"Date: 1 Jan 1904 00:00:00 +0000\r\n", -24107},
        {"Date: 29 Feb 2024 10:00 +0000\r\n", 19782},
        {"Subject: no date\r\n\r\nDate: 7 Jan 2027\r\n", -1},
        {"Date: yesterday\r\n", -1},
        {"", -1},
    };
    for (const auto& c : days) EXPECT_EQ(CoreHeaderDateDay(c.header), c.day) << c.header;

    auto matches = [](uint16_t key, uint32_t keyDate, const CoreSearchItem& item) {
        std::string records = Start() + Record(key, 14, BE32(keyDate));
        CoreSearch search;
        std::string why;
        EXPECT_TRUE(search.Parse(reinterpret_cast<const uint8_t*>(records.data()), records.size(), &why)) << why;
        return search.Matches(item);
    };
    const uint32_t midnight = uint32_t(jan7 * 86400);
    CoreSearchItem late;  // written 23:30 -0500 on the 7th: the 8th in UTC
    late.date = midnight + 86400 + 4 * 3600 + 1800;
    late.sentDay = CoreHeaderDateDay("Date: Thu, 07 Jan 2027 23:30:00 -0500\r\n");
    CoreSearchItem plain;  // no header: its date's UTC day
    plain.date = midnight + 3600;
    CoreSearchItem undated;
    const struct {
        uint16_t key;
        uint32_t date;
        bool late, plain, undated;
    } cases[] = {
        {1026, midnight, true, true, false},
        {1026, midnight + 86400, false, false, false},
        {1027, midnight + 86399, true, true, false},
        {1027, midnight + 86400 + 86399, false, false, false},
        {1025, midnight + 86400, true, true, false},
        {1025, midnight, false, false, false},
        // ON, the internal date's key, stays on the UTC day of the date.
        {1023, midnight + 86400, true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(c.key, c.date, late), c.late) << c.key << " " << c.date;
        EXPECT_EQ(matches(c.key, c.date, plain), c.plain) << c.key << " " << c.date;
        EXPECT_EQ(matches(c.key, c.date, undated), c.undated) << c.key << " " << c.date;
    }
}

// Malformed and over-long search requests are refused with 1019 and a log line; the connection
// goes on.
TEST(CoreSearchRequests, MalformedOrOverLongRequestsAreRefused) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    std::string overLong = Start();
    while (overLong.size() <= CoreSearch::kMaxBytes) overLong += Record(1020, 0, "x") + Record(1014, 122, "");
    overLong += Record(1020, 0, "y");
    struct {
        const char* name;
        std::string records;
        const char* logged;
    } cases[] = {
        {"OR without a right operand", Start() + Record(1019, 0, "bob") + Record(1014, 122, ""), "ends where a term"},
        {"NOT at the end", Start() + Record(1015, 122, ""), "ends where a term"},
        {"AND first", Start() + Record(1013, 122, "") + Record(1019, 0, "bob"), "where a term is due"},
        {"two operators", Start() + Record(1019, 0, "a") + Record(1014, 122, "") + Record(1013, 122, "") + Record(1019, 0, "b"), "where a term is due"},
        {"no start record", Record(1019, 0, "bob"), "does not start with record 1012"},
        {"start value 2", Record(1012, 7, std::string("\0\2", 2)), "1012 malformed"},
        {"unknown record", Start() + Record(1031, 14, BE32(1)), "1031 malformed"},
        {"date of 2 bytes", Start() + Record(1022, 14, "ab"), "1022 malformed"},
        {"string count past its record", Start() + Record(1019, 122, std::string("\x09" "bob", 4)), "1019 malformed"},
        {"over-long", overLong, "more than 1052"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.records.size() + 20 > kMGPMaxBody) {
            // Past what one message holds: the parser itself refuses it.
            CoreSearch search;
            std::string why;
            EXPECT_FALSE(search.Parse(reinterpret_cast<const uint8_t*>(c.records.data()), c.records.size(), &why));
            EXPECT_NE(why.find(c.logged), std::string::npos) << why;
            continue;
        }
        SendMailboxOpen(t, c.records);
        Content view;
        ASSERT_TRUE(ReadOpen(t, 68, 12, &view));
        EXPECT_EQ(view.code, 1019);
        EXPECT_TRUE(s.Logged(c.logged));
    }
    // The connection still serves a well-formed search.
    SendMailboxOpen(t, Start() + Record(1019, 0, "carol"));
    Content view;
    ASSERT_TRUE(ReadOpen(t, 68, 12, &view));
    EXPECT_EQ(view.code, 0);
    EXPECT_EQ(view.rows.size(), 3u);
}

// A move on one connection reaches a second connection that has both folders open: the source
// row is marked deleted, the target gets a new row with the item's id; a flag change shows on the
// item's row.
TEST(CoreListUpdates, MoveOnOneConnectionReachesAWatchingOne) {
    Server s;
    TestClient mover(s.server->Port()), watcher(s.server->Port());
    ASSERT_TRUE(LogIn(mover, "demo", "demo-pass"));
    ASSERT_TRUE(LogIn(watcher, "demo", "demo-pass"));
    Content wBox, wArchive, mBox, mArchive;
    SendMailboxOpen(watcher, "");
    ASSERT_TRUE(ReadOpen(watcher, 68, 12, &wBox));
    SendMailboxOpen(watcher, "");  // already open: answered with its ObjID
    tMGPMsg dup{};
    ASSERT_TRUE(watcher.Expect(62, &dup));
    EXPECT_EQ(int16_t(R16(dup, 4)), wBox.objId);
    auto openArchive = [](TestClient& t, Content* c) {
        std::string attrs = Record(1000, 7, std::string("\0\0", 2)) + Record(1001, 7, std::string("\xFF\xFF", 2)) +
                            Record(1003, 0, "Archive");
        tMGPMsg rec{};
        W16(rec, 0, uint16_t(attrs.size()));
        W16(rec, 2, 1);
        std::memcpy(rec.b + 4, attrs.data(), attrs.size());
        t.Send(68, rec);
        return ReadOpen(t, 68, 12, c);
    };
    ASSERT_TRUE(openArchive(watcher, &wArchive));
    ASSERT_EQ(wArchive.rows.size(), 2u);
    SendMailboxOpen(mover, "");
    ASSERT_TRUE(ReadOpen(mover, 68, 12, &mBox));
    ASSERT_TRUE(openArchive(mover, &mArchive));
    // Class 15: row 1 of the mailbox (item 303) into the archive.
    tMGPMsg mv{};
    W16(mv, 0, uint16_t(mBox.objId));
    W16(mv, 2, 1);
    W16(mv, 4, uint16_t(mArchive.objId));
    W16(mv, 6, 0xFFFF);
    W16(mv, 8, 1);
    mover.Send(15, mv);
    // The watcher: the source row 1 with the deleted bit, then the target's new row 2.
    std::map<int16_t, Row> boxRows, archiveRows;
    while (boxRows.empty() || archiveRows.empty()) {
        tMGPMsg d{};
        ASSERT_TRUE(watcher.Expect(8, &d));
        ASSERT_EQ(R16(d, 2), 44);
        int16_t obj = int16_t(R16(d, 0)), row = int16_t(R16(d, 4));
        Row r{row, {}};
        ASSERT_TRUE(TestClient::ParseRecords(std::string(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF), &r.fields));
        (obj == wBox.objId ? boxRows : archiveRows)[row] = r;
    }
    ASSERT_TRUE(boxRows.count(1));
    EXPECT_EQ(ItemId(boxRows[1]), 303u);
    EXPECT_TRUE(StatusWord(boxRows[1]) & 0x10);
    ASSERT_TRUE(archiveRows.count(2));
    EXPECT_EQ(ItemId(archiveRows[2]), 303u);
    EXPECT_EQ(StatusWord(archiveRows[2]), 0x40);
    EXPECT_EQ(s.store.GetObject(303)->parent, 320);
}

// Challenge logins: the answers are made by Python's hashlib (APOP: MD5 of the challenge and the
// password) and hmac (CRAM-MD5 and the FTP challenge: HMAC-MD5 keyed with the password); a wrong
// answer, a wrong password behind it or a missing challenge get 1003, a wrong user 1035.
TEST(CoreChallengeLogins, ApopCramMd5AndFtpMd5) {
    Server s;
    const std::string apopChallenge = "<1896.697170952@demo.example>";
    const std::string cramChallenge = "<20261212150000.4711@demo.example>";
    const std::string ftpChallenge = "<0001e240-000004d2>";
    // The answers, made in one Python run: APOP = MD5(challenge + password), CRAM-MD5 and the FTP
    // challenge = HMAC-MD5(password, challenge).
    const char* script =
        "import sys,hashlib,hmac\n"
        "a=sys.argv[1:]\n"
        "for i in range(0,len(a),3):\n"
        "  c,p=a[i+1].encode(),a[i+2].encode()\n"
        "  print(hashlib.md5(c+p).hexdigest() if a[i]=='apop' else hmac.new(p,c,hashlib.md5).hexdigest())\n";
    struct Want {
        const char* mode;
        std::string challenge, password;
    } made[] = {{"apop", apopChallenge, "demo-pass"}, {"cram", cramChallenge, "demo-pass"},
                {"cram", ftpChallenge, "Wonder1and"},  {"apop", apopChallenge, "demo-pas"},
                {"cram", apopChallenge, "demo-pass"},  {"apop", "", "demo-pass"}};
    std::string args;
    for (auto& m : made) args += std::string(" ") + m.mode + " " + Quote(m.challenge) + " " + Quote(m.password);
    std::istringstream out(RunPython("-c " + Quote(script) + args));
    std::vector<std::string> answers;
    for (std::string line; std::getline(out, line);) answers.push_back(line);
    ASSERT_EQ(answers.size(), 6u);
    std::string upper = answers[0];
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    struct {
        const char* name;
        std::string user, challenge, answer;
        uint16_t code;
    } cases[] = {
        {"APOP", "demo", apopChallenge, answers[0], 0},
        {"APOP upper-case hex", "demo", apopChallenge, upper, 0},
        {"CRAM-MD5 as the client sends it", "demo", cramChallenge, "demo " + answers[1], 0},
        {"FTP MD5", "alice", ftpChallenge, answers[2], 0},
        {"APOP wrong password", "demo", apopChallenge, answers[3], 1003},
        {"CRAM-MD5 other challenge", "demo", cramChallenge, answers[4], 1003},
        {"answer cut short", "demo", apopChallenge, answers[0].substr(0, 31), 1003},
        {"no challenge", "demo", "", answers[5], 1003},
        {"unknown user", "nobody", apopChallenge, answers[0], 1035},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.answer.find("Traceback"), std::string::npos) << c.answer;
        TestClient t(s.server->Port());
        ASSERT_TRUE(Connect(t));
        if (!c.challenge.empty()) t.SendField(-6, 1001, 122, c.challenge);
        t.SendField(-6, 1002, 122, c.answer);
        tMGPMsg r{};
        ASSERT_TRUE(t.Login(c.user, "", 1, 5, &r));
        EXPECT_EQ(R16(r, 0), c.code);
    }
    EXPECT_TRUE(s.Logged("wrong challenge answer"));
}

// The generated mailbox: N messages in one folder, listed in order with rising ids.
TEST(CoreStoreSeed, GeneratedMailboxAndDemoAliases) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", kDemo, &err)) << err;
    std::optional<int64_t> folder = s.GenerateMailbox("demo", 250);
    ASSERT_TRUE(folder);
    std::vector<CoreObject> kids = s.Children(*folder);
    ASSERT_EQ(kids.size(), 250u);
    for (size_t i = 1; i < kids.size(); i++) EXPECT_GT(kids[i].id, kids[i - 1].id);
    EXPECT_EQ(kids[249].name, "Generated message 250");
    EXPECT_EQ(s.Status(kids[0].id), 0x80);
    EXPECT_FALSE(s.GenerateMailbox("nobody", 1));
    EXPECT_EQ(s.AliasOwner("D.Emo"), "demo");
    EXPECT_EQ(s.AliasOwner("david"), "dave");
    EXPECT_EQ(s.AliasOwner("nobody"), "");
    EXPECT_EQ(s.Data(351, 12).value_or("x").size(), 0u);
    // The 20 MiB file is made when read: the pattern of offsets modulo 251, whole; a copy has it
    // too, and a write replaces it.
    std::string big = s.Data(354, 12).value_or("");
    ASSERT_EQ(big.size(), 20u << 20);
    EXPECT_EQ(uint8_t(big[20971519]), 20971519 % 251);
    std::optional<int64_t> copy = s.CopyObject(354, 350);
    ASSERT_TRUE(copy);
    EXPECT_EQ(s.Data(*copy, 12), big);
    ASSERT_TRUE(s.PutData(354, 12, "new"));
    EXPECT_EQ(s.Data(354, 12), "new");
    EXPECT_EQ(s.Data(*copy, 12)->size(), 20u << 20);
}

namespace {

// Reads an open answer of the class (type at 2, ObjID at 4) and its rows up to the end of data.
bool ReadRows(TestClient& t, int cls, uint16_t* code, std::vector<Row>* rows, int* answerKind = nullptr) {
    Content c;
    if (!ReadOpen(t, cls, cls == 30 ? 2 : 4, &c)) return false;
    *code = c.code;
    *rows = c.rows;
    if (answerKind) *answerKind = c.answerKind;
    return true;
}

std::string TextOf(const Row& r, uint16_t id) {
    const TestField* f = Find(r.fields, id);
    return f && f->kind == 0 && !f->value.empty() ? f->value.substr(1, uint8_t(f->value[0])) : "<missing>";
}

}  // namespace

// The directory search: users whose name or alias holds the key, in name order, each row with
// "name,site", the organizational unit and the client id; an empty key lists every user.
TEST(CoreDirectory, SearchRowsByNameAndAlias) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    struct {
        std::string key;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"alice,Demo Site", "bob,Demo Site", "carol,Demo Site", "dave,Demo Site", "demo,Demo Site", "zaruvevu,Demo Site"}},
        {"DEM", {"demo,Demo Site"}},  // without regard to case
        {"david", {"dave,Demo Site"}},         // by alias
        {"wonder", {"alice,Demo Site"}},       // alias alice.wonder
        {"nobody here", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.key);
        tMGPMsg rec{};
        W16(rec, 0, 0xFFFF);
        rec.b[7] = 14;
        rec.b[10] = uint8_t(c.key.size());
        std::memcpy(rec.b + 11, c.key.data(), c.key.size());
        t.Send(30, rec);
        uint16_t code = 0;
        std::vector<Row> rows;
        int kind = -1;
        ASSERT_TRUE(ReadRows(t, 30, &code, &rows, &kind));
        ASSERT_EQ(code, 0);
        // Matches come as a list (kind 2); no match gives an answer without one (kind 0).
        EXPECT_EQ(kind, c.names.empty() ? 0 : 2);
        std::vector<std::string> names;
        for (auto& r : rows) names.push_back(TextOf(r, 8010));
        EXPECT_EQ(names, c.names);
        if (c.key == "DEM" && rows.size() == 1) {
            EXPECT_EQ(TextOf(rows[0], 5004), "Demonstrations");
            EXPECT_EQ(U32(Find(rows[0].fields, 7006)->value), 1004u);
            EXPECT_EQ(rows[0].uid, 1004u);  // the item header's unique id is the client id
        }
        // Every entry's header carries its client id, distinct between users.
        std::set<uint32_t> uids;
        for (auto& r : rows) {
            const TestField* cid = Find(r.fields, 7006);
            ASSERT_NE(cid, nullptr);
            EXPECT_EQ(r.uid, U32(cid->value));
            EXPECT_EQ(r.classWord & 0x100, 0x100);  // long-form headers
            uids.insert(r.uid);
        }
        EXPECT_EQ(uids.size(), rows.size());
    }
    // The long form: the key as attribute 1000 after '@'.
    std::string attrs = Record(1006, 14, BE32(14)) + Record(1000, 0, "caro");
    tMGPMsg rec{};
    W16(rec, 0, 0xFFFF);
    rec.b[7] = '@';
    rec.b[10] = uint8_t(attrs.size());
    std::memcpy(rec.b + 11, attrs.data(), attrs.size());
    t.Send(30, rec);
    uint16_t code = 0;
    std::vector<Row> rows;
    ASSERT_TRUE(ReadRows(t, 30, &code, &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(TextOf(rows[0], 8010), "carol,Demo Site");
    EXPECT_EQ(StatusWord(rows[0]), 0);
    EXPECT_EQ(uint8_t(Find(rows[0].fields, 2)->value[1]), 1);  // an administrator
    EXPECT_EQ((rows[0].status >> 8) & 0xFF, 1u);                // user class 1 in the status word
    EXPECT_EQ(rows[0].classWord & 0xFF, 1);
}

// The user-information object by name, alias or client id: fields 1201, 1205-1207, 1224, 1272;
// a user without one is refused with 1005.
TEST(CoreDirectory, UserInfoByNameAliasOrClientId) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "alice", "Wonder1and"));
    struct {
        const char* name;
        uint32_t cid;
        uint16_t code;
    } cases[] = {{"demo", 0, 0}, {"postmaster", 0, 0}, {"", 1004, 0}, {"alice", 0, 1005}, {"", 777, 1005}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.cid));
        tMGPMsg rec{};
        rec.b[0] = 21;
        W16(rec, 2, 0xFFFF);
        W16(rec, 4, 0xFFFF);
        W32(rec, 8, c.cid);
        rec.b[12] = uint8_t(std::strlen(c.name));
        std::memcpy(rec.b + 13, c.name, std::strlen(c.name));
        t.Send(64, rec);
        Content info;
        ASSERT_TRUE(ReadOpen(t, 7, 4, &info));
        ASSERT_EQ(info.code, c.code);
        if (c.code) continue;
        std::map<uint16_t, std::string> got;
        for (auto& f : info.fields)
            if (f.index == 0 && f.kind == 0) got[f.id] = f.value.substr(1);
        EXPECT_EQ(got, (std::map<uint16_t, std::string>{{1201, "demo-uid"}, {1205, "1 Demo Street"}, {1206, "+49 30 1234567"},
                                                       {1207, "+49 30 1234568"}, {1224, "The demo user"}, {1272, "CUST-0042"}}));
    }
}

// The access-control list of the demo mailbox: one row per user (type 29) with the rights (8029).
TEST(CoreDirectory, AccessListRows) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    Content desk;
    tMGPMsg open{};
    W16(open, 2, 0xFFFF);
    t.Send(7, open);
    ASSERT_TRUE(ReadOpen(t, 7, 4, &desk));
    // Row of the mailbox on the desktop, then class 55 {desktop, row}.
    int16_t row = -1;
    for (auto& r : desk.rows)
        if (ItemId(r) == 301) row = r.row;
    ASSERT_GE(row, 0);
    tMGPMsg acl{};
    W16(acl, 0, uint16_t(desk.objId));
    W16(acl, 2, uint16_t(row));
    t.Send(55, acl);
    Content list;
    ASSERT_TRUE(ReadOpen(t, 7, 4, &list));
    ASSERT_EQ(list.code, 0);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (auto& r : list.rows) {
        EXPECT_EQ(uint8_t(Find(r.fields, 2)->value[0]), 29);
        got.emplace_back(TextOf(r, 8010), U32(Find(r.fields, 8029)->value));
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"alice", 3}, {"bob", 1}, {"demo", 0xFFFF}}));
    // Set rights: entry 1 (bob) gets 7; an entry past the list is refused with 1005.
    auto setRights = [&](int16_t index, uint32_t rights) {
        tMGPMsg u{};
        W16(u, 0, uint16_t(list.objId));
        W16(u, 2, 29);
        W16(u, 4, uint16_t(index));
        u.b[6] = uint8_t(rights >> 24), u.b[7] = uint8_t(rights >> 16), u.b[8] = uint8_t(rights >> 8), u.b[9] = uint8_t(rights);
        t.Send(9, u);
    };
    setRights(1, 7);
    setRights(3, 7);
    tMGPMsg refused{};
    ASSERT_TRUE(t.Expect(9, &refused));  // the first update is stored without an answer
    EXPECT_EQ(R16(refused, 0), 1005);
    EXPECT_EQ(s.store.Rights(301), (std::vector<std::pair<std::string, uint32_t>>{{"alice", 3}, {"bob", 7}, {"demo", 0xFFFF}}));
}

// Flag changes (list information of data type 1 with the flagged bit) and reading (an open clears
// the unread bit, unless a path open asks to leave it) reach a watching connection as row updates
// and stay in the store.
TEST(CoreListUpdates, FlagAndReadChangesReachAWatchingOne) {
    Server s;
    TestClient actor(s.server->Port()), watcher(s.server->Port());
    ASSERT_TRUE(LogIn(actor, "demo", "demo-pass"));
    ASSERT_TRUE(LogIn(watcher, "demo", "demo-pass"));
    Content aBox, wBox;
    SendMailboxOpen(actor, "");
    ASSERT_TRUE(ReadOpen(actor, 68, 12, &aBox));
    SendMailboxOpen(watcher, "");
    ASSERT_TRUE(ReadOpen(watcher, 68, 12, &wBox));
    auto nextUpdate = [&](Row* r) {
        tMGPMsg d{};
        if (!watcher.Expect(8, &d) || R16(d, 2) != 44 || int16_t(R16(d, 0)) != wBox.objId) return false;
        r->row = int16_t(R16(d, 4));
        r->fields.clear();
        return TestClient::ParseRecords(std::string(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF), &r->fields);
    };
    // Flag row 0 (302, unread): the type block copy with 0x40 added.
    tMGPMsg f{};
    W16(f, 0, uint16_t(aBox.objId));
    W16(f, 2, 1);
    W16(f, 4, 0);
    const std::string& block = Find(aBox.rows[0].fields, 2)->value;
    std::memcpy(f.b + 6, block.data(), 16);
    f.b[13] = uint8_t(f.b[13] | 0x40);
    actor.Send(9, f);
    Row r{};
    ASSERT_TRUE(nextUpdate(&r));
    EXPECT_EQ(r.row, 0);
    EXPECT_EQ(ItemId(r), 302u);
    EXPECT_EQ(StatusWord(r), 0xC0);
    EXPECT_EQ(s.store.Status(302), 0xC0);
    // A path open that leaves the unread state (option word 1010 with 0x8000) changes nothing; a
    // class-7 open reads the message.
    std::string attrs = Record(1000, 7, std::string("\0\0", 2)) + Record(1001, 7, std::string("\xFF\xFF", 2)) +
                        Record(1010, 7, std::string("\x80\x00", 2)) + Record(1003, 0, "Mailbox") + Record(1003, 0, "Plain text");
    tMGPMsg p{};
    W16(p, 0, uint16_t(attrs.size()));
    W16(p, 2, 1);
    std::memcpy(p.b + 4, attrs.data(), attrs.size());
    actor.Send(68, p);
    Content peek;
    ASSERT_TRUE(ReadOpen(actor, 68, 12, &peek));
    ASSERT_EQ(peek.code, 0);
    EXPECT_EQ(s.store.Status(302), 0xC0);
    tMGPMsg o{};
    W16(o, 0, uint16_t(aBox.objId));
    W16(o, 2, 0);
    actor.Send(7, o);
    Content read;
    ASSERT_TRUE(ReadOpen(actor, 7, 4, &read));
    ASSERT_TRUE(nextUpdate(&r));
    EXPECT_EQ(r.row, 0);
    EXPECT_EQ(StatusWord(r), 0x40);
    EXPECT_EQ(s.store.Status(302), 0x40);
    // Unflag it again: only the flagged bit is taken from the record (its unread bit is ignored).
    f.b[13] = 0x80;
    actor.Send(9, f);
    ASSERT_TRUE(nextUpdate(&r));
    EXPECT_EQ(StatusWord(r), 0);
    EXPECT_EQ(s.store.Status(302), 0);
}

namespace {

// Class 21 in the open folder: {option, folder ObjID, Index, ..., caller's value at 64, name at 128};
// the reply's held size (64-bit at 6) and the new ObjID, after the object's data.
bool NewUpload(TestClient& t, int16_t folder, uint16_t option, uint16_t value, const std::string& name, uint16_t* code,
               int16_t* objId, uint64_t* held) {
    tMGPMsg rec{};
    W16(rec, 0, option);
    W16(rec, 2, uint16_t(folder));
    W16(rec, 4, 0xFFFF);
    W16(rec, 64, value);
    rec.b[128] = uint8_t(name.size());
    std::memcpy(rec.b + 129, name.data(), name.size());
    t.Send(21, rec);
    tMGPMsg r{};
    if (!t.Expect(21, &r)) return false;
    *code = R16(r, 0);
    if (*code) return true;
    EXPECT_EQ(R16(r, 4), 12);  // the fork whose held bytes follow
    *objId = int16_t(R16(r, 2));
    std::memcpy(held, r.b + 6, 8);
    for (tMGPMsg d{}; t.Expect(8, &d);)
        if (R16(d, 2) == 24) return true;
    return false;
}

void UploadChunk(TestClient& t, int16_t objId, const std::string& bytes, bool last) {
    tMGPMsg c{};
    W16(c, 0, uint16_t(objId));
    W16(c, 2, 12);
    W16(c, 6, uint16_t(bytes.size() | (last ? 0x8000 : 0)));
    std::memcpy(c.b + 8, bytes.data(), bytes.size());
    t.Send(10, c);
}

}  // namespace

// An upload that replaces a file goes into the same entry and leaves its old data whole until the
// new data is stored (a client that vanishes first changes nothing); an upload that continues the
// file is told the size held and is stored after it; names of 64 characters or more are refused.
TEST(CoreUploads, ReplaceKeepsOldDataUntilStoredAndRestartContinues) {
    Server s;
    const std::string old = s.store.Data(352, 12).value();
    ASSERT_EQ(old, "Files of the demo site.\r\n");
    auto openFtp = [&](TestClient& t, Content* c) {
        std::string attrs = Record(1000, 7, std::string("\0\0", 2)) + Record(1001, 7, std::string("\xFF\xFF", 2)) +
                            Record(1003, 0, "FTP");
        tMGPMsg rec{};
        W16(rec, 0, uint16_t(attrs.size()));
        W16(rec, 2, 1);
        std::memcpy(rec.b + 4, attrs.data(), attrs.size());
        t.Send(68, rec);
        return ReadOpen(t, 68, 12, c);
    };
    uint16_t code = 0;
    int16_t file = 0;
    uint64_t held = 99;
    {
        // Replace, then vanish mid-upload: the old data stays.
        TestClient t(s.server->Port());
        ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
        Content ftp;
        ASSERT_TRUE(openFtp(t, &ftp));
        ASSERT_TRUE(NewUpload(t, ftp.objId, 1, 0, "readme.txt", &code, &file, &held));
        ASSERT_EQ(code, 0);
        EXPECT_EQ(held, 0u);
        UploadChunk(t, file, "half of a new", false);
        tMGPMsg q{};  // a round trip: the chunk has been taken
        W16(q, 2, 352);
        t.Send(25, q);
        tMGPMsg r{};
        ASSERT_TRUE(t.Expect(25, &r));
        EXPECT_EQ(s.store.Data(352, 12), old);
    }
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    Content ftp;
    ASSERT_TRUE(openFtp(t, &ftp));
    EXPECT_EQ(s.store.Data(352, 12), old);
    EXPECT_EQ(s.store.Children(350).size(), 4u);  // no entry came or went
    // Continue: the held size comes back, the upload is stored after it, in the same entry.
    ASSERT_TRUE(NewUpload(t, ftp.objId, 1, 1, "README.TXT", &code, &file, &held));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(held, old.size());
    UploadChunk(t, file, "More lines.\r\n", true);
    tMGPMsg q{};
    W16(q, 2, 352);
    t.Send(25, q);
    tMGPMsg r{};
    ASSERT_TRUE(t.Expect(25, &r));
    EXPECT_EQ(s.store.Data(352, 12), old + "More lines.\r\n");
    // Replace for real: the same entry holds the new data.
    ASSERT_TRUE(NewUpload(t, ftp.objId, 1, 0, "readme.txt", &code, &file, &held));
    UploadChunk(t, file, "new", true);
    t.Send(25, q);
    ASSERT_TRUE(t.Expect(25, &r));
    EXPECT_EQ(s.store.Data(352, 12), "new");
    EXPECT_EQ(s.store.Children(350).size(), 4u);
    // Names: 63 characters are taken, 64 refused with 1019 and a log line.
    ASSERT_TRUE(NewUpload(t, ftp.objId, 0, 0, std::string(63, 'n'), &code, &file, &held));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(NewUpload(t, ftp.objId, 0, 0, std::string(64, 'n'), &code, &file, &held));
    EXPECT_EQ(code, 1019);
    EXPECT_TRUE(s.Logged("a name of 64 characters"));
}

// The disk use in the system profile (7009, kilobytes) is what the user's tree holds now, beside
// the quota (7010); the home page is typed folder 15.
TEST(CoreFiles, DiskUseInTheProfileAndTheHomePageFolder) {
    Server s;
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    uint64_t bytes = 0;
    std::vector<int64_t> todo = {300};
    while (!todo.empty()) {
        int64_t id = todo.back();
        todo.pop_back();
        for (uint16_t kind : {6, 12, 13, 32, 42, 70}) bytes += s.store.Data(id, kind).value_or("").size();
        for (const CoreObject& c : s.store.Children(id)) todo.push_back(c.id);
    }
    EXPECT_GT(bytes, 21u << 20);  // the 20 MiB and 1 MiB files among them
    const TestField* use = Find(t.profile, 7009);
    const TestField* quota = Find(t.profile, 7010);
    ASSERT_NE(use, nullptr);
    ASSERT_NE(quota, nullptr);
    EXPECT_EQ(U32(use->value), (bytes + 1023) / 1024);
    EXPECT_EQ(U32(quota->value), 1000000u);
    tMGPMsg o{};
    W16(o, 0, 1);
    W16(o, 2, 15);
    t.Send(7, o);
    Content home;
    ASSERT_TRUE(ReadOpen(t, 7, 4, &home));
    ASSERT_EQ(home.code, 0);
    ASSERT_EQ(home.rows.size(), 1u);
    EXPECT_EQ(TextOf(home.rows[0], 8010), "index.html");
}

// A child is found by its name among its folder's entries: by the exact name before any entry whose
// name differs only in case (in folder order among those), and by any case where case is ignored;
// a name that is only in another folder is not found.
TEST(CoreStoreNames, AChildIsFoundByItsExactNameBeforeOnesOfAnotherCase) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", kDemo, &err)) << err;
    std::vector<int64_t> ids;
    for (const char* name : {"Report.TXT", "report.txt", "REPORT.txt", "notes"}) {
        CoreNewItem item;
        item.name = name;
        std::optional<std::vector<int64_t>> id = s.FileItem(item, {kDemoMailbox});
        ASSERT_TRUE(id && id->size() == 1) << name;
        ids.push_back(id->front());
    }
    struct Case {
        const char* name;
        int exact, anyCase;  // the entry (0-3) found, -1: none
    };
    const Case cases[] = {
        {"report.txt", 1, 0}, {"REPORT.txt", 2, 0}, {"Report.TXT", 0, 0},
        {"rEPORT.TXT", -1, 0}, {"report", -1, -1}, {"NOTES", -1, 3}, {"notes", 3, 3},
    };
    auto which = [&](std::optional<int64_t> id) {
        if (!id) return -1;
        auto at = std::find(ids.begin(), ids.end(), *id);
        return at == ids.end() ? -2 : int(at - ids.begin());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(which(s.FindChildByName(kDemoMailbox, c.name)), c.exact);
        EXPECT_EQ(which(s.FindChildByNameNoCase(kDemoMailbox, c.name)), c.anyCase);
    }
    std::optional<CoreUser> alice = s.FindUser("alice");
    ASSERT_TRUE(alice);
    EXPECT_FALSE(s.FindChildByName(alice->desktop, "report.txt"));
}

// The seed's DKIM key item reads back as an RSA private key that the openssl command takes.
TEST(CoreStoreSeed, DkimKeyItemHoldsAnRsaPrivateKey) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", kDemo, &err)) << err;
    // One key per site: the demo domain's and the second site's.
    for (const char* name : {"demo-demo.example.dkim", "far-far.example.dkim"}) {
        SCOPED_TRACE(name);
        std::optional<int64_t> item = s.FindChildByName(129, name);
        ASSERT_TRUE(item);
        std::string pem = s.Data(*item, 6).value_or("");
        ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
        zrtest::TempDir dir("coresrv-dkim");
        std::string path = dir.path() + "/key.pem";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(pem.data(), 1, pem.size(), f);
        std::fclose(f);
        std::string out;
        FILE* p = popen(("openssl pkey -in " + path + " -noout -text 2>&1 | head -1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        EXPECT_NE(out.find("Private-Key: (2048 bit"), std::string::npos) << out;
    }
}

// S/MIME certificates from the seed's test authority: each document holds the certificate and its
// key, names the authority, and verifies for S/MIME signing with the address as its email name.
TEST(CoreStoreSeed, SmimeCertificatesFromTheTestAuthority) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", kDemo, &err)) << err;
    zrtest::TempDir dir("coresrv-smime");
    auto write = [&](const std::string& file, const std::string& text) {
        FILE* f = std::fopen((dir.path() + "/" + file).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    auto run = [&](const std::string& cmd) {
        std::string out;
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        char buf[512];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        if (p) pclose(p);
        return out;
    };
    std::optional<int64_t> ca = s.FindChildByName(129, "ca.server");
    ASSERT_TRUE(ca);
    write("ca.pem", s.Data(*ca, 6).value_or(""));
    for (const char* address : {"demo@demo.example", "alice@demo.example"}) {
        SCOPED_TRACE(address);
        std::optional<int64_t> item = s.FindChildByName(129, std::string("smime.") + address);
        ASSERT_TRUE(item);
        std::string pem = s.Data(*item, 6).value_or("");
        EXPECT_NE(pem.find("PRIVATE KEY-----"), std::string::npos);
        EXPECT_NE(pem.find("CACertificate: ca.server\n"), std::string::npos);
        write("cert.pem", pem);
        EXPECT_NE(run("openssl verify -purpose smimesign -CAfile " + dir.path() + "/ca.pem " + dir.path() + "/cert.pem")
                      .find("cert.pem: OK"),
                  std::string::npos);
        EXPECT_NE(run("openssl x509 -noout -ext subjectAltName -in " + dir.path() + "/cert.pem").find(std::string("email:") + address),
                  std::string::npos);
    }
}

namespace {

// The desktop rows of the login: class 7 on the own object.
std::vector<std::string> DesktopNames(TestClient& t) {
    tMGPMsg open{};
    W16(open, 2, 0xFFFF);
    t.Send(7, open);
    Content desk;
    std::vector<std::string> names;
    if (!ReadOpen(t, 7, 4, &desk) || desk.code != 0) return {"<open failed>"};
    for (auto& r : desk.rows) names.push_back(TextOf(r, 8010));
    return names;
}

uint16_t LoginCode(Server& s, const std::string& user, const std::string& pw) {
    TestClient t(s.server->Port());
    tMGPMsg r{};
    if (!Connect(t) || !t.Login(user, pw, 0, 5, &r)) return 0xFFFF;
    return R16(r, 0);
}

}  // namespace

// A login without user id and password is a guest's: it gets the public account's desktop, and
// nothing else of the store; the public account takes no login by name.
TEST(CoreGuestLogins, GuestGetsThePublicDesktopOnly) {
    Server s;
    TestClient t(s.server->Port());
    tMGPMsg r{};
    ASSERT_TRUE(Connect(t));
    ASSERT_TRUE(t.Login("", "", 0, 5, &r));
    ASSERT_EQ(R16(r, 0), 0);
    EXPECT_EQ(DesktopNames(t), std::vector<std::string>{"FTP"});
    EXPECT_TRUE(s.Logged("guest login as public"));
    EXPECT_EQ(LoginCode(s, "public", "Public-Only-7"), 1035);
    EXPECT_TRUE(s.Logged("the public account takes guest logins only"));
}

// Which refusal a login gets: 1030 for a guest where no public account is named, 1053 for every
// login while logons are closed; reopened, the same logins go through.
TEST(CoreGuestLogins, RefusalsWithoutAPublicAccountAndWhileLogonsAreClosed) {
    Server s;
    struct Case {
        const char* name;
        const char* guest;   // the store's public account
        const char* logons;  // open or closed
        std::string user, password;
        uint16_t code;
    } cases[] = {
        {"guest allowed", "public", "open", "", "", 0},
        {"named user", "public", "open", "demo", "demo-pass", 0},
        {"guest without a public account", "", "open", "", "", 1030},
        {"named user without a public account", "", "open", "demo", "demo-pass", 0},
        {"user id without password is no guest", "", "open", "demo", "", 1035},
        {"public account named but missing", "nobody", "open", "", "", 1030},
        {"guest while closed", "public", "closed", "", "", 1053},
        {"named user while closed", "public", "closed", "demo", "demo-pass", 1053},
        {"wrong password while closed", "public", "closed", "demo", "nope", 1053},
        {"reopened", "public", "open", "demo", "demo-pass", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.store.SetSetting("guest", c.guest));
        ASSERT_TRUE(s.store.SetSetting("logons", c.logons));
        EXPECT_EQ(LoginCode(s, c.user, c.password), c.code);
    }
    EXPECT_TRUE(s.Logged("guest logins are not allowed, code 1030"));
    EXPECT_TRUE(s.Logged("the store is not accepting logons, code 1053"));
}

// One account's logons closed by the seed directive: that account is refused with 1053 whatever
// password it gives (and whichever case its name is given in); the others log in; reopened, it
// logs in again.
TEST(CoreGuestLogins, OneAccountClosedAloneIsRefused) {
    Server s;
    std::string err;
    ASSERT_TRUE(s.store.Seed("logons closed Demo\n", &err)) << err;
    struct Case {
        const char* user;
        const char* password;
        uint16_t code;
    } cases[] = {
        {"demo", "demo-pass", 1053},
        {"DEMO", "demo-pass", 1053},
        {"demo", "wrong", 1053},
        {"dave", "Dave-Pass-9", 0},
        {"alice", "Wonder1and", 0},
    };
    for (auto& c : cases) EXPECT_EQ(LoginCode(s, c.user, c.password), c.code) << c.user << " " << c.password;
    EXPECT_TRUE(s.Logged("the account is not accepting logons, code 1053"));
    ASSERT_TRUE(s.store.Seed("logons open demo\n", &err)) << err;
    EXPECT_EQ(LoginCode(s, "demo", "demo-pass"), 0);
    // A malformed directive is refused with its usage.
    EXPECT_FALSE(s.store.Seed("logons shut demo\n", &err));
    EXPECT_NE(err.find("logons open|closed [user]"), std::string::npos) << err;
}

// The seed's dir sync item holds the directory as sync lines: the site with its mail domain, then
// each user (not the public account) with the aliases, the site and the client id.
TEST(CoreStoreSeed, DirSyncItemListsUsersWithTheirAliases) {
    Server s;
    std::optional<std::string> body = s.store.Data(131, 6);
    ASSERT_TRUE(body.has_value());
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t cr; (cr = body->find('\r', at)) != std::string::npos; at = cr + 2) {
        ASSERT_EQ(body->compare(cr, 2, "\r\n"), 0);
        lines.push_back(body->substr(at, cr - at));
    }
    EXPECT_EQ(at, body->size()) << "text after the last line end";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "G\tDemo Site\tdemo.example",
                         "A\talice\talice.wonder\tDemo Site\t1001\t1",
                         "M\t127.0.0.1:2110\talice.ext\tExt-Pass-1\talice@example.net\t0\t0\t0",
                         "A\tbob\t\tDemo Site\t1002\t1",
                         "M\t127.0.0.1:2111\tbob.pop\tBob-Pop-1\tbob@pop.example.net\t0\t0\t0",
                         "M\t127.0.0.1:2144\tbob.imap\tBob-Imap-2\tbob@imap.example.net\t1\t0\t1",
                         "M\t!127.0.0.1:2081/clips/today.html\tbob.web\t\tbob@web.example.net\t2\t0\t0",
                         "A\tcarol\t\tDemo Site\t1003\t1",
                         "A\tdave\tdavid\tDemo Site\t1005\t1",
                         "A\tdemo\td.emo,postmaster\tDemo Site\t1004\t1",
                         "M\t127.0.0.1:1110\talice\tWonder1and\talice@demo.example\t0\t0\t0",
                         "M\t127.0.0.1:1143/Projects\talice\tWonder1and\talice.wonder@demo.example\t1\t0\t1",
                         "A\tzaruvevu\t\tDemo Site\t9000\t1",
                         "O\tFar Site\tfar.example",
                         "R\terin\te.rin\tFar Site\t\t2001\t1",
                         "C\tSales\tsales\tDemo Site\t3001",
                         "*1999",
                     }));
    // A name with a tab cannot split its line into more fields; an over-long alias list keeps
    // whole aliases within its 199 characters.
    CoreStore t;
    std::string err;
    std::string many;
    for (int i = 0; i < 30; i++) many += "alias x a-rather-long-alias-" + std::to_string(i) + "\n";
    ASSERT_TRUE(t.Open(":memory:", "", &err)) << err;
    ASSERT_TRUE(t.Seed("site 1 Tab\tSite\nuser x pw 1\nobject 1 0 DESKTOP D\nobject 2 1 DIRSYNC S\n" + many +
                           "dirsync 2 example.org\n",
                       &err))
        << err;
    std::string text = t.Data(2, 6).value_or("");
    const std::string site = "G\tTab Site\texample.org\r\n";
    ASSERT_EQ(text.substr(0, site.size()), site);
    std::string a = text.substr(site.size());
    ASSERT_EQ(a.substr(0, 4), "A\tx\t");
    std::string list = a.substr(4, a.find('\t', 4) - 4);
    EXPECT_LE(list.size(), 199u);
    EXPECT_GT(list.size(), 150u);
    EXPECT_NE(list.back(), ',');
    for (size_t from = 0; from < list.size();) {  // every entry whole
        size_t comma = std::min(list.find(',', from), list.size());
        std::string one = list.substr(from, comma - from);
        EXPECT_EQ(one.rfind("a-rather-long-alias-", 0), 0u) << one;
        EXPECT_LE(one.size(), 22u) << one;
        EXPECT_GE(one.size(), 21u) << one;
        from = comma + 1;
    }
}

// An unread update (data type 15 with a state word) reaches a watching connection and the store;
// a connection's own deletes answer the entry's index and leave the other rows' numbers as they
// were (the client keeps the deleted row, marked), so a later index still names the same entry.
TEST(CoreListUpdates, UnreadUpdatesAndOwnDeletesKeepRowNumbers) {
    Server s;
    TestClient actor(s.server->Port()), watcher(s.server->Port());
    ASSERT_TRUE(LogIn(actor, "demo", "demo-pass"));
    ASSERT_TRUE(LogIn(watcher, "demo", "demo-pass"));
    Content aBox, wBox;
    SendMailboxOpen(actor, "");
    ASSERT_TRUE(ReadOpen(actor, 68, 12, &aBox));
    SendMailboxOpen(watcher, "");
    ASSERT_TRUE(ReadOpen(watcher, 68, 12, &wBox));
    ASSERT_GE(aBox.rows.size(), 4u);
    std::vector<uint32_t> ids;
    for (const Row& r : aBox.rows) ids.push_back(ItemId(r));
    auto nextUpdate = [&](Row* r) {
        tMGPMsg d{};
        if (!watcher.Expect(8, &d) || R16(d, 2) != 44 || int16_t(R16(d, 0)) != wBox.objId) return false;
        r->row = int16_t(R16(d, 4));
        r->fields.clear();
        return TestClient::ParseRecords(std::string(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF), &r->fields);
    };
    // Row 1 is read; the state word comes in the client's byte order, so either byte counts.
    ASSERT_EQ(s.store.Status(ids[1]) & 0x80, 0);
    const uint16_t before = s.store.Status(ids[1]);
    struct Case {
        uint8_t b0, b1;
        uint16_t unread;
    } cases[] = {{1, 0, 0x80}, {0, 0, 0}, {0, 1, 0x80}, {0, 0, 0}};
    for (const Case& c : cases) {
        tMGPMsg u{};
        W16(u, 0, uint16_t(aBox.objId));
        W16(u, 2, 15);
        W16(u, 4, 1);
        u.b[6] = c.b0;
        u.b[7] = c.b1;
        actor.Send(9, u);
        Row r{};
        ASSERT_TRUE(nextUpdate(&r)) << int(c.b0) << int(c.b1);
        EXPECT_EQ(r.row, 1);
        EXPECT_EQ(StatusWord(r), uint16_t((before & ~0x80) | c.unread));
        EXPECT_EQ(s.store.Status(ids[1]), uint16_t((before & ~0x80) | c.unread));
    }
    // Own deletes: row 0, then row 2 as the listing numbered it before.
    for (int16_t row : {0, 2}) {
        tMGPMsg d{};
        W16(d, 0, uint16_t(aBox.objId));
        W16(d, 2, uint16_t(row));
        W16(d, 4, 7);
        actor.Send(11, d);
        tMGPMsg r{};
        ASSERT_TRUE(actor.Expect(11, &r));
        EXPECT_EQ(R16(r, 0), 0);
        EXPECT_EQ(int16_t(R16(r, 2)), aBox.objId);
        EXPECT_EQ(int16_t(R16(r, 4)), row);
    }
    EXPECT_FALSE(s.store.GetObject(ids[0]).has_value());
    EXPECT_TRUE(s.store.GetObject(ids[1]).has_value());
    EXPECT_FALSE(s.store.GetObject(ids[2]).has_value());
    EXPECT_TRUE(s.store.GetObject(ids[3]).has_value());
}

namespace {

// A new message in the demo mailbox, made on t through focus (class 18) and create (class 13):
// its ObjID and store number.
bool MakeMessage(TestClient& t, int16_t box, int16_t* objId, int64_t* storeId) {
    tMGPMsg focus{};
    W16(focus, 0, uint16_t(box));
    t.Send(18, focus);
    tMGPMsg r{};
    if (!t.Expect(18, &r) || R16(r, 0) != 0) return false;
    tMGPMsg create{};
    create.b[0] = 4;
    t.Send(13, create);
    Content c;
    if (!ReadOpen(t, 7, 4, &c) || c.code != 0) return false;
    *objId = c.objId;
    // The message's own item header (data type 3) is not kept by ReadOpen: its id is the highest.
    *storeId = 0;
    return true;
}

// Body text (class 9, data type 6) written at offset 0 of an open message.
void SendBody(TestClient& t, int16_t objId, const std::string& text) {
    tMGPMsg rec{};
    W16(rec, 0, uint16_t(objId));
    W16(rec, 2, 6);
    W16(rec, 4, 0xFFFF);
    W16(rec, 10, uint16_t(text.size()));
    std::memcpy(rec.b + 12, text.data(), text.size());
    t.Send(9, rec);
}

// Class 12: the close of an open object and the code it is answered with; the list updates that
// come before the answer are kept in rows.
uint16_t CloseAnswer(TestClient& t, int16_t objId, std::vector<tMGPMsg>* rows = nullptr) {
    tMGPMsg close{};
    W16(close, 0, uint16_t(objId));
    t.Send(12, close);
    for (int n = 0; n < 8; n++) {
        tMGPMsg r{};
        int cls = 0;
        bool reply = false;
        if (!t.Receive(&cls, &reply, &r)) return 0xFFFF;
        if (cls == 12) return R16(r, 0);
        if (cls != 8 || R16(r, 2) != 44) return 0xFFFE;
        if (rows) rows->push_back(r);
    }
    return 0xFFFD;
}

std::vector<int64_t> MessagesIn(CoreStore& store, int64_t folder) {
    std::vector<int64_t> ids;
    for (const CoreObject& o : store.Children(folder))
        if (o.type == 4) ids.push_back(o.id);
    return ids;
}

int64_t Newest(CoreStore& store, int64_t folder) {
    std::vector<int64_t> ids = MessagesIn(store, folder);
    return ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
}

}  // namespace

// A message is written after it is made; until its writer closes it, no listing shows it (another
// connection's open, a new open, not even the writer's own). The close stores it whole, named by
// its subject, and every open listing gets its row, the writer's included.
TEST(CoreMessageWriting, AMessageShowsOnlyOnceItsWriterClosesIt) {
    Server s;
    TestClient writer(s.server->Port()), watcher(s.server->Port()), late(s.server->Port());
    ASSERT_TRUE(LogIn(writer, "demo", "demo-pass"));
    ASSERT_TRUE(LogIn(watcher, "demo", "demo-pass"));
    ASSERT_TRUE(LogIn(late, "demo", "demo-pass"));
    Content box, wBox;
    SendMailboxOpen(writer, "");
    ASSERT_TRUE(ReadOpen(writer, 68, 12, &box));
    SendMailboxOpen(watcher, "");
    ASSERT_TRUE(ReadOpen(watcher, 68, 12, &wBox));
    const size_t seeded = box.rows.size();
    int16_t message = -1;
    int64_t id = 0;
    ASSERT_TRUE(MakeMessage(writer, box.objId, &message, &id));
    id = Newest(s.store, kDemoMailbox);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(s.store.IsUnfinished(id));
    writer.SendField(message, 1001, 0, std::string(1, char(15)) + "Written subject", -1);
    SendBody(writer, message, "the whole body");
    // A listing read now leaves the message out.
    Content lateBox;
    SendMailboxOpen(late, "");
    ASSERT_TRUE(ReadOpen(late, 68, 12, &lateBox));
    EXPECT_EQ(lateBox.rows.size(), seeded);
    for (const Row& r : lateBox.rows) EXPECT_NE(ItemId(r), uint32_t(id));
    EXPECT_EQ(s.store.GetObject(id)->name, "");

    // The writer hears of its row before the answer to its close.
    std::vector<tMGPMsg> own;
    ASSERT_EQ(CloseAnswer(writer, message, &own), 0);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_FALSE(s.store.IsUnfinished(id));
    EXPECT_EQ(s.store.GetObject(id)->name, "Written subject");
    EXPECT_EQ(s.store.Data(id, 6).value_or(""), "the whole body");
    // Every open of the mailbox gets the new row after the rows it had.
    tMGPMsg seen[2];
    ASSERT_TRUE(watcher.Expect(8, &seen[0]));
    ASSERT_TRUE(late.Expect(8, &seen[1]));
    for (auto [d, obj] : {std::pair{own[0], box.objId}, std::pair{seen[0], wBox.objId}, std::pair{seen[1], lateBox.objId}}) {
        ASSERT_EQ(R16(d, 2), 44);
        EXPECT_EQ(int16_t(R16(d, 0)), obj);
        EXPECT_EQ(size_t(R16(d, 4)), seeded);
        Row r{int16_t(R16(d, 4)), {}};
        ASSERT_TRUE(TestClient::ParseRecords(std::string(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF), &r.fields));
        EXPECT_EQ(ItemId(r), uint32_t(id));
    }
}

// A message whose writing fails is never stored: a refused write makes its close answer with the
// refusal and removes it; a writer that goes away without closing leaves nothing either.
TEST(CoreMessageWriting, ARefusedWriteOrALostWriterLeavesNoMessage) {
    Server s;
    const std::vector<int64_t> before = MessagesIn(s.store, kDemoMailbox);
    {
        TestClient writer(s.server->Port());
        ASSERT_TRUE(LogIn(writer, "demo", "demo-pass"));
        Content box;
        SendMailboxOpen(writer, "");
        ASSERT_TRUE(ReadOpen(writer, 68, 12, &box));
        int16_t message = -1;
        int64_t id = 0;
        ASSERT_TRUE(MakeMessage(writer, box.objId, &message, &id));
        id = Newest(s.store, kDemoMailbox);
        SendBody(writer, message, "half");
        // An update of a kind kept for no object (1017) loses nothing; a field value the store
        // cannot take (a text over 16 MiB announced in pieces, broken off by a chunk that does
        // not continue it) loses part of the message.
        writer.SendField(message, 5, 0, std::string(1, char(1)) + "x", -1);
        tMGPMsg ignored{};
        ASSERT_TRUE(writer.Expect(9, &ignored));
        EXPECT_EQ(R16(ignored, 0), 1017);
        {
            tMGPMsg chunk{};
            W16(chunk, 0, uint16_t(message));
            W16(chunk, 2, 1003);
            W16(chunk, 4, 0xFFFF);
            W32(chunk, 6, 99);  // no field update announced this value
            W16(chunk, 10, 1);
            chunk.b[12] = 'x';
            writer.Send(10, chunk);
        }
        tMGPMsg refused{};
        ASSERT_TRUE(writer.Expect(10, &refused));
        EXPECT_EQ(R16(refused, 0), 1019);
        EXPECT_NE(CloseAnswer(writer, message), 0);
        EXPECT_FALSE(s.store.GetObject(id).has_value());

        // The next message on the same connection is a writing of its own.
        ASSERT_TRUE(MakeMessage(writer, box.objId, &message, &id));
        id = Newest(s.store, kDemoMailbox);
        SendBody(writer, message, "second");
        ASSERT_EQ(CloseAnswer(writer, message), 0);
        EXPECT_EQ(s.store.Data(id, 6).value_or(""), "second");
        ASSERT_TRUE(s.store.DeleteObject(id));

        // This one is still being written when its connection ends.
        ASSERT_TRUE(MakeMessage(writer, box.objId, &message, &id));
        id = Newest(s.store, kDemoMailbox);
        SendBody(writer, message, "cut off");
        ASSERT_TRUE(s.store.GetObject(id).has_value());
        writer.Close();
        // The server takes the message back when it sees the socket end.
        EXPECT_TRUE(s.WaitLogged("unfinished message " + std::to_string(id) + " removed", 30));
        EXPECT_FALSE(s.store.GetObject(id).has_value());
    }
    EXPECT_EQ(MessagesIn(s.store, kDemoMailbox), before);
}

// A store opened again after a crash removes the messages that were still being written, and
// keeps everything else.
TEST(CoreMessageWriting, UnfinishedMessagesGoAtTheNextStart) {
    zrtest::TempDir dir("coresrv-unfinished");
    const std::string db = dir.path() + "/store.db";
    int64_t finished = 0, unfinished = 0, written = 0;
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> a = s.CreateUnfinished(kDemoMailbox, 4, "", {CoreField{1001, -1, 0, "Done"}});
        std::optional<int64_t> b = s.CreateUnfinished(kDemoMailbox, 4, "", {CoreField{1001, -1, 0, "Cut"}});
        std::optional<int64_t> c = s.CreateObject(kDemoMailbox, 4, 0, "Plain", {});
        ASSERT_TRUE(a && b && c);
        ASSERT_TRUE(s.PutData(*b, 6, "half a body"));
        ASSERT_TRUE(s.FinishObject(*a));
        EXPECT_FALSE(s.FinishObject(*a));  // once only
        finished = *a;
        unfinished = *b;
        written = *c;
        EXPECT_TRUE(s.IsUnfinished(unfinished));
        EXPECT_EQ(s.GetObject(finished)->name, "Done");
    }
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    EXPECT_TRUE(s.GetObject(finished).has_value());
    EXPECT_TRUE(s.GetObject(written).has_value());
    EXPECT_FALSE(s.GetObject(unfinished).has_value());
    EXPECT_FALSE(s.Data(unfinished, 6).has_value());
    EXPECT_FALSE(s.IsUnfinished(unfinished));
    EXPECT_EQ(s.IntegrityCheck(), "ok");
}

// Folders are dated by their making: seeded ones by the seeding, new ones when made (a date
// given with one stays), and a copy keeps its original's date; other objects get no date.
TEST(CoreStoreFolders, FoldersCarryTheDateTheyWereMade) {
    CoreStore store;
    std::string err;
    const uint32_t before = uint32_t(std::time(nullptr));
    ASSERT_TRUE(store.Open(":memory:", kDemo, &err)) << err;
    auto date = [&](int64_t id) -> int64_t {
        std::optional<CoreField> f = store.GetField(id, 1004, -1);
        if (!f) return -1;
        EXPECT_EQ(f->kind, 14);
        EXPECT_EQ(f->value.size(), 4u);
        return f->value.size() == 4 ? int64_t(uint32_t(uint8_t(f->value[0])) << 24 | uint32_t(uint8_t(f->value[1])) << 16 |
                                              uint32_t(uint8_t(f->value[2])) << 8 | uint8_t(f->value[3]))
                                    : -1;
    };
    std::optional<CoreObject> seeded = store.GetObject(129);  // the seed's "Certificates" folder
    ASSERT_TRUE(seeded);
    ASSERT_EQ(seeded->type, 2);
    EXPECT_GE(date(129), int64_t(before));
    EXPECT_LE(date(129), int64_t(std::time(nullptr)));
    std::optional<int64_t> made = store.CreateObject(kDemoMailbox, 2, 0, "Made", {});
    ASSERT_TRUE(made);
    EXPECT_GE(date(*made), int64_t(before));
    std::string old{char(0x50), 0, 0, 0};
    std::optional<int64_t> given = store.CreateObject(kDemoMailbox, 2, 0, "Given", {CoreField{1004, -1, 14, old}});
    ASSERT_TRUE(given);
    EXPECT_EQ(date(*given), 0x50000000);
    std::optional<int64_t> copy = store.CopyObject(*given, kDemoMailbox);
    ASSERT_TRUE(copy);
    EXPECT_EQ(date(*copy), 0x50000000);
    std::optional<int64_t> message = store.CreateObject(kDemoMailbox, 4, 0, "Note", {});
    ASSERT_TRUE(message);
    EXPECT_EQ(date(*message), -1);
}

// Statements are prepared once per SQL text and kept: reading the same things again prepares
// nothing new, also when a walk uses a statement again while it is still open.
TEST(CoreStoreStatements, PreparedOnceAndKept) {
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(":memory:", kDemo, &err)) << err;
    ASSERT_TRUE(store.GetObject(kDemoMailbox));
    ASSERT_FALSE(store.Children(kDemoMailbox).empty());
    ASSERT_FALSE(store.Fields(302).empty());
    int64_t warm = store.StatementsPrepared();
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(store.GetObject(kDemoMailbox));
        ASSERT_FALSE(store.Children(kDemoMailbox).empty());
        ASSERT_FALSE(store.Fields(302).empty());
    }
    EXPECT_EQ(store.StatementsPrepared(), warm);
    // A deep copy and a delete walk the tree recursively with the same statements: the copy holds
    // what the original holds, and after the first round nothing is prepared again.
    std::optional<int64_t> folder = store.CreateObject(kDemoMailbox, 2, 0, "Walk", {});
    ASSERT_TRUE(folder);
    std::optional<int64_t> inner = store.CreateObject(*folder, 2, 0, "Inner", {});
    ASSERT_TRUE(inner);
    ASSERT_TRUE(store.CreateObject(*inner, 4, 0, "Deep", {CoreField{1001, -1, 0, "Deep"}}));
    int64_t walked = 0;
    for (int round = 0; round < 3; round++) {
        std::optional<int64_t> copy = store.CopyObject(*folder, kDemoMailbox);
        ASSERT_TRUE(copy);
        std::vector<CoreObject> kids = store.Children(*copy);
        ASSERT_EQ(kids.size(), 1u);
        std::vector<CoreObject> deep = store.Children(kids[0].id);
        ASSERT_EQ(deep.size(), 1u);
        ASSERT_TRUE(store.GetField(deep[0].id, 1001, -1));
        EXPECT_EQ(store.GetField(deep[0].id, 1001, -1)->value, "Deep");
        ASSERT_TRUE(store.DeleteObject(*copy));
        EXPECT_FALSE(store.GetObject(deep[0].id));
        if (round == 0) walked = store.StatementsPrepared();
    }
    EXPECT_EQ(store.StatementsPrepared(), walked);
    EXPECT_EQ(store.IntegrityCheck(), "ok");
}

// Whether a folder holds an unread entry: only its own children count (not those of a folder
// inside it, nor of a neighbour), the answer follows reads, unreads, moves and deletes, and a
// store made before the index of unread entries gets the index when it opens.
TEST(CoreStoreStatus, UnreadChildrenOfAFolderAndNoneElse) {
    zrtest::TempDir dir("coresrv-unread");
    const std::string db = dir.path() + "/store.db";
    int64_t a = 0, b = 0, inner = 0, m1 = 0, m2 = 0, deep = 0;
    {
        CoreStore store;
        std::string err;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        auto make = [&](int64_t parent, uint16_t type, const char* name) {
            std::optional<int64_t> id = store.CreateObject(parent, type, 0, name, {});
            EXPECT_TRUE(id);
            return id.value_or(0);
        };
        a = make(kDemoMailbox, 2, "A");
        b = make(kDemoMailbox, 2, "B");
        inner = make(a, 2, "Inner");
        m1 = make(a, 4, "one");
        m2 = make(a, 4, "two");
        deep = make(inner, 4, "deep");
        for (int64_t id : {m1, m2}) ASSERT_TRUE(store.SetStatus(id, 0x20));  // sent, read
        ASSERT_TRUE(store.SetStatus(deep, 0x80));
    }
    // The store as an older version left it: no index of unread entries.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "DROP INDEX status_unread", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    struct Step {
        const char* what;
        std::function<bool()> change;
        bool aUnread, bUnread, innerUnread;
    };
    const std::vector<Step> steps = {
        {"only a grandchild unread", [] { return true; }, false, false, true},
        {"one child unread among others", [&] { return store.SetStatus(m2, 0xA0); }, true, false, true},
        {"read again", [&] { return store.SetStatus(m2, 0x20); }, false, false, true},
        {"unread, then moved to B", [&] { return store.SetStatus(m1, 0x80) && store.MoveObject(m1, b); }, false, true,
         true},
        {"the grandchild read", [&] { return store.SetStatus(deep, 0); }, false, true, false},
        {"the unread one deleted", [&] { return store.DeleteObject(m1); }, false, false, false},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.change()) << step.what;
        EXPECT_EQ(store.HasUnreadChild(a), step.aUnread) << step.what;
        EXPECT_EQ(store.HasUnreadChild(b), step.bUnread) << step.what;
        EXPECT_EQ(store.HasUnreadChild(inner), step.innerUnread) << step.what;
    }
    EXPECT_EQ(store.IntegrityCheck(), "ok");
}

// The store keeps what listings read (children, row fields, unread counts) between reads; after
// every kind of write its answers are those of a store opened afresh on the same file.
TEST(CoreStoreListingReads, KeptAnswersFollowEveryWrite) {
    zrtest::TempDir dir("coresrv-kept-reads");
    const std::string db = dir.path() + "/store.db";
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    auto make = [&](int64_t parent, uint16_t type, const char* name, std::vector<CoreField> fields = {}) {
        std::optional<int64_t> id = store.CreateObject(parent, type, 0, name, fields);
        EXPECT_TRUE(id);
        return id.value_or(0);
    };
    const CoreField subject{1001, -1, 0, "first subject"};
    const int64_t a = make(kDemoMailbox, 2, "A"), b = make(kDemoMailbox, 2, "B");
    const int64_t m1 = make(a, 4, "one", {subject}), m2 = make(a, 4, "two"), m3 = make(b, 4, "three");
    int64_t copy = 0, attachment = 0;
    auto text = [](const std::vector<CoreObject>& kids) {
        std::string out;
        for (const CoreObject& k : kids)
            out += std::to_string(k.id) + "/" + std::to_string(k.parent) + "/" + std::to_string(k.type) + "/" + k.name + ";";
        return out;
    };
    auto fieldText = [](const std::vector<CoreField>& fields) {
        std::string out;
        for (const CoreField& f : fields)
            out += std::to_string(f.id) + "/" + std::to_string(f.index) + "/" + std::to_string(f.kind) + "/" + f.value + ";";
        return out;
    };
    // The bytes of an item and everything below it, summed by SQLite over the file itself.
    auto treeBytes = [&](int64_t id) -> int64_t {
        sqlite3* raw = nullptr;
        int64_t n = -1;
        if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* q = nullptr;
            const char* sql =
                "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT o.id FROM objects o JOIN tree t ON o.parent=t.id),"
                " parts(own,kind,n) AS (SELECT t.id=?1,d.kind,CASE WHEN d.file IS NULL THEN length(d.bytes) ELSE d.fsize END"
                " FROM tree t JOIN data d ON d.object=t.id"
                " UNION ALL SELECT t.id=?1,p.kind,p.size FROM tree t JOIN patterns p ON p.object=t.id"
                " UNION ALL SELECT 1,0,length(f.value) FROM tree t JOIN fields f ON f.object=t.id"
                " AND f.field IN (8014,8015) AND f.idx=-1)"
                " SELECT COALESCE(SUM(CASE WHEN own OR kind NOT IN (12,13) THEN n ELSE (n+2)/3*4+((n+2)/3*4+75)/76*2 END),0)"
                " FROM parts";
            if (sqlite3_prepare_v2(raw, sql, -1, &q, nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(q, 1, id);
                if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
            }
            sqlite3_finalize(q);
        }
        sqlite3_close(raw);
        return n;
    };
    auto objectText = [](const std::optional<CoreObject>& o) {
        return o ? std::to_string(o->id) + "/" + std::to_string(o->parent) + "/" + std::to_string(o->type) + "/" +
                       std::to_string(o->subtype) + "/" + o->name
                 : std::string("none");
    };
    auto userText = [](const std::optional<CoreUser>& u) {
        return u ? u->name + "/" + u->password + "/" + u->md5Digest + "/" + std::to_string(u->desktop) : std::string("none");
    };
    auto compare = [&](const char* what) {
        CoreStore fresh;
        std::string e;
        ASSERT_TRUE(fresh.Open(db, "", &e)) << e;
        for (const char* user : {"demo", "Demo", "alice", "nobody"})
            EXPECT_EQ(userText(store.FindUser(user)), userText(fresh.FindUser(user))) << what << ", user " << user;
        for (int64_t id : {a, b, m1, m2, m3, copy, attachment}) {
            EXPECT_EQ(objectText(store.GetObject(id)), objectText(fresh.GetObject(id))) << what << ", object " << id;
            if (store.GetObject(id)) EXPECT_EQ(int64_t(store.ItemBytes(id)), treeBytes(id)) << what << ", object " << id;
        }
        for (int64_t folder : {a, b}) {
            const std::vector<CoreObject> kept = store.Children(folder), read = fresh.Children(folder);
            EXPECT_EQ(text(kept), text(read)) << what << ", folder " << folder;
            EXPECT_EQ(store.HasUnreadChild(folder), fresh.HasUnreadChild(folder)) << what << ", folder " << folder;
            for (const CoreObject& k : read) {
                EXPECT_EQ(fieldText(store.RowFields(k.id)), fieldText(fresh.RowFields(k.id))) << what << ", row " << k.id;
                std::vector<int64_t> ids;
                for (const CoreObject& c : read) ids.push_back(c.id);
                std::vector<CoreStore::ChildRow> rows = store.ChildRows(folder, ids);
                ASSERT_EQ(rows.size(), ids.size()) << what;
                // A single row is read by itself as well.
                std::vector<CoreStore::ChildRow> one = store.ChildRows(folder, {k.id});
                ASSERT_EQ(one.size(), 1u) << what;
                EXPECT_EQ(fieldText(one[0].fields), fieldText(fresh.RowFields(k.id))) << what << ", row " << k.id;
                EXPECT_EQ(one[0].status, fresh.Status(k.id)) << what << ", row " << k.id;
                auto it = std::find_if(rows.begin(), rows.end(), [&](const CoreStore::ChildRow& r) { return r.id == k.id; });
                ASSERT_NE(it, rows.end()) << what << ", row " << k.id;
                EXPECT_EQ(fieldText(it->fields), fieldText(fresh.RowFields(k.id))) << what << ", row " << k.id;
                EXPECT_EQ(it->status, fresh.Status(k.id)) << what << ", row " << k.id;
            }
        }
    };
    struct Step {
        const char* what;
        std::function<bool()> change;
    };
    const std::vector<Step> steps = {
        {"as made", [] { return true; }},
        {"a field written", [&] { return store.PutField(m1, CoreField{1001, -1, 0, "second subject"}); }},
        {"fields written together",
         [&] {
             return store.PutFields(m2, {CoreField{1001, -1, 0, "two's subject"}, CoreField{38, -1, 14, "\x01\x02\x03\x04"}});
         }},
        {"a field removed", [&] { return store.RemoveField(m1, 1001, -1); }},
        {"unread", [&] { return store.SetStatus(m2, 0x80); }},
        {"renamed", [&] { return store.RenameObject(m2, "two renamed"); }},
        {"moved to B", [&] { return store.MoveObject(m2, b); }},
        {"read in B", [&] { return store.SetStatus(m2, 0x20); }},
        {"unread again in B", [&] { return store.SetStatus(m3, 0x80); }},
        {"copied to A",
         [&] {
             std::optional<int64_t> c = store.CopyObject(m3, a);
             copy = c.value_or(0);
             return c.has_value();
         }},
        {"reordered", [&] { return store.ReorderObject(copy, 0); }},
        {"the copy's field written", [&] { return store.PutField(copy, CoreField{1001, -1, 0, "copy's subject"}); }},
        {"a body written", [&] { return store.PutData(m1, 6, std::string(1000, 'b')); }},
        {"a header block written", [&] { return store.PutField(m1, CoreField{8014, -1, 0, "Subject: one\r\n"}); }},
        {"an attachment added",
         [&] {
             attachment = make(m1, 4, "attached");
             return attachment && store.PutData(attachment, 12, std::string(300, 'x'));
         }},
        {"the attachment deleted", [&] { return store.DeleteObject(attachment); }},
        {"a password changed", [&] { return store.SetPassword("demo", "new-demo-pass"); }},
        {"deleted", [&] { return store.DeleteObject(m3); }},
        {"one more made", [&] { return make(a, 4, "four", {CoreField{1001, -1, 0, "four's subject"}}) != 0; }},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.change()) << step.what;
        compare(step.what);
    }
    // The steps left A with an unread copy and B with a read message: the kept counts said so.
    EXPECT_TRUE(store.HasUnreadChild(a));
    EXPECT_FALSE(store.HasUnreadChild(b));
}

// Inside a request scope the reads share one read transaction; a write ends it and is committed
// at once (another connection to the file sees it before the scope ends), and reads after it open
// the next one.
TEST(CoreStoreStatements, OneReadTransactionPerScopeAndWritesCommitAtOnce) {
    zrtest::TempDir dir("coresrv-scope");
    const std::string db = dir.path() + "/store.db";
    CoreStore store, other;
    std::string err;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    ASSERT_TRUE(other.Open(db, "", &err)) << err;
    int64_t before = store.ReadTransactions();
    {
        CoreStore::RequestScope scope(&store);
        for (int i = 0; i < 20; i++) {
            ASSERT_TRUE(store.GetObject(kDemoMailbox));
            ASSERT_FALSE(store.Children(kDemoMailbox).empty());
            ASSERT_TRUE(store.Data(302, 6));
        }
        EXPECT_EQ(store.ReadTransactions(), before + 1);
        ASSERT_TRUE(store.PutField(302, CoreField{1001, -1, 0, "Changed in a scope"}));
        std::optional<CoreField> seen = other.GetField(302, 1001, -1);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->value, "Changed in a scope");
        std::optional<int64_t> made = store.CreateObject(kDemoMailbox, 4, 0, "Made in a scope", {});
        ASSERT_TRUE(made);
        EXPECT_TRUE(other.GetObject(*made));
        ASSERT_TRUE(store.GetField(302, 1001, -1));
        EXPECT_EQ(store.GetField(302, 1001, -1)->value, "Changed in a scope");
        EXPECT_EQ(store.ReadTransactions(), before + 2);
    }
    // Outside a scope every read stands alone, as before.
    ASSERT_TRUE(store.GetObject(kDemoMailbox));
    EXPECT_EQ(store.ReadTransactions(), before + 2);
    // The scope's transaction is over: the other connection can write.
    EXPECT_TRUE(other.PutField(302, CoreField{1001, -1, 0, "Written by the other"}));
    EXPECT_EQ(store.GetField(302, 1001, -1)->value, "Written by the other");
}

// Each store call below writes its change and the object's date (and some more, as a move's next
// child number): all of it commits as one transaction, in a request scope and outside one, and
// another connection to the file sees the change as soon as the call returns. In a scope the
// reads after the call open the next read transaction; the call itself opens none.
TEST(CoreStoreStatements, AStoreCallCommitsItsWritesOnce) {
    zrtest::TempDir dir("coresrv-writes");
    const std::string db = dir.path() + "/store.db";
    CoreStore store, other;
    std::string err;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    ASSERT_TRUE(other.Open(db, "", &err)) << err;
    std::optional<int64_t> folder = store.CreateObject(kDemoMailbox, 2, 0, "Moved here", {});
    ASSERT_TRUE(folder);
    struct Call {
        const char* what;
        std::function<bool()> write;
        std::function<bool()> seenByOther;  // the change, read on the other connection
    };
    auto field = [&](int64_t id, uint16_t f) {
        std::optional<CoreField> v = other.GetField(id, f, -1);
        return v ? v->value : std::string("<none>");
    };
    int round = 0;  // a value of its own for each pass, so that no pass sees the one before
    auto text = [&](const char* what) { return std::string(what) + " " + std::to_string(round); };
    const std::vector<Call> calls = {
        {"PutField", [&] { return store.PutField(302, CoreField{1001, -1, 0, text("subject")}); },
         [&] { return field(302, 1001) == text("subject"); }},
        {"PutFields",
         [&] { return store.PutFields(302, {CoreField{1002, -1, 0, text("from")}, CoreField{1003, -1, 0, text("to")}}); },
         [&] { return field(302, 1002) == text("from") && field(302, 1003) == text("to"); }},
        {"RemoveField", [&] { return store.RemoveField(302, 1003, -1); }, [&] { return field(302, 1003) == "<none>"; }},
        {"SetRights", [&] { return store.SetRights(302, "bob", 7 + round); },
         [&] {
             for (const auto& [user, rights] : other.Rights(302))
                 if (user == "bob") return rights == uint32_t(7 + round);
             return false;
         }},
        {"RemoveRights", [&] { return store.RemoveRights(302, "bob"); },
         [&] {
             for (const auto& entry : other.Rights(302))
                 if (entry.first == "bob") return false;
             return true;
         }},
        {"RenameObject", [&] { return store.RenameObject(302, text("name")); },
         [&] { return other.GetObject(302) && other.GetObject(302)->name == text("name"); }},
        {"PutData", [&] { return store.PutData(302, 6, text("body")); },
         [&] { return other.Data(302, 6) == std::optional<std::string>(text("body")); }},
        {"MoveObject", [&] { return store.MoveObject(302, round % 2 ? kDemoMailbox : *folder); },
         [&] { return other.GetObject(302) && other.GetObject(302)->parent == (round % 2 ? kDemoMailbox : *folder); }},
        {"SetStatus", [&] { return store.SetStatus(302, uint16_t(round % 2 ? 0x80 : 0)); },
         [&] { return other.Status(302) == uint16_t(round % 2 ? 0x80 : 0); }},
    };
    for (round = 0; round < 2; round++) {
        const bool inScope = round == 1;
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(call.what) + (inScope ? " in a scope" : " outside a scope"));
            std::optional<CoreStore::RequestScope> scope;
            if (inScope) scope.emplace(&store);
            ASSERT_TRUE(store.GetObject(302));
            const int64_t commits = store.WriteCommits(), reads = store.ReadTransactions();
            const uint32_t dated = store.ModStamp(302);
            ASSERT_TRUE(call.write());
            EXPECT_EQ(store.WriteCommits(), commits + 1);
            EXPECT_EQ(store.ReadTransactions(), reads);
            EXPECT_TRUE(call.seenByOther());
            if (std::string(call.what) != "SetStatus") EXPECT_GT(store.ModStamp(302), dated);
            ASSERT_TRUE(store.GetObject(302));
            EXPECT_EQ(store.ReadTransactions(), reads + (inScope ? 1 : 0));
        }
    }
}

// The changes of a connection's turn, as a table of store calls, some of which write in groups of
// their own: none is seen by another connection to the file before the turn commits, all of them
// after, in one commit.
struct TurnChange {
    const char* what;
    std::function<bool(CoreStore&)> write;
    std::function<bool(CoreStore&)> seen;  // read through a store, the turn's or another connection's
};

std::vector<TurnChange> TurnChanges(const std::string& tag, std::optional<int64_t>* made) {
    return {
        {"PutField", [tag](CoreStore& s) { return s.PutField(302, CoreField{1001, -1, 0, "subject " + tag}); },
         [tag](CoreStore& s) {
             std::optional<CoreField> f = s.GetField(302, 1001, -1);
             return f && f->value == "subject " + tag;
         }},
        {"CreateObject",
         [tag, made](CoreStore& s) {
             *made = s.CreateObject(kDemoMailbox, 4, 0, "made " + tag, {});
             return made->has_value();
         },
         [tag, made](CoreStore& s) {
             std::optional<CoreObject> o = made->has_value() ? s.GetObject(**made) : std::nullopt;
             return o && o->name == "made " + tag;
         }},
        {"PutData", [tag](CoreStore& s) { return s.PutData(302, 6, "body " + tag); },
         [tag](CoreStore& s) { return s.Data(302, 6) == std::optional<std::string>("body " + tag); }},
        {"SetStatus", [](CoreStore& s) { return s.SetStatus(302, 0x80); },
         [](CoreStore& s) { return (s.Status(302) & 0x80) != 0; }},
    };
}

// The demo store, and another connection to its file that sees only what is committed.
class CoreStoreTurns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(dir.path() + "/store.db", kDemo, &err)) << err;
        ASSERT_TRUE(other.Open(dir.path() + "/store.db", "", &err)) << err;
    }
    zrtest::TempDir dir{"coresrv-turn"};
    CoreStore store, other;
};

TEST_F(CoreStoreTurns, ATurnCommitsItsChangesOnceAtItsEnd) {
    ASSERT_TRUE(store.SetStatus(302, 0));
    std::optional<int64_t> made;
    const std::vector<TurnChange> changes = TurnChanges("kept", &made);
    const int64_t commits = store.WriteCommits();
    {
        CoreStore::TurnScope turn(&store);
        for (const TurnChange& c : changes) {
            ASSERT_TRUE(c.write(store)) << c.what;
            EXPECT_TRUE(c.seen(store)) << c.what << ": the turn reads its own change";
            EXPECT_FALSE(c.seen(other)) << c.what << ": seen outside the turn before its end";
        }
        EXPECT_EQ(store.WriteCommits(), commits);
        EXPECT_TRUE(turn.Commit());
    }
    EXPECT_EQ(store.WriteCommits(), commits + 1);
    for (const TurnChange& c : changes) {
        EXPECT_TRUE(c.seen(other)) << c.what;
        EXPECT_TRUE(c.seen(store)) << c.what;
    }
    bool listed = false;
    for (const CoreObject& o : store.Children(kDemoMailbox)) listed = listed || o.id == *made;
    EXPECT_TRUE(listed);
    // Outside a turn a store call commits on its own again.
    ASSERT_TRUE(store.PutField(302, CoreField{1001, -1, 0, "after the turn"}));
    EXPECT_EQ(store.WriteCommits(), commits + 2);
    EXPECT_EQ(other.GetField(302, 1001, -1)->value, "after the turn");
}

// A commit the store cannot make (refused as by a full disk), or a turn that ends without its
// commit: nothing of the turn stays, neither in the file nor in what the store keeps of it, and
// the next turn is served as before.
TEST_F(CoreStoreTurns, ATurnNotCommittedLeavesNothingOfIt) {
    ASSERT_TRUE(store.SetStatus(302, 0));
    const std::string subject = store.GetField(302, 1001, -1)->value;
    const size_t children = store.Children(kDemoMailbox).size();
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused commit" : "no commit");
        std::optional<int64_t> made;
        const std::vector<TurnChange> changes = TurnChanges(refused ? "refused" : "dropped", &made);
        const int64_t commits = store.WriteCommits();
        {
            CoreStore::TurnScope turn(&store);
            for (const TurnChange& c : changes) ASSERT_TRUE(c.write(store)) << c.what;
            // Answers the store keeps (listings, rows) are read inside the turn.
            ASSERT_EQ(store.Children(kDemoMailbox).size(), children + 1);
            ASSERT_TRUE(store.GetObject(*made));
            if (refused) {
                store.RefuseTurnCommits(1);
                EXPECT_FALSE(turn.Commit());
                EXPECT_FALSE(turn.Failure().empty());
            }
        }
        EXPECT_EQ(store.WriteCommits(), commits);
        for (const TurnChange& c : changes) {
            EXPECT_FALSE(c.seen(store)) << c.what;
            EXPECT_FALSE(c.seen(other)) << c.what;
        }
        EXPECT_FALSE(store.GetObject(*made));
        EXPECT_EQ(store.Children(kDemoMailbox).size(), children);
        EXPECT_EQ(store.GetField(302, 1001, -1)->value, subject);
        EXPECT_EQ(store.Status(302) & 0x80, 0);
    }
    CoreStore::TurnScope next(&store);
    ASSERT_TRUE(store.PutField(302, CoreField{1001, -1, 0, "the next turn"}));
    EXPECT_TRUE(next.Commit());
    EXPECT_EQ(other.GetField(302, 1001, -1)->value, "the next turn");
}

// Inside a turn a group that fails takes back its own writes only (a savepoint), nested groups
// included; what the turn wrote before and after it commits.
TEST_F(CoreStoreTurns, AFailedGroupInATurnTakesBackItsOwnWritesOnly) {
    std::optional<int64_t> inner, outer;
    {
        CoreStore::TurnScope turn(&store);
        ASSERT_TRUE(store.PutField(302, CoreField{1001, -1, 0, "before the group"}));
        {
            CoreStore::WriteGroup group(&store);
            ASSERT_TRUE(group.begun());
            outer = store.CreateObject(kDemoMailbox, 4, 0, "in the failed group", {});
            ASSERT_TRUE(outer);
            {
                CoreStore::WriteGroup nested(&store);
                ASSERT_TRUE(nested.begun());
                inner = store.CreateObject(*outer, 4, 0, "in its nested group", {});
                ASSERT_TRUE(inner);
                EXPECT_TRUE(nested.Commit(true));
            }
            ASSERT_TRUE(store.GetObject(*inner));
            EXPECT_FALSE(group.Commit(false));
        }
        EXPECT_FALSE(store.GetObject(*outer));
        EXPECT_FALSE(store.GetObject(*inner));
        {
            CoreStore::WriteGroup kept(&store);
            ASSERT_TRUE(store.PutData(302, 6, "after the group"));
            EXPECT_TRUE(kept.Commit(true));
        }
        EXPECT_TRUE(turn.Commit());
    }
    EXPECT_EQ(other.GetField(302, 1001, -1)->value, "before the group");
    EXPECT_EQ(other.Data(302, 6), std::optional<std::string>("after the group"));
    EXPECT_FALSE(other.GetObject(*outer));
    EXPECT_FALSE(other.GetObject(*inner));
    for (const CoreObject& o : store.Children(kDemoMailbox)) EXPECT_NE(o.name, "in the failed group");
}

// A scope's read transaction that another connection has written behind: a write in the scope
// still succeeds (on a transaction of its own), keeps the other's change and is seen at once.
TEST(CoreStoreStatements, AWriteAfterAnotherConnectionWroteInTheScopeSucceeds) {
    zrtest::TempDir dir("coresrv-behind");
    const std::string db = dir.path() + "/store.db";
    CoreStore store, other;
    std::string err;
    ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
    ASSERT_TRUE(other.Open(db, "", &err)) << err;
    const std::vector<std::pair<const char*, std::function<bool()>>> writes = {
        {"one write", [&] { return store.SetStatus(302, 0x1000); }},
        {"a store call that writes twice", [&] { return store.PutField(302, CoreField{1001, -1, 0, "Mine"}); }},
        {"a transaction of its own", [&] { return store.CreateObject(kDemoMailbox, 2, 0, "Made", {}).has_value(); }},
    };
    int n = 0;
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        const std::string theirs = "Theirs " + std::to_string(++n);
        {
            CoreStore::RequestScope scope(&store);
            ASSERT_TRUE(store.GetObject(302));
            ASSERT_TRUE(other.PutField(302, CoreField{1009, -1, 0, theirs}));
            ASSERT_TRUE(write());
            ASSERT_TRUE(store.GetField(302, 1009, -1));
            EXPECT_EQ(store.GetField(302, 1009, -1)->value, theirs);
        }
        EXPECT_EQ(other.GetField(302, 1009, -1)->value, theirs);
    }
    EXPECT_EQ(other.Status(302), 0x1000);
    EXPECT_EQ(other.GetField(302, 1001, -1)->value, "Mine");
}

// Over the wire: opening and reading a message is one request, served in one read transaction
// (the message is read already, so that the open writes nothing).
TEST(CoreStoreStatements, AnOpenIsServedInOneReadTransaction) {
    Server s;
    ASSERT_TRUE(s.store.SetStatus(302, 0));
    TestClient t(s.server->Port());
    ASSERT_TRUE(LogIn(t, "demo", "demo-pass"));
    SendMailboxOpen(t, "");
    Content box;
    ASSERT_TRUE(ReadOpen(t, 68, 12, &box));
    ASSERT_EQ(box.code, 0);
    ASSERT_FALSE(box.rows.empty());
    int64_t before = s.store.ReadTransactions();
    tMGPMsg rec{};
    W16(rec, 0, uint16_t(box.objId));
    W16(rec, 2, 0);
    t.Send(7, rec);
    Content msg;
    ASSERT_TRUE(ReadOpen(t, 7, 4, &msg));
    ASSERT_EQ(msg.code, 0);
    const TestField* subject = Find(msg.fields, 1001);
    ASSERT_NE(subject, nullptr);
    EXPECT_NE(subject->value.find("Plain text"), std::string::npos);
    EXPECT_EQ(s.store.ReadTransactions(), before + 1);
}

// An upload goes to the store in pieces that nothing sees until the commit puts them in place in
// one transaction: the stream before the commit is the old one, after it the kept head of the old
// one followed by the pieces. A dropped upload leaves the old stream, and pieces left by a run
// that stopped mid-upload are gone at the next start (a new upload never takes them in).
TEST(CoreStoreUploads, PiecesAreInvisibleUntilCommittedWhole) {
    zrtest::TempDir dir("coresrv-upload");
    const std::string db = dir.path() + "/store.db";
    std::string err;
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; i++) big += char('a' + i % 23);
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> file = store.CreateObject(kDemoMailbox, 6, 0, "upload.bin", {});
        ASSERT_TRUE(file);
        ASSERT_TRUE(store.PutData(*file, 12, "old contents"));
        struct {
            const char* what;
            uint64_t keep;
            std::vector<std::string> pieces;
            bool commit;
            std::string want;
        } cases[] = {
            {"three pieces", 0, {big.substr(0, 1 << 20), big.substr(1 << 20, 1 << 20), big.substr(2 << 20)}, true, big},
            {"dropped", 0, {"never seen"}, false, big},
            {"continued after a kept head", 10, {"-tail"}, true, big.substr(0, 10) + "-tail"},
            {"empty", 0, {}, true, ""},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::string before = store.Data(*file, 12).value_or("<none>");
            int64_t upload = store.BeginUpload();
            ASSERT_GT(upload, 0);
            for (const std::string& p : c.pieces) ASSERT_TRUE(store.AddUploadPiece(upload, p.data(), p.size()));
            EXPECT_EQ(store.Data(*file, 12).value_or("<none>"), before);
            if (c.commit) ASSERT_TRUE(store.CommitUpload(upload, *file, 12, c.keep));
            else store.DropUpload(upload);
            EXPECT_TRUE(store.Data(*file, 12).value_or("<none>") == c.want);
            EXPECT_EQ(store.DataSize(*file, 12), c.want.size());
        }
        // A head longer than the stream is refused and changes nothing.
        int64_t upload = store.BeginUpload();
        ASSERT_TRUE(store.AddUploadPiece(upload, "x", 1));
        EXPECT_FALSE(store.CommitUpload(upload, *file, 12, 5));
        EXPECT_EQ(store.Data(*file, 12).value_or("<none>"), "");
        // The run stops in the middle of an upload.
        upload = store.BeginUpload();
        ASSERT_TRUE(store.AddUploadPiece(upload, "left over", 9));
        ASSERT_TRUE(store.PutData(*file, 12, "as stored"));
    }
    CoreStore again;
    ASSERT_TRUE(again.Open(db, "", &err)) << err;
    std::optional<int64_t> file = again.FindChildByName(kDemoMailbox, "upload.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(again.Data(*file, 12).value_or("<none>"), "as stored");
    for (int round = 0; round < 3; round++) {
        int64_t upload = again.BeginUpload();
        ASSERT_TRUE(again.AddUploadPiece(upload, "new", 3));
        ASSERT_TRUE(again.CommitUpload(upload, *file, 12));
        EXPECT_EQ(again.Data(*file, 12).value_or("<none>"), "new") << round;
    }
    EXPECT_EQ(again.IntegrityCheck(), "ok");
}

// A large commit only appends to the write-ahead log; the store's own thread then copies the log
// into the database file. The copy must really happen (the file takes the data, and the log is
// started over instead of growing with every upload), and what was committed reads back whole,
// also from a store opened again.
// A steady stream of small commits (a chat, say) past the log's limit: the background copy is
// woken once for every limit's worth of growth, not at every commit (each copy syncs the file),
// and every commit is kept.
TEST(CoreStoreUploads, SmallCommitsPastTheLimitWakeTheCopyByGrowth) {
    zrtest::TempDir dir("coresrv-checkpoint-pace");
    const std::string db = dir.path() + "/store.db";
    std::string err;
    const int commits = 4000;
    std::vector<int64_t> made;
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        const int64_t wakesBefore = store.BackgroundCopyWakes();
        for (int i = 0; i < commits; i++) {
            std::optional<int64_t> id = store.CreateObject(kDemoMailbox, 8, 0, "chat " + std::to_string(i),
                                                           {{1001, 0, 0, std::string(300, char('a' + i % 26))}});
            ASSERT_TRUE(id) << "commit " << i << ": " << store.LastStoreError();
            made.push_back(*id);
        }
        const int64_t wakes = store.BackgroundCopyWakes() - wakesBefore;
        // Each commit writes at least one page: a wake a commit past the limit would be thousands.
        EXPECT_LE(wakes, commits / 40) << "wakes: " << wakes;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (store.BackgroundCopyDue() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(store.BackgroundCopyDue());
    }
    CoreStore again;
    ASSERT_TRUE(again.Open(db, "", &err)) << err;
    for (int i : {0, commits / 2, commits - 1}) {
        SCOPED_TRACE(i);
        std::optional<int64_t> id = again.FindChildByName(kDemoMailbox, "chat " + std::to_string(i));
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, made[size_t(i)]);
    }
    EXPECT_EQ(again.IntegrityCheck(), "ok");
}

TEST(CoreStoreUploads, LargeCommitsReachTheFileInTheBackground) {
    zrtest::TempDir dir("coresrv-checkpoint");
    const std::string db = dir.path() + "/store.db";
    std::string err;
    auto fileSize = [](const std::string& path) -> uint64_t {
        std::error_code ec;
        uint64_t n = std::filesystem::file_size(path, ec);
        return ec ? 0 : n;
    };
    const size_t size = 8u << 20;  // 2,048 pages: past the log's limit of 1,000
    std::vector<std::string> contents;
    {
        CoreStore store;
        ASSERT_TRUE(store.Open(db, kDemo, &err)) << err;
        // The streams go into the database itself here (not into fork files), through its log.
        store.SetFileForkThreshold(0);
        std::optional<int64_t> file = store.CreateObject(kDemoMailbox, 6, 0, "large.bin", {});
        ASSERT_TRUE(file);
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(round);
            std::string bytes(size, '\0');
            for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 7 + size_t(round) * 13) % 253);
            int64_t upload = store.BeginUpload();
            for (size_t at = 0; at < bytes.size(); at += 1u << 20)
                ASSERT_TRUE(store.AddUploadPiece(upload, bytes.data() + at, std::min<size_t>(1u << 20, bytes.size() - at)));
            ASSERT_TRUE(store.CommitUpload(upload, *file, 12));
            EXPECT_TRUE(store.Data(*file, 12) == bytes);
            // The commit woke the thread; bounded wait for it to have copied the whole log.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (store.BackgroundCopyDue() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_FALSE(store.BackgroundCopyDue());
            EXPECT_GE(fileSize(db), size);
            contents.push_back(std::move(bytes));
        }
        // Four uploads of 8 MiB went through a log that was started over each time: it holds about
        // one upload (with the pages its replace freed), never the four.
        EXPECT_LT(fileSize(db + "-wal"), 3 * size);
    }
    CoreStore again;
    ASSERT_TRUE(again.Open(db, "", &err)) << err;
    std::optional<int64_t> file = again.FindChildByName(kDemoMailbox, "large.bin");
    ASSERT_TRUE(file);
    EXPECT_TRUE(again.Data(*file, 12) == contents.back());
    EXPECT_EQ(again.IntegrityCheck(), "ok");
}

// What a calendar, an address book and a folder of files lose is kept for the clients that sync
// them: a deletion, a move out and a rename each note the entry as its row showed it, dated not
// before the change of any member of the container and not after the next change there; a message leaving a mail
// folder is not noted; the notes are kept across a restart and go with their container.
TEST(CoreStoreRemoved, DeletionsMovesAndRenamesOfSyncedContainersAreNoted) {
    zrtest::TempDir dir("coresrv-removed");
    const std::string db = dir.path() + "/store.db";
    constexpr int64_t kCalendar = 330, kContacts = 340, kFiles = 40000;
    struct Case {
        const char* what;
        int64_t container;
        uint16_t type;
        int change;  // 0 delete, 1 move out, 2 rename
        bool noted;
    } const kCases[] = {
        {"event deleted", kCalendar, 4, 0, true},       {"event moved out", kCalendar, 4, 1, true},
        {"contact deleted", kContacts, 17, 0, true},    {"contact renamed", kContacts, 17, 2, true},
        {"file deleted", kFiles, 6, 0, true},           {"file moved out", kFiles, 6, 1, true},
        {"file renamed", kFiles, 6, 2, true},           {"folder deleted", kFiles, 2, 0, true},
        {"message deleted", kDemoMailbox, 4, 0, false}, {"message moved out", kDemoMailbox, 4, 1, false},
    };
    std::vector<std::pair<int64_t, size_t>> expected;  // container, notes it holds
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
        std::optional<int64_t> elsewhere = s.CreateObject(kDemoMailbox - 1, 2, 0, "Elsewhere", {});
        ASSERT_TRUE(elsewhere);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            const size_t before = s.Removed(c.container).size();
            const std::string name = std::string("removal ") + c.what + (c.type == 6 ? ".txt" : "");
            std::optional<int64_t> id = s.CreateObject(c.container, c.type, 0, name,
                                                       {CoreField{1165, -1, 0, name + ".ics"}});
            ASSERT_TRUE(id);
            // The newest change of a member (a file's too: its row's change stamp, beside the
            // date of its upload).
            uint32_t newest = 0;
            for (const CoreObject& k : s.Children(c.container)) newest = std::max(newest, s.ModStamp(k.id));
            bool done = c.change == 0   ? s.DeleteObject(*id)
                        : c.change == 1 ? s.MoveObject(*id, *elsewhere)
                                        : s.RenameObject(*id, name + " renamed");
            ASSERT_TRUE(done);
            std::vector<CoreRemoved> removed = s.Removed(c.container);
            ASSERT_EQ(removed.size(), before + (c.noted ? 1 : 0));
            if (!c.noted) continue;
            const CoreRemoved& r = removed.back();
            EXPECT_EQ(r.object, *id);
            EXPECT_EQ(r.name, name);
            EXPECT_EQ(r.type, c.type);
            EXPECT_GE(r.stamp, newest);
            // The stored resource name comes with the note, as the row carried it.
            auto field = std::find_if(r.fields.begin(), r.fields.end(), [](const CoreField& f) { return f.id == 1165; });
            ASSERT_NE(field, r.fields.end());
            EXPECT_EQ(field->value, name + ".ics");
            // The next change is not dated before the removal.
            std::optional<int64_t> next = s.CreateObject(c.container, c.type, 0, name + " next", {});
            ASSERT_TRUE(next);
            EXPECT_GE(s.ModStamp(*next), r.stamp);
            ASSERT_TRUE(s.DeleteObject(*next));
        }
        for (int64_t c : {kCalendar, kContacts, kFiles, kDemoMailbox}) expected.emplace_back(c, s.Removed(c).size());
        EXPECT_TRUE(s.Removed(kDemoMailbox).empty());
    }
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    for (auto [c, n] : expected) EXPECT_EQ(s.Removed(c).size(), n) << c;
    // A folder's notes go with it.
    std::optional<int64_t> folder = s.CreateObject(kFiles, 2, 0, "removals go along", {});
    ASSERT_TRUE(folder);
    std::optional<int64_t> file = s.CreateObject(*folder, 6, 0, "a.txt", {});
    ASSERT_TRUE(file && s.DeleteObject(*file));
    EXPECT_EQ(s.Removed(*folder).size(), 1u);
    ASSERT_TRUE(s.DeleteObject(*folder));
    EXPECT_TRUE(s.Removed(*folder).empty());
}

// A store written before removals were kept opens as it is and keeps them from then on.
TEST(CoreStoreRemoved, AStoreWithoutTheTableOpensAndKeepsThem) {
    zrtest::TempDir dir("coresrv-removed-old");
    const std::string db = dir.path() + "/store.db";
    {
        CoreStore s;
        std::string err;
        ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE removed", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(db, kDemo, &err)) << err;
    EXPECT_TRUE(s.Removed(330).empty());
    ASSERT_TRUE(s.DeleteObject(331));
    ASSERT_EQ(s.Removed(330).size(), 1u);
    EXPECT_EQ(s.Removed(330)[0].name, "Standup");
}
