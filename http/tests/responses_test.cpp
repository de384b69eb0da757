// Response heads and whole responses: the header lines in their order per kind of response, the
// body framing they announce (chunks, gzip read back by Python), the answers of HTTPSendResponse
// for each class of status, the localised texts they are built from, and the hostile inputs
// (line breaks in header values, markup in echoed text, resource texts as formats).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "body_oracle.h"
#include "session_fixture.h"
#include "inetcli/field_value.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "mime/inet_date.h"

namespace {

using httptest::Hex;
using httptest::PythonGunzip;
using httptest::Unchunk;

// Parse fills this from the raw bytes a session wrote. The headers stay a list of pairs and not a
// map, because the tests compare their order and count repeated names such as Set-Cookie and
// WWW-authenticate.
struct Reply {
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // everything after the head
    // Stays false when the output has no blank line or a header line without a colon and blank.
    // Tests assert it first, since the other members are then empty or only partly filled.
    bool ok = false;
    std::vector<std::string> Names() const {
        std::vector<std::string> n;
        for (const auto& h : headers) n.push_back(h.first);
        return n;
    }
    std::string Get(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return "<none>";
    }
    // Adds 1 for each match, since the comparison binds tighter than the +=. Needed where Get is
    // not enough: it tells one Set-Cookie line from two.
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers) n += h.first == name;
        return n;
    }
};

Reply Parse(const std::string& out) {
    Reply r;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    // The two extra bytes keep the line break of the last header line, so each line the loop meets
    // has an end to find. Without them the last search would give npos, and npos + 2 wraps to 1,
    // which would send the loop back into the status line.
    std::string head = out.substr(0, end + 2);
    r.body = out.substr(end + 4);
    size_t at = head.find("\r\n");
    r.status = head.substr(0, at);
    at += 2;
    while (at < head.size()) {
        size_t eol = head.find("\r\n", at);
        std::string line = head.substr(at, eol - at);
        // Only the first colon and blank split the line, so a value may hold more of them:
        // "X-Broken: aInjected: 1" gives the value "aInjected: 1". The tests on line breaks in
        // values rely on this.
        size_t colon = line.find(": ");
        if (colon == std::string::npos) return r;
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = eol + 2;
    }
    r.ok = true;
    return r;
}

using Fixture = httptest::MemSession;

// The search goes on one byte after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". The tests use it on "HTTP/1." to show that just one status line was written.
int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Table rows of varied numbers: text that deflate shrinks, but not to nothing.
std::string Page(size_t n) {
    std::string t;
    uint32_t x = 7;
    // The generator is seeded with 7 and wraps at 32 bits, so each run builds the same text. The
    // first step gives 3429651764, and the shift by 8 makes the first row "Row 13397077". The
    // shift drops the low bits, which repeat quickly in a generator of this form.
    for (size_t i = 0; t.size() < n; i++) {
        x = x * 1103515245 + 12345;
        t += "<tr><td>Row " + std::to_string(x >> 8) + "</td><td>" + std::to_string(i) + "</td></tr>\n";
    }
    // The loop stops at or past n bytes, and this cuts the rest off, so the length is exact but
    // the last row may end in the middle of a tag. Callers put n into Content-Length and count on
    // it.
    t.resize(n);
    return t;
}

// Installs the strings of a language for one test and removes them after.
class LanguageGuard {
  public:
    LanguageGuard(const std::string& language, HTTPLanguageStrings strings) : fLanguage(language) {
        // Must come before the new strings are set, or the guard would save its own strings and
        // put those back at the end.
        fSaved = HTTPGetLanguageStrings(language);
        HTTPSetLanguageStrings(language, std::make_shared<HTTPLanguageStrings>(std::move(strings)));
    }
    // Puts back the pointer that was there before, and does not simply clear the language. Guards
    // of the same language can therefore nest, provided they end in reverse order, as locals of a
    // scope do.
    ~LanguageGuard() { HTTPSetLanguageStrings(fLanguage, fSaved); }

  private:
    std::string fLanguage;
    std::shared_ptr<const HTTPLanguageStrings> fSaved;
};

// Error templates of a site: the names it has, and what each run saw.
class FakeTemplates : public HTTPErrorTemplates {
  public:
    // Registers the object itself by plain pointer, so it must live as long as sessions may ask
    // for templates. The destructor sets null and does not restore an earlier object, so two of
    // these must not overlap.
    explicit FakeTemplates(std::vector<std::string> names) : fNames(std::move(names)) { HTTPSetErrorTemplates(this); }
    ~FakeTemplates() override { HTTPSetErrorTemplates(nullptr); }
    // Notes each name asked for, found or not. The content type is set only on a hit. A false
    // answer sends the session to its built-in page, which the last block of
    // ErrorTemplatesAndTheirVariables checks with a 404.
    bool Load(CICHTTP&, const char* name, std::string* contentType) override {
        loads.push_back(name);
        for (const auto& n : fNames)
            if (n == name) {
                *contentType = "text/html";
                return true;
            }
        return false;
    }
    ZPErr Run(CICHTTP& s, void*) override {
        // One object serves several cases, so the variables of the last run have to go first.
        // Otherwise a variable the session no longer sets would still show its old value.
        vars.clear();
        s.templateVars.ForEach([this](const tHTTPVar& v) { vars[v.Name()] = v.Value(); });
        runs++;
        // The body names the status code the session put into its variables, so a test can tell
        // from the bytes alone which template text was sent and with which code.
        std::string text = "template:" + vars["SRVR_ERR_CODE"];
        return s.SndData(text.data(), int64_t(text.size()));
    }
    std::vector<std::string> loads;
    std::map<std::string, std::string> vars;
    // Grows over all cases that share the object, so a test takes the number before a response and
    // expects one more after it.
    int runs = 0;

  private:
    std::vector<std::string> fNames;
};

// The web-session services of a test: a fixed session key and validation key, nonces counted.
class FakeSessionKeys : public HTTPSessionKeys {
  public:
    // Registers by plain pointer like FakeTemplates, and the destructor sets null again. A test
    // without such an object runs with no session services, which the "no web sessions" case of
    // ChallengesOfA401 needs.
    FakeSessionKeys() { HTTPSetSessionKeys(this); }
    ~FakeSessionKeys() override { HTTPSetSessionKeys(nullptr); }
    // A key of 0 means that there is no session: it is still written to k, but the answer is
    // false. MakeLoginPathPrefix then leaves the key out of the path even when it is forced.
    bool GetSessionKey(CICHTTP&, uint64_t* k) override {
        *k = key;
        return key != 0;
    }
    // The two halves appear one after the other in the challenges as opaque="0A0B0C0D01020304".
    // They are written even when canMakeKey is false, so the session has to go by the result and
    // not by the values.
    bool MakeSessionKey(CICHTTP&, uint32_t* high, uint32_t* low) override {
        *high = 0x0A0B0C0D;
        *low = 0x01020304;
        return canMakeKey;
    }
    // The count goes up before it is printed, so the first nonce of each object is
    // "[1234abcd-00000001]". The two Digest challenges of one 401 are expected to carry this same
    // nonce, which shows that a head asks for one nonce and not for one per algorithm.
    bool AddLoggingIn(char* buffer, size_t size) override {
        snprintf(buffer, size, "[%08x-%08x]", 0x1234abcdu, unsigned(++nonces));
        return true;
    }
    uint32_t GetVKey(CICHTTP&) override { return vkey; }
    // Compares the major number alone and ignores the minor one. With serverMajor 9 a question for
    // release 10 is answered no, and the expected challenges then lose Digest and keep Basic.
    bool ServerVersionAtLeast(CICHTTP&, int major, int) override { return serverMajor >= major; }
    uint64_t key = 0;
    uint32_t vkey = 0;
    int serverMajor = 10;
    bool canMakeKey = true;
    int nonces = 0;
};

// A session whose core server holds the 20 bytes of the Digest secret.
class DigestSession : public CICHTTP {
  public:
    // Answers field 7023 itself and leaves all other fields to the base class, as it does 7023
    // while the secret is empty. The pointer leads into the secret member, so it holds only until
    // that string is changed.
    const uint8_t* GetSysProfileData(int16_t fieldID, uint64_t* length) override {
        if (fieldID != 7023 || secret.empty()) return CICHTTP::GetSysProfileData(fieldID, length);
        *length = secret.size();
        return reinterpret_cast<const uint8_t*>(secret.data());
    }
    // Raw bytes, not hexadecimal text. A test may set fewer than 20 to see that a secret of the
    // wrong length yields no proof.
    std::string secret;
};

// Python's hexadecimal digest (hashlib) of text by the named algorithm.
std::string PythonHash(const char* algorithm, const std::string& text) {
    // The text goes to Python in a file and not on the command line, so its colons, slashes and
    // question marks never meet the shell. The directory object has to stay alive until Python has
    // read the file.
    zrtest::TempDir dir("zr_digest");
    std::string path = dir / "text";
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before Python opens it. A named stream would still hold the text in its buffer at that
    // point.
    std::ofstream(path, std::ios::binary) << text;
    std::string cmd = std::string("/usr/bin/python3 -c \"import hashlib,sys; "
                                  "print(hashlib.new(sys.argv[1], open(sys.argv[2],'rb').read()).hexdigest())\" ") +
                      algorithm + " " + path;
    // If Python cannot be started or prints nothing, the result is an empty string and no error.
    // AuthenticationInfoProvesTheSecret therefore checks the digest's length before it compares
    // anything.
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    int c;
    while (p && (c = fgetc(p)) != EOF && c != '\n') out += char(c);
    if (p) pclose(p);
    return out;
}

}  // namespace

// ---- the status table ----

TEST(HTTPStatusTable, PhrasesAndFallbacks) {
    // Beside exact codes the rows hold unlisted ones, which take a phrase of their class: 299
    // gives "OK", 399 "Moved", 499 "Request Failed" and 599 "Internal Server Error". A code
    // outside the classes, such as 42, gives the last one too. Code 0 gives "Continue" here,
    // though a head built with HTTPHead(0) goes out as 200 OK.
    struct Case {
        int code;
        const char* phrase;
    } cases[] = {{0, "Continue"},          {200, "OK"},
                 {203, "Non Authoritative Information"},
                 {206, "Partial Content"}, {207, "Multi-Status"},
                 {302, "Found"},           {401, "Authentication Failed"},
                 {403, "Permission Denied"}, {416, "Out Of Range"},
                 {422, "Bad Entity"},      {503, "Server Overload"},
                 {507, "Insufficient Storage"}, {505, "Unsupported HTTP Version"},
                 {299, "OK"},              {399, "Moved"},
                 {499, "Request Failed"},  {599, "Internal Server Error"},
                 {42, "Internal Server Error"}};
    for (const Case& c : cases) EXPECT_STREQ(HTTPStatusText(c.code), c.phrase) << c.code;
    for (int op : {10, 50, 51, 52, 53, 55, 56, 57, 58, 90, 95}) EXPECT_FALSE(OpTakesCacheHeaders(op)) << op;
    // These are mostly the direct neighbours of the numbers above, so a range that is one too wide
    // or too narrow shows. 54 lies between 53 and 55 and still takes the headers, so 50 to 58 is
    // not one unbroken range.
    for (int op : {9, 11, 49, 54, 59, 89, 96, 0, 999}) EXPECT_TRUE(OpTakesCacheHeaders(op)) << op;
}

// ---- header blocks ----

