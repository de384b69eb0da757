// Questions about code pages: classification, names, Internet and Windows pages, byte-order marks,
// ISO-2022 detection, locale names and fonts, and the common page for mixed output.
#include "charset/charset.h"
#include "charset/engine.h"
#include "charset/cptext.h"
#include "cs_resource.h"
#include "cs_translators.h"
#include "zp/zp_codepage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <strings.h>

bool IsUnicodeCP(uint16_t cp) {
    return cp == kCPUTF16LE || cp == kCPUTF16BE || cp == kCPUTF32LE || cp == kCPUTF32BE || cp == kCPUTF7 ||
           cp == kCPUTF8;
}

// Every Unicode page counts as multi-byte here, UTF-16 and UTF-32 included, because the default
// case hands the question on to IsUnicodeCP.
bool IsMultiByteCP(uint16_t cp) {
    switch (cp) {
    case 932: case 936: case 949: case 950: case 1361: case 10001: case 10002: case 10003: case 10025:
    case 20001: case 20002: case 20003: case 20004: case 20014:
        return true;
    default:
        return IsUnicodeCP(cp);
    }
}

// The Unicode test is needed because the UTF-32 pages 12000 and 12001 fall inside the 10000 to
// 20000 range and would otherwise get CR. So 10006 gives CR, while 12000 and 1252 give CRLF. Both
// ends of the range are included.
int32_t DefaultLineEndMode(uint16_t cp) {
    return (cp >= 10000 && cp <= 20000 && !IsUnicodeCP(cp)) ? kLineEndCR : kLineEndCRLF;
}

// The tests run in order and the first match decides. 936 gives 0, UTF-8 gives 1, 10006 gives 2
// and 437 gives 4. A page that no list names, such as 28592, gets 3. 949 sits in the last list, so
// it sorts with the 437 group and not with 932, 936 and 950.
int32_t CodePageSortClass(uint16_t cp) {
    if (cp == 932 || cp == 936 || cp == 950 || (cp >= 1250 && cp <= 1257) || cp == 1361) return 0;
    if (IsUnicodeCP(cp)) return 1;
    if ((cp >= 10000 && cp <= 10007) || cp == 10021 || cp == 10025 || cp == 10029 || cp == 10079 || cp == 10081)
        return 2;
    switch (cp) {
    case 437: case 708: case 709: case 710: case 711: case 720: case 737: case 775: case 819: case 850:
    case 851: case 852: case 855: case 857: case 860: case 861: case 862: case 863: case 864: case 865:
    case 866: case 869: case 874: case 949:
        return 4;
    default:
        return 3;
    }
}

uint16_t GetNativeCodePage() { return kCPUTF8; }

// ---- Pages of the running system ----
// A page is valid when the program converts it: the Unicode forms, US-ASCII, and every page with
// a translator in both directions.
bool IsValidCodePage(uint16_t cp) {
    // kCPDefault is what the name and font lookups return for "not found", so rejecting it here
    // keeps a failed lookup from passing as a real page.
    if (cp == 0 || cp == kCPDefault) return false;
    // UTF-7 is held back from this shortcut and has to pass the translator test below like any
    // ordinary page.
    if (IsUnicodeCP(cp) && cp != kCPUTF7) return true;
    if (cp == kCPASCII) return true;
    // Initialisation comes before the translator lookups. The early returns above do not depend on
    // it.
    CharsetsEnsureInit();
    return FindToUnicodeTranslator(cp) && FindFromUnicodeTranslator(cp);
}

int32_t ValidCodePageOr1252(uint16_t cp) { return IsValidCodePage(cp) ? cp : 1252; }

// Pages from 20000 up give 0 even when they are valid, so UTF-8 and the 28591 family never come
// back from here.
int32_t WindowsCodePageOrZero(uint16_t cp) { return (cp < 20000 && IsValidCodePage(cp)) ? cp : 0; }

