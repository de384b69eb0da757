// Special paths and their walk over a scripted core server: a desktop with an inbox (a message
// with attachments, one a forwarded message with a file of its own), a documents folder and a
// person, users' home areas, the help and the web folder of the configuration. Each row names a
// path, what the session is, and the status, the object reached and the core-server calls the
// open made; objects opened on the way are closed behind the one reached.
#include <gtest/gtest.h>

#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/pages/special_paths.h"
#include "session_fixture.h"

namespace {

// One object of the scripted server: a folder, message or file, told apart by the type number.
// kids and atts are indexes into ScriptedPathCore::nodes rather than pointers, so they stay right
// when Add grows that vector in the middle of a walk.
struct SpNode {
    std::string name;
    uint16_t type = 2;
    // Matched by FindByIDs and by "#n" elements. The tests write it in hexadecimal in item names,
    // so "I00000501" finds the node whose sysID is 0x501; 0 means the node has none.
    uint32_t sysID = 0;
    uint32_t cid = 0;
    std::vector<int> kids;
    std::vector<int> atts;
    bool specialDoc = false;
};

// Renders a path for the call log in one form whatever its encoding: type 2 is '|'-separated text,
// any other type is the binary server form. Each element gets a '|' in front, so INBOX and REPORT
// read "|INBOX|REPORT" and a path without elements gives an empty string.
std::string SpPathText(int32_t type, const uint8_t* path) {
    std::vector<std::string> e = type == 2 ? ExternalPathElements(reinterpret_cast<const char*>(path))
                                           : ServerPathElements(path, SIZE_MAX);
    std::string out;
    for (const std::string& x : e) out += "|" + x;
    return out;
}

// A core server made of a node tree and a stack of open objects. Opens are logged before their
// outcome is known, so refused ones show up in the expected strings too. Lookups, waits and closes
// are not logged; closes can be seen only in the size of the stack.
class ScriptedPathCore : public HTTPPathCore {
  public:
    // Builds the fixed tree. The number behind each Add is the node's index, and the kids, atts
    // and typed tables below, OpenPath and the tests all use these numbers, so a new node belongs
    // at the end; one put in between would shift every later index.
    ScriptedPathCore() {
        Add("Desktop", 2);                               // 0
        Add("Inbox", 2);                                 // 1
        Add("Docs", 2);                                  // 2
        Add("Report", 4, 0x501);                         // 3
        Add("Notes", 4, 0x502);                          // 4
        Add("a.txt", 5);                                 // 5
        Add("fwd", 4);                                   // 6
        Add("deep.pdf", 5);                              // 7
        Add("guide.txt", 5);                             // 8
        Add("The Thrum", 2);                             // 9
        Add("demo home", 2);                             // 10
        Add("index.html", 5);                            // 11
        Add("help", 2);                                  // 12
        Add("FR", 2);                                    // 13
        Add("OnlineHelp", 2);                            // 14
        Add("config", 2);                                // 15
        Add("WWW", 2);                                   // 16
        Add("site", 2);                                  // 17
        // One of two nodes named EN: this one is the web folder's language below "site", node 20
        // is the help's language. Each hangs under its own parent, so a walk by name cannot mix
        // them up.
        Add("EN", 2);                                    // 18
        Add("Pat", 2, 0, 42);                            // 19
        Add("EN", 2);                                    // 20
        Add("OnlineHelp", 2);                            // 21
        nodes[0].kids = {1, 2, 19, 9};
        nodes[1].kids = {3, 4};
        nodes[2].kids = {8};
        nodes[3].atts = {5, 6};
        nodes[6].atts = {7};
        nodes[10].kids = {11};
        nodes[12].kids = {13, 20};
        nodes[13].kids = {14};
        nodes[20].kids = {21};
        nodes[15].kids = {16};
        nodes[16].kids = {17};
        nodes[17].kids = {18};
        // Maps a typed folder's subtype to its node. Subtypes 1 and 72 both lead to the inbox
        // node, which is enough for the conversation row, where the folder only has to open before
        // the "im" call.
        typed = {{1, 1}, {67, 9}, {12, 15}, {21, 2}, {72, 1}};
    }
    std::vector<SpNode> nodes;
    std::map<int32_t, int> typed;
    struct Open {
        int16_t id;
        int node;
    };
    // The open objects, oldest first; the last one is the current object, against which relative
    // opens, attachments and lookups work. An id can be in it twice after SetOpenObject.
    std::vector<Open> stack;
    std::vector<std::string> calls;
    // Ids are handed out upwards from here, so on a fresh core the first object opened is 20 and
    // the next 21. The expected call strings contain these numbers.
    int16_t nextID = 20;
    bool admin = false;
    uint32_t version = 11000;
    // The one object id that OpenUnsolicited accepts; a test sets it to offer such an object.
    int16_t unsolicited = -1;
    int32_t userCID = 7;
    int32_t steps = 0;  // core-server calls made, to bound a walk

