// The configuration loader: a core-server session that logs in as the gateway, walks the
// configuration folder (numbered forms, named documents, resource files, auxiliary objects other
// modules asked for), the resource registry and the dir sync folder, and logs out again. Between
// runs it keeps what it loaded; every module reads its settings through the accessors below, which
// answer false for anything missing so that each caller keeps its default.
//
// A run is driven by load flags; an item whose unique ID and modification date did not change on the
// server is never fetched again. Items marked dirty (by a change notice of their unique ID, or all of
// them when the gateway has no notification channel) are compared with a check open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/cfg_item.h"
#include "app/res_list.h"
#include "inetcli/inet_client.h"
#include "zp/zp_config.h"

class CRezFmt;

// Load flags of a run.
enum : uint8_t {
    kLoadForms = 0x01,
    kLoadDocuments = 0x02,
    kLoadConfigResources = 0x04,
    kLoadGlobalResources = 0x08,
    kLoadDirSync = 0x10,
    kLoadLocalUpdate = 0x20,
    kLoadGlobalUpdate = 0x40,
    kLoadAuxItems = 0x80,
};

// Special-folder types the loader opens.
enum : int16_t {
    kFolderMailbox = 1,
    kFolderDirSync = 3,
    kFolderConfig = 12,
    kFolderResourceLibrary = 14,
    kFolderSpamFilters = 18,
    kFolderCertificates = 27,
};

constexpr int kCfgFormSlots = 16;
constexpr int kCfgDocSlots = 16;
constexpr int kCfgSiteRecordSize = 110;

// Callbacks of the accessors.
typedef int (*tCfgFormProc)(int16_t form, FieldList* fields, int16_t charset, uint32_t modDate, void* userData);
typedef int (*tCfgFieldProc)(const FieldValue* value, int16_t charset, void* userData, int32_t index);
typedef int (*tCfgDocProc)(const char* name, const uint8_t* body, size_t bodyLength, const uint8_t* docEdit,
                           size_t docEditLength, int16_t charset, uint32_t modDate, void* userData, int embedded,
                           int other);
typedef int (*tCfgResProc)(const char* name, CRezFmt* file, uint32_t modDate, void* userData);
// Fills the new message (ObjID) of the service message; 0 means success.
typedef int (*tCfgServiceMsgProc)(int16_t objID, void* userData);
// Turns an opened auxiliary object (or an open failure: objID -1) into the module's data; non-zero
// when *data is to be kept.
typedef int (*tCfgAuxConvertProc)(void** data, ZPErr error, int16_t objID, void* userData);

struct tCfgAuxRequest {
    uint8_t* path = nullptr;
    size_t pathLength = 0;
    tCfgAuxConvertProc convert = nullptr;
    void* convertData = nullptr;
    tCfgAuxDisposer disposer = nullptr;
    void* disposerData = nullptr;
    tCfgAuxDumpProc dump = nullptr;
    void* dumpData = nullptr;
};

// A reader's counted hold on an auxiliary item.
struct tCfgAuxHandle {
    tCfgAuxItemData* item;
};

// What the accessors hand out of an attachment.
struct tCfgDocAttachmentInfo {
    char name[64];
    const uint8_t* dataFork;
    const uint8_t* resourceFork;
    size_t dataForkLength;
    size_t resourceForkLength;
};

class CCfgLoader : public CInetClient {
public:
    explicit CCfgLoader(tCfgLogProc log = nullptr);
    ~CCfgLoader() override;

    // One step of the run's state machine.
    ZPErr Idle() override;
    // Logs in and drives Idle until the run logs out; the login loop's result (0 after a run).
    ZPErr RunSession();

    // The per-item steps (also used by the program loader's own folders): 1 when the item's data is
    // to be stored, 0 when it was closed as still valid or the fill failed.
    int CheckConfigForm(tCfgFormData* slot, const MLItem* item);
    int StoreConfigForm(tCfgFormData* slot, const MLItem* item);
    int CheckConfigDocument(tCfgDocData* slot, const MLItem* item);
    int StoreConfigDocument(tCfgDocData* slot, const MLItem* item);

    // Set-up.
    void SetClientKind(int16_t kind) { clientKind_ = kind; }
    void SetConfigFolderType(int16_t type) { folderType_ = type; }
    // A new channel marks everything dirty first (the old notices no longer reach us).
    void SetNotifyChannel(uint32_t channel);
    uint32_t NotifyChannel() const { return notifyChannel_; }
    ZPErr SetFormList(const int16_t* forms, int count);
    ZPErr SetDocumentList(const char* const* names, int count);

