// The calendar page's form fill: the view's range sorted, its day cells, the entries of each day
// and the today list written as numbered fields for the calendar templates.
#include "http/pages/calendar_fill.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/calendar.h"
#include "data/calendar_layout.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"

namespace {

constexpr uint32_t kDay = 86400;
constexpr int32_t kCells = 42;
constexpr size_t kShortText = 255;

uint32_t Clamp32(ZPSeconds t) { return t < 0 ? 0 : t > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(t); }

// A text cut to a short string without splitting a UTF-8 character.
std::string ShortText(const char* text, size_t length) {
    if (length <= kShortText) return std::string(text, length);
    size_t n = kShortText;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return std::string(text, n);
}

// The fill's values, gathered and put into the form-fill list in key order: the list is kept
// sorted, so values added in order are appended, where values added as the entries come would
// move the list's tail once for each (a day of ten thousand entries would take minutes).
class FieldBatch {
  public:
    void Long(int16_t id, int32_t index, int32_t value) { values.push_back({id, index, true, value, {}}); }
    void Text(int16_t id, int32_t index, const std::string& text) {
        values.push_back({id, index, false, 0, ShortText(text.data(), text.size())});
    }
    // Into the list (a later value of the same key replaces an earlier one); false when memory ran out.
    bool Flush(CICHTTP& s) {
        std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) {
            return a.id != b.id ? a.id < b.id : a.index < b.index;
        });
        bool ok = true;
        for (size_t i = 0; i < values.size() && ok; i++) {
            if (i + 1 < values.size() && values[i + 1].id == values[i].id && values[i + 1].index == values[i].index)
                continue;
            const Value& v = values[i];
            ok = v.number ? SetFieldLong(s, v.id, v.index, v.value) : SetFieldString(s, v.id, v.index, v.text.c_str());
        }
        values.clear();
        return ok;
    }

  private:
    struct Value {
        int16_t id;
        int32_t index;
        bool number;
        int32_t value;
        std::string text;
    };
    std::vector<Value> values;
};

struct Zones {
    uint32_t server = 0, user = 0;
    uint32_t ToServer(uint32_t t) const { return Clamp32(ZPConvertTime(ZPSeconds(t), user, server)); }
    uint32_t ToUser(uint32_t t) const { return Clamp32(ZPConvertTime(ZPSeconds(t), server, user)); }
};

Zones ZonesOf(CICHTTP& s) {
    Zones z;
    z.server = uint32_t(s.GetSysProfileNumber(7008));
    z.user = uint32_t(s.GetSysProfileNumber(7007));
    return z;
}

uint32_t Options(const CICHTTP& s) { return s.settings.calOpts; }

// A field of an entry's item: numbers as numbers, texts (counted or ending at their NUL) as texts.
void ItemField(FieldBatch& out, const MLItem* item, uint16_t field, int16_t id, int32_t index) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::GetFieldValue(item, field, &kind, &length);
    if (!v) return;
    if (kind == 6 || kind == 7 || kind == 14) {
        out.Long(id, index, MLItem::GetFieldLong(item, field));
        return;
    }
    const char* text = reinterpret_cast<const char*>(v);
    if (length > 0 && v[0] == length - 1) out.Text(id, index, std::string(text + 1, length - 1));
    else out.Text(id, index, std::string(text, strnlen(text, length)));
}

// "%s/Icons/%s<name>": the login prefix when the user is logged in and the resources hold the icon,
// "b" for the blank form of the icon.
std::string IconPath(CICHTTP& s, int32_t icon, const char* name, bool blank) {
    std::string prefix;
    if (s.isUserLogin && s.resources.HasIcon(icon)) prefix = s.MakeLoginPathPrefix(false);
    std::string path = prefix + "/Icons/" + (blank ? "b" : "") + name;
    return path.substr(0, kShortText);
}

