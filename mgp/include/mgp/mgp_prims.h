// Building blocks of MGP message bodies: put/take primitives at a moving position, the field records
// that requests carry (PackOOQ*), the named item header of object data, and 16-bit size fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/item_header.h"
#include "zp/zp_types.h"

// ---------------------------------------------------------------------------------------------
// Primitives. Each returns the position after what it handled; integers are in host order (the
// codec swaps them separately).
uint8_t* MGPPutShort(uint16_t value, uint8_t* pos);
uint8_t* MGPPutShort2(uint16_t value, uint8_t* pos);
const uint8_t* MGPGetShort(uint16_t* value, const uint8_t* pos);
const uint8_t* MGPGetShort2(uint16_t* value, const uint8_t* pos);
uint8_t* MGPPutLong(uint32_t value, uint8_t* pos);
uint8_t* MGPPutLong2(uint32_t value, uint8_t* pos);
const uint8_t* MGPGetLong(uint32_t* value, const uint8_t* pos);
const uint8_t* MGPGetLong2(uint32_t* value, const uint8_t* pos);
uint8_t* MGPPutBytes(const void* source, size_t n, uint8_t* pos);
const uint8_t* MGPGetBytes(void* dest, size_t n, const uint8_t* pos);

// Copies the length-prefixed string (length byte and text) to pos and runs the outgoing text
// hook on the copy.
uint8_t* MGPPackPString(const uint8_t* pstring, uint8_t* pos);
// Copies the string at pos into the slot and runs the incoming hook on the slot (MGPCopyPString:
// without the hook). The caller vouches for the slot (256 bytes) and the input.
const uint8_t* MGPUnpackPString(uint8_t* slot, const uint8_t* pos);
const uint8_t* MGPCopyPString(uint8_t* slot, const uint8_t* pos);

// Bounded forms for received data: the string must end at or before end (else null is returned
// and the slot is left alone); a text longer than slotSize - 1 is cut to fit the slot.
const uint8_t* MGPUnpackPStringBounded(uint8_t* slot, size_t slotSize, const uint8_t* pos, const uint8_t* end);

// ---------------------------------------------------------------------------------------------
// Field records of a request body, all big-endian: {u16 id, u16 length, u16 type, value}.
constexpr int kOOQLimit = 1052;  // a record that would end beyond this byte is not written
enum : uint16_t {
    kOOQText = 0,     // length-prefixed string
    kOOQShort = 7,    // 16-bit integer
    kOOQLong = 14,    // 32-bit integer
    kOOQBytes = 122,  // raw bytes
};

// Each appends one record at *offset and advances it; -1 (offset unchanged, nothing written) when
// the record would end beyond byte 1052.
int PackOOQShort(uint8_t* request, int* offset, uint16_t id, uint16_t value);
int PackOOQLong(uint8_t* request, int* offset, uint16_t id, uint32_t value);
// A NUL-terminated text of at most 255 characters (longer is refused with -1).
int PackOOQPString(uint8_t* request, int* offset, uint16_t id, const char* text);
int PackOOQCountedString(uint8_t* request, int* offset, uint16_t id, const uint8_t* pstring);
int PackOOQBytes(uint8_t* request, int* offset, uint16_t id, const void* data, size_t n);

// ---------------------------------------------------------------------------------------------
// Named item header of object data (tMGPItemHeader, data/item_header.h).

// Writes the header, the name and (long form, length above 0, data given) the data at pos and
// returns the end. Converts value2 and dataLength of the header record to big-endian in place, as
// callers that resend the record expect.
uint8_t* PackItemHeader(tMGPItemHeader* header, const uint8_t* name, const void* data, uint8_t* pos);

// Reads one item between pos and end. Copies at most n data bytes to dest (header->dataLength
// becomes the number copied; without dest it keeps the length as received); a name longer than
// 200 characters is cut to 200. Returns the position
// after the whole item (name plus the full data length), or null when the item runs past end.
const uint8_t* UnpackItemHeaderData(tMGPItemHeader* header, const uint8_t* pos, const uint8_t* end, void* dest,
                                    size_t n);
const uint8_t* UnpackItemHeader(tMGPItemHeader* header, const uint8_t* pos, const uint8_t* end);

// ---------------------------------------------------------------------------------------------
// Size fields: a signed 16-bit value with a 3-bit unit. Unit 0: s >= 0 counts KiB, s < 0 counts
// -s MiB; units 1-5: s times 1024^(u+1) (MiB, GiB, TiB, PiB, EiB).
int64_t MGPSizeToBytes(int16_t s, int unit);
int32_t MGPBytesToSize(uint64_t bytes, int* unit);
int32_t MGPAddToSize(int16_t s, int64_t delta, int* unit);
double ZPPowerInt(double x, int n);
