// A request's site and language by its Host, the listener's port and "Accept-Language", the
// redirect to the host's own port or scheme, and the URLs built from the matched row.
#include <gtest/gtest.h>

#include <string>

#include "http/http_session.h"
#include "http/http_sites.h"

namespace {

// Site rows for one test; the maps as they were come back after it.
class SiteRows {
  public:
    SiteRows() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
    }
    ~SiteRows() {
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
    }
    static void Add(CHTTPSLEntryMap& map, const char* site, const char* host, uint16_t port, int kind,
                    const char* languages, int32_t loginMode = 0) {
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "%s", site);
        snprintf(r.hostName, sizeof r.hostName, "%s", host);
        r.port = port;
        r.kind = kind;
        snprintf(r.languages, sizeof r.languages, "%s", languages);
        r.accessMode = loginMode;
        ASSERT_EQ(map.AddOrReplace(&r), 0);
    }

  private:
    CHTTPSLEntryMap fSites, fDomains;
};

struct Request {
    explicit Request(const char* host, const char* language = nullptr, const char* path = "/a/b") {
        mem = new CHTTPMemStream("");
        s.stream.reset(mem);
        s.serverVersion = s.clientVersion = 257;
        s.curOp = opGet;
        snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
        s.localPort = 8080;
        if (host) s.reqHeaders.Set("host", host);
        if (language) s.reqHeaders.Set("accept-language", language);
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
        s.pURLParser = std::make_unique<CURLParser>(path);
    }
    CICHTTP s;
    CHTTPMemStream* mem;
};

}  // namespace

TEST(HTTPSiteMatch, HostPortAndLanguage) {
    SiteRows rows;
    // Rows go in front: the last added is the listener's default.
    SiteRows::Add(HTTPSiteMap(), "files", "files.demo.example", 8080, 0, "de", 9);
    SiteRows::Add(HTTPSiteMap(), "demo-tls", "demo.example", 8443, 1, "en");
    SiteRows::Add(HTTPSiteMap(), "demo", "demo.example", 8080, 0, "en, fr, !ja", 2);
    struct Case {
        const char* host;
        const char* language;
        const char* wantSite;
        const char* wantLanguage;
        int32_t want8Bit;
        const char* wantURL;
        int32_t wantLoginMode, wantReadOnly;
    } cases[] = {
        {"demo.example", nullptr, "demo", "en", 0, "http://demo.example/a/b", 2, 0},
        {"Demo.Example.", nullptr, "demo", "en", 0, "http://demo.example/a/b", 2, 0},
        {"DEMO.example.:8080", nullptr, "demo", "en", 0, "http://demo.example:8080/a/b", 2, 0},
        {"files.demo.example:8080", "fr", "files", "de", 0, "http://files.demo.example:8080/a/b", 9, 1},
        {"demo.example", "fr-FR, fr;q=0.9, en;q=0.8", "demo", "fr", 0, "http://demo.example/a/b", 2, 0},
        {"demo.example", "JA", "demo", "ja", 1, "http://demo.example/a/b", 2, 0},
        {"demo.example", "xx, yy", "demo", "en", 0, "http://demo.example/a/b", 2, 0},
        // No row of that name: the listener's default row, and URLs with the row's own name.
        {"unknown.example", nullptr, "demo", "en", 0, "http://demo.example:8080/a/b", 2, 0},
        {"evil.example/x?", nullptr, "demo", "en", 0, "http://demo.example:8080/a/b", 2, 0},
        {"demo.example:notaport", nullptr, "demo", "en", 0, "http://demo.example:8080/a/b", 2, 0},
        {nullptr, nullptr, "demo", "en", 0, "http://demo.example:8080/a/b", 2, 0},
    };
    std::string longHost(300, 'h');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(no Host)");
        Request r(c.host, c.language);
        ASSERT_TRUE(r.s.MatchSiteAndLanguage());
        EXPECT_STREQ(r.s.curServerAlias, c.wantSite);
        EXPECT_STREQ(r.s.curLanguage, c.wantLanguage);
        EXPECT_EQ(r.s.is8BitLanguage, c.want8Bit);
        EXPECT_EQ(r.s.siteLoginMode, c.wantLoginMode);
        EXPECT_EQ(r.s.siteReadOnly, c.wantReadOnly);
        r.s.BuildRequestURL();
        EXPECT_STREQ(r.s.fullHTTPPath, c.wantURL);
        EXPECT_EQ(r.mem->Output(), "");
    }
    Request r(longHost.c_str());
    ASSERT_TRUE(r.s.MatchSiteAndLanguage());
    EXPECT_STREQ(r.s.curServerAlias, "demo");
    EXPECT_STREQ(r.s.curSubPath, "");
    r.s.BuildRequestURL();
    EXPECT_STREQ(r.s.curSubPath, "demo|en|");
}

