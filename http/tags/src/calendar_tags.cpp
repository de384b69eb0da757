// CALENDAR-ITEM, CALENDAR-ITEM-COUNT and CALENDAR-ITEM-URI: the entries that a meeting sorter laid
// out for a calendar page, found by their place on the page, and printed datum by datum.
#include "http/tags/tag_calendar.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "inetcli/field_value.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

constexpr int32_t kKindTitle = 14;

// A number at the start of text (decimal, optional sign); *end after it. Values beyond 32 bits
// become -1, which names no place.
int32_t LeadingNumber(const char* text, const char** end) {
    errno = 0;
    char* e = nullptr;
    long long v = strtoll(text, &e, 10);
    if (end) *end = e;
    if (e == text) return 0;
    if (errno || v < INT32_MIN || v > INT32_MAX) return -1;
    return int32_t(v);
}

// The field id of day d of the view; 0 (a field no place uses) for a day outside the view.
int16_t DayField(int32_t day) {
    return day >= 0 && day < kCalendarViewDays ? int16_t(kCalendarDayFieldBase + day) : int16_t(0);
}

struct Place {
    int16_t field = kCalendarTodayField;
    int32_t n = 0;
    const CMeetingSorter* sorter = nullptr;
};

// "n" (the today list) or "d.n" (day d of the calendar view).
Place ReadPlace(CICHTTP& s, const char* text) {
    Place p;
    const char* end = nullptr;
    p.n = LeadingNumber(text, &end);
    p.sorter = s.todaySorter.get();
    if (const char* dot = strchr(text, '.')) {
        p.field = DayField(p.n);
        p.n = LeadingNumber(dot + 1, nullptr);
        p.sorter = s.Sorter();
    }
    return p;
}

struct Found {
    const tMeeting* entry = nullptr;
    MLItem* item = nullptr;
};

// The sorted entry at a place and its list item; nothing when either is missing.
Found FindEntry(CICHTTP& s, const Place& p) {
    Found f;
    if (!p.sorter || p.field == 0 || p.n < 0 || p.sorter->Count() == 0) return f;
    const FieldValue* v = FindFieldValue(&s.calendarFields, p.field, p.n);
    if (!v) return f;
    int32_t position = GetFieldValueNumber(v, true);
    if (position < 0 || position >= p.sorter->Count()) return f;
    const tMeeting& m = p.sorter->Meeting(position);
    MLItem* item = s.GetObjectListItem(m.objID, m.index);
    if (!item) return f;
    f.entry = &m;
    f.item = item;
    return f;
}

const char* DateText(CICHTTP& s, uint32_t date, const char* format) {
    char pattern[256];
    const char* f = FormatTagValue(s, date, format ? format : "", pattern, sizeof pattern, 0);
    char* out = TagResult(s);
    out[0] = 0;
    HTTPMakeDate(s, date, out, kTagResultSize, uint32_t(s.GetSysProfileNumber(7008)), f);
    return out;
}

// A duration: the name the value has in the choice list of resource id (index 10), else written
// out in weeks, days, hours, minutes and seconds.
const char* DurationText(CICHTTP& s, uint32_t seconds, int32_t id) {
    const uint16_t page = TagPageCodePage(s);
    char list[4096];
    s.GetResStringN(161, id, 10, list, sizeof list, page, "", 0);
    char* out = TagResult(s);
    out[0] = 0;
    if (list[0] && FindListName(int32_t(seconds), list, 0, out, kTagResultSize)) return out;
    s.GetResDurationText(seconds, out, kTagResultSize, 31, page);
    return out;
}

// "1" when value is the position of format among the words, "0" when format is another of the
// words; false when format is none of them.
bool WordTest(const char* format, const char* const* words, size_t count, int32_t value, const char** out) {
    for (size_t i = 0; i < count; i++)
        if (Is(format, words[i])) {
            *out = value == int32_t(i) ? "1" : "0";
            return true;
        }
    return false;
}

