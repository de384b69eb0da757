// The type columns of list items: ObjType (0), SubType (1) and What (26) with their names and
// type tests.
#include <strings.h>

#include <algorithm>
#include <iterator>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/http_session.h"
#include "http/tags/icon_values.h"
#include "http/tags/tag_encode.h"
#include "http/tags/user_classes.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "item_columns.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"
#include "data/item_fields.h"
#include "data/object_types.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Printed;

// GetTypeColumn dispatches on these column numbers; a number outside the set makes it return
// false.
enum : int32_t {
    kKindObjType = 0, kKindSubType = 1, kKindNmAttrs1 = 21, kKindNmAttrs2 = 22, kKindUserClass = 23, kKindWhat = 26,
    kKindObjectList = 28
};

// Object types by number; the empty names have none.
const char* const kTypeNames[] = {
    "DESKTOP",  "CONFERENCE",     "FOLDER",       "CONFITEM",       "MESSAGE",        "TEXT",
    "FILE",     "DIRLIST",        "PROFILE",      "USERLIST",       "EXTERNALFOLDER", "ACL",
    "FORM",     "HISTORY",        "CHAT",         "CHATINVITE",     "SYSTEMMONITOR",  "FORMDOC",
    "BACKLINK", "HITLIST",        "MEMFORM",      "USER",           "DOCUMENT",       "WORKFORM",
    "MAILBOX",  "PRIVGROUPFOLDER", "GATEWAYFOLDER", "MAILLISTFOLDER", "DESKTOPFOLDER", "ARCHIVE",
    "MODELFOLDER", "PERMSTATIONERY", "TEMPSTATIONERY", "", "", "MGFILE", "REMOTEADMIN", "FIRMLINK",
};

// Container subtypes by number; entry 0 is the empty name.
const char* const kSubtypeNames[] = {
    "", "MAILBOX", "OFFLINECONFS", "DIRSYNC", "SITESYNC", "CONFERENCES", "GATEWAYS", "CONTACTS", "MODELFOLDER",
    "PRIVGROUPS", "MAILLIST", "USERDESKTOP", "INTERNETSERVICESCONFIG", "VOICESERVICESCONFIG", "RESOURCELIBRARY",
    "USERHOMEPAGE", "BOOKMARKS", "JAVAFOLDER", "SPAMFILTERS", "IVRFOLDER", "VOICEGREETINGS", "CALENDAR",
    "RESOURCECALENDAR", "LOCATIONCALENDAR", "VOLUMES", "MULTIVOLCONFERENCES", "MEMOSFOLDER", "CERTIFICATESFOLDER",
    "GROUPCALENDAR", "RULESFOLDER", "DIRECTORYSERVICESCONFIG", "ENTERPRISESERVICESCONFIG", "MYDOCUMENTS",
    "SHAREDDOCUMENTS", "APPPROFILESFOLDER", "APPCONTAINER", "ROSTERFOLDER", "APPSERVICES", "PRESENTATIONS", "TASKS",
    "FILES", "WORKGROUPS", "TRASHCAN", "CONTENTSERVICES", "IMAGES", "MUSIC", "SYNCDESKTOP", "", "", "APPLICATIONS",
    "BLOG", "PODCAST", "MGASSOURCE", "SITEHOMEPAGE", "", "", "IMFOLDER", "LIRARYSERVICESCONFIG", "WWWFOLDER",
    "ARCHIVEFOLDER", "SYNCMAILBOX", "MGASFORMS", "MGASMODULES", "MGASCONNECT", "MGASCONTROL", "MGASTABLE",
    "COMMUNITY", "DODEV", "FOLLOWINGDESKTOP", "USERAPPS", "WORKFLOWS", "MGXIMFOLDER", "MGXIMCOLLECTION",
};
// Guards reads of kSubtypeNames, since an item's subtype can lie past the end of the table.
constexpr int kSubtypeCount = int(sizeof kSubtypeNames / sizeof kSubtypeNames[0]);

