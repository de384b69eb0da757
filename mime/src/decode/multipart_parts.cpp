// Multipart containers: mixed (and every kind without a class of its own), alternative and
// related, and the Content-ID look-ups that link parts to the pictures of the body.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "doc/dtmg.h"
#include "doc/styleddoc.h"
#include "mime/content_headers.h"
#include "mime/mime_util.h"
#include "mime/partdecoders.h"
#include "mime/partdispatch.h"
#include "mimein_log.h"
#include "zp/zp_log.h"

namespace {

bool Is(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// A Content-ID or item text without one pair of angle brackets around it.
std::string Bare(const char* id) {
    std::string s = id ? id : "";
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') return s.substr(1, s.size() - 2);
    if (!s.empty() && s.front() == '<') return s.substr(1);
    return s;
}

bool CIDMatches(const CCIDList::Item& item, const std::string& bare) {
    return !item.cid.empty() && Bare(item.cid.c_str()) == bare;
}

int16_t PictureKind(uint32_t macType) {
    switch (macType) {
        case 0x4A504547u: return 28;  // JPEG
        case 0x47494666u: return 23;  // GIFf
        case 0x504E4720u:             // "PNG "
        case 0x504E4766u: return 24;  // PNGf
        case 0x58504D20u: return 25;  // "XPM "
        default: return 0;
    }
}

}  // namespace

// ---- Content-ID look-ups ----

CCIDList::Item* FindCIDEntry(CCIDList* list, const char* contentID) {
    if (!list || !contentID || !*contentID) return nullptr;
    const std::string bare = Bare(contentID);
    for (CCIDList::Item& item : list->items)
        if (!item.matched && CIDMatches(item, bare)) return &item;
    return nullptr;
}

int32_t FindCIDIndex(CCIDList* list, const char* contentID) {
    CCIDList::Item* item = FindCIDEntry(list, contentID);
    return item ? item->objectIndex : -1;
}

int32_t FindCIDByFileName(CCIDList* list, const char* name) {
    if (!list || !name) return -1;
    for (const CCIDList::Item& item : list->items)
        if (!item.fileName.empty() && strcasecmp(item.fileName.c_str(), name) == 0) return item.objectIndex;
    return -1;
}

const char* GetCIDFileName(CCIDList* list, int32_t objectIndex) {
    if (!list) return nullptr;
    for (const CCIDList::Item& item : list->items)
        if (item.objectIndex == objectIndex) return item.fileName.empty() ? nullptr : item.fileName.c_str();
    return nullptr;
}

int32_t SetCIDFileName(CCIDList* list, int32_t objectIndex, const char* name, int32_t attachmentIndex) {
    if (!list || !name) return -1;
    for (CCIDList::Item& item : list->items) {
        if (item.objectIndex != objectIndex) continue;
        try {
            std::string chosen = name;
            if (FindCIDByFileName(list, name) != -1) {
                const char* dot = strrchr(name, '.');
                char made[1100];
                if (dot)
                    snprintf(made, sizeof made, "%.*s%d%s", int(dot - name), name, int(attachmentIndex), dot);
                else
                    snprintf(made, sizeof made, "%s%d", name, int(attachmentIndex));
                chosen = made;
            }
            item.fileName = chosen;
        } catch (const std::bad_alloc&) {
            return 1002;
        }
        item.attachmentIndex = attachmentIndex;
        return 0;
    }
    return -1;
}

CCIDList::Item* TakeCIDEntry(CCIDList* list, const char* contentID, int32_t objectIndex) {
    if (!list || !contentID || !*contentID) return nullptr;
    const std::string bare = Bare(contentID);
    for (CCIDList::Item& item : list->items)
        if (!item.matched && item.objectIndex == objectIndex && CIDMatches(item, bare)) {
            item.matched = 1;
            return &item;
        }
    return nullptr;
}

// ---- CMPDMultipart ----

CMPDMultipart::CMPDMultipart(uint64_t id) : CMIMEPartDecoder(id) { Log(5, "CMPDMultipart"); }

CMPDMultipart::~CMPDMultipart() {
    delete childXfer;
    childXfer = nullptr;
    delete childPart;
    childPart = nullptr;
    delete partHeaders;
    partHeaders = nullptr;
    if (raised && decoder) {
        if (decoder->multipartDepth > 0) decoder->multipartDepth--;
        if (decoder->containerNesting > 0) decoder->containerNesting--;
    }
    Log(5, "~CMPDMultipart");
}

int32_t CMPDMultipart::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    int32_t r = 0;
    const char* b = h ? FindContentParam(h->TypeParams(), "boundary") : nullptr;
    if (b && *b) {
        try {
            boundary = b;
            endBoundary = boundary + "--";
        } catch (const std::bad_alloc&) {
            return kPartDecoderSetupFailed;
        }
        boundaryLength = boundary.size();
        endBoundaryLength = endBoundary.size();
        if (boundaryLength > 70)
            Log(1, "CMPDMultipart: WARNING: MIME multipart boundary violates RFC 2046 5.1.1: '%s'",
                LogEscapeText(b, 252).c_str());
    } else {
        r = 7999;
    }
    if (d) {
        d->multipartDepth++;
        d->containerNesting++;
        raised = true;
    }
    if (r == 7999 && d) {
        // No boundary can be recognised: the body is kept whole, its lines, as one attachment.
        childPart = new (std::nothrow) CMPDAttachment(logId);
        childXfer = new (std::nothrow) CMXDCRLF;
        if (!childPart || !childXfer) return kPartDecoderSetupFailed;
        childPart->IMIMEPartDecoder(d, h);
        childXfer->SetPartDecoder(childPart);
        wholeAttachment = true;
        containerState = 2;
    }
    Log(5, "CMPDMultipart::IMIMEPartDecoder=%d", int(r));
    return r;
}

