// The growable output of the image writers.
#include "image/imagewrite.h"

#include <cstring>

namespace {

constexpr uint64_t kFirstSize = 1024;

}  // namespace

CImageWrite::CImageWrite(int32_t* outStatus) {
    int32_t status = -1;
    hData = ZPNewHandle(uint32_t(kFirstSize));
    if (hData) {
        iSize = ZPGetHandleSize64(hData);
        pData = static_cast<uint8_t*>(ZPLockHandle(hData));
        if (pData)
            status = 0;
        else
            ZPDisposeHandle(hData);
    }
    if (outStatus) *outStatus = status;
}

CImageWrite::~CImageWrite() {
    if (hData) {
        ZPUnlockHandle(hData);
        ZPDisposeHandle(hData);
    }
}

bool CImageWrite::Write(const void* bytes, uint64_t count) {
    if (!hData || !pData) return false;
    if (count == 0) return true;
    if (!bytes || count > UINT64_MAX - iWritten || iWritten + count > iLimit) return false;
    uint64_t needed = iWritten + count;
    if (needed > iSize) {
        // Doubling keeps the number of resizes logarithmic in the output's size, so a large image
        // written in 4 KB blocks is not copied over and over.
        uint64_t grown = iSize > UINT64_MAX / 2 ? UINT64_MAX : iSize * 2;
        if (grown < needed) grown = needed;
        ZPUnlockHandle(hData);
        if (ZPSetHandleSize64(hData, grown) != 0 && ZPSetHandleSize64(hData, needed) != 0) {
            // The handle keeps its old size and content.
            pData = static_cast<uint8_t*>(ZPLockHandle(hData));
            return false;
        }
        iSize = ZPGetHandleSize64(hData);
        pData = static_cast<uint8_t*>(ZPLockHandle(hData));
        if (!pData || iSize < needed) return false;
    }
    std::memcpy(pData + iWritten, bytes, count);
    iWritten = needed;
    return true;
}

ZPHandle CImageWrite::TakeHandle() {
    if (!hData) return 0;
    ZPUnlockHandle(hData);
    ZPSetHandleSize64(hData, iWritten);
    ZPHandle h = hData;
    hData = 0;
    pData = nullptr;
    iSize = iWritten = 0;
    return h;
}
