// The FETCH item grammar with its seen decision, the reply index and the selection record.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "data/ml_item.h"
#include "imap4/imap_fetch.h"

// ---- reply index ----------------------------------------------------------------------------------

namespace {

uint64_t MessageID64(const MLItem* item) {
    return uint64_t(MLItem::GetMessageIDHigh(item)) << 32 | MLItem::GetMessageID(item);
}
uint64_t ThreadID64(const MLItem* item) {
    return uint64_t(MLItem::GetThreadIDHigh(item)) << 32 | MLItem::GetThreadID(item);
}

}  // namespace

bool CIDsList::AddItemIDs(const MLItem* item, uint32_t uid) {
    if (!item) return false;
    // A message in no thread answers none: only threaded messages are noted.
    const uint64_t thread = ThreadID64(item);
    if (thread == 0) return true;
    const uint32_t high = uint32_t(MessageID64(item) >> 32);
    try {
        auto [it, added] = fThreads.try_emplace(thread, Thread{high, uid, false});
        if (!added && (it->second.messageHigh != high || it->second.uid != uid)) it->second.several = true;
    } catch (const std::bad_alloc&) {
        return false;
    }
    fCount++;
    return true;
}

bool CIDsList::IsAnswered(const MLItem* item, uint32_t uid) const {
    if (!item) return false;
    // Read or not, a message with a reply in its thread was answered: taking \Seen away does not
    // take \Answered with it.
    uint16_t status = MLItem::GetStatus(item);
    if (status & (0x20 | 0x08)) return false;
    const uint64_t thread = ThreadID64(item);
    // A message without a thread id is in no thread: messages that have none share nothing.
    if (thread == 0) return false;
    auto it = fThreads.find(thread);
    if (it == fThreads.end()) return false;
    // Another message of the thread is one of another message id (its high half) or another UID.
    const Thread& t = it->second;
    return t.several || t.messageHigh != uint32_t(MessageID64(item) >> 32) || t.uid != uid;
}

bool CIDsList::IsUnanswered(const MLItem* item, uint32_t uid) const {
    if (!item) return false;
    uint16_t status = MLItem::GetStatus(item);
    if (status & (0x20 | 0x08)) return false;
    return !IsAnswered(item, uid);
}

// ---- selection ------------------------------------------------------------------------------------

// ---- flags told ------------------------------------------------------------------------------------

uint32_t IMAP4ToldFlags::Digest(std::string_view flags) {
    // FNV-1a over the list, 64 bits folded to 32.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : flags) h = (h ^ uint8_t(c)) * 0x100000001b3ULL;
    return uint32_t(h ^ (h >> 32));
}

void IMAP4ToldFlags::Set(uint32_t uid, std::string_view flags) {
    Entry e{uid, Digest(flags)};
    if (fEntries.empty() || fEntries.back().uid < uid) {
        fEntries.push_back(e);
        return;
    }
    auto it = std::lower_bound(fEntries.begin(), fEntries.end(), uid,
                               [](const Entry& a, uint32_t v) { return a.uid < v; });
    if (it != fEntries.end() && it->uid == uid) *it = e;
    else fEntries.insert(it, e);
}

bool IMAP4ToldFlags::Has(uint32_t uid) const {
    auto it = std::lower_bound(fEntries.begin(), fEntries.end(), uid,
                               [](const Entry& a, uint32_t v) { return a.uid < v; });
    return it != fEntries.end() && it->uid == uid;
}

bool IMAP4ToldFlags::Told(uint32_t uid, std::string_view flags) const {
    auto it = std::lower_bound(fEntries.begin(), fEntries.end(), uid,
                               [](const Entry& a, uint32_t v) { return a.uid < v; });
    return it != fEntries.end() && it->uid == uid && it->digest == Digest(flags);
}

void IMAP4ToldFlags::Erase(uint32_t uid) {
    auto it = std::lower_bound(fEntries.begin(), fEntries.end(), uid,
                               [](const Entry& a, uint32_t v) { return a.uid < v; });
    if (it != fEntries.end() && it->uid == uid) fEntries.erase(it);
}

void IMAP4ToldFlags::EraseAll(std::vector<uint32_t> uids) {
    if (uids.empty()) return;
    std::sort(uids.begin(), uids.end());
    std::erase_if(fEntries, [&](const Entry& e) { return std::binary_search(uids.begin(), uids.end(), e.uid); });
}

