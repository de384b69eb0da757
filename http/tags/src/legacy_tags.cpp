// The old list tags that the compiler leaves as they are: flag and postmark icon paths of list
// rows, the subject or name of a folder row, three address forms of a directory row, an object's
// name, and date and time parts taken from the request's URL arguments "Date" and "Time".
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/url_parser.h"
#include "mime/content_headers.h"
#include "object_walk.h"
#include "mime/name_trans.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

using tagwords::Printed;

// The characters the directory tags escape in their links.
constexpr char kLinkReserved[] = "<>\"#%{}|\\^~[]()'`/?+:&";
constexpr uint16_t kRowUnread = 0x80, kRowOutgoing = 0x08, kRowSent = 0x20;

bool Has(const MLItem* item, uint16_t bits) { return (MLItem::GetStatus(item) & bits) == bits; }

// The prefix before "/Icons/" of one of the session's own icons: its login prefix when logged in
// and the resource set holds the icon.
std::string IconPrefix(CICHTTP& s, int32_t icon) {
    return s.isUserLogin && s.resources.HasIcon(icon) ? s.MakeLoginPathPrefix(false) : std::string();
}

const char* FlagIcon(CICHTTP& s, int32_t icon, const char* name, bool lit) {
    return Printed(s, "%s/Icons/%s%s", IconPrefix(s, icon).c_str(), lit ? "" : "b", name);
}

const char* PostmarkImage(CICHTTP& s, const TemplateRecord& r, const MLItem* item) {
    char alt[kTagScratchSize];
    s.GetResString(7523, 5, alt, sizeof alt, TagPageCodePage(s), "Postmark");
    std::string text = "<img src=\"" + IconPrefix(s, 151) + "/Icons/" + (Has(item, kRowSent) ? "" : "b") +
                       "151\" alt=\"" + TagEncodeText(alt, kTagResultSize / 2) +
                       "\" width=\"32\" height=\"32\" border=\"0\" ";
    // The tag's words, one after another, as written (attributes of the image, such as
    // "hspace=4").
    int32_t at = -1;
    while (const char* word = GetTagArg(s, r, &at, nullptr)) {
        if (text.size() + strlen(word) > kTagResultSize - 2) break;
        text += word;
    }
    text += "/>";
    char* out = TagResult(s);
    TagCopyCut(out, kTagResultSize, text.data(), text.size(), "X-MG-POSTMARK-IMAGE");
    return out;
}

// "Time" (HHMM) and "Date" (YYYYMMDD) of the request's URL.
const char* URLPart(CICHTTP& s, const char* name, size_t length) {
    const char* v = s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr;
    return v && strlen(v) == length ? v : nullptr;
}

const char* URLTime(CICHTTP& s, uint32_t code) {
    const char* t = URLPart(s, "Time", 4);
    if (!t) {
        ModuleLog(kLogHTTPScript, 2, "<X-MG-URL 24HOUR/AMPM/HOUR/MINUTE:  Invalid or missing time parameter");
        return Printed(s, "0");
    }
    const int hour = atoi(t) / 100;
    switch (code) {
        case 188: return Printed(s, "%02d", hour);
        case 189: return Printed(s, "%d", hour > 11 ? 1 : 0);
        case 193: return Printed(s, "%02d", hour % 12 ? hour % 12 : 12);
        default: return Printed(s, "%.2s", t + 2);
    }
}

const char* URLDate(CICHTTP& s, uint32_t code) {
    const char* d = URLPart(s, "Date", 8);
    if (!d) {
        ModuleLog(kLogHTTPScript, 2, "X-MG-URL DAY/MONTH/YEAR:  Invalid or missing date parameter");
        return Printed(s, "0");
    }
    if (code == 197) return Printed(s, "%.4s", d);
    return Printed(s, "%.2s", d + (code == 195 ? 4 : 6));
}

std::string Encoded(const std::string& text) {
    char out[kTagURLSize];
    PercentEncode(text.c_str(), out, sizeof out, kLinkReserved, 20000);
    return out;
}

// A directory row's name and site: the name split at its last "," (unless its kind keeps names
// whole), the site cut to 64 characters.
void SplitName(const MLItem* item, std::string* name, std::string* site) {
    *name = ItemFieldText(item, 8010, 255, nullptr);
    site->clear();
    const uint32_t kind = (item->status >> 8) & 0xFF;
    if (kind == 1 || kind == 2 || kind == 5 || kind == 12) return;
    const size_t comma = name->rfind(',');
    if (comma == std::string::npos) return;
    *site = name->substr(comma + 1, 64);
    name->resize(comma);
}

// The entry's Internet address: the alias, its local part as encoded words when it needs them.
// withoutQuotes encodes a quoted local part without its quotes.
std::string EntryAddress(CICHTTP& s, const MLItem* item, bool withoutQuotes, bool* encoded) {
    std::string name, site;
    SplitName(item, &name, &site);
    tResolvedName resolved{};
    ResolveName(name.c_str(), site.c_str(), item->UID, &resolved, kNameModeWeb);
    const std::string alias = resolved.fullAddress;
    const size_t at = alias.rfind('@');
    std::string local = alias.substr(0, at), domain = at == std::string::npos ? std::string() : alias.substr(at);
    if (withoutQuotes && local.size() >= 2 && local.front() == '"' && local.back() == '"')
        local = local.substr(1, local.size() - 2);
    *encoded = false;
    if (char* words = RFC2047EncodeWord(local.c_str(), kCPUTF8)) {
        std::string out = words + domain;
        delete[] words;
        *encoded = true;
        return out;
    }
    return alias;
}

