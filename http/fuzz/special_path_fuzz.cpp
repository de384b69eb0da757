// Arbitrary paths to the special-path open and its walk over a scripted core server. The input's
// first byte chooses the session (logged in or not, administrator, name resolution, peeking,
// notification, the URL space's legacy words, the server's release); the rest, split at '/',
// '|' or NUL, is the path, given as a core-server path or as an external path. The scripted server
// knows a few names below every folder, items with ids and attachments, and answers every
// special open with a new object. What is checked: the open ends after a bounded number of
// core-server calls; it never closes more than it opened; a success leaves an object current;
// the notification flag is 0 or 1 and 0 on failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/pages/special_paths.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// The stack stands for the server's open objects. Its last element is the current one, and an
// object's id is base plus its position: with three open, the ids are 20 to 22 and 22 is current.
// Answers depend only on arguments, settings, this stack and the call count, so an input replays
// the same way.
class FuzzPathCore : public HTTPPathCore {
  public:
    std::vector<int> stack;  // object kinds: 0 folder, 1 message, 2 file
    int16_t base = 20;
    int calls = 0;
    int closedTooMany = 0;
    bool admin = false;
    uint32_t version = 11000;

    // Opens and waits spend one shared budget. The first 20000 calls succeed and later ones return
    // 9999, so a walk that loops over them meets an error. The limit also keeps ids within
    // int16_t: the highest possible is 20 + 20000 - 1 = 20019.
    ZPErr Call() { return ++calls > 20000 ? 9999 : 0; }
    // A refused call leaves the stack as it was.
    ZPErr Push(int kind) {
        if (ZPErr r = Call()) return r;
        stack.push_back(kind);
        return 0;
    }
    // Matching is case-sensitive, but a name under three bytes passes whatever it holds: "XY" and
    // the empty name are known, "docs" is not.
    static bool Known(const std::string& e) {
        static const char* const kNames[] = {"INBOX", "DOCS", "A", "B", "REPORT", "WWW", "SITE", "EN", "OnlineHelp"};
        for (const char* n : kNames)
            if (e == n) return true;
        return e.size() < 3;
    }
    // A path of several elements still pushes one object, a message when the last element is
    // REPORT and a folder otherwise. Unknown elements pass if they begin with one of four marker
    // characters. An empty element is already known, so x[0] is read only from names of three
    // bytes or more.
    ZPErr Walked(int32_t type, const uint8_t* path) {
        std::vector<std::string> e = type == 2 ? ExternalPathElements(reinterpret_cast<const char*>(path))
                                               : ServerPathElements(path, 4096);
        if (e.empty()) return 1081;
        for (const std::string& x : e)
            if (!Known(x) && x[0] != '~' && x[0] != '/' && x[0] != '#' && x[0] != '\\') return 1081;
        return Push(e.back() == "REPORT" ? 1 : 0);
    }
    ZPErr OpenPath(CICHTTP&, int32_t type, const uint8_t* path, uint16_t) override { return Walked(type, path); }
    ZPErr OpenRelPath(CICHTTP&, int32_t type, const uint8_t* path, uint16_t) override {
        return stack.empty() ? 1015 : Walked(type, path);
    }
    // Index 4 gives 4 % 3 = 1, a message; index 6 is refused.
    ZPErr OpenEntry(CICHTTP&, int16_t, int32_t index, uint16_t) override { return index > 5 ? 1081 : Push(index % 3); }
    // Only index 1 is found in the cache, so a walk can meet both a hit and a miss.
    ZPErr OpenCachedEntry(CICHTTP&, int16_t, int32_t index) override { return index == 1 ? Push(0) : kPathErrNotOpen; }
    ZPErr OpenUnsolicited(CICHTTP&, int16_t objID) override { return objID == 5 ? Push(0) : 1005; }
    // Opening by id pushes a second entry of the same kind and leaves the first in place. With two
    // objects open, asking for id 20 makes a new current object with id 22.
    ZPErr SetOpenObject(CICHTTP&, int16_t objID) override {
        return objID >= base && objID < base + int16_t(stack.size()) ? Push(stack[size_t(objID - base)]) : 1005;
    }
    // Only a message has attachments: index 0 is a file, 1 to 3 are messages in turn, so
    // attachments can nest.
    ZPErr OpenAttachment(CICHTTP&, int32_t index) override {
        if (stack.empty() || stack.back() != 1 || index > 3) return 1081;
        return Push(index == 0 ? 2 : 1);
    }
    ZPErr OpenTypedFolder(CICHTTP&, int32_t subtype, bool cached) override {
        return cached ? kPathErrNotOpen : subtype == 1 || subtype == 15 || subtype == 72 ? Push(0) : 1081;
    }
    ZPErr OpenSystemProfile(CICHTTP&) override { return Push(0); }
    ZPErr OpenDesktop(CICHTTP&, bool cached) override { return cached ? kPathErrNotOpen : Push(0); }
    ZPErr OpenResumeByName(CICHTTP&, const char*, int32_t) override { return Push(0); }
    ZPErr OpenResumeByCID(CICHTTP&, uint32_t cid, int32_t) override { return cid ? Push(0) : 1081; }
    ZPErr OpenResume(CICHTTP&, int16_t, int32_t, int32_t) override { return Push(0); }
    ZPErr OpenUserInfo(CICHTTP&, uint32_t, const char*) override { return Push(0); }
    ZPErr OpenUserDesktop(CICHTTP&, const char* name) override { return name && *name ? Push(0) : 1081; }
    ZPErr OpenACL(CICHTTP&, int16_t, int32_t, uint16_t) override { return stack.empty() ? 1015 : Push(0); }
    ZPErr OpenRules(CICHTTP&, int16_t, int32_t) override { return stack.empty() ? 1015 : Push(0); }
    ZPErr OpenGetInfo(CICHTTP&, int16_t, int32_t) override { return stack.empty() ? 1015 : Push(0); }
    ZPErr OpenHistory(CICHTTP&, int16_t, int32_t) override { return stack.empty() ? 1015 : Push(0); }
    ZPErr WhosOnline(CICHTTP&, int32_t) override { return Push(0); }
    ZPErr WhosPresent(CICHTTP&, int32_t) override { return stack.empty() ? 1015 : Push(0); }
    ZPErr OpenIMFolder(CICHTTP&, const std::vector<uint32_t>& ids) override {
        Check(ids.size() <= 511);
        return Push(0);
    }
    // A hit names the current object as the container, with an index of 0 to 4, which OpenEntry
    // accepts. For sysID 7, 7 % 3 = 1 counts as found and 7 % 5 gives index 2; multiples of 3,
    // zero included, are not found.
    bool FindByIDs(CICHTTP&, const ObjIDPathIDs& ids, uint32_t, int16_t* objID, int32_t* index) override {
        if (stack.empty() || (ids.sysID % 3) == 0) return false;
        *objID = int16_t(base + int16_t(stack.size()) - 1);
        *index = int32_t(ids.sysID % 5);
        return true;
    }
    // The index comes from the name's length: REPORT gives 6 % 5 = 1, INBOX gives 0.
    bool FindByName(CICHTTP&, const char* name, int16_t* objID, int32_t* index) override {
        if (stack.empty() || !Known(name)) return false;
        *objID = int16_t(base + int16_t(stack.size()) - 1);
        *index = int32_t(strlen(name) % 5);
        return true;
    }
    bool FindByCID(CICHTTP& s, uint32_t cid, int16_t* objID, int32_t* index) override {
        ObjIDPathIDs ids;
        ids.sysID = cid;
        return FindByIDs(s, ids, 1, objID, index);
    }
    ZPErr WaitForObject(CICHTTP&) override { return stack.empty() ? 1015 : Call(); }
    ZPErr WaitForData(CICHTTP&) override { return stack.empty() ? 1015 : Call(); }
    // A close with nothing open is counted as well as refused, so the final check sees it even if
    // the caller drops the error.
    ZPErr CloseObject(CICHTTP&, int32_t) override {
        if (stack.empty()) return ++closedTooMany, 1015;
        stack.pop_back();
        return 0;
    }
    // Removes the object below the current one. Ids are positions, so the current object's id
    // drops by one, from 22 to 21 with three open.
    ZPErr CloseParent(CICHTTP&, int32_t) override {
        if (stack.size() < 2) return 1015;
        stack.erase(stack.end() - 2);
        return 0;
    }
    ZPErr FocusObject(CICHTTP&) override { return stack.empty() ? 1015 : 0; }
    void RaiseFillCount(CICHTTP&, int16_t, int32_t) override {}
    int16_t CurrentObjID(CICHTTP&) override { return stack.empty() ? -1 : int16_t(base + int16_t(stack.size()) - 1); }
    uint16_t ObjectType(CICHTTP&) override {
        if (stack.empty()) return 0;
        return stack.back() == 0 ? 2 : stack.back() == 1 ? 4 : 5;
    }
    MLItem* ObjectItem(CICHTTP&) override { return nullptr; }
    // Rights change with the parity of the call count, so they can differ after an open or a wait
    // but hold steady between them.
    uint32_t ObjectRights(CICHTTP&) override { return calls & 1 ? 0x10080 : 0; }
    uint16_t CurrentFormID(CICHTTP&) override { return 0; }
    bool IsSpecialDocument(CICHTTP&) override { return !stack.empty() && calls % 7 == 0; }
    bool IsAdministrator(CICHTTP&) override { return admin; }
    int32_t UserCID(CICHTTP&) override { return 7; }
    uint32_t ServerVersion(CICHTTP&) override { return version; }
    // Drops the first and last characters, so "(Ann)" resolves to "Ann". The length test comes
    // first because strlen - 2 would wrap on a shorter string.
    bool ResolveUser(CICHTTP&, const char* address, std::string* name, uint32_t* cid) override {
        if (strlen(address) < 4) return false;
        *name = std::string(address + 1, strlen(address) - 2);
        *cid = 42;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const uint8_t mode = data[0];
    // Built once and reused by later inputs, so the fields chosen by the mode byte are assigned
    // again on every run.
    static CICHTTP* session = [] {
        auto* s = new CICHTTP();
        snprintf(s->curSubPath, sizeof s->curSubPath, "site|EN|");
        return s;
    }();
    CICHTTP& s = *session;
    s.isUserLogin = (mode & 1) ? 1 : 0;
    s.settings.urlSpaceVersion = (mode & 2) ? 1 : 2;
    s.peekFlag = (mode & 4) ? 1 : 0;
    s.siteLoginMode = (mode & 0x40) ? 3 : -1;
    s.sitePublishMode = (mode & 0x40) ? 2 : 0;
    // A new core for each input starts with an empty stack and a full call budget.
    FuzzPathCore core;
    core.admin = (mode & 8) != 0;
    core.version = (mode & 0x80) ? 10000 : 11000;
    const bool resolveNames = (mode & 16) != 0;
    const bool external = (mode & 32) != 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> elements;
    size_t at = 0;
    // The loop runs one step past the end to emit the last element. Empty elements are kept:
    // "A//B" gives "A", "" and "B", and an empty text gives one empty element. A '|' is not split
    // here and stays in its element.
    for (size_t i = 0; i <= text.size(); i++)
        if (i == text.size() || text[i] == '/' || text[i] == '\0') {
            elements.push_back(text.substr(at, i - at));
            at = i + 1;
        }
    // The same bit sets resolveNames, so notification starts at 1 exactly when names are resolved.
    int32_t notify = (mode & 0x10) ? 1 : 0;
    HTTPSpecialPathResult result;
    ZPErr r;
    if (external) {
        std::string ext;
        // Each element gets a leading bar, so A and B become "|A|B". The split removed every NUL,
        // so c_str() carries the whole text, and the length passed counts its terminator.
        for (const std::string& e : elements) ext += "|" + e;
        r = OpenSpecialPath(s, 2, reinterpret_cast<const uint8_t*>(ext.c_str()), ext.size() + 1, &notify, resolveNames,
                            core, &result);
    } else {
        // The elements' bytes plus their number come to exactly size, since n elements use n - 1
        // separators of the size - 1 text bytes. That leaves two bytes for each, and 16 over.
        std::vector<uint8_t> path(size * 2 + 16);
        size_t n = MakeServerPath(elements, 0, elements.size(), path.data(), path.size());
        r = OpenSpecialPath(s, 1, path.data(), n, &notify, resolveNames, core, &result);
    }
    // Going over the budget leaves the count above 20000, so this fails even when the open
    // swallowed the 9999.
    Check(core.calls < 20000);
    Check(core.closedTooMany == 0);
    Check(notify == 0 || notify == 1);
    if (r) Check(notify == 0);
    // The stack began empty, so an object here was opened during this run.
    if (r == 0) Check(!core.stack.empty());
    return 0;
}
