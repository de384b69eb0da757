// The names of posted form fields: every name is classified into a key kind with a field id, an
// index and a value format; field specs address a field of the object's form by number or by
// symbolic name with an optional index and a typed suffix. Also the duration reader and the
// scheduling step that turns a form's start, end and duration into a calendar item's times.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;

// Key kinds (0: the name means nothing).
enum FormKeyKind : uint32_t {
    kKeyNone = 0, kKeyVKey = 1, kKeyOrigURL = 2, kKeyClose = 3, kKeyResponseType = 4, kKeyCharset = 5,
    kKeyKeepNames = 6, kKeyTo = 7, kKeyCc = 8, kKeyBcc = 9, kKeyNameVal = 10, kKeyAttachment = 11, kKeyEmbed = 12,
    kKeyAttImgControl = 13, kKeyAttName = 14, kKeyAttOptions = 15, kKeyFormField = 16, kKeyListField = 17,
    kKeyActiveField = 18, kKeySessionField = 19, kKeyMessageBox = 20, kKeyListInfo = 21, kKeyBodyType = 22,
    kKeyBody = 23, kKeyFontName = 24, kKeySignature = 25, kKeySortGroup = 26, kKeyWindow = 27, kKeyLayout = 28,
    kKeyResetSorting = 29, kKeyRights = 30, kKeyChatMsg = 31, kKeyChatCommand = 32, kKeyChatEmbed = 33,
    kKeyMGXChatCommand = 34, kKeyQuit = 35,
    kKeyHCFirst = 36,  // "HCMethod"; the outbound-request keys run to 64
    kKeyHCLast = 64,
    kKeyHCContent = 51,        // "HCContent": the request body
    kKeyHCContentAttach = 52,  // "HCContentAttach": the same
};

// Value formats of typed fields (the typed suffix of a field spec).
enum FormValueFormat : int32_t {
    kFmtNone = 0, kFmtClear = 1, kFmtString = 2, kFmtShort = 3, kFmtLong = 4, kFmtCheckbox = 5, kFmtDate = 6,
    kFmtUTCDate = 7, kFmtDuration = 8, kFmtRGB = 9, kFmtURL = 10, kFmtPoint = 11, kFmtRect = 12, kFmtButton = 13,
    kFmtFormAction = 14, kFmtBinary = 15, kFmtJPEG = 16, kFmtText = 17, kFmtDateYear = 18, kFmtDateMonth = 19,
    kFmtDateDay = 20, kFmtDateHour = 21, kFmtDate24Hour = 22, kFmtDateMin = 23, kFmtDateSec = 24,
    kFmtDateAMPM = 25, kFmtDateEnd = 26,
};

// List-information attributes.
enum : int32_t { kListInfoStatus = 1, kListInfoLocation = 2, kListInfoIconID = 3, kListInfoName = 4, kListInfoSubject = 5 };

// The pane field bases of listings.
constexpr int16_t kPaneUpper = 13000, kPaneLower = 13100;

// The kind of a posted name, with its field id, index and format (all 0 first). Classifying
// changes nothing on the core server: what a body key clears is cleared when it is applied.
uint32_t ClassifyFormKey(CICHTTP& session, const char* name, int16_t* fieldID, int32_t* index, int32_t* format);

// A field spec: field [ "." index ] [ separator format-word ]. The field is a number (1 to 32767)
// or a name of the field-name table; the index a number, an object path or a quoted object path.
// True when the text is a field spec; false (format 0) for an unknown format word, a field
// number past 32767 or an index outside 32 bits.
bool ParseFieldSpec(CICHTTP& session, const char* text, int16_t* fieldID, int32_t* index, int32_t* format);

// A list-info spec: an object path, "=" (else "_") and an attribute word. True when the path names
// an object and the word is known; the object id and index are -1 when the path names nothing,
// the attribute 0 when the word is unknown.
bool ParseListInfoSpec(CICHTTP& session, const char* text, int16_t* objID, int32_t* index, int32_t* attribute);

// The decimal number of a non-empty text (true), else 0 (false).
bool ParseRightsIndex(const char* text, int32_t* number);

// One row of the field-name table: the name, its field id and its usual format.
struct FormFieldName {
    const char* name;
    int16_t fieldID;
    int32_t format;
};
// The row of a name (the first length characters, letters in any case); null when none.
const FormFieldName* FindFormFieldName(const char* name, size_t length);
// The rows, sorted by name.
const FormFieldName* FormFieldNames(size_t* count);

// A duration of numbers and unit words in the user's language (the words of the web resources
// of groups 7524, 7525, 305 and 306, entries 1 seconds to 5 weeks) into seconds; true when it is
// not zero. A total past 32 bits gives 0 (false).
bool ParseDuration(CICHTTP& session, const char* text, int32_t* seconds, uint16_t codePage);

// The start time and duration of a calendar item from the values a form posted (flags: 0x0001
// duration, 0x0002 start, 0x0004 end given), in the form's zone, written into fields 1001 and
// 1002 of the current object; the status of the second write.
ZPErr ProcessSchedulingFields(CICHTTP& session, uint32_t start, uint32_t end, uint32_t duration, bool allDay,
                              uint16_t flags);
