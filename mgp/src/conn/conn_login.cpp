// Settings and profiles, link key negotiation, authentication and the login request and reply.
#include <algorithm>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "charset/digest.h"
#include "conn_internal.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_codepage.h"
#include "zp/zp_mem.h"
#include "zp/zp_string.h"

using namespace mgp_conn;

namespace {

const uint8_t kEmptyText[1] = {0};

void Wipe(void* p, size_t n) {
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}

}  // namespace

// ---- cipher checks --------------------------------------------------------------------------------

void CMGConnObject::GetCipherMasks(uint32_t* preferred, uint32_t* acceptable) {
    int ov = fSession ? fSession->GetEncryptOverride() : -1;
    ConnCipherMasks(ov == 0 ? 0 : ov == 2 ? 2 : 3, preferred, acceptable);
}

bool CMGConnObject::IsCipherActive(int kind) {
    uint32_t p, a;
    ConnCipherMasks(kind, &p, &a);
    return fSession && (fSession->GetCipher() & a) != 0;
}

bool CMGConnObject::IsPasswordLoginAllowed() {
    if (fAuthMethod != 0 && fAuthMethod != 7 && fAuthMethod != 19) return true;
    uint8_t v[64];
    ConnProfileString(ConOpts.settings.c_str(), "REQDIGPW", v, 31);
    return static_cast<int16_t>(ZPPStrToNum(v, nullptr)) == 0;
}

// ---- login ----------------------------------------------------------------------------------------

ZPErr CMGConnObject::SendLoginField(const void* data, int32_t length, uint16_t fieldID, uint16_t kind) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(-6));
    ZPStore16(rec + 2, uint16_t(static_cast<int16_t>(fieldID)));
    ZPPutBE16(rec + 10, kind);
    uint8_t* v = rec + 12;
    int32_t vlen;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    switch (kind) {
    case 0: {
        int32_t n = std::min(std::max(length, 0), 255);
        v[0] = static_cast<uint8_t>(n);
        memcpy(v + 1, d, n);
        vlen = n + 3;
        break;
    }
    case 6:
    case 7: {
        int16_t x = 0;
        memcpy(&x, d, std::min<int32_t>(length, 2));
        ZPPutBE16(v, static_cast<uint16_t>(x));
        vlen = 4;
        break;
    }
    case 14: {
        uint32_t x = 0;
        memcpy(&x, d, std::min<int32_t>(length, 4));
        ZPPutBE32(v, x);
        vlen = 6;
        break;
    }
    default: {
        int32_t n = std::min(std::max(length, 0), kUpdateInline - 2);
        memcpy(v, d, n);
        vlen = n + 2;
    }
    }
    ZPStore16(rec + 8, uint16_t(static_cast<int16_t>(vlen)));
    return SendVia(fSession, 9, rec, false);
}

ZPErr CMGConnObject::SendLoginText(std::string* text, bool* present, uint16_t fieldID, uint16_t kind) {
    if (!*present) return 0;
    ZPErr rc = SendLoginField(text->data(), static_cast<int32_t>(text->size()), fieldID, kind);
    Wipe(text->data(), text->size());
    text->clear();
    *present = false;
    return rc;
}

void CMGConnObject::SendLoginAddress(const uint8_t* address, bool force) {
    int n = std::min<int>(address[0], 63);
    if (!force && n == ConOpts.loginAddress[0] && memcmp(address + 1, ConOpts.loginAddress + 1, n) == 0) return;
    uint8_t copy[64];
    copy[0] = static_cast<uint8_t>(n);
    memcpy(copy + 1, address + 1, n);
    memcpy(ConOpts.loginAddress, copy, sizeof copy);
    if (n == 0) return;
    Trace(4, "MGP: SendLoginAddress %.*s", n, reinterpret_cast<const char*>(copy + 1));
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(-3));
    ZPStore16(rec + 2, uint16_t(20));
    ZPStore16(rec + 10, uint16_t(static_cast<int16_t>(n + 7)));
    uint8_t* p = rec + 12;
    ZPPutBE16(p, 1008);
    ZPPutBE16(p + 2, static_cast<uint16_t>(n + 3));
    ZPPutBE16(p + 4, 0);
    p[6] = static_cast<uint8_t>(n);
    memcpy(p + 7, copy + 1, n);
    SendVia(fSession, 9, rec, false);
}

