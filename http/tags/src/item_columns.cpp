// The state, id, type and date columns of list items, and the listing summary behind the two
// columns that look past their own row (Date LASTPOST, NUMITEMSINTHREAD).
#include "item_columns.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/row_map.h"
#include "inetcli/inet_object.h"
#include "http/http_session.h"
#include "http/tags/icon_values.h"
#include "http/tags/listing_summary.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"
#include "data/object_types.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Printed;

enum : int32_t {
    kKindGroup = -3, kKindObjType = 0, kKindSubType = 1, kKindDate = 2, kKindStatus = 3, kKindFlag = 9,
    kKindAttach = 10, kKindThreadID = 11, kKindMessageID = 12, kKindSysID = 13, kKindExpiry = 16,
    kKindOptions = 17, kKindEndTime = 18, kKindSelect = 24, kKindFormID = 25, kKindApprove = 30
};

const char* Shown(const char* format, const char* none) { return format ? format : none; }

// A named bit of a flag word: its name, the bit's shift and its width.
struct FlagBit {
    const char* name;
    int shift, width;
};

// The status word (first byte high, as the core server sends it) and the extended status (field
// 51, four bytes big-endian).
const FlagBit kStatusBits[] = {
    {"UnRead", 15, 1},    {"Urgent", 14, 1},     {"Sent", 13, 1},        {"Deleted", 12, 1},
    {"Outgoing", 11, 1},  {"Protected", 10, 1},  {"Unapproved", 9, 1},   {"Moved", 8, 1},
    {"AutoOpen", 7, 1},   {"Addressed", 6, 1},   {"Attachments", 5, 1},  {"Subscribed", 4, 1},
    {"Replicated", 3, 1}, {"Partial", 2, 1},     {"URLDoc", 1, 1},       {"Voice", 0, 1},
};
const FlagBit kExtendedBits[] = {
    {"FromPRA", 31, 1},       {"CanUndelete", 30, 1}, {"CompleteHeader", 29, 1}, {"ReadOnly", 28, 1},
    {"PermStationery", 27, 1}, {"ItemIsNew", 26, 1},  {"Fixed", 25, 1},          {"OFromPRA", 24, 1},
    {"View", 20, 4},          {"BackVersion", 19, 1},
};
// The options word (field 37, two bytes big-endian).
const FlagBit kOptionBits[] = {
    {"ReadReceipt", 8, 1},      {"DeliveryReceipt", 9, 1}, {"Sensitivity", 10, 3},   {"Priority", 13, 3},
    {"MachineGenerated", 2, 1}, {"ReturnContent", 3, 1},   {"SuppressNDN", 4, 1},    {"RemoteOnlyReceipt", 5, 1},
    {"VerboseReceipt", 6, 1},   {"RouteReceipt", 7, 1},
};

template <size_t N>
const FlagBit* FindBit(const FlagBit (&bits)[N], const char* name) {
    for (const FlagBit& b : bits)
        if (Is(name, b.name)) return &b;
    return nullptr;
}
uint32_t BitValue(uint32_t word, const FlagBit& b) { return (word >> b.shift) & ((1u << b.width) - 1); }

uint32_t StatusNumber(const MLItem* item) {
    // The item's status flags: their low byte is the word's first byte.
    uint32_t flags = MLItem::GetStatus(item);
    return (flags & 0xFF) << 8 | flags >> 8;
}
uint32_t ExtendedStatus(const MLItem* item) {
    uint8_t b[4];
    MLItem::GetRecurFlags(item, b);
    return ZPGetBE32(b);
}
bool HasStatus(const MLItem* item, const char* name) { return BitValue(StatusNumber(item), *FindBit(kStatusBits, name)); }

// A field's bytes as a big-endian number of width bytes (0 when absent or shorter).
uint32_t FieldNumber(const MLItem* item, uint16_t id, size_t width) {
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, id, nullptr, &length);
    if (!v || length < width) return 0;
    uint32_t n = 0;
    for (size_t i = 0; i < width; i++) n = n << 8 | v[i];
    return n;
}

// Whether the core server finds another item in the given direction: "1", "0" when there is
// none (1062), "-1" when it could not tell.
const char* Navigation(CICHTTP& s, const MLItem* item, int16_t kind, int32_t pane) {
    int32_t index = MLItem::GetMGPIndex(item);
    ZPErr err = s.GetNextPrevIndex(item->ObjID, &index, kind, pane, -1);
    return Printed(s, "%s", err == 0 ? "1" : err == 1062 ? "0" : "-1");
}

