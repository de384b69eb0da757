// The body that the gateway writes into an item on the user's behalf: the user's body settings
// (default text style, font, signature and quote settings, and for a reply the reply type and what
// to quote), the quoted text of the source message under its quote header, the default style of a
// body without styled text, and the signature at the end of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "http/forms/form_records.h"
#include "zp/zp_types.h"

class CICHTTP;

// Fills the record (its text released first) from the user's preferences (user first, then
// site) in the form's code page; for a reply request also from the URL arguments "Type",
// "QuoteText" and "Quote" (removed), and for any request "InitialText" (removed) and "FormID".
void LoadReplySettings(CICHTTP& session, BodyStyleRecord* record, uint16_t formCodePage);

// The body of a reply to the current object (the source message): the quote text of the record,
// or with the quote flag the source's body, converted into the form's code page, under the quote
// header, and its styled text (the source's own, marked as quoted, runs realigned to the converted
// text) into styled. 0; 1015 without the source's list item; 1002 without memory; or the core
// server's code.
ZPErr BuildQuotedReply(CICHTTP& session, BodyStyleRecord* record, std::string* text, std::vector<uint8_t>* styled,
                       uint16_t formCodePage);

// A body text without styled text gets one run of the default style over all of it: 0, 1002, or
// the core server's code.
ZPErr ApplyDefaultBodyStyle(CICHTTP& session, const BodyStyleRecord& record);

// The user's signature (preference 1109) after a line end at the end of the current object's
// body, with a run of the default style in its styled text: 0, 1015 without the object's list
// item, 1002, or the core server's code.
ZPErr AppendSignature(CICHTTP& session, const BodyStyleRecord& record);

// A caret template ("^0" to "^9" the values, a caret before any other character that character)
// into out, at most 2047 bytes and never past size - 1; the length written.
size_t FormatCaretText(const char* format, std::initializer_list<const char*> values, char* out, size_t size);

// Reply types that answer a meeting invitation at the core server without a reply message:
// accept (7), decline (8) and tentative (11).
inline bool IsCalendarAnswerType(int16_t replyType) { return replyType == 7 || replyType == 8 || replyType == 11; }

// Whether the connection's language writes right to left (resource 7500 "rtl").
bool IsRightToLeft(CICHTTP& session);
