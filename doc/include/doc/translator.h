// Document translators: a reading translator turns its format into formatting events that its
// partner, a writing translator, turns into its own format in a CDocBuf.
#pragma once

#include <climits>
#include <cstdint>

#include "doc/docbuf.h"
#include "zp/zp_mem.h"

// Status codes of the translators.
enum : int32_t {
    kDTErrNotSupported = 4900,
    kDTErrAlreadyInit = 4901,
    kDTErrNoParser = 4902,
    kDTErrBadArgument = 4910,
    kDTErrTooShort = 4911,
    kDTErrStopped = 4912,
    kDTErrNotResolved = 4920,
    kDTErrEndWithLength = 4999,
    kDTErrNoMemory = 1002,
};

// An embedded object, as it travels with the events.
struct tObjectInfo {
    int32_t runLength = 0;
    int32_t objectIndex = -1;
    int32_t dataId = -1;
    const char* name = nullptr;
    const char* title = nullptr;
    uint32_t typeCode = 0;
    int32_t attachmentId = -1;
    int32_t width = 0;
    int32_t height = 0;
    int16_t hSpace = 0;
    int16_t noSize = 0;
    uint32_t alignment = 4;
    const uint8_t* data = nullptr;
    uint64_t dataLen = 0;
};

// A list numbering; the initial value means that no list applies.
struct tNumSpec {
    int16_t listType = 0;
    int16_t styleFlags = 0;
    int16_t value3 = 0;
    int16_t indent = 18;
    uint16_t bullet = 0x2022;
    int16_t value6 = 12;
    int32_t value32 = 0;
    int32_t start = -1;
};
// All eight fields equal; a missing right-hand side is never equal.
bool NumSpecEqual(const tNumSpec& a, const tNumSpec* b);

struct tDocProperties {
    int16_t value0 = 0;
    uint16_t flags = 16;
    uint32_t background = 0xFFFFFF00u;
    int32_t backgroundPicture = -1;
    int16_t top = 10, left = 10, bottom = 10, right = 10;
    int16_t value14 = 0, value2 = 0;
};

struct tPageProperties {
    int16_t value0 = 0;
    int16_t value1 = 16;
    uint32_t colour1 = 0xFFFFFF00u;
    uint32_t colour2 = 0xFFFFFF00u;
    int32_t backgroundPicture = -1;
    int16_t v100[4] = {100, 100, 100, 100};
    int16_t last = 0;
};

using DTLogProc = void (*)(int32_t level, const char* fmt, ...);
using DTProgressProc = int (*)(void* user);
using DTObjectURLProc = int32_t (*)(const tObjectInfo* obj, void* user, char* url, uint32_t urlSize, char* extra,
                                    uint32_t extraSize);
using DTLinkURLProc = int32_t (*)(const char* target, void* user, char* url, uint32_t urlSize);
// The MIME type of an object the type list names none for (a picture known by its bytes); false
// when the caller does not know it either.
using DTObjectTypeProc = bool (*)(const tObjectInfo* obj, void* user, char* type, uint32_t typeSize);
using DTFontSizeProc = int16_t (*)(int16_t size, void* user);
using DTOutputFilterProc = int32_t (*)(ZPHandle* output, void* user);
using DTTextProc = void (*)(int32_t kind, const char* text, uint64_t len, void* user);

int32_t DefaultObjectURL(const tObjectInfo* obj, void* user, char* url, uint32_t urlSize, char* extra,
                         uint32_t extraSize);
int32_t DefaultLinkURL(const char* target, void* user, char* url, uint32_t urlSize);
int16_t DefaultFontSize(int16_t size, void* user);
int32_t DefaultOutputFilter(ZPHandle* output, void* user);

class CDocTranslator {
public:
    CDocTranslator();
    virtual ~CDocTranslator();
    CDocTranslator(const CDocTranslator&) = delete;
    CDocTranslator& operator=(const CDocTranslator&) = delete;

