// The XML layer of the WebDAV methods: namespace prefixes and marks, element lookups and child
// walks, text content, the element writer's output and namespaces, documents without a tree;
// and the inflation of stored documents up to their bound.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "http/dav/dav_gzip.h"
#include "http/dav/dav_xml.h"

namespace {

std::unique_ptr<DAVXMLDocument> Doc(const std::string& text) {
    return std::make_unique<DAVXMLDocument>(nullptr, text.data(), text.size());
}

std::string Gzip(const std::string& text) {
    std::string out(compressBound(uLong(text.size())) + 64, '\0');
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(DAVNamespaceMap, PrefixesAreBase25LettersLeastSignificantFirst) {
    const struct {
        int32_t index;
        const char* prefix;
    } cases[] = {{0, "B"}, {1, "C"}, {24, "Z"}, {25, "BC"}, {26, "CC"}, {49, "ZC"}, {624, "ZZ"}, {625, "BBC"}, {650, "BCC"}};
    for (const auto& c : cases) {
        EXPECT_EQ(DAVNamespaceMap::PrefixOf(c.index), c.prefix) << c.index;
        EXPECT_EQ(DAVNamespaceMap::PrefixIndex(c.prefix), c.index) << c.prefix;
    }
    for (int32_t i = 0; i < 20000; i++)
        ASSERT_EQ(DAVNamespaceMap::PrefixIndex(DAVNamespaceMap::PrefixOf(i).c_str()), i) << i;
    EXPECT_EQ(DAVNamespaceMap::PrefixIndex(""), -1);
    EXPECT_EQ(DAVNamespaceMap::PrefixIndex("a"), -1);
}

TEST(DAVNamespaceMap, RegistersFindsAndMarks) {
    DAVNamespaceMap map;
    char p[16];
    bool added = false;
    EXPECT_TRUE(map.Register("DAV:", p, sizeof p, &added));
    EXPECT_STREQ(p, "a");
    EXPECT_FALSE(added);
    EXPECT_EQ(map.Count(), 0);
    const char* uris[] = {"urn:x", "urn:y", "dav:"};  // "dav:" is not "DAV:"
    const char* expected[] = {"B", "C", "D"};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(map.Register(uris[i], p, sizeof p, &added));
        EXPECT_TRUE(added);
        EXPECT_STREQ(p, expected[i]);
    }
    // Another case of a known URI is another namespace.
    ASSERT_TRUE(map.Register("URN:X", p, sizeof p, &added));
    EXPECT_TRUE(added);
    EXPECT_STREQ(p, "E");
    ASSERT_TRUE(map.Register("urn:x", p, sizeof p, &added));
    EXPECT_FALSE(added);
    EXPECT_STREQ(p, "B");
    EXPECT_STREQ(map.FindURI("C"), "urn:y");
    EXPECT_STREQ(map.FindURI("E"), "URN:X");
    EXPECT_EQ(map.FindURI("F"), nullptr);
    // A prefix that does not fit the buffer.
    char one[1];
    EXPECT_FALSE(map.FindPrefix("urn:x", one, sizeof one));
    // Marks: five kept, the sixth refused; popping drops what came after the mark.
    for (int i = 0; i < 5; i++) EXPECT_TRUE(map.PushMark()) << i;
    EXPECT_FALSE(map.PushMark());
    map.Register("urn:late1", nullptr, 0, nullptr);
    map.Register("urn:late2", nullptr, 0, nullptr);
    EXPECT_EQ(map.Count(), 6);
    EXPECT_TRUE(map.PopMark());
    EXPECT_EQ(map.Count(), 4);
    EXPECT_FALSE(map.FindPrefix("urn:late1", nullptr, 0));
    for (int i = 0; i < 4; i++) EXPECT_TRUE(map.PopMark());
    EXPECT_FALSE(map.PopMark());
    // A merged map gives every URI the other map's prefix.
    DAVNamespaceMap other;
    ASSERT_TRUE(other.Merge(&map));
    for (const char* u : {"urn:x", "urn:y", "dav:"}) {
        char a[16], b[16];
        ASSERT_TRUE(map.FindPrefix(u, a, sizeof a));
        ASSERT_TRUE(other.FindPrefix(u, b, sizeof b));
        EXPECT_STREQ(a, b) << u;
    }
}

TEST(DAVXMLDocument, MapsAreMadeAtTheirIndex) {
    auto d = Doc("<a xmlns='DAV:'/>");
    char p[16];
    bool added = false;
    EXPECT_EQ(d->RegisterNamespace("urn:q", p, sizeof p, &added, 3), kDAVOK);
    EXPECT_EQ(d->MapSlots(), 4);
    for (int i = 0; i < 3; i++) EXPECT_EQ(d->NamespaceMap(i), nullptr) << i;
    ASSERT_NE(d->NamespaceMap(3), nullptr);
    EXPECT_STREQ(p, "B");
    EXPECT_FALSE(d->MarkNamespaces(-1));
    EXPECT_FALSE(d->ReleaseNamespaces(7));
}

TEST(DAVXMLDocument, FindsElementsByNameAndNamespace) {
    auto d = Doc("<x:r xmlns:x='urn:r'><y:prop xmlns:y='DAV:'>1</y:prop><prop xmlns='DAV:'>2</prop><prop>3</prop>"
                 "<z:prop xmlns:z='urn:z'>4</z:prop></x:r>");
    ASSERT_TRUE(d->HasTree());
    size_t n = 0;
    DAVXMLElement* e = d->FindElement("prop", "DAV:");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Text(&n), "1");
    e = d->FindElement("prop", "");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Text(&n), "3");
    EXPECT_EQ(d->FindElement("Prop", "DAV:"), nullptr);  // names are case-sensitive
    EXPECT_EQ(d->FindElement("prop", "urn:none"), nullptr);
    // Removing the first takes the default-namespace one next; its wrapper is left empty.
    DAVXMLElement* first = d->FindElement("prop", "DAV:");
    EXPECT_EQ(d->RemoveElement("prop", "DAV:"), kDAVOK);
    EXPECT_EQ(first->Node(), nullptr);
    EXPECT_STREQ(first->Name(), "");
    EXPECT_STREQ(d->FindElement("prop", "DAV:")->Text(&n), "2");
    EXPECT_EQ(d->RemoveElement("gone", "DAV:"), kDAVNotFound);
    // Replacing puts a copy of the element under the removed one's parent.
    auto other = Doc("<q:prop xmlns:q='urn:z'>new</q:prop>");
    EXPECT_EQ(d->ReplaceElement("prop", "urn:z", other->Root()), kDAVOK);
    EXPECT_STREQ(d->FindElement("prop", "urn:z")->Text(&n), "new");
}