namespace {

// One response head: how the session is set up, the call that sends the head, and the status
// line, the header names in order and some of their values.
struct HeadCase {
    const char* name;
    // Runs on a fresh session before the head is sent. Settings, request headers and range fields
    // have to be in place by then, because the head is composed from them in a single call.
    std::function<void(Fixture&)> setup;
    std::function<ZPErr(CICHTTP&)> send;
    const char* status;
    // The order counts, and repeated names are listed as often as they occur. The three headers
    // that ExpectHeads checks on each head are left out here.
    std::vector<std::string> names;
    // Looked up with Get, so for a header that occurs twice only the first line can be checked
    // here. Names that need no exact value, such as Date, are simply left out.
    std::map<std::string, std::string> values;
};

// Sends each case's head on a fresh session and checks it; a second call writes nothing.
void ExpectHeads(const std::vector<HeadCase>& cases) {
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        // An ASSERT leaves the whole function and not just this case, so the later cases of the
        // table do not run after such a failure. The trace above names the case that stopped it.
        ASSERT_EQ(c.send(f.s), 0);
        // A head of fixed length can stay in the session's buffer after HTTPSendHeaders, as
        // AHeadAlreadyWrittenIsNeverDroppedOrRepeated shows with an empty output. Null data with
        // length 0 pushes it out, without which Parse would find nothing.
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.status, c.status);
        // Every head tells the browser not to guess types, not to hand the page's address to
        // another site and not to let another site frame it; the cases list the rest.
        std::vector<std::string> names;
        for (const std::string& n : r.Names())
            if (n != "X-Content-Type-Options" && n != "Referrer-Policy" && n != "Content-Security-Policy")
                names.push_back(n);
        EXPECT_EQ(names, c.names) << f.Out();
        EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.Get("Referrer-Policy"), "same-origin");
        EXPECT_EQ(r.Get("Content-Security-Policy"), "frame-ancestors 'self'");
        for (const auto& v : c.values) EXPECT_EQ(r.Get(v.first), v.second) << v.first;
        // Forced HTTP/1.0 heads have no Date, so the check depends on the count. The time itself
        // changes from run to run, so only the zone at its end is compared.
        if (r.Count("Date")) {
            EXPECT_EQ(r.Get("Date").substr(r.Get("Date").size() - 4), " GMT");
        }
        EXPECT_EQ(f.s.headersSent, 1);
        // A second call writes nothing.
        size_t before = f.Out().size();
        EXPECT_EQ(c.send(f.s), 0);
        // This flush matters as much as the first one: a second head that was only waiting in the
        // buffer would not change the output size, and the check below would pass by mistake.
        f.s.SndData(nullptr, 0);
        EXPECT_EQ(f.Out().size(), before);
    }
}

}  // namespace

// The status of a failure by the core server's result code: the refusals a request earned get
// their own statuses, the server's own faults keep 500, and only failures named 500 or 502 move.
TEST(HTTPFailureStatus, RefusalsTakeTheirOwnStatuses) {
    // Status, message and result decide together. Result 1030 turns a 500 with kMsgOperationFailed
    // into 403 with kMsgForbidden, but the same result with kMsgNoResources stays 500, and a 404
    // or 507 chosen by the caller stays as it is.
    struct Case {
        int32_t status, message, result;
        // Matters for the results that mean a missing item: with true, 1081 and
        // kMsgOperationFailed become 404 and kMsgNotFound. The 403 and 409 rows come out the same
        // way with either value.
        bool missingIsNotFound;
        // The 403 and 404 rows also replace the message. The 409 rows change the status alone and
        // keep the caller's kMsgOperationFailed.
        int32_t wantStatus, wantMessage;
    } cases[] = {
        {500, kMsgOperationFailed, 1030, false, 403, kMsgForbidden},
        {500, kMsgSaveFailed, 1030, true, 403, kMsgForbidden},
        {502, kMsgOperationFailed, 1030, true, 403, kMsgForbidden},
        {500, kMsgCreateFailed, 1029, false, 403, kMsgForbidden},
        {500, kMsgOperationFailed, 1081, true, 404, kMsgNotFound},
        {500, kMsgCreateFailed, 1005, true, 404, kMsgNotFound},
        {500, kMsgOperationFailed, 1015, true, 404, kMsgNotFound},
        {500, kMsgOperationFailed, 1062, true, 404, kMsgNotFound},
        // The pages' steps name their own 404s: a missing item of theirs stays as they say.
        {500, kMsgListingFailed, 1081, false, 500, kMsgListingFailed},
        {500, kMsgOperationFailed, 1033, false, 409, kMsgOperationFailed},
        {500, kMsgOperationFailed, 1021, true, 409, kMsgOperationFailed},
        {500, kMsgOperationFailed, 1084, false, 409, kMsgOperationFailed},
        // The server's own faults.
        {500, kMsgOperationFailed, 1019, true, 500, kMsgOperationFailed},
        {500, kMsgOperationFailed, 1002, true, 500, kMsgOperationFailed},
        {500, kMsgOperationFailed, 0, true, 500, kMsgOperationFailed},
        {500, kMsgRequestFailed, 1081, true, 500, kMsgRequestFailed},
        {500, kMsgObjectLost, 1015, true, 500, kMsgObjectLost},
        {500, kMsgNoResources, 1030, true, 500, kMsgNoResources},
        // Other statuses are the caller's choice.
        {404, kMsgNotFound, 1030, true, 404, kMsgNotFound},
        {400, kMsgBadRequest, 1081, true, 400, kMsgBadRequest},
        {507, kMsgNoResources, 1030, true, 507, kMsgNoResources},
    };
    for (const Case& c : cases) {
        const HTTPFailure f = HTTPFailureForResult(c.status, c.message, c.result, c.missingIsNotFound);
        EXPECT_EQ(f.status, c.wantStatus) << c.status << "/" << c.result;
        EXPECT_EQ(f.message, c.wantMessage) << c.status << "/" << c.result;
    }
}

// The rows show how the framing is chosen. A known length gives Content-Length: 100. An unknown
// one gives chunks, and so does gzip even when a length was passed, because the compressed size is
// not known when the head leaves. A redirect or a 204 announces length 0, whatever length the
// caller gave (500 and 300 here).
TEST(HTTPSendHeaders, OrderAndContentPerKindOfResponse) {
    ExpectHeads({
        {"page of known length", [](Fixture&) {},
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Length(100)); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"Keep-Alive", "timeout=5, max=99"}, {"Connection", "Keep-Alive"}, {"Content-Length", "100"},
          {"Content-Type", "text/html"}}},
        {"length not known", [](Fixture&) {},
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(0).Type("text/plain").Streamed()); },
         "HTTP/1.1 200 OK",
         {"Date", "Transfer-Encoding", "Keep-Alive", "Connection", "Content-Type"},
         {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/plain"}}},
        {"gzip", [](Fixture& f) { f.s.reqHeaders.Set("accept-encoding", "gzip,deflate"); },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Length(1000)); },
         "HTTP/1.1 200 OK",
         {"Date", "Transfer-Encoding", "Content-Encoding", "Keep-Alive", "Connection", "Content-Type"},
         {{"Content-Encoding", "gzip"}}},
        {"redirect", [](Fixture&) {},
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(302).Length(500).Modified(99).Location("/there")); },
         "HTTP/1.1 302 Found",
         {"Date", "URI", "Location", "Keep-Alive", "Connection", "Content-Length"},
         {{"URI", "</there>"}, {"Location", "/there"}, {"Content-Length", "0"}}},
        {"401 with Basic only", [](Fixture& f) {
             // With this one mode allowed, the 401 carries a single challenge. The realm is taken
             // from authRealm and put in quotes, blank included.
             f.s.settings.allowedAuthModes = 0x1;
             snprintf(f.s.authRealm, sizeof f.s.authRealm, "Core One");
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(401).Length(10)); },
         "HTTP/1.1 401 Authentication Failed",
         {"Date", "WWW-authenticate", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"WWW-authenticate", "Basic realm=\"Core One\""}}},
        {"401 with OAuth and Basic", [](Fixture& f) { f.s.settings.allowedAuthModes = 0x10001; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(401).Length(10)); },
         "HTTP/1.1 401 Authentication Failed",
         {"Date", "WWW-authenticate", "WWW-authenticate", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {}},
        {"204", [](Fixture& f) { f.s.statusCode = 204; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(204).Length(300)); },
         "HTTP/1.1 204 No Content",
         {"Date", "Keep-Alive", "Connection", "Content-Length"},
         {{"Content-Length", "0"}}},
        {"logged-in page", [](Fixture& f) { f.s.isUserLogin = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Length(5).Expires(0)); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "Cache-Control", "Expires"},
         {{"Cache-Control", "no-store"}, {"Expires", "Tue, 01 Jan 1980 00:00:00 GMT"}}},
        {"logged-in picture", [](Fixture& f) { f.s.isUserLogin = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Type("image/gif").Length(5).Expires(0)); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "Cache-Control", "Expires"},
         {{"Cache-Control", "Must-Revalidate, Private"}}},
        {"cookies, extra headers, alias lines", [](Fixture& f) {
             // This case piles up the sources of cookie lines: the pending cookie set here, the
             // challenge cookie, and set-cookie-2 among the extra headers. The expected names show
             // two Set-Cookie lines before ETag and a third after X-Program. The alias line comes
             // last, and webDAVBehaviours adds no line to this head.
             snprintf(f.s.setCookieName, sizeof f.s.setCookieName, "mgisac");
             snprintf(f.s.setCookieValue, sizeof f.s.setCookieValue, "00AB; path=/");
             f.s.challengeCookie = 1;
             snprintf(f.s.authCookie, sizeof f.s.authCookie, "1234");
             f.s.aliasHeaders = {"X-Alias: yes"};
             f.s.webDAVBehaviours = 4;
         },
         [](CICHTTP& s) {
             // The head takes the bag by address, so the bag must outlive the HTTPSendHeaders
             // call. It does, because the whole head is composed within that call.
             CHTTPHeaderBag extra;
             extra.Set("X-Program", "cgi");
             // An extra header may not replace the type of the head. The expected list has one
             // Content-Type, and its value is still text/html.
             extra.Set("content-type", "text/x-ignored");
             // The number at the end of the name is not sent: the line goes out as a plain
             // Set-Cookie.
             extra.Set("set-cookie-2", "a=b");
             // This value goes into the head's own place for Expires, ahead of the cookies, and is
             // not repeated among the extra headers after ETag.
             extra.Set("expires", "Wed, 02 Jan 2030 00:00:00 GMT");
             // Reason replaces the standard phrase, so the status line reads "200 Fine". ETag
             // takes the bare text e1, and the quotes are added when the line is written.
             return s.HTTPSendHeaders(HTTPHead(200).Reason("Fine").Length(5).Extra(&extra).ETag("e1"));
         },
         "HTTP/1.1 200 Fine",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "Expires", "Set-Cookie", "Set-Cookie",
          "ETag", "X-Program", "Set-Cookie", "X-Alias"},
         {{"Expires", "Wed, 02 Jan 2030 00:00:00 GMT"}, {"ETag", "\"e1\""}, {"Content-Type", "text/html"}}},
    });
}

// Header values go as they are (never read as formats), cut to the longest line and cleaned of
// line breaks; each head's Date and Last-Modified are its own times, also when heads of other
// times came just before it.
TEST(HTTPSendHeaders, ValuesGoAsTheyAreAndEachDateIsItsOwn) {
    // Longer than a header line may be, so the cut has to happen. The cases use it by reference,
    // and it must live until ExpectHeads returns.
    const std::string longValue(3000, 'v');
    ExpectHeads({
        {"values with format characters, a line break and too many characters", [](Fixture&) {},
         [&](CICHTTP& s) {
             CHTTPHeaderBag extra;
             // If the value were ever passed as a printf format, %s would read an argument that is
             // not there and %n would write to memory. The text must arrive unchanged, with both
             // percent signs at its end.
             extra.Set("X-Percent", "%s%d%n%%");
             // The two bytes of the line break are dropped and the rest is kept, so this stays one
             // header with the value "aInjected: 1". The exact list of names would show a second
             // header.
             extra.Set("X-Broken", "a\r\nInjected: 1");
             // The limit counts the whole line, name included. "X-Long: " takes 8 characters, so
             // kHTTPHeadLineMax - 8 of the 3000 letters remain.
             extra.Set("X-Long", longValue.c_str());
             return s.HTTPSendHeaders(HTTPHead(200).Length(5).Extra(&extra));
         },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type", "X-Percent", "X-Broken", "X-Long"},
         {{"X-Percent", "%s%d%n%%"},
          {"X-Broken", "aInjected: 1"},
          {"X-Long", std::string(kHTTPHeadLineMax - strlen("X-Long: "), 'v')}}},
    });
    // The Date of 304 answers and the Last-Modified of files, times repeated after others.
    const uint32_t times[] = {3786825600u, 3786825601u, 3786825600u, 3786912000u};
    for (bool modified : {false, true}) {
        for (uint32_t when : times) {
            SCOPED_TRACE(std::to_string(modified) + " " + std::to_string(when));
            Fixture f;
            // A 304 takes its Date from this time. The other kind of head gets the same number
            // through Modified and shows it as Last-Modified, so both lines are checked with one
            // list of times.
            f.s.cachedModTime = when;
            ASSERT_EQ(f.s.HTTPSendHeaders(modified ? HTTPHead(200).Length(5).Modified(when) : HTTPHead(304)), 0);
            f.s.SndData(nullptr, 0);
            Reply r = Parse(f.Out());
            ASSERT_TRUE(r.ok) << f.Out();
            char expected[64];
            // The expected text is made from the same seconds, read in the server's own time zone
            // and printed in UTC. A session without a server clock counts as zone 0, so the test
            // holds whether or not the session has one.
            FormatInetDate(ZPSeconds(when), expected, sizeof expected,
                           ZPTZId(f.s.GetServerClock() ? f.s.GetSysProfileNumber(7008) : 0), kZPTZUTC);
            EXPECT_EQ(r.Get(modified ? "Last-Modified" : "Date"), expected);
        }
    }
}