// User classes: name, client id usable as an address, mailable, local.
struct UserClass {
    // The position in kUserClasses is the class number, so a new class goes at the end: inserting
    // one earlier would renumber those after it.
    const char* name;
    bool cid, mailable, local;
};
const UserClass kUserClasses[] = {
    {"ANY", false, false, false},        {"PERSON", true, true, true},        {"CONFERENCE", true, true, true},
    {"FAX", false, false, false},        {"GATEWAY", false, true, false},     {"TELECOM", true, true, true},
    {"DEADUSER", false, false, false},   {"MODEL", false, false, false},      {"REMOTE", true, true, false},
    {"SYSTEM", false, false, false},     {"ROUTE", true, true, false},        {"PRIVGROUP", true, false, false},
    {"MAILLIST", false, true, true},     {"MAILALIAS", false, true, false},   {"DBEXTENSION", false, false, false},
    {"PROCESS", false, false, false},    {"CONFGROUP", true, false, false},   {"CALENDAR", true, false, false},
    {"RESOURCE", true, false, false},    {"CALGROUP", true, false, false},    {"LOCATION", true, false, false},
    {"CLIENTID", true, false, false},    {"CONTACT", false, false, false},    {"CONTACTLIST", false, false, false},
};
constexpr int32_t kUserClassCount = int32_t(sizeof kUserClasses / sizeof kUserClasses[0]);
// Null for a number outside the table; the lookups at the end of the file turn that into an empty
// name or false.
const UserClass* ClassOf(int32_t c) { return c >= 0 && c < kUserClassCount ? &kUserClasses[c] : nullptr; }

// A named group of bits of a flag byte and its weight in the packed number.
struct FlagBits {
    // The word a template writes to ask for this group alone.
    const char* name;
    // The group is read as (flags >> shift) masked to width bits: MeetingState, with shift 2 and
    // width 2, gives 0 to 3.
    int shift, width;
    // What the group's lowest bit adds to the packed number. Within a table the weights overlap
    // neither one another nor the low byte that holds the class, so adding the groups up loses
    // nothing. The order may differ from the flag byte: Extended is bit 7 there but weighs 256,
    // the lowest.
    uint32_t weight;
};

// A localised name (list, entry) HTML-encoded into the result; def when the list lacks it.
const char* ResourceName(CICHTTP& s, int32_t list, int32_t entry, const char* def) {
    // The raw name needs its own buffer because the encoded text is written to the session's
    // result buffer. The returned pointer is that buffer, so a later write to it replaces the
    // name.
    char text[4096];
    s.GetResString(list, entry, text, sizeof text, 0, def);
    TagEncodeCut(TagResult(s), kTagResultSize, text, "GetMLItemData(resource name)");
    return TagResult(s);
}

// The index of the name that format is (any case) among names; -1 when none.
int NameIndex(const char* const* names, int count, const char* format) {
    // Empty names mark unused numbers and are skipped, so an empty format cannot match one of
    // these gaps. The first match wins.
    for (int i = 0; i < count; i++)
        if (names[i][0] && Is(format, names[i])) return i;
    return -1;
}

