// Arbitrary URL commands and arguments to the start of a GET over a scripted core server: a folder
// of five entries (one an unsolicited chat's ObjID away), the index operations and navigation of
// the pages' room on a scripted item store. The first byte chooses the session (logged in or not,
// a read-only site, validation keys asked for and the request's key state) and, with the second,
// what the scripted store and opens answer; the rest is the request target, its query the
// arguments. What is checked: the request ends within a bounded number of steps with one answer
// that is a status line; nothing is closed more often than it was opened; no command is left
// undone (501); no refusal or missing object is answered as a failure of the server (500); a
// refused change changed nothing.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/pages/index_operations.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

const char* const kNames[] = {"Agenda", "Minutes", "Item two", "Draft", "Old notes"};
constexpr int32_t kRows = 5;

class FuzzSession : public CICHTTP {
  public:
    struct Open {
        int16_t id;
        int32_t row;  // -1: the folder
    };
    std::vector<Open> open;
    std::vector<MLItem> items;
    MLItem folder;
    ZPErr openResult = 0;
    int opens = 0, closes = 0, calls = 0;
    int16_t nextID = 12;

    FuzzSession() {
        for (int32_t i = 0; i < kRows; i++) {
            MLItem it;
            MLItem::Init(&it);
            it.Index = i;
            it.OpenObjID = -1;
            it.ObjType = i == 3 ? 6 : 4;
            size_t n = strlen(kNames[i]);
            it.name[0] = uint8_t(n);
            memcpy(it.name + 1, kNames[i], n);
            MLItem::SetStatus(&it, i == 1 ? 0x0080 : i == 2 ? 0x0020 : 0);
            items.push_back(it);
        }
        MLItem::Init(&folder);
        folder.ObjType = 1;
        folder.name[0] = 5;
        memcpy(folder.name + 1, "Bench", 5);
    }
    bool Busy() { return ++calls > 5000; }
    MLItem* Own() {
        if (open.empty()) return nullptr;
        return open.back().row < 0 ? &folder : &items[size_t(open.back().row)];
    }
    ZPErr CoreOpenPath(const uint8_t*) override {
        if (Busy()) return 1027;
        if (openResult) return openResult;
        opens++;
        open.push_back({11, -1});
        return 0;
    }
    ZPErr CoreOpenEntry(int16_t, int32_t index) override {
        if (Busy() || index < 0 || index >= kRows) return 1081;
        opens++;
        open.push_back({nextID++, index});
        return 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        Check(!open.empty());
        open.pop_back();
        return 0;
    }
    ZPErr CoreCloseParent(int32_t) override {
        if (open.size() < 2) return 1015;
        closes++;
        open.erase(open.end() - 2);
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    ZPErr CoreGetDeletedItems() override { return 0; }
    ZPErr CoreSetOpenObject(int16_t objID) override {
        if (objID != 7) return 1005;
        opens++;
        open.push_back({7, -1});
        return 0;
    }
    int16_t CoreCurrentObjID() override { return open.empty() ? -1 : open.back().id; }
    MLItem* CoreObjectItem() override { return Own(); }
    // The folder is a conference when the input says so; its entries are files.
    uint16_t CoreObjectType() override { return open.empty() ? 0 : open.back().row < 0 ? folderType : 6; }
    uint16_t folderType = 2;
    bool CoreFindByName(const char* name, int16_t* objID, int32_t* index, uint32_t, bool) override {
        if (open.empty() || open.back().row >= 0 || !name) return false;
        for (int32_t i = 0; i < kRows; i++)
            if (strcasecmp(kNames[i], name) == 0) {
                *objID = 11;
                *index = i;
                return true;
            }
        return false;
    }
    bool CoreFindByIDs(int16_t*, int32_t*, int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       bool) override {
        return false;
    }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
    bool CoreHasObjectData() override { return true; }
    const uint8_t* CoreObjectHeader() override { return reinterpret_cast<const uint8_t*>("head"); }
    bool CoreObjectSetUp() override { return true; }
    bool CoreObjectIdle() override { return true; }
    uint64_t CoreDocEditDataSize() override { return 0; }
    uint64_t CoreStyleDataSize() override { return 0; }
    int32_t CoreListEntry(bool, bool, MLItem** out) override {
        *out = nullptr;
        return 3;
    }
    int32_t CoreReadData(uint16_t, bool, uint8_t*, uint64_t* length) override {
        *length = 0;
        return 3;
    }
    bool CoreLoggedIn() override { return true; }
    ZPErr CoreLogout(int, int32_t) override { return 0; }
    // The commands on a target.
    ZPErr CoreSubscribeCurrent() override {
        changes++;
        return changeResult;
    }
    ZPErr CoreAcceptChat(int16_t objID) override {
        if (objID != 7) return 1081;
        if (changeResult) return changeResult;
        opens++;
        open.push_back({nextID++, -1});
        return 0;
    }
    ZPErr CoreCloseUnsolicited(int16_t objID) override { return objID == 7 ? 0 : 1081; }

    ZPErr changeResult = 0;  // what a changing call answers
    int changes = 0;
};

// The item operations of the scripted folder: each change counted.
class FuzzStore : public HTTPItemStore {
  public:
    FuzzSession* s = nullptr;
    ZPErr neighbourResult = 0;

