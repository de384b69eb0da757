// The tags a form run handles itself: the body, the attachments and the people of the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/template/compiled_template.h"
#include "http/template/template_run.h"

class CICHTTP;
struct MLItem;
struct FieldList;

// The chat's late fields: 101 the number of messages the page has shown, 8052 one value per message.
enum : int16_t { kChatSeenField = 101, kChatMessageField = 8052 };

// Runs the tag of r when it is one of the form run's own; false leaves it to the tag run time.
// *status is the status of what the tag sent.
bool RunFormTag(CICHTTP& session, const TemplateRecord& r, int32_t* cursor, const TemplateRunInput& in,
                ZPErr* status);

// One person as HTML: with a login, a link that starts a new message to the name inside this
// server ("/send/?To="), else a "mailto:" link to the address; the name is the link text. Name
// and address are encoded for the attribute and the text they land in. plain: the name alone,
// HTML-encoded. The address part is what follows the name's last comma (for kinds 1 and 5 a
// comma is part of the name).
std::string FormAddressHTML(const std::string& name, int kind, bool loggedIn, bool plain);

// CHAT-UPDATE on the late fields of the current object (null: none): the number of messages shown
// before (field 101; -1 without it). With mark, on late fields that hold something, field 101
// becomes number (decimal) or, without one, the count of the messages (field 8052's values).
long FormChatUpdate(FieldList* late, bool mark, std::string_view number);
