// The USER tag: whether and how the request is logged in, the user's ids, full name, disk use and
// quota, web domain, home page, online status and session key. The keywords that reveal the
// login's account answer only in a trusted template; the login's password never reaches a page.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"

class CICHTTP;

// The login state the tags see: 0 when the request is not logged in as a user; else 1, or 2 while
// it serves the public web folder, 3 a user's home page ("~name", "__User-Home"), 4 another user's
// pages addressed by id or name ("__Open-User").
int32_t TagLoginState(CICHTTP& session);

const char* RunUserTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t trusted);
