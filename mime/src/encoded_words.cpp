// RFC 2047 encoded words in both directions and the general base64 decoder.
#include <cctype>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "doc/docbuf.h"
#include "mime/content_headers.h"
#include "zp/zp_codepage.h"
#include "zp/zp_numtext.h"

namespace {

// '=' is left out on purpose: Base64Decode tests for it first, as the end of the data. Whatever
// fails here is skipped there, so line breaks and blanks inside base64 text do no harm.
bool IsB64(unsigned char c) { return isalnum(c) || c == '+' || c == '/'; }

// The result is 0 to 15, or -1 for a foreign character, so callers can test both digits of an
// escape for a sign before combining them.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Q text of an encoded word (RFC 2047, 4.2) into out; at most max bytes.
void DecodeQ(const char* p, size_t n, std::string* out, size_t max) {
    // The limit is compared with the whole size of out, so bytes already in the string count
    // towards max.
    for (size_t i = 0; i < n && out->size() < max; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '_') {
            out->push_back(' ');
        } else if (c == '=') {
            // A '=' before CR or CR LF yields no output. i stops on the last byte of the break
            // because the loop itself steps past it.
            if (i + 1 < n && p[i + 1] == '\r') {
                i++;
                if (i + 1 < n && p[i + 1] == '\n') i++;
                continue;
            }
            // A digit beyond the end counts as foreign, so a cut escape such as "=4" takes the
            // malformed branch. A full one such as "=E9" gives 14 * 16 + 9 = 233.
            int hi = i + 1 < n ? HexValue(static_cast<unsigned char>(p[i + 1])) : -1;
            int lo = i + 2 < n ? HexValue(static_cast<unsigned char>(p[i + 2])) : -1;
            if (hi >= 0 && lo >= 0) {
                out->push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                // A malformed escape stays as it is, its digits in upper case.
                out->push_back('=');
                // Up to two following characters are consumed without being interpreted, so a '_'
                // among them stays '_'. "=g1" comes out as "=G1".
                for (size_t k = 1; k <= 2 && i + 1 < n && out->size() < max; k++) {
                    out->push_back(static_cast<char>(toupper(static_cast<unsigned char>(p[i + 1]))));
                    i++;
                }
            }
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

struct EncodedWord {
    size_t length = 0;      // bytes of the whole word from "=?" through "?="
    std::string decoded;
    uint16_t codePage = 0;  // 20000 for an unknown charset (the word is kept)
};

// Reads the encoded word at p (which starts with "=?"), bounded by end. False when it is none.
bool ReadEncodedWord(const char* p, const char* end, EncodedWord* w) {
    // The two bytes "=?" are skipped unchecked; the caller must have matched them within the
    // bounds.
    const char* cs = p + 2;
    const char* q = cs;
    while (q < end && *q != '?' && *q > ' ' && static_cast<unsigned char>(*q) < 127) q++;
    // The charset name must have 1 to 64 printable ASCII characters and be closed by '?'.
    if (q == cs || q >= end || *q != '?' || q - cs > 64) return false;
    if (q + 2 >= end) return false;
    char enc = static_cast<char>(toupper(static_cast<unsigned char>(q[1])));
    if ((enc != 'B' && enc != 'Q') || q[2] != '?') return false;
    // The search for "?=" starts behind the third '?'. In "?Q?=41?=" the "?=" formed by that '?'
    // and the first escape is therefore not mistaken for the end of the word.
    const char* text = q + 3;
    const char* t = text;
    while (t + 1 < end && !(t[0] == '?' && t[1] == '=')) {
        // A blank or line break inside the text means this is no encoded word; the caller then
        // copies the '=' as plain text.
        if (t[0] == ' ' || t[0] == '\t' || t[0] == '\r' || t[0] == '\n') return false;
        t++;
    }
    if (t + 1 >= end) return false;
    // Counted from the charset name through "?=", this leaves at most 1013 bytes of text, so the
    // 1024-byte limits of the two decoders below never cut a word.
    if (t + 2 - cs > 1019) return false;
    w->length = static_cast<size_t>(t + 2 - p);
    // The charset name, without an RFC 2231 language ("utf-8*en").
    std::string name(cs, static_cast<size_t>(q - cs));
    size_t star = name.find('*');
    if (star != std::string::npos) name.resize(star);
    w->codePage = CharsetNameToCP(name.c_str());
    w->decoded.clear();
    // length is already set here although decoded is empty: the caller needs it to copy the word
    // unchanged and step over it.
    if (w->codePage == 20000) return true;
    size_t n = static_cast<size_t>(t - text);
    if (enc == 'Q') {
        DecodeQ(text, n, &w->decoded, 1024);
    } else {
        uint8_t buf[1024 + 3];
        size_t got = Base64Decode(text, n, buf, 1024, nullptr);
        w->decoded.assign(reinterpret_cast<char*>(buf), got);
    }
    return true;
}

// A blank passes unless specials names it; QCost and EncodeRun handle it before asking, since it
// is written as '_'.
bool NeedsWordEscape(unsigned char c, const char* specials) {
    return c < 32 || c > 126 || c == 0x7F || strchr(specials, c) != nullptr;
}

// Length in bytes of the character at p (never beyond end).
size_t CharLength(const char* p, const char* end, uint16_t cp) {
    if (p >= end) return 0;
    size_t n;
    if (cp == kCPUTF8) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The lead byte only announces a length; the loop below counts the continuation bytes that
        // are there. E2 82 followed by 'A' gives 2, not 3, and a stray continuation byte counts as
        // one character.
        n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        size_t k = 1;
        while (k < n && p + k < end && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) k++;
        n = k;
    } else if (IsMultiByteCP(cp)) {
        const char* q = NextCharCP(p, p, cp);
        n = q > p ? static_cast<size_t>(q - p) : 1;
    } else {
        n = 1;
    }
    // NextCharCP is not told where the text ends, so its step is clipped here. The result stays at
    // least 1 for non-empty input, which keeps the loop in EncodeRun moving.
    if (p + n > end) n = static_cast<size_t>(end - p);
    return n ? n : 1;
}

bool Convert(const char* p, size_t n, uint16_t from, uint16_t to, std::string* out) {
    if (from == to) {
        out->assign(p, n);
        return true;
    }
    char buf[1024];
    // room goes in as the buffer size and comes back as the number of bytes written.
    uint64_t room = sizeof buf;
    uint16_t s = from, d = to;
    uint64_t used = CharsetConvert(p, n, &s, buf, &room, &d, kLineEndNone, kCSFlagComplete, kNormNone);
    if (used == 0 && n != 0) return false;
    out->assign(buf, room);
    return true;
}

// Counts what the Q branch of EncodeRun writes: one character for a blank or plain byte, three for
// "=XX". The two must agree, or words outgrow their limit.
size_t QCost(const std::string& bytes, const char* specials) {
    size_t cost = 0;
    for (unsigned char c : bytes) cost += (c == ' ' || !NeedsWordEscape(c, specials)) ? 1 : 3;
    return cost;
}

// The text (codePage) as a run of encoded words separated by blanks, each at most 75 characters.
// Returns false when no charset name exists; a piece that cannot be converted ends the run.
bool EncodeRun(const char* text, size_t len, uint16_t codePage, const char* specials, std::string* out) {
    uint16_t outCP = GetInternetCodePage(codePage);
    const char* name = CPToCharsetName(outCP);
    if (!name) return false;
    // Base64 serves code pages 932 and 10001 and those multi-byte pages that go out unconverted;
    // the rest use Q.
    bool useB = codePage == 932 || codePage == 10001 || (IsMultiByteCP(codePage) && outCP == codePage);
    const char* p = text;
    const char* end = text + len;
    bool first = true;
    while (p < end) {
        // The longest piece of whole characters that fits one word.
        const char* q = p;
        // conv holds the current trial, best the last one that fitted; a failed trial must not
        // overwrite best.
        std::string conv, best;
        const char* bestEnd = p;
        while (q < end) {
            size_t cl = CharLength(q, end, codePage);
            if (static_cast<size_t>(q + cl - p) > 159) break;
            // Each trial converts the piece again from its start, so conv is the complete content
            // of one word and can be decoded without its neighbours.
            if (!Convert(p, static_cast<size_t>(q + cl - p), codePage, outCP, &conv)) break;
            // 39 bytes make 52 base64 characters, and Q text may take 53. With the 7 characters of
            // "=?", "?B?" and "?=", a charset name of up to 15 characters keeps the word within
            // 75.
            bool fits = useB ? conv.size() <= 39 : QCost(conv, specials) <= 53;
            if (!fits) break;
            q += cl;
            best = conv;
            bestEnd = q;
        }
        // Not even one character could be converted or fitted. Leaving with p before end makes the
        // result false, though the words already written remain in out.
        if (bestEnd == p) break;
        if (!first) out->push_back(' ');
        first = false;
        out->append("=?").append(name).append(useB ? "?B?" : "?Q?");
        if (useB) {
            // best has at most 39 bytes here, so 52 characters are needed.
            char b64[64];
            uint64_t n = Base64Encode(best.data(), best.size(), b64, sizeof b64);
            out->append(b64, n);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            for (unsigned char c : best) {
                if (c == ' ') {
                    out->push_back('_');
                } else if (NeedsWordEscape(c, specials)) {
                    out->push_back('=');
                    out->push_back(kHex[c >> 4]);
                    out->push_back(kHex[c & 15]);
                } else {
                    out->push_back(static_cast<char>(c));
                }
            }
        }
        out->append("?=");
        p = bestEnd;
    }
    return p >= end;
}

// The caller owns the array and must release it with delete[]; null means the allocation failed.
char* Dup(const std::string& s) {
    char* r = new (std::nothrow) char[s.size() + 1];
    if (!r) return nullptr;
    memcpy(r, s.data(), s.size());
    r[s.size()] = 0;
    return r;
}

// Plain text of this shape has to be encoded itself, or a decoder would take it for an encoded
// word. The length test keeps "=?=" out, where one '?' would serve both ends.
bool LooksEncoded(const char* p, size_t n) {
    return n > 3 && p[0] == '=' && p[1] == '?' && p[n - 2] == '?' && p[n - 1] == '=';
}

// Stricter than the first test in RFC2047EncodeHeader: quotes, parentheses, '=', '?' and '_' count
// too, but only once some other part of the header has made encoding necessary.
bool WordNeedsEncoding(const char* p, size_t n) {
    if (LooksEncoded(p, n)) return true;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c > 126 || strchr("\"=?_()", c)) return true;
    }
    return false;
}

}  // namespace

