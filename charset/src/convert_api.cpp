// The conversion API: CharsetConvert and its wrappers, the code-page translator list built at
// start-up from the supported pages and the 'CHST' tables, and the resource charset.
#include "charset/charset.h"
#include "zp/zp_endian.h"
#include "charset/cptext.h"
#include "charset/engine.h"
#include "cs_resource.h"
#include "cs_translators.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The translator list. It is built whole before conversions use it and not changed afterwards,
// so lookups need no lock; a pair's translator is found through a sorted index instead of a
// move-to-front walk (which would rearrange the list under concurrent readers).
struct tTranslatorList {
    CCharsetTranslator* head = nullptr;
    CCharsetTranslator* tail = nullptr;
    std::vector<CCharsetTranslator*> sorted;
    std::vector<std::pair<uint32_t, CCharsetTranslator*>> byPair;  // (from << 16 | to), first in list order
    uint32_t count = 0;

    void Clear() {
        for (CCharsetTranslator* t = head; t;) {
            CCharsetTranslator* n = t->next;
            delete t;
            t = n;
        }
        head = tail = nullptr;
        sorted.clear();
        byPair.clear();
        count = 0;
    }
    void Append(CCharsetTranslator* t) {
        t->next = nullptr;
        if (tail) tail->next = t;
        else head = t;
        tail = t;
        ++count;
    }
    // After the first translator (not the tail) whose from is the table's to; else at the tail.
    void InsertTable(CCharsetTranslator* t) {
        for (CCharsetTranslator* p = head; p && p != tail; p = p->next) {
            if (p->from == t->to) {
                t->next = p->next;
                p->next = t;
                ++count;
                return;
            }
        }
        Append(t);
    }
    CCharsetTranslator* Find(uint16_t from, uint16_t to) const {
        uint32_t key = uint32_t(from) << 16 | to;
        auto it = std::lower_bound(byPair.begin(), byPair.end(), key,
                                   [](const std::pair<uint32_t, CCharsetTranslator*>& e, uint32_t k) { return e.first < k; });
        return (it != byPair.end() && it->first == key) ? it->second : nullptr;
    }
};

std::atomic<tTranslatorList*> gList{nullptr};
std::atomic<uint16_t> gResourceCharset{kCPWindowsLatin1};
std::recursive_mutex gInitLock;
std::atomic<int> gInitState{0};  // 0 never built, 1 built (or tried), 2 released
bool gBuilding = false;           // under gInitLock: the building thread re-enters through the searches

bool CompareCharsetTranslators(const CCharsetTranslator* a, const CCharsetTranslator* b) {
    int32_t ca = CodePageSortClass(a->to), cb = CodePageSortClass(b->to);
    if (ca != cb) return ca < cb;
    bool sa = a->from == a->to, sb = b->from == b->to;
    if (sa != sb) return sa;
    if (a->to != b->to) return a->to < b->to;
    return a->from < b->from;
}

uint16_t FindPreferredTarget(const tTranslatorList* list, uint16_t p) {
    for (const CCharsetTranslator* t : list->sorted)
        if (t->from == p) return t->to;
    return p;
}

// The line-end walk shared by the same-page and table translators.
uint64_t WalkLines(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen, int32_t mode,
                   const uint8_t* map) {
    uint64_t cap = *dstLen, i = 0, o = 0;
    while (i < srcLen && o < cap) {
        uint8_t b = src[i];
        if (b != '\r' && b != '\n') {
            dst[o++] = map ? map[b] : b;
            ++i;
            continue;
        }
        uint64_t len = (b == '\r' && i + 1 < srcLen && src[i + 1] == '\n') ? 2 : 1;
        uint64_t need = mode == kLineEndCRLF ? 2 : (mode == kLineEndCR || mode == kLineEndLF) ? 1 : 0;
        if (cap - o < need) break;
        if (mode == kLineEndCR) dst[o++] = '\r';
        else if (mode == kLineEndLF) dst[o++] = '\n';
        else if (mode == kLineEndCRLF) { dst[o++] = '\r'; dst[o++] = '\n'; }
        i += len;
    }
    *dstLen = o;
    return i;
}

