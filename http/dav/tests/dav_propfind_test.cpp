// PROPFIND end to end over a scripted core server: the properties each request body yields for
// each kind of item, the hrefs of members with awkward names, the Depth 1 listing streamed member
// by member, the sync token; and OPTIONS after the kind of its target. Every multistatus is read
// back with libxml2, so an answer that is not well-formed XML fails the row that made it.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_gzip.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_propfind.h"
#include "http/dav/dav_start.h"
#include "http/options_method.h"
#include "zp/zp_endian.h"
#include "dav_fake_session.h"

namespace {

constexpr uint16_t kFolderType = 2, kFileType = 6, kConferenceType = 1;

// One response of a multistatus: its href and, by status line, the properties ("{ns}name") with
// their text (the serialised children for structured values).
struct Response {
    std::string href;
    std::map<std::string, std::map<std::string, std::string>> props;
    bool Has(const std::string& status, const std::string& name) const {
        auto it = props.find(status);
        return it != props.end() && it->second.count(name);
    }
    std::string Value(const std::string& name) const {
        auto it = props.find("HTTP/1.1 200 OK");
        if (it == props.end() || !it->second.count(name)) return "<absent>";
        return it->second.at(name);
    }
};

std::string NodeText(xmlNodePtr n) {
    std::string out;
    for (xmlNodePtr c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE && c->content) out += reinterpret_cast<const char*>(c->content);
        if (c->type == XML_ELEMENT_NODE)
            out += std::string("{") + (c->ns ? reinterpret_cast<const char*>(c->ns->href) : "") + "}" +
                   reinterpret_cast<const char*>(c->name) + "[" + NodeText(c) + "]";
    }
    return out;
}

std::string Name(xmlNodePtr n) {
    return std::string("{") + (n->ns ? reinterpret_cast<const char*>(n->ns->href) : "") + "}" +
           reinterpret_cast<const char*>(n->name);
}

