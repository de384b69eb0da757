// Listings: the list information of an entry, the sort and grouping of a pane and its columns.
#include <cstdio>
#include <cstring>
#include <vector>

#include "apply_parts.h"
#include "data/ml_item.h"
#include "form_text.h"
#include "http/forms/form_keys.h"
#include "http/http_session.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"

using formtext::DecimalValue;

namespace {

void ChangeItem(ApplyContext& c, MLItem* item) {
    switch (c.format) {
        case kListInfoStatus: MLItem::SetStatus(item, uint16_t(DecimalValue(c.value))); break;
        case kListInfoLocation: {
            // "a-b": the item's location words (big-endian, at bytes 8 and 10 of its list header)
            // take b and a, in that order.
            int32_t n[2];
            if (formtext::ReadNumberList(c.value, '-', n, 2)) {
                ZPPutBE16(item->typeBlock + 8, uint16_t(n[1]));
                ZPPutBE16(item->typeBlock + 10, uint16_t(n[0]));
            }
            break;
        }
        case kListInfoIconID: {
            // Both members that carry the icon: the item's own and the one of its list header.
            const uint16_t icon = uint16_t(DecimalValue(c.value));
            item->icon = icon;
            std::memcpy(item->typeBlock + 12, &icon, 2);
            break;
        }
        case kListInfoName:
        case kListInfoSubject: {
            const char* text = ObjectText(c);
            MLItem::SetFieldData(item, c.format == kListInfoName ? 8010 : 9, 0, text, strlen(text));
            break;
        }
        default:
            // Unknown kinds change nothing on the item.
            break;
    }
}

}  // namespace

int ApplyListInfo(ApplyContext& c) {
    const int16_t noted = c.core.CurrentObjID();
    if (noted == -1 || c.fieldID == -1) return 1;
    const bool switched = c.fieldID != noted;
    if (switched && c.core.SetOpenObject(c.fieldID)) return 1;
    if (MLItem* item = c.core.ListItemAt(c.index)) {
        ChangeItem(c, item);
        if (c.s.logLevel >= 6) {
            HTTPLog(6, "ProcessFormData: SetListInfo(ObjID=%d, Index=%d, Type=%d)", c.fieldID, int(c.index),
                    int(c.format));
        }
        c.core.SendListInfo(int16_t(c.index));
    }
    if (switched) c.core.SetOpenObject(noted);
    return 1;
}

int ApplySortGroup(ApplyContext& c) {
    int32_t numbers[2];
    if (!formtext::ReadNumberList(c.value, '_', numbers, 2)) return 1;
    const int32_t sort = numbers[0], group = numbers[1];
    MLItem* item = c.core.ObjectItem();
    if (!item) return 1;
    const uint8_t kind[2] = {item->ObjType, item->SubType};
    c.core.SetListSortAndGroup(sort, group, kind, c.fieldID);
    return 1;
}

int ApplyLayout(ApplyContext& c) {
    MLItem* item = c.core.ObjectItem();
    if (!item || !*c.value) return 1;
    std::vector<std::string> items;
    for (const char* p = c.value; *p;) {
        const size_t n = strcspn(p, ",");
        if (n) items.emplace_back(p, n < 255 ? n : 255);
        p += n;
        if (*p) p++;
    }
    if (items.empty()) return 1;
    const int32_t count = DecimalValue(items[0].c_str());
    std::vector<uint8_t> layout(2);
    uint16_t kept = 0;
    // Columns the value does not give whole are dropped (the count names more than it holds).
    for (int32_t i = 0; i < count; i++) {
        const size_t at = 1 + size_t(i) * 2;
        if (at + 1 >= items.size()) break;
        const int32_t a = DecimalValue(items[at].c_str());
        const int32_t b = DecimalValue(items[at + 1].c_str());
        if (a == -1 || (b & 0xFFFF) == 0) continue;
        uint8_t pair[4];
        ZPPutBE16(pair, uint16_t(a));
        ZPPutBE16(pair + 2, uint16_t(b));
        layout.insert(layout.end(), pair, pair + 4);
        kept++;
    }
    ZPPutBE16(layout.data(), kept);
    const int16_t pane = c.fieldID;
    int32_t sort = -1, group = -1;
    if (!c.core.CurrentFormNumber(int16_t(pane + 65), &sort)) sort = -1;
    if (!c.core.CurrentFormNumber(int16_t(pane + 75), &group)) group = -1;
    const int32_t oldSort = sort, oldGroup = group;
    const uint8_t kind[2] = {item->ObjType, item->SubType};
    if (c.core.CheckLayout(&layout, &sort, &group, kind)) return 1;
    const int16_t objID = c.core.CurrentObjID();
    c.core.SetFormField(objID, pane, 0, 122, layout.data(), layout.size(), false);
    if (group != oldGroup) c.core.SetFormField(objID, int16_t(pane + 75), 0, 14, &group, 4, false);
    if (sort != oldSort) c.core.SetFormField(objID, int16_t(pane + 65), 0, 14, &sort, 4, false);
    return 1;
}
