// What each parameter of a header-match rule does to the session: one row a parameter, with its
// names, its effect when a rule sets it ("set" and "reset" actions, after the reset) and how
// "reset" and "clear" restore its default.
#include "header_match_params.h"
#include "header_match_text.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset/charset.h"
#include "http/auth_modes.h"
#include "inetcli/field_value.h"
#include "zp/zp_config.h"
#include "zp/zp_string.h"

namespace {

// A rule's value with the readings several parameters share.
struct ParamValue {
    const char* text;
    bool on, off, digit;
    int32_t Number() const { return int32_t(strtol(text, nullptr, 10)); }
};

struct HeaderMatchParam {
    const char* name;
    const char* otherName;  // a second spelling, or null
    void (*set)(CICHTTP& s, const tHMASet& a, const ParamValue& v);
    void (*restore)(CICHTTP& s, const char* entry);
};

using hm::Copy;

struct ParamWord {
    const char* word;
    uint32_t bits;
};

const ParamWord kCalWords[] = {
    {"VerboseFieldData", 0x1}, {"FirstDayOfWeek", 0x2}, {"AllDayEvents", 0x4}, {"PunchThrough", 0x8},
    {"MonthViewDaySpan", 0x10}, {"IncludeAllItems", 0x20}, {"Legacy55", 0x21}, {"Legacy70", 0x22},
    {"Legacy80", 0x26}, {"Default", 0xE},
};
const ParamWord kHTMLWords[] = {
    {"Error_UnknownTags", 0x1}, {"Error_Malformed", 0x2}, {"Error_InvalidTable", 0x4},
    {"Warning_ExternCSS", 0x10000}, {"Warning_ExternImages", 0x20000}, {"Warning_Script", 0x40000},
    {"Warning_Forms", 0x80000}, {"Warning_Framesets", 0x100000}, {"Warning_IFrames", 0x200000},
    {"Warning_EmbeddedApp", 0x400000}, {"Warning_ImageMaps", 0x800000}, {"Warning_ExternEmbeddedApp", 0x1000000},
    {"Warning_UnsupportedTags", 0x80000000}, {"Errors", 0x7}, {"ExternalContent", 0x1070000},
    {"ClientCompatible", 0x1FF0003}, {"None", 0}, {"All", 0xFFFFFFFF}, {"Default", 0x1FF0003},
};
const ParamWord kDAVWords[] = {
    {"WebDAV_Basic", 0x1}, {"WebDAV_Locking", 0x2}, {"WebDAV_Etag", 0x4}, {"WebDAV_ACL", 0x8},
    {"WebDAV_CalDAV", 0x100}, {"WebDAV_CardDAV", 0x200}, {"Disabled", 0}, {"All", 0xFFFF}, {"Default", 3},
};
const ParamWord kFilterWords[] = {
    {"Conferences", 0x1}, {"Folders", 0x2}, {"Files", 0x10}, {"Calendars", 0x10000}, {"ContactDBs", 0x20000},
    {"Communities", 0x40000}, {"FileStorage", 0x200000}, {"TypedFolders", 0x400000},
    {"RegularFolders", 0x800000}, {"TypedConferences", 0x1000000}, {"RegularConferences", 0x2000000},
    {"All", 0xFFFFFFFF}, {"None", 0}, {"Default", 0x2A00010},
};

// A ','-separated word list; a hexadecimal word keeps the bits of the list's width.
template <class Words>
uint32_t WordList(const char* value, const Words& words, uint32_t width) {
    uint32_t result = 0;
    ZPTokenizer t;
    ZPTokenizerInit(&t, ",", kZPEscapeDecode);
    ZPTokenizerSetText(&t, value ? value : "");
    char w[128];
    while (ZPTokenizerNext(&t, w, sizeof w)) {
        const char* word = w;
        bool remove = false;
        if (*word == '!') {
            remove = true;
            word++;
        }
        bool found = false;
        uint32_t bits = 0;
        for (const auto& x : words)
            if (!strcasecmp(x.word, word)) {
                bits = x.bits;
                found = true;
                break;
            }
        if (!found) {
            if (!isxdigit(static_cast<unsigned char>(*word))) continue;
            bits = uint32_t(strtoul(word, nullptr, 16)) & width;
        }
        if (remove) result &= ~bits;
        else result |= bits;
    }
    return result;
}

struct ViewWord {
    const char* word;
    int32_t view;
    uint32_t first, second;
};
const ViewWord kViews[] = {
    {"upper", 4, 0, 0}, {"folders", 4, 0, 0}, {"lower", 5, 0, 0}, {"items", 5, 0, 0}, {"all", 1, 0, 0},
    {"both", 6, 0, 0}, {"containers", 17, 0x1, 0}, {"leaves", 18, 0x2, 0}, {"conferences", 17, 0x4, 0},
    {"folder", 17, 0x8, 0}, {"mail", 18, 0x10, 0}, {"documents", 18, 0x20, 0}, {"files", 18, 0x40, 0},
    {"others", 18, 0x80, 0}, {"calendars", 17, 0x100, 0}, {"contactdbs", 17, 0x200, 0},
    {"communities", 17, 0x400, 0}, {"watches", 17, 0x800, 0}, {"people", 17, 0x1000, 0},
    {"workflowinboxes", 17, 0x2000, 0}, {"quillmoss", 17, 0x1C00, 0}, {"filestorage", 17, 0x4000, 0},
    {"normalfolders", 17, 0x8000, 0}, {"typedfolders", 17, 0, 0x1}, {"normalconferences", 17, 0, 0x2},
    {"typedconferences", 17, 0, 0x4},
};

void SetTimeoutMinutes(CICHTTP& s, int32_t n) {
    s.connTimeout = n * 60;
    if (s.stream) s.stream->SetTimeout(uint32_t(s.connTimeout));
}

// Keep-alive switched on (with a request budget and a timeout where none was left) or off (HTTP/1.0
// forced: the connection closes after the answer).
void SetKeepAlive(CICHTTP& s, bool on) {
    if (on) {
        s.keepAlive = 1;
        if (s.keepAliveLeft == 0) s.keepAliveLeft = 100;
    } else {
        s.keepAliveLeft = 0;
        if (s.forceHTTP10) s.keepAlive = 0;
    }
}

void SetContainerView(HTTPRequestSettings& r, const char* v) {
    if (!strncasecmp(v, "tfilter:", 8)) {
        uint32_t bits = uint32_t(strtoul(v + 8, nullptr, 16)) & 0x3FFF;
        r.containerViewOptions = bits;
        r.containerView = IsSimpleSortFlags(uint16_t(bits)) ? 18 : 17;
        return;
    }
    for (const ViewWord& w : kViews)
        if (!strcasecmp(w.word, v)) {
            r.containerView = w.view;
            r.containerViewOptions |= w.first | (w.second << 16);
            return;
        }
}

int32_t BodyInputFormat(CICHTTP& s, const ParamValue& v) {
    if (!strcasecmp(v.text, "ALTHTML")) {
        HTTPSessionKeys* keys = HTTPGetSessionKeys();
        return keys && keys->ServerVersionAtLeast(s, 10, 0) ? 2 : 1;
    }
    return !strcasecmp(v.text, "HTML") ? 1 : !strcasecmp(v.text, "PLAIN") ? 0 : v.digit ? v.Number() : 0;
}

int32_t WebDAVBehaviours(const char* v) {
    int32_t b = 0;
    ZPTokenizer t;
    ZPTokenizerInit(&t, ",", kZPEscapeDecode);
    ZPTokenizerSetText(&t, v);
    char w[128];
    while (ZPTokenizerNext(&t, w, sizeof w)) {
        if (!strcasecmp(w, "WebDAV_CalHomeSet_Root")) b |= 0x1;
        else if (!strcasecmp(w, "WebDAV_Force_Filename")) b |= 0x2;
    }
    return b;
}

int32_t HTTPClientAuthentication(const ParamValue& v) {
    if (v.off) return 0;
    if (v.on || !strcasecmp(v.text, "all")) return 3;
    if (!strcasecmp(v.text, "basic")) return 1;
    if (!strcasecmp(v.text, "digest")) return 2;
    if (!strcasecmp(v.text, "oauth")) return 0x18000;
    if (!strcasecmp(v.text, "oauth1")) return 0x8000;
    if (!strcasecmp(v.text, "oauth2")) return 0x10000;
    return int32_t(strtoul(v.text, nullptr, 16));
}

void RestoreTimeout(CICHTTP& s, const char*) {
    int16_t n = 1;
    if (!GetCfgShort(nullptr, &n, 84, 2001, 0)) n = 1;
    if (n > 60 || n < 1) n = 1;
    SetTimeoutMinutes(s, n);
}

using Set = const tHMASet&;
using Value = const ParamValue&;

// The parameters by code (the row's index; row 0 is no parameter).
const HeaderMatchParam kParams[] = {
    {"", nullptr, nullptr, nullptr},
    // ---- the connection and its framing ----
    {"allowhttptrace", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.allowHTTPTrace = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.allowHTTPTrace = 0; }},
    {"sendhttpserverheader", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.sendHTTPServerHeader = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.sendHTTPServerHeader = 0; }},
    {"204response", nullptr, [](CICHTTP& s, Set a, Value) { s.settings.response204 = a.status; },
     [](CICHTTP& s, const char*) { s.settings.response204 = -1; }},
    {"forcehttpver10", nullptr,
     [](CICHTTP& s, Set, Value v) {
         s.forceHTTP10 = v.on ? 1 : 0;
         if (s.keepAliveLeft == 0) s.keepAlive = 0;
     },
     [](CICHTTP& s, const char*) {
         if (s.forceHTTP10 && s.keepAliveLeft == 0) s.keepAlive = 1;
         s.forceHTTP10 = HTTPGetServerSettings().version10 ? 1 : 0;
     }},
    {"keepalive", nullptr,
     [](CICHTTP& s, Set, Value v) {
         SetKeepAlive(s, v.on);
         if (v.on && s.keepAliveTimeout == 0) s.keepAliveTimeout = 5;
     },
     [](CICHTTP& s, const char*) { s.keepAlive = 0; }},
    {"keepalivetimeout", nullptr,
     [](CICHTTP& s, Set, Value v) {
         int32_t n = v.digit ? v.Number() : v.on ? 5 : 0;
         SetKeepAlive(s, n != 0);
         s.keepAliveTimeout = n;
     },
     [](CICHTTP& s, const char*) { s.keepAliveTimeout = 5; }},
    {"usecomplianterrorcodes", nullptr,
     [](CICHTTP& s, Set, Value v) {
         bool byDefault = !strcmp(v.text, "-1") || !strcasecmp(v.text, "default");
         s.settings.useCompliantErrorCodes = v.on ? 1 : byDefault ? -1 : 0;
     },
     [](CICHTTP& s, const char*) { s.settings.useCompliantErrorCodes = -1; }},
    {"allowcompression", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.allowCompression = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.allowCompression = 1; }},
    {"trailingslashredirect", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.off) s.settings.noTrailingSlashRedirect = 1;
     },
     [](CICHTTP& s, const char*) { s.settings.noTrailingSlashRedirect = 0; }},
    {"404redirect", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.text[0]) s.settings.redirect404 = v.text;
     },
     [](CICHTTP& s, const char*) { s.settings.redirect404.clear(); }},
    {"suppresshttpdigestreverseauthentication", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.on) s.settings.suppressDigestReverseAuth = 1;
     },
     [](CICHTTP& s, const char*) { s.settings.suppressDigestReverseAuth = 0; }},
    {"timeout", nullptr,
     [](CICHTTP& s, Set, Value v) {
         int32_t n = v.Number();
         SetTimeoutMinutes(s, n > 60 || n < 0 ? 1 : n);
     },
     RestoreTimeout},
    {"contenttype", nullptr,
     [](CICHTTP& s, Set, Value v) { Copy(s.settings.contentType, sizeof s.settings.contentType, v.text); },
     [](CICHTTP& s, const char*) { s.settings.contentType[0] = 0; }},
    {"templatecontenttype", nullptr,
     [](CICHTTP& s, Set, Value v) { Copy(s.templateContentType, sizeof s.templateContentType, v.text); },
     [](CICHTTP& s, const char*) { s.templateContentType[0] = 0; }},
    {"charset", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.responseCharset = int16_t(CharsetNameToCP(v.text)); },
     [](CICHTTP& s, const char*) { s.settings.responseCharset = 20000; }},
    {"enablecontentnegotiation", nullptr, [](CICHTTP& s, Set, Value v) { s.enableContentNegotiation = v.on ? 0 : 1; },
     [](CICHTTP& s, const char*) {
         s.enableContentNegotiation = HTTPGetServerSettings().contentNegotiation ? 0 : 1;
     }},
    // ---- the login ----
    {"allowbasicauth", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.on || (v.digit && v.Number() != 0)) s.settings.allowedAuthModes |= 0x1;
         else s.settings.allowedAuthModes &= ~0x1u;
     },
     [](CICHTTP& s, const char*) { s.settings.allowedAuthModes |= 0x1; }},
    {"allowedauthmodes", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.allowedAuthModes = WordList(v.text, HTTPAuthModeWords(), ~0u); },
     [](CICHTTP& s, const char*) { s.settings.allowedAuthModes = kHTTPDefaultAuthModes; }},
    {"addauthmodes", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.allowedAuthModes |= WordList(v.text, HTTPAuthModeWords(), ~0u); },
     nullptr},
    {"removeauthmodes", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.allowedAuthModes &= ~WordList(v.text, HTTPAuthModeWords(), ~0u); },
     nullptr},
    {"requirevalidationkeys", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.requireValidationKeys = v.on ? 1 : 0; },
     [](CICHTTP& s, const char*) { s.settings.requireValidationKeys = 0; }},
    {"clientlogintype", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.clientLoginType = int16_t(v.Number()); },
     [](CICHTTP& s, const char*) { s.settings.clientLoginType = -1; }},
    {"maxsessidletime", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.maxSessIdleTime = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.maxSessIdleTime = 0; }},
    {"uniquesessionurls", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.on) s.settings.uniqueSessionURLs = 1;
     },
     [](CICHTTP& s, const char*) { s.settings.uniqueSessionURLs = 0; }},
    // ---- templates and pages ----
    {"commontemplates", nullptr,
     [](CICHTTP& s, Set a, Value v) {
         auto& vars = s.settings.ruleVars;
         if (a.entry[0] && v.text[0] && !vars.count(a.entry)) vars[a.entry] = v.text;
     },
     [](CICHTTP& s, const char* entry) {
         if (!entry || !entry[0]) return;
         auto it = s.settings.ruleVars.find(entry);
         if (it != s.settings.ruleVars.end()) it->second.clear();
     }},
    {"templates", ".templates",
     [](CICHTTP& s, Set, Value v) {
         HTTPRequestSettings& r = s.settings;
         r.templatesDisabled = !strcasecmp(v.text, "None") ? 1 : 0;
         if (!r.templatesDisabled) Copy(r.templatesFolder, sizeof r.templatesFolder, v.text);
     },
     [](CICHTTP& s, const char*) {
         s.settings.templatesFolder[0] = 0;
         s.settings.templatesDisabled = 0;
     }},
    {"plugin", nullptr, [](CICHTTP& s, Set, Value v) { Copy(s.settings.plugin, sizeof s.settings.plugin, v.text); },
     [](CICHTTP& s, const char*) { s.settings.plugin[0] = 0; }},
    {"defaulttemplateextension", nullptr,
     [](CICHTTP& s, Set, Value v) {
         Copy(s.settings.defaultTemplateExtension, sizeof s.settings.defaultTemplateExtension, v.text);
     },
     [](CICHTTP& s, const char*) { s.settings.defaultTemplateExtension[0] = 0; }},
    {"icons", nullptr, [](CICHTTP& s, Set, Value v) { Copy(s.settings.icons, sizeof s.settings.icons, v.text); },
     [](CICHTTP& s, const char*) { s.settings.icons[0] = 0; }},
    {"pictures", nullptr,
     [](CICHTTP& s, Set, Value v) { Copy(s.settings.pictures, sizeof s.settings.pictures, v.text); },
     [](CICHTTP& s, const char*) { s.settings.pictures[0] = 0; }},
    {"sounds", nullptr, [](CICHTTP& s, Set, Value v) { Copy(s.settings.sounds, sizeof s.settings.sounds, v.text); },
     [](CICHTTP& s, const char*) { s.settings.sounds[0] = 0; }},
    {"calview", "calendarview", [](CICHTTP& s, Set, Value v) { s.settings.calView = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.calView = 0; }},
    {"calopts", "calendaroptions",
     [](CICHTTP& s, Set, Value v) { s.settings.calOpts = WordList(v.text, kCalWords, 0xFFFF); },
     [](CICHTTP& s, const char*) { s.settings.calOpts = 0x8000; }},
    {"legacybodyfontsize", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.legacyBodyFontSize = v.on ? 1 : 0; },
     [](CICHTTP& s, const char*) { s.settings.legacyBodyFontSize = 0; }},
    {"legacyfileurls", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.legacyFileURLs = v.on ? 1 : 0; },
     [](CICHTTP& s, const char*) { s.settings.legacyFileURLs = 0; }},
    {"forcedircontacts", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.forceDirContacts = v.on ? 1 : 0; },
     [](CICHTTP& s, const char*) { s.settings.forceDirContacts = 0; }},
    {"urlspaceversion", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.urlSpaceVersion = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.urlSpaceVersion = 1; }},
    {"disablenonsecuresharedcontent", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.on) s.settings.disableNonSecureSharedContent = 0;
     },
     [](CICHTTP& s, const char*) { s.settings.disableNonSecureSharedContent = 1; }},
    {"contentsite", nullptr,
     [](CICHTTP& s, Set, Value v) { Copy(s.settings.contentSite, sizeof s.settings.contentSite, v.text); },
     [](CICHTTP& s, const char*) { s.settings.contentSite[0] = 0; }},
    {"containerview", nullptr, [](CICHTTP& s, Set, Value v) { SetContainerView(s.settings, v.text); },
     [](CICHTTP& s, const char*) {
         s.settings.containerView = 0;
         s.settings.containerViewOptions = 0;
     }},
    {"defaultsortgroup", nullptr,
     [](CICHTTP& s, Set, Value v) {
         CICHTTP::ParseSortGroup(v.text, s.settings.defaultSortGroup, &s.settings.defaultSortGroupFlags);
     },
     [](CICHTTP& s, const char*) {
         s.settings.defaultSortGroup[0] = s.settings.defaultSortGroup[1] = 0;
         s.settings.defaultSortGroupFlags = 0;
     }},
    {"unixdates", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.unixDates = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.unixDates = 0; }},
    {"fatalhtmlparseerrors", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.fatalHTMLParseErrors = WordList(v.text, kHTMLWords, ~0u); },
     [](CICHTTP& s, const char*) { s.settings.fatalHTMLParseErrors = HTTPRequestSettings().fatalHTMLParseErrors; }},
    {"dodefaultrecipientpurge", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.doDefaultRecipientPurge = v.on ? 0 : 1; },
     [](CICHTTP& s, const char*) { s.settings.doDefaultRecipientPurge = 0; }},
    {"defaultbodyinputformat", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.defaultBodyInputFormat = BodyInputFormat(s, v); },
     [](CICHTTP& s, const char*) { s.settings.defaultBodyInputFormat = 0; }},
    // ---- WebDAV ----
    {"enablewebdavfeatures", nullptr,
     [](CICHTTP& s, Set, Value v) {
         uint32_t f = WordList(v.text, kDAVWords, 0xFFFF);
         s.settings.enableWebDAVFeatures = (f & 0x300) ? f | 0xC : f;
     },
     [](CICHTTP& s, const char*) { s.settings.enableWebDAVFeatures = 3; }},
    {"proppatchmultistatusresponse", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (v.off) s.settings.proppatchMultiStatusResponse = 0;
     },
     [](CICHTTP& s, const char*) { s.settings.proppatchMultiStatusResponse = 1; }},
    {"webdavobjectfilter", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.webDAVObjectFilter = WordList(v.text, kFilterWords, ~0u); },
     [](CICHTTP& s, const char*) { s.settings.webDAVObjectFilter = HTTPRequestSettings().webDAVObjectFilter; }},
    {"webdavbehaviours", "webdavbehaviors", [](CICHTTP& s, Set, Value v) { s.webDAVBehaviours = WebDAVBehaviours(v.text); },
     [](CICHTTP& s, const char*) { s.webDAVBehaviours = 0; }},
    // ---- the HTTP client ----
    {"httpclientenable", nullptr,
     [](CICHTTP& s, Set, Value v) {
         bool auth = strncasecmp(v.text, "auth", 4) == 0;
         s.settings.httpClientEnable = v.off ? 0 : v.on ? 1 : auth ? 2 : v.Number();
     },
     [](CICHTTP& s, const char*) { s.settings.httpClientEnable = 2; }},
    {"httpclientauthentication", nullptr,
     [](CICHTTP& s, Set, Value v) { s.settings.httpClientAuthentication = HTTPClientAuthentication(v); },
     [](CICHTTP& s, const char*) { s.settings.httpClientAuthentication = 2; }},
    {"httpclientacceptcookies", nullptr,
     [](CICHTTP& s, Set, Value v) {
         s.settings.httpClientAcceptCookies = (v.on || !strcasecmp(v.text, "session")) ? 1 : 0;
     },
     [](CICHTTP& s, const char*) { s.settings.httpClientAcceptCookies = 1; }},
    {"httpclientwebdav", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.httpClientWebDAV = v.on ? 1 : 0; },
     [](CICHTTP& s, const char*) { s.settings.httpClientWebDAV = 1; }},
    {"httpclientwhitelist", nullptr,
     [](CICHTTP& s, Set, Value v) {
         Copy(s.settings.httpClientList, sizeof s.settings.httpClientList, v.text);
         s.settings.httpClientListIsWhite = 0;
     },
     [](CICHTTP& s, const char*) {
         s.settings.httpClientList[0] = 0;
         s.settings.httpClientListIsWhite = 0;
     }},
    {"httpclientblacklist", nullptr,
     [](CICHTTP& s, Set, Value v) {
         Copy(s.settings.httpClientList, sizeof s.settings.httpClientList, v.text);
         s.settings.httpClientListIsWhite = 1;
     },
     [](CICHTTP& s, const char*) {
         s.settings.httpClientList[0] = 0;
         s.settings.httpClientListIsWhite = 0;
     }},
    {"httpclientsecurelist", nullptr,
     [](CICHTTP& s, Set, Value v) {
         Copy(s.settings.httpClientSecureList, sizeof s.settings.httpClientSecureList, v.text);
     },
     [](CICHTTP& s, const char*) { s.settings.httpClientSecureList[0] = 0; }},
    {"httpclientttl", nullptr, [](CICHTTP& s, Set, Value v) { s.settings.httpClientTTL = v.Number(); },
     [](CICHTTP& s, const char*) { s.settings.httpClientTTL = 0; }},
    // ---- the session's log and old clients ----
    // The log level is the rule's own text, never a value looked up for the request.
    {"debuglevel", nullptr, [](CICHTTP& s, Set a, Value) { s.logLevel = int32_t(strtol(a.value, nullptr, 10)); },
     [](CICHTTP& s, const char*) { s.logLevel = 0; }},
    {"oldmobileclient", nullptr,
     [](CICHTTP& s, Set, Value v) {
         if (!v.on) return;
         s.settings.oldMobileClient = 1;
         s.settings.containerViewOptions |= 0x10u << 16;
     },
     [](CICHTTP& s, const char*) {
         s.settings.oldMobileClient = 0;
         s.settings.containerViewOptions &= ~(0x10u << 16);
     }},
};
static_assert(sizeof kParams / sizeof kParams[0] == kHeaderMatchParams, "one row a parameter code");

}  // namespace

