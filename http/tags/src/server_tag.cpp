// SERVER: facts of the core server and of the web site the request came to, by keyword.
#include "http/tags/tag_facts.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "charset/charset.h"
#include "gwlink/gw_link.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

using tagwords::Begins;
using tagwords::FirstKeyword;
using tagwords::Is;
using tagwords::Printed;

constexpr const char* kWhat = "X-MG-SERVER";
constexpr size_t kLoginNameAt = 46;

// The login record: the connection's own, else the gateway's while its link is logged in.
const uint8_t* LoginRecord(CICHTTP& s, bool* own) {
    const uint8_t* r = s.CoreLoginInfo();
    *own = r != nullptr;
    if (!r && GWLinkLoggedIn()) r = GetServerLoginRecord();
    return r;
}

const char* Encoded(CICHTTP& s, const std::string& text, uint16_t codePage) {
    std::string out;
    AppendHTMLEncoded(&out, FieldTextToPage(text, codePage, TagPageCodePage(s)), false);
    return TagPutText(s, out, kWhat);
}

const char* ServerName(CICHTTP& s) {
    bool own = false;
    const uint8_t* r = LoginRecord(s, &own);
    std::string name;
    if (r) name.assign(reinterpret_cast<const char*>(r + kLoginNameAt + 1), std::min<size_t>(r[kLoginNameAt], 63));
    else name = HTTPCoreServerName().substr(0, 64);
    return Encoded(s, name.substr(0, name.find('\0')), s.CoreServerCodePage());
}

const char* Version(CICHTTP& s, const char* v) {
    if (Is(v, "IS")) return Printed(s, "%s", kServerVersionText);
    if (Is(v, "ISBUILD")) return Printed(s, "%d", int(kServerBuildNumber));
    if (Is(v, "Login")) {
        CICMGConnObject* conn = s.IsConnValid() ? s.Connection() : nullptr;
        return Printed(s, "%d", int(conn ? int16_t(conn->fClientKind) : 0));
    }
    bool own = false;
    const uint8_t* r = LoginRecord(s, &own);
    size_t at = Is(v, "Link") ? 20 : 22;
    return Printed(s, "%u", r ? unsigned(int32_t(int16_t(ZPLoad16(r + at)))) : 0u);
}

const char* Counter(CICHTTP& s, int16_t field, const char* name) {
    const char* out = Printed(s, "%d", int(s.GetSysProfileNumber(field)));
    ModuleLog(kLogHTTPScript, 4, "GetServerData:  %s = %s", name, out);
    return out;
}

// The values of one site: the request's own, or a related site's.
struct Site {
    int32_t auth = 1, publish = 1;
    uint16_t port = 0;
    bool secure = false, found = true;
    std::string url;
};

Site RelatedSite(CICHTTP& s, bool wantSecure) {
    Site site;
    char url[kTagResultSize] = {};
    site.found = s.GetSiteSchemeURL(url, sizeof url, &site.auth, &site.publish, &site.port, wantSecure, &site.secure);
    if (site.found) site.url = url;
    else site.auth = 1, site.publish = 1, site.port = 0, site.secure = false;
    return site;
}

// The host of a site setting ("https://host:port", "host:port", "host").
std::string SettingHost(const char* setting) {
    std::string v = setting;
    size_t scheme = v.find("://");
    if (scheme != std::string::npos) v = v.substr(scheme + 3);
    size_t colon = v.rfind(':');
    if (colon != std::string::npos && v.find(']') == std::string::npos) v.resize(colon);
    return v;
}

const char* SiteFact(CICHTTP& s, const Site& site, const char* sub) {
    if (!sub) return TagResult(s);
    const int32_t a = site.auth, w = site.publish;
    if (Is(sub, "Exists")) return Printed(s, "%d", site.found ? 1 : 0);
    if (Begins(sub, "AllowsLogin")) {
        const char* rest = sub + 11;
        bool yes;
        if (Is(rest, ".PrivateSite")) yes = a == 0 || a == 2 || a == 4 || a == 6 || a == 7 || (a >= 9 && a <= 11);
        else if (Is(rest, ".Desktop")) yes = a == 0 || a == 2 || a == 3 || a == 5 || a == 7 || a == 8 || a == 11 || a == 12;
        else yes = a != 1;
        return Printed(s, "%d", yes ? 1 : 0);
    }
    if (Is(sub, "AllowsPublicWebPublishing")) return Printed(s, "%d", w == 0 ? 1 : 0);
    if (Is(sub, "AllowsPrivateWebPublishing")) return Printed(s, "%d", w != 1 ? 1 : 0);
    if (Is(sub, "Port")) return Printed(s, "%u", unsigned(site.port));
    if (Is(sub, "Secure")) return Printed(s, "%d", site.secure ? 1 : 0);
    if (Is(sub, "Request")) {
        if (!site.found) return TagResult(s);
        return Encoded(s, site.url.substr(0, kTagResultSize - 1), kCPUTF8);
    }
    return TagResult(s);
}

