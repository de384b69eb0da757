// Search filters: decoded once from a SearchRequest into a tree of nodes, then matched against
// every entry a search visits.
#pragma once

#include "ldap/asn1.h"
#include "ldap/ldap_entry.h"

#include <cstdint>

enum : uint32_t {
    kFilterNone = 0xFFFFFFFFu,
    kFilterAnd = 0,
    kFilterOr = 1,
    kFilterNot = 2,
    kFilterEquality = 3,
    kFilterSubstrings = 4,
    kFilterGreaterOrEqual = 5,
    kFilterLessOrEqual = 6,
    kFilterPresent = 7,
    kFilterApprox = 8,
};

// Results of DecodeSearchFilter.
enum : int { kFilterOK = 0, kFilterNoMemory = 1, kFilterInvalid = 2 };

struct LDAPAssertion {
    ~LDAPAssertion();
    int32_t mask = 0;        // 0 for an attribute the server does not know
    char* value = nullptr;   // owned; for the approximate choice the Soundex code of the value
};

// One component of a substrings assertion; the components of one assertion are linked in the
// order the client gave them.
struct LDAPSubstring {
    ~LDAPSubstring();
    int32_t mask = 0;
    int32_t choice = -1;     // -1 no component, 0 initial, 1 any, 2 final
    char* value = nullptr;   // owned
    LDAPSubstring* next = nullptr;
};

struct LDAPFilterNode {
    LDAPFilterNode() = default;
    ~LDAPFilterNode();
    LDAPFilterNode(const LDAPFilterNode&) = delete;
    LDAPFilterNode& operator=(const LDAPFilterNode&) = delete;

    // Makes the node an AND (or OR) and links the operand at the end of its list.
    void AppendOperand(uint32_t andOr, LDAPFilterNode* operand);

    LDAPFilterNode* next = nullptr;
    int32_t result = 0;      // last evaluation: 1 match, 0 no match, -1 undefined
    uint32_t type = kFilterNone;
    LDAPFilterNode* operands = nullptr;   // AND, OR: the list; NOT: the single operand
    LDAPAssertion* assertion = nullptr;   // equality, >=, <=, approximate
    LDAPSubstring* substring = nullptr;   // substrings
    int32_t presentMask = 0;              // present
    LDAPFilterNode* lastOperand = nullptr;  // AND, OR: the end of the list, for appending
};

// Filters nested deeper than this are refused (the message decoder refuses them earlier).
constexpr int kFilterMaxDepth = 100;

// Fills node from a Filter value: kFilterOK, kFilterNoMemory or kFilterInvalid (not a filter the
// server takes, extensible match among them).
int DecodeSearchFilter(const CASN1Type* value, LDAPFilterNode* node);
// 1, 0 or -1 (undefined) for the entry of a user class; stores the result in every node it
// evaluates. codePage is the core server's code page (approximate matching needs letters).
int MatchesFilter(LDAPEntry* entry, int32_t userClass, LDAPFilterNode* node, uint16_t codePage = 1252);
// True when the filter tests mail.
bool FilterTestsMail(const LDAPFilterNode* node);
// The objectClass value the entries of a user class carry.
const char* ObjectClassForUserClass(int32_t userClass);
// The 4-character code of a text into code (preset by the caller, 5 bytes with the zero).
void Soundex(const char* text, char* code);
// 1, 0 or -1 for a value against an asserted code.
int ApproxMatch(const char* value, const char* code, uint16_t codePage = 1252);
