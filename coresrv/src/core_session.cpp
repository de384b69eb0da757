#include "coresrv/core_session.h"
#include "zp/zp_hex.h"
#include "zp/zp_endian.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>

#include <set>
#include <unordered_set>

#include "mgp/mgp_prims.h"
#include "core_session_internal.h"

using namespace coresess;

namespace {

// The fewest body bytes a request of each handled class must bring: what its handler reads (the
// codec would zero-fill a shorter body, and a zero-filled request is not what the client sent).
int MinimumBody(int cls, uint16_t serverVersion) {
    switch (cls) {
        case 4: return 40;
        case 7: return 6;
        case 9: return 8;  // the shortest update, the unread state: one word after the head
        case 10: return 8;  // an upload chunk's head: an empty last chunk ends a fork
        case 12: return 4;
        case 25: return 8;
        case 63: return 15;
        case 66: return serverVersion > 12099 ? 36 : 28;
        case 68: return 4;
        case 11: return 6;
        case 13: return 50;
        case 15: case 16: case 17: return 24;
        case 18: return 2;
        case 21: case 27: return 6;
        case 24: return 6;
        case 26: return 4;
        case 58: return 4;
        case 30: return 11;
        case 64: return 44;
        case 61: return 5;   // a word, then the user's name as a counted string
        case 52: return 50;
        case 41: return 7;   // a user list: ObjID, type, filter, the key's count byte
        case 59: return 11;  // who is online or present: up to the key's count byte
        default: return 0;
    }
}

// What a request must pass before its class's handler runs.
enum : uint8_t {
    kGateLogin = 1,  // a logged-in connection ("not logged in" otherwise)
    kGateFault = 2,  // a scripted error fault answers it in place of its handler
};

}  // namespace

std::string CoreLogText(const std::string& text, size_t max) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    size_t n = std::min(text.size(), max);
    out.reserve(n + 8);
    for (size_t i = 0; i < n; i++) {
        uint8_t c = uint8_t(text[i]);
        if (c < 0x20 || c > 0x7E || c == '\\') {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    if (n < text.size()) out += "...";
    return out;
}

bool CoreFault::Parse(const std::string& text, CoreFault* out) {
    CoreFault f;
    int n = 0, code = 0;
    char kind[16] = {0};
    if (std::sscanf(text.c_str(), "%15[a-z]:%d:%d", kind, &n, &code) < 2 || n < 0) return false;
    std::string k = kind;
    if (k == "drop") f.kind = kDrop;
    else if (k == "stall") f.kind = kStall;
    else if (k == "reorder") f.kind = kReorder;
    else if (k == "error" && code > 0 && code < 65536) f.kind = kError;
    else return false;
    f.afterFrames = n;
    f.code = code;
    *out = f;
    return true;
}

CoreSession::CoreSession(CoreStore* store, const CoreConfig& config, const CoreRSAKey* key, int connectionNumber)
    : fStore(store), fConfig(config), fKey(key), fNumber(connectionNumber),
      fRandom(config.deterministic, 0x5EED5EED12345678ull + uint64_t(config.deterministic ? 0 : connectionNumber),
              config.randomSource) {
    if (config.firstObjId >= kFirstObjId && config.firstObjId <= 32000) fNextObjId = config.firstObjId;
}

CoreSession::~CoreSession() {
    // A connection that went without an end of its own takes its tickets along all the same.
    if (int n = fConfig.web ? fConfig.web->RevokeTickets(uint64_t(fNumber)) : 0)
        Log(std::to_string(n) + " unused login ticket(s) of the connection revoked");
    if (!fClientRandom.empty()) OPENSSL_cleanse(fClientRandom.data(), fClientRandom.size());
    if (fPending.active) DropPending("the connection ended");
    while (!fUploads.empty()) {
        const Upload& u = fUploads.begin()->second;
        Log("upload of fork " + std::to_string(u.fork) + " not stored (" + std::to_string(u.size) +
            " bytes received): the connection ended");
        DropUpload(u.objId);
    }
    DropDeliveryFlags();
    // Messages this connection was still writing are taken back whole.
    for (auto& [objId, w] : fWriting) {
        if (fStore->IsUnfinished(w.storeId) && fStore->DeleteObject(w.storeId))
            Log("unfinished message " + std::to_string(w.storeId) + " removed: the connection ended");
    }
    for (auto& [id, value] : fLoginFields) OPENSSL_cleanse(value.data(), value.size());
    OPENSSL_cleanse(fKernel.data(), fKernel.size());
}

bool CoreSession::HoldsOpen(int64_t storeId) const {
    for (const auto& [id, o] : fObjects)
        if (o.storeId == storeId && !o.hits) return true;
    return false;
}

void CoreSession::Log(const std::string& line) {
    if (fConfig.quiet) return;
    // Whatever reached the line, it stays one line.
    std::string s = "coresrv[" + std::to_string(fNumber) + "]: ";
    for (char ch : line) {
        uint8_t c = uint8_t(ch);
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        } else {
            s += ch;
        }
    }
    if (fConfig.log) fConfig.log(s);
    else std::fprintf(stderr, "%s\n", s.c_str());
}

