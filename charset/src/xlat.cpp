// Unicode translators: single codes between one code page and Unicode, driven by 'CHUC' tables,
// and the registry the engine searches.
#include "charset/engine.h"
#include "zp/zp_endian.h"
#include "charset/normalize.h"
#include "cs_resource.h"
#include "cs_translators.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Translators are built from resources by LoadUnicodeTranslators: NewUnicodeTranslator picks a
// class by kind, the object parses its own bytes in LoadTable, and the registry is then sorted so
// that Find can bisect it. Conversion goes one code at a time through Map, which returns false for
// a code it cannot map; the fallback kinds then ask another page's translator, looked up through
// the same registry. ChooseTargetCodePage runs a text past the from-Unicode translators and takes
// the page with the fewest misses. Loading and disposing delete the registered objects, so a
// pointer found before a reload must not be used after it.
uint16_t PreferredSingleByteCP = kCPWindowsLatin1;
uint16_t PreferredMultiByteCP = kCPUTF8;
bool NativeCPIsMultiByte = true;

namespace {

// Sorted by direction, then page. Never destroyed: conversions may run during exit.
std::vector<tUnicodeTranslator*>& gRegistry = *new std::vector<tUnicodeTranslator*>;

// Fallback chains are short; a chain that leads back to itself stops here.
thread_local int gFallbackDepth = 0;
// Counts hops, not pages. If A falls back to B and B to A, a code neither holds goes A, B, A, B,
// A: MapFallback allows hops at depths 0 to 3 and refuses at 4, so the first Map returns false
// instead of recursing without end.
constexpr int kMaxFallbackDepth = 4;

// ---- to Unicode: unit lists (kinds 0, 1, 2) ----
class tFr16UnicodeTranslator : public tUnicodeTranslator {
public:
    // A null or empty table loads as an empty list, which is success. An odd last byte is ignored,
    // because the loop needs two bytes for a value.
    bool LoadTable(const uint8_t* data, uint64_t size) override {
        values.clear();
        if (!data) return true;
        values.reserve(size / 2);
        for (uint64_t i = 0; i + 1 < size; i += 2) values.push_back(uint16_t(ZPGetBE16(data + i)));
        return true;
    }

protected:
    // A stored 0 is "no mapping" except where the code itself is 0.
    bool Lookup(uint32_t index, uint32_t code, uint32_t* out) const {
        // Tables may be shorter than the range of their page; codes past the end are unmapped.
        if (index >= values.size()) return false;
        uint32_t v = values[index];
        if (v == 0 && code != 0) return false;
        *out = v;
        return true;
    }
    std::vector<uint16_t> values;
};

// Holds the upper half only: ASCII is mapped without the table, and code 0xE9 reads entry 0x69.
// With an empty table ASCII still converts.
class tFr8BitASCIIBaseTranslator : public tFr16UnicodeTranslator {
public:
    bool Map(uint32_t a, uint32_t* out) const override {
        if (a < 0x80) { *out = a; return true; }
        if (a > 0xFF) return false;
        return Lookup(a - 0x80, a, out);
    }
};

// Unlike the ASCII-base class, this one has no built-in identity: even letters come from the list,
// so an empty table maps nothing.
class tFr7BitTranslator : public tFr16UnicodeTranslator {
public:
    bool Map(uint32_t a, uint32_t* out) const override { return a <= 0x7F && Lookup(a, a, out); }
};

class tFr8BitTranslator : public tFr16UnicodeTranslator {
public:
    bool Map(uint32_t a, uint32_t* out) const override { return a <= 0xFF && Lookup(a, a, out); }
};

// ---- paged tables (kinds 3, 4, 6 and their fallback kinds) ----
// Pages of 128 values; the directory holds an index into pages per page number, -1 for none.
struct PagedTable {
    // Both ends are inclusive, and dir has lastPage - firstPage + 1 entries once a load has
    // succeeded with at least one page.
    int32_t firstPage = 0, lastPage = 0;
    std::vector<int32_t> dir;
    std::vector<uint32_t> pages;

    // Splits the code into page and offset: 0x8140 is page 0x102, offset 0x40. True means only
    // that the page exists; the value may still be 0, which callers must treat as unmapped.
    bool Get(uint32_t a, uint32_t* v) const {
        int64_t page = a >> 7;
        // An empty table, or one refused by Load, has no directory while firstPage and lastPage
        // may still cover the page asked for, so the emptiness test has to come first.
        if (dir.empty() || page < firstPage || page > lastPage) return false;
        int32_t slot = dir[size_t(page - firstPage)];
        if (slot < 0) return false;
        *v = pages[size_t(slot) * 128 + (a & 0x7F)];
        return true;
    }

