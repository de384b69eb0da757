// The room's methods as rows of the server's method table: OPTIONS' Allow read from the rows at
// every place (the server's root, the top of the user's space, collections, resources, names not
// taken yet) after the site's WebDAV features and the caller, and a method that a test room adds
// with one row and its own operation: decoded, answered and named in Allow, and gone with its row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/options_method.h"
#include "session_fixture.h"
#include "dav_fake_session.h"

namespace {

constexpr uint16_t kFolderType = 2, kFileType = 6, kConferenceType = 1, kMailboxType = 24;

class DAVMethodTable : public DAVOperationTest {};

TEST_F(DAVMethodTable, AllowNamesWhatEachPlaceServes) {
    const struct {
        const char* label;
        const char* path;
        const char* object;  // the core server's path of what exists (null: nothing)
        uint16_t type;
        uint8_t subtype;
        uint32_t features;
        bool login, readOnly;
        const char* allow;
    } rows[] = {
        // The top of the user's space is read and reported on, never removed, moved, copied,
        // patched or locked (those answer 400 there).
        {"space root", "/Login/", "", kFolderType, 0, 0x30F, true, false, "OPTIONS,GET,HEAD,PROPFIND,REPORT"},
        // A collection: what a writer may do to it, the access list of a mail folder.
        {"mailbox", "/Login/box/", "|BOX", kMailboxType, 0, 0x30F, true, false,
         "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,ACL,REPORT,LOCK,UNLOCK"},
        {"folder, no locks", "/Login/folder/", "|FOLDER", kFolderType, 0, 0x01, true, false,
         "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT"},
        // ACL is refused without its feature, and not named.
        {"calendar, no ACL feature", "/Login/cal/", "|CAL", kConferenceType, 21, 0x103, true, false,
         "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK"},
        // A reader of a read-only site: the reading methods only (ACL is no write of this site's).
        {"calendar, read only", "/Login/cal/", "|CAL", kConferenceType, 21, 0x10F, true, true,
         "OPTIONS,GET,HEAD,PROPFIND,ACL,REPORT"},
        // A resource answers REPORT (a sync-collection of it) as a collection does.
        {"file", "/Login/folder/a.txt", "|FOLDER|A.TXT", kFileType, 0, 0x03, true, false,
         "OPTIONS,GET,HEAD,PUT,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK"},
        // WebDAV off: DELETE and MOVE are refused (400), PUT still stores.
        {"file, WebDAV off", "/Login/folder/a.txt", "|FOLDER|A.TXT", kFileType, 0, 0, true, false,
         "OPTIONS,GET,HEAD,PUT"},
        // A name not taken yet: what makes it. ACL and REPORT of it answer 404, in a calendar and
        // in an address book alike.
        {"missing in a calendar", "/Login/cal/new.ics", "|CAL", kConferenceType, 21, 0x30F, true, false,
         "OPTIONS,PUT,MKCOL,LOCK"},
        {"missing in an address book", "/Login/people/new.vcf", "|PEOPLE", kFolderType, 7, 0x30F, true, false,
         "OPTIONS,PUT,MKCOL,LOCK"},
        // A name ending in '/' is a collection's: MKCOL makes it, no PUT writes it.
        {"missing collection", "/Login/folder/new/", "|FOLDER", kFolderType, 0, 0x03, true, false,
         "OPTIONS,MKCOL,LOCK"},
        {"missing, read only", "/Login/people/new.vcf", "|PEOPLE", kFolderType, 7, 0x30F, true, true, "OPTIONS"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        DAVSession s;
        if (row.login) LogIn(s);
        s.siteReadOnly = row.readOnly;
        s.settings.enableWebDAVFeatures = row.features;
        if (row.object) s.objects[row.object] = {0, row.type, row.subtype};
        std::string out = Run(s, opOptions, "OPTIONS", row.path);
        EXPECT_EQ(Status(out), 200) << out;
        EXPECT_EQ(Header(out, "Allow"), row.allow);
        EXPECT_EQ(s.curOp, opDone);
    }
}

TEST_F(DAVMethodTable, TheServersRootNamesWhatItAnswers) {
    const struct {
        uint32_t features;
        bool trace;
        const char* allow;
    } rows[] = {
        {0x03, false, "OPTIONS,GET,HEAD,PROPFIND,REPORT"},
        {0x03, true, "OPTIONS,TRACE,GET,HEAD,PROPFIND,REPORT"},
        {0, true, "OPTIONS,TRACE,GET,HEAD"},
    };
    for (const auto& row : rows) {
        DAVSession s;
        s.settings.enableWebDAVFeatures = row.features;
        s.settings.allowHTTPTrace = row.trace;
        std::string out = Run(s, opOptions, "OPTIONS", "/");
        EXPECT_EQ(Header(out, "Allow"), row.allow) << row.features << " " << row.trace;
        EXPECT_TRUE(s.opened.empty());
    }
}

// ---- A method a room adds ------------------------------------------------------------------------

// The test room's method: it answers 200 with the name of what it ran on.
class BrewOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        runs++;
        const std::string body = std::string("brewed ") + s.curHTTPPath;
        s.statusCode = 200;
        s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(int64_t(body.size())));
        s.SndData(body.data(), int64_t(body.size()));
        s.SndData(nullptr, -1);
        s.responseState = 2;
        s.curOp = opDone;
    }
    void Event(CICHTTP& s, int32_t event, int32_t, MLItem*) override { HTTPAnswerUnservedEvent(s, event); }
    static int runs;
};
int BrewOperation::runs = 0;

