// The user's signature at the end of the body of the item being edited.
#include <string>

#include "charset/charset.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"

ZPErr AppendSignature(CICHTTP& s) {
    FormCore& core = *FormStateOf(s).core;
    if (!core.ObjectItem()) return 1015;
    std::string signature;
    if (!core.PrefsText(1109, &signature) || signature.empty()) return 0;
    const uint16_t prefsCodePage = s.CoreUserPrefsCharset();
    uint16_t objectCodePage = 0, incoming = 0;
    ChooseFormCodePages(core.ServerCodePage(), core.ObjectHeader(), &incoming, &objectCodePage);
    if (prefsCodePage && prefsCodePage != objectCodePage) {
        char converted[4096];
        CharsetConvertString(signature.c_str(), prefsCodePage, converted, sizeof converted, objectCodePage,
                             kLineEndCR);
        signature = converted;
    }
    uint64_t at = core.BodySize();
    if (ZPErr r = core.AddBodyText("\r", 1, at)) return r;
    return core.AddBodyText(signature.data(), signature.size(), at + 1);
}
