// The session's proxy of one object open on the core server: how and from where it was opened,
// its state while requests are outstanding, and everything the server sent about it (own item,
// listing, list data, form fields, data streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "inetcli/data_kinds.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_status.h"
#include "data/item_kinds.h"
#include "data/row_map.h"
#include "data/view_filter.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

// ---- object state ------------------------------------------------------------------------------------
enum : int32_t {
    kObjError = 0,
    kObjNotOpen = 1,
    kObjOpening = 2,
    kObjClosing = 3,
    kObjDuplicate = 4,
    kObjUnsolicited = 5,
    kObjFilling = 6,
    kObjAborting = 7,
    kObjPaused = 8,
    kObjReady = 9,
    kObjSending = 10,
    kObjMoving = 11,
    kObjDeleting = 12,
    kObjReordering = 13,
    kObjCopying = 14,
    kObjCopyReply = 15,
    kObjSelecting = 16,
};

struct ObjState {
    int32_t state;
    int32_t error;
    int16_t extra;
};

const char* ObjStateName(int32_t state);
bool IsBusyState(int32_t state);
int GetEncoderStepDataKind(int step);

// The session's log function; no logging without one.
typedef void (*InetLogProc)(int level, const char* format, ...) ZP_PRINTF(2, 3);

// Files whose forks together pass this many bytes arrive through a streamed download; it also
// caps the first allocation of a body announced larger.
extern uint64_t StreamThreshold;

// The request that opened an object: its identity in the request cache.
struct tReqData {
    uint32_t cls;
    uint8_t record[1056];
    uint16_t option;
    uint8_t optionBytes[2];
    uint8_t dataMarker;
    uint8_t pickerMarker;
    uint8_t spare[2];
};
static_assert(sizeof(tReqData) == 1068, "request identity is 1068 bytes");

// Open-reply parts (host order, as the codec leaves them).
#pragma pack(push, 2)
// The container part: the two counts, the stored window (its rectangle at byte 4, the view word at
// 12 and the flag word at 14, the record UpdateWInfo sends), the entries marked deleted (the ninth
// word) and the rights word at 18, clear of the window so that storing one keeps the rights.
struct tContainerInfo {
    uint16_t subContainers;
    uint16_t items;
    int16_t window[4];  // top, left, bottom, right
    uint16_t viewWord;
    uint16_t flagWord;
    uint16_t deletedCount;
    uint16_t rights;  // 0x800 may edit a container, 0x8000 may edit the desktop
    uint8_t other[2];
};
struct tItemInfo {
    uint16_t attachments;
    uint16_t formID;
    uint32_t bodySize;
    uint16_t listedEntries;
    uint8_t other[12];
};
struct tAclInfo {
    uint16_t flags;
    uint16_t count1;
    uint16_t count2;
    uint32_t value;
    uint16_t formID;
    uint8_t other[10];
};
#pragma pack(pop)
static_assert(sizeof(tContainerInfo) == 22 && sizeof(tItemInfo) == 22 && sizeof(tAclInfo) == 22);
static_assert(offsetof(tContainerInfo, window) == 4 && offsetof(tContainerInfo, viewWord) == 12 &&
              offsetof(tContainerInfo, deletedCount) == 16 && offsetof(tContainerInfo, rights) == 18);

constexpr uint32_t kInetObjectTag = 0x43494F4B;
constexpr int kFileInfoSize = 272;
constexpr int kFileInfoDataFork = 120;
constexpr int kFileInfoResourceFork = 128;

class CInetObject;
class CInetClient;
struct CInetExplorerNode;
// Deletes the object's explorer tree (the object's destructor does so).
void DeleteExplorerRoot(CInetObject* object);

// Conference forms data arriving in pieces, collected per key (0 the conference itself, row + 1 a
// member row) until the piece with the last-record flag completes it.
class CChatFormsDataList {
public:
    // Appends the record's data (length in the low 15 bits of the word at 8, data from 10) to the
    // key's entry; *complete takes the record's last-record flag (bit 15). 0, 1007 without record
    // or out argument, 1002 out of memory.
    ZPErr AppendForms(int16_t key, const uint8_t* record, int32_t* complete);
    // The data of a complete entry, which is removed (no renumbering); false when none.
    bool TakeForms(int16_t key, std::vector<uint8_t>* out);
    const std::vector<uint8_t>* PeekForms(int16_t key) const;
    // Removes the key's entry; with renumber every key above it moves down by one.
    void RemoveForms(int16_t key, bool renumber);
    size_t Count() const { return fEntries.size(); }

private:
    struct Entry {
        int16_t key;
        int32_t complete;
        std::vector<uint8_t> data;
    };
    Entry* Find(int16_t key);
    std::vector<Entry> fEntries;
};