void CMGConnObject::SendLogin() {
    ZPErr err = 0;
    uint32_t pref, acc;
    GetCipherMasks(&pref, &acc);
    if (!fSession || (fSession->GetCipher() & acc) == 0) err = kConnErrCipher;
    else if (!IsPasswordLoginAllowed()) err = kConnErrPasswordRefused;
    if (err) {
        fFailureCode = err;
        ConOpts.lastError = err;
        Disconnect(false);
        ReportError(0, err, kEmptyText);
        return;
    }
    uint8_t address[64];
    memcpy(address, ConOpts.loginAddress, sizeof address);
    SendLoginAddress(address, true);
    uint32_t version = GetServerVersion();
    uint8_t rec[kMGPRecvRecord] = {0};
    auto toClient = [&](const uint8_t* in, uint8_t* out) {
        memcpy(out, in, static_cast<size_t>(in[0]) + 1);
        if (version < 10534) CharsetConvertPString(out, 256, kCPUTF8, static_cast<uint16_t>(fClientCharset));
    };
    if (fAuthMethod != 0 && fAuthMethod != 19) {
        SendLoginText(&fConnText[0], &fHasConnText[0], 1001, 122);
        SendLoginText(&fConnText[1], &fHasConnText[1], 1002, 122);
        if (fHasConnText[2]) SendLoginText(&fConnText[2], &fHasConnText[2], 1009, 122);
        else SendLoginText(&ConOpts.token, &ConOpts.hasToken, 1009, 122);
        for (int i = 0; i < 4; i++) SendLoginText(&ConOpts.extra[i], &ConOpts.hasExtra[i], 1013 + i, 122);
    } else {
        uint8_t pw[256];
        toClient(ConOpts.password, pw);
        int n = std::min<int>(pw[0], 13);
        rec[16] = static_cast<uint8_t>(n);
        memcpy(rec + 17, pw + 1, n);
        if (pw[0] > 13) SendLoginField(pw + 1, pw[0], 1004, 0);
        Wipe(pw, sizeof pw);
    }
    if (ConOpts.loginOption) SendLoginField(&ConOpts.loginOption, 2, 1017, 7);
    if (version < 10751) {
        uint16_t platform = fClientFlags & 0x1F;
        uint16_t repl = platform == 20 ? 10 : (platform == 27 || platform == 30) ? 1 : platform;
        fClientFlags = static_cast<uint16_t>((fClientFlags & ~0x1F) | repl);
    }
    uint8_t user[256];
    toClient(ConOpts.userID, user);
    int un = std::min<int>(user[0], 15);
    rec[0] = static_cast<uint8_t>(un);
    memcpy(rec + 1, user + 1, un);
    if (user[0] > 15) SendLoginField(user + 1, user[0], 1003, 0);
    ZPStore16(rec + 32, uint16_t(fClientKind));
    ZPStore16(rec + 34, uint16_t(static_cast<int16_t>(fClientFlags | 0x20)));
    ZPStore16(rec + 36, uint16_t(fClientCharset));
    ZPStore16(rec + 38, uint16_t(static_cast<int16_t>(fAuthMethod == 19 ? 0 : fAuthMethod)));
    fState = kConnLoginSent;
    SendVia(fSession, 4, rec, false);
    Wipe(rec + 16, 14);
    ReportProgress(kConnLoginSent, fLastProgress, fAttemptsLeft, -1, nullptr);
}