// A datum of the entry's list item. The title column reads the subject first for items that are
// not containers: the item's flag says so while the provider runs, and is put back after.
const char* ItemData(CICHTTP& s, MLItem* item, int32_t kind, const char* format) {
    const uint32_t saved = item->itemFlags;
    if (IsContainerType(item->ObjType)) item->itemFlags &= ~0x10u;
    else item->itemFlags |= 0x10u;
    const char* text = GetMLItemData(s, item, kind, format);
    item->itemFlags = saved;
    return text;
}

std::string CountedText(const uint8_t* counted) { return std::string(reinterpret_cast<const char*>(counted + 1), counted[0]); }

std::string FieldString(const MLItem* item, uint16_t id) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, id, &kind, &length);
    if (!v || length == 0) return std::string();
    if (v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v) + 1, length - 1);
    return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
}

// The subject of a task or event (a container's name), marked: struck through when completed,
// bold when flagged, red when overdue.
const char* DecoratedSubject(CICHTTP& s, const tMeeting& m, const MLItem* item) {
    const bool container = IsContainerType(item->ObjType);
    std::string name = MLItemNameText(item), subject = FieldString(item, 9);
    std::string text = container ? name : subject;
    if (text.empty()) text = container ? subject : name;
    char* out = TagResult(s);
    out[0] = 0;
    if (text.empty()) return out;
    const bool struck = MLItem::GetFieldLong(item, 1012) == 1;
    const bool bold = (MLItem::GetStatus(item) & 0x40) != 0;
    const bool red = m.overdue != 0;
    std::string html;
    if (struck) html += "<s>";
    if (bold) html += "<b>";
    if (red) html += "<font color=\"#FF0000\">";
    html += TagEncodeText(FieldTextToPage(text, kCPUTF8, TagPageCodePage(s)), 4095);
    if (red) html += "</font>";
    if (bold) html += "</b>";
    if (struck) html += "</s>";
    TagCopyCutHTML(out, kTagResultSize, html, "X-MG-CALENDAR-ITEM");
    return out;
}

const char* const kBusyWords[] = {"BUSY", "TENTATIVE", "OUTOFOFFICE"};
const char* const kStatusWords[] = {"NOTSTARTED", "COMPLETED", "INPROGRESS", "WAITING", "DEFERRED"};
const char* const kReminderWords[] = {"NONE", "OWNER", "PARTICIPANTS"};
const char* const kRepeatWords[] = {"NONE",     "DAILY",    "WEEKLY",    "MONTHLY",  "YEARLY",          "WEEKDAYS",
                                    "WEEKENDS", "BIWEEKLY", "BIMONTHLY", "QUARTERLY", "MONTHSAMEWEEKDAY"};

// A localised text of list list, item n, in the page's code page and encoded for it.
const char* ListText(CICHTTP& s, int32_t list, int32_t n) {
    char* out = TagResult(s);
    s.GetResString(list, n, out, kTagResultSize, TagPageCodePage(s), "");
    return out;
}

