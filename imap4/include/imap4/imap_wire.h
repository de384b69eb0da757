// The IMAP4 wire grammar, apart from any session: command-line tokens (atoms, quoted strings,
// literal announcements), sequence sets, modified UTF-7 mailbox names and their quoting, the
// namespace table, the path parser that splits mailbox names into components, the LIST
// wildcard matcher, the text of the folder list and two small containers of the listings.
//
// Nothing here touches a socket, a task or the core server, so every piece is tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- limits -----------------------------------------------------------------------------------------

// Defaults of the session's limits, in one place.
struct IMAPLimits {
    size_t lineMax = 8000;        // longest command line (without CRLF)
    size_t tagMax = 255;          // longest tag
    size_t wordMax = 64;          // longest command word
    size_t argMax = 973;          // longest ordinary argument (mailbox names)
    size_t userMax = 255;         // longest LOGIN user name
    size_t passwordMax = 255;     // longest LOGIN / AUTHENTICATE password
    size_t literalMax = 1u << 30; // largest literal a handler may ask for
};

// ---- tokens -----------------------------------------------------------------------------------------

enum IMAPTokenKind : int {
    kIMAPTokNone = 0,     // nothing left on the line
    kIMAPTokAtom = 1,     // a run of characters up to a blank
    kIMAPTokQuoted = 2,   // a double-quoted string; text holds it unquoted with escapes decoded
    kIMAPTokLiteral = 3,  // "{n}" ending the line; literalSize holds n
    kIMAPTokBad = 4,      // malformed: an unterminated quote or a broken literal announcement
};

struct IMAPToken {
    IMAPTokenKind kind = kIMAPTokNone;
    std::string text;          // at most the asked maximum; longer tokens are cut
    bool cut = false;          // the token was longer than the maximum
    uint64_t literalSize = 0;  // kIMAPTokLiteral only
};

// Splits one command line into tokens separated by runs of blanks. A quoted string is one token
// in which a backslash before '"' or '\\' gives that character. "{n}" is a literal announcement
// only as the last token of its line; n must be a decimal number below 2^63. The tokenizer can be
// re-aimed at the line that follows a literal, so that a command goes on after its literals.
class CIMAPTokenizer {
  public:
    explicit CIMAPTokenizer(std::string_view line = {}) : fLine(line) {}
    // Continues on another text (the rest of a command after a literal). The text must outlive
    // the tokenizer's use of it.
    void Reset(std::string_view line) {
        fLine = line;
        fPos = 0;
    }
    // Reads the next token, cutting it to max characters. Returns its kind.
    IMAPTokenKind Next(IMAPToken* out, size_t max);
    bool AtEnd();
    // The text not yet read (blanks skipped).
    std::string_view Rest();

  private:
    void SkipBlanks();
    std::string_view fLine;
    size_t fPos = 0;
};

// Parses a literal announcement "{n}" (the whole token); false when it is not one (negative,
// empty, non-digits or 2^63 and more).
bool IMAPParseLiteralSize(std::string_view token, uint64_t* size);
// The tag a command line begins with: RFC 3501's tag characters up to the first space; "*" when
// the text holds no whole tag (for a refused line, of which only the first bytes are known).
std::string IMAPLineTag(std::string_view head);

// ---- quoting ----------------------------------------------------------------------------------------

bool IMAPNeedsQuoting(const char* text);
size_t IMAPQuotedLength(const char* text);
// Null when no quoting is needed; else a copy with '\\' before every '"' and '\\'.
std::unique_ptr<std::string> IMAPQuoteString(const char* text);
// The text as an IMAP string for a reply: a quoted string, or a literal "{n}\r\n..." when it holds
// CR, LF or NUL.
std::string IMAPAstringReply(std::string_view text);

// ---- sequence sets ----------------------------------------------------------------------------------

constexpr uint32_t kIMAPStar = 0xFFFFFFFFu;