bool CoreSession::End(const std::string& why) {
    if (fState != kClosed) {
        Log("connection ends: " + why);
        // A message that has not come to its end is not filed: nothing of it was stored.
        for (const auto& [tid, in] : fInbound)
            Log("message " + std::to_string(tid) + " dropped: the connection ended before its end of data");
        fInbound.clear();
        fInObjects.clear();
        fDeferred.clear();
        fDownloadsDue.clear();
        // The rooms of the connection's chats lose a member.
        while (!fChats.empty()) LeaveChat(fChats.begin()->first);
        // The login tickets it handed out end with the login.
        if (int n = fConfig.web ? fConfig.web->RevokeTickets(uint64_t(fNumber)) : 0)
            Log(std::to_string(n) + " unused login ticket(s) of the connection revoked");
    }
    fState = kClosed;
    if (fReason.empty()) fReason = why;
    return false;
}

CoreSession::FrameAction CoreSession::FrameReceived() {
    if (fState == kClosed) return FrameAction::kEnd;
    if (fStalled) return FrameAction::kIgnore;  // scripted stall: input is read and ignored
    fFramesIn++;
    const CoreFault& f = fConfig.fault;
    if (f.kind == CoreFault::kNone || fFramesIn <= f.afterFrames) return FrameAction::kDispatch;
    if (f.kind == CoreFault::kDrop) {
        End("scripted fault: drop after " + std::to_string(f.afterFrames) + " frames");
        return FrameAction::kEnd;
    }
    if (f.kind == CoreFault::kStall) {
        Log("scripted fault: stall after " + std::to_string(f.afterFrames) + " frames");
        fStalled = true;
        return FrameAction::kIgnore;
    }
    return FrameAction::kDispatch;
}

bool CoreSession::ReorderSends() const {
    return fConfig.fault.kind == CoreFault::kReorder && fFramesIn > fConfig.fault.afterFrames;
}

uint32_t CoreSession::HandshakeState() {
    uint32_t state = fRandom.Next32();
    if (fRandom.Failed()) End("no random bytes for the keystream state");
    return state;
}

void CoreSession::AttachMessageLink(SendFn send, KeysFn keys) {
    fSendFn = std::move(send);
    fKeysFn = std::move(keys);
}

void CoreSession::HandshakeAnswered(int packetSize) {
    if (fState != kHandshake) return;
    fPacketSize = packetSize > 0 ? std::min(packetSize, 1044) : 232;
    StartAfterHandshake();
}

struct CoreSession::ClassRoute {
    uint8_t gates = 0;
    bool (*handle)(CoreSession& s, int cls, const tMGPMsg& rec, int length) = nullptr;
};

