// What the handlers of the methods that work on a target in an open parent share: the start of
// each step, the target found by its name, the answers, and the lock text stored on an entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "data/ml_item.h"
#include "zp/zp_types.h"

class CICHTTP;
class CHTTPHeaderBag;
struct HTTPHead;
class DAVPathLockList;

// Messages of the per-language resources these methods answer with, beyond the server's own.
enum : int32_t {
    kMsgDeleteFailed = 750011,  // DELETE refused or failed
    kMsgUploadFailed = 751703,  // PUT could not store the file, or a collection is in the way
    kMsgForeignHost = 752002,   // COPY or MOVE to another server
};

// The start of each step: the event line ("<method>: Event=%d, Result=%d"), a core-server error
// answered 500 (message openMessage, the parent's path), and the wait until the parent's
// listing is whole. True when the step is to go on now.
bool DAVStepReady(CICHTTP& s, const char* method, int32_t event, int32_t result, int32_t openMessage);
// The target of the request in the open parent (by its name as sent, then as it was stored):
// its row and a copy of its entry. False when there is none.
bool DAVFindTarget(CICHTTP& s, int32_t* index, MLItem* copy);
// The target of the request opened by its name (the core server finds it through its index of
// names; no listing of its folder is read): a copy of its own item, which stands for its entry in
// the folder (row -1: the open object itself). False for a target its parent's listing must find
// (a folder, whose members' locks count, an entry marked deleted, an earlier version of a file).
bool DAVOpenedTarget(CICHTTP& s, MLItem* copy);
// A method's step on its target opened so (row -1), the target marked open while it runs: the
// evaluation of the path's locks takes the open item for the target's entry.
void DAVStepOnOpenedTarget(CICHTTP& s, const std::function<void()>& step);
// The request path without its last segment.
std::string DAVParentPath(CICHTTP& s);

// An error answer (the open object closed), request done.
void DAVFail(CICHTTP& s, int32_t status, int32_t message, int32_t code, const char* resource = nullptr);
// A success without body (the open object closed), request done; the head as given (its length
// set to 0).
void DAVAnswerEmpty(CICHTTP& s, int32_t status, const CHTTPHeaderBag* extra = nullptr);
void DAVAnswerHead(CICHTTP& s, HTTPHead head);
// A success without body carrying the entity tag of the row (none without a row) and, when given,
// a Location.
void DAVAnswerWithETag(CICHTTP& s, int32_t status, const MLItem* row, const char* location);

// Writes a lock text into the lock-data field of the entry at a row of an open container and
// waits until the core server has it: 0, or why it was not stored.
ZPErr DAVStoreLockText(CICHTTP& s, int16_t objID, int32_t index, const std::string& text);
// The same for the entry of a path element, its container opened by its path for the write.
// mayChange (null: not asked): whether the user may administer that container, read before the
// write; the write is then only made when ownerOK or *mayChange.
ZPErr DAVStoreElementText(CICHTTP& s, DAVPathLockList* path, int32_t element, const std::string& text,
                          bool ownerOK = true, bool* mayChange = nullptr);
// Whether the entry's listing row still carries every field whole with this lock text in place
// of its own (a row longer than the link's record is kept without some of its fields, its name
// among them).
bool DAVLockTextFits(CICHTTP& s, const MLItem* entry, const std::string& text);
// The same for a value of length bytes of any field and kind (0 a text, 122 bytes).
bool DAVFieldFitsRow(CICHTTP& s, const MLItem* entry, uint16_t field, uint16_t kind, size_t length);
// Whether the request asks for the interim 100 answer before it sends its body, and that answer.
bool DAVExpectsContinue(CICHTTP& s);
ZPErr DAVSendContinue(CICHTTP& s);
// Whether the user may administer the current container (change its access list) or is an
// administrator.
bool DAVMayAdminister(CICHTTP& s);
