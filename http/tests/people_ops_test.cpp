// The directory and people operations over a scripted core server: the requests each start makes
// (search keys, options, fields, indexes, filters), the answers of every refusal with the result
// code its error page carries, the rows of the built-in page (names escaped, links encoded) and
// the walk after a chat's redirect, which sends nothing more.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/people_ops.h"
#include "mime/name_trans.h"
#include "session_fixture.h"

namespace {

// The name goes in as a length byte followed by its characters, with no terminator, so readers
// must take the length from name[0]. The length is cast to one byte, which limits a test name to
// 255 characters. The client id is stored as field 7006, and kind and index fill ObjType and
// Index, which the delete tests match against.
MLItem Person(const char* name, uint32_t cid, uint8_t kind = 0, int32_t index = 0) {
    MLItem item;
    item.name[0] = uint8_t(strlen(name));
    memcpy(item.name + 1, name, strlen(name));
    MLItem::SetFieldLong(&item, 7006, int32_t(cid));
    item.ObjType = kind;
    item.Index = index;
    return item;
}

// A core server that answers every request with the results the test gives and records the calls.
class PeopleSession : public CICHTTP {
  public:
    // Requests in the order they were made, each as one line of text with its arguments. Tests
    // compare whole lines, so a changed format string in any override below changes the expected
    // values of the tables as well.
    std::vector<std::string> calls;
    // Canned results, several of them shared. searchResult serves both directory searches and the
    // name validation, updateResult the two updates and the delete, and listResult the user lists,
    // the online and presence lists and the invitation. A test that fails one request therefore
    // also fails the others that share its result.
    ZPErr searchResult = 0, openResult = 0, closeResult = 0, updateResult = 0, listResult = 0;
    uint16_t objectType = 2;
    MLItem ownItem;
    bool admin = true;
    // The current object, -1 until a request opens one. A successful open or list request sets it
    // to 40 through Opened(), and neither close override resets it, so 40 also turns up after a
    // close, as in the chat's redirect and in the Select lines.
    int16_t objID = -1;
    std::vector<MLItem> entries;  // the second record store of the open item
    // The position of the walk over entries. It lives in the session and not in the caller, so a
    // call with first unset carries on where the previous one stopped.
    size_t nextEntry = 0;

