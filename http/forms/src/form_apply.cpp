// Applying one form field: the dispatch on its key kind, and the keys that need only a line or two.
#include <cstdio>
#include <cstring>

#include "apply_parts.h"
#include "form_text.h"
#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "zp/zp_log.h"

using formtext::DecimalValue;

const char* ObjectText(ApplyContext& c) {
    if (c.formCP == c.objectCP) return c.value;
    ConvertStrCharset(c.value, c.formCP, c.state.convert, sizeof c.state.convert, c.objectCP);
    return c.state.convert;
}

namespace {

int ApplyClose(ApplyContext& c) {
    const int32_t n = DecimalValue(c.value);
    if (n == -1) {
        c.state.closeTime = 1200;
        if (c.s.logLevel >= 6) HTTPLog(6, "ProcessFormData: Close time set to %d seconds", 1200);
    } else if (n == -2) {
        c.state.closeTime = -1;
        if (c.s.logLevel >= 6) HTTPLog(6, "ProcessFormData: Close time set to default");
    } else {
        c.core.SetCloseOptions(uint32_t(n));
    }
    return 1;
}

int ApplyKeepNames(ApplyContext& c) {
    if (DecimalValue(c.value) != 0) {
        c.state.recipientState = 1;
        return 1;
    }
    if (c.state.recipientState == -1) c.core.DeleteAllAddressees();
    c.state.recipientState = 0;
    return 1;
}

int ApplyChatCommand(ApplyContext& c) {
    if (c.fieldID != 0) {
        c.core.ChatCommand(c.fieldID, DecimalValue(c.value));
    } else {
        const char* end = nullptr;
        const int32_t first = DecimalValue(c.value, &end);
        const int32_t second = end && *end ? DecimalValue(end + 1) : 0;
        c.core.ChatCommand(int16_t(first), second);
    }
    c.state.closeTime = 300;
    return 1;
}

int ApplyWindow(ApplyContext& c) {
    int32_t r[4];
    if (formtext::ReadNumberList(c.value, ',', r, 4)) {
        const int16_t rect[4] = {int16_t(r[0]), int16_t(r[1]), int16_t(r[2]), int16_t(r[3])};
        c.core.UpdateWInfo(rect);
    } else {
        c.core.UpdateWInfo(nullptr);
    }
    return 1;
}

}  // namespace

int ApplySimpleKey(ApplyContext& c) {
    switch (c.type) {
        case kKeyOrigURL: c.s.templateVars.SetVar("OrigURL", c.value); return 1;
        case kKeyResponseType: c.s.templateVars.SetVar("POSTResponseType", c.value); return 1;
        case kKeyClose: return ApplyClose(c);
        case kKeyQuit: {
            const int32_t n = DecimalValue(c.value);
            c.state.closeTime = n == -1 ? -1 : n != 0 ? 0 : 1200;
            return 1;
        }
        case kKeyKeepNames: return ApplyKeepNames(c);
        case kKeyMessageBox:
            if (c.core.AnswerMessageBox(int16_t(DecimalValue(c.value)), c.index) && c.s.logLevel >= 1) {
                HTTPLog(1, "ProcessFormData: message box %d was not answered", int(c.index));
            }
            return 1;
        case kKeyRights:
            if (c.index < 0 || c.index > 32767) {
                if (c.s.logLevel >= 2) HTTPLog(2, "ProcessFormData: Rights index %d out of range", int(c.index));
                return 1;
            }
            c.core.SetRights(int16_t(c.index), uint32_t(DecimalValue(c.value)));
            return 1;
        case kKeyResetSorting:
            if ((!*c.value || DecimalValue(c.value) != 0) && c.core.ResetRowMaps() && c.s.logLevel >= 1) {
                HTTPLog(1, "ProcessFormData: the sorted views were not reset");
            }
            return 1;
        case kKeyChatMsg: {
            const char* text = ObjectText(c);
            c.core.ChatMessage(text, uint32_t(strlen(text)));
            c.state.closeTime = 300;
            return 1;
        }
        case kKeyChatCommand: return ApplyChatCommand(c);
        case kKeyMGXChatCommand:
            c.core.MGXChatCommand(DecimalValue(c.value), -1);
            c.state.closeTime = 300;
            return 1;
        case kKeySignature:
            *c.number = int32_t(ParseFormNumber(c.value));
            *c.followUp = kFollowSignature;
            return 1;
        case kKeyWindow: return ApplyWindow(c);
        default: return 1;
    }
}

int ApplyBodyKey(ApplyContext& c) {
    c.core.ClearBodyText();
    c.core.ClearObjectData(32);
    c.core.ClearObjectData(42);
    if (c.core.ServerVersionAtLeast(10, 0)) c.core.ClearObjectData(70);
    return 1;
}

int ApplyFormField(CICHTTP& s, int32_t type, int16_t fieldID, int32_t index, int32_t format, const char* value,
                   uint16_t formCodePage, uint16_t objectCodePage, int32_t* followUp, int32_t* number) {
    *followUp = kFollowNone;
    if (!value) return 0;
    HTTPFormState& state = FormStateOf(s);
    ApplyContext c{s,     *state.core,  state,          type,     fieldID, index,
                   format, value, formCodePage, objectCodePage, followUp, number};
    switch (type) {
        case kKeyOrigURL:
        case kKeyResponseType:
        case kKeyClose:
        case kKeyQuit:
        case kKeyKeepNames:
        case kKeyMessageBox:
        case kKeyRights:
        case kKeyResetSorting:
        case kKeyChatMsg:
        case kKeyChatCommand:
        case kKeyMGXChatCommand:
        case kKeySignature:
        case kKeyWindow: return ApplySimpleKey(c);
        case kKeyTo:
        case kKeyCc:
        case kKeyBcc:
        case kKeyNameVal: return ApplyRecipients(c);
        case kKeyAttImgControl:
        case kKeyAttName:
        case kKeyAttOptions: return ApplyAttachmentSetting(c);
        case kKeyFormField:
        case kKeyListField:
        case kKeyActiveField:
        case kKeySessionField: return ApplyTypedField(c);
        case kKeyListInfo: return ApplyListInfo(c);
        case kKeyBody: return ApplyBodyKey(c);
        case kKeyFontName: return ApplyFontName(c);
        case kKeySortGroup: return ApplySortGroup(c);
        case kKeyLayout: return ApplyLayout(c);
        default: return 1;  // read by the readers themselves, or nothing
    }
}
