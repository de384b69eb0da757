// Field specs (a field of the object's form by number or symbolic name, with index and typed
// suffix), list-info specs and rights indexes.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "data/calendar.h"
#include "form_text.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_state.h"

using formtext::IsDigit;

namespace {

// Sorted by name, letters in any case.
const FormFieldName kFieldNames[] = {
    {"AllDayEvent", 59, 4},          {"Approve", 37, 13},           {"ApproveState", 61, 4},
    {"Author", 8082, 2},             {"BackgroundColor", 8045, 9},  {"BackgroundColour", 8045, 9},
    {"Categories", 8021, 2},         {"CreateDate", 8094, 6},       {"ForegroundColor", 8044, 9},
    {"ForegroundColour", 8044, 9},   {"IconID", 8018, 4},           {"Keywords", 8022, 2},
    {"Language", 8128, 2},           {"Link", 8012, 10},            {"MIMEType", 8124, 2},
    {"MP3Album", 8302, 2},           {"MP3Artist", 8303, 2},        {"MP3BitRate", 8307, 2},
    {"MP3Date", 8306, 6},            {"MP3Genre", 8305, 2},         {"MP3Title", 8301, 2},
    {"MP3Track", 8304, 4},           {"Name", 8010, 2},             {"OnlineStatus", 7019, 4},
    {"PEArchitectureBits", 8317, 4}, {"PECompanyName", 8312, 2},    {"PEDescription", 8313, 2},
    {"PEInternalName", 8316, 2},     {"PEPrivateBuild", 8311, 2},   {"PEProductName", 8315, 2},
    {"PEProductVersion", 8314, 2},   {"PEVersion", 8310, 2},        {"Priority", 36, 4},
    {"ReceiptOnDelivery", 39, 4},    {"ReceiptOnRead", 40, 4},      {"ReceiptOnRoute", 41, 4},
    {"Sensitivity", 34, 4},          {"SetModDate", 8119, 6},       {"StatusMsg", 7020, 2},
    {"Subject", 7, 2},               {"SuppressNDN", 42, 4},        {"Tag", 8100, 2},
    {"TimeZone", 8030, 4},           {"Unapprove", 38, 13},         {"VersionComment", 8101, 2},
    {"WikiPageOptions", 8102, 4},
};
constexpr size_t kFieldNameCount = sizeof kFieldNames / sizeof kFieldNames[0];

// The format words and their formats; the two marked words match as prefixes.
struct FormatWord {
    const char* word;
    int32_t format;
    bool prefix;
};
const FormatWord kFormatWords[] = {
    {"CLEAR", kFmtClear, false},      {"STRING", kFmtString, false},     {"SHORT", kFmtShort, false},
    {"LONG", kFmtLong, false},        {"CHECKBOX", kFmtCheckbox, false}, {"DATE", kFmtDate, false},
    {"UTCDATE", kFmtUTCDate, false},  {"DURATION", kFmtDuration, false}, {"RGB", kFmtRGB, false},
    {"POINT", kFmtPoint, false},      {"RECT", kFmtRect, false},         {"BUTTON", kFmtButton, false},
    {"FORMACTION", kFmtFormAction, false}, {"BINARY", kFmtBinary, false}, {"JPEG", kFmtJPEG, false},
    {"LITERALSTRING", kFmtText, false}, {"TEXT", kFmtText, false},       {"DATEYEAR", kFmtDateYear, false},
    {"DATEMONTH", kFmtDateMonth, false}, {"DATEDAY", kFmtDateDay, false}, {"DATEHOUR", kFmtDateHour, false},
    {"DATE24HOUR", kFmtDate24Hour, false}, {"DATEMIN", kFmtDateMin, true}, {"DATESEC", kFmtDateSec, true},
    {"DATEAMPM", kFmtDateAMPM, false}, {"DATEEND", kFmtDateEnd, false},
};

int CompareKey(const char* key, size_t length, const FormFieldName& row) {
    const size_t rowLength = strlen(row.name);
    int c = strncasecmp(key, row.name, std::min(length, rowLength));
    if (c) return c;
    return length < rowLength ? -1 : length > rowLength ? 1 : 0;
}

bool IsDateFormat(int32_t f) { return f == kFmtDate || f == kFmtUTCDate || (f >= kFmtDateYear && f <= kFmtDateEnd); }

// The format of a word; -1 when unknown.
int32_t FormatOfWord(const char* word, int16_t fieldID) {
    for (const FormatWord& w : kFormatWords) {
        const bool match = w.prefix ? formtext::BeginsWith(word, w.word) : strcasecmp(word, w.word) == 0;
        if (match) return w.format == kFmtString && fieldID == 8012 ? kFmtURL : w.format;
    }
    return -1;
}

// The index after ".": a quoted object path, an object path, or a number (optionally negative,
// within 32 bits). False when the index cannot be read as any of them.
bool ReadIndex(FormCore& core, const char** at, int32_t* index) {
    const char* p = *at;
    int16_t objID = -1;
    int32_t found = -1;
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        if (!close) return false;
        std::string path(p + 1, close);
        if (core.ResolvePath(path.c_str(), &objID, &found, nullptr, false)) *index = found;
        *at = close + 1;
        return true;
    }
    const char* end = nullptr;
    if (*p && core.ResolvePath(p, &objID, &found, &end, false) && end && end > p) {
        *index = found;
        *at = end;
        return true;
    }
    const char* q = p;
    const bool negative = *q == '-';
    if (negative) q++;
    int64_t v = 0;
    if (!formtext::ReadDigits(&q, int64_t(INT32_MAX) + 1, &v)) {
        *at = p;
        return true;  // no index: the field name goes on at the separator
    }
    if (negative ? v > int64_t(INT32_MAX) + 1 : v > INT32_MAX) return false;
    *index = int32_t(negative ? -v : v);
    *at = q;
    return true;
}

}  // namespace

