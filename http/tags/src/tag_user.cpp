// The USER tag.
#include "http/tags/tag_user.h"

#include <cstdio>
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
    ModuleLog(kLogHTTPScript, 2, "GetUserData:  Invalid Argument %s", LogEscapeText(k, 64).c_str());
    return nullptr;
}
