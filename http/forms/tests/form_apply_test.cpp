// Applying classified form fields over a scripted core server: the field writes each value makes
// in its format (numbers clamped, dates moved between zones, Base64 decoded, records built), the
// recipient calls, the session settings they leave, and bad values that must store nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "scripted_core.h"

namespace {

using formtest::FormSession;
using formtest::Hex;

// The low byte reads as a signed count of quarter hours, which fits the shifts the date tests
// expect: 0x08 is 8 quarters, two hours ahead, and 0xE8 is -24 quarters, six hours behind.
constexpr uint32_t kUTC = 0x0ACE0000, kPlus2 = 0x0ACE0008, kMinus6 = 0x0ACE00E8;

// Seconds since 1904-01-01 of a civil date and time (proleptic Gregorian), worked out here.
uint32_t Secs(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    // Works on 400-year eras of 146097 days with the year starting on 1 March, so a leap day falls
    // at the end of a year and needs no special case.
    auto days = [](int64_t y, int64_t m, int64_t d) {  // days since 1970-01-01
        // January and February count as the last months of the year before.
        y -= m <= 2;
        // Division truncates toward zero, so negative years are first moved down by 399 to get the
        // floor.
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const int64_t yoe = y - era * 400;
        // Day within the March-based year, from 0: 1 March gives (153 * 0 + 2) / 5 + 1 - 1 = 0.
        const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // 719468 is the number of days from 0000-03-01 to 1970-01-01.
        return era * 146097 + doe - 719468;
    };
    // Both day counts are 64-bit, so 1904 may lie before 1970 without trouble. The cast limits
    // results to dates before early February 2040; a later date would wrap, so expected values
    // must stay below that.
    return uint32_t((days(y, m, d) - days(1904, 1, 1)) * 86400 + hh * 3600 + mm * 60 + ss);
}
// Hex text of the four bytes as they lie in memory, so the expected logs assume a little-endian
// host: 1 becomes 01000000.
std::string LE32(uint32_t v) { return Hex(&v, 4); }

// What one applied field gave back: the return code, the two out values of ApplyFormField, and the
// calls the scripted core logged, joined by a bar in the order they were made.
struct Result {
    int rc;
    int32_t follow;
    int32_t number;
    std::string calls;
};

// Applies one field and returns its log alone. The log is cleared first, but the session is not:
// date parts, the recipient purge, the close time and template variables carry over to the next
// call on the same session. Both code pages default to 65001, which is UTF-8.
Result Apply(FormSession& f, int32_t type, int16_t field, int32_t index, int32_t format, const char* value,
             uint16_t formCP = 65001, uint16_t objCP = 65001) {
    f.core->calls.clear();
    Result r{};
    // A number no test expects, so a value left unwritten cannot pass for a real result.
    r.number = -12345;
    r.rc = ApplyFormField(f.s, type, field, index, format, value, formCP, objCP, &r.follow, &r.number);
    r.calls = f.core->Calls();
    return r;
}

// One row of a write table. In the rows below, type 16 leads to SetFormField, 17 to SetListField
// and 19 to SetProfileField; type 18, tested apart, writes the form field as active after waiting
// for the object.
struct WriteCase {
    int32_t type;
    int16_t field;
    int32_t index;
    int32_t format;
    const char* value;
    std::string calls;  // expected call log
};

// Runs the rows in order over one session, so a row sees the state left by those before it. A
// return code of 1 is required even of rows that write nothing; calls that must return 0 have to
// be checked outside this helper.
void RunWrites(FormSession& f, const std::vector<WriteCase>& cases) {
    for (size_t i = 0; i < cases.size(); i++) {
        const WriteCase& c = cases[i];
        const Result r = Apply(f, c.type, c.field, c.index, c.format, c.value);
        // The whole log is compared, so an extra or missing call fails the row as well as a wrong
        // value.
        EXPECT_EQ(r.calls, c.calls) << "row " << i << ": type " << c.type << " field " << c.field << " index "
                                    << c.index << " format " << c.format << " value \"" << c.value << "\"";
        EXPECT_EQ(r.rc, 1) << "row " << i;
    }
}

// Numbers follow C prefixes, so 010 is octal 8, and text after the digits is dropped. The short
// format clamps and does not wrap: 70000 stores 32767. An empty number or checkbox writes nothing,
// while an empty text is stored as an empty text.
TEST(FormApply, NumbersTextsAndRecords) {
    FormSession f;
    // The form action records end with this clock value, seen in the log as 04030201. In the
    // record, a_3 x_10 Y_20 gives the 16-bit words 3, 10 and 20 first. Without an a_ part the
    // first word is 5. The parts f_9 i_2 pick the list field to write, item 2 and field 9, and are
    // not stored in the record; s_6 fills the word just before the clock.
    f.core->clock = 0x01020304;
    // A point is stored with its second number first: 10,20 gives 14000a00. A rectangle keeps the
    // written order, needs four numbers, allows one trailing comma and refuses a fifth number. A
    // colour without its # stores 0. Base64 skips line breaks and stops at the padding, and a
    // value with no Base64 characters still writes an empty record. Points, rectangles, buttons
    // and form actions write nothing to the profile.
    RunWrites(f, {
        {16, 36, 0, kFmtLong, "0x10", "SetFormField(7,36,0,14," + LE32(16) + ")"},
        {16, 36, 0, kFmtLong, "010", "SetFormField(7,36,0,14," + LE32(8) + ")"},
        {16, 36, 0, kFmtLong, "-5", "SetFormField(7,36,0,14," + LE32(uint32_t(-5)) + ")"},
        {16, 36, 0, kFmtLong, " 42abc", "SetFormField(7,36,0,14," + LE32(42) + ")"},
        {16, 36, 0, kFmtLong, "", ""},
        {16, 36, 2, kFmtShort, "70000", "SetFormField(7,36,2,14," + LE32(32767) + ")"},
        {16, 36, 2, kFmtShort, "-70000", "SetFormField(7,36,2,14," + LE32(uint32_t(-32768)) + ")"},
        {16, 36, 0, kFmtShort, "0x7fffffffffffffff", "SetFormField(7,36,0,14," + LE32(32767) + ")"},
        {16, 40, 0, kFmtCheckbox, "on", "SetFormField(7,40,0,14," + LE32(1) + ")"},
        {16, 40, 0, kFmtCheckbox, "TRUE", "SetFormField(7,40,0,14," + LE32(1) + ")"},
        {16, 40, 0, kFmtCheckbox, "off", "SetFormField(7,40,0,14," + LE32(0) + ")"},
        {16, 40, 0, kFmtCheckbox, "", ""},
        {16, 7, 0, kFmtString, "Hello", "SetFormField(7,7,0,100,48656c6c6f)"},
        {16, 7, 0, kFmtText, "", "SetFormField(7,7,0,100,)"},
        {17, 7, 3, kFmtString, "Hello", "SetListField(7,3,7,0,48656c6c6f)"},
        {17, 36, 3, kFmtLong, "9", "SetListField(7,3,36,14," + LE32(9) + ")"},
        {19, 5, 0, kFmtLong, "42", "SetProfileField(5,0,14,42)"},
        {19, 6, 1, kFmtString, "ab", "SetProfileField(6,1,0,6162)"},
        {16, 1003, 0, kFmtRGB, "#FF8000", "SetFormField(7,1003,0,14," + LE32(0xFF800000u) + ")"},
        {16, 1003, 0, kFmtRGB, "FF8000", "SetFormField(7,1003,0,14," + LE32(0) + ")"},
        {16, 8012, 0, kFmtURL, "http://x", "SetFormField(7,8012,0,122,687474703a2f2f7800)"},
        {16, 30, 0, kFmtPoint, "10,20", "SetFormField(7,30,0,122,14000a00)"},
        {17, 30, 1, kFmtPoint, "10,20", "SetListField(7,1,30,122,14000a00)"},
        {16, 30, 0, kFmtPoint, "10", ""},
        {16, 30, 0, kFmtPoint, "10,20x", ""},
        {16, 30, 0, kFmtPoint, "10,", ""},
        {19, 30, 0, kFmtPoint, "10,20", ""},
        {16, 31, 0, kFmtRect, "1,2,3", ""},
        {16, 31, 0, kFmtRect, "1,2,3,4", "SetFormField(7,31,0,122,0100020003000400)"},
        {16, 31, 0, kFmtRect, "1,2,3,4,", "SetFormField(7,31,0,122,0100020003000400)"},
        {16, 31, 0, kFmtRect, "1,2,3,4,5", ""},
        {16, 31, 0, kFmtRect, "1,2,3,4,5,6", ""},
        {19, 31, 0, kFmtRect, "1,2,3,4", ""},
        {16, 37, 0, kFmtButton, "x", "SetFormField(7,37,0,110,)"},
        {19, 37, 0, kFmtButton, "x", ""},
        {16, 50, 0, kFmtFormAction, "a_3 x_10 Y_20", "SetFormField(7,50,0,117,03000a00140000000000000004030201)"},
        {16, 50, 0, kFmtFormAction, "x_1", "SetFormField(7,50,0,117,05000100000000000000000004030201)"},
        {17, 50, 0, kFmtFormAction, "f_9 i_2 s_6", "SetListField(7,2,9,117,05000000000000000000060004030201)"},
        {16, 50, 0, kFmtFormAction, "0", ""},
        {19, 50, 0, kFmtFormAction, "a_1", ""},
        {16, 60, 0, kFmtBinary, "SGVsbG8=", "SetFormField(7,60,0,122,48656c6c6f)"},
        {16, 60, 0, kFmtJPEG, "SGVs\r\nbG8=", "SetFormField(7,60,0,129,48656c6c6f)"},
        {16, 60, 0, kFmtBinary, "SGVsbG8=SGVsbG8=", "SetFormField(7,60,0,122,48656c6c6f)"},
        {16, 60, 0, kFmtBinary, "!!!###", "SetFormField(7,60,0,122,)"},
        {16, 60, 0, 27, "7", ""},
        {16, 60, 0, 0, "7", ""},
    });
}

TEST(FormApply, CalendarFieldsAreMirroredIntoTheObjectsOwnItem) {
    // On a calendar form the fields a calendar shows are also written into the object's own item;
    // on other forms, and for other fields, the item stays as it was.
    struct M {
        // The value the scripted core reports as the form's ID; together with the field it decides
        // whether the item gets a copy.
        uint16_t form;
        int16_t field;
        int32_t format;
        const char* value;
        bool mirrored;
    };
    // The false rows vary one side at a time: form 161 with a field that is not mirrored, then
    // field 1003 on forms 141 and 71.
    const M cases[] = {
        {161, 1003, kFmtRGB, "#102030", true},  {163, 8021, kFmtString, "Work", true},
        {11212, 1005, kFmtLong, "4", true},     {141, 1003, kFmtRGB, "#102030", false},
        {161, 1500, kFmtLong, "4", false},      {71, 1003, kFmtRGB, "#102030", false},
    };
    for (const M& c : cases) {
        // A new session for each row, so a field left in the item by one row cannot satisfy the
        // next.
        FormSession f;
        f.core->formID = c.form;
        Apply(f, 16, c.field, 0, c.format, c.value);
        uint16_t kind = 0;
        uint32_t length = 0;
        // A null result means the item does not hold the field, which is how the unmirrored rows
        // are recognised.
        const uint8_t* data = MLItem::FindField(&f.core->item, uint16_t(c.field), &kind, &length);
        EXPECT_EQ(data != nullptr, c.mirrored) << "form " << c.form << " field " << c.field;
        // Only text is compared byte for byte; for the colour and number rows the test checks just
        // that the field is there.
        if (data && c.format == kFmtString) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), c.value);
        }
    }
}

