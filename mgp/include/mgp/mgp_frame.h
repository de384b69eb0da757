// MGP link frames: the MGP1 (7-byte) and MGP2 (8-byte) headers, the three frame checks, the link
// ciphers with their per-direction key areas, and the frame trace line.
//
//   offset 0  id (2)   2 seq (1)   3 cmd (1)   4 check (2, MSB first)   6 len (MGP1: 1, MGP2: 2 MSB first)
//   then len bytes of (enciphered) message data, at most 1056.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

constexpr int kMGP1HeaderLength = 7;
constexpr int kMGP2HeaderLength = 8;
constexpr int kMGPMaxData = 1056;
constexpr int kMGPMaxFrame = kMGP2HeaderLength + kMGPMaxData;  // 1064

// Control commands; any other command byte is a data frame (bits 0-6 class, bit 7 reply form).
enum : uint8_t { kMGPCmdAck = 1, kMGPCmdNack = 2, kMGPCmdSync = 3 };

// Link ids of the byte-stream links (their synchronisation mark).
constexpr uint8_t kMGP1StreamId = 0xED;
constexpr uint8_t kMGP2StreamId = 0xEA;

enum : ZPErr {
    kMGPErrKeyTooShort = 1007,
    kMGPErrUnknownCipher = 1109,
};

// ---------------------------------------------------------------------------------------------
// Checks. Each runs over the frame with its check field zeroed and returns the value in the byte
// order in which it is stored at offset 4 (most significant byte first in memory), so the caller
// copies it into the header or compares it with the received field without conversion.
uint16_t CalcCS(const uint8_t* frame, size_t length);       // "CS": byte sum
uint16_t CalcCS4(const uint8_t* frame, size_t length);      // "CS4": 32-bit word sum folded once
uint16_t CalcLinkCRC(const uint8_t* frame, size_t length);  // "CRC": CRC-16 0x1021 from 0
typedef uint16_t (*MGPCheckFn)(const uint8_t* frame, size_t length);
const char* MGPCheckName(MGPCheckFn check);  // "CS", "CS4", otherwise "CRC"

// ---------------------------------------------------------------------------------------------
// Ciphers
enum : uint32_t {
    kMGPCryptNone = 0x80000000u,
    kMGPCryptLegacy = 0x40000000u,
    kMGPCryptCAST = 0x8000u,
    kMGPCryptSplint = 0x800000u,
};
const char* CryptName(uint32_t kind);  // "None", "Legacy", "CAST", "Splint", "Unknown"

constexpr int kMGPKeyArea = 128;

// Send transform: enciphers data in place; may lengthen *length (CAST pads to 8). The buffer holds
// the length rounded up to 8.
typedef void (*MGPTxCipher)(uint8_t* data, int* length, uint8_t* txKey);
// Receive transform: deciphers the frame data in place and copies length bytes to dest. Frame data
// and dest hold the length rounded up to 8.
typedef void (*MGPRxCipher)(uint8_t* dest, uint8_t* frameData, int length, uint8_t* rxKey);

void NoEncrypt(uint8_t* data, int* length, uint8_t* txKey);
void NoDecrypt(uint8_t* dest, uint8_t* frameData, int length, uint8_t* rxKey);
void LegacyEncrypt(uint8_t* data, int* length, uint8_t* txKey);
void LegacyDecrypt(uint8_t* dest, uint8_t* frameData, int length, uint8_t* rxKey);
void CASTEncrypt(uint8_t* data, int* length, uint8_t* txKey);
void CASTDecrypt(uint8_t* dest, uint8_t* frameData, int length, uint8_t* rxKey);
void PadTo8(uint8_t* data, int* length);

// Legacy keystream state of a key area (its first 32 bits, host order).
uint32_t MGPLegacyState(const uint8_t* keyArea);
void MGPSetLegacyState(uint8_t* keyArea, uint32_t state);
// The sending state of a new link, seeded from the tick count.
uint32_t MGPLegacySeed(uint32_t ticks);

// ---------------------------------------------------------------------------------------------
// The framing part of a link: header form, id, cipher with its key areas, check. CDLink holds one.
struct tMGPFraming {
    int headerLength = kMGP1HeaderLength;
    uint8_t linkId[2] = {0, 0};
    uint32_t cipherKind = kMGPCryptLegacy;
    uint8_t txKey[kMGPKeyArea] = {0};
    uint8_t rxKey[kMGPKeyArea] = {0};
    MGPTxCipher txCipher = NoEncrypt;
    MGPRxCipher rxCipher = NoDecrypt;
    MGPCheckFn check = CalcCS;

    tMGPFraming() = default;
    tMGPFraming(const tMGPFraming&) = delete;
    tMGPFraming& operator=(const tMGPFraming&) = delete;
    ~tMGPFraming();  // overwrites both key areas

    // Installs keys of a kind (CAST and Splint: 16 bytes each way; Legacy: 4 sending, 5 receiving,
    // big-endian states; None: no keys) and then the framing. 1007 key too short, 1109 unknown kind
    // (nothing changes).
    ZPErr SetKeys(uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey, int receiveLen);
    // Installs the cipher transforms of the kind; MGP1 links never encipher (kind becomes None).
    void InstallFraming();
};

// Builds a data frame whose message data (length bytes) already stand at frame + headerLength:
// writes id, seq and cmd, enciphers, stores the final length and the check. Returns the frame length.
// The frame buffer holds kMGPMaxFrame bytes.
int MGPFinishDataFrame(tMGPFraming* f, uint8_t* frame, uint8_t seq, uint8_t cmd, int length);
// Builds a control frame (header alone, length 0). Returns the header length.
int MGPBuildControlFrame(const tMGPFraming* f, uint8_t* frame, uint8_t cmd, uint8_t seq);
// The data length of a header in network order; MGP2 lengths above 1056 count as 1056.
int MGPFrameDataLength(int headerLength, const uint8_t* frame);
// Verifies the check of a received frame (header plus data length bytes, the length capped as
// above): the check field is zeroed for the computation and restored.
bool MGPVerifyFrame(const tMGPFraming* f, uint8_t* frame);
// Deciphers a verified data frame into dest (kMGPMaxData bytes) and returns its data length.
int MGPOpenDataFrame(tMGPFraming* f, uint8_t* frame, uint8_t* dest);

// The trace line of a frame: "%-10s %sSeq=%u Cmd=%d CRYPT=%s CRC=%s Len=%d\n". A length of -1 takes
// it from the header (given in host order). MGPTracePacket writes it to the log.
int MGPFormatTrace(char* buf, size_t size, const tMGPFraming* f, const char* label, const uint8_t* frame, int length);
void MGPTracePacket(const tMGPFraming* f, const char* label, const uint8_t* frame, int length);
