// The HTML reader behind CDTTextHTML's reading side: HTML in blocks of bytes, formatting events
// out to the partner translator (the styled-text writer), and a word of bits for what the HTML
// held that the reader does not carry over or found wrong. The reader scans tags, text and
// character references itself; style sheets and style attributes give the text its style.
#pragma once

#include <cstdint>
#include <vector>

#include "doc/cssparser.h"
#include "doc/htmlattrs.h"
#include "doc/htmlstyletypes.h"
#include "doc/inboundtable.h"
#include "doc/ptrstack.h"
#include "doc/translator.h"
#include "zp/zp_codepage.h"
#include "zp/zp_mem.h"

// Bits of the parse-error word.
enum : uint32_t {
    kHTMLErrUnknownTags = 0x1,  // never set by the reader; kept for the callers' accepted sets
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
constexpr uint32_t PARSE_ERR_UNKNOWN_TAGS = kHTMLErrUnknownTags;
constexpr uint32_t PARSE_ERR_NOT_WELL_FORMED = kHTMLErrNotWellFormed;
constexpr uint32_t PARSE_ERR_TABLE_ERROR = kHTMLErrTable;
constexpr uint32_t PARSE_WARN_EXTERNAL_CSS = kHTMLWarnExternalCSS;
constexpr uint32_t PARSE_WARN_BAD_IMAGES = kHTMLWarnBadImages;
constexpr uint32_t PARSE_WARN_SCRIPT = kHTMLWarnScripts;
constexpr uint32_t PARSE_WARN_FORMS = kHTMLWarnForms;
constexpr uint32_t PARSE_WARN_FRAMESETS = kHTMLWarnFrameSets;
constexpr uint32_t PARSE_WARN_IFRAMES = kHTMLWarnIFrames;
constexpr uint32_t PARSE_WARN_EMBEDDED_APPS = kHTMLWarnEmbeddedApps;
constexpr uint32_t PARSE_WARN_IMAGE_MAPS = kHTMLWarnImageMaps;
constexpr uint32_t PARSE_WARN_BAD_EMBEDDED_CONTENT = kHTMLWarnExternalEmbedded;
constexpr uint32_t PARSE_WARN_UNSUPPORTED_TAGS = kHTMLWarnUnsupportedTags;

// A stack of pointers with a fixed capacity; pushes beyond it are counted and their pops give
// nothing back.
using tBoundedStack = tPtrStack;

// Content modes of the reader.
enum : int32_t { ContentNormal = 0, ContentCapture = 1, ContentSkip = 3 };

// A face name and its font number.
struct tHTMLFontEntry {
    char name[256] = {0};
    int16_t number = 0;
};

// A saved input position, kept while the text of a link is read again as HTML.
struct tHTMLInputState {
    const uint8_t* cursor = nullptr;
    uint64_t length = 0;
    const uint8_t* end = nullptr;
    int32_t tagCode = 0;
    ZPHandle captureHandle = 0;
    int32_t contentMode = 0;
    int32_t contentEndCode = 0;
    const uint8_t* start = nullptr;
};

// The element code of a tag name (0: unknown or dropped).
int HTMLTagCode(const char* name);

// The byte of a code point in a single-byte code page; 26 when the page has none.
uint8_t UnicodeToCPByte(uint32_t code, uint16_t cp);

// A named character reference: its code point and the Windows-1252 byte that stands in for it
// (0: none). 0 when the name is unknown (exact, case-sensitive).
uint32_t HTMLEntityCode(const char* name, uint8_t* substitute);

class HTMLParser {
public:
    static constexpr int32_t kStyleStackSize = 50, kListStackSize = 25, kInputStackSize = 10;
    static constexpr int kTagNameMax = 72, kAttrTextMax = 4096, kEntityNameMax = 14, kTextBufferSize = 512;

    explicit HTMLParser(CDocTranslator* partner);
    ~HTMLParser();
    HTMLParser(const HTMLParser&) = delete;
    HTMLParser& operator=(const HTMLParser&) = delete;

