// The message operations as steps of the request table: the operation keywords taken off the
// path, the item or folder it names opened (an in-memory form by "__MemForm", an entry named as
// the pages name it), the operation of the request's code run on it, and every failure answered
// with the code's message; a failed operation closes what it opened and the connection after the
// answer.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/pages/rad_form.h"
#include "http/get_request.h"
#include "http/url_parser.h"
#include "message_parts.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

constexpr uint8_t kSubtypeIMFolder = 71;
constexpr uint16_t kFieldIMParticipants = 8129;
constexpr int16_t kFormInstantMessage = 141;

// A form refused before its body was read: the body is read (within the body limits) and let
// go, so that the refusal reaches the client whole instead of being cut off by a connection
// closed on unread data.
void TakeUnreadBody(CICHTTP& s) {
    constexpr long long kTakenMost = 1 << 20;  // a bigger body is not waited for: the connection ends
    const HTTPHeaderPair* length = s.reqHeaders.Find("content-length");
    if (s.bodyReceived || s.hPostData || !length || s.reqHeaders.Find("transfer-encoding")) return;
    const long long n = atoll(length->GetValue());
    if (n <= 0 || n > kTakenMost) return;
    if (s.GetRequestBody(&s.hPostData) == 0 && s.hPostData) ZPDisposeHandle(s.hPostData);
}

// The answers of failed operations.
void AnswerFailure(CICHTTP& s, ZPErr r) {
    static const struct {
        ZPErr result;
        const char* log;
        int status;
        int32_t message;
    } kAnswers[] = {{1017, "Unsupported feature requested", 500, 752101},
                    {1030, "Access Denied:  Op=%d", 403, 751801},
                    {kMsgOpNotLeaf, "Unable to reply to message, invalid objtype", 500, 752112},
                    {kMsgOpNotMessage, "Unable to forward message, invalid objtype", 500, 752113},
                    {1084, "Unable to edit, object in use", 403, 751801},
                    {7201, "Need Validation Key:  Op=%d", 403, 751805}};
    for (const auto& a : kAnswers) {
        if (a.result != r) continue;
        HTTPLog(1, a.log, int(s.curOp));
        if (r == 7201) TakeUnreadBody(s);
        s.HTTPSendResponse(a.status, a.message, nullptr, r, nullptr, true);
        return;
    }
    HTTPLog(1, "Unknown Error %d", int(r));
    s.HTTPSendResponse(500, kMsgFormUnknownResult, nullptr, r, nullptr, true);
}

// The answers of a target that did not open.
void AnswerNotOpened(CICHTTP& s, ZPErr r) {
    if (r == 1030) {
        HTTPLog(1, "Access Denied:  Op=%d", int(s.curOp));
        s.HTTPSendResponse(403, 751801, nullptr, r, nullptr, true);
    } else if (r == 7201) {
        HTTPLog(1, "Need Validation Key:  Op=%d", int(s.curOp));
        TakeUnreadBody(s);
        s.HTTPSendResponse(403, 751805, nullptr, r, nullptr, true);
    } else if (r == 1081 || r == 1005) {
        HTTPLog(1, "Invalid Form path");
        s.HTTPSendResponse(500, 752120, nullptr, r, nullptr, true);
    } else {
        HTTPLog(1, "Unable to open form: %ld", long(r));
        s.HTTPSendResponse(500, 752121, nullptr, r, nullptr, true);
    }
}

// An entry named in its folder as the pages name it (by message id, number or name) opened as
// the current object, the folder open beneath it: 0, or 1005 when nothing has that name.
ZPErr OpenNamedEntry(CICHTTP& s, int32_t first) {
    CURLParser& u = *s.pURLParser;
    const int32_t last = u.SegmentCount() - 1;
    if (last <= first) return 1005;
    uint8_t folder[1024];
    s.MakeSpecialURL(folder, sizeof folder, &u, first, last);
    ZPErr r = s.CoreOpenPath(folder);
    if (r == 0) r = s.CoreWaitForObject();
    if (r) return r;
    int16_t objID = -1, attIdx = -1;
    int32_t index = -1;
    if (!s.ResolvePathObject(u.Segment(last), &objID, &index, &attIdx, nullptr, 1, true) || index < 0) {
        s.CoreCloseObject(1200);
        return 1005;
    }
    r = s.CoreOpenEntry(objID, index);
    if (r) {
        s.CoreCloseObject(1200);
        return r;
    }
    return s.CoreWaitForObject();
}

