// The localised messages of the server's answers by name. A message number is the resource list
// times 100 plus the item in it (list 7519, item 2: 751902); the answer's page, or the error
// template's SRVR_ERR_REASON, is that text with the resource, the result code and the template's
// name put in.
#pragma once

#include <cstdint>

enum HTTPMessage : int32_t {
    kMsgListingFailed = 750001,        // a listing or search of the core server failed
    kMsgNoResources = 750004,          // memory or files ran out
    kMsgOperationFailed = 750006,      // the core server refused the operation
    kMsgRequestFailed = 750007,        // the request cannot be served (login refused, no such page)
    kMsgServerNotReady = 751404,       // no site map or public channel to serve with
    kMsgCreated = 751501,              // the new item was made (the returning page)
    kMsgBadRequest = 751601,           // the request's arguments or headers are wrong
    kMsgBadRequestLine = 751602,       // the request line names no method of this server
    kMsgBadRequestBody = 751603,       // the request's body is refused (too large, not the XML asked for)
    kMsgTLSRequired = 751604,          // the site is served over TLS only (426)
    kMsgTLSFailed = 751605,            // the connection's TLS upgrade failed
    kMsgLoginRequired = 751701,        // the request needs a login (401)
    kMsgSaveFailed = 751703,           // what the request was to store could not be stored
    kMsgForbidden = 751801,            // the login may not do this (403)
    kMsgNotSupported = 751802,         // the method or feature is turned off or unknown
    kMsgSecureLoginOnly = 751803,      // this login is allowed over HTTPS only
    kMsgLoginNotAllowed = 751804,      // this login is never allowed here
    kMsgValidationKeyMissing = 751805, // a form came without its validation key
    kMsgKeyInURLNotAllowed = 751806,   // a session key in the URL is not allowed on the site
    kMsgNoSite = 751901,               // no site or user area answers to the path
    kMsgNotFound = 751902,             // nothing answers to the path (404)
    kMsgOpenFailed = 751904,           // the core server refused opening or listing the target's folder
    kMsgNoImageData = 751908,          // the picture asked for is not there or cannot be read
    kMsgNoPage = 751905,               // no login page or action template to show
    kMsgNotImplemented = 752006,       // a method of this server whose work is not built (501)
    kMsgCreateFailed = 752107,         // the new item could not be made
    kMsgNoMemoForm = 752120,           // the memo form asked for is not there
    kMsgObjectLost = 752121,           // the object being read went away on the core server
    kMsgSearchLimit = 752124,          // too many public searches at once (503)
    kMsgNoImageConversion = 752201,    // the picture cannot be converted into the kind asked for (406)
};

// No message: the page says the resource (the server's own words) alone.
constexpr int32_t kMsgNone = 0;
// The message of a URL handler's own error status ("http-response-code" past the named ones).
constexpr int32_t kMsgHandlerStatus = 500;

// The resource lists of the built-in pages: the returning page of a 202 (items 1 to 4), the error
// page (items 1 to 3), the reasons of the statuses (the list of a status's hundred, item status
// % 100 + 1) and the texts of the core server's result codes (item result - 1000).
enum HTTPMessageList : int32_t {
    kListReturnPage = 7503,
    kListErrorPage = 7504,
    kListStatusReasons = 7509,  // + status / 100
    kListResultTexts = 100,
};

// The answer of a failure that its step blames on the server (a status of 500, or 502) when the
// core server's result code says the request earned it: 403 for the rights the login lacks, 409
// for a name taken or an item in use elsewhere, and with missingIsNotFound 404 for an item that is not
// there (the WebDAV methods, whose clients act on it; the pages' steps name their own 404s). The
// message becomes the status's own for 403 and 404. Any other result, and a failure whose message
// says the server could not serve the request (kMsgRequestFailed, kMsgObjectLost,
// kMsgNoResources), keeps the status and message given. Every error page goes through it
// (CICHTTP::HTTPSendResponse, with missingIsNotFound false; DAVFail with it true).
struct HTTPFailure {
    int32_t status;
    int32_t message;
};
HTTPFailure HTTPFailureForResult(int32_t status, int32_t message, int32_t result, bool missingIsNotFound);

// The server's answers by name: the status, the message and the result code the page shows.
struct HTTPReply {
    int32_t status;
    int32_t message;
    int32_t result;
};
constexpr HTTPReply kReplyNotModified{304, kMsgNone, 0};
constexpr HTTPReply kReplyBadRequestLine{400, kMsgBadRequestLine, 0};
constexpr HTTPReply kReplyLoginRequired{401, kMsgLoginRequired, 1010};
constexpr HTTPReply kReplyForbidden{403, kMsgForbidden, 1030};
constexpr HTTPReply kReplyValidationKeyMissing{403, kMsgValidationKeyMissing, 7201};
constexpr HTTPReply kReplyNotFound{404, kMsgNotFound, 1081};
constexpr HTTPReply kReplyNoSite{404, kMsgNoSite, 1081};
constexpr HTTPReply kReplyTLSRequired{426, kMsgTLSRequired, 7105};
constexpr HTTPReply kReplyNoFiles{500, kMsgNoResources, 7000};
constexpr HTTPReply kReplyTLSFailed{500, kMsgTLSFailed, 0};
constexpr HTTPReply kReplyUnservedEvent{500, kMsgRequestFailed, 1081};
