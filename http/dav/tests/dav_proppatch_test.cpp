// PROPPATCH and ACL over a folder of one file in memory: each row a propertyupdate against the
// smallest stored document that shows its case, with the multistatus it must yield (read back with
// libxml2: every property's namespace, status and protected mark) and what the item's field holds
// afterwards; then what was stored read back by the property writer, and the refusals of ACL.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/dav/dav_gzip.h"
#include "http/dav/dav_locks.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_request_xml.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_propertyupdate.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "dav_fake_session.h"

namespace {

// kNow is both the world's clock and the clock LockOf gives its lock list, so a lock made for a
// row is judged at the same moment it was written. kFileID goes into the row, its lock and its
// token, and the three must agree for a token to match.
constexpr uint32_t kSite = 0x1092, kDemo = 1004, kNow = 0x5f3a1000, kFileID = 101;
// These object IDs are the keys of PatchWorld::folders and also what CoreOpenPath pushes when the
// path names the desktop or the DAV folder.
constexpr int16_t kDesktop = 10, kFolderID = 11;
// This is the path sent in the request and also the href that Summary demands in the answer.
constexpr char kPath[] = "/Login/DAV/a.txt";

// The desktop holding DAV, and DAV holding a.txt (and a folder): the item whose field 8088 the
// rows read and write.
class PatchWorld : public DAVStore {
  public:
    // One line of a folder's listing, from which Entry builds an MLItem. An empty string for
    // props, lock or extra means the item has no such field at all, not an empty one.
    struct Row {
        std::string name;
        uint8_t type;
        uint32_t id;
        std::string props;  // field 8088 as stored
        uint16_t propsKind = 0;
        std::string lock;   // field 8089
        std::string extra;  // other fields' bytes that take room in the row
    };
    // a.txt has to stay at index 0 of its folder: File() returns that row, and Entry and
    // SetListField turn the opened file's row -1 into it.
    std::map<int16_t, std::vector<Row>> folders{{kDesktop, {Row{"DAV", 2, 100, "", 0, "", ""}}},
                                                {kFolderID, {Row{"a.txt", 6, kFileID, "", 0, "", ""}, Row{"Sub", 2, 102, "", 0, "", ""}}}};
    // The objects opened and not yet closed, the current one last. Send expects it to be empty
    // once the request is done, which catches a missed close as well as a missed open.
    std::vector<int16_t> stack;
    // Entry returns pointers into this map. A std::map keeps its nodes in place, so a pointer
    // outlives the building of other entries, but the next Entry call for the same object and
    // index rewrites what it points to.
    std::map<std::pair<int16_t, int32_t>, MLItem> items;
    ZPErr refuseStore = 0;  // the core server's answer to the write, which it then does not keep
    // writes counts the calls of SetListField whether or not they store anything; yields counts
    // the turns given away through WaitInput.
    int writes = 0, yields = 0;
    // a.txt opened by its name is the current object kOpenFile; its row -1 is its own entry.
    static constexpr int16_t kOpenFile = 900;
    std::vector<std::string> lookups;  // the names looked up in a folder's listing

    Row& File() { return folders[kFolderID][0]; }
    // Null when nothing is open and also when a.txt itself is open, since a file has no listing;
    // FindEntry then finds nothing.
    std::vector<Row>* Current() { return stack.empty() || stack.back() == kOpenFile ? nullptr : &folders[stack.back()]; }

