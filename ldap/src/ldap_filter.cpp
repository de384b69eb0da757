#include "ldap/ldap_filter.h"

#include "ldap_log.h"

#include "charset/charset.h"
#include "zp/zp_mem.h"
#include "zp/zp_string.h"

#include <cstring>
#include <new>

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualsFolded(const char* a, size_t n, const char* b, size_t m) {
    if (n != m) return false;
    for (size_t i = 0; i < n; ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

bool EqualsIgnoreCase(const char* a, const char* b) { return EqualsFolded(a, strlen(a), b, strlen(b)); }

// -1, 0 or 1, ASCII letters folded, byte order otherwise.
int CompareIgnoreCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = uint8_t(Fold(*a)), y = uint8_t(Fold(*b));
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

// First position at or after from where pattern occurs in text[from, end), folded; -1 when none.
ptrdiff_t FindFolded(const char* text, size_t from, size_t end, const char* pattern, size_t plen) {
    if (plen == 0) return ptrdiff_t(from);
    if (end < plen) return -1;
    for (size_t i = from; i + plen <= end; ++i)
        if (EqualsFolded(text + i, plen, pattern, plen)) return ptrdiff_t(i);
    return -1;
}

bool IsOctetString(const CASN1Type* v) { return v && v->GetClass() == 0 && v->GetTag() == 4; }

const char* SubstringChoiceName(const CASN1Type* element) {
    if (!element || element->GetClass() != 2) return "???";
    switch (element->GetTag()) {
    case 0: return "initial";
    case 1: return "any";
    case 2: return "final";
    default: return "???";
    }
}

int DecodeFilter(const CASN1Type* v, LDAPFilterNode* n, int depth);

int DecodeAssertion(const CASN1Type* v, LDAPFilterNode* n, uint32_t tag) {
    static const char* const kNames[] = {"", "", "", "EQ", "", "GE", "LE", "", "APPROX"};
    LDAPLog(kLogLDAPMsg, 5, "\t\tFilter choice: %s", kNames[tag]);
    const CASN1Type* desc = v->GetFirstChild();
    if (!IsOctetString(desc) || !desc->GetString()) return kFilterInvalid;
    LDAPLog(kLogLDAPMsg, 5, "\t\t\tAttribute type='%s'", LDAPLogText(desc->GetString()).c_str());
    const CASN1Type* val = desc->next;
    if (!IsOctetString(val)) return kFilterInvalid;
    const char* text = val->GetString();
    if (!text) return kFilterNoMemory;
    LDAPLog(kLogLDAPMsg, 5, "\t\t\tAttribute value='%s'", LDAPLogText(text).c_str());
    LDAPAssertion* a = new (std::nothrow) LDAPAssertion;
    if (!a) return kFilterNoMemory;
    a->mask = int32_t(AttributeMaskForName(desc->GetString()));
    bool stored;
    if (tag == kFilterApprox) {
        char code[5] = "0000";
        if (*text) Soundex(text, code);
        else code[0] = 0;
        stored = ZPSetString(&a->value, code);
    } else {
        stored = ZPSetString(&a->value, text);
    }
    if (!stored) {
        delete a;
        return kFilterNoMemory;
    }
    n->type = tag;
    n->assertion = a;
    return kFilterOK;
}

int DecodeSubstrings(const CASN1Type* v, LDAPFilterNode* n) {
    LDAPLog(kLogLDAPMsg, 5, "\t\tFilter choice: SUBSTR");
    const CASN1Type* desc = v->GetFirstChild();
    if (!IsOctetString(desc)) return kFilterInvalid;
    LDAPLog(kLogLDAPMsg, 5, "\t\tSUBSTR: type='%s'", LDAPLogText(desc->GetString()).c_str());
    if (!desc->GetString()) return kFilterOK;
    const CASN1Type* seq = desc->next;
    if (!seq || seq->GetClass() != 0 || seq->GetTag() != 16) return kFilterInvalid;
    int32_t mask = int32_t(AttributeMaskForName(desc->GetString()));
    LDAPSubstring* first = new (std::nothrow) LDAPSubstring;
    if (!first) return kFilterNoMemory;
    first->mask = mask;
    const CASN1Type* element = seq->GetFirstChild();
    LDAPLog(kLogLDAPMsg, 5, "\t\tSUBSTR: choice=%s", SubstringChoiceName(element));
    // Every component is kept, in order: an initial one may only come first, a final one only
    // last.
    LDAPSubstring* last = nullptr;
    for (; element; element = element->next) {
        uint32_t choice = element->GetTag();
        bool isLast = element->next == nullptr;
        bool ok = element->GetClass() == 2 && choice <= 2 && !(choice == 0 && last) && !(choice == 2 && !isLast);
        const CASN1Type* raw = ok ? element->GetFirstChild() : nullptr;
        if (!ok || !IsOctetString(raw) || !raw->GetString()) {
            delete first;
            return kFilterInvalid;
        }
        LDAPLog(kLogLDAPMsg, 5, "\t\tSUBSTR: value='%s'", LDAPLogText(raw->GetString()).c_str());
        LDAPSubstring* piece = last ? new (std::nothrow) LDAPSubstring : first;
        if (!piece) {
            delete first;
            return kFilterNoMemory;
        }
        piece->mask = mask;
        piece->choice = int32_t(choice);
        if (last) last->next = piece;
        last = piece;
        if (!ZPSetString(&piece->value, raw->GetString())) {
            delete first;
            return kFilterNoMemory;
        }
    }
    n->type = kFilterSubstrings;
    n->substring = first;
    return kFilterOK;
}

int DecodeFilter(const CASN1Type* v, LDAPFilterNode* n, int depth) {
    LDAPLog(kLogLDAPMsg, 5, "\t\tDecodeSearchFilter: tag=%d, class=%d", v ? int(v->GetTag()) : -1,
            v ? v->GetClass() : -1);
    if (!v || v->GetClass() != 2 || !n) return kFilterInvalid;
    if (depth > kFilterMaxDepth) return kFilterInvalid;
    uint32_t tag = v->GetTag();
    switch (tag) {
    case kFilterAnd:
    case kFilterOr:
        LDAPLog(kLogLDAPMsg, 5, "\t\tFilter choice: %s", tag == kFilterAnd ? "AND" : "OR");
        for (const CASN1Type* c = v->GetFirstChild(); c; c = c->next) {
            LDAPFilterNode* op = new (std::nothrow) LDAPFilterNode;
            if (!op) return kFilterNoMemory;
            int rc = DecodeFilter(c, op, depth + 1);
            if (rc != kFilterOK) {
                delete op;
                return rc;
            }
            n->AppendOperand(tag, op);
        }
        return kFilterOK;
    case kFilterNot: {
        LDAPLog(kLogLDAPMsg, 5, "\t\tFilter choice: NOT");
        const CASN1Type* c = v->GetFirstChild();
        if (!c) return kFilterInvalid;
        LDAPFilterNode* op = new (std::nothrow) LDAPFilterNode;
        if (!op) return kFilterNoMemory;
        int rc = DecodeFilter(c, op, depth + 1);
        if (rc != kFilterOK) {
            delete op;
            return rc;
        }
        n->type = kFilterNot;
        n->operands = op;
        return kFilterOK;
    }
    case kFilterEquality:
    case kFilterGreaterOrEqual:
    case kFilterLessOrEqual:
    case kFilterApprox:
        return DecodeAssertion(v, n, tag);
    case kFilterSubstrings:
        return DecodeSubstrings(v, n);
    case kFilterPresent: {
        LDAPLog(kLogLDAPMsg, 5, "\t\tFilter choice: PRESENT");
        const CASN1Type* desc = v->GetFirstChild();
        if (!IsOctetString(desc) || !desc->GetString()) return kFilterInvalid;
        LDAPLog(kLogLDAPMsg, 5, "\t\t\tAttribute type='%s'", LDAPLogText(desc->GetString()).c_str());
        n->type = kFilterPresent;
        n->presentMask = int32_t(AttributeMaskForName(desc->GetString()));
        return kFilterOK;
    }
    default:
        LDAPLog(kLogLDAPMsg, 5, "\t\tFilter choice: unknown");
        return kFilterInvalid;
    }
}

// In-order substrings match of text[begin, end).
bool SubstringsMatch(const char* text, const LDAPSubstring* pieces) {
    size_t len = strlen(text);
    size_t begin = 0, end = len;
    const LDAPSubstring* lastPiece = pieces;
    while (lastPiece->next) lastPiece = lastPiece->next;
    bool isMail = pieces->mask == int32_t(kAttrMail);
    // A stored value may be enclosed in double quotes; they are not part of what is compared.
    if (!isMail && pieces->choice == 0 && len > 0 && text[0] == '"') begin = 1;
    if (!isMail && lastPiece->choice == 2 && end > begin && text[end - 1] == '"') --end;
    size_t pos = begin;
    for (const LDAPSubstring* p = pieces; p; p = p->next) {
        size_t plen = strlen(p->value);
        if (p->choice == 0) {
            if (end - pos < plen || !EqualsFolded(text + pos, plen, p->value, plen)) return false;
            pos += plen;
        } else if (p->choice == 1) {
            ptrdiff_t at = FindFolded(text, pos, end, p->value, plen);
            if (at < 0) return false;
            pos = size_t(at) + plen;
        } else {
            if (end - pos < plen || !EqualsFolded(text + end - plen, plen, p->value, plen)) return false;
            pos = end;
        }
    }
    return true;
}

const char* ChoiceName(int32_t choice) {
    return choice == 0 ? "initial" : choice == 1 ? "any" : choice == 2 ? "final" : "none";
}

int MatchValue(uint32_t type, const char* value, const void* operand, uint16_t cp) {
    switch (type) {
    case kFilterEquality: {
        auto* a = static_cast<const LDAPAssertion*>(operand);
        return EqualsIgnoreCase(value, a->value) ? 1 : 0;
    }
    case kFilterGreaterOrEqual:
        return CompareIgnoreCase(value, static_cast<const LDAPAssertion*>(operand)->value) >= 0 ? 1 : 0;
    case kFilterLessOrEqual:
        return CompareIgnoreCase(value, static_cast<const LDAPAssertion*>(operand)->value) <= 0 ? 1 : 0;
    case kFilterApprox:
        return ApproxMatch(value, static_cast<const LDAPAssertion*>(operand)->value, cp);
    case kFilterSubstrings: {
        auto* s = static_cast<const LDAPSubstring*>(operand);
        if (s->choice < 0) return 1;
        int r = SubstringsMatch(value, s) ? 1 : 0;
        if (LDAPLogOn(kLogLDAPMsg, 6))
            LDAPLog(kLogLDAPMsg, 6, "MatchesFilter: SUBSTR/%s: str='%s', substr='%s', match=%s", ChoiceName(s->choice),
                    LDAPLogText(value).c_str(), LDAPLogText(s->value).c_str(), r ? "yes" : "no");
        return r;
    }
    default:
        return -1;
    }
}

// An attribute test over the entry's values: the mail values count as one attribute with
// many values (true when one matches, undefined when one is undefined and none matches).
int MatchAttribute(LDAPEntry* e, uint32_t type, int32_t mask, const void* operand, uint16_t cp) {
    if (mask == int32_t(kAttrMail)) {
        if (!e->HasMail()) return -1;
        int r = 0;
        for (const char* m = e->FirstMail(); m; m = e->NextMail()) {
            int v = MatchValue(type, m, operand, cp);
            if (v == 1) return 1;
            if (v < 0) r = -1;
        }
        return r;
    }
    const char* value = e->GetAttributeValue(uint32_t(mask));
    if (!value) return -1;
    return MatchValue(type, value, operand, cp);
}

}  // namespace

LDAPAssertion::~LDAPAssertion() { ZPDisposePtr(value); }

LDAPSubstring::~LDAPSubstring() {
    ZPDisposePtr(value);
    // The chain is deleted iteratively, so a long list of components costs no stack.
    LDAPSubstring* p = next;
    while (p) {
        LDAPSubstring* n = p->next;
        p->next = nullptr;
        delete p;
        p = n;
    }
}

LDAPFilterNode::~LDAPFilterNode() {
    LDAPFilterNode* op = operands;
    while (op) {
        LDAPFilterNode* n = op->next;
        delete op;
        op = n;
    }
    delete assertion;
    delete substring;
}

void LDAPFilterNode::AppendOperand(uint32_t andOr, LDAPFilterNode* operand) {
    type = andOr;
    if (!operand) return;
    if (lastOperand) lastOperand->next = operand;
    else operands = operand;
    lastOperand = operand;
}

int DecodeSearchFilter(const CASN1Type* value, LDAPFilterNode* node) { return DecodeFilter(value, node, 0); }

const char* ObjectClassForUserClass(int32_t userClass) {
    switch (userClass) {
    case 2: return "Conference";
    case 12: return "DistributionList";
    default: return "Person";
    }
}

int MatchesFilter(LDAPEntry* e, int32_t userClass, LDAPFilterNode* n, uint16_t cp) {
    if (!n) return -1;
    int r = n->result;
    switch (n->type) {
    case kFilterAnd: {
        // False when one operand is false, else undefined when one is undefined, else true.
        if (!n->operands) break;
        r = 1;
        for (LDAPFilterNode* op = n->operands; op; op = op->next) {
            int v = MatchesFilter(e, userClass, op, cp);
            if (v == 0) {
                r = 0;
                break;
            }
            if (v < 0) r = -1;
        }
        break;
    }
    case kFilterOr: {
        // True when one operand is true, else undefined when one is undefined, else false.
        if (!n->operands) break;
        r = 0;
        for (LDAPFilterNode* op = n->operands; op; op = op->next) {
            int v = MatchesFilter(e, userClass, op, cp);
            if (v == 1) {
                r = 1;
                break;
            }
            if (v < 0) r = -1;
        }
        break;
    }
    case kFilterNot: {
        int v = MatchesFilter(e, userClass, n->operands, cp);
        r = v == 1 ? 0 : v == 0 ? 1 : -1;
        break;
    }
    case kFilterEquality:
        if (n->assertion->mask == int32_t(kAttrObjectClass)) {
            // Only the class the entry is sent with matches; an unknown class matches nothing.
            r = EqualsIgnoreCase(n->assertion->value, ObjectClassForUserClass(userClass)) ? 1 : 0;
        } else {
            r = MatchAttribute(e, kFilterEquality, n->assertion->mask, n->assertion, cp);
        }
        break;
    case kFilterGreaterOrEqual:
    case kFilterLessOrEqual:
    case kFilterApprox:
        // objectClass has no ordering or approximate rule.
        if (n->assertion->mask == int32_t(kAttrObjectClass)) r = -1;
        else r = MatchAttribute(e, n->type, n->assertion->mask, n->assertion, cp);
        break;
    case kFilterSubstrings:
        r = n->substring->mask == int32_t(kAttrObjectClass)
                ? -1
                : MatchAttribute(e, kFilterSubstrings, n->substring->mask, n->substring, cp);
        break;
    case kFilterPresent:
        if (n->presentMask == int32_t(kAttrObjectClass)) r = 1;
        else if (n->presentMask == int32_t(kAttrMail)) r = e->HasMail() ? 1 : 0;
        else r = e->GetAttributeValue(uint32_t(n->presentMask)) ? 1 : 0;
        LDAPLog(kLogLDAPMsg, 6, "MatchesFilter: PRESENT: attrs=%08lx, match=%s", (unsigned long)uint32_t(n->presentMask),
                r == 1 ? "yes" : "no");
        break;
    default:
        break;
    }
    n->result = r;
    return r;
}

bool FilterTestsMail(const LDAPFilterNode* node) {
    for (const LDAPFilterNode* n = node; n; n = n->next) {
        switch (n->type) {
        case kFilterAnd:
        case kFilterOr:
        case kFilterNot:
            if (FilterTestsMail(n->operands)) return true;
            break;
        case kFilterEquality:
        case kFilterApprox:
            if (n->assertion->mask == int32_t(kAttrMail)) return true;
            break;
        case kFilterSubstrings:
            if (n->substring->mask == int32_t(kAttrMail)) return true;
            break;
        case kFilterPresent:
            if (n->presentMask == int32_t(kAttrMail)) return true;
            break;
        default:
            break;
        }
    }
    return false;
}

void Soundex(const char* text, char* code) {
    if (!text || !code) return;
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const char* p = text;
    while (*p && !isLetter(*p)) ++p;
    if (!*p) return;
    code[0] = char(Fold(*p) - 'a' + 'A');
    int i = 1;
    static const char kDigits[] = "01230120022455012623010202";  // a..z, '0' for no digit
    for (++p; *p && i < 4; ++p) {
        if (!isLetter(*p)) continue;
        char d = kDigits[Fold(*p) - 'a'];
        if (d == '0') continue;
        if (d != code[i - 1]) code[i++] = d;
    }
}

int ApproxMatch(const char* value, const char* code, uint16_t cp) {
    if (!value || !*value || !code || !*code || IsMultiByteCP(cp)) return -1;
    char mine[5] = "1000";
    Soundex(value, mine);
    if (LDAPLogOn(kLogLDAPMsg, 5)) LDAPLog(kLogLDAPMsg, 5, "Soundex: '%s'=%s, %s", LDAPLogText(value).c_str(), mine, code);
    if (!strcmp(mine, code)) return 1;
    const char* blank = strrchr(value, ' ');
    if (!blank) return 0;
    char last[5] = "1000";
    Soundex(blank + 1, last);
    if (LDAPLogOn(kLogLDAPMsg, 5))
        LDAPLog(kLogLDAPMsg, 5, "Soundex: '%s'=%s, %s", LDAPLogText(blank + 1).c_str(), last, code);
    return strcmp(last, code) == 0 ? 1 : 0;
}