// Told by an object about its listing (explorer views listen this way).
class CInetListener {
public:
    virtual ~CInetListener() = default;
    virtual void ObjectGone() = 0;
    virtual void Fill() = 0;
    virtual bool IsRowVisible(int32_t row) = 0;
    virtual int32_t OnRowChanged(int32_t row) = 0;
    virtual int32_t RemoveNode(int32_t position) = 0;
    virtual int32_t FindNode(int32_t row) = 0;
    virtual int32_t GetNodeRow(int32_t position) = 0;
};

// The listeners of one object.
class CInetListenerQ {
public:
    ~CInetListenerQ();
    // 0; 1702 when already listed; 1002 out of memory.
    ZPErr AddListener(CInetListener* listener);
    // 0, or 1081 when absent.
    ZPErr RemoveListener(CInetListener* listener);
    int32_t Count() const { return static_cast<int32_t>(fListeners.size()); }
    const std::vector<CInetListener*>& Listeners() const { return fListeners; }

private:
    std::vector<CInetListener*> fListeners;
};

// Data a front end hangs on an object under a key, with its clean-up and an optional keep test.
typedef void (*AttachmentFree)(void* userData);
typedef bool (*AttachmentKeep)(void* userData);
struct InetAttachment {
    uint32_t key = 0;
    void* userData = nullptr;
    AttachmentFree freeProc = nullptr;
    AttachmentKeep keepProc = nullptr;
};

// Makes the streamed download that takes a large file over from source; null when none can be
// made. Installed by the streamed-download layer; without one the object keeps the file itself.
typedef CInetObject* (*StreamDownloadFactory)(CInetObject* source);
StreamDownloadFactory SetStreamDownloadFactory(StreamDownloadFactory factory);
// While held (a count, so that tasks may hold it at once), large files stay whole in their objects:
// for readers that take the data from the object itself, such as the message encoder's attachments.
void HoldStreamDownloads(bool hold);

class CInetObject : public CMGServObject {
public:
    CInetObject(CMGConnObject* conn, int16_t parentObjID, InetLogProc log);
    ~CInetObject() override;

