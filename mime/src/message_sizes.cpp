#include "mime/message_sizes.h"

#include <cstdint>
#include <cstdio>
#include <new>

#include "data/ml_item.h"
#include "mime/encoder_options.h"
#include "mime/inet_msg.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_version.h"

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

namespace {

// The writer's own version: a change to how the readers write messages makes every note stale.
constexpr uint32_t kNoteVersion = 2;

struct Digest {
    uint32_t h = 2166136261u;  // FNV-1a
    void Bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    }
    void Number(uint64_t v) { Bytes(&v, sizeof v); }
    void Text(std::string_view t) {
        Number(t.size());
        Bytes(t.data(), t.size());
    }
};

}  // namespace

uint32_t MessageOctetsCheck(const MessageSizeKey& key, uint32_t settings) {
    Digest d;
    for (uint64_t v : {uint64_t(kNoteVersion), uint64_t(key.writer), uint64_t(key.messageHigh),
                       uint64_t(key.messageLow), uint64_t(key.itemID), uint64_t(key.stamp), key.storedSize,
                       uint64_t(settings)})
        d.Number(v);
    // Not the user: the text is written from the message and the settings alone, so one note
    // serves every reader of a shared mailbox.
    return d.h;
}

std::string MessageOctetsNote(uint64_t octets, uint32_t check) {
    char text[40];
    snprintf(text, sizeof text, "%llu %08x", (unsigned long long)octets, check);
    return text;
}

bool ReadMessageOctetsNote(const MLItem* row, uint32_t check, uint64_t* octets) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = row ? MLItem::FindField(row, kMessageOctetsNoteField, &kind, &n) : nullptr;
    if (!v || n == 0) return false;
    // A counted text or the bare text (a note is never long enough for its first digit to read
    // as its count).
    std::string_view text(reinterpret_cast<const char*>(v), n);
    if (uint8_t(text[0]) == n - 1) text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    const size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string_view::npos || blank > 20 || text.size() != blank + 9) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < blank; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        const uint64_t digit = uint64_t(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    uint32_t stated = 0;
    for (size_t i = blank + 1; i < text.size(); i++) {
        const char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        stated = stated << 4 | uint32_t(digit);
    }
    if (stated != check) return false;
    if (octets) *octets = value;
    return true;
}

uint32_t MessageTextSettings(uint16_t charset) {
    Digest d;
    d.Number(charset);
    // The program's version (in X-Mailer) and the server's time zone (X-MG-SERVER-TZ, dates).
    d.Text(ZR_VERSION_TEXT);
    d.Number(GetInetMsgServerZone());
    char text[1100];  // the trailer holds up to 1023 bytes
    // The mail domain, the host name, the site's name and the administrator's name of the main
    // form, the blanks the alias form puts in names (82/1101) and its mail alias mode (82/1106):
    // what addresses and headers are written with; the mail form's trailer.
    static constexpr struct {
        int16_t form, field;
    } kTexts[] = {{kCfgFormMain, kCfgMailDomain}, {kCfgFormMain, kCfgHostName}, {kCfgFormMain, kCfgSiteName},
                  {kCfgFormMain, 1000},           {82, 1101},                  {kCfgFormMail, kCfgMsgTrailer}};
    for (const auto& t : kTexts) {
        text[0] = 0;
        if (!GetCfgString(nullptr, text, sizeof text, t.form, t.field, 0)) text[0] = 0;
        d.Text(text);
    }
    static constexpr struct {
        int16_t form, field;
    } kShorts[] = {{kCfgFormMail, kEncOptMIME},        {kCfgFormMail, kEncOptTextFormat}, {kCfgFormMail, kEncOptTextQP},
                   {kCfgFormMail, kEncOptMacEncoding}, {kCfgFormMail, kEncOptPCEncoding}, {kCfgFormMail, kEncOptDetectURLs},
                   {82, 1106}};
    for (const auto& t : kShorts) {
        int16_t v = -1;
        if (!GetCfgShort(nullptr, &v, t.form, t.field, 0)) v = -1;
        d.Number(uint64_t(uint16_t(v)));
    }
    return d.h;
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
