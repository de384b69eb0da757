// The gateway account: the server's own requests to the gateway and its answers, and the list
// updates it is sent.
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

using namespace coresess;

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

// ---- the server's own requests to the gateway ---------------------------------------------------------

bool CoreSession::GatewayRequest(int cls, const tMGPMsg& record, const std::string& what) {
    if (!fGateway || fState != kLoggedIn || !fRequestFn) return false;
    Log("to the gateway: " + what);
    fRequestFn(cls, record);
    return true;
}

bool CoreSession::RequestUserLogin(const std::string& user, uint16_t guiVersion) {
    // The name's slot ends where the login request's second string begins.
    if (user.empty() || user.size() > 15) return false;
    tMGPMsg r{};
    r.b[0] = uint8_t(user.size());
    std::memcpy(r.b + 1, user.data(), user.size());
    Put16(r, 32, guiVersion);
    if (!GatewayRequest(4, r, "login by user \"" + CoreLogText(user) + "\", program version " + std::to_string(guiVersion)))
        return false;
    fLoginsDue++;
    return true;
}

bool CoreSession::RequestLogout(int warnKind) {
    if (!fGateway || fState != kLoggedIn || !fRequestFn) return false;
    if (warnKind >= 0) {
        // The logoff warning: the kind byte at 2 (3 tells the gateway to stop altogether), no
        // minutes left.
        tMGPMsg warn{};
        warn.b[2] = uint8_t(warnKind);
        Log("to the gateway: logoff warning of kind " + std::to_string(warnKind));
        SendReply(38, warn);
    }
    tMGPMsg empty{};
    GatewayRequest(5, empty, "logout");
    fLogoutDue = true;
    return true;
}

bool CoreSession::RequestOpen(int16_t objId, int16_t index) {
    tMGPMsg r{};
    Put16(r, 0, uint16_t(objId));
    Put16(r, 2, uint16_t(index));
    if (!GatewayRequest(7, r, "open of " + std::to_string(objId) + "/" + std::to_string(index))) return false;
    fAwaiting[0]++;
    return true;
}

bool CoreSession::RequestSanity() {
    tMGPMsg empty{};
    return GatewayRequest(48, empty, "sanity");
}

bool CoreSession::RequestSchedule(const std::string& userId) {
    if (userId.size() > 20 || userId.find_first_not_of("0123456789") != std::string::npos) return false;
    tMGPMsg r{};
    Put16(r, 0, 10);
    if (!userId.empty()) {
        r.b[2] = uint8_t(userId.size());
        std::memcpy(r.b + 3, userId.data(), userId.size());
    }
    return GatewayRequest(53, r, "schedule fired" + (userId.empty() ? std::string() : " for user id " + userId));
}

// The feed request behind the operation code (the gateway reads it from byte 2): the recipient's
// client id, the feed's id and the time of the last request as 32-bit words at 66, 70 and 78, and
// as counted strings the recipient's name (at most 149 bytes) at 82, the feed's user and password
// (at most 99 each) at 232 and 332 and the URL (at most 255) at 432.
bool CoreSession::RequestFeed(const FeedRequest& feed) {
    if (feed.url.empty() || feed.url.size() > 255 || feed.recipient.empty() || feed.recipient.size() > 149 ||
        feed.user.size() > 99 || feed.password.size() > 99)
        return false;
    tMGPMsg r{};
    Put16(r, 0, 15);
    Put32(r, 66, feed.recipientCid);
    Put32(r, 70, feed.feedId);
    Put32(r, 78, feed.lastRequest);
    auto counted = [&r](int at, const std::string& text) {
        r.b[at] = uint8_t(text.size());
        std::memcpy(r.b + at + 1, text.data(), text.size());
    };
    counted(82, feed.recipient);
    counted(232, feed.user);
    counted(332, feed.password);
    counted(432, feed.url);
    return GatewayRequest(53, r, "feed " + CoreLogText(feed.url) + " for " + CoreLogText(feed.recipient));
}

// The gateway's answer to a login by user (class 4 in the reply layout): the result, the session's
// ObjID at 2, the client kind at 4, the client version (32-bit) at 6, the gateway's user id (32-bit)
// at 10 and its account name as the counted string at 46. Decoded as a request (a link that marks
// no replies), none of these words was turned to host order.
bool CoreSession::HandleGatewayLoginAnswer(const tMGPMsg& rec, bool replyForm) {
    fLoginsDue--;
    auto word = [&](int at) { return replyForm ? Get16(rec, at) : ZPGetBE16(rec.b + at); };
    auto dword = [&](int at) { return replyForm ? Get32(rec, at) : ZPGetBE32(rec.b + at); };
    GatewayAnswer a;
    a.cls = 4;
    a.code = word(0);
    a.objId = int16_t(word(2));
    a.clientKind = word(4);
    a.clientVersion = dword(6);
    a.userId = dword(10);
    a.account = PString(rec, 46, 64);
    fGatewayAnswers.push_back(a);
    if (a.code != 0) {
        Log("the gateway refused the login by user with " + std::to_string(a.code));
        return true;
    }
    Log("the gateway took the login by user as " + std::to_string(a.objId) + " (client kind " +
        std::to_string(a.clientKind) + ", version " + std::to_string(a.clientVersion) + ", user id " +
        std::to_string(a.userId) + ", account \"" + CoreLogText(a.account) + "\")");
    return true;
}

