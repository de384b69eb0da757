// Special paths: the request path in the core server's path form made the current object of the
// session's core-server connection. Besides plain names (sent in one path request) a path may
// begin with a special element (another user's home page "~name", "__OPEN-USER", "__OPEN-UIF",
// "__OPEN-UID", "__OPEN-CONF", a typed folder "__OPEN-ITEM", "__SYSTEMMONITOR", the site's web
// folder "__WWW", a connection object "__OBJID_<n>", the help "__HELP", "__USER-HOME"), followed
// by a user element ("__RESUME", "__PREFERENCES" ...), and then walked element by element: items
// by their ids, per-object keywords ("__ACL", "__RULES", "__GETINFO", "__HISTORY" ...), listing
// places, attachment chains ("<item>.2.1"), lists of users present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/obj_address.h"
#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// Status codes of the special-path open.
enum : int32_t {
    kPathErrNoObject = 1003,    // the core server's "no such object", answered as 1081
    kPathErrNotOpen = 1005,     // a cached open found nothing open
    kPathErrNoParent = 1015,    // a per-object keyword without an object before it
    kPathErrUnknownOpen = 1017,
    kPathErrAdminOnly = 1029,
    kPathErrNotFound = 1081,
};

// Open attributes passed with every open request.
enum : uint16_t {
    kOpenAttrNotify = 0x0001,
    kOpenAttrDefault = 0x0002,
    kOpenAttrFresh = 0x0004,
    kOpenAttrPeek = 0x8000,
};

// A core-server path: elements back to back, each a length byte n, n bytes and a zero byte; a
// length byte of 0 ends it. Built from a list of texts (each cut to 255 bytes; an empty text ends
// the path there) into out of size bytes (elements that do not fit are left off); the bytes used.
size_t MakeServerPath(const std::vector<std::string>& elements, size_t first, size_t end, uint8_t* out, size_t size);
// The elements of a core-server path (at most size bytes read; a path without its end stops at the
// last whole element), or of an external path ("|"-separated texts, an optional leading '|').
std::vector<std::string> ServerPathElements(const uint8_t* path, size_t size);
std::vector<std::string> ExternalPathElements(const char* text);

// Container subtypes any user may open by number (false for the administrators' own folders).
bool IsNonAdminTypedFolder(int32_t subtype);