ZPErr CMGConnObject::HandleLoginReply(uint8_t* record) {
    memcpy(fLoginReply, record, sizeof fLoginReply);
    uint16_t flags = static_cast<uint16_t>(int16_t(ZPLoad16(record + 24)));
    if ((flags >> 11) != (fClientFlags & 0x1F)) ZPStore16(record, uint16_t(static_cast<int16_t>(kConnErrPlatform)));
    if (CMGServObject* o = FindServObject(-9)) o->QueueClose();
    if (CMGServObject* o = FindServObject(-6)) o->QueueClose();
    if (!(flags & 0x40)) ZPStore16(record, uint16_t(static_cast<int16_t>(kConnErrLoginFlags)));
    if (int16_t(ZPLoad16(fLoginReply + 32)) == 0) ZPStore16(fLoginReply + 32, uint16_t(10000));
    uint16_t version = static_cast<uint16_t>(int16_t(ZPLoad16(fLoginReply + 22)));
    auto word = [&](int off) { return static_cast<uint16_t>(int16_t(ZPLoad16(fLoginReply + off))); };
    auto set = [&](int off, int bit, bool v) {
        uint16_t w = word(off);
        w = v ? static_cast<uint16_t>(w | (1u << bit)) : static_cast<uint16_t>(w & ~(1u << bit));
        ZPStore16(fLoginReply + off, uint16_t(static_cast<int16_t>(w)));
    };
    auto bit = [&](int off, int b) { return (word(off) >> b & 1) != 0; };
    if (version < 10185) {
        set(30, 8, bit(28, 14));
        set(38, 5, bit(30, 3));
        set(38, 6, bit(28, 5));
        set(38, 4, bit(28, 14));
        set(38, 2, bit(30, 1));
        set(38, 15, bit(28, 11));
        set(38, 13, bit(28, 11));
        set(40, 7, bit(30, 13));
        set(40, 6, bit(30, 13));
        set(40, 5, bit(30, 13));
        set(38, 3, bit(30, 3));
        set(38, 8, true);
        set(38, 9, true);
        set(38, 10, true);
    }
    if (version < 11933) set(40, 13, bit(28, 0));
    int32_t result;
    if (fResuming) {
        // The resume ends here either way: a refused one must not leave later connects resuming.
        result = HandleResume(int16_t(ZPLoad16(record)));
        fResuming = false;
    } else {
        result = HandleLogin(record);
    }
    if (result == 0) {
        fState = kConnLoggedIn;
        return 0;
    }
    if (result == 9) return 9;
    if (int16_t(ZPLoad16(record)) == 0) ZPStore16(record, uint16_t(static_cast<int16_t>(result)));
    fFailureCode = int16_t(ZPLoad16(record));
    Disconnect(false);
    return ErrorExit(record, nullptr);
}

// ---- key negotiation ------------------------------------------------------------------------------

CEncryptionServObject::CEncryptionServObject(CMGConnObject* conn) : CMGServObject(conn) {
    fSession = conn ? conn->fSession : nullptr;
}

CEncryptionServObject::~CEncryptionServObject() {
    Wipe(fExponent, sizeof fExponent);
    Wipe(fModulus, sizeof fModulus);
    Wipe(fKeyMaterial, sizeof fKeyMaterial);
    Wipe(fClientRandom, sizeof fClientRandom);
    fExponentLength = fModulusLength = fKeyLength = 0;
}

void CEncryptionServObject::HandleReply(int, uint8_t* record) {
    ZPErr code = int16_t(ZPLoad16(record));
    if (code) {
        fSecretSent = false;
        ReportError(0, code, kEmptyText);
    }
}

uint32_t CEncryptionServObject::PickCipher(uint32_t offer) {
    uint32_t pref = 0, acc = 0;
    if (ConnValid()) fConn->GetCipherMasks(&pref, &acc);
    uint32_t c = LowestCommonBit(offer, pref);
    return c ? c : LowestCommonBit(offer, acc);
}

bool CEncryptionServObject::EncryptWithServerKey(uint8_t* out, const uint8_t* in, int length) {
    tRSAKey* key = NewRSAKey();
    bool ok = key && SetRSAComponent(key, kRSAPublicExponent, fExponent, fExponentLength) == 0 &&
              SetRSAComponent(key, kRSAModulus, fModulus, fModulusLength) == 0 &&
              RSAPublicRaw(length, in, out, key) == length;
    FreeRSAKey(key);
    return ok;
}

namespace {
bool TakeKeyBytes(uint8_t* dest, uint8_t* value, int32_t length, int32_t capacity) {
    uint16_t kind;
    memcpy(&kind, value, 2);
    if (kind != 122 || length < 0 || length > capacity) return false;
    memcpy(dest, value + 2, length);
    memset(value + 2, 0, length);
    return true;
}
}  // namespace