// Gives the object type as an icon, a localised name, a number, or a 1/0 answer to a test. A word
// that is neither a known test nor a type name prints -1, which a template can tell from a plain
// "no".
const char* ObjTypeColumn(CICHTTP& s, const MLItem* item, const char* format) {
    uint16_t t = item->ObjType;
    // A folder (2) listed inside an external folder (10) counts as external itself. The number,
    // the localised name and the type-name tests use this t: such an item prints 10 for NUMBER, 1
    // for EXTERNALFOLDER and 0 for FOLDER.
    if (t == 2 && s.GetObjectType(s.GetCurrentObjID()) == 10) t = 10;
    if (Begins(format, "ICON")) {
        char url[kTagURLSize];
        // The icon is still produced when no URL can be made, with an empty link in place of an
        // unfilled buffer.
        if (!MakeObjectURL(s, item, 1, false, url, sizeof url)) url[0] = 0;
        // Directory entries (flag 0x2) take the icon of type 0 whatever their ObjType holds. Icon
        // numbers start at 9260, so a file (6) uses 9266.
        const int32_t type = (item->itemFlags & 0x2) ? 0 : item->ObjType;
        return FormatIconValue(s, TagResult(s), kTagResultSize, 9260 + type, 0, 0, 0, 40, format + 4, url);
    }
    if (!format || Begins(format, "ESCAPED") || Is(format, "STRING")) {
        // Entries of this list start at 1, so type 0 reads entry 1. An empty result is replaced by
        // "-1" below.
        const char* out = ResourceName(s, 250, t + 1, "-1");
        if (!out[0]) out = Printed(s, "-1");
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLObjtype) %s = %s", format ? format : "STRING", out);
        return out;
    }
    // The Is... tests below work on the stored type, not on the adjusted t, so an external folder
    // shown as 10 is still tested as 2 by IsContainer.
    const uint16_t type = item->ObjType;
    int value = 0;
    const char* tested = format;
    // The test words come before the type names. IsDoc and IsFile split on IsSpecialDocument: a
    // special document answers 1 to IsFile and 0 to IsDoc. IsSearch holds for a hit list (19), for
    // a form document (17) with thread id 8000, and for an item that opens the current object
    // itself during operation 26; an OpenObjID of -1 does not count as a match there.
    if (Is(format, "NUMBER")) value = t;
    else if (Is(format, "IsMsg")) value = IsMessageType(type);
    else if (Is(format, "IsDoc")) value = IsDocumentType(type) && !IsSpecialDocument(item);
    else if (Is(format, "IsFile")) value = IsFileType(type) || IsSpecialDocument(item);
    else if (Is(format, "IsLeaf")) value = IsItemType(type);
    else if (Is(format, "IsContainer")) value = IsContainerType(type);
    else if (Is(format, "IsSearch"))
        value = type == 19 || (type == 17 && MLItem::GetThreadID(item) == 8000) ||
                (item->OpenObjID == s.GetCurrentObjID() && item->OpenObjID != -1 && s.curOp == 26);
    else {
        // With n the index of the named type, a match prints 1, another known type 0 and an
        // unknown word -1. For a message (4), MESSAGE gives 1 and FILE gives 0.
        int n = NameIndex(kTypeNames, int(sizeof kTypeNames / sizeof kTypeNames[0]), format);
        value = n < 0 ? -1 : n == t;
        tested = n < 0 ? "???" : kTypeNames[n];
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLObjtype) %s = %d", LogEscapeText(tested).c_str(), value);
    return Printed(s, "%d", value);
}

// SubType (1) and What (26).
const char* SubTypeColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    // The subtype is taken as a signed byte, so 0xFF becomes -1 and prints as such.
    const int sub = int8_t(item->SubType);
    const bool directory = (item->itemFlags & 0x2) != 0;
    const char* out;
    // Without a format the two columns part: SubType prints the bare number here, while What falls
    // through to the localised name below.
    if (!format && kind == kKindSubType) {
        out = Printed(s, "%d", sub);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSubtype)=%s", out);
    } else if (!format || Is(format, "RESSTR")) {
        // A missing format can only mean What at this point. That case and history items use list
        // 132, whose entries start at 1, hence sub + 1. Other items use list 260 with sub itself
        // as the entry, and subtype 0 has no name there. The default name is looked up before the
        // call, so the bound on sub is needed even when the list has the entry.
        if (!format || (!directory && item->ObjType == kObjTypeHistory)) out = ResourceName(s, 132, sub + 1, "");
        else if (!directory && sub > 0) out = ResourceName(s, 260, sub, sub < kSubtypeCount ? kSubtypeNames[sub] : "");
        else out = Printed(s, "%s", "");
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSubType) RESSTR=%s", LogEscapeText(out).c_str());
    } else if (Begins(format, "IsCal")) {
        out = Printed(s, "%d", IsCalendarContainer(item->ObjType, item->SubType) ? 1 : 0);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSubType) IsCal=%s", out);
    } else if (Begins(format, "IsWebPub")) {
        // The subtypes are USERHOMEPAGE, BLOG, PODCAST, SITEHOMEPAGE and WWWFOLDER in
        // kSubtypeNames. The container test comes first because the same number on another kind of
        // item does not mean a folder kind.
        bool web = IsContainerType(item->ObjType) && (sub == 15 || sub == 50 || sub == 51 || sub == 53 || sub == 58);
        out = Printed(s, "%d", web ? 1 : 0);
    } else if (Is(format, "MimeType")) {
        // The type is looked up from the item's name, cut to 255 bytes, and two numeric fields. A
        // nonzero return from the lookup leaves an empty result, so text left in the buffer is not
        // shown.
        std::string name = MLItemNameText(item);
        if (name.size() > 255) name.resize(255);
        char* text = TagResult(s);
        if (GetMIMETypeForFile(name.c_str(), uint32_t(MLItem::GetFieldLong(item, 8027)),
                               uint32_t(MLItem::GetFieldLong(item, 8028)), text, kTagResultSize - 1) != 0)
            text[0] = 0;
        out = text;
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSubType) MIMEType=%s", LogEscapeText(out).c_str());
    } else {
        // Format is not null here, as the branches above took that case. An empty format means
        // subtype 0, which NameIndex would not find because it skips empty names.
        int n = format[0] ? NameIndex(kSubtypeNames, kSubtypeCount, format) : 0;
        // A known name gives 1 or 0, AddressBook is another word for subtype 7, and an unknown
        // word gives the subtype number. With subtype 7, CONTACTS and AddressBook print 1, BLOG
        // prints 0 and NUMBER prints 7.
        int value = n >= 0 ? n == sub : Is(format, "AddressBook") ? sub == 7 : sub;
        out = Printed(s, "%d", value);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSubType) %s=%d",
                  LogEscapeText(n >= 0 ? kSubtypeNames[n] : "???").c_str(), value);
    }
    return out;
}