    // Sets up the stacks and the style sheet with its built-in rules; false when memory runs out
    // (the parser is then not to be used).
    bool Init();
    // Code page of the input (a byte-order mark at the start replaces it).
    uint16_t codePage = kCPUTF8;
    // Chooses the default font of the partner's target page, once.
    void SetupDefaultFont() { SetDefaultFont(); }
    void SetDefaultFont();
    // Scans one block; (null, 0) ends the input. Returns 0, or the first failure status of the
    // partner's Body or of a capture append (the rest of the block is then not read).
    int32_t Parse(const char* data, uint64_t length);
    uint32_t ErrorWord() const { return parseErrors; }
    uint32_t GetParseErrors() const { return parseErrors; }
    bool HighByte() const { return eightBitSeen != 0; }
    bool HasEightBitText() const { return eightBitSeen != 0; }

    // ---- output ----
    int32_t PutChar(int c);
    int32_t PutString(const char* text);
    int32_t PutBytes(const char* text, uint64_t n);
    int32_t FlushText();
    int NextChar();
    void TrackISO2022(int c);

    // ---- tags ----
    int ScanTag();
    int ScanTagOpening(int& c);
    int ScanTagName(int& c);
    int ScanTagAttributes(int c);
    int32_t DispatchTag();
    enum RawTextStep { kRawText, kRawHeld, kRawEnd };
    RawTextStep RawTextChar(int c);
    void RawTextOut(const char* text, int n);
    void HandleComment(tHTMLAttrList* attrs);

    // ---- character references ----
    void DecodeEntity();
    void FinishEntity(int c);
    void PutReferenceCode(uint32_t code, uint8_t substitute);
    char* DecodeEntitiesInPlace(char* text, uint16_t cp);

    // ---- style ----
    void ApplyStyle();
    void PushStyle(const tHTMLStyle* style);
    void PushFaceBitsOn(uint16_t bits);
    void PushFaceBitsOff(uint16_t bits);
    void SetFont(int number);
    void SetSize(int size);
    void SetFirstIndent(int indent);
    int FindOrAddFont(const char* name);
    int FindFont(const char* name) const;
    const tHTMLFontEntry& GetFontEntry(int number) const;
    int16_t ParseFontSize(const char* text, int base) const;
    int32_t ParseLength(const char* text, int base) const;
    static uint32_t ParseColour(const char* text);
    static uint32_t ParseHexColour(const char* digits);
    void SetColour(uint32_t colour, tHTMLStyle* style);
    void SetBackgroundColour(uint32_t colour, tHTMLStyle* style);
    void SetColourText(const char* text, tHTMLStyle* style) { SetColour(ParseColour(text), style); }
    void SetBackgroundColourText(const char* text, tHTMLStyle* style) {
        SetBackgroundColour(ParseColour(text), style);
    }
    void SetBackgroundImage(char* text, tHTMLStyle* style);
    void SetBackgroundRepeat(const char* text, tHTMLStyle* style);
    void SetBackgroundPosition(const char* text, tHTMLStyle* style);
    void ApplyStyleRules(const char* tag, tHTMLAttrList* attrs, const tHTMLStyle* base, tHTMLStyle* out,
                         tHTMLBoxStyle* box);
    void ApplyCSSDeclarations(const tCSSProperty* list, tHTMLStyle* style, tHTMLBoxStyle* box);
    int FindOrAddSourceFont(const char* name);
    void ApplyCSSBorder(const char* text, tHTMLBoxStyle* box) const;
    void ApplyCSSBorderSide(const char* text, int16_t& side) const;
    void ApplyCSSFont(const char* text, tHTMLStyle* style);
    void ApplyCSSFontFamily(const char* text, tHTMLStyle* style);
    void ApplyCSSListStyleType(const char* text);
    void ApplyCSSMargin(const char* text, int base, tHTMLStyle* style);
    void BeginHeading(const char* tag, int size, tHTMLAttrList* attrs);
    static bool IsListMarginRule(const char* tag, const tCSSProperty* decls);
    static bool IsListTag(const char* tag);

