// The transfer decoders of incoming MIME parts: identity, CR LF, quoted-printable, base64 and
// uuencode (BinHex is in binhex.cpp).
#include "mime/xferdecoder.h"

#include <cstring>

#include "mime/content_headers.h"
#include "zp/zp_task.h"

namespace {

// Hex digit values (either case); -1 for every other byte.
struct XferHexTable {
    int8_t v[256];
    XferHexTable() {
        memset(v, -1, sizeof v);
        for (int i = 0; i < 10; i++) v['0' + i] = int8_t(i);
        for (int i = 0; i < 6; i++) v['A' + i] = v['a' + i] = int8_t(10 + i);
    }
};
const XferHexTable kXferHex;

// The bytes that end a literal run of quoted-printable: '=', CR and LF.
struct XferQPStopTable {
    uint8_t v[256] = {};
    XferQPStopTable() { v[uint8_t('=')] = v[uint8_t('\r')] = v[uint8_t('\n')] = 1; }
};
const XferQPStopTable kXferQPStop;

// RFC 2045 base64 values; '=' is 64; -1 for bytes that are skipped.
struct XferBase64Table {
    int8_t v[256];
    XferBase64Table() {
        memset(v, -1, sizeof v);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++) v[uint8_t(a[i])] = int8_t(i);
        v[uint8_t('=')] = 64;
    }
};
const XferBase64Table kXferBase64;

// uuencode: ' ' to '_' are 0 to 63, '`' is 0; -1 for bytes that are skipped.
int XferUUValue(uint8_t c) {
    if (c >= 0x20 && c <= 0x5F) return c - 0x20;
    if (c == 0x60) return 0;
    return -1;
}

}  // namespace

// ---- identity ----

int32_t CMXDNone::PutLine(const char* line) {
    if (!target) return 0;
    // A container passes a binary part's lines without their ends: the breaks between them are
    // bytes of the part.
    if (lastBreakToBoundary && line) {
        if (lineSeen) (void)target->Decoder("\r\n", 2);
        lineSeen = true;
    }
    return target->Decoder(line, line ? strlen(line) : 0);
}

int32_t CMXDNone::PutData(const void* data, uint64_t length) {
    if (!target) return 0;
    return target->Decoder(data, data ? length : 0);
}

int32_t CMXDCRLF::PutLine(const char* line) { return PutData(line, line ? strlen(line) : 0); }

int32_t CMXDCRLF::PutData(const void* data, uint64_t length) {
    if (!target) return 0;
    if (lastBreakToBoundary && data) {
        if (lineSeen) (void)target->Decoder("\r\n", 2);
        lineSeen = true;
        return target->Decoder(data, length);
    }
    int32_t r = target->Decoder(data, data ? length : 0);
    if (data) r = target->Decoder("\r\n", 2);
    return r;
}

// ---- base64 ----

CMXDBase64::CMXDBase64() {
    for (int32_t& v : value) v = -1;
}

CMXDBase64::~CMXDBase64() {
    if (outCount && target) target->Decoder(out, outCount);
}

void CMXDBase64::Out(uint8_t byte) {
    out[outCount++] = byte;
    if (outCount == kBlock) {
        if (target) target->Decoder(out, outCount);
        outCount = 0;
    }
}

int32_t CMXDBase64::PutLine(const char* line) { return PutData(line, line ? strlen(line) : 0); }