// Ranges of the body, and answers to HTTP/1.0 and HTTP/0.9 clients.
TEST(HTTPSendHeaders, OrderAndContentOfRangesAndOldVersions) {
    ExpectHeads({
        {"suffix range", [](Fixture& f) {
             // A first byte of -1 marks a suffix range, and the last byte then holds a count: the
             // final 100 bytes of 1000 are 900 to 999.
             f.s.rangeActive = 1;
             f.s.rangeFirst = -1;
             f.s.rangeLast = 100;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Type("image/png").Length(1000)); },
         "HTTP/1.1 206 Partial Content",
         {"Date", "Keep-Alive", "Connection", "Content-Range", "Content-Length", "Content-Type"},
         {{"Content-Range", "bytes 900-999/1000"}, {"Content-Length", "100"}}},
        {"range past the end", [](Fixture& f) {
             // The end of 5000 is cut to the last byte of the body, 999. The length is then 999 -
             // 10 + 1 = 990, with both ends counted.
             f.s.rangeActive = 1;
             f.s.rangeFirst = 10;
             f.s.rangeLast = 5000;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Type("image/png").Length(1000)); },
         "HTTP/1.1 206 Partial Content",
         {"Date", "Keep-Alive", "Connection", "Content-Range", "Content-Length", "Content-Type"},
         {{"Content-Range", "bytes 10-999/1000"}, {"Content-Length", "990"}}},
        {"range of a redirect", [](Fixture& f) {
             // The range would fit the 30000 bytes named in the call, but a redirect has no body
             // to cut. The status stays 301, the length is 0, and there is no Content-Range.
             f.s.rangeActive = 1;
             f.s.rangeFirst = 4144;
             f.s.rangeLast = 5936;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(301).Length(30000).Location("/x")); },
         "HTTP/1.1 301 Moved Permanently",
         {"Date", "URI", "Location", "Keep-Alive", "Connection", "Content-Length"},
         {{"Content-Length", "0"}}},
        {"range past the end of the body", [](Fixture& f) {
             // The body's bytes are 0 to 999, so a start of 1000 is one past the end, and the -1
             // as last byte leaves the end open. The range is ignored and the whole body goes out
             // with 200, not with 416.
             f.s.rangeActive = 1;
             f.s.rangeFirst = 1000;
             f.s.rangeLast = -1;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Type("image/png").Length(1000)); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"Content-Length", "1000"}}},
        {"reversed range", [](Fixture& f) {
             // The start lies after the end, so there is nothing to cut. This range is ignored
             // like the one before, and the full length of 1000 is announced.
             f.s.rangeActive = 1;
             f.s.rangeFirst = 500;
             f.s.rangeLast = 100;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Type("image/png").Length(1000)); },
         "HTTP/1.1 200 OK",
         {"Date", "Keep-Alive", "Connection", "Content-Length", "Content-Type"},
         {{"Content-Length", "1000"}}},
        {"range of a forced HTTP/1.0 answer", [](Fixture& f) {
             // Forcing HTTP/1.0 also drops Date and the Connection line from the expected names.
             // Keep-Alive stays, since the known length tells the client where the body ends.
             f.s.forceHTTP10 = 1;
             f.s.rangeActive = 1;
             f.s.rangeFirst = 0;
             f.s.rangeLast = 9;
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Type("image/png").Length(1000)); },
         "HTTP/1.0 200 OK",  // the writer cuts no range from an HTTP/1.0 body: it goes whole
         {"Keep-Alive", "Content-Length", "Content-Type"},
         {{"Content-Length", "1000"}}},
        {"HTTP/1.0 request", [](Fixture& f) {
             // Versions are numbers with the major part times 256 plus the minor part: 256 is
             // HTTP/1.0, 257 is HTTP/1.1, and 9 is HTTP/0.9. The status line still says HTTP/1.1,
             // but the body gets neither chunks nor gzip, though the client asks for gzip.
             f.s.clientVersion = 256;
             f.s.keepAlive = 0;
             f.s.reqHeaders.Set("accept-encoding", "gzip");
         },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Streamed()); },
         "HTTP/1.1 200 OK",
         {"Date", "Content-Type"},  // no chunks for 1.0: the body ends with the connection
         {}},
        {"forced HTTP/1.0", [](Fixture& f) { f.s.forceHTTP10 = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Length(5)); },
         "HTTP/1.0 200 OK",
         {"Keep-Alive", "Content-Length", "Content-Type"},
         {}},
        {"forced HTTP/1.0 of unknown length", [](Fixture& f) { f.s.forceHTTP10 = 1; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Streamed()); },
         "HTTP/1.0 200 OK",  // no chunks in HTTP/1.0: the end of the connection ends the body
         {"Connection", "Content-Type"},
         {{"Connection", "close"}}},
        {"HTTP/0.9 kept alive", [](Fixture& f) { f.s.clientVersion = 9; },
         [](CICHTTP& s) { return s.HTTPSendHeaders(HTTPHead(200).Length(5)); },
         "HTTP/1.1 200 OK",
         {"Date", "Connection", "Content-Length", "Content-Type"},
         {{"Connection", "close"}}},
    });
}

TEST(HTTPSendHeaders, CompressionFollowsTheExactGzipToken) {
    // A lambda without captures turns into the plain function pointer the hook takes. It marks one
    // type that is compressed only because of the hook.
    static bool (*hook)(const char*) = [](const char* type) { return strcmp(type, "image/svg+xml") == 0; };
    HTTPSetCompressibleTypeHook(hook);
    // The rows vary one condition at a time around a case that compresses. Weights of 0 in any
    // spelling (q=0, q=0.000) refuse gzip, names that merely contain it (gzipper, x-gzip) do not
    // count, and letter case matters neither in the coding nor in the type.
    struct Case {
        const char* acceptEncoding;
        const char* type;
        // The bytes of the body, or -1 when they are not known. An unknown length compresses, 65
        // bytes compress and 64 do not.
        int64_t length;
        int32_t allow;
        bool gzip;
    } cases[] = {
        {"gzip", "text/html", 1000, 1, true},
        {"gzip, deflate", "text/html", 1000, 1, true},
        {"deflate, gzip", "text/html", 1000, 1, true},  // blanks around the commas (curl's header)
        {"deflate, gzip, br, zstd", "text/html", 1000, 1, true},
        {"deflate,gzip", "text/html", 1000, 1, true},
        {"GZIP", "text/html", 1000, 1, true},  // codings compare in any letter case
        {"gzip;q=0", "text/html", 1000, 1, false},
        {"deflate, gzip;q=0.000", "text/html", 1000, 1, false},
        {"gzip;q=1.0", "text/html", 1000, 1, true},
        {"br;q=1, gzip ; q=0.5", "text/html", 1000, 1, true},
        {"gzipper, x-gzip", "text/html", 1000, 1, false},
        {"deflate, identity", "text/html", 1000, 1, false},
        {"", "text/html", 1000, 1, false},
        {"gzip", "text/html", 64, 1, false},  // 64 bytes or less: never
        {"gzip", "text/html", 65, 1, true},
        {"gzip", "text/html", -1, 1, true},
        {"gzip", "image/png", 1000, 1, false},
        {"gzip", "APPLICATION/XML", 1000, 1, true},
        {"gzip", "image/svg+xml", 1000, 1, true},  // marked compressible
        {"gzip", "text/html", 1000, 0, false},     // "allowcompression" off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.acceptEncoding) + " " + c.type + " " + std::to_string(c.length));
        Fixture f;
        f.s.settings.allowCompression = c.allow;
        // The row with an empty text stands for a request without the header, not for a header
        // with an empty value.
        if (*c.acceptEncoding) f.s.reqHeaders.Set("accept-encoding", c.acceptEncoding);
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Type(c.type).Length(c.length)), 0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.Count("Content-Encoding"), c.gzip ? 1 : 0);
        EXPECT_EQ(f.s.compression, c.gzip ? 1 : 0);
        if (c.gzip) {
            // The length the caller passed was that of the plain text and would be wrong for the
            // compressed bytes. It must be gone from the head, with chunks in its place.
            EXPECT_EQ(r.Get("Transfer-Encoding"), "chunked");
            EXPECT_EQ(r.Count("Content-Length"), 0);
        }
    }
    // The hook belongs to the process and not to the session. Left in place, it would change which
    // types later tests see compressed.
    HTTPSetCompressibleTypeHook(nullptr);
}

TEST(HTTPSendHeaders, ChunkedAndGzipBodiesReadBackByPython) {
    std::string text = Page(70000);
    for (bool gzip : {false, true}) {
        SCOPED_TRACE(gzip);
        Fixture f;
        if (gzip) f.s.reqHeaders.Set("accept-encoding", "gzip");
        // Both rounds pass the plain length. The first round announces it as it is, and the gzip
        // round has to drop it and send chunks.
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Length(int64_t(text.size()))), 0);
        // 70000 bytes in pieces of 3000 make 23 full pieces and one of 1000. The pieces do not
        // match the chunks, so the test also covers bytes that wait in the session between calls.
        for (size_t at = 0; at < text.size(); at += 3000)
            ASSERT_EQ(f.s.SndData(text.data() + at, int64_t(std::min<size_t>(3000, text.size() - at))), 0);
        // A length of -1 ends the body, unlike 0, which only flushes. For gzip this brings out the
        // rest of the compressed data, the trailer and the last chunk, without which Unchunk and
        // Python could not read it to the end.
        ASSERT_EQ(f.s.SndData(nullptr, -1), 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok);
        if (!gzip) {
            EXPECT_EQ(r.Get("Content-Length"), std::to_string(text.size()));
            EXPECT_EQ(r.body, text);
            continue;
        }
        int chunks = 0;
        std::string member = Unchunk(r.body, &chunks);
        // Unchunk reports broken framing with this text. Stopping here keeps a framing error from
        // looking like a gzip error in the comparison below.
        ASSERT_NE(member, "<bad framing>");
        EXPECT_GT(chunks, 1);
        // Decompressed equal, and the trailer's CRC-32 and length are Python's.
        EXPECT_EQ(PythonGunzip(member), Hex(text) + " True True\n");
    }
}

TEST(HTTPSendHeaders, HeadAnnouncesWhatGetSendsWithoutABody) {
    for (const char* ae : {"", "gzip"}) {
        SCOPED_TRACE(ae);
        std::string heads[2];
        // The first round is a GET and the second a HEAD, and both the flag and the method name
        // have to say so. Their heads are gathered as text and compared after both rounds.
        for (int head = 0; head < 2; head++) {
            Fixture f;
            f.s.isHeadRequest = head;
            snprintf(f.s.methodName, sizeof f.s.methodName, head ? "HEAD" : "GET");
            if (*ae) f.s.reqHeaders.Set("accept-encoding", ae);
            f.s.HTTPSendResponse(404, 0, "/nothing", 0, nullptr, true);
            Reply r = Parse(f.Out());
            ASSERT_TRUE(r.ok);
            // Date is left out because the two responses may fall into different seconds.
            // Everything else has to match, Content-Length or the gzip lines included, although
            // the HEAD sends no byte of the body.
            for (auto& h : r.headers)
                if (h.first != "Date") heads[head] += h.first + ": " + h.second + "\n";
            if (head) EXPECT_EQ(r.body, "");
            else EXPECT_NE(r.body, "");
            EXPECT_EQ(f.s.curOp, opDone);
        }
        EXPECT_EQ(heads[0], heads[1]);
    }
}

