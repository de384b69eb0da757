// NEW-MESSAGE, REPLY-MESSAGE and FORWARD-MESSAGE: a message made in a container or from a message,
// its mailbox path handed to the template in the variable it names.
#include <strings.h>

#include <string>
#include <vector>

#include "action_parts.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

using namespace tagaction;

namespace {

constexpr size_t kVariableMax = 64;
constexpr char kMissingVariable[] = "Formaction error: missing varName";

// The answer of NEW, REPLY and FORWARD: every result but 0 and -1 goes to the error variables.
ZPErr ReportedNew(CICHTTP& s, ZPErr r) {
    if (r != 0 && r != -1) ReportError(s, r);
    return r;
}

}  // namespace

ZPErr FormNewMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    if (ZPErr refused = Guard(s, "NEW-MESSAGE")) return refused;
    ZPErr r = OpenContainer(s, record, cursor, false, false);
    if (r == -1) return Refuse(s, "Path does not point to a container");
    if (r) return ReportedNew(s, r);
    const int32_t formID = Number(GetTagArg(s, record, cursor, nullptr));
    const int32_t iconID = Number(GetTagArg(s, record, cursor, nullptr));
    const std::string variable = VariableName(s, record, cursor, kVariableMax);
    if (variable.empty()) {
        r = Refuse(s, kMissingVariable);
    } else {
        r = s.CoreCreateObject(4, "", uint16_t(formID), uint16_t(iconID), 0, 0);
        if (r == 0) r = s.CoreWaitForObject();
        if (r == 0) StoreNewMessage(s, variable);
    }
    // The new message on success (the container stays open), else the container.
    s.CoreCloseObject(-1);
    return ReportedNew(s, r);
}

namespace {

// The quote of a reply: the reply settings of the web reply, the quoted text and its styled form.
struct ReplyQuote {
    MsgOperation settings;
    ZPHandle text = 0, docEdit = 0;
    ~ReplyQuote() {
        if (text) ZPDisposeHandle(text);
        if (docEdit) ZPDisposeHandle(docEdit);
        FreeReplySettings(&settings);
    }
    ZPErr Make(CICHTTP& s, int16_t replyType) {
        HTTPMessageOperations* ops = HTTPGetMessageOperations();
        if (ops) ops->GetReplySettings(s, &settings, s.CoreUserPrefsCharset());
        settings.replyType = replyType;
        settings.quote = true;
        text = ZPNewHandle(0);
        docEdit = ZPNewHandle(0);
        if (!text || !docEdit) return 1002;
        return ops ? ops->MakeReplyQuote(s, &settings, text, docEdit, s.CoreUserPrefsCharset()) : 0;
    }
    // Writes the quote into the reply (the current object).
    void Apply(CICHTTP& s) {
        const uint64_t n = text ? ZPGetHandleSize64(text) : 0;
        if (n == 0) return;
        uint8_t state = 0;
        if (const void* p = ZPLockHandle(text, &state)) {
            s.CoreAddBodyText(p, n, 0);
            ZPUnlockHandle(text, state);
        }
        s.CoreReplaceDocEdit(&docEdit);
    }
};

}  // namespace

ZPErr FormReplyMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    if (ZPErr refused = Guard(s, "REPLY-MESSAGE")) return refused;
    ZPErr r = OpenMessage(s, record, cursor);
    if (r == -1) return -1;
    if (r) return ReportedNew(s, r);
    const int16_t source = s.CoreCurrentObjID();
    MLItem sourceItem;
    MLItem::Init(&sourceItem);
    if (const MLItem* own = s.CoreObjectItem()) MLItem::CopyFrom(&sourceItem, own);
    const int32_t replyType = Number(GetTagArg(s, record, cursor, nullptr));
    const char* quoteArg = GetTagArg(s, record, cursor, nullptr);
    const bool quote = quoteArg && strcasecmp(quoteArg, "true") == 0;
    const int32_t formID = Number(GetTagArg(s, record, cursor, nullptr));
    GetTagArg(s, record, cursor, nullptr);  // taken, not used
    const std::string variable = VariableName(s, record, cursor, kVariableMax);
    ReplyQuote q;
    if (variable.empty()) {
        r = Refuse(s, kMissingVariable);
    } else {
        if (quote) r = q.Make(s, int16_t(replyType));
        // The hidden entries of the source (attachments the reply keeps), noted while it is current.
        std::vector<int32_t> hidden;
        std::vector<MLItem> rows;
        if (r == 0 && quote && !q.settings.quoteText && s.CoreListRows(false, &rows) == 0)
            for (const MLItem& row : rows)
                if (IsHiddenMLItem(&row)) hidden.push_back(MLItem::GetMGPIndex(&row));
        if (r == 0) r = s.CoreReplyMessage(sourceItem.OpenObjID, -1, int16_t(formID), quote ? q.settings.replyType : 0);
        const int16_t reply = s.CoreCurrentObjID();
        if (r == 0) r = s.CoreWaitForObject();
        if (r == 0) {
            q.Apply(s);
            if (q.settings.direction)
                if (HTTPMessageOperations* ops = HTTPGetMessageOperations()) ops->SetReplyDirection(s, &q.settings);
        }
        for (size_t i = 0; r == 0 && i < hidden.size(); i++)
            r = s.CoreCopyObject(source, int16_t(hidden[i]), reply, -1, 1);
        if (r == 0) {
            StoreNewMessage(s, variable);
            s.CoreCloseObject(-1);
        }
    }
    // The source message, normally.
    s.CoreCloseObject(-1);
    MLItem::Clear(&sourceItem);
    return ReportedNew(s, r);
}

ZPErr FormForwardMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    if (ZPErr refused = Guard(s, "FORWARD-MESSAGE")) return refused;
    ZPErr r = OpenMessage(s, record, cursor);
    if (r == -1) return -1;
    if (r) return ReportedNew(s, r);
    const MLItem* own = s.CoreObjectItem();
    const int16_t source = own ? own->OpenObjID : s.CoreCurrentObjID();
    const int32_t option = Number(GetTagArg(s, record, cursor, nullptr));
    GetTagArg(s, record, cursor, nullptr);  // two arguments taken, not used
    GetTagArg(s, record, cursor, nullptr);
    const std::string variable = VariableName(s, record, cursor, kVariableMax);
    if (variable.empty()) {
        r = Refuse(s, kMissingVariable);
    } else {
        r = s.CoreForwardMessage(source, -1, int16_t(option));
        if (r == 0) r = s.CoreWaitForObject();
        if (r == 0) {
            StoreNewMessage(s, variable);
            s.CoreCloseObject(-1);
        }
    }
    s.CoreCloseObject(-1);
    return ReportedNew(s, r);
}
