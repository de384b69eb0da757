#include "mime/message_sizes.h"

#include <cstdio>
#include <new>

#include "data/ml_item.h"

MessageSizeKey MessageSizeKey::Of(uint32_t writer, std::string_view user, const MLItem* row) {
    MessageSizeKey k;
    k.writer = writer;
    k.user.assign(user.data(), user.size());
    if (!row) return k;
    k.messageHigh = MLItem::GetMessageIDHigh(row);
    k.messageLow = MLItem::GetMessageID(row);
    k.itemID = MLItem::GetItemID(row);
    k.stamp = uint32_t(row->typeBlock[2]) << 24 | uint32_t(row->typeBlock[3]) << 16 | uint32_t(row->typeBlock[4]) << 8 |
              row->typeBlock[5];
    k.storedSize = row->size;
    return k;
}

std::string MessageSizeKey::Text() const {
    char head[96];
    snprintf(head, sizeof head, "%08x|%u|%u|%u|%u|%llu|", writer, messageHigh, messageLow, itemID, stamp,
             (unsigned long long)storedSize);
    // The user name last: whatever it holds cannot run into the numbers.
    return head + user;
}

bool CMessageSizeCache::Find(const MessageSizeKey& key, uint64_t* octets) {
    std::string text = key.Text();
    std::lock_guard<std::mutex> g(fLock);
    auto it = fEntries.find(text);
    if (it == fEntries.end()) return false;
    fOrder.splice(fOrder.begin(), fOrder, it->second.place);
    if (octets) *octets = it->second.octets;
    return true;
}

void CMessageSizeCache::Put(const MessageSizeKey& key, uint64_t octets) {
    try {
        std::string text = key.Text();
        std::lock_guard<std::mutex> g(fLock);
        auto it = fEntries.find(text);
        if (it != fEntries.end()) {
            it->second.octets = octets;
            fOrder.splice(fOrder.begin(), fOrder, it->second.place);
            return;
        }
        while (fEntries.size() >= fCapacity && !fOrder.empty()) {
            fEntries.erase(fOrder.back());
            fOrder.pop_back();
        }
        fOrder.push_front(text);
        try {
            fEntries.emplace(std::move(text), Entry{octets, fOrder.begin()});
        } catch (const std::bad_alloc&) {
            fOrder.pop_front();
        }
    } catch (const std::bad_alloc&) {
        // Not kept: the size is measured again next time.
    }
}

void CMessageSizeCache::Forget(const MessageSizeKey& key) {
    std::string text = key.Text();
    std::lock_guard<std::mutex> g(fLock);
    auto it = fEntries.find(text);
    if (it == fEntries.end()) return;
    fOrder.erase(it->second.place);
    fEntries.erase(it);
}

void CMessageSizeCache::Clear() {
    std::lock_guard<std::mutex> g(fLock);
    fEntries.clear();
    fOrder.clear();
}

size_t CMessageSizeCache::Count() const {
    std::lock_guard<std::mutex> g(fLock);
    return fEntries.size();
}

CMessageSizeCache& CMessageSizeCache::Shared() {
    static CMessageSizeCache cache;
    return cache;
}
