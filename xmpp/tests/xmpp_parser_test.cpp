// The stream parser: every splitting case whole, byte by byte and cut in two at every place, each
// giving the same queue, the stream header's answer, STARTTLS, the close, the limits and the
// refused XML.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <vector>

#include "xmpp/xmpp_wire.h"
#include "xmpp_test_support.h"

namespace {

// Drives XMPPMessageParser with client text and compares what it returns, what it sends through a
// recording transport and which stanzas it queues. Most tests build a StreamRun, which ties one
// parser to its own queue and transport, so no state passes from one run to the next. The split
// cases are checked against stanzas parsed on their own, and the bad cases against the exact
// stream error sent. Order matters within a run: a stream header has to be accepted before stanzas
// count, and after a close or a failure the parser keeps giving the same result.
constexpr uint64_t kTask = 0x1234ABCD42ull;
// The low 32 bits of kTask as eight upper-case hex digits: 0x1234ABCD42 loses its leading 12 and
// leaves 34ABCD42. A change to kTask has to be carried over here and into the answers below that
// spell the id out.
const std::string kId = "34ABCD42";
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client' "
    "to='demo.example' version='1.0'>";
// The namespaces come back in the order the client declared them, followed by the id. The client's
// "to" and "version" are not echoed, and the quotes are double whatever the client used.
const std::string kAnswer =
    "<stream:stream xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:client\" id=\"" + kId + "\">";

// The parser is given pointers to the queue and the transport, so it is declared after them:
// members are built in declaration order and destroyed in reverse, which keeps both alive for as
// long as the parser exists.
struct StreamRun {
    RecordingTransport transport;
    XMPPStanzaQueue queue;
    XMPPMessageParser parser;
    std::vector<int> results;
    explicit StreamRun(const XMPPLimits& limits = {}) : parser(kTask, &queue, &transport, limits) {}
    // The cuts are ascending offsets into text, and the rest after the last cut always goes in as
    // a final piece. Five bytes with the cut {2} are fed as bytes 0 to 1 and then 2 to 4; with no
    // cuts the whole text is one piece. Feeding goes on after a result other than kXMPPOK, so
    // results has one entry for each piece.
    int Feed(const std::string& text, const std::vector<size_t>& cuts) {
        size_t at = 0;
        int last = 0;
        for (size_t cut : cuts) {
            last = parser.ParseMessage(text.data() + at, cut - at);
            results.push_back(last);
            at = cut;
        }
        last = parser.ParseMessage(text.data() + at, text.size() - at);
        results.push_back(last);
        return last;
    }
};

// Ways to cut a stream: whole, byte by byte, and in two at every place.
std::vector<std::vector<size_t>> Cuttings(size_t size) {
    // A stream of 4 bytes gives {}, {1,2,3}, {1}, {2} and {3}, that is size + 1 ways. Each way
    // feeds the full stream again, so the work grows with the square of the length and the case
    // streams are best kept short.
    std::vector<std::vector<size_t>> out;
    out.push_back({});
    std::vector<size_t> bytes;
    for (size_t i = 1; i < size; i++) bytes.push_back(i);
    out.push_back(bytes);
    for (size_t i = 1; i < size; i++) out.push_back({i});
    return out;
}

std::string Describe(const std::vector<size_t>& cuts) {
    if (cuts.empty()) return "whole";
    // Tells the byte-by-byte list from a single cut by its number of entries, which works for
    // streams of three bytes or more.
    if (cuts.size() > 1) return "byte by byte";
    return "cut at " + std::to_string(cuts[0]);
}

struct SplitCase {
    const char* name;
    std::string stream;               // after the header
    std::vector<std::string> stanzas; // each as the client wrote it, parsed alone for the reference
    int result;                       // of the last piece
};

// The stanzas list must hold exactly what is to be queued, in order: white space and comments
// between stanzas get no entry, and neither does the closing tag. No case turns canStartTLS on, so
// starttls is expected in the queue like any other element. A case that ends the stream must do so
// with its very last byte, because the test wants kXMPPOK from each earlier piece.
std::vector<SplitCase> SplitCases() {
    return {
        {"white space keep-alive", " \n ", {}, kXMPPOK},
        {"one message", "<message to='bob@demo.example' type='chat'><body>hi</body></message>",
         {"<message to='bob@demo.example' type='chat'><body>hi</body></message>"}, kXMPPOK},
        {"line feeds in a body stay", "<message to='a@b'><body>line one\nline two\r\n</body></message>",
         {"<message to='a@b'><body>line one\nline two\r\n</body></message>"}, kXMPPOK},
        {"two stanzas in order", "<iq type='get' id='1'><query xmlns='jabber:iq:roster'/></iq><presence/>",
         {"<iq type='get' id='1'><query xmlns='jabber:iq:roster'/></iq>", "<presence/>"}, kXMPPOK},
        {"empty presence then a message with attributes",
         "<presence/><message to='bob@demo.example' type='chat'><body>x</body></message>",
         {"<presence/>", "<message to='bob@demo.example' type='chat'><body>x</body></message>"}, kXMPPOK},
        {"self-closed presence with attributes", "<presence type='unavailable' to='x@y'/>",
         {"<presence type='unavailable' to='x@y'/>"}, kXMPPOK},
        {"unknown element is a stanza, what follows is not lost",
         "<r xmlns='urn:xmpp:sm:3'/><message id='m1'><body>after</body></message><enable xmlns='urn:xmpp:sm:3' resume='true'/>",
         {"<r xmlns='urn:xmpp:sm:3'/>", "<message id='m1'><body>after</body></message>",
          "<enable xmlns='urn:xmpp:sm:3' resume='true'/>"},
         kXMPPOK},
        {"entities and CDATA", "<message id='a&amp;b' to='&lt;x&gt;'><body>1 &lt; 2 &amp; &#x263A;<![CDATA[<raw>]]></body></message>",
         {"<message id='a&amp;b' to='&lt;x&gt;'><body>1 &lt; 2 &amp; &#x263A;<![CDATA[<raw>]]></body></message>"}, kXMPPOK},
        {"prefixed and nested namespaces",
         "<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>r</resource></bind></iq>"
         "<x:item xmlns:x='urn:example' x:a='1' xml:lang='en'/>",
         {"<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>r</resource></bind></iq>",
          "<x:item xmlns:x='urn:example' x:a='1' xml:lang='en'/>"},
         kXMPPOK},
        {"a prefix the stanza does not declare stays in its name", "<db:result from='a' to='b'>key</db:result>",
         {"<db:result from='a' to='b'>key</db:result>"}, kXMPPOK},
        {"comments between stanzas", "<!-- c --><presence/><!-- d -->", {"<presence/>"}, kXMPPOK},
        {"stanzas before the close are queued", "<presence/><message><body>bye</body></message></stream:stream>",
         {"<presence/>", "<message><body>bye</body></message>"}, kXMPPStreamClosed},
        {"starttls without a certificate is a stanza",
         "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><presence/>",
         {"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", "<presence/>"}, kXMPPOK},
    };
}

TEST(XMPPParser, EverySplittingGivesTheSameQueue) {
    for (const SplitCase& c : SplitCases()) {
        std::vector<std::string> expected;
        for (const std::string& s : c.stanzas) {
            // The expected text comes from parsing the stanza alone and not from a literal, so
            // both sides of the comparison have been through a parser and differences in quoting
            // or entity spelling do not matter.
            expected.push_back(ReferenceText(s));
            ASSERT_FALSE(expected.back().empty()) << c.name << ": the reference does not parse " << s;
        }
        std::string stream = kHeader + c.stream;
        for (const auto& cuts : Cuttings(stream.size())) {
            StreamRun run;
            int last = run.Feed(stream, cuts);
            SCOPED_TRACE(std::string(c.name) + ", " + Describe(cuts));
            EXPECT_EQ(last, c.result);
            // Only the last piece may report something else. In the case with the close, the final
            // '>' is in the last piece however the stream is cut, so kXMPPStreamClosed can't come
            // earlier.
            for (size_t i = 0; i + 1 < run.results.size(); i++) EXPECT_EQ(run.results[i], kXMPPOK) << "piece " << i;
            // One answer however many pieces the header arrived in: a second one, or one sent in
            // part, would show here.
            EXPECT_EQ(run.transport.sent, kAnswer);
            EXPECT_EQ(Drain(&run.queue), expected);
            EXPECT_TRUE(run.transport.tlsAnswers.empty());
        }
    }
}

// The rows cover the order of the declarations, a namespace that is dropped (urn:other) beside one
// that is kept (jabber:server:dialback), and a header with no default namespace, whose answer has
// none either. Other attributes such as "from" and "xml:lang" do not come back, and the XML
// declaration may be absent.
TEST(XMPPParser, HeaderAnswerEchoesKnownNamespacesOnly) {
    struct Row {
        const char* header;
        const char* answer;
    } rows[] = {
        {"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
         "from='demo@demo.example' xml:lang='en'>",
         "<stream:stream xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" id=\"34ABCD42\">"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:server' "
         "xmlns:db='jabber:server:dialback' xmlns:x='urn:other'>",
         "<stream:stream xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:server\" "
         "xmlns:db=\"jabber:server:dialback\" id=\"34ABCD42\">"},
        {"<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>",
         "<stream:stream xmlns:stream=\"http://etherx.jabber.org/streams\" id=\"34ABCD42\">"},
    };
    for (const Row& r : rows) {
        StreamRun run;
        EXPECT_EQ(run.Feed(r.header, {}), kXMPPOK);
        EXPECT_EQ(run.transport.sent, r.answer) << r.header;
        EXPECT_TRUE(run.parser.StreamOpen());
        EXPECT_TRUE(run.queue.Empty());
    }
}

TEST(XMPPParser, NothingIsAnsweredBeforeTheOpenTagIsComplete) {
    StreamRun run;
    // Everything but the final '>'. The single byte fed later completes the tag, and only then may
    // the answer go out and the stream count as open.
    std::string head = kHeader.substr(0, kHeader.size() - 1);
    EXPECT_EQ(run.Feed(head, {}), kXMPPOK);
    EXPECT_EQ(run.transport.sent, "");
    EXPECT_FALSE(run.parser.StreamOpen());
    EXPECT_EQ(run.parser.ParseMessage(">", 1), kXMPPOK);
    EXPECT_EQ(run.transport.sent, kAnswer);
}

TEST(XMPPParser, RootThatIsNoStreamIsIgnoredAndTheNextPieceStartsAfresh) {
    StreamRun run;
    std::string bad = "<iq type='get'/>";
    EXPECT_EQ(run.parser.ParseMessage(bad.data(), bad.size()), kXMPPOK);
    EXPECT_EQ(run.transport.sent, "");
    EXPECT_TRUE(run.queue.Empty());
    // kHeader begins with an XML declaration, which is legal only at the very start of a document.
    // That it is accepted here shows that the parser dropped the iq document and began a new one,
    // although the first call returned plain kXMPPOK.
    EXPECT_EQ(run.parser.ParseMessage(kHeader.data(), kHeader.size()), kXMPPOK);
    EXPECT_EQ(run.transport.sent, kAnswer);
}

TEST(XMPPParser, LoneStartTLSStartsTLSAndANewStreamIsAnsweredWithTheSameId) {
    std::string stream = kHeader + "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
    for (const auto& cuts : Cuttings(stream.size())) {
        SCOPED_TRACE(Describe(cuts));
        StreamRun run;
        // This is what separates the test from the starttls case in SplitCases: with TLS on offer
        // the element is consumed and answered with proceed, and the queue stays empty.
        run.transport.canStartTLS = true;
        EXPECT_EQ(run.Feed(stream, cuts), kXMPPOK);
        ASSERT_EQ(run.transport.tlsAnswers.size(), 1u);
        EXPECT_EQ(run.transport.tlsAnswers[0], "<proceed xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>");
        EXPECT_TRUE(run.queue.Empty());
        // The stream begins again, XML declaration and all, under TLS.
        run.transport.sent.clear();
        // The same parser object takes the second stream, so it must have dropped the open
        // elements of the first; otherwise the repeated XML declaration would be an error. The id
        // stays the same because it comes from the task and not from the stream.
        std::string again = kHeader + "<presence/>";
        EXPECT_EQ(run.parser.ParseMessage(again.data(), again.size()), kXMPPOK);
        EXPECT_EQ(run.transport.sent, kAnswer);
        EXPECT_EQ(Drain(&run.queue), std::vector<std::string>{"<presence/>"});
    }
}

TEST(XMPPParser, PlainTextAfterStartTLSInTheSamePieceIsDropped) {
    StreamRun run;
    run.transport.canStartTLS = true;
    // The message shares a piece with starttls, so it was sent before any handshake. It must not
    // be carried over into the stream that starts under TLS, where it would pass for protected
    // text.
    std::string stream = kHeader + "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><message><body>injected</body></message>";
    EXPECT_EQ(run.Feed(stream, {}), kXMPPOK);
    EXPECT_EQ(run.transport.tlsAnswers.size(), 1u);
    EXPECT_TRUE(run.queue.Empty());
}

TEST(XMPPParser, StartTLSThatCannotStartIsQueuedAndTheStreamGoesOn) {
    StreamRun run;
    run.transport.canStartTLS = true;
    // With this status the stream is not failed: starttls lands in the queue as an ordinary
    // stanza, ahead of the presence that follows, and the close still works as usual. Both stanzas
    // can be drained after the close, so closing does not empty the queue.
    run.transport.tlsStatus = kXMPPTLSUnavailable;
    std::string stream = kHeader + "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
    EXPECT_EQ(run.Feed(stream, {}), kXMPPOK);
    std::string more = "<presence/></stream:stream>";
    EXPECT_EQ(run.parser.ParseMessage(more.data(), more.size()), kXMPPStreamClosed);
    EXPECT_EQ(Drain(&run.queue), (std::vector<std::string>{ReferenceText("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"),
                                                           "<presence/>"}));
}

TEST(XMPPParser, HandshakeFailureEndsTheStream) {
    StreamRun run;
    run.transport.canStartTLS = true;
    // A status different from kXMPPTLSUnavailable: here the parser does not fall back to queuing
    // the element but fails the stream, and the next piece is refused as well.
    run.transport.tlsStatus = 7105;
    std::string stream = kHeader + "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
    EXPECT_EQ(run.Feed(stream, {}), kXMPPStreamFailed);
    EXPECT_EQ(run.parser.ParseMessage("<presence/>", 11), kXMPPStreamFailed);
    EXPECT_TRUE(run.queue.Empty());
}

TEST(XMPPParser, StreamRestartInsideTheStreamIsAnsweredAgain) {
    StreamRun run;
    // The first 21 characters of kHeader are its XML declaration, which may not appear in the
    // middle of a document, so the restart begins directly at the stream tag. The restarted tag is
    // answered like the first and is not queued: only the two presences are.
    std::string stream = kHeader + "<presence/>" + kHeader.substr(21) + "<presence type='probe'/>";
    EXPECT_EQ(run.Feed(stream, {}), kXMPPOK);
    EXPECT_EQ(run.transport.sent, kAnswer + kAnswer);
    EXPECT_EQ(Drain(&run.queue).size(), 2u);
}

// ---- bad input ----------------------------------------------------------------------------------

struct BadCase {
    const char* name;
    std::string stream;
    const char* condition;
    bool headerFirst;  // the error comes before the client's header was answered
};

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

std::vector<BadCase> BadCases() {
    // Fully expanded, lol3 would be 10 times 10 copies of "lol", just 300 characters. The case
    // therefore does not depend on a size limit: the error must come while the document type is
    // read, before the stream tag is answered.
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
                         "<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>"
                         "<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>]>"
                         "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&lol3;";
    std::string xxe = "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
                      "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'><message><body>&x;</body></message>";
    // Strings with a zero byte inside are built with an explicit length, since a plain literal
    // would end at the first zero. The message with the NUL byte is 35 bytes long, and a change to
    // its text must change that number too, or the string is cut short or read past its end.
    return {
        {"billion laughs", laughs, "restricted-xml", true},
        {"external entity", xxe, "restricted-xml", true},
        {"document type after the header", kHeader + "<!DOCTYPE x>", "not-well-formed", false},
        {"undefined entity", kHeader + "<message><body>&undefined;</body></message>", "restricted-xml", false},
        {"too deep", kHeader + Repeat("<a>", 10000), "policy-violation", false},
        {"invalid UTF-8", kHeader + "<message><body>\xC3\x28\xFF</body></message>", "not-well-formed", false},
        {"zero bytes before the header", std::string("\0\0\0\0", 4) + kHeader, "not-well-formed", true},
        {"UTF-16 instead of UTF-8", std::string("\xFF\xFE<\0s\0", 6), "not-well-formed", true},
        {"NUL byte", kHeader + std::string("<message><body>a\0b</body></message>", 35), "not-well-formed", false},
        {"mismatched end tag", kHeader + "<message></iq>", "not-well-formed", false},
        {"too many attributes", kHeader + "<message " + [] {
             std::string a;
             // The names a0 to a64 all differ, so the refusal is for their number. A repeated name
             // would be malformed XML in its own right and give another condition.
             for (int i = 0; i < 65; i++) a += "a" + std::to_string(i) + "='x' ";
             return a;
         }() + "/>",
         "policy-violation", false},
        {"name too long", kHeader + "<" + std::string(300, 'n') + "/>", "policy-violation", false},
        {"attribute name too long", kHeader + "<message " + std::string(300, 'n') + "='1'/>", "policy-violation", false},
    };
}

TEST(XMPPParser, BadInputEndsWithItsStreamError) {
    for (const BadCase& c : BadCases()) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
            StreamRun run;
            int last = kXMPPOK;
            if (bytewise) {
                // Stops at the first result that is not kXMPPOK, so last holds the result of the
                // byte that broke the stream and the rest of the input is never fed.
                for (size_t i = 0; i < c.stream.size() && last == kXMPPOK; i++)
                    last = run.parser.ParseMessage(c.stream.data() + i, 1);
            } else {
                last = run.parser.ParseMessage(c.stream.data(), c.stream.size());
            }
            EXPECT_EQ(last, kXMPPStreamFailed);
            EXPECT_EQ(run.parser.StreamError(), c.condition);
            std::string error = std::string("<stream:error><") + c.condition +
                                " xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error></stream:stream>";
            // An error has to stand inside a stream. If the client's header was not answered yet,
            // the parser opens one itself, with the stream namespace and the id but no default
            // namespace; otherwise the error follows the answer already sent.
            std::string expected =
                c.headerFirst ? "<stream:stream xmlns:stream=\"http://etherx.jabber.org/streams\" id=\"" + kId + "\">" + error
                              : kAnswer + error;
            EXPECT_EQ(run.transport.sent, expected);
            EXPECT_TRUE(run.queue.Empty());
            // Nothing is parsed any more.
            EXPECT_EQ(run.parser.ParseMessage("<presence/>", 11), kXMPPStreamFailed);
            EXPECT_TRUE(run.queue.Empty());
        }
    }
}

