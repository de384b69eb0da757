// Text parts: plain text (and digests) and enriched text into the message's styled body, with
// uuencoded and BinHex files that senders paste into the text split out as attachments.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "doc/dt_enriched.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"
#include "mgp/mgp_conn.h"
#include "mime/content_headers.h"
#include "mime/html_rewrite.h"
#include "mime/partdecoders.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

constexpr char kBinHexLine[] = "(This file must be converted with BinHex 4.0)";
// The closing NUL is not counted, so the comparison covers just the visible characters and a line
// may go on after them.
constexpr size_t kBinHexLineLength = sizeof kBinHexLine - 1;

// "plain: ..." of a piece: whole up to 256 bytes, else its first and last 128.
void LogPiece(CMIMEPartDecoder* part, const char* tag, const void* data, uint64_t length) {
    if (!data) return;
    const char* p = static_cast<const char*>(data);
    // For a piece of 300 bytes the log shows bytes 0 to 127 and 172 to 299 with dots between them.
    // Null data, the end of a part, is not logged.
    if (length <= 256) {
        MIMEInLog(part->logId, 2, "%s: %s", tag, LogEscapeText(std::string(p, size_t(length)).c_str(), 256).c_str());
    } else {
        MIMEInLog(part->logId, 2, "%s: %s...%s", tag, LogEscapeText(std::string(p, 128).c_str(), 128).c_str(),
                  LogEscapeText(std::string(p + length - 128, 128).c_str(), 128).c_str());
    }
}

// Expects "begin ", three or four octal digits, a space and a name. In "begin 644 ab" the digits
// end at index 9, where the space is, and index 11 holds the "b". The minimum length of 12 makes
// sure that index 11 can be read.
bool IsUUBeginLine(const char* p, uint64_t n) {
    if (n < 12 || memcmp(p, "begin ", 6) != 0) return false;
    uint64_t i = 6;
    while (i < n && p[i] >= '0' && p[i] <= '7') i++;
    uint64_t digits = i - 6;
    if (digits != 3 && digits != 4) return false;
    if (i >= n || p[i] != ' ') return false;
    return uint8_t(p[11]) >= 0x21 && uint8_t(p[11]) <= 0x7E;
}

// A line that may carry uuencoded data: a length character and at least the characters that
// length needs (or a lone grave accent, the empty line of some encoders).
bool IsUUDataLine(const char* p, uint64_t n) {
    if (n == 0) return false;
    int k = uint8_t(p[0]);
    if (k < 0x20 || k > 0x60) return false;
    // The first character less 32 is the number of bytes on the line, and three bytes take four
    // characters. "M" is 77, so 45 bytes: 4 * 45 / 3 + 1 = 61 characters at least. The grave
    // accent would come out as 64 bytes and 86 characters, which is why it is let through by
    // itself.
    return k == 0x60 || n >= uint64_t((4 * (k - 32)) / 3 + 1);
}

// The whole line must equal the text, so "end" followed by a blank or a line end is no match. A
// null line never matches.
bool IsLine(const char* p, uint64_t n, const char* text) {
    size_t m = strlen(text);
    return p && n == m && memcmp(p, text, m) == 0;
}

// Names, for the log only, the call through which the text was written.
const char* WriteName(CIMMIMEIn* d, bool translator) {
    return translator ? "BodyData" : d && d->translator ? "Body" : "Data";
}

}  // namespace

bool MIMEInServerAtLeast(CIMMIMEIn* d, int major, int minor) {
    if (MIMEInConfig().serverVersionAtLeast) return MIMEInConfig().serverVersionAtLeast(major, minor);
    if (!d || !d->Conn) return true;
    uint32_t threshold = major < 9 ? 0 : major == 9 ? (minor < 1 ? 10500 : 10600) : (minor < 1 ? 10700 : 10800);
    return d->Conn->GetServerVersion() >= threshold;
}

