// Percent coding of URL text, the path text of a name list and the Content-Type test.
#include "http/percent_coding.h"

#include <strings.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "http/header_bag.h"
#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "zp/zp_codepage.h"

const char kPercentEncodeDefaultSet[] = "<>\"#%{}|\\^~[]()'`+";
const char kPercentEncodePathSet[] = "<>\"#%{}|\\^~[]()'`/?+:&";

namespace {

constexpr size_t kWorkSize = 16384;  // the most converted bytes encoded, or decoded bytes held

int PctHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8 in the strict sense: shortest forms only, no surrogates, nothing past U+10FFFF.
// A byte that could pass for "/" or "." in an overlong form is therefore never taken as UTF-8.
bool WellFormedUTF8(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            i++;
            continue;
        }
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else return false;
        if (n - i <= need) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k <= need; k++)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

uint16_t PctResolve(uint16_t charset) { return charset == 20000 ? HTTPServerCharset() : charset; }

void PctWriteNul(char* at, uint16_t charset) {
    uint32_t n = charset ? CPNulSize(charset) : 1;
    memset(at, 0, n);
}

}  // namespace

uint16_t HTTPServerCharset() {
    const tMIMEInConfig& c = MIMEInConfig();
    uint16_t cs = c.serverCharset ? c.serverCharset() : 1252;
    return cs && cs != 20000 ? cs : 1252;
}

uint16_t HTTPSiteDefaultCharset() {
    const tMIMEInConfig& c = MIMEInConfig();
    return c.siteDefaultCharset ? c.siteDefaultCharset() : 0;
}

// ---- encoding ----

char* PercentEncodeN(const char* text, size_t length, char* out, size_t size, const char* reserved, uint16_t charset,
                     const char** end) {
    if (end) *end = text;
    if (!out || size == 0) return out;
    memset(out, 0, size);
    if (!text) return out;
    if (!reserved) reserved = kPercentEncodeDefaultSet;
    uint16_t cs = PctResolve(charset);
    bool asIs = cs == kCPUTF8 || cs == 20000 || cs == 0;
    size_t room = size - 1, used = 0, converted = 0;
    const char* src = text;
    const char* srcEnd = text + length;
    bool full = false;
    while (src < srcEnd && !full && converted < kWorkSize) {
        // One character of the source in UTF-8.
        unsigned char piece[32];
        size_t step = 1, pieceLen = 0;
        if (asIs) {
            piece[0] = uint8_t(*src);
            pieceLen = 1;
        } else {
            step = CharLenCP(src, cs);
            if (step == 0) step = 1;
            if (step > size_t(srcEnd - src)) step = size_t(srcEnd - src);
            uint16_t from = cs, to = kCPUTF8;
            uint64_t got = sizeof piece;
            uint64_t took = CharsetConvert(src, step, &from, piece, &got, &to, kLineEndNone, kCSFlagComplete, kNormNone);
            if (took == 0) got = 0;
            pieceLen = size_t(got);
        }
        if (converted + pieceLen > kWorkSize) break;
        converted += pieceLen;
        for (size_t k = 0; k < pieceLen; k++) {
            unsigned char b = piece[k];
            bool escape = b != '~' && (b <= 32 || b >= 128 || strchr(reserved, b) != nullptr);
            if (b == 0) escape = true;  // a NUL of the source never ends up raw in a URL
            size_t need = escape ? 3 : 1;
            if (used + need > room) {
                full = true;
                break;
            }
            if (escape) {
                static const char kHex[] = "0123456789ABCDEF";
                out[used++] = '%';
                out[used++] = kHex[b >> 4];
                out[used++] = kHex[b & 15];
            } else {
                out[used++] = char(b);
            }
        }
        if (!full) src += step;
    }
    out[used] = 0;
    if (end) *end = src;
    return out + used;
}

char* PercentEncode(const char* text, char* out, size_t size, const char* reserved, uint16_t charset) {
    return PercentEncodeN(text, text ? strlen(text) : 0, out, size, reserved, charset);
}

// ---- decoding ----

