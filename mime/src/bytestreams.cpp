// Byte-stream encoders of attachment contents: BinHex 4.0, line-end normalising and uuencode.
#include "mime/bytestreams.h"

#include <cstring>

namespace {

const char kBinHexTable[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr uint8_t kRunMarker = 0x90;
constexpr int kBinHexLine = 64;

char UUChar(int v) { return v == 0 ? '`' : char(32 + v); }

}  // namespace

// ---- BinHex ----------------------------------------------------------------------------------

CBSBinHexEncode::~CBSBinHexEncode() {
    if (sink_ && !colonWritten_) (void)Finish();
}

void CBSBinHexEncode::Init(CDocBuf* sink) {
    sink_ = sink;
    last_ = -1;
    repeat_ = 0;
    group_[0] = group_[1] = group_[2] = -1;
    finishing_ = introWritten_ = colonWritten_ = false;
    line_[0] = ':';
    pos_ = 1;
}

DocStatus CBSBinHexEncode::WriteBuffered() {
    if (!introWritten_) {
        static const char kIntro[] = "(This file must be converted with BinHex 4.0)";
        if (DocStatus s = sink_->WriteLine(kIntro, sizeof kIntro - 1)) return s;
        if (DocStatus s = sink_->WriteLine("", 0)) return s;
        introWritten_ = true;
    }
    DocStatus s = sink_->WriteLine(line_, uint64_t(pos_));
    if (s == 0) pos_ = 0;
    return s;
}

DocStatus CBSBinHexEncode::Char(int v) {
    if (pos_ >= kBinHexLine)
        if (DocStatus s = WriteBuffered()) return s;
    line_[pos_++] = kBinHexTable[v & 63];
    return pos_ >= kBinHexLine ? WriteBuffered() : 0;
}

DocStatus CBSBinHexEncode::Emit(uint8_t b) {
    if (group_[0] < 0) {
        group_[0] = b;
        return Char(b >> 2);
    }
    if (group_[1] < 0) {
        group_[1] = b;
        return Char(((group_[0] & 3) << 4) | (b >> 4));
    }
    int b1 = group_[1];
    group_[0] = group_[1] = -1;
    if (DocStatus s = Char(((b1 & 15) << 2) | (b >> 6))) return s;
    return Char(b & 63);
}

DocStatus CBSBinHexEncode::FlushRun() {
    DocStatus s = 0;
    if (repeat_ == 1) {
        s = Emit(uint8_t(last_));
        if (s == 0 && last_ == kRunMarker) s = Emit(0);
    } else if (repeat_ >= 2) {
        s = Emit(kRunMarker);
        if (s == 0) s = Emit(uint8_t(repeat_ + 1));
    }
    if (s == 0) repeat_ = 0;
    return s;
}

DocStatus CBSBinHexEncode::Run(uint8_t x) {
    if (last_ >= 0 && x == last_) {
        if (++repeat_ < 255) return 0;
        repeat_ = 0;
        DocStatus s = Emit(kRunMarker);
        if (s == 0) s = Emit(0xFF);
        if (s == 0) s = Emit(x);
        if (s == 0 && x == kRunMarker) s = Emit(0);
        return s;
    }
    if (DocStatus s = FlushRun()) return s;
    last_ = x;
    DocStatus s = Emit(x);
    if (s == 0 && x == kRunMarker) s = Emit(0);
    return s;
}

DocStatus CBSBinHexEncode::Finish() {
    finishing_ = true;
    if (DocStatus s = FlushRun()) return s;
    if (group_[0] >= 0 && group_[1] < 0) {
        int b0 = group_[0];
        group_[0] = -1;
        if (DocStatus s = Char((b0 << 4) & 0x30)) return s;
    } else if (group_[1] >= 0) {
        int b1 = group_[1];
        group_[0] = group_[1] = -1;
        if (DocStatus s = Char((b1 << 2) & 0x3C)) return s;
    }
    if (pos_ >= kBinHexLine)
        if (DocStatus s = WriteBuffered()) return s;
    line_[pos_++] = ':';
    colonWritten_ = true;
    return WriteBuffered();
}

DocStatus CBSBinHexEncode::Write(const void* data, uint64_t len) {
    if (!sink_) return 7000;
    if (!data) return colonWritten_ ? 0 : Finish();
    if (colonWritten_) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < len; i++)
        if (DocStatus s = Run(p[i])) return s;
    return 0;
}

