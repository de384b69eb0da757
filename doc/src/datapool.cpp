// The data pool of a styled-text document and the handle helpers of its tables.
#include "doc/datapool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "charset/charset.h"

namespace {

// Records lie back to back without padding, so a length word can start at an odd offset: after a
// first record of three bytes the next one begins at byte 7. Going through memcpy avoids an
// unaligned 32-bit access.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
// A length word read in native order, or in stored (big-endian) order.
int32_t LengthWord(const uint8_t* p, bool native) {
    const uint32_t v = Load32(p);
    return int32_t(native ? v : Swap32(v));
}

// Locks a handle for one access and unlocks it when the scope ends.
class Locked {
public:
    // A null handle or a failed lock leaves get() null; callers check for that before touching the
    // bytes, and the destructor then skips the unlock.
    explicit Locked(ZPHandle h) : h_(h), p_(h ? static_cast<uint8_t*>(ZPLockHandle(h, &state_)) : nullptr) {}
    ~Locked() {
        if (p_) ZPUnlockHandle(h_, state_);
    }
    // A copy would unlock the same handle a second time with the same saved state.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    uint8_t* get() const { return p_; }

private:
    ZPHandle h_;
    // Must stay declared before p_. Members are initialised in declaration order, and the lock
    // call in the initialiser of p_ stores the saved state here; declared later, this zero would
    // overwrite it before the unlock.
    uint8_t state_ = 0;
    uint8_t* p_;
};

// Reads record id converted into a new handle cut to the bytes produced.
bool GetConverted(const tPoolView* view, int32_t id, ZPHandle* out, uint16_t from, uint16_t to) {
    const uint8_t* rec = PoolFind(id, view);
    if (!rec) return false;
    const uint32_t len = Load32(rec);
    ZPHandle h = ZPNewHandle64(len);
    if (!h) return false;
    if (!PoolConverts(from, to)) {
        if (len) {
            Locked l(h);
            if (!l.get()) {
                ZPDisposeHandle(h);
                return false;
            }
            std::memcpy(l.get(), rec + 4, len);
        }
        *out = h;
        return true;
    }
    // ConvertIntoHandle leaves the handle larger than its output, so the resize to n makes the
    // handle's size equal the text length. PoolGetBlock, PoolGetString and ConvertPoolText read
    // the length from that size.
    const int64_t n = ConvertIntoHandle(rec + 4, len, from, to, h, 0);
    if (n < 0 || ZPSetHandleSize64(h, uint64_t(n)) != 0) {
        ZPDisposeHandle(h);
        return false;
    }
    *out = h;
    return true;
}

}  // namespace

// ---- handle helpers ----

bool HandleWriteAt(ZPHandle h, uint64_t offset, const void* bytes, uint64_t length) {
    if (length == 0) return true;
    if (!h || !bytes) return false;
    const uint64_t size = ZPGetHandleSize64(h);
    // An offset equal to the size appends; a larger one is refused, as it would leave a gap of
    // unset bytes.
    if (offset > size) return false;
    if (offset + length > size && ZPSetHandleSize64(h, offset + length) != 0) return false;
    Locked l(h);
    if (!l.get()) return false;
    std::memcpy(l.get() + offset, bytes, length);
    return true;
}

// Here used is the filled part of a handle that may have spare room behind it. With used 10,
// offset 4 and length 3, bytes 4 to 9 move to 7 to 12 and the new bytes fill 4 to 6. The caller
// has to add length to its own fill count, because the handle's size does not show it.
bool HandleInsertAt(ZPHandle h, uint64_t used, uint64_t offset, const void* bytes, uint64_t length) {
    if (!h || !bytes) return false;
    const uint64_t size = ZPGetHandleSize64(h);
    if (offset > used || offset > size || used > size) return false;
    if (length == 0) return true;
    if (used + length > size && ZPSetHandleSize64(h, used + length) != 0) return false;
    Locked l(h);
    if (!l.get()) return false;
    std::memmove(l.get() + offset + length, l.get() + offset, used - offset);
    std::memcpy(l.get() + offset, bytes, length);
    return true;
}

