// The program's own small regular-expression engine, used by the site rule documents (header-match
// conditions, alias expressions). It stands beside the POSIX expressions of the mail rules.
//
// Dialect: single-line ASCII patterns; '.', '*', '+', '?', '[...]' and '[^...]' with ranges, '^'
// as the first and '$' as the last character anchor; groups are written "\(" and "\)" (at most 10,
// not nested) while plain parentheses are literals; backslash escapes \b \e \f \n \r \s \t,
// \xHHH, \^C (control character), \OOO (octal) and any other escaped character stands for itself.
//
// A pattern compiles once into a zero-terminated byte code in the caller's buffer; the code is
// matched with a backtracking matcher, case-sensitively or with ASCII letter case folding. Each
// match call has a step budget: a pattern that backtracks without end gives "no match" and a
// log line once the budget is spent.
//
// The names live in the namespace RuleRegex: the runtime's configuration patterns (zp/zp_regex.h)
// use some of the same names for the POSIX engine underneath them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RuleRegex {

// Results of compiling.
enum RegStatus : int32_t {
    kRegOK = 0,
    kRegBadPattern = 1,  // empty, begins with a newline, '*', '+' or '?', or holds a NUL literal
    kRegNoBuffer = 2,
    kRegTooLong = 3,     // the buffer is too small, or a repetition follows an anchor or a repetition
};

constexpr int kRegMaxGroups = 10;
constexpr int kRegGroupSlots = 2 * kRegMaxGroups;  // group n: start in slot 2n-2, end in 2n-1
// Matching steps one call may take before it gives up: enough for ".*x" over a whole request line
// (1023 characters), a bounded cost for a pattern that would backtrack without end.
constexpr uint64_t kRegStepBudget = 4u << 20;

RegStatus RegComp(const char* pattern, uint8_t* buffer, size_t size);
// The same code: case folding is chosen when matching.
RegStatus RegCompNoCase(const char* pattern, uint8_t* buffer, size_t size);
// The bytes a compiled code takes, its final zero included: what a caller keeps of the buffer.
size_t RegCodeSize(const uint8_t* code);

// The first match of the code in a zero-terminated or counted text: a pointer to the last
// character of the match (for an empty match the character before it, or the text's start), or
// null. *start (when given) gets where the match starts, or where the search stopped.
const char* RegSearch(const char* text, const uint8_t* code, const char** start);
const char* RegSearchN(const char* text, size_t length, const uint8_t* code, const char** start);
const char* RegSearchNoCase(const char* text, const uint8_t* code, const char** start);
const char* RegSearchNoCaseN(const char* text, size_t length, const uint8_t* code, const char** start);

// A match anchored at text: '^' matches at textStart, and group offsets count from textStart;
// groups (kRegGroupSlots slots, or null) are written only by a successful match. RegMatchAt
// reads at most length bytes from text on.
const char* RegMatchHere(const char* text, const uint8_t* code, const char* textStart, int64_t* groups);
const char* RegMatchAt(const char* text, size_t length, const uint8_t* code, const char* textStart, int64_t* groups);
const char* RegMatchHereNoCase(const char* text, const uint8_t* code, const char* textStart, int64_t* groups);
const char* RegMatchAtNoCase(const char* text, size_t length, const uint8_t* code, const char* textStart,
                             int64_t* groups);

// A wildcard pattern ('*' any run, '?' one character) as a pattern of this engine, anchored at
// both ends when asked; a ZPNewPtr block the caller frees with ZPDisposePtr, null without memory.
char* WildcardToRegex(const char* wildcard, bool anchored);
// True for the characters with a meaning in a pattern and for NUL.
bool IsRegexMeta(char c);

}  // namespace RuleRegex
