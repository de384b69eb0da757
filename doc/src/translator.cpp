// The translator base: set-up, options, signature, byte-order-mark check and default callbacks.
#include "doc/translator.h"

#include "doc/styleddoc.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "charset/charset.h"
#include "doc/urlescape.h"

namespace {
constexpr char kDefaultEscapeChars[] = "\\'\"";
}

bool NumSpecEqual(const tNumSpec& a, const tNumSpec* b) {
    if (!b) return false;
    return a.listType == b->listType && a.styleFlags == b->styleFlags && a.value3 == b->value3 &&
           a.indent == b->indent && a.bullet == b->bullet && a.value6 == b->value6 && a.value32 == b->value32 &&
           a.start == b->start;
}

CDocTranslator::CDocTranslator() { std::memcpy(escapeChars_, kDefaultEscapeChars, sizeof kDefaultEscapeChars); }

CDocTranslator::~CDocTranslator() {
    if (sigText_) ZPDisposeHandle(sigText_);
    if (sigDocEdit_) ZPDisposeHandle(sigDocEdit_);
}

void CDocTranslator::SetProgressCallback(DTProgressProc proc, void* user) {
    progress_ = proc;
    progressUser_ = user;
}

int32_t CDocTranslator::IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                           void* user) {
    if (mode_ != 0) return kDTErrAlreadyInit;
    if (!partner) return kDTErrBadArgument;
    mode_ = 1;
    partner_ = partner;
    log_ = log;
    progress_ = progress;
    progressUser_ = user;
    return 0;
}

int32_t CDocTranslator::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    if (mode_ != 0) return kDTErrAlreadyInit;
    if (!sink) return kDTErrBadArgument;
    mode_ = 2;
    sink_ = sink;
    log_ = log;
    progress_ = progress;
    progressUser_ = user;
    return 0;
}

bool CDocTranslator::SetSrcCharSet(uint16_t cp) {
    srcCS_ = cp;
    isMultibyte_ = IsMultiByteCP(srcCS_) || IsMultiByteCP(dstCS_);
    return isMultibyte_;
}

bool CDocTranslator::SetDstCharSet(uint16_t cp) {
    dstCS_ = cp;
    isMultibyte_ = IsMultiByteCP(srcCS_) || IsMultiByteCP(dstCS_);
    return isMultibyte_;
}

int32_t CDocTranslator::SetSignature(const char* text, uint64_t textLen, const void* docEdit, uint64_t docEditLen,
                                     uint16_t cp) {
    const bool any = text || textLen || docEdit || docEditLen;
    const bool all = text && textLen && docEdit && docEditLen;
    if (any && !all) return kDTErrBadArgument;
    if (sigText_) ZPDisposeHandle(sigText_);
    if (sigDocEdit_) ZPDisposeHandle(sigDocEdit_);
    sigCS_ = cp;
    if (!any) {
        signatureSuppressed_ = false;
        return 0;
    }
    if (ZPPtrToHandle(text, &sigText_, textLen) != 0 || ZPPtrToHandle(docEdit, &sigDocEdit_, docEditLen) != 0) {
        if (sigText_) ZPDisposeHandle(sigText_);
        if (sigDocEdit_) ZPDisposeHandle(sigDocEdit_);
        return kDTErrNoMemory;
    }
    signatureSuppressed_ = false;
    return 0;
}

void CDocTranslator::SetEscapeChars(const char* chars) {
    if (!chars) chars = kDefaultEscapeChars;
    size_t n = strnlen(chars, 64);
    std::memcpy(escapeChars_, chars, n);
    escapeChars_[n] = 0;
}

void CDocTranslator::SetLinkTarget(const char* name) {
    if (!name) {
        linkTarget_[0] = 0;
        return;
    }
    size_t n = strnlen(name, 32);
    std::memcpy(linkTarget_, name, n);
    linkTarget_[n] = 0;
}

int64_t CDocTranslator::CheckBOM(const void* data, uint64_t len, bool final) {
    if (bomChecked_) return 0;
    const uint64_t heldBefore = bomHeld_;
    uint64_t copy = 8 - heldBefore;
    if (copy > len) copy = len;
    if (copy && data) std::memcpy(bomBuf_ + heldBefore, data, copy);
    uint16_t cp = dstCS_;
    int32_t n = DetectBOM(bomBuf_, heldBefore + copy, &cp);
    int64_t result;
    if (n < 0 && heldBefore + copy < 8) {
        bomHeld_ = heldBefore + copy;
        return -1;
    }
    if (n <= 0) {
        result = 0;
        // The held bytes are text without a line structure of their own: they go on with Write,
        // so that no line break is added inside the text.
        if (final && heldBefore && sink_) {
            (void)sink_->Write(bomBuf_, heldBefore);
            bomHeld_ = 0;
        }
    } else if (uint64_t(n) < heldBefore) {
        uint64_t rest = heldBefore - uint64_t(n);
        if (final && sink_) {
            (void)sink_->Write(bomBuf_ + n, rest);
            bomHeld_ = 0;
        } else {
            std::memmove(bomBuf_, bomBuf_ + n, rest);
            bomHeld_ = rest;
        }
        result = 0;
    } else {
        result = int64_t(n) - int64_t(heldBefore);
        bomHeld_ = 0;
    }
    bomChecked_ = true;
    if (n > 0 && IsUnicodeCP(dstCS_)) dstCS_ = cp;
    return result;
}