// Whether the thread of an item has a next (towards the top of the view) or previous item: the
// answers for the whole listing are asked once a request, so that a page of n rows walks the
// views once rather than once a row.
const char* ThreadNavigation(CICHTTP& s, const MLItem* item, bool next) {
    HTTPThreadNeighbours& n = TagListingSummary(s).neighbours;
    CInetObject* o = s.GetInetObject(item->ObjID);
    CRecordDataStore* store = o ? o->ListingStore() : nullptr;
    const int32_t rows = store ? store->RowCount() : -1;
    const int32_t mapRows = o && o->RowMap ? o->RowMap->RowCount() : -1;
    const int32_t map2Rows = o && o->RowMap2 ? o->RowMap2->RowCount() : -1;
    if (n.objID != item->ObjID || n.request != s.requestStart || n.rows != rows || n.mapRows != mapRows ||
        n.map2Rows != map2Rows) {
        std::vector<ZPErr> nextCodes, prevCodes;
        n.status = s.GetThreadNeighbours(item->ObjID, &nextCodes, &prevCodes);
        n.next.assign(nextCodes.begin(), nextCodes.end());
        n.prev.assign(prevCodes.begin(), prevCodes.end());
        n.objID = item->ObjID;
        n.request = s.requestStart;
        n.rows = rows;
        n.mapRows = mapRows;
        n.map2Rows = map2Rows;
    }
    const int32_t index = MLItem::GetMGPIndex(item);
    const std::vector<int32_t>& codes = next ? n.next : n.prev;
    const int32_t err = n.status ? n.status : index >= 0 && size_t(index) < codes.size() ? codes[size_t(index)] : 1081;
    return Printed(s, "%s", err == 0 ? "1" : err == 1062 ? "0" : "-1");
}

// Whether unread items are to be looked for around a row: not in a list of folders, nor on the
// pages that edit a resume.
bool UnreadNavigable(CICHTTP& s) {
    if (!IsItemType(s.GetObjectType(s.GetCurrentObjID()))) return false;
    std::string path = s.curHTTPPath;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const char* last = path.c_str() + (path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return !(Is(last, "__Resume") || (s.settings.urlSpaceVersion == 1 && (Is(last, "Resume") || Is(last, "EditResume"))));
}

const char* StatusColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const uint32_t number = StatusNumber(item), extended = ExtendedStatus(item);
    if (const FlagBit* b = FindBit(kStatusBits, format)) {
        uint32_t v = BitValue(number, *b);
        if (Is(format, "Protected") && (s.siteReadOnly || !s.isUserLogin)) v = 1;
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLStatus) %s = %u", b->name, v);
        return Printed(s, "%u", v);
    }
    if (const FlagBit* b = FindBit(kExtendedBits, format)) {
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLStatus) %s = %u", b->name, BitValue(extended, *b));
        return Printed(s, "%u", BitValue(extended, *b));
    }
    const char* out;
    if (Begins(format, "EXTENDED")) {
        const char* rest = format + 8;
        while (*rest == ' ') rest++;
        out = Printed(s, Is(rest, "HEX") ? "%x" : "%u", extended);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLStatus) Extended=%s", out);
    } else if (Is(format, "IsStationery")) {
        out = Printed(s, "%u", unsigned(IsStationery(item)));
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLStatus) IsStationery=%s", out);
    } else {
        out = Printed(s, Is(format, "HEX") ? "%x" : "%u", number);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLStatus)=%s", out);
    }
    return out;
}

// The flag marker of a message row: its icon number and the label's entry of list 7523.
int32_t FlagIcon(const MLItem* item, int32_t* label, const char** fallback) {
    *label = 0;
    *fallback = "";
    if (HasStatus(item, "Deleted")) return *label = 1, *fallback = "Deleted", -7015;
    if (HasStatus(item, "Outgoing") && !HasStatus(item, "Sent")) return *label = 2, *fallback = "Unsent", -7017;
    if (HasStatus(item, "UnRead")) {
        if (item->ObjType == kObjTypeChat) return *label = 4, *fallback = "Active Chat", -7019;
        return *label = 3, *fallback = "Unread", -7016;
    }
    return 0;
}

