// Doubly linked lists of item pointers with a built-in cursor, and the queues and stacks built
// on them. A null cursor stands before the first node. Lists take no locks: each belongs to one
// task or thread at a time.
#pragma once

#include "zp/zp_types.h"

#include <cstdint>

struct CListNode {
    CListNode* prev;
    CListNode* next;
    void* item;
};

class CListBase {
public:
    CListBase();
    // Frees every node, front to back; items are left alone (not virtual, as lists are never
    // deleted through a base pointer).
    ~CListBase();
    CListBase(const CListBase&) = delete;
    CListBase& operator=(const CListBase&) = delete;

    // Node allocations fail with false and leave list, count and cursor as they were.
    bool AddItem(void* item);          // appends; the cursor does not move
    bool InsertItem(void* item);       // before the cursor (front when null); new node is the cursor
    bool InsertItemAfter(void* item);  // after the cursor; as InsertItem when the cursor is null

    CListNode* NextNode();
    CListNode* PrevNode();
    void* NextItem();
    void* PrevItem();
    void* CurrentItem() const { return fCurrent ? fCurrent->item : nullptr; }
    CListNode* GetCurrent() const { return fCurrent; }
    void SetCurrent(CListNode* node) { fCurrent = node; }
    CListNode* GetFirst() const { return fFirst; }
    CListNode* GetLast() const { return fLast; }
    bool IsEmpty() const { return fFirst == nullptr; }
    int32_t Count() const { return fCount; }

    // Frees the cursor's node (not its item); the cursor becomes null; returns the node that
    // stood before the removed one.
    CListNode* RemoveCurrent();
    // DisposeItem on every item, front to back, then empty.
    void DisposeAll();
    // Takes the cursor's node (the first when the cursor is null) out without freeing it; the
    // cursor moves to the node before it.
    CListNode* UnlinkCurrent();
    void LinkBeforeCurrent(CListNode* node);
    void MoveCurrentToFront();
    void MoveCurrentToBack();

    virtual void DisposeItem(void* item) = 0;

protected:
    int32_t fCount;
    CListNode* fCurrent;
    CListNode* fFirst;
    CListNode* fLast;

private:
    void Unlink(CListNode* node);
    void LinkBefore(CListNode* before, CListNode* node);  // before null: at the end
};

// Items are pointer blocks (ZPNewPtr) freed with ZPDisposePtr by DisposeAll.
class CList : public CListBase {
public:
    void DisposeItem(void* item) override;
};

class CIntList : public CListBase {
public:
    bool AddInt(int32_t v) { return AddItem(ToItem(v)); }
    bool InsertInt(int32_t v) { return InsertItem(ToItem(v)); }
    bool InsertIntAfter(int32_t v) { return InsertItemAfter(ToItem(v)); }
    int32_t NextInt() { return FromItem(NextItem()); }
    int32_t PrevInt() { return FromItem(PrevItem()); }
    int32_t CurrentInt() const { return FromItem(CurrentItem()); }
    void DisposeItem(void*) override {}

private:
    static void* ToItem(int32_t v) { return (void*)(intptr_t)v; }
    static int32_t FromItem(void* p) { return (int32_t)(intptr_t)p; }
};

class CQueue : public CList {
public:
    bool Enqueue(void* item) { return AddItem(item); }
    // The first item, removed; null when empty (a null item stays in place: do not queue nulls).
    void* Dequeue();
};

class CStack : public CList {
public:
    bool Push(void* item);
    void* Top();
    void* Pop();
};

// Lists of NUL-terminated strings held in pointer blocks.
class CStringList : public CList {};

class CStringQueue : public CQueue {
public:
    ~CStringQueue();
    bool EnqueueString(const char* s);  // copies; false for null or when memory ran out
};

class CStringStack : public CStack {
public:
    ~CStringStack();
    bool PushString(const char* s);
};
