// The decoder's intake of a message passed by another server of the product (XMGP): the sending
// server's MGP messages, re-addressed to this decoder's message or to its attachment in progress.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "data/item_header.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "mime/imrfcd.h"
#include "mime/inet_msg.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"

namespace {

// The object-data kinds that make up a message and go on to the core server: body text,
// attachment records, the subject, form data, ids, styled text, file headers, list records,
// the alternate body. Recipients, the item record and the ends of data are the decoder's own;
// any other kind (another object's data, a bookkeeping block) is not a message's.
bool ForwardedKind(uint16_t kind) {
    switch (kind) {
        case 6: case 7: case 9: case 20: case 27: case 32: case 42: case 43: case 44: case 70:
            return true;
        default:
            return false;
    }
}

}  // namespace

void CIMRFCd::AcceptPacket(int cls, const uint8_t* record, size_t size) {
    if (!record) return;
    // A record shorter than a receive record reads as zeros past its end.
    uint8_t rec[kMGPRecvRecord] = {};
    std::memcpy(rec, record, std::min(size, sizeof rec));
    const uint16_t kind = ZPLoad16(rec + 2);
    const bool attOpen = attObjID != -1;
    Log(6, "Packet: r=%d, type=%d, obj=%c%d", cls, int(kind), InAttachment ? '@' : 'm', InAttachment ? int(attObjID) : 0);
    if (cls == 7 || cls == 63) {
        const size_t at = cls == 7 ? 0 : 8;
        MsgInfo.XMGPClass7 = rec[2 + at];
        if (const uint16_t form = ZPLoad16(rec + 10 + at)) MsgInfo.FormID = int16_t(form);
        const uint16_t charset = ZPLoad16(rec + 34 + at);
        if (charset != MsgInfo.CharSet) {
            MsgInfo.CharSet = charset;
            MarkChanged();
        }
        return;
    }
    if (cls != 8) return;
    switch (kind) {
        case 3: {
            if (attOpen) return;
            // The sending server's date is in its core server's zone.
            const uint32_t sent = ZPLoad32(rec + 8);
            const uint32_t zone = GetInetMsgServerZone();
            ZPSeconds utc = zone ? ZPConvertTime(ZPSeconds(sent), ZPTZId(zone), kZPTZUTC) : ZPSeconds(sent);
            if (utc >= 0 && utc <= ZPSeconds(UINT32_MAX)) MsgInfo.Date = uint32_t(utc);
            tMGPItemHeader h{};
            const uint8_t* end = rec + sizeof rec;
            const uint8_t* tail = UnpackItemHeader(&h, rec + 16, end);
            if (tail && tail + 6 <= end) {
                MsgInfo.MessageNumber = ZPGetBE32(tail);
                MsgInfo.Flags = uint16_t(tail[4] | tail[5] << 8);
            }
            MarkChanged();
            return;
        }
        case 4: case 5: case 14: {
            // The recipients are those of the SMTP envelope.
            if (MailDecodingLogging >= 5) {
                const uint8_t* pos = rec + 10;
                const uint8_t* end = rec + sizeof rec;
                for (int n = ZPLoad16(rec + 8) & 0x7FFF; n > 0 && pos && pos < end; n--) {
                    tMGPItemHeader h{};
                    pos = UnpackItemHeader(&h, pos, end);
                    if (!pos) break;
                    Log(5, "Name \"%s\" (%d) (uc: %d; r: %d; e: %d, a: %d)",
                        LogEscapeText(std::string_view(reinterpret_cast<const char*>(h.name + 1), h.name[0])).c_str(),
                        int(kind), int(h.flags & 0xFF), (h.flags >> 13) & 1, (h.flags >> 14) & 1, (h.flags >> 15) & 1);
                }
            }
            return;
        }
        case 12: case 13:
            if (!attOpen) {
                Log(1, "XMGP: fork data while no attachment is open, dropped");
                return;
            }
            ZPStore16(rec, uint16_t(attObjID));
            ZPStore16(rec + 6, uint16_t(attReqID));
            (void)SendRecord(rec, 0, false);
            return;
        case 24:
            if (InAttachment) {
                // The attachment is over: the core server is told as for one of a text message.
                EndAttachment();
                InAttachment = 0;
                attObjID = -1;
                attReqID = 0;
            } else {
                EndOfMessage();
            }
            return;
        case 27:
            MsgInfo.IconID = int16_t(ZPLoad16(rec + 20));
            MsgInfo.SenderTZ = int32_t(ZPLoad32(rec + 10));
            MsgInfo.ThreadNumber = ZPLoad32(rec + 82);
            MsgInfo.ThreadSite = ZPLoad32(rec + 86);
            MsgInfo.SiteID = ZPLoad32(rec + 90);
            break;
        default:
            if (!ForwardedKind(kind)) {
                Log(1, "XMGP: object data of kind %d is not a message's, dropped", int(kind));
                return;
            }
            break;
    }
    ZPStore16(rec, uint16_t(attOpen ? attObjID : ObjID));
    ZPStore16(rec + 6, uint16_t(attOpen ? attReqID : ReqID));
    if (kind == 7 && !attOpen) {
        // An attachment begins: its data follows once the core server has named its object.
        WaitingForDownload = true;
        if (SendRecord(rec, 0, false) != 0 || AwaitDownloadRequest() != 0) {
            WaitingForDownload = false;
            Fatal = 1;
        }
        return;
    }
    (void)SendRecord(rec, 0, false);
}