    // Reads P pages of (page number of numWidth bytes, 128 values of valWidth bytes).
    bool Load(const uint8_t* data, uint64_t size, unsigned numWidth, unsigned valWidth, uint32_t* low,
              uint32_t* high) {
        dir.clear();
        pages.clear();
        firstPage = lastPage = 0;
        *low = *high = 0;
        // A record is 258 bytes for widths 2 and 2, and 516 for widths 4 and 4. A size that is not
        // a whole number of records refuses the table.
        uint64_t rec = numWidth + 128ull * valWidth;
        if (size % rec) return false;
        uint64_t count = size / rec;
        if (count == 0) return true;
        auto num = [&](uint64_t k) -> int64_t {
            const uint8_t* p = data + k * rec;
            return numWidth == 2 ? int64_t(ZPGetBE16(p)) : int64_t(int32_t(ZPGetBE32(p)));
        };
        auto val = [&](uint64_t k, unsigned i) -> uint32_t {
            const uint8_t* p = data + k * rec + numWidth + i * valWidth;
            return valWidth == 2 ? ZPGetBE16(p) : ZPGetBE32(p);
        };
        // The range comes from the first and last records alone, so the file must list its pages
        // in ascending order.
        firstPage = int32_t(num(0));
        lastPage = int32_t(num(count - 1));
        // Bounds the directory before it is allocated: two far-apart page numbers in a tiny file
        // would otherwise ask for an enormous one.
        if (lastPage < firstPage || lastPage - firstPage > (1 << 24)) return false;
        dir.assign(size_t(lastPage - firstPage + 1), -1);
        uint64_t cursor = 0;
        // Walks page numbers and records side by side. With records 5, 5, 6 the first 5 is stored,
        // and the second is passed over when j reaches 6, so the earlier duplicate wins. Page
        // numbers without a record keep -1.
        for (int64_t j = firstPage; j <= lastPage && cursor < count; ++j) {
            while (cursor < count && num(cursor) < j) ++cursor;  // out-of-order pages are skipped
            if (cursor < count && num(cursor) == j) {
                dir[size_t(j - firstPage)] = int32_t(pages.size() / 128);
                for (unsigned i = 0; i < 128; ++i) pages.push_back(val(cursor, i));
                ++cursor;
            }
        }
        *low = uint32_t(firstPage) * 128;
        // Finds the last nonzero value of the last page, so that high is the last mapped code:
        // page 0x102 with its last value at 0x40 gives 0x8140. If nothing after offset 0 is set,
        // high is the first code of the page.
        unsigned last = 0;
        for (unsigned i = 127; i >= 1; --i)
            if (val(count - 1, i)) { last = i; break; }
        *high = uint32_t(lastPage) * 128 + last;
        return true;
    }
};

// Codes up to 0xFF come from a flat list and are never looked up in the pages; the pages serve the
// codes above. With singles of 128 the list starts at 0x80 and ASCII maps to itself.
class tFr16BitTranslator : public tUnicodeTranslator {
public:
    explicit tFr16BitTranslator(unsigned singles = 256) : singleCount(singles) {}
    // Expects the singles first, then records of 258 bytes: with 256 singles, 512 bytes and two
    // pages make 1028. A table may stop after the singles, but not before their end.
    bool LoadTable(const uint8_t* data, uint64_t size) override {
        single.clear();
        paged = PagedTable();
        lowCode = highCode = 0;
        if (!data || size == 0) return true;
        uint64_t s = 2ull * singleCount;
        if (size < s || (size - s) % 258) return false;
        for (unsigned i = 0; i < singleCount; ++i) single.push_back(uint16_t(ZPGetBE16(data + 2 * i)));
        return paged.Load(data + s, size - s, 2, 2, &lowCode, &highCode);
    }
    bool Map(uint32_t a, uint32_t* out) const override {
        uint32_t v;
        if (singleCount == 128 && a < 0x80) { *out = a; return true; }
        if (a <= 0xFF) {
            // With 128 singles, code 0xA1 reads entry 0x21; ASCII has already returned above.
            uint32_t i = singleCount == 128 ? a - 0x80 : a;
            if (i >= single.size()) return false;
            v = single[i];
            if (v == 0 && a != 0) return false;
            *out = v;
            return true;
        }
        // The range test turns away most strangers before the directory is touched. A 0 inside a
        // page is a hole, so it counts as a miss.
        if (a < lowCode || a > highCode || !paged.Get(a, &v) || v == 0) return false;
        *out = v;
        return true;
    }

protected:
    unsigned singleCount;
    std::vector<uint16_t> single;
    PagedTable paged;
};

class tFr16BitASCIIBaseTranslator : public tFr16BitTranslator {
public:
    tFr16BitASCIIBaseTranslator() : tFr16BitTranslator(128) {}
};

// Has no separate single-byte list: records carry 32-bit page numbers and values, so one set of
// pages serves the whole code range.
class tFr32BitTranslator : public tUnicodeTranslator {
public:
    bool LoadTable(const uint8_t* data, uint64_t size) override {
        paged = PagedTable();
        lowCode = highCode = 0;
        if (!data || size == 0) return true;
        return paged.Load(data, size, 4, 4, &lowCode, &highCode);
    }
    bool Map(uint32_t a, uint32_t* out) const override {
        // Code 0 is answered before the lookup, because a 0 read from the table would be taken for
        // a hole.
        if (a == 0) { *out = 0; return true; }
        uint32_t v;
        // The table goes first, so it may redefine an ASCII code; identity only fills the ASCII
        // codes it leaves out. As a result a fallback built on this class is never asked about
        // codes below 0x80.
        if (a >= lowCode && a <= highCode && paged.Get(a, &v) && v) { *out = v; return true; }
        if (a < 0x80) { *out = a; return true; }
        return false;
    }

protected:
    PagedTable paged;
};

// ---- fallback kinds ----
template <class Base, bool ToUnicode>
class tFallback : public Base {
public:
    bool LoadTable(const uint8_t* data, uint64_t size) override {
        if (!data || size < 2) return false;
        fallbackCP = uint16_t(ZPGetBE16(data));
        // Drops the pointer of an earlier load, since the page number may have changed and
        // GetReady keeps a pointer it already has.
        fallback.store(nullptr);
        // The result is ignored on purpose: the fallback page may be loaded after this one.
        // FindToUnicodeTranslator and FindFromUnicodeTranslator call GetReady again before they
        // hand the translator out.
        GetReady();
        return Base::LoadTable(data + 2, size - 2);
    }
    // Cheap to repeat, and may run in several threads at once: they look up the same page and
    // store the same pointer. A page naming itself as its fallback is refused.
    bool GetReady() override {
        if (fallback.load(std::memory_order_acquire)) return true;
        tUnicodeTranslator* f = ToUnicode ? FindToUnicodeTranslatorRaw(fallbackCP) : FindFromUnicodeTranslatorRaw(fallbackCP);
        if (!f || f == this) return false;
        fallback.store(f, std::memory_order_release);
        return true;
    }
    // Returns false while the fallback is unresolved, so the code simply counts as unmapped. The
    // depth is raised around the call and lowered on return, which leaves it balanced for the next
    // code on this thread.
    bool MapFallback(uint32_t a, uint32_t* out) const {
        tUnicodeTranslator* f = fallback.load(std::memory_order_acquire);
        if (!f || gFallbackDepth >= kMaxFallbackDepth) return false;
        ++gFallbackDepth;
        bool r = f->Map(a, out);
        --gFallbackDepth;
        return r;
    }
    bool Map(uint32_t a, uint32_t* out) const override {
        return Base::Map(a, out) || MapFallback(a, out);
    }
    uint16_t fallbackCP = kCPDefault;
    std::atomic<tUnicodeTranslator*> fallback{nullptr};
};

using tFr16BitExtendedFallbackTranslator = tFallback<tFr16BitTranslator, true>;
using tFr32BitExtendedFallbackTranslator = tFallback<tFr32BitTranslator, true>;

// The page's own table is keyed by Shift-JIS codes, but the fallback is keyed by the 7-bit JIS
// number, so a miss is renumbered before it is passed on. Single-byte codes go on unchanged.
class tFrSHIFT_JISExtendedFallbackTranslator : public tFr16BitExtendedFallbackTranslator {
public:
    bool Map(uint32_t a, uint32_t* out) const override {
        if (tFr16BitTranslator::Map(a, out)) return true;
        uint32_t c = a;
        if (a > 0x8000) {
            uint32_t h = a >> 8, l = a & 0xFF;
            // Each lead byte covers two JIS rows, and the trail tells which: below 0x9F is the odd
            // row, from 0x9F the even one. 0x8140 gives row 2 * 0x11 - 1 = 0x21; 0x889F gives 2 *
            // 0x18 = 0x30. Leads from 0xE0 subtract 0xB0 to close the gap after 0x9F.
            uint32_t row = 2 * (h - (h < 0xA0 ? 0x70 : 0xB0)) - (l < 0x9F ? 1 : 0);
            // In an odd row the trail skips 0x7F, hence the two offsets: 0x7E becomes cell 0x5F
            // and 0x80 becomes 0x60. In an even row 0x9F becomes 0x21, so 0x889F ends as 0x3021.
            uint32_t cell = l >= 0x9F ? l - 0x7E : l >= 0x80 ? l - 0x20 : l - 0x1F;
            c = (row << 8) + cell;
        }
        return MapFallback(c, out);
    }
};

class tFrASCIITranslator : public tUnicodeTranslator {
public:
    bool LoadTable(const uint8_t*, uint64_t) override { return true; }
    bool Map(uint32_t a, uint32_t* out) const override {
        if (a >= 0x80) return false;
        *out = a;
        return true;
    }
};

// ---- from Unicode: records of 16 values ----
// valWidth 1, 2 or 4; ASCII base: codes below 0x80 map to themselves and records start at 0x80.
class tToRecordTranslator : public tUnicodeTranslator {
public:
    tToRecordTranslator(unsigned width, bool asciiBase, bool wide32) : valWidth(width), ascii(asciiBase), is32(wide32) {}
    // A failed load can leave the object half filled, so the caller must discard it, as
    // LoadCHUCResource does.
    bool LoadTable(const uint8_t* data, uint64_t size) override {
        dir.clear();
        pages.clear();
        lowCode = highCode = 0;
        firstPage = 0;
        if (!data || size == 0) return true;
        unsigned keyWidth = is32 ? 4 : 2;
        uint64_t rec = keyWidth + 16ull * valWidth;
        if (size % rec) return false;
        uint64_t count = size / rec;
        auto key = [&](uint64_t k) -> uint64_t { return keyWidth == 2 ? ZPGetBE16(data + k * rec) : ZPGetBE32(data + k * rec); };
        auto val = [&](uint64_t k, unsigned i) -> uint32_t {
            const uint8_t* p = data + k * rec + keyWidth + i * valWidth;
            return valWidth == 1 ? *p : valWidth == 2 ? ZPGetBE16(p) : ZPGetBE32(p);
        };
        // The last record must hold the highest codes. Its last nonzero value sets highCode: key
        // 0x304 with its last value at 2 gives 0x3042.
        uint64_t lastKey = key(count - 1);
        unsigned place = 0;
        for (unsigned i = 15; i >= 1; --i)
            if (val(count - 1, i)) { place = i; break; }
        // Done in 64 bits, since a 32-bit key times 16 would wrap before it could be compared.
        if (lastKey * 16 + place > 0x7FFFFFFFull) return false;
        highCode = uint32_t(lastKey * 16 + place);
        if (is32) lowCode = uint32_t(key(0) * 16);
        // The directory starts at the page of the first record, at page 1 (code 0x80) for an ASCII
        // base, or at page 0.
        firstPage = is32 ? int64_t(lowCode >> 7) : ascii ? 1 : 0;
        int64_t lastPage = highCode >> 7;
        if (lastPage < firstPage) return false;
        if (lastPage - firstPage > (1 << 20)) return false;
        dir.assign(size_t(lastPage - firstPage + 1), -1);
        // The three tests keep page - firstPage inside the directory whatever the keys say. A
        // repeated key overwrites the values of the earlier record, the reverse of PagedTable,
        // where the first one wins.
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t first = key(k) * 16;
            if (first > highCode) return false;
            if (ascii && first < 0x80) return false;
            if (is32 && first < lowCode) return false;
            int64_t page = int64_t(first >> 7);
            // The reference points into dir, not pages, so it survives the resize below.
            int32_t& slot = dir[size_t(page - firstPage)];
            if (slot < 0) {
                slot = int32_t(pages.size() / 128);
                pages.resize(pages.size() + 128, 0);
            }
            for (unsigned i = 0; i < 16; ++i) pages[size_t(slot) * 128 + (first & 0x7F) + i] = val(k, i);
        }
        return true;
    }
    // Stores the value before judging it, so *out may be 0 after a false return. Callers must look
    // at the result, not at the output.
    bool Lookup(uint32_t a, uint32_t* v) const {
        if (a > highCode || dir.empty()) return false;
        int64_t page = a >> 7;
        if (page < firstPage || page - firstPage >= int64_t(dir.size())) return false;
        int32_t slot = dir[size_t(page - firstPage)];
        if (slot < 0) return false;
        *v = pages[size_t(slot) * 128 + (a & 0x7F)];
        return *v != 0;
    }
    bool Map(uint32_t a, uint32_t* out) const override {
        if (ascii) {
            if (a < 0x80) { *out = a; return true; }
            return Lookup(a, out);
        }
        // U+0000 maps to 0 by rule, since a stored 0 reads as a hole. In the 16-bit form without
        // an ASCII base the other ASCII codes need entries of their own.
        if (a == 0) { *out = 0; return true; }
        if (is32) {
            if (a >= lowCode && Lookup(a, out)) return true;
            // Identity stands in for missing ASCII entries only up to highCode, so an empty 32-bit
            // table passes nothing but 0.
            if (a < 0x80 && a <= highCode) { *out = a; return true; }
            return false;
        }
        return Lookup(a, out);
    }

protected:
    unsigned valWidth;
    bool ascii, is32;
    int64_t firstPage = 0;
    std::vector<int32_t> dir;
    std::vector<uint32_t> pages;
};

