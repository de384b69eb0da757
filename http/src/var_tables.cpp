// The per-connection stores of templates: variables, arrays and macros.
#include "http/var_tables.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_modlog.h"
#include "zp/zp_texthash.h"
#include "zp/zp_traceback.h"

namespace {

// The caller owns the copy and gives it back through FreeText. Null means out of memory, never an
// empty text, which still gets a one-byte block.
char* CopyText(const char* text) {
    size_t n = strlen(text);
    char* p = new (std::nothrow) char[n + 1];
    if (p) memcpy(p, text, n + 1);
    return p;
}

// Takes the pointer by reference and clears it, so a second call on the same field does nothing.
void FreeText(char*& p) {
    delete[] p;
    p = nullptr;
}

// Name and stored hash of each record kind, for the shared callbacks.
const char* RecName(const tHTTPVar* r) { return r->Name(); }
// An element without a key counts as having an empty name, so the callbacks never pass null to
// strlen or strcmp.
const char* RecName(const tHTTPArrayElement* r) { return r->key ? r->key : ""; }
const char* RecName(const CHTTPArrayVarTableItem* r) { return r->Name(); }
const char* RecName(const tHTTPMacro* r) { return r->Name(); }
uint32_t RecHash(const tHTTPVar* r) { return r->hash; }
uint32_t RecHash(const tHTTPArrayElement* r) { return r->keyHash; }
uint32_t RecHash(const CHTTPArrayVarTableItem* r) { return r->nameHash; }
uint32_t RecHash(const tHTTPMacro* r) { return r->hash; }

// The tables store pointers to records, not the records themselves. The entry is the pointer's
// bytes, copied out with memcpy so that no alignment is assumed.
template <class R>
const R* RecordOf(const void* entry) {
    const R* r;
    memcpy(&r, entry, sizeof r);
    return r;
}

// Names come from requests, so the buckets are chosen by the table's seeded hash of the name, not
// by the records' fixed text hash, which peers could make collide at will.
template <class R>
uint64_t HashRecord(const void* key, uint64_t keyLength, void* user, int) {
    if (keyLength != sizeof(void*)) return 0;
    const char* name = RecName(RecordOf<R>(key));
    // The user pointer is the table itself, as each constructor passes this, so every table hashes
    // with its own seed.
    return ZPHashBytes(name, strlen(name), static_cast<CHashTable*>(user)->HashSeed());
}

// The stored hash is compared first as a cheap filter, then the full name. Equal names must
// therefore carry equal hashes: HashStr in a lookup key and HashBytes in a stored record have to
// agree for the same text, or the record would not be found.
template <class R>
bool CompareRecords(const void* key, uint64_t keyLength, const void* data, uint64_t size, void*, int) {
    if (keyLength != sizeof(void*) || size != sizeof(void*)) return false;
    const R* a = RecordOf<R>(key);
    const R* b = RecordOf<R>(data);
    return RecHash(a) == RecHash(b) && strcmp(RecName(a), RecName(b)) == 0;
}

// The stored record pointer of the entry whose key matches, or null.
template <class R>
R* LookupRecord(CHashTable& table, const R* keyRecord) {
    // The address of this local pointer is the lookup key; the callbacks follow it to the key
    // record's name, so only the name and hash of that record have to be filled in.
    const R* key = keyRecord;
    R* found = nullptr;
    if (!table.LookupFixed(&key, sizeof key, &found, sizeof found)) return nullptr;
    return found;
}

// Only the pointer goes into the table. On false the record still belongs to the caller, who has
// to destroy it.
template <class R>
bool InsertRecord(CHashTable& table, R* record) {
    return table.Insert(&record, sizeof record);
}

// Walks the table, removing each entry before its record is destroyed.
template <class R, class Dispose>
void RemoveAll(CHashTable& table, Dispose dispose) {
    CHashTableIterator it;
    it.Attach(&table);
    R* record = nullptr;
    while (it.NextFixed(&record, sizeof record)) {
        // The entry is found through its record's name, so the record has to be intact until this
        // returns. The walk goes on after the current entry has been removed.
        table.Remove(&record, sizeof record);
        dispose(record);
    }
    it.Detach();
}

void DeleteVar(tHTTPVar* v) {
    v->Release();
    delete v;
}

void DeleteElement(tHTTPArrayElement* e) {
    FreeText(e->key);
    FreeText(e->value);
    delete e;
}

}  // namespace