    virtual void ClearConfig();
    virtual void SetLogCallback(tCfgLogProc log);
    virtual void DumpConfig(int level);

    // Load operations: each performs one run and returns its result.
    virtual ZPErr LoadFullConfig();
    virtual ZPErr LoadConfigFolder();
    ZPErr LoadConfigForms();
    ZPErr LoadConfigDocuments();
    virtual ZPErr LoadAllResources();
    ZPErr LoadConfigResources();
    ZPErr LoadGlobalResources();
    ZPErr LoadDirSync();

    // Update detection.
    virtual bool RiveruzPending();
    // Runs when something is due (everything with force); 0 when nothing was due.
    virtual ZPErr CheckForRiveruz(int force);
    // Marks the items of that unique ID dirty (0: everything).
    virtual void NotifyChanged(uint32_t uniqueID);
    virtual void MarkAllForUpdate();
    // Whether the last operation's run stored or removed configuration data.
    bool HasChanged() const { return changed_ != 0; }

    ZPErr SendServiceMessage(tCfgServiceMsgProc proc, void* userData);
    // A service message is waiting for the next run: its callback is still set (the message was
    // not sent). SendServiceMessage(nullptr, nullptr) drops it.
    bool ServiceMessagePending() const { return serviceProc_ != nullptr; }
    // The last service-message attempt: 0 sent, else the failing step's code.
    ZPErr ServiceMessageResult() const { return serviceResult_; }

    // Item handlers of the folder scans; 0 (ignored, or opened with the next state set) or an error.
    virtual int HandleConfigItem(const MLItem* item);
    virtual int HandleResourceRegistryItem(const MLItem* item);
    virtual int HandleDirSyncLine(const char* line);

    // Site record: the loader's last login reply and the server flags beside it.
    const uint8_t* GetSiteRecord() const { return siteRecord_; }
    uint32_t GetSiteID() const;
    uint32_t GetServerFlags() const { return serverFlags_; }
    // Takes a copy of a login reply (110 bytes; null: all zero) and the server flags beside it, as
    // the run does when it has logged in.
    void TakeSiteRecord(const uint8_t* record, uint32_t serverFlags);
    // The system profile of the loader's connection while logged in, else the copy of the last login.
    const FieldList* GetSysProfileFields() override;
    const FieldValue* GetSysProfileField(int16_t fieldID, int32_t index) override;
    // The counted text of a short-text field (type 0); null otherwise.
    const uint8_t* GetSysProfileString(int16_t fieldID) override;
    // A type 6 or 7 field's 16-bit value, a type 14 field's 32-bit value, else 0.
    int32_t GetSysProfileNumber(int16_t fieldID) override;
    // The connection's client id when it has one, else the profile's field 7006.
    int32_t GetUserCID() override;

    // Slots, for the accessors.
    tCfgFormData* FormSlot(int i) { return &forms_[i]; }
    tCfgDocData* DocSlot(int i) { return &docs_[i]; }
    tCfgFormData* FindFormSlot(int16_t form);
    tCfgDocData* FindDocSlot(const char* name);
    ResList& Resources() { return resources_; }

    // Auxiliary items.
    std::vector<tCfgAuxRequest*>& AuxRequests() { return auxRequests_; }
    tCfgAuxItemData* FindAuxItem(const uint8_t* path, size_t length);
    bool StoreAuxItem(tCfgAuxItemData* item);  // path table (and ID table when it has an ID)
    void DropAuxItem(tCfgAuxItemData* item);   // out of both tables, destroyed or marked
    size_t AuxItemCount() const { return auxByPath_.size(); }
    uint8_t* Scratch() { return scratch_; }

    // Run state, for reports and tests.
    int32_t State() const { return state_; }
    uint8_t LoadFlags() const { return loadFlags_; }
    int32_t MarksFlag() const { return marks_; }
    uint32_t OpensLastRun() const { return opensLastRun_; }