template <unsigned W, bool Ascii, bool Is32>
class tToRecord : public tToRecordTranslator {
public:
    tToRecord() : tToRecordTranslator(W, Ascii, Is32) {}
};

using tTo8BitASCIIBaseTranslator = tToRecord<1, true, false>;
using tTo7BitTranslator = tToRecord<1, false, false>;
using tTo8BitTranslator = tToRecord<1, false, false>;
using tTo16BitASCIIBaseTranslator = tToRecord<2, true, false>;
using tTo16BitTranslator = tToRecord<2, false, false>;
using tTo32BitTranslator = tToRecord<4, false, true>;
using tTo16BitExtendedFallbackTranslator = tFallback<tTo16BitTranslator, false>;
using tTo32BitExtendedFallbackTranslator = tFallback<tTo32BitTranslator, false>;

// The mirror of the reading side: whichever table answers, a result from 0x2000 to 0x7FFF is taken
// as a JIS number and folded into Shift-JIS. Single bytes and codes already in Shift-JIS form lie
// outside that range and stay as they are.
class tToSHIFT_JISExtendedFallbackTranslator : public tTo16BitExtendedFallbackTranslator {
public:
    bool Map(uint32_t a, uint32_t* out) const override {
        if (!tTo16BitTranslator::Map(a, out) && !MapFallback(a, out)) return false;
        uint32_t r = *out;
        if (r >= 0x2000 && r <= 0x7FFF) {
            uint32_t j = r >> 8, k = r & 0xFF;
            // Two rows share a lead byte: rows 0x2F and 0x30 both give 0x18 + 0x70 = 0x88. From
            // row 0x5F the larger offset jumps to 0xE0.
            uint32_t lead = ((j + 1) >> 1) + (j >= 0x5F ? 0xB0 : 0x70);
            // Even rows take the trails from 0x9F up, odd rows those from 0x40, stepping over
            // 0x7F. 0x3021 becomes 0x889F, and 0x2121 becomes 0x8140.
            uint32_t trail = (j & 1) == 0 ? k + 0x7E : k <= 0x5F ? k + 0x1F : k + 0x20;
            *out = (lead << 8) + trail;
        }
        return true;
    }
};

