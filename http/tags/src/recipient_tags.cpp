// RECIPIENT, RECIPIENT-COUNT and RECIPIENT-URL over the recipient rows of the open message, and
// CountRecipients, the count they share.
#include "http/tags/tag_recipient.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"
#include "http/tags/tag_run.h"
#include "http/tags/user_classes.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_task.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

constexpr int16_t kBccField = 14;

// A whole decimal number of at most 9 digits; -1 for any other text.
int32_t IndexNumber(const char* text) {
    if (!text || !*text) return -1;
    int32_t n = 0;
    for (const char* p = text; *p; p++) {
        if (!isdigit(static_cast<unsigned char>(*p)) || p - text >= 9) return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// The recipient store of the list object, read anew at every row: the task may have yielded.
CRecordDataStore* Store(CICHTTP& s) { return s.GetObjectAttachmentList(-1); }

// The field and the index of RECIPIENT and RECIPIENT-URL: "field.index" or "field index".
void ReadFieldIndex(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, int16_t* field, int32_t* index) {
    const char* first = GetTagArg(s, r, cursor, nullptr);
    *field = first ? AddressFieldID(first) : 0;
    *index = -1;
    if (first && strchr(first, '.')) *index = IndexNumber(strchr(first, '.') + 1);
    else if (first) *index = IndexNumber(GetTagArg(s, r, cursor, nullptr));
}

// The first recipient of field at index; null when none. The task may yield after each row
// passed over.
MLItem* FindRecipient(CICHTTP& s, int16_t field, int32_t index) {
    for (int32_t row = 0;; row++) {
        CRecordDataStore* store = Store(s);
        if (!store || row >= store->RowCount()) return nullptr;
        MLItem* item = store->GetItem(row);
        if (item && item->ObjType == field && item->Index == index) return item;
        ZPTaskLimitIO(1000);
    }
}

// The field and index are valid, else the failure is logged under tag.
bool ValidFieldIndex(int16_t field, int32_t index, const char* tag) {
    if (field == 0) {
        ModuleLog(kLogHTTPScript, 1, "%s unspecified/invalid type", tag);
        return false;
    }
    if (index == -1) {
        ModuleLog(kLogHTTPScript, 1, "X-MG-RECIPIENT-NAME: unspecified/invalid index");
        return false;
    }
    return true;
}

}  // namespace

uint32_t CountRecipients(CICHTTP& s, int16_t field, int32_t* maxIndex) {
    int32_t largest = -1;
    uint32_t count = 0;
    CRecordDataStore* store = Store(s);
    if (store && field == 0) {
        count = uint32_t(store->RowCount());
    } else if (store) {
        const bool loggedIn = s.isUserLogin != 0;
        for (int32_t row = 0; (store = Store(s)) != nullptr && row < store->RowCount(); row++) {
            const MLItem* item = store->GetItem(row);
            if (item && item->ObjType == field && (field != kBccField || loggedIn)) {
                count++;
                if (item->Index > largest) largest = item->Index;
            }
            ZPTaskLimitIO(1000);
        }
    }
    if (maxIndex) *maxIndex = largest;
    return count;
}

const char* RunRecipientTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    int16_t field = 0;
    int32_t index = -1;
    ReadFieldIndex(s, r, cursor, &field, &index);
    const char* c = GetTagArg(s, r, cursor, nullptr);
    if (!c) {
        ModuleLog(kLogHTTPScript, 1, "X-MG-RECIPIENT missing required component argument");
        return "";
    }
    const std::string component = c;
    if (!ValidFieldIndex(field, index, "X-MG-RECIPIENT")) return "";
    if (Is(component.c_str(), "SERVERINDEX")) return Printed(s, "%d", int(s.GetRecipientServerIndex(field, index)));
    MLItem* item = FindRecipient(s, field, index);
    if (Begins(component.c_str(), "DATA[")) {
        if (!item) return "";
        const char* spec = component.c_str() + 5;
        int32_t kind = 0;
        int number = 0;
        if (sscanf(spec, "%d]", &number) == 1) {
            kind = number;
        } else if (!LookupItemDataKind(spec, &kind)) {
            ModuleLog(kLogHTTPScript, 3, "X-MG-RECIPIENT:  Invalid/Unknown Data specifier %s", LogEscapeText(spec).c_str());
            return "";
        }
        const char* f = GetTagArg(s, r, cursor, nullptr);
        const std::string format = f ? f : "";
        return GetMLItemData(s, item, kind, f ? format.c_str() : nullptr);
    }
    if (Is(component.c_str(), "EXISTS")) return item ? "1" : "0";
    return "";
}

const char* RunRecipientCountTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* w = GetTagWord(s, r, cursor);
    const std::string word = w ? w : "";
    const int16_t field = w ? AddressFieldID(w) : 0;
    int32_t userClass = -1;
    bool others = false;
    std::string option;
    if (field == 0 && w) {
        const int32_t k = UserClassByName(word.c_str());
        if (k >= 1 && k <= 23) userClass = k;
        else others = Is(word.c_str(), "OTHERS");
        if (userClass > 0 || others) {
            const char* o = GetTagArg(s, r, cursor, nullptr);
            option = o ? o : "";
        } else {
            option = word;
        }
    } else if (field != 0) {
        const char* o = GetTagArg(s, r, cursor, nullptr);
        option = o ? o : "";
    }
    uint32_t count = 0;
    int32_t maxIndex = -1;
    if (userClass > 0 || others) {
        const uint32_t reader = s.isUserLogin ? uint32_t(s.GetUserCID()) : 0;
        for (int32_t row = 0;; row++) {
            CRecordDataStore* store = Store(s);
            if (!store || row >= store->RowCount()) break;
            if (const MLItem* item = store->GetItem(row)) {
                if (userClass > 0) count += (item->userClass & 0xFF) == userClass ? 1 : 0;
                else count += item->UID != 0 && item->UID != reader ? 1 : 0;
            }
            ZPTaskLimitIO(1000);
        }
    } else {
        count = CountRecipients(s, field, &maxIndex);
    }
    ModuleLog(kLogHTTPScript, 4, "X-MG-RECIPIENT-COUNT:  type=%d, count=%u, maxIndex=%d", int(field), count,
              int(maxIndex));
    if (Is(option.c_str(), "MAXINDEX") && field != 0) return Printed(s, "%u", uint32_t(maxIndex));
    return Printed(s, "%u", count);
}

const char* RunRecipientURLTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    int16_t field = 0;
    int32_t index = -1;
    ReadFieldIndex(s, r, cursor, &field, &index);
    const bool address = Is(GetTagArg(s, r, cursor, nullptr), "ADDRESS");
    if (!ValidFieldIndex(field, index, "X-MG-RECIPIENT")) return "";
    const MLItem* item = FindRecipient(s, field, index);
    if (!item) return "";
    if (address && IsCIDUserClass(item->userClass & 0xFF) && item->UID != 0)
        return Printed(s, "CID%u", unsigned(item->UID));
    const std::string name = MLItemNameText(item).substr(0, 4095);
    char* out = TagResult(s);
    PercentEncodeN(name.data(), name.size(), out, kTagResultSize, kPercentEncodePathSet, kCPUTF8);
    return out;
}