size_t Base64Decode(const char* source, size_t length, uint8_t* output, size_t size, size_t* consumed) {
    if (consumed) *consumed = 0;
    if (!source || !output) return 0;
    // Only whole groups that fit are taken: a size of 1024 allows 341 groups, 1364 characters,
    // giving 1023 bytes. A size below 3 decodes nothing.
    const size_t maxChars = size / 3 * 4;
    std::string clean;
    size_t i = 0;
    bool padded = false;
    while (i < length) {
        unsigned char c = static_cast<unsigned char>(source[i]);
        if (c == '=') {
            i++;
            if (i < length) i++;  // the second "=" (or whatever stands there) belongs to the group
            padded = true;
            break;
        }
        if (IsB64(c)) {
            // The character that no longer fits is not counted in consumed, so a caller can resume
            // there. The limit is a multiple of four, so the cut falls between groups.
            if (clean.size() == maxChars) break;
            clean.push_back(static_cast<char>(c));
        }
        i++;
    }
    if (consumed) *consumed = i;
    (void)padded;
    // A group cut short keeps the bytes it completed.
    size_t rem = clean.size() % 4;
    // A single left-over character holds six bits, too few for a byte, and is dropped. Two give
    // one byte and three give two: "TWE" becomes "TWE=" and decodes to "Ma".
    if (rem == 1) clean.pop_back();
    else if (rem == 2) clean.append("==");
    else if (rem == 3) clean.append("=");
    size_t n = ZPBase64Decode(clean.data(), clean.size(), output, size);
    return n > size ? size : n;
}

