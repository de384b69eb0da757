// The frame of a form POST on the object being edited: the operation record filled from the
// request, the body checked and read, the scheduling and date fields settled, the body style and
// signature, the commit, the send of a message, the close, and the answer.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/ml_item.h"
#include "http/forms/body_style.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_keys.h"
#include "http/forms/http_client_op.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/multipart_reader.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/template/form_template.h"
#include "http/url_parser.h"
#include "reception_parts.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_tz.h"

namespace {


constexpr uint8_t kObjectACL = 11;

bool IsCalendarForm(int16_t formID) { return formID == 161 || formID == 163 || formID == 71 || formID == 11212; }
bool IsSendOp(int32_t op) { return op == opSend || op == opReply || op == opForward; }

unsigned RequestMillis(const CICHTTP& s) { return unsigned((ZPMicroseconds() - s.requestStart) / 1000); }

// The operation record's values from the request and the current object.
void FillRecord(FormCore& core, FormOpRecord* op, int16_t formID, int readOnly) {
    op->readOnly = readOnly != 0;
    op->formID = formID ? formID : int16_t(core.CurrentFormID());
    op->serverCodePage = core.ServerCodePage();
    ChooseFormCodePages(op->serverCodePage, core.ObjectHeader(), &op->incomingCodePage, &op->objectCodePage);
    FormFillZones(core, op);
}

// The media type of the request's body, without parameters, cut as the frame reads it.
std::string MediaTypeOf(const CICHTTP& s) {
    std::string v = s.reqHeaders.GetValue("content-type");
    v = v.substr(0, 112);
    v = v.substr(0, v.find(';'));
    const size_t a = v.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = v.find_last_not_of(" \t");
    return v.substr(a, b - a + 1);
}

bool HasBody(const CICHTTP& s) {
    if (s.hPostData) return ZPGetHandleSize64(s.hPostData) > 1;
    // Not read yet: the head announces one.
    return !s.bodyReceived && (s.reqHeaders.Find("transfer-encoding") ||
                               (s.reqHeaders.Find("content-length") &&
                                strcmp(s.reqHeaders.GetValue("content-length"), "0") != 0));
}

// The answer to a reader's failure.
void AnswerReaderFailure(CICHTTP& s, int r) {
    if (r == kFormNeedsVKey) {
        s.HTTPSendResponse(403, 751805, nullptr, kFormNeedsVKey, nullptr, true);
        return;
    }
    if (r == 7101 || r == 7103) return;  // the client is gone
    if (r == kFormReadOnly) {
        // A change of what the user may not change is refused as such, not as a failure to save.
        HTTPLog(1, "Error saving object: %d (not changeable by this user)", r);
        s.HTTPSendResponse(403, 751801, nullptr, r, nullptr, true);
        return;
    }
    if (r == 1 || r < 0) HTTPLog(1, "Error saving object");
    else HTTPLog(1, "Error saving object: %d", r);
    s.HTTPSendResponse(500, kMsgFormNotSaved, nullptr, r, nullptr, true);
}

// The answer of an operation that ends with a status page (file operations, attachments). A
// request that names no targets, no destination or no known command is the client's mistake (400).
void AnswerOperationResult(CICHTTP& s, ZPErr result) {
    static const struct {
        ZPErr result;
        int status;
        int32_t message;
        bool withCode;
    } kAnswers[] = {{0, 202, kMsgFormComplete, false},          {1030, 403, 751801, true},
                    {1081, 404, 751901, true},                  {1114, 500, 751802, true},
                    {7201, 403, 751805, true},                  {-1, 400, kMsgFormFailed, false},
                    {-2, 400, kMsgFormRequestFailed, false}};
    for (const auto& a : kAnswers) {
        if (a.result != result) continue;
        s.HTTPSendResponse(a.status, a.message, nullptr, a.withCode ? result : 0, nullptr, true);
        return;
    }
    s.HTTPSendResponse(500, kMsgFormUnknownResult, nullptr, result, nullptr, true);
}

// The request's path from the first segment after the session's login prefix to the last.
std::string RequestJumpPath(CICHTTP& s) {
    if (!s.pURLParser) return "";
    CURLParser& u = *s.pURLParser;
    const int32_t first = u.LoginPath() ? 1 : 0, last = u.SegmentCount() - 1;
    const char* path = last >= first ? u.Range(first, last) : nullptr;
    return path ? path : "";
}

// Where the answer's page returns to: the item's own jump (field 700 of its row, a text), when
// it has one.
void JumpFromItem(CICHTTP& s, FormCore& core) {
    const MLItem* item = core.ObjectItem();
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* p = item ? MLItem::GetFieldValue(item, 700, &kind, &length) : nullptr;
    if (!p || kind != 0 || length == 0 || size_t(p[0]) + 1 > length) return;
    s.templateVars.SetVar("SRVR_ERR_JUMP", std::string(reinterpret_cast<const char*>(p + 1), p[0]).c_str());
}

// The browser handed over to an object the core server opened for the user, which is told where
// the request came from.
void HandOver(CICHTTP& s, FormCore& core) {
    if (MLItem* item = core.ObjectItem()) {
        const std::string path = s.curHTTPPath[0] == '/' ? s.curHTTPPath + 1 : s.curHTTPPath;
        FormSetItemText(item, 700, path.substr(0, path.find('?')));
        const char* q = strchr(s.curHTTPPath, '?');
        FormSetItemText(item, 701, q && s.pURLArgs && s.pURLArgs->Count() ? q + 1 : "");
    }
    FormRedirectToObject(s, core, "", 1200);
}

// The send of a message: 0 sent (or handed over), else why not.
ZPErr SendMessage(CICHTTP& s, FormCore& core, std::string* why, bool* handedOver) {
    if (core.RecipientCount() <= 0) {
        HTTPLog(1, "Unable to send message, No Recipients");
        *why = "The message has no recipient. It was saved, not sent.";
        return 1;
    }
    uint16_t options = 0;
    if (const char* o = s.pURLArgs ? s.pURLArgs->GetValue("SendOptions") : nullptr) options = uint16_t(strtoul(o, nullptr, 10));
    HTTPLog(6, "Sending Message, options=%d", int(options));
    const int16_t objID = core.CurrentObjID();
    // A message whose fields the core server refused is not sent as if it were whole.
    ZPErr r = core.ConfirmSent();
    if (r == 0) r = core.Send(options);
    if (r == 0) r = core.WaitForObject();
    if (r) {
        HTTPLog(1, "Unable to send message: %d", int(r));
        s.templateVars.SetVar("SRVR_ERR_JUMP", RequestJumpPath(s).c_str());
        core.CancelUnsolicited(7, objID);
        char text[256] = {};
        if (!s.GetResErrorText(r, text, sizeof text, kCPUTF8) || !text[0]) snprintf(text, sizeof text, "error %d", int(r));
        *why = "The message was not sent (" + std::string(text) + "). It was saved.";
        return r;
    }
    ZPErr eventResult = 0;
    if (core.NextEvent(&eventResult) == kFormEventOpenedForUser && eventResult == 0 && core.OpenUnsolicited() == 0) {
        HTTPLog(6, "Message send returned unsolicited object, ObjID=%d", int(core.CurrentObjID()));
        *handedOver = true;
        return 0;
    }
    HTTPLog(6, "Message send confirmed.");
    core.CancelUnsolicited(7, objID);
    JumpFromItem(s, core);
    return 0;
}

// The object closed: deferred, or at the server with its answer; a form post waits for the
// object the server opens for the user. 0, or the close's refusal.
ZPErr CloseEdited(CICHTTP& s, FormCore& core, const FormOpRecord& op) {
    HTTPFormState& state = FormStateOf(s);
    HTTPLog(5, "Closing Object");
    if (state.closeTime != -1 && state.closeTime != 0) {
        const ZPErr r = core.CloseObject(state.closeTime);
        HTTPLog(7, "Deferred close (%d seconds), rc=%d", int(state.closeTime), int(r));
        state.closeTime = -1;
        return r;
    }
    const int16_t objID = core.CurrentObjID();
    if (op.formID == 161) {
        const uint32_t zero = 0;
        core.SetFormField(-1, 1047, 0, 14, &zero, 4, false);
    }
    core.RegisterUnsolicited(7, objID);
    HTTPLog(7, "Starting close request (request timer=%ums)", RequestMillis(s));
    ZPErr r = core.CloseObject(0);
    HTTPLog(7, "Close request complete, rc=%d (request timer=%ums)", int(r), RequestMillis(s));
    if (op.formID == 110 || op.formID == 53 || op.formID == 139) {
        ZPErr result = r;
        FormAnswerAccountClose(s, core, op.formID, r, objID, &result);
        return result;
    }
    if (r == 0 && s.curOp == opFormPost) {
        // The object the server opens for the post is waited for as long as the session waits
        // for its client, not for ever.
        const int32_t seconds = s.connTimeout > 0 ? s.connTimeout : 60;
        const int64_t deadline = ZPMicroseconds() + int64_t(seconds) * 1000000;
        ZPErr e = 0;
        int32_t event = core.NextEvent(&e);
        while (e == 0 && event != kFormEventOpenedForUser) {
            if (ZPMicroseconds() >= deadline) {
                HTTPLog(2, "Form post: the core server opened nothing for it within %d seconds", int(seconds));
                core.CancelUnsolicited(7, objID);
                return kFormPostTimedOut;
            }
            if (ZPErr idle = s.IdleConn(50)) {
                e = idle;
                break;
            }
            event = core.NextEvent(&e);
        }
        if (e == 0 && event == kFormEventOpenedForUser && core.OpenUnsolicited() == 0) {
            HTTPLog(6, "Form post returned unsolicited object, ObjID=%d", int(core.CurrentObjID()));
            HandOver(s, core);
            return 0;
        }
    }
    core.CancelUnsolicited(7, objID);
    return r;
}

// Everything after the fields: settled, styled, committed, sent, closed and answered.
int FinishForm(CICHTTP& s, FormCore& core, FormOpRecord* op) {
    HTTPFormState& state = FormStateOf(s);
    HTTPLog(8, "Checking for required arguments");
    if (state.recipientState == -1 && (s.curOp == opSend || s.curOp == opFormSave || s.curOp == opForward) &&
        (core.ObjectRights() & 0x20) && !s.settings.doDefaultRecipientPurge) {
        HTTPLog(5, "ReceiveHTTPMailData: Deleting Recipient Lists");
        core.DeleteAllAddressees();
        state.recipientState = 0;
    }
    FormSettleScheduling(s, core, *op);
    NormaliseDateFields(s, op, op->timeZone);
    if (s.curOp == opAttach) {
        s.HTTPSendResponse(202, kMsgFormComplete, nullptr, 0, nullptr, true);
        return 0;
    }
    if ((op->bodyType == 0 || op->bodyType == -1) && (op->appendSignature || !op->bodyStyleGiven)) {
        BodyStyleRecord style;
        BodyStyleClear(&style);
        LoadReplySettings(s, &style, op->objectCodePage);
        if (!op->bodyStyleGiven) {
            HTTPLog(6, "Setting body style");
            ApplyDefaultBodyStyle(s, style);
        }
        if (op->appendSignature) {
            const ZPErr r = AppendSignature(s, style);
            HTTPLog(6, "Appended signature to message, result = %d", int(r));
        }
        BodyStyleRelease(&style);
    }
    HTTPLog(5, "Commiting changes");
    if (const MLItem* item = core.ObjectItem(); item && item->ObjType == kObjectACL) {
        const ZPErr acl = core.SendACLHeader();
        HTTPLog(6, "Updated ACL Header, result = %d", int(acl));
        if (acl) {
            HTTPLog(1, "Unable to update message header: %d", int(acl));
            s.HTTPSendResponse(500, kMsgFormNotClosed, nullptr, acl, nullptr, true);
            return acl;
        }
    }
    const ZPErr idle = core.LoginIdle();
    std::string notSent;
    ZPErr sendResult = 0;
    if (IsSendOp(s.curOp)) {
        bool handedOver = false;
        sendResult = SendMessage(s, core, &notSent, &handedOver);
        if (handedOver) {
            HandOver(s, core);
            return 0;
        }
        // Not sent: the item is kept as a saved one.
        if (sendResult) s.curOp = opFormSave;
    } else {
        JumpFromItem(s, core);
    }
    if (const char* type = s.templateVars.GetVar("POSTResponseType"); type && strcasecmp(type, "Template") == 0) {
        HTTPLog(5, "POST response type is 'Template', re-rendering object");
        // The form again, with why a send did not go where it can show it.
        if (sendResult) s.templateVars.SetVar("SRVR_ERR_REASON", notSent.c_str());
        HTTPSendFormTemplateByID(s, int32_t(core.CurrentFormID()), core.ObjectItem());
        s.curOp = opDone;
    }
    ZPErr r = CloseEdited(s, core, *op);
    if (s.curOp == opDone) return 0;
    if (r == kFormPostTimedOut) {
        // Saved and closed; what the server was to open for it did not come.
        s.HTTPSendResponse(504, 0, "The form was saved, but the server did not answer it in time.", r, nullptr, true);
        return r;
    }
    if (r) {
        HTTPLog(1, "Unable to close object: %d", int(r));
        s.HTTPSendResponse(500, kMsgFormNotClosed, nullptr, r, nullptr, true);
        return r;
    }
    if (sendResult) {
        // Saved, not sent: the browser is told so, never that the message went.
        s.HTTPSendResponse(sendResult == 1 ? 400 : 500, 0, notSent.c_str(), sendResult == 1 ? 0 : sendResult, nullptr,
                           true);
        return sendResult;
    }
    HTTPLog(5, "ReceiveHTTPMailData: Form POST complete, sending redirect");
    s.HTTPSendResponse(202, kMsgFormComplete, nullptr, idle, nullptr, true);
    return 0;
}

}  // namespace

