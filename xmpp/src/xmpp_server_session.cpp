// XMPPServerSession: the login, the user's containers and the core server's list events.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/record_store.h"
#include "data/view_filter.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_status.h"
#include "xmpp/xmpp_server.h"
#include "xmpp/xmpp_session.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

using namespace xmppitems;

namespace {

// The pool's numbers for an XMPP login: the service whose connections the stop hook ends, the
// code page of every text (UTF-8).
constexpr int16_t kLoginService = 10;
constexpr uint16_t kUTF8 = kCPUTF8;
// The same number the directory search uses when there is no login.
constexpr ZPErr kNotLoggedIn = 1010;

// Field 8010 is length-prefixed: the bytes 3, 'A', 'n', 'n' give "Ann". An item without the field
// gives an empty name.
std::string ItemName(const MLItem* item) {
    const uint8_t* p = MLItem::GetFieldPtr(item, 8010);
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

}  // namespace

XMPPServerSession::XMPPServerSession(CICXMPP* owner) : CInetClient(XMPPLog, 0), fOwner(owner) {}

XMPPServerSession::~XMPPServerSession() {
    // Either condition is enough, so a connection whose login did not complete is given up as
    // well.
    if (IsLoggedIn() || Connection()) Logout(1, -1);
}

ZPErr XMPPServerSession::Idle() {
    ZPTaskYield();
    return 0;
}

// Returns 0, kXMPPLoginRefused or the error of ConnectPooled. The owner hears of the outcome
// through LoginEnded on each path, here or in RefuseLogin.
int XMPPServerSession::Login(std::string_view user, std::string_view password) {
    // Cut credentials could log in as someone else (or with a shorter password): refused whole.
    if (user.size() > kXMPPUserMax || password.size() > kXMPPPasswordMax) {
        RefuseLogin(user);
        return kXMPPLoginRefused;
    }
    // The arrays are one byte longer than the longest accepted text and filled with zeros, so
    // memcpy leaves both terminated even at full length.
    char userText[kXMPPUserMax + 1] = {}, secret[kXMPPPasswordMax + 1] = {};
    memcpy(userText, user.data(), user.size());
    memcpy(secret, password.data(), password.size());
    InetLoginInfo info;
    info.task = ZPTaskCurrent();
    // A connection of its own: what a connection holds (the objects a session opened, its event
    // queue) is not shared with another session of the same user.
    info.shareMode = 1;
    info.charset = kUTF8;
    info.service = kLoginService;
    // An empty user name is passed on as null, not as an empty string.
    info.user = user.empty() ? nullptr : userText;
    info.password = secret;
    // The core server learns where the login came from.
    if (fOwner)
        snprintf(fLoginAddress, sizeof fLoginAddress, "%.*s", int(sizeof fLoginAddress - 1), fOwner->ClientAddress());
    ZPErr r = 0;
    // If the session already uses the connection described by info, nothing is logged out or
    // connected and r stays 0, which is reported as a successful login.
    if (!UsesConnection(&info)) {
        if (IsLoggedIn()) Logout(1, -1);
        // Set before the attempt, so a login that fails counts as tried and CheckForAsyncRiveruz
        // answers 1010 from then on.
        fLoginState = kXMPPLoginTried;
        r = ConnectPooled(&info);
    }
    // Wiped only after ConnectPooled, which reads the password through info. A plain memset could
    // be dropped by the compiler because the array is not read again.
    OPENSSL_cleanse(secret, sizeof secret);
    if (r) Log(2, "Login of %s refused (%d)", LogEscapeText(userText).c_str(), int(r));
    if (fOwner) fOwner->LoginEnded(user, r);
    return r;
}

void XMPPServerSession::RefuseLogin(std::string_view user) {
    fLoginState = kXMPPLoginTried;
    // CheckForAsyncRiveruz tests this before it reads input, so a refused session ends there
    // whatever the connection's state.
    fRefused = true;
    if (IsLoggedIn() || Connection()) Logout(1, -1);
    if (fOwner) fOwner->LoginEnded(user, kXMPPLoginRefused);
}

// Makes an object that was opened earlier current again. If that fails, the caller's number is
// reset to -1, the mark for "not open", so the next open method takes the full path and does not
// rely on a stale number.
bool XMPPServerSession::Refocus(int16_t* objID) {
    if (*objID == -1) return false;
    bool referenced = false;
    if (SetOpenInetObj(*objID, &referenced) == 0) return true;
    *objID = -1;
    return false;
}

// Leaves the desktop as the current object, whether it was reused or newly opened.
int XMPPServerSession::OpenUserDesktop() {
    XMPPLog(4, "Open desktop");
    if (!IsLoggedIn()) {
        XMPPLog(2, "Open desktop failed, not logged in");
        return kNotLoggedIn;
    }
    if (Refocus(&fDesktop)) {
        XMPPLog(5, "Open desktop: desktop already open, ObjID=%d", fDesktop);
        return 0;
    }
    ZPErr r = OpenDesktop();
    // The open call is followed by a wait for the object; only after both succeed is the current
    // object's number stored. On failure fDesktop keeps its -1, so a later call tries again.
    if (r == 0) r = WaitForObject(-1);
    if (r == 0) {
        fDesktop = GetCurrentObjID();
        XMPPLog(5, "Desktop opened, ObjID=%d", fDesktop);
    } else {
        XMPPLog(2, "Error %d opening desktop", int(r));
    }
    return r;
}

// Works on the current object, so it has to follow the opening. Zero for kinds leaves the kinds
// unrestricted: the chat collection passes 0, the mailbox a mask.
void XMPPServerSession::ShowUnread(uint16_t kinds) {
    ViewFilter f;
    f.ShowFlags |= ViewFilter::kUnreadOnly;
    if (kinds) {
        f.ShowFlags |= ViewFilter::kKinds;
        f.KindMask = kinds;
    }
    SetCurrentViewFilter(&f, 0);
}

// Opens the mailbox once, delivers the instant messages already waiting in it and then asks for
// its events. A call that finds it still open returns 0 without another delivery round.
int XMPPServerSession::OpenMailbox() {
    XMPPLog(4, "Opening mailbox");
    if (!IsLoggedIn()) {
        XMPPLog(2, "Unable to open mailbox, not logged in");
        return kNotLoggedIn;
    }
    if (Refocus(&fMailbox)) {
        XMPPLog(5, "Mailbox already open, ObjID=%d", fMailbox);
        return 0;
    }
    ZPErr r = OpenTypedFolder(kMailbox);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "Error %d opening mailbox", int(r));
        return r;
    }
    fMailbox = GetCurrentObjID();
    XMPPLog(5, "Mailbox open, ObjID=%d", fMailbox);
    ShowUnread(0x10);
    // Collected before any is delivered: a delivery opens the message, and the walk's cursor
    // belongs to the current object.
    std::vector<MLItem> unread;
    MLItem* item = nullptr;
    // Ends on a nonzero status or a null item. The status bits are tested for each item, so the
    // selection does not rest on the view filter alone.
    for (int32_t w = GetFirstMLItemPtr(&item, 1, nullptr); w == 0 && item; w = GetNextMLItemPtr(&item, 1, nullptr)) {
        uint16_t flags = MLItem::GetStatus(item);
        if ((flags & kUnread) && !(flags & kNeverDelivered) && IsInstantMessage(item)) unread.push_back(*item);
    }
    int result = 0;
    // The first failure stops the deliveries and becomes the result, but the two steps below still
    // run.
    for (size_t i = 0; i < unread.size() && result == 0; i++) result = ProcessMessage(&unread[i], true);
    // Deliveries open other objects, so the mailbox is made current again before its events are
    // requested.
    Refocus(&fMailbox);
    RequestAsyncRiveruz(fMailbox);
    return result;
}

