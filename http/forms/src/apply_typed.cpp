// Typed fields: a field of the edited object (16), of one of its list items (17), an active field
// (18) or a field of the session profile (19), its value read in the format of its name.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "apply_parts.h"
#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "data/ml_item.h"
#include "form_text.h"
#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "mime/content_headers.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

using formtext::DecimalValue;

namespace {

constexpr uint32_t kUTCZone = 0x0ACE0000;
enum : int16_t { kTypeShortText = 0, kTypeLong = 14, kTypeLongText = 100, kTypeButton = 110, kTypeAction = 117,
                 kTypeBytes = 122, kTypeJPEG = 129 };

bool IsSchedulingForm(uint16_t form) { return form == 71 || form == 161 || form == 163 || form == 11212; }
bool OnObject(const ApplyContext& c) { return c.type == kKeyFormField || c.type == kKeyActiveField; }

void Store(ApplyContext& c, int16_t valueType, const void* data, uint64_t length) {
    switch (c.type) {
        case kKeyFormField:
        case kKeyActiveField:
            c.core.SetFormField(c.core.CurrentObjID(), c.fieldID, c.index, valueType, data, length,
                                c.type == kKeyActiveField);
            break;
        case kKeyListField:
            c.core.SetListField(c.core.CurrentObjID(), int16_t(c.index), c.fieldID, valueType, data, length);
            break;
        default: {
            FieldValue v{};
            ClearFieldValue(&v);
            if (valueType == kTypeLongText || valueType == kTypeShortText) {
                SetFieldValueString(&v, data, length, c.fieldID, c.index);
            } else if (valueType == kTypeLong) {
                int32_t n;
                memcpy(&n, data, 4);
                SetFieldValueLong(&v, n, c.fieldID, c.index);
            } else {
                SetFieldValueData(&v, data, length, valueType, c.fieldID, c.index);
            }
            c.core.SetProfileField(v);
            ClearFieldValue(&v);
        }
    }
}

void StoreLong(ApplyContext& c, int32_t n) { Store(c, kTypeLong, &n, 4); }

// The same value in the current object's own list item, for the fields a calendar shows.
void MirrorText(ApplyContext& c, const char* text) {
    if (!OnObject(c) || !IsCalendarFormID(c.core.CurrentFormID()) || !IsCalendarInfoField(c.fieldID)) return;
    if (MLItem* item = c.core.ObjectItem()) MLItem::SetFieldData(item, uint16_t(c.fieldID), 0, text, strlen(text));
}
void MirrorLong(ApplyContext& c, int32_t n) {
    if (!OnObject(c) || !IsCalendarFormID(c.core.CurrentFormID()) || !IsCalendarInfoField(c.fieldID)) return;
    if (MLItem* item = c.core.ObjectItem()) MLItem::SetFieldLong(item, uint16_t(c.fieldID), n);
}

int ApplyClear(ApplyContext& c, int32_t number) {
    if (c.type == kKeyListField || c.type == kKeyActiveField) return 0;
    if (number == 0) return 1;
    const int16_t objID = c.type == kKeyFormField ? c.core.CurrentObjID() : int16_t(-3);
    if (c.index != -1) {
        c.core.ClearField(objID, c.fieldID, c.index);
        return 1;
    }
    const std::vector<int32_t> held = c.core.FieldIndexes(objID, c.fieldID);
    for (auto it = held.rbegin(); it != held.rend(); ++it) c.core.ClearField(objID, c.fieldID, *it);
    return 1;
}

int ApplyString(ApplyContext& c) {
    const char* text = ObjectText(c);
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetStringField(FieldID=%d, Index=%d, Value=\"%s\")", c.fieldID, int(c.index),
                LogEscapeText(text).c_str());
    }
    const size_t length = strlen(text);
    Store(c, c.type == kKeyListField ? kTypeShortText : kTypeLongText, text, length);
    MirrorText(c, text);
    return 1;
}

int ApplyLong(ApplyContext& c, int32_t number) {
    if (!*c.value) return 1;
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetNumberField(FieldID=%d, Index=%d, Value=%ld)", c.fieldID, int(c.index),
                long(number));
    }
    if (OnObject(c) && IsSchedulingForm(c.core.CurrentFormID())) {
        const int32_t code = c.fieldID == 8032 ? kFollowEnd
                             : c.fieldID == 1001 ? kFollowStart
                             : c.fieldID == 1002 ? kFollowDuration
                             : c.fieldID == 59   ? kFollowAllDay
                                                 : kFollowNone;
        if (code != kFollowNone) {
            *c.followUp = code;
            *c.number = number;
            if (c.type == kKeyActiveField) c.core.SetObjectState(9);
            return 1;
        }
    }
    StoreLong(c, number);
    MirrorLong(c, number);
    return 1;
}

