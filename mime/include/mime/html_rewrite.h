// The rewriting of an incoming HTML body before it is stored as the message's alternate body:
// converted to UTF-8 with its META declarations saying so, SCRIPT, IFRAME and unsafe STYLE
// elements deleted, the attributes of every start tag checked (event handlers dropped, values
// that name a script scheme emptied, style values cleaned, EMBED and OBJECT kept from scripting),
// URLs of plain text turned into links, and "cid:" pictures pointed at the message's attachments.
//
// FixAltBodyHTML runs in two passes over the message decoder's HTML body buffer: the first (a
// code page as charset) rewrites the buffer in place; the second (charset 0), once every part is
// known, rewrites the "cid:" sources and sends the BODY content to the core server as the
// alternate body (kind 70), then closes the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "doc/urldetect.h"

class CIMMIMEIn;
class CCIDList;

// Error flags the rewriting adds to the HTML translator's parse-error word.
enum : uint32_t {
    kFixNotWellFormed = 0x00000002,   // a tag whose attributes do not parse, or are too long, was removed
    kFixExternalCSS = 0x00010000,     // a stylesheet link or a remote style reference was removed
    kFixScript = 0x00040000,          // a SCRIPT element (or a STYLE element of a script type) was deleted
    kFixIFrame = 0x00200000,          // an IFRAME was deleted
    kFixEmbedded = 0x00400000,        // an EMBED or OBJECT tag was rewritten
    kFixEventHandler = 0x02000000,    // an event-handler attribute was dropped or emptied
    kFixScriptValue = 0x04000000,     // a value naming a script (or a META refresh, link, cookie) was emptied
    kFixStyleValue = 0x04010000,      // an expression or a remote url was removed from a style
    kFixEmbeddedSVG = 0x04400000,     // an EMBED or OBJECT source that could run script was emptied
};

// What one rewriting run works with.
struct tHTMLRewriteEnv {
    bool sanitise = true;      // false: only META charsets (first pass) and "cid:" sources change
    bool detectURLs = true;    // URLs of plain text become links
    bool secondPass = false;   // "cid:" sources are rewritten; META tags are left alone
    CCIDList* cidList = nullptr;
    uint32_t messageIDCRC = 0;  // CRC-32 of the Message-ID text
    uint32_t siteID = 0;
    uint64_t logId = 0;
};

// Rewrites length bytes of UTF-8 HTML into out (replaced). 0, or 7000 when memory runs out (out
// then holds nothing of use). flags (may be null) receives the error flags of the run.
int32_t RewriteHTMLText(const char* text, size_t length, const tHTMLRewriteEnv& env, std::string* out,
                        uint32_t* flags);

// The two passes over the decoder's HTML body buffer: charset is the HTML's code page (first
// pass) or 0 (second pass). 0, 7000, 1002, a tGrowBuf code (4801 to 4804) or a send error.
int32_t FixAltBodyHTML(CIMMIMEIn* decoder, uint16_t charset, uint32_t* flags);

// Sends length bytes as the message's alternate body (kind 70) in 1046-byte records, the last
// with its last-piece bit (one empty record for no data), yielding after each full record. The
// status of the last send.
int32_t SendAltBodyRecords(CIMMIMEIn* decoder, const char* data, uint64_t length);

// Narrows text and length to the content of the BODY element: after the BODY start tag (and the
// line ends after it) up to the last "</body>"; without a BODY tag they stay as they are; without
// the end tag the content runs to the end of the text.
void FindBodyContent(const char** text, uint64_t* length);
// The first '>' at or after p; the search stops earlier at a '<' or at the NUL.
const char* FindTagEnd(const char* p);
// The next '<' outside quotes (", ' and `) at or after p; the last of a run of '<'; a quote open
// at a line end is taken as unbalanced. The NUL's position when there is none.
const char* FindNextTagStart(const char* p);
void ClearContentIDUse(CCIDList* list);

// A value with its numeric character references ("&#106;", "&#x6A;"), named references
// ("&colon;") and backslash escapes ("\006A") decoded into buffer (at most size - 1 bytes). The
// value itself when it holds neither '&' nor '\'.
const char* DecodeValueEscapes(const char* value, char* buffer, size_t size);
// A copy of length bytes of text (0: to its NUL) without backslashes, CSS comments and HTML
// comments outside quotes; trim skips leading control, blank and 8-bit bytes. Null without text or
// memory; the caller frees it with ZPDisposePtr.
char* CleanStyleValue(const char* text, size_t length, bool trim);
// True for an attribute name that installs an event handler: every name beginning with "on",
// and the handler names that do not ("fscommand", "seeksegmenttime").
bool IsEventHandlerAttr(const char* name);
// True when the text between start and end ends in a name whose extension begins with jpg, gif,
// png or jpeg.
bool IsImageFileURL(const char* start, const char* end);
// True when a URL value, once its character references and escapes are decoded and its control
// characters and blanks removed, names a script scheme ("javascript:", "vbscript:", ...).
bool ValueNamesScript(const char* value);

// The URL detector of the rewriting: it keeps where the URLs of one text run lie.
class CMyURLDetector : public CURLDetector {
  public:
    struct Found {
        uint32_t handled = 0;
        uint64_t offset = 0;
        uint64_t length = 0;
    };
    CMyURLDetector() : CURLDetector(0, true) {}
    void FoundURL(uint64_t offset, uint64_t length) override;
    void FoundMailAddr(uint64_t, uint64_t) override {}
    // The next URL found, in order; null after the last.
    const Found* NextURL();

  private:
    std::vector<Found> list_;
    size_t cursor_ = 0;
};
