// SEARCH keys: the key text of a command read into a tree of key nodes, and the tree packed into
// the core server's search request (field records 1012-1033) plus the tests the request cannot
// express (message sequence numbers, UIDs, answered, recent), which the handler applies itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap4/imap_wire.h"
#include "zp/zp_codepage.h"

// ---- tokens -----------------------------------------------------------------------------------------

// One token of a SEARCH command: parentheses stand alone; quoted strings and literals are strings.
struct IMAPSearchToken {
    enum Kind : int { kAtom, kString, kOpen, kClose };
    Kind kind = kAtom;
    std::string text;
};

// Splits key text into tokens. A literal announcement "{n}" at the end of the text is left for
// the caller (it reads the bytes and goes on with the next line): *literal receives n and true is
// answered. False (with *bad set) for a broken quoted string or a broken announcement.
bool IMAPLexSearch(std::string_view text, std::vector<IMAPSearchToken>* out, uint64_t* literal, bool* announced,
                   bool* bad);

// ---- key tree ---------------------------------------------------------------------------------------

// Key ids: the row of the key table, plus 37/38 for the voice-message flag.
enum : int {
    kSKNone = 0, kSKAll = 1, kSKAnswered = 2, kSKBcc = 3, kSKBefore = 4, kSKBody = 5, kSKCc = 6,
    kSKDeleted = 7, kSKFlagged = 8, kSKFrom = 9, kSKKeyword = 10, kSKNew = 11, kSKOld = 12, kSKOn = 13,
    kSKRecent = 14, kSKSeen = 15, kSKSince = 16, kSKSubject = 17, kSKText = 18, kSKTo = 19,
    kSKUnanswered = 20, kSKUndeleted = 21, kSKUnflagged = 22, kSKUnkeyword = 23, kSKUnseen = 24,
    kSKDraft = 25, kSKHeader = 26, kSKLarger = 27, kSKNot = 28, kSKOr = 29, kSKSentBefore = 30,
    kSKSentOn = 31, kSKSentSince = 32, kSKSmaller = 33, kSKUID = 34, kSKUndraft = 35,
    kSKVoice = 37, kSKNotVoice = 38,
    // A KEYWORD that no message can carry, and an UNKEYWORD that every message passes.
    kSKNothing = 40, kSKEverything = 41,
};

// Node kinds.
enum : int { kSNSimple = 0, kSNNumber = 1, kSNDate = 2, kSNString = 3, kSNSet = 5, kSNHeader = 6, kSNOr = 8,
             kSNNot = 9, kSNGroup = 10 };

// ParseKeys results besides 0 and 1002.
enum : int {
    kSearchBad = -1,         // bad or missing argument, unbalanced parentheses, no key
    kSearchUnknownKey = -4,
    kSearchCannot = -6,      // a key that cannot be searched
    kSearchBadCharset = -8,  // CHARSET names a character set we do not know
    kSearchTooDeep = -9,     // keys nested deeper than we follow
};

class CSearchValue {
  public:
    CSearchValue(int id, int kind) : fKeyID(id), fKind(kind) {}
    virtual ~CSearchValue() = default;
    void SetKeyID(int id) { fKeyID = id; }
    int GetKeyID() const { return fKeyID; }
    int Kind() const { return fKind; }

  private:
    int fKeyID;
    int fKind;
};

class CSearchNumber : public CSearchValue {
  public:
    explicit CSearchNumber(int id) : CSearchValue(id, kSNNumber) {}
    uint32_t number = 0;
};

class CSearchDate : public CSearchValue {
  public:
    explicit CSearchDate(int id) : CSearchValue(id, kSNDate) {}
    int64_t unixDay = 0;  // days since 1970-01-01 (UTC)
};

class CSearchString : public CSearchValue {
  public:
    explicit CSearchString(int id) : CSearchValue(id, kSNString) {}
    std::string text;  // in the core server's character set (UTF-8)
};

class CSearchHeader : public CSearchValue {
  public:
    CSearchHeader() : CSearchValue(kSKHeader, kSNHeader) {}
    std::string name, value;
};

