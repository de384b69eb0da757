#include "coresrv/core_session.h"
#include "zp/zp_hex.h"
#include "zp/zp_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>

#include <set>
#include <unordered_set>

#include "mgp/mgp_prims.h"

namespace {

// A short text longer than its one-byte length allows goes out as a long text (kind 100).
uint16_t SentKind(const CoreField& f) { return f.kind == 0 && f.value.size() > 255 ? 100 : f.kind; }

constexpr int kNegotiationVersion = 10174;  // servers from here negotiate link keys on object -9
constexpr int kAuthVersion = 5910;          // servers from here authenticate on object -6
constexpr int16_t kEncryptionObj = -9, kAuthObj = -6, kAddressObj = -3, kSystemProfileObj = -3;
constexpr uint16_t kProfileType = 17;  // FORMDOC
constexpr int16_t kNoticeObj = -11;
constexpr uint16_t kPrefsObjId = 6;
constexpr uint16_t kFileType = 6;
// A message's arrival date, seconds since 1904 as list dates are (an IMAP4 APPEND's date-time).
constexpr uint16_t kArrivalDateField = 8016;
constexpr uint16_t kMessageType = 4;
constexpr size_t kWholeForkBytes = 1u << 20;  // a larger data fork follows its open in pieces
// An upload is held in memory until its end mark; 128 MiB lets a 100 MB file through.
constexpr size_t kCoreMaxUpload = 128u << 20;
// An upload goes to the store in pieces of this size: no more of it is held in memory.
constexpr size_t kUploadPieceBytes = 1u << 20;
constexpr size_t kMaxFileName = 63;  // the longest file name an entry takes
constexpr uint16_t kAliasField = 8200;  // a link's source (store number)
constexpr uint16_t kCoreErrNoObject = 1005, kCoreErrNotLoggedIn = 1010, kCoreErrBadRecord = 1019;
constexpr uint16_t kCodePageUTF8 = 65001;
constexpr int kKeyMaterial = 33;

// Host-order words of a decoded record.
uint16_t Get16(const tMGPMsg& m, int off) { return ZPLoad16(m.b + off); }
uint32_t Get32(const tMGPMsg& m, int off) { return ZPLoad32(m.b + off); }
void Put16(tMGPMsg& m, int off, uint16_t v) { ZPStore16(m.b + off, v); }
void Put32(tMGPMsg& m, int off, uint32_t v) { ZPStore32(m.b + off, v); }
void AppendBE16(std::string& s, uint16_t v) {
    s += char(v >> 8);
    s += char(v);
}
void AppendBE32(std::string& s, uint32_t v) {
    AppendBE16(s, uint16_t(v >> 16));
    AppendBE16(s, uint16_t(v));
}
std::string PString(const tMGPMsg& m, int off, int slot) {
    int n = m.b[off];
    if (n > slot - 1) n = slot - 1;
    return std::string(reinterpret_cast<const char*>(m.b + off + 1), size_t(n));
}
bool IsContainer(uint16_t type) {
    return type == 0 || type == 1 || type == 2 || type == 10 || type == 19 || (type >= 24 && type <= 28) || type == 30;
}
bool FromHexText(const std::string& hex, std::vector<uint8_t>* out) {
    out->assign(hex.size() / 2, 0);
    return ZPHexDecode(hex.data(), hex.size(), out->data());
}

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
        case 30: return 11;
        case 64: return 44;
        case 52: return 50;
        default: return 0;
    }
}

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
    if (!fClientRandom.empty()) OPENSSL_cleanse(fClientRandom.data(), fClientRandom.size());
    if (fPending.active) DropPending("the connection ended");
    if (fUpload.active) {
        Log("upload of fork " + std::to_string(fUpload.fork) + " not stored (" + std::to_string(fUpload.size) +
            " bytes received): the connection ended");
        DropUpload();
    }
    // Messages this connection was still writing are taken back whole.
    for (auto& [objId, w] : fWriting) {
        if (fStore->IsUnfinished(w.storeId) && fStore->DeleteObject(w.storeId))
            Log("unfinished message " + std::to_string(w.storeId) + " removed: the connection ended");
    }
    for (auto& [id, value] : fLoginFields) OPENSSL_cleanse(value.data(), value.size());
}

