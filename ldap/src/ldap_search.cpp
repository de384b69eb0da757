/*
 * Turns the parsed ASN.1 elements of a search request into the fields of an LDAPSearchRequest. The
 * request body and its attribute list are decoded together, the controls by a separate call on the
 * same structure. Elements are taken strictly in sibling order, and the first one that doesn't fit
 * stops the decoding with an LDAP result code, 0 meaning success. Fields stored before a failure
 * keep their new values, so a request is complete only after a 0. The paging cookie is written and
 * read back here, so both ends must agree on its form.
 */
#include "ldap/ldap_search.h"

#include "ldap/ldap_message.h"
#include "ldap_log.h"

#include "zp/zp_string.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// Accepts null, so a missing element fails the same check as one of the wrong type and callers can
// pass a next pointer unchecked.
bool IsUniversal(const CASN1Type* v, uint32_t tag) { return v && v->GetClass() == 0 && v->GetTag() == tag; }

int Failed() {
    LDAPLog(kLogLDAPMsg, 5, "\t\tsearch request decoding failed");
    return kLDAPProtocolError;
}

}  // namespace

// Bits are added to what the request already holds, so names may repeat and come in any order. A
// name that matches nothing is ignored rather than refused.
int DecodeAttributeList(LDAPSearchRequest* r, const CASN1Type* list) {
    if (!IsUniversal(list, 16)) return kLDAPProtocolError;
    const CASN1Type* a = list->GetFirstChild();
    if (!a) {
        r->attributeBits = 0xFFFFFFFFu;
        LDAPLog(kLogLDAPMsg, 5, "\t\tNULL attributes list, returning all");
        return 0;
    }
    static const struct {
        const char* name;
        uint32_t bit;
    } kRoot[] = {
        {"subschemaSubentry", kRootSubschemaSubentry}, {"namingContexts", kRootNamingContexts},
        {"attributeTypes", kRootAttributeTypes},       {"objectClasses", kRootObjectClasses},
        {"supportedSASLMechanisms", kRootSupportedSASLMechanisms},
        {"supportedLDAPVersion", kRootSupportedLDAPVersion}, {"supportedControl", kRootSupportedControl},
    };
    for (; a; a = a->next) {
        if (!IsUniversal(a, 4) || !a->GetString()) return kLDAPProtocolError;
        const char* name = a->GetString();
        LDAPLog(kLogLDAPMsg, 5, "\t\tFound requested AttributeType \"%s\"", LDAPLogText(name).c_str());
        // A nonzero mask settles the name; it is then not compared with the root names below.
        if (uint32_t mask = AttributeMaskForName(name)) {
            r->attributeBits |= mask;
            continue;
        }
        // "*" asks for every user attribute (alone or beside operational ones), "+" for every
        // operational one; "1.1" alone asks for none.
        if (!strcmp(name, "*")) {
            r->attributeBits = 0xFFFFFFFFu;
            continue;
        }
        if (!strcmp(name, "+")) {
            r->rootDSEBits |= kRootAll;
            continue;
        }
        for (const auto& k : kRoot)
            if (!strcasecmp(name, k.name)) r->rootDSEBits |= k.bit;
    }
    return 0;
}

// Each step moves to the next sibling only after the current one was checked as present, which is
// what makes the repeated v->next valid.
int DecodeSearchRequest(LDAPSearchRequest* r, const CASN1Type* search) {
    LDAPLog(kLogLDAPMsg, 5, "\tProcessing SearchRequest");
    if (!r || !search) return Failed();
    const CASN1Type* v = search->GetFirstChild();
    if (!IsUniversal(v, 4) || !v->GetString()) return Failed();
    // An embedded zero byte would cut the name short for the string functions below: "abc", a zero
    // and "def" have length 7 but strlen 3, and are refused.
    if (strlen(v->GetString()) != v->GetStringLength() || v->GetStringLength() > 255) return Failed();
    ZPStrNCopy(r->baseText, v->GetString(), 255);
    LDAPLog(kLogLDAPMsg, 5, "\t\tbaseObject = \"%s\"", LDAPLogText(r->baseText).c_str());
    if (r->baseText[0]) ParseDN(&r->base, r->baseText);

    v = v->next;
    // 0 is the base object, 1 a single level, 2 the whole subtree.
    if (!IsUniversal(v, 10) || v->GetEnum() < 0 || v->GetEnum() > 2) return Failed();
    r->scope = uint32_t(v->GetEnum());
    LDAPLog(kLogLDAPMsg, 5, "\t\tScope of search is %08X", r->scope);

    v = v->next;
    if (!IsUniversal(v, 10)) return Failed();
    LDAPLog(kLogLDAPMsg, 5, "\t\tderefAliases is %u (ignored)", uint32_t(v->GetEnum()));

    v = v->next;
    if (!IsUniversal(v, 2) || v->GetInt() < 0) return Failed();
    r->sizeLimit = v->GetInt();
    LDAPLog(kLogLDAPMsg, 5, "\t\tSize limit is %u", uint32_t(r->sizeLimit));

    v = v->next;
    if (!IsUniversal(v, 2) || v->GetInt() < 0) return Failed();
    r->timeLimit = uint32_t(v->GetInt());
    LDAPLog(kLogLDAPMsg, 5, "\t\tTime limit is %u", r->timeLimit);

    v = v->next;
    if (!IsUniversal(v, 1)) return Failed();
    r->typesOnly = v->GetBool() ? 1 : 0;
    LDAPLog(kLogLDAPMsg, 5, "\t\tAttributes only is %s", r->typesOnly ? "TRUE" : "FALSE");

    v = v->next;
    // The filter's context tag is its choice, 0 (and) to 8 (approxMatch); extensibleMatch, tag 9,
    // is answered as a protocol error.
    if (!v || v->GetClass() != 2 || v->GetTag() > 8) return Failed();
    int rc = DecodeSearchFilter(v, &r->filter);
    // Running out of memory is not the client's mistake, so it gets a different code from a
    // malformed filter.
    if (rc == kFilterNoMemory) return kLDAPOperationsError;
    if (rc != kFilterOK) return Failed();

    v = v->next;
    if (DecodeAttributeList(r, v) != 0) return Failed();
    LDAPLog(kLogLDAPMsg, 5, "\t\tSuccessfully decoded search request");
    return 0;
}