void DetectTextCharset(CIMMIMEIn* d, const void* data, uint64_t length, bool withSubject) {
    // The character set is settled once for each message: the first non-null piece decides, state
    // 2 records it, and later pieces are written with the same choice. The callers run this before
    // they write the piece, so the translator knows its pages before the first text.
    if (!d || d->charsetState == 2 || !data) return;
    // An ISO-2022 text shows itself by its escape sequences, so it takes precedence over the
    // configured default. Zero means that none was recognized.
    uint16_t source = DetectISO2022N(data, length, 0);
    if (!source) source = d->DefaultHeaderCharset;
    // No default configured: undeclared text keeps the page the body was opened with, rather
    // than losing every 8-bit character to US-ASCII.
    if (source == 20005 && d->sourceCP) source = d->sourceCP;
    uint16_t dest = d->TargetFor(source);
    MIMEInLog(d->logId, 5, "Detected character set: %u->%u", unsigned(source), unsigned(dest));
    if (d->translator) {
        d->translator->SetSrcCharSet(source);
        d->translator->SetDstCharSet(dest);
    }
    d->SetCharset(dest);
    // Plain text passes true and enriched text false. With false the message's own source and
    // target pages stay as they were, and the subject is not converted.
    if (withSubject) {
        d->sourceCP = source;
        d->targetCP = dest;
        (void)d->ConvertSubject();
    }
    d->charsetState = 2;
}

// ---- text/plain ----

CMPDTextPlain::CMPDTextPlain(uint64_t id) : CMIMEPartDecoder(id) {
    // Done here rather than in the setup, so the destructor can free both buffers even if
    // IMIMEPartDecoder never ran.
    GrowBufInit(&htmlCopy, 0, 0);
    GrowBufInit(&heldLines, 0, 0);
    Log(5, "CMPDTextPlain");
}

CMPDTextPlain::~CMPDTextPlain() {
    Log(5, "~CMPDTextPlain");
    delete textTranslator;
    // Takes apart a file that was still being decoded in reverse order of use: the transfer
    // decoder feeds the part decoder, which in turn was set up with the headers.
    delete embeddedXfer;
    delete embeddedDecoder;
    delete embeddedHeaders;
    GrowBufFree(&htmlCopy);
    GrowBufFree(&heldLines);
}

// Connects the text translator to the message's styled body, opens the HTML copy and applies a
// declared character set. If the translator can't be connected, the error is returned but the
// object stays usable, as WriteTextLine has a direct way for that case.
int32_t CMPDTextPlain::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    int32_t r = 0;
    textTranslator = new (std::nothrow) CDTTextPlain;
    if (!textTranslator) {
        r = kPartDecoderSetupFailed;
    } else {
        r = textTranslator->IInboundTranslator(d ? d->translator : nullptr, &MIMEInDecoderLog, &CIMMIMEIn::YieldCallback,
                                               d);
        if (r) {
            // Without its partner the translator cannot write; the text goes to the body directly.
            delete textTranslator;
            textTranslator = nullptr;
        }
    }
    if (r == 0) {
        // The buffer's handle serves as a switch from here on: as long as it is null, BodyPiece
        // and LineEnd make no HTML copy.
        if (MIMEInServerAtLeast(d, 10, 0)) r = GrowBufAlloc(&htmlCopy, 0);
        if (const char* cs = h ? FindContentParam(h->TypeParams(), "charset") : nullptr) {
            uint16_t cp = CharsetNameToCP(cs);
            // An unknown or plain ASCII name leaves the page to the detection at the first text.
            if (cp && cp != 20000 && cp != 20005 && d && d->translator) d->translator->SetSrcCharSet(cp);
        }
    }
    // A part without an encoding leaves both flags off and is treated as plain lines. The flags
    // decide in WriteTextLine whether a piece is one line or a stretch of bytes.
    const char* e = GetEncoding();
    base64 = e && strcasecmp(e, "base64") == 0;
    quotedPrintable = e && strcasecmp(e, "quoted-printable") == 0;
    Log(5, "CMPDTextPlain::IMIMEPartDecoder=%d", int(r));
    return r;
}

