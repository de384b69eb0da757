// Chunked memory manager: fixed-size blocks carved from chunks of a fixed number of blocks.
#include "zp/zp_mem.h"

#include "mem/mem_internal.h"

#include <atomic>
#include <cstring>

using namespace zpmem;

namespace {
// Carves equal blocks out of larger chunks and recycles them through a free list. MallocBlock
// takes the list's head and calls NewChunk when the list is empty; FreeBlock puts a block back at
// the head, and chunk memory is returned only by the destructor. Headers in front of chunks and
// blocks carry a signature and an owner that are checked before use. The first MallocBlock settles
// m_mode for the object's life, and in mode 1 blocks come straight from ZPMalloc.
constexpr uint32_t kChunkSig = 0xCC0DF00D;
constexpr uint32_t kBlockFree = 0xFFFEEB0C;
constexpr uint32_t kBlockInUse = 0xBB0BD01E;
// A manager reads this at its first MallocBlock only, so a change does not reach managers that
// have already allocated.
std::atomic<bool> g_chunksDisabled{false};
}  // namespace

struct CISMemoryChunk::ChunkHeader {
    uint32_t signature;
    const void* owner;
    ChunkHeader* next;
};

struct CISMemoryChunk::BlockHeader {
    uint32_t signature;
    const void* owner;
    BlockHeader* next;
};

void CISMemoryChunk::SetDisabled(bool disabled) { g_chunksDisabled.store(disabled); }
bool CISMemoryChunk::IsDisabled() { return g_chunksDisabled.load(); }

CISMemoryChunk::CISMemoryChunk(int blocksPerChunk, uint64_t blockSize)
    : m_id(this),
      m_blocksPerChunk(blocksPerChunk > 0 ? blocksPerChunk : 1),
      m_blockSize(blockSize),
      m_freeHead(nullptr),
      m_chunkHead(nullptr),
      m_mode(-1) {}

CISMemoryChunk::~CISMemoryChunk() {
    // In mode 1 no chunk was ever made; blocks still out belong to their callers and are not freed
    // here.
    if (m_mode == 1) return;
    ChunkHeader* c = m_chunkHead;
    while (c) {
        // The link lies inside the chunk, so it must be read before ZPDisposePtr.
        ChunkHeader* next = c->next;
        if (c->signature != kChunkSig) {
            MemConsole("~CISMemoryChunk(): Corrupt memory chunk detected ptr=%p sig=%08X\n", (void*)c,
                       c->signature);
        } else if (c->owner != m_id) {
            MemConsole("~CISMemoryChunk(): Cross linked memory chunk detected ptr=%p ID=%p ChunkID=%p\n", (void*)c,
                       m_id, c->owner);
        } else {
            ZPDisposePtr(c);
        }
        c = next;
    }
    m_chunkHead = nullptr;
    m_freeHead = nullptr;
}

void CISMemoryChunk::NewChunk() {
    if (m_freeHead) {
        MemConsole("NewChunk(): Program error, called with FreeListHead non-NULL %p\n", (void*)m_freeHead);
        return;
    }
    // Rounding keeps the next header on an 8-byte boundary: a 13-byte block takes 16 bytes, plus a
    // 24-byte header with 8-byte pointers, so 40 per slot.
    const uint64_t slot = sizeof(BlockHeader) + ((m_blockSize + 7) & ~uint64_t(7));
    const uint64_t bytes = sizeof(ChunkHeader) + slot * uint64_t(m_blocksPerChunk);
    auto* c = (ChunkHeader*)ZPNewPtr(bytes);
    if (!c) return;
    c->signature = kChunkSig;
    c->owner = m_id;
    c->next = m_chunkHead;
    m_chunkHead = c;
    auto* base = (uint8_t*)(c + 1);
    for (int i = 0; i < m_blocksPerChunk; ++i) {
        auto* b = (BlockHeader*)(base + slot * i);
        b->signature = kBlockFree;
        b->owner = m_id;
        b->next = (i + 1 < m_blocksPerChunk) ? (BlockHeader*)(base + slot * (i + 1)) : nullptr;
        // A block never handed out before reads "New".
        if (m_blockSize >= 4) memcpy(b + 1, "New", 4);
    }
    m_freeHead = (BlockHeader*)base;
}

void* CISMemoryChunk::MallocBlock() {
    if (m_mode < 0) m_mode = g_chunksDisabled.load() ? 1 : 0;
    if (m_mode == 1) return ZPMalloc(m_blockSize);
    if (!m_freeHead) NewChunk();
    if (!m_freeHead) return nullptr;
    BlockHeader* b = m_freeHead;
    if (b->signature != kBlockFree) {
        MemConsole("MallocBlock(): Corrupt memory block detected ptr=%p sig=%08X\n", (void*)b, b->signature);
        return nullptr;
    }
    if (b->owner != m_id) {
        MemConsole("MallocBlock(): Cross linked memory block detected ptr=%p ID=%p ChunkID=%p\n", (void*)b, m_id,
                   b->owner);
        return nullptr;
    }
    m_freeHead = b->next;
    b->signature = kBlockInUse;
    b->next = nullptr;
    return b + 1;
}

void CISMemoryChunk::FreeBlock(void* block) {
    if (!block) return;
    if (m_mode == 1) {
        ZPFree(block);
        return;
    }
    BlockHeader* b = (BlockHeader*)block - 1;
    // A block freed twice already reads kBlockFree and is ignored here; linking it again would
    // make the list loop or hand it out twice.
    if (b->signature != kBlockInUse) return;
    if (b->owner != m_id) {
        MemConsole("FreeBlock(): Cross linked memory block detected ptr=%p ID=%p ChunkID=%p\n", (void*)b, m_id,
                   b->owner);
        return;
    }
    b->signature = kBlockFree;
    b->next = m_freeHead;
    m_freeHead = b;
}