void FormSetItemText(MLItem* item, uint16_t fieldID, const std::string& text) {
    uint8_t p[256];
    p[0] = uint8_t(text.size() < 255 ? text.size() : 255);
    memcpy(p + 1, text.data(), p[0]);
    MLItem::SetFieldData(item, fieldID, 0, p, size_t(p[0]) + 1);
}

void FormRedirectToObject(CICHTTP& s, FormCore& core, const std::string& prefix, int32_t keepSeconds) {
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s/__OBJID_%d", prefix.c_str(), int(core.CurrentObjID()));
    s.BuildRequestURL();
    s.statusCode = 302;
    s.HTTPSendHeaders(HTTPHead(302));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    core.CloseObject(keepSeconds);
    s.curOp = opDone;
}

void FormFillZones(FormCore& core, FormOpRecord* op) {
    op->serverTimeZone = uint32_t(core.SysProfileNumber(7008));
    int32_t zone = 0;
    if (!core.CurrentFormNumber(8030, &zone) || zone == 0) zone = core.SysProfileNumber(7007);
    op->timeZone = zone ? uint32_t(zone) : op->serverTimeZone;
    if (IsCalendarForm(int16_t(core.CurrentFormID()))) {
        int32_t start = 0, duration = 0;
        if (core.CurrentFormNumber(1001, &start) && op->serverTimeZone != op->timeZone)
            start = int32_t(ZPConvertTime(ZPSeconds(uint32_t(start)), op->serverTimeZone, op->timeZone));
        core.CurrentFormNumber(1002, &duration);
        op->startTime = uint32_t(start);
        op->duration = uint32_t(duration);
    }
}

