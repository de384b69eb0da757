// The styled-text document model and its stored form.
#include "doc/styleddoc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <utility>

#include "charset/charset.h"
#include "doc/styledforms.h"
#include "zp/zp_codepage.h"
#include "zp/zp_resource.h"

namespace {

constexpr uint8_t kHeaderFields[] = {2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 4, 4};
constexpr int32_t kTableStyleKind = 219;

// Swaps every field between big-endian and machine order (its own inverse).
template <size_t N>
void SwapFields(uint8_t* rec, const uint8_t (&widths)[N]) {
    if constexpr (std::endian::native == std::endian::big) return;
    for (uint8_t w : widths) {
        std::reverse(rec, rec + w);
        rec += w;
    }
}

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutBE32(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(uint8_t(v >> 24));
    out->push_back(uint8_t(v >> 16));
    out->push_back(uint8_t(v >> 8));
    out->push_back(uint8_t(v));
}
void PutBytes(std::vector<uint8_t>* out, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + n);
}

}  // namespace

int32_t DocRecGet32(const uint8_t* rec, uint32_t offset) {
    int32_t v;
    std::memcpy(&v, rec + offset, 4);
    return v;
}
int16_t DocRecGet16(const uint8_t* rec, uint32_t offset) {
    int16_t v;
    std::memcpy(&v, rec + offset, 2);
    return v;
}
void DocRecSet32(uint8_t* rec, uint32_t offset, int32_t v) { std::memcpy(rec + offset, &v, 4); }
void DocRecSet16(uint8_t* rec, uint32_t offset, int16_t v) { std::memcpy(rec + offset, &v, 2); }

// ---- initialisers ----

void InitDocHeader(uint8_t h[48]) {
    std::memset(h, 0, 48);
    DocRecSet16(h, 0, 1);
    DocRecSet32(h, 40, -1);
    DocRecSet32(h, 44, -1);
}

void InitStyleRecord(uint8_t s[60]) {
    std::memset(s, 0, 60);
    DocRecSet32(s, 8, -1);
    DocRecSet16(s, 12, -1);
    DocRecSet16(s, 14, -1);
    DocRecSet16(s, 18, -1);
    DocRecSet16(s, 20, -1);
    DocRecSet32(s, 26, int32_t(0xFFFFFF00u));
    DocRecSet32(s, 38, -1);
    DocRecSet32(s, 44, -1);
    DocRecSet16(s, 48, 10);
    DocRecSet16(s, 50, 1);
    DocRecSet16(s, 52, 990);
    DocRecSet16(s, 54, 5);
    DocRecSet16(s, 56, 4);
    DocRecSet16(s, 58, 1);
}

void InitObjectRecord(uint8_t o[34]) {
    std::memset(o, 0, 34);
    DocRecSet32(o, 6, -1);
    DocRecSet32(o, 10, -1);
    DocRecSet32(o, 22, -1);
    DocRecSet32(o, 26, -1);
}

void InitFontRecord(uint8_t f[10]) {
    std::memset(f, 0, 10);
    DocRecSet16(f, 0, int16_t(kCPUTF8));
    DocRecSet32(f, 6, -1);
}

void InitRunRecord(tRunRecord* r) { *r = {0, -1, -1}; }

void InitDocProperties(uint8_t p[36]) {
    std::memset(p, 0, 36);
    DocRecSet16(p, 4, 16);
    DocRecSet32(p, 6, int32_t(0xFFFFFF00u));
    DocRecSet32(p, 10, -1);
    for (uint32_t off = 16; off <= 22; off += 2) DocRecSet16(p, off, 10);
    DocRecSet32(p, 24, int32_t(0xF0FF8000u));
    DocRecSet32(p, 28, int32_t(0xDD000000u));
    DocRecSet32(p, 32, -1);
}

void InitNumSpecRecord(uint8_t n[28]) {
    const int16_t v[6] = {0, 0, 0, 18, int16_t(8226), 10};
    for (int i = 0; i < 6; ++i) DocRecSet16(n, uint32_t(i * 2), v[i]);
    DocRecSet32(n, 12, 0);
    DocRecSet32(n, 16, -1);
}

void InitLinkRecord(uint8_t l[14]) {
    DocRecSet32(l, 0, -1);
    DocRecSet32(l, 4, -1);
    DocRecSet32(l, 8, -1);
    DocRecSet16(l, 12, 1);
}

void InitChangeMask(uint8_t m[22]) { std::memset(m, 0, 22); }

// ---- table formats ----

const uint8_t* PickTableFormat(const uint8_t* rec, uint32_t* len) {
    if (!rec || *len < 12) return nullptr;
    int32_t cols = int32_t(BE32(rec + 4));
    if (cols < 0) return nullptr;
    uint64_t one = 12 + 4 * uint64_t(cols);
    if (*len < one) return nullptr;
    if (*len >= 2 * one) {
        *len = uint32_t(one);
        return rec + one;
    }
    return rec;
}

bool SplitTableFormat(std::vector<uint8_t>* rec) {
    uint32_t len = uint32_t(rec->size());
    const uint8_t* use = PickTableFormat(rec->data(), &len);
    if (!use) return false;
    // The width words: the 32-bit word at 8 (two 16-bit values) and each column's two values.
    bool negative = false;
    for (uint32_t off = 8; off + 2 <= len; off += 2)
        if (int16_t(BE16(use + off)) < 0) negative = true;
    if (!negative) return true;
    std::vector<uint8_t> fixed(use, use + len);
    for (uint32_t off = 8; off + 2 <= len; off += 2) {
        int16_t v = int16_t(BE16(&fixed[off]));
        if (v < 0) {
            uint16_t a = uint16_t(v == INT16_MIN ? INT16_MAX : -v);
            fixed[off] = uint8_t(a >> 8);
            fixed[off + 1] = uint8_t(a);
        }
    }
    std::vector<uint8_t> out = fixed;
    out.insert(out.end(), use, use + len);
    *rec = std::move(out);
    return true;
}

// ---- record conversions ----
//
// Direction 0 reads (stored to machine order), 1 writes. Words a conversion needs (kinds, ids) are
// converted first when reading and last when writing. Texts that records name are converted
// between the two code pages through ConvertPoolText, which may give them a new id. Payloads stay
// in stored order in the pool, so only the ids a link payload holds are looked at.