void CMPDTextPlain::SetAcceptableHTMLErrors(uint32_t mask) {
    if (embeddedDecoder) embeddedDecoder->SetAcceptableHTMLErrors(mask);
    if (embeddedXfer) embeddedXfer->SetAcceptableHTMLErrors(mask);
}

// Requires textTranslator; WriteTextLine calls it only when there is one. The HTML copy is kept in
// UTF-8 whatever the source page, and an error while copying is ignored, since the text itself has
// been written by then.
int32_t CMPDTextPlain::BodyPiece(const char* data, uint64_t length) {
    if (!length) return 0;
    int32_t r = textTranslator->BodyData(data, length);
    if (r == 0 && htmlCopy.handle && decoder && decoder->translator)
        (void)GrowBufAppendConverted(&htmlCopy, data, length, decoder->translator->SrcCharSet(), kCPUTF8,
                                     conversionBuffer, sizeof conversionBuffer);
    return r;
}

// The translator takes a CR as its line end, while the HTML copy needs a tag to show one.
int32_t CMPDTextPlain::LineEnd() {
    int32_t r = textTranslator->BodyData("\r", 1);
    if (r == 0 && htmlCopy.handle) (void)GrowBufAppend(&htmlCopy, "<br />", 6);
    return r;
}

// Works in three ways. A piece without a line feed is a single line and gets a line end added;
// base64 pieces and pieces with line feeds are searched for their own line ends; without a
// translator the text goes straight to the body or the message.
int32_t CMPDTextPlain::WriteTextLine(const char* data, uint64_t length) {
    if (!data) length = 0;
    if (textTranslator && !base64) {
        // Removes the line end of an ordinary line so that LineEnd can add it just once. A piece
        // that is only CR LF fails the "> 2" test and goes to the search below, which turns it
        // into one line end.
        if (length > 2 && !quotedPrintable && data[length - 2] == '\r' && data[length - 1] == '\n') length -= 2;
        if (!data || !memchr(data, '\n', size_t(length))) {
            if (!data) return 0;
            int32_t r = BodyPiece(data, length);
            return r ? r : LineEnd();
        }
    }
    if (textTranslator) {
        // Line ends anywhere in the piece: CR, LF or CR LF, each one line end; a CR at the end of
        // one piece and an LF at the start of the next are one line end too.
        int32_t r = 0;
        // start is the first byte not yet written. For "a", CR, LF, "b", LF, "c" the loop writes a
        // and a line end, moves start to 3, writes b and a line end, and moves start to 5.
        uint64_t start = 0;
        for (uint64_t i = 0; i < length && !r; i++) {
            char c = data[i];
            if (c != '\r' && c != '\n') continue;
            // The last piece ended in CR and its line end has been written, so an LF at the very
            // start of this one is its second half and is dropped.
            if (c == '\n' && i == 0 && heldLine == 13) {
                start = 1;
                heldLine = 0;
                continue;
            }
            r = BodyPiece(data + start, i - start);
            if (!r) r = LineEnd();
            if (c == '\r' && i + 1 < length && data[i + 1] == '\n') i++;
            start = i + 1;
        }
        // Remembers a closing CR for the next piece. When the piece ends in CR LF the last byte is
        // the LF, and nothing is held over.
        heldLine = length && data[length - 1] == '\r' ? 13 : 0;
        // What follows the last line end is written without one, because the next piece may
        // continue the same line.
        if (!r && start < length) r = BodyPiece(data + start, length - start);
        return r;
    }
    // No translator of its own: the text goes to the styled body (or the message) directly.
    if (!data || !decoder) return 0;
    // The body marks its line ends with CR: "ab" CR LF loses the LF and keeps its CR, while "ab"
    // alone gets a CR through a second call.
    if (length && data[length - 1] == '\n') length--;
    int32_t r = decoder->translator ? decoder->translator->Body(data, length) : decoder->Data(data, length);
    if (r == 0 && length && data[length - 1] != '\r')
        r = decoder->translator ? decoder->translator->Body("\r", 1) : decoder->Data("\r", 1);
    return r;
}

