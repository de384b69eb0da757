// What the files of the core session share: the wire's words, the objects and fields the
// session knows by number, and the error codes it answers with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coresrv/core_session.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"
#include "zp/zp_hex.h"

namespace coresess {

// A short text longer than its one-byte length allows goes out as a long text (kind 100).
inline uint16_t SentKind(const CoreField& f) { return f.kind == 0 && f.value.size() > 255 ? 100 : f.kind; }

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
inline uint16_t Get16(const tMGPMsg& m, int off) { return ZPLoad16(m.b + off); }
inline uint32_t Get32(const tMGPMsg& m, int off) { return ZPLoad32(m.b + off); }
inline void Put16(tMGPMsg& m, int off, uint16_t v) { ZPStore16(m.b + off, v); }
inline void Put32(tMGPMsg& m, int off, uint32_t v) { ZPStore32(m.b + off, v); }
inline void AppendBE16(std::string& s, uint16_t v) {
    s += char(v >> 8);
    s += char(v);
}
inline void AppendBE32(std::string& s, uint32_t v) {
    AppendBE16(s, uint16_t(v >> 16));
    AppendBE16(s, uint16_t(v));
}
// A 32-bit word as the four bytes of a field value, high byte first.
inline std::string BE32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string PString(const tMGPMsg& m, int off, int slot) {
    int n = m.b[off];
    if (n > slot - 1) n = slot - 1;
    return std::string(reinterpret_cast<const char*>(m.b + off + 1), size_t(n));
}
inline bool IsContainer(uint16_t type) {
    return type == 0 || type == 1 || type == 2 || type == 10 || type == 19 || (type >= 24 && type <= 28) || type == 30;
}
inline bool FromHexText(const std::string& hex, std::vector<uint8_t>* out) {
    out->assign(hex.size() / 2, 0);
    return ZPHexDecode(hex.data(), hex.size(), out->data());
}

}  // namespace coresess