// Follows the mailbox's pattern with folders in place of messages. It has no check for a
// collection that is already open; StartIMContainers gets here once, by its flag.
int XMPPServerSession::OpenChatCollection() {
    XMPPLog(4, "Opening chat collection");
    if (!IsLoggedIn()) {
        XMPPLog(2, "Unable to open ChatCollection, not logged in");
        return kNotLoggedIn;
    }
    ZPErr r = OpenTypedFolder(kIMCollection);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "Error %d opening chat folder", int(r));
        return r;
    }
    fIMCollection = GetCurrentObjID();
    XMPPLog(5, "ChatCollection open, ObjID=%d", fIMCollection);
    ShowUnread(0);
    // Copies again, because opening a folder changes the current object that the walk depends on.
    std::vector<MLItem> folders;
    MLItem* item = nullptr;
    for (int32_t w = GetFirstMLItemPtr(&item, 1, nullptr); w == 0 && item; w = GetNextMLItemPtr(&item, 1, nullptr))
        if (item->SubType == kIMFolder && (MLItem::GetStatus(item) & kUnread)) folders.push_back(*item);
    int result = 0;
    for (size_t i = 0; i < folders.size() && result == 0; i++) {
        result = OpenIMFolder(&folders[i]);
        // Run after each folder, so the next OpenIMFolder starts with the collection as the
        // current object.
        Refocus(&fIMCollection);
    }
    RequestAsyncRiveruz(fIMCollection);
    return result;
}

