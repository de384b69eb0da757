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