class tToASCIITranslator : public tUnicodeTranslator {
public:
    bool LoadTable(const uint8_t*, uint64_t) override { return true; }
    bool Map(uint32_t a, uint32_t* out) const override {
        if (a >= 0x80) return false;
        *out = a;
        return true;
    }
};

// The Korean and Chinese EUC and ISO-2022 pages (20009, 20003; 20013, 20004) number their
// double-byte characters in the 7-bit form of the national standard, and their characters are
// those of the Windows page (949; 936) at the same bytes with the high bits set. An adapter lends
// them that page's translator.
class tSevenBitAdapter : public tUnicodeTranslator {
public:
    // The base stays owned by the registry. kind and codePage are filled in after construction,
    // and Find cannot match the adapter before that.
    explicit tSevenBitAdapter(tUnicodeTranslator* b) : base(b) {}
    bool LoadTable(const uint8_t*, uint64_t) override { return true; }
    bool GetReady() override { return base->GetReady(); }
    bool Map(uint32_t a, uint32_t* out) const override {
        if (!IsFromUnicode()) {
            if (a < 0x80) return base->Map(a, out);
            uint32_t h = a >> 8, l = a & 0xFF;
            // Also turns away 0x80 to 0xFF, whose high byte is 0. A code that passes has both
            // bytes in 0x21 to 0x7E, so adding 0x8080 cannot carry: 0x2821 becomes 0xA8A1.
            if (h < 0x21 || h > 0x7E || l < 0x21 || l > 0x7E) return false;
            return base->Map(a + 0x8080, out);
        }
        uint32_t r;
        if (!base->Map(a, &r)) return false;
        if (r < 0x80) {
            *out = r;
            return true;
        }
        uint32_t h = r >> 8, l = r & 0xFF;
        if (h < 0xA1 || h > 0xFE || l < 0xA1 || l > 0xFE) return false;  // an extension of the Windows page
        *out = r - 0x8080;
        return true;
    }
    tUnicodeTranslator* base;
};

