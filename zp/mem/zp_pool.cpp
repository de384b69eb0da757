// Scratch buffer pool: 8000-byte work buffers borrowed by token from any thread.
#include "zp/zp_mem.h"

#include "zp/zp_thread.h"

#include <cstring>

namespace {

constexpr uint32_t kPoolTag = 0x6C6F6F50;  // 'Pool'
constexpr uint32_t kPoolStep = 256;

struct PoolEntry {
    uint32_t inUse;
    char* buffer;
};

struct PoolBlock {
    uint32_t tag;
    uint32_t bufferSize;
    uint32_t entries;
    uint32_t free;
    PoolEntry entry[1];
};

PoolBlock* g_pool = nullptr;

// Zero-filled static storage, ready on first use (the first borrower may come before main).
ZPLock g_poolLock;

struct PoolLockGuard {
    PoolLockGuard() { ZPLockEnter(&g_poolLock); }
    ~PoolLockGuard() { ZPLockLeave(&g_poolLock); }
};

size_t BlockBytes(uint32_t entries) { return offsetof(PoolBlock, entry) + sizeof(PoolEntry) * entries; }

void CreatePool() {
    PoolLockGuard lock;
    if (g_pool) return;
    auto* p = (PoolBlock*)ZPMalloc(BlockBytes(kPoolStep));
    if (!p) return;
    memset(p, 0, BlockBytes(kPoolStep));
    p->tag = kPoolTag;
    p->bufferSize = kZPPoolBufferSize;
    p->entries = kPoolStep;
    p->free = kPoolStep;
    g_pool = p;
}

// Made at program start so that the first borrower does not pay for it.
struct PoolInit {
    PoolInit() { CreatePool(); }
} g_poolInit;

}  // namespace

char* ZPGetPoolBuffer(int* token) {
    if (token) *token = -1;
    if (!g_pool) CreatePool();
    PoolLockGuard lock;
    if (!g_pool || g_pool->tag != kPoolTag) return nullptr;
    uint32_t index = 0;
    if (g_pool->free > 0) {
        while (index < g_pool->entries && g_pool->entry[index].inUse) ++index;
        if (index == g_pool->entries) return nullptr;  // count out of step with the flags
    } else {
        uint32_t old = g_pool->entries;
        auto* p = (PoolBlock*)ZPRealloc(g_pool, BlockBytes(old + kPoolStep));
        if (!p) return nullptr;
        memset(&p->entry[old], 0, sizeof(PoolEntry) * kPoolStep);
        p->entries = old + kPoolStep;
        p->free += kPoolStep;
        g_pool = p;
        index = old;
    }
    PoolEntry& e = g_pool->entry[index];
    if (!e.buffer) {
        e.buffer = (char*)ZPMalloc(g_pool->bufferSize);
        if (!e.buffer) return nullptr;
    }
    e.inUse = 1;
    g_pool->free--;
    if (token) *token = int(index);
    return e.buffer;
}

void ZPReleasePoolBuffer(int* token) {
    PoolLockGuard lock;
    if (!g_pool || g_pool->tag != kPoolTag || !token) return;
    if (*token < 0 || uint32_t(*token) >= g_pool->entries) return;
    PoolEntry& e = g_pool->entry[*token];
    if (!e.inUse) return;
    e.inUse = 0;
    g_pool->free++;
}