bool CoreSession::Dispatch(int cls, bool replyForm, const tMGPMsg& rec, int length) {
    if (fState == kClosed) return false;
    if (fState == kHandshake) return End("message of class " + std::to_string(cls) + " before the handshake");
    // Answers of the client to the server's own requests (the gateway account's opens). A client
    // link that marks no replies sends them like requests: while answers are due, a class-7 or
    // class-63 message from the gateway is its answer.
    // Only opens (classes 7 and 63) are ever asked of a client: a reply of any other class, or one
    // before login, answers nothing and ends the connection at once rather than being dropped.
    if (fState == kLoggedIn && IsInboundAnswer(cls, rec, replyForm)) {
        if (fPending.active) CommitPending();
        return HandleInboundAnswer(cls, rec);
    }
    // The gateway's answers to the server's login by user and logout: while one is due, a class-4
    // or class-5 message of the gateway is that answer, marked as a reply or not.
    if (fState == kLoggedIn && fGateway && cls == 4 && fLoginsDue > 0) {
        if (fPending.active) CommitPending();
        return HandleGatewayLoginAnswer(rec, replyForm);
    }
    if (fState == kLoggedIn && fGateway && cls == 5 && fLogoutDue)
        return End("logged off by the server: the gateway answered its logout");
    if (replyForm && (fState != kLoggedIn || (cls != 7 && cls != 63)))
        return End("reply of class " + std::to_string(cls) + " from the client, which answers no request");
    if (fState == kLoggedIn && (replyForm || LooksLikeAnswer(cls, rec))) {
        if (fPending.active) CommitPending();
        return HandleGatewayReply(cls, rec, replyForm);
    }
    if (cls < kMGPClassCount && length < MinimumBody(cls, fConfig.serverVersion))
        return End("request of class " + std::to_string(cls) + " with a short body (" + std::to_string(length) +
                   " bytes, needs " + std::to_string(MinimumBody(cls, fConfig.serverVersion)) + ")");
    if (cls == 63 && length < 15 + int(rec.b[14]))
        return End("open request of class 63 with a name longer than its body");
    if (cls == 68 && (Get16(rec, 0) > kOOQLimit || length < 4 + int(Get16(rec, 0))))
        return End("path open whose attributes run past its body");
    // A user's link keeps itself alive with empty class-48 messages while its client is quiet:
    // their arrival is all they do (the link is not idle). They may come between the chunks of a
    // value, which they neither end nor join, and nothing answers them.
    if (cls == 48 && fState == kLoggedIn && !fGateway) return true;
    // A value sent in chunks is complete once anything but its next chunk arrives.
    if (fPending.active && cls != 10) CommitPending();
    if (fState == kLoggedIn && fGateway) {
        if (cls == 48) {
            // Sanity: answered in kind, so the gateway knows the server is there; a silent server
            // leaves it unanswered too.
            if (fConfig.silent && fConfig.silent()) return true;
            tMGPMsg empty{};
            if (fRequestFn) fRequestFn(48, empty);
            return true;
        }
        if (cls == 38) {
            // The gateway's own logoff warning before it logs out. The request form of class 38
            // has no body, so the kind byte (at 2) comes only with a reply-form body. The server
            // logs the gateway out at once, as a stopping gateway waits for (its logout answer
            // then ends the connection) instead of letting it wait out its time limit.
            Log("the gateway warns that it logs off" +
                (length > 2 ? " (kind " + std::to_string(rec.b[2]) + ")" : std::string()));
            if (!fLogoutDue) RequestLogout(-1);
            return true;
        }
        // An announced message owns its transient id, also one that equals the monitor's ObjID.
        if (cls == 8 && (fInbound.count(int16_t(Get16(rec, 0))) || fInObjects.count(int16_t(Get16(rec, 0)))))
            return HandleInboundData(rec, length);
        if (cls == 8 && fMonitorRef != 0 && int16_t(Get16(rec, 0)) == fMonitorRef) {
            fMonitorPackets++;
            if (fConfig.monitorPacket)
                fConfig.monitorPacket(fUser, std::string(reinterpret_cast<const char*>(rec.b), size_t(std::max(length, 0))));
            return true;
        }
        // Messages coming in: the announcement (kind 4 mail; 17 and 22 the web collector's form and
        // page clippings) and their object data.
        if (cls == 63 && Get16(rec, 0) == 0 && (rec.b[10] == 4 || rec.b[10] == 17 || rec.b[10] == 22) &&
            rec.b[14] == 0)
            return HandleAnnouncement(rec);
        // Writes on an object the gateway opened (a queued message's bookkeeping), else incoming mail.
        if (cls == 8 && fObjects.count(int16_t(Get16(rec, 0)))) return HandleObjectWrite(rec, length);
        if (cls == 8) return HandleInboundData(rec, length);
    }
    // A class past the protocol's table is no request of any client version: the client is
    // broken or hostile, and answering it would only keep its connection.
    if (cls >= kMGPClassCount)
        return End("request of class " + std::to_string(cls) + ", which the protocol does not have");
    if (fConfig.silent && fConfig.silent() && fState == kLoggedIn) return true;
    if (cls == 10 || cls == 14) fWriteReplyObjId = int16_t(Get16(rec, 0));
    const ClassRoute* route = RouteFor(cls);
    if (!route) {
        Log("class " + std::to_string(cls) + " not supported");
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    if ((route->gates & kGateLogin) && fState != kLoggedIn) {
        SendResult(cls, kCoreErrNotLoggedIn);
        return true;
    }
    const CoreFault& f = fConfig.fault;
    if ((route->gates & kGateFault) && f.kind == CoreFault::kError && fFramesIn > f.afterFrames) {
        Log("scripted fault: class " + std::to_string(cls) + " answered with " + std::to_string(f.code));
        SendResult(cls, uint16_t(f.code));
        return true;
    }
    return route->handle(*this, cls, rec, length);
}

const CoreSession::ClassRoute* CoreSession::RouteFor(int cls) {
    // The handlers reach the session's private members, so the table is built here.
    static const auto routes = [] {
        std::array<ClassRoute, kMGPClassCount> t{};
        auto set = [&t](std::initializer_list<int> classes, uint8_t gates,
                        decltype(ClassRoute::handle) handle) {
            for (int c : classes)
                t[size_t(c)] = ClassRoute{gates, handle};
        };
        // Before login: the login itself, the logout, field updates (the key negotiation and the
        // login fields among them) and chunks.
        set({4}, 0, [](CoreSession& s, int, const tMGPMsg& rec, int) { return s.HandleLogin(rec); });
        set({5}, 0, [](CoreSession& s, int, const tMGPMsg&, int) {
            s.FlushDeferred();
            s.SendResult(5, 0);
            return s.End("logout" + (s.fUser.empty() ? std::string() : " of " + CoreLogText(s.fUser)));
        });
        set({9}, 0, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            return s.HandleObjUpdate(rec, length);
        });
        set({10}, 0, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            uint16_t kind = Get16(rec, 2);
            if (kind == 12 || kind == 13) return s.HandleUploadChunk(rec, length);
            if (kind == 21) return s.HandleHistoryEntry(rec, length);
            if (length < 12)
                return s.End("request of class 10 with a short body (" + std::to_string(length) +
                             " bytes, needs 12)");
            if (kind == 6 || kind == 32 || kind == 42 || kind == 70) return s.HandleDataChunk(rec, length);
            return s.HandleChunk(rec, length);
        });
        // Once logged in, where a scripted error fault may answer in their place.
        constexpr uint8_t kServed = kGateLogin | kGateFault;
        set({7, 52, 63}, kServed,
            [](CoreSession& s, int cls, const tMGPMsg& rec, int) { return s.HandleOpen(cls, rec); });
        set({11}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int) { return s.HandleDelete(rec); });
        set({12}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int) {
            int16_t id = int16_t(Get16(rec, 0));
            s.CommitUpload(id, "the file was closed");
            // A new file its writer closes is done with, with its data or without.
            if (auto f = s.fObjects.find(id); f != s.fObjects.end() && s.fAwaitingData.erase(f->second.storeId))
                s.fStore->DataArrived(f->second.storeId);
            s.EndVersionUpload(id, false);
            s.fRefusedUploads.erase(id);
            s.fRestarts.erase(id);
            s.DropFork(id);
            s.DropDeferred(id);
            s.LeaveChat(id);
            // Closing a message being written ends its writing: it is stored whole, or not at all
            // when any of its writes was refused.
            // An instant message is stored only by its send: a draft closed unsent goes, which is
            // an ordinary close (the writer gave it up).
            uint16_t code = 0;
            const bool writing = s.fWriting.count(id) != 0;
            if (s.fIMDrafts.erase(id) && s.fWriting.count(id)) s.DropDraft(id);
            else if (s.fWriting.count(id)) code = s.FinishWriting(id);
            else if (auto f = s.fObjects.find(id); f != s.fObjects.end() && f->second.passwordForm) code = s.ChangePassword(id);
            // A form item (a task, a contact, or a calendar entry opened to be changed) written
            // here: its changed row reaches this connection's own listings before the answer, as a
            // stored message's does.
            if (s.fWrittenItems.erase(id) && code == 0)
                if (auto f = s.fObjects.find(id); f != s.fObjects.end() && f->second.storeId > 0 &&
                                                  (f->second.type == 12 || f->second.type == 17 ||
                                                   (f->second.type == 4 && !writing &&
                                                    s.IsCalendarEntry(f->second.storeId))))
                    s.SendListUpdates(f->second.storeId, true, false);
            tMGPMsg r{};
            Put16(r, 0, s.fObjects.erase(id) ? code : kCoreErrNoObject);
            Put16(r, 2, uint16_t(id));
            s.SendReply(12, r);
            return true;
        });
        set({13}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int) { return s.HandleCreate(rec); });
        set({58}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int length) { return s.HandleChatRequest(rec, length); });
        set({15, 16, 17}, kServed,
            [](CoreSession& s, int cls, const tMGPMsg& rec, int) { return s.HandleMoveCopy(cls, rec); });
        set({18}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int) {
            s.fFocus = int16_t(Get16(rec, 0));
            s.SendResult(18, 0);
            return true;
        });
        // The information view of an entry opens the entry itself, answered in class 60.
        set({19}, kServed,
            [](CoreSession& s, int, const tMGPMsg& rec, int) { return s.HandleOpen(60, rec); });
        set({21, 27}, kServed,
            [](CoreSession& s, int cls, const tMGPMsg& rec, int) { return s.HandleNewItem(cls, rec); });
        set({24}, kServed,
            [](CoreSession& s, int cls, const tMGPMsg& rec, int) { return s.HandleReplyForward(cls, rec); });
        // Class 25 with a container's ObjID first is a reply; with 0 an open query by number.
        set({25}, kServed, [](CoreSession& s, int cls, const tMGPMsg& rec, int) {
            return Get16(rec, 0) != 0 ? s.HandleReplyForward(25, rec) : s.HandleOpen(cls, rec);
        });
        // Class 26 with option 10 from the gateway is a requeue of a queued message.
        set({26}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int) {
            return s.fGateway && Get16(rec, 4) == 10 ? s.HandleRequeue(rec) : s.HandleSend(rec);
        });
        // A name or a client id to resolve (a client id's field record first); every other name
        // lookup searches the directory.
        set({30}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            if (s.fGateway && Get16(rec, 2) == 8 && rec.b[7] == 5) return s.SetSender(rec);
            return (rec.b[6] == 2 && rec.b[7] == 0 && rec.b[10] == 0) || rec.b[7] == 31 || rec.b[7] == 95 ||
                           (rec.b[7] == '@' && ZPGetBE16(rec.b + 11) == 1001)
                       ? s.HandleNameValue(rec)
                       : s.HandleDirSearch(rec, length);
        });
        set({46}, kServed, [](CoreSession& s, int, const tMGPMsg&, int) { return s.HandleProfileOpen(); });
        set({41}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            return s.HandleListUsers(rec, length);
        });
        set({59}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            return s.HandleWhosQuery(rec, length);
        });
        set({55, 57}, kServed,
            [](CoreSession& s, int cls, const tMGPMsg& rec, int) { return s.HandleSpecialOpen(cls, rec); });
        set({64}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            return s.HandleUserInfo(rec, length);
        });
        set({61}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int) { return s.HandleUserDesktop(rec); });
        set({66}, kServed,
            [](CoreSession& s, int, const tMGPMsg& rec, int) { return s.HandleDataRange(rec); });
        set({68}, kServed, [](CoreSession& s, int, const tMGPMsg& rec, int length) {
            return s.HandlePathOpen(rec, length);
        });
        return t;
    }();
    if (cls < 0 || cls >= kMGPClassCount || !routes[size_t(cls)].handle) return nullptr;
    return &routes[size_t(cls)];
}