// A date text as seconds since 1904: 0 when it does not parse, names no real day or time, or
// lies outside the 32-bit range of stored dates.
uint32_t DateValue(const char* text) {
    ZPDateTimeRec r{};
    if (!ZPParseDateTime(text, &r, true)) return 0;
    if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > ZPDaysInMonth(r.month, r.year) || r.hour < 0 ||
        r.hour > 23 || r.minute < 0 || r.minute > 59 || r.second < 0 || r.second > 59) {
        return 0;
    }
    ZPSeconds s = 0;
    uint32_t out = 0;
    if (!ZPDateToSeconds(&r, &s) || !ZPSecondsToStored32(s, &out)) return 0;
    return out;
}

// The zone a form's dates are given in: field 8030 of the current form, else the user's zone.
uint32_t FormZone(ApplyContext& c) {
    int32_t zone = 0;
    if (!c.core.CurrentFormNumber(8030, &zone) || zone == 0) zone = c.core.SysProfileNumber(7007);
    return uint32_t(zone);
}

int ApplyDate(ApplyContext& c) {
    const uint32_t storage = uint32_t(c.core.SysProfileNumber(7008));
    const uint32_t t = DateValue(c.value);
    *c.number = int32_t(t);
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetDateField(FieldID=%d, Index=%d, Value=%ld)", c.fieldID, int(c.index), long(t));
    }
    if (OnObject(c)) {
        *c.followUp = kFollowDate;
        if (IsSchedulingForm(c.core.CurrentFormID()) && c.index == 0) {
            if (c.fieldID == 8032) *c.followUp = kFollowEnd;
            if (c.fieldID == 1001) *c.followUp = kFollowStart;
        }
        const uint32_t zone = c.format == kFmtUTCDate ? kUTCZone : FormZone(c);
        const uint32_t stored = t && zone && zone != storage ? CalConvertTime(t, zone, storage) : t;
        StoreLong(c, int32_t(stored));
        return 1;
    }
    const uint32_t zone = c.format == kFmtUTCDate ? kUTCZone : uint32_t(c.core.SysProfileNumber(7007));
    StoreLong(c, int32_t(t ? CalConvertTime(t, storage, zone) : 0));
    return 1;
}

int ApplyDuration(ApplyContext& c) {
    int32_t seconds = 0;
    if (OnObject(c)) {
        c.state.choices[0] = 0;
        c.core.ChoiceList(c.core.CurrentFormID(), c.fieldID, c.state.choices, sizeof c.state.choices, c.formCP);
        if (!FindChoiceValue(c.value, c.state.choices, &seconds)) ParseDuration(c.s, c.value, &seconds, c.formCP);
        if (IsSchedulingForm(c.core.CurrentFormID()) && c.fieldID == 1002 && c.index == 0) {
            *c.followUp = kFollowDuration;
            *c.number = seconds;
            return 1;
        }
    } else {
        ParseDuration(c.s, c.value, &seconds, c.formCP);
    }
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetDurationField(FieldID=%d, Index=%d, Value=%ld)", c.fieldID, int(c.index),
                long(seconds));
    }
    StoreLong(c, seconds);
    MirrorLong(c, seconds);
    return 1;
}

int ApplyColour(ApplyContext& c) {
    uint32_t v = 0;
    if (c.value[0] == '#') {
        for (const char* p = c.value + 1; isxdigit(uint8_t(*p)); p++) {
            v = v * 16 + uint32_t(isdigit(uint8_t(*p)) ? *p - '0' : tolower(uint8_t(*p)) - 'a' + 10);
        }
    }
    const int32_t n = int32_t(v << 8);
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetColourField(FieldID=%d, Index=%d, Value=%ld)", c.fieldID, int(c.index), long(n));
    }
    StoreLong(c, n);
    MirrorLong(c, n);
    return 1;
}

// A number kept to 16 bits: values past either end (at any width) stop at that end.
int32_t ShortOf(const char* text, int64_t wide) {
    while (isspace(uint8_t(*text))) text++;
    if (*text != '-' && wide < 0) return 32767;  // an unsigned reading past 63 bits
    return wide < -32768 ? -32768 : wide > 32767 ? 32767 : int32_t(wide);
}

