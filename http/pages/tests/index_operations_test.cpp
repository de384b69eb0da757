// Index operations and item navigation over a scripted core server: one folder of named entries,
// opened by its path, its entries found by name; the operations' calls and the answers read back,
// every object the request opened closed again.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/get_request.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/pages/index_operations.h"
#include "session_fixture.h"

namespace {

struct Entry {
    std::string name;
    uint16_t status = 0;
    bool deleted = false;   // listed only with the container's deleted items
    bool hasItem = true;    // a row without an item (a group heading)
    int32_t complete = -1;  // field 1011 (with 1012 = complete) when 0 or more
    uint16_t type = 7;      // the entry's object type (2: a folder)
};

std::string Hex(const void* data, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
        out += b;
    }
    return out;
}

// A core server holding the folder "Web/Bench": opened by its path (id 11), its entries opened by
// place (id 12 and up). Every call is written to calls.
class IndexSession : public CICHTTP {
  public:
    std::vector<Entry> entries;
    std::vector<MLItem> items;  // one a row, built by Build()
    MLItem folderItem;
    struct Open {
        int16_t id;
        int32_t row;  // -1: the folder
    };
    std::vector<Open> open;
    std::vector<std::string> calls;
    std::vector<int32_t> closeSeconds;
    ZPErr openResult = 0, setOpenResult = 0;
    bool deletedShown = false;
    int opens = 0, closes = 0;
    int16_t nextID = 12;

    void Build() {
        items.clear();
        for (size_t i = 0; i < entries.size(); i++) {
            MLItem it;
            MLItem::Init(&it);
            it.Index = int32_t(i);
            it.OpenObjID = -1;
            it.ObjType = entries[i].type;
            const std::string& n = entries[i].name;
            it.name[0] = uint8_t(n.size());
            memcpy(it.name + 1, n.data(), n.size());
            MLItem::SetStatus(&it, entries[i].status);
            if (entries[i].status & 0x0020) MLItem::SetMessageID64(&it, 0x1000 + uint32_t(i), 0xABCD);
            if (entries[i].complete >= 0) {
                MLItem::SetFieldLong(&it, 1011, 1);
                MLItem::SetFieldLong(&it, 1012, entries[i].complete);
            }
            items.push_back(it);
        }
        MLItem::Init(&folderItem);
        folderItem.ObjType = 2;
        folderItem.name[0] = 5;
        memcpy(folderItem.name + 1, "Bench", 5);
    }
    int32_t Row(const std::string& name, bool deletedToo) const {
        for (size_t i = 0; i < entries.size(); i++)
            if (strcasecmp(entries[i].name.c_str(), name.c_str()) == 0 && (!entries[i].deleted || deletedToo))
                return int32_t(i);
        return -1;
    }
    MLItem* OwnItem() {
        if (open.empty()) return nullptr;
        return open.back().row < 0 ? &folderItem : &items[size_t(open.back().row)];
    }

    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text;
        for (size_t at = 0; path[at]; at += path[at] + 2u)
            text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        calls.push_back("open " + text);
        if (openResult) return openResult;
        opens++;
        open.push_back({11, -1});
        return 0;
    }
    ZPErr CoreOpenEntry(int16_t objID, int32_t index) override {
        calls.push_back("entry " + std::to_string(objID) + "/" + std::to_string(index));
        if (index < 0 || size_t(index) >= entries.size()) return 1081;
        opens++;
        open.push_back({nextID++, index});
        return 0;
    }
    ZPErr CoreCloseObject(int32_t seconds) override {
        closes++;
        closeSeconds.push_back(seconds);
        if (!open.empty()) open.pop_back();
        return 0;
    }
    ZPErr CoreCloseParent(int32_t) override {
        if (open.size() < 2) return 1015;
        closes++;
        open.erase(open.end() - 2);
        return 0;
    }
    ZPErr waitResult = 0;  // what the next wait answers (once)
    ZPErr CoreWaitForObject() override {
        ZPErr r = waitResult;
        waitResult = 0;
        return r;
    }
    ZPErr CoreGetDeletedItems() override {
        calls.push_back("deleted items");
        deletedShown = true;
        return 0;
    }
    ZPErr CoreSetOpenObject(int16_t objID) override {
        calls.push_back("current " + std::to_string(objID));
        return setOpenResult;
    }
    int16_t CoreCurrentObjID() override { return open.empty() ? -1 : open.back().id; }
    MLItem* CoreObjectItem() override { return OwnItem(); }
    bool CoreFindByName(const char* name, int16_t* objID, int32_t* index, uint32_t filter, bool) override {
        if (open.empty() || open.back().row >= 0) return false;
        int32_t r = Row(name, deletedShown && filter == 0);
        if (r < 0) return false;
        *objID = 11;
        *index = r;
        return true;
    }
    bool CoreFindByIDs(int16_t*, int32_t*, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       bool) override {
        return false;
    }
    int32_t nextEvent = kInetNoEvent;  // the event the next look at the queue finds (once)
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = nextEvent;
        nextEvent = kInetNoEvent;
        return e;
    }
};