const char* SiteQuery(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const std::string& k) {
    Site site;
    site.auth = s.siteLoginMode;
    site.publish = s.sitePublishMode;
    site.port = s.localPort;
    site.secure = s.isSecure != 0;
    const char* selector = nullptr;
    for (const char* name : {"NonSecure", "Secure", "Public", "Content"})
        if (Begins(k.c_str(), name)) {
            selector = name;
            break;
        }
    if (!selector) return SiteFact(s, site, k.c_str());
    bool secure = s.isSecure != 0;
    bool shared = s.settings.disableNonSecureSharedContent != 0;
    if (Is(selector, "Secure")) {
        site = RelatedSite(s, true);
    } else if (Is(selector, "NonSecure")) {
        site = RelatedSite(s, secure && !shared && IsMSIE10OrLater(s));
    } else if (Is(selector, "Public")) {
        if (secure && shared) site = RelatedSite(s, false);
        else site.found = false;
    } else {
        std::string content = SettingHost(s.settings.contentSite);
        char url[kTagResultSize] = {};
        Site c = site;
        if (!content.empty() && strcasecmp(content.c_str(), s.requestHost) != 0 &&
            s.GetSiteEntryURL(url, sizeof url, &c.auth, &c.publish, &c.port, &c.secure) > 0) {
            site = c;
            site.url = url;
        } else {
            site.found = false;
        }
    }
    std::string sub;
    const char* rest = k.c_str() + strlen(selector);
    if (*rest == '.') {
        sub = rest + 1;
    } else {
        const char* next = GetTagArg(s, r, cursor, nullptr);
        if (!next) return TagResult(s);
        sub = next;
    }
    return SiteFact(s, site, sub.c_str());
}

}  // namespace

const char* RunServerTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    std::string k;
    const char* answer = nullptr;
    if (!FirstKeyword(s, r, cursor, "SERVER", &k, &answer)) return answer;
    const char* kw = k.c_str();
    bool own = false;
    if (Is(kw, "AllowsUnAuthDirectory")) return Printed(s, "%d", s.directoryLogin >= 1 ? 1 : 0);
    if (Is(kw, "AllowsUnAuthWhosOnline")) return Printed(s, "%d", s.directoryLogin >= 2 ? 1 : 0);
    if (Is(kw, "Name")) return ServerName(s);
    if (Is(kw, "TimeZone")) {
        uint32_t zone = uint32_t(s.GetSysProfileNumber(7008));
        if (zone == 0 && !s.CoreLoginInfo()) zone = GWServerTimeZone();
        return Printed(s, "%u", unsigned(zone));
    }
    if (Is(kw, "Charset")) {
        const char* name = CPToCharsetName(GetInternetCodePage(s.CoreServerCodePage()));
        return Printed(s, "%s", name ? name : "");
    }
    if (Is(kw, "Version")) {
        const char* v = GetTagArg(s, r, cursor, nullptr);
        return Version(s, v ? v : "Server");
    }
    if (Is(kw, "AllowAutoReg")) {
        const uint8_t* rec = LoginRecord(s, &own);
        return Printed(s, "%d", rec ? int(int16_t(ZPLoad16(rec + 18))) : -1);
    }
    // The configuration keeps no directory-service login switch: such logins are off.
    if (Is(kw, "UseDSLogin")) return Printed(s, "%d", 0);
    if (Is(kw, "SiteID")) {
        uint32_t id = CacheLocalServerID(s);
        const char* f = GetTagArg(s, r, cursor, nullptr);
        return Printed(s, Is(f, "HEX") ? "%X" : "%u", unsigned(id));
    }
    if (Is(kw, "Secure")) return Printed(s, "%d", s.isSecure ? 1 : 0);
    if (Is(kw, "RequiresVKeys")) return Printed(s, "%d", s.settings.requireValidationKeys ? 1 : 0);
    if (Is(kw, "ReadOnlySite")) return Printed(s, "%d", s.siteReadOnly ? 1 : 0);
    if (Is(kw, "Timeout")) return Printed(s, "%d", int(s.connTimeout > 0 ? s.connTimeout * 1000 : 0));
    if (Is(kw, "NumUsersOnSystem")) return Counter(s, 7028, "NumUsersOnSystem");
    if (Is(kw, "NumUsersOnline")) return Counter(s, 7029, "NumUsersOnline");
    if (Is(kw, "NumCommunities")) return Counter(s, 7030, "NumCommunities");
    if (Is(kw, "NumCommunityPosts")) return Counter(s, 7031, "NumCommunityPosts");
    return SiteQuery(s, r, cursor, k);
}