namespace {

// The charset part of a locale name such as "de_DE.ISO-8859-15@euro"; 0 when there is none.
uint16_t LocaleCharsetPage(const char* loc) {
    // LocaleVariable returns null when no variable is set, so null has to be accepted here, and an
    // empty string is treated the same way.
    if (!loc || !*loc) return 0;
    const char* dot = strchr(loc, '.');
    if (!dot) return 0;
    char name[64];
    size_t n = 0;
    // Copies what follows the dot up to the '@' modifier or the end: "de_DE.ISO-8859-15@euro"
    // leaves "ISO-8859-15", which the name table turns into 28605. At most 63 characters are
    // taken, which leaves room for the terminating zero.
    for (const char* p = dot + 1; *p && *p != '@' && n < sizeof(name) - 1; ++p) name[n++] = *p;
    name[n] = 0;
    if (!strcasecmp(name, "utf8") || !strcasecmp(name, "utf-8")) return kCPUTF8;
    uint16_t cp = CharsetNameToCP(name);
    // An unknown name becomes 0 and not kCPDefault, so callers can write "cp ? cp : fallback".
    return cp == kCPDefault ? 0 : cp;
}

// Follows the POSIX order: LC_ALL overrides the category, and LANG is the last resort. A variable
// set to an empty string counts as unset. The returned pointer belongs to the environment, so use
// it before the environment is changed.
const char* LocaleVariable(const char* category) {
    const char* v = getenv("LC_ALL");
    if (v && *v) return v;
    v = getenv(category);
    if (v && *v) return v;
    v = getenv("LANG");
    return (v && *v) ? v : nullptr;
}

}  // namespace

// The page comes straight from the locale and is not checked for a translator;
// GetValidAnsiCodePage adds that check. A locale with no charset part, such as "C", gives 1252.
// One that names ISO-8859-2 gives 28592, not the Windows page 1250.
uint16_t GetACP() {
    uint16_t cp = LocaleCharsetPage(LocaleVariable("LC_CTYPE"));
    return cp ? cp : 1252;
}

int32_t GetValidAnsiCodePage() { return ValidCodePageOr1252(GetACP()); }

// Differs from GetACP only in the fallback: without a usable charset in the locale, the answer
// comes from GetResourceCharset and not from the fixed 1252.
uint16_t GetSystemAnsiCodePage() {
    uint16_t cp = LocaleCharsetPage(LocaleVariable("LC_CTYPE"));
    return cp ? cp : GetResourceCharset();
}

// 55535 is the largest script whose page still fits in 16 bits (65535). A larger value would wrap
// around, so it falls back to page 10000, which is script 0.
uint16_t ScriptToCodePage(uint32_t script) { return script < 55536 ? uint16_t(script + 10000) : 10000; }

// The Windows East Asian pages are first moved to their counterparts in the 10000 range: 936
// becomes 10025 and yields script 25. A result of 0 is ambiguous, since it stands both for page
// 10000 and for a page without a script.
uint32_t CodePageToScript(uint16_t cp) {
    if (cp == 932) cp = 10001;
    else if (cp == 936) cp = 10025;
    else if (cp == 950) cp = 10002;
    else if (cp == 1361) cp = 10003;
    return (cp >= 10000 && cp <= 19999) ? cp - 10000u : 0;
}

// ---- Font charsets ----
uint8_t CodePageToFontCharset(uint16_t cp) {
    // Several pages share one charset, so the mapping loses detail: 437 gives 0, and
    // FontCharsetToCodePage turns 0 into 1252.
    switch (cp) {
    case 437: case 819: case 850: case 852: case 863: case 1252: return 0;
    case 737: case 851: case 869: case 1253: return 161;
    case 857: case 1254: return 162;
    case 862: case 1255: return 177;
    case 864: case 1256: return 178;
    case 775: case 1257: return 186;
    case 855: case 1251: return 204;
    case 874: return 222;
    case 1250: return 238;
    case 932: return 128;
    case 949: return 129;
    case 1361: return 130;
    case 936: return 134;
    case 950: return 136;
    case 10021: return 98;
    case 10025: return 102;
    case 10029: return 106;
    case 10079: return 156;
    case 10081: return 158;
    default:
        // Pages 10000 to 10007 run in step with charsets 77 to 84, so 10006 gives 83. Pages that
        // match nothing get 1, which the reverse mapping answers with kCPDefault.
        if (cp >= 10000 && cp <= 10007) return uint8_t(77 + (cp - 10000));
        return 1;
    }
}

uint16_t FontCharsetToCodePage(uint32_t charset) {
    // Only the low byte counts, so 384 is read as 128 and gives 932.
    uint8_t c = uint8_t(charset);
    if (c >= 77 && c <= 84) return uint16_t(10000 + (c - 77));
    switch (c) {
    case 0: return 1252;
    case 98: return 10021;
    case 102: return 10025;
    case 106: return 10029;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 156: return 10079;
    case 158: return 10081;
    case 161: return 1253;
    case 162: return 1254;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return kCPDefault;
    }
}