TEST(XMPPParser, TheServerEndsTheStreamWithOneStreamError) {
    // The server's own end of a stream (its core-server session went away): the error goes out
    // once, inside a stream, and nothing the client sends afterwards is queued.
    const std::string error =
        "<stream:error><internal-server-error xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error>"
        "</stream:stream>";
    struct Case {
        const char* name;
        std::string before;  // what the client sent before the end
        std::string expected;
    } cases[] = {
        {"after the header", kHeader, kAnswer + error},
        {"in the middle of a stanza", kHeader + "<message to='bob@demo.example'><body>half", kAnswer + error},
        {"before any header", "", "<stream:stream xmlns:stream=\"http://etherx.jabber.org/streams\" id=\"" + kId +
                                       "\">" + error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRun run;
        // Skipped for the case with no input, so that there EndWithStreamError is the first call
        // the parser ever gets.
        if (!c.before.empty()) ASSERT_EQ(run.parser.ParseMessage(c.before.data(), c.before.size()), kXMPPOK);
        run.parser.EndWithStreamError("internal-server-error");
        // The second call must change nothing: the first condition stays in StreamError, and no
        // further error or closing tag is sent.
        run.parser.EndWithStreamError("system-shutdown");
        EXPECT_EQ(run.transport.sent, c.expected);
        EXPECT_EQ(run.parser.StreamError(), "internal-server-error");
        // In the case cut off in the middle of a stanza, this would complete the message and add a
        // presence. Both must stay out of the queue, and nothing more may be sent.
        std::string more = "</body></message><presence/>";
        EXPECT_EQ(run.parser.ParseMessage(more.data(), more.size()), kXMPPStreamFailed);
        EXPECT_TRUE(run.queue.Empty());
        EXPECT_EQ(run.transport.sent, c.expected);
    }
}

TEST(XMPPParser, StanzaWithoutEndStopsAtTheSizeLimit) {
    StreamRun run;
    ASSERT_EQ(run.parser.ParseMessage(kHeader.data(), kHeader.size()), kXMPPOK);
    std::string open = "<message><body>";
    ASSERT_EQ(run.parser.ParseMessage(open.data(), open.size()), kXMPPOK);
    std::string piece(64 * 1024, 'x');
    size_t fed = 0;
    int r = kXMPPOK;
    // The 10 MiB bound only ends the loop if the limit never takes effect, so that a broken limit
    // shows as a failed check and not as a test that runs on.
    while (r == kXMPPOK && fed < 10u * 1024 * 1024) {
        r = run.parser.ParseMessage(piece.data(), piece.size());
        fed += piece.size();
    }
    EXPECT_EQ(r, kXMPPStreamFailed);
    EXPECT_EQ(run.parser.StreamError(), "policy-violation");
    // The limit may be noticed only once a piece has been handed over, so one piece of overrun is
    // allowed: 262144 + 65536 = 327680 bytes, or five pieces at most.
    EXPECT_LE(fed, 256u * 1024 + piece.size());
}

TEST(XMPPParser, OpenTagWithoutEndStopsAtTheSizeLimit) {
    StreamRun run;
    ASSERT_EQ(run.parser.ParseMessage(kHeader.data(), kHeader.size()), kXMPPOK);
    // The attribute value is never closed, so the tag never completes and no element is reported.
    // The limit must therefore count bytes still waiting inside a tag and not only finished
    // content. With pieces of 4096 bytes, the bound below allows 65 of them.
    std::string open = "<message to='";
    ASSERT_EQ(run.parser.ParseMessage(open.data(), open.size()), kXMPPOK);
    std::string piece(4096, 'y');
    size_t fed = 0;
    int r = kXMPPOK;
    while (r == kXMPPOK && fed < 10u * 1024 * 1024) {
        r = run.parser.ParseMessage(piece.data(), piece.size());
        fed += piece.size();
    }
    EXPECT_EQ(r, kXMPPStreamFailed);
    EXPECT_EQ(run.parser.StreamError(), "policy-violation");
    EXPECT_LE(fed, 256u * 1024 + piece.size());
}

TEST(XMPPParser, ManyStanzasAndKeepAlivesPastTheSizeLimitAreFine) {
    // The limit is per stanza: a long stream of small stanzas and white space never reaches it.
    StreamRun run;
    ASSERT_EQ(run.parser.ParseMessage(kHeader.data(), kHeader.size()), kXMPPOK);
    std::string stanza = "<message to='bob@demo.example'><body>" + std::string(900, 'b') + "</body></message> ";
    size_t count = 0, total = 0;
    while (total < 600u * 1024) {
        // The stanza with its trailing space is 955 bytes, fed as nine pieces of 100 and one of
        // 55. It takes 644 rounds to pass 600 KiB, more than twice the 256 KiB used as the bound
        // in the tests above.
        for (size_t at = 0; at < stanza.size(); at += 100)
            ASSERT_EQ(run.parser.ParseMessage(stanza.data() + at, std::min<size_t>(100, stanza.size() - at)), kXMPPOK);
        total += stanza.size();
        count++;
        // Frees the documents of this round, which would otherwise pile up, and leaves the queue
        // empty for the count of 1 checked after the loop.
        run.queue.Clear();
    }
    // 256000 bytes of body and 32 of tags make 256032, just under 262144. It passes only if the
    // bytes of the earlier stanzas no longer count.
    std::string big = "<message><body>" + std::string(250 * 1024, 'c') + "</body></message>";
    EXPECT_EQ(run.parser.ParseMessage(big.data(), big.size()), kXMPPOK);
    EXPECT_EQ(run.queue.Size(), 1u);
    EXPECT_EQ(run.parser.StreamError(), "");
}

TEST(XMPPParser, SmallerLimitsAreHonoured) {
    XMPPLimits limits;
    // The stream element counts as the first level: stream, iq and query make 3 and pass, while
    // the x inside query would be the fourth. The accepted stanza goes first, on the same parser,
    // to show that the limit is not simply refusing all nested content.
    limits.depthMax = 3;
    StreamRun run(limits);
    std::string ok = kHeader + "<iq><query/></iq>";
    EXPECT_EQ(run.parser.ParseMessage(ok.data(), ok.size()), kXMPPOK);
    EXPECT_EQ(run.queue.Size(), 1u);
    std::string deep = "<iq><query><x/></query></iq>";
    EXPECT_EQ(run.parser.ParseMessage(deep.data(), deep.size()), kXMPPStreamFailed);
    EXPECT_EQ(run.parser.StreamError(), "policy-violation");
}

TEST(XMPPParser, ErrorsAfterTheCloseAreNotParsed) {
    StreamRun run;
    std::string s = kHeader + "</stream:stream>";
    EXPECT_EQ(run.parser.ParseMessage(s.data(), s.size()), kXMPPStreamClosed);
    // After an orderly close, further input keeps returning kXMPPStreamClosed and not
    // kXMPPStreamFailed, so a caller can still tell how the stream ended.
    EXPECT_EQ(run.parser.ParseMessage("<presence/>", 11), kXMPPStreamClosed);
    EXPECT_TRUE(run.queue.Empty());
}

}  // namespace
