// The USER tag.
#include "http/tags/tag_user.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "charset/cptext.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/percent_coding.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/url_parser.h"
#include "mime/content_headers.h"
#include "mime/name_trans.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_numtext.h"
#include "tag_words.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

constexpr uint32_t kUnlimitedQuota = 2147483647u;

const char* Encoded(CICHTTP& s, const char* text, uint16_t codePage) {
    std::string out;
    AppendHTMLEncoded(&out, FieldTextToPage(text ? text : "", codePage, TagPageCodePage(s)), false);
    return TagPutText(s, out, "X-MG-USER");
}

constexpr size_t kProfileTextMax = 255;

// A text of the user's profile, cut to 255 bytes; empty when absent. Read as data, so that a text
// too long for a field's inline area is found as well as a short one.
std::string ProfileText(CICHTTP& s, int16_t field) {
    uint64_t n = 0;
    const uint8_t* p = s.GetSysProfileData(field, &n);
    if (!p) return std::string();
    std::string text(reinterpret_cast<const char*>(p), size_t(std::min<uint64_t>(n, kProfileTextMax)));
    return text.substr(0, text.find('\0'));
}

// A copied text: the bytes as they are, cut to the tag result.
const char* Copied(CICHTTP& s, const char* text) {
    return TagPutText(s, std::string_view(text ? text : "").substr(0, kTagResultSize - 1), "X-MG-USER");
}

const char* DiskValue(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool quota) {
    uint32_t value = TagLoginState(s) == 1 ? uint32_t(s.GetSysProfileNumber(quota ? 7010 : 7009)) : 0;
    const char* m = GetTagArg(s, r, cursor, nullptr);
    if (Is(m, "UNLIMITED")) return Printed(s, "%d", value == kUnlimitedQuota ? 1 : 0);
    if (Begins(m, "SCALED")) {
        // The size with its unit letter, and what follows the word (a "B" reads "1.5MB").
        unsigned char size[64] = {};
        ZPFormatSize(value, true, size);
        return Printed(s, "%.*s%s", int(size[0]), reinterpret_cast<const char*>(size + 1), m + 6);
    }
    return Printed(s, "%u", value);
}

// The text modifier of a profile text: STRING (and none, and any other word) HTML-encoded,
// EXISTS, LENGTH, LITERALSTRING copied, ESCAPED and ESCAPED2 as a script's string.
const char* ProfileTextAs(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, int16_t field, const char* keyword) {
    std::string text = ProfileText(s, field);
    const char* m = GetTagArg(s, r, cursor, nullptr);
    const char* out;
    const char* shown = "STRING";
    if (Is(m, "EXISTS")) out = Printed(s, "%d", text.empty() ? 0 : 1), shown = m;
    else if (Is(m, "LENGTH")) out = Printed(s, "%d", int(text.size())), shown = m;
    else if (Is(m, "LITERALSTRING")) out = Copied(s, text.c_str()), shown = m;
    else if (Begins(m, "ESCAPED")) {
        out = TagPutText(s, TagScriptString(s, text, strlen(m) >= 8 && m[7] == '2'), "X-MG-USER");
        shown = m;
    } else {
        out = Encoded(s, text.c_str(), HTTPServerCharset());
    }
    ModuleLog(kLogHTTPScript, 4, "GetUserData:  %s(%s) = %s", keyword, LogEscapeText(shown, 32).c_str(),
              LogEscapeText(out, 128).c_str());
    return out;
}

// The date of the status message: a number without a format (or with NUMBER), else in the
// user's zone by the format.
const char* StatusMessageDate(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    uint32_t date = uint32_t(s.GetSysProfileNumber(7024));
    const char* f = GetTagArg(s, r, cursor, nullptr);
    std::string format = f ? f : "";
    const char* out = TagDateText(s, date, f ? format.c_str() : nullptr, uint32_t(s.GetSysProfileNumber(7007)));
    ModuleLog(kLogHTTPScript, 4, "GetUserData:  StatusMessageDate(%s) = %s", LogEscapeText(format.c_str(), 64).c_str(), out);
    return out;
}

