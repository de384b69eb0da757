// What the message and search actions share: their arguments (numbers, texts, variable names),
// the error variables, the mailbox path of a new message, and the guard of changing actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/template/compiled_template.h"
#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

namespace tagaction {

// The path buffer of the actions that open an item (4,095 characters).
constexpr size_t kItemPathSize = 4096;

// A number as the actions read one: white space skipped, an optional sign, the digits; the rest
// ignored; 0 for none.
int32_t Number(const char* text);
// The next argument as text (at most max bytes, cut at a character boundary), without the double
// quotes it was written in and, when unquote is set, without an enclosing pair of single quotes;
// empty when there is none.
std::string Text(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, size_t max, bool unquote);
// The next argument as the name of a variable: as written (a name is not a reference to the
// variable's value), one leading '$' and an enclosing pair of single quotes dropped.
std::string VariableName(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, size_t max);

// "SRVR_ERR_CODE" (unsigned decimal) and "SRVR_ERR_REASON" (the localised reason) of a code.
void ReportError(CICHTTP& s, ZPErr code);
// A refusal by the action itself: "SRVR_ERR_CODE" -1 and the reason; answers -1.
ZPErr Refuse(CICHTTP& s, const char* reason);

// The mailbox path of a new message ("/mailbox/" and its item reference) into fullHTTPPath and
// the result variable.
void StoreNewMessage(CICHTTP& s, const std::string& variable);
std::string ItemReference(CICHTTP& s, const MLItem* item);

// The guard of a changing action: 0 when it may run, else its answer (the error variables set).
ZPErr Guard(CICHTTP& s, const char* action);

}  // namespace tagaction