void CMPDMultipart::SetAcceptableHTMLErrors(uint32_t mask) {
    if (childPart) childPart->SetAcceptableHTMLErrors(mask);
    if (childXfer) childXfer->SetAcceptableHTMLErrors(mask);
}

bool CMPDMultipart::IsBoundaryLine(const char* line, uint64_t length) const {
    if (!line || !boundaryLength || length < boundaryLength + 2) return false;
    if (line[0] != '-' || line[1] != '-' || memcmp(line + 2, boundary.data(), boundaryLength) != 0) return false;
    for (uint64_t i = boundaryLength + 2; i < length && line[i]; i++)
        if (line[i] != ' ' && line[i] != '\t') return false;
    return true;
}

bool CMPDMultipart::IsEndBoundaryLine(const char* line, uint64_t length) const {
    if (!line || !endBoundaryLength || length < endBoundaryLength + 2) return false;
    if (line[0] != '-' || line[1] != '-' || memcmp(line + 2, endBoundary.data(), endBoundaryLength) != 0) return false;
    for (uint64_t i = endBoundaryLength + 2; i < length && line[i]; i++)
        if (line[i] != ' ' && line[i] != '\t') return false;
    return true;
}

void CMPDMultipart::LogLine(const char* line, uint64_t length) {
    if (gLogModules[kLogIMMIMEIn].level < 2) return;
    if (length <= 256) {
        Log(2, "%s: %s", tag, LogEscapeText(std::string(line, size_t(length)).c_str(), 256).c_str());
    } else {
        Log(2, "%s: %s...%s", tag, LogEscapeText(std::string(line, 128).c_str(), 128).c_str(),
            LogEscapeText(std::string(line + length - 128, 128).c_str(), 128).c_str());
    }
}

bool CMPDMultipart::NewPartHeaders() {
    delete partHeaders;
    partHeaders = new (std::nothrow) tContentHeaders;
    if (partHeaders && decoder && decoder->charsetState == 2) partHeaders->defaultCharset = int16_t(decoder->targetCP);
    heldLine = 0;
    return partHeaders != nullptr;
}

void CMPDMultipart::HeaderLine(const char* line, uint64_t length) {
    if (decoder) decoder->InAttachment = 1;
    const char* item = PartHeaderBufPutLine(&headerBuf, line, size_t(length), 0);
    if (item) {
        if (decoder) (void)decoder->ApplyMailRules(item);
        (void)partHeaders->AddHeaderLine(item);
    } else if (headerBuf.state == 6) {
        Log(1, "%s: header buffer error", name);
    }
}

void CMPDMultipart::FinishPartHeaders() {
    const char* item = PartHeaderBufPutLine(&headerBuf, "", 0, 0);
    if (item) {
        if (decoder) (void)decoder->ApplyMailRules(item);
        (void)partHeaders->AddHeaderLine(item);
    } else if (headerBuf.state == 6) {
        Log(1, "%s: header buffer error", name);
    }
    PartHeaderBufReset(&headerBuf);
    if (decoder) (void)decoder->ApplyMailRules("@");
    (void)partHeaders->AddHeaderLine(nullptr);
}