// Stores the line with a NUL behind it, so the stored text can later be given as it is to PutLine.
// The count goes up only after both have been stored. Returns nonzero when there is no memory.
int32_t CMPDTextPlain::HoldLine(const char* line, uint64_t length) {
    int16_t r = 0;
    if (!heldLines.handle) r = GrowBufAlloc(&heldLines, 0);
    if (!r) r = GrowBufAppend(&heldLines, line, length);
    const char nul = 0;
    if (!r) r = GrowBufAppend(&heldLines, &nul, 1);
    if (!r) heldCount++;
    return r;
}

// Gives lines back to the text once they turn out not to belong to a file. It leaves the buffer as
// it is, so a caller follows it with ResetEmbeddedAttachment, and must not swap the two or the
// lines would be lost.
void CMPDTextPlain::WriteHeldLines() {
    if (heldCount == 0) return;
    char* p = GrowBufLock(&heldLines);
    if (!p) {
        Log(0, "Unable to lock buffered attachment lines");
        return;
    }
    // Each line is followed by its NUL; the lines themselves hold no NUL (a line with one is
    // written only up to it, as it was compared).
    const char* end = p + heldLines.used;
    for (int32_t i = 0; i < heldCount && p < end; i++) {
        size_t n = strnlen(p, size_t(end - p));
        if (int32_t r = WriteTextLine(p, n)) {
            Log(1, "CMDTextPlain::Decoder: %s=%d", WriteName(decoder, textTranslator != nullptr), int(r));
            // There is no return value, so these flags on the message are how a failed write
            // becomes known. The rest of the lines are not tried.
            if (decoder) decoder->Refused = decoder->Fatal = 1;
            break;
        }
        p += n + 1;
    }
    GrowBufUnlock(&heldLines);
}

// Throws away held lines and the decoders of a file without writing anything. It doesn't touch
// detectState, which is the caller's to set.
void CMPDTextPlain::ResetEmbeddedAttachment() {
    GrowBufReset(&heldLines);
    heldCount = 0;
    delete embeddedXfer;
    embeddedXfer = nullptr;
    delete embeddedDecoder;
    embeddedDecoder = nullptr;
    delete embeddedHeaders;
    embeddedHeaders = nullptr;
}

// Called when enough lines speak for a real file. The held lines, beginning with the "begin" line,
// are run through the new decoder first and then the current one, so the file comes out complete.
// A null line means that the part ended at this moment.
int32_t CMPDTextPlain::StartUUDecoding(const char* line, uint64_t length) {
    embeddedXfer = new (std::nothrow) CMXDUUDecode;
    embeddedDecoder = new (std::nothrow) CMPDAttachment(logId);
    embeddedHeaders = new (std::nothrow) tContentHeaders;
    if (!embeddedXfer || !embeddedDecoder || !embeddedHeaders) {
        Log(0, "Insufficient memory to create attachment decoder");
        // Without memory for the decoders nothing is lost: the held lines become text again, and
        // DetectNone makes the caller write the current line as text too.
        WriteHeldLines();
        ResetEmbeddedAttachment();
        return DetectNone;
    }
    if (decoder && decoder->charsetState == 2) embeddedHeaders->defaultCharset = int16_t(decoder->targetCP);
    embeddedDecoder->IMIMEPartDecoder(decoder, embeddedHeaders);
    embeddedXfer->SetPartDecoder(embeddedDecoder);
    char* p = GrowBufLock(&heldLines);
    const char* end = p ? p + heldLines.used : nullptr;
    for (int32_t i = 0; p && i < heldCount && p < end; i++) {
        size_t n = strnlen(p, size_t(end - p));
        embeddedXfer->PutLine(p);
        // The type has to be in place before the second line brings the first data. It is looked
        // up by the name as written and then in lower case, so "PLAN.GIF" also finds an entry for
        // "plan.gif".
        if (i == 0) {
            // The begin line named the file: its configured type becomes the part's type.
            char type[128] = "";
            const char* name = embeddedHeaders->fileName;
            if (name[0] && MIMEInConfig().mimeTypeFor) {
                bool found = MIMEInConfig().mimeTypeFor(name, 0, 0, type, sizeof type);
                if (!found) {
                    char lower[256];
                    snprintf(lower, sizeof lower, "%s", name);
                    for (char* c = lower; *c; c++) *c = char(tolower(uint8_t(*c)));
                    found = MIMEInConfig().mimeTypeFor(lower, 0, 0, type, sizeof type);
                }
                tMIMEInTypeEntry entry;
                // Only a type with a slash that is also known to the table is used. For
                // "image/gif" the slash is at 5, which gives "image" and "gif"; otherwise the
                // headers keep the type they have.
                const char* slash = found ? strchr(type, '/') : nullptr;
                if (slash && MIMEInEntryByType(type, &entry)) {
                    (void)embeddedHeaders->SetType(type, size_t(slash - type));
                    (void)embeddedHeaders->SetSubtype(slash + 1, strlen(slash + 1));
                }
            }
        }
        p += n + 1;
    }
    GrowBufUnlock(&heldLines);
    // The line comes with a length and not necessarily a NUL, while PutLine wants a terminated
    // string, hence the copy.
    std::string current(line ? line : "", line ? size_t(length) : 0);
    embeddedXfer->PutLine(line ? current.c_str() : nullptr);
    // A short file gets here with its "end" line, so it is closed at once; the decoders themselves
    // are removed with the next line or at the end of the part.
    if (line && IsLine(line, length, "end")) {
        embeddedXfer->PutLine(nullptr);
        return DetectDone;
    }
    return line ? DetectUUDecoding : DetectDone;
}