TEST(DAVXMLDocument, ChildrenTextAndAttributes) {
    auto d = Doc("<prop xmlns='DAV:'>\n  <getetag/><!-- c --><href>/x/y</href><href><b/>t</href>"
                 "<p a='1' xmlns:q='urn:q' q:b='2&amp;'/></prop>");
    DAVXMLElement* prop = d->Root();
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->ChildCount(), 6);
    EXPECT_STREQ(prop->FirstChild()->Name(), "getetag");
    EXPECT_EQ(prop->NextChild()->NodeType(), 8);  // the comment counts
    EXPECT_EQ(prop->Child(0)->NodeType(), 3);      // the white space first
    EXPECT_STREQ(prop->Child(1)->Name(), "getetag");
    size_t n = 99;
    DAVXMLElement* href = prop->Child(3);
    EXPECT_STREQ(href->Text(&n), "/x/y");
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(prop->Child(4)->Text(&n), "");
    EXPECT_EQ(n, 0u);
    DAVXMLElement* p = prop->Child(5);
    EXPECT_EQ(p->AttributeCount(), 2);
    std::string v;
    const char *prefix = nullptr, *uri = nullptr;
    EXPECT_STREQ(p->FirstAttribute(&v, &prefix, &uri), "a");
    EXPECT_EQ(v, "1");
    EXPECT_EQ(uri, nullptr);
    EXPECT_STREQ(p->NextAttribute(&v, &prefix, &uri), "b");
    EXPECT_EQ(v, "2&");
    EXPECT_STREQ(uri, "urn:q");
    EXPECT_EQ(p->NextAttribute(&v, &prefix, &uri), nullptr);
    EXPECT_TRUE(p->AttributeValue("b", &v));
    EXPECT_FALSE(p->AttributeValue("c", &v));
}