bool RefusedOnProfile(ApplyContext& c, const char* what) {
    if (c.type != kKeySessionField) return false;
    if (c.s.logLevel >= 1) HTTPLog(1, "ProcessFormData:  Unknown field type %d for %s fields", int(c.type), what);
    return true;
}

int ApplyPoint(ApplyContext& c) {
    const char* end = nullptr;
    const int32_t h = DecimalValue(c.value, &end);
    if (!end || !*end) return 1;
    const char* after = nullptr;
    const int32_t v = DecimalValue(end + 1, &after);
    if (!after || after == end + 1 || *after) return 1;
    if (RefusedOnProfile(c, "point")) return 1;
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData:  SetPoint(FieldID=%d, Index=%d, H=%d, V=%d)", c.fieldID, int(c.index), h, v);
    }
    const int16_t point[2] = {int16_t(v), int16_t(h)};
    Store(c, kTypeBytes, point, sizeof point);
    return 1;
}

int ApplyRect(ApplyContext& c) {
    int32_t n[4];
    int read = 0;
    const char* p = c.value;
    while (read < 4 && *p) {
        const char* end = nullptr;
        n[read++] = DecimalValue(p, &end);
        p = end && end != p ? end : p;
        if (*p) p++;
    }
    if (read != 4 || *p) return 1;
    if (RefusedOnProfile(c, "rect")) return 1;
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetRect(FieldID=%d, Index=%d, T=%d, L=%d, B=%d, R=%d)", c.fieldID, int(c.index),
                n[0], n[1], n[2], n[3]);
    }
    const int16_t rect[4] = {int16_t(n[0]), int16_t(n[1]), int16_t(n[2]), int16_t(n[3])};
    Store(c, kTypeBytes, rect, sizeof rect);
    return 1;
}

int ApplyFormAction(ApplyContext& c) {
    if (strcasecmp(c.value, "0") == 0) {
        if (c.type == kKeyActiveField) c.core.SetObjectState(9);
        return 1;
    }
    if (RefusedOnProfile(c, "FormAction")) return 1;
    int16_t members[6] = {5, 0, 0, 0, 0, 0};  // action, x, y, c, k, s
    static const char* const kPrefixes[] = {"a_", "x_", "y_", "c_", "k_", "s_"};
    for (int i = 0; i < 6; i++) {
        if (const char* at = strcasestr(c.value, kPrefixes[i])) members[i] = int16_t(DecimalValue(at + 2));
    }
    if (const char* at = strcasestr(c.value, "i_")) c.index = DecimalValue(at + 2);
    if (const char* at = strcasestr(c.value, "f_")) c.fieldID = int16_t(DecimalValue(at + 2));
    uint8_t record[16];
    memcpy(record, members, 12);
    const uint32_t clock = c.core.ServerClock();
    memcpy(record + 12, &clock, 4);
    Store(c, kTypeAction, record, sizeof record);
    return 1;
}

int ApplyBinary(ApplyContext& c) {
    const size_t length = strlen(c.value);
    const size_t data = strcspn(c.value, "=");  // "=" ends the data
    ZPHandle h = ZPNewHandle(0);
    if (!h) {
        HTTPLog(0, "ProcessFormData: Out of memory creating decoding buffer for binary field %d (orig len %ld)",
                c.fieldID, long(length));
        return 0;
    }
    size_t at = 0;
    uint8_t* piece = reinterpret_cast<uint8_t*>(c.state.convert);
    while (at < data) {
        size_t used = 0;
        const size_t n = Base64Decode(c.value + at, data - at, piece, sizeof c.state.convert, &used);
        if (n && ZPAppendToHandle(piece, h, n)) {
            HTTPLog(0, "ProcessFormData: Out of memory processing binary field %d (orig len %ld)", c.fieldID,
                    long(length));
            ZPDisposeHandle(h);
            return 0;
        }
        if (used == 0) break;
        at += used;
    }
    if (const void* bytes = ZPLockHandle(h)) {
        Store(c, c.format == kFmtJPEG ? kTypeJPEG : kTypeBytes, bytes, ZPGetHandleSize64(h));
        ZPUnlockHandle(h);
    }
    ZPDisposeHandle(h);
    return 1;
}