// An active write has a fixed order: wait for the object, set state 6, then write with the active
// mark. If the wait fails, neither the state nor the field may be touched.
TEST(FormApply, ActiveFieldsWaitForTheObjectAndMarkIt) {
    FormSession f;
    Result r = Apply(f, 18, 36, 0, kFmtLong, "3");
    EXPECT_EQ(r.calls, "WaitForObject|SetObjectState(6)|SetFormField(7,36,0,14," + LE32(3) + ",active)");
    EXPECT_EQ(r.rc, 1);
    // A wait result of 1027 is not treated as a failure: the field is written just as after 0.
    f.core->waitResult = 1027;
    r = Apply(f, 18, 36, 0, kFmtLong, "3");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.calls, "WaitForObject|SetObjectState(6)|SetFormField(7,36,0,14," + LE32(3) + ",active)");
    // A wait result of 1015 stops the field: the return code is 0 and the log ends at the wait.
    f.core->waitResult = 1015;
    r = Apply(f, 18, 36, 0, kFmtLong, "3");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.calls, "WaitForObject");
    f.core->waitResult = 0;
    // Action 0 stores nothing, but state 6 has been set by then, so state 9 follows it. In the
    // rows that do write, no state 9 is logged.
    r = Apply(f, 18, 50, 0, kFmtFormAction, "0");
    EXPECT_EQ(r.calls, "WaitForObject|SetObjectState(6)|SetObjectState(9)");
}

