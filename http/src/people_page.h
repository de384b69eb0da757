// The page writer that the people operations share (directory, name validation, user and presence
// lists): their template sets, the rows of the answer's entries, the page foot and the error
// answers that end such a request.
#pragma once

#include <cstdint>
#include <string>

#include "http/http_session.h"
#include "http/people_ops.h"

namespace people {

// Core-server events of the listing walk.
enum : int32_t { kEvHeader = 21, kEvSetUp = 26, kEvSecondItem = 41, kEvListItem = 12 };

// Loads the list templates ids[0..count) into the state's slots. True when every one of the first
// `required` was found (or no template run time is installed: the built-in page then stands in);
// false when the state cannot be had or a required template is missing.
bool LoadTemplates(CICHTTP& s, const int32_t* ids, int count, int required, const char* title);

// Sends the page head (the set's page template, or the built-in head) with the response headers,
// once.
void SendHead(CICHTTP& s);
// One entry of the answer.
void SendRow(CICHTTP& s, MLItem* item);
// The list's end (the no-match text when no row came), the page foot, the body ended, curOp 999.
void FinishPage(CICHTTP& s);
// An error answer of a people page (the state released, curOp 999).
void Fail(CICHTTP& s, int32_t status, int32_t reason, int32_t code);

// The listing walk of a people page: the head at the object's header, a row per entry, the page
// finished at the end; the answer's object closed. A failed walk is answered 500 when nothing was
// sent yet, else the body is ended where it stands.
void WalkEvent(CICHTTP& s, int32_t event, int32_t result, MLItem* item);

// The value of the first URL argument of that name (letter case ignored); null without one.
const char* Arg(CICHTTP& s, const char* name);
// An argument's integer value (decimal, or hexadecimal after "0x"); 0 for null.
int32_t Number(const char* text);
// a names b, letter case ignored; false when a is null.
bool Is(const char* a, const char* b);

// A text converted from charset (0 or the server's: unchanged) into the server's code page, into
// at most size - 1 bytes; false when it does not fit whole.
bool ToServerCodePage(CICHTTP& s, const char* text, uint16_t charset, char* out, size_t size);

}  // namespace people