// Adapters by page and direction; built with the registry, never searched by the target choice.
std::vector<tUnicodeTranslator*>& gAdapters = *new std::vector<tUnicodeTranslator*>;

uint16_t SevenBitBase(uint16_t cp) {
    switch (cp) {
    case 20003:
    case 20009: return 949;
    case 20004:
    case 20013: return 936;
    default: return 0;
    }
}

// To-Unicode translators come first, then ascending pages. The lambda in Find must keep this same
// order or the bisection misses entries.
bool CompareTranslators(const tUnicodeTranslator* a, const tUnicodeTranslator* b) {
    bool da = a->IsFromUnicode(), db = b->IsFromUnicode();
    if (da != db) return !da;
    return a->codePage < b->codePage;
}

tUnicodeTranslator* Find(uint16_t cp, bool fromUnicode) {
    // These pages are answered from the adapters alone, so a table registered under one of their
    // numbers is not returned here.
    if (SevenBitBase(cp)) {
        for (tUnicodeTranslator* t : gAdapters)
            if (t->codePage == cp && t->IsFromUnicode() == fromUnicode) return t;
        return nullptr;
    }
    // Pages without a table of their own share another page's; the translator returned then
    // carries that other page number.
    if (cp == 20001) cp = 20002;
    else if (cp == 20014) cp = 936;
    auto it = std::lower_bound(gRegistry.begin(), gRegistry.end(), std::pair<bool, uint16_t>(fromUnicode, cp),
                               [](const tUnicodeTranslator* t, const std::pair<bool, uint16_t>& k) {
                                   if (t->IsFromUnicode() != k.first) return !t->IsFromUnicode();
                                   return t->codePage < k.second;
                               });
    // lower_bound gives the first entry not before the key, which may be a different page, so both
    // parts are checked. Of several tables for one page it gives the first, and the stable sort
    // makes that the first loaded.
    if (it == gRegistry.end() || (*it)->codePage != cp || (*it)->IsFromUnicode() != fromUnicode) return nullptr;
    return *it;
}

}  // namespace