// What mode 5 does for a pair that nothing converts. Between two non-Unicode pages of which one
// is "no conversion" (0 or 20000) the bytes are copied; otherwise ASCII passes and every other
// character becomes SUB, so raw bytes never pass for converted text.
uint64_t FallbackCopy(const uint8_t* src, uint64_t srcLen, uint16_t srcCP, uint8_t* dst, uint64_t* dstLen,
                      uint16_t dstCP, uint8_t flags) {
    uint64_t cap = *dstLen;
    if (srcLen == kCSNulTerminated) srcLen = StrSizeCP(src, srcCP);
    bool noConversion = srcCP == 0 || srcCP == kCPDefault || dstCP == 0 || dstCP == kCPDefault;
    if (!IsUnicodeCP(srcCP) && !IsUnicodeCP(dstCP) && noConversion) {
        uint64_t n = std::min(cap, srcLen);
        if (src != dst) memmove(dst, src, n);
        *dstLen = n;
        return n;
    }
    CharDecoder dec = IsUnicodeCP(srcCP) ? GetCharDecoder(srcCP) : DecodeSingleByte;
    CharEncoder enc = IsUnicodeCP(dstCP) ? GetCharEncoder(dstCP) : EncodeSingleByte;
    if (!dec || !enc) {
        *dstLen = 0;
        return 0;
    }
    const uint8_t* p = src;
    const uint8_t* end = src + srcLen;
    uint8_t* d = dst;
    uint8_t* dend = dst + cap;
    bool ok = true;
    tCodecState decState{}, encState{};
    encState.savedDst = dst;
    encState.savedSrc = src;
    decState.savedDst = dst;
    decState.savedSrc = src;
    while (ok && p < end) {
        const uint8_t* at = p;
        uint32_t c = dec(&p, end, &ok, d, &decState);
        if (!ok) {
            if (flags & kCSFlagComplete) {
                ok = true;
                p = end;
                c = kCSMalformed;
            } else {
                p = at;
                break;
            }
        }
        if (c >= 0x80) {
            if (flags & kCSFlagStrict) {
                p = at;
                break;
            }
            c = kCSSubstitute;
        }
        uint8_t was = encState.mode;
        enc(c, &d, dend, &ok, &encState);
        if (!was && encState.mode) encState.savedSrc = at;  // a shifted run starts here
        if (!ok) p = at;
    }
    const uint8_t* done = p;
    EndDecoderState(&d, &done, (flags & kCSFlagComplete) && p >= end, &decState);
    FlushEncoderState(&d, dend, &done, &encState);
    p = done;
    *dstLen = uint64_t(d - dst);
    return *dstLen ? uint64_t(p - src) : 0;
}

tTranslatorList* EnsureList() {
    tTranslatorList* l = gList.load(std::memory_order_acquire);
    if (l || gInitState.load(std::memory_order_acquire) != 0) return l;
    CharsetsEnsureInit();
    return gList.load(std::memory_order_acquire);
}

