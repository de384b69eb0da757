// Files as folder clients see them: the fields a client writes on a listed entry through its
// container's row (dead properties 8088, lock text 8089, stored names 1105 and 1165), a copy onto
// a name the target already holds, uploads that make a new version beside the file of that name,
// and the rights and version bits that a container's open reply carries.
#include <cstdlib>
#include <string>

#include "coresrv/core_session.h"
#include "core_session_internal.h"

using namespace coresess;

namespace {

// The status bit of an entry whose upload is under way, and the bit of field 51's first word that
// marks an earlier version of a file in a folder that keeps versions.
constexpr uint16_t kUploadingStatus = 0x400;
constexpr uint16_t kOlderVersionFlag = 0x800;
// Upload flags that make a new file beside any of the same name (never a replacement).
constexpr uint16_t kNewVersionFlags = 4 | 8;

std::string Lower(std::string v) {
    for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return v;
}

bool IsFileEntry(const CoreObject& o) { return o.type == 5 || o.type == 6 || o.type == 29 || o.type == 35; }

}  // namespace

bool CoreSession::IsItemField(uint16_t field) {
    return field == 8088 || field == 8089 || field == 1105 || field == 1165;
}

// The store number a write of an item field on (objId, index) goes to: the entry at that row of
// an open container (the field is then the entry's own, index -1). 0 when the write is not of
// that kind; -1 with the refusal when the row holds nothing or the container's rights word lacks
// 0x20 (items may be changed). The dead properties and lock text of an item opened on its own
// (index -1) are its own, written under the rights of the folder that holds it, as through its row.
int64_t CoreSession::ItemFieldTarget(int16_t objId, uint16_t field, int32_t index, uint16_t* refusal) {
    auto it = fObjects.find(objId);
    if (!IsItemField(field) || it == fObjects.end()) return 0;
    uint32_t rights = 0;
    uint16_t listRights = 0, flags = 0;
    if (index < 0) {
        if (IsContainer(it->second.type) || (field != 8088 && field != 8089)) return 0;
        std::optional<CoreObject> own = fStore->GetObject(it->second.storeId);
        ContainerWords(own ? own->parent : 0, &rights, &listRights, &flags);
        if (listRights & 0x20) return 0;
        *refusal = kCoreErrNoRights;
        return -1;
    }
    if (!IsContainer(it->second.type)) return 0;
    ContainerWords(it->second.storeId, &rights, &listRights, &flags);
    if (!(listRights & 0x20)) {
        *refusal = kCoreErrNoRights;
        return -1;
    }
    const int64_t entry = ObjectAt(objId, int16_t(index));
    if (entry <= 0) {
        *refusal = kCoreErrNoObject;
        return -1;
    }
    return entry;
}

// A file or folder copied without the replace option (bit 0 of the copy flags) into a folder that
// already lists an entry of its name (compared without regard to ASCII case) is refused: the
// client asked for a new entry and the name is taken. Messages share names freely.
bool CoreSession::CopyNameTaken(const CoreObject& source, int64_t target, uint16_t option) {
    if ((option & 1) || !(IsFileEntry(source) || IsContainer(source.type))) return false;
    return NameListed(target, source.name);
}

// The container lists an entry of that name (ASCII case ignored), a deleted one not counted.
bool CoreSession::NameListed(int64_t container, const std::string& name) {
    const std::string lower = Lower(name);
    for (const CoreObject& k : fStore->Children(container))
        if (!(fStore->Status(k.id) & 0x10) && Lower(k.name) == lower) return true;
    return false;
}

// A file made by an upload with flag 4 or 8 is listed with 0x400 until its upload ends (the file
// is closed); its row says so to every listing that shows it.
void CoreSession::BeginVersionUpload(int16_t objId, int64_t storeId, int64_t parent, uint16_t flags) {
    (void)parent;
    if (!(flags & kNewVersionFlags) || (flags & 1)) return;
    fStore->SetStatus(storeId, uint16_t(fStore->Status(storeId) | kUploadingStatus));
    fVersionUploads[objId] = storeId;
}

// The end of such an upload (its data fork stored, or the file closed without it): the bit goes;
// once the data fork is stored, in a folder that keeps versions, the earlier files of that name
// are marked as older versions (field 51, its first word 0x800). Every listing of the folder gets
// the rows, the uploader's own too (it waits for the row without the bit). A failed upload marks
// nothing.
void CoreSession::EndVersionUpload(int16_t objId, bool stored) {
    auto it = fVersionUploads.find(objId);
    if (it == fVersionUploads.end()) return;
    const int64_t storeId = it->second;
    fVersionUploads.erase(it);
    std::optional<CoreObject> o = fStore->GetObject(storeId);
    if (!o) return;
    fStore->SetStatus(storeId, uint16_t(fStore->Status(storeId) & ~kUploadingStatus));
    uint32_t rights = 0;
    uint16_t listRights = 0, flags = 0;
    ContainerWords(o->parent, &rights, &listRights, &flags);
    std::vector<int64_t> older;
    if (stored && (flags & 0x8000))
        for (const CoreObject& k : fStore->Children(o->parent))
            if (k.id != o->id && IsFileEntry(k) && Lower(k.name) == Lower(o->name)) older.push_back(k.id);
    for (int64_t id : older) {
        std::optional<CoreField> f51 = fStore->GetField(id, 51, -1);
        std::string word = f51 && f51->value.size() == 4 ? f51->value : std::string(4, '\0');
        // The word is read low byte first, as the client's view flags read it.
        word[1] = char(uint8_t(word[1]) | (kOlderVersionFlag >> 8));
        if (fStore->PutField(id, CoreField{51, -1, 122, word})) {
            SendListUpdates(id, true);
            RowChanged(id);
        }
    }
    Log("upload of " + std::to_string(storeId) + (stored ? " stored" : " ended without its data") +
        (older.empty() ? std::string() : ", " + std::to_string(older.size()) + " older version(s) marked"));
    SendListUpdates(storeId, true);
    RowChanged(storeId);
}

uint16_t CoreSession::TakeFault(int cls) { return fConfig.takeFault ? fConfig.takeFault(cls) : 0; }

// A container's words in its open reply: the 32-bit rights (0x01 may change its access list, 0x08
// and 0x20 may change entries, 0x4000 with 0x08 may create files; 0x10000 entries' histories may
// be read), the 16-bit list rights (0x800 entries may be made and changed, with the low bits of
// the rights) and the flag-word bits (0x8000: the folder keeps versions of files). The seed's
// "rights" and "versions" lines set them; other containers keep 0x10000 and 0x800.
void CoreSession::ContainerWords(int64_t storeId, uint32_t* rights, uint16_t* listRights, uint16_t* flagBits) {
    *rights = 0x10000;
    *listRights = 0x800;
    *flagBits = 0;
    if (storeId <= 0) return;
    const std::string given = fStore->Setting("rights:" + std::to_string(storeId));
    if (!given.empty()) {
        const uint32_t word = uint32_t(std::strtoul(given.c_str(), nullptr, 16));
        *rights |= word;
        *listRights = uint16_t(0x800 | (word & 0xFFFF));
    }
    if (fStore->Setting("versions:" + std::to_string(storeId)) == "1") *flagBits = 0x8000;
}
