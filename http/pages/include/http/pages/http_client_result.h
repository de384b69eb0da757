// The results of a form's outbound HTTP requests, at "__HTTPClient/I[.N[.M]]" below the session's
// login prefix: I the client's id in the session's registry (hexadecimal), N a request of it, M
// a response of that request's chain (0 the last, then the answers before it). With two path
// segments a page of the site's template named after the request's method ("GET", ... ,
// "HTTPCLIENT" when the site has none of that name) shows them; with more, the body of the
// response is sent, a picture converted to the kind its name asks for (the path's last segment,
// or the name it is stored under) with the URL's image arguments applied ("Width", "Rotation",
// ...; one that cannot be read goes as it came). A picture's body is also stored, as it is sent,
// where a logged-in user asks ("SaveDest", or "EmbedDest" to embed it in the open document) as a
// converted picture's save-back is, unless the site is read-only; a failed store does not keep
// the body from the browser.
//
// A body comes from another server: it is never served as a page of the gateway's origin. It
// goes with "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox", and a
// type the browser would render or run as a document of its own (HTML, XML, SVG, scripts) as a
// download ("Content-Disposition: attachment") under the name the path ends with.
#pragma once

#include "zp/zp_types.h"

class CICHTTP;

// Sends the answer (404 for an id, request or response that does not exist or a response
// without a body); 0, or the code of a failed store that lost the link to the core server.
ZPErr SendHTTPClientResult(CICHTTP& session);