uint64_t ConvertViaTranslators(tTranslatorList* list, const uint8_t* src, uint64_t srcLen, uint16_t* srcCP,
                               uint8_t* dst, uint64_t* dstLen, uint16_t* dstCP, int32_t mode, uint8_t flags,
                               int32_t norm, bool* handled) {
    bool us = IsUnicodeCP(*srcCP), ud = IsUnicodeCP(*dstCP);
    *handled = true;
    if (us || ud) {
        // A Unicode pair the engine cannot convert (a missing codec or table) is not handled.
        uint16_t target = *dstCP;
        bool chooses = us && !ud && (target == 0 || target == kCPDefault);
        *handled = GetCharDecoder(*srcCP) && (chooses || GetCharEncoder(target)) &&
                   (us || FindToUnicodeTranslator(*srcCP)) && (ud || chooses || FindFromUnicodeTranslator(target));
        uint64_t len = srcLen, w;
        if (us && ud) w = ConvertUnicodeForms(src, &len, srcCP, dst, *dstLen, *dstCP, norm, flags, mode);
        else if (ud) w = ConvertToUnicodeForm(src, &len, *srcCP, dst, *dstLen, *dstCP, norm, flags, mode);
        else w = ConvertFromUnicodeForm(src, &len, srcCP, dst, *dstLen, dstCP, norm, flags, mode);
        *dstLen = w;
        return len;
    }
    if (srcLen == kCSNulTerminated) {  // only pairs with a Unicode side measure the source
        *handled = false;
        return 0;
    }
    if (list) {
        CCharsetTranslator* t = list->Find(*srcCP, *dstCP);
        if (t && t->HasConversion()) return t->Translate(src, srcLen, dst, dstLen, mode, flags);
    }
    if (*srcCP == *dstCP) {
        CCharsetTranslator same;
        same.SetCodePage(*srcCP);
        return same.Translate(src, srcLen, dst, dstLen, mode, flags);
    }
    // Any other pair of real pages goes through Unicode: a pair of a single-byte and a multibyte
    // page too (EUC-KR and 949, Latin-1 and Shift-JIS), when both pages have their translators;
    // otherwise its text would silently come out as nothing.
    bool throughUnicode = FindToUnicodeTranslator(*srcCP) && FindFromUnicodeTranslator(*dstCP) &&
                          GetCharDecoder(*srcCP) && GetCharEncoder(*dstCP);
    if (*srcCP && *dstCP && *srcCP != kCPDefault && *dstCP != kCPDefault &&
        (IsMultiByteCP(*srcCP) == IsMultiByteCP(*dstCP) || throughUnicode)) {
        *handled = throughUnicode;
        uint64_t len = srcLen;
        uint64_t w = ConvertMultiByte(src, &len, *srcCP, dst, *dstLen, dstCP, kLineEndNone, flags);
        if (w > 0) {
            *dstLen = w;
            return len;
        }
        return 0;
    }
    *handled = false;
    return 0;
}

}  // namespace

// ---- translators ----
uint64_t CCharsetTranslator::Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen,
                                       LineEndMode mode, uint8_t) {
    if (!src || !dst || srcLen == 0 || *dstLen == 0 || from != to) {
        *dstLen = 0;
        return 0;
    }
    if (mode == kLineEndNone) {
        uint64_t n = std::min(srcLen, *dstLen);
        if (src != dst) memmove(dst, src, n);
        *dstLen = n;
        return n;
    }
    if (mode == kLineEndSource) mode = DefaultLineEndMode(from);
    else if (mode == kLineEndTarget) mode = DefaultLineEndMode(to);
    return WalkLines(src, srcLen, dst, dstLen, mode, nullptr);
}

uint64_t CTableTranslator::Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen,
                                     LineEndMode mode, uint8_t flags) {
    if (!loaded || !src || !dst || srcLen == 0 || *dstLen == 0) {
        *dstLen = 0;
        return 0;
    }
    if (from == to) return CCharsetTranslator::Translate(src, srcLen, dst, dstLen, mode, flags);
    if (mode == kLineEndSource) mode = DefaultLineEndMode(from);
    else if (mode == kLineEndTarget) mode = DefaultLineEndMode(to);
    if (mode == kLineEndNone) {
        uint64_t n = std::min(srcLen, *dstLen);
        for (uint64_t i = 0; i < n; ++i) dst[i] = map[src[i]];
        *dstLen = n;
        return n;
    }
    return WalkLines(src, srcLen, dst, dstLen, mode, map);
}

bool CTableTranslator::LoadTableData(const uint8_t* data, uint64_t size) {
    if (!data || size < 260) return false;
    from = ZPGetBE16(data);
    to = ZPGetBE16(data + 2);
    memcpy(map, data + 4, 256);
    loaded = 1;
    return true;
}

