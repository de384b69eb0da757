// The lock records of an item and of a URL path, the lock text and the lock token.
#include "http/dav/dav_locks.h"

#include "http/dav/dav_if.h"
#include "zp/zp_hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// A hexadecimal number of 1 to maxDigits digits at *p (moved past it); false for none or more.
bool ReadHex(const char** p, const char* end, size_t maxDigits, uint64_t* value) {
    // The value is stored only on success. From "1f-" it is 31 and the position stays on the dash;
    // a digit beyond maxDigits fails, so a limit of 16 cannot overflow 64 bits.
    uint64_t v = 0;
    size_t n = 0;
    while (*p < end && ZPHexDigitValue(**p) >= 0) {
        if (++n > maxDigits) return false;
        v = v << 4 | uint64_t(ZPHexDigitValue(**p));
        (*p)++;
    }
    *value = v;
    return n > 0;
}

// Eight digits at most, so the narrowing below loses nothing.
bool ReadHex32(const char** p, const char* end, uint32_t* value) {
    uint64_t v = 0;
    if (!ReadHex(p, end, 8, &v)) return false;
    *value = uint32_t(v);
    return true;
}

// Moves on only when the character matches.
bool Expect(const char** p, const char* end, char c) {
    if (*p >= end || **p != c) return false;
    (*p)++;
    return true;
}

// Owner texts travel between double quotes: the quotes, the apostrophe, the percent sign, the
// separators, control bytes, the blank, DEL and bytes from 0x80 as "%XX", so that every text
// reads back as it was (the percent sign too).
void EscapeOwner(const std::string& text, std::string* out) {
    // A blank becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9. The loop variable is unsigned
    // so that bytes from 0x80 give table positions of 0 to 15.
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '%' || c == ';') {
            *out += '%';
            *out += hex[c >> 4];
            *out += hex[c & 15];
        } else {
            *out += char(c);
        }
    }
}

// Reverses EscapeOwner. On false the output may hold the part decoded so far.
bool UnescapeOwner(const char* p, const char* end, std::string* out) {
    out->clear();
    while (p < end) {
        if (*p != '%') {
            *out += *p++;
            continue;
        }
        // A percent sign needs two hexadecimal digits inside the range; the length is tested first
        // so that nothing behind the end is read.
        if (end - p < 3 || ZPHexDigitValue(p[1]) < 0 || ZPHexDigitValue(p[2]) < 0) return false;
        *out += char(ZPHexDigitValue(p[1]) << 4 | ZPHexDigitValue(p[2]));
        p += 3;
    }
    return true;
}

// Lower case without leading zeros. The longest number has 16 digits and fits the buffer with its
// terminator.
void AppendHex(std::string* out, uint64_t v) {
    char number[20];
    snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(v));
    *out += number;
}

}  // namespace

