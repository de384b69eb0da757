// Small shared mail helpers.
#include "mime/mime_util.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "zp/zp_codepage.h"

namespace {

// Null until a sender is set. Users load it once into a local, so the pointer they test is the one
// they call even if it is exchanged meanwhile.
std::atomic<GatewayEventSender> gSender{nullptr};
// Counts the calls of SendEventRecord, with or without a sender; notices are not counted.
std::atomic<uint32_t> gEvents{0};

// Packs four characters into a number, the first one highest, and fills short codes with blanks:
// PDF, quoted or not, gives 0x50444620. Four question marks stand for no code and give 0.
uint32_t MacCode(const char* t) {
    if (t[0] == '"') t++;
    if (strncmp(t, "????", 4) == 0) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t c = (t[i] && t[i] != '"') ? uint8_t(t[i]) : uint8_t(' ');
        if (!t[i]) {
            // The string has ended, so the remaining places are filled here without reading beyond
            // its terminator.
            for (; i < 4; i++) v = v << 8 | ' ';
            return v;
        }
        v = v << 8 | c;
    }
    return v;
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Bytes of s (at most max) that end on a character boundary of codePage.
size_t CutChars(const char* s, size_t len, size_t max, uint16_t cp) {
    // Beyond this line s is longer than max, so the byte at s[max] may be read.
    if (len <= max) return len;
    if (cp == kCPUTF8) {
        size_t n = max;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
        return n;
    }
    if (IsMultiByteCP(cp)) {
        // In these pages a byte alone does not tell whether it begins a character, so the text is
        // walked from its start. The walk stops at a character that would cross max, or when
        // NextCharCP does not advance.
        const char* p = s;
        const char* end = s + max;
        while (p < end) {
            const char* q = NextCharCP(p, p, cp);
            if (q <= p || q > end) break;
            p = q;
        }
        return size_t(p - s);
    }
    return max;
}

}  // namespace

// Splits the line at white space into type, Mac type, Mac creator, extension and an optional
// number. The result is 1 only if the first four are there; on a short line the columns already
// read stay in the entry and the others are zero.
int32_t ParseMIMETypeLine(const char* line, tMIMETypeEntry* entry, MIMETypeLogProc log, void* context) {
    if (!line || !entry) {
        if (log) log(context, line ? "mimeType is NULL" : "string is NULL");
        return 0;
    }
    memset(entry, 0, sizeof *entry);
    std::vector<std::string> tok;
    const char* p = line;
    while (*p) {
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        const char* s = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
        if (p > s) tok.emplace_back(s, size_t(p - s));
    }
    if (tok.size() < 1) {
        if (log) log(context, "MIME Type has no host type");
        return 0;
    }
    snprintf(entry->mimeType, sizeof entry->mimeType, "%s", tok[0].c_str());
    if (tok.size() < 2) {
        if (log) log(context, "MIME Type \"%s\" has no Mac type", entry->mimeType);
        return 0;
    }
    entry->macType = MacCode(tok[1].c_str());
    if (tok.size() < 3) {
        if (log) log(context, "MIME Type \"%s\" has no Mac creator", entry->mimeType);
        return 0;
    }
    entry->macCreator = MacCode(tok[2].c_str());
    if (tok.size() < 4) {
        if (log) log(context, "MIME Type \"%s\" has no file extension", entry->mimeType);
        return 0;
    }
    snprintf(entry->extension, sizeof entry->extension, "%s", tok[3].c_str());
    for (char* c = entry->extension; *c; c++) *c = char(tolower(static_cast<unsigned char>(*c)));
    if (tok.size() >= 5) entry->number = int32_t(strtol(tok[4].c_str(), nullptr, 10));
    return 1;
}

void MakeSafeFileName(const char* name, char* buffer, size_t size, uint16_t codePage) {
    MakeSafeFileNameKeeping(name, buffer, size, codePage, "");
}

void MakeSafeFileNameKeeping(const char* name, char* buffer, size_t size, uint16_t codePage, const char* keep) {
    if (!buffer || size == 0) return;
    size_t nul = CPNulSize(codePage);
    // There must be room for at least one byte beside the terminator, whose width depends on the
    // code page; a smaller buffer is only zeroed.
    if (size < nul + 1) {
        memset(buffer, 0, size);
        return;
    }
    size_t room = size - nul;
    std::string n = name ? name : "";
    std::string result;
    if (n.size() <= room) {
        result = n;
    } else {
        // Shortening takes from the base so that the extension survives: with room for 10 bytes,
        // abcdefghij.txt becomes abcdef.txt. A dot in first place does not count as the start of
        // an extension.
        size_t dot = n.rfind('.');
        if (dot != std::string::npos && dot > 0) {
            std::string base = n.substr(0, dot), ext = n.substr(dot);
            // This keep is a byte count and hides the parameter of the same name inside this
            // block; the replacement loop below uses the parameter again.
            size_t keep;
            if (ext.size() < room) keep = room - ext.size();
            else if (room < base.size()) keep = room - room / 3;
            else keep = base.size();
            result = base.substr(0, CutChars(base.data(), base.size(), keep, codePage));
            // Taken from the real length of the base, which can be shorter than keep when the cut
            // moved back to a character boundary.
            size_t left = room - result.size();
            result += ext.substr(0, CutChars(ext.data(), ext.size(), left, codePage));
        } else {
            result = n.substr(0, CutChars(n.data(), n.size(), room, codePage));
        }
    }
    for (size_t i = 0; i < result.size(); i++) {
        unsigned char c = static_cast<unsigned char>(result[i]);
        // Only single-byte characters: a multibyte page's second byte is left alone.
        if (IsMultiByteCP(codePage) && codePage != kCPUTF8 && c >= 0x80) {
            const char* q = NextCharCP(result.data() + i, result.data() + i, codePage);
            // The second byte can have the value of a backslash, as in Shift-JIS, and replacing it
            // would destroy the character.
            if (q > result.data() + i + 1) i = size_t(q - result.data()) - 1;
            continue;
        }
        // The test of c comes first because strchr also finds the terminating zero. One byte
        // replaces one byte, so the length worked out above still holds.
        if (c && strchr("\\/:*?\"<>|", c) && !(keep && strchr(keep, c))) result[i] = '-';
    }
    memcpy(buffer, result.data(), result.size());
    memset(buffer + result.size(), 0, nul);
}

