// Character references of the HTML reader: in text, and in attribute values in place.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "charset/charset.h"
#include "doc/htmlparser.h"

namespace {

struct EntityEntry {
    const char* name;
    uint32_t code;
    uint8_t substitute;
};

const EntityEntry HTMLEntityTable[] = {
#include "html401_entities.inc"
};
constexpr int kEntityCount = int(sizeof HTMLEntityTable / sizeof HTMLEntityTable[0]);

const EntityEntry* FindEntity(const char* name) {
    int lo = 0, hi = kEntityCount - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::strcmp(name, HTMLEntityTable[mid].name);
        if (c == 0) return &HTMLEntityTable[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

uint8_t SubstituteOf(uint32_t code) {
    for (const auto& e : HTMLEntityTable)
        if (e.code == code) return e.substitute;
    return 0;
}

bool AlNum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Windows-1252 meanings of the bytes 0x80-0x9F (0: undefined there).
const uint16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A numeric reference that stands for nothing: control characters other than tab, line feed,
// form feed and carriage return, and the Unicode non-characters. It is read and written as
// nothing, so no such byte reaches the text.
constexpr uint32_t kNoCharacter = 0xFFFFFFFFu;

bool NoCharacter(uint64_t v) {
    return (v >= 0x01 && v <= 0x08) || v == 0x0B || (v >= 0x0E && v <= 0x1F) || v == 0x7F ||
           (v >= 0xFDD0 && v <= 0xFDEF) || (v <= 0x10FFFF && (v & 0xFFFE) == 0xFFFE);
}

// The code of a collected reference: 0 for unknown or empty. Numbers that are no character
// (0, surrogates, beyond U+10FFFF) read as U+FFFD, 0x80-0x9F as their Windows-1252
// characters where the target is Unicode, and controls and non-characters as kNoCharacter.
uint32_t ReferenceCode(const char* name, bool numeric, uint8_t* substitute) {
    *substitute = 0;
    if (!name[0]) return 0;
    if (!numeric) {
        const EntityEntry* e = FindEntity(name);
        if (!e) {
            char lower[HTMLParser::kEntityNameMax + 1];
            size_t i = 0;
            for (; name[i] && i < sizeof lower - 1; ++i)
                lower[i] = (name[i] >= 'A' && name[i] <= 'Z') ? char(name[i] + 32) : name[i];
            lower[i] = 0;
            e = FindEntity(lower);
        }
        if (!e) return 0;
        *substitute = e->substitute;
        return e->code;
    }
    uint64_t v = 0;
    bool any = false;
    if (name[0] == 'x' || name[0] == 'X') {
        for (const char* p = name + 1; *p; ++p) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (*p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (*p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                break;
            v = std::min<uint64_t>(v * 16 + uint64_t(d), 0x110000);  // past Unicode is past it, however far
            any = true;
        }
    } else {
        for (const char* p = name; *p >= '0' && *p <= '9'; ++p) {
            v = std::min<uint64_t>(v * 10 + uint64_t(*p - '0'), 0x110000);
            any = true;
        }
    }
    if (!any) return 0;
    if (NoCharacter(v)) return kNoCharacter;
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = 0xFFFD;
    *substitute = SubstituteOf(uint32_t(v));
    return uint32_t(v);
}

// How much of a numeric reference's text (after "#") its number takes: "x" and hexadecimal digits,
// or decimal digits. What follows is text, not part of the reference.
size_t NumericLength(const char* name) {
    size_t n = 0;
    if (name[0] == 'x' || name[0] == 'X') {
        n = 1;
        while (std::isxdigit(uint8_t(name[n]))) ++n;
        return n;
    }
    while (name[n] >= '0' && name[n] <= '9') ++n;
    return n;
}

// In running text a name that is no reference may begin with one of the references HTML has always
// read without their ";", those of the Latin-1 characters and "amp", "lt", "gt" and "quot" (with
// AMP, COPY, GT, LT, QUOT and REG): its longest such beginning is read and the rest stays text, so
// "&notit;" is "¬it;" and "&quote;" a quotation mark before "e;", as browsers read them. Returns
// the length of that beginning, 0 for none.
size_t LegacyPrefix(const char* name, uint32_t* code, uint8_t* substitute) {
    static const char* const kUpper[] = {"AMP", "COPY", "GT", "LT", "QUOT", "REG"};
    char prefix[HTMLParser::kEntityNameMax + 1];
    for (size_t n = std::min(std::strlen(name), sizeof prefix - 1); n >= 2; --n) {
        std::memcpy(prefix, name, n);
        prefix[n] = 0;
        const EntityEntry* e = FindEntity(prefix);
        if (!e)
            for (const char* u : kUpper)
                if (std::strcmp(prefix, u) == 0) {
                    for (size_t i = 0; i < n; ++i) prefix[i] = char(prefix[i] + 32);
                    e = FindEntity(prefix);
                }
        if (e && e->code < 0x100) {
            *code = e->code;
            *substitute = e->substitute;
            return n;
        }
    }
    return 0;
}

// Bytes for a code in code page cp (UTF-32BE converted). Returns the count.
uint32_t ConvertCode(uint32_t code, uint16_t cp, char* out, uint32_t room) {
    const uint8_t be[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    uint16_t s = 12001, d = cp;
    uint64_t outLen = room;
    (void)CharsetConvert(be, 4, &s, out, &outLen, &d, kLineEndNone, kCSFlagComplete, kNormNone);
    return uint32_t(outLen);
}

// The bytes of a code for a page: (multibyte pages) converted, (single-byte pages) its byte, else
// its substitute from Windows-1252, else 26.
uint32_t EncodeFor(uint32_t code, uint8_t substitute, uint16_t cp, char* out, uint32_t room) {
    if (code >= 0x80 && code <= 0x9F && k1252High[code - 0x80]) code = k1252High[code - 0x80];
    if (IsMultiByteCP(cp)) {
        if (cp == 12001) {
            if (room < 4) return 0;
            out[0] = char(code >> 24);
            out[1] = char(code >> 16);
            out[2] = char(code >> 8);
            out[3] = char(code);
            return 4;
        }
        return ConvertCode(code, cp, out, room);
    }
    uint8_t b = UnicodeToCPByte(code, cp);
    if (b == 26 && substitute != 0 && substitute != 26) {
        b = substitute;
        if (cp != 1252) {
            const char in[2] = {char(substitute), 0};
            char conv[8];
            if (CharsetConvertString(in, 1252, conv, sizeof conv, cp, kLineEndNone) == 1) b = uint8_t(conv[0]);
        }
    }
    out[0] = char(b);
    return 1;
}

// Whether a code goes out as its own byte: ASCII, and in a single-byte page 0x80-0x9F where that
// byte is the Windows-1252 character the number names (in Windows-1252 itself, or where Windows-1252
// leaves the byte undefined); other pages get the character converted.
bool RawByte(uint32_t code, uint16_t cp) {
    if (code < 0x80) return true;
    return code <= 0x9F && !IsMultiByteCP(cp) && (cp == 1252 || !k1252High[code - 0x80]);
}

}  // namespace

uint32_t HTMLEntityCode(const char* name, uint8_t* substitute) {
    uint8_t s = 0;
    const EntityEntry* e = name ? FindEntity(name) : nullptr;
    if (e) s = e->substitute;
    if (substitute) *substitute = s;
    return e ? e->code : 0;
}

uint8_t UnicodeToCPByte(uint32_t code, uint16_t cp) {
    if (code < 0x80) return uint8_t(code);
    char out[8];
    const uint8_t be[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
    uint16_t s = 12001, d = cp;
    uint64_t outLen = sizeof out;
    const uint64_t used = CharsetConvert(be, 4, &s, out, &outLen, &d, kLineEndNone, kCSFlagComplete | kCSFlagStrict,
                                         kNormNone);
    if (used != 4 || outLen != 1) return 26;
    return uint8_t(out[0]);
}

void HTMLParser::DecodeEntity() {
    // A reference may be cut by the end of a block: what was read of it waits for the next one.
    if (!entityPending_) {
        entityPending_ = true;
        entityStage_ = 0;
        entityLen_ = 0;
        entityNumeric_ = false;
    }
    int c = NextChar();
    if (entityStage_ == 0) {
        if (c == 0) return;
        entityStage_ = 1;
        if (c == '#') {
            entityNumeric_ = true;
            c = NextChar();
        }
    }
    while (c > 0 && AlNum(c)) {
        if (entityLen_ < kEntityNameMax) entityName[entityLen_++] = char(c);
        c = NextChar();
    }
    if (c == 0) return;
    FinishEntity(c);
}

void HTMLParser::FinishEntity(int c) {
    entityPending_ = false;
    const bool numeric = entityNumeric_;
    entityName[entityLen_] = 0;
    const bool semi = c == ';';
    if (!semi && c > 0) pushback = c;
    (void)FlushText();
    uint8_t substitute = 0;
    uint32_t code = ReferenceCode(entityName, numeric, &substitute);
    // Written text: white space after it counts, as after any text.
    spaceSuppressed = 0;
    if (contentMode != ContentCapture) tagCode = 0;
    size_t used = numeric ? NumericLength(entityName) : std::strlen(entityName);
    if (code == 0 && (numeric || (used = LegacyPrefix(entityName, &code, &substitute)) == 0)) {
        (void)PutChar('&');
        if (numeric) (void)PutChar('#');
        (void)PutString(entityName);
        if (semi) (void)PutChar(';');
        return;
    }
    if (code != kNoCharacter) PutReferenceCode(code, substitute);
    // What followed a reference read from the beginning of the name (or a number) stays text.
    if (entityName[used]) {
        (void)PutString(entityName + used);
        if (semi) (void)PutChar(';');
    }
}

void HTMLParser::PutReferenceCode(uint32_t code, uint8_t substitute) {
    const uint16_t src = partner->SrcCharSet();
    if (RawByte(code, src)) {
        (void)PutChar(int(code));
        return;
    }
    char out[16];
    if (IsMultiByteCP(src) && src != 12001 && contentMode == ContentNormal) {
        // Sent in the partner's target page as a chunk of its own.
        const uint16_t dst = partner->DstCharSet();
        const uint32_t len = EncodeFor(code, substitute, dst, out, 14);
        partner->SetSrcCharSet(dst);
        (void)PutBytes(out, len);
        (void)FlushText();
        partner->SetSrcCharSet(src);
        return;
    }
    const uint32_t len = EncodeFor(code, substitute, src, out, 14);
    (void)PutBytes(out, len);
}

char* HTMLParser::DecodeEntitiesInPlace(char* text, uint16_t cp) {
    if (!text) return nullptr;
    char* r = text;
    char* w = text;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        const char* start = r;
        const char* p = r + 1;
        const bool numeric = *p == '#';
        if (numeric) ++p;
        char name[kEntityNameMax + 1];
        int n = 0;
        while (AlNum(uint8_t(*p))) {
            if (n < kEntityNameMax) name[n++] = *p;
            ++p;
        }
        name[n] = 0;
        // A number ends where its digits end: what follows is text.
        if (numeric) {
            p = start + 2;
            if (*p == 'x' || *p == 'X')
                for (++p; std::isxdigit(uint8_t(*p));) ++p;
            else
                while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == ';') ++p;
        uint8_t substitute = 0;
        const uint32_t code = ReferenceCode(name, numeric, &substitute);
        if (code == 0) {
            // Unknown: the "&" stays and reading goes on after it.
            *w++ = *r++;
            continue;
        }
        if (code == kNoCharacter) {
            r = const_cast<char*>(p);
            continue;
        }
        const uint32_t room = uint32_t(p - start);
        char out[16];
        uint32_t len;
        if (RawByte(code, cp)) {
            out[0] = char(code);
            len = 1;
        } else {
            len = EncodeFor(code, substitute, cp, out, sizeof out - 2);
        }
        if (len > room) len = 0;  // cannot happen for the references read here
        std::memcpy(w, out, len);
        w += len;
        r = const_cast<char*>(p);
    }
    *w = 0;
    return w;
}
