// The styled-text document model and its stored form.
#include "doc/styleddoc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>

namespace {

constexpr uint8_t kHeaderFields[] = {2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 4, 4};
constexpr uint8_t kObjectFields[] = {4, 2, 4, 4, 4, 4, 4, 4, 4};
constexpr uint8_t kFontFields[] = {2, 2, 2, 4};
// Only the first word of a section entry is a number; its last two bytes stay as stored.
constexpr uint8_t kSectionFields[] = {4};
constexpr uint8_t kStyleFields[] = {4, 4, 4, 2, 2, 2, 2, 2, 4, 4, 2, 2, 2, 2, 4, 2, 4, 2, 2, 2, 2, 2, 2};
constexpr uint8_t kTableStyleFields[] = {4, 4, 4, 2, 2, 2, 2, 2, 4, 4, 2, 2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 4};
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

// Style records: the layout of a table style is judged on the kind in the stored bytes.
void StyleToMachine(uint8_t* rec) {
    int32_t kind = int32_t(uint32_t(rec[0]) << 24 | uint32_t(rec[1]) << 16 | uint32_t(rec[2]) << 8 | rec[3]);
    if (kind == kTableStyleKind) SwapFields(rec, kTableStyleFields);
    else SwapFields(rec, kStyleFields);
}
void StyleToStored(uint8_t* rec) {
    if (DocRecGet32(rec, 0) == kTableStyleKind) SwapFields(rec, kTableStyleFields);
    else SwapFields(rec, kStyleFields);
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
    DocRecSet16(f, 0, int16_t(65001));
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

// ---- table records ----

const uint8_t* PickTableRecord(const uint8_t* rec, uint32_t* len) {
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

bool NormalizeTableRecord(std::vector<uint8_t>* rec) {
    uint32_t len = uint32_t(rec->size());
    const uint8_t* use = PickTableRecord(rec->data(), &len);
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

// ---- document ----

void tStyledDoc::Init() {
    InitDocHeader(header_);
    objects_.clear();
    fonts_.clear();
    revisions_.clear();
    sections_.clear();
    styles_.clear();
    runs_.clear();
    records_.clear();
    text_.clear();
    hasOverlay_ = false;
    overlayObjects_.clear();
    overlayStyles_.clear();
    trailer_.clear();
    std::memset(changeMask_, 0, sizeof changeMask_);
}

void tStyledDoc::Dispose() { Init(); }
void tStyledDoc::Reset(int32_t) { Init(); }

int32_t tStyledDoc::SetData(const uint8_t* data, uint64_t len, int32_t kind, uint16_t) {
    Init();
    if (kind != 13) return 4900;
    if (!data || len < kDocHeaderSize) return kDocErrTooShort;
    uint8_t h[48];
    std::memcpy(h, data, 48);
    SwapFields(h, kHeaderFields);
    const int32_t nObj = DocRecGet32(h, 2), nFont = DocRecGet32(h, 6), nRev = DocRecGet32(h, 10),
                  nSect = DocRecGet32(h, 14), nRun = DocRecGet32(h, 18), nStyle = DocRecGet32(h, 22),
                  nRec = DocRecGet32(h, 26), recBytes = DocRecGet32(h, 30), textLen = DocRecGet32(h, 34);
    if (nObj < 0 || nFont < 0 || nRev < 0 || nSect < 0 || nRun < 0 || nStyle < 0 || nRec < 0 || recBytes < 0 ||
        textLen < 0)
        return kDocErrTooShort;
    const uint64_t need = uint64_t(nObj) * kDocObjectSize + uint64_t(nFont) * kDocFontSize +
                          uint64_t(nRev) * kDocRevisionSize + uint64_t(nSect) * kDocSectionSize +
                          uint64_t(nStyle) * kDocStyleSize + uint64_t(nRun) * kDocRunSize + uint64_t(recBytes) +
                          uint64_t(textLen);
    if (need > len - kDocHeaderSize) return kDocErrTooShort;

    const uint8_t* p = data + kDocHeaderSize;
    auto take = [&p](auto& vec, int32_t n, auto swap) {
        vec.resize(size_t(n));
        for (auto& r : vec) {
            std::memcpy(r.b, p, sizeof r.b);
            swap(r.b);
            p += sizeof r.b;
        }
    };
    take(objects_, nObj, [](uint8_t* b) { SwapFields(b, kObjectFields); });
    take(fonts_, nFont, [](uint8_t* b) { SwapFields(b, kFontFields); });
    take(revisions_, nRev, [](uint8_t*) {});
    take(sections_, nSect, [](uint8_t* b) { SwapFields(b, kSectionFields); });
    take(styles_, nStyle, [](uint8_t* b) { StyleToMachine(b); });
    runs_.resize(size_t(nRun));
    for (auto& r : runs_) {
        r = {int32_t(BE32(p)), int32_t(BE32(p + 4)), int32_t(BE32(p + 8))};
        p += kDocRunSize;
    }
    // Data records: each a 32-bit length and its bytes, all inside the declared size.
    const uint8_t* recEnd = p + recBytes;
    for (int32_t i = 0; i < nRec; ++i) {
        if (recEnd - p < 4) {
            Init();
            return kDocErrTooShort;
        }
        uint32_t l = BE32(p);
        p += 4;
        if (uint64_t(l) > uint64_t(recEnd - p)) {
            Init();
            return kDocErrTooShort;
        }
        records_.emplace_back(p, p + l);
        p += l;
    }
    if (p != recEnd) {
        Init();
        return kDocErrTooShort;
    }
    text_.assign(p, p + textLen);
    p += textLen;
    uint64_t rest = uint64_t(data + len - p);
    if (rest > 8) {
        int32_t nOvStyle = int32_t(BE32(p)), nOvObj = int32_t(BE32(p + 4));
        uint64_t ovNeed = 8;
        if (nOvStyle >= 0 && nOvObj >= 0)
            ovNeed += uint64_t(nOvObj) * kDocOverlayObjectSize + uint64_t(nOvStyle) * kDocOverlayStyleSize;
        if (nOvStyle < 0 || nOvObj < 0 || ovNeed > rest) {
            Init();
            return kDocErrTooShort;
        }
        hasOverlay_ = true;
        p += 8;
        take(overlayObjects_, nOvObj, [](uint8_t* b) {
            std::reverse(b, b + 4);
            SwapFields(b + 4, kObjectFields);
        });
        take(overlayStyles_, nOvStyle, [](uint8_t* b) {
            std::reverse(b, b + 4);
            StyleToMachine(b + 4);
        });
    }
    trailer_.assign(p, data + len);
    std::memcpy(header_, h, 48);
    return 0;
}

bool tStyledDoc::GetData(std::vector<uint8_t>* out, int32_t kind, uint16_t) const {
    if (kind != 13 || !out) return false;
    out->clear();
    uint8_t h[48];
    std::memcpy(h, header_, 48);
    uint64_t recBytes = 0;
    for (const auto& r : records_) recBytes += 4 + r.size();
    DocRecSet32(h, 2, int32_t(objects_.size()));
    DocRecSet32(h, 6, int32_t(fonts_.size()));
    DocRecSet32(h, 10, int32_t(revisions_.size()));
    DocRecSet32(h, 14, int32_t(sections_.size()));
    DocRecSet32(h, 18, int32_t(runs_.size()));
    DocRecSet32(h, 22, int32_t(styles_.size()));
    DocRecSet32(h, 26, int32_t(records_.size()));
    DocRecSet32(h, 30, int32_t(recBytes));
    DocRecSet32(h, 34, int32_t(text_.size()));
    SwapFields(h, kHeaderFields);
    PutBytes(out, h, 48);
    auto put = [out](const auto& vec, auto swap) {
        for (auto r : vec) {
            swap(r.b);
            PutBytes(out, r.b, sizeof r.b);
        }
    };
    put(objects_, [](uint8_t* b) { SwapFields(b, kObjectFields); });
    put(fonts_, [](uint8_t* b) { SwapFields(b, kFontFields); });
    put(revisions_, [](uint8_t*) {});
    put(sections_, [](uint8_t* b) { SwapFields(b, kSectionFields); });
    put(styles_, [](uint8_t* b) { StyleToStored(b); });
    for (const auto& r : runs_) {
        PutBE32(out, uint32_t(r.length));
        PutBE32(out, uint32_t(r.style));
        PutBE32(out, uint32_t(r.object));
    }
    for (const auto& r : records_) {
        PutBE32(out, uint32_t(r.size()));
        PutBytes(out, r.data(), r.size());
    }
    PutBytes(out, text_.data(), text_.size());
    if (hasOverlay_) {
        PutBE32(out, uint32_t(overlayStyles_.size()));
        PutBE32(out, uint32_t(overlayObjects_.size()));
        put(overlayObjects_, [](uint8_t* b) {
            SwapFields(b + 4, kObjectFields);
            std::reverse(b, b + 4);
        });
        put(overlayStyles_, [](uint8_t* b) {
            StyleToStored(b + 4);
            std::reverse(b, b + 4);
        });
    }
    PutBytes(out, trailer_.data(), trailer_.size());
    return true;
}

void tStyledDoc::GetHeader(uint8_t out[48]) const { std::memcpy(out, header_, 48); }

bool tStyledDoc::GetRunRecord(int32_t n, tRunRecord* out) const {
    if (n < 0 || n >= RunCount()) return false;
    *out = runs_[size_t(n)];
    return true;
}

int32_t tStyledDoc::AddRunRecord(const tRunRecord& run) {
    runs_.push_back(run);
    return RunCount() - 1;
}

int32_t tStyledDoc::InsertRunRecord(int32_t pos, const tRunRecord& run) {
    if (pos < 0 || pos > RunCount()) return -1;
    runs_.insert(runs_.begin() + pos, run);
    return pos;
}

bool tStyledDoc::SetRunStyleObject(int32_t n, int32_t style, int32_t object) {
    if (n < 0 || n >= RunCount()) return false;
    if (style < -1 || style >= StyleCount() || object < -1 || object >= ObjectCount()) return false;
    runs_[size_t(n)].style = style;
    runs_[size_t(n)].object = object;
    return true;
}

int32_t tStyledDoc::AddStyle(const uint8_t style[60]) {
    for (size_t i = 0; i < styles_.size(); ++i)
        if (std::memcmp(styles_[i].b, style, 60) == 0) return int32_t(i);
    tDocRecord<60> r;
    std::memcpy(r.b, style, 60);
    styles_.push_back(r);
    return StyleCount() - 1;
}

bool tStyledDoc::GetStyle(int32_t n, uint8_t out[60]) const {
    for (const auto& o : overlayStyles_)
        if (DocRecGet32(o.b, 0) == n && n >= 0) {
            std::memcpy(out, o.b + 4, 60);
            return true;
        }
    if (n < 0 || n >= StyleCount()) return false;
    std::memcpy(out, styles_[size_t(n)].b, 60);
    return true;
}

bool tStyledDoc::GetObject(int32_t n, uint8_t out[34]) const {
    for (const auto& o : overlayObjects_)
        if (DocRecGet32(o.b, 0) == n && n >= 0) {
            std::memcpy(out, o.b + 4, 34);
            return true;
        }
    if (n < 0 || n >= ObjectCount()) return false;
    std::memcpy(out, objects_[size_t(n)].b, 34);
    return true;
}

int32_t tStyledDoc::AddRecord(const void* bytes, uint32_t len) {
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    records_.emplace_back(b, b + len);
    return RecordCount() - 1;
}

const std::vector<uint8_t>* tStyledDoc::Record(int32_t n) const {
    if (n < 0 || n >= RecordCount()) return nullptr;
    return &records_[size_t(n)];
}

int32_t tStyledDoc::AddFont(const uint8_t font[10], const char* name) {
    tDocRecord<10> r;
    std::memcpy(r.b, font, 10);
    if (name) {
        // An equal font is one with the same fields and the same name.
        for (size_t i = 0; i < fonts_.size(); ++i) {
            const auto* rec = Record(DocRecGet32(fonts_[i].b, 6));
            if (rec && std::memcmp(fonts_[i].b, font, 6) == 0 && rec->size() == std::strlen(name) + 1 &&
                std::memcmp(rec->data(), name, rec->size()) == 0)
                return int32_t(i);
        }
        DocRecSet32(r.b, 6, AddRecord(name, uint32_t(std::strlen(name) + 1)));
    }
    fonts_.push_back(r);
    return FontCount() - 1;
}

bool tStyledDoc::GetFont(int32_t n, uint8_t out[10]) const {
    if (n < 0 || n >= FontCount()) return false;
    std::memcpy(out, fonts_[size_t(n)].b, 10);
    return true;
}

void tStyledDoc::AppendText(const void* bytes, uint32_t len) {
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
    charset = 65001;
}

void tStyleSet::Clear() {
    flags = 0;
    charset = 65001;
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
    set->charset = cp == 20000 ? uint16_t(65001) : cp;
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

bool tStyledDoc::AppendRun(const tStyleSet& set) {
    // Run lengths are 32-bit in the stored form: longer ones are kept at the largest length.
    auto clamp = [](int64_t v) { return int32_t(v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v); };
    tRunRecord run{clamp(set.length), -1, -1};
    const uint8_t* text = set.Text();
    // The text held may be shorter than the run (a run that reached past its document's text).
    const uint64_t textLen = set.TextSize();
    const bool hasText = text && textLen > 0 && set.length > 0;
    if (!(set.flags & kStyleSetStyle) && !runs_.empty()) {
        // No style: a last run in a text style simply grows by the text.
        tRunRecord& last = runs_.back();
        uint8_t st[60];
        if (last.style >= 0 && last.style < StyleCount()) {
            std::memcpy(st, styles_[size_t(last.style)].b, 60);
            if (DocRecGet32(st, 0) == 208) {
                if (hasText) {
                    AppendText(text, uint32_t(textLen));
                    last.length = clamp(int64_t(last.length) + set.length);
                }
                return true;
            }
        }
    }
    if (hasText) AppendText(text, uint32_t(textLen));
    uint8_t st[60];
    if (set.flags & kStyleSetStyle) {
        std::memcpy(st, set.style_, 60);
        // Indexes of the document the style came from mean nothing here: the parts the set holds
        // are added, the rest named as none.
        int32_t tabCount = 0;
        const int16_t* tabs = set.Tabs(&tabCount);
        int32_t tabRec = -1;
        if (tabs && tabCount > 0) {
            std::vector<uint8_t> b;
            for (int32_t i = 0; i < tabCount; ++i) {
                b.push_back(uint8_t(uint16_t(tabs[i]) >> 8));
                b.push_back(uint8_t(tabs[i]));
            }
            // An equal tab-stop record is reused.
            for (int32_t r = 0; r < RecordCount() && tabRec < 0; ++r)
                if (records_[size_t(r)] == b) tabRec = r;
            if (tabRec < 0) tabRec = AddRecord(b.data(), uint32_t(b.size()));
        }
        DocRecSet32(st, 38, tabRec);
        DocRecSet16(st, 18, -1);
        if (DocRecGet32(st, 0) == 208) {
            int32_t font = -1;
            if (set.flags & kStyleSetFont) {
                font = AddFont(set.font_, set.FontName() ? set.FontName() : "");
                if (font < 0) return false;
            }
            DocRecSet32(st, 44, font);
        }
    } else {
        InitStyleRecord(st);
        DocRecSet32(st, 0, 208);
    }
    run.style = AddStyle(st);
    if (run.style < 0) return false;
    if (set.flags & kStyleSetObject) {
        uint8_t ob[34];
        std::memcpy(ob, set.object_, 34);
        auto str = [&](bool has, const std::string& s) {
            return has ? AddRecord(s.c_str(), uint32_t(s.size() + 1)) : -1;
        };
        DocRecSet32(ob, 26, str(set.hasName_, set.objectName_));
        DocRecSet32(ob, 10, str(set.hasComment_, set.objectComment_));
        int32_t data = -1;
        if (DocRecGet32(ob, 0) == 50 && set.hasLink_) {
            // A link's record names its strings: they are added here and a new record names them.
            std::vector<uint8_t> l;
            PutBE32(&l, uint32_t(str(true, set.linkDest_)));
            PutBE32(&l, uint32_t(str(set.hasTarget_, set.linkTarget_)));
            PutBE32(&l, uint32_t(str(set.hasTitle_, set.linkTitle_)));
            const uint16_t fl = set.objectData_.size() >= 14 ? uint16_t(set.objectData_[12] << 8 | set.objectData_[13]) : 1;
            l.push_back(uint8_t(fl >> 8));
            l.push_back(uint8_t(fl));
            data = AddRecord(l.data(), uint32_t(l.size()));
        } else if (!set.objectData_.empty()) {
            data = AddRecord(set.objectData_.data(), uint32_t(set.objectData_.size()));
        }
        DocRecSet32(ob, 6, data);
        run.object = AddObjectRecord(ob);
    }
    return AddRunRecord(run) >= 0;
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
    const auto* r = Record(record);
    return r && r->size() == len && (len == 0 || std::memcmp(r->data(), bytes, len) == 0);
}

int32_t tStyledDoc::AddNumSpec(const uint8_t numSpec[28]) {
    uint8_t stored[28];
    std::memcpy(stored, numSpec, 28);
    SwapFields(stored, kNumSpecFields);
    for (size_t i = 0; i < sections_.size(); ++i)
        if (SameRecordText(DocRecGet32(sections_[i].b, 0), stored, 28)) return int32_t(i);
    tDocRecord<6> sec{};
    DocRecSet32(sec.b, 0, AddRecord(stored, 28));
    DocRecSet16(sec.b, 4, 0);
    sections_.push_back(sec);
    return int32_t(sections_.size() - 1);
}

bool tStyledDoc::GetNumSpec(int32_t section, uint8_t out[28]) const {
    if (section < 0 || size_t(section) >= sections_.size()) return false;
    const auto* r = Record(DocRecGet32(sections_[size_t(section)].b, 0));
    if (!r || r->size() < 28) return false;
    std::memcpy(out, r->data(), 28);
    SwapFields(out, kNumSpecFields);
    return true;
}

int32_t tStyledDoc::AddObject(const uint8_t object[34], const void* data, uint32_t dataLen, const char* name,
                              const char* comment, const char* linkDest, const char* linkTarget,
                              const char* linkTitle, const void*, uint32_t) {
    if (!object) return -1;
    const bool link = DocRecGet32(object, 0) == 50;
    auto sameText = [&](int32_t rec, const char* s) {
        return s ? SameRecordText(rec, s, uint32_t(std::strlen(s) + 1)) : rec < 0;
    };
    // An equal object: the same fields, and texts and data of the same bytes.
    for (size_t i = 0; i < objects_.size(); ++i) {
        const uint8_t* o = objects_[i].b;
        if (std::memcmp(o, object, 6) != 0 || std::memcmp(o + 14, object + 14, 12) != 0 ||
            std::memcmp(o + 30, object + 30, 4) != 0)
            continue;
        if (!sameText(DocRecGet32(o, 26), name) || !sameText(DocRecGet32(o, 10), comment)) continue;
        const int32_t d = DocRecGet32(o, 6);
        if (link) {
            const auto* l = Record(d);
            if (!l || l->size() < 12) continue;
            if (!sameText(int32_t(BE32(l->data())), linkDest) || !sameText(int32_t(BE32(l->data() + 4)), linkTarget) ||
                !sameText(int32_t(BE32(l->data() + 8)), linkTitle))
                continue;
        } else if (data ? !SameRecordText(d, data, dataLen) : d >= 0) {
            continue;
        }
        return int32_t(i);
    }
    uint8_t ob[34];
    std::memcpy(ob, object, 34);
    DocRecSet32(ob, 26, name ? AddString(name) : -1);
    DocRecSet32(ob, 10, comment ? AddString(comment) : -1);
    int32_t d = -1;
    if (link) {
        std::vector<uint8_t> l;
        PutBE32(&l, uint32_t(linkDest ? AddString(linkDest) : -1));
        PutBE32(&l, uint32_t(linkTarget ? AddString(linkTarget) : -1));
        PutBE32(&l, uint32_t(linkTitle ? AddString(linkTitle) : -1));
        l.push_back(0);
        l.push_back(1);
        d = AddRecord(l.data(), uint32_t(l.size()));
    } else if (data) {
        d = AddRecord(data, dataLen);
    }
    DocRecSet32(ob, 6, d);
    tDocRecord<34> r;
    std::memcpy(r.b, ob, 34);
    objects_.push_back(r);
    return ObjectCount() - 1;
}

bool tStyledDoc::UpdateObject(int32_t n, const uint8_t object[34], const void* data, uint32_t dataLen,
                              const char* name, const char* comment, const char* linkDest, const char* linkTarget,
                              const char* linkTitle) {
    if (!object || n < 0 || n >= ObjectCount()) return false;
    uint8_t* o = objects_[size_t(n)].b;
    const int32_t oldName = DocRecGet32(o, 26), oldComment = DocRecGet32(o, 10), oldData = DocRecGet32(o, 6);
    uint8_t ob[34];
    std::memcpy(ob, object, 34);
    DocRecSet32(ob, 26, name ? AddString(name) : oldName);
    DocRecSet32(ob, 10, comment ? AddString(comment) : oldComment);
    int32_t d = oldData;
    if (DocRecGet32(ob, 0) == 50 && (linkDest || linkTarget || linkTitle)) {
        // The strings not given keep those of the old link record.
        int32_t keep[3] = {-1, -1, -1};
        if (const auto* l = Record(oldData); l && l->size() >= 12)
            for (int k = 0; k < 3; ++k) keep[k] = int32_t(BE32(l->data() + 4 * k));
        std::vector<uint8_t> l;
        PutBE32(&l, uint32_t(linkDest ? AddString(linkDest) : keep[0]));
        PutBE32(&l, uint32_t(linkTarget ? AddString(linkTarget) : keep[1]));
        PutBE32(&l, uint32_t(linkTitle ? AddString(linkTitle) : keep[2]));
        l.push_back(0);
        l.push_back(1);
        d = AddRecord(l.data(), uint32_t(l.size()));
    } else if (data) {
        d = AddRecord(data, dataLen);
    }
    DocRecSet32(ob, 6, d);
    std::memcpy(o, ob, 34);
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