// The line is never null here, as it was recognized by its opening colon. It already contains data
// and is therefore the first one given to the decoder.
int32_t CMPDTextPlain::StartBinHexDecoding(const char* line, uint64_t length) {
    embeddedXfer = new (std::nothrow) CMXDBinHex;
    embeddedDecoder = new (std::nothrow) CMPDBinHexAttachment(logId);
    embeddedHeaders = new (std::nothrow) tContentHeaders;
    if (!embeddedXfer || !embeddedDecoder || !embeddedHeaders) {
        Log(0, "Insufficient memory to create attachment decoder");
        WriteHeldLines();
        ResetEmbeddedAttachment();
        return DetectNone;
    }
    if (decoder && decoder->charsetState == 2) embeddedHeaders->defaultCharset = int16_t(decoder->targetCP);
    embeddedDecoder->IMIMEPartDecoder(decoder, embeddedHeaders);
    embeddedXfer->SetPartDecoder(embeddedDecoder);
    // The header line and the empty lines after it belong to neither the text nor the file.
    GrowBufReset(&heldLines);
    heldCount = 0;
    std::string current(line, size_t(length));
    embeddedXfer->PutLine(current.c_str());
    // A colon also closes the data, so a file that fits on one line is over at once. The length
    // test keeps a line of just the opening colon from counting as both.
    if (length > 1 && line[length - 1] == ':') {
        embeddedXfer->PutLine(nullptr);
        return DetectDone;
    }
    return DetectBinHexDecoding;
}