// A set of message numbers or UIDs as closed ranges (low <= high after parsing). "*" stays
// kIMAPStar, marked as "*", until ResolveStar; the number 4294967295 has the same value but is not
// "*": it stays what it is and matches only itself.
//
// ranges keeps the client's order; merged holds the same numbers sorted, with overlapping and
// touching ranges joined, so that Contains is a binary search however many ranges the client sent
// ("1,3,5,...,19999" after a sync). ParseSequenceSet and ResolveStar keep merged current; code that
// changes ranges itself calls Merge afterwards.
struct tSequenceSet {
    struct Range {
        uint32_t low = 0;
        uint32_t high = 0;
        bool lowStar = false;
        bool highStar = false;
    };
    struct Span {
        uint32_t low = 0;
        uint32_t high = 0;
    };
    std::vector<Range> ranges;
    std::vector<Span> merged;

    void ResolveStar(uint32_t highest);
    // Rebuilds merged from ranges. Never allocates when merged already holds ranges.size() spans of
    // room (ParseSequenceSet reserves them).
    void Merge();
    // 1 when a range holds n, else 0. O(log ranges).
    int Contains(uint32_t n) const;
};

enum : int { kIMAPSeqOK = 0, kIMAPSeqSyntax = 2 };
// Parses "1:5,7,10:*" (blanks ignored). kIMAPSeqSyntax for anything else, including 0 (numbers
// start at 1), numbers above 32 bits, signs, "2*", "1:2:3" and a ':' without a number or '*'
// before it. An empty text and an empty range after a trailing ',' give the range {0,0}, which no
// message number matches.
[[nodiscard]] int ParseSequenceSet(tSequenceSet* set, const char* text);

// ---- modified UTF-7 (RFC 3501 5.1.3) ----------------------------------------------------------------

// Base64 over "A-Za-z0-9+," without padding. Return the characters or bytes written (the output
// stops at the last whole piece that fits; the decoder's output is never terminated).
size_t ModBase64Encode(const uint8_t* data, size_t n, char* out, size_t outSize);
size_t ModBase64Decode(const char* text, size_t n, uint8_t* out, size_t outSize);

// Internal names are UTF-8 (the core server's character set here). Encoding writes control
// characters, '/' and everything above '~' as "&...-", '&' as "&-", and puts '\\' before '"' and
// '\\'. Output is cut at the last whole piece that fits into outSize - 1 bytes and terminated.
const char* IMAPEncodeMailboxName(const char* name, char* out, size_t outSize);
// The reverse. valid (when given) is cleared for broken input: a '&' run that is not whole UTF-16
// (odd byte count, lone surrogates), characters of the run that are not the alphabet, a run
// without its closing '-', or a byte of the name outside printable ASCII. Broken runs are
// copied unchanged.
const char* IMAPDecodeMailboxName(const char* name, char* out, size_t outSize, bool* valid = nullptr);
std::string IMAPEncodeMailboxName(std::string_view name);
std::string IMAPDecodeMailboxName(std::string_view name, bool* valid = nullptr);
// True when a UTF-8 name holds a control character (U+0000-U+001F, U+007F-U+009F): no mailbox a
// client names may hold one.
bool IMAPNameHasControl(std::string_view name);

// ---- namespaces -------------------------------------------------------------------------------------

struct tIMAPNamespace {
    uint32_t kind;           // 0 personal, 1 other users, 2 shared
    const char* prefix;
    char delimiter;
    const char* path;        // '|'-separated core-server names, or null
    uint32_t flags;          // bit 0: LIST adds the delimiter to names matched by a trailing wildcard
    const bool* enabled;
    uint32_t listed;         // shown by NAMESPACE
};

const tIMAPNamespace* FindNamespace(const char* name);
const tIMAPNamespace* GetNamespace(uint32_t kind, int i);
int CountNamespaces(uint32_t kind);
// "* NAMESPACE ..." without the line end: ((\"~/\" \"/\")) NIL NIL and a trailing blank.
std::string IMAPNamespaceResponse();

