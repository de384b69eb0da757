// The WebDAV methods that change things, end to end over a core server made of a few folders in
// memory: each row a method with its headers and body against a small folder, the status it must
// get and what the folders hold afterwards (and what they must still hold when the change
// fails); the lock text each write leaves is read back through the lock records.
#include <gtest/gtest.h>

#include <strings.h>

#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_locks.h"
#include "http/dav/dav_store.h"
#include "inetcli/inet_object.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "dav_fake_session.h"

namespace {

// The ids are hexadecimal in the lock texts written out by hand further down: 1004 is 0x3ec, so an
// entry ending in "-3ec;" belongs to kDemo, the user a World starts with.
constexpr uint32_t kSite = 0x1092, kDemo = 1004, kAlice = 1001;
// The store's Now and the clock given to the DAVLockList objects built in these tests both return
// this value, so locks are written and judged at one fixed moment.
constexpr uint32_t kNow = 0x5f3a1000;

// One entry of a folder.
struct Row {
    std::string name;
    uint8_t type = 6;  // 6 a file, 2 a folder
    uint32_t id = 0;   // item id and message id alike: its lock object id
    // Entry hands these bits on and adds 0x400 while the row is uploading. The seeded "Fixed" row
    // carries 0x4, and both replacing and deleting it must give 403.
    uint16_t status = 0;
    std::string data{};
    std::string lock{};   // the lock text (field 8089)
    std::string props{};  // dead properties as text (8088)
    uint8_t view1 = 0;  // the second byte of field 51 (0x08: an older version)
    // A deleted row stays in the vector, so the indexes of the rows after it keep their meaning. A
    // marked row is deleted for the session alone: FindEntry passes over it, while Names and Named
    // still show it until CommitSessDeletes.
    bool deleted = false, marked = false, uploading = false;
};

// Folders are flat, with the tree held in their paths alone: the "Sub" row in "|DAV" and the
// Folder "|DAV|SUB" are tied by name. A change to one does not touch the other, so deleting the
// "Sub" row leaves the rows of "|DAV|SUB" in place.
struct Folder {
    std::string path;  // the server path ("|DAV|A")
    int16_t objID;
    // NewUploadedFile tests 0x4000, so 0x29 refuses new files. The unlock rows take away 0x1
    // (0x4028) to make a user who does not administer the folder.
    uint32_t rights = 0x4029;
    bool versions = false;
    std::vector<Row> rows;
};

// Folders by path; the session's stack of open ones; the core server's answers to the methods.
class World : public DAVStore {
  public:
    std::vector<Folder> folders;
    // The back is the current object. It may hold 99 (a file being written) or kOpenFile, which no
    // folder has as its id, so Current() is null in both states.
    std::vector<int16_t> stack;
    std::deque<InetEvent> events;
    // The key is the folder's id and the row's index. A map keeps its elements in place, so a
    // pointer from Entry stays valid while other rows are added, though the next Entry call for
    // the same row rewrites what it points to.
    std::map<std::pair<int16_t, int32_t>, MLItem> items;
    // Starts above the seeded ids (100 to 107), so a new row does not share a lock object id with
    // an old one.
    uint32_t nextID = 500;
    uint32_t user = kDemo;
    // Faults the core server is told to answer with.
    ZPErr failSetField = 0, failUpload = 0, failCopy = 0, failMove = 0;
    // Set by NewUploadedFile and read by UploadFile and CloseUpload. They name the row by folder
    // id and index, because 99 on the stack hides the folder from Current().
    int16_t uploadFolder = -1;
    int32_t uploadRow = -1;
    std::vector<std::string> log;
    // The names looked up in a folder's listing, and a file opened by its name (its folder and
    // row; the session's current object while it is open).
    std::vector<std::string> lookups;
    static constexpr int16_t kOpenFile = 900;
    int16_t fileFolder = -1;
    int32_t fileRow = -1;

    // The pointer goes into the vector of folders, which is filled by SeedWorld and does not grow
    // during a test.
    Folder* ByID(int16_t id) {
        for (Folder& f : folders)
            if (f.objID == id) return &f;
        return nullptr;
    }
    Folder* ByPath(const std::string& p) {
        for (Folder& f : folders)
            if (f.path == p) return &f;
        return nullptr;
    }
    Folder* Current() { return stack.empty() ? nullptr : ByID(stack.back()); }
    // An objID of -1 means the current folder. A deleted row is still returned, so callers that
    // care test the flag themselves; an index outside the rows gives null.
    Row* RowAt(int16_t objID, int32_t index) {
        // Row -1 of a file opened by its name is the file's own entry.
        const bool fileOpen = !stack.empty() && stack.back() == kOpenFile;
        // The recursion ends after one step, since fileFolder is a real folder and fileRow is 0 or
        // more once CoreOpenPath has opened a file. Without this case a file opened by its name
        // could not be locked, renamed or deleted, as Current() is null then.
        if (index == -1 && (objID == kOpenFile || (objID == -1 && fileOpen))) return RowAt(fileFolder, fileRow);
        Folder* f = objID == -1 ? Current() : ByID(objID);
        return f && index >= 0 && index < int32_t(f->rows.size()) ? &f->rows[size_t(index)] : nullptr;
    }
    void Push(int32_t code, int16_t objID, int32_t index) {
        InetEvent e;
        e.code = code;
        // The event's data holds two 16-bit values in native byte order: the folder's id at offset
        // 0 and the row's index at offset 2.
        memcpy(e.data, &objID, 2);
        int16_t i = int16_t(index);
        memcpy(e.data + 2, &i, 2);
        events.push_back(e);
    }
    // The entries of a folder not deleted, as "name" or "name=data".
    std::vector<std::string> Names(const std::string& path, bool withData = false) {
        // Marked and uploading rows are listed too, so a half-written file left behind by a failed
        // PUT shows up as an extra name. Folders appear without "=data" even when data is asked
        // for, and an unknown path gives an empty list.
        std::vector<std::string> out;
        if (Folder* f = ByPath(path))
            for (const Row& r : f->rows)
                if (!r.deleted) out.push_back(withData && r.type != 2 ? r.name + "=" + r.data : r.name);
        return out;
    }
    // Compares the exact case, unlike FindEntry, and passes over older versions, so after a
    // versioned PUT it gives the new row. The pointer holds until a row is added to that folder.
    Row* Named(const std::string& path, const std::string& name) {
        if (Folder* f = ByPath(path))
            for (Row& r : f->rows)
                if (!r.deleted && r.name == name && !(r.view1 & 0x08)) return &r;
        return nullptr;
    }

