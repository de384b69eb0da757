// The special-path open's core-server operations on the session's own connection, and its place
// as the server's path open.
#include <strings.h>

#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/pages/special_paths.h"
#include "mime/name_maps.h"
#include "mime/name_trans.h"

namespace {

const uint16_t* Attrs(const uint16_t& attrs) { return attrs ? &attrs : nullptr; }

// A relative open keeps only the last object it opened: the one passed before is let go.
void KeepLast(CICHTTP& s, int32_t* opened) {
    if (*opened > 0) s.CoreCloseParent(-1);
    else *opened = 1;
}

}  // namespace

ZPErr HTTPPathCore::OpenPath(CICHTTP& s, int32_t pathType, const uint8_t* path, uint16_t attrs) {
    return s.CInetClient::OpenPathSpecial(pathType == 2 ? 2 : 1, reinterpret_cast<const char*>(path), Attrs(attrs),
                                          nullptr);
}

// Relative to the current object: each name (or "#<SysID>", "#$<SiteID>-<MsgID>") found in the
// listing of what is open and its entry opened, the ones passed on the way let go; "\A", "\H"
// and "\R" open the access list, the history or the rules of what was reached and end the path.
ZPErr HTTPPathCore::OpenRelPath(CICHTTP& s, int32_t pathType, const uint8_t* path, uint16_t attrs) {
    std::vector<std::string> elements = pathType == 2 ? ExternalPathElements(reinterpret_cast<const char*>(path))
                                                      : ServerPathElements(path, SIZE_MAX);
    int32_t opened = 0;
    auto fail = [&](ZPErr r) {
        while (opened-- > 0) CloseObject(s, -1);
        return r;
    };
    for (const std::string& e : elements) {
        ZPErr r = 0;
        if (e == "\\A" || e == "\\H" || e == "\\R") {
            int16_t cur = CurrentObjID(s);
            r = e == "\\A" ? OpenACL(s, cur, -1, 0) : e == "\\H" ? OpenHistory(s, cur, -1) : OpenRules(s, cur, -1);
            if (r) return fail(r);
            KeepLast(s, &opened);
            break;
        }
        if ((r = WaitForObject(s)) != 0) return fail(r);
        int16_t objID = -1;
        int32_t index = -1;
        ObjIDPathIDs ids;
        bool found = e[0] == '#' && ParseHashObjID(e.c_str(), &ids, nullptr) ? FindByIDs(s, ids, 1, &objID, &index)
                                                                             : FindByName(s, e.c_str(), &objID, &index);
        if (!found || index < 0) return fail(1081);
        if ((r = OpenEntry(s, objID, index, uint16_t(attrs & ~kOpenAttrDefault))) != 0) return fail(r);
        KeepLast(s, &opened);
    }
    return opened ? 0 : 1081;
}

ZPErr HTTPPathCore::OpenEntry(CICHTTP& s, int16_t objID, int32_t index, uint16_t attrs) {
    if (!attrs) return s.CoreOpenEntry(objID, index);
    return s.OpenObjectPriv(objID, int16_t(index), false, false, &attrs);
}

ZPErr HTTPPathCore::OpenCachedEntry(CICHTTP& s, int16_t objID, int32_t index) {
    int16_t open = -1;
    if (index == -1) {
        if (objID < 10 || !s.GetInetObject(objID)) return kPathErrNotOpen;
        return s.CoreOpenEntry(objID, -1);
    }
    if (!s.CoreFindOpenObject(&open, objID, index)) return kPathErrNotOpen;
    return s.CoreOpenEntry(open, -1);
}

