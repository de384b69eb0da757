// Applying one received form field to the core-server state of the session: a field of the
// object being edited, of one of its list items or of the session profile; the recipients; the
// settings of the next uploaded attachment; the body font; sort, grouping and columns of a
// listing; chat commands; the answer to a server message box; the request's deferred close and
// response variables. The readers classify each name first (http/forms/form_keys.h).
#pragma once

#include <cstdint>

#include "zp/zp_mem.h"

class CICHTTP;

// What a field hands back to its reader to record.
enum FormFollowUp : int32_t {
    kFollowNone = 0,
    kFollowStart = 1,      // the start time (1001) of a scheduling form; the number is the time
    kFollowEnd = 2,        // the end time (8032) of a scheduling form
    kFollowDuration = 3,   // the duration (1002) of a scheduling form, seconds
    kFollowAllDay = 4,     // field 59 of a scheduling form
    kFollowDate = 5,       // a date field was stored; the number is the time before zone conversion
    kFollowRecipient = 6,  // at least one recipient was added
    kFollowFont = 7,       // the body font was set
    kFollowSignature = 8,  // a signature choice; the number is its value
};

// Applies one field of key kind type (field id, index and format as the classifier gave them) with
// its decoded value in the form's code page; the object's texts are stored in objectCodePage.
// Returns 1 when the field was applied or ignored, 0 when it failed (a null value; an active
// field whose object cannot be made ready; CLEAR on list and active fields; memory for a
// BINARY or JPEG value). A body key clears the object's body, style, doc-edit and alternate body
// here, when the field is applied, never when its name is classified.
int ApplyFormField(CICHTTP& session, int32_t type, int16_t fieldID, int32_t index, int32_t format, const char* value,
                   uint16_t formCodePage, uint16_t objectCodePage, int32_t* followUp, int32_t* number);

// A typed field's value as a number: "on" and "true" are 1; a leading "-" reads a signed decimal;
// otherwise "0x" hexadecimal, a leading "0" octal, else decimal, up to the first character that is
// no digit of the base. Callers keep the low 32 bits.
int64_t ParseFormNumber(const char* text);

// The number of a label in a choice list ("Short;Medium=10;Long": 0, 10, 11); false when absent.
bool FindChoiceValue(const char* label, const char* list, int32_t* number);

// The style data that sets the body font (header, counted font name, trailer); 0 on failure.
ZPHandle BuildFontStyleData(const char* fontName, uint16_t fromCodePage, uint16_t toCodePage);