    // ---- DAVStore ----
    bool FindEntry(CICHTTP&, const char* name, int32_t* index) override {
        // Logged before the search, so a lookup that finds nothing counts as well. The rows that
        // must not search a listing check for a count of 0 here.
        lookups.push_back(name);
        Folder* f = Current();
        for (size_t i = 0; f && i < f->rows.size(); i++) {
            const Row& r = f->rows[i];
            // The first match in any case wins, and marked rows and older versions are passed
            // over. A miss leaves *index as the caller had it.
            if (!r.deleted && !r.marked && !(r.view1 & 0x08) && strcasecmp(r.name.c_str(), name) == 0) {
                *index = int32_t(i);
                return true;
            }
        }
        return false;
    }
    // Builds the item afresh from the row at each call, so what the session wrote straight into an
    // earlier item is lost unless it also went through SetListField. Row -1 of an opened file
    // gives null here because no folder has its id; the session gets that file from
    // CoreObjectItem.
    MLItem* Entry(CICHTTP&, int16_t objID, int32_t index) override {
        Folder* f = objID == -1 ? Current() : ByID(objID);
        Row* r = RowAt(f ? f->objID : objID, index);
        if (!f || !r) return nullptr;
        MLItem& m = items[{f->objID, index}];
        // The map's item is reused, so without clearing it a lock or property since removed from
        // the row would still be found in it.
        MLItem::Clear(&m);
        m.ObjID = f->objID;
        m.Index = index;
        m.ObjType = m.typeBlock[0] = r->type;
        // The name is a counted string: its length in byte 0, then the characters with no
        // terminator.
        m.name[0] = uint8_t(r->name.size());
        memcpy(m.name + 1, r->name.data(), r->name.size());
        MLItem::SetStatus(&m, uint16_t(r->status | (r->uploading ? 0x400 : 0)));
        // Field 39 has the id big-endian in its last four bytes and field 40 has the same id as a
        // long, so whichever of them is read names the same lock object.
        uint8_t id39[8] = {};
        ZPPutBE32(id39 + 4, r->id);
        MLItem::SetField(&m, 39, id39, 8, 122);
        MLItem::SetFieldLong(&m, 40, int32_t(r->id));
        ZPPutBE32(m.typeBlock + 2, 0x5f000000 + r->id);
        m.size = r->data.size();
        // An empty lock text leaves field 8089 out altogether, which is how an item without locks
        // looks to the session; field 8088 is treated alike.
        if (!r->lock.empty()) MLItem::SetField(&m, 8089, r->lock.data(), r->lock.size(), 0);
        if (!r->props.empty()) MLItem::SetField(&m, 8088, r->props.data(), r->props.size(), 0);
        // The older-version bit belongs in the second byte, the one that the versioned PUT row
        // reads back through GetRecurFlags.
        uint8_t flags[4] = {0, r->view1, 0, 0};
        MLItem::SetField(&m, 51, flags, 4, 122);
        return &m;
    }
    ZPErr SetListField(CICHTTP&, int16_t objID, int32_t index, int16_t field, int16_t type, const void* value,
                       size_t length) override {
        Row* r = RowAt(objID, index);
        if (!r) return 1081;
        // The fault hits the lock field alone, so other fields can still be stored while a lock
        // cannot. It returns before the row is touched.
        if (field == 8089 && failSetField) return failSetField;
        // Built with an explicit length, since compressed properties may hold zero bytes that
        // would cut a C string short.
        std::string v(static_cast<const char*>(value), length);
        if (field == 8089) r->lock = v;
        // Type 122 is kept as a visible "gzip:" prefix, so a check can tell compressed properties
        // from plain ones without a further field in Row.
        if (field == 8088) r->props = type == 122 ? "gzip:" + v : v;
        log.push_back("field " + std::to_string(field) + " of " + r->name);
        return 0;
    }
    ZPErr ConfirmSent(CICHTTP&) override { return 0; }
    ZPErr ObjectError(CICHTTP&, int16_t) override { return 0; }
    int32_t UserCID(CICHTTP&) override { return int32_t(user); }
    uint32_t SiteID(CICHTTP&) override { return kSite; }
    uint32_t Now(CICHTTP&) override { return kNow; }
    bool ServerVersionAtLeast(CICHTTP&, int, int) override { return true; }
    ZPErr NewUploadedFile(CICHTTP&, const char* name, uint16_t) override {
        Folder* f = Current();
        if (!f) return 1015;
        // Tested before the row is made, so a refused file leaves nothing in the folder for the
        // caller to clear away.
        if (!(f->rights & 0x4000)) return 1030;
        Row r;
        r.name = name;
        r.id = nextID++;
        // The row exists from here on, still empty and shown with status 0x400, before any byte
        // has arrived. A PUT that fails later has to take it out again for NoChange to hold.
        r.uploading = true;
        f->rows.push_back(r);
        uploadFolder = f->objID;
        uploadRow = int32_t(f->rows.size() - 1);
        // Tells the session which row its new file became; it comes out of CoreEvent later, not
        // during this call.
        Push(13, f->objID, uploadRow);
        stack.push_back(99);  // the file is current while it is written
        return 0;
    }
    ZPErr UploadFile(CICHTTP&, const uint8_t* data, uint64_t length, int16_t fork, bool) override {
        // Refuses the data after the row has been made, so the PutUploadRefused row tests that the
        // unfinished file is removed and the old one kept.
        if (failUpload) return failUpload;
        // Data of fork 12 is appended in the order it comes; any other fork is accepted and
        // dropped, so the row's data is the file's contents alone.
        if (fork == 12) RowAt(uploadFolder, uploadRow)->data.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }
    ZPErr CloseUpload(CICHTTP&) override {
        // Makes the folder current again. Calls that name a row by index in the current folder,
        // such as DeleteObject, fail with 1081 while 99 is on top.
        if (!stack.empty() && stack.back() == 99) stack.pop_back();
        if (Row* r = RowAt(uploadFolder, uploadRow)) r->uploading = false;
        Push(15, uploadFolder, uploadRow);
        return 0;
    }
    // Smaller than the bodies of some rows: "hello world" has 11 bytes and does not fit one chunk
    // of 7.
    int32_t UploadChunkSize(CICHTTP&) override { return 7; }
    ZPErr RequestUpdates(CICHTTP&, int16_t) override { return 0; }
    ZPErr CancelUpdates(CICHTTP&, int16_t) override { return 0; }
    ZPErr WaitInput(CICHTTP&, int32_t) override { return 0; }
    ZPErr DeleteObject(CICHTTP&, int32_t index) override {
        // Index -1 deletes the file opened by its name; any other index is a row of the current
        // folder, which must then be on top of the stack.
        Row* r = index == -1 && !stack.empty() && stack.back() == kOpenFile ? RowAt(fileFolder, fileRow) : RowAt(-1, index);
        if (!r) return 1081;
        r->deleted = true;
        return 0;
    }
    ZPErr SessDeleteObject(CICHTTP&, int32_t index) override {
        Row* r = RowAt(-1, index);
        if (!r) return 1081;
        r->marked = true;
        return 0;
    }
    // Marks every file of the name in any case and leaves folders alone. A replacement already
    // added under that name would be marked with the rest, so the marking has to come before the
    // new file is made if the new row is to outlive the commit.
    ZPErr SessDeleteFiles(CICHTTP&, const char* name) override {
        if (Folder* f = Current())
            for (Row& r : f->rows)
                if (r.type != 2 && strcasecmp(r.name.c_str(), name) == 0) r.marked = true;
        return 0;
    }
    // Works on the current folder, so the folder whose rows were marked must be on top again; with
    // none current it returns 0 and changes nothing. UndoSessDeletes has the same condition.
    ZPErr CommitSessDeletes(CICHTTP&) override {
        if (Folder* f = Current())
            for (Row& r : f->rows)
                if (r.marked) r.deleted = true, r.marked = false;
        return 0;
    }
    ZPErr UndoSessDeletes(CICHTTP&) override {
        if (Folder* f = Current())
            for (Row& r : f->rows) r.marked = false;
        return 0;
    }
    // Adds a row without asking whether the name is taken, so the 405 of MkcolOverAFileOfAnyCase
    // has to come from the method's own test. No Folder is made for the new path.
    ZPErr CreateFolder(CICHTTP&, const char* name) override {
        Folder* f = Current();
        if (!f) return 1015;
        Row r;
        r.name = name;
        r.type = 2;
        r.id = nextID++;
        f->rows.push_back(r);
        return 0;
    }
    ZPErr SetItemName(CICHTTP&, const char* name, int32_t index) override {
        Row* r = RowAt(-1, index);
        if (!r) return 1081;
        // Renames in place: the row keeps its index, id and lock. That is why MoveRenames expects
        // z.txt first, where a.txt stood.
        r->name = name;
        return 0;
    }
    ZPErr CopyObject(CICHTTP&, int16_t src, int32_t index, int16_t dst, int16_t) override {
        if (failCopy) return failCopy;
        Row* r = RowAt(src, index);
        Folder* to = ByID(dst);
        if (!r || !to) return 1081;
        // Copied to a local first, because source and destination may be the same folder and
        // push_back can move the rows that r points to.
        Row copy = *r;
        // The copy gets an id of its own but keeps the lock text, which still names the source's
        // object. Such a text counts as another item's and leaves the copy unlocked, as the
        // AnotherItems row of the last test shows.
        copy.id = nextID++;
        copy.marked = false;
        to->rows.push_back(copy);
        Push(13, dst, int32_t(to->rows.size() - 1));
        return 0;
    }
    ZPErr MoveObject(CICHTTP&, int16_t src, int32_t index, int16_t dst) override {
        // Returns before either folder changes, so whatever the method did ahead of the move, such
        // as a rename or a mark, is what it has to take back.
        if (failMove) return failMove;
        Row* r = RowAt(src, index);
        Folder* to = ByID(dst);
        if (!r || !to) return 1081;
        to->rows.push_back(*r);
        r->deleted = true;
        return 0;
    }
    ZPErr CloseItem(CICHTTP&, int16_t, int32_t) override { return 0; }
};

// The session over the world: paths open its folders, events come from it.
class WorldSession : public DAVSession {
  public:
    explicit WorldSession(World* w) : world(w) {}
    World* world;
    MLItem own;
    // Tries the path as a folder first, by exact text against the capitals the folders were seeded
    // with, and then as an entry of the folder before the last bar. "|DAV|A.TXT" is no folder, so
    // "|DAV" is searched for "A.TXT" and a.txt is found. A failure leaves the stack alone.
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text = Text(path);
        opened.push_back(text);
        Folder* f = world->ByPath(text);
        if (f) {
            world->stack.push_back(f->objID);
            return 0;
        }
        // A file or item of a folder, found by its name as the core server finds it (the first
        // entry of the name, in any case).
        const size_t bar = text.rfind('|');
        Folder* parent = bar == std::string::npos ? nullptr : world->ByPath(text.substr(0, bar));
        for (size_t i = 0; parent && i < parent->rows.size(); i++) {
            const Row& r = parent->rows[i];
            // Deleted rows are passed over, but marked rows and older versions are not, unlike in
            // FindEntry. Opening by name and searching the listing can therefore give different
            // rows of one name.
            if (r.deleted || strcasecmp(r.name.c_str(), text.c_str() + bar + 1) != 0) continue;
            world->fileFolder = parent->objID;
            world->fileRow = int32_t(i);
            world->stack.push_back(World::kOpenFile);
            return 0;
        }
        return 1081;
    }
    bool FileOpen() { return !world->stack.empty() && world->stack.back() == World::kOpenFile; }
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        if (!world->stack.empty()) world->stack.pop_back();
        return 0;
    }
    int16_t CoreCurrentObjID() override { return world->stack.empty() ? -1 : world->stack.back(); }
    // Brings an object that is already open to the top and keeps the order of the others. An id
    // that is not open gives 1005 and changes nothing, so this cannot stand in for opening.
    ZPErr CoreSetOpenObject(int16_t objID) override {
        for (size_t i = 0; i < world->stack.size(); i++)
            if (world->stack[i] == objID) {
                world->stack.erase(world->stack.begin() + ptrdiff_t(i));
                world->stack.push_back(objID);
                return 0;
            }
        return 1005;
    }
    uint16_t CoreObjectType() override {
        if (FileOpen()) return world->RowAt(world->fileFolder, world->fileRow)->type;
        // While a file is being written 99 is on top, no folder is current, and the type is 0.
        return world->Current() ? 2 : 0;
    }
    MLItem* CoreObjectItem() override {
        if (FileOpen()) {
            // Copied out of the map, so the session's current item does not change when Entry
            // rebuilds the same row.
            own = *world->Entry(*this, world->fileFolder, world->fileRow);
            return &own;
        }
        if (!world->Current()) return nullptr;
        // An open folder's own item has a type but no id, name or lock text. Its locks can be read
        // from its entry in the parent's listing alone, which the folder rows of DELETE and LOCK
        // check.
        MLItem::Clear(&own);
        own.ObjType = own.typeBlock[0] = 2;
        return &own;
    }
    bool CoreObjectIdle() override { return true; }
    ZPErr CoreWaitForObject() override { return 0; }
    // A folder opened from its entry in the open folder above it, and the open folder's rows.
    ZPErr CoreOpenEntry(int16_t objID, int32_t index) override {
        Folder* parent = world->ByID(objID);
        Row* r = world->RowAt(objID, index);
        if (!parent || !r || r->deleted || r->type != 2) return 1081;
        std::string path = parent->path + "|";
        // The seeded paths are in capitals while the row's name is not: "Sub" in "|DAV" becomes
        // "|DAV|SUB".
        for (char c : r->name) path += char(toupper(static_cast<unsigned char>(c)));
        Folder* f = world->ByPath(path);
        // A row whose folder was not seeded, such as one made by CreateFolder, cannot be opened
        // this way.
        if (!f) return 1081;
        world->stack.push_back(f->objID);
        return 0;
    }
    int32_t CoreListRows(bool, std::vector<MLItem>* out) override {
        out->clear();
        Folder* f = world->Current();
        if (!f) return 1081;
        for (size_t i = 0; i < f->rows.size(); i++)
            if (!f->rows[i].deleted) out->push_back(*world->Entry(*this, f->objID, int32_t(i)));
        return 0;
    }
    // With a file opened by its name no folder is current and the rights are 0. To judge a user by
    // the folder's rights, that folder has to be opened first.
    uint32_t CoreObjectRights() override { return world->Current() ? world->Current()->rights : 0; }
    bool CoreIsAdministrator() override { return false; }
    const tContainerInfo* CoreContainerInfo() override {
        // The result points to one static object that each call overwrites, so it holds good until
        // the next call.
        static tContainerInfo info;
        info = tContainerInfo{};
        info.flagWord = world->Current() && world->Current()->versions ? 0x8000 : 0;
        return &info;
    }
    InetEvent CoreEvent() override {
        InetEvent e;
        // An empty queue answers kInetNoEvent at once rather than waiting, so a test does not hang
        // on an event that was not queued.
        e.code = kInetNoEvent;
        if (world->events.empty()) return e;
        e = world->events.front();
        world->events.pop_front();
        return e;
    }
};