    MLItem* ListItemAt(CICHTTP&, int32_t index) override {
        if (index == -1) return s->Own();
        if (s->open.empty() || s->open.back().row >= 0 || index < 0 || index >= kRows) return nullptr;
        return &s->items[size_t(index)];
    }
    MLItem* EntryOf(CICHTTP& c, int16_t, int32_t index) override { return ListItemAt(c, index); }
    int32_t ListRowCount(CICHTTP&) override { return s->open.empty() ? -1 : s->open.back().row < 0 ? kRows : 2; }
    bool RowHasItem(CICHTTP&, int32_t row) override { return row >= 0 && row < kRows; }
    bool CalendarOpen(CICHTTP&) override { return false; }
    ZPErr Change() {
        s->changes++;
        return s->changeResult;
    }
    ZPErr Delete(CICHTTP&, int32_t) override { return Change(); }
    ZPErr Undelete(CICHTTP&, int32_t) override { return Change(); }
    ZPErr Watch(CICHTTP&, int16_t, int32_t, int32_t) override { return Change(); }
    ZPErr SendItem(CICHTTP&, int16_t, int32_t) override { return Change(); }
    ZPErr Unread(CICHTTP&, int16_t, int32_t, int32_t) override { return Change(); }
    ZPErr Unsend(CICHTTP&, int16_t, int32_t, uint32_t, uint32_t) override { return Change(); }
    ZPErr Approve(CICHTTP&, int16_t, int32_t, int32_t) override { return Change(); }
    ZPErr SetListField(CICHTTP&, int16_t, int32_t, int16_t, int16_t, const void*, uint32_t) override {
        return Change();
    }
    ZPErr SetName(CICHTTP&, const char*, int32_t) override { return Change(); }
    ZPErr SetSubject(CICHTTP&, const char*, int32_t) override { return Change(); }
    ZPErr Reorder(CICHTTP&, int32_t, int32_t) override { return Change(); }
    ZPErr RunRules(CICHTTP&, int32_t, uint32_t, uint32_t) override { return Change(); }
    ZPErr TakeOpenedObject(CICHTTP&) override { return 1081; }
    void CancelOpenedObject(CICHTTP&, int16_t) override {}
    ZPErr OpenNeighbour(CICHTTP&, int16_t, int32_t index, int32_t option) override {
        if (neighbourResult) return neighbourResult;
        int32_t row = option % 2 ? index + 1 : index - 1;
        if (row < 0 || row >= kRows) return 1062;
        s->opens++;
        s->open.push_back({s->nextID++, row});
        return 0;
    }
};

FuzzStore gStore;

HTTPURLCommandResult IndexHook(CICHTTP& s, uint32_t code, const char* value) {
    HTTPURLCommandResult r;
    DoIndexOperation(s, code, value, gStore, &r);
    return r;
}

HTTPURLCommandResult NavigateHook(CICHTTP& s, int32_t option) {
    HTTPURLCommandResult r;
    OpenNeighbourItem(s, option, gStore, &r);
    return r;
}

// What a change answers: done, refused (no rights, an administrator's object, not for this item),
// the item gone.
const ZPErr kResults[] = {0, 1030, 1081, 1017, 1029, 0, 1030, 1081};

int Status(const std::string& out) {
    if (out.compare(0, 9, "HTTP/1.1 ") != 0 || out.size() < 12) return -1;
    return atoi(out.c_str() + 9);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    HTTPInstallGetOperation();
    HTTPURLCommandHooks hooks;
    hooks.indexOperation = IndexHook;
    hooks.navigate = NavigateHook;
    HTTPSetURLCommandHooks(hooks);
    HTTPSetRuleRunPage([](CICHTTP& s) { HTTPRunFolderRules(s, gStore); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    uint8_t mode = data[0], results = data[1];
    std::string target(reinterpret_cast<const char*>(data + 2), size - 2);
    target.erase(std::find(target.begin(), target.end(), '\0'), target.end());
    if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');

    FuzzSession s;
    gStore.s = &s;
    s.isUserLogin = mode & 1;
    s.folderType = (mode >> 5) & 1 ? 1 : 2;
    s.siteReadOnly = (mode >> 1) & 1;
    s.settings.requireValidationKeys = (mode >> 2) & 1;
    s.vkeyState = (mode >> 3) & 1 ? 1 : (mode >> 4) & 1 ? -2 : 0;
    s.changeResult = kResults[results & 7];
    gStore.neighbourResult = (results >> 3) & 1 ? 1062 : 0;  // no neighbour there
    s.openResult = (results >> 6) == 1 ? 1081 : (results >> 6) == 2 ? 1030 : 0;
    auto* mem = new CHTTPMemStream("");
    mem->Hold(true);
    s.stream.reset(mem);
    s.requestBusy = 1;
    s.keepAlive = 1;
    s.serverVersion = 257;
    s.clientVersion = 257;
    snprintf(s.methodName, sizeof s.methodName, "GET");
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path.c_str());
    s.pURLParser = std::make_unique<CURLParser>(path.c_str());
    if (q != std::string::npos) {
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(target.c_str() + q + 1, 65001);
    }
    bool refusedUp = !s.isUserLogin || s.siteReadOnly ||
                     (s.settings.requireValidationKeys && (s.vkeyState == 0 || s.vkeyState == -2));
    s.curOp = opGet;
    s.RunFirstStep();
    int steps = 0;
    for (; steps < 200 && s.curOp != opDone && s.curOp != opNone; steps++) s.Idle();
    if (getenv("GET_COMMANDS_FUZZ_SHOW"))
        fprintf(stderr, "steps %d opens %d closes %d changes %d answer:\n%s\n", steps, s.opens, s.closes, s.changes,
                mem->Output().substr(0, 2000).c_str());
    Check(steps < 200);
    Check(s.closes <= s.opens);
    int status = Status(mem->Output());
    Check(status >= 200 && status < 600);
    // A 501 may only say that no page shows the target's kind yet, never that a command was left.
    Check(status != 501 || mem->Output().find("No page of this gateway shows") != std::string::npos);
    // A refusal, or an object that is not there, is never answered as a failure of the server (a
    // 500 is left for what the scripted server cannot do, such as the connection's own opens).
    if (status == 500) {
        const std::string& out = mem->Output();
        size_t at = out.find("</P>");
        size_t colon = at == std::string::npos ? std::string::npos : out.rfind(": ", at);
        int code = colon == std::string::npos ? 0 : atoi(out.c_str() + colon + 2);
        for (ZPErr refusal : {1005, 1017, 1029, 1030, 1081}) Check(code != refusal);
    }
    // A login that may not change the store changed nothing.
    if (refusedUp) Check(s.changes == 0);
    return 0;
}