// Index -1 clears each index the core lists for the field, highest first: 5, 1, 0. A given index
// is cleared without having to be in that list, as index 4 shows. The value must read as true, so
// 0 and yes? clear nothing yet still return 1. Profile fields are cleared under the object number
// -3.
TEST(FormApply, ClearWalksTheIndexesOrRefuses) {
    FormSession f;
    f.core->indexes[8021] = {0, 1, 5};
    RunWrites(f, {
        {16, 8021, -1, kFmtClear, "1", "ClearField(7,8021,5)|ClearField(7,8021,1)|ClearField(7,8021,0)"},
        {16, 8021, 4, kFmtClear, "1", "ClearField(7,8021,4)"},
        {16, 8021, 4, kFmtClear, "0", ""},
        {19, 8021, 2, kFmtClear, "yes?", ""},
        {19, 8021, 2, kFmtClear, "true", "ClearField(-3,8021,2)"},
    });
    // Clearing through type 17 or 18 is refused with 0, as is a null value in the last check.
    // RunWrites demands 1, so these stand outside it.
    EXPECT_EQ(Apply(f, 17, 8021, 0, kFmtClear, "1").rc, 0);
    EXPECT_EQ(Apply(f, 18, 8021, 0, kFmtClear, "1").rc, 0);
    EXPECT_EQ(Apply(f, 16, 8021, 0, kFmtLong, nullptr).rc, 0);
}

// Invalid dates are stored as 0 and must not be shifted by a zone, or they would turn into a real
// time near 1904. 2024-02-29 exists and is stored; 2023-02-29 does not and gives 0.
TEST(FormApply, DatesMoveFromTheFormZoneToTheStorageZone) {
    FormSession f;
    // Profile number 7007 is the user's zone and 7008 the storage zone. They differ here, so a
    // conversion left out or made in the wrong direction changes the stored number.
    f.core->profile[7007] = int32_t(kPlus2);
    f.core->profile[7008] = int32_t(kUTC);
    // Noon in the user's zone, two hours ahead, is 10:00 in UTC, so the form field stores noon -
    // 7200. A list or profile field goes the other way and stores noon + 7200. The UTC date format
    // stores noon unshifted.
    const uint32_t noon = Secs(2024, 3, 1, 12, 0);
    RunWrites(f, {
        {16, 1500, 0, kFmtDate, "2024-03-01 12:00", "SetFormField(7,1500,0,14," + LE32(noon - 7200) + ")"},
        {16, 1500, 0, kFmtDate, "2024-03-01 12:00:30", "SetFormField(7,1500,0,14," + LE32(noon + 30 - 7200) + ")"},
        {16, 1500, 0, kFmtUTCDate, "2024-03-01 12:00", "SetFormField(7,1500,0,14," + LE32(noon) + ")"},
        // The list item and the profile read dates the other way: from storage to the user's zone.
        {17, 1500, 1, kFmtDate, "2024-03-01 12:00", "SetListField(7,1,1500,14," + LE32(noon + 7200) + ")"},
        {19, 1500, 0, kFmtDate, "2024-03-01 12:00", "SetProfileField(1500,0,14," + std::to_string(int32_t(noon + 7200)) + ")"},
        // Dates that name no day, or lie past the stored range, store 0 in every zone.
        {16, 1500, 0, kFmtDate, "2024-02-30 12:00", "SetFormField(7,1500,0,14," + LE32(0) + ")"},
        {16, 1500, 0, kFmtDate, "2023-02-29 00:00", "SetFormField(7,1500,0,14," + LE32(0) + ")"},
        {16, 1500, 0, kFmtDate, "2024-13-01 00:00", "SetFormField(7,1500,0,14," + LE32(0) + ")"},
        {16, 1500, 0, kFmtDate, "12024-01-01 00:00", "SetFormField(7,1500,0,14," + LE32(0) + ")"},
        {16, 1500, 0, kFmtDate, "9999-12-31 23:59", "SetFormField(7,1500,0,14," + LE32(0) + ")"},
        {16, 1500, 0, kFmtDate, "not a date", "SetFormField(7,1500,0,14," + LE32(0) + ")"},
        {17, 1500, 0, kFmtDate, "not a date", "SetListField(7,0,1500,14," + LE32(0) + ")"},
        {16, 1500, 0, kFmtDate, "2024-02-29 00:00", "SetFormField(7,1500,0,14," + LE32(Secs(2024, 2, 29) - 7200) + ")"},
    });
    // The form's own zone (field 8030) wins over the user's.
    f.core->formNumbers[8030] = int32_t(kMinus6);
    // Noon six hours behind UTC is 18:00 UTC, hence the added 6 * 3600.
    Result r = Apply(f, 16, 1500, 0, kFmtDate, "2024-03-01 12:00");
    EXPECT_EQ(r.calls, "SetFormField(7,1500,0,14," + LE32(noon + 6 * 3600) + ")");
    EXPECT_EQ(r.follow, kFollowDate);
    EXPECT_EQ(uint32_t(r.number), noon);  // the time before conversion
    // Even with the form's own zone set, an impossible date stays 0 and does not become 21600.
    r = Apply(f, 16, 1500, 0, kFmtDate, "2024-02-30 00:00");
    EXPECT_EQ(r.calls, "SetFormField(7,1500,0,14," + LE32(0) + ")");
}

