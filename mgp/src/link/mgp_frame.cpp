// Frame checks, link ciphers, frame building and verification, and the frame trace.
#include "mgp/mgp_frame.h"

#include <cstdio>
#include <cstring>

#include "charset/cast128.h"
#include "charset/crc.h"
#include "data/cast128_key.h"
#include "mgp/mgp_legacy_keys.h"
#include "zp/zp_endian.h"
#include "src/mgp_rt.h"
#include "mgp/mgp_neighbours.h"

namespace {

// The value v as stored most significant byte first, read back as a host integer.
inline uint16_t StoredOrder(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    uint16_t r;
    std::memcpy(&r, b, 2);
    return r;
}

}  // namespace

uint16_t CalcCS(const uint8_t* frame, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += frame[i];
    return StoredOrder(uint16_t(sum));
}

uint16_t CalcCS4(const uint8_t* frame, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) sum += ZPGetBE32(frame + i);
    if (i < length) {
        uint32_t w = 0;
        for (int k = 0; i < length; ++i, ++k) w |= uint32_t(frame[i]) << (24 - 8 * k);
        sum += w;
    }
    return StoredOrder(uint16_t((sum >> 16) + (sum & 0xFFFF)));
}

uint16_t CalcLinkCRC(const uint8_t* frame, size_t length) { return StoredOrder(CRC16Update(0, frame, length)); }

const char* MGPCheckName(MGPCheckFn check) {
    if (check == CalcCS) return "CS";
    if (check == CalcCS4) return "CS4";
    return "CRC";
}

const char* CryptName(uint32_t kind) {
    switch (kind) {
        case kMGPCryptNone: return "None";
        case kMGPCryptLegacy: return "Legacy";
        case kMGPCryptSplint: return "Splint";
        case kMGPCryptCAST: return "CAST";
        default: return "Unknown";
    }
}

// ---------------------------------------------------------------------------------------------
// Transforms

uint32_t MGPLegacyState(const uint8_t* keyArea) {
    uint32_t s;
    std::memcpy(&s, keyArea, 4);
    return s;
}
void MGPSetLegacyState(uint8_t* keyArea, uint32_t state) { std::memcpy(keyArea, &state, 4); }
uint32_t MGPLegacySeed(uint32_t ticks) { return ticks * kMGPLegacySeedMultiplier; }

namespace {

// The generator stepped two and four times at once: s(n+k) = A(k) x s(n) + C(k) (mod 2^32).
constexpr uint32_t kLegacyA2 = kMGPLegacyMultiplier * kMGPLegacyMultiplier;
constexpr uint32_t kLegacyC2 = kMGPLegacyMultiplier * kMGPLegacyIncrement + kMGPLegacyIncrement;
constexpr uint32_t kLegacyA4 = kLegacyA2 * kLegacyA2;
constexpr uint32_t kLegacyC4 = kLegacyA2 * kLegacyC2 + kLegacyC2;

// XORs every 4-byte group (the last one whole) with the state, most significant state byte first,
// and advances the state per group. Four groups at a time take their states from the first one,
// so that the steps do not wait for each other.
uint32_t LegacyRun(uint8_t* data, int length, uint32_t state, uint8_t* copyTo) {
    int i = 0;
    for (; i + 16 <= length; i += 16) {
        const uint32_t s1 = state * kMGPLegacyMultiplier + kMGPLegacyIncrement;
        const uint32_t s2 = state * kLegacyA2 + kLegacyC2;
        const uint32_t s3 = s2 * kMGPLegacyMultiplier + kMGPLegacyIncrement;
        ZPPutBE32(data + i, ZPGetBE32(data + i) ^ state);
        ZPPutBE32(data + i + 4, ZPGetBE32(data + i + 4) ^ s1);
        ZPPutBE32(data + i + 8, ZPGetBE32(data + i + 8) ^ s2);
        ZPPutBE32(data + i + 12, ZPGetBE32(data + i + 12) ^ s3);
        if (copyTo) std::memcpy(copyTo + i, data + i, 16);
        state = state * kLegacyA4 + kLegacyC4;
    }
    for (; i < length; i += 4) {
        data[i] ^= uint8_t(state >> 24);
        data[i + 1] ^= uint8_t(state >> 16);
        data[i + 2] ^= uint8_t(state >> 8);
        data[i + 3] ^= uint8_t(state);
        if (copyTo) std::memcpy(copyTo + i, data + i, 4);
        state = state * kMGPLegacyMultiplier + kMGPLegacyIncrement;
    }
    return state;
}

}  // namespace

