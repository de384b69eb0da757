// The operations of a request in one table: a row per request method (and per operation that the
// keyword segments of a path or the decoder choose), with what decoding does for it and the
// operation that serves it. A new method is one row here and one file holding its operation; an
// operation that a layer above serves is installed into its row (HTTPSetOperation).
#pragma once

#include <cstdint>

class CICHTTP;
class HTTPOperation;

// What the decoder and the state machine do for an operation.
enum HTTPOpFlag : uint32_t {
    kOpKeepsBody = 0x01,         // the request body is kept for the operation (else read and dropped)
    kOpNoLoginForms = 0x02,      // no login form, login page or cookie login for the method
    kOpNeedsLogin = 0x04,        // the method needs a user login
    kOpListsEntries = 0x08,      // the object is read as a listing, not as a document
    kOpListsSecondStore = 0x10,  // ... of the second record store (directory and presence)
    kOpHeadOnly = 0x20,          // the answer carries the head only (HEAD)
    kOpStreamsBody = 0x40,       // the operation reads the body itself as it arrives (a file upload)
};

struct HTTPOpRow {
    int32_t op;
    const char* method;            // the request method that starts it; null: chosen by the path
    uint32_t flags;
    HTTPOperation* (*builtIn)();   // the operation this layer serves it with; null: none (or from above)
    // The method's own start once the URL space is decided, before the cache and the login: true
    // when it answered the request or handed it on. Null: none.
    bool (*start)(CICHTTP& session) = nullptr;
};

// The row of a request method (letter case as sent: methods are upper case); null for a method
// this server does not know.
const HTTPOpRow* HTTPFindMethod(const char* method);
// The flags of an operation code (0 for a code without a row).
uint32_t HTTPOpFlags(int32_t op);
// The method that starts an operation code, for log lines; other for one the path chooses.
const char* HTTPOpMethodName(int32_t op, const char* other);

// The row of an operation code; null for a code without one.
const HTTPOpRow* HTTPFindOp(int32_t op);

// The built-in operations of this layer (their rows name them).
HTTPOperation* HTTPOptionsOperation();
HTTPOperation* HTTPCGIOperation();
HTTPOperation* HTTPActionOperation();
HTTPOperation* HTTPClientOperation();
// The starts of the rows: a CGI request outside the login space runs at once; a POST of XML or
// SOAP, or of a URL-encoded form whose URL names an action ("action"), becomes an action (run
// once logged in), any other one outside the login space runs its CGI program.
bool HTTPStartCGI(CICHTTP& session);
bool HTTPStartPost(CICHTTP& session);
// The fields of a URL-encoded form posted to an action template, as its template variables:
// "FORM_" and the field's name (names of letters, digits, "_" and "-", at most 64 characters;
// the first 256 fields); a field "VKey" is the form's validation key, checked against the
// session's keys for the request's host and used up, which gives the request an accepted key.
// Nothing for another body.
void HTTPTakeActionForm(CICHTTP& session);

// The request's web path as the WebDAV methods and OPTIONS see it: the login segment dropped, a
// personal path ("~name") kept, anything else of a logged-in user (or of every PUT) put below
// "__WWW"; curHTTPPath follows.
void HTTPMapWebPath(CICHTTP& session, bool put);

// The answer to a core-server event of a request whose operation does not take it: 500, so that
// the request is not left to its time-out.
void HTTPAnswerUnservedEvent(CICHTTP& session, int32_t event);

// The states the operations keep across a request's steps let go (the public search uncounted,
// an object-cache item not filled to its end flushed, the people page's templates released, the
// WebDAV state dropped): when a request ends and when its session goes.
void HTTPEndOperationStates(CICHTTP& session);
