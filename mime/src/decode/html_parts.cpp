// text/html parts: the styled body through the HTML translator, the sanitised alternate body, and
// the HTML kept as an attachment by the HTML mode (see mime/partdecoders.h).
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "charset/charset.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "mgp/mgp_conn.h"
#include "mime/content_headers.h"
#include "mime/html_rewrite.h"
#include "mime/partdecoders.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace htmlparts {

struct Keyword {
    const char* name;
    uint32_t bits;
};
constexpr Keyword kAcceptKeywords[] = {
    {"AnyError", 0x0000FFFF},
    {"AnyWarning", 0xFFFF0000},
    {"ErrUnknownTags", 0x00000001},
    {"ErrNotWellFormed", 0x00000002},
    {"ErrTableError", 0x00000004},
    {"WarnExternalCSS", 0x00010000},
    {"WarnBadImages", 0x00020000},
    {"WarnScriptTags", 0x00040000},
    {"WarnForms", 0x00080000},
    {"WarnFrameSets", 0x00100000},
    {"WarnIFrames", 0x00200000},
    {"WarnEmbeddedApps", 0x00400000},
    {"WarnImageMaps", 0x00800000},
    {"WarnBadEmbeddedContent", 0x01000000},
    {"WarnUsupportedTags", 0x80000000u},
};

uint32_t ConfiguredMask() {
    uint32_t mask = 0x20000, v = 0;
    if (MIMEInConfig().formValue && MIMEInConfig().formValue(1612, &v)) mask = v;
    return mask;
}

bool ServerUsesUTF8(CIMMIMEIn* d) {
    if (MIMEInConfig().serverUsesUTF8) return MIMEInConfig().serverUsesUTF8();
    return !d->Conn || d->Conn->ServerCodePage() == kCPUTF8;
}

void LogPiece(uint64_t logId, const void* data, uint64_t length) {
    if (!data || gLogModules[kLogIMMIMEIn].level < 2) return;
    const char* p = static_cast<const char*>(data);
    if (length <= 256) {
        MIMEInLog(logId, 2, "html: %s", LogEscapeText(std::string_view(p, size_t(length)), 256).c_str());
    } else {
        MIMEInLog(logId, 2, "html: %s...%s", LogEscapeText(std::string_view(p, 128), 128).c_str(),
                  LogEscapeText(std::string_view(p + length - 128, 128), 128).c_str());
    }
}

// Where the head's closing stretch begins: scanning back from the body content for the BODY tag,
// the end of the head and the end of a style element (a style's end moves the scan back to the
// '>' before it, before the "--" of a comment's end); the text's first byte when not all three are
// found. closing: the first byte of the earliest of those tags that was found (0 when none).
uint64_t HeadTail(const char* text, uint64_t bodyAt, uint64_t* closing) {
    bool body = false, headEnd = false, styleEnd = false;
    *closing = 0;
    uint64_t pos = bodyAt ? bodyAt - 1 : 0;
    while (pos > 0) {
        if (text[pos] == '<') {
            if (strncasecmp(text + pos, "<body", 5) == 0) {
                body = true;
                *closing = pos;
            } else if (strncasecmp(text + pos, "</head", 6) == 0) {
                headEnd = true;
                *closing = pos;
            } else if (strncasecmp(text + pos, "</style", 7) == 0) {
                styleEnd = true;
                *closing = pos;
                uint64_t gt = pos;
                while (gt > 0 && text[gt] != '>') gt--;
                if (gt >= 2 && text[gt - 1] == '-' && text[gt - 2] == '-') gt -= 2;
                pos = gt;
                if (body && headEnd) break;
                continue;
            }
        }
        if (body && headEnd && styleEnd) break;
        pos--;
    }
    return pos;
}

}  // namespace htmlparts



// ---- CMPDTextHTML ----

CMPDTextHTML::CMPDTextHTML(uint64_t id) : CMIMEPartDecoder(id) {
    acceptMask = htmlparts::ConfiguredMask();
    Log(5, "CMPDTextHTML");
}