// UserClass (23): the entry's class tested against a name, else its localised name.
const char* UserClassColumn(CICHTTP& s, const MLItem* item, const char* format) {
    // The low byte alone is the class; the field also carries the flag bits that NameAttrsColumn
    // reads.
    const int32_t uc = item->userClass & 0xFF;
    if (format) {
        // An unknown name gives -1, which cannot equal a class of 0 to 255, so the answer is 0.
        int value = UserClassByName(format) == uc ? 1 : 0;
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLUCStr) Format=%s, Result=%d", LogEscapeText(format).c_str(), value);
        return Printed(s, "%d", value);
    }
    // Entry numbers are one above the class, and the table's own name stands in when the list has
    // none.
    const char* out = ResourceName(s, 130, uc + 1, UserClassName(uc));
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(MGUCStr)=%s", LogEscapeText(out).c_str());
    return out;
}

// ObjectList (28): the object types a session-monitor entry lists (field 26: a count, then one
// type byte each).
const char* ObjectListColumn(CICHTTP& s, const MLItem* item, const char* format) {
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldObjectList, nullptr, &length);
    // The count byte is held to the bytes that follow it: a field of 3 bytes claiming 5 types
    // yields 2. A missing or empty field yields 0, which also keeps length - 1 from wrapping.
    const uint32_t n = v && length > 0 ? std::min<uint32_t>(v[0], length - 1) : 0;
    const char* out;
    if (!format || Is(format, "LENGTH")) {
        out = Printed(s, "%u", n);
    } else {
        char* end = nullptr;
        // The format is an index, an optional dot and a form: "2.ALT" is the name of the third
        // type. With no digits the index is 0, so "ICON" alone shows the first.
        unsigned long i = strtoul(format, &end, 10);
        const uint8_t index = uint8_t(i);
        // An index past the list gives type 40, beyond the named types, so the reply is still well
        // formed: NUMBER prints 40 and the icon is 9300.
        const unsigned type = index < n ? v[1 + index] : 40;
        const char* rest = *end == '.' ? end + 1 : end;
        if (Begins(rest, "ALT")) out = ResourceName(s, 250, int32_t(type) + 1, "");
        else if (Is(rest, "NUMBER")) out = Printed(s, "%u", type);
        else out = FormatIconValue(s, TagResult(s), kTagResultSize, int32_t(9260 + type), 0, 0, 0, 40,
                                   Begins(rest, "ICON") ? rest + 4 : rest, nullptr);
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSessMonObjList) %s = %s", LogEscapeText(format ? format : "LENGTH").c_str(),
              LogEscapeText(out).c_str());
    return out;
}

// Name attributes of directory entries. NmAttrs1: the class byte, then Fat, LoggedOn,
// MeetingState (two bits), UseRemotes, Auto, Recipient, Extended. NmAttrs2: its second byte the
// class; the third LoggedOn, ChatCloak, HasChatExt, Alias and Match (four bits), highest first.
const FlagBits kAttrs1[] = {{"Extended", 7, 1, 256}, {"Recipient", 6, 1, 512}, {"Auto", 5, 1, 1024},
                            {"UseRemotes", 4, 1, 2048}, {"MeetingState", 2, 2, 4096}, {"LoggedOn", 1, 1, 16384},
                            {"Fat", 0, 1, 32768}};