// The flag is set before the work, so a later call returns 0 at once, even after a failure. The
// desktop comes first because the people are rows of its list, and its failure ends the start
// before the other two steps.
int XMPPServerSession::StartIMContainers() {
    if (fContainersStarted) return 0;
    fContainersStarted = true;
    if (fDesktop == -1) {
        if (int r = OpenUserDesktop()) return r;
    }
    InitializeMyPeople(1);
    return OpenChatCollection();
}

int XMPPServerSession::OpenBookmarksFolder() {
    XMPPLog(4, "Opening bookmarks folder");
    if (!IsLoggedIn()) {
        XMPPLog(2, "Unable to open bookmarks, not logged in");
        return kNotLoggedIn;
    }
    // Reusing the folder makes it current, so on success the bookmarks are the current object
    // either way.
    if (Refocus(&fBookmarks)) return 0;
    ZPErr r = OpenTypedFolder(kBookmarks);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "Error %d opening bookmarks", int(r));
        return r;
    }
    fBookmarks = GetCurrentObjID();
    XMPPLog(5, "Openened bookmarks folder, ObjID %d", fBookmarks);
    return 0;
}

// Goes through two objects: a container and the "MGXResume" item in it. A cid of 0 or the user's
// own means the user's own shared documents; another cid is opened through OpenResumeByCID. On
// success the resume is left as the current object.
int XMPPServerSession::OpenUserProfile(uint32_t cid) {
    XMPPLog(4, "Open user profile for CID %d", int(cid));
    if (!IsLoggedIn()) return kNotLoggedIn;
    bool other = cid != 0 && cid != UserCID();
    ZPErr r = other ? OpenResumeByCID(cid, 12) : OpenTypedFolder(kSharedDocuments);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "Error %d opening shared documents folder for user %d", int(r), int(cid));
        return r;
    }
    int16_t container = GetCurrentObjID();
    int32_t index = -1;
    // A missing list leaves index at -1, the same as a list without a match, and both end in 1081.
    // The item's own Index is kept, not the row number i, because OpenObject is given that.
    if (CRecordDataStore* rows = GetObjectListData(container)) {
        for (int32_t i = 0; i < rows->RowCount() && index < 0; i++) {
            MLItem* m = rows->GetItem(i);
            if (m && ItemName(m) == "MGXResume") index = m->Index;
        }
    }
    if (index < 0) {
        XMPPLog(2, "User %d, no MGXResume found", int(cid));
        // -1 stands for the current object, which is the container here; leaving without this
        // would keep it open.
        CloseObject(-1);
        return 1081;
    }
    r = OpenObject(container, int16_t(index), false);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "Error %d opening MGXResume for CID %d", int(r), int(cid));
        CloseObject(-1);
        return r;
    }
    int16_t resume = GetCurrentObjID();
    XMPPLog(5, "MGXResume for CID %d open, ObjID = %d", int(cid), resume);
    // The resume stays open and current; the container below it is closed: made current again
    // (the resume goes on the stack), closed, and the resume is current once more.
    bool referenced = false;
    if (SetOpenInetObj(container, &referenced) == 0) CloseObject(-1);
    return 0;
}