namespace {

void Rev(uint8_t* p, uint32_t n) {
    if constexpr (std::endian::native == std::endian::little) std::reverse(p, p + n);
}
void Sw16(uint8_t* r, uint32_t off) { Rev(r + off, 2); }
void Sw32(uint8_t* r, uint32_t off) { Rev(r + off, 4); }
void SetBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The text id at off of a record in machine order, converted; false when memory runs out.
bool ConvertIdAt(uint8_t* r, uint32_t off, uint16_t from, uint16_t to, tDataPool* pool) {
    const int32_t id = DocRecGet32(r, off);
    if (id == -1) return true;
    const int32_t now = ConvertPoolText(id, from, to, pool);
    if (now == -2) return false;
    DocRecSet32(r, off, now);
    return true;
}

bool SwapObjectRecord(uint8_t* r, uint16_t from, uint16_t to, int dir, tDataPool* pool) {
    if (dir == 0) {
        Sw32(r, 0);
        Sw32(r, 6);
        Sw32(r, 10);
        Sw32(r, 26);
    }
    const int32_t kind = DocRecGet32(r, 0), data = DocRecGet32(r, 6);
    bool ok = true;
    if (data != -1 && PoolConverts(from, to)) {
        if (kind == 50) {
            // A link: the destination keeps its bytes; the target and the title are converted.
            int32_t ids[2] = {-1, -1};
            tPoolView v;
            bool whole = false;
            if (PoolLock(&v, pool)) {
                const uint8_t* rec = PoolFind(data, &v);
                if (rec && DocRecGet32(rec, 0) >= int32_t(kDocLinkSize)) {
                    whole = true;
                    ids[0] = int32_t(BE32(rec + 4 + 4));
                    ids[1] = int32_t(BE32(rec + 4 + 8));
                }
                PoolUnlock(&v, pool);
            }
            if (whole) {
                int32_t now[2];
                for (int k = 0; k < 2; ++k) {
                    now[k] = ids[k] == -1 ? -1 : ConvertPoolText(ids[k], from, to, pool);
                    if (now[k] == -2) ok = false;
                }
                // The conversion may have added records: the payload is looked up again.
                if (ok && PoolLock(&v, pool)) {
                    uint8_t* rec = PoolFind(data, &v);
                    if (rec && DocRecGet32(rec, 0) >= int32_t(kDocLinkSize)) {
                        SetBE32(rec + 4 + 4, uint32_t(now[0]));
                        SetBE32(rec + 4 + 8, uint32_t(now[1]));
                    }
                    PoolUnlock(&v, pool);
                }
            }
        } else if (kind == 51) {
            ok = ConvertIdAt(r, 6, from, to, pool);  // a marker's data is its name
        }
    }
    if (DocRecGet32(r, 10) != -1 && !ConvertIdAt(r, 10, from, to, pool)) ok = false;
    if (DocRecGet32(r, 26) != -1 && !ConvertIdAt(r, 26, from, to, pool)) ok = false;
    Sw16(r, 4);
    Sw32(r, 14);
    Sw32(r, 18);
    Sw32(r, 22);
    Sw32(r, 30);
    if (dir == 1) {
        Sw32(r, 0);
        Sw32(r, 6);
        Sw32(r, 10);
        Sw32(r, 26);
    }
    return ok;
}

bool SwapStyleRecord(uint8_t* r, uint16_t from, uint16_t to, int dir, tDataPool* pool) {
    if (dir == 0) {
        Sw32(r, 0);
        Sw32(r, 8);
        Sw32(r, 38);
    }
    const bool table = DocRecGet32(r, 0) == kTableStyleKind;
    const bool ok = ConvertIdAt(r, 8, from, to, pool);
    Sw32(r, 4);
    for (uint32_t off = 12; off <= 20; off += 2) Sw16(r, off);
    Sw32(r, 22);
    Sw32(r, 26);
    for (uint32_t off = 30; off <= 36; off += 2) Sw16(r, off);
    if (table) {
        for (uint32_t off = 42; off <= 54; off += 2) Sw16(r, off);
        Sw32(r, 56);
    } else {
        Sw16(r, 42);
        Sw32(r, 44);
        for (uint32_t off = 48; off <= 58; off += 2) Sw16(r, off);
    }
    if (dir == 1) {
        Sw32(r, 0);
        Sw32(r, 8);
        Sw32(r, 38);
    }
    return ok;
}

bool SwapFontRecord(uint8_t* r, uint16_t from, uint16_t to, int dir, tDataPool* pool) {
    Sw16(r, 0);
    Sw16(r, 2);
    Sw16(r, 4);
    if (dir == 0) Sw32(r, 6);
    const bool ok = ConvertIdAt(r, 6, from, to, pool);
    if (dir == 1) Sw32(r, 6);
    return ok;
}

bool SwapRevisionRecord(uint8_t* r, uint16_t from, uint16_t to, int dir, tDataPool* pool) {
    Sw32(r, 0);
    Sw32(r, 8);
    if (dir == 0) {
        Sw32(r, 4);
        Sw32(r, 12);
    }
    const bool ok = ConvertIdAt(r, 4, from, to, pool) && ConvertIdAt(r, 12, from, to, pool);
    if (dir == 1) {
        Sw32(r, 4);
        Sw32(r, 12);
    }
    return ok;
}

// The list format a section names stays in stored order; its reserved word is not a number.
void SwapSectionRecord(uint8_t* r) { Sw32(r, 0); }

void SwapRunRecord(uint8_t* r) {
    Sw32(r, 0);
    Sw32(r, 4);
    Sw32(r, 8);
}

// The properties record dp (stored order): false when it is missing or too short to count; a
// background whose page format is missing is set to none.
bool CheckDocProperties(int32_t dp, tDataPool* pool) {
    tPoolView v;
    if (!PoolLock(&v, pool)) return false;
    uint8_t* rec = PoolFind(dp, &v);
    bool ok = false;
    if (rec && DocRecGet32(rec, 0) >= 24) {
        ok = true;
        if (DocRecGet32(rec, 0) >= int32_t(kDocPropertiesSize)) {
            const int32_t bg = int32_t(BE32(rec + 4 + 32));
            if (bg >= 0 && !PoolFind(bg, &v)) SetBE32(rec + 4 + 32, 0xFFFFFFFFu);
        }
    }
    PoolUnlock(&v, pool);
    return ok;
}

int CompareOverlayIndex(const void* a, const void* b) {
    const int32_t x = DocRecGet32(static_cast<const uint8_t*>(a), 0), y = DocRecGet32(static_cast<const uint8_t*>(b), 0);
    return x < y ? -1 : x > y ? 1 : 0;
}

template <class Rec>
const Rec* FindOverlay(const std::vector<Rec>& v, int32_t n) {
    if (n < 0 || v.empty() || n > DocRecGet32(v.back().b, 0)) return nullptr;
    auto it = std::lower_bound(v.begin(), v.end(), n,
                               [](const Rec& r, int32_t key) { return DocRecGet32(r.b, 0) < key; });
    return it != v.end() && DocRecGet32(it->b, 0) == n ? &*it : nullptr;
}

// Pool records in stored order from a converted copy of the pool's bytes.
bool AppendPool(tDataPool* work, std::vector<uint8_t>* out) {
    if (!work->data || work->size == 0) return true;
    if (!PoolSwap(work, 0)) return false;
    const auto* p = static_cast<const uint8_t*>(ZPLockHandle(work->data));
    if (!p) return false;
    out->insert(out->end(), p, p + work->size);
    ZPUnlockHandle(work->data);
    return true;
}

// Text converted between code pages, never cut: the converter is given the room it asks for.
bool ConvertTextBytes(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, std::vector<uint8_t>* out) {
    if (len == 0) return true;
    if (from == kCPDefault || to == kCPDefault || (from == to && !IsUnicodeCP(from))) {
        out->insert(out->end(), src, src + len);
        return true;
    }
    return ConvertAppend(src, len, from, to, out);
}

}  // namespace

// ---- document ----

void tStyledDoc::ClearTables() {
    InitDocHeader(header_);
    placeholderStyleReady_ = false;
    dataKinds_.clear();
    objects_.clear();
    fonts_.clear();
    revisions_.clear();
    sections_.clear();
    styles_.clear();
    runs_.clear();
    PoolDispose(&pool_);
    recordCopies_.clear();
    overlayObjects_.clear();
    overlayStyles_.clear();
}

void tStyledDoc::Init() {
    ClearTables();
    text_.clear();
    textCharset_ = 20000;
    DropSource();
    std::memset(changeMask_, 0, sizeof changeMask_);
}

void tStyledDoc::Dispose() { Init(); }
void tStyledDoc::Reset(int32_t) {
    ClearTables();
    text_.clear();
    DropSource();
    std::memset(changeMask_, 0, sizeof changeMask_);
}
void tStyledDoc::ResetKeepText() {
    ClearTables();
    DropSource();
}

void tStyledDoc::DropSource() {
    source_.clear();
    source_.shrink_to_fit();
    hasSource_ = false;
    sourceCharset_ = 20000;
    sourceKind_ = 0;
}

int32_t tStyledDoc::SetData(const uint8_t* data, uint64_t len, int32_t kind, uint16_t cp) {
    if (!data) return kDocErrTooShort;
    return SetData(std::vector<uint8_t>(data, data + len), kind, cp);
}

int32_t tStyledDoc::SetData(std::vector<uint8_t>&& data, int32_t kind, uint16_t cp) {
    // A stored form keeps the text (a block without text formats it); a link name applies to
    // the document as it is; everything else starts anew.
    if (kind == 13 || kind == 14) ResetKeepText();
    else if (kind != 19) Reset(1);
    int32_t rc = 0;
    if (kind == 13) {
        source_ = std::move(data);
        hasSource_ = true;
        sourceCharset_ = cp;
        sourceKind_ = kind;
        rc = ReadDocEditData(this) ? 0 : kDocErrTooShort;
    } else {
        // The readers edit the document (which forgets a source): the data become the source
        // once they are done.
        const uint8_t* bytes = data.data();
        const uint64_t len = data.size();
        bool ok = false;
        switch (kind) {
            case 5:
            case 6:
            case 39: ok = ReadPlainText(this, bytes, len, kind, cp); break;
            case 15: ok = ReadUrlList(this, bytes, len, cp); break;
            case 19: ok = ReadLinkName(this, bytes, len, cp); break;
            default: break;
        }
        rc = ok ? 0 : kind == 5 || kind == 6 || kind == 39 || kind == 15 || kind == 19 ? kDocErrUnreadable
                                                                                       : kDocErrUnknownKind;
        source_ = std::move(data);
        hasSource_ = true;
        sourceCharset_ = cp;
        sourceKind_ = kind;
    }
    data.clear();
    ComputeDataKinds();
    return rc;
}

bool tStyledDoc::GetData(std::vector<uint8_t>* out, int32_t kind, uint16_t cp) const {
    if (!out) return HasDataKind(kind);
    if (hasSource_ && kind == sourceKind_ && (cp == 20000 || cp == sourceCharset_)) {
        *out = source_;
        return true;
    }
    return WriteData(out, kind, cp);
}

bool tStyledDoc::WriteData(std::vector<uint8_t>* out, int32_t kind, uint16_t cp) const {
    if (!out) return false;
    switch (kind) {
        case 5: return WritePlainText(this, out, GetResourceCharset());
        case 39: return WritePlainText(this, out, cp);
        case 6:
        case 40: return WritePlainTextCRLF(this, out, kCPUTF16LE);
        case 13: return WriteDocEditDataWithText(this, out, cp);
        case 15: return WriteUrlList(this, out);
        case 19: return WriteLinkName(this, out);
        default: return false;
    }
}

void tStyledDoc::ComputeDataKinds() {
    dataKinds_.clear();
    auto add = [this](int32_t k) { dataKinds_.push_back(k); };
    const int32_t sk = hasSource_ ? sourceKind_ : 0;
    if (runs_.empty()) {
        if (sk == 6 || sk == 12 || sk == 13 || sk == 14 || sk == 15 || sk == 19 || sk == 39) {
            add(13);
            if (sk == 12 || sk == 13 || sk == 14) add(12);
            add(39);
            add(6);
            add(40);
            if (sk == 15 || sk == 19) {
                add(15);
                add(19);
            }
            if (sk == 12)
                for (int32_t k : {7, 10, 23, 24}) add(k);
        } else {
            if (sk != 0) add(sk);
            add(13);
        }
        return;
    }
    if (!objects_.empty()) {
        bool link = false;
        const bool single = runs_.size() == 1 && objects_.size() == 1;
        size_t ov = 0;
        for (int32_t i = 0; i < ObjectCount(); ++i) {
            while (ov < overlayObjects_.size() && DocRecGet32(overlayObjects_[ov].b, 0) < i) ++ov;
            const uint8_t* o = ov < overlayObjects_.size() && DocRecGet32(overlayObjects_[ov].b, 0) == i
                                   ? overlayObjects_[ov].b + 4
                                   : objects_[size_t(i)].b;
            {
                const int32_t id = DocRecGet32(o, 0);
                const int32_t type = uint16_t(DocRecGet16(o, 4));
                if (single) {
                    if (type != 0) add(type);
                    if (id == 49 && DocRecGet32(o, 26) != -1 && (DocRecGet32(o, 6) != -1 || DocRecGet32(o, 22) != -1)) {
                        for (int32_t k : {20, 2, 3}) add(k);
                        for (int32_t k : {7, 10, 23, 24, 28})
                            if (k != type) add(k);
                    } else if (id == 51) {
                        add(15);
                        link = true;
                    }
                }
                if (id == 50 && !link) {
                    add(15);
                    link = true;
                }
            }
            // Once a link is seen, no later object adds a kind.
            if ((link && !single) || !Progress()) break;
        }
    }
    add(13);
    if (!styles_.empty()) {
        add(12);
        add(14);
    }
    if (!text_.empty())
        for (int32_t k : {39, 6, 5, 40}) add(k);
    if (sk == 15 || sk == 19 || DocRecGet32(header_, 40) != -1) {
        add(15);
        add(19);
    }
}