// Unlisted pages fall back to "CP1252", so that name does not prove that the page is 1252. The
// strings are literals and must not be freed.
const char* CodePageToFontCharsetName(uint16_t cp) {
    switch (cp) {
    case 737: case 851: case 869: case 1253: return "CP1253";
    case 775: case 1257: return "CP1257";
    case 855: case 1251: return "CP1251";
    case 857: case 1254: return "CP1254";
    case 862: case 1255: return "CP1255";
    case 864: case 1256: return "CP1256";
    case 874: return "TIS-620";
    case 932: case 10001: return "Shift-JIS";
    case 936: case 10025: return "GB2312";
    case 949: case 1361: return "eucKR";
    case 950: case 10002: return "Big5";
    case 1250: return "CP1250";
    case 10000: return "Apple Roman";
    case 20014: return "GBK";
    default: return "CP1252";
    }
}

uint16_t FontCharsetNameToCodePage(const char* name) {
    // Not an exact inverse of CodePageToFontCharsetName: 949 and 1361 both give "eucKR", and that
    // name comes back as 1361. Names are compared with case here, unlike in CharsetNameToCP.
    static const struct { const char* name; uint16_t cp; } kNames[] = {
        {"Shift-JIS", 932}, {"GB2312", 936}, {"GBK", 20014}, {"eucKR", 1361}, {"Big5", 950},
        {"CP1255", 1255},   {"CP1256", 1256}, {"CP1253", 1253}, {"CP1254", 1254}, {"TIS-620", 874},
        {"CP1250", 1250},   {"CP1251", 1251}, {"Apple Roman", 10000}, {"CP1257", 1257}, {"CP1252", 1252},
    };
    if (!name) return kCPDefault;
    for (const auto& e : kNames)
        if (!strcmp(e.name, name)) return e.cp;
    return kCPDefault;
}

