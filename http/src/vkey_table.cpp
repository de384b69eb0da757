/*
 * Issues, checks and removes 64-bit keys that join the host's hash in the high half (0 without a
 * host) to a random low half, so callers name a key by its low half and host.
 */
#include "http/vkey_table.h"

#include "zp/zp_random.h"
#include "zp/zp_texthash.h"

CVKeyTable::CVKeyTable() : CHashTable(sizeof(uint64_t), nullptr, nullptr, nullptr) { SetPlainKey(sizeof(uint64_t)); }

uint64_t CVKeyTable::NewKey(const char* host) {
    uint64_t high = uint64_t(host ? HashStr(host) : 0) << 32;
    for (int draw = 0; draw < 64; draw++) {
        uint32_t low = 0;
        if (!ZPRandomSecureBytes(&low, sizeof low)) return 0;
        // Check refuses a low half of 0, so none is issued; the top two values are drawn again
        // too.
        if (low == 0 || low > 4294967293u) continue;
        uint64_t key = high | low;
        if (Lookup(&key, sizeof key)) continue;
        if (!Insert(&key, sizeof key)) return 0;
        fIssued.push_back(key);
        // The oldest key leaves both the queue and the table.
        if (fIssued.size() > kMaxKeys) {
            uint64_t oldest = fIssued.front();
            fIssued.pop_front();
            CHashTable::Remove(&oldest, sizeof oldest);
        }
        return key;
    }
    return 0;
}

bool CVKeyTable::Check(uint32_t low, const char* host) {
    uint64_t key = uint64_t(host ? HashStr(host) : 0) << 32 | low;
    return low && Lookup(&key, sizeof key);
}

void CVKeyTable::Remove(uint32_t low, const char* host) {
    uint64_t key = uint64_t(host ? HashStr(host) : 0) << 32 | low;
    CHashTable::Remove(&key, sizeof key);
}