bool tStyledDoc::HasDataKind(int32_t kind) const {
    return kind != 0 && std::find(dataKinds_.begin(), dataKinds_.end(), kind) != dataKinds_.end();
}

void SetUsageMask(tStyledDoc* doc, const uint8_t mask[22]) {
    if (doc && mask) doc->SetChangeMask(mask);
}

void GetUsageMask(const tStyledDoc* doc, uint8_t mask[22]) {
    if (doc && mask) doc->GetChangeMask(mask);
}

void ClearUsageMask(uint8_t mask[22]) {
    if (mask) std::memset(mask, 0, 22);
}

void tStyledDoc::GetHeader(uint8_t out[48]) const {
    std::memcpy(out, header_, 48);
    DocRecSet32(out, 2, ObjectCount());
    DocRecSet32(out, 6, FontCount());
    DocRecSet32(out, 10, RevisionCount());
    DocRecSet32(out, 14, SectionCount());
    DocRecSet32(out, 18, RunCount());
    DocRecSet32(out, 22, StyleCount());
    DocRecSet32(out, 26, pool_.count);
    DocRecSet32(out, 30, int32_t(pool_.size));
    DocRecSet32(out, 34, int32_t(text_.size()));
}

// The steps of ReadDocEditData after the text.
struct DocEditDataRead {
    // A part of count records of size bytes each: its byte size when it is there and fits in
    // the rem bytes left.
    static bool Fits(uint64_t rem, int64_t count, uint64_t size, uint64_t* bytes) {
        if (count <= 0) return false;
        *bytes = uint64_t(count) * size;
        return *bytes <= rem;
    }

    // Overlays: two counts (styles, then objects) when more than 8 bytes remain and they lie
    // within their tables, then their records.
    static void Overlays(tStyledDoc* d, const uint8_t*& p, uint64_t& rem) {
        auto fits = [&rem](int64_t count, uint64_t size, uint64_t* bytes) { return Fits(rem, count, size, bytes); };
        if (rem > 8) {
            const int32_t styleCount = int32_t(BE32(p)), objectCount = int32_t(BE32(p + 4));
            if (objectCount >= 0 && objectCount <= d->ObjectCount() && styleCount >= 0 && styleCount <= d->StyleCount()) {
                p += 8;
                rem -= 8;
                uint64_t bytes;
                if (fits(objectCount, kDocOverlayObjectSize, &bytes)) {
                    d->overlayObjects_.resize(size_t(objectCount));
                    std::memcpy(d->overlayObjects_.data(), p, bytes);
                    p += bytes;
                    rem -= bytes;
                }
                if (fits(styleCount, kDocOverlayStyleSize, &bytes)) {
                    d->overlayStyles_.resize(size_t(styleCount));
                    std::memcpy(d->overlayStyles_.data(), p, bytes);
                    p += bytes;
                    rem -= bytes;
                }
            }
        }
    }

    // Every record to machine order, its texts from the block's code page to the document's;
    // *firstFontCharset gets the first font's character set of a block in code page 20000.
    // False when a record cannot be turned or progress stops the read.
    static bool ToMachineOrder(tStyledDoc* d, int32_t* firstFontCharset) {
        tDataPool* pool = &d->pool_;
        const uint16_t from = d->sourceCharset_, to = d->textCharset_;
        for (auto& o : d->objects_) {
            if (!SwapObjectRecord(o.b, from, to, 0, pool) || !d->Progress()) return false;
        }
        if (from == 20000 && !d->fonts_.empty()) *firstFontCharset = BE16(d->fonts_[0].b);
        for (auto& f : d->fonts_) {
            if (!SwapFontRecord(f.b, from, to, 0, pool) || !d->Progress()) return false;
        }
        for (auto& s : d->sections_) {
            SwapSectionRecord(s.b);
            if (!d->Progress()) return false;
        }
        // Revisions are not loaded, so a style keeps no reference to one: copying the style into
        // another document would otherwise fail at the missing revision.
        for (auto& s : d->styles_) {
            if (!SwapStyleRecord(s.b, from, to, 0, pool)) return false;
            DocRecSet16(s.b, 20, -1);
            if (!d->Progress()) return false;
        }
        for (size_t i = 0; i < d->runs_.size(); ++i)
            if (!d->Progress()) return false;
        for (auto& s : d->overlayStyles_) {
            Sw32(s.b, 0);
            if (!SwapStyleRecord(s.b + 4, from, to, 0, pool)) return false;
            DocRecSet16(s.b + 4, 20, -1);
            if (!d->Progress()) return false;
        }
        std::stable_sort(d->overlayStyles_.begin(), d->overlayStyles_.end(),
                         [](const auto& a, const auto& b) { return CompareOverlayIndex(a.b, b.b) < 0; });
        for (auto& o : d->overlayObjects_) {
            Sw32(o.b, 0);
            if (!SwapObjectRecord(o.b + 4, from, to, 0, pool) || !d->Progress()) return false;
        }
        std::stable_sort(d->overlayObjects_.begin(), d->overlayObjects_.end(),
                         [](const auto& a, const auto& b) { return CompareOverlayIndex(a.b, b.b) < 0; });
        return true;
    }
};

bool ReadDocEditData(tStyledDoc* d) {
    const std::vector<uint8_t>& src = d->source_;
    // A bare header is an empty document (the writer of formatting events sends one for a
    // document without runs).
    if (src.size() < kDocHeaderSize) return false;
    uint8_t* h = d->header_;
    std::memcpy(h, src.data(), 48);
    SwapFields(h, kHeaderFields);
    const uint8_t* p = src.data() + kDocHeaderSize;
    uint64_t rem = src.size() - kDocHeaderSize;
    auto fits = [&rem](int64_t count, uint64_t size, uint64_t* bytes) {
        return DocEditDataRead::Fits(rem, count, size, bytes);
    };
    auto take = [&](auto& vec, uint32_t countOff) {
        using Rec = typename std::decay_t<decltype(vec)>::value_type;
        uint64_t bytes;
        const int32_t n = DocRecGet32(h, countOff);
        if (!fits(n, sizeof(Rec), &bytes)) {
            DocRecSet32(h, countOff, 0);
            return;
        }
        vec.resize(size_t(n));
        std::memcpy(vec.data(), p, bytes);
        p += bytes;
        rem -= bytes;
    };
    take(d->objects_, 2);
    take(d->fonts_, 6);
    {
        // The revision table is stepped over: no style may name a revision (see below).
        uint64_t bytes;
        if (fits(DocRecGet32(h, 10), kDocRevisionSize, &bytes)) {
            p += bytes;
            rem -= bytes;
        }
        DocRecSet32(h, 10, 0);
    }
    take(d->sections_, 14);
    take(d->styles_, 22);
    {
        uint64_t bytes;
        const int32_t n = DocRecGet32(h, 18);
        if (fits(n, kDocRunSize, &bytes)) {
            d->runs_.resize(size_t(n));
            for (auto& r : d->runs_) {
                uint8_t b[12];
                std::memcpy(b, p, 12);
                SwapRunRecord(b);
                std::memcpy(&r, b, 12);
                p += 12;
            }
            rem -= bytes;
        } else {
            DocRecSet32(h, 18, 0);
        }
    }
    // The pool: its length words walked in stored order, then turned and indexed.
    tDataPool* pool = &d->pool_;
    const int32_t poolSize = DocRecGet32(h, 30);
    if (poolSize > 0 && uint64_t(poolSize) <= rem) {
        pool->data = ZPNewHandle64(uint64_t(poolSize));
        if (!pool->data) return false;
        {
            auto* dst = static_cast<uint8_t*>(ZPLockHandle(pool->data));
            if (!dst) return false;
            std::memcpy(dst, p, size_t(poolSize));
            ZPUnlockHandle(pool->data);
        }
        pool->size = uint64_t(poolSize);
        pool->count = DocRecGet32(h, 26);
        const int32_t walked = PoolCountRecords(pool, 0);
        if (walked < 0) return false;
        DocRecSet32(h, 26, walked);
        if (!PoolSwap(pool, 1)) return false;
        p += poolSize;
        rem -= uint64_t(poolSize);
    } else {
        DocRecSet32(h, 26, 0);
        DocRecSet32(h, 30, 0);
    }
    const int32_t dp = DocRecGet32(h, 44);
    if (dp != -1 && !CheckDocProperties(dp, pool)) DocRecSet32(h, 44, -1);
    // The text: taken as it is; a block without one keeps the text the document held.
    const int32_t textLength = DocRecGet32(h, 34);
    if (textLength > 0 && uint64_t(textLength) <= rem) {
        d->text_.assign(p, p + textLength);
        p += textLength;
        rem -= uint64_t(textLength);
    }
    DocRecSet32(h, 34, int32_t(d->text_.size()));
    DocEditDataRead::Overlays(d, p, rem);
    int32_t firstFontCharset = -1;
    if (!DocEditDataRead::ToMachineOrder(d, &firstFontCharset)) return false;
    // Everything a loaded document holds counts as used.
    const uint32_t mask[5] = {0xffffff1fu, 0xffffff8bu, 0xffff9fffu, 0xffffffffu, 0};
    std::memset(d->changeMask_, 0, sizeof d->changeMask_);
    std::memcpy(d->changeMask_, mask, sizeof mask);
    if (firstFontCharset >= 0 && firstFontCharset != 20000) d->textCharset_ = uint16_t(firstFontCharset);
    return true;
}

