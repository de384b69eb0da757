// URL-encoded form bodies: the body taken through the session's body reader, its fields named
// and applied to the object being edited in their order, a posted body text written as the
// object's body (plain text with CR line ends, or HTML through the translators into styled text).
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "http/doc_links.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_apply.h"
#include "http/forms/http_client_op.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/object_sink.h"
#include "http/http_session.h"
#include "reception_parts.h"
#include "http/http_wire.h"
#include "http/percent_coding.h"
#include "http/request_body.h"
#include "http/url_parser.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr uint16_t kAltBodyKind = 70;

// One field of a body: its decoded name and value (a name without "=" has none).
struct FormPair {
    std::string name, value;
    bool hasValue = false;
};

// A name or value decoded whole: the decoder holds at most 16 KB at a time, so a long text is
// decoded in steps that never cut an escape ("%XX", "%uXXXX") in two; a decoded byte 0 ends it.
std::string DecodePiece(const char* p, size_t n) {
    constexpr size_t kStep = 8192;
    std::string out;
    char buffer[kStep + 8];
    while (n) {
        size_t take = n < kStep ? n : kStep;
        if (take < n) {
            // Back to before an escape that the step would cut.
            const size_t tail = take > 6 ? take - 6 : 0;
            for (size_t i = take; i-- > tail;)
                if (p[i] == '%') {
                    take = i;
                    break;
                }
            if (take == 0) take = kStep;
        }
        bool nul = false;
        const size_t got = PercentDecodeChecked(p, take, buffer, sizeof buffer, 0, &nul);
        out.append(buffer, got);
        if (nul) break;
        p += take;
        n -= take;
    }
    return out;
}

// The pairs of a body at "&" and "=", each decoded whole, however long it is.
std::vector<FormPair> SplitFormBody(const std::string& body) {
    std::vector<FormPair> pairs;
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string::npos) end = body.size();
        if (end > at) {
            const size_t eq = body.find('=', at);
            FormPair f;
            const size_t nameEnd = eq < end ? eq : end;
            f.name = DecodePiece(body.data() + at, nameEnd - at);
            if (eq < end) {
                f.hasValue = true;
                f.value = DecodePiece(body.data() + eq + 1, end - eq - 1);
            }
            if (!f.name.empty()) pairs.push_back(std::move(f));
        }
        at = end + 1;
    }
    return pairs;
}

const FormPair* FindPair(const std::vector<FormPair>& pairs, const char* name) {
    for (const FormPair& f : pairs)
        if (strcasecmp(f.name.c_str(), name) == 0 && f.hasValue) return &f;
    return nullptr;
}

// Writes text converted from one code page to another at the body's running offset, through a
// fixed buffer; bytes that do not convert are written unchanged.
ZPErr WriteBodyPiece(FormCore& core, const char* p, size_t n, uint16_t from, uint16_t to, uint64_t* offset) {
    while (n) {
        char out[2048];
        uint64_t produced = 0;
        uint64_t used = 0;
        if (from != to) {
            uint16_t s = from, d = to;
            produced = sizeof out;
            used = CharsetConvert(p, n, &s, out, &produced, &d, kLineEndNone, kCSFlagComplete, kNormNone);
        }
        const char* data = out;
        if (used == 0) {
            // The same page, or a byte that does not convert: passed on as it is.
            used = from == to ? n : 1;
            produced = used;
            data = p;
        }
        if (ZPErr r = core.AddBodyText(data, produced, *offset)) return r;
        *offset += produced;
        p += used;
        n -= size_t(used);
    }
    return 0;
}