    // Appends a node and returns its index. Growing the vector can move the nodes, so no reference
    // into it may be held across a call; callers that build a name from another node finish that
    // string before Add runs.
    int Add(const std::string& name, uint16_t type, uint32_t sysID = 0, uint32_t cid = 0) {
        SpNode n;
        n.name = name;
        n.type = type;
        n.sysID = sysID;
        n.cid = cid;
        nodes.push_back(n);
        return int(nodes.size()) - 1;
    }
    int Current() const { return stack.empty() ? -1 : stack.back().node; }
    std::string CurrentName() const { return stack.empty() ? "<none>" : nodes[size_t(Current())].name; }
    // Searches from the newest object down and gives -1 for an id that is not open, which callers
    // turn into an error status.
    int NodeOf(int16_t objID) const {
        for (auto it = stack.rbegin(); it != stack.rend(); ++it)
            if (it->id == objID) return it->node;
        return -1;
    }
    // Opens a node as the new current object under the next free id. The same node can be open
    // several times, each time under another id.
    ZPErr Push(int node) {
        stack.push_back({nextID++, node});
        return 0;
    }
    // Opens a made-up object belonging to a node, such as "ACL of Inbox", so that the reached name
    // shows both the kind of open and its target. A negative index, from a lookup that failed,
    // gives 1015 and adds nothing.
    ZPErr Derived(const std::string& what, int of) {
        if (of < 0) return 1015;
        int n = Add(what + " of " + nodes[size_t(of)].name, 2);
        return Push(n);
    }
    // Records a call and counts it. Past 100000 calls it answers 9999, which the opens that check
    // the result pass on, so that a walk that keeps on calling meets an error.
    ZPErr Log(const std::string& call) {
        calls.push_back(call);
        return ++steps > 100000 ? 9999 : 0;
    }
    // Shows only attribute bits beyond the default ones, so an ordinary open adds nothing to the
    // log while one with bit 1 added reads " a=0001".
    static std::string A(uint16_t attrs) {
        attrs &= uint16_t(~kOpenAttrDefault);
        if (!attrs) return "";
        char b[16];
        snprintf(b, sizeof b, " a=%04x", attrs);
        return b;
    }
    // Names compare without regard to case, as the tests write INBOX for "Inbox" and "fr" must
    // find "FR". The first match wins; -1 if there is none.
    int Child(int at, const std::string& name) const {
        for (int k : nodes[size_t(at)].kids)
            if (strcasecmp(nodes[size_t(k)].name.c_str(), name.c_str()) == 0) return k;
        return -1;
    }
    // Elements walked from a node; -1 when one names nothing.
    int Walk(int at, const std::vector<std::string>& e, size_t from) {
        for (size_t i = from; i < e.size() && at >= 0; i++) {
            const std::string& x = e[i];
            // The markers for access list, history and rules end the walk at once, whatever
            // elements follow. They apply to the node reached so far: Inbox followed by \A gives a
            // new node "ACL of Inbox".
            if (x == "\\A" || x == "\\H" || x == "\\R") {
                int n = Add(std::string(x == "\\A" ? "ACL" : x == "\\H" ? "History" : "Rules") + " of " + nodes[size_t(at)].name, 2);
                return n;
            }
            // A "#n" element picks a kid by its sysID in decimal. The item I00000999 is therefore
            // asked for as "#2457", which no kid of the inbox has, and the walk ends with -1.
            if (x[0] == '#') {
                int found = -1;
                for (int k : nodes[size_t(at)].kids)
                    if ("#" + std::to_string(nodes[size_t(k)].sysID) == x) found = k;
                at = found;
                continue;
            }
            at = Child(at, x);
        }
        return at;
    }
    // Opens an absolute path. A known first element selects the root and is skipped by the walk:
    // the demo home by either spelling, the help for "/1:14", the configuration for "/1:12". Any
    // other path is walked from the desktop with its first element included, so "~#9;" is looked
    // for as a desktop entry and fails with 1081.
    ZPErr OpenPath(CICHTTP&, int32_t type, const uint8_t* path, uint16_t attrs) override {
        if (ZPErr r = Log("path " + SpPathText(type, path) + A(attrs))) return r;
        std::vector<std::string> e = type == 2 ? ExternalPathElements(reinterpret_cast<const char*>(path))
                                               : ServerPathElements(path, SIZE_MAX);
        int at = 0;
        size_t from = 0;
        if (!e.empty() && (e[0] == "~#42;demo" || e[0] == "~demo")) at = 10, from = 1;
        else if (!e.empty() && e[0] == "/1:14") at = 12, from = 1;
        else if (!e.empty() && e[0] == "/1:12") at = 15, from = 1;
        at = Walk(at, e, from);
        return at < 0 ? 1081 : Push(at);
    }
    // Walks from the current object instead of a root. With nothing open it fails with 1081, just
    // as for a name that is not found.
    ZPErr OpenRelPath(CICHTTP&, int32_t type, const uint8_t* path, uint16_t attrs) override {
        if (ZPErr r = Log("rel " + SpPathText(type, path) + A(attrs))) return r;
        std::vector<std::string> e = type == 2 ? ExternalPathElements(reinterpret_cast<const char*>(path))
                                               : ServerPathElements(path, SIZE_MAX);
        int at = Current() < 0 ? -1 : Walk(Current(), e, 0);
        return at < 0 ? 1081 : Push(at);
    }
    // Turns an object id and index into a node. Index -1 means the object itself, any other index
    // one of its kids. Ids 6, -8 and 8 stand for built-in objects that need not be open; they
    // cannot clash with opened ones, whose ids start at 20. An id that is not open or an index out
    // of range gives -1.
    int EntryNode(int16_t objID, int32_t index) {
        if (index == -1) {
            if (objID == 6) return Add("Preferences", 2);
            if (objID == -8) return Add("External mailboxes", 2);
            if (objID == 8) return Add("System monitor", 2);
            return NodeOf(objID);
        }
        int of = NodeOf(objID);
        if (of < 0 || index < 0 || size_t(index) >= nodes[size_t(of)].kids.size()) return -1;
        return nodes[size_t(of)].kids[size_t(index)];
    }
    ZPErr OpenEntry(CICHTTP&, int16_t objID, int32_t index, uint16_t attrs) override {
        if (ZPErr r = Log("entry " + std::to_string(objID) + "/" + std::to_string(index) + A(attrs))) return r;
        int n = EntryNode(objID, index);
        return n < 0 ? 1081 : Push(n);
    }
    // Never has anything cached, so the caller has to go on to the real open. That is why rows
    // show pairs such as "cached 20/0; entry 20/0".
    ZPErr OpenCachedEntry(CICHTTP&, int16_t objID, int32_t index) override {
        Log("cached " + std::to_string(objID) + "/" + std::to_string(index));
        return kPathErrNotOpen;
    }
    ZPErr OpenUnsolicited(CICHTTP&, int16_t objID) override {
        Log("unsolicited " + std::to_string(objID));
        if (objID != unsolicited) return 1005;
        return Push(Add("Invitation", 14));
    }
    // Makes an already open object current by pushing it again under the same id; no new id is
    // used. Closing this entry later leaves the earlier one on the stack.
    ZPErr SetOpenObject(CICHTTP&, int16_t objID) override {
        Log("current " + std::to_string(objID));
        int n = NodeOf(objID);
        if (n < 0) return 1005;
        stack.push_back({objID, n});
        return 0;
    }
    // Takes the attachment from the current object, so nested ones are opened step by step. For
    // ".1.0" on Report, attachment 1 is "fwd", which becomes current, and its attachment 0 is
    // "deep.pdf".
    ZPErr OpenAttachment(CICHTTP&, int32_t index) override {
        Log("attachment " + std::to_string(index));
        int at = Current();
        if (at < 0 || index < 0 || size_t(index) >= nodes[size_t(at)].atts.size()) return 1081;
        return Push(nodes[size_t(at)].atts[size_t(index)]);
    }
    // The cached try is refused every time and logged as "typed-cached", so a row shows whether
    // the code tried the cache before the real open.
    ZPErr OpenTypedFolder(CICHTTP&, int32_t subtype, bool cached) override {
        Log(std::string(cached ? "typed-cached " : "typed ") + std::to_string(subtype));
        if (cached) return kPathErrNotOpen;
        auto it = typed.find(subtype);
        return it == typed.end() ? 1081 : Push(it->second);
    }
    ZPErr OpenSystemProfile(CICHTTP&) override { return Log("system profile") ? 9999 : Push(Add("System profile", 2)); }
    ZPErr OpenDesktop(CICHTTP&, bool cached) override {
        Log(cached ? "desktop-cached" : "desktop");
        return cached ? kPathErrNotOpen : Push(0);
    }
    // A null name is logged as "<own>", because a std::string must not be built from a null
    // pointer.
    ZPErr OpenResumeByName(CICHTTP&, const char* name, int32_t option) override {
        Log("resume-name " + std::string(name ? name : "<own>") + " " + std::to_string(option));
        return Push(Add("Resume", 2));
    }
    ZPErr OpenResumeByCID(CICHTTP&, uint32_t cid, int32_t option) override {
        Log("resume-cid " + std::to_string(cid) + " " + std::to_string(option));
        return Push(Add("Resume", 2));
    }
    ZPErr OpenResume(CICHTTP&, int16_t objID, int32_t index, int32_t option) override {
        Log("resume " + std::to_string(objID) + "/" + std::to_string(index) + " " + std::to_string(option));
        return Derived("Resume", EntryNode(objID, index));
    }
    ZPErr OpenUserInfo(CICHTTP&, uint32_t cid, const char* name) override {
        Log("user-info " + std::to_string(cid) + " " + (name ? name : "<none>"));
        return Push(Add("User info", 2));
    }
    ZPErr OpenUserDesktop(CICHTTP&, const char* name) override {
        Log("user-desktop " + std::string(name));
        return Push(Add("User desktop", 2));
    }
    // Puts nonzero options into the name, so "ACL1 of Inbox" from the subscribers keyword can be
    // told from the plain "ACL of Inbox".
    ZPErr OpenACL(CICHTTP&, int16_t objID, int32_t index, uint16_t options) override {
        Log("acl " + std::to_string(objID) + "/" + std::to_string(index) + " " + std::to_string(options));
        return Derived(options ? "ACL" + std::to_string(options) : "ACL", EntryNode(objID, index));
    }
    ZPErr OpenRules(CICHTTP&, int16_t objID, int32_t index) override {
        Log("rules " + std::to_string(objID) + "/" + std::to_string(index));
        return Derived("Rules", EntryNode(objID, index));
    }
    ZPErr OpenGetInfo(CICHTTP&, int16_t objID, int32_t index) override {
        Log("getinfo " + std::to_string(objID) + "/" + std::to_string(index));
        return Derived("Info", EntryNode(objID, index));
    }
    ZPErr OpenHistory(CICHTTP&, int16_t objID, int32_t index) override {
        Log("history " + std::to_string(objID) + "/" + std::to_string(index));
        return Derived("History", EntryNode(objID, index));
    }
    ZPErr WhosOnline(CICHTTP&, int32_t options) override {
        Log("whosonline " + std::to_string(options));
        return Push(Add("Users online", 2));
    }
    // Depends on the current object: with nothing open, Derived gets -1 and answers 1015.
    ZPErr WhosPresent(CICHTTP&, int32_t options) override {
        Log("whospresent " + std::to_string(options));
        return Derived("Present", Current());
    }
    ZPErr OpenIMFolder(CICHTTP&, const std::vector<uint32_t>& ids) override {
        std::string t = "im";
        for (uint32_t id : ids) t += " " + std::to_string(id);
        Log(t);
        return Push(Add("Conversation", 2));
    }
    // Finds a kid of the current object by either id and answers with the parent's object id and
    // the kid's index, the pair that the entry calls take. With the desktop open as 20, cid 42 is
    // Pat at index 2, hence "resume 20/2 6". On a miss the outputs are left untouched.
    bool FindByIDs(CICHTTP&, const ObjIDPathIDs& ids, uint32_t, int16_t* objID, int32_t* index) override {
        int at = Current();
        if (at < 0) return false;
        const std::vector<int>& kids = nodes[size_t(at)].kids;
        for (size_t i = 0; i < kids.size(); i++) {
            const SpNode& k = nodes[size_t(kids[i])];
            // An id of 0 in the request is skipped; otherwise it would match the many nodes whose
            // own id is 0.
            if ((ids.sysID && k.sysID == ids.sysID) || (ids.cid && k.cid == ids.cid)) {
                *objID = stack.back().id;
                *index = int32_t(i);
                return true;
            }
        }
        return false;
    }
    // The counterpart by name. It is not logged, so in "INBOX/REPORT/__GETINFO" only the inbox
    // open and "getinfo 20/0" appear; the lookup between them leaves no trace.
    bool FindByName(CICHTTP&, const char* name, int16_t* objID, int32_t* index) override {
        int at = Current();
        if (at < 0) return false;
        const std::vector<int>& kids = nodes[size_t(at)].kids;
        for (size_t i = 0; i < kids.size(); i++)
            if (strcasecmp(nodes[size_t(kids[i])].name.c_str(), name) == 0) {
                *objID = stack.back().id;
                *index = int32_t(i);
                return true;
            }
        return false;
    }
    bool FindByCID(CICHTTP& s, uint32_t cid, int16_t* objID, int32_t* index) override {
        ObjIDPathIDs ids;
        ids.cid = cid;
        return FindByIDs(s, ids, 1, objID, index);
    }
    // Nothing is asynchronous here: an open object is ready at once, and the only failure is that
    // none is open.
    ZPErr WaitForObject(CICHTTP&) override { return stack.empty() ? 1015 : 0; }
    ZPErr WaitForData(CICHTTP&) override { return stack.empty() ? 1015 : 0; }
    // Closes the current object, which makes the one opened before it current again.
    ZPErr CloseObject(CICHTTP&, int32_t) override {
        if (stack.empty()) return 1015;
        stack.pop_back();
        return 0;
    }
    // Removes the object just below the current one and leaves the current one open. Repeating it
    // gets rid of the objects opened on the way: from desktop, Inbox, Report it drops Inbox first
    // and then the desktop. It needs two open objects and answers 1015 otherwise.
    ZPErr CloseParent(CICHTTP&, int32_t) override {
        if (stack.size() < 2) return 1015;
        stack.erase(stack.end() - 2);
        return 0;
    }
    ZPErr FocusObject(CICHTTP&) override { return Log("focus"); }
    void RaiseFillCount(CICHTTP&, int16_t objID, int32_t n) override {
        Log("fill " + std::to_string(objID) + " " + std::to_string(n));
    }
    int16_t CurrentObjID(CICHTTP&) override { return stack.empty() ? -1 : stack.back().id; }
    uint16_t ObjectType(CICHTTP&) override { return stack.empty() ? 0 : nodes[size_t(Current())].type; }
    MLItem* ObjectItem(CICHTTP&) override { return nullptr; }
    uint32_t ObjectRights(CICHTTP&) override { return 0; }
    uint16_t CurrentFormID(CICHTTP&) override { return 0; }
    bool IsSpecialDocument(CICHTTP&) override { return !stack.empty() && nodes[size_t(Current())].specialDoc; }
    bool IsAdministrator(CICHTTP&) override { return admin; }
    int32_t UserCID(CICHTTP&) override { return userCID; }
    uint32_t ServerVersion(CICHTTP&) override { return version; }
    // Knows a single user, given in angle brackets. The name and id it returns are what turn
    // "~DEMO" into the element "~#42;demo"; for others it returns false and sets neither output,
    // and "~NOBODY" ends with 1081 before any open.
    bool ResolveUser(CICHTTP&, const char* address, std::string* name, uint32_t* cid) override {
        if (strcasecmp(address, "<demo>") != 0) return false;
        *name = "demo";
        *cid = 42;
        return true;
    }
};

// Cuts a path at each '/', except one that leads a system folder: "/1:12/WWW" becomes "/1:12" and
// "WWW", because the search for the next '/' starts one character later. An empty path has no
// elements.
std::vector<std::string> SpSplit(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    // The position may equal the length: after a trailing '/' this adds one last empty element and
    // leaves the loop. Reading the string at its length is allowed and gives a null character.
    while (at <= path.size() && !path.empty()) {
        // An element "/n:f" (a system folder) keeps its own '/'.
        size_t from = path[at] == '/' && at + 1 < path.size() && isdigit(static_cast<unsigned char>(path[at + 1])) ? at + 1 : at;
        size_t slash = path.find('/', from);
        out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return out;
}

// Yields an empty string when no call was made, which is how a row states that a path was refused
// before the server was asked.
std::string SpJoined(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& c : calls) out += (out.empty() ? "" : "; ") + c;
    return out;
}

// Holds the session, the scripted server and the last result. They are new for each test but
// shared by the opens within it, so the loops below reset whatever an earlier row changed.
class SpecialPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        m.s.isUserLogin = 1;
        // The site's place below the web folder, in the external form. "__WWW" appends it, which
        // gives "/1:12|WWW|site|EN".
        snprintf(m.s.curSubPath, sizeof m.s.curSubPath, "site|EN|");
    }
    // The path's elements (as a request's, '/' between them) opened.
    ZPErr Open(const std::string& path, bool resolveNames = false, int32_t* notify = nullptr) {
        std::vector<uint8_t> buf(8192);
        size_t n = MakeServerPath(SpSplit(path), 0, SIZE_MAX, buf.data(), buf.size());
        return OpenSpecialPath(m.s, 1, buf.data(), n, notify, resolveNames, core, &result);
    }
    httptest::MemSession m;
    ScriptedPathCore core;
    HTTPSpecialPathResult result;
};