bool WriteDocEditData(const tStyledDoc* d, std::vector<uint8_t>* out, uint16_t cp, bool withText) {
    if (!out) return false;
    uint8_t h[48];
    d->GetHeader(h);
    // Nothing to write: no run, no properties and no record of any kind.
    if (d->runs_.empty() && DocRecGet32(h, 44) == -1 && d->objects_.empty() && d->fonts_.empty() &&
        d->revisions_.empty() && d->sections_.empty() && d->styles_.empty() && d->pool_.count == 0)
        return false;
    out->clear();
    const uint64_t tables = uint64_t(d->objects_.size()) * kDocObjectSize + d->fonts_.size() * kDocFontSize +
                            d->revisions_.size() * kDocRevisionSize + d->sections_.size() * kDocSectionSize +
                            d->styles_.size() * kDocStyleSize + d->runs_.size() * kDocRunSize;
    out->resize(size_t(kDocHeaderSize + tables));
    uint8_t* const base = out->data();
    uint8_t* at = base + kDocHeaderSize;
    uint8_t* const objects = at;
    auto put = [&at](const auto& vec) {
        const size_t n = vec.size() * sizeof(vec[0]);
        if (n) std::memcpy(at, vec.data(), n);
        at += n;
    };
    put(d->objects_);
    uint8_t* const fonts = at;
    put(d->fonts_);
    uint8_t* const revisions = at;
    put(d->revisions_);
    uint8_t* const sections = at;
    put(d->sections_);
    uint8_t* const styles = at;
    put(d->styles_);
    uint8_t* const runs = at;
    put(d->runs_);
    // The pool is converted in a copy: writing leaves the document as it was.
    tDataPool work;
    if (!PoolCopy(&d->pool_, &work)) return false;
    struct Release {
        tDataPool* p;
        ~Release() { PoolDispose(p); }
    } release{&work};
    const uint16_t from = d->textCharset_;
    std::vector<uint8_t> tail;
    if (withText) {
        if (!ConvertTextBytes(d->text_.data(), d->text_.size(), from, cp, &tail)) return false;
        if (tail.size() > uint64_t(INT32_MAX)) return false;
    }
    DocRecSet32(h, 34, int32_t(tail.size()));
    const bool overlays = !d->overlayObjects_.empty() || !d->overlayStyles_.empty();
    const size_t overlayAt = tail.size();
    if (overlays) {
        PutBE32(&tail, uint32_t(d->overlayStyles_.size()));
        PutBE32(&tail, uint32_t(d->overlayObjects_.size()));
        for (const auto& o : d->overlayObjects_) PutBytes(&tail, o.b, sizeof o.b);
        for (const auto& s : d->overlayStyles_) PutBytes(&tail, s.b, sizeof s.b);
    }
    const int32_t dp = DocRecGet32(h, 44);
    if (dp != -1 && !CheckDocProperties(dp, &work)) DocRecSet32(h, 44, -1);
    for (size_t i = 0; i < d->objects_.size(); ++i)
        if (!SwapObjectRecord(objects + i * kDocObjectSize, from, cp, 1, &work) || !d->Progress()) return false;
    for (size_t i = 0; i < d->fonts_.size(); ++i)
        if (!SwapFontRecord(fonts + i * kDocFontSize, from, cp, 1, &work) || !d->Progress()) return false;
    for (size_t i = 0; i < d->revisions_.size(); ++i)
        if (!SwapRevisionRecord(revisions + i * kDocRevisionSize, from, cp, 1, &work) || !d->Progress()) return false;
    for (size_t i = 0; i < d->sections_.size(); ++i) {
        SwapSectionRecord(sections + i * kDocSectionSize);
        if (!d->Progress()) return false;
    }
    for (size_t i = 0; i < d->styles_.size(); ++i)
        if (!SwapStyleRecord(styles + i * kDocStyleSize, from, cp, 1, &work) || !d->Progress()) return false;
    for (size_t i = 0; i < d->runs_.size(); ++i) {
        SwapRunRecord(runs + i * kDocRunSize);
        if (!d->Progress()) return false;
    }
    if (overlays) {
        uint8_t* o = tail.data() + overlayAt + 8;
        for (size_t i = 0; i < d->overlayObjects_.size(); ++i, o += kDocOverlayObjectSize) {
            Sw32(o, 0);
            if (!SwapObjectRecord(o + 4, from, cp, 1, &work) || !d->Progress()) return false;
        }
        for (size_t i = 0; i < d->overlayStyles_.size(); ++i, o += kDocOverlayStyleSize) {
            Sw32(o, 0);
            if (!SwapStyleRecord(o + 4, from, cp, 1, &work) || !d->Progress()) return false;
        }
    }
    if (work.size > uint64_t(INT32_MAX)) return false;
    DocRecSet32(h, 26, work.count);
    DocRecSet32(h, 30, int32_t(work.size));
    SwapFields(h, kHeaderFields);
    std::memcpy(base, h, 48);
    out->reserve(out->size() + work.size + tail.size());
    if (!AppendPool(&work, out)) return false;
    out->insert(out->end(), tail.begin(), tail.end());
    return true;
}

bool WriteDocEditDataWithText(const tStyledDoc* doc, std::vector<uint8_t>* out, uint16_t cp) {
    return WriteDocEditData(doc, out, cp, true);
}

int64_t MeasureDocEditData(const uint8_t* data, uint64_t len, int64_t* textTotal) {
    if (textTotal) *textTotal = 0;
    if (!data || len < kDocHeaderSize) return -1;
    uint8_t h[48];
    std::memcpy(h, data, 48);
    SwapFields(h, kHeaderFields);
    uint64_t off = kDocHeaderSize;
    auto step = [&](int32_t count, uint64_t size) {
        if (count < 0) return false;
        const uint64_t bytes = uint64_t(count) * size;
        if (bytes > len - off) return false;
        off += bytes;
        return true;
    };
    if (!step(DocRecGet32(h, 2), kDocObjectSize) || !step(DocRecGet32(h, 6), kDocFontSize) ||
        !step(DocRecGet32(h, 10), kDocRevisionSize) || !step(DocRecGet32(h, 14), kDocSectionSize) ||
        !step(DocRecGet32(h, 22), kDocStyleSize))
        return -1;
    const uint64_t runsAt = off;
    const int32_t runCount = DocRecGet32(h, 18);
    if (!step(runCount, kDocRunSize) || !step(DocRecGet32(h, 30), 1) || !step(DocRecGet32(h, 34), 1)) return -1;
    if (len - off > 8) {
        const int32_t styleCount = int32_t(BE32(data + off)), objectCount = int32_t(BE32(data + off + 4));
        if (objectCount >= 0 && objectCount <= DocRecGet32(h, 2) && styleCount >= 0 &&
            styleCount <= DocRecGet32(h, 22)) {
            off += 8;
            if (!step(objectCount, kDocOverlayObjectSize) || !step(styleCount, kDocOverlayStyleSize)) return -1;
        }
    }
    if (textTotal) {
        int64_t sum = 0;
        for (int32_t i = 0; i < runCount; ++i) sum += int32_t(BE32(data + runsAt + uint64_t(i) * kDocRunSize));
        *textTotal = sum;
    }
    return int64_t(off);
}

bool tStyledDoc::GetRunRecord(int32_t n, tRunRecord* out) const {
    if (n < 0 || n >= RunCount()) return false;
    *out = runs_[size_t(n)];
    return true;
}

int32_t tStyledDoc::AddRunRecord(const tRunRecord& run) {
    DropSource();
    runs_.push_back(run);
    return RunCount() - 1;
}

int32_t tStyledDoc::InsertRunRecord(int32_t pos, const tRunRecord& run) {
    if (pos < 0 || pos > RunCount()) return -1;
    DropSource();
    runs_.insert(runs_.begin() + pos, run);
    return pos;
}

bool tStyledDoc::SetRunStyleObject(int32_t n, int32_t style, int32_t object) {
    if (n < 0 || n >= RunCount()) return false;
    if (style < -1 || style >= StyleCount() || object < -1 || object >= ObjectCount()) return false;
    DropSource();
    runs_[size_t(n)].style = style;
    runs_[size_t(n)].object = object;
    return true;
}

int32_t tStyledDoc::AddStyle(const uint8_t style[60]) {
    for (size_t i = 0; i < styles_.size(); ++i)
        if (std::memcmp(styles_[i].b, style, 60) == 0) return int32_t(i);
    DropSource();
    tDocRecord<60> r;
    std::memcpy(r.b, style, 60);
    styles_.push_back(r);
    return StyleCount() - 1;
}

bool tStyledDoc::GetOverlayStyle(int32_t n, uint8_t out[60]) const {
    const auto* o = FindOverlay(overlayStyles_, n);
    if (!o) return false;
    if (out) std::memcpy(out, o->b + 4, 60);
    return true;
}

bool tStyledDoc::GetOverlayObject(int32_t n, uint8_t out[34]) const {
    const auto* o = FindOverlay(overlayObjects_, n);
    if (!o) return false;
    if (out) std::memcpy(out, o->b + 4, 34);
    return true;
}

bool tStyledDoc::GetStyle(int32_t n, uint8_t out[60]) const {
    if (!out || n < 0 || n >= StyleCount()) return false;
    if (GetOverlayStyle(n, out)) return true;
    std::memcpy(out, styles_[size_t(n)].b, 60);
    return true;
}

bool tStyledDoc::GetBaseObject(int32_t n, uint8_t out[34]) const {
    if (!out || n < 0 || n >= ObjectCount()) return false;
    std::memcpy(out, objects_[size_t(n)].b, 34);
    return true;
}

int32_t tStyledDoc::SectionFormat(int32_t n) const {
    return n >= 0 && n < SectionCount() ? DocRecGet32(sections_[size_t(n)].b, 0) : -1;
}

bool tStyledDoc::GetObject(int32_t n, uint8_t out[34]) const {
    if (!out || n < 0 || n >= ObjectCount()) return false;
    if (GetOverlayObject(n, out)) return true;
    std::memcpy(out, objects_[size_t(n)].b, 34);
    return true;
}

int32_t tStyledDoc::AddRecord(const void* bytes, uint32_t len) {
    static const uint8_t kNone = 0;
    if (!bytes) {
        if (len) return -1;
        bytes = &kNone;
    }
    if (!PoolAdd(bytes, len, &pool_)) return -1;
    DropSource();
    return pool_.count - 1;
}

bool tStyledDoc::RecordBytes(int32_t n, std::vector<uint8_t>* out) const {
    tPoolView v;
    if (!PoolLock(&v, &pool_)) return false;
    const uint8_t* rec = PoolFind(n, &v);
    if (rec) out->assign(rec + 4, rec + 4 + DocRecGet32(rec, 0));
    PoolUnlock(&v, &pool_);
    return rec != nullptr;
}

