// The URL-PARAMETER tag: the request's query arguments by name or position, their count and
// existence, and the whole argument string, each in a rendering that is safe in the page.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/url_parser.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_numtext.h"
#include "tag_words.h"

namespace {

using tagwords::Is;
using tagwords::Begins;

// The eight characters that the default rendering escapes besides controls and bytes from 0x80.
const char kDefaultRenderingSet[] = "&='<>()\"";

// All answers of RunURLParameterTag leave through here, under the tag's name.
const char* Put(CICHTTP& s, const std::string& text) { return TagPutText(s, text, "X-MG-URL-PARAMETER"); }

std::string Percent(const char* value, const char* set, uint16_t charset) {
    if (!value || !*value) return {};
    // The buffer has a fixed size, which bounds the encoded text; it is then shortened to the end
    // that the encoder reports.
    std::string out(kTagScratchSize, '\0');
    char* end = PercentEncodeN(value, strlen(value), out.data(), out.size(), set, charset);
    out.resize(size_t(end - out.data()));
    return out;
}

// The decoder keeps the arguments in the server's code page.
std::string Encoded(const char* value, uint16_t page) {
    std::string out;
    // A null value gives an empty text. The conversion to the page's code page comes before the
    // HTML encoding.
    if (value) AppendHTMLEncoded(&out, FieldTextToPage(value, HTTPServerCharset(), page), false);
    return out;
}

// NUMBER[,width][x|X|u|d] and HEXNUMBER.
std::string NumberRendering(const char* rendering, const char* value, std::string* format) {
    bool hex = Begins(rendering, "HEXNUMBER");
    // Steps over the keyword, 9 or 6 characters, to the optional comma.
    const char* p = rendering + (hex ? 9 : 6);
    *format = "%lld";
    char letter = 'd';
    if (*p == ',') {
        p++;
        std::string width;
        while (*p >= '0' && *p <= '9' && width.size() < 4) width += *p++;
        // "NUMBER,04" builds "%04lld", so 42 prints as "0042"; "HEXNUMBER,4x" builds "%4llx", so
        // 1F prints as "1f" after two blanks.
        if (*p == 'x' || *p == 'X' || *p == 'u') letter = *p;
        *format = "%" + width + "ll" + letter;
    }
    int64_t n = 0;
    if (value) {
        // The signed parser is used only for decimal input printed with d; hex input and the
        // letters x, X and u take the unsigned one. A missing value prints as 0.
        if (hex) n = int64_t(ZPStrToNumN(value, 0, nullptr, 16));
        else if (letter != 'd') n = int64_t(ZPStrToNumN(value, 0, nullptr, 10));
        else n = ZPStrToSignedNumN(value, 0, nullptr, 10);
    }
    char text[64];
    // The width may have four digits, so the size given here is what holds a very wide number to
    // 63 characters.
    snprintf(text, sizeof text, format->c_str(), static_cast<long long>(n));
    return text;
}

std::string DateRendering(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* rendering,
                          const char* value) {
    const char* comma = strchr(rendering, ',');
    // "DATE" and "DATE," both leave the keyword empty, and then the next argument supplies it.
    std::string keyword = comma && comma[1] ? comma + 1 : "";
    if (keyword.empty()) {
        const char* next = GetTagArg(s, r, cursor, nullptr);
        if (next) keyword = next;
    }
    uint32_t date = 0;
    ZPDateTimeRec rec{};
    ZPSeconds seconds = 0;
    // The date stays 0 unless the value is present, parses and converts.
    if (value && ZPParseDateTime(value, &rec, true) && ZPDateToSeconds(&rec, &seconds)) date = uint32_t(seconds);
    char format[81];
    FormatTagValue(s, date, keyword.c_str(), format, sizeof format, 0);
    int32_t zone = s.GetSysProfileNumber(7007);
    if (zone == 0) zone = s.GetSysProfileNumber(7008);
    char out[kTagResultSize];
    out[0] = 0;
    // An empty format is passed as null.
    HTTPMakeDate(s, date, out, sizeof out, uint32_t(zone), format[0] ? format : nullptr);
    std::string encoded;
    AppendHTMLEncoded(&encoded, out, false);
    return encoded;
}

// Every argument again: names and values percent-encoded with the default set.
std::string WholeString(const CURLArgList* args) {
    std::string out;
    // Without an argument list the loop doesn't run and the result is empty.
    for (int32_t i = 0; args && i < args->Count(); i++) {
        const URLArg* a = args->Nth(i);
        if (!a) break;
        if (i) out += '&';
        std::string name(a->name ? a->name : "");
        out += Percent(name.substr(0, 255).c_str(), nullptr, 20000);
        // An empty value loses its equals sign: "a=&b=2" comes back as "a&b=2".
        if (a->value && *a->value) out += "=" + Percent(a->value, nullptr, 20000);
        // Stops early on a long query; the return below then limits the text to 2047 bytes.
        if (out.size() >= kTagScratchSize) break;
    }
    return out.substr(0, 2047);
}

// The default rendering: percent-encoded, or a TargetURL that leads to this server, HTML-encoded.
std::string DefaultRendering(CICHTTP& s, const char* parameter, const char* value, bool found) {
    // TargetURL is treated apart because its value is meant to be followed as a link, and
    // percent-encoding would escape its "&" and "=". If it leads elsewhere, the answer is empty.
    if (Is(parameter, "TargetURL") && found && value) {
        if (IsLocalTargetURL(s, value)) return Encoded(value, TagPageCodePage(s));
        ModuleLog(kLogHTTPScript, 2, "X-MG-URL-PARAMETER: a TargetURL off this server is left out");
        return {};
    }
    return Percent(value, kDefaultRenderingSet, 20000);
}

}  // namespace

