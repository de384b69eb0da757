// Icon references of the tags: an icon number, or a picture in an item's image field, as a
// number, an icon resource name, a URL, an image element (linked or not) or a dimension.
#pragma once

#include <cstddef>
#include <cstdint>

class CICHTTP;

// The icon resource name of icon for an object kind (40: none) with a size prefix ("" none,
// "s", "d", "i", "a<N>_"): prefix, kind letters, the icon number without sign.
void IconResourceName(char* out, size_t size, const char* sizePrefix, uint16_t kind, int32_t icon);

// keywords (any case, one after the other without separators: ABSOLUTE, then a size SMALL, LARGE,
// INTER or SCALED<N>, then IMAGE, then DEF, then one of HREF, HTML, PATH, URL, WIDTH, HEIGHT;
// IMAGEFIELD alone) choose the form. No keywords: the icon number's magnitude. imageField is the
// id of the item's image field (0: none), link the item's URL (null: none). Writes at most
// size - 1 bytes into out and returns it; null for a null out. Names and URLs placed in HTML are
// encoded.
const char* FormatIconValue(CICHTTP& session, char* out, size_t size, int32_t icon, int16_t imageField, int32_t width,
                            int32_t height, uint16_t kind, const char* keywords, const char* link);
