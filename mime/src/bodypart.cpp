// Body-part encoders for ordinary files, the boundary and Content-ID makers and the lists of
// attachment records.
#include "mime/bodypart.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "doc/mimetype.h"
#include "mime/bytestreams.h"
#include "mime/content_headers.h"
#include "mime/mime_util.h"
#include "zp/zp_clock.h"

namespace {

constexpr size_t kLineMax = 255;
// The longest name written inside a parameter: the parameter and its header word still fit a line.
constexpr size_t kNameMax = 240;

uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Wr32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

tAttachmentInfo ReadAttachmentDescriptor(const uint8_t* d) {
    tAttachmentInfo r;
    if (!d) return r;
    r.macType = Rd32(d);
    r.macCreator = Rd32(d + 4);
    r.finderFlags = uint16_t(d[8] << 8 | d[9]);
    memcpy(r.name, d + 10, sizeof r.name);
    if (r.name[0] > sizeof r.name - 1) r.name[0] = sizeof r.name - 1;
    r.dataLength = Rd32(d + 42);
    r.resLength = Rd32(d + 46);
    r.created = Rd32(d + 50);
    r.modified = Rd32(d + 54);
    return r;
}

void WriteAttachmentDescriptor(const tAttachmentInfo& info, uint8_t* d) {
    memset(d, 0, kAttachmentDescriptorSize);
    Wr32(d, info.macType);
    Wr32(d + 4, info.macCreator);
    d[8] = uint8_t(info.finderFlags >> 8);
    d[9] = uint8_t(info.finderFlags);
    memcpy(d + 10, info.name, sizeof info.name);
    Wr32(d + 42, uint32_t(info.dataLength));
    Wr32(d + 46, uint32_t(info.resLength));
    Wr32(d + 50, info.created);
    Wr32(d + 54, info.modified);
}

// ---- CBodyPart -------------------------------------------------------------------------------

int32_t CBodyPart::Open(CDocBuf* s, const char* id) {
    sink = s;
    snprintf(contentID, sizeof contentID, "%s", id ? id : "");
    return 0;
}

bool CBodyPart::HasMacCodes(const tAttachmentInfo* info) {
    return info && info->macType != 0 && info->macType != kMacUnknownCode;
}

void CBodyPart::PrepareNames(const char* fileName, uint16_t charset, const tAttachmentInfo* info,
                             bool typeFromEncoded, Names* out) const {
    // A name goes inside a quoted parameter: characters that would end the quotes or the line are
    // replaced, and a name too long for one header line is shortened (keeping its extension).
    char safe[kNameMax + 8];
    const char* name = fileName ? fileName : "";
    size_t room = kNameMax;
    for (;;) {
        MakeSafeFileName(name, safe, room + 1, charset);
        for (char* p = safe; *p; p++)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F || *p == '\\') *p = '-';
        char* enc = RFC2047EncodeHeader(safe, charset);
        snprintf(out->encoded, sizeof out->encoded, "%s", enc ? enc : safe);
        delete[] enc;
        if (strlen(out->encoded) <= kNameMax || room < 8) break;
        room = room * 3 / 4;
    }
    uint32_t type = HasMacCodes(info) ? info->macType : 0;
    uint32_t creator = info && info->macCreator != kMacUnknownCode ? info->macCreator : 0;
    out->type[0] = 0;
    if (GetMIMETypeForFile(typeFromEncoded ? out->encoded : safe, type, creator, out->type, sizeof out->type - 1) != 0 ||
        !out->type[0])
        snprintf(out->type, sizeof out->type, "%s", fallbackType_[0] ? fallbackType_ : "application/octet-stream");
}

int32_t CBodyPart::Put(const char* text) { return sink->WriteLine(text, strlen(text)); }

int32_t CBodyPart::Append(char* line, size_t* len, bool breakFirst, const char* text) {
    if (breakFirst && *len) {
        if (int32_t s = sink->WriteLine(line, *len)) return s;
        *len = 0;
        line[0] = 0;
    }
    size_t n = strlen(text);
    if (*len + n > kLineMax) n = kLineMax - *len;
    memcpy(line + *len, text, n);
    *len += n;
    line[*len] = 0;
    return 0;
}

