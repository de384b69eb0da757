// Recipients of the message being edited: To, Cc, Bcc and the named lists.
#include <cstring>
#include <string>

#include "apply_parts.h"
#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "zp/zp_log.h"

namespace {

constexpr int16_t kAtTheEnd = 32000;

// The client id of "CID<number>" (upper case, a whole nonzero number within 32 bits); 0 otherwise.
uint32_t ClientID(const char* item) {
    if (strncmp(item, "CID", 3) != 0 || !item[3]) return 0;
    uint64_t v = 0;
    for (const char* p = item + 3; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + uint64_t(*p - '0');
        if (v > 0xFFFFFFFFu) return 0;
    }
    return uint32_t(v);
}

void AddOne(ApplyContext& c, int16_t kind, const char* item) {
    if (const uint32_t id = ClientID(item)) {
        if (c.core.UpdateRecipient(kind, kAtTheEnd, int32_t(id))) {
            if (c.s.logLevel >= 1) HTTPLog(1, "ProcessFormData: Invalid Recipient (%d, %lu)", kind, (unsigned long)id);
            return;
        }
        if (c.s.logLevel >= 6) HTTPLog(6, "ProcessFormData: AddRecipient(%d,%lu)", kind, (unsigned long)id);
    } else {
        if (c.core.UpdateRecipientName(kind, item, kAtTheEnd)) {
            if (c.s.logLevel >= 1) {
                HTTPLog(1, "ProcessFormData: Invalid Recipient (%d, '%s')", kind, LogEscapeText(item).c_str());
            }
            return;
        }
        if (c.s.logLevel >= 6) HTTPLog(6, "ProcessFormData: AddRecipient(%d,'%s')", kind, LogEscapeText(item).c_str());
    }
    *c.followUp = kFollowRecipient;
}

}  // namespace

int ApplyRecipients(ApplyContext& c) {
    int16_t kind = 0;
    switch (c.type) {
        case kKeyTo: kind = 4; break;
        case kKeyCc: kind = 5; break;
        case kKeyBcc: kind = 14; break;
        default:
            if (c.index < 1 || c.index > 10) return 1;
            kind = int16_t(56 + c.index);
    }
    if (c.state.recipientState == -1 && !c.s.settings.doDefaultRecipientPurge) {
        c.core.DeleteAllAddressees();
        c.state.recipientState = 0;
    }
    const char* p = c.value;
    while (*p == ' ') p++;
    if (!*p) return 1;
    const uint16_t serverCP = c.core.ServerCodePage();
    char item[256];
    while (*p) {
        const size_t n = strcspn(p, "\r\n;");
        if (n > 0) {
            const size_t take = n < sizeof item - 1 ? n : sizeof item - 1;
            memcpy(item, p, take);
            item[take] = 0;
            if (c.formCP != serverCP) {
                ConvertStrCharset(item, c.formCP, c.state.convert, sizeof c.state.convert, serverCP);
                const size_t converted = strnlen(c.state.convert, sizeof item - 1);
                memcpy(item, c.state.convert, converted);
                item[converted] = 0;
            }
            AddOne(c, kind, item);
        }
        p += n;
        if (*p) p++;
    }
    return 1;
}
