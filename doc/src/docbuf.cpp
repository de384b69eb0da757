// Document buffer base and the base64 and quoted-printable byte-stream encoders.
#include "doc/docbuf.h"

#include <cstring>

DocStatus CDocBuf::StyleData(const void*, uint64_t) { return 0; }
DocStatus CDocBuf::DocEditData(const void*, uint64_t) { return 0; }

DocStatus CDocBuf::WriteLine(const void* text, uint64_t len) {
    DocStatus st = Write(text, len);
    if (st != 0) return st;
    return Write("\r\n", 2);
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr char kHex[] = "0123456789ABCDEF";
}  // namespace

// ---- base64 stream ----

CBSBase64Encode::CBSBase64Encode() {
    pending_[0] = pending_[1] = pending_[2] = -1;
    line_[0] = 0;
}

void CBSBase64Encode::Init(CDocBuf* sink) {
    sink_ = sink;
    pending_[0] = pending_[1] = pending_[2] = -1;
    lineLen_ = 0;
    lines_ = 0;
    line_[0] = 0;
}

DocStatus CBSBase64Encode::WriteFullLine() {
    line_[lineLen_] = 0;
    DocStatus st = sink_->WriteLine(line_, lineLen_);
    if (st != 0) return st;
    lineLen_ = 0;
    ++lines_;
    return 0;
}

DocStatus CBSBase64Encode::Write(const void* data, uint64_t len) {
    if (data == nullptr || len == 0) {
        // Flush: pad the partial group. The pending bytes are emptied here, so that a second flush
        // or a later write never emits the last group again.
        if (pending_[0] >= 0 && pending_[1] < 0) {
            line_[lineLen_++] = kB64[(pending_[0] & 0x03) << 4];
            line_[lineLen_++] = '=';
            line_[lineLen_++] = '=';
        } else if (pending_[1] >= 0) {
            line_[lineLen_++] = kB64[(pending_[1] & 0x0F) << 2];
            line_[lineLen_++] = '=';
        }
        pending_[0] = pending_[1] = pending_[2] = -1;
        if (lineLen_ == 0) return 0;
        return WriteFullLine();
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < len; ++i) {
        uint8_t b = p[i];
        if (pending_[0] < 0) {
            line_[lineLen_++] = kB64[b >> 2];
            pending_[0] = b;
        } else if (pending_[1] < 0) {
            line_[lineLen_++] = kB64[((pending_[0] & 0x03) << 4) | (b >> 4)];
            pending_[1] = b;
        } else {
            line_[lineLen_++] = kB64[((pending_[1] & 0x0F) << 2) | (b >> 6)];
            line_[lineLen_++] = kB64[b & 0x3F];
            pending_[0] = pending_[1] = pending_[2] = -1;
            // A line reaches 64 only at the end of a group (64 is a multiple of 4).
            if (lineLen_ >= 64) {
                DocStatus st = WriteFullLine();
                if (st != 0) return st;
            }
        }
    }
    return 0;
}

uint64_t Base64Encode(const void* in, uint64_t inLen, char* out, uint64_t outSize) {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    uint64_t o = 0;
    uint64_t i = 0;
    while (i < inLen && outSize - o >= 4) {
        uint64_t n = inLen - i < 3 ? inLen - i : 3;
        uint32_t v = uint32_t(p[i]) << 16;
        if (n > 1) v |= uint32_t(p[i + 1]) << 8;
        if (n > 2) v |= p[i + 2];
        out[o++] = kB64[(v >> 18) & 0x3F];
        out[o++] = kB64[(v >> 12) & 0x3F];
        out[o++] = n > 1 ? kB64[(v >> 6) & 0x3F] : '=';
        out[o++] = n > 2 ? kB64[v & 0x3F] : '=';
        i += n;
        if (n < 3) break;
    }
    return o;
}

// ---- quoted-printable stream ----

namespace {
// Bytes below 127 written as "=XX": controls other than tab and form feed, and the characters that
// some gateways alter (RFC 2045 section 6.7, note 3 lists them as not safe through EBCDIC).
// Looked up in a table built once: the encoder asks for every byte of a body.
struct QPEncodeTable {
    bool must[128] = {};
    QPEncodeTable() {
        for (int c = 1; c <= 31; ++c) must[c] = c != 9 && c != 12;
        for (const char* p = "\"=!#$@[\\]^{|}~"; *p; ++p) must[uint8_t(*p)] = true;
    }
};
bool QPMustEncode(uint8_t c) {
    static const QPEncodeTable table;
    return c < 128 && table.must[c];
}
}  // namespace

CBSQPEncode::CBSQPEncode() {
    buf_[0] = '.';
    line_[0] = 0;
}

