// The identifier elements of URL paths: anchored references, client ids, form references, item
// ids, thread references and the hexadecimal message-id form.
#include "http/obj_address.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

uint32_t (*gServerSite)() = nullptr;

bool IsHex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of hexadecimal digits at p: its length, and its value when it has at most 8 digits.
size_t HexRun(const char* p, uint32_t* value) {
    size_t n = 0;
    uint32_t v = 0;
    while (IsHex(p[n])) {
        if (n < 8) {
            char c = p[n];
            v = v << 4 | uint32_t(IsDigit(c) ? c - '0' : (tolower(static_cast<unsigned char>(c)) - 'a' + 10));
        }
        n++;
    }
    *value = v;
    return n;
}

// Exactly 8 hexadecimal digits at *p (a longer or shorter run fails); moves *p past them.
bool Hex8(const char** p, uint32_t* value) {
    if (HexRun(*p, value) != 8) return false;
    *p += 8;
    return true;
}

// A decimal number at *p no larger than max; moves *p past its digits. A number that does not
// fit fails (a 30-digit id names nothing).
bool Decimal(const char** p, uint32_t max, uint32_t* value) {
    const char* q = *p;
    if (!IsDigit(*q)) return false;
    uint64_t v = 0;
    while (IsDigit(*q)) {
        v = v * 10 + uint64_t(*q - '0');
        if (v > max) return false;
        q++;
    }
    *value = uint32_t(v);
    *p = q;
    return true;
}

// An optional ".<decimal>" AttIdx; false when a '.' is followed by a number too large for one.
bool OptionalAttIdx(const char** p, int16_t* attIdx) {
    if (**p != '.' || !IsDigit((*p)[1])) return true;
    const char* q = *p + 1;
    uint32_t v = 0;
    if (!Decimal(&q, 0x7FFF, &v)) return false;
    *attIdx = int16_t(v);
    *p = q;
    return true;
}

bool Fail(const char* element, ObjIDPathIDs* ids, const char** end) {
    *ids = ObjIDPathIDs();
    if (end) *end = element;
    return false;
}

bool Done(const char* at, const char** end) {
    if (end) *end = at;
    return true;
}

// Form 6: {S|<MsgID>} <MsgID> [-<SiteID> unless S] [-<SysID>] [.<AttIdx>].
bool ParseHexForm(const char* element, ObjIDPathIDs* ids, const char** end) {
    const char* p = element;
    bool ownSite = false;
    if (*p == 'S') {
        ownSite = true;
        ids->siteID = ObjIDServerSiteID();
        p++;
    } else if (!IsHex(*p)) {
        return false;
    }
    if (!Hex8(&p, &ids->msgID)) return false;
    if (!ownSite) {
        if (*p != '-') return false;
        p++;
        if (!Hex8(&p, &ids->siteID)) return false;
    }
    if (*p == '-') {
        p++;
        if (!Hex8(&p, &ids->sysID)) return false;
    }
    if (*p == '.' && IsDigit(p[1])) {
        p++;
        uint32_t v = 0;
        if (!Decimal(&p, 0x7FFF, &v)) return false;
        ids->attIdx = int16_t(v);
    }
    if (!((ids->msgID && ids->siteID) || ids->attIdx >= 0)) return false;
    return Done(p, end);
}

// Form 3, after "F".
bool ParseFormRef(const char* element, ObjIDPathIDs* ids, const char** end, bool* asHex) {
    const char* p = element + 1;
    uint32_t ignored = 0;
    // Seven hexadecimal digits after the "F" (which covers "FA" and six) make an 8-digit
    // message id that happens to begin with "F": the hexadecimal form.
    if (HexRun(p, &ignored) == 7) {
        *asHex = true;
        return false;
    }
    if (*p == 'O') ids->kind = 1, p++;
    else if (*p == 'A') ids->kind = 2, p++;
    else if (*p == 'L') ids->kind = 4, p++;
    if (*p == 'V') {
        p++;
        uint32_t version = 0;
        size_t n = HexRun(p, &version);
        if (n == 0 || n > 8 || p[n] != '-') return false;
        p += n + 1;
        ids->siteID = 0x80000000u + version;
    } else {
        ids->siteID = 0x80000001u;
    }
    if (!Hex8(&p, &ids->msgID) || ids->msgID == 0) return false;
    if (ids->kind == 4 && *p == '-') {
        p++;
        if (!Hex8(&p, &ids->threadID)) return false;
    }
    return Done(p, end);
}

