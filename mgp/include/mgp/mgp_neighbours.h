// Stand-ins for neighbouring subsystems (network services, container data) that the MGP stack calls.
// Kept small and separate: the real subsystems replace these declarations and mgp/src/neighbours/.
#pragma once

#include <cstdint>
#include <vector>

#include "mgp/mgp_prims.h"

// Conversion hooks for every text that leaves or arrives in an MGP message (length-prefixed string);
// both leave the text unchanged.
void MGPTextHookOut(uint8_t* pstring);
void MGPTextHookIn(uint8_t* pstring);

// Sets 16 bytes to 0 (temporary key copies).
void ClearKey16(void* p);

// One item of a container listing: the fixed part and its field data (records of field id, kind,
// big-endian length and value).
struct MLItem {
    int32_t Index = 0;
    int16_t ObjID = -1;       // the container
    int16_t OpenObjID = 0;    // the object itself when it is open
    uint16_t FormID = 0;
    uint16_t userClass = 0;
    uint32_t status = 0;
    uint32_t UID = 0;
    uint8_t ObjType = 0;
    uint8_t SubType = 0;
    uint16_t flags = 0;
    int16_t sizeLimit = 0;
    uint16_t codePage = 10000;
    uint16_t icon = 0;
    bool complete = false;
    uint8_t name[256] = {0};  // field 8010, length-prefixed
    std::vector<uint8_t> fieldData;

    static void Init(MLItem* item);
    static void Clear(MLItem* item);
    // Sets the item from a named item header; 1 on success, 0 when the field data cannot be sized.
    static int InitFromObjInfo(MLItem* item, const tMGPItemHeader* header, int16_t container, int32_t index,
                               uint8_t kind, const uint8_t* itemData, uint16_t codePage, bool complete);
};
