// The per-connection stores of templates: template variables, array variables (one or two keys)
// and the macros of server-side includes. Each is a hash table of 8-byte pointers to records it
// owns; the records carry their own text hash and the table's callbacks look through the pointer.
//
// Names, keys and values are byte texts kept unchanged (UTF-8 in practice) and compared with their
// letter case. Nothing removes a single entry: a variable set to null reads as the empty text, an
// element set to null reads as absent. A text handed out by a Get stays valid until that entry is
// set again or its table is cleared. The tables belong to one connection's task and take no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_hash.h"

// One template variable: short names and values inline, longer ones on the heap.
struct tHTTPVar {
    static constexpr size_t kInlineName = 32;   // names of at most 31 characters stay inline
    static constexpr size_t kInlineValue = 80;  // values of at most 79 characters stay inline

    char name[kInlineName] = {};
    char value[kInlineValue] = {};
    char* heapName = nullptr;
    char* heapValue = nullptr;
    uint32_t hash = 0;  // HashBytes of the name from 0

    const char* Name() const { return heapName ? heapName : name; }
    const char* Value() const { return heapValue ? heapValue : value; }
    // False when memory ran out (nothing changed then).
    bool SetNameValue(const char* newName, const char* newValue);
    bool SetValue(const char* newValue);
    // Null or empty text succeeds without a change.
    bool AppendValue(const char* text);
    void Release();
};

class CHTTPVarTable : public CHashTable {
  public:
    CHTTPVarTable();
    ~CHTTPVarTable() override;

    void Clear() override;
    // One leading '$' of the name is skipped; a null value empties the variable. False for a null
    // name or when memory ran out.
    bool SetVar(const char* name, const char* value);
    // The value of the variable of exactly this name, or null.
    const char* GetVar(const char* name);
    tHTTPVar* FindVar(const char* name);
    // Takes a prepared record over (entry becomes null) or hands its value to the existing
    // variable of that name and frees it; false leaves the record with the caller.
    bool AdoptVar(tHTTPVar*& entry);
    // Calls f with every variable, in no particular order; f must not set or clear variables.
    template <class F>
    void ForEach(F f) {
        CHashTableIterator it;
        it.Attach(this);
        tHTTPVar* v = nullptr;
        while (it.NextFixed(&v, sizeof v)) f(static_cast<const tHTTPVar&>(*v));
        it.Detach();
    }
};

struct tHTTPArrayElement {
    uint32_t keyHash = 0;
    char* key = nullptr;
    char* value = nullptr;  // may be null
};

// One array variable: its elements by key.
class CHTTPArrayVarTableItem : public CHashTable {
  public:
    CHTTPArrayVarTableItem();
    ~CHTTPArrayVarTableItem() override;

    void Clear() override;
    bool Init(const char* arrayName, const char* key, const char* value);
    bool SetElement(const char* key, const char* value);
    const char* GetElement(const char* key);
    tHTTPArrayElement* FindElement(const char* key);
    const char* Name() const { return name ? name : ""; }

    uint32_t nameHash = 0;
    char* name = nullptr;
};

class CHTTPArrayVarTable : public CHashTable {
  public:
    // Two-level array names ("name:sub") are cut to this many characters.
    static constexpr size_t kMaxArrayName = 128;

    CHTTPArrayVarTable();
    ~CHTTPArrayVarTable() override;

    void Clear() override;
    // One leading '$' of the name is skipped, the key is used as given. False for a null name or
    // key, or when memory ran out.
    bool SetArrayVar(const char* name, const char* key, const char* value);
    // The array "name:sub" (sub null: the array name); both lose one leading '$'.
    bool SetArrayVar2(const char* name, const char* sub, const char* key, const char* value);
    // The element's value, or null when the array or the element is absent (or its value null).
    const char* GetArrayVar(const char* name, const char* key);
    const char* GetArrayVar2(const char* name, const char* sub, const char* key);
    CHTTPArrayVarTableItem* FindArray(const char* name);
};

// One macro: a name and the compiled template records of its body.
struct tHTTPMacro {
    static constexpr size_t kInlineName = 64;

    char name[kInlineName] = {};
    char* heapName = nullptr;
    uint32_t hash = 0;
    // A ZPNewPtr block: a 32-bit byte count, then that many bytes of template records; may be null.
    void* body = nullptr;
    int32_t lockCount = 0;

    const char* Name() const { return heapName ? heapName : name; }
    // Both refuse (false) while the body runs. The record takes the block over and nulls the
    // caller's pointer; a null block only frees the old body.
    bool SetNameBody(const char* newName, void*& newBody);
    bool SetBody(void*& newBody);
    // The body with one lock counted, or null (no lock) when there is none.
    void* Lock();
    bool Unlock();
    void Release();
};

class CHTTPMacroTable : public CHashTable {
  public:
    CHTTPMacroTable();
    ~CHTTPMacroTable() override;

    void Clear() override;
    // True when the macro now has this body (the table took the block and nulled the pointer);
    // false while the macro's body runs, for a null name, or when memory ran out.
    bool DefineMacro(const char* name, void*& body);
    bool IsMacroDefined(const char* name);
    // The lock count, or -1 for an unknown macro.
    int32_t GetMacroLockCount(const char* name);
    void* LockMacro(const char* name);
    bool UnlockMacro(const char* name);
    tHTTPMacro* FindMacro(const char* name);
};