// The defaults describe the usual case: no administrator, version 11000, a logged-in user, no
// resolving of names. Rows are filled in by position, so a new field has to go last or the
// existing rows would change their meaning.
struct PathRow {
    const char* path;
    ZPErr status;
    const char* reached;  // the current object's name
    const char* calls;    // the core-server calls, "; " between them
    bool admin = false;
    uint32_t version = 11000;
    int32_t isUserLogin = 1;
    bool resolveNames = false;
};

// With names resolved, INBOX/REPORT shows how ids run through a row: the desktop opens as 20, its
// kid 0 (Inbox) by "entry 20/0" as 21, and Report by "entry 21/0". Without resolving, the same
// path is a single "path" call.
TEST_F(SpecialPaths, TableOfPaths) {
    const PathRow rows[] = {
        {"", 0, "Desktop", "desktop"},
        {"INBOX/REPORT", 0, "Report", "path |INBOX|REPORT"},
        {"~DEMO/INDEX.HTML", 0, "index.html", "path |~#42;demo; rel |INDEX.HTML"},
        {"~DEMO", 0, "demo home", "path |~demo", false, 9000},
        {"~NOBODY", 1081, "<none>", ""},
        {"~", 1081, "<none>", ""},
        {"__OPEN-ITEM/MAILBOX", 0, "Inbox", "typed 1"},
        {"__OPEN-ITEM/1", 0, "Inbox", "typed 1"},
        {"__OPEN-ITEM/MAILBOX/REPORT", 0, "Report", "typed-cached 1; typed 1; rel |REPORT"},
        {"__OPEN-ITEM/12", 1029, "<none>", ""},
        {"__OPEN-ITEM/12", 0, "config", "typed 12", true},
        {"__OPEN-ITEM/THETHRUM", 0, "The Thrum", "typed 67"},
        {"__OPEN-ITEM/THETHRUM", 0, "The Thrum", "path |The Thrum", false, 10500},
        {"__OPEN-ITEM", 1081, "<none>", ""},
        {"__OBJID_99999999", 1081, "<none>", ""},
        {"__OBJID_", 1081, "<none>", ""},
        {"__SYSTEMMONITOR", 0, "System monitor", "entry 8/-1"},
        {"INBOX/I00000501", 0, "Report", "path |INBOX; entry 20/0"},
        {"INBOX/I00000501.1.0", 0, "deep.pdf", "path |INBOX; entry 20/0; attachment 1; attachment 0"},
        {"INBOX/I00000501.0/MORE/THAN/THAT", 0, "a.txt", "path |INBOX; cached 20/0; entry 20/0; attachment 0"},
        {"INBOX/I00000999", 1081, "<none>", "path |INBOX; rel |#2457"},
        {"INBOX/I00000501.-1/A/B", 1081, "<none>", "path |INBOX; cached 20/0; entry 20/0"},
        {"INBOX/I00000501.-1/A", 1081, "<none>", "path |INBOX; cached 20/0; entry 20/0"},
        {"INBOX/__ACL", 0, "ACL of Inbox", "path |INBOX|\\A"},
        {"INBOX/__RULES", 0, "Rules of Inbox", "path |INBOX|\\R"},
        {"INBOX/__HISTORY", 0, "History of Inbox", "path |INBOX|\\H"},
        {"INBOX/__RESUME", 0, "Resume of Inbox", "path |INBOX; resume 20/-1 3"},
        {"INBOX/__SUBSCRIBERS", 0, "ACL1 of Inbox", "path |INBOX; acl 20/-1 1"},
        {"INBOX/REPORT/__GETINFO", 0, "Info of Report", "path |INBOX; getinfo 20/0"},
        {"INBOX/I00000501/__GETINFO", 0, "Info of Report", "path |INBOX; getinfo 20/0"},
        {"INBOX/I00000501/__ACL", 0, "ACL of Report", "path |INBOX; acl 20/0 0"},
        {"__ACL/__ACL", 0, "ACL of Desktop", "desktop-cached; desktop; acl 20/-1 0"},
        {"__WHOSONLINE", 0, "Users online", "whosonline 0"},
        {"INBOX/__WHOSONLINE", 0, "Present of Inbox", "path |INBOX; whospresent 128"},
        {"__BUDDYLIST", 0, "Users online", "whosonline 768"},
        {"__OPEN-USER/CID42/__PREFERENCES", 0, "Preferences", "entry 6/-1"},
        {"__OPEN-USER/DEMO/__PREFERENCES", 0, "Resume", "resume-name DEMO 2"},
        {"__OPEN-USER/DEMO", 0, "Resume", "resume-name DEMO 6"},
        {"__OPEN-USER/CID8", 0, "Resume", "resume-cid 8 6"},
        {"__OPEN-USER", 1081, "<none>", ""},
        {"__OPEN-USER/CID7", 1081, "<none>", "", false, 11000, 0},
        {"__OPEN-USER/CID8", 0, "Resume", "resume-cid 8 6", false, 11000, 0},
        {"__PREFERENCES", 0, "Preferences", "entry 6/-1"},
        {"__EXTMAILBOXES", 0, "External mailboxes", "entry -8/-1"},
        {"__OPEN-UID/DEMO", 0, "User desktop", "user-desktop DEMO"},
        {"__OPEN-UID", 1081, "<none>", ""},
        {"__OPEN-UIF/42", 0, "User info", "user-info 42 <none>"},
        {"__OPEN-UIF/DEMO", 0, "User info", "user-info 0 DEMO"},
        {"__OPEN-USER_CID42_DESKTOP", 0, "Resume of Pat", "desktop-cached; desktop; resume 20/2 6"},
        {"__OPEN-USER_", 1081, "<none>", ""},
        {"__OPEN-CONF/CID9", 1081, "<none>", "path |~#9;"},
        {"__OPEN-CONF", 1081, "<none>", ""},
        {"__WWW", 0, "EN", "path |/1:12|WWW|site|EN"},
        {"__WWW/~DEMO", 0, "demo home", "path |~#42;demo"},
        {"INBOX/REPORT", 0, "Report", "desktop-cached; desktop; cached 20/0; entry 20/0; entry 21/0", false, 11000, 1,
         true},
        {"/1:12", 1029, "<none>", "", false, 11000, 1, true},
        {"/1:12/WWW", 0, "WWW", "path |/1:12; entry 20/0", true, 11000, 1, true},
        {"INBOX/NOTHING/__ACL", 1081, "<none>", "path |INBOX|NOTHING|\\A"},
        {"INBOX/__OPENNDX1", 0, "Notes", "path |INBOX; entry 20/1"},
        {"INBOX/__OPENNDX99999999999999999999", 1081, "<none>", ""},
        {"INBOX/__OPENNDX-1", 1081, "<none>", ""},
        {"INBOX/OPENINDEX0", 0, "Report", "path |INBOX; entry 20/0"},
        {"__OPEN-ITEM/MYIMFOLDERS/__MGXIM_42,43_44", 0, "Conversation", "typed-cached 72; typed 72; im 42 43 44"},
    };
    for (const PathRow& r : rows) {
        SCOPED_TRACE(std::string("path \"") + r.path + "\"");
        // A new server for each row: ids start at 20 again, and the call log, the stack and nodes
        // added by earlier rows are gone.
        core = ScriptedPathCore();
        core.admin = r.admin;
        core.version = r.version;
        // Has to be set for each row, since an open can leave another value in the session.
        m.s.isUserLogin = r.isUserLogin;
        EXPECT_EQ(Open(r.path, r.resolveNames), r.status);
        // The whole sequence is compared as text, so an extra, missing or reordered call fails the
        // row.
        EXPECT_EQ(SpJoined(core.calls), r.calls);
        EXPECT_EQ(r.status ? std::string("<none>") : core.CurrentName(), r.reached);
        // Everything opened on the way is closed behind what was reached.
        if (r.status == 0) EXPECT_EQ(core.stack.size(), 1u);
    }
}