// ---- base class ----
tUnicodeTranslator::~tUnicodeTranslator() { delete[] flat_.load(); }

// Builds, on first use, an array over all 16-bit codes and keeps it for the object's lifetime.
// Unmapped codes hold 0. Null means there is no array and the caller has to use Map. LoadTable
// does not reset it, so loading must be finished before the first call.
const uint16_t* tUnicodeTranslator::FlatTable() const {
    int state = flatState_.load(std::memory_order_acquire);
    if (state == 1) return flat_.load(std::memory_order_acquire);
    if (state < 0 || IsFromUnicode()) return nullptr;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // Another thread may have settled the state while this one waited. If it settled on -1, flat_
    // is still null, which is the right answer.
    if (flatState_.load() != 0) return flat_.load();
    auto* t = new (std::nothrow) uint16_t[0x10000];
    // The state stays 0, so a later call tries again.
    if (!t) return nullptr;
    for (uint32_t c = 0; c < 0x10000; ++c) {
        uint32_t u;
        if (!Map(c, &u)) u = 0;
        if (u > 0xFFFF) {
            delete[] t;
            // One value beyond 16 bits rules the array out for good; -1 spares later calls the
            // scan.
            flatState_.store(-1, std::memory_order_release);
            return nullptr;
        }
        t[c] = uint16_t(u);
    }
    flat_.store(t, std::memory_order_release);
    // Set after the pointer, so a reader that sees 1 without the lock also sees the finished
    // array.
    flatState_.store(1, std::memory_order_release);
    return t;
}
bool tUnicodeTranslator::LoadTable(const uint8_t*, uint64_t) { return false; }
bool tUnicodeTranslator::GetReady() { return true; }
bool tUnicodeTranslator::Map(uint32_t, uint32_t*) const { return false; }
uint32_t tUnicodeTranslator::MapCode(uint32_t code) const {
    uint32_t out;
    return Map(code, &out) ? out : kCSSubstitute;
}