// A plain-text body: its lines, each ended by CR (a CR LF pair or a lone LF is one line end).
ZPErr WritePlainBody(CICHTTP& s, FormCore& core, const FormOpRecord& op, const char* value) {
    if (s.logLevel >= 6) HTTPLog(6, "ReceivedHTTPURLEncodedData: Receiving plain text body, clearing embedded attachments");
    const size_t n = strlen(value);
    uint64_t offset = 0;
    if (op.incomingCodePage == op.objectCodePage && !strpbrk(value, "\r\n"))
        return n ? core.AddBodyText(value, n, 0) : 0;
    const char end = strchr(value, '\r') ? '\r' : '\n';
    const char* p = value;
    const char* stop = value + n;
    while (p < stop) {
        const char* e = static_cast<const char*>(memchr(p, end, size_t(stop - p)));
        if (!e) return WriteBodyPiece(core, p, size_t(stop - p), op.incomingCodePage, op.objectCodePage, &offset);
        if (ZPErr r = WriteBodyPiece(core, p, size_t(e - p), op.incomingCodePage, op.objectCodePage, &offset)) return r;
        if (ZPErr r = core.AddBodyText("\r", 1, offset)) return r;
        offset++;
        p = e + 1;
        if (end == '\r' && p < stop && *p == '\n') p++;
    }
    return 0;
}

void TranslatorLog(int32_t level, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    HTTPLog(level, "ReceiveHTTPURLEncodedData: %s", LogEscapeText(text).c_str());
}

int TranslatorGoOn(void* user) { return static_cast<CICHTTP*>(user)->IdleConnLimitIO(100) == 0 ? 1 : 0; }

// An HTML body through the HTML reader and the styled-text writer into the current object; for
// body type 2 the HTML is kept as the alternate body too, unless it parsed with errors the site
// counts as fatal.
ZPErr WriteHTMLBody(CICHTTP& s, const FormOpRecord& op, const char* value) {
    std::unique_ptr<CDTTextHTML> reader(new (std::nothrow) CDTTextHTML);
    std::unique_ptr<CDTMG> writer(new (std::nothrow) CDTMG);
    std::unique_ptr<CDBInetClient> sink(new (std::nothrow) CDBInetClient(&s));
    if (!reader || !writer || !sink) {
        HTTPLog(2, "ReceiveHTTPURLEncodedData: out of memory creating HTML/ALTHTML translators");
        s.HTTPSendResponse(500, 750004, nullptr, 1002, nullptr, true);
        return 1002;
    }
    (void)writer->SetSrcCharSet(op.incomingCodePage);
    (void)writer->SetDstCharSet(op.objectCodePage);
    HTTPSetIncomingDocCallbacks(writer.get(), &s);
    ZPErr r = writer->IOutboundTranslator(sink.get(), &TranslatorLog, &TranslatorGoOn, &s);
    if (r) {
        HTTPLog(2, "ReceiveHTTPURLEncodedData: HTML/ALTHTML outbound body translator initialisation failed (%d)", int(r));
        s.HTTPSendResponse(500, kMsgFormBodyFailed, nullptr, r, nullptr, true);
        return r;
    }
    r = reader->IInboundTranslator(writer.get(), &TranslatorLog, &TranslatorGoOn, &s);
    if (r) {
        HTTPLog(2, "ReceiveHTTPURLEncodedData: HTML/ALTHTML inbound body translator initialisation failed (%d)", int(r));
        s.HTTPSendResponse(500, kMsgFormBodyFailed, nullptr, r, nullptr, true);
        return r;
    }
    const size_t n = strlen(value);
    r = reader->BodyData(value, n);
    if (r) HTTPLog(2, "ReceiveHTTPURLEncodedData: HTML/ALTHTML body translation failed (%d)", int(r));
    if (op.bodyType == 2 && r == 0) {
        if (s.logLevel >= 6) HTTPLog(6, "ReceivedHTTPURLEncodedData: Uploading alt body content");
        r = s.AddAlternateBody(value, n, s.GetAltBodyLength(-1));
        if (r) HTTPLog(2, "ReceivedHTTPURLEncodedData: Error uploading alt body content (%d)", int(r));
    }
    if (s.logLevel >= 6) HTTPLog(6, "ReceivedHTTPURLEncodedData: Finishing inbound HTML translation");
    (void)reader->BodyData(nullptr, 0);
    (void)writer->Body(nullptr, 0);
    if (op.bodyType == 2) {
        const uint32_t errors = reader->GetParseErrors();
        if (r == 0 && (errors & s.settings.fatalHTMLParseErrors))
            HTTPLog(6, "Detected leprous HTML, purging alt body (ParseError %08lX)", static_cast<unsigned long>(errors));
        if (r || (errors & s.settings.fatalHTMLParseErrors)) FormStateOf(s).core->ClearObjectData(kAltBodyKind);
    }
    return r;
}

}  // namespace