    // Matches names in any case, like the core server. The name is logged before the search, so a
    // lookup that fails, or is made with no folder open, still shows up in lookups.
    bool FindEntry(CICHTTP&, const char* name, int32_t* index) override {
        lookups.push_back(name);
        std::vector<Row>* f = Current();
        for (size_t i = 0; f && i < f->size(); i++)
            if (strcasecmp((*f)[i].name.c_str(), name) == 0) return *index = int32_t(i), true;
        return false;
    }
    // Builds the item anew from its row on each call, so a property document stored by
    // SetListField is seen by the next read. Returns null when the index is outside the folder.
    MLItem* Entry(CICHTTP&, int16_t objID, int32_t index) override {
        // -1 stands for the current object and must be resolved before the next line: with a.txt
        // open, (-1, -1) becomes (900, -1) and then row 0 of folder 11.
        if (objID == -1 && !stack.empty()) objID = stack.back();
        if (objID == kOpenFile && index == -1) objID = kFolderID, index = 0;
        // An unknown ID gets a new empty vector here, so the bounds check below answers null for
        // it too.
        std::vector<PatchWorld::Row>& f = folders[objID];
        if (index < 0 || size_t(index) >= f.size()) return nullptr;
        const PatchWorld::Row& e = f[size_t(index)];
        MLItem& m = items[{objID, index}];
        // The slot is reused between calls. Without the clear, a field set by an earlier call
        // would survive after its row had become empty, because empty fields are skipped below.
        MLItem::Clear(&m);
        m.ObjID = objID;
        m.Index = index;
        m.ObjType = m.typeBlock[0] = e.type;
        // The name is a Pascal string, its length in the first byte, so a row's name can have at
        // most 255 bytes.
        m.name[0] = uint8_t(e.name.size());
        memcpy(m.name + 1, e.name.data(), e.name.size());
        MLItem::SetFieldLong(&m, 40, int32_t(e.id));
        // Field 39 is eight bytes with the ID big-endian in the last four: 101 gives 00 00 00 00
        // 00 00 00 65 in hex.
        uint8_t id39[8] = {};
        ZPPutBE32(id39 + 4, e.id);
        MLItem::SetField(&m, 39, id39, 8, 122);
        // The kind stored with the bytes is passed on, since it is what tells compressed
        // properties (122) from plain text (0).
        if (!e.props.empty()) MLItem::SetField(&m, 8088, e.props.data(), e.props.size(), e.propsKind);
        if (!e.lock.empty()) MLItem::SetField(&m, 8089, e.lock.data(), e.lock.size(), 0);
        if (!e.extra.empty()) MLItem::SetField(&m, 1001, e.extra.data(), e.extra.size(), 0);
        return &m;
    }
    ZPErr SetListField(CICHTTP&, int16_t objID, int32_t index, int16_t field, int16_t type, const void* value,
                       size_t length) override {
        // Counted before any check, so the ACL test's expectation of zero writes also catches an
        // attempt that was turned down.
        writes++;
        // A write through the opened file lands in the same row that Entry reads for it; otherwise
        // a stored value would not be read back.
        if (objID == kOpenFile && index == -1) objID = kFolderID, index = 0;
        // Just field 8088 of an existing row in the DAV folder can be written; a write to any
        // other field or place fails with 1081.
        if (field != 8088 || objID != kFolderID || index < 0 || size_t(index) >= folders[objID].size()) return 1081;
        // The write itself reports success and the row keeps its old content. The error comes out
        // through ObjectError, so code that looks at this return value alone would take the
        // properties for stored.
        if (refuseStore) return 0;
        PatchWorld::Row& e = folders[objID][size_t(index)];
        e.props.assign(static_cast<const char*>(value), length);
        // The type of the write becomes the row's kind, which AnswersAndStores checks against the
        // length of the document.
        e.propsKind = uint16_t(type);
        return 0;
    }
    ZPErr ConfirmSent(CICHTTP&) override { return 0; }
    // Where a refused store becomes visible: refuseStore is 0 in ordinary rows, 1019 or 1030 in
    // the two rows that set it.
    ZPErr ObjectError(CICHTTP&, int16_t) override { return refuseStore; }
    int32_t UserCID(CICHTTP&) override { return int32_t(kDemo); }
    uint32_t SiteID(CICHTTP&) override { return kSite; }
    uint32_t Now(CICHTTP&) override { return kNow; }
    // The room a listing row offers. With 960 bytes of it taken by another field, 74 are left, too
    // few for the 100 bytes of the smallest document holding one Z:a, hence the 507 of
    // RowHeldByOtherFields.
    size_t ListingRowRoom(CICHTTP&) override { return 1034; }
    // Returns at once, so a long update runs to its end within one step while its turns are still
    // counted.
    ZPErr WaitInput(CICHTTP&, int32_t) override {
        yields++;
        return 0;
    }
};

// Stands in for the session's calls to the core server: opening and closing move the world's
// stack, and the current object's ID, type and item are derived from the top of it.
class PatchSession : public DAVSession {
  public:
    explicit PatchSession(PatchWorld* w) : world(w) {}
    PatchWorld* world;
    // Buffer behind CoreObjectItem; the pointer that returns is good until its next call.
    MLItem own;
    // Only a successful open pushes an object, so a failed one must not be followed by a close. An
    // empty path is the desktop; a.txt matches in any case, the folder just as spelled.
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text = Text(path);
        opened.push_back(text);
        // The core server opens a file by its name too (in any case).
        const int16_t id = text.empty() ? kDesktop
                           : text == "|DAV" ? kFolderID
                           : strcasecmp(text.c_str(), "|DAV|a.txt") == 0 ? PatchWorld::kOpenFile
                                                                          : -1;
        if (id < 0) return 1081;
        world->stack.push_back(id);
        return 0;
    }
    bool FileOpen() const { return !world->stack.empty() && world->stack.back() == PatchWorld::kOpenFile; }
    // Closing with nothing open is harmless to the stack but is still counted in closes.
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        if (!world->stack.empty()) world->stack.pop_back();
        return 0;
    }
    int16_t CoreCurrentObjID() override { return world->stack.empty() ? -1 : world->stack.back(); }
    uint16_t CoreObjectType() override { return world->stack.empty() ? 0 : FileOpen() ? 6 : 2; }
    // For the opened file this is a copy of its listing row with its properties and lock; for a
    // folder it is a bare item of type 2. With nothing open it is null.
    MLItem* CoreObjectItem() override {
        if (world->stack.empty()) return nullptr;
        if (FileOpen()) {
            own = *world->Entry(*this, PatchWorld::kOpenFile, -1);
            return &own;
        }
        MLItem::Clear(&own);
        own.ObjType = own.typeBlock[0] = 2;
        return &own;
    }
    // Objects open at once here, so a request has no reason to wait between opening one and using
    // it.
    bool CoreObjectIdle() override { return true; }
    ZPErr CoreWaitForObject() override { return 0; }
};

// ---- reading the answer back ----

std::string HeaderOf(const std::string& out, const char* name) {
    std::smatch m;
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    // The name must follow a line end, so it cannot match inside another header's value or name.
    // It goes into the pattern unescaped, which suits names of letters and hyphens.
    return std::regex_search(head, m, std::regex(std::string("\r\n") + name + ": ([^\r]*)\r\n", std::regex::icase))
               ? m[1].str()
               : std::string("<none>");
}

// An element in no namespace comes out with empty braces, as in "{}plain", so it cannot be
// mistaken for one whose namespace was lost or changed. The node must not be null.
std::string NameOf(xmlNodePtr n) {
    return std::string("{") + (n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : "") + "}" +
           reinterpret_cast<const char*>(n->name);
}

// Compares the local name and ignores the namespace; callers that care check it with NameOf. A
// null parent gives null, so calls can be nested and the result tested once.
xmlNodePtr ChildNamed(xmlNodePtr n, const char* name) {
    for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
    return nullptr;
}

