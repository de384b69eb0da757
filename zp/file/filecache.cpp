// The disk-file read cache: process-wide 64 KB blocks of file data, kept in one recency list
// with use counts and a soft limit, and indexed by file identity (device, inode) and block
// number, so every file object open on one file shares the same blocks and sees the bytes
// written through any of them. A task that wants a block another task is loading waits for
// that load; the waiters form a chain and wake one another.
//
// Everything here runs on the kernel thread; tasks switch only while a load runs on a worker.
#include "zp/zp_file.h"

#include "file/fs_internal.h"
#include "zp/zp_debug.h"
#include "zp/zp_format.h"
#include "zp/zp_settings.h"
#include "zp/zp_task.h"
#include "zp/zp_mem.h"
#include "zp/zp_volume.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr int64_t kBlock = kZPCacheBlockSize;
constexpr uint32_t kWakeValue = 0x10000;

struct FileKey {
    uint64_t dev, ino;
    bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct BlockKey {
    uint64_t dev, ino;
    int64_t number;
    bool operator==(const BlockKey& o) const { return dev == o.dev && ino == o.ino && number == o.number; }
};
struct KeyHash {
    size_t operator()(const FileKey& k) const { return size_t(k.dev * 0x9E3779B97F4A7C15ull ^ k.ino); }
    size_t operator()(const BlockKey& k) const {
        return size_t((k.dev * 0x9E3779B97F4A7C15ull ^ k.ino) * 31 + uint64_t(k.number));
    }
};

struct Block {
    FileKey owner;  // {0, 0} once orphaned
    bool indexed;
    Block* newer;
    Block* older;
    uint64_t useCount;
    int64_t offset;
    int32_t valid;
    uint8_t loading;
    uint8_t stale;
    uint64_t waiter;  // task id of the last waiter
    uint8_t data[kBlock];
};

struct FileState {
    int32_t readsActive = 0;
    int32_t writesActive = 0;
    bool writesOverlap = false;
    int64_t blocks = 0;       // blocks in the index
    int64_t mtimeNs = -1;     // the file as it was when last opened
    int64_t size = -1;
};

struct Cache {
    std::unordered_map<BlockKey, Block*, KeyHash> index;
    std::unordered_map<FileKey, FileState, KeyHash> files;
    Block* newest = nullptr;
    Block* oldest = nullptr;
    uint64_t inUse = 0;
    uint64_t useSum = 0;
    Block* freeList = nullptr;  // linked through older
    uint64_t freeCount = 0;
    uint64_t limit = kZPCacheBlockLimit;
    ZPFileCacheStats stats = {};
    int32_t ioLimit = -1;
    int32_t ioYield = -1;
};

Cache& C() {
    static Cache* c = new Cache;  // lives for the process
    return *c;
}

FileKey KeyOf(CDiskFile* f) { return FileKey{f->CacheDevice(), f->CacheInode()}; }

void NoteBlockGone(const FileKey& owner) {
    auto it = C().files.find(owner);
    if (it != C().files.end() && it->second.blocks > 0) it->second.blocks--;
}

// A file's state is kept while it has blocks or transfers; then it is forgotten.
void MaybeForget(const FileKey& key) {
    auto it = C().files.find(key);
    if (it != C().files.end() && !it->second.blocks && !it->second.readsActive && !it->second.writesActive)
        C().files.erase(it);
}

void Unlink(Block* b) {
    Cache& c = C();
    if (b->newer) b->newer->older = b->older;
    else if (c.newest == b) c.newest = b->older;
    if (b->older) b->older->newer = b->newer;
    else if (c.oldest == b) c.oldest = b->newer;
    b->newer = b->older = nullptr;
}

void Touch(Block* b) {
    Cache& c = C();
    if (c.newest == b) return;
    Unlink(b);
    b->useCount++;
    c.useSum++;
    b->older = c.newest;
    if (c.newest) c.newest->newer = b;
    c.newest = b;
    if (!c.oldest) c.oldest = b;
}

bool CanFree(Block* b) {
    if (b->loading) return false;
    if (!b->owner.dev && !b->owner.ino) return true;
    auto it = C().files.find(b->owner);
    return it == C().files.end() || it->second.readsActive == 0;
}

// Takes a block that is out of the index off the use list and keeps it for reuse.
void ToFreeList(Block* b) {
    Cache& c = C();
    Unlink(b);
    c.useSum -= std::min(c.useSum, b->useCount);
    c.inUse--;
    b->older = c.freeList;
    c.freeList = b;
    c.freeCount++;
}

void FreeCacheMeta(Block* b) {
    if (!b) return;
    Cache& c = C();
    if (b->indexed) {
        c.index.erase(BlockKey{b->owner.dev, b->owner.ino, b->offset / kBlock});
        b->indexed = false;
        NoteBlockGone(b->owner);
    }
    if (b->loading) {
        // The load finishes into the orphaned block, which a later eviction frees.
        b->stale = 1;
        b->owner = FileKey{0, 0};
        ZPPrintf("FreeCacheMeta removing cache item with outstanding read.  Called from:\n");
        return;
    }
    ToFreeList(b);
}

void EvictionStep() {
    Cache& c = C();
    if (c.inUse <= c.limit) return;
    uint64_t n = (c.inUse - c.limit) / 10;
    uint64_t todo = n < 10 ? n + 1 : 10;
    for (uint64_t i = 0; i < todo && c.inUse > c.limit && c.oldest; i++) {
        Block* b = c.oldest;
        uint64_t avg = c.inUse ? c.useSum / c.inUse : 0;
        if (b->useCount > 2 * avg) {
            uint64_t drop = std::min<uint64_t>(b->useCount, b->useCount / 8 + 2);
            b->useCount -= drop;
            c.useSum -= std::min(c.useSum, drop);
            Touch(b);
            continue;
        }
        if (!CanFree(b)) {
            Touch(b);
            b = c.oldest;
            if (!b || !CanFree(b)) return;
        }
        FreeCacheMeta(b);
    }
}

Block* TakeBlock(FileKey owner) {
    EvictionStep();
    Cache& c = C();
    Block* b = c.freeList;
    if (b) {
        c.freeList = b->older;
        c.freeCount--;
    } else {
        b = static_cast<Block*>(ZPMalloc(sizeof(Block)));
        if (!b) return nullptr;
    }
    memset(b, 0, offsetof(Block, data));
    c.inUse++;
    b->owner = owner;
    return b;
}

void WakeWaiter(Block* b) {
    uint64_t w = b->waiter;
    b->waiter = 0;
    if (w) ZPTaskWake(ZPTaskID(w), kWakeValue);
}

ZPErr PlainWhole(CDiskFile* f, void* buffer, int64_t* length, int64_t start) {
    int64_t n = *length;
    ZPErr err = f->PlainRead(buffer, &n, start);
    *length = n;
    if (!err && n < *length) err = kFSEOF;
    return err;
}

}  // namespace

