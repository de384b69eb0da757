// Users and user lists: creating a user, asking again for a user list while keeping its marked
// rows, and taking up a chat invitation.
#include <algorithm>
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "data/ml_item.h"

namespace {

constexpr uint16_t kUserListType = 9;
constexpr uint32_t kKeptOnRefresh = 0x100;
constexpr ZPErr kWrongKindOfObject = 1014;

}  // namespace

ZPErr CInetClient::CreateUser(int16_t type, const char* name) {
    if (!IsConnValid()) {
        Log(1, "CreateUser: Invalid conn obj");
        return kInetErrConnGone;
    }
    int16_t pushed = -1;
    if (!NewProxy(-1, true, &pushed)) return kInetErrNoMemory;
    Log(5, "CreateObject: Type=%d, Name=\"%s\"", type, name ? name : "");
    fConn->SetLoginAddress(fLoginAddress);
    uint8_t p[24] = {0};
    if (name) {
        p[0] = uint8_t(std::min<size_t>(strlen(name), 23));
        memcpy(p + 1, name, p[0]);
    }
    ZPErr r = 0;
    for (int pass = 0; pass < 2; pass++) {
        CInetObject* cur = GetInetObject(-1);
        if (!cur) break;
        r = cur->DoObjCreateUser(type, name ? p : nullptr);
        // The request leaves the proxy "not open", which no wait waits for: until the answer is
        // in, the proxy counts as opening, so that a refusal is not reported as success.
        if (r == 0 && cur->State.state == kObjNotOpen && cur->State.error == 0) cur->State = {kObjOpening, 0, -1};
        if (r == 0) r = WaitForObject(-1);
        if (r == 0 && GetInetObject(-1) && GetInetObject(-1)->State.state == kObjError)
            r = GetInetObject(-1)->State.error ? GetInetObject(-1)->State.error : kInetErrOpenFailed;
        if (r != -1 || !GetInetObject(-1)) break;
        if (pass == 1) r = kInetErrOpenFailed;
    }
    // A user that was not created leaves the container current again.
    if (r != 0 && GetInetObject(-1) && GetInetObject(-1)->ObjID != pushed) CloseObject(-1);
    if (IsConnValid() && !GetInetObject(-1) && pushed != -1) PopObjID();
    return r;
}

ZPErr CInetClient::RefreshUserList(int16_t objID, int16_t first, int16_t second, const char* name) {
    uint8_t p[64] = {0};
    if (name) {
        p[0] = uint8_t(std::min<size_t>(strlen(name), 41));
        memcpy(p + 1, name, p[0]);
    }
    if (objID == -1) return ListUsers(-1, first, second, name ? p : nullptr);
    if (ZPErr r = SetOpenInetObj(objID, nullptr)) return r;
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    if (o->fObjType != kUserListType) return kWrongKindOfObject;
    // The rows marked to be kept move to the new list; the old object goes.
    CMessageListData* kept = o->fListData;
    o->fListData = nullptr;
    CloseObject(0);
    if (kept) {
        for (int32_t r = kept->RowCount() - 1; r >= 0; r--) {
            MLItem* item = kept->GetItem(r);
            if (!item || !(item->itemFlags & kKeptOnRefresh)) kept->RemoveRow(r);
        }
        kept->Compact();
    }
    if (!IsConnValid()) {
        delete kept;
        return kInetErrConnGone;
    }
    return SpecialOpen(
        "RefreshUserList", true, false,
        [&](CInetObject* proxy) {
            delete proxy->fListData;
            proxy->fListData = kept;
            proxy->fObjType = kUserListType;
            kept = nullptr;
        },
        [&](CInetObject* proxy) { return proxy->DoObjListUsers(first, second, name ? p : nullptr); });
}

ZPErr CInetClient::OpenUserList(int16_t first, int16_t second, const char* name) {
    if (!IsConnValid()) {
        Log(1, "OpenUserList: Invalid conn obj");
        return kInetErrConnGone;
    }
    uint8_t p[64] = {0};
    if (name) {
        p[0] = uint8_t(std::min<size_t>(strlen(name), 41));
        memcpy(p + 1, name, p[0]);
    }
    return SpecialOpen(
        "OpenUserList", true, false, [](CInetObject* proxy) { proxy->fObjType = kUserListType; },
        [&](CInetObject* proxy) { return proxy->DoObjOpenUserList(first, second, name ? p : nullptr); });
}

ZPErr CInetClient::AcceptChat(int16_t objID) {
    ZPErr r = OpenUnsolicited(objID);
    if (r == kInetErrOpenFailed) r = SetOpenInetObj(objID, nullptr);
    if (r) return r;
    CInetObject* o = GetInetObject(-1);
    if (!o) return kInetErrNoCurrent;
    // The session's hold (the invitation's, or the one making it current) stays: the wait below
    // gives the object no further reference to balance a release.
    r = o->DoObjOpenItem(o->ObjID, -1);
    if (r > 0) return r;
    return WaitForOpen();
}
