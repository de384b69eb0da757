// The method handlers of the room, one file each, and the first steps; the rows of DAVMethods name
// them.
#pragma once

#include <cstdint>

class CICHTTP;
struct MLItem;

void DoPROPFIND(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoOPTIONS(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoLOCK(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoUNLOCK(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoPUT(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoDELETE(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
// A DELETE whose target was opened by its name (the core server finds it through its index of
// names, no listing of its folder read): answered, true; false for a target that is found in its
// parent's listing instead (a folder, a deleted entry, an earlier version), left open.
bool DAVDeleteOpenTarget(CICHTTP& session);
// The same for a PROPPATCH and a LOCK (a new lock or a refresh) of a file or an item, and for
// the UNLOCK of a lock its user holds on the file or item itself.
bool DAVPropPatchOpenTarget(CICHTTP& session);
bool DAVLockOpenTarget(CICHTTP& session);
bool DAVUnlockOpenTarget(CICHTTP& session);
void DoMKCOL(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoCOPY(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoMOVE(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoPROPPATCH(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoACL(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoCalDAVPUT(CICHTTP& session, int32_t event, int32_t result, MLItem* item);
void DoCardDAVPUT(CICHTTP& session, int32_t event, int32_t result, MLItem* item);

class CVCardParser;
// The PUT of a calendar ("caldav") or contact ("carddav") resource with its parser, the function
// that tells the item's form and icon from the parsed body, and the object type of a new item; the
// final status (0: stored, or answered without a core-server failure).
using DAVKindFunction = void (*)(uint16_t* form, uint16_t* icon, CVCardParser& parser);
int32_t PUTCalCardDAV(CICHTTP& session, const char* label, CVCardParser* parser, DAVKindFunction kind,
                      uint8_t objectType, int32_t event, int32_t result, MLItem* item);

class HTTPOperation;
// The OPTIONS operation of the room (it takes the place of the server's own).
HTTPOperation* DAVOptionsOperation();
// The first steps of the methods (dav_start.cpp): PUT; the methods that find their target in its
// open parent (DELETE, MOVE, COPY, MKCOL, LOCK, UNLOCK, ACL); PROPFIND; PROPPATCH; REPORT; and the
// calendar and contact PUTs, which go on in their handlers.
HTTPOperation* DAVPutStart();
HTTPOperation* DAVParentMethodStart();
HTTPOperation* DAVPropfindStart();
HTTPOperation* DAVProppatchStart();
HTTPOperation* DAVReportStart();
HTTPOperation* DAVPutContinue();