CMPDTextHTML::~CMPDTextHTML() {
    delete translator;
    translator = nullptr;
    Log(5, "~CMPDTextHTML");
}

int32_t CMPDTextHTML::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    int32_t r = 0;
    translator = new (std::nothrow) CDTTextHTML;
    if (!translator) {
        r = kPartDecoderSetupFailed;
    } else {
        r = translator->IInboundTranslator(d ? d->translator : nullptr, &MIMEInDecoderLog, &CIMMIMEIn::YieldCallback,
                                           d);
        if (r != 0) {
            // A translator that did not open takes no text; the part goes to the body as it is.
            delete translator;
            translator = nullptr;
        } else {
            if (d && h && MIMEInServerAtLeast(d, 10, 0)) {
                const char* name = FindContentParam(h->TypeParams(), "charset");
                uint16_t cp = CharsetNameToCP(name ? name : "us-ascii");
                if (cp != 20000 && cp != 20005) {
                    d->htmlCP = cp;
                    translator->SetSrcCharSet(cp);
                    if (cp == kCPUTF8 && d->translator && d->translator->SrcCharSet() == 20002)
                        d->translator->SetSrcCharSet(kCPUTF8);
                }
            }
            const char* e = h ? h->encoding.Text() : nullptr;
            addLineEnds = !h || !e || !*e || strcasecmp(e, "7bit") == 0 || strcasecmp(e, "8bit") == 0;
        }
    }
    Log(5, "CMPDTextHTML::IMIMEPartDecoder=%d", int(r));
    return r;
}

int32_t CMPDTextHTML::Decoder(const void* data, uint64_t length) {
    htmlparts::LogPiece(logId, data, length);
    CIMMIMEIn* d = decoder;
    if (!d || d->Fatal) return 0;
    if (d->charsetState != 2) {
        uint16_t source = 0;
        const char* name = headers ? FindContentParam(headers->TypeParams(), "charset") : nullptr;
        if (name) source = CharsetNameToCP(name);
        else if (data) source = DetectISO2022N(data, length, 0);
        if (source == 0 || source == 20005 || source == 20000) source = d->MsgInfo.CharSet;
        if (source == 0) source = 20005;
        const uint16_t dest = d->TargetFor(source);
        MIMEInLog(logId, 5, "Detected character set: %u->%u", unsigned(source), unsigned(dest));
        if (d->translator) {
            d->translator->SetSrcCharSet(source);
            d->translator->SetDstCharSet(dest);
        }
        d->SetCharset(dest);
        d->charsetState = 2;
    }
    const char* p = static_cast<const char*>(data);
    int32_t st = 0;
    if (translator) {
        st = translator->BodyData(p, data ? length : 0);
        if (st == 0 && data && addLineEnds) st = translator->BodyData("\r\n", 2);
    } else if (d->translator) {
        if (data) {
            st = length ? d->translator->Body(p, length) : 0;
            if (st == 0 && length && p[length - 1] != '\r') st = d->translator->Body("\r", 1);
        }
    } else if (data) {
        st = length ? d->Data(p, length) : 0;
        if (st == 0 && length && p[length - 1] != '\r') st = d->Data("\r", 1);
    }
    if (st) {
        Log(1, "CMPDTextHTML::Decoder=%d", int(st));
        d->Refused = d->Fatal = 1;
        return st;
    }
    if (data && length && d->htmlBody.handle) {
        int16_t g = GrowBufAppend(&d->htmlBody, p, length);
        if (g == 0 && addLineEnds) g = GrowBufAppend(&d->htmlBody, "\r\n", 2);
        if (g) {
            Log(0, "CMPDTextHTML::Decoder: out of memory storing HTML (%d)", int(g));
            GrowBufClose(&d->htmlBody);
            return g;
        }
    }
    if (!data && d->htmlBody.handle) return HandleAltBodyHTML();
    return 0;
}