void DropFileBlocks(CDiskFile* file) {
    FileKey k = KeyOf(file);
    if (!k.dev && !k.ino) return;
    Cache& c = C();
    // Collect first: freeing changes the index.
    std::vector<Block*> blocks;
    for (auto& e : c.index)
        if (e.first.dev == k.dev && e.first.ino == k.ino) blocks.push_back(e.second);
    for (Block* b : blocks) {
        if (b->loading) {
            b->stale = 1;
            c.index.erase(BlockKey{k.dev, k.ino, b->offset / kBlock});
            b->indexed = false;
            NoteBlockGone(k);
            b->owner = FileKey{0, 0};
        } else {
            FreeCacheMeta(b);
        }
    }
    MaybeForget(k);
}

// Blocks outlive the file objects that loaded them; an open finds out whether the file changed
// since (another program wrote it) and drops its blocks then.
void ZPCacheFileOpened(CDiskFile* file, int64_t mtimeNs, int64_t size) {
    FileKey k = KeyOf(file);
    auto it = C().files.find(k);
    if (it != C().files.end() && (it->second.mtimeNs != mtimeNs || it->second.size != size)) DropFileBlocks(file);
    FileState& fs = C().files[k];
    fs.mtimeNs = mtimeNs;
    fs.size = size;
}

