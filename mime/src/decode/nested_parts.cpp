// Nested messages (message/rfc822): a message object of its own filled by a second decoder, or
// folded into the enclosing message's body; and the line splitter of the folded form.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "charset/charset.h"
#include "doc/dtmg.h"
#include "mime/content_headers.h"
#include "mime/partdecoders.h"
#include "mime/partdispatch.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

void LogNested(CMIMEPartDecoder* part, const void* data, uint64_t length) {
    if (gLogModules[kLogIMMIMEIn].level < 2 || !data) return;
    const char* p = static_cast<const char*>(data);
    if (length <= 256)
        MIMEInLog(part->logId, 2, "rfc822: %s", LogEscapeText(std::string(p, size_t(length)).c_str(), 256).c_str());
    else
        MIMEInLog(part->logId, 2, "rfc822: %s...%s", LogEscapeText(std::string(p, 128).c_str(), 128).c_str(),
                  LogEscapeText(std::string(p + length - 128, 128).c_str(), 128).c_str());
}

// The value of the first header of that name (case-sensitive, then ':', a blank or a tab) in a
// header text of CR-ended lines; folded lines are taken with their continuations.
bool FindHeaderValue(const std::string& text, const char* name, std::string* value) {
    const size_t n = strlen(name);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\r', at);
        if (end == std::string::npos) end = text.size();
        if (end - at > n && text.compare(at, n, name) == 0 &&
            (text[at + n] == ':' || text[at + n] == ' ' || text[at + n] == '\t')) {
            size_t v = at + n;
            while (v < end && (text[v] == ':' || text[v] == ' ' || text[v] == '\t')) {
                if (text[v] == ':') {
                    v++;
                    break;
                }
                v++;
            }
            while (v < end && (text[v] == ' ' || text[v] == '\t')) v++;
            *value = text.substr(v, end - v);
            // Continuation lines.
            size_t next = end + 1;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
                size_t e = text.find('\r', next);
                if (e == std::string::npos) e = text.size();
                *value += text.substr(next, e - next);
                next = e + 1;
            }
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A header value with its encoded words decoded, as UTF-8 in at most size - 1 bytes.
std::string DecodedUTF8(const std::string& value, size_t size) {
    char work[256];
    snprintf(work, sizeof work, "%s", value.c_str());
    uint16_t cp = 0;
    if (!RFC2047Decode(work, sizeof work, &cp) || !cp) cp = 1252;
    char out[256];
    CharsetConvertString(work, cp, out, size < sizeof out ? size : sizeof out, kCPUTF8, kLineEndNone);
    return out;
}

}  // namespace

// ---- tLineSplitter ----

void tLineSplitterInit(tLineSplitter* s) {
    s->text = new (std::nothrow) std::string;
    s->cursor = 0;
    s->ended = 0;
    s->line.clear();
}

void tLineSplitterFree(tLineSplitter* s) {
    delete s->text;
    s->text = nullptr;
}

int32_t tLineSplitterPut(tLineSplitter* s, const void* data, uint64_t length) {
    if (!data && !length) {
        s->ended = 1;
        return 0;
    }
    if (!s->text || !data) return 1002;
    try {
        // What was handed out goes first, so the text does not grow with the whole part.
        if (s->cursor) {
            s->text->erase(0, s->cursor);
            s->cursor = 0;
        }
        s->text->append(static_cast<const char*>(data), size_t(length));
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

const char* tLineSplitterNext(tLineSplitter* s, size_t* length) {
    if (!s->text) return nullptr;
    const std::string& t = *s->text;
    if (s->cursor >= t.size()) return nullptr;
    size_t end = t.find_first_of("\r\n", s->cursor);
    if (end == std::string::npos) {
        if (!s->ended) return nullptr;  // the rest waits for more data
        s->line.assign(t, s->cursor, std::string::npos);
        s->cursor = t.size();
    } else {
        s->line.assign(t, s->cursor, end - s->cursor);
        s->cursor = end + 1;
        if (t[end] == '\r' && s->cursor < t.size() && t[s->cursor] == '\n') s->cursor++;
    }
    if (length) *length = s->line.size();
    return s->line.c_str();
}

// ---- CMPDNewMsgRFC822 ----

CMPDNewMsgRFC822::CMPDNewMsgRFC822(uint64_t id) : CMIMEPartDecoder(id), logIdCopy(id) { Log(5, "CMPDNewMsgRFC822"); }

CMPDNewMsgRFC822::~CMPDNewMsgRFC822() {
    // A nested message that was not finished is dropped unfinished.
    delete nestedDecoder;
    nestedDecoder = nullptr;
    if (attachmentBegun && outerDecoder) (void)outerDecoder->EndAttachment();
    Log(5, "~CMPDNewMsgRFC822");
}

namespace {

// A header field line (a name of printable characters other than the colon, then the colon), a
// folded line's continuation (a leading blank) or an mbox "From " line.
bool LooksLikeHeaderLine(const char* p, size_t n) {
    if (p[0] == ' ' || p[0] == '\t') return true;
    if (n >= 5 && memcmp(p, "From ", 5) == 0) return true;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == ':') return true;
        if (c < 0x21 || c > 0x7e) return false;
    }
    return false;
}

}  // namespace