// Kinds from 0x8000 are the from-Unicode counterparts of the low ones. Null means either an
// unknown kind or no memory. The caller owns the object, which is still without a table.
tUnicodeTranslator* NewUnicodeTranslator(int32_t kind, uint16_t codePage) {
    tUnicodeTranslator* t = nullptr;
    switch (kind) {
    case 0: t = new (std::nothrow) tFr8BitASCIIBaseTranslator; break;
    case 1: t = new (std::nothrow) tFr7BitTranslator; break;
    case 2: t = new (std::nothrow) tFr8BitTranslator; break;
    case 3: t = new (std::nothrow) tFr16BitASCIIBaseTranslator; break;
    case 4: t = new (std::nothrow) tFr16BitTranslator; break;
    case 6: t = new (std::nothrow) tFr32BitTranslator; break;
    case 8: t = new (std::nothrow) tFr16BitExtendedFallbackTranslator; break;
    case 9: t = new (std::nothrow) tFr32BitExtendedFallbackTranslator; break;
    case 10: t = new (std::nothrow) tFrSHIFT_JISExtendedFallbackTranslator; break;
    case 11: t = new (std::nothrow) tFrASCIITranslator; break;
    case 0x8000: t = new (std::nothrow) tTo8BitASCIIBaseTranslator; break;
    case 0x8001: t = new (std::nothrow) tTo7BitTranslator; break;
    case 0x8002: t = new (std::nothrow) tTo8BitTranslator; break;
    case 0x8003: t = new (std::nothrow) tTo16BitASCIIBaseTranslator; break;
    case 0x8004: t = new (std::nothrow) tTo16BitTranslator; break;
    case 0x8006: t = new (std::nothrow) tTo32BitTranslator; break;
    case 0x8008: t = new (std::nothrow) tTo16BitExtendedFallbackTranslator; break;
    case 0x8009: t = new (std::nothrow) tTo32BitExtendedFallbackTranslator; break;
    case 0x800A: t = new (std::nothrow) tToSHIFT_JISExtendedFallbackTranslator; break;
    case 0x800B: t = new (std::nothrow) tToASCIITranslator; break;
    default: return nullptr;
    }
    if (!t) return nullptr;
    t->kind = kind;
    t->codePage = codePage;
    return t;
}

// The Raw finders neither start initialisation nor call GetReady. tFallback needs that, because it
// searches while the registry is still being filled.
tUnicodeTranslator* FindToUnicodeTranslatorRaw(uint16_t cp) { return Find(cp, false); }
tUnicodeTranslator* FindFromUnicodeTranslatorRaw(uint16_t cp) { return Find(cp, true); }

tUnicodeTranslator* FindToUnicodeTranslator(uint16_t cp) {
    CharsetsEnsureInit();
    tUnicodeTranslator* t = Find(cp, false);
    if (t) t->GetReady();
    return t;
}

tUnicodeTranslator* FindFromUnicodeTranslator(uint16_t cp) {
    CharsetsEnsureInit();
    tUnicodeTranslator* t = Find(cp, true);
    if (t) t->GetReady();
    return t;
}

const std::vector<tUnicodeTranslator*>& TranslatorRegistry() { return gRegistry; }

namespace {

// The first four bytes are the kind and the code page, both big-endian; the rest goes to
// LoadTable. An unreadable, unknown or refused resource is skipped, so one bad table does not stop
// the load.
void LoadCHUCResource(uint32_t type, int16_t id) {
    std::vector<uint8_t> data;
    if (!cs::GetResourceData(type, id, &data) || data.size() < 4) return;
    uint32_t kind = ZPGetBE16(data.data());
    // Normalisation resources name the four sets, which load on first use.
    if (kind >= 0xF000 && kind <= 0xF003) {
        // The id passes through uint16_t so that a negative one is not sign-extended: -1 is handed
        // on as 0xFFFF.
        SetNormalizationResource(NormalizationSet(int32_t(kind - 0xF000)), type, uint32_t(uint16_t(id)));
        return;
    }
    uint16_t cp = uint16_t(ZPGetBE16(data.data() + 2));
    tUnicodeTranslator* t = NewUnicodeTranslator(int32_t(kind), cp);
    if (!t) return;
    if (t->LoadTable(data.data() + 4, data.size() - 4)) gRegistry.push_back(t);
    else delete t;
}

}  // namespace

