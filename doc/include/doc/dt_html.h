// HTML and XHTML from formatting events: a whole document, a body element, a division or a
// table-wrapped block, with inline styles, paragraphs and lists, links found in the text,
// pictures and other objects, rules, page breaks and nested tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "doc/htmlparser.h"
#include "doc/outtablestack.h"
#include "doc/translator.h"
#include "doc/urldetect.h"

class CDTTextHTML : public CDocTranslator, public CURLDetector {
public:
    CDTTextHTML();
    ~CDTTextHTML() override;

    // Class names replace the writer's inline CSS for the element; at most 31 characters.
    void SetBGClass(const char* name);
    void SetParaClass(const char* name);
    void SetTextClass(const char* name);
    void SetQuoteClass(const char* name);

    // The quotation span without its grey background (mail).
    uint8_t plainQuoteSpan = 0;

    // Reading side (dt_html_read.cpp): HTML through the HTML parser to the partner's events.
    [[nodiscard]] int32_t IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                             void* user) override;
    // The parse problems found (bits of htmlparser.h); the word of the finished parse after the end.
    uint32_t GetParseErrors();
    bool ReadHighBytes() const { return highBytes_; }
    [[nodiscard]] int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                              void* user) override;
    bool SetSrcCharSet(uint16_t cp) override;
    int32_t StyleData(const void*, uint64_t) override;
    // HTML text in pieces; (null, 0) ends it.
    int32_t BodyData(const char* text, uint64_t len) override;

    void Begin() override;
    int32_t Body(const char* text, uint64_t len) override;
    void Font(const char* name) override;
    void Size(int16_t points) override;
    void Face(int16_t flags) override;
    void Colour(uint16_t r, uint16_t g, uint16_t b) override;
    void BackgroundColour(uint16_t r, uint16_t g, uint16_t b) override;
    void Justification(int16_t j) override;
    void Indents(int16_t first, int16_t left, int16_t right) override;
    void ReservedEvent(int32_t) override {}
    void Tabstops(const int16_t* stops, int32_t count) override;
    int32_t Object(const tObjectInfo& obj) override;
    void Rule(int32_t runLength, int16_t height, int16_t spaceBefore, int16_t widthPercent, uint32_t colour,
              uint32_t colour2, int16_t visible) override;
    void PageBreak(int32_t runLength) override;
    void Link(int32_t runLength, const char* dest, const char* target, const char* title, int16_t flags) override;
    void Marker(int32_t runLength, const char* name) override;
    void ParaSpacing(int16_t spacing) override;
    void NumSpec(const tNumSpec& spec, const char* fontName, int32_t reserved) override;
    void LineSpacing(int16_t percent) override;
    void DocProperties(const tDocProperties& props, const tObjectInfo* picture) override;
    int32_t Table(int32_t runLength, const uint8_t* style, const uint8_t* tableRecord, int32_t summary) override;
    int32_t TableCell(int32_t runLength, const uint8_t* style, const uint8_t* cellRecord,
                      int32_t* objectIndex) override;
    // The table's summary text for the next Table event (the event itself carries no text).
    void SetTableSummary(const char* text);
    void TableCaption(const char* text) override { caption_ = text ? text : ""; }

    // URL detector reports.
    void HandleChar(uint8_t b) override;
    void HandleURL(const char* url) override;
    void HandleMailAddr(const char* addr) override;
    void CurrentState(int32_t state) override;

    int32_t TableDepth() const { return tables_ ? tables_->Depth() : 0; }