// A multistatus as "status:{ns}name,{ns}name | ...", each propstat in order, "!" after the status
// of one carrying the protected-property error; "not XML: ..." when it is not namespace-well-formed
// XML of one response for href.
std::string Summary(const std::string& body, const std::string& href) {
    // The context is made by hand because nsWellFormed lives in it and must be read before it is
    // freed. libxml2 can return a document for XML with an undeclared prefix, so a non-null doc
    // alone would not prove the answer right.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, body.data(), int(body.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool ns = ctxt->nsWellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!doc || !ns) {
        if (doc) xmlFreeDoc(doc);
        return "not XML: " + body.substr(0, 300);
    }
    std::string out;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr response = ChildNamed(root, "response");
    xmlNodePtr h = ChildNamed(response, "href");
    xmlChar* hrefText = h ? xmlNodeGetContent(h) : nullptr;
    // The mark ends in a space, which the separator test below relies on: the first propstat after
    // it gets no " | ". The rest is still summarised, to show what did come back.
    if (NameOf(root) != "{DAV:}multistatus" || !hrefText || href != reinterpret_cast<const char*>(hrefText))
        out = "wrong response: ";
    if (hrefText) xmlFree(hrefText);
    for (xmlNodePtr ps = response ? response->children : nullptr; ps; ps = ps->next) {
        if (ps->type != XML_ELEMENT_NODE || NameOf(ps) != "{DAV:}propstat") continue;
        // A propstat without a status yields null here and an empty status in the summary, which
        // then differs from the expected text.
        xmlChar* status = xmlNodeGetContent(ChildNamed(ps, "status"));
        std::string line = status ? reinterpret_cast<const char*>(status) : "";
        if (status) xmlFree(status);
        if (!out.empty() && out.back() != ' ') out += " | ";
        // Takes the code out of the status line: in "HTTP/1.1 424 Failed Dependency" characters 9
        // to 11 are "424". A shorter line is kept whole.
        out += line.size() > 12 ? line.substr(9, 3) : line;
        if (xmlNodePtr e = ChildNamed(ps, "error"))
            if (ChildNamed(e, "cannot-modify-protected-property")) out += "!";
        out += ":";
        bool first = true;
        for (xmlNodePtr p = ChildNamed(ps, "prop")->children; p; p = p->next) {
            if (p->type != XML_ELEMENT_NODE) continue;
            // Names are listed in document order, so a row fixes the order of the properties as
            // well as their statuses.
            out += (first ? "" : ",") + NameOf(p);
            first = false;
        }
    }
    xmlFreeDoc(doc);
    return out;
}

// ---- the rows ----

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// A stored document as the field keeps it (as its text is dumped), of the given properties.
std::string Doc(const std::string& inner) {
    // The text is compared byte for byte, so the prefix, the declaration, the closing line end and
    // the short form of an empty prop are all part of what a row expects.
    return std::string(kDecl) + (inner.empty() ? "<a:prop xmlns:a=\"DAV:\"/>\n" : "<a:prop xmlns:a=\"DAV:\">" + inner + "</a:prop>\n");
}

// D and Z are declared on the root, outside the properties. A stored property therefore has to
// bring its own xmlns:Z along, which is why the expected documents repeat it on each one.
std::string Update(const std::string& operations) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">" +
           operations + "</D:propertyupdate>";
}
// Rows that need other element names spell them out instead: the table accepts SET in capitals but
// answers 422 to Prop, so the two are not matched alike.
std::string Set(const std::string& props) { return "<D:set><D:prop>" + props + "</D:prop></D:set>"; }
std::string Remove(const std::string& props) { return "<D:remove><D:prop>" + props + "</D:prop></D:remove>"; }

std::string Gzip(const std::string& text) {
    // gzip adds a header and trailer and makes short or random text longer, so the buffer needs
    // more than the text's size. size goes in as the capacity and comes back as the length
    // written.
    std::string out(text.size() + 256, '\0');
    size_t size = out.size();
    EXPECT_TRUE(GzipCompressBuffer(text.data(), text.size(), out.data(), &size));
    out.resize(size);
    return out;
}

// Text that gzip cannot shrink much (a fixed stream of letters).
std::string Noise(size_t n) {
    // A fixed seed gives the same letters on each run. Letters of 52 kinds carry about 5.7 bits
    // each, so 1500 of them stay near 1070 bytes even when packed well, past the 1034 of a listing
    // row.
    std::string out;
    uint32_t x = 12345;
    while (out.size() < n) {
        // Unsigned arithmetic wraps at 32 bits by definition, which keeps the stream the same on
        // each platform.
        x = x * 1103515245u + 12345u;
        // Letters need no escaping in XML. The first x is 3554416254; shifted by 16 it is 54236, a
        // multiple of 52, so the letter is A, and bit 24 is set, which makes it "a".
        out += char('A' + (x >> 16) % 52 % 26 + ((x >> 24) & 1) * 32);
    }
    return out;
}

// Compared by content with PatchCase::after. No expected document can equal it, since each begins
// with an XML declaration.
constexpr const char* kUnchanged = "=";

// A row of the table. The last three members have defaults, so most rows end after the stored
// text.
struct PatchCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::string stored;  // the field's text before ("" none), gzip-compressed when gzipped
    bool gzipped;
    std::string body;
    int status;
    std::string answer;  // Summary of the 207 ("" for no multistatus)
    std::string after;   // the field's text afterwards (decompressed); kUnchanged: as it was
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Runs once the row's field is in place and the session exists, but before login, so it can
    // change the world as well as the session's settings.
    std::function<void(PatchWorld&, CICHTTP&)> prepare = nullptr;
    std::function<void(PatchWorld&)> check = nullptr;
};

// Printed by gtest when a row fails. Both texts are cut because some run to hundreds of thousands
// of characters.
std::ostream& operator<<(std::ostream& out, const PatchCase& c) {
    return out << c.name << ": " << c.body.substr(0, 400) << " over [" << c.stored.substr(0, 200) << "]";
}

// Produces the text of field 8089 through the real lock list, so the rows do not depend on how a
// lock is written. The object is set before the entry is added.
std::string LockOf(uint32_t object, uint32_t user, uint32_t created) {
    DAVLockList l(kSite, [](void*) { return kNow; }, nullptr);
    l.SetObject(object, nullptr);
    DAVLockEntry e;
    e.depth = 0;
    e.ownerUser = user;
    e.created = created;
    l.Add(&e);
    std::string text;
    l.WriteText(&text);
    return text;
}

