// MGPURL: an "mgp://" link that names the core server and how the desktop client logs in to it:
// as the web user, a named user, with a one-time login ticket, or as a guest; with client settings
// and a location on the server. The link never carries a password: a user is named without one, and
// a login ticket is fetched only for the server's own templates (a stored page of a user cannot
// harvest tickets). The user, the ticket, the settings and the location are percent-encoded, and
// the whole link is HTML-escaped for the attribute it is written into.
#include "http/tags/tag_objurl.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "tag_words.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

using tagwords::Begins;

// Characters escaped in the user, ticket and settings parts: those of a path segment, and those
// that end the user part or split the host part ("@", ";", ",", "=" in a name).
constexpr char kUserPartSet[] = "<>\"#%{}|\\^~[]()'`/?+:&@;,=$";
constexpr char kSettingsSet[] = "<>\"#%{}|\\^~[]()'`/?+:&@,$";

std::string Unquoted(const char* text, size_t max) {
    std::string v(text);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v.substr(0, max);
}

std::string Encoded(const std::string& text, const char* set) {
    char buf[kTagResultSize];
    PercentEncode(text.c_str(), buf, sizeof buf, set, 20000);
    return buf;
}

struct LinkParts {
    std::string user, location, settings;
    bool guest = true, ticket = false;
};

void ReadArgs(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool logged, bool trusted, LinkParts* l) {
    bool keysRequired = s.settings.requireValidationKeys != 0;
    bool keyUsable = !(s.vkeyState == 0 || s.vkeyState == -1);
    while (const char* w = GetTagArg(s, r, cursor, nullptr)) {
        if (Begins(w, "userid=")) l->user = Unquoted(w + 7, 63);
        else if (Begins(w, "user=")) l->user = Unquoted(w + 5, 63);
        else if (Begins(w, "password=") || Begins(w, "pass=")) continue;  // a link never carries one
        else if (Begins(w, "ticket")) {
            if (logged && trusted && (!keysRequired || keyUsable)) l->ticket = true;
        } else if (Begins(w, "location=")) l->location = Unquoted(w + 9, 2047);
        else if (Begins(w, "settings=")) {
            if (w[9]) l->settings = ";" + Encoded(std::string(w + 9).substr(0, 254), kSettingsSet);
        } else if (Begins(w, "guest=")) {
            l->guest = atoi(w + 6) != 0;
            if (l->guest) l->user.clear(), l->ticket = false;
        }
    }
}

}  // namespace

const char* RunMGPURLTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted) {
    char* result = TagResult(s);
    result[0] = 0;
    const std::string& server = HTTPCoreServerName();
    if (server.empty()) {
        ModuleLog(kLogHTTPScript, 1, "X-MG-MGPURL: no server domain name");
        return result;
    }
    LinkParts l;
    l.location = s.curHTTPPath;
    bool logged = s.CoreLoggedIn();
    if (logged) {
        l.user = std::string(s.userID).substr(0, 63);
        l.guest = false;
    }
    ReadArgs(s, r, cursor, logged, (trusted & 1) != 0, &l);
    std::string secret;
    if (l.ticket) {
        l.guest = false;
        l.user.clear();
        char ticket[256] = {};
        bool ok = s.CoreLoginTicket(ticket, sizeof ticket) == 0 && ticket[0];
        ticket[sizeof ticket - 1] = 0;
        if (ok) secret = Encoded(ticket, kUserPartSet);
        OPENSSL_cleanse(ticket, sizeof ticket);
        if (!ok) return result;
    } else if (!l.user.empty()) {
        l.guest = false;
    }
    std::string head = "mgp://" + Encoded(l.user, kUserPartSet) + (l.ticket ? ":mgi" : "");
    std::string tail = std::string(l.guest ? "" : "@") + Encoded(server, kUserPartSet) + ",%23" +
                       std::to_string(int32_t(CacheLocalServerID(s))) + l.settings;
    if (!l.location.empty()) {
        char decoded[2048];
        PercentDecode(l.location.c_str(), decoded, sizeof decoded, 20000);
        std::string where = decoded;
        if (!where.empty()) {
            tail += (where[0] == '/' ? "" : "/") + Encoded(where, nullptr);
            ModuleLog(kLogHTTPScript, 4, "X-MG-MGPURL: %s%s%s", LogEscapeText(head).c_str(),
                      l.ticket ? "(ticket)" : "", LogEscapeText(tail).c_str());
        }
    }
    std::string link = head + secret + tail;
    OPENSSL_cleanse(secret.data(), secret.size());
    char escaped[kTagResultSize * 2];
    HTMLEscape(link.c_str(), escaped, sizeof escaped);
    OPENSSL_cleanse(link.data(), link.size());
    TagCopyCut(result, kTagResultSize, escaped, strlen(escaped), "X-MG-MGPURL");
    OPENSSL_cleanse(escaped, sizeof escaped);
    return result;
}
