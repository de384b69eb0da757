// Multipart form bodies: the body streamed off the connection through the multipart reader, each
// part named by the key classifier and applied as the URL-encoded reader applies a field, the
// session kept alive between pieces. No part is held whole beyond the text of one field.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "http/forms/attachment_upload.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/multipart_reader.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/request_body.h"
#include "mime/immime.h"
#include "mime/mime_util.h"
#include "mime/partdecoder.h"
#include "reception_parts.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"

namespace {

constexpr size_t kFieldLineMax = 1022;
constexpr size_t kUploadLeadBytes = 4096;     // a file part's bytes gathered before its upload starts
constexpr size_t kUploadGatherBytes = 65536;  // and at least these at a time after it  // a single-line field applies at most this much of its first line

bool IsMultiLine(uint32_t kind, int32_t format) {
    switch (kind) {
        case kKeyTo:
        case kKeyCc:
        case kKeyBcc:
        case kKeyNameVal:
        case kKeyBody:
        case kKeyHCContent:
        case kKeyHCContentAttach:
        case kKeyChatMsg: return true;
        default: return format == 17;
    }
}

bool IsFileKind(uint32_t kind) { return kind == kKeyAttachment || kind == kKeyEmbed || kind == kKeyChatEmbed; }

unsigned MillisecondsSince(int64_t start) { return unsigned((ZPMicroseconds() - start) / 1000); }

// The parts of the body applied to the current object.
class FormPartSink : public MultipartSink {
  public:
    FormPartSink(CICHTTP& s, FormOpRecord* op) : fSession(s), fOp(op) {}

    ZPErr PartBegin(const MultipartPart& part, bool* take) override {
        *take = false;
        fKind = 0;
        fValue.clear();
        fCut = false;
        if (strcasecmp(part.disposition.c_str(), "form-data") != 0 || part.name.empty()) return 0;
        int16_t fieldID = 0;
        int32_t index = 0;
        fKind = ClassifyFormKey(fSession, part.name.c_str(), &fieldID, &index, &fFormat);
        if (fKind == kKeyNone) return 0;
        if (fOp->readOnly && IsRefusedOnReadOnly(fOp->formID, fKind, fieldID)) {
            HTTPLog(7, "ReceiveMultipartFormData: Edit data type %d received for non-editable object.", int(fKind));
            return kFormReadOnly;
        }
        if (IsChangingFormKey(fKind) && !fSession.SpendVKey()) {
            HTTPLog(2, "ReceiveMultipartFormData: Rejected POST due to lack of validation key");
            return kFormNeedsVKey;
        }
        HTTPLog(6, "ReceiveMultipartFormData: field=%d", int(fKind));
        fName = part.name;
        if (IsFileKind(fKind)) {
            fFile = StartUpload(part);
            *take = fFile;
            if (!fFile) fKind = 0;
            return 0;
        }
        fMultiLine = IsMultiLine(fKind, fFormat);
        *take = true;
        return 0;
    }

    ZPErr PartBytes(const char* data, size_t length) override {
        if (fFile) return UploadBytes(data, length, false);
        if (fCut) return 0;
        if (!fMultiLine) {
            // Only the first line counts, and of it no more than a line's room.
            size_t n = 0;
            while (n < length && data[n] != '\r' && data[n] != '\n') n++;
            const size_t room = kFieldLineMax - fValue.size();
            fValue.append(data, n < room ? n : room);
            fCut = n < length || fValue.size() >= kFieldLineMax;
            return 0;
        }
        // A text area is bounded by the body's limit, which the body reader keeps.
        fValue.append(data, length);
        return 0;
    }

