// vCard content-line parser: physical lines, folding, groups, parameters, escapes and
// quoted-printable values, the lookups and the dump back to text.
#include "mime/vparsers.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "vparse_internal.h"
#include "zp/zp_date.h"
#include "zp/zp_hex.h"
#include "zp/zp_locale.h"
#include "zp/zp_log.h"

// ---- strings -----------------------------------------------------------------------------------

char* VCardStrDup(const char* text, size_t count) {
    // A count of 0 means the whole string; any other count is an upper limit that also stops at a
    // NUL, so "TEL;HOME" with 3 gives "TEL". The caller owns the copy.
    if (text == nullptr) return nullptr;
    size_t n = count ? strnlen(text, count) : std::strlen(text);
    char* p = static_cast<char*>(ZPNewPtr(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

// The copy is made before the old string is freed, so text may point into the field being
// replaced. A null text empties the field and yields kVParseNoMemory, which is why the parameter
// setters deal with null before they call this.
static int32_t StoreCopy(char*& field, const char* text) {
    char* copy = text ? VCardStrDup(text) : nullptr;
    if (field) ZPDisposePtr(field);
    field = copy;
    return field ? 0 : kVParseNoMemory;
}

// A backslash hides the character after it and a double quote switches hiding on or off, so in
// X="a:b":5 a search for ':' finds the second colon. An unclosed quote hides everything up to the
// end of the text.
const char* VCardFindUnquoted(const char* text, char c) {
    if (text == nullptr) return nullptr;
    bool quoted = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0') return nullptr;
            ++p;
            continue;
        }
        if (*p == '"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && *p == c) return p;
    }
    return nullptr;
}

// Works in place: each escape shrinks from two characters to one, so the write pointer cannot
// overtake the read pointer. Both \n and \N become a CR, the line end used inside values; any
// other escaped character stands for itself, so a\,b becomes a,b.
char* VCardUnescape(char* text) {
    if (text == nullptr) return nullptr;
    char* w = text;
    for (const char* r = text; *r; ++r) {
        if (*r != '\\') {
            *w++ = *r;
            continue;
        }
        ++r;
        if (*r == '\0') break;  // a backslash at the very end is dropped
        *w++ = (*r == 'n' || *r == 'N') ? '\r' : *r;
    }
    *w = '\0';
    return text;
}

// Also decodes in place, three characters into at most one: "=41=0D=0A" becomes "A" and a CR.
// Malformed sequences do not fail; each kind has its own branch, and the length tests come first
// so that nothing past the terminator is read.
char* VCardDecodeQP(char* text) {
    if (text == nullptr) return nullptr;
    char* w = text;
    const char* r = text;
    while (*r) {
        if (*r != '=') {
            *w++ = *r++;
            continue;
        }
        if (r[1] == '\0') break;                      // soft break at the end
        // Only the "=" goes; the character after it is read again as ordinary text, so "=G1" gives
        // "G1".
        if (ZPHexDigitValue(r[1]) < 0) {                     // "=" before a non-digit is dropped
            ++r;
            continue;
        }
        if (r[2] == '\0') break;                      // "=" and one digit at the end
        if (ZPHexDigitValue(r[2]) < 0) {                     // copied as they stand
            *w++ = r[0];
            *w++ = r[1];
            *w++ = r[2];
            r += 3;
            continue;
        }
        char b = char(ZPHexDigitValue(r[1]) * 16 + ZPHexDigitValue(r[2]));
        if (b != '\n') *w++ = b;  // =0D=0A leaves the one CR of the internal line end
        r += 3;
    }
    *w = '\0';
    return text;
}

// Stops at count characters or at the NUL, whichever comes first. The terminator itself is not
// matched, so a search for '\0' gives null.
const char* FindCharN(const char* text, char c, size_t count) {
    if (text == nullptr) return nullptr;
    for (size_t i = 0; i < count && text[i] != '\0'; ++i)
        if (text[i] == c) return text + i;
    return nullptr;
}

// ---- parameters and items ----------------------------------------------------------------------

void tVCardParam::Clear() {
    ZPDisposePtrAndClear(name);
    ZPDisposePtrAndClear(value);
}

// Null is a valid argument here: it clears the name and reports success. A parameter without a
// name is how a bare word such as ";HOME" is stored.
int32_t tVCardParam::SetName(const char* text) {
    if (text == nullptr) {
        ZPDisposePtrAndClear(name);
        return 0;
    }
    return StoreCopy(name, text);
}

int32_t tVCardParam::SetValue(const char* text) {
    if (text == nullptr) {
        ZPDisposePtrAndClear(value);
        return 0;
    }
    return StoreCopy(value, text);
}

// The value is left untouched when the name cannot be stored.
int32_t tVCardParam::Set(const char* n, const char* v) {
    int32_t rc = SetName(n);
    return rc ? rc : SetValue(v);
}

// The old value is freed only after both parts have been copied, so a failed allocation leaves it
// as it was. Copying b + 1 bytes brings the terminator along.
int32_t tVCardParam::AppendValue(const char* text) {
    if (text == nullptr) return kVParseNoMemory;
    if (value == nullptr) return StoreCopy(value, text);
    size_t a = std::strlen(value), b = std::strlen(text);
    char* joined = static_cast<char*>(ZPNewPtr(a + b + 1));
    if (joined == nullptr) return kVParseNoMemory;
    std::memcpy(joined, value, a);
    std::memcpy(joined + a, text, b + 1);
    ZPDisposePtr(value);
    value = joined;
    return 0;
}

tVCardParam* NewVCardParam(const char* name, const char* value) {
    auto* p = new (std::nothrow) tVCardParam;
    if (p == nullptr) return nullptr;
    if (p->Set(name, value) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

// Takes the head by reference and leaves it null, so the caller's pointer does not dangle. The
// next link must be read before its node is deleted.
void DisposeParamList(tVCardParam*& list) {
    while (list) {
        tVCardParam* next = list->next;
        delete list;
        list = next;
    }
}

// Keeps the order by writing through a pointer to the last empty link. Null means either an empty
// source or no memory; MergeParams rules out the empty source first, so that it can read null as a
// failure.
tVCardParam* CloneParamList(const tVCardParam* list) {
    tVCardParam* head = nullptr;
    tVCardParam** tail = &head;
    for (const tVCardParam* p = list; p; p = p->next) {
        tVCardParam* copy = NewVCardParam(p->name, p->value);
        if (copy == nullptr) {
            DisposeParamList(head);
            return nullptr;
        }
        *tail = copy;
        tail = &copy->next;
    }
    return head;
}

void tVCardItem::Clear() {
    ZPDisposePtrAndClear(group);
    ZPDisposePtrAndClear(name);
    ZPDisposePtrAndClear(value);
    DisposeParamList(params);
    // The cursor pointed into the list just freed and must not outlive it.
    paramCursor = nullptr;
}

// Unlike the tVCardParam setters, these three report kVParseNoMemory for a null text, and the
// field ends up empty.
int32_t tVCardItem::SetGroup(const char* text) { return StoreCopy(group, text); }
int32_t tVCardItem::SetName(const char* text) { return StoreCopy(name, text); }
int32_t tVCardItem::SetValue(const char* text) { return StoreCopy(value, text); }

// Takes over the whole chain, not just its first node, and nulls the caller's pointer to show that
// ownership has moved.
int32_t tVCardItem::AppendParam(tVCardParam*& list) {
    if (list == nullptr) return 0;
    tVCardParam** tail = &params;
    while (*tail) tail = &(*tail)->next;
    *tail = list;
    list = nullptr;
    return 0;
}

// An item without parameters receives a copy of the whole list. Otherwise only names already
// present are updated and no new ones are added: TYPE=HOME merged with TYPE=WORK and PREF=1
// becomes TYPE=WORK alone. If the list repeats a name, its last value wins.
int32_t tVCardItem::MergeParams(const tVCardParam* list) {
    if (params == nullptr) {
        if (list == nullptr) return 0;
        params = CloneParamList(list);
        return params ? 0 : kVParseNoMemory;
    }
    for (tVCardParam* mine = params; mine; mine = mine->next) {
        if (mine->name == nullptr) continue;
        for (const tVCardParam* theirs = list; theirs; theirs = theirs->next) {
            if (theirs->name == nullptr || strcasecmp(mine->name, theirs->name) != 0) continue;
            // Equal values are skipped to spare an allocation. A null value in the list clears the
            // item's own value.
            if (!vparse::SameValue(mine->value, theirs->value) && mine->SetValue(theirs->value) != 0)
                return kVParseNoMemory;
        }
    }
    return 0;
}

tVCardParam* tVCardItem::FirstParam() { return paramCursor = params; }
// Once the cursor is null it stays null until FirstParam sets it again.
tVCardParam* tVCardItem::NextParam() { return paramCursor = paramCursor ? paramCursor->next : nullptr; }
tVCardParam* tVCardItem::LastParam() const {
    tVCardParam* p = params;
    while (p && p->next) p = p->next;
    return p;
}

// ---- shared internals --------------------------------------------------------------------------

namespace vparse {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void TrimRight(std::string& s) {
    while (!s.empty() && IsBlank(s.back())) s.pop_back();
}

// The counterpart of VCardUnescape: CR, LF and the pair CR LF each come out as the two characters
// \n, so an LF reads back as a CR. escapeQuote decides whether a double quote gets a backslash,
// which keeps VCardFindUnquoted from taking it as the start of a quoted run.
void AppendEscaped(std::string& out, const char* text, bool escapeQuote) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '\\': out += "\\\\"; break;
            case '\r':
                if (p[1] == '\n') ++p;
                out += "\\n";
                break;
            case '\n': out += "\\n"; break;
            case '\x01': break;  // the stored line end never appears inside a value
            case '"':
                if (escapeQuote) out += '\\';
                out += '"';
                break;
            default: out += *p;
        }
    }
}

// Also escapes characters at which ParseVCardLine splits, so that a name containing a ';' is read
// back as one name.
void AppendEscapedName(std::string& out, const char* text) {
    for (const char* p = text; *p; ++p) {
        if (*p == ':' || *p == ';' || *p == '=' || *p == ',') {
            out += '\\';
            out += *p;
            continue;
        }
        // AppendEscaped receives one character at a time and cannot see a following LF, so the
        // pair has to be handled in this loop.
        const char one[2] = {*p, '\0'};
        AppendEscaped(out, one, true);
        // A CR LF pair is one line break.
        if (*p == '\r' && p[1] == '\n') ++p;
    }
}

std::string Printable(const char* text) { return LogEscapeText(text ? std::string_view(text) : std::string_view()); }

// Two nulls are equal, but null and an empty string are not. The comparison is case-sensitive,
// unlike the one used for names.
bool SameValue(const char* a, const char* b) {
    return a == nullptr ? b == nullptr : (b != nullptr && std::strcmp(a, b) == 0);
}

// Overwrites each separator with a NUL and returns pointers into text, so the buffer must outlive
// the result. There is always at least one part, and empty parts are kept: "TEL;HOME;" gives
// "TEL", "HOME" and "".
std::vector<char*> SplitUnquoted(char* text, char sep) {
    std::vector<char*> parts;
    char* cur = text;
    for (;;) {
        parts.push_back(cur);
        char* p = const_cast<char*>(VCardFindUnquoted(cur, sep));
        if (p == nullptr) break;
        *p = '\0';
        cur = p + 1;
    }
    return parts;
}

// Hands rc back so that a caller can log and return in one statement.
int32_t Fail(int32_t rc, const char* prefix) {
    LogIMMIMEIn(1, "%s: FAIL: %s", prefix, rc == kVParseError ? "parse error" : "out of memory");
    return rc;
}

}  // namespace vparse

using namespace vparse;

// ---- the parser --------------------------------------------------------------------------------

CVCardParser::CVCardParser(int64_t logId) : logId_(logId) {}

// The parser owns the items in its list; callers of the lookups only borrow them.
CVCardParser::~CVCardParser() {
    for (tVCardItem* item : items_) delete item;
}

// Cuts a chunk into physical lines at CR, LF and, when soh is set, at \x01. An unfinished tail
// waits in carry_: "BEGIN:VC" followed by "ARD\r\n" in the next chunk produces the single line
// "BEGIN:VCARD".
int32_t CVCardParser::FeedChunk(const char* data, size_t length, bool soh) {
    // A NUL ends the text of the chunk: the line before it is complete, the rest is dropped.
    const char* nul = static_cast<const char*>(std::memchr(data, 0, length));
    if (nul) length = size_t(nul - data);
    int32_t first = 0;
    size_t pos = 0;
    while (pos < length) {
        size_t term = pos;
        while (term < length && data[term] != '\r' && data[term] != '\n' && !(soh && data[term] == '\x01')) ++term;
        if (term == length) {
            carry_.append(data + pos, length - pos);  // the line ends in a later chunk
            pos = length;
            break;
        }
        // This also covers a CR LF split between two chunks: the CR completed the line earlier,
        // and the LF now arrives alone. With text in carry_ the terminator completes that text
        // instead, so the test needs both conditions.
        if (term == pos && carry_.empty()) {  // an empty line (or the LF of a CR LF) is skipped
            ++pos;
            continue;
        }
        std::string piece = std::move(carry_);
        // A moved-from string has an unspecified content, so it is cleared before it collects the
        // next tail.
        carry_.clear();
        piece.append(data + pos, term - pos);
        pos = term + 1;
        if (data[term] != '\n' && pos < length && data[pos] == '\n') ++pos;
        // A line that does not parse costs that line alone: the rest of the chunk is still read
        // (a card fed whole is not cut after its first bad line), and the chunk reports the
        // first failure. Out of memory ends the chunk.
        int32_t rc = PutPhysicalLine(piece.data(), piece.size());
        if (rc == kVParseNoMemory) return rc;
        if (rc != 0 && first == 0) first = rc;
    }
    // The NUL also completes the text collected in carry_, which would otherwise wait for a
    // terminator and be joined to the next chunk.
    if (nul && !carry_.empty()) {
        std::string piece = std::move(carry_);
        carry_.clear();
        int32_t rc = PutPhysicalLine(piece.data(), piece.size());
        if (rc != 0 && first == 0) first = rc;
    }
    return first;
}

// Holds back one line, because only the start of the next one tells whether it is complete.
// "NOTE:ab" followed by " cd" becomes "NOTE:abcd", with exactly one blank removed. The result
// therefore concerns the line before this piece, not the piece itself.
int32_t CVCardParser::PutPhysicalLine(const char* piece, size_t length) {
    if (length == 0) return 0;
    if (havePending_ && IsBlank(piece[0])) {
        pending_.append(piece + 1, length - 1);
        return 0;
    }
    // A first line that begins with a blank also lands here, since there is nothing for it to
    // continue.
    if (!havePending_) {
        pending_.assign(piece, length);
        havePending_ = true;
        return 0;
    }
    std::string line = std::move(pending_);
    // The new piece is stored before OnLine runs, so a failure in the finished line does not lose
    // it.
    pending_.assign(piece, length);
    return OnLine(line);
}

int32_t CVCardParser::FlushPendingLine() {
    // The last line may lack a line end. It has to go through PutPhysicalLine first, since it may
    // be a continuation of the pending line.
    if (!carry_.empty()) {
        std::string piece = std::move(carry_);
        carry_.clear();
        int32_t rc = PutPhysicalLine(piece.data(), piece.size());
        if (rc != 0) {
            havePending_ = false;
            pending_.clear();
            return rc;
        }
    }
    if (!havePending_) return 0;
    havePending_ = false;
    std::string line = std::move(pending_);
    pending_.clear();
    return OnLine(line);
}

// Feed the text in chunks of any size, then call once with null data: only that call hands over
// the last line, which is held back until then. Here \x01 is ordinary text and does not end a
// line.
int32_t CVCardParser::vCardParse(const void* data, size_t length) {
    // The string buffers report lack of memory by exception; callers get it as a return code.
    try {
        if (data == nullptr) {
            endOfInput = 1;
            return FlushPendingLine();
        }
        return FeedChunk(static_cast<const char*>(data), length, false);
    } catch (const std::bad_alloc&) {
        LogIMMIMEIn(1, "VCardParse: FAIL: %s", "out of memory");
        return kVParseNoMemory;
    }
}

// Splits first and unescapes each piece afterwards, so escaped separators do not split. The line
// home.TEL;TYPE=CELL;PREF:1\,2 gives group "home", name "TEL", parameter TYPE=CELL, an unnamed
// parameter "PREF" and value "1,2". The pieces all point into trimmed until the item takes its
// copies.
int32_t CVCardParser::ParseVCardLine(const std::string& line) {
    LogIMMIMEIn(5, "vCardParse: line='%s'", Printable(line.c_str()).c_str());
    // The line may hold a NUL of its own only if a caller built it so; it ends the text.
    std::string trimmed(line.c_str());
    TrimRight(trimmed);
    if (trimmed.empty()) return Fail(kVParseError, "VCardParse");
    char* text = trimmed.data();
    char* colon = const_cast<char*>(VCardFindUnquoted(text, ':'));
    if (colon == nullptr) return Fail(kVParseError, "VCardParse");
    *colon = '\0';
    // Cutting at the colon first keeps any '.', ';' or '=' in the value out of the searches below.
    char* value = VCardUnescape(colon + 1);

    // Until it is released, the item is freed on each early return and when a string or vector
    // throws.
    std::unique_ptr<tVCardItem> item(new (std::nothrow) tVCardItem);
    if (!item) return Fail(kVParseNoMemory, "VCardParse");
    char* rest = text;
    if (char* dot = const_cast<char*>(VCardFindUnquoted(text, '.'))) {
        *dot = '\0';
        if (item->SetGroup(VCardUnescape(text)) != 0) return Fail(kVParseNoMemory, "VCardParse");
        rest = dot + 1;
    }
    std::vector<char*> parts = SplitUnquoted(rest, ';');
    // Part 0 is the property name; the parameters start at 1.
    for (size_t i = 1; i < parts.size(); ++i) {
        char* part = parts[i];
        char* eq = const_cast<char*>(VCardFindUnquoted(part, '='));
        if (eq) {
            *eq = '\0';
            char* pvalue = eq + 1;
            // This parameter is used up here and not stored, because the item holds the decoded
            // value and Dump writes it without the encoding. Backslash escapes were resolved
            // earlier, so a backslash that comes out of the decoding stays literal.
            if (strcasecmp(part, "ENCODING") == 0 && strcasecmp(pvalue, "QUOTED-PRINTABLE") == 0) {
                VCardDecodeQP(value);
                continue;
            }
            LogIMMIMEIn(6, "vCardParse: pname='%s', pvalue='%s'", Printable(part).c_str(), Printable(pvalue).c_str());
            tVCardParam* p = NewVCardParam(VCardUnescape(part), VCardUnescape(pvalue));
            if (p == nullptr) return Fail(kVParseNoMemory, "VCardParse");
            item->AppendParam(p);
        } else {
            LogIMMIMEIn(6, "vCardParse: pname='%s'", Printable(part).c_str());
            // A word without '=' is kept as a value with a null name, which FormatParams and Dump
            // write back without the '='.
            tVCardParam* p = NewVCardParam(nullptr, VCardUnescape(part));
            if (p == nullptr) return Fail(kVParseNoMemory, "VCardParse");
            item->AppendParam(p);
        }
    }
    LogIMMIMEIn(6, "VCardParse: prop='%s', value='%s'", Printable(parts[0]).c_str(), Printable(value).c_str());
    if (item->SetName(VCardUnescape(parts[0])) != 0 || item->SetValue(value) != 0)
        return Fail(kVParseNoMemory, "VCardParse");
    // AddItem takes a raw pointer and nulls it only on success; on failure the item still belongs
    // to this function and is deleted here.
    tVCardItem* raw = item.release();
    if (AddItem(&raw) != 0) {
        delete raw;
        return Fail(kVParseNoMemory, "VCardParse");
    }
    return 0;
}

// Ownership moves to the list only when the item was stored, which the caller sees by its pointer
// becoming null.
int32_t CVCardParser::AddItem(tVCardItem** item) {
    if (item == nullptr || *item == nullptr) return kVParseNoMemory;
    try {
        items_.push_back(*item);
    } catch (const std::bad_alloc&) {
        return kVParseNoMemory;
    }
    *item = nullptr;
    return 0;
}

// Names and groups compare without regard to case. A null group is not a wildcard: it matches only
// items that have no group, so "TEL" with null does not find home.TEL.
bool CVCardParser::Matches(const tVCardItem* item, const char* name, const char* group) {
    if (item->name == nullptr || strcasecmp(item->name, name) != 0) return false;
    if (group == nullptr) return item->group == nullptr;
    return item->group != nullptr && strcasecmp(item->group, group) == 0;
}

// Leaves cursor_ alone, so it can be used in the middle of a FindFirstItem and FindNextItem walk.
tVCardItem* CVCardParser::FindItem(const char* name, const char* group) const {
    if (name == nullptr) return nullptr;
    for (tVCardItem* item : items_)
        if (Matches(item, name, group)) return item;
    return nullptr;
}

tVCardItem* CVCardParser::FindFirstItem(const char* name, const char* group) {
    if (name == nullptr) return nullptr;
    cursor_ = -1;
    return FindNextItem(name, group);
}

// Resumes after cursor_, which the extension walk and RemoveItems share, so two such walks cannot
// be interleaved. The name and group may differ from those of the previous call.
tVCardItem* CVCardParser::FindNextItem(const char* name, const char* group) {
    if (name == nullptr) return nullptr;
    for (ptrdiff_t i = cursor_ + 1; i < ptrdiff_t(items_.size()); ++i) {
        if (Matches(items_[size_t(i)], name, group)) {
            cursor_ = i;
            return items_[size_t(i)];
        }
    }
    // Parks the cursor at the end, so that repeated calls keep returning null instead of starting
    // over.
    cursor_ = ptrdiff_t(items_.size());
    return nullptr;
}

// Frees the item, so pointers obtained from it become invalid. With the cursor on item 2 of 4,
// removing item 2 sets it to 1, and the next search starts at 2, where the former item 3 now
// stands.
bool CVCardParser::RemoveItemAt(size_t index) {
    if (index >= items_.size()) return false;
    delete items_[index];
    items_.erase(items_.begin() + ptrdiff_t(index));
    // A cursor on or after the removed item keeps its place: on it, it moves to the one before.
    if (cursor_ >= ptrdiff_t(index)) --cursor_;
    if (groupPos_ >= ptrdiff_t(index)) --groupPos_;
    if (pushedGroupPos_ >= ptrdiff_t(index)) --pushedGroupPos_;
    return true;
}

// Removes the items whose value is exactly equal, case included; a null value matches only items
// with a null value. It moves the shared cursor, so a walk in progress loses its place.
bool CVCardParser::RemoveItems(const char* name, const char* group, const char* value) {
    bool removed = false;
    for (tVCardItem* item = FindFirstItem(name, group); item; item = FindNextItem(name, group)) {
        // The item is gone after this call; the loop goes on from cursor_, which RemoveItemAt has
        // stepped back, so adjacent matches are not skipped.
        if (SameValue(item->value, value)) removed |= RemoveItemAt(size_t(cursor_));
    }
    return removed;
}

// The returned text and parameters belong to the item and last only until it is changed or
// removed. Null can mean no match or an item without a value. The cursor does not move.
const char* CVCardParser::Lookup(const char* name, const char* group, tVCardParam** params) const {
    tVCardItem* item = FindItem(name, group);
    if (params) *params = item ? item->params : nullptr;
    return item ? item->value : nullptr;
}

const char* CVCardParser::FindFirst(const char* name, const char* group, tVCardParam** params) {
    tVCardItem* item = FindFirstItem(name, group);
    if (params) *params = item ? item->params : nullptr;
    return item ? item->value : nullptr;
}

const char* CVCardParser::FindNext(const char* name, const char* group, tVCardParam** params) {
    tVCardItem* item = FindNextItem(name, group);
    if (params) *params = item ? item->params : nullptr;
    return item ? item->value : nullptr;
}

const char* CVCardParser::FirstExtension(const char** name, const char** group, tVCardParam** params) {
    if (name == nullptr || group == nullptr || params == nullptr) return nullptr;
    cursor_ = -1;
    return NextExtension(name, group, params);
}

// All three outputs are required, and they are left unchanged when no further name starts with
// "X-" in either case. Items from any group are reported.
const char* CVCardParser::NextExtension(const char** name, const char** group, tVCardParam** params) {
    if (name == nullptr || group == nullptr || params == nullptr) return nullptr;
    for (ptrdiff_t i = cursor_ + 1; i < ptrdiff_t(items_.size()); ++i) {
        tVCardItem* item = items_[size_t(i)];
        if (item->name && strncasecmp(item->name, "X-", 2) == 0) {
            cursor_ = i;
            *name = item->name;
            *group = item->group;
            *params = item->params;
            return item->value;
        }
    }
    cursor_ = ptrdiff_t(items_.size());
    return nullptr;
}

const char* CVCardParser::FirstGroup() {
    groupPos_ = -1;
    haveLastGroup_ = false;
    lastGroup_.clear();
    return NextGroup();
}

// Skips items whose group equals the last one returned, so a run is reported once, but a group
// that comes back after another is reported again: A, A, B, A gives A, B, A. Items without a group
// do not end a run.
const char* CVCardParser::NextGroup() {
    for (ptrdiff_t i = groupPos_ + 1; i < ptrdiff_t(items_.size()); ++i) {
        tVCardItem* item = items_[size_t(i)];
        if (item->group == nullptr) continue;
        if (haveLastGroup_ && strcasecmp(item->group, lastGroup_.c_str()) == 0) continue;
        groupPos_ = i;
        // A copy is kept because the item, and its group string with it, may be removed between
        // calls.
        lastGroup_ = item->group;
        haveLastGroup_ = true;
        return item->group;
    }
    // The position goes back to the start, so a caller must stop at null; calling on would walk
    // the list again.
    groupPos_ = -1;
    return nullptr;
}

// There is room for one saved position only: a second push is logged and then replaces the first.
// The name of the last group is saved too, since NextGroup needs it to skip the rest of a run.
void CVCardParser::PushCurrentGroupPos() {
    if (pushed_) LogIMMIMEIn(1, "PushCurrentGroupPos error: already pushed");
    pushedGroupPos_ = groupPos_;
    pushedLastGroup_ = lastGroup_;
    pushedHaveLastGroup_ = haveLastGroup_;
    pushed_ = true;
}

void CVCardParser::PopCurrentGroupPos() {
    if (!pushed_) {
        LogIMMIMEIn(1, "PopCurrentGroupPos error: not pushed");
        return;
    }
    groupPos_ = pushedGroupPos_;
    lastGroup_ = pushedLastGroup_;
    haveLastGroup_ = pushedHaveLastGroup_;
    pushedGroupPos_ = -1;
    pushed_ = false;
}

// Returns seconds shifted to local time, or 0 when the text cannot be read as a date. The mode
// matters only for value 3, which tries the dashed forms first.
int64_t CVCardParser::ParseDateTime(const char* text, int mode) {
    if (text == nullptr) return 0;
    int f[6] = {0, 0, 0, 0, 0, 0}, oh = 0, om = 0;
    char sign = 0;
    int64_t offset = 0;
    // The forms in the order they are tried; a form counts when every one of its fields is read
    // (what follows the last field is not checked).
    bool found = false;
    if (mode == 3 && sscanf(text, "%4d-%2d-%02dT%2d:%2d:%2dZ", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) == 6) {
        found = true;
    } else if (mode == 3 && sscanf(text, "%4d-%2d-%2d", &f[0], &f[1], &f[2]) == 3) {
        // The failed attempt before may have filled some time fields. In mode 3,
        // "2024-01-02T10:30" leaves 10 and 30 there, but only the date form counts, so the time is
        // reset to midnight.
        f[3] = f[4] = f[5] = 0;
        found = true;
    } else if (sscanf(text, "%4d%2d%02dT%2d:%2d:%2dZ", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) == 6) {
        found = true;
    } else if (sscanf(text, "%4d-%2d-%02dT%2d:%2d:%2d%c%2d:%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &sign, &oh,
                      &om) == 9) {
        // The offset is subtracted further down to reach UTC: 10:00:00+02:00 gives 7200 and so
        // 08:00, while -05:30 gives -19800 and moves the time forward. The other forms leave it at
        // 0.
        offset = int64_t(oh) * 3600 + int64_t(om) * 60;
        if (sign == '-') offset = -offset;
        found = true;
    } else if (sscanf(text, "%4d%2d%2d", &f[0], &f[1], &f[2]) == 3) {
        f[3] = f[4] = f[5] = 0;
        found = true;
    }
    if (!found) return 0;
    // The record's fields are 16 bits wide, so larger values are refused before the casts could
    // change them.
    for (int v : f)
        if (v < INT16_MIN || v > INT16_MAX) return 0;
    ZPDateTimeRec rec{int16_t(f[0]), int16_t(f[1]), int16_t(f[2]), int16_t(f[3]), int16_t(f[4]), int16_t(f[5]), 0};
    ZPSeconds utc = 0;
    // A date the calendar's scale does not hold (before 1904, past 9999) is no date, not the
    // local clock's offset alone.
    if (!ZPDateToSeconds(&rec, &utc)) return 0;
    const int64_t local = utc + ZPGetUTCOffset() - offset;
    return local > 0 ? local : 0;
}

// Writes text such as ";TYPE=HOME;PREF", cut to fit and always terminated once the buffer has room
// for a byte. With size 8, ";TYPE=HOME" ends as ";TYPE=H" and the loop stops.
void CVCardParser::FormatParams(const tVCardParam* params, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    size_t written = 0;
    for (const tVCardParam* p = params; p && written + 1 < size; p = p->next) {
        const char* value = p->value ? p->value : "";
        if (p->name)
            snprintf(buffer + written, size - written, ";%s=%s", p->name, value);
        else if (*value)
            snprintf(buffer + written, size - written, ";%s", value);
        // The length is measured because snprintf returns the length it would have needed, which
        // after a cut would push written past the buffer.
        written += std::strlen(buffer + written);
    }
}

// Writes each item as one unfolded line ended by a CR, in list order, and returns 0 when memory
// runs out. The caller receives a new handle.
ZPHandle CVCardParser::Dump() {
    std::string out;
    try {
        for (const tVCardItem* item : items_) {
            if (item->name == nullptr || item->value == nullptr) {
                LogIMMIMEIn(5, "VCardParser::Dump: invalid entry");
                continue;
            }
            // A line that begins with a blank would continue the one before it.
            const char* first = item->group ? item->group : item->name;
            // The backslash disappears again in VCardUnescape, so a name that starts with a space
            // is read back unchanged.
            if (IsBlank(first[0])) out += '\\';
            if (item->group) {
                AppendEscaped(out, item->group, false);
                out += '.';
            }
            AppendEscapedName(out, item->name);
            for (const tVCardParam* p = item->params; p; p = p->next) {
                out += ';';
                if (p->name) {
                    out += p->name;
                    out += '=';
                }
                if (p->value) AppendEscaped(out, p->value, false);
            }
            out += ':';
            AppendEscaped(out, item->value, false);
            out += '\r';
        }
        // This NUL is part of out.size(), so the handle contains a terminated string and is one
        // byte longer than the text.
        out += '\0';
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ZPHandle h = 0;
    if (ZPPtrToHandle(out.data(), &h, out.size()) != 0) return 0;
    return h;
}