// "__IM": a new item of the form (an instant message by default) addressed to the participants
// of the instant-messaging folder the path names before it, the folder closed once they are
// added: 0, or the refusal (nothing left open).
ZPErr OpenIMTarget(CICHTTP& s, int16_t* formID, int32_t first) {
    if (!MessageKeyAccepted(s)) return 7201;
    CURLParser& u = *s.pURLParser;
    u.RemoveSegment(u.SegmentCount() - 1);
    uint8_t path[1024];
    s.MakeSpecialURL(path, sizeof path, &u, first, -1);
    ZPErr r = s.CoreOpenPath(path);
    if (r == 0) r = s.CoreWaitForObject();
    if (r) return r;
    const MLItem* folder = s.CoreObjectItem();
    const int16_t folderID = s.CoreCurrentObjID();
    uint16_t kind = 0;
    uint32_t length = 0;
    if (!folder) r = 1081;
    else if (!IsContainerType(s.CoreObjectType()) || folder->SubType != kSubtypeIMFolder) r = 1014;
    else if (!MLItem::FindField(folder, kFieldIMParticipants, &kind, &length)) r = 1081;
    if (!*formID) *formID = kFormInstantMessage;
    FormCore& core = *FormStateOf(s).core;
    if (r == 0) r = core.OpenMemForm(*formID);
    if (r) {
        HTTPLog(3, "Instant message to ObjID %d refused: %d", int(folderID), int(r));
        s.CoreCloseObject(-1);
        return r;
    }
    if ((r = core.AddIMRecipients(folderID)) != 0) {
        HTTPLog(3, "Instant message to ObjID %d: its participants not added: %d", int(folderID), int(r));
        s.CoreCloseObject(-1);
        s.CoreCloseObject(-1);
        return r;
    }
    // The form's own recipients stay: they are the folder's.
    FormStateOf(s).recipientState = 1;
    s.CoreCloseParent(-1);
    return 0;
}

// The object the path names made current: 0, or the refusal.
ZPErr OpenTarget(CICHTTP& s, int16_t* formIDInOut) {
    const int16_t formID = *formIDInOut;
    CURLParser& u = *s.pURLParser;
    const int32_t first = u.LoginPath() ? 1 : 0;
    // Every operation keyword at the end of the path is taken off; a path of keywords alone names
    // the desktop.
    while (u.SegmentCount() > first && IsFormOpName(u.LastSegment(), s.methodName, s.settings.urlSpaceVersion))
        u.RemoveSegment(u.SegmentCount() - 1);
    const char* target = u.SegmentCount() > first ? u.LastSegment() : nullptr;
    const bool legacy = s.settings.urlSpaceVersion == 1;
    if (target && (strcasecmp(target, "__MemForm") == 0 || (legacy && strcasecmp(target, "MemForm") == 0)))
        return FormStateOf(s).core->OpenMemForm(formID);
    if (target && strcmp(target, "__IM") == 0) return OpenIMTarget(s, formIDInOut, first);
    uint8_t path[1024];
    s.MakeSpecialURL(path, sizeof path, &u, first, -1);
    ZPErr r = s.CoreOpenPath(path);
    if (r == 0) r = s.CoreWaitForObject();
    if (r && r != 1030) r = OpenNamedEntry(s, first);
    return r;
}

const char* MessageArg(CICHTTP& s, const char* name) { return s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr; }

}  // namespace

bool MessageKeyAccepted(CICHTTP& s) {
    return s.SpendVKey();
}

void RemoveURLArg(CICHTTP& s, const char* name) {
    if (s.pURLArgs) s.pURLArgs->Remove(name);
}

// The operation of the request's code on the current object: 0 when it goes on (or answered
// itself), else the failure to answer.
ZPErr RunMessageOperation(CICHTTP& s, const MLItem* item, int clear, int16_t formID) {
    const uint16_t type = s.CoreObjectType();
    if (strcmp(s.methodName, "POST") != 0) {
        // A GET makes, sends or changes nothing, since a link or a picture of any page, another
        // site's too, could make one: the browser is sent to the page of what the path names.
        s.PathFromParser();
        const std::string path = s.curHTTPPath;
        HTTPRedirectToPath(s, path.c_str());
        s.curOp = opDone;
        return 0;
    }
    switch (s.curOp) {
        case opSend:
            if (IsContainerType(type)) {
                RemoveURLArg(s, "FormID");
                if (!MessageKeyAccepted(s)) return 7201;
                return CreateNewItem(s, 4, uint32_t(formID));
            }
            return EditExistingItem(s, item, clear);
        case opReply: return HTTPReplyToMessage(s, item);
        case opForward: return HTTPForwardMessage(s, item);
        case opAttach: return EditExistingItem(s, item, 0);
        case opFormNew: {
            uint32_t objType = 0, form = 0;
            const MLItem* self = s.CoreObjectItem();
            const char* kind = MessageArg(s, "ObjType");
            if (!kind && !formID && IsContainerType(type) && (!self || self->SubType != kSubTypeContacts)) {
                // A bare "__FormNew" of a folder keeps the compose form's draft: a message.
                objType = 4;
            } else {
                FormNewKind(kind, uint32_t(formID), self && self->SubType == kSubTypeContacts, &objType, &form);
            }
            RemoveURLArg(s, "ObjType");
            RemoveURLArg(s, "FormID");
            if (!MessageKeyAccepted(s)) return 7201;
            return CreateNewItem(s, objType, form);
        }
        case opFormSave:
        case opFormPost: return EditExistingItem(s, item, clear);
        case opFileOp: {
            const int r = ReceiveHTTPMailData(s, 0, 0);
            return r == 0 || r == kFormAnswered || s.responseState ? 0 : ZPErr(r);
        }
        default:
            HTTPLog(1, "Unknown message operation");
            s.HTTPSendResponse(500, 752101, nullptr, 0, nullptr, true);
            s.curOp = opDone;
            return 0;
    }
}

