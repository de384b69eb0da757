// The stanza header record, reply headers and document sending.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstring>
#include <string>

#include "xmpp/xmpp_wire.h"
#include "xmpp_test_support.h"

namespace {

// Checks that reading a stanza's root element into a fixed-size header, building a reply from that
// header and sending through a connection give exact results. The header cases parse a literal
// with libxml2, keep the tree alive in a stack object while its root is read, and compare the
// copied fields. The sending cases mostly put a recording transport under the connection, so that
// the bytes and the status can be compared.
struct Doc {
    xmlDocPtr doc;
    explicit Doc(const std::string& text)
        : doc(xmlReadMemory(text.data(), int(text.size()), nullptr, "UTF-8", XML_PARSE_NONET)) {}
    ~Doc() { xmlFreeDoc(doc); }
    xmlNodePtr root() const { return xmlDocGetRootElement(doc); }
};

TEST(StanzaHeader, ReadsTheKnownAttributes) {
    Doc d("<iq xmlns='jabber:client' id='a1' type='get' to='demo.example' from='demo@demo.example/r' "
          "version='1.0' xml:lang='en' other='x'/>");
    StanzaHeader h;
    ASSERT_EQ(GetStanzaHeader(d.root(), &h), 0);
    EXPECT_STREQ(h.name, "iq");
    EXPECT_STREQ(h.nameSpace, "jabber:client");
    EXPECT_STREQ(h.id, "a1");
    EXPECT_STREQ(h.type, "get");
    EXPECT_STREQ(h.to, "demo.example");
    EXPECT_STREQ(h.from, "demo@demo.example/r");
    EXPECT_STREQ(h.version, "1.0");
    EXPECT_STREQ(h.lang, "en");
}

TEST(StanzaHeader, LongValuesAreCutToTheirFields) {
    std::string longValue(400, 'v');
    Doc d("<presencelonger type='" + longValue + "' id='" + longValue + "' to='" + longValue + "'/>");
    StanzaHeader h;
    // Filling the record with 'Z' first shows that an absent attribute is written as an empty
    // string; otherwise the check of h.from could pass on stack bytes that happened to be zero.
    memset(&h, 'Z', sizeof h);
    ASSERT_EQ(GetStanzaHeader(d.root(), &h), 0);
    // The 14-letter name is cut to 9 characters and the 400-letter values to 159, yet the call
    // returns 0: cutting is not an error.
    EXPECT_STREQ(h.name, "presencel");
    EXPECT_EQ(std::string(h.type), std::string(159, 'v'));
    EXPECT_EQ(std::string(h.id), std::string(159, 'v'));
    EXPECT_EQ(std::string(h.to), std::string(159, 'v'));
    EXPECT_STREQ(h.from, "");
}

TEST(StanzaHeader, AnEmptyRecognisedAttributeGivesMinusOne) {
    Doc d("<message id='' to='bob@demo.example'/>");
    StanzaHeader h;
    EXPECT_EQ(GetStanzaHeader(d.root(), &h), -1);
    EXPECT_STREQ(h.to, "bob@demo.example");
}

TEST(StanzaHeader, ReplyHeaderSwapsFromAndTo) {
    // The second and third requests have no from, so their replies go to the address given to
    // BuildReplyHeader.
    struct Row {
        const char* request;
        const char* reply;
    } rows[] = {
        {"<iq id='7' to='demo.example' from='demo@demo.example/r' type='get'/>",
         "<iq id=\"7\" from=\"demo.example\" to=\"demo@demo.example/r\"/>"},
        {"<iq id='8' type='get'/>", "<iq id=\"8\" to=\"demo@demo.example/home\"/>"},
        {"<presence version='1.0'/>", "<presence to=\"demo@demo.example/home\" version=\"1.0\"/>"},
    };
    for (const Row& r : rows) {
        Doc d(r.request);
        StanzaHeader h;
        GetStanzaHeader(d.root(), &h);
        xmlNodePtr e = BuildReplyHeader(h, "demo@demo.example/home");
        ASSERT_NE(e, nullptr);
        xmlDocPtr out = xmlNewDoc(BAD_CAST "1.0");
        xmlDocSetRootElement(out, e);
        EXPECT_EQ(RootText(out), r.reply) << r.request;
        xmlFreeDoc(out);
    }
}

TEST(XMPPConnection, SendDocumentLeavesOutTheDeclaration) {
    RecordingTransport t;
    XMPPConnection c(&t);
    xmlDocPtr d = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr iq = xmlNewNode(nullptr, BAD_CAST "iq");
    xmlDocSetRootElement(d, iq);
    xmlNewProp(iq, BAD_CAST "type", BAD_CAST "result");
    xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr);
    EXPECT_EQ(c.SendDocument(d), 0);
    EXPECT_EQ(t.sent, "<iq type=\"result\">\n  <query/>\n</iq>\n");
}

TEST(XMPPConnection, WithoutTransportEverySendFails) {
    XMPPConnection c(nullptr);
    EXPECT_EQ(c.Send("<a/>", 4), -1);
    RecordingTransport t;
    // A status other than 0 or -1 shows that the transport's own value comes back unchanged.
    t.sendStatus = 1027;
    XMPPConnection d(&t);
    EXPECT_EQ(d.Send("<a/>", 4), 1027);
}

}  // namespace