// ---- tHTTPVar ----

bool tHTTPVar::SetNameValue(const char* newName, const char* newValue) {
    // A null name resets the record to an empty name with hash 0; the value is still set below.
    if (!newName) {
        name[0] = 0;
        FreeText(heapName);
        hash = 0;
    } else {
        size_t n = strlen(newName);
        // A name lives in one place only: inline when it fits with its terminating zero, else on
        // the heap with the inline buffer emptied.
        if (n < kInlineName) {
            FreeText(heapName);
            memcpy(name, newName, n + 1);
        } else {
            // The copy is made before the old name is released, so running out of memory leaves
            // the record's name and hash unchanged.
            char* copy = CopyText(newName);
            if (!copy) return false;
            FreeText(heapName);
            heapName = copy;
            name[0] = 0;
        }
        hash = HashBytes(newName, n, 0);
    }
    // The name has already changed when this fails, so false does not mean that the record is as
    // before.
    return SetValue(newValue);
}

bool tHTTPVar::SetValue(const char* newValue) {
    if (!newValue) {
        value[0] = 0;
        FreeText(heapValue);
        return true;
    }
    size_t n = strlen(newValue);
    // The strict comparison leaves room for the terminating zero. memmove allows the new value to
    // lie inside the inline buffer itself.
    if (n < kInlineValue) {
        // The new value may be the old heap value itself: copy before freeing.
        memmove(value, newValue, n + 1);
        FreeText(heapValue);
        return true;
    }
    char* copy = CopyText(newValue);
    if (!copy) return false;
    FreeText(heapValue);
    // The inline buffer keeps its old text, which no longer matters: AppendValue looks at the heap
    // value first.
    heapValue = copy;
    return true;
}

bool tHTTPVar::AppendValue(const char* text) {
    if (!text || !*text) return true;
    size_t add = strlen(text);
    // A value on the heap is joined into a new heap block. The old block is freed only after both
    // parts are copied, so the appended text may point into it, and a failed allocation leaves the
    // value as it was.
    if (heapValue) {
        size_t have = strlen(heapValue);
        char* joined = new (std::nothrow) char[have + add + 1];
        if (!joined) return false;
        memcpy(joined, heapValue, have);
        memcpy(joined + have, text, add + 1);
        FreeText(heapValue);
        heapValue = joined;
        return true;
    }
    size_t have = strlen(value);
    // The sum of both lengths has to stay below the buffer size so that the zero copied along with
    // the text fits too.
    if (have + add < kInlineValue) {
        memcpy(value + have, text, add + 1);
        return true;
    }
    char* joined = new (std::nothrow) char[have + add + 1];
    if (!joined) return false;
    memcpy(joined, value, have);
    memcpy(joined + have, text, add + 1);
    heapValue = joined;
    return true;
}

// Frees the heap texts only; the inline buffers and the hash keep their contents, so this is a
// step before deletion and not a reset.
void tHTTPVar::Release() {
    FreeText(heapName);
    FreeText(heapValue);
}

// ---- CHTTPVarTable ----

CHTTPVarTable::CHTTPVarTable() : CHashTable(8, HashRecord<tHTTPVar>, CompareRecords<tHTTPVar>, this) {}

// The records have to go before the base table does, because the table knows only their pointers
// and would not free them.
CHTTPVarTable::~CHTTPVarTable() { CHTTPVarTable::Clear(); }

void CHTTPVarTable::Clear() {
    RemoveAll<tHTTPVar>(*this, DeleteVar);
    CHashTable::Clear();
}

// Returns the live record, which stays owned by the table and is valid until the table is cleared.
// The lookup record borrows the caller's name, so no memory is allocated however long the name is.
tHTTPVar* CHTTPVarTable::FindVar(const char* name) {
    if (!name) return nullptr;
    tHTTPVar key;
    key.heapName = const_cast<char*>(name);  // borrowed, detached below
    key.hash = HashStr(name);
    tHTTPVar* found = LookupRecord(*this, &key);
    key.heapName = nullptr;
    return found;
}

