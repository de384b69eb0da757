// Arbitrary bytes into the field-data reader and into an object proxy's object-data handler: the
// first byte picks the target; for objects it also picks the object type and the announced
// sizes, and the rest is cut into object-data records delivered one after the other.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "inetcli/field_data.h"
#include "inetcli/inet_object.h"

namespace {

void ReadBlock(const uint8_t* data, size_t size) {
    ZPHandle h = 0;
    if (ZPPtrToHandle(data, &h, size) != 0) return;
    FieldDataBlock block;
    FieldDataBlockInit(&block);
    FieldDataBlockAttach(&block, &h);
    int16_t id, type;
    int32_t index;
    uint32_t length;
    volatile uint8_t sink = 0;
    while (const uint8_t* v = ReadFieldDataRecord(&block, &id, &index, &type, &length)) {
        // Every byte the reader hands out lies inside the block.
        if (length) sink = sink + v[0] + v[length - 1];
    }
    FieldDataBlockDispose(&block);
}

constexpr uint16_t kTypes[] = {2, 4, 6, 7, 9, 13, 14, 11, 19, 22};

void FeedObject(const uint8_t* data, size_t size) {
    if (size < 4) return;
    StreamThreshold = 65536;
    auto* o = new CInetObject(nullptr, 2, nullptr);
    o->AddRef();
    o->ObjID = 5;
    o->fObjType = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    o->fOwnItem.ObjType = static_cast<uint8_t>(o->fObjType);
    o->ItemInfo.bodySize = uint32_t(data[1]) << (data[2] % 32);
    o->State.state = data[3] & 1 ? kObjFilling : kObjReady;
    o->GetSchema();
    data += 4;
    size -= 4;
    uint8_t record[kMGPRecvRecord];
    while (size > 0) {
        // Each record: two bytes of length, then up to a message body.
        size_t n = size >= 2 ? (size_t(data[0]) << 8 | data[1]) % (kMGPMaxBody + 1) : 0;
        data += size >= 2 ? 2 : size;
        size -= size >= 2 ? 2 : size;
        if (n > size) n = size;
        memset(record, 0, sizeof record);
        memcpy(record, data, n);
        o->HandleObjData(record);
        data += n;
        size -= n;
    }
    o->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) ReadBlock(data + 1, size - 1);
    else FeedObject(data + 1, size - 1);
    return 0;
}
