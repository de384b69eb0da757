// Stand-ins for the network services' text hooks and the container layer's list item.
#include "neighbours.h"

#include <cstring>
#include <new>

void MGPTextHookOut(uint8_t*) {}
void MGPTextHookIn(uint8_t*) {}

void ClearKey16(void* p) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (int i = 0; i < 16; ++i) b[i] = 0;
}

void MLItem::Init(MLItem* item) { *item = MLItem(); }

void MLItem::Clear(MLItem* item) {
    item->fieldData.clear();
    item->fieldData.shrink_to_fit();
    Init(item);
}

int MLItem::InitFromObjInfo(MLItem* item, const tMGPItemHeader* h, int16_t container, int32_t index, uint8_t kind,
                            const uint8_t* itemData, uint16_t codePage, bool complete) {
    Clear(item);
    item->ObjID = container;
    item->Index = index;
    item->ObjType = kind;
    item->userClass = h->flags;
    item->status = h->value1;
    item->UID = h->value2;
    item->icon = uint16_t(9200 + (h->flags & 0xFF));
    item->codePage = codePage;
    std::memcpy(item->name, h->name, size_t(h->name[0]) + 1);
    if (itemData && h->dataLength) {
        try {
            item->fieldData.assign(itemData, itemData + h->dataLength);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    item->complete = complete;
    return 1;
}
