// The MIME message decoder (see mime/immimein.h).
#include "mime/immimein.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "charset/charset.h"
#include "mimein_log.h"
#include "doc/dtmg.h"
#include "doc/styledata.h"
#include "mgp/mgp_conn.h"
#include "mime/content_headers.h"
#include "mime/html_rewrite.h"
#include "mime/partdispatch.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

tMIMEInConfig gMIMEInConfig;

bool MimeInBlank(char c) { return c == ' ' || c == '\t'; }

// A page that holds the text of both.
uint16_t MIMEInMergeCodePages(uint16_t a, uint16_t b, uint16_t none) {
    if (a == b || b == none || b == 0) return a;
    if (a == none || a == 0) return b;
    return kCPUTF8;
}

}  // namespace

void MIMEInDecoderLog(int32_t level, const char* format, ...) {
    if (gLogModules[kLogIMMIMEIn].level < level) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    MIMEInLog(0, level, "%s", text);
}

void SetMIMEInConfig(const tMIMEInConfig& config) { gMIMEInConfig = config; }
const tMIMEInConfig& MIMEInConfig() { return gMIMEInConfig; }

bool IsHeaderLine(const char* line, const char* name) {
    if (!line || !name) return false;
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0) return false;
    const char* p = line + n;
    while (MimeInBlank(*p)) p++;
    return *p == ':';
}

// ---- the Content-ID list ----

