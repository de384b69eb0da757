// The SOAP reader: the values of SOAP 1.1 and 1.2 envelopes and plain XML bodies found by
// namespace and name (typed, untyped, empty, namespaces declared with a trailing slash or only
// as defaults), the expressions the queries build, names that are no XML names, and hostile
// bodies (document types with external entities, entity expansion, deep nesting) refused without
// a connection leaving; then whole XML and SOAP posts through a session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/forms/soap_reader.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/script/is_script.h"

namespace {

// Declares soap, xsi and xsd once for the fragments put inside, so a test body need only declare
// its own m prefix. The prefix soap returns in the expected expressions, which are built from the
// document's prefixes: a 1.2 envelope written with e gives /e:Envelope/e:Body/m:Amount.
const std::string kEnvOpen =
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body>";
const std::string kEnvClose = "</soap:Body></soap:Envelope>";

// Joins text without looking at it, so a broken fragment such as an unclosed element makes a
// broken envelope; the tests of refused bodies rely on that.
std::string Envelope(const std::string& body) { return kEnvOpen + body + kEnvClose; }

// Written without a trailing slash; the cases vary the document's spelling of the URI against this
// one.
constexpr const char* kPay = "urn:example:payments";

// One lookup and all that must come of it. With found false, type, text and number are not looked
// at, but the expression still is.
struct QueryCase {
    const char* name;
    std::string body;
    const char* envelope;  // the query's envelope namespace, null for none
    const char* ns;
    const char* element;
    bool found;
    const char* type;    // TypeName() when found
    const char* text;    // StringValue() when found, null for an integer
    int32_t number;      // intValue when the text is null
    // Compared whether or not a value is found. Empty means the query stopped before building one
    // (a refused name, a namespace the document does not declare); a path with found false means
    // it was built and gave no value.
    const char* expression;
};

TEST(SOAPReaderQuery, ValuesAndExpressionsByCase) {
    // The namespace declaration as an attribute: on the element itself in most cases, on the
    // envelope in others, where it must be found just the same.
    const std::string m = std::string("xmlns:m=\"") + kPay + "\"";
    // Some rows differ by little. One extra character after the URI (payments/) still matches, two
    // (payments/x) do not. An xsi:type counts only as the first attribute, so id="1" before it
    // turns the integer 42 into the string "42". 99999999999 is held at 2147483647. An unprefixed
    // /Amount selects only elements of no namespace in XPath, so a default namespace hides the
    // element. A 1.2 envelope asked as 1.1 leaves /m:Amount, and the root there is e:Envelope.
    const QueryCase cases[] = {
        {"xsd:int 42", Envelope("<m:Amount " + m + " xsi:type=\"xsd:int\">42</m:Amount>"), kSOAP11EnvelopeNS, kPay,
         "Amount", true, "xsd:int", nullptr, 42, "/soap:Envelope/soap:Body/m:Amount"},
        {"xsd:string", Envelope("<m:Amount " + m + " xsi:type=\"xsd:string\">42</m:Amount>"), kSOAP11EnvelopeNS,
         kPay, "Amount", true, "xsd:string", "42", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"no type", Envelope("<m:Amount " + m + ">42</m:Amount>"), kSOAP11EnvelopeNS, kPay, "Amount", true,
         "xsd:string", "42", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"empty element", Envelope("<m:Amount " + m + " xsi:type=\"xsd:int\"/>"), kSOAP11EnvelopeNS, kPay, "Amount",
         false, nullptr, nullptr, 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"an element child, no text", Envelope("<m:Amount " + m + "><m:x>1</m:x></m:Amount>"), kSOAP11EnvelopeNS,
         kPay, "Amount", false, nullptr, nullptr, 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"another type kept", Envelope("<m:Amount " + m + " xsi:type=\"xsd:decimal\">4.50</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", true, "xsd:decimal", "4.50", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"the type only as first attribute", Envelope("<m:Amount " + m + " id=\"1\" xsi:type=\"xsd:int\">42</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", true, "xsd:string", "42", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"negative integer", Envelope("<m:Amount " + m + " xsi:type=\"xsd:int\">-17</m:Amount>"), kSOAP11EnvelopeNS,
         kPay, "Amount", true, "xsd:int", nullptr, -17, "/soap:Envelope/soap:Body/m:Amount"},
        {"integer past 32 bits held", Envelope("<m:Amount " + m + " xsi:type=\"xsd:int\">99999999999</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", true, "xsd:int", nullptr, 2147483647, "/soap:Envelope/soap:Body/m:Amount"},
        {"document URI with a trailing slash",
         Envelope("<m:Amount xmlns:m=\"urn:example:payments/\">42</m:Amount>"), kSOAP11EnvelopeNS, kPay, "Amount",
         true, "xsd:string", "42", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"URIs compared without case", Envelope("<m:Amount xmlns:m=\"URN:Example:Payments\">42</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", true, "xsd:string", "42", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"two extra characters do not match", Envelope("<m:Amount xmlns:m=\"urn:example:payments/x\">42</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", false, nullptr, nullptr, 0, ""},
        {"method namespace on the envelope",
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" " + m +
             "><s:Body><m:Pay><m:Amount>3</m:Amount></m:Pay></s:Body></s:Envelope>",
         kSOAP11EnvelopeNS, kPay, "Pay", false, nullptr, nullptr, 0, "/s:Envelope/s:Body/m:Pay"},
        {"second of two values: the first found", Envelope("<m:Amount " + m + ">1</m:Amount><m:Amount " + m +
                                                            ">2</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", true, "xsd:string", "1", 0, "/soap:Envelope/soap:Body/m:Amount"},
        {"only a default namespace", "<Amount xmlns=\"urn:example:payments\">42</Amount>", nullptr, kPay, "Amount",
         false, nullptr, nullptr, 0, "/Amount"},
        {"root of no namespace", "<Amount>7</Amount>", nullptr, kPay, "Amount", true, "xsd:string", "7", 0,
         "/Amount"},
        {"plain XML with a prefix", "<m:Amount " + m + ">5</m:Amount>", nullptr, kPay, "Amount", true, "xsd:string",
         "5", 0, "/m:Amount"},
        {"envelope found, element namespace not", Envelope("<Amount>42</Amount>"), kSOAP11EnvelopeNS, kPay, "Amount",
         false, nullptr, nullptr, 0, ""},
        {"SOAP 1.2 asked as 1.1",
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" " + m +
             "><e:Body><m:Amount>42</m:Amount></e:Body></e:Envelope>",
         kSOAP11EnvelopeNS, kPay, "Amount", false, nullptr, nullptr, 0, "/m:Amount"},
        {"SOAP 1.2",
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" " + m +
             "><e:Body><m:Amount>42</m:Amount></e:Body></e:Envelope>",
         kSOAP12EnvelopeNS, kPay, "Amount", true, "xsd:string", "42", 0, "/e:Envelope/e:Body/m:Amount"},
        {"entity reference kept, text before it", Envelope("<m:Amount " + m + ">4&amp;2</m:Amount>"),
         kSOAP11EnvelopeNS, kPay, "Amount", true, "xsd:string", "4&2", 0, "/soap:Envelope/soap:Body/m:Amount"},
        // Names that would change the expression are refused before it is built.
        {"name with a slash", Envelope("<m:Amount " + m + ">42</m:Amount>"), kSOAP11EnvelopeNS, kPay, "Amount/..",
         false, nullptr, nullptr, 0, ""},
        {"name with a predicate", Envelope("<m:Amount " + m + ">42</m:Amount>"), kSOAP11EnvelopeNS, kPay,
         "Amount[1]", false, nullptr, nullptr, 0, ""},
        {"name with a prefix", Envelope("<m:Amount " + m + ">42</m:Amount>"), kSOAP11EnvelopeNS, kPay, "m:Amount",
         false, nullptr, nullptr, 0, ""},
        {"name with a union", "<Amount>7</Amount>", nullptr, kPay, "Amount|//*", false, nullptr, nullptr, 0, ""},
        {"no UTF-8 before a predicate", "<Amount>7</Amount>", nullptr, kPay, "Amoun\xff[0]", false, nullptr, nullptr, 0,
         ""},
        {"a cut UTF-8 sequence", "<Amount>7</Amount>", nullptr, kPay, "Amount\xc3", false, nullptr, nullptr, 0, ""},
        {"empty name", "<Amount>7</Amount>", nullptr, kPay, "", false, nullptr, nullptr, 0, ""},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, so that no document or last expression of the case before
        // can satisfy this one.
        SOAPReader reader;
        // Every body in the table is well formed, those with refused names too: what is tested is
        // the query's refusal, not the parser's.
        ASSERT_EQ(reader.Parse(c.body.data(), c.body.size()), 0) << c.body;
        std::unique_ptr<SOAPResult> r = reader.Query(c.envelope, c.ns, c.element);
        // Checked before the result, since the cases without a value end at the continue below.
        EXPECT_EQ(reader.LastExpression(), c.expression);
        // An ASSERT, as the lines below read through r; once past it, r is null exactly when the
        // case expects nothing.
        ASSERT_EQ(r != nullptr, c.found);
        if (!r) continue;
        EXPECT_STREQ(r->TypeName(), c.type);
        EXPECT_EQ(r->elementName, c.element);
        if (c.text) {
            ASSERT_NE(r->StringValue(), nullptr);
            EXPECT_STREQ(r->StringValue(), c.text);
        } else {
            // A null string is how a result says that its value is in intValue; the template
            // further down chooses between the two the same way.
            EXPECT_EQ(r->StringValue(), nullptr);
            EXPECT_EQ(r->intValue, c.number);
        }
    }
}

TEST(SOAPReaderQuery, NamespaceURIsMatchAsDocumentsWriteThem) {
    // One more character at the end of either URI is tolerated whatever it is: "urn:a" equals
    // "urn:ab", and "" equals "x". Two more are not. Null equals nothing, not even another null,
    // while two empty strings are equal.
    const struct {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"urn:a", "urn:a", true},   {"urn:a", "URN:A", true},   {"urn:a/", "urn:a", true},  {"urn:a", "urn:ab", true},
        {"urn:a", "urn:abc", false}, {"urn:a", "urn:b", false}, {"", "", true},             {"", "x", true},
        {"urn:a", nullptr, false},  {nullptr, "urn:a", false},  {nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // The nulls are replaced for the trace only, because a std::string cannot be built from a
        // null pointer.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " ~ " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(NamespaceURIEqual(c.a, c.b), c.equal);
        // The order of the arguments must not matter, so the extra character may stand on either
        // side.
        EXPECT_EQ(NamespaceURIEqual(c.b, c.a), c.equal);
    }
}

TEST(SOAPReaderQuery, NothingWithoutADocumentAndAfterReset) {
    SOAPReader reader;
    // Asked before any Parse: the answer is null, not a crash on a missing document.
    EXPECT_EQ(reader.Query(nullptr, kPay, "Amount"), nullptr);
    const std::string body = "<Amount>7</Amount>";
    ASSERT_EQ(reader.Parse(body.data(), body.size()), 0);
    ASSERT_NE(reader.Query(nullptr, kPay, "Amount"), nullptr);
    // The query just above found the value, so the nulls that follow come from Reset and not from
    // a body that never held it.
    reader.Reset();
    EXPECT_EQ(reader.Root(), nullptr);
    EXPECT_EQ(reader.Query(nullptr, kPay, "Amount"), nullptr);
    // A new parser reads the next body whole, as the next request's.
    ASSERT_TRUE(reader.NewParser());
    // Another value than the first body's, so that a document left over would show as "7".
    const std::string next = "<Amount>8</Amount>";
    ASSERT_EQ(reader.Parse(next.data(), next.size()), 0);
    std::unique_ptr<SOAPResult> r = reader.Query(nullptr, kPay, "Amount");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->StringValue(), "8");
    char text[32];
    EXPECT_STREQ(FormatLibxmlError(76, text, sizeof text), "libxml error 76");
    // The size counts the terminating NUL: 6 bytes hold the five characters "libxm", and the
    // message is cut instead of running over.
    EXPECT_STREQ(FormatLibxmlError(76, text, 6), "libxm");
}

// A loopback listener that counts the connections it is offered.
class Listener {
  public:
    Listener() {
        // Non-blocking, so that the accept loop in Accepted ends when no connection is waiting
        // instead of hanging the test.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The zeroed port lets the system choose a free one, which getsockname then reads back;
        // test runs side by side do not collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 8);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // The system completes connections into the listen queue by itself, so no thread has to serve
    // them during the parsing. Each call empties the queue and counts only what came since the
    // last.
    int Accepted() {
        int count = 0;
        for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; count++) close(c);
        return count;
    }
    int fd = -1;
    int port = 0;
};

TEST(SOAPReaderParse, HostileBodiesAreRefusedAndNothingConnects) {
    Listener peer;
    // Port 0 means the listener was not set up; the final count of zero would then prove nothing.
    ASSERT_GT(peer.port, 0);
    // Points at the listener, so a parser that followed one of these references would leave a
    // connection to count.
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/x";
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    // Each level names the one below ten times: lol1 stands for 10 "lol", lol2 for 100, lol9 for
    // 10^9, about 3 GB of text from a body of a few hundred bytes.
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 9; i++)
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
            // For i = 2 this gives "&lol1;" ten times over, the value of lol2.
            std::string r;
            for (int k = 0; k < 10; k++) r += "&lol" + std::to_string(i - 1) + ";";
            return r;
        }() + "\">";
    laughs += "]><lolz>&lol9;</lolz>";
    // Filled with "<a>" until 10 MiB is reached: about 3.5 million levels, none of them closed.
    std::string deep;
    deep.reserve(10u << 20);
    while (deep.size() < (10u << 20)) deep += "<a>";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"external entity by URL",
         "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r>&x;</r>"},
        {"external entity from a file", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"},
        {"external DTD", "<!DOCTYPE r SYSTEM \"" + url + "\"><r/>"},
        {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r/>"},
        {"billion laughs", laughs},
        {"10 MB of nesting", deep},
        {"an element not closed", Envelope("<m:Amount>42")},
        {"not XML", "Amount=42"},
        {"nothing", ""},
        {"two roots", "<a/><b/>"},
        {"an undefined entity", "<a>&x;</a>"},
    };
    // Each body gets its own reader, while the listener is shared by them all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SOAPReader reader;
        // The steady clock, as a change of the system time during the test must not alter the
        // measured span.
        const auto start = std::chrono::steady_clock::now();
        const int32_t r = reader.Parse(c.body.data(), c.body.size());
        EXPECT_NE(r, 0);
        // A refused body must leave no partial document to query. The names r and lolz are the
        // root elements of the bodies with a document type.
        EXPECT_EQ(reader.Query(nullptr, kPay, "r"), nullptr);
        EXPECT_EQ(reader.Query(nullptr, kPay, "lolz"), nullptr);
        // Refused in the bytes given: no expansion, no wait for a peer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    // Counted once after the loop, so it covers the three bodies that name the listener: the
    // entity, the external DTD and the parameter entity.
    EXPECT_EQ(peer.Accepted(), 0);
}

// Whole posts: the body is parsed before the action template runs, which reads it; a body that
// does not parse ends the request with 400 and the parser's code, and no template runs.
struct ReadingTemplates : HTTPTemplates {
    // One entry for each page run, in order; it stays empty when a request ends before its
    // template.
    std::vector<std::string> runs;
    const void* Load(CICHTTP&, const char* name, HTTPTagTable) override {
        // The posts below carry the SOAPAction "Pay". The object itself serves as the loaded
        // template: RunPage ignores the pointer, which only has to be non-null.
        return std::string(name) == "Pay.action" ? this : nullptr;
    }
    ZPErr RunPage(CICHTTP& s, const void*, int32_t, void*) override {
        std::string type, text;
        // Stays when the session has no reader or the query finds nothing, so the answer tells
        // these from a value that was read.
        std::string value = "none";
        if (s.soapRequest) {
            std::unique_ptr<SOAPResult> r = s.soapRequest->Query(kSOAP11EnvelopeNS, kPay, "Amount");
            // The type is put before the value to show whether the attribute was honoured:
            // "xsd:int=42" against "xsd:string=42". An integer has no string and is printed from
            // intValue.
            if (r) value = std::string(r->TypeName()) + "=" + (r->StringValue() ? r->StringValue() : std::to_string(r->intValue));
        }
        runs.push_back(value);
        const std::string body = "<r>" + value + "</r>";
        s.HTTPSendHeaders(HTTPHead(200).Type("text/xml").Length(int64_t(body.size())));
        return s.SndData(body.data(), int64_t(body.size()));
    }
    // Sent on to RunPage, so a form run would be noted in runs as well.
    ZPErr RunForm(CICHTTP& s, const void* c, int32_t, void* item) override { return RunPage(s, c, 0, item); }
    // Nothing to free, as Load handed out this object and the fixture owns it.
    void Release(CICHTTP&, const void*) override {}
};

// Matches no alias and no URL handler, so nothing diverts the post on its way to the template.
struct NoRules : HTTPRequestRules {
    bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
    bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
    void ApplyHeaderMatchRules(CICHTTP&, bool) override {}
    ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 0; }
};

class SOAPPosts : public ::testing::Test {
  protected:
    // These settings belong to the process and not to a session, so they must be in place before
    // Run creates one.
    void SetUp() override {
        HTTPInstallSOAPReader();
        HTTPSetRequestRules(&rules);
        HTTPSetTemplates(&templates);
    }
    // rules and templates are members of the fixture, which is destroyed after each test; pointers
    // left installed would dangle for whatever runs next in the process.
    void TearDown() override {
        HTTPSetTemplates(nullptr);
        HTTPSetRequestRules(nullptr);
        HTTPSetActionBodyReader(nullptr);
        SetSOAPQueryHook(nullptr);
    }
    std::string Run(const std::string& type, const std::string& body) {
        // The Content-Length is taken from the body, so the session reads exactly the bytes under
        // test, even when the XML in them breaks off.
        std::string input = "POST /svc HTTP/1.1\r\nHost: demo.example\r\nContent-Type: " + type +
                            "\r\nSOAPAction: \"Pay\"\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
        auto* mem = new CHTTPMemStream(input);
        CICHTTP s;
        s.RunOn(mem);
        // The return value is made before the locals are destroyed, so the output is taken while
        // the session still exists.
        return mem->Output();
    }
    ReadingTemplates templates;
    NoRules rules;
};

TEST_F(SOAPPosts, TheTemplateReadsTheParsedBody) {
    const std::string m = std::string("xmlns:m=\"") + kPay + "\"";
    std::string out = Run("text/xml; charset=utf-8", Envelope("<m:Amount " + m + " xsi:type=\"xsd:int\">42</m:Amount>"));
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 200 OK") << out;
    EXPECT_NE(out.find("<r>xsd:int=42</r>"), std::string::npos) << out;
    // The other media type with the same 1.1 envelope: the template still finds the value under
    // the 1.1 namespace, so the Content-Type does not decide which envelope is searched.
    out = Run("application/soap+xml", Envelope("<m:Amount " + m + ">42</m:Amount>"));
    EXPECT_NE(out.find("<r>xsd:string=42</r>"), std::string::npos) << out;
    // Also shows that each post ran the template exactly once, in the order sent.
    EXPECT_EQ(templates.runs, (std::vector<std::string>{"xsd:int=42", "xsd:string=42"}));
}

TEST_F(SOAPPosts, ABodyThatDoesNotParseEndsTheRequest) {
    // One body is refused for its document type, the other for an element that is never closed;
    // both must end the same way.
    for (const std::string& body : {std::string("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"),
                                    Envelope("<m:Amount>42")}) {
        SCOPED_TRACE(body);
        std::string out = Run("text/xml", body);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 400 Bad Request") << out;
        EXPECT_NE(out.find("libxml error "), std::string::npos) << out;
        // Lines of /etc/passwd commonly begin with "root:", so its absence shows that the file's
        // content did not reach the answer.
        EXPECT_EQ(out.find("root:"), std::string::npos) << out;
    }
    // Looked at after both posts: neither got as far as the template.
    EXPECT_TRUE(templates.runs.empty());
}

}  // namespace