// ---- Charset names ----
namespace {

// One pairing of a page and a name. Pages and names may both repeat across rows, so row order
// decides which one a lookup returns.
struct CharsetNameRow {
    uint16_t cp;
    const char* name;
};

// Searched front to back; the first matching row wins in both directions.
const CharsetNameRow CharsetNameTable[] = {
    {20005, "US-ASCII"}, {1252, "ISO-8859-1"}, {kCPUTF8, "UTF-8"}, {kCPUTF8, "UTF8"}, {1201, "UTF-16"},
    {1201, "UTF-16BE"}, {1200, "UTF-16LE"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {1254, "ISO-8859-9"}, {28600, "ISO-8859-10"}, {28601, "ISO-8859-11"},
    {28602, "ISO-8859-12"}, {28603, "ISO-8859-13"}, {28604, "ISO-8859-14"}, {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"}, {932, "SHIFT_JIS"}, {932, "CP932"}, {20002, "ISO-2022-JP"}, {20009, "EUC-KR"},
    {20003, "ISO-2022-KR"}, {20004, "ISO-2022-CN"}, {20012, "ISO-2022-CN-EXT"}, {20013, "EUC-GB"},
    {936, "GB2312"}, {10025, "GB2312"}, {20014, "GBK"}, {950, "BIG5"}, {10002, "BIG5"},
    {20007, "ISO-2022-JP-1"}, {20008, "ISO-2022-JP-2"}, {65000, "UTF-7"}, {kCPUTF8, "UTF-2"}, {65000, "UTF-1"},
    {65000, "UNICODE-1-1-UTF-7"}, {1200, "UCS-2LE"}, {1201, "UCS-2BE"}, {1201, "UCS-2"}, {12001, "UTF-32"},
    {12001, "UCS-4"}, {12001, "UTF-32BE"}, {12001, "UCS-4BE"}, {12000, "UTF-32LE"}, {12000, "UCS-4LE"},
    {1252, "Windows-1252"}, {1252, "CP1252"}, {1252, "X-CP1252"}, {1250, "Windows-1250"}, {1250, "X-CP1250"},
    {1250, "CP1250"}, {1251, "Windows-1251"}, {1251, "CP1251"}, {1251, "X-CP1251"}, {1253, "Windows-1253"},
    {1253, "CP1253"}, {1253, "X-CP1253"}, {1254, "Windows-1254"}, {1254, "CP1254"}, {1254, "X-CP1254"},
    {1255, "Windows-1255"}, {1255, "CP-1255"}, {1255, "X-CP1255"}, {1256, "Windows-1256"}, {1256, "CP1256"},
    {1256, "X-CP1256"}, {1257, "Windows-1257"}, {1257, "CP-1257"}, {1257, "X-CP1257"}, {1258, "Windows-1258"},
    {1258, "CP-1258"}, {1258, "X-CP1258"}, {878, "KOI-8"}, {878, "KOI8-R"}, {878, "KOI8-U"}, {878, "IBM878"},
    {878, "CP878"}, {878, "X-CP878"}, {855, "IBM855"}, {866, "IBM866"}, {864, "IBM864"}, {708, "ASMO-708"},
    {709, "ASMO-449"}, {737, "IBM737"}, {851, "IBM851"}, {869, "IBM869"}, {862, "IBM862"}, {862, "x-HebIBM"},
    {857, "IBM857"}, {874, "IBM874"}, {775, "IBM775"}, {10029, "x-mac-ce"}, {852, "IBM852"},
    {10029, "x-mac-romanian"}, {10007, "x-mac-cyrillic"}, {10004, "x-mac-arabic"}, {10006, "x-mac-greek"},
    {10005, "x-mac-hebrew"}, {10081, "x-mac-turkish"}, {10021, "x-mac-thai"}, {10001, "SHIFT_JIS"},
    {28591, "ISO-8859-1"}, {28596, "ISO-8859-6-i"}, {28596, "ISO-8859-6-e"}, {28598, "ISO-8859-8-i"},
    {28598, "ISO-8859-8-e"}, {20001, "EUC-JP"}, {20001, "X-EUC-JP"}, {932, "X-SJIS"}, {10001, "X-SJIS"},
    {949, "ksc5601"}, {10003, "ksc5601"}, {20004, "ISO-2022-GB"}, {20006, "HZ-GB-2312"},
};
// Adding or removing a row stops the build until this count is changed too. When adding a row,
// check whether an earlier one already has the same page or name, because that one will win.
static_assert(sizeof(CharsetNameTable) / sizeof(CharsetNameTable[0]) == 119);

}  // namespace

// Gives the preferred name, which is the page's first row: 1254 answers "ISO-8859-9" although
// "Windows-1254" also has a row. Pages without a row, such as 10000 or 28599, give null, so
// callers must test for it.
const char* CPToCharsetName(uint16_t cp) {
    for (const auto& r : CharsetNameTable)
        if (r.cp == cp) return r.name;
    return nullptr;
}

// Case is ignored. The result need not lead back to the page a name came from: 28591 is named
// "ISO-8859-1", but that name finds the earlier row for 1252.
uint16_t CharsetNameToCP(const char* name) {
    if (!name) return kCPDefault;
    for (const auto& r : CharsetNameTable)
        if (!strcasecmp(r.name, name)) return r.cp;
    return kCPDefault;
}

// Folds related DOS, Windows, Mac and ISO pages into one page per script, so 866, 1251 and 10007
// all give 1251. Pages not listed pass through unchanged, among them 1250, 28592 and UTF-7.
uint16_t GetInternetCodePage(uint16_t cp) {
    switch (cp) {
    case 0: case 1252: case 10000: case 20000: case 28591: return 1252;
    case 855: case 866: case 1251: case 10007: case 28595: return 1251;
    case 775: case 1257: case 28594: case 28603: return 1257;
    case 950: case 10002: return 950;
    case 1255: return 1255;
    case 932: case 10001: case 20001: case 20002: return 20002;
    case 936: case 10025: case 20004: return 20004;
    case 949: case 1361: case 10003: case 20003: return 20009;
    case 708: case 709: case 710: case 711: case 720: case 864: case 1256: case 10004: case 28596: return 28596;
    case 737: case 851: case 869: case 1253: case 10006: case 28597: return 28597;
    case 862: case 10005: case 28598: return 28598;
    case 857: case 1254: case 10081: case 28599: return 28599;
    case 1258: case 28606: return 28606;
    case 1200: case 1201: case 12000: case 12001: case kCPUTF8: return kCPUTF8;
    default: return cp;
    }
}

// Folds ISO, EUC and ISO-2022 pages into the matching Windows page. DOS and Mac pages are not
// listed and stay as they are: 855 remains 855 here, while GetInternetCodePage makes it 1251.
uint16_t GetWindowsCodePage(uint16_t cp) {
    switch (cp) {
    case 20001: case 20002: case 20007: case 20008: return 932;
    case 20004: case 20006: case 20012: case 20013: return 936;
    case 20003: case 20009: return 949;
    case 28592: return 1250;
    case 878: case 28595: return 1251;
    case 28591: case 28605: return 1252;
    case 28597: return 1253;
    case 28599: return 1254;
    case 28598: return 1255;
    case 28596: return 1256;
    case 28594: case 28603: return 1257;
    case 28606: return 1258;
    case 1200: case 1201: case 12000: case 12001: case 65000: return kCPUTF8;
    default: return cp;
    }
}

// ---- Detection ----
int32_t DetectBOM(const void* buf, uint64_t n, uint16_t* cp) {
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    // Three kinds of result: -1 when there is no buffer or fewer than two bytes, 0 when no mark is
    // found, otherwise the number of bytes to skip.
    if (!b || n < 2) return -1;
    uint16_t page = 0;
    int32_t len = 0;
    // The four-byte marks must be tried first. FF FE 00 00 starts with the UTF-16LE mark FF FE, so
    // in the other order UTF-32LE would never be recognised. The price is that UTF-16LE text whose
    // first character is U+0000 is taken for UTF-32LE.
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) { page = kCPUTF32BE; len = 4; }
    else if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) { page = kCPUTF32LE; len = 4; }
    else if (b[0] == 0xFE && b[1] == 0xFF) { page = kCPUTF16BE; len = 2; }
    else if (b[0] == 0xFF && b[1] == 0xFE) { page = kCPUTF16LE; len = 2; }
    else if (n >= 3 && b[0] == 0xEF && ((b[1] == 0xBB && b[2] == 0xBF) || (b[1] == 0xBF && b[2] == 0xBE))) {
        // Besides EF BB BF, the sequence EF BF BE is accepted. It is U+FFFE in UTF-8, the mark
        // with its two bytes swapped before encoding.
        page = kCPUTF8;
        len = 3;
    }
    // The caller's page is written only when a mark was found, so a default stored there
    // beforehand survives.
    if (len && cp) *cp = page;
    return len;
}