// True for a path on this server or a full URL under one of the site's own bases. Control
// characters rule a URL out before either form is looked at.
bool IsLocalTargetURL(CICHTTP& s, std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // "/mail" is local. "//name" and "/\name" are not, since browsers take what follows the two
    // slashes as a host.
    if (url.size() >= 1 && url[0] == '/') return url.size() == 1 || (url[1] != '/' && url[1] != '\\');
    for (bool secure : {false, true}) {
        char base[1024];
        bool isSecure = false;
        // A scheme for which the site gives no base is passed over, and the other one is still
        // tried.
        if (!s.GetSiteSchemeURL(base, sizeof base, nullptr, nullptr, nullptr, secure, &isSecure)) continue;
        size_t n = strlen(base);
        while (n > 0 && base[n - 1] == '/') n--;
        if (n == 0 || url.size() < n || strncasecmp(url.data(), base, n) != 0) continue;
        // The base must end at a boundary: if it ends in "site", then "site/x" matches but
        // "site.other" does not, because a dot follows.
        if (url.size() == n || url[n] == '/' || url[n] == '?' || url[n] == '#') return true;
    }
    return false;
}

// The first word selects the argument or a question about the whole query, the second the
// rendering. Each branch fills out, and one call at the end writes it.
const char* RunURLParameterTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t runFlags) {
    const CURLArgList* args = s.pURLArgs.get();
    const char* p = GetTagWord(s, r, cursor);
    if (!p) {
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER:  Returned complete URL Parameter string");
        return Put(s, WholeString(args));
    }
    // Copied, because reading the next word may reuse the buffer that p points to.
    std::string parameter = p;
    // EXISTS and COUNT as first words are keywords, so arguments with these names can be reached
    // by INDEX only.
    if (Is(parameter.c_str(), "EXISTS")) {
        bool query = s.pURLParser && s.pURLParser->Query();
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: Returned complete URL Parameter existence (%s).",
                  query ? "1" : "0");
        return Put(s, query ? "1" : "0");
    }
    if (Is(parameter.c_str(), "COUNT")) {
        std::string n = std::to_string(args ? args->Count() : 0);
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: Returned complete URL Parameter count (%s).", n.c_str());
        return Put(s, n);
    }
    const char* w = GetTagWord(s, r, cursor);
    std::string rendering = w ? w : "";
    // The argument: by position after "INDEX[", else by name.
    const char* value = nullptr;
    bool found = false;
    if (Begins(parameter.c_str(), "INDEX[")) {
        // Positions count from 0, and strtol stops at the bracket: "INDEX[2]" is the third
        // argument.
        long n = strtol(parameter.c_str() + 6, nullptr, 10);
        // The range is checked on the long value, before it is narrowed to int32_t.
        const URLArg* a = args && n >= 0 && n < args->Count() ? args->Nth(int32_t(n)) : nullptr;
        bool byName = Is(rendering.c_str(), "NAME");
        if (byName) {
            // NAME asks for the argument's name instead of its value, so the rendering moves on to
            // the word after it.
            const char* next = GetTagWord(s, r, cursor);
            rendering = next ? next : "";
        }
        if (a) value = byName ? a->name : a->value, found = true;
    } else if (args) {
        found = args->Has(parameter.c_str());
        value = args->GetValue(parameter.c_str());
    }
    // Points into rendering, which must not change from here on.
    const char* k = rendering.c_str();
    uint16_t page = TagPageCodePage(s);
    std::string out;
    if (Is(k, "EXISTS")) {
        out = args && args->Has(parameter.c_str()) ? "1" : "0";
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER:  URL Parameter \"%s\", Exists=%s", parameter.c_str(), out.c_str());
    } else if (Is(k, "LENGTH")) {
        const char* v = args ? args->GetValue(parameter.c_str()) : nullptr;
        out = std::to_string(v ? strlen(v) : 0);
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER:  URL Parameter \"%s\", Length=%s", parameter.c_str(), out.c_str());
    } else if (Begins(k, "NUMBER") || Begins(k, "HEXNUMBER")) {
        std::string format;
        out = NumberRendering(k, value, &format);
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: URL Parameter \"%s\" NUMBER \"%s\"= \"%s\"", parameter.c_str(),
                  format.c_str(), out.c_str());
    } else if (Begins(k, "DATE")) {
        out = DateRendering(s, r, cursor, k, value);
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: URL Parameter \"%s\" = %s", parameter.c_str(), out.c_str());
    } else if (Begins(k, "ESCAPE")) {
        out = Percent(value, nullptr, 20000);
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: URL Parameter \"%s\" = %s", parameter.c_str(), out.c_str());
    } else if (Is(k, "RAW") && (runFlags & 1)) {
        // The text as it arrived: for trusted templates only.
        out = value ? FieldTextToPage(value, HTTPServerCharset(), page) : "";
    } else if (Begins(k, "TRANSLATE") || Is(k, "LITERAL") || Is(k, "STRING") || Is(k, "MLESCAPE") || Is(k, "RAW")) {
        // RAW also ends up here when bit 0 of runFlags is clear, and is then HTML-encoded like
        // LITERAL and STRING.
        out = Encoded(value, page);
        if (!Begins(k, "TRANSLATE"))
            ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: URL Parameter \"%s\" = \"%s\"", parameter.c_str(),
                      out.c_str());
    } else {
        // Also reached with no rendering word or an unknown one.
        out = DefaultRendering(s, parameter.c_str(), value, found);
        ModuleLog(kLogHTTPScript, 3, "X-MG-URL-PARAMETER: URL Parameter \"%s\" = \"%s\"", parameter.c_str(), out.c_str());
    }
    return Put(s, out);
}