int32_t HeaderMatchParamCode(const char* name) {
    if (!name || !name[0]) return 0;
    for (int32_t code = 1; code < kHeaderMatchParams; code++) {
        const HeaderMatchParam& p = kParams[code];
        if (!strcmp(p.name, name) || (p.otherName && !strcmp(p.otherName, name))) return code;
    }
    return 0;
}

bool IsOnWord(const char* t) {
    if (!t) return false;
    return t[0] == '1' || !strcasecmp(t, "on") || !strcasecmp(t, "true") || !strcasecmp(t, "yes") ||
           !strcasecmp(t, "oui") || !strncasecmp(t, "enable", 6);
}

bool IsOffWord(const char* t) {
    if (!t) return true;
    return t[0] == '0' || !strcasecmp(t, "off") || !strcasecmp(t, "false") || !strcasecmp(t, "no") ||
           !strcasecmp(t, "non") || !strcasecmp(t, "none") || !strncasecmp(t, "disable", 7);
}

void SetHeaderMatchParam(CICHTTP& s, const tHMASet& a, const char* value) {
    if (a.param <= 0 || a.param >= kHeaderMatchParams) return;
    const ParamValue v{value, IsOnWord(value), IsOffWord(value), isdigit(static_cast<unsigned char>(value[0])) != 0};
    kParams[a.param].set(s, a, v);
}

void RestoreHeaderMatchParam(CICHTTP& s, int32_t param, const char* entry) {
    if (param <= 0 || param >= kHeaderMatchParams) return;
    if (kParams[param].restore) kParams[param].restore(s, entry);
}