// The item operations of the scripted folder: each call written as text.
class ScriptedStore : public HTTPItemStore {
  public:
    explicit ScriptedStore(IndexSession& s) : fS(s) {}
    ZPErr result = 0;         // what every changing call answers
    bool calendar = false;
    std::vector<int32_t> neighbour = {};  // by option 1..6: the row opened, -1 none (1062)
    ZPErr neighbourResult = 0;
    bool answeredLate = false;  // "none found" comes as the answer to the open, not at once

    MLItem* ListItemAt(CICHTTP&, int32_t index) override {
        if (index == -1) return fS.OwnItem();
        if (fS.open.empty() || fS.open.back().row >= 0 || index < 0 || size_t(index) >= fS.items.size() ||
            !fS.entries[size_t(index)].hasItem)
            return nullptr;
        return &fS.items[size_t(index)];
    }
    int32_t ListRowCount(CICHTTP&) override {
        if (fS.open.empty()) return -1;
        return fS.open.back().row < 0 ? int32_t(fS.entries.size()) : 3;  // an entry lists three parts
    }
    bool RowHasItem(CICHTTP&, int32_t row) override {
        return row >= 0 && size_t(row) < fS.entries.size() && fS.entries[size_t(row)].hasItem;
    }
    bool CalendarOpen(CICHTTP&) override { return calendar; }
    ZPErr Delete(CICHTTP&, int32_t index) override { return Call("Delete(" + N(index) + ")"); }
    ZPErr Undelete(CICHTTP&, int32_t index) override { return Call("Undelete(" + N(index) + ")"); }
    ZPErr Watch(CICHTTP&, int16_t o, int32_t i, int32_t n) override {
        return Call("Watch(" + N(o) + "," + N(i) + "," + N(n) + ")");
    }
    ZPErr SendItem(CICHTTP&, int16_t o, int32_t i) override { return Call("SendItem(" + N(o) + "," + N(i) + ")"); }
    ZPErr Unread(CICHTTP&, int16_t o, int32_t i, int32_t n) override {
        return Call("Unread(" + N(o) + "," + N(i) + "," + N(n) + ")");
    }
    ZPErr Unsend(CICHTTP&, int16_t o, int32_t i, uint32_t lo, uint32_t hi) override {
        char b[64];
        snprintf(b, sizeof b, "Unsend(%d,%d,%x,%x)", o, i, lo, hi);
        return Call(b);
    }
    ZPErr Approve(CICHTTP&, int16_t o, int32_t i, int32_t n) override {
        return Call("Approve(" + N(o) + "," + N(i) + "," + N(n) + ")");
    }
    ZPErr SetListField(CICHTTP&, int16_t o, int32_t i, int16_t f, int16_t t, const void* v, uint32_t n) override {
        return Call("SetListField(" + N(o) + "," + N(i) + "," + N(f) + "," + N(t) + "," + Hex(v, n) + ")");
    }
    ZPErr SetName(CICHTTP&, const char* name, int32_t i) override {
        return Call("SetName(" + std::string(name) + "," + N(i) + ")");
    }
    ZPErr SetSubject(CICHTTP&, const char* text, int32_t i) override {
        return Call("SetSubject(" + std::string(text) + "," + N(i) + ")");
    }
    ZPErr Reorder(CICHTTP&, int32_t i, int32_t p) override { return Call("Reorder(" + N(i) + "," + N(p) + ")"); }
    ZPErr RunRules(CICHTTP&, int32_t i, uint32_t a, uint32_t b) override {
        return Call("RunRules(" + N(i) + "," + N(int32_t(a)) + "," + N(int32_t(b)) + ")");
    }
    ZPErr TakeOpenedObject(CICHTTP&) override {
        ZPErr r = Call("TakeOpenedObject");
        if (!r) {
            fS.opens++;
            fS.open.push_back({fS.nextID++, -1});
        }
        return r;
    }
    void CancelOpenedObject(CICHTTP&, int16_t o) override { Call("Cancel(" + N(o) + ")"); }
    ZPErr OpenNeighbour(CICHTTP&, int16_t o, int32_t i, int32_t option) override {
        Call("OpenNeighbour(" + N(o) + "," + N(i) + "," + N(option) + ")");
        if (neighbourResult) return neighbourResult;
        int32_t row = size_t(option) < neighbour.size() ? neighbour[size_t(option)] : -1;
        if (row < 0 && answeredLate) fS.waitResult = 1062;
        if (row < 0) return answeredLate ? 0 : 1062;
        fS.opens++;
        fS.open.push_back({fS.nextID++, row});
        return 0;
    }
    std::vector<std::string> changes;