    void HandleReply(int cls, uint8_t* record) override;
    void RequestFail(int cls, uint8_t* record) override;
    ZPErr RequestMatch(int cls, uint8_t* record) override;
    void HandleObjData(uint8_t* record) override;
    void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) override;
    void OpenedBy(int16_t objID, int32_t index) override;
    CSchema* GetSchema() override;
    void ReportError(int32_t subcode, ZPErr code, const uint8_t* message) override;
    // Texts of this object stay as they are (the base converts code pages).
    int32_t ConvertFieldText(const uint8_t* src, int32_t srcLength, uint16_t srcCP, uint8_t* dst, int32_t* dstLength,
                             uint16_t dstCP) override;
    virtual void DoObjClose(int32_t delay, int option);
    virtual bool CanCache() { return BusyCount <= 0 && Cacheable && !ChangedAtServer; }
    virtual bool IsStreamDownload() { return false; }

    // Received data (inet_read.cpp). Kinds: 6 body, 12 data fork, 13 resource fork, 32 style,
    // 42 document-edit data, 70 alternate body. The kind's handle (0 when none); *counter gets
    // where its fill counter is kept (null for 32, 42 and unknown kinds).
    ZPHandle GetDataSize(uint16_t kind, uint64_t** counter);
    // Received bytes after position.
    uint64_t ReceivedEnd(uint16_t kind);
    virtual uint64_t GetDataRemaining(uint16_t kind, uint64_t position);
    // Copies up to *length bytes from *position: 0 data, 1 error, 2 not yet (wait 1 waits through
    // the session's back-off; a server silent past the reply limit gives 1027), 3 end. *length gets
    // the bytes copied, *position is advanced by them.
    virtual int32_t ReadData(uint16_t kind, uint8_t* buffer, uint64_t* length, uint64_t* position, int32_t wait,
                             CInetClient* session);
    // Sends changed data of a kind at offset in chunks (replaces inside the data, appends past
    // its end) and keeps the own copy in step. 0, 1002, 1027 or the send failure.
    ZPErr UpdateDataChunk(uint16_t kind, const uint8_t* data, uint64_t length, uint64_t offset);
    // Recipients of a message being written, counted by kind.
    int32_t GetRecipientCount(int16_t kind);
    // Recipients (inet_recipients.cpp): items of the list data numbered by kind from 0. A kind-30
    // recipient of a backlink list is filed as kind 55.
    void AddRecipientItem(MLItem* item);
    void InsertRecipient(const tMGPItemHeader* info, const uint8_t* itemData, int16_t kind, int32_t index);
    void UpdateRecipient(const tMGPItemHeader* info, const uint8_t* itemData, int16_t kind, int32_t index);
    // 1 removed, 0 not found.
    int32_t RemoveRecipientItem(int16_t kind, int32_t index);
    // 0 or the send result; 1020 when there is no such recipient (nothing sent).
    ZPErr DoObjDeleteRecipient(int16_t kind, int32_t index);
    // Deletes from the highest index down (kind 34 keeps its first); 1020 when there is none.
    ZPErr DoObjDeleteAllRecipients(int16_t kind);

    // Changes sent for the object (inet_update.cpp). The fire-and-forget ones log and drop what
    // cannot be sent; the requests the object follows return the send result.
    void DoObjUpdate(uint16_t dataType, int16_t index, const void* data, uint32_t length);
    void DoObjInsert(uint16_t dataType, int16_t index, const void* data, uint32_t length);
    void DoObjUpdateListInfo(int16_t index, const MLItem* item);
    void DoObjSetUnread(int16_t index, uint16_t state);
    void DoObjWatch(int16_t index, uint16_t state);
    void DoObjUndelete(int16_t index);
    ZPErr DoObjDelete(int16_t index);
    ZPErr DoObjMoveCopy(const uint16_t values[10]);
    ZPErr DoObjMoveCopyRecord(int cls, const uint8_t record[24]);
    // Session-local deletion marks of listing entries: 0, or 1081 without listing or entry.
    ZPErr SessDeleteEntry(int16_t index);
    ZPErr SessDeleteFilesByName(const char* name);
    ZPErr UndeleteSessDeleted(int32_t* count);

    // Field data of replies and late fields.
    void StoreFieldValue(int16_t fieldID, int32_t index, int16_t type, const uint8_t* value, uint32_t length,
                         int last);
    void HandleLateFieldData(int16_t fieldID, int32_t index, int16_t type, const uint8_t* value, uint32_t length);
    // The same with the typed value as one pointer: the host-order type word, then the value.
    void HandleLateFieldData(int16_t fieldID, int32_t index, const uint8_t* typedValue, uint32_t length);
    void CompleteFields();
    // Makes a stored view column list (13000, 13100) consistent with the schema and writes the
    // view's sort and group values (65 and 75 above the list); 1 when the list was rewritten.
    int RepairViewListField(int16_t fieldID, int32_t index);
    int32_t BuildListColumns(int32_t row);

    // Open requests. The fixed-record requests return the send result or a cached ObjID; the
    // packed queries 0, 1081 or 1213.
    ZPErr DoObjOpenItem(int16_t parentObjID, int16_t index);
    ZPErr DoObjOpenByRef(int16_t objID, int16_t index, const uint16_t* option, const uint16_t* extra);
    ZPErr DoObjOpenACL(int16_t objID, int16_t index, uint16_t options);
    ZPErr DoObjOpenRulesFolder(int16_t objID, int16_t index);
    ZPErr DoObjOpenHistory(int16_t objID, int16_t index);
    ZPErr DoObjOpenResume(int16_t a, int16_t b, uint32_t userNumber, const uint8_t* name, int16_t kind);
    ZPErr DoObjOpenUserInfo(int16_t a, int16_t b, uint8_t kind, const uint8_t reference[36]);
    ZPErr DoObjOpenUserDesktop(int16_t a, const uint8_t* name);
    // Never answered from the request cache; ReqData keeps what it held.
    ZPErr DoObjCreateUser(int16_t type, const uint8_t* name);
    // A second, uncached instance of another open object.
    ZPErr ReopenObject(const CInetObject* other);
    ZPErr DoObjOpenGetInfo(int16_t objID, int16_t index);
    ZPErr DoObjOpenPath(const uint8_t* elements, const uint16_t* option, const uint8_t* optionBytes,
                        const void* data, uint32_t dataLength);
    ZPErr DoObjOpenRelPath(int16_t parentObjID, int16_t index, const uint8_t* elements, const uint16_t* option,
                           const uint8_t* optionBytes);
    ZPErr DoObjOpenSpecial(int16_t objID, int16_t index, int kind);
    ZPErr DoObjOpenCreatePicker(int16_t objID, int16_t index, const int16_t values[4]);
    ZPErr DoObjOpenMGXIMFolder(const uint32_t* clientIDs, int32_t count);
    ZPErr DoObjOpenResource(const char* packageName);
    // The ObjID of another open object that answers the same request (or this one for a given
    // request); -1 when none.
    int16_t FindCachedObject(const tReqData* request);

    void Log(int level, const char* format, ...) ZP_PRINTF(3, 4);
    uint64_t DataForkSize() const;
    uint64_t ResourceForkSize() const;

    bool DeletedItemsWanted = false;
    FieldList Fields;
    FieldList LateFields;
    uint8_t FileInfo[kFileInfoSize] = {0};
    tContainerInfo ContainerInfo{};
    tItemInfo ItemInfo{};
    tAclInfo AclInfo{};
    ZPHandle BodyHandle = 0, StyleHandle = 0, DocEditHandle = 0, DataForkHandle = 0, ResourceForkHandle = 0,
             AltBodyHandle = 0;
    int32_t ListFillMode = -1;
    uint64_t FillPos = 0, FillPos2 = 0;
    bool NoCacheOnClose = false;
    // The sessions that asked for reports of this object's listing changes (RequestAsyncRiveruz):
    // the sessions of one connection share its objects, and one that stops asking leaves the
    // others theirs.
    std::vector<const void*> NotifyClients;
    int32_t ChangeCount = 0;
    uint32_t MaxSequence = 0;
    ObjState State{kObjNotOpen, 0, -1};
    InetLogProc LogProc = nullptr;
    bool DataSeen = false;
    // The item id of the entry the last copy from this object made (0: none, or a server that
    // does not say).
    uint32_t CopiedItemID = 0;
    bool CanEdit = true;
    tReqData ReqData{};
    bool Cacheable = true;
    // The core server reported a change of the object since it was opened: what it holds may be
    // old, so no later open is answered from it (InetClientObjectChanged).
    bool ChangedAtServer = false;
    // Opened to be written (an upload): whatever the server sends of the stored file stays in
    // this object; it is never handed to a streamed download, whose take-over would leave the
    // upload's later chunks addressed to an object that is gone.
    bool UploadTarget = false;
    // Opened for its item only (a WebDAV lock, unlock, property change or delete by name): the
    // file is not handed to a streamed download either, whose take-over would leave the session's
    // current object one that is gone (the unlock of a 20 MB file read it after it was freed).
    bool ItemOnly = false;
    bool FieldsComplete = false;
    bool ListInfoPending = false;
    // Collects list information spread over several replies until the one with the last-record
    // flag.
    std::unique_ptr<MLItem> ListInfoItem;
    int32_t BusyCount = 0;
    int32_t TransientHolds = 0;  // references held only while a call runs (a data record, a read's wait)
    uint32_t CachedDeleteTime = 0;
    int32_t CacheLevel = 1;
    uint32_t ObjTag = kInetObjectTag;
    CInetObject* StreamTaker = nullptr;  // the streamed download that took this object's file over

    CRecordDataStore* ListingStore() const { return fItemStore; }
    // The fields the message rows of this container's listing keep (null: all), given by the
    // session that opened it before its rows come; the listing takes them when it is made. Such a
    // container leaves the rows of its items out of its list data (fOmitItemRows).
    std::shared_ptr<const std::vector<uint16_t>> MessageRowFields;

    // Listing rows (inet_listing.cpp). A listing row from the server: counts, unread state and
    // sequence follow it, then StoreListItem.
    void StoreItem(MLItem* item) override;
    // Stores a copy of item at row (-1: its Index) of store (null: the listing) and tells the row
    // maps and, with NotifyClients, the sessions (event 15 for a replaced row, 13 for a new one).
    void StoreListItem(MLItem* item, bool wasPresent, CRecordDataStore* store, int32_t row);
    // List information about the object itself (inet_listinfo.cpp): collected over its replies,
    // then it becomes the own item; an opened item is reported read to the connection. 1 when
    // the own item changed or a reply of an unfinished record was taken, 0 otherwise.
    int HandleOwnListInfo(uint8_t* record);
    // Row map 0 (RowMap), 1 (RowMap2) or n >= 2 (RowMaps[n - 2]); null when absent. With create,
    // an absent one is made (the array grows as needed); null when that fails.
    CInetRowMap* GetRowMap(int32_t number, bool create);
    // Rebuilds every row map from the listing (after a fill).
    void RebuildRowMaps();
    // Installs a filter into a row map: attached to the listing and rebuilt when it maps another
    // store, else rebuilt only when the filter differs.
    void FilterRowMap(CInetRowMap* map, const ViewFilter* filter, CRecordDataStore* store);
    std::unique_ptr<CInetRowMap> RowMap, RowMap2;
    std::vector<std::unique_ptr<CInetRowMap>> RowMaps;
    uint32_t LastCalendarStamp = 0;
    // Server-clock times: the last entry that joined the listing after it had filled (a new item)
    // and the last change notice that named this container (a delivery into it); 0 until then.
    uint32_t LastNewStamp = 0;
    uint32_t LastDeliveryStamp = 0;

    // Conference data (inet_chat.cpp): forms data of kinds 20 and 41 and member events (22) of a
    // CHAT object become numbered lines in Fields and LateFields.
    void HandleChatFormsData(const uint8_t* record);
    void HandleMemberEvent(const uint8_t* record);
    std::unique_ptr<CChatFormsDataList> ChatForms;
    MLItem* CreateChatMember(uint32_t memberID, const uint8_t* pstring, size_t length);

    // Requests for more of an open object (inet_requests.cpp). Each returns the send result; the
    // data-range ones put the object into Filling first.
    ZPErr DoObjRefillListing(const uint16_t* optionA, const uint16_t* optionB);
    ZPErr DoObjFillCalendar(uint32_t first, uint32_t last);
    ZPErr DoObjGetDeletedItems();
    ZPErr DoObjSetOpenAttrs(uint16_t attributes);
    ZPErr DoObjSelect(int16_t first, int16_t second, int16_t third);
    ZPErr DoObjListUsers(int16_t first, int16_t second, const uint8_t* name);
    // A new user list asked for as an open (filter word first, type second, a counted key or
    // none): never answered from an open list, each request is a list of its own.
    ZPErr DoObjOpenUserList(int16_t first, int16_t second, const uint8_t* name);
    // Answered from another open object with the same query when there is one (Duplicate naming it).
    ZPErr DoObjWhosQuery(int16_t objID, const uint8_t* name, int32_t kind, int16_t second, uint8_t third);
    ZPErr DoObjWhosOnline(const uint8_t* name, int32_t kind) { return DoObjWhosQuery(-1, name, kind, 0, 0); }
    ZPErr DoObjInvite(int16_t objID, const uint8_t* name) { return DoObjWhosQuery(objID, name, 12, 23, 0); }
    ZPErr DoObjWhosPresent(int16_t objID, const uint8_t* name, int32_t kind) {
        return DoObjWhosQuery(objID, name, kind, 0, 0);
    }
    // Listeners: 1002 when the queue cannot be made; RemoveListener 1081 without a queue.
    ZPErr AddListener(CInetListener* listener);
    ZPErr RemoveListener(CInetListener* listener);
    void TellListenersFill();
    void TellListenersRowChanged(int32_t row);
    std::unique_ptr<CInetListenerQ> Listeners;
    ZPErr RebuildRowMap(CRowMap* map);
    // In-use count: while above 0 the object is not cacheable.
    void AddBusy() { BusyCount++; }
    void DropBusy() {
        if (BusyCount > 0) BusyCount--;
    }
    int32_t GetBusy() const { return BusyCount; }
    std::vector<InetAttachment> Attachments;
    // The root record of the explorer view on this object (owned; see inet_explorer.h).
    CInetExplorerNode* ExplorerRoot = nullptr;

    // Closing (inet_close.cpp). The holders other than the pending requests and the caller.
    int32_t CountOtherRefs() const { return RefCount - fPendingReplies - 1; }
    // The close of option 2: when only close requests still hold the object, the connection's close
    // transaction closes it at the server. False when others still hold it.
    bool RealClose();

