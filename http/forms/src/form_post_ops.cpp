// The form POSTs of the web interface as operations of the request table: the item the path
// names is opened ("__FormSave", "__FormPost", "__Attach", "__Send" on an item), or a new
// message made in the folder it names ("__Send", "__FormNew"), or a reply or forward made of the
// message it names ("__Reply", "__Forward"); the posted form is then received into it.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/forms/body_style.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr uint32_t kRightChange = 0x20;

}  // namespace

int16_t FormReplyType(const char* v) {
    static const struct {
        const char* word;
        int16_t type;
    } kTypes[] = {{"default", 0},         {"all", 1},         {"sender", 2},        {"originator", 5},
                  {"Accept", 7},          {"Decline", 8},     {"AcceptComment", 9}, {"DeclineComment", 10},
                  {"Tentative", 11},      {"TentativeComment", 12}, {"fromconf", 13}};
    if (!v) return 0;
    for (const auto& t : kTypes)
        if (strcasecmp(v, t.word) == 0) return t.type;
    return strncasecmp(v, "conf", 4) == 0 ? 3 : 0;
}

namespace {

// The reply's body written: its quoted text with the styled text built for it, then the
// signature when the user's settings ask for one.
ZPErr WriteReplyBody(CICHTTP& s, const BodyStyleRecord& style, const std::string& text,
                     const std::vector<uint8_t>& styled) {
    if (text.empty()) return 0;
    if (ZPErr r = s.CoreAddBodyText(text.data(), text.size(), 0)) return r;
    if (!styled.empty()) {
        ZPHandle h = ZPNewHandle(styled.size());
        if (!h) return 1002;
        uint8_t state = 0;
        if (void* p = ZPLockHandle(h, &state)) {
            memcpy(p, styled.data(), styled.size());
            ZPUnlockHandle(h, state);
            const ZPErr r = s.CoreReplaceDocEdit(&h);
            if (h) ZPDisposeHandle(h);
            if (r) return r;
        } else {
            ZPDisposeHandle(h);
            return 1002;
        }
    }
    if (style.appendSignature) {
        const ZPErr r = AppendSignature(s, style);
        HTTPLog(6, "Appended signature to reply, result = %d", int(r));
    }
    return 0;
}

// A reply to the current message made current, its body quoting the message as the request and
// the user's settings ask.
ZPErr MakeReply(CICHTTP& s, bool* answered) {
    const MLItem* item = s.CoreObjectItem();
    if (!item) {
        HTTPLog(3, "Reply failed, no current object");
        return 1015;
    }
    // The open message itself is what the reply answers.
    const int16_t source = item->OpenObjID ? item->OpenObjID : s.CoreCurrentObjID();
    const uint16_t formCP = s.CoreServerCodePage();
    BodyStyleRecord style;
    BodyStyleClear(&style);
    LoadReplySettings(s, &style, formCP);
    std::string text;
    std::vector<uint8_t> styled;
    ZPErr r = 0;
    if (IsCalendarAnswerType(style.replyType)) {
        r = s.CoreReplyMessage(source, -1, style.formID, style.replyType);
        HTTPLog(6, "'Fake' reply type %d issued, result=%d", int(style.replyType), int(r));
        *answered = r == 0;
        BodyStyleRelease(&style);
        return r;
    }
    if (IsMessageType(item->ObjType) || IsDocumentType(item->ObjType))
        r = BuildQuotedReply(s, &style, &text, &styled, formCP);
    if (r == 0) r = s.CoreReplyMessage(source, -1, style.formID, style.replyType);
    if (r == 0) r = s.CoreWaitForObject();
    if (r == 0) {
        HTTPLog(5, "Created reply, ObjID=%d", int(s.CoreCurrentObjID()));
        r = WriteReplyBody(s, style, text, styled);
    } else {
        HTTPLog(3, "Unable to create reply, reason=%d", int(r));
    }
    BodyStyleRelease(&style);
    return r;
}

// An item named in its folder as the pages name it (by its message id, its number or its name)
// opened as the current object, the folder open beneath it: 0, or why not (1005 nothing of that
// name).
ZPErr OpenNamedEntry(CICHTTP& s, int32_t first, int32_t end) {
    CURLParser& u = *s.pURLParser;
    const int32_t last = u.SegmentCount() + end;  // the element's segment
    const char* element = last >= first ? u.Segment(last) : nullptr;
    if (!element || last <= first) return 1005;
    uint8_t folder[1024];
    s.MakeSpecialURL(folder, sizeof folder, &u, first, last);
    ZPErr r = s.CoreOpenPath(folder);
    if (r == 0) r = s.CoreWaitForObject();
    if (r) return r;
    int16_t objID = -1, attIdx = -1;
    int32_t index = -1;
    if (!s.ResolvePathObject(element, &objID, &index, &attIdx, nullptr, 1, true) || index < 0) return 1005;
    r = s.CoreOpenEntry(objID, index);
    return r ? r : s.CoreWaitForObject();
}

// The object the form goes to made current: 0, or the core server's refusal.
ZPErr OpenFormTarget(CICHTTP& s, bool* container, bool* answered) {
    uint8_t path[1024];
    // The path up to the operation's keyword, when the decoder left it in.
    const char* last = s.pURLParser->LastSegment();
    const bool keyword = last && IsFormOpName(last, s.methodName, s.settings.urlSpaceVersion);
    const int32_t first = s.pURLParser->LoginPath() ? 1 : 0, end = keyword ? -2 : -1;
    s.MakeSpecialURL(path, sizeof path, s.pURLParser.get(), first, end);
    ZPErr r = s.CoreOpenPath(path);
    if (r == 0) r = s.CoreWaitForObject();
    if (r && r != 1030) r = OpenNamedEntry(s, first, end);
    if (r) return r;
    *container = IsContainerType(s.CoreObjectType());
    const int32_t op = s.curOp;
    // A file operation runs in the object of its path, whatever it is.
    if (op == opFileOp) return 0;
    if (*container && (op == opSend || op == opFormNew)) {
        // A new message in the folder; the folder stays open beneath it.
        r = s.CoreCreateObject(4, "", 0, 0);
        if (r == 0) r = s.CoreWaitForObject();
        return r;
    }
    if (*container) return 1081;
    if (op == opReply) return MakeReply(s, answered);
    if (op == opForward) {
        const MLItem* item = s.CoreObjectItem();
        if (!item) return 1015;
        r = s.CoreForwardMessage(item->ObjID, item->Index, 0);
        if (r == 0) r = s.CoreWaitForObject();
    }
    return r;
}

void RunFormPost(CICHTTP& s) {
    s.Note(s.curOp, s.curStep, "Receiving form");
    if (s.siteReadOnly) {
        HTTPLog(2, "Operation %d forbidden (read only site)", int(s.curOp));
        s.HTTPSendResponse(403, kMsgForbidden, nullptr, 1030, nullptr, true);
        s.curOp = opDone;
        return;
    }
    if (!s.isUserLogin) {
        HTTPLog(2, "Form POST without a login: \"%s\"", LogEscapeText(s.curHTTPPath).c_str());
        s.HTTPSendResponse(kReplyLoginRequired);
        return;
    }
    BeginFormRequest(s);
    const int16_t before = s.CoreCurrentObjID();
    bool container = false, answeredByCore = false;
    ZPErr r = OpenFormTarget(s, &container, &answeredByCore);
    if (r) {
        HTTPLog(2, "Form POST: the target of \"%s\" was not opened: %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
        if (r == 1030) s.HTTPSendResponse(403, kMsgForbidden, nullptr, r, nullptr, true);
        else if (r == 1005 || r == 1081 || r == 1015) s.HTTPSendResponse(404, kMsgNotFound, nullptr, r, nullptr, true);
        else s.HTTPSendResponse(500, kMsgFormUnknownResult, nullptr, r, nullptr, true);
    } else if (answeredByCore) {
        // A calendar answer: the core server applied it to the invitation; no message was made.
        s.HTTPSendResponse(204, 0, nullptr, 0, nullptr, true);
    } else {
        // A new item, reply or forward is the user's own; an item edited in place needs the right.
        const bool made = container || s.curOp == opReply || s.curOp == opForward;
        const bool mayChange = made || (s.CoreObjectRights() & kRightChange) != 0;
        // An edited or new item takes the form fields of its URL first; a reply or forward does not.
        if (s.curOp != opReply && s.curOp != opForward && s.curOp != opFileOp && s.pURLArgs && s.pURLArgs->Count()) ProcessURLForm(s, nullptr);
        ReceiveHTTPMailData(s, 0, mayChange ? 0 : 1);
    }
    // Whatever the form left open beneath the request's own objects is let go.
    for (int guard = 0; guard < 4 && s.CoreCurrentObjID() >= 0 && s.CoreCurrentObjID() != before; guard++)
        s.CoreCloseObject(-1);
    if (s.hPostData) ZPDisposeHandle(s.hPostData);
    s.curOp = opDone;
}

class FormPostOperation : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { RunFormPost(s); }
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

FormPostOperation gFormPost;

}  // namespace

void HTTPInstallFormPostOperations() {
    for (int32_t code : {opSend, opReply, opForward, opAttach, opFormNew, opFormSave, opFormPost, opFileOp})
        if (!HTTPGetOperation(code)) HTTPSetOperation(code, &gFormPost);
}
