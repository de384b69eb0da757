// The commands of file operations, one row each: what a command does with one target (an entry
// of a container, a user name, or nothing for the commands that make or administer).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "file_op_parts.h"
#include "http/forms/file_ops.h"
#include "zp/zp_log.h"

namespace {

constexpr uint8_t kFOConference = 1, kFOFolder = 2, kFOChat = 14;
constexpr int16_t kFORulesCount = 13303, kFORuleName = 13301, kFORuleParameter = 13308;

int16_t FOLow16(int32_t v) { return int16_t(v & 0xFFFF); }
int16_t FOIndex16(const FileOpTarget& t) { return int16_t(t.index); }
const char* FOText(const FileOpPass& p) { return p.request.text ? p.request.text : ""; }
int32_t FOUserNumber(const FileOpTarget& t) { return t.user ? int32_t(strtol(t.user, nullptr, 10)) : 0; }

ZPErr FOCmdSelect(FileOpPass& p, const FileOpTarget& t) {
    return p.core.Select(t.objID, FOIndex16(t), FOLow16(p.request.parameter - 1), FOLow16(p.request.fieldID));
}

ZPErr FOCreateAndClose(FileOpPass& p, uint8_t type, uint16_t icon) {
    ZPErr r = p.core.CreateObject(type, FOText(p), 0, icon);
    if (r == 0) p.core.CloseObject(-1);
    return r;
}
ZPErr FOCmdNewFolder(FileOpPass& p, const FileOpTarget&) {
    return FOCreateAndClose(p, kFOFolder, uint16_t(p.request.parameter));
}
ZPErr FOCmdNewChat(FileOpPass& p, const FileOpTarget&) { return FOCreateAndClose(p, kFOChat, uint16_t(p.request.parameter)); }

ZPErr FOCmdDelete(FileOpPass& p, const FileOpTarget& t) { return p.core.DeleteObject(FOIndex16(t)); }
ZPErr FOCmdUndelete(FileOpPass& p, const FileOpTarget& t) { return p.core.UndeleteObject(FOIndex16(t)); }
ZPErr FOCmdSendItem(FileOpPass& p, const FileOpTarget& t) { return p.core.SendItem(t.objID, FOIndex16(t), 0, 0, 0); }
ZPErr FOCmdUnsend(FileOpPass& p, const FileOpTarget& t) { return p.core.Unsend(t.objID, FOIndex16(t)); }
ZPErr FOCmdUnread(FileOpPass& p, const FileOpTarget& t) {
    return p.core.Unread(t.objID, FOIndex16(t), FOLow16(p.request.parameter));
}
ZPErr FOCmdApprove(FileOpPass& p, const FileOpTarget& t) { return p.core.ApproveItem(t.objID, FOIndex16(t), p.request.parameter); }
ZPErr FOCmdWatch(FileOpPass& p, const FileOpTarget& t) {
    return p.core.WatchObject(t.objID, FOIndex16(t), FOLow16(p.request.parameter));
}
ZPErr FOCmdSubscribe(FileOpPass& p, const FileOpTarget& t) { return p.core.SubscribeItem(t.objID, FOIndex16(t), FOText(p)); }
ZPErr FOCmdSubscribeOrLink(FileOpPass& p, const FileOpTarget& t) {
    if (p.destination < 0) return p.core.SubscribeItem(t.objID, FOIndex16(t), nullptr);
    return p.core.LinkObject(t.objID, FOIndex16(t), p.destination, p.position);
}
ZPErr FOCmdCopy(FileOpPass& p, const FileOpTarget& t) {
    return p.core.CopyObject(t.objID, FOIndex16(t), p.destination, p.position, 1);
}

// A move to another container, or within its own one by the parameter's count of rows.
ZPErr FOReorder(FileOpPass& p, const FileOpTarget& t) {
    std::vector<MLItem> rows;
    if (p.core.ListRows(&rows) != 0) return 1015;
    int32_t at = t.index, left = p.request.parameter;
    const int32_t step = left > 0 ? 1 : -1;
    const int32_t count = int32_t(rows.size());
    auto held = [&](int32_t i) { return i >= 0 && i < count && !(rows[size_t(i)].itemFlags & 0x80); };
    while (left != 0) {
        int32_t next = at + step;
        while (next >= 0 && next < count && !held(next)) next += step;
        if (next < 0 || next >= count) break;
        at = next;
        left -= step;
    }
    if (at < 0 || at >= count || at == t.index) return kFileOpInUse;
    return p.core.ReorderObject(FOIndex16(t), int16_t(at));
}
ZPErr FOCmdMove(FileOpPass& p, const FileOpTarget& t) {
    int16_t open = -1;
    if (p.core.FindOpenItem(t.objID, t.index, &open) && open != t.objID) {
        // The item open on this connection is let go at the server first; one in use (the current
        // object, or one another session holds too) stays.
        if (open == p.core.CurrentObjID() || p.core.OtherReferences(open) > 0) return kFileOpInUse;
        if (ZPErr r = p.core.CloseItemRequest(t.objID, t.index)) return r == 1084 ? kFileOpInUse : r;
    }
    if (p.destination == t.objID && p.request.parameter != 0) return FOReorder(p, t);
    return p.core.MoveObject(t.objID, FOIndex16(t), p.destination, p.position);
}

ZPErr FOCmdRename(FileOpPass& p, const FileOpTarget& t) {
    if (!p.request.text || !*p.request.text) {
        p.stop = true;
        return kFileOpFailed;
    }
    return p.core.SetItemName(p.request.text, FOIndex16(t));
}

ZPErr FOCmdColour(FileOpPass& p, const FileOpTarget& t) {
    int16_t field = FOLow16(p.request.fieldID);
    if (!field) field = p.core.CalendarOpen() ? 1003 : 8044;
    const uint32_t value = uint32_t(p.request.parameter) << 8;
    return p.core.SetListField(FOIndex16(t), field, 14, &value, 4);
}
ZPErr FOCmdSetNumber(FileOpPass& p, const FileOpTarget& t) {
    if (!p.request.fieldID) return 0;
    const int32_t value = p.request.parameter;
    return p.core.SetListField(FOIndex16(t), FOLow16(p.request.fieldID), 14, &value, 4);
}
ZPErr FOCmdSetText(FileOpPass& p, const FileOpTarget& t) {
    if (!p.request.fieldID) return 0;
    const char* text = FOText(p);
    return p.core.SetListField(FOIndex16(t), FOLow16(p.request.fieldID), 0, text, strlen(text));
}

ZPErr FOCmdDeleteUser(FileOpPass& p, const FileOpTarget& t) {
    if (!t.user) return p.core.DeleteUser(p.request.parameter, FOText(p));
    if (p.request.parameter) return p.core.DeleteUser(FOUserNumber(t), nullptr);
    return p.core.DeleteUser(0, t.user);
}
ZPErr FOCmdAudit(FileOpPass& p, const FileOpTarget& t) {
    if (t.user) return p.core.AuditUser(FOUserNumber(t));
    if (p.request.parameter) return p.core.AuditUser(p.request.parameter);
    return p.core.AdminCommand(0);
}
ZPErr FOCmdBroadcast(FileOpPass& p, const FileOpTarget&) { return p.core.Broadcast(FOText(p)); }
ZPErr FOCmdLogoff(FileOpPass& p, const FileOpTarget& t) {
    if (p.request.parameter) return p.core.LogoffUserAt(int16_t(FOUserNumber(t)), -1);
    return p.core.LogoffUser(t.user ? t.user : "");
}
ZPErr FOCmdAdmin(FileOpPass& p, const FileOpTarget&) {
    static const struct {
        int32_t command;
        int16_t code;
    } kCodes[] = {{214, 1}, {215, 2}, {216, 4}, {217, 5}, {220, 9}, {223, 11}, {224, 12}};
    for (const auto& c : kCodes)
        if (c.command == p.request.command) return p.core.AdminCommand(c.code);
    return kFileOpUnknownCommand;
}

// The containers the web makes: their subtype, icon and English default name.
ZPErr FOCmdNewContainer(FileOpPass& p, const FileOpTarget&) {
    static const struct {
        int32_t command;
        uint16_t subtype, icon;
        const char* name;
    } kKinds[] = {{171, 0, 0, "New Conference"},
                  {246, 7, 23052, "New Contact Database"},
                  {383, 28, 24011, "New Group Calendar"},
                  {384, 22, 24014, "New Resource Calendar"},
                  {385, 23, 24013, "New Location Calendar"}};
    for (const auto& k : kKinds) {
        if (k.command != p.request.command) continue;
        const uint16_t icon = p.request.parameter ? uint16_t(p.request.parameter) : k.icon;
        const char* text = FOText(p);
        const std::string localised = p.core.CommandName(k.command);
        const bool custom = *text && strcasecmp(text, k.name) != 0 && strcasecmp(text, localised.c_str()) != 0;
        ZPErr r = p.core.CreateObject(kFOConference, custom ? nullptr : (*text ? text : nullptr), k.subtype, icon);
        if (r) return r;
        if (!custom) {
            p.core.CloseObject(-1);
            return 0;
        }
        r = p.core.WaitForObject();
        const MLItem* item = p.core.CurrentItem();
        const int16_t index = item ? int16_t(item->Index) : -1;
        p.core.CloseObject(-1);
        if (r) return r;
        const size_t n = strnlen(text, 64);
        return p.core.SetListField(index, 7, 0, text, n);
    }
    return kFileOpUnknownCommand;
}

// The mail rules of the current object run on an item, or the item sent with one: the rule
// named by the text gives the parameter.
ZPErr FOCmdRunRules(FileOpPass& p, const FileOpTarget& t) {
    int32_t parameter = p.request.parameter;
    if (p.request.text && *p.request.text) {
        bool found = false;
        for (int32_t i = 0; i < 32768 && !found; i++) {
            int32_t present = 0;
            if (!p.core.FormNumber(kFORulesCount, i, &present) || present == 0) break;
            std::string name;
            if (p.core.FormText(kFORuleName, i, &name) && name == p.request.text) {
                found = p.core.FormNumber(kFORuleParameter, i, &parameter);
            }
        }
        if (!found) return 1081;
    }
    const uint32_t option = p.request.command == 482 ? 0 : 10;
    if (t.objID != p.core.CurrentObjID()) {
        return p.core.SendItem(t.objID, FOIndex16(t), 32, option, uint32_t(parameter));
    }
    ZPErr r = p.core.Send(FOIndex16(t), 32, option, uint32_t(parameter));
    if (r == 0) r = p.core.WaitForObject();
    if (r) return r;
    ZPErr e = 0;
    if (p.core.NextEvent(&e) == kFileOpEventOpened && e == 0) FileOpTakeUnsolicited(p);
    else p.core.CancelUnsolicited(7, t.objID);
    return 0;
}

ZPErr FOCmdUnknown(FileOpPass& p, const FileOpTarget&) {
    p.stop = true;
    return kFileOpUnknownCommand;
}

const FileOpCommandRow kFOCommands[] = {
    {100, 100, false, FOCmdSelect},
    {140, 140, false, FOCmdNewFolder},
    {144, 144, true, FOCmdDelete},
    {152, 152, false, FOCmdSendItem},
    {155, 155, false, FOCmdUnsend},
    {167, 167, false, FOCmdUnread},
    {170, 170, false, FOCmdSubscribeOrLink},
    {171, 171, false, FOCmdNewContainer},
    {175, 175, false, FOCmdApprove},
    {203, 203, false, FOCmdDeleteUser},
    {205, 205, false, FOCmdSubscribe},
    {208, 208, false, FOCmdBroadcast},
    {213, 213, false, FOCmdAudit},
    {214, 217, false, FOCmdAdmin},
    {218, 218, false, FOCmdLogoff},
    {220, 220, false, FOCmdAdmin},
    {223, 224, false, FOCmdAdmin},
    {233, 233, false, FOCmdNewChat},
    {244, 244, true, FOCmdRename},
    {246, 246, false, FOCmdNewContainer},
    {273, 273, false, FOCmdCopy},
    {274, 274, false, FOCmdMove},
    {299, 299, true, FOCmdDelete},
    {366, 366, true, FOCmdUndelete},
    {383, 385, false, FOCmdNewContainer},
    {427, 427, true, FOCmdColour},
    {481, 487, false, FOCmdRunRules},
    {828, 828, false, FOCmdAudit},
    {935, 935, false, FOCmdWatch},
    {1000, 1000, true, FOCmdRename},
    {7000, 7000, true, FOCmdSetNumber},
    {7001, 7001, true, FOCmdSetText},
};

const FileOpCommandRow kFOUnknown = {0, 0, false, FOCmdUnknown};

}  // namespace

const FileOpCommandRow& FileOpCommand(int32_t command) {
    for (const FileOpCommandRow& row : kFOCommands)
        if (command >= row.first && command <= row.last) return row;
    return kFOUnknown;
}

bool FileOpNeedsTargets(int32_t command) {
    switch (command) {
        case 140: case 171: case 203: case 208: case 213: case 214: case 215: case 216: case 217: case 218:
        case 220: case 223: case 224: case 233: case 246: case 299: case 383: case 384: case 385: return false;
        default: return true;
    }
}

bool FileOpNeedsDestination(int32_t command) { return command == kFileOpCopy || command == kFileOpMove; }
