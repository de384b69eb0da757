// The data of one SearchRequest and its decoding.
#pragma once

#include "ldap/asn1.h"
#include "ldap/ldap_entry.h"
#include "ldap/ldap_filter.h"

#include <cstdint>
#include <string>

// Operational attributes of the root DSE a search may ask for.
enum : uint32_t {
    kRootSubschemaSubentry = 0x1,
    kRootNamingContexts = 0x2,
    kRootAttributeTypes = 0x4,
    kRootObjectClasses = 0x8,
    kRootSupportedSASLMechanisms = 0x10,
    kRootSupportedLDAPVersion = 0x20,
    kRootSupportedControl = 0x40,
    kRootAll = 0x7F,  // "+": every operational attribute
};

// The simple paged results control (RFC 2696).
constexpr const char* kLDAPPagedResultsOID = "1.2.840.113556.1.4.319";

struct LDAPSearchRequest {
    enum : int32_t { kNew = 0, kRunning = 1, kSizeLimitReached = 2, kDone = 3 };

    int32_t state = kNew;
    uint32_t typesOnly = 0;
    uint32_t scope = 0;              // 0 baseObject, 1 singleLevel, 2 wholeSubtree
    uint32_t attributeBits = 0;      // attribute masks asked for; all bits when none is named
    uint32_t rootDSEBits = 0;
    uint32_t startTime = 0;          // the clock's seconds (ZPGetCachedDateTime) at the start
    uint32_t timeLimit = 0;          // seconds, 0 for none
    int32_t sizeLimit = 0;           // entries, 0 for none
    int32_t sentCount = 0;
    // Paged results: the page size asked for, the entries of earlier pages (from the cookie) and
    // the matches counted so far; pageFull once a match beyond the page was seen.
    bool paged = false;
    int32_t pageSize = 0;
    uint32_t pageOffset = 0;
    uint32_t matched = 0;
    bool pageFull = false;
    char baseText[256] = {};
    // Whether the base names an entry: known at the start for the root, the naming context and the
    // configured organization's names, else learnt from the directory's entries as they come (an
    // entry at or below the base). baseDN is then the base as the server writes it; matchedDN the
    // longest of the base's ancestors met so far, for the answer when the base is not found.
    bool baseExists = false;
    std::string baseDN;
    std::string matchedDN;
    size_t matchedRDNs = 0;
    LDAPFilterNode filter;
    LDAPEntry base;
};

// Fills the request from a SearchRequest value: 0, kLDAPProtocolError (2) for anything malformed
// (a scope other than 0 to 2, a negative limit, a filter the server does not take among them) or
// 1 when memory runs out.
int DecodeSearchRequest(LDAPSearchRequest* request, const CASN1Type* search);
// Reads the controls of a SearchRequest's message ([0] Controls, null when there are none): the
// paged results control is taken; any other control is ignored unless it is critical. 0, or
// kLDAPProtocolError for a malformed control, kLDAPUnavailableCriticalExtension for a critical
// one the server does not know, kLDAPUnwillingToPerform for a cookie it did not give.
int DecodeSearchControls(LDAPSearchRequest* request, const CASN1Type* controls);
// The cookie that resumes a paged search after `offset` entries (empty: the search is over).
std::string PagedCookie(uint32_t offset);
// Fills the attribute and root-DSE bits from an AttributeDescriptionList: 0 or 2.
int DecodeAttributeList(LDAPSearchRequest* request, const CASN1Type* list);