// A login ticket of the core server for this login (empty when it gives none), percent-encoded
// with URLESCAPE. The ticket itself is never logged.
const char* RequestTicket(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    char ticket[kTagResultSize] = {};
    if (s.CoreLoginTicket(ticket, sizeof ticket) != 0) ticket[0] = 0;
    ticket[sizeof ticket - 1] = 0;
    const char* m = GetTagArg(s, r, cursor, nullptr);
    const char* out;
    if (Is(m, "URLESCAPE")) {
        char* o = TagResult(s);
        o[0] = 0;
        PercentEncode(ticket, o, kTagResultSize, "<>\"#%{}|\\^~[]()'`/?+:&$", 20000);
        out = o;
    } else {
        out = Copied(s, ticket);
    }
    OPENSSL_cleanse(ticket, sizeof ticket);
    ModuleLog(kLogHTTPScript, 4, "GetUserData: RequestTicket%s%s%s", m ? " (" : "",
              m ? LogEscapeText(m, 32).c_str() : "", m ? ")" : "");
    return out;
}

// The alias the directory gives the user's name (empty when it gives none).
std::string ResolvedAlias(CICHTTP& s) {
    tResolvedName resolved{};
    if (ResolveName(s.fullName, "", uint32_t(s.GetUserCID()), &resolved, kNameModeMail) != 0) return std::string();
    resolved.fullAddress[sizeof resolved.fullAddress - 1] = 0;
    return resolved.fullAddress;
}

// The user's Internet address: the alias, its local part as encoded words when it needs them.
const char* PrimaryAddress(CICHTTP& s) {
    std::string alias = ResolvedAlias(s);
    uint16_t cp = HTTPServerCharset();
    const char* at = StrRChrCP(alias.c_str(), '@', cp);
    std::string local = alias.substr(0, at ? size_t(at - alias.c_str()) : alias.size());
    const char* out;
    if (char* word = RFC2047EncodeWord(local.c_str(), cp)) {
        std::string text = std::string(word) + (at ? at : "");
        delete[] word;
        out = Copied(s, text.c_str());
    } else {
        out = Copied(s, alias.c_str());
    }
    ModuleLog(kLogHTTPScript, 4, "GetUserData:  E-Mail Address = %s", LogEscapeText(out, 128).c_str());
    return out;
}

// Address: the primary address, COUNT the number of the user's aliases, ALIAS[n] the alias n
// (counted from 0) of the profile's list, or the primary address when there is no such entry.
const char* Address(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    uint64_t n = 0;
    const uint8_t* data = s.GetSysProfileData(8075, &n);
    std::string aliases = data ? std::string(reinterpret_cast<const char*>(data), size_t(n)) : std::string();
    const char* m = GetTagArg(s, r, cursor, nullptr);
    if (Is(m, "COUNT")) {
        int count = 0;
        if (data) count = 1 + int(std::count(aliases.begin(), aliases.end(), ';'));
        else count = ResolvedAlias(s).empty() ? 0 : 1;
        const char* out = Printed(s, "%d", count);
        ModuleLog(kLogHTTPScript, 4, "GetUserData:  E-Mail Alias Count = %s", out);
        return out;
    }
    if (Begins(m, "ALIAS[") && data) {
        int32_t wanted = int32_t(strtol(m + 6, nullptr, 10));
        size_t start = 0;
        for (int32_t i = 0; wanted >= 0 && start <= aliases.size(); i++) {
            size_t end = aliases.find(';', start);
            if (end == std::string::npos) end = aliases.size();
            if (i == wanted) {
                std::string entry = aliases.substr(start, std::min(end - start, kProfileTextMax));
                const char* out = Encoded(s, entry.c_str(), HTTPServerCharset());
                ModuleLog(kLogHTTPScript, 4, "GetUserData:  E-Mail Alias %d = %s", int(wanted),
                          LogEscapeText(out, 128).c_str());
                return out;
            }
            if (end == aliases.size()) break;
            start = end + 1;
        }
    }
    return PrimaryAddress(s);
}