// The display fields of one entry: base is the field of the day (2000 ... 12500 + d) or of the
// today list (4000 ... 4017), stride the distance between two of its fields (500 or 1).
void EntryFields(CICHTTP& s, FieldBatch& out, const Zones& z, const tMeeting& m, const MLItem* item, int32_t day,
                 int32_t n, bool today) {
    auto id = [&](int32_t dayBase, int32_t todayField) { return int16_t(today ? todayField : dayBase + day); };
    const uint32_t flags = HTTPMeetingFlagWord(m);
    out.Long(id(2000, 4000), n, int32_t(flags >> 24));
    ItemField(out, item, 40, id(6000, 4003), n);
    out.Long(id(5500, 4004), n, int32_t(z.ToServer(m.start)));
    out.Text(id(6500, 4005), n, IconPath(s, 7016, "7016", !(MLItem::GetStatus(item) & 0x80)));
    const int32_t icon = std::abs(int32_t(int16_t(item->icon)));
    out.Text(id(7000, 4006), n, IconPath(s, int16_t(item->icon), ("s" + std::to_string(icon)).c_str(), false));
    out.Text(id(7500, 4007), n, IconPath(s, 10700, "10700", m.conflict == 0));
    ItemField(out, item, 9, id(8000, 4008), n);
    out.Text(id(8500, 4009), n, IconPath(s, -23036, "-23036", MLItem::GetFieldLong(item, 1008) == 0));
    out.Long(id(9000, 4010), n, int32_t(m.duration));
    out.Text(id(9500, 4011), n, IconPath(s, -23039, "-23039", MLItem::GetFieldLong(item, 1007) == 0));
    const int32_t colour = MLItem::GetFieldLong(item, 1003);
    out.Long(id(10000, 4012), n, colour ? colour : -256);
    HTTPCalendarMarkup markup = HTTPCalendarEntryMarkup((MLItem::GetStatus(item) & 0x40) != 0, (flags & 0xFF00) != 0,
                                                        MLItem::GetFieldLong(item, 1012) == 1);
    out.Text(id(10500, 4013), n, markup.open);
    out.Text(id(11000, 4014), n, markup.close);
    ItemField(out, item, 8021, id(11500, 4015), n);
    ItemField(out, item, 8010, id(12000, 4016), n);
    ItemField(out, item, 1009, id(12500, 4017), n);
}

// The list item of a sorted entry: of the current calendar, or of the linked one it came from.
MLItem* EntryItem(CICHTTP& s, const tMeeting& m) { return s.GetObjectListItem(m.objID, m.index); }

uint32_t NowOf(CICHTTP& s) { return s.GetServerClock(); }

}  // namespace

bool IsCalendarViewFormID(int32_t formID) {
    return formID == 158 || formID == 159 || formID == 160 || formID == 164 || formID == 167;
}

int32_t HTTPCalendarDayCells(int32_t view) {
    switch (view) {
        case 158: return 42;
        case 159: return 7;
        case 160: return 1;
        case 164: return 0;
        default: return 1;
    }
}

namespace {

uint32_t MonthStep(uint32_t t, int delta, uint32_t failure) {
    ZPDateTimeRec r{};
    ZPSecondsToDate(ZPSeconds(t), &r);
    int year = r.year, month = r.month + delta;
    if (month > 12) month = 1, year++;
    if (month < 1) month = 12, year--;
    const int days = ZPDaysInMonth(month, year);
    if (days <= 0) return failure;
    r.year = int16_t(year);
    r.month = int16_t(month);
    r.day = int16_t(std::min<int>(r.day, days));
    ZPSeconds out = 0;
    if (!ZPDateToSeconds(&r, &out) || out < 0 || out > 0xFFFFFFFFLL) return failure;
    return uint32_t(out);
}

}  // namespace

uint32_t NextMonthDate(uint32_t t) { return MonthStep(t, 1, 0xFFFFFFFFu); }
uint32_t PrevMonthDate(uint32_t t) { return MonthStep(t, -1, 0); }

bool SetFieldLong(CICHTTP& s, int16_t fieldID, int32_t index, int32_t value) {
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, value, fieldID, index);
    const bool ok = PlaceFieldValue(&s.calendarFields, &v);
    ClearFieldValue(&v);
    if (s.logLevel >= 7) HTTPLog(7, "SetFieldLong %d,%d '%ld'", int(fieldID), int(index), long(value));
    return ok;
}

bool SetFieldString(CICHTTP& s, int16_t fieldID, int32_t index, const char* text) {
    const std::string cut = ShortText(text ? text : "", text ? strlen(text) : 0);
    FieldValue v{};
    ClearFieldValue(&v);
    bool ok = SetFieldValueString(&v, cut.data(), cut.size(), fieldID, index) && PlaceFieldValue(&s.calendarFields, &v);
    ClearFieldValue(&v);
    if (s.logLevel >= 7) HTTPLog(7, "SetFieldString %d,%d '%s'", int(fieldID), int(index), LogEscapeText(cut).c_str());
    return ok;
}

