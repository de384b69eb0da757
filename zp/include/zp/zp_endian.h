// Integers at any address of a byte buffer: in host order (records kept as the peer's own memory
// image, such as MGP requests on the client side), big-endian (resource files, AppleDouble headers,
// property streams, the MGP wire) and little-endian. Loads and stores go through memcpy, so the
// address need not be aligned.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// ---- Host order ----
inline uint16_t ZPLoad16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t ZPLoad32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t ZPLoad64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void ZPStore16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void ZPStore32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void ZPStore64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }

// ---- Big-endian ----
inline constexpr bool kZPHostLittle = std::endian::native == std::endian::little;

inline uint16_t ZPGetBE16(const uint8_t* p) { return kZPHostLittle ? __builtin_bswap16(ZPLoad16(p)) : ZPLoad16(p); }
inline uint32_t ZPGetBE32(const uint8_t* p) { return kZPHostLittle ? __builtin_bswap32(ZPLoad32(p)) : ZPLoad32(p); }
inline uint64_t ZPGetBE64(const uint8_t* p) { return kZPHostLittle ? __builtin_bswap64(ZPLoad64(p)) : ZPLoad64(p); }
inline void ZPPutBE16(uint8_t* p, uint16_t v) { ZPStore16(p, kZPHostLittle ? __builtin_bswap16(v) : v); }
inline void ZPPutBE32(uint8_t* p, uint32_t v) { ZPStore32(p, kZPHostLittle ? __builtin_bswap32(v) : v); }
inline void ZPPutBE64(uint8_t* p, uint64_t v) { ZPStore64(p, kZPHostLittle ? __builtin_bswap64(v) : v); }

// ---- Little-endian ----
inline uint16_t ZPGetLE16(const uint8_t* p) { return kZPHostLittle ? ZPLoad16(p) : __builtin_bswap16(ZPLoad16(p)); }
inline uint32_t ZPGetLE32(const uint8_t* p) { return kZPHostLittle ? ZPLoad32(p) : __builtin_bswap32(ZPLoad32(p)); }
inline void ZPPutLE16(uint8_t* p, uint16_t v) { ZPStore16(p, kZPHostLittle ? v : __builtin_bswap16(v)); }
inline void ZPPutLE32(uint8_t* p, uint32_t v) { ZPStore32(p, kZPHostLittle ? v : __builtin_bswap32(v)); }

// ---- In place: host order <-> big-endian (each its own inverse) ----
inline void ZPSwapBE16(void* p) {
    if constexpr (kZPHostLittle) ZPStore16(p, __builtin_bswap16(ZPLoad16(p)));
}
inline void ZPSwapBE32(void* p) {
    if constexpr (kZPHostLittle) ZPStore32(p, __builtin_bswap32(ZPLoad32(p)));
}
inline void ZPSwapBE64(void* p) {
    if constexpr (kZPHostLittle) ZPStore64(p, __builtin_bswap64(ZPLoad64(p)));
}
