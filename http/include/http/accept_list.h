// The "Accept" header as weighted lists of media types, highest weight first (equal weights keep
// the header's order). CAccept holds the types a page may be sent as, CAcceptImage the image
// types; the class decides which types a parse keeps and how a type's quality is found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AcceptEntry {
    int32_t weight = 1000;  // 0..1000, 1000 standing for q=1
    char mediaType[80] = {};
};

class CAcceptClass {
  public:
    CAcceptClass() = default;
    virtual ~CAcceptClass() { Clear(); }
    CAcceptClass(const CAcceptClass&) = delete;
    CAcceptClass& operator=(const CAcceptClass&) = delete;

    virtual void Clear();
    // Takes the entry (and clears the caller's pointer) on success.
    virtual bool Insert(AcceptEntry** entry);
    virtual const char* First();
    virtual const char* Next();
    virtual bool Accepts(const char* mediaType) const;
    // The weight of a media type, 0 when it is not acceptable.
    virtual int32_t GetQuality(const char* mediaType) const;
    virtual bool Contains(const char* text) const;
    virtual bool IsParsed() const { return fParsed; }
    virtual bool IsEmpty() const { return fEntries.empty(); }

    // Parses an "Accept" value into the list; false when memory runs out.
    bool Parse(const char* header);

    size_t Count() const { return fEntries.size(); }
    const AcceptEntry* Entry(size_t n) const { return n < fEntries.size() ? fEntries[n] : nullptr; }

    // The weight a q parameter's value gives (RFC 9110 section 12.4.2): the number's first three
    // decimals, 0 below 0 and 1000 above 1; a value that is no number leaves the weight at 1000.
    static int32_t WeightOf(const char* value);

  protected:
    std::vector<AcceptEntry*> fEntries;
    size_t fCursor = 0;
    bool fParsed = false;
};

class CAccept : public CAcceptClass {
  public:
    bool Accepts(const char* mediaType) const override;
    int32_t GetQuality(const char* mediaType) const override;
};

class CAcceptImage : public CAcceptClass {
  public:
    bool Accepts(const char* mediaType) const override;
    bool Contains(const char* text) const override;
    const char* FirstSubtype();
    const char* NextSubtype();
};