void DropAllBlocks() {
    Cache& c = C();
    for (Block* b = c.oldest; b;) {
        Block* next = b->newer;
        if (CanFree(b)) FreeCacheMeta(b);
        else b->stale = 1;
        b = next;
    }
    while (c.freeList) {
        Block* b = c.freeList;
        c.freeList = b->older;
        ZPFree(b);
    }
    c.freeCount = 0;
}

void ZPSetFileCacheLimit(uint32_t blocks) { C().limit = blocks; }

ZPFileCacheStats ZPGetFileCacheStats() {
    ZPFileCacheStats s = C().stats;
    s.blocksInUse = C().inUse;
    s.blocksFree = C().freeCount;
    return s;
}

ZPErr ZPCachedReadAt(CDiskFile* f, void* buffer, int64_t* length, int64_t offset, int32_t mode) {
    Cache& c = C();
    if (!length) return kFSBadArgs;
    int64_t n = *length;
    *length = 0;
    if (n == 0) return 0;
    if (n < 0) return kFSBadArgs;
    if (!f->IsOpen()) return kFSNotOpen;
    int64_t start;
    if (mode == kSeekBOF || mode == kSeekAbs) {
        start = offset;
    } else if (mode == kSeekREL) {
        int64_t pos = f->Tell64();
        if (__builtin_add_overflow(pos, offset, &start)) return kFSEOF;
    } else {
        char path[256];
        if (f->GetPath(path, sizeof path)) strcpy(path, "(unknown)");
        ZPDebugPrintf("Invalid seek options (%d) reading file: %s\n", mode, path);
        return kFSBadArgs;
    }
    if (start < 0) {
        char path[256];
        if (f->GetPath(path, sizeof path)) strcpy(path, "(unknown)");
        ZPDebugPrintf("Invalid offset (%d) reading file: %s\n", int(start), path);
        return kFSBadArgs;
    }
    int64_t end;
    if (__builtin_add_overflow(start, n, &end) || end > INT64_MAX - (kBlock - 1)) {
        *length = n;
        return PlainWhole(f, buffer, length, start);
    }

    const FileKey key = KeyOf(f);
    FileState& fs = c.files[key];
    fs.readsActive++;
    f->NoteRead(+1);
    bool systemRead = false;
    ZPErr status = 0;
    bool plain = false;

    // Fill pass, repeated until a pass needs neither a wait nor a load.
    for (bool again = true; again && !plain;) {
        again = false;
        for (int64_t bn = start / kBlock; bn <= (end - 1) / kBlock; bn++) {
            auto it = c.index.find(BlockKey{key.dev, key.ino, bn});
            if (it != c.index.end()) {
                Block* b = it->second;
                if (b->loading) {
                    if (!ZPTaskCurrent()) {
                        plain = true;
                        break;
                    }
                    uint64_t previous = b->waiter;
                    b->waiter = ZPTaskCurrent().value;
                    c.stats.waits++;
                    ZPTaskWaitEvents(0xFFFFFFFFu);
                    if (previous) ZPTaskWake(ZPTaskID(previous), kWakeValue);
                    again = true;
                    break;
                }
                Touch(b);
                c.stats.hits++;
                continue;
            }
            Block* b = TakeBlock(key);
            if (!b) {
                plain = true;
                break;
            }
            b->offset = bn * kBlock;
            b->valid = int32_t(kBlock);
            Touch(b);
            c.index[BlockKey{key.dev, key.ino, bn}] = b;
            b->indexed = true;
            fs.blocks++;
            ZPErr lerr;
            do {
                b->stale = 0;
                b->loading = 1;
                int64_t got = kBlock;
                lerr = f->PlainRead(b->data, &got, b->offset);
                systemRead = true;
                c.stats.loads++;
                b->loading = 0;
                b->valid = lerr ? 0 : int32_t(got);
            } while (b->stale && !lerr && b->indexed);
            WakeWaiter(b);
            if (lerr || !b->indexed) {
                // A failed load, or the block was dropped while it loaded: read plainly.
                if (b->indexed) FreeCacheMeta(b);
                else if (!b->loading) {
                    // orphaned: give it back now that its load is over
                    ToFreeList(b);
                }
                plain = true;
                break;
            }
            again = true;  // a load let other tasks run: check every block again
            break;
        }
    }

    if (plain) {
        int64_t got = n;
        status = f->PlainRead(buffer, &got, start);
        if (!status && got < n) status = kFSEOF;
        *length = got;
    } else {
        // Copy pass.
        int64_t p = start;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        while (p < end) {
            auto it = c.index.find(BlockKey{key.dev, key.ino, p / kBlock});
            if (it == c.index.end()) {
                ZPPrintf("Error: CDiskFile::ReadAt() - Data not all in cache.\n");
                status = kFSBadArgs;
                end = p;
                break;
            }
            Block* b = it->second;
            int64_t inBlock = p - b->offset;
            int64_t avail = b->valid > inBlock ? b->valid - inBlock : 0;
            int64_t want = end - p;
            if (avail < want) {
                if (b->valid < kBlock) {
                    end = p + avail;  // end of the file
                    status = kFSEOF;
                }
                want = avail;
            }
            memcpy(out + (p - start), b->data + inBlock, size_t(want));
            p += want;
            if (want == 0 && status != kFSEOF) {
                status = kFSEOF;
                end = p;
            }
        }
        *length = end - start;
    }

    fs.readsActive--;
    f->NoteRead(-1);
    MaybeForget(key);
    if (c.ioLimit < 0) c.ioLimit = ZPReadSettingInt("MGSetup", "CachedIOLimit", 128);
    if (c.ioYield < 0) c.ioYield = ZPReadSettingInt("MGSetup", "IOYield", 0);
    if (ZPTaskCurrent()) ZPTaskLimitIO(c.ioLimit);
    EvictionStep();
    if (c.ioYield && !systemRead && ZPTaskCurrent()) ZPTaskYield();
    return status;
}

