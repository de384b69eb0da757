// The HTML reader behind CDTTextHTML's reading side: HTML in, formatting events out to the
// partner (the styled-text writer), and a word of bits for what the HTML held that the reader
// does not carry over or found wrong. This reader covers text, line breaks, paragraphs,
// headings, bold, italic, underline, lists, links and pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/ptrstack.h"
#include "doc/translator.h"

// Bits of the error word.
enum : uint32_t {
    kHTMLErrUnknownTags = 0x1,
    kHTMLErrNotWellFormed = 0x2,
    kHTMLErrTable = 0x4,
    kHTMLWarnExternalCSS = 0x10000,
    kHTMLWarnBadImages = 0x20000,
    kHTMLWarnScripts = 0x40000,
    kHTMLWarnForms = 0x80000,
    kHTMLWarnFrameSets = 0x100000,
    kHTMLWarnIFrames = 0x200000,
    kHTMLWarnEmbeddedApps = 0x400000,
    kHTMLWarnImageMaps = 0x800000,
    kHTMLWarnExternalEmbedded = 0x1000000,
    kHTMLWarnUnsupportedTags = 0x80000000u,
};

struct HTMLParserImpl;

class HTMLParser {
public:
    // Capacities of the three state stacks: text format, list state, link text.
    static constexpr int32_t kStyleStackSize = 50, kListStackSize = 25, kLinkStackSize = 10;

    explicit HTMLParser(CDocTranslator* partner);
    ~HTMLParser();
    HTMLParser(const HTMLParser&) = delete;
    HTMLParser& operator=(const HTMLParser&) = delete;

    // Sets the parser up; false when its stacks or the HTML parser cannot be had (the parser is
    // then not to be used).
    bool Init();
    // Code page of the text to read (a byte-order mark at the start replaces it).
    uint16_t codePage = 65001;
    // The partner's default font, once, before the first text.
    void SetupDefaultFont();
    // Parses a piece; (null, 0) ends the input and sends what is pending. Problems only set bits
    // of the error word. Returns the partner's first failure status, or 4912 when the progress
    // callback asks to stop.
    int32_t Parse(const char* text, uint64_t len);
    uint32_t ErrorWord() const { return errors_; }
    bool HighByte() const { return highByte_; }

    // For tests: the style stack's refused pushes and depth.
    const tPtrStack& StyleStack() const { return styleStack_; }

private:
    friend struct HTMLParserImpl;
    CDocTranslator* partner_;
    HTMLParserImpl* impl_ = nullptr;
    tPtrStack styleStack_, listStack_, linkStack_;
    uint32_t errors_ = 0;
    bool highByte_ = false;
    bool started_ = false, fontDone_ = false, ended_ = false, bomDone_ = false;
    std::vector<uint8_t> carry_;  // a character or mark cut at the end of a piece
};