    // ---- the record ----
    int16_t preDepth = 0;
    DTLogProc logCallback = nullptr;
    // The highest level of line logCallback takes: costly dumps are built only when it wants them.
    int32_t logLevel = INT32_MAX;
    bool LogWanted(int32_t level) const { return logCallback && level <= logLevel; }
    uint32_t parseErrors = 0;
    char tagName[kTagNameMax + 1] = {0};
    int tagNameLen = 0;
    char attrText[kAttrTextMax + 1] = {0};
    int attrTextLen = 0;
    char rawTagText[4172] = {0};
    char entityName[kEntityNameMax + 1] = {0};
    uint8_t isStartTag = 0;
    uint8_t isSelfClosing = 0;
    CDocTranslator* partner = nullptr;
    const uint8_t* inputStart = nullptr;
    uint64_t inputLength = 0;
    const uint8_t* inputCursor = nullptr;
    const uint8_t* inputEnd = nullptr;
    int32_t contentMode = ContentNormal;
    int32_t contentEndCode = 0;
    int32_t savedContentMode = 0, savedContentEndCode = 0;
    int32_t tagCode = 0;
    int32_t previousTagCode = 0;
    ZPHandle captureHandle = 0;
    ZPHandle styleCapture = 0;
    tHTMLStyle currentStyle, sentStyle;
    tHTMLFontEntry docFonts[32];
    uint64_t charsOut = 0, charsAtDivStart = 0;
    char textBuffer[kTextBufferSize + 16] = {0};
    int textLen = 0;
    int32_t pushback = -1;
    uint8_t eightBitSeen = 0;
    int32_t iso2022DoubleByte = 0, iso2022ByteParity = 0, iso2022Escape = 0, iso2022SeqLen = 0, iso2022Saved = 0;
    uint8_t iso2022Seq[4] = {0};
    const char* injectedText = nullptr;
    int32_t injectedPos = 0;
    int16_t commentState = 0;
    int16_t bodyDepth = 0, headDepth = 0;
    int16_t tagScanState = 0;
    int16_t divDepth = 0, embedDepth = 0, formDepth = 0, framesetDepth = 0, iframeDepth = 0;
    int16_t attrQuoteState = 0;
    uint8_t started = 0;
    uint8_t rowOpen = 0, cellOpen = 0;
    int16_t scriptDepth = 0;
    uint8_t suppressText = 0;
    uint8_t spaceSuppressed = 1;
    uint8_t pendingSpace = 0;
    uint8_t atBlockStart = 1;
    uint8_t anchorIsName = 0;
    uint8_t pendingBreak = 0;
    // A nested list ended and its numbering stops at the next output, unless an item of the
    // outer list comes first (it sends its own numbering).
    uint8_t numberingStopDue_ = 0;
    uint8_t defaultFontSet = 0;
    tHTMLListState listState;
    char linkHref[1024] = {0};
    char linkTarget[64] = {0};
    char linkTitle[128] = {0};
    tBoundedStack styleStack, listStack, inputStack;
    tInboundTableStack tableModel;  // the open tables
    uint8_t cellStyle[60] = {0};    // the style record of the last cell opened
    DTProgressProc progressCallback = nullptr;
    void* progressUser = nullptr;