// Decodes in place and returns 1 only if at least one word was decoded; otherwise text and
// codePage are left as they were.
int32_t RFC2047Decode(char* text, size_t size, uint16_t* codePage) {
    if (!text || size == 0) return 0;
    // strnlen keeps the scan inside the buffer even if text has no terminator.
    size_t len = strnlen(text, size);
    const char* first = nullptr;
    for (size_t i = 0; i + 1 < len; i++)
        if (text[i] == '=' && text[i + 1] == '?') {
            first = text + i;
            break;
        }
    if (!first) return 0;
    const char* end = text + len;
    std::string out(text, static_cast<size_t>(first - text));
    const char* p = first;
    bool changed = false;
    bool lastWasWord = false;
    size_t pendingWhite = 0;  // blanks copied after the last decoded word
    while (p < end) {
        EncodedWord w;
        if (p + 1 < end && p[0] == '=' && p[1] == '?' && ReadEncodedWord(p, end, &w)) {
            if (w.codePage == 20000) {
                // The raw word counts as ordinary text, so the blanks on both sides of it are
                // kept.
                out.append(p, w.length);
                lastWasWord = false;
            } else {
                // Blanks between two decoded words only separate them and are taken back out:
                // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab". They had to be copied first, because
                // before plain text they stay.
                if (lastWasWord && pendingWhite) out.resize(out.size() - pendingWhite);
                out.append(w.decoded);
                // With several words, the caller is left with the code page of the last one
                // decoded.
                if (codePage) *codePage = w.codePage;
                changed = true;
                lastWasWord = true;
            }
            pendingWhite = 0;
            p += w.length;
            continue;
        }
        char c = *p++;
        out.push_back(c);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pendingWhite++;
        } else {
            lastWasWord = false;
            pendingWhite = 0;
        }
    }
    if (!changed) return 0;
    size_t n = out.size() < size - 1 ? out.size() : size - 1;
    memcpy(text, out.data(), n);
    text[n] = 0;
    return 1;
}

