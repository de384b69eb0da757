// New files made by upload in the open folder.
#include "dav_upload.h"

#include <strings.h>

#include <cstring>

#include "data/item_name.h"
#include "http/dav/dav_locks.h"
#include "http/dav/dav_store.h"
#include "inetcli/inet_status.h"
#include "http/http_session.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

constexpr int32_t kEvRowAdded = 13, kEvRowChanged = 15;
// Tested against MLItem::GetStatus in DAVEndFile, whereas kOlderVersion below is tested against
// the word ViewFlags builds: the two are not bits of one value.
constexpr uint16_t kUploading = 0x400;
constexpr uint16_t kOlderVersion = 0x800;
// How long the core server may take to report a new file's row.

uint16_t ViewFlags(const MLItem* item) {
    uint8_t flags[4] = {};
    MLItem::GetRecurFlags(item, flags);
    // Joins the first two bytes, low byte first: a flags[1] of 0x08 gives 0x800, which is
    // kOlderVersion.
    return uint16_t(flags[0] | flags[1] << 8);
}

// Rows marked as older versions are passed over, so that one of the same name is not taken for the
// new file. DAVIsFileEntry refuses a null item before its flags are read.
bool NewFileRow(const MLItem* item) { return DAVIsFileEntry(item) && !(ViewFlags(item) & kOlderVersion); }

}  // namespace

ZPErr DAVAwaitRow(CICHTTP& s, int16_t folder, int32_t code, const char* name,
                  const std::function<bool(const MLItem*)>& accept, const std::function<bool(const MLItem*)>& done,
                  int32_t* index, int64_t waitMicros) {
    DAVStore& store = DAVSessionStore();
    const int64_t until = ZPMicroseconds() + waitMicros;
    for (;;) {
        // The row may be there already.
        if (*index >= 0) {
            // Asked before any event is read: a change reported before this call may bring no
            // further event, and waiting for one would run into the time limit.
            MLItem* e = store.Entry(s, folder, *index);
            if (e && done(e)) return 0;
        }
        InetEvent e = s.CoreEvent();
        if (e.code == kInetNoEvent) {
            // The deadline is looked at when no event is waiting, so events already queued are
            // worked through first.
            if (ZPMicroseconds() > until) return kInetErrConnGone;
            if (ZPErr r = store.WaitInput(s, 100)) return r;
            continue;
        }
        // The event's data begins with the folder's ObjID in two bytes, then the row in two;
        // memcpy assumes no alignment.
        int16_t objID = 0, row = 0;
        memcpy(&objID, e.data, 2);
        memcpy(&row, e.data + 2, 2);
        if (e.code != code || objID != folder || (*index >= 0 && row != *index)) continue;
        MLItem* item = store.Entry(s, folder, row);
        if (!item) continue;
        if (*index < 0) {
            // These tests choose the row once. With *index set, later turns compare the row number
            // alone.
            if ((accept && !accept(item)) || (name && strcasecmp(MLItemNameText(item).c_str(), name) != 0)) continue;
            *index = row;
        }
        if (done(item)) return 0;
    }
}

bool DAVIsFileEntry(const MLItem* item) {
    if (!item) return false;
    const uint8_t t = item->ObjType;
    return t == 5 || t == 6 || t == 29 || t == 35 || (t == 22 && item->FormID == 20503);
}

uint64_t DAVLockObjectIDOf(const MLItem* item) {
    return MakeLockObjectID(MLItem::GetMessageID(item), uint32_t(MLItem::GetFieldLong(item, 40)));
}

ZPErr DAVBeginFile(CICHTTP& s, const char* name, DAVNewFile* f) {
    DAVStore& store = DAVSessionStore();
    *f = DAVNewFile();
    // Noted before the file is made, since the file then becomes the current object.
    f->folder = s.CoreCurrentObjID();
    const MLItem* own = s.CoreObjectItem();
    // Releases from 10.1 make the file beside any of its name: 4 in a community, else 8.
    uint16_t flags = 0;
    if (store.ServerVersionAtLeast(s, 10, 1)) flags = own && own->SubType == kSubTypeCommunity ? 4 : 8;
    // Must come before the file is made, or the event for its row could be missed.
    store.RequestUpdates(s, f->folder);
    HTTPLog(6, "DAV: Creating file \"%s\"", LogEscapeText(name).c_str());
    ZPErr r = store.NewUploadedFile(s, name, flags);
    if (r) {
        HTTPLog(3, "DAV: Error %d creating file", int(r));
        store.CancelUpdates(s, f->folder);
        return r;
    }
    // Set before the wait: when the row does not come, the file is still open and the updates
    // still on, and DAVDropFile undoes both.
    f->open = true;
    r = DAVAwaitRow(s, f->folder, kEvRowAdded, name, NewFileRow, [](const MLItem*) { return true; }, &f->index);
    if (!r) {
        if (MLItem* e = store.Entry(s, f->folder, f->index)) f->lockObject = DAVLockObjectIDOf(e);
    }
    if (r) HTTPLog(3, "DAV: the row of new file \"%s\" did not come: %d", LogEscapeText(name).c_str(), int(r));
    return r;
}

ZPErr DAVEndFile(CICHTTP& s, DAVNewFile* f) {
    DAVStore& store = DAVSessionStore();
    ZPErr r = store.UploadFile(s, nullptr, 0, 12, true);
    if (!r) r = store.UploadFile(s, nullptr, 0, 13, true);
    // The upload's end is answered on the file: its refusal stays there.
    if (!r) r = store.ConfirmSent(s);
    if (!r) r = store.ObjectError(s, -1);
    // Returns with f->open still true, so that DAVDropFile closes the upload.
    if (r) return r;
    r = store.CloseUpload(s);
    // Cleared whatever the close answered, so that DAVDropFile does not close a second time.
    f->open = false;
    if (!r)
        r = DAVAwaitRow(s, f->folder, kEvRowChanged, nullptr, nullptr,
                        [](const MLItem* e) { return !(MLItem::GetStatus(e) & kUploading); }, &f->index);
    store.CancelUpdates(s, f->folder);
    return r;
}

void DAVDropFile(CICHTTP& s, DAVNewFile* f) {
    DAVStore& store = DAVSessionStore();
    // Closed without the end of its data, the file keeps nothing; its row goes.
    if (f->open) store.CloseUpload(s);
    f->open = false;
    // The row number belongs to this folder, so the folder has to be current before the delete.
    if (s.CoreCurrentObjID() != f->folder && f->folder != -1) s.CoreSetOpenObject(f->folder);
    if (f->index >= 0) store.DeleteObject(s, f->index);
    store.CancelUpdates(s, f->folder);
}
