// The HTML alternative body of a message written as a MIME part: the stored HTML passes through
// with the sources of its pictures rewritten to the message's attachment URLs, the signature
// is added as HTML, and everything is written quoted-printable. Also the conversion of HTML into
// plain text for messages that have only an HTML body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "doc/translator.h"

// The UTF-8 text of an HTML5 named character reference given with its ';' and without its '&'
// ("colon;" gives ":"); null for a name HTML5 does not define (names are case-sensitive).
const char* HTMLNamedReferenceText(const char* name);

class CDTAltBody : public CDocTranslator {
public:
    CDTAltBody();
    ~CDTAltBody() override;

    [[nodiscard]] int32_t IInboundTranslator(CDocTranslator*, DTLogProc, DTProgressProc, void*) override {
        return kDTErrNotSupported;
    }
    [[nodiscard]] int32_t IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress,
                                              void* user) override;
    int32_t BodyData(const char*, uint64_t) override { return kDTErrNotSupported; }
    void Begin() override;
    // (null, 0) ends the document; (null, n) is 4999.
    int32_t Body(const char* text, uint64_t len) override;

    // A document head to write instead of the built-in one (owned by the caller).
    ZPHandle headHandle = 0;

private:
    [[nodiscard]] int32_t WriteHead();
    [[nodiscard]] int32_t Filter(uint8_t ch);
    [[nodiscard]] int32_t Put(uint8_t ch);
    [[nodiscard]] int32_t PutText(const char* p, uint64_t n);
    [[nodiscard]] int32_t FlushLine();
    [[nodiscard]] int32_t PictureTag();
    [[nodiscard]] int32_t SplitMultiByte(bool atEnd);
    [[nodiscard]] int32_t WriteSignature();
    void Log(int32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    std::unique_ptr<CBSQPEncode> qp_;
    bool headWritten_ = false;
    bool multiByte_ = false;
    bool ended_ = false;
    int32_t tagState_ = 0;
    std::string tag_;  // a picture tag being collected, from "<img " on
    char line_[512];
    uint32_t lineLen_ = 0;
    char mb_[257];
    uint32_t mbLen_ = 0;
    char conv_[2 * 513 + 8];
};

// The table of character references and line-break tags that HTML-to-text conversion uses;
// built once. False when an entry could not be stored.
bool InitHTMLTextTable();
// Converts NUL-terminated HTML into plain text in place (tags removed, line breaks and
// paragraph ends as CR, references decoded to UTF-8) and returns text.
char* HTMLToTextInPlace(char* text);
// Copies the HTML, converts it and, when docEdit is given, makes a one-run DocEditData for it.
// The caller frees *text and *docEdit with ZPDisposePtr. False when memory ran out.
bool HTMLBodyToText(const char* html, uint64_t len, char** text, uint64_t* textLen, void** docEdit,
                    uint64_t* docEditLen);
// A DocEditData block (code page 65001) with one run of textLen characters in a default text
// style; null when it cannot be made. Freed with ZPDisposePtr.
void* MakeTextDocEditData(uint64_t textLen, uint64_t* size);
// True when the text holds a reference or tag of the table, or a "<" followed later by ">".
bool ContainsHTMLMarkup(const char* text, uint64_t len);