uint16_t DetectISO2022N(const void* buf, uint64_t n, uint16_t sjisPage) {
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    if (!b) return 0;
    // The first escape sequence that is recognised decides the answer, and later ones are not
    // looked at. Unknown sequences are stepped over and the scan goes on.
    for (uint64_t i = 0; i < n; ++i) {
        if (b[i] != 0x1B) continue;
        // Every read past the ESC is guarded by this count, so a sequence cut off at the end of
        // the buffer is ignored and not read beyond it.
        uint64_t left = n - i - 1;  // bytes after the ESC
        const uint8_t* s = b + i + 1;
        if (left >= 2 && s[0] == '$') {
            if (s[1] == 'A') return 20004;
            if (s[1] == 'B') return 20002;
            if (left >= 3 && s[1] == '(' && s[2] == 'C') return 20003;
            // Korean and Chinese mail announces its set for G1 (and Chinese its CNS 11643 planes).
            if (left >= 3 && s[1] == ')' && s[2] == 'C') return 20003;
            if (left >= 3 && ((s[1] == ')' && (s[2] == 'A' || s[2] == 'G')) || (s[1] == '*' && s[2] == 'H'))) return 20004;
        } else if (left >= 2 && s[0] == '(') {
            if (s[1] == 'B' || s[1] == 'I' || s[1] == 'J') return 20002;
            if (s[1] == 'T') return 20004;
        }
    }
    // Only reached when no escape sequence matched, and only if the caller supplied a page to
    // return. One byte pair in the Shift-JIS lead and trail ranges is enough, for example 0x83
    // 0x41. Pairs are tried at every offset, not at character boundaries, so this is a guess and
    // not a validation.
    if (sjisPage) {
        // Written as i + 1 < n because n is unsigned: with an empty buffer, n - 1 would wrap to a
        // huge value.
        for (uint64_t i = 0; i + 1 < n; ++i) {
            uint8_t c = b[i], d = b[i + 1];
            if (((c >= 129 && c <= 159) || (c >= 224 && c <= 239)) && ((d >= 64 && d <= 126) || (d >= 128 && d <= 252)))
                return sjisPage;
        }
    }
    return 0;
}