// The datum keyword of one entry. format is the copy of the third argument without its quotes,
// rawFormat the argument as given (null: none).
const char* EntryDatum(CICHTTP& s, const char* keyword, const char* format, const char* rawFormat, const tMeeting& m,
                       MLItem* item) {
    constexpr size_t kN = sizeof(const char*);
    const char* word = nullptr;
    if (Is(keyword, "START")) return DateText(s, m.start, format);
    if (Is(keyword, "END")) return DateText(s, m.start + m.duration, format);
    if (Is(keyword, "REPEATSTART")) return DateText(s, m.occurrenceStart, format);
    if (Is(keyword, "DURATION")) {
        const uint32_t d = m.foreign ? 0 : m.duration;
        return Is(format, "NUMBER") ? Printed(s, "%u", d) : DurationText(s, d, 1002);
    }
    if (Begins(keyword, "BUSY")) {
        if (Is(format, "FREE")) return m.busy == 10 ? "1" : "0";
        if (WordTest(format, kBusyWords, sizeof kBusyWords / kN, m.busy, &word)) return word;
        return Printed(s, "%d", int(m.busy));
    }
    if (Is(keyword, "CONFLICT")) return Printed(s, "%d", int(m.conflict));
    if (Is(keyword, "CONTINUED")) return Printed(s, "%d", int(int8_t(m.continued)));
    if (Is(keyword, "OVERDUE")) return Printed(s, "%d", int(int8_t(m.overdue)));
    if (Is(keyword, "TODO")) return Printed(s, "%d", int(int8_t(m.toDo)));
    if (Is(keyword, "FOREIGN")) return Printed(s, "%d", int(int8_t(m.foreign)));
    if (Is(keyword, "ALLDAYEVENT")) return Printed(s, "%d", int(int8_t(m.allDay)));
    if (Is(keyword, "COLSPAN")) return Printed(s, "%u", unsigned(m.columnSpan));
    if (Is(keyword, "COLSTART")) return Printed(s, "%u", unsigned(m.columnStart));
    if (Is(keyword, "COLOR")) {
        uint32_t k = m.colour ? m.colour : uint32_t(MLItem::GetFieldLong(item, 1003));
        return Printed(s, "#%06x", k ? k >> 8 : 0xFFFFFFu);
    }
    if (Is(keyword, "STATUS")) {
        const int32_t st = MLItem::GetFieldLong(item, 1012);
        if (WordTest(format, kStatusWords, sizeof kStatusWords / kN, st, &word)) return word;
        if (Is(format, "STRING")) return ListText(s, 218, st + 1);
        return Printed(s, "%d", int(st));
    }
    if (Is(keyword, "REMINDER")) {
        const int32_t r = MLItem::GetFieldLong(item, 1008);
        if (WordTest(format, kReminderWords, sizeof kReminderWords / kN, r, &word)) return word;
        if (Is(format, "STRING")) {
            char* out = TagResult(s);
            s.GetResStringN(161, 1200 + r, 9, out, kTagResultSize, TagPageCodePage(s), "", 0);
            return out;
        }
        const int32_t lead = MLItem::GetFieldLong(item, 1005);
        if (Is(format, "SECONDS")) return Printed(s, "%d", int(lead));
        if (Is(format, "DURATION")) return DurationText(s, uint32_t(lead), 1005);
        return Printed(s, "%d", int(r));
    }
    if (Is(keyword, "REPEATTYPE")) {
        const int32_t t = MLItem::GetFieldLong(item, 1007);
        if (WordTest(format, kRepeatWords, sizeof kRepeatWords / kN, t, &word)) return word;
        if (Is(format, "STRING")) return ListText(s, 216, t + 1);
        return Printed(s, "%d", int(t));
    }
    if (Is(keyword, "SUBJECT"))
        return Is(format, "HTML") ? ItemData(s, item, kKindTitle, rawFormat) : DecoratedSubject(s, m, item);
    if (Is(keyword, "INHERITED")) return m.objID != s.GetCurrentObjID() ? "1" : "0";
    if (Begins(keyword, "DATA[") || Begins(keyword, "COLUMN[")) {
        const char* spec = keyword + (Begins(keyword, "DATA[") ? 5 : 7);
        int32_t kind = 0;
        int number = 0;
        if (sscanf(spec, "%d]", &number) == 1) {
            kind = number;
        } else if (!LookupItemDataKind(spec, &kind)) {
            ModuleLog(kLogHTTPScript, 3, "X-MG-CALENDAR-ITEM .. DATA:  Invalid/Unknown Column specifier %s",
                      LogEscapeText(spec).c_str());
            return "";
        }
        return ItemData(s, item, kind, rawFormat);
    }
    ModuleLog(kLogHTTPScript, 3, "X-MG-CALENDAR-ITEM .. MEETING:  Invalid/Unknown Meeting Field %s",
              LogEscapeText(keyword).c_str());
    return "";
}