int32_t RFC2047DecodeString(char* text, uint16_t* codePage) {
    if (!text) return 0;
    // The terminator is included in the size. The result always fits, since a decoded word is
    // shorter than its encoded form.
    return RFC2047Decode(text, strlen(text) + 1, codePage);
}

char* RFC2047EncodeWord(const char* text, uint16_t codePage) {
    if (!text) return nullptr;
    // '=', '?' and '_' are escaped inside a word but do not by themselves call for one: "a_b"
    // needs no encoding, while next to a non-ASCII character its '_' becomes "=5F".
    static const char kSpecials[] = "()<>@,;:[]\\\"=?_";
    bool needed = false;
    for (const char* p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c > 126 || strchr("()<>@,;:[]\\\"", c)) needed = true;
    }
    // Null stands both for text that can go out as it is and for a failed encoding.
    if (!needed) return nullptr;
    std::string out;
    if (!EncodeRun(text, strlen(text), codePage, kSpecials, &out) || out.empty()) return nullptr;
    return Dup(out);
}

char* RFC2047EncodeHeader(const char* text, uint16_t codePage) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    bool needed = LooksEncoded(text, len);
    for (size_t i = 0; i < len && !needed; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c > 126) needed = true;
    }
    if (!needed) return nullptr;
    static const char kSpecials[] = "\"=?_()";
    std::string out;
    const char* p = text;
    const char* end = text + len;
    bool lastEncoded = false;
    while (p < end) {
        // Each round takes the blanks and the word after them as a pair, so that the original
        // spacing can be copied or encoded along with the word.
        const char* white = p;
        while (p < end && (*p == ' ' || *p == '\t')) p++;
        const char* word = p;
        while (p < end && *p != ' ' && *p != '\t') p++;
        if (word == p) {  // trailing blanks
            out.append(white, static_cast<size_t>(p - white));
            break;
        }
        if (!WordNeedsEncoding(word, static_cast<size_t>(p - word))) {
            out.append(white, static_cast<size_t>(p - white));
            lastEncoded = false;
            continue;
        }
        // A run of words that need encoding, with the blanks between them.
        const char* runEnd = p;
        // Neighbouring words are encoded as one run because a decoder drops blanks between encoded
        // words. In "Grüße für alle" the first two words and their blank form the run, and " alle"
        // is copied plain. Blanks after the run are left to the next round.
        for (;;) {
            const char* q = runEnd;
            while (q < end && (*q == ' ' || *q == '\t')) q++;
            const char* w2 = q;
            while (q < end && *q != ' ' && *q != '\t') q++;
            if (w2 == q || !WordNeedsEncoding(w2, static_cast<size_t>(q - w2))) break;
            runEnd = q;
        }
        // Blanks between a plain word and an encoded word stay as they are; between two encoded
        // words a decoder drops them, so they go inside (none occur here: runs are maximal).
        const char* runStart = lastEncoded ? white : word;
        if (!lastEncoded) out.append(white, static_cast<size_t>(word - white));
        std::string enc;
        // One run that cannot be encoded gives up the whole header; no partly encoded text is
        // returned.
        if (!EncodeRun(runStart, static_cast<size_t>(runEnd - runStart), codePage, kSpecials, &enc)) return nullptr;
        out.append(enc);
        p = runEnd;
        lastEncoded = true;
    }
    return Dup(out);
}

// Splits a header value into pieces for folded lines, preferably right behind an encoded word.
// Empty text gives no pieces.
std::vector<std::string> RFC2047FoldPieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = std::string::npos;
        size_t probe = text.find("?= ", start);
        // The piece includes the "?=" but not the blank: with "?= " found 70 characters in, it is
        // 72 long.
        if (probe != std::string::npos && probe + 2 - start <= 127) end = probe + 2;
        if (end == std::string::npos && text.size() - start > 127) {
            // The search may hit the character just past the limit, so a piece can have the full
            // 127. A blank at start itself is refused, as it would give an empty piece.
            size_t blank = text.rfind(' ', start + 127);
            if (blank != std::string::npos && blank > start) end = blank;
            // Without a blank the remainder stays whole unless it would not fit a line.
            else if (text.size() - start > 900) end = start + 900;
        }
        if (end == std::string::npos || end >= text.size()) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end;
        // One blank at the break is dropped from the pieces; further blanks begin the next piece.
        // A cut at 900 characters has no blank to drop.
        if (start < text.size() && text[start] == ' ') start++;
    }
    return pieces;
}