  private:
    static std::string N(int32_t v) { return std::to_string(v); }
    ZPErr Call(const std::string& text) {
        changes.push_back(text);
        return result;
    }
    IndexSession& fS;
};

// Error pages sent as "page <number>: <result code>", with the language's message number as the
// text of each page the operations name.
class PageRecorder : public HTTPErrorTemplates {
  public:
    PageRecorder() : fSaved(HTTPGetLanguageStrings("")) {
        auto strings = std::make_shared<HTTPLanguageStrings>();
        for (int32_t page : {750006, 750009, 750011, 750012, 750013, 751701, 751801, 751805, 751902})
            strings->lists[{page / 100, page % 100}] = "page " + std::to_string(page);
        HTTPSetLanguageStrings("", strings);
        HTTPSetErrorTemplates(this);
    }
    ~PageRecorder() override {
        HTTPSetErrorTemplates(nullptr);
        HTTPSetLanguageStrings("", fSaved);
    }
    bool Load(CICHTTP&, const char* name, std::string* contentType) override {
        *contentType = "text/html";
        return strcmp(name, "error204") != 0;  // a 204 is sent as it is
    }
    ZPErr Run(CICHTTP& s, void*) override {
        std::string text = httptest::VarText(s, "SRVR_ERR_REASON") + ": " + httptest::VarText(s, "SRVR_ERR_MGPCODE");
        return s.SndData(text.data(), int64_t(text.size()));
    }

  private:
    std::shared_ptr<const HTTPLanguageStrings> fSaved;
};

class IndexOperations : public httptest::OperationTest {
  protected:
    void SetUp() override {
        s.entries = {{"Agenda"}, {"Minutes"}, {"Item two"}, {"Draft"}, {"Old notes", 0, true}};
        s.Build();
        s.isUserLogin = 1;
    }
    // A GET of path (with its query) as the GET hands it over: the path in the parser, the
    // arguments parsed and the command's own argument already removed.
    void Request(const std::string& target) {
        size_t q = target.find('?');
        std::string path = target.substr(0, q);
        StartRequest(s, "GET", path.c_str());
        // The answer of the request before is forgotten, as between the requests of a connection.
        s.responseState = 0;
        s.headersSent = 0;
        s.isChunked = 0;
        s.statusCode = 0;
        s.curOp = opGet;
        s.pURLArgs = std::make_unique<CURLArgList>();
        if (q != std::string::npos) s.pURLArgs->Parse(target.c_str() + q + 1, 65001);
    }
    // An index operation named by its argument, on the request target.
    ZPErr Operate(const std::string& target, const char* name, const char* value) {
        Request(target);
        return DoIndexOperation(s, HTTPURLCommandOf(name).code, value, store, &result);
    }
    std::string Out() const { return mem->Output(); }
    // The body of an answer, its chunks joined.
    static std::string Body(const std::string& out) {
        std::string raw = OperationTest::Body(out);
        if (out.find("Transfer-Encoding: chunked") == std::string::npos) return raw;
        std::string body;
        size_t p = 0;
        while (p < raw.size()) {
            size_t eol = raw.find("\r\n", p);
            if (eol == std::string::npos) break;
            size_t n = strtoul(raw.substr(p, eol - p).c_str(), nullptr, 16);
            if (n == 0) break;
            body += raw.substr(eol + 2, n);
            p = eol + 2 + n + 2;
        }
        return body;
    }
    std::string Changes() const {
        std::string t;
        for (const std::string& c : store.changes) t += (t.empty() ? "" : " ") + c;
        return t;
    }

    PageRecorder pages;
    IndexSession s;
    ScriptedStore store{s};
    HTTPURLCommandResult result = HTTPURLCommandResult::kAnswered;
};