// An icon of the tags' own markers (no image field, no size, no kind) in the result.
const char* MarkerIcon(CICHTTP& s, int32_t icon, const char* format, const char* link = nullptr) {
    return FormatIconValue(s, TagResult(s), kTagResultSize, icon, 0, 0, 0, 40, format, link);
}

const char* FlagColumn(CICHTTP& s, const MLItem* item, const char* format) {
    int32_t label = 0;
    const char* fallback = "";
    int32_t icon = FlagIcon(item, &label, &fallback);
    const char* out;
    if (!format) {
        out = Printed(s, "%d", int(icon));
    } else if (Is(format, "HASNEXTUNREAD") || Is(format, "HASPREVUNREAD") || Is(format, "HASMOREUNREAD")) {
        out = !UnreadNavigable(s) ? Printed(s, "0")
                                  : Navigation(s, item, Is(format, "HASPREVUNREAD") ? 4 : 3,
                                               Is(format, "HASMOREUNREAD") ? 1 : 0);
    } else if (Is(format, "NumUnread")) {
        out = IsContainerType(item->ObjType) ? Printed(s, "%d", int(item->unreadCount))
                                              : Printed(s, "%u", unsigned(HasStatus(item, "UnRead")));
    } else if (Is(format, "WIDTH") || Is(format, "HEIGHT")) {
        out = icon ? MarkerIcon(s, icon, format) : Printed(s, "0");
    } else if (Is(format, "PATH") || Is(format, "ALT") || Is(format, "HTML")) {
        char text[4096];
        text[0] = 0;
        if (label) s.GetResString(7523, label, text, sizeof text, 0, fallback);
        const std::string alt = TagEncodeText(text, 1024);
        char path[kTagURLSize];
        if (icon) {
            const std::string prefix = s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string();
            snprintf(path, sizeof path, "%s/Icons/%d", prefix.c_str(), int(icon));
        } else {
            snprintf(path, sizeof path, "/Icons/b$fflgoffs");
        }
        const std::string url = TagEncodeText(path, sizeof path);
        std::string html;
        if (Is(format, "PATH")) html = url;
        else if (Is(format, "ALT")) html = alt;
        else html = "<img src=\"" + url + "\" alt=\"" + alt + "\" border=\"0\"/>";
        TagCopyCutHTML(TagResult(s), kTagResultSize, html, "GetMLItemData(Flag)");
        out = TagResult(s);
    } else {
        out = Printed(s, "%d", int(icon));
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLFlag) %s = %s", LogEscapeText(Shown(format, "ICON")).c_str(),
              LogEscapeText(out).c_str());
    return out;
}

const char* AttachColumn(CICHTTP& s, const MLItem* item, const char* format) {
    int32_t icon = HasStatus(item, "Attachments") ? (HasStatus(item, "Voice") ? -1054 : -7021) : 0;
    const char* out;
    if (Is(format, "WIDTH") || Is(format, "HEIGHT") || Is(format, "PATH"))
        out = icon ? MarkerIcon(s, icon, format) : Printed(s, "0");
    else
        out = Printed(s, "%d", int(icon));
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLAttach) %s = %s", LogEscapeText(Shown(format, "ICON")).c_str(),
              LogEscapeText(out).c_str());
    return out;
}

