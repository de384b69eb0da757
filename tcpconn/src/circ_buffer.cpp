// The ring buffer of the MGP proxy: bytes are handed out for a send first and confirmed as
// consumed when that send has completed, so a send in flight never has its bytes overwritten.
// Positions run from 0 to size, size standing for 0; an empty buffer is always in the initial
// state, so a reader that drained it is offered the whole storage again in one piece.
#include <new>

#include "tcpconn/mgp_proxy.h"
#include "zp/zp_console.h"

namespace {
inline size_t Wrap(size_t pos, size_t size) { return pos >= size ? pos - size : pos; }
}  // namespace

CCircBuffer::CCircBuffer(size_t size) {
    if (size) SetSize(size);
    Reset();
}

CCircBuffer::~CCircBuffer() { Free(); }

bool CCircBuffer::SetSize(size_t size) {
    if (!data_ && size) {
        data_ = new (std::nothrow) uint8_t[size];
        if (data_) {
            size_ = size;
            Reset();
        }
    }
    return data_ != nullptr;
}

void CCircBuffer::Free() {
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    Reset();
}

void CCircBuffer::Reset() {
    nextRead_ = curRead_ = size_;
    nextWrite_ = 0;
    full_ = 0;
}

uint8_t* CCircBuffer::GetWritePtr(size_t* length) {
    if (!data_ || full_) {
        *length = 0;
        return nullptr;
    }
    size_t cr = Wrap(curRead_, size_);
    size_t n = cr > nextWrite_ ? cr - nextWrite_ : size_ - nextWrite_;
    *length = n;
    return data_ + nextWrite_;
}

bool CCircBuffer::CommitWrite(size_t count) {
    if (!data_ || full_) return false;
    size_t cr = Wrap(curRead_, size_);
    if (cr <= nextWrite_) {
        size_t room = size_ - nextWrite_;
        if (count < room)
            nextWrite_ += count;
        else if (count == room)
            nextWrite_ = 0;
        else
            return false;
    } else {
        if (count > cr - nextWrite_) return false;
        nextWrite_ += count;
    }
    if (count && nextWrite_ == cr) full_ = 1;
    return true;
}

uint8_t* CCircBuffer::GetReadPtr(size_t* length) {
    size_t want = *length;
    *length = 0;
    if (!data_ || full_ == 2 || want == 0 || DataAvail() == 0) return nullptr;
    curRead_ = Wrap(curRead_, size_);
    nextRead_ = Wrap(nextRead_, size_);
    size_t end = full_ == 1 ? curRead_ : nextWrite_;  // where the bytes not yet handed out stop
    size_t stop = end > nextRead_ ? end : size_;
    size_t n = stop - nextRead_;
    if (n > want) n = want;
    uint8_t* p = data_ + nextRead_;
    nextRead_ = Wrap(nextRead_ + n, size_);
    if (full_ == 1 && nextRead_ == curRead_) full_ = 2;
    *length = n;
    return p;
}

bool CCircBuffer::CommitRead(size_t count) {
    if (count == 0) return true;
    if (!data_) return false;
    size_t cr = Wrap(curRead_, size_);
    size_t nr = Wrap(nextRead_, size_);
    if (!full_ && nextWrite_ == cr) return false;  // nothing held
    size_t handed = full_ == 2 ? size_ : (nr >= cr ? nr - cr : nr + size_ - cr);
    if (count > handed) return false;
    curRead_ = Wrap(cr + count, size_);
    full_ = 0;
    if (curRead_ == nextWrite_) Reset();  // everything written has been consumed
    return true;
}

size_t CCircBuffer::DataAvail() const {
    if (!data_ || full_ == 2) return 0;
    size_t cr = Wrap(curRead_, size_);
    size_t nr = Wrap(nextRead_, size_);
    if (full_ == 1) return nr == cr ? size_ - 0 : (cr > nr ? cr - nr : cr + size_ - nr);
    return nextWrite_ >= nr ? nextWrite_ - nr : nextWrite_ + size_ - nr;
}

size_t CCircBuffer::FreeSpace() const {
    if (!data_ || full_) return 0;
    size_t cr = Wrap(curRead_, size_);
    if (cr == nextWrite_) return size_;
    return cr > nextWrite_ ? cr - nextWrite_ : cr + size_ - nextWrite_;
}

void CCircBuffer::Dump() const {
    ZPConsolePrintf("CCircBuffer: size=%zu, curRead=%zu, nextRead=%zu, nextWrite=%zu, full=%d\n", size_, curRead_,
                    nextRead_, nextWrite_, full_);
}

void CCircBuffer::UnhandRead(size_t n) {
    if (!data_ || n == 0) return;
    size_t nr = Wrap(nextRead_, size_);
    nextRead_ = nr >= n ? nr - n : nr + size_ - n;
    if (full_ == 2) full_ = 1;
}