// Each operation of the table by its argument name: the call the item's state asks for (none: ""),
// and the answer.
TEST_F(IndexOperations, EachOperationMakesTheCallItsItemAsksFor) {
    struct Case {
        const char* name;
        const char* value;
        uint16_t status;  // of "Item two" (row 2)
        int32_t complete;
        bool calendar;
        const char* changes;
        int http;
        const char* code;
    } cases[] = {
        {"Delete", "1", 0, -1, false, "Delete(2)", 204, ""},
        {"delete", nullptr, 0, -1, false, "Delete(2)", 204, ""},
        {"Watch", "3", 0, -1, false, "Watch(11,2,3)", 204, ""},
        {"Unread", "0", 0x0000, -1, false, "Unread(11,2,1)", 204, ""},
        {"Unread", "0", 0x0080, -1, false, "Unread(11,2,0)", 204, ""},
        {"Unread", "-1", 0x0000, -1, false, "Unread(11,2,0)", 204, ""},
        {"Unread", "1", 0x0080, -1, false, "Unread(11,2,1)", 204, ""},
        {"Unread", "1", 0x0008, -1, false, "", 204, ""},
        {"Approve", "0", 0x0002, -1, false, "Approve(11,2,1)", 204, ""},
        {"Approve", "0", 0x0000, -1, false, "Approve(11,2,0)", 204, ""},
        {"Approve", "-1", 0x0002, -1, false, "Approve(11,2,0)", 204, ""},
        {"Approve", "5", 0x0000, -1, false, "Approve(11,2,5)", 204, ""},
        {"Send", nullptr, 0x4008, -1, false, "SendItem(11,2)", 204, ""},
        {"Send", nullptr, 0x4028, -1, false, "", 204, ""},
        {"Send", nullptr, 0x0008, -1, false, "", 204, ""},
        {"Send", nullptr, 0x4000, -1, false, "", 204, ""},
        {"Unsend", nullptr, 0x0008, -1, false, "", -1, ""},
        {"NewName", "Minutes of May", 0, -1, false, "SetName(Minutes of May,2)", 204, ""},
        {"NewName", nullptr, 0, -1, false, "", 204, ""},
        // A name with a '/' could not be reached by its path again: refused, nothing renamed.
        {"NewName", "a/b", 0, -1, false, "", 403, "1030"},
        {"NewSubject", "Budget", 0, -1, false, "SetSubject(Budget,2)", 204, ""},
        {"NewIcon", "7", 0, -1, false, "SetListField(11,2,5,14,07000000)", 204, ""},
        {"NewIcon", "0", 0, -1, false, "", 204, ""},
        {"NewLocation", "10,20", 0, -1, false, "SetListField(11,2,4,122,14000a00)", 204, ""},
        {"NewLocation", "-2;300", 0, -1, false, "SetListField(11,2,4,122,2c01feff)", 204, ""},
        {"NewLocation", "10", 0, -1, false, "", 204, ""},
        {"NewLocation", "10,20x", 0, -1, false, "", 204, ""},
        {"NewLocation", "x,20", 0, -1, false, "", 204, ""},
        {"NewDate", "2026-01-01", 0, -1, false, "", 403, "1017"},
        {"NewTime", "10:00", 0, -1, false, "", 403, "1017"},
        {"Complete", nullptr, 0, 1, true, "SetListField(11,2,1012,14,00000000)", 204, ""},
        {"Complete", nullptr, 0, 0, true, "SetListField(11,2,1012,14,01000000)", 204, ""},
        {"Complete", nullptr, 0, 1, false, "", 403, "1017"},
        {"Complete", nullptr, 0, -1, true, "", 403, "1017"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "<none>") + " status " + std::to_string(c.status));
        s.entries[2].status = c.status;
        s.entries[2].complete = c.complete;
        s.Build();
        store.calendar = c.calendar;
        store.changes.clear();
        s.opens = s.closes = 0;
        Operate("/Web/Bench/Item%20two", c.name, c.value);
        EXPECT_EQ(Changes(), c.changes);
        EXPECT_EQ(s.calls.front(), "open |WEB|BENCH");
        s.calls.clear();
        if (c.http > 0) {
            EXPECT_EQ(Status(Out()), c.http) << Out();
            if (*c.code) EXPECT_EQ(Body(Out()), std::string("page 750006: ") + c.code);
            EXPECT_EQ(s.curOp, opDone);
        }
        EXPECT_EQ(s.opens, s.closes);
    }
}