void IMAP4ToldFlags::Add(uint32_t uid, std::string_view flags) { fEntries.push_back(Entry{uid, Digest(flags)}); }

void IMAP4ToldFlags::Finish() {
    // A listing usually comes in the order of its UIDs already.
    auto before = [](const Entry& a, const Entry& b) { return a.uid < b.uid; };
    if (!std::is_sorted(fEntries.begin(), fEntries.end(), before))
        std::stable_sort(fEntries.begin(), fEntries.end(), before);
    // A UID added twice keeps the list added last.
    auto last = std::unique(fEntries.rbegin(), fEntries.rend(), [](const Entry& a, const Entry& b) { return a.uid == b.uid; });
    fEntries.erase(fEntries.begin(), last.base());
}

void IMAP4Selection::Clear() {
    objID = -1;
    name.clear();
    inbox = false;
    messageCount = 0;
    numbered.clear();
    sessionDeleted = 0;
    replies.Clear();
    sizes.clear();
    storedIDs.clear();
    keywords.clear();
    toldFlags.Clear();
    for (IMAP4CachedLiteral& c : cache) c = IMAP4CachedLiteral{};
    messages.Clear();
}

// ---- rendered messages ----------------------------------------------------------------------------

namespace {

std::atomic<size_t> gMessageCacheBytes{0};

uint64_t Mix(uint64_t h, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

}  // namespace

uint64_t IMAP4MessageVersion(const MLItem* row) {
    uint64_t h = 0xcbf29ce484222325ULL;
    if (!row) return h;
    // The type block without the status word (bytes 6-7): the change stamp is at 2-5.
    h = Mix(h, row->typeBlock, 6);
    h = Mix(h, row->typeBlock + 8, sizeof row->typeBlock - 8);
    h = Mix(h, row->name, size_t(row->name[0]) + 1);
    h = Mix(h, &row->size, sizeof row->size);
    h = Mix(h, &row->UID, sizeof row->UID);
    // The fields, without the flags kept with the message.
    if (MLItem::FindField(row, kIMAP4KeptFlagsField, nullptr, nullptr)) {
        MLItem fields;
        MLItem::CopyFrom(&fields, row);
        MLItem::RemoveField(&fields, kIMAP4KeptFlagsField);
        return Mix(h, MLItem::GetFieldData(&fields), MLItem::GetFieldDataLength(&fields));
    }
    return Mix(h, MLItem::GetFieldData(row), MLItem::GetFieldDataLength(row));
}

std::shared_ptr<const std::string> IMAP4MessageCache::Find(uint32_t uid, uint64_t version) {
    for (size_t i = 0; i < fEntries.size(); i++) {
        Entry& e = fEntries[i];
        if (e.uid != uid) continue;
        if (e.version != version) {
            Erase(i);
            return nullptr;
        }
        e.used = ++fClock;
        return e.text;
    }
    return nullptr;
}

void IMAP4MessageCache::Put(uint32_t uid, uint64_t version, std::shared_ptr<const std::string> text) {
    Drop(uid);
    if (!text) return;
    const size_t n = text->size();
    if (n > kLargest) return;
    while (!fEntries.empty() && (fEntries.size() >= kEntries || fBytes + n > kSessionBytes)) {
        size_t oldest = 0;
        for (size_t i = 1; i < fEntries.size(); i++)
            if (fEntries[i].used < fEntries[oldest].used) oldest = i;
        Erase(oldest);
    }
    // The process's bound: past it, nothing more is kept until other sessions let go.
    size_t held = gMessageCacheBytes.load(std::memory_order_relaxed);
    do {
        if (held + n > kProcessBytes) return;
    } while (!gMessageCacheBytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    try {
        fEntries.push_back(Entry{uid, version, ++fClock, std::move(text)});
    } catch (const std::bad_alloc&) {
        gMessageCacheBytes.fetch_sub(n, std::memory_order_relaxed);
        return;
    }
    fBytes += n;
}

void IMAP4MessageCache::Erase(size_t at) {
    size_t n = fEntries[at].text ? fEntries[at].text->size() : 0;
    fBytes -= n;
    gMessageCacheBytes.fetch_sub(n, std::memory_order_relaxed);
    fEntries.erase(fEntries.begin() + ptrdiff_t(at));
}

void IMAP4MessageCache::Drop(uint32_t uid) {
    for (size_t i = fEntries.size(); i-- > 0;)
        if (fEntries[i].uid == uid) Erase(i);
}

void IMAP4MessageCache::Clear() {
    while (!fEntries.empty()) Erase(fEntries.size() - 1);
}

size_t IMAP4MessageCache::ProcessBytes() { return gMessageCacheBytes.load(std::memory_order_relaxed); }

IMAP4KeptFlags IMAP4ReadKeptFlags(const MLItem* row) {
    IMAP4KeptFlags out;
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = row ? MLItem::FindField(row, kIMAP4KeptFlagsField, &kind, &n) : nullptr;
    if (!v || !n) return out;
    // A counted text or the bare text.
    std::string_view text(reinterpret_cast<const char*>(v), n);
    if (uint8_t(text[0]) == n - 1) text.remove_prefix(1);
    while (!text.empty()) {
        size_t sp = text.find(' ');
        std::string word(text.substr(0, sp));
        text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
        if (word.empty()) continue;
        if (strcasecmp(word.c_str(), "+\\Answered") == 0) out.answered = 1;
        else if (strcasecmp(word.c_str(), "-\\Answered") == 0) out.answered = 0;
        else if (strcasecmp(word.c_str(), "+\\Draft") == 0) out.draft = 1;
        else if (strcasecmp(word.c_str(), "-\\Draft") == 0) out.draft = 0;
        else if (word[0] != '\\' && word[0] != '+' && word[0] != '-') out.keywords.push_back(word);
    }
    return out;
}

std::string IMAP4KeptFlagsText(const IMAP4KeptFlags& flags) {
    std::string out;
    auto add = [&](const std::string& w) {
        if (!out.empty()) out += ' ';
        out += w;
    };
    if (flags.answered >= 0) add(flags.answered ? "+\\Answered" : "-\\Answered");
    if (flags.draft >= 0) add(flags.draft ? "+\\Draft" : "-\\Draft");
    for (const std::string& k : flags.keywords) add(k);
    return out;
}

bool IMAP4IsKeyword(const std::string& word) {
    if (word.empty() || word.size() > 64) return false;
    for (char c : word)
        if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7F || strchr("(){%*\"\\]", c)) return false;
    return true;
}

bool IMAP4ShowsAnswered(const IMAP4Selection& sel, const MLItem* row, uint32_t uid) {
    IMAP4KeptFlags kept = IMAP4ReadKeptFlags(row);
    if (kept.answered >= 0) return kept.answered != 0;
    return sel.replies.IsAnswered(row, uid);
}

std::string IMAP4MessageFlagList(const IMAP4Selection& sel, const MLItem* row, uint32_t uid, bool deleted) {
    uint16_t status = MLItem::GetStatus(row);
    IMAP4KeptFlags kept = IMAP4ReadKeptFlags(row);
    if (kept.draft >= 0) status = kept.draft ? uint16_t((status | 0x08) & ~0x20) : uint16_t(status & ~0x08);
    bool answered = kept.answered >= 0 ? kept.answered != 0 : sel.replies.IsAnswered(row, uid);
    std::string list = IMAP4FlagList(status, deleted, answered);
    for (const std::string& k : kept.keywords) list.insert(list.size() - 1, (list.size() > 2 ? " " : "") + k);
    return list;
}

bool IMAP4NoteKeywords(IMAP4Selection& sel, const std::vector<std::string>& keywords) {
    bool added = false;
    for (const std::string& k : keywords) {
        bool have = false;
        for (const std::string& known : sel.keywords) have |= strcasecmp(known.c_str(), k.c_str()) == 0;
        if (!have) {
            sel.keywords.push_back(k);
            added = true;
        }
    }
    return added;
}

std::string IMAP4SelectionFlags(const IMAP4Selection& sel) {
    std::string list = "(\\Answered \\Deleted \\Seen \\Flagged \\Draft \\Recent";
    for (const std::string& k : sel.keywords) list += " " + k;
    return list + ")";
}

std::shared_ptr<const std::string> IMAP4Selection::FindLiteral(uint32_t uid, std::string_view section) const {
    for (const IMAP4CachedLiteral& c : cache)
        if (c.bytes && c.uid == uid && c.section == section) return c.bytes;
    return nullptr;
}

void IMAP4Selection::CacheLiteral(uint32_t uid, std::string_view section, std::shared_ptr<const std::string> bytes) {
    if (FindLiteral(uid, section)) return;
    for (IMAP4CachedLiteral& c : cache) {
        if (c.bytes) continue;
        c.uid = uid;
        c.section.assign(section);
        c.bytes = std::move(bytes);
        return;
    }
}

void IMAP4Selection::DropLiteral(uint32_t uid, std::string_view section) {
    for (IMAP4CachedLiteral& c : cache)
        if (c.bytes && c.uid == uid && c.section == section) c = IMAP4CachedLiteral{};
}

// ---- item grammar ---------------------------------------------------------------------------------

namespace {

class ItemScanner {
  public:
    explicit ItemScanner(std::string_view text) : fText(text) {}
    bool AtEnd() const { return fPos >= fText.size(); }
    char Peek() const { return AtEnd() ? 0 : fText[fPos]; }
    void Skip() { fPos++; }
    void SkipBlanks() {
        while (!AtEnd() && (fText[fPos] == ' ' || fText[fPos] == '\r' || fText[fPos] == '\n')) fPos++;
    }
    // Characters up to one of stops (not consumed).
    std::string_view Until(const char* stops) {
        size_t start = fPos;
        while (!AtEnd() && !std::strchr(stops, fText[fPos])) fPos++;
        return fText.substr(start, fPos - start);
    }