TEST(HTTPSendHeaders, BodilessStatusesCarryNoBody) {
    // Each of these statuses is sent with everything that would normally give chunks and gzip: a
    // streamed body and a client that takes gzip. Length 0 has to win over both.
    for (int status : {100, 204, 304}) {
        SCOPED_TRACE(status);
        Fixture f;
        f.s.reqHeaders.Set("accept-encoding", "gzip");
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(status).Streamed()), 0);
        // For a chunked body this call would write the closing "0" chunk. Those bytes after a head
        // that announces no body would be read as the start of the next response, so the body must
        // stay empty.
        ASSERT_EQ(f.s.SndData(nullptr, -1), 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Count("Transfer-Encoding"), 0);
        EXPECT_EQ(r.Count("Content-Encoding"), 0);
        EXPECT_EQ(r.Get("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
    }
}

TEST(HTTPSendHeaders, ARedirectCarriesThePageState) {
    Fixture f;
    // The redirect is given no Location, so the session builds one from this URL. The page state
    // goes in front of the request's own arguments: FormID=5 first, then x=1.
    snprintf(f.s.fullHTTPPath, sizeof f.s.fullHTTPPath, "http://demo.example/a/b?x=1");
    f.s.formID = 5;
    f.s.pURLArgs = std::make_unique<CURLArgList>();
    f.s.pURLArgs->Parse("x=1", 65001);
    ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(302).Streamed()), 0);
    f.s.SndData(nullptr, 0);
    Reply r = Parse(f.Out());
    EXPECT_EQ(r.Get("Location"), "http://demo.example/a/b?FormID=5&x=1");
    EXPECT_EQ(r.Get("Content-Length"), "0");
    EXPECT_EQ(r.body, "");

    Fixture g;  // no page state, no arguments: the URL as it was
    snprintf(g.s.curHTTPPath, sizeof g.s.curHTTPPath, "/p/q?peek=1");
    // Builds the full URL from the path just set, so the order of the two lines matters. Show=3
    // stands only in the parsed arguments and still reaches the Location, so the arguments come
    // from there and not from the path. The request's own peek=1 gives way to the Peek=1 of the
    // flag and does not appear twice.
    g.s.BuildRequestURL();
    g.s.pURLArgs = std::make_unique<CURLArgList>();
    g.s.pURLArgs->Parse("peek=1&Show=3", 65001);
    g.s.peekFlag = 1;
    ASSERT_EQ(g.s.HTTPSendHeaders(HTTPHead(301).Streamed()), 0);
    g.s.SndData(nullptr, 0);
    EXPECT_EQ(Parse(g.Out()).Get("Location"), "http://demo.example/p/q?Peek=1&Show=3");
}

// The calendar's date and time of the request ("date", "time") go on with the redirect once, in
// place of the arguments that gave them.
TEST(HTTPSendHeaders, ARedirectCarriesTheCalendarDateAndTime) {
    Fixture f;
    snprintf(f.s.fullHTTPPath, sizeof f.s.fullHTTPPath, "http://demo.example/Login/Calendar/?time=0930&date=20261215");
    f.s.pURLArgs = std::make_unique<CURLArgList>();
    f.s.pURLArgs->Parse("time=0930&date=20261215&view=day", 65001);
    // Takes the date and time out of the parsed arguments, so it must run after Parse and before
    // the head. The redirect then writes Date before Time, whatever their order in the request,
    // and view=day follows from the remaining arguments.
    f.s.ProcessPaneArguments(false);
    ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(302).Streamed()), 0);
    f.s.SndData(nullptr, 0);
    EXPECT_EQ(Parse(f.Out()).Get("Location"), "http://demo.example/Login/Calendar/?Date=20261215&Time=0930&view=day");
}

TEST(HTTPSendHeaders, BogusHeaderPadsHeadsOfAbout256Bytes) {
    int inWindow = 0, outside = 0;
    // Each round makes the head one byte longer, so the sizes pass through the window from 255 to
    // 258 one at a time.
    for (int pad = 1; pad < 140; pad++) {
        Fixture f;
        // Without the keep-alive lines a head of every answer's lines and the pad can be short.
        f.s.keepAlive = 0;
        CHTTPHeaderBag extra;
        extra.Set("X-Pad", std::string(size_t(pad), 'p').c_str());
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Length(5).Extra(&extra)), 0);
        f.s.SndData(nullptr, 0);
        // The size counts the status line and the header lines with their breaks, but not the
        // blank line that ends the head.
        std::string head = f.Out().substr(0, f.Out().find("\r\n\r\n") + 2);
        bool bogus = head.find("X-Bogus: 1\r\n") != std::string::npos;
        // "X-Bogus: 1" and its line break are 12 bytes. They are taken off again, since the
        // decision depends on the size the head had before the line was added.
        size_t bytes = head.size() - (bogus ? 12 : 0);
        EXPECT_EQ(bogus, bytes >= 255 && bytes <= 258) << bytes;
        (bytes >= 255 && bytes <= 258 ? inWindow : outside)++;
    }
    // Four hits, one for each size from 255 to 258, show that the pads really covered the window.
    // Without this the loop could pass while no head ever came near it.
    EXPECT_EQ(inWindow, 4);
    EXPECT_GT(outside, 10);
}

TEST(HTTPSendHeaders, AFailedSendEndsTheHead) {
    {
        // A head larger than the buffer: the first block's send fails, the head stays unsent.
        Fixture f;
        // Once the stream is closed, sends on it fail, but nothing happens before the session
        // tries one. A small head would just stay in the buffer.
        f.mem->Close();
        CHTTPHeaderBag extra;
        // Six long values make the head outgrow the buffer while it is being composed, which
        // forces a send in the middle. The strings are temporaries that live until the end of the
        // call, so their pointers hold that long.
        for (int i = 0; i < 6; i++) extra.Set(("X-Big-" + std::to_string(i)).c_str(), std::string(3000, 'b').c_str());
        EXPECT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Length(5).Extra(&extra)), kHTTPErrClosed);
        // A head that failed on the way does not count as sent, so the session's state agrees with
        // the error it returned.
        EXPECT_EQ(f.s.headersSent, 0);
    }
    {
        // A chunked head is flushed at its end: that send's failure is reported.
        Fixture f;
        f.mem->Close();
        f.s.reqHeaders.Set("accept-encoding", "gzip");
        EXPECT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Streamed()), kHTTPErrClosed);
    }
}

// ---- the mends ----

TEST(HTTPResponseMends, ARangedAnswerIsNotCompressed) {
    Fixture f;
    f.s.reqHeaders.Set("accept-encoding", "gzip");
    // Without the range, this type and length would be compressed, as the table in
    // CompressionFollowsTheExactGzipToken shows. The range counts bytes of the plain text, and in
    // a compressed body bytes 10 to 19 would be something else.
    f.s.rangeActive = 1;
    f.s.rangeFirst = 10;
    f.s.rangeLast = 19;
    std::string text = Page(1000);
    ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Type("text/html").Length(1000)), 0);
    // The caller passes all 1000 bytes and leaves the cutting to the session. Only the 10 bytes
    // from offset 10 may arrive, matching Content-Length and Content-Range.
    ASSERT_EQ(f.s.SndBinaryData(text.data(), 1000), 0);
    ASSERT_EQ(f.s.SndData(nullptr, -1), 0);
    Reply r = Parse(f.Out());
    EXPECT_EQ(r.status, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(r.Count("Content-Encoding"), 0);
    EXPECT_EQ(r.Get("Content-Range"), "bytes 10-19/1000");
    EXPECT_EQ(r.Get("Content-Length"), "10");
    EXPECT_EQ(r.body, text.substr(10, 10));
}

TEST(HTTPResponseMends, HeaderValuesCarryNoLineBreaks) {
    {
        Fixture f;
        // In a Location the breaks are encoded and not dropped: CR and LF become %0D%0A and the
        // blank %20, while <x> passes unchanged. Written raw, the first break would start a
        // Set-Cookie line and the double one would end the head early.
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(302).Location("/a\r\nSet-Cookie: evil=1\r\n\r\n<x>")),
                  0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Get("Location"), "/a%0D%0ASet-Cookie:%20evil=1%0D%0A%0D%0A<x>");
        EXPECT_EQ(r.Count("Set-Cookie"), 0);
    }
    {
        // A configured or decoded path with line breaks, through the 404 redirect.
        Fixture f;
        // The setting holds only a path, so the session puts the scheme and host in front, and the
        // break is encoded as in a Location passed directly. No flush follows, because
        // HTTPSendResponse completes the response itself.
        f.s.settings.redirect404 = "/gone\r\nX-Evil: 1";
        f.s.HTTPSendResponse(404, 0, nullptr, 0, nullptr, true);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Get("Location"), "http://demo.example/gone%0D%0AX-Evil:%201");
        EXPECT_EQ(r.Count("X-Evil"), 0);
    }
    {
        Fixture f;
        f.s.settings.allowedAuthModes = 1;
        // In the realm and in extra headers the break is dropped and not percent-encoded, so the
        // text runs together as "coreX-Evil: 2". The closing quote still belongs to the same line.
        snprintf(f.s.authRealm, sizeof f.s.authRealm, "core\r\nX-Evil: 2");
        CHTTPHeaderBag extra;
        extra.Set("X-Program", "v\r\nX-Evil: 3");
        // The literal is written in two parts because b is a hexadecimal digit: in one piece, the
        // escape would read on and take \x01b as a single character.
        extra.Set("X-Nul", "a\x01" "b\x7f");
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(401).Extra(&extra)), 0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.Count("X-Evil"), 0);
        EXPECT_EQ(r.Get("X-Program"), "vX-Evil: 3");
        EXPECT_EQ(r.Get("WWW-authenticate"), "Basic realm=\"coreX-Evil: 2\"");
    }
}

TEST(HTTPResponseMends, EchoedTextIsEscapedInBuiltInPages) {
    {
        Fixture f;
        // The text already holds "&amp;", and its ampersand is escaped once more to "&amp;amp;".
        // The browser then shows the request line exactly as it was sent, so the input is never
        // taken as already escaped.
        f.s.HTTPSendResponse(400, 0, "GET /<script>alert(\"x\")</script>&amp; HTTP/1.1", 0, "<tmpl>", true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
        EXPECT_NE(r.body.find("<P>GET /&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp; HTTP/1.1</P>"),
                  std::string::npos)
            << r.body;
    }
    {
        // A whole session: the request line of an unknown method, and a decoded path.
        CHTTPMemStream* mem = new CHTTPMemStream("BREW /<img src=x onerror=alert(1)> HTTP/1.1\r\n\r\n");
        CICHTTP s;
        // RunOn takes the request from the stream through the whole session, so the text passes
        // the real parser before it reaches the page. The test never deletes the stream and reads
        // its output while the session is still in scope.
        s.RunOn(mem);
        EXPECT_EQ(mem->Output().find("<img"), std::string::npos);
        EXPECT_NE(mem->Output().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << mem->Output();
    }
    {
        CHTTPMemStream* mem = new CHTTPMemStream("GET /%3Cb%3Ebold%3C/b%3E HTTP/1.1\r\nConnection: close\r\n\r\n");
        CICHTTP s;
        // The path arrives percent-encoded and is decoded before it is shown. %3Cb%3E has become
        // <b> by then, so the escaping must come after the decoding.
        s.RunOn(mem);
        EXPECT_EQ(mem->Output().find("<b>"), std::string::npos);
        EXPECT_NE(mem->Output().find("/&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << mem->Output();
    }
}

TEST(HTTPResponseMends, ResourceTextsAreFormatsOnlyForTheValuesPassed) {
    struct Case {
        const char* pattern;
        // Each row needs its own list of typed values, which a plain table field cannot hold, so
        // the call itself is wrapped. The kinds of the values decide: {42} does not suit %s, and
        // {"text"} does not suit %d.
        std::function<size_t(char*, size_t, const char*)> fill;
        const char* want;
    } cases[] = {
        {"%d files", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {3}); }, "3 files"},
        {"%s of %d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {"two", 7}); }, "two of 7"},
        {"%05.2x|%-4d|", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {255, 1}); },
         "   ff|1   |"},
        {"%I64d %lu", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {5LL, 6}); }, "5 6"},
        {"100%% sure", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {}); }, "100% sure"},
        // Asking for more, or for other kinds, than the caller passed: shown as written.
        {"%s and %s", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {"one"}); }, "%s and %s"},
        {"%s", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {42}); }, "%s"},
        {"%d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {"text"}); }, "%d"},
        {"%d%n", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1, 2}); }, "%d%n"},
        {"%*d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1, 2}); }, "%*d"},
        {"%99999d", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1}); }, "%99999d"},
        {"%f", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1}); }, "%f"},
        {"%d %p", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1, 2}); }, "%d %p"},
        {"ends %", [](char* o, size_t n, const char* p) { return HTTPFormatText(o, n, p, {1}); }, "ends %"},
    };
    // A single conversion that does not fit makes the whole text come out as written: "%d%n" with
    // {1, 2} gives "%d%n" and not "1%n". Among the fitting rows, "%05.2x" with 255 gives three
    // blanks and "ff", because a precision switches the zero padding off.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        char out[256];
        size_t n = c.fill(out, sizeof out, c.pattern);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
    // Through the session, from a replaced resource.
    HTTPLanguageStrings strings;
    // The replaced text asks for three strings and a memory write, while the call below passes one
    // number.
    strings.lists[{143, 6}] = "%s%s%s%n";
    LanguageGuard g("", strings);
    Fixture f;
    // Picks the strings this session looks in, so it has to follow the guard that installs them.
    f.s.resources.Activate("");
    char out[64];
    // The resource is there, so the default "d" is not used. It does not fit the one number
    // passed, and so it is shown unchanged.
    f.s.GetResStringFormat(out, sizeof out, 143, 6, 65001, "d", {2});
    EXPECT_STREQ(out, "%s%s%s%n");
}

