// Character-set conversion: the one entry through which all text of the program changes code page,
// plus the questions callers ask about code pages, scratch buffers and the user's locale.
//
// Text inside the program is UTF-8 (code page 65001, GetNativeCodePage()). Code pages are unsigned
// 16-bit numbers in the Windows numbering; 20000 stands for "the default charset" (no conversion).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_codepage.h"
#include "zp/zp_locale.h"

// ---- Code pages with a meaning of their own: kCPUTF8, kCPDefault and kin (zp_codepage.h) ----

// ---- Conversion arguments ----
// Line-end handling. A line end in the source is CR LF, a lone CR or a lone LF.
typedef int32_t LineEndMode;
enum : int32_t {
    kLineEndTarget = 0,  // the target page's default line end
    kLineEndSource = 1,  // the source page's default line end
    kLineEndCR = 2,
    kLineEndLF = 3,      // (also any value not listed)
    kLineEndCRLF = 4,
    kLineEndNone = 5,    // CR and LF pass unchanged; when nothing converts, see CharsetConvert
    kLineEndKeep = 6,    // the same as 5 inside the engine
};

// Unicode normalisation forms.
typedef int32_t NormalizationForm;
enum : int32_t {
    kNormDefault = -1,  // none into Unicode, canonical composition out of it
    kNormNone = 0,
    kNormNFC = 1,
    kNormNFD = 2,
    kNormNFKC = 3,
    kNormNFKD = 4,
};

// Conversion flags.
enum : uint8_t {
    kCSFlagReadBOM = 1,   // a byte-order mark at the start of a Unicode source is skipped and sets the source page
    kCSFlagComplete = 2,  // nothing follows the source: a trailing CR or cut character is final
    kCSFlagWriteBOM = 4,  // write the target form's byte-order mark first (Unicode targets)
    kCSFlagStrict = 8,    // stop before malformed input or an unmappable character instead of writing SUB (26)
};

// A source length with all bits set: the source is NUL-terminated in its page (Unicode pairs only).
constexpr uint64_t kCSNulTerminated = ~uint64_t(0);

// The character written for malformed input and for characters the target cannot hold (ASCII SUB).
constexpr uint32_t kCSSubstitute = 26;

// ---- The conversion entry ----
// Converts srcLen bytes of src from *srcCP into dst (capacity *dstLen on entry, bytes written on
// return) in *dstCP. Returns the number of source bytes consumed; 0 means nothing was converted
// (and *dstLen is 0). A result below srcLen means the destination filled up, or the source ended
// inside a character or a CR LF pair: convert the rest in a further call (or pass
// kCSFlagComplete). With kCSFlagReadBOM a source byte-order mark may change *srcCP; a Unicode
// source with a target of 0 or 20000 gets a target chosen for the text, stored in *dstCP.
// Two other pages without a translator of their own pair convert through Unicode when both have
// their translators (line ends then pass unchanged). Shifted output (ISO-2022, UTF-7) ends every
// call unshifted, so each call's result reads on its own; ISO-2022-KR and -CN are written as
// RFC 1557 and RFC 1922 describe them (G1 designation, SO and SI).
// Mode 5 (kLineEndNone) with a pair that nothing converts: between two non-Unicode pages of which
// one is 0 or 20000 (no conversion) the bytes are copied unchanged, cut to the room; otherwise
// ASCII passes and every other character becomes SUB. Raw bytes are never passed off as converted
// Unicode text.
uint64_t CharsetConvert(const void* src, uint64_t srcLen, uint16_t* srcCP, void* dst, uint64_t* dstLen,
                        uint16_t* dstCP, LineEndMode mode, uint8_t flags, NormalizationForm norm);

// Converts the NUL-terminated text src into dst (dstSize bytes) and terminates it with the
// target's NUL character; returns the bytes written without the terminator (0 when dstSize cannot
// hold the terminator; nothing is written then).
uint32_t CharsetConvertString(const char* src, uint16_t srcCP, char* dst, uint32_t dstSize, uint16_t dstCP,
                              LineEndMode mode);

// Converts the NUL-terminated text in buf into dstCP in the same buffer, cut at bufSize bytes
// (terminator included; bufSize < 0: the text's own size is the limit). Returns source bytes
// consumed. Safe to call from any thread.
uint32_t CharsetConvertInPlace(char* buf, int32_t bufSize, uint16_t srcCP, uint16_t dstCP);

// Converts a counted string (length byte, then up to 255 bytes) in place; bufSize is the size of
// the whole buffer. Returns source bytes consumed. Safe to call from any thread.
int16_t CharsetConvertPString(unsigned char* pstr, int32_t bufSize, uint16_t srcCP, uint16_t dstCP);

// Conversion between two Unicode forms (1200, 1201, 12000, 12001, 65000, 65001); returns the bytes
// written and sets *srcLen to the bytes consumed; 0 (and *srcLen 0) when an argument is missing or
// a page is not a Unicode form.
uint64_t UnicodeConvert(const void* src, uint64_t* srcLen, uint16_t* srcCP, void* dst, uint64_t dstSize,
                        uint16_t dstCP, NormalizationForm norm, uint8_t flags, LineEndMode lineEnd);

