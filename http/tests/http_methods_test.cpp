// The table of methods and operations: what each method starts and what decoding does for it (the
// server's rows and the WebDAV room's), an operation installed from above in a row's place, a
// second registration of a code or method refused as a fault, and OPTIONS (a method of its own
// file and row) answered through a whole session with Allow from the table.
#include <gtest/gtest.h>

#include <string>

#include "http/http_methods.h"
#include "http/http_session.h"
#include "dav_rows.h"

namespace {

struct MethodRowWanted {
    const char* method;
    int32_t op;
    bool keepsBody, needsLogin, noLoginForms;
    bool streamsBody = false;
    bool writesStore = false;
};

// What the server does with each method it knows: GET, HEAD, OPTIONS and TRACE have no body of
// use to them (it is read and dropped); PUT's operation reads its body itself as it comes (a file
// upload is never held whole); the WebDAV methods that change the store need a login;
// none of the WebDAV methods, OPTIONS and TRACE takes a login form or cookie login; the WebDAV
// methods that change the store (ACL among them) spend a site's validation key.
const MethodRowWanted kExpected[] = {
    {"GET", opGet, false, false, false},       {"HEAD", opGet, false, false, false},
    {"POST", opPost, true, false, false},      {"PUT", opPut, false, true, false, true, true},
    {"DELETE", opDelete, true, true, false, false, true},   {"MOVE", opMove, true, true, true, false, true},
    {"OPTIONS", opOptions, false, false, true}, {"TRACE", opTrace, false, false, true},
    {"COPY", opCopy, true, true, true, false, true},        {"MKCOL", opMkcol, true, true, true, false, true},
    {"PROPFIND", opPropfind, true, false, true}, {"PROPPATCH", opProppatch, true, true, true, false, true},
    {"LOCK", opLock, true, true, true, false, true},        {"UNLOCK", opUnlock, true, true, true, false, true},
    {"ACL", opAcl, true, false, true, false, true},         {"REPORT", opReport, true, false, true},
};

TEST(HTTPMethodTable, EachMethodStartsItsOperation) {
    httptest::DAVRowsRegistered dav;  // the WebDAV room's rows, as the module has them
    for (const MethodRowWanted& r : kExpected) {
        const HTTPOpRow* row = HTTPFindMethod(r.method);
        ASSERT_NE(row, nullptr) << r.method;
        EXPECT_EQ(row->op, r.op) << r.method;
        EXPECT_EQ((row->flags & kOpKeepsBody) != 0, r.keepsBody) << r.method;
        EXPECT_EQ((row->flags & kOpStreamsBody) != 0, r.streamsBody) << r.method;
        EXPECT_EQ((row->flags & kOpNeedsLogin) != 0, r.needsLogin) << r.method;
        EXPECT_EQ((row->flags & kOpNoLoginForms) != 0, r.noLoginForms) << r.method;
        EXPECT_EQ((row->flags & kOpHeadOnly) != 0, std::string(r.method) == "HEAD") << r.method;
        EXPECT_EQ((row->flags & kOpWritesStore) != 0, r.writesStore) << r.method;
    }
    // The calendar and contact PUTs go on under codes of their own, which change the store too.
    EXPECT_EQ(HTTPOpFlags(opPutCalendar), uint32_t(kOpWritesStore));
    EXPECT_EQ(HTTPOpFlags(opPutContact), uint32_t(kOpWritesStore));
    for (const char* unknown : {"MKCALENDAR", "CONNECT", "PATCH", "GETX", "", "get"})
        EXPECT_EQ(HTTPFindMethod(unknown), nullptr) << unknown;
    // The reverse: an operation's method for log lines; one chosen by the path has none.
    EXPECT_STREQ(HTTPOpMethodName(opPropfind, "?"), "PROPFIND");
    EXPECT_STREQ(HTTPOpMethodName(opPutCalendar, "DAV"), "DAV");
    EXPECT_STREQ(HTTPOpMethodName(opDone, "?"), "?");
}

TEST(HTTPMethodTable, ListingOperationsReadTheirStores) {
    // The people pages read the second record store; the histories and searches the first.
    for (int32_t op : {opDirSearch, opNameValidate, opWhosOnline, opBuddies, opChatInvite})
        EXPECT_EQ(HTTPOpFlags(op) & (kOpListsEntries | kOpListsSecondStore), kOpListsEntries | kOpListsSecondStore)
            << op;
    for (int32_t op : {opListConference, opHistory, opSearchResults})
        EXPECT_EQ(HTTPOpFlags(op) & (kOpListsEntries | kOpListsSecondStore), kOpListsEntries) << op;
    for (int32_t op : {int32_t(opGet), int32_t(opSendFile), int32_t(opForm), int32_t(opNone), -1, 5000})
        EXPECT_EQ(HTTPOpFlags(op) & (kOpListsEntries | kOpListsSecondStore), 0u) << op;
    for (int32_t op : {int32_t(opSendFile), int32_t(opForm), int32_t(opNone), -1, 5000}) EXPECT_EQ(HTTPOpFlags(op), 0u) << op;
}

class SilentOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { started++; }
    void Event(CICHTTP&, int32_t, int32_t, MLItem*) override {}
    int started = 0;
};

