// Code pages the runtime names itself, and the character-set services it uses without depending
// on the character-set layer: that layer builds on the runtime and registers its converter here
// when the program starts. Until it does (a program that does not link it), text is copied
// unchanged and resource texts count as 1252.
//
// Code pages are unsigned 16-bit numbers in the Windows numbering; text inside the program is
// UTF-8 (65001); 20000 stands for "the default charset" (no conversion).
#pragma once

#include <cstdint>

// Typed constants rather than enumerators, so that a page in a conditional with a uint16_t stays
// one type.
inline constexpr uint16_t kCPNone = 0;
inline constexpr uint16_t kCPUTF16LE = 1200;
inline constexpr uint16_t kCPUTF16BE = 1201;
inline constexpr uint16_t kCPWindowsLatin1 = 1252;
inline constexpr uint16_t kCPMacRoman = 10000;
inline constexpr uint16_t kCPUTF32LE = 12000;
inline constexpr uint16_t kCPUTF32BE = 12001;
inline constexpr uint16_t kCPDefault = 20000;  // the default charset: never converted by the cross-page paths
inline constexpr uint16_t kCPASCII = 20005;    // US-ASCII, 7 bits
inline constexpr uint16_t kCPUTF7 = 65000;
inline constexpr uint16_t kCPUTF8 = 65001;     // the native page

// What the character-set layer offers the runtime. Every member is required.
struct ZPCharsetServices {
    // Converts len bytes from fromCP to toCP into dst (capacity *dstLen; bytes written on return),
    // copying unchanged when nothing converts the pair. False when nothing could be written.
    bool (*convert)(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP);
    // Builds the translators once the resource chain is open.
    void (*init)();
    // Frees the translators at the end of the run.
    void (*release)();
    // The code page of the program's resource texts.
    uint16_t (*resourceCharset)();
};

// Registers the services (null removes them). The pointed-to record must outlive its use.
void ZPSetCharsetServices(const ZPCharsetServices* services);

// The runtime's entries to them.
bool ZPConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP);
void ZPInitCharsets();
void ZPReleaseCharsets();
uint16_t ZPResourceCharset();
