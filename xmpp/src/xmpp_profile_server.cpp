// The core-server side of the directory search, the bookmarks folder, now-playing posts and the
// profiles behind the vCards.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "xmpp/xmpp_profile.h"
#include "xmpp/xmpp_server.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "zp/zp_log.h"

namespace xmppprofile {

constexpr uint8_t kFormDoc = 17, kMessage = 4, kDirListType = 7;
constexpr uint16_t kBookmarkFormID = 69, kBookmarkValue = 70;
constexpr uint16_t kTuneForm = 21008, kTuneValue = 9626;
constexpr int16_t kBookmarkURLField = 8012;
constexpr int16_t kBytesType = 122;
constexpr size_t kObjectNameMax = 63;
constexpr int16_t kCopyRecipient = 5;
// The conferences a now-playing post goes to: the "Now Playing" conference and the user's
// activity conference (a recipient the core server may not know; the post goes out without it).
constexpr char kNowPlaying[] = "Now Playing";
constexpr char kActivityConference[] = "My Activity";
constexpr uint32_t kBothKinds = 6;

}  // namespace xmppprofile

// ---- directory search ---------------------------------------------------------------------------------

int XMPPServerSession::RunDirectorySearch(const char* text, uint32_t options) {
    using namespace xmppprofile;
    XMPPLog(4, "RunDirectorySearch \"%s\" options %u", LogEscapeText(text ? text : "").c_str(), options);
    if (!IsLoggedIn()) return 1010;
    ZPErr r = DirSearch(text ? text : "", options ? options : kBothKinds, 0);
    if (r == 0) r = WaitForObject(-1);
    if (r) XMPPLog(2, "Directory search failed (%d)", int(r));
    return r;
}

void XMPPServerSession::CloseListing() {
    // Closed at once: a listing read again (the bookmarks after a change) is read afresh.
    if (GetCurrentObjID() != -1) CloseObject(0);
}

// ---- bookmarks ----------------------------------------------------------------------------------------

int XMPPServerSession::CreateBookmark(const char* name, const char* url) {
    using namespace xmppprofile;
    XMPPLog(4, "CreateBookmark \"%s\"", LogEscapeText(name ? name : "").c_str());
    int16_t remembered = GetCurrentObjID();
    std::string n = xmppitems::CutText(name ? name : "", kObjectNameMax);
    ZPErr r = CreateObject(kFormDoc, n.c_str(), kBookmarkFormID, kBookmarkValue, 0, 0xFFFF, nullptr, 0);
    if (r == 0) {
        const char* u = url ? url : "";
        ZPErr w = SetFormField(-1, kBookmarkURLField, 0, kBytesType, u, strlen(u), true);
        if (w) {
            XMPPLog(2, "CreateBookmark: address not stored (%d)", int(w));
            r = w;
        }
        CloseObject(-1);
    } else {
        XMPPLog(2, "CreateBookmark failed (%d)", int(r));
    }
    bool referenced = false;
    if (remembered != -1) SetOpenInetObj(remembered, &referenced);
    return r;
}

int XMPPServerSession::DeleteBookmark(const MLItem* item) {
    if (!item) return 1005;
    int16_t folder = BookmarksID();
    bool referenced = false;
    if (folder == -1 || SetOpenInetObj(folder, &referenced) != 0) return 1015;
    ZPErr r = DeleteObject(int16_t(item->Index));
    if (r) XMPPLog(2, "Bookmark %d not deleted (%d)", int(item->Index), int(r));
    return r;
}

int XMPPServerSession::ReplaceBookmark(const MLItem* item, const char* name, const char* url) {
    // A delete that failed leaves the old bookmark: no second one beside it.
    if (int r = DeleteBookmark(item)) return r;
    return CreateBookmark(name, url);
}

// ---- now playing --------------------------------------------------------------------------------------