    ZPErr PartEnd(bool) override {
        if (!fKind) return 0;
        const uint32_t kind = fKind;
        fKind = 0;
        if (fFile) {
            fFile = false;
            ZPErr r = UploadBytes(nullptr, 0, true);
            DisposeUpload();
            fUploads++;
            return r;
        }
        switch (kind) {
            case kKeyCharset:
                if (!fValue.empty()) {
                    fOp->incomingCodePage = CharsetNameToCP(fValue.c_str());
                    if (CPNulSize(fOp->incomingCodePage) > 1) fOp->incomingCodePage = 20000;
                    HTTPLog(6, "ReceiveMultipartFormData: Inbound charset %s (%u)", LogEscapeText(fValue, 64).c_str(),
                            unsigned(fOp->incomingCodePage));
                }
                return 0;
            case kKeyVKey:
                if (!fValue.empty()) (void)FormTakeVKey(fSession, fValue.c_str(), "ReceiveMultipartFormData");
                return 0;
            case kKeyBodyType:
                if (!fValue.empty()) FormTakeBodyType(fSession, fOp, fValue.c_str());
                return 0;
            case kKeyTo:
            case kKeyCc:
            case kKeyBcc:
            case kKeyNameVal: return ApplyEachLine();
            default: break;
        }
        // A NUL ends a value as it ends a URL-encoded one.
        fValue.resize(strnlen(fValue.c_str(), fValue.size()));
        return ApplyValue(fValue);
    }

    ~FormPartSink() override { DisposeUpload(); }

    bool activeSet = false;

  private:
    // A file part with a file name, or after an "AttName" field, starts an upload with the
    // pending image format and options, which it takes up.
    bool StartUpload(const MultipartPart& part) {
        HTTPFormState& st = FormStateOf(fSession);
        if (part.fileName.empty() && !st.attName[0]) return false;
        memset(&fUpload, 0, sizeof fUpload);
        fUpload.start = 1;
        fUpload.targetImageType = st.attImageFormat;
        fUpload.wrapOptions = uint16_t(st.attOptions);
        fUpload.objectCodePage = fOp->objectCodePage;
        HTTPLog(6, "Starting new file upload, imgType=%04X, options=%x", unsigned(st.attImageFormat),
                unsigned(st.attOptions));
        st.attImageFormat = 0;
        st.attOptions = 0;
        fPart = part;
        fLead.clear();
        fEmbedded = fKind != kKeyAttachment;
        return true;
    }
    // The bytes of a file part, gathered: the first ones so that the start sees a MacBinary header
    // and a picture's identification whole, however the body came cut; then whole upload records
    // of the link at a time (at least 64 KB), as a stored file is sent.
    ZPErr UploadBytes(const char* data, size_t length, bool last) {
        if (!fGather) {
            const size_t chunk = size_t(std::max<int32_t>(FormStateOf(fSession).core->UploadChunkSize(), 1));
            fGather = std::max<size_t>(kUploadLeadBytes, (kUploadGatherBytes + chunk - 1) / chunk * chunk);
        }
        if (!last && fLead.size() + length < fGather) {
            if (length) fLead.append(data, length);
            return 0;
        }
        if (!fLead.empty()) {
            if (length) fLead.append(data, length);
            data = fLead.data();
            length = fLead.size();
        }
        fUpload.end = last ? 1 : 0;
        ZPErr r = ZPErr(HTTPMailAttachment(fSession, &fUpload, &fPart, data, length, fUploads, fOp->incomingCodePage,
                                           fEmbedded));
        fLead.clear();
        return r;
    }
    void DisposeUpload() {
        if (fUpload.imageCache) ZPDisposeHandle(fUpload.imageCache);
        if (fUpload.scan) ScanClientDestroy(fUpload.scan);
        fUpload.scan = nullptr;
    }

    ZPErr ApplyValue(const std::string& value) {
        const int r = FormApplyNamedValue(fSession, fOp, fName, value, &activeSet);
        return ZPErr(r);
    }
    // The lines of a recipient text area, each a field of its own.
    ZPErr ApplyEachLine() {
        size_t at = 0;
        while (at < fValue.size()) {
            size_t end = fValue.find_first_of("\r\n", at);
            if (end == std::string::npos) end = fValue.size();
            if (end > at)
                if (ZPErr r = ApplyValue(fValue.substr(at, end - at))) return r;
            at = end + 1;
        }
        return 0;
    }