const std::vector<uint8_t>* tStyledDoc::Record(int32_t n) const {
    if (n < 0 || n >= pool_.count) return nullptr;
    if (recordCopies_.size() < size_t(pool_.count)) recordCopies_.resize(size_t(pool_.count));
    auto& slot = recordCopies_[size_t(n)];
    if (!slot) {
        auto copy = std::make_unique<std::vector<uint8_t>>();
        if (!RecordBytes(n, copy.get())) return nullptr;
        slot = std::move(copy);
    }
    return slot.get();
}

uint64_t tStyledDoc::GetPicture(int32_t n, std::vector<uint8_t>* out, uint16_t /*cp*/) const {
    if (!out) return 0;
    out->clear();
    if (n < 0 || n >= pool_.count) return 0;
    bool named = false;
    uint8_t o[34];
    for (int32_t i = 0; i < ObjectCount() && !named; ++i)
        named = GetObject(i, o) && DocRecGet32(o, 0) == 49 && DocRecGet32(o, 6) == n;
    if (!named || !RecordBytes(n, out)) {
        out->clear();
        return 0;
    }
    return out->size();
}

bool tStyledDoc::GetFont(int32_t n, uint8_t out[10]) const {
    if (n < 0 || n >= FontCount()) return false;
    std::memcpy(out, fonts_[size_t(n)].b, 10);
    return true;
}

int32_t tStyledDoc::AddRevision(const uint8_t revision[16]) {
    if (!revision || RevisionCount() > kDocMaxStyleRef) return -1;
    DropSource();
    tDocRecord<16> r;
    std::memcpy(r.b, revision, 16);
    revisions_.push_back(r);
    return RevisionCount() - 1;
}

bool tStyledDoc::GetRevision(int32_t n, uint8_t out[16]) const {
    if (!out || n < 0 || n >= RevisionCount()) return false;
    std::memcpy(out, revisions_[size_t(n)].b, 16);
    return true;
}

void tStyledDoc::AppendText(const void* bytes, uint32_t len) {
    if (!bytes || !len) return;
    DropSource();
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    text_.insert(text_.end(), b, b + len);
}
// ---- style sets ----

void tStyleSet::Init() {
    InitStyleRecord(style_);
    InitFontRecord(font_);
    InitObjectRecord(object_);
    fontName_ = nullptr;
    tabs_ = nullptr;
    text_ = nullptr;
    textSize_ = 0;
    ownFontName_.clear();
    ownTabs_.clear();
    ownText_.clear();
    tabCount_ = 0;
    objectData_.clear();
    hasName_ = hasComment_ = hasLink_ = hasTarget_ = hasTitle_ = false;
    length = 0;
    flags = 0;
    charset = kCPUTF8;
}

void tStyleSet::Clear() {
    flags = 0;
    charset = kCPUTF8;
    fontName_ = nullptr;
    tabs_ = nullptr;
    text_ = nullptr;
    textSize_ = 0;
    ownFontName_.clear();
    ownFontName_.shrink_to_fit();
    ownTabs_.clear();
    ownTabs_.shrink_to_fit();
    ownText_.clear();
    ownText_.shrink_to_fit();
    tabCount_ = 0;
    objectData_.clear();
    objectName_.clear();
    objectComment_.clear();
    linkDest_.clear();
    linkTarget_.clear();
    linkTitle_.clear();
    hasName_ = hasComment_ = hasLink_ = hasTarget_ = hasTitle_ = false;
}

void tStyleSet::SetStyle(const uint8_t style[60]) {
    if (!style) return;
    std::memcpy(style_, style, 60);
    flags |= kStyleSetStyle;
}

bool tStyleSet::GetStyle(uint8_t out[60]) const {
    if (!out || !(flags & kStyleSetStyle)) return false;
    std::memcpy(out, style_, 60);
    return true;
}

void tStyleSet::SetFont(const uint8_t font[10]) {
    if (!font) return;
    std::memcpy(font_, font, 10);
    flags |= kStyleSetFont;
}

bool tStyleSet::GetFont(uint8_t out[10]) const {
    if (!out || !(flags & kStyleSetFont)) return false;
    std::memcpy(out, font_, 10);
    return true;
}

void tStyleSet::SetObject(const uint8_t object[34]) {
    if (!object) return;
    std::memcpy(object_, object, 34);
    flags |= kStyleSetObject;
}

bool tStyleSet::GetObject(uint8_t out[34]) const {
    if (!out || !(flags & kStyleSetObject)) return false;
    std::memcpy(out, object_, 34);
    return true;
}

void tStyleSet::SetLink(const char* dest, const char* target, const char* title) {
    hasLink_ = dest != nullptr;
    hasTarget_ = target != nullptr;
    hasTitle_ = title != nullptr;
    linkDest_ = dest ? dest : "";
    linkTarget_ = target ? target : "";
    linkTitle_ = title ? title : "";
}

void tStyleSet::SetObjectData(const void* data, uint32_t len) {
    const auto* b = static_cast<const uint8_t*>(data);
    if (b) objectData_.assign(b, b + len);
    else objectData_.clear();
}

void tStyleSet::SetObjectTexts(const char* name, const char* comment) {
    hasName_ = name != nullptr;
    hasComment_ = comment != nullptr;
    objectName_ = name ? name : "";
    objectComment_ = comment ? comment : "";
}

void tStyleSet::SetFontName(const char* name) {
    if (!name) return;
    ownFontName_.clear();
    fontName_ = name;
}

void tStyleSet::SetTabs(const int16_t* tabs, int32_t count) {
    if (!tabs || count < 0) return;
    ownTabs_.clear();
    tabs_ = tabs;
    tabCount_ = count;
}

const int16_t* tStyleSet::Tabs(int32_t* count) const {
    if (count) *count = tabCount_;
    if (tabs_) return tabs_;
    return ownTabs_.empty() ? nullptr : ownTabs_.data();
}

bool tStyleSet::LendText(const uint8_t* text, uint64_t len) {
    if (!text || len == 0) return false;
    ownText_.clear();
    text_ = text;
    textSize_ = len;
    length = int64_t(len);
    flags |= kStyleSetText;
    return true;
}

void tStyleSet::TakeText(std::vector<uint8_t>&& text) {
    text_ = nullptr;
    ownText_ = std::move(text);
    textSize_ = ownText_.size();
    length = int64_t(ownText_.size());
    if (ownText_.empty()) flags &= uint16_t(~kStyleSetText);
    else flags |= kStyleSetText;
}

const uint8_t* tStyleSet::Text() const {
    if (text_) return text_;
    return ownText_.empty() ? nullptr : ownText_.data();
}

// ---- runs through style sets ----

namespace {

// A string record: the bytes up to the first zero or the record's end.
bool RecordText(const std::vector<uint8_t>* rec, std::string* out) {
    if (!rec) return false;
    size_t n = 0;
    while (n < rec->size() && (*rec)[n] != 0) ++n;
    out->assign(reinterpret_cast<const char*>(rec->data()), n);
    return true;
}

}  // namespace

int32_t tStyledDoc::AddObjectRecord(const uint8_t object[34]) {
    for (size_t i = 0; i < objects_.size(); ++i)
        if (std::memcmp(objects_[i].b, object, 34) == 0) return int32_t(i);
    tDocRecord<34> r;
    std::memcpy(r.b, object, 34);
    objects_.push_back(r);
    return ObjectCount() - 1;
}

bool tStyledDoc::GetRunFormat(int32_t n, tStyleSet* set, int64_t* textPos, uint16_t cp) const {
    if (n < 0) n = 0;
    if (n >= RunCount()) return false;
    int64_t pos = 0;
    for (int32_t i = 0; i < n; ++i) pos += runs_[size_t(i)].length > 0 ? runs_[size_t(i)].length : 0;
    if (textPos) *textPos = pos;
    if (!set) return false;
    const tRunRecord& run = runs_[size_t(n)];
    const int64_t len = run.length > 0 ? run.length : 0;
    set->length = len;
    set->charset = cp == 20000 ? uint16_t(kCPUTF8) : cp;
    // The text is handed out as stored; the part of the run past the text is not there.
    const int64_t have = int64_t(text_.size());
    if (pos < have) {
        const int64_t end = pos + len < have ? pos + len : have;
        std::vector<uint8_t> t(text_.begin() + pos, text_.begin() + end);
        set->TakeText(std::move(t));
        set->length = len;
    }
    if (run.style >= 0) {
        uint8_t st[60];
        if (!GetStyle(run.style, st)) return false;
        set->SetStyle(st);
        const int32_t tabs = DocRecGet32(st, 38);
        if (tabs >= 0) {
            if (const auto* rec = Record(tabs); rec && rec->size() >= 2) {
                set->ownTabs_.clear();
                for (size_t i = 0; i + 2 <= rec->size(); i += 2)
                    set->ownTabs_.push_back(int16_t((*rec)[i] << 8 | (*rec)[i + 1]));
                set->tabs_ = nullptr;
                set->tabCount_ = int32_t(set->ownTabs_.size());
            }
        }
        const int32_t font = DocRecGet32(st, 44);
        if (DocRecGet32(st, 0) == 208 && font >= 0) {
            uint8_t f[10];
            if (!GetFont(font, f)) return false;
            set->SetFont(f);
            std::string name;
            if (RecordText(Record(DocRecGet32(f, 6)), &name)) {
                set->fontName_ = nullptr;
                set->ownFontName_ = name;
            }
        }
    }
    if (run.object >= 0) {
        uint8_t ob[34];
        if (!GetObject(run.object, ob)) return false;
        set->SetObject(ob);
        set->hasComment_ = RecordText(Record(DocRecGet32(ob, 10)), &set->objectComment_);
        set->hasName_ = RecordText(Record(DocRecGet32(ob, 26)), &set->objectName_);
        set->objectData_.clear();
        set->hasLink_ = set->hasTarget_ = set->hasTitle_ = false;
        if (const auto* data = Record(DocRecGet32(ob, 6))) {
            set->objectData_ = *data;
            if (DocRecGet32(ob, 0) == 50 && data->size() >= 12) {
                auto at = [&](size_t o) { return int32_t(uint32_t((*data)[o]) << 24 | uint32_t((*data)[o + 1]) << 16 |
                                                         uint32_t((*data)[o + 2]) << 8 | (*data)[o + 3]); };
                set->hasLink_ = RecordText(Record(at(0)), &set->linkDest_);
                set->hasTarget_ = RecordText(Record(at(4)), &set->linkTarget_);
                set->hasTitle_ = RecordText(Record(at(8)), &set->linkTitle_);
            }
        }
    }
    return true;
}