HTTPCalendarMarkup HTTPCalendarEntryMarkup(bool flagged, bool red, bool struck) {
    HTTPCalendarMarkup m;
    if (flagged) m.open += "<B>";
    if (red) m.open += "<FONT COLOR=\"#FF0000\">";
    if (struck) m.open += "<STRIKE>";
    if (struck) m.close += "</STRIKE>";
    if (red) m.close += "</FONT>";
    if (flagged) m.close += "</B>";
    return m;
}

uint32_t HTTPMeetingFlagWord(const tMeeting& m) {
    uint32_t top = (m.allDay ? 0x01u : 0) | (m.toDo ? 0x02u : 0) | (m.foreign ? 0x04u : 0) | (m.continued ? 0x08u : 0);
    return top << 24 | (m.overdue ? 0xFF00u : 0);
}

ZPErr SortCalendarRange(CICHTTP& s, int32_t view, uint32_t now, uint32_t date, uint32_t* start, uint32_t* end) {
    *start = 0;
    *end = 0xFFFFFFFFu;
    const uint32_t opts = Options(s);
    const int32_t cells = HTTPCalendarDayCells(view);
    MeetingSorterRequest request{};
    request.formID = int16_t(view);
    request.baseTime = date;
    request.options = uint16_t((opts & kCalOptFirstDayOfWeek ? 0 : 1) | 0x8);
    if (view == 167 && (opts & kCalOptAllDayEvents)) request.displayMask = 0x40;
    else if (opts & kCalOptIncludeAll) request.displayMask = 0x7F;
    request.depthLimit = (opts & kCalOptPunchThrough) ? 1 : 0;
    if (ZPErr e = s.RunMeetingSorter(&request)) {
        HTTPLog(2, "SortCalendarRange: the sort of view %d failed: %d", int(view), int(e));
        return e;
    }
    CMeetingSorter* sorter = s.Sorter();
    if (!sorter) return 1014;
    if (view == 158 && (opts & kCalOptMonthDaySpan)) {
        sorter->pieceLength = CMeetingSorter::WeekRunPieceLength;
        LayoutRows(sorter);
    }
    *start = request.rangeStart;
    *end = request.rangeEnd;
    const Zones z = ZonesOf(s);
    FieldBatch out;
    if (view == 167) {
        int32_t columns = 0;
        if (LayoutColumns(sorter, &columns)) out.Long(1405, 0, columns);
    }
    uint32_t next = date, prev = date;
    if (view == 158) {
        next = NextMonthDate(date);
        prev = PrevMonthDate(date);
    } else {
        const uint64_t span = uint64_t(cells) * kDay;
        if (uint64_t(date) + span <= 0xFFFFFFFFu) next = uint32_t(date + span);
        if (span < date) prev = uint32_t(date - span);
    }
    out.Long(1400, 0, int32_t(z.ToServer(date)));
    out.Long(1401, 0, int32_t(now));
    out.Long(1402, 0, int32_t(z.ToServer(prev)));
    out.Long(1403, 0, int32_t(z.ToServer(next)));
    out.Long(1404, 0, int32_t(now));
    out.Long(3008, 0, int32_t(*start));
    out.Long(3009, 0, int32_t(*end - 1));
    // Each cell starts a user's day after the one before, across daylight-saving changes too.
    uint32_t cell = *start;
    for (int32_t i = 0; i < cells; i++) {
        out.Long(int16_t(1000 + i), 0, int32_t(cell));
        cell = Clamp32(ZPAdjustTimeInZone(ZPSeconds(cell), kDay, z.server, z.user, true));
    }
    return out.Flush(s) ? 0 : 1002;
}

ZPErr FillCalendarFromDS(CICHTTP& s, uint32_t start, uint32_t) {
    const CMeetingSorter* sorter = s.Sorter();
    if (!sorter) return 0;
    const Zones z = ZonesOf(s);
    const bool verbose = Options(s) & kCalOptVerbose;
    const uint32_t now = NowOf(s);
    const uint32_t today = z.ToUser(now - now % kDay);
    const uint32_t base = z.ToUser(start);
    HTTPLog(7, "FillCalendarFromDS: %d meetings", int(sorter->Count()));
    int32_t counter[kCells] = {};
    FieldBatch out;
    for (int32_t i = 0; i < sorter->Count(); i++) {
        const tMeeting& m = sorter->Meeting(i);
        const MLItem* item = EntryItem(s, m);
        if (!item) continue;
        const uint32_t t = m.day ? m.day : today;
        const uint32_t d = (t - base) / kDay;  // unsigned: an entry before the range falls out
        if (d >= uint32_t(kCells)) continue;
        const int32_t n = counter[d]++;
        HTTPLog(8, "Cal entry - Day [%ld] index [%d]", long(d), int(n));
        out.Long(int16_t(5750 + d), n, i);
        if (verbose) EntryFields(s, out, z, m, item, int32_t(d), n, false);
        HTTPLog(8, "Posting calendar item %d, server index %d", int(i), int(m.index));
    }
    return out.Flush(s) ? 0 : 1002;
}