// The source must be a different entry, since this one is cleared before the copy. A null source
// or lack of memory leaves it cleared.
bool DAVLockEntry::CopyFrom(const DAVLockEntry* source) {
    Clear();
    if (!source) return false;
    try {
        *this = *source;
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    return true;
}

// The item ID goes into the upper half: message 0x12 and item 0x34 give 0x3400000012. Equal IDs
// give the plain number, so 0x12 twice is 0x12. Stored texts and tokens contain this form, so a
// change would orphan existing locks.
uint64_t MakeLockObjectID(uint32_t messageID, uint32_t itemID) {
    if (messageID == itemID) return messageID;
    return uint64_t(itemID) << 32 | messageID;
}

// Gives the two halves as stored: for an ID made from two equal numbers the high part is 0, not
// the item ID.
void SplitLockObjectID(uint64_t id, uint32_t* low, uint32_t* high) {
    *low = uint32_t(id);
    *high = uint32_t(id >> 32);
}

// Site 0x1f, object 0x3400000012, user 5 and creation time 0x6000 give mgdl:1f-3400000012-5-6000.
// Returns the length without the terminator, at most size - 1 when the buffer is too small.
size_t MakeLockToken(uint32_t siteID, uint64_t objectID, const DAVLockEntry& entry, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    int n = snprintf(buffer, size, "mgdl:%x-%llx-%x-%x", siteID, static_cast<unsigned long long>(objectID),
                     entry.ownerUser, entry.created);
    if (n < 0) return 0;
    return std::min(size_t(n), size - 1);
}

std::string MakeLockToken(uint32_t siteID, uint64_t objectID, const DAVLockEntry& entry) {
    // The longest token has 5 + 8 + 1 + 16 + 1 + 8 + 1 + 8 = 48 characters, so it is not cut here.
    char buffer[64];
    size_t n = MakeLockToken(siteID, objectID, entry, buffer, sizeof buffer);
    return std::string(buffer, n);
}

// Takes a token bare or in angle brackets. The results are written only after the whole text has
// parsed, and a caller may pass null for those it does not need.
bool ParseLockToken(const char* text, uint32_t* siteID, uint64_t* objectID, uint32_t* ownerUser, uint32_t* created) {
    if (!text) return false;
    const char* p = text;
    const char* end = text + strlen(text);
    bool bracket = false;
    if (*p == '<') {
        bracket = true;
        p++;
    }
    if (end - p < 5 || strncmp(p, "mgdl:", 5) != 0) return false;
    p += 5;
    uint32_t site = 0, user = 0, when = 0;
    uint64_t object = 0;
    if (!ReadHex32(&p, end, &site) || !Expect(&p, end, '-') || !ReadHex(&p, end, 16, &object) ||
        !Expect(&p, end, '-') || !ReadHex32(&p, end, &user) || !Expect(&p, end, '-') || !ReadHex32(&p, end, &when))
        return false;
    if (bracket && !Expect(&p, end, '>')) return false;
    // Trailing characters make the token invalid, including a closing bracket without an opening
    // one.
    if (p != end) return false;
    if (siteID) *siteID = site;
    if (objectID) *objectID = object;
    if (ownerUser) *ownerUser = user;
    if (created) *created = when;
    return true;
}

// ---- DAVLockList ----------------------------------------------------------------------------

void DAVLockList::Init(uint32_t siteID, DAVLockClockProc clock, void* userData) {
    // Drops the old contents first, since entries are judged by the site and clock set below.
    Clear();
    fSiteID = siteID;
    fClock = clock;
    fUserData = userData;
}

// Site, clock and user data stay, so the list can be filled again at once. The object ID is lost
// and must be set before the next ReadText.
void DAVLockList::Clear() {
    fPath.clear();
    fHasPath = false;
    fObjectID = fReplacementID = 0;
    fLevel = -1;
    fEntries.clear();
    fEntries.shrink_to_fit();
    fTokenMatched = false;
    fUnreadable = false;
}

const DAVLockEntry* DAVLockList::GetEntry(int32_t i) const {
    return i >= 0 && i < GetCount() ? &fEntries[size_t(i)] : nullptr;
}

// Counts the unexpired locks that reach at least minDepth levels down; 0 asks about the resource
// itself, 1 about its direct members.
int32_t DAVLockList::CountActive(int32_t minDepth) const {
    if (minDepth < 0) return 0;
    // A text that did not read is one lock of every depth.
    if (fUnreadable) return 1;
    const uint32_t now = Now();
    int32_t n = 0;
    for (const DAVLockEntry& e : fEntries)
        if (e.depth >= minDepth && e.IsActive(now)) n++;
    return n;
}

// n counts only matching locks: with an active, an expired and an active entry of sufficient
// depth, n = 1 gives the third. It is therefore no index for Replace or Remove. The pointer
// belongs to the list and does not survive changes to it.
const DAVLockEntry* DAVLockList::GetActive(int32_t n, int32_t minDepth) const {
    if (n < 0 || minDepth < 0) return nullptr;
    const uint32_t now = Now();
    for (const DAVLockEntry& e : fEntries)
        if (e.depth >= minDepth && e.IsActive(now) && n-- == 0) return &e;
    return nullptr;
}

// A null path is remembered as having none, apart from an empty one. If memory runs out, the
// object ID is already changed.
bool DAVLockList::SetObject(uint64_t objectID, const char* path) {
    fObjectID = objectID;
    try {
        fHasPath = path != nullptr;
        fPath = path ? path : "";
    } catch (const std::bad_alloc&) {
        fHasPath = false;
        return false;
    }
    return true;
}

// Takes the contents and leaves the caller's entry cleared; on failure the entry is untouched.
bool DAVLockList::Add(DAVLockEntry* entry) {
    if (!entry) return false;
    try {
        // Growing first keeps a failed allocation apart from the move, so push_back has nothing
        // left to allocate.
        fEntries.reserve(fEntries.size() + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    fEntries.push_back(std::move(*entry));
    entry->Clear();
    return true;
}

bool DAVLockList::Replace(int32_t i, DAVLockEntry* entry) {
    if (!entry || i < 0 || i >= GetCount()) return false;
    fEntries[size_t(i)] = std::move(*entry);
    entry->Clear();
    return true;
}

// An index out of range is ignored. Later entries move down by one, so indexes and pointers
// obtained earlier no longer fit.
void DAVLockList::Remove(int32_t i) {
    if (i >= 0 && i < GetCount()) fEntries.erase(fEntries.begin() + i);
}

bool DAVLockList::Covers(uint64_t tokenObjectID, const DAVLockEntry& e) const {
    // Replacement and token IDs are 0 when unset, so a token with object 0 would otherwise match
    // them.
    if (tokenObjectID == 0) return false;
    return tokenObjectID == fObjectID || tokenObjectID == fReplacementID || tokenObjectID == e.tokenObjectID;
}

// Finds an active lock by its token without marking it as submitted. The index counts expired
// entries too and so suits Replace and Remove. With copyTo, running out of memory also gives
// false.
bool DAVLockList::FindByToken(const char* token, int32_t* outIndex, DAVLockEntry* copyTo) const {
    uint32_t site = 0, user = 0, created = 0;
    uint64_t object = 0;
    if (!ParseLockToken(token, &site, &object, &user, &created) || site != fSiteID) return false;
    for (size_t i = 0; i < fEntries.size(); i++) {
        const DAVLockEntry& e = fEntries[i];
        if (e.ownerUser != user || e.created != created || !Covers(object, e)) continue;
        if (!e.IsActive(Now())) return false;
        if (outIndex) *outIndex = int32_t(i);
        return copyTo ? copyTo->CopyFrom(&e) : true;
    }
    return false;
}

// Unlike FindByToken, this also demands a lock that reaches minDepth, and it records the match in
// the list.
bool DAVLockList::ValidateToken(const char* token, int32_t minDepth, int32_t* outIndex) {
    if (!token || minDepth < 0) return false;
    uint32_t site = 0, user = 0, created = 0;
    uint64_t object = 0;
    if (!ParseLockToken(token, &site, &object, &user, &created) || site != fSiteID) return false;
    for (size_t i = 0; i < fEntries.size(); i++) {
        const DAVLockEntry& e = fEntries[i];
        if (!Covers(object, e)) return false;
        if (e.ownerUser != user || e.created != created) continue;
        if (!e.IsActive(Now()) || e.depth < minDepth) return false;
        if (outIndex) *outIndex = int32_t(i);
        // Stays set until Clear, so TokenMatched can tell later that a valid token for this
        // resource was submitted.
        fTokenMatched = true;
        return true;
    }
    return false;
}

// Object 0x12 with an exclusive depth 0 lock of owner bob, created at 0x64 and not refreshed
// since, timeout 600, user 5, gives 12;"bob"-0-A-64-*-258-5; as its text. ReadText is the
// counterpart, and both must change together.
bool DAVLockList::WriteText(std::string* out, size_t bound) const {
    out->clear();
    // An empty text would read back as no locks, so an unreadable list reports failure instead.
    if (fUnreadable) return false;
    const uint32_t now = Now();
    const bool replaced = fReplacementID != 0 && fReplacementID != fObjectID;
    try {
        bool any = false;
        for (const DAVLockEntry& e : fEntries) {
            // Expired locks are dropped here. When none is active the result is an empty text
            // without a header, and still true.
            if (!e.IsActive(now)) continue;
            if (!any) {
                // After a replacement the header names the new object, so that the text is
                // accepted for it.
                AppendHex(out, replaced ? fReplacementID : fObjectID);
                *out += ';';
                any = true;
            }
            *out += '"';
            EscapeOwner(e.ownerText, out);
            *out += e.scope == kDAVLockShared ? "\"-1-" : "\"-0-";
            *out += char('A' + std::clamp(e.depth, 0, int32_t(kDAVLockDepthInfinity)));
            *out += '-';
            AppendHex(out, e.created);
            *out += '-';
            if (e.refreshed == e.created) *out += '*';
            else AppendHex(out, e.refreshed);
            *out += '-';
            AppendHex(out, e.timeout);
            *out += '-';
            AppendHex(out, e.ownerUser);
            // Clients go on using the token they were given, so the object ID in it is kept when
            // it differs from the header. A lock of object 12 written for its replacement 34 gets
            // the header 34; and ends in -12. An ID kept from an earlier replacement takes
            // precedence.
            uint64_t token = 0;
            if (e.tokenObjectID != 0 && e.tokenObjectID != fObjectID) token = e.tokenObjectID;
            else if (replaced) token = fObjectID;
            if (token) {
                *out += '-';
                AppendHex(out, token);
            }
            *out += ';';
            // Tested after each record. The text is emptied rather than cut, as a cut one could
            // not be read again.
            if (out->size() > bound) {
                out->clear();
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return false;
    }
    return true;
}

// SetObject must come first, because the header is compared with the object ID. Records are added
// to those already in the list, and the ones read before an error stay, so the caller clears the
// list after a failure.
bool DAVLockList::ReadText(const char* text, size_t length, bool* foreign) {
    if (foreign) *foreign = false;
    if (!text) return false;
    const char* p = text;
    const char* end = text + length;
    // What the store may keep behind the text.
    while (end > p && (end[-1] == 0 || end[-1] == ' ' || end[-1] == '\r' || end[-1] == '\n')) end--;
    // A text with nothing but padding is valid and means no locks.
    if (p == end) return true;
    uint64_t object = 0;
    if (!ReadHex(&p, end, 16, &object) || !Expect(&p, end, ';')) return false;
    // Only a header that parsed can name another object; a damaged one fails without setting
    // foreign.
    if (object != fObjectID) {
        if (foreign) *foreign = true;
        return false;
    }
    while (p < end) {
        DAVLockEntry e;
        // The owner: between double quotes (nothing inside them when there is none).
        const char* ownerStart = p;
        const char* ownerEnd = nullptr;
        if (*p == '"') {
            ownerStart = ++p;
            // The next quote does end the owner, since EscapeOwner writes a quote inside the text
            // as %22.
            ownerEnd = static_cast<const char*>(memchr(p, '"', size_t(end - p)));
            if (!ownerEnd) return false;
            p = ownerEnd + 1;
        } else {
            while (p < end && *p != '-') p++;
            ownerEnd = p;
        }
        if (!UnescapeOwner(ownerStart, ownerEnd, &e.ownerText) || !Expect(&p, end, '-')) return false;
        if (p + 2 > end || (*p != '0' && *p != '1') || p[1] != '-') return false;
        e.scope = uint32_t(*p - '0');
        p += 2;
        if (p + 2 > end || *p < 'A' || *p > 'C' || p[1] != '-') return false;
        // The letters A to C stand for depths 0 to 2.
        e.depth = *p - 'A';
        p += 2;
        if (!ReadHex32(&p, end, &e.created) || !Expect(&p, end, '-')) return false;
        // The star means that the lock was not refreshed after its creation, so both times are
        // equal.
        if (p < end && *p == '*') {
            e.refreshed = e.created;
            p++;
        } else if (!ReadHex32(&p, end, &e.refreshed)) {
            return false;
        }
        if (!Expect(&p, end, '-') || !ReadHex32(&p, end, &e.timeout) || !Expect(&p, end, '-') ||
            !ReadHex32(&p, end, &e.ownerUser))
            return false;
        // The optional last number is the object ID in the client's token, present when it differs
        // from the header.
        if (p < end && *p == '-') {
            p++;
            if (!ReadHex(&p, end, 16, &e.tokenObjectID)) return false;
        }
        // The semicolon is required after the last record too, so a text cut off inside a record
        // fails instead of losing a lock unnoticed.
        if (!Expect(&p, end, ';') || !Add(&e)) return false;
    }
    return true;
}

// ---- DAVPathLockList ------------------------------------------------------------------------

void DAVPathLockList::Init(uint32_t siteID, DAVLockClockProc clock, void* userData) {
    // The elements carry their own site and clock, so those made with the old settings are
    // removed.
    Destroy();
    fSiteID = siteID;
    fClock = clock;
    fUserData = userData;
}

// Deletes the element lists, which ends the life of pointers obtained from GetAt. Site and clock
// stay, so elements can be added again right away.
void DAVPathLockList::Destroy() {
    fElements.clear();
    fElements.shrink_to_fit();
    fTargetElements = 0;
}

// The list keeps ownership. Null for an index out of range, which the At methods below turn into
// null, 0 or false.
DAVLockList* DAVPathLockList::GetAt(int32_t i) const {
    return i >= 0 && i < GetCount() ? fElements[size_t(i)].get() : nullptr;
}

const char* DAVPathLockList::GetPathAt(int32_t i) const {
    DAVLockList* l = GetAt(i);
    return l ? l->GetPath() : nullptr;
}

uint64_t DAVPathLockList::GetObjectIDAt(int32_t i) const {
    DAVLockList* l = GetAt(i);
    return l ? l->GetObjectID() : 0;
}

int32_t DAVPathLockList::CountActiveAt(int32_t i, int32_t minDepth) const {
    DAVLockList* l = GetAt(i);
    return l ? l->CountActive(minDepth) : 0;
}

bool DAVPathLockList::TokenMatchedAt(int32_t i) const {
    DAVLockList* l = GetAt(i);
    return l && l->TokenMatched();
}

const DAVLockEntry* DAVPathLockList::GetActiveAt(int32_t i, int32_t n, int32_t minDepth) const {
    DAVLockList* l = GetAt(i);
    return l ? l->GetActive(n, minDepth) : nullptr;
}

const DAVLockEntry* DAVPathLockList::GetEntryAt(int32_t i, int32_t n) const {
    DAVLockList* l = GetAt(i);
    return l ? l->GetEntry(n) : nullptr;
}

bool DAVPathLockList::ReplaceAt(int32_t i, int32_t n, DAVLockEntry* entry) {
    DAVLockList* l = GetAt(i);
    return l && l->Replace(n, entry);
}

void DAVPathLockList::RemoveAt(int32_t i, int32_t n) {
    if (DAVLockList* l = GetAt(i)) l->Remove(n);
}

// A missing element gives an empty text and true, the same as an element without active locks.
bool DAVPathLockList::WriteTextAt(int32_t i, std::string* out, size_t bound) const {
    DAVLockList* l = GetAt(i);
    if (!l) {
        out->clear();
        return true;
    }
    return l->WriteText(out, bound);
}

// Counts the locks that reach the resource at startDepth below element first. Starting with 0, the
// first element counts locks of every depth, its parent those from depth 1, and so on up to
// infinity. Elements before first do not raise the depth.
int32_t DAVPathLockList::CountActiveAlongPath(int32_t startDepth, int32_t first) const {
    if (startDepth < 0) return 0;
    int32_t n = 0, d = startDepth;
    for (int32_t i = std::max(first, 0); i < GetCount(); i++) {
        n += CountActiveAt(i, d);
        if (d < kDAVLockDepthInfinity) d++;
    }
    return n;
}

bool DAVPathLockList::FindByToken(const char* name, const char* token, int32_t* outIndex, DAVLockEntry* copyTo,
                                  int32_t* outElement, int32_t first) const {
    uint32_t site = 0;
    uint64_t object = 0;
    if (!token || !ParseLockToken(token, &site, &object, nullptr, nullptr) || site != fSiteID || object == 0)
        return false;
    // The first element with a matching object, and a matching path when a name is given, decides
    // alone; the elements above it are not tried.
    for (int32_t i = std::max(first, 0); i < GetCount(); i++) {
        DAVLockList* l = GetAt(i);
        if (!l || (l->GetObjectID() != object && l->GetFirstTokenObjectID() != object)) continue;
        if (name && (!l->GetPath() || !DAVSameResource(l->GetPath(), name))) continue;
        // Set before the entries are searched, so it can be filled in although the result is
        // false.
        if (outElement) *outElement = i;
        return l->FindByToken(token, outIndex, copyTo);
    }
    return false;
}

// Accepts a token only if its lock reaches down from its element to the resource: one level above
// the start, a lock needs depth startDepth + 1, with infinity as the limit.
bool DAVPathLockList::ValidateToken(const char* token, int32_t startDepth, int32_t* outElement, int32_t* outIndex,
                                    int32_t first) {
    uint32_t site = 0;
    uint64_t object = 0;
    if (!token || startDepth < 0) return false;
    if (!ParseLockToken(token, &site, &object, nullptr, nullptr) || site != fSiteID) return false;
    int32_t d = startDepth;
    for (int32_t i = std::max(first, 0); i < GetCount(); i++) {
        DAVLockList* l = GetAt(i);
        if (l && l->GetObjectID() == object && l->ValidateToken(token, d, outIndex)) {
            if (outElement) *outElement = i;
            return true;
        }
        // Raised for elements that do not match as well, since each of them is one more level.
        if (d < kDAVLockDepthInfinity) d++;
    }
    return false;
}

// Adds a placeholder for a resource without locks, so that the elements above it keep their
// distance. An object ID of 0 or an empty path is refused.
bool DAVPathLockList::AddEmpty(uint64_t objectID, const char* path) {
    if (objectID == 0 || !path || !*path) return false;
    std::unique_ptr<DAVLockList> l(new (std::nothrow) DAVLockList(fSiteID, fClock, fUserData));
    if (!l || !l->SetObject(objectID, path)) return false;
    return AddList(&l);
}

// On success the list belongs to this object and the caller's pointer is null; on failure the
// caller still owns it. Elements must be added deepest first.
bool DAVPathLockList::AddList(std::unique_ptr<DAVLockList>* list) {
    if (!list || !*list) return false;
    try {
        fElements.push_back(std::move(*list));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
