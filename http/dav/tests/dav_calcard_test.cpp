// Calendar and contact resources stored by CalDAV and CardDAV clients: tables of iCalendar and
// vCard texts against the form fields, recipients and body their mapping writes, and PUTs of
// such resources against a calendar and an address book held in memory (new items, replaced
// ones, preconditions, bodies that cut short, do not parse or hold no item).
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "charset/crc.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/dav/dav_calcard.h"
#include "http/dav/dav_store.h"
#include "mime/calform.h"
#include "mime/inet_msg.h"
#include "mime/vcal.h"
#include "mime/vparsers.h"
#include "zp/zp_clock.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"
#include "dav_fake_session.h"

namespace {

// The object number an open item has on the stack of Items. A folder must not use it: Current()
// looks the top of the stack up among the folders, Open() compares it with this number, and so the
// two tell an open folder from an open item. The seeded folders are 10, 11 and 12, and an
// attachment being written is 91.
constexpr int16_t kItemObj = 90;
// The fixed clock of the store. In hex it is E7441A00, the form in which the ETag cases below show
// times near it. It does not fit a signed 32-bit number, so times here stay unsigned.
constexpr uint32_t kNow = 3880000000u;

// Seconds since 1904 of a UTC time "YYYYMMDDTHHMMSS".
uint32_t At(const char* text) {
    // The widths in the format let sscanf split digits that have no separators between them. Parts
    // the text leaves out stay 0.
    ZPDateTimeRec r{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    sscanf(text, "%4d%2d%2dT%2d%2d%2d", &y, &mo, &d, &h, &mi, &s);
    r.year = int16_t(y), r.month = int16_t(mo), r.day = int16_t(d);
    r.hour = int16_t(h), r.minute = int16_t(mi), r.second = int16_t(s);
    ZPSeconds t = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &t)) << text;
    return uint32_t(t);
}

// One item: its entry's data and what the mappings wrote.
struct Item {
    std::string name;
    uint8_t type = 4;
    uint16_t form = 0, icon = 0;
    uint32_t id = 0, modified = 0;
    uint16_t status = 0;
    // Rows are marked and not erased, so an index handed out earlier goes on meaning the same
    // item.
    bool deleted = false;
    std::map<int16_t, std::string> fields;  // numbers as 4 host-order bytes (2 for type 6), texts as they are
    std::vector<std::pair<int16_t, std::string>> recipients;
    std::string body;
    std::vector<std::pair<std::string, std::string>> attachments;
    uint32_t messageID = 0;  // from the list information sent
    // Counts over the life of the row, not of one request: a card written and then replaced has
    // two closes, and each close also moves the modification time.
    int listInfos = 0, closes = 0, clears = 0;
    // A field written twice is here twice, which the fields map alone would not show.
    std::vector<int16_t> written;  // field ids in the order written
    // Reads a value back by its stored size: two bytes as a short, anything else as up to four
    // bytes over a zeroed number. A field that was not written gives nullopt and so differs from
    // one written as 0.
    std::optional<uint32_t> Number(int16_t field) const {
        auto it = fields.find(field);
        if (it == fields.end()) return std::nullopt;
        uint32_t v = 0;
        if (it->second.size() == 2) {
            uint16_t s = 0;
            memcpy(&s, it->second.data(), 2);
            v = s;
        } else {
            memcpy(&v, it->second.data(), std::min<size_t>(4, it->second.size()));
        }
        return v;
    }
    // The marker for a missing field keeps it apart from a field written with an empty text.
    std::string Text(int16_t field) const {
        auto it = fields.find(field);
        return it == fields.end() ? "<none>" : it->second;
    }
};

// An item's index is its position in rows. Adding a row can move the others in memory, so a
// pointer from Open() or ByID()->rows must not be kept across a create or a close.
struct Folder {
    std::string path;
    int16_t objID;
    uint8_t type, subtype;
    std::vector<Item> rows;
};

// The calendar and address book of the tests, the session's stack of open objects and the
// events the core server reports.
class Items : public DAVStore {
  public:
    std::vector<Folder> folders;
    // The last element is the current object. Opening an item leaves its folder below it, so
    // closing the item makes the folder current again.
    std::vector<int16_t> stack;
    // Filled when items close and emptied one at a time by ItemSession::CoreEvent(), oldest first.
    std::deque<InetEvent> events;
    // Storage behind the pointers Entry() returns. A map keeps its nodes in place when others are
    // added, so a pointer stays valid, but asking for the same entry again refills what it points
    // to.
    std::map<std::pair<int16_t, int32_t>, MLItem> entries;
    // The item being written: its folder and row (-1 while a new message is not yet listed).
    int16_t openFolder = -1;
    int32_t openRow = -1;
    bool openIsNew = false;
    // Its place among the rows is taken only in CloseOpen(). A message given up before that leaves
    // no row behind.
    Item pending;  // a new message until it is closed
    // The version decides whether attendees are kept: with this one the mapping writes them, with
    // the 13000 of AnOldServerKeepsNoAttendees it does not.
    uint32_t nextID = 700, version = 13532;
    // When not 0, CreateItem() returns it before it makes anything, so a case can play a server
    // that refuses the item.
    ZPErr failCreate = 0;

    Folder* ByID(int16_t id) {
        for (Folder& f : folders)
            if (f.objID == id) return &f;
        return nullptr;
    }
    Folder* ByPath(const std::string& p) {
        for (Folder& f : folders)
            if (strcasecmp(f.path.c_str(), p.c_str()) == 0) return &f;
        return nullptr;
    }
    // Null while an item or an attachment is on top, since neither number belongs to a folder.
    // Lookups by name therefore find nothing until the item is closed.
    Folder* Current() { return stack.empty() ? nullptr : ByID(stack.back()); }
    // Null unless the item itself is on top, so the writing methods below change nothing while a
    // folder or an attachment is current. A row of -1 stands for the message that is not listed
    // yet.
    Item* Open() {
        if (stack.empty() || stack.back() != kItemObj) return nullptr;
        if (openRow < 0) return &pending;
        Folder* f = ByID(openFolder);
        return f ? &f->rows[size_t(openRow)] : nullptr;
    }
    // Gives copies, so a check can hold them while the store changes. An unknown path gives an
    // empty list, the same as an empty folder.
    std::vector<Item> Live(const std::string& path) {
        std::vector<Item> out;
        if (Folder* f = ByPath(path))
            for (const Item& i : f->rows)
                if (!i.deleted) out.push_back(i);
        return out;
    }
    // Packs the event's data as two shorts in host order: the folder's number at 0 and the row's
    // index at 2.
    void Push(int32_t code, int16_t objID, int32_t index) {
        InetEvent e;
        e.code = code;
        memcpy(e.data, &objID, 2);
        int16_t i = int16_t(index);
        memcpy(e.data + 2, &i, 2);
        events.push_back(e);
    }
    // Ends the writing of the open item, lists it if it was a pending message, and reports it.
    // Code 13 goes out for a new item and 15 for one that was there before.
    void CloseOpen() {
        Item* i = Open();
        if (!i) return;
        // This must come before the row is added, because a pending message is copied into the
        // rows with the counts and time it has at that moment. The first close gives kNow + 1, a
        // second one kNow + 2, so every close changes the item's ETag.
        i->closes++;
        i->modified = kNow + i->closes;
        Folder* f = ByID(openFolder);
        // A message gets its index only here, so the event can name its row only after the push.
        if (openRow < 0 && f) {
            f->rows.push_back(pending);
            Push(13, f->objID, int32_t(f->rows.size() - 1));
        } else if (f) {
            // An item of another type has been in the rows since CreateItem(), and openIsNew is
            // what still tells it from an existing item opened again.
            Push(openIsNew ? 13 : 15, f->objID, openRow);
        }
        stack.pop_back();
        openRow = -1;
    }

