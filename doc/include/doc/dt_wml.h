// WML 1.1 decks for telephones from formatting events: one card with the text, line breaks,
// bold, italic, underline, big and small text, links, links for URLs and mail addresses found in
// the text, and audio attachments as links. Writes only.
#pragma once

#include <algorithm>
#include <cstdint>

#include "doc/translator.h"
#include "doc/urldetect.h"

class CWMLURLDetector : public CURLDetector {
public:
    CWMLURLDetector() : CURLDetector(1, false) {}
    virtual void HandlePhoneNumber(const char*) {}
};

class CDTTextWML : public CDocTranslator, public CWMLURLDetector {
public:
    enum : uint16_t {
        kBegun = 0x0001,
        kEnded = 0x0002,
        kStylePending = 0x0004,
        kEndCandidate = 0x0008,
        kSmallOpen = 0x0010,
        kBigOpen = 0x0020,
        kMarkup = 0x0040,
        kLeadByte = 0x0200,
        kLimit = 0x0400,
    };

    CDTTextWML();
    ~CDTTextWML() override = default;

    [[nodiscard]] int32_t IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                             void* user) override;
    [[nodiscard]] int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                              void* user) override;
    bool SetSrcCharSet(uint16_t cp) override;
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    void Begin() override;
    int32_t Body(const char* text, uint64_t len) override;
    void Font(const char* name) override;
    void Size(int16_t points) override;
    void Face(int16_t flags) override;
    int32_t Object(const tObjectInfo& obj) override;
    void Rule(int32_t runLength, int16_t height, int16_t spaceBefore, int16_t widthPercent, uint32_t colour,
              uint32_t colour2, int16_t visible) override;
    void PageBreak(int32_t runLength) override;
    void Link(int32_t runLength, const char* dest, const char* target, const char* title, int16_t flags) override;

    void HandleChar(uint8_t b) override;
    void HandleURL(const char* url) override;
    void HandleMailAddr(const char* addr) override;
    void CurrentState(int32_t state) override;
    void HandlePhoneNumber(const char* number) override;

    uint16_t StateFlags() const { return flags_; }
    uint64_t WrittenCount() const { return written_; }

private:
    void Log(int32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void BeginIfNeeded() {
        if (!(flags_ & kBegun)) Begin();
    }
    int32_t StyleChange();
    int32_t OutputTag(const char* text, uint64_t len, bool flushBefore, bool flushAfter);
    int32_t Output(uint8_t b);
    int32_t Flush();
    int32_t SendLine(const char* text, uint64_t len);
    int32_t BreakForMarkup();
    bool Place(const char* text, uint64_t len);
    bool Limited(uint64_t more) const { return maxLength_ != 0 && written_ + more > maxLength_ - std::min(maxLength_, reserve_); }

    uint16_t flags_ = 0;
    uint16_t baseSize_ = 10, appliedSize_ = 0, requestedSize_ = 10;
    uint16_t appliedFace_ = 0, requestedFace_ = 0;
    uint32_t lineWidth_ = 998;
    const char* openQuote_ = "&#171;";
    const char* closeQuote_ = "&#187;";
    uint8_t prev_ = 0;
    uint32_t column_ = 0;
    int32_t lastStatus_ = 0;
    uint64_t pendingSkip_ = 0;
    uint64_t reserve_ = 0;
    uint64_t written_ = 0;
    bool closing_ = false;
    bool quoteOpen_ = false;
    bool skipInChar_ = false;  // the closing markup is written even past the maximum
    char line_[997];
    char dotConv_[1 + 2000];
    uint32_t pos_ = 0;
    int32_t breakPos_ = -1;
    char heldLead_ = 0;
    bool haveHeldLead_ = false;
};