void FormSettleScheduling(CICHTTP& s, FormCore& core, const FormOpRecord& op) {
    if (!op.schedulingFlags) return;
    if (op.schedulingFlags & kSchedFromActiveField) {
        const ZPErr w = core.WaitForObject();
        if (w == 0 || w == 1027) core.SetObjectState(6);
    }
    ProcessSchedulingFields(s, op.startTime, op.endTime, op.duration, op.allDay != 0, op.schedulingFlags);
}

void ChooseFormCodePages(uint16_t serverCodePage, const uint8_t* header, uint16_t* incoming, uint16_t* object) {
    uint16_t recorded = 0;
    if (header) memcpy(&recorded, header + 38, 2);
    *object = recorded ? recorded : serverCodePage;
    *incoming = *object == 932 || *object == 10001 ? 932 : GetInternetCodePage(serverCodePage);
}

void NormaliseDateFields(CICHTTP& s, FormOpRecord* op, uint32_t startZone) {
    FormCore& core = *FormStateOf(s).core;
    int32_t formZone = 0;
    const bool haveZone = core.CurrentFormNumber(8030, &formZone);
    int32_t zone = haveZone && formZone ? formZone : core.SysProfileNumber(7007);
    if (!zone) zone = core.SysProfileNumber(7008);
    if (uint32_t(zone) != startZone && !op->dateFields.empty()) {
        HTTPLog(6, "Normalizing date field timezones");
        const uint32_t serverZone = uint32_t(core.SysProfileNumber(7008));
        for (const FormDateField& d : op->dateFields) {
            uint32_t t = d.time;
            if (haveZone && formZone) t = uint32_t(ZPConvertTime(ZPSeconds(t), uint32_t(formZone), serverZone));
            if (d.active) {
                core.WaitForObject();
                core.SetObjectState(6);
            }
            HTTPLog(8, "Normalized date field %ld.%ld", long(d.fieldID), long(d.index));
            core.SetFormField(-1, d.fieldID, d.index, 14, &t, 4, d.active != 0);
        }
    }
    op->dateFields.clear();
    op->dateFieldCount = 0;
}

