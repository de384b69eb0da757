// The core-server operations of the WebDAV methods beyond the session's own Core* view: entries
// found by name, item fields written through a container's row, uploads, deletes that a session
// marks before it commits them, folders, copies and moves. The session's own operations stand
// behind it; a test installs a store of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inetcli/inet_client.h"

class CICHTTP;
struct MLItem;

class DAVStore {
  public:
    virtual ~DAVStore() = default;
    // The entry of that name in the current container (letters in any case; deleted entries and
    // earlier versions of a file passed over): its row; false when there is none.
    virtual bool FindEntry(CICHTTP& s, const char* name, int32_t* index);
    // The entry of the current container that a resource name names: by its name, or (".ics" and
    // ".vcf") by the calendar or contact resource name it was stored under.
    virtual bool FindResource(CICHTTP& s, const char* name, int32_t* index);
    // The entry at a row of an open container (-1: the current one); null when there is none.
    virtual MLItem* Entry(CICHTTP& s, int16_t objID, int32_t index);
    // A field of the entry at a row, written through the container.
    virtual ZPErr SetListField(CICHTTP& s, int16_t objID, int32_t index, int16_t field, int16_t type,
                               const void* value, size_t length);
    // Waits until the core server has taken (or refused) what was sent before.
    virtual ZPErr ConfirmSent(CICHTTP& s);
    // The error the core server left on an open object (-1: the current one); 0 none.
    virtual ZPErr ObjectError(CICHTTP& s, int16_t objID);
    virtual int32_t UserCID(CICHTTP& s);
    virtual uint32_t SiteID(CICHTTP& s);
    // The core server's clock (seconds since 1904).
    virtual uint32_t Now(CICHTTP& s);
    virtual bool ServerVersionAtLeast(CICHTTP& s, int major, int minor);
    // The bytes of fields a listing row carries whole: a row longer than one record of the link
    // is kept without some of its fields.
    virtual size_t ListingRowRoom(CICHTTP& s);

    // Uploads into the current container: a new file (it becomes current), pieces of a fork,
    // the file closed (the container current again); the size of an upload chunk.
    virtual ZPErr NewUploadedFile(CICHTTP& s, const char* name, uint16_t flags);
    virtual ZPErr UploadFile(CICHTTP& s, const uint8_t* data, uint64_t length, int16_t fork, bool last);
    virtual ZPErr CloseUpload(CICHTTP& s);
    virtual int32_t UploadChunkSize(CICHTTP& s);
    // Changes of a container's listing reported as events (13 a new row, 15 a changed one), and
    // one wait of at most ms for the core server to say more.
    virtual ZPErr RequestUpdates(CICHTTP& s, int16_t objID);
    virtual ZPErr CancelUpdates(CICHTTP& s, int16_t objID);
    virtual ZPErr WaitInput(CICHTTP& s, int32_t ms);

    // Changes of the current container's entries (DeleteObject of index -1: the open object itself).
    virtual ZPErr DeleteObject(CICHTTP& s, int32_t index);
    virtual ZPErr SessDeleteObject(CICHTTP& s, int32_t index);
    virtual ZPErr SessDeleteFiles(CICHTTP& s, const char* name);
    virtual ZPErr CommitSessDeletes(CICHTTP& s);
    virtual ZPErr UndoSessDeletes(CICHTTP& s);
    virtual ZPErr CreateFolder(CICHTTP& s, const char* name);
    virtual ZPErr SetItemName(CICHTTP& s, const char* name, int32_t index);
    virtual ZPErr CopyObject(CICHTTP& s, int16_t srcObjID, int32_t srcIndex, int16_t dstObjID, int16_t option);
    virtual ZPErr MoveObject(CICHTTP& s, int16_t srcObjID, int32_t srcIndex, int16_t dstObjID);
    // Lets go of an object the session has open from an entry (before it moves).
    virtual ZPErr CloseItem(CICHTTP& s, int16_t parent, int32_t index);

    // Calendar entries and contacts: an item made in the current container (it becomes current),
    // an entry of it opened (current), and the writes that fill the current item: a form field, its
    // form data cleared, its recipients of a kind removed (-1: those of kinds 4, 5 and 14) or one added
    // by its text, its body text
    // cleared or written, a new attachment (current while its forks are written), its own list
    // information and envelope sent; one idle step of the session between them. The core server's
    // version number as the login reported it.
    virtual ZPErr CreateItem(CICHTTP& s, uint8_t type, const char* name, uint16_t form, uint16_t icon);
    virtual ZPErr OpenItem(CICHTTP& s, int16_t parent, int32_t index);
    virtual ZPErr SetFormField(CICHTTP& s, int16_t field, int16_t type, const void* value, size_t length, bool force);
    virtual ZPErr ClearFormData(CICHTTP& s);
    virtual ZPErr DeleteRecipients(CICHTTP& s, int16_t kind);
    virtual ZPErr AddRecipient(CICHTTP& s, int16_t kind, const char* text);
    virtual ZPErr ClearBody(CICHTTP& s);
    virtual ZPErr AddBody(CICHTTP& s, const char* text, size_t length);
    virtual ZPErr NewAttachment(CICHTTP& s, const char* name, const uint8_t fileInfo[58]);
    virtual ZPErr SendListInfo(CICHTTP& s, const MLItem& item);
    virtual ZPErr SendEnvInfo(CICHTTP& s);
    virtual ZPErr IdleStep(CICHTTP& s);
    virtual uint32_t ServerVersion(CICHTTP& s);
    // The calendar items of the current container with an occurrence in [start, end] (UTC
    // seconds since 1904; repeats expanded, each item once, in the order of their first
    // occurrence): their rows' ObjID and Index and whether each is a task.
    struct RangeEntry {
        int16_t objID = -1;
        int32_t index = 0;
        bool task = false;
    };
    virtual ZPErr CalendarRange(CICHTTP& s, uint32_t start, uint32_t end, uint8_t depth, std::vector<RangeEntry>* out);
};

// The store the methods use: the session's own unless a test has installed another (null puts
// the session's own back).
DAVStore& DAVSessionStore();
void DAVSetStore(DAVStore* store);