// Each part is applied as a field of its own and only remembered in the session; the end field
// then builds the date and writes it once. No zones are set here, so the expected values are
// unshifted.
TEST(FormApply, DatesAssembledFromTheirParts) {
    struct Parts {
        // Pairs of part format and posted value, applied in this order.
        std::vector<std::pair<int32_t, const char*>> parts;
        bool unixDates;
        uint32_t want;
    };
    // Hour 12 with AM/PM 0 is midnight and with 1 is noon. The 12-hour part wraps 13 to 1, and the
    // 24-hour part wraps 30 to 6. 1970-01-01 at hour 0 counts as no date and gives 0, as does
    // having no parts. With unixDates on, 1969 gives 0; with it off, that date is stored.
    const std::vector<Parts> cases = {
        {{{kFmtDateYear, "1970"}, {kFmtDateMonth, "1"}, {kFmtDateDay, "1"}, {kFmtDateHour, "0"}}, false, 0},
        {{{kFmtDateYear, "1969"}, {kFmtDateMonth, "5"}, {kFmtDateDay, "1"}}, true, 0},
        {{{kFmtDateYear, "1969"}, {kFmtDateMonth, "5"}, {kFmtDateDay, "1"}}, false, Secs(1969, 5, 1)},
        {{{kFmtDateYear, "2000"}, {kFmtDateMonth, "1"}, {kFmtDateDay, "2"}, {kFmtDateHour, "12"}, {kFmtDateAMPM, "0"}},
         false, Secs(2000, 1, 2, 0)},
        {{{kFmtDateYear, "2000"}, {kFmtDateMonth, "1"}, {kFmtDateDay, "2"}, {kFmtDateHour, "12"}, {kFmtDateAMPM, "1"}},
         false, Secs(2000, 1, 2, 12)},
        {{{kFmtDateYear, "2000"}, {kFmtDateMonth, "1"}, {kFmtDateDay, "2"}, {kFmtDateHour, "13"}}, false,
         Secs(2000, 1, 2, 1)},
        {{{kFmtDateYear, "2000"}, {kFmtDateMonth, "1"}, {kFmtDateDay, "2"}, {kFmtDate24Hour, "30"}}, false,
         Secs(2000, 1, 2, 6)},
        {{{kFmtDateYear, "2000"}, {kFmtDateMonth, "1"}, {kFmtDateDay, "2"}, {kFmtDate24Hour, "15"}, {kFmtDateMin, "7"},
          {kFmtDateSec, "9"}},
         false, Secs(2000, 1, 2, 15, 7, 9)},
        {{}, false, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        // Parts and settings live in the session, so each row needs its own.
        FormSession f;
        f.s.settings.unixDates = cases[i].unixDates;
        for (const auto& [format, value] : cases[i].parts) {
            // A part must not write by itself, or the field would be stored once for each part.
            const Result r = Apply(f, 16, 1500, 0, format, value);
            EXPECT_EQ(r.calls, "") << "row " << i << " part " << format;
        }
        // The end field carries no value; the date comes wholly from the parts collected before
        // it.
        const Result r = Apply(f, 16, 1500, 0, kFmtDateEnd, "");
        EXPECT_EQ(r.calls, "SetFormField(7,1500,0,14," + LE32(cases[i].want) + ")") << "row " << i;
        // The parts were used up: a second end stores 0.
        EXPECT_EQ(Apply(f, 16, 1500, 0, kFmtDateEnd, "").calls, "SetFormField(7,1500,0,14," + LE32(0) + ")")
            << "row " << i;
    }
}

// On form 161 the duration, all-day flag and end time are not stored but returned through follow
// and number for the caller to combine. The start time is both written and returned.
TEST(FormApply, SchedulingFormsHandTheirTimesBack) {
    FormSession f;
    f.core->formID = 161;
    Result r = Apply(f, 16, 1002, 0, kFmtLong, "3600");
    EXPECT_EQ(r.calls, "");
    EXPECT_EQ(r.follow, kFollowDuration);
    EXPECT_EQ(r.number, 3600);
    r = Apply(f, 16, 59, 4, kFmtLong, "1");
    EXPECT_EQ(r.calls, "");
    EXPECT_EQ(r.follow, kFollowAllDay);
    // The end time posted as an active field still waits and sets state 6; since nothing is
    // written, state 9 follows.
    r = Apply(f, 18, 8032, 0, kFmtLong, "77");
    EXPECT_EQ(r.calls, "WaitForObject|SetObjectState(6)|SetObjectState(9)");
    EXPECT_EQ(r.follow, kFollowEnd);
    r = Apply(f, 16, 1001, 0, kFmtDate, "2024-03-01 12:00");
    EXPECT_EQ(r.calls, "SetFormField(7,1001,0,14," + LE32(Secs(2024, 3, 1, 12)) + ")");
    EXPECT_EQ(r.follow, kFollowStart);
    // Only index 0 of field 1001 counts as the start. At index 1 it is reported as an ordinary
    // date.
    r = Apply(f, 16, 1001, 1, kFmtDate, "2024-03-01 12:00");
    EXPECT_EQ(r.follow, kFollowDate);
    // A value in the duration format is handed back the same way as the plain number above.
    r = Apply(f, 16, 1002, 0, kFmtDuration, "90");
    EXPECT_EQ(r.calls, "");
    EXPECT_EQ(r.follow, kFollowDuration);
    EXPECT_EQ(r.number, 90);
    // Not a scheduling form: stored.
    f.core->formID = 141;
    // The same field and value as in the first call, now on form 141: it goes to the form field
    // and nothing is handed back.
    r = Apply(f, 16, 1002, 0, kFmtLong, "3600");
    EXPECT_EQ(r.calls, "SetFormField(7,1002,0,14," + LE32(3600) + ")");
    EXPECT_EQ(r.follow, kFollowNone);
}

TEST(FormApply, Base64OfManyPiecesIsDecodedWhole) {
    // 3000 bytes as 4000 characters of Base64 (encoded here), and the same with line breaks.
    std::vector<uint8_t> bytes(3000);
    // The factor 7 is odd, so the pattern runs through all 256 byte values, and a lost or repeated
    // piece shifts it visibly.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 7 + 3);
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64, folded;
    // 3000 divides by 3, so reading i + 1 and i + 2 stays inside the vector and no padding is
    // needed.
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        // Takes the 24 bits as four groups of six, highest first.
        for (int k = 3; k >= 0; k--) b64 += kAlphabet[(v >> (6 * k)) & 63];
    }
    ASSERT_EQ(b64.size(), 4000u);
    // Lines of 76 characters, 53 of them, so the folded text is 4000 + 106 = 4106 characters long.
    for (size_t i = 0; i < b64.size(); i += 76) folded += b64.substr(i, 76) + "\r\n";
    FormSession f;
    for (const std::string& text : {b64, folded}) {
        const Result r = Apply(f, 16, 60, 0, kFmtBinary, text.c_str());
        // The text length in the message tells which form failed: 4000 is the plain one, 4106 the
        // folded one.
        EXPECT_EQ(r.calls, "SetFormField(7,60,0,122," + Hex(bytes.data(), bytes.size()) + ")") << text.size();
    }
}

TEST(FormApply, Durations) {
    FormSession f;
    // Unit words are looked up as resources numbered from 1, so slot 0 is only a filler and the
    // loop starts at 1.
    const char* words[] = {"", "seconds", "minutes", "hours", "days", "weeks"};
    const char* shortWords[] = {"", "s", "m", "h", "d", "w"};
    for (int n = 1; n <= 5; n++) {
        f.core->resources[{7524, n}] = words[n];
        f.core->resources[{7525, n}] = shortWords[n];
    }
    // Choices without a number count on from the one before: Short is 0, Medium is 10 and Long is
    // therefore 11.
    f.core->choices = "Short;Medium=10;Long";
    struct D {
        const char* text;
        int32_t want;
    };
    // 1 weeks 2 days is 604800 + 172800 = 777600. The unit may stand before the number, as in
    // hours 4. A double space cuts the unit off, so 2  hours is just 2. A repeated unit counts
    // once, so 1w 1w is one week. 99999w is about 60 billion seconds, too many for 32 bits, and
    // gives 0, as does the unknown unit in 2 fortnights. Choice names match in either case.
    const D cases[] = {
        {"1 weeks 2 days", 777600}, {"90", 90},       {"2  hours", 2},         {"3h", 10800},
        {"1d,2h", 93600},           {"5 min", 300},   {"hours 4", 14400},      {"2 fortnights", 0},
        {"99999w", 0},              {"", 0},          {"1w 1w", 604800},       {"Long", 11},
        {"medium", 10},
    };
    for (const D& c : cases) {
        const Result r = Apply(f, 16, 1500, 0, kFmtDuration, c.text);
        EXPECT_EQ(r.calls, "SetFormField(7,1500,0,14," + LE32(uint32_t(c.want)) + ")") << "\"" << c.text << "\"";
    }
    // List and profile fields have no choice list.
    EXPECT_EQ(Apply(f, 19, 1500, 0, kFmtDuration, "Long").calls, "SetProfileField(1500,0,14,0)");
    // Starts at -1 to show that a failed parse also writes the output, setting it to 0.
    int32_t seconds = -1;
    EXPECT_FALSE(ParseDuration(f.s, "99999w", &seconds, 65001));
    EXPECT_EQ(seconds, 0);
    EXPECT_TRUE(ParseDuration(f.s, "3 days", &seconds, 65001));
    EXPECT_EQ(seconds, 259200);
}

