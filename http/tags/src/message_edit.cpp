// UPDATE-MESSAGE, ADDRESS-MESSAGE, SET-MESSAGE-BODY and SEND-MESSAGE: one field, one recipient or
// the body of an unsent message set, and the message sent.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "action_parts.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "doc/docbuf.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "http/doc_links.h"
#include "http/http_session.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_logon.h"
#include "http/tags/tag_run.h"
#include "object_walk.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

using namespace tagaction;

namespace {

// Every result but 0 goes to the error variables (the actions' own refusals set theirs).
ZPErr ReportedChange(CICHTTP& s, ZPErr r) {
    // Unlike ReportedNew of the create actions, -1 is reported here too. The result comes back
    // unchanged, so a caller can return this call directly.
    if (r != 0) ReportError(s, r);
    return r;
}

// The log-on step of the four: the message at the path opened as the current object.
ZPErr OpenTarget(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    // The path is needed only for the opening and is dropped on return. What the callers use is
    // the current object left behind by a result of 0, and each of them closes it on every way out
    // after that.
    std::string path(kItemPathSize, '\0');
    return TagActionLogonOpen(s, record, cursor, path.data(), path.size(), false);
}

// Bit 0x0008 must be set and 0x0020 clear: a status of 0x0008 passes, 0x0028 does not. A null item
// gives false, so the result of CoreObjectItem can be passed in unchecked.
bool IsUnsentMessage(const MLItem* item) {
    if (!item || !IsMessageType(item->ObjType)) return false;
    const uint16_t status = MLItem::GetStatus(item);
    return (status & 0x0008) && !(status & 0x0020);
}

// Anything but these three words counts as off, including "true" and an empty value.
bool IsOn(const std::string& v) {
    return v == "1" || strcasecmp(v.c_str(), "on") == 0 || strcasecmp(v.c_str(), "yes") == 0;
}

// The result is the position of the word, compared without regard to case. An unknown word gives
// 0, the same as the first word: with kPriority, "junk" gives 3 and "high" gives 0, as "normal"
// does. The count must match the length of the table.
int32_t Choice(const std::string& v, const char* const* words, int32_t count) {
    for (int32_t i = 0; i < count; i++)
        if (strcasecmp(v.c_str(), words[i]) == 0) return i;
    return 0;
}

// The field an UPDATE-MESSAGE parameter sets: false for an unknown parameter.
bool UpdateField(const std::string& name, const std::string& value, int16_t* field, int32_t* number) {
    // A word's position in these two tables is the number written to the field, so reordering them
    // or inserting a word changes what is stored in the message.
    static const char* const kPriority[] = {"normal", "urgent", "bulk", "junk"};
    static const char* const kSensitivity[] = {"normal", "personal", "private", "company"};
    static const struct {
        const char* name;
        int16_t field;
    } kReceipts[] = {{"ReadRcpt", 40}, {"DeliveryRcpt", 39}, {"RouteRcpt", 41}, {"SuppressNDN", 42}};
    const char* n = name.c_str();
    // Only the field is set here. The number is left alone, because the caller sends the subject
    // as text.
    if (strcasecmp(n, "subject") == 0) {
        *field = 7;
        return true;
    }
    if (strcasecmp(n, "priority") == 0) {
        *field = 36;
        *number = Choice(value, kPriority, 4);
        return true;
    }
    if (strcasecmp(n, "sensitivity") == 0) {
        *field = 34;
        *number = Choice(value, kSensitivity, 4);
        return true;
    }
    // A value that IsOn does not accept writes 0 rather than being refused, so "ReadRcpt" with
    // "no" turns the receipt off.
    for (const auto& r : kReceipts)
        if (strcasecmp(n, r.name) == 0) {
            *field = r.field;
            *number = IsOn(value) ? 1 : 0;
            return true;
        }
    return false;
}

}  // namespace