TEST(HTTPResponseMends, AHeadAlreadyWrittenIsNeverDroppedOrRepeated) {
    {
        // Head of fixed length still in the buffer: it leaves, and the connection ends.
        Fixture f;
        // The head promises 500 bytes and none are sent. It is still in the buffer when the error
        // comes, which the empty output below confirms.
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Length(500)), 0);
        EXPECT_EQ(f.Out(), "");
        f.s.HTTPSendResponse(404, 0, "/x", 0, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        EXPECT_EQ(r.body, "");
        // The client still waits for the 500 bytes it was promised, and no second response can be
        // told apart from them. Only the end of the connection ends this response, so both
        // keep-alive values must be 0.
        EXPECT_EQ(f.s.keepAliveLeft, 0);
        EXPECT_EQ(f.s.keepAlive, 0);
        EXPECT_EQ(f.s.curOp, opDone);
    }
    {
        // Part of the body went out: nothing of another length follows it.
        Fixture f;
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Length(500)), 0);
        std::string part = Page(100);
        f.s.SndData(part.data(), 100);
        // 100 of the 500 promised bytes are out. An error page now would be read as the missing
        // part of the body, so the body has to stay at exactly those 100 bytes.
        f.s.HTTPSendResponse(500, 0, "/x", 1027, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        EXPECT_EQ(r.body, part);
        EXPECT_EQ(f.s.keepAliveLeft, 0);
    }
    {
        // A chunked body takes the error page as more of itself.
        Fixture f;
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Streamed()), 0);
        // With text, a length of 0 stands for the whole string and is not a flush: all 11
        // characters arrive. Only null data with length 0 means a flush.
        f.s.SndData("<p>part</p>", 0);
        f.s.HTTPSendResponse(500, 0, "/x", 1027, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        std::string body = Unchunk(r.body);
        EXPECT_EQ(body.substr(0, 11), "<p>part</p>");
        EXPECT_NE(body.find("<H1>Internal Server Error</H1><P>/x: 1027</P>"), std::string::npos) << body;
        // The chunks end in the regular way here, so the client knows where the response stops,
        // and the connection stays usable with 99 requests left.
        EXPECT_EQ(f.s.keepAliveLeft, 99);
    }
    for (bool gzip : {false, true}) {
        // A file's chunked body (plain or compressed) is cut off where the error found it: no
        // page in the file's bytes, no last chunk that would pass it for whole, not even from
        // the reset of the next request.
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        Fixture f;
        f.s.settings.allowCompression = 1;
        if (gzip) f.s.reqHeaders.Set("accept-encoding", "gzip");
        // This operation is the difference from the block before: the same chunked framing carries
        // a file now, and text added to it would pass as part of the file.
        f.s.curOp = opSendFile;
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200).Type("text/html").Streamed()), 0);
        EXPECT_EQ(f.s.compression != 0, gzip);
        std::string part = Page(20000);
        f.s.SndData(part.data(), int64_t(part.size()));
        f.s.HTTPSendResponse(500, 0, "/x", 1027, nullptr, true);
        // The reset for a next request also must not write the last chunk. That is why the output
        // is read only after it.
        f.s.Reset();
        Reply r = Parse(f.Out());
        EXPECT_EQ(Occurrences(f.Out(), "HTTP/1."), 1);
        EXPECT_EQ(r.body.find("Internal Server Error"), std::string::npos);
        // The framing must be incomplete, since a proper last chunk would tell the client that a
        // cut file is whole.
        EXPECT_EQ(Unchunk(r.body), "<bad framing>");
        // Adding the missing last chunk by hand makes the body readable and equal to the part that
        // was sent. Nothing was lost or damaged before the cut, and only the end is missing.
        if (!gzip) EXPECT_TRUE(Unchunk(r.body + "0\r\n\r\n") == part);
        EXPECT_EQ(f.s.keepAliveLeft, 0);
        EXPECT_EQ(f.s.keepAlive, 0);
    }
}

// ---- HTTPSendResponse ----

