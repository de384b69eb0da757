// What the forms room keeps for a connection: the core-server operations that applying a form
// makes (a seam that tests replace with a scripted core server), the request's recipient lists
// and deferred close, the settings of the next uploaded attachment and the date being assembled
// from its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zp/zp_date.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CICHTTP;
class CSchema;
class FileOpCore;
struct FieldList;
struct FieldValue;
struct MLItem;

// The core-server operations of form fields. The base class makes them over the session's
// core-server connection; every one is virtual.
class FormCore {
  public:
    explicit FormCore(CICHTTP& session) : session(session) {}
    virtual ~FormCore() = default;
    FormCore(const FormCore&) = delete;
    FormCore& operator=(const FormCore&) = delete;

    // What the fields read: the current object and its form, a number field of the current
    // object's form (false when absent), the user's profile numbers, the core server's release,
    // code page and clock, a web resource text (group, entry), a field's choice list (the
    // resource of the form id, field id and index 10), and a path element resolved to an object
    // (listInfo: with both trailing options; false when nothing resolves).
    virtual int16_t CurrentObjID();
    virtual uint16_t CurrentFormID();
    virtual bool CurrentFormNumber(int16_t fieldID, int32_t* out);
    virtual int32_t SysProfileNumber(int16_t fieldID);
    virtual bool ServerVersionAtLeast(int major, int minor);
    virtual uint16_t ServerCodePage();
    virtual uint32_t ServerClock();
    virtual void ResString(int32_t group, int32_t entry, char* out, size_t size, uint16_t codePage);
    virtual void ChoiceList(int32_t formID, int16_t fieldID, char* out, size_t size, uint16_t codePage);
    // The number of a form's resource item (form id, field id, kind): false when it has none.
    virtual bool ResNumber(int32_t formID, int16_t fieldID, int32_t kind, int32_t* out);
    virtual bool ResolvePath(const char* text, int16_t* objID, int32_t* index, const char** end, bool listInfo);

    // Field writes: a field of an object, of a list item, of the session profile (one value,
    // changed fields only); the indexes an object holds of a field (-1 the current object, -3 the
    // profile; in list order); one index cleared.
    virtual ZPErr SetFormField(int16_t objID, int16_t fieldID, int32_t index, int16_t type, const void* data,
                               uint64_t length, bool active);
    virtual ZPErr SetListField(int16_t objID, int16_t index, int16_t fieldID, int16_t type, const void* data,
                               uint64_t length);
    virtual ZPErr SetProfileField(const FieldValue& value);
    virtual std::vector<int32_t> FieldIndexes(int16_t objID, int16_t fieldID);
    virtual ZPErr ClearField(int16_t objID, int16_t fieldID, int32_t index);

    // The current object: waiting for it, its state, its close options, its body text and data of
    // a kind cleared, its style data set, its own list item and the item at an index of its
    // listing (null when none), its listing's information sent, another open object made current.
    virtual ZPErr WaitForObject();
    virtual ZPErr SetObjectState(int32_t state);
    virtual ZPErr SetCloseOptions(uint32_t options);
    virtual ZPErr ClearBodyText();
    virtual ZPErr ClearObjectData(uint16_t kind);
    virtual ZPErr SetStyleData(const void* bytes, uint64_t length);
    virtual MLItem* ObjectItem();
    virtual MLItem* ListItemAt(int32_t index);
    virtual ZPErr SendListInfo(int16_t index);
    virtual ZPErr SetOpenObject(int16_t objID);

    // Recipients of the current message.
    virtual ZPErr DeleteAllAddressees();
    virtual ZPErr UpdateRecipient(int16_t kind, int16_t position, int32_t clientID);
    virtual ZPErr UpdateRecipientName(int16_t kind, const char* name, int16_t position);

    // Messages, rights, chat and window of the current object.
    virtual ZPErr AnswerMessageBox(int16_t answer, int32_t box);
    virtual ZPErr SetRights(int16_t index, uint32_t rights);
    virtual ZPErr ResetRowMaps();
    virtual ZPErr ChatMessage(const char* text, uint32_t length);
    virtual ZPErr ChatCommand(int16_t command, int32_t value);
    virtual ZPErr MGXChatCommand(int32_t command, int16_t objID);
    virtual ZPErr UpdateWInfo(const int16_t* rect);

    // Listing panes: the sort and grouping columns of a pane stored in the current object's form
    // fields; a column layout (big-endian count and pairs) checked and completed by the current
    // container's schema, which may change the sort and grouping columns (0, or the refusal).
    virtual ZPErr SetListSortAndGroup(int32_t sort, int32_t group, const uint8_t kind[2], int32_t paneBase);
    virtual ZPErr CheckLayout(std::vector<uint8_t>* layout, int32_t* sort, int32_t* group, const uint8_t kind[2]);