// ---- default callbacks ----

int32_t DefaultObjectURL(const tObjectInfo* obj, void*, char* url, uint32_t urlSize, char* extra,
                         uint32_t extraSize) {
    if (!obj || !obj->name || !url || urlSize == 0) return kDTErrBadArgument;
    char utf8[1024];
    CharsetConvertString(obj->name, 20000, utf8, sizeof utf8, kCPUTF8, kLineEndNone);
    URLEscape(utf8, url, urlSize, kURLDefaultEscapeSet, kCPUTF8);
    if (extra && extraSize) extra[0] = 0;
    return 0;
}

int32_t DefaultLinkURL(const char* target, void*, char* url, uint32_t urlSize) {
    if (!target || !url || urlSize == 0) return kDTErrBadArgument;
    url[0] = 0;
    const uint32_t room = urlSize - 1;
    uint32_t w = 0;
    auto append = [&](const char* s) {
        for (; *s && w < room; ++s) url[w++] = *s;
        url[w] = 0;
    };
    if (strncasecmp(target, "www.", 4) == 0) append("http://");
    append(target);
    return 0;
}

int16_t DefaultFontSize(int16_t size, void*) { return size; }
int32_t DefaultOutputFilter(ZPHandle*, void*) { return 0; }

int32_t MakeTable(CDocTranslator* tr, int32_t runLength, const uint8_t* style, int32_t value, int32_t columns,
                  const uint32_t* tableWidth, int32_t extra, const uint32_t* columnWidths) {
    if (!tr || !style || !tableWidth || columns < 0) return -1;
    const size_t size = 12 + 4 * size_t(columns);
    uint8_t* rec = new (std::nothrow) uint8_t[size];
    if (!rec) return -1;
    std::memcpy(rec, &value, 4);
    std::memcpy(rec + 4, &columns, 4);
    std::memcpy(rec + 8, tableWidth, 4);
    if (columnWidths) std::memcpy(rec + 12, columnWidths, 4 * size_t(columns));
    else std::memset(rec + 12, 0, 4 * size_t(columns));
    int32_t r = tr->Table(runLength, style, rec, extra);
    delete[] rec;
    return r;
}

void MakeTableUpdate(CDocTranslator* tr, int32_t runIndex, int32_t value, int32_t columns, const uint32_t* tableWidth,
                     int32_t extra, const uint32_t* columnWidths, const char* caption) {
    if (!tr || !tableWidth || columns < 0) return;
    try {
        const size_t words = 3 + size_t(columns);
        std::vector<uint32_t> host(words, 0);
        host[0] = uint32_t(value);
        host[1] = uint32_t(columns);
        host[2] = *tableWidth;
        if (columnWidths) std::memcpy(host.data() + 3, columnWidths, 4 * size_t(columns));
        // The model's check works on the stored (big-endian) form: a record with a negative
        // width half comes back twice as long, the absolute values first.
        std::vector<uint8_t> stored(4 * words);
        for (size_t i = 0; i < words; ++i) {
            stored[4 * i] = uint8_t(host[i] >> 24);
            stored[4 * i + 1] = uint8_t(host[i] >> 16);
            stored[4 * i + 2] = uint8_t(host[i] >> 8);
            stored[4 * i + 3] = uint8_t(host[i]);
        }
        if (!SplitTableFormat(&stored)) return;
        std::vector<uint8_t> rec(stored.size());
        for (size_t i = 0; i + 4 <= stored.size(); i += 4) {
            const uint32_t v = uint32_t(stored[i]) << 24 | uint32_t(stored[i + 1]) << 16 |
                               uint32_t(stored[i + 2]) << 8 | stored[i + 3];
            std::memcpy(&rec[i], &v, 4);
        }
        tr->TableUpdate(runIndex, rec.data(), uint32_t(rec.size()), extra, caption);
    } catch (const std::bad_alloc&) {
        // Without memory the update is left out.
    }
}