// The responses of a multistatus body; false (with the body in the failure) when it does not parse.
::testing::AssertionResult Parse(const std::string& body, std::vector<Response>* out) {
    out->clear();
    xmlDocPtr doc = xmlReadMemory(body.data(), int(body.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (!doc) return ::testing::AssertionFailure() << "not well-formed: " << body;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (Name(root) != "{DAV:}multistatus") {
        xmlFreeDoc(doc);
        return ::testing::AssertionFailure() << "no multistatus: " << body;
    }
    for (xmlNodePtr r = root->children; r; r = r->next) {
        if (r->type != XML_ELEMENT_NODE) continue;
        Response response;
        for (xmlNodePtr c = r->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            if (Name(c) == "{DAV:}href") response.href = NodeText(c);
            if (Name(c) != "{DAV:}propstat") continue;
            std::string status;
            xmlNodePtr prop = nullptr;
            for (xmlNodePtr p = c->children; p; p = p->next) {
                if (p->type != XML_ELEMENT_NODE) continue;
                if (Name(p) == "{DAV:}status") status = NodeText(p);
                if (Name(p) == "{DAV:}prop") prop = p;
            }
            for (xmlNodePtr p = prop ? prop->children : nullptr; p; p = p->next)
                if (p->type == XML_ELEMENT_NODE) response.props[status][Name(p)] = NodeText(p);
        }
        out->push_back(response);
    }
    xmlFreeDoc(doc);
    return ::testing::AssertionSuccess();
}

void SetName(MLItem* item, const std::string& name) {
    item->name[0] = uint8_t(name.size());
    memcpy(item->name + 1, name.data(), name.size());
}

void SetDate(MLItem* item, uint32_t date) { ZPPutBE32(item->typeBlock + 2, date); }
void SetStatus(MLItem* item, uint16_t status) {
    item->typeBlock[6] = uint8_t(status >> 8);
    item->typeBlock[7] = uint8_t(status);
}

class DAVPropfind : public DAVOperationTest {
  public:
    // The item kinds of the table, as the open target (its path "|T").
    struct Kind {
        const char* label;
        uint16_t type;
        uint8_t subtype;
        uint16_t form;
        const char* name;
    };

  protected:
    // A PROPFIND at depth 0 of an item of the kind (logged in): the one response.
    Response Propfind(const Kind& k, const std::string& body, uint32_t features = 0x30F,
                      void (*prepare)(DAVSession&) = nullptr) {
        DAVSession s;
        LogIn(s);
        s.settings.enableWebDAVFeatures = features;
        s.objects["|T"] = {0, k.type, k.subtype};
        SetName(&s.item, k.name);
        s.item.FormID = k.form;
        SetDate(&s.item, 3800000000u);
        s.item.size = 3;
        MLItem::SetFieldData(&s.item, 40, 14, "\0\0\0\x2A", 4);  // the item id
        if (prepare) prepare(s);
        const char* path = IsContainerType(k.type) ? "/Login/t/" : "/Login/t";
        std::string out = Run(s, opPropfind, "PROPFIND", path, body, {{"depth", "0"}});
        EXPECT_EQ(Status(out), 207) << k.label << "\n" << body << "\n" << out;
        std::vector<Response> responses;
        EXPECT_TRUE(Parse(Body(out), &responses)) << k.label;
        EXPECT_EQ(responses.size(), 1u) << k.label;
        EXPECT_EQ(s.curOp, opDone);
        return responses.empty() ? Response() : responses[0];
    }
};

const DAVPropfind::Kind kFile = {"file", kFileType, 0, 0, "a.txt"};
const DAVPropfind::Kind kFolder = {"folder", kFolderType, 0, 0, "Folder"};
const DAVPropfind::Kind kCalendar = {"calendar", kConferenceType, 21, 0, "Cal"};
const DAVPropfind::Kind kContacts = {"contacts", kFolderType, 7, 0, "People"};

constexpr const char kOK[] = "HTTP/1.1 200 OK";
constexpr const char kMissing[] = "HTTP/1.1 404 Not Found";

bool TextTypes(const char* name, uint32_t, uint32_t, char* out, size_t size) {
    const char* dot = strrchr(name, '.');
    if (!dot || strcmp(dot, ".txt") != 0) return false;
    snprintf(out, size, "text/plain");
    return true;
}

TEST_F(DAVPropfind, BodiesYieldTheirPropertiesPerItemKind) {
    struct Types {
        MIMETypeLookupFn kept = SetMIMETypeLookup(TextTypes);
        ~Types() { SetMIMETypeLookup(kept); }
    } types;
    const std::string allprop = "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>";
    const std::string propname = "<propfind xmlns='DAV:'><propname/></propfind>";
    auto prop = [](const std::string& inner) {
        return "<D:propfind xmlns:D='DAV:' xmlns:X='urn:x'><D:prop>" + inner + "</D:prop></D:propfind>";
    };
    const struct {
        const DAVPropfind::Kind& kind;
        std::string body;
        uint32_t features;
        std::vector<std::pair<std::string, std::string>> found;  // name, value ("*" any)
        std::vector<std::string> missing;                        // in the 404 propstat
        std::vector<std::string> absent;                         // in neither
    } rows[] = {
        {kFile, "", 0x30F, {{"{DAV:}getcontenttype", "text/plain"}, {"{DAV:}getcontentlength", "3"},
                            {"{DAV:}resourcetype", ""}, {"{DAV:}displayname", "a.txt"}}, {}, {}},
        {kFile, allprop, 0x30F, {{"{DAV:}getlastmodified", "*"}, {"{DAV:}creationdate", "*"}}, {}, {}},
        {kFolder, allprop, 0x30F, {{"{DAV:}resourcetype", "{DAV:}collection[]"}, {"{DAV:}getlastmodified", "*"}}, {},
         {"{DAV:}getcontentlength", "{DAV:}getcontenttype"}},
        {kCalendar, allprop, 0x30F,
         {{"{DAV:}resourcetype", "{urn:ietf:params:xml:ns:caldav}calendar[]{DAV:}collection[]"}}, {}, {}},
        // Without the calendar feature a calendar is a plain collection.
        {kCalendar, allprop, 0x03, {{"{DAV:}resourcetype", "{DAV:}collection[]"}}, {}, {}},
        {kContacts, allprop, 0x30F,
         {{"{DAV:}resourcetype", "{urn:ietf:params:xml:ns:carddav}addressbook[]{DAV:}collection[]"}}, {}, {}},
        // Names only: the content type keeps its value, every other property is empty.
        {kFile, propname, 0x30F, {{"{DAV:}getcontenttype", "text/plain"}, {"{DAV:}resourcetype", ""},
                                  {"{DAV:}getcontentlength", ""}, {"{DAV:}quota-used-bytes", ""}}, {}, {}},
        {kFolder, propname, 0x01, {{"{DAV:}resourcetype", ""}}, {}, {"{DAV:}lockdiscovery", "{DAV:}getcontenttype"}},
        // Named: found and missing apart; a property of another namespace is named in its own.
        {kFile, prop("<D:getetag/><D:displayname/><X:color/><D:nosuch/>"), 0x30F,
         {{"{DAV:}getetag", "\"0000002a-e27f6600-00000003\""}, {"{DAV:}displayname", "a.txt"}},
         {"{urn:x}color", "{DAV:}nosuch"}, {}},
        {kFolder, prop("<D:getcontenttype/><D:getcontentlength/><D:supported-report-set/>"), 0x30F,
         {{"{DAV:}getcontenttype", "httpd/unix-directory"}, {"{DAV:}getcontentlength", ""},
          {"{DAV:}supported-report-set", "*"}}, {}, {}},
        // A file has no reports; without the ETag feature there is no getetag.
        {kFile, prop("<D:supported-report-set/><D:getetag/>"), 0x03, {},
         {"{DAV:}supported-report-set", "{DAV:}getetag"}, {}},
        // The access control properties need their feature.
        {kFolder, prop("<D:owner/><D:acl-restrictions/><D:current-user-principal/>"), 0x03, {},
         {"{DAV:}owner", "{DAV:}acl-restrictions", "{DAV:}current-user-principal"}, {}},
        {kFolder, prop("<D:current-user-principal/><D:current-user-privilege-set/>"), 0x30F,
         {{"{DAV:}current-user-principal", "{DAV:}href[/Login/]"},
          {"{DAV:}current-user-privilege-set", "{DAV:}privilege[{DAV:}read[]]{DAV:}privilege[{DAV:}write[]]"}}, {}, {}},
        // Calendar properties are answered with the CalDAV feature; without it they are named as
        // missing, in their namespace.
        {kCalendar, prop("<C:calendar-home-set xmlns:C='urn:ietf:params:xml:ns:caldav'/>"), 0x03, {},
         {"{urn:ietf:params:xml:ns:caldav}calendar-home-set"}, {}},
        {kCalendar, prop("<C:calendar-home-set xmlns:C='urn:ietf:params:xml:ns:caldav'/>"), 0x30F,
         {{"{urn:ietf:params:xml:ns:caldav}calendar-home-set", "{DAV:}href[/Login/Calendar/]"}}, {}, {}},
        // A property without namespace.
        {kFile, prop("<bare xmlns=''/>"), 0x30F, {}, {"{}bare"}, {}},
        // Quota of a user whose usage is past the limit.
        {kFolder, prop("<D:quota-available-bytes/><D:quota-used-bytes/>"), 0x30F,
         {{"{DAV:}quota-available-bytes", "0"}, {"{DAV:}quota-used-bytes", "1536000"}}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.kind.label) + " " + row.body);
        Response r = Propfind(row.kind, row.body, row.features, [](DAVSession& s) {
            s.numbers[7010] = 1000;
            s.numbers[7009] = 1500;
            s.rights = 0x10;
            s.numbers[7006] = 1005;
        });
        for (const auto& [name, value] : row.found) {
            EXPECT_TRUE(r.Has(kOK, name)) << name;
            if (value != "*") EXPECT_EQ(r.Value(name), value) << name;
        }
        for (const auto& name : row.missing) EXPECT_TRUE(r.Has(kMissing, name)) << name;
        for (const auto& name : row.absent) EXPECT_FALSE(r.Has(kOK, name) || r.Has(kMissing, name)) << name;
        if (row.missing.empty()) EXPECT_EQ(r.props.count(kMissing), 0u);
    }
}

TEST_F(DAVPropfind, QuotaWithoutLimitAndTheMinimalAnswer) {
    Response r = Propfind(kFolder, "<D:propfind xmlns:D='DAV:'><D:prop><D:quota-available-bytes/></D:prop></D:propfind>",
                          0x30F, [](DAVSession& s) { s.numbers[7010] = 2147483647; });
    EXPECT_EQ(r.Value("{DAV:}quota-available-bytes"), "102400000000");
    // Asked for the minimal answer, unknown properties are not named.
    DAVSession s;
    LogIn(s);
    s.objects["|T"] = {0, kFileType, 0};
    std::string out = Run(s, opPropfind, "PROPFIND", "/Login/t",
                          "<D:propfind xmlns:D='DAV:'><D:prop><D:nosuch/></D:prop></D:propfind>",
                          {{"depth", "0"}, {"prefer", "return=minimal"}});
    std::vector<Response> responses;
    ASSERT_TRUE(Parse(Body(out), &responses));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].props.empty()) << out;
    EXPECT_EQ(responses[0].href, "/Login/t");
}