// ---- path parser ------------------------------------------------------------------------------------

constexpr size_t kIMAPNameMax = 973;

// Splits a client mailbox name into components (decoded from modified UTF-7) and rebuilds client
// names and core-server paths from them.
class CPathParser {
  public:
    CPathParser() = default;
    CPathParser(const CPathParser& other);
    CPathParser& operator=(const CPathParser& other);

    // The number of components, or -1 for a broken name.
    int IPathParser(const char* name, const tIMAPNamespace* ns = nullptr);
    void Clear();
    int Count() const { return int(fComponents.size()); }
    const char* GetComponent(int i) const;
    // True when a component holds a control character (IMAPNameHasControl), a NUL included.
    bool HasControl() const;
    // Components first..last joined by the delimiter in the internal character set (Range) or in
    // modified UTF-7 (Display). The result lives in the parser's work buffer.
    const char* Range(int first, int last);
    const char* Display(int first, int last);
    // The core-server path of components first..last: elements of a length byte, the text and a
    // NUL, ended by a 0 byte; INBOX becomes "/1:1". *size: the limit on entry (1..973; 0 or more
    // means 974), the bytes used on return.
    const uint8_t* IntPath(int first, int last, size_t* size);
    int AddComponent(const char* text);
    void RemoveComponent(int i);
    int ReplaceComponent(int i, const char* text);
    int Append(const char* text);

    const tIMAPNamespace* Namespace() const { return fNamespace; }
    bool Rooted() const { return fRooted; }
    bool LeadingDelimiter() const { return fLeading; }
    bool TrailingDelimiter() const { return fTrailing; }

  private:
    char Delimiter() const { return fNamespace ? fNamespace->delimiter : '/'; }
    bool IsRootName(const char* text) const;
    std::vector<std::string> fComponents;
    const tIMAPNamespace* fNamespace = nullptr;
    bool fRooted = false, fLeading = false, fTrailing = false;
    std::string fWork;
    std::vector<uint8_t> fPath;
};

// LIST/LSUB wildcard match without regard to case: '*' matches any run, '%' any run without the
// delimiter. 1 match, 0 no match. The work is bounded by the product of the two lengths, whatever
// the number of wildcards; texts longer than 973 characters never match.
int IMAPMatchMailbox(const char* pattern, const char* name, char delimiter);

// ---- folder list and listing containers -------------------------------------------------------------

// The folder-list text (names each followed by CR). Adding a name already listed (without regard
// to case, or with a trailing '/') changes nothing.
void AddFolderName(const char* name, std::string* text);
// Removes every line equal to the name (without regard to case) with or without a trailing '/';
// removed tells whether one went.
void RemoveFolderName(const char* name, std::string* text, bool* removed);
// The names of the text in order.
std::vector<std::string> FolderListNames(std::string_view text);

// Names already sent in a listing.
class CListNameList {
  public:
    // True when an equal name is there already; else the name is added and false answered.
    bool AddNameOnce(const char* name);
    size_t Count() const { return fNames.size(); }

  private:
    std::vector<std::string> fNames;
};

// A set of 32-bit ids as a 16-way tree, nodes made on demand.
class tIDSet {
  public:
    tIDSet();
    ~tIDSet();
    tIDSet(const tIDSet&) = delete;
    tIDSet& operator=(const tIDSet&) = delete;
    // True when the id was not there yet (it is added); false when it was, or without memory.
    bool Insert(uint32_t id);
    // True when the id was there (it is removed).
    bool Remove(uint32_t id);
    bool Contains(uint32_t id) const;
    uint32_t Count() const { return fCount; }

  private:
    struct Node;
    static void Free(Node* n);
    Node* Leaf(uint32_t id) const;
    uint32_t fCount = 0;
    Node* fRoot[16];
};