    void Log(int level, const char* format, ...) ZP_PRINTF(3, 4);
    tCfgLogProc LogProc() const { return log_; }

protected:
    // Runs with the given load flags added (after RiveruzPending), the text logged at level 5.
    ZPErr RunWithFlags(const char* text, uint8_t flags);
    // Opens the item at index of the current folder (attributes 1, or 9 for a check open) and sets
    // the next state on success.
    int OpenItem(const MLItem* item, bool check, int32_t nextState);
    // Takes the next row of the open folder: 0 an item in *item, 3 the end, else an error.
    int NextFolderItem(MLItem* item);
    void StartFolderScan();
    // The log texts of one folder scan: (reason), (name), (name), (error, name), and the abort line.
    struct ScanTexts {
        const char* failed;
        const char* ignored;
        const char* found;
        const char* error;
        const char* aborting;
    };
    // One step of a folder scan: the next item to its handler. The state becomes onFailed (after
    // close) when the folder reports an error, onEnd at the end of the listing, onAbort when the
    // walk fails or a handler answers a fatal code (which also ends the run).
    void ScanStep(ZPErr err, const ScanTexts& texts, const std::function<int(const MLItem*)>& handle,
                  const std::function<void()>& close, int32_t onFailed, int32_t onEnd, int32_t onAbort);
    // The opened object's own list item (null when none).
    const MLItem* OpenedItem();
    bool IsFatal(ZPErr e) const;
    // Reads the current object's error: true when it is fatal and the run has been ended; else
    // *err is the step's error.
    bool FatalStep(ZPErr* err);
    // Ends the run (logout with disconnect, state 0) when err is a fatal connection code.
    bool EndRunOnFatal(ZPErr err);
    void CloseCurrent(int32_t delay = 0);
    void EndOfRun();
    // Whether the current object is still opening or filling: a step that finds it so returns and
    // is repeated (a blocking wait would watch the object a streamed download replaces).
    bool CurrentObjectBusy();
    // The current object's error (1015 when there is none).
    ZPErr CurrentObjectError();
    // The resource steps of the configuration folder (word "config") and the registry ("global").
    void ResourceOpened(const char* word, const char* folder, int32_t back, int32_t next);
    void ResourceData(const char* word, const char* folder, int32_t back);
    void DirSyncData();
    // Stores a copy of the object's data fork in the resource list (type 0: the type of an existing
    // entry, else by the name): 0, 1002 when no copy can be made, 1019 when the list refuses it.
    ZPErr StoreDataFork(CInetObject* o, int32_t type, const char* folder, const char* subName, const char* name,
                        uint32_t uid, uint32_t mod);
    // The same for data already in a handle, which the list takes or which is freed (*h becomes 0).
    ZPErr StoreHandle(ZPHandle* h, int32_t type, const char* folder, const char* subName, const char* name,
                      uint32_t uid, uint32_t mod);
    // The data fork of an opened resource file in a new handle (*out). A file too large for the
    // session's memory arrives as a streamed download and is read in pieces. what names the
    // resource in the log ("config", "global", "site 7.en"); every failure is logged and answered
    // with its code (1002 out of memory, 1081 a read out of turn, 1005 no data).
    ZPErr GatherResourceData(CInetObject* o, const char* what, const char* name, ZPHandle* out);
    void LoggedInStep();
    void OpenFolderToScan(int16_t type, const char* what, const char* scanText, int32_t scanState);
    void ConfigFormStep(ZPErr err);
    void ConfigDocumentStep(ZPErr err);
    void DirSyncScanStep(ZPErr err);
    void SendServiceMessageStep();
    void AuxFetchStep();
    void AuxOpenedStep();

    tCfgLogProc log_;
    int32_t state_ = 0;
    ZPErr runError_ = 0;
    int16_t clientKind_ = 0;
    int16_t folderType_ = 0;
    uint32_t notifyChannel_ = 0;
    uint8_t loadFlags_ = 0;
    std::vector<tCfgAuxRequest*> auxRequests_;
    size_t auxCursor_ = 0;
    tCfgServiceMsgProc serviceProc_ = nullptr;
    void* serviceData_ = nullptr;
    ZPErr serviceResult_ = 0;
    uint8_t changed_ = 0;
    uint8_t scratch_[1024];
    ResList resources_;
    int32_t marks_ = 0;
    // A load run is under way. An item marked changed by then may have been passed already: it
    // is loaded again by the next run rather than taken for one the server no longer has.
    bool inRun_ = false;
    uint8_t ChangedMark() const { return uint8_t(inRun_ ? kCfgDirty | kCfgReloadDeferred : kCfgDirty); }
    int32_t force_ = 0;
    uint8_t siteRecord_[kCfgSiteRecordSize];
    uint32_t serverFlags_ = 0;
    FieldList sysProfile_;
    tCfgFormData forms_[kCfgFormSlots];
    tCfgDocData docs_[kCfgDocSlots];
    std::unordered_map<uint64_t, std::vector<tCfgAuxItemData*>> auxByPath_;
    std::unordered_map<uint32_t, tCfgAuxItemData*> auxByID_;
    // The folder being scanned and the next row; the item the scan works on.
    int16_t scanFolder_ = -1;
    int32_t scanRow_ = 0;
    MLItem item_;
    int16_t currentSlot_ = -1;
    uint32_t opensLastRun_ = 0;
    uint32_t opens_ = 0;
};