int32_t CMXDBase64::PutData(const void* data, uint64_t length) {
    if (!data) {
        done = 1;
        if (outCount && target) target->Decoder(out, outCount);
        outCount = 0;
        if (target) target->Decoder(nullptr, 0);
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + length;
    // A third-place '=' still takes a fourth character of the same data before decoding stops.
    bool lastChance = false;
    while (p < end && (!done || lastChance)) {
        int v = kXferBase64.v[*p++];
        if (v < 0) continue;
        if (value[0] < 0) {
            value[0] = v == 64 ? 0 : v;
        } else if (value[1] < 0) {
            value[1] = v == 64 ? 0 : v;
            Out(uint8_t(value[0] << 2 | value[1] >> 4));
        } else if (value[2] < 0) {
            value[2] = v;
            if (v == 64) {
                done = 1;
                lastChance = true;
            } else {
                Out(uint8_t(value[1] << 4 | value[2] >> 2));
            }
        } else {
            lastChance = false;
            if (v == 64) {
                done = 1;
            } else {
                Out(uint8_t(value[2] << 6 | v));
            }
            value[0] = value[1] = value[2] = value[3] = -1;
        }
    }
    return 0;
}

// ---- quoted-printable ----

CMXDQuotedPrintable::CMXDQuotedPrintable(int32_t end) : lineEnd(end) {}

CMXDQuotedPrintable::~CMXDQuotedPrintable() {
    if (!ended && count) {
        Deliver();
        if (target) target->Decoder(nullptr, 0);
    }
}

// A full piece goes on; the bytes past it (the rest of one escape) stay for the next.
void CMXDQuotedPrintable::Spill() {
    while (count >= kPiece) {
        if (target) target->Decoder(out, kPiece);
        count -= kPiece;
        if (count) memmove(out, out + kPiece, count);
        ZPTaskYield();
    }
}

void CMXDQuotedPrintable::Deliver() {
    Spill();
    if (!count) return;
    size_t n = count;
    count = 0;
    if (target) target->Decoder(out, n);
}

void CMXDQuotedPrintable::End() {
    // What an unfinished escape or line end holds is text as it came; a lone '=' is a soft break.
    if (pendingCount >= 2 && pending[0] == '=' && pending[1] != '\r') {
        Emit('=');
        Emit(uint8_t(pending[1]));
    } else if (pendingCount == 1 && pending[0] == '\r') {
        Emit('\r');
    }
    pendingCount = 0;
    breakHeld = false;  // the last line's break belongs to the boundary
    Deliver();
    ended = true;
    if (target) target->Decoder(nullptr, 0);
}

// The line's literal runs are copied as they are, each escape decoded by the table; an escape
// with a foreign character keeps its bytes. A '=' at the very end is left to the caller (a soft
// break).
void CMXDQuotedPrintable::ScanLine(const uint8_t* p, size_t n) {
    const uint8_t* end = p + n;
    while (p < end) {
        // A run of literal bytes, as much of it as the piece takes.
        size_t room = kPiece - count;
        const uint8_t* stop = size_t(end - p) < room ? end : p + room;
        uint8_t* o = out + count;
        while (p < stop && *p != '=') *o++ = *p++;
        count = size_t(o - out);
        if (count >= kPiece) {
            Spill();
            continue;
        }
        if (p == end) return;
        size_t left = size_t(end - p);
        if (left < 2) return;
        int h1 = kXferHex.v[p[1]];
        if (left == 2 || h1 < 0) {
            out[count++] = '=';
            out[count++] = p[1];
            p += 2;
        } else if (int h2 = kXferHex.v[p[2]]; h2 < 0) {
            out[count++] = '=';
            out[count++] = p[1];
            out[count++] = p[2];
            p += 3;
        } else {
            out[count++] = uint8_t(h1 << 4 | h2);
            p += 3;
        }
        if (count >= kPiece) Spill();
    }
}

int32_t CMXDQuotedPrintable::PutLine(const char* line) {
    if (!line) {
        End();
        return 0;
    }
    if (breakHeld) {
        Emit('\r');
        Emit('\n');
        breakHeld = false;
    }
    size_t n = strlen(line);
    lineEnd = (n < 2 || line[n - 2] != '\r' || line[n - 1] != '\n') ? 1 : 0;
    const auto* p = reinterpret_cast<const uint8_t*>(line);
    ScanLine(p, n);
    // Soft line break: the next line goes on with the same text.
    if (n && line[n - 1] == '=') return 0;
    if (lineEnd && lastBreakToBoundary) {
        breakHeld = true;
    } else if (lineEnd) {
        Emit('\r');
        Emit('\n');
    }
    Deliver();
    return 0;
}

void CMXDQuotedPrintable::StreamByte(uint8_t c) {
    if (pendingCount && pending[0] == '=') {
        if (pendingCount == 1) {
            if (c == '\r') {
                pending[1] = '\r';
                pendingCount = 2;
            } else if (c == '\n') {
                pendingCount = 0;  // soft break
            } else if (kXferHex.v[c] >= 0) {
                pending[1] = char(c);
                pendingCount = 2;
            } else {
                Emit('=');
                Emit(c);
                pendingCount = 0;
            }
            return;
        }
        pendingCount = 0;
        if (pending[1] == '\r') {
            if (c == '\n') return;  // soft break, CR LF
            // A soft break by a lone CR; c begins the next line.
        } else {
            int h2 = kXferHex.v[c];
            if (h2 >= 0) {
                Emit(uint8_t(kXferHex.v[uint8_t(pending[1])] << 4 | h2));
                return;
            }
            Emit('=');
            Emit(uint8_t(pending[1]));
            if (c != '\r' && c != '\n') {
                Emit(c);
                return;
            }
        }
    } else if (pendingCount) {  // a CR
        pendingCount = 0;
        if (c == '\n') {
            if (lineEnd) {
                Emit('\r');
                Emit('\n');
            }
            return;
        }
        Emit('\r');
    }
    if (c == '=' || c == '\r') {
        pending[0] = char(c);
        pendingCount = 1;
    } else if (c == '\n') {
        if (lineEnd) {
            Emit('\r');
            Emit('\n');
        }
    } else {
        Emit(c);
    }
}

int32_t CMXDQuotedPrintable::PutData(const void* data, uint64_t length) {
    if (!data) {
        End();
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + length;
    while (p < end) {
        if (pendingCount) {
            StreamByte(*p++);
            continue;
        }
        // A run of bytes that are neither '=' nor a line end, copied as it is.
        const uint8_t* q = p;
        size_t room = kPiece - count;
        const uint8_t* stop = size_t(end - p) < room ? end : p + room;
        while (q < stop && !kXferQPStop.v[*q]) q++;
        if (q != p) {
            memcpy(out + count, p, size_t(q - p));
            count += size_t(q - p);
            p = q;
            if (count >= kPiece) Spill();
            continue;
        }
        // An escape of two hex digits whole in this block.
        if (*p == '=' && end - p >= 3) {
            int h1 = kXferHex.v[p[1]], h2 = kXferHex.v[p[2]];
            if (h1 >= 0 && h2 >= 0) {
                Emit(uint8_t(h1 << 4 | h2));
                p += 3;
                continue;
            }
        }
        StreamByte(*p++);
    }
    return 0;
}

// ---- uuencode ----

CMXDUUDecode::~CMXDUUDecode() {
    if (outCount && target) {
        Flush();
        if (!ended) {
            ended = 1;
            target->Decoder(nullptr, 0);
        }
    }
}

void CMXDUUDecode::Flush() {
    if (outCount && target) target->Decoder(out, outCount);
    outCount = 0;
}

void CMXDUUDecode::Out(uint8_t byte) {
    out[outCount++] = byte;
    if (outCount == kBlock) Flush();
}

void CMXDUUDecode::End() {
    if (!partial.empty()) {
        Line(reinterpret_cast<const uint8_t*>(partial.data()), partial.size());
        partial.clear();
    }
    Flush();
    if (!ended) {
        ended = 1;
        if (target) target->Decoder(nullptr, 0);
    }
}

void CMXDUUDecode::Line(const uint8_t* p, size_t n) {
    while (n && (p[n - 1] == '\r' || p[n - 1] == '\n')) n--;
    if (endSeen || ended || n == 0) return;
    if (!begun) {
        if (n <= 6 || memcmp(p, "begin ", 6) != 0) return;
        size_t i = 6;
        while (i < n && p[i] == ' ') i++;
        size_t modeStart = i;
        while (i < n && p[i] >= '0' && p[i] <= '7') i++;
        if (i == modeStart || i >= n || p[i] != ' ') return;
        while (i < n && p[i] == ' ') i++;
        if (i >= n) return;
        begun = 1;
        if (target && target->headers) {
            size_t len = n - i > 255 ? 255 : n - i;
            memcpy(target->headers->fileName, p + i, len);
            target->headers->fileName[len] = 0;
        }
        return;
    }
    size_t i = 0;
    int count = -1;
    while (i < n && count < 0) count = XferUUValue(p[i++]);
    if (count < 0) return;
    if (count == 0) {
        endSeen = 1;
        Flush();
        ended = 1;
        if (target) target->Decoder(nullptr, 0);
        return;
    }
    expected = count;
    while (expected > 0) {
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 && i < n;) {
            int x = XferUUValue(p[i++]);
            if (x >= 0) v[k++] = x;
        }
        uint8_t bytes[3] = {uint8_t(v[0] << 2 | v[1] >> 4), uint8_t(v[1] << 4 | v[2] >> 2), uint8_t(v[2] << 6 | v[3])};
        for (int k = 0; k < 3 && expected > 0; k++, expected--) Out(bytes[k]);
    }
}

int32_t CMXDUUDecode::PutLine(const char* line) {
    if (!line) {
        End();
        return 0;
    }
    PutData(line, strlen(line));
    return PutData("\n", 1);
}

int32_t CMXDUUDecode::PutData(const void* data, uint64_t length) {
    if (!data) {
        End();
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + length;
    // Lines longer than this carry nothing more (a count line needs 85 characters, a begin line
    // a 255-character name).
    constexpr size_t kLongest = 1024;
    while (p < end) {
        const auto* nl = static_cast<const uint8_t*>(memchr(p, '\n', size_t(end - p)));
        const uint8_t* stop = nl ? nl : end;
        if (partial.empty() && nl) {
            Line(p, size_t(stop - p));
        } else {
            size_t room = partial.size() < kLongest ? kLongest - partial.size() : 0;
            size_t take = size_t(stop - p) < room ? size_t(stop - p) : room;
            partial.append(reinterpret_cast<const char*>(p), take);
            if (nl) {
                Line(reinterpret_cast<const uint8_t*>(partial.data()), partial.size());
                partial.clear();
            }
        }
        p = nl ? nl + 1 : end;
    }
    return 0;
}