// ---- numbering, objects, document properties, change mask ----

namespace {

// The 16-bit fields of a list-numbering record, then the two 32-bit words kept big-endian; the
// words at 20 and 24 are kept as they are.
constexpr uint8_t kNumSpecFields[] = {2, 2, 2, 2, 2, 2, 4, 4};
constexpr uint8_t kDocPropsFields[] = {2, 2, 2, 4, 4, 2, 2, 2, 2, 2, 4, 4, 4};

}  // namespace

int32_t tStyledDoc::AddString(const char* s) { return AddRecord(s, uint32_t(std::strlen(s) + 1)); }

bool tStyledDoc::SameRecordText(int32_t record, const void* bytes, uint32_t len) const {
    static const uint8_t kNone = 0;
    return record >= 0 && PoolDataEquals(record, bytes ? bytes : &kNone, len, &pool_);
}

bool tStyledDoc::GetNumSpec(int32_t section, uint8_t out[28]) const {
    if (section < 0 || size_t(section) >= sections_.size()) return false;
    const auto* r = Record(DocRecGet32(sections_[size_t(section)].b, 0));
    if (!r || r->size() < 28) return false;
    std::memcpy(out, r->data(), 28);
    SwapFields(out, kNumSpecFields);
    return true;
}

bool tStyledDoc::SetDocProperties(const uint8_t props[36]) {
    if (!props) return false;
    uint8_t stored[36];
    std::memcpy(stored, props, 36);
    SwapFields(stored, kDocPropsFields);
    DocRecSet32(header_, 44, AddRecord(stored, 36));
    return true;
}

bool tStyledDoc::GetDocProperties(uint8_t out[36]) const {
    const auto* r = Record(DocRecGet32(header_, 44));
    if (!r) return false;
    // A shorter record gives what it holds; the rest keeps the creation values.
    InitDocProperties(out);
    uint8_t stored[36];
    InitDocProperties(stored);
    SwapFields(stored, kDocPropsFields);
    std::memcpy(stored, r->data(), r->size() < 36 ? r->size() : 36);
    SwapFields(stored, kDocPropsFields);
    std::memcpy(out, stored, 36);
    return true;
}

void tStyledDoc::SetChangeMask(const uint8_t mask[22]) {
    std::memcpy(changeMask_, mask, 22);
    DocRecSet32(changeMask_, 0, DocRecGet32(changeMask_, 0) | 0x4);
}

// ---- records added with reuse ----

bool IsBaseKind(int32_t k) { return k == 49 || k == 52 || k == 208 || k == 209 || k == 211 || k == 212 || k == 214; }

namespace {

uint16_t U16(const uint8_t* r, uint32_t off) { return uint16_t(DocRecGet16(r, off)); }
uint32_t U32(const uint8_t* r, uint32_t off) { return uint32_t(DocRecGet32(r, off)); }

// A tab-stop array in the stored order the pool keeps it in.
std::vector<uint8_t> StoredTabs(const int16_t* tabs, int32_t count) {
    std::vector<uint8_t> b;
    b.reserve(size_t(count) * 2);
    for (int32_t i = 0; i < count; ++i) {
        b.push_back(uint8_t(uint16_t(tabs[i]) >> 8));
        b.push_back(uint8_t(tabs[i]));
    }
    return b;
}

constexpr int16_t kDefaultTab = 36;

}  // namespace

bool IsRichStyle(const uint8_t s[60], const char* styleText, const int16_t* tabs, int32_t tabCount) {
    if (!s) return false;
    const int32_t kind = DocRecGet32(s, 0);
    if (!IsBaseKind(kind)) return true;
    if (U32(s, 4) & ~0x3Fu) return true;
    if (styleText) return true;
    if (U16(s, 16) != 0 || DocRecGet16(s, 18) != -1 || DocRecGet16(s, 20) != -1) return true;
    if (U32(s, 26) != 0xFFFFFF00u) return true;
    for (uint32_t off = 30; off <= 36; off += 2)
        if (U16(s, off) != 0) return true;
    if (!tabs || tabCount <= 0 || tabs[0] != kDefaultTab || tabCount > 1) return true;
    if (kind == 208 && (U16(s, 42) & 0x70)) return true;
    if (kind == 211 && U16(s, 58) == 0) return true;
    return false;
}

void SimplifyStyle(uint8_t s[60]) {
    DocRecSet32(s, 4, int32_t(U32(s, 4) & 0x3Fu));
    DocRecSet16(s, 12, -1);
    DocRecSet16(s, 14, -1);
    DocRecSet16(s, 16, 0);
    DocRecSet16(s, 18, -1);
    DocRecSet16(s, 20, -1);
    DocRecSet32(s, 26, int32_t(0xFFFFFF00u));
    for (uint32_t off = 30; off <= 36; off += 2) DocRecSet16(s, off, 0);
    const int32_t kind = DocRecGet32(s, 0);
    if (kind == 208) DocRecSet16(s, 42, int16_t(U16(s, 42) & ~0x70u));
    if (kind == 211) DocRecSet16(s, 58, 1);
    DocRecSet32(s, 8, -1);
    DocRecSet32(s, 38, -1);
}

int32_t tStyledDoc::AddText(const char* s) {
    if (!s) return -1;
    const int32_t id = AddRecord(s, uint32_t(std::strlen(s) + 1));
    return id < 0 ? -2 : id;
}

int32_t tStyledDoc::AddTabs(const int16_t* tabs, int32_t count) {
    if (!tabs || count <= 0) return -1;
    const std::vector<uint8_t> b = StoredTabs(tabs, count);
    const int32_t id = AddRecord(b.data(), uint32_t(b.size()));
    return id < 0 ? -2 : id;
}

bool tStyledDoc::TabsEqual(int32_t id, const int16_t* tabs, int32_t count) const {
    if (!tabs || count <= 0) return id < 0;
    const std::vector<uint8_t> b = StoredTabs(tabs, count);
    return PoolDataEquals(id, b.data(), uint32_t(b.size()), &pool_);
}

int32_t tStyledDoc::OverlayStyleIndex(int32_t pos) const {
    return pos >= 0 && pos < OverlayStyleCount() ? DocRecGet32(overlayStyles_[size_t(pos)].b, 0) : -1;
}

int32_t tStyledDoc::OverlayObjectIndex(int32_t pos) const {
    return pos >= 0 && pos < OverlayObjectCount() ? DocRecGet32(overlayObjects_[size_t(pos)].b, 0) : -1;
}

int32_t tStyledDoc::FindStyle(const uint8_t s[60], const char* styleText, const int16_t* tabs,
                              int32_t tabCount) const {
    if (!s) return -1;
    const int32_t kind = DocRecGet32(s, 0);
    // Records in index order, the overlay entry in place of its main-table record: the sorted
    // overlay table is walked beside the main one.
    size_t ov = 0;
    for (int32_t i = 0; i < StyleCount(); ++i) {
        while (ov < overlayStyles_.size() && DocRecGet32(overlayStyles_[ov].b, 0) < i) ++ov;
        const uint8_t* c = ov < overlayStyles_.size() && DocRecGet32(overlayStyles_[ov].b, 0) == i
                               ? overlayStyles_[ov].b + 4
                               : styles_[size_t(i)].b;
        bool eq = DocRecGet32(c, 0) == kind && U32(c, 4) == U32(s, 4) && U16(c, 16) == U16(s, 16) &&
                  U16(c, 18) == U16(s, 18) && U16(c, 20) == U16(s, 20) && U32(c, 22) == U32(s, 22) &&
                  U32(c, 26) == U32(s, 26);
        for (uint32_t off = 30; eq && off <= 36; off += 2) eq = U16(c, off) == U16(s, off);
        if (eq) {
            switch (kind) {
                case 208:
                    eq = U16(c, 42) == U16(s, 42) && DocRecGet32(c, 44) == DocRecGet32(s, 44) &&
                         U16(c, 48) == U16(s, 48) && U16(c, 56) == U16(s, 56);
                    break;
                case 209: eq = U16(c, 54) == U16(s, 54) && U16(c, 56) == U16(s, 56); break;
                case 210: eq = U16(c, 58) == U16(s, 58); break;
                case 211: eq = U16(c, 50) == U16(s, 50) && U16(c, 52) == U16(s, 52); break;
                case 219:
                    for (uint32_t off = 42; eq && off <= 54; off += 2) eq = U16(c, off) == U16(s, off);
                    eq = eq && U32(c, 56) == U32(s, 56);
                    break;
                default: break;
            }
        }
        if (eq && TextEquals(DocRecGet32(c, 8), styleText) && TabsEqual(DocRecGet32(c, 38), tabs, tabCount))
            return i;
        if (!Progress()) return -1;
    }
    return -1;
}

template <class Rec>
bool tStyledDoc::PutOverlay(std::vector<Rec>* table, int32_t n, const uint8_t* record, uint32_t size) {
    Rec e;
    DocRecSet32(e.b, 0, n);
    std::memcpy(e.b + 4, record, size);
    auto it = std::lower_bound(table->begin(), table->end(), n,
                               [](const Rec& r, int32_t key) { return DocRecGet32(r.b, 0) < key; });
    if (it != table->end() && DocRecGet32(it->b, 0) == n) *it = e;
    else table->insert(it, e);
    DropSource();
    return true;
}

bool tStyledDoc::PutOverlayStyle(int32_t n, const uint8_t style[60], const char* styleText, const int16_t* tabs,
                                 int32_t tabCount) {
    if (!style || n < 0) return false;
    uint8_t s[60];
    std::memcpy(s, style, 60);
    const int32_t t = AddTabs(tabs, tabCount);
    if (t == -2) return false;
    if (t >= 0) DocRecSet32(s, 38, t);
    const int32_t x = AddText(styleText);
    if (x == -2) return false;
    if (x >= 0) DocRecSet32(s, 8, x);
    return PutOverlay(&overlayStyles_, n, s, 60);
}