TEST(HTTPSendResponse, EveryClassOfStatus) {
    struct Case {
        const char* name;
        // The rows mostly differ in settings, since every response below is asked for with the
        // same resource "/res" and result 1027.
        std::function<void(Fixture&)> setup;
        int status;
        const char* wantStatus;
        std::map<std::string, std::string> values;
        // May be null where the status and the listed values say enough, so the loop tests it
        // before the call.
        std::function<void(const Reply&, Fixture&)> check;
    } cases[] = {
        {"404 redirect", [](Fixture& f) { f.s.settings.redirect404 = "/missing.html"; }, 404, "HTTP/1.1 302 Found",
         {{"Location", "http://demo.example/missing.html"}, {"Content-Length", "0"}},
         [](const Reply& r, Fixture& f) {
             EXPECT_EQ(r.body, "");
             // A 404 that becomes a redirect leaves the session not logged in.
             EXPECT_EQ(f.s.isUserLogin, 0);
         }},
        {"204 answered as 200", [](Fixture& f) { f.s.settings.response204 = 200; }, 204, "HTTP/1.1 200 OK",
         {{"Content-Length", "54"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, "<html><head><title></title></head><body></body></html>"); }},
        {"204 answered as 200, HEAD", [](Fixture& f) {
             // The replacement of 204 by 200 exists to give the client a small page. A HEAD gets
             // no body anyway, so it keeps the real 204 with length 0.
             f.s.settings.response204 = 200;
             snprintf(f.s.methodName, sizeof f.s.methodName, "HEAD");
             f.s.isHeadRequest = 1;
         },
         204, "HTTP/1.1 204 No Content", {{"Content-Length", "0"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, ""); }},
        {"204 answered as 201", [](Fixture& f) { f.s.settings.response204 = 201; }, 204, "HTTP/1.1 201 Created",
         {{"Content-Type", "text/html"}},
         [](const Reply& r, Fixture& f) {
             EXPECT_NE(r.body.find("<TITLE>Created</TITLE>"), std::string::npos);
             // The replaced status becomes the session's own status, and the page is built for
             // Created. This differs from the login redirect below, where the line sent and the
             // stored status part ways.
             EXPECT_EQ(f.s.statusCode, 201);
         }},
        {"204", [](Fixture&) {}, 204, "HTTP/1.1 204 No Content", {{"Content-Length", "0"}, {"Content-Type", "<none>"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, ""); }},
        {"304", [](Fixture&) {}, 304, "HTTP/1.1 304 Not Modified", {{"Content-Length", "0"}},
         [](const Reply& r, Fixture&) { EXPECT_EQ(r.body, ""); }},
        {"202 returning page", [](Fixture& f) {
             // The item itself is left out of the way back: /Folder/Sub/item7 leads to
             // /Folder/Sub. The form's number goes along as an argument, both in the refresh line
             // and in the link.
             f.Path("/Folder/Sub/item7");
             f.s.formID = 12;
         },
         202, "HTTP/1.1 202 Accepted", {},
         [](const Reply& r, Fixture&) {
             EXPECT_NE(r.body.find("<META http-equiv=\"refresh\" content=\"0; url=/Folder/Sub?formID=12\">"),
                       std::string::npos)
                 << r.body;
             EXPECT_NE(r.body.find("Message successfully sent."), std::string::npos);
             EXPECT_NE(r.body.find("<A href=\"/Folder/Sub?formID=12\">/Folder/Sub</A>"), std::string::npos);
         }},
        {"401 login redirect", [](Fixture& f) {
             f.Path("/x/y");
             // In this mode a path of the public site is moved under /Login/__WWW, so /x/y becomes
             // /Login/__WWW/x/y.
             f.s.siteLoginMode = 0;
         },
         401, "HTTP/1.1 301 Moved Permanently", {{"Location", "http://demo.example/Login/__WWW/x/y"}},
         [](const Reply& r, Fixture& f) {
             EXPECT_EQ(r.body, "");
             // The browser sees 301, but the session goes on counting the request as a 401.
             EXPECT_EQ(f.s.statusCode, 401);
         }},
        {"401 login redirect of a user path", [](Fixture& f) {
             f.Path("/~carol/y");
             // Here the path starts with a user's name after a tilde, and it goes directly below
             // /Login without the __WWW part.
             f.s.siteLoginMode = 2;
         },
         401, "HTTP/1.1 301 Moved Permanently", {{"Location", "http://demo.example/Login/~carol/y"}}, nullptr},
        {"401 where the site has no private login", [](Fixture& f) {
             f.Path("/x/y");
             // In this mode there is no page to redirect to, so the browser gets the real 401 with
             // a challenge. The empty authRealm still gives a well-formed realm="".
             f.s.siteLoginMode = 1;
             f.s.settings.allowedAuthModes = 1;
         },
         401, "HTTP/1.1 401 Authentication Failed", {{"WWW-authenticate", "Basic realm=\"\""}}, nullptr},
        {"403", [](Fixture&) {}, 403, "HTTP/1.1 403 Permission Denied", {}, nullptr},
        {"404", [](Fixture&) {}, 404, "HTTP/1.1 404 Not Found", {},
         [](const Reply& r, Fixture&) {
             EXPECT_NE(r.body.find("<TITLE>Not Found</TITLE></HEAD><BODY><H1>Not Found</H1><P>/res: 1027</P>"
                                   "</BODY></HTML>"),
                       std::string::npos)
                 << r.body;
             EXPECT_EQ(r.body.substr(0, 50), "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" ");
             // The page is built before its head is written, so the length is known and has to
             // match the body to the byte.
             EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
         }},
        {"503", [](Fixture&) {}, 503, "HTTP/1.1 503 Server Overload", {}, nullptr},
        {"507", [](Fixture&) {}, 507, "HTTP/1.1 507 Insufficient Storage", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.setup(f);
        f.s.HTTPSendResponse(c.status, 0, "/res", 1027, nullptr, true);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        EXPECT_EQ(r.status, c.wantStatus);
        for (const auto& v : c.values) EXPECT_EQ(r.Get(v.first), v.second) << v.first;
        if (c.check) c.check(r, f);
        EXPECT_EQ(f.s.curOp, opDone);
        // Marks the response as finished. The call below relies on it: another status and resource
        // must not add a byte.
        EXPECT_EQ(f.s.responseState, 2);
        // Complete: a second call adds nothing.
        size_t before = f.Out().size();
        f.s.HTTPSendResponse(500, 0, "/again", 0, nullptr, true);
        EXPECT_EQ(f.Out().size(), before);
    }
}

TEST(HTTPSendResponse, ErrorTemplatesAndTheirVariables) {
    // One object serves the whole test. The first two names show the pattern of "error" and the
    // status code, and the third is used only when the caller asks for it by name.
    FakeTemplates t({"error500", "error204", "myerror"});
    struct Case {
        const char* agent;
        // With -1 the browser's own name decides: one containing MSIE gets the error page under
        // 200, others get the real status. 0 gives 200 to the other browser too, and 1 gives the
        // real status even to MSIE.
        int32_t compliant;
        int status;
        const char* name;
        const char* wantStatus;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0)", -1, 500, nullptr, "HTTP/1.1 200 OK"},
        {"Mozilla/5.0 Firefox", -1, 500, nullptr, "HTTP/1.1 500 Internal Server Error"},
        {"Mozilla/5.0 Firefox", 0, 500, nullptr, "HTTP/1.1 200 OK"},
        {"Mozilla/4.0 (compatible; MSIE 6.0)", 1, 500, nullptr, "HTTP/1.1 500 Internal Server Error"},
        {"Mozilla/5.0", -1, 418, "myerror", "HTTP/1.1 418 Request Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent) + " " + std::to_string(c.compliant));
        Fixture f;
        f.s.reqHeaders.Set("user-agent", c.agent);
        f.s.settings.useCompliantErrorCodes = c.compliant;
        // No resource is passed to the call below, so the variables have to come from this path:
        // the whole of it as the resource, and the part after the question mark as its arguments.
        snprintf(f.s.curHTTPPath, sizeof f.s.curHTTPPath, "/p?q=1");
        int runs = t.runs;
        f.s.HTTPSendResponse(c.status, 0, nullptr, 1027, c.name, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, c.wantStatus);
        EXPECT_EQ(t.runs, runs + 1);
        // The template writes its text itself, so the length is not known when the head leaves,
        // and the body comes in chunks.
        EXPECT_EQ(Unchunk(r.body), "template:" + std::to_string(c.status));
        EXPECT_EQ(t.vars["SRVR_ERR_RESULT"], "1027");
        EXPECT_EQ(t.vars["SRVR_ERR_MGPCODE"], "1027");
        EXPECT_EQ(t.vars["SRVR_ERR_RESOURCE"], "/p?q=1");
        EXPECT_EQ(t.vars["SRVR_ERR_RESOURCE_ARGS"], "q=1");
        EXPECT_EQ(t.vars["SRVR_ERR_REASON"], ": 1027");
    }
    {
        // A logged-in 204 with the site's template for 204 answers 202 through it.
        Fixture f;
        f.s.isUserLogin = 1;
        f.Path("/Inbox/msg9");
        f.s.HTTPSendResponse(204, 0, nullptr, 0, nullptr, true);
        Reply r = Parse(f.Out());
        EXPECT_EQ(r.status, "HTTP/1.1 202 Accepted");
        // The way back from /Inbox/msg9 is its parent, /Inbox. The session is logged in, so the
        // parent is put below /Login.
        EXPECT_EQ(t.vars["SRVR_ERR_JUMP"], "/Login/Inbox");
        EXPECT_EQ(t.vars["SRVR_ERR_CODE"], "202");
    }
    {
        // A status without a template falls back to the built-in page.
        Fixture f;
        // There is no "error404" among the template's names, so Load refuses it.
        f.s.HTTPSendResponse(404, 0, "/r", 0, nullptr, true);
        EXPECT_NE(Parse(f.Out()).body.find("<H1>Not Found</H1>"), std::string::npos);
    }
}

// ---- localised texts ----

TEST(HTTPResourceStrings, LookupsEscapingAndDefaults) {
    HTTPLanguageStrings de;
    // Texts are keyed by the number of their list and the index in it. This one is the reason of
    // status 404, which the end of the test finds in the status line and the title.
    de.lists[{7513, 5}] = "Nicht gefunden";
    de.lists[{7000, 1}] = "<b>markup</b>";
    de.lists[{7000, 2}] = "Tom & Jerry";
    de.lists[{100, 27}] = "Zugriff verweigert";
    de.lists[{801, 3}] = "eins;zwei;drei";
    HTTPLanguageStrings base;
    base.lists[{7000, 3}] = "only in the default";
    // Both guards have to last to the end of the test, since the lookups go to the installed
    // strings. "" is the default language, which is asked when the active one lacks a text.
    LanguageGuard gd("de", de), gb("", base);
    Fixture f;
    snprintf(f.s.curLanguage, sizeof f.s.curLanguage, "de");
    f.s.resources.Activate("de");
    char out[256];
    // A text that starts with markup is copied as it is. The next one holds only a stray "&" and
    // is escaped for the page.
    f.s.GetResString(7000, 1, out, sizeof out, 20000, nullptr);
    EXPECT_STREQ(out, "<b>markup</b>");
    f.s.GetResString(7000, 2, out, sizeof out, 20000, nullptr);
    EXPECT_STREQ(out, "Tom &amp; Jerry");
    // A target set of 0 means that the text is not meant for a page, so it comes back without
    // escaping.
    f.s.GetResString(7000, 2, out, sizeof out, 0, nullptr);
    EXPECT_STREQ(out, "Tom & Jerry");
    f.s.GetResString(7000, 3, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "only in the default");
    // Neither language has index 9, so the default is used, and it is escaped like any text for a
    // page. Without a default the result is an empty string and not an error.
    f.s.GetResString(7000, 9, out, sizeof out, 65001, "a<b");
    EXPECT_STREQ(out, "a&lt;b");
    f.s.GetResString(7000, 9, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "");
    // Code 1027 is looked up in list 100 at index 27. A later test finds code 227 in list 20 at
    // index 27 in the same way.
    EXPECT_TRUE(f.s.GetResErrorText(1027, out, sizeof out, 65001));
    EXPECT_STREQ(out, "Zugriff verweigert");
    // Fills the buffer with a mark, to show that a failed lookup writes nothing to it and the
    // caller may keep its own text there.
    snprintf(out, sizeof out, "untouched");
    EXPECT_FALSE(f.s.GetResErrorText(50, out, sizeof out, 65001));
    EXPECT_FALSE(f.s.GetResErrorText(7101, out, sizeof out, 65001));
    EXPECT_STREQ(out, "untouched");
    // Result 0 is known and has an empty text, so the lookup succeeds and clears the buffer. This
    // is not the same as an unknown code.
    EXPECT_TRUE(f.s.GetResErrorText(0, out, sizeof out, 65001));
    EXPECT_STREQ(out, "");
    uint16_t cs = 20000;
    // The items of a list are parts of one string, split at semicolons and counted from 1: item 2
    // of "eins;zwei;drei" is "zwei", and the result is its length, 4.
    EXPECT_EQ(f.s.resources.GetListItem(19, 2, out, sizeof out, &cs), 4);  // list 801, index 3
    EXPECT_STREQ(out, "zwei");
    // The status line and the page take the language's reason.
    f.s.HTTPSendResponse(404, 0, "/r", 0, nullptr, true);
    Reply r = Parse(f.Out());
    EXPECT_EQ(r.status, "HTTP/1.1 404 Nicht gefunden");
    EXPECT_NE(r.body.find("<TITLE>Nicht gefunden</TITLE>"), std::string::npos);
}

TEST(HTTPResourceStrings, CaretsFillTheirTexts) {
    char out[128];
    // Counting starts at ^1, and a number without a text, like ^3 here, leaves nothing behind.
    HTTPCaretFill(out, sizeof out, "^1: ^2 (^3)", {"a", "b"});
    EXPECT_STREQ(out, "a: b ()");
    // A ^0 in the pattern moves the count: ^0 is now the first text and ^1 the second. In the call
    // above, ^1 was the first.
    HTTPCaretFill(out, sizeof out, "^0-^1", {"zero", "one"});
    EXPECT_STREQ(out, "zero-one");
    HTTPCaretFill(out, sizeof out, "^2^1^", {"x", "y"});
    EXPECT_STREQ(out, "yx^");
    // The size includes the terminating zero, so 4 bytes hold three characters. The result is the
    // count actually written and not the length that would have been needed.
    EXPECT_EQ(HTTPCaretFill(out, 4, "^1", {"abcdef"}), 3u);
    EXPECT_STREQ(out, "abc");
}

TEST(HTTPResourceStrings, Durations) {
    struct Case {
        // The units are bits: the rows use 4 for hours, 8 for minutes and 16 for seconds, and 31
        // sets all five. 45 seconds with 8 alone leave nothing to show.
        uint32_t seconds, units;
        bool compactResource;
        const char* want;
    } cases[] = {
        {90061, 31, true, "1d 01:01:01"},
        {90061, 31, false, "d 01:01:01"},
        {120, 8 | 16, false, "2 Minutes"},
        {3600, 31, false, "1 Hour"},
        {1, 31, false, "1 Second"},
        {604800 * 2 + 3, 31, false, "2 w 3 s"},
        {7200 + 120, 4 | 8, false, "2 Hr 2 Min"},
        {45, 8, false, ""},  // seconds not allowed: nothing to show
        {0, 31, false, ""},
    };
    // 90061 is 86400 + 3600 + 60 + 1, hence one day and 01:01:01. 1209603 is two weeks and 3
    // seconds, and the empty units between them are skipped. A single unit is written out, with
    // its singular for 1, while two units take the short names.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + "/" + std::to_string(c.units));
        HTTPLanguageStrings strings;
        // The compact form takes its day part from this text, which fills in the number. Without
        // it the bare letter d stands in front of the time.
        if (c.compactResource) strings.lists[{143, 6}] = "%dd";
        // Installed even when it is empty, so that the default language holds no other strings
        // during the case.
        LanguageGuard g("", strings);
        Fixture f;
        f.s.resources.Activate("");
        char out[256] = "";
        size_t n = f.s.GetResDurationText(c.seconds, out, sizeof out, c.units, 65001);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
}

// ---- logins: Digest answers and challenges, session keys in redirects and paths ----

TEST(HTTPDigestLogin, AuthenticationInfoProvesTheSecret) {
    FakeSessionKeys keys;
    keys.key = 0x00AB00CD12345678ull;
    std::string secret;
    // Gives 20 different bytes from 0xF0 down to 0x6B, so a secret that is cut, shifted or
    // reversed would change the digest.
    for (int i = 0; i < 20; i++) secret += char(0xF0 - 7 * i);
    struct Case {
        const char* name;
        int sha1;
        std::string secret;
        int suppress;
        int status;
        bool wantInfo;
    } cases[] = {
        {"SHA-1", 1, secret, 0, 200, true},
        {"MD5", 0, secret, 0, 200, true},
        {"suppressed", 1, secret, 1, 200, false},
        {"secret of 19 bytes", 1, secret.substr(0, 19), 0, 200, false},
        {"a 401", 1, secret, 0, 401, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* mem = new CHTTPMemStream("");
        DigestSession s;
        // The session takes over the stream here. The plain pointer stays usable for reading the
        // output as long as the session lives.
        s.stream.reset(mem);
        s.serverVersion = s.clientVersion = 257;
        s.curOp = opGet;
        s.isUserLogin = 1;
        // Type 2 is a Digest login. The proof and the session cookie below are expected only for
        // it, and a row of the next test with type 1 gets no cookie.
        s.loginType = 2;
        s.secret = c.secret;
        s.settings.suppressDigestReverseAuth = c.suppress;
        s.digestSHA1 = c.sha1;
        snprintf(s.digestNonce, sizeof s.digestNonce, "[1234abcd-00000001]");
        snprintf(s.digestCNonce, sizeof s.digestCNonce, "0a4f113b");
        // Sent as eight hexadecimal digits, so 0x1f has to appear as 0000001f. The digest is taken
        // over the same padded text.
        s.digestNC = 0x1f;
        snprintf(s.digestURI, sizeof s.digestURI, "/Login/Inbox?x=1");
        ASSERT_EQ(s.HTTPSendHeaders(HTTPHead(c.status)), 0);
        s.SndData(nullptr, 0);
        Reply r = Parse(mem->Output());
        ASSERT_TRUE(r.ok) << mem->Output();
        if (!c.wantInfo) {
            EXPECT_EQ(r.Count("Authentication-Info"), 0);
            continue;
        }
        const char* alg = c.sha1 ? "sha1" : "md5";
        // The server's proof hashes the URI with nothing before the colon. A client's own answer
        // has the method in that place, so the two can never be the same text.
        std::string ha2 = PythonHash(alg, ":/Login/Inbox?x=1");
        // The stored bytes serve as the first hash in hexadecimal, cut to the algorithm's size:
        // SHA-1 takes 40 digits, which is all 20 bytes, and MD5 takes 32 digits, the first 16
        // bytes.
        std::string ha1 = Hex(secret).substr(0, ha2.size());
        std::string want = PythonHash(alg, ha1 + ":[1234abcd-00000001]:0000001f:0a4f113b:auth:" + ha2);
        // Shows that Python gave a real digest. Without this, a Python that did not start would
        // make the comparison below fail with a misleading message.
        ASSERT_EQ(want.size(), c.sha1 ? 40u : 32u);
        EXPECT_EQ(r.Get("Authentication-Info"), "qop=auth, rspauth=\"" + want + "\", cnonce=\"0a4f113b\", nc=0000001f");
        // The browser gets the session cookie with the key.
        EXPECT_EQ(r.Get("Set-Cookie"), "mgisac=00AB00CD12345678; path=/; HttpOnly; SameSite=Lax");
        // The session remembers the cookie it has sent. The next test shows that a session which
        // already holds one does not send it again.
        EXPECT_STREQ(s.authCookie, "00AB00CD12345678");
    }
}

TEST(HTTPDigestLogin, TheSessionCookieFollowsTheLoginPath) {
    FakeSessionKeys keys;
    keys.key = 0x1122334455667788ull;
    struct Case {
        const char* name;
        std::function<void(CICHTTP&)> setup;
        const char* wantCookie;
    } cases[] = {
        {"no client id", [](CICHTTP&) {}, "mgisac=1122334455667788; path=/; HttpOnly; SameSite=Lax"},
        {"over TLS: never sent in clear", [](CICHTTP& s) { s.isSecure = 1; },
         "mgisac=1122334455667788; path=/; HttpOnly; SameSite=Lax; Secure"},
        {"client id in the path", [](CICHTTP& s) { s.clientIDInPath = 1; s.loginClientID = 42; },
         "mgisac=1122334455667788; path=/Login_42; HttpOnly; SameSite=Lax"},
        {"cookie already known", [](CICHTTP& s) { snprintf(s.authCookie, sizeof s.authCookie, "0000000000000001"); },
         "<none>"},
        {"cookies not allowed", [](CICHTTP& s) { s.settings.allowedAuthModes &= ~0x800u; }, "<none>"},
        {"another cookie pending", [](CICHTTP& s) {
             // A cookie that another step has set keeps its place, and the session's own waits.
             // Get returns the first Set-Cookie, so this is the one it has to find.
             snprintf(s.setCookieName, sizeof s.setCookieName, "other");
             snprintf(s.setCookieValue, sizeof s.setCookieValue, "1");
         },
         "other=1"},
        {"not a Digest login", [](CICHTTP& s) { s.loginType = 1; }, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.s.isUserLogin = 1;
        f.s.loginType = 2;
        // Runs after the login is set up as a Digest login, so a row can change the login type or
        // the allowed modes.
        c.setup(f.s);
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(200)), 0);
        f.s.SndData(nullptr, 0);
        EXPECT_EQ(Parse(f.Out()).Get("Set-Cookie"), c.wantCookie);
    }
}

TEST(HTTPDigestLogin, ChallengesOfA401) {
    // Digest needs several things at once: its mode bit 0x2, session services, a core server of
    // release 10 or later, and a unique key. If one is missing, only the Digest challenges go and
    // Basic stays.
    struct Case {
        const char* name;
        uint32_t modes;
        int serverMajor;
        bool canMakeKey;
        int32_t digestFlags;
        bool installed;
        std::vector<std::string> want;
    } cases[] = {
        // One algorithm per challenge: a client takes the first it can answer.
        {"Digest and Basic", 0x3, 10, true, 0, true,
         {"Digest realm=\"Core\", domain=\"/Login\", nonce=\"[1234abcd-00000001]\", algorithm=MD5-sess, "
          "qop=\"auth\", opaque=\"0A0B0C0D01020304\"",
          "Digest algorithm=SHA1-sess, realm=\"Core\", domain=\"/Login\", nonce=\"[1234abcd-00000001]\", "
          "qop=\"auth\", opaque=\"0A0B0C0D01020304\"",
          "Basic realm=\"Core\""}},
        {"Digest alone, replayed", 0x2, 11, true, 2, true,
         {"Digest realm=\"Core\", domain=\"/Login\", nonce=\"[1234abcd-00000001]\", algorithm=MD5-sess, "
          "qop=\"auth\", opaque=\"0A0B0C0D01020304\", stale=\"true\"",
          "Digest algorithm=SHA1-sess, realm=\"Core\", domain=\"/Login\", nonce=\"[1234abcd-00000001]\", "
          "qop=\"auth\", opaque=\"0A0B0C0D01020304\", stale=\"true\""}},
        {"core server before release 10", 0x3, 9, true, 0, true, {"Basic realm=\"Core\""}},
        {"no unique key", 0x3, 10, false, 0, true, {"Basic realm=\"Core\""}},
        {"no web sessions", 0x3, 10, true, 0, false, {"Basic realm=\"Core\""}},
        {"OAuth and Basic", 0x8001, 10, true, 0, true, {"OAuth realm=\"Core\"", "Basic realm=\"Core\""}},
        {"none of the browser modes", 0x800, 10, true, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that a case can run with nothing registered. A fresh object per case
        // also starts the nonces at 1 again, which the expected texts depend on.
        std::unique_ptr<FakeSessionKeys> keys;
        if (c.installed) {
            keys = std::make_unique<FakeSessionKeys>();
            keys->serverMajor = c.serverMajor;
            keys->canMakeKey = c.canMakeKey;
        }
        Fixture f;
        f.s.settings.allowedAuthModes = c.modes;
        // In the table, the value 2 adds stale="true" to both Digest challenges. This tells the
        // client to answer with the new nonce and not to ask for the password again.
        f.s.digestFlags = c.digestFlags;
        snprintf(f.s.authRealm, sizeof f.s.authRealm, "Core");
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(401)), 0);
        f.s.SndData(nullptr, 0);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok);
        // Gathered by hand, because Get would give only the first challenge and their order is
        // part of the test.
        std::vector<std::string> got;
        for (const auto& h : r.headers)
            if (h.first == "WWW-authenticate") got.push_back(h.second);
        EXPECT_EQ(got, c.want);
    }
}

