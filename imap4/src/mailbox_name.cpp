// Modified UTF-7 mailbox names. The internal form is UTF-8; the conversions keep no state between
// calls, so tasks may interleave them freely.
#include <cstring>

#include "imap4/imap_wire.h"

namespace {

// Converts mailbox names between UTF-8 and modified UTF-7. Encoding takes each run of bytes that
// may not stand directly, turns it into UTF-16BE and writes that as base64 between '&' and '-';
// decoding reverses this and copies a broken run through unchanged while reporting the name as
// invalid. The versions that fill a caller's buffer wrap the string versions and cut only at a
// whole piece or character. The alphabet has ',' where base64 has '/', and AlphabetValue must stay
// in step with it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int AlphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// UTF-8 to UTF-16BE; bytes that are not UTF-8 become U+FFFD.
std::string Utf8ToUtf16BE(std::string_view in) {
    std::string out;
    size_t i = 0;
    auto put16 = [&](uint32_t u) {
        out.push_back(char(u >> 8));
        out.push_back(char(u & 0xFF));
    };
    while (i < in.size()) {
        uint8_t b = uint8_t(in[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0) {
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3;
        } else if (b >= 0xF0 && b < 0xF5) {
            len = 4;
        }
        if (len > 1) {
            bool ok = i + len <= in.size();
            // Strips the length marker from the lead byte: 0x7F >> len leaves 0x1F, 0x0F or 0x07
            // for two, three or four bytes.
            uint32_t v = b & (0x7F >> len);
            for (size_t k = 1; ok && k < len; k++) {
                uint8_t c = uint8_t(in[i + k]);
                if ((c & 0xC0) != 0x80) ok = false;
                v = (v << 6) | (c & 0x3F);
            }
            // Smallest value allowed for each length, which rejects overlong forms. E0 80 AF would
            // give 0x2F, below 0x800; only its first byte is then consumed, and as the other two
            // cannot start a character either, the result is three U+FFFD.
            static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[len] && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
                cp = v;
            } else {
                len = 1;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair. U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D
            // and lower bits 0x200 give DE00.
            cp -= 0x10000;
            put16(0xD800 + (cp >> 10));
            put16(0xDC00 + (cp & 0x3FF));
        } else {
            put16(cp);
        }
    }
    return out;
}

// UTF-16BE to UTF-8; false for an odd length or a lone surrogate.
bool Utf16BEToUtf8(const uint8_t* d, size_t n, std::string* out) {
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        uint32_t u = uint32_t(d[i]) << 8 | d[i + 1];
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 3 >= n) return false;
            uint32_t l = uint32_t(d[i + 2]) << 8 | d[i + 3];
            // On failure out may already hold the characters before the break, so the caller must
            // discard it.
            if (l < 0xDC00 || l >= 0xE000) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return false;
        }
        if (u < 0x80) {
            out->push_back(char(u));
        } else if (u < 0x800) {
            out->push_back(char(0xC0 | (u >> 6)));
            out->push_back(char(0x80 | (u & 0x3F)));
        } else if (u < 0x10000) {
            out->push_back(char(0xE0 | (u >> 12)));
            out->push_back(char(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(char(0x80 | (u & 0x3F)));
        } else {
            out->push_back(char(0xF0 | (u >> 18)));
            out->push_back(char(0x80 | ((u >> 12) & 0x3F)));
            out->push_back(char(0x80 | ((u >> 6) & 0x3F)));
            out->push_back(char(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

// Tells which bytes must be encoded. '/' is among them because it separates levels, so a whole
// path must be encoded level by level. All bytes of a multibyte UTF-8 character are 0x80 or above,
// so a run never splits one.
bool Shifted(uint8_t c) { return c < 0x20 || c == '/' || c >= 0x7F; }

size_t CopyCut(const std::string& s, char* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    size_t n = std::min(s.size(), outSize - 1);
    std::memcpy(out, s.data(), n);
    out[n] = 0;
    return n;
}

}  // namespace

size_t ModBase64Encode(const uint8_t* data, size_t n, char* out, size_t outSize) {
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        size_t left = n - i;
        uint32_t v = uint32_t(data[i]) << 16;
        if (left > 1) v |= uint32_t(data[i + 1]) << 8;
        if (left > 2) v |= data[i + 2];
        // A short last group gets no padding: one byte becomes 2 characters, two bytes become 3. A
        // '/' is 00 2F in UTF-16BE and comes out as "AC8".
        size_t chars = left >= 3 ? 4 : left + 1;
        // Stops before a group that does not fit. The output gets no terminating NUL; the returned
        // count is its only length.
        if (o + chars > outSize) break;
        for (size_t k = 0; k < chars; k++) out[o++] = kAlphabet[(v >> (18 - 6 * k)) & 0x3F];
    }
    return o;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "AC8" is 18 bits, giving 00
// 2F, and the 2 bits left over are dropped.
size_t ModBase64Decode(const char* text, size_t n, uint8_t* out, size_t outSize) {
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        int v = AlphabetValue(text[i]);
        if (v < 0) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (o >= outSize) return o;
            out[o++] = uint8_t(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return o;
}

std::string IMAPEncodeMailboxName(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        uint8_t c = uint8_t(name[i]);
        if (Shifted(c)) {
            size_t j = i;
            while (j < name.size() && Shifted(uint8_t(name[j]))) j++;
            std::string u16 = Utf8ToUtf16BE(name.substr(i, j - i));
            // Room for full groups, an upper bound: 4 bytes reserve 8 characters, use 6, and the
            // string is then shrunk to that.
            std::string b64((u16.size() + 2) / 3 * 4, '\0');
            b64.resize(ModBase64Encode(reinterpret_cast<const uint8_t*>(u16.data()), u16.size(), b64.data(), b64.size()));
            out += '&';
            out += b64;
            out += '-';
            i = j;
            continue;
        }
        if (c == '&') {
            out += "&-";
        } else {
            // The result is ready for use inside a quoted string. Decoding does not take these
            // backslashes out again; IMAP4DisplayLevel does when it needs the bare form.
            if (c == '"' || c == '\\') out += '\\';
            out += char(c);
        }
        i++;
    }
    return out;
}

const char* IMAPEncodeMailboxName(const char* name, char* out, size_t outSize) {
    if (!out || outSize == 0) return out;
    out[0] = 0;
    if (!name) return out;
    // Cut at the last whole piece: encode piece by piece.
    std::string_view in(name);
    size_t used = 0;
    size_t i = 0;
    while (i < in.size()) {
        size_t j = i + 1;
        if (Shifted(uint8_t(in[i])))
            while (j < in.size() && Shifted(uint8_t(in[j]))) j++;
        // A piece is one direct character with its escape, or a whole shifted run, so a cut never
        // leaves half an escape or an open '&' behind.
        std::string piece = IMAPEncodeMailboxName(in.substr(i, j - i));
        if (used + piece.size() > outSize - 1) break;
        std::memcpy(out + used, piece.data(), piece.size());
        used += piece.size();
        i = j;
    }
    out[used] = 0;
    return out;
}

std::string IMAPDecodeMailboxName(std::string_view name, bool* valid) {
    std::string out;
    bool ok = true;
    size_t i = 0;
    while (i < name.size()) {
        char c = name[i];
        // A raw control or non-ASCII byte makes the name invalid, but it is still copied to the
        // result.
        if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F) ok = false;
        if (c != '&') {
            out += c;
            i++;
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '-') {
            out += '&';
            i += 2;
            continue;
        }
        size_t j = i + 1;
        while (j < name.size() && AlphabetValue(name[j]) >= 0) j++;
        // A run of 3 has 18 bits, one UTF-16 unit and 2 bits over, and can pass; a run of 4 has
        // 24, leaving 8, and is refused.
        size_t run = j - i - 1;
        std::string bytes(run * 6 / 8 + 1, '\0');
        bytes.resize(ModBase64Decode(name.data() + i + 1, run, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
        std::string text;
        // Whole: a closing '-', no bits left over beyond padding, UTF-16 without lone surrogates.
        bool whole = run > 0 && j < name.size() && name[j] == '-' && (run * 6) % 16 < 6 &&
                     Utf16BEToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text);
        if (whole) {
            out += text;
            i = j + 1;
        } else {
            ok = false;
            // The run is kept as written, including its '&', so the loop always moves on by at
            // least one byte. An unclosed "&AC8" stays "&AC8".
            out.append(name.substr(i, j - i));
            i = j;
        }
    }
    if (valid) *valid = ok;
    return out;
}

const char* IMAPDecodeMailboxName(const char* name, char* out, size_t outSize, bool* valid) {
    std::string s = IMAPDecodeMailboxName(std::string_view(name ? name : ""), valid);
    // Cut at a whole UTF-8 character.
    if (out && outSize && s.size() > outSize - 1) {
        // s[n] is the first byte to be dropped. If it continues a character, n moves back to that
        // character's lead byte: 61 C3 A9 with an outSize of 3 starts at n = 2 and ends at 1,
        // keeping only the 61.
        size_t n = outSize - 1;
        while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;
        s.resize(n);
    }
    CopyCut(s, out, outSize);
    return out;
}

// Meant for the decoded name: "&AAA-" looks harmless as text and decodes with valid still true,
// yet it yields a NUL.
bool IMAPNameHasControl(std::string_view name) {
    for (size_t i = 0; i < name.size(); i++) {
        uint8_t c = uint8_t(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080-U+009F: C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < name.size() && uint8_t(name[i + 1]) >= 0x80 && uint8_t(name[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}
