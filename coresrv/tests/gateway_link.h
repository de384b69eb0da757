// The gateway's side of the link as its SMTP service and decoder use it, played with the
// gateway's own client stack: announcing incoming messages, writing them as object data, taking
// the server's download requests, confirmations and closes. Used by the tests and the bench.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/item_header.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "tests/stack_util.h"

namespace gwlink {

inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline std::string BE16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
// A text field record as the gateway writes form data: {id, length, kind 0, count, text}.
inline std::string TextRecord(uint16_t id, const std::string& text) {
    return BE16(id) + BE16(uint16_t(text.size() + 3)) + BE16(0) + char(std::min<size_t>(text.size(), 255)) + text;
}
inline std::string ShortRecord(uint16_t id, uint16_t v) { return BE16(id) + BE16(4) + BE16(7) + BE16(v); }

// The gateway's side of the link: answers the server's opens of its desktop, mailbox and monitor,
// its download requests (numbering the attachments from 20000, as the gateway does), the
// confirmations and the closes of messages.
struct Gateway : StackConn {
    int16_t nextDownload = 20000;
    struct Download {
        int16_t parent;
        uint16_t request;
        int16_t given;
    };
    std::vector<Download> downloads;
    std::vector<int16_t> confirmed, closed;
    std::vector<uint16_t> closeCodes;
    // A send the link refused is kept with the connection's errors.
    void Sent(ZPErr e) {
        if (e) errors.push_back(e);
    }
    void Answer(int cls, uint16_t code, int16_t id) {
        uint8_t reply[kMGPRecvRecord] = {0};
        Put16(reply, code);
        Put16(reply + 2, uint16_t(id));
        SendVia(fSession, cls, reply, true);
    }
    void HandleServerRequest(int cls, uint8_t* record) override {
        int16_t a, b;
        std::memcpy(&a, record, 2);
        std::memcpy(&b, record + 2, 2);
        uint8_t reply[kMGPRecvRecord] = {0};
        if (cls == 22) {
            uint16_t request;
            std::memcpy(&request, record + 4, 2);
            int16_t id = nextDownload++;
            downloads.push_back({a, request, id});
            Put16(reply + 2, uint16_t(id));
            Put16(reply + 4, request);
            SendVia(fSession, 22, reply, true);
            return;
        }
        if (cls == 11) {
            confirmed.push_back(a);
            Answer(11, 0, a);
            return;
        }
        if (cls == 12) {
            closed.push_back(a);
            closeCodes.push_back(uint16_t(b));
            Answer(12, 0, a);
            return;
        }
        if (cls == 48) {
            sanity++;
            return;
        }
        if (cls == 53) {
            controls.emplace_back(record, record + 688);
            return;
        }
        if (cls == 4) {
            // A login by user {name at 0, program version at 32}: a session of the gateway's own,
            // client kind 13, version 10500, the gateway's user id and account name.
            userLogins.push_back({std::string(reinterpret_cast<const char*>(record + 1), record[0]),
                                  uint16_t(record[32] | record[33] << 8)});
            int16_t session = nextObjId++;
            Put16(reply + 2, uint16_t(session));
            Put16(reply + 4, 13);
            Put32(reply + 6, 10500);
            Put32(reply + 10, userId);
            reply[46] = uint8_t(account.size());
            std::memcpy(reply + 47, account.data(), account.size());
            Sent(SendVia(fSession, 4, reply, true));
            return;
        }
        if (cls == 5) {
            logouts++;
            Sent(SendVia(fSession, 5, reply, true));
            return;
        }
        if (cls != 7 && cls != 63) return;
        uint8_t type = 0xFF;
        int16_t id = 0;
        if (cls == 63 && a == 10) type = 0, id = 10;
        else if (cls == 63 && a == 1 && b == 1) type = 24, id = 27;
        else if (cls == 7 && a == -4) type = 36, id = nextObjId++;
        const int shift = cls == 63 ? 8 : 0;
        if (type == 0xFF) {
            Put16(reply, 1005);  // nothing of the gateway's by that name
        } else {
            reply[2 + shift] = type;
            std::memcpy(reply + 4 + shift, &id, 2);
        }
        SendVia(fSession, cls, reply, true);
    }
    void HandleWarnLogoff(uint8_t* record) override { warnings.push_back(record[2]); }

    // The server's own requests: logins by user (class 4), logouts (5), sanity (48), control
    // operations (53, kept whole), logoff warnings (38, their kind byte).
    struct UserLogin {
        std::string user;
        uint16_t version;
    };
    std::vector<UserLogin> userLogins;
    std::vector<std::vector<uint8_t>> controls;
    std::vector<int> warnings;
    int sanity = 0, logouts = 0;
    int16_t nextObjId = 28;  // after the desktop (10) and the mailbox (27)
    uint32_t userId = 9000;
    std::string account = "zaruvevu";