void CMPDMultipart::SetPartCharset() {
    CIMMIMEIn* d = decoder;
    if (!d || !partHeaders) return;
    const char* type = partHeaders->Type() ? partHeaders->Type() : "text";
    const char* subtype = partHeaders->GetSubtype();
    const char* cs = FindContentParam(partHeaders->TypeParams(), "charset");
    if (!cs) return;
    uint16_t cp = CharsetNameToCP(cs);
    if (Is(type, "text") && Is(subtype, "html")) {
        if (Is(partHeaders->DispositionValue(), "attachment")) return;
        if (!d->bodyPartChosen && (cp == 20005 || cp == 20000)) {
            cp = d->DefaultHeaderCharset;
            d->charsetState = 1;
        }
        if (d->charsetState != 2 && cp != 20000) {
            uint16_t target = d->TargetFor(cp);
            d->SetCharset(target);
            d->charsetState = 2;
            if (d->translator) {
                d->translator->SetSrcCharSet(cp);
                d->translator->SetDstCharSet(target);
            }
        }
        return;
    }
    if (!Is(type, "text") && !Is(type, "message")) return;
    if (cp == 20005 || cp == 20000) cp = d->DefaultHeaderCharset;
    if (d->translator && cp != 20000 && cp != 20005) d->translator->SetSrcCharSet(cp);
    if (d->charsetState != 2 && cp != 20000) {
        uint16_t target = d->TargetFor(cp);
        Log(6, "Charset: '%s' (%u)->%u", LogEscapeText(cs, 80).c_str(), unsigned(cp), unsigned(target));
        d->SetCharset(target);
        d->charsetState = 2;
        if (d->translator) d->translator->SetDstCharSet(target);
    }
}

void CMPDMultipart::EndChild(bool passEnd) {
    if (childXfer && passEnd) childXfer->PutLine(nullptr);
    delete childXfer;
    childXfer = nullptr;
    delete childPart;
    childPart = nullptr;
    delete partHeaders;
    partHeaders = nullptr;
}

void CMPDMultipart::SelectChild() {
    SelectPartDecoder(decoder, partHeaders, &childPart, &childXfer);
    // An attachment's bytes end where its last line does: the line break before the next
    // boundary is the boundary's.
    if (childXfer && childPart && childPart->KeepsBytes()) childXfer->lastBreakToBoundary = true;
}

void CMPDMultipart::PassBodyLine(const char* line, uint64_t length) {
    if (!childXfer) return;
    if (childXfer->lastBreakToBoundary) {
        // The part's decoder puts its own breaks between lines, so an empty last line is a line
        // of the part; a line end added by this container's own transfer decoder is dropped.
        if (length == 2 && line[0] == '\r' && line[1] == '\n') return;
        std::string copy(line, size_t(length));
        childXfer->PutLine(copy.c_str());
        return;
    }
    // Lines go on one a call without their line ends (a stream decoder would join them); an
    // empty line, or the CR LF a CR LF decoder adds, waits until it is known not to belong to a
    // boundary.
    if (heldLine) {
        childXfer->PutLine(heldLine == 1 ? "" : "\r\n");
        heldLine = 0;
    }
    if (length == 0) {
        heldLine = 1;
        return;
    }
    if (length == 2 && line[0] == '\r') {
        heldLine = 13;
        return;
    }
    std::string copy(line, size_t(length));
    childXfer->PutLine(copy.c_str());
}

