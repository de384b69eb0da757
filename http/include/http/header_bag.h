// An ordered list of name/value pairs whose names compare without regard to letter case: the
// request headers of an HTTP session, and later its cookies and arguments. Pairs keep the order
// they were added in (a new "accept-language" goes to the front); a name occurs once as long as
// pairs are added through FindOrAdd and what is built on it. Every allocation failure is
// reported by the result and leaves the bag as it was.
#pragma once

#include <cstddef>
#include <vector>

struct HTTPHeaderPair {
    HTTPHeaderPair() = default;
    HTTPHeaderPair(const char* name, const char* value);
    ~HTTPHeaderPair() { Clear(); }
    HTTPHeaderPair(const HTTPHeaderPair&) = delete;
    HTTPHeaderPair& operator=(const HTTPHeaderPair&) = delete;

    void Clear();
    bool SetName(const char* text);
    bool SetValue(const char* text);
    // Appends text to the value; with sep a ", " goes between a non-empty value and the text.
    // False, with no change, for a pair without a name or when memory runs out.
    bool Append(const char* text, bool sep);
    bool SetValueIfNamed(const char* text);
    const char* GetValue() const { return value ? value : ""; }
    const char* GetName() const { return name ? name : ""; }

    char* name = nullptr;   // heap copies; null reads as ""
    char* value = nullptr;
};

class CHTTPHeaderBag {
  public:
    CHTTPHeaderBag() = default;
    ~CHTTPHeaderBag() { Clear(); }
    CHTTPHeaderBag(const CHTTPHeaderBag&) = delete;
    CHTTPHeaderBag& operator=(const CHTTPHeaderBag&) = delete;

    HTTPHeaderPair* Find(const char* name) const;
    HTTPHeaderPair* FindOrAdd(const char* name);
    // The pair, or the shared empty pair (which refuses every change).
    HTTPHeaderPair* GetOrEmpty(const char* name) const;
    HTTPHeaderPair* GetOrAddEmpty(const char* name);
    const char* GetValue(const char* name) const;
    HTTPHeaderPair* Set(const char* name, const char* value);
    HTTPHeaderPair* SetPair(const HTTPHeaderPair* record);
    HTTPHeaderPair* Nth(size_t index) const { return index < fPairs.size() ? fPairs[index] : nullptr; }
    size_t Count() const { return fPairs.size(); }
    bool Remove(const char* name);
    void Clear();
    void TakeOver(CHTTPHeaderBag* source);

    static HTTPHeaderPair* EmptyPair();

  private:
    std::vector<HTTPHeaderPair*> fPairs;
};
