// URL and mail-address detection in running text.
#include "doc/urldetect.h"

#include <cstring>
#include <strings.h>

// A set of bytes, looked up by bit: the detector asks for every byte of a text.
struct CURLCharSet {
    uint64_t bits[4] = {0, 0, 0, 0};
    constexpr explicit CURLCharSet(const char* members) {
        for (const char* p = members; *p; ++p) bits[uint8_t(*p) >> 6] |= uint64_t(1) << (uint8_t(*p) & 63);
    }
    constexpr bool Has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

namespace {

constexpr CURLCharSet kSchemeSet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-."};
constexpr CURLCharSet kURLSet{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$-_.+!*'(),;/?:@&=%"};
constexpr CURLCharSet kPathSet{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789$-_.+!*'(),;/?:@&=%{}[]\\^~#|`"};
constexpr CURLCharSet kNewsSet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-"};
constexpr CURLCharSet kDomainSet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_"};
constexpr CURLCharSet kHostSet{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
constexpr CURLCharSet kIPSet{"0123456789.]"};
constexpr CURLCharSet kBrackets{"()[]{}"};
constexpr CURLCharSet kTrailingSet{",;:?"};
constexpr CURLCharSet kAtomSpecials{"()<>@,;:\\\".[]"};

// NUL belongs to no set.
bool In(const CURLCharSet& set, uint8_t b) { return set.Has(b); }

// RFC 822 atom character; inside quotes the specials are allowed too.
bool IsURLAtomChar(uint8_t b, bool quoted) {
    if (b < 0x20 || b > 0x7E) return false;
    if (quoted) return true;
    return b != ' ' && !In(kAtomSpecials, b);
}

uint8_t ClosingFor(uint8_t open) {
    switch (open) {
        case '(': return ')';
        case '[': return ']';
        case '{': return '}';
        default: return 0;
    }
}

const char* const kStateNames[] = {"eInitial",       "eStartQuote",   "eStartScheme", "eEndScheme",
                                   "eStartURL1",     "eStartURL2",    "eCollectHost", "eCollectURL",
                                   "eStartMailAddr", "eEndLocal",     "eStartDomain", "eCollectDomain",
                                   "eCollectDomainIP", "eEndHost"};

}  // namespace

const char* CURLDetector::StateName(int32_t state) {
    if (state < 0 || state > eEndHost) return "?";
    return kStateNames[state];
}

CURLDetector::CURLDetector(int32_t outputMode, bool noSpaces)
    : writePos_(buf_), outputMode_(outputMode), noSpaces_(noSpaces) {
    buf_[0] = 0;
    // A virtual call from the constructor reaches this class's own SetCharSet, which is intended:
    // a derived class sets its page after construction.
    CURLDetector::SetCharSet(10000);
}

void CURLDetector::SetCharSet(uint16_t cp) {
    codePage_ = cp;
    uint8_t r[4] = {0, 0, 0, 0};
    switch (cp) {
        case 932: case 10001:
            r[0] = 0x9F; r[1] = 0x81; r[2] = 0xEF; r[3] = 0xE0;
            break;
        case 936: case 949: case 10003: case 10025: case 20001:
            r[0] = 0; r[1] = 0x8E; r[2] = 0xFE; r[3] = 0xA1;
            break;
        case 950: case 10002:
            r[0] = 0xFE; r[1] = 0xA1;
            break;
        case 20014:
            r[0] = 0xFE; r[1] = 0x81;
            break;
        default:
            break;
    }
    std::memcpy(lead_, r, 4);
}

bool CURLDetector::IsLeadByte(uint8_t b) const {
    if (b == 0) return false;
    if (lead_[0] == 0) {
        if (lead_[1] != 0 && b == lead_[1]) return true;
    } else if (b >= lead_[1] && b <= lead_[0]) {
        return true;
    }
    return lead_[2] != 0 && b >= lead_[3] && b <= lead_[2];
}

void CURLDetector::Detect(const char* data, uint64_t len) {
    if (data == nullptr || len == 0) {
        EndCandidate();
        position_ = 0;
        return;
    }
    for (uint64_t i = 0; i < len; ++i) DetectChar(uint8_t(data[i]));
}

void CURLDetector::PassOn(const char* p, uint64_t n) {
    if (!TextMode()) return;
    for (uint64_t i = 0; i < n; ++i) HandleChar(uint8_t(p[i]));
}

void CURLDetector::ReleaseCandidate() {
    writePos_ = buf_;
    buf_[0] = 0;
    state_ = eInitial;
    dotCount_ = 0;
}

bool CURLDetector::CandidateEndsWith(const char* word) const {
    size_t n = std::strlen(word);
    if (BufLen() < n) return false;
    return strncasecmp(writePos_ - n, word, n) == 0;
}

void CURLDetector::SetClosingFromPrevious() { closing_ = ClosingFor(prev_); }

bool CURLDetector::BracketRule(uint8_t b, const CURLCharSet& set) const {
    if (b == closing_ || !In(set, b)) return false;
    return closing_ != 0 || !In(kBrackets, b);
}

void CURLDetector::EndAndRestart(uint8_t b) {
    EndCandidate();
    HandleInitial(b);
}

bool CURLDetector::DotRule(uint8_t b) {
    if (b != '.') return true;
    if (prev_ == '.') {
        EndAndRestart(b);
        return false;
    }
    ++dotCount_;
    return true;
}

void CURLDetector::HandleInitial(uint8_t b) {
    if (pendingLead_) {
        pendingLead_ = 0;
        if (b >= 0x20) {
            PassOn(reinterpret_cast<const char*>(&b), 1);
            return;
        }
    } else if (IsLeadByte(b)) {
        pendingLead_ = b;
        PassOn(reinterpret_cast<const char*>(&b), 1);
        return;
    }
    if (BufLen() == 0) candidateStart_ = position_;
    if (In(kSchemeSet, b)) {
        SetClosingFromPrevious();
        state_ = eStartScheme;
        Store(b);
    } else if (b != ' ' && IsURLAtomChar(b, false)) {
        state_ = eStartMailAddr;
        Store(b);
    } else if (b == '"') {
        quote_ = !quote_;
        if (quote_) state_ = eStartQuote;
        Store(b);
    } else {
        if (BufLen() != 0) EndCandidate();
        PassOn(reinterpret_cast<const char*>(&b), 1);
    }
}

// A candidate begun at a quote: what may follow until it shows itself a scheme, a local part or
// nothing.
void CURLDetector::StartQuoteChar(uint8_t b, bool spacesAllowed) {
    bool stored = true;
    if (escape_) {
        escape_ = false;
        Store(b);
    } else if (b == '\\' && quote_) {
        escape_ = true;
        Store(b);
    } else if (b == '"') {
        quote_ = !quote_;
        Store(b);
    } else if (quote_) {
        if (IsURLAtomChar(b, true)) Store(b);
        else stored = false;
    } else if (b == '@') {
        state_ = eStartDomain;
        Store(b);
    } else if (b == ':') {
        state_ = eEndScheme;
        Store(b);
    } else if (b == '.') {
        Store(b);
    } else if (b == ' ') {
        if (spacesAllowed) Store(b);
        else stored = false;
    } else if (IsURLAtomChar(b, false)) {
        Store(b);
    } else {
        stored = false;
    }
    if (!stored) EndAndRestart(b);
    else if (BufLen() == 1024) EndCandidate();
}

// A word that may be a scheme ("http"), a host word ("www.") or a mail address's local part.
void CURLDetector::StartSchemeChar(uint8_t b, bool spacesAllowed) {
    if (pendingLead_ || IsLeadByte(b)) {
        EndAndRestart(b);
    } else if (b == ':') {
        state_ = eEndScheme;
        Store(b);
    } else if (b == '.') {
        static const char* const kHostWords[] = {"mg", "www", "ftp", "www2", "www3", "news", "nntp"};
        const char* word = buf_ + (quote_ ? 1 : 0);
        size_t wlen = size_t(writePos_ - word);
        bool host = false;
        if (writePos_ >= word) {
            for (const char* w : kHostWords)
                if (std::strlen(w) == wlen && strncasecmp(word, w, wlen) == 0) host = true;
        }
        if (host) {
            state_ = eEndHost;
            ++dotCount_;
        } else {
            state_ = eStartMailAddr;
        }
        Store(b);
    } else if (In(kSchemeSet, b)) {
        Store(b);
    } else if (IsURLAtomChar(b, quote_)) {
        state_ = eStartMailAddr;
        Store(b);
    } else if (b == '@') {
        state_ = eStartDomain;
        Store(b);
    } else if (b == ' ' && spacesAllowed) {
        state_ = eEndLocal;
        Store(b);
    } else {
        EndAndRestart(b);
    }
}

// After a scheme's colon: "//" for a URL, or the address of a "mailto:" or "news:".
void CURLDetector::EndSchemeChar(uint8_t b) {
    if (b == '/') {
        state_ = eStartURL1;
        Store(b);
    } else if (CandidateEndsWith("mailto:")) {
        if (b == '"') {
            // "mailto:" goes on as text; the address starts at the quote.
            EndCandidate();
            quote_ = !quote_;
            state_ = eStartMailAddr;
            candidateStart_ = position_;
            Store(b);
        } else if (In(kURLSet, b)) {
            state_ = eCollectURL;
            Store(b);
        } else {
            EndAndRestart(b);
        }
    } else if (CandidateEndsWith("news:") && In(kNewsSet, b)) {
        state_ = eCollectURL;
        Store(b);
    } else {
        EndAndRestart(b);
    }
}

// The host of a URL, up to its path.
void CURLDetector::CollectHostChar(uint8_t b) {
    if (escape_) {
        escape_ = false;
        if (DotRule(b)) Store(b);
    } else if (b == '\\' && quote_) {
        escape_ = true;
        Store(b);
    } else if (b == '/') {
        state_ = eCollectURL;
        Store(b);
    } else if (BracketRule(b, kURLSet)) {
        if (DotRule(b)) Store(b);
    } else {
        EndAndRestart(b);
    }
}

// The path and the rest of a URL.
void CURLDetector::CollectURLChar(uint8_t b) {
    if (escape_) {
        escape_ = false;
        Store(b);
        if (b == '.') ++dotCount_;
    } else if (b == '\\' && quote_) {
        escape_ = true;
        Store(b);
    } else if (BracketRule(b, kPathSet)) {
        if (DotRule(b)) Store(b);
    } else {
        EndAndRestart(b);
    }
}

// The local part of a mail address, up to its "@".
void CURLDetector::MailAddrChar(uint8_t b, bool spacesAllowed) {
    if (escape_) {
        escape_ = false;
        Store(b);
    } else if (b == '\\' && quote_) {
        escape_ = true;
        Store(b);
    } else if (pendingLead_) {
        pendingLead_ = 0;
        Store(b);
    } else if (IsLeadByte(b)) {
        pendingLead_ = b;
        Store(b);
    } else if (b == '@') {
        if (!quote_) state_ = eStartDomain;
        Store(b);
    } else if (b == '"') {
        if (quote_) {
            quote_ = false;
            Store(b);
        } else {
            EndAndRestart(b);
        }
    } else if (b == ' ' && !quote_) {
        if (spacesAllowed) {
            state_ = eEndLocal;
            Store(b);
        } else {
            EndAndRestart(b);
        }
    } else if (IsURLAtomChar(b, quote_) || b == '.') {
        Store(b);
    } else {
        SetClosingFromPrevious();
        EndAndRestart(b);
    }
}

// Blanks (and the characters of a multi-byte name) between a local part and its "@".
void CURLDetector::EndLocalChar(uint8_t b) {
    if (pendingLead_) {
        pendingLead_ = 0;
        if (b >= 0x20) Store(b);
        else EndAndRestart(b);
    } else if (IsLeadByte(b)) {
        pendingLead_ = b;
        Store(b);
    } else if (b == ' ') {
        Store(b);
    } else if (b == '@') {
        state_ = eStartDomain;
        Store(b);
    } else {
        EndAndRestart(b);
    }
}

// The first character after a mail address's "@": a domain name or an address in brackets.
void CURLDetector::StartDomainChar(uint8_t b, bool spacesAllowed) {
    if (b == ' ') {
        if (spacesAllowed) Store(b);
        else EndAndRestart(b);
    } else if (b == '[') {
        state_ = eCollectDomainIP;
        Store(b);
    } else if (In(kDomainSet, b)) {
        state_ = eCollectDomain;
        Store(b);
    } else {
        EndAndRestart(b);
    }
}

void CURLDetector::DetectChar(uint8_t b) {
    if (BufLen() > 1024) {
        EndCandidate();
        HandleInitial(b);
    } else {
        if (TextMode()) CurrentState(state_);
        const bool spacesAllowed = !noSpaces_;
        switch (state_) {
            case eInitial:
                HandleInitial(b);
                break;
            case eStartQuote:
                StartQuoteChar(b, spacesAllowed);
                break;
            case eStartScheme:
                StartSchemeChar(b, spacesAllowed);
                break;
            case eEndScheme:
                EndSchemeChar(b);
                break;
            case eStartURL1:
                if (b == '/') {
                    state_ = eStartURL2;
                    Store(b);
                } else {
                    EndAndRestart(b);
                }
                break;
            case eStartURL2:
                if (In(kURLSet, b)) {
                    state_ = eCollectHost;
                    Store(b);
                } else {
                    EndAndRestart(b);
                }
                break;
            case eCollectHost:
                CollectHostChar(b);
                break;
            case eCollectURL:
                CollectURLChar(b);
                break;
            case eStartMailAddr:
                MailAddrChar(b, spacesAllowed);
                break;
            case eEndLocal:
                EndLocalChar(b);
                break;
            case eStartDomain:
                StartDomainChar(b, spacesAllowed);
                break;
            case eCollectDomain:
                if (In(kDomainSet, b)) {
                    if (DotRule(b)) Store(b);
                } else {
                    EndAndRestart(b);
                }
                break;
            case eCollectDomainIP:
                if (In(kIPSet, b)) {
                    if (DotRule(b)) Store(b);
                } else {
                    EndAndRestart(b);
                }
                break;
            case eEndHost:
                if (In(kHostSet, b)) {
                    state_ = eCollectURL;
                    Store(b);
                } else {
                    EndAndRestart(b);
                }
                break;
            default:
                EndAndRestart(b);
                break;
        }
    }
    prev_ = b;
    ++position_;
}

void CURLDetector::Report(bool url, uint64_t removedAtEnd, bool dropLeadingQuote) {
    uint64_t len = BufLen();
    char removed[sizeof buf_];
    std::memcpy(removed, buf_ + len - removedAtEnd, removedAtEnd);
    uint64_t keep = len - removedAtEnd;
    const char* start = buf_;
    uint64_t startPos = candidateStart_;
    if (dropLeadingQuote) {
        PassOn(buf_, 1);
        ++start;
        --keep;
        ++startPos;
    }
    buf_[len - removedAtEnd] = 0;
    if (url) {
        FoundURL(startPos, keep);
        HandleURL(start);
    } else {
        FoundMailAddr(startPos, keep);
        HandleMailAddr(start);
    }
    ReleaseCandidate();
    if (removedAtEnd > 0 && TextMode()) {
        CurrentState(eInitial);
        PassOn(removed, removedAtEnd);
    }
}

void CURLDetector::EndCandidate() {
    uint64_t len = BufLen();
    if (len == 0) return;
    const bool url = state_ == eCollectHost || state_ == eCollectURL;
    const bool mail = state_ == eCollectDomain ||
                      (state_ == eCollectDomainIP && buf_[len - 1] == ']' && dotCount_ == 3);
    if (url || mail) {
        uint64_t removed = 0;
        bool plain = false;
        if (mail && len > 256) {
            removed = len - 256;
        } else if (buf_[len - 1] == '.') {
            if (dotCount_ == 1) plain = true;
            else removed = 1;
        }
        if (!plain && dotCount_ == 0) plain = true;
        if (!plain && len - removed > 0 && In(kTrailingSet, uint8_t(buf_[len - removed - 1]))) ++removed;
        bool dropQuote = url && quote_ && buf_[0] == '"';
        if (!plain && len - removed > (dropQuote ? 1u : 0u)) {
            Report(url, removed, dropQuote);
            return;
        }
    }
    PassOn(buf_, len);
    ReleaseCandidate();
    if (TextMode()) CurrentState(eInitial);
}