constexpr const char* kPrivileges1[32] = {
    "Administrator", "Upload", "Chat", "Mail", "Conferencing", "ViewResumes", "CmdLineAccess", "GUIAccess",
    "Search", "ChgPrefs", "SeePrivate", "Download", "CrtConfs", "EditPrivate", "Unread", "Unsend",
    "Urgent", "ViewUserData", "Forward", "Receipt", "AutoMail", "AddrBook", "SetExpiry", "NoUserExpiry",
    "WorkOffline", "HomePage", "InternetAccess", "Calendaring", "VoiceAccess", "InternetImport", "FileSharing",
    "ChgPassword"};
constexpr const char* kPrivileges2[23] = {
    "ViewPresence", "PublicChat", "AutoForward", "CrtResume", "MailRules", "MailboxACL", "EditPresence", "Call",
    "CrtCalendar", "CrtContact", "EditOrgDirNames", "CrtChat", "VoiceMenus", "CopyClip", "SaveLocal", "Printing",
    "WebAccess", "DirAccess", "FileAccess", "MailRelay", "Monitoring", "Maintenance", "AppDev"};
constexpr uint32_t kRestricted1 = 0x15820DE4, kRestricted2 = 0x100000;
constexpr uint32_t kSearchPrivilege = uint32_t(1) << 8;

// A privilege set of the login record: privilege n is bit 7 - (n mod 8) of byte n div 8.
uint32_t PrivilegeSet(const uint8_t* field) {
    uint32_t set = 0;
    for (int n = 0; n < 32; n++)
        if (field[n / 8] & (0x80 >> (n % 8))) set |= uint32_t(1) << n;
    return set;
}

int32_t LeadingNumber(const char* text) { return int32_t(strtol(text, nullptr, 10)); }

// The privileges of this connection's login (none without a login record), restricted on a
// read-only site and for a request not logged in; then the query of the further arguments.
const char* Privileges(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    uint32_t p1 = 0, p2 = 0;
    if (const uint8_t* info = s.IsConnValid() ? s.GetLoginInfo() : nullptr) {
        p1 = PrivilegeSet(info + 28);
        p2 = PrivilegeSet(info + 38) & 0x7FFFFF;
        if (s.siteReadOnly || TagLoginState(s) == 0) {
            p1 &= kRestricted1;
            p2 &= kRestricted2;
        }
    }
    // Visitors not logged in may not search while the server's public searches are at their limit.
    int32_t limit = HTTPMaxPublicSearches();
    if (TagLoginState(s) == 0 && limit > 0 && HTTPPublicSearchCount() >= limit) p1 &= ~kSearchPrivilege;
    uint32_t m1 = 0, m2 = 0, v1 = 0, v2 = 0;
    while (const char* a = GetTagArg(s, r, cursor, nullptr)) {
        if (Begins(a, "Mask2=")) m2 = uint32_t(LeadingNumber(a + 6));
        else if (Begins(a, "Value2=")) v2 = uint32_t(LeadingNumber(a + 7));
        else if (Begins(a, "Mask=")) m1 = uint32_t(LeadingNumber(a + 5));
        else if (Begins(a, "Value=")) v1 = uint32_t(LeadingNumber(a + 6));
        else {
            bool known = false;
            for (int n = 0; n < 32 && !known; n++)
                if (Is(a, kPrivileges1[n])) m1 += uint32_t(1) << n, known = true;
            for (int n = 0; n < 23 && !known; n++)
                if (Is(a, kPrivileges2[n])) m2 += uint32_t(1) << n, known = true;
            if (!known)
                ModuleLog(kLogHTTPScript, 2, "GetUserData(Privileges): Unknown or invalid privilege %s",
                          LogEscapeText(a, 64).c_str());
        }
    }
    if (!m1 && !m2) return Printed(s, "0x%08X%08X", unsigned(p2), unsigned(p1));
    if (!v1 && !v2) {
        v1 = m1;
        v2 = m2;
    }
    return Printed(s, "%d", (p1 & m1) == v1 && (p2 & m2) == v2 ? 1 : 0);
}

}  // namespace

