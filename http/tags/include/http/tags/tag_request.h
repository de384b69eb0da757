// The tags that look at the request and steer the response: BROWSER, COOKIE, LANGUAGE, LOGIN,
// GET-AUTH-CHALLENGE, SEND-HEADERS, LINE-BREAK, HEADER-ONLY, CLOSE and IDLE. Texts of the client
// (its User-Agent, cookies and languages) reach the page HTML-encoded unless a template asks for a
// single fact that the tag computes.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"

class CICHTTP;

// A new login challenge in the table of logins in progress for the request's client address.
const char* RunAuthChallengeTag(CICHTTP& session);
// The session's URL prefix and "/" when the request is logged in as a user, else "/".
const char* RunLoginTag(CICHTTP& session);