// Types 7, 8 and 9 address the recipient lists 4, 5 and 14; type 10 picks a list by index, with
// index 3 giving 59.
TEST(FormApply, Recipients) {
    struct R {
        int32_t type;
        int32_t index;
        const char* value;
        std::string calls;
        int32_t follow;
    };
    // CID42 is passed on as the number 42, while cid42, CID42x and CID0 go in as plain names. A
    // value of only blanks or separators still empties the lists but reports no recipient. For
    // type 10, indexes 0 and 11 make no call, not even the purge.
    const std::vector<R> cases = {
        {7, 0, "CID42", "DeleteAllAddressees|UpdateRecipient(4,32000,42)", 6},
        {8, 0, "cid42", "DeleteAllAddressees|UpdateRecipientName(5,'cid42',32000)", 6},
        {9, 0, "CID42x", "DeleteAllAddressees|UpdateRecipientName(14,'CID42x',32000)", 6},
        {9, 0, "CID0", "DeleteAllAddressees|UpdateRecipientName(14,'CID0',32000)", 6},
        {7, 0, "Ann;Bob\r\nCarl", "DeleteAllAddressees|UpdateRecipientName(4,'Ann',32000)|UpdateRecipientName(4,'Bob',32000)|UpdateRecipientName(4,'Carl',32000)", 6},
        {7, 0, "  ;;", "DeleteAllAddressees", 0},
        {7, 0, "   ", "DeleteAllAddressees", 0},
        {10, 3, "Dan", "DeleteAllAddressees|UpdateRecipientName(59,'Dan',32000)", 6},
        {10, 11, "Dan", "", 0},
        {10, 0, "Dan", "", 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        // The purge runs once in a session, so a shared one would show it only in the first row.
        FormSession f;
        const Result r = Apply(f, cases[i].type, 0, cases[i].index, 0, cases[i].value);
        EXPECT_EQ(r.calls, cases[i].calls) << "row " << i << " \"" << cases[i].value << "\"";
        EXPECT_EQ(r.follow, cases[i].follow) << "row " << i;
    }
}

// The first recipient field purges the stored lists, and later ones, even of another type, must
// not, or they would remove what the same post just added.
TEST(FormApply, RecipientListsAreReplacedOnceOrKept) {
    FormSession f;
    EXPECT_EQ(Apply(f, 7, 0, 0, 0, "Ann").calls, "DeleteAllAddressees|UpdateRecipientName(4,'Ann',32000)");
    EXPECT_EQ(Apply(f, 8, 0, 0, 0, "Bob").calls, "UpdateRecipientName(5,'Bob',32000)");
    FormSession keep;
    // Type 6 decides the purge before any recipient arrives: 1 suppresses it, while 0 carries it
    // out at once, and only once.
    EXPECT_EQ(Apply(keep, 6, 0, 0, 0, "1").calls, "");
    EXPECT_EQ(Apply(keep, 7, 0, 0, 0, "Ann").calls, "UpdateRecipientName(4,'Ann',32000)");
    FormSession clear;
    EXPECT_EQ(Apply(clear, 6, 0, 0, 0, "0").calls, "DeleteAllAddressees");
    EXPECT_EQ(Apply(clear, 6, 0, 0, 0, "0").calls, "");
    EXPECT_EQ(Apply(clear, 7, 0, 0, 0, "Ann").calls, "UpdateRecipientName(4,'Ann',32000)");
    // The keep-recipients setting of the site keeps the lists.
    FormSession site;
    site.s.settings.doDefaultRecipientPurge = 1;
    EXPECT_EQ(Apply(site, 7, 0, 0, 0, "Ann").calls, "UpdateRecipientName(4,'Ann',32000)");
    // A refused recipient is skipped; the others still come.
    FormSession refused;
    // Makes the scripted core refuse recipients. Both are still tried, and since none was accepted
    // no recipient is reported.
    refused.core->recipientResult = 1;
    Result r = Apply(refused, 7, 0, 0, 0, "Ann;CID5");
    EXPECT_EQ(r.calls, "DeleteAllAddressees|UpdateRecipientName(4,'Ann',32000)|UpdateRecipient(4,32000,5)");
    EXPECT_EQ(r.follow, kFollowNone);
}

TEST(FormApply, TenThousandRecipientsAreEachAddedOnce) {
    FormSession f;
    std::string value;
    // Odd numbers end in a semicolon and even ones in a line break, so both separators are met
    // throughout the value.
    for (int i = 0; i < 10000; i++) value += "user" + std::to_string(i) + (i % 2 ? ";" : "\r\n");
    const Result r = Apply(f, 7, 0, 0, 0, value.c_str());
    // One purge plus 10000 additions. This is an assertion that stops the test because the lines
    // below index the log up to 10000.
    ASSERT_EQ(f.core->calls.size(), 10001u);
    EXPECT_EQ(f.core->calls[0], "DeleteAllAddressees");
    EXPECT_EQ(f.core->calls[1], "UpdateRecipientName(4,'user0',32000)");
    EXPECT_EQ(f.core->calls[10000], "UpdateRecipientName(4,'user9999',32000)");
    EXPECT_EQ(r.follow, kFollowRecipient);
}

// Each row checks both the calls and the close time left in the session; -1 is the value left by
// rows that do not set one.
TEST(FormApply, CloseQuitAndChat) {
    struct C {
        int32_t type;
        int16_t field;
        const char* value;
        int32_t closeTime;
        std::string calls;
    };
    // Type 35 maps 0 to 1200 and 1 to 0, while type 3 maps -1 to 1200 and hands 5 to
    // SetCloseOptions. The chat types set 300. For type 32 a non-zero field is the command and the
    // value its argument; with field 0 the value holds both, and a missing argument becomes 0.
    // Type 27 passes its numbers on only when there are four. For type 29 an empty value counts as
    // yes.
    const std::vector<C> cases = {
        {35, 0, "0", 1200, ""},   {35, 0, "1", 0, ""},     {35, 0, "-1", -1, ""},
        {3, 0, "-1", 1200, ""},   {3, 0, "-2", -1, ""},    {3, 0, "5", -1, "SetCloseOptions(5)"},
        {31, 0, "hi there", 300, "ChatMessage('hi there')"},
        {32, 0, "3,4", 300, "ChatCommand(3,4)"},         {32, 0, "3", 300, "ChatCommand(3,0)"},
        {32, 9, "5", 300, "ChatCommand(9,5)"},           {34, 0, "7", 300, "MGXChatCommand(7,-1)"},
        {27, 0, "1,2,3,4", -1, "UpdateWInfo(1,2,3,4)"}, {27, 0, "1,2", -1, "UpdateWInfo()"},
        {29, 0, "", -1, "ResetRowMaps"},                {29, 0, "1", -1, "ResetRowMaps"},
        {29, 0, "0", -1, ""},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        // The close time stays in the session, so a shared one would carry it into rows expecting
        // -1.
        FormSession f;
        const Result r = Apply(f, cases[i].type, cases[i].field, 0, 0, cases[i].value);
        EXPECT_EQ(r.calls, cases[i].calls) << "row " << i;
        EXPECT_EQ(FormStateOf(f.s).closeTime, cases[i].closeTime) << "row " << i;
    }
}

TEST(FormApply, RightsMessageBoxesSignatureAndVariables) {
    FormSession f;
    EXPECT_EQ(Apply(f, 30, 0, 12, 0, "255").calls, "SetRights(12,255)");
    // An index of 40000 or -1 makes no call; neither is brought into range.
    EXPECT_EQ(Apply(f, 30, 0, 40000, 0, "255").calls, "");
    EXPECT_EQ(Apply(f, 30, 0, -1, 0, "255").calls, "");
    EXPECT_EQ(Apply(f, 20, 0, -1, 0, "2").calls, "AnswerMessageBox(2,-1)");
    // The answer keeps its low 16 bits, so 65537 becomes 1. This differs from the short format,
    // which clamps.
    EXPECT_EQ(Apply(f, 20, 0, 4, 0, "65537").calls, "AnswerMessageBox(1,4)");
    Result r = Apply(f, 25, 0, 0, 0, "0x10");
    EXPECT_EQ(r.follow, kFollowSignature);
    EXPECT_EQ(r.number, 16);
    // Types 2 and 4 make no core call; their values end up as template variables in the session.
    EXPECT_EQ(Apply(f, 2, 0, 0, 0, "/back/here").calls, "");
    EXPECT_STREQ(f.s.templateVars.GetVar("OrigURL"), "/back/here");
    Apply(f, 4, 0, 0, 0, "json");
    EXPECT_STREQ(f.s.templateVars.GetVar("POSTResponseType"), "json");
    // These types are accepted with a return code of 1 and leave the log empty, so a post that
    // contains them carries on.
    for (int32_t quiet : {1, 5, 11, 12, 22, 33, 36, 64, 65, 999}) {
        r = Apply(f, quiet, 0, 0, 0, "x");
        EXPECT_EQ(r.rc, 1) << quiet;
        EXPECT_EQ(r.calls, "") << quiet;
    }
}

TEST(FormApply, AttachmentSettings) {
    struct A {
        int32_t type;
        const char* value;
        // Server version the core reports, set before the field is applied because the options
        // depend on it.
        int major, minor;
        uint32_t format, options;
    };
    const uint32_t png = 0x504E4766, bmp = 0x424D5020;
    // A hexadecimal format needs a lowercase 0x and exactly four digits; other lengths and 0X give
    // 0. A word that is not known, such as abc, leaves the old format. In the options, NOWRAP is
    // 2, WRAP is 4 and the later of the two wins. EMBED adds 8 on version 10.1, giving 2 + 8 = 10,
    // but is dropped on 10.0.
    const std::vector<A> cases = {
        {13, "png", 12, 0, png, 0},   {13, "BMP", 12, 0, bmp, 0},   {13, "0x1234", 12, 0, 0x1234, 0},
        {13, "0X1234", 12, 0, 0, 0},  {13, "0x123", 12, 0, 0, 0},   {13, "0x12345", 12, 0, 0, 0},
        {13, "77", 12, 0, 77, 0},     {13, "abc", 12, 0, 99, 0},
        {15, "NOWRAP,EMBED", 10, 1, 99, 10}, {15, "NOWRAP,EMBED", 10, 0, 99, 2},
        {15, "wrap;;nowrap;wrap", 12, 0, 99, 4}, {15, "6", 12, 0, 99, 6}, {15, "65548", 9, 0, 99, 0},
        {15, "junk", 12, 0, 99, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        FormSession f;
        f.core->serverMajor = cases[i].major;
        f.core->serverMinor = cases[i].minor;
        // Preset to 99 so that a format left alone can be told from one set to 0.
        FormStateOf(f.s).attImageFormat = 99;
        Apply(f, cases[i].type, 0, 0, 0, cases[i].value);
        EXPECT_EQ(FormStateOf(f.s).attImageFormat, cases[i].format) << "row " << i << " " << cases[i].value;
        EXPECT_EQ(FormStateOf(f.s).attOptions, cases[i].options) << "row " << i << " " << cases[i].value;
    }
    FormSession f;
    // A name of 100 characters is cut to its first 63 and still ends in a zero byte, which the
    // string built from it relies on.
    const std::string longName(100, 'n');
    Apply(f, 14, 0, 0, 0, longName.c_str());
    EXPECT_EQ(std::string(FormStateOf(f.s).attName), longName.substr(0, 63));
}

// A posted column layout is checked by the container's schema, which keeps the pane's stored sort
// and grouping columns in step: a grouping column that is not shown joins the layout, a column the
// schema cannot give is no longer sorted or grouped on, and only what changed is written back.
TEST(FormApply, PostedLayoutKeepsSortAndGroupInStep) {
    // In the logs a layout is a run of big-endian 16-bit words: a count, then a column and width
    // for each entry. 0001000700c8 is one column, number 7, 200 wide. Grouping on hidden column 2
    // adds 0002 0078, width 120, and raises the count to 2. The check gets the posted layout, and
    // the write carries the extended one.
    const struct {
        const char* row;
        bool withSchema;
        // Stored as fields 13165 for the sort and 13175 for the group. The second row sets the top
        // bit over column 4242 and is still recognised as that unknown column; a dropped column is
        // written back as -1, seen as ffffffff.
        int32_t sort, group;  // stored before; 0x7FFF0000 not stored
        const char* value;
        const char* calls;
    } cases[] = {
        {"grouped on a hidden column", true, 7, 2, "1,7,200",
         "CheckLayout(0001000700c8)|SetFormField(7,13100,0,122,0002000700c800020078)"},
        {"both on unknown columns", true, int32_t(0x80000000u | 4242), 4242, "1,7,200",
         "CheckLayout(0001000700c8)|SetFormField(7,13100,0,122,0001000700c8)|SetFormField(7,13175,0,14,ffffffff)|"
         "SetFormField(7,13165,0,14,ffffffff)"},
        {"sort on an unknown column", true, 4242, 2, "2,7,200,2,120",
         "CheckLayout(0002000700c800020078)|SetFormField(7,13100,0,122,0002000700c800020078)|"
         "SetFormField(7,13165,0,14,ffffffff)"},
        {"nothing stored", true, 0x7FFF0000, 0x7FFF0000, "1,7,200",
         "CheckLayout(0001000700c8)|SetFormField(7,13100,0,122,0001000700c8)"},
        {"no schema", false, 7, 2, "1,7,200", "CheckLayout(0001000700c8)|SetFormField(7,13100,0,122,0001000700c8)"},
    };
    for (const auto& c : cases) {
        FormSession f;
        CSchema schema(2, 0);
        // Built for type 2, subtype 0, the same pair given to the item below, so that the columns
        // belong to the object being edited.
        ASSERT_EQ(schema.BuildColumns(2, 0), 0);
        if (c.withSchema) f.s.schema = &schema;
        f.core->checkLayouts = true;
        f.core->item.ObjType = 2;
        f.core->item.SubType = 0;
        // The marker value means the number is left out of the core, which differs from storing
        // it: nothing stored must lead to nothing written back.
        if (c.sort != 0x7FFF0000) f.core->formNumbers[13165] = c.sort;
        if (c.group != 0x7FFF0000) f.core->formNumbers[13175] = c.group;
        EXPECT_EQ(Apply(f, 28, 13100, 0, 0, c.value).calls, c.calls) << c.row;
    }
}

TEST(FormApply, BodyFontLayoutSortAndListInfo) {
    FormSession f;
    // The font name goes into the style data as a length byte, 05, followed by its five letters.
    // An empty name sends no style at all.
    Result r = Apply(f, 24, 0, 0, 0, "Arial");
    EXPECT_EQ(r.calls, "SetStyleData(0000000001000001000105417269616c00000010000a)");
    EXPECT_EQ(r.follow, kFollowFont);
    EXPECT_EQ(Apply(f, 24, 0, 0, 0, "").calls, "");

    // The object's type and subtype are passed along with the sort, as 1/2 in the log.
    f.core->item.ObjType = 1;
    f.core->item.SubType = 2;
    EXPECT_EQ(Apply(f, 26, 13100, 0, 0, "3_5").calls, "SetListSortAndGroup(3,5,1/2,13100)");
    EXPECT_EQ(Apply(f, 26, 13100, 0, 0, "x").calls, "");
    // The count is worked out again from the entries kept. Here 2 are announced, but column 7 has
    // width 0 and is dropped, leaving 1.
    EXPECT_EQ(Apply(f, 28, 13100, 0, 0, "2,8010,100,7,0").calls,
              "CheckLayout(00011f4a0064)|SetFormField(7,13100,0,122,00011f4a0064)");
    // Column -1 is dropped and the third entry is absent, so one of three remains.
    EXPECT_EQ(Apply(f, 28, 13000, 0, 0, "3,8010,100,-1,4").calls,
              "CheckLayout(00011f4a0064)|SetFormField(7,13000,0,122,00011f4a0064)");
    // A huge count must not drive the size of the layout: only the one entry present is stored.
    EXPECT_EQ(Apply(f, 28, 13000, 0, 0, "2147483647,9,1").calls,
              "CheckLayout(000100090001)|SetFormField(7,13000,0,122,000100090001)");

    f.core->listItems.resize(2);
    // For list information the field holds an object number. Object 12 is opened for the change,
    // and object 7, open before, is opened again at the end.
    r = Apply(f, 21, 12, 1, kListInfoStatus, "5");
    EXPECT_EQ(r.calls, "SetOpenObject(12)|SendListInfo(1)|SetOpenObject(7)");
    // The status is a big-endian 16-bit word at bytes 6 and 7, so 5 gives 0 and 5.
    EXPECT_EQ(f.core->listItems[1].typeBlock[6], 0);
    EXPECT_EQ(f.core->listItems[1].typeBlock[7], 5);
    // Object 7 is already open, so nothing is switched.
    EXPECT_EQ(Apply(f, 21, 7, 0, kListInfoIconID, "300").calls, "SendListInfo(0)");
    EXPECT_EQ(f.core->listItems[0].icon, 300);
    // Index 9 lies past the two items, so nothing is changed or sent.
    EXPECT_EQ(Apply(f, 21, 7, 9, kListInfoStatus, "5").calls, "");
    EXPECT_EQ(Apply(f, 21, -1, -1, 0, "5").calls, "");
}

// A location value "a-b" is written into the item's list header (b, then a, each a big-endian
// 16-bit word at bytes 8 and 10); a value that does not read so leaves it, and the list
// information is sent in every case. An icon id goes into both members that carry it.
TEST(FormApply, ListInfoLocationAndIcon) {
    FormSession f;
    f.core->listItems.resize(1);
    struct Case {
        const char* value;
        uint8_t location[4];  // bytes 8..11 of the list header afterwards
    };
    // A minus directly before a number is its sign, so 5--3 is 5 and -3. A blank may follow the
    // separating minus but not precede it, which is why 300- 7 is read and the last row is not.
    // 65537 keeps its low 16 bits and becomes 1. A third part, as in 1-2-3, is ignored.
    const Case cases[] = {
        {"10-20", {0x00, 0x14, 0x00, 0x0a}},    {"-5-3", {0x00, 0x03, 0xff, 0xfb}},
        {"5--3", {0xff, 0xfd, 0x00, 0x05}},     {"300- 7", {0x00, 0x07, 0x01, 0x2c}},
        {"7", {0xaa, 0xbb, 0xcc, 0xdd}},        {"x-1", {0xaa, 0xbb, 0xcc, 0xdd}},
        {"1_2", {0xaa, 0xbb, 0xcc, 0xdd}},      {"", {0xaa, 0xbb, 0xcc, 0xdd}},
        {"65537-2", {0x00, 0x02, 0x00, 0x01}},  {"1-2-3", {0x00, 0x02, 0x00, 0x01}},
        {" 300 -7", {0xaa, 0xbb, 0xcc, 0xdd}},
    };
    for (const Case& c : cases) {
        // A reference into the core's own list, so the bytes checked are those the call changed.
        MLItem& item = f.core->listItems[0];
        const uint8_t before[4] = {0xaa, 0xbb, 0xcc, 0xdd};
        // Fills the location with a known pattern before each row, so a refused value shows as
        // aabbccdd and not as the previous row's result.
        std::memcpy(item.typeBlock + 8, before, 4);
        // Byte 7 lies just before the location, so a write starting too early would show here.
        item.typeBlock[7] = 0x42;
        const Result r = Apply(f, 21, 7, 0, kListInfoLocation, c.value);
        EXPECT_EQ(r.calls, "SendListInfo(0)") << "value \"" << c.value << "\"";
        EXPECT_EQ(std::vector<uint8_t>(item.typeBlock + 8, item.typeBlock + 12),
                  std::vector<uint8_t>(c.location, c.location + 4))
            << "value \"" << c.value << "\"";
        EXPECT_EQ(item.typeBlock[7], 0x42) << "value \"" << c.value << "\"";  // the status stays
    }
    MLItem& item = f.core->listItems[0];
    EXPECT_EQ(Apply(f, 21, 7, 0, kListInfoIconID, "23032").calls, "SendListInfo(0)");
    EXPECT_EQ(item.icon, 23032);
    uint16_t headerIcon = 0;
    // Copied out in the host's byte order, unlike the big-endian location words; memcpy avoids
    // reading through a misaligned pointer.
    std::memcpy(&headerIcon, item.typeBlock + 12, 2);
    EXPECT_EQ(headerIcon, 23032);
}

TEST(FormApply, ChoicesAndNumbers) {
    int32_t n = -1;
    EXPECT_TRUE(FindChoiceValue("Short", "Short;Medium=10;Long", &n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(FindChoiceValue("LONG", "Short;Medium=10;Long", &n));
    EXPECT_EQ(n, 11);
    // An empty choice still takes a number, so C is 2 and not 1.
    EXPECT_TRUE(FindChoiceValue("C", "A;;C", &n));
    EXPECT_EQ(n, 2);
    EXPECT_FALSE(FindChoiceValue("D", "A;;C", &n));
    // Accepts either outcome for an empty name in an empty list: not found, or found as 0. The
    // call stands first so that n is read only after it has run.
    EXPECT_FALSE(FindChoiceValue("", "", &n) && n != 0);
    struct N {
        const char* text;
        int64_t want;
    };
    // Leading blanks are skipped, and on and true count as 1. In 019 the leading zero means octal
    // and 9 ends the number, leaving 1. The result is 64 bits wide, so 4294967296 comes through
    // whole.
    const N numbers[] = {{"", 0},        {"  on", 1},      {"True", 1},  {"-12", -12}, {"0x1F", 31}, {"017", 15},
                         {"019", 1},     {"12ab", 12},     {"0xZ", 0},   {"off", 0},   {"-x", 0},
                         {"4294967296", 4294967296LL}};
    for (const N& c : numbers) EXPECT_EQ(ParseFormNumber(c.text), c.want) << "\"" << c.text << "\"";
    EXPECT_EQ(ParseFormNumber(nullptr), 0);
}

// Classifying a key must have no side effects, because the validation key may come last, as it
// does here.
TEST(FormApply, ARefusedBodyKeyLeavesTheBodyAsItWas) {
    // A reader classifies every name of the body before the validation key is checked; a POST
    // that fails the check applies nothing, so the body stays.
    FormSession f;
    const std::vector<std::pair<const char*, const char*>> fields = {
        {"Subject", "x"}, {"Body_HTML", "<p>new</p>"}, {"Body", "new"}, {"VKey", "bad"}};
    std::vector<uint32_t> kinds;
    for (const auto& [name, value] : fields) {
        int16_t field;
        int32_t index, format;
        // Only classification runs in this loop; nothing is applied, so the core's log has to stay
        // empty.
        kinds.push_back(ClassifyFormKey(f.s, name, &field, &index, &format));
    }
    // Both body keys classify as type 23 and the validation key as type 1.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{16, 23, 23, 1}));
    EXPECT_EQ(f.core->body, "the body as it was");
    EXPECT_EQ(f.core->Calls(), "");
    // The same POST with its key accepted: the body key clears the body when applied.
    Result r = Apply(f, 23, 0, 0, 1, "<p>new</p>");
    EXPECT_EQ(r.calls, "ClearBodyText|ClearObjectData(32)|ClearObjectData(42)|ClearObjectData(70)");
    EXPECT_EQ(f.core->body, "");
    // On version 9 the object data 70 is left out of the clearing.
    f.core->serverMajor = 9;
    EXPECT_EQ(Apply(f, 23, 0, 0, 0, "x").calls, "ClearBodyText|ClearObjectData(32)|ClearObjectData(42)");
}

// Whatever mix of start, end and duration is posted, two fields are written: the start in 1001,
// moved to the storage zone, and the duration in 1002.
TEST(FormApply, SchedulingFieldsBecomeStartAndDuration) {
    FormSession f;
    f.core->profile[7007] = int32_t(kPlus2);
    f.core->profile[7008] = int32_t(kUTC);
    const uint32_t ten = Secs(2024, 3, 1, 10), nine = Secs(2024, 3, 1, 9), eleven = Secs(2024, 3, 1, 11, 30);
    struct S {
        uint32_t start, end, duration;
        // Tells which values were posted: 0x1 the duration, 0x2 the start, 0x4 the end.
        uint16_t flags;
        bool allDay;
        uint32_t wantStart, wantDuration;
    };
    // From 10:00 to 11:30 is 5400 seconds. An end before the start gives 0, not a wrapped number.
    // With only end and duration, the start is 11:30 less 5400 seconds, 10:00. All day moves the
    // start back to midnight, which two hours ahead of UTC is 22:00 on 29 February, and sets 86400
    // whatever the end says.
    const std::vector<S> cases = {
        {ten, 0, 1800, 0x3, false, ten - 7200, 1800},
        {ten, eleven, 0, 0x6, false, ten - 7200, 5400},
        {ten, nine, 0, 0x6, false, ten - 7200, 0},
        {0, eleven, 5400, 0x5, false, ten - 7200, 5400},
        {ten, 0, 0, 0x2, false, ten - 7200, 0},
        {ten, eleven, 0, 0x6, true, Secs(2024, 2, 29, 22), 86400},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        // These calls bypass Apply, so the log has to be emptied here.
        f.core->calls.clear();
        const S& c = cases[i];
        ProcessSchedulingFields(f.s, c.start, c.end, c.duration, c.allDay, c.flags);
        EXPECT_EQ(f.core->Calls(), "SetFormField(7,1001,0,14," + LE32(c.wantStart) + ")|SetFormField(7,1002,0,14," +
                                       LE32(c.wantDuration) + ")")
            << "row " << i;
    }
}

}  // namespace
