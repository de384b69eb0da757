// The named item header: the form in which the core server describes one item of a listing in
// object data. The core-protocol codec packs and unpacks it; MLItem::InitFromObjInfo reads it.
#pragma once

#include <cstdint>

constexpr uint16_t kMGPItemLongForm = 0x100;
constexpr int kMGPItemNameMax = 200;

struct tMGPItemHeader {
    uint16_t flags;       // bit 0x100: long form
    uint32_t value1;      // long form: carried in the record's byte order
    uint32_t value2;      // long form: big-endian on the wire
    uint16_t dataLength;  // long form: big-endian on the wire
    uint16_t value3;      // long form: carried in the record's byte order
    uint8_t name[1 + kMGPItemNameMax];  // length-prefixed, at most 200 characters
};