// The folders of each row: the desktop with DAV, DAV with two files and a folder, the folder with a
// file, a folder that keeps versions and one whose files may not be made.
World SeedWorld() {
    // The ids matter to the rows below: the lock texts and tokens are made for 101 (a.txt), 103
    // (Sub), 106 (c.txt) and 107 (v.txt). With another id here a lock text would count as another
    // item's and the 423 rows would no longer be locked.
    World w;
    w.folders.push_back({"", 10, 0x4029, false, {{"DAV", 2, 100}}});
    w.folders.push_back({"|DAV", 11, 0x4029, false,
                         {{"a.txt", 6, 101, 0, "old a"}, {"b.txt", 6, 102, 0, "old b"}, {"Sub", 2, 103},
                          {"Versions", 2, 104}, {"Fixed", 6, 105, 0x4, "fixed"}}});
    w.folders.push_back({"|DAV|SUB", 12, 0x4029, false, {{"c.txt", 6, 106, 0, "old c"}}});
    w.folders.push_back({"|DAV|VERSIONS", 13, 0x4029, true, {{"v.txt", 6, 107, 0, "first"}}});
    return w;
}

// Writes the text through DAVLockList itself, so the tests follow the stored form without spelling
// it out. The object is set before the text is written, because the text names the item it belongs
// to.
std::string Lock(uint32_t object, uint32_t user, uint32_t created, int depth, uint32_t scope = 0) {
    DAVLockList l(kSite, [](void*) { return kNow; }, nullptr);
    l.SetObject(object, nullptr);
    DAVLockEntry e;
    e.scope = scope;
    e.depth = depth;
    e.ownerUser = user;
    e.created = created;
    l.Add(&e);
    std::string text;
    l.WriteText(&text);
    return text;
}