    // ---- DAVStore ----
    bool FindEntry(CICHTTP&, const char* name, int32_t* index) override {
        // Compares names without regard to case, skips deleted rows and takes the first match. The
        // index is left untouched when nothing matches.
        Folder* f = Current();
        for (size_t i = 0; f && i < f->rows.size(); i++)
            if (!f->rows[i].deleted && strcasecmp(f->rows[i].name.c_str(), name) == 0) {
                *index = int32_t(i);
                return true;
            }
        return false;
    }
    bool FindResource(CICHTTP& s, const char* name, int32_t* index) override {
        // The resource name a client chose, kept in field 1165 or 1105, goes before the item's own
        // name and must match in case. That is how abc.ics finds an item called "Some meeting".
        Folder* f = Current();
        for (size_t i = 0; f && i < f->rows.size(); i++)
            if (!f->rows[i].deleted && (f->rows[i].Text(1165) == name || f->rows[i].Text(1105) == name)) {
                *index = int32_t(i);
                return true;
            }
        return FindEntry(s, name, index);
    }
    MLItem* Entry(CICHTTP&, int16_t objID, int32_t index) override {
        // -1 means the current folder, which is only there while a folder is on top of the stack.
        // Any other number works whatever is open.
        Folder* f = objID == -1 ? Current() : ByID(objID);
        if (!f || index < 0 || index >= int32_t(f->rows.size())) return nullptr;
        const Item& r = f->rows[size_t(index)];
        // The slot is cleared first, since it may still hold the fields of an earlier call for the
        // same row.
        MLItem& m = entries[{f->objID, index}];
        MLItem::Clear(&m);
        m.ObjID = f->objID;
        m.Index = index;
        m.ObjType = m.typeBlock[0] = r.type;
        m.FormID = r.form;
        // The name is stored with its length in the first byte.
        m.name[0] = uint8_t(r.name.size());
        memcpy(m.name + 1, r.name.data(), r.name.size());
        // Bit 0x10 carries the deleted mark, so a deleted row can still be fetched by index and
        // tells its state itself.
        MLItem::SetStatus(&m, uint16_t(r.status | (r.deleted ? 0x10 : 0)));
        uint8_t id39[8] = {};
        // The item's number goes into the low four bytes of an eight-byte value, big-endian, and
        // the high four stay 0.
        ZPPutBE32(id39 + 4, r.id);
        MLItem::SetField(&m, 39, id39, 8, 122);
        ZPPutBE32(m.typeBlock + 2, r.modified);
        // A made-up size that still follows the content: ten for each field plus the bytes of the
        // body. It is the third part of the ETag, so a row with one field and no body ends in
        // 0000000a.
        m.size = r.fields.size() * 10 + r.body.size();
        // Set only when the row has them. Text() would otherwise put its marker for a missing
        // field into the entry.
        for (int16_t field : {int16_t(1165), int16_t(1105)})
            if (r.fields.count(field)) MLItem::SetField(&m, uint16_t(field), r.Text(field).data(), r.Text(field).size(), 0);
        return &m;
    }
    ZPErr ConfirmSent(CICHTTP&) override { return 0; }
    ZPErr ObjectError(CICHTTP&, int16_t) override { return 0; }
    int32_t UserCID(CICHTTP&) override { return 1004; }
    uint32_t SiteID(CICHTTP&) override { return 0x1092; }
    uint32_t Now(CICHTTP&) override { return kNow; }
    bool ServerVersionAtLeast(CICHTTP&, int, int) override { return true; }
    ZPErr RequestUpdates(CICHTTP&, int16_t) override { return 0; }
    ZPErr CancelUpdates(CICHTTP&, int16_t) override { return 0; }
    ZPErr WaitInput(CICHTTP&, int32_t) override { return 0; }
    ZPErr DeleteObject(CICHTTP&, int32_t index) override {
        Folder* f = Current();
        if (!f || index < 0 || index >= int32_t(f->rows.size())) return 1081;
        // Only the mark is set. Live(), FindEntry() and FindResource() skip the row from now on,
        // and the indexes of the rows after it do not shift.
        f->rows[size_t(index)].deleted = true;
        return 0;
    }
    ZPErr UndoSessDeletes(CICHTTP&) override { return 0; }
    ZPErr SetItemName(CICHTTP&, const char* name, int32_t) override {
        if (Item* i = Open()) i->name = name;
        return 0;
    }
    // Makes an item in the current folder and leaves it open on top of it. Messages, type 4, wait
    // in pending until they close; other types, such as the 12 of a task and the 17 of a contact,
    // have a row at once. The refusal comes before a number is used up, so a failed create leaves
    // the store as it was.
    ZPErr CreateItem(CICHTTP&, uint8_t type, const char* name, uint16_t form, uint16_t icon) override {
        Folder* f = Current();
        if (!f) return 1015;
        if (failCreate) return failCreate;
        Item i;
        i.name = name;
        i.type = type;
        i.form = form;
        i.icon = icon;
        i.id = nextID++;
        openFolder = f->objID;
        openIsNew = true;
        if (type == 4) {
            // A message is listed once it is closed.
            pending = i;
            openRow = -1;
        } else {
            f->rows.push_back(i);
            openRow = int32_t(f->rows.size() - 1);
        }
        stack.push_back(kItemObj);
        return 0;
    }
    // Takes the folder from its argument and not from the stack. The index is used as given and
    // must be that of an existing row.
    ZPErr OpenItem(CICHTTP&, int16_t parent, int32_t index) override {
        openFolder = parent;
        openRow = index;
        openIsNew = false;
        stack.push_back(kItemObj);
        return 0;
    }
    ZPErr SetFormField(CICHTTP&, int16_t field, int16_t type, const void* value, size_t length, bool force) override {
        Item* i = Open();
        if (!i) return 1015;
        std::string v(static_cast<const char*>(value), length);
        // Without force, writing the value a field already has is no write at all and does not
        // show in the order of writes.
        if (!force && i->fields.count(field) && i->fields[field] == v) return 0;
        // Field 8010 is the item's name. It is kept apart from the fields, so it counts neither in
        // the size of the entry nor in the order of writes.
        if (field == 8010) {
            i->name = v;
            return 0;
        }
        (void)type;
        i->fields[field] = v;
        i->written.push_back(field);
        return 0;
    }
    ZPErr ClearFormData(CICHTTP&) override {
        Item* i = Open();
        if (!i) return 1015;
        // Only the form fields go. The name, the recipients and the body stay until their own
        // calls clear them.
        i->fields.clear();
        i->clears++;
        return 0;
    }
    ZPErr DeleteRecipients(CICHTTP&, int16_t kind) override {
        if (Item* i = Open())
            std::erase_if(i->recipients, [&](const auto& r) {
                // A negative kind stands for the three kinds 4, 5 and 14 together; recipients of
                // other kinds stay.
                return kind < 0 ? (r.first == 4 || r.first == 5 || r.first == 14) : r.first == kind;
            });
        return 0;
    }
    ZPErr AddRecipient(CICHTTP&, int16_t kind, const char* text) override {
        if (Item* i = Open()) i->recipients.push_back({kind, text});
        return 0;
    }
    ZPErr ClearBody(CICHTTP&) override {
        if (Item* i = Open()) i->body.clear();
        return 0;
    }
    ZPErr AddBody(CICHTTP&, const char* text, size_t length) override {
        if (Item* i = Open()) i->body.append(text, length);
        return 0;
    }
    ZPErr NewAttachment(CICHTTP&, const char* name, const uint8_t*) override {
        if (Item* i = Open()) i->attachments.push_back({name, ""});
        // The attachment lies on top of its item until CloseUpload(). Without it there, closing
        // the upload would have nothing to take off, and the item would seem ready to close.
        stack.push_back(91);
        return 0;
    }
    ZPErr UploadFile(CICHTTP&, const uint8_t* data, uint64_t length, int16_t fork, bool) override {
        // The attachment is lifted off for a moment because Open() sees the item only when it is
        // on top. It must be the top object when this is called, and it is put back afterwards.
        // Only fork 12 carries the content kept here; data may come in several pieces, which are
        // appended.
        stack.pop_back();
        if (Item* i = Open(); i && fork == 12 && data) i->attachments.back().second.append(reinterpret_cast<const char*>(data), length);
        stack.push_back(91);
        return 0;
    }
    ZPErr CloseUpload(CICHTTP&) override {
        if (!stack.empty() && stack.back() == 91) stack.pop_back();
        return 0;
    }
    ZPErr SendListInfo(CICHTTP&, const MLItem& item) override {
        if (Item* i = Open()) {
            i->listInfos++;
            i->messageID = MLItem::GetMessageID(&item);
            // The form sent with the list information replaces the one given at the creation.
            // MapCalendar() creates every item with form 161, so the 163 that the Task case
            // expects can only arrive here.
            i->form = item.FormID;
        }
        return 0;
    }
    ZPErr SendEnvInfo(CICHTTP&) override { return 0; }
    ZPErr IdleStep(CICHTTP&) override { return 0; }
    uint32_t ServerVersion(CICHTTP&) override { return version; }
};