// The record's "BodyType" argument.
void FormTakeBodyType(CICHTTP& s, FormOpRecord* op, const char* v) {
    FormCore& core = *FormStateOf(s).core;
    if (strcasecmp(v, "ALTHTML") == 0 || strcmp(v, "2") == 0) {
        if (core.ServerVersionAtLeast(10, 0)) {
            op->bodyType = 2;
            HTTPLog(6, "ReceiveHTTPURLEncodedData: Incoming body format set to AltHTML");
        } else {
            op->bodyType = 1;
            HTTPLog(2, "ReceiveHTTPURLEncodedData: Incoming body format set to HTML (server version too low for ALTHML!)");
        }
    } else if (strcasecmp(v, "HTML") == 0 || strcmp(v, "1") == 0) {
        op->bodyType = 1;
        HTTPLog(6, "ReceiveHTTPURLEncodedData: Incoming body format set to HTML");
    } else if (strcasecmp(v, "TEXT") == 0 || strcasecmp(v, "PLAIN") == 0 || strcmp(v, "0") == 0) {
        op->bodyType = 0;
        HTTPLog(6, "ReceiveHTTPURLEncodedData: Incoming body format set to plain text");
    }
}

namespace {

// An HC field into the form's outbound request; a body (HCContent, HCContentAttach) as a handle
// of its bytes.
int ApplyHTTPClientField(CICHTTP& s, FormOpRecord* op, uint32_t kind, const std::string& value) {
    ZPHandle content = 0;
    if ((kind == kKeyHCContent || kind == kKeyHCContentAttach) && !value.empty()) {
        content = ZPNewHandle64(value.size());
        if (!content) return 1002;
        if (void* p = ZPLockHandle(content)) {
            memcpy(p, value.data(), value.size());
            ZPUnlockHandle(content);
        }
    }
    const ZPErr r = SetHTTPClientOpField(s, int32_t(kind), value.c_str(), content ? &content : nullptr, &op->httpClient);
    if (content) ZPDisposeHandle(content);
    if (r) HTTPLog(2, "ReceiveHTTPURLEncodedData: HTTP client field %d refused: %d", int(kind), int(r));
    return r ? int(r) : 0;
}

// One field of the body: 0, or the reader's result.
int ApplyOneField(CICHTTP& s, FormOpRecord* op, const FormPair& a, bool* activeSet) {
    const char* value = a.value.c_str();
    if (s.logLevel >= 7)
        HTTPLog(7, "ReceiveHTTPURLEncodedData: kw='%s', val='%s'", LogEscapeText(a.name.c_str(), 200).c_str(),
                LogEscapeText(value, 200).c_str());
    int16_t fieldID = 0;
    int32_t index = 0, format = 0;
    const uint32_t kind = ClassifyFormKey(s, a.name.c_str(), &fieldID, &index, &format);
    if (IsChangingFormKey(kind) && !s.SpendVKey()) {
        HTTPLog(2, "ReceiveHTTPURLEncodedData: Rejected POST due to lack of acceptable validation key");
        return kFormNeedsVKey;
    }
    if (s.curOp == opFileOp)
        return ProcessFileOpData(s, kind, fieldID, format, value, op->incomingCodePage, op) ? kFormFieldFailed : 0;
    if (op->readOnly && IsRefusedOnReadOnly(op->formID, kind, fieldID)) {
        HTTPLog(2, "ReceiveHTTPURLEncodedData: POST URL data type %d received for non-editable object.", int(kind));
        return kFormReadOnly;
    }
    int32_t follow = 0, number = 0;
    switch (kind) {
        case kKeyVKey:
        case kKeyCharset:
        case kKeyBodyType: return 0;
        case kKeyAttachment:
        case kKeyEmbed:
        case kKeyChatEmbed:
            // Attachments come in multipart bodies; a URL-encoded one uploads nothing.
            if (FormStateOf(s).attName[0]) HTTPLog(2, "ReceiveHTTPURLEncodedData: attachment content in a URL-encoded body ignored");
            return 0;
        case kKeyBody: {
            if (!ApplyFormField(s, kind, fieldID, index, format, value, op->incomingCodePage, op->objectCodePage,
                                &follow, &number))
                return kFormFieldFailed;
            if (op->bodyType == -1) op->bodyType = format;
            if (op->bodyType == -1) op->bodyType = s.settings.defaultBodyInputFormat;
            if (op->bodyType == 1 || op->bodyType == 2) {
                ZPErr r = WriteHTMLBody(s, *op, value);
                return r ? (s.responseState ? kFormAnswered : int(r)) : 0;
            }
            ZPErr r = WritePlainBody(s, *FormStateOf(s).core, *op, value);
            if (r) HTTPLog(1, "ReceiveHTTPURLEncodedData: the body text was not stored: %d", int(r));
            return r ? kFormFieldFailed : 0;
        }
        default: break;
    }
    if (kind >= kKeyHCFirst && kind <= kKeyHCLast) {
        if (s.curOp != opHTTPClient) {
            HTTPLog(2, "ReceiveHTTPURLEncodedData: HTTP client field refused outside an HTTP client operation");
            return kFormFieldFailed;
        }
        return ApplyHTTPClientField(s, op, kind, a.value);
    }
    const bool active = kind == kKeyActiveField;
    if (active) *activeSet = true;
    if (!ApplyFormField(s, int32_t(kind), fieldID, index, format, value, op->incomingCodePage, op->objectCodePage,
                        &follow, &number))
        return kFormFieldFailed;
    FormTakeFollowUp(op, follow, number, active, fieldID, index);
    return 0;
}

}  // namespace

