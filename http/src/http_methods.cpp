// The table of a request's operations: the methods the server knows, the operations that the
// keyword segments of a path and the decoder choose, what decoding does for each, and the
// operation that serves it (built in here, or installed from the layer that serves it).
#include "http/http_methods.h"

#include <cstring>

#include "http/get_request.h"
#include "http/http_session.h"
#include "http/people_ops.h"

namespace {

// A public GET without a core server to log in to gets the built-in answers at once.
bool StartPublicGet(CICHTTP& s) {
    if (s.isUserLogin || s.userID[0] || s.CoreConfigured()) return false;
    s.RunFirstStep();
    return true;
}

bool StartTrace(CICHTTP& s) {
    s.SendTrace();
    return true;
}

bool StartLoginPage(CICHTTP& s) {
    s.SendLoginPage();
    return true;
}

constexpr uint32_t kDAVMethod = kOpKeepsBody | kOpNoLoginForms;
constexpr uint32_t kListing = kOpListsEntries;
constexpr uint32_t kSecondStore = kOpListsEntries | kOpListsSecondStore;

// Rows with a method are matched against the request line in this order; the first row of an
// operation code gives its flags.
const HTTPOpRow kOps[] = {
    {opGet, "GET", 0, nullptr, StartPublicGet},
    {opGet, "HEAD", kOpHeadOnly, nullptr},
    {opPost, "POST", kOpKeepsBody, HTTPCGIOperation, HTTPStartPost},
    {opPut, "PUT", kOpStreamsBody | kOpNeedsLogin, nullptr},
    {opDelete, "DELETE", kOpKeepsBody | kOpNeedsLogin, nullptr},
    {opMove, "MOVE", kDAVMethod | kOpNeedsLogin, nullptr},
    {opOptions, "OPTIONS", kOpNoLoginForms, HTTPOptionsOperation},
    {opTrace, "TRACE", kOpNoLoginForms, nullptr, StartTrace},
    {opCopy, "COPY", kDAVMethod | kOpNeedsLogin, nullptr},
    {opMkcol, "MKCOL", kDAVMethod | kOpNeedsLogin, nullptr},
    {opPropfind, "PROPFIND", kDAVMethod, nullptr},
    {opProppatch, "PROPPATCH", kDAVMethod | kOpNeedsLogin, nullptr},
    {opLock, "LOCK", kDAVMethod | kOpNeedsLogin, nullptr},
    {opUnlock, "UNLOCK", kDAVMethod | kOpNeedsLogin, nullptr},
    {opAcl, "ACL", kDAVMethod, nullptr},
    {opReport, "REPORT", kDAVMethod, nullptr},
    // Chosen by the path's keywords or by the decoder.
    {opCGI, nullptr, 0, HTTPCGIOperation, HTTPStartCGI},
    {opLoginPage, nullptr, 0, nullptr, StartLoginPage},
    {opXMLAction, nullptr, 0, HTTPActionOperation},
    {opSOAPAction, nullptr, 0, HTTPActionOperation},
    {opHTTPClient, nullptr, 0, HTTPClientOperation},
    {opListConference, nullptr, kListing, nullptr},
    {opHistory, nullptr, kListing, nullptr},
    {opSearchResults, nullptr, kListing, nullptr},
    {opDirSearch, nullptr, kSecondStore, nullptr},
    {opNameValidate, nullptr, kSecondStore, nullptr},
    {opNameValidateMulti, nullptr, kSecondStore, nullptr},
    {opUserListSearch, nullptr, kSecondStore, nullptr},
    {opSubscribers, nullptr, kSecondStore, nullptr},
    {opBuddies, nullptr, kSecondStore, nullptr},
    {opWhosOnline, nullptr, kSecondStore, nullptr},
    {opChatInvite, nullptr, kSecondStore, nullptr},
};

constexpr int32_t kOpCodes = 1000;

// The row of each operation code, and the operations installed from above (they take the place
// of a built-in one).
struct OpIndex {
    const HTTPOpRow* row[kOpCodes] = {};
    HTTPOperation* installed[kOpCodes] = {};
    OpIndex() {
        for (const HTTPOpRow& r : kOps)
            if (r.op > 0 && r.op < kOpCodes && !row[r.op]) row[r.op] = &r;
    }
};

OpIndex& Index() {
    static OpIndex index;
    return index;
}

bool InRange(int32_t op) { return op > 0 && op < kOpCodes; }

}  // namespace

const HTTPOpRow* HTTPFindMethod(const char* method) {
    for (const HTTPOpRow& r : kOps)
        if (r.method && strcmp(r.method, method) == 0) return &r;
    return nullptr;
}

const HTTPOpRow* HTTPFindOp(int32_t op) { return InRange(op) ? Index().row[op] : nullptr; }

uint32_t HTTPOpFlags(int32_t op) {
    const HTTPOpRow* r = InRange(op) ? Index().row[op] : nullptr;
    return r ? r->flags : 0;
}

const char* HTTPOpMethodName(int32_t op, const char* other) {
    const HTTPOpRow* r = InRange(op) ? Index().row[op] : nullptr;
    return r && r->method ? r->method : other;
}

void HTTPSetOperation(int32_t op, HTTPOperation* operation) {
    if (InRange(op)) Index().installed[op] = operation;
}

HTTPOperation* HTTPGetOperation(int32_t op) {
    if (!InRange(op)) return nullptr;
    OpIndex& index = Index();
    if (index.installed[op]) return index.installed[op];
    const HTTPOpRow* r = index.row[op];
    return r && r->builtIn ? r->builtIn() : nullptr;
}

void HTTPEndOperationStates(CICHTTP& session) {
    // A listing's row template still held (a listing that did not reach its end).
    if (session.curRowTemplate) {
        if (HTTPTemplates* t = HTTPGetTemplates()) t->Release(session, session.curRowTemplate);
        session.curRowTemplate = nullptr;
    }
    session.curListTemplate = 0;
    session.curTemplateType[0] = session.curTemplateName[0] = 0;
    HTTPReleasePublicSearch(session);
    HTTPEndGetRequest(session);
    HTTPEndPeoplePage(session);
    session.davState.reset();
}
