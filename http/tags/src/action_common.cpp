// The arguments, error variables, guard and new-message paths of the message and search actions,
// and the form operations installed from above.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "action_parts.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_logon.h"
#include "http/tags/tag_run.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {
// Null until HTTPSetMessageOperations is called. The pointer is stored as given and nothing here
// frees it, so the object must outlive every use, and a caller of the getter has to expect null.
HTTPMessageOperations* gMessageOperations = nullptr;
}  // namespace

void HTTPSetMessageOperations(HTTPMessageOperations* operations) { gMessageOperations = operations; }
HTTPMessageOperations* HTTPGetMessageOperations() { return gMessageOperations; }

// Releases the quote text alone; the record itself stays with the caller. A null record or one
// without quote text is accepted.
void FreeReplySettings(MsgOperation* record) {
    if (record && record->quoteText) ZPDisposeHandle(record->quoteText);
}

namespace tagaction {

int32_t Number(const char* text) {
    if (!text) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    int64_t v = 0;
    while (*text >= '0' && *text <= '9') {
        v = v * 10 + (*text++ - '0');
        // Clamping after each digit keeps the 64-bit value from overflowing however long the
        // number is. The limit is one above INT32_MAX so that "-2147483648" comes out exact;
        // "99999999999" ends as 2147483647 at the return.
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
    }
    if (negative) v = -v;
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

namespace {

bool Enclosed(std::string_view text, char quote) {
    // The length test keeps a lone quote character from counting as both ends of a pair.
    return text.size() >= 2 && text.front() == quote && text.back() == quote;
}

// A word written in double quotes keeps them in the compiled template: they go, and with unquote
// an enclosing pair of single quotes too.
std::string Cut(std::string_view text, size_t max, bool unquote) {
    // Double quotes go first, so "'abc'" loses both pairs when unquote is set, while '"abc"' loses
    // just the single quotes.
    if (Enclosed(text, '"')) text = text.substr(1, text.size() - 2);
    if (unquote && Enclosed(text, '\'')) text = text.substr(1, text.size() - 2);
    // One byte beyond max holds the terminator that TagCopyCut writes; the resize then trims the
    // string to the bytes copied.
    std::string out(max + 1, '\0');
    size_t n = TagCopyCut(out.data(), out.size(), text.data(), text.size(), "tag action");
    out.resize(n);
    return out;
}

}  // namespace

std::string Text(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, size_t max, bool unquote) {
    const char* a = GetTagArg(s, record, cursor, nullptr);
    // The answer is a copy, so it survives the expansion of the next argument, which may reuse the
    // reader's buffer.
    return a ? Cut(a, max, unquote) : std::string();
}

std::string VariableName(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, size_t max) {
    std::string_view raw;
    // Takes the raw item instead of calling GetTagArg, which would replace "$NAME" by the
    // variable's value.
    if (!TemplateNextArgument(record, cursor, kTagArgWord | kTagArgAssign, &raw)) return std::string();
    // The stored text ends at a NUL of the template; a name made by an expression is evaluated.
    std::string text(raw.data(), strnlen(raw.data(), raw.size()));
    if (StrChrUnescapedBackquote(text.c_str())) text = TagExpandText(s, text.c_str());
    // The extra byte leaves room for the '$' dropped next. With max 3, "$abcd" is cut to "$abc"
    // and becomes "abc"; "abcd" has no '$', keeps four bytes here and is shortened by the resize
    // below.
    std::string name = Cut(text, max + 1, true);
    if (!name.empty() && name[0] == '$') name.erase(0, 1);
    if (name.size() > max) name.resize(max);
    return name;
}

void ReportError(CICHTTP& s, ZPErr code) {
    char text[256];
    // Printed unsigned, so a code of -1 would read 4294967295 here, whereas Refuse writes "-1".
    snprintf(text, sizeof text, "%u", unsigned(code));
    s.templateVars.SetVar("SRVR_ERR_CODE", text);
    std::string reason(kTagResultSize, '\0');
    TagLogonReason(s, code, reason.data(), reason.size());
    s.templateVars.SetVar("SRVR_ERR_REASON", reason.c_str());
}

ZPErr Refuse(CICHTTP& s, const char* reason) {
    s.templateVars.SetVar("SRVR_ERR_CODE", "-1");
    s.templateVars.SetVar("SRVR_ERR_REASON", reason);
    return -1;
}

std::string ItemReference(CICHTTP& s, const MLItem* item) {
    char ref[kTagURLSize] = {};
    if (!item) return std::string();
    const uint32_t high = MLItem::GetMessageIDHigh(item), low = MLItem::GetMessageID(item);
    const uint32_t itemID = uint32_t(MLItem::GetFieldLong(item, 40));
    const std::string_view name = MLItemNameView(item);
    // The first form that applies wins: a low id of 0x1A2B on this server gives "S00001A2B";
    // another server's item gives low id, then high id; item id 17 gives "%2317", where %23 is the
    // encoded '#', since a bare one would start a URL fragment. The open object's id is the last
    // resort, for an item without a name.
    if (high == CacheLocalServerID(s)) snprintf(ref, sizeof ref, "S%08X", unsigned(low));
    else if (low) snprintf(ref, sizeof ref, "%08X-%08X", unsigned(low), unsigned(high));
    else if (itemID) snprintf(ref, sizeof ref, "%%23%u", unsigned(itemID));
    // A name is one path element, percent-encoded as every name in a URL ("/" and "?" too).
    else if (!name.empty()) PercentEncodeN(name.data(), name.size(), ref, sizeof ref, kPercentEncodePathSet, kCPUTF8);
    else snprintf(ref, sizeof ref, "/__OBJID_%d", int(item->OpenObjID));
    return ref;
}

void StoreNewMessage(CICHTTP& s, const std::string& variable) {
    char path[kTagURLSize];
    // Without a core object item the reference is empty and the path is just "/mailbox/".
    snprintf(path, sizeof path, "/mailbox/%s", ItemReference(s, s.CoreObjectItem()).c_str());
    snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "%s", path);
    s.templateVars.SetVar(variable.c_str(), path);
}

ZPErr Guard(CICHTTP& s, const char* action) {
    // Tested before the key, so a request that is no POST leaves vkeyState untouched.
    if (strcasecmp(s.methodName, "POST") != 0) {
        HTTPLog(2, "X-MG-%s: refused: the request is no POST", action);
        return Refuse(s, "Formaction error: changes are made by POST only");
    }
    if (!s.settings.requireValidationKeys) return 0;
    // A key accepted for the request serves every action of its page.
    if (s.vkeyState != 0 && s.vkeyState != -1) {
        // -2 is neither 0 nor -1, so the next action of the same request passes this test again.
        s.vkeyState = -2;
        return 0;
    }
    HTTPLog(2, "X-MG-%s: refused: no validation key", action);
    s.templateVars.SetVar("SRVR_ERR_CODE", std::to_string(kTagActionNeedsKey).c_str());
    s.templateVars.SetVar("SRVR_ERR_REASON", "Formaction error: validation key missing or not valid");
    return kTagActionNeedsKey;
}

}  // namespace tagaction