int FormApplyNamedValue(CICHTTP& s, FormOpRecord* op, const std::string& name, const std::string& value,
                        bool* activeSet) {
    FormPair pair;
    pair.name = name;
    pair.value = value;
    pair.hasValue = true;
    return ApplyOneField(s, op, pair, activeSet);
}

// A posted validation key (hexadecimal); true when the request now holds an accepted key.
bool FormTakeVKey(CICHTTP& s, const char* text, const char* who) {
    char* end = nullptr;
    const unsigned long long key = strtoull(text, &end, 16);
    const bool good = *text && end && !*end && key && key <= 0xFFFFFFFFull && s.AcceptVKey(uint32_t(key));
    if (good) {
        s.vkeyState = -2;
        HTTPLog(6, "%s: validation key %s received, accepted", who, LogEscapeText(text, 16).c_str());
    } else {
        HTTPLog(2, "%s: invalid/expired validation key %s received, rejected", who, LogEscapeText(text, 16).c_str());
    }
    return good;
}

// What a field handed back, taken into the record.
void FormTakeFollowUp(FormOpRecord* op, int32_t follow, int32_t number, bool active, int16_t fieldID, int32_t index) {
    const uint16_t fromActive = active ? kSchedFromActiveField : 0;
    switch (follow) {
        case kFollowStart: op->startTime = uint32_t(number), op->schedulingFlags |= kSchedStart | fromActive; break;
        case kFollowEnd: op->endTime = uint32_t(number), op->schedulingFlags |= kSchedEnd | fromActive; break;
        case kFollowDuration:
            op->duration = uint32_t(number), op->schedulingFlags |= kSchedDuration | fromActive;
            break;
        case kFollowAllDay: op->allDay = number != 0; break;
        case kFollowDate: (void)FormOpAddDateField(op, fieldID, index, active, uint32_t(number)); break;
        case kFollowFont: op->bodyStyleGiven = 1; break;
        case kFollowSignature: op->appendSignature = number != 0; break;
        default: break;
    }
}