ZPErr FormUpdateMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    // A refusal returns before an argument is read or an object opened, so there is nothing to
    // close yet. The other three actions start the same way.
    if (ZPErr refused = Guard(s, "UPDATE-MESSAGE")) return refused;
    if (ZPErr r = OpenTarget(s, record, cursor)) return ReportedChange(s, r);
    const std::string name = Text(s, record, cursor, 79, false);
    const std::string value = Text(s, record, cursor, 255, true);
    // This -1 is returned without going through ReportedChange, so no error variable is set here.
    if (name.empty() || !IsUnsentMessage(s.CoreObjectItem())) {
        s.CoreCloseObject(-1);
        return -1;
    }
    // The entries are thrown away; the walk is made for its result, and the field is written only
    // once it has returned 0.
    ZPErr r = WalkListing(s, nullptr, [](MLItem*) {});
    if (r == 0) {
        int16_t field = 0;
        // Stays 0 for field 7, which is sent as the text of the value. For the other fields the
        // bytes of this number are what is sent.
        int32_t number = 0;
        if (!UpdateField(name, value, &field, &number)) {
            char reason[kTagResultSize];
            snprintf(reason, sizeof reason, "Invalid paramType: '%s'", name.c_str());
            s.CoreCloseObject(-1);
            return Refuse(s, reason);
        }
        // The write and the core server's answer to it: a refused field is reported, not
        // passed over.
        r = field == 7 ? s.CoreSetFormField(-1, field, 0, 100, value.data(), value.size())
                       : s.CoreSetFormField(-1, field, 0, 14, &number, sizeof number);
        if (r == 0) r = s.CoreConfirmSent();
        if (r) HTTPLog(1, "X-MG-UPDATE-MESSAGE: field %d not set: %d", int(field), int(r));
    }
    s.CoreCloseObject(-1);
    return ReportedChange(s, r);
}

ZPErr FormAddressMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    if (ZPErr refused = Guard(s, "ADDRESS-MESSAGE")) return refused;
    if (ZPErr r = OpenTarget(s, record, cursor)) return ReportedChange(s, r);
    const std::string type = Text(s, record, cursor, 4, false);
    // No address begins or ends with white space (a list "a, b" split at its commas).
    std::string address = Text(s, record, cursor, 255, true);
    // For an address of white space alone the search finds nothing and returns npos, so the whole
    // string is erased and the check below refuses it. From "a, b" the second part " b" becomes
    // "b".
    address.erase(0, address.find_first_not_of(" \t\r\n"));
    // On an empty string npos + 1 wraps round to 0, and erasing from 0 is valid there.
    address.erase(address.find_last_not_of(" \t\r\n") + 1);
    if (type.empty() || address.empty()) {
        s.CoreCloseObject(-1);
        return Refuse(s, "Missing address type or address");
    }
    // The number of the recipient list, chosen by the whole word in any case. 0 is never passed
    // on, since an unknown word returns below.
    int16_t list = 0;
    if (strcasecmp(type.c_str(), "to") == 0) list = 4;
    else if (strcasecmp(type.c_str(), "cc") == 0) list = 5;
    else if (strcasecmp(type.c_str(), "bcc") == 0) list = 14;
    else {
        s.CoreCloseObject(-1);
        return Refuse(s, "Invalid address type");
    }
    ZPErr r = WalkListing(s, nullptr, [](MLItem*) {});
    if (r == 0) {
        char name[201];
        TagCopyCut(name, sizeof name, address.data(), address.size(), "X-MG-ADDRESS-MESSAGE");
        r = s.CoreUpdateRecipientName(list, name, 32000);
    }
    s.CoreCloseObject(-1);
    return ReportedChange(s, r);
}