void CoreSession::StartAfterHandshake() {
    if (fConfig.serverVersion >= kNegotiationVersion) {
        fState = kNegotiating;
        SendNegotiationOffer();
    } else if (fConfig.serverVersion >= kAuthVersion) {
        fState = kAuthenticating;
        SendChallenge();
    } else {
        fState = kLoginWait;
    }
}

std::string CoreSession::FieldRecord(uint16_t id, uint16_t kind, const std::string& value, int32_t index) {
    // Built in one string: a field can be megabytes, and each extra copy of it costs.
    const size_t valueSize = kind == 0 ? std::min<size_t>(value.size(), 255) : value.size();
    const size_t bodySize = 2 + (kind == 0 ? 1 : 0) + valueSize;
    std::string rec;
    if (index == -1 && bodySize <= 0xFFFF) {  // short header: the stream's default index
        rec.reserve(4 + bodySize);
        AppendBE16(rec, id);
        AppendBE16(rec, uint16_t(bodySize));
    } else {  // long header: own index, 32-bit length
        rec.reserve(12 + bodySize);
        AppendBE16(rec, 0);
        AppendBE16(rec, id);
        AppendBE32(rec, uint32_t(index));
        AppendBE32(rec, uint32_t(bodySize));
    }
    AppendBE16(rec, kind);
    if (kind == 0) rec += char(valueSize);
    rec.append(value, 0, valueSize);
    return rec;
}

