// text/enriched: written from formatting events (always quoted-printable) and, as a reading
// translator, text/enriched and text/richtext turned into events through the text parsers.
#pragma once

#include <cstdint>
#include <memory>

#include "doc/textparser.h"
#include "doc/translator.h"

class CDTTextEnriched : public CDocTranslator {
public:
    CDTTextEnriched() = default;
    ~CDTTextEnriched() override;

    // Reading side: text/enriched, or text/richtext when richtext is set before the set-up.
    void SetRichtext(bool on) { richtext_ = on; }
    [[nodiscard]] int32_t IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                             void* user) override;
    [[nodiscard]] int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                              void* user) override;
    int32_t StyleData(const void*, uint64_t) override { return kDTErrNotSupported; }
    // One body line per call (a CR follows it); (null, 0) ends the text.
    int32_t BodyData(const char* text, uint64_t len) override;

    void Begin() override {}
    int32_t Body(const char* text, uint64_t len) override;
    void Font(const char* name) override;
    void Size(int16_t points) override;
    void Face(int16_t flags) override;
    void Colour(uint16_t r, uint16_t g, uint16_t b) override;

    // Writer settings (from the mail text configuration at set-up).
    void SetExtendedCommands(bool on) { extended_ = on; }
    void SetWrap(int32_t width, uint8_t quoteChar) {
        wrap_ = width;
        quoteChar_ = quoteChar;
    }

private:
    int32_t WriteCommand(const char* text, uint64_t len);
    int32_t WriteCommand(const char* text) { return WriteCommand(text, __builtin_strlen(text)); }
    int32_t WriteChar(uint8_t c);
    int32_t WriteQuoteChar();
    int32_t Wrap(uint32_t need);
    int32_t FlushBuf();
    int32_t WriteTextByte(uint8_t c);
    void Log(int32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    bool richtext_ = false;
    CTextParser* parser_ = nullptr;
    std::unique_ptr<CBSQPEncode> qp_;
    bool started_ = false, fontOpen_ = false, colourOpen_ = false, sizeOpen_ = false;
    int16_t quoteDepth_ = 0, smallerOpen_ = 0, biggerOpen_ = 0;
    char font_[256] = {0};
    int16_t size_ = 10, face_ = 0;
    uint16_t colour_[3] = {0, 0, 0};
    bool lineStart_ = true;
    bool extended_ = true;
    int32_t wrap_ = 75;
    uint8_t quoteChar_ = '>';
    uint32_t column_ = 0;
    uint8_t carried_[4] = {0};
    uint32_t carriedLen_ = 0;
    char out_[990];
    uint32_t fill_ = 0;
    char conv_[257];
};
