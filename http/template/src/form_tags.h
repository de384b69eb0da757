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

// A person's name split at its last comma into the name and its address part (for kinds 1 and 5
// a comma is part of the name, and there is no address part).
void SplitPersonName(const std::string& whole, int kind, std::string* name, std::string* part);

// A person's mail address: the one the directory gives the name in the site its address part
// names (an address part that is an address: that address), else the address part, else the
// name; its local part (before the last "@") as RFC 2047 encoded words when it holds what a local
// part may not (empty when it needs none), and "@" with the domain (empty without one).
struct PersonMail {
    std::string address, encodedLocal, atDomain;
};
PersonMail ResolvePersonMail(const std::string& name, const std::string& part);

// One person as HTML: the person icon of the kind (9200 + kind, 12 x 12), then, with a login, a
// link that starts a new message to the name inside this server ("/send/?To=", the address part
// after a comma unless it is the gateway's own name), else a "mailto:" link to the person's mail
// address (ResolvePersonMail); the name is the link text. Name and address are encoded for the
// attribute and the text they land in. plain: the name alone, HTML-encoded, without its address
// part.
std::string FormAddressHTML(CICHTTP& session, const std::string& name, int kind, bool plain);

// CHAT-UPDATE on the late fields of the current object (null: none): the number of messages shown
// before (field 101; -1 without it). With mark, on late fields that hold something, field 101
// becomes number (decimal) or, without one, the count of the messages (field 8052's values).
long FormChatUpdate(FieldList* late, bool mark, std::string_view number);