// ---- line-end normalising --------------------------------------------------------------------

void CBSCrLfEncode::Init(CDocBuf* sink) {
    sink_ = sink;
    buf_[0] = '.';
    pendingCR_ = 0;
    lineLen_ = 0;
}

DocStatus CBSCrLfEncode::Flush() {
    DocStatus s = lineLen_ && line_[0] == '.' ? sink_->WriteLine(buf_, uint64_t(lineLen_) + 1)
                                              : sink_->WriteLine(line_, uint64_t(lineLen_));
    if (s == 0) lineLen_ = 0;
    return s;
}

DocStatus CBSCrLfEncode::Write(const void* data, uint64_t len) {
    if (!sink_) return 7000;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!data && len == 0) {
        // A CR that ended the last chunk ended a line, empty or not.
        if (pendingCR_ || lineLen_) {
            pendingCR_ = 0;
            return Flush();
        }
        return 0;
    }
    if (!data) return 7001;
    uint64_t i = 0;
    if (pendingCR_) {
        if (len && p[0] == '\n') i = 1;
        pendingCR_ = 0;
        if (DocStatus s = Flush()) return s;
    }
    for (; i < len; i++) {
        uint8_t c = p[i];
        if (c == '\r') {
            if (i + 1 == len) {
                pendingCR_ = 1;
                return 0;
            }
            if (p[i + 1] == '\n') i++;
            if (DocStatus s = Flush()) return s;
        } else if (c == '\n') {
            if (DocStatus s = Flush()) return s;
        } else {
            if (lineLen_ == 255)
                if (DocStatus s = Flush()) return s;
            line_[lineLen_++] = char(c);
        }
    }
    return 0;
}

// ---- uuencode --------------------------------------------------------------------------------

void CBSUUEncode::Init(CDocBuf* sink) {
    sink_ = sink;
    group_[0] = group_[1] = group_[2] = -1;
    count_ = 0;
    buf_[0] = '.';
}

DocStatus CBSUUEncode::WriteLine(int count) {
    line_[0] = UUChar(count * 3 / 4);
    DocStatus s = line_[0] == '.' ? sink_->WriteLine(buf_, uint64_t(count) + 2)
                                  : sink_->WriteLine(line_, uint64_t(count) + 1);
    if (s == 0) count_ = 0;
    return s;
}

DocStatus CBSUUEncode::Put(int v) {
    line_[1 + count_++] = UUChar(v & 63);
    return 0;
}

DocStatus CBSUUEncode::Write(const void* data, uint64_t len) {
    if (!sink_) return 7000;
    if (!data || len == 0) {
        if (group_[0] >= 0 && group_[1] < 0) {
            (void)Put((group_[0] << 4) & 0x30);
        } else if (group_[1] >= 0) {
            (void)Put((group_[1] << 2) & 0x3C);
        }
        group_[0] = group_[1] = -1;
        return count_ ? WriteLine(count_) : 0;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < len; i++) {
        uint8_t b = p[i];
        if (group_[0] < 0) {
            group_[0] = b;
            (void)Put(b >> 2);
        } else if (group_[1] < 0) {
            group_[1] = b;
            (void)Put(((group_[0] & 3) << 4) | (b >> 4));
        } else {
            (void)Put(((group_[1] & 15) << 2) | (b >> 6));
            (void)Put(b & 63);
            group_[0] = group_[1] = -1;
        }
        if (count_ == 60)
            if (DocStatus s = WriteLine(60)) return s;
    }
    return 0;
}
