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

void CMessageTextCache::Drop(std::unordered_map<std::string, Entry>::iterator it) {
    fBytes -= it->second.text->size() + kEntryOverhead;
    fOrder.erase(it->second.place);
    fEntries.erase(it);
}

CMessageTextCache::Text CMessageTextCache::Find(const MessageSizeKey& key) {
    try {
        std::string text = key.Text();
        std::lock_guard<std::mutex> g(fLock);
        auto it = fEntries.find(text);
        if (it == fEntries.end()) return nullptr;
        fOrder.splice(fOrder.begin(), fOrder, it->second.place);
        return it->second.text;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CMessageTextCache::Put(const MessageSizeKey& key, Text text) {
    try {
        std::string name = key.Text();
        std::lock_guard<std::mutex> g(fLock);
        if (auto it = fEntries.find(name); it != fEntries.end()) Drop(it);
        if (!text || text->size() > fLargest || text->size() + kEntryOverhead > fCapacity) return;
        const size_t cost = text->size() + kEntryOverhead;
        while (fBytes + cost > fCapacity && !fOrder.empty()) Drop(fEntries.find(fOrder.back()));
        fOrder.push_front(name);
        try {
            fEntries.emplace(std::move(name), Entry{std::move(text), fOrder.begin()});
            fBytes += cost;
        } catch (const std::bad_alloc&) {
            fOrder.pop_front();
        }
    } catch (const std::bad_alloc&) {
        // Not kept: the message is written again next time.
    }
}

void CMessageTextCache::Forget(const MessageSizeKey& key) {
    std::string name = key.Text();
    std::lock_guard<std::mutex> g(fLock);
    if (auto it = fEntries.find(name); it != fEntries.end()) Drop(it);
}

void CMessageTextCache::Clear() {
    std::lock_guard<std::mutex> g(fLock);
    fEntries.clear();
    fOrder.clear();
    fBytes = 0;
}

size_t CMessageTextCache::Count() const {
    std::lock_guard<std::mutex> g(fLock);
    return fEntries.size();
}

size_t CMessageTextCache::Bytes() const {
    std::lock_guard<std::mutex> g(fLock);
    return fBytes;
}

CMessageTextCache& CMessageTextCache::Shared() {
    static CMessageTextCache cache;
    return cache;
}