uint16_t DetectISO2022(const char* text, uint16_t sjisPage) {
    if (!text) return 0;
    // The length stops at the first zero byte, so data that may contain zeros has to go to
    // DetectISO2022N with its real length.
    return DetectISO2022N(text, strlen(text), sjisPage);
}

// ---- Locale and font ----
void GetLocaleNameForCP(uint16_t cp, char* buf, uint32_t size) {
    if (!buf || size == 0) return;
    // Windows pages need no language: 1250 gives ".1250". Here and below, snprintf cuts the text
    // to the buffer size and still terminates it.
    if (cp >= 1250 && cp <= 1258) {
        snprintf(buf, size, ".%u", unsigned(cp));
        return;
    }
    const char* lang = "english";
    switch (cp) {
    case 878: case 28595: lang = "russian"; break;
    case 932: case 10001: case 20001: case 20002: case 20007: case 20008: lang = "japanese"; break;
    case 936: case 10025: case 20004: case 20012: case 20013: case 20014: lang = "chinese"; break;
    case 950: case 10002: lang = "taiwan"; break;
    case 20003: case 20009: lang = "korean"; break;
    case 28592: lang = "hungarian"; break;
    case 28594: lang = "lithuanian"; break;
    case 28597: lang = "greek"; break;
    case 28598: lang = "hebrew"; break;
    default: break;
    }
    const char* name = CPToCharsetName(cp);
    if (!name) {
        snprintf(buf, size, "%s", lang);
    } else if (!strncasecmp(name, "ISO-8", 5)) {
        // Skipping four characters drops "ISO-", so 28592 gives "hungarian.ISO8859-2". The prefix
        // test includes the 8 to leave the ISO-2022 names alone: 20002 gives
        // "japanese.ISO-2022-JP".
        snprintf(buf, size, "%s.ISO%s", lang, name + 4);
    } else {
        snprintf(buf, size, "%s.%s", lang, name);
    }
}

const char* GetDefaultFontForCP(uint16_t cp, const char* lang) {
    if (cp == 932 || cp == 10001 || cp == 20001 || cp == 20002) return "Osaka";
    // Only the first two letters count, in either case, so "ja", "ja_JP" and "Japanese" all match.
    // Null from this function means there is no special font for the page.
    if (lang && !strncasecmp(lang, "ja", 2)) return "Osaka";
    return nullptr;
}

// ---- Common page for mixed output ----
uint16_t PickCommonCodePageCore(uint16_t a, uint16_t b, uint16_t requested) {
    uint16_t r;
    // A requested page wins outright, even if it suits neither input. After that the order of the
    // tests is the priority between two different pages: 949 with 1251 gives 949. Moving a line
    // changes which script survives in mixed output. When no rule matches, the second page wins,
    // so 1252 followed by 1250 gives 1250.
    if (requested != kCPDefault) r = requested;
    else if (a == b) r = b;
    else if (IsUnicodeCP(a) || IsUnicodeCP(b)) r = kCPUTF8;
    else if (a == 20002 || b == 20002) r = 20002;
    else if (a == 932 || b == 932) r = 932;
    else if (a == 936 || b == 936 || a == 20004 || b == 20004) r = 936;
    else if (a == 20003 || b == 20003) r = 20003;
    // Korean and Traditional Chinese text arrives here as 20009 / 949 and 950 (the page maps
    // never yield 20003 for them): without these rules a Latin page would win and every Korean
    // or Chinese character of the output would be lost.
    else if (a == 20009 || b == 20009) r = 20009;
    else if (a == 949 || b == 949) r = 949;
    else if (a == 950 || b == 950) r = 950;
    else if (a == 1251 || b == 1251) r = 1251;
    else if (a == 1253 || b == 1253) r = 1253;
    else if (a == 1255 || b == 1255) r = 1255;
    else if (a == 1256 || b == 1256) r = 1256;
    else r = b;
    // kCPDefault can still get here when b itself is kCPDefault. It is replaced by UTF-8 so that
    // callers receive a real page.
    return r == kCPDefault ? uint16_t(kCPUTF8) : r;
}

