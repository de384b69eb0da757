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
// The User-Agent (encoded), or one fact of the browser: "language", NAME[.name], VERSION[.M[.N]],
// OS[.text].
const char* RunBrowserTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
// The Cookie header (encoded), EXISTS, or one cookie: its value (encoded, or LITERAL), EXISTS,
// LENGTH, NUMBER / HEXNUMBER with an optional ",width[x|X|u]", DATE with a date format.
const char* RunCookieTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
// The site's language, else the first entry of Accept-Language (encoded).
const char* RunLanguageTag(CICHTTP& session);
// SEND-HEADERS [status [content type]], LINE-BREAK, CLOSE [seconds], IDLE [milliseconds].
const char* RunSendHeadersTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunLineBreakTag(CICHTTP& session);
const char* RunCloseTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunIdleTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
// HEADER-ONLY: the listing ends after its header (the page so far), and the request with it.
const char* RunHeaderOnlyTag(CICHTTP& session);
