// Picture URLs: resource pictures, the site's image files and names given as URLs.
#include "http/tags/picture_url.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"

namespace {

constexpr char kReserved[] = "<>\"#%{}|\\^~[]()'`+";

std::string Encoded(const char* text, uint16_t charset) {
    char out[1024];
    PercentEncode(text, out, sizeof out, kReserved, charset);
    return out;
}

// A name given as a URL keeps its form; only what could end an attribute or a CSS url() (quotes,
// brackets, parentheses, backslashes, blanks and control bytes) is percent-encoded.
std::string Guarded(const char* name) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        if (*p <= 32 || *p == 127 || strchr("\"'<>()\\;", *p)) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", *p);
            out += hex;
        } else {
            out += char(*p);
        }
    }
    return out;
}

// The base of shared pictures. Empty unless a logged-in page came over TLS; then the site's
// plain-HTTP address when shared content may be referenced over plain HTTP (empty when the site
// has no plain-HTTP entry), else the request's own address for a browser that needs it.
std::string SharedBase(CICHTTP& s) {
    if (!s.isUserLogin || !s.isSecure) return std::string();
    char base[256] = {};
    // The setting's member holds whether non-secure shared content is allowed (1 by default).
    if (s.settings.disableNonSecureSharedContent == 1) {
        if (!s.GetSiteSchemeURL(base, sizeof base, nullptr, nullptr, nullptr, false, nullptr)) base[0] = 0;
        return base;
    }
    if (!IsMSIE10OrLater(s)) return std::string();
    s.MakeSiteBaseURL(base, sizeof base);
    return base;
}

}  // namespace

const char* MakePictureURL(CICHTTP& s, char* out, size_t size, const char* name) {
    static char empty[1] = {0};
    if (!out) return empty;
    if (size == 0) return out;
    out[0] = 0;
    if (!name || !*name) return out;
    const uint16_t charset = s.CoreServerCodePage();
    std::string url;
    if (name[0] == '.' && (name[1] == '/' || name[1] == '\\')) {
        url = Encoded(name + 2, charset);
    } else if (name[0] == '/' || name[0] == '\\' || strncasecmp(name, "http://", 7) == 0 ||
               strncasecmp(name, "https://", 8) == 0) {
        url = Guarded(name);
    } else if (!strchr(name, '.')) {
        const bool own = s.isUserLogin && s.resources.HasPicture(name);
        url = (own ? s.MakeLoginPathPrefix(true) : SharedBase(s)) + "/Pictures/$" + Encoded(name, charset);
    } else if (name[0] == '~' && s.isUserLogin) {
        url = "/~" + Encoded(s.userID, charset) + "/" + Encoded(name + 1, charset);
    } else {
        url = SharedBase(s) + "/Images/" + Encoded(name, charset);
    }
    snprintf(out, size, "%s", url.c_str());
    return out;
}