int CMPDTextHTML::IsHTMLErrorFatal(uint32_t extra) {
    uint32_t mask = 0;
    const char* override = decoder ? decoder->HTMLErrorsOverride : "";
    if (!override[0]) {
        mask = htmlparts::ConfiguredMask();
    } else if (isdigit(uint8_t(override[0]))) {
        const bool hex = override[1] == 'x' || override[1] == 'X';
        mask = uint32_t(strtoul(override, nullptr, hex ? 16 : 10));
    } else {
        const char* p = override;
        while (*p) {
            size_t n = strcspn(p, "+|");
            std::string token(p, n);
            size_t a = token.find_first_not_of(" \t\r\n");
            size_t b = token.find_last_not_of(" \t\r\n");
            token = a == std::string::npos ? std::string() : token.substr(a, b - a + 1);
            if (!token.empty()) {
                bool known = false;
                if (strcasecmp(token.c_str(), "All") == 0) {
                    mask = 0xFFFFFFFFu;
                    known = true;
                }
                for (const htmlparts::Keyword& k : htmlparts::kAcceptKeywords)
                    if (!known && strcasecmp(token.c_str(), k.name) == 0) {
                        mask |= k.bits;
                        known = true;
                    }
                if (!known)
                    Log(1, "HandleAltBodyHTML: unknown acceptable HTML errors keyword '%s'",
                        LogEscapeText(token, 80).c_str());
            }
            p += n;
            if (*p) p++;
        }
    }
    if (override[0])
        Log(1, "HandleAltBodyHTML: acceptable HTML errors override of '%s' = %0x", LogEscapeText(override, 255).c_str(),
            unsigned(mask));
    if (mask == 0) return 1;
    const uint32_t found = extra | (translator ? translator->GetParseErrors() : 0);
    return (found & ~mask) ? 1 : 0;
}

int32_t CMPDTextHTML::HandleAltBodyHTML() {
    CIMMIMEIn* d = decoder;
    if (!d) return 0;
    uint64_t length = d->htmlBody.used;
    uint16_t charset = d->translator ? d->translator->SrcCharSet() : 0;
    if (charset == 0) charset = 20000;
    const uint64_t headerSize = d->SavedHeaders ? ZPGetHandleSize64(d->SavedHeaders) : 0;
    bool usable = length != 0;
    if (usable && !htmlparts::ServerUsesUTF8(d)) {
        Log(1, "HandleAltBodyHTML: The server does not have Unicode enabled, HTML body part not sent");
        usable = false;
    }
    uint32_t flags = 0;
    if (usable && FixAltBodyHTML(d, charset, &flags) != 0) usable = false;
    if (usable) {
        length = d->htmlBody.used;
        if (IsHTMLErrorFatal(flags)) {
            const uint32_t found = flags | (translator ? translator->GetParseErrors() : 0);
            Log(1, "HandleAltBodyHTML: Fatal HTML parse error(s) detected: %lx, HTML body part not sent",
                static_cast<unsigned long>(found & ~htmlparts::ConfiguredMask()));
            altBodyRejected = true;
            usable = false;
        }
    }
    if (!usable) {
        GrowBufClose(&d->htmlBody);
        return 0;
    }
    char* text = GrowBufLock(&d->htmlBody);
    if (!text) return 1002;
    const char* body = text;
    uint64_t bodyLength = length;
    FindBodyContent(&body, &bodyLength);
    const uint64_t headLength = uint64_t(body - text);
    if (!d->Conn || !IsValidConnObject(d->Conn)) {
        Log(0, "HandleAltBodyHTML: Invalid connection object.");
        GrowBufUnlock(&d->htmlBody);
        GrowBufClose(&d->htmlBody);
        return 0;
    }
    const int32_t status = SendAltBodyRecords(d, body, bodyLength);
    if (headLength && d->SavedHeaders) {
        // The head goes into the header text, which must stay within its budget: a head too long
        // keeps its start and its closing stretch (the end of its styles, of the head, the BODY
        // tag) and loses its middle.
        const uint64_t room = headerSize + 1 < kHeadBudget ? kHeadBudget - headerSize - 1 : 0;
        if (room) {
            (void)ZPAppendToHandle("\r", d->SavedHeaders, 1);
            if (headLength <= room) {
                (void)ZPAppendToHandle(text, d->SavedHeaders, headLength);
            } else {
                uint64_t closing = 0;
                uint64_t tail = htmlparts::HeadTail(text, headLength, &closing);
                // A closing stretch too long for the room is taken from the closing tags alone.
                if (headLength - tail >= room && closing) tail = closing;
                const uint64_t tailLength = headLength - tail;
                if (tail > 0 && tailLength < room) {
                    const uint64_t keep = room - tailLength;
                    const uint64_t first = keep / 2, last = keep - first;
                    (void)ZPAppendToHandle(text, d->SavedHeaders, first);
                    (void)ZPAppendToHandle(text + tail - last, d->SavedHeaders, last);
                    (void)ZPAppendToHandle(text + tail, d->SavedHeaders, tailLength);
                } else {
                    (void)ZPAppendToHandle(text, d->SavedHeaders, room);
                }
            }
        }
    }
    GrowBufUnlock(&d->htmlBody);
    return status;
}