void CMPDMultipart::LinkPart(const char* logName, bool all, bool imageNaming) {
    CIMMIMEIn* d = decoder;
    if (!d || !partHeaders) return;
    const char* contentID = partHeaders->contentID.Value();
    if (!contentID || !*contentID) return;
    int32_t index = FindCIDIndex(&d->cidList, contentID);
    Log(5, imageNaming ? "%s: loc=%s,index=%d" : "%s: contentID=%s, index=%d", logName,
        LogEscapeText(contentID, 255).c_str(), int(index));
    if (index == -1) return;
    const char* type = partHeaders->Type() ? partHeaders->Type() : "text";
    const char* subtype = partHeaders->GetSubtype();
    tMIMEInTypeEntry entry;
    bool known = false;
    if (type && subtype && *subtype) {
        char typeText[80];
        snprintf(typeText, sizeof typeText, "%s/%s", type, subtype);
        known = MIMEInEntryByType(typeText, &entry);
    }
    const char* ext = known ? entry.extension : "";
    char* nameBuf = reinterpret_cast<char*>(dataBuf);
    const uint16_t cs = uint16_t(d->MsgInfo.CharSet);
    if (const char* file = partHeaders->GetFileName()) {
        const char* cut = StrRChrCP(file, '/', cs);
        if (!cut) cut = StrRChrCP(file, '\\', cs);
        MakeSafeFileName(cut ? cut + 1 : file, nameBuf, kForkBlock, cs);
        if (imageNaming && !strchr(nameBuf, '.') && strlen(nameBuf) == 32) nameBuf[31] = 0;
    } else {
        if (imageNaming) snprintf(nameBuf, kForkBlock - 1, "image-%d%s", int(index), ext);
        else snprintf(nameBuf, kForkBlock - 1, "%s-%d%s", type, int(index), ext);
        snprintf(partHeaders->fileName, sizeof partHeaders->fileName, "%.255s", nameBuf);
    }
    if (imageNaming && SetCIDFileName(&d->cidList, index, nameBuf, int32_t(d->attachmentCount)) != 0) return;
    d->SetPicturesEmbedded();
    CDTMG* t = d->translator;
    if (!t) return;
    tStyledDoc& doc = t->Document();
    while (index != -1) {
        uint8_t object[34];
        InitObjectRecord(object);
        if (!doc.GetObject(index, object)) {
            Log(5, "%s: docX.GetObject(%d,&obj) failed", logName, int(index));
            return;
        }
        DocRecSet32(object, 22, int32_t(d->attachmentCount));
        if (DocRecGet16(object, 4) == 0 && known) {
            if (int16_t kind = PictureKind(entry.macType)) DocRecSet16(object, 4, kind);
        }
        const char* objectName = nameBuf;
        if (imageNaming) {
            if (const char* given = GetCIDFileName(&d->cidList, index)) {
                if (strcasecmp(given, nameBuf) != 0)
                    snprintf(partHeaders->fileName, sizeof partHeaders->fileName, "%.255s", given);
                objectName = given;
            }
        }
        (void)doc.UpdateObject(index, object, nullptr, 0, objectName, nullptr, nullptr, nullptr, nullptr);
        if (!all) return;
        (void)TakeCIDEntry(&d->cidList, contentID, index);
        index = FindCIDIndex(&d->cidList, contentID);
        if (index != -1)
            Log(5, "%s: contentID=%s, index=%d", logName, LogEscapeText(contentID, 255).c_str(), int(index));
    }
}

void CMPDMultipart::EndOfData() {
    if (childXfer) childXfer->PutLine(nullptr);
    // The part has had its end: deleting it later passes nothing more.
    delete childXfer;
    childXfer = nullptr;
}

CMPDMultipart::tHeadStep CMPDMultipart::ReadPartHead(const char* line, uint64_t length, const char* logName) {
    // The line end a CR LF transfer decoder adds after each line counts only inside a part.
    if (length == 2 && line[0] == '\r' && line[1] == '\n') return kHeadPending;
    LogLine(line, length);
    if (containerState == 0) {
        if (!IsBoundaryLine(line, length)) return kHeadPending;
        Log(5, "%s: found initial start boundary", logName);
        NewPartHeaders();
        containerState = 1;
        return kHeadFirstBoundary;
    }
    if (!partHeaders) {
        if (length == 0) {
            containerState = 2;
            heldLine = 0;
        }
        return kHeadPending;
    }
    if (length) {
        HeaderLine(line, length);
        return kHeadPending;
    }
    FinishPartHeaders();
    return kHeadComplete;
}

int32_t CMPDMultipart::Decoder(const void* data, uint64_t length) {
    const char* line = static_cast<const char*>(data);
    if (!line) {
        EndOfData();
        return 0;
    }
    if (wholeAttachment) {
        std::string copy(line, size_t(length));
        if (childXfer) childXfer->PutLine(copy.c_str());
        return 0;
    }
    switch (containerState) {
        case 0:
        case 1:
            if (ReadPartHead(line, length, "CMPDMultipart") != kHeadComplete) return 0;
            SetPartCharset();
            SelectChild();
            containerState = 2;
            heldLine = 0;
            if (Is(partHeaders->Type(), "image")) LinkPart("CMPDMultipart", false, true);
            return 0;
        case 2: {
            bool end = IsEndBoundaryLine(line, length);
            if (end || IsBoundaryLine(line, length)) {
                LogLine(line, length);
                Log(5, end ? "CMPDMultipart: found end boundary" : "CMPDMultipart: found start boundary");
                EndChild(true);
                if (end) {
                    containerState = 3;
                } else {
                    NewPartHeaders();
                    containerState = 1;
                }
                heldLine = 0;
                return 0;
            }
            PassBodyLine(line, length);
            return 0;
        }
        default: return 0;
    }
}

