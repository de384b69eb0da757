// The MGP message codec: record <-> wire body for every class, in both forms.
//
// Order of work (it matters, because lengths are computed from fields still in host order):
//   send:    copy -> swap step (subtype fields stay host) -> length, packing, version layouts
//            -> adapt step (subtype fields and the fields that depend on them)
//   receive: adapt step -> swap step -> unpacking of packed strings and version layouts
#include "mgp/mgp_codec.h"

#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"
#include "src/mgp_rt.h"
#include "mgp/mgp_neighbours.h"

const tMGPBodySize MGPBodySize[kMGPClassCount] = {
    {0, 0},     {0, 0},     {0, 0},     {0, 0},     {40, 110},  {0, 14},    {0, 2},     {6, 268},
    {623, 623}, {412, 8},   {244, 8},   {20, 8},    {4, 4},     {114, 8},   {20, 8},    {24, 8},
    {24, 8},    {24, 8},    {2, 2},     {4, 235},   {233, 2},   {384, 14},  {16, 194},  {0, 2},
    {8, 8},     {8, 8},     {14, 8},    {384, 14},  {0, 2},     {68, 2},    {0, 225},   {0, 2},
    {0, 2},     {112, 2},   {10, 2},    {172, 2},   {172, 2},   {172, 2},   {0, 6},     {101, 101},
    {0, 2},     {48, 22},   {132, 194}, {132, 14},  {0, 2},     {0, 2},     {0, 2},     {0, 2},
    {0, 2},     {0, 2},     {289, 31},  {20, 22},   {56, 2},    {688, 652}, {0, 132},   {8, 2},
    {38, 2},    {6, 2},     {236, 2},   {0, 225},   {0, 268},   {36, 2},    {0, 268},   {0, 276},
    {44, 2},    {44, 4},    {36, 2},    {0, 132},   {236, 276}, {0, 276},
};