TEST(DAVXMLElement, WriteDeclaresWhatTheCallerHasNot) {
    const struct {
        const char* text;
        const char* declared;  // URIs the caller's map holds, in order ("" none)
        bool outer;
        const char* written;
    } cases[] = {
        {"<B:color xmlns:B='urn:x'>red &amp; blue</B:color>", "", true,
         "<B:color xmlns:B=\"urn:x\">red &amp; blue</B:color>"},
        {"<q:color xmlns:q='urn:x'>red &amp; blue</q:color>", "urn:a urn:x", true, "<C:color>red &amp; blue</C:color>"},
        // A "DAV:" element without the outer flag gives its content only.
        {"<D:owner xmlns:D='DAV:'><D:href>/p &lt;1&gt;</D:href></D:owner>", "", false, "<a:href>/p &lt;1&gt;</a:href>"},
        // ... unless a namespace must be declared for its content: it keeps its own namespace.
        {"<D:owner xmlns:D='DAV:'><Y:thing xmlns:Y='urn:y'/></D:owner>", "", false,
         "<a:owner xmlns:B=\"urn:y\"><B:thing/></a:owner>"},
        // No namespace, written whole.
        {"<plain a='x&quot;y'>t</plain>", "", true, "<plain xmlns=\"\" a=\"x&quot;y\">t</plain>"},
        // Namespaces of siblings' subtrees are all declared on the outer tag, in order.
        {"<r xmlns='urn:r'><s xmlns='urn:s'/><t xmlns='urn:t'><u xmlns='urn:s'/></t></r>", "", true,
         "<B:r xmlns:B=\"urn:r\" xmlns:C=\"urn:s\" xmlns:D=\"urn:t\"><C:s/><D:t><C:u/></D:t></B:r>"},
        // An attribute in a namespace of its own is declared too; xml:lang keeps its prefix.
        {"<e xmlns='urn:e' xmlns:k='urn:k' k:v='1' xml:lang='en'/>", "", true,
         "<B:e xmlns:B=\"urn:e\" xmlns:C=\"urn:k\" C:v=\"1\" xml:lang=\"en\"></B:e>"},
    };
    for (const auto& c : cases) {
        auto d = Doc(c.text);
        ASSERT_NE(d->Root(), nullptr) << c.text;
        DAVNamespaceMap map;
        std::string uris = c.declared;
        for (size_t at = 0; at < uris.size();) {
            size_t end = uris.find(' ', at);
            if (end == std::string::npos) end = uris.size();
            map.Register(uris.substr(at, end - at).c_str(), nullptr, 0, nullptr);
            at = end + 1;
        }
        size_t n = 0;
        std::string written = d->Root()->Write(&map, &n, c.outer);
        EXPECT_EQ(written, c.written) << c.text;
        EXPECT_EQ(n, written.size());
    }
}

TEST(DAVXMLElement, NamesWithAPrefixNothingBindsAreNotWritten) {
    // A stored document is not checked as a request body is: a prefix without declaration stays
    // in the name, which would make the answer's XML unreadable.
    for (const char* text : {"<r><p:q/></r>", "<r><q p:a='1'/></r>", "<p:r/>", "<r xmlns='urn:d'><p:0q/></r>"}) {
        auto d = Doc(text);
        ASSERT_NE(d->Root(), nullptr) << text;
        size_t n = 1;
        EXPECT_STREQ(d->Root()->Write(nullptr, &n, true), "") << text;
        EXPECT_EQ(n, 0u) << text;
    }
}