int DoMessageOperation(CICHTTP& s) {
    s.Note(s.curOp, s.curStep, "Message operation");
    if (s.siteReadOnly) {
        HTTPLog(2, "Operation %d forbidden (read only site)", int(s.curOp));
        s.HTTPSendResponse(403, kMsgForbidden, nullptr, 1030, nullptr, true);
        return 1;
    }
    if (!s.isUserLogin) {
        HTTPLog(2, "Need authentication for resource \"%s\"", LogEscapeText(s.curHTTPPath).c_str());
        s.HTTPSendResponse(kReplyLoginRequired);
        return 1;
    }
    if (!s.pURLParser) return 1;
    BeginFormRequest(s);
    // Refusals of updates that earlier requests of this login left unread are taken now: they
    // are not this request's, and would be answered as if its own fields had been refused.
    if (ZPErr earlier = s.CoreConfirmSent())
        HTTPLog(3, "An earlier request's update was refused: %d", int(earlier));
    const char* f = MessageArg(s, "FormID");
    int16_t formID = int16_t(f ? atoi(f) : 0);
    const int16_t before = s.CoreCurrentObjID();
    ZPErr r = OpenTarget(s, &formID);
    if (r) {
        AnswerNotOpened(s, r);
        return 1;
    }
    if (FormStateOf(s).core->CurrentFormID() == kHTTPRADFormID && DoRADForm(s) == 0 && s.responseState) {
        // An application form sent the browser on to its window.
        if (s.hPostData) ZPDisposeHandle(s.hPostData);
        return 1;
    }
    r = s.CoreWaitForObject();
    const MLItem* item = s.CoreObjectItem();
    const uint16_t type = s.CoreObjectType();
    int clear = IsDocumentType(type) || IsMessageType(type) ? 1 : 0;
    if (const char* c = MessageArg(s, "Clear")) clear = atoi(c);
    if (r == 0) r = RunMessageOperation(s, item, clear, formID);
    if (r) {
        // The object the failed operation was on is closed, and the connection after the answer,
        // whose head says so (a client that took it for kept alive sent its next request into
        // the closing connection and lost it).
        if (s.CoreCurrentObjID() >= 0 && s.CoreCurrentObjID() != before) s.CoreCloseObject(0);
        s.keepAliveLeft = 0;
        AnswerFailure(s, r);
    }
    // Whatever the operation left open beneath the request's own objects is let go.
    for (int guard = 0; guard < 4 && s.CoreCurrentObjID() >= 0 && s.CoreCurrentObjID() != before; guard++)
        s.CoreCloseObject(-1);
    if (s.hPostData) ZPDisposeHandle(s.hPostData);
    s.curOp = opDone;
    return 1;
}

namespace {

class MessageOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (DoMessageOperation(s)) {
            s.curStep = 0;
            s.curOp = opDone;
        }
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem*) override {
        HTTPLog(6, "DoHTTPMail: Event=%d, Result=%d", int(event), int(result));
        if (s.curOp == opFormNew) {
            HTTPLog(0, "Hit Obsolete FormNew code!");
            return;
        }
        HTTPLog(1, "DoHTTPMail: unknown operation %d", int(s.curOp));
        s.curOp = opDone;
    }
};

MessageOperation gMessageOperation;

}  // namespace

void HTTPInstallFormPostOperations() {
    for (int32_t code : {opSend, opReply, opForward, opAttach, opFormNew, opFormSave, opFormPost, opFileOp})
        HTTPRegisterOperation(code, &gMessageOperation, "forms");
}