void CEncryptionServObject::HandleFieldData(int32_t fieldID, int32_t, uint8_t* data, int32_t length, int last) {
    switch (fieldID) {
    case 1000: {
        uint32_t offer = 0;
        if (length >= 4) memcpy(&offer, data + 2, 4);
        else if (length >= 2) { uint16_t s; memcpy(&s, data + 2, 2); offer = s; }
        fChosenCipher = PickCipher(offer);
        break;
    }
    case 1100:
        if (TakeKeyBytes(fExponent, data, length, 128)) fExponentLength = length;
        break;
    case 1104:
        if (TakeKeyBytes(fModulus, data, length, 128)) fModulusLength = length;
        break;
    case 1200: {
        if (!fSecretSent) return;
        int32_t n = std::min(length, 128);
        if (!TakeKeyBytes(fKeyMaterial, data, n, 128)) return;
        fKeyLength = n;
        for (int32_t i = 0; i < n; i++) fKeyMaterial[i] ^= fClientRandom[i];
        int32_t h = n > 0 ? (n - 1) / 2 : 0;
        // The session this negotiation began on may be gone (the link failed and was opened
        // again while this object lived on): its keys are then nobody's, and the pointer kept
        // from the start must not be followed.
        CMGPSessionLink* live = ConnValid() ? fConn->fSession : nullptr;
        if (live != fSession) {
            Wipe(fKeyMaterial, sizeof fKeyMaterial);
            fSession = nullptr;
            return;
        }
        ZPErr rc = live ? live->SetKeys(fChosenCipher, fKeyMaterial + 1, h, fKeyMaterial + 1 + h, h) : kConnErrLost;
        Wipe(fKeyMaterial, sizeof fKeyMaterial);
        if (rc) {
            // Never carry on over keys the link did not take.
            if (ConnValid()) {
                CMGConnObject* conn = fConn;
                conn->fFailureCode = kConnErrCipher;
                conn->ConOpts.lastError = kConnErrCipher;
                QueueClose();
                conn->Disconnect(false);
                conn->ReportError(0, kConnErrCipher, kEmptyText);
            }
            return;
        }
        if (ConnValid() && fConn->fState == kConnKeyNegotiation) fConn->fState = kConnAuthentication;
        return;
    }
    default:
        break;
    }
    if (last) AnswerServer();
}

