// Replies, answers to invitations and forwards of the message a path names: the reply quotes the
// message as the user's settings ask and ends with the signature; an accepted, declined or
// tentative invitation is answered by the core server without a message; a forward goes on with
// the text the form gives. Each is the user's own new message, sent with the posted form.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/calendar.h"
#include "data/ml_item.h"
#include "http/forms/body_style.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "body_parts.h"
#include "message_parts.h"
#include "inetcli/inet_client.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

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
    if (ZPErr r = bodystyle::StoreStyledBytes(*FormStateOf(s).core, styled)) return r;
    if (style.appendSignature) {
        const ZPErr r = AppendSignature(s, style);
        HTTPLog(6, "Appended signature to reply, result = %d", int(r));
    }
    return 0;
}

// The open message an item names: the object itself when it is open, else the current one.
int16_t SourceOf(CICHTTP& s, const MLItem* item) { return item->OpenObjID ? item->OpenObjID : s.CoreCurrentObjID(); }

// The embedded attachments of the source message (the hidden entries of its listing), noted
// while it is current.
std::vector<MLItem> EmbeddedAttachments(CICHTTP& s) {
    std::vector<MLItem> rows, hidden;
    if (s.CoreListRows(false, &rows) != 0) return hidden;
    for (MLItem& row : rows)
        if (IsHiddenMLItem(&row)) hidden.push_back(std::move(row));
    return hidden;
}

// The attachments copied into the reply (the current object). A copy that fails is logged and
// passed over; only a lost connection to the core server ends the reply.
ZPErr CopyEmbeddedAttachments(CICHTTP& s, int16_t source, const std::vector<MLItem>& attachments) {
    const int16_t reply = s.CoreCurrentObjID();
    for (const MLItem& a : attachments) {
        const ZPErr r = s.CoreCopyObject(source, int16_t(MLItem::GetMGPIndex(&a)), reply, -1, 1);
        if (r == 0) continue;
        const std::string name(reinterpret_cast<const char*>(a.name + 1), a.name[0]);
        HTTPLog(3, "HTTPReply: error %d attempting to copy embedded attachment %d(%s)", int(r),
                int(MLItem::GetMGPIndex(&a)), LogEscapeText(name.c_str()).c_str());
        if (IsConnFatalError(r)) return r;
    }
    return 0;
}

constexpr uint16_t kTypeMailbox = 24;
constexpr int16_t kCalendarFolder = 21;
constexpr int32_t kEventRowAdded = 13, kEventRowChanged = 15;
constexpr uint64_t kAnswerWaitTicks = 30 * kZPTicksPerSecond;

// Until the entry an answer to an invitation puts in the user's calendar (the current object)
// is listed there: an event of a new or changed row of the calendar whose item has the
// invitation's MessageID. An error of an event or a wait ends it, and so does a calendar quiet
// for half a minute.
void WaitForAnsweredEntry(CICHTTP& s, int16_t calendar, const MLItem& invitation) {
    FormCore& core = *FormStateOf(s).core;
    const uint64_t deadline = ZPTickCount() + kAnswerWaitTicks;
    for (;;) {
        ZPErr result = 0;
        uint8_t data[12] = {};
        const int32_t event = core.NextEventData(&result, data);
        if (result) return;
        if (event == kEventRowAdded || event == kEventRowChanged) {
            int16_t objID = 0, index = 0;
            memcpy(&objID, data, 2);
            memcpy(&index, data + 2, 2);
            const MLItem* row = objID == calendar ? core.ListItemAt(index) : nullptr;
            if (row && MLItem::GetMessageID(row) == MLItem::GetMessageID(&invitation) &&
                MLItem::GetMessageIDHigh(row) == MLItem::GetMessageIDHigh(&invitation)) {
                HTTPLog(7, "Accept/Tentative: Item moved to calendar, ObjID=%d, Index=%d", int(objID), int(index));
                return;
            }
            continue;
        }
        if (event != kInetNoEvent) continue;
        if (ZPTickCount() >= deadline || core.WaitForServer() != 0) return;
    }
}

