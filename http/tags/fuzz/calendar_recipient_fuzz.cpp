// Arbitrary arguments and recorded places through the calendar entry and recipient tags.
//
// Input: one byte choosing the tag (CALENDAR-ITEM, CALENDAR-ITEM-COUNT, CALENDAR-ITEM-URI,
// RECIPIENT, RECIPIENT-COUNT, RECIPIENT-URL), one byte of flags (bit 0 a logged-in reader, bit 1
// the linked calendar closed, bit 2 the places of the input added), four bytes of a place's value
// when bit 2 is set, then the tag's arguments as written in a template. The session holds a month
// of entries from two calendars (one repeating every minute) and a message's recipients whose
// names carry markup. A tag's text must fit the result buffer; the links (CALENDAR-ITEM-URI,
// RECIPIENT-URL) never hold a character that ends an attribute or starts markup.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "data/ml_data.h"
#include "data/ml_item.h"
#include "http/calendar_pages.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_date.h"
#include "data/object_types.h"

namespace {

[[noreturn]] void FailAt(int line, const std::string& source) {
    fprintf(stderr, "calendar_recipient_fuzz: check of line %d failed (%s)\n", line, source.c_str());
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__, source + " wrote " + Shown(s.sndData))

// The text with its bytes outside printable ASCII as escapes, at most 300 of them.
std::string Shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 300)) {
        char b[8];
        snprintf(b, sizeof b, c >= ' ' && c < 0x7F ? "%c" : "\\x%02X", c);
        out += b;
    }
    return out;
}

constexpr uint32_t kDay = 86400;
constexpr int16_t kOwn = 71, kLinked = 72;

uint32_t At(int y, int mo, int d, int h) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), 0, 0, 0};
    ZPSeconds s = 0;
    return ZPDateToSeconds(&r, &s) ? uint32_t(s) : 0;
}

MLItem Row(const std::string& name, uint8_t type, int16_t objID, int32_t index) {
    MLItem m;
    MLItem::Init(&m);
    m.ObjType = type;
    m.ObjID = objID;
    m.Index = index;
    m.OpenObjID = -1;
    m.name[0] = uint8_t(name.size());
    memcpy(m.name + 1, name.data(), name.size());
    MLItem::SetMessageID64(&m, uint32_t(0x100 + objID * 100 + index), 0x10);
    return m;
}

MLItem Entry(const std::string& name, int16_t objID, int32_t index, uint32_t start, uint32_t duration, int32_t repeat) {
    MLItem m = Row(name, 4, objID, index);
    m.FormID = 161;
    MLItem::SetFieldLong(&m, 1001, int32_t(start));
    MLItem::SetFieldLong(&m, 1002, int32_t(duration));
    if (repeat) MLItem::SetFieldLong(&m, 1007, repeat);
    const std::string subject = std::string(1, char(name.size() + 2)) + "<\"" + name;
    MLItem::SetField(&m, 9, subject.data(), subject.size(), 0);
    return m;
}

struct Fixture {
    CICHTTP s;
    CICMGConnObject* conn = nullptr;
    CInetObject *own = nullptr, *linked = nullptr;
    uint32_t viewStart = 0;