// Gives the token of the lock that Lock makes from the same object, user and created values; a
// difference in one of them names another lock. Depth is left out, so Token(101, kDemo, 7) goes
// with Lock(101, kDemo, 7, 2). The angle brackets are the form the If and Lock-Token headers take.
std::string Token(uint32_t object, uint32_t user, uint32_t created) {
    DAVLockEntry e;
    e.ownerUser = user;
    e.created = created;
    return "<" + MakeLockToken(kSite, object, e) + ">";
}

std::string HeaderOf(const std::string& out, const char* name) {
    std::smatch m;
    // The name must follow a line end, so it matches from the start of a header line and not
    // inside another header's name or value.
    std::regex re(std::string("\r\n") + name + ": ([^\r]*)\r\n", std::regex::icase);
    // Keeps the line end that closes the last header, which the expression needs in order to match
    // it, and leaves the body out so that text there cannot pass for a header.
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    return std::regex_search(head, m, re) ? m[1].str() : std::string("<none>");
}

// The operation and the method's text are given apart: op drives the session's curOp, while method
// goes into the request. A null prepare leaves the seeded folders as they are.
struct MethodCase {
    const char* name;
    int32_t op;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<void(World&)> prepare;
    int status;
    std::function<void(World&, const std::string&)> check;
    bool bodyEnds = true;  // the client's input ends after the body
};

// Lets a failing test print the row's name where gtest would otherwise dump the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const MethodCase& c) { return out << c.name; }

using Names = std::vector<std::string>;
// Has to match the "|DAV" rows of SeedWorld in content and order, since the lists are compared
// element by element.
const Names kDAV = {"a.txt", "b.txt", "Sub", "Versions", "Fixed"};
Names With(Names n, const std::string& add) {
    // Added at the end because the world appends new rows to their folder.
    n.push_back(add);
    return n;
}
Names Without(Names n, const std::string& gone) {
    // The name must be in the list: erase on end() is undefined.
    n.erase(std::find(n.begin(), n.end(), gone));
    return n;
}

// For changes that must fail without a trace. Comparing the whole list also catches an unfinished
// upload or a copy left behind, and a.txt's data catches a replacement that went through under the
// old name.
void NoChange(World& w, const std::string&) {
    EXPECT_EQ(w.Names("|DAV"), kDAV);
    EXPECT_EQ(w.Named("|DAV", "a.txt")->data, "old a");
    EXPECT_EQ(w.Names("|DAV|SUB"), Names{"c.txt"});
}

// Asks for an exclusive lock; the two rows about the text's size swap in "shared". No depth is
// given, and a LOCK without a Depth header reaches the members, so Sub is refused over c.txt's
// lock, while depth 0 is granted.
const char kLockInfo[] =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>";

