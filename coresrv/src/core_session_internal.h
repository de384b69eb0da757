// What the files of the core session share: the wire's words, the objects and fields the
// session knows by number, and the error codes it answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coresrv/core_session.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_codepage.h"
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
constexpr uint16_t kRADForm = 8921;  // an application form whose windows the server opens
// A message's arrival date, seconds since 1904 as list dates are (an IMAP4 APPEND's date-time).
constexpr uint16_t kArrivalDateField = 8016;
// A file's row: the store's stamp of the file's last change (seconds since 1904, long), which its
// row's date (the upload's) does not tell.
constexpr uint16_t kChangeStampField = 8140;
// The file information an upload gave a file (data type 43): its Mac type and creator and its
// creation and modification dates (seconds since 1904), each 32 bits, big-endian.
constexpr uint16_t kFileInfoData = 43;
constexpr uint16_t kMessageType = 4;
constexpr uint16_t kDocumentType = 22;
// The right of an open item's rights word to change it.
constexpr uint32_t kItemChangeRight = 0x20;
// Status bits of a message being written (a draft) and of one sent.
constexpr uint16_t kDraftStatus = 0x08, kSentStatus = 0x20;
// An entry deleted by a user and kept, to be undeleted (or deleted again, which removes it).
constexpr uint16_t kDeletedStatus = 0x10;
// The service of web logins in the login's flag word.
constexpr uint16_t kWebLoginService = 14;
// A message's subject (a text).
constexpr uint16_t kSubjectField = 1001;
// Instant messaging: the form of a new instant message (also its icon), a user's collection of
// conversation folders (typed folder 72) and one conversation folder (subtype 71).
constexpr uint16_t kIMForm = 23032;
constexpr int16_t kIMCollectionType = 72;
constexpr uint16_t kIMFolderSubtype = 71;
constexpr uint16_t kResumeKind = 12;  // the open of another user's profile
// A user's profile folder (shared documents, typed folder 33) with its picture, refused above
// 256 KiB.
constexpr uint16_t kProfileSubtype = 33;
constexpr char kProfilePictureName[] = "profile_50x67.jpg";
constexpr uint64_t kProfilePictureMax = 256u << 10;
constexpr uint16_t kCommunitySubtype = 66;  // a community: a conference found by the directory search
// Bookmarks: a form document of form 69 in a user's bookmarks folder (subtype 16, typed folder 16)
// is listed with the status bit 0x200; its address is field 8012.
constexpr uint16_t kBookmarksSubtype = 16, kBookmarkForm = 69, kBookmarkFlag = 0x200, kBookmarkAddress = 8012;
constexpr size_t kWholeForkBytes = 1u << 20;  // a larger data fork follows its open in pieces
constexpr size_t kDeferredListingRows = 256;    // a longer listing follows its open in pieces
// An upload goes no further than the largest file the store keeps.
constexpr size_t kCoreMaxUpload = kCoreMaxFileBytes;
// An upload goes to the store in pieces of this size: no more of it is held in memory.
constexpr size_t kUploadPieceBytes = 1u << 20;
constexpr size_t kMaxFileName = 63;  // the longest file name an entry takes
constexpr uint16_t kAliasField = 8200;  // a link's source (store number)
constexpr uint16_t kCoreErrNoneFound = 1062;
constexpr uint16_t kCoreErrNoObject = 1005, kCoreErrNotLoggedIn = 1010, kCoreErrBadRecord = 1019;
constexpr uint16_t kCodePageUTF8 = kCPUTF8;
constexpr int kKeyMaterial = 33;

// A stream of field records {id, length, {kind, value}} (short header) or {0, id, index, u32
// length, {kind, value}} (long header), all big-endian; a text's count byte is not kept. The
// streams the gateway's link writes give a long text (kind 100) a count byte too (255), a client's
// field block does not (client set), and there a short header's record is index 0 (else -1).
// false when a record runs past the stream.
bool WalkFieldRecords(const std::string& s, std::vector<CoreField>* out, bool client = false);
// A value as a line of the control's answers: printable ASCII as it is, every other byte (and
// the blank and the backslash) as \xNN.
std::string LineSafe(const std::string& v);

// A 32-bit number of a user's system profile (7006 the client id); 0 when absent.
uint32_t ProfileNumber(CoreStore* store, const std::string& user, uint16_t field);

// An instant message from one user to another, filed unread in the conversation folder of each
// (made on the first message) in one transaction; number is the message's own id (field 39's low
// half, shared by its copies). The copies' store numbers, or nullopt with the refusal's code and
// reason (nothing filed). changed is told of each new copy, and rowChanged of each conversation
// folder whose own row changed (its unread state): what a folder holds is told by its copies, so
// that no listing of it is compared whole however long the conversation grew.
struct IMToFile {
    std::string sender, recipient, subject, body, alternate;
    int64_t number = 0;
    std::vector<CoreField> extra;  // further form fields (5 the writer's text, 8012)
};
std::optional<std::vector<int64_t>> FileInstantMessage(CoreStore* store, const IMToFile& m,
                                                      const std::function<void(int64_t)>& changed,
                                                      const std::function<void(int64_t)>& rowChanged, uint16_t* code,
                                                      std::string* why);
// The user's status (7019) and status text (7020): kept in the system profile and copied to every
// row that shows the user on another desktop (changed is told of each). The rows written, -1 when
// the store refused.
int WritePresence(CoreStore* store, const std::string& user, const std::vector<CoreField>& presence,
                  const std::function<void(int64_t)>& changed);

// The room of a chat conference: a community (a conference of subtype 66) with a conference number
// (8098), which names the room; 0 for any other object.
uint32_t ChatRoomOf(CoreStore* store, const CoreObject& o);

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
// needle found in hay, ASCII letters in either case alike; the empty needle is found anywhere.
inline bool ContainsNoCase(const std::string& hay, const std::string& needle) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) k++;
        if (k == needle.size()) return true;
    }
    return false;
}
inline bool IsContainer(uint16_t type) {
    return type == 0 || type == 1 || type == 2 || type == 10 || type == 19 || (type >= 24 && type <= 28) || type == 30;
}
// Item types that carry attachments: mail, messages, files, calendar entries and documents.
inline bool HasAttachments(uint16_t type) {
    return type == 3 || type == 4 || type == 6 || type == 12 || type == 22;
}
inline bool FromHexText(const std::string& hex, std::vector<uint8_t>* out) {
    out->assign(hex.size() / 2, 0);
    return ZPHexDecode(hex.data(), hex.size(), out->data());
}

}  // namespace coresess