TEST(HTTPSendHeaders, RedirectsCarryTheSessionAndValidationKeys) {
    FakeSessionKeys keys;
    // The leading zeros are part of the test: the key must appear with all 16 digits in SKey, and
    // the validation key with all 8 in VKey.
    keys.key = 0x0000FEDC00000001ull;
    keys.vkey = 0x00C0FFEE;
    struct Case {
        const char* name;
        std::function<void(CICHTTP&)> setup;
        const char* want;
    } cases[] = {
        {"key from the URL", [](CICHTTP& s) { s.isUserLogin = 1; s.loginType = 32; },
         "http://demo.example/a/b?SKey=0000FEDC00000001&x=1"},
        {"key from a cookie", [](CICHTTP& s) { s.isUserLogin = 1; s.loginType = 1; }, "http://demo.example/a/b?x=1"},
        {"not logged in", [](CICHTTP& s) { s.loginType = 32; }, "http://demo.example/a/b?x=1"},
        {"validation key", [](CICHTTP& s) {
             // The validation key needs both settings. States 1 and 3 write it, state -2 does not,
             // and without the requirement no state does.
             s.settings.requireValidationKeys = 1;
             s.vkeyState = 1;
         },
         "http://demo.example/a/b?VKey=00C0FFEE&x=1"},
        {"validation key state -2", [](CICHTTP& s) {
             s.settings.requireValidationKeys = 1;
             s.vkeyState = -2;
         },
         "http://demo.example/a/b?x=1"},
        {"validation keys not required", [](CICHTTP& s) { s.vkeyState = 1; }, "http://demo.example/a/b?x=1"},
        {"both, after the page state", [](CICHTTP& s) {
             // Everything at once fixes the order: page state, session key, validation key, then
             // the request's own arguments.
             s.isUserLogin = 1;
             s.loginType = 32;
             s.peekFlag = 1;
             s.settings.requireValidationKeys = 1;
             s.vkeyState = 3;
         },
         "http://demo.example/a/b?Peek=1&SKey=0000FEDC00000001&VKey=00C0FFEE&x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        snprintf(f.s.fullHTTPPath, sizeof f.s.fullHTTPPath, "http://demo.example/a/b?x=1");
        f.s.pURLArgs = std::make_unique<CURLArgList>();
        f.s.pURLArgs->Parse("x=1", 65001);
        c.setup(f.s);
        ASSERT_EQ(f.s.HTTPSendHeaders(HTTPHead(302).Streamed()), 0);
        f.s.SndData(nullptr, 0);
        EXPECT_EQ(Parse(f.Out()).Get("Location"), c.want);
    }
    // A validation key of 0 is not written.
    keys.vkey = 0;
    Fixture f;
    snprintf(f.s.fullHTTPPath, sizeof f.s.fullHTTPPath, "http://demo.example/a");
    f.s.settings.requireValidationKeys = 1;
    f.s.vkeyState = 1;
    f.s.HTTPSendHeaders(HTTPHead(302).Streamed());
    f.s.SndData(nullptr, 0);
    EXPECT_EQ(Parse(f.Out()).Get("Location"), "http://demo.example/a");
}

TEST(HTTPLoginPath, PrefixOfClientIdAndKey) {
    FakeSessionKeys keys;
    keys.key = 0x89ABCDEF01234567ull;
    struct Case {
        // The client id appears only with the flag set. The key appears for login type 4 or when
        // it is forced, but never when it is 0 or when the mode bit 0x400 is cleared.
        int32_t clientIDInPath, clientID, loginType;
        uint32_t modes;
        bool force;
        uint64_t key;
        const char* want;
    } cases[] = {
        {0, 0, 0, kHTTPDefaultAuthModes, false, 0x89ABCDEF01234567ull, "/Login"},
        {1, 77, 0, kHTTPDefaultAuthModes, false, 0x89ABCDEF01234567ull, "/Login_77"},
        {0, 77, 0, kHTTPDefaultAuthModes, false, 0x89ABCDEF01234567ull, "/Login"},
        {0, 0, 0, kHTTPDefaultAuthModes, true, 0x89ABCDEF01234567ull, "/Login89ABCDEF01234567"},
        {0, 0, 4, kHTTPDefaultAuthModes, false, 0x89ABCDEF01234567ull, "/Login89ABCDEF01234567"},
        {1, 5, 4, kHTTPDefaultAuthModes, false, 0x89ABCDEF01234567ull, "/Login_5_89ABCDEF01234567"},
        {1, 5, 4, kHTTPDefaultAuthModes, false, 0x0000000000000001ull, "/Login_5_0000000000000001"},
        {0, 0, 4, kHTTPDefaultAuthModes & ~0x400u, true, 0x89ABCDEF01234567ull, "/Login"},
        {0, 0, 4, kHTTPDefaultAuthModes, true, 0, "/Login"},
        // The longest client id and the whole key: the URL parser finds the session in it again.
        {1, 2147483647, 4, kHTTPDefaultAuthModes, true, 0x89ABCDEF01234567ull, "/Login_2147483647_89ABCDEF01234567"},
    };
    // Without a client id the key follows "/Login" directly. With one, an underscore separates
    // them, since the digits of the id would otherwise run into those of the key:
    // /Login_5_89ABCDEF01234567.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Fixture f;
        keys.key = c.key;
        f.s.clientIDInPath = c.clientIDInPath;
        f.s.loginClientID = c.clientID;
        f.s.loginType = c.loginType;
        f.s.settings.allowedAuthModes = c.modes;
        EXPECT_EQ(f.s.MakeLoginPathPrefix(c.force), c.want);
    }
}

