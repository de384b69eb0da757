// Which listing items an IMAP4 client sees as messages, and under which id.
#include "imap4/imap_protocol.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"

bool IMAP4IsVisibleMessage(const MLItem* item, bool inboxSelected, bool showHidden, uint32_t* outId) {
    if (!item) return false;
    const uint16_t f = item->flags;
    if (!showHidden && inboxSelected && (f & 0x0008)) return false;
    uint32_t id = MLItem::GetItemID(item);
    if (id == 0 && (f & (0x0008 | 0x0020))) id = MLItem::GetMessageID(item);
    if (id == 0 || !IsMessageType(item->ObjType) || IsStationery(item)) return false;
    if (f & (0x0002 | 0x0400)) return false;
    if (!showHidden && (f & 0x0020)) return false;
    if (outId) *outId = id;
    return true;
}