int32_t CTableTranslator::LoadTableResource(uint32_t type, int16_t id) {
    std::vector<uint8_t> data;
    if (!cs::GetResourceData(type, id, &data)) return -1;
    return LoadTableData(data.data(), data.size()) ? 0 : -1;
}

const CCharsetTranslator* CharsetTranslatorListHead() {
    tTranslatorList* l = EnsureList();
    return l ? l->head : nullptr;
}

// ---- start-up and shutdown ----
namespace {

void DisposeList(tTranslatorList* l) {
    if (!l) return;
    l->Clear();
    delete l;
}

int32_t BuildList(tTranslatorList* list) {
    list->Clear();
    // The Unicode translators come first here: the supported pages are the ones they convert.
    int32_t err = LoadUnicodeTranslators();
    if (err) return err;
    // Same-page translators for the supported pages that have a font charset.
    std::vector<uint16_t> pages;
    for (tUnicodeTranslator* t : TranslatorRegistry())
        if (!t->IsFromUnicode() && FindFromUnicodeTranslatorRaw(t->codePage)) pages.push_back(t->codePage);
    for (uint16_t cp : pages) {
        if (CodePageToFontCharset(cp) == 1) continue;
        if (IsMultiByteCP(cp) && !IsUnicodeCP(cp)) continue;  // double-byte translators come with those pages
        auto* t = new (std::nothrow) CCharsetTranslator;
        if (!t) return -1;
        t->SetCodePage(cp);
        list->Append(t);
    }
    // The multibyte pages: each with itself, and the direct pairs within a language family.
    static const uint16_t kMultiBytePages[] = {932, 936, 949, 950, 1361, 10001, 10002, 10003, 10025, 20001, 20002,
                                               20003, 20004, 20014};
    auto addMultiByte = [&](uint16_t a, uint16_t b) -> bool {
        auto* t = new (std::nothrow) CMultiByteTranslator;
        if (!t) return false;
        if (t->SetPages(a, b) != 0) {
            delete t;
            return true;
        }
        list->Append(t);
        return true;
    };
    for (uint16_t cp : kMultiBytePages)
        if (FindToUnicodeTranslatorRaw(cp) && FindFromUnicodeTranslatorRaw(cp) && !addMultiByte(cp, cp)) return -1;
    static const uint16_t kJapanese[] = {932, 10001, 20001, 20002};
    static const uint16_t kChinese[] = {936, 10025, 20004};
    static const uint16_t kKorean[] = {949, 10003, 20003};
    auto addFamily = [&](const uint16_t* pages, size_t n) -> bool {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                if (i != j && !addMultiByte(pages[i], pages[j])) return false;
        return true;
    };
    if (!addFamily(kJapanese, 4) || !addFamily(kChinese, 3) || !addFamily(kKorean, 3)) return -1;
    for (uint16_t cp : kChinese)
        if (!addMultiByte(cp, 20014)) return -1;
    for (int16_t id : cs::ResourceIds(cs::FourCC("CHST"))) {
        auto* t = new (std::nothrow) CTableTranslator;
        if (!t) return -1;
        if (t->LoadTableResource(cs::FourCC("CHST"), id) != 0) {
            delete t;
            continue;
        }
        list->InsertTable(t);
    }
    for (CCharsetTranslator* t = list->head; t; t = t->next) list->sorted.push_back(t);
    std::stable_sort(list->sorted.begin(), list->sorted.end(), CompareCharsetTranslators);
    uint32_t order = 0;
    std::vector<std::pair<uint64_t, CCharsetTranslator*>> keyed;
    for (CCharsetTranslator* t = list->head; t; t = t->next, ++order)
        keyed.emplace_back((uint64_t(t->from) << 48) | (uint64_t(t->to) << 32) | order, t);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, t] : keyed) {
        uint32_t pair = uint32_t(k >> 32);
        if (list->byPair.empty() || list->byPair.back().first != pair) list->byPair.emplace_back(pair, t);
    }
    return 0;
}

}  // namespace