// A site name as long as a row holds (64 characters) is the request's site whole: it was cut to
// 63, and the site's paths and its logins' site check used the cut name.
TEST(HTTPSiteMatch, TheLongestSiteNameIsKeptWhole) {
    SiteRows rows;
    const std::string name(sizeof HTTPSLEntry::siteName - 1, 's');
    SiteRows::Add(HTTPSiteMap(), name.c_str(), "demo.example", 8080, 0, "en");
    Request r("demo.example");
    ASSERT_TRUE(r.s.MatchSiteAndLanguage());
    EXPECT_EQ(std::string(r.s.curServerAlias), name);
    r.s.BuildRequestURL();
    EXPECT_EQ(std::string(r.s.curSubPath), name + "|en|");
}

TEST(HTTPSiteMatch, AHostServedOnlyElsewhereIsRedirected) {
    SiteRows rows;
    SiteRows::Add(HTTPSiteMap(), "demo", "demo.example", 8080, 0, "en");
    SiteRows::Add(HTTPSiteMap(), "vault", "vault.example", 8443, 1, "en");
    SiteRows::Add(HTTPDomainMap(), "mail", "mail.example", 443, 1, "en");
    struct Case {
        const char* host;
        const char* path;
        const char* wantLocation;
    } cases[] = {
        {"Vault.Example.", "/x/y?q=1", "https://vault.example:8443/x/y?q=1"},
        {"mail.example:8080", "/in", "https://mail.example/in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Request r(c.host, nullptr, c.path);
        std::string path = c.path;
        snprintf(r.s.curHTTPPath, sizeof r.s.curHTTPPath, "%s", path.substr(0, path.find('?')).c_str());
        EXPECT_FALSE(r.s.MatchSiteAndLanguage());
        EXPECT_EQ(r.s.curOp, opDone);
        EXPECT_EQ(r.s.statusCode, 301);
        EXPECT_EQ(r.s.siteLoginMode, 1);
        const std::string& out = r.mem->Output();
        EXPECT_EQ(out.substr(0, out.find("\r\n")), "HTTP/1.1 301 Moved Permanently");
        EXPECT_NE(out.find(std::string("\r\nLocation: ") + c.wantLocation + "\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\r\nContent-Length: 0\r\n"), std::string::npos) << out;
    }
}

TEST(HTTPSiteMatch, AListenersOwnSiteIsItsDefault) {
    SiteRows rows;
    // demo.example on port 80, named by a domain and by the address 127.0.0.1; on 8080 a site
    // whose only host is in its address field (kept with its port, so no Host header names it)
    // and which has no domain rows.
    SiteRows::Add(HTTPDomainMap(), "demo", "demo.example", 80, 0, "en");
    SiteRows::Add(HTTPSiteMap(), "demo", "127.0.0.1", 80, 0, "en");
    SiteRows::Add(HTTPSiteMap(), "extra", "extra.example:8080", 8080, 0, "de");
    SiteRows::Add(HTTPSiteMap(), "v6", "[fd00::1]:8081", 8081, 0, "de");
    struct Case {
        const char* host;
        const char* localAddress;
        uint16_t localPort;
        const char* wantSite;
        const char* wantURL;
    } cases[] = {
        {"extra.example", "127.0.0.1", 8080, "extra", "http://extra.example:8080/a/b"},
        {"extra.example:8080", "10.1.2.3", 8080, "extra", "http://extra.example:8080/a/b"},
        {nullptr, "127.0.0.1", 8080, "extra", "http://extra.example:8080/a/b"},
        {"unknown.example", "127.0.0.1", 8080, "extra", "http://extra.example:8080/a/b"},
        {"unknown.example", "10.1.2.3", 8080, "extra", "http://extra.example:8080/a/b"},
        {nullptr, "fd00::1", 8081, "v6", "http://[fd00::1]:8081/a/b"},
        // The address that names a site on this port, and a host of another site: theirs.
        {nullptr, "127.0.0.1", 80, "demo", "http://127.0.0.1/a/b"},
        {"demo.example", "127.0.0.1", 8080, "demo", "http://demo.example/a/b"},
        // A listener without rows of its own falls back to the rows of other ports.
        {"unknown.example", "127.0.0.1", 9090, "demo", "http://127.0.0.1:9090/a/b"},
        {"unknown.example", "10.1.2.3", 9090, "demo", "http://demo.example:9090/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host ? c.host : "(no Host)") + " on " + c.localAddress + ":" +
                     std::to_string(c.localPort));
        Request r(c.host);
        snprintf(r.s.localAddress, sizeof r.s.localAddress, "%s", c.localAddress);
        r.s.localPort = c.localPort;
        ASSERT_TRUE(r.s.MatchSiteAndLanguage());
        EXPECT_STREQ(r.s.curServerAlias, c.wantSite);
        r.s.BuildRequestURL();
        EXPECT_STREQ(r.s.fullHTTPPath, c.wantURL);
        EXPECT_EQ(r.mem->Output(), "");
    }
}

TEST(HTTPSiteMatch, WithoutRowsNothingIsChosen) {
    SiteRows rows;
    Request r("Demo.Example:8080", "fr");
    snprintf(r.s.curServerAlias, sizeof r.s.curServerAlias, "stale");
    ASSERT_TRUE(r.s.MatchSiteAndLanguage());
    EXPECT_STREQ(r.s.curServerAlias, "");
    EXPECT_STREQ(r.s.curLanguage, "");
    r.s.BuildRequestURL();
    EXPECT_STREQ(r.s.fullHTTPPath, "http://demo.example:8080/a/b");
    // A Host that is no plain name is not repeated: the server's own name is used.
    Request bad("evil.example\">x");
    snprintf(bad.s.serverHostName, sizeof bad.s.serverHostName, "gw.example");
    ASSERT_TRUE(bad.s.MatchSiteAndLanguage());
    bad.s.BuildRequestURL();
    EXPECT_STREQ(bad.s.fullHTTPPath, "http://gw.example/a/b");
}

TEST(HTTPSiteMatch, TheContentSiteSettingNamesARow) {
    SiteRows rows;
    SiteRows::Add(HTTPSiteMap(), "files", "files.demo.example", 8080, 0, "en", 3);
    SiteRows::Add(HTTPSiteMap(), "files", "files.demo.example", 8443, 1, "en", 5);
    SiteRows::Add(HTTPSiteMap(), "web", "demo.example", 80, 0, "en", 0);
    SiteRows::Add(HTTPDomainMap(), "cdn", "cdn.demo.example", 443, 1, "en", 7);
    struct Case {
        const char* setting;
        const char* url;  // "" when none
        int32_t loginMode;
        uint16_t port;
        bool secure;
    } cases[] = {
        {"", "", 0, 0, false},
        {"files.demo.example:8080", "http://files.demo.example:8080", 3, 8080, false},
        {"files.demo.example:8443", "https://files.demo.example:8443", 5, 8443, true},
        {"https://files.demo.example", "https://files.demo.example:8443", 5, 8443, true},
        {"HTTPS://Files.Demo.Example.:8443/", "https://files.demo.example:8443", 5, 8443, true},
        {"http://demo.example", "http://demo.example", 0, 80, false},   // the default port is not written
        {"https://demo.example", "", 0, 0, false},                      // no secure row for it
        {"cdn.demo.example", "https://cdn.demo.example", 7, 443, true},  // the domain map first
        {"nowhere.example", "", 0, 0, false},
        {"files.demo.example:http", "", 0, 0, false},
        {"files.demo.example:99999", "", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Request r("demo.example");
        snprintf(r.s.settings.contentSite, sizeof r.s.settings.contentSite, "%s", c.setting);
        char out[256] = "junk";
        int32_t login = -1, publish = -1;
        uint16_t port = 0;
        bool secure = false;
        size_t n = r.s.GetSiteEntryURL(out, sizeof out, &login, &publish, &port, &secure);
        EXPECT_STREQ(out, c.url);
        EXPECT_EQ(n, strlen(c.url));
        if (!*c.url) continue;
        EXPECT_EQ(login, c.loginMode);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(secure, c.secure);
    }
    // A buffer too small for the URL gets nothing, not a cut URL.
    Request r("demo.example");
    snprintf(r.s.settings.contentSite, sizeof r.s.settings.contentSite, "files.demo.example:8080");
    char small[10];
    EXPECT_EQ(r.s.GetSiteEntryURL(small, sizeof small, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_STREQ(small, "");
}