// The help in the reader's language: each tag whole, then cut at its last '-', then the next tag;
// then the site's language and the default.
TEST_F(SpecialPaths, HelpFolderByLanguage) {
    struct HelpRow {
        const char* header;
        const char* siteLanguage;
        ZPErr status;
        const char* reached;
        const char* calls;
    };
    const HelpRow rows[] = {
        {"de-CH,fr;q=0.5", "", 0, "OnlineHelp",
         "path |/1:14|de-CH|OnlineHelp; path |/1:14|de|OnlineHelp; path |/1:14|fr|OnlineHelp"},
        {nullptr, "", 0, "OnlineHelp", "path |/1:14|EN|OnlineHelp"},
        {"xx", "DE", 0, "OnlineHelp", "path |/1:14|xx|OnlineHelp; path |/1:14|DE|OnlineHelp; path |/1:14|EN|OnlineHelp"},
    };
    for (const HelpRow& r : rows) {
        SCOPED_TRACE(r.header ? r.header : "(no header)");
        core = ScriptedPathCore();
        // A row without a header must remove it, or the one set by the row before would still be
        // used.
        if (r.header) m.s.reqHeaders.Set("accept-language", r.header);
        else m.s.reqHeaders.Remove("accept-language");
        snprintf(m.s.curLanguage, sizeof m.s.curLanguage, "%s", r.siteLanguage);
        m.s.isUserLogin = 1;
        EXPECT_EQ(Open("__HELP"), r.status);
        EXPECT_EQ(SpJoined(core.calls), r.calls);
        EXPECT_EQ(core.CurrentName(), r.reached);
        EXPECT_EQ(m.s.isUserLogin, 2);
    }
    // No language has help: 1081.
    core = ScriptedPathCore();
    // With the languages taken from under the help node, each try fails, including the last one
    // for EN.
    core.nodes[12].kids.clear();
    m.s.reqHeaders.Set("accept-language", "fr");
    EXPECT_EQ(Open("__HELP"), 1081);
}