// Finds the conference named "Now Playing" on the desktop, opening the desktop if needed. Returns
// 0 with the item, 1005 if the desktop has no list, -1 if no row matches, or the desktop's own
// error. The item is the list's pointer, not a copy, and is null on each failure.
int XMPPServerSession::LocateSpecialContainer(MLItem** item) {
    XMPPLog(4, "XMPPServerSession::LocateSpecialContainer");
    *item = nullptr;
    if (int r = OpenUserDesktop()) return r;
    CRecordDataStore* rows = GetObjectListData(fDesktop);
    if (!rows) return 1005;
    for (int32_t i = 0; i < rows->RowCount(); i++) {
        MLItem* m = rows->GetItem(i);
        if (m && m->ObjType == kConference && ItemName(m) == "Now Playing") {
            *item = m;
            return 0;
        }
    }
    return -1;
}

int XMPPServerSession::OpenCommunity(const char*) {
    XMPPLog(4, "XMPPServerSession::OpenCommunity");
    return 0;
}

int XMPPServerSession::CheckForAsyncRiveruz() {
    // Before a login there is nothing to read, and 0 lets the session go on to its authentication.
    if (fLoginState == kXMPPLoginNotTried) return 0;
    XMPPLog(8, "Check for async updates");
    if (fRefused || !IsLoggedIn()) return kNotLoggedIn;
    // The connection's input is read here: the loop's sleep ends when it arrives, and nothing
    // else of this session reads it (the events and replies it brings wait in the socket until
    // someone does).
    IdleConn(0);
    // Tested again because reading the input can reveal that the connection has ended.
    if (!IsLoggedIn()) return kNotLoggedIn;
    for (;;) {
        // The queue is emptied in one call: each event is handled or skipped until kInetNoEvent,
        // and only then are the conversations settled.
        InetEvent e = GetEvent();
        if (e.code == kInetNoEvent) {
            SettleConversations();
            return 0;
        }
        XMPPLog(5, "Received Event %d", int(e.code));
        if (e.code != kXMPPEventListAppend && e.code != kXMPPEventListUpdate) continue;
        // The event data starts with two 16-bit numbers, the object and the row. The casts make
        // them signed, so 0xFFFF becomes -1 and compares equal to the mark for "not open".
        int16_t objID = int16_t(ZPLoad16(e.data));
        int16_t index = int16_t(ZPLoad16(e.data + 2));
        MLItem* item = GetObjectListItem(objID, index);
        if (e.code == kXMPPEventListAppend) {
            XMPPLog(6, "Received list append ObjID=%d, Index=%d", objID, index);
            // The row may no longer be there when its event is handled; such an event is skipped.
            if (!item) continue;
            uint16_t flags = MLItem::GetStatus(item);
            // The test against -1 keeps an event for object -1 from matching a container that has
            // not been opened. The other containers are tested the same way.
            if (objID == fMailbox && fMailbox != -1) {
                if ((flags & kUnread) && IsInstantMessage(item)) {
                    XMPPLog(5, "New unread message arrived %s (formID=%d, iconID=%d)",
                            LogEscapeText(ItemName(item)).c_str(), int(MLItem::GetFieldLong(item, 8121)),
                            int(ItemIcon(item)));
                    // The false marks a message that arrives live; OpenMailbox passes true for
                    // those that were already waiting.
                    ProcessMessage(item, false);
                }
            } else if (objID == fDesktop && fDesktop != -1) {
                if (IsPerson(item)) {
                    uint32_t cid = GetItemCID(item);
                    XMPPLog(5, "New MyPeople item added %s (cid %u)", LogEscapeText(ItemName(item)).c_str(), cid);
                    AddPerson(cid, item);
                }
            } else if (objID == fIMCollection && fIMCollection != -1) {
                if (item->SubType == kIMFolder && (flags & kUnread)) ProcessIMFolder(item);
            } else if (IsConversation(objID)) {
                // A new message in a conversation held open.
                if ((flags & kUnread) && !(flags & kNeverDelivered) && IsInstantMessage(item)) ProcessMessage(item, false);
            }
        } else {
            XMPPLog(6, "Received list update, ObjID=%d, Index=%d", objID, index);
            if (!item) continue;
            uint16_t flags = MLItem::GetStatus(item);
            if (objID == fDesktop && fDesktop != -1 && IsPerson(item)) {
                // Not only for the log: GetItemCID also stores the number it finds in item->UID,
                // so ProcessUserStatusUpdate gets the item with it filled in.
                uint32_t cid = GetItemCID(item);
                XMPPLog(5, "Received updated My People record for user %s (cid=%u)",
                        LogEscapeText(ItemName(item)).c_str(), cid);
                ProcessUserStatusUpdate(item);
            }
            // A folder that is already listed reports new messages as an update of its row, so an
            // unread one is processed here as it is on an append.
            if (objID == fIMCollection && fIMCollection != -1 && item->SubType == kIMFolder && (flags & kUnread))
                ProcessIMFolder(item);
        }
    }
}

