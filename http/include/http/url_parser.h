// A request target taken apart: CURLParser holds the path as percent-decoded segments with the
// query text beside them, recognises a "Login" first segment (a web client's id and session key)
// and rebuilds paths from segment ranges; CURLArgList holds query or form arguments as decoded
// name/value pairs in arrival order. Both are plain data objects of one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CICHTTP;

class CURLParser {
  public:
    static constexpr size_t kTextMax = 1023;     // characters of the path, the query and a result
    static constexpr size_t kRawSegmentMax = 255;  // characters of one segment before decoding

    enum : int32_t { kParseNoMemory = -1, kParseRefused = -2 };

    CURLParser() = default;
    explicit CURLParser(const char* url) { IURLParser(url); }
    CURLParser(const CURLParser& other);
    CURLParser& operator=(const CURLParser& other);

    // Parses a request target: the segment count, kParseNoMemory when a segment cannot be stored,
    // kParseRefused when a decoded segment holds "<script" or an escaped NUL (which would cut
    // the segment short wherever it is used as a C string).
    int32_t IURLParser(const char* url);

    const char* Segment(int32_t n) const;
    const char* LastSegment() const;
    const char* FirstSegment() const { return Segment(0); }
    int32_t SegmentCount() const { return int32_t(fSegments.size()); }
    const char* Query() const { return fQuery[0] ? fQuery : nullptr; }
    bool Absolute() const { return fAbsolute; }
    void SetAbsolute(int flag) { fAbsolute = flag != 0; }
    bool TrailingSlash() const { return fTrailingSlash; }
    void SetTrailingSlash(int flag) { fTrailingSlash = flag != 0; }
    bool LoginPath() const { return fLoginPath; }
    bool LoginKeyPresent() const { return fLoginKeyPresent; }
    uint32_t LoginClientID() const { return fLoginClientID; }
    std::string LoginKey() const { return std::string(fLoginKey, sizeof fLoginKey); }

    // Segments n..m as a percent-encoded path; the text stays valid until the next Range,
    // PathAndQuery or ExtPath of this parser.
    const char* Range(int32_t n, int32_t m);
    const char* PathAndQuery();
    // The core server's path text of segments first..last ("|__WWW|a|b"): "|__WWW" leads unless
    // the path is a user's own login (userLogin) or starts in the web space ("__WWW",
    // "__Open-User", "__User-Home", "__Help", "~name", and in the URL space of version 1 also
    // "Open-User" and "User-Home").
    const char* ExtPath(bool userLogin, int32_t urlSpaceVersion, int32_t first, int32_t last);
    // The same for the session's login and URL space (none without a session); defined beside
    // the session.
    const char* ExtPath(const CICHTTP* session, int32_t first, int32_t last);

    int32_t AppendSegment(const char* text);
    int32_t InsertSegment(int32_t n, const char* text);
    int32_t SetSegment(int32_t n, const char* text);
    void RemoveSegment(int32_t n);

  private:
    void LoginTest(const char* segment);

    std::vector<std::string> fSegments;
    bool fAbsolute = false, fTrailingSlash = false;
    char fWork[kTextMax + 1] = {};
    char fQuery[kTextMax + 1] = {};
    bool fLoginPath = false, fLoginKeyPresent = false;
    uint32_t fLoginClientID = 0;
    char fLoginKey[16] = {};
};

struct URLArg {
    URLArg* next = nullptr;
    char* name = nullptr;
    char* value = nullptr;  // null when the argument had no "="
    ~URLArg();
};

class CURLArgList {
  public:
    CURLArgList() = default;
    ~CURLArgList() { Clear(); }
    CURLArgList(const CURLArgList&) = delete;
    CURLArgList& operator=(const CURLArgList&) = delete;

    // Appends the arguments of a query ("a=1&b&c=%41") decoded from the given character set;
    // an argument "Charset" with a value turns the conversion off for those after it. The count
    // of the list; -1 when a record cannot be allocated, 0 when a name or value cannot be stored.
    int32_t Parse(const char* query, uint16_t charset);
    int32_t Add(const char* name, const char* value);
    const char* GetValue(const char* name) const;
    bool Has(const char* name) const { return Find(name) != nullptr; }
    URLArg* Find(const char* name) const;
    URLArg* Nth(int32_t n) const;
    bool Remove(const char* name);
    bool RemoveNth(int32_t n);
    bool RemoveItem(URLArg** item);
    void Clear();
    int32_t Count() const { return fCount; }

  private:
    void Unlink(URLArg* prev, URLArg* item);
    URLArg* fFirst = nullptr;
    URLArg* fLast = nullptr;
    int32_t fCount = 0;
};