int ReceiveHTTPMailData(CICHTTP& s, int16_t formID, int readOnly) {
    FormCore& core = *FormStateOf(s).core;
    FormOpRecord op;
    FillRecord(core, &op, formID, readOnly);
    if (!HasBody(s)) {
        HTTPLog(1, "Empty form data");
        s.HTTPSendResponse(500, kMsgFormEmpty, nullptr, 0, nullptr, true);
        return kFormAnswered;
    }
    if (s.curOp != opHTTPClient && !core.ObjectHeader()) {
        HTTPLog(1, "MG Object is damaged (no env info)");
        s.HTTPSendResponse(500, kMsgFormDamaged, nullptr, 0, nullptr, true);
        return kFormAnswered;
    }
    const std::string media = MediaTypeOf(s);
    const bool multipart = strcasecmp(media.c_str(), "multipart/form-data") == 0;
    std::string boundary;
    if (multipart && (!MultipartBoundaryOf(s.reqHeaders.GetValue("content-type"), &boundary) || boundary.empty() ||
                      boundary.size() > kMultipartBoundaryMax)) {
        HTTPLog(2, "ReceiveHTTPMailData: multipart body without a usable boundary (%zu bytes)", boundary.size());
        // The body is not read: the answer is the connection's last.
        s.keepAliveLeft = 0;
        s.keepAlive = 1;
        s.HTTPSendResponse(400, kMsgFormBadContentType, nullptr, 0, nullptr, true);
        return kFormAnswered;
    }
    if (!multipart && strcasecmp(media.c_str(), "application/x-www-form-urlencoded") != 0) {
        HTTPLog(1, "Bad or Missing Content-Type header");
        s.HTTPSendResponse(500, kMsgFormBadContentType, nullptr, 0, nullptr, true);
        return kFormAnswered;
    }
    const int r = multipart ? ReceiveMultipartFormData(s, &op, boundary) : ReceiveHTTPURLEncodedData(s, &op);
    if (r) {
        AnswerReaderFailure(s, r);
        s.curOp = opDone;
        return r;
    }
    if (s.curOp == opFileOp || s.curOp == opHTTPClient) {
        // The operation runs and answers (an outbound request: the redirect to its results, or why not).
        const ZPErr result =
            s.curOp == opFileOp ? DoFileOp(s, &op.fileOp) : DoHTTPClientOp(s, &op.httpClient, 1);
        if (s.curOp != opDone) AnswerOperationResult(s, result);
        s.curOp = opDone;
        return result ? kFormAnswered : 0;
    }
    const int result = FinishForm(s, core, &op);
    s.curOp = opDone;
    if (op.formID == 110) s.CoreLogout(1, 0);
    return result;
}
