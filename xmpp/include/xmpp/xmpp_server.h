// The core-server half of an XMPP session: the user's login over a pooled core-server connection
// of its own, the user's containers (desktop, mailbox, instant-messaging collection, bookmarks,
// profile) and the core server's list events turned into work for the stanza side.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>
#include <string_view>

#include "data/ml_item.h"
#include "inetcli/inet_client.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_people.h"
#include "zp/zp_types.h"

class CICXMPP;

// The core server's numbers this session works with.
enum : int32_t {
    kXMPPLoginNotTried = 11,  // login state until the first login
    kXMPPLoginTried = 2,
    kXMPPEventListAppend = 13,
    kXMPPEventListUpdate = 15,
};

class XMPPServerSession : public CInetClient, public XMPPCoreSession {
  public:
    // owner: the connection that made the session (may be null in tests).
    explicit XMPPServerSession(CICXMPP* owner);
    ~XMPPServerSession() override;
    // Only gives the processor to the next task: the session loop drives the connection.
    ZPErr Idle() override;

    // XMPPCoreSession.
    int Login(std::string_view user, std::string_view password) override;
    void RefuseLogin(std::string_view user) override;
    uint32_t UserCID() override { return uint32_t(CInetClient::GetUserCID()); }
    int OpenUserDesktop() override;
    int InitializeMyPeople(int notify) override;
    int StartIMContainers() override;
    int OpenMailbox() override;
    int OpenCommunity(const char* resource) override;
    int AddConferenceItems(xmlNodePtr query) override;
    PeopleTable* People() override { return &fPeople; }
    int LoadProfilePicture(uint32_t cid) override;
    int SendMessage(const char* from, uint32_t cid, const char* subject, const char* thread, const char* body) override;
    int CreateChat(uint32_t cid, const char* text, int chatState) override;
    bool IsUserLoggedIn(uint32_t cid) override;
    int SetStatusMessage(const char* text) override;

    // The session's conversation threads.
    ThreadRec* FindMsgRec(uint32_t tid, uint32_t cid) { return fThreads.FindMsgRec(tid, cid); }
    ThreadRec* EnterThreadRec(int16_t objID, int16_t index, uint32_t tid, uint32_t cid) {
        return fThreads.EnterThreadRec(objID, index, tid, cid);
    }
    ThreadTable& Threads() { return fThreads; }
    // The participants of a conversation folder's item (field 8129): their number, at most max.
    static int GetIMFolderParticipants(const MLItem* item, uint32_t* cids, int max);
    // The client half that stanzas go to: the owner's, or the one attached (tests).
    XMPPClientSession* Client() const;
    void AttachClient(XMPPClientSession* client) { fClient = client; }

    int OpenChatCollection();
    int OpenBookmarksFolder() override;
    // Opens the profile ("MGXResume") of the user (cid 0 or the own CID) or of another user and
    // leaves it current: 0, 1081 when the container holds none, else the core server's status.
    int OpenUserProfile(uint32_t cid);
    // The desktop's conference named exactly "Now Playing": 0 with *item set, -1 when there is
    // none, 1005 without a desktop listing, else the status of opening the desktop. *item points
    // into the listing (valid until the listing changes).
    int LocateSpecialContainer(MLItem** item);
    // A changed person row of the desktop: 0 or a status code.
    virtual int ProcessUserStatusUpdate(MLItem* item);
    // Drains the core server's event queue: 0 while the session may go on; 1010 once a login was
    // tried and the session is not logged in; else the queue's error.
    int CheckForAsyncRiveruz();
    // The first (next false) or next visible item of the current listing (a directory search
    // result: of its entries); null at the end and for other kinds of object.
    MLItem* GetListingItem(bool next) override;

    // Directory search, bookmarks, now playing and profiles (XMPPCoreSession).
    int RunDirectorySearch(const char* text, uint32_t options) override;
    void CloseListing() override;
    int CreateBookmark(const char* name, const char* url) override;
    int ReplaceBookmark(const MLItem* item, const char* name, const char* url) override;
    int DeleteBookmark(const MLItem* item) override;
    int PostNowPlaying(const char* name, const char* text) override;
    int LoadProfile(ProfileRec* profile, uint32_t cid) override;
    int LoadOwnProfile() override;
    int AddOwnProfileToVCard(xmlNodePtr vcard) override;
    // Stores the fields on the own profile, loading it first when this session has not: the
    // status of the store.
    int SendVCardBag(const FieldList* list) override;
    int StoreVCardPhoto(const char* text, size_t length) override;
    // The own profile as last loaded (null before the first load).
    const ProfileRec* OwnProfile() const { return fOwnProfile.get(); }
    static uint32_t GetItemCID(MLItem* item);

    int32_t LoginState() const { return fLoginState; }
    int16_t DesktopID() const { return fDesktop; }
    int16_t MailboxID() const { return fMailbox; }
    int16_t IMCollectionID() const { return fIMCollection; }
    int16_t BookmarksID() const { return fBookmarks; }

    // Delivery of what the events bring; the chats, the people table and the headlines hook in
    // here. Each answers 0 or a status code that is logged and does not end the session.
    virtual int ProcessMessage(MLItem* item, bool backlog);
    virtual int OpenIMFolder(MLItem* item);
    virtual int ProcessIMFolder(MLItem* item);
    virtual int AddPerson(uint32_t cid, MLItem* item);

  private:
    // Opens the folder that holds the user's (cid 0 or the own CID) or another user's profile
    // and picture, and leaves it current: 0 or the core server's status.
    int OpenProfileFolder(uint32_t cid);
    // Whether the listed instant message was written by the user (its copy in the user's own
    // conversation folder): never delivered back.
    bool OwnMessage(const MLItem* item);
    // Delivers the unread instant messages of the open conversation folder: 0 or the first
    // delivery's error.
    int DeliverConversation(int16_t objID, bool backlog);
    // Keeps the open conversation folder and asks for its new rows as events.
    void HoldConversation(int16_t objID);
  public:
    bool IsConversation(int16_t objID) const { return fConversations.count(objID) != 0; }
    void SettleConversations();
  private:
    // Shows only unread items (and, with kinds, only those kinds) in the current listing.
    void ShowUnread(uint16_t kinds);
    // Re-focuses a held container: true when it is open and current again; forgets it otherwise.
    bool Refocus(int16_t* objID);

    CICXMPP* fOwner;
    int32_t fLoginState = kXMPPLoginNotTried;
    int16_t fDesktop = -1;
    int16_t fMailbox = -1;
    int16_t fIMCollection = -1;
    int16_t fBookmarks = -1;
    bool fContainersStarted = false;
    bool fRefused = false;
    PeopleTable fPeople;
    ThreadTable fThreads;
    // The conversation folders held open (their new rows arrive as events), and the messages
    // delivered (message ids), so that a message reached both ways is shown once.
    std::set<int16_t> fConversations;
    std::unordered_set<uint64_t> fDelivered;
    XMPPClientSession* fClient = nullptr;
    std::unique_ptr<ProfileRec> fOwnProfile;
};
