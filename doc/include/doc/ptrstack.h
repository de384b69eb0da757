// A stack of pointers to heap records with a capacity fixed at set-up. Pushes beyond the capacity
// are refused but counted, and the pops that match them give nothing back, so that pushes and
// pops stay paired however deep the nesting goes.
#pragma once

#include <cstdint>

class tPtrStack {
public:
    // Frees a record the stack still holds at Dispose (runs its destructor and frees it).
    using Deleter = void (*)(void*);

    tPtrStack() = default;
    ~tPtrStack() { Dispose(); }
    tPtrStack(const tPtrStack&) = delete;
    tPtrStack& operator=(const tPtrStack&) = delete;

    // Sets up an empty stack of capacity slots; false when the slot array cannot be had (the
    // stack then refuses every push). A capacity of 0 or less leaves no slot.
    bool Init(int32_t capacity, Deleter deleter);
    // True when stored (the stack owns the record); false when full (the caller keeps it).
    bool Push(void* record);
    // The top record, handed to the caller; null while refused pushes are pending (one of them is
    // matched) or when empty.
    void* Pop();
    // The top record, kept by the stack; null while refused pushes are pending or when empty.
    void* Peek() const;
    // Frees every record held and the slot array.
    void Dispose();

    int32_t TopIndex() const { return topIndex_; }
    int32_t Capacity() const { return capacity_; }
    int32_t DroppedPushes() const { return droppedPushes_; }
    bool Usable() const { return slots_ != nullptr || capacity_ <= 0; }

private:
    void** slots_ = nullptr;
    int32_t topIndex_ = -1;
    int32_t capacity_ = 0;
    int32_t droppedPushes_ = 0;
    Deleter deleter_ = nullptr;
};

// The deleter of records of type T made with new.
template <typename T>
void PtrStackDelete(void* p) {
    delete static_cast<T*>(p);
}