    // ---- table callbacks of the table model ----
    void TableCellAdded(int32_t* runIndexSlot, const tCellFormat* format, int32_t* objIndex);
    int32_t TableCellInserted(int32_t runIndex, const tCellFormat& format);
    int32_t TableCellUpdate(int32_t runIndex, int32_t objIndex, const tCellFormat& format);
    int32_t TableUpdate(int32_t tableIndex, int32_t rows, int32_t cols, tColumnWidth width, const char* caption,
                        const tColumnWidth* columnWidths);
    tCSSRuleList* styleSheet = nullptr;
    uint8_t convBuffer[4096 + 64] = {0};
    int32_t heldOver = 0;

private:
    int32_t ScanBlock();
    int32_t TextLoop();
    int32_t WriteChar(int c);
    int32_t CaptureBytes(const char* p, uint64_t n);
    int32_t SendBody(const char* p, uint64_t n);
    void Break() { (void)PutChar('\r'); }
    void LineBreakOnce();
    void Cell();
    void StyleStep(const char* name, const tHTMLStyle* base);
    void RunHandler(int32_t code, tHTMLAttrList* attrs);
    void StyledElement(tHTMLAttrList* attrs, uint16_t setBits, uint16_t clearBits, int sizeDelta, int font,
                       const char* name);
    void SkippedElement(uint32_t bits, int32_t until, int16_t* depth, bool flush);
    bool RunPhraseHandler(int32_t code, tHTMLAttrList* attrs);
    bool RunUnsupportedHandler(int32_t code, tHTMLAttrList* attrs);
    bool RunSkippingHandler(int32_t code, tHTMLAttrList* attrs);
    bool RunBlockHandler(int32_t code, tHTMLAttrList* attrs);
    void HandleScript();
    void HandleLink(tHTMLAttrList* attrs);
    void HandleAnchor(tHTMLAttrList* attrs);
    void EndAnchor();
    void HandleImage(tHTMLAttrList* attrs);
    void HandleRule(tHTMLAttrList* attrs);
    void HandleParagraph(tHTMLAttrList* attrs);
    void HandleDiv(tHTMLAttrList* attrs);
    void HandleFont(tHTMLAttrList* attrs);
    void HandleBody(tHTMLAttrList* attrs);
    void HandleHead(tHTMLAttrList* attrs);
    void HandleStyle(tHTMLAttrList* attrs);
    void HandleListStart(int32_t code, tHTMLAttrList* attrs);
    void HandleListEnd(int32_t code);
    void HandleDL();
    void HandleLI(tHTMLAttrList* attrs);
    void HandleDT();
    void HandleDD();
    void EndListItem();
    // The end-tag style step of name (a pop), whatever tag is being handled.
    void PopStyleStep(const char* name);
    void ListBreak();
    void DueBreak();
    bool EndTableLists();
    bool ListEndOutsideTable() const { return !tableLists_.empty() && ListDepth() <= tableLists_.back().depth; }
    void ResumeTableLists(bool listsLeftOpen);
    void SendNumbering(const tHTMLListState& state, int16_t kind, int32_t start);
    int32_t ListDepth() const { return listStack.TopIndex() + 1 + listStack.DroppedPushes(); }
    void SendTableTabs();
    void HandleTable(tHTMLAttrList* attrs);
    struct tTableAttrs;
    void ReadTableAttributes(tHTMLAttrList* attrs, tHTMLStyle& work, tHTMLBoxStyle& box, tTableAttrs& t);
    static void SetTableBorders(const tTableAttrs& t, tHTMLBoxStyle& box);
    void StartTable(tHTMLAttrList* attrs);
    void EndTable();
    void HandleCaption();
    void HandleCol(tHTMLAttrList* attrs);
    void HandleRow(tHTMLAttrList* attrs);
    void HandleCell(tHTMLAttrList* attrs, bool header);
    void EndCell();
    void WidenStoredTableBorder(int32_t tableRun, int16_t width);
    bool InRefusedTable() const { return !openTables_.empty() && !openTables_.back(); }
    size_t OpenTables() const { return openTables_.size(); }
    void SkipUntil(int32_t code) {
        contentMode = ContentSkip;
        contentEndCode = code;
    }
    void DisposeCapture() {
        if (captureHandle) ZPDisposeHandle(captureHandle);
        captureHandle = 0;
    }
    void Flag(uint32_t bits) { parseErrors |= bits; }
    static void Dec(int16_t& counter, uint32_t* errors);

    int32_t status_ = 0;  // the first failure of the current Parse call
    bool lastWasCR_ = false;
    bool runJustBegan_ = false;
    bool entityPending_ = false, entityNumeric_ = false;
    int entityStage_ = 0, entityLen_ = 0;
    int scanStep_ = 0;  // 1: nothing read after "<" yet, 2: after "<!", 3: after "<!-"
    // Inside a script or style element (the name of its tag, lower case; empty outside): its text
    // holds no markup up to its end tag. rawHeld_ the characters read so far that may begin
    // that end tag ("</scr").
    char rawEndName_[24] = {0};
    char rawHeld_[28] = {0};
    int rawHeldLen_ = 0;
    char lastOut_ = 0;  // the last byte written to the text
    tHTMLAttrList* currentAttrs_ = nullptr;
    int32_t scriptSavedMode_ = 0, scriptSavedEndCode_ = 0;
    bool ended_ = false;
    bool initOK_ = false;
    bool cellIsHeader_ = false;
    std::vector<bool> openTables_;  // per open TABLE, innermost last: whether the partner took it
    // Per open TABLE, innermost last: the list state around it and the list depth at its start.
    // A table's cells begin outside every list, as in a browser.
    struct tTableListScope {
        tHTMLListState state;
        int32_t depth;
    };
    std::vector<tTableListScope> tableLists_;
    int32_t reparseDepth_ = 0;
};