// The decimal numbers of a value: the second after one character of any kind.
TEST_F(IndexOperations, RunRulesReadsBothNumbers) {
    struct Case {
        const char* value;
        const char* changes;
    } cases[] = {{"4,9", "RunRules(2,4,9) Cancel(11)"},
                 {"4", "RunRules(2,4,0) Cancel(11)"},
                 {"-3x12", "RunRules(2,-3,12) Cancel(11)"},
                 {"x", "RunRules(2,0,0) Cancel(11)"},
                 {nullptr, "RunRules(2,0,0) Cancel(11)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "<none>");
        store.changes.clear();
        Operate("/Web/Bench/Item%20two", "RunRules", c.value);
        EXPECT_EQ(Changes(), c.changes);
        // No object came for the session: the rule run's answer is the plain one.
        EXPECT_EQ(Status(Out()), 204);
    }
}

// The rules of a folder ("Action=RunRule"): "Type" (10 without it) and "Index" (0) choose them and
// leave the arguments; the browser goes to an object the rules opened for the session, else 204; a
// refusal is answered as one, never as rules that ran.
TEST_F(IndexOperations, FolderRulesRunAndAnswer) {
    struct Case {
        const char* name;
        const char* target;
        ZPErr result;
        int32_t event;
        const char* changes;
        int http;
        bool requireKeys = false;
        int32_t userLogin = 1;
    } cases[] = {
        {"the default rules", "/Web/Bench/", 0, kInetNoEvent, "RunRules(-1,10,0) Cancel(11)", 204},
        {"keys required, none given", "/Web/Bench/?Type=3", 0, kInetNoEvent, "", 403, true},
        {"not logged in", "/Web/Bench/", 0, kInetNoEvent, "", 401, false, 0},
        {"rules chosen by type and index", "/Web/Bench/?Type=3&Index=7", 0, kInetNoEvent,
         "RunRules(-1,3,7) Cancel(11)", 204},
        {"an object opened for the session", "/Web/Bench/?Type=3", 0, 52, "RunRules(-1,3,0) TakeOpenedObject", 302},
        {"another event", "/Web/Bench/", 0, 53, "RunRules(-1,10,0) Cancel(11)", 204},
        {"no right", "/Web/Bench/", 1030, kInetNoEvent, "RunRules(-1,10,0) Cancel(11)", 403},
        {"no such object", "/Web/Bench/", 1081, kInetNoEvent, "RunRules(-1,10,0) Cancel(11)", 404},
        {"the folder gone", "/Web/Bench/", 1005, kInetNoEvent, "RunRules(-1,10,0) Cancel(11)", 404},
        {"the core server's failure", "/Web/Bench/", 1014, kInetNoEvent, "RunRules(-1,10,0) Cancel(11)", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.changes.clear();
        store.result = c.result;
        s.closeSeconds.clear();
        Request(c.target);
        s.settings.requireValidationKeys = c.requireKeys;
        s.vkeyState = 0;
        s.isUserLogin = c.userLogin;
        ASSERT_EQ(s.CoreOpenPath(reinterpret_cast<const uint8_t*>("\x03" "WEB\0" "\x05" "BENCH\0")), 0);
        s.nextEvent = c.event;
        const int opensBefore = s.opens, closesBefore = s.closes;
        HTTPRunFolderRules(s, store);
        EXPECT_EQ(Changes(), c.changes);
        EXPECT_EQ(Status(Out()), c.http) << Out();
        EXPECT_EQ(s.pURLArgs->GetValue("Type"), nullptr);
        EXPECT_EQ(s.pURLArgs->GetValue("Index"), nullptr);
        if (c.http == 302) {
            EXPECT_NE(Header(Out(), "Location").find("/__OBJID_"), std::string::npos) << Out();
            EXPECT_EQ(s.closeSeconds, std::vector<int32_t>{1200});  // the opened object, kept
            EXPECT_EQ(s.curOp, opDone);
        }
        // The folder the GET opened is still the current object, for the GET to close.
        EXPECT_EQ(s.CoreCurrentObjID(), 11);
        EXPECT_EQ(s.opens - opensBefore, s.closes - closesBefore);
        s.CoreCloseObject(0);
    }
    s.settings.requireValidationKeys = 0;
    s.isUserLogin = 1;
}

// A successful unsend answers nothing: the item element goes back on the path and the item is
// shown; a refused one answers 500 with the unsend page.
TEST_F(IndexOperations, UnsendShowsTheItemOrFails) {
    s.entries[2].status = 0x0028;
    s.Build();
    Operate("/Web/Bench/Item%20two", "Unsend", nullptr);
    EXPECT_EQ(Changes(), "Unsend(11,2,1002,abcd)");
    EXPECT_EQ(result, HTTPURLCommandResult::kShowTarget);
    EXPECT_EQ(Out(), "");
    EXPECT_STREQ(s.curHTTPPath, "/Web/Bench/Item%20two");
    EXPECT_EQ(s.opens, s.closes);

    store.result = 1005;
    store.changes.clear();
    Operate("/Web/Bench/Item%20two", "Unsend", nullptr);
    EXPECT_EQ(Status(Out()), 500);
    EXPECT_EQ(Body(Out()), "page 750013: 1005");
    EXPECT_EQ(result, HTTPURLCommandResult::kAnswered);
}

// The answers of the operation's results, each with its page.
TEST_F(IndexOperations, FailuresAnswerWithTheOperationsPage) {
    struct Case {
        const char* name;
        ZPErr result;
        int http;
        const char* body;
    } cases[] = {
        {"Delete", 1005, 500, "page 750011: 1005"},
        {"Delete", 1030, 403, "page 750011: 1030"},
        {"Delete", 1029, 403, "page 750011: 1029"},
        {"Delete", 1081, 404, "page 750011: 1081"},
        {"Watch", 1005, 500, "page 750006: 1005"},
        {"Watch", 1010, 401, "page 751701: 1010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.result));
        store.result = c.result;
        Operate("/Web/Bench/Minutes", c.name, "1");
        EXPECT_EQ(Status(Out()), c.http);
        EXPECT_EQ(Body(Out()), c.body);
        EXPECT_EQ(s.opens, s.closes);
    }
}

// Deleted entries are found by an undelete only, once the container listed them.
TEST_F(IndexOperations, UndeleteFindsTheDeletedEntries) {
    Operate("/Web/Bench/Old%20notes", "Undelete", "1");
    EXPECT_EQ(Status(Out()), 204) << Out();
    EXPECT_EQ(Changes(), "Undelete(4)");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"open |WEB|BENCH", "deleted items"}));

    store.changes.clear();
    s.deletedShown = false;
    s.calls.clear();
    Operate("/Web/Bench/Old%20notes", "Delete", "1");
    EXPECT_EQ(Status(Out()), 404);
    EXPECT_EQ(Body(Out()), "page 750006: 1081");
    EXPECT_EQ(Changes(), "");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"open |WEB|BENCH"}));
    EXPECT_EQ(s.opens, s.closes);
}

