// The recipient tags of message form templates: RECIPIENT prints one datum of one recipient of an
// address field (or tests that it exists, or prints its place in the server's recipient list),
// RECIPIENT-COUNT counts the recipients of a field, of a user class or other than the reader,
// RECIPIENT-URL prints a recipient's address for a link.
//
// The recipients are the rows of the list object's second record store: a row's ObjType is the
// address field, its Index the recipient's place within the field. Every walk over them lets the
// connection's task yield after each row, so that long lists let other tasks run.
#pragma once

#include <cstdint>

#include "http/request_utils.h"  // AddressFieldID, the address field a word names
#include "http/template/compiled_template.h"

class CICHTTP;

// The recipients of field (0: every row of the store) and, when maxIndex is given, the largest
// Index among them (-1 when none, and always for field 0). Bcc recipients count only for a
// logged-in reader.
uint32_t CountRecipients(CICHTTP& session, int16_t field, int32_t* maxIndex);

const char* RunRecipientTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunRecipientCountTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunRecipientURLTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