// The session over the items: paths open their folders, an open item is the object kItemObj.
class ItemSession : public DAVSession {
  public:
    explicit ItemSession(Items* w) : world(w) {}
    Items* world;
    // Backs the pointer CoreObjectItem() returns and is overwritten by the next call.
    MLItem own;
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text = Text(path);
        opened.push_back(text);
        Folder* f = world->ByPath(text);
        if (!f) return 1081;
        world->stack.push_back(f->objID);
        return 0;
    }
    // Closes whatever is on top and ignores its argument. For an item this is the moment it is
    // listed and reported; a folder or an attachment is simply taken off. With nothing open it
    // still counts the call and succeeds.
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        if (world->stack.empty()) return 0;
        if (world->stack.back() == kItemObj) world->CloseOpen();
        else world->stack.pop_back();
        return 0;
    }
    int16_t CoreCurrentObjID() override { return world->stack.empty() ? -1 : world->stack.back(); }
    // Moves an object that is already open to the top and keeps the order of the others. It opens
    // nothing: a number that is not on the stack gives 1005.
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
        Folder* f = world->Current();
        // The folder is asked first, then the item. With an attachment on top, or nothing open,
        // the type is 0.
        return f ? f->type : world->Open() ? world->Open()->type : 0;
    }
    MLItem* CoreObjectItem() override {
        MLItem::Clear(&own);
        if (Folder* f = world->Current()) {
            own.ObjType = own.typeBlock[0] = f->type;
            own.SubType = own.typeBlock[1] = f->subtype;
        } else if (Item* i = world->Open()) {
            own.ObjType = i->type;
            own.FormID = i->form;
        } else {
            return nullptr;
        }
        return &own;
    }
    bool CoreObjectIdle() override { return true; }
    ZPErr CoreWaitForObject() override { return 0; }
    uint32_t CoreObjectRights() override { return 0x4029; }
    bool CoreIsAdministrator() override { return false; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        if (world->events.empty()) return e;
        e = world->events.front();
        world->events.pop_front();
        return e;
    }
};

Items SeedItems() {
    Items w;
    // The root comes first with the empty path. Its rows list the calendar and the address book as
    // entries, while the folders with what they hold are found by path or number, so both views of
    // each must exist.
    w.folders.push_back({"", 10, 12, 0, {}});
    w.folders.push_back({"|Calendar", 11, 1, 21, {}});
    w.folders.push_back({"|Contacts", 12, 2, 7, {}});
    Item cal, book;
    cal.name = "Calendar";
    cal.type = 1;
    cal.id = 51;
    book.name = "Contacts";
    book.type = 2;
    book.id = 52;
    // The calendar is row 0 and the address book row 1. Both folders start out empty, which
    // NothingStored() relies on.
    w.folders[0].rows = {cal, book};
    return w;
}

// Times are read in UTC for these tests.
class ServerZoneUTC {
  public:
    // The zone is a setting of the whole process, so the old one is kept and put back when the
    // fixture goes. Otherwise a later test would read its times in UTC too.
    ServerZoneUTC() : fOld(GetInetMsgServerZone()) { SetInetMsgServerZone(kZPTZUTC); }
    ~ServerZoneUTC() { SetInetMsgServerZone(fOld); }

  private:
    uint32_t fOld;
};

// ---- the mappings ------------------------------------------------------------------------------

std::string Calendar(const std::string& lines, const char* component = "VEVENT") {
    // Wraps the lines in one component of a calendar. The lines must each end in CRLF, because the
    // END line follows directly. The UID is the same for each text made here, and the case that
    // checks its checksum counts on its 15 characters.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Cal 1.0//EN\r\nBEGIN:" + std::string(component) +
           "\r\nUID:u-1@example.com\r\nDTSTAMP:20270101T000000Z\r\n" + lines + "END:" + component +
           "\r\nEND:VCALENDAR\r\n";
}
// One hour on Monday 22 March 2027, from 9 to 10 in UTC. The offsets of alarms and the ends of
// repetitions in the tables are reckoned from it.
const std::string kHour = "DTSTART:20270322T090000Z\r\nDTEND:20270322T100000Z\r\n";
// Both halves of the year but no event or task, so a calendar made of this alone holds nothing
// that could be stored.
const std::string kBerlinZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
    "DTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// A field the mapping must write (a number, or a text) or must leave alone.
struct Want {
    // Exactly one of number, text and absent applies, and the three helpers below each set one of
    // them.
    int16_t field;
    std::optional<uint32_t> number;
    const char* text = nullptr;
    bool absent = false;
};
Want N(int16_t f, uint32_t v) { return {f, v, nullptr, false}; }
Want T(int16_t f, const char* t) { return {f, std::nullopt, t, false}; }
// Stricter than N(f, 0): the field must not have been written at all, while N(f, 0) asks for a
// written zero, as in TaskWithoutAnEnd.
Want None(int16_t f) { return {f, std::nullopt, nullptr, true}; }

struct MapCase {
    const char* name;
    std::string body;
    std::vector<Want> fields;
    std::vector<std::pair<int16_t, std::string>> recipients = {};  // exactly these, in order
    // A case that expects a refusal is not asked how often the item was closed.
    ZPErr status = 0;
    std::function<void(const Item&)> check = nullptr;
};

// Prints the text along with the name, so a failed case can be read without looking it up.
std::ostream& operator<<(std::ostream& out, const MapCase& c) { return out << c.name << "\n" << c.body; }

// The number is compared as an optional, so a missing field fails against any wanted number, 0
// included.
void CheckFields(const Item& item, const std::vector<Want>& wants) {
    for (const Want& w : wants) {
        if (w.absent) EXPECT_FALSE(item.fields.count(w.field)) << "field " << w.field << " is written";
        else if (w.text) EXPECT_EQ(item.Text(w.field), w.text) << "field " << w.field;
        else EXPECT_EQ(item.Number(w.field), w.number) << "field " << w.field;
    }
}