std::vector<MethodCase> Cases() {
    // The lambdas below capture these strings by value, since they run long after this function
    // has returned.
    const std::string aLocked = Lock(101, kDemo, 7, 2);
    const std::string aToken = Token(101, kDemo, 7);
    const std::string cLocked = Lock(106, kDemo, 9, 0), cToken = Token(106, kDemo, 9);
    const std::string cAliceLocked = Lock(106, kAlice, 11, 0), cAliceToken = Token(106, kAlice, 11);
    return {
        // PUT.
        {"PutNewFile", opPut, "PUT", "/Login/DAV/new.txt", {{"content-length", "11"}}, "hello world", nullptr, 201,
         [](World& w, const std::string& out) {
             EXPECT_EQ(w.Names("|DAV", true).back(), "new.txt=hello world");
             EXPECT_EQ(HeaderOf(out, "Location"), "http://demo.example/Login/DAV/new.txt");
         }},
        {"PutChunked", opPut, "PUT", "/Login/DAV/new.txt", {{"transfer-encoding", "chunked"}},
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", nullptr, 201,
         [](World& w, const std::string&) { EXPECT_EQ(w.Names("|DAV", true).back(), "new.txt=hello world"); }},
        {"PutReplacesInAPlainFolder", opPut, "PUT", "/Login/DAV/A.TXT", {{"content-length", "3"}}, "new", nullptr, 204,
         [](World& w, const std::string&) {
             // The old a.txt is gone and the new file stands last under the name as the request
             // wrote it, so the replacement is a new row and not new data in the old one.
             EXPECT_EQ(w.Names("|DAV", true), (Names{"b.txt=old b", "Sub", "Versions", "Fixed=fixed", "A.TXT=new"}));
         }},
        {"PutOntoAFolder", opPut, "PUT", "/Login/DAV/Sub", {{"content-length", "3"}}, "new", nullptr, 405, NoChange},
        {"PutReplacingAProtectedFile", opPut, "PUT", "/Login/DAV/Fixed", {{"content-length", "3"}}, "new", nullptr, 403,
         NoChange},
        // A body that ends short (the client gone) or whose chunk size passes 63 bits stores nothing.
        {"PutCutShort", opPut, "PUT", "/Login/DAV/a.txt", {{"content-length", "10"}}, "abc", nullptr, 400, NoChange},
        {"PutChunkSizeOf17HexDigits", opPut, "PUT", "/Login/DAV/a.txt", {{"transfer-encoding", "chunked"}},
         "10000000000000000\r\nabc\r\n0\r\n\r\n", nullptr, 400, NoChange},
        {"PutUploadRefused", opPut, "PUT", "/Login/DAV/a.txt", {{"content-length", "3"}}, "new",
         [](World& w) { w.failUpload = 1019; }, 500, NoChange},
        {"PutNewFileWithoutTheRight", opPut, "PUT", "/Login/DAV/new.txt", {{"content-length", "3"}}, "new",
         [](World& w) { w.ByPath("|DAV")->rights = 0x29; }, 403, NoChange},
        {"PutOntoALockedFileWithoutItsToken", opPut, "PUT", "/Login/DAV/a.txt", {{"content-length", "3"}}, "new",
         [aLocked](World& w) { w.Named("|DAV", "a.txt")->lock = aLocked; }, 423,
         [](World& w, const std::string& s) { EXPECT_EQ(w.Named("|DAV", "a.txt")->data, "old a"); }},
        // A new version takes the old file's lock (its old token still names it) and dead
        // properties, read as the stored document and compressed again.
        {"PutNewVersionCarriesLockAndProperties", opPut, "PUT", "/Login/DAV/Versions/v.txt",
         {{"content-length", "6"}, {"if", "(" + Token(107, kDemo, 9) + ")"}}, "second",
         [](World& w) {
             Row* v = w.Named("|DAV|VERSIONS", "v.txt");
             v->lock = Lock(107, kDemo, 9, 0);
             // The 300 equal characters give the properties a text long enough to be worth
             // compressing.
             v->props = "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><Z:a xmlns:Z=\"urn:z\">" + std::string(300, 'x') +
                        "</Z:a></D:prop>";
         },
         204,
         [](World& w, const std::string&) {
             Folder* f = w.ByPath("|DAV|VERSIONS");
             // An assertion, because the lines below index the second row and would read past the
             // end without it.
             ASSERT_EQ(f->rows.size(), 2u);
             const Row& old = f->rows[0];
             const Row& fresh = f->rows[1];
             EXPECT_EQ(old.data, "first");
             // The session's own row of the old version is passed over by its lookups from now on.
             uint8_t flags[4] = {};
             // Reads the session's item straight from the map. Calling Entry would rebuild it from
             // the row, whose view1 is still 0, and the flag the session set would be gone.
             MLItem::GetRecurFlags(&w.items[{f->objID, 0}], flags);
             EXPECT_TRUE(flags[1] & 0x08) << "the old version is passed over";
             EXPECT_EQ(old.lock, "");
             EXPECT_EQ(fresh.data, "second");
             DAVLockList l(kSite, [](void*) { return kNow; }, nullptr);
             // The new row's id is 500, the first from nextID, while the token looked for was made
             // for 107. The carried lock must therefore read as the new item's own and still
             // answer to the token the client holds.
             l.SetObject(fresh.id, nullptr);
             ASSERT_TRUE(l.ReadText(fresh.lock.data(), fresh.lock.size())) << fresh.lock;
             EXPECT_TRUE(l.FindByToken(Token(107, kDemo, 9).c_str(), nullptr, nullptr));
             // rfind from position 0 tests for a prefix: the marker SetListField puts before type
             // 122, then 1f 8b, the first two bytes of a gzip stream.
             EXPECT_EQ(fresh.props.rfind("gzip:\x1f\x8b", 0), 0u) << fresh.props.substr(0, 20);
         }},
        // DELETE.
        // A file is opened by its name: its folder's listing is not searched for it.
        {"DeleteAFile", opDelete, "DELETE", "/Login/DAV/b.txt", {}, "", nullptr, 204,
         [](World& w, const std::string&) {
             EXPECT_EQ(w.Names("|DAV"), Without(kDAV, "b.txt"));
             EXPECT_EQ(std::count(w.lookups.begin(), w.lookups.end(), "b.txt"), 0);
         }},
        // A folder is found in its parent's listing (the locks of its members count).
        {"DeleteAFolder", opDelete, "DELETE", "/Login/DAV/Sub", {}, "", nullptr, 204,
         [](World& w, const std::string&) {
             EXPECT_EQ(w.Names("|DAV"), Without(kDAV, "Sub"));
             EXPECT_GE(std::count(w.lookups.begin(), w.lookups.end(), "Sub"), 1);
         }},
        // A folder goes with its members: a member's lock needs its token, by its URL or untagged.
        {"DeleteAFolderWithALockedMember", opDelete, "DELETE", "/Login/DAV/Sub", {}, "",
         [cLocked](World& w) { w.Named("|DAV|SUB", "c.txt")->lock = cLocked; }, 423,
         [](World& w, const std::string& out) {
             EXPECT_TRUE(w.Named("|DAV", "Sub"));
             EXPECT_TRUE(w.Named("|DAV|SUB", "c.txt"));
             // The refusal has to name the locked member, not the folder the request was for, so
             // that the client learns which token it lacks.
             EXPECT_NE(out.find("/Login/DAV/Sub/c.txt</a:href>"), std::string::npos) << out;
         }},
        {"DeleteAFolderWithTheMembersToken", opDelete, "DELETE", "/Login/DAV/Sub",
         {{"if", "<http://demo.example/Login/DAV/Sub/c.txt> (" + cToken + ")"}}, "",
         [cLocked](World& w) { w.Named("|DAV|SUB", "c.txt")->lock = cLocked; }, 204,
         [](World& w, const std::string&) { EXPECT_EQ(w.Names("|DAV"), Without(kDAV, "Sub")); }},
        {"DeleteAFolderWithAnotherUsersMemberLock", opDelete, "DELETE", "/Login/DAV/Sub", {{"if", "(" + cAliceToken + ")"}},
         "", [cAliceLocked](World& w) { w.Named("|DAV|SUB", "c.txt")->lock = cAliceLocked; }, 409,
         [](World& w, const std::string&) { EXPECT_TRUE(w.Named("|DAV|SUB", "c.txt")); }},
        {"MoveAFolderWithALockedMember", opMove, "MOVE", "/Login/DAV/Sub", {{"destination", "/Login/DAV/Sub2"}}, "",
         [cLocked](World& w) { w.Named("|DAV|SUB", "c.txt")->lock = cLocked; }, 423,
         [](World& w, const std::string&) { EXPECT_TRUE(w.Named("|DAV", "Sub")); }},
        {"LockAFolderOverAMembersLock", opLock, "LOCK", "/Login/DAV/Sub", {}, kLockInfo,
         [cAliceLocked](World& w) { w.Named("|DAV|SUB", "c.txt")->lock = cAliceLocked; }, 423,
         [](World& w, const std::string& out) {
             EXPECT_EQ(w.Named("|DAV", "Sub")->lock, "");
             // The name of the precondition element RFC 4918 defines for a LOCK refused because of
             // an existing lock.
             EXPECT_NE(out.find("no-conflicting-lock"), std::string::npos) << out;
         }},
        {"LockAFolderAtDepthZeroOverAMembersLock", opLock, "LOCK", "/Login/DAV/Sub", {{"depth", "0"}}, kLockInfo,
         [cAliceLocked](World& w) { w.Named("|DAV|SUB", "c.txt")->lock = cAliceLocked; }, 200,
         [](World& w, const std::string&) { EXPECT_NE(w.Named("|DAV", "Sub")->lock, ""); }},
        {"DeleteAMissingFile", opDelete, "DELETE", "/Login/DAV/none.txt", {}, "", nullptr, 404, NoChange},
        {"DeleteAProtectedFile", opDelete, "DELETE", "/Login/DAV/Fixed", {}, "", nullptr, 403, NoChange},
        {"DeleteLockedWithoutToken", opDelete, "DELETE", "/Login/DAV/a.txt", {}, "",
         [aLocked](World& w) { w.Named("|DAV", "a.txt")->lock = aLocked; }, 423,
         [](World& w, const std::string&) { EXPECT_TRUE(w.Named("|DAV", "a.txt")); }},
        // The holder of the file's infinite lock deletes it: the lock counts once.
        {"DeleteByTheHolderOfAnInfiniteLock", opDelete, "DELETE", "/Login/DAV/a.txt",
         {{"if", "(" + aToken + ")"}}, "", [aLocked](World& w) { w.Named("|DAV", "a.txt")->lock = aLocked; },
         204, [](World& w, const std::string&) { EXPECT_EQ(w.Named("|DAV", "a.txt"), nullptr); }},
        {"DeleteUnderALockedFolder", opDelete, "DELETE", "/Login/DAV/Sub/c.txt", {}, "",
         [](World& w) { w.Named("|DAV", "Sub")->lock = Lock(103, kAlice, 3, 2); }, 423,
         [](World& w, const std::string& out) {
             EXPECT_TRUE(w.Named("|DAV|SUB", "c.txt"));
             // Here the lock sits on the folder above the requested file, so its URL is the one
             // named, with the slash that ends a folder's URL.
             EXPECT_NE(out.find("<a:href>http://demo.example/Login/DAV/Sub/</a:href>"), std::string::npos) << out;
         }},
        // MKCOL.
        {"MkcolNew", opMkcol, "MKCOL", "/Login/DAV/New", {}, "", nullptr, 201,
         [](World& w, const std::string&) { EXPECT_EQ(w.Names("|DAV"), With(kDAV, "New")); }},
        {"MkcolOverAFileOfAnyCase", opMkcol, "MKCOL", "/Login/DAV/A.txt", {}, "", nullptr, 405, NoChange},
        {"MkcolInADepthZeroLockedFolder", opMkcol, "MKCOL", "/Login/DAV/Sub/New", {}, "",
         [](World& w) { w.Named("|DAV", "Sub")->lock = Lock(103, kAlice, 3, 0); }, 423, NoChange},
        // COPY and MOVE: without Overwrite an existing destination is replaced, "F" refuses.
        {"CopyToANewName", opCopy, "COPY", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/Sub/d.txt"}}, "", nullptr,
         201, [](World& w, const std::string&) { EXPECT_EQ(w.Names("|DAV|SUB", true), (Names{"c.txt=old c", "d.txt=old a"})); }},
        {"CopyOverwritesWithoutTheHeader", opCopy, "COPY", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/Sub/c.txt"}},
         "", nullptr, 204,
         [](World& w, const std::string&) { EXPECT_EQ(w.Names("|DAV|SUB", true), (Names{"c.txt=old a"})); }},
        {"CopyOverwriteF", opCopy, "COPY", "/Login/DAV/a.txt",
         {{"destination", "/Login/DAV/Sub/c.txt"}, {"overwrite", "F"}}, "", nullptr, 412, NoChange},
        {"CopyIntoItself", opCopy, "COPY", "/Login/DAV/Sub", {{"destination", "/Login/DAV/Sub/Sub2"}}, "", nullptr, 403,
         NoChange},
        {"CopyFailedKeepsTheDestination", opCopy, "COPY", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/Sub/c.txt"}},
         "", [](World& w) { w.failCopy = 1019; }, 500, NoChange},
        {"MoveRenames", opMove, "MOVE", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/z.txt"}}, "", nullptr, 201,
         [](World& w, const std::string&) {
             EXPECT_EQ(w.Names("|DAV"), (Names{"z.txt", "b.txt", "Sub", "Versions", "Fixed"}));
         }},
        {"MoveOverwritesWithoutTheHeader", opMove, "MOVE", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/Sub/c.txt"}},
         "", nullptr, 204, [](World& w, const std::string&) {
             // One row is left in the folder, so the old c.txt went and the moved file took over
             // its name.
             EXPECT_EQ(w.Names("|DAV|SUB", true), (Names{"c.txt=old a"}));
             EXPECT_EQ(w.Names("|DAV"), Without(kDAV, "a.txt"));
         }},
        {"MoveOverwriteF", opMove, "MOVE", "/Login/DAV/a.txt",
         {{"destination", "/Login/DAV/Sub/c.txt"}, {"overwrite", "F"}}, "", nullptr, 412, NoChange},
        {"MoveOntoItself", opMove, "MOVE", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/A.TXT"}}, "", nullptr, 403,
         NoChange},
        // A failed move leaves both names as they were (the source renamed first gets its name back).
        {"MoveFailedKeepsBothNames", opMove, "MOVE", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/Sub/c.txt"}}, "",
         [](World& w) { w.failMove = 1019; }, 500, NoChange},
        {"MoveFailedUnderANewName", opMove, "MOVE", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/Sub/e.txt"}}, "",
         [](World& w) { w.failMove = 1019; }, 500, NoChange},
        {"MoveOfALockedFileWithoutToken", opMove, "MOVE", "/Login/DAV/a.txt", {{"destination", "/Login/DAV/z.txt"}}, "",
         [aLocked](World& w) { w.Named("|DAV", "a.txt")->lock = aLocked; }, 423,
         [](World& w, const std::string&) { EXPECT_TRUE(w.Named("|DAV", "a.txt")); }},
        // LOCK and UNLOCK.
        // A file is locked and its lock refreshed opened by its name, its folder's listing not
        // searched for it; a folder is found in its parent's listing.
        {"LockAFileByItsName", opLock, "LOCK", "/Login/DAV/a.txt", {}, kLockInfo, nullptr, 200,
         [](World& w, const std::string& out) {
             EXPECT_NE(HeaderOf(out, "Lock-Token"), "<none>");
             EXPECT_NE(w.Named("|DAV", "a.txt")->lock, "");
             EXPECT_EQ(std::count(w.lookups.begin(), w.lookups.end(), "a.txt"), 0);
         }},
        {"RefreshAFileByItsName", opLock, "LOCK", "/Login/DAV/a.txt", {{"if", "(" + aToken + ")"}, {"timeout", "Second-600"}},
         "", [aLocked](World& w) { w.Named("|DAV", "a.txt")->lock = aLocked; }, 200,
         [aLocked](World& w, const std::string& out) {
             EXPECT_NE(out.find("Second-600"), std::string::npos) << out.substr(0, 800);
             const std::string& now = w.Named("|DAV", "a.txt")->lock;
             // A refresh must store a new text: an answer with the new timeout over the old record
             // would leave the lock ending at its former time.
             EXPECT_NE(now, aLocked);
             EXPECT_NE(now, "");
             EXPECT_EQ(std::count(w.lookups.begin(), w.lookups.end(), "a.txt"), 0);
         }},
        {"LockAFolderInItsParent", opLock, "LOCK", "/Login/DAV/Sub", {}, kLockInfo, nullptr, 200,
         [](World& w, const std::string&) {
             EXPECT_NE(w.Named("|DAV", "Sub")->lock, "");
             EXPECT_GE(std::count(w.lookups.begin(), w.lookups.end(), "Sub"), 1);
         }},
        {"LockNotStoredIsAFailure", opLock, "LOCK", "/Login/DAV/a.txt", {}, kLockInfo,
         [](World& w) { w.failSetField = 1019; }, 500,
         [](World& w, const std::string& out) {
             // A client given a token would believe it holds the lock, so a lock that could not be
             // stored must not announce one.
             EXPECT_EQ(HeaderOf(out, "Lock-Token"), "<none>");
             EXPECT_EQ(w.Named("|DAV", "a.txt")->lock, "");
         }},
        {"LockOverAnUnreadableText", opLock, "LOCK", "/Login/DAV/a.txt", {}, kLockInfo,
         [](World& w) { w.Named("|DAV", "a.txt")->lock = "65;\"\"-0-C-7-0"; }, 423,
         [](World& w, const std::string&) { EXPECT_EQ(w.Named("|DAV", "a.txt")->lock, "65;\"\"-0-C-7-0"); }},
        {"LockPastTheBound", opLock, "LOCK", "/Login/DAV/a.txt", {},
         std::string(kLockInfo).replace(std::string(kLockInfo).find("exclusive"), 9, "shared"),
         [](World& w) {
             std::string text = "65;";
             // Each entry has 19 bytes while its counter has three digits and 20 with four, so the
             // loop stops less than 40 bytes short of the bound. The request asks for a shared
             // lock, so that the size and not a conflict decides: 507, not 423.
             for (int i = 0; text.size() + 40 < kDAVLockTextBound; i++) text += "\"\"-1-A-" + std::to_string(100 + i) + "-0-0-3ec;";
             w.Named("|DAV", "a.txt")->lock = text;
         },
         507, [](World& w, const std::string&) {
             const std::string& kept = w.Named("|DAV", "a.txt")->lock;
             EXPECT_GT(kept.size(), kDAVLockTextBound - 40);
             EXPECT_LT(kept.size(), kDAVLockTextBound) << "the text stays as it was, nothing cut or added";
         }},
        // A text that would make the item's listing row longer than a record of the link is refused
        // too: such a row would come back without some of its fields.
        {"LockThatWouldNotFitTheRow", opLock, "LOCK", "/Login/DAV/a.txt", {},
         std::string(kLockInfo).replace(std::string(kLockInfo).find("exclusive"), 9, "shared"),
         [](World& w) {
             // 0x65 is 101, the id of a.txt. Under another id the text would count as another
             // item's and be passed over.
             std::string text = "65;";
             // Stops at the first length of 1000 or more: 3 + 53 × 19 = 1010 bytes.
             for (int i = 0; text.size() < 1000; i++) text += "\"\"-1-A-" + std::to_string(100 + i) + "-0-0-3ec;";
             w.Named("|DAV", "a.txt")->lock = text;
         },
         507, [](World& w, const std::string&) { EXPECT_LT(w.Named("|DAV", "a.txt")->lock.size(), 1030u); }},
        {"UnlockByAnotherUser", opUnlock, "UNLOCK", "/Login/DAV/a.txt", {{"lock-token", aToken}}, "",
         [aLocked](World& w) {
             w.Named("|DAV", "a.txt")->lock = aLocked;
             w.user = kAlice;
             // Without the 0x1 bit Alice has neither the lock nor the folder's administration, so
             // the right token alone must not be enough. The next row leaves 0x4029 in place and
             // gets 204.
             w.ByPath("|DAV")->rights = 0x4028;
         },
         403, [aLocked](World& w, const std::string&) { EXPECT_EQ(w.Named("|DAV", "a.txt")->lock, aLocked); }},
        {"UnlockByAnAdministratorOfTheFolder", opUnlock, "UNLOCK", "/Login/DAV/a.txt", {{"lock-token", aToken}},
         "",
         [aLocked](World& w) {
             w.Named("|DAV", "a.txt")->lock = aLocked;
             w.user = kAlice;
         },
         204, [](World& w, const std::string&) {
             EXPECT_EQ(w.Named("|DAV", "a.txt")->lock, "");
             // The right comes from the folder, so the file has to be reached through the folder's
             // listing here, unlike in the owner's case.
             EXPECT_GE(std::count(w.lookups.begin(), w.lookups.end(), "a.txt"), 1);
         }},
        // The owner's own lock goes with the file opened by its name; another user's unlock (an
        // administrator of the folder above) reads the folder's rights there.
        {"UnlockByTheOwner", opUnlock, "UNLOCK", "/Login/DAV/a.txt", {{"lock-token", aToken}}, "",
         [aLocked](World& w) {
             w.Named("|DAV", "a.txt")->lock = aLocked;
             // Takes the administrator's way out, so that owning the lock is what allows the
             // unlock.
             w.ByPath("|DAV")->rights = 0x4028;
         },
         204, [](World& w, const std::string&) {
             EXPECT_EQ(w.Named("|DAV", "a.txt")->lock, "");
             EXPECT_EQ(std::count(w.lookups.begin(), w.lookups.end(), "a.txt"), 0);
         }},
    };
}