// The answer to an invitation, which the core server makes itself (no message is made). An
// invitation accepted (for good or tentatively) from the mailbox is answered 204 only once its
// entry is in the user's calendar, so that the browser's next look at the calendar shows it.
ZPErr AnswerInvitation(CICHTTP& s, const MLItem* item, int16_t source, const BodyStyleRecord& style) {
    FormCore& core = *FormStateOf(s).core;
    int16_t calendar = -1;
    ZPErr r = 0;
    if ((style.replyType == 7 || style.replyType == 11) && IsCalendarFormID(item->FormID) &&
        s.CoreObjectTypeOf(item->ObjID) == kTypeMailbox) {
        if (core.OpenTypedFolder(kCalendarFolder) == 0) {
            calendar = core.CurrentObjID();
            if (core.WaitForObject() == 0) {
                core.RequestListUpdates(calendar);
            } else {
                core.CloseObject(0);
                calendar = -1;
            }
        }
        r = core.SetOpenObject(source);
    }
    if (r == 0) {
        r = s.CoreReplyMessage(source, -1, style.formID, style.replyType);
        HTTPLog(6, "'Fake' reply type %d issued, result=%d", int(style.replyType), int(r));
    }
    if (calendar != -1) {
        if (core.SetOpenObject(calendar) == 0) {
            if (r == 0) WaitForAnsweredEntry(s, calendar, *item);
            core.CloseObject(0);
        }
        core.CancelListUpdates(calendar);
        core.SetOpenObject(source);
    }
    if (r == 0) {
        s.CoreCloseObject(0);
        s.HTTPSendResponse(204, 0, nullptr, 0, nullptr, true);
    }
    return r;
}

void LogMade(CICHTTP& s, const char* what) {
    const MLItem* made = s.CoreObjectItem();
    HTTPLog(5, "%s, ObjID=%d, SiteID/MsgID=%08x/%08x", what, int(s.CoreCurrentObjID()),
            made ? unsigned(MLItem::GetMessageIDHigh(made)) : 0u, made ? unsigned(MLItem::GetMessageID(made)) : 0u);
}

}  // namespace

ZPErr FinishMadeMessage(CICHTTP& s) {
    // The message the new one answers is let go; the new one is current.
    s.CoreCloseParent(-1);
    if (strcmp(s.methodName, "POST") != 0) return JumpAfterSend(s, s.CoreObjectItem(), true, false);
    const int r = ReceiveHTTPMailData(s, 0, 0);
    return r == kFormAnswered ? 0 : ZPErr(r);
}

ZPErr HTTPReplyToMessage(CICHTTP& s, const MLItem* item) {
    if (!item) {
        HTTPLog(3, "Reply failed, no current object");
        return 1015;
    }
    if (!MessageKeyAccepted(s)) {
        HTTPLog(3, "Reply failed, no VKey");
        return 7201;
    }
    const uint16_t formCP = s.CoreServerCodePage();
    BodyStyleRecord style;
    BodyStyleClear(&style);
    LoadReplySettings(s, &style, formCP);
    const int16_t source = SourceOf(s, item);
    ZPErr r = 0;
    if (IsCalendarAnswerType(style.replyType)) {
        r = AnswerInvitation(s, item, source, style);
        BodyStyleRelease(&style);
        return r;
    }
    if (!IsItemType(item->ObjType)) {
        BodyStyleRelease(&style);
        HTTPLog(3, "Rejected attempt to reply to a non-leaf object");
        return kMsgOpNotLeaf;
    }
    std::string text;
    std::vector<uint8_t> styled;
    std::vector<MLItem> attachments;
    const bool quotes = IsMessageType(item->ObjType) || IsDocumentType(item->ObjType);
    if (quotes) r = BuildQuotedReply(s, &style, &text, &styled, formCP);
    // A reply that quotes the message's own body keeps the pictures and files embedded in it.
    if (r == 0 && quotes && style.quote && !(style.text && style.text[0])) attachments = EmbeddedAttachments(s);
    if (r == 0) r = s.CoreReplyMessage(source, -1, style.formID, style.replyType);
    if (r == 0) r = s.CoreWaitForObject();
    if (r == 0) {
        LogMade(s, "Created reply");
        r = WriteReplyBody(s, style, text, styled);
        if (r == 0) r = CopyEmbeddedAttachments(s, source, attachments);
        if (r) s.CoreCloseObject(0);
    } else {
        HTTPLog(3, "Unable to create reply, reason=%d", int(r));
    }
    BodyStyleRelease(&style);
    return r ? r : FinishMadeMessage(s);
}

ZPErr HTTPForwardMessage(CICHTTP& s, const MLItem* item) {
    const char* type = s.pURLArgs ? s.pURLArgs->GetValue("Type") : nullptr;
    const int16_t option = int16_t(type ? atoi(type) : 0);
    RemoveURLArg(s, "Type");
    if (!item) {
        HTTPLog(3, "Forward failed, no current object");
        return 1015;
    }
    if (option == 0 && !IsMessageType(item->ObjType)) {
        HTTPLog(3, "Rejected attempt to forward a non-message object");
        return kMsgOpNotMessage;
    }
    if (!MessageKeyAccepted(s)) {
        HTTPLog(3, "Forward failed, no VKey");
        return 7201;
    }
    ZPErr r = s.CoreForwardMessage(SourceOf(s, item), -1, option);
    if (r == 0) r = s.CoreWaitForObject();
    if (r) {
        HTTPLog(3, "Error creating message forward, %d", int(r));
        return r;
    }
    LogMade(s, "Created forwarded message");
    return FinishMadeMessage(s);
}