// Refusals come before anything is opened; a validation key serves one operation.
TEST_F(IndexOperations, RefusalsOpenNothing) {
    struct Case {
        bool readOnly;
        int32_t login;
        bool keys;
        int32_t vkey;
        int http;
        const char* body;
    } cases[] = {
        {true, 1, false, 0, 403, "page 750006: 1030"},
        {true, 0, false, 0, 403, "page 750006: 1030"},
        {false, 0, false, 0, 401, "page 751701: 1010"},
        {false, 1, true, 0, 403, "page 751805: 7201"},
        {false, 1, true, 1, 204, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        s.siteReadOnly = c.readOnly;
        s.isUserLogin = c.login;
        s.settings.requireValidationKeys = c.keys;
        s.vkeyState = c.vkey;
        s.calls.clear();
        store.changes.clear();
        Operate("/Web/Bench/Minutes", "Delete", "1");
        EXPECT_EQ(Status(Out()), c.http);
        EXPECT_EQ(Body(Out()), c.body);
        if (c.http != 204) {
            EXPECT_TRUE(s.calls.empty());
            EXPECT_EQ(Changes(), "");
        }
    }
    // The key was used: the next operation of the request has none.
    store.changes.clear();
    Operate("/Web/Bench/Minutes", "Delete", "1");
    EXPECT_EQ(Status(Out()), 403);
    EXPECT_EQ(Changes(), "");
}

// Where the item is looked for: form operations trailing the path are dropped, an unknown name
// answers 404 and closes the folder, "__OBJID_<n>" names an open object, and an element with a
// place after its ids opens the entry and takes that row of its listing.
TEST_F(IndexOperations, TheItemThePathNames) {
    Operate("/Web/Bench/Minutes/__Reply?x=1", "Delete", "1");
    EXPECT_EQ(Changes(), "Delete(1)");
    EXPECT_EQ(Status(Out()), 204);

    store.changes.clear();
    Operate("/Web/Bench/Nothing", "Delete", "1");
    EXPECT_EQ(Status(Out()), 404);
    EXPECT_EQ(Changes(), "");
    EXPECT_EQ(s.opens, s.closes);

    // An open object of the connection: made current, its own item changed.
    store.changes.clear();
    s.calls.clear();
    s.open.push_back({11, -1});
    Operate("/__OBJID_11", "Watch", "2");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"current 11"}));
    EXPECT_EQ(Changes(), "Watch(11,-1,2)");
    EXPECT_EQ(Status(Out()), 204);

    store.changes.clear();
    s.calls.clear();
    // An ObjID the connection has not open names nothing there is to change.
    for (ZPErr missing : {1015, 1005}) {
        s.setOpenResult = missing;
        Operate("/__OBJID_9", "Watch", "2");
        EXPECT_EQ(Changes(), "");
        EXPECT_EQ(Status(Out()), 404);
        EXPECT_EQ(Body(Out()), "page 750006: 1081");
    }
}