// ThreadID (11) and MessageID (12): the pair, one half, a count of the thread, or a URL element.
const char* IdColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    const bool thread = kind == kKindThreadID;
    const uint32_t high = thread ? MLItem::GetThreadIDHigh(item) : MLItem::GetMessageIDHigh(item);
    const uint32_t low = thread ? MLItem::GetThreadID(item) : MLItem::GetMessageID(item);
    const char* out;
    if (Is(format, "HASNEXT") || Is(format, "HASPREV")) {
        const bool next = Is(format, "HASNEXT");
        out = thread ? ThreadNavigation(s, item, next) : Navigation(s, item, next ? 1 : 2, -1);
    } else if (Is(format, "NUMITEMSINTHREAD")) {
        int16_t objID = s.GetCurrentObjID();
        CRecordDataStore* listing = s.GetObjectListData(objID);
        if (!listing) {
            out = Printed(s, "1");
        } else {
            HTTPListingSummary& summary = TagListingSummary(s);
            summary.Update(listing, s.requestStart);
            out = Printed(s, "%u", summary.ThreadCount(high, low));
        }
    } else if (Is(format, "URL")) {
        bool local = high == CacheLocalServerID(s);
        if (thread) out = local ? Printed(s, "T-S%08X", low) : Printed(s, "T-%08X-%08X", high, low);
        else out = local ? Printed(s, "S%08X", low) : Printed(s, "%08X-%08X", low, high);
    } else {
        const char* rest = format ? format : "";
        int half = 0;  // 0 both, 1 the low half, 2 the high half
        if (Begins(rest, "MsgID")) half = 1, rest += 5;
        else if (Begins(rest, "SiteID")) half = 2, rest += 6;
        if (half && *rest == '.') rest++;
        const uint32_t one = half == 1 ? low : high;
        if (Is(rest, "HEX")) {
            if (half) out = Printed(s, "%08X", one);
            else out = thread ? Printed(s, "%08X-%08X", high, low) : Printed(s, "%08X-%08X", low, high);
        } else if (Is(rest, "NUMBER")) {
            out = half ? Printed(s, "%X", one) : Printed(s, "%X%X", low, high);
        } else {
            out = half ? Printed(s, "%u", one) : Printed(s, "[%d:%d]", int32_t(high), int32_t(low));
        }
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%s) %s %s", thread ? "FLThreadID" : "FLMessageID",
              LogEscapeText(Shown(format, "PAIR")).c_str(), out);
    return out;
}

// Group (-3): the row's place in a threaded listing (field 35: state, indentation); STATEICON
// the icon that expands or collapses the row's thread, linked to the request that does it.
const char* GroupColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const uint32_t value = FieldNumber(item, 35, 4);
    const char* out;
    if (Is(format, "STATE")) {
        out = Printed(s, "%u", value & 0xFFFF);
    } else if (Begins(format, "STATEICON")) {
        const uint32_t state = value & 0xFFFF;
        const int32_t icon = state == 2 ? 15032 : state == 1 ? 15030 : 0;
        std::string link;
        if (icon) {
            char url[kTagURLSize];
            if (!MakeObjectURL(s, item, 0, false, url, sizeof url)) url[0] = 0;
            link = std::string("?") + (state == 2 ? "Collapse" : "Expand") + "=" + url;
        }
        out = MarkerIcon(s, icon, format + 9, icon ? link.c_str() : nullptr);
    } else if (Is(format, "INDENT")) {
        out = Printed(s, "%u", value >> 16);
    } else {
        out = Printed(s, "%u", value);
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(ThreadState) %s = %s", LogEscapeText(Shown(format, "")).c_str(),
              LogEscapeText(out).c_str());
    return out;
}

const char* OptionsColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const uint32_t options = FieldNumber(item, 37, 2);
    if (const FlagBit* b = FindBit(kOptionBits, format)) {
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLOptions) %s = %u", b->name, BitValue(options, *b));
        return Printed(s, "%u", BitValue(options, *b));
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLOptions) = %u", options);
    return Printed(s, "%u", options);
}

// The end of a calendar entry: start (field 1001) plus duration (1002), the largest date when the
// sum wraps; a bare duration without a start is no date.
uint32_t EndTime(const MLItem* item) {
    const uint32_t start = uint32_t(MLItem::GetFieldLong(item, 1001)), duration = uint32_t(MLItem::GetFieldLong(item, 1002));
    uint32_t end = start + duration;
    if (end < start) end = 0xFFFFFFFFu;
    if (start == 0 && end < 315576000u) end = 0;
    return end;
}

// The date columns: the modification date (the listing's latest with LASTPOST), the expiry date
// and the calculated end.
const char* DateColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    uint32_t date = 0;
    const char* log = "FLModDate";
    if (kind == kKindDate) {
        date = ZPGetBE32(item->typeBlock + 2);
        if (Begins(format, "LASTPOST")) {
            format += 8;
            if (*format == '.') format++;
            if (!*format) format = nullptr;
            HTTPListingSummary& summary = TagListingSummary(s);
            summary.Update(s.GetObjectListData(s.GetCurrentObjID()), s.requestStart);
            date = summary.lastPost;
        }
    } else if (kind == kKindExpiry) {
        date = uint32_t(MLItem::GetFieldLong(item, 46));
        log = "FLExpiry";
    } else {
        date = EndTime(item);
        log = "FLCalcdEndtime";
    }
    if (date == 0) return Printed(s, "0");
    const char* out = RenderItemDate(s, date, format, true);
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%s) Format=%s, Result=%s", log, LogEscapeText(Shown(format, "")).c_str(),
              LogEscapeText(out).c_str());
    return out;
}

}  // namespace

