// The selected state of an IMAP4 session and the pieces of FETCH that need no core server: the
// reply index that answers "\Answered", the selection record with its literal cache, the FETCH
// item grammar with the seen decision, the document buffers the message text is written into,
// and the readers that take an encoded message apart (header fields, sections, partial ranges,
// body structure, envelope).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "doc/docbuf.h"
#include "imap4/imap_wire.h"

struct MLItem;
class tContentHeaders;

// ---- reply index ----------------------------------------------------------------------------------
// A message counts as answered when the folder also holds another message of its thread.
class CIDsList {
  public:
    // Notes a message of the folder (one in no thread, with thread id 0, is not kept: it answers
    // nothing and nothing answers it). False without memory.
    bool AddItemIDs(const MLItem* item, uint32_t uid);
    // One lookup of the message's thread, whatever the folder holds.
    bool IsAnswered(const MLItem* item, uint32_t uid) const;
    bool IsUnanswered(const MLItem* item, uint32_t uid) const;
    void Clear() {
        fThreads.clear();
        fCount = 0;
    }
    // The messages noted (each time a message was noted counts).
    size_t Count() const { return fCount; }

  private:
    // What a thread needs to answer: the first message noted in it (the high half of its message id
    // and its UID), and whether any other was noted beside it. A message is answered when its
    // thread holds a message that is not itself.
    struct Thread {
        uint32_t messageHigh = 0;
        uint32_t uid = 0;
        bool several = false;
    };
    std::unordered_map<uint64_t, Thread> fThreads;
    size_t fCount = 0;
};

// The FLAGS each message of the selection was last shown with, by UID, each kept as a 32-bit digest
// of its flag list: what is asked of them is only whether a message's flags are still what the
// client saw, and a mailbox of thousands of messages holds one for each all selection long. (A
// change whose list digests as the old one, one in four billion, is told at the next change.)
class IMAP4ToldFlags {
  public:
    // Notes the flag list told for the message.
    void Set(uint32_t uid, std::string_view flags);
    // Whether the message was told flags, and whether they were these.
    bool Has(uint32_t uid) const;
    bool Told(uint32_t uid, std::string_view flags) const;
    void Erase(uint32_t uid);
    void EraseAll(std::vector<uint32_t> uids);
    // Adds the lists of a selection's messages in any order (a UID at most once), then orders
    // them once (Finish): no lookup in between.
    void Add(uint32_t uid, std::string_view flags);
    void Finish();
    void Reserve(size_t n) { fEntries.reserve(n); }
    void Clear() { fEntries.clear(); }
    size_t Count() const { return fEntries.size(); }

  private:
    struct Entry {
        uint32_t uid;
        uint32_t digest;
    };
    static uint32_t Digest(std::string_view flags);
    std::vector<Entry> fEntries;  // by UID
};

// ---- selection ------------------------------------------------------------------------------------
constexpr int kIMAP4LiteralCacheSize = 10;

// One encoded literal kept for partial fetches of the same part.
struct IMAP4CachedLiteral {
    uint32_t uid = 0;
    std::string section;  // the section text ("" the whole message, "2", "1.MIME", ...)
    std::shared_ptr<const std::string> bytes;
};

// The text FETCH wrote for a message, kept for the session's next FETCH of it: a client that reads
// a message again, or part by part, gets the same bytes without the message being opened and
// written again. Entries are keyed by UID and the version of the message's listing row, so a
// message that was replaced, changed or left the mailbox is never answered from here; flags are
// not part of the version (they do not change the text). Bounded by entries and bytes per
// session, and by bytes for the whole process. The entry bound leaves a folder of a few dozen
// messages whole: a client that reads such a folder round and round (a reader's refresh, a
// synchronising client) would otherwise find the message it asks for pushed out each time; the
// bytes bound memory.
class IMAP4MessageCache {
  public:
    static constexpr size_t kEntries = 64;
    static constexpr size_t kSessionBytes = size_t(1) << 20;
    static constexpr size_t kLargest = size_t(512) << 10;  // a longer text is not kept
    static constexpr size_t kProcessBytes = size_t(64) << 20;

