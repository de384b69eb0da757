// The key kinds of posted form field names.
#include <strings.h>

#include <cstring>

#include "form_text.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "zp/zp_log.h"

using formtext::BeginsWith;

namespace {

struct NamedKey {
    const char* name;
    uint32_t kind;
};
// Named keys compared whole, letters in any case, in the order they are tried.
const NamedKey kLeadKeys[] = {
    {"VKey", kKeyVKey},   {"Charset", kKeyCharset}, {"FontName", kKeyFontName}, {"Signature", kKeySignature},
    {"To", kKeyTo},       {"Cc", kKeyCc},           {"Bcc", kKeyBcc},
};
const NamedKey kAttachmentKeys[] = {
    {"KeepNames", kKeyKeepNames},         {"Attachment", kKeyAttachment}, {"AttName", kKeyAttName},
    {"AttImgControl", kKeyAttImgControl}, {"AttOptions", kKeyAttOptions}, {"Embed", kKeyEmbed},
    {"BodyType", kKeyBodyType},
};
const NamedKey kHCKeys[] = {
    {"HCMethod", 36},           {"HCURL", 37},
    {"HCUserID", 38},           {"HCPassword", 39},
    {"HCUserAgent", 40},        {"HCAccept", 41},
    {"HCAcceptLanguage", 42},   {"HCAcceptCharset", 43},
    {"HCCookie", 44},           {"HCMIMEType", 45},
    {"HCDAVDepth", 46},         {"HCDAVDestinationURL", 47},
    {"HCDAVOverwrite", 48},     {"HCDAVLockToken", 49},
    {"HCExtraHeaders", 50},     {"HCContent", 51},
    {"HCContentAttach", 52},    {"HCContentURL", 53},
    {"HCDAVLockType", 54},      {"HCDAVLockScope", 55},
    {"HCDAVLockTimeout", 56},   {"HCDAVLockOwner", 57},
    {"HCDAVPropFindList", 58},  {"HCDAVPropSetList", 59},
    {"HCDAVPropRemoveList", 60}, {"HCSaveResponseURL", 61},
    {"HCSaveResponseName", 62}, {"HCSaveResponseImageFormat", 63},
    {"HCSaveResponseImageOperations", 64},
};

template <size_t N>
uint32_t FindNamed(const NamedKey (&keys)[N], const char* name) {
    for (const NamedKey& k : keys) {
        if (strcasecmp(name, k.name) == 0) return k.kind;
    }
    return kKeyNone;
}

// A field of the object named by its own key: kind 16 for the bare key, 17 with the index that
// follows it.
struct FieldKey {
    const char* prefix;
    int16_t fieldID;
    int32_t format;
};
const FieldKey kFieldKeys[] = {
    {"Name", 8010, kFmtString},   {"Subject", 7, kFmtString},     {"Priority", 36, kFmtShort},
    {"Sensitivity", 34, kFmtShort}, {"ReadRcpt", 40, kFmtShort},   {"DeliveryRcpt", 39, kFmtShort},
    {"RouteRcpt", 41, kFmtShort}, {"SuppressNDN", 42, kFmtShort},
};

// Keys that carry a field spec after a separator.
const NamedKey kSpecKeys[] = {
    {"FieldID", kKeyFormField},    {"FormField", kKeyFormField}, {"ActiveFld", kKeyActiveField},
    {"LFieldID", kKeyListField},   {"ListField", kKeyListField}, {"SFieldID", kKeySessionField},
    {"SessField", kKeySessionField},
};

// The decimal number after a prefix; false when nothing follows it.
bool NumberAfter(const char* rest, int32_t* out) {
    if (!*rest) return false;
    *out = formtext::IsDigit(*rest) ? formtext::DecimalValue(rest) : 0;
    return true;
}

int32_t BodyFormat(CICHTTP& s, FormCore& core, const char* name) {
    if (!name[4]) return 0;
    const char* word = name + 5;
    if (strcasecmp(word, "ALTHTML") == 0) return core.ServerVersionAtLeast(10, 0) ? 2 : 1;
    if (strcasecmp(word, "HTML") == 0) return 1;
    if (strcasecmp(word, "TEXT") == 0 || strcasecmp(word, "PLAIN") == 0) return 0;
    if (s.logLevel >= 3) {
        HTTPLog(3, "Invalid/Unknown body type parameter \"%s\"", LogEscapeText(word, 80).c_str());
    }
    return -1;
}

// The pane field base of a position word.
int16_t PaneOf(const char* position, int16_t otherwise) {
    if (BeginsWith(position, "LOWER") || BeginsWith(position, "RIGHT")) return kPaneLower;
    if (BeginsWith(position, "UPPER") || BeginsWith(position, "LEFT")) return kPaneUpper;
    return otherwise;
}

uint32_t Classify(CICHTTP& s, FormCore& core, const char* name, int16_t* fieldID, int32_t* index, int32_t* format) {
    if (uint32_t k = FindNamed(kLeadKeys, name)) return k;
    if (BeginsWith(name, "NameVal")) {
        int32_t n = 0;
        if (!NumberAfter(name + 7, &n) || n < 1 || n > 10) return kKeyNone;
        *index = n;
        return kKeyNameVal;
    }
    if (uint32_t k = FindNamed(kAttachmentKeys, name)) return k;
    if (BeginsWith(name, "Body")) {
        *format = BodyFormat(s, core, name);
        return kKeyBody;
    }
    for (const FieldKey& f : kFieldKeys) {
        const size_t n = strlen(f.prefix);
        if (strncasecmp(name, f.prefix, n) != 0) continue;
        *fieldID = f.fieldID;
        *format = f.format;
        if (!name[n]) return kKeyFormField;
        *index = formtext::IsDigit(name[n]) ? formtext::DecimalValue(name + n) : 0;
        return kKeyListField;
    }
    if (BeginsWith(name, "Rights")) {
        if (name[6] && ParseRightsIndex(name + 7, index)) return kKeyRights;
        if (s.logLevel >= 3) {
            HTTPLog(3, "Rights field \"%s\", no valid index specified", LogEscapeText(name, 80).c_str());
        }
        return kKeyNone;
    }
    if (strcasecmp(name, "ChatMsg") == 0) return kKeyChatMsg;
    if (BeginsWith(name, "ChatCommand")) {
        if (name[11] && name[12]) {
            const int32_t n = formtext::DecimalValue(name + 12);
            *fieldID = n > 0 && n <= 32767 ? int16_t(n) : 0;
        }
        return kKeyChatCommand;
    }
    if (strcasecmp(name, "ChatEmbed") == 0) return kKeyChatEmbed;
    if (strcasecmp(name, "MGXChatCommand") == 0) return kKeyMGXChatCommand;
    if (strcasecmp(name, "Quit") == 0) return kKeyQuit;
    if (strcasecmp(name, "WINDOW") == 0) return kKeyWindow;
    if (BeginsWith(name, "SORTGROUP")) {
        if (!name[9]) return kKeyNone;
        *fieldID = PaneOf(name + 10, kPaneUpper) == kPaneLower ? kPaneLower : kPaneUpper;
        return kKeySortGroup;
    }
    if (BeginsWith(name, "Layout")) {
        *fieldID = kPaneLower;
        if (name[6] && name[7]) *fieldID = PaneOf(name + 7, kPaneLower);
        return kKeyLayout;
    }
    if (strcasecmp(name, "ResetSorting") == 0) return kKeyResetSorting;
    for (const NamedKey& k : kSpecKeys) {
        const size_t n = strlen(k.name);
        if (strncasecmp(name, k.name, n) != 0) continue;
        if (!name[n]) return kKeyNone;
        ParseFieldSpec(s, name + n + 1, fieldID, index, format);
        return k.kind;
    }
    if (BeginsWith(name, "ListInfo")) {
        if (!name[8] || !name[9]) return kKeyNone;
        ParseListInfoSpec(s, name + 9, fieldID, index, format);
        return kKeyListInfo;
    }
    if (strcasecmp(name, "Close") == 0) return kKeyClose;
    if (strcasecmp(name, "ResponseType") == 0) return kKeyResponseType;
    if (strcasecmp(name, "OrigURL") == 0) return kKeyOrigURL;
    if (BeginsWith(name, "MessageBox")) {
        *index = strlen(name) < 12 ? -1 : formtext::DecimalValue(name + 11);
        return kKeyMessageBox;
    }
    if (uint32_t k = FindNamed(kHCKeys, name)) return k;
    const bool valid = ParseFieldSpec(s, name, fieldID, index, format);
    if (*fieldID == 0) return kKeyNone;
    if (valid && *format == 0 && core.CurrentFormID() == 8000) {
        *format = *fieldID == 1202 ? kFmtString : *fieldID == 1211 ? kFmtLong : kFmtCheckbox;
    }
    return kKeyFormField;
}

}  // namespace

uint32_t ClassifyFormKey(CICHTTP& s, const char* name, int16_t* fieldID, int32_t* index, int32_t* format) {
    *fieldID = 0;
    *index = 0;
    *format = 0;
    if (!name || !*name) return kKeyNone;
    FormCore& core = *FormStateOf(s).core;
    const uint32_t kind = Classify(s, core, name, fieldID, index, format);
    if (s.logLevel >= 8) {
        HTTPLog(8, "Parsed data field \"%s\", resolved to field type %u, ID=%d, Index=%d, Format=%d",
                LogEscapeText(name, 200).c_str(), kind, int(*fieldID), int(*index), int(*format));
    }
    return kind;
}
