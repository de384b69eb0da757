// The core-server side of instant messaging: the people of the desktop, profile pictures, the
// user's status text, instant messages written and delivered, and the conversation folders.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "charset/crc.h"
#include "data/ml_item.h"
#include "data/view_filter.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "mime/vcal.h"
#include "xmpp/xmpp_server.h"
#include "xmpp/xmpp_session.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_tz.h"
#include "data/item_fields.h"

using namespace xmppitems;

namespace {

constexpr int16_t kNewFromForm = -7, kIMForm = 23032;
constexpr int kParticipantsMax = 16;
constexpr size_t kStatusTextMax = 199;
// The largest profile picture read (the core server keeps at most 256 KiB).
constexpr uint64_t kPictureMax = 1u << 20;
constexpr char kPictureName[] = "profile_50x67.jpg";

// The bytes of a handle, at most length of them.
std::string HandleText(ZPHandle h, uint64_t length) {
    if (!h) return std::string();
    uint64_t n = std::min<uint64_t>(length, ZPGetHandleSize64(h));
    uint8_t state = 0;
    const char* p = static_cast<const char*>(ZPLockHandle(h, &state));
    std::string out = p && n ? std::string(p, size_t(n)) : std::string();
    ZPUnlockHandle(h, state);
    return out;
}

// The date of a listed message as local time of the zone (seconds since 1904): the row's date,
// else the message's own (seconds since 1970, UTC).
int64_t ListedMessageDate(const MLItem* item, uint32_t zone) {
    if (uint32_t row = ZPGetBE32(item->typeBlock + 2)) return int64_t(row);
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* own = MLItem::FindField(item, kFieldMessageDate, &kind, &n);
    if (own && kind == 14 && n >= 4) {
        if (uint32_t unixTime = ZPGetBE32(own))
            return int64_t(ZPConvertTime(ZPUnixToSeconds(unixTime), kZPTZUTC, ZPTZId(zone)));
    }
    return int64_t(ZPNow());
}

}  // namespace

XMPPClientSession* XMPPServerSession::Client() const {
    if (fClient) return fClient;
    return fOwner ? fOwner->ClientSession() : nullptr;
}

// ---- people -----------------------------------------------------------------------------------------

int XMPPServerSession::InitializeMyPeople(int includeConferences) {
    XMPPLog(4, "XMPPServerSession::InitializeMyPeople");
    if (fPeople.HasEntries()) return 0;
    if (fDesktop == -1) return -1;
    bool referenced = false;
    if (ZPErr r = SetOpenInetObj(fDesktop, &referenced)) return r;
    if (!GetObjectListData(fDesktop)) return -1;
    // Rows are copied before anything is opened: an open may change the listing.
    std::vector<MLItem> items;
    if (CRecordDataStore* rows = GetObjectListData(fDesktop)) {
        for (int32_t i = 0; i < rows->RowCount(); i++)
            if (MLItem* m = rows->GetItem(i)) items.push_back(*m);
    }
    for (MLItem& item : items) {
        std::string name = MLItemFieldText(&item, 8010);
        XMPPLog(6, "InitializeMyPeople item type %d, subtype %d, %s", int(item.ObjType), int(item.SubType),
                LogEscapeText(name).c_str());
        if (item.ObjType == kDocument && name == "My Followers") {
            if (OpenObject(item.ObjID, int16_t(item.Index), false) != 0) continue;
            if (WaitForObject(-1) == 0) {
                std::string body = HandleText(GetBodyData(-1), GetBodyLength(-1));
                body = CutText(body.substr(0, body.find('\0')), 255);
                while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' '))
                    body.pop_back();
                if (!body.empty()) {
                    std::unique_ptr<PersonRec> p(new (std::nothrow) PersonRec);
                    if (p) {
                        p->listed = 0;
                        p->SetJID(body.c_str());
                        CopyCut(p->remoteName, body.substr(0, body.find('@')));
                        p->SetCID(CalcCRC32(p->remoteName, strlen(p->remoteName)));
                        p->kind = kPersonKindRemote;
                        fPeople.SetHasEntries();
                        if (fPeople.Insert(p.get()) == 0) p.release();
                    }
                }
            }
            CloseObject(-1);
        } else if (item.SubType == kSharedDocuments && (MLItem::GetStatus(&item) & kPersonLink)) {
            fPeople.AddPerson(GetItemCID(&item), &item);
        } else if (includeConferences && item.ObjType == kConference) {
            XMPPLog(5, "MyPeople item type %d, %s", int(item.ObjType), LogEscapeText(name).c_str());
            fPeople.AddPerson(GetItemCID(&item), &item);
        }
    }
    // Walked once: people added later come as list events.
    fPeople.SetHasEntries();
    RequestAsyncRiveruz(fDesktop);
    return 0;
}

