// The directive "include": another document of the core server put into the page being sent.
//
//   <!--#include virtual="/docs/part.html"-->   a path of the site (the request's URL space)
//   <!--#include file="part.html"-->            a path below the including document's folder
//
// A file or document is sent as it is, or compiled and run when its MIME type is a server-parsed
// one ("text/x-server-parsed-html" and the like); a folder is listed in place with the site's list
// templates (one listing inside another is refused); a path below "/cgi-bin/" or "/cgi-win/"
// runs the CGI program and puts its output in place. While the included document is produced the
// session's request state (path, URL, arguments, plug-in, list and pane state, the cache item it
// fills) is that of the included path, and it is restored afterwards whatever happened.
//
// Includes stay inside the site: a path with a ".." segment, a file include by an absolute path
// and a virtual include of a typed server path or another scheme are refused with an error text;
// three includes nest, the fourth is refused. Documents that come through the object cache are
// taken from it and kept in it.
#pragma once

#include <cstdint>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The include levels: three run inside each other, the fourth is refused.
constexpr int32_t kSSIIncludeMaxLevel = 3;

// Runs the include of kind (4 virtual, 5 file; any other includes nothing) with the argument
// as the directive's compiled argument produced it. 0 after an include, a refused one (only
// reported) and a missing document (reported); -1 when the argument's substitution failed;
// otherwise the include's error (the connection closed 7101 or timed out 7103, a refusal, a
// failed read or login, 1002), reported and returned.
ZPErr SendSSI(CICHTTP& session, uint32_t kind, const char* argument, uint8_t runFlags);

// A server-parsed document's text compiled and run as a page of the request (its output sent as
// it is made); own: the document's entry (may be null). 0, else the compiler's or the run's code.
// Its includes nest as any others: a document that includes itself stops at the include limit.
ZPErr SSIRunParsedDocument(CICHTTP& session, const std::string& text, MLItem* own);