const char* CHTTPVarTable::GetVar(const char* name) {
    tHTTPVar* v = FindVar(name);
    return v ? v->Value() : nullptr;
}

// One leading "$" is dropped, so "$x" and "x" set the same variable. FindVar and GetVar take the
// name as it is stored, without the sign.
bool CHTTPVarTable::SetVar(const char* name, const char* value) {
    if (!name) return false;
    if (*name == '$') name++;
    if (tHTTPVar* v = FindVar(name)) return v->SetValue(value);
    tHTTPVar* v = new (std::nothrow) tHTTPVar;
    if (!v) return false;
    // Whether the texts or the insertion failed, the record is not in the table and is destroyed
    // here.
    if (!v->SetNameValue(name, value) || !InsertRecord(*this, v)) {
        DeleteVar(v);
        return false;
    }
    return true;
}

// On true the table has taken over the entry and the caller's pointer is null; on false the caller
// still owns it. If the name exists, the value is copied into the old record and the entry
// destroyed, so pointers from an earlier FindVar stay valid.
bool CHTTPVarTable::AdoptVar(tHTTPVar*& entry) {
    if (!entry) return false;
    if (tHTTPVar* v = FindVar(entry->Name())) {
        if (!v->SetValue(entry->Value())) return false;
        DeleteVar(entry);
        entry = nullptr;
        return true;
    }
    if (!InsertRecord(*this, entry)) return false;
    entry = nullptr;
    return true;
}

// ---- arrays ----

CHTTPArrayVarTableItem::CHTTPArrayVarTableItem()
    : CHashTable(8, HashRecord<tHTTPArrayElement>, CompareRecords<tHTTPArrayElement>, this) {}

CHTTPArrayVarTableItem::~CHTTPArrayVarTableItem() { CHTTPArrayVarTableItem::Clear(); }

// Also drops the array's own name and hash. CHTTPArrayVarTable finds the item by these, so an item
// must not be cleared while it is stored there.
void CHTTPArrayVarTableItem::Clear() {
    RemoveAll<tHTTPArrayElement>(*this, DeleteElement);
    FreeText(name);
    nameHash = 0;
    CHashTable::Clear();
}

bool CHTTPArrayVarTableItem::Init(const char* arrayName, const char* key, const char* value) {
    if (!key) return false;
    // With a name, the array is renamed and keeps its elements; with null, it loses its name and
    // all elements before the one given is set. SetArrayVar renames only a new item, before
    // inserting it, since the name decides its bucket.
    if (arrayName) {
        char* copy = CopyText(arrayName);
        if (!copy) return false;
        FreeText(name);
        name = copy;
        nameHash = HashStr(arrayName);
    } else {
        Clear();
    }
    return SetElement(key, value);
}

tHTTPArrayElement* CHTTPArrayVarTableItem::FindElement(const char* key) {
    if (!key) return nullptr;
    tHTTPArrayElement probe;
    probe.key = const_cast<char*>(key);
    probe.keyHash = HashStr(key);
    tHTTPArrayElement* found = LookupRecord(*this, &probe);
    probe.key = nullptr;
    return found;
}

// Null means either that the key is missing or that its element was stored with a null value;
// FindElement tells the two apart.
const char* CHTTPArrayVarTableItem::GetElement(const char* key) {
    tHTTPArrayElement* e = FindElement(key);
    return e ? e->value : nullptr;
}

bool CHTTPArrayVarTableItem::SetElement(const char* key, const char* value) {
    if (!key) return false;
    if (tHTTPArrayElement* e = FindElement(key)) {
        // The copy is made before the old value is freed, so a failure keeps the old value and the
        // new one may be the old text itself. A null value is stored as null.
        char* copy = nullptr;
        if (value && !(copy = CopyText(value))) return false;
        FreeText(e->value);
        e->value = copy;
        return true;
    }
    auto* e = new (std::nothrow) tHTTPArrayElement;
    if (!e) return false;
    e->key = CopyText(key);
    e->keyHash = HashStr(key);
    if (value) e->value = CopyText(value);
    // The allocations are checked together, before the insertion, which would otherwise hash an
    // element without its key. DeleteElement copes with a half-built element because FreeText
    // accepts null.
    if (!e->key || (value && !e->value) || !InsertRecord(*this, e)) {
        DeleteElement(e);
        return false;
    }
    return true;
}