HTTPOperation* Brew() {
    static BrewOperation operation;
    return &operation;
}

constexpr int32_t kOpBrew = 96;  // a code no row has
// The whole of the method: one row. It keeps its body, takes no login form, needs WebDAV on, and
// OPTIONS names it on collections.
const HTTPOpRow kBrewRow{.op = kOpBrew, .method = "BREW", .flags = kOpKeepsBody | kOpNoLoginForms, .builtIn = Brew,
                         .davGate = kAnyDAVFeature, .allow = {{kAtCollection}}};

TEST_F(DAVMethodTable, ANewMethodIsOneRowAndItsOperation) {
    ASSERT_EQ(HTTPFindMethod("BREW"), nullptr);
    ASSERT_TRUE(HTTPRegisterMethod(&kBrewRow, "teapot"));
    EXPECT_TRUE(HTTPTakeRegistrationFaults().empty());
    // Decoded from the request line into its code, with its row's flags.
    {
        auto* line = new CHTTPMemStream("BREW /Login/pot/ HTTP/1.1\r\n");
        CICHTTP decoder;
        decoder.stream.reset(line);
        decoder.HandleRequest();
        EXPECT_EQ(decoder.curOp, kOpBrew);
        EXPECT_EQ(HTTPOpFlags(kOpBrew), uint32_t(kOpKeepsBody | kOpNoLoginForms));
        EXPECT_STREQ(HTTPOpMethodName(kOpBrew, "?"), "BREW");
    }
    // Answered by its operation.
    BrewOperation::runs = 0;
    DAVSession s;
    LogIn(s);
    std::string out = Run(s, kOpBrew, "BREW", "/Login/pot/");
    EXPECT_EQ(Status(out), 200) << out;
    EXPECT_EQ(Body(out), "brewed /Login/pot/");
    EXPECT_EQ(BrewOperation::runs, 1);
    // Named in Allow where its row says, after the methods before it.
    DAVSession o;
    LogIn(o);
    o.settings.enableWebDAVFeatures = 0x03;
    o.objects["|POT"] = {0, kFolderType, 0};
    out = Run(o, opOptions, "OPTIONS", "/Login/pot/");
    EXPECT_EQ(Header(out, "Allow"), "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK,BREW");
    DAVSession f;
    LogIn(f);
    f.settings.enableWebDAVFeatures = 0x03;
    f.objects["|POT|TEA"] = {0, kFileType, 0};
    out = Run(f, opOptions, "OPTIONS", "/Login/pot/tea");
    EXPECT_EQ(Header(out, "Allow").find("BREW"), std::string::npos) << out;  // not on a resource
    DAVSession off;
    LogIn(off);
    off.settings.enableWebDAVFeatures = 0;
    off.objects["|POT"] = {0, kFolderType, 0};
    out = Run(off, opOptions, "OPTIONS", "/Login/pot/");
    EXPECT_EQ(Header(out, "Allow").find("BREW"), std::string::npos) << out;  // its gate is shut
    // Its row taken out: unknown again and named nowhere.
    HTTPUnregisterMethod(&kBrewRow);
    EXPECT_EQ(HTTPFindMethod("BREW"), nullptr);
    DAVSession after;
    LogIn(after);
    after.settings.enableWebDAVFeatures = 0x03;
    after.objects["|POT"] = {0, kFolderType, 0};
    out = Run(after, opOptions, "OPTIONS", "/Login/pot/");
    EXPECT_EQ(Header(out, "Allow"), "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK");
}

// Every row of the room is registered once, and a second room's row for one of its methods or
// codes is a fault, not a choice.
TEST_F(DAVMethodTable, TheRoomsMethodsAreRegisteredOnce) {
    EXPECT_TRUE(HTTPTakeRegistrationFaults().empty());  // SetUp registered them (again)
    for (const DAVMethodRow& m : DAVMethods()) {
        EXPECT_EQ(HTTPFindOp(m.row.op), &m.row) << m.row.op;
        if (m.row.method) EXPECT_EQ(HTTPFindMethod(m.row.method), &m.row) << m.row.method;
        EXPECT_EQ(DAVMethodStep(m.row.op), m.step) << m.row.op;
        EXPECT_NE(m.step, nullptr) << m.row.op;
        EXPECT_NE(HTTPGetOperation(m.row.op), nullptr) << m.row.op;
    }
    static const HTTPOpRow kOtherMkcol{.op = 97, .method = "MKCOL"};
    EXPECT_FALSE(HTTPRegisterMethod(&kOtherMkcol, "other room"));
    std::vector<std::string> faults = HTTPTakeRegistrationFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "method MKCOL (operation 97) of other room is already a row of dav");
}

}  // namespace