// Restores what a test installed for an operation code.
class InstalledOperation {
  public:
    InstalledOperation(int32_t op, HTTPOperation* operation) : fOp(op), fOld(HTTPGetOperation(op)) {
        HTTPSetOperation(op, operation);
    }
    ~InstalledOperation() { HTTPSetOperation(fOp, fOld); }

  private:
    int32_t fOp;
    HTTPOperation* fOld;
};

TEST(HTTPMethodTable, AnInstalledOperationTakesTheRowsPlace) {
    HTTPOperation* builtIn = HTTPOptionsOperation();
    ASSERT_NE(builtIn, nullptr);
    SilentOperation other;
    {
        InstalledOperation guard(opOptions, nullptr);
        EXPECT_EQ(HTTPGetOperation(opOptions), builtIn);  // nothing installed: the row's own
        HTTPSetOperation(opOptions, &other);
        EXPECT_EQ(HTTPGetOperation(opOptions), &other);
        HTTPSetOperation(opOptions, nullptr);
        EXPECT_EQ(HTTPGetOperation(opOptions), builtIn);
    }
    // Codes out of range hold nothing and take nothing.
    HTTPSetOperation(-3, &other);
    HTTPSetOperation(100000, &other);
    EXPECT_EQ(HTTPGetOperation(-3), nullptr);
    EXPECT_EQ(HTTPGetOperation(100000), nullptr);
}

std::string AllowHeaderOf(const std::string& out, const std::string& name) {
    size_t at = out.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > out.find("\r\n\r\n")) return "<none>";
    at += name.size() + 4;
    return out.substr(at, out.find("\r\n", at) - at);
}

TEST(HTTPMethodTable, OptionsOfTheServerThroughTheWholePath) {
    InstalledOperation guard(opOptions, nullptr);  // the row's own operation, whatever a test installed
    for (const char* target : {"*", "/"}) {
        auto* mem = new CHTTPMemStream(std::string("OPTIONS ") + target +
                                       " HTTP/1.1\r\nHost: demo.example\r\nContent-Length: 3\r\n\r\nabc");
        CICHTTP s;
        s.stream.reset(mem);
        EXPECT_EQ(s.HandleRequest(), 0) << target;
        const std::string& out = mem->Output();
        EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK") << target << "\n" << out;
        // The server's own methods only (no room here), POST not for a caller who is no writer.
        EXPECT_EQ(AllowHeaderOf(out, "Allow"), "OPTIONS,GET,HEAD") << target;
        EXPECT_EQ(AllowHeaderOf(out, "DAV"), "<none>") << target;
        EXPECT_EQ(s.curOp, opDone);
        // The body was read and dropped: the method keeps none.
        EXPECT_EQ(s.hPostData, 0u);
        EXPECT_EQ(s.bodyReceived, 1);
    }
}

