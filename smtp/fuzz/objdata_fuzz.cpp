// Untrusted object data of an outbound message: arbitrary packets (sender, recipient, forward and
// bookkeeping records, fat records, the end of data) into a message object, collated batch after
// batch, and arbitrary bookkeeping blocks walked, looked up and changed. Nothing may be read or
// written past a packet or a block, and the collation must end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "mgp/mgp_conn.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;

void Collate(ZPTaskID) {
    const uint8_t* data = gData;
    size_t size = gSize;
    if (size < 2) return;
    CMGConnObject conn;
    auto* m = new CSMTPMsg(&conn, nullptr, 0);
    m->AddRef();
    static const uint16_t kForms[] = {0, 161, 145, 141};
    m->formID = kForms[data[0] & 3];
    m->isdVersion = (data[0] & 4) ? 1 : 2;
    m->deliverUnlisted = (data[0] & 8) ? 1 : 0;
    gSMTPClnSettings.useRelay = (data[0] & 16) != 0;
    static const int16_t kTypes[] = {3, 4, 5, 14, 34, 36, 44, 24, 7, 9, 20, 27, 4, 4, 36, 44};
    size_t pos = 1;
    while (pos + 5 <= size) {
        const uint8_t sel = data[pos];
        const int16_t index = int16_t(ZPGetBE16(data + pos + 1));
        size_t len = size_t(data[pos + 3]) << 8 | data[pos + 4];
        pos += 5;
        if (len > size - pos) len = size - pos;
        if (len > kPacketSize - 10) len = kPacketSize - 10;
        std::vector<uint8_t> record(kMGPRecvRecord, 0);
        ZPStore16(record.data(), 40);
        ZPStore16(record.data() + 2, uint16_t(kTypes[sel & 15]));
        ZPStore16(record.data() + 4, uint16_t(index));
        // The count word is the input's too: it may claim more than the packet holds.
        const uint16_t count = (sel & 0x20) ? uint16_t(len | ((sel & 0x10) ? 0 : 0x8000))
                                            : uint16_t(ZPGetBE16(data + pos - 2) ^ (sel << 8));
        ZPStore16(record.data() + 8, count);
        std::memcpy(record.data() + 10, data + pos, len);
        m->HandleObjData(record.data());
        pos += len;
    }
    for (int pass = 0; pass < 64; pass++) {
        m->StartNextBatch();
        m->ProcessQueue(csmCollatingRecipients);
        if (m->state != csmResolvingDomain) break;
        // Mark the batch as the delivery would: half delivered, half failed.
        for (size_t i = 0; i < m->recipients.Count(); i++) {
            const uint16_t crc = uint16_t(m->recipients[i].crc);
            if (i & 1) m->dIntServData.UpdateRecipientCount(crc, 3);
            else m->dIntServData.AddDeliveredRecipient(crc);
        }
    }
    m->closing = 1;
    m->Release();
    gSMTPClnSettings.useRelay = false;
}

void Block(const uint8_t* data, size_t size) {
    tISDBlock b;
    b.bytes.assign(data, data + size);
    (void)b.Walks();
    (void)b.GetISDVersion();
    (void)b.HasResumeSection();
    for (size_t i = 0; i + 2 <= size && i < 64; i += 2) {
        const uint16_t crc = ZPGetBE16(data + i);
        (void)b.Counter(crc, kISDFailed);
        (void)b.Counter(crc, kISDDelivered);
        switch (data[i] & 3) {
            case 0: b.AddFailedRecipient(crc); break;
            case 1: b.UpdateRecipientCount(crc, 2); break;
            case 2: b.DeleteFailedRecipient(crc); break;
            default: b.DeleteDeliveredRecipient(crc); break;
        }
    }
}

}  // namespace

// Input: one byte of modes, then packets of {type selector, index (2), length (2), bytes}; the
// same bytes are also read as a bookkeeping block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        gSMTPCln.packetPool = new CISMemoryChunk(64, kPacketSize);
        return true;
    }();
    (void)once;
    Block(data, size);
    gData = data;
    gSize = size;
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, Collate, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    return 0;
}