// The path element of the calendar that an entry of another calendar comes from: of the row that
// links to it in the calendar it was opened from, when that one is open (the element the request
// decoder finds there again), else of the calendar's own item.
std::string CalendarElement(CICHTTP& s, int16_t objID) {
    const MLItem* cal = s.GetObjectListItem(objID, -1);
    if (!cal) return std::string();
    if (cal->ObjID >= 0 && cal->ObjID != objID)
        if (const MLItem* link = s.GetObjectListItem(cal->ObjID, cal->Index); link && IsContainerType(link->ObjType))
            cal = link;
    char element[256];
    const uint32_t id = MLItem::GetMessageID(cal), high = MLItem::GetMessageIDHigh(cal);
    if (id && (high & 0x80000000u)) {
        int n = snprintf(element, sizeof element, "F%cV%X-%08X", GetMLItemKindChar(cal), unsigned(high & 0x7FFFFFFFu),
                         unsigned(id));
        if (cal->ObjType == kObjTypeFirmLink && MLItem::GetThreadID(cal) && n > 0 && size_t(n) < sizeof element)
            snprintf(element + n, sizeof element - size_t(n), "-%08X", unsigned(MLItem::GetThreadID(cal)));
        return std::string(element) + "/";
    }
    if (id && high) {
        snprintf(element, sizeof element, "%08X-%08X/", unsigned(id), unsigned(high));
        return element;
    }
    // By name: encoded as a path element, so that no name ends the link it stands in.
    const std::string name = CountedText(cal->name);
    std::string encoded(name.size() * 3 + 1, '\0');
    PercentEncodeN(name.data(), name.size(), encoded.data(), encoded.size(), kPercentEncodePathSet, kCPUTF8);
    encoded.resize(strlen(encoded.c_str()));
    return encoded + "/";
}

}  // namespace

const char* RunCalendarItemTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* first = GetTagArg(s, r, cursor, nullptr);
    if (!first) return "";
    if (Is(first, "NITEMS")) return Printed(s, "%d", int(CountFieldIndexes(&s.calendarFields, kCalendarTodayField)));
    Place place = ReadPlace(s, first);
    const char* second = GetTagArg(s, r, cursor, nullptr);
    if (!second) return "";
    if (Is(second, "NITEMS")) {
        const int16_t field = DayField(place.n);
        return Printed(s, "%d", field ? int(CountFieldIndexes(&s.calendarFields, field)) : 0);
    }
    // The keyword and the format are copied: the next argument's expansion reuses the scratch.
    const std::string keyword = second;
    const char* third = GetTagArg(s, r, cursor, nullptr);
    const std::string raw = third ? third : "";
    Found f = FindEntry(s, place);
    if (!f.entry) return "";
    std::string format = raw.substr(0, 255);
    if (format.size() >= 2 && (format[0] == '"' || format[0] == '\'') && format.back() == format[0])
        format = format.substr(1, format.size() - 2);
    return EntryDatum(s, keyword.c_str(), format.c_str(), third ? raw.c_str() : nullptr, *f.entry, f.item);
}

const char* RunCalendarCountTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* day = GetTagArg(s, r, cursor, nullptr);
    int16_t field = kCalendarTodayField;
    if (day) field = DayField(LeadingNumber(day, nullptr));
    return Printed(s, "%u", field ? unsigned(CountFieldIndexes(&s.calendarFields, field)) : 0u);
}

const char* RunCalendarURITag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    char* out = TagResult(s);
    out[0] = 0;
    const char* arg = GetTagArg(s, r, cursor, nullptr);
    if (!arg) return out;
    Found f = FindEntry(s, ReadPlace(s, arg));
    if (!f.entry) return out;
    std::string url;
    if (f.entry->objID != s.GetCurrentObjID()) url = CalendarElement(s, f.entry->objID);
    char own[kTagURLSize];
    if (!MakeObjectURL(s, f.item, 1, false, own, sizeof own)) return out;
    url += own;
    TagCopyCut(out, kTagResultSize, url.data(), url.size(), "X-MG-CALENDAR-ITEM-URI");
    return out;
}