// Takes one line and returns the new state. DetectNone tells the caller to write the line as text;
// any other state means that it was held or went into a file. The first switch decides on the next
// state, and the second does what the change of state requires.
int32_t CMPDTextPlain::DetectEmbededAttachment(const void* data, uint64_t length) {
    const char* line = static_cast<const char*>(data);
    if (!line) length = 0;
    const int32_t current = detectState;
    int32_t next = current;
    switch (current) {
        case DetectNone:
            if (!line || length < 12) next = DetectNone;
            else if (IsUUBeginLine(line, length)) next = DetectUUPending;
            else if (length >= kBinHexLineLength && memcmp(line, kBinHexLine, kBinHexLineLength) == 0)
                next = DetectBinHexPending;
            break;
        case DetectUUPending:
            // The count includes the "begin" line, so after it and four data lines the next line
            // starts the decoding whatever it contains. Before that, a line that can't be data
            // turns everything held back into text, so a sentence that happens to begin like a
            // file is not swallowed.
            if (heldCount >= 5) next = DetectUUDecoding;
            else if (!line || length == 0) next = DetectNone;
            else if (IsLine(line, length, "end")) next = DetectUUDecoding;
            else if (IsUUDataLine(line, length)) {
                if (HoldLine(line, length)) {
                    Log(0, "Insufficient memory to decode attachment");
                    next = DetectNone;
                }
            } else {
                next = DetectNone;
            }
            break;
        // There is no way back to text from here: every line goes to the decoder until "end" or
        // the end of the part.
        case DetectUUDecoding: {
            std::string copy(line ? line : "", size_t(length));
            embeddedXfer->PutLine(line ? copy.c_str() : nullptr);
            if (!line) {
                next = DetectDone;
            } else if (IsLine(line, length, "end")) {
                embeddedXfer->PutLine(nullptr);
                next = DetectDone;
            }
            break;
        }
        case DetectBinHexPending:
            if (!line) next = DetectNone;
            else if (length && line[0] == ':') next = DetectBinHexDecoding;
            else if (length) next = DetectNone;
            else if (heldCount >= 6) next = DetectNone;
            else if (HoldLine(line, length)) {
                Log(0, "Insufficient memory to decode attachment");
                next = DetectNone;
            }
            break;
        case DetectBinHexDecoding: {
            std::string copy(line ? line : "", size_t(length));
            embeddedXfer->PutLine(line ? copy.c_str() : nullptr);
            if (!line) {
                next = DetectDone;
            } else if (length && line[length - 1] == ':') {
                embeddedXfer->PutLine(nullptr);
                next = DetectDone;
            }
            break;
        }
        case DetectDone:
            // A finished file is cleared away only when the next line arrives. That line may
            // itself begin another file, so it is examined again; since the state is DetectNone by
            // then, the function calls itself just once.
            ResetEmbeddedAttachment();
            next = DetectNone;
            // The line after a file is looked at afresh.
            detectState = DetectNone;
            return DetectEmbededAttachment(data, length);
        default:
            Log(0, "Invalid state in DetectEmbededAttachment");
            ResetEmbeddedAttachment();
            return DetectNone;
    }
    // Lines that don't change the state have been dealt with in the first switch. Going on would
    // hold a pending line a second time.
    if (next == current) return next;
    switch (next) {
        case DetectNone:
            WriteHeldLines();
            ResetEmbeddedAttachment();
            return DetectNone;
        case DetectUUPending:
        case DetectBinHexPending:
            // The line that started the suspicion is the first one held, and with a uuencoded file
            // it is later replayed to name the file.
            if (HoldLine(line, length)) {
                Log(0, "Insufficient memory to decode attachment");
                WriteHeldLines();
                ResetEmbeddedAttachment();
                return DetectNone;
            }
            return next;
        case DetectUUDecoding: return StartUUDecoding(line, length);
        case DetectBinHexDecoding: return StartBinHexDecoding(line, length);
        default: return next;
    }
}

void CMPDTextPlain::DetectCharset(const void* data, uint64_t length) { DetectTextCharset(decoder, data, length, true); }