private:
    void HandleDataKind(uint8_t* record, uint16_t kind, uint32_t n);
    // Field 8054 given as a number: kept, and a change of it marks (status bit 2) or unmarks the
    // listing's entries of type 23. Given in another type it is an ordinary field record.
    void HandleEntryMarkField(uint8_t* record);
    void HandleFileInfo(uint8_t* record);
    void EndOfFill();
    ZPErr OpenReplyMatch(int cls, uint8_t* record);
    bool SizeOpenedObject(const uint8_t* info);
    void TellListenersComplete() { TellListenersFill(); }
    void ListingRowDeleted(int32_t row, bool mark, bool countDeleted);
    ZPErr SendRequest(int replyClass1, int replyClass2, bool fixedRecord);
    ZPErr PackedQueryFrame(int packed, int replyClass1, int replyClass2);
    ZPErr OpenPathQuery(const char* caller, const int16_t* parent, int16_t index, const uint8_t* elements,
                        const uint16_t* option, const uint8_t* optionBytes, const void* data, uint32_t dataLength);
    void BeginRequest(uint32_t cls);
    int RepairViewList(int16_t fieldID, int32_t index);
    void MergeLayout(int16_t fieldID, int32_t index, const uint8_t* value, uint32_t length);
};

// Fills the derived words of a list item: its FormID from field 8121 when it has none, the
// item-form bit (0x10 of itemFlags) for calendar forms and types shown through a form, and the
// classified bit (0x20).
void ClassifyListItem(MLItem* item, CSchema* schema);

