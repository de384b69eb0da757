// The part dispatch: the policy table that picks the part decoder and the transfer decoder of
// every MIME part, and the creation of the chosen pair.
#include "mime/partdispatch.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "mime/packed_parts.h"
#include "mime/partdecoders.h"
#include "mimein_log.h"
#include "mime/content_headers.h"
#include "mgp/mgp_conn.h"
#include "mime/immimein.h"
#include "zp/zp_log.h"

namespace {

// The positions in these four tables are used as plain numbers below, so reordering or inserting a
// name changes the policy. Here 0 is text, 4 application, 5 message and 6 multipart. The closing
// null ends the search in FindNameInList.
const char* const kDispMediaTypes[] = {"text", "image", "audio", "video", "application", "message", "multipart", nullptr};
// Positions 0 to 2 need no decoding, 3 is quoted-printable, 4 is base64 and 5 to 8 are the
// uuencode spellings.
const char* const kDispEncodings[] = {"7bit",   "8bit", "binary",     "quoted-printable", "base64",
                                  "uuencode", "uue", "x-uuencode", "x-uue",            nullptr};
// Position 3 is HTML, 5 and 6 are the calendars, and 7 to 9 the cards.
const char* const kDispTextSubtypes[] = {"plain",    "richtext", "enriched",  "html",  "x-rtf", "x-VCalendar",
                                     "calendar", "x-vCard",  "directory", "vcard", nullptr};
const char* const kDispMultipartSubtypes[] = {"mixed", "alternative", "digest", "appledouble", "related", "signed", nullptr};

// A null on either side never matches, so callers may pass absent header values directly.
bool DispIs(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// A configured serverVersionAtLeast decides alone. Without it the connection's version is
// compared, and having no connection counts as new enough.
bool DispServerAtLeast9(CIMMIMEIn* d) {
    if (MIMEInConfig().serverVersionAtLeast) return MIMEInConfig().serverVersionAtLeast(9, 0);
    return !d->Conn || d->Conn->GetServerVersion() >= 10500;
}

// The disposition: the explicit one, else "attachment" unless the type is text, else none.
const char* DispDisposition(const tContentHeaders* h) {
    if (h->DispositionValue() && *h->DispositionValue()) return h->DispositionValue();
    if (h->Type() && !DispIs(h->Type(), "text")) return "attachment";
    return nullptr;
}

// A hexadecimal parameter value read as %lx; false when absent or unreadable.
bool DispHexParam(const tContentHeaders* h, const char* name, uint32_t* value) {
    const char* v = FindContentParam(h->TypeParams(), name);
    unsigned long x = 0;
    // sscanf stops at the first character that is not hexadecimal, so trailing text after the
    // digits is ignored.
    if (!v || sscanf(v, "%lx", &x) != 1) return false;
    *value = uint32_t(x);
    return true;
}

// The nesting of containers and nested messages that a new one would exceed.
bool DispTooDeep(CIMMIMEIn* d) { return d->containerNesting + d->GetNestingLevel() >= MIMEInConfig().maxNestingDepth; }

}  // namespace

// Ignores case and returns the first match. A null name and an unlisted name both give -1, so
// callers cannot tell a missing encoding from an unknown one.
int FindNameInList(const char* name, const char* const* list) {
    if (!name) return -1;
    for (int i = 0; list[i]; i++)
        if (strcasecmp(name, list[i]) == 0) return i;
    return -1;
}

// The name is picked by the enum's numeric value, so a new PartKind needs its name at the same
// position here.
const char* PartKindName(PartKind k) {
    static const char* const names[] = {"none",
                                        "CMPDAttachment",
                                        "CMPDBinHexAttachment",
                                        "CMPDAppAppleFile",
                                        "CMPDMGFormData",
                                        "CMPDPKCS7_Signature",
                                        "CMPDPKCS7_MIME",
                                        "CMPDMsTNEF",
                                        "CMPDTextVCalendar",
                                        "CMPDTextVCard",
                                        "CMPDNewMsgRFC822",
                                        "CMPDMsgRFC822",
                                        "CMPDMultipartMixed",
                                        "CMPDMultipartAlt",
                                        "CMPDMultipartDigest",
                                        "CMPDMultipartApplDbl",
                                        "CMPDMultipartRelated",
                                        "CMPDMultipartSigned",
                                        "CMPDTextPlain",
                                        "CMPDTextEnriched",
                                        "CMPDTextHTML",
                                        "CMPDTextHTMLAndAttachment"};
    return names[size_t(k)];
}

const char* XferKindName(XferKind k) {
    static const char* const names[] = {"none", "CMXDNone", "CMXDCRLF", "CMXDQuotedPrintable", "CMXDBase64",
                                        "CMXDUUDecode", "CMXDBinHex"};
    return names[size_t(k)];
}

namespace {

// Line ends made CRLF for a part of encoding e (none, 7bit, 8bit, and binary when binaryToo).
void CRLFFor(tPartChoice& c, int e, bool binaryToo) {
    // Other encodings leave xfer at None, so that ChoosePartDecoder later picks the decoder that
    // undoes them. Base64, for example, is left untouched here.
    if (e == -1 || e == 0 || e == 1 || (binaryToo && e == 2)) c.xfer = XferKind::CRLF;
}

// A text part with a Macintosh file type other than TEXT: the media type the configuration gives
// the file's type and creator, written into configured (*type and *subtype point into it). False
// when there is none.
bool MacFileType(tContentHeaders* h, char* configured, size_t size, const char** type, const char** subtype) {
    uint32_t macType = 0, creator = 0;
    // The value 54455854 is TEXT in ASCII; such a file, or one without a type, keeps its declared
    // media type.
    if (!DispHexParam(h, "x-mac-type", &macType) || macType == 0x54455854u) return false;
    (void)DispHexParam(h, "x-mac-creator", &creator);
    // Cleared first, so that a lookup that writes nothing is recognized by the empty string below.
    configured[0] = 0;
    if (!MIMEInConfig().mimeTypeFor ||
        !MIMEInConfig().mimeTypeFor(h->GetFileName(), macType, creator, configured, size - 1) || !configured[0])
        return false;
    // Guarantees an end within the buffer before strchr runs over it.
    configured[size - 1] = 0;
    // Splits in place: "image/jpeg" becomes "image" and "jpeg". Without a slash the subtype is an
    // empty string.
    char* slash = strchr(configured, '/');
    if (slash) *slash = 0;
    *type = configured;
    *subtype = slash ? slash + 1 : "";
    return true;
}

// application/...: BinHex, AppleSingle, form data, S/MIME, TNEF, a calendar, else an attachment.
void ChooseApplicationPart(CIMMIMEIn* d, tContentHeaders* h, const char* subtype, int E, tPartChoice& c) {
    if (DispIs(subtype, "mac-binhex40")) {
        // BinHex sets its own transfer decoder here, which bypasses the choice by encoding in
        // ChoosePartDecoder. For binary, uuencode and the like the part becomes an attachment and
        // the encoding decides.
        if (E == -1 || E == 0 || E == 1 || E == 3 || E == 4) {
            c.part = PartKind::BinHexAttachment;
            c.xfer = XferKind::BinHex;
        } else {
            c.part = PartKind::Attachment;
        }
    } else if (DispIs(subtype, "applefile")) {
        c.part = PartKind::AppAppleFile;
    } else if (DispIs(subtype, "x-MG-Form-Data")) {
        c.part = PartKind::MGFormData;
    } else if (DispIs(subtype, "pkcs7-mime") || DispIs(subtype, "x-pkcs7-mime")) {
        // A missing smime-type matches nothing and so gives PKCS7MIME.
        c.part = DispIs(FindContentParam(h->TypeParams(), "smime-type"), "signed-data") ? PartKind::PKCS7Signature
                                                                                       : PartKind::PKCS7MIME;
    } else if (DispIs(subtype, "pkcs7-signature") || DispIs(subtype, "x-pkcs7-signature")) {
        // These are the headers in d, not those of the part in h. When they say multipart/signed
        // and the part sits at depth 1, the signature is kept as an attachment; anywhere else it
        // gets the signature decoder.
        const tContentHeaders* own = d->contentHeaders;
        bool signedMessage = own && DispIs(own->Type(), "multipart") && DispIs(own->GetSubtype(), "signed");
        if (d->multipartDepth == 1 && signedMessage) {
            c.part = PartKind::Attachment;
            CRLFFor(c, E, false);
        } else {
            c.part = PartKind::PKCS7Signature;
        }
    } else if (DispIs(subtype, "ms-tnef")) {
        // Only the first calendar is read as one: calendarTaken is tested here and set below, and
        // text/calendar parts share it. Later ones fall through to the attachment branch.
        c.part = PartKind::MsTNEF;
    } else if (DispIs(subtype, "ics") && !d->calendarTaken && DispServerAtLeast9(d)) {
        c.part = PartKind::TextVCalendar;
        d->calendarTaken = 1;
    } else {
        c.part = PartKind::Attachment;
        CRLFFor(c, E, false);
    }
}

// message/...: a nested message read as one (rfc822, not too deep), else kept as an attachment.
void ChooseMessagePart(CIMMIMEIn* d, tContentHeaders* h, const char* subtype, int E, tPartChoice& c) {
    const bool rfc822 = DispIs(subtype, "rfc822");
    // A file name does not prevent this branch; it matters only in the next one.
    if (rfc822 && !d->appendMode && DispServerAtLeast9(d) && d->GetNestingLevel() <= 5 && !DispTooDeep(d)) {
        c.part = PartKind::NewMsgRFC822;
        // Set here so that an earlier calendar in the message cannot turn this transfer into CRLF.
        if (E == -1 || E == 0 || E == 1) c.xfer = XferKind::Identity;
    } else if (d->multipartDepth > 5 || !rfc822 || h->GetFileName() || d->appendMode || DispTooDeep(d)) {
        c.part = PartKind::Attachment;
        CRLFFor(c, E, false);
    } else {
        // Left for an unnamed rfc822 part within the depth limits when the server is older or the
        // nesting level is above 5.
        c.part = PartKind::MsgRFC822;
    }
}

// multipart/...: the container of its subtype; too deep, an attachment.
void ChooseMultipartPart(CIMMIMEIn* d, tContentHeaders* h, const char* subtype, int E, tPartChoice& c) {
    if (DispTooDeep(d)) {
        // Deeper containers are kept whole as attachments: no message exhausts the stack.
        c.part = PartKind::Attachment;
        CRLFFor(c, E, false);
    } else {
        // "mixed" is position 0 and an unknown subtype is -1; both take the default, so unfamiliar
        // containers are read as mixed.
        switch (FindNameInList(subtype, kDispMultipartSubtypes)) {
            case 1: c.part = PartKind::MultipartAlt; break;
            case 2: c.part = PartKind::MultipartDigest; break;
            case 3: c.part = PartKind::MultipartApplDbl; break;
            case 4:
                // In the other HTML modes a related container is treated as a mixed one and the
                // depth stays as it is.
                if (d->inboundHTML == 0 || d->inboundHTML == 1 || d->inboundHTML == 3) {
                    c.part = PartKind::MultipartRelated;
                    const tContentHeaders* own = d->contentHeaders;
                    // Text parts are judged by multipartDepth, so lowering it lets the contents of
                    // this container count as nearer the top. In a signed message up to 2 levels
                    // are taken off: depth 3 becomes 1, while depth 1 becomes 0 with depthLowered
                    // at 1.
                    int lower = own && DispIs(own->Type(), "multipart") && DispIs(own->GetSubtype(), "signed") ? 2 : 1;
                    // The depth is never lowered below 0.
                    d->depthLowered = d->multipartDepth > lower ? lower : d->multipartDepth;
                    d->multipartDepth -= d->depthLowered;
                } else {
                    c.part = PartKind::MultipartMixed;
                }
                break;
            case 5: {
                const char* protocol = FindContentParam(h->TypeParams(), "protocol");
                const char* micalg = FindContentParam(h->TypeParams(), "micalg");
                // The digest is the signature's own: every SHA kind a client signs with today.
                static const char* const kMicAlgs[] = {"sha1", "sha-1", "sha-224", "sha-256", "sha-384",
                                                       "sha-512", "sha256", "sha384", "sha512", nullptr};
                // Both parameters must be present and known. A micalg of "md5", for instance,
                // gives a mixed container, whose parts are still read but not through the signed
                // decoder.
                bool ours = protocol && micalg && FindNameInList(micalg, kMicAlgs) >= 0 &&
                            (DispIs(protocol, "application/pkcs7-signature") ||
                             DispIs(protocol, "application/x-pkcs7-signature"));
                c.part = ours ? PartKind::MultipartSigned : PartKind::MultipartMixed;
                break;
            }
            default: c.part = PartKind::MultipartMixed; break;
        }
    }
}

// text/...: the message's body (plain, enriched, HTML), a calendar or card, or an attachment, by
// the part's place in the message and its disposition.
void ChooseTextPart(CIMMIMEIn* d, tContentHeaders* h, const char* subtype, const char* disposition, int E,
                    tPartChoice& c) {
    // The choice has two steps. K says whether the part is read as content (0) or kept as an
    // attachment (1); then the subtype picks the decoder. K starts at 1, so text deeper than level
    // 2 is an attachment.
    const int S = FindNameInList(subtype, kDispTextSubtypes);
    const int mode = d->inboundHTML;
    const bool htmlMode = mode == 0 || mode == 1 || mode == 3;
    const bool calendarKind = S >= 5 && S <= 9;
    const int depth = d->multipartDepth;
    int K = 1;
    if (depth == 0) {
        // At the top level plain text is the body unless an HTML body is already stored or the
        // disposition says attachment.
        if (S == 0) K = d->htmlBodyStored ? 1 : (DispIs(disposition, "attachment") ? 1 : 0);
        else if (S == 1 || S == 2) K = 0;
        else if (S == 3) K = htmlMode ? 0 : 1;
        else if (calendarKind) K = 0;
    } else if (depth <= 2) {  // 1 to 2, and any negative depth
        const char* fileName = h->GetFileName();
        if (disposition) {
            // Inline text is read as content only while no body part has been chosen and no
            // calendar taken. After that, calendars and cards alone still pass.
            if (DispIs(disposition, "inline") && !d->bodyPartChosen && !d->calendarTaken) K = 0;
            else K = calendarKind ? 0 : 1;
        } else if (!fileName) {
            // Unnamed HTML is content only in the modes that accept HTML, and it then claims the
            // body for the message. Other unnamed text is content in any mode.
            if (S == 3) {
                if (htmlMode) {
                    K = 0;
                    d->bodyPartChosen = 1;
                }
            } else {
                K = 0;
            }
        } else if ((!d->bodyPartChosen && strcmp(fileName, "Message Body") == 0) || calendarKind) {
            K = 0;
            if (S == 3) d->bodyPartChosen = 1;
        }
    }
    // HTML chosen as content splits by mode: 0 and 3 come here, 1 gets the HTML decoder in the
    // switch, and the rest are read as plain text.
    if (S == 3 && K == 0 && (mode == 0 || mode == 3)) {
        c.part = PartKind::TextHTMLAndAttachment;
    } else if (K == 1) {
        c.part = PartKind::Attachment;
        CRLFFor(c, E, true);
    } else {
        switch (S) {
            // Richtext and x-rtf end up as attachments even when K allowed them as content.
            case 1:
            case 4:
                c.part = PartKind::Attachment;
                CRLFFor(c, E, true);
                break;
            case 2: c.part = PartKind::TextEnriched; break;
            case 3: c.part = mode == 1 ? PartKind::TextHTML : PartKind::TextPlain; break;
            case 5:
            case 6:
                // A calendar needs a METHOD parameter, a new enough server and no calendar before
                // it; a second invitation in one message is therefore an attachment.
                if (!d->calendarTaken && FindContentParam(h->TypeParams(), "METHOD") && DispServerAtLeast9(d)) {
                    c.part = PartKind::TextVCalendar;
                    d->calendarTaken = 1;
                } else {
                    c.part = PartKind::Attachment;
                    CRLFFor(c, E, true);
                }
                break;
            case 7:
            case 8:
            case 9:
                if (DispServerAtLeast9(d)) {
                    c.part = PartKind::TextVCard;
                    CRLFFor(c, E, true);  // the card's parser needs its line ends
                } else {
                    c.part = PartKind::Attachment;
                    CRLFFor(c, E, true);
                }
                break;
            // Takes plain text and also subtypes missing from the table.
            default: c.part = PartKind::TextPlain; break;
        }
    }
}

}  // namespace

// Picks the part decoder first; the transfer decoder follows from the encoding unless that choice
// already fixed it. It is not a pure query: it can change flags and depth in d and rewrite headers
// in h, so it should run once for a part.
tPartChoice ChoosePartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    tPartChoice c;
    int E = -1;
    if (d->CrashMessageID) {
        // The message that crashed the program before: kept whole as a text attachment.
        MIMEInLog(d->logId, 5, "Crashing Message-ID detected.");
        (void)h->SetType("text", 4);
        (void)h->SetSubtype("plain", 5);
        snprintf(h->fileName, sizeof h->fileName, "%s", "Attachment.txt");
        c.part = PartKind::Attachment;
        c.xfer = XferKind::CRLF;
        return c;
    }
    const char* type = h->Type() ? h->Type() : "text";
    const char* subtype = h->GetSubtype();
    const char* encoding = h->encoding.Text();
    const char* disposition = DispDisposition(h);
    // Declared here because type and subtype may point into it for the rest of the method.
    char configured[80];
    int T = FindNameInList(type, kDispMediaTypes);
    // The type may have changed from text to another one, so its table position is looked up
    // again.
    if (T == 0 && MacFileType(h, configured, sizeof configured, &type, &subtype))
        T = FindNameInList(type, kDispMediaTypes);
    MIMEInLog(d->logId, 5, "Handle part %s/%s, encoding=%s", LogEscapeText(type, 80).c_str(),
              LogEscapeText(subtype, 80).c_str(), LogEscapeText(encoding, 80).c_str());
    E = FindNameInList(encoding, kDispEncodings);
    // Applies to one part: the flag is cleared as it is used, and it takes precedence over the
    // media type.
    if (d->NoDecodeAttach) {
        d->NoDecodeAttach = 0;
        c.part = PartKind::Attachment;
        CRLFFor(c, E, false);
    } else if (T == 4) {
        ChooseApplicationPart(d, h, subtype, E, c);
    } else if (T == 5) {
        ChooseMessagePart(d, h, subtype, E, c);
    } else if (T == 6) {
        // A container's own encoding is not undone: base64, position 4, is treated as 7bit,
        // position 0, so the boundaries are searched in the text as it stands.
        if (E != -1 && E != 0) E = 0;
        ChooseMultipartPart(d, h, subtype, E, c);
    } else if (T == 0) {
        ChooseTextPart(d, h, subtype, disposition, E, c);
    } else {  // image, audio, video and unknown types
        c.part = PartKind::Attachment;
        CRLFFor(c, E, false);
    }
    // Fills in what the choice above left open. Plain text in base64 at the top level arrives here
    // with None and E at 4, and gets Base64. Once a calendar is taken, including by this very
    // part, unencoded text is given CRLF line ends.
    if (c.xfer == XferKind::None) {
        if (E >= -1 && E <= 2) c.xfer = d->calendarTaken ? XferKind::CRLF : XferKind::Identity;
        else if (E == 3) c.xfer = XferKind::QuotedPrintable;
        else if (E == 4) c.xfer = XferKind::Base64;
        else c.xfer = XferKind::UUDecode;
    }
    return c;
}