int XMPPServerSession::AddPerson(uint32_t cid, MLItem* item) { return fPeople.AddPerson(cid, item); }

int XMPPServerSession::AddConferenceItems(xmlNodePtr parent) {
    for (PersonRec* p = fPeople.First(); p; p = fPeople.Next()) {
        if (p->kind != kPersonKindCommunity && !(p->listed && p->kind != kPersonKindPerson)) continue;
        xmlNodePtr item = xmlNewChild(parent, nullptr, BAD_CAST "item", nullptr);
        if (!item || !xmlNewProp(item, BAD_CAST "jid", BAD_CAST p->JID) ||
            !xmlNewProp(item, BAD_CAST "name", BAD_CAST p->displayName))
            return 1002;
    }
    return 0;
}

int XMPPServerSession::OpenProfileFolder(uint32_t cid) {
    if (!IsLoggedIn()) return 1010;
    bool other = cid != 0 && cid != UserCID();
    ZPErr r = other ? OpenResumeByCID(cid, 12) : OpenTypedFolder(kSharedDocuments);
    if (r == 0) r = WaitForObject(-1);
    return r;
}

int XMPPServerSession::LoadProfilePicture(uint32_t cid) {
    if (ZPErr r = OpenProfileFolder(cid)) {
        XMPPLog(2, "Error %d opening the profile of user %d", int(r), int(cid));
        return r;
    }
    int16_t folder = GetCurrentObjID();
    std::vector<int32_t> pictures;
    if (CRecordDataStore* rows = GetObjectListData(folder)) {
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            MLItem* m = rows->GetItem(i);
            if (m && MLItemFieldText(m, 8010) == kPictureName) pictures.push_back(m->Index);
        }
    }
    int result = 0;
    for (int32_t index : pictures) {
        ZPErr r = OpenObject(folder, int16_t(index), false);
        if (r) {
            XMPPLog(2, "ERROR opening profile picture %d", int(r));
            result = r;
            break;
        }
        r = WaitForObject(-1);
        std::string bytes;
        std::vector<uint8_t> chunk(16384);
        while (r == 0 && bytes.size() <= kPictureMax) {
            uint64_t n = chunk.size();
            int32_t rr = ReadObjectDataEx(12, chunk.data(), &n, bytes.size(), 1);
            if (rr != 0 || n == 0) break;
            bytes.append(reinterpret_cast<const char*>(chunk.data()), size_t(n));
        }
        CloseObject(-1);
        if (r) {
            result = r;
            break;
        }
        if (bytes.size() > kPictureMax) {
            XMPPLog(2, "Profile picture of user %d larger than %d bytes: not kept", int(cid), int(kPictureMax));
            continue;
        }
        if (!bytes.empty())
            UserPhotoCache::Instance().SetUserPhoto(cid, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    CloseObject(-1);
    return result;
}

int XMPPServerSession::ProcessUserStatusUpdate(MLItem* item) {
    uint32_t cid = GetItemCID(item);
    XMPPLog(4, "Process user status update for user %d", int(cid));
    PersonRec* p = fPeople.FindByCID(cid);
    if (!p) return 0;
    bool changed = false;
    int32_t status = MLItem::GetFieldLong(item, 7019);
    if (status != p->status) {
        p->status = status;
        changed = true;
    }
    std::string text = MLItemFieldText(item, 7020);
    if (strcasecmp(text.c_str(), p->statusText) != 0) {
        CopyCut(p->statusText, text);
        changed = true;
    }
    if (changed) {
        XMPPClientSession* c = Client();
        return c ? c->SendPresence(p) : 0;
    }
    // Nothing of the presence changed: the person's documents did. Each unread one is a headline.
    ZPErr r = OpenObject(item->ObjID, int16_t(item->Index), false);
    if (r == 0) r = WaitForObject(-1);
    if (r) return r;
    ViewFilter f;
    f.ShowFlags |= ViewFilter::kUnreadOnly | ViewFilter::kKinds;
    f.KindMask = 0x20;
    SetCurrentViewFilter(&f, 0);
    int result = 0;
    MLItem* m = nullptr;
    XMPPClientSession* c = Client();
    for (int32_t w = GetFirstMLItemPtr(&m, 1, nullptr); w == 0 && m && result == 0 && c;
         w = GetNextMLItemPtr(&m, 1, nullptr))
        result = c->SendHeadline(cid, m);
    CloseObject(1200);
    return result;
}

int XMPPServerSession::SetStatusMessage(const char* text) {
    XMPPLog(4, "SetStatusMessage \"%s\"", LogEscapeText(text ? text : "").c_str());
    // The core server keeps 199 bytes of a status text.
    std::string t = CutText(text ? text : "", kStatusTextMax);
    FieldList list;
    InitFieldList(&list, 10);
    FieldValue v{};
    ClearFieldValue(&v);
    bool ok = SetFieldValueCString(&v, t.c_str(), 7020, -1) && AddFieldValue(&list, &v);
    ClearFieldValue(&v);
    int r = ok ? int(SetFieldDataBlock(-3, -1, 20, &list, true)) : 1002;
    FreeFieldList(&list);
    return r;
}

// ---- instant messages -------------------------------------------------------------------------------

int XMPPServerSession::SendMessage(const char* from, uint32_t cid, const char* subject, const char* thread,
                                   const char* body) {
    XMPPLog(4, "SendMessage: From=\"%s\", To=%d, Subject=\"%s\", TID=\"%s\"", LogEscapeText(from ? from : "(null)").c_str(),
            int(cid), LogEscapeText(subject ? subject : "(null)").c_str(), LogEscapeText(thread ? thread : "(null)").c_str());
    std::string title = subject && subject[0] ? subject : "Instant Message";
    ZPErr r = OpenObject(kNewFromForm, kIMForm, false);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "SendMessage: error %d", int(r));
        return r;
    }
    MLItem* item = GetObjectItem(-1);
    if (!item) {
        XMPPLog(2, "SendMessage: Unable to get message MLItem, failed");
        CloseObject(-1);
        return 1019;
    }
    XMPPLog(5, "SendMessage: New message created, ObjID=%d", GetCurrentObjID());
    fThreads.EnterThreadRec(GetCurrentObjID(), int16_t(MLItem::GetMGPIndex(item)), MLItem::GetThreadID(item), cid);
    PersonRec* person = fPeople.FindByCID(cid);
    uint32_t ids[2] = {cid, uint32_t(GetUserCID())};
    r = AddMGXIMRecipients(4, -1, ids, 2, person ? person->conversation : int16_t(-1));
    if (r) XMPPLog(2, "SendMessage: error %d adding recipient %d", int(r), int(cid));
    if (r == 0) {
        if (thread && thread[0]) title = CutText(title + "&" + thread, 81);
        r = SetItemSubject(title.c_str(), -1);
    }
    if (r == 0 && from && from[0]) r = SetFormField(-1, 5, 0, 0, from, strlen(from), false);
    if (r == 0 && body && body[0]) r = AddBodyText(body, strlen(body), 0);
    if (r) {
        XMPPLog(2, "SendMessage: Error %d filling in message data", int(r));
        CloseObject(-1);
        return r;
    }
    r = Send(-1, 0, 0, 0);
    if (r == 0) r = WaitForObject(-1);
    if (r) XMPPLog(2, "SendMessage: Error %d sending message", int(r));
    CloseObject(-1);
    return r;
}

