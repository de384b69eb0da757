// The USER tag.
#include "http/tags/tag_user.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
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

// A text of the user's profile (a counted text of at most 255 bytes), empty when absent.
std::string ProfileText(CICHTTP& s, int16_t field) {
    const uint8_t* p = s.GetSysProfileString(field);
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

const char* DiskValue(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool quota) {
    uint32_t value = TagLoginState(s) == 1 ? uint32_t(s.GetSysProfileNumber(quota ? 7010 : 7009)) : 0;
    const char* m = GetTagArg(s, r, cursor, nullptr);
    if (Is(m, "UNLIMITED")) return Printed(s, "%d", value == kUnlimitedQuota ? 1 : 0);
    return Printed(s, "%u", value);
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

int32_t TagLoginState(CICHTTP& s) { return s.isUserLogin && s.userLoggedIn && s.IsLoggedIn() ? 1 : 0; }

const char* RunUserTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted) {
    if (*cursor < 0) {
        ModuleLog(kLogHTTPScript, 2, "Warning: X-MG-USER missing required parameters");
        return nullptr;
    }
    char* out = TagResult(s);
    out[0] = 0;
    const char* k = GetTagArg(s, r, cursor, nullptr);
    if (!k) return out;
    bool t = trusted & 1;
    bool in = TagLoginState(s) != 0;
    if (Begins(k, "AUTH")) return Printed(s, "%d", TagLoginState(s));
    if ((Is(k, "UserID") || Is(k, "UID")) && t && in) {
        // The member itself, as the login gave it.
        return Printed(s, "%s", s.userID[0] ? s.userID : s.ticketUserName);
    }
    if ((Is(k, "ClientID") || Is(k, "CID")) && in) return Printed(s, "%u", unsigned(s.GetUserCID()));
    if ((Is(k, "DiskUse") || Is(k, "DiskQuota")) && t) return DiskValue(s, r, cursor, Is(k, "DiskQuota"));
    if (Is(k, "Name") && in) return Encoded(s, s.fullName, HTTPServerCharset());
    // The login's password is never written into a page, in whatever form.
    if (Begins(k, "Pass")) return out;
    if (Is(k, "SESSIONKEY") && t && in) {
        uint64_t key = 0;
        s.GetSessionKey(&key);
        return Printed(s, "%016llX", static_cast<unsigned long long>(key));
    }
    if (Is(k, "WebDomain") && in) return Encoded(s, ProfileText(s, 7013).c_str(), HTTPServerCharset());
    if (Is(k, "HomePage") && in) return Encoded(s, ProfileText(s, 7014).c_str(), HTTPServerCharset());
    if (Is(k, "OnlineStatus") && in) return Printed(s, "%d", int(s.GetSysProfileNumber(7019)));
    if (Begins(k, "PRIV")) return Privileges(s, r, cursor);
    ModuleLog(kLogHTTPScript, 2, "GetUserData:  Invalid Argument %s", LogEscapeText(k, 64).c_str());
    return nullptr;
}