// Match is four bits wide with weight 4096, so it fills bits 12 to 15 of the packed number.
const FlagBits kAttrs2[] = {{"LoggedOn", 7, 1, 256}, {"ChatCloak", 6, 1, 512}, {"HasChatExt", 5, 1, 1024},
                            {"Alias", 4, 1, 2048}, {"Match", 0, 4, 4096}};

// Both columns share this code: the kind picks the class byte, the flag byte and the table, and
// the format then asks for the class, one flag group or the whole packed number.
const char* NameAttrsColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    uint8_t b1[2], b2[4];
    // The bytes are copied in memory order, so the positions used below follow the layout of the
    // item in memory and not the numeric value of the fields.
    memcpy(b1, &item->userClass, 2);
    memcpy(b2, &item->status, 4);
    const bool first = kind == kKindNmAttrs1;
    const int32_t uc = first ? b1[0] : b2[1];
    const uint8_t flags = first ? b1[1] : b2[2];
    const char* log = first ? "FLAttrs1" : "FLAttrs2";
    const char* out = nullptr;
    if (Begins(format, "UserClass.")) {
        const char* rest = format + 10;
        // The LOCAL test below names classes 1, 2, 5 and 12, the ones kUserClasses marks local; a
        // change to that column needs the same change here.
        if (Is(rest, "STRING")) out = ResourceName(s, 130, uc + 1, UserClassName(uc));
        else if (Is(rest, "MAILABLE")) out = Printed(s, "%d", IsMailableUserClass(uc) ? 1 : 0);
        else if (Is(rest, "LOCAL")) out = Printed(s, "%d", uc == 1 || uc == 2 || uc == 5 || uc == 12 ? 1 : 0);
        else out = Printed(s, "%d", UserClassByName(rest) == uc ? 1 : 0);
    } else if (Is(format, "UserClass")) {
        out = Printed(s, "%d", uc);
    } else {
        const FlagBits* table = first ? kAttrs1 : kAttrs2;
        const size_t count = first ? std::size(kAttrs1) : std::size(kAttrs2);
        // The loop extracts the groups once for two uses: a matching name sets out, and the sum
        // serves when none matched. In NmAttrs1, class 1 with flags 0x03 packs to 1 + 16384 +
        // 32768 = 49153.
        uint32_t packed = uint32_t(uc);
        for (size_t i = 0; i < count; i++) {
            const uint32_t v = (flags >> table[i].shift) & ((1u << table[i].width) - 1);
            if (Is(format, table[i].name)) out = Printed(s, "%u", v);
            packed += v * table[i].weight;
        }
        if (!out) {
            out = Printed(s, "%u", packed);
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%s) Result=%s", log, out);
            return out;
        }
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%s) Format=%s, Result=%s", log, LogEscapeText(format).c_str(),
              LogEscapeText(out).c_str());
    return out;
}

}  // namespace

// Empty text, not null, for an unknown class, so callers can pass it straight on as a default
// name.
const char* UserClassName(int32_t c) { return ClassOf(c) ? ClassOf(c)->name : ""; }
// -1 for an unknown name; comparing it with a class number then simply fails.
int32_t UserClassByName(const char* name) {
    for (int32_t c = 0; c < kUserClassCount; c++)
        if (Is(name, kUserClasses[c].name)) return c;
    return -1;
}
// This and the two tests below answer false for a number outside the table.
bool IsCIDUserClass(int32_t c) { return ClassOf(c) && ClassOf(c)->cid; }
bool IsMailableUserClass(int32_t c) { return ClassOf(c) && ClassOf(c)->mailable; }
bool IsLocalUserClass(int32_t c) { return ClassOf(c) && ClassOf(c)->local; }

// On false *text is left as it was, so the caller must check the result before using it.
bool GetTypeColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format, const char** text) {
    if (kind == kKindObjType) *text = ObjTypeColumn(s, item, format);
    else if (kind == kKindUserClass) *text = UserClassColumn(s, item, format);
    else if (kind == kKindNmAttrs1 || kind == kKindNmAttrs2) *text = NameAttrsColumn(s, item, kind, format);
    else if (kind == kKindObjectList) *text = ObjectListColumn(s, item, format);
    else if (kind == kKindSubType || kind == kKindWhat) *text = SubTypeColumn(s, item, kind, format);
    else return false;
    return true;
}