// Unlike HandleInsertAt, this works on the whole size of the handle, so spare room at the end is
// moved and kept as if it were data.
bool HandleDeleteAt(ZPHandle h, uint64_t offset, uint64_t length) {
    if (!h) return false;
    const uint64_t size = ZPGetHandleSize64(h);
    if (offset > size || length > size - offset) return false;
    if (length == 0) return true;
    {
        // The inner scope ends the lock before the handle is resized below.
        Locked l(h);
        if (!l.get()) return false;
        std::memmove(l.get() + offset, l.get() + offset + length, size - offset - length);
    }
    return ZPSetHandleSize64(h, size - length) == 0;
}

// Counts are in elements, not bytes. Growth adds a tenth so that a run of single appends does not
// resize at each step: 100 elements with 101 asked for gives 110, while 5 with 6 asked for gives
// exactly 6, since the tenth rounds away. The handle's size then no longer tells how much is
// filled, so the caller keeps that itself, as pool->size and pool->count do.
bool HandleReserve(ZPHandle h, int64_t count, uint32_t elementSize) {
    if (!h || count < 0 || elementSize == 0) return false;
    const uint64_t have = ZPGetHandleSize64(h) / elementSize;
    if (have >= uint64_t(count)) return true;
    uint64_t want = have * 11 / 10;
    if (want < uint64_t(count)) want = uint64_t(count);
    return ZPSetHandleSize64(h, want * elementSize) == 0;
}

// Returns 0 for equal and 1 for different, in the manner of memcmp. A null handle differs even
// from another null one, two empty handles are equal, and a failed lock counts as different.
int HandlesEqual(ZPHandle a, ZPHandle b) {
    if (!a || !b) return 1;
    const uint64_t n = ZPGetHandleSize64(a);
    if (n != ZPGetHandleSize64(b)) return 1;
    if (n == 0) return 0;
    Locked la(a), lb(b);
    if (!la.get() || !lb.get()) return 1;
    return std::memcmp(la.get(), lb.get(), n) == 0 ? 0 : 1;
}

// ---- conversion ----

bool PoolConverts(uint16_t from, uint16_t to) {
    if (from == kCPDefault || to == kCPDefault) return false;
    // A Unicode page converted to itself still counts as a conversion, because ConvertLoop can
    // normalise the text on the way. For other pages, equal values mean a plain copy.
    return from != to || IsUnicodeCP(from);
}

namespace {

// Characters that canonical composition leaves as they are and that combine with nothing around
// them (combining class 0, already composed): Latin up to the combining marks, Cyrillic without
// its combining marks, general punctuation, currency signs, CJK punctuation, kana without the
// combining sound marks, the unified ideographs, Hangul syllables and the half- and full-width
// forms. Everything else goes through the normaliser.
bool InertCode(uint32_t c) {
    if (c < 0x300) return true;
    if (c < 0x400) return false;
    if (c < 0x500) return c < 0x483 || c > 0x489;
    // U+2000 and U+2001 fall in this gap: canonical composition replaces them with U+2002 and
    // U+2003. The ohm sign U+2126, which becomes a Greek omega, is outside the later ranges for
    // the same reason.
    if (c < 0x2010) return false;
    if (c <= 0x2027) return true;
    if (c < 0x2030) return false;
    if (c <= 0x205E) return true;
    if (c >= 0x20A0 && c <= 0x20C0) return true;
    if (c < 0x3000) return false;
    if (c <= 0x3029) return true;
    if (c >= 0x3041 && c <= 0x3096) return true;
    if (c >= 0x309B && c <= 0x30FF) return true;
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
    if (c >= 0xAC00 && c <= 0xD7A3) return true;
    return c >= 0xFF01 && c <= 0xFFEE;
}

}  // namespace