namespace {

size_t PercentDecodeAs(const char* text, size_t length, char* out, size_t size, uint16_t charset, bool* stoppedAtNul,
                       bool plusIsBlank) {
    if (stoppedAtNul) *stoppedAtNul = false;
    if (!out || size == 0) return 0;
    uint16_t want = PctResolve(charset);
    uint32_t nul = want ? CPNulSize(want) : 1;
    if (size < nul) {
        out[0] = 0;
        return 0;
    }
    if (!text) {
        PctWriteNul(out, want);
        return 0;
    }
    size_t limit = length ? length : strlen(text);
    size_t cap = kWorkSize + 1 - nul;
    std::string buf;
    buf.reserve(std::min(limit, cap));
    size_t i = 0;
    while (i < limit && text[i] && buf.size() < cap) {
        char c = text[i];
        if (c == '+' && plusIsBlank) {
            buf += ' ';
            i++;
            continue;
        }
        if (c != '%') {
            buf += c;
            i++;
            continue;
        }
        // An escape; with a given length only when it lies wholly inside it.
        if (i + 1 < limit && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
            size_t digits = 0;
            while (digits < 4 && i + 2 + digits < limit && PctHexValue(text[i + 2 + digits]) >= 0) digits++;
            bool cut = length && i + 6 > limit;  // four digits would reach beyond the given length
            if (digits == 4) {
                unsigned v = unsigned(PctHexValue(text[i + 2]) << 12 | PctHexValue(text[i + 3]) << 8 |
                                      PctHexValue(text[i + 4]) << 4 | PctHexValue(text[i + 5]));
                if (v == 0) {
                    if (stoppedAtNul) *stoppedAtNul = true;
                    break;
                }
                char u[3];
                size_t n;
                if (v >= 0x800) {
                    u[0] = char(0xE0 | (v >> 12));
                    u[1] = char(0x80 | ((v >> 6) & 0x3F));
                    u[2] = char(0x80 | (v & 0x3F));
                    n = 3;
                } else if (v >= 0x80) {
                    u[0] = char(0xC0 | (v >> 6));
                    u[1] = char(0x80 | (v & 0x3F));
                    n = 2;
                } else {
                    u[0] = char(v);
                    n = 1;
                }
                if (buf.size() + n > cap) break;
                buf.append(u, n);
                i += 6;
                continue;
            }
            if (digits >= 2 && !cut) {
                // "%u" with two digits only: read as "%" and the two digits, the "u" dropped.
                int v = PctHexValue(text[i + 2]) << 4 | PctHexValue(text[i + 3]);
                if (v == 0) {
                    if (stoppedAtNul) *stoppedAtNul = true;
                    break;
                }
                buf += char(v);
                i += 4;
                continue;
            }
            buf += '%';  // then the "u" as it is
            i++;
            continue;
        }
        if (i + 2 < limit && PctHexValue(text[i + 1]) >= 0 && PctHexValue(text[i + 2]) >= 0) {
            int v = PctHexValue(text[i + 1]) << 4 | PctHexValue(text[i + 2]);
            if (v == 0) {
                if (stoppedAtNul) *stoppedAtNul = true;
                break;
            }
            buf += char(v);
            i += 3;
            continue;
        }
        buf += '%';
        i++;
    }

    // Which set the decoded bytes are in.
    uint16_t have;
    if (WellFormedUTF8(reinterpret_cast<const unsigned char*>(buf.data()), buf.size())) {
        have = kCPUTF8;
    } else {
        have = HTTPServerCharset();
        uint16_t site = HTTPSiteDefaultCharset();
        if (have == kCPUTF8 && site) have = site;
    }
    if (want == 0 || want == have) {
        size_t n = std::min(buf.size(), size - nul);
        if (want && n < buf.size()) {
            // Not a character cut in two.
            size_t at = 0;
            while (at < n) {
                uint32_t step = CharLenCP(buf.data() + at, want);
                if (step == 0) step = 1;
                if (at + step > n) break;
                at += step;
            }
            n = at;
        }
        memcpy(out, buf.data(), n);
        PctWriteNul(out + n, want);
        return n;
    }
    uint16_t from = have, to = want;
    uint64_t got = size - nul;
    uint64_t took = buf.empty() ? 0 : CharsetConvert(buf.data(), buf.size(), &from, out, &got, &to, kLineEndNone,
                                                     kCSFlagComplete, kNormNone);
    if (took == 0 || got == 0) {
        size_t n = std::min(buf.size(), size - 1);
        memcpy(out, buf.data(), n);
        out[n] = 0;
        if (nul > 1 && size - n >= nul) PctWriteNul(out + n, want);
        return 0;
    }
    PctWriteNul(out + got, want);
    return size_t(got);
}

}  // namespace

size_t PercentDecodeChecked(const char* text, size_t length, char* out, size_t size, uint16_t charset,
                            bool* stoppedAtNul) {
    return PercentDecodeAs(text, length, out, size, charset, stoppedAtNul, true);
}

size_t PercentDecodePath(const char* text, size_t length, char* out, size_t size, uint16_t charset,
                         bool* stoppedAtNul) {
    return PercentDecodeAs(text, length, out, size, charset, stoppedAtNul, false);
}

size_t PercentDecodeN(const char* text, size_t length, char* out, size_t size, uint16_t charset) {
    return PercentDecodeChecked(text, length, out, size, charset, nullptr);
}

size_t PercentDecode(const char* text, char* out, size_t size, uint16_t charset) {
    return PercentDecodeChecked(text, 0, out, size, charset, nullptr);
}

// ---- request helpers ----

size_t PStrListToPath(const unsigned char* list, char* out, size_t size) {
    if (!out || size == 0) return 0;
    size_t used = 0;
    out[0] = 0;
    if (!list) return 0;
    while (*list) {
        size_t n = *list;
        if (used + 1 + n > size - 1) break;
        out[used++] = '|';
        memcpy(out + used, list + 1, n);
        used += n;
        list += n + 2;
    }
    out[used] = 0;
    return used;
}

bool IsContentType(const char* type, const CHTTPHeaderBag& headers) {
    if (!type) return false;
    const HTTPHeaderPair* pair = headers.Find("Content-Type");
    if (!pair) return false;
    const char* value = pair->GetValue();
    if (!strchr(value, ';')) return strcasecmp(value, type) == 0;
    std::string line = std::string("Content-Type: ") + value;
    tContentHeaders h;
    if (h.AddHeaderLine(line.c_str()) != 0 || h.AddHeaderLine(nullptr) != 0) return false;
    char rebuilt[256];
    snprintf(rebuilt, sizeof rebuilt, "%.126s/%.126s", h.Type() ? h.Type() : "text", h.GetSubtype());
    return strcasecmp(rebuilt, type) == 0;
}