const FormFieldName* FormFieldNames(size_t* count) {
    *count = kFieldNameCount;
    return kFieldNames;
}

const FormFieldName* FindFormFieldName(const char* name, size_t length) {
    size_t lo = 0, hi = kFieldNameCount;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = CompareKey(name, length, kFieldNames[mid]);
        if (c == 0) return &kFieldNames[mid];
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return nullptr;
}

bool ParseFieldSpec(CICHTTP& session, const char* text, int16_t* fieldID, int32_t* index, int32_t* format) {
    *fieldID = 0;
    *index = 0;
    *format = 0;
    FormCore& core = *FormStateOf(session).core;
    const char* p = text;
    int64_t number = 0;
    if (formtext::ReadDigits(&p, 32767, &number) && number != 0) {
        if (number > 32767) return false;
        *fieldID = int16_t(number);
    } else {
        p = text;
        const char* delimiter = strchr(text, '.');
        if (!delimiter) delimiter = strchr(text, '=');
        if (!delimiter) delimiter = strchr(text, '_');
        if (!delimiter) delimiter = text + strlen(text);
        if (const FormFieldName* row = FindFormFieldName(text, size_t(delimiter - text))) {
            *fieldID = row->fieldID;
            p = delimiter;
        }
    }
    if (*p == '.') {
        p++;
        if (!ReadIndex(core, &p, index)) {
            *fieldID = 0;
            *index = 0;
            return false;
        }
    }
    if (*p) {
        p++;  // the separator
        while (*p == ' ' || *p == '\t') p++;
        const int32_t f = FormatOfWord(p, *fieldID);
        if (f < 0) return false;
        *format = f;
    }
    if (*fieldID == 1006 && IsDateFormat(*format)) {
        const uint16_t form = core.CurrentFormID();
        if (form == 161 || form == 163 || form == 71 || form == 11212) *fieldID = 8032;
    }
    return true;
}

bool ParseListInfoSpec(CICHTTP& session, const char* text, int16_t* objID, int32_t* index, int32_t* attribute) {
    *objID = -1;
    *index = -1;
    *attribute = 0;
    const char* split = strchr(text, '=');
    if (!split) split = strchr(text, '_');
    const std::string path(text, split ? size_t(split - text) : strlen(text));
    int16_t o = -1;
    int32_t i = -1;
    if (!FormStateOf(session).core->ResolvePath(path.c_str(), &o, &i, nullptr, true) || o == -1) return false;
    *objID = o;
    *index = i;
    if (!split) return false;
    const char* word = split + 1;
    while (*word == ' ' || *word == '\t') word++;
    static const char* const kWords[] = {"STATUS", "LOCATION", "ICONID", "NAME", "SUBJECT"};
    for (int32_t n = 0; n < 5; n++) {
        if (strcasecmp(word, kWords[n]) == 0) {
            *attribute = n + 1;
            return true;
        }
    }
    return false;
}

bool ParseRightsIndex(const char* text, int32_t* number) {
    if (!text || !*text) {
        *number = 0;
        return false;
    }
    *number = formtext::DecimalValue(text);
    return true;
}