int32_t CBodyPart::DispositionAndID(const char* encodedName, size_t extra) {
    char line[kLineMax + 1];
    size_t len = 0;
    char t[kLineMax + 1];
    snprintf(t, sizeof t, "Content-Disposition: %s;", contentID[0] ? "inline" : "attachment");
    if (int32_t s = Append(line, &len, false, t)) return s;
    snprintf(t, sizeof t, " filename=\"%s\"", encodedName);
    if (int32_t s = Append(line, &len, len + strlen(encodedName) + extra > kLineMax, t)) return s;
    if (int32_t s = sink->WriteLine(line, len)) return s;
    if (contentID[0]) {
        snprintf(t, sizeof t, "Content-ID: %s", contentID);
        if (int32_t s = Put(t)) return s;
    }
    return sink->WriteLine("", 0);
}

// ---- base64 ----------------------------------------------------------------------------------

int32_t CBPB64Encode::Open(CDocBuf* s, const char* id) {
    if (!bMIME) return kBPErrBadCall;
    stream_.reset(new (std::nothrow) CBSBase64Encode());
    if (!stream_) return kBPErrNoObject;
    stream_->Init(s);
    return CBodyPart::Open(s, id);
}

int32_t CBPB64Encode::WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) {
    if (bNoPartHeaders) return 0;
    if (!sink) return kBPErrNoObject;
    Names nm;
    PrepareNames(fileName, charset, info, false, &nm);
    const size_t n = strlen(nm.encoded);
    const bool mac = HasMacCodes(info);
    char line[kLineMax + 1];
    size_t len = 0;
    char t[kLineMax + 1];
    snprintf(t, sizeof t, "Content-Type: %s;", nm.type);
    if (int32_t s = Append(line, &len, false, t)) return s;
    const char* dot = fileName ? strchr(fileName, '.') : nullptr;
    if (strcasecmp(nm.type, "application/pkcs7-mime") == 0 && dot && strcasecmp(dot, ".p7m") == 0)
        if (int32_t s = Append(line, &len, len + 27 > kLineMax, " smime-type=enveloped-data;")) return s;
    snprintf(t, sizeof t, " name=\"%s\"%s", nm.encoded, mac ? ";" : "");
    if (int32_t s = Append(line, &len, len + n + 9 > kLineMax, t)) return s;
    if (mac) {
        char ty[9], cr[9];
        FormatMacTypeHex(ty, sizeof ty, info->macType);
        FormatMacTypeHex(cr, sizeof cr, info->macCreator);
        snprintf(t, sizeof t, " x-mac-type=\"%s\"; x-mac-creator=\"%s\"", ty, cr);
        if (int32_t s = Append(line, &len, len + 16 + 32 > kLineMax, t)) return s;
    }
    if (int32_t s = sink->WriteLine(line, len)) return s;
    if (int32_t s = Put("Content-Transfer-Encoding: base64")) return s;
    return DispositionAndID(nm.encoded, 11);
}

int32_t CBPB64Encode::DataFork(const void* data, uint64_t length) {
    if (!stream_) return kBPErrFinished;
    if (!data && length == 0) {
        int32_t s = stream_->Write(nullptr, 0);
        stream_.reset();
        return s;
    }
    if (!data) return kBPErrBadCall;
    return stream_->Write(data, length);
}

// ---- text ------------------------------------------------------------------------------------

int32_t CBPTextEncode::Open(CDocBuf* s, const char* id) {
    stream_.reset();
    // A file's bytes are what its sender sent, whatever type its name gives it: line ends, a
    // missing last one and NUL bytes come back as they were.
    if (bQP)
        stream_.reset(new (std::nothrow) CBSQPEncode(true));
    else
        stream_.reset(new (std::nothrow) CBSCrLfEncode());
    if (!stream_) return kBPErrNoObject;
    stream_->Init(s);
    return CBodyPart::Open(s, id);
}

