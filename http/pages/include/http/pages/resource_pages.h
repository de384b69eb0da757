// The answers of the paths that need no stored page: the icons, pictures and sounds of the
// session's resource set (/Icons, /Pictures, /Sounds, CICHTTP::SendResource, with the built-in
// clear pixel and the generated transparent spacer), the colour swatches and gradients
// (/__Color, /__Gradient) and the login challenge (/__Challenge, /__GetChallenge).
//
// Every image is drawn or converted on a worker thread while the connection's task waits; what
// can be kept goes into the HTTP object cache under a key that names all it depends on.
#pragma once

#include <cstdint>

#include "zp/zp_mem.h"
#include "zp/zp_types.h"

// The localised messages of these answers (list * 100 + entry).
enum : int32_t {
    kMsgResourceNotFound = 751902,  // no icon, picture or sound of that name
    kMsgResourceRange = 751903,     // a colour that cannot be read; a range past the data (416)
    kMsgResourceFailed = 751908,    // the resource could not be made
    kMsgDrawingFailed = 752201,     // a generated image could not be drawn or sent
};

// The fixed modification date of generated images: 1995-01-01 00:00:00 UTC, in the server's
// seconds since 1904.
constexpr uint32_t kGeneratedImageDate = 2871763200u;
// Browsers keep icons, pictures, sounds and generated images this long (30 days).
constexpr int32_t kResourceExpiry = 2592000;

// The spacer's size from the text after "spacer": a width, then "x" or "X" and a height; each
// kept within 1..256, a missing or too small height takes the width.
void ParseSpacerSize(const char* text, int32_t* width, int32_t* height);
// A transparent GIF of width x height (one palette entry, white, the transparent index); 0 or
// 1002, the handle in *out and its width, height and colours in the outputs.
int32_t MakeTransparentSpacer(int32_t width, int32_t height, ZPHandle* out, int32_t* outWidth, int32_t* outHeight,
                              int32_t* outColours);

// A PNG of one colour (AARRGGBB; alpha 255 gives an opaque palette image, below it 32-bit colour
// with alpha), width and height kept within 1..256: 0 and the handle, or 1002, 7001, 7999 or the
// writer's code.
int32_t MakeColourSwatch(uint32_t colour, int32_t width, int32_t height, ZPHandle* out);
// A PNG shading between four corner colours (top left, bottom left, bottom right, top right),
// width within 1..3200, height within 1..2400; with an alpha channel when any corner's alpha is
// not 255 or alpha changes down either edge.
int32_t MakeColourGradient(uint32_t topLeft, uint32_t bottomLeft, uint32_t bottomRight, uint32_t topRight,
                           int32_t width, int32_t height, ZPHandle* out);

// The swatch's colour from the last path segment: one hexadecimal number, its alpha 255 when
// the segment is shorter than 7 characters. False when it does not read.
bool ParseSwatchColour(const char* segment, uint32_t* colour);
// A "VG_" or "HG_" segment (colour V, percentage P, size Z): the four corners, width and height.
// False when it does not read or is neither.
bool ParseShadedBar(const char* segment, uint32_t corners[4], int32_t* width, int32_t* height);

// Installs the answers into the server (http/http_session.h: HTTPSetResourceAnswers).
void HTTPInstallResourcePages();
