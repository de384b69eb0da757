// Icons, pictures and sounds of a session's resource set, as the web pages ask for them: the icon
// reference text (look, size, substitute category, name or number, and composites of two icons),
// the bitmap an icon becomes (scaled, greyed or blanked), PNG or GIF data made from it on a
// worker thread, and sound resources turned into WAVE data.
//
// The lookups themselves are members of HTTPResourceSet (http/http_resources.h): FindIcon and
// its GetIcon / GetIconImage / GetLocalResourceImage forms, FindPicture with GetPicture,
// GetPictureImage and GetLocalPictureImage, FindSound with GetSound and GetLocalSound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_mem.h"

class CDIBitmap;

// Icon ids every lookup knows: the last substitute of every icon.
constexpr int32_t kLastSubstituteIcon = 17044;
// The longest icon reference, and each half of a composite one; the longest icon name.
constexpr size_t kIconReferenceMax = 127;
constexpr size_t kIconNameMax = 63;
// The largest icon side a reference may ask for.
constexpr int32_t kIconSideMax = 256;

// An icon reference, parsed left to right: [look][size][category]($name | digits).
struct IconReference {
    char look = 0;          // 'b' blank, 'g' grey, 0 as stored
    int32_t size = 0;       // the side in pixels (0: as stored)
    bool small = false;     // "s" or "-": 16 x 16, numbered icons looked for under -id first
    int32_t category = 0;   // the substitute icon of the category letter, 0 none
    bool named = false;
    char name[kIconNameMax + 1] = {};
    int32_t id = 0;         // the number (0 when no digits)
};
// False for a text the grammar refuses: none, longer than kIconReferenceMax, a name longer than
// kIconNameMax or empty, a size or number past its bounds. Text after the digits is passed over.
bool ParseIconReference(const char* text, IconReference* out);

// "base,overlay[,x[,y]]": false when the text holds no ',' or a part is refused (either half
// empty or longer than kIconReferenceMax, offsets that are not decimal numbers of at most 4
// digits, more than four parts).
struct CompositeIconReference {
    std::string base, overlay;
    int32_t x = 0, y = 0;
};
bool IsCompositeIconReference(const char* text);
bool SplitCompositeIconReference(const char* text, CompositeIconReference* out);

// The icon data (format 3 PNG, 7 colour icon) decoded into bitmap, scaled to the reference's
// size and given its look; what the worker thread runs. False when the data cannot be decoded
// (the bitmap is then left empty).
bool IconToBitmap(const void* data, uint64_t size, int32_t format, const IconReference& reference, CDIBitmap* bitmap);
// Draws overlay on base: resized to the base when higher or wider and drawn at 0,0, otherwise at
// x,y, blending by alpha. False when it cannot be drawn.
bool CompositeIcons(CDIBitmap* base, CDIBitmap* overlay, int32_t x, int32_t y);
// The bitmap as PNG (format 0 or 3) or GIF (1 or 2) in a new handle; 0 on failure.
ZPHandle EncodeIconImage(CDIBitmap* bitmap, int32_t format);

// A 'snd ' resource of format 1 holding one sampled sound with a standard header: its sample
// rate and the bytes of its samples (never past the data). False for anything else.
struct SndSampledSound {
    uint32_t sampleRate = 0;
    uint64_t sampleOffset = 0;  // where the samples begin in the resource
    uint64_t sampleBytes = 0;   // the samples present: the header's count, cut at the data's end
};
bool ReadSndResource(const uint8_t* data, uint64_t size, SndSampledSound* out);
// The 44-byte WAVE header (8-bit mono PCM) for samples of that rate and length.
void SndToWaveHeader(uint32_t sampleRate, uint32_t dataBytes, uint8_t header[44]);
// A sound resource as WAVE data in a new handle: a 'snd ' sampled sound converted, WAVE data
// (RIFF, WAVE, fmt ) copied; 0 for anything else.
ZPHandle ConvertSound(const uint8_t* data, uint64_t size);