int32_t CBPTextEncode::WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) {
    if (!sink) return kBPErrNoObject;
    if (bNoPartHeaders) return 0;
    if (!bMIME) return sink->WriteLine("", 0);
    Names nm;
    PrepareNames(fileName, charset, info, false, &nm);
    const size_t n = strlen(nm.encoded);
    char line[kLineMax + 1];
    size_t len = 0;
    char t[kLineMax + 1];
    snprintf(t, sizeof t, "Content-Type: %s;", nm.type);
    if (int32_t s = Append(line, &len, false, t)) return s;
    snprintf(t, sizeof t, " name=\"%s\"", nm.encoded);
    if (int32_t s = Append(line, &len, len + n + 8 > kLineMax, t)) return s;
    if (int32_t s = sink->WriteLine(line, len)) return s;
    if (bQP)
        if (int32_t s = Put("Content-Transfer-Encoding: quoted-printable")) return s;
    return DispositionAndID(nm.encoded, 12);
}

int32_t CBPTextEncode::DataFork(const void* data, uint64_t length) {
    if (!stream_) return kBPErrNoObject;
    if (!data && length == 0) {
        int32_t s = stream_->Write(nullptr, 0);
        stream_.reset();
        return s;
    }
    if (!data) return kBPErrBadCall;
    return stream_->Write(data, length);
}

// ---- uuencode --------------------------------------------------------------------------------

int32_t CBPUUEncode::Open(CDocBuf* s, const char* id) {
    stream_.reset(new (std::nothrow) CBSUUEncode());
    if (!stream_) return kBPErrNoObject;
    stream_->Init(s);
    return CBodyPart::Open(s, id);
}

int32_t CBPUUEncode::WriteHeaders(const char* fileName, uint16_t charset, const tAttachmentInfo* info) {
    if (!sink) return kBPErrNoObject;
    Names nm;
    PrepareNames(fileName, charset, info, true, &nm);
    char t[kLineMax + 1];
    if (bNoPartHeaders) {
        // The bare block names the file as it is (made safe for a line), not encoded.
        snprintf(t, sizeof t, "begin 666 %s", bMIME ? nm.encoded : fileName ? fileName : "");
        for (char* p = t; *p; p++)
            if (static_cast<unsigned char>(*p) < 0x20) *p = '-';
        return Put(t);
    }
    if (bMIME) {
        const size_t n = strlen(nm.encoded);
        const bool mac = HasMacCodes(info);
        char line[kLineMax + 1];
        size_t len = 0;
        snprintf(t, sizeof t, "Content-Type: %s;", nm.type);
        if (int32_t s = Append(line, &len, false, t)) return s;
        snprintf(t, sizeof t, " name=\"%s\"%s", nm.encoded, mac ? ";" : "");
        if (int32_t s = Append(line, &len, len + n + 9 > kLineMax, t)) return s;
        if (int32_t s = sink->WriteLine(line, len)) return s;
        if (mac) {
            char ty[9], cr[9];
            FormatMacTypeHex(ty, sizeof ty, info->macType);
            FormatMacTypeHex(cr, sizeof cr, info->macCreator);
            snprintf(t, sizeof t, " x-mac-type=\"%s\"; x-mac-creator=\"%s\"", ty, cr);
            if (int32_t s = Put(t)) return s;
        }
        if (int32_t s = Put("Content-Transfer-Encoding: x-uuencode")) return s;
        char dl[kLineMax + 1];
        size_t dlen = 0;
        snprintf(t, sizeof t, "Content-Disposition: %s;", contentID[0] ? "inline" : "attachment");
        if (int32_t s = Append(dl, &dlen, false, t)) return s;
        snprintf(t, sizeof t, " filename=\"%s\"", nm.encoded);
        if (int32_t s = Append(dl, &dlen, dlen + n + 12 > kLineMax, t)) return s;
        if (int32_t s = sink->WriteLine(dl, dlen)) return s;
        if (contentID[0]) {
            snprintf(t, sizeof t, "Content-ID: %s", contentID);
            if (int32_t s = Put(t)) return s;
        }
    }
    if (int32_t s = sink->WriteLine("", 0)) return s;
    snprintf(t, sizeof t, "begin 666 %s", bMIME ? nm.encoded : fileName ? fileName : "");
    for (char* p = t; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20) *p = '-';
    return Put(t);
}