private:
    struct Para {
        int32_t listType = 0, listFlags = 0, markerIndent = 0, bullet = 0x2022, start = -1;
        int32_t justify = 0, left = 0, right = 0, first = 0, spacing = 0, lineSpacing = 100;
    };
    struct Rgb {
        uint16_t r = 0, g = 0, b = 0;
        bool operator!=(const Rgb& o) const { return r != o.r || g != o.g || b != o.b; }
    };

    void Log(int32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
    void BeginIfNeeded() {
        if (!begun_) Begin();
    }
    void FlushDetector() { Detect(nullptr, 0); }

    // Output
    [[nodiscard]] int32_t SinkWrite(const char* p, uint64_t n, bool lineEnd);
    [[nodiscard]] int32_t WriteChunk(const char* text, uint64_t len, bool noLineEnd);
    [[nodiscard]] int32_t Flush(bool endLine);
    [[nodiscard]] int32_t Output(uint8_t ch);
    [[nodiscard]] int32_t EndOutputLine();
    int32_t OutputTag(const char* text, uint64_t len, bool flushBefore, bool flushAfter);
    int32_t OutputTag(const std::string& s, bool flushBefore, bool flushAfter) {
        return OutputTag(s.data(), s.size(), flushBefore, flushAfter);
    }
    [[nodiscard]] int32_t CollectLiteral(const char* text, uint64_t len);
    void BodyText(const char* text, uint64_t len);
    void HandOn(const char* text, uint64_t len, bool atLineEnd);
    std::string Escape(const char* text, uint16_t fromCP, uint16_t toCP, bool keepLineEnds, size_t outSize) const;
    const char* ByteReference(uint8_t b);
    // The code page of the text in the output line: the source page until the line is written,
    // unless Body converted the text already.
    uint16_t BufCP() const { return (srcCS_ == dstCS_ || isMultibyte_) ? srcCS_ : dstCS_; }
    // Texts of events (names, titles) and texts of the body, escaped for text and attribute values.
    std::string EscEvent(const char* t, size_t outSize = 1024) const { return Escape(t, srcCS_, BufCP(), true, outSize); }
    std::string EscBuf(const char* t, size_t outSize = 1024) const { return Escape(t, BufCP(), BufCP(), true, outSize); }

    // Styles and paragraphs
    int32_t StyleChange();
    int32_t StartParagraph();
    void CloseStyles();
    void EndParagraph();
    void CloseFontResets();
    std::string Background() const;
    void HTMLFontSize(int16_t points, char* rel, char* pts) const;
    void ParaValues(int32_t v[11]) const;
    void SetParaValues(const int32_t v[11]);

    // Tables
    void CloseTables();
    void CloseCell();
    void CloseRowGroup();
    void CloseTableWrapper(bool outermost);

    std::unique_ptr<CBSQPEncode> qp_;
    std::unique_ptr<tOutboundTableStack> tables_;
    std::unique_ptr<HTMLParser> parser_;
    uint32_t parseErrors_ = 0;
    bool highBytes_ = false;

    // Output line
    char line_[1000];
    uint32_t pos_ = 0;
    int32_t breakPos_ = -1;
    uint32_t column_ = 0;
    uint32_t breakColumn_ = 0;
    uint8_t mbLen_ = 0, mbDone_ = 0;
    uint8_t lastChar_ = 0;
    int32_t lastError_ = 0;
    bool sinkAtLineStart_ = true;
    uint32_t utf8Pending_ = 0;
    bool skipInChar_ = false;
    uint8_t isoEscape_ = 0;  // bytes of an ISO-2022 escape sequence seen so far
    bool isoDouble_ = false;  // code point being gathered for a single-byte destination
    char conv_[2001];

    bool begun_ = false, ended_ = false;
    // Inline state: current (written) and wanted values.
    uint16_t curFace_ = 0, wantFace_ = 0;
    char curName_[256] = {0}, wantName_[256] = {0};
    uint32_t curSize_ = 12, wantSize_ = 10;
    Rgb curColour_, wantColour_;
    Rgb curBack_{255, 255, 255}, wantBack_{255, 255, 255};
    bool dirty_ = true, fontOpen_ = false, inLink_ = false, literal_ = false, flushDetector_ = false;
    // Paragraph state
    Para cur_, want_;
    bool paraOpen_ = false, paraPending_ = true, breakPending_ = false;
    bool listEnded_ = false;  // numbering went off while a list paragraph was open
    // A table inside a list item has just ended: it ended the item's line, so a line end that
    // follows at once is no empty line.
    bool tableEndedLine_ = false;
    // Tables
    bool rowOpen_ = false, cellOpen_ = false;
    std::string summary_;
    std::string caption_;  // of the next table
    // Paragraph open before each floating table and each table inside a list item.
    std::vector<bool> floatParaOpen_;
    // The lists around the current one, outermost first, each with its item still open; a
    // floating table keeps those of the text around it aside.
    std::vector<Para> outerLists_;
    std::vector<std::vector<Para>> floatOuterLists_;
    static constexpr size_t kMaxListNesting = 24;
    // Document properties and the background picture
    tDocProperties props_;
    tObjectInfo bgPicture_;
    char bgName_[64] = {0};
    std::string bgURL_;

    char bgClass_[32] = {0}, paraClass_[32] = {0}, textClass_[32] = {0}, quoteClass_[32] = {0};
    ZPHandle literalH_ = 0;
    uint8_t byteRefCP_valid_ = 0;
    uint16_t byteRefCP_ = 0;
    uint32_t byteRef_[128] = {0};
    char refBuf_[16] = {0};
};
