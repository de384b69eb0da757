// The people table, the thread table, the directory's JIDs and the program-wide photo cache.
#include "xmpp/xmpp_people.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "charset/crc.h"
#include "charset/digest.h"
#include "data/ml_item.h"
#include "mime/name_trans.h"
#include "mime/vcal.h"
#include "xmpp/xmpp_client.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "zp/zp_log.h"

using namespace xmppitems;

namespace {

PersonRec* EntryRecord(const void* entry) {
    PersonRec* p = nullptr;
    memcpy(&p, entry, sizeof p);
    return p;
}

// The CID table: entries are record pointers, keys 32-bit CIDs.
uint64_t CIDHash(const void* key, uint64_t length, void*, int op) {
    uint32_t cid = 0;
    if (op == CHashTable::kOpInsert) {
        cid = EntryRecord(key)->CID;
    } else if (length == sizeof cid) {
        memcpy(&cid, key, sizeof cid);
    }
    return uint64_t(int64_t(int32_t(cid)));
}

bool CIDCompare(const void* key, uint64_t length, const void* data, uint64_t, void*, int op) {
    const PersonRec* stored = EntryRecord(data);
    if (op == CHashTable::kOpInsert) return EntryRecord(key)->CID == stored->CID;
    uint32_t cid = 0;
    if (length != sizeof cid) return false;
    memcpy(&cid, key, sizeof cid);
    return cid == stored->CID;
}

// The JID table: entries are record pointers, keys JID texts (without terminator).
uint64_t JIDHash(const void* key, uint64_t length, void*, int op) {
    if (op == CHashTable::kOpInsert) return EntryRecord(key)->jidHash;
    std::string text(static_cast<const char*>(key), size_t(length));
    return PersonJIDHash(text.c_str());
}

bool JIDCompare(const void* key, uint64_t length, const void* data, uint64_t, void*, int op) {
    const PersonRec* stored = EntryRecord(data);
    if (op == CHashTable::kOpInsert) return strcasecmp(EntryRecord(key)->JID, stored->JID) == 0;
    return strlen(stored->JID) == length && strncasecmp(static_cast<const char*>(key), stored->JID, size_t(length)) == 0;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------

uint64_t PersonJIDHash(const char* jid) {
    std::string lower(jid ? jid : "");
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    uint64_t h = CRCBitsData(lower.data(), lower.size(), 64);
    return h ? h : 1;
}

void PersonRec::SetJID(const char* text) {
    if (!text) text = "";
    CopyCut(JID, text, strlen(text));
    jidHash = JID[0] ? PersonJIDHash(JID) : 0;
}

void PersonRec::SetCID(uint32_t cid) {
    CID = cid;
    char jid[256];
    // The hash follows the JID, so that the record is found by the JID it shows.
    if (LookupUserJID(cid, jid, sizeof jid)) SetJID(jid);
}

bool LookupUserJID(uint32_t cid, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    if (cid == 0 || !FindDirUser("", "", cid)) return false;
    tResolvedName r{};
    if (ResolveName("", "", cid, &r, 0) != 0 || r.CID != cid) return false;
    const char* at = strchr(r.fullAddress, '@');
    size_t n = strlen(r.fullAddress);
    // An address that does not fit would be someone else's once cut.
    if (!at || at == r.fullAddress || n >= size || n >= sizeof PersonRec::JID) return false;
    memcpy(buffer, r.fullAddress, n + 1);
    return true;
}

void MakeFittedPersonJID(char* buffer, size_t size, const char* name, uint32_t cid) {
    if (!buffer || size == 0) return;
    if (!name) name = "";
    size_t length = strlen(name);
    std::string out(4 * length + 64, '\0');
    for (;;) {
        MakePersonJID(out.data(), out.size(), name, length, cid);
        size_t n = strlen(out.c_str());
        if (n < size || length == 0) break;
        // Shorter by what did not fit: a byte of the name takes at most three (an escape), so
        // the name never ends shorter than it must.
        size_t cut = (n - (size - 1) + 2) / 3;
        length = FittedLength(name, length, length > cut ? length - cut : 0);
    }
    snprintf(buffer, size, "%s", out.c_str());
}

size_t HexEncodeText(const uint8_t* bytes, size_t count, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    static constexpr char kDigits[] = "0123456789abcdef";
    size_t i = 0, pos = 0;
    for (; i < count && pos + 2 < size; i++) {
        buffer[pos++] = kDigits[bytes[i] >> 4];
        buffer[pos++] = kDigits[bytes[i] & 15];
    }
    buffer[pos] = 0;
    return i;
}

// ---- the people table ------------------------------------------------------------------------------

PeopleTable::PeopleTable()
    : fByCID(sizeof(PersonRec*), CIDHash, CIDCompare, nullptr), fByJID(sizeof(PersonRec*), JIDHash, JIDCompare, nullptr) {}

PeopleTable::~PeopleTable() {
    fWalk.Detach();
    CHashTableIterator it;
    it.Attach(&fByCID);
    while (const void* e = it.Next()) delete EntryRecord(fByCID.EntryData(e));
    it.Detach();
}

int PeopleTable::Insert(PersonRec* person) {
    if (!person || !fByCID.Insert(&person, sizeof person)) return 1002;
    if (person->jidHash != 0 && !fByJID.Insert(&person, sizeof person)) {
        fByCID.Remove(&person->CID, sizeof person->CID);
        return 1002;
    }
    return 0;
}

int PeopleTable::AddPerson(uint32_t cid, const MLItem* item) {
    if (FindByCID(cid)) return 0;
    fHasEntries = true;
    PersonRec* p = new (std::nothrow) PersonRec;
    if (!p) return 1002;
    p->SetCID(cid);
    p->listed = 1;
    CopyCut(p->displayName, MLItemFieldText(item, 8010));
    p->kind = item->SubType;
    p->itemObjID = item->ObjID;
    p->itemIndex = MLItem::GetMGPIndex(item);
    char jid[256] = {};
    if (p->kind != kPersonKindPerson || !LookupUserJID(cid, jid, sizeof jid))
        MakeFittedPersonJID(jid, sizeof p->JID, p->displayName, cid);
    p->SetJID(jid);
    if (p->kind == kPersonKindPerson) {
        CopyCut(p->statusText, MLItemFieldText(item, 7020));
        p->status = MLItem::GetFieldLong(item, 7019);
    }
    if (Insert(p) != 0) {
        delete p;
        return 1002;
    }
    return 0;
}

PersonRec* PeopleTable::FindByCID(uint32_t cid) {
    void* data = nullptr;
    return fByCID.Lookup(&cid, sizeof cid, &data) ? EntryRecord(data) : nullptr;
}

PersonRec* PeopleTable::FindByJID(const char* jid) {
    if (!jid || !jid[0]) return nullptr;
    void* data = nullptr;
    return fByJID.Lookup(jid, strlen(jid), &data) ? EntryRecord(data) : nullptr;
}

PersonRec* PeopleTable::First() {
    fWalk.Detach();
    fWalk.Attach(&fByCID);
    return Next();
}

PersonRec* PeopleTable::Next() {
    const void* e = fWalk.Next();
    return e ? EntryRecord(fByCID.EntryData(e)) : nullptr;
}

size_t PeopleTable::Count() const { return size_t(fByCID.Count()); }

// ---- threads ---------------------------------------------------------------------------------------

ThreadRec* ThreadTable::FindMsgRec(uint32_t tid, uint32_t cid) {
    XMPPLog(4, "XMPPServerSession::FindMsgRec, TID=%d, CID=%d, Stanza=\"%s\"", int(tid), int(cid), "(null)");
    ThreadRec* byCID = nullptr;
    for (ThreadRec& t : fEntries) {
        if (!t.inUse) continue;
        if (tid != 0 && t.TID == tid) return &t;
        if (cid != 0 && t.CID == cid) {
            if (tid == 0) return &t;
            if (!byCID) byCID = &t;
        }
    }
    return byCID;
}

ThreadRec* ThreadTable::EnterThreadRec(int16_t objID, int16_t index, uint32_t tid, uint32_t cid) {
    XMPPLog(4, "EnterThreadRec: ObjID/Index=%d/%d, CID=%d, TID=%d", objID, index, int(cid), int(tid));
    for (ThreadRec& t : fEntries) {
        if (t.inUse) continue;
        t.inUse = 1;
        t.ObjID = objID;
        t.Index = index;
        t.TID = tid;
        t.CID = cid;
        return &t;
    }
    XMPPLog(2, "EnterThreadRec: failed, thread table is full");
    return nullptr;
}

// ---- the photo cache -------------------------------------------------------------------------------

struct UserPhotoCache::UserPhotoRec {
    uint32_t CID = 0;
    std::unique_ptr<uint8_t[]> picture;
    uint64_t length = 0;
    char hash[41] = {};
    int32_t useCount = 0;
    bool resetPending = false;
};

UserPhotoCache& UserPhotoCache::Instance() {
    static UserPhotoCache cache;
    return cache;
}

UserPhotoCache::UserPhotoCache() : fTable(sizeof(uint32_t) + sizeof(UserPhotoRec*), nullptr, nullptr, nullptr) {
    // Entries are the CID (the key, 4 bytes) followed by the record pointer.
    fTable.SetPlainKey(sizeof(uint32_t));
}

UserPhotoCache::~UserPhotoCache() { Clear(); }

void UserPhotoCache::Clear() {
    CHashTableIterator it;
    it.Attach(&fTable);
    while (const void* e = it.Next()) {
        UserPhotoRec* rec = nullptr;
        memcpy(&rec, static_cast<const uint8_t*>(fTable.EntryData(e)) + sizeof(uint32_t), sizeof rec);
        Reset(rec, true);
        delete rec;
    }
    it.Detach();
    fTable.Clear();
}

UserPhotoCache::UserPhotoRec* UserPhotoCache::Find(uint32_t cid) {
    uint8_t entry[sizeof(uint32_t) + sizeof(UserPhotoRec*)];
    if (!fTable.LookupFixed(&cid, sizeof cid, entry, sizeof entry)) return nullptr;
    UserPhotoRec* rec = nullptr;
    memcpy(&rec, entry + sizeof cid, sizeof rec);
    return rec;
}

void UserPhotoCache::Reset(UserPhotoRec* rec, bool force) {
    if (rec->useCount > 0 && !force) {
        rec->resetPending = true;
        return;
    }
    rec->picture.reset();
    rec->length = 0;
    rec->hash[0] = 0;
    rec->resetPending = false;
}

bool UserPhotoCache::SetUserPhoto(uint32_t cid, const uint8_t* bytes, size_t length) {
    UserPhotoRec* rec = Find(cid);
    if (!rec) {
        rec = new (std::nothrow) UserPhotoRec;
        if (!rec) return false;
        rec->CID = cid;
        uint8_t entry[sizeof cid + sizeof rec];
        memcpy(entry, &cid, sizeof cid);
        memcpy(entry + sizeof cid, &rec, sizeof rec);
        if (!fTable.Insert(entry, sizeof entry)) {
            delete rec;
            return false;
        }
    }
    CSHA1 sha;
    sha.Init();
    if (length) sha.Update(bytes, length);
    const char* hex = sha.Final();
    if (rec->hash[0] && strcmp(rec->hash, hex) == 0) return true;
    if (rec->useCount > 0) {
        rec->resetPending = true;
        return false;
    }
    Reset(rec, true);
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!copy) return false;
    if (length) memcpy(copy.get(), bytes, length);
    rec->picture = std::move(copy);
    rec->length = length;
    snprintf(rec->hash, sizeof rec->hash, "%s", hex);
    return true;
}

const char* UserPhotoCache::GetPhotoHash(uint32_t cid) {
    UserPhotoRec* rec = Find(cid);
    return rec ? rec->hash : nullptr;
}

size_t UserPhotoCache::GetPhotoLength(uint32_t cid) {
    UserPhotoRec* rec = Find(cid);
    return rec && rec->picture ? size_t(rec->length) : 0;
}

const char* UserPhotoCache::GetPhotoType(uint32_t cid) {
    UserPhotoRec* rec = Find(cid);
    return rec && rec->picture ? "image/jpeg" : nullptr;
}

bool UserPhotoCache::AcquirePhoto(uint32_t cid, const uint8_t** bytes, size_t* length) {
    UserPhotoRec* rec = Find(cid);
    if (!rec || rec->resetPending || !rec->picture) return false;
    rec->useCount++;
    if (bytes) *bytes = rec->picture.get();
    if (length) *length = size_t(rec->length);
    return true;
}

bool UserPhotoCache::ReleasePhoto(uint32_t cid) {
    UserPhotoRec* rec = Find(cid);
    if (!rec || rec->useCount < 1) return false;
    if (--rec->useCount == 0 && rec->resetPending) Reset(rec, false);
    return true;
}