// The token is derived from site, object, user and creation time, so it fits the lock from LockOf
// just when called with the same three arguments. The angle brackets are the form a token takes in
// an If header.
std::string TokenOf(uint32_t object, uint32_t user, uint32_t created) {
    DAVLockEntry e;
    e.ownerUser = user;
    e.created = created;
    return "<" + MakeLockToken(kSite, object, e) + ">";
}

std::vector<PatchCase> Cases() {
    // The start tag as it is stored, with its own declaration; with "1" and the closing tags it
    // makes the 100-byte document of the simplest row.
    const std::string za = "<Z:a xmlns:Z=\"urn:z\">";
    // Ten thousand empty properties with different names, so that none replaces another and the
    // update is long by number, not by size of values.
    const std::string many = [] {
        std::string s;
        for (int i = 0; i < 10000; i++) s += "<Z:p" + std::to_string(i) + "/>";
        return s;
    }();
    // The document grows too large to store, so all of them share one 507 in their original order.
    // At a turn per thousand, one pass over the list gives 10, so the 30 the row demands take
    // several passes.
    const std::string manyAnswer = [] {
        std::string s = "507:";
        for (int i = 0; i < 10000; i++) s += (i ? ",{urn:z}p" : "{urn:z}p") + std::to_string(i);
        return s;
    }();
    // Columns follow PatchCase. A property that is set goes to the end of the stored document even
    // when it replaces one: setting a in a document of a and b leaves b, then a. PastTheListingRow
    // and PastTheReadBound meet different limits: the first does not shrink enough, while the
    // second's 600000 repeated letters compress well but are too long to parse again.
    return {
        // A first property starts the item's document; short, it is stored as text.
        {"FirstPropertyStartsTheDocument", "", false, Update(Set("<Z:a>1</Z:a>")), 207, "200:{urn:z}a",
         Doc(za + "1</Z:a>")},
        {"SetReplacesTheStoredOne", Doc(za + "old</Z:a><Z:b xmlns:Z=\"urn:z\">keep</Z:b>"), false,
         Update(Set("<Z:a>new</Z:a>")), 207, "200:{urn:z}a",
         Doc("<Z:b xmlns:Z=\"urn:z\">keep</Z:b>" + za + "new</Z:a>")},
        // Only stored properties are found: an element of the same name inside another's value is
        // part of that value.
        {"SetDoesNotReachIntoAValue", Doc(za + "<Z:b>inner</Z:b></Z:a>"), false, Update(Set("<Z:b>top</Z:b>")), 207,
         "200:{urn:z}b", Doc(za + "<Z:b>inner</Z:b></Z:a><Z:b xmlns:Z=\"urn:z\">top</Z:b>")},
        {"RemoveDoesNotReachIntoAValue", Doc(za + "<Z:b>inner</Z:b></Z:a>"), false, Update(Remove("<Z:b/>")), 207,
         "200:{urn:z}b", Doc(za + "<Z:b>inner</Z:b></Z:a>")},
        {"RemoveOfAnAbsentOneSucceeds", Doc(za + "1</Z:a>"), false, Update(Remove("<Z:none/>")), 207,
         "200:{urn:z}none", Doc(za + "1</Z:a>")},
        {"RemoveTakesItAway", Doc(za + "1</Z:a>"), false, Update(Remove("<Z:a/>")), 207, "200:{urn:z}a", Doc("")},
        // All or nothing: a protected property refuses the whole update.
        {"ProtectedPropertyRefusesTheOthers", "", false, Update(Set("<D:displayname>x</D:displayname><Z:a>1</Z:a>")),
         207, "403!:{DAV:}displayname | 424:{urn:z}a", kUnchanged},
        // Every property of a remove after the refusal is answered too (424), none taken away.
        {"RemoveListAfterARefusal", Doc(za + "1</Z:a>"), false,
         Update(Remove("<Z:a/><D:getetag/><Z:c/>")), 207, "424:{urn:z}a,{urn:z}c | 403!:{DAV:}getetag", kUnchanged},
        {"SetAfterARefusalIsNotApplied", "", false,
         Update(Set("<D:resourcetype/>") + Set("<Z:a>1</Z:a>")), 207, "403!:{DAV:}resourcetype | 424:{urn:z}a",
         kUnchanged},
        {"ContentLanguageIsWritable", "", false, Update(Set("<D:getcontentlanguage>de</D:getcontentlanguage>")), 207,
         "200:{DAV:}getcontentlanguage", Doc("<D:getcontentlanguage xmlns:D=\"DAV:\">de</D:getcontentlanguage>")},
        {"CalendarTimezoneIsRefused", "", false,
         Update(Set("<C:calendar-timezone xmlns:C=\"urn:ietf:params:xml:ns:caldav\">x</C:calendar-timezone>"
                    "<C:calendar-description xmlns:C=\"urn:ietf:params:xml:ns:caldav\">d</C:calendar-description>")),
         207,
         "403!:{urn:ietf:params:xml:ns:caldav}calendar-timezone | 424:{urn:ietf:params:xml:ns:caldav}calendar-description",
         kUnchanged},
        {"CalendarDescriptionIsDead", "", false,
         Update(Set("<C:calendar-description xmlns:C=\"urn:ietf:params:xml:ns:caldav\">d</C:calendar-description>")),
         207, "200:{urn:ietf:params:xml:ns:caldav}calendar-description",
         Doc("<C:calendar-description xmlns:C=\"urn:ietf:params:xml:ns:caldav\">d</C:calendar-description>")},
        // Set and remove of one property in one request, in their order.
        {"SetThenRemove", "", false, Update(Set("<Z:a>1</Z:a>") + Remove("<Z:a/>")), 207, "200:{urn:z}a | 200:{urn:z}a",
         Doc("")},
        {"RemoveThenSet", Doc(za + "old</Z:a>"), false, Update(Remove("<Z:a/>") + Set("<Z:a>new</Z:a>")), 207,
         "200:{urn:z}a | 200:{urn:z}a", Doc(za + "new</Z:a>")},
        // Names in no namespace, one in XML's own, and two namespaces that differ in case.
        {"NoNamespace", "", false, Update(Set("<plain xmlns=\"\">v</plain>")), 207, "200:{}plain",
         Doc("<plain xmlns=\"\">v</plain>")},
        {"XMLNamespace", "", false, Update(Set("<xml:odd>v</xml:odd>")), 207,
         "200:{http://www.w3.org/XML/1998/namespace}odd", Doc("<xml:odd>v</xml:odd>")},
        {"NamespacesDifferingInCase", "", false,
         Update(Set("<X:a xmlns:X=\"urn:CASE\">1</X:a><Y:a xmlns:Y=\"urn:case\">2</Y:a>")), 207,
         "200:{urn:CASE}a,{urn:case}a", Doc("<X:a xmlns:X=\"urn:CASE\">1</X:a><Y:a xmlns:Y=\"urn:case\">2</Y:a>")},
        // The language in scope of a value stays with it; CDATA is text; mixed content is kept.
        {"LanguageInScopeIsKept", "", false,
         Update("<D:set xml:lang=\"de\"><D:prop><Z:a>Hallo</Z:a><Z:b xml:lang=\"fr\">Salut</Z:b></D:prop></D:set>"), 207,
         "200:{urn:z}a,{urn:z}b",
         Doc("<Z:a xmlns:Z=\"urn:z\" xml:lang=\"de\">Hallo</Z:a><Z:b xmlns:Z=\"urn:z\" xml:lang=\"fr\">Salut</Z:b>")},
        {"CDATAAndMixedContent", "", false, Update(Set("<Z:a><![CDATA[<b>&</b>]]></Z:a><Z:m>one <Z:i>two</Z:i> three</Z:m>")),
         207, "200:{urn:z}a,{urn:z}m",
         Doc(za + "&lt;b&gt;&amp;&lt;/b&gt;</Z:a><Z:m xmlns:Z=\"urn:z\">one <Z:i>two</Z:i> three</Z:m>")},
        // Longer than 255 characters: stored gzip-compressed.
        {"LongerDocumentGoesCompressed", "", false, Update(Set("<Z:a>" + std::string(400, 'x') + "</Z:a>")), 207,
         "200:{urn:z}a", Doc(za + std::string(400, 'x') + "</Z:a>")},
        // A document that declared another encoding is stored again as UTF-8.
        {"StoredInAnotherEncoding",
         "<?xml version=\"1.0\" encoding=\"utf-7\"?>\n<a:prop xmlns:a=\"DAV:\">" + za + "100%</Z:a></a:prop>\n", false,
         Update(Set("<Z:b>2</Z:b>")), 207, "200:{urn:z}b", Doc(za + "100%</Z:a><Z:b xmlns:Z=\"urn:z\">2</Z:b>")},
        {"CompressedDocumentIsRead", Gzip(Doc(za + "1</Z:a>")), true, Update(Set("<Z:b>2</Z:b>")), 207, "200:{urn:z}b",
         Doc(za + "1</Z:a><Z:b xmlns:Z=\"urn:z\">2</Z:b>")},
        // What would not come back whole is not stored: past the listing row, past what the reader
        // parses (a document that compresses well past the row's worth).
        {"PastTheListingRow", "", false, Update(Set("<Z:noise>" + Noise(1500) + "</Z:noise>") + Remove("<Z:old/>")),
         207, "507:{urn:z}noise | 424:{urn:z}old", kUnchanged},
        {"PastTheReadBound", Gzip(Doc(za + std::string(400000, 'a') + "</Z:a>")), true,
         Update(Set("<Z:b>" + std::string(200000, 'b') + "</Z:b>")), 207, "507:{urn:z}b", kUnchanged},
        {"RowHeldByOtherFields", "", false, Update(Set("<Z:a>1</Z:a>")), 207, "507:{urn:z}a", kUnchanged, {},
         [](PatchWorld& w, CICHTTP&) { w.File().extra.assign(960, 'x'); }},
        // Other tasks get a turn every thousand properties of a long update.
        {"TenThousandProperties", "", false, Update(Set(many)), 207, manyAnswer, kUnchanged, {}, nullptr,
         [](PatchWorld& w) { EXPECT_GE(w.yields, 30); }},
        // A store the core server did not keep: not one property is said to be kept.
        {"StoreNotKept", "", false, Update(Set("<Z:a>1</Z:a>") + Remove("<Z:gone/>")), 207,
         "500:{urn:z}a | 424:{urn:z}gone", kUnchanged, {}, [](PatchWorld& w, CICHTTP&) { w.refuseStore = 1019; }},
        {"StoreWithoutTheRight", "", false, Update(Set("<Z:a>1</Z:a>")), 403, "", kUnchanged, {},
         [](PatchWorld& w, CICHTTP&) { w.refuseStore = 1030; }},
        // Malformed updates change nothing.
        {"SetInCapitals", "", false, Update("<D:SET><D:prop><Z:a>1</Z:a></D:prop></D:SET>"), 207, "200:{urn:z}a",
         Doc(za + "1</Z:a>")},
        {"PropInCapitals", "", false, Update("<D:set><D:Prop><Z:a>1</Z:a></D:Prop></D:set>"), 422, "", kUnchanged},
        {"SetWithoutProp", "", false, Update("<D:set><Z:a>1</Z:a></D:set>"), 422, "", kUnchanged},
        {"OtherChildOfTheUpdate", "", false, Update(Set("<Z:a>1</Z:a>") + "<D:lockinfo/>"), 422, "", kUnchanged},
        {"NoPropertyAtAll", "", false, Update(""), 422, "", kUnchanged},
        {"UnreadableStoredDocument", "not gzip at all", true, Update(Set("<Z:a>1</Z:a>")), 500, "", kUnchanged},
        // Locks: the item's own lock needs its token.
        {"LockedWithoutItsToken", "", false, Update(Set("<Z:a>1</Z:a>")), 423, "", kUnchanged, {},
         [](PatchWorld& w, CICHTTP&) { w.File().lock = LockOf(kFileID, kDemo, 7); }},
        {"LockedWithItsToken", "", false, Update(Set("<Z:a>1</Z:a>")), 207, "200:{urn:z}a", Doc(za + "1</Z:a>"),
         {{"if", "(" + TokenOf(kFileID, kDemo, 7) + ")"}},
         [](PatchWorld& w, CICHTTP&) { w.File().lock = LockOf(kFileID, kDemo, 7); }},
        // Without the multistatus setting a full success is a bare 200.
        {"WithoutMultistatus", "", false, Update(Set("<Z:a>1</Z:a>")), 200, "", Doc(za + "1</Z:a>"), {},
         [](PatchWorld&, CICHTTP& s) { s.settings.proppatchMultiStatusResponse = 0; }},
        {"WithoutMultistatusARefusalIsStillTold", "", false, Update(Set("<D:displayname>x</D:displayname>")), 207,
         "403!:{DAV:}displayname", kUnchanged, {},
         [](PatchWorld&, CICHTTP& s) { s.settings.proppatchMultiStatusResponse = 0; }},
    };
}