// The rows of the conversations held open that their events made items of go back into their
// listing's compact form once the events are handled (nothing of this session keeps a row's item
// between its turns): a long conversation then keeps one compact row a message, and its walks
// by name and counts of unread rows look at the compact rows' marks instead of every message.
void XMPPServerSession::SettleConversations() {
    // Conversations without list data, or without rows that were made into items, need no work and
    // are passed over.
    for (int16_t objID : fConversations)
        if (CRecordDataStore* rows = GetObjectListData(objID); rows && rows->ItemRows() > 0) rows->Settle();
}

// Walks the current object's list, first entry for false and following ones for true. The object's
// type decides where the entries come from; an unlisted type gives null, which ends the caller's
// loop as the end of a list does.
MLItem* XMPPServerSession::GetListingItem(bool next) {
    uint16_t type = GetObjectType(-1);
    MLItem* item = nullptr;
    if (type == kHitList || type == kConfItem || type == kFolder) {
        int32_t r;
        do {
            // A status of 2 repeats the call; 0 yields the item and other values end the listing.
            r = next ? GetNextMLItemPtr(&item, 1, nullptr) : GetFirstMLItemPtr(&item, 1, nullptr);
        } while (r == 2);
        return r == 0 ? item : nullptr;
    }
    if (type == kDirList) {
        // A directory listing keeps its entries in the attachment list, so that store is passed to
        // the walk instead of null.
        CRecordDataStore* entries = GetObjectAttachmentList(-1);
        if (!entries) return nullptr;
        int32_t r = next ? GetNextMLItemPtr(&item, 1, entries) : GetFirstMLItemPtr(&item, 1, entries);
        return r == 0 ? item : nullptr;
    }
    return nullptr;
}

// Takes the UID if it is set, else field 8110, else field 8098, and keeps the result in the item.
// With UID and 8110 both 0 and 421 in 8098, it returns 421 and the next call stops at the UID. If
// all are 0 it returns 0, and the fields are read again next time.
uint32_t XMPPServerSession::GetItemCID(MLItem* item) {
    if (!item) return 0;
    if (item->UID) return item->UID;
    int32_t v = MLItem::GetFieldLong(item, 8110);
    if (v == 0) v = MLItem::GetFieldLong(item, 8098);
    item->UID = uint32_t(v);
    return item->UID;
}
