// File operations of a form: a POST to a path ending in "__FileOp" names a command (delete,
// copy, move, link, rename, unread, new containers, mail rules, administration) and the objects or
// users it applies to. The fields of the body are collected into the request's FileOpRequest as
// they come; at the end of the body the command runs once on every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/forms/form_records.h"
#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The commands of the table (the ids the web pages post as field 1001).
enum : int32_t {
    kFileOpSelect = 100, kFileOpNewFolder = 140, kFileOpDelete = 144, kFileOpSendItem = 152, kFileOpUnsend = 155,
    kFileOpUnread = 167, kFileOpSubscribeOrLink = 170, kFileOpNewConference = 171, kFileOpApprove = 175,
    kFileOpDeleteUser = 203, kFileOpSubscribe = 205, kFileOpBroadcast = 208, kFileOpAudit = 213,
    kFileOpLogoff = 218, kFileOpNewChat = 233, kFileOpRename = 244, kFileOpNewContacts = 246, kFileOpCopy = 273,
    kFileOpMove = 274, kFileOpDeleteFiltered = 299, kFileOpUndelete = 366, kFileOpNewGroupCalendar = 383,
    kFileOpNewResourceCalendar = 384, kFileOpNewLocationCalendar = 385, kFileOpColour = 427,
    kFileOpRunRulesFirst = 481, kFileOpRunRulesLast = 487, kFileOpAuditAlso = 828, kFileOpWatch = 935,
    kFileOpRenameAlso = 1000, kFileOpSetNumber = 7000, kFileOpSetText = 7001,
};

// The results of a file operation beside 0 and the core server's codes.
enum : int32_t {
    kFileOpFailed = -1,          // no record, targets or destination missing, a rename without a name
    kFileOpUnknownCommand = -2,  // a command the table does not hold
    kFileOpInUse = 1021,         // the item is open elsewhere, or a reorder leads nowhere
};

// The most targets one request collects; the names past it are refused.
constexpr size_t kFileOpMaxTargets = 16384;

// False for the commands that run without targets (new containers, administration, the filtered
// delete); true for every other.
bool FileOpNeedsTargets(int32_t command);
// True for copy and move, which need a destination.
bool FileOpNeedsDestination(int32_t command);

// The core-server operations of a file operation. The base class makes them over the session's
// connection; every one is virtual (a test replaces them with a scripted core server).
class FileOpCore {
  public:
    explicit FileOpCore(CICHTTP& session) : session(session) {}
    virtual ~FileOpCore() = default;
    FileOpCore(const FileOpCore&) = delete;
    FileOpCore& operator=(const FileOpCore&) = delete;

    // A target name (a path of the site, or a name in the current container) resolved to the
    // container's ObjID and the entry's Index: false when it names nothing.
    virtual bool ResolveTarget(const char* name, int16_t* objID, int32_t* index);
    // The destination of a copy, move or link: the object the path names opened and waited for,
    // *objID its ObjID; the object current before stays current. 0 or the refusal.
    virtual ZPErr OpenDestination(const char* path, int16_t* objID);
    // The current object, its own list item (null: none), the type of an open object, the item
    // at Index of an open object's listing (null: none), and the rows of the current listing.
    virtual int16_t CurrentObjID();
    virtual const MLItem* CurrentItem();
    virtual uint16_t ObjectTypeOf(int16_t objID);
    virtual const MLItem* ListItem(int16_t objID, int32_t index);
    virtual ZPErr ListRows(std::vector<MLItem>* rows);
    virtual bool CalendarOpen();
    // Another open object made current (pushing the current one), an open object opened again as
    // current, the current object closed (kept cached seconds more) or closed at the server.
    virtual ZPErr SetOpenObject(int16_t objID);
    virtual ZPErr OpenObject(int16_t objID);
    virtual ZPErr CloseObject(int32_t seconds);
    virtual ZPErr CloseObjectRequest();
    virtual ZPErr WaitForObject();
    // The ObjID under which the item at (objID, index) is open on this connection (false: it is
    // not), and that open closed at the server.
    virtual bool FindOpenItem(int16_t objID, int32_t index, int16_t* openObjID);
    virtual ZPErr CloseItemRequest(int16_t objID, int32_t index);
    // The holds of an open object other than this session's own (0 for none or no such object).
    virtual int32_t OtherReferences(int16_t objID);
    // The current object's name as one escaped path element of its URL, and a text field (a
    // length-prefixed string) of its own list item set.
    virtual std::string CurrentObjectURL();
    virtual void SetCurrentItemText(uint16_t fieldID, const std::string& text);