// True promises that composition would change nothing, and ConvertLoop drops the normaliser on the
// strength of it. False merely costs the slower path, so doubtful input and pages other than the
// three handled here give false.
bool IsComposedText(const uint8_t* p, uint64_t len, uint16_t cp) {
    if (!p) return len == 0;
    if (cp == kCPUTF8) {
        uint64_t i = 0;
        // Eight ASCII bytes at a time.
        while (i < len) {
            if (len - i >= 8) {
                uint64_t w;
                std::memcpy(&w, p + i, 8);
                // The mask tests the top bit of all eight bytes at once and is the same in either
                // byte order.
                if ((w & 0x8080808080808080ull) == 0) {
                    i += 8;
                    continue;
                }
            }
            const uint8_t b = p[i];
            if (b < 0x80) {
                ++i;
                continue;
            }
            // The lead byte gives the first bits of c and the number n of bytes to follow. For E4
            // B8 AD, c starts as 4, becomes 0x138 and then 0x4E2D, an ideograph, and i moves on by
            // 3.
            uint32_t c;
            uint32_t n;
            if (b >= 0xC2 && b < 0xE0) c = b & 0x1Fu, n = 1;
            else if (b >= 0xE0 && b < 0xF0) c = b & 0x0Fu, n = 2;
            else return false;  // four-byte and malformed sequences: the converter decides
            if (len - i <= n) return false;
            for (uint32_t k = 1; k <= n; ++k) {
                if ((p[i + k] & 0xC0) != 0x80) return false;
                c = c << 6 | (p[i + k] & 0x3Fu);
            }
            // A three-byte form below 0x800 is overlong. Overlong two-byte forms were already
            // turned away by the lead byte, which starts at C2.
            if ((n == 2 && c < 0x800) || !InertCode(c)) return false;
            i += n + 1;
        }
        return true;
    }
    if (cp == kCPUTF16LE || cp == kCPUTF16BE) {
        if (len % 2) return false;
        const bool le = cp == kCPUTF16LE;
        for (uint64_t i = 0; i < len; i += 2) {
            // Surrogates are outside the inert ranges, so a character above U+FFFF gives false
            // without the pair being decoded. A byte-order mark, U+FEFF, does the same.
            const uint32_t c = le ? uint32_t(p[i] | p[i + 1] << 8) : uint32_t(p[i] << 8 | p[i + 1]);
            if (!InertCode(c)) return false;
        }
        return true;
    }
    return false;
}

namespace {

// The conversion loop: room(need) makes room for need bytes of output and returns where the
// output starts (valid until the next call), or null when memory runs out.
template <class Room>
int64_t ConvertLoop(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, uint8_t flags, int32_t norm,
                    Room room) {
    // Composition changes nothing in text that has nothing to compose: the normaliser, which
    // takes the whole text apart into code points first, is not needed then.
    if ((norm == kNormNFC || norm == kNormDefault) && IsComposedText(src, len, from)) norm = kNormNone;
    uint64_t pos = 0, produced = 0;
    while (pos < len) {
        const uint64_t remaining = len - pos;
        // Room for the rest at its own size and a half, and never less than the widest single
        // character a shifted form can take: a piece too small for one character would come back
        // unconverted and be stored cut.
        const uint64_t piece = remaining + remaining / 2 + 64;
        // The request is for the total so far plus this piece: with 40 bytes produced and 100
        // source bytes left it is 40 + 100 + 50 + 64 = 254. The block may move, so dst is worked
        // out anew on each pass.
        uint8_t* base = room(produced + piece);
        if (!base) return -1;
        uint8_t* dst = base + produced;
        // Passed by address, so the converter can change them. The source page is taken over after
        // the first piece, while the target stays as the caller asked.
        uint16_t s = from, d = to;
        uint64_t outLen = piece;
        // The flag for reading a byte-order mark goes with the first piece alone, since a mark has
        // that meaning only at the start of the text.
        const uint64_t took = CharsetConvert(src + pos, remaining, &s, dst, &outLen, &d, kLineEndNone,
                                             pos == 0 ? flags : uint8_t(flags & ~kCSFlagReadBOM), NormalizationForm(norm));
        if (pos == 0) from = s;  // a byte-order mark may have named the source's page
        if (took == 0 || took > remaining) {
            // Nothing converts here: the byte is kept as it is and the conversion goes on after it.
            *dst = src[pos];
            // Stepping over one byte keeps the loop finite; with pos unchanged the same call would
            // be repeated.
            ++pos;
            ++produced;
            continue;
        }
        pos += took;
        produced += outLen;
    }
    return int64_t(produced);
}

}  // namespace

