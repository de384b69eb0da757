// The simple part decoders (see interim_parts.h).
#include "interim_parts.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "doc/dtmg.h"
#include "mime/content_headers.h"
#include "mime/immimein.h"
#include "mime/partdispatch.h"

// ---- text ----

int32_t CMPDSimpleText::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    const char* e = h ? h->encoding.Text() : "8bit";
    linePerCall = !(strcasecmp(e, "quoted-printable") == 0 || strcasecmp(e, "base64") == 0);
    // A part in another character set than the message's body text so far.
    if (const char* cs = h ? FindContentParam(h->TypeParams(), "charset") : nullptr) {
        uint16_t cp = CharsetNameToCP(cs);
        if (cp != 20000 && cp != 20005 && d && d->translator) d->translator->SetSrcCharSet(cp);
    }
    return 0;
}

int32_t CMPDSimpleText::Decoder(const void* data, uint64_t length) {
    if (!decoder || !decoder->translator || !data) return 0;
    CDTMG* t = decoder->translator;
    const char* p = static_cast<const char*>(data);
    if (linePerCall) {
        if (length == 2 && p[0] == '\r' && p[1] == '\n') return 0;  // the line end of a CR LF decoder
        int32_t r = length ? t->Body(p, length) : 0;
        return r ? r : t->Body("\r", 1);
    }
    // Blocks with their line ends: CR LF, CR or LF each become one CR.
    int32_t r = 0;
    uint64_t start = 0;
    for (uint64_t i = 0; i < length && !r; i++) {
        if (p[i] != '\r' && p[i] != '\n') {
            heldCR = false;
            continue;
        }
        bool pairEnd = p[i] == '\n' && heldCR && i == start;
        if (i > start) r = t->Body(p + start, i - start);
        if (!r && !pairEnd) r = t->Body("\r", 1);
        heldCR = p[i] == '\r';
        start = i + 1;
    }
    if (!r && start < length) r = t->Body(p + start, length - start);
    return r;
}

// ---- attachments ----

bool CMPDSimpleAttachment::Create() {
    tried = true;
    if (!decoder) return false;
    tAttachFileInfo info;
    memset(&info, 0, sizeof info);
    char name[256];
    const char* given = headers ? headers->GetFileName() : nullptr;
    if (headers && headers->fileName[0]) given = headers->fileName;
    if (given && *given) {
        snprintf(name, sizeof name, "%s", given);
    } else {
        const char* type = GetType();
        const char* ext = type && strcasecmp(type, "text") == 0 ? ".txt" : type && strcasecmp(type, "message") == 0 ? ".eml" : "";
        snprintf(name, sizeof name, "Attach%ld%s", long(++decoder->unnamedCount), ext);
    }
    created = Attachment(name, &info, decoder->IconForFileName(name), 0) == 0;
    return created;
}

int32_t CMPDSimpleAttachment::Decoder(const void* data, uint64_t length) {
    if (ended) return 0;
    if (!tried) Create();
    if (!created) {
        if (!data) ended = true;
        return 0;
    }
    if (data) return length ? BufferData(kDataFork, data, length) : 0;
    ended = true;
    int32_t r = BufferData(kDataFork, nullptr, 0);
    int32_t r2 = BufferData(kResourceFork, nullptr, 0);
    if (decoder) decoder->EndAttachment();
    return r ? r : r2;
}

CMPDSimpleBinHex::~CMPDSimpleBinHex() {
    if (created && decoder) decoder->EndAttachment();
}

int32_t CMPDSimpleBinHex::Attachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) {
    int32_t r = CMIMEPartDecoder::Attachment(fileName, info, iconId, nameCP);
    created = r == 0;
    return r;
}

// ---- containers ----

int32_t CMPDSimpleMultipart::IMIMEPartDecoder(CIMMIMEIn* d, tContentHeaders* h) {
    CMIMEPartDecoder::IMIMEPartDecoder(d, h);
    const char* b = h ? FindContentParam(h->TypeParams(), "boundary") : nullptr;
    if (b && *b) boundary = std::string("--") + b;
    if (d) {
        d->multipartDepth++;
        d->containerNesting++;
        raised = true;
    }
    if (boundary.empty() && d) {
        // No boundary: the body is kept whole as one attachment.
        childPart = new (std::nothrow) CMPDSimpleAttachment(logId);
        childXfer = new (std::nothrow) CMXDCRLF;
        if (!childPart || !childXfer) return kPartDecoderSetupFailed;
        childPart->IMIMEPartDecoder(d, h);
        childXfer->SetPartDecoder(childPart);
        state = kBody;
    }
    return 0;
}

CMPDSimpleMultipart::~CMPDSimpleMultipart() {
    EndChild();
    if (raised && decoder) {
        if (decoder->multipartDepth > 0) decoder->multipartDepth--;
        if (decoder->containerNesting > 0) decoder->containerNesting--;
    }
}

void CMPDSimpleMultipart::SetAcceptableHTMLErrors(uint32_t m) {
    mask = m;
    if (childPart) childPart->SetAcceptableHTMLErrors(m);
    if (childXfer) childXfer->SetAcceptableHTMLErrors(m);
}

void CMPDSimpleMultipart::EndChild() {
    if (childXfer && state == kBody) childXfer->PutLine(nullptr);
    delete childXfer;
    childXfer = nullptr;
    delete childPart;
    childPart = nullptr;
    delete childHeaders;
    childHeaders = nullptr;
}

int32_t CMPDSimpleMultipart::Decoder(const void* data, uint64_t length) {
    if (!data) {
        EndChild();
        state = kEpilogue;
        return 0;
    }
    if (state == kEpilogue || !decoder) return 0;
    const char* p = static_cast<const char*>(data);
    // Lines come one a call; a CR LF call of a CR LF transfer decoder ends nothing.
    if (length == 2 && p[0] == '\r' && p[1] == '\n') return 0;
    if (!boundary.empty() && length >= boundary.size() && memcmp(p, boundary.data(), boundary.size()) == 0) {
        uint64_t rest = boundary.size();
        bool last = length >= rest + 2 && p[rest] == '-' && p[rest + 1] == '-';
        if (last) rest += 2;
        while (rest < length && (p[rest] == ' ' || p[rest] == '\t')) rest++;
        if (rest == length) {
            EndChild();
            if (last) {
                state = kEpilogue;
            } else {
                state = kHeaders;
                childHeaders = new (std::nothrow) tContentHeaders;
                if (!childHeaders) {
                    decoder->Refused = decoder->Fatal = 1;
                    state = kEpilogue;
                }
            }
            return 0;
        }
    }
    try {
        line.assign(p, size_t(length));
    } catch (const std::bad_alloc&) {
        return kPartDecoderSetupFailed;
    }
    if (state == kHeaders) {
        if (!line.empty()) {
            (void)childHeaders->AddHeaderLine(line.c_str());
            return 0;
        }
        (void)childHeaders->AddHeaderLine(nullptr);
        SelectPartDecoder(decoder, childHeaders, &childPart, &childXfer);
        state = kBody;
        return 0;
    }
    if (state == kBody && childXfer) childXfer->PutLine(line.c_str());
    return 0;
}