// Room for data after a data message's 10-byte head. A tiny packet size would leave none (or a
// negative amount): never below 64 bytes, never past the message body.
size_t CoreSession::MaxPayload() const {
    return size_t(std::clamp(fPacketSize - 10, 64, kMGPMaxBody - 10));
}

void CoreSession::SendFieldStream(int16_t objId, int16_t index, const std::string& records, uint16_t dataType) {
    size_t maxPayload = MaxPayload();
    size_t pos = 0;
    do {
        size_t n = std::min(records.size() - pos, maxPayload);
        bool last = pos + n == records.size();
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, dataType);
        Put16(r, 4, uint16_t(index));
        Put16(r, 8, uint16_t(n | (last ? 0x8000 : 0)));
        std::memcpy(r.b + 10, records.data() + pos, n);
        SendReply(8, r);
        pos += n;
    } while (pos < records.size());
}

void CoreSession::SendItemRows(int16_t objId, const std::vector<ItemRow>& rows, size_t first) {
    size_t k = first;
    while (k < rows.size()) {
        tMGPMsg d{};
        Put16(d, 0, uint16_t(objId));
        Put16(d, 2, 55);
        Put16(d, 4, 0xFFFF);
        uint8_t* p = d.b + 10;
        uint16_t n = 0;
        while (k < rows.size()) {
            const ItemRow& e = rows[k];
            if ((p - d.b) + 15 + int(e.head.name[0]) + int(e.data.size()) > 623) break;
            tMGPItemHeader head = e.head;
            p = PackItemHeader(&head, nullptr, e.data.data(), p);
            n++;
            k++;
        }
        if (n == 0) {  // cannot happen with the callers' capped names and values; never loop on it
            Log("list entry too large for a record; left out");
            k++;
            continue;
        }
        Put16(d, 8, n);
        SendReply(8, d);
    }
}

