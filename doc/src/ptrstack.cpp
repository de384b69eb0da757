#include "doc/ptrstack.h"

#include <cstddef>
#include <new>

bool tPtrStack::Init(int32_t capacity, Deleter deleter) {
    Dispose();
    topIndex_ = -1;
    droppedPushes_ = 0;
    capacity_ = capacity;
    deleter_ = deleter;
    slots_ = nullptr;
    if (capacity <= 0) return true;
    slots_ = new (std::nothrow) void*[size_t(capacity)];
    if (!slots_) {
        // No slots: the stack behaves as one of no capacity, so no push writes through null.
        capacity_ = 0;
        return false;
    }
    return true;
}

bool tPtrStack::Push(void* record) {
    if (slots_ && topIndex_ < capacity_ - 1) {
        slots_[++topIndex_] = record;
        return true;
    }
    ++droppedPushes_;
    return false;
}

void* tPtrStack::Pop() {
    if (droppedPushes_ > 0) {
        --droppedPushes_;
        return nullptr;
    }
    if (topIndex_ >= 0) return slots_[topIndex_--];
    return nullptr;
}

void* tPtrStack::Peek() const {
    if (droppedPushes_ > 0 || topIndex_ < 0) return nullptr;
    return slots_[topIndex_];
}

void tPtrStack::Dispose() {
    droppedPushes_ = 0;
    while (topIndex_ >= 0) {
        void* r = slots_[topIndex_--];
        if (r && deleter_) deleter_(r);
    }
    delete[] slots_;
    slots_ = nullptr;
}
