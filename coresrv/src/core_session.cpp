#include "coresrv/core_session.h"
#include "zp/zp_hex.h"
#include "zp/zp_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>

#include <set>

#include "mgp/mgp_prims.h"

namespace {

// A short text longer than its one-byte length allows goes out as a long text (kind 100).
uint16_t SentKind(const CoreField& f) { return f.kind == 0 && f.value.size() > 255 ? 100 : f.kind; }

constexpr int kNegotiationVersion = 10174;  // servers from here negotiate link keys on object -9
constexpr int kAuthVersion = 5910;          // servers from here authenticate on object -6
constexpr int16_t kEncryptionObj = -9, kAuthObj = -6, kAddressObj = -3;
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
        case 9: return 10;
        case 10: return 12;
        case 12: return 4;
        case 25: return 8;
        case 63: return 15;
        case 66: return serverVersion > 12099 ? 36 : 28;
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
              config.randomSource) {}

CoreSession::~CoreSession() {
    if (!fClientRandom.empty()) OPENSSL_cleanse(fClientRandom.data(), fClientRandom.size());
    if (fPending.active) DropPending("the connection ended");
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
    (void)replyForm;
    if (cls < kMGPClassCount && length < MinimumBody(cls, fConfig.serverVersion))
        return End("request of class " + std::to_string(cls) + " with a short body (" + std::to_string(length) +
                   " bytes, needs " + std::to_string(MinimumBody(cls, fConfig.serverVersion)) + ")");
    if (cls == 63 && length < 15 + int(rec.b[14]))
        return End("open request of class 63 with a name longer than its body");
    // A value sent in chunks is complete once anything but its next chunk arrives.
    if (fPending.active && cls != 10) CommitPending();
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
        case 10: return HandleChunk(rec, length);
        case 7:
        case 25:
        case 63:
        case 66:
        case 12: {
            if (!loggedIn) {
                SendResult(cls, kCoreErrNotLoggedIn);
                return true;
            }
            if (faultNow) {
                Log("scripted fault: class " + std::to_string(cls) + " answered with " + std::to_string(f.code));
                SendResult(cls, uint16_t(f.code));
                return true;
            }
            if (cls == 66) return HandleDataRange(rec);
            if (cls == 12) {
                int16_t id = int16_t(Get16(rec, 0));
                tMGPMsg r{};
                Put16(r, 0, fObjects.erase(id) ? 0 : kCoreErrNoObject);
                Put16(r, 2, uint16_t(id));
                SendReply(12, r);
                return true;
            }
            return HandleOpen(cls, rec);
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
    CoreField f;
    f.id = field;
    f.index = index;
    f.kind = kind == 107 ? 0 : kind;
    if (kind == 0 || kind == 107) {
        if (value.empty()) return End("text field without its length byte");
        value = amt == 3 ? std::string() : value.substr(1, size_t(uint8_t(value[0])));
    }
    f.value = value;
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
        fPending.value.clear();
        return true;
    }
    if (!fStore->PutField(it->second.storeId, f)) {
        Log("store refused the update of field " + std::to_string(field));
        SendResult(9, kCoreErrBadRecord);
    }
    return true;
}

void CoreSession::CommitPending() {
    fPending.active = false;
    CoreField f;
    f.id = fPending.field;
    f.index = fPending.index;
    f.kind = fPending.kind;
    f.value.swap(fPending.value);
    if (!fStore->PutField(fPending.storeId, f)) {
        Log("store refused the update of field " + std::to_string(f.id));
        SendResult(9, kCoreErrBadRecord);
    }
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
    std::optional<CoreUser> u = fStore->FindUser(user);
    if (!u) {
        code = kCoreErrLoginRefused;
        why = "unknown user";
    } else if (u->password.empty()) {
        // An account without a password is locked, whatever proof comes.
        code = kCoreErrLoginRefused;
        why = "the account has no password";
    } else if (method == 0) {
        if (!CoreSameText(password, u->password)) code = kCoreErrLoginRefused;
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
    // Flags word carried unconverted (client host order): platform code in bits 11-15, bit 6 set.
    uint16_t flags = uint16_t((clientFlags & 0x1F) << 11 | 0x40);
    r.b[24] = uint8_t(flags);
    r.b[25] = uint8_t(flags >> 8);
    r.b[26] = uint8_t(int8_t(fConfig.timeZoneQuarters));
    Put16(r, 32, kCodePageUTF8);
    Put32(r, 34, fConfig.deterministic ? 0x6000000u : uint32_t(std::time(nullptr)));
    const char name[] = "coresrv";
    r.b[46] = sizeof name - 1;
    std::memcpy(r.b + 47, name, sizeof name - 1);
    if (code == 0) {
        fUser = u->name;
        OpenObject own{u->desktop, 0};
        fOwnObjId = NewObjId(own);
        Put16(r, 2, uint16_t(fOwnObjId));
        fState = kLoggedIn;
        Log("login of " + CoreLogText(fUser) + " (method " + std::to_string(method) + ")");
    } else {
        Log("login refused for \"" + CoreLogText(user) + "\" (method " + std::to_string(method) + "): " + why +
            ", code " + std::to_string(code));
    }
    for (auto& [id, value] : fLoginFields) OPENSSL_cleanse(value.data(), value.size());
    fLoginFields.clear();
    SendReply(4, r, 110);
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
        fNextObjId = int16_t(fNextObjId >= 32000 ? 1 : fNextObjId + 1);
        if (!fObjects.count(id)) {
            fObjects[id] = o;
            return id;
        }
    }
    return -1;
}