// The site's modes refuse the web folder and home pages before anything is opened.
TEST_F(SpecialPaths, SiteModesRefuse) {
    const int32_t savedLogin = m.s.siteLoginMode, savedPublish = m.s.sitePublishMode;
    m.s.siteLoginMode = 3;
    EXPECT_EQ(Open("__WWW/DOCS"), 1081);
    // The login mode is put back first, so that the next refusal comes from the publishing mode
    // alone.
    m.s.siteLoginMode = savedLogin;
    m.s.sitePublishMode = 1;
    EXPECT_EQ(Open("~DEMO"), 1081);
    // Publishing mode 2 lets a logged-in user see home pages, not an anonymous session.
    m.s.sitePublishMode = 2;
    EXPECT_EQ(Open("~DEMO"), 0);
    // The open before this one succeeded and left its calls in the log; a new server makes the
    // check for no calls mean something.
    core = ScriptedPathCore();
    m.s.isUserLogin = 0;
    EXPECT_EQ(Open("~DEMO"), 1081);
    EXPECT_TRUE(core.calls.empty());
    m.s.sitePublishMode = savedPublish;
    m.s.siteLoginMode = savedLogin;
}

// The area a request is in, left in isUserLogin for the page code; an anonymous session stays 0.
TEST_F(SpecialPaths, LoginAreaLeftBehind) {
    const struct {
        const char* path;
        int32_t before, after;
    } rows[] = {
        {"__OPEN-UIF/42", 1, 4}, {"__WWW", 1, 2},      {"~DEMO", 1, 3},      {"~NOBODY", 1, 3},
        {"__OPEN-USER/DEMO/__CALENDAR", 1, 3}, {"__RESUME", 1, 1}, {"__OPEN-USER/DEMO/__UIF", 1, 4},
        {"__OPEN-UID/DEMO", 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        core = ScriptedPathCore();
        m.s.isUserLogin = r.before;
        Open(r.path);
        EXPECT_EQ(m.s.isUserLogin, r.after);
    }
}

// "__OBJID_<n>": an unsolicited object is taken over, else the open object itself; an entry of
// an open container; the administrators' typed folders by number refused.
TEST_F(SpecialPaths, ConnectionObjects) {
    core.unsolicited = 5;
    EXPECT_EQ(Open("__OBJID_5"), 0);
    EXPECT_EQ(SpJoined(core.calls), "unsolicited 5");
    EXPECT_EQ(result.closeTime, 3600);

    core = ScriptedPathCore();
    core.Push(1);  // the inbox open as object 20
    core.calls.clear();
    EXPECT_EQ(Open("__OBJID_20"), 0);
    // The unsolicited try is refused, then index -1 opens the object itself: the inbox gets a
    // second entry on the stack under a new id, and the name stays Inbox.
    EXPECT_EQ(SpJoined(core.calls), "unsolicited 20; entry 20/-1");
    EXPECT_EQ(core.CurrentName(), "Inbox");

    core = ScriptedPathCore();
    core.Push(1);
    core.calls.clear();
    EXPECT_EQ(Open("__OBJID_20_1"), 0);
    EXPECT_EQ(SpJoined(core.calls), "current 20; entry 20/1; fill 20 4");
    EXPECT_EQ(core.CurrentName(), "Notes");

    // A message made current has its attachment opened.
    core = ScriptedPathCore();
    // Report is a message (type 4) where the inbox was a folder (type 2). The same path
    // "__OBJID_20_1" therefore asks for attachment 1 instead of entry 1.
    core.Push(3);
    core.calls.clear();
    EXPECT_EQ(Open("__OBJID_20_1"), 0);
    EXPECT_EQ(SpJoined(core.calls), "current 20; attachment 1");
    EXPECT_EQ(core.CurrentName(), "fwd");

    core = ScriptedPathCore();
    // Typed folder 12 gets the same 1029 as "__OPEN-ITEM/12" does without administrator rights, so
    // the number form is no way round that check.
    EXPECT_EQ(Open("__OBJID_1_12"), 1029);
    EXPECT_TRUE(core.calls.empty());
}

// Notification: kept only when the open succeeded and asked for it; a failed open answers 0.
TEST_F(SpecialPaths, NotifyFlag) {
    int32_t notify = 1;
    EXPECT_EQ(Open("INBOX/REPORT", false, &notify), 0);
    EXPECT_EQ(SpJoined(core.calls), "path |INBOX|REPORT a=0001");
    EXPECT_EQ(notify, 1);
    core = ScriptedPathCore();
    notify = 1;
    EXPECT_EQ(Open("INBOX/NONE", false, &notify), 1081);
    EXPECT_EQ(notify, 0);
    // The help never keeps a notification.
    core = ScriptedPathCore();
    notify = 1;
    EXPECT_EQ(Open("__HELP", false, &notify), 0);
    EXPECT_EQ(notify, 0);
}

// Hostile paths end, in bounded time and without a crash: many elements, long elements, elements
// after a marked item, every keyword after every other.
TEST_F(SpecialPaths, HostilePathsEnd) {
    std::string many;
    // Alternates a plain name with an item whose attachment index is -1, 1000 elements in all, so
    // the marked item is followed by further elements again and again.
    for (int i = 0; i < 1000; i++) many += (i ? "/" : "") + std::string(i % 2 ? "I00000501.-1" : "A");
    std::string keywords;
    const char* words[] = {"__ACL", "__RULES", "__GETINFO", "__HISTORY", "__RESUME", "__SUBSCRIBERS", "__WHOSONLINE",
                           "__OPENNDX1", "I00000501.1.0", "__OPEN-USER_7"};
    for (int i = 0; i < 300; i++) keywords += (i ? "/" : "") + std::string(words[i % 10]);
    const std::string paths[] = {many, keywords, "X.-1/A/B", std::string(4000, 'A'), "~" + std::string(300, 'x')};
    for (const std::string& p : paths) {
        for (bool resolve : {false, true}) {
            SCOPED_TRACE(p.substr(0, 60));
            core = ScriptedPathCore();
            auto start = std::chrono::steady_clock::now();
            Open(p, resolve);
            // Far below the 100000 calls at which the server starts answering 9999, so a walk that
            // ended only because of that cut-off still fails here.
            EXPECT_LT(core.steps, 5000);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        }
    }
}

TEST(SpecialPathForms, ExternalPathsAndAdminFolders) {
    // A leading or trailing '|' adds no empty element, but an empty element inside ends the path,
    // so "a||b" keeps only "a".
    EXPECT_EQ(ExternalPathElements("|/1:12|WWW|site|lang|"), (std::vector<std::string>{"/1:12", "WWW", "site", "lang"}));
    EXPECT_EQ(ExternalPathElements("a||b"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ExternalPathElements("__Open-User|x"), (std::vector<std::string>{"__Open-User", "x"}));
    EXPECT_EQ(ExternalPathElements(""), std::vector<std::string>{});
    // These typed folders are for administrators; 12 is the one that the path table opens with
    // administrator rights and sees refused without them.
    for (int32_t f : {3, 4, 8, 12, 13, 18, 27, 30, 31}) EXPECT_FALSE(IsNonAdminTypedFolder(f)) << f;
    for (int32_t f : {1, 7, 14, 21, 67, 72}) EXPECT_TRUE(IsNonAdminTypedFolder(f)) << f;
    // A path keeps its elements whole up to 255 bytes each.
    uint8_t buf[600];
    // The 600-byte buffer has room for the whole 300-byte name, so the cut to 255 comes from the
    // limit on an element, not from the buffer. "B" must come back intact, which shows that the
    // cut does not shift the element after it.
    size_t n = MakeServerPath({std::string(300, 'x'), "B"}, 0, 2, buf, sizeof buf);
    EXPECT_EQ(ServerPathElements(buf, n), (std::vector<std::string>{std::string(255, 'x'), "B"}));
}

}  // namespace