    // What the reception of a posted form asks: the current object's header record (null: none)
    // and rights, its body text written at an offset and the size written so far, its recipients
    // (every kind), the data its translated body went to, the writes the core server has taken,
    // the send of the message, one idle step of the login, the next event, the object the core
    // server opened for the user made current, a registration for such opens, the close of the
    // object (seconds kept cached; 0 closes it at the server), the user's preference texts and
    // numbers (user, then site), and the styled text replaced.
    virtual const uint8_t* ObjectHeader();
    virtual uint32_t ObjectRights();
    virtual ZPErr AddBodyText(const void* text, uint64_t length, uint64_t offset);
    virtual uint64_t BodySize();
    virtual int32_t RecipientCount();
    virtual ZPErr ConfirmSent();
    virtual ZPErr Send(uint16_t options);
    virtual ZPErr LoginIdle();
    virtual int32_t NextEvent(ZPErr* result);
    virtual ZPErr OpenUnsolicited();
    virtual void RegisterUnsolicited(int32_t kind, int16_t objID);
    virtual void CancelUnsolicited(int32_t kind, int16_t objID);
    virtual ZPErr CloseObject(int32_t seconds);
    virtual bool PrefsText(int16_t fieldID, std::string* out);
    virtual bool PrefsNumber(int16_t fieldID, int32_t* out);
    virtual uint64_t DocEditSize();
    virtual ZPErr ReplaceDocEdit(ZPHandle* handle);

    // What a reply's quote reads of its source message (the current object): its data of a kind
    // whole (6 the body text, 42 the styled text), the size of its alternate body and the object
    // filled with it, the rows of its people (the second record store), a numbered resource text
    // of the connection's language, and a date written in the format a keyword names ("LONG",
    // "TIME") in a zone.
    virtual ZPErr ReadObjectData(uint16_t kind, std::string* out);
    virtual uint64_t AlternateBodySize();
    virtual ZPErr FillObject();
    virtual ZPErr PeopleRows(std::vector<MLItem>* rows);
    virtual void ResIDString(int32_t number, char* out, size_t size, const char* def);
    virtual size_t FormatDate(uint32_t time, const char* keyword, uint32_t zone, char* out, size_t size);
    // A file attached to the current object (name, the 58-byte file information, option bits, icon
    // id; waited for) and the bytes of one of its forks (12 data, 13 resource; end marks the fork's
    // last bytes; no data and no end completes the upload).
    virtual ZPErr NewAttachment(const char* name, const uint8_t info[58], uint16_t options, uint16_t icon);
    virtual ZPErr UploadFile(const uint8_t* data, uint64_t length, int16_t fork, bool end);
    // The bytes of one upload record on the session's link (0 without a connection).
    virtual int32_t UploadChunkSize();
    // The last item of the current object's listing deleted (an attachment given up); when the
    // listing holds no row, the item at position unlisted (-1: none). 0 or why not.
    virtual ZPErr DeleteLastListItem(int32_t unlisted);
    // The in-memory form of a form id opened as the current object (waited for): 0 or the refusal.
    virtual ZPErr OpenMemForm(int16_t formID);
    // The participants of an instant-messaging folder (open as folderObjID) added as recipients
    // of the current item: 0 or the refusal.
    virtual ZPErr AddIMRecipients(int16_t folderObjID);
    // The access list of the current ACL object sent to the core server: 0 or the refusal.
    virtual ZPErr SendACLHeader();
    // An object held in another code page made a UTF-8 one: whether the core server keeps its
    // texts in UTF-8, the current object's form fields and late fields (null: none), its code page
    // set, its envelope sent again and its subject set.
    virtual bool ServerUsesUTF8();
    virtual FieldList* ObjectFormFields();
    virtual FieldList* ObjectLateFields();
    virtual void SetObjectCharset(uint16_t codePage);
    virtual ZPErr SendEnvInfo();
    virtual ZPErr SetItemSubject(const char* text);
    // The user's folder of a type opened as the current object, changes of an open object's
    // listing reported as events (13 a new row, 15 a changed one; their data the ObjID and Index,
    // 16-bit) or no longer, one short wait (a tenth of a second) for what the core server sends,
    // and the next event with its data (kInetNoEvent, 9999, when none is waiting).
    virtual ZPErr OpenTypedFolder(int16_t type);
    virtual ZPErr RequestListUpdates(int16_t objID);
    virtual ZPErr CancelListUpdates(int16_t objID);
    virtual ZPErr WaitForServer();
    virtual int32_t NextEventData(ZPErr* result, uint8_t data[12]);

    CICHTTP& session;
};

// The form state of one connection.
struct HTTPFormState {
    std::unique_ptr<FormCore> core;
    std::unique_ptr<FileOpCore> fileOpCore;  // the file operations' (http/forms/file_ops.h)
    int32_t closeTime = -1;       // deferred close of the edited object, seconds; -1 none
    int32_t recipientState = -1;  // -1 untouched in this request, 0 replaced, 1 kept
    char attName[64] = {};        // the next uploaded attachment's name
    uint32_t attImageFormat = 0;  // its image format (four-character tag or number; 0 none)
    uint32_t attOptions = 0;      // its options (2 embed, 4 wrap, 8 no wrap)
    ZPDateTimeRec date{};         // a date being assembled from its parts
    int16_t datePM = 0;
    char convert[2048] = {};  // converted texts
    char choices[4096] = {};  // a field's choice list
};

// The connection's form state, made on first use (with the core operations of its session).
HTTPFormState& FormStateOf(CICHTTP& session);
// Replaces the core operations (null: those of the session).
void SetFormCore(CICHTTP& session, std::unique_ptr<FormCore> core);
// The start of a form request: the recipient lists are untouched and no deferred close is set.
void BeginFormRequest(CICHTTP& session);
