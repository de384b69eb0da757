// The HTTP-CLIENT tag: what the outbound requests of a form operation brought back, for the
// results page the operation redirects to. The clients, their records and the registry that keeps
// them for a while live above the web server; the tag reads them through the operations of
// http/http_client_hook.h, and prints its empty answers while none are installed.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"

class CICHTTP;
class CHTTPClient;

// The name of a request's method type (0 OPTIONS ... 13 UNLOCK, 14 REPORT); "UNKNOWN" for any
// other.
const char* HTTPClientMethodName(int32_t method);

// The client a results page is about, which the request handling holds locked in the registry for
// the request: its registry id and its current request (-1: the client's first). The request
// handling sets it before the page runs and clears it (client null) before it lets the client go.
void TagSetCurrentHTTPClient(CICHTTP& session, CHTTPClient* client, uint32_t id, int32_t requestID);
CHTTPClient* TagCurrentHTTPClient(CICHTTP& session, uint32_t* id, int32_t* requestID);

// HTTP-CLIENT: a client's existence, id and time-to-live, its requests and their responses:
// methods, URLs, errors, status codes, headers and bodies. Every text of a remote server or of a
// URL is HTML-encoded; the bytes as they came (LITERAL, RAW) go to trusted templates only. Bodies
// are sent at once and the tag then gives null.
const char* RunHTTPClientTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t trusted);