std::string ObjectItemReference(CICHTTP& s, const MLItem* item) { return tagaction::ItemReference(s, item); }

// More than a query: a refusal sets the error variables, and an accepted key changes vkeyState.
bool TagActionAllowed(CICHTTP& s, const char* action) { return tagaction::Guard(s, action) == 0; }

const char* RunActionTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint32_t code) {
    using Action = ZPErr (*)(CICHTTP&, const TemplateRecord&, int32_t*);
    static const struct {
        uint32_t code;
        Action run;
    } kActions[] = {
        {42, OpenDocument},       {43, OpenMessage},         {46, FormNewMessage},     {47, FormReplyMessage},
        {48, FormForwardMessage}, {49, FormUpdateMessage},   {50, FormAddressMessage}, {51, FormSetMessageBody},
        {52, FormSendMessage},    {53, SearchContainer},
    };
    // A code that is neither 44 nor in the table runs nothing and prints "0".
    ZPErr result = 0;
    // Handled apart from the table because OpenContainer takes two more arguments than the Action
    // signature allows.
    if (code == 44) {
        result = OpenContainer(s, r, cursor, false, false);
    } else {
        // The codes in the table are distinct, so at most one action runs and moves the cursor.
        for (const auto& a : kActions)
            if (a.code == code) result = a.run(s, r, cursor);
    }
    // The action's result becomes the tag's text; one that ends in Refuse prints "-1".
    return tagwords::Printed(s, "%d", int(result));
}
