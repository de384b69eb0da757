// What the readers of posted forms and of URL arguments share with the reception frame: a posted
// validation key taken, what a field handed back taken into the operation record, the record's
// time zones and the calendar values it starts from, and the scheduling fields settled.
#pragma once

#include <cstdint>
#include <string>

#include "http/forms/form_records.h"
#include "zp/zp_types.h"

class CICHTTP;
class FormCore;
struct MLItem;

// The core server's event of an object it opened for the user.
constexpr int32_t kFormEventOpenedForUser = 52;
// A form post whose object from the server did not come within the session's time limit.
constexpr int32_t kFormPostTimedOut = 7103;

// A validation key in hexadecimal: true when the request now holds an accepted key (logged for
// who).
bool FormTakeVKey(CICHTTP& session, const char* text, const char* who);
// The record's "BodyType" value (ALTHTML or 2, HTML or 1, TEXT, PLAIN or 0; others change nothing).
void FormTakeBodyType(CICHTTP& session, FormOpRecord* record, const char* value);
// One named field of a posted form applied as the URL-encoded reader applies it (a body text
// written, a refused changing field answered by the caller): 0 or the reader's result; *activeSet
// when it was an active field.
int FormApplyNamedValue(CICHTTP& session, FormOpRecord* record, const std::string& name, const std::string& value,
                        bool* activeSet);
void FormTakeFollowUp(FormOpRecord* record, int32_t follow, int32_t number, bool active, int16_t fieldID,
                      int32_t index);
// The server's zone (7008), the form's (field 8030, else 7007, else the server's), and for the
// calendar forms the start (in the form's zone) and the duration the item holds.
void FormFillZones(FormCore& core, FormOpRecord* record);
// The start, end and duration the fields gave, made the item's (an active field's wait first).
void FormSettleScheduling(CICHTTP& session, FormCore& core, const FormOpRecord& record);
// The close of a self-registration (form 110) or password-change form (53, 139) answered: true
// when the request has been answered (*result its code), false to go on as for any form (*result
// the code to go on with).
bool FormAnswerAccountClose(CICHTTP& session, FormCore& core, int16_t formID, ZPErr closeResult, int16_t objID,
                            ZPErr* result);
// The browser sent (302, no body) to the current object as "<prefix>/__OBJID_<n>", the object
// closed but kept cached for keepSeconds; the request is answered.
void FormRedirectToObject(CICHTTP& session, FormCore& core, const std::string& prefix, int32_t keepSeconds);
// A text field of an item's row (kind 0, length-prefixed, at most 255 bytes).
void FormSetItemText(MLItem* item, uint16_t fieldID, const std::string& text);