class CSearchSet : public CSearchValue {
  public:
    explicit CSearchSet(int mode) : CSearchValue(0, kSNSet), mode(mode) {}
    int mode;  // 1 message sequence numbers, 2 UIDs
    bool negated = false;
    tSequenceSet set;
};

// A list of keys: the root of a command, a parenthesised group (all must hold), OR (either of two)
// or NOT (its one operand does not hold).
class CSearchKey : public CSearchValue {
  public:
    explicit CSearchKey(int id = 0, int kind = kSNSimple) : CSearchValue(id, kind) {}
    std::vector<std::unique_ptr<CSearchValue>> items;
    uint16_t codePage = kCPUTF8;  // of the root: the CHARSET of the command

    // Reads keys from tokens[*at...] into this node. limit: how many keys (a parenthesised group
    // counts as one) to read; 0 reads to the end of the tokens or an unmatched ')'. Results: 0,
    // or one of the kSearch codes, or 1002.
    int ParseKeys(const std::vector<IMAPSearchToken>& tokens, size_t* at, int limit, CSearchKey* root, int depth);
};

class CSearchOR : public CSearchKey {
  public:
    CSearchOR() : CSearchKey(kSKOr, kSNOr) {}
};
class CSearchNOT : public CSearchKey {
  public:
    CSearchNOT() : CSearchKey(kSKNot, kSNNot) {}
};

// Parses a whole command's key tokens into root (a fresh CSearchKey). 0 or a code as above.
int IMAPParseSearch(const std::vector<IMAPSearchToken>& tokens, CSearchKey* root);

// The name of a key id in the key table ("(none)" for ids without a row).
const char* IMAPSearchKeyName(int id);

// Reads an IMAP date ("1-Feb-2010", optionally quoted by the tokenizer): days since 1970-01-01.
bool IMAPParseSearchDate(std::string_view text, int64_t* unixDay);

// ---- the request ------------------------------------------------------------------------------------

constexpr size_t kSearchRequestMax = 1052;

// A test the handler applies to each message of the listing the core server returns.
// Sizes and internal dates are tested as FETCH reports them (RFC822.SIZE, INTERNALDATE), and
// HEADER against the header FETCH gives, so that what SEARCH finds is what FETCH shows.
struct IMAP4SearchLocal {
    enum Kind : int { kSequence, kUID, kAnswered, kUnanswered, kRecent, kLarger, kSmaller, kBefore, kOn, kSince, kHeader,
                      kKeyword, kDraft };
    Kind kind;
    bool negated = false;
    const tSequenceSet* set = nullptr;  // kSequence, kUID: owned by the tree
    uint64_t number = 0;                // kLarger, kSmaller: octets; kBefore, kOn, kSince: days since 1970-01-01
    const CSearchHeader* header = nullptr;  // kHeader: owned by the tree
    std::string keyword{};                  // kKeyword: a flag the session keeps
};

struct IMAP4SearchPlan {
    std::string request;                  // the records, 1012 first
    std::vector<IMAP4SearchLocal> local;  // all must hold
    bool showDeleted = false;             // the view must show items deleted on the server
};

// Pack results.
enum : int { kPackOK = 0, kPackLimit = 1, kPackCannot = 2 };

// Packs a parsed tree. Status keys at the outermost level become the required and excluded status
// words; every other key is written as records, OR and NOT with their operands, so that an OR of
// status keys is an OR. Keys the request cannot express (sequence and UID sets, ANSWERED,
// UNANSWERED, RECENT, OLD, NEW) become local tests where they stand at the outermost level (or
// under NOT there); elsewhere the command cannot be searched (kPackCannot). kPackLimit when the
// records pass kSearchRequestMax bytes.
int IMAPPackSearch(const CSearchKey& root, IMAP4SearchPlan* plan);
// The same for a list of keys that must all hold.
int IMAPPackSearchKeys(const std::vector<const CSearchValue*>& keys, IMAP4SearchPlan* plan);