TEST(DAVXMLElement, WrittenElementsParseBack) {
    // Whatever the writer produces inside a response that declares a is well-formed XML.
    auto d = Doc("<D:prop xmlns:D='DAV:' xmlns:Z='urn:z'><Z:a Z:k='&amp;&lt;'>x&gt;y<Z:b/>z</Z:a><D:c>1</D:c>"
                 "<n xmlns=''>&#x1F600;</n></D:prop>");
    for (DAVXMLElement* e = d->Root()->FirstChild(); e; e = d->Root()->NextChild()) {
        size_t n = 0;
        std::string text = std::string("<w xmlns:a='DAV:'>") + e->Write(nullptr, &n, true) + "</w>";
        xmlDocPtr parsed = xmlReadMemory(text.data(), int(text.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
        EXPECT_NE(parsed, nullptr) << text;
        if (parsed) xmlFreeDoc(parsed);
    }
}

TEST(DAVXMLDocument, WithoutTree) {
    for (const char* text : {"", "<unclosed>", "<!DOCTYPE d [<!ENTITY e 'x'>]><d>&e;</d>"}) {
        auto d = Doc(text);
        EXPECT_EQ(d->Root(), nullptr) << text;
        EXPECT_EQ(d->FindElement("d", ""), nullptr) << text;
        EXPECT_TRUE(d->CheckNamespaceDecls()) << text;
        EXPECT_EQ(d->DumpToHandle(), ZPHandle(0)) << text;
    }
    // An empty-prefix declaration leaves a tree that the check refuses.
    auto bad = Doc("<r xmlns='DAV:'><p:x xmlns:p=''/></r>");
    EXPECT_FALSE(bad->CheckNamespaceDecls());
}

TEST(DAVGzip, StoredDocumentsInflateToTheirBoundNeverCut) {
    const std::string text(5000, 'x');  // past a 4 KB buffer
    std::string out;
    std::string z = Gzip(text);
    EXPECT_EQ(GunzipToString(z.data(), z.size(), 1 << 20, &out), DAVInflate::kDone);
    EXPECT_EQ(out, text);
    EXPECT_EQ(GunzipToString(z.data(), z.size(), 5000, &out), DAVInflate::kDone);
    EXPECT_EQ(out.size(), 5000u);
    EXPECT_EQ(GunzipToString(z.data(), z.size(), 4999, &out), DAVInflate::kTooLarge);
    EXPECT_TRUE(out.empty());
    // Bytes after the member are ignored; a cut or damaged member is refused.
    std::string trailing = z + "garbage";
    EXPECT_EQ(GunzipToString(trailing.data(), trailing.size(), 1 << 20, &out), DAVInflate::kDone);
    EXPECT_EQ(out, text);
    EXPECT_EQ(GunzipToString(z.data(), z.size() - 5, 1 << 20, &out), DAVInflate::kDamaged);
    std::string damaged = z;
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_NE(GunzipToString(damaged.data(), damaged.size(), 1 << 20, &out), DAVInflate::kDone);
    // Ten megabytes of zeros stop at the bound.
    std::string bomb = Gzip(std::string(10 << 20, '\0'));
    EXPECT_EQ(GunzipToString(bomb.data(), bomb.size(), kDAVInflateBound, &out), DAVInflate::kTooLarge);
}

TEST(DAVGzip, CompressedPropertyRecord) {
    std::string record, text;
    ASSERT_TRUE(MakeCompressedRecord("BEGIN:VEVENT\r\nX-A:1\r\n", &record));
    uint32_t count = uint32_t(uint8_t(record[0])) << 24 | uint32_t(uint8_t(record[1])) << 16 |
                     uint32_t(uint8_t(record[2])) << 8 | uint8_t(record[3]);
    EXPECT_EQ(count, record.size() - 4);
    ASSERT_TRUE(ReadCompressedRecord(record.data(), record.size(), 1 << 20, &text));
    EXPECT_EQ(text, "BEGIN:VEVENT\r\nX-A:1\r\n");
    // A count past the record's bytes, a short record.
    EXPECT_FALSE(ReadCompressedRecord(record.data(), record.size() - 1, 1 << 20, &text));
    EXPECT_FALSE(ReadCompressedRecord(record.data(), 3, 1 << 20, &text));
    // The runtime's one-call form into a buffer of 4096 bytes: 4094 bytes fit, 4095 do not.
    char buffer[4096];
    std::string fits = Gzip(std::string(4094, 'y')), over = Gzip(std::string(4095, 'y'));
    EXPECT_NE(GunzipBuffer(fits.data(), fits.size(), buffer, sizeof buffer), nullptr);
    EXPECT_EQ(GunzipBuffer(over.data(), over.size(), buffer, sizeof buffer), nullptr);
}

TEST(DAVText, FindInTextStopsAtItsLimit) {
    EXPECT_STREQ(FindInText("abcdef", "cd", 6), "cdef");
    EXPECT_EQ(FindInText("abcdef", "cd", 3), nullptr);
    EXPECT_STREQ(FindInText("abcdef", "cd", 4), "cdef");
    EXPECT_EQ(FindInText("ab\0cd", "cd", 5), nullptr);
}

}  // namespace