void HTTPListingSummary::Update(CRecordDataStore* listing, int64_t requestID) {
    if (listing != store || requestID != request) {
        store = listing;
        request = requestID;
        rows = 0;
        lastPost = 0;
        threads.clear();
    }
    if (!listing) return;
    for (int32_t count = listing->RowCount(); rows < count; rows++) {
        const MLItem* it = listing->GetItem(rows);
        if (!it) continue;
        uint32_t date = ZPGetBE32(it->typeBlock + 2);
        if (date > lastPost) lastPost = date;
        threads[uint64_t(MLItem::GetThreadIDHigh(it)) << 32 | MLItem::GetThreadID(it)]++;
    }
}

uint32_t HTTPListingSummary::ThreadCount(uint32_t high, uint32_t low) const {
    auto it = threads.find(uint64_t(high) << 32 | low);
    return it == threads.end() ? 0 : it->second;
}

bool GetStateColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format, const char** text) {
    switch (kind) {
        case kKindStatus: *text = StatusColumn(s, item, format); return true;
        case kKindFlag: *text = FlagColumn(s, item, format); return true;
        case kKindAttach: *text = AttachColumn(s, item, format); return true;
        case kKindThreadID:
        case kKindMessageID: *text = IdColumn(s, item, kind, format); return true;
        case kKindGroup: *text = GroupColumn(s, item, format); return true;
        case kKindOptions: *text = OptionsColumn(s, item, format); return true;
        case kKindApprove:
            *text = MarkerIcon(s, HasStatus(item, "Unapproved") ? 2037 : 2039, format);
            return true;
        case kKindSelect:
            *text = Printed(s, "%d", (item->itemFlags & 0x100) ? 1 : 0);
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLCheckMark)=%s", *text);
            return true;
        case kKindSysID:
            *text = Printed(s, Is(format, "HEX") ? "%08X" : "%d", MLItem::GetFieldLong(item, 40));
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSysID) %s %s", LogEscapeText(Shown(format, "NUMBER")).c_str(),
                      *text);
            return true;
        case kKindFormID: {
            // With ACTUAL the form of the open object's information first.
            const tItemInfo* info = Is(format, "ACTUAL") ? s.GetItemInfo(s.GetCurrentObjID()) : nullptr;
            uint32_t form = info && info->formID ? info->formID : item->FormID;
            if (!form) form = uint32_t(MLItem::GetFieldLong(item, 8121));
            *text = Printed(s, "%d", int(form));
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLFormID) %s = %s",
                      LogEscapeText(Shown(format, "CURRENT")).c_str(), *text);
            return true;
        }
        case kKindDate:
        case kKindExpiry:
        case kKindEndTime: *text = DateColumn(s, item, kind, format); return true;
        case 1002:
        case 1005: {
            // The calendar forms' own fields: the name their choice list gives, else a duration.
            if (!s.IsCalendarOpen(true) && !IsCalendarFormID(item->FormID)) return false;
            const uint32_t v = uint32_t(MLItem::GetFieldLong(item, uint16_t(kind)));
            if (Is(format, "NUMBER")) {
                *text = Printed(s, "%u", v);
            } else if (Is(format, "EXISTS")) {
                *text = Printed(s, "%d", MLItem::FindField(item, uint16_t(kind), nullptr, nullptr) ? 1 : 0);
            } else {
                char list[4096];
                s.GetResStringN(item->FormID, kind, 10, list, sizeof list, 0, "", 0);
                char* out = TagResult(s);
                if (!FindListName(int32_t(v), list, 0, out, kTagResultSize)) s.GetResDurationText(v, out, kTagResultSize, 15, 0);
                *text = out;
            }
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%d) Format='%s', Result='%s'", int(kind),
                      LogEscapeText(format ? format : "").c_str(), LogEscapeText(*text).c_str());
            return true;
        }
        default: return false;
    }
}