TEST_F(DAVPropfind, DeadPropertiesPlainAndCompressed) {
    const std::string stored =
        "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><Z:author xmlns:Z=\"urn:demo\">Demo &amp; Co</Z:author>"
        "<D:getcontentlanguage>de</D:getcontentlanguage><Z:big xmlns:Z=\"urn:demo\">" + std::string(6000, 'b') +
        "</Z:big></D:prop>";
    std::string record;
    ASSERT_TRUE(MakeCompressedRecord(stored, &record));
    const std::string gzip = record.substr(4);  // the stream alone, as field 8088 keeps it
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        static std::string value;
        static uint16_t kind;
        value = compressed ? gzip : stored;
        kind = compressed ? 122 : 100;  // a long text travels without its count
        auto prepare = [](DAVSession& s) { MLItem::SetFieldData(&s.item, 8088, kind, value.data(), value.size()); };
        Response r = Propfind(kFile, "<D:propfind xmlns:D='DAV:' xmlns:Z='urn:demo'><D:prop><Z:author/><Z:big/>"
                                     "<D:getcontentlanguage/><Z:none/></D:prop></D:propfind>",
                              0x30F, prepare);
        EXPECT_EQ(r.Value("{urn:demo}author"), "Demo & Co");
        EXPECT_EQ(r.Value("{urn:demo}big").size(), 6000u);  // past a 4 KB buffer, whole
        EXPECT_EQ(r.Value("{DAV:}getcontentlanguage"), "de");
        EXPECT_TRUE(r.Has(kMissing, "{urn:demo}none"));
        Response all = Propfind(kFile, "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>", 0x30F, prepare);
        EXPECT_EQ(all.Value("{urn:demo}author"), "Demo & Co");
        EXPECT_EQ(all.Value("{DAV:}getcontentlanguage"), "de");
        Response names = Propfind(kFile, "<propfind xmlns='DAV:'><propname/></propfind>", 0x30F, prepare);
        EXPECT_TRUE(names.Has(kOK, "{urn:demo}author"));
        EXPECT_TRUE(names.Has(kOK, "{urn:demo}big"));
    }
}