int32_t CMPDNewMsgRFC822::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    outerDecoder = d;
    int32_t r = 0;
    nestedDecoder = d ? d->NewNestedDecoder() : nullptr;
    if (!nestedDecoder) {
        r = 1002;
    } else {
        nestedDecoder->parentDecoder = d;
    }
    Log(5, "CMPDNewMsgRFC822::IMIMEPartDecoder=%d", int(r));
    return r;
}

bool CMPDNewMsgRFC822::OpenNested() {
    CIMMIMEIn* outer = outerDecoder;
    std::string from, subject;
    if (FindHeaderValue(headerText, "From", &from)) from = DecodedUTF8(from, 64);
    if (FindHeaderValue(headerText, "Subject", &subject)) subject = DecodedUTF8(subject, 82);
    if (from.empty()) from = "<unknown>";
    char name[64];
    if (!subject.empty()) snprintf(name, sizeof name, "%s / %s", from.c_str(), subject.c_str());
    else snprintf(name, sizeof name, "%s", from.c_str());
    tAttachFileInfo info;
    memset(&info, 0, sizeof info);
    size_t n = strlen(name) > 23 ? 23 : strlen(name);
    info.name[0] = uint8_t(n);
    memcpy(info.name + 1, name, n);
    if (outer->BeginAttachment(name, reinterpret_cast<const uint8_t*>(&info), 23031, kCPUTF8, 4, 0) != 0) return false;
    attachmentBegun = true;
    outer->attachmentCount++;
    nestedDecoder->containerNesting = outer->containerNesting;
    if (nestedDecoder->OpenWithEnvelope(logIdCopy, outer->GatewayName, outer->Conn, outer->attObjID, outer->attReqID, 0,
                                        "", "", "", "", "", 0, 0, 0, 0) != 0)
        return false;
    nestedDecoder->inboundHTML = 1;
    size_t at = 0;
    while (at < headerText.size()) {
        size_t end = headerText.find('\r', at);
        if (end == std::string::npos) end = headerText.size();
        nestedDecoder->Line(headerText.data() + at, end - at);
        at = end + 1;
    }
    nestedDecoder->Line("", 0);
    return true;
}

int32_t CMPDNewMsgRFC822::Decoder(const void* data, uint64_t length) {
    if (!nestedDecoder) return 0;
    const char* p = static_cast<const char*>(data);
    switch (state) {
        case 1:
            if (!p) {
                // The part ended inside the header block: the lines read are the message's header
                // and it has no body. A part of nothing but empty lines stores nothing.
                if (headersEmpty) {
                    state = 3;
                    return 0;
                }
                if (!OpenNested()) {
                    state = 3;
                    return 0;
                }
                state = 2;
                return Decoder(nullptr, 0);
            }
            if (length == 2 && p[0] == '\r') return 0;  // the line end of a CR LF decoder
            if (length && !LooksLikeHeaderLine(p, size_t(length))) {
                // A line that is no header field (no name and colon, no folding blank) ends the
                // header block without an empty line: it and what follows are the body, as
                // mail readers take it ("Message removed" standing alone in a returned part).
                state = OpenNested() ? 2 : 3;
                if (state == 2) nestedDecoder->Line(p, size_t(length));
                return 0;
            }
            if (length) {
                headersEmpty = 0;
                try {
                    headerText.append(p, size_t(length)).append(1, '\r');
                } catch (const std::bad_alloc&) {
                    state = 3;
                }
                return 0;
            }
            if (headersEmpty) return 0;  // empty lines before the first header line
            state = OpenNested() ? 2 : 3;
            return 0;
        case 2:
            if (p) {
                if (!(length == 2 && p[0] == '\r' && p[1] == '\n')) nestedDecoder->Line(p, size_t(length));
                return 0;
            }
            // The end of the part ends the nested message, which completes its object.
            nestedDecoder->Line(nullptr);
            state = 3;
            if (attachmentBegun) {
                attachmentBegun = false;
                (void)outerDecoder->EndAttachment();
            }
            return 0;
        default: return 0;
    }
}

// ---- CMPDMsgRFC822 ----

CMPDMsgRFC822::CMPDMsgRFC822(uint64_t id) : CMIMEPartDecoder(id) {
    tLineSplitterInit(&splitter);
    Log(5, "CMPDMsgRFC822");
}

CMPDMsgRFC822::~CMPDMsgRFC822() {
    delete innerXferDecoder;
    delete innerPartDecoder;
    delete nestedHeaders;
    if (raised && decoder && decoder->containerNesting > 0) decoder->containerNesting--;
    Log(5, "~CMPDMsgRFC822");
    tLineSplitterFree(&splitter);
}