    virtual void SetProgressCallback(DTProgressProc proc, void* user);
    [[nodiscard]] virtual int32_t IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                                     void* user);
    virtual void SetPartner(CDocTranslator* partner) { partner_ = partner; }
    [[nodiscard]] virtual int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                                      void* user);
    virtual bool SetSrcCharSet(uint16_t cp);
    virtual bool SetDstCharSet(uint16_t cp);
    virtual int32_t StyleData(const void*, uint64_t) { return 0; }
    virtual int32_t DocEditData(const void*, uint64_t) { return 0; }
    // (null, 0) ends the input.
    virtual int32_t BodyData(const char* text, uint64_t len) = 0;
    // All four data arguments or none; none clears the stored signature.
    virtual int32_t SetSignature(const char* text, uint64_t textLen, const void* docEdit, uint64_t docEditLen,
                                 uint16_t cp);
    virtual void SuppressSignature() { signatureSuppressed_ = true; }

    // ---- formatting events ----
    virtual void Begin() {}
    // (null, 0) ends the document.
    virtual int32_t Body(const char* text, uint64_t len) = 0;
    virtual void Font(const char*) {}
    virtual void Size(int16_t) {}
    virtual void Face(int16_t) {}
    virtual void Colour(uint16_t, uint16_t, uint16_t) {}
    virtual void BackgroundColour(uint16_t, uint16_t, uint16_t) {}
    virtual void Justification(int16_t) {}
    virtual void Margins(int16_t, int16_t) {}
    virtual void Indents(int16_t, int16_t, int16_t) {}
    virtual void ReservedEvent(int32_t) {}
    virtual void Tabstops(const int16_t*, int32_t) {}
    virtual int32_t Object(const tObjectInfo&) { return kDTErrNotSupported; }
    virtual void Rule(int32_t, int16_t, int16_t, int16_t, uint32_t, uint32_t, int16_t) {}
    virtual void PageBreak(int32_t) {}
    virtual void Link(int32_t, const char*, const char*, const char*, int16_t) {}
    virtual void Marker(int32_t, const char*) {}
    virtual void ParaSpacing(int16_t) {}
    virtual void NumSpec(const tNumSpec&, const char*, int32_t) {}
    virtual void LineSpacing(int16_t) {}
    virtual void DocProperties(const tDocProperties&, const tObjectInfo*) {}
    virtual void PageProperties(const tPageProperties&, const tObjectInfo*) {}
    virtual int32_t Table(int32_t, const uint8_t*, const uint8_t*, int32_t) { return -1; }
    // The table's format at its end, with its caption (null for none).
    virtual void TableUpdate(int32_t, const uint8_t*, uint32_t, int32_t, const char*) {}
    // The caption of the table whose Table event comes next (the event carries no text).
    virtual void TableCaption(const char*) {}
    virtual int32_t TableCell(int32_t, const uint8_t*, const uint8_t*, int32_t* objectIndex) {
        if (objectIndex) *objectIndex = -1;
        return -1;
    }
    virtual int32_t InsertCell(int32_t, int32_t, const uint8_t*, const uint8_t*) { return -1; }
    virtual int32_t UpdateCell(int32_t, int32_t, const uint8_t*) { return -1; }

    // ---- options ----
    virtual void SetNested(uint32_t mode) { isNested_ = mode; }
    virtual void SetEditable(int32_t flag) { editable_ = flag; }
    virtual void SetNoFonts() { noFonts_ = 1; }
    virtual void SetSpareFlag() { spare_ = 1; }
    virtual void SetQPEncode(uint32_t flag) { qpEncode_ = flag; }
    // The highest level of line the log procedure takes (every level until set): lines above it
    // are not even formatted, which matters for the per-character trace lines.
    void SetLogLevel(int32_t level) { logLevel_ = level; }
    virtual void SetEscapeFlags(uint16_t flags) { escapeFlags_ = flags; }
    // At most 64 characters; null restores backslash, apostrophe and double quote.
    virtual void SetEscapeChars(const char* chars);
    virtual void SetMediaOptions(uint8_t embed, uint8_t autoplay) {
        embedMedia_ = embed;
        autoplay_ = autoplay;
    }
    virtual void SetSkipCount(uint64_t n) { skipCount_ = n; }
    virtual void SetMaxLength(uint64_t n) { maxLength_ = n; }
    virtual uint64_t GetOutputCount() { return outputCount_; }
    virtual void SelectPage(int32_t page) { selectedPage_ = page; }
    virtual void SetTextCallback(DTTextProc proc, void* user) {
        textProc_ = proc;
        textUser_ = user;
    }
    virtual void ImageRef(const char*, int32_t, int32_t) {}
    virtual void LinkRef(const char*, const char*) {}
    virtual void HiddenText() {}
    virtual void* GetStyledDoc() { return nullptr; }
    // Drops a byte-order mark at the start of the text given to Body. Returns the number of bytes
    // of this chunk to skip, or -1 when the chunk is held until more bytes decide. Bytes held from
    // earlier chunks that are not part of a mark stay readable through HeldBOMBytes until the
    // caller writes them (ClearHeldBOMBytes); with final set they go to the sink with Write.
    virtual int64_t CheckBOM(const void* data, uint64_t len, bool final);

    void SetObjectURLCallback(DTObjectURLProc proc, void* user) {
        objectURL_ = proc;
        objectURLUser_ = user;
    }
    void SetObjectTypeCallback(DTObjectTypeProc proc, void* user) {
        objectType_ = proc;
        objectTypeUser_ = user;
    }
    void SetLinkURLCallback(DTLinkURLProc proc, void* user) {
        linkURL_ = proc;
        linkURLUser_ = user;
    }
    void SetFontSizeCallback(DTFontSizeProc proc, void* user) {
        fontSize_ = proc;
        fontSizeUser_ = user;
    }
    void SetOutputFilterCallback(DTOutputFilterProc proc, void* user) {
        outputFilter_ = proc;
        outputFilterUser_ = user;
    }
    // At most 32 characters; null empties it.
    void SetLinkTarget(const char* name);

    uint32_t Mode() const { return mode_; }
    DTFontSizeProc FontSizeCallback() const { return fontSize_; }
    void* FontSizeUser() const { return fontSizeUser_; }
    uint16_t SrcCharSet() const { return srcCS_; }
    uint16_t DstCharSet() const { return dstCS_; }
    bool IsMultibyte() const { return isMultibyte_; }
    const char* EscapeChars() const { return escapeChars_; }
    const char* LinkTarget() const { return linkTarget_; }
    int32_t SelectedPage() const { return selectedPage_; }
    bool SignatureSuppressed() const { return signatureSuppressed_; }
    ZPHandle SignatureText() const { return sigText_; }
    ZPHandle SignatureDocEdit() const { return sigDocEdit_; }
    uint16_t SignatureCharSet() const { return sigCS_; }
    const uint8_t* HeldBOMBytes(uint64_t* count) const {
        *count = bomHeld_;
        return bomBuf_;
    }
    void ClearHeldBOMBytes() { bomHeld_ = 0; }