TEST_F(DAVPropfind, DeadPropertiesInACountedText) {
    // A short document travels as a counted text: its first byte is its length.
    Response r = Propfind(kFile, "<D:propfind xmlns:D='DAV:' xmlns:Z='urn:demo'><D:prop><Z:author/></D:prop></D:propfind>",
                          0x30F, [](DAVSession& s) {
                              std::string doc = "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"><Z:author "
                                                "xmlns:Z=\"urn:demo\">Demo</Z:author></D:prop>";
                              std::string counted = std::string(1, char(doc.size())) + doc;
                              MLItem::SetFieldData(&s.item, 8088, 0, counted.data(), counted.size());
                          });
    EXPECT_EQ(r.Value("{urn:demo}author"), "Demo");
}

TEST_F(DAVPropfind, UnreadableOrOversizedDeadPropertiesLeaveTheLiveOnes) {
    static std::string value;
    for (const std::string& stored : {std::string("\x1f\x8b garbage"), std::string("<?xml version='1.0'?><p><unclosed>")}) {
        value = stored;
        Response r = Propfind(kFile, "", 0x30F, [](DAVSession& s) {
            MLItem::SetFieldData(&s.item, 8088, 100, value.data(), value.size());
        });
        EXPECT_EQ(r.Value("{DAV:}displayname"), "a.txt");
    }
}