namespace {

void BuildAllLocked() {
    DisposeList(gList.exchange(nullptr));
    DisposeTranslatorRegistry();
    auto* list = new (std::nothrow) tTranslatorList;
    if (!list) return;
    if (BuildList(list) != 0) {
        DisposeList(list);
        DisposeTranslatorRegistry();
        return;
    }
    gList.store(list, std::memory_order_release);
    std::vector<uint8_t> cs;
    if (cs::GetResourceData(cs::FourCC("ZPcs"), 1, &cs) || cs::GetResourceData(cs::FourCC("ZPcs"), 0, &cs)) {
        if (cs.size() >= 2) {
            uint16_t p = ZPGetBE16(cs.data());
            if (p != kCPDefault) gResourceCharset.store(FindPreferredTarget(list, p));
        }
    }
}

void BuildAll() {
    gBuilding = true;
    BuildAllLocked();
    gBuilding = false;
    gInitState.store(1, std::memory_order_release);
}

}  // namespace

// Start-up proper: builds (or rebuilds) the translators. Must not race with conversions.
void InitCharsets() {
    std::lock_guard<std::recursive_mutex> lock(gInitLock);
    if (gBuilding) return;
    BuildAll();
}

// Conversions that need tables build them once when nobody has yet (never after a release).
// Other threads wait here until the build is complete.
void CharsetsEnsureInit() {
    if (gInitState.load(std::memory_order_acquire) != 0) return;
    std::lock_guard<std::recursive_mutex> lock(gInitLock);
    if (gBuilding || gInitState.load() != 0) return;
    BuildAll();
}

void InitCharsetTranslators() { InitCharsets(); }

void ReleaseCharsetTranslators() {
    std::lock_guard<std::recursive_mutex> lock(gInitLock);
    DisposeList(gList.exchange(nullptr));
    DisposeTranslatorRegistry();
    gInitState.store(2);
}

void DisposeCharsetTranslators() { ReleaseCharsetTranslators(); }

uint16_t GetResourceCharset() { return gResourceCharset.load(std::memory_order_relaxed); }

// ---- the conversion entry ----
uint64_t CharsetConvert(const void* srcv, uint64_t srcLen, uint16_t* srcCP, void* dstv, uint64_t* dstLen,
                        uint16_t* dstCP, LineEndMode mode, uint8_t flags, NormalizationForm norm) {
    if (!dstLen) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(srcv);
    uint8_t* dst = static_cast<uint8_t*>(dstv);
    uint64_t cap = *dstLen;
    if (!src || !dst || !srcCP || !dstCP || cap == 0) {
        *dstLen = 0;
        return 0;
    }
    bool needTables = !(IsUnicodeCP(*srcCP) && IsUnicodeCP(*dstCP));
    tTranslatorList* list = needTables ? EnsureList() : gList.load(std::memory_order_acquire);
    bool handled = false;
    uint64_t r = ConvertViaTranslators(list, src, srcLen, srcCP, dst, dstLen, dstCP, mode, flags, norm, &handled);
    if (r) return r;
    // The copy of mode 5 is for pairs that nothing converts; a pair that has its worker and
    // converted nothing (no room, a cut character, strict mode) stays at nothing.
    if (mode == kLineEndNone && !handled) {
        *dstLen = cap;
        return FallbackCopy(src, srcLen, *srcCP, dst, dstLen, *dstCP, flags);
    }
    *dstLen = 0;
    return 0;
}

uint32_t CharsetConvertString(const char* src, uint16_t srcCP, char* dst, uint32_t dstSize, uint16_t dstCP,
                              LineEndMode mode) {
    if (!src || !dst) return 0;
    uint32_t nul = CPNulSize(dstCP);
    if (dstSize < nul) return 0;
    uint64_t n = StrSizeCP(src, srcCP);
    uint64_t cap = dstSize - nul;
    uint64_t written = 0;
    if (cap && n) {
        written = cap;
        CharsetConvert(src, n, &srcCP, dst, &written, &dstCP, mode, kCSFlagComplete, kNormNone);
    }
    PutNulCP(dst + written, dstCP);
    return uint32_t(written);
}