ZPErr FillTodayList(CICHTTP& s, int32_t view) {
    const uint32_t opts = Options(s);
    const Zones z = ZonesOf(s);
    uint32_t date = NowOf(s);
    const bool allDay = view == 167 && (opts & kCalOptAllDayEvents);
    if (allDay)
        if (const FieldValue* v = FindFieldValue(&s.calendarFields, 1400, 0)) date = uint32_t(GetFieldValueNumber(v, false));
    date = z.ToUser(date);
    std::unique_ptr<CMeetingSorter> today;
    MeetingSorterRequest request{};
    if (allDay) {
        // The day shown: an entry that runs into the next day is one piece cut at the range's
        // end, not two pieces split at midnight.
        request.rangeStart = date;
        request.rangeEnd = date + kDay - 1;
        request.displayMask = 37;
        request.pieceLength = CMeetingSorter::RangeClipPieceLength;
    } else {
        request.formID = 164;
        request.baseTime = date;
    }
    request.options = uint16_t(opts & kCalOptFirstDayOfWeek ? 0 : 1);
    request.depthLimit = (opts & kCalOptPunchThrough) ? 1 : 0;
    // The sort runs into the session's sorter: the calendar's own is set aside meanwhile.
    std::unique_ptr<CMeetingSorter> main = std::move(s.fSorter);
    ZPErr e = s.RunMeetingSorter(&request);
    today = std::move(s.fSorter);
    s.fSorter = std::move(main);
    s.todaySorter = std::move(today);
    if (e) return e;
    if (!s.todaySorter) return 0;
    const bool verbose = opts & kCalOptVerbose;
    FieldBatch out;
    int32_t n = 0;
    for (int32_t i = 0; i < s.todaySorter->Count(); i++) {
        const tMeeting& m = s.todaySorter->Meeting(i);
        // Only the entries of the calendar itself.
        const MLItem* item = m.objID == s.CoreCurrentObjID() ? EntryItem(s, m) : nullptr;
        if (!item) continue;
        HTTPLog(8, "Today list item - Index [%d]", int(n));
        out.Long(4018, n, i);
        if (verbose) EntryFields(s, out, z, m, item, 0, n, true);
        n++;
    }
    return out.Flush(s) ? 0 : 1002;
}

ZPErr RunCalendarFormsFill(CICHTTP& s) {
    const Zones z = ZonesOf(s);
    const uint32_t now = NowOf(s);
    uint32_t today = z.ToUser(now);
    int32_t view = 159;
    if (const char* date = s.pURLArgs ? s.pURLArgs->GetValue("Date") : nullptr) {
        ZPDateTimeRec r{};
        ZPSeconds t = 0;
        const std::string text(date, strnlen(date, 255));
        // A date that names no day (13 December months, 30 February) keeps today: it is not moved
        // on to another day.
        const bool real = ZPParseDateTime(text.c_str(), &r, true) && r.month >= 1 && r.month <= 12 && r.day >= 1 &&
                          r.day <= ZPDaysInMonth(r.month, r.year) && r.hour >= 0 && r.hour < 24 && r.minute >= 0 &&
                          r.minute < 60 && r.second >= 0 && r.second < 60;
        if (real && ZPDateToSeconds(&r, &t) && t > 0 && t <= 0xFFFFFFFFLL) today = uint32_t(t);
    }
    const bool noToday = s.pURLArgs && s.pURLArgs->Has("NoTodayList");
    if (noToday) HTTPLog(7, "RunCalendarFormsFill: no today list");
    if (const MLItem* own = s.CoreObjectItem())
        if (IsCalendarViewFormID(own->FormID)) view = own->FormID;
    ClearFieldList(&s.calendarFields);
    s.todaySorter.reset();
    uint32_t start = 0, end = 0xFFFFFFFFu;
    const ZPErr sorted = SortCalendarRange(s, view, now, today, &start, &end);
    if (sorted == 1002) return 1002;
    if (!noToday && FillTodayList(s, view) == 1002) return 1002;
    if (sorted == 0 && FillCalendarFromDS(s, start, end) == 1002) return 1002;
    return 0;
}