// ---- accessors -------------------------------------------------------------------------------
// Each takes the loader (null: the program's loader) and answers false for a missing form, field or
// document, leaving its output untouched.
const FieldValue* FindCfgField(CCfgLoader* loader, int16_t form, int16_t fieldID, int32_t index, int16_t* charset);
bool GetCfgLong(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgInt(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgULong(CCfgLoader* loader, uint32_t* out, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgUInt(CCfgLoader* loader, uint32_t* out, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgUShort(CCfgLoader* loader, uint16_t* out, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgBool(CCfgLoader* loader, int32_t* out, int16_t form, int16_t fieldID, int32_t index);
// GetCfgShort and GetCfgString are declared in zp/zp_config.h (the runtime reads them too).
bool GetCfgPString(CCfgLoader* loader, uint8_t* out, int maximum, int16_t form, int16_t fieldID, int32_t index);
bool GetCfgFieldData(CCfgLoader* loader, void* buffer, size_t* length, int16_t* type, int16_t* charset, int16_t form,
                     int16_t fieldID, int32_t index);
int WithCfgForm(CCfgLoader* loader, tCfgFormProc proc, void* userData, int16_t form);
int ForEachCfgForm(CCfgLoader* loader, tCfgFormProc proc, void* userData);
int WithCfgField(CCfgLoader* loader, tCfgFieldProc proc, void* userData, int16_t form, int16_t fieldID,
                 int32_t index);
int GetCfgDocument(CCfgLoader* loader, tCfgDocProc proc, void* userData, const char* name);
int ForEachCfgDocument(CCfgLoader* loader, tCfgDocProc proc, void* userData);
int FindCfgDocAttachment(CCfgLoader* loader, const char* document, const char* attachment);
int CountCfgDocAttachments(CCfgLoader* loader, const char* document, int* embedded);
bool GetCfgDocAttachment(CCfgLoader* loader, const char* document, int position, tCfgDocAttachmentInfo* out);
// Calls proc with the name and data fork of each picture embedded in the document's styled text,
// in the document's order, until proc answers 0; the number of calls made.
typedef int (*tCfgPictureProc)(const char* name, const uint8_t* data, size_t length, void* userData);
int ForEachCfgDocPicture(CCfgLoader* loader, const char* document, tCfgPictureProc proc, void* userData);
int GetCfgResource(CCfgLoader* loader, tCfgResProc proc, void* userData, const char* fileName);
int GetGlobalResource(CCfgLoader* loader, tCfgResProc proc, void* userData, const char* fileName);
int ForEachCfgResource(CCfgLoader* loader, tCfgResProc proc, void* userData);
int ForEachGlobalResource(CCfgLoader* loader, tCfgResProc proc, void* userData);

// The loader that a null loader argument names: the program's one loader. The accessors are the
// runtime's configuration source (GetCfgShort and GetCfgString reach them through it) from the
// program's start.
void CfgSetDefaultLoader(CCfgLoader* loader);
CCfgLoader* CfgDefaultLoader();

// ---- auxiliary items ---------------------------------------------------------------------------
// Path components separated by '/', each written as a length byte, its bytes and a 0; "%uXXXX" is a
// code point in UTF-8, "%XX" a byte. The total length with the final 0, or 0.
int EncodeCfgPath(const char* path, uint8_t* buffer, size_t size);
uint64_t CfgPathHash(const uint8_t* encoded, size_t length);
bool AddAuxRequest(CCfgLoader* loader, const char* path, tCfgAuxConvertProc convert, void* convertData,
                   tCfgAuxDisposer disposer, void* disposerData, tCfgAuxDumpProc dump, void* dumpData);
bool IsAuxItemKnown(CCfgLoader* loader, const char* path);
bool RemoveAuxItem(CCfgLoader* loader, const char* path);
tCfgAuxHandle* GetAuxItemHandle(CCfgLoader* loader, const char* path);
void* GetAuxItemData(tCfgAuxHandle* handle);
void ReleaseAuxItemHandle(tCfgAuxHandle** handle);

// Splits dir sync data into lines ended by CR (an LF after it is skipped); lines of fewer than two
// characters are dropped, the text after the last CR is a line of its own. Each line is formatted
// into scratch (at most size - 1 bytes, never more than 1023) and passed on.
void CfgSplitDirSyncLines(const char* data, size_t length, char* scratch, size_t size,
                          const std::function<void(const char*)>& line);

// The MLItem values the loader reads.
uint32_t CfgItemUniqueID(const MLItem* item);
uint32_t CfgItemModDate(const MLItem* item);
// The item's name (field 8010) as a C string of at most 63 characters.
void CfgItemName(const MLItem* item, char out[64]);