int32_t TagLoginState(CICHTTP& s) {
    if (!s.isUserLogin || !s.userLoggedIn || !s.IsLoggedIn()) return 0;
    // The request handling marks a request that serves the public web folder (2) or a user's home
    // page by "~" (3).
    if (s.isUserLogin == 2 || s.isUserLogin == 3) return s.isUserLogin;
    const CURLParser* u = s.pURLParser.get();
    const char* first = u ? u->Segment(u->LoginPath() ? 1 : 0) : nullptr;
    if (!first) return 1;
    bool legacy = s.settings.urlSpaceVersion == 1;
    if (Is(first, "__User-Home") || (legacy && Is(first, "User-Home"))) return 3;
    // Another user's pages, addressed by the user's id or name.
    if (Is(first, "__Open-User") || (legacy && Is(first, "Open-User"))) return 4;
    return 1;
}

const char* RunUserTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted) {
    std::string keyword;
    const char* answer = nullptr;
    if (!tagwords::FirstKeyword(s, r, cursor, "USER", &keyword, &answer)) return answer;
    char* out = TagResult(s);
    const char* k = keyword.c_str();
    bool t = trusted & 1;
    bool in = TagLoginState(s) != 0;
    if (Begins(k, "AUTH")) return Printed(s, "%d", TagLoginState(s));
    if ((Is(k, "UserID") || Is(k, "UID")) && t && in) {
        // The member itself, as the login gave it.
        return Printed(s, "%s", s.userID[0] ? s.userID : s.ticketUserName);
    }
    if ((Is(k, "ClientID") || Is(k, "CID")) && in) return Printed(s, "%u", unsigned(s.GetUserCID()));
    if ((Is(k, "DiskUse") || Is(k, "DiskQuota")) && t) return DiskValue(s, r, cursor, Is(k, "DiskQuota"));
    if (Is(k, "Name") && in) {
        const char* name = Encoded(s, s.fullName, HTTPServerCharset());
        ModuleLog(kLogHTTPScript, 4, "GetUserData:  Name = %s", LogEscapeText(name, 128).c_str());
        return name;
    }
    // The login's password is never written into a page, in whatever form.
    if (Begins(k, "Pass")) return out;
    // The login's other credentials, to the server's own templates; the log names them only.
    if ((Is(k, "MD5Digest") || Is(k, "DIGEST")) && t && in) {
        ModuleLog(kLogHTTPScript, 4, "GetUserData: MD5Digest");
        return Copied(s, s.digestResponse);
    }
    if ((Is(k, "MD5Challenge") || Is(k, "CHALLENGE")) && t && in) {
        ModuleLog(kLogHTTPScript, 4, "GetUserData: MD5Challenge");
        return Copied(s, s.loginKey);
    }
    if (Is(k, "TICKET") && t && in) {
        ModuleLog(kLogHTTPScript, 4, "GetUserData: Ticket");
        return Copied(s, s.ticketText.c_str());
    }
    if (Is(k, "SESSIONKEY") && t && in) {
        uint64_t key = 0;
        s.GetSessionKey(&key);
        return Printed(s, "%016llX", static_cast<unsigned long long>(key));
    }
    if (Is(k, "REQUESTTICKET") && t && in) return RequestTicket(s, r, cursor);
    if (Is(k, "Address") && in) return Address(s, r, cursor);
    if (Is(k, "WebDomain") && in) return Encoded(s, ProfileText(s, 7013).c_str(), HTTPServerCharset());
    if (Is(k, "ThornmereDomain") && in) return ProfileTextAs(s, r, cursor, 7026, "ThornmereDomain");
    if (Is(k, "HomePage") && in) return Encoded(s, ProfileText(s, 7014).c_str(), HTTPServerCharset());
    if (Is(k, "StatusMessage")) return ProfileTextAs(s, r, cursor, 7020, "StatusMessage");
    if (Is(k, "StatusMessageDate")) return StatusMessageDate(s, r, cursor);
    if (Is(k, "OnlineStatus") && in) return Printed(s, "%d", int(s.GetSysProfileNumber(7019)));
    if (Begins(k, "PRIV")) return Privileges(s, r, cursor);
    ModuleLog(kLogHTTPScript, 2, "GetUserData:  Invalid Argument %s", LogEscapeText(k, 64).c_str());
    return nullptr;
}