    // Formats one call record and appends it. The attribute counts the hidden this pointer as
    // argument 1, which makes the format argument 2. Text beyond 511 characters is cut without
    // notice; the longest key recorded here is 200 characters, so the tables compare complete
    // lines.
    void Note(const char* format, ...) ZP_PRINTF(2, 3) {
        char text[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        calls.push_back(text);
    }
    // Matches the start of a record only, since rfind with position 0 looks nowhere else. A prefix
    // may stop before the arguments, as "DirSearch" does, but then it also accepts longer names
    // such as "DirSearchByCID"; add the opening parenthesis to tell them apart.
    bool Called(const std::string& prefix) const {
        for (const std::string& c : calls)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Passes a result through and makes object 40 current only when it is 0. A failed request
    // leaves the object that was current before, as -1 or 40.
    ZPErr Opened(ZPErr r) {
        if (r == 0) objID = 40;
        return r;
    }

    bool CoreLoggedIn() override { return true; }
    ZPErr CoreLogout(int, int32_t) override { return 0; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
    int16_t CoreCurrentObjID() override { return objID; }
    uint16_t CoreObjectType() override { return objectType; }
    MLItem* CoreObjectItem() override { return &ownItem; }
    uint16_t CoreServerCodePage() override { return 65001; }
    bool CoreIsAdministrator() override { return admin; }
    ZPErr CoreWaitForObject() override { return 0; }
    ZPErr CoreWaitForFields() override { return 0; }
    // Turns the packed path into readable text. Each element is a length byte, its characters and
    // one further byte that is skipped, hence the step of length + 2, and a zero length byte ends
    // the path. MAILBOX has 7 characters, so WELCOME starts 9 bytes on and the record reads
    // "OpenPath(|MAILBOX|WELCOME)".
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text;
        for (size_t at = 0; path[at]; at += path[at] + 2u)
            text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        Note("OpenPath(%s)", text.c_str());
        return Opened(openResult);
    }
    ZPErr CoreOpenEntry(int16_t obj, int32_t index) override {
        Note("OpenObject(%d,%d)", obj, index);
        return Opened(openResult);
    }
    ZPErr CoreCloseObject(int32_t seconds) override {
        Note("Close(%d)", seconds);
        return closeResult;
    }
    ZPErr CoreCloseParent(int32_t seconds) override {
        Note("CloseParent(%d)", seconds);
        return 0;
    }
    ZPErr CoreDirSearch(const char* key, uint32_t options, int32_t groups) override {
        Note("DirSearch(%s,0x%X,%d)", key, options, groups);
        return Opened(searchResult);
    }
    ZPErr CoreDirSearchByCID(int32_t cid, uint32_t options, int32_t groups) override {
        Note("DirSearchByCID(%d,0x%X,%d)", cid, options, groups);
        return Opened(searchResult);
    }
    // Returns its result without going through Opened(): the item being addressed was opened by
    // the path request before it and stays the current object.
    ZPErr CoreNameValidate(int16_t index, const char* key, int16_t field, uint32_t options, int32_t groups) override {
        Note("NameValidate(%d,%s,%d,0x%X,%d)", index, key, field, options, groups);
        return searchResult;
    }
    ZPErr CoreUpdateRecipient(int16_t field, int16_t index, int32_t cid) override {
        Note("UpdateRecipient(%d,%d,%d)", field, index, cid);
        return updateResult;
    }
    ZPErr CoreUpdateRecipientName(int16_t field, const char* name, int16_t index) override {
        Note("UpdateRecipientName(%d,%s,%d)", field, name, index);
        return updateResult;
    }
    ZPErr CoreDeleteRecipient(int16_t field, int32_t index) override {
        Note("DeleteRecipient(%d,%d)", field, index);
        return updateResult;
    }
    // Only the second record store has rows; a caller that asks for the other gets 3, the same
    // value that marks the end of the list. The item handed out points into entries, so that
    // vector must not grow or shrink while a walk is using it.
    int32_t CoreListEntry(bool first, bool second, MLItem** item) override {
        if (!second) return 3;
        if (first) nextEntry = 0;
        if (nextEntry >= entries.size()) return 3;
        *item = &entries[nextEntry++];
        return 0;
    }
    // A null key is recorded as "(none)", because passing null to %s is undefined. The tables can
    // then tell a request without a key from one with an empty key.
    ZPErr CoreListUsers(uint16_t filter, int16_t type, const char* key) override {
        Note("ListUsers(0x%X,%d,%s)", filter, type, key ? key : "(none)");
        return Opened(listResult);
    }
    ZPErr CoreRefreshUserList(int16_t obj, uint16_t filter, int16_t type, const char* key) override {
        Note("RefreshUserList(%d,0x%X,%d,%s)", obj, filter, type, key ? key : "(none)");
        return Opened(listResult);
    }
    // Fails with 1005 for whatever object it is given, so a list named by ObjID is always gone in
    // these tests. The user list form must still come out in that case.
    ZPErr CoreSetOpenObject(int16_t obj) override {
        Note("SetOpen(%d)", obj);
        return 1005;
    }
    // The options are written in decimal here and in hexadecimal for WhosPresent. The 768 expected
    // for the buddy list is therefore 0x300, while "buddies present" shows its value as 0x200.
    ZPErr CoreWhosOnline(const char* key, int32_t options) override {
        Note("WhosOnline(%s,%d)", key ? key : "(none)", options);
        return Opened(listResult);
    }
    ZPErr CoreWhosPresent(const char* key, int32_t options) override {
        Note("WhosPresent(%s,0x%X)", key ? key : "(none)", options);
        return Opened(listResult);
    }
    // Takes listResult but does not touch objID: the chat has already become object 40 when it was
    // opened, just before the invitation.
    ZPErr CoreInvite(const char* key) override {
        Note("Invite(%s)", key ? key : "(none)");
        return listResult;
    }
};

// Runs operations against a PeopleSession with a known operation table and known site names. A
// test calls Run for the first step and, where the operation then waits for the core server, Walk
// to deliver the events that finish it. Both return the output gathered so far.
class PeopleOps : public httptest::OperationTest {
  protected:
    // The registered operations are all saved before the first one is cleared, so that TearDown
    // can put them back. Clearing them ahead of the two installers means that a listed operation
    // neither of them registers stays null instead of keeping a handler from elsewhere. The name
    // settings are process-wide, so they are copied before being overwritten.
    void SetUp() override {
        for (int32_t op : kOps) kept.push_back(HTTPGetOperation(op));
        for (int32_t op : kOps) HTTPSetOperation(op, nullptr);
        HTTPInstallDirectoryOperations();
        HTTPInstallPeopleListOperations();
        names = NameTransConfig();
        snprintf(NameTransConfigMutable().primarySite, sizeof names.primarySite, "Demo Site");
        snprintf(NameTransConfigMutable().primaryDomain, sizeof names.primaryDomain, "demo.example");
    }
    // Puts back the operation table and the name settings, which outlive the fixture. kept runs
    // parallel to kOps, entry by entry, so the saving loop and this one must go through the list
    // in the same order.
    void TearDown() override {
        for (size_t i = 0; i < kOps.size(); i++) HTTPSetOperation(kOps[i], kept[i]);
        NameTransConfigMutable() = names;
    }
    // Runs the first step of op on path (with its query) as the decoded request would be.
    std::string Run(PeopleSession& s, int32_t op, const char* path, const char* query = nullptr,
                    const char* method = "GET") {
        // The argument list is created even without a query, so an operation finds an empty list
        // and not a null pointer. curOp has to be set before RunFirstStep, which takes no
        // operation of its own.
        StartRequest(s, method, path);
        s.pURLArgs = std::make_unique<CURLArgList>();
        if (query) s.pURLArgs->Parse(query, 65001);
        s.curOp = op;
        s.RunFirstStep();
        return mem->Output();
    }
    // The walk of the answer: the header, the entries and the end, as the state machine delivers
    // them.
    std::string Walk(PeopleSession& s, const std::vector<MLItem>& rows) {
        // Events 21 and 26 come first, then one event 41 for each row and a last 41 without an
        // item, which ends the list. Each row is copied because the event takes a pointer it may
        // write through, while the rows are const. The returned text is the whole answer, headers
        // included.
        s.DispatchEvent(21, 0, s.CoreObjectItem());
        s.DispatchEvent(26, 0, s.CoreObjectItem());
        for (const MLItem& r : rows) {
            MLItem copy = r;
            s.DispatchEvent(41, 0, &copy);
        }
        s.DispatchEvent(41, 0, nullptr);
        return mem->Output();
    }
    // A chunked body's data.
    static std::string Unchunked(const std::string& out) {
        // Reads a hexadecimal size line, takes that many bytes and steps over the line end behind
        // them. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3 and
        // the next size is at 1 + 2 + 5 + 2 = 10, where the 0 stops the loop. A body that is not
        // chunked usually does not start with a number and yields an empty string, so use Body for
        // answers with a Content-Length.
        std::string body = Body(out), data;
        size_t at = 0;
        while (at < body.size()) {
            size_t eol = body.find("\r\n", at);
            if (eol == std::string::npos) break;
            size_t n = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
            if (n == 0) break;
            data += body.substr(eol + 2, n);
            at = eol + 2 + n + 2;
        }
        return data;
    }
    // The operations whose table entries the fixture replaces and restores. An operation that an
    // installer under test registers must be listed here, or its handler stays in the table for
    // later tests.
    const std::vector<int32_t> kOps = {opDirectory,  opDirSearch, opNameValidate, opNameValidateMulti,
                                       opListUsers,  opUserListSearch, opSubscribers, opBuddies,
                                       opWhosOnline, opChatInvite, opChat, opMemoForm};
    std::vector<HTTPOperation*> kept;
    NameTransSettings names{};
};

// Checks how a query becomes one search request. Without any option argument a public search uses
// 0x2E and a logged-in one 0x1E, and forced contacts add 0x10 to the public value, giving 0x3E. A
// single flag argument replaces that default: Local=0&Remote=1 leaves just 0x8. Options wins over
// the flags even when it is 0, and a ClientID other than 0 replaces the search by key.
TEST_F(PeopleOps, DirectorySearchRequests) {
    struct Case {
        const char* name;
        const char* path;
        const char* query;
        int userLogin;
        int forceContacts;
        // The request expected, with the key after its site or domain has been dealt with.
        // "bob%2Cdemo+site" decodes to "bob,demo site", which names the own site in other letter
        // case, so only "bob" is searched. An address elsewhere keeps its domain, with a comma in
        // place of the '@'.
        const char* call;
    } cases[] = {
        {"public search", "/__Directory/__Lookup", "Srch=demo", 0, 0, "DirSearch(demo,0x2E,0)"},
        {"logged-in search", "/Login/__Directory/__Lookup", "Srch=demo", 1, 0, "DirSearch(demo,0x1E,0)"},
        {"old URL space", "/Directory/Lookup", "Srch=demo", 0, 0, "DirSearch(demo,0x2E,0)"},
        {"Options 0 overrides every flag", "/__Directory/__Lookup", "Srch=a&Options=0&Local=1", 0, 0,
         "DirSearch(a,0x0,0)"},
        {"Filter when no Options", "/__Directory/__Lookup", "Srch=a&Filter=6", 0, 0, "DirSearch(a,0x6,0)"},
        {"flags: exactly those set", "/__Directory/__Lookup", "Srch=a&Local=0&Remote=1", 0, 0,
         "DirSearch(a,0x8,0)"},
        {"flags: Conf, AddrBook and Alias", "/__Directory/__Lookup", "Conf=1&AddrBook=1&Alias=1", 0, 0,
         "DirSearch(,0x32,0)"},
        {"forced contacts", "/__Directory/__Lookup", "Srch=a", 0, 1, "DirSearch(a,0x3E,0)"},
        {"groups", "/__Directory/__Lookup", "Srch=a&Groups=3", 0, 0, "DirSearch(a,0x2E,3)"},
        {"own domain: the name alone", "/__Directory/__Lookup", "Srch=bob%40DEMO.example", 0, 0,
         "DirSearch(bob,0x2E,0)"},
        {"own site: the name alone", "/__Directory/__Lookup", "Srch=bob%2Cdemo+site", 0, 0,
         "DirSearch(bob,0x2E,0)"},
        {"another domain stays", "/__Directory/__Lookup", "Srch=bob%40other.example", 0, 0,
         "DirSearch(bob,other.example,0x2E,0)"},
        {"the last '@' only", "/__Directory/__Lookup", "Srch=a%40b%40demo.example", 0, 0,
         "DirSearch(a@b,0x2E,0)"},
        {"\"*\" is searched as it is", "/__Directory/__Lookup", "Srch=*", 0, 0, "DirSearch(*,0x2E,0)"},
        {"client id", "/__Directory/__Lookup", "Srch=x&ClientID=1002", 0, 0, "DirSearchByCID(1002,0x2E,0)"},
        {"client id 0 searches the key", "/__Directory/__Lookup", "Srch=x&ClientID=0", 0, 0,
         "DirSearch(x,0x2E,0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeopleSession s;
        s.isUserLogin = c.userLogin;
        s.settings.forceDirContacts = c.forceContacts;
        std::string out = Run(s, opDirectory, c.path, c.query);
        // The first step only sends the search. The status has to wait for the search's outcome,
        // because an answer begun here could no longer turn into an error page.
        EXPECT_EQ(out, "");  // nothing before the answer's header
        ASSERT_EQ(s.calls.size(), 1u);
        EXPECT_EQ(s.calls[0], c.call);
        // The operation has moved on from opDirectory to opDirSearch, and step 1 is where the
        // events of the walk are taken up.
        EXPECT_EQ(s.curOp, opDirSearch);
        EXPECT_EQ(s.curStep, 1);
    }
}

TEST_F(PeopleOps, DirectorySearchRefusals) {
    struct Case {
        const char* name;
        // Null stands for the overlong key, which is built after the table because it is computed.
        const char* query;
        ZPErr searchResult;
        int status;
        const char* code;
        // Whether the request reached the core server. The overlong key must be refused beforehand
        // with 400, while the other two refusals are the core server's own result turned into a
        // 500 page.
        bool searched;
    } cases[] = {
        {"a key longer than the directory takes", nullptr, 0, 400, "7002", false},
        {"refused by the core server", "Srch=demo", 1019, 500, "1019", true},
        {"connection gone", "Srch=demo", 1027, 500, "1027", true},
    };
    std::string longKey = "Srch=" + std::string(300, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the result code an error page carries. It has to exist before Run, since the
        // page is written during the first step, and a new one for each case keeps the codes
        // apart.
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        s.searchResult = c.searchResult;
        std::string out = Run(s, opDirectory, "/__Directory/__Lookup", c.query ? c.query : longKey.c_str());
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(rec.code, c.code);
        EXPECT_EQ(s.curOp, opDone);
        EXPECT_EQ(s.Called("DirSearch"), c.searched);
    }
}

// The same name needs two encodings in one row. In the link each special character is
// percent-encoded, so the '/' in "a b/c?d" becomes %2F and the name stays a single path element.
// In the visible text the HTML characters become entities, so "<b>" cannot start a tag.
TEST_F(PeopleOps, ListingPageRowsAreEscapedAndLinksEncoded) {
    PeopleSession s;
    s.isUserLogin = 0;
    Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a");
    ASSERT_EQ(s.curOp, opDirSearch);
    MLItem odd = Person("<b>&\"x'", 7);
    // The address is stored with its length in front: 0x0D is 13, the length of "<i>,Demo Site",
    // and with the length byte the field takes 14 bytes. The page must show the text without that
    // byte.
    MLItem::SetFieldData(&odd, 8010, 0, "\x0d<i>,Demo Site", 14);
    std::string out = Walk(s, {Person("a b/c?d", 1004), odd});
    EXPECT_EQ(Status(out), 200);
    EXPECT_NE(out.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    std::string page = Unchunked(out);
    EXPECT_NE(page.find("<tr data-cid=\"1004\"><td class=\"name\"><a href=\"/~a%20b%2Fc%3Fd/\">a b/c?d</a></td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"/~%3Cb%3E%26%22x%27/\">&lt;b&gt;&amp;&quot;x&#39;</a></td>"
                        "<td class=\"address\">&lt;i&gt;,Demo Site</td>"),
              std::string::npos)
        << page;
    // Searches the whole page for the raw tag, which also covers places other than the table cell
    // checked above.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("nomatch"), std::string::npos);
    // The closing tags and the line end are 15 characters. Finding them at the very end shows that
    // the page was finished and that nothing was written after it.
    EXPECT_EQ(page.substr(page.size() - 15), "</body></html>\n");
    EXPECT_EQ(s.curOp, opDone);
    EXPECT_TRUE(s.Called("Close(0)"));
}

TEST_F(PeopleOps, ListingWithoutMatchesAndFailedWalks) {
    {
        PeopleSession s;
        Run(s, opDirectory, "/__Directory/__Lookup", "Srch=*");
        std::string page = Unchunked(Walk(s, {}));
        EXPECT_NE(page.find("<p class=\"nomatch\">No match.</p>"), std::string::npos) << page;
        EXPECT_EQ(s.curOp, opDone);
    }
    {
        // The walk fails before anything was sent: a 500 with the failure.
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a");
        // No event 21 comes before the failure, so no header has gone out and the status can still
        // be chosen.
        s.DispatchEvent(41, 1081, nullptr);
        EXPECT_EQ(Status(mem->Output()), 500);
        EXPECT_EQ(rec.code, "1081");
        EXPECT_EQ(s.curOp, opDone);
    }
    {
        // ... after the head: the body ends where it stands (the last chunk).
        PeopleSession s;
        Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a");
        // The first row is delivered after event 21, so status 200 has already been sent when the
        // walk fails. All that is left is to end the body properly: its last five bytes are the
        // zero-size chunk, and the row written earlier stays in the page.
        s.DispatchEvent(21, 0, s.CoreObjectItem());
        MLItem one = Person("demo", 1004);
        s.DispatchEvent(41, 0, &one);
        s.DispatchEvent(41, 1081, nullptr);
        std::string out = mem->Output();
        EXPECT_EQ(Status(out), 200);
        EXPECT_EQ(out.substr(out.size() - 5), "0\r\n\r\n");
        EXPECT_NE(Unchunked(out).find(">demo</a>"), std::string::npos);
        EXPECT_EQ(s.curOp, opDone);
    }
    {
        // HEAD: the head, no page.
        PeopleSession s;
        Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a", "HEAD");
        std::string out = Walk(s, {Person("demo", 1004)});
        EXPECT_EQ(Status(out), 200);
        EXPECT_EQ(Unchunked(out), "");
    }
}

TEST_F(PeopleOps, PagesGoWholeWhateverRangeIsAsked) {
    // A page written as text goes whole with 200: a 206 would name a slice of it (and its length)
    // while the whole page followed.
    struct Case {
        const char* name;
        int32_t op;
        const char* path;
        bool walk;  // rows are walked after the start (a chunked page); else answered at once
        const char* row;
    } cases[] = {
        {"directory search", opDirectory, "/__Directory/__Lookup?Srch=a", true, ">demo</a>"},
        {"who is online", opWhosOnline, "/Login/__WhosOnline", true, ">demo</a>"},
        {"user list form", opListUsers, "/Login/__UserList", false, "name=\"srch\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeopleSession s;
        s.isUserLogin = 1;
        // The range is parsed before the operation runs, and the ASSERT makes sure it took effect.
        // Without an active range the checks for status 200 and no Content-Range would pass
        // without testing anything.
        s.reqHeaders.Set("range", "bytes=0-3");
        s.ParseRangeHeader();
        ASSERT_EQ(s.rangeActive, 1);
        std::string path = c.path, query;
        // Run takes the path and the query separately, so the table's combined form is split at
        // the '?'. A path without one passes a null query.
        if (size_t q = path.find('?'); q != std::string::npos) {
            query = path.substr(q + 1);
            path.resize(q);
        }
        std::string out = Run(s, c.op, path.c_str(), query.empty() ? nullptr : query.c_str());
        if (c.walk) out = Walk(s, {Person("demo", 1004)});
        EXPECT_EQ(Status(out), 200) << out.substr(0, 300);
        EXPECT_EQ(out.find("Content-Range"), std::string::npos) << out.substr(0, 300);
        // Walked pages are sent in chunks and have to be put together, while the form is answered
        // at once with a Content-Length and its body is read as it stands.
        std::string page = c.walk ? Unchunked(out) : Body(out);
        EXPECT_EQ(page.compare(0, 15, "<!DOCTYPE html>"), 0) << page;
        EXPECT_NE(page.find(c.row), std::string::npos) << page;
        EXPECT_EQ(page.substr(page.size() - 15), "</body></html>\n");
        if (!c.walk) {
            size_t at = out.find("Content-Length: ");
            ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
            // Skips the 16 characters of "Content-Length: " and reads up to the line end. The
            // number must equal the size of the full page, not the 4 bytes that the range 0-3
            // asked for.
            EXPECT_EQ(strtoul(out.c_str() + at + 16, nullptr, 10), page.size());
        }
        EXPECT_EQ(s.curOp, opDone);
    }
}

// Without the lookup element the directory is opened by a search with an empty key and options
// 0x4, then closed at once, and the page with the search form follows in the same step. No walk is
// needed, so Run already returns the full answer. When that search is refused the form is not
// shown and its result code is answered instead.
TEST_F(PeopleOps, DirectoryPageWithoutLookup) {
    PeopleSession s;
    s.isUserLogin = 1;
    std::string out = Run(s, opDirectory, "/Login/__Directory/");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"DirSearch(,0x4,0)", "Close(0)"}));
    EXPECT_EQ(Status(out), 200);
    std::string page = Unchunked(out);
    EXPECT_NE(page.find("action=\"/Login/__Directory/__Lookup\""), std::string::npos) << page;
    EXPECT_EQ(page.find("nomatch"), std::string::npos);
    EXPECT_EQ(s.curOp, opDone);

    httptest::ErrorPageRecorder rec;
    PeopleSession refused;
    refused.searchResult = 1019;
    out = Run(refused, opDirectory, "/__Directory");
    EXPECT_EQ(Status(out), 500);
    EXPECT_EQ(rec.code, "1019");
}

// Maps an address field name or number to a field id, depending on the object type. NameVal1 to
// NameVal10 give 57 to 66, that is 56 plus the number, and NameVal11 falls back to 4 like an
// absent value. Numbers are not simply passed on: "45" gives 57 and "53" gives 65, both 12 higher,
// whereas "54" and "77" stay as they are. "To" is 4 on type 2 but 29 on type 11.
TEST_F(PeopleOps, AddressFieldsAndOperations) {
    struct Case {
        const char* value;
        uint16_t type;
        int16_t field;
    } cases[] = {
        {nullptr, 2, 4},    {"To", 2, 4},       {"9", 2, 4},         {"cc", 2, 5},      {"11", 2, 5},
        {"Bcc", 2, 14},     {"30", 2, 14},      {"Access", 2, 29},   {"Members", 2, 30}, {"ConfGroup", 2, 19},
        {"NameVal1", 2, 57}, {"NameVal3", 2, 59}, {"NameVal10", 2, 66}, {"NameVal11", 2, 4}, {"45", 2, 57},
        {"53", 2, 65},      {"54", 2, 54},      {"77", 2, 77},       {"To", 11, 29},    {"Cc", 11, 30},
        {"Bcc", 18, 19},    {"Access", 18, 29}, {"NameVal2", 11, 58},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HTTPAddressField(c.value, c.type), c.field) << (c.value ? c.value : "(none)") << " on " << c.type;
    const char* ops[] = {"Insert", "insertmulti", "Replace", "ReplaceMulti", "Add", "DELETE"};
    // The position in the array is the expected code, so the order of the names matters. Letter
    // case does not. An absent or unknown operation gives 0, the same as Insert.
    for (int32_t i = 0; i < 6; i++) EXPECT_EQ(HTTPValidationOperation(ops[i]), i) << ops[i];
    EXPECT_EQ(HTTPValidationOperation(nullptr), 0);
    EXPECT_EQ(HTTPValidationOperation("Remove"), 0);
}

// The lookup on an item's path runs through opDirectory too, but validates a name on that item
// instead of searching the directory. Without an Index argument 32000 is sent, while a given -1 is
// kept. InsertMulti adds 0x100 to the options, so 0x1E becomes 0x11E and Options=4 becomes 0x104.
TEST_F(PeopleOps, NameValidationStarts) {
    struct Case {
        const char* name;
        const char* query;
        // The conditions that decide whether validation may start: a read-only site, no login, or
        // a key that is required and not presented. vkey is the session's key state before the
        // request, 1 for a presented key.
        int readOnly, userLogin, requireKeys, vkey;
        uint16_t type;
        int status;        // 0: the validation search started
        const char* code;  // of the error page
        const char* call;  // the validation request
        int32_t op;
    } cases[] = {
        {"insert", "Srch=bob", 0, 1, 0, 0, 2, 0, "", "NameValidate(32000,bob,4,0x1E,0)", opNameValidate},
        {"index -1 given", "Srch=bob&Index=-1&FieldID=Cc", 0, 1, 0, 0, 2, 0, "", "NameValidate(-1,bob,5,0x1E,0)",
         opNameValidate},
        {"several matches", "Srch=bob&Operation=InsertMulti&Options=4", 0, 1, 0, 0, 2, 0, "",
         "NameValidate(32000,bob,4,0x104,0)", opNameValidateMulti},
        {"on an access list", "Srch=bob&FieldID=To&Operation=Replace", 0, 1, 0, 0, 11, 0, "",
         "NameValidate(32000,bob,29,0x1E,0)", opNameValidate},
        {"read-only site", "Srch=bob", 1, 1, 0, 0, 2, 403, "1030", nullptr, opDone},
        {"not logged in", "Srch=bob", 0, 0, 0, 0, 2, 401, "1010", nullptr, opDone},
        {"key needed and missing", "Srch=bob&Operation=Insert", 0, 1, 1, 0, 2, 403, "7201", nullptr, opDone},
        {"key needed and presented", "Srch=bob", 0, 1, 1, 1, 2, 0, "", "NameValidate(32000,bob,4,0x1E,0)",
         opNameValidate},
        {"no key needed for InsertMulti", "Srch=bob&Operation=InsertMulti", 0, 1, 1, 0, 2, 0, "",
         "NameValidate(32000,bob,4,0x11E,0)", opNameValidateMulti},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        s.siteReadOnly = c.readOnly;
        s.isUserLogin = c.userLogin;
        s.settings.requireValidationKeys = c.requireKeys;
        s.vkeyState = c.vkey;
        s.objectType = c.type;
        std::string out = Run(s, opDirectory, "/Login/Mailbox/Welcome/__Lookup", c.query);
        EXPECT_EQ(s.curOp, c.op);
        if (c.status) {
            EXPECT_EQ(Status(out), c.status) << out;
            EXPECT_EQ(rec.code, c.code);
            // A refusal must come before any request, so neither the item is opened nor the name
            // validated.
            EXPECT_FALSE(s.Called("NameValidate"));
            EXPECT_FALSE(s.Called("OpenPath"));
            continue;
        }
        EXPECT_EQ(out, "");
        // The item without the keyword, kept open for the validations that follow.
        ASSERT_EQ(s.calls.size(), 2u);
        // The path elements reach the core server in capitals, without the login prefix and
        // without the lookup keyword.
        EXPECT_EQ(s.calls[0], "OpenPath(|MAILBOX|WELCOME)");
        EXPECT_EQ(s.calls[1], c.call);
        EXPECT_GE(s.closeDelay, 1200);
        EXPECT_EQ(s.curStep, 1);
        // A key presented for an operation that needs one is used up.
        if (c.requireKeys) EXPECT_EQ(s.vkeyState, c.vkey ? -2 : 0);
    }
}

// The item is opened before the name is validated, so a path that leads nowhere ends the operation
// there. The failure 1081 is answered with status 500 and its own code.
TEST_F(PeopleOps, NameValidationOfAMissingItem) {
    httptest::ErrorPageRecorder rec;
    PeopleSession s;
    s.isUserLogin = 1;
    s.openResult = 1081;
    std::string out = Run(s, opDirectory, "/Login/Mailbox/Nothing/__Lookup", "Srch=bob");
    EXPECT_EQ(Status(out), 500);
    EXPECT_EQ(rec.code, "1081");
    EXPECT_FALSE(s.Called("NameValidate"));
    EXPECT_EQ(s.curOp, opDone);
}

// Adding works through the query arguments in their order and raises the index after each success:
// starting at Index=3 the four names go to 3, 4, 5 and 6. "CID1002" is added by client id, while
// "UID0" is taken as a plain name. When an update fails the index is not raised, so both names are
// tried at 32000. Deleting skips an empty Index argument.
TEST_F(PeopleOps, AddAndDeleteNames) {
    struct Case {
        const char* name;
        const char* query;
        uint16_t type;
        ZPErr updateResult;
        std::vector<std::string> calls;  // after the open, before the close
        const char* changed;             // the page's count, null: none shown
    } cases[] = {
        {"add by client id and by name", "Operation=Add&Name=CID1002&Name=bob%2Cother&ClientID=7&Name=UID0&Index=3", 2,
         0,
         {"UpdateRecipient(4,3,1002)", "UpdateRecipientName(4,bob,other,4)", "UpdateRecipient(4,5,7)",
          "UpdateRecipientName(4,UID0,6)"},
         "4 changed."},
        {"add refused: the index stays", "Operation=Add&Name=a&Name=b&FieldID=Cc", 2, 1019,
         {"UpdateRecipientName(5,a,32000)", "UpdateRecipientName(5,b,32000)"}, nullptr},
        {"delete by index", "Operation=Delete&Index=2&Index=5&Index=", 2, 0,
         {"DeleteRecipient(4,2)", "DeleteRecipient(4,5)"}, "2 changed."},
        {"delete by client id", "Operation=Delete&ClientID=1002&ClientID=99&ClientID=1003", 2, 0,
         {"DeleteRecipient(4,6)", "DeleteRecipient(4,8)"}, "2 changed."},
        {"delete a member of a back-link", "Operation=Delete&FieldID=Cc&ClientID=1002", 18, 0,
         {"DeleteRecipient(30,9)"}, "1 changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeopleSession s;
        s.isUserLogin = 1;
        s.objectType = c.type;
        s.updateResult = c.updateResult;
        // The item's entries: a Cc of 1002 before the To entries of 1002 and 1003, and a member
        // entry (55) of 1002.
        s.entries = {Person("x", 1002, 5, 4), Person("x", 1002, 4, 6), Person("y", 1003, 4, 8),
                     Person("z", 1002, 55, 9)};
        std::string out = Run(s, opDirectory, "/Login/Mailbox/Welcome/__Lookup", c.query);
        // The expected calls are framed by the open and by a close with a delay of 1200 seconds.
        // Comparing the whole list also proves that no further request was made, even when the
        // updates were refused.
        std::vector<std::string> expected = {"OpenPath(|MAILBOX|WELCOME)"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        expected.push_back("Close(1200)");
        EXPECT_EQ(s.calls, expected);
        EXPECT_EQ(Status(out), 200);
        std::string page = Unchunked(out);
        if (c.changed) EXPECT_NE(page.find(c.changed), std::string::npos) << page;
        else EXPECT_EQ(page.find("changed"), std::string::npos) << page;
        EXPECT_EQ(s.curOp, opDone);
    }
    {
        // HEAD: the names are changed, the head answers, no page.
        PeopleSession s;
        s.isUserLogin = 1;
        std::string out = Run(s, opDirectory, "/Login/Mailbox/Welcome/__Lookup", "Operation=Add&Name=a", "HEAD");
        EXPECT_TRUE(s.Called("UpdateRecipientName(4,a,32000)"));
        EXPECT_EQ(Status(out), 200);
        EXPECT_EQ(Unchunked(out), "");
        EXPECT_EQ(s.curOp, opDone);
    }
    // A failed close is the validation's failure.
    httptest::ErrorPageRecorder rec;
    PeopleSession s;
    s.isUserLogin = 1;
    // The update itself succeeds and only the close fails. The status can still be 500, which
    // means that the answer is not begun until the close has returned.
    s.closeResult = 1027;
    std::string out = Run(s, opDirectory, "/Login/Mailbox/Welcome/__Lookup", "Operation=Add&Name=a");
    EXPECT_EQ(Status(out), 500);
    EXPECT_EQ(rec.code, "1027");
}

// A template run time that has some of the list templates.
class ListTemplates : public HTTPTemplates {
  public:
    // Registers itself as the template run time for as long as it exists and unregisters in the
    // destructor. Declare it before the session, so that it is destroyed after it, and keep no
    // more than one alive at a time, because the last one registered replaces the others.
    explicit ListTemplates(std::vector<int32_t> have) : fHave(std::move(have)) { HTTPSetTemplates(this); }
    ~ListTemplates() override { HTTPSetTemplates(nullptr); }
    const void* Load(CICHTTP&, const char*, HTTPTagTable) override { return nullptr; }
    const void* LoadByID(CICHTTP&, int32_t id, HTTPTagTable) override {
        // A template is represented by the address of its id inside fHave. The vector must
        // therefore not change after construction, or templates already loaded would point to
        // freed memory. An id that is not in the list gives null, meaning that there is no such
        // template.
        for (int32_t& h : fHave)
            if (h == id) return &h;
        return nullptr;
    }
    ZPErr RunPage(CICHTTP& s, const void* t, int32_t, void*) override {
        // Running a page sends the response headers and then its text, while RunForm writes text
        // only. The template run through RunPage must therefore come first in an answer.
        s.HTTPSendHeaders(HTTPHead(200).Type("text/html").Streamed().WeakCaching());
        return s.SndText("[" + std::to_string(*static_cast<const int32_t*>(t)) + "]");
    }
    ZPErr RunForm(CICHTTP& s, const void* t, int32_t, void* item) override {
        // Writes the template's id and, when an item is given, its name, so the output shows which
        // template was run for which row: "[-102:bob]" is template -102 run with the item bob.
        std::string text = "[" + std::to_string(*static_cast<const int32_t*>(t));
        if (item) text += ":" + std::string(reinterpret_cast<const char*>(static_cast<MLItem*>(item)->name + 1),
                                            static_cast<MLItem*>(item)->name[0]);
        return s.SndText(text + "]");
    }
    void Release(CICHTTP&, const void*) override { released++; }
    // Counts the templates handed back. Comparing it with the number that could be loaded shows
    // whether each one was released, including those that were loaded but not written.
    int released = 0;

  private:
    std::vector<int32_t> fHave;
};

TEST_F(PeopleOps, TemplatesWriteThePage) {
    {
        // With rows the page is -100, -101, one -102 for each row, then -103 and -104. Template
        // -105 is not written, yet six are released, because it was loaded with the rest.
        ListTemplates t({-100, -101, -102, -103, -104, -105});
        PeopleSession s;
        Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a");
        std::string page = Unchunked(Walk(s, {Person("bob", 1002), Person("carol", 1003)}));
        EXPECT_EQ(page, "[-100][-101][-102:bob][-102:carol][-103][-104]");
        EXPECT_EQ(t.released, 6);
    }
    {
        // Without rows -105 takes the place of the row templates and still comes before -103. As
        // -104 is not available, the page is closed by a fixed ending.
        ListTemplates t({-100, -101, -102, -103, -105});
        PeopleSession s;
        Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a");
        std::string page = Unchunked(Walk(s, {}));
        EXPECT_EQ(page, "[-100][-101][-105][-103]</BODY>\r\n</HTML>\r\n");
    }
    // Each of these four is required. If one is absent the request fails before the search is
    // sent, and the four templates that were found (three of the required ones and -105) must
    // still be released.
    for (int32_t missing : {-100, -101, -102, -103}) {
        SCOPED_TRACE(missing);
        std::vector<int32_t> have;
        for (int32_t id : {-100, -101, -102, -103, -105})
            if (id != missing) have.push_back(id);
        ListTemplates t(have);
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        std::string out = Run(s, opDirectory, "/__Directory/__Lookup", "Srch=a");
        EXPECT_EQ(Status(out), 500);
        EXPECT_FALSE(s.Called("DirSearch"));
        EXPECT_EQ(t.released, 4);
    }
}

// With no known flag the filter is 0x1C. Any of the flags replaces that default and starts from
// 0x04, so even "Others=0" gives 0x04 and not 0x1C. Groups works the other way round: switched on,
// with or without a value, it removes 0x04 and leaves 0.
TEST_F(PeopleOps, UserListFilterAndType) {
    struct Case {
        const char* query;
        uint16_t filter;
    } cases[] = {
        {"", 0x1C},           {"Type=Custom", 0x1C},  {"Groups=1", 0x00},  {"Groups=0", 0x04},
        {"Groups", 0x00},     {"Admins", 0x05},       {"Admins=2", 0x04},  {"Admins=3&Names=1", 0x07},
        {"Regular=1&Remote=1&Gateways=1&Conferences=1&Others=1", 0xFC},  {"Others=0", 0x04},
    };
    for (const Case& c : cases) {
        PeopleSession s;
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(c.query, 65001);
        EXPECT_EQ(HTTPUserListFilter(s), c.filter) << c.query;
    }
    struct TypeCase {
        const char* value;
        int16_t type;
    } types[] = {{nullptr, 1}, {"", 1},        {"Standard", 0}, {"0", 0}, {"UserID", 2}, {"3", 3}, {"alias", 4},
                 {"ClientID", 5}, {"Custom", 6}, {"6", 6},        {"7", 1}, {"People", 1}};
    // A list type may be given by name in any letter case or by number. An absent value, an
    // unknown name or a number beyond the list, such as "7", gives 1, which differs from
    // "Standard" with its 0.
    for (const TypeCase& t : types) EXPECT_EQ(HTTPUserListType(t.value), t.type) << (t.value ? t.value : "(null)");
}

// A lookup refreshes a list and waits for its rows, while the plain path opens a list and answers
// with a form at once. The login and the administrator right are checked before any request. A key
// of 41 bytes is still accepted and one of 42 is refused with 400.
TEST_F(PeopleOps, UserListStarts) {
    struct Case {
        const char* name;
        const char* path;
        const char* query;
        int userLogin;
        bool admin;
        ZPErr listResult;
        int status;
        const char* code;
        const char* call;
    } cases[] = {
        {"search", "/Login/__UserList/__Lookup", "srch=bo&Type=Custom", 1, true, 0, 0, "",
         "RefreshUserList(-1,0x1C,6,bo)"},
        {"search of an open list, no key", "/Login/__UserList/__Lookup", "ObjID=12&Regular=1", 1, true, 0, 0, "",
         "RefreshUserList(12,0xC,1,(none))"},
        {"search refused", "/Login/__UserList/__Lookup", "srch=bo", 1, true, 1019, 500, "1019",
         "RefreshUserList(-1,0x1C,1,bo)"},
        {"not logged in", "/Login/__UserList/__Lookup", "srch=bo", 0, true, 0, 401, "1010", nullptr},
        {"not an administrator", "/Login/__UserList", nullptr, 1, false, 0, 403, "1029", nullptr},
        {"a key of 41 bytes", "/Login/__UserList/__Lookup",
         "srch=12345678901234567890123456789012345678901", 1, true, 0, 0, "",
         "RefreshUserList(-1,0x1C,1,12345678901234567890123456789012345678901)"},
        {"a key the list cannot take", "/Login/__UserList/__Lookup",
         "srch=123456789012345678901234567890123456789012", 1, true, 0, 400, "7002", nullptr},
        {"form", "/Login/__UserList", nullptr, 1, true, 0, 200, "", "ListUsers(0x4,5,1)"},
        {"form over an open list that is gone", "/Login/__UserList", "ObjID=12", 1, true, 0, 200, "", "SetOpen(12)"},
        {"form without a list", "/Login/__UserList", nullptr, 1, true, 1027, 500, "1027", "ListUsers(0x4,5,1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        s.isUserLogin = c.userLogin;
        s.admin = c.admin;
        s.listResult = c.listResult;
        std::string out = Run(s, opListUsers, c.path, c.query);
        // Without an expected call the session must have recorded nothing at all, which is
        // stricter than the absence of one particular request.
        EXPECT_EQ(c.call ? s.Called(c.call) : s.calls.empty(), true) << (s.calls.empty() ? "" : s.calls[0]);
        if (c.status == 0) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(s.curOp, opUserListSearch);
            EXPECT_EQ(s.curStep, 1);
            // The list stays open for another 1200 seconds, so that a later search can name it by
            // ObjID, as the second case does.
            EXPECT_EQ(s.closeDelay, 1200);
            continue;
        }
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(rec.code, c.code);
        EXPECT_EQ(s.curOp, opDone);
    }
}

// The first argument is the default, kept when no choice is given. Of several words the last one
// decides: "Presence,ContainerHistory" gives 0x400 and the reverse order 0x80. A word may also be
// a hexadecimal number without a prefix, so "a0" gives 0xA0 whatever the default was. Empty pieces
// and blanks after a comma do no harm.
TEST_F(PeopleOps, PresenceOptions) {
    EXPECT_EQ(HTTPPresenceOptions(0x480, "Presence,ContainerHistory"), 0x400);
    EXPECT_EQ(HTTPPresenceOptions(0x80, "ContainerHistory, Presence"), 0x80);
    EXPECT_EQ(HTTPPresenceOptions(0x80, "1f"), 0x1F);
    EXPECT_EQ(HTTPPresenceOptions(0x80, "Other,,Presence"), 0x80);
    EXPECT_EQ(HTTPPresenceOptions(0x480, nullptr), 0x480);
    EXPECT_EQ(HTTPPresenceOptions(0x80, "ContainerHistory,a0"), 0xA0);
}

TEST_F(PeopleOps, WhoIsOnlineBuddiesAndInvitations) {
    // The table stores pointers into these two strings, so they have to be declared before it and
    // outlive it. They mark the limit of the key: 200 characters are sent, 201 are refused with
    // 400 before any request.
    const std::string longest = "Srch=" + std::string(200, 'x'), tooLong = "Srch=" + std::string(201, 'x');
    struct Case {
        const char* name;
        int32_t op;
        const char* path;
        const char* query;
        uint16_t type;
        // The subtype of the opened object. Type 1 with subtype 66 raises the default presence
        // options from 0x80 to 0x480.
        uint8_t subType;
        ZPErr openResult, listResult;
        // The complete list of calls. A container in the path switches from WhosOnline to
        // WhosPresent, which gets no key even when the query has one. An invitation needs an
        // object of type 14; on type 24 it stops after the open with 1014. Once the invitation is
        // accepted the chat is closed as the parent, so that the list of results stays.
        std::vector<std::string> calls;
        int status;  // 0: the walk started
        const char* code;
        int32_t opAfter;
    } cases[] = {
        {"who is online", opWhosOnline, "/Login/__WhosOnline", "Srch=bo", 2, 0, 0, 0, {"WhosOnline(bo,0)"}, 0, "",
         opWhosOnline},
        {"who is present", opWhosOnline, "/Login/Projects/__WhosOnline", "Srch=bo", 2, 0, 0, 0,
         {"OpenPath(|PROJECTS)", "WhosPresent((none),0x80)"}, 0, "", opWhosOnline},
        {"who is present in a community", opWhosOnline, "/Login/Club/__WhosOnline", nullptr, 1, 66, 0, 0,
         {"OpenPath(|CLUB)", "WhosPresent((none),0x480)"}, 0, "", opWhosOnline},
        {"presence options", opWhosOnline, "/Login/Club/__WhosOnline", "Options=Presence,ContainerHistory", 1, 66, 0,
         0, {"OpenPath(|CLUB)", "WhosPresent((none),0x400)"}, 0, "", opWhosOnline},
        {"who is present in nothing", opWhosOnline, "/Login/Gone/__WhosOnline", nullptr, 2, 0, 1081, 0,
         {"OpenPath(|GONE)"}, 500, "1081", opDone},
        {"a key who is online cannot take", opWhosOnline, "/Login/__WhosOnline", tooLong.c_str(), 2, 0, 0, 0, {}, 400,
         "7002", opDone},
        {"the longest key it takes", opWhosOnline, "/Login/__WhosOnline", longest.c_str(), 2, 0, 0, 0,
         {"WhosOnline(" + std::string(200, 'x') + ",0)"}, 0, "", opWhosOnline},
        {"who is online refused", opWhosOnline, "/Login/__WhosOnline", nullptr, 2, 0, 0, 1019,
         {"WhosOnline((none),0)"}, 500, "1019", opDone},
        {"buddy list", opBuddies, "/Login/__BuddyList", nullptr, 2, 0, 0, 0, {"WhosOnline((none),768)"}, 0, "",
         opBuddies},
        {"buddies present", opBuddies, "/Login/Projects/__BuddyList", nullptr, 2, 0, 0, 0,
         {"OpenPath(|PROJECTS)", "WhosPresent((none),0x200)"}, 0, "", opBuddies},
        {"invite to a chat", opChatInvite, "/Login/Lunch/__Invite", "Srch=alice", 14, 0, 0, 0,
         {"OpenPath(|LUNCH)", "Invite(alice)", "CloseParent(300)"}, 0, "", opWhosOnline},
        {"invite, its results listed", opChatInvite, "/Login/Lunch/__Invite", "Srch=alice&Invite", 14, 0, 0, 0,
         {"OpenPath(|LUNCH)", "Invite(alice)", "CloseParent(300)"}, 0, "", opChatInvite},
        {"invite to no chat", opChatInvite, "/Login/Mailbox/__Invite", "Srch=alice", 24, 0, 0, 0,
         {"OpenPath(|MAILBOX)"}, 500, "1014", opDone},
        {"invitation refused", opChatInvite, "/Login/Lunch/__Invite", "Srch=alice", 14, 0, 0, 1019,
         {"OpenPath(|LUNCH)", "Invite(alice)"}, 500, "1019", opDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        s.isUserLogin = 1;
        s.objectType = c.type;
        s.ownItem.SubType = c.subType;
        // The subtype is held in two places of the item, and both are set so that they agree
        // whichever one is read.
        s.ownItem.typeBlock[1] = c.subType;
        s.openResult = c.openResult;
        s.listResult = c.listResult;
        std::string out = Run(s, c.op, c.path, c.query);
        EXPECT_EQ(s.calls, c.calls);
        EXPECT_EQ(s.curOp, c.opAfter);
        if (c.status) {
            EXPECT_EQ(Status(out), c.status) << out;
            EXPECT_EQ(rec.code, c.code);
            continue;
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(s.curStep, 1);
    }
}

// The name becomes a query argument of the chat link, so '&' has to be written as %26. Left as it
// is, it would end the Invite argument after "a" and start another one.
TEST_F(PeopleOps, WhoIsOnlineRowsOfferAChat) {
    PeopleSession s;
    s.isUserLogin = 1;
    Run(s, opWhosOnline, "/Login/__WhosOnline");
    std::string page = Unchunked(Walk(s, {Person("a&b c", 1001)}));
    EXPECT_NE(page.find("<td><a href=\"/Login/__Chat?Invite=a%26b%20c\">Chat</a></td>"), std::string::npos) << page;
}

// The chat is opened first and the browser is sent to it by object id, 40 being the id that
// Opened() hands out. An invitation goes out only for exactly one invitee given by name; with two,
// or with a client id, the chat is opened and closed again with nobody invited.
TEST_F(PeopleOps, NewChats) {
    struct Case {
        const char* name;
        const char* query;
        ZPErr openResult, inviteResult;
        std::vector<std::string> calls;
        int32_t opAfter;
    } cases[] = {
        {"no invitation", nullptr, 0, 0, {"OpenObject(7,-1)", "Close(300)"}, opDone},
        {"one invitee", "Invite=alice", 0, 0, {"OpenObject(7,-1)", "Invite(alice)", "CloseParent(300)"},
         opChatInvite},
        {"two invitees: nobody", "Invite=alice&Invite=bob", 0, 0, {"OpenObject(7,-1)", "Close(300)"}, opDone},
        {"a client id: nobody", "Invite=CID1001", 0, 0, {"OpenObject(7,-1)", "Close(300)"}, opDone},
        {"invitation refused after the redirect", "Invite=alice", 0, 1019,
         {"OpenObject(7,-1)", "Invite(alice)", "Close(300)"}, opDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeopleSession s;
        s.isUserLogin = 1;
        // The invitation takes its result from listResult, which leaves openResult free to fail
        // the opening of the chat by itself.
        s.listResult = c.inviteResult;
        std::string out = Run(s, opChat, "/Login/__Chat", c.query);
        EXPECT_EQ(s.calls, c.calls);
        // The redirect stands in every case, even when the invitation is refused afterwards. The
        // failure then shows only in the calls: the chat itself is closed, with no list of results
        // to keep.
        EXPECT_EQ(Status(out), 302) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("\r\nLocation: http://demo\\.example/Login/__OBJID_40\r\n"))) << out;
        EXPECT_EQ(s.curOp, c.opAfter);
        if (c.opAfter != opChatInvite) continue;
        // The invitation's results are walked; the answer went out with the redirect.
        EXPECT_EQ(s.curStep, 4);
        // Step 4 walks the results after the answer is complete. The output is compared before and
        // after the walk, because any byte added would follow a finished response on the
        // connection.
        std::string before = mem->Output();
        Walk(s, {Person("alice", 1001)});
        EXPECT_EQ(mem->Output(), before);
        EXPECT_EQ(s.curOp, opDone);
    }
    // No chat could be opened: answered, not left waiting.
    httptest::ErrorPageRecorder rec;
    PeopleSession s;
    s.isUserLogin = 1;
    s.openResult = 1019;
    std::string out = Run(s, opChat, "/Login/__Chat");
    EXPECT_EQ(Status(out), 500) << out;
    EXPECT_EQ(rec.code, "1019");
    EXPECT_EQ(s.curOp, opDone);
}

// Subscribers are the rows of the opened object itself, so opening the path is the only request
// before the walk. The same failure is answered differently by the two operations: 1005 gives 500
// for the subscriber list but 404 for a memo form.
TEST_F(PeopleOps, SubscribersAndMemoForm) {
    {
        PeopleSession s;
        s.isUserLogin = 1;
        std::string out = Run(s, opSubscribers, "/Login/Club/__ListSubscribers");
        EXPECT_EQ(s.calls, (std::vector<std::string>{"OpenPath(|CLUB)"}));
        EXPECT_EQ(out, "");
        EXPECT_EQ(s.curStep, 1);
        std::string page = Unchunked(Walk(s, {Person("bob", 1002)}));
        EXPECT_NE(page.find(">bob</a>"), std::string::npos) << page;
    }
    {
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        s.isUserLogin = 1;
        s.openResult = 1005;
        std::string out = Run(s, opSubscribers, "/Login/Club/__ListSubscribers");
        EXPECT_EQ(Status(out), 500);
        EXPECT_EQ(rec.code, "1005");
    }
    struct Case {
        ZPErr openResult;
        int status;
        const char* code;
    } cases[] = {{0, 0, ""}, {1030, 403, "1030"}, {1005, 404, "1005"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openResult);
        httptest::ErrorPageRecorder rec;
        PeopleSession s;
        s.isUserLogin = 1;
        s.openResult = c.openResult;
        std::string out = Run(s, opMemoForm, "/Login/__MemForm", "FormID=120");
        EXPECT_EQ(s.calls, (std::vector<std::string>{"OpenObject(-7,120)"}));
        if (c.status == 0) {
            // An opened form is handed over to opSendForm, which continues from step 1, so this
            // operation writes no answer of its own.
            EXPECT_EQ(s.curOp, opSendForm);
            EXPECT_EQ(s.curStep, 1);
            continue;
        }
        EXPECT_EQ(Status(out), c.status);
        EXPECT_EQ(rec.code, c.code);
        EXPECT_EQ(s.curOp, opDone);
    }
}

// A core server whose lists have a schema and form fields, so that a list's sort reaches the view
// it sets, and whose selections of rows are recorded.
class SortedPeopleSession : public PeopleSession {
  public:
    CSchema schema;
    FieldList fields{};
    // A view set without the kRowMapView flag is recorded as -1, so that it cannot be mistaken for
    // a sort by column 0.
    std::vector<int32_t> sorts;  // the sort column of each view set
    ZPErr selectResult = 0;
    FieldList* CoreFormFields() override { return &fields; }
    CSchema* CoreObjectSchema() override { return &schema; }
    ZPErr CoreSetViewFilter(const ViewFilter* filter, int32_t) override {
        sorts.push_back((filter->ShowFlags & ViewFilter::kRowMapView) ? filter->SortColumn : -1);
        return 0;
    }
    ZPErr CoreSelect(int16_t obj, int16_t first, int16_t second, int16_t third) override {
        Note("Select(%d,%d,%d,%d)", obj, first, second, third);
        return selectResult;
    }
    // The constructor and destructor pair the field list's set-up with its release. Core code gets
    // a pointer to this member, so the session has to outlive its use.
    SortedPeopleSession() { InitFieldList(&fields, 0); }
    ~SortedPeopleSession() override { FreeFieldList(&fields); }
};

// The Table argument counts columns from 1 and the view from 0, so Table=3 sorts by column 2. A
// minus sign only reverses the order: Table=-5 sorts by column 4. Without the argument column 7 is
// used. For an empty list the row template is simply not run.
TEST_F(PeopleOps, SubscriberAndOnlineListsAreSortedAndSentFromTheirTemplates) {
    struct Case {
        const char* name;
        int32_t op;
        const char* path;
        const char* query;
        uint16_t type;
        std::vector<int32_t> have;
        const char* page;
        int32_t sort;  // the view's sort column (0-based; -1 none)
    } cases[] = {
        {"subscribers by name", opSubscribers, "/Login/Club/__ListSubscribers", nullptr, 2, {-150, -151, -152},
         "[-150][-151:bob][-151:carol][-152]", 7},
        {"subscribers by the Table column", opSubscribers, "/Login/Club/__ListSubscribers", "Table=3", 2,
         {-150, -151, -152}, "[-150][-151:bob][-151:carol][-152]", 2},
        {"who is online", opWhosOnline, "/Login/__WhosOnline", nullptr, 2, {-400, -401, -402},
         "[-400][-401:bob][-401:carol][-402]", 7},
        {"who is online by the Table column, descending", opWhosOnline, "/Login/__WhosOnline", "Table=-5", 2,
         {-400, -401, -402}, "[-400][-401:bob][-401:carol][-402]", 4},
        {"the buddy list", opBuddies, "/Login/__BuddyList", nullptr, 2, {-410, -411, -412},
         "[-410][-411:bob][-411:carol][-412]", 7},
        {"an empty list: the head and the foot", opSubscribers, "/Login/Club/__ListSubscribers", "Empty", 2,
         {-150, -151, -152}, "[-150][-152]", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListTemplates t(c.have);
        SortedPeopleSession s;
        s.isUserLogin = 1;
        s.objectType = c.type;
        Run(s, c.op, c.path, c.query);
        ASSERT_EQ(s.curStep, 1) << mem->Output();
        // "Empty" is a signal to this loop that no rows are to be delivered; the sort expected for
        // that case is the same default as without a query.
        const bool empty = c.query && strcmp(c.query, "Empty") == 0;
        std::vector<MLItem> rows;
        if (!empty) rows = {Person("bob", 1002), Person("carol", 1003)};
        std::string page = Unchunked(Walk(s, rows));
        EXPECT_EQ(page, c.page);
        ASSERT_FALSE(s.sorts.empty());
        // Only the last view set counts, since more than one may be set before the rows are
        // walked.
        EXPECT_EQ(s.sorts.back(), c.sort);
        EXPECT_EQ(s.curOp, opDone);
        // The opening parenthesis keeps "CloseParent(" from satisfying this check.
        EXPECT_TRUE(s.Called("Close(")) << testing::PrintToString(s.calls);
    }
}

// The failure arrives before event 21, with the templates for both operations available. The head
// template must not have been written by then, or the answer would already be a 200 and could not
// carry 1081.
TEST_F(PeopleOps, AFailedOnlineListIsAnsweredWithItsOwnError) {
    for (int32_t op : {int32_t(opSubscribers), int32_t(opWhosOnline)}) {
        SCOPED_TRACE(op);
        httptest::ErrorPageRecorder rec;
        ListTemplates t({-150, -151, -152, -400, -401, -402});
        SortedPeopleSession s;
        s.isUserLogin = 1;
        Run(s, op, op == opSubscribers ? "/Login/Club/__ListSubscribers" : "/Login/__WhosOnline");
        s.DispatchEvent(41, 1081, nullptr);
        EXPECT_EQ(Status(mem->Output()), 500) << mem->Output();
        EXPECT_EQ(rec.code, "1081");
        EXPECT_EQ(s.curOp, opDone);
    }
}

TEST_F(PeopleOps, AnInvitationSelectsTheUsersItNames) {
    MLItem alice = Person("alice", 1001, 0, 3), bob = Person("Bob", 1002, 0, 4), carol = Person("carol", 1003, 0, 5);
    // The users can be found by id or by name, so each needs the UID as well as the name in field
    // 8010. The sizes given for those names, 4 for "Bob", include the terminating zero.
    alice.UID = 1001, bob.UID = 1002, carol.UID = 1003;
    MLItem::SetField(&bob, 8010, "Bob", 4, 0);
    MLItem::SetField(&carol, 8010, "carol", 6, 0);
    MLItem::SetField(&alice, 8010, "alice", 6, 0);
    struct Case {
        const char* name;
        const char* query;
        ZPErr selectResult;
        // Selections follow the order of the rows, not of the arguments: for
        // "Invite=carol&Invite=CID1001" alice at index 3 is selected before carol at index 5. Each
        // row uses up at most one argument, so the second "ALICE" remains, and a selection that
        // fails leaves its argument in place.
        std::vector<std::string> selects;
        const char* left;  // the Invite arguments left after the walk
    } cases[] = {
        {"by client id", "Srch=a&Invite=CID1002", 0, {"Select(40,4,-1,0)"}, ""},
        {"a client id without its prefix", "Srch=a&Invite=1003", 0, {"Select(40,5,-1,0)"}, ""},
        {"by name in other letter case", "Srch=a&Invite=BOB", 0, {"Select(40,4,-1,0)"}, ""},
        {"two naming the same user select it once", "Srch=a&Invite=alice&Invite=ALICE", 0, {"Select(40,3,-1,0)"},
         "ALICE"},
        {"one each", "Srch=a&Invite=carol&Invite=CID1001", 0, {"Select(40,3,-1,0)", "Select(40,5,-1,0)"}, ""},
        {"nobody of that name", "Srch=a&Invite=dave", 0, {}, "dave"},
        {"a failed selection keeps the argument", "Srch=a&Invite=bob", 1019, {"Select(40,4,-1,0)"}, "bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListTemplates t({-400, -401, -402, -403});
        SortedPeopleSession s;
        s.isUserLogin = 1;
        // The object has to be a chat, or the invitation would be refused before there was any
        // list to walk.
        s.objectType = 14;
        s.selectResult = c.selectResult;
        Run(s, opChatInvite, "/Login/Lunch/__Invite", c.query);
        ASSERT_EQ(s.curOp, opChatInvite);
        std::string page = Unchunked(Walk(s, {alice, bob, carol}));
        std::vector<std::string> selects;
        for (const std::string& call : s.calls)
            if (call.rfind("Select(", 0) == 0) selects.push_back(call);
        EXPECT_EQ(selects, c.selects);
        EXPECT_TRUE(s.sorts.empty());  // the list is not sorted for a page it has not
        // The invitation's page, and no row of the list.
        EXPECT_EQ(page, "[-403]");
        // Joins the values of the remaining Invite arguments, so an empty string means that each
        // of them found its user.
        std::string left;
        for (int32_t n = 0; n < s.pURLArgs->Count(); n++)
            if (URLArg* a = s.pURLArgs->Nth(n); a && strcasecmp(a->name, "Invite") == 0) left += a->value;
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(s.curOp, opDone);
    }
}

// Maps a request path to the path served and adjusts the login state, depending on the variant.
// The login prefix is dropped, a personal path beginning with "/~" is kept, and other paths may
// get "/__WWW" in front. Variant 3 adds it only for a logged-in user, while variant 4 adds it
// without a login too. Variants 1 and 3 set the state to 3 for a personal path such as "/~bob/x";
// variants 2 and 4 leave it at 1.
TEST_F(PeopleOps, WebPathMapping) {
    struct Case {
        int variant;
        const char* path;
        int userLogin;
        const char* mapped;
        int userLoginAfter;
    } cases[] = {
        {1, "/Login/__Directory/__Lookup", 1, "/__Directory/__Lookup", 1},
        {1, "/__Directory/__Lookup", 0, "/__Directory/__Lookup", 0},
        {1, "/a/b", 1, "/__WWW/a/b", 2},
        {1, "/~bob/b", 1, "/~bob/b", 3},
        {2, "/__WhosOnline", 1, "/__WhosOnline", 1},
        {2, "/a/__WhosOnline", 1, "/__WWW/a/__WhosOnline", 2},
        {2, "/~bob/__WhosOnline", 1, "/~bob/__WhosOnline", 1},
        {3, "/~bob/x", 0, "/~bob/x", 3},
        {3, "/x", 1, "/__WWW/x", 2},
        {3, "/x", 0, "/x", 0},
        {4, "/x", 0, "/__WWW/x", 0},
        {4, "/~bob/x", 1, "/~bob/x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.variant) + " " + c.path);
        PeopleSession s;
        s.isUserLogin = c.userLogin;
        // The path is held twice, as text and in parsed form, and both have to come from the same
        // string before the mapping is called.
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", c.path);
        s.pURLParser = std::make_unique<CURLParser>(c.path);
        // True is also returned when the path stays as it was, so the result does not tell whether
        // anything was changed.
        EXPECT_TRUE(HTTPMapWebPath(s, c.variant));
        EXPECT_STREQ(s.curHTTPPath, c.mapped);
        EXPECT_EQ(s.isUserLogin, c.userLoginAfter);
    }
}

// Turns an address into the key the directory is searched with. It is split at the last '@', so
// "a@b@c" becomes "a@b,c". A part that names the own site or domain is dropped, in any letter
// case, while a different domain stays behind a comma. A plain name passes unchanged.
TEST_F(PeopleOps, DirectoryKeys) {
    EXPECT_EQ(HTTPDirectoryKey("bob@demo.example", "Demo Site", "demo.example"), "bob");
    EXPECT_EQ(HTTPDirectoryKey("bob,DEMO SITE", "Demo Site", "demo.example"), "bob");
    EXPECT_EQ(HTTPDirectoryKey("bob@far.example", "Demo Site", "demo.example"), "bob,far.example");
    EXPECT_EQ(HTTPDirectoryKey("bob", "Demo Site", "demo.example"), "bob");
    EXPECT_EQ(HTTPDirectoryKey("a@b@c", "", ""), "a@b,c");
    EXPECT_EQ(HTTPDirectoryKey("bob,", "", ""), "bob,");
    EXPECT_EQ(HTTPDirectoryKey("", "Demo Site", "demo.example"), "");
}

}  // namespace