int32_t CBPUUEncode::DataFork(const void* data, uint64_t length) {
    if (!stream_) return kBPErrNoObject;
    if (!data && length == 0) {
        int32_t s = stream_->Write(nullptr, 0);
        stream_.reset();
        if (s) return s;
        if ((s = Put("`"))) return s;
        if ((s = Put("end"))) return s;
        return sink->WriteLine("", 0);
    }
    if (!data) return kBPErrBadCall;
    return stream_->Write(data, length);
}

// ---- boundaries and ids ----------------------------------------------------------------------

void FormatBoundary(char* buffer, size_t size, uint32_t a, uint32_t b, uint32_t c) {
    if (!buffer || !size) return;
    snprintf(buffer, size < 80 ? size : 80, "--=_--%08lx.%08lx.%08lx", (unsigned long)a, (unsigned long)b,
             (unsigned long)c);
}

void MakePartBoundary(char* buffer, size_t size) {
    static std::atomic<uint32_t> counter{0};
    // Local wall-clock seconds since 1904-01-01.
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    uint32_t secs = uint32_t(int64_t(now) + lt.tm_gmtoff + 2082844800LL);
    FormatBoundary(buffer, size, secs, uint32_t(ZPTickCount()), ++counter);
}

void MakeContentID(const char* name, const char* domain, char* buffer, size_t size) {
    if (!name || !domain || !buffer || size == 0) return;
    size_t dl = strlen(domain);
    if (size < dl + 2 + 4) {
        buffer[0] = 0;
        return;
    }
    size_t r = size - (dl + 2);
    size_t n = strlen(name);
    if (n * 4 / 3 >= r) n = r * 3 / 4 > 0 ? r * 3 / 4 - 1 : 0;
    // Base64 text never longer than r - 2 characters.
    while (n && (n + 2) / 3 * 4 > r - 2) n--;
    uint64_t w = Base64Encode(name, n, buffer, r);
    snprintf(buffer + w, size - w, "@%s", domain);
}

void FormatMacTypeHex(char* buffer, size_t size, uint32_t code) {
    snprintf(buffer, size, "%02X%02X%02X%02X", code >> 24, (code >> 16) & 0xFF, (code >> 8) & 0xFF, code & 0xFF);
}

// ---- CAttList --------------------------------------------------------------------------------

bool CAttList::Add(MLItem* record) {
    if (!record) return false;
    list_.emplace_back(record);
    nAdded++;
    return true;
}

MLItem* CAttList::Next() {
    if (bPassDone) return nullptr;
    if (!started_) {
        started_ = true;
        cursor_ = 0;
    } else {
        cursor_++;
    }
    if (cursor_ >= list_.size()) {
        bPassDone = true;
        return nullptr;
    }
    return list_[cursor_].get();
}

MLItem* CAttList::Current() {
    if (bPassDone) return nullptr;
    size_t i = started_ ? cursor_ : 0;
    return i < list_.size() ? list_[i].get() : nullptr;
}

MLItem* CAttList::Find(const char* name, int32_t index, bool haveIndex) {
    MLItem* match = nullptr;
    for (auto& r : list_) {
        if (haveIndex && r->Index == index) return r.get();
        if (!name) continue;
        const uint8_t* f = MLItem::GetFieldPtr(r.get(), 8010);
        size_t nl = strlen(name);
        if (f && f[0] == nl && memcmp(f + 1, name, nl) == 0) {
            if (!match || haveIndex) match = r.get();
            if (!haveIndex) return match;
        }
    }
    return match;
}

void CAttList::DisposeAll() {
    list_.clear();
    cursor_ = 0;
    started_ = false;
    bPassDone = false;
}
