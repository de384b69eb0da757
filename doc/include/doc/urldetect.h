// Finds URLs and mail addresses in running text fed one byte at a time. A class derives from
// CURLDetector and overrides the report operations; the base's reports do nothing.
#pragma once

#include <cstdint>

struct CURLCharSet;

class CURLDetector {
public:
    enum State : int32_t {
        eInitial = 0,
        eStartQuote,
        eStartScheme,
        eEndScheme,
        eStartURL1,
        eStartURL2,
        eCollectHost,
        eCollectURL,
        eStartMailAddr,
        eEndLocal,
        eStartDomain,
        eCollectDomain,
        eCollectDomainIP,
        eEndHost,
    };
    // outputMode 1 = text mode: every byte that is not part of a reported URL or address goes to
    // HandleChar, and CurrentState is called before each byte. Any other value: report only.
    // noSpaces: a space always ends a candidate; otherwise spaces may stand in a mail address.
    CURLDetector(int32_t outputMode, bool noSpaces);
    virtual ~CURLDetector() = default;

    // Feeds len bytes; with no bytes (null or 0) ends the text: the candidate is judged and the
    // position count starts again at 0.
    void Detect(const char* data, uint64_t len);
    void DetectChar(uint8_t b);
    void EndCandidate();
    bool IsLeadByte(uint8_t b) const;

    // Stores the code page and its lead-byte ranges.
    virtual void SetCharSet(uint16_t cp);
    virtual void HandleChar(uint8_t) {}
    virtual void HandleURL(const char*) {}
    // Where the URL lies: start is the number of bytes fed before its first byte.
    virtual void FoundURL(uint64_t, uint64_t) {}
    virtual void HandleMailAddr(const char*) {}
    virtual void FoundMailAddr(uint64_t, uint64_t) {}
    virtual void CurrentState(int32_t) {}

    static const char* StateName(int32_t state);

protected:
    bool TextMode() const { return outputMode_ == 1; }

private:
    void HandleInitial(uint8_t b);
    void StartQuoteChar(uint8_t b, bool spacesAllowed);
    void StartSchemeChar(uint8_t b, bool spacesAllowed);
    void EndSchemeChar(uint8_t b);
    void CollectHostChar(uint8_t b);
    void CollectURLChar(uint8_t b);
    void MailAddrChar(uint8_t b, bool spacesAllowed);
    void EndLocalChar(uint8_t b);
    void StartDomainChar(uint8_t b, bool spacesAllowed);
    void Store(uint8_t b) { *writePos_++ = char(b); }
    uint64_t BufLen() const { return uint64_t(writePos_ - buf_); }
    void EndAndRestart(uint8_t b);
    void ReleaseCandidate();
    void PassOn(const char* p, uint64_t n);
    void Report(bool url, uint64_t removedAtEnd, bool dropLeadingQuote);
    bool DotRule(uint8_t b);  // false: the candidate was ended
    bool BracketRule(uint8_t b, const CURLCharSet& set) const;
    void SetClosingFromPrevious();
    bool CandidateEndsWith(const char* word) const;

    char buf_[1032];
    char* writePos_;
    int32_t outputMode_;
    int32_t state_ = eInitial;
    uint16_t codePage_ = 10000;
    bool quote_ = false;
    bool noSpaces_;
    bool escape_ = false;
    int32_t dotCount_ = 0;
    uint8_t prev_ = 0;
    uint8_t pendingLead_ = 0;
    uint8_t closing_ = 0;
    uint64_t position_ = 0;
    uint64_t candidateStart_ = 0;
    uint8_t lead_[4] = {0, 0, 0, 0};
};
