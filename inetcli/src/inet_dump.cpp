// The connection's open objects: walking them, the table printed for diagnosis, and closing the
// object opened from a listing entry.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_clock.h"
#include "zp/zp_format.h"

namespace {

const char* const kStateNames[] = {"Error",    "Not Open", "Opening", "Closing",    "Duplicate", "Unsolicited",
                                   "Filling",  "Aborting", "Paused",  "Ready",      "Sending",   "Moving",
                                   "Deleting", "Reordering", "Copying", "Copy Reply", "Selecting"};

// The open container, message or document object opened from (parent, index); -1 when none.
int16_t FindOpenedFrom(CICMGConnObject* conn, int16_t parent, int32_t index) {
    for (CMGServObject* s = conn->fRegistry; s; s = s->fNext) {
        auto* o = dynamic_cast<CInetObject*>(s);
        if (!o || o->ObjTag != kInetObjectTag || o->ObjID == -1) continue;
        if (!(IsContainerType(o->fObjType) || IsMessageType(o->fObjType) || IsDocumentType(o->fObjType))) continue;
        if (o->fOwnItem.ObjID == parent && o->fOwnItem.Index == index) return o->ObjID;
    }
    return -1;
}

struct LineContext {
    CICMGConnObject* conn;
    std::vector<std::string>* lines;
};

int DescribeObject(CInetObject* o, int32_t state, int32_t error, void* data) {
    auto* ctx = static_cast<LineContext*>(data);
    char stateText[32];
    if (state >= 0 && state < int32_t(std::size(kStateNames))) {
        if (error) snprintf(stateText, sizeof stateText, "%s(%d)", kStateNames[state], error);
        else snprintf(stateText, sizeof stateText, "%s", kStateNames[state]);
    } else if (error) {
        snprintf(stateText, sizeof stateText, "%2d(%d)", state, error);
    } else {
        snprintf(stateText, sizeof stateText, "%d", state);
    }
    stateText[15] = 0;
    int32_t deadline = o->GetCloseDeadline();
    int32_t left = deadline ? int32_t(int64_t(uint32_t(deadline)) - int64_t(uint32_t(ZPTickCount()))) / 60 : -1;
    int32_t level = deadline ? o->fClosePriority : 0;
    const MLItem& item = o->fOwnItem;
    uint16_t type = o->fObjType;
    int32_t sub = (IsMessageType(type) || IsDocumentType(type) || IsFileType(type)) ? item.FormID : item.SubType;
    char name[256];
    if (o->ObjID == -3) {
        snprintf(name, sizeof name, "Session Data");
    } else if (o->ObjID == -1 && type == 17 && item.FormID == 127) {
        snprintf(name, sizeof name, "Preferences");
    } else if (type == 0) {
        snprintf(name, sizeof name, "DeskTop");
    } else {
        uint16_t kind = 0;
        uint32_t n = 0;
        const uint8_t* v = MLItem::FindField(&item, 8010, &kind, &n);
        if (v && kind == 0 && n > 0) n = std::min<uint32_t>(v[0], n - 1), v++;
        if (!v) v = item.name + 1, n = item.name[0];
        n = std::min<uint32_t>(n, sizeof name - 1);
        memcpy(name, v, n);
        name[n] = 0;
    }
    bool unsolicited = o->ObjID >= 0 && ctx->conn->Unsolicited().HasObjectID(o->ObjID);
    char line[512];
    snprintf(line, sizeof line, "%s%3d, %3d, %5d(%2d), %12s, %2d/%5d, %08lX/%08lX/%08lX, %s\n", unsolicited ? "*" : " ",
             o->ObjID, o->RefCount, left, level, stateText, type, sub,
             static_cast<unsigned long>(MLItem::GetMessageIDHigh(&item)),
             static_cast<unsigned long>(MLItem::GetMessageID(&item)),
             static_cast<unsigned long>(MLItem::GetItemID(&item)), name);
    ctx->lines->push_back(line);
    return 0;
}

}  // namespace

int32_t ForEachInetObject(CICMGConnObject* conn, InetObjectProc proc, void* data) {
    if (!conn || !proc) return 0;
    int32_t visited = 0;
    for (CMGServObject* s = conn->fRegistry; s;) {
        CMGServObject* next = s->fNext;
        visited++;
        auto* o = dynamic_cast<CInetObject*>(s);
        if (o && o->ObjTag == kInetObjectTag && proc(o, o->State.state, o->State.error, data) == 1) break;
        s = next;
    }
    return visited;
}

std::vector<std::string> OpenObjectLines(CICMGConnObject* conn, int32_t* visited) {
    std::vector<std::string> lines{"  ID, Ref,     Close,        State,     Type,   SiteID/   MsgID/   SysID, Name\n"};
    LineContext ctx{conn, &lines};
    int32_t n = ForEachInetObject(conn, DescribeObject, &ctx);
    if (visited) *visited = n;
    return lines;
}

int32_t DumpOpenObjects(CICMGConnObject* conn) {
    int32_t visited = 0;
    for (const std::string& line : OpenObjectLines(conn, &visited)) ZPPrintf("%s", line.c_str());
    return visited;
}

int32_t CInetClient::DumpOpenObjects() { return IsConnValid() ? ::DumpOpenObjects(fConn) : 0; }

ZPErr CInetClient::CloseItemRequest(int16_t parent, int32_t index) {
    if (!IsConnValid()) {
        Log(1, "CloseItemRequest: NULL or invalid conn obj");
        return kInetErrConnGone;
    }
    int16_t id = FindOpenedFrom(fConn, parent, index);
    return id == -1 ? 0 : CloseObjectRequest(id);
}