namespace {

// Longer messages are cut to 1023 characters by vsnprintf. The finished text is passed on as an
// argument of "%s", so a percent sign in it is not read as a format again.
void TranslatorLog(int32_t level, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ModuleLog(kLogHTTPScript, level, "X-MG-SET-MESSAGE-BODY: %s", LogEscapeText(text).c_str());
}

// The translators' pause: the connection's idle step; false ends the translation.
int TranslatorYield(void* user) { return static_cast<CICHTTP*>(user)->IdleConnLimitIO(100) == 0 ? 1 : 0; }

// The HTML text through the HTML reader and the styled-text writer into the current object.
ZPErr TranslateBody(CICHTTP& s, const char* html) {
    // Without the message operations there is no sink, and the result is 1002, the same as for a
    // failed allocation.
    HTTPMessageOperations* ops = HTTPGetMessageOperations();
    // Declared before the reader and the writer so that it is destroyed after both; the writer is
    // given a bare pointer to it.
    std::unique_ptr<CDocBuf> sink(ops ? ops->MakeObjectSink(s) : nullptr);
    std::unique_ptr<CDTTextHTML> reader(new (std::nothrow) CDTTextHTML);
    std::unique_ptr<CDTMG> writer(new (std::nothrow) CDTMG);
    if (!sink || !reader || !writer) return 1002;
    HTTPSetIncomingDocCallbacks(writer.get(), &s);
    // The chain is set up from its far end: the writer is tied to the sink first, then the reader
    // to the writer. The text then runs from reader to writer to sink.
    ZPErr r = writer->IOutboundTranslator(sink.get(), &TranslatorLog, &TranslatorYield, &s);
    if (r == 0) r = reader->IInboundTranslator(writer.get(), &TranslatorLog, &TranslatorYield, &s);
    if (r) return r;
    // Only this result is returned. The two closing calls with null and 0 are made even when it
    // failed, reader before writer as the data flows, and their results are dropped.
    r = reader->BodyData(html, strlen(html));
    (void)reader->BodyData(nullptr, 0);
    (void)writer->Body(nullptr, 0);
    return r;
}

}  // namespace

ZPErr FormSetMessageBody(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    if (ZPErr refused = Guard(s, "SET-MESSAGE-BODY")) return refused;
    if (ZPErr r = OpenTarget(s, record, cursor)) return ReportedChange(s, r);
    const std::string name = VariableName(s, record, cursor, 63);
    const char* html = name.empty() ? nullptr : s.templateVars.GetVar(name.c_str());
    // A missing name, an unknown variable and an empty value all count as success: the body is
    // left as it was and no error is reported.
    if (!html || !*html) {
        s.CoreCloseObject(-1);
        return 0;
    }
    ZPErr r = TranslateBody(s, html);
    if (r == 0) r = s.CoreConfirmSent();
    s.CoreCloseObject(-1);
    return ReportedChange(s, r);
}

ZPErr FormSendMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    if (ZPErr refused = Guard(s, "SEND-MESSAGE")) return refused;
    if (ZPErr r = OpenTarget(s, record, cursor)) return ReportedChange(s, r);
    // Noted before sending, because the cancel below names the message by this number.
    const int16_t objID = s.CoreCurrentObjID();
    const char* option = GetTagArg(s, record, cursor, nullptr);
    // A missing argument is refused like an unknown word; there is no default.
    uint16_t options = 0;
    if (option && strcasecmp(option, "send") == 0) options = 0;
    else if (option && strcasecmp(option, "unsend") == 0) options = 1;
    else {
        s.CoreCloseObject(-1);
        return Refuse(s, "Invalid send option");
    }
    // A message whose fields the core server refused is not sent as if it were whole.
    ZPErr r = s.CoreConfirmSent();
    if (r == 0) r = s.CoreSend(options);
    if (r == 0) r = s.CoreWaitForObject();
    InetEvent e;
    e.code = kInetNoEvent;
    if (r == 0) e = s.CoreEvent();
    if (r == 0 && e.code == 52) {
        // The object opened here is closed at once. The close after the block is the one for the
        // message itself, so both are needed.
        r = s.CoreOpenUnsolicited();
        if (r == 0) r = s.CoreCloseObject(-1);
    } else {
        // Reached without event 52, and also when confirming, sending or waiting failed. It leaves
        // the result as it is, so an earlier error is still reported.
        s.CoreCancelUnsolicited(7, objID);
    }
    if (r) HTTPLog(1, "X-MG-SEND-MESSAGE: not sent: %d", int(r));
    s.CoreCloseObject(-1);
    return ReportedChange(s, r);
}