// The field's text, inflated when it is gzip.
std::string FieldText(const PatchWorld::Row& e) {
    // 122 is the kind given to compressed text; a field of another kind is returned as it stands.
    if (e.propsKind != 122) return e.props;
    std::string text;
    EXPECT_EQ(GunzipToString(e.props.data(), e.props.size(), kDAVInflateBound, &text), DAVInflate::kDone);
    return text;
}

class DAVProppatch : public DAVOperationTest, public ::testing::WithParamInterface<PatchCase> {
  protected:
    void SetUp() override {
        // The base goes first on the way in and last on the way out, so the store is set just
        // while the base fixture is up. world is a member and outlives TearDown, so the pointer
        // never refers to a destroyed store.
        DAVOperationTest::SetUp();
        DAVSetStore(&world);
    }
    void TearDown() override {
        DAVSetStore(nullptr);
        DAVOperationTest::TearDown();
    }
    // The request through its first step and the parent's listing; what it answered.
    std::string Send(PatchSession& s, int32_t op, const char* method, const char* path, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
        // Login comes before StartRequest and the headers after it, so the row's own headers are
        // added to the request that was just started.
        LogIn(s);
        s.requestStart = ZPMicroseconds();
        StartRequest(s, method, path);
        for (auto& [n, v] : headers) s.reqHeaders.Set(n.c_str(), v.c_str());
        // The body is placed in the session as if it had already arrived, with its flag and length
        // set to match, so the first step finds it complete. A row with no body leaves the handle
        // alone.
        if (!body.empty()) {
            s.hPostData = ZPNewHandle(uint32_t(body.size()));
            memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
            ZPUnlockHandle(s.hPostData);
            s.bodyReceived = 1;
            s.reqHeaders.Set("content-length", std::to_string(body.size()).c_str());
        }
        s.curOp = op;
        s.RunFirstStep();
        // A request refused in its first step is already done and must not get another event; one
        // that is still running gets the listing it waits for.
        if (s.curOp != opDone) s.DispatchEvent(12, 0, &s.item);
        EXPECT_EQ(s.curOp, opDone);
        // Holds for refusals and failures too, so each early way out has to close what it opened.
        EXPECT_TRUE(world.stack.empty()) << "every object opened is closed";
        return mem->Output();
    }
    // gtest makes a new fixture for each row, so no stored field, count or lookup carries over to
    // the next.
    PatchWorld world;
};

