// The style records of the HTML reader: the text and paragraph style, the box properties of
// tables and cells, and the list in force.
#pragma once

#include <cstdint>

// The text and paragraph style in force.
struct tHTMLStyle {
    uint16_t face = 0;
    uint8_t font = 11;
    uint16_t size = 12;
    uint32_t colour = 0;
    uint32_t bgColour = 0xFFFFFF00u;
    uint32_t bgSet = 0;
    uint16_t background = 0x10;
    int32_t bgImage = -1;
    int16_t justification = 0;
    int16_t marginLeft = 10;
    int16_t marginRight = 10;
    int16_t marginTop = 10;
    int16_t marginBottom = 10;
    int16_t paraSpacing = 0;
    int16_t lineSpacing = 100;
    int16_t firstIndent = 0;
    int16_t leftIndent = 0;
    int16_t rightIndent = 0;
    int16_t tabStops[20] = {0};
    int32_t tabCount = 0;
    int32_t paraBreaks = 1;
};

// Box properties style sheets give tables, cells, rules and floating elements.
struct tHTMLBoxStyle {
    int16_t border = -1;
    int16_t borderH = -1;
    int16_t borderV = -1;
    uint32_t borderColour = 0;
    uint16_t colSpan = 1;
    uint16_t rowSpan = 1;
    uint8_t captionBottom = 0;
    uint8_t floating = 0;
    uint8_t pageBreakAfter = 0;
    uint16_t padding = 0;
    uint16_t cellSpacing = 0;
    int32_t vAlign = 2;
    uint16_t visible = 1;
    uint16_t widthPx = 0;
    uint16_t widthPct = 0;
};

// The list in force.
struct tHTMLListState {
    int32_t kind = 0;
    uint8_t numberStyle = '1';
    int16_t depth = 0;
    int32_t nextNumber = -1;
    uint16_t bullet = 8226;
    int16_t markerIndent = 18;
    const char* markerFont = nullptr;
    uint32_t value32 = 0;
    int16_t value16 = 12;
    int32_t termOpen = 0, itemOpen = 0, itemEnded = 0;
    // An ordered list's last item number (0 before its first item), and whether unnumbered
    // paragraphs (a nested list's end, text after it) came after it, so the next item says its
    // number instead of continuing.
    int32_t lastNumber = 0;
    uint8_t interrupted = 0;
};
