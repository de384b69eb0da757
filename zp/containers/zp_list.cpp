// Doubly linked lists with a cursor.
#include "zp/zp_list.h"

#include "zp/zp_mem.h"
#include "zp/zp_string.h"

#include <new>

CListBase::CListBase() : fCount(0), fCurrent(nullptr), fFirst(nullptr), fLast(nullptr) {}

CListBase::~CListBase() {
    CListNode* n = fFirst;
    while (n) {
        CListNode* next = n->next;
        delete n;
        n = next;
    }
    fFirst = fLast = fCurrent = nullptr;
    fCount = 0;
}

void CListBase::Unlink(CListNode* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        fFirst = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        fLast = node->prev;
    node->prev = node->next = nullptr;
    fCount--;
}

void CListBase::LinkBefore(CListNode* before, CListNode* node) {
    node->next = before;
    node->prev = before ? before->prev : fLast;
    if (node->prev)
        node->prev->next = node;
    else
        fFirst = node;
    if (before)
        before->prev = node;
    else
        fLast = node;
    fCount++;
}

bool CListBase::AddItem(void* item) {
    auto* n = new (std::nothrow) CListNode{nullptr, nullptr, item};
    if (!n) return false;
    LinkBefore(nullptr, n);
    return true;
}

bool CListBase::InsertItem(void* item) {
    auto* n = new (std::nothrow) CListNode{nullptr, nullptr, item};
    if (!n) return false;
    LinkBefore(fCurrent ? fCurrent : fFirst, n);
    fCurrent = n;
    return true;
}

bool CListBase::InsertItemAfter(void* item) {
    if (!fCurrent) return InsertItem(item);
    auto* n = new (std::nothrow) CListNode{nullptr, nullptr, item};
    if (!n) return false;
    LinkBefore(fCurrent->next, n);
    return true;
}

CListNode* CListBase::NextNode() {
    fCurrent = fCurrent ? fCurrent->next : fFirst;
    return fCurrent;
}

CListNode* CListBase::PrevNode() {
    fCurrent = fCurrent ? fCurrent->prev : fLast;
    return fCurrent;
}

void* CListBase::NextItem() {
    CListNode* n = NextNode();
    return n ? n->item : nullptr;
}

void* CListBase::PrevItem() {
    CListNode* n = PrevNode();
    return n ? n->item : nullptr;
}

CListNode* CListBase::RemoveCurrent() {
    CListNode* n = fCurrent;
    if (!n) return nullptr;
    CListNode* before = n->prev;
    Unlink(n);
    delete n;
    fCurrent = nullptr;
    return before;
}

void CListBase::DisposeAll() {
    fCurrent = nullptr;
    while (fFirst) {
        fCurrent = fFirst;
        void* item = fCurrent->item;
        RemoveCurrent();
        DisposeItem(item);
    }
    fCurrent = nullptr;
}

CListNode* CListBase::UnlinkCurrent() {
    CListNode* n = fCurrent ? fCurrent : fFirst;
    if (!n) return nullptr;
    fCurrent = n->prev;
    Unlink(n);
    return n;
}

void CListBase::LinkBeforeCurrent(CListNode* node) {
    if (!node) return;
    if (!fFirst) {
        node->prev = node->next = nullptr;
        fFirst = fLast = node;
        fCount++;
        fCurrent = nullptr;
        return;
    }
    if (!fCurrent) fCurrent = fFirst;
    LinkBefore(fCurrent, node);
}

void CListBase::MoveCurrentToFront() {
    if (fCount < 2 || !fCurrent || fCurrent == fFirst) return;
    CListNode* n = fCurrent;
    Unlink(n);
    LinkBefore(fFirst, n);
    fCurrent = n;
}

void CListBase::MoveCurrentToBack() {
    if (fCount < 2) return;
    if (!fCurrent) fCurrent = fFirst;
    if (fCurrent == fLast) return;
    CListNode* n = fCurrent;
    Unlink(n);
    LinkBefore(nullptr, n);
    fCurrent = n;
}

void CList::DisposeItem(void* item) { ZPDisposePtr(item); }

void* CQueue::Dequeue() {
    fCurrent = nullptr;
    void* item = NextItem();
    if (item) RemoveCurrent();
    return item;
}

bool CStack::Push(void* item) {
    fCurrent = nullptr;
    return InsertItem(item);
}

void* CStack::Top() {
    fCurrent = nullptr;
    return NextItem();
}

void* CStack::Pop() {
    fCurrent = nullptr;
    void* item = NextItem();
    if (item) RemoveCurrent();
    return item;
}

CStringQueue::~CStringQueue() {
    fCurrent = nullptr;
    while (!IsEmpty()) {
        char* s = (char*)Dequeue();
        if (!s) {
            // A null item (queued by hand) would stop Dequeue; drop its node.
            fCurrent = fFirst;
            RemoveCurrent();
            continue;
        }
        ZPSetString(&s, nullptr);
    }
}

bool CStringQueue::EnqueueString(const char* s) {
    if (!s) return false;
    char* copy = nullptr;
    if (!ZPSetString(&copy, s)) return false;
    if (!Enqueue(copy)) {
        ZPSetString(&copy, nullptr);
        return false;
    }
    return true;
}

CStringStack::~CStringStack() {
    fCurrent = nullptr;
    while (!IsEmpty()) {
        char* s = (char*)Pop();
        if (!s) {
            fCurrent = fFirst;
            RemoveCurrent();
            continue;
        }
        ZPSetString(&s, nullptr);
    }
}

bool CStringStack::PushString(const char* s) {
    if (!s) return false;
    char* copy = nullptr;
    if (!ZPSetString(&copy, s)) return false;
    if (!Push(copy)) {
        ZPSetString(&copy, nullptr);
        return false;
    }
    return true;
}