class Other : public HTTPOperation {
  public:
    void FirstStep(CICHTTP&) override {}
    void Event(CICHTTP&, int32_t, int32_t, MLItem*) override {}
};

// A code is served by one operation and a method is one row: what a second room registers for
// either is refused and kept as a fault (which stops the module's start), whatever the order.
TEST(HTTPMethodTable, ASecondRegistrationOfACodeOrMethodIsAFault) {
    ASSERT_TRUE(HTTPTakeRegistrationFaults().empty());
    Other first, second;
    InstalledOperation guard(opChat, nullptr);
    EXPECT_TRUE(HTTPRegisterOperation(opChat, &first, "room one"));
    EXPECT_TRUE(HTTPRegisterOperation(opChat, &first, "room one"));  // the same again (a restart): no fault
    EXPECT_TRUE(HTTPTakeRegistrationFaults().empty());
    EXPECT_FALSE(HTTPRegisterOperation(opChat, &second, "room two"));
    EXPECT_EQ(HTTPGetOperation(opChat), &first);  // the first stays; the second is no order to follow
    std::vector<std::string> faults = HTTPTakeRegistrationFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "operation 78 of room two is already registered by room one");
    EXPECT_TRUE(HTTPTakeRegistrationFaults().empty());  // taken once
    // A row is refused for a method the table has (the server's own or a room's) and for a code
    // that has a row.
    static const HTTPOpRow kSecondGet{.op = 96, .method = "GET"};
    static const HTTPOpRow kSecondOptions{.op = opOptions, .method = "OPTIONS2"};
    EXPECT_FALSE(HTTPRegisterMethod(&kSecondGet, "room two"));
    EXPECT_FALSE(HTTPRegisterMethod(&kSecondOptions, "room two"));
    faults = HTTPTakeRegistrationFaults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], "method GET (operation 96) of room two is already a row of the server");
    EXPECT_EQ(faults[1], "method OPTIONS2 (operation 53) of room two is already a row of the server");
    EXPECT_EQ(HTTPFindMethod("OPTIONS2"), nullptr);
    EXPECT_EQ(HTTPFindOp(96), nullptr);
    // A room's row is refused for a second room too, and named after the first.
    static const HTTPOpRow kBrew{.op = 96, .method = "BREW"};
    static const HTTPOpRow kBrewAgain{.op = 97, .method = "BREW"};
    ASSERT_TRUE(HTTPRegisterMethod(&kBrew, "teapot"));
    EXPECT_TRUE(HTTPRegisterMethod(&kBrew, "teapot"));
    EXPECT_FALSE(HTTPRegisterMethod(&kBrewAgain, "kettle"));
    faults = HTTPTakeRegistrationFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "method BREW (operation 97) of kettle is already a row of teapot");
    EXPECT_EQ(HTTPFindMethod("BREW"), &kBrew);
    HTTPUnregisterMethod(&kBrew);
    EXPECT_EQ(HTTPFindMethod("BREW"), nullptr);
    EXPECT_EQ(HTTPFindOp(96), nullptr);
}

TEST(HTTPMethodTable, AnInstalledOptionsOperationServesTheRequest) {
    SilentOperation other;
    InstalledOperation guard(opOptions, &other);
    auto* mem = new CHTTPMemStream("OPTIONS * HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    CICHTTP s;
    s.stream.reset(mem);
    EXPECT_EQ(s.HandleRequest(), 0);
    EXPECT_EQ(other.started, 1);
    EXPECT_EQ(mem->Output(), "");  // the installed one answers nothing: it was the one that ran
}

}  // namespace
