// Whole-file reads: a small file into a new pointer block, or a file into an existing handle.
#include "zp/zp_file.h"

#include "zp/zp_mem.h"

#include <cstring>

// Reads a file from its start into memory in one go. Two routines return a new block through
// outBlock: the one that locates a file by name builds a temporary file object and hands it to the
// other. The third fills a handle the caller already owns. On entry outBlock must point to null or
// to a disposable block, because the old block is freed before the file is opened.
ZPErr ZPReadWholeFile(CFile* file, char** outBlock, int32_t limit, bool terminate) {
    if (!outBlock) return kFSBadArgs;
    if (*outBlock) {
        ZPDisposePtr(*outBlock);
        *outBlock = nullptr;
    }
    if (!file) return kFSBadArgs;
    ZPErr err = file->Open(fsRead, 0);
    if (err) return err;
    int64_t size = file->GetSize();
    if (size < 0) size = 0;
    // With a limit of 10000, a file of 10000 bytes is read whole and one of 10001 gives its first
    // 9999; a limit of 0 or less reads everything.
    if (limit > 0 && size > limit) size = limit - 1;
    char* block = static_cast<char*>(ZPNewPtr(uint64_t(size) + (terminate ? 1 : 0)));
    if (!block) {
        file->Close();
        return kFSNoMemory;
    }
    int64_t n = size;
    if (size) err = file->ReadAt(block, &n, 0, kSeekAbs);
    // n now holds the count really read, so meeting the end early is a success and the NUL goes
    // right after those bytes.
    if (err == kFSEOF) err = 0;
    if (terminate) block[n] = 0;
    file->Close();
    if (err) {
        ZPDisposePtr(block);
        return err;
    }
    *outBlock = block;
    return 0;
}

ZPErr ZPReadSmallFile(char** outBlock, const unsigned char* name, const unsigned char* subfolder, CFile* base,
                      bool terminate) {
    if (!outBlock) return kFSBadArgs;
    if (*outBlock) {
        ZPDisposePtr(*outBlock);
        *outBlock = nullptr;
    }
    CFile* file = NewFileObject();
    if (!file) return kFSNoMemory;
    ZPErr err;
    if (base) {
        err = file->TakeIdentity(base);
        if (!err && subfolder && subfolder[0]) err = file->EnterSubfolderP(subfolder, false);
        if (!err) err = file->SetNameP(name, false);
    } else {
        err = file->LocateP(subfolder, name);
    }
    if (!err) err = ZPReadWholeFile(file, outBlock, 10000, terminate);
    file->Release();
    return err;
}

ZPErr ZPReadFileIntoHandle(CFile* file, ZPHandle h, int32_t limit, bool terminate, bool resourceFork) {
    if (!file || !h) return kFSBadArgs;
    int32_t oldFork = file->GetFork();
    if (resourceFork) file->SetFork(1);
    ZPErr err = file->Open(fsRead, 0);
    if (!err) {
        int64_t size = file->GetSize();
        if (size < 0) size = 0;
        if (limit > 0 && size > limit) size = limit - 1;
        uint64_t want = uint64_t(size) + (terminate ? 1 : 0);
        if (ZPSetHandleSize64(h, want) || ZPGetHandleSize64(h) != want) {
            err = kFSNoMemory;
        } else {
            char* p = static_cast<char*>(ZPLockHandle(h));
            int64_t n = size;
            if (size) err = file->ReadAt(p, &n, 0, kSeekAbs);
            if (err == kFSEOF) err = 0;
            // With terminate, a file holding "ab" gives a 3-byte handle; one that already ends in
            // a NUL gets no second one and the spare byte is cut off.
            bool nulEnded = n > 0 && p[n - 1] == 0;
            ZPUnlockHandle(h);
            if (terminate && !nulEnded) {
                // The extra byte holds the NUL (also for an empty file).
                p = static_cast<char*>(ZPLockHandle(h));
                p[n] = 0;
                ZPUnlockHandle(h);
                ZPSetHandleSize64(h, uint64_t(n) + 1);
            } else {
                ZPSetHandleSize64(h, uint64_t(n));
            }
        }
        file->Close();
    }
    // Done after a failure too, so the caller's object keeps the fork it came with.
    if (resourceFork) file->SetFork(oldFork);
    return err;
}
