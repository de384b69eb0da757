// Envelope address checks and the line framing of SMTP message data.
#include "smtp/smtp_srv_data.h"

#include <cstring>

namespace {

bool DomainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '#' || c == '[' || c == ']';
}

}  // namespace

int32_t AddressSyntaxCheck(const char* address, bool allowEmpty) {
    if (!address) return 501;
    const char* p = address;
    // The source route: "@host,@host:".
    while (*p == '@') {
        p++;
        while (DomainChar(*p)) p++;
        if (*p == ',') {
            p++;
            if (*p != '@') return 501;
            continue;
        }
        if (*p == ':') {
            p++;
            break;
        }
        return 501;
    }
    if (!*p) return allowEmpty ? 250 : 501;
    bool quoted = false, quotedAt = false;
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20) return 501;
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\') {
            if (!p[1]) return 501;
            p++;
            if (static_cast<unsigned char>(*p) < 0x20) return 501;
        } else if (c == '@') {
            if (quoted) {
                quotedAt = true;
                continue;
            }
            const char* d = p + 1;
            if (!*d) return 501;
            for (; *d; d++)
                if (!DomainChar(*d)) return 501;
            return 250;
        }
    }
    return quotedAt ? 501 : 250;
}

void CSMTPDataLines::Reset() {
    line_.clear();
    strict_ = false;
    pendingCR_ = false;
    afterCRLF_ = true;
    ended_ = false;
    overflowed_ = false;
}

void CSMTPDataLines::Append(const uint8_t* data, size_t length) {
    if (line_.size() >= maxLine_) {
        if (length) overflowed_ = true;
        return;
    }
    size_t room = maxLine_ - line_.size();
    if (length > room) {
        overflowed_ = true;
        length = room;
    }
    line_.append(reinterpret_cast<const char*>(data), length);
}

void CSMTPDataLines::Emit(bool crlf) {
    if (crlf && afterCRLF_ && line_.size() == 1 && line_[0] == '.') {
        ended_ = true;
        line_.clear();
        return;
    }
    afterCRLF_ = crlf;
    if (proc_) proc_(owner_, line_.data(), line_.size());
    line_.clear();
}

size_t CSMTPDataLines::Feed(const uint8_t* data, size_t length) {
    size_t pos = 0;
    while (pos < length && !ended_) {
        if (pendingCR_) {
            pendingCR_ = false;
            if (data[pos] == '\n') {
                pos++;
                Emit(true);
                continue;
            }
            // A bare CR: a line end only in lenient mode.
            if (strict_) {
                static const uint8_t cr = '\r';
                Append(&cr, 1);
            } else {
                Emit(false);
            }
            continue;
        }
        const uint8_t* start = data + pos;
        size_t left = length - pos;
        size_t run = 0;
        while (run < left && start[run] != '\r' && start[run] != '\n') run++;
        Append(start, run);
        pos += run;
        if (pos >= length) break;
        uint8_t b = data[pos++];
        if (b == '\r') {
            pendingCR_ = true;
        } else if (strict_) {
            Append(&b, 1);  // a bare LF inside the line
        } else {
            Emit(false);
        }
    }
    return pos;
}