    CICHTTP& fSession;
    FormOpRecord* fOp;
    uint32_t fKind = 0;
    int32_t fFormat = 0;
    bool fMultiLine = false;
    bool fCut = false;
    bool fFile = false;  // a file part is being uploaded
    AttachmentUploadState fUpload{};
    MultipartPart fPart;
    std::string fLead;     // the first bytes of the file part
    int32_t fUploads = 0;  // files uploaded before this one
    bool fEmbedded = false;  // an "Embed" or "ChatEmbed" file
    size_t fGather = 0;      // the bytes handed on at a time
    std::string fName, fValue;
};

// The pieces of the body as they come off the connection, with an idle step of the core-server
// session before each.
class MultipartTaker : public HTTPBodyTaker {
  public:
    MultipartTaker(CICHTTP& s, MultipartReader& reader) : fSession(s), fReader(reader) {}
    ZPErr Take(const char* bytes, size_t length) override {
        FormCore& core = *FormStateOf(fSession).core;
        if (ZPErr r = core.LoginIdle()) {
            HTTPLog(6, "Connection idle error (%d) while receiving multipart/form-data (%ums)", int(r),
                    MillisecondsSince(fSession.requestStart));
            return r;
        }
        if (core.CurrentObjID() == -1) {
            HTTPLog(6, "Target object went invalid receiving multipart/form-data (%ums)",
                    MillisecondsSince(fSession.requestStart));
            return 1015;
        }
        return fReader.Take(bytes, length);
    }

  private:
    CICHTTP& fSession;
    MultipartReader& fReader;
};

}  // namespace

int ReceiveMultipartFormData(CICHTTP& s, FormOpRecord* op, const std::string& boundary) {
    FormPartSink sink(s, op);
    MultipartReader reader(boundary, sink);
    MultipartTaker taker(s, reader);
    HTTPBodyOutcome outcome;
    ZPErr r = 0;
    if (s.hPostData) {
        // The request decoder took the body already: it is read from memory.
        const uint64_t size = ZPGetHandleSize64(s.hPostData);
        uint8_t state = 0;
        const char* body = static_cast<const char*>(ZPLockHandle(s.hPostData, &state));
        for (uint64_t at = 0; body && r == 0 && at + 1 < size; at += kHTTPBodyPieceMax) {
            const uint64_t left = size - 1 - at;
            r = taker.Take(body + at, size_t(left < kHTTPBodyPieceMax ? left : kHTTPBodyPieceMax));
        }
        ZPUnlockHandle(s.hPostData, state);
        ZPDisposeHandle(s.hPostData);
    } else if (!s.bodyReceived) {
        // A client that waits for leave to send its upload (curl does for large ones) is given it.
        if (s.ExpectsContinue() && s.SendContinue() != 0) return 7101;
        r = s.StreamRequestBody(taker, &outcome);
    }
    if (r == kHTTPErrClosed || r == kHTTPErrTimeout) {
        HTTPLog(6, "Connection %s event while receiving multipart/form-data (%ums)",
                r == kHTTPErrClosed ? "closed" : "timeout", MillisecondsSince(s.requestStart));
        return int(r == kHTTPErrClosed ? 7101 : 7103);
    }
    if (r == kHTTPErrBadBody) {
        // The body is not read: the answer is the connection's last.
        s.keepAliveLeft = 0;
        s.keepAlive = 1;
        s.SendBuiltInPage(outcome.answer ? outcome.answer : 400, outcome.why);
        return kFormAnswered;
    }
    if (r == 0) r = reader.Finish();
    if (r == 0) HTTPLog(7, "Finished processing POST content");
    if (r == 0 && sink.activeSet) {
        FormCore& core = *FormStateOf(s).core;
        HTTPLog(6, "Waiting for active field updates to complete");
        if (core.WaitForObject() == 1027) core.SetObjectState(9);
    }
    return int(r);
}
