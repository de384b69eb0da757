// Listing statistics: what one item adds to the counters of its listing.
#include "data/ml_item.h"
#include "data/object_types.h"

uint16_t MLItemFlagWord(const MLItem* item) { return MLItem::GetStatus(item); }

void MLItemAddToStats(const MLItem* item, ListStats* s, bool counting, bool tasks) {
    uint16_t f = MLItemFlagWord(item);
    auto bit = [f](int n) { return (f >> n) & 1; };
    if (bit(0)) return;  // left out of the statistics
    bool task = tasks && MLItem::GetFieldLong(item, 1011) != 0;
    s->Considered++;
    if (task) s->TaskItems++;
    int32_t visibility = -1;
    if (item->SubType == kSubTypeMGXIMFolder) {
        uint16_t kind;
        visibility = MLItem::GetFieldByte2(item, 8133, &kind) ? MLItem::GetFieldLong(item, 8133) : 1;
    }
    if (bit(4) || visibility == 0) {
        s->Hidden++;
        if (counting) s->HiddenCounted++;
        return;
    }
    if (counting) {
        s->Counted++;
        uint8_t sub = item->SubType;
        auto containerPair = [&] {
            if (bit(2)) return;
            if (bit(12)) s->SharedContainers++;
            else s->PlainContainers++;
        };
        switch (item->ObjType) {
        case 1:
        case 24:
            s->Conferences++;
            if (sub == 21 || sub == 22 || sub == 23 || sub == 28) s->Calendars++;
            else if (sub == 33 && bit(12)) s->People++;
            else if (sub == 66) s->Communities++;
            else if (sub == 67) s->Subtype67++;
            else if (sub == 70) s->Workflows++;
            containerPair();
            break;
        case 2:
            s->Folders++;
            containerPair();
            break;
        case 5: s->Texts++; break;
        case 6:
            if (!bit(10)) s->Uploaded++;
            break;
        case 12:
            if (task) s->TaskForms++;
            else s->Messages++;
            break;
        case 3:
        case 4: s->Messages++; break;
        case 22: s->Documents++; break;
        case 37: s->Watches++; break;
        default: break;
        }
        if (bit(13)) s->WithAttachments++;
        if (bit(7)) s->UnreadCounted++;
        if (item->ObjType != 0 && (!bit(2) || visibility == 1)) s->Typed++;
        if (bit(14) && bit(3)) {
            if (bit(5)) s->Unsent++;
            else s->Sendable++;
        }
        if (!bit(3)) s->NotOutgoing++;
    }
    if (bit(7)) s->UnreadAll++;
}