    IMAP4MessageCache() = default;
    IMAP4MessageCache(const IMAP4MessageCache&) = delete;
    IMAP4MessageCache& operator=(const IMAP4MessageCache&) = delete;
    ~IMAP4MessageCache() { Clear(); }

    // The text kept for that UID and version, or null. An entry of the UID with another version
    // is let go.
    std::shared_ptr<const std::string> Find(uint32_t uid, uint64_t version);
    // Keeps the text (shared, not copied), replacing any entry of the UID; the entry used least
    // recently makes room. A text over the limits is not kept.
    void Put(uint32_t uid, uint64_t version, std::shared_ptr<const std::string> text);
    void Drop(uint32_t uid);
    void Clear();
    size_t Count() const { return fEntries.size(); }
    size_t Bytes() const { return fBytes; }
    // Bytes kept by every session's cache.
    static size_t ProcessBytes();

  private:
    struct Entry {
        uint32_t uid;
        uint64_t version;
        uint64_t used;
        std::shared_ptr<const std::string> text;
    };
    void Erase(size_t at);
    std::vector<Entry> fEntries;
    size_t fBytes = 0;
    uint64_t fClock = 0;
};

// The version of a message's listing row for IMAP4MessageCache: its change stamp, identity, size
// and fields, without its status word and the flags kept with it.
uint64_t IMAP4MessageVersion(const MLItem* row);

// IMAP4 flags the core server has no status bit for, kept with the message as a text field
// (8310): \Answered and \Draft set or cleared by a client (else the reply index and the status
// word tell them), and keywords.
struct IMAP4KeptFlags {
    int8_t answered = -1;  // -1: as the store tells, 0 cleared, 1 set
    int8_t draft = -1;
    std::vector<std::string> keywords;
    bool operator==(const IMAP4KeptFlags&) const = default;
};
constexpr uint16_t kIMAP4KeptFlagsField = 8310;
// What the session reads of message rows, the only fields their listings keep: the thread, message
// and item ids, the view flags (field 51) and the flags kept with the message. (The name and
// subject the list information of STORE carries are read from the message when it needs them.)
constexpr uint16_t kIMAP4RowFields[] = {38, 39, 40, 51, kIMAP4KeptFlagsField};
// The kept flags of a listing row (none when it has no field 8310), and their stored text.
IMAP4KeptFlags IMAP4ReadKeptFlags(const MLItem* row);
std::string IMAP4KeptFlagsText(const IMAP4KeptFlags& flags);
// A keyword a client may store: an atom without "\\" and the characters atoms leave out.
bool IMAP4IsKeyword(const std::string& word);

struct IMAP4Selection {
    int16_t objID = -1;          // the open folder; -1: no mailbox selected
    std::string name;            // as the client sent it
    bool inbox = false;
    int32_t mode = 0;            // 2 read-write (SELECT), 1 read-only (EXAMINE)
    uint32_t messageCount = 0;
    // The UIDs the client numbers, in its order: messages that left the mailbox keep their
    // numbers until the client is told, and new ones get one once it is told.
    std::vector<uint32_t> numbered;
    int32_t sessionDeleted = 0;
    uint32_t recentSince = 0xFFFFFFFFu;  // no message counts as recent until a login time is known
    CIDsList replies;
    IMAP4CachedLiteral cache[kIMAP4LiteralCacheSize];
    IMAP4MessageCache messages;  // the texts FETCH wrote last
    std::unordered_map<uint32_t, uint64_t> sizes;  // RFC822.SIZE of messages encoded already, by UID
    std::unordered_map<uint32_t, std::string> storedIDs;  // Message-IDs of stored Internet headers, by UID
    uint64_t encodings = 0;      // messages encoded since the session began (watched by the tests)
    std::vector<std::string> keywords;  // every keyword of the mailbox's messages, for FLAGS
    // The FLAGS each message was last shown with, by UID: a change made elsewhere is told at the
    // next NOOP, CHECK or IDLE step as an untagged FETCH.
    IMAP4ToldFlags toldFlags;