const char* EmailHref(CICHTTP& s, const MLItem* item) {
    std::string name, site;
    SplitName(item, &name, &site);
    const uint32_t word = item->status;
    if (!s.isUserLogin) {
        bool encoded = false;
        std::string address = EntryAddress(s, item, true, &encoded);
        if (!encoded && !address.empty() && address[0] == '"') address = Encoded(address);
        const std::string html = TagEncodeText(address, 255);
        return Printed(s, "<a href=\"mailto:%s\">%s</a>", html.c_str(), html.c_str());
    }
    if (word & (1u << 20)) {
        tResolvedName resolved{};
        if (site.empty()) site = NameTransConfig().primarySite;
        ResolveName(name.c_str(), site.c_str(), item->UID, &resolved, kNameModeWeb);
        const std::string html = TagEncodeText(resolved.fullAddress, 255);
        return Printed(s, "<a href=\"/send/?To=%s\">%s</a>", Encoded(html).c_str(), html.c_str());
    }
    char internet[256] = "Internet";
    if (!GetCfgString(nullptr, internet, sizeof internet, 80, 1003, 0) || !internet[0]) strcpy(internet, "Internet");
    if (strcasecmp(site.c_str(), internet) == 0) site.clear();
    const std::string htmlName = TagEncodeText(name, 255), htmlSite = TagEncodeText(site, 255);
    std::string url = Encoded(htmlName);
    if (!site.empty()) url = (url + "," + Encoded(htmlSite)).substr(0, kTagURLSize - 1);
    return Printed(s, "<a href=\"/send/?To=%s\">%s%s%s</a>", url.c_str(), htmlName.c_str(), site.empty() ? "" : ",",
                   htmlSite.c_str());
}

// The entry's user name, URL-encoded; the failing code of its translation in *failure.
const char* UserName(CICHTTP& s, const MLItem* item, ZPErr* failure) {
    std::string name = ItemFieldText(item, 8010, 255, nullptr);
    if (name.find('@') != std::string::npos) {
        tResolvedName resolved{};
        const int32_t r = ResolveRecipient(name.substr(0, 255).c_str(), &resolved, kNameModeWeb);
        if (r == 0) name = resolved.userName;
        else *failure = r;
    }
    PercentEncode(name.c_str(), TagResult(s), kTagResultSize, kLinkReserved, 20000);
    return TagResult(s);
}

}  // namespace

const char* RunLegacyTag(CICHTTP& s, const TemplateRecord& r, int32_t*, uint8_t, MLItem* item, bool* handled) {
    const uint32_t code = r.code & 0xFFFF;
    static const uint32_t kCodes[] = {91, 93, 95, 96, 106, 116, 117, 118, 161, 164, 165, 188, 189, 191, 193, 194, 195, 197};
    bool known = false;
    for (uint32_t c : kCodes) known |= c == code;
    if (handled) *handled = known;
    if (!item || !known) return nullptr;
    TagResult(s)[0] = 0;
    const bool logged = s.isUserLogin != 0;
    ZPErr failure = 0;
    const char* text = nullptr;
    switch (code) {
        case 91: text = FlagIcon(s, 7016, "s7016", logged && Has(item, kRowUnread)); break;
        case 93:
            text = FlagIcon(s, 7017, "s7017", logged && Has(item, kRowOutgoing) && !Has(item, kRowSent));
            break;
        case 95: text = Printed(s, "/Icons/%s$fflag", logged && Has(item, kRowUnread) ? "" : "b"); break;
        case 96: text = Printed(s, "/Icons/%s$fflagoff", logged && Has(item, kRowUnread) ? "" : "b"); break;
        case 165: text = FlagIcon(s, 151, "151", Has(item, kRowSent)); break;
        case 164: text = PostmarkImage(s, r, item); break;
        case 106: text = GetMLItemData(s, item, ItemFieldText(item, 9, 255, nullptr).empty() ? 7 : 8, "HTML"); break;
        case 161: text = GetMLItemData(s, item, item->ObjType == kObjTypeDesktop ? 0 : 7, nullptr); break;
        case 116: {
            bool encoded = false;
            const std::string address = EntryAddress(s, item, false, &encoded);
            text = Printed(s, "%s", address.c_str());
            break;
        }
        case 117: text = EmailHref(s, item); break;
        case 118: text = UserName(s, item, &failure); break;
        case 188: case 189: case 193: case 194: text = URLTime(s, code); break;
        default: text = URLDate(s, code); break;
    }
    if (failure) {
        if (s.logLevel >= 1) HTTPLog(1, "Error sending template: %d", int(failure));
        s.HTTPSendResponse(500, 750008, nullptr, failure, nullptr, true);
        return nullptr;
    }
    return text;
}