// Offset 100 gives "pg:100"; offset 0 gives the empty cookie, which in a paged response says that
// no more pages follow.
std::string PagedCookie(uint32_t offset) { return offset ? "pg:" + std::to_string(offset) : std::string(); }

// No controls at all is a success that leaves the paging fields untouched. If the paging control
// is repeated, the last one wins.
int DecodeSearchControls(LDAPSearchRequest* r, const CASN1Type* controls) {
    if (!controls) return 0;
    if (controls->GetClass() != 2 || controls->GetTag() != 0) return kLDAPProtocolError;
    for (const CASN1Type* c = controls->GetFirstChild(); c; c = c->next) {
        if (!IsUniversal(c, 16)) return kLDAPProtocolError;
        const CASN1Type* oid = c->GetFirstChild();
        if (!IsUniversal(oid, 4) || !oid->GetString()) return kLDAPProtocolError;
        const CASN1Type* v = oid->next;
        bool critical = false;
        // Criticality may be left out and then counts as false; in that case v already stands on
        // the control value.
        if (IsUniversal(v, 1)) {
            critical = v->GetBool() != 0;
            v = v->next;
        }
        if (v && !IsUniversal(v, 4)) return kLDAPProtocolError;
        LDAPLog(kLogLDAPMsg, 5, "\t\tControl %s%s", LDAPLogText(oid->GetString()).c_str(), critical ? " (critical)" : "");
        if (strcmp(oid->GetString(), kLDAPPagedResultsOID) != 0) {
            // An unknown control fails the request only when marked critical.
            if (critical) return kLDAPUnavailableCriticalExtension;
            continue;
        }
        // realSearchControlValue ::= SEQUENCE { size INTEGER, cookie OCTET STRING }
        if (!v) return kLDAPProtocolError;
        // The octet string holds BER of its own and needs a second decoding; size and cookie point
        // into that tree, so they are used only while value lives.
        const uint8_t* cursor = reinterpret_cast<const uint8_t*>(v->GetString());
        std::unique_ptr<CASN1Type> value(cursor ? ASN1DecodeValue(cursor, v->GetStringLength()) : nullptr);
        const CASN1Type* size = value && IsUniversal(value.get(), 16) ? value->GetFirstChild() : nullptr;
        const CASN1Type* cookie = size ? size->next : nullptr;
        if (!IsUniversal(size, 2) || size->GetInt() < 0 || !IsUniversal(cookie, 4)) return kLDAPProtocolError;
        r->paged = true;
        r->pageSize = size->GetInt();
        r->pageOffset = 0;
        if (cookie->GetStringLength()) {
            std::string text(cookie->GetString(), cookie->GetStringLength());
            char* end = nullptr;
            // "pg:100" resumes at 100. A bare "pg:", "pg:0" and "pg:12x" are refused, and a number
            // too big for strtoul comes back as its maximum, which the upper bound rejects.
            unsigned long n = text.size() > 3 && text.compare(0, 3, "pg:") == 0 ? strtoul(text.c_str() + 3, &end, 10) : 0;
            if (!n || !end || *end || n > 0x7FFFFFFFul) return kLDAPUnwillingToPerform;
            r->pageOffset = uint32_t(n);
        }
        LDAPLog(kLogLDAPMsg, 5, "\t\tPaged results: size %d, from %u", r->pageSize, r->pageOffset);
    }
    return 0;
}