int XMPPServerSession::CreateChat(uint32_t, const char* text, int) {
    XMPPLog(4, "XMPPServerSession::CreateChat");
    if (text && text[0]) ChatMessage(text, uint32_t(strlen(text)));
    return 0;
}

bool XMPPServerSession::IsUserLoggedIn(uint32_t cid) {
    XMPPLog(4, "IsUserLoggedIn: CID=%d", int(cid));
    if (fDesktop != -1)
        if (PersonRec* p = fPeople.FindByCID(cid)) return p->status != kPersonOffline;
    if (DirSearchByCID(int32_t(cid), 12, 0) != 0) return false;
    bool online = false;
    if (CRecordDataStore* entries = GetObjectAttachmentList(-1)) {
        MLItem* m = nullptr;
        if (GetFirstMLItemPtr(&m, 1, entries) == 0 && m) online = (m->status & (1u << 23)) != 0;
    }
    if (GetObjectType(-1) == 7) CloseObject(-1);
    return online;
}

int XMPPServerSession::GetIMFolderParticipants(const MLItem* item, uint32_t* cids, int max) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = item ? MLItem::FindField(item, kFieldMGXIMClientIDs, &kind, &n) : nullptr;
    if (!v || !cids || max <= 0) return 0;
    int count = int(n / 4);
    if (count > max) count = max;
    for (int i = 0; i < count; i++) cids[i] = ZPGetBE32(v + 4 * i);
    return count;
}