void AddDatePart(ApplyContext& c, int32_t number) {
    ZPDateTimeRec& d = c.state.date;
    const int16_t v = int16_t(number);
    switch (c.format) {
        case kFmtDateYear: d.year = v; break;
        case kFmtDateMonth: d.month = v; break;
        case kFmtDateDay: d.day = v; break;
        case kFmtDateHour: d.hour = v; break;
        case kFmtDateMin: d.minute = v; break;
        case kFmtDateSec: d.second = v; break;
        case kFmtDateAMPM: c.state.datePM = v; break;
        default: {  // the 24-hour clock
            int32_t hour = number;
            if (hour > 23) hour %= 24;
            if (hour > 11) c.state.datePM = 1;
            d.hour = int16_t(hour);
        }
    }
}

int ApplyDateEnd(ApplyContext& c) {
    ZPDateTimeRec d = c.state.date;
    uint32_t t = 0;
    if (d.year != 0 && !(d.year <= 1970 && c.s.settings.unixDates)) {
        if (c.state.datePM) {
            if (d.hour < 12) d.hour = int16_t(d.hour + 12);
        } else {
            d.hour = int16_t(d.hour % 12);
        }
        ZPSeconds s = 0;
        if (!ZPDateToSeconds(&d, &s) || !ZPSecondsToStored32(s, &t)) t = c.core.ServerClock();
        if (t == 2082844800u) t = 0;
    }
    c.state.date = ZPDateTimeRec{};
    c.state.datePM = 0;
    *c.number = int32_t(t);
    if (c.s.logLevel >= 6) {
        HTTPLog(6, "ProcessFormData: SetDateField(FieldID=%d, Index=%d, Value=%ld)", c.fieldID, int(c.index), long(t));
    }
    const uint32_t storage = uint32_t(c.core.SysProfileNumber(7008));
    if (OnObject(c)) {
        *c.followUp = kFollowDate;
        if (IsSchedulingForm(c.core.CurrentFormID()) && (c.fieldID == 8032 || c.fieldID == 1001)) {
            *c.followUp = c.fieldID == 8032 ? kFollowEnd : kFollowStart;
            if (c.type == kKeyActiveField) c.core.SetObjectState(9);
            return 1;
        }
        const uint32_t zone = FormZone(c);
        StoreLong(c, int32_t(t && zone && zone != storage ? CalConvertTime(t, zone, storage) : t));
        return 1;
    }
    StoreLong(c, int32_t(t ? CalConvertTime(t, uint32_t(c.core.SysProfileNumber(7007)), storage) : 0));
    return 1;
}

}  // namespace

int ApplyTypedField(ApplyContext& c) {
    if (c.type == kKeyActiveField) {
        const ZPErr wait = c.core.WaitForObject();
        if ((wait != 0 && wait != 1027) || c.core.SetObjectState(6)) return 0;
    }
    const int64_t wide = ParseFormNumber(c.value);
    int32_t number = int32_t(wide);
    switch (c.format) {
        case kFmtClear: return ApplyClear(c, number);
        case kFmtString:
        case kFmtText: return ApplyString(c);
        case kFmtShort:
        case kFmtCheckbox: return ApplyLong(c, ShortOf(c.value, wide));
        case kFmtLong: return ApplyLong(c, number);
        case kFmtDate:
        case kFmtUTCDate: return ApplyDate(c);
        case kFmtDuration: return ApplyDuration(c);
        case kFmtRGB: return ApplyColour(c);
        case kFmtURL:
            if (c.s.logLevel >= 6) {
                HTTPLog(6, "ProcessFormData: SetURLField(FieldID=%d, Index=%d, URL=%s)", c.fieldID, int(c.index),
                        LogEscapeText(c.value).c_str());
            }
            Store(c, kTypeBytes, c.value, strlen(c.value) + 1);
            return 1;
        case kFmtPoint: return ApplyPoint(c);
        case kFmtRect: return ApplyRect(c);
        case kFmtButton:
            if (RefusedOnProfile(c, "button")) return 1;
            if (c.s.logLevel >= 6) {
                HTTPLog(6, "ProcessFormData: SetButtonField(FieldID=%d, Index=%d)", c.fieldID, int(c.index));
            }
            Store(c, kTypeButton, nullptr, 0);
            return 1;
        case kFmtFormAction: return ApplyFormAction(c);
        case kFmtBinary:
        case kFmtJPEG: return ApplyBinary(c);
        case kFmtDateEnd: return ApplyDateEnd(c);
        default:
            if (c.format >= kFmtDateYear && c.format <= kFmtDateAMPM) AddDatePart(c, number);
            return 1;
    }
}