void NoEncrypt(uint8_t*, int*, uint8_t*) {}

void NoDecrypt(uint8_t* dest, uint8_t* frameData, int length, uint8_t*) {
    if (length > 0) std::memmove(dest, frameData, size_t(length));
}

void LegacyEncrypt(uint8_t* data, int* length, uint8_t* txKey) {
    MGPSetLegacyState(txKey, LegacyRun(data, *length, MGPLegacyState(txKey), nullptr));
}

void LegacyDecrypt(uint8_t* dest, uint8_t* frameData, int length, uint8_t* rxKey) {
    MGPSetLegacyState(rxKey, LegacyRun(frameData, length, MGPLegacyState(rxKey), dest));
}

void PadTo8(uint8_t* data, int* length) {
    int rem = *length % 8;
    if (rem) {
        std::memset(data + *length, 0, size_t(8 - rem));
        *length += 8 - rem;
    }
}

void CASTEncrypt(uint8_t* data, int* length, uint8_t* txKey) {
    PadTo8(data, length);
    CASTEncryptBuffer(data, size_t(*length), txKey);
}

void CASTDecrypt(uint8_t* dest, uint8_t* frameData, int length, uint8_t* rxKey) {
    if (length <= 0) return;
    CASTDecryptBuffer(frameData, size_t(length), rxKey);
    std::memcpy(dest, frameData, size_t(length));
}

// ---------------------------------------------------------------------------------------------
// Framing

tMGPFraming::~tMGPFraming() {
    volatile uint8_t* t = txKey;
    volatile uint8_t* r = rxKey;
    for (int i = 0; i < kMGPKeyArea; ++i) {
        t[i] = 0;
        r[i] = 0;
    }
}

ZPErr tMGPFraming::SetKeys(uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey,
                           int receiveLen) {
    switch (kind) {
        case kMGPCryptCAST:
        case kMGPCryptSplint: {
            if (sendLen < 16 || receiveLen < 16 || !sendKey || !receiveKey) return kMGPErrKeyTooShort;
            // Temporary keys are wiped on every way out, the second one first.
            tCAST128Key sendWords, receiveWords;
            CCAST128KeyWiper wipeSend(&sendWords);
            CASTKeyBytesToWords(sendWords.words, sendKey);
            CASTKeySchedule(sendWords.words, txKey);
            CCAST128KeyWiper wipeReceive(&receiveWords);
            CASTKeyBytesToWords(receiveWords.words, receiveKey);
            CASTKeySchedule(receiveWords.words, rxKey);
            break;
        }
        case kMGPCryptLegacy:
            if (sendLen < 4 || receiveLen < 5 || !sendKey || !receiveKey) return kMGPErrKeyTooShort;
            MGPSetLegacyState(txKey, (uint32_t(sendKey[0]) << 24) | (uint32_t(sendKey[1]) << 16) |
                                         (uint32_t(sendKey[2]) << 8) | sendKey[3]);
            MGPSetLegacyState(rxKey, (uint32_t(receiveKey[0]) << 24) | (uint32_t(receiveKey[1]) << 16) |
                                         (uint32_t(receiveKey[2]) << 8) | receiveKey[3]);
            break;
        case kMGPCryptNone: break;
        default: return kMGPErrUnknownCipher;
    }
    cipherKind = kind;
    InstallFraming();
    return kZPNoErr;
}