int32_t CMPDTextPlain::Decoder(const void* data, uint64_t length) {
    // Looks for a pasted file first. If the line shows that held lines were only text, they are
    // written during this call, so they come out ahead of the current line.
    detectState = DetectEmbededAttachment(data, length);
    if (detectState != DetectNone) {
        // A file that ran to the end of the part is over: nothing waits for another line.
        if (!data && detectState == DetectDone) {
            // With null data no further line will come to trigger the usual clearing, so it is
            // done here. After that the end of the part goes on to the steps below.
            ResetEmbeddedAttachment();
            detectState = DetectNone;
        }
        if (data) return 0;
    }
    LogPiece(this, "plain", data, length);
    DetectCharset(data, length);
    int32_t r = WriteTextLine(static_cast<const char*>(data), length);
    if (r) {
        Log(1, "CMDTextPlain::Decoder: %s=%d", WriteName(decoder, textTranslator != nullptr), int(r));
        if (decoder) decoder->Refused = decoder->Fatal = 1;
        return r;
    }
    // At the end of the part the text joins the message's HTML body, but only if another part has
    // already put something there; otherwise the HTML version would lack this text. It is added as
    // a small document of its own around the collected copy.
    if (!data && decoder && decoder->htmlBody.used && htmlCopy.used) {
        (void)GrowBufAppend(&decoder->htmlBody, "<html><body><p>", 15);
        // The copy is read while it is locked: unlocking may move it.
        if (const char* copy = GrowBufLock(&htmlCopy)) {
            (void)GrowBufAppend(&decoder->htmlBody, copy, htmlCopy.used);
            GrowBufUnlock(&htmlCopy);
        }
        (void)GrowBufAppend(&decoder->htmlBody, "</p></body></html>", 18);
        if (decoder->cidList.Empty() && decoder->MsgInfo.FormID != 161 && decoder->MsgInfo.FormID != 163)
            (void)FixAltBodyHTML(decoder, 0, nullptr);
    }
    return 0;
}

// ---- multipart/digest ----

CMPDMultipartDigest::CMPDMultipartDigest(uint64_t id) : CMPDTextPlain(id) { Log(5, "CMPDMultipartDigest"); }
CMPDMultipartDigest::~CMPDMultipartDigest() { Log(5, "~CMPDMultipartDigest"); }
// A digest is handled as one plain text: the messages in it are not split up, and their boundaries
// and head lines appear as ordinary lines.
int32_t CMPDMultipartDigest::Decoder(const void* data, uint64_t length) { return CMPDTextPlain::Decoder(data, length); }

// ---- text/enriched ----

CMPDTextEnriched::CMPDTextEnriched(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDTextEnriched"); }

CMPDTextEnriched::~CMPDTextEnriched() {
    Log(5, "~CMPDTextEnriched");
    delete textTranslator;
}

// Same arrangement as for plain text, without the HTML copy and the declared character set. An
// error is returned, but with textTranslator back at null Decoder still writes the text, just
// without interpreting its formatting.
int32_t CMPDTextEnriched::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    int32_t r = 0;
    textTranslator = new (std::nothrow) CDTTextEnriched;
    if (!textTranslator) {
        r = kPartDecoderSetupFailed;
    } else {
        r = textTranslator->IInboundTranslator(d ? d->translator : nullptr, &MIMEInDecoderLog, &CIMMIMEIn::YieldCallback,
                                               d);
        if (r) {
            delete textTranslator;
            textTranslator = nullptr;
        }
    }
    Log(5, "CMPDTextEnriched::IMIMEPartDecoder=%d", int(r));
    return r;
}

int32_t CMPDTextEnriched::Decoder(const void* data, uint64_t length) {
    LogPiece(this, "rich", data, length);
    DetectTextCharset(decoder, data, length, false);
    const char* p = static_cast<const char*>(data);
    if (!p) length = 0;
    // Drops the LF and keeps the CR as the line end, so "ab" CR LF goes on as three bytes. Plain
    // text removes both and adds the line end itself.
    if (length > 1 && p[length - 2] == '\r' && p[length - 1] == '\n') length--;
    int32_t r = 0;
    if (textTranslator) {
        // Null data is passed on too, with length 0, so the translator is told of the end of the
        // part. The direct way has nothing to finish and ignores it.
        r = textTranslator->BodyData(p, length);
    } else if (p && decoder) {
        r = decoder->translator ? decoder->translator->Body(p, length) : decoder->Data(p, length);
        if (r == 0 && length && p[length - 1] != '\r')
            r = decoder->translator ? decoder->translator->Body("\r", 1) : decoder->Data("\r", 1);
    }
    if (r) {
        Log(1, "CMDTextEnriched::Decoder: %s=%d", WriteName(decoder, textTranslator != nullptr), int(r));
        // A failed write is recorded on the message as well as returned, the same as for plain
        // text.
        if (decoder) decoder->Refused = decoder->Fatal = 1;
    }
    return r;
}
