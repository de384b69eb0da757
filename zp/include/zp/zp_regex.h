// Regular expressions of the configuration documents and the wildcard form that administrators
// write. The syntax is the program's own: . * + ? [ ] ^ $ ( ) are special, a backslash makes the
// next character literal, every other character (| { } included) stands for itself. The matcher
// runs on the C library's POSIX engine; a "compiled" pattern is the checked pattern text, so it
// holds no 0 byte but its terminator.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// True for one of . * + ? [ ] ^ $ ( ).
bool IsRegexSpecialChar(int c);

// '*' -> ".*", '?' -> '.', ^ $ . [ ] + escaped; with anchored, enclosed in '^' and '$'.
// A malloc'ed text the caller frees with free(), or null when memory runs out or wildcard is null.
char* WildcardToRegex(const char* wildcard, bool anchored);

// 0 success, 1 empty pattern or one beginning with '*', '+' or '?', 2 no buffer,
// 3 buffer too small or pattern malformed.
int RegCompNoCase(const char* pattern, char* buffer, size_t bufferSize);
// The same, for matching with regard to case.
int RegComp(const char* pattern, char* buffer, size_t bufferSize);

// Up to ten groups: group 0 is the whole match. Unset groups are null.
struct RegGroups {
    const char* start[10];
    const char* end[10];
};

// Matches a compiled pattern anchored at text; start is the start of the whole text, where '^'
// matches. Returns the end of the match, or null.
const char* RegMatchHere(const char* text, const char* compiled, const char* start, RegGroups* groups);
const char* RegMatchHereNoCase(const char* text, const char* compiled, const char* start, RegGroups* groups);

// A pattern compiled once for repeated matching (the pattern lists keep one per entry).
class CompiledRegex {
public:
    CompiledRegex() = default;
    ~CompiledRegex();
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;

    // 0 success, 3 malformed; 1 for an empty pattern or one beginning with '*', '+' or '?'.
    int Compile(const char* pattern, bool ignoreCase);
    bool IsCompiled() const { return compiled_; }
    const char* MatchHere(const char* text, const char* start, RegGroups* groups) const;
    // The first match anywhere in text: its end, with its start through matchStart (may be
    // null); null when the pattern does not occur.
    const char* Search(const char* text, const char** matchStart) const;

private:
    regex_t re_{};
    bool compiled_ = false;
};