uint16_t PickCommonCodePage(uint16_t first, uint16_t second, uint16_t requested) {
    // Only the two inputs are mapped to Internet pages; the requested page goes in as given. For
    // 932 with 28591 the core sees 20002 and 1252 and picks 20002, which the next line turns into
    // 932.
    uint16_t r = PickCommonCodePageCore(GetInternetCodePage(first), GetInternetCodePage(second), requested);
    if (r == 20002) return 932;
    // UTF-7 passes through GetInternetCodePage unchanged, and a request may name any Unicode form,
    // so the result is folded to UTF-8 here.
    return IsUnicodeCP(r) ? uint16_t(kCPUTF8) : r;
}

// Works like PickCommonCodePage but on Windows pages: 20009 with 28591 becomes 949 with 1252 and
// gives 949. There is no step from 20002 to 932 here, so a requested 20002 is returned as it is.
uint16_t PickCommonWindowsCodePage(uint16_t first, uint16_t second, uint16_t requested) {
    uint16_t r = PickCommonCodePageCore(GetWindowsCodePage(first), GetWindowsCodePage(second), requested);
    return IsUnicodeCP(r) ? uint16_t(kCPUTF8) : r;
}

// ---- Line breaks ----
namespace {

// Character codes that may not end a line and that may not begin one. Both lists must be in
// ascending order, because IsLineBreakCharCP uses a binary search and the loader keeps the order
// of the resource.
struct LineBreakTable {
    std::vector<uint16_t> noEnd, noBegin;
};

// The four tables are read once and kept; the resources do not change while the program runs.
const LineBreakTable* GetLineBreakTable(uint16_t id) {
    static std::mutex lock;
    // The map is never destroyed, so tables stay usable while the program shuts down. Inserting
    // into a std::map does not move existing entries, so a returned pointer remains valid after
    // the lock is released.
    static std::map<uint16_t, LineBreakTable>* tables = new std::map<uint16_t, LineBreakTable>;
    std::lock_guard<std::mutex> g(lock);
    auto it = tables->find(id);
    if (it != tables->end()) return &it->second;
    LineBreakTable t;
    std::vector<uint8_t> data;
    // If the resource cannot be read, the empty table is stored all the same. The load is then not
    // tried again, and no character of that page is restricted.
    if (cs::GetResourceData(cs::FourCC("MGlb"), int16_t(id), &data)) {
        size_t at = 0;
        // Reads one big-endian word: bytes 0x81 0x41 give 0x8141. With fewer than two bytes left
        // it fails, so a truncated resource ends the lists early and is never read past its end.
        auto word = [&](uint16_t* v) {
            if (at + 2 > data.size()) return false;
            *v = uint16_t(data[at] << 8 | data[at + 1]);
            at += 2;
            return true;
        };
        // The layout is a count followed by that many codes, first for noEnd and then for noBegin.
        uint16_t n = 0, v = 0;
        if (word(&n))
            for (uint16_t i = 0; i < n && word(&v); ++i) t.noEnd.push_back(v);
        if (word(&n))
            for (uint16_t i = 0; i < n && word(&v); ++i) t.noBegin.push_back(v);
    }
    auto& slot = (*tables)[id];
    slot = std::move(t);
    return &slot;
}

}  // namespace

bool IsLineBreakCharCP(const void* p, uint16_t cp, int32_t list) {
    if (!p) return false;
    // Related pages share a table, so 20014 uses the one for 936. Any other page has no table and
    // answers false, meaning no restriction.
    uint16_t id;
    switch (cp) {
    case 932: case 10001: id = 932; break;
    case 936: case 10025: case 20014: id = 936; break;
    case 949: case 10003: id = 949; break;
    case 950: case 10002: id = 950; break;
    default: return false;
    }
    const uint8_t* b = static_cast<const uint8_t*>(p);
    // The stored codes hold the lead byte high and the trail byte low, so the character is packed
    // the same way; a single byte stands for itself. The pointer must be at the start of a
    // character. The length is asked for the caller's page, not for the table id.
    uint16_t code = CharLenCP(p, cp) == 2 ? uint16_t(b[0] << 8 | b[1]) : b[0];
    const LineBreakTable* t = GetLineBreakTable(id);
    // List 1 selects the characters that may not end a line, and any other value the ones that may
    // not begin it.
    const std::vector<uint16_t>& v = list == 1 ? t->noEnd : t->noBegin;
    return std::binary_search(v.begin(), v.end(), code);
}

bool CannotBeginLineCP(const void* p, uint16_t cp) { return IsLineBreakCharCP(p, cp, 2); }
bool CannotEndLineCP(const void* p, uint16_t cp) { return IsLineBreakCharCP(p, cp, 1); }