bool XMPPServerSession::OwnMessage(const MLItem* item) {
    uint32_t sender = uint32_t(MLItem::GetFieldLong(item, 8110));
    return sender != 0 && sender == uint32_t(GetUserCID());
}

int XMPPServerSession::ProcessMessage(MLItem* listed, bool backlog) {
    // The item is a copy in the session's scratch space, which the opens below reuse.
    MLItem item(*listed);
    std::string name = MLItemFieldText(&item, 8010);
    XMPPLog(4, "Process message %s/%s, ObjID/Index=%d/%d, FormID=%d, IconID=%d", LogEscapeText(name).c_str(),
            LogEscapeText(MLItemFieldText(&item, 9)).c_str(), item.ObjID, int(item.Index),
            int(MLItem::GetFieldLong(&item, 8121)), int(ItemIcon(&item)));
    if (OwnMessage(&item)) {
        // The user's own copy: opening it would read the partner's copy too.
        XMPPLog(5, "Process message: written by the user, not delivered");
        return 0;
    }
    // A message reaches the session by its folder's event and by its conversation's walk; it
    // is shown once.
    const uint64_t messageID = uint64_t(MLItem::GetMessageIDHigh(&item)) << 32 | MLItem::GetMessageID(&item);
    if (messageID != 0 && fDelivered.count(messageID)) {
        XMPPLog(5, "Process message: delivered already");
        return 0;
    }
    ZPErr r = OpenObject(item.ObjID, int16_t(item.Index), false);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(3, "Error %d opening message %s", int(r), LogEscapeText(name).c_str());
        return r;
    }
    int result = 0;
    XMPPClientSession* client = Client();
    uint32_t sender = uint32_t(MLItem::GetFieldLong(&item, 8110));
    uint64_t length = GetBodyLength(-1);
    if (!client) {
        XMPPLog(4, "Process message, no client session, aborting");
    } else if (!GetObjectItem(-1)) {
        result = 1015;
    } else if (sender == 0) {
        XMPPLog(4, "Process message: no sender");
    } else if (!GetBodyData(-1) || length == 0) {
        XMPPLog(4, "Process message: body is empty");
    } else {
        std::string body = HandleText(GetBodyData(-1), length);
        body = body.substr(0, body.find('\0'));
        uint32_t tid = MLItem::GetThreadID(&item);
        ThreadRec* t = fThreads.FindMsgRec(tid, sender);
        if (t) {
            t->ObjID = item.ObjID;
            t->Index = int16_t(item.Index);
            if (tid != 0) t->TID = tid;
        } else {
            t = fThreads.EnterThreadRec(item.ObjID, int16_t(item.Index), tid, sender);
        }
        // A full table leaves the message without a thread; it is delivered all the same.
        char threadText[16] = {};
        if (t && t->TID != 0) snprintf(threadText, sizeof threadText, "%u", t->TID);
        uint32_t zone = uint32_t(GetSysProfileNumber(7007));
        int64_t date = backlog ? ListedMessageDate(&item, zone) : 0;
        result = client->SendJIDMessage(0, sender, body.c_str(), threadText, fPeople.FindByCID(sender), date, zone);
        if (result == 0 && messageID != 0) {
            try {
                fDelivered.insert(messageID);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    CloseObject(-1);
    return result;
}

int XMPPServerSession::OpenIMFolder(MLItem* listed) {
    MLItem folder(*listed);
    uint32_t cids[kParticipantsMax];
    if (GetIMFolderParticipants(&folder, cids, kParticipantsMax) != 2) return 0;
    uint32_t own = uint32_t(GetUserCID());
    uint32_t partner = cids[0] == own ? cids[1] : cids[0];
    ZPErr r = OpenObject(folder.ObjID, int16_t(folder.Index), false);
    if (r == 0) r = WaitForObject(-1);
    if (r) return r;
    int16_t objID = GetCurrentObjID();
    if (PersonRec* p = fPeople.FindByCID(partner)) p->conversation = objID;
    HoldConversation(objID);
    return DeliverConversation(objID, true);
}

int XMPPServerSession::ProcessIMFolder(MLItem* listed) {
    MLItem folder(*listed);
    uint32_t cids[kParticipantsMax];
    int n = GetIMFolderParticipants(&folder, cids, kParticipantsMax);
    uint32_t own = uint32_t(GetUserCID());
    uint32_t partner = n > 0 ? (cids[0] == own && n > 1 ? cids[1] : cids[0]) : 0;
    PersonRec* p = partner ? fPeople.FindByCID(partner) : nullptr;
    int16_t objID = p ? p->conversation : int16_t(-1);
    bool referenced = false;
    if (objID == -1 || SetOpenInetObj(objID, &referenced) != 0) {
        ZPErr r = OpenObject(folder.ObjID, int16_t(folder.Index), false);
        if (r == 0) r = WaitForObject(-1);
        XMPPLog(5, "IM folder open, ObjID=%d rc = %d", GetCurrentObjID(), int(r));
        if (r) return r;
        objID = GetCurrentObjID();
        if (p) p->conversation = objID;
    }
    HoldConversation(objID);
    // Arrivals while the user is logged in are live: no delay element.
    return DeliverConversation(objID, false);
}

void XMPPServerSession::HoldConversation(int16_t objID) {
    if (fConversations.insert(objID).second) RequestAsyncRiveruz(objID);
}

int XMPPServerSession::DeliverConversation(int16_t objID, bool backlog) {
    // The rows as the listing holds them now, taken before any is delivered (a delivery opens
    // the message, and rows arriving meanwhile come with an event of their own). The listing is
    // read as it stands: a walk that waits for it to fill would wait while the partner writes.
    // Rows are read in place (their fixed part first), so that a long conversation's rows stay
    // in their compact form and only the unread ones are decoded whole.
    std::vector<MLItem> unread;
    if (CRecordDataStore* rows = GetObjectListData(objID)) {
        MLItem scratch;
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            const MLItem* fixed = rows->PeekFixed(i, &scratch);
            if (!fixed) continue;
            uint16_t flags = MLItem::GetStatus(fixed);
            if (!(flags & kUnread) || (flags & kNeverDelivered)) continue;
            const MLItem* m = rows->PeekItem(i, &scratch);
            if (m && IsInstantMessage(m)) unread.push_back(*m);
        }
    }
    int result = 0;
    for (MLItem& item : unread) {
        result = ProcessMessage(&item, backlog);
        if (result) break;
    }
    return result;
}
