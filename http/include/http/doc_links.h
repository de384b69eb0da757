// The callbacks that the document translators make into the HTTP session while a stored
// styled-text document becomes HTML (the URLs of embedded pictures and attachments, the form of
// links, font sizes) and while HTML posted by a browser becomes a document again (links made local
// to the site, font sizes back). Each takes the session as its user data.
//
// URLs are made safe where they are made: names and addresses from the store are percent-encoded
// into the paths (blanks, quotes, angle brackets, "&", "%", "/", "?" and bytes from 0x80 too), so
// that the HTML writer's attribute escaping is the second guard, not the only one.
#pragma once

#include <cstdint>

#include "doc/translator.h"

class CICHTTP;

// The URL of an embedded picture or attachment of the current object: url gets the object's URL
// (or "/Icons/0" when it names nothing), url2 (may be null) the picture's own URL when it has a
// picture number. 0; 4910 when the record, the session or url is missing.
int32_t MakeObjectURL(const tObjectInfo* object, void* session, char* url, uint32_t urlSize, char* url2,
                      uint32_t url2Size);
// The reverse for HTML posted back: the current object's entry that a URL made by MakeObjectURL
// (the record's name) links to, its name into name and its index into the record's attachmentId
// (the writing translator's record is its own); "?src=." and up to three characters give back the
// extension of a converted picture. 0; 4910 for missing arguments; 4920 when nothing matches.
int32_t FindObjectForURL(const tObjectInfo* object, void* session, char* name, uint32_t nameSize, char* second,
                         uint32_t secondSize);
// A link of a document being sent: "www." gets a scheme, "/" the site's URL (and the login
// prefix, and "/__WWW" for a request in that space) in front. 0; 4910 for missing arguments.
int32_t MakeAbsoluteLink(const char* link, void* session, char* out, uint32_t size);
// A link of HTML posted back, made relative to the current page where it points into this site.
// 0; 4910 for missing arguments.
int32_t MakeLocalLink(const char* link, void* session, char* out, uint32_t size);
// Font sizes between the document's points and the browser's: 0 becomes 10; unless the
// request's "legacybodyfontsize" is set and for a request with a User-Agent, the outgoing size is
// scaled by 72/96 (rounded half up) and the incoming one by 96/72 (truncated).
int16_t ScaleFontSizeForBrowser(int16_t size, void* session);
int16_t UnscaleFontSizeForBrowser(int16_t size, void* session);

// Gives a translator the session's callbacks: the outgoing (HTML-writing) set or the incoming
// (HTML-reading) set.
void HTTPSetOutgoingDocCallbacks(CDocTranslator* translator, CICHTTP* session);
void HTTPSetIncomingDocCallbacks(CDocTranslator* translator, CICHTTP* session);