// A reorder moves the item by n rows that hold items; rows without one are passed uncounted, and
// the move stops at either end of the listing.
TEST_F(IndexOperations, ReorderCountsRowsWithItems) {
    struct Case {
        std::vector<bool> hasItem;  // of the rows 0..
        const char* target;
        const char* n;
        const char* changes;
    } cases[] = {
        {{true, true, true, true, true, true}, "Minutes", "2", "Reorder(1,4)"},
        {{true, true, true, true, true, true}, "Minutes", "-1", "Reorder(1,0)"},
        {{true, true, true, false, true, true}, "Minutes", "2", "Reorder(1,5)"},
        {{true, true, false, true, true, true}, "Minutes", "2", "Reorder(1,4)"},
        {{true, true, true, true, true, true}, "Minutes", "9", "Reorder(1,6)"},
        {{true, true, true, true, true, true}, "Draft", "-9", "Reorder(3,0)"},
        {{false, true, true, true, true, true}, "Item two", "-2", "Reorder(2,0)"},
        {{true, true, true, true, true, true}, "Agenda", "-1", ""},
        {{true, true, true, true, true, true}, "Minutes", "0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " by " + c.n);
        s.entries = {{"Agenda"}, {"Minutes"}, {"Item two"}, {"Draft"}, {"Report"}, {"Summary"}};
        for (size_t i = 0; i < c.hasItem.size(); i++) s.entries[i].hasItem = c.hasItem[i];
        s.Build();
        store.changes.clear();
        s.open.clear();
        s.opens = s.closes = 0;
        Request(std::string("/Web/Bench/") + c.target);
        DoIndexOperation(s, 0x06D48032, c.n, store, &result);
        EXPECT_EQ(Changes(), c.changes);
        EXPECT_EQ(Status(Out()), 204);
    }
}

// "Close=<seconds>" keeps the container cached that long (-1: 1200, no value: 0); a trash can is
// let go at once; otherwise the default.
TEST_F(IndexOperations, TheContainerIsClosedAsAsked) {
    struct Case {
        const char* target;
        int8_t subtype;
        int32_t seconds;
    } cases[] = {
        {"/Web/Bench/Minutes", 0, -1},
        {"/Web/Bench/Minutes?Close=30", 0, 30},
        {"/Web/Bench/Minutes?Close=-1", 0, 1200},
        {"/Web/Bench/Minutes?Close", 0, 0},
        {"/Web/Bench/Minutes", 42, 0},
        {"/Web/Bench/Minutes?Close=30", 42, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " subtype " + std::to_string(c.subtype));
        s.folderItem.SubType = c.subtype;
        s.closeSeconds.clear();
        Operate(c.target, "Delete", "1");
        EXPECT_EQ(Status(Out()), 204);
        EXPECT_EQ(s.closeSeconds, std::vector<int32_t>{c.seconds});
        EXPECT_FALSE(s.pURLArgs->Has("Close"));
    }
}

class Navigation : public IndexOperations {
  protected:
    ZPErr Navigate(const std::string& target, const char* name) {
        Request(target);
        return OpenNeighbourItem(s, HTTPURLCommandOf(name).navigation, store, &result);
    }
};

// Each navigation argument opens its neighbour; a neighbour of another name is a redirect to it,
// no neighbour shows the item itself; whatever was opened is closed again.
TEST_F(Navigation, TheNeighbourIsOpenedAndNamed) {
    struct Case {
        const char* name;
        int32_t neighbour;  // row, -1 none
        const char* target;
        int32_t from;  // the row of the target
        HTTPURLCommandResult result;
        const char* path;
    } cases[] = {
        {"Next", 3, "/Web/Bench/Item%20two", 2, HTTPURLCommandResult::kRedirect, "/Web/Bench/Draft"},
        {"prev", 1, "/Web/Bench/Item%20two", 2, HTTPURLCommandResult::kRedirect, "/Web/Bench/Minutes"},
        {"NextUnread", 0, "/Web/Bench/Item%20two", 2, HTTPURLCommandResult::kRedirect, "/Web/Bench/Agenda"},
        {"PrevUnread", 2, "/Web/Bench/Minutes", 1, HTTPURLCommandResult::kRedirect, "/Web/Bench/Item%20two"},
        {"NextInThread", 1, "/Web/Bench/Item%20two", 2, HTTPURLCommandResult::kRedirect, "/Web/Bench/Minutes"},
        {"PrevInThread", 2, "/Web/Bench/Draft", 3, HTTPURLCommandResult::kRedirect, "/Web/Bench/Item%20two"},
        {"NextInThread", -1, "/Web/Bench/Item%20two", 2, HTTPURLCommandResult::kShowTarget, "/Web/Bench/Item%20two"},
        {"Next", 2, "/Web/Bench/item%20TWO", 2, HTTPURLCommandResult::kShowTarget, "/Web/Bench/item%20TWO"},
    };
    for (const Case& c : cases)
    for (bool late : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " from " + c.target + (late ? ", none found on the wait" : ""));
        store.answeredLate = late;
        int32_t option = HTTPURLCommandOf(c.name).navigation;
        store.neighbour.assign(7, -1);
        store.neighbour[size_t(option)] = c.neighbour;
        store.changes.clear();
        s.calls.clear();
        s.opens = s.closes = 0;
        EXPECT_EQ(Navigate(c.target, c.name), 0);
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(s.curHTTPPath, c.path);
        EXPECT_EQ(Out(), "");  // the GET answers
        ASSERT_FALSE(store.changes.empty());
        EXPECT_EQ(store.changes[0], "OpenNeighbour(11," + std::to_string(c.from) + "," + std::to_string(option) + ")");
        EXPECT_EQ(s.calls.front(), "open |WEB|BENCH");
        EXPECT_EQ(s.opens, s.closes);
        EXPECT_TRUE(s.open.empty());
    }
}