    // The commands.
    virtual ZPErr Select(int16_t objID, int16_t index, int16_t value, int16_t fieldID);
    virtual ZPErr CreateObject(uint8_t type, const char* name, uint16_t subtype, uint16_t icon);
    virtual ZPErr DeleteObject(int16_t index);
    virtual ZPErr UndeleteObject(int16_t index);
    virtual ZPErr SendItem(int16_t objID, int16_t index, uint16_t options, uint32_t option, uint32_t parameter);
    virtual ZPErr Send(int16_t index, uint16_t options, uint32_t option, uint32_t parameter);
    virtual ZPErr Unsend(int16_t objID, int16_t index);
    virtual ZPErr Unread(int16_t objID, int16_t index, int16_t state);
    virtual ZPErr SubscribeItem(int16_t objID, int16_t index, const char* name);
    virtual ZPErr LinkObject(int16_t objID, int16_t index, int16_t destination, int16_t position);
    virtual ZPErr CopyObject(int16_t objID, int16_t index, int16_t destination, int16_t position, int16_t option);
    virtual ZPErr MoveObject(int16_t objID, int16_t index, int16_t destination, int16_t position);
    virtual ZPErr ReorderObject(int16_t index, int16_t position);
    virtual ZPErr ApproveItem(int16_t objID, int16_t index, int32_t value);
    virtual ZPErr WatchObject(int16_t objID, int16_t index, int16_t state);
    virtual ZPErr SetItemName(const char* name, int16_t index);
    virtual ZPErr SetListField(int16_t index, int16_t fieldID, int16_t type, const void* data, uint64_t length);
    virtual ZPErr DeleteUser(int32_t clientID, const char* name);
    virtual ZPErr AuditUser(int32_t clientID);
    virtual ZPErr AdminCommand(int16_t code);
    virtual ZPErr LogoffUser(const char* userID);
    virtual ZPErr LogoffUserAt(int16_t index, int16_t objID);
    virtual ZPErr Broadcast(const char* text);
    // A number and a text field of the current object's form (false: absent).
    virtual bool FormNumber(int16_t fieldID, int32_t index, int32_t* out);
    virtual bool FormText(int16_t fieldID, int32_t index, std::string* out);
    // The localised name of a command (its resource string) in the server's code page.
    virtual std::string CommandName(int32_t command);

    // Objects the core server opens for the user while the commands run.
    virtual void RegisterUnsolicited(int32_t kind, int16_t objID);
    virtual void CancelUnsolicited(int32_t kind, int16_t objID);
    virtual int32_t NextEvent(ZPErr* result);
    virtual ZPErr OpenUnsolicited();
    // The text of a template variable of the answer page.
    virtual void SetAnswerVar(const char* name, const char* value);

    CICHTTP& session;
};

// The connection's file-operation core, made on first use; SetFileOpCore replaces it (null: the
// session's own).
FileOpCore& FileOpCoreOf(CICHTTP& session);
void SetFileOpCore(CICHTTP& session, std::unique_ptr<FileOpCore> core);

// One field of a file-operation POST (its key kind, field id and value format, its text in
// codePage) taken into the record: 0, or 1002 after it has answered 500 itself.
int ProcessFileOpData(CICHTTP& session, uint32_t kind, int16_t fieldID, int32_t format, const char* value,
                      uint16_t codePage, FormOpRecord* record);

// The command of the request run on every target: 0 or the last failing command's result
// (kFileOpFailed, kFileOpUnknownCommand, 7201, kFileOpInUse, 1081, 1015, 1002, a core-server code).
// The request's texts and handles are released whatever the outcome.
ZPErr DoFileOp(CICHTTP& session, FileOpRequest* request);
