// Text of the graphics layer: one font (DejaVu Sans, found through fontconfig) rendered by
// FreeType in monochrome, laid out in lines with word breaks.
#include "image/gdi.h"
#include "src/win/gdi_internal.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The font's em in pixels: about 16 pixels from the top of the highest accent to the bottom of
// the lowest descender, like a screen's default font.
constexpr FT_UInt kPixelSize = 13;

std::string FindFontFile() {
    std::string path;
    if (FcConfig* config = FcInitLoadConfigAndFonts()) {
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book"));
        if (pattern) {
            FcConfigSubstitute(config, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result = FcResultNoMatch;
            // fontconfig returns the closest font it has, not necessarily the requested one, so
            // the family name is compared before the path is accepted.
            if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
                FcChar8* file = nullptr;
                FcChar8* family = nullptr;
                if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
                    FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
                    std::string(reinterpret_cast<const char*>(family)) == "DejaVu Sans")
                    path = reinterpret_cast<const char*>(file);
                // file and family point into the match, so path has to be copied out before this.
                FcPatternDestroy(match);
            }
            FcPatternDestroy(pattern);
        }
        FcConfigDestroy(config);
    }
    // fonts-dejavu-core's place when fontconfig knows no better.
    if (path.empty()) path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    return path;
}

// The font of this thread (FreeType objects are not shared between threads).
struct tFont {
    // Both handles start null so that the destructor can tell how far construction got.
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    int32_t ascent = 0;
    int32_t lineHeight = 0;
    // An entry is meaningful only once haveAdvance is set for the same byte.
    int32_t advance[256];
    bool haveAdvance[256] = {};