    // The records of an incoming message, as the gateway's SMTP side and its decoder send them.
    int16_t nextTransient = 10;
    uint16_t requests = 0;
    int16_t Announce() {
        int16_t tid = nextTransient++;
        uint8_t rec[kMGPRecvRecord] = {0};
        Put16(rec + 2, ++requests);
        rec[10] = 4;
        Put16(rec + 12, uint16_t(tid));
        Sent(SendVia(fSession, 63, rec, false));
        return tid;
    }
    void Head(uint8_t* rec, int16_t obj, uint16_t req, uint16_t kind, int16_t index = -1) {
        std::memset(rec, 0, kMGPRecvRecord);
        Put16(rec, uint16_t(obj));
        Put16(rec + 2, kind);
        Put16(rec + 4, uint16_t(index));
        Put16(rec + 6, req);
    }
    // A packed name: kind 3 (the sender, at 16, with the date at 8) or a recipient (4, 5, 14, 34).
    void Name(int16_t obj, uint16_t req, uint16_t kind, uint16_t flags, const std::string& name, uint32_t date = 0) {
        uint8_t rec[kMGPRecvRecord];
        Head(rec, obj, req, kind, 0);
        tMGPItemHeader h{};
        h.flags = flags;
        uint8_t pname[256];
        pname[0] = uint8_t(name.size());
        std::memcpy(pname + 1, name.data(), name.size());
        int length;
        if (kind == 3) {
            Put32(rec + 8, date);
            uint8_t* end = PackItemHeader(&h, pname, nullptr, rec + 16);
            length = int(end - (rec + 16)) + 48;
        } else {
            Put16(rec + 8, 1);
            uint8_t* end = PackItemHeader(&h, pname, nullptr, rec + 10);
            length = int(end - rec);
        }
        Sent(SendIndexedVia(fSession, 8, rec, length, false));
    }
    void Subject(int16_t obj, uint16_t req, const std::string& s) {
        uint8_t rec[kMGPRecvRecord];
        Head(rec, obj, req, 9);
        rec[8] = uint8_t(s.size());
        std::memcpy(rec + 9, s.data(), s.size());
        Sent(SendVia(fSession, 8, rec, false));
    }
    // A data stream in pieces of at most 1046 bytes, the last one marked (an empty one when the
    // data ends on a piece's end, as the decoder's end of body does).
    void Stream(int16_t obj, uint16_t req, uint16_t kind, const std::string& data, bool last = true) {
        size_t pos = 0;
        do {
            size_t n = std::min<size_t>(data.size() - pos, 1046);
            uint8_t rec[kMGPRecvRecord];
            Head(rec, obj, req, kind);
            bool mark = last && pos + n == data.size();
            Put16(rec + 8, uint16_t(n | (mark ? 0x8000 : 0)));
            std::memcpy(rec + 10, data.data() + pos, n);
            Sent(SendVia(fSession, 8, rec, false));
            pos += n;
        } while (pos < data.size());
    }
    void Simple(int16_t obj, uint16_t req, uint16_t kind, const std::function<void(uint8_t*)>& fill = nullptr) {
        uint8_t rec[kMGPRecvRecord];
        Head(rec, obj, req, kind);
        if (fill) fill(rec);
        Sent(SendVia(fSession, 8, rec, false));
    }
    // Begins an attachment (kind 7) and waits for the server's download request: the ObjID and
    // request id its data goes to.
    bool Attach(int16_t obj, uint16_t req, uint8_t type, const std::string& name, uint32_t dataSize,
                uint32_t resourceSize, uint16_t value, Download* out) {
        size_t before = downloads.size();
        BeginAttachment(obj, req, type, name, dataSize, resourceSize, value);
        if (!PollUntil([&] { return downloads.size() > before; })) return false;
        *out = downloads.back();
        return out->parent == obj;
    }
    // The attachment's first record alone (kind 7), without waiting for the download request.
    void BeginAttachment(int16_t obj, uint16_t req, uint8_t type, const std::string& name, uint32_t dataSize,
                         uint32_t resourceSize, uint16_t value) {
        Simple(obj, req, 7, [&](uint8_t* rec) {
            Put16(rec + 4, 0);
            rec[8] = type;
            Put16(rec + 20, value);
            rec[24] = uint8_t(name.size());
            std::memcpy(rec + 25, name.data(), name.size());
            // The file information: the fork sizes, little-endian at 34 and 42.
            uint8_t* info = rec + 88;
            for (int i = 0; i < 4; i++) info[34 + i] = uint8_t(dataSize >> (8 * i));
            for (int i = 0; i < 4; i++) info[42 + i] = uint8_t(resourceSize >> (8 * i));
        });
    }
    void EndAttachment(int16_t obj, uint16_t req) {
        Simple(obj, req, 7, [](uint8_t* rec) { Put16(rec + 14, 0x10); });
    }
    void End(int16_t obj, uint16_t req = 0) {
        uint8_t rec[kMGPRecvRecord];
        Head(rec, obj, req, 24);
        Sent(SendIndexedVia(fSession, 8, rec, 8, false));
    }
};

}  // namespace gwlink
