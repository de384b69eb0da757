// Plain text from formatting events (writing side) and formatting events from plain text
// (reading side).
#pragma once

#include <cstdint>
#include <memory>

#include "doc/translator.h"

class CDTTextPlain : public CDocTranslator {
public:
    CDTTextPlain();
    ~CDTTextPlain() override;

    // Reading side: sends the partner the font of normal text.
    [[nodiscard]] int32_t IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                             void* user) override;
    [[nodiscard]] int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                              void* user) override;
    // Reading side: one line at a time, each followed by a chunk holding only "\r".
    int32_t BodyData(const char* text, uint64_t len) override;
    void Begin() override {}
    int32_t Body(const char* text, uint64_t len) override;
    void Face(int16_t flags) override;
    void Indents(int16_t, int16_t left, int16_t) override { leftIndent_ = left; }
    void Rule(int32_t runLength, int16_t height, int16_t spaceBefore, int16_t widthPercent, uint32_t colour,
              uint32_t colour2, int16_t visible) override;
    void PageBreak(int32_t runLength) override;
    void NumSpec(const tNumSpec& spec, const char* fontName, int32_t reserved) override;
    // A cell of a table row (style and cell record in machine order): the row ends in a line end
    // before the next cell; a centred or right-aligned placeholder character is dropped.
    int32_t TableCell(int32_t runLength, const uint8_t* style, const uint8_t* cell, int32_t* objectIndex) override;
    void SetQPEncode(uint32_t flag) override;

    int32_t WrapWidth() const { return wrapWidth_; }

private:
    [[nodiscard]] int32_t PutChar(uint8_t ch);
    [[nodiscard]] int32_t Append(uint8_t ch);
    [[nodiscard]] int32_t WriteLine(const char* p, uint32_t n, bool lineEnd);
    [[nodiscard]] int32_t EndLine();
    [[nodiscard]] int32_t FlushLine();
    // A new line of quoted text (after a line end or where quoting begins) defers its quote
    // character to the first character of the line; a wrapped continuation gets it at once.
    void StartLine(bool deferQuote = false);
    [[nodiscard]] int32_t ResolveQuote(uint8_t first);
    bool Quoting() const { return (face_ & 0x20) != 0; }

    // Multi-byte destination pages (other than UTF-8): text is gathered per paragraph and broken
    // into lines where the page's line-break rules allow, then converted.
    bool MultiByte() const;
    [[nodiscard]] int32_t MbAdd(const uint8_t* p, uint64_t n);
    [[nodiscard]] int32_t MbProcess(bool final);
    [[nodiscard]] int32_t MbEmit(uint32_t segLen, uint32_t consumed);
    uint32_t MbCharLen(uint32_t pos) const;
    uint32_t MbColumns(uint32_t pos, uint32_t len) const;
    bool MbMayBreakAt(uint32_t pos, uint32_t prevPos) const;
    [[nodiscard]] int32_t PutLineEnd();

    void SendFont(bool quoted);
    [[nodiscard]] int32_t ListPrefix(bool newItem);

    struct FontInfo {
        int16_t face = 0;
        char name[256] = {0};
        int16_t size = 9;
        uint8_t rgb[3] = {0, 0, 0};
    };
    FontInfo normal_, quoted_;
    bool inQuote_ = false;
    bool atLineStart_ = true;  // reading side: the last chunk ended a line
    bool newItemPending_ = false;
    int16_t listType_ = 0;
    int16_t prevListType_ = 0;
    int16_t listFlags_ = 0;
    int16_t listIndent_ = 18;
    uint16_t bullet_ = 0x2022;
    char bulletText_[16] = "o";
    std::unique_ptr<CBSQPEncode> qp_;
    uint16_t face_ = 0;
    int16_t leftIndent_ = 0;
    int32_t wrapWidth_ = 75;
    uint8_t quoteChar_ = '>';
    int32_t breakPos_ = -1;
    bool pendingLineEnd_ = false;
    bool quotePending_ = false;   // the line's quote character is not written yet
    bool mbContinues_ = false;    // the next multi-byte segment continues a wrapped line
    bool rowEndPending_ = false;
    uint64_t toSkip_ = 0;
    uint64_t counted_ = 0;
    uint64_t wide_ = 0;
    uint32_t lineLen_ = 0;
    char buf_[1 + 1024 + 8];  // buf_[0] holds "." for dot doubling
    char* line_ = buf_ + 1;
    char conv_[1025];
    // Paragraph text in the source page waiting to be broken into lines (multi-byte mode); large
    // enough to always hold more than a line of the widest wrap width.
    uint8_t mb_[4096];
    uint32_t mbLen_ = 0;
};

// Mail text settings of configuration form 81: the fonts of normal and quoted text, the wrap width
// (75; 40 to 502), the quote character (">"), quoted-printable bodies (0) and the fourth flag (1).
// Fields the configuration does not hold keep their defaults.
void GetMailFontInfo(int16_t* face, char* fontName, uint32_t nameSize, int16_t* size, uint8_t* red, uint8_t* green,
                     uint8_t* blue);
void GetQuoteFontInfo(int16_t* face, char* fontName, uint32_t nameSize, int16_t* size, uint8_t* red, uint8_t* green,
                      uint8_t* blue);
void GetMailTextSettings(int32_t* wrapWidth, uint8_t* quoteChar, int16_t* qpEncode, int16_t* fourth);
