// The subscription folder and the folder list in the user's storage.
#include "imap4/imap_folders.h"

#include <cstdint>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "imap4/imap_wire.h"
#include "data/item_fields.h"

namespace {

constexpr uint8_t kFolderType = 2;
constexpr uint8_t kDocumentType = 22;
constexpr uint16_t kSubscriptionForm = 23020;
const char kFolderName[] = "IMAP Subscriptions";
const char kListName[] = "IMAP Folders";

bool Missing(ZPErr r) { return r == kIMAP4NoFolderList || r == kInetErrNoObject; }

// An item's name: its own, or the name field of an item made from list information.
std::string NameOf(const MLItem* item) {
    if (item->name[0]) return std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldName, &kind, &n);
    if (!v || n == 0) return std::string();
    // Stored as a counted text: its length byte first.
    if (v[0] == n - 1) return std::string(reinterpret_cast<const char*>(v + 1), n - 1);
    return std::string(reinterpret_cast<const char*>(v), n);
}

// Opens the current container's item of that name (exact comparison), leaving it current; its
// listing index in *index. kInetErrNoObject when there is none.
// The listing index of a container's item of that name (exact comparison), in *index. The rows
// themselves are searched (the session's view filter hides documents from listing walks); a
// listing kept from before an item was made is filled again once before giving up.
ZPErr FindRow(CInetClient* s, int16_t parent, const char* name, int32_t* index) {
    for (int pass = 0; pass < 2; pass++) {
        CInetObject* o = s->GetInetObject(parent);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        MLItem scratch;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
            const MLItem* item = rows->PeekItem(i, &scratch);
            if (!item || NameOf(item) != name) continue;
            *index = MLItem::GetMGPIndex(item);
            return 0;
        }
        if (pass == 0) {
            ZPErr e = s->RefillListing(parent, nullptr, nullptr);
            if (e == 0) e = s->WaitForObject(parent);
            if (e) return e;
        }
    }
    return kInetErrNoObject;
}

// Opens the current container's item of that name, leaving it current.
ZPErr OpenChild(CInetClient* s, const char* name) {
    int16_t parent = s->GetCurrentObjID();
    int32_t at = -1;
    ZPErr e = FindRow(s, parent, name, &at);
    if (e == 0) e = s->OpenObject(parent, int16_t(at), false);
    if (e == 0) e = s->WaitForObject(-1);
    return e;
}

ZPErr OpenDesktopWaited(CInetClient* s) {
    ZPErr r = s->OpenDesktop();
    if (r == 0) r = s->WaitForObject(-1);
    return r;
}

}  // namespace

ZPErr OpenSubscriptionFolder(CInetClient* s) {
    ZPErr r = OpenDesktopWaited(s);
    if (r) return r;
    int16_t desktop = s->GetCurrentObjID();
    r = OpenChild(s, kFolderName);
    if (Missing(r)) {
        r = s->CreateObject(kFolderType, kFolderName, kSubscriptionForm, 0, 0, 0, nullptr, 0);
        // The new folder is current; its row on the desktop gets the list setting 15.
        if (r == 0) r = s->WaitForObject(-1);
        int32_t row = -1;
        const int32_t fifteen = 15;
        if (r == 0 && FindRow(s, desktop, kFolderName, &row) == 0)
            s->SetListField(desktop, int16_t(row), 8056, 14, &fifteen, 4, false);
    }
    if (r) s->CloseObject(0);  // the desktop
    return r;
}

ZPErr CreateFolderList(CInetClient* s) {
    ZPErr r = OpenSubscriptionFolder(s);
    if (r) return r;
    r = OpenChild(s, kListName);
    if (Missing(r)) {
        r = s->CreateObject(kDocumentType, kListName, 0, 0, 0, 0, nullptr, 0);
        if (r == 0) r = s->WaitForObject(-1);
    }
    if (r == 0) s->CloseObject(0);
    s->CloseObject(0);  // the folder
    s->CloseObject(0);  // the desktop
    return r;
}

ZPErr ReadFolderList(CInetClient* s, std::string* text) {
    text->clear();
    ZPErr r = OpenDesktopWaited(s);
    if (r) return r;
    r = OpenChild(s, kFolderName);
    if (r) {
        s->CloseObject(0);
        return Missing(r) ? kIMAP4NoFolderList : r;
    }
    r = OpenChild(s, kListName);
    if (r) {
        s->CloseObject(0);
        s->CloseObject(0);
        return Missing(r) ? kIMAP4NoFolderList : r;
    }
    const uint16_t kind = IsFileType(s->GetObjectType(-1)) ? 12 : 6;
    std::vector<uint8_t> buf(4096);
    bool first = true;
    int32_t rc;
    for (;;) {
        uint64_t n = buf.size();
        rc = first ? s->ReadObjectDataEx(kind, buf.data(), &n, 0, 1) : s->ReadObjectData(kind, buf.data(), &n, 1);
        first = false;
        if (rc != 0) break;
        text->append(reinterpret_cast<const char*>(buf.data()), size_t(n));
    }
    if (rc == 3) return 0;
    text->clear();
    CloseFolderList(s);
    return kIMAP4NoFolderList;
}

ZPErr WriteFolderList(CInetClient* s, const std::string& text) {
    ZPErr r = s->ClearBodyText();
    if (r == 0 && !text.empty()) r = s->AddBodyText(text.data(), text.size(), 0);
    return r;
}

void CloseFolderList(CInetClient* s) {
    s->CloseObject(0);  // the document
    s->CloseObject(0);  // the folder
    s->CloseObject(0);  // the desktop
}

void ForgetFolderName(CInetClient* s, const char* name) {
    std::string text;
    if (ReadFolderList(s, &text) != 0) return;
    bool removed = false;
    RemoveFolderName(name, &text, &removed);
    if (removed) WriteFolderList(s, text);
    CloseFolderList(s);
}
