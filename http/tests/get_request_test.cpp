// The start of a GET: the path brought into the URL space, suffixes and "Action", typed paths,
// "__Create" and the public-search limit; URL commands chosen by name; the page per object kind
// and the page of a leaf object's header.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/get_request.h"
#include "http/object_cache.h"
#include "http/http_sites.h"
#include "session_fixture.h"
#include "zp/zp_texthash.h"

namespace {

struct PathCase {
    const char* path;
    const char* query;  // null: none
    int32_t isUserLogin;
    const char* plugin;
    int32_t op;
    // Expected.
    const char* curHTTPPath;
    int32_t curOp;
    int32_t userLoginAfter;
    bool imagePath, inBandImage;
    const char* action;
};

TEST(GetStart, PathNormalisationTable) {
    const PathCase cases[] = {
        {"/Login/docs/a.txt", nullptr, 1, "", opGet, "/docs/a.txt", opGet, 1, false, false, ""},
        {"/docs/a.txt", nullptr, 1, "", opGet, "/__WWW/docs/a.txt", opGet, 2, false, false, ""},
        {"/~carol/a.txt", nullptr, 1, "", opGet, "/~carol/a.txt", opGet, 3, false, false, ""},
        {"/docs/a.txt", nullptr, 0, "", opGet, "/docs/a.txt", opGet, 0, false, false, ""},
        {"/.templates/x.css", nullptr, 0, "cal", opGet, "/Plugins/cal/x.css", opGet, 0, false, false, ""},
        {"/.TEMPLATES/x.css", nullptr, 0, "", opGet, "/.TEMPLATES/x.css", opGet, 0, false, false, ""},
        {"/folder/msg^H", nullptr, 0, "", opGet, "/folder/msg/__History", opGet, 0, false, false, ""},
        {"/folder/msg", "Action=history", 0, "", opGet, "/folder/msg/__History", opGet, 0, false, false, ""},
        {"/folder/^H", nullptr, 0, "", opGet, "/folder/^H", opGet, 0, false, false, ""},  // too short
        {"/folder/pic^p", nullptr, 0, "", opGet, "/folder/pic", opSendPicture, 0, false, true, "Picture"},
        {"/folder/doc", "Action=BlobFld1", 0, "", opGet, "/folder/doc", opSendPicture, 0, false, true, "BlobFld1"},
        {"/folder", "Action=RunRule", 0, "", opGet, "/folder", opRunRule, 0, false, false, ""},
        {"/Images/logo.gif", nullptr, 0, "", opGet, "/Images/logo.gif", opGet, 0, true, false, ""},
        {"/docs/a.txt", nullptr, 1, "", opGet, "/__WWW/docs/a.txt", opGet, 2, false, false, ""},
        {"/Images/logo.gif", nullptr, 1, "", opGet, "/__WWW/Images/logo.gif", opGet, 2, true, false, ""},
        {"/folder/__Create", "what=folder", 1, "", opGet, "/__WWW/folder", opCreate, 2, false, false, ""},
        {"/folder/Create", "what=folder", 0, "", opGet, "/folder", opCreate, 0, false, false, ""},
        {"/folder/__Create", nullptr, 0, "", opGet, "/folder/__Create", opGet, 0, false, false, ""},
    };
    for (const PathCase& c : cases) {
        httptest::MemSession m;
        m.Path(c.path);
        m.s.settings.urlSpaceVersion = 1;
        if (c.query) {
            m.s.pURLArgs = std::make_unique<CURLArgList>();
            m.s.pURLArgs->Parse(c.query, 65001);
        }
        m.s.isUserLogin = c.isUserLogin;
        snprintf(m.s.settings.plugin, sizeof m.s.settings.plugin, "%s", c.plugin);
        m.s.curOp = c.op;
        SCOPED_TRACE(std::string(c.path) + "?" + (c.query ? c.query : ""));
        HTTPGetStart st = HTTPStartGetPath(m.s);
        EXPECT_FALSE(st.answered);
        EXPECT_STREQ(m.s.curHTTPPath, c.curHTTPPath);
        EXPECT_EQ(m.s.curOp, c.curOp);
        EXPECT_EQ(m.s.isUserLogin, c.userLoginAfter);
        EXPECT_EQ(st.imagePath, c.imagePath);
        EXPECT_EQ(st.inBandImage, c.inBandImage);
        EXPECT_STREQ(st.action, c.action);
        EXPECT_TRUE(m.Out().empty());
    }
}

// Segments that look like climbing, or that hold an encoded "/", stay names of their own in the
// server path: the core server looks them up by name inside the site's folder.
TEST(GetStart, ClimbingSegmentsStayNames) {
    struct Case {
        const char* path;
        std::vector<std::string> segments;
    } cases[] = {
        {"/a/../b", {"/1:12", "WWW", "DEMO.EXAMPLE", "EN", "A", "..", "B"}},
        {"/a/%2e%2e/b", {"/1:12", "WWW", "DEMO.EXAMPLE", "EN", "A", "..", "B"}},
        {"/a%2fb/c", {"/1:12", "WWW", "DEMO.EXAMPLE", "EN", "A/B", "C"}},
        {"/%2e%2e/%2e%2e/x", {"/1:12", "WWW", "DEMO.EXAMPLE", "EN", "..", "..", "X"}},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        m.Path(c.path);
        snprintf(m.s.curServerAlias, sizeof m.s.curServerAlias, "demo.example");
        snprintf(m.s.curLanguage, sizeof m.s.curLanguage, "en");
        EXPECT_FALSE(HTTPStartGetPath(m.s).answered);
        std::vector<std::string> got;
        for (size_t at = 0; at < sizeof m.s.serverPath && m.s.serverPath[at]; at += m.s.serverPath[at] + 2u)
            got.emplace_back(reinterpret_cast<const char*>(m.s.serverPath + at + 1), m.s.serverPath[at]);
        EXPECT_EQ(got, c.segments) << c.path;
    }
}

TEST(GetStart, PathOfTwoHundredSegmentsStaysInItsBuffers) {
    std::string path;
    for (int i = 0; i < 200; i++) path += "/s" + std::to_string(i);
    httptest::MemSession m;
    m.Path(path.c_str());
    HTTPGetStart st = HTTPStartGetPath(m.s);
    EXPECT_FALSE(st.answered);
    EXPECT_LT(strlen(m.s.curHTTPPath), sizeof m.s.curHTTPPath);
    // The server path holds whole counted segments and ends in a zero length.
    size_t at = 0;
    while (at < sizeof m.s.serverPath && m.s.serverPath[at]) at += m.s.serverPath[at] + 2u;
    EXPECT_LT(at, sizeof m.s.serverPath);
}

TEST(GetStart, TypedPathsNeedAnAdministrator) {
    for (int type : {3, 4, 8, 12, 13, 18, 27, 30, 31}) {
        httptest::MemSession m;
        m.Path(("/%2F1:" + std::to_string(type) + "/x").c_str());
        HTTPGetStart st = HTTPStartGetPath(m.s);
        EXPECT_TRUE(st.answered) << type;
        EXPECT_EQ(m.Out().compare(0, 12, "HTTP/1.1 403"), 0) << type << m.Out();
        EXPECT_EQ(m.s.curOp, opDone);
    }
    for (int type : {1, 2, 14, 15, 17}) {
        httptest::MemSession m;
        m.Path(("/%2F1:" + std::to_string(type) + "/x").c_str());
        HTTPGetStart st = HTTPStartGetPath(m.s);
        EXPECT_FALSE(st.answered) << type;
        EXPECT_TRUE(m.Out().empty());
    }
}

TEST(GetStart, PublicSearchLimit) {
    int32_t before = HTTPMaxPublicSearches();
    HTTPSetMaxPublicSearches(2);
    {
        httptest::MemSession a, b, c;
        for (auto* m : {&a, &b}) {
            m->Path("/folder");
            m->s.curOp = opContainerSearch;
            EXPECT_FALSE(HTTPStartGetPath(m->s).answered);
        }
        EXPECT_EQ(HTTPPublicSearchCount(), 2);
        // A second search on the same connection does not count twice.
        a.s.curOp = opContainerSearch;
        EXPECT_FALSE(HTTPStartGetPath(a.s).answered);
        EXPECT_EQ(HTTPPublicSearchCount(), 2);
        c.Path("/folder");
        c.s.curOp = opContainerSearch;
        EXPECT_TRUE(HTTPStartGetPath(c.s).answered);
        EXPECT_EQ(c.Out().compare(0, 12, "HTTP/1.1 503"), 0) << c.Out();
        // A search under a user's login is not limited.
        httptest::MemSession u;
        u.Path("/folder");
        u.s.isUserLogin = 1;
        u.s.curOp = opContainerSearch;
        EXPECT_FALSE(HTTPStartGetPath(u.s).answered);
        // The end of a request frees its place.
        a.s.Reset();
        EXPECT_EQ(HTTPPublicSearchCount(), 1);
    }
    EXPECT_EQ(HTTPPublicSearchCount(), 0);  // the sessions' ends free theirs
    HTTPSetMaxPublicSearches(before);
}

// Public searches counted while no connection is open leaked from requests that ended without
// freeing theirs: the public channel's logout and the cache's idle check set the count back, so
// the limit does not turn public searches away for good.
TEST(GetStart, ALeakedPublicSearchCountGoesBackToZero) {
    int32_t before = HTTPMaxPublicSearches();
    HTTPSetMaxPublicSearches(2);
    ASSERT_EQ(HTTPActiveConnections(), 0);
    for (bool byMaintenance : {false, true}) {
        SCOPED_TRACE(byMaintenance ? "the cache's idle check" : "the check itself");
        HTTPCountPublicSearch(2);
        ASSERT_EQ(HTTPPublicSearchCount(), 2);
        {
            httptest::MemSession m;
            m.Path("/folder");
            m.s.curOp = opContainerSearch;
            EXPECT_TRUE(HTTPStartGetPath(m.s).answered);  // at the limit: turned away
            EXPECT_EQ(m.Out().compare(0, 12, "HTTP/1.1 503"), 0) << m.Out();
        }
        if (byMaintenance) EXPECT_TRUE(HTTPCacheMaintenance());
        else HTTPCheckPublicSearchCount();
        EXPECT_EQ(HTTPPublicSearchCount(), 0);
        httptest::MemSession m;
        m.Path("/folder");
        m.s.curOp = opContainerSearch;
        EXPECT_FALSE(HTTPStartGetPath(m.s).answered);
        EXPECT_EQ(HTTPPublicSearchCount(), 1);
    }
    EXPECT_EQ(HTTPPublicSearchCount(), 0);
    HTTPSetMaxPublicSearches(before);
}

TEST(GetStart, URLCommandsByName) {
    struct Case {
        const char* name;
        HTTPURLCommandKind kind;
        int32_t navigation;
    } cases[] = {
        {"next", HTTPURLCommandKind::kNavigate, 1},
        {"Next", HTTPURLCommandKind::kNavigate, 1},
        {"PrevInThread", HTTPURLCommandKind::kNavigate, 6},
        {"subscribe", HTTPURLCommandKind::kSubscribe, 0},
        {"View", HTTPURLCommandKind::kView, 0},
        {"AcceptChat", HTTPURLCommandKind::kAcceptChat, 0},
        {"IgnoreChat", HTTPURLCommandKind::kIgnoreChat, 0},
        {"Delete", HTTPURLCommandKind::kIndexOperation, 0},
        {"send", HTTPURLCommandKind::kIndexOperation, 0},
        {"NewLocation", HTTPURLCommandKind::kIndexOperation, 0},
        // Names that share the hash of DELETE and of SEND carry out nothing.
        {"DELG55", HTTPURLCommandKind::kNone, 0},
        {"RUND", HTTPURLCommandKind::kNone, 0},
        {"FormID", HTTPURLCommandKind::kNone, 0},
        {"", HTTPURLCommandKind::kNone, 0},
    };
    for (const Case& c : cases) {
        HTTPURLCommand cmd = HTTPURLCommandOf(c.name);
        EXPECT_EQ(int(cmd.kind), int(c.kind)) << c.name;
        EXPECT_EQ(cmd.navigation, c.navigation) << c.name;
    }
    EXPECT_EQ(HashStr("DELG55"), HashStr("DELETE"));
    EXPECT_EQ(HashStr("RUND"), HashStr("SEND"));
    EXPECT_EQ(HTTPURLCommandOf("delete").code, HashStr("DELETE"));
    EXPECT_EQ(HTTPURLCommandOf(nullptr).kind, HTTPURLCommandKind::kNone);

    int32_t form = 0;
    EXPECT_TRUE(HTTPViewFormID("Week", &form));
    EXPECT_EQ(form, 159);
    EXPECT_TRUE(HTTPViewFormID("list", &form));
    EXPECT_EQ(form, -1);
    form = 7;
    EXPECT_FALSE(HTTPViewFormID("year", &form));
    EXPECT_EQ(form, 7);
}

TEST(GetStart, PagePerObjectKind) {
    using P = HTTPGetPage;
    struct Case {
        int32_t op;
        uint16_t type;
        uint8_t subtype;
        bool slash, noRedirect;
        P page;
    } cases[] = {
        {opTouch, 2, 0, false, false, P::kTouchImage},
        {opTouch, 22, 0, false, false, P::kTouchImage},
        {opGet, 13, 0, false, false, P::kHistory},
        {opGet, 16, 0, true, false, P::kSessionMonitor},
        {opGet, 9, 0, true, false, P::kUserList},
        {opCreate, 2, 0, false, false, P::kCreate},
        {opSendPicture, 2, 0, true, false, P::kPicture},
        {opRunRule, 1, 0, true, false, P::kRuleRun},
        {opContainerSearch, 2, 0, false, false, P::kSearchForm},
        {opGet, 2, 56, true, false, P::kChatRedirect},
        {opGet, 2, 0, true, false, P::kFolderPage},
        {opGet, 1, 21, true, false, P::kFolderPage},
        {opGet, 2, 0, false, true, P::kFolderPage},
        {opGet, 2, 0, false, false, P::kSlashRedirect},
        {opGet, 24, 0, false, false, P::kSlashRedirect},
        {opGet, 6, 0, false, false, P::kLeaf},
        {opGet, 22, 0, true, false, P::kLeaf},
        {opSendPicture, 22, 0, false, false, P::kLeaf},
        {opRunRule, 22, 0, false, false, P::kNoPage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(int(HTTPChooseGetPage(c.op, c.type, c.subtype, c.slash, c.noRedirect)), int(c.page))
            << c.op << " " << c.type << "/" << int(c.subtype);
}

TEST(GetStart, LeafPageByHeader) {
    using L = HTTPLeafPage;
    struct Case {
        uint16_t type;
        bool sysID;
        uint16_t formID;
        const char* mime;
        const char* overrideType;
        L page;
    } cases[] = {
        {6, true, 0, nullptr, nullptr, L::kFile},          // a file, whatever its type
        {5, false, 0, "image/png", nullptr, L::kFile},
        {22, false, 0, nullptr, nullptr, L::kFile},        // a plain document
        {22, true, 0, "text/html", nullptr, L::kFile},     // a document with a text type
        {22, true, 0, "application/pdf", nullptr, L::kForm},
        {22, true, 0, "application/pdf", "text/plain", L::kFile},
        {22, true, 0, nullptr, nullptr, L::kForm},         // no type found
        {22, false, 20503, "text/html", nullptr, L::kForm},  // the special document
        {17, true, 105, "text/vcard", nullptr, L::kForm},  // a contact stored as a document
        {17, true, 161, "text/calendar", nullptr, L::kForm},
        {17, true, 0, "text/vcard", nullptr, L::kFile},   // a document of that name only
        {4, true, 0, "text/plain", nullptr, L::kForm},     // a message
        {31, true, 0, nullptr, nullptr, L::kForm},         // stationery
        {11, false, 0, nullptr, nullptr, L::kForm},        // an access list
        {14, false, 0, nullptr, nullptr, L::kForm},        // a chat (a community opens as one)
        {15, false, 0, nullptr, nullptr, L::kForm},        // a chat invitation
        {7, false, 0, nullptr, nullptr, L::kNoPage},       // nothing shows this kind
        {37, false, 0, "text/html", nullptr, L::kNoPage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(int(HTTPChooseLeafPage(c.type, c.sysID, c.formID, c.mime, c.overrideType)), int(c.page))
            << c.type << " " << (c.mime ? c.mime : "-");
}

// A message's attachment never acts as a page of the site: every one is sent nosniff and in a
// sandbox, and whatever the browser would run or render as a document goes as a download whose
// name cannot end the header or add a parameter.
TEST(GetStart, AttachmentHeadersKeepMailOutOfTheSitesPages) {
    struct Case {
        const char* type;
        const char* name;
        const char* disposition;  // null: none
    } cases[] = {
        {"text/html", "newsletter.html", "attachment; filename*=UTF-8''newsletter.html"},
        {"TEXT/HTML; charset=utf-8", "a.htm", "attachment; filename*=UTF-8''a.htm"},
        {"image/svg+xml", "logo.svg", "attachment; filename*=UTF-8''logo.svg"},
        {"application/xhtml+xml", "x.xhtml", "attachment; filename*=UTF-8''x.xhtml"},
        {"application/rss+xml", "feed.rss", "attachment; filename*=UTF-8''feed.rss"},
        {"text/xml", "d.xml", "attachment; filename*=UTF-8''d.xml"},
        {"application/javascript", "s.js", "attachment; filename*=UTF-8''s.js"},
        {"application/pdf", "r.pdf", "attachment; filename*=UTF-8''r.pdf"},
        // A name made to end the header or add a parameter stays one escaped value.
        {"text/html", "a\"; filename=evil.exe\r\nSet-Cookie: x=1",
         "attachment; filename*=UTF-8''a%22%3B%20filename%3Devil.exe%0D%0ASet-Cookie%3A%20x%3D1"},
        {"text/html", "r\xC3\xA9sum\xC3\xA9.html", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.html"},
        {"text/html", "", "attachment"},
        // What only shows (a picture, plain text, bytes) stays inline, still nosniff and sandboxed.
        {"image/png", "logo.png", nullptr},
        {"text/plain", "notes.txt", nullptr},
        {"application/octet-stream", "report.bin", nullptr},
        {"", "x", nullptr},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> got;
        for (const auto& [field, value] : HTTPAttachmentHeaders(c.type, c.name).lines) {
            EXPECT_EQ(got.count(field), 0u) << field;
            got[field] = value;
        }
        EXPECT_EQ(got["X-Content-Type-Options"], "nosniff") << c.type;
        EXPECT_EQ(got["Content-Security-Policy"], "sandbox") << c.type;
        if (c.disposition) EXPECT_EQ(got["Content-Disposition"], c.disposition) << c.type << " " << c.name;
        else EXPECT_EQ(got.count("Content-Disposition"), 0u) << c.type;
        EXPECT_EQ(HTTPActiveContentType(c.type), c.disposition != nullptr) << c.type;
    }
}

TEST(GetStart, TouchImageIsAGif) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHTTPTouchImage), 6), "GIF89a");
    EXPECT_EQ(kHTTPTouchImage[48], 0x3B);
}

}  // namespace