void MakeSafeFileNameP(const char* name, unsigned char* buffer, size_t size, uint16_t codePage) {
    if (!buffer || size < 2) return;
    char tmp[256 + 4];
    // One byte of the buffer goes to the length. The room also covers the terminator that
    // MakeSafeFileName writes, so 64 bytes hold at most 62 characters on a page with a one-byte
    // terminator.
    size_t room = size - 1 < 256 ? size - 1 : 256;
    MakeSafeFileName(name, tmp, room, codePage);
    size_t n = strnlen(tmp, room);
    if (n > 255) n = 255;
    buffer[0] = uint8_t(n);
    memcpy(buffer + 1, tmp, n);
}

// Appends one field at offset and returns the offset after it, to be passed to the next call. A
// null value adds nothing. The buffer's size is not known here, so the caller must have room; a
// string needs up to 262 bytes.
size_t PackFieldData(uint8_t* buffer, size_t offset, uint16_t fieldId, uint16_t type, const void* value) {
    if (!buffer) return 0;
    if (!value) return offset;
    uint8_t* p = buffer + offset;
    switch (type) {
        case 0: {
            const char* t = static_cast<const char*>(value);
            size_t n = strnlen(t, 255);
            Put16(p, fieldId);
            // The length counts the type word, the string's length byte and its characters: "abc"
            // gives 6, and the whole field takes 10 bytes.
            Put16(p + 2, uint16_t(n + 3));
            Put16(p + 4, 0);
            p[6] = uint8_t(n);
            memcpy(p + 7, t, n);
            return offset + 7 + n;
        }
        case 6:
        case 7: {
            int16_t v;
            memcpy(&v, value, 2);
            Put16(p, fieldId);
            Put16(p + 2, 4);
            Put16(p + 4, type);
            Put16(p + 6, uint16_t(v));
            return offset + 8;
        }
        case 14: {
            int32_t v;
            memcpy(&v, value, 4);
            Put16(p, fieldId);
            Put16(p + 2, 6);
            Put16(p + 4, 14);
            Put16(p + 6, uint16_t(uint32_t(v) >> 16));
            Put16(p + 8, uint16_t(v));
            return offset + 10;
        }
        default: Put16(p, fieldId); return offset;
    }
}

void SetGatewayEventSender(GatewayEventSender sender) { gSender.store(sender); }
uint32_t GatewayEventCount() { return gEvents.load(); }

void BuildGatewayEvent(uint8_t* m, uint16_t code, const char* text) {
    // m must have 1056 bytes. Zeroing them first also ends the text, which is cut to 399 bytes and
    // copied without a terminator.
    memset(m, 0, 1056);
    size_t n = text ? strnlen(text, 399) : 0;
    memcpy(m + 2, &code, 2);
    // Counts the text and the two bytes of the word before it, with the top bit set: "abc" gives
    // 0x8005. This word and the code are stored in the machine's byte order, the word at 10 high
    // byte first.
    uint16_t len = uint16_t((n + 2) | 0x8000);
    memcpy(m + 8, &len, 2);
    Put16(m + 10, 107);
    if (n) memcpy(m + 12, text, n);
}

void SendEventRecord(const char* host, const char* address, const char* mailAddress, const char* kind,
                     const char* detail) {
    std::string t;
    for (const char* v : {host, address, mailAddress, kind, detail}) {
        // A null value still gets its tab, so later columns keep their places: only a host h and a
        // kind k give h, three tabs and k. Tabs at the end are removed after the cut to 399, which
        // may itself leave some there.
        t += v ? v : "";
        t += '\t';
    }
    if (t.size() > 399) t.resize(399);
    while (!t.empty() && t.back() == '\t') t.pop_back();
    gEvents.fetch_add(1);
    uint8_t m[1056];
    BuildGatewayEvent(m, 3002, t.c_str());
    if (GatewayEventSender s = gSender.load()) s(m, sizeof m);
}

void SendGatewayNotice(const char* text) {
    uint8_t m[1056];
    BuildGatewayEvent(m, 3003, text);
    if (GatewayEventSender s = gSender.load()) s(m, sizeof m);
}

// Looks the code up in a fixed list; a code that is not in it, 0 included, is not fatal.
bool IsFatalAttachmentError(int32_t code) {
    static const int32_t kCodes[] = {1001, 1003, 1006, 1007, 1008, 1009, 1014, 1017, 1020, 1028, 1029, 1030, 1031,
                                     1033, 1036, 1040, 1044, 1047, 1048, 1052, 1063, 1066, 1106, 1107, 1111};
    for (int32_t c : kCodes)
        if (c == code) return true;
    return false;
}