void CBSQPEncode::Init(CDocBuf* sink) {
    buf_[0] = '.';
    line_[0] = 0;
    sink_ = sink;
}

DocStatus CBSQPEncode::FlushLine() {
    line_[lineLen_] = 0;
    DocStatus st;
    if (lineLen_ > 0 && line_[0] == '.') {
        st = sink_->WriteLine(buf_, lineLen_ + 1);  // ".." : dot doubling for mail transport
    } else {
        st = sink_->WriteLine(line_, lineLen_);
    }
    if (st != 0) return st;
    lineLen_ = 0;
    line_[0] = 0;
    last_ = 0;
    return 0;
}

DocStatus CBSQPEncode::SoftBreak() {
    line_[lineLen_++] = '=';
    DocStatus st = FlushLine();
    if (st != 0) --lineLen_;  // the line stays as it was
    return st;
}

DocStatus CBSQPEncode::EndLine() {
    if (lineLen_ > 0 && (last_ == ' ' || last_ == '\t')) {
        uint8_t blank = last_;
        --lineLen_;
        // The blank grows into three characters; when that would pass 76 columns it goes to a line
        // of its own after a soft break.
        if (lineLen_ + 3 > 76) {
            DocStatus st = SoftBreak();
            if (st != 0) {
                line_[lineLen_++] = char(blank);  // keep the line as it was for a retry
                return st;
            }
        }
        line_[lineLen_++] = '=';
        line_[lineLen_++] = kHex[blank >> 4];
        line_[lineLen_++] = kHex[blank & 0x0F];
        last_ = 0;
    }
    return FlushLine();
}

DocStatus CBSQPEncode::Encoded(uint8_t c) {
    if (lineLen_ >= 72)
        if (DocStatus st = SoftBreak()) return st;
    line_[lineLen_++] = '=';
    line_[lineLen_++] = kHex[c >> 4];
    line_[lineLen_++] = kHex[c & 0x0F];
    last_ = 0;
    return 0;
}

DocStatus CBSQPEncode::Write(const void* data, uint64_t len) {
    if (data == nullptr && len == 0) {
        if (exact_) {
            // The bytes end here: a carriage return held back is a lone one, and a last line
            // without its line end gets none (a soft break ends it).
            if (pendingCR_) {
                pendingCR_ = false;
                if (DocStatus st = Encoded('\r')) return st;
            }
            return lineLen_ == 0 ? 0 : SoftBreak();
        }
        // The flush ends the last line with a hard line end, so a trailing blank is encoded as at
        // any other line end (a decoder drops trailing blanks), and a carriage return held back
        // for a following line feed is the end of that line.
        if (pendingCR_) {
            pendingCR_ = false;
            return EndLine();
        }
        if (lineLen_ == 0) return 0;
        return EndLine();
    }
    if (data == nullptr) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t i = 0;
    DocStatus st;
    if (pendingCR_) {
        pendingCR_ = false;
        if (len > 0 && p[0] == '\n') {
            i = 1;
            if ((st = EndLine()) != 0) return st;
        } else if (exact_) {
            if ((st = Encoded('\r')) != 0) return st;
        } else if ((st = EndLine()) != 0) {
            return st;
        }
    }
    for (; i < len; ++i) {
        uint8_t c = p[i];
        if (c == '\r') {
            if (i + 1 == len) {
                pendingCR_ = true;
                return 0;
            }
            if (p[i + 1] == '\n') ++i;
            else if (exact_) {
                if ((st = Encoded(c)) != 0) return st;
                continue;
            }
            if ((st = EndLine()) != 0) return st;
        } else if (c == '\n') {
            if (exact_) {
                if ((st = Encoded(c)) != 0) return st;
                continue;
            }
            if ((st = EndLine()) != 0) return st;
        } else if (c == 0 && exact_) {
            if ((st = Encoded(c)) != 0) return st;
        } else if (c == 0) {
            // dropped
        } else if (c < 127 && !QPMustEncode(c)) {
            if (lineLen_ >= 75 && (st = SoftBreak()) != 0) return st;
            // "From " at the start of a line would be taken for an mbox separator; the F is
            // written encoded as soon as the space shows it, so the line limit counts it.
            if (c == ' ' && lineLen_ == 4 && std::memcmp(line_, "From", 4) == 0) {
                std::memmove(line_ + 3, line_ + 1, 3);
                line_[0] = '=';
                line_[1] = '4';
                line_[2] = '6';
                lineLen_ = 6;
            }
            line_[lineLen_++] = char(c);
            last_ = c;
        } else if ((st = Encoded(c)) != 0) {
            return st;
        }
    }
    return 0;
}