int CoreSession::ReleaseDownloads() {
    std::vector<tMGPMsg> held = std::move(fHeldDownloads);
    fHeldDownloads.clear();
    if (fState != kLoggedIn || !fRequestFn) return 0;
    for (const tMGPMsg& r : held) {
        Log("download request " + std::to_string(Get16(r, 4)) + " released");
        fRequestFn(22, r);
    }
    return int(held.size());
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
    GatewayAnswer a;
    a.cls = cls;
    a.code = code;
    a.objId = code == 0 ? id : 0;
    a.objType = code == 0 ? type : 0;
    fGatewayAnswers.push_back(a);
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
    if (!(status & 0x80)) return;
    // The read mark, with an instant message's on its other copy and on its folders, is one
    // change: written together, and told to the watchers once it is in the store.
    std::vector<int64_t> changed{storeId}, rows;
    {
        CoreStore::WriteGroup writes(fStore);
        if (!writes.begun() || !fStore->SetStatus(storeId, uint16_t(status & ~0x80))) return;
        ReadInstantMessage(storeId, &changed, &rows);
        if (!writes.Commit(true)) return;
    }
    for (int64_t id : changed) Changed(id);
    for (int64_t folder : rows) RowChanged(folder);
}

// Class 9 with data type 3 {ObjID, 3, -1, the 40-byte envelope header from 6} on an open item: the
// client's copy of what the stand-in keeps in the item's own fields; taken, nothing changes. No
// answer; 1005 for an object that is not open.
bool CoreSession::HandleEnvelopeHeader(int16_t objId) {
    if (ObjectAt(objId, -1) <= 0) SendResult(9, kCoreErrNoObject);
    return true;
}

// Class 9 with data type 1 or 2 {ObjID, 1 or 2, Index, the 70-byte list information from 6}: the entry's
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
    // The gateway's delivery takes its flag off a queued message it opened (state 0): the message
    // stays queued.
    if (!unread && fGateway && Unflag(entry)) return true;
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

std::vector<CoreObject> CoreSession::ListingObjects(int64_t container, const CoreSearch* search, uint32_t* heldUntil) {
    std::vector<CoreObject> kids = fStore->Children(container);
    // A message still being written is nobody's entry yet, not even its writer's.
    // Nor is a queued message requeued for later, until its delay has passed.
    const uint32_t now = uint32_t(std::time(nullptr));
    uint32_t due = UINT32_MAX;
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](const CoreObject& k) {
                                  if (fStore->IsUnfinished(k.id)) return true;
                                  const uint32_t held = fStore->HeldUntil(k.id);
                                  if (held <= now) return false;
                                  due = std::min(due, held);
                                  return true;
                              }),
               kids.end());
    if (heldUntil) *heldUntil = due;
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
    auto be32 = [](const std::string& v) {
        return uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 | uint32_t(uint8_t(v[2])) << 8 |
               uint8_t(v[3]);
    };
    if (std::optional<CoreField> d = fStore->GetField(o.id, 1004, -1); d && d->value.size() == 4) {
        m.date = be32(d->value);
    } else {
        // Without a date of its own a message is dated by its row (its arrival, else its last
        // change, on the store's clock since 1904), as a client reading it sees it dated.
        constexpr uint32_t k1904To1970 = 2082844800u;
        uint32_t row = fStore->ModStamp(o.id);
        if (std::optional<CoreField> a = fStore->GetField(o.id, kArrivalDateField, -1); a && a->value.size() == 4)
            row = be32(a->value);
        if (row > k1904To1970) m.rowDate = row - k1904To1970;
    }
    m.sentDay = CoreHeaderDateDay(m.headers);
    m.status = fStore->Status(o.id);
    return m;
}

// Every open container on this connection whose listing the change touches gets the rows that
// changed as list information (data type 44 with the row): a new entry on a new row at the end, a
// changed one on its row, one that has left (moved, deleted, or no longer matching the search)
// on its row with the deleted bit (0x10), so that the row numbers the client holds stay valid.
// A change of one entry touches only that entry's row; only a change of the container itself
// (entries made, moved or deleted in bulk) compares the whole listing, by hash lookups, and not
// when only the container's own row changed (entries false).
void CoreSession::SendListUpdates(int64_t storeId, bool sendAll, bool entries, int16_t quiet) {
    if (fState != kLoggedIn) return;
    std::optional<CoreObject> entry;
    bool looked = false;
    for (auto& [objId, open] : fObjects) {
        // A hit list is what the search found when it ran: no change alters it.
        if (objId < kFirstObjId || !open.rows || open.storeId <= 0 || open.hits) continue;
        const bool send = sendAll && objId != quiet;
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
        if (!entries) continue;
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

void CoreSession::NotifyChanged(int64_t storeId, bool entries) {
    if (!fOwnChange || !fOwnListsCurrent) SendListUpdates(storeId, !fOwnChange, entries);
    if (!fGateway || fState != kLoggedIn || !Mine(storeId)) return;
    std::optional<CoreObject> o = fStore->GetObject(storeId);
    if (!o) return;
    // A change notice: one list item on object -11 whose field 49 is the unique id.
    SendFieldStream(kNoticeObj, 0, RowRecords(*o, 0), 44);
}