CHTTPArrayVarTable::CHTTPArrayVarTable()
    : CHashTable(8, HashRecord<CHTTPArrayVarTableItem>, CompareRecords<CHTTPArrayVarTableItem>, this) {}

CHTTPArrayVarTable::~CHTTPArrayVarTable() { CHTTPArrayVarTable::Clear(); }

void CHTTPArrayVarTable::Clear() {
    // Deleting an item runs its own Clear, which frees its elements and name.
    RemoveAll<CHTTPArrayVarTableItem>(*this, [](CHTTPArrayVarTableItem* item) { delete item; });
    CHashTable::Clear();
}

CHTTPArrayVarTableItem* CHTTPArrayVarTable::FindArray(const char* name) {
    if (!name) return nullptr;
    // A key item: only its name and hash are read, and it never holds elements.
    CHTTPArrayVarTableItem probe;
    probe.name = const_cast<char*>(name);  // borrowed, detached below
    probe.nameHash = HashStr(name);
    CHTTPArrayVarTableItem* found = LookupRecord(*this, static_cast<const CHTTPArrayVarTableItem*>(&probe));
    // Without this the probe's destructor, which calls Clear, would free the caller's string.
    probe.name = nullptr;
    return found;
}

// Creates the array with its first element when the name is new. A leading "$" is dropped from the
// array name but not from the key.
bool CHTTPArrayVarTable::SetArrayVar(const char* name, const char* key, const char* value) {
    if (!name || !key) return false;
    if (*name == '$') name++;
    if (CHTTPArrayVarTableItem* item = FindArray(name)) return item->SetElement(key, value);
    auto* item = new (std::nothrow) CHTTPArrayVarTableItem;
    if (!item) return false;
    // A failure at either point leaves the item outside the table, and its destructor frees
    // whatever Init had stored.
    if (!item->Init(name, key, value) || !InsertRecord(*this, item)) {
        delete item;
        return false;
    }
    return true;
}

const char* CHTTPArrayVarTable::GetArrayVar(const char* name, const char* key) {
    if (!name) return nullptr;
    if (*name == '$') name++;
    CHTTPArrayVarTableItem* item = FindArray(name);
    return item ? item->GetElement(key) : nullptr;
}

namespace {
// The array name of a two-level reference: "name:sub", cut to the longest array name.
const char* ArrayName2(const char* name, const char* sub, char* buf, size_t size) {
    // The sign is dropped from both parts: "$a" with "$b" gives "a:b". Without a second part the
    // result points into the caller's name and the buffer stays unused.
    if (*name == '$') name++;
    if (!sub) return name;
    if (*sub == '$') sub++;
    snprintf(buf, size, "%s:%s", name, sub);
    return buf;
}
}  // namespace

bool CHTTPArrayVarTable::SetArrayVar2(const char* name, const char* sub, const char* key, const char* value) {
    if (!name) return false;
    char buf[kMaxArrayName + 1];
    // The buffer only has to last for this call, as a new array copies its name. The element is
    // also reachable by the joined name: set with "a" and "b", it is found by GetArrayVar under
    // "a:b".
    return SetArrayVar(ArrayName2(name, sub, buf, sizeof buf), key, value);
}

const char* CHTTPArrayVarTable::GetArrayVar2(const char* name, const char* sub, const char* key) {
    if (!name) return nullptr;
    char buf[kMaxArrayName + 1];
    return GetArrayVar(ArrayName2(name, sub, buf, sizeof buf), key);
}

// ---- macros ----

bool tHTTPMacro::SetBody(void*& newBody) {
    // While a macro is locked, somebody holds the pointer that Lock returned, so the body may not
    // be replaced. On success the macro owns the new body and the caller's pointer becomes null;
    // on refusal the caller keeps it.
    if (lockCount > 0) return false;
    ZPDisposePtr(body);
    body = newBody;
    newBody = nullptr;
    return true;
}

