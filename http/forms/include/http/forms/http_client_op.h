// Outbound HTTP and WebDAV requests from forms: the "HC" fields of a form posted to
// "__HTTPClient" fill the form's HTTPClientOpRequest as they arrive, and once the body is read
// the request runs through the outbound HTTP client; its results stay in the session's registry
// under a random id, and the browser goes to "__HTTPClient/%08lX" to see them.
//
// Requests from forms are made for the site only where it allows them: the host of every
// connection (redirects among them) must be on the site's "httpclientwhitelist" and not on its
// "httpclientblacklist", and its name must resolve to public addresses only (never the gateway's
// own machine or a private, link-local or other inner network), unless the allow list names it
// with a "+" before it. An empty allow list makes none. A request with a save URL has its
// response stored as a file of that folder (or an attachment of that item) of the site.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/forms/form_records.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CICHTTP;

// One HC field (kinds 36 to 64; other kinds change nothing) into the request: 0; 1002 (no request
// or no memory); 1017 (a lock type or scope not allowed). A content handle (HCContent,
// HCContentAttach) is taken over and *content cleared. HCContentURL takes the body from the
// store: a file's data or a message's or document's text at that URL path ("/Login/..." only
// while the session is carried in the URL); 1030 for a login path of another session, 1014 for
// an object that is neither, or the core server's code, the request then without a body.
ZPErr SetHTTPClientOpField(CICHTTP& session, int32_t kind, const char* value, ZPHandle* content,
                           HTTPClientOpRequest* request);

// Runs count requests in order: 0 once the browser was redirected to the results; 7201 without
// a validation key where the site asks for one; 1081 with no request; 1002; 1017 (a method not
// known: answered 500); 1114 (WebDAV not allowed, or outbound requests not available: answered
// 500); 1030 (refused by the site's hosts or the addresses: answered 403); or the client's error
// (answered 500). Every answer but 7201's, 1081's and 1002's before a client exists is sent here.
ZPErr DoHTTPClientOp(CICHTTP& session, HTTPClientOpRequest* requests, int32_t count);

// The list syntax of "HCCookie", "HCExtraHeaders" and the property lists: items split at ';'
// outside double quotes, each "{" quoted text "," quoted text ["," quoted text] "}" with white
// space between the tokens; an empty item ends the list; an item that does not fit is skipped.
// Each accepted item's texts (two or three) go to out; false when memory runs out.
struct HCListItem {
    std::string first, second, third;
    bool hasThird = false;
};
bool ParseHCList(const char* value, std::vector<HCListItem>* out);

// Serves "__HTTPClient" (the form and its results) from the forms room.
void HTTPInstallHTTPClientOperation();