// A folder of the listing is linked with the "/" of its path: moving from it, or to it, names the
// folder as its own URL does, never with the "/" inside its element.
TEST_F(Navigation, AFolderIsNamedAsItsURLNamesIt) {
    s.entries[1].type = 2;  // "Minutes"
    s.entries[3].type = 2;  // "Draft"
    s.Build();
    struct Case {
        const char* name;
        int32_t neighbour;
        const char* target;
        HTTPURLCommandResult result;
        const char* path;
    } cases[] = {
        {"NextInThread", -1, "/Web/Bench/Minutes/", HTTPURLCommandResult::kShowTarget, "/Web/Bench/Minutes/"},
        {"Next", 3, "/Web/Bench/Item%20two", HTTPURLCommandResult::kRedirect, "/Web/Bench/Draft/"},
        {"Next", 2, "/Web/Bench/Minutes/", HTTPURLCommandResult::kRedirect, "/Web/Bench/Item%20two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + c.target);
        int32_t option = HTTPURLCommandOf(c.name).navigation;
        store.neighbour.assign(7, -1);
        store.neighbour[size_t(option)] = c.neighbour;
        s.opens = s.closes = 0;
        EXPECT_EQ(Navigate(c.target, c.name), 0);
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(s.curHTTPPath, c.path);
        EXPECT_EQ(s.opens, s.closes);
    }
}

TEST_F(Navigation, FailuresAnswerWithTheirPages) {
    struct Case {
        ZPErr openResult, neighbourResult;
        const char* target;
        int http;
        const char* body;
    } cases[] = {
        {0, 0, "/Web/Bench/Nothing", 404, "page 751902: 1081"},
        {1081, 0, "/Web/Bench/Minutes", 404, "page 751902: 1081"},
        {1030, 0, "/Web/Bench/Minutes", 403, "page 751801: 1030"},
        {1005, 0, "/Web/Bench/Minutes", 500, "page 750009: 1005"},
        {0, 1005, "/Web/Bench/Minutes", 500, "page 750009: 1005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.openResult) + "/" + std::to_string(c.neighbourResult));
        s.openResult = c.openResult;
        store.neighbourResult = c.neighbourResult;
        s.opens = s.closes = 0;
        Navigate(c.target, "Next");
        EXPECT_EQ(result, HTTPURLCommandResult::kAnswered);
        EXPECT_EQ(Status(Out()), c.http);
        EXPECT_EQ(Body(Out()), c.body);
        EXPECT_EQ(s.opens, s.closes);
    }
}

}  // namespace