// ---- CMPDMultipartMixed ----

CMPDMultipartMixed::CMPDMultipartMixed(uint64_t id) : CMPDMultipart(id) { Log(5, "CMPDMultipartMixed"); }
CMPDMultipartMixed::~CMPDMultipartMixed() { Log(5, "~CMPDMultipartMixed"); }

int32_t CMPDMultipartMixed::Decoder(const void* data, uint64_t length) {
    const int32_t before = containerState;
    int32_t r = CMPDMultipart::Decoder(data, length);
    if (before == 1 && containerState == 2 && partHeaders) LinkPart("CMPDMultipartMixed", true, false);
    return r;
}

// ---- CMPDMultipartRelated ----

CMPDMultipartRelated::CMPDMultipartRelated(uint64_t id) : CMPDMultipart(id) { Log(5, "CMPDMultipartRelated"); }

CMPDMultipartRelated::~CMPDMultipartRelated() {
    Log(5, "~CMPDMultipartRelated");
    // The base lowers the depth by the one it raised; what the dispatch took off comes back.
    if (decoder) decoder->multipartDepth += lowered;
}

int32_t CMPDMultipartRelated::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    if (d) {
        lowered = d->depthLowered;
        d->depthLowered = 0;
    }
    return CMPDMultipart::IMIMEPartDecoder(d, h);
}

int32_t CMPDMultipartRelated::Decoder(const void* data, uint64_t length) {
    const int32_t before = containerState;
    int32_t r = CMPDMultipart::Decoder(data, length);
    Log(5, "CMPDMultipartRelated: old=%d,state=%d", int(before), int(containerState));
    if (before != 1 || containerState != 2 || !partHeaders || !decoder) return r;
    const char* contentID = partHeaders->contentID.Value();
    if (!contentID || !*contentID) {
        const char* type = partHeaders->Type() ? partHeaders->Type() : "text";
        if (Is(type, "text") && Is(partHeaders->GetSubtype(), "html") && decoder->translator) {
            // The root page replaces what an enclosing alternative wrote.
            int64_t at = decoder->translator->RewindToMark();
            decoder->SetBodyLength(uint64_t(at), false);
            decoder->charsetState = 1;
            decoder->ResetBodyRuleText();
            decoder->translator->SetObjectURLCallback(&CIMMIMEIn::ObjectURLCallback, decoder);
        }
        return r;
    }
    LinkPart("CMPDMultipartRelated", true, false);
    return r;
}

// ---- CMPDMultipartAlt ----

CMPDMultipartAlt::CMPDMultipartAlt(uint64_t id) : CMPDMultipart(id) {
    tag = "alt";
    name = "CMPDMultipartAlt";
    Log(5, "CMPDMultipartAlt");
}

CMPDMultipartAlt::~CMPDMultipartAlt() { Log(5, "~CMPDMultipartAlt"); }

void CMPDMultipartAlt::Rewind() {
    CIMMIMEIn* d = decoder;
    if (!d || !d->translator) return;
    int64_t at = d->translator->RewindToMark();
    d->SetBodyLength(uint64_t(at), false);
    d->charsetState = 1;
    d->ResetBodyRuleText();
}

void CMPDMultipartAlt::Dispatch() { SelectChild(); }

void CMPDMultipartAlt::DropChild(bool endFirst) {
    if (endFirst && childPart) childPart->Decoder(nullptr, 0);
    delete childXfer;
    childXfer = nullptr;
    delete childPart;
    childPart = nullptr;
}