int32_t CMPDMsgRFC822::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    nestedHeaders = new (std::nothrow) tContentHeaders;
    int32_t r = nestedHeaders && splitter.text ? 0 : kPartDecoderSetupFailed;
    // A folded message holds parts of its own: it counts towards the nesting cap like a container.
    if (d) {
        d->containerNesting++;
        raised = true;
    }
    const char* e = GetEncoding();
    base64 = e && strcasecmp(e, "base64") == 0;
    Log(5, "CMPDMsgRFC822::IMIMEPartDecoder=%d", int(r));
    return r;
}

void CMPDMsgRFC822::SetAcceptableHTMLErrors(uint32_t mask) {
    if (innerPartDecoder) innerPartDecoder->SetAcceptableHTMLErrors(mask);
    if (innerXferDecoder) innerXferDecoder->SetAcceptableHTMLErrors(mask);
}

void CMPDMsgRFC822::PassSplitLines() {
    size_t n = 0;
    while (const char* line = tLineSplitterNext(&splitter, &n))
        if (innerXferDecoder) innerXferDecoder->PutLine(line);
}

void CMPDMsgRFC822::EndHeaderBlock() {
    CIMMIMEIn* d = decoder;
    tLineSplitterPut(&splitter, nullptr, 0);
    d->InAttachment = 1;
    if (d->translator && d->DefaultHeaderCharset != 20005) d->translator->SetSrcCharSet(d->DefaultHeaderCharset);
    for (;;) {
        size_t n = 0;
        const char* line = tLineSplitterNext(&splitter, &n);
        const char* item = PartHeaderBufPutLine(&headerBuf, line, line ? n : 0, 0);
        if (item) {
            (void)d->ApplyMailRules(item);
            if (base64 && innerXferDecoder) innerXferDecoder->PutLine(item);
            (void)nestedHeaders->AddHeaderLine(item);
        } else if (headerBuf.state == 6) {
            Log(1, "rfc822: header buffer error");
        }
        if (!line) break;
    }
    (void)nestedHeaders->AddHeaderLine(nullptr);
    const char* type = nestedHeaders->Type() ? nestedHeaders->Type() : "text";
    if (strcasecmp(type, "text") == 0) {
        const char* cs = FindContentParam(nestedHeaders->TypeParams(), "charset");
        uint16_t cp = CharsetNameToCP(cs ? cs : "us-ascii");
        if (cp == 20005 || cp == 20000) cp = d->DefaultHeaderCharset;
        Log(5, "Detected character set: %u", unsigned(cp));
        if (d->translator && cp != 20005 && cp != 20000) d->translator->SetSrcCharSet(cp);
    }
    PartHeaderBufReset(&headerBuf);
    (void)d->ApplyMailRules("@");
    if (innerXferDecoder) {
        innerXferDecoder->PutLine("");
        innerXferDecoder->PutLine(nullptr);
    }
    delete innerXferDecoder;
    innerXferDecoder = nullptr;
    delete innerPartDecoder;
    innerPartDecoder = nullptr;
    SelectPartDecoder(d, nestedHeaders, &innerPartDecoder, &innerXferDecoder);
    state = 2;
    // The splitter takes the body's blocks from here on.
    splitter.ended = 0;
    if (base64) PassSplitLines();
}

int32_t CMPDMsgRFC822::Decoder(const void* data, uint64_t length) {
    const char* p = static_cast<const char*>(data);
    if (!decoder || !nestedHeaders) return 0;
    if (!p) {
        if (innerXferDecoder) {
            if (base64) {
                tLineSplitterPut(&splitter, nullptr, 0);
                PassSplitLines();
            }
            innerXferDecoder->PutLine(nullptr);
        }
        return 0;
    }
    LogNested(this, p, length);
    if (state == 0) {
        // The header block is shown as text first: the empty headers make it plain text.
        tContentHeaders textHeaders;
        (void)textHeaders.AddHeaderLine(nullptr);
        SelectPartDecoder(decoder, &textHeaders, &innerPartDecoder, &innerXferDecoder);
        // The text decoder keeps no pointer to headers it does not own beyond its set-up.
        if (innerPartDecoder) innerPartDecoder->headers = nestedHeaders;
        state = 1;
        if (innerXferDecoder) innerXferDecoder->PutLine("");
    }
    if (state == 1) {
        const bool empty = length == 0 || p[0] == 0;
        tLineSplitterPut(&splitter, p, length);
        if (!base64) {
            if (!empty && innerXferDecoder) {
                std::string copy(p, size_t(length));
                innerXferDecoder->PutLine(copy.c_str());
            }
            tLineSplitterPut(&splitter, "\r", 1);
        }
        if (!empty) return 0;
        EndHeaderBlock();
        return 0;
    }
    if (!innerXferDecoder) return 0;
    if (base64) {
        tLineSplitterPut(&splitter, p, length);
        PassSplitLines();
        return 0;
    }
    std::string copy(p, size_t(length));
    innerXferDecoder->PutLine(copy.c_str());
    return 0;
}