TEST(HTTPFormOps, NamesByMethodAndURLSpace) {
    // Names with two underscores count for any method, in any letter case. Plain names count for
    // POST, and for GET only in version 1. The method is compared exactly, so "post" is not POST.
    // Names that are merely longer or similar, such as __Sendx, _Send or FormEditX, never count.
    struct Case {
        const char* segment;
        const char* method;
        int32_t version;
        bool want;
    } cases[] = {
        {"__Send", "GET", 2, true},   {"__formsave", "GET", 2, true}, {"Send", "GET", 2, false},
        {"Send", "POST", 2, true},    {"Send", "GET", 1, true},       {"reply", "post", 2, false},
        {"__Open-Item", "POST", 1, false}, {"FormEditX", "POST", 1, false}, {"__", "POST", 1, false},
        {"Search", "POST", 2, true},  {"__FileOp", "HEAD", 2, true},  {nullptr, "POST", 1, false},
        {"__FormNew", "GET", 2, true},  {"__search", "GET", 2, true},   {"__SEND", "GET", 2, true},
        {"__Attach", "GET", 2, true},   {"__FileOp", "GET", 2, true},   {"__FormEdit", "GET", 2, true},
        {"__FormPost", "GET", 2, true}, {"__FormSave", "GET", 2, true}, {"__Forward", "GET", 2, true},
        {"__Reply", "GET", 2, true},    {"send", "GET", 1, true},       {"Send", "post", 2, false},
        {"__Create", "POST", 2, false}, {"__Sendx", "POST", 2, false},  {"_Send", "POST", 2, false},
        {"", "POST", 1, false},         {"FormSave", "PUT", 2, false},
    };
    for (const Case& c : cases) {
        // The null segment is replaced for the message, because a string must not be built from a
        // null pointer. IsFormOpName itself gets the null and has to answer false.
        SCOPED_TRACE(std::string(c.segment ? c.segment : "(null)") + " " + c.method + " " + std::to_string(c.version));
        EXPECT_EQ(IsFormOpName(c.segment, c.method, c.version), c.want);
    }
}

// The way back drops the form operations from the end of the path and then the item they work on.
// /Folder/Sub/item7/__Send/__Attach loses both operations and item7, which leaves /Folder/Sub.
TEST(HTTPSendResponse, TheReturningPageSkipsTheFormOperation) {
    FakeSessionKeys keys;
    keys.key = 0x0102030405060708ull;
    struct Case {
        const char* path;
        const char* method;
        std::function<void(CICHTTP&)> setup;
        const char* wantTarget;
    } cases[] = {
        {"/Folder/Sub/item7/__FormSave", "GET", [](CICHTTP&) {}, "/Folder/Sub"},
        {"/Folder/Sub/item7/__Send/__Attach", "GET", [](CICHTTP&) {}, "/Folder/Sub"},
        {"/Folder/Sub/item7/FormSave", "POST", [](CICHTTP&) {}, "/Folder/Sub"},
        // A plain name is an item of its own for a GET in the newer URL space.
        {"/Folder/Sub/item7/FormSave", "GET", [](CICHTTP&) {}, "/Folder/Sub/item7"},
        {"/Folder/__Open-Item/item7/__Reply", "GET", [](CICHTTP&) {}, "/Folder"},
        {"/Login/Folder/item7/__FormSave", "GET", [](CICHTTP& s) { s.isUserLogin = 1; }, "/Login/Folder"},
        {"/Login/Folder/item7/__FormSave", "GET", [](CICHTTP& s) {
             // The request came without the client id in its path, but the link back has to carry
             // it, so the Login segment is written anew as /Login_9.
             s.isUserLogin = 1;
             s.clientIDInPath = 1;
             s.loginClientID = 9;
         },
         "/Login_9/Folder"},
        {"/Login/Folder/item7/__FormSave", "GET", [](CICHTTP& s) {
             // With this login type the key belongs in the path. A link without it would lead the
             // browser out of its session.
             s.isUserLogin = 1;
             s.loginType = 4;
         },
         "/Login0102030405060708/Folder"},
        // The form operations never reach below the Login segment.
        {"/Login/__Send", "GET", [](CICHTTP& s) { s.isUserLogin = 1; }, "/Login"},
        // Nothing left: the site's root, never the operation's own URL.
        {"/__Send", "GET", [](CICHTTP&) {}, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Fixture f;
        f.Path(c.path);
        // Set after the path, since the method decides whether a plain FormSave is an operation
        // (POST) or an item of its own (GET).
        snprintf(f.s.methodName, sizeof f.s.methodName, "%s", c.method);
        c.setup(f.s);
        f.s.HTTPSendResponse(202, 0, nullptr, 0, nullptr, true);
        Reply r = Parse(f.Out());
        ASSERT_TRUE(r.ok) << f.Out();
        // The target has to appear twice, as the address and as the visible text, so a login
        // prefix in just one of the two would show.
        std::string want = std::string("<A href=\"") + c.wantTarget + "\">" + c.wantTarget + "</A>";
        EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
    }
    // A jump target the page set names a path below the login prefix.
    Fixture f;
    f.Path("/Login/a/b");
    f.s.isUserLogin = 1;
    // This variable replaces the parent path /Login/a that would otherwise be used. The name given
    // is relative to the login, so the prefix is added to it.
    f.s.templateVars.SetVar("SRVR_ERR_JUMP", "/Calendar");
    f.s.HTTPSendResponse(202, 0, nullptr, 0, nullptr, true);
    EXPECT_NE(Parse(f.Out()).body.find("url=/Login/Calendar\""), std::string::npos) << f.Out();
}

TEST(HTTPResourceStrings, SingleStringsListItemsAndFieldValues) {
    HTTPLanguageStrings fr;
    fr.charset = 1252;  // Windows Latin-1
    fr.singles[500] = "Caf\xE9 & th\xE9";
    fr.singles[501] = "<i>d\xE9j\xE0</i>";
    fr.lists[{801, 3}] = "un;deux & trois;quatre";
    fr.lists[{7000, 4}] = "Liste";
    fr.lists[{20, 27}] = "Erreur 227";
    LanguageGuard g("fr", fr);
    Fixture f;
    f.s.resources.Activate("fr");
    char out[256];
    // Converted from the scope's set into the page's and escaped.
    f.s.GetResIDString(500, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "Caf\xC3\xA9 &amp; th\xC3\xA9");
    // Markup at the start turns off the conversion as well as the escaping: E9 and E0 arrive as
    // single bytes even though UTF-8 was asked for.
    f.s.GetResIDString(501, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "<i>d\xE9j\xE0</i>");  // markup is copied as it is
    f.s.GetResIDString(500, out, sizeof out, 0, nullptr);
    EXPECT_STREQ(out, "Caf\xE9 & th\xE9");
    f.s.GetResIDString(999, out, sizeof out, 65001, "x<y");
    EXPECT_STREQ(out, "x&lt;y");
    f.s.GetResIDString(999, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "");
    // Items of list 801 are numbers 17 to 32.
    f.s.GetResListItem(19, 2, out, sizeof out, 65001, nullptr);
    EXPECT_STREQ(out, "deux &amp; trois");
    f.s.GetResListItem(19, 2, out, sizeof out, 0, nullptr);
    EXPECT_STREQ(out, "deux & trois");
    // The list has three items, so number 5 falls back to the default in the same way as a missing
    // list would.
    f.s.GetResListItem(19, 5, out, sizeof out, 65001, "none");
    EXPECT_STREQ(out, "none");

    // One value is reused by all the calls below, so each has to replace what the one before left
    // in it. It is cleared once at the end.
    FieldValue v{};
    // Builds the text from pointer and length and does not rely on a terminating zero in the
    // value's data.
    auto text = [](const FieldValue& fv) {
        uint64_t n = 0;
        const uint8_t* d = GetFieldValueData(&fv, &n);
        return std::string(reinterpret_cast<const char*>(d), size_t(n));
    };
    f.s.GetResStringField(7000, 4, &v, 65001, "def");
    EXPECT_EQ(text(v), "Liste");
    EXPECT_EQ(v.fieldID, 7000);
    EXPECT_EQ(v.index, 4);
    f.s.GetResStringField(7000, 5, &v, 65001, "def");
    EXPECT_EQ(text(v), "def");
    // The bytes are not converted either: E9 stays a single byte although 65001 was asked for. The
    // value carries the string's number as its field and index 0.
    f.s.GetResStringByIndex(500, &v, 65001, nullptr);
    EXPECT_EQ(text(v), "Caf\xE9 & th\xE9");  // field values are never escaped
    EXPECT_EQ(v.fieldID, 500);
    EXPECT_EQ(v.index, 0);
    f.s.GetResListItemField(19, 3, &v, 65001, nullptr);
    EXPECT_EQ(text(v), "quatre");
    // The index holds the number of the item asked for, 3, and not a position counted from zero.
    EXPECT_EQ(v.index, 3);
    // No such item and no default: the value becomes empty, so "quatre" from the call before does
    // not remain.
    f.s.GetResListItemField(19, 9, &v, 65001, nullptr);
    EXPECT_EQ(text(v), "");
    EXPECT_TRUE(f.s.GetResErrorField(227, &v, 65001));
    EXPECT_EQ(text(v), "Erreur 227");
    EXPECT_FALSE(f.s.GetResErrorField(7101, &v, 65001));
    f.s.GetResStringField(7000, 4, nullptr, 65001, "def");  // a null value is left alone
    ClearFieldValue(&v);
}

TEST(HTTPResourceStrings, ItemsByCategoryInTheirOwnCharacterSet) {
    const uint32_t kCategory = 0x54455854;  // 'TEXT'
    // Two scopes hold item 5 with index 1, so the lookups below can tell which of them answered.
    // The kind is the bit by which a caller can narrow the search.
    HTTPLanguageStrings site;
    site.kind = 8;
    site.items[{kCategory, 5, 1}] = {false, 0, "site \xE9t\xE9", 1252};
    // A numeric item: the flag comes first, and the text stays empty. Asked for as a string, it is
    // written in decimal, and asked for as a field value, it stays a number.
    site.items[{kCategory, 6, 0}] = {true, -42, "", 0};
    HTTPLanguageStrings program;
    program.kind = 16;
    program.items[{kCategory, 5, 1}] = {false, 0, "program", 65001};
    // Each of these bytes takes two in UTF-8, so the converted text is 10000 bytes long and
    // outgrows a buffer made for the stored length.
    program.items[{kCategory, 7, 0}] = {false, 0, std::string(5000, '\xE9'), 1252};
    program.items[{kCategory, 8, 0}] = {false, 0, "plain", 0};
    LanguageGuard gs("site", site), gp("", program);
    Fixture f;
    f.s.resources.Activate("site");
    char out[256];
    // Both scopes have this item, and the active language wins over the default. The last argument
    // of 0 searches without narrowing.
    f.s.GetResStringN(kCategory, 5, 1, out, sizeof out, 65001, nullptr, 0);
    EXPECT_STREQ(out, "site \xC3\xA9t\xC3\xA9");
    f.s.GetResStringN(kCategory, 5, 1, out, sizeof out, 0, nullptr, 0);
    EXPECT_STREQ(out, "site \xE9t\xE9");
    f.s.GetResStringN(kCategory, 5, 1, out, sizeof out, 65001, nullptr, 16);  // the program's scope only
    EXPECT_STREQ(out, "program");
    f.s.GetResStringN(kCategory, 6, 0, out, sizeof out, 65001, nullptr, 0);
    EXPECT_STREQ(out, "-42");
    f.s.GetResStringN(kCategory, 9, 0, out, sizeof out, 65001, "a<b", 0);
    EXPECT_STREQ(out, "a<b");  // never escaped
    f.s.GetResStringN(kCategory, 9, 0, out, sizeof out, 65001, nullptr, 0);
    EXPECT_STREQ(out, "");

    FieldValue v{};
    uint64_t n = 0;
    // A long text in another set is converted whole, not only its first 4096 bytes.
    EXPECT_GT(f.s.GetResFieldValue(kCategory, 7, 0, &v, 65001, 0), 0);
    const uint8_t* d = GetFieldValueData(&v, &n);
    std::string want;
    for (int i = 0; i < 5000; i++) want += "\xC3\xA9";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), size_t(n)), want);
    // The field number is the item's own number, 7, and not the category.
    EXPECT_EQ(v.fieldID, 7);
    EXPECT_GT(f.s.GetResFieldValue(kCategory, 6, 0, &v, 65001, 0), 0);
    // Read back as a number and not from the text "-42": the value keeps the item's kind, sign
    // included.
    EXPECT_EQ(GetFieldValueNumber(&v, false), -42);
    // A missing item gives a result of 0 or less, and the value is emptied as well. The -42 of the
    // call before must not be left for a caller who skips the result.
    EXPECT_LE(f.s.GetResFieldValue(kCategory, 9, 0, &v, 65001, 0), 0);
    EXPECT_EQ(GetFieldValueLength(&v), 0u);
    ClearFieldValue(&v);
}
