// The BMP and PCX codecs and the DCX page reader. Every read stays within the data and the bitmap
// whatever the headers say; sizes meet the pixel limit before anything is allocated.
#pragma once

#include "image/cdibmp.h"
#include "image/imagelib.h"

#include <cstdint>

// 0, 4203 (not an acceptable BMP: too short, a compression other than none or bit fields, rows
// past the data, a size over the pixel limit; or a stop request), 4202 (no memory for the bitmap)
// or 4205 (a bit count other than 1, 4, 8, 16, 24 and 32). Images of 1 bit become one-bit bitmaps,
// of 4 and 8 bits 8-bit palette bitmaps, above 8 bits 32-bit ones.
int32_t ReadBMP(const uint8_t* data, uint64_t size, CDIBitmap* bitmap);
// A new handle with the BMP file (rows bottom up, 1, 4 or 8 bits with a colour table for palette
// bitmaps, 24 bits for 32-bit ones); 0 for a bitmap without pixels, a failed append or a stop
// request. An 8-bit bitmap's colours are renumbered in order of first use.
ZPHandle WriteBMP(CDIBitmap* bitmap);

// Row widening in place, from the row's start (the output is written from the end).
void Expand4To8(uint8_t* row, int32_t pixels);
// Each 16-bit value becomes blue, green, red, 0 through the red, green and blue masks.
void Expand16To32(uint8_t* row, int32_t pixels, const uint32_t masks[3]);
void Expand24To32(uint8_t* row, int32_t pixels);

// 0, -1 (not an acceptable PCX, the data ended, or a stop request), 4202 (no memory for the
// bitmap) or 4203 (a size over the pixel limit).
int32_t ReadPCX(const uint8_t* data, uint64_t size, CDIBitmap* bitmap);
// Fills one line of length bytes from data[*cursor]; true when the line is full, false when the
// data ends first. Run excess past the line's end is dropped. *cursor moves past what was read.
bool PCXDecodeLine(uint64_t* cursor, uint8_t* line, uint32_t length, const uint8_t* data, uint64_t size);
// A new handle with the PCX file of a one-bit (version 3) or 8-bit (version 5, always with the
// 256-colour palette at the end) bitmap; 0 for a 32-bit bitmap, a failed append or a stop request.
ZPHandle WritePCX(CDIBitmap* bitmap);
// The run-length coding of a line into output (room for 2 x length bytes); the bytes written.
uint32_t PCXEncodeLine(const uint8_t* line, uint8_t* output, uint32_t length);

// ReadPCX of one page (counted from 0) of a DCX file: -1 when the bitmap is missing or the page
// is not found.
int32_t ReadDCX(const uint8_t* data, uint64_t size, int32_t page, CDIBitmap* bitmap);

// The Macintosh icons. A colour icon ('cicn' data: pixel map, mask and one-bit icon headers, mask
// and icon bits, colour table, pixels; all big-endian) becomes an 8-bit bitmap whose index 0 is
// the transparent colour, a grey (192, 192, 192 or the nearest blue step unused by the icon). 0,
// 4202 (no memory) or 4203 (an empty frame, a table size field above 255, a pixel size other than
// 1, 2, 4 and 8, or parts past the data).
int32_t ReadColorIcon(const uint8_t* data, uint64_t size, CDIBitmap* bitmap);
// A 16 x 16 one-bit icon with its mask (64 bytes): index 1 black, index 0 the transparent grey
// (white and masked-out pixels). 0, 4202 or 4203 (fewer than 64 bytes).
int32_t ReadSmallIcon(const uint8_t* data, uint64_t size, CDIBitmap* bitmap);
// Big-endian fields and a QuickDraw rectangle (top, left, bottom, right) as {left, top, right, bottom}.
uint16_t GetBE16(const uint8_t* p);
uint32_t GetBE32(const uint8_t* p);
void GetBERect(const uint8_t* p, RECT* rect);
// Row widening in place from the row's start: 8 or 4 pixels a byte, most significant bits first.
void Expand1To8(uint8_t* row, int32_t pixels);
void Expand2To8(uint8_t* row, int32_t pixels);