bool IsChangingFormKey(uint32_t kind) {
    switch (kind) {
        case kKeyVKey:
        case kKeyOrigURL:
        case kKeyClose:
        case kKeyCharset:
        case kKeyKeepNames:
        case kKeyMessageBox:
        case kKeyBodyType:
        case kKeyFontName:
        case kKeyQuit: return false;
        default: return true;
    }
}

bool IsRefusedOnReadOnly(int16_t formID, uint32_t kind, int16_t fieldID) {
    if (!IsChangingFormKey(kind)) return false;
    if (kind == kKeyFormField) {
        const bool calendar = formID == 161 || formID == 163 || formID == 11212;
        if (calendar && (fieldID == 1003 || fieldID == 1005 || fieldID == 1008 || fieldID == 1017 || fieldID == 8021))
            return false;
        if (formID == 11208 && fieldID == 8087) return false;
    }
    return true;
}

int ApplyURLEncodedForm(CICHTTP& s, FormOpRecord* op, const char* text, size_t length) {
    std::string body(text, length);
    body.resize(strnlen(body.c_str(), body.size()));
    const std::vector<FormPair> fields = SplitFormBody(body);
    if (const FormPair* cs = FindPair(fields, "Charset")) {
        op->incomingCodePage = CharsetNameToCP(cs->value.c_str());
        HTTPLog(6, "ReceiveHTTPURLEncodedData: Inbound charset %s (%u)", LogEscapeText(cs->value.c_str(), 64).c_str(),
                unsigned(op->incomingCodePage));
    }
    // A URL-encoded form is text of single NUL bytes: one said to be in a wide form of Unicode is
    // taken byte for byte, as one in an unknown code page is.
    if (CPNulSize(op->incomingCodePage) > 1) op->incomingCodePage = 20000;
    if (const FormPair* bt = FindPair(fields, "BodyType")) FormTakeBodyType(s, op, bt->value.c_str());
    if (const FormPair* vk = FindPair(fields, "VKey")) FormTakeVKey(s, vk->value.c_str(), "ReceiveHTTPURLEncodedData");
    bool activeSet = false;
    int r = 0;
    for (size_t i = 0; i < fields.size() && r == 0; i++) r = ApplyOneField(s, op, fields[i], &activeSet);
    FormCore& core = *FormStateOf(s).core;
    if (r == 0 && activeSet && core.WaitForObject() == 1027) core.SetObjectState(9);
    return r;
}

int ReceiveHTTPURLEncodedData(CICHTTP& s, FormOpRecord* op) {
    // The request decoder keeps the body of a POST; a body still on the stream is read now.
    if (!s.hPostData && !s.bodyReceived) {
        ZPErr r = s.GetRequestBody(&s.hPostData);
        if (r == kHTTPErrClosed || r == kHTTPErrTimeout) {
            HTTPLog(6, "Connection %s event while receiving URL encoded data (%ums)",
                    r == kHTTPErrClosed ? "closed" : "timeout",
                    unsigned((ZPMicroseconds() - s.requestStart) / 1000));
            return int(r);
        }
        if (r) {
            // Refused framing and bodies past the limit are answered by the body reader (400, 413).
            HTTPLog(1, "Error receiving form data: %d", int(r));
            if (!s.responseState) s.HTTPSendResponse(500, kMsgFormBodyFailed, nullptr, r, nullptr, true);
            return kFormAnswered;
        }
    }
    if (!s.hPostData) return 0;
    const uint64_t size = ZPGetHandleSize64(s.hPostData);
    uint8_t state = 0;
    const char* body = static_cast<const char*>(ZPLockHandle(s.hPostData, &state));
    std::string text(body ? body : "", body && size ? size_t(size - 1) : 0);
    ZPUnlockHandle(s.hPostData, state);
    ZPDisposeHandle(s.hPostData);
    return ApplyURLEncodedForm(s, op, text.data(), text.size());
}
