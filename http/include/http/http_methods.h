// The operations of a request in one table: a row per request method (and per operation that the
// keyword segments of a path or the decoder choose), with what decoding does for it, the WebDAV
// features it needs, where OPTIONS names it in Allow, and the operation that serves it. The
// server's own rows are built in; a room adds the rows of the methods it carries out
// (HTTPRegisterMethod), so that a new method is one row and the file of its operation. An
// operation code is served by one operation: a room registers the operations it owns
// (HTTPRegisterOperation), and a second registration of a code is a fault that stops the start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    kOpWritesStore = 0x80,       // the method changes the store (a site's validation key is spent on it)
    kOpAnsweredHere = 0x100,     // without an operation the state machine answers it itself (GET's page)
};

// Where OPTIONS names a method in Allow: the server's root ("/"), the top collection of the user's
// space (no segment of its own: it is neither removed, moved nor locked), another collection, a
// resource that is no collection, a name not taken yet (what its folder would take), and one that
// ends in '/' (a collection's: it is made, not written).
enum HTTPAllowPlace : uint8_t {
    kAtServerRoot = 0x01,
    kAtSpaceRoot = 0x02,
    kAtCollection = 0x04,
    kAtResource = 0x08,
    kAtMissing = 0x10,
    kAtMissingCollection = 0x20,
    kAtExisting = kAtSpaceRoot | kAtCollection | kAtResource,
    kAtAnyMissing = kAtMissing | kAtMissingCollection,
    kAtAny = 0x3F,
};
// What else a place needs before Allow names the method there.
enum HTTPAllowNeed : uint8_t {
    kIfWritable = 0x01,   // the site is not read-only and the user is logged in
    kIfTrace = 0x02,      // TRACE is allowed for the request
    kIfCGIPath = 0x04,    // the path's first segment begins with "cgi-"
    kIfACLObject = 0x08,  // the object (for a missing one its folder) keeps an access list
};
// All WebDAV features: a gate or condition of any of them is met while WebDAV is on.
constexpr uint32_t kAnyDAVFeature = 0xFFFFFFFFu;
struct HTTPAllowRule {
    uint8_t places = 0;     // HTTPAllowPlace bits; 0: not named there
    uint8_t needs = 0;      // HTTPAllowNeed bits
    uint32_t features = 0;  // the request's WebDAV features must hold one of these (0: none asked)
};
// The facts of an OPTIONS answer that the rules are read against.
struct HTTPAllowFacts {
    HTTPAllowPlace place = kAtServerRoot;
    uint32_t features = 0;  // the request's "enablewebdavfeatures"
    bool writable = false, trace = false, cgiPath = false, aclObject = false;
};

struct HTTPOpRow {
    int32_t op = 0;
    const char* method = nullptr;  // the request method that starts it; null: chosen by the path
    uint32_t flags = 0;
    // The operation the row serves it with; null: none, or one a room registers for the code
    // (which then serves it in place of the row's own).
    HTTPOperation* (*builtIn)() = nullptr;
    // The method's own start once the URL space is decided, before the cache and the login: true
    // when it answered the request or handed it on. Null: none.
    bool (*start)(CICHTTP& session) = nullptr;
    // The WebDAV features one of which the method needs (0: none, kAnyDAVFeature: WebDAV on);
    // without them it is refused, and Allow does not name it.
    uint32_t davGate = 0;
    // Where Allow names it (a method served by nothing is never named).
    HTTPAllowRule allow[2] = {};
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

// Adds a room's row (owner names the room in the fault). The same row again is no change; a row
// whose method or code another row has already is refused, and is a registration fault.
bool HTTPRegisterMethod(const HTTPOpRow* row, const char* owner);
// Takes a room's row out again (a room that goes, a test's own row).
void HTTPUnregisterMethod(const HTTPOpRow* row);
// Registers the operation that serves a code (in place of its row's own). The same operation
// again is no change; a second operation for the code is refused and is a registration fault,
// whatever the order of the rooms.
bool HTTPRegisterOperation(int32_t op, HTTPOperation* operation, const char* owner);
// The registration faults since the last call (each a line naming the code and both owners),
// cleared; the module's start refuses to go on while there is one.
std::vector<std::string> HTTPTakeRegistrationFaults();

// Whether a method is served: a row with an operation (its own or a registered one) or a start
// of its own.
bool HTTPMethodServed(const HTTPOpRow& row);
// The Allow value of an OPTIONS answer: every served method whose rules name the place, its gate
// and the rule's conditions met by the facts, in the table's order, comma-separated.
std::string HTTPAllowList(const HTTPAllowFacts& facts);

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
