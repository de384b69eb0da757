// The first steps of the WebDAV methods over a scripted core server: the refusals and their
// result codes, the answers given at once (OPTIONS of the server, the anonymous PROPFIND of "/",
// the principal-search-property-set REPORT), and what each successful start leaves for the
// method's handler (the object opened, the step, the segment appended, the parsers and flags).
// Also the request body's parser on its own: its lookups and its refusals of document types,
// entities, oversized and over-deep bodies.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "data/ml_item.h"
#include "http/dav/dav_request_xml.h"
#include "http/dav/dav_start.h"
#include "http/http_session.h"
#include "zp/zp_mem.h"
#include "session_fixture.h"
#include "dav_fake_session.h"

namespace {

// The path segments of the core server as the tests write them.
constexpr const char kWeb[] = "|/1:12|WWW";
// These are the second member of a scripted object, written {open result, type, subtype}. The
// tables below spell other kinds in place: a calendar is type 1 with subtype 21, and contacts and
// mailing lists are kFolder with subtypes 7 and 10.
constexpr uint16_t kFolder = 2, kDocument = 17;


// Adds nothing to its base, so the tests here get a suite name of their own while sharing the
// base's scripted sessions and result codes.
class DAVStart : public DAVOperationTest {};

// ---- OPTIONS --------------------------------------------------------------------------------

TEST_F(DAVStart, OptionsOfTheServerAnswersWithoutOpeningAnything) {
    // Each path gets a fresh session that is not logged in, so nothing left by the first answer
    // can help the second.
    for (const char* path : {"*", "/"}) {
        DAVSession s;
        std::string out = Run(s, opOptions, "OPTIONS", path);
        EXPECT_EQ(Status(out), 200) << path << "\n" << out;
        // Only the methods that answer are named, class 2 with them.
        EXPECT_EQ(Header(out, "DAV"), "1,2,3") << path;
        EXPECT_EQ(Header(out, "MS-Author-Via"), "DAV") << path;
        // Public describes the server and is expected to be the same for both paths, whereas Allow
        // below depends on the target. The strings are compared whole, so the order of the methods
        // counts too.
        EXPECT_EQ(Header(out, "Public"), "OPTIONS,GET,HEAD,POST,PUT,DELETE,MOVE,COPY,PROPFIND,PROPPATCH,MKCOL,LOCK,UNLOCK")
            << path;
        // "*" has no Allow; "/" allows POST only to a writer, and the reports it answers.
        EXPECT_EQ(Header(out, "Allow"), path[0] == '*' ? "<none>" : "OPTIONS,GET,HEAD,PROPFIND,REPORT") << path;
        // The answer has no body and must say so, or a client on a kept connection would go on
        // waiting for one.
        EXPECT_EQ(Header(out, "Content-Length"), "0");
        // s.opened records the segment of each open in order. Empty means the answer was made
        // without asking the core server for an object.
        EXPECT_TRUE(s.opened.empty()) << path;
        EXPECT_EQ(s.curOp, opDone);
    }
}

TEST_F(DAVStart, OptionsNameTheFeaturesOfTheSite) {
    // WebDAV off: the plain methods, no DAV header.
    DAVSession s;
    // The features are a bit set. With 0 the Allow list for "/" shrinks to the three plain
    // methods, losing PROPFIND and REPORT as well as the DAV header.
    s.settings.enableWebDAVFeatures = 0;
    std::string out = Run(s, opOptions, "OPTIONS", "/");
    EXPECT_EQ(Status(out), 200);
    EXPECT_EQ(Header(out, "Allow"), "OPTIONS,GET,HEAD");
    EXPECT_EQ(Header(out, "DAV"), "<none>");
}

TEST_F(DAVStart, OptionsOfAPathOpensItAndAnswersAfterItsKind) {
    DAVSession s;
    LogIn(s);
    // The fake finds an object by the exact segment the code sends. "/Login/folder/" loses its
    // login prefix and its slashes, and the name is put in upper case behind a '|', so the key has
    // to be "|FOLDER".
    s.objects[std::string("|") + "FOLDER"] = {0, kFolder, 0};
    std::string out = Run(s, opOptions, "OPTIONS", "/Login/folder/");
    ASSERT_EQ(s.opened.size(), 1u);
    EXPECT_EQ(s.opened[0], "|FOLDER");
    EXPECT_EQ(Status(out), 200) << out;
    EXPECT_EQ(Header(out, "DAV"), "1,2,3");
    // A folder's list has neither PUT nor MKCOL, and it names COPY, MOVE and the locking methods
    // that the answer for "/" leaves out.
    EXPECT_EQ(Header(out, "Allow"), "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK");
    // OPTIONS needs the object just long enough to learn its kind. Since no later step follows,
    // the start itself must close what it opened, exactly once.
    EXPECT_EQ(s.closes, 1);
    EXPECT_EQ(s.curOp, opDone);
}

TEST_F(DAVStart, OptionsOfAMissingOrRefusedPath) {
    for (ZPErr result : {ZPErr(1081), ZPErr(1030)}) {
        DAVSession s;
        LogIn(s);
        // An open of a segment that was never scripted gives 1081, so the missing path registers
        // nothing. The refusal has to be scripted, as an object whose open result is 1030.
        if (result != 1081) s.objects["|SECRET"] = {result, kFolder, 0};
        std::string out = Run(s, opOptions, "OPTIONS", "/Login/secret");
        EXPECT_EQ(Status(out), result == 1030 ? 403 : 404) << out;
        // The result code is kept beside the HTTP status, as text. Several codes can share one
        // status, so a test of the status alone would not notice a wrong code.
        EXPECT_EQ(codes.code, std::to_string(result));
        EXPECT_EQ(s.curOp, opDone);
    }
}

// ---- PROPFIND -------------------------------------------------------------------------------

const char kRootAnswer[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:multistatus xmlns:a=\"DAV:\"><a:response><a:href>/</a:href>"
    "<a:propstat><a:prop><a:creationdate>1980-01-01T00:00:00Z</a:creationdate><a:displayname>/</a:displayname>"
    "<a:lockdiscovery/><a:resourcetype><a:collection/></a:resourcetype><a:supportedlock><a:lockentry><a:lockscope>"
    "<a:exclusive/></a:lockscope><a:locktype><a:write/></a:locktype></a:lockentry><a:lockentry><a:lockscope>"
    "<a:shared/></a:lockscope><a:locktype><a:write/></a:locktype></a:lockentry></a:supportedlock>"
    "<a:getlastmodified>1980-01-01T00:00:00Z</a:getlastmodified></a:prop><a:status>HTTP/1.1 200 OK</a:status>"
    "</a:propstat></a:response></a:multistatus>\r\n";
// The answer to propname: the six properties of kRootAnswer in the same order, each an empty
// element because names were asked for and not values. As there, the closing "\r\n" is part of the
// body and so of its Content-Length.
const char kRootNamesAnswer[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><a:multistatus xmlns:a=\"DAV:\"><a:response><a:href>/</a:href>"
    "<a:propstat><a:prop><a:creationdate/><a:displayname/><a:lockdiscovery/><a:resourcetype/><a:supportedlock/>"
    "<a:getlastmodified/></a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat></a:response>"
    "</a:multistatus>\r\n";

TEST_F(DAVStart, AnonymousPropfindOfTheRootIsAnsweredHere) {
    const struct {
        const char* depth;
        const char* body;
        const char* contentType;
        const char* expect;
        // The answer's type follows the request's: "text/xml; charset=utf-8" gives "text/xml", and
        // a request without a Content-Type gives "application/xml".
        const char* type;
    } cases[] = {
        {"0", "", nullptr, kRootAnswer, "application/xml"},
        {nullptr, "", "text/xml", kRootAnswer, "text/xml"},
        {"0", "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>", "text/xml; charset=utf-8", kRootAnswer, "text/xml"},
        {"0", "<propfind xmlns='DAV:'><propname/></propfind>", "application/xml", kRootNamesAnswer, "application/xml"},
    };
    for (const auto& c : cases) {
        DAVSession s;
        std::vector<std::pair<const char*, const char*>> h;
        // A null entry leaves the header out altogether. The second row therefore shows that a
        // missing depth at the anonymous root is answered like "0", while an opened container
        // refuses it in a later test.
        if (c.depth) h.push_back({"depth", c.depth});
        if (c.contentType) h.push_back({"content-type", c.contentType});
        std::string out = Run(s, opPropfind, "PROPFIND", "/", c.body, h);
        EXPECT_EQ(Status(out), 207) << out;
        EXPECT_EQ(Body(out), c.expect);
        EXPECT_EQ(Header(out, "Content-Length"), std::to_string(strlen(c.expect)));
        // Compares as many characters as c.type has, so a parameter such as a charset may follow
        // in the answer.
        EXPECT_EQ(Header(out, "Content-Type").substr(0, strlen(c.type)), c.type);
        EXPECT_TRUE(s.opened.empty());
    }
}

TEST_F(DAVStart, AnonymousPropfindOfTheRootWithDepthIsSentToTheLogin) {
    // A depth that reaches below "/" asks for the members, which the fixed answer does not hold.
    // The anonymous client is therefore sent to log in, again without an open.
    for (const char* depth : {"1", "infinity"}) {
        DAVSession s;
        std::string out = Run(s, opPropfind, "PROPFIND", "/", "", {{"depth", depth}});
        EXPECT_EQ(Status(out), 301) << out;
        // Searches for the login path anywhere in the value, so the test holds whether the
        // redirect is an absolute URL or a bare path.
        EXPECT_NE(Header(out, "Location").find("/Login/"), std::string::npos) << out;
        EXPECT_TRUE(s.opened.empty());
    }
    // A principal request is not the root's answer either.
    DAVSession p;
    // The depth is "0", which with allprop got the fixed answer. What differs is
    // current-user-principal, a property that depends on who is logged in, so the request goes to
    // the login instead.
    std::string out = Run(p, opPropfind, "PROPFIND", "/",
                          "<d:propfind xmlns:d='DAV:'><d:prop><d:current-user-principal/></d:prop></d:propfind>",
                          {{"depth", "0"}});
    EXPECT_EQ(Status(out), 301) << out;
    // With the redirect off the root is opened like any other target.
    DAVSession q;
    // The setting that stops the slash redirect stops this one as well. A change to how it is read
    // affects both.
    q.settings.noTrailingSlashRedirect = 1;
    // The anonymous root is opened under the segment kWeb and not under an upper-cased name like
    // other paths, so the script must use that key exactly.
    q.objects[std::string(kWeb)] = {0, kFolder, 0};
    out = Run(q, opPropfind, "PROPFIND", "/", "", {{"depth", "1"}});
    ASSERT_EQ(q.opened.size(), 1u) << out;
    EXPECT_EQ(q.opened[0], kWeb);
    // The 207 is already written although the session waits at step 4: a listing sends its status
    // before the first member is known, so a later failure can no longer change it.
    EXPECT_EQ(Status(out), 207) << out;
    EXPECT_EQ(q.curStep, 4);  // its members follow
}

TEST_F(DAVStart, PropfindBodiesThatAreRefused) {
    const struct {
        const char* body;
        int status;
        // Goes into the failure message, to tell the rows apart when one of them fails.
        const char* why;
    } cases[] = {
        {"not xml at all", 400, "not XML"},
        {"<propfind xmlns='DAV:'><prop>", 400, "cut short"},
        {"<x:propfind xmlns:x='urn:other'><x:prop/></x:propfind>", 400, "propfind of another namespace"},
        {"<propfind xmlns='DAV:'></propfind>", 400, "no child"},
        {"<propfind xmlns='DAV:'><include/></propfind>", 400, "child of the wrong name"},
        {"<propfind xmlns='DAV:'><o:prop xmlns:o='urn:other'/></propfind>", 400, "child of another namespace"},
        {"<D:propfind xmlns:D=''><D:prop/></D:propfind>", 400, "prefix bound to the empty namespace"},
        {"<D:propfind xmlns:D='DAV:'><X:prop/></D:propfind>", 400, "unbound prefix"},
        {"<!DOCTYPE propfind [<!ENTITY e 'x'>]><propfind xmlns='DAV:'><prop/></propfind>", 400, "document type"},
        {"<propfind xmlns='DAV:'><prop>&e;</prop></propfind>", 400, "undeclared entity"},
    };
    for (const auto& c : cases) {
        DAVSession s;
        // PROPFIND of "/" with depth "0" is the request that is otherwise answered 207 with no
        // open and no login. A 400 here thus comes from the body and from nothing else about the
        // request.
        std::string out = Run(s, opPropfind, "PROPFIND", "/", c.body, {{"depth", "0"}});
        EXPECT_EQ(Status(out), c.status) << c.why << "\n" << out;
        EXPECT_EQ(s.curOp, opDone) << c.why;
        // The body is judged before the target, so a refused one costs no open and leaves nothing
        // to close.
        EXPECT_TRUE(s.opened.empty()) << c.why;
    }
}

TEST_F(DAVStart, PropfindBodiesPastTheBoundsAreRefused) {
    // A megabyte of whitespace inside a well-formed body: too large to be taken.
    std::string big = "<propfind xmlns='DAV:'><prop>" + std::string(1 << 20, ' ') + "</prop></propfind>";
    DAVSession s;
    std::string out = Run(s, opPropfind, "PROPFIND", "/", big, {{"depth", "0"}});
    // Too large has a status of its own, 413, apart from the 400 of a malformed body. The message
    // is cut to 300 characters to keep a failure readable.
    EXPECT_EQ(Status(out), 413) << out.substr(0, 300);
    // Nesting past the bound: no document.
    std::string deep = "<propfind xmlns='DAV:'><prop>";
    // With propfind and prop around them the hundred elements reach level 102. All of them are
    // closed again, so the text is well-formed and the depth alone is the reason for the refusal.
    for (int i = 0; i < 100; i++) deep += "<x>";
    for (int i = 0; i < 100; i++) deep += "</x>";
    deep += "</prop></propfind>";
    DAVSession t;
    out = Run(t, opPropfind, "PROPFIND", "/", deep, {{"depth", "0"}});
    EXPECT_EQ(Status(out), 400) << out.substr(0, 300);
}

TEST_F(DAVStart, PropfindDepthsOtherThanZeroOneOrInfinityAreRefused) {
    // "1x" guards against a number parse that stops at the first letter and takes it as 1. "-1"
    // and "99999" are whole numbers, and still neither may pass for infinity.
    for (const char* depth : {"2", "-1", "abc", "1x", "99999"}) {
        DAVSession s;
        std::string out = Run(s, opPropfind, "PROPFIND", "/", "", {{"depth", depth}});
        EXPECT_EQ(Status(out), 400) << depth << "\n" << out;
    }
}

TEST_F(DAVStart, PropfindOfAContainerNeedsAFiniteDepth) {
    const struct {
        const char* depth;
    } cases[] = {{nullptr}, {""}, {"infinity"}, {"Infinite"}};
    // A missing header, an empty one and either spelling of infinity all count as unbounded for a
    // container and get the same refusal.
    for (const auto& c : cases) {
        DAVSession s;
        LogIn(s);
        s.objects["|FOLDER"] = {0, kFolder, 0};
        std::vector<std::pair<const char*, const char*>> h;
        if (c.depth) h.push_back({"depth", c.depth});
        std::string out = Run(s, opPropfind, "PROPFIND", "/Login/folder/", "", h);
        EXPECT_EQ(Status(out), 403) << (c.depth ? c.depth : "(none)") << "\n" << out;
        // The href repeats the path as the client sent it, with "/Login" in front, and not the
        // shortened path that the session works on.
        EXPECT_EQ(Body(out),
                  "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:error xmlns:a=\"DAV:\"><a:propfind-finite-depth>"
                  "<a:href>/Login/folder/</a:href></a:propfind-finite-depth></a:error>\r\n");
        // Whether the target is a container is known only after the open. The refusal therefore
        // comes with the object open, and this path has to close it too.
        EXPECT_EQ(s.closes, 1);
    }
    // A document may be asked for without a depth.
    DAVSession d;
    LogIn(d);
    // A nested path becomes one segment per name, so "/Login/folder/note.txt" is looked up as
    // "|FOLDER|NOTE.TXT" in a single open.
    d.objects["|FOLDER|NOTE.TXT"] = {0, kDocument, 0};
    std::string out = Run(d, opPropfind, "PROPFIND", "/Login/folder/note.txt");
    EXPECT_EQ(Status(out), 207) << out;
    // A document has no members to list, so the answer is complete after the start and no step
    // waits for more events.
    EXPECT_EQ(d.curOp, opDone);
    // The filter is 0x2A30010, the same as a plain folder's.
    EXPECT_EQ(d.settings.webDAVObjectFilter, 0x2A00010u | 0x30000u);
}

TEST_F(DAVStart, PropfindOfAFolderWithoutItsSlashIsRedirected) {
    DAVSession s;
    LogIn(s);
    s.objects["|FOLDER"] = {0, kFolder, 0};
    std::string out = Run(s, opPropfind, "PROPFIND", "/Login/folder", "", {{"depth", "1"}});
    EXPECT_EQ(Status(out), 301) << out;
    std::string location = Header(out, "Location");
    // "/folder/" has eight characters. Comparing the tail alone leaves the host and the login
    // prefix out of the test.
    EXPECT_EQ(location.substr(location.size() - 8), "/folder/") << location;
    // The missing slash matters only once the target proves to be a folder, so the redirect too
    // comes after the open and must close it.
    EXPECT_EQ(s.closes, 1);
    // With the redirect off the folder is taken as if the slash were there.
    DAVSession t;
    LogIn(t);
    t.settings.noTrailingSlashRedirect = 1;
    t.objects["|FOLDER"] = {0, kFolder, 0};
    out = Run(t, opPropfind, "PROPFIND", "/Login/folder", "", {{"depth", "1"}});
    EXPECT_EQ(Status(out), 207) << out;
    EXPECT_EQ(t.curStep, 4);
    // The handler sees the path without "/Login" and with the slash added, just as if the client
    // had sent "/Login/folder/".
    EXPECT_STREQ(t.curHTTPPath, "/folder/");
}

TEST_F(DAVStart, PropfindStartsTheHandlerWithTheFilterOfTheTarget) {
    const struct {
        uint16_t type;
        uint8_t subtype;
        // Worked from the base 0x2A00010: the calendar clears 0x1C and sets 0x0C and 0x10000,
        // giving 0x2A1000C. Contacts and mailing lists clear 0x18 and set 0x0C, giving 0x2A0000C.
        // A plain folder keeps the base and adds 0x30000, giving 0x2A30010.
        uint32_t filter;
    } cases[] = {
        {1, 21, (0x2A00010u & ~0x1Cu) | 0x0Cu | 0x10000u},  // a calendar: its entries and calendars
        {kFolder, 7, (0x2A00010u & ~0x18u) | 0x0Cu},  // contacts: the cards, messages or documents
        {kFolder, 10, (0x2A00010u & ~0x18u) | 0x0Cu},  // a mailing list
        {kFolder, 0, 0x2A00010u | 0x30000u},
    };
    for (const auto& c : cases) {
        DAVSession s;
        LogIn(s);
        s.objects["|FOLDER"] = {0, c.type, c.subtype};
        std::string out = Run(s, opPropfind, "PROPFIND", "/Login/folder/", "", {{"depth", "1"}, {"user-agent", "curl/8"}});
        EXPECT_EQ(Status(out), 207) << out;
        EXPECT_EQ(s.curStep, 4);
        // The method is still running: the start leaves curOp in place so that the next event goes
        // back to the PROPFIND handler at step 4.
        EXPECT_EQ(s.curOp, opPropfind);
        EXPECT_EQ(s.settings.webDAVObjectFilter, c.filter) << int(c.type) << "/" << int(c.subtype);
        EXPECT_EQ(s.settings.templatesDisabled, 1);
        // Stops the test here if the state was not made, since the next lines read through it.
        ASSERT_TRUE(s.davState);
        EXPECT_TRUE(s.davState->openedForDAV);
        EXPECT_TRUE(s.davState->generalClient);
        // The end of the listing closes the multistatus and lets the object go.
        s.curStep = 6;
        // The step was set by hand so that no member rows have to be scripted. One event then runs
        // the end of the listing, and the close counted below belongs to that end and not to the
        // start.
        s.DispatchEvent(12, 0, nullptr);
        EXPECT_EQ(s.closes, 1);
        EXPECT_EQ(s.curOp, opDone);
    }
}

TEST_F(DAVStart, PropfindClientFlagsFromTheUserAgent) {
    const struct {
        const char* agent;
        // The name AddressBook is not enough. Both rows that expect true also name the system,
        // once as "Mac_OS_X/" and once as "Mac OS X/", while "AddressBook/6.0 CFNetwork" lacks it
        // and is treated as any other client.
        bool mac;
    } cases[] = {
        {"AddressBook/6.0 (1143) CardDAVPlugin/182 CFNetwork/520.0.13 Mac_OS_X/10.7.1 (11B26)", true},
        {"Mac OS X/10.8.2 (12C54) AddressBook/1167", true},
        {"AddressBook/6.0 CFNetwork", false},
        {"RIM", false},
        {"DAVx5/4.3", false},
    };
    for (const auto& c : cases) {
        DAVSession s;
        LogIn(s);
        s.objects["|FOLDER"] = {0, kFolder, 7};
        // The answer is dropped because just the flags left in davState matter here. The folder is
        // scripted so that the start gets far enough to leave them.
        Run(s, opPropfind, "PROPFIND", "/Login/folder/", "", {{"depth", "1"}, {"user-agent", c.agent}});
        ASSERT_TRUE(s.davState);
        EXPECT_EQ(s.davState->macAddressBookClient, c.mac) << c.agent;
        // In these rows the two flags exclude each other: a client is either the Mac address book
        // or a general one.
        EXPECT_EQ(s.davState->generalClient, !c.mac) << c.agent;
    }
}

TEST_F(DAVStart, PropfindOfAClientIDPath) {
    DAVSession s;
    LogIn(s);
    // "CID0" is refused from the path alone with 400. Had it been taken for an ordinary name, the
    // open of an unscripted segment would have given 404 instead.
    std::string out = Run(s, opPropfind, "PROPFIND", "/Login/CID0", "", {{"depth", "0"}});
    EXPECT_EQ(Status(out), 400) << out;
    EXPECT_TRUE(s.opened.empty());
}

TEST_F(DAVStart, PropfindOfAMissingOrRefusedTarget) {
    // 1015 and 1081 both become 404 and just 1030 becomes 403, so the code checked below is what
    // separates the first two.
    for (ZPErr result : {ZPErr(1081), ZPErr(1030), ZPErr(1015)}) {
        DAVSession s;
        LogIn(s);
        if (result != 1081) s.objects["|X"] = {result, kFolder, 0};
        std::string out = Run(s, opPropfind, "PROPFIND", "/Login/x/", "", {{"depth", "1"}});
        EXPECT_EQ(Status(out), result == 1030 ? 403 : 404) << out;
        EXPECT_EQ(codes.code, std::to_string(result));
    }
}

// ---- PROPPATCH ------------------------------------------------------------------------------

// The target is tried by its name first (a file opens so; here it is no object of its own, and
// a collection never is), then the parent is opened and listed: the target's properties are a
// field of its row there.
TEST_F(DAVStart, Proppatch) {
    // A body that passes every check: the right root in the DAV: namespace, and a foreign property
    // that binds its own prefix. The refused rows below each depart from this in one respect, or
    // reuse it to test the session or the path.
    const char* good =
        "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><Z:a xmlns:Z='urn:z'>1</Z:a></D:prop></D:set>"
        "</D:propertyupdate>";
    // One path without a trailing slash and one with it. The expected path further down is written
    // path + 6, which skips the six characters of "/Login": "/Login/f/sub/" leaves "/f/sub/".
    for (const char* path : {"/Login/f/doc", "/Login/f/sub/"}) {
        DAVSession s;
        LogIn(s);
        // Just the parent is scripted. The open of "|F|DOC" thus fails with 1081, and that failure
        // must lead on to the parent instead of being reported to the client.
        s.objects["|F"] = {0, kFolder, 0};
        std::string out = Run(s, opProppatch, "PROPPATCH", path, good);
        // Nothing may be written yet. The outcome of each property is known after the parent's
        // rows are read, so the handler sends the whole answer.
        EXPECT_EQ(out, "") << path;
        const std::vector<std::string> opens = path == std::string("/Login/f/doc")
                                                   ? std::vector<std::string>{"|F|DOC", "|F"}
                                                   : std::vector<std::string>{"|F"};
        EXPECT_EQ(s.opened, opens) << path;
        EXPECT_EQ(s.curStep, 4) << path;
        EXPECT_EQ(s.settings.templatesDisabled, 1);
        // The request's own name stays, a collection's trailing slash with it.
        EXPECT_STREQ(s.curHTTPPath, path + 6) << path;
    }
    // The last three rows keep the good body and vary the rest: a read-only site gives 403, a
    // session without a login 401, and the root, which has no parent to list, 400.
    const struct {
        const char* body;
        bool readOnly, loggedIn;
        const char* path;
        int status;
    } refused[] = {
        {"", false, true, "/Login/f/doc", 400},
        {"<D:propfind xmlns:D='DAV:'/>", false, true, "/Login/f/doc", 400},
        {"<D:propertyupdate xmlns:D=''/>", false, true, "/Login/f/doc", 400},
        // A property whose prefix nothing binds, one bound to XML's own namespace name.
        {"<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><Z:a/></D:prop></D:set></D:propertyupdate>", false, true,
         "/Login/f/doc", 400},
        {"<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><Z:a xmlns:Z='http://www.w3.org/XML/1998/namespace'/>"
         "</D:prop></D:set></D:propertyupdate>",
         false, true, "/Login/f/doc", 400},
        {good, true, true, "/Login/f/doc", 403},
        {good, false, false, "/f/doc", 401},
        {good, false, true, "/Login/", 400},
    };
    for (const auto& c : refused) {
        DAVSession t;
        if (c.loggedIn) LogIn(t);
        t.siteReadOnly = c.readOnly;
        t.objects["|F"] = {0, kFolder, 0};
        std::string out = Run(t, opProppatch, "PROPPATCH", c.path, c.body);
        EXPECT_EQ(Status(out), c.status) << c.body << "\n" << out;
        // "|F" could be opened in all of these rows, so an empty list shows that the checks come
        // before the first open.
        EXPECT_TRUE(t.opened.empty()) << c.body;
        EXPECT_EQ(t.curOp, opDone);
    }
    DAVSession u;
    LogIn(u);
    // The target's own open fails first with 1081, as it is not scripted. The 403 shows that the
    // answer follows the parent's result and not that first one.
    u.objects["|F"] = {1030, kFolder, 0};
    std::string out = Run(u, opProppatch, "PROPPATCH", "/Login/f/doc", good);
    EXPECT_EQ(Status(out), 403);
}

// ---- PUT ------------------------------------------------------------------------------------

TEST_F(DAVStart, PutRefusals) {
    // Rows with code "0" are refused for the form of the request, with no core server result
    // behind them. The others carry the code that belongs to the refusal: 1030 for a read-only
    // site and 1010 for a missing login.
    const struct {
        bool readOnly, loggedIn;
        const char* path;
        // A transfer coding other than plain chunked is refused with 501, even when chunked comes
        // last as in "gzip, chunked". With no such header a length is required, and an empty value
        // counts as none.
        std::vector<std::pair<const char*, const char*>> headers;
        int status;
        const char* code;
    } cases[] = {
        {true, true, "/Login/f/a.txt", {{"content-length", "3"}}, 403, "1030"},
        {false, false, "/f/a.txt", {{"content-length", "3"}}, 401, "1010"},
        {false, true, "/Login/f/a.txt", {{"transfer-encoding", "gzip"}}, 501, "0"},
        {false, true, "/Login/f/a.txt", {{"transfer-encoding", "gzip, chunked"}}, 501, "0"},
        {false, true, "/Login/f/a.txt", {}, 400, "0"},
        {false, true, "/Login/f/a.txt", {{"content-length", ""}}, 400, "0"},
        // No resource named: answered, not left to the connection's time-out.
        {false, true, "/Login/", {{"content-length", "3"}}, 400, "0"},
        {false, true, "/Login/f/", {{"content-length", "3"}}, 400, "0"},
    };
    for (const auto& c : cases) {
        DAVSession s;
        if (c.loggedIn) LogIn(s);
        s.siteReadOnly = c.readOnly;
        s.objects["|F"] = {0, kFolder, 0};
        std::string out = Run(s, opPut, "PUT", c.path, "", c.headers);
        EXPECT_EQ(Status(out), c.status) << c.path << "\n" << out;
        EXPECT_EQ(codes.code, c.code) << c.path;
        EXPECT_EQ(s.curOp, opDone);
        // "|F" is there to be opened, so a row that got past its check would show up here as well
        // as in the status.
        EXPECT_TRUE(s.opened.empty());
    }
}

TEST_F(DAVStart, PutOpensTheParentAndChoosesTheParser) {
    // The container decides first, then the name or the content type. In a calendar either ".ics"
    // in any case or text/calendar is enough; in contacts and mailing lists ".vcf" or
    // text/x-vcard. In a plain folder even "bob.vcf" sent as text/vcard stays an ordinary PUT.
    const struct {
        uint16_t type;
        uint8_t subtype;
        const char* name;
        const char* contentType;
        // The start replaces opPut in curOp with the more specific operation, so later events go
        // to a handler that parses the body instead of storing it as it comes.
        int32_t op;
        const char* path;
    } cases[] = {
        {1, 21, "meeting.ics", "application/octet-stream", opPutCalendar, "/cal/meeting.ics"},
        {1, 21, "MEETING.ICS", "text/plain", opPutCalendar, "/cal/MEETING.ICS"},
        {1, 21, "notes.txt", "text/calendar", opPutCalendar, "/cal/notes.txt"},
        {1, 21, "notes.txt", "text/plain", opPut, "/cal/notes.txt"},
        {kFolder, 7, "bob.vcf", "text/plain", opPutContact, "/cal/bob.vcf"},
        {kFolder, 10, "list", "text/x-vcard", opPutContact, "/cal/list"},
        {kFolder, 7, "list", "text/plain", opPut, "/cal/list"},
        {kFolder, 0, "bob.vcf", "text/vcard", opPut, "/cal/bob.vcf"},
        // The safe name of an unsafe one; a CardDAV resource keeps the name as sent.
        {kFolder, 0, "a%3Ab.txt", "text/plain", opPut, "/cal/a-b.txt"},
        {kFolder, 7, "a%3Ab.vcf", "text/plain", opPutContact, "/cal/a%3Ab.vcf"},
    };
    for (const auto& c : cases) {
        DAVSession s;
        LogIn(s);
        // Every row uses the folder name "cal" whatever its kind, so the parser can only have been
        // chosen from the scripted type and subtype.
        s.objects["|CAL"] = {0, c.type, c.subtype};
        std::string path = std::string("/Login/cal/") + c.name;
        std::string out = Run(s, opPut, "PUT", path.c_str(), "BEGIN:X\r\n",
                              {{"content-type", c.contentType}});
        EXPECT_EQ(out, "") << c.name;
        ASSERT_EQ(s.opened.size(), 1u) << c.name;
        // The parent is opened and not the file: a new file has no object yet, and the parent's
        // kind is what selects the parser.
        EXPECT_EQ(s.opened[0], "|CAL");
        EXPECT_EQ(s.curOp, c.op) << c.name;
        EXPECT_EQ(s.curStep, 4);
        EXPECT_STREQ(s.curHTTPPath, c.path) << c.name;
        ASSERT_TRUE(s.davState);
        EXPECT_EQ(bool(s.davState->calendarParser), c.op == opPutCalendar) << c.name;
        EXPECT_EQ(s.davState->calendarParserInUse, c.op == opPutCalendar) << c.name;
        EXPECT_EQ(bool(s.davState->cardParser), c.op == opPutContact) << c.name;
        // PUT leaves this flag false, whereas a PROPFIND and the methods in ParentMethodChecks set
        // it. Code that shares the state can tell the two ways of opening apart by it.
        EXPECT_FALSE(s.davState->openedForDAV);
        // The last segment is kept decoded, "a%3Ab.txt" as "a:b.txt", even where curHTTPPath was
        // changed to the safe name "a-b.txt". Both forms are needed, so neither may overwrite the
        // other.
        EXPECT_STREQ(s.davState->lastSegment, std::regex_replace(c.name, std::regex("%3A"), ":").c_str());
        // The calendar and contact PUTs read their body themselves: "BEGIN:X" holds neither a
        // calendar nor a card, which only their parsers refuse (412).
        if (c.op == opPut) continue;
        mem->Add("BEGIN:X\r\n");
        s.DispatchEvent(12, 0, &s.item);
        // Read from the connection's output, because Run returned before this event and its result
        // cannot hold the answer.
        EXPECT_EQ(Status(mem->Output()), 412) << c.name;
        EXPECT_EQ(s.curOp, opDone) << c.name;
    }
}

TEST_F(DAVStart, PutIntoAMissingOrRefusedParent) {
    for (ZPErr result : {ZPErr(1081), ZPErr(1030)}) {
        DAVSession s;
        LogIn(s);
        if (result != 1081) s.objects["|F"] = {result, kFolder, 0};
        std::string out = Run(s, opPut, "PUT", "/Login/f/a.txt", "abc");
        // A missing folder is a conflict (RFC 4918 9.7.1): it is to be made first.
        EXPECT_EQ(Status(out), result == 1030 ? 403 : 409) << out;
        EXPECT_EQ(codes.code, std::to_string(result));
        // The resource reported is the folder that is missing, "/f", and not the file that was to
        // be put into it.
        if (result == 1081) EXPECT_EQ(codes.resource, "/f");
    }
}

// ---- DELETE, MOVE, COPY, MKCOL, LOCK, UNLOCK, ACL --------------------------------------------

struct MethodCase {
    int32_t op;
    const char* method;
    // The rows show what the bits gate: with 0 a DELETE is refused, with 0x01 LOCK and UNLOCK
    // still are, 3 lets LOCK start, and ACL starts with 0x0B but not with 0x03.
    uint32_t features;
    bool readOnly, loggedIn;
    const char* path;
    std::vector<std::pair<const char*, const char*>> headers;
    std::string body;
    int status;  // 0: started
    // Compared in the refused rows alone, so a started row leaves it empty.
    const char* code;
    const char* why;
};

TEST_F(DAVStart, ParentMethodChecks) {
    // The start looks at the root element and the namespaces, not at completeness. This lockinfo
    // has no locktype and the acl below an empty ace, yet both let their methods start, so the
    // content is left for the handler to judge.
    const char* lockinfo = "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>";
    const char* acl = "<D:acl xmlns:D='DAV:'><D:ace/></D:acl>";
    // The host has to be the one the session answers for. Among the rows, "DEMO.example.:80"
    // passes as the same host, so case, a closing dot and the default port do not count, while
    // another host gives 502 and user info or a foreign scheme 400.
    const std::vector<std::pair<const char*, const char*>> dest = {{"destination", "http://demo.example/Login/g"}};
    // Most rows change one thing from a request that would start. An ACL starts on a read-only
    // site where a DELETE is refused, and DELETE, MKCOL and UNLOCK answer 415 to a body, though a
    // single byte is let through as none.
    const MethodCase cases[] = {
        {opDelete, "DELETE", 0, false, true, "/Login/f/a", {}, "", 400, "0", "WebDAV off"},
        {opMove, "MOVE", 3, false, true, "/Login/f/a", {}, "", 400, "1007", "MOVE without a destination"},
        {opCopy, "COPY", 3, false, true, "/Login/f/a", {{"new-uri", "/g"}}, "", 400, "1007", "COPY with new-uri"},
        {opMove, "MOVE", 3, false, true, "/Login/f/a", {{"new-uri", "/Login/g"}}, "", 0, "", "MOVE with new-uri"},
        {opMove, "MOVE", 3, false, true, "/Login/f/a", {{"destination", "http://elsewhere.example/g"}}, "", 502, "1007",
         "destination on another host"},
        {opCopy, "COPY", 3, false, true, "/Login/f/a", {{"destination", "https://evil@demo.example/g"}}, "", 400, "1007",
         "destination with user info"},
        {opCopy, "COPY", 3, false, true, "/Login/f/a", {{"destination", "file:///etc/passwd"}}, "", 400, "1007",
         "destination of another scheme"},
        {opCopy, "COPY", 3, false, true, "/Login/f/a", {{"destination", "http://DEMO.example.:80/g"}}, "", 0, "",
         "destination on this host"},
        {opMove, "MOVE", 3, false, true, "/Login/f/a", dest, "", 0, "", "MOVE"},
        {opMove, "MOVE", 3, false, true, "/Login/", dest, "", 400, "0", "MOVE of the root"},
        {opDelete, "DELETE", 3, false, true, "/Login/", {}, "", 400, "0", "DELETE of the root"},
        {opDelete, "DELETE", 3, true, true, "/Login/f/a", {}, "", 403, "1030", "read-only site"},
        {opDelete, "DELETE", 3, false, false, "/f/a", {}, "", 401, "1010", "not logged in"},
        {opAcl, "ACL", 0x0B, true, true, "/Login/f/a", {}, acl, 0, "", "ACL on a read-only site"},
        {opAcl, "ACL", 0x03, false, true, "/Login/f/a", {}, acl, 400, "0", "ACL without the feature"},
        {opAcl, "ACL", 0x0B, false, true, "/Login/f/a", {}, lockinfo, 400, "0", "ACL without an acl element"},
        {opLock, "LOCK", 0x01, false, true, "/Login/f/a", {}, lockinfo, 400, "0", "LOCK without locking"},
        {opUnlock, "UNLOCK", 0x01, false, true, "/Login/f/a", {{"lock-token", "<x>"}}, "", 400, "0",
         "UNLOCK without locking"},
        {opLock, "LOCK", 3, false, true, "/Login/f/a", {}, lockinfo, 0, "", "LOCK"},
        {opLock, "LOCK", 3, false, true, "/Login/f/a", {}, "", 0, "", "LOCK without a body (a refresh)"},
        {opLock, "LOCK", 3, false, true, "/Login/f/a", {}, acl, 400, "0", "LOCK without lockinfo"},
        {opLock, "LOCK", 3, false, true, "/Login/f/a", {}, "<D:lockinfo xmlns:D=''/>", 400, "0", "LOCK, empty namespace"},
        {opLock, "LOCK", 3, false, true, "/Login/f/a", {},
         "<!DOCTYPE l [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><D:lockinfo xmlns:D='DAV:'>&x;</D:lockinfo>", 400, "0",
         "LOCK with an external entity"},
        {opDelete, "DELETE", 3, false, true, "/Login/f/a", {}, "<x/>", 415, "0", "DELETE with a body"},
        {opMkcol, "MKCOL", 3, false, true, "/Login/f/a", {}, "abc", 415, "0", "MKCOL with a body"},
        {opUnlock, "UNLOCK", 3, false, true, "/Login/f/a", {}, "<x/>", 415, "0", "UNLOCK with a body"},
        {opDelete, "DELETE", 3, false, true, "/Login/f/a", {}, "x", 0, "", "a body of one byte is no body"},
        {opMkcol, "MKCOL", 3, false, true, "/Login/f/a", {}, "", 0, "", "MKCOL"},
    };
    for (const auto& c : cases) {
        DAVSession s;
        if (c.loggedIn) LogIn(s);
        s.siteReadOnly = c.readOnly;
        s.settings.enableWebDAVFeatures = c.features;
        s.objects["|F"] = {0, kFolder, 0};
        std::string out = Run(s, c.op, c.method, c.path, c.body, c.headers);
        if (c.status) {
            EXPECT_EQ(Status(out), c.status) << c.why << "\n" << out;
            EXPECT_EQ(codes.code, c.code) << c.why;
            EXPECT_EQ(s.curOp, opDone) << c.why;
            // "|F" is scripted in every row, so a refused request that reached the core server
            // would leave its segment here.
            EXPECT_TRUE(s.opened.empty()) << c.why;
        } else {
            // A started method has sent nothing: its status depends on the parent's rows, which
            // are read from step 4 on.
            EXPECT_EQ(out, "") << c.why;
            // A DELETE or LOCK tries its target by its name first (here it is no object of its own).
            const std::vector<std::string> opens = c.op == opDelete || c.op == opLock
                                                       ? std::vector<std::string>{"|F|A", "|F"}
                                                       : std::vector<std::string>{"|F"};
            // The other methods that start here, MOVE, COPY, MKCOL and ACL, go straight to the
            // parent. The whole list is compared, so an extra open fails the test as well as a
            // missing one.
            EXPECT_EQ(s.opened, opens) << c.why;
            EXPECT_EQ(s.curOp, c.op) << c.why;
            EXPECT_EQ(s.curStep, 4) << c.why;
            // Although the parent was opened, the path still names the target, which the handler
            // must find among the parent's rows.
            EXPECT_STREQ(s.curHTTPPath, "/f/a") << c.why;
            EXPECT_EQ(s.settings.templatesDisabled, 1) << c.why;
            ASSERT_TRUE(s.davState);
            EXPECT_TRUE(s.davState->openedForDAV);
            // Of the bits in the mask, 0x8000, 0x20, 0x10, 0x08 and 0x04, just 0x08 may be set.
            // Bits outside the mask are not looked at.
            EXPECT_EQ(s.davState->openAttrs & 0x803C, 0x08) << c.why;
            EXPECT_STREQ(s.davState->safeName, "a");
        }
        // The session is new for each row but codes is shared by them all. Without this a row that
        // reported no code could pass on the one left by the row before it.
        codes.code.clear();
    }
}

TEST_F(DAVStart, ParentMethodOpenFailures) {
    // The same result gives different statuses. For MKCOL and LOCK, which may make the target, a
    // missing parent is a conflict, 409; for DELETE and COPY it means there is no such resource,
    // 404. A refusal, 1030, stays 403.
    const struct {
        int32_t op;
        const char* method;
        ZPErr result;
        int status;
    } cases[] = {
        {opMkcol, "MKCOL", 1081, 409}, {opLock, "LOCK", 1081, 409}, {opDelete, "DELETE", 1081, 404},
        {opCopy, "COPY", 1081, 404},   {opMkcol, "MKCOL", 1030, 403}, {opDelete, "DELETE", 1015, 404},
        {opMkcol, "MKCOL", 1005, 409}, {opLock, "LOCK", 1015, 409},
    };
    for (const auto& c : cases) {
        DAVSession s;
        LogIn(s);
        if (c.result != 1081) s.objects["|F"] = {c.result, kFolder, 0};
        // The destination is needed by COPY, which would otherwise be refused before its open, and
        // the other methods start with it present too. It also shows that a bare path without a
        // host is accepted.
        std::string out = Run(s, c.op, c.method, "/Login/f/a", "", {{"destination", "/Login/g"}});
        EXPECT_EQ(Status(out), c.status) << c.method << " " << c.result << "\n" << out;
        // DELETE and LOCK try "|F|A" first and get 1081 for it. In their rows with 1015 the code
        // expected is the parent's, so the later result must replace the earlier one.
        EXPECT_EQ(codes.code, std::to_string(c.result));
        EXPECT_EQ(s.curOp, opDone);
    }
}

// ---- REPORT ---------------------------------------------------------------------------------

TEST_F(DAVStart, ReportOfThePrincipalSearchProperties) {
    // The root alone makes up this request, which needs no children: it asks which properties a
    // principal search can use, and the answer is a fixed text.
    const char* body = "<D:principal-search-property-set xmlns:D='DAV:'/>";
    DAVSession s;
    LogIn(s);
    std::string out = Run(s, opReport, "REPORT", "/Login/principals/", body, {{"depth", "0"}});
    EXPECT_EQ(Status(out), 207) << out;
    EXPECT_EQ(Header(out, "Content-Type").substr(0, 8), "text/xml");
    std::string expect =
        "<?xml version='1.0' encoding='UTF-8'?><principal-search-property-set xmlns='DAV:'>"
        "<principal-search-property><prop><displayname/></prop><description xml:lang='en'>Display Name</description>"
        "</principal-search-property></principal-search-property-set>";
    // The body goes chunked: its one chunk holds the text.
    EXPECT_NE(Body(out).find(expect), std::string::npos) << out;
    // The answer does not depend on the target, so "/principals/" is never looked up, and no
    // script was given for it.
    EXPECT_TRUE(s.opened.empty());
    DAVSession t;
    LogIn(t);
    // This report is defined for depth 0, so the same body with "1" is refused instead of being
    // answered as if the header were absent.
    out = Run(t, opReport, "REPORT", "/Login/principals/", body, {{"depth", "1"}});
    EXPECT_EQ(Status(out), 400) << out;
}

TEST_F(DAVStart, AnonymousReportOfThePrincipalsIsSentToTheLogin) {
    DAVSession s;
    std::string out = Run(s, opReport, "REPORT", "/principals/", "<D:expand-property xmlns:D='DAV:'/>");
    EXPECT_EQ(Status(out), 301) << out;
    std::string location = Header(out, "Location");
    // The expected tail has 18 characters. The original path is kept behind "/Login", so that the
    // client repeats its request at the right place after logging in.
    EXPECT_EQ(location.substr(location.size() - 18), "/Login/principals/") << location;
}

TEST_F(DAVStart, ReportOpensTheTargetOrItsParent) {
    const char* multiget =
        "<C:calendar-multiget xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'><D:prop><D:getetag/></D:prop>"
        "<D:href>/Login/cal/a.ics</D:href></C:calendar-multiget>";
    const char* sync = "<D:sync-collection xmlns:D='DAV:'><D:sync-token/><D:prop/></D:sync-collection>";
    const char* query = "<C:calendar-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'/>";
    const struct {
        const char* path;
        const char* body;
        const char* depth;
        // Just the calendar-query with depth "0" goes to the parent. The same query with "1", the
        // multiget and the sync-collection open the path itself, even though the last two also
        // carry depth "0".
        const char* opened;
        const char* after;
        // The expected state of bit 0x04 in openAttrs, which is set for the sync-collection and
        // clear for the other reports.
        uint16_t attrs;
    } cases[] = {
        {"/Login/cal/x", multiget, "0", "|CAL|X", "/cal/x", 0},
        {"/Login/cal/x", query, "0", "|CAL", "/cal/x", 0},
        {"/Login/cal/x", query, "1", "|CAL|X", "/cal/x", 0},
        {"/Login/cal/x/", sync, "0", "|CAL|X", "/cal/x/", 0x04},
    };
    for (const auto& c : cases) {
        DAVSession s;
        LogIn(s);
        s.objects["|CAL"] = {0, 1, 21};
        // Parent and child are both scripted as calendars. Either open would succeed, so the
        // recorded segment, and not a failed open, decides the test.
        s.objects["|CAL|X"] = {0, 1, 21};
        std::string out = Run(s, opReport, "REPORT", c.path, c.body, {{"depth", c.depth}});
        EXPECT_EQ(out, "") << c.path;
        ASSERT_EQ(s.opened.size(), 1u);
        EXPECT_EQ(s.opened[0], c.opened) << c.body;
        // The path keeps naming the requested resource, with its trailing slash if it had one,
        // even in the row where the parent was opened in its place.
        EXPECT_STREQ(s.curHTTPPath, c.after);
        EXPECT_EQ(s.curStep, 4);
        // The calendar filter again, 0x2A1000C, as PROPFIND sets it for the same kind of target.
        EXPECT_EQ(s.settings.webDAVObjectFilter, (0x2A00010u & ~0x1Cu) | 0x0Cu | 0x10000u);
        EXPECT_EQ(s.davState->openAttrs & 0x04, c.attrs);
    }
    // One body that is cut short and one that parses but binds a prefix to the empty namespace.
    // Both give 400, so a parsed document is not enough and the namespaces are checked as well.
    for (const char* bad : {"<r/", "<D:x xmlns:D=''/>"}) {
        DAVSession s;
        LogIn(s);
        std::string out = Run(s, opReport, "REPORT", "/Login/cal/", bad);
        EXPECT_EQ(Status(out), 400) << bad;
    }
}

// ---- the body's parser ----------------------------------------------------------------------

TEST(DAVRequestXMLTest, FindsElementsByNameAndNamespace) {
    // Two elements are called "prop", one in DAV: and one in another namespace nested inside it,
    // so a lookup by name alone would confuse them.
    std::string text =
        "<?xml version='1.0'?><D:propfind xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'>"
        "<D:prop><C:calendar-data/><prop xmlns='urn:other'/></D:prop></D:propfind>";
    DAVRequestXML x(text.data(), text.size());
    ASSERT_EQ(x.Result(), DAVRequestXML::Outcome::kParsed);
    EXPECT_TRUE(DAVElementIs(x.RootElement(), "propfind", "DAV:"));
    xmlNodePtr prop = x.FindElement("prop", "DAV:");
    ASSERT_NE(prop, nullptr);
    // Both calls return a pointer to the node in the same tree, not a copy, so they can be
    // compared directly.
    EXPECT_EQ(DAVFirstChildElement(prop), x.FindElement("calendar-data", "urn:ietf:params:xml:ns:caldav"));
    xmlNodePtr other = x.FindElement("prop", "urn:other");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, prop);
    // A null namespace means an element in no namespace, not one in any. Both "prop" elements have
    // a namespace, so nothing is found.
    EXPECT_EQ(x.FindElement("prop", nullptr), nullptr);
    EXPECT_EQ(x.FindElement("calendar-data", "DAV:"), nullptr);
    EXPECT_EQ(DAVFirstChildElement(other), nullptr);
    EXPECT_TRUE(x.CheckNamespaces());
}

TEST(DAVRequestXMLTest, NamespaceCheck) {
    // A prefix must be bound to a nonempty name, on elements and attributes alike, and binding one
    // to "" is refused even if it is never used. The default namespace may be empty: xmlns='' just
    // takes it away.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"<a xmlns='DAV:'/>", true},
        {"<a xmlns=''/>", true},
        {"<p:a xmlns:p='DAV:'><b/></p:a>", true},
        {"<p:a xmlns:p=''/>", false},
        {"<a xmlns:p=''/>", false},
        {"<a><p:b/></a>", false},
        {"<a p:x='1'/>", false},
        {"<a xmlns:p='urn:x' p:x='1'/>", true},
    };
    for (const auto& c : cases) {
        DAVRequestXML x(c.text, strlen(c.text));
        // Each row yields a document, even the ones with bad prefixes. The parse does not refuse
        // them, so a caller that skips CheckNamespaces would go on with names that have no
        // namespace behind them.
        ASSERT_TRUE(x.HasDocument()) << c.text;
        EXPECT_EQ(x.CheckNamespaces(), c.ok) << c.text;
    }
    // The casts select the constructor for a pointer and a size over the one for a session and a
    // handle, which a plain nullptr and 0 could also fit.
    DAVRequestXML none(static_cast<const void*>(nullptr), size_t(0));
    EXPECT_EQ(none.Result(), DAVRequestXML::Outcome::kNoBody);
    // With no document there is nothing to object to, so true does not mean that a body was read.
    // Callers have to look at Result as well.
    EXPECT_TRUE(none.CheckNamespaces());
    EXPECT_EQ(none.RootElement(), nullptr);
    EXPECT_EQ(none.FindElement("a", nullptr), nullptr);
}

TEST(DAVRequestXMLTest, DocumentTypesAndEntitiesAreRefused) {
    // A file that an external entity names: the parse must not read it.
    char dir[] = "/tmp/davxmlXXXXXX";
    // Replaces the six X in place with a unique name, so runs at the same time do not share a
    // directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string canary = std::string(dir) + "/canary";
    FILE* f = fopen(canary.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("CANARY-TEXT", f);
    fclose(f);
    // What they share is a document type, and that alone is refused: the last one declares no
    // entity at all. The fourth would grow if it were expanded, with &c; standing for ten times
    // &b;, that ten times &a;, and that ten characters, 1000 in all.
    const std::string cases[] = {
        "<!DOCTYPE a [<!ENTITY e SYSTEM 'file://" + canary + "'>]><a>&e;</a>",
        "<!DOCTYPE a SYSTEM 'file://" + canary + "'><a/>",
        "<!DOCTYPE a PUBLIC '-//x//y' 'http://127.0.0.1:9/x.dtd'><a/>",
        "<!DOCTYPE a [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><a>&c;</a>",
        "<?xml version='1.0'?>\n<!DOCTYPE a><a/>",
    };
    for (const std::string& text : cases) {
        DAVRequestXML x(text.data(), text.size());
        EXPECT_EQ(x.Result(), DAVRequestXML::Outcome::kDocType) << text;
        // A refused text leaves no partial tree behind for a caller to search.
        EXPECT_FALSE(x.HasDocument());
    }
    // The same in UTF-16, where no byte scan would see it.
    std::string wide = "\xFF\xFE";
    // Follows the little-endian byte order mark. The text is ASCII, so each character becomes its
    // own byte and a zero byte; the zero is appended as a character because a string literal would
    // end at it.
    for (char c : cases[0]) wide += std::string(1, c) + '\0';
    DAVRequestXML w(wide.data(), wide.size());
    EXPECT_EQ(w.Result(), DAVRequestXML::Outcome::kDocType);
    // An entity without a declaration: not well-formed.
    const char* undeclared = "<a>&e;</a>";
    DAVRequestXML u(undeclared, strlen(undeclared));
    // Without a document type the undeclared entity is an ordinary error of form, reported as
    // kMalformed, so the two refusals stay distinguishable.
    EXPECT_EQ(u.Result(), DAVRequestXML::Outcome::kMalformed);
    // The predefined ones stay.
    const char* predefined = "<a>&amp;&lt;</a>";
    DAVRequestXML p(predefined, strlen(predefined));
    EXPECT_EQ(p.Result(), DAVRequestXML::Outcome::kParsed);
    // The file goes first, since rmdir removes only an empty directory.
    unlink(canary.c_str());
    rmdir(dir);
}

TEST(DAVRequestXMLTest, SizeAndDepthBounds) {
    // Builds a chain of depth elements around one character: nested(2) is "<e><e>x</e></e>". The
    // text inside adds no level of its own.
    auto nested = [](int depth) {
        std::string t;
        for (int i = 0; i < depth; i++) t += "<e>";
        t += "x";
        for (int i = 0; i < depth; i++) t += "</e>";
        return t;
    };
    // The bound is inclusive: a chain of exactly kDAVMaxXMLDepth elements parses, and one more is
    // refused as too deep.
    std::string at = nested(kDAVMaxXMLDepth), past = nested(kDAVMaxXMLDepth + 1);
    EXPECT_EQ(DAVRequestXML(at.data(), at.size()).Result(), DAVRequestXML::Outcome::kParsed);
    EXPECT_EQ(DAVRequestXML(past.data(), past.size()).Result(), DAVRequestXML::Outcome::kTooDeep);
    std::string deep = nested(100000);
    // This text has 700,001 bytes and is far past the depth bound. The test asks only that it is
    // refused and returns, and leaves open which limit stops it.
    EXPECT_NE(DAVRequestXML(deep.data(), deep.size()).Result(), DAVRequestXML::Outcome::kParsed);
    // Siblings do not add to the depth.
    std::string wide = "<a>";
    // Two thousand elements but never more than three levels, so a counter that went up at each
    // start tag without coming down at the end tag would fail here.
    for (int i = 0; i < 1000; i++) wide += "<b><c/></b>";
    wide += "</a>";
    EXPECT_EQ(DAVRequestXML(wide.data(), wide.size()).Result(), DAVRequestXML::Outcome::kParsed);

    // "<a>" and "</a>" take seven bytes, so this text has exactly kDAVMaxXMLBytes and must still
    // parse. Below, subtracting six makes it one byte longer and too large.
    std::string whole = "<a>" + std::string(kDAVMaxXMLBytes - 7, ' ') + "</a>";
    ASSERT_EQ(whole.size(), kDAVMaxXMLBytes);
    EXPECT_EQ(DAVRequestXML(whole.data(), whole.size()).Result(), DAVRequestXML::Outcome::kParsed);
    std::string over = "<a>" + std::string(kDAVMaxXMLBytes - 6, ' ') + "</a>";
    EXPECT_EQ(DAVRequestXML(over.data(), over.size()).Result(), DAVRequestXML::Outcome::kTooLarge);
    // Through a handle as the session holds the body.
    ZPHandle h = ZPNewHandle(over.size());
    // The handle has to be locked to get an address to copy to, and it is unlocked before the
    // parser is given it.
    memcpy(ZPLockHandle(h), over.data(), over.size());
    ZPUnlockHandle(h);
    // The cast picks the constructor that takes a session and a handle; the null session shows
    // that none is needed to read the body.
    EXPECT_EQ(DAVRequestXML(static_cast<CICHTTP*>(nullptr), h).Result(), DAVRequestXML::Outcome::kTooLarge);
    // Shrinks the same block by one byte, back to the bound. It can be used again because the
    // parser leaves the handle with its owner, which is also why the test disposes of it at the
    // end.
    ZPSetHandleSize(h, whole.size());
    memcpy(ZPLockHandle(h), whole.data(), whole.size());
    ZPUnlockHandle(h);
    EXPECT_EQ(DAVRequestXML(static_cast<CICHTTP*>(nullptr), h).Result(), DAVRequestXML::Outcome::kParsed);
    ZPDisposeHandle(h);
    // A zero handle counts as no body, the same outcome as the null pointer with size 0, and not
    // as malformed text.
    EXPECT_EQ(DAVRequestXML(static_cast<CICHTTP*>(nullptr), ZPHandle(0)).Result(), DAVRequestXML::Outcome::kNoBody);
}

}  // namespace
