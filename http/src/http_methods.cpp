// The table of a request's operations: the methods the server knows, the operations that the
// keyword segments of a path and the decoder choose, what decoding does for each, and the
// operation that serves it (built in here, or installed from the layer that serves it).
#include "http/http_methods.h"

#include <cstring>
#include <string>
#include <vector>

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

constexpr uint32_t kListing = kOpListsEntries;
constexpr uint32_t kSecondStore = kOpListsEntries | kOpListsSecondStore;
constexpr HTTPAllowRule kEverywhere{kAtAny};
constexpr HTTPAllowRule kWhereItIs{kAtServerRoot | kAtExisting};

// The server's own rows. Rows with a method are matched against the request line (a room's rows
// after these); the first row of an operation code gives its flags. Allow names the methods in
// this order, a room's after them.
const HTTPOpRow kOps[] = {
    {.op = opOptions, .method = "OPTIONS", .flags = kOpNoLoginForms, .builtIn = HTTPOptionsOperation,
     .allow = {kEverywhere}},
    {.op = opTrace, .method = "TRACE", .flags = kOpNoLoginForms, .start = StartTrace,
     .allow = {{kAtAny, kIfTrace}}},
    {.op = opGet, .method = "GET", .flags = kOpAnsweredHere, .start = StartPublicGet, .allow = {kWhereItIs}},
    {.op = opGet, .method = "HEAD", .flags = kOpHeadOnly | kOpAnsweredHere, .allow = {kWhereItIs}},
    // A form or program takes a POST; Allow names it for a program's path and for the root
    // of a writer.
    {.op = opPost, .method = "POST", .flags = kOpKeepsBody, .builtIn = HTTPCGIOperation, .start = HTTPStartPost,
     .allow = {{kAtServerRoot, kIfWritable}, {kAtCollection | kAtResource, kIfCGIPath}}},
    // Chosen by the path's keywords or by the decoder.
    {.op = opCGI, .builtIn = HTTPCGIOperation, .start = HTTPStartCGI},
    {.op = opLoginPage, .start = StartLoginPage},
    {.op = opXMLAction, .builtIn = HTTPActionOperation},
    {.op = opSOAPAction, .builtIn = HTTPActionOperation},
    {.op = opHTTPClient, .builtIn = HTTPClientOperation},
    {.op = opListConference, .flags = kListing},
    {.op = opHistory, .flags = kListing},
    {.op = opSearchResults, .flags = kListing},
    {.op = opDirSearch, .flags = kSecondStore},
    {.op = opNameValidate, .flags = kSecondStore},
    {.op = opNameValidateMulti, .flags = kSecondStore},
    {.op = opUserListSearch, .flags = kSecondStore},
    {.op = opSubscribers, .flags = kSecondStore},
    {.op = opBuddies, .flags = kSecondStore},
    {.op = opWhosOnline, .flags = kSecondStore},
    {.op = opChatInvite, .flags = kSecondStore},
};

constexpr int32_t kOpCodes = 1000;

// The row of each operation code (the server's, then the rooms' in the order they came), and the
// operations registered for the codes (they take the place of a row's own) with their owners.
struct OpIndex {
    const HTTPOpRow* row[kOpCodes] = {};
    HTTPOperation* installed[kOpCodes] = {};
    const char* owner[kOpCodes] = {};
    std::vector<const HTTPOpRow*> rooms;  // the rooms' rows, in order
    std::vector<std::string> rowOwners;
    std::vector<std::string> faults;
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
    for (const HTTPOpRow* r : Index().rooms)
        if (r->method && strcmp(r->method, method) == 0) return r;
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
    if (!InRange(op)) return;
    Index().installed[op] = operation;
    Index().owner[op] = nullptr;
}

namespace {

void Fault(OpIndex& index, const std::string& line) {
    HTTPLog(0, "HTTP: %s", line.c_str());
    index.faults.push_back(line);
}

}  // namespace

bool HTTPRegisterMethod(const HTTPOpRow* row, const char* owner) {
    OpIndex& index = Index();
    for (const HTTPOpRow* r : index.rooms)
        if (r == row) return true;
    const char* who = owner ? owner : "?";
    if (!row || !InRange(row->op)) {
        Fault(index, std::string("row of ") + who + " has no operation code");
        return false;
    }
    const HTTPOpRow* same = index.row[row->op];
    if (!same && row->method) same = HTTPFindMethod(row->method);
    if (same) {
        std::string other = "the server";
        for (size_t i = 0; i < index.rooms.size(); i++)
            if (index.rooms[i] == same) other = index.rowOwners[i];
        Fault(index, "method " + std::string(row->method ? row->method : "(none)") + " (operation " +
                         std::to_string(row->op) + ") of " + who + " is already a row of " + other);
        return false;
    }
    index.rooms.push_back(row);
    index.rowOwners.emplace_back(who);
    index.row[row->op] = row;
    return true;
}

void HTTPUnregisterMethod(const HTTPOpRow* row) {
    OpIndex& index = Index();
    for (size_t i = 0; i < index.rooms.size(); i++) {
        if (index.rooms[i] != row) continue;
        index.rooms.erase(index.rooms.begin() + long(i));
        index.rowOwners.erase(index.rowOwners.begin() + long(i));
        if (InRange(row->op) && index.row[row->op] == row) index.row[row->op] = nullptr;
        return;
    }
}

bool HTTPRegisterOperation(int32_t op, HTTPOperation* operation, const char* owner) {
    OpIndex& index = Index();
    const char* who = owner ? owner : "?";
    if (!InRange(op) || !operation) {
        Fault(index, "operation " + std::to_string(op) + " of " + who + " cannot be registered");
        return false;
    }
    if (index.installed[op] == operation) return true;
    if (index.installed[op]) {
        Fault(index, "operation " + std::to_string(op) + " of " + who + " is already registered by " +
                         (index.owner[op] ? index.owner[op] : "another"));
        return false;
    }
    index.installed[op] = operation;
    index.owner[op] = owner;
    return true;
}

std::vector<std::string> HTTPTakeRegistrationFaults() {
    std::vector<std::string> faults;
    faults.swap(Index().faults);
    return faults;
}

bool HTTPMethodServed(const HTTPOpRow& row) {
    return HTTPGetOperation(row.op) || row.start || (row.flags & kOpAnsweredHere);
}

namespace {

bool Named(const HTTPOpRow& row, const HTTPAllowFacts& f) {
    if (!row.method || !HTTPMethodServed(row)) return false;
    if (row.davGate && !(f.features & row.davGate)) return false;
    for (const HTTPAllowRule& rule : row.allow) {
        if (!(rule.places & f.place)) continue;
        if ((rule.needs & kIfWritable) && !f.writable) continue;
        if ((rule.needs & kIfTrace) && !f.trace) continue;
        if ((rule.needs & kIfCGIPath) && !f.cgiPath) continue;
        if ((rule.needs & kIfACLObject) && !f.aclObject) continue;
        if (rule.features && !(f.features & rule.features)) continue;
        return true;
    }
    return false;
}

}  // namespace

std::string HTTPAllowList(const HTTPAllowFacts& facts) {
    std::string list;
    auto add = [&](const HTTPOpRow& row) {
        if (!Named(row, facts)) return;
        if (!list.empty()) list += ',';
        list += row.method;
    };
    for (const HTTPOpRow& r : kOps) add(r);
    for (const HTTPOpRow* r : Index().rooms) add(*r);
    return list;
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