// Form 5, after "T".
bool ParseThreadRef(const char* element, ObjIDPathIDs* ids, const char** end) {
    const char* p = element + 1;
    static const struct {
        char letter;
        int32_t kind;
    } kKinds[] = {{'D', 8}, {'M', 7}, {'F', 9}, {'L', 6}, {'C', 5}, {'O', 1}, {'A', 2}};
    if (*p == '-') {
        p++;
    } else {
        for (const auto& k : kKinds)
            if (p[0] == k.letter && p[1] == '-') {
                ids->kind = k.kind;
                p += 2;
                break;
            }
    }
    if (*p == 'S') {
        ids->siteID = ObjIDServerSiteID();
        p++;
    } else {
        if (!Hex8(&p, &ids->siteID) || !*p) return false;
        p++;  // one separator, whatever it is
    }
    if (!Hex8(&p, &ids->threadID) || ids->threadID == 0) return false;
    if (*p == '-') {
        const char* q = p + 1;
        uint32_t first = 0, second = 0;
        if (*q == 'S') {
            q++;
            if (Hex8(&q, &first) && first) {
                ids->siteID = ObjIDServerSiteID();
                ids->msgID = first;
                p = q;
            }
        } else if (Hex8(&q, &first) && first) {
            const char* r = q;
            if (*r == '-' && (r++, Hex8(&r, &second)) && second) {
                ids->siteID = first;
                ids->msgID = second;
                p = r;
            } else {
                ids->msgID = first;
                p = q;
            }
        }
    }
    if (!OptionalAttIdx(&p, &ids->attIdx)) return false;
    return Done(p, end);
}

}  // namespace

void SetObjIDServerSiteSource(uint32_t (*source)()) { gServerSite = source; }
uint32_t ObjIDServerSiteID() { return gServerSite ? gServerSite() : 0; }

bool ParseHashObjID(const char* element, ObjIDPathIDs* ids, const char** end) {
    *ids = ObjIDPathIDs();
    if (end) *end = element;
    if (!element) return false;
    const char* p = element;
    if (*p == '#') p++;
    else if (strncasecmp(p, "%23", 3) == 0) p += 3;
    else return false;
    if (*p == '$') {
        // "$" SiteID "-" MsgID, eight hexadecimal digits each.
        p++;
        if (!Hex8(&p, &ids->siteID) || *p != '-') return Fail(element, ids, end);
        p++;
        if (!Hex8(&p, &ids->msgID)) return Fail(element, ids, end);
    } else if (!Decimal(&p, 0xFFFFFFFFu, &ids->sysID)) {
        return Fail(element, ids, end);
    }
    if (!OptionalAttIdx(&p, &ids->attIdx)) return Fail(element, ids, end);
    return Done(p, end);
}

bool ParseObjIDPathElement(const char* element, ObjIDPathIDs* ids, const char** end) {
    *ids = ObjIDPathIDs();
    if (end) *end = element;
    if (!element || !*element) return false;
    const char* p = element;
    if (*p == '#' || strncasecmp(p, "%23", 3) == 0) {
        if (ParseHashObjID(element, ids, end)) return true;
        return Fail(element, ids, end);
    }
    if (strncmp(p, "CID", 3) == 0 && IsDigit(p[3])) {
        p += 3;
        if (!Decimal(&p, 0xFFFFFFFFu, &ids->cid)) return Fail(element, ids, end);
        return Done(p, end);
    }
    if (*p == 'F') {
        bool asHex = false;
        if (ParseFormRef(element, ids, end, &asHex)) return true;
        *ids = ObjIDPathIDs();
        if (!asHex) return Fail(element, ids, end);
        if (ParseHexForm(element, ids, end)) return true;
        return Fail(element, ids, end);
    }
    if (*p == 'I') {
        p++;
        if (!Hex8(&p, &ids->sysID) || ids->sysID == 0 || !OptionalAttIdx(&p, &ids->attIdx))
            return Fail(element, ids, end);
        return Done(p, end);
    }
    if (*p == 'T') {
        if (ParseThreadRef(element, ids, end)) return true;
        return Fail(element, ids, end);
    }
    if (ParseHexForm(element, ids, end)) return true;
    return Fail(element, ids, end);
}

bool IsFormRefPathElement(const char* element) {
    ObjIDPathIDs ids;
    return ParseObjIDPathElement(element, &ids, nullptr) && ids.msgID && int32_t(ids.siteID) < 0 && ids.attIdx < 0;
}