namespace {

// Null comes back for None and also when memory runs out, since nothrow does not throw;
// SelectPartDecoder treats both alike.
CMIMEXferDecoder* MakeXferDecoder(XferKind k) {
    switch (k) {
        case XferKind::Identity: return new (std::nothrow) CMXDNone;
        case XferKind::CRLF: return new (std::nothrow) CMXDCRLF;
        case XferKind::QuotedPrintable: return new (std::nothrow) CMXDQuotedPrintable(1);
        case XferKind::Base64: return new (std::nothrow) CMXDBase64;
        case XferKind::UUDecode: return new (std::nothrow) CMXDUUDecode;
        case XferKind::BinHex: return new (std::nothrow) CMXDBinHex;
        case XferKind::None: break;
    }
    return nullptr;
}

// The kinds without a decoder of their own are kept as attachments of their decoded bytes.
CMIMEPartDecoder* MakePartDecoder(PartKind k, uint64_t logId) {
    switch (k) {
        case PartKind::None: return nullptr;
        case PartKind::TextPlain: return new (std::nothrow) CMPDTextPlain(logId);
        case PartKind::TextEnriched: return new (std::nothrow) CMPDTextEnriched(logId);
        case PartKind::MultipartDigest: return new (std::nothrow) CMPDMultipartDigest(logId);
        case PartKind::MGFormData: return new (std::nothrow) CMPDMGFormData(logId);
        case PartKind::TextHTML: return new (std::nothrow) CMPDTextHTML(logId);
        case PartKind::TextHTMLAndAttachment: return new (std::nothrow) CMPDTextHTMLAndAttachment(logId);
        case PartKind::MultipartAlt: return new (std::nothrow) CMPDMultipartAlt(logId);
        case PartKind::MultipartRelated: return new (std::nothrow) CMPDMultipartRelated(logId);
        case PartKind::MultipartMixed: return new (std::nothrow) CMPDMultipartMixed(logId);
        case PartKind::MultipartApplDbl: return new (std::nothrow) CMPDMultipartApplDbl(logId);
        case PartKind::MultipartSigned: return new (std::nothrow) CMPDMultipartSigned(logId);
        case PartKind::AppAppleFile: return new (std::nothrow) CMPDAppAppleFile(logId);
        case PartKind::MsTNEF: return new (std::nothrow) CMPDMsTNEF(logId);
        case PartKind::PKCS7MIME: return new (std::nothrow) CMPDPKCS7_MIME(logId);
        case PartKind::PKCS7Signature: return new (std::nothrow) CMPDPKCS7_Signature(logId);
        case PartKind::BinHexAttachment: return new (std::nothrow) CMPDBinHexAttachment(logId);
        case PartKind::NewMsgRFC822: return new (std::nothrow) CMPDNewMsgRFC822(logId);
        case PartKind::MsgRFC822: return new (std::nothrow) CMPDMsgRFC822(logId);
        case PartKind::TextVCard: return new (std::nothrow) CMPDTextVCard(logId);
        case PartKind::TextVCalendar: return new (std::nothrow) CMPDTextVCalendar(logId);
        // PartKind::Attachment has no case of its own and is made here.
        default: return new (std::nothrow) CMPDAttachment(logId);
    }
}

}  // namespace