TEST_P(DAVProppatch, AnswersAndStores) {
    const PatchCase& c = GetParam();
    world.File().props = c.stored;
    // The kind must match how stored was written: rows marked gzipped are read as compressed,
    // which is also how "not gzip at all" comes to be unreadable.
    world.File().propsKind = c.gzipped ? 122 : 0;
    PatchSession s(&world);
    if (c.prepare) c.prepare(world, s);
    const std::string out = Send(s, opProppatch, "PROPPATCH", kPath, c.body, c.headers);
    // Stops the test here, since the checks below would read a body of another shape.
    ASSERT_EQ(Status(out), c.status) << out.substr(0, 800);
    if (!c.answer.empty()) {
        EXPECT_EQ(Summary(Body(out), kPath), c.answer);
        // rfind at position 0 is a test for a prefix, so a charset after the type is allowed.
        EXPECT_EQ(HeaderOf(out, "Content-Type").rfind("application/xml", 0), 0u) << HeaderOf(out, "Content-Type");
    } else if (c.status == 200) {
        EXPECT_EQ(Body(out), "");
        EXPECT_EQ(HeaderOf(out, "Content-Length"), "0");
    }
    if (c.check) c.check(world);
    // The file is opened by its name: its folder's listing is not searched for it.
    EXPECT_EQ(std::count(world.lookups.begin(), world.lookups.end(), "a.txt"), 0);
    const PatchWorld::Row& e = world.File();
    if (c.after == kUnchanged) {
        // Compares the raw bytes, so a compressed document has to be left exactly as it was, not
        // just hold the same text when inflated.
        EXPECT_EQ(e.props, c.stored) << "nothing stored";
        return;
    }
    // Up to 255 characters as text, longer ones gzip-compressed.
    EXPECT_EQ(e.propsKind, c.after.size() > 255 ? 122 : 0);
    const std::string text = FieldText(e);
    EXPECT_EQ(text, c.after);
    // What was stored reads back as the property writer reads it.
    std::unique_ptr<DAVXMLDocument> back;
    // Entry is called again to build the item from the stored row, so this reads what was written
    // and not a copy left over from the request.
    EXPECT_EQ(ReadDeadProperties(&s, world.Entry(s, kFolderID, 0), kDAVInflateBound, &back), DAVDeadProperties::kRead);
}

INSTANTIATE_TEST_SUITE_P(Table, DAVProppatch, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PatchCase>& i) { return std::string(i.param.name); });

// ---- what was stored comes back ----

struct Property {
    // lang is the language in scope, whether set on the element or inherited; empty means none.
    std::string value, lang;
};