// Events and tasks with what the mapping must write for them. In ZonedHour the 22nd lies before
// the change to summer time on 28 March, so 9:00 in Berlin is 8:00 UTC. For alarms, field 1005 is
// a distance from the start: 90 minutes before the end at 10:00 is 8:30, thus 1800 seconds before
// 9:00, while 30 minutes before the end is 9:30 and gives no alarm at all.
std::vector<MapCase> CalendarCases() {
    // A repetition's end in field 1004 is the time of its last occurrence. COUNT=5 by day has four
    // gaps, hence start + 4 * 86400; COUNT=3 every third week has two gaps of three weeks, hence
    // six weeks. A million days do not fit 32 bits and give the highest number. A single
    // occurrence, or an UNTIL before the start, is no repetition.
    const uint32_t start = At("20270322T090000");
    // Which kind lands in field 1007 depends on the whole rule: every other week alone is 7, but
    // with BYDAY it is 12, which has the interval in 1158 and the days in 1159. An interval of
    // three months has a kind with an interval, four months has one of its own. A colour's six
    // digits fill the upper three bytes, so FF0000 is 0xFF000000.
    return {
        {"ZonedHour", Calendar("DTSTART;TZID=Europe/Berlin:20270322T090000\r\nDTEND;TZID=Europe/Berlin:20270322T100000\r\n"),
         {N(1001, At("20270322T080000")), N(1002, 3600), N(8032, At("20270322T090000"))}},
        {"AllDay", Calendar("DTSTART;VALUE=DATE:20270322\r\nDTEND;VALUE=DATE:20270323\r\n"),
         {N(1001, At("20270322T000000")), N(1002, 86400)}},
        {"FloatingStartStaysAsWritten", Calendar("DTSTART:20270322T090000\r\n"), {N(1001, start), None(1002)}},
        {"UnknownZoneReadAsWritten", Calendar("DTSTART;TZID=Nowhere/Atlantis:20270322T090000\r\n"), {N(1001, start)}},
        {"DurationGivesTheEnd", Calendar("DTSTART:20270322T090000Z\r\nDURATION:PT45M\r\n"),
         {N(1002, 2700), N(8032, start + 2700)}},
        {"DisplayAlarm", Calendar(kHour + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"),
         {N(1202, 1), N(1008, 2), N(1005, 900)}},
        {"AlarmBeforeTheEndAfterTheStart",
         Calendar(kHour + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT30M\r\nEND:VALARM\r\n"),
         {None(1202), None(1008), None(1005)}},
        {"AlarmBeforeTheEndBeforeTheStart",
         Calendar(kHour + "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;RELATED=END:-PT90M\r\nEND:VALARM\r\n"),
         {N(1008, 2), N(1005, 1800), None(1202)}},
        {"AlarmAfterTheStart", Calendar(kHour + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:PT15M\r\nEND:VALARM\r\n"),
         {N(1202, 1), N(1005, 900)}},
        {"AbsoluteAlarm",
         Calendar(kHour + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20270322T084500Z\r\nEND:VALARM\r\n"),
         {N(1202, 1), N(1008, 2), N(1005, 900)}},
        {"MailAlarmIsNoReminder", Calendar(kHour + "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"),
         {None(1202), None(1005)}},
        {"Weekdays", Calendar(kHour + "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\n"), {N(1007, 5), None(1158)}},
        {"EveryOtherWeek", Calendar(kHour + "RRULE:FREQ=WEEKLY;INTERVAL=2\r\n"), {N(1007, 7)}},
        {"EveryOtherWeekOnTwoDays", Calendar(kHour + "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE\r\n"),
         {N(1007, 12), N(1158, 2), N(1159, 10)}},
        {"WeeklyOnOneDay", Calendar(kHour + "RRULE:FREQ=WEEKLY;BYDAY=TU\r\n"), {N(1007, 12), N(1158, 1), None(1159)}},
        // Both days and the interval stay (the calendar's plain weekly kind has room for neither).
        {"WeeklyOnTwoDays", Calendar(kHour + "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n"), {N(1007, 12), N(1158, 1), N(1159, 10)}},
        {"EveryThirdWeek", Calendar(kHour + "RRULE:FREQ=WEEKLY;INTERVAL=3\r\n"), {N(1007, 12), N(1158, 3), None(1159)}},
        {"EveryThirdMonth", Calendar(kHour + "RRULE:FREQ=MONTHLY;INTERVAL=3\r\n"), {N(1007, 13), N(1158, 3)}},
        {"EveryFourthMonth", Calendar(kHour + "RRULE:FREQ=MONTHLY;INTERVAL=4\r\n"), {N(1007, 9), None(1158)}},
        {"MonthlyOnTheSecondTuesday", Calendar(kHour + "RRULE:FREQ=MONTHLY;BYDAY=2TU\r\n"), {N(1007, 13), N(1159, 1)}},
        {"CountOfOneIsOnce", Calendar(kHour + "RRULE:FREQ=DAILY;COUNT=1\r\n"), {None(1007), None(1004)}},
        {"UntilBeforeTheStart", Calendar(kHour + "RRULE:FREQ=DAILY;UNTIL=20270301T000000Z\r\n"), {None(1007), None(1004)}},
        {"UntilAfterTheStart", Calendar(kHour + "RRULE:FREQ=DAILY;UNTIL=20270401T090000Z\r\n"),
         {N(1007, 1), N(1004, At("20270401T090000"))}},
        {"CountOfFive", Calendar(kHour + "RRULE:FREQ=DAILY;COUNT=5\r\n"), {N(1007, 1), N(1004, start + 4 * 86400)}},
        {"CountOfAMillion", Calendar(kHour + "RRULE:FREQ=DAILY;COUNT=1000000\r\n"), {N(1007, 1), N(1004, 0xFFFFFFFFu)}},
        {"EveryOtherWeekCountOfThree", Calendar(kHour + "RRULE:FREQ=WEEKLY;INTERVAL=3;COUNT=3\r\n"),
         {N(1007, 12), N(1004, start + 6 * 7 * 86400)}},
        {"PriorityFiveIsNone", Calendar("PRIORITY:5\r\nCLASS:PUBLIC\r\n"), {None(36), None(34)}},
        {"HighPrivate", Calendar("PRIORITY:1\r\nCLASS:X-SECRET\r\n"), {N(36, 1), N(34, 2)}},
        {"LowConfidential", Calendar("PRIORITY:9\r\nCLASS:CONFIDENTIAL\r\n"), {N(36, 2), N(34, 3)}},
        {"ColourWithHashIgnored", Calendar("X-COLOR:#FF0000\r\n"), {None(1003)}},
        {"Colour", Calendar("X-COLOR:FF0000\r\n"), {N(1003, 0xFF000000u)}},
        {"BusyTentative", Calendar("X-MICROSOFT-CDO-BUSYSTATUS:BUSY-TENTATIVE\r\n"), {N(1010, 1)}},
        {"Texts", Calendar(kHour + "SUMMARY:Design review\r\nLOCATION:Blue room\r\nCATEGORIES:Work,Plans\r\n"
                                   "DESCRIPTION:Line one\\nline two\r\n"),
         {T(7, "Design review"), T(1009, "Blue room"), T(8021, "Work,Plans"), T(1165, "x.ics")}, {}, 0,
         [](const Item& i) { EXPECT_EQ(i.body, "Line one\rline two"); }},
        {"UIDNamesTheMessage", Calendar(kHour), {}, {}, 0,
         [](const Item& i) { EXPECT_EQ(i.messageID, CalcCRC32("u-1@example.com", 15)); }},
        {"Task",
         Calendar("DTSTART:20270322T090000Z\r\nDUE:20270323T090000Z\r\nSTATUS:IN-PROCESS\r\n"
                  "COMPLETED:20270322T120000Z\r\n",
                  "VTODO"),
         {N(1011, 1), N(1012, 2), N(1010, 10), N(8032, start + 86400), N(1002, 86400), N(1018, start + 3 * 3600)}, {}, 0,
         [](const Item& i) { EXPECT_EQ(i.form, 163); }},
        {"TaskWithoutAnEnd", Calendar("SUMMARY:Someday\r\n", "VTODO"), {N(8032, 0), N(1002, 0), N(1004, 0), N(1012, 0)}},
        {"EventAndTaskMakeAnEvent",
         "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:task\r\nEND:VTODO\r\nBEGIN:VEVENT\r\nUID:e\r\n"
         "SUMMARY:event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
         {T(7, "event"), None(1011)}, {}, 0, [](const Item& i) { EXPECT_EQ(i.form, 161); }},
        // Lines of the event after its alarm belong to the one item, written once and closed once.
        {"LinesAfterTheAlarm",
         Calendar(kHour + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nSUMMARY:after the alarm\r\n"),
         {T(7, "after the alarm"), N(1005, 300)}, {}, 0,
         [](const Item& i) {
             // The END of the alarm must not finish the item. A second close would also move its
             // time and report it again.
             EXPECT_EQ(i.closes, 1);
             // The fields map would look the same after two writes, so the order list is counted
             // instead.
             EXPECT_EQ(std::count(i.written.begin(), i.written.end(), 7), 1);
         }},
        {"StoredProperties",
         Calendar(kHour + "URL:https://example.com/e\r\nTRANSP:OPAQUE\r\nSEQUENCE:2\r\nX-DEMO;P=1:own\r\n"
                          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT1M\r\nX-SOUND:chime\r\nEND:VALARM\r\n"),
         {}, {}, 0,
         [](const Item& i) {
             // In a lambda, ASSERT leaves only the lambda, which is enough to keep the at() below
             // from throwing.
             ASSERT_TRUE(i.fields.count(1160));
             std::string text;
             const std::string& v = i.fields.at(1160);
             ASSERT_TRUE(ReadCalFormDataText(reinterpret_cast<const uint8_t*>(v.data()), v.size(), &text));
             // Properties without a field of their own are kept as one text with the byte 1
             // between them. A property inside the alarm has the component's name added to its
             // own, as in X-SOUND.VALARM, so it can go back to the right place. In a C++ literal
             // \x01 also swallows hex digits that follow it, so a property starting with A to F
             // would need the literal split there.
             EXPECT_EQ(text,
                       "PRODID:-//Test//Cal 1.0//EN\x01UID:u-1@example.com\x01URL:https://example.com/e\x01"
                       "TRANSP:OPAQUE\x01SEQUENCE:2\x01X-DEMO;P=1:own\x01X-SOUND.VALARM:chime");
         }},
        {"Attendees",
         Calendar(kHour + "ATTENDEE;CN=Bob B:mailto:bob@example.com\r\nATTENDEE;CUTYPE=ROOM:mailto:room@example.com\r\n"
                          "ATTENDEE;CUTYPE=X-OTHER:mailto:x@example.com\r\nATTENDEE:urn:uuid:1\r\n"),
         {N(1170, 1)},
         {{4, "\"Bob B\" <bob@example.com>"}, {5, "room@example.com"}}},
        {"Attachment", Calendar(kHour + "ATTACH;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY:aGVsbG8=\r\n"), {}, {}, 0,
         [](const Item& i) {
             ASSERT_EQ(i.attachments.size(), 1u);
             EXPECT_EQ(i.attachments[0].second, "hello");
         }},
        {"ScheduleMessageRefused", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:m\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
         {None(7)}, {}, kDAVCalendarHasMethod},
    };
}

class DAVMapping : public DAVOperationTest {
  protected:
    void SetUp() override {
        DAVOperationTest::SetUp();
        // After the base has set up, and undone before it tears down. The store is a member of the
        // fixture, so the mapping must not hold a pointer to it once the test ends.
        DAVSetStore(&world);
    }
    void TearDown() override {
        DAVSetStore(nullptr);
        DAVOperationTest::TearDown();
    }
    // The text into the session's parser and the mapping over a new item of the calendar.
    ZPErr MapCalendar(ItemSession& s, const std::string& text, Item* out) {
        HTTPDAVState* d = HTTPDAVStateOf(s);
        d->calendarParser.reset(new CVCalendarParser());
        EXPECT_EQ(d->calendarParser->vCardParse(text.data(), text.size()), 0);
        // A call without data tells the parser that the text has ended. The mapping runs only
        // after it.
        EXPECT_EQ(d->calendarParser->vCardParse(nullptr, 0), 0);
        // Makes the calendar the current folder, as CreateItem() puts the new item there.
        world.stack = {11};
        EXPECT_EQ(world.CreateItem(s, 4, "x.ics", 161, 0), 0);
        MLItem entry;
        ZPErr r = PopulateCalendarObject(s, &entry, true, "x.ics");
        // A refused text leaves the message unclosed and so unlisted, and it is read from pending.
        // Otherwise the last row is the one just written, which holds because these tests map one
        // calendar text each.
        if (world.ByID(11)->rows.empty()) *out = world.pending;
        else *out = world.ByID(11)->rows.back();
        return r;
    }
    // A contact has its row from its creation on, so the last row is right even before it is
    // closed. With fresh false, the first row of the address book is opened again and the mapping
    // is told that it replaces an item; if there is none yet, one is created.
    ZPErr MapCard(ItemSession& s, const std::string& text, Item* out, bool fresh = true) {
        HTTPDAVState* d = HTTPDAVStateOf(s);
        d->cardParser.reset(new CVCardParser());
        EXPECT_EQ(d->cardParser->vCardParse(text.data(), text.size()), 0);
        EXPECT_EQ(d->cardParser->vCardParse(nullptr, 0), 0);
        world.stack = {12};
        if (fresh || world.ByID(12)->rows.empty()) EXPECT_EQ(world.CreateItem(s, 17, "c.vcf", 105, 0), 0);
        else EXPECT_EQ(world.OpenItem(s, 12, 0), 0);
        MLItem entry;
        ZPErr r = PopulateContactObject(s, &entry, fresh, "c.vcf");
        *out = world.ByID(12)->rows.back();
        return r;
    }
    Items world = SeedItems();
    ServerZoneUTC utc;
};

class CalendarMappingTable : public DAVMapping, public ::testing::WithParamInterface<MapCase> {};

// Runs one text through the parser and the mapping, then compares fields, closes and recipients,
// and last the case's own check.
TEST_P(CalendarMappingTable, WritesTheFields) {
    const MapCase& c = GetParam();
    ItemSession s(&world);
    Item item;
    EXPECT_EQ(MapCalendar(s, c.body, &item), c.status) << c;
    CheckFields(item, c.fields);
    if (c.status == 0) {
        EXPECT_EQ(item.closes, 1) << c;
        // An empty list normally means that the case does not look at recipients, so a case that
        // expects none has to check that itself.
        if (!c.recipients.empty() || c.name == std::string("Attendees")) EXPECT_EQ(item.recipients, c.recipients) << c;
    }
    if (c.check) c.check(item);
    // Comparisons inside CheckFields() and the case's check do not print the text, so it is added
    // once at the end if anything failed.
    if (HasFailure()) ADD_FAILURE() << c;
}

// The name of a case becomes part of the test's name, so it must be unique in its table and made
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Texts, CalendarMappingTable, ::testing::ValuesIn(CalendarCases()),
                         [](const ::testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

// A core server before attendees were kept: no recipients, no attendee mark.
TEST_F(DAVMapping, AnOldServerKeepsNoAttendees) {
    world.version = 13000;
    ItemSession s(&world);
    Item item;
    // The mapping still succeeds: the attendee is dropped without an error.
    ASSERT_EQ(MapCalendar(s, Calendar(kHour + "ATTENDEE:mailto:bob@example.com\r\n"), &item), 0);
    EXPECT_TRUE(item.recipients.empty());
    EXPECT_FALSE(item.fields.count(1170));
}

// The lines must each end in CRLF. The version matters for some cases: a picture as a data URI and
// a date without a year are given in version 4.0.
std::string Card(const std::string& lines, const char* version = "3.0") {
    return "BEGIN:VCARD\r\nVERSION:" + std::string(version) + "\r\n" + lines + "END:VCARD\r\n";
}

// The picture field: the 74-byte header with the picture's length at 58, then the picture.
void CheckPhoto(const Item& i, const std::string& picture) {
    ASSERT_TRUE(i.fields.count(1001));
    const std::string& v = i.fields.at(1001);
    // Checked before the header is read, since the reads at 10 and 58 would pass the end of a
    // shorter value. A picture of 8 bytes makes a value of 82.
    ASSERT_EQ(v.size(), 74 + picture.size());
    EXPECT_EQ(v.substr(0, 10), "MGBlob Hdr");
    // The two bytes after the mark hold the header's own length, and like the picture's length
    // they are big-endian whatever the host.
    EXPECT_EQ(ZPGetBE16(reinterpret_cast<const uint8_t*>(v.data()) + 10), 74);
    EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(v.data()) + 58), picture.size());
    EXPECT_EQ(v.substr(74), picture) << "the picture's bytes follow the header untouched";
}

std::string ManyMails(int n) {
    std::string lines;
    for (int k = 0; k < n; k++) lines += "EMAIL;TYPE=INTERNET:m" + std::to_string(k) + "@example.com\r\n";
    return lines;
}

std::vector<MapCase> CardCases() {
    // Two names of 40 characters and a space make 81, above the limit of 63. The family name stays
    // whole and the given name is cut to 22 characters: 22 + 1 + 40 = 63.
    const std::string given40(40, 'g'), family40(40, 'f');
    // Recipients come out grouped by kind: the home address is second in the Mail text but last in
    // the result, after all those of kind 4. A preferred number takes the first field and moves
    // the earlier one on, so w2 lands in 1007 and w1 in 1048. A full name of 70 characters is too
    // long, and the name is then put together from N.
    return {
        {"LongFullNameGivesWayToN", Card("FN:" + std::string(70, 'x') + "\r\nN:Doe;John;Q;;\r\n"),
         {T(1014, "Doe"), T(1006, "John"), T(1008, "Q"), None(1015)}, {}, 0,
         [](const Item& i) { EXPECT_EQ(i.name, "John Q Doe"); }},
        {"GivenNameAlone", Card("N:;Madonna;;;\r\n"), {T(1006, "Madonna"), None(1014), None(1008), None(1015)}, {}, 0,
         [](const Item& i) { EXPECT_EQ(i.name, "Madonna"); }},
        {"LongNamesCutTo63", Card("N:" + family40 + ";" + given40 + ";;;\r\n"), {}, {}, 0,
         [given40, family40](const Item& i) { EXPECT_EQ(i.name, given40.substr(0, 22) + " " + family40); }},
        {"FullName", Card("FN:Erin Example\r\nN:Example;Erin;;;\r\nTITLE:Engineer\r\nORG:Example Ltd;Lab;Bench\r\n"
                          "NOTE:Met at the fair.\r\nCATEGORIES:friends,work\r\n"),
         {T(1026, "Engineer"), T(1027, "Example Ltd"), T(1028, "Lab"), T(1038, "Bench"), T(1005, "Met at the fair."),
          T(8021, "friends,work"), T(1105, "c.vcf")},
         {}, 0, [](const Item& i) { EXPECT_EQ(i.name, "Erin Example"); }},
        {"BirthdayExtended", Card("BDAY:1980-05-17\r\n"), {N(1034, At("19800517T000000"))}},
        {"BirthdayBasic3", Card("BDAY:19800517\r\n"), {N(1034, At("19800517T000000"))}},
        {"BirthdayBasic4", Card("BDAY:19800517\r\n", "4.0"), {N(1034, At("19800517T000000"))}},
        {"BirthdayNotADate", Card("BDAY:--0517\r\n", "4.0"), {None(1034)}},
        {"Mail",
         Card("EMAIL;TYPE=INTERNET,WORK:w@example.com\r\nEMAIL;TYPE=INTERNET;TYPE=HOME:h@example.com\r\n"
              "EMAIL;TYPE=INTERNET;TYPE=PREF:p@example.com\r\nEMAIL;TYPE=X400,WORK:x400@example.com\r\n"
              "EMAIL;TYPE=INTERNET:plain@example.com\r\nEMAIL:bare@example.com\r\nitem1.EMAIL:grouped@example.com\r\n"),
         {},
         {{4, "w@example.com"}, {4, "p@example.com"}, {4, "plain@example.com"}, {4, "bare@example.com"},
          {5, "h@example.com"}}},
        {"ThousandAddresses", Card(ManyMails(1000)), {}, {}, 0,
         [](const Item& i) {
             // Stops the check before the index 999 is used on a shorter list. Every address has
             // to be kept, in the order of the text.
             ASSERT_EQ(i.recipients.size(), 1000u);
             EXPECT_EQ(i.recipients[999].second, "m999@example.com");
         }},
        {"Telephones",
         Card("TEL;TYPE=CELL:c1\r\nTEL;TYPE=CELL:c2\r\nTEL;TYPE=WORK;TYPE=FAX:wf\r\nTEL;TYPE=HOME;TYPE=PAGER:hp\r\n"
              "TEL;TYPE=WORK,VOICE:w1\r\nTEL;TYPE=WORK,PREF:w2\r\nTEL;TYPE=HOME:h1\r\nTEL;TYPE=PAGER:p\r\n"
              "item1.TEL:grouped\r\n"),
         {T(1067, "c1"), T(1065, "c2"), T(1051, "wf"), T(1007, "w2"), T(1048, "w1"), T(1066, "h1"), T(1068, "p"),
          None(1035)}},
        {"TelephoneWithoutType", Card("TEL:+1 555 0100\r\n", "4.0"), {T(1007, "+1 555 0100")}},
        {"PreferredMobileMovesTheEarlier", Card("TEL;TYPE=CELL:c1\r\nTEL;TYPE=CELL,PREF:c2\r\n"),
         {T(1067, "c2"), T(1065, "c1")}},
        {"Addresses",
         Card("ADR;TYPE=WORK:;;1 Main St;Springfield;IL;62701;USA\r\nADR;TYPE=home,pref:;;2 Elm;Shelbyville;;;\r\n"
              "item1.ADR;TYPE=HOME:;;3 Oak;Capital;;;\r\n"),
         {T(1016, "1 Main St"), T(1017, "Springfield"), T(1018, "IL"), T(1024, "62701"), T(1025, "USA"), T(1045, "3 Oak"),
          T(1046, "Capital"), None(1047)}},
        {"Pages", Card("URL;TYPE=HOME:https://home.example\r\nURL:https://plain.example\r\n"),
         {T(1058, "https://home.example"), T(1031, "https://plain.example")}},
        {"Photo", Card("PHOTO;ENCODING=b;TYPE=PNG:iVBORw0KGgo=\r\n"), {}, {}, 0,
         [](const Item& i) { CheckPhoto(i, std::string("\x89PNG\r\n\x1a\n", 8)); }},
        {"PhotoAsDataURI", Card("PHOTO:data:image/png;base64,iVBORw0KGgo=\r\n", "4.0"), {}, {}, 0,
         [](const Item& i) { CheckPhoto(i, std::string("\x89PNG\r\n\x1a\n", 8)); }},
        {"PhotoByReferenceNotKept", Card("PHOTO;VALUE=URI:https://example.com/p.png\r\n"), {None(1001)}},
        {"PhotoThatDoesNotDecode", Card("PHOTO;ENCODING=b;TYPE=PNG:!!!!\r\n"), {None(1001)}},
    };
}

class CardMappingTable : public DAVMapping, public ::testing::WithParamInterface<MapCase> {};

TEST_P(CardMappingTable, WritesTheFields) {
    const MapCase& c = GetParam();
    ItemSession s(&world);
    Item item;
    EXPECT_EQ(MapCard(s, c.body, &item), c.status) << c;
    CheckFields(item, c.fields);
    EXPECT_EQ(item.closes, 1) << c;
    if (!c.recipients.empty()) EXPECT_EQ(item.recipients, c.recipients) << c;
    if (c.check) c.check(item);
    if (HasFailure()) ADD_FAILURE() << c;
}

INSTANTIATE_TEST_SUITE_P(Texts, CardMappingTable, ::testing::ValuesIn(CardCases()),
                         [](const ::testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

// A card that replaces one loses the old fields and addresses first; a new one names its resource.
TEST_F(DAVMapping, AReplacedCardLosesWhatItHeld) {
    ItemSession s(&world);
    Item first, second;
    ASSERT_EQ(MapCard(s, Card("N:A;B;;;\r\nTITLE:Old\r\nEMAIL;TYPE=HOME:old@example.com\r\n"), &first), 0);
    // Opens the same row again, so the counts in second cover both writes.
    ASSERT_EQ(MapCard(s, Card("N:A;B;;;\r\nEMAIL;TYPE=WORK:new@example.com\r\n"), &second, false), 0);
    // Exactly one clearing over both writes: the replacement clears the old fields, while the
    // first card, being new, clears nothing.
    EXPECT_EQ(second.clears, 1);
    EXPECT_FALSE(second.fields.count(1026));
    // The old address was of kind 5 and the new one is of kind 4, so clearing only the kind about
    // to be written would leave the old one here.
    EXPECT_EQ(second.recipients, (std::vector<std::pair<int16_t, std::string>>{{4, "new@example.com"}}));
}

// What a mapping wrote, as the calendar and contact writers read an item back: its row (form,
// ids), its form fields (numbers big-endian, short texts with their count byte) and its people.
struct WrittenBack {
    MLItem row, fields;
    // Owned by this struct and released in its destructor, so it must not be copied: two copies
    // would release the same list.
    CRecipientList* people = nullptr;
    ~WrittenBack() { DeleteRecipientList(&people); }
};

void ReadBack(const Item& item, uint16_t form, WrittenBack* out) {
    // The length alone cannot tell a number from a text: the given name "Dana" is also four bytes.
    // Four-byte numbers are therefore recognised by their field, and a new numeric field that a
    // test reads back has to be added here.
    static const std::set<int16_t> kNumbers = {34, 36, 1002, 1003, 1004, 1005, 1007, 1008, 1010, 1012, 1018,
                                               1034, 1158, 1159, 1170, 1202, 8032};
    out->row.FormID = form;
    out->row.ObjType = out->row.typeBlock[0] = form == 105 ? 17 : 4;
    // Set before the copy below, so that both items carry the same form, type and message number.
    MLItem::SetMessageID64(&out->row, item.messageID, 0);
    MLItem::CopyFrom(&out->fields, &out->row);
    for (const auto& [field, value] : item.fields) {
        // Field 1001 has two meanings: the start of an event, which is a number, and the picture
        // of a contact, which is raw bytes.
        const bool number = kNumbers.count(field) || (field == 1001 && form != 105);
        if (number && value.size() == 4) {
            uint8_t be[4];
            // The store keeps numbers in host order and the writers read them big-endian, so each
            // is turned round here.
            ZPPutBE32(be, *item.Number(field));
            MLItem::SetFieldData(&out->fields, uint16_t(field), 14, be, 4);
        } else if (value.size() == 2) {
            // Two bytes are taken as a short whatever the field, so a text that is read back must
            // not have this length.
            uint8_t be[2];
            ZPPutBE16(be, uint16_t(*item.Number(field)));
            MLItem::SetFieldData(&out->fields, uint16_t(field), 6, be, 2);
        } else if (field == 1160 || field == 1001) {
            // Raw data goes in without a count byte, since it may hold any bytes and be longer
            // than 255.
            MLItem::SetFieldData(&out->fields, uint16_t(field), 122, value.data(), value.size());
        } else if (value.size() < 256) {
            // The count byte holds at most 255, so longer texts are left out and the writers do
            // not see them.
            const std::string counted = std::string(1, char(value.size())) + value;
            MLItem::SetFieldData(&out->fields, uint16_t(field), 0, counted.data(), counted.size());
        }
    }
    for (const auto& [kind, text] : item.recipients) {
        MLItem p;
        p.ObjType = uint8_t(kind);
        // Cut to the room in the name, one byte of which is the count.
        p.name[0] = uint8_t(std::min<size_t>(text.size(), sizeof p.name - 1));
        memcpy(p.name + 1, text.data(), p.name[0]);
        ASSERT_TRUE(AddCalendarRecipient(&out->people, &p)) << text;
    }
}

// The text a writer appended, its folded lines joined again.
std::string HandleText(ZPHandle h) {
    // Takes over the handle: the text is copied while it is locked, then the handle is disposed of
    // and must not be used again by the caller.
    std::string text(static_cast<const char*>(ZPLockHandle(h)), size_t(ZPGetHandleSize64(h)));
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    // Writers break long lines with CRLF and a blank. Joining them lets the tests search for whole
    // lines wherever a break fell.
    return std::regex_replace(text, std::regex("\r\n[ \t]"), "");
}

// An event and a card through their mapping and back through the calendar and contact writers:
// the same UID, times, repetition, alarm and addresses.
TEST_F(DAVMapping, WhatIsStoredIsWrittenBackAsIt) {
    // Goes all the way round: text to fields, fields to the writers' form in ReadBack(), and back
    // to text. It compares single lines and not whole texts, so the writer is free in order and in
    // what else it adds.
    ItemSession s(&world);
    Item event;
    ASSERT_EQ(MapCalendar(s, Calendar(kHour + "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10\r\n"
                                              "ATTENDEE;CN=Bob B:mailto:bob@example.com\r\nATTENDEE:mailto:carol@example.com\r\n"
                                              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"),
                          &event),
              0);
    WrittenBack e;
    ReadBack(event, 161, &e);
    // Starts empty because the writer appends. HandleText() disposes of it, and so h can take a
    // new handle for the card.
    ZPHandle h = ZPNewHandle(0);
    VCalItemContext ctx;
    ctx.domain = "example.com";
    ASSERT_TRUE(CalendarObjToVCalendar(h, &e.row, &e.fields, e.people, nullptr, 0, 0, nullptr, ctx));
    const std::string ics = HandleText(h);
    for (const char* line : {"UID:u-1@example.com", "DTSTART:20270322T090000Z", "DTEND:20270322T100000Z",
                             "CN=\"Bob B\":mailto:bob@example.com", ":mailto:carol@example.com"})
        EXPECT_NE(ics.find(line), std::string::npos) << line << "\n" << ics;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ics, m, std::regex("\nTRIGGER:([^\r]*)"))) << ics;
    // The trigger is compared as seconds and not as text, because one length can be spelt in
    // several ways.
    EXPECT_EQ(CVCalendarParser::ParseDuration(m[1].str().c_str()), -900) << m[1];
    // The count comes back as an end, since field 1004 keeps a time. Ten occurrences are five
    // weeks of two days: 22 and 24 March, 5 and 7 April, 19 and 21 April, 3 and 5 May, 17 and 19
    // May.
    ASSERT_TRUE(std::regex_search(ics, m, std::regex("RRULE:([^\r]*)"))) << ics;
    // COUNT=10 of every other Monday and Wednesday ends on Wednesday 19 May.
    for (const char* part : {"FREQ=WEEKLY", "INTERVAL=2", "BYDAY=MO,WE", "UNTIL=20270519T090000Z"})
        EXPECT_NE(m[1].str().find(part), std::string::npos) << part << " in " << m[1];

    Item card;
    ASSERT_EQ(MapCard(s, Card("FN:Dana Example\r\nN:Example;Dana;;;\r\nEMAIL;TYPE=INTERNET,WORK:dana@work.example\r\n"
                              "EMAIL;TYPE=INTERNET,HOME:dana@home.example\r\nTITLE:Engineer\r\n"),
                      &card),
              0);
    WrittenBack c;
    ReadBack(card, 105, &c);
    h = ZPNewHandle(0);
    ASSERT_TRUE(ContactObjToVCard(h, &c.fields, &c.row, c.people, nullptr, 3, VCardContext{}));
    const std::string vcf = HandleText(h);
    for (const char* line : {"N:Example;Dana;;;", "TITLE:Engineer", "EMAIL;TYPE=INTERNET;TYPE=WORK:dana@work.example",
                             "EMAIL;TYPE=INTERNET;TYPE=HOME:dana@home.example"})
        EXPECT_NE(vcf.find(line), std::string::npos) << line << "\n" << vcf;
}

// The kind of item is told from the parsed text before anything is created. The cases cover a
// calendar with neither event nor task, which gives 0, a group written with a capital letter, and
// a card without KIND, which is a person.
TEST(DAVKinds, BodiesTellTheirItem) {
    struct Case {
        const char* text;
        bool calendar;
        uint16_t form;
    } cases[] = {
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", true, 161},
        {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nDTSTAMP:20270101T000000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n", true, 163},
        {"BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n", true, 0},
        {"BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:Group\r\nEND:VCARD\r\n", false, 106},
        {"BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:individual\r\nEND:VCARD\r\n", false, 105},
        {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD\r\n", false, 105},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CVCardParser> p(c.calendar ? new CVCalendarParser() : new CVCardParser());
        ASSERT_EQ(p->vCardParse(c.text, strlen(c.text)), 0) << c.text;
        ASSERT_EQ(p->vCardParse(nullptr, 0), 0) << c.text;
        // Starts at a value that no case expects. The 0 of the calendar holding only a time zone
        // must therefore have been set by the call and not just left over.
        uint16_t form = 1, icon = 1;
        if (c.calendar) GetCalendarFormID(&form, &icon, *p);
        else GetContactFormID(&form, &icon, *p);
        EXPECT_EQ(form, c.form) << c.text;
    }
}


// ---- PUT ---------------------------------------------------------------------------------------

std::string HeaderOf(const std::string& out, const char* name) {
    std::smatch m;
    std::regex re(std::string("\r\n") + name + ": ([^\r]*)\r\n", std::regex::icase);
    // Keeps the CRLF that ends the last header, as the pattern needs one on both sides. The search
    // stops at the blank line, so a line of the body cannot pass for a header.
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    return std::regex_search(head, m, re) ? m[1].str() : std::string("<none>");
}

// An item that was there before the request. Its time is kNow - 100, or e744199c in hex, and it
// has no fields yet, so with the number 31 its ETag is "0000001f-e744199c-00000000".
Item Row(const char* name, uint8_t type, uint16_t form, uint32_t id) {
    Item i;
    i.name = name;
    i.type = type;
    i.form = form;
    i.id = id;
    i.modified = kNow - 100;
    return i;
}

struct PutCase {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Changes the store before the request runs, for example to add the item that is to be
    // replaced. Null leaves the two folders empty.
    std::function<void(Items&)> prepare;
    int status;
    std::function<void(Items&, const std::string&)> check;
    bool bodyEnds = true;
};
std::ostream& operator<<(std::ostream& out, const PutCase& c) { return out << c.name; }

// Has the signature of a case's check, so a case can name it directly. It counts live rows only:
// an item that was created and then deleted again also passes.
void NothingStored(Items& w, const std::string&) {
    EXPECT_TRUE(w.Live("|Calendar").empty());
    EXPECT_TRUE(w.Live("|Contacts").empty());
}

// Built when the program starts, from kHour. Within one file such constants are made in the order
// they are written, so this one must stay below kHour.
const std::string kEvent = Calendar(kHour + "SUMMARY:Planning\r\n");

std::vector<PutCase> PutCases() {
    const std::string cl = std::to_string(kEvent.size());
    // The right number and size for a row from Row() without fields, but a time one second too
    // early: e744199b instead of e744199c. The case fails on the time alone.
    const std::string staleTag = "\"0000001f-e744199b-00000000\"";
    return {
        {"NewEvent", "/Login/Calendar/e1.ics", {{"content-length", cl}}, kEvent, nullptr, 201,
         [](Items& w, const std::string& out) {
             std::vector<Item> rows = w.Live("|Calendar");
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0].name, "e1.ics");
             EXPECT_EQ(rows[0].type, 4);
             EXPECT_EQ(rows[0].Text(7), "Planning");
             EXPECT_EQ(rows[0].Text(1165), "e1.ics");
             char tag[64];
             // The same three parts that Entry() reports: number, time and size. The first item
             // created is 700 and, closed once, was modified at kNow + 1, so its tag starts with
             // 000002bc-e7441a01.
             snprintf(tag, sizeof tag, "\"%08x-%08x-%08x\"", rows[0].id, rows[0].modified,
                      unsigned(rows[0].fields.size() * 10 + rows[0].body.size()));
             EXPECT_EQ(HeaderOf(out, "ETag"), tag);
         }},
        {"NewEventChunked", "/Login/Calendar/e1.ics", {{"transfer-encoding", "chunked"}},
         "10\r\n" + kEvent.substr(0, 16) + "\r\n" + [&] {
             // The first chunk is 16 bytes, 10 in hex, and the length of the second is whatever
             // remains. BEGIN:VCALENDAR has 15 characters, so the cut falls between the CR and the
             // LF of the first line and the parser has to join them again.
             char size[16];
             snprintf(size, sizeof size, "%zx", kEvent.size() - 16);
             return std::string(size);
         }() + "\r\n" + kEvent.substr(16) + "\r\n0\r\n\r\n",
         nullptr, 201, [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").size(), 1u); }},
        {"NewTask", "/Login/Calendar/t1.ics", {{"content-length", std::to_string(Calendar("", "VTODO").size())}},
         Calendar("", "VTODO"), nullptr, 201,
         [](Items& w, const std::string&) {
             std::vector<Item> rows = w.Live("|Calendar");
             ASSERT_EQ(rows.size(), 1u);
             // A task is created with its own type and not as a message, so it is in the rows from
             // the start.
             EXPECT_EQ(rows[0].type, 12);
             EXPECT_EQ(rows[0].form, 163);
             EXPECT_EQ(rows[0].name, "t1.ics");
         }},
        // The item stored under the resource's stem is the one replaced.
        {"ReplacesTheItemOfTheStem", "/Login/Calendar/Standup.ics", {{"content-length", cl}}, kEvent,
         [](Items& w) { w.ByPath("|Calendar")->rows.push_back(Row("Standup", 4, 161, 31)); }, 204,
         [](Items& w, const std::string&) {
             std::vector<Item> rows = w.Live("|Calendar");
             // Still one row: the old item was written over. Its name has no extension, so neither
             // pass of FindResource() matches the full name Standup.ics, and the item has to be
             // looked up by the stem as well.
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0].Text(7), "Planning");
             EXPECT_EQ(rows[0].clears, 1);
         }},
        {"ReplacesByTheStoredResourceName", "/Login/Calendar/abc.ics",
         {{"content-length", cl}, {"if-match", "\"0000001f-e744199c-0000000a\""}}, kEvent,
         [](Items& w) {
             Item i = Row("Some meeting", 4, 161, 31);
             // The one field makes the size 10, which is the 0000000a at the end of the tag in
             // if-match. Adding a field or a body here means changing that tag too.
             i.fields[1165] = "abc.ics";
             w.ByPath("|Calendar")->rows.push_back(i);
         },
         204, [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").at(0).Text(7), "Planning"); }},
        {"StaleIfMatch", "/Login/Calendar/abc.ics", {{"content-length", cl}, {"if-match", staleTag}}, kEvent,
         [](Items& w) {
             Item i = Row("abc.ics", 4, 161, 31);
             // The item is stored without fields, so its size agrees with the stale tag. After the
             // refusal its count of closes must still be 0, as it was never written.
             w.ByPath("|Calendar")->rows.push_back(i);
         },
         412, [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").at(0).closes, 0); }},
        {"IfNoneMatchAnyOnAnItem", "/Login/Calendar/abc.ics", {{"content-length", cl}, {"if-none-match", "*"}}, kEvent,
         [](Items& w) { w.ByPath("|Calendar")->rows.push_back(Row("abc.ics", 4, 161, 31)); }, 412,
         [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").at(0).closes, 0); }},
        {"IfNoneMatchAnyOnANewResource", "/Login/Calendar/abc.ics", {{"content-length", cl}, {"if-none-match", "*"}},
         kEvent, nullptr, 201, [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").size(), 1u); }},
        {"IfMatchOnNothing", "/Login/Calendar/abc.ics", {{"content-length", cl}, {"if-match", "*"}}, kEvent, nullptr, 412,
         NothingStored},
        {"CutShort", "/Login/Calendar/e1.ics", {{"content-length", std::to_string(kEvent.size() + 40)}}, kEvent, nullptr,
         400, NothingStored},
        {"EmptyBody", "/Login/Calendar/e1.ics", {{"content-length", "0"}}, "", nullptr, 412, NothingStored},
        {"NotACalendar", "/Login/Calendar/e1.ics", {{"content-length", "12"}}, "hello world\n", nullptr, 412, NothingStored},
        {"ScheduleMessage", "/Login/Calendar/e1.ics", {{"content-length", "80"}},
         "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:m\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" + std::string(9, ' '),
         nullptr, 403,
         [](Items& w, const std::string& out) {
             NothingStored(w, out);
             // The status alone does not say why the text was refused; the client learns it from
             // this element in the body.
             EXPECT_NE(out.find("<c:valid-calendar-object-resource/>"), std::string::npos) << out;
         }},
        {"TimeZoneOnly", "/Login/Calendar/e1.ics",
         {{"content-length", std::to_string(("BEGIN:VCALENDAR\r\n" + kBerlinZone + "END:VCALENDAR\r\n").size())}},
         "BEGIN:VCALENDAR\r\n" + kBerlinZone + "END:VCALENDAR\r\n", nullptr, 403,
         [](Items& w, const std::string& out) {
             NothingStored(w, out);
             // Also a 403, but with another reason than the scheduling message: the text is a
             // valid calendar that holds no item this folder could keep.
             EXPECT_NE(out.find("<c:supported-calendar-component/>"), std::string::npos) << out;
         }},
        {"ReadOnlyItem", "/Login/Calendar/abc.ics", {{"content-length", cl}}, kEvent,
         [](Items& w) {
             Item i = Row("abc.ics", 4, 161, 31);
             // The status bit is passed on by Entry(), and the request has to stop at it before it
             // opens the item.
             i.status = 0x4;
             w.ByPath("|Calendar")->rows.push_back(i);
         },
         403, [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").at(0).closes, 0); }},
        {"ItemOfAnotherType", "/Login/Calendar/abc.ics", {{"content-length", cl}}, kEvent,
         [](Items& w) { w.ByPath("|Calendar")->rows.push_back(Row("abc.ics", 6, 0, 31)); }, 412,
         [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Calendar").at(0).closes, 0); }},
        {"CreateRefused", "/Login/Calendar/e1.ics", {{"content-length", cl}}, kEvent, [](Items& w) { w.failCreate = 1030; },
         403, NothingStored},
        {"LongName", "/Login/Calendar/" + std::string(200, 'n') + ".ics", {{"content-length", cl}}, kEvent,
         nullptr, 201,
         [](Items& w, const std::string&) {
             // The name of 204 characters is too long for an item, so a short one is made from the
             // checksum of the whole resource name with its extension. The same resource thus
             // gives the same name each time.
             const std::string whole = std::string(200, 'n') + ".ics";
             EXPECT_EQ(w.Live("|Calendar").at(0).name, "New Event " + std::to_string(CalcCRC32(whole.data(), whole.size())));
         }},
        {"NewContact", "/Login/Contacts/c1.vcf", {{"content-length", "62"}},
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Erin Example\r\nN:Example;Erin;;;\r\nEND:VCARD\r\n", nullptr, 201,
         [](Items& w, const std::string& out) {
             std::vector<Item> rows = w.Live("|Contacts");
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0].type, 17);
             EXPECT_EQ(rows[0].form, 105);
             // The item is named after the person and the client's resource name goes into field
             // 1105. Without that field, a later request for c1.vcf could not find the item.
             EXPECT_EQ(rows[0].name, "Erin Example");
             EXPECT_EQ(rows[0].Text(1105), "c1.vcf");
             EXPECT_NE(HeaderOf(out, "ETag"), "<none>");
         }},
        {"NewGroup", "/Login/Contacts/g.vcf", {{"content-length", "55"}},
         "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Friends\r\nEND:VCARD\r\n", nullptr, 201,
         [](Items& w, const std::string&) { EXPECT_EQ(w.Live("|Contacts").at(0).form, 106); }},
        {"CalendarIntoTheAddressBook", "/Login/Contacts/c1.vcf", {{"content-length", cl}}, kEvent, nullptr, 412,
         NothingStored},
    };
}

class DAVCalCardPut : public DAVOperationTest, public ::testing::WithParamInterface<PutCase> {
  protected:
    void SetUp() override {
        DAVOperationTest::SetUp();
        DAVSetStore(&world);
    }
    void TearDown() override {
        DAVSetStore(nullptr);
        DAVOperationTest::TearDown();
    }
    // Runs one whole PUT against the store and returns the bytes of the answer. The session lives
    // only for this call; what it stored stays in world for the checks.
    std::string Put(const PutCase& c) {
        ItemSession s(&world);
        LogIn(s);
        s.requestStart = ZPMicroseconds();
        StartRequest(s, "PUT", c.path.c_str());
        // Set after StartRequest(), on the request it has just begun.
        for (auto& [n, v] : c.headers) s.reqHeaders.Set(n.c_str(), v.c_str());
        mem->Add(c.body);
        mem->Hold(!c.bodyEnds);
        s.curOp = opPut;
        s.RunFirstStep();
        // A request refused early can be done after its first step and must not get another event.
        // The others are carried on by this single event, since the whole body is already there.
        if (s.curOp != opDone) s.DispatchEvent(12, 0, &s.item);
        EXPECT_EQ(s.curOp, opDone) << c;
        return mem->Output();
    }
    Items world = SeedItems();
    ServerZoneUTC utc;
};

TEST_P(DAVCalCardPut, AnswersAndStores) {
    const PutCase& c = GetParam();
    // Must run before the request, which looks up the item that is to be replaced.
    if (c.prepare) c.prepare(world);
    const std::string out = Put(c);
    EXPECT_EQ(Status(out), c.status) << c << " (code " << codes.code << ")\n" << out.substr(0, 600);
    if (c.check) c.check(world, out);
    // Every object the request opened is closed again.
    EXPECT_TRUE(world.stack.empty()) << c << ": " << world.stack.size() << " left open";
}

// The case's name completes the test's name, so the same limits apply as for the mapping tables.
INSTANTIATE_TEST_SUITE_P(Requests, DAVCalCardPut, ::testing::ValuesIn(PutCases()),
                         [](const ::testing::TestParamInfo<PutCase>& i) { return std::string(i.param.name); });

}  // namespace
