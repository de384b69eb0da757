// Macintosh PICT pictures (QuickDraw versions 1 and 2) played onto a device context, and the PICT
// reader that plays them into a 32-bit bitmap. Every opcode's length is checked against the data;
// rows and rectangles are clipped; no buffer is sized from an unchecked field.
#pragma once

#include "image/cdibmp.h"
#include "image/gdi.h"

#include <cstdint>

// Plays the picture (data from its 2-byte size word, no 512-byte file header) so that its frame
// lands on dstRect, drawing only inside dstRect and clipRect. Only the bitmap and pixmap opcodes
// draw (BitsRect, BitsRgn, PackBitsRect, PackBitsRgn of 1, 2, 4 and 8 bits; DirectBitsRect and
// DirectBitsRgn of 16 and 32 bits), row by row without scaling. With useButtonFace white pixels
// are drawn in the button-face colour. 0 when the picture was walked to its end or to an opcode
// whose data runs past the end; -1 for a header it does not know or a bitmap opcode it cannot
// draw (bad component count or pack type, pixel sizes it does not take, a 32-bit packed row past
// the end, an opcode cut short inside its header).
int8_t DrawPICT(HDC dc, const uint8_t* data, uint64_t size, const RECT* dstRect, const RECT* clipRect,
                bool useButtonFace);

// 0 and the picture in a new 32-bit bitmap of the frame's size (what it does not paint stays 0),
// or -1: null data, not a picture (see PICTInfo; without the version opcode at byte 10 the data
// must be longer than its 512-byte file header), a frame the pixel limit refuses, or a picture
// that cannot be played.
int32_t ReadPICT(const uint8_t* data, uint64_t size, CDIBitmap* bitmap);

// The data bytes after an opcode the walk does not draw (the published opcode table), read from
// data up to end; kPICTUnknownSize when they cannot be told (a length field past the end, or a
// pixel pattern other than a dither pattern).
constexpr uint32_t kPICTUnknownSize = 0xFFFFFFFFu;
uint32_t PICTOpcodeDataSize(uint16_t opcode, const uint8_t* data, const uint8_t* end);
// A rectangle in picture coordinates mapped from the frame onto the destination.
RECT MapRect(const RECT& rect, const RECT& dstRect, const RECT& frame);

// PackBits runs (a count n below 128 copies n + 1 items, 128 and above repeats the next item
// 257 - n times) of bytes or of big-endian 16-bit words (stored as they come), stopping at the
// end of either buffer. The bytes written.
uint64_t UnpackBits8(const uint8_t* source, uint8_t* out, uint8_t* outEnd, const uint8_t* sourceEnd);
uint64_t UnpackBits16(const uint8_t* source, uint8_t* out, uint8_t* outEnd, const uint8_t* sourceEnd);
// length pixels of 3 planes (red, green, blue; with 4 the first, alpha, is left out), each length
// bytes, into blue-green-red triples at out (3 x length bytes, not overlapping the planes).
void PlanesToRGB(const uint8_t* planes, int32_t length, int32_t components, uint8_t* out);
// length big-endian 5-5-5 pixels widened in place into blue-green-red triples (the row must hold
// 3 x length bytes); each 5-bit value v becomes v << 3 | v >> 2.
void RGB555ToRGB(uint8_t* row, int32_t length);
// length 2-bit pixels widened in place into 4-bit pixels (the first in the high nibble).
void Nibbles2To4(uint8_t* row, int32_t length);
// length 8-bit indexes mapped through the table into packed 4-bit pixels, in place.
void Map4BitRow(uint8_t* row, int32_t length, const uint8_t table[256]);
// Every blue-green-red triple (255, 255, 255) of the row becomes the colour.
void ReplaceWhite(uint8_t* row, int32_t pixels, COLORREF colour);
// The index of the nearest of the 16 standard colours of a 16-colour device.
int32_t NearestVGAIndex(COLORREF colour);