namespace {

// Host order <-> big-endian, in place, for the words at the listed offsets.
inline void S16s(uint8_t* r, std::initializer_list<int> offs) {
    for (int o : offs) ZPSwapBE16(r + o);
}
inline void S32s(uint8_t* r, std::initializer_list<int> offs) {
    for (int o : offs) ZPSwapBE32(r + o);
}

// Subtype groups.
bool In(int v, std::initializer_list<int> set) {
    for (int s : set)
        if (s == v) return true;
    return false;
}
// Class 9 request subtypes whose u32 6 and u16 10 the adapt step swaps.
bool Cls9Adapt(int st) { return In(st, {6, 12, 20, 32, 36, 41, 42, 44, 67, 70}); }
// Class 8 subtypes with a length word at 8 (bit 15 last block, bits 0-14 data length).
bool Cls8LengthWord(int st) {
    return st >= 1000 || In(st, {6, 12, 13, 20, 32, 35, 36, 41, 42, 44, 47, 67, 70});
}
// Class 8 subtypes whose u16 8 the adapt step swaps (the length words and the kind of 22).
bool Cls8AdaptWord(int st) { return st == 22 || Cls8LengthWord(st); }
// Subtype groups of the object-info replies (classes 7, 60, 62, 63, 68, 69).
bool InfoFull(int st) { return In(st, {0, 1, 2, 10, 19, 24}); }
bool InfoShort(int st) { return In(st, {3, 4, 5, 12, 16, 17, 22, 29, 31, 32}); }

// Subtype of class 8: u16 2; the codec reads it in host order. Subtypes are unsigned 16-bit.
int Sub16(const uint8_t* r, int off) { return ZPLoad16(r + off); }

constexpr int kOldPeer = 12099;  // peers at or below this version use 32-bit counters in places

// Class 66, the 36-byte layout.
void Swap66(uint8_t* r) {
    S16s(r, {0, 2, 12, 22});
    ZPSwapBE64(r + 4);
    ZPSwapBE64(r + 14);
    S32s(r, {28, 32});
}

// ---------------------------------------------------------------------------------------------
// Packed strings

struct Slot {
    int offset;
    int width;  // bytes of the slot, length byte included
};

// Packs the strings of the slots (read from src) one after another into out from 'at'; returns the
// position after the last one, or -1 when they would not fit the body.
int PackStrings(const uint8_t* src, uint8_t* out, int at, std::initializer_list<Slot> slots) {
    for (const Slot& s : slots) {
        int n = src[s.offset];
        if (at + 1 + n > kMGPMaxBody) return -1;
        std::memmove(out + at, src + s.offset, size_t(n) + 1);
        MGPTextHookOut(out + at);
        at += 1 + n;
    }
    return at;
}

// Unpacks strings packed from 'at' in the wire body into their slots of the record, bounded by the
// body length; a text longer than its slot is cut. Returns the end position, or -1 when a string
// runs past the body.
int UnpackStrings(const uint8_t* wire, uint8_t* rec, int at, int bodyLength, std::initializer_list<Slot> slots) {
    const uint8_t* end = wire + bodyLength;
    const uint8_t* p = wire + at;
    // Read every string first: the slots may overlap the packed area.
    uint8_t tmp[kMGPMaxBody];
    int count = 0;
    const uint8_t* starts[8];
    for (const Slot& s : slots) {
        (void)s;
        if (p >= end || p + 1 + *p > end) return -1;
        starts[count++] = p;
        p += 1 + *p;
    }
    int i = 0;
    for (const Slot& s : slots) {
        MGPUnpackPStringBounded(tmp, size_t(s.width), starts[i++], end);
        std::memcpy(rec + s.offset, tmp, size_t(tmp[0]) + 1);
    }
    return int(p - wire);
}

// A fixed-place string of the wire body must lie inside the body.
bool StringInside(const uint8_t* wire, int off, int bodyLength) {
    return off < bodyLength && off + 1 + wire[off] <= bodyLength;
}

// ---------------------------------------------------------------------------------------------
// Swap steps

void SwapRequest(uint8_t* r, int cls) {
    switch (cls) {
        case 4: S16s(r, {32, 36, 38}); break;
        case 7: case 57: case 63: S16s(r, {0, 2, 4}); break;
        case 9: {
            int st = ZPLoad16(r + 2);
            S16s(r, {0, 4});
            if (st == 1 || st == 2) {
                ZPSwapBE32(r + 8);
                S16s(r, {14, 16, 18, 20});
            } else if (st == 3) {
                ZPSwapBE16(r + 44);
            } else if (In(st, {15, 16, 48, 72})) {
                ZPSwapBE16(r + 6);
            } else if (st == 17) {
                S16s(r, {6, 8, 10, 12});
            } else if (st == 18) {
                S16s(r, {8, 10});
                ZPSwapBE32(r + 12);
            } else if (st == 29) {
                ZPSwapBE32(r + 6);
            }
            break;
        }
        case 10: S16s(r, {0, 4}); break;
        case 11: {
            int st = ZPLoad16(r + 2);
            ZPSwapBE16(r);
            ZPSwapBE32(r + 14);
            ZPSwapBE16(r + 18);
            if (st == 1 || st == 7 || st >= 1000) {
                ZPSwapBE16(r + 4);
            } else if (In(st, {6, 12, 36, 70})) {
                ZPSwapBE32(r + 4);
                ZPSwapBE16(r + 8);
                ZPSwapBE32(r + 10);
            }
            break;
        }
        case 12: case 18: ZPSwapBE16(r); break;
        case 13: S16s(r, {26, 28, 30, 32, 34, 36, 38, 42, 44, 46, 48}); break;
        case 15: case 16: case 17:
            for (int o = 0; o <= 22; o += 2) ZPSwapBE16(r + o);
            break;
        case 19: case 29: S16s(r, {0, 2}); break;
        case 20:
            S16s(r, {0, 2});
            S32s(r, {4, 8, 12});
            break;
        case 21: case 27:
            S16s(r, {0, 2, 4});
            MGPSwapBlock58(r + 6);
            S16s(r, {64, 66, 68});
            break;
        case 22:
            S16s(r, {0, 2, 6});
            ZPSwapBE64(r + 8);
            break;
        case 24: case 25: case 55: S16s(r, {0, 2, 4, 6}); break;
        case 26:
            S16s(r, {0, 2, 4});
            S32s(r, {6, 10});
            break;
        case 30: case 59: S16s(r, {0, 2, 4}); break;
        case 34: S16s(r, {0, 2, 4, 6, 8}); break;
        case 51:
            S16s(r, {10, 12, 18});
            ZPSwapBE32(r + 14);
            break;
        case 52:
            S16s(r, {42, 44, 48, 50});
            ZPSwapBE32(r + 52);
            break;
        case 53: {
            int st = ZPLoad16(r);
            if (st == 0) {
                ZPSwapBE32(r + 2);
            } else if (st == 5) {
                S16s(r, {2, 4});
            } else if (st == 13) {
                ZPSwapBE16(r + 2);
                ZPSwapBE32(r + 4);
            } else if (st == 14) {
                S16s(r, {2, 4, 6});
                int count = ZPLoad16(r + 8);  // host order here (the adapt step swaps it)
                for (int i = 0; i < count && 10 + 10 * i + 10 <= kMGPMaxBody; ++i) {
                    ZPSwapBE16(r + (10 + 10 * i));
                    ZPSwapBE64(r + (12 + 10 * i));
                }
            } else if (st == 15) {
                S32s(r, {66, 70, 74, 78});
            }
            break;
        }
        case 56: ZPSwapBE16(r + 34); break;
        case 58: {
            int st = ZPLoad16(r + 2);
            ZPSwapBE16(r);
            if (st == 8 || st == 9) ZPSwapBE32(r + 4);
            else if (st == 11) ZPSwapBE16(r + 4);
            break;
        }
        case 61: case 68: ZPSwapBE16(r + 2); break;
        case 64: case 65:
            S16s(r, {2, 4});
            if (r[0] == 21) ZPSwapBE32(r + 8);
            break;
        case 66: Swap66(r); break;
        default: break;
    }
}

void AdaptRequest(uint8_t* r, int cls, bool receiving, uint32_t peer) {
    // Subtype fields first (receiving turns them into host order for what follows).
    int st = 0;
    switch (cls) {
        case 9: case 10: case 11: case 58: ZPSwapBE16(r + 2); st = ZPLoad16(r + 2); break;
        case 53: case 68: ZPSwapBE16(r); st = ZPLoad16(r); break;
        case 4: ZPSwapBE16(r + 30); break;
        case 50: ZPSwapBE16(r + 29); break;
        default: break;
    }
    if (!receiving) {
        // The subtype was swapped to wire order above; the rest depends on its host value.
        if (cls == 9 || cls == 10 || cls == 11 || cls == 58) st = ZPGetBE16(r + 2);
        if (cls == 53 || cls == 68) st = ZPGetBE16(r);
    }
    switch (cls) {
        case 9:
            if (Cls9Adapt(st)) {
                ZPSwapBE32(r + 6);
                ZPSwapBE16(r + 10);
            } else if (st >= 1000) {
                S16s(r, {6, 8});
            }
            break;
        case 10:
            if (st == 12 || st == 13) ZPSwapBE16(r + 6);
            else if (st == 21) ZPSwapBE32(r + 8);
            else {
                ZPSwapBE32(r + 6);
                ZPSwapBE16(r + 10);
            }
            break;
        case 53:
            if (st == 14) ZPSwapBE16(r + 8);
            break;
        default: break;
    }
    if (receiving && cls == 22 && peer < 12100) {
        // Older peers send the 64-bit value at 8 as its low 32 bits; widen it as the reply form does.
        uint32_t lo = ZPGetBE32(r + 8);
        ZPPutBE32(r + 8, 0);
        ZPPutBE32(r + 12, lo);
    }
    if (receiving && (cls == 21 || cls == 27) && peer < 12100) {
        // Older peers: the counters of the shared block are 32 bits wide at 48 and 52.
        if (r[16] > 23) r[16] = 23;
        uint8_t lo1[4], lo2[4];
        std::memcpy(lo1, r + 48, 4);
        std::memcpy(lo2, r + 52, 4);
        std::memset(r + 40, 0, 16);
        std::memcpy(r + 44, lo1, 4);
        std::memcpy(r + 52, lo2, 4);
    }
}

void SwapReply(uint8_t* r, int cls);

// Class 8 (object data), both forms; the subtype and length word are in host order.
void SwapObjectData(uint8_t* r) {
    int st = Sub16(r, 2);
    S16s(r, {0, 4});
    if (st == 1 || st == 7) {
        ZPSwapBE32(r + 10);
        S16s(r, {16, 18, 20, 22});
        if (st == 7) S32s(r, {64, 68});
    } else if (st == 3) {
        ZPSwapBE32(r + 8);
        S16s(r, {12, 14});
    } else if (In(st, {4, 5, 14, 34}) || (st >= 55 && st <= 66)) {
        ZPSwapBE16(r + 8);
    } else if (st == 11) {
        ZPSwapBE32(r + 10);
    } else if (In(st, {19, 29, 30})) {
        S32s(r, {34, 38});
    } else if (st == 21) {
        ZPSwapBE32(r + 10);
    } else if (st == 22) {
        int kind = ZPLoad16(r + 8);  // host order here (the adapt step swaps it)
        ZPSwapBE16(r + 10);
        if (kind == 8 || kind == 9) ZPSwapBE32(r + 12);
        else if (kind == 11) ZPSwapBE16(r + 12);
    } else if (st == 25) {
        ZPSwapBE32(r + 96);
    } else if (st == 26) {
        ZPSwapBE16(r + 10);
        // u16 14 travels little-endian.
        uint16_t sel = uint16_t(r[14] | (r[15] << 8));
        if (sel >= 256)
            for (int o = 112; o <= 184; o += 8) ZPSwapBE64(r + o);
    } else if (st == 27) {
        MGPSwapBlock86(r + 8);
    } else if (st == 33) {
        ZPSwapBE32(r + 10);
    } else if (st == 43) {
        MGPSwapBlock86(r + 8);
        MGPSwapBlock58(r + 94);
    } else if (st == 45 || st == 8139) {
        if (st == 45) ZPSwapBE16(r + 8);
        ZPSwapBE32(r + 10);
    }
}

void SwapReply(uint8_t* r, int cls) {
    switch (cls) {
        case 4:
            S16s(r, {0, 2, 4});
            S32s(r, {6, 10, 14});
            S16s(r, {18, 20, 22, 32});
            S32s(r, {34, 42});
            break;
        case 5:
            ZPSwapBE16(r);
            S32s(r, {2, 6, 10});
            break;
        case 7: case 60: case 62: {
            int st = r[2];
            S16s(r, {0, 4, 6, 34});
            ZPSwapBE32(r + 30);
            if (InfoFull(st)) {
                S16s(r, {8, 10, 12, 14, 16, 18, 24});
                ZPSwapBE64(r + 36);
                ZPSwapBE64(r + 44);
                ZPSwapBE64(r + 52);
                S32s(r, {60, 64, 68, 72});
            } else if (InfoShort(st)) {
                S16s(r, {8, 10, 16, 18, 20, 22, 24});
                ZPSwapBE32(r + 12);
            } else if (st == 11) {
                S16s(r, {10, 12, 18});
                ZPSwapBE32(r + 14);
            } else if (st == 13) {
                ZPSwapBE16(r + 8);
            }
            break;
        }
        case 8: SwapObjectData(r); break;
        case 9: case 10: case 11: case 13: case 15: case 16: case 17: case 24: case 25: case 26:
            S16s(r, {0, 2, 4, 6});
            break;
        case 12: S16s(r, {0, 2}); break;
        case 19:
            S16s(r, {0, 2, 4});
            S32s(r, {6, 10, 14});
            break;
        case 21: case 27: S16s(r, {0, 2, 4}); break;
        case 22:
            S16s(r, {0, 2});
            MGPSwapBlock58(r + 8);
            break;
        case 30: case 59:
            S16s(r, {0, 2});
            if (ZPLoad16(r + 6) & 0x80) ZPSwapBE32(r + 16);
            break;
        case 38: S16s(r, {0, 4}); break;
        case 39: break;
        case 41:
            S16s(r, {0, 2});
            S32s(r, {6, 10, 14, 18});
            break;
        case 51:
            S16s(r, {0, 10, 12, 14, 20});
            ZPSwapBE32(r + 16);
            break;
        case 53: {
            int st = ZPLoad16(r + 2);
            ZPSwapBE16(r);
            if (st == 13) {
                ZPSwapBE16(r + 4);
                ZPSwapBE32(r + 6);
            } else if (st == 14) {
                S16s(r, {4, 6, 8});
                int count = ZPLoad16(r + 10);  // host order here (the adapt step swaps it)
                for (int i = 0; i < count && 12 + 10 * i + 10 <= kMGPMaxBody; ++i) {
                    ZPSwapBE16(r + (12 + 10 * i));
                    ZPSwapBE64(r + (14 + 10 * i));
                }
            }
            break;
        }
        case 54:
            S16s(r, {0, 2, 36, 38, 40, 42, 98});
            ZPSwapBE32(r + 30);
            break;
        case 63: case 68: case 69: {
            int st = r[10];
            S16s(r, {0, 2, 4, 8, 12, 14, 42});
            ZPSwapBE32(r + 38);
            if (InfoFull(st)) {
                S16s(r, {16, 18, 20, 22, 24, 26, 32});
                ZPSwapBE64(r + 44);
                ZPSwapBE64(r + 52);
                ZPSwapBE64(r + 60);
                S32s(r, {68, 72, 76, 80});
            } else if (InfoShort(st)) {
                S16s(r, {16, 18, 24, 26, 28, 30, 32});
                ZPSwapBE32(r + 20);
            } else if (st == 11) {
                S16s(r, {18, 20});
                ZPSwapBE32(r + 22);
            } else if (st == 13) {
                ZPSwapBE16(r + 16);
            }
            break;
        }
        default: ZPSwapBE16(r); break;
    }
}

void AdaptReply(uint8_t* r, int cls, bool receiving, uint32_t peer) {
    switch (cls) {
        case 8: {
            ZPSwapBE16(r + 2);
            int st = receiving ? ZPLoad16(r + 2) : ZPGetBE16(r + 2);
            if (Cls8AdaptWord(st)) ZPSwapBE16(r + 8);
            if (st == 43 && peer <= uint32_t(kOldPeer)) {
                if (receiving) {
                    // 32-bit counters at 136 and 140 (big-endian) widen into the 64-bit fields at 128, 136.
                    uint32_t a = ZPGetBE32(r + 136), b = ZPGetBE32(r + 140);
                    ZPPutBE32(r + 128, 0);
                    ZPPutBE32(r + 132, a);
                    ZPPutBE32(r + 136, 0);
                    ZPPutBE32(r + 140, b);
                    if (r[94 + 10] > 23) r[94 + 10] = 23;
                }
            }
            break;
        }
        case 21: case 27:
            if (peer >= 12100) {
                ZPSwapBE64(r + 6);
            } else if (receiving) {
                // Older peers send a 32-bit value; it is sign-extended into the 64-bit field (host order,
                // the swap step does not touch offset 6).
                int32_t v = int32_t(ZPGetBE32(r + 6));
                ZPStore64(r + 6, uint64_t(int64_t(v)));
            } else {
                // The low 32 bits as u32 at 6, big-endian.
                uint32_t lo = uint32_t(ZPLoad64(r + 6));
                ZPPutBE32(r + 6, lo);
            }
            break;
        case 22:
            if (peer <= uint32_t(kOldPeer) && receiving) {
                uint32_t a = ZPGetBE32(r + 50), b = ZPGetBE32(r + 54);
                ZPPutBE32(r + 42, 0);
                ZPPutBE32(r + 46, a);
                ZPPutBE32(r + 50, 0);
                ZPPutBE32(r + 54, b);
                if (r[8 + 10] > 23) r[8 + 10] = 23;
            }
            break;
        case 30: case 59:
            if (ZPLoad16(r + 6) & 0x80) ZPSwapBE16(r + 20);
            break;
        case 53: {
            ZPSwapBE16(r + 2);
            int st = receiving ? ZPLoad16(r + 2) : ZPGetBE16(r + 2);
            if (st == 14) ZPSwapBE16(r + 10);
            break;
        }
        default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Lengths

// Class 8 length by the object-data table; r holds host-order subtype and length word.
int ObjectDataLength(uint8_t* r, const uint8_t* src, uint8_t* out, uint32_t peer, bool* packFailed) {
    int st = Sub16(r, 2);
    if (st == 8139) return 14;
    if (Cls8LengthWord(st)) {
        int len = (ZPLoad16(r + 8) & 0x7FFF) + 10;
        if (st < 1000 && peer < 2400) {
            uint16_t w = ZPLoad16(r + 8);
            r[8] = uint8_t(w & 0xFF);
            r[9] = (w & 0x8000) ? 1 : 0;
        }
        return len;
    }
    switch (st) {
        case 1: {
            int end = PackStrings(src, out, 24, {{24, 24}, {48, 256}});
            if (end < 0) *packFailed = true;
            return 26 + src[24] + src[48];
        }
        case 7: return 200;
        case 9: case 23: return 9 + r[8];
        case 10: return 21 + r[11];
        case 11: {
            int end = PackStrings(src, out, 14, {{14, 29}, {43, 21}, {64, 22}, {86, 256}});
            if (end < 0) *packFailed = true;
            return 18 + src[14] + src[43] + src[64] + src[86];
        }
        case 19: case 29: case 30: return 42;
        case 21: return 23 + r[14];
        case 22: {
            int kind = ZPLoad16(r + 8);
            if (kind == 0 || kind == 3 || kind == 13) return 13 + r[12];
            if (kind == 8 || kind == 9) return 16;
            if (kind == 11) return 14;
            return 12;
        }
        case 24: return 8;
        case 25: return 100;
        case 26: {
            uint16_t sel = uint16_t(r[14] | (r[15] << 8));
            if (sel >= 256) {
                int end = PackStrings(src, out, 16, {{16, 32}, {48, 64}});
                if (end < 0 || end + 80 > kMGPMaxBody) {
                    *packFailed = true;
                    return 98 + src[16] + src[48];
                }
                std::memmove(out + end, src + 112, 80);
                return 98 + src[16] + src[48];
            }
            int end = PackStrings(src, out, 18, {{18, 24}, {42, 16}, {58, 32}, {90, 26}, {116, 256}});
            if (end < 0) *packFailed = true;
            return 99 + src[18] + src[42] + src[58] + src[90] + src[116];
        }
        case 27: return 94;
        case 43: return 280;
        default: return 623;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public steps

void MGPSwapBlock58(uint8_t* b) {
    S32s(b, {0, 4});
    ZPSwapBE16(b + 8);
    ZPSwapBE64(b + 34);
    ZPSwapBE64(b + 42);
    S32s(b, {50, 54});
}

void MGPSwapBlock86(uint8_t* b) {
    ZPSwapBE32(b + 2);
    S16s(b, {8, 10, 12, 14});
    S32s(b, {70, 74, 78, 82});
}

void MGPSwapRequest(tMGPMsg* record, int cls) {
    if (cls == 8) {
        SwapObjectData(record->b);
        return;
    }
    SwapRequest(record->b, cls);
}

void MGPSwapReply(tMGPMsg* record, int cls) { SwapReply(record->b, cls); }

void MGPAdaptRequest(tMGPMsg* record, int cls, bool receiving, uint32_t peerVersion) {
    if (cls == 8) {
        AdaptReply(record->b, cls, receiving, 2500);
        return;
    }
    AdaptRequest(record->b, cls, receiving, peerVersion);
}

void MGPAdaptReply(tMGPMsg* record, int cls, bool receiving, uint32_t peerVersion) {
    AdaptReply(record->b, cls, receiving, peerVersion);
}

int GetFixedSize(int cls) {
    if (cls == 8) return 8;
    mgp_rt::ConsolePrintf("GetFixedSize error\n");
    return 0;
}

namespace {

ZPErr TooLarge(int cls, int length) {
    mgp_rt::ConsolePrintf("MGP: PACKET TOO LARGE [%d,%d]\n", cls, length);
    return kMGPErrNoFit;
}

}  // namespace

ZPErr MGPEncodeReply(int cls, const tMGPMsg* record, tMGPMsg* body, int givenLength, int* length,
                     uint32_t peerVersion) {
    *length = 0;
    if (cls < 0 || cls >= kMGPClassCount) return kMGPErrNotSupported;
    // Work on copies: the output may be the record itself.
    const tMGPMsg orig = *record;
    tMGPMsg work = orig;
    uint8_t* w = work.b;
    SwapReply(w, cls);
    if (cls == 7 || cls == 60 || cls == 62) {
        if (InfoFull(w[2])) std::memset(w + 76, 0, 268 - 76);
    } else if (cls == 63 || cls == 68 || cls == 69) {
        if (InfoFull(w[10])) std::memset(w + 84, 0, 276 - 84);
    }
    uint8_t* out = body->b;
    std::memcpy(out, w, kMGPMaxBody);

    bool packFailed = false;
    int len;
    switch (cls) {
        case 4: len = 47 + out[46]; break;
        case 8: len = ObjectDataLength(out, w, out, peerVersion, &packFailed); break;
        case 19: len = 35 + out[34]; break;
        case 21: case 27: len = peerVersion < 12100 ? 10 : 14; break;
        case 30: case 59:
            if (ZPLoad16(out + 6) & 0x80) len = 25 + int16_t(ZPLoad16(out + 20)) + out[24];
            else len = 10 + out[9];
            break;
        default: len = MGPBodySize[cls].reply; break;
    }
    if (givenLength >= 0) len = givenLength;
    if (packFailed || len > kMGPMaxBody || len < 0) return TooLarge(cls, len);
    // Fixed-place strings pass the outgoing hook.
    if (cls == 4) MGPTextHookOut(out + 46);
    if (cls == 19) MGPTextHookOut(out + 34);
    if (cls == 39) MGPTextHookOut(out);
    AdaptReply(out, cls, false, peerVersion);
    if (cls == 8 && Sub16(w, 2) == 43 && peerVersion <= uint32_t(kOldPeer)) {
        // 32-bit counters at 136 and 140; bytes 128-135 keep the record's bytes.
        uint64_t a = ZPLoad64(orig.b + 128), b = ZPLoad64(orig.b + 136);
        std::memcpy(out + 128, orig.b + 128, 8);
        ZPPutBE32(out + 136, uint32_t(a));
        ZPPutBE32(out + 140, uint32_t(b));
    }
    if (cls == 22 && peerVersion <= uint32_t(kOldPeer)) {
        uint64_t a = ZPLoad64(orig.b + 42), b = ZPLoad64(orig.b + 50);
        std::memcpy(out + 42, orig.b + 42, 8);
        ZPPutBE32(out + 50, uint32_t(a));
        ZPPutBE32(out + 54, uint32_t(b));
    }
    *length = len;
    return kZPNoErr;
}

// The body is the caller's record, swapped in place. Returns the caller's record as it was, for
// the fields an old peer takes in another layout: read where it is, unless the caller encodes into
// the record itself (then from a copy kept in *kept).
namespace {
const tMGPMsg* SwapIntoBody(int cls, const tMGPMsg* record, tMGPMsg* body, tMGPMsg* kept) {
    const tMGPMsg* orig = record;
    if (record == body) {
        *kept = *record;
        orig = kept;
    }
    if (body != record) std::memcpy(body->b, record->b, kMGPMaxBody);
    SwapRequest(body->b, cls);
    return orig;
}
}  // namespace

ZPErr MGPEncodeRequest(int cls, const tMGPMsg* record, tMGPMsg* body, int* length, uint32_t peerVersion) {
    *length = 0;
    if (cls < 0 || cls >= kMGPClassCount) return kMGPErrNotSupported;
    if (cls == 8) return MGPEncodeReply(8, record, body, -1, length, 2500);
    tMGPMsg kept;
    const tMGPMsg* orig = SwapIntoBody(cls, record, body, &kept);
    uint8_t* out = body->b;
    // A class that packs strings packs them from a copy of the swapped body.
    tMGPMsg work;
    auto swapped = [&] {
        std::memcpy(work.b, out, kMGPMaxBody);
        return work.b;
    };

    bool packFailed = false;
    int len;
    switch (cls) {
        case 4:
            ZPStore16(out + 30, 13);
            len = 40;
            MGPTextHookOut(out + 0);
            MGPTextHookOut(out + 16);
            break;
        case 9: {
            int st = ZPLoad16(out + 2);
            if (st == 1) {
                const uint8_t* w = swapped();
                int end = PackStrings(w, out, 22, {{22, 24}, {46, 256}});
                if (end < 0) packFailed = true;
                len = 24 + w[22] + w[46];
            } else if (st == 3) {
                len = 46;
            } else if (Cls9Adapt(st)) {
                len = ZPLoad16(out + 10) + 12;
            } else if (st == 8 || st == 9) {
                len = 7 + out[6];
                MGPTextHookOut(out + 6);
            } else if (In(st, {15, 16, 48, 72})) {
                len = 8;
            } else if (st == 17) {
                len = 16;
            } else if (st == 29) {
                len = 10;
            } else if (st >= 1000) {
                len = ZPLoad16(out + 8) + 10;
            } else {
                len = MGPBodySize[9].request;
            }
            break;
        }
        case 10: {
            int st = ZPLoad16(out + 2);
            if (In(st, {6, 32, 35, 36, 42, 70}) || st >= 1000) len = ZPLoad16(out + 10) + 12;
            else if (st == 12 || st == 13) len = (ZPLoad16(out + 6) & 0x7FFF) + 8;
            else len = MGPBodySize[10].request;
            break;
        }
        case 20: len = 32; break;
        case 21: case 27:
            len = 384;
            MGPTextHookOut(out + 16);
            MGPTextHookOut(out + 128);
            if (peerVersion <= uint32_t(kOldPeer)) {
                uint64_t a = ZPLoad64(orig->b + 40), b = ZPLoad64(orig->b + 48);
                std::memcpy(out + 40, orig->b + 40, 8);
                ZPPutBE32(out + 48, uint32_t(a));
                ZPPutBE32(out + 52, uint32_t(b));
            }
            break;
        case 22:
            len = 16;
            if (peerVersion <= uint32_t(kOldPeer)) {
                uint64_t a = ZPLoad64(orig->b + 8);
                ZPPutBE32(out + 8, uint32_t(a));
                std::memcpy(out + 12, orig->b + 12, 4);
            }
            break;
        case 30: case 59:
            len = 11 + out[10];
            MGPTextHookOut(out + 10);
            break;
        case 33:
            if (peerVersion > 10526) {
                len = 112;
            } else {
                std::memmove(out + 13, out + 28, 13);
                len = 26;
            }
            break;
        case 41: len = MGPBodySize[41].request; MGPTextHookOut(out + 6); break;
        case 50:
            ZPStore16(out + 29, 13);
            len = 289;
            break;
        case 53: {
            int st = ZPLoad16(out);
            if (st == 15) {
                const uint8_t* w = swapped();
                int end = PackStrings(w, out, 82, {{82, 150}, {232, 100}, {332, 100}, {432, 256}});
                if (end < 0) packFailed = true;
                len = 86 + w[82] + w[232] + w[332] + w[432];
            } else {
                len = 688;
            }
            break;
        }
        case 58: {
            int st = ZPLoad16(out + 2);
            if (st == 0 || st == 3 || st == 13) {
                len = 5 + out[4];
                MGPTextHookOut(out + 4);
            } else if (st == 8 || st == 9) {
                len = 8;
            } else if (st == 11) {
                len = 6;
            } else {
                len = 4;
            }
            break;
        }
        case 63: len = 15 + out[14]; break;
        case 66:
            if (peerVersion > uint32_t(kOldPeer)) {
                len = 36;
            } else {
                // The old 28-byte layout, built from the host-order record.
                const uint8_t* h = orig->b;
                uint8_t old[28];
                ZPPutBE16(old, ZPLoad16(h));
                ZPPutBE16(old + 2, ZPLoad16(h + 2));
                ZPPutBE32(old + 4, uint32_t(ZPLoad64(h + 4)));
                ZPPutBE16(old + 8, ZPLoad16(h + 12));
                ZPPutBE32(old + 10, uint32_t(ZPLoad64(h + 14)));
                ZPPutBE16(old + 14, ZPLoad16(h + 22));
                std::memcpy(old + 16, h + 24, 4);
                ZPPutBE32(old + 20, ZPLoad32(h + 28));
                ZPPutBE32(old + 24, ZPLoad32(h + 32));
                std::memcpy(out, old, 28);
                len = 28;
            }
            break;
        case 68: len = ZPLoad16(out) + 4; break;
        case 13: len = MGPBodySize[13].request; MGPTextHookOut(out + 2); MGPTextHookOut(out + 50); break;
        default: len = MGPBodySize[cls].request; break;
    }
    if (packFailed || len > kMGPMaxBody) return TooLarge(cls, len);
    AdaptRequest(out, cls, false, peerVersion);
    *length = len;
    return kZPNoErr;
}

namespace {

// Record bytes beyond the received body read as zeros, never as stale data.
void ClearTail(tMGPMsg* record, int bodyLength) {
    if (bodyLength < kMGPMaxBody) std::memset(record->b + bodyLength, 0, size_t(kMGPMaxBody - bodyLength));
}

}  // namespace

ZPErr MGPDecodeReply(int cls, const tMGPMsg* wire, tMGPMsg* record, int bodyLength, uint32_t peerVersion) {
    if (cls < 0 || cls >= kMGPClassCount) return kMGPErrNotSupported;
    if (bodyLength < 0 || bodyLength > kMGPMaxBody) return kMGPErrNoFit;
    tMGPMsg wireCopy;
    if (wire == record) {  // packed strings are read from an untouched copy
        wireCopy = *wire;
        wire = &wireCopy;
    }
    ClearTail(record, bodyLength);
    uint8_t* r = record->b;
    const uint8_t* wb = wire->b;
    AdaptReply(r, cls, true, peerVersion);
    if (cls == 8) {
        int st = Sub16(r, 2);
        if (Cls8LengthWord(st)) {
            if (peerVersion <= 2440) {
                // Very old peers send the length word as two bytes: low byte of the length, last-block flag.
                uint16_t w = uint16_t(r[8] | (r[9] ? 0x8000 : 0));
                ZPStore16(r + 8, w);
            }
            if ((ZPLoad16(r + 8) & 0x7FFF) + 10 > bodyLength && st != 8139) return kMGPErrNoFit;
        }
        switch (st) {
            case 1:
                if (UnpackStrings(wb, r, 24, bodyLength, {{24, 24}, {48, 256}}) < 0) return kMGPErrNoFit;
                break;
            case 9: case 23:
                if (!StringInside(wb, 8, bodyLength)) return kMGPErrNoFit;
                MGPTextHookIn(r + 8);
                break;
            case 10:
                if (!StringInside(wb, 11, bodyLength)) return kMGPErrNoFit;
                MGPTextHookIn(r + 11);
                break;
            case 11:
                if (UnpackStrings(wb, r, 14, bodyLength, {{14, 29}, {43, 21}, {64, 22}, {86, 256}}) < 0)
                    return kMGPErrNoFit;
                break;
            case 26: {
                if (peerVersion >= 10178 && wb[15] != 0) {
                    int end = UnpackStrings(wb, r, 16, bodyLength, {{16, 32}, {48, 64}});
                    if (end < 0 || end + 80 > bodyLength) return kMGPErrNoFit;
                    std::memcpy(r + 112, wb + end, 80);
                } else if (peerVersion > 10499) {
                    if (UnpackStrings(wb, r, 18, bodyLength, {{18, 24}, {42, 16}, {58, 32}, {90, 26}, {116, 256}}) < 0)
                        return kMGPErrNoFit;
                } else {
                    if (UnpackStrings(wb, r, 18, bodyLength, {{18, 24}, {42, 16}, {58, 32}, {90, 26}}) < 0)
                        return kMGPErrNoFit;
                }
                break;
            }
            default: break;
        }
    } else if (cls == 53) {
        int st = ZPLoad16(r + 2);
        if (st == 14 && 12 + 10 * int(ZPLoad16(r + 10)) > bodyLength) return kMGPErrNoFit;
    } else if (cls == 4) {
        MGPTextHookIn(r + 46);
    } else if (cls == 19) {
        MGPTextHookIn(r + 34);
    } else if (cls == 39) {
        MGPTextHookIn(r);
    }
    SwapReply(r, cls);
    return kZPNoErr;
}

ZPErr MGPDecodeRequest(int cls, const tMGPMsg* wire, tMGPMsg* record, int bodyLength, uint32_t peerVersion) {
    if (cls < 0 || cls >= kMGPClassCount) return kMGPErrNotSupported;
    if (bodyLength < 0 || bodyLength > kMGPMaxBody) return kMGPErrNoFit;
    if (cls == 51 && bodyLength == 22) return kZPNoErr;  // the session decodes the handshake itself
    if (cls == 8) return MGPDecodeReply(8, wire, record, bodyLength, 2500);
    tMGPMsg wireCopy;
    if (wire == record) {
        wireCopy = *wire;
        wire = &wireCopy;
    }
    ClearTail(record, bodyLength);
    uint8_t* r = record->b;
    const uint8_t* wb = wire->b;
    AdaptRequest(r, cls, true, peerVersion);
    if (cls == 53 && ZPLoad16(r) == 14 && 10 + 10 * int(ZPLoad16(r + 8)) > bodyLength) return kMGPErrNoFit;
    SwapRequest(r, cls);
    switch (cls) {
        case 9:
            if (ZPLoad16(r + 2) == 1 && UnpackStrings(wb, r, 22, bodyLength, {{22, 24}, {46, 256}}) < 0)
                return kMGPErrNoFit;
            break;
        case 24: case 25:
            if (peerVersion < 10010) ZPStore16(r + 6, 0);
            break;
        case 33:
            if (peerVersion < 8500) std::memmove(r + 28, r + 13, 13);
            break;
        case 53:
            if (ZPLoad16(r) == 15 &&
                UnpackStrings(wb, r, 82, bodyLength, {{82, 150}, {232, 100}, {332, 100}, {432, 256}}) < 0)
                return kMGPErrNoFit;
            break;
        case 66:
            if (peerVersion <= uint32_t(kOldPeer)) {
                if (bodyLength < 28) return kMGPErrNoFit;
                // Widen the 28-byte layout into the 36-byte record, 32-bit values zero-extended.
                uint8_t old[28];
                std::memcpy(old, wb, 28);
                std::memset(r, 0, 36);
                ZPStore16(r, ZPGetBE16(old));
                ZPStore16(r + 2, ZPGetBE16(old + 2));
                ZPStore64(r + 4, ZPGetBE32(old + 4));
                ZPStore16(r + 12, ZPGetBE16(old + 8));
                ZPStore64(r + 14, ZPGetBE32(old + 10));
                ZPStore16(r + 22, ZPGetBE16(old + 14));
                std::memcpy(r + 24, old + 16, 4);
                ZPStore32(r + 28, ZPGetBE32(old + 20));
                ZPStore32(r + 32, ZPGetBE32(old + 24));
            }
            break;
        case 4:
            MGPTextHookIn(r + 0);
            MGPTextHookIn(r + 16);
            break;
        case 30: case 59: MGPTextHookIn(r + 10); break;
        case 41: MGPTextHookIn(r + 6); break;
        default: break;
    }
    return kZPNoErr;
}