bool CoreSession::HandleOpen(int cls, const tMGPMsg& rec) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    int64_t storeId = -1;
    int16_t parentObj = 0;
    int16_t index = -1;
    if (cls == 25) {
        // Open query by store id: {first 0, second store id}; answered with (parent 0, index id).
        storeId = Get16(rec, 2);
    } else {
        parentObj = int16_t(Get16(rec, 0));
        index = int16_t(Get16(rec, 2));
        if (parentObj == 0) {
            storeId = index == -1 ? (u ? u->desktop : -1) : uint16_t(index);
        } else {
            auto it = fObjects.find(parentObj);
            if (it != fObjects.end()) {
                if (cls == 7 && index == -1) {
                    // The object itself: how a client opens its desktop from the object id of
                    // the login reply.
                    storeId = it->second.storeId;
                } else if (cls == 63 && index == -1) {
                    std::optional<int64_t> c = fStore->FindChildByName(it->second.storeId, PString(rec, 14, 101));
                    if (c) storeId = *c;
                } else {
                    std::vector<CoreObject> kids = fStore->Children(it->second.storeId);
                    if (index >= 0 && size_t(index) < kids.size()) storeId = kids[size_t(index)].id;
                }
            }
        }
    }
    std::optional<CoreObject> o = storeId > 0 ? fStore->GetObject(storeId) : std::nullopt;
    if (!o || !u || !Reachable(o->id, u->desktop)) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    if (cls == 25) {
        tMGPMsg r{};
        Put16(r, 4, uint16_t(storeId));
        SendReply(25, r);
        return true;
    }
    OpenObject oo{o->id, o->type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    uint16_t count = uint16_t(std::min<size_t>(fStore->Children(o->id).size(), 32767));
    tMGPMsg r{};
    if (cls == 7) {
        r.b[2] = uint8_t(o->type);
        r.b[3] = uint8_t(o->subtype);
        Put16(r, 4, uint16_t(id));
        Put16(r, 8, count);
        Put16(r, 34, kCodePageUTF8);
    } else {
        Put16(r, 2, uint16_t(index));
        Put16(r, 4, uint16_t(parentObj));
        r.b[10] = uint8_t(o->type);
        r.b[11] = uint8_t(o->subtype);
        Put16(r, 12, uint16_t(id));
        Put16(r, 16, count);
        Put16(r, 42, kCodePageUTF8);
    }
    SendReply(cls, r);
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
    // Listing: one long item header per child, UID = store id; containers as data type 4,
    // the other items as data type 5.
    if (IsContainer(o->type)) {
        std::vector<CoreObject> kids = fStore->Children(o->id);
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
    // The object's own item (data type 44): the type block, then its fields.
    std::string recs;
    std::string block(16, '\0');
    // The client reads the object type and subtype as the block's first two bytes.
    block[0] = char(uint8_t(o->type));
    block[1] = char(uint8_t(o->subtype));
    for (int i = 0; i < 4; i++) block[size_t(4 + i)] = char(uint32_t(o->id) >> (24 - 8 * i));
    recs += FieldRecord(2, 122, block);
    for (const CoreField& f : fStore->Fields(o->id)) {
        recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    }
    SendFieldStream(objId, -1, recs, 44);
    SendEndOfData(objId);
}

bool CoreSession::HandleDataRange(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0));
    auto it = fObjects.find(objId);
    if (it == fObjects.end()) {
        SendResult(66, kCoreErrNoObject);
        return true;
    }
    bool range = Get16(rec, 2) == 1;
    uint16_t first = Get16(rec, 12), last = Get16(rec, 22);
    if (range && first == last && first >= 1000) {
        // One field: a single-field message whose data type is the field id.
        std::optional<CoreField> f = fStore->GetField(it->second.storeId, first, -1);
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
    std::string recs;
    for (const CoreField& f : fStore->Fields(it->second.storeId)) {
        if (range && (f.id < first || f.id > last)) continue;
        recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    }
    if (!recs.empty()) SendFieldStream(objId, -1, recs);
    SendEndOfData(objId);
    SendResult(66, 0);
    return true;
}

void CoreSession::SendReply(int cls, const tMGPMsg& rec, int givenLength) {
    if (fSendFn && fState != kClosed) fSendFn(cls, rec, givenLength);
}

void CoreSession::SendResult(int cls, uint16_t code) {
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
