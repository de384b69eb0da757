// The form POSTs of the web interface as operations of the request table: the item the path
// names is opened ("__FormSave", "__FormPost", "__Attach", "__Send" on an item), or a new
// message made in the folder it names ("__Send", "__FormNew"), or a reply or forward made of the
// message it names ("__Reply", "__Forward"); the posted form is then received into it.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_messages.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "zp/zp_log.h"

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

// The object the form goes to made current: 0, or the core server's refusal.
ZPErr OpenFormTarget(CICHTTP& s, bool* container) {
    uint8_t path[1024];
    // The path up to the operation's keyword, when the decoder left it in.
    const char* last = s.pURLParser->LastSegment();
    const bool keyword = last && IsFormOpName(last, s.methodName, s.settings.urlSpaceVersion);
    s.MakeSpecialURL(path, sizeof path, s.pURLParser.get(), s.pURLParser->LoginPath() ? 1 : 0, keyword ? -2 : -1);
    ZPErr r = s.CoreOpenPath(path);
    if (r == 0) r = s.CoreWaitForObject();
    if (r) return r;
    *container = IsContainerType(s.CoreObjectType());
    const int32_t op = s.curOp;
    if (*container && (op == opSend || op == opFormNew)) {
        // A new message in the folder; the folder stays open beneath it.
        r = s.CoreCreateObject(4, "", 0, 0);
        if (r == 0) r = s.CoreWaitForObject();
        return r;
    }
    if (*container) return 1081;
    if (op == opReply || op == opForward) {
        const MLItem* item = s.CoreObjectItem();
        if (!item) return 1015;
        const int16_t type = s.pURLArgs ? FormReplyType(s.pURLArgs->GetValue("Type")) : 0;
        r = op == opReply ? s.CoreReplyMessage(item->ObjID, item->Index, 0, type)
                          : s.CoreForwardMessage(item->ObjID, item->Index, 0);
        if (r == 0) r = s.CoreWaitForObject();
    }
    return r;
}

void RunFormPost(CICHTTP& s) {
    s.Note(s.curOp, s.curStep, "Receiving form");
    if (!s.isUserLogin) {
        HTTPLog(2, "Form POST without a login: \"%s\"", LogEscapeText(s.curHTTPPath).c_str());
        s.HTTPSendResponse(kReplyLoginRequired);
        return;
    }
    BeginFormRequest(s);
    const int16_t before = s.CoreCurrentObjID();
    bool container = false;
    ZPErr r = OpenFormTarget(s, &container);
    if (r) {
        HTTPLog(2, "Form POST: the target of \"%s\" was not opened: %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
        if (r == 1030) s.HTTPSendResponse(403, kMsgForbidden, nullptr, r, nullptr, true);
        else s.HTTPSendResponse(404, kMsgNotFound, nullptr, r, nullptr, true);
    } else {
        const bool mayChange = (s.CoreObjectRights() & kRightChange) != 0 || container;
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
    for (int32_t code : {opSend, opReply, opForward, opAttach, opFormNew, opFormSave, opFormPost})
        if (!HTTPGetOperation(code)) HTTPSetOperation(code, &gFormPost);
}