ZPErr ZPCachedWriteAt(CDiskFile* f, const void* buffer, int64_t length, int64_t offset, int32_t mode) {
    Cache& c = C();
    const FileKey key = KeyOf(f);
    bool tracked = key.dev || key.ino;
    FileState* fs = tracked ? &c.files[key] : nullptr;
    if (fs) {
        if (fs->writesActive) fs->writesOverlap = true;
        fs->writesActive++;
    }
    EvictionStep();
    ZPErr status = f->PlainWrite(buffer, length, offset, mode);
    if (fs) {
        int64_t endOff;
        if (status || length < 0 || offset < 0 || mode != kSeekBOF || __builtin_add_overflow(offset, length, &endOff)) {
            // A failed write (its bytes may be partly on disk), or one whose place the cache
            // cannot follow: the file's blocks are dropped rather than patched.
            DropFileBlocks(f);
        } else {
            for (int64_t bn = offset / kBlock; bn <= endOff / kBlock; bn++) {
                auto it = c.index.find(BlockKey{key.dev, key.ino, bn});
                if (it == c.index.end()) continue;
                Block* b = it->second;
                if (b->loading) {
                    b->stale = 1;
                    continue;
                }
                if (fs->writesOverlap) {
                    FreeCacheMeta(b);
                    continue;
                }
                int64_t from = std::max(offset, b->offset), to = std::min(endOff, b->offset + kBlock);
                if (from >= to) continue;
                int64_t at = from - b->offset;
                if (at <= b->valid) {
                    memcpy(b->data + at, static_cast<const uint8_t*>(buffer) + (from - offset), size_t(to - from));
                    if (to - b->offset > b->valid) b->valid = int32_t(to - b->offset);
                } else {
                    FreeCacheMeta(b);
                }
            }
        }
        if (--fs->writesActive == 0) fs->writesOverlap = false;
        MaybeForget(key);
    }
    return status;
}