// The properties of the 200 propstat of one response written by the property writer: by
// "{ns}name", the value's text and serialised children, and the xml:lang in scope.
std::map<std::string, Property> Written(const std::string& response, const std::string& declarations) {
    // The property writer yields one response element whose prefixes may be declared on the
    // enclosing multistatus. Wrapping it with the same declarations makes it parse alone, and
    // fails if it uses a prefix that was not declared.
    const std::string body = "<a:multistatus xmlns:a=\"DAV:\"" + declarations + ">" + response + "</a:multistatus>";
    std::map<std::string, Property> out;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, body.data(), int(body.size()), nullptr, nullptr, XML_PARSE_NOERROR);
    const bool ns = ctxt->nsWellFormed;
    xmlFreeParserCtxt(ctxt);
    EXPECT_TRUE(doc && ns) << body;
    if (!doc) return out;
    for (xmlNodePtr ps = ChildNamed(xmlDocGetRootElement(doc), "response")->children; ps; ps = ps->next) {
        xmlChar* status = ps->type == XML_ELEMENT_NODE ? xmlNodeGetContent(ChildNamed(ps, "status")) : nullptr;
        // Spaces around the code keep it from matching inside a longer number. Propstats of
        // another status, such as properties not found, are passed over below.
        const bool ok = status && strstr(reinterpret_cast<const char*>(status), " 200 ");
        if (status) xmlFree(status);
        if (!ok) continue;
        for (xmlNodePtr p = ChildNamed(ps, "prop")->children; p; p = p->next) {
            if (p->type != XML_ELEMENT_NODE) continue;
            // (allprop writes getcontentlanguage twice: as the item's language and as stored)
            if (out.count(NameOf(p))) continue;
            // Creates the entry even when the property has no content, so a propname answer still
            // yields its names.
            Property& v = out[NameOf(p)];
            // Looks one level deep: a child element is noted by name and its own text left out.
            // "<Z:in>x</Z:in> tail" becomes "<{urn:z}in> tail".
            for (xmlNodePtr c = p->children; c; c = c->next) {
                if (c->type == XML_TEXT_NODE) v.value += reinterpret_cast<const char*>(c->content);
                if (c->type == XML_ELEMENT_NODE) v.value += "<" + NameOf(c) + ">";
            }
            // xmlNodeGetLang searches the ancestors too, so a language written on an enclosing
            // element counts. It returns a copy that must be freed, or null, which leaves lang
            // empty.
            if (xmlChar* lang = xmlNodeGetLang(p)) {
                v.lang = reinterpret_cast<const char*>(lang);
                xmlFree(lang);
            }
        }
    }
    xmlFreeDoc(doc);
    return out;
}

class DAVProppatchRead : public DAVOperationTest {};