    Fixture() {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        s.SetConnection(conn);
        viewStart = At(2026, 11, 29, 0);
        own = Calendar(kOwn, "Calendar");
        linked = Calendar(kLinked, "Team \"<x>\" & co");
        const MLItem entries[] = {
            Entry("Ticks", kOwn, 0, At(1940, 1, 1, 0), 60, kRepeatMinutely),
            Entry("Gym", kOwn, 1, At(2026, 12, 1, 18), 3600, kRepeatWeekly),
            Entry("Trip", kOwn, 2, At(2026, 12, 18, 0), 2 * kDay, 0),
        };
        for (const MLItem& e : entries) Store(own, e);
        Store(linked, Entry("Sync", kLinked, 0, At(2026, 12, 10, 14), 3600, 0));
        linked->fOwnItem.ObjID = kOwn;
        linked->fOwnItem.Index = 3;
        Store(own, Row("Team <link>", 1, kOwn, 3));
        // The recipients, on the same object's second store.
        own->fListData = new CMessageListData(160, nullptr);
        const struct {
            uint8_t field;
            int32_t index;
            const char* name;
            uint16_t userClass;
            uint32_t uid;
        } people[] = {{4, 0, "Alice <a@x>", 1, 1001}, {4, 1, "\"Bob\" & 'Co' <b@y>", 0, 0},
                      {5, 0, "<script>", 8, 0}, {14, 0, "Dave", 1, 1005}, {4, -1, "minus one", 1, 7}};
        int32_t row = 0;
        for (const auto& p : people) {
            MLItem m = Row(p.name, p.field, kOwn, p.index);
            m.userClass = p.userClass;
            m.UID = p.uid;
            own->fListData->SetItem(row++, &m);
        }
        s.fCurrent = own;
        s.fSorter.reset(new CMeetingSorter(viewStart, viewStart + 42 * kDay, At(2026, 12, 15, 12), 1, 0x7F, 0, 0, 21,
                                           1, 2));
        for (CInetObject* c : {own, linked})
            for (int32_t r = 0; r < c->ListingStore()->RowCount(); r++) {
                const MLItem* item = c->ListingStore()->GetItem(r);
                if (!item || item->ObjType != kObjTypeMessage) continue;
                CalendarEntryInfo info;
                GetCalendarInfo(item, &info);
                info.objID = c->ObjID;
                s.fSorter->AddEntry(info);
            }
        s.fSorter->Finish(kOwn);
    }
    CInetObject* Calendar(int16_t objID, const std::string& name) {
        CInetObject* c = new CInetObject(conn, 2, nullptr);
        c->ObjID = objID;
        c->fObjType = 1;
        c->fOwnItem = Row(name, 1, -1, -1);
        c->fOwnItem.SubType = 21;
        c->fItemStore = new CMessageListData(160, nullptr);
        c->State.state = kObjReady;
        return c;
    }
    static void Store(CInetObject* c, MLItem item) { c->fItemStore->SetItem(item.Index, &item); }
    void Record() {
        ClearFieldList(&s.calendarFields);
        HTTPRecordCalendarDays(s, &s.calendarFields, *s.fSorter, viewStart);
    }
};

Fixture& Session() {
    static Fixture* f = new Fixture;
    return *f;
}

const char* const kTags[] = {"CALENDAR-ITEM", "CALENDAR-ITEM-COUNT", "CALENDAR-ITEM-URI",
                             "RECIPIENT",     "RECIPIENT-COUNT",     "RECIPIENT-URL"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Fixture& f = Session();
    CICHTTP& s = f.s;
    const size_t tag = data[0] % 6;
    const uint8_t flags = data[1];
    size_t at = 2;
    f.Record();
    if (flags & 4) {
        if (size < at + 6) return 0;
        // A place of the input: a day, an index and a position, any of them out of range.
        FieldValue v{};
        ClearFieldValue(&v);
        int32_t position = 0;
        memcpy(&position, data + at + 2, 4);
        SetFieldValueLong(&v, position, int16_t(kCalendarDayFieldBase + data[at] % 50 - 4), int32_t(data[at + 1]) - 8);
        AddFieldValue(&s.calendarFields, &v);
        ClearFieldValue(&v);
        at += 6;
    }
    std::string args(reinterpret_cast<const char*>(data + at), size - at);
    if (args.size() > 200 || args.find_first_of(std::string("<>\0\r\n", 5)) != std::string::npos) return 0;
    s.isUserLogin = (flags & 1) ? 1 : 0;
    if (flags & 2) f.linked->ObjID = 99;

    const std::string source = std::string("<X-MG-") + kTags[tag] + " " + args + ">";
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    if (c.CompileText(source, "fuzz", FormTagTable, &status, &compiled)) {
        s.sndData.clear();
        TemplateRunInput run;
        run.name = "fuzz";
        run.runFlags = 1;
        run.item = TemplateDefaultItem(s);
        RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), run);
        // A tag the compiler did not take stays as written, and one without its arguments becomes
        // the compiler's comment: nothing of the tags to check.
        const bool literal =
            s.sndData.find("X-MG-") != std::string::npos || s.sndData.find("<!--Tag") != std::string::npos;
        Check(literal || s.sndData.size() < kTagResultSize);
        if (!literal && (tag == 2 || tag == 5))
            Check(s.sndData.find_first_of("<>\"' ") == std::string::npos);
    }
    f.linked->ObjID = kLinked;
    return 0;
}