// Writes from outOff on and returns the bytes produced, or -1. The handle is grown for the largest
// expected output and not cut back, so the caller either trims it, as GetConverted does, or tracks
// the end itself, as PoolAdd does. Since h may move while growing, src must not point into it.
int64_t ConvertIntoHandle(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, ZPHandle h, uint64_t outOff,
                          uint8_t flags, int32_t norm) {
    if (!h) return -1;
    uint8_t state = 0;
    uint8_t* locked = nullptr;
    auto room = [&](uint64_t need) -> uint8_t* {
        // The lock is given up before the resize and taken again after it, because the block may
        // then be at another address.
        if (locked) ZPUnlockHandle(h, state);
        locked = nullptr;
        if (!HandleReserve(h, int64_t(outOff + need), 1)) return nullptr;
        locked = static_cast<uint8_t*>(ZPLockHandle(h, &state));
        return locked ? locked + outOff : nullptr;
    };
    const int64_t n = ConvertLoop(src, len, from, to, flags, norm, room);
    if (locked) ZPUnlockHandle(h, state);
    return n;
}

bool ConvertAppend(const uint8_t* src, uint64_t len, uint16_t from, uint16_t to, std::vector<uint8_t>* out,
                   uint8_t flags, int32_t norm) {
    if (len == 0) return true;
    // The output goes to a scratch block that is not cleared first (a text of megabytes would
    // otherwise be zeroed once more than it is written), then to out.
    std::unique_ptr<uint8_t[]> buf;
    uint64_t cap = 0;
    auto room = [&](uint64_t need) -> uint8_t* {
        if (need > cap) {
            const uint64_t want = std::max<uint64_t>(need, cap + cap / 2);
            std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[want]);
            if (!bigger) return nullptr;
            // The lambda does not know how much of the block is filled, so it carries over the
            // full old capacity; ConvertLoop relies on finding its earlier output there.
            if (cap) std::memcpy(bigger.get(), buf.get(), cap);
            buf = std::move(bigger);
            cap = want;
        }
        return buf.get();
    };
    const int64_t n = ConvertLoop(src, len, from, to, flags, norm, room);
    if (n < 0) return false;
    try {
        // Nothing reaches out until the whole conversion has succeeded, so a failure leaves its
        // contents as they were.
        out->insert(out->end(), buf.get(), buf.get() + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- the pool ----

void PoolInit(tDataPool* pool) { *pool = tDataPool{}; }

// The zeroed handles make a second call do nothing and let PoolAdd start the pool afresh.
void PoolDispose(tDataPool* pool) {
    if (pool->data) ZPDisposeHandle(pool->data);
    if (pool->index) ZPDisposeHandle(pool->index);
    pool->data = pool->index = 0;
    pool->size = 0;
    pool->count = 0;
}

// Checks that both handles really cover size and count, which PoolFind then takes for granted. A
// pool without handles fails here, so lookups in an empty pool report no record. The view is a
// snapshot: records added while it is held do not show in its size or count.
bool PoolLock(tPoolView* view, tDataPool* pool) {
    if (!view || !pool || !pool->data || !pool->index || pool->count < 0) return false;
    if (ZPGetHandleSize64(pool->data) < pool->size || ZPGetHandleSize64(pool->index) < 4 * uint64_t(pool->count))
        return false;
    auto* d = static_cast<uint8_t*>(ZPLockHandle(pool->data));
    if (!d) return false;
    auto* i = static_cast<uint32_t*>(ZPLockHandle(pool->index));
    if (!i) {
        ZPUnlockHandle(pool->data);
        return false;
    }
    view->data = d;
    view->size = pool->size;
    view->count = pool->count;
    view->index = i;
    return true;
}

// Clearing the view turns a repeated unlock into a no-op.
void PoolUnlock(tPoolView* view, tDataPool* pool) {
    if (!view || !pool) return;
    if (view->data) ZPUnlockHandle(pool->data);
    if (view->index) ZPUnlockHandle(pool->index);
    *view = tPoolView{};
}

// Returns the address of the length word; the record's bytes start 4 further on. The bounds are
// tested by subtraction so that they cannot wrap: with size 20 and offset 12, a length of 4 still
// fits and 5 gives null.
uint8_t* PoolFind(int32_t id, const tPoolView* view) {
    if (!view || !view->data || id < 0 || id >= view->count) return nullptr;
    const uint64_t off = view->index[id];
    if (off > view->size || view->size - off < 4) return nullptr;
    const int32_t len = LengthWord(view->data + off, true);
    if (len < 0 || uint64_t(len) > view->size - off - 4) return nullptr;
    return view->data + off;
}

int32_t PoolRecordLength(int32_t id, const tPoolView* view) {
    const uint8_t* rec = PoolFind(id, view);
    return rec ? int32_t(Load32(rec)) : -1;
}

// Locks and unlocks around a single lookup. Code that already holds a view uses the other
// overload. Here -1 means either a missing record or a failed lock.
int32_t PoolRecordLength(int32_t id, tDataPool* pool) {
    tPoolView v;
    if (!PoolLock(&v, pool)) return -1;
    const int32_t n = PoolRecordLength(id, &v);
    PoolUnlock(&v, pool);
    return n;
}

// Appends one record, a native length word followed by the bytes, and puts its offset in the
// index; the new id is the old count. In an empty pool, records of 4 and 3 bytes get offsets 0 and
// 8, and size ends at 15. The bytes must not come from the pool's own data, which may move as it
// grows.
bool PoolAdd(const void* bytes, uint32_t length, tDataPool* pool, uint16_t from, uint16_t to) {
    if (!bytes || !pool || length > uint32_t(INT32_MAX)) return false;
    if (!pool->data) {
        pool->data = ZPNewHandle64(uint64_t(length) + 4);
        if (!pool->data) return false;
        pool->size = 0;
        pool->count = 0;
        // An index without data belongs to no records, so it is dropped before the pool starts
        // over.
        if (pool->index) ZPDisposeHandle(pool->index);
    }
    if (!pool->index) {
        pool->index = ZPNewHandle64(4);
        if (!pool->index) return false;
    }
    const uint64_t at = pool->size;
    if (at > uint64_t(UINT32_MAX) - 4 - length) return false;  // offsets are 32-bit
    if (!HandleReserve(pool->data, int64_t(at + 4 + length), 1)) return false;
    uint64_t produced = length;
    if (!PoolConverts(from, to)) {
        Locked l(pool->data);
        if (!l.get()) return false;
        std::memcpy(l.get() + at + 4, bytes, length);
    } else {
        // The text is converted straight into its final place behind the length word. That word is
        // written later, because the converted length is not known yet.
        const int64_t n = ConvertIntoHandle(static_cast<const uint8_t*>(bytes), length, from, to, pool->data, at + 4);
        if (n < 0 || uint64_t(n) > uint64_t(INT32_MAX) || at + 4 + uint64_t(n) > uint64_t(UINT32_MAX)) return false;
        produced = uint64_t(n);
    }
    if (!HandleReserve(pool->index, int64_t(pool->count) + 1, 4)) return false;
    {
        Locked d(pool->data), i(pool->index);
        if (!d.get() || !i.get()) return false;
        Store32(d.get() + at, uint32_t(produced));
        Store32(i.get() + 4 * uint64_t(pool->count), uint32_t(at));
    }
    // Size and count change last. A failure before this point leaves the existing records as they
    // were, and bytes already written beyond size are overwritten by the next add.
    pool->size = at + 4 + produced;
    ++pool->count;
    return true;
}

// On success the pool has its own copy and the caller's handle is disposed of; on failure the
// caller still owns it, as the cleanup in ConvertPoolText shows.
bool PoolAddHandle(ZPHandle* handle, tDataPool* pool, uint16_t from, uint16_t to) {
    if (!handle || !*handle) return false;
    const uint64_t n = ZPGetHandleSize64(*handle);
    if (n > uint64_t(INT32_MAX)) return false;
    bool ok;
    {
        Locked l(*handle);
        if (!l.get()) return false;
        ok = PoolAdd(l.get(), uint32_t(n), pool, from, to);
    }
    if (ok) ZPDisposeHandle(*handle);
    return ok;
}

// The variable behind handle must be zero or hold a real handle on entry, because an old one is
// disposed of first, even if the lookup then fails.
bool PoolGetHandle(int32_t id, ZPHandle* handle, tDataPool* pool, uint16_t from, uint16_t to) {
    if (!handle) return false;
    if (*handle) ZPDisposeHandle(*handle);
    tPoolView v;
    if (!PoolLock(&v, pool)) return false;
    const bool ok = GetConverted(&v, id, handle, from, to);
    PoolUnlock(&v, pool);
    return ok;
}

// Returns the length of a new block that the caller owns. An empty record gives 0 with a null
// block, and failure gives -1.
int64_t PoolGetBlock(int32_t id, uint8_t** block, tDataPool* pool, uint16_t from, uint16_t to) {
    if (!block) return -1;
    *block = nullptr;
    ZPHandle h = 0;
    if (!PoolGetHandle(id, &h, pool, from, to)) return -1;
    const uint64_t n = ZPGetHandleSize64(h);
    if (n == 0) {
        ZPDisposeHandle(h);
        return 0;
    }
    auto* b = static_cast<uint8_t*>(ZPNewPtr(n));
    if (b) {
        Locked l(h);
        if (l.get()) std::memcpy(b, l.get(), n);
        else ZPDisposePtrAndClear(b);
    }
    ZPDisposeHandle(h);
    if (!b) return -1;
    *block = b;
    return int64_t(n);
}

// The result counts the closing zero, and a record that already ends in one gets no second: the
// three bytes "abc" and the same text stored with its zero both return 4. An empty record gives a
// one-byte block and 1.
int64_t PoolGetString(int32_t id, char** block, tDataPool* pool, uint16_t from, uint16_t to) {
    if (!block) return -1;
    *block = nullptr;
    ZPHandle h = 0;
    if (!PoolGetHandle(id, &h, pool, from, to)) return -1;
    const uint64_t n = ZPGetHandleSize64(h);
    int64_t result = -1;
    {
        Locked l(h);
        const uint8_t* p = l.get();
        if (p || n == 0) {
            const bool terminated = n > 0 && p[n - 1] == 0;
            const uint64_t total = terminated ? n : n + 1;
            auto* b = static_cast<char*>(ZPNewPtr(total));
            if (b) {
                if (n) std::memcpy(b, p, n);
                b[total - 1] = 0;
                *block = b;
                result = int64_t(total);
            }
        }
    }
    ZPDisposeHandle(h);
    return result;
}

// Copies at most capacity bytes, adds no closing zero and returns the number copied. A result
// equal to capacity may therefore mean that the record was cut.
int64_t PoolCopyOut(int32_t id, void* buf, int64_t capacity, tDataPool* pool, uint16_t from, uint16_t to) {
    if (!buf || capacity < 0) return -1;
    tPoolView v;
    if (!PoolLock(&v, pool)) return -1;
    const uint8_t* rec = PoolFind(id, &v);
    int64_t result = -1;
    if (rec) {
        const uint32_t len = Load32(rec);
        if (!PoolConverts(from, to)) {
            result = len < uint64_t(capacity) ? int64_t(len) : capacity;
            std::memcpy(buf, rec + 4, size_t(result));
        } else {
            ZPHandle h = 0;
            if (GetConverted(&v, id, &h, from, to)) {
                const uint64_t n = ZPGetHandleSize64(h);
                result = n < uint64_t(capacity) ? int64_t(n) : capacity;
                Locked l(h);
                if (l.get()) std::memcpy(buf, l.get(), size_t(result));
                else result = -1;
            }
            if (h) ZPDisposeHandle(h);
        }
    }
    PoolUnlock(&v, pool);
    return result;
}

// Finds the count by walking the length words, in native order or as stored, and sets pool->count.
// The index is neither used nor rebuilt. A negative length returns -1 and leaves the old count.
int32_t PoolCountRecords(tDataPool* pool, int nativeOrder) {
    if (!pool || !pool->data || ZPGetHandleSize64(pool->data) < pool->size) return -1;
    Locked l(pool->data);
    if (!l.get()) return -1;
    const uint8_t* p = l.get();
    uint64_t off = 0;
    int64_t n = 0;
    while (off < pool->size) {
        ++n;
        if (pool->size - off < 4) break;  // a cut length word: counted, and PoolSwap refuses it
        const int32_t len = LengthWord(p + off, nativeOrder != 0);
        if (len < 0) return -1;
        off += 4 + uint64_t(len);
        if (n > INT32_MAX) return -1;
    }
    pool->count = int32_t(n);
    return pool->count;
}

// Reverses the length words in place and needs a correct pool->count, which PoolCountRecords can
// supply for stored data. Towards native order it also rebuilds the index from the offsets it
// passes; the other way it leaves the index alone. If the walk stops early, the words already
// passed stay reversed.
bool PoolSwap(tDataPool* pool, int toNative) {
    if (!pool || !pool->data || pool->count < 0) return false;
    if (toNative) {
        if (!pool->index) {
            pool->index = ZPNewHandle64(4 * uint64_t(pool->count));
            if (!pool->index) return false;
        } else if (ZPSetHandleSize64(pool->index, 4 * uint64_t(pool->count)) != 0) {
            return false;
        }
    }
    if (ZPGetHandleSize64(pool->data) < pool->size) return false;
    Locked d(pool->data);
    if (!d.get()) return false;
    Locked* ix = nullptr;
    uint8_t* index = nullptr;
    if (toNative && pool->count > 0) {
        // Held through a pointer because the index is locked in one direction only.
        ix = new (std::nothrow) Locked(pool->index);
        if (!ix || !ix->get()) {
            delete ix;
            return false;
        }
        index = ix->get();
    }
    uint8_t* p = d.get();
    uint64_t off = 0;
    int32_t seen = 0;
    bool ok = true;
    while (seen < pool->count && off < pool->size) {
        if (pool->size - off < 4) {
            ok = false;
            break;
        }
        // The length has to be taken from whichever form is native: after the swap when reading
        // stored data, before it when preparing data for storage.
        uint32_t w = Load32(p + off);
        uint32_t len;
        if (toNative) {
            w = Swap32(w);
            len = w;
            Store32(index + 4 * uint64_t(seen), uint32_t(off));
        } else {
            len = w;
            w = Swap32(w);
        }
        Store32(p + off, w);
        if (int32_t(len) < 0) {
            ok = false;
            break;
        }
        off += 4 + uint64_t(len);
        ++seen;
    }
    delete ix;
    // The walk must use up the records and the bytes together: two records of 4 and 3 bytes need a
    // size of exactly 15. A last record running past the end leaves off above size and fails here.
    return ok && seen == pool->count && off == pool->size;
}

// The target is reset without disposing of anything, so it must not own handles on entry. A
// half-made copy is released, leaving an empty pool.
bool PoolCopy(const tDataPool* from, tDataPool* to) {
    PoolInit(to);
    if (!from->data) return true;
    to->data = ZPHandToHand(from->data);
    if (from->index) to->index = ZPHandToHand(from->index);
    if (!to->data || (from->index && !to->index)) {
        PoolDispose(to);
        return false;
    }
    to->size = from->size;
    to->count = from->count;
    return true;
}

// A negative id stands for no text and equals only a null pointer. The comparison includes the
// closing zero, so "abc" matches a record of 4 bytes and not one stored without its terminator.
bool PoolStringEquals(int32_t id, const char* text, tDataPool* pool) {
    if (id < 0) return !text;
    if (!text) return false;
    return PoolDataEquals(id, text, uint32_t(std::strlen(text) + 1), pool);
}

bool PoolDataEquals(int32_t id, const void* bytes, uint32_t length, tDataPool* pool) {
    if (id < 0) return !bytes;
    if (!bytes) return false;
    tPoolView v;
    if (!PoolLock(&v, pool)) return false;
    const uint8_t* rec = PoolFind(id, &v);
    const bool eq = rec && Load32(rec) == length && std::memcmp(rec + 4, bytes, length) == 0;
    PoolUnlock(&v, pool);
    return eq;
}

// Returns the id under which the converted text is found, which may differ from the one passed in,
// so the caller must store the result. The same id comes back when nothing needs converting or the
// record is missing; -2 means failure.
int32_t ConvertPoolText(int32_t id, uint16_t from, uint16_t to, tDataPool* pool) {
    if (!PoolConverts(from, to)) return id;
    const int32_t len = PoolRecordLength(id, pool);
    if (len < 0) return id;
    ZPHandle h = 0;
    if (!PoolGetHandle(id, &h, pool, from, to)) return -2;
    const uint64_t n = ZPGetHandleSize64(h);
    // Text of unchanged length is overwritten in place, so other users of this id see the
    // converted bytes too.
    if (n == uint64_t(len)) {
        bool ok = false;
        tPoolView v;
        if (PoolLock(&v, pool)) {
            uint8_t* rec = PoolFind(id, &v);
            Locked l(h);
            if (rec && (l.get() || n == 0)) {
                if (n) std::memcpy(rec + 4, l.get(), n);
                ok = true;
            }
            PoolUnlock(&v, pool);
        }
        ZPDisposeHandle(h);
        return ok ? id : -2;
    }
    // A different length cannot fit between its neighbours, so the text becomes a new last record
    // and the old one stays in the pool under its id.
    if (!PoolAddHandle(&h, pool)) {
        ZPDisposeHandle(h);
        return -2;
    }
    return pool->count - 1;
}