int XMPPServerSession::PostNowPlaying(const char* name, const char* text) {
    using namespace xmppprofile;
    if (!IsLoggedIn()) return 1027;
    MLItem* located = nullptr;
    if (int r = LocateSpecialContainer(&located)) return r;
    int16_t objID = located->ObjID;
    int16_t index = int16_t(located->Index);
    ZPErr r = OpenObject(objID, index, false);
    if (r == 0) r = WaitForObject(-1);
    if (r) {
        XMPPLog(2, "Now Playing not opened (%d)", int(r));
        return r;
    }
    int16_t conference = GetCurrentObjID();
    std::string n = xmppitems::CutText(name ? name : "", kObjectNameMax);
    r = CreateObject(kMessage, n.c_str(), kTuneForm, kTuneValue, 0, 0xFFFF, nullptr, 0);
    if (r == 0) {
        for (const char* to : {kNowPlaying, kActivityConference})
            if (ZPErr e = UpdateRecipientName(kCopyRecipient, to, 0))
                XMPPLog(4, "Now playing: recipient %s not added (%d)", to, int(e));
        const char* t = text ? text : "";
        size_t length = strlen(t);
        ZPErr w = AddAlternateBody(t, length, 0);
        if (w == 0) w = AddBodyText(t, length, 0);
        if (w == 0) w = Send(-1, 0, 0, 0);
        // The post is answered once the core server has it: a refused post is not a result.
        if (w == 0) w = WaitForObject(-1);
        if (w) {
            XMPPLog(2, "Now playing: message not sent (%d)", int(w));
            r = w;
        }
        CloseObject(-1);
    } else {
        XMPPLog(2, "Now playing: message not created (%d)", int(r));
    }
    bool referenced = false;
    if (SetOpenInetObj(conference, &referenced) == 0) CloseObject(-1);
    return r;
}

// ---- profiles -----------------------------------------------------------------------------------------

int XMPPServerSession::LoadProfile(ProfileRec* profile, uint32_t cid) {
    if (!profile) return 1002;
    for (char* slot : profile->text) slot[0] = 0;
    // The resume read last time is closed: every load reads the profile afresh, and a session
    // that reads cards again and again holds one resume open, not one for each card.
    bool referenced = false;
    if (profile->resumeObjID != -1 && SetOpenInetObj(profile->resumeObjID, &referenced) == 0) CloseObject(0);
    profile->resumeObjID = -1;
    ZPErr r = OpenUserProfile(cid);
    if (r) return r;
    profile->resumeObjID = GetCurrentObjID();
    if (FieldList* fields = GetObjectFormFields(-1)) {
        for (int32_t i = 0; i < GetFieldCount(fields); i++) {
            const FieldValue* v = GetFieldAt(fields, i);
            if (v) ProfileResumeEntry(profile, v->fieldID, v->index, v);
        }
    }
    // Another user's resume is needed for this card only.
    if (profile != fOwnProfile.get()) {
        CloseObject(0);
        profile->resumeObjID = -1;
    }
    return 0;
}

int XMPPServerSession::LoadOwnProfile() {
    if (!fOwnProfile) {
        fOwnProfile.reset(new (std::nothrow) ProfileRec);
        if (!fOwnProfile) return 1002;
        fOwnProfile->session = this;
    }
    return LoadProfile(fOwnProfile.get(), 0);
}

int XMPPServerSession::AddOwnProfileToVCard(xmlNodePtr vcard) {
    if (!fOwnProfile || fOwnProfile->resumeObjID == -1) return 1015;
    return AddProfileToVCard(*fOwnProfile, vcard);
}

int XMPPServerSession::SendVCardBag(const FieldList* list) {
    XMPPLog(4, "Send VCard Bag");
    if (!list || GetFieldCount(list) == 0) return 0;
    // A card written before the user read it in this session is stored all the same.
    if (!fOwnProfile || fOwnProfile->resumeObjID == -1) {
        if (int r = LoadOwnProfile()) return r;
    }
    int16_t resume = fOwnProfile->resumeObjID;
    bool referenced = false;
    if (SetOpenInetObj(resume, &referenced) != 0) {
        // The resume was closed meanwhile: opened again.
        if (int r = LoadOwnProfile()) return r;
        resume = fOwnProfile->resumeObjID;
    }
    ZPErr r = SetFieldDataBlock(resume, -1, 20, list, true);
    if (r) XMPPLog(2, "Profile not stored (%d)", int(r));
    return r;
}

int XMPPServerSession::StoreVCardPhoto(const char*, size_t) { return 0; }