void CMPDMultipartAlt::Choose() {
    CIMMIMEIn* d = decoder;
    const char* type = partHeaders->Type() ? partHeaders->Type() : "text";
    const char* subtype = partHeaders->GetSubtype() ? partHeaders->GetSubtype() : "";
    const char* charset = FindContentParam(partHeaders->TypeParams(), "charset");
    if (!charset) charset = "us-ascii";
    textPart = Is(type, "text");
    auto pageOf = [d](const char* cs) {
        uint16_t cp = CharsetNameToCP(cs);
        return cp == 20005 || cp == 20000 ? d->DefaultHeaderCharset : cp;
    };
    const bool html = Is(subtype, "html");
    if (!textPart) {  // A
        skipPart = 0;
        Dispatch();
    } else if (html && (plainKept || d->htmlInline)) {  // B
        if (!skipPart) {
            DropChild(d->multipartDepth >= 3);
            if (!firstAlternative && d->htmlInline) Rewind();
        }
        const int32_t depth = d->multipartDepth;
        if (!d->htmlInline) {
            d->multipartDepth = 3;
            snprintf(partHeaders->fileName, sizeof partHeaders->fileName, "%s", "body.htm");
        }
        Dispatch();
        d->multipartDepth = depth;
        containerState = 2;
        if (plainKept) firstAlternative = 0;
        skipPart = 0;
        if (d->inboundHTML != 2) {
            uint16_t cp = pageOf(charset);
            d->charsetState = 2;
            uint16_t target = d->TargetFor(cp);
            Log(5, "Charset: '%s' (%u)->%u", LogEscapeText(charset, 80).c_str(), unsigned(cp), unsigned(target));
            if (d->translator) {
                d->translator->SetSrcCharSet(cp);
                d->translator->SetDstCharSet(target);
            }
            d->SetCharset(target);
        }
        return;
    } else if (!Is(subtype, "plain") && !Is(subtype, "enriched") && (plainKept || (*subtype && !html))) {  // C
        DropChild(false);
        Dispatch();
        skipPart = childPart && childXfer ? 0 : 1;
        if (auto* calendar = dynamic_cast<CMPDTextVCalendar*>(childPart)) calendar->inAlternative = 1;
    } else {  // D
        if (!skipPart) {
            DropChild(false);
            if (firstAlternative) {
                if (d->translator && d->translator->GetMarkPosition() != 0) d->htmlInline = 0;
            } else {
                Rewind();
            }
            uint16_t cp;
            if (d->charsetState == 1) {
                cp = pageOf(charset);
                d->charsetState = 2;
            } else {
                cp = html ? 1252 : 0;
            }
            uint16_t target = d->TargetFor(cp ? cp : d->sourceCP);
            Log(5, "Charset: '%s' (%u)->%u", LogEscapeText(charset, 80).c_str(), unsigned(cp), unsigned(target));
            if (d->translator) {
                if (cp) d->translator->SetSrcCharSet(cp);
                d->translator->SetDstCharSet(target);
            }
            d->SetCharset(target);
        }
        skipPart = 0;
        plainKept = Is(subtype, "plain") || !*subtype || Is(subtype, "enriched");
        Dispatch();
    }
    containerState = 2;
    firstAlternative = 0;
}

int32_t CMPDMultipartAlt::Decoder(const void* data, uint64_t length) {
    const char* line = static_cast<const char*>(data);
    if (!line) {
        EndOfData();
        return 0;
    }
    if (wholeAttachment) return CMPDMultipart::Decoder(data, length);
    switch (containerState) {
        case 0:
        case 1: {
            const tHeadStep step = ReadPartHead(line, length, "CMPDMultipartAlt");
            if (step == kHeadFirstBoundary && decoder && decoder->translator) decoder->translator->SetMark();
            if (step != kHeadComplete) return 0;
            heldLine = 0;
            Choose();
            return 0;
        }
        case 2: {
            bool end = IsEndBoundaryLine(line, length);
            if (end || IsBoundaryLine(line, length)) {
                LogLine(line, length);
                Log(5, end ? "CMPDMultipart: found end boundary" : "CMPDMultipart: found start boundary");
                if (!skipPart && childXfer) childXfer->PutLine(nullptr);
                delete childXfer;
                childXfer = nullptr;
                if (skipPart && childPart) childPart->Decoder(nullptr, 0);
                delete childPart;
                childPart = nullptr;
                delete partHeaders;
                partHeaders = nullptr;
                if (end) {
                    containerState = 3;
                } else {
                    NewPartHeaders();
                    containerState = 1;
                }
                heldLine = 0;
                return 0;
            }
            if (!skipPart) PassBodyLine(line, length);
            return 0;
        }
        default: return 0;
    }
}