// The core-server operations of the special-path open, on the current object of the session's
// connection unless an ObjID is given. The session's own operations by default; a test scripts
// its own core server.
class HTTPPathCore {
  public:
    virtual ~HTTPPathCore() = default;
    // A core-server path (type 1) or an external path (type 2), absolute or relative to the
    // current object, with the open attributes.
    virtual ZPErr OpenPath(CICHTTP& s, int32_t pathType, const uint8_t* path, uint16_t attrs);
    virtual ZPErr OpenRelPath(CICHTTP& s, int32_t pathType, const uint8_t* path, uint16_t attrs);
    // Entry index of object objID (-1: the object itself); attrs 0 a plain open.
    virtual ZPErr OpenEntry(CICHTTP& s, int16_t objID, int32_t index, uint16_t attrs);
    // The entry already open on the connection made current again; 1005 when it is not open.
    virtual ZPErr OpenCachedEntry(CICHTTP& s, int16_t objID, int32_t index);
    virtual ZPErr OpenUnsolicited(CICHTTP& s, int16_t objID);
    virtual ZPErr SetOpenObject(CICHTTP& s, int16_t objID);
    virtual ZPErr OpenAttachment(CICHTTP& s, int32_t index);
    virtual ZPErr OpenTypedFolder(CICHTTP& s, int32_t subtype, bool cached);
    virtual ZPErr OpenSystemProfile(CICHTTP& s);
    virtual ZPErr OpenDesktop(CICHTTP& s, bool cached);
    virtual ZPErr OpenResumeByName(CICHTTP& s, const char* userName, int32_t option);
    virtual ZPErr OpenResumeByCID(CICHTTP& s, uint32_t cid, int32_t option);
    virtual ZPErr OpenResume(CICHTTP& s, int16_t objID, int32_t index, int32_t option);
    virtual ZPErr OpenUserInfo(CICHTTP& s, uint32_t cid, const char* userName);
    virtual ZPErr OpenUserDesktop(CICHTTP& s, const char* userName);
    virtual ZPErr OpenACL(CICHTTP& s, int16_t objID, int32_t index, uint16_t options);
    virtual ZPErr OpenRules(CICHTTP& s, int16_t objID, int32_t index);
    virtual ZPErr OpenGetInfo(CICHTTP& s, int16_t objID, int32_t index);
    virtual ZPErr OpenHistory(CICHTTP& s, int16_t objID, int32_t index);
    virtual ZPErr WhosOnline(CICHTTP& s, int32_t options);
    virtual ZPErr WhosPresent(CICHTTP& s, int32_t options);
    virtual ZPErr OpenIMFolder(CICHTTP& s, const std::vector<uint32_t>& clientIDs);
    // Entries of the current object's listing: by their ids (access: the filter of excluded
    // entries), by name (any case) or by a user's client id.
    virtual bool FindByIDs(CICHTTP& s, const ObjIDPathIDs& ids, uint32_t access, int16_t* objID, int32_t* index);
    virtual bool FindByName(CICHTTP& s, const char* name, int16_t* objID, int32_t* index);
    virtual bool FindByCID(CICHTTP& s, uint32_t cid, int16_t* objID, int32_t* index);
    virtual ZPErr WaitForObject(CICHTTP& s);
    virtual ZPErr WaitForData(CICHTTP& s);
    virtual ZPErr CloseObject(CICHTTP& s, int32_t seconds);
    virtual ZPErr CloseParent(CICHTTP& s, int32_t seconds);
    virtual ZPErr FocusObject(CICHTTP& s);
    virtual void RaiseFillCount(CICHTTP& s, int16_t objID, int32_t count);
    virtual int16_t CurrentObjID(CICHTTP& s);
    virtual uint16_t ObjectType(CICHTTP& s);
    virtual MLItem* ObjectItem(CICHTTP& s);
    virtual uint32_t ObjectRights(CICHTTP& s);
    virtual uint16_t CurrentFormID(CICHTTP& s);
    virtual bool IsSpecialDocument(CICHTTP& s);
    virtual bool IsAdministrator(CICHTTP& s);
    virtual int32_t UserCID(CICHTTP& s);
    virtual uint32_t ServerVersion(CICHTTP& s);
    // A web address "<name>" of a user of the directory: the user's directory name and client id.
    virtual bool ResolveUser(CICHTTP& s, const char* address, std::string* name, uint32_t* cid);
};

// The session's own operations.
HTTPPathCore& HTTPSessionPathCore();

// What an open leaves for the caller besides the current object.
struct HTTPSpecialPathResult {
    int32_t closeTime = -1;  // keep-open seconds of the current object (-1 the default, 0 at once)
    int32_t notifyID = 0;    // the change-notification id of an opened special document
};

// Opens the path (pathType 1 a core-server path, 2 an external path; any other is taken as 1).
// notify (may be null) in: 1 to open with change notification; out: 1 only when the open
// succeeded and the notification stands. resolveNames: names are looked up one by one in the
// listing of what was opened so far, and "/n:f" elements start anew. 0, or 1081 (not found or not
// in this form), 1029 (an administrator's folder), 1017, 1015, or the core server's status.
ZPErr OpenSpecialPath(CICHTTP& s, uint32_t pathType, const uint8_t* path, size_t size, int32_t* notify,
                      bool resolveNames, HTTPPathCore& core, HTTPSpecialPathResult* result = nullptr);

// Installs the special-path open as the server's path open (as the program's start-up does).
void HTTPInstallSpecialPaths();