bool CCIDList::AddCID(const char* contentID, int32_t objectIndex) {
    try {
        Item item;
        const char* id = contentID ? contentID : "";
        item.cid = id[0] == '<' ? std::string(id) : "<" + std::string(id) + ">";
        item.objectIndex = objectIndex;
        items.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool CCIDList::AddURL(const char* url, int32_t objectIndex) {
    try {
        Item item;
        item.cid = url ? url : "";
        item.objectIndex = objectIndex;
        items.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- construction ----

CIMMIMEIn::CIMMIMEIn() {
    GrowBufInit(&htmlBody, 0, -1);
    disableXSSSanitizing = gMIMEInConfig.disableXSSSanitizing;
}

CIMMIMEIn::~CIMMIMEIn() {
    delete xferDecoder;
    xferDecoder = nullptr;
    delete partDecoder;
    partDecoder = nullptr;
    delete translator;
    translator = nullptr;
    delete contentHeaders;
    contentHeaders = nullptr;
    ZPDisposeHandle(SavedHeaders);
    ZPDisposeHandle(warnings);
    GrowBufFree(&htmlBody);
}

CIMRFCd* MIMEDecoderFactory() { return new (std::nothrow) CIMMIMEIn; }

int32_t CIMMIMEIn::OpenWithEnvelope(uint64_t id, const char* gatewayName, CMGConnObject* conn, int16_t objID,
                                    int16_t reqID, uint32_t receivedTime, const char* peerName,
                                    const char* envelopeSender, const char* senderIP, const char* myIP,
                                    const char* heloName, uint8_t addMessageID, uint8_t authenticated,
                                    uint8_t authCanRelay, uint8_t noRules, bool smtpData) {
    logId = id;
    inboundHTML = 0;
    uint32_t v = 0;
    if (gMIMEInConfig.formValue && gMIMEInConfig.formValue(1611, &v)) inboundHTML = int16_t(v);
    htmlInline = (inboundHTML == 0 || inboundHTML == 1 || inboundHTML == 3) ? 1 : 0;
    acceptableHTMLErrors = 0x20000;
    if (gMIMEInConfig.formValue && gMIMEInConfig.formValue(1612, &v)) acceptableHTMLErrors = v;
    if (int16_t r = GrowBufAlloc(&htmlBody, 0)) return r;
    return Open(int64_t(id), gatewayName, conn, objID, reqID, receivedTime, peerName, envelopeSender, senderIP, myIP,
                heloName, addMessageID, authenticated, authCanRelay, noRules, smtpData);
}

uint16_t CIMMIMEIn::TargetFor(uint16_t source) const {
    bool utf8 = gMIMEInConfig.serverUsesUTF8 ? gMIMEInConfig.serverUsesUTF8() : (!Conn || Conn->ServerCodePage() == kCPUTF8);
    if (utf8) return kCPUTF8;
    uint16_t t = GetWindowsCodePage(source);
    if (IsUnicodeCP(t)) t = gMIMEInConfig.serverCharset ? gMIMEInConfig.serverCharset() : (Conn ? Conn->ServerCodePage() : 1252);
    if (IsUnicodeCP(t) && gMIMEInConfig.siteDefaultCharset && gMIMEInConfig.siteDefaultCharset()) t = gMIMEInConfig.siteDefaultCharset();
    return t;
}

int16_t CIMMIMEIn::IconForFileName(const char* fileName) const {
    return gMIMEInConfig.iconForFileName && fileName ? gMIMEInConfig.iconForFileName(fileName) : 0;
}

int32_t CIMMIMEIn::GetNestingLevel() const {
    int32_t n = 0;
    for (const CIMMIMEIn* p = parentDecoder; p && n < 1000; p = p->parentDecoder) n++;
    return n;
}

// ---- header lines ----

bool CIMMIMEIn::AppendHeader(const char* data, size_t length) {
    if (!SavedHeaders) return false;
    uint64_t have = ZPGetHandleSize64(SavedHeaders);
    // New text goes in front of a blank line already stored (two CRs that begin before the last
    // byte); only the bytes not looked at before are searched for one.
    if (headerInsertAt < 0 && have >= 2) {
        const char* text = static_cast<const char*>(ZPLockHandle(SavedHeaders));
        if (text) {
            for (uint64_t i = headerScanned ? headerScanned - 1 : 0; i + 1 < have; i++)
                if (text[i] == '\r' && text[i + 1] == '\r') {
                    headerInsertAt = int64_t(i + 1);
                    break;
                }
            ZPUnlockHandle(SavedHeaders);
        }
        headerScanned = have;
    }
    if (headerInsertAt < 0 || uint64_t(headerInsertAt) >= have)
        return length == 0 || ZPAppendToHandle(data, SavedHeaders, length) == 0;
    if (ZPSetHandleSize64(SavedHeaders, have + length)) return false;
    char* p = static_cast<char*>(ZPLockHandle(SavedHeaders));
    if (!p) return false;
    const uint64_t at = uint64_t(headerInsertAt);
    memmove(p + at + length, p + at, size_t(have - at));
    memcpy(p + at, data, length);
    ZPUnlockHandle(SavedHeaders);
    headerInsertAt += int64_t(length);
    headerScanned = have + length;
    return true;
}

void CIMMIMEIn::StoreHeaderText(const char* line, size_t length) {
    const bool continuation = length && MimeInBlank(line[0]);
    if (!continuation) {
        inBCC = 0;
        size_t i = 3;
        if (length >= 3 && strncasecmp(line, "BCC", 3) == 0) {
            while (i < length && MimeInBlank(line[i])) i++;
            if (i < length && line[i] == ':') inBCC = 1;
        }
    }
    if (inBCC) {
        MIMEInLog(logId, 6, "Found BCC: '%s'", LogEscapeText(std::string_view(line, length), 200).c_str());
        return;
    }
    if (!continuation) LastHeaderLength = 0;
    // The stored line: as it is, or with its encoded words decoded and converted.
    std::string stored;
    bool ok = true;
    if (length >= 12 && strncasecmp(line, "Content-type", 12) == 0) {
        ok = AppendHeader(line, length);
        LastHeaderLength += uint32_t(length);
    } else {
        std::vector<char> copy;
        try {
            copy.assign(line, line + length);
            copy.push_back(0);
        } catch (const std::bad_alloc&) {
            copy.clear();
        }
        if (copy.empty()) {
            ok = AppendHeader(line, length);
            LastHeaderLength += uint32_t(length);
        } else {
            uint16_t cp = 0;
            RFC2047Decode(copy.data(), copy.size(), &cp);
            size_t n = strlen(copy.data());
            if (cp && charsetState != 2) {
                targetCP = TargetFor(cp);
                sourceCP = cp;
                MIMEInLog(logId, 6, "Charset: (%u)->%u", unsigned(sourceCP), unsigned(targetCP));
                SetCharset(targetCP);
                charsetState = 2;
            }
            if (cp && targetCP && targetCP != cp) {
                // The header name and the blanks after it stay; the rest is converted, in a work
                // area that holds the whole line in the target page.
                size_t head = 0;
                if (!continuation) {
                    const char* colon = static_cast<const char*>(memchr(copy.data(), ':', n));
                    if (colon) {
                        head = size_t(colon - copy.data()) + 1;
                        while (head < n && MimeInBlank(copy[head])) head++;
                    }
                }
                std::unique_ptr<char[]> work(new (std::nothrow) char[(n - head) * 4 + 16]);
                if (!work) {
                    if (!sourceCP) sourceCP = cp;
                    ok = AppendHeader(copy.data(), n);
                    LastHeaderLength += uint32_t(n);
                } else {
                    ok = AppendHeader(copy.data(), head);
                    LastHeaderLength += uint32_t(head);
                    const char* src = copy.data() + head;
                    uint64_t left = n - head;
                    while (ok && left) {
                        uint16_t from = cp, to = targetCP;
                        uint64_t room = (n - head) * 4 + 16;
                        uint64_t took = CharsetConvert(src, left, &from, work.get(), &room, &to, kLineEndNone,
                                                       kCSFlagComplete, kNormDefault);
                        if (took == 0) {
                            ok = AppendHeader(src, size_t(left));
                            LastHeaderLength += uint32_t(left);
                            break;
                        }
                        ok = AppendHeader(work.get(), size_t(room));
                        LastHeaderLength += uint32_t(room);
                        src += took;
                        left -= took < left ? took : left;
                    }
                }
            } else {
                ok = AppendHeader(copy.data(), n);
                LastHeaderLength += uint32_t(n);
            }
        }
    }
    if (ok) ok = AppendHeader("\r", 1);
    LastHeaderLength += 1;
    if (!ok) Fail();
}

void CIMMIMEIn::SettleContentCharset() {
    if (!contentHeaders || !contentHeaders->mimeVersion) return;
    const char* type = contentHeaders->Type() ? contentHeaders->Type() : "text";
    if (strcasecmp(type, "text") != 0 && strcasecmp(type, "message") != 0) return;
    const char* name = FindContentParam(contentHeaders->TypeParams(), "charset");
    if (!name) return;
    uint16_t cp = CharsetNameToCP(name);
    if (cp == 20000) cp = DefaultHeaderCharset;
    if (cp == 20005) cp = strcasecmp(contentHeaders->GetSubtype(), "html") == 0 ? 1252 : DefaultHeaderCharset;
    sourceCP = cp;
    uint16_t target = TargetFor(cp);
    targetCP = charsetState == 2 ? MIMEInMergeCodePages(targetCP, target, 20000) : target;
    MIMEInLog(logId, 6, "Charset: '%s' (%u)->%u", LogEscapeText(name, 80).c_str(), unsigned(sourceCP),
              unsigned(targetCP));
    SetCharset(targetCP);
    charsetState = 2;
}

void CIMMIMEIn::HeaderLine(const char* line, size_t length) {
    if (!headersBegun) {
        contentHeaders = new (std::nothrow) tContentHeaders;
        if (!SavedHeaders) SavedHeaders = ZPNewHandle(0);
        if (!contentHeaders || !SavedHeaders) Fail();
        headersBegun = 1;
    }
    if (line) MIMEInLog(logId, 2, "Header: %s", LogEscapeText(std::string_view(line, length), 300).c_str());
    if (SavedHeaders && line) StoreHeaderText(line, length);
    if (!line) headersEnded = 1;
    if (contentHeaders) {
        if (line) {
            std::string text(line, length);
            if (contentHeaders->AddHeaderLine(text.c_str())) Fail();
        } else {
            (void)contentHeaders->AddHeaderLine(nullptr);
        }
    }
    if (headersEnded) SettleContentCharset();
}

// ---- header events ----

void CIMMIMEIn::ConvertHeaderText(char* text, size_t size) {
    if (!text || !*text || size == 0) return;
    uint16_t cp = 0;
    if (!RFC2047Decode(text, size, &cp) || !cp) cp = DetectISO2022N(text, strlen(text), 0);
    if (cp && !sourceCP) {
        sourceCP = cp;
        targetCP = TargetFor(cp);
        if (charsetState == 1) {
            SetCharset(targetCP);
            charsetState = 2;
        }
    }
    if (!cp || cp == targetCP || !targetCP) return;
    // The work area holds the whole text converted (at most four bytes a byte), so nothing is
    // cut before the result is fitted into the caller's buffer.
    const uint64_t length = StrLenCP(text, cp);
    const uint64_t room = length * 4 + 8;
    std::unique_ptr<char[]> work(new (std::nothrow) char[room]);
    if (!work) return;
    uint16_t from = cp, to = targetCP;
    uint64_t written = room - CPNulSize(targetCP);
    uint64_t took = CharsetConvert(text, length, &from, work.get(), &written, &to, kLineEndNone, kCSFlagComplete,
                                   kNormDefault);
    if (took == 0) return;
    // What did not convert follows the converted bytes.
    if (took < length) {
        uint64_t rest = length - took;
        if (written + rest > room - CPNulSize(targetCP)) rest = room - CPNulSize(targetCP) - written;
        memmove(work.get() + written, text + took, size_t(rest));
        written += rest;
    }
    // Fitted into the buffer: cut at a character boundary of the target page.
    uint64_t keep = written;
    const uint64_t limit = size - CPNulSize(targetCP);
    if (keep > limit) {
        keep = limit;
        if (targetCP == kCPUTF8)
            while (keep > 0 && (uint8_t(work[keep]) & 0xC0) == 0x80) keep--;
    }
    memcpy(text, work.get(), size_t(keep));
    PutNulCP(text + keep, targetCP);
}

int32_t CIMMIMEIn::ConvertSubject() {
    if (SubjectConverted || !sourceCP || sourceCP == targetCP) return 0;
    bool high = false;
    for (const char* p = MsgInfo.Subject; *p && !high; p++) high = uint8_t(*p) >= 128;
    if (!high) return 0;
    std::string copy;
    try {
        copy = MsgInfo.Subject;
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    SetSubject(copy.c_str(), sourceCP);
    return 0;
}

int32_t CIMMIMEIn::Header(tInetMsgHeader* header) {
    if (charsetState != 2) {
        ConvertHeaderText(MsgInfo.Subject, sizeof MsgInfo.Subject);
        ConvertHeaderText(MsgInfo.Sender.fullAddress, sizeof MsgInfo.Sender.fullAddress);
    } else {
        (void)ConvertSubject();
    }
    return CIMRFCd::Header(header);
}

void CIMMIMEIn::Name(tResolvedName* name) {
    if (!name) return;
    tResolvedName copy = *name;
    ConvertHeaderText(copy.fullAddress, sizeof copy.fullAddress);
    ConvertHeaderText(copy.userName, sizeof copy.userName);
    CIMRFCd::Name(&copy);
}

int32_t CIMMIMEIn::StyleData(const void* data, uint64_t length) { return CIMRFCd::StyleData(data, length); }
int32_t CIMMIMEIn::DocEditData(const void* data, uint64_t length) { return CIMRFCd::DocEditData(data, length); }

// ---- the body ----

int CIMMIMEIn::YieldCallback(void*) {
    ZPTaskLimitIO(100);
    return 1;
}

void CIMMIMEIn::MailRuleCallback(int32_t kind, const char* text, uint64_t length, void* user) {
    auto* d = static_cast<CIMMIMEIn*>(user);
    if (!d) {
        MIMEInDecoderLog(1, "CallBackData is NULL");
        return;
    }
    switch (kind) {
        case 1:
            if (d->AppendBodyRuleText(text, size_t(length)))
                MIMEInLog(d->logId, 0, "Error saving message body for use in mail rules");
            return;
        case 2:
        case 3: {
            std::string url(text ? text : "", text ? size_t(length) : 0);
            if (kind == 2) d->CheckLink(url.c_str());
            else d->CheckImage(url.c_str());
            return;
        }
        case 4: d->InvisibleText = 1; return;
        default: MIMEInLog(d->logId, 1, "Unknown callback function %d", int(kind)); return;
    }
}

int32_t CIMMIMEIn::ObjectURLCallback(const tObjectInfo* object, void* user, char* url, uint32_t urlSize, char* flag,
                                     uint32_t flagSize) {
    if (flag && flagSize) *flag = 0;
    auto* d = static_cast<CIMMIMEIn*>(user);
    if (!object || !object->name || !object->name[0]) return 4910;
    if (!d || !d->partDecoder) return 4902;
    const char* src = object->name;
    const char* written = src;
    int32_t result = 4920;
    if (strncasecmp(src, "cid:", 4) == 0) {
        d->cidList.AddCID(src + 4, object->objectIndex);
        written = src + 4;
        result = 0;
    } else {
        d->cidList.AddURL(src, object->objectIndex);
    }
    if (url && urlSize) snprintf(url, urlSize, "%s", written);
    return result;
}

void CIMMIMEIn::BeginBody() {
    bodyBegun = 1;
    translator = new (std::nothrow) CDTMG;
    if (!translator) {
        MIMEInLog(logId, 0, "Out of memory creating outbound doc translator");
        Fail();
        return;
    }
    if (!sourceCP && contentHeaders) {
        if (const char* name = FindContentParam(contentHeaders->TypeParams(), "charset")) {
            uint16_t cp = CharsetNameToCP(name);
            if (cp == 20005 || cp == 20000) cp = DefaultHeaderCharset;
            sourceCP = cp;
            if (sourceCP && charsetState == 1) {
                charsetState = 2;
                targetCP = TargetFor(sourceCP);
                SetCharset(targetCP);
            }
        }
    }
    if (!sourceCP) sourceCP = targetCP;
    else targetCP = TargetFor(sourceCP);
    translator->SetObjectURLCallback(&CIMMIMEIn::ObjectURLCallback, this);
    int32_t r = translator->IOutboundTranslator(&bodySink, &MIMEInDecoderLog, &CIMMIMEIn::YieldCallback, this);
    if (r) {
        MIMEInLog(logId, 5, "outbound doc translator returns %d", int(r));
        Fail();
    } else {
        translator->SetSrcCharSet(sourceCP);
        if (charsetState == 2) translator->SetDstCharSet(targetCP);
        translator->SetTextCallback(&CIMMIMEIn::MailRuleCallback, this);
    }
    SelectPartDecoder(this, contentHeaders, &partDecoder, &xferDecoder);
}

void CIMMIMEIn::EndBody() {
    if (!translator) return;
    if (warnings) {
        char face[64] = "";
        int16_t points = 0;
        if (gMIMEInConfig.mailFont) gMIMEInConfig.mailFont(face, sizeof face, &points);
        if (face[0]) translator->Font(face);
        if (points) translator->Size(points);
        translator->Colour(204, 0, 0);
        uint64_t n = ZPGetHandleSize64(warnings);
        const char* p = static_cast<const char*>(ZPLockHandle(warnings));
        if (p && n) (void)translator->Body(p, n);
        ZPUnlockHandle(warnings);
    }
    if (charsetState != 2) translator->SetDstCharSet(targetCP);
    (void)translator->Body(nullptr, 0);
    // Pictures the HTML body refers to by Content-ID are known now: the alternate body is sent
    // again with their sources pointing at the stored attachments.
    if (htmlBody.handle && !cidList.Empty() && MsgInfo.FormID != 161 && MsgInfo.FormID != 163)
        (void)FixAltBodyHTML(this, 0, nullptr);
}

void CIMMIMEIn::BodyLine(const char* line, size_t length) {
    if (!headersEnded || !contentHeaders) return;
    if (!bodyBegun) BeginBody();
    if (line && SMTPData && length >= 2 && line[0] == '.' && line[1] == '.') {
        line++;
        length--;
    }
    if (xferDecoder) {
        if (line) {
            std::string text(line, length);
            xferDecoder->PutLine(text.c_str());
        } else {
            xferDecoder->PutLine(nullptr);
        }
    }
    if (!line) EndBody();
}

int32_t CIMMIMEIn::BodyData(const void* data, uint64_t length) {
    BodyBlock(data, length);
    return 0;
}

void CIMMIMEIn::BodyBlock(const void* data, uint64_t length) {
    if (!headersEnded || !contentHeaders) return;
    if (!bodyBegun) BeginBody();
    if (xferDecoder) xferDecoder->PutData(data, length);
    if (!data && !bodyEndHeld) EndBody();
}

int32_t CIMMIMEIn::AddWarning(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (!warnings) warnings = ZPNewHandle(0);
    if (warnings) {
        static const char kOpen[] = "\r<<WARNING: ";
        (void)ZPAppendToHandle(kOpen, warnings, sizeof kOpen - 1);
        (void)ZPAppendToHandle(text, warnings, strlen(text));
        (void)ZPAppendToHandle(">>\r", warnings, 3);
    }
    MIMEInLog(logId, 1, "%s", LogEscapeText(text, 255).c_str());
    return 0;
}

CIMMIMEIn* CIMMIMEIn::NewNestedDecoder() { return new (std::nothrow) CIMMIMEIn; }

int32_t CIMMIMEIn::CreateAttachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) {
    return CreateTypedAttachment(fileName, info, iconId, nameCP, 35, 0);
}

int32_t CIMMIMEIn::CreateTypedAttachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP,
                                         uint8_t objType, uint16_t formId) {
    int32_t r = BeginAttachment(fileName, reinterpret_cast<const uint8_t*>(info), uint16_t(iconId), nameCP, objType, formId);
    if (r == 0 && info) {
        // The name the attachment got, as the record carries it.
        memcpy(info->name, AttachmentRecord + 10, sizeof info->name);
    }
    return r;
}

void CIMMIMEIn::SetDecodeOptions(uint32_t mask) {
    acceptableHTMLErrors = mask;
    if (partDecoder) partDecoder->SetAcceptableHTMLErrors(mask);
}

std::string CIMMIMEIn::GetInboundHTMLVariable() const {
    switch (inboundHTML) {
        case 0: return "DecodeAndAttach";
        case 1: return "Decode";
        case 2: return "Attach";
        default: return std::to_string(inboundHTML);
    }
}

void CIMMIMEIn::SetInboundHTMLVariable(const char* value) {
    if (!value) return;
    if (strcasecmp(value, "DecodeAndAttach") == 0 || strcasecmp(value, "AttachAndDecode") == 0) {
        inboundHTML = 0;
    } else if (strcasecmp(value, "Decode") == 0) {
        inboundHTML = 1;
    } else if (strcasecmp(value, "Attach") == 0) {
        inboundHTML = 2;
        htmlInline = 0;
    } else {
        inboundHTML = int16_t(atoi(value));
        if (inboundHTML == 2) htmlInline = 0;
    }
}
