// The login: the key negotiation, the challenge and the account's login itself.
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
#include "core_session_internal.h"
#include "zp/zp_date.h"

using namespace coresess;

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

namespace {
// Account names compare without regard to ASCII case, as the seed's settings store them.
std::string LowerName(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}
}  // namespace

std::string CoreSession::LoginField(uint16_t id) const {
    auto it = fLoginFields.find(id);
    return it == fLoginFields.end() ? std::string() : it->second;
}

// A challenge a client of the gateway was posed, with the answer it gave: field 1001 the
// challenge, 1002 the answer, in hexadecimal, alone or after the user name and a blank.
// Method 1 (APOP, CRAM-MD5, the FTP MD5 challenge): MD5(challenge + password) for APOP, the
// HMAC-MD5 of the challenge keyed with the password for the others. Method 2, an SMTP client's
// CRAM-MD5 exchange (RFC 2195): the HMAC only, and a wrong digest is a wrong password.
uint16_t CoreSession::CheckChallengeAnswer(int method, const CoreUser& u, const char** why) {
    std::string challenge = LoginField(1001), answer = LoginField(1002);
    if (size_t blank = answer.rfind(' '); blank != std::string::npos) answer.erase(0, blank + 1);
    for (char& c : answer)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    bool ok = false;
    if (!challenge.empty() && answer.size() == 32) {
        std::string cram = CoreHMACHex("MD5", u.password, challenge);
        ok = CoreSameText(answer, cram);
        OPENSSL_cleanse(cram.data(), cram.size());
        if (method == 1) {
            std::string apop = CoreMD5Hex(challenge + u.password);
            ok = CoreSameText(answer, apop) | ok;
            OPENSSL_cleanse(apop.data(), apop.size());
        }
    }
    OPENSSL_cleanse(answer.data(), answer.size());
    if (ok) return 0;
    *why = method == 1 ? "wrong challenge answer" : "wrong CRAM-MD5 digest";
    return method == 1 ? kCoreErrBadProof : kCoreErrLoginRefused;
}

// Method 7: the password in a 128-byte block, encrypted with the negotiated key when there is one
// and masked with the challenge: a length byte, then the password.
uint16_t CoreSession::CheckEncryptedPassword(const CoreUser& u) {
    std::vector<uint8_t> block;
    if (!FromHexText(LoginField(1009), &block) || block.size() != 128) return kCoreErrLoginRefused;
    uint16_t code = kCoreErrLoginRefused;
    if (fNegotiated) block = fKey->PrivateRaw(block.data(), block.size());
    if (block.size() == 128) {
        size_t m = std::min<size_t>(fChallenge.size(), 128);
        for (size_t i = 0; i < m; i++) block[i] ^= uint8_t(fChallenge[i]);
        size_t n = block[0];
        std::string pw = n < 128 ? std::string(reinterpret_cast<char*>(block.data() + 1), n) : std::string();
        if (CoreSameText(pw, u.password)) code = 0;
        OPENSSL_cleanse(pw.data(), pw.size());
    }
    OPENSSL_cleanse(block.data(), block.size());
    return code;
}

// The proof of a named account's login by its method: 0, or the refusal's code with why set
// where the code alone does not say it.
uint16_t CoreSession::CheckLoginProof(int method, const std::string& user, const std::string& password,
                                      const CoreUser& u, std::string* webWhy, const char** why) {
    switch (method) {
    case 0:
        return CoreSameText(password, u.password) ? 0 : kCoreErrLoginRefused;
    case 1: case 2:
        return CheckChallengeAnswer(method, u, why);
    case 4:
        return 0;  // the ticket was the proof
    default:
        break;
    }
    if (fChallenge.empty()) return kCoreErrNotSupported;
    switch (method) {
    case 12: case 13: {
        uint16_t code = CheckDigestLogin(method, user, u.password, webWhy);
        if (code) *why = webWhy->c_str();
        return code;
    }
    case 3: {
        std::string proof = LoginField(1002);
        bool ok = CoreSameText(proof, CoreHMACHex("MD5", CoreStore::MakeMD5Digest(user, u.password), fChallenge));
        ok = ok || CoreSameText(proof, CoreHMACHex("MD5", u.md5Digest, fChallenge));
        return ok ? 0 : kCoreErrLoginRefused;
    }
    case 14: {
        std::string key = CoreSHA512Hex(CoreUpper(user) + u.password);
        bool ok = CoreSameText(LoginField(1002), CoreHMACHex("SHA512", key, fChallenge));
        OPENSSL_cleanse(key.data(), key.size());
        return ok ? 0 : kCoreErrLoginRefused;
    }
    case 7:
        return CheckEncryptedPassword(u);
    default:
        return kCoreErrNotSupported;
    }
}