void CEncryptionServObject::AnswerServer() {
    if (!ConnValid()) {
        ReportError(0, kConnErrNoMemory, kEmptyText);
        QueueClose();
        return;
    }
    CMGConnObject* conn = fConn;
    // The encrypted secret and the chosen cipher leave in one write.
    struct Batch {
        CMGConnObject* conn;
        CMGPSessionLink* link;
        explicit Batch(CMGConnObject* c) : conn(c), link(c->fSession) {
            if (link) link->HoldOutput(true);
        }
        ~Batch() {
            if (link && IsValidConnObject(conn) && conn->fSession == link) link->HoldOutput(false);
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    } batch(conn);
    if (fChosenCipher == kMGPCipherCAST) {
        uint8_t expected[257];
        ConnProfileString(conn->ConOpts.settings.c_str(), "SRVPUBKEYFP", expected, 256);
        MD5 md5;
        md5.Init();
        md5.Update(fModulus, fModulusLength);
        md5.Update(fExponent, fExponentLength);
        const char* hex = md5.Final();
        uint8_t computed[33];
        computed[0] = 32;
        memcpy(computed + 1, hex, 32);
        bool same = expected[0] == 32 && memcmp(expected + 1, computed + 1, 32) == 0;
        if (!same && !conn->AcceptServerKey(expected, computed)) {
            QueueClose();
            conn->Disconnect(false);
            return;
        }
    }
    if (fChosenCipher) {
        if (fChosenCipher == kMGPCipherNone) {
            fSecretSent = true;
        } else if (fExponentLength > 0 && fModulusLength > 0 && MGPRandomBytes(fClientRandom, 128)) {
            fClientRandom[0] &= 0x7F;
            uint8_t enc[128];
            if (fModulusLength == 128 && EncryptWithServerKey(enc, fClientRandom, 128)) {
                ObjUpdate(1201, 0, enc, 128, 122);
                fSecretSent = true;
            }
            Wipe(enc, sizeof enc);
        }
    }
    if (fSecretSent) {
        ObjUpdate(1000, 0, &fChosenCipher, 4, 14);
        return;
    }
    conn->fFailureCode = kConnErrCipher;
    conn->ConOpts.lastError = kConnErrCipher;
    QueueClose();
    conn->Disconnect(false);
    conn->ReportError(0, kConnErrCipher, kEmptyText);
}

// ---- authentication -------------------------------------------------------------------------------

CAuthServObject::CAuthServObject(CMGConnObject* conn, int32_t authMethod, uint16_t credentialCharset,
                                 uint32_t serverVersion)
    : CMGServObject(conn), fAuthMethod(authMethod), fCredentialCharset(credentialCharset),
      fServerVersion(serverVersion) {}

CAuthServObject::~CAuthServObject() {
    Wipe(fChallenge, sizeof fChallenge);
    fAnswerFlags = fOfferedFlags = 0;
}

void CAuthServObject::HandleFieldData(int32_t fieldID, int32_t, uint8_t* data, int32_t length, int last) {
    if (fieldID == 1006) {
        int32_t n = std::min(std::max(length, 0), 255);
        memcpy(fChallenge, data + 2, n);
        fChallenge[n] = 0;
    } else if (fieldID == 1010) {
        uint16_t kind;
        memcpy(&kind, data, 2);
        if (kind == 14 && length >= 4) {
            memcpy(&fOfferedFlags, data + 2, 4);
            fAnswerFlags = fOfferedFlags;
        }
    }
    if (!last) return;
    if (ConnValid() && fConn->fHoldChallenge) {
        fConn->fChallengeHeld = true;  // answered by AnswerHeldChallenge
        return;
    }
    (void)AnswerChallenge();
}

ZPErr CAuthServObject::AnswerChallenge() {
    // The answer's fields and the login record leave in one write. (The answer lets go of this
    // object: the connection is looked up again by the pointer kept.)
    CMGConnObject* conn = ConnValid() ? fConn : nullptr;
    CMGPSessionLink* link = conn ? conn->fSession : nullptr;
    if (link) link->HoldOutput(true);
    ZPErr err = Answer();
    if (link && IsValidConnObject(conn) && conn->fSession == link) link->HoldOutput(false);
    if (err) {
        if (ConnValid()) {
            CMGConnObject* conn = fConn;
            conn->fFailureCode = err;
            conn->ConOpts.lastError = err;
            QueueClose();
            conn->ReportError(0, err, kEmptyText);
            conn->Disconnect(false);
        } else {
            ReportError(0, err, kEmptyText);
        }
    }
    return err;
}

ZPErr CMGConnObject::AnswerHeldChallenge() {
    fHoldChallenge = false;
    const bool held = fChallengeHeld;
    fChallengeHeld = false;
    if (!fSession || fState == kConnClosed || fState == kConnFailed) return kConnErrLost;
    if (!held) return 0;
    CAuthServObject* auth = dynamic_cast<CAuthServObject*>(FindServObject(-6));
    if (!auth) return kConnErrLost;
    // The credentials' character set follows the client information given since the challenge.
    if (auth->fServerVersion < 10534) auth->fCredentialCharset = static_cast<uint16_t>(fClientCharset);
    ZPErr err = auth->AnswerChallenge();
    return err ? err : (fState == kConnClosed || fState == kConnFailed) ? kConnErrLost : 0;
}

ZPErr CAuthServObject::Answer() {
    if (!ConnValid()) return kConnErrNoMemory;
    CMGConnObject* conn = fConn;
    tConOpts& o = conn->ConOpts;
    size_t clen = strlen(fChallenge);
    uint8_t reqdig[64];
    ConnProfileString(o.settings.c_str(), "REQDIGPW", reqdig, 31);
    bool reqDigest = static_cast<int16_t>(ZPPStrToNum(reqdig, nullptr)) != 0;
    std::string& text1002 = conn->fConnText[1];
    bool& has1002 = conn->fHasConnText[1];
    // Credentials in the credential charset.
    auto credentials = [&](uint8_t* user, uint8_t* pass, int userMax, int passMax) {
        memcpy(user, o.userID, static_cast<size_t>(o.userID[0]) + 1);
        memcpy(pass, o.password, static_cast<size_t>(o.password[0]) + 1);
        if (fCredentialCharset != kCPUTF8) {
            CharsetConvertPString(user, 256, kCPUTF8, fCredentialCharset);
            CharsetConvertPString(pass, 256, kCPUTF8, fCredentialCharset);
            if (user[0] > userMax) user[0] = static_cast<uint8_t>(userMax);
            if (pass[0] > passMax) pass[0] = static_cast<uint8_t>(passMax);
        }
    };
    if (!reqDigest && (fOfferedFlags & 1) && o.password[0]) {
        // The password goes only encrypted with the server key, never in the clear.
        fAuthMethod = 7;
        conn->fAuthMethod = 7;
        CEncryptionServObject* enc = dynamic_cast<CEncryptionServObject*>(conn->FindServObject(-9));
        uint8_t block[128], out[128];
        BuildPasswordBlock(o.password, fChallenge, clen, block, nullptr);
        bool ok = enc && enc->EncryptWithServerKey(out, block, 128);
        Wipe(block, sizeof block);
        if (!ok) {
            Wipe(out, sizeof out);
            return kConnErrCipher;
        }
        char hex[257];
        HexEncodeLower(hex, out, 128);
        hex[256] = 0;
        o.token.assign(hex, 256);
        o.hasToken = true;
        Wipe(out, sizeof out);
        Wipe(hex, sizeof hex);
    } else {
        switch (fAuthMethod) {
        case 8: case 10: case 12: case 13: {
            size_t want = fAuthMethod == 12 ? 32 : 40;
            if (!has1002 || text1002.size() != want) return kConnErrBadProofText;
            CSHA1 sha;
            sha.Init();
            sha.Update(fChallenge, clen);
            sha.Update(text1002.data(), want);
            text1002.assign(sha.Final(), 40);
            if (fAuthMethod == 10) fAnswerFlags |= 2;
            break;
        }
        case 15: case 16: case 17: case 18: {
            bool s512 = fAuthMethod >= 17;
            size_t want = s512 ? 128 : 64;
            if (!has1002 || text1002.size() != want) return kConnErrBadProofText;
            if (s512) {
                CSHA512 d;
                if (!HMACDigest(&d, text1002.data(), want, fChallenge, clen)) return kConnErrNoMemory;
                text1002.assign(d.GetHexDigest(), 128);
            } else {
                CSHA256 d;
                if (!HMACDigest(&d, text1002.data(), want, fChallenge, clen)) return kConnErrNoMemory;
                text1002.assign(d.GetHexDigest(), 64);
            }
            if (fAuthMethod == 16 || fAuthMethod == 18) fAnswerFlags |= 2;
            break;
        }
        default: {
            bool sha = fAuthMethod == 14 || (fAuthMethod == 0 && fServerVersion >= 10995 && o.credentialDigest[0] != 32);
            if (sha) {
                char proof[129];
                if (o.credentialDigest[0] == 0) {
                    uint8_t user[256], pass[256];
                    credentials(user, pass, 15, 12);
                    char dig[129];
                    MakeSHA512Digest(user, pass, kCPUTF8, dig, sizeof dig);
                    o.credentialDigest[0] = 128;
                    memcpy(o.credentialDigest + 1, dig, 128);
                    Wipe(pass, sizeof pass);
                    Wipe(dig, sizeof dig);
                } else {
                    fAnswerFlags |= 2;
                }
                MakeSHA512Proof(o.credentialDigest, fChallenge, proof, sizeof proof);
                text1002.assign(proof, 128);
                has1002 = true;
                fAuthMethod = 14;
                conn->fAuthMethod = 14;
            } else if (fAuthMethod == 3 || fAuthMethod == 0 || fAuthMethod == 19) {
                if (fAuthMethod == 19 && fServerVersion >= 11005 && o.password[0]) o.credentialDigest[0] = 0;
                if (o.credentialDigest[0] == 0) {
                    uint8_t user[256], pass[256];
                    credentials(user, pass, 15, 12);
                    MakeMD5Digest(user, pass, o.credentialDigest, fCredentialCharset);
                    Wipe(pass, sizeof pass);
                } else if (!(fAuthMethod == 19 && fServerVersion < 11005)) {
                    fAnswerFlags |= 2;
                }
                char proof[33];
                MakeMD5Proof(o.credentialDigest, fChallenge, proof);
                text1002.assign(proof, 32);
                has1002 = true;
                fAuthMethod = 3;
                conn->fAuthMethod = 3;
            }
        }
        }
    }
    if (o.secondaryID) {
        ObjUpdate(1011, 0, &o.secondaryID, 4, 14);
        if (o.secondaryDigest[0] == 128) {
            CSHA512 d1;
            HMACDigest(&d1, o.secondaryDigest + 1, 128, fChallenge, clen);
            char p1[129];
            memcpy(p1, d1.GetHexDigest(), 128);
            CSHA512 d2;
            if (has1002) HMACDigest(&d2, p1, 128, text1002.data(), text1002.size());
            else HMACDigest(&d2, p1, 128, o.credentialDigest + 1, o.credentialDigest[0]);
            uint8_t area[128];
            area[0] = 128;
            memcpy(area + 1, d2.GetHexDigest(), 127);
            ObjUpdate(1012, 0, area, 128, 122);
        } else {
            char proof[33];
            MakeMD5Proof(o.secondaryDigest, fChallenge, proof);
            ObjUpdate(1012, 0, proof, 32, 122);
        }
    }
    if (fAnswerFlags != fOfferedFlags) ObjUpdate(1010, 0, &fAnswerFlags, 4, 14);
    conn->fOfferedAuthFlags = fOfferedFlags;
    QueueClose();
    conn->SendLogin();
    return 0;
}
