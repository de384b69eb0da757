// Readers of markup text formats: text/enriched (RFC 1896) and text/richtext (RFC 1341) become
// formatting events and text for a writing translator, the partner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/translator.h"

// Shared part: the character format, text chunks to the partner, command reading and the
// commands both formats know (bold, italic, underline, fixed, smaller, bigger, excerpt).
class CTextParser {
public:
    explicit CTextParser(CDocTranslator* partner);
    virtual ~CTextParser() = default;
    CTextParser(const CTextParser&) = delete;
    CTextParser& operator=(const CTextParser&) = delete;

    virtual void Release() { delete this; }
    // Parses a chunk; (null, any) ends the input and sends what is pending. A command or
    // parameter cut by the end of a chunk goes on in the next one. Returns the first non-zero
    // status of the partner.
    virtual int32_t Parse(const char* text, uint64_t len);

    // For tests and logs.
    int16_t CurrentSize() const { return size_; }
    int16_t CurrentFace() const { return face_; }
    const char* CurrentFont() const { return font_; }

protected:
    enum class State : uint8_t { Text, CmdStart, CmdName, Param, SkipToLt };

    virtual int32_t PutChar(uint8_t c);
    virtual int32_t NewLine() = 0;
    // Carries out the command in name_/opening_; status of the partner.
    virtual int32_t DoCommand();
    virtual int32_t FlushText(bool final);
    // Called with the first byte after "<": true when the format reads it as a whole command.
    virtual bool SpecialCommandStart(uint8_t) { return false; }
    // Called when a command has been read: the state to go on with.
    virtual State AfterCommand() { return State::Text; }
    // Parameter bytes (state Param) and its end.
    virtual void ParamByte(uint8_t) {}
    virtual int32_t ParamEnd() { return 0; }

    int32_t BaseDoCommand(bool* known);
    int32_t ApplyFormat();
    int32_t SetFontByName(const char* name);
    int32_t SetSize(int32_t size);
    int32_t SetColour(uint8_t r, uint8_t g, uint8_t b);
    void TrackISO2022(uint8_t b);
    void SetFaceBit(int16_t bit, bool on);

    CDocTranslator* partner_;
    // Current and applied format
    uint8_t colour_[3] = {0, 0, 0};
    uint8_t appliedColour_[3] = {0, 0, 0};
    int16_t size_ = 10, appliedSize_ = 10;
    int16_t face_ = 0, appliedFace_ = 0;
    char font_[256] = {0}, appliedFont_[256] = {0}, fontBeforeFixed_[256] = {0};
    int16_t bold_ = 0, italic_ = 0, underline_ = 0, fixed_ = 0, bigger_ = 0, smaller_ = 0, excerpt_ = 0;
    bool formatPending_ = false;
    std::vector<std::string> fontList_;  // at most 16 names met in the text
    // Text not yet sent
    char buf_[4096];
    uint32_t fill_ = 0;
    bool started_ = false;
    // Command being read
    State state_ = State::Text;
    char name_[61] = {0};
    uint32_t nameLen_ = 0;
    bool opening_ = true;
    // ISO-2022-JP tracking
    bool twoByte_ = false;
    bool secondByte_ = false;
    int escState_ = 0;  // 0 none, 1 after ESC, 2 after "$", 3 after "("
    uint8_t escRec_[3] = {0, 0, 0};
    uint32_t escRecLen_ = 0;
    bool escRecorded_ = false;
    bool escByte_ = false;  // the byte just tracked belongs to an escape sequence
};

// text/enriched.
class CEnrichedParser : public CTextParser {
public:
    explicit CEnrichedParser(CDocTranslator* partner);
    ~CEnrichedParser() override = default;

    static constexpr int32_t kFormatStackMax = 50;
    int32_t FormatStackDepth() const { return int32_t(stack_.size()); }

protected:
    int32_t PutChar(uint8_t c) override;
    int32_t NewLine() override;
    int32_t DoCommand() override;
    int32_t FlushText(bool final) override;
    bool SpecialCommandStart(uint8_t b) override;
    State AfterCommand() override;
    void ParamByte(uint8_t b) override;
    int32_t ParamEnd() override;

private:
    struct Saved {
        int kind;  // 3 color, 4 x-color, 5 font family, 6 font size
        uint8_t colour[3];
        int16_t size;
        std::string font;
    };
    bool Push(const Saved& s);
    bool Take(int kind, Saved* out);

    int32_t noFill_ = 0;
    int32_t xQuoted_ = 0;
    int32_t newlines_ = 0;
    int paramKind_ = 0;        // the command the next parameter belongs to (0 none)
    bool takesParam_ = false;  // the command just read is an opening one with a parameter
    char param_[80] = {0};
    uint32_t paramLen_ = 0;
    std::vector<Saved> stack_;
};

// text/richtext.
class CRichtextParser : public CTextParser {
public:
    explicit CRichtextParser(CDocTranslator* partner);
    ~CRichtextParser() override = default;

protected:
    int32_t PutChar(uint8_t c) override;
    int32_t NewLine() override;
    int32_t DoCommand() override;

private:
    int32_t commentDepth_ = 0;
    int32_t lastPut_ = -1;
};