// The answer's fields every login gets, refused or not: the result, the server's version, flags,
// zone, code page and clock, and the site.
void CoreSession::FillLoginAnswer(tMGPMsg& r, uint16_t code, uint16_t clientFlags) {
    Put16(r, 0, code);
    Put16(r, 22, fConfig.serverVersion);
    // Flags word carried unconverted (client host order): platform code in bits 11-15, bit 6 set,
    // bit 2 for a server that speaks UTF-8.
    uint16_t flags = uint16_t((clientFlags & 0x1F) << 11 | 0x40 | 0x04);
    r.b[24] = uint8_t(flags);
    r.b[25] = uint8_t(flags >> 8);
    r.b[26] = uint8_t(int8_t(fConfig.timeZoneQuarters));
    Put16(r, 32, kCodePageUTF8);
    // The server's clock: its wall-clock time in its own zone, seconds since 1904.
    Put32(r, 34, fConfig.deterministic ? 0x6000000u
                                       : uint32_t(int64_t(std::time(nullptr)) + kZPUnixEpochSeconds +
                                                  int64_t(fConfig.timeZoneQuarters) * 900));
    // The site: its number at 42 (the high word of the site's message ids), its name as the
    // counted string at 46.
    std::string siteName = fStore->Setting("site.name");
    if (siteName.empty()) siteName = "coresrv";
    siteName = siteName.substr(0, 63);
    Put32(r, 42, uint32_t(std::strtoul(fStore->Setting("site.id").c_str(), nullptr, 10)));
    r.b[46] = uint8_t(siteName.size());
    std::memcpy(r.b + 47, siteName.data(), siteName.size());
}

// A login that succeeded: the session becomes the user's, and the answer carries the desktop, the
// previous login time, the feature and relay words and the login information.
void CoreSession::AcceptLogin(tMGPMsg& r, const CoreUser& u, bool guest, int method, uint16_t clientFlags) {
    fUser = u.name;
    fObjects[kDesktopObjId] = OpenObject{u.desktop, 0};
    fOwnObjId = kDesktopObjId;
    Put16(r, 2, uint16_t(fOwnObjId));
    // The user's previous login time (the clock of the items' modification dates): clients
    // count what changed since then as new.
    // The time is written once the turn's answers have gone out (CoreServer::Run).
    Put32(r, 6, fStore->NoteLogin(fUser));
    // Feature word, carried unconverted like the flags: 0x80 an administrator's login.
    uint32_t features = fStore->IsAdmin(fUser) ? 0x80 : 0;
    // A user who may relay mail through the gateway: bit 20 of the word at 38 (read by
    // gateways of servers from 10198), and the privilege bits an older server's gateway
    // checks in the word at 28 (5, 19, 26, 29, 30, 31); both carried unconverted.
    uint32_t relay = 0;
    if (fStore->Setting("relay:" + LowerName(fUser)) == "1") {
        relay = 1u << 20;
        features |= 1u << 5 | 1u << 19 | 1u << 26 | 1u << 29 | 1u << 30 | 1u << 31;
    }
    for (int i = 0; i < 4; i++) {
        r.b[28 + i] = uint8_t(features >> (8 * i));
        r.b[38 + i] = uint8_t(relay >> (8 * i));
    }
    AddLoginInfo(r);
    fState = kLoggedIn;
    Log(guest ? "guest login as " + CoreLogText(fUser)
              : "login of " + CoreLogText(fUser) + " (method " + std::to_string(method) + ")");
    if ((clientFlags & 0x1F) == 12)
        Log("SMTP login of " + CoreLogText(fUser) + (relay ? ": may relay" : ": may not relay"));
}

bool CoreSession::HandleLogin(const tMGPMsg& rec) {
    if (fState == kLoggedIn) {
        SendResult(4, kCoreErrNotSupported);
        return true;
    }
    if (fState == kNegotiating) return End("login request before the key negotiation ended");
    if (++fLoginAttempts > fConfig.maxLoginAttempts) return End("login flood");
    std::string user = fLoginFields.count(1003) ? LoginField(1003) : PString(rec, 0, 16);
    std::string password = fLoginFields.count(1004) ? LoginField(1004) : PString(rec, 16, 14);
    uint16_t clientFlags = uint16_t(rec.b[34] | rec.b[35] << 8);  // carried unconverted: client host order
    fLoginService = uint16_t(clientFlags & 0x1F);
    int method = Get16(rec, 38);
    uint16_t code = 0;
    const char* why = "wrong password";
    std::string webWhy;  // why a ticket or Digest login was refused
    // A login by ticket (method 4) names its user through the ticket alone.
    if (method == 4) user = TicketUser(LoginField(1009), &webWhy);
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
    } else if (method == 4 && !webWhy.empty()) {
        code = kCoreErrLoginRefused;
        why = webWhy.c_str();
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
    } else {
        code = CheckLoginProof(method, user, password, *u, &webWhy, &why);
    }
    if (code == kCoreErrNotSupported) why = "method not supported";
    OPENSSL_cleanse(password.data(), password.size());
    tMGPMsg r{};
    FillLoginAnswer(r, code, clientFlags);
    if (code == 0) {
        AcceptLogin(r, *u, guest, method, clientFlags);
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