namespace {

// Pages of one byte per character: a conversion between two of them never changes the length,
// so it may run in place. EUC-KR and EUC-CN are no multibyte pages by their number, yet write two
// bytes for one character.
bool OneBytePerChar(uint16_t cp) {
    return !IsMultiByteCP(cp) && GetCharDecoder(cp) == DecodeSingleByte && GetCharEncoder(cp) == EncodeSingleByte;
}

}  // namespace

int16_t CharsetConvertPString(unsigned char* pstr, int32_t bufSize, uint16_t srcCP, uint16_t dstCP) {
    if (!pstr || bufSize < 1) return 0;
    uint64_t len = pstr[0];
    uint64_t consumed = 0, written = 0;
    if (OneBytePerChar(srcCP) && OneBytePerChar(dstCP)) {
        written = std::min<uint64_t>(uint64_t(bufSize - 1), 255);
        if (len && written) consumed = CharsetConvert(pstr + 1, len, &srcCP, pstr + 1, &written, &dstCP, kLineEndNone,
                                                      kCSFlagReadBOM | kCSFlagComplete, kNormDefault);
        else written = 0;
    } else {
        // The output may grow: convert through a buffer of this call, then copy back.
        uint8_t tmp[256];
        uint64_t cap = std::min<uint64_t>(255, uint64_t(bufSize - 1));
        written = cap;
        if (len && cap) consumed = CharsetConvert(pstr + 1, len, &srcCP, tmp, &written, &dstCP, kLineEndNone,
                                                  kCSFlagReadBOM | kCSFlagComplete, kNormNone);
        else written = 0;
        memcpy(pstr + 1, tmp, written);
    }
    pstr[0] = uint8_t(written);
    return int16_t(consumed);
}

uint32_t CharsetConvertInPlace(char* buf, int32_t bufSize, uint16_t srcCP, uint16_t dstCP) {
    if (!buf) return 0;
    if (OneBytePerChar(srcCP) && OneBytePerChar(dstCP)) {
        uint64_t n = strlen(buf);
        if (bufSize > 0 && n >= uint64_t(bufSize)) n = uint64_t(bufSize) - 1;
        uint64_t written = n;
        uint64_t consumed = n ? CharsetConvert(buf, n, &srcCP, buf, &written, &dstCP, kLineEndNone,
                                               kCSFlagReadBOM | kCSFlagComplete, kNormNone)
                              : 0;
        if (!n) written = 0;
        buf[written] = 0;
        return uint32_t(consumed);
    }
    // The output may grow or shrink: convert into a buffer of this call and copy the whole
    // characters that fit back (no buffer is shared between callers).
    uint64_t srcSize = StrSizeCP(buf, srcCP);
    uint32_t nul = CPNulSize(dstCP);
    uint64_t limit;
    if (bufSize < 0) {
        uint64_t room = srcSize + CPNulSize(srcCP);  // what the text itself occupies
        limit = room >= nul ? room - nul : 0;
    } else
        limit = uint64_t(bufSize) >= nul ? uint64_t(bufSize) - nul : 0;
    uint8_t stackBuf[4096];
    std::vector<uint8_t> heap;
    uint8_t* tmp = stackBuf;
    if (limit > sizeof stackBuf) {
        heap.resize(limit);
        tmp = heap.data();
    }
    uint64_t written = limit, consumed = 0;
    if (limit && srcSize)
        consumed = CharsetConvert(buf, srcSize, &srcCP, tmp, &written, &dstCP, kLineEndNone, kCSFlagComplete, kNormNone);
    else
        written = 0;
    memcpy(buf, tmp, written);
    if (bufSize < 0 || uint64_t(bufSize) >= nul) PutNulCP(buf + written, dstCP);
    return uint32_t(consumed);
}