TEST_F(DAVProppatchRead, StoredPropertiesComeBackInTheirNamespacesAndLanguages) {
    // One world serves all the sessions below; the session that stores ends with its block, so
    // what the later ones read can come only from the stored field.
    PatchWorld world;
    DAVSetStore(&world);
    {
        PatchSession s(&world);
        LogIn(s);
        StartRequest(s, "PROPPATCH", kPath);
        // Covers a language inherited and one overridden, namespaces that declare themselves on
        // the property, a name in no namespace, mixed content, and a DAV: property that is kept
        // like a client's own.
        const std::string body = Update(
            "<D:set xml:lang=\"de\"><D:prop><Z:a>Hallo</Z:a><Z:b xml:lang=\"fr\">Salut</Z:b>"
            "<X:a xmlns:X=\"urn:CASE\">upper</X:a><plain xmlns=\"\">none</plain><Z:v><Z:in>x</Z:in> tail</Z:v>"
            "<D:getcontentlanguage>de-CH</D:getcontentlanguage></D:prop></D:set>");
        s.hPostData = ZPNewHandle(uint32_t(body.size()));
        memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
        ZPUnlockHandle(s.hPostData);
        s.bodyReceived = 1;
        s.reqHeaders.Set("content-length", std::to_string(body.size()).c_str());
        s.curOp = opProppatch;
        s.RunFirstStep();
        s.DispatchEvent(12, 0, &s.item);
        ASSERT_EQ(Status(mem->Output()), 207) << mem->Output();
    }
    // "de" was given on the set element alone, so it must have moved onto each stored property to
    // come back. getcontentlanguage is expected with no language, though it was set in the same
    // list.
    const std::map<std::string, Property> want = {
        {"{urn:z}a", {"Hallo", "de"}},       {"{urn:z}b", {"Salut", "fr"}},
        {"{urn:CASE}a", {"upper", "de"}},    {"{}plain", {"none", "de"}},
        {"{urn:z}v", {"<{urn:z}in> tail", "de"}}, {"{DAV:}getcontentlanguage", {"de-CH", ""}},
    };
    // Once with everything asked for, once by name. The named request also differs in where
    // namespaces are declared: on the multistatus instead of within the response.
    struct Mode {
        const char* body;
        const char* declarations;  // what PROPFIND declares on the multistatus for a named request
    } modes[] = {
        {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", ""},
        {"<D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:prop><Z:a/><Z:b/><X:a xmlns:X=\"urn:CASE\"/>"
         "<plain xmlns=\"\"/><Z:v/><D:getcontentlanguage/></D:prop></D:propfind>",
         " xmlns:B=\"urn:z\" xmlns:C=\"urn:CASE\""},
    };
    for (const Mode& m : modes) {
        PatchSession s(&world);
        LogIn(s);
        StartRequest(s, "PROPFIND", kPath);
        HTTPDAVState* d = HTTPDAVStateOf(s);
        // Attached directly instead of being sent as a body, since the property writer is called
        // without running PROPFIND. The document must exist before namespaces can be registered
        // with it.
        d->requestXML.reset(new DAVRequestXML(m.body, strlen(m.body)));
        DAVXMLDocument* request = DAVRequestDocument(s);
        ASSERT_TRUE(request);
        // The named request's namespaces, registered as PROPFIND's start tag does.
        if (*m.declarations)
            for (const char* uri : {"urn:z", "urn:CASE"}) request->RegisterNamespace(uri, nullptr, 0, nullptr, 1);
        std::string out;
        ASSERT_EQ(WriteDAVProperties(s, &out, world.Entry(s, kFolderID, 0), kPath, false), 0);
        std::map<std::string, Property> got = Written(out, m.declarations);
        // Checks that the wanted ones are present and lets others pass, because allprop also
        // returns properties of the item itself.
        for (const auto& [name, p] : want) {
            // Must come before got[name], which would add an empty entry for a missing name and
            // hide the real reason for the failure.
            ASSERT_TRUE(got.count(name)) << name << " in " << out;
            EXPECT_EQ(got[name].value, p.value) << name << " in " << out;
            EXPECT_EQ(got[name].lang, p.lang) << name << " in " << out;
        }
    }
    // The names alone: every stored property of a client's namespace by its name.
    PatchSession s(&world);
    LogIn(s);
    StartRequest(s, "PROPFIND", kPath);
    const char* names = "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>";
    // No namespace is registered for this request and Written gets no declarations, so the
    // response has to declare the clients' namespaces itself.
    HTTPDAVStateOf(s)->requestXML.reset(new DAVRequestXML(names, strlen(names)));
    std::string out;
    ASSERT_EQ(WriteDAVProperties(s, &out, world.Entry(s, kFolderID, 0), kPath, false), 0);
    std::map<std::string, Property> got = Written(out, "");
    for (const char* name : {"{urn:z}a", "{urn:z}b", "{urn:CASE}a", "{}plain", "{urn:z}v", "{DAV:}getcontentlanguage"})
        EXPECT_TRUE(got.count(name)) << name << " in " << out;
    // The store is a local of this test, so it is taken out before it is destroyed.
    DAVSetStore(nullptr);
}

// ---- ACL ------------------------------------------------------------------------------------

class DAVAcl : public DAVOperationTest {};

// Runs ACL against a file, a folder, a missing name and a body that is not XML, and expects that
// nothing is stored and nothing is left open in any of them.
TEST_F(DAVAcl, IsRefusedWithAWellFormedNeedPrivileges) {
    const char* acl = "<D:acl xmlns:D=\"DAV:\"><D:ace><D:principal><D:all/></D:principal><D:grant><D:privilege>"
                      "<D:write/></D:privilege></D:grant></D:ace></D:acl>";
    // An empty body sends none, and the folder rows show that the refusal does not depend on one.
    // The file's href keeps the case of the request, A.TXT, not the name in the listing.
    const struct {
        const char* path;
        const char* body;
        int status;
        const char* href;  // of the refusal ("": none)
    } rows[] = {
        {"/Login/DAV/a.txt", acl, 403, "/Login/DAV/a.txt"},
        {"/Login/DAV/A.TXT", acl, 403, "/Login/DAV/A.TXT"},  // found in any case
        {"/Login/DAV/Sub/", "", 403, "/Login/DAV/Sub/"},
        {"/Login/DAV/Sub", "", 403, "/Login/DAV/Sub/"},  // a collection's href ends in "/"
        {"/Login/DAV/none", acl, 404, ""},
        {"/Login/DAV/a.txt", "not XML at all", 400, ""},
    };
    for (const auto& r : rows) {
        // A new world for each row keeps writes and the stack from mixing between requests.
        PatchWorld world;
        DAVSetStore(&world);
        PatchSession s(&world);
        LogIn(s);
        s.settings.enableWebDAVFeatures = 0x0B;
        StartRequest(s, "ACL", r.path);
        if (*r.body) {
            s.hPostData = ZPNewHandle(uint32_t(strlen(r.body)));
            memcpy(ZPLockHandle(s.hPostData), r.body, strlen(r.body));
            ZPUnlockHandle(s.hPostData);
            s.bodyReceived = 1;
            s.reqHeaders.Set("content-length", std::to_string(strlen(r.body)).c_str());
        }
        s.curOp = opAcl;
        s.RunFirstStep();
        // The missing name and the unreadable body may end the request in its first step, in which
        // case there is no listing to deliver.
        if (s.curOp != opDone) s.DispatchEvent(12, 0, &s.item);
        const std::string out = mem->Output();
        EXPECT_EQ(Status(out), r.status) << r.path << "\n" << out;
        EXPECT_EQ(s.curOp, opDone);
        EXPECT_TRUE(world.stack.empty());
        EXPECT_EQ(world.writes, 0);
        // Done before the continue below, so the rows without a refusal body also leave no pointer
        // to a world that is about to go.
        DAVSetStore(nullptr);
        if (!*r.href) continue;
        EXPECT_EQ(HeaderOf(out, "Content-Type").rfind("text/xml", 0), 0u) << out;
        const std::string body = Body(out);
        // The declaration has to be the very first bytes, since XML allows nothing before it.
        EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << body;
        xmlDocPtr doc = xmlReadMemory(body.data(), int(body.size()), nullptr, nullptr, XML_PARSE_NOERROR);
        ASSERT_TRUE(doc) << body;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        EXPECT_EQ(NameOf(root), "{DAV:}error");
        // ChildNamed passes null along, so the one assertion after this covers a missing
        // need-privileges as well as a missing resource.
        xmlNodePtr resource = ChildNamed(ChildNamed(root, "need-privileges"), "resource");
        ASSERT_TRUE(resource) << body;
        xmlChar* href = xmlNodeGetContent(ChildNamed(resource, "href"));
        EXPECT_STREQ(reinterpret_cast<const char*>(href), r.href) << body;
        xmlFree(href);
        xmlNodePtr privilege = ChildNamed(resource, "privilege");
        ASSERT_TRUE(privilege && ChildNamed(privilege, "write-acl")) << body;
        // The lookup before this ignored the namespace, so the full name is compared here: a
        // write-acl outside DAV: would mean nothing to a client.
        EXPECT_EQ(NameOf(ChildNamed(privilege, "write-acl")), "{DAV:}write-acl");
        xmlFreeDoc(doc);
    }
}

}  // namespace