int32_t tStyledDoc::AddPlaceholderStyle() {
    if (!placeholderStyleReady_) {
        uint8_t s[60];
        InitStyleRecord(s);
        DocRecSet32(s, 0, 208);
        const int16_t tab = kDefaultTab;
        const int32_t t = AddTabs(&tab, 1);
        if (t < 0) return -1;
        DocRecSet32(s, 38, t);
        uint8_t lf[28];
        std::memset(lf, 0, sizeof lf);
        InitNumSpecRecord(lf);
        const int32_t section = AddSection(lf);
        uint8_t rev[16];
        DocRecSet32(rev, 0, 0);
        DocRecSet32(rev, 4, -1);
        DocRecSet32(rev, 8, -1);
        DocRecSet32(rev, 12, -1);
        const int32_t revision = AddRevision(rev, nullptr, nullptr, nullptr);
        uint8_t font[10];
        InitFontRecord(font);
        const int32_t f = AddFont(font, nullptr);
        if (section < 0 || revision < 0 || f < 0) return -1;
        DocRecSet16(s, 18, int16_t(section));
        DocRecSet16(s, 20, int16_t(revision));
        DocRecSet32(s, 44, f);
        std::memcpy(placeholderStyle_, s, 60);
        placeholderStyleReady_ = true;
    }
    DropSource();
    tDocRecord<60> r;
    std::memcpy(r.b, placeholderStyle_, 60);
    styles_.push_back(r);
    return StyleCount() - 1;
}

int32_t tStyledDoc::AddPlaceholderObject() {
    DropSource();
    tDocRecord<34> r;
    InitObjectRecord(r.b);
    DocRecSet32(r.b, 0, 52);
    objects_.push_back(r);
    return ObjectCount() - 1;
}

int32_t tStyledDoc::AddStyle(const uint8_t style[60], const char* styleText, const int16_t* tabs,
                             int32_t tabCount) {
    if (!style) return -1;
    if (const int32_t found = FindStyle(style, styleText, tabs, tabCount); found >= 0) return found;
    if (!IsBaseKind(DocRecGet32(style, 0))) {
        const int32_t i = AddPlaceholderStyle();
        if (i < 0) return -1;
        return PutOverlayStyle(i, style, styleText, tabs, tabCount) ? i : -1;
    }
    uint8_t s[60];
    std::memcpy(s, style, 60);
    const int16_t plainTab = kDefaultTab;
    if (IsRichStyle(style, styleText, tabs, tabCount)) {
        // The full style under the index the main-table copy is about to get; the copy is made
        // plain enough for readers that know only the main table.
        if (!PutOverlayStyle(StyleCount(), style, styleText, tabs, tabCount)) return -1;
        SimplifyStyle(s);
        styleText = nullptr;
        tabs = &plainTab;
        tabCount = 1;
    }
    const int32_t t = AddTabs(tabs, tabCount);
    if (t == -2) return -1;
    if (t >= 0) DocRecSet32(s, 38, t);
    const int32_t x = AddText(styleText);
    if (x == -2) return -1;
    if (x >= 0) DocRecSet32(s, 8, x);
    DropSource();
    tDocRecord<60> r;
    std::memcpy(r.b, s, 60);
    styles_.push_back(r);
    return StyleCount() - 1;
}

int32_t tStyledDoc::FindFont(const uint8_t font[10], const char* faceName) const {
    if (!font) return -1;
    for (int32_t i = 0; i < FontCount(); ++i) {
        const uint8_t* f = fonts_[size_t(i)].b;
        if (std::memcmp(f, font, 6) == 0 && TextEquals(DocRecGet32(f, 6), faceName)) return i;
        if (!Progress()) return -1;
    }
    return -1;
}

int32_t tStyledDoc::AddFont(const uint8_t font[10], const char* name) {
    if (!font) return -1;
    if (const int32_t found = FindFont(font, name); found >= 0) return found;
    tDocRecord<10> r;
    std::memcpy(r.b, font, 10);
    const int32_t id = AddText(name);
    if (id == -2) return -1;
    if (id >= 0) DocRecSet32(r.b, 6, id);
    DropSource();
    fonts_.push_back(r);
    return FontCount() - 1;
}

int32_t tStyledDoc::FindSection(const uint8_t listFormat[28]) const {
    if (!listFormat) return -1;
    uint8_t want[28];
    std::memcpy(want, listFormat, 28);
    SwapFields(want, kNumSpecFields);
    tPoolView v;
    if (!PoolLock(&v, &pool_)) return -1;
    int32_t found = -1;
    for (int32_t i = 0; i < SectionCount() && found < 0; ++i) {
        const int32_t id = DocRecGet32(sections_[size_t(i)].b, 0);
        if (id == -1) continue;
        const uint8_t* rec = PoolFind(id, &v);
        // The words at 20 to 27 never take part.
        if (rec && DocRecGet32(rec, 0) >= 20 && std::memcmp(rec + 4, want, 20) == 0) found = i;
        else if (!Progress()) break;
    }
    PoolUnlock(&v, &pool_);
    return found;
}

int32_t tStyledDoc::AddSection(const uint8_t listFormat[28]) {
    if (!listFormat) return -1;
    if (const int32_t found = FindSection(listFormat); found >= 0) return found;
    return AppendSection(listFormat);
}

int32_t tStyledDoc::AppendSection(const uint8_t listFormat[28]) {
    if (!listFormat) return -1;
    // A style names its section in 16 bits: a section it could not name is not added.
    if (SectionCount() > kDocMaxStyleRef) return -1;
    uint8_t stored[28];
    std::memcpy(stored, listFormat, 28);
    SwapFields(stored, kNumSpecFields);
    const int32_t rec = AddRecord(stored, 28);
    if (rec < 0) return -1;
    tDocRecord<6> sec{};
    DocRecSet32(sec.b, 0, rec);
    DocRecSet16(sec.b, 4, 0);
    sections_.push_back(sec);
    return SectionCount() - 1;
}

int32_t tStyledDoc::FindRevision(const uint8_t revision[16], const char* first, const char* second,
                                 const char* third) const {
    if (!revision) return -1;
    for (int32_t i = 0; i < RevisionCount(); ++i) {
        const uint8_t* r = revisions_[size_t(i)].b;
        if (DocRecGet32(r, 0) == DocRecGet32(revision, 0) && TextEquals(DocRecGet32(r, 4), first) &&
            TextEquals(DocRecGet32(r, 8), second) && TextEquals(DocRecGet32(r, 12), third))
            return i;
        if (!Progress()) return -1;
    }
    return -1;
}

int32_t tStyledDoc::AddRevision(const uint8_t revision[16], const char* first, const char* second,
                                const char* third) {
    if (!revision) return -1;
    if (const int32_t found = FindRevision(revision, first, second, third); found >= 0) return found;
    if (RevisionCount() > kDocMaxStyleRef) return -1;
    uint8_t r[16];
    std::memcpy(r, revision, 16);
    const char* texts[3] = {first, second, third};
    for (int k = 0; k < 3; ++k) {
        const int32_t id = AddText(texts[k]);
        if (id == -2) return -1;
        if (id >= 0) DocRecSet32(r, uint32_t(4 + 4 * k), id);
    }
    return AddRevision(r);
}

int32_t tStyledDoc::FindObject(const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                               const char* comment, const char* linkDest, const char* linkTarget,
                               const char* linkTitle, const void* image, uint32_t imageLen) const {
    if (!object) return -1;
    auto same = [this](int32_t id, const void* bytes, uint32_t len) {
        return PoolDataEquals(id, bytes, bytes ? len : 0, &pool_);
    };
    size_t ov = 0;
    for (int32_t i = 0; i < ObjectCount(); ++i) {
        while (ov < overlayObjects_.size() && DocRecGet32(overlayObjects_[ov].b, 0) < i) ++ov;
        const uint8_t* c = ov < overlayObjects_.size() && DocRecGet32(overlayObjects_[ov].b, 0) == i
                               ? overlayObjects_[ov].b + 4
                               : objects_[size_t(i)].b;
        const int32_t id = DocRecGet32(c, 0);
        bool eq = id == DocRecGet32(object, 0) && U16(c, 4) == U16(object, 4) &&
                  DocRecGet32(c, 14) == DocRecGet32(object, 14) && DocRecGet32(c, 18) == DocRecGet32(object, 18);
        if (eq && id == 49) eq = U32(c, 30) == U32(object, 30) && TextEquals(DocRecGet32(c, 10), comment);
        eq = eq && TextEquals(DocRecGet32(c, 26), name);
        if (eq) {
            if (id == 50) {
                const auto* l = Record(DocRecGet32(c, 6));
                eq = l && l->size() >= kDocLinkSize && TextEquals(int32_t(BE32(l->data())), linkDest) &&
                     TextEquals(int32_t(BE32(l->data() + 4)), linkTarget) &&
                     TextEquals(int32_t(BE32(l->data() + 8)), linkTitle);
            } else if (id == 49 && image) {
                eq = same(DocRecGet32(c, 6), image, imageLen);
            } else {
                eq = same(DocRecGet32(c, 6), data, dataLen);
            }
        }
        if (eq) return i;
        if (!Progress()) return -1;
    }
    return -1;
}

bool tStyledDoc::LinkPayload(const void* base, uint32_t baseLen, const char* dest, const char* target,
                             const char* title, std::vector<uint8_t>* out) {
    uint8_t l[14];
    // A new payload in stored order: -1, -1, -1 and the flags 1.
    for (uint32_t off = 0; off < 12; off += 4) SetBE32(l + off, 0xFFFFFFFFu);
    l[12] = 0;
    l[13] = 1;
    const auto* b = static_cast<const uint8_t*>(base);
    if (b && baseLen >= kDocLinkSize) out->assign(b, b + baseLen);
    else out->assign(l, l + sizeof l);
    const char* texts[3] = {dest, target, title};
    for (int k = 0; k < 3; ++k) {
        const int32_t id = AddText(texts[k]);
        if (id == -2) return false;
        if (id >= 0) SetBE32(out->data() + 4 * k, uint32_t(id));
    }
    return true;
}