ZPErr HTTPPathCore::OpenUnsolicited(CICHTTP& s, int16_t objID) { return s.CInetClient::OpenUnsolicited(objID); }
ZPErr HTTPPathCore::SetOpenObject(CICHTTP& s, int16_t objID) { return s.CoreSetOpenObject(objID); }
ZPErr HTTPPathCore::OpenAttachment(CICHTTP& s, int32_t index) { return s.OpenCurrentAttachment(int16_t(index)); }
ZPErr HTTPPathCore::OpenTypedFolder(CICHTTP& s, int32_t subtype, bool cached) {
    // The session keeps no typed folder open of its own: a cached open finds none.
    if (cached) return kPathErrNotOpen;
    return s.CInetClient::OpenTypedFolder(int16_t(subtype));
}
ZPErr HTTPPathCore::OpenSystemProfile(CICHTTP& s) { return s.CInetClient::OpenSystemProfile(); }
// An open of the desktop shares the one the connection has open already.
ZPErr HTTPPathCore::OpenDesktop(CICHTTP& s, bool) { return s.CInetClient::OpenDesktop(); }
ZPErr HTTPPathCore::OpenResumeByName(CICHTTP& s, const char* userName, int32_t option) {
    return s.CInetClient::OpenResumeByName(userName, int16_t(option));
}
ZPErr HTTPPathCore::OpenResumeByCID(CICHTTP& s, uint32_t cid, int32_t option) {
    return s.CInetClient::OpenResumeByCID(cid, int16_t(option));
}
ZPErr HTTPPathCore::OpenResume(CICHTTP& s, int16_t objID, int32_t index, int32_t option) {
    return s.CInetClient::OpenResume(objID, int16_t(index), int16_t(option));
}
ZPErr HTTPPathCore::OpenUserInfo(CICHTTP& s, uint32_t cid, const char* userName) {
    return s.CInetClient::OpenUserInfo(cid, userName);
}
ZPErr HTTPPathCore::OpenUserDesktop(CICHTTP& s, const char* userName) { return s.CInetClient::OpenUserDesktop(userName); }
ZPErr HTTPPathCore::OpenACL(CICHTTP& s, int16_t objID, int32_t index, uint16_t options) {
    return s.CInetClient::OpenACL(objID, int16_t(index), options);
}
ZPErr HTTPPathCore::OpenRules(CICHTTP& s, int16_t objID, int32_t index) {
    return s.CInetClient::OpenRulesFolder(objID, int16_t(index));
}
ZPErr HTTPPathCore::OpenGetInfo(CICHTTP& s, int16_t objID, int32_t index) {
    return s.CInetClient::OpenGetInfo(objID, int16_t(index));
}
ZPErr HTTPPathCore::OpenHistory(CICHTTP& s, int16_t objID, int32_t index) {
    return s.CInetClient::OpenHistory(objID, int16_t(index));
}
ZPErr HTTPPathCore::WhosOnline(CICHTTP& s, int32_t options) { return s.CoreWhosOnline(nullptr, options); }
ZPErr HTTPPathCore::WhosPresent(CICHTTP& s, int32_t options) { return s.CoreWhosPresent(nullptr, options); }
ZPErr HTTPPathCore::OpenIMFolder(CICHTTP& s, const std::vector<uint32_t>& clientIDs) {
    return s.CInetClient::OpenMGXIMFolder(clientIDs.data(), int32_t(clientIDs.size()));
}
bool HTTPPathCore::FindByIDs(CICHTTP& s, const ObjIDPathIDs& ids, uint32_t access, int16_t* objID, int32_t* index) {
    return s.CoreFindByIDs(objID, index, ids.kind, access, ids.siteID, ids.msgID, ids.sysID, ids.threadID, ids.cid, true);
}
bool HTTPPathCore::FindByName(CICHTTP& s, const char* name, int16_t* objID, int32_t* index) {
    return s.CoreFindByName(name, objID, index, 0xFFFF, true);
}
bool HTTPPathCore::FindByCID(CICHTTP& s, uint32_t cid, int16_t* objID, int32_t* index) {
    return s.CoreFindByIDs(objID, index, 0, 1, 0, 0, 0, 0, cid, true);
}
ZPErr HTTPPathCore::WaitForObject(CICHTTP& s) { return s.CoreWaitForObject(); }
ZPErr HTTPPathCore::WaitForData(CICHTTP& s) { return s.WaitForObjectData(-1, 0); }
ZPErr HTTPPathCore::CloseObject(CICHTTP& s, int32_t seconds) { return s.CoreCloseObject(seconds); }
ZPErr HTTPPathCore::CloseParent(CICHTTP& s, int32_t seconds) { return s.CoreCloseParent(seconds); }
ZPErr HTTPPathCore::FocusObject(CICHTTP& s) { return s.CInetClient::FocusObject(); }
// The connection keeps an object's listing whole; there is no fill count to raise.
void HTTPPathCore::RaiseFillCount(CICHTTP&, int16_t, int32_t) {}
int16_t HTTPPathCore::CurrentObjID(CICHTTP& s) { return s.CoreCurrentObjID(); }
uint16_t HTTPPathCore::ObjectType(CICHTTP& s) { return s.CoreObjectType(); }
MLItem* HTTPPathCore::ObjectItem(CICHTTP& s) { return s.CoreObjectItem(); }
uint32_t HTTPPathCore::ObjectRights(CICHTTP& s) { return s.CoreObjectRights(); }
uint16_t HTTPPathCore::CurrentFormID(CICHTTP& s) { return s.GetCurrentFormID(); }
bool HTTPPathCore::IsSpecialDocument(CICHTTP& s) { return s.IsSpecialDocumentObject(-1); }
bool HTTPPathCore::IsAdministrator(CICHTTP& s) { return s.CoreIsAdministrator(); }
int32_t HTTPPathCore::UserCID(CICHTTP& s) { return s.GetUserCID(); }
uint32_t HTTPPathCore::ServerVersion(CICHTTP& s) {
    CICMGConnObject* c = s.GetConnObject();
    return c ? c->GetServerVersion() : 0;
}
// An alias of the directory gives the user's name and client id. Where the directory's names are
// not known here (a gateway that keeps no name maps), the name is taken as the directory name and
// the core server decides whether it names a user.
bool HTTPPathCore::ResolveUser(CICHTTP&, const char* address, std::string* name, uint32_t* cid) {
    std::string text = address ? address : "";
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
    if (text.empty()) return false;
    // A user's own name without a domain is the local part of the primary domain.
    std::string withDomain = text;
    if (text.find('@') == std::string::npos && NameTransConfig().primaryDomain[0])
        withDomain = "<" + text + "@" + NameTransConfig().primaryDomain + ">";
    for (const std::string& a : {std::string(address ? address : ""), withDomain}) {
        tResolvedName r{};
        if (ResolveRecipient(a.c_str(), &r, kNameModeWeb) != 0 || !r.userName[0]) continue;
        if ((r.flags & kNameMatched) || ((r.flags & kNameLocal) && r.CID)) {
            *name = r.userName;
            *cid = r.CID;
            return true;
        }
    }
    if (NameMaps().built) return false;
    *name = text;
    *cid = 0;
    return true;
}

HTTPPathCore& HTTPSessionPathCore() {
    static HTTPPathCore core;
    return core;
}

namespace {

ZPErr OpenRequestPath(CICHTTP& s, const uint8_t* path) {
    size_t n = 0;
    while (path && path[n]) n += path[n] + 2u;
    return OpenSpecialPath(s, 1, path, n + 1, nullptr, false, HTTPSessionPathCore());
}

}  // namespace

void HTTPInstallSpecialPaths() { HTTPSetServerPathOpener(OpenRequestPath); }