    tFont() {
        // The path is looked up once for the whole process; each thread's font then opens its own
        // face from it.
        static const std::string file = FindFontFile();
        if (FT_Init_FreeType(&library) != 0) {
            library = nullptr;
            return;
        }
        // On failure face ends up null, which ThreadFont takes as "no font"; library stays open
        // for the destructor to close.
        if (FT_New_Face(library, file.c_str(), 0, &face) != 0 || FT_Set_Pixel_Sizes(face, 0, kPixelSize) != 0) {
            if (face) FT_Done_Face(face);
            face = nullptr;
            return;
        }
        // The metrics are in 1/64 pixel and are rounded up so that no row is cut: 770 becomes 833
        // >> 6 = 13. The descender is negative below the baseline, hence the sign change.
        ascent = int32_t((face->size->metrics.ascender + 63) >> 6);
        lineHeight = ascent + int32_t((-face->size->metrics.descender + 63) >> 6);
    }
    ~tFont() {
        // The face belongs to the library, so it has to be released first.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
    // A copy would release the same FreeType handles twice.
    tFont(const tFont&) = delete;
    tFont& operator=(const tFont&) = delete;

    // Windows-1252 to Unicode.
    static FT_ULong CodePoint(uint8_t c) {
        static const uint16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                         0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
        // Only 0x80 to 0x9F differ from Unicode: 0x80 gives k80[0] = 0x20AC, while 0xE9 stays
        // 0xE9. A 0 in the table marks a byte without a character.
        return c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c;
    }

    // Loads a glyph only the first time its byte is asked for. A failed load is remembered as
    // width 0 and is not tried again.
    int32_t Advance(uint8_t c) {
        if (c < 0x20) return 0;  // control characters take no room
        if (!haveAdvance[c]) {
            advance[c] = 0;
            // Loading replaces the glyph held in face->glyph. The monochrome target matches the
            // one used in Draw, so measured and drawn widths agree.
            if (FT_Load_Char(face, CodePoint(c), FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) == 0)
                advance[c] = int32_t((face->glyph->advance.x + 32) >> 6);
            haveAdvance[c] = true;
        }
        return advance[c];
    }

    int32_t Width(const char* text, int32_t from, int32_t to) {
        int32_t w = 0;
        for (int32_t i = from; i < to; ++i) w += Advance(uint8_t(text[i]));
        return w;
    }

    // Draws one line with its top-left corner at (x, y), clipped to clip when given.
    void Draw(HDC dc, int32_t x, int32_t y, const char* text, int32_t length, const RECT* clip) {
        if (!dc) return;
        const tGdiObject* target = dc->bitmap;
        // The target's own bounds apply even without a clip rectangle, so pixels are never written
        // outside the bitmap.
        int64_t left = 0, top = 0, right = target->width, bottom = target->height;
        if (clip) {
            left = std::max<int64_t>(left, clip->left), top = std::max<int64_t>(top, clip->top);
            right = std::min<int64_t>(right, clip->right), bottom = std::min<int64_t>(bottom, clip->bottom);
        }
        int64_t pen = x;
        for (int32_t i = 0; i < length; ++i) {
            uint8_t c = uint8_t(text[i]);
            if (c < 0x20) continue;
            // A glyph that fails to load is skipped without moving the pen.
            if (FT_Load_Char(face, CodePoint(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) continue;
            const FT_GlyphSlot g = face->glyph;
            if (g->bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
                // The baseline lies ascent pixels below y, and bitmap_top counts upwards from it:
                // y 100, ascent 13 and bitmap_top 10 put the first glyph row at 103.
                int64_t gx = pen + g->bitmap_left, gy = int64_t(y) + ascent - g->bitmap_top;
                for (uint32_t j = 0; j < g->bitmap.rows; ++j) {
                    int64_t py = gy + j;
                    // Tested before GdiBitmapRow, which does no range check of its own.
                    if (py < top || py >= bottom) continue;
                    const uint8_t* bits = g->bitmap.buffer + int64_t(j) * g->bitmap.pitch;
                    uint8_t* row = GdiBitmapRow(target, int32_t(py));
                    for (uint32_t k = 0; k < g->bitmap.width; ++k) {
                        int64_t px = gx + k;
                        if (px < left || px >= right || !(bits[k >> 3] & (0x80 >> (k & 7)))) continue;
                        GdiPutPixel(target, row, int32_t(px), 0);  // black text
                    }
                }
            }
            // Must come after the glyph has been drawn, because Advance may load into the same
            // glyph slot.
            pen += Advance(c);
        }
    }
};

// The font is built on a thread's first call and lives until the thread ends. If that failed,
// later calls on the thread return null as well.
tFont* ThreadFont() {
    thread_local tFont font;
    return font.face ? &font : nullptr;
}

// start and end are offsets into the whole text, end excluded; width is in pixels.
struct tLine {
    int32_t start;
    int32_t end;
    int32_t width;
};

// The lines of the text: paragraphs end at CR, LF or CR LF; with a break width, a line breaks at
// the spaces before the first word that would pass it.
std::vector<tLine> LayOut(tFont* font, const char* text, int32_t length, int32_t breakWidth) {
    std::vector<tLine> lines;
    auto isSpace = [&](int32_t i) { return text[i] == ' '; };
    int32_t a = 0;
    while (a <= length) {
        int32_t b = a;
        while (b < length && text[b] != '\r' && text[b] != '\n') ++b;
        // A negative width turns wrapping off; 0 is a real width that puts each word on its own
        // line.
        if (breakWidth < 0) {
            lines.push_back({a, b, font->Width(text, a, b)});
        } else {
            int32_t start = a;
            for (;;) {
                // Add words while the line, without its trailing spaces, fits.
                int32_t fitEnd = -1, j = start;
                while (j < b) {
                    int32_t k = j;
                    while (k < b && !isSpace(k)) ++k;
                    // The first word is taken even when it is too wide, which guarantees progress.
                    // If "aa bb" fits but "aa bb cc" does not, fitEnd stays 5, j stays 6, and the
                    // lines are 0 to 5 and 6 to 8.
                    if (fitEnd >= 0 && font->Width(text, start, k) > breakWidth) break;
                    fitEnd = k;
                    j = k;
                    while (j < b && isSpace(j)) ++j;
                }
                // In an empty paragraph the word loop does not run; the line added has width 0 but
                // still takes up a line's height.
                if (fitEnd < 0) fitEnd = b;  // a paragraph of spaces only
                lines.push_back({start, fitEnd, font->Width(text, start, fitEnd)});
                if (j >= b) break;
                // j is already past the spaces, so the next line begins with the word that did not
                // fit.
                start = j;
            }
        }
        if (b >= length) break;
        // CR LF counts as one line end: in "a\r\nb", b is 1 and the next paragraph starts at 3.
        a = b + (text[b] == '\r' && b + 1 < length && text[b + 1] == '\n' ? 2 : 1);
        if (a == length) break;  // a final line end opens no new line
    }
    return lines;
}

}  // namespace

// Lays the text out in lines, then either measures or draws them; both ways return the total
// height. Measuring does not touch dc, so it works with a null one.
int32_t DrawTextA(HDC dc, const char* text, int32_t length, RECT* rect, uint32_t format) {
    if (!text || !rect) return 0;
    if (length < 0) length = int32_t(std::strlen(text));
    tFont* font = ThreadFont();
    if (!font || length == 0) return 0;
    int32_t width = rect->right - rect->left;
    // An inverted rectangle is raised to width 0, as a negative value would switch word breaks
    // off.
    std::vector<tLine> lines = LayOut(font, text, length, format & DT_WORDBREAK ? std::max(width, 0) : -1);
    int32_t height = int32_t(lines.size()) * font->lineHeight;
    // Only the right and bottom edges change, so the same rectangle can be passed again to draw.
    if (format & DT_CALCRECT) {
        int32_t widest = 0;
        for (const tLine& l : lines) widest = std::max(widest, l.width);
        rect->right = rect->left + widest;
        rect->bottom = rect->top + height;
        return height;
    }
    for (size_t i = 0; i < lines.size(); ++i)
        font->Draw(dc, rect->left, rect->top + int32_t(i) * font->lineHeight, text + lines[i].start,
                   lines[i].end - lines[i].start, format & DT_NOCLIP ? nullptr : rect);
    return height;
}

bool ExtTextOutA(HDC dc, int32_t x, int32_t y, uint32_t options, const RECT* rect, const char* text, uint32_t length,
                 const int32_t* dx) {
    // Custom character spacing is refused rather than ignored. The length limit protects the cast
    // to int32_t below.
    if (!text || dx || length > INT32_MAX) return false;
    tFont* font = ThreadFont();
    if (!font) return false;
    // The text is drawn as a single line with (x, y) as its top-left corner; CR and LF are skipped
    // like other control characters.
    font->Draw(dc, x, y, text, int32_t(length), options & ETO_CLIPPED ? rect : nullptr);
    return true;
}
