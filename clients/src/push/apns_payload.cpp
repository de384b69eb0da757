// The JSON payload of an Apple push and the header block of its request.
#include <cstdio>

#include "clients/apns_push.h"

namespace {

// The length of the UTF-8 sequence at p (at most n bytes), 0 when it is not one: overlong
// forms, surrogates and code points above U+10FFFF are not.
size_t UTF8Length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (len == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
    if (len == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
    return len;
}

}  // namespace

bool AppendJSONText(std::string* out, std::string_view text, size_t room) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0, used = 0;
    char esc[8];
    while (i < text.size()) {
        const unsigned char c = p[i];
        std::string_view piece;
        size_t take = 1;
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = char(c);
            piece = {esc, 2};
        } else if (c < 0x20) {
            const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b"
                                : c == '\f' ? "\\f" : nullptr;
            if (named) {
                piece = named;
            } else {
                std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
                piece = {esc, 6};
            }
        } else if (c < 0x80) {
            piece = {reinterpret_cast<const char*>(p + i), 1};
        } else if (size_t n = UTF8Length(p + i, text.size() - i)) {
            piece = {reinterpret_cast<const char*>(p + i), n};
            take = n;
        } else {
            piece = "\\ufffd";
        }
        if (used + piece.size() > room) return false;
        out->append(piece);
        used += piece.size();
        i += take;
    }
    return true;
}

std::string BuildAPNSPayload(const APNSPayloadInput& in) {
    char badge[16];
    std::snprintf(badge, sizeof badge, "%d", int(in.unread));
    if (in.objectName.empty()) return std::string("{\"aps\":{\"badge\":") + badge + "}}";
    // The parts after the subject, with the name and the text each held to a share of the room
    // (the item's texts are short; these bounds only matter for texts made to break the limit).
    std::string rest = " : ";
    AppendJSONText(&rest, in.objectName, 1024);
    rest += std::string("\",\"badge\":") + badge + ",\"sound\":\"" + (in.silent ? "blank" : "triangle2") + ".aiff\"}";
    if (!in.payloadText.empty()) {
        rest += ",\"p\":\"";
        AppendJSONText(&rest, in.payloadText, 1024);
        rest += "\"";
    }
    rest += "}";
    std::string out = "{\"aps\":{\"alert\":\"";
    const size_t fixed = out.size() + rest.size();
    AppendJSONText(&out, in.subject, kAPNSPayloadMax - fixed);
    out += rest;
    return out;
}

std::string APNSTokenHex(const uint8_t* token) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(kAPNSTokenLength * 2);
    for (size_t i = 0; i < kAPNSTokenLength; i++) {
        hex += digits[token[i] >> 4];
        hex += digits[token[i] & 15];
    }
    return hex;
}

std::string BuildAPNSHeaderBlock(const uint8_t* token, std::string_view host, std::string_view topic,
                                 const std::vector<uint32_t>& tableSizeUpdates) {
    std::string b;
    for (uint32_t size : tableSizeUpdates) HPACKPutInteger(&b, 0x20, 5, size);
    b += char(0x83);  // :method POST (static 3)
    b += char(0x87);  // :scheme https (static 7)
    b += char(0x04);  // :path, a literal without indexing under the name of static 4
    HPACKPutString(&b, "/3/device/" + APNSTokenHex(token));
    HPACKPutInteger(&b, 0x40, 6, 38);  // host (static 38), with incremental indexing
    HPACKPutString(&b, host);
    b += char(0x40);  // new names, with incremental indexing
    HPACKPutString(&b, "apns-topic");
    HPACKPutString(&b, topic);
    b += char(0x40);
    HPACKPutString(&b, "apns-push-type");
    HPACKPutString(&b, "alert");
    return b;
}

APNSOutcome APNSOutcomeOf(int status) {
    if (status >= 200 && status < 300) return APNSOutcome::kDone;
    if (status == 429 || (status >= 500 && status < 600)) return APNSOutcome::kRetryLater;
    if (status >= 400 && status < 500) return APNSOutcome::kDropped;
    return APNSOutcome::kRetry;
}