// ---- CMPDTextHTMLAndAttachment ----

CMPDTextHTMLAndAttachment::CMPDTextHTMLAndAttachment(uint64_t id) : CMIMEPartDecoder(id) {
    Log(5, "CMPDTextHTMLAndAttachment");
    GrowBufInit(&held, 1, 0);
    html = new (std::nothrow) CMPDTextHTML(id);
    attachment = new (std::nothrow) CMPDAttachment(id);
}

CMPDTextHTMLAndAttachment::~CMPDTextHTMLAndAttachment() {
    Log(5, "~CMPDTextHTMLAndAttachment");
    delete html;
    html = nullptr;
    delete attachment;
    attachment = nullptr;
    GrowBufFree(&held);
}

int32_t CMPDTextHTMLAndAttachment::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    int32_t r = -1;
    if (html) {
        r = html->IMIMEPartDecoder(d, h);
        html->SetAcceptableHTMLErrors(acceptMask);
        if (r == 0 && attachment) r = attachment->IMIMEPartDecoder(d, h);
    }
    return r;
}

void CMPDTextHTMLAndAttachment::SetAcceptableHTMLErrors(uint32_t mask) {
    acceptMask = mask;
    if (html) html->SetAcceptableHTMLErrors(mask);
    if (attachment) attachment->SetAcceptableHTMLErrors(mask);
}

int32_t CMPDTextHTMLAndAttachment::Decoder(const void* data, uint64_t length) {
    if (!html) return 0;
    (void)html->Decoder(data, length);
    if (!attachment || !decoder) return 0;
    // Lines that came without their line ends are joined by CR LF in the file; the break after
    // the last line belongs to what follows the part.
    const bool between = html->addLineEnds && data && heldLineEnd;
    if (data) heldLineEnd = html->addLineEnds != 0;
    if (decoder->inboundHTML == 0) {
        if (between) (void)attachment->Decoder("\r\n", 2);
        if (data && length) (void)attachment->Decoder(data, length);
        if (!data) (void)attachment->Decoder(nullptr, 0);
    } else if (decoder->inboundHTML == 3) {
        if (data) {
            if (!held.handle && !held.closed) (void)GrowBufAlloc(&held, 0);
            if (held.handle) {
                if ((between && GrowBufAppend(&held, "\r\n", 2)) || (length && GrowBufAppend(&held, data, length)))
                    GrowBufClose(&held);
            }
        } else if (html->altBodyRejected || html->IsHTMLErrorFatal(0)) {
            // The HTML that may not be the alternate body is kept as a file instead.
            if (const char* p = GrowBufLock(&held)) {
                (void)attachment->Decoder(p, held.used);
                GrowBufUnlock(&held);
            }
            (void)attachment->Decoder(nullptr, 0);
        }
    }
    return 0;
}