  private:
    std::string_view fText;
    size_t fPos = 0;
};

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = char(std::toupper(uint8_t(c)));
    return r;
}

// A parenthesised list of header field names: "(From "X-Y" Subject)". False when broken.
bool ParseFieldList(ItemScanner* in, std::vector<std::string>* names) {
    in->SkipBlanks();
    if (in->Peek() != '(') return false;
    in->Skip();
    for (;;) {
        in->SkipBlanks();
        char c = in->Peek();
        if (c == ')') {
            in->Skip();
            return !names->empty();
        }
        if (c == 0) return false;
        std::string name;
        if (c == '"') {
            in->Skip();
            name.assign(in->Until("\""));
            if (in->Peek() != '"') return false;
            in->Skip();
        } else {
            name.assign(in->Until(" )]"));
        }
        // A header field name is printable ASCII without a colon.
        if (name.empty() || name.size() > 256) return false;
        for (char ch : name)
            if (uint8_t(ch) <= ' ' || uint8_t(ch) >= 127 || ch == ':') return false;
        names->push_back(std::move(name));
    }
}

bool IsDigits(std::string_view s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr const char* kBadParameters = "%s BAD [CLIENTBUG] FETCH bad/missing parameters";
constexpr const char* kBadSection = "%s BAD [CLIENTBUG] FETCH BODY[] bad/missing parameters";
constexpr const char* kTooMany = "%s BAD [LIMIT] FETCH too many parameters";

tFetchItem* AddItem(IMAP4FetchRequest* request, uint32_t kind) {
    request->items.emplace_back();
    request->items.back().kind = kind;
    return &request->items.back();
}

// The items that are one word and add one item.
struct SimpleItem {
    const char* word;
    uint32_t kind;
    bool marksSeen;
};
constexpr SimpleItem kSimpleItems[] = {
    {"ENVELOPE", ITEM_ENVELOPE, false},   {"INTERNALDATE", ITEM_INTERNALDATE, false},
    {"RFC822.SIZE", ITEM_RFC822_SIZE, false}, {"FLAGS", ITEM_FLAGS, false},
    {"UID", ITEM_UID, false},             {"BODYSTRUCTURE", ITEM_BODYSTRUCTURE, false},
    {"RFC822.HEADER", ITEM_HEADER, false}, {"RFC822", ITEM_RFC822, true},
    {"RFC822.PEEK", ITEM_RFC822, false},  {"RFC822.TEXT", ITEM_TEXT, true},
};

// A part number's levels ("1.2.3", with a last MIME, HEADER or TEXT) into the item. False when
// malformed.
bool ParsePartSection(const std::string& section, tFetchItem* it) {
    std::vector<std::string_view> levels;
    std::string_view s(section);
    for (size_t at = 0;;) {
        size_t dot = s.find('.', at);
        levels.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    std::string_view last = levels.back();
    if (last == "MIME") it->kind = ITEM_PART_MIME;
    else if (last == "HEADER") it->headerOnly = true;
    else if (last == "TEXT") it->textOnly = true;
    else if (!IsDigits(last)) return false;
    if (!IsDigits(last)) levels.pop_back();
    for (std::string_view l : levels)
        if (!IsDigits(l) || l == "0" || l[0] == '0') return false;
    if (levels.size() >= 5) {
        it->part = 999;  // deeper than any message here: names no part
    } else {
        int32_t* slots[4] = {&it->part, &it->subPart, &it->subSubPart, &it->fourthPart};
        for (size_t i = 0; i < levels.size(); i++) *slots[i] = int32_t(std::stoi(std::string(levels[i])));
    }
    return true;
}

// The section named inside BODY[...] (the scanner is past the '['): the item it adds, or null
// with the error's text.
tFetchItem* ParseSection(ItemScanner* in, IMAP4FetchRequest* request, std::string* error) {
    if (in->Peek() == ']') {
        in->Skip();
        tFetchItem* it = AddItem(request, ITEM_RFC822);
        it->label = "BODY[]";
        return it;
    }
    std::string section = Upper(in->Until(" ])"));
    if (section.empty()) {
        *error = kBadSection;
        return nullptr;
    }
    tFetchItem* it = nullptr;
    if (section == "HEADER.FIELDS" || section == "HEADER.FIELDS.NOT") {
        bool include = section == "HEADER.FIELDS";
        it = AddItem(request, include ? ITEM_HEADER_FIELDS : ITEM_HEADER_FIELDS_NOT);
        if (!ParseFieldList(in, &it->fieldNames)) {
            *error = "%s BAD [CLIENTBUG] FETCH BODY[HEADER.FIELDS] bad/missing parameters";
            return nullptr;
        }
        it->label = include ? "BODY[HEADER.FIELDS (" : "BODY[HEADER.FIELDS.NOT (";
        bool first = true;
        for (const std::string& n : it->fieldNames) {
            if (it->label.size() + n.size() + 3 > 252) break;
            if (!first) it->label += ' ';
            it->label += '"' + Upper(n) + '"';
            first = false;
        }
        it->label += ")]";
    } else if (section == "HEADER") {
        it = AddItem(request, ITEM_HEADER);
        it->label = "BODY[HEADER]";
    } else if (section == "TEXT") {
        it = AddItem(request, ITEM_TEXT);
        it->label = "BODY[TEXT]";
    } else if (section == "0") {
        it = AddItem(request, ITEM_HEADER);
        it->label = "BODY[0]";
    } else if (section[0] >= '1' && section[0] <= '9') {
        it = AddItem(request, ITEM_PART);
        if (!ParsePartSection(section, it)) {
            *error = kBadSection;
            return nullptr;
        }
        it->label = "BODY[" + section.substr(0, 249) + "]";
    } else {
        *error = "%s BAD FETCH BODY unknown section text specifier";
        return nullptr;
    }
    in->SkipBlanks();
    if (in->Peek() != ']') {
        *error = kBadSection;
        return nullptr;
    }
    in->Skip();
    return it;
}

// An optional "<start.count>" after a section. False when present and malformed.
bool ParseRange(ItemScanner* in, tFetchItem* it) {
    if (in->Peek() != '<') return true;
    in->Skip();
    std::string_view range = in->Until("<> )");
    if (in->Peek() != '>') return false;
    in->Skip();
    size_t dot = range.find('.');
    std::string_view a = range.substr(0, dot), b = dot == std::string_view::npos ? "" : range.substr(dot + 1);
    auto number = [](std::string_view t, uint64_t* v) {
        if (t.empty() || t.size() > 19) return false;
        *v = 0;
        for (char ch : t) {
            if (ch < '0' || ch > '9') return false;
            *v = *v * 10 + uint64_t(ch - '0');
        }
        return true;
    };
    if (!number(a, &it->partialStart) || !number(b, &it->partialCount)) return false;
    it->hasRange = true;
    return true;
}

// BODY or BODY.PEEK (the scanner is past the word). False with the error's text.
bool ParseBodyItem(ItemScanner* in, bool peek, IMAP4FetchRequest* request, bool* needsSeen, std::string* error) {
    char c = in->Peek();
    if (c == ' ' || c == 0 || c == ')' || c == '\r' || c == '\n') {
        if (peek) {
            *error = "%s BAD [CLIENTBUG] FETCH BODY bad/missing parameter";
            return false;
        }
        // BODY without a section describes the message and leaves it unread.
        AddItem(request, ITEM_BODY);
        return true;
    }
    if (c != '[') {
        *error = "%s BAD [CLIENTBUG] FETCH BODY bad/missing parameter";
        return false;
    }
    in->Skip();
    if (!peek) *needsSeen = true;
    tFetchItem* it = ParseSection(in, request, error);
    if (!it) return false;
    if (!ParseRange(in, it)) {
        *error = kBadSection;
        return false;
    }
    return true;
}

// One item's word and what follows it (the scanner is at the word). False with the error's text.
bool ParseItem(ItemScanner* in, IMAP4FetchRequest* request, bool* needsSeen, std::string* error) {
    std::string word = Upper(in->Until("[ )\r\n<"));
    for (const SimpleItem& s : kSimpleItems) {
        if (word != s.word) continue;
        AddItem(request, s.kind);
        if (s.marksSeen) *needsSeen = true;
        return true;
    }
    if (word == "ALL" || word == "FAST" || word == "FULL") {
        size_t n = word == "FAST" ? 3 : word == "ALL" ? 4 : 5;
        if (request->items.size() + n > size_t(kIMAP4FetchItemMax)) {
            *error = kTooMany;
            return false;
        }
        AddItem(request, ITEM_FLAGS);
        AddItem(request, ITEM_INTERNALDATE);
        AddItem(request, ITEM_RFC822_SIZE);
        if (n >= 4) AddItem(request, ITEM_ENVELOPE);
        if (n == 5) AddItem(request, ITEM_BODY);
        return true;
    }
    if (word == "RFC822.HEADER.LINES" || word == "RFC822.HEADER.LINES.NOT") {
        bool include = word == "RFC822.HEADER.LINES";
        tFetchItem* it = AddItem(request, include ? ITEM_HEADER_LINES : ITEM_HEADER_LINES_NOT);
        if (ParseFieldList(in, &it->fieldNames)) return true;
        *error = std::string("%s BAD [CLIENTBUG] FETCH ") + word + " bad/missing parameters";
        return false;
    }
    if (word == "BODY" || word == "BODY.PEEK") return ParseBodyItem(in, word == "BODY.PEEK", request, needsSeen, error);
    std::string shown;
    for (char ch : word.substr(0, 64)) shown += (uint8_t(ch) < 32 || uint8_t(ch) > 126 || ch == '%') ? '?' : ch;
    *error = "%s BAD FETCH parameters " + shown + " unknown";
    return false;
}

}  // namespace

bool ParseFetchItems(std::string_view text, bool readOnly, IMAP4FetchRequest* request, std::string* error) {
    request->items.clear();
    bool needsSeen = false;
    ItemScanner in(text);
    auto fail = [&](std::string message) {
        *error = std::move(message);
        request->items.clear();
        return false;
    };
    bool open = false;  // a '(' opened the list
    for (;;) {
        in.SkipBlanks();
        if (in.AtEnd()) {
            if (request->items.empty() || open) return fail(kBadParameters);
            break;
        }
        if (in.Peek() == ')') {
            if (!open) return fail(kBadParameters);
            in.Skip();
            in.SkipBlanks();
            if (!in.AtEnd() || request->items.empty()) return fail(kBadParameters);
            break;
        }
        if (in.Peek() == '(') {
            if (open || !request->items.empty()) return fail(kBadParameters);
            open = true;
            in.Skip();
            continue;
        }
        if (int(request->items.size()) >= kIMAP4FetchItemMax) return fail(kTooMany);
        std::string message;
        if (!ParseItem(&in, request, &needsSeen, &message)) return fail(std::move(message));
        char next = in.Peek();
        if (next != ' ' && next != ')' && next != 0 && next != '\r' && next != '\n') return fail(kBadParameters);
    }
    // Only items that hand out the message text mark it read, and never in a read-only mailbox.
    request->seenMode = needsSeen && !readOnly ? 0 : 1;
    return true;
}