    bool Selected() const { return objID >= 0; }
    // Forgets the selection and everything kept for it.
    void Clear();
    // The cached bytes of a section of a message, or null.
    std::shared_ptr<const std::string> FindLiteral(uint32_t uid, std::string_view section) const;
    // Keeps bytes in a free entry; when all are in use nothing is kept.
    void CacheLiteral(uint32_t uid, std::string_view section, std::shared_ptr<const std::string> bytes);
    // Frees the entry holding that section.
    void DropLiteral(uint32_t uid, std::string_view section);
};

// ---- FETCH items ----------------------------------------------------------------------------------
enum IMAP4FetchKind : uint32_t {
    ITEM_RFC822_SIZE = 1,
    ITEM_RFC822 = 2,
    ITEM_UID = 4,
    ITEM_HEADER = 5,
    ITEM_FLAGS = 6,
    ITEM_INTERNALDATE = 7,
    ITEM_ENVELOPE = 8,
    ITEM_BODYSTRUCTURE = 9,
    ITEM_BODY = 10,
    ITEM_PART = 11,
    ITEM_TEXT = 14,
    ITEM_PART_MIME = 16,
    ITEM_HEADER_FIELDS = 18,
    ITEM_HEADER_FIELDS_NOT = 19,
    ITEM_HEADER_LINES = 100,
    ITEM_HEADER_LINES_NOT = 101,
};

constexpr int kIMAP4FetchItemMax = 20;

struct tFetchItem {
    uint32_t kind = 0;
    int32_t part = 0;                 // section numbers (0 when absent); 999: names no part
    int32_t subPart = 0, subSubPart = 0, fourthPart = 0;
    bool headerOnly = false;          // BODY[n.HEADER]
    bool textOnly = false;            // BODY[n.TEXT]
    bool hasRange = false;
    uint64_t partialStart = 0, partialCount = 0;
    std::vector<std::string> fieldNames;
    std::string label;                // the name in the response; empty for fixed names
};

// The parsed item list of one FETCH and its seen decision.
struct IMAP4FetchRequest {
    std::vector<tFetchItem> items;
    int32_t seenMode = -1;            // 0 open normally (marks read), 1 peek
};

// Parses the items of a FETCH (the text after the sequence set). On failure *error holds the whole
// reply format (its one "%s" is the tag; an unknown word is already written into it) and false
// is answered.
bool ParseFetchItems(std::string_view text, bool readOnly, IMAP4FetchRequest* request, std::string* error);

// ---- document buffers -----------------------------------------------------------------------------
// The sink the message encoder writes into. It keeps what it is given in memory (handle mode) or
// hands it to a sender (sending mode), and undoes the mail-transport conventions of the encoder:
// the end-of-data line "." is dropped and a leading ".." loses one dot.
class CIMAP4DocBuf : public CDocBuf {
  public:
    // Sending mode writes through send (may be null: nothing is sent).
    typedef DocStatus (*SendProc)(void* context, std::string_view bytes);
    CIMAP4DocBuf(SendProc send = nullptr, void* context = nullptr) : fSend(send), fContext(context) {}
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override;
    DocStatus WriteLine(const void* text, uint64_t len) override;

    bool IsHandleMode() const { return fHandleMode; }
    void SetHandleMode(bool on);
    // 0: lines are only counted (sending mode) or dropped (handle mode).
    virtual void SetOutput(bool on) { fOutput = on; }
    uint64_t GetSize() const { return fHandleMode ? fText.size() : fSize; }
    uint32_t GetLineCount() const { return fLines; }
    std::string TakeText() { return std::move(fText); }
    const std::string& Text() const { return fText; }

  protected:
    // Stores or sends one line that passed every filter.
    DocStatus PutLine(const char* text, size_t len);

    SendProc fSend;
    void* fContext;
    bool fHandleMode = false;
    bool fOutput = true;
    uint64_t fSize = 0;
    uint32_t fLines = 0;
    std::string fText;
};

