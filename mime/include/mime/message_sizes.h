// Exact sizes of encoded messages, kept across sessions. A mail read protocol that must tell a
// message's size before sending it (POP3 STAT and LIST, IMAP4 RFC822.SIZE) would otherwise write
// the whole message once per session only to count its bytes. The key names the writer (the same
// message writes differently for each protocol), the user, the message and its change stamp, so a
// changed message is measured again. The cache is bounded: past its capacity the entry used least
// recently goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct MLItem;

struct MessageSizeKey {
    uint32_t writer = 0;  // four-character tag of the protocol's writer ('POP3', 'IMAP')
    std::string user;
    uint32_t messageHigh = 0, messageLow = 0, itemID = 0;
    uint32_t stamp = 0;       // the item's change stamp (bytes 2-5 of its type block)
    uint64_t storedSize = 0;  // the size the core server keeps for the item

    // The key of a listing row of a message.
    static MessageSizeKey Of(uint32_t writer, std::string_view user, const MLItem* row);
    std::string Text() const;
};

// The note a mail reader keeps with a message on the core server (a text field the core server
// lists on the message's row): the octets its text of the message comes to, and a check of what
// that text was written from (the writer, the message as its row was then, the settings that
// shape the text). A note whose check no longer matches is no size at all: the message, the
// writer or the settings changed since.
constexpr uint16_t kMessageOctetsNoteField = 8318;

// The check of a note: the key (writer, message, change date, stored size; not the user, whose
// session writes the same text as any other reader's) and the settings the writer's text depends
// on (MessageTextSettings).
uint32_t MessageOctetsCheck(const MessageSizeKey& key, uint32_t settings);
// The note's text, and the octets a row's note gives when its check is the one given (false:
// the row has no note, or one of another check or a malformed one).
std::string MessageOctetsNote(uint64_t octets, uint32_t check);
bool ReadMessageOctetsNote(const MLItem* row, uint32_t check, uint64_t* octets);
// A digest of the configuration the MIME writer reads (the mail domain and host name, the mail
// form's encoding options, the alias settings) and of the text's character set.
uint32_t MessageTextSettings(uint16_t charset);

class CMessageSizeCache {
public:
    static constexpr size_t kDefaultCapacity = 50000;

    explicit CMessageSizeCache(size_t capacity = kDefaultCapacity) : fCapacity(capacity ? capacity : 1) {}
    CMessageSizeCache(const CMessageSizeCache&) = delete;
    CMessageSizeCache& operator=(const CMessageSizeCache&) = delete;

    // The size kept for key; false when none is kept.
    bool Find(const MessageSizeKey& key, uint64_t* octets);
    void Put(const MessageSizeKey& key, uint64_t octets);
    void Forget(const MessageSizeKey& key);
    void Clear();
    size_t Count() const;
    size_t Capacity() const { return fCapacity; }

    // The one cache the mail read protocols share.
    static CMessageSizeCache& Shared();

private:
    using Order = std::list<std::string>;  // most recently used first
    struct Entry {
        uint64_t octets;
        Order::iterator place;
    };
    size_t fCapacity;
    Order fOrder;
    std::unordered_map<std::string, Entry> fEntries;
    mutable std::mutex fLock;  // sessions run on one thread; the lock keeps a worker's use safe too
};

// Encoded message texts, kept across sessions under the same keys as their sizes. A client that
// downloads the same messages again and again (a POP3 client that leaves its mail on the server)
// would otherwise have every message written through the MIME encoder once per session. A
// changed message has another key, so its old text is never found again. The cache is bounded by
// the bytes it holds, a text longer than its largest entry is not kept, and past its bounds the
// text used least recently goes. A text found stays valid for its holder after it is let go of.
class CMessageTextCache {
public:
    static constexpr size_t kDefaultBytes = size_t(32) << 20;
    static constexpr size_t kDefaultLargest = size_t(1) << 20;
    // What an entry costs beside its text (its key twice, the map and list nodes), counted
    // against the bound.
    static constexpr size_t kEntryOverhead = 256;

    using Text = std::shared_ptr<const std::string>;

    explicit CMessageTextCache(size_t capacityBytes = kDefaultBytes, size_t largest = kDefaultLargest)
        : fCapacity(capacityBytes), fLargest(largest) {}
    CMessageTextCache(const CMessageTextCache&) = delete;
    CMessageTextCache& operator=(const CMessageTextCache&) = delete;

    // The text kept for key, or null.
    Text Find(const MessageSizeKey& key);
    // Keeps text for key (replacing an earlier one); a text too long to keep is not kept, and
    // an earlier text of the key is let go of then too.
    void Put(const MessageSizeKey& key, Text text);
    void Forget(const MessageSizeKey& key);
    void Clear();
    size_t Count() const;
    // The bytes counted against the bound: every text's length plus kEntryOverhead each.
    size_t Bytes() const;
    size_t Capacity() const { return fCapacity; }

    // The one cache the mail read protocols share.
    static CMessageTextCache& Shared();

private:
    using Order = std::list<std::string>;  // most recently used first
    struct Entry {
        Text text;
        Order::iterator place;
    };
    void Drop(std::unordered_map<std::string, Entry>::iterator it);
    size_t fCapacity, fLargest;
    size_t fBytes = 0;
    Order fOrder;
    std::unordered_map<std::string, Entry> fEntries;
    mutable std::mutex fLock;
};