// Replaces the pair in the caller's slots and links it. The slots own the decoders: the old ones
// are deleted here, and the new ones stay in place even after a failure. With a null argument
// nothing is touched.
void SelectPartDecoder(CIMMIMEIn* d, tContentHeaders* h, CMIMEPartDecoder** partSlot, CMIMEXferDecoder** xferSlot) {
    if (!partSlot || !xferSlot || !d || !h) return;
    // The transfer decoder goes first because it was linked to the part decoder, which must
    // outlive it.
    delete *xferSlot;
    *xferSlot = nullptr;
    delete *partSlot;
    *partSlot = nullptr;
    tPartChoice c = ChoosePartDecoder(d, h);
    *partSlot = MakePartDecoder(c.part, d->logId);
    *xferSlot = MakeXferDecoder(c.xfer);
    // One decoder without the other is useless, so either failure marks the message as refused and
    // fatal. ChoosePartDecoder always sets both kinds, so a null here means failed memory.
    if (!*partSlot || !*xferSlot) {
        d->Refused = d->Fatal = 1;
        return;
    }
    (*partSlot)->SetAcceptableHTMLErrors(d->acceptableHTMLErrors);
    // Only kPartDecoderSetupFailed stops the part; other results are passed over. The link to the
    // transfer decoder is made after this, so no decoded data can reach a part decoder that was
    // not set up.
    if ((*partSlot)->IMIMEPartDecoder(d, h) == kPartDecoderSetupFailed) {
        d->Refused = d->Fatal = 1;
        return;
    }
    (*xferSlot)->SetAcceptableHTMLErrors(d->acceptableHTMLErrors);
    (*xferSlot)->SetPartDecoder(*partSlot);
}