// ---- keyed attachments ----------------------------------------------------------------------------
// An existing record of the key is released first (its user data freed). False when no record can
// be made.
bool SetAttachment(CInetObject* object, uint32_t key, void* userData, AttachmentFree freeProc,
                   AttachmentKeep keepProc);
// Replaces the user data without freeing the old; false when the key has no record.
bool ReplaceAttachmentData(CInetObject* object, uint32_t key, void* userData);
void* GetAttachment(CInetObject* object, uint32_t key);
void RemoveAttachment(CInetObject* object, uint32_t key);
void ClearAttachments(CInetObject* object);
// Releases every record whose keep test answers false; records without a keep test stay.
void PruneAttachments(CInetObject* object);
void MoveAttachments(CInetObject* to, CInetObject* from);
bool HasAttachments(CInetObject* object);

// ---- paths --------------------------------------------------------------------------------------
// Turns "|a|b" into an element list (length byte, characters, zero byte each; a zero length byte
// ends it), never more than size bytes. Returns the bytes used.
int32_t PathToElementList(const char* path, uint8_t* buffer, int32_t size);
// Packs the elements as open-query attributes at buffer + *packed (attribute area of 1052 bytes).
// 0, 1081 for a '~' element without number or text, 1213 when the attributes do not fit.
ZPErr PackOOQPath(uint8_t* buffer, int* packed, const uint8_t* elements, int* viewKind, uint32_t serverVersion);
// Item references: decimal number with an index ("1234.5", "1234.5^H"), and "$hhhhhhhh-hhhhhhhh.7".
struct tItemRef {
    uint32_t number = 0, high = 0;
    int32_t index = -1;
    int viewKind = 0;  // 1 H, 2 G, 3 A
    bool valid = false;
};
const char* ParseItemReference(const char* text, const char* end, tItemRef* out);
const char* ParseHexItemReference(const char* text, const char* end, tItemRef* out);

// ---- finding items ------------------------------------------------------------------------------
bool IsItemExcluded(const MLItem* item, uint32_t flags);
bool ItemMatchesKind(const MLItem* item, int kind);
bool FindItemByIDs(CInetObject* o, int16_t* objID, int32_t* index, int kind, uint32_t exclusion, uint32_t high,
                   uint32_t messageLow, uint32_t itemID, uint32_t threadLow, uint32_t uid);
MLItem* FindItemByMessageIDPtr(CInetObject* o, uint32_t low, uint32_t high, uint32_t exclusion);
MLItem* FindItemByIndex(CInetObject* o, int16_t objID, int32_t index);
bool FindItemByName(CInetObject* o, const uint8_t* name, int16_t* objID, int32_t* index, uint32_t exclusion,
                    bool caseSensitive, bool skipOwn);
bool FindListDataItemByUID(CInetObject* o, uint32_t uid, int16_t* objID, int32_t* index);