protected:
    DTFontSizeProc fontSize_ = DefaultFontSize;
    void* fontSizeUser_ = nullptr;
    uint32_t mode_ = 0;
    DTLogProc log_ = nullptr;
    int32_t logLevel_ = INT32_MAX;
    bool LogWanted(int32_t level) const { return log_ && level <= logLevel_; }
    DTProgressProc progress_ = nullptr;
    void* progressUser_ = nullptr;
    uint16_t srcCS_ = 10000;
    uint16_t dstCS_ = 10000;
    bool isMultibyte_ = false;
    uint32_t isNested_ = 0;
    int32_t editable_ = 0;
    int32_t noFonts_ = 0;
    int32_t spare_ = 0;
    char linkTarget_[33] = {0};
    uint32_t qpEncode_ = 0;
    uint16_t escapeFlags_ = 0;
    char escapeChars_[65];
    uint64_t skipCount_ = 0;
    uint64_t maxLength_ = 4294967295u;
    uint64_t outputCount_ = 0;
    uint32_t pageCounter_ = 0;
    int32_t selectedPage_ = -1;
    uint8_t embedMedia_ = 0;
    uint8_t autoplay_ = 0;
    uint8_t bomBuf_[8] = {0};
    uint64_t bomHeld_ = 0;
    bool bomChecked_ = false;
    ZPHandle sigText_ = 0;
    ZPHandle sigDocEdit_ = 0;
    uint16_t sigCS_ = 0;
    bool signatureSuppressed_ = false;
    CDocTranslator* partner_ = nullptr;
    CDocBuf* sink_ = nullptr;
    DTTextProc textProc_ = nullptr;
    void* textUser_ = nullptr;
    DTOutputFilterProc outputFilter_ = DefaultOutputFilter;
    void* outputFilterUser_ = nullptr;
    DTObjectURLProc objectURL_ = DefaultObjectURL;
    void* objectURLUser_ = nullptr;
    DTObjectTypeProc objectType_ = nullptr;
    void* objectTypeUser_ = nullptr;
    DTLinkURLProc linkURL_ = DefaultLinkURL;
    void* linkURLUser_ = nullptr;
};

// Builds a table record (12 + 4 x columns bytes) and sends it as Table to tr; -1 when the style or
// the width word is missing.
int32_t MakeTable(CDocTranslator* tr, int32_t runLength, const uint8_t* style, int32_t value, int32_t columns,
                  const uint32_t* tableWidth, int32_t extra, const uint32_t* columnWidths);
// Builds the same record, lets the table-record check double it when a width half is negative
// (absolute values first, then the record as given) and sends it as TableUpdate to tr. Nothing is
// sent without the width word or memory.
void MakeTableUpdate(CDocTranslator* tr, int32_t runIndex, int32_t value, int32_t columns, const uint32_t* tableWidth,
                     int32_t extra, const uint32_t* columnWidths, const char* caption = nullptr);