// ---- Start-up and shutdown ----
// Builds the translators from the character-set resources and sets the resource charset.
// Called once the resource chain is open; conversions that need tables call it themselves when
// nobody has yet. InitCharsetTranslators is the same call.
void InitCharsets();
void InitCharsetTranslators();
// Frees the translators and tables. DisposeCharsetTranslators is the same call.
void ReleaseCharsetTranslators();
void DisposeCharsetTranslators();

// The code page of the program's resource texts (1252 unless a 'ZPcs' resource says otherwise).
uint16_t GetResourceCharset();

// ---- Classification ----
bool IsUnicodeCP(uint16_t cp);
bool IsMultiByteCP(uint16_t cp);
int32_t DefaultLineEndMode(uint16_t cp);  // 2 (CR) for 10000..20000 non-Unicode, else 4 (CR LF)
int32_t CodePageSortClass(uint16_t cp);
uint16_t GetNativeCodePage();  // always 65001

// Pages of the running system: those the program's tables convert, the Unicode forms and US-ASCII.
bool IsValidCodePage(uint16_t cp);
int32_t ValidCodePageOr1252(uint16_t cp);
int32_t WindowsCodePageOrZero(uint16_t cp);
uint16_t GetACP();  // the ANSI page, from the charset of LC_ALL / LC_CTYPE / LANG; 1252 otherwise
int32_t GetValidAnsiCodePage();
uint16_t GetSystemAnsiCodePage();

uint16_t ScriptToCodePage(uint32_t script);
uint32_t CodePageToScript(uint16_t cp);

uint8_t CodePageToFontCharset(uint16_t cp);
uint16_t FontCharsetToCodePage(uint32_t charset);
const char* CodePageToFontCharsetName(uint16_t cp);
uint16_t FontCharsetNameToCodePage(const char* name);

// MIME charset names: first row wins in both directions; names compare ignoring ASCII case.
const char* CPToCharsetName(uint16_t cp);   // null when the page has no name
uint16_t CharsetNameToCP(const char* name);  // 20000 when unknown

uint16_t GetInternetCodePage(uint16_t cp);  // page for mail, news, IMAP and FTP names
uint16_t GetWindowsCodePage(uint16_t cp);   // page that displays text of cp

// Byte-order mark at the start of buf: -1 when n < 2, else its length (0: none) with *cp set.
int32_t DetectBOM(const void* buf, uint64_t n, uint16_t* cp);
uint16_t DetectISO2022N(const void* buf, uint64_t n, uint16_t sjisPage);
uint16_t DetectISO2022(const char* text, uint16_t sjisPage);

void GetLocaleNameForCP(uint16_t cp, char* buf, uint32_t size);
const char* GetDefaultFontForCP(uint16_t cp, const char* lang);

// Line breaks in CJK text: may the character at p not begin (not end) a line? From the 'MGlb'
// tables of 932, 936, 949 and 950 (and the pages that share them); false for other pages.
bool CannotBeginLineCP(const void* p, uint16_t cp);
bool CannotEndLineCP(const void* p, uint16_t cp);
bool IsLineBreakCharCP(const void* p, uint16_t cp, int32_t list);

// ---- Mixed output ----
uint16_t PickCommonCodePageCore(uint16_t a, uint16_t b, uint16_t requested);
uint16_t PickCommonCodePage(uint16_t first, uint16_t second, uint16_t requested);
uint16_t PickCommonWindowsCodePage(uint16_t first, uint16_t second, uint16_t requested);

// ---- Code-page text (the most used; the rest is in charset/cptext.h) ----
uint32_t CPNulSize(uint16_t cp);                   // 2 for UTF-16, 4 for UTF-32, else 1
int32_t PutNulCP(void* p, uint16_t cp);            // writes the page's NUL character; 0
bool IsNulCharCP(const void* p, uint16_t cp);
uint32_t StrLenCP(const void* p, uint16_t cp);     // bytes before the page's NUL character
const char* NextCharCP(const char* p, const char* q, uint16_t cp);  // first character start beyond q
// True when a character longer than one byte begins in the first len bytes (whole text when 0).
bool HasMultiByteChar(const void* text, uint32_t len, uint16_t cp);

// ---- Scratch buffers ----
// A growable work buffer: grows to size + slack when too small, contents not kept.
struct ScratchBuf {
    void* data;
    uint64_t capacity;
    uint64_t slack;
};
ScratchBuf* ScratchBufInit(ScratchBuf* buf, uint64_t size, uint64_t slack);
void* ScratchBufReserve(ScratchBuf* buf, uint64_t size);
void ScratchBufFree(ScratchBuf* buf);
// The calling thread's shared scratch buffer of at least size bytes (contents not kept between
// calls; never hold it across a yield); size 0 frees it and returns null.
void* GetSharedScratchBuf(uint64_t size);

// ---- Wide strings and the user's locale ----
// NUL-terminated UTF-16 (host order, 1200) to UTF-8 in out (outSize bytes); empty when it does not fit.
void UTF16ToUTF8(const uint16_t* wide, char* out, uint32_t outSize);
// NUL-terminated UTF-8 to UTF-16 (1200); returns bytes written without the terminator.
uint32_t UTF8ToUTF16(const char* text, uint16_t* out, uint32_t outSize);
// The user's locale name: GetUserLocaleName (zp_locale.h).