void CoreSession::Log(const std::string& line) {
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
    if (fState != kClosed) Log("connection ends: " + why);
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

bool CoreSession::Dispatch(int cls, bool replyForm, const tMGPMsg& rec, int length) {
    if (fState == kClosed) return false;
    if (fState == kHandshake) return End("message of class " + std::to_string(cls) + " before the handshake");
    // Answers of the client to the server's own requests (the gateway account's opens). A client
    // link that marks no replies sends them like requests: while answers are due, a class-7 or
    // class-63 message from the gateway is its answer.
    // Only opens (classes 7 and 63) are ever asked of a client: a reply of any other class, or one
    // before login, answers nothing and ends the connection at once rather than being dropped.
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
    // A value sent in chunks is complete once anything but its next chunk arrives.
    if (fPending.active && cls != 10) CommitPending();
    if (fState == kLoggedIn && fGateway) {
        if (cls == 48) {
            // Sanity: answered in kind, so the gateway knows the server is there.
            tMGPMsg empty{};
            if (fRequestFn) fRequestFn(48, empty);
            return true;
        }
        if (cls == 8 && fMonitorRef != 0 && int16_t(Get16(rec, 0)) == fMonitorRef) {
            fMonitorPackets++;
            if (fConfig.monitorPacket)
                fConfig.monitorPacket(fUser, std::string(reinterpret_cast<const char*>(rec.b), size_t(std::max(length, 0))));
            return true;
        }
    }
    if (fConfig.silent && fConfig.silent() && fState == kLoggedIn) return true;
    if (cls >= kMGPClassCount) {
        Log("class " + std::to_string(cls) + " not supported");
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    const bool loggedIn = fState == kLoggedIn;
    const CoreFault& f = fConfig.fault;
    const bool faultNow = f.kind == CoreFault::kError && fFramesIn > f.afterFrames;
    switch (cls) {
        case 4: return HandleLogin(rec);
        case 5:
            SendResult(5, 0);
            return End("logout" + (fUser.empty() ? std::string() : " of " + CoreLogText(fUser)));
        case 9: return HandleObjUpdate(rec, length);
        case 10: {
            uint16_t kind = Get16(rec, 2);
            if (kind == 12 || kind == 13) return HandleUploadChunk(rec, length);
            if (length < 12)
                return End("request of class 10 with a short body (" + std::to_string(length) + " bytes, needs 12)");
            if (kind == 6 || kind == 32 || kind == 42 || kind == 70) return HandleDataChunk(rec, length);
            return HandleChunk(rec, length);
        }
        case 7: case 11: case 12: case 13: case 15: case 16: case 17: case 18: case 19: case 21: case 24:
        case 25: case 26: case 27: case 30: case 46: case 52: case 55: case 57: case 63: case 64: case 66: case 68: {
            if (!loggedIn) {
                SendResult(cls, kCoreErrNotLoggedIn);
                return true;
            }
            if (faultNow) {
                Log("scripted fault: class " + std::to_string(cls) + " answered with " + std::to_string(f.code));
                SendResult(cls, uint16_t(f.code));
                return true;
            }
            switch (cls) {
                case 11: return HandleDelete(rec);
                case 12: {
                    int16_t id = int16_t(Get16(rec, 0));
                    if (fUpload.active && fUpload.objId == id) CommitUpload("the file was closed");
                    fRestarts.erase(id);
                    DropFork(id);
                    // Closing a message being written ends its writing: it is stored whole, or
                    // not at all when any of its writes was refused.
                    uint16_t code = fWriting.count(id) ? FinishWriting(id) : 0;
                    tMGPMsg r{};
                    Put16(r, 0, fObjects.erase(id) ? code : kCoreErrNoObject);
                    Put16(r, 2, uint16_t(id));
                    SendReply(12, r);
                    return true;
                }
                case 13: return HandleCreate(rec);
                case 18:
                    fFocus = int16_t(Get16(rec, 0));
                    SendResult(18, 0);
                    return true;
                case 21:
                case 27: return HandleNewItem(cls, rec);
                case 24: return HandleReplyForward(cls, rec);
                case 26: return HandleSend(rec);
                // A name or a client id to resolve (a client id's field record first); every other
                // name lookup searches the directory.
                case 30: return (rec.b[6] == 2 && rec.b[7] == 0 && rec.b[10] == 0) || rec.b[7] == 31 || rec.b[7] == 95 || (rec.b[7] == '@' && ZPGetBE16(rec.b + 11) == 1001)
                                    ? HandleNameValue(rec)
                                    : HandleDirSearch(rec, length);
                // Class 25 with a container's ObjID first is a reply; with 0 an open query by number.
                case 25: return Get16(rec, 0) != 0 ? HandleReplyForward(25, rec) : HandleOpen(cls, rec);
                case 46: return HandleProfileOpen();
                // The information view of an entry opens the entry itself, answered in class 60.
                case 19: return HandleOpen(60, rec);
                case 64: return HandleUserInfo(rec, length);
                case 55:
                case 57: return HandleSpecialOpen(cls, rec);
                case 66: return HandleDataRange(rec);
                case 68: return HandlePathOpen(rec, length);
                case 15:
                case 16:
                case 17: return HandleMoveCopy(cls, rec);
                default: return HandleOpen(cls, rec);
            }
        }
        default:
            Log("class " + std::to_string(cls) + " not supported");
            SendResult(cls, kCoreErrNotSupported);
            return true;
    }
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
    std::string body;
    AppendBE16(body, kind);
    if (kind == 0) body += char(value.size() > 255 ? 255 : value.size());
    body += kind == 0 ? value.substr(0, 255) : value;
    std::string rec;
    if (index == -1 && body.size() <= 0xFFFF) {  // short header: the stream's default index
        AppendBE16(rec, id);
        AppendBE16(rec, uint16_t(body.size()));
    } else {  // long header: own index, 32-bit length
        AppendBE16(rec, 0);
        AppendBE16(rec, id);
        AppendBE32(rec, uint32_t(index));
        AppendBE32(rec, uint32_t(body.size()));
    }
    return rec + body;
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

// Data type 24: the object's data is complete.
void CoreSession::SendEndOfData(int16_t objId) {
    tMGPMsg end{};
    Put16(end, 0, uint16_t(objId));
    Put16(end, 2, 24);
    Put16(end, 4, 0xFFFF);
    SendReply(8, end);
}

void CoreSession::SendNegotiationOffer() {
    std::vector<uint8_t> e = fKey->Exponent(), n = fKey->Modulus();
    std::string mask;
    AppendBE32(mask, fConfig.offerMask);
    std::string recs = FieldRecord(1000, 14, mask) + FieldRecord(1100, 122, std::string(e.begin(), e.end())) +
                       FieldRecord(1104, 122, std::string(n.begin(), n.end()));
    SendFieldStream(kEncryptionObj, -1, recs);
}

void CoreSession::SendChallenge() {
    uint8_t raw[16];
    if (!fRandom.Fill(raw, sizeof raw)) {
        End("no random bytes for the challenge");
        return;
    }
    fChallenge = "<" + CoreHex(raw, sizeof raw) + "@coresrv>";
    std::string flags;
    AppendBE32(flags, fConfig.authFlags);
    SendFieldStream(kAuthObj, -1, FieldRecord(1006, 0, fChallenge) + FieldRecord(1010, 14, flags));
}

bool CoreSession::HandleObjUpdate(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t field = Get16(rec, 2);
    int16_t index = int16_t(Get16(rec, 4));
    if (objId == kAddressObj) return true;  // the login address is accepted and not used
    if (field == 6 || field == 12 || field == 32 || field == 42 || field == 70) return HandleDataReplace(rec, length);
    if (field == 1 && fState == kLoggedIn) return HandleListInfoUpdate(objId, index, rec, length);
    if (field == 29 && fState == kLoggedIn) return HandleRightsUpdate(objId, index, rec, length);
    if (field == 15 && fState == kLoggedIn) return HandleUnreadUpdate(objId, index, rec, length);
    if (field < 1000) {
        Log("field update of data type " + std::to_string(field) + " not supported");
        SendResult(9, kCoreErrNotSupported);
        return true;
    }
    int amt = Get16(rec, 8);
    if (amt < 2 || 10 + amt > length) return End("malformed field update (length " + std::to_string(amt) + ")");
    uint16_t kind = ZPGetBE16(rec.b + 10);
    std::string value(reinterpret_cast<const char*>(rec.b + 12), size_t(amt - 2));
    if (objId == kEncryptionObj) {
        if (fState != kNegotiating) return End("key negotiation field outside the negotiation");
        if (field == 1201) {
            if (kind != 122 || value.size() != 128) return End("client secret of the wrong form");
            fClientRandom = fKey->PrivateRaw(reinterpret_cast<const uint8_t*>(value.data()), value.size());
            if (fClientRandom.size() != 128) return End("client secret cannot be decrypted");
            return true;
        }
        if (field != 1000) return true;
        uint32_t chosen = kind == 14 && value.size() == 4 ? ZPGetBE32(rec.b + 12)
                          : kind == 7 && value.size() == 2 ? ZPGetBE16(rec.b + 12) : 0;
        if (chosen == 0 || (chosen & (chosen - 1)) || !(chosen & fConfig.offerMask))
            return End("client chose a cipher that was not offered (" + std::to_string(chosen) + ")");
        if (chosen != kMGPCryptNone && fClientRandom.empty()) return End("cipher chosen without a client secret");
        fChosenCipher = chosen;
        // Key material: the client XORs it with its random and takes bytes 1-16 as its sending
        // key, 17-32 as its receiving key.
        uint8_t keys[kKeyMaterial], material[kKeyMaterial];
        if (!fRandom.Fill(keys, sizeof keys)) return End("no random bytes for the link keys");
        for (int i = 0; i < kKeyMaterial; i++)
            material[i] = uint8_t(keys[i] ^ (fClientRandom.empty() ? 0 : fClientRandom[size_t(i)]));
        SendFieldStream(kEncryptionObj, -1,
                        FieldRecord(1200, 122, std::string(reinterpret_cast<char*>(material), kKeyMaterial)));
        // The switch falls exactly between the frame that carried the material and the next one.
        bool switched = fKeysFn && fKeysFn(chosen, keys + 17, 16, keys + 1, 16);
        OPENSSL_cleanse(keys, sizeof keys);
        OPENSSL_cleanse(material, sizeof material);
        OPENSSL_cleanse(fClientRandom.data(), fClientRandom.size());
        fClientRandom.clear();
        if (!switched) return End("keys refused");
        fNegotiated = true;
        Log(std::string("key negotiation: cipher ") + CryptName(chosen));
        fState = kAuthenticating;
        SendChallenge();
        return true;
    }
    if (objId == kAuthObj) {
        if (fState != kAuthenticating && fState != kLoginWait) return End("login field outside the login");
        if (fLoginFields.size() > 32) return End("too many login fields");
        if (kind == 0 && !value.empty()) value = value.substr(1, size_t(uint8_t(value[0])));
        fLoginFields[field] = value;
        OPENSSL_cleanse(value.data(), value.size());  // proofs and passwords live in one place
        if (field == 1010 && kind == 14 && value.size() == 4) fAnswerFlags = ZPGetBE32(rec.b + 12);
        return true;
    }
    if (fState != kLoggedIn) {
        SendResult(9, kCoreErrNotLoggedIn);
        return true;
    }
    auto it = fObjects.find(objId);
    if (it == fObjects.end()) {
        SendResult(9, kCoreErrNoObject);
        return true;
    }
    if (it->second.storeId == 0) {
        // The system profile is the server's own: it is read, not written.
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    CoreField f;
    f.id = field;
    f.index = index;
    f.kind = kind == 107 ? 0 : kind;
    if (kind == 0 || kind == 107) {
        if (value.empty()) return End("text field without its length byte");
        value = amt == 3 ? std::string() : value.substr(1, size_t(uint8_t(value[0])));
    }
    f.value = value;
    if (NamesARow(it->second, field, index) && (kind == 0 || kind == 107) && amt > 3)
        return RenameEntry(objId, index, value);
    // A text of only its length byte or bytes without any announce a value that follows in
    // chunks (or an empty one): it is collected and stored once complete.
    const bool text = kind == 0 || kind == 107;
    if ((text && amt == 3) || (!text && amt == 2)) {
        fPending.active = true;
        fPending.objId = objId;
        fPending.storeId = it->second.storeId;
        fPending.field = field;
        fPending.index = index;
        fPending.kind = f.kind;
        fPending.head = text ? 3 : 2;
        fPending.data = false;
        fPending.value.clear();
        return true;
    }
    if (!fStore->PutField(it->second.storeId, f)) {
        Log("store refused the update of field " + std::to_string(field));
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Changed(it->second.storeId);
    return true;
}

void CoreSession::CommitPending() {
    fPending.active = false;
    CoreField f;
    f.id = fPending.field;
    f.index = fPending.index;
    f.kind = fPending.kind;
    f.value.swap(fPending.value);
    auto open = fObjects.find(fPending.objId);
    if (!fPending.data && open != fObjects.end() && NamesARow(open->second, f.id, f.index)) {
        RenameEntry(fPending.objId, int16_t(f.index), f.value);
        return;
    }
    if (fPending.data) {
        if (!fStore->PutData(fPending.storeId, f.id, f.value)) {
            Log("store refused the data of type " + std::to_string(f.id));
            SendResult(10, kCoreErrBadRecord);
            return;
        }
    } else if (!fStore->PutField(fPending.storeId, f)) {
        Log("store refused the update of field " + std::to_string(f.id));
        SendResult(9, kCoreErrBadRecord);
        return;
    }
    Changed(fPending.storeId);
}

void CoreSession::DropPending(const std::string& why) {
    if (!fPending.active) return;
    Log("value of field " + std::to_string(fPending.field) + " not stored (" + std::to_string(fPending.value.size()) +
        " bytes received): " + why);
    fPending.active = false;
    std::string().swap(fPending.value);
}

bool CoreSession::HandleChunk(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t field = Get16(rec, 2);
    int16_t index = int16_t(Get16(rec, 4));
    if (field < 1000) {
        SendResult(10, kCoreErrNotSupported);
        return true;
    }
    uint32_t offset = Get32(rec, 6);
    int n = Get16(rec, 10);
    if (12 + n > length) return End("malformed data chunk");
    if (fState != kLoggedIn || !fObjects.count(objId)) {
        DropPending("chunk for an object that is not open");
        SendResult(10, fState != kLoggedIn ? kCoreErrNotLoggedIn : kCoreErrNoObject);
        return true;
    }
    // A chunk continues the value its field update announced, in order and without holes.
    PendingValue& p = fPending;
    const char* refusal = nullptr;
    if (!p.active || p.objId != objId || p.field != field || p.index != index)
        refusal = "no field update announced it";
    else if (offset != p.head + p.value.size())
        refusal = "it does not continue the value";
    else if (p.value.size() + size_t(n) > kCoreMaxFieldValue)
        refusal = "the value would pass 16 MiB";
    if (refusal) {
        Log("data chunk for field " + std::to_string(field) + " refused: " + refusal);
        DropPending("a chunk was refused");
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    p.value.append(reinterpret_cast<const char*>(rec.b + 12), size_t(n));
    return true;
}

namespace {
// Account names compare without regard to ASCII case, as the seed's settings store them.
std::string LowerName(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}
}  // namespace

bool CoreSession::HandleLogin(const tMGPMsg& rec) {
    if (fState == kLoggedIn) {
        SendResult(4, kCoreErrNotSupported);
        return true;
    }
    if (fState == kNegotiating) return End("login request before the key negotiation ended");
    if (++fLoginAttempts > fConfig.maxLoginAttempts) return End("login flood");
    auto field = [&](uint16_t id) {
        auto it = fLoginFields.find(id);
        return it == fLoginFields.end() ? std::string() : it->second;
    };
    std::string user = fLoginFields.count(1003) ? field(1003) : PString(rec, 0, 16);
    std::string password = fLoginFields.count(1004) ? field(1004) : PString(rec, 16, 14);
    uint16_t clientFlags = uint16_t(rec.b[34] | rec.b[35] << 8);  // carried unconverted: client host order
    int method = Get16(rec, 38);
    uint16_t code = 0;
    const char* why = "wrong password";
    // A guest login names no user and gives no password; it logs in as the store's public
    // account, which takes no other login. Closed logons refuse everyone, guests included.
    const std::string guestAccount = fStore->Setting("guest");
    const bool guest = method == 0 && user.empty() && password.empty();
    std::optional<CoreUser> u = guest ? (guestAccount.empty() ? std::nullopt : fStore->FindUser(guestAccount))
                                      : fStore->FindUser(user);
    if (fStore->Setting("logons") == "closed") {
        code = kCoreErrNoLogons;
        why = "the store is not accepting logons";
    } else if (u && !guest && fStore->Setting("logons:" + LowerName(u->name)) == "closed") {
        // One account closed for now (maintenance of its mailbox): the same refusal, for it alone.
        code = kCoreErrNoLogons;
        why = "the account is not accepting logons";
    } else if (guest) {
        if (!u) {
            code = kCoreErrNoRights;
            why = "guest logins are not allowed";
        }
    } else if (!u) {
        code = kCoreErrLoginRefused;
        why = "unknown user";
    } else if (u->name == guestAccount) {
        code = kCoreErrLoginRefused;
        why = "the public account takes guest logins only";
    } else if (u->password.empty()) {
        // An account without a password is locked, whatever proof comes.
        code = kCoreErrLoginRefused;
        why = "the account has no password";
    } else if (method == 0) {
        if (!CoreSameText(password, u->password)) code = kCoreErrLoginRefused;
    } else if (method == 1) {
        // A challenge the client's own client posed (APOP, CRAM-MD5, the FTP MD5 challenge), with
        // the answer it got: field 1001 the challenge, 1002 the answer, in hexadecimal, alone or
        // after the user name and a blank. APOP answers MD5(challenge + password), CRAM-MD5 and
        // the FTP challenge the HMAC-MD5 of the challenge keyed with the password.
        std::string challenge = field(1001), answer = field(1002);
        if (size_t blank = answer.rfind(' '); blank != std::string::npos) answer.erase(0, blank + 1);
        for (char& c : answer)
            if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        bool ok = false;
        if (!challenge.empty() && answer.size() == 32) {
            std::string apop = CoreMD5Hex(challenge + u->password);
            std::string cram = CoreHMACHex("MD5", u->password, challenge);
            ok = CoreSameText(answer, apop) | CoreSameText(answer, cram);
            OPENSSL_cleanse(apop.data(), apop.size());
            OPENSSL_cleanse(cram.data(), cram.size());
        }
        OPENSSL_cleanse(answer.data(), answer.size());
        if (!ok) {
            code = kCoreErrBadProof;
            why = "wrong challenge answer";
        }
    } else if (fChallenge.empty()) {
        code = kCoreErrNotSupported;
    } else if (method == 3) {
        std::string proof = field(1002);
        bool ok = CoreSameText(proof, CoreHMACHex("MD5", CoreStore::MakeMD5Digest(user, u->password), fChallenge));
        ok = ok || CoreSameText(proof, CoreHMACHex("MD5", u->md5Digest, fChallenge));
        if (!ok) code = kCoreErrLoginRefused;
    } else if (method == 14) {
        std::string key = CoreSHA512Hex(CoreUpper(user) + u->password);
        if (!CoreSameText(field(1002), CoreHMACHex("SHA512", key, fChallenge))) code = kCoreErrLoginRefused;
        OPENSSL_cleanse(key.data(), key.size());
    } else if (method == 7) {
        std::vector<uint8_t> block;
        if (!FromHexText(field(1009), &block) || block.size() != 128) {
            code = kCoreErrLoginRefused;
        } else {
            if (fNegotiated) block = fKey->PrivateRaw(block.data(), block.size());
            if (block.size() == 128) {
                size_t m = std::min<size_t>(fChallenge.size(), 128);
                for (size_t i = 0; i < m; i++) block[i] ^= uint8_t(fChallenge[i]);
                size_t n = block[0];
                std::string pw = n < 128 ? std::string(reinterpret_cast<char*>(block.data() + 1), n) : std::string();
                if (!CoreSameText(pw, u->password)) code = kCoreErrLoginRefused;
                OPENSSL_cleanse(pw.data(), pw.size());
            } else {
                code = kCoreErrLoginRefused;
            }
            OPENSSL_cleanse(block.data(), block.size());
        }
    } else {
        code = kCoreErrNotSupported;
    }
    if (code == kCoreErrNotSupported) why = "method not supported";
    OPENSSL_cleanse(password.data(), password.size());
    tMGPMsg r{};
    Put16(r, 0, code);
    Put16(r, 22, fConfig.serverVersion);
    // Flags word carried unconverted (client host order): platform code in bits 11-15, bit 6 set,
    // bit 2 for a server that speaks UTF-8.
    uint16_t flags = uint16_t((clientFlags & 0x1F) << 11 | 0x40 | 0x04);
    r.b[24] = uint8_t(flags);
    r.b[25] = uint8_t(flags >> 8);
    r.b[26] = uint8_t(int8_t(fConfig.timeZoneQuarters));
    Put16(r, 32, kCodePageUTF8);
    Put32(r, 34, fConfig.deterministic ? 0x6000000u : uint32_t(std::time(nullptr)));
    // The site: its number at 42 (the high word of the site's message ids), its name as the
    // counted string at 46.
    std::string siteName = fStore->Setting("site.name");
    if (siteName.empty()) siteName = "coresrv";
    siteName = siteName.substr(0, 63);
    Put32(r, 42, uint32_t(std::strtoul(fStore->Setting("site.id").c_str(), nullptr, 10)));
    r.b[46] = uint8_t(siteName.size());
    std::memcpy(r.b + 47, siteName.data(), siteName.size());
    if (code == 0) {
        fUser = u->name;
        fObjects[kDesktopObjId] = OpenObject{u->desktop, 0};
        fOwnObjId = kDesktopObjId;
        Put16(r, 2, uint16_t(fOwnObjId));
        // The user's previous login time (the clock of the items' modification dates): clients
        // count what changed since then as new.
        Put32(r, 6, fStore->RecordLogin(fUser));
        // Feature word, carried unconverted like the flags: 0x80 an administrator's login.
        uint16_t features = fStore->IsAdmin(fUser) ? 0x80 : 0;
        r.b[28] = uint8_t(features);
        r.b[29] = uint8_t(features >> 8);
        fState = kLoggedIn;
        Log(guest ? "guest login as " + CoreLogText(fUser)
                  : "login of " + CoreLogText(fUser) + " (method " + std::to_string(method) + ")");
    } else {
        Log("login refused for \"" + CoreLogText(user) + "\" (method " + std::to_string(method) + "): " + why +
            ", code " + std::to_string(code));
    }
    for (auto& [id, value] : fLoginFields) OPENSSL_cleanse(value.data(), value.size());
    fLoginFields.clear();
    SendReply(4, r, 110);
    // The system profile follows every login as field records of object -3: the client's
    // profile object is complete with the last block.
    if (code == 0) SendFieldStream(kSystemProfileObj, -1, ProfileRecords());
    if (code == 0 && fStore->Setting("gateway:" + fUser) == "1") StartGateway();
    return true;
}

// Only objects below the user's desktop are reachable; a parent chain that loops reaches nothing.
bool CoreSession::Reachable(int64_t storeId, int64_t desktop) {
    std::set<int64_t> seen;
    for (std::optional<CoreObject> p = fStore->GetObject(storeId); p; p = fStore->GetObject(p->parent)) {
        if (p->id == desktop) return true;
        if (!seen.insert(p->id).second) {
            Log("the parent chain of object " + std::to_string(storeId) + " loops");
            return false;
        }
        if (p->parent == 0) break;
    }
    return false;
}

int16_t CoreSession::NewObjId(const OpenObject& o) {
    for (int tries = 0; tries < 32000; tries++) {
        int16_t id = fNextObjId;
        fNextObjId = int16_t(fNextObjId >= 32000 ? kFirstObjId : fNextObjId + 1);
        if (!fObjects.count(id)) {
            OpenObject& placed = fObjects[id] = o;
            if (IsContainer(o.type) && !placed.rows) placed.rows = std::make_shared<std::vector<int64_t>>();
            return id;
        }
    }
    return -1;
}

int64_t CoreSession::ResolveOpen(int cls, int16_t parentObj, int16_t index, const std::string& name, bool* linked) {
    *linked = false;
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    if (!u) return -1;
    if (parentObj == 0) return index == -1 ? u->desktop : uint16_t(index);
    if (parentObj == kDesktopObjId && index >= 0) {
        // The user's typed folders: the folder type as index.
        std::optional<int64_t> f = fStore->Link(u->desktop, "folder:" + std::to_string(index));
        *linked = f.has_value();
        return f ? *f : -1;
    }
    if (parentObj == kPrefsObjId && index == -1 && !fObjects.count(kPrefsObjId)) {
        std::optional<int64_t> f = fStore->Link(u->desktop, "prefs");
        *linked = f.has_value();
        return f ? *f : -1;
    }
    auto it = fObjects.find(parentObj);
    if (it == fObjects.end() || it->second.storeId == 0) return -1;
    if (index == -1 && cls != 63) return it->second.storeId;  // the object itself, under a new id
    if (index == -1) {
        std::optional<int64_t> c = fStore->FindChildByName(it->second.storeId, name);
        return c ? *c : -1;
    }
    // A listing this connection was kept up to date on: its rows keep their numbers, so an
    // entry is opened by the row the connection knows, not by its place in the folder now.
    if (it->second.rows && (it->second.live || it->second.search)) return ObjectAt(parentObj, index);
    std::vector<CoreObject> kids = ListingObjects(it->second.storeId, nullptr);
    return index >= 0 && size_t(index) < kids.size() ? kids[size_t(index)].id : -1;
}

bool CoreSession::HandleOpen(int cls, const tMGPMsg& rec) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    int64_t storeId = -1;
    int16_t parentObj = 0;
    int16_t index = -1;
    bool linked = false;
    bool linkedEntry = false;  // opened through a recipient: reading it marks nothing
    if (cls == 25) {
        // Open query by store id: {first 0, second store id}; answered with (parent 0, index id).
        storeId = Get16(rec, 2);
    } else if (cls == 52) {
        // The entry a recipient of an open message shows (an address-book list): the message's
        // ObjID at 42, the recipient's number in the server's order at 44; answered as an open.
        cls = 7;
        auto it = fObjects.find(int16_t(Get16(rec, 42)));
        int64_t entry = it == fObjects.end() ? 0 : RecipientEntry(it->second.storeId, int16_t(Get16(rec, 44)));
        if (entry <= 0) {
            SendResult(cls, kCoreErrNoObject);
            return true;
        }
        storeId = entry;
        linkedEntry = true;
    } else {
        parentObj = int16_t(Get16(rec, 0));
        index = int16_t(Get16(rec, 2));
        storeId = ResolveOpen(cls, parentObj, index, cls == 63 ? PString(rec, 14, 101) : std::string(), &linked);
    }
    std::optional<CoreObject> o = storeId > 0 ? fStore->GetObject(storeId) : std::nullopt;
    if (!o || !u || (!linked && !Reachable(o->id, u->desktop))) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    // A link opens its source.
    if (std::optional<CoreField> a = fStore->GetField(o->id, kAliasField, -1); a && a->value.size() == 4) {
        o = fStore->GetObject(ZPGetBE32(reinterpret_cast<const uint8_t*>(a->value.data())));
        if (!o) {
            SendResult(cls, kCoreErrNoObject);
            return true;
        }
    }
    if (uint16_t forced = fConfig.openFault ? fConfig.openFault(o->id) : 0) {
        Log("open of object " + std::to_string(o->id) + " answered with " + std::to_string(forced) + " as told");
        if (forced == 62) {
            // As if the object were open already: the answer names the client's own desktop id.
            tMGPMsg r{};
            Put16(r, 4, uint16_t(fOwnObjId));
            SendReply(62, r);
        } else {
            SendResult(cls, forced);
        }
        return true;
    }
    if (cls == 25) {
        tMGPMsg r{};
        Put16(r, 4, uint16_t(storeId));
        SendReply(25, r);
        return true;
    }
    // Opening a message reads it, unless the open asks to leave the unread state (bit 0x8000 of a
    // class-63 option word).
    if (!linkedEntry && !(cls == 63 && (Get16(rec, 6) & 0x8000))) MarkRead(o->id);
    OpenObject oo{o->id, o->type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(cls, id, *o, parentObj, index);
    SendObjectContent(id, oo);
    return true;
}

// The open reply: for class 7 (and the unsolicited 60) the type at 2, the new id at 4 and the
// object's information from 8; for 63 and 68 the same eight bytes further on. Containers give
// their sub-container and item counts, items their attachment count, form id and body size.
void CoreSession::SendOpenReply(int cls, int16_t id, const CoreObject& o, int16_t parentObj, int16_t index) {
    const int shift = cls == 63 || cls == 68 ? 8 : 0;
    tMGPMsg r{};
    if (shift) {
        Put16(r, 2, uint16_t(index));
        Put16(r, 4, uint16_t(parentObj));
    }
    r.b[2 + shift] = uint8_t(o.type);
    r.b[3 + shift] = uint8_t(o.subtype);
    Put16(r, 4 + shift, uint16_t(id));
    std::vector<CoreObject> kids = o.id ? ListingObjects(o.id, nullptr) : std::vector<CoreObject>();
    if (IsContainer(o.type)) {
        uint16_t folders = 0, items = 0;
        for (auto& k : kids) (IsContainer(k.type) ? folders : items)++;
        Put16(r, 8 + shift, folders);
        Put16(r, 10 + shift, items);
        Put16(r, 12 + shift, 0x800);
        // Open flags: the user may read the histories of the container's entries.
        Put32(r, 30 + shift, 0x10000);
    } else {
        std::optional<CoreField> form = o.id ? fStore->GetField(o.id, 8121, -1) : std::nullopt;
        std::optional<std::string> body = o.id ? fStore->Data(o.id, 6) : std::nullopt;
        Put16(r, 8 + shift, uint16_t(std::min<size_t>(kids.size(), 32767)));
        Put16(r, 10 + shift, form && form->value.size() == 2 ? ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data())) : 0);
        Put32(r, 12 + shift, uint32_t(body ? body->size() : 0));
    }
    Put16(r, 34 + shift, kCodePageUTF8);
    SendReply(cls, r);
}

bool CoreSession::HandleProfileOpen() {
    // The system profile as an object of its own: opened unsolicited (class 60), its fields as the
    // item's list information, then the end of fill.
    OpenObject oo{0, kProfileType};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(46, kCoreErrNotSupported);
        return true;
    }
    CoreObject o;
    o.type = kProfileType;
    o.name = "Session Data";
    SendOpenReply(60, id, o, 0, -1);
    std::string block(16, '\0');
    block[0] = char(kProfileType);
    SendFieldStream(id, -1, FieldRecord(2, 122, block) + ProfileRecords(), 44);
    SendEndOfData(id);
    return true;
}

std::string CoreSession::ProfileRecords() {
    std::vector<CoreField> fields = fStore->Profile(fUser);
    std::set<uint16_t> present;
    for (auto& f : fields) present.insert(f.id);
    // A user with a disk quota (7010) is told the disk use (7009, kilobytes) as it is now: the data
    // held below the desktop.
    if (present.count(7010)) {
        std::optional<CoreUser> u = fStore->FindUser(fUser);
        uint64_t kb = u ? (fStore->UsageBytes(u->desktop) + 1023) / 1024 : 0;
        uint32_t v = uint32_t(std::min<uint64_t>(kb, UINT32_MAX));
        std::string word{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        std::erase_if(fields, [](const CoreField& f) { return f.id == 7009; });
        fields.push_back(CoreField{7009, -1, 14, word});
    }
    // The names come from the account itself unless the store holds others.
    auto text = [&](uint16_t id, const std::string& v) {
        if (!present.count(id)) fields.push_back(CoreField{id, -1, 0, v});
    };
    text(7001, fUser);
    text(7012, fUser);
    std::string site = fStore->Setting("site.name");
    text(7003, site.empty() ? "coresrv" : site);
    std::sort(fields.begin(), fields.end(), [](const CoreField& a, const CoreField& b) {
        return a.id != b.id ? a.id < b.id : a.index < b.index;
    });
    std::string recs;
    for (const CoreField& f : fields) recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    return recs;
}

// Path opens: the attributes {u16 id, u16 length, u16 type, value}, big-endian, from byte 4: 1000
// and 1001 the start (parent ObjID and index, as a class-7 open), then each 1003 a child by name
// and 1009 a child by position. An object that is already open on the connection is answered with
// class 62 and its ObjID instead of a second instance.
bool CoreSession::HandlePathOpen(const tMGPMsg& rec, int length) {
    (void)length;
    const int packed = Get16(rec, 0);
    const uint8_t* p = rec.b + 4;
    const uint8_t* end = p + packed;
    int16_t parentObj = 0, index = -1;
    bool linked = false;
    int64_t at = -1;
    bool failed = false;
    auto start = [&]() {
        if (at != -1) return;
        at = ResolveOpen(7, parentObj, index, std::string(), &linked);
    };
    const uint8_t* searchFrom = nullptr;
    bool keepUnread = false;
    while (p + 6 <= end && !failed) {
        uint16_t id = ZPGetBE16(p), len = ZPGetBE16(p + 2), kind = ZPGetBE16(p + 4);
        if (id >= 1012 && id <= 1033) {
            // The view filter's search request: it and every record after it (same layout); one
            // that does not open with 1012 is refused as malformed.
            searchFrom = p;
            break;
        }
        if (len < 2 || p + 4 + len > end) return End("path open with a malformed attribute");
        const uint8_t* v = p + 6;
        size_t vn = len - 2;
        auto number = [&]() -> int32_t {
            if (kind == 7 && vn == 2) return int16_t(ZPGetBE16(v));
            if (kind == 14 && vn == 4) return int32_t(ZPGetBE32(v));
            return INT32_MIN;
        };
        if ((id == 1010 || id == 1011) && number() != INT32_MIN && (number() & 0x8000)) keepUnread = true;
        if (id == 1000 || id == 1001) {
            int32_t n = number();
            if (n == INT32_MIN) failed = true;
            else if (id == 1000) parentObj = int16_t(n);
            else index = int16_t(n);
        } else if (id == 1003 || id == 1009) {
            start();
            if (at <= 0) {
                failed = true;
            } else if (id == 1003) {
                std::string name = kind == 0 && vn >= 1 ? std::string(reinterpret_cast<const char*>(v + 1), std::min<size_t>(v[0], vn - 1)) : std::string();
                std::optional<int64_t> c = fStore->FindChildByName(at, name);
                at = c ? *c : -1;
            } else {
                int32_t n = number();
                std::vector<CoreObject> kids = ListingObjects(at, nullptr);
                at = n >= 0 && size_t(n) < kids.size() ? kids[size_t(n)].id : -1;
            }
            if (at <= 0) failed = true;
        }
        p += 4 + len;
    }
    if (!failed) start();
    std::shared_ptr<CoreSearch> search;
    if (searchFrom) {
        search = std::make_shared<CoreSearch>();
        std::string why;
        if (!search->Parse(searchFrom, size_t(end - searchFrom), &why)) {
            Log("search refused: " + why);
            SendResult(68, kCoreErrBadSearch);
            return true;
        }
    }
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    std::optional<CoreObject> o = !failed && at > 0 ? fStore->GetObject(at) : std::nullopt;
    if (!o || !u || (!linked && !Reachable(o->id, u->desktop))) {
        SendResult(68, kCoreErrNoObject);
        return true;
    }
    for (auto& [objId, open] : fObjects) {
        // A search is a view of its own: it never stands for an open without one.
        if (!search && objId >= kFirstObjId && open.storeId == o->id && !open.search) {
            tMGPMsg r{};
            Put16(r, 4, uint16_t(objId));
            SendReply(62, r);
            return true;
        }
    }
    if (!keepUnread) MarkRead(o->id);
    OpenObject oo{o->id, o->type};
    oo.search = search;
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(68, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(68, id, *o, parentObj, index);
    SendObjectContent(id, oo);
    return true;
}

void CoreSession::SendObjectContent(int16_t objId, const OpenObject& oo) {
    std::optional<CoreObject> o = fStore->GetObject(oo.storeId);
    if (!o) return;
    // Object header (data type 3): item header at 16 (not for TEXT), then a 32-bit value, a
    // 16-bit value and the code page, big-endian.
    {
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, 3);
        Put16(r, 4, 0xFFFF);
        uint8_t* p = r.b + 16;
        if (o->type != 5) {
            tMGPItemHeader h{};
            h.flags = kMGPItemLongForm;
            h.value2 = uint32_t(o->id);
            h.value3 = o->type;
            std::string name = o->name.substr(0, kMGPItemNameMax);
            h.name[0] = uint8_t(name.size());
            std::memcpy(h.name + 1, name.data(), name.size());
            p = PackItemHeader(&h, nullptr, nullptr, p);
        }
        p[0] = p[1] = p[2] = p[3] = p[4] = p[5] = 0;
        p[6] = uint8_t(kCodePageUTF8 >> 8);
        p[7] = uint8_t(kCodePageUTF8 & 0xFF);
        SendReply(8, r);
    }
    if (!IsContainer(o->type) && o->type != kFileType) SendRecipients(objId, o->id);
    // Listing: one long item header per child, UID = store id; containers as data type 4,
    // the other items as data type 5.
    std::vector<CoreObject> kids;
    if (IsContainer(o->type)) {
        kids = ListingObjects(o->id, oo.search.get());
        std::vector<int64_t> rows;
        for (const CoreObject& k : kids) rows.push_back(k.id);
        if (auto it = fObjects.find(objId); it != fObjects.end() && it->second.rows) *it->second.rows = rows;
    }
    if (IsContainer(o->type)) {
        for (int dataType : {4, 5}) {
            std::vector<CoreObject> group;
            for (auto& k : kids)
                if (IsContainer(k.type) == (dataType == 4)) group.push_back(k);
            size_t k = 0;
            while (k < group.size()) {
                tMGPMsg r{};
                Put16(r, 0, uint16_t(objId));
                Put16(r, 2, uint16_t(dataType));
                Put16(r, 4, 0xFFFF);
                uint8_t* p = r.b + 10;
                uint16_t n = 0;
                while (k < group.size()) {
                    std::string name = group[k].name.substr(0, kMGPItemNameMax);
                    if ((p - r.b) + 15 + int(name.size()) > 623) break;
                    tMGPItemHeader h{};
                    h.flags = kMGPItemLongForm;
                    h.value1 = 0x00010000u;  // state bits: present
                    h.value2 = uint32_t(group[k].id);
                    h.value3 = group[k].type;
                    h.name[0] = uint8_t(name.size());
                    std::memcpy(h.name + 1, name.data(), name.size());
                    p = PackItemHeader(&h, nullptr, nullptr, p);
                    n++;
                    k++;
                }
                Put16(r, 8, n);
                SendReply(8, r);
            }
        }
    }
    // Each child's list information (data type 44 with its row as index), so that a listing
    // knows more of its rows than the names.
    if (IsContainer(o->type)) {
        for (size_t k = 0; k < kids.size() && k < 32767; k++)
            SendFieldStream(objId, int16_t(k), RowRecords(kids[k], k), 44);
    }
    // The object's own item (data type 44: the type block, name, unique id, thread and form),
    // then its fields as field data (data type 20), which forms are read from.
    SendFieldStream(objId, -1, RowRecords(*o, 0), 44);
    std::string recs;
    for (const CoreField& f : fStore->Fields(o->id)) recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    // A container tells the id its next item will have at least (field 8300): the IMAP4 UIDNEXT.
    if (IsContainer(o->type) && o->id) {
        std::string next;
        AppendBE32(next, uint32_t(std::min<int64_t>(fStore->NextChildId(o->id), 0xFFFFFFFF)));
        recs += FieldRecord(kNextChildIdField, 14, next);
    }
    if (!recs.empty()) SendFieldStream(objId, -1, recs);
    // The file information of a file, then its data fork: a small one at once, a larger one in
    // pieces while the link takes them (the rest of the open follows its last piece).
    uint64_t size = 0;
    std::optional<std::string> fork = fStore->DataSlice(o->id, 12, 0, kWholeForkBytes + 1, &size);
    bool forkFollows = false;
    if (o->type == kFileType || fork) {
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, 43);
        Put16(r, 4, 0xFFFF);
        uint8_t* info = r.b + 8;
        std::string shortName = o->name.substr(0, 22), longName = o->name.substr(0, 62);
        info[96] = uint8_t(shortName.size());
        std::memcpy(info + 97, shortName.data(), shortName.size());
        std::optional<std::string> resource = fStore->Data(o->id, 13);
        if (!fork) size = 0;
        uint64_t rsize = resource ? resource->size() : 0;
        std::memcpy(info + 120, &size, 8);
        std::memcpy(info + 128, &rsize, 8);
        info[208] = uint8_t(longName.size());
        std::memcpy(info + 209, longName.data(), longName.size());
        SendReply(8, r);
        if (fork && size <= kWholeForkBytes) {
            SendData(objId, 12, *fork, 0, fork->size());
        } else if (fork) {
            DropFork(objId);
            fForks.push_back(OutgoingFork{objId, o->id, 12, 0, size, fStore->OpenFork(o->id, 12)});
            forkFollows = true;
        }
    }
    if (!forkFollows) SendOpenTail(objId, o->id);
}

namespace {

constexpr const char kListPrefix[] = "list:";
constexpr uint16_t kListClass = 12;  // the user class of an address-book list entry

// The store number of the address-book entry a recipient names ("list:<number>"), else 0.
int64_t ListEntryOf(const std::string& address) {
    if (address.compare(0, sizeof kListPrefix - 1, kListPrefix) != 0) return 0;
    const char* digits = address.c_str() + sizeof kListPrefix - 1;
    char* end = nullptr;
    long long n = std::strtoll(digits, &end, 10);
    return end != digits && *end == 0 && n > 0 ? n : 0;
}

// The server's order of a message's recipient entries, which its numbering (from 1) follows:
// the "to" entries, the copies, the sender with the other kind-34 entries, the blind copies.
constexpr uint16_t kRecipientOrder[] = {4, 5, 34, 14};

}  // namespace

// A message's recipients as item headers of data types 4, 5, 34 and 14 (the client files them in
// the message's second listing). A recipient naming an address-book entry carries the entry's
// name, its store number as UID and the list user class, so that the client can open it.
void CoreSession::SendRecipients(int16_t objId, int64_t storeId) {
    std::vector<CoreRecipient> all = fStore->Recipients(storeId);
    for (uint16_t kind : kRecipientOrder) {
        std::vector<tMGPItemHeader> group;
        for (const CoreRecipient& r : all) {
            if (r.kind != kind) continue;
            tMGPItemHeader h{};
            h.flags = kMGPItemLongForm;
            h.value1 = 0x00010000u;
            std::string name = r.address;
            if (int64_t entry = ListEntryOf(r.address)) {
                std::optional<CoreObject> e = fStore->GetObject(entry);
                if (!e) continue;
                h.flags |= kListClass;
                h.value2 = uint32_t(entry);
                name = e->name;
            }
            name = name.substr(0, kMGPItemNameMax);
            h.name[0] = uint8_t(name.size());
            std::memcpy(h.name + 1, name.data(), name.size());
            group.push_back(h);
        }
        size_t k = 0;
        while (k < group.size()) {
            tMGPMsg r{};
            Put16(r, 0, uint16_t(objId));
            Put16(r, 2, kind);
            Put16(r, 4, 0xFFFF);
            uint8_t* p = r.b + 10;
            uint16_t n = 0;
            while (k < group.size() && (p - r.b) + 15 + int(group[k].name[0]) <= 623) {
                p = PackItemHeader(&group[k], nullptr, nullptr, p);
                n++;
                k++;
            }
            Put16(r, 8, n);
            SendReply(8, r);
        }
    }
}

int64_t CoreSession::RecipientEntry(int64_t message, int16_t number) {
    if (number < 1) return 0;
    std::vector<CoreRecipient> all = fStore->Recipients(message);
    int32_t at = 0;
    for (uint16_t kind : kRecipientOrder) {
        // The sender heads the kind-34 entries; it names no entry to open.
        if (kind == 34 && ++at == number) return 0;
        for (const CoreRecipient& r : all) {
            if (r.kind != kind) continue;
            if (++at == number) return ListEntryOf(r.address);
        }
    }
    return 0;
}

void CoreSession::SendOpenTail(int16_t objId, int64_t storeId) {
    // Bodies, style, document-edit data and the alternate body.
    for (uint16_t kind : {uint16_t(6), uint16_t(32), uint16_t(42), uint16_t(70)}) {
        std::optional<std::string> d = fStore->Data(storeId, kind);
        if (d) SendData(objId, kind, *d, 0, d->size());
    }
    SendEndOfData(objId);
}

bool CoreSession::DropFork(int16_t objId) {
    for (auto it = fForks.begin(); it != fForks.end(); ++it) {
        if (it->objId != objId) continue;
        fForks.erase(it);
        return true;
    }
    return false;
}

void CoreSession::SendMoreData(size_t budget) {
    if (fState != kLoggedIn) {
        fForks.clear();
        return;
    }
    while (budget > 0 && !fForks.empty()) {
        OutgoingFork& f = fForks.front();
        uint64_t n = std::min<uint64_t>(budget, f.total - f.position);
        uint64_t total = 0;
        std::optional<std::string> slice;
        if (!n) slice = std::string();
        else if (f.cursor) slice = f.cursor->Read(f.position, f.position + n);
        else slice = fStore->DataSlice(f.storeId, f.kind, f.position, f.position + n, &total);
        bool gone = !slice || (n && slice->empty());
        if (!gone && !slice->empty()) {
            bool last = f.position + slice->size() >= f.total;
            SendData(f.objId, f.kind, *slice, 0, slice->size(), last);
            f.position += slice->size();
            budget -= std::min<size_t>(budget, slice->size());
        }
        if (gone || f.position >= f.total) {
            // Done, or the fork went away (deleted, shortened) while it went out: the open ends.
            if (gone) Log("data fork of object " + std::to_string(f.storeId) + " ended early at " +
                          std::to_string(f.position) + " of " + std::to_string(f.total) + " bytes");
            int16_t objId = f.objId;
            int64_t storeId = f.storeId;
            fForks.erase(fForks.begin());
            SendOpenTail(objId, storeId);
        }
    }
}

// One row's list information: the type block (type, subtype, the store number as location), the
// name 8010, the unique id 49, and the thread id 38 (a configuration form's number), the date 1004
// and the form id 8121 when the object has them.
std::string CoreSession::RowRecords(const CoreObject& o, size_t position, uint16_t statusOr) {
    (void)position;
    std::string block(16, '\0');
    // The list header: type and subtype bytes, the modification date (2-5: the store's stamp of
    // the object's last write), the status word (6-7) left 0 (a stored row is read and not
    // deleted), the store number as the location (8-11).
    block[0] = char(uint8_t(o.type));
    block[1] = char(uint8_t(o.subtype));
    std::vector<CoreField> rowFields = fStore->RowFields(o.id);
    // A message given its arrival date (8016, on the store's clock; an IMAP4 APPEND's date) is
    // dated by it rather than by its last write.
    uint32_t stamp = fStore->ModStamp(o.id);
    for (const CoreField& f : rowFields)
        if (f.id == kArrivalDateField && f.value.size() == 4)
            stamp = uint32_t(uint8_t(f.value[0])) << 24 | uint32_t(uint8_t(f.value[1])) << 16 |
                    uint32_t(uint8_t(f.value[2])) << 8 | uint8_t(f.value[3]);
    for (int i = 0; i < 4; i++) block[size_t(2 + i)] = char(stamp >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) block[size_t(8 + i)] = char(uint32_t(o.id) >> (24 - 8 * i));
    // The status word (0x8 draft, 0x10 deleted, 0x20 sent, 0x40 flagged, 0x80 unread), big-endian.
    uint16_t status = uint16_t(fStore->Status(o.id) | statusOr);
    block[6] = char(status >> 8);
    block[7] = char(status & 0xFF);
    std::string uid;
    AppendBE32(uid, uint32_t(o.id));
    // The message id 39: the site number as the high half, the store number as the low half.
    std::string messageId;
    if (fSiteId.empty()) fSiteId = fStore->Setting("site.id") + " ";  // the site does not change while running
    AppendBE32(messageId, uint32_t(std::atoll(fSiteId.c_str())));
    AppendBE32(messageId, uint32_t(o.id));
    // A calendar's entries carry their times and repeat pattern; a meeting copied into several
    // calendars keeps its own message id in each.
    std::vector<CoreField> calendar = fStore->CalendarRowFields(o);
    for (const CoreField& f : calendar)
        if (f.id == 39 && f.value.size() == 8) messageId = f.value;
    std::string recs = FieldRecord(2, 122, block) + FieldRecord(8010, 0, o.name.substr(0, 255)) +
                       FieldRecord(49, 14, uid) + FieldRecord(40, 14, uid) + FieldRecord(39, 122, messageId);
    // The subject 1001 is never sent as it is: an entry's name holds 63 characters, so a longer
    // subject of a mail row travels whole as the row's subject 9 (a counted text while it fits
    // one, else a text without a count byte), after the row's other fields.
    std::optional<CoreField> subject;
    for (CoreField& f : rowFields) {
        if (f.id == kArrivalDateField) continue;
        if (f.id == 1001) {
            if (o.type == 4) subject = std::move(f);
            continue;
        }
        recs += FieldRecord(f.id, f.kind, f.value);
    }
    if (subject && (subject->kind == 0 || subject->kind == 80 || subject->kind == 100 || subject->kind == 107) &&
        !subject->value.empty() && subject->value != o.name)
        recs += FieldRecord(9, subject->value.size() <= 255 ? 0 : 100, subject->value);
    for (const CoreField& f : calendar)
        if (f.id != 39 && f.id != 1004) recs += FieldRecord(f.id, f.kind, f.value);
    if (o.type == kFileType) {
        // A file's row tells its size (the data fork's bytes, 12) so that a listing needs no open.
        uint64_t size = 0;
        fStore->DataSlice(o.id, 12, 0, 0, &size);
        std::string bytes;
        AppendBE32(bytes, uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
        recs += FieldRecord(12, 14, bytes);
    }
    return recs;
}

// A data stream of one kind (6 body, 12 data fork, 32 style, 42 document edit, 70 alternate
// body): the bytes [from, to) in records of the packet size, the last one flagged.
void CoreSession::SendData(int16_t objId, uint16_t kind, const std::string& bytes, size_t from, size_t to,
                           bool flagLast) {
    to = std::min(to, bytes.size());
    from = std::min(from, to);
    size_t maxPayload = std::min<size_t>(MaxPayload(), 0x7FFF);
    size_t pos = from;
    do {
        size_t n = std::min(to - pos, maxPayload);
        bool last = flagLast && pos + n == to;
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, kind);
        Put16(r, 4, 0xFFFF);
        Put16(r, 8, uint16_t(n | (last ? 0x8000 : 0)));
        std::memcpy(r.b + 10, bytes.data() + pos, n);
        SendReply(8, r);
        pos += n;
    } while (pos < to);
}

bool CoreSession::HandleDataRange(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0));
    auto it = fObjects.find(objId);
    if (it == fObjects.end()) {
        SendResult(66, kCoreErrNoObject);
        return true;
    }
    const int64_t storeId = it->second.storeId;
    bool range = Get16(rec, 2) == 1;
    if (!range && DropFork(objId)) {
        // The client stops the fork that follows the open (it fetches the rest in ranges): the
        // open ends here.
        SendEndOfData(objId);
        SendResult(66, 0);
        return true;
    }
    uint16_t first = Get16(rec, 12), last = Get16(rec, 22);
    if (range && first == last && first >= 1000 && storeId) {
        // One field: a single-field message whose data type is the field id.
        std::optional<CoreField> f = fStore->GetField(storeId, first, -1);
        if (f) {
            std::string body = FieldRecord(first, SentKind(*f), f->value).substr(4);
            if (body.size() <= MaxPayload()) {
                tMGPMsg r{};
                Put16(r, 0, uint16_t(objId));
                Put16(r, 2, first);
                Put16(r, 4, 0xFFFF);
                Put16(r, 8, uint16_t(body.size() | 0x8000));
                std::memcpy(r.b + 10, body.data(), body.size());
                SendReply(8, r);
                SendEndOfData(objId);
                SendResult(66, 0);
                return true;
            }
        }
    }
    if (range && first < 1000) {
        // A range of data types, in their order: field data (20) and the data streams, the
        // first one from its offset, the last one up to its offset (0: to its end).
        uint64_t fromOffset = 0, toOffset = 0;
        std::memcpy(&fromOffset, rec.b + 4, 8);
        std::memcpy(&toOffset, rec.b + 14, 8);
        for (uint16_t kind : {uint16_t(6), uint16_t(12), uint16_t(13), uint16_t(20), uint16_t(32), uint16_t(42), uint16_t(70)}) {
            if (kind < first || kind > last) continue;
            if (kind == 20) {
                std::string recs = storeId ? std::string() : ProfileRecords();
                for (const CoreField& f : storeId ? fStore->Fields(storeId) : std::vector<CoreField>())
                    recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
                if (!recs.empty()) SendFieldStream(objId, -1, recs);
                continue;
            }
            // Only the range is read: a large file is fetched in many ranges.
            uint64_t from = kind == first ? fromOffset : 0;
            uint64_t to = kind == last && toOffset ? toOffset : UINT64_MAX;
            std::optional<std::string> d;
            if (storeId && kind == 12) {
                std::shared_ptr<CoreStore::ForkCursor>& cursor = it->second.forkCursor;
                if (!cursor) cursor = fStore->OpenFork(storeId, kind);
                if (cursor) d = cursor->Read(from, to);
                if (!d) {
                    // The fork changed size since the cursor opened: this range is read afresh.
                    cursor.reset();
                    d = fStore->DataSlice(storeId, kind, from, to, nullptr);
                } else if (to >= cursor->Size()) {
                    // The last range: the handle is not held while the object stays open.
                    cursor.reset();
                }
            } else if (storeId) {
                d = fStore->DataSlice(storeId, kind, from, to, nullptr);
            }
            if (!d) continue;
            if (!d->empty()) SendData(objId, kind, *d, 0, d->size());
        }
        SendEndOfData(objId);
        SendResult(66, 0);
        return true;
    }
    std::string recs = storeId ? std::string() : ProfileRecords();
    for (const CoreField& f : storeId ? fStore->Fields(storeId) : std::vector<CoreField>()) {
        if (range && (f.id < first || f.id > last)) continue;
        recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    }
    if (!recs.empty()) SendFieldStream(objId, -1, recs);
    SendEndOfData(objId);
    SendResult(66, 0);
    return true;
}

// ---- the gateway account --------------------------------------------------------------------------

// After the gateway account's login the server opens the account's desktop and mailbox on the
// gateway (special opens, class 63 {kind, index}: 10 the desktop, 1 with index 1 the mailbox) and
// its monitor object (class 7 {-4, -1}); the gateway answers with its own ObjIDs.
void CoreSession::StartGateway() {
    fGateway = true;
    Log("gateway account " + CoreLogText(fUser) + ": opening its desktop, mailbox and monitor");
    if (!fRequestFn) return;
    tMGPMsg desk{};
    Put16(desk, 0, 10);
    Put16(desk, 2, 0);
    fRequestFn(63, desk);
    tMGPMsg box{};
    Put16(box, 0, 1);
    Put16(box, 2, 1);
    fRequestFn(63, box);
    tMGPMsg monitor{};
    Put16(monitor, 0, uint16_t(-4));
    Put16(monitor, 2, uint16_t(-1));
    fRequestFn(7, monitor);
    fAwaiting[0] = 1;
    fAwaiting[1] = 2;
}

// An unmarked class-7 or class-63 message of the gateway account is the answer to the server's
// open while one is due and it has an answer's shape: a result (0 or an error code) first, an
// object type the server asked for (desktop, mailbox, monitor) and an ObjID. The gateway's own
// opens name a parent object first, which is never 0 for these classes in practice.
bool CoreSession::LooksLikeAnswer(int cls, const tMGPMsg& rec) {
    if (!fGateway || (cls != 7 && cls != 63) || fAwaiting[cls == 7 ? 0 : 1] <= 0) return false;
    uint16_t code = Get16(rec, 0);
    if (code != 0 && code < 1000) return false;
    if (code != 0) return true;
    uint8_t type = cls == 7 ? rec.b[3] : rec.b[10];
    int16_t id = int16_t(cls == 7 ? Get16(rec, 4) : ZPGetBE16(rec.b + 12));
    return (type == 0 || type == 24 || type == 36) && id > 0;
}

bool CoreSession::HandleGatewayReply(int cls, const tMGPMsg& rec, bool replyForm) {
    int& due = fAwaiting[cls == 7 ? 0 : 1];
    if (due <= 0) {
        Log("answer of class " + std::to_string(cls) + " that no request asked for ignored");
        return true;
    }
    due--;
    // The answer's layout is that of the open reply: result, object type (a byte at 2, or 10 for
    // class 63) and ObjID (at 4, or 12). Decoded as a request, only the words at 0, 2 and 4 were
    // turned to host order.
    const uint8_t* b = rec.b;
    uint16_t code = Get16(rec, 0);
    uint8_t type;
    int16_t id;
    if (cls == 7) {
        type = replyForm ? b[2] : b[3];
        id = int16_t(Get16(rec, 4));
    } else {
        type = b[10];
        id = int16_t(replyForm ? Get16(rec, 12) : ZPGetBE16(b + 12));
    }
    if (code != 0) {
        Log("the gateway refused the open (class " + std::to_string(cls) + ") with " + std::to_string(code));
    } else if (type == 36) {
        fMonitorRef = id;
        Log("the gateway opened its monitor object as " + std::to_string(id));
    } else if (type == 0) {
        fGatewayDesktop = id;
        Log("the gateway opened its desktop as " + std::to_string(id));
    } else if (type == 24) {
        fGatewayMailbox = id;
        Log("the gateway opened its mailbox as " + std::to_string(id));
    } else {
        Log("the gateway answered an open with object type " + std::to_string(type));
    }
    return true;
}

// The name field (8010) written to a row of an open container is that entry's name: the entry is
// renamed, so that every listing shows the new name, rather than given a field beside it. On an
// item the index counts the field's values, and the write stays a field like any other.
bool CoreSession::NamesARow(const OpenObject& open, uint16_t field, int32_t index) {
    return field == 8010 && index >= 0 && IsContainer(open.type);
}

bool CoreSession::RenameEntry(int16_t objId, int16_t index, const std::string& name) {
    int64_t entry = ObjectAt(objId, index);
    std::optional<CoreObject> o = entry > 0 ? fStore->GetObject(entry) : std::nullopt;
    if (!o) {
        SendResult(9, kCoreErrNoObject);
        return true;
    }
    size_t longest = o->type == kFileType ? kMaxFileName : 255;
    if (name.empty() || name.size() > longest || name.find('\0') != std::string::npos) {
        Log("rename refused: a name of " + std::to_string(name.size()) + " characters (1 to " +
            std::to_string(longest) + ")");
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    if (name == o->name) return true;
    if (!fStore->RenameObject(entry, name)) {
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Log("renamed object " + std::to_string(entry) + " to \"" + CoreLogText(name) + "\"");
    Changed(entry);
    return true;
}

// An item's unread bit (0x80) goes when it is opened; the other connections see the row change.
void CoreSession::MarkRead(int64_t storeId) {
    std::optional<CoreObject> o = fStore->GetObject(storeId);
    if (!o || IsContainer(o->type)) return;
    uint16_t status = fStore->Status(storeId);
    if (!(status & 0x80) || !fStore->SetStatus(storeId, uint16_t(status & ~0x80))) return;
    Changed(storeId);
}

// Class 9 with data type 1 {ObjID, 1, Index, the 70-byte list information from 6}: the entry's
// flagged bit (0x40 of the status word, bytes 6-7 of the copied type block) becomes the one sent;
// the rest of the record is the client's copy and is not taken. No answer when it is stored.
bool CoreSession::HandleListInfoUpdate(int16_t objId, int16_t index, const tMGPMsg& rec, int length) {
    if (length < 6 + 16) return End("list information update shorter than its type block");
    int64_t entry = ObjectAt(objId, index);
    if (entry <= 0) {
        SendResult(9, kCoreErrNoObject);
        return true;
    }
    uint16_t sent = uint16_t(rec.b[12] << 8 | rec.b[13]);
    uint16_t status = fStore->Status(entry);
    uint16_t now = uint16_t((status & ~0x40) | (sent & 0x40));
    if (now != status) {
        if (!fStore->SetStatus(entry, now)) {
            SendResult(9, kCoreErrBadRecord);
            return true;
        }
        Log("entry " + std::to_string(entry) + (now & 0x40 ? " flagged" : " unflagged"));
        Changed(entry);
    }
    return true;
}

// Class 9 with data type 15 {ObjID, 15, Index, state word at 6}: entry Index becomes unread
// (a state other than 0) or read. The word is taken as zero or not in either byte order. No
// answer when stored, 1005 for no such entry or a folder.
bool CoreSession::HandleUnreadUpdate(int16_t objId, int16_t index, const tMGPMsg& rec, int length) {
    if (length < 8) return End("unread update without its state word");
    int64_t entry = ObjectAt(objId, index);
    std::optional<CoreObject> o = entry > 0 ? fStore->GetObject(entry) : std::nullopt;
    if (!o || IsContainer(o->type)) {
        SendResult(9, kCoreErrNoObject);
        return true;
    }
    bool unread = rec.b[6] != 0 || rec.b[7] != 0;
    uint16_t status = fStore->Status(entry);
    uint16_t now = uint16_t(unread ? (status | 0x80) : (status & ~0x80));
    if (now == status) return true;
    if (!fStore->SetStatus(entry, now)) {
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Log("entry " + std::to_string(entry) + (unread ? " marked unread" : " marked read"));
    Changed(entry);
    return true;
}

std::vector<CoreObject> CoreSession::ListingObjects(int64_t container, const CoreSearch* search) {
    std::vector<CoreObject> kids = fStore->Children(container);
    // A message still being written is nobody's entry yet, not even its writer's.
    kids.erase(std::remove_if(kids.begin(), kids.end(), [&](const CoreObject& k) { return fStore->IsUnfinished(k.id); }),
               kids.end());
    if (!search) return kids;
    std::vector<CoreObject> rows;
    for (CoreObject& k : kids) {
        // A search selects items only: the folders below are not part of its answer.
        if (IsContainer(k.type) || !search->Matches(SearchItem(k))) continue;
        rows.push_back(std::move(k));
    }
    return rows;
}

std::vector<int64_t> CoreSession::ListingRows(int64_t container, const CoreSearch* search) {
    std::vector<int64_t> rows;
    for (const CoreObject& k : ListingObjects(container, search)) rows.push_back(k.id);
    return rows;
}

// What a search looks at: subject 1001 (else the name), sender 1002, the recipients by kind, the
// body (6), the stored Internet headers (8014), the date 1004, the status word and the body size.
CoreSearchItem CoreSession::SearchItem(const CoreObject& o) {
    CoreSearchItem m;
    auto text = [&](uint16_t id) {
        std::optional<CoreField> f = fStore->GetField(o.id, id, -1);
        return f ? f->value : std::string();
    };
    m.subject = text(1001);
    if (m.subject.empty()) m.subject = o.name;
    m.from = text(1002);
    m.headers = text(8014);
    for (const CoreRecipient& r : fStore->Recipients(o.id)) {
        std::string& to = r.kind == 5 ? m.cc : r.kind == 14 ? m.bcc : m.to;
        to += r.address + "\n";
    }
    if (std::optional<std::string> b = fStore->Data(o.id, 6)) {
        m.size = b->size();
        m.body = std::move(*b);
    }
    if (std::optional<CoreField> d = fStore->GetField(o.id, 1004, -1); d && d->value.size() == 4)
        m.date = uint32_t(uint8_t(d->value[0])) << 24 | uint32_t(uint8_t(d->value[1])) << 16 |
                 uint32_t(uint8_t(d->value[2])) << 8 | uint8_t(d->value[3]);
    m.status = fStore->Status(o.id);
    return m;
}

// Every open container on this connection whose listing the change touches gets the rows that
// changed as list information (data type 44 with the row): a new entry on a new row at the end, a
// changed one on its row, one that has left (moved, deleted, or no longer matching the search)
// on its row with the deleted bit (0x10), so that the row numbers the client holds stay valid.
// A change of one entry touches only that entry's row; only a change of the container itself
// (entries made, moved or deleted in bulk) compares the whole listing, by hash lookups.
void CoreSession::SendListUpdates(int64_t storeId, bool send) {
    if (fState != kLoggedIn) return;
    std::optional<CoreObject> entry;
    bool looked = false;
    for (auto& [objId, open] : fObjects) {
        if (objId < kFirstObjId || !open.rows || open.storeId <= 0) continue;
        if (!send && !open.live) continue;
        std::vector<int64_t>& rows = *open.rows;
        if (open.storeId != storeId) {
            auto known = std::find(rows.begin(), rows.end(), storeId);
            if (!looked) {
                entry = fStore->GetObject(storeId);
                looked = true;
            }
            const bool belongs = entry && entry->parent == open.storeId && !fStore->IsUnfinished(entry->id) &&
                                 (!open.search || (!IsContainer(entry->type) && open.search->Matches(SearchItem(*entry))));
            if (known == rows.end()) {
                if (!belongs || rows.size() >= 32767) continue;
                rows.push_back(storeId);
                if (send) SendFieldStream(objId, int16_t(rows.size() - 1), RowRecords(*entry, rows.size() - 1), 44);
            } else {
                size_t r = size_t(known - rows.begin());
                if (belongs) {
                    if (send) SendFieldStream(objId, int16_t(r), RowRecords(*entry, r), 44);
                } else {
                    CoreObject gone = entry ? *entry : CoreObject{storeId, open.storeId, 4, 0, std::string()};
                    if (send) SendFieldStream(objId, int16_t(r), RowRecords(gone, r, 0x10), 44);
                    rows[r] = 0;
                }
            }
            if (send) open.live = true;
            continue;
        }
        std::vector<int64_t> now = ListingRows(open.storeId, open.search.get());
        std::unordered_set<int64_t> listed(now.begin(), now.end());
        std::unordered_set<int64_t> had;
        // Rows that left, then rows that came.
        for (size_t r = 0; r < rows.size() && r < 32767; r++) {
            if (rows[r] <= 0) continue;
            had.insert(rows[r]);
            if (listed.count(rows[r])) continue;
            std::optional<CoreObject> o = fStore->GetObject(rows[r]);
            CoreObject gone = o ? *o : CoreObject{rows[r], open.storeId, 4, 0, std::string()};
            if (send) SendFieldStream(objId, int16_t(r), RowRecords(gone, r, 0x10), 44);
            rows[r] = 0;
        }
        for (int64_t id : now) {
            if (had.count(id) || rows.size() >= 32767) continue;
            rows.push_back(id);
            if (std::optional<CoreObject> o = fStore->GetObject(id); o && send)
                SendFieldStream(objId, int16_t(rows.size() - 1), RowRecords(*o, rows.size() - 1), 44);
        }
        if (send) open.live = true;
    }
}

void CoreSession::NotifyChanged(int64_t storeId) {
    SendListUpdates(storeId, !fOwnChange);
    if (!fGateway || fState != kLoggedIn || !Mine(storeId)) return;
    std::optional<CoreObject> o = fStore->GetObject(storeId);
    if (!o) return;
    // A change notice: one list item on object -11 whose field 49 is the unique id.
    SendFieldStream(kNoticeObj, 0, RowRecords(*o, 0), 44);
}

// ---- writes ----------------------------------------------------------------------------------------

void CoreSession::Changed(int64_t storeId) {
    fOwnChange = true;
    if (fConfig.changed) fConfig.changed(storeId);
    fOwnChange = false;
}

bool CoreSession::Mine(int64_t storeId) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    return u && storeId > 0 && Reachable(storeId, u->desktop);
}

int64_t CoreSession::ObjectAt(int16_t objId, int16_t index) {
    auto it = fObjects.find(objId);
    if (it == fObjects.end() || it->second.storeId == 0) return -1;
    int64_t id = it->second.storeId;
    if (index != -1 && it->second.rows && (it->second.live || it->second.search)) {
        // A listing this connection has seen: its rows keep their numbers while the folder changes.
        const std::vector<int64_t>& rows = *it->second.rows;
        id = index >= 0 && size_t(index) < rows.size() && rows[size_t(index)] > 0 ? rows[size_t(index)] : -1;
        if (id > 0) {
            std::optional<CoreObject> c = fStore->GetObject(id);
            if (!c || c->parent != it->second.storeId) id = -1;
        }
    } else if (index != -1) {
        std::vector<CoreObject> kids = ListingObjects(id, nullptr);
        id = index >= 0 && size_t(index) < kids.size() ? kids[size_t(index)].id : -1;
    }
    return Mine(id) ? id : -1;
}

void CoreSession::OpenStoreObject(int cls, const CoreObject& o, int16_t parentObj, int16_t index) {
    OpenObject oo{o.id, o.type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return;
    }
    SendOpenReply(cls, id, o, parentObj, index);
    SendObjectContent(id, oo);
}

// Class 13 {type byte, option byte, name (23) at 2, form id at 28, longer name (63) at 50}: a new
// object in the focused container, opened at once (class-7 open reply).
bool CoreSession::HandleCreate(const tMGPMsg& rec) {
    uint16_t type = rec.b[0];
    std::string name = rec.b[50] ? PString(rec, 50, 64) : PString(rec, 2, 24);
    uint16_t form = Get16(rec, 28);
    auto it = fObjects.find(fFocus);
    int64_t container = it != fObjects.end() ? it->second.storeId : -1;
    std::optional<CoreObject> c = container > 0 ? fStore->GetObject(container) : std::nullopt;
    if (type == 21) {
        Log("create of a user not supported");
        SendResult(13, kCoreErrNotSupported);
        return true;
    }
    if (!c || !IsContainer(c->type) || !Mine(c->id)) {
        SendResult(13, kCoreErrNoObject);
        return true;
    }
    std::vector<CoreField> fields;
    if (form) fields.push_back(CoreField{8121, -1, 7, std::string{char(form >> 8), char(form)}});
    // A message is written after it is made: until its writer closes it, it is unfinished and
    // shows in no listing.
    const bool message = type == kMessageType;
    std::optional<int64_t> id = message ? fStore->CreateUnfinished(c->id, type, name, fields)
                                        : fStore->CreateObject(c->id, type, 0, name, fields);
    std::optional<CoreObject> o = id ? fStore->GetObject(*id) : std::nullopt;
    if (!o) {
        SendResult(13, kCoreErrBadRecord);
        return true;
    }
    Log("created object " + std::to_string(*id) + " \"" + CoreLogText(name) + "\" of type " + std::to_string(type) +
        (message ? " (unfinished until closed)" : ""));
    if (!message) Changed(c->id);
    OpenStoreObject(7, *o, fFocus, -1);
    if (message) {
        for (auto& [objId, open] : fObjects)
            if (open.storeId == *id) fWriting[objId] = Writing{*id, false};
    }
    return true;
}

// Classes 21 (a new item in a container) and 27 (a new attachment of an item): {option, parent
// ObjID, -1, file information at 6 (its name at 16), second word at 64, name (255) at 128}. The
// answer comes in the request's class: {0, new ObjID, 12 (the data fork), then the data-fork bytes
// the server already holds as 64 bits}; the new object's data follows.
bool CoreSession::HandleNewItem(int cls, const tMGPMsg& rec) {
    int16_t parentObj = int16_t(Get16(rec, 2));
    std::string name = rec.b[128] ? PString(rec, 128, 256) : PString(rec, 16, 24);
    int64_t parent = ObjectAt(parentObj, -1);
    std::optional<CoreObject> p = parent > 0 ? fStore->GetObject(parent) : std::nullopt;
    if (!p || (cls == 21) != IsContainer(p->type)) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    if (name.empty() || name.size() > kMaxFileName) {
        Log("new file refused: a name of " + std::to_string(name.size()) + " characters (1 to " +
            std::to_string(kMaxFileName) + ")");
        SendResult(cls, kCoreErrBadRecord);
        return true;
    }
    // Option 1 replaces the entry of that name (or the entry at Index): the entry itself takes the
    // upload, so that its old data stays whole until the new data is stored. A non-zero caller's
    // value (at 64) continues the stored data fork: the reply tells its size, and what the upload
    // sends is stored after it.
    std::optional<CoreObject> o;
    bool replacing = false;
    uint64_t held = 0;
    if ((Get16(rec, 0) & 1) != 0) {
        int16_t index = int16_t(Get16(rec, 4));
        int64_t old = index >= 0 ? ObjectAt(parentObj, index) : -1;
        // By name, without regard to ASCII case, as clients find the entry to replace.
        auto lower = [](std::string v) {
            for (char& c : v)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            return v;
        };
        for (const CoreObject& k : index >= 0 ? std::vector<CoreObject>() : fStore->Children(parent))
            if (old <= 0 && lower(k.name) == lower(name)) old = k.id;
        std::optional<CoreObject> existing = old > 0 ? fStore->GetObject(old) : std::nullopt;
        if (existing && existing->type == kFileType) {
            o = existing;
            replacing = true;
            if (Get16(rec, 64) != 0) held = fStore->Data(existing->id, 12).value_or(std::string()).size();
        } else if (existing) {
            fStore->DeleteObject(existing->id);
        }
    }
    if (!o) {
        std::optional<int64_t> id = fStore->CreateObject(parent, kFileType, 0, name, {});
        o = id ? fStore->GetObject(*id) : std::nullopt;
    }
    if (!o) {
        SendResult(cls, kCoreErrBadRecord);
        return true;
    }
    OpenObject oo{o->id, o->type};
    int16_t objId = NewObjId(oo);
    if (objId < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    fRestarts.erase(objId);
    if (held) fRestarts[objId] = held;
    Log(std::string(replacing ? "replacing " : "new ") + (cls == 21 ? "item" : "attachment") + " " + std::to_string(o->id) +
        " \"" + CoreLogText(name) + "\"" + (held ? ", continuing after " + std::to_string(held) + " bytes" : ""));
    if (!replacing) Changed(parent);
    // The client takes the new ObjID from 2, and from 4 the fork whose bytes the server already
    // holds for the upload: 64-bit at 6, in host order (as the file information's sizes).
    tMGPMsg r{};
    Put16(r, 2, uint16_t(objId));
    Put16(r, 4, 12);
    std::memcpy(r.b + 6, &held, 8);
    SendReply(cls, r, 14);
    SendObjectContent(objId, oo);
    return true;
}

// The store number of an open object that a write of class cls names; 0 (after answering the
// write with the refusal) when the connection is not logged in or the object is not open or is the
// system profile.
int64_t CoreSession::WritableObject(int cls, int16_t objId) {
    auto it = fObjects.find(objId);
    if (fState == kLoggedIn && it != fObjects.end() && it->second.storeId != 0) return it->second.storeId;
    SendResult(cls, fState != kLoggedIn ? kCoreErrNotLoggedIn : kCoreErrNoObject);
    return 0;
}

// Upload chunk {ObjID, fork 12 or 13, 0, length with the end flag in bit 15, data at 8}. The
// chunks gather in a buffer that goes to the store as one piece whenever it fills, so that a large
// file is never held whole.
bool CoreSession::HandleUploadChunk(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t fork = Get16(rec, 2), word = Get16(rec, 6);
    int n = word & 0x7FFF;
    if (length < 8 || 8 + n > length) return End("malformed upload chunk");
    int64_t storeId = WritableObject(10, objId);
    if (storeId <= 0) return true;
    if (fUpload.active && (fUpload.objId != objId || fUpload.fork != fork)) CommitUpload("another fork began");
    if (!fUpload.active) {
        int64_t number = fStore->BeginUpload();
        fUpload = Upload{true, objId, storeId, fork, number, 0, std::string()};
    }
    if (fUpload.size + uint64_t(n) > kCoreMaxUpload) {
        Log("upload of fork " + std::to_string(fork) + " refused: it would pass " + std::to_string(kCoreMaxUpload >> 20) + " MiB");
        DropUpload();
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    fUpload.piece.append(reinterpret_cast<const char*>(rec.b + 8), size_t(n));
    fUpload.size += uint64_t(n);
    if (fUpload.piece.size() >= kUploadPieceBytes && !StoreUploadPiece()) {
        Log("store refused a piece of fork " + std::to_string(fork));
        DropUpload();
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    if (word & 0x8000) CommitUpload("");
    return true;
}

bool CoreSession::StoreUploadPiece() {
    if (fUpload.piece.empty()) return true;
    bool ok = fStore->AddUploadPiece(fUpload.number, fUpload.piece.data(), fUpload.piece.size());
    fUpload.piece.clear();
    return ok;
}

void CoreSession::DropUpload() {
    if (fUpload.active) fStore->DropUpload(fUpload.number);
    fUpload = Upload{};
}

void CoreSession::CommitUpload(const std::string& why) {
    if (!fUpload.active) return;
    if (!why.empty()) Log("fork " + std::to_string(fUpload.fork) + " stored without its end mark: " + why);
    if (!StoreUploadPiece()) {
        Log("store refused a piece of fork " + std::to_string(fUpload.fork));
        DropUpload();
        SendResult(10, kCoreErrBadRecord);
        return;
    }
    Upload u = std::move(fUpload);
    fUpload = Upload{};
    uint64_t keep = 0;
    if (auto restart = fRestarts.find(u.objId); restart != fRestarts.end() && u.fork == 12) {
        // A continued upload: what was stored before the restart point stays in front.
        uint64_t held = fStore->DataSize(u.storeId, 12);
        keep = restart->second;
        fRestarts.erase(restart);
        std::string refusal;
        if (held < keep)
            refusal = "the file holds " + std::to_string(held) + " bytes, fewer than the " + std::to_string(keep) + " it continues";
        else if (keep + u.size > kCoreMaxUpload)
            refusal = "it would pass " + std::to_string(kCoreMaxUpload >> 20) + " MiB";
        if (!refusal.empty()) {
            Log("continued upload of " + std::to_string(u.storeId) + " refused: " + refusal);
            fStore->DropUpload(u.number);
            SendResult(10, kCoreErrBadRecord);
            return;
        }
    }
    if (!fStore->CommitUpload(u.number, u.storeId, u.fork, keep)) {
        Log("store refused fork " + std::to_string(u.fork));
        SendResult(10, kCoreErrBadRecord);
        return;
    }
    Changed(u.storeId);
}

// Data chunk {ObjID, data type, index, u32 offset, u16 length, bytes}: writing at an offset keeps
// what lies before it and replaces the rest; the chunks of one write are stored together.
bool CoreSession::HandleDataChunk(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t kind = Get16(rec, 2);
    uint32_t offset = Get32(rec, 6);
    int n = Get16(rec, 10);
    if (length < 12 || 12 + n > length) return End("malformed data chunk");
    int64_t storeId = WritableObject(10, objId);
    if (storeId <= 0) return true;
    PendingValue& p = fPending;
    if (!(p.active && p.data && p.objId == objId && p.field == kind && offset == p.value.size())) {
        if (p.active) CommitPending();
        std::string base = fStore->Data(storeId, kind).value_or(std::string());
        if (offset > base.size()) {
            Log("data chunk of type " + std::to_string(kind) + " refused: offset " + std::to_string(offset) +
                " past the " + std::to_string(base.size()) + " bytes held");
            SendResult(10, kCoreErrBadRecord);
            return true;
        }
        base.resize(offset);
        p.active = true;
        p.data = true;
        p.objId = objId;
        p.storeId = storeId;
        p.field = kind;
        p.index = -1;
        p.kind = kind;
        p.head = 0;
        p.value.swap(base);
    }
    if (p.value.size() + size_t(n) > kCoreMaxFieldValue) {
        DropPending("the data would pass 16 MiB");
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    p.value.append(reinterpret_cast<const char*>(rec.b + 12), size_t(n));
    return true;
}

// Class 9 with a data type {ObjID, data type, -1, u32 offset, u16 length, bytes at 12}: the bytes
// replace those at the offset inside the data (growing it when they reach past its end); an offset
// past the end is refused with 1019. Stored at once.
bool CoreSession::HandleDataReplace(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t kind = Get16(rec, 2);
    uint32_t offset = Get32(rec, 6);
    int n = Get16(rec, 10);
    if (length < 12 || 12 + n > length) return End("malformed data update");
    int64_t storeId = WritableObject(9, objId);
    if (storeId <= 0) return true;
    std::string data = fStore->Data(storeId, kind).value_or(std::string());
    if (offset > data.size()) {
        Log("data update of type " + std::to_string(kind) + " refused: offset " + std::to_string(offset) +
            " past the " + std::to_string(data.size()) + " bytes held");
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    if (offset + size_t(n) > data.size()) data.resize(offset + size_t(n));
    std::memcpy(data.data() + offset, rec.b + 12, size_t(n));
    if (!fStore->PutData(storeId, kind, data)) {
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Changed(storeId);
    return true;
}

// Class 11 {ObjID, Index, 7 or 1}: deletes entry Index of the object (-1: the object itself),
// with everything below it. Answered {code, ObjID}.
bool CoreSession::HandleDelete(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0));
    int16_t index = int16_t(Get16(rec, 2));
    int64_t target = ObjectAt(objId, index);
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    uint16_t code = 0;
    std::optional<CoreObject> o = target > 0 ? fStore->GetObject(target) : std::nullopt;
    if (!o || !u) code = kCoreErrNoObject;
    else if (o->id == u->desktop) code = kCoreErrNotSupported;  // the desktop stays
    else if (!fStore->DeleteObject(o->id)) code = kCoreErrBadRecord;
    if (code == 0) {
        Log("deleted object " + std::to_string(o->id));
        for (auto w = fWriting.begin(); w != fWriting.end();)
            w = w->second.storeId == o->id ? fWriting.erase(w) : std::next(w);
        // The client keeps the entry's row, marked deleted: from now on the rows of this open keep
        // their numbers, as after list updates, instead of closing up.
        if (auto it = fObjects.find(objId); index != -1 && it != fObjects.end() && it->second.rows)
            it->second.live = true;
        Changed(o->parent);
    }
    tMGPMsg r{};
    Put16(r, 0, code);
    Put16(r, 2, uint16_t(objId));
    // The entry's index: the client marks that row of its listing deleted.
    Put16(r, 4, uint16_t(index));
    SendReply(11, r);
    return true;
}

// Classes 15 (move; option 2 with source and target the same object: reorder), 16 (copy) and
// 17 (link) over the 24-byte record {source ObjID, source Index, target ObjID, target Index, 1,
// -, -, source part kind, target part kind, option, source part, target part}. A source named
// with Index -1 and part kind 7 is the part-th entry of an item. Answered {code, source ObjID}.
bool CoreSession::HandleMoveCopy(int cls, const tMGPMsg& rec) {
    int16_t srcObj = int16_t(Get16(rec, 0)), srcIndex = int16_t(Get16(rec, 2));
    int16_t dstObj = int16_t(Get16(rec, 4)), dstIndex = int16_t(Get16(rec, 6));
    uint16_t srcKind = Get16(rec, 14), option = Get16(rec, 18);
    int16_t srcPart = int16_t(Get16(rec, 20));
    int64_t source = srcIndex == -1 && srcKind == 7 ? ObjectAt(srcObj, srcPart) : ObjectAt(srcObj, srcIndex);
    int64_t target = ObjectAt(dstObj, -1);
    std::optional<CoreObject> s = source > 0 ? fStore->GetObject(source) : std::nullopt;
    std::optional<CoreObject> t = target > 0 ? fStore->GetObject(target) : std::nullopt;
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    uint16_t code = 0;
    const char* what = cls == 15 ? "moved" : cls == 16 ? "copied" : "linked";
    if (!s || !t || !u || !IsContainer(t->type)) {
        code = kCoreErrNoObject;
    } else if (s->id == u->desktop) {
        code = kCoreErrNotSupported;
    } else if (cls == 15 && option == 2 && srcObj == dstObj) {
        what = "reordered";
        if (!fStore->ReorderObject(s->id, dstIndex)) code = kCoreErrBadRecord;
    } else if (cls == 15) {
        if (!fStore->MoveObject(s->id, t->id)) code = kCoreErrBadRecord;
    } else if (cls == 16) {
        if (!fStore->CopyObject(s->id, t->id)) code = kCoreErrBadRecord;
    } else {
        // A link is an entry of its own that opens its source.
        std::string ref;
        AppendBE32(ref, uint32_t(s->id));
        if (!fStore->CreateObject(t->id, s->type, s->subtype, s->name, {CoreField{kAliasField, -1, 14, ref}}))
            code = kCoreErrBadRecord;
    }
    if (code == 0) {
        Log(std::string(what) + " object " + std::to_string(s->id) + " to " + std::to_string(t->id));
        Changed(s->parent);
        if (t->id != s->parent) Changed(t->id);
    }
    tMGPMsg r{};
    Put16(r, 0, code);
    Put16(r, 2, uint16_t(srcObj));
    SendReply(cls, r);
    return true;
}

// Reply (class 25 {container ObjID, Index, reply type, form id}) and forward (class 24 {container
// ObjID, Index, option}): a new message beside the original with its subject taken over, opened
// at once (class-7 open reply).
bool CoreSession::HandleReplyForward(int cls, const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0)), index = int16_t(Get16(rec, 2));
    uint16_t replyType = Get16(rec, 4);
    if (cls == 25 && (replyType == 7 || replyType == 8 || replyType == 11)) {
        // Calendar answers (accept, decline, tentative) make no message to compose.
        Log("calendar reply of type " + std::to_string(replyType) + " taken");
        SendResult(25, 0);
        return true;
    }
    int64_t source = ObjectAt(objId, index);
    std::optional<CoreObject> s = source > 0 ? fStore->GetObject(source) : std::nullopt;
    if (!s || IsContainer(s->type)) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    std::string subject = s->name;
    if (std::optional<CoreField> f = fStore->GetField(s->id, 1001, -1); f && f->kind == 0) subject = f->value;
    subject = (cls == 25 ? "Re: " : "Fw: ") + subject;
    std::vector<CoreField> fields{CoreField{1001, -1, 0, subject}};
    uint16_t form = cls == 25 ? Get16(rec, 6) : 0;
    if (form) fields.push_back(CoreField{8121, -1, 7, std::string{char(form >> 8), char(form)}});
    std::optional<int64_t> id = fStore->CreateObject(s->parent, s->type, s->subtype, subject.substr(0, 255), fields);
    std::optional<CoreObject> o = id ? fStore->GetObject(*id) : std::nullopt;
    if (!o) {
        SendResult(cls, kCoreErrBadRecord);
        return true;
    }
    if (cls == 24) {
        // A forward carries the original's body and its attachments.
        if (std::optional<std::string> body = fStore->Data(s->id, 6)) fStore->PutData(o->id, 6, *body);
        for (const CoreObject& a : fStore->Children(s->id)) fStore->CopyObject(a.id, o->id);
    }
    Changed(s->parent);
    OpenStoreObject(7, *o, objId, -1);
    return true;
}

// The end of a message's writing (its close): 0 when it is stored whole and shown to every
// listing, this connection's included (the client has no row of it yet); otherwise the message
// is removed and the close answered with the refusal.
uint16_t CoreSession::FinishWriting(int16_t objId) {
    Writing w = fWriting[objId];
    fWriting.erase(objId);
    if (fUpload.active) {
        // An attachment whose upload never ended leaves the message incomplete.
        Log("upload of fork " + std::to_string(fUpload.fork) + " not stored: its message was closed first");
        DropUpload();
        w.failed = true;
    }
    if (!fStore->IsUnfinished(w.storeId)) return kCoreErrNoObject;
    if (w.failed || !fStore->FinishObject(w.storeId)) {
        fStore->DeleteObject(w.storeId);
        Log("message " + std::to_string(w.storeId) + " not stored: " + (w.failed ? "a write was refused" : "the store refused it"));
        return kCoreErrBadRecord;
    }
    Log("message " + std::to_string(w.storeId) + " stored");
    if (fConfig.changed) fConfig.changed(w.storeId);
    return 0;
}

void CoreSession::SendReply(int cls, const tMGPMsg& rec, int givenLength) {
    if (fSendFn && fState != kClosed) fSendFn(cls, rec, givenLength);
}

void CoreSession::SendResult(int cls, uint16_t code) {
    // A refused write may belong to a message being written (its fields, body, attachments): such
    // a message is not stored. An update of a kind this server keeps for no object at all (1017)
    // loses nothing of the message.
    if (code != 0 && code != kCoreErrNotSupported && (cls == 9 || cls == 10 || cls == 21 || cls == 27))
        for (auto& [objId, w] : fWriting) w.failed = true;
    tMGPMsg r{};
    if (cls >= kMGPClassCount) {
        // No codec row: the code travels as two bytes, most significant first.
        r.b[0] = uint8_t(code >> 8);
        r.b[1] = uint8_t(code);
        SendReply(cls, r, 2);
        return;
    }
    Put16(r, 0, code);
    int size = MGPBodySize[cls].reply < 2 ? 2 : MGPBodySize[cls].reply;
    SendReply(cls, r, size);
}