TEST_F(DAVPropfind, NamesAreWrittenAsWellFormedText) {
    const struct {
        std::string name;
        std::string shown;
    } rows[] = {
        {"a<b>&c", "a<b>&c"},
        {"Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
        {"bad\xFF\xFE" "utf", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf"},
        {"ctl\x01\x1F" "x", "ctlx"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string(255, 'n'), std::string(255, 'n')},
    };
    for (const auto& row : rows) {
        static std::string name;
        name = row.name;
        DAVPropfind::Kind k = kFile;
        k.name = name.c_str();
        Response r = Propfind(k, "", 0x30F);
        EXPECT_EQ(r.Value("{DAV:}displayname"), row.shown) << row.name;
    }
}

// A folder listed at Depth 1: the head and the folder's own response at once, each member in its
// own call, the end of the listing closing the document.
class DAVListing : public DAVPropfind {
  protected:
    std::string List(DAVSession& s, std::vector<MLItem>& members, const char* agent = "curl/8",
                     uint16_t folderType = kFolderType) {
        LogIn(s);
        s.objects["|FOLDER"] = {0, folderType, s.item.SubType};
        std::string out = Run(s, opPropfind, "PROPFIND", "/Login/folder/", "", {{"depth", "1"}, {"user-agent", agent}});
        EXPECT_EQ(Status(out), 207) << out;
        EXPECT_EQ(Header(out, "Content-Length"), "<none>");
        // The folder's own response has left before the listing is walked.
        EXPECT_NE(out.find("<a:href>/Login/folder/</a:href>"), std::string::npos) << out;
        EXPECT_EQ(s.curStep, 4);
        for (MLItem& m : members) {
            m.ObjID = 7;
            s.DispatchEvent(12, 0, &m);
            EXPECT_EQ(s.curOp, opPropfind);
        }
        s.curStep = 6;
        s.DispatchEvent(12, 0, nullptr);
        EXPECT_EQ(s.curOp, opDone);
        EXPECT_EQ(s.closes, 1);
        s.FlushOutput();
        return mem->Output();
    }
    static std::string Dechunk(const std::string& out) {
        std::string body = Body(out), plain;
        size_t at = 0;
        while (at < body.size()) {
            size_t eol = body.find("\r\n", at);
            size_t n = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
            if (n == 0) break;
            plain += body.substr(eol + 2, n);
            at = eol + 2 + n + 2;
        }
        return plain;
    }
    static MLItem Member(const char* name, uint16_t type, int32_t index) {
        MLItem m;
        SetName(&m, name);
        m.ObjType = uint8_t(type);
        m.Index = index;
        SetDate(&m, 3800000000u);
        return m;
    }
};

TEST_F(DAVListing, HrefsOfMembersWithSpecialNames) {
    const struct {
        std::string name;
        uint16_t type;
        uint16_t form;
        const char* stored;  // field 1165
        const char* href;
    } rows[] = {
        {"plain.txt", kFileType, 0, nullptr, "/Login/folder/plain.txt"},
        {"a b.txt", kFileType, 0, nullptr, "/Login/folder/a%20b.txt"},
        {"100% & more.txt", kFileType, 0, nullptr, "/Login/folder/100%25%20%26%20more.txt"},
        {"<x>\"q\"", kFileType, 0, nullptr, "/Login/folder/%3Cx%3E%22q%22"},
        {"Gr\xC3\xB6\xC3\x9F" "e", kFileType, 0, nullptr, "/Login/folder/Gr%C3%B6%C3%9Fe"},
        {"bad\xFF", kFileType, 0, nullptr, "/Login/folder/bad%FF"},
        {"a/b?c#d", kFileType, 0, nullptr, "/Login/folder/a%2Fb%3Fc%23d"},
        {"Sub", kFolderType, 0, nullptr, "/Login/folder/Sub/"},
        {"Meeting", kFileType, 161, nullptr, "/Login/folder/Meeting.ics"},
        {"x.y", kFileType, 105, nullptr, "/Login/folder/x.vcf"},
        {"card.VCF", kFileType, 105, nullptr, "/Login/folder/card.VCF"},
        {"Meeting", kFileType, 161, "uid-1@host.ics", "/Login/folder/uid-1@host.ics"},
        // A calendar item whose name already ends in the extension keeps it once.
        {"x.ics", kFileType, 161, nullptr, "/Login/folder/x.ics"},
        {"Plan.ICS", kFileType, 163, nullptr, "/Login/folder/Plan.ICS"},
        {"x.icsy", kFileType, 161, nullptr, "/Login/folder/x.icsy.ics"},
        {std::string(255, 'n'), kFileType, 0, nullptr, nullptr},
    };
    DAVSession s;
    std::vector<MLItem> members;
    for (size_t i = 0; i < std::size(rows); i++) {
        MLItem m = Member(rows[i].name.c_str(), rows[i].type, int32_t(i + 1));
        m.FormID = rows[i].form;
        if (rows[i].stored) {
            std::string p = std::string(1, char(strlen(rows[i].stored))) + rows[i].stored;
            MLItem::SetFieldData(&m, 1165, 0, p.data(), p.size());
        }
        members.push_back(m);
    }
    std::string out = List(s, members);
    std::vector<Response> responses;
    ASSERT_TRUE(Parse(Dechunk(out), &responses)) << out;
    ASSERT_EQ(responses.size(), std::size(rows) + 1);
    EXPECT_EQ(responses[0].href, "/Login/folder/");
    for (size_t i = 0; i < std::size(rows); i++) {
        std::string expected = rows[i].href ? rows[i].href : "/Login/folder/" + std::string(255, 'n');
        EXPECT_EQ(responses[i + 1].href, expected) << rows[i].name;
        EXPECT_TRUE(responses[i + 1].Has(kOK, "{DAV:}displayname")) << rows[i].name;
    }
}

TEST_F(DAVListing, MembersLeftOut) {
    DAVSession s;
    std::vector<MLItem> members = {Member("kept.txt", kFileType, 1), Member("gone.txt", kFileType, 2),
                                   Member("Unapproved", kConferenceType, 3), Member("Group", kFileType, 4)};
    SetStatus(&members[1], 0x10);  // deleted
    members[2].SubType = 21;
    SetStatus(&members[2], 0x02);
    members[3].FormID = 106;
    std::string out = List(s, members, "Mac OS X/10.8.2 (12C54) AddressBook/1167");
    std::vector<Response> responses;
    ASSERT_TRUE(Parse(Dechunk(out), &responses)) << out;
    std::vector<std::string> hrefs;
    for (const auto& r : responses) hrefs.push_back(r.href);
    EXPECT_EQ(hrefs, (std::vector<std::string>{"/Login/folder/", "/Login/folder/kept.txt"}));
}

// A calendar lists its entries and the calendars it holds or links to (a calendar home's team
// calendar); an address book its cards, stored by clients or made in the core server, and not a
// message that is no card. The default folder kinds of the header-match rules hold.
TEST_F(DAVListing, CalendarsListCalendarsAndAddressBooksCards) {
    auto member = [](const char* name, uint16_t type, uint8_t subtype, uint16_t form, int32_t index) {
        MLItem m = Member(name, type, index);
        m.SubType = subtype;
        m.FormID = form;
        return m;
    };
    const uint16_t kMessage = 4, kDocument = 17;
    const struct {
        const char* what;
        uint16_t type;
        uint8_t subtype;
        std::vector<MLItem> members;
        std::vector<std::string> hrefs;
    } cases[] = {
        {"calendar", kConferenceType, 21,
         {member("Standup", kMessage, 0, 161, 1), member("Chores", kMessage, 0, 163, 2),
          member("Team calendar", kConferenceType, 21, 0, 3), member("notes.txt", kFileType, 0, 0, 4)},
         {"/Login/folder/", "/Login/folder/Standup.ics", "/Login/folder/Chores.ics", "/Login/folder/Team%20calendar/"}},
        {"address book", kFolderType, 7,
         {member("Erin Example", kMessage, 0, 105, 1), member("Demo friends", kMessage, 0, 106, 2),
          member("Stored", kDocument, 0, 105, 3), member("Alice Wonder", kMessage, 0, 0, 4),
          member("photo.png", kFileType, 0, 0, 5)},
         {"/Login/folder/", "/Login/folder/Erin%20Example.vcf", "/Login/folder/Demo%20friends",
          "/Login/folder/Stored.vcf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DAVSession s;
        s.item.SubType = c.subtype;
        std::vector<MLItem> members = c.members;
        std::string out = List(s, members, "curl/8", c.type);
        std::vector<Response> responses;
        ASSERT_TRUE(Parse(Dechunk(out), &responses)) << out;
        std::vector<std::string> hrefs;
        for (const auto& r : responses) hrefs.push_back(r.href);
        EXPECT_EQ(hrefs, c.hrefs);
    }
}

TEST_F(DAVListing, NestedAddressBooksOnlyForIOS) {
    for (const char* agent : {"DAVx5/4.3", "iOS/16.0 (20A362) dataaccessd/1.0"}) {
        DAVSession s;
        s.item.SubType = 7;  // the listed folder holds contacts
        s.settings.webDAVObjectFilter |= 0x20000;  // and address books are listed
        std::vector<MLItem> members = {Member("Inner", kFolderType, 1)};
        members[0].SubType = 7;
        std::string out = List(s, members, agent);
        std::vector<Response> responses;
        ASSERT_TRUE(Parse(Dechunk(out), &responses)) << out;
        EXPECT_EQ(responses.size(), strstr(agent, "iOS/") ? 2u : 1u) << agent;
    }
}

// Other events of the connection reach the request too (the list updates another session of the
// user asked for are posted to every session), before its target is open as well: they start no
// answer, and the listing streamed later is the target's, whole.
TEST_F(DAVListing, EventsBeforeTheTargetIsOpenStartNoAnswer) {
    DAVSession s;
    LogIn(s);
    s.objects["|FOLDER"] = {0, kFolderType, 0};
    StartRequest(s, "PROPFIND", "/Login/folder/");
    s.reqHeaders.Set("depth", "1");
    s.curOp = opPropfind;
    for (int32_t event : {13, 15, 13}) s.DispatchEvent(event, 0, nullptr);
    s.FlushOutput();
    EXPECT_EQ(mem->Output(), "");
    EXPECT_EQ(s.curOp, opPropfind);
    s.RunFirstStep();
    EXPECT_EQ(s.curStep, 4);
    // While the listing streams, such an event adds nothing either.
    s.DispatchEvent(13, 0, nullptr);
    MLItem member = Member("a.txt", kFileType, 0);
    member.ObjID = 7;
    s.DispatchEvent(12, 0, &member);
    s.curStep = 6;
    s.DispatchEvent(12, 0, nullptr);
    EXPECT_EQ(s.curOp, opDone);
    s.FlushOutput();
    const std::string out = mem->Output();
    EXPECT_EQ(Status(out), 207) << out;
    std::vector<Response> responses;
    ASSERT_TRUE(Parse(Dechunk(out), &responses));
    ASSERT_EQ(responses.size(), 2u) << out;
    EXPECT_EQ(responses[0].href, "/Login/folder/");
    EXPECT_EQ(responses[1].href, "/Login/folder/a.txt");
}

TEST_F(DAVListing, TheListFilterFollowsTheFolderKinds) {
    DAVSession s;
    s.settings.webDAVObjectFilter = 0x1 | 0x10 | 0x10000 | 0x400000 | 0x1000000;
    s.fViewFilter.ShowFlags = ViewFilter::kDeleted | ViewFilter::kUnreadOnly;
    SetDAVListFilter(s);
    EXPECT_EQ(s.fViewFilter.ShowFlags & (ViewFilter::kKinds | ViewFilter::kHidden),
              ViewFilter::kKinds | ViewFilter::kHidden);
    EXPECT_EQ(s.fViewFilter.ShowFlags & (ViewFilter::kDeleted | ViewFilter::kUnreadOnly), 0);
    EXPECT_EQ(s.fViewFilter.KindMask, 0x4 | 0x40 | 0x100);
    EXPECT_EQ(s.fViewFilter.KindMask2, 0x1 | 0x4);
}

TEST(DAVSyncToken, CountsPresentRowsTheNewestDateAndEveryChange) {
    MLItem rows[3];
    for (int i = 0; i < 3; i++) {
        rows[i].Index = i + 1;
        SetDate(&rows[i], 1000u + uint32_t(i));
    }
    SetStatus(&rows[1], 0x10);
    std::string token = MakeSyncTokenOf(rows, 3);
    ASSERT_EQ(token.rfind(kDAVSyncTokenBase, 0), 0u) << token;
    EXPECT_EQ(token.substr(strlen(kDAVSyncTokenBase), 7), "2-1002-") << token;
    // A change within the same second (the size, the sequence) gives another token; the same rows
    // give the same one.
    EXPECT_EQ(MakeSyncTokenOf(rows, 3), token);
    rows[0].size = 10;
    std::string changed = MakeSyncTokenOf(rows, 3);
    EXPECT_NE(changed, token);
    rows[0].sequence = 2;
    EXPECT_NE(MakeSyncTokenOf(rows, 3), changed);
    // No rows.
    EXPECT_EQ(MakeSyncTokenOf(rows, 0), std::string(kDAVSyncTokenBase) + "0-0-811c9dc5");
}

// What a token compares of a row: a file's change stamp (the core server's, beside the upload
// date its row shows), a removal's date, else the row's date; a change stamp older than the date
// still counts (the date may be a client's own).
TEST(DAVSyncToken, TheChangeDateOfARowIsItsChangeStampOrRemovalDate) {
    struct Case {
        const char* what;
        uint32_t date;
        int64_t stamp;    // field 8140, -1: none
        int64_t removed;  // field 46 with the deleted bit, -1: not removed
        uint32_t want;
    } const kCases[] = {
        {"a plain row", 5000, -1, -1, 5000},
        {"a file renamed after its upload", 5000, 7000, -1, 7000},
        {"a file dated ahead of its last change", 9000, 7000, -1, 7000},
        {"a removed row", 5000, -1, 8000, 8000},
        {"a removed file", 5000, 7000, 8000, 8000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        MLItem row;
        row.Index = 1;
        SetDate(&row, c.date);
        if (c.stamp >= 0) MLItem::SetFieldLong(&row, kDAVChangeStampField, int32_t(c.stamp));
        if (c.removed >= 0) {
            SetStatus(&row, 0x10);
            MLItem::SetFieldLong(&row, 46, int32_t(c.removed));
        }
        EXPECT_EQ(DAVChangeDate(&row), c.want);
        // The token's newest date is that date.
        const std::string token = MakeSyncTokenOf(&row, 1, 0);
        DAVSyncPoint p;
        ASSERT_TRUE(ReadSyncToken(token.c_str(), 0, &p)) << token;
        EXPECT_EQ(p.newest, c.want) << token;
    }
}

// ---- OPTIONS ---------------------------------------------------------------------------------

TEST_F(DAVPropfind, OptionsAnswerAfterTheTargetsKind) {
    const struct {
        const char* path;
        const char* object;  // the core server's path of the target
        uint16_t type;
        uint8_t subtype;
        uint32_t features;
        const char* dav;
        const char* allow;
    } rows[] = {
        {"/Login/cal/", "|CAL", kConferenceType, 21, 0x10D, "1,3,access-control,calendar-access",
         "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,ACL,REPORT"},
        {"/Login/folder/", "|FOLDER", kFolderType, 0, 0x30F, "1,2,3",
         "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK"},
        {"/Login/people/", "|PEOPLE", kFolderType, 7, 0x203, "1,2,3,addressbook",
         "OPTIONS,GET,HEAD,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK"},
        {"/Login/doc", "|DOC", kFileType, 0, 0x03, "1,2,3",
         "OPTIONS,GET,HEAD,PUT,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT,LOCK,UNLOCK"},
        // WebDAV off: DELETE and MOVE answer 400, PUT still stores.
        {"/Login/doc", "|DOC", kFileType, 0, 0, "<none>", "OPTIONS,GET,HEAD,PUT"},
        {"/Login/cgi-bin/x", "|CGI-BIN|X", kFileType, 0, 0x01, "1,3",
         "OPTIONS,GET,HEAD,POST,PUT,DELETE,MOVE,PROPFIND,COPY,PROPPATCH,REPORT"},
    };
    for (const auto& row : rows) {
        DAVSession s;
        LogIn(s);
        s.settings.enableWebDAVFeatures = row.features;
        s.objects[row.object] = {0, row.type, row.subtype};
        std::string out = Run(s, opOptions, "OPTIONS", row.path);
        EXPECT_EQ(Status(out), 200) << row.path << "\n" << out;
        EXPECT_EQ(Header(out, "DAV"), row.dav) << row.path;
        EXPECT_EQ(Header(out, "Allow"), row.allow) << row.path;
        EXPECT_EQ(s.curOp, opDone);
        EXPECT_EQ(s.closes, 1) << row.path;
    }
    // A missing resource: what its folder allows; a missing folder: 404.
    DAVSession m;
    LogIn(m);
    m.objects["|FOLDER"] = {0, kFolderType, 0};
    std::string out = Run(m, opOptions, "OPTIONS", "/Login/folder/new.txt");
    EXPECT_EQ(Status(out), 200) << out;
    EXPECT_EQ(Header(out, "Allow"), "OPTIONS,PUT,MKCOL,LOCK");
    EXPECT_EQ(Header(out, "Public"), "OPTIONS,PUT,DELETE,MOVE,COPY,PROPFIND,PROPPATCH,MKCOL,LOCK,UNLOCK");
    DAVSession n;
    LogIn(n);
    out = Run(n, opOptions, "OPTIONS", "/Login/nothing/new.txt");
    EXPECT_EQ(Status(out), 404) << out;
}

}  // namespace
