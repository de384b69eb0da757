// The compiled form of a page, form or list template: one flat run of 32-bit words in the host's
// byte order, never written to a file or a connection.
//
//   word 0      length word: the bytes that follow it, terminator included
//   records     each on a multiple of 4; variable parts padded with zero bytes to 4
//   terminator  one zero word
//
// A record's kind is the top byte of its header word (TemplateRecordKind). The builder appends
// records; the reader walks them and checks every length word, text run, argument list and jump
// against the end of the bytes it was given, so that a damaged template ends a walk instead of
// sending what lies past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zp/zp_mem.h"

// A compiled template held in one handle (length word first).
using CompiledTemplate = ZPHandle;

enum TemplateRecordKind : uint32_t {
    kRecordText = 0x00,       // bits 0-23: text length, then the text
    kRecordErrorText = 0x08,  // bits 0-23: text length, then a message placed by the compiler
    kRecordJump = 0x10,       // bits 0-23: signed offset from the record's first byte
    kRecordSSI = 0x20,        // bits 8-15 op, bit 7 compiled argument, bits 0-6 argument kind
    kRecordTag = 0x80,        // bits 0-15: tag code
    kRecordTagArgs = 0xC0,    // bits 16-23 item count (mod 256), bits 0-15 tag code; list size, items
};

// Argument-list items of a tag record (the item header's top nibble of its low 16 bits).
enum : uint32_t { kItemText = 0x1000, kItemAssign = 0x2000, kItemTemplate = 0x3000 };

// The longest literal run the compiler writes, and the longest text a reader accepts.
constexpr uint32_t kTemplateRunMax = 4095;
constexpr uint32_t kTemplateTextReadMax = 16384;
// n rounded up to a whole number of words.
constexpr size_t TemplatePad4(size_t n) { return (n + 3) & ~size_t(3); }
// An empty compiled template: the length word 4 and the terminator.
constexpr size_t kEmptyTemplateSize = 8;

// SSI ops and argument kinds as the compiler writes them.
enum : uint32_t {
    kSSIConfig = 0, kSSIInclude = 1, kSSIEcho = 2, kSSIFsize = 3, kSSIFlastmod = 4, kSSIExec = 5, kSSIPrintenv = 6,
    kSSISet = 7, kSSIIf = 8, kSSIElif = 9, kSSIElse = 10, kSSIWhile = 12, kSSIDefine = 14, kSSIMacro = 15,
    kSSIImgData = 16,
};
enum : uint32_t {
    kSSIKindErrMsg = 1, kSSIKindTimeFmt = 2, kSSIKindSizeFmt = 3, kSSIKindVirtual = 4, kSSIKindFile = 5,
    kSSIKindVar = 6, kSSIKindCmd = 7, kSSIKindCGI = 8, kSSIKindValue = 9, kSSIKindExpr = 10,
    kSSIKindEscapeChars = 11, kSSIKindIcn = 12, kSSIKindPic = 13, kSSIKindNdx = 14, kSSIKindField = 15,
    kSSIKindMacro = 16,
    // echo var written as it is (encoding="none") and percent-encoded (encoding="url"); kind 6
    // echoes HTML-escaped.
    kSSIKindVarRaw = 17, kSSIKindVarURL = 18,
};
constexpr uint32_t kSSICompiledArg = 0x80;

// SSI ops whose record carries a jump word after its header (the compiler writes 8, 9, 12, 14;
// readers also step over one for 10 and 17).
bool SSIOpHasJumpWord(uint32_t op);

// Appends records to a growing compiled template. Failures to grow throw std::bad_alloc; the
// compiler turns that into status 1002 at its outer edge.
class TemplateBuilder {
  public:
    TemplateBuilder() { Word(0); }
    void Word(uint32_t w) { fBytes.append(reinterpret_cast<const char*>(&w), 4); }
    void PutWord(size_t at, uint32_t w) { fBytes.replace(at, 4, reinterpret_cast<const char*>(&w), 4); }
    // A text or error-text record of at most kTemplateRunMax bytes; longer texts are cut there.
    void Text(uint32_t kind, std::string_view text);
    // A tag record without arguments.
    void Tag(uint32_t code) { Word((kRecordTag << 24) | (code & 0xFFFF)); }
    // A tag record with its argument list.
    void TagWithArgs(uint32_t code, uint32_t itemCount, std::string_view list);
    // An SSI record of op with argument kind: a text argument (NUL-ended, padded) or, compiled, a
    // whole compiled template; the jump word is written for the ops that carry one. Its position.
    size_t SSIText(uint32_t op, uint32_t kind, std::string_view text, int32_t jumpWord = -1);
    size_t SSICompiled(uint32_t op, uint32_t kind, std::string_view compiled, int32_t jumpWord = -1);
    uint32_t WordAt(size_t at) const;
    // A jump record (offset from its own first byte); its position, for PatchJump.
    size_t Jump(int32_t offset);
    void PatchJump(size_t at, int32_t offset);
    // The records of another compiled template copied in (without its length word and terminator).
    void Inline(std::string_view compiled);
    // The terminator and the length word; the bytes are complete afterwards.
    void Finish();
    size_t Size() const { return fBytes.size(); }
    std::string& Bytes() { return fBytes; }