int32_t LoadUnicodeTranslators() {
    uint16_t n = GetNativeCodePage();
    if (IsMultiByteCP(n)) {
        // Only the preference of the native page's own class changes. With a UTF-8 native page
        // PreferredSingleByteCP keeps its value, and ChooseTargetCodePage relies on it to break
        // ties.
        PreferredMultiByteCP = n;
        NativeCPIsMultiByte = true;
    } else {
        PreferredSingleByteCP = n;
        NativeCPIsMultiByte = false;
    }
    DisposeTranslatorRegistry();
    std::vector<int16_t> ids = cs::ResourceIds(cs::FourCC("CHUC"));
    gRegistry.reserve(ids.size() + 2);
    tUnicodeTranslator* a = NewUnicodeTranslator(11, kCPASCII);
    tUnicodeTranslator* b = NewUnicodeTranslator(0x800B, kCPASCII);
    if (!a || !b) {
        delete a;
        delete b;
        return -1;
    }
    // The built-in ASCII pair goes in before the resources, so after the stable sort it comes
    // ahead of a resource table for the same page and direction.
    gRegistry.push_back(a);
    gRegistry.push_back(b);
    for (int16_t id : ids) LoadCHUCResource(cs::FourCC("CHUC"), id);
    // Must come before the adapters are made, since Find bisects the registry.
    std::stable_sort(gRegistry.begin(), gRegistry.end(), CompareTranslators);
    for (uint16_t cp : {uint16_t(20003), uint16_t(20004), uint16_t(20009), uint16_t(20013)}) {
        for (bool fromUnicode : {false, true}) {
            tUnicodeTranslator* base = Find(SevenBitBase(cp), fromUnicode);
            // Without the Windows page there is no adapter, and Find then returns null for this
            // page.
            if (!base) continue;
            auto* t = new (std::nothrow) tSevenBitAdapter(base);
            if (!t) continue;
            t->kind = fromUnicode ? 0x8004 : 4;
            t->codePage = cp;
            gAdapters.push_back(t);
        }
    }
    return 0;
}

// Adapters and fallbacks only borrow pointers into the registry, so each object is deleted once.
// Pointers handed out earlier are dead afterwards.
void DisposeTranslatorRegistry() {
    for (tUnicodeTranslator* t : gAdapters) delete t;
    gAdapters.clear();
    for (tUnicodeTranslator* t : gRegistry) delete t;
    gRegistry.clear();
    gRegistry.shrink_to_fit();
    for (int32_t i = 0; i < 4; ++i) ClearNormalizationSet(NormalizationSet(i));
}

// ---- choice of a target page ----
namespace {
int32_t Rank(uint16_t cp) { return CodePageSortClass(cp); }
}  // namespace

// The source must be a Unicode page. On false *dstCP is left alone. Text that is empty or plain
// ASCII still succeeds: nobody misses anything and the tie rules decide.
bool ChooseTargetCodePage(const void* src, uint64_t srcLen, uint16_t srcCP, uint16_t* dstCP, NormalizationForm) {
    CharDecoder dec = GetCharDecoder(srcCP);
    if (!dec || !IsUnicodeCP(srcCP)) return false;
    CharsetsEnsureInit();
    // Counters live here, not in the shared translators, so concurrent callers cannot disturb each other.
    std::vector<tUnicodeTranslator*> cands;
    for (tUnicodeTranslator* t : gRegistry)
        if (t->IsFromUnicode()) cands.push_back(t);
    if (cands.empty()) return false;
    std::vector<int32_t> misses(cands.size(), 0);
    const uint8_t* p = static_cast<const uint8_t*>(src);
    const uint8_t* end = p + srcLen;
    bool ok = true;
    tCodecState state{};
    while (ok && p < end) {
        uint32_t c = dec(&p, end, &ok, nullptr, &state);
        // ASCII and malformed input say nothing about the page, so they count against no
        // candidate. A decoder failure ends the loop, and the choice rests on what was read so
        // far.
        if (!ok || c == kCSMalformed || c < 0x80) continue;
        for (size_t i = 0; i < cands.size(); ++i) {
            uint32_t out;
            if (!cands[i]->Map(c, &out)) ++misses[i];
        }
    }
    size_t best = 0;
    for (size_t i = 1; i < cands.size(); ++i) {
        uint16_t lp = cands[i]->codePage, bp = cands[best]->codePage;
        bool take = false;
        // Fewer misses win outright. The preferred page, once best, is not displaced by a tie,
        // whatever comes later in the list.
        if (misses[i] < misses[best]) take = true;
        else if (misses[i] == misses[best] && bp != PreferredSingleByteCP) {
            // The native page is UTF-8, which has no table of its own: among pages that hold
            // the text equally well the preferred single-byte page wins, then a single-byte
            // page over a double-byte one (Cyrillic text goes out as 1251, not as GBK), then
            // the page of the more common family.
            bool lm = IsMultiByteCP(lp), bm = IsMultiByteCP(bp);
            if (lp == PreferredSingleByteCP) take = true;
            else if (lm != bm) take = !lm;
            else if (Rank(lp) < Rank(bp) || lp == 10000 || lp == 1252) take = true;
        }
        if (take) best = i;
    }
    *dstCP = cands[best]->codePage;
    return true;
}