class DAVMethods : public DAVOperationTest, public ::testing::WithParamInterface<MethodCase> {
  protected:
    void SetUp() override {
        DAVOperationTest::SetUp();
        // The store is set globally and the pointer leads into this fixture, so TearDown takes it
        // back before the world is destroyed.
        DAVSetStore(&world);
    }
    void TearDown() override {
        DAVSetStore(nullptr);
        DAVOperationTest::TearDown();
    }
    // gtest builds a new fixture for each row, so no row sees another's changes.
    World world = SeedWorld();
};

TEST_P(DAVMethods, AnswersAndLeavesTheFolders) {
    const MethodCase& c = GetParam();
    if (c.prepare) c.prepare(world);
    WorldSession s(&world);
    LogIn(s);
    s.requestStart = ZPMicroseconds();
    StartRequest(s, c.method, c.path);
    // Set after StartRequest, once the request they belong to has begun.
    for (auto& [n, v] : c.headers) s.reqHeaders.Set(n.c_str(), v.c_str());
    // LOCK finds its XML body already collected in hPostData, while the other methods read theirs
    // from the connection, where the PUT rows test short and chunked bodies.
    const bool xml = c.op == opLock;
    if (xml) {
        // One byte more than the body for the terminator, so a refresh with an empty body still
        // gets a valid empty string.
        s.hPostData = ZPNewHandle(c.body.size() + 1);
        memcpy(ZPLockHandle(s.hPostData), c.body.c_str(), c.body.size() + 1);
        ZPUnlockHandle(s.hPostData);
        s.bodyReceived = 1;
        // The LOCK rows do not list a content-length; it is set here from the body, so the two
        // cannot differ.
        s.reqHeaders.Set("content-length", std::to_string(c.body.size()).c_str());
    } else {
        mem->Add(c.body);
        mem->Hold(!c.bodyEnds);
    }
    s.curOp = c.op;
    s.RunFirstStep();
    // A method that does not finish in its first step gets one event to go on with. The check of
    // curOp below then fails for a method still waiting, even if its status is right.
    if (s.curOp != opDone) s.DispatchEvent(12, 0, &s.item);
    const std::string out = mem->Output();
    EXPECT_EQ(Status(out), c.status) << c.name << "\n" << out.substr(0, 600);
    EXPECT_EQ(s.curOp, opDone) << c.name;
    if (c.check) c.check(world, out);
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DAVMethods, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MethodCase>& i) { return std::string(i.param.name); });