  private:
    std::string fBytes;
};

// One record as the reader sees it.
struct TemplateRecord {
    uint32_t header = 0;
    uint32_t kind = 0;                 // the top byte
    size_t offset = 0;                 // of the record from the first byte (the length word)
    std::string_view text;             // text and error-text records
    int32_t jump = 0;                  // jump records: the offset; SSI records: the jump word
    bool hasJumpWord = false;          // SSI records
    uint32_t code = 0;                 // tag records: the tag code; SSI records: the op
    uint32_t itemCount = 0;            // tag records with arguments
    std::string_view arguments;        // tag records: the item bytes; SSI records: the argument bytes
    size_t next = 0;                   // offset of the record that follows in order
    size_t end = 0;                    // the end of the records it was read from
};

// The outcome of reading one record.
enum class TemplateReadStatus {
    kRecord,       // a record was read
    kEnd,          // the terminator or the end given by the length word
    kBadLength,    // a length word that does not fit the bytes
    kBadText,      // a text or error text above kTemplateTextReadMax, or past the end
    kBadArguments, // an argument list or SSI argument past the end
    kBadKind,      // an unknown record kind
    kBadOffset,    // a record position that is not a whole word inside the records
};
const char* TemplateReadStatusText(TemplateReadStatus status);

// Reads the records of the compiled bytes [data, data + size). Every part of a record is checked
// against the end that the length word gives, and that end against size.
class TemplateReader {
  public:
    TemplateReader(const uint8_t* data, size_t size);
    // False when the length word is missing or does not fit the bytes (status() says why).
    bool Valid() const { return fStatus == TemplateReadStatus::kRecord; }
    TemplateReadStatus status() const { return fStatus; }
    // The end of the records (4 + the length word).
    size_t End() const { return fEnd; }
    uint32_t LengthWord() const { return fLength; }
    // The record at offset into *out.
    TemplateReadStatus Read(size_t offset, TemplateRecord* out) const;
    const uint8_t* Data() const { return fData; }

  private:
    const uint8_t* fData;
    size_t fSize;
    size_t fEnd = 0;
    uint32_t fLength = 0;
    TemplateReadStatus fStatus = TemplateReadStatus::kRecord;
};

// A 32-bit word at offset of any alignment.
uint32_t TemplateWordAt(const uint8_t* data, size_t offset);

// The argument items of a tag record, read in order: the next item at or after *cursor whose kind
// is in wanted (a set of kTagArg* bits) into *out (the text up to its NUL, or the nested
// template's bytes) with *cursor moved past it; 0 when none is left (*cursor becomes the item
// count), else kTagArgWord, kTagArgAssign or kTagArgBlock. Every length is checked against the
// record's argument bytes; an item of no known kind ends the walk.
enum : int { kTagArgWord = 1, kTagArgAssign = 2, kTagArgBlock = 4 };
int TemplateNextArgument(const TemplateRecord& record, int32_t* cursor, int wanted, std::string_view* out);

// A readable listing of the records of a compiled template, one line per record:
//   text "..." / error "..." / jump +8 / ssi op=8 kind=10 compiled jump=24 args=16 {...} /
//   ssi op=7 kind=6 args=4 "name" /
//   tag 19 / tag 12 items=2 [text "a"] [assign "x=1"] [template {...}]
// Texts are printed with C escapes (\n, \r, \t, \", \\, \xNN). A record the reader refuses ends
// the listing with "! " and the reason.
std::string DumpCompiledTemplate(const uint8_t* data, size_t size);
std::string DumpCompiledTemplate(std::string_view bytes);