bool tStyledDoc::PutOverlayObject(int32_t n, const uint8_t object[34], const void* data, uint32_t dataLen,
                                  const char* name, const char* comment, const char* linkDest,
                                  const char* linkTarget, const char* linkTitle, const void*, uint32_t) {
    if (!object || n < 0) return false;
    uint8_t o[34];
    std::memcpy(o, object, 34);
    const int32_t nm = AddText(name), cm = AddText(comment);
    if (nm == -2 || cm == -2) return false;
    if (nm >= 0) DocRecSet32(o, 26, nm);
    if (cm >= 0) DocRecSet32(o, 10, cm);
    std::vector<uint8_t> link;
    if (DocRecGet32(o, 0) == 50 && (data || linkDest || linkTarget || linkTitle)) {
        // A link without a payload gets a new one, so that the texts it was given are named.
        if (!LinkPayload(data, dataLen, linkDest, linkTarget, linkTitle, &link)) return false;
        data = link.data();
        dataLen = uint32_t(link.size());
    }
    if (data && dataLen > 0) {
        const int32_t d = AddRecord(data, dataLen);
        if (d < 0) return false;
        DocRecSet32(o, 6, d);
    }
    return PutOverlay(&overlayObjects_, n, o, 34);
}

int32_t tStyledDoc::AddObject(const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                              const char* comment, const char* linkDest, const char* linkTarget,
                              const char* linkTitle, const void* image, uint32_t imageLen) {
    if (!object) return -1;
    if (const int32_t found =
            FindObject(object, data, dataLen, name, comment, linkDest, linkTarget, linkTitle, image, imageLen);
        found >= 0)
        return found;
    if (!IsBaseKind(DocRecGet32(object, 0))) {
        const int32_t i = AddPlaceholderObject();
        return PutOverlayObject(i, object, data, dataLen, name, comment, linkDest, linkTarget, linkTitle, image,
                                imageLen)
                   ? i
                   : -1;
    }
    uint8_t o[34];
    std::memcpy(o, object, 34);
    const int32_t nm = AddText(name), cm = AddText(comment);
    if (nm == -2 || cm == -2) return -1;
    if (nm >= 0) DocRecSet32(o, 26, nm);
    if (cm >= 0) DocRecSet32(o, 10, cm);
    if (DocRecGet32(o, 0) == 49) {
        // A picture names its image; given data instead, it names that rather than drop it.
        const void* bytes = image ? image : data;
        if (bytes) {
            const int32_t d = AddRecord(bytes, image ? imageLen : dataLen);
            if (d < 0) return -1;
            DocRecSet32(o, 6, d);
        }
    } else {
        int32_t d = -1;
        if (data && (d = AddRecord(data, dataLen)) < 0) return -1;
        DocRecSet32(o, 6, d);
    }
    DropSource();
    tDocRecord<34> r;
    std::memcpy(r.b, o, 34);
    objects_.push_back(r);
    return ObjectCount() - 1;
}

bool tStyledDoc::UpdateObject(int32_t n, const uint8_t object[34], const void* data, uint32_t dataLen,
                              const char* name, const char* comment, const char* linkDest, const char* linkTarget,
                              const char* linkTitle, const void* image, uint32_t imageLen) {
    if (!object || n < 0 || n >= ObjectCount()) return false;
    uint8_t t[34];
    if (!GetObject(n, t) || DocRecGet32(t, 0) != DocRecGet32(object, 0)) return false;
    std::memcpy(t + 4, object + 4, 2);
    std::memcpy(t + 14, object + 14, 12);
    std::memcpy(t + 30, object + 30, 4);
    const int32_t nm = AddText(name), cm = AddText(comment);
    if (nm == -2 || cm == -2) return false;
    if (nm >= 0) DocRecSet32(t, 26, nm);
    if (cm >= 0) DocRecSet32(t, 10, cm);
    const int32_t kind = DocRecGet32(t, 0);
    std::vector<uint8_t> link;
    if (kind == 50 && (linkDest || linkTarget || linkTitle)) {
        // The texts not given keep those of the payload the link had.
        if (!data) {
            if (const auto* old = Record(DocRecGet32(t, 6)); old && old->size() >= kDocLinkSize) {
                link = *old;
                data = link.data();
                dataLen = uint32_t(link.size());
            }
        }
        std::vector<uint8_t> made;
        if (!LinkPayload(data, dataLen, linkDest, linkTarget, linkTitle, &made)) return false;
        link = std::move(made);
        data = link.data();
        dataLen = uint32_t(link.size());
    }
    if (kind != 49) {
        int32_t d = -1;
        if (data && (d = AddRecord(data, dataLen)) < 0) return false;
        DocRecSet32(t, 6, d);
    } else if (image || data) {
        const int32_t d = AddRecord(image ? image : data, image ? imageLen : dataLen);
        if (d < 0) return false;
        DocRecSet32(t, 6, d);
    }
    DropSource();
    if (FindOverlay(overlayObjects_, n)) return PutOverlay(&overlayObjects_, n, t, 34);
    std::memcpy(objects_[size_t(n)].b, t, 34);
    return true;
}

bool tStyledDoc::InsertRun(int32_t n, const tStyleSet& set) {
    // A position past the end is refused before anything changes.
    if (n > RunCount()) return false;
    const bool atEnd = n < 0 || n == RunCount();
    DropSource();
    uint8_t mask[24];
    std::memcpy(mask, changeMask_, sizeof mask);
    auto orMask = [&mask](uint32_t off, uint32_t bits) { DocRecSet32(mask, off, int32_t(U32(mask, off) | bits)); };
    orMask(0, 0x4);
    // Run lengths are 32-bit in the stored form: longer ones are kept at the largest length.
    auto clamp = [](int64_t v) { return int32_t(v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v); };
    tRunRecord run{clamp(set.length), -1, -1};
    const uint8_t* text = set.Text();
    // The text held may be shorter than the run (a run that reached past its document's text).
    const uint64_t textLen = set.TextSize();
    const bool hasText = text && textLen > 0 && set.length > 0;
    if (hasText) {
        uint64_t at = text_.size();
        if (!atEnd) {
            uint64_t sum = 0;
            for (int32_t i = 0; i < n; ++i) {
                sum += uint64_t(runs_[size_t(i)].length > 0 ? runs_[size_t(i)].length : 0);
                if (!Progress()) return false;
            }
            if (sum < at) at = sum;
        }
        if (at < text_.size()) {
            // Before text of later runs: the run's text goes in between, the text after it
            // moves on with its runs (a text longer than its run is cut to the run).
            const uint64_t put = std::min<uint64_t>(textLen, uint64_t(run.length));
            text_.insert(text_.begin() + ptrdiff_t(at), text, text + put);
        } else {
            if (text_.size() < at + textLen) text_.resize(size_t(at + textLen));
            std::memcpy(text_.data() + at, text, size_t(textLen));
        }
    }
    uint8_t st[60];
    const int16_t* tabs = nullptr;
    int32_t tabCount = 0;
    if (set.flags & kStyleSetStyle) {
        std::memcpy(st, set.style_, 60);
        tabs = set.Tabs(&tabCount);
        // Indexes of the document the style came from mean nothing here: the parts the set holds
        // are added, the rest named as none.
        DocRecSet16(st, 18, -1);
        DocRecSet16(st, 20, -1);
        if (DocRecGet32(st, 0) == 208) {
            int32_t font = -1;
            if (set.flags & kStyleSetFont) {
                font = AddFont(set.font_, set.FontName());
                if (font < 0) return false;
            }
            DocRecSet32(st, 44, font);
            DocRecSet32(mask, 4, int32_t(font >= 0 ? 0xFFFFFF8Bu : 0xFFFFFF8Au));
        }
        orMask(0, 0x10);
        orMask(8, 0xFFFF9FFFu);
    } else {
        // No style: the run before the new one (the last at the end), in a text style as the main
        // table shows it, simply grows; in front of the first run there is none to grow.
        const int32_t before = atEnd ? RunCount() - 1 : n - 1;
        if (before >= 0) {
            tRunRecord& last = runs_[size_t(before)];
            if (last.style >= 0 && last.style < StyleCount() && DocRecGet32(styles_[size_t(last.style)].b, 0) == 208) {
                if (hasText) last.length = clamp(int64_t(last.length) + set.length);
                ComputeDataKinds();
                SetChangeMask(mask);
                return true;
            }
        }
        InitStyleRecord(st);
        DocRecSet32(st, 0, 208);
    }
    run.style = AddStyle(st, nullptr, tabs, tabCount);
    if (run.style < 0) return false;
    if (set.flags & kStyleSetObject) {
        uint8_t ob[34];
        std::memcpy(ob, set.object_, 34);
        const int32_t kind = DocRecGet32(ob, 0);
        std::vector<uint8_t> data = set.objectData_;
        if (kind == 220 && !data.empty()) (void)SplitTableFormat(&data);
        if (kind == 50 && data.size() >= kDocLinkSize) {
            // The payload names texts of the document it came from: the set holds the texts.
            for (size_t off = 0; off < 12; ++off) data[off] = 0xFF;
        }
        const char* name = set.hasName_ ? set.objectName_.c_str() : nullptr;
        const char* comment = set.hasComment_ ? set.objectComment_.c_str() : nullptr;
        const bool link = kind == 50;
        const void* bytes = data.empty() ? nullptr : data.data();
        orMask(0, 0x8);
        DocRecSet32(mask, 12, -1);
        run.object = AddObject(ob, bytes, uint32_t(data.size()), name, comment,
                               link && set.hasLink_ ? set.linkDest_.c_str() : nullptr,
                               link && set.hasTarget_ ? set.linkTarget_.c_str() : nullptr,
                               link && set.hasTitle_ ? set.linkTitle_.c_str() : nullptr, kind == 49 ? bytes : nullptr,
                               uint32_t(data.size()));
        if (run.object < 0) return false;
    }
    const bool added = atEnd ? AddRunRecord(run) >= 0 : InsertRunRecord(n, run) >= 0;
    ComputeDataKinds();
    SetChangeMask(mask);
    return added;
}