bool tHTTPMacro::SetNameBody(const char* newName, void*& newBody) {
    // Tested here as well as in SetBody, because the name would already have changed by the time
    // SetBody refused.
    if (lockCount > 0) return false;
    if (!newName) newName = "";
    size_t n = strlen(newName);
    if (n < kInlineName) {
        FreeText(heapName);
        memcpy(name, newName, n + 1);
    } else {
        char* copy = CopyText(newName);
        if (!copy) return false;
        FreeText(heapName);
        heapName = copy;
        name[0] = 0;
    }
    hash = HashBytes(newName, n, 0);
    return SetBody(newBody);
}

// Locks are counted, and each successful one needs its own Unlock. A macro without a body returns
// null and is not counted, so it must not be unlocked.
void* tHTTPMacro::Lock() {
    if (!body) return nullptr;
    lockCount++;
    return body;
}

bool tHTTPMacro::Unlock() {
    // Refusing at zero keeps the count from going negative.
    if (lockCount < 1) return false;
    lockCount--;
    return true;
}

void tHTTPMacro::Release() {
    // A lock still held is logged but does not stop the disposal; pointers obtained from Lock are
    // invalid afterwards.
    if (lockCount > 0) {
        ModuleLog(kLogHTTP, 0, "Sanity error, macro disposed while still locked");
        ZPTraceback();
        lockCount = 0;
    }
    name[0] = 0;
    FreeText(heapName);
    hash = 0;
    ZPDisposePtr(body);
    body = nullptr;
}

CHTTPMacroTable::CHTTPMacroTable() : CHashTable(8, HashRecord<tHTTPMacro>, CompareRecords<tHTTPMacro>, this) {}

CHTTPMacroTable::~CHTTPMacroTable() { CHTTPMacroTable::Clear(); }

void CHTTPMacroTable::Clear() {
    RemoveAll<tHTTPMacro>(*this, [](tHTTPMacro* m) {
        m->Release();
        delete m;
    });
    CHashTable::Clear();
}

tHTTPMacro* CHTTPMacroTable::FindMacro(const char* name) {
    if (!name) return nullptr;
    tHTTPMacro probe;
    void* none = nullptr;
    // The probe gets a copy of the name and a null body. For a long name the copy can fail, and
    // the macro is then reported as not found. The Release below frees that copy.
    if (!probe.SetNameBody(name, none)) return nullptr;
    tHTTPMacro* found = LookupRecord(*this, &probe);
    probe.Release();
    return found;
}

bool CHTTPMacroTable::DefineMacro(const char* name, void*& body) {
    if (!name) return false;
    // Redefining an existing macro fails while it is locked, and the body then stays with the
    // caller.
    if (tHTTPMacro* m = FindMacro(name)) return m->SetBody(body);
    auto* m = new (std::nothrow) tHTTPMacro;
    if (!m) return false;
    // Works on a second pointer, so the caller's own is cleared only once the record is in the
    // table. If the insertion fails after SetNameBody took the block, the record has to let go of
    // it before Release, or the caller would be left with a disposed block.
    void* held = body;
    if (!m->SetNameBody(name, held) || !InsertRecord(*this, m)) {
        // The caller keeps the block when the record could not be made.
        if (!held) m->body = nullptr;
        m->Release();
        delete m;
        return false;
    }
    body = nullptr;
    return true;
}

bool CHTTPMacroTable::IsMacroDefined(const char* name) { return FindMacro(name) != nullptr; }

// -1 means that no such macro is defined, while 0 means defined and not locked.
int32_t CHTTPMacroTable::GetMacroLockCount(const char* name) {
    tHTTPMacro* m = FindMacro(name);
    return m ? m->lockCount : -1;
}

// Null covers both an undefined macro and one without a body. The lock is released by name through
// UnlockMacro, which works because a locked macro can't be renamed.
void* CHTTPMacroTable::LockMacro(const char* name) {
    tHTTPMacro* m = FindMacro(name);
    return m ? m->Lock() : nullptr;
}

bool CHTTPMacroTable::UnlockMacro(const char* name) {
    tHTTPMacro* m = FindMacro(name);
    return m && m->Unlock();
}