void tMGPFraming::InstallFraming() {
    if (headerLength != kMGP2HeaderLength) cipherKind = kMGPCryptNone;
    if (cipherKind == kMGPCryptCAST) {
        txCipher = CASTEncrypt;
        rxCipher = CASTDecrypt;
    } else if (cipherKind == kMGPCryptLegacy) {
        txCipher = LegacyEncrypt;
        rxCipher = LegacyDecrypt;
    } else {
        txCipher = NoEncrypt;
        rxCipher = NoDecrypt;
    }
}

int MGPFrameDataLength(int headerLength, const uint8_t* frame) {
    if (headerLength == kMGP2HeaderLength) {
        int len = (frame[6] << 8) | frame[7];
        return len > kMGPMaxData ? kMGPMaxData : len;
    }
    return frame[6];
}

int MGPFinishDataFrame(tMGPFraming* f, uint8_t* frame, uint8_t seq, uint8_t cmd, int length) {
    const int h = f->headerLength;
    frame[0] = f->linkId[0];
    frame[1] = f->linkId[1];
    frame[2] = seq;
    frame[3] = cmd;
    f->txCipher(frame + h, &length, f->txKey);
    if (h == kMGP2HeaderLength) {
        frame[6] = uint8_t(length >> 8);
        frame[7] = uint8_t(length);
    } else {
        frame[6] = uint8_t(length);
    }
    frame[4] = frame[5] = 0;
    uint16_t c = f->check(frame, size_t(h + length));
    std::memcpy(frame + 4, &c, 2);
    return h + length;
}

int MGPBuildControlFrame(const tMGPFraming* f, uint8_t* frame, uint8_t cmd, uint8_t seq) {
    const int h = f->headerLength;
    frame[0] = f->linkId[0];
    frame[1] = f->linkId[1];
    frame[2] = seq;
    frame[3] = cmd;
    frame[4] = frame[5] = 0;
    frame[6] = 0;
    if (h == kMGP2HeaderLength) frame[7] = 0;
    uint16_t c = f->check(frame, size_t(h));
    std::memcpy(frame + 4, &c, 2);
    return h;
}

bool MGPVerifyFrame(const tMGPFraming* f, uint8_t* frame) {
    const int h = f->headerLength;
    int len = (frame[3] == kMGPCmdAck || frame[3] == kMGPCmdNack || frame[3] == kMGPCmdSync)
                  ? 0
                  : MGPFrameDataLength(h, frame);
    uint16_t saved;
    std::memcpy(&saved, frame + 4, 2);
    frame[4] = frame[5] = 0;
    uint16_t c = f->check(frame, size_t(h + len));
    std::memcpy(frame + 4, &saved, 2);
    return c == saved;
}

int MGPOpenDataFrame(tMGPFraming* f, uint8_t* frame, uint8_t* dest) {
    int len = MGPFrameDataLength(f->headerLength, frame);
    f->rxCipher(dest, frame + f->headerLength, len, f->rxKey);
    return len;
}

int MGPFormatTrace(char* buf, size_t size, const tMGPFraming* f, const char* label, const uint8_t* frame,
                   int length) {
    const bool mgp2 = f->headerLength == kMGP2HeaderLength;
    if (length == -1) {
        if (mgp2) {
            uint16_t v;
            std::memcpy(&v, frame + 6, 2);
            length = v;
        } else {
            length = frame[6];
        }
    }
    return std::snprintf(buf, size, "%-10s %sSeq=%u Cmd=%d CRYPT=%s CRC=%s Len=%d\n", label, mgp2 ? "" : "o",
                         unsigned(frame[2]), int(frame[3]), CryptName(f->cipherKind), MGPCheckName(f->check), length);
}

void MGPTracePacket(const tMGPFraming* f, const char* label, const uint8_t* frame, int length) {
    char line[160];
    MGPFormatTrace(line, sizeof line, f, label, frame, length);
    mgp_rt::ConsolePrintf("%s", line);
}