// The lock text as rows carry it: counted (a listing's row) or as the session wrote it; a text of
// another item leaves the item unlocked, one that does not read locks it.
TEST_F(DAVOperationTest, LockTextOfAnItemInEveryForm) {
    World world = SeedWorld();
    DAVSetStore(&world);
    WorldSession s(&world);
    // Made for object 101, the id of the row that Entry(s, 11, 0) gives below, so these texts are
    // the item's own and those made for 102 are not.
    const std::string text = Lock(101, kDemo, 7, 2);
    const struct {
        const char* name;
        std::string value;
        uint16_t kind;
        int32_t locks;       // -1: no list
        bool unreadable;
    } rows[] = {
        {"Raw", text, 0, 1, false},
        {"Counted", std::string(1, char(text.size())) + text, 0, 1, false},
        {"LongText", text, 100, 1, false},
        {"AnotherItemsCounted", std::string(1, char(Lock(102, kDemo, 7, 2).size())) + Lock(102, kDemo, 7, 2), 0, -1, false},
        {"AnotherItems", Lock(102, kDemo, 7, 2), 0, -1, false},
        {"Cut", text.substr(0, text.size() - 3), 0, 0, true},
        {"Empty", "", 0, -1, false},
    };
    for (const auto& r : rows) {
        // Entry clears the item first, so a value set for the previous row is not left over.
        MLItem* item = world.Entry(s, 11, 0);
        MLItem::SetField(item, 8089, r.value.data(), r.value.size(), r.kind);
        std::unique_ptr<DAVLockList> l = ComputeWebDAVLockData(s, item);
        if (r.locks < 0) {
            EXPECT_EQ(l, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(l, nullptr) << r.name;
        EXPECT_EQ(l->Unreadable(), r.unreadable) << r.name;
        EXPECT_EQ(l->GetCount(), r.locks) << r.name;
        // One for every row that gets this far: the readable texts hold one lock, and the
        // unreadable one counts as a lock although GetCount is 0.
        EXPECT_EQ(l->CountActive(0), 1) << r.name;
    }
    DAVSetStore(nullptr);
}

}  // namespace