// Handle mode from the start, with a line count.
class CalculatingSizeDocBuf : public CIMAP4DocBuf {
  public:
    CalculatingSizeDocBuf() { fHandleMode = true; }
};

// Keeps the header fields whose names begin with one of the listed names (include) or all others
// (exclude); continuation lines follow their field; the blank line is not kept.
class CHeaderLinesSizeDocBuf : public CalculatingSizeDocBuf {
  public:
    CHeaderLinesSizeDocBuf(const std::vector<std::string>* names, bool include) : fNames(names), fInclude(include) {}
    DocStatus WriteLine(const void* text, uint64_t len) override;

  private:
    const std::vector<std::string>* fNames;
    bool fInclude;
    bool fSelected = false;
};

// The part's explicit disposition, else "attachment" unless the part is text (then null).
const char* GetPartDisposition(const tContentHeaders* headers);

// ---- reading an encoded message -------------------------------------------------------------------
// The header block of a message text (up to and including the blank line) and the rest.
std::string_view IMAP4HeaderOf(std::string_view message);
std::string_view IMAP4BodyOf(std::string_view message);
// The header lines of the fields selected as CHeaderLinesSizeDocBuf selects them, then the blank line.
std::string IMAP4FilterHeader(std::string_view header, const std::vector<std::string>& names, bool include);
// A field's value (unfolded), or empty; *found tells whether it was there.
// keepTrailing keeps the blanks at the value's end (an unstructured field such as Subject,
// whose trailing blanks are part of its text); only the blanks after the colon go.
std::string IMAP4HeaderField(std::string_view header, const char* name, bool* found = nullptr,
                             bool keepTrailing = false);

// What BODY[n...] answers for the section numbers of an item: found false when the message has no
// such part (the answer is then an empty string).
struct IMAP4Section {
    bool found = false;
    std::string bytes;
};
IMAP4Section IMAP4ExtractSection(std::string_view message, const tFetchItem& item);

// BODYSTRUCTURE (extension true) or BODY of a message text, without the item name.
std::string IMAP4BodyStructure(std::string_view message, bool extension);
// ENVELOPE of a message text, without the item name. The message id is storedMessageID (the one
// of the message's stored Internet headers) when given, else the header's, else fallbackMessageID.
std::string IMAP4Envelope(std::string_view header, const std::string& fallbackMessageID,
                          const std::string& storedMessageID = std::string());

// The bytes of a partial range: from start, at most count (nothing when start is at or past the end).
std::string_view IMAP4PartialRange(std::string_view literal, uint64_t start, uint64_t count);

// "10-Dec-2026 14:50:01 +0000": a 1904-based time read in zone (0 = local) and shown there.
std::string IMAP4InternalDate(uint32_t time, uint32_t zone);
// The day (days since 1970-01-01) of a listing row's INTERNALDATE as FETCH shows it.
int64_t IMAP4InternalDay(const MLItem* row);
// SEARCH HEADER: the header holds a field of that name whose value (unfolded, also with its
// encoded words decoded) contains value, without regard to case; an empty value matches every
// message that has the field. An empty name stands for any field (its line, name included).
bool IMAP4HeaderHolds(std::string_view header, const std::string& name, const std::string& value);
// The FLAGS list of a status word ("(\Seen \Flagged)").
std::string IMAP4FlagList(uint16_t status, bool sessionDeleted, bool answered);
// The FLAGS list of a message of the selection: its status word, the reply index's \Answered and
// the flags kept with it.
std::string IMAP4MessageFlagList(const IMAP4Selection& sel, const MLItem* row, uint32_t uid, bool deleted);
// \Answered as the message shows it in this session.
bool IMAP4ShowsAnswered(const IMAP4Selection& sel, const MLItem* row, uint32_t uid);
// The untagged FLAGS line's list: the system flags and the mailbox's keywords.
std::string IMAP4SelectionFlags(const IMAP4Selection& sel);
// Adds the keywords of a row to the selection's; true when one was new.
bool IMAP4NoteKeywords(IMAP4Selection& sel, const std::vector<std::string>& keywords);