// Data type 24: the object's data is complete.
void CoreSession::SendEndOfData(int16_t objId) {
    tMGPMsg end{};
    Put16(end, 0, uint16_t(objId));
    Put16(end, 2, 24);
    Put16(end, 4, 0xFFFF);
    SendReply(8, end);
}


void CoreSession::SendReply(int cls, const tMGPMsg& rec, int givenLength) {
    if (!fSendFn || fState == kClosed) return;
    if (!fDeferred.empty() && !fPumping) {
        Deferred d;
        d.cls = cls;
        d.length = givenLength;
        d.record = rec;
        fDeferred.push_back(std::move(d));
        return;
    }
    fSendFn(cls, rec, givenLength);
}

void CoreSession::SendResult(int cls, uint16_t code) {
    // A refused write may belong to a message being written (its fields, body, attachments): such
    // a message is not stored. An update of a kind this server keeps for no object at all (1017)
    // loses nothing of the message.
    if (code != 0 && code != kCoreErrNotSupported && (cls == 9 || cls == 10 || cls == 21 || cls == 27))
        for (auto& [objId, w] : fWriting) w.failed = true;
    tMGPMsg r{};
    if (cls < 0 || cls >= kMGPClassCount) return;  // no codec row: ended before an answer
    Put16(r, 0, code);
    if (cls == 10 || cls == 14) Put16(r, 2, uint16_t(fWriteReplyObjId));
    int size = MGPBodySize[cls].reply < 2 ? 2 : MGPBodySize[cls].reply;
    SendReply(cls, r, size);
}
