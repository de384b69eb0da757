#include "ldap/ldap_entry.h"

#include "ldap_log.h"

#include "charset/charset.h"
#include "charset/cptext.h"
#include "zp/zp_mem.h"
#include "zp/zp_string.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct AttributeRow {
    uint32_t mask;
    const char* name;
};

const AttributeRow kAttributes[] = {
    {0x1, "objectClass"},
    {0x2, "cn"},
    {0x2, "commonName"},
    {0x4, "givenName"},
    {0x8, "initials"},
    {0x10, "sn"},
    {0x10, "surname"},
    {0x20, "mail"},
    {0x40, "telephoneNumber"},
    {0x80, "ou"},
    {0x80, "organizationalUnitName"},
    {0x100, "o"},
    {0x100, "organizationName"},
    {0x200, "street"},
    {0x200, "streetAddress"},
    {0x400, "l"},
    {0x800, "st"},
    {0x1000, "c"},
    {0x2000, "postalCode"},
    {0x4000, "OfficeFax"},
    {0x4000, "facsimileTelephoneNumber"},
    {0x4000, "fax"},
    {0x8000, "URL"},
    {0x10000, "homePhone"},
    {0x20000, "homePostalAddress"},
    {0x40000, "department"},
    {0x80000, "comment"},
    {0x80000, "co"},
    {0x100000, "userClass"},
    {0x200000, "uid"},
    {0x200000, "UniqueID"},
    {0x400000, "CustomID"},
};

// The masks with a single value, in the entry's order of values.
const uint32_t kSingleMasks[LDAPEntry::kSingleCount] = {
    kAttrCN, kAttrGivenName, kAttrInitials, kAttrSN, kAttrTelephone, kAttrOU, kAttrO, kAttrStreet, kAttrL,
    kAttrST, kAttrC, kAttrPostalCode, kAttrURL, kAttrUID, kAttrFax, kAttrComment, kAttrCustomID,
};

// The order in which a DN names the values (the postal code stands before the country).
const uint32_t kDNOrder[] = {
    kAttrCN, kAttrGivenName, kAttrInitials, kAttrSN, kAttrTelephone, kAttrOU, kAttrO, kAttrStreet, kAttrL,
    kAttrST, kAttrPostalCode, kAttrC, kAttrURL, kAttrUID, kAttrFax, kAttrComment, kAttrCustomID,
};

const char kRDNSpecials[] = ",=\r+<>#;\\";

bool IsSpecial(char c) { return c && strchr(kRDNSpecials, c) != nullptr; }

// Next token of text at pos, cut at any of delims outside double quotes; the token (at most
// max characters, the rest passed over) goes to out. Returns the delimiter that ended it (0 at
// the end of the text) and moves pos past it.
char NextToken(const char*& pos, const char* delims, char* out, size_t max) {
    size_t n = 0;
    bool quoted = false;
    const char* p = pos;
    for (; *p; ++p) {
        if (*p == '"') quoted = !quoted;
        else if (!quoted && strchr(delims, *p)) break;
        if (n < max) out[n++] = *p;
    }
    out[n] = 0;
    char d = *p;
    pos = *p ? p + 1 : p;
    return d;
}

// Shortens text to at most max bytes without splitting a UTF-8 sequence.
size_t CharBoundary(const char* text, size_t max) {
    size_t n = strlen(text);
    if (n <= max) return n;
    n = max;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

uint32_t AttributeMaskForName(const char* name) {
    if (!name) return 0;
    for (const AttributeRow& row : kAttributes)
        if (strcasecmp(row.name, name) == 0) return row.mask;
    return 0;
}

const char* AttributeNameForMask(uint32_t mask) {
    for (const AttributeRow& row : kAttributes)
        if (row.mask == mask) return row.name;
    return nullptr;
}

char* TrimSpaces(char* text) {
    if (!text) return text;
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
    size_t start = 0;
    while (text[start] == ' ') ++start;
    if (start) memmove(text, text + start, n - start + 1);
    return text;
}

// ---- LDAPEntry ----------------------------------------------------------------------------

LDAPEntry::LDAPEntry() {
    for (char*& v : fValues) v = nullptr;
    fRDN[0] = 0;
    fDN[0] = 0;
}

LDAPEntry::~LDAPEntry() {
    for (char*& v : fValues) ZPDisposePtr(v);
    fMail.DisposeAll();
}

int LDAPEntry::SlotOf(uint32_t mask) {
    for (int i = 0; i < kSingleCount; ++i)
        if (kSingleMasks[i] == mask) return i;
    return -1;
}

const char* LDAPEntry::GetAttributeValue(uint32_t mask) const {
    int i = SlotOf(mask);
    return i < 0 ? nullptr : fValues[i];
}

bool LDAPEntry::SetAttributeValue(uint32_t mask, const char* text) {
    int i = SlotOf(mask);
    if (i < 0) return false;
    return ZPSetString(&fValues[i], text);
}

bool LDAPEntry::SetUID(uint32_t id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", id);
    return SetUID(buf);
}

bool LDAPEntry::AddMail(const char* text) {
    if (!text || !*text) return true;
    char* copy = nullptr;
    if (!ZPSetString(&copy, text)) return false;
    if (!fMail.AddItem(copy)) {
        ZPDisposePtr(copy);
        return false;
    }
    return true;
}

const char* LDAPEntry::FirstMail() {
    fMail.SetCurrent(nullptr);
    return static_cast<const char*>(fMail.NextItem());
}

const char* LDAPEntry::NextMail() { return static_cast<const char*>(fMail.NextItem()); }

// ---- Distinguished names ------------------------------------------------------------------

void ParseDN(LDAPEntry* entry, const char* text) {
    if (!entry || !text || !*text) return;
    const char* pos = text;
    char rdn[256];
    while (*pos) {
        char delim = NextToken(pos, ",;", rdn, 255);
        if (!rdn[0]) continue;  // empty RDNs between delimiters are skipped
        // An RDN ending in a backslash had its delimiter escaped: join the next piece to it.
        size_t n = strlen(rdn);
        while (n >= 1 && n <= 254 && rdn[n - 1] == '\\') {
            rdn[n - 1] = delim ? delim : ',';
            char piece[256];
            delim = NextToken(pos, ",;", piece, 255);
            ZPStrNCat(rdn, piece, 255);
            n = strlen(rdn);
        }

        const char* rp = rdn;
        char name[33];
        char value[256];
        NextToken(rp, "=", name, 32);
        if (!name[0] || rp == rdn + strlen(rdn)) break;  // no '=': the rest is ignored
        NextToken(rp, "=", value, 255);
        if (!value[0]) break;
        TrimSpaces(name);
        TrimSpaces(value);
        ZPStripEnclosing(value, '"', '"');
        uint32_t mask = AttributeMaskForName(name);
        if (mask == kAttrMail) entry->AddMail(value);
        else if (mask) entry->SetAttributeValue(mask, value);
    }
}

const char* FormatRDN(LDAPEntry* entry, uint32_t mask, const char* value) {
    if (!entry) return nullptr;
    char* out = entry->fRDN;
    out[0] = 0;
    const char* name = AttributeNameForMask(mask);
    if (!name) return out;
    if (!value) value = "";
    bool needsQuotes = false, hasQuote = false;
    for (const char* p = value; *p; ++p) {
        if (IsSpecial(*p) || (p[0] == ' ' && p[1] == ' ')) needsQuotes = true;
        if (*p == '"') hasQuote = true;
    }
    const size_t max = LDAPEntry::kRDNMax;
    size_t n = std::snprintf(out, max + 1, "%s=", name);
    if (n >= max) return out;
    if (hasQuote) {
        // Escaped form: an escape pair or a UTF-8 character is never split at the end.
        size_t prefix = n;
        for (const char* p = value; *p; ++p) {
            bool esc = *p == '"' || IsSpecial(*p);
            size_t need = esc ? 2 : 1;
            if (n + need > max) {
                if ((uint8_t(*p) & 0xC0) == 0x80) {
                    while (n > prefix && (uint8_t(out[n - 1]) & 0xC0) == 0x80) --n;
                    if (n > prefix) --n;
                }
                break;
            }
            if (esc) out[n++] = '\\';
            out[n++] = *p;
        }
        out[n] = 0;
        return out;
    }
    size_t room = max - n - (needsQuotes ? 2 : 0);
    size_t len = CharBoundary(value, room);
    if (needsQuotes) out[n++] = '"';
    memcpy(out + n, value, len);
    n += len;
    if (needsQuotes) out[n++] = '"';
    out[n] = 0;
    return out;
}

const char* BuildDN(LDAPEntry* entry, uint32_t maskSet) {
    if (!entry) return nullptr;
    char* dn = entry->fDN;
    dn[0] = 0;
    bool first = true;
    auto append = [&](uint32_t mask, const char* value) {
        FormatRDN(entry, mask, value);
        if (!first) ZPStrNCat(dn, ", ", LDAPEntry::kDNMax);
        ZPStrNCat(dn, entry->fRDN, LDAPEntry::kDNMax);
        first = false;
    };
    for (uint32_t mask : kDNOrder) {
        const char* v = entry->GetAttributeValue(mask);
        if ((maskSet & mask) && v) append(mask, v);
    }
    if (maskSet & kAttrMail)
        for (const char* m = entry->FirstMail(); m; m = entry->NextMail()) append(kAttrMail, m);
    return dn;
}

void SplitCommonName(intptr_t taskID, LDAPEntry* entry, uint16_t codePage) {
    if (!entry) return;
    const char* cn = entry->GetAttributeValue(kAttrCN);
    if (!cn) return;
    char tmp[256];
    ZPStrNCopy(tmp, cn, 255);
    const char* fS = StrChrCP(tmp, ' ', codePage);
    if (!fS) {
        entry->SetSN(tmp);
        return;
    }
    const char* lS = StrRChrCP(tmp, ' ', codePage);
    const char* fD = StrChrCP(tmp, '.', codePage);
    if (LDAPLogOn(kLogLDAPMsg, 6)) {
        char a[24], b[24], c[24];
        auto pos = [&](char* buf, const char* p) {
            if (p) std::snprintf(buf, 24, "%d", int(p - tmp));
            else std::snprintf(buf, 24, "NULL");
            return buf;
        };
        LDAPLog(kLogLDAPMsg, 6, "CTON: tmp='%s', fS=%s, lS=%s, fD=%s", LDAPLogText(tmp).c_str(), pos(a, fS),
                pos(b, lS), pos(c, fD));
    }
    std::string_view whole(tmp);
    if (fS == lS) {
        std::string gn(tmp, size_t(fS - tmp));
        entry->SetGivenName(gn.c_str());
        entry->SetSN(fS + 1);
        LDAPLog(kLogLDAPMsg, 6, "CTON: gn='%s', sn='%s'", LDAPLogText(gn.c_str()).c_str(),
                LDAPLogText(fS + 1).c_str());
        return;
    }
    if (fD && fD < fS) fD = StrChrCP(fS + 1, '.', codePage);
    std::string gn(tmp, size_t(fS - tmp));
    entry->SetGivenName(gn.c_str());
    LDAPLog(kLogLDAPMsg, 6, "CTON: gn='%s'", LDAPLogText(gn.c_str()).c_str());
    const char* r = fS + 1;
    if (fD) {
        // Leading initials: letters each followed by '.', within the first 6 characters.
        const char* p = r;
        if (*p) p = NextCharCP(p, p, codePage);
        while (*p) {
            if (*p == '.' && p - r < 6) {
                ++p;
                if (*p == ' ') break;
                if (!*p) break;
                p = NextCharCP(p, p, codePage);
                continue;
            }
            break;
        }
        if (p - r > 1 && *p == ' ') {
            std::string initials(r, size_t(p - r));
            entry->SetInitials(initials.c_str());
            entry->SetSN(p + 1);
            LDAPLog(kLogLDAPMsg, 6, "CTON: i='%s', sn='%s'", LDAPLogText(initials.c_str()).c_str(),
                    LDAPLogText(p + 1).c_str());
            return;
        }
    }
    (void)whole;
    entry->SetSN(r);
    LDAPLog(kLogLDAPMsg, 6, "CTON: sn='%s'", LDAPLogText(r).c_str());
}

std::vector<std::pair<std::string, std::string>> NormalizeDN(const char* text) {
    std::vector<std::pair<std::string, std::string>> rdns;
    if (!text) return rdns;
    auto lower = [](std::string v) {
        for (char& c : v)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return v;
    };
    auto trim = [](std::string v) {
        size_t a = v.find_first_not_of(' '), b = v.find_last_not_of(' ');
        return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    };
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    const char* p = text;
    while (*p) {
        std::string name, value;
        while (*p == ' ') p++;
        while (*p && *p != '=' && *p != ',' && *p != ';') name += *p++;
        if (*p == '=') p++;
        while (*p == ' ') p++;
        bool quoted = *p == '"';
        if (quoted) p++;
        size_t kept = 0;  // escaped characters are never trimmed away
        while (*p) {
            if (*p == '\\' && p[1]) {
                int h = hex(p[1]), l = p[2] ? hex(p[2]) : -1;
                if (h >= 0 && l >= 0) {
                    value += char(h * 16 + l);
                    p += 3;
                } else {
                    value += p[1];
                    p += 2;
                }
                kept = value.size();
                continue;
            }
            if (quoted && *p == '"') {
                quoted = false;
                p++;
                kept = value.size();
                continue;
            }
            if (!quoted && (*p == ',' || *p == ';')) break;
            value += *p++;
        }
        if (*p == ',' || *p == ';') p++;
        // Trailing blanks go, unless escaped or quoted.
        size_t end = value.find_last_not_of(' ');
        std::string v = value.substr(0, std::max(kept, end == std::string::npos ? 0 : end + 1));
        name = trim(name);
        if (name.empty() && v.empty()) continue;
        uint32_t mask = AttributeMaskForName(name.c_str());
        const char* canonical = mask ? AttributeNameForMask(mask) : nullptr;
        rdns.emplace_back(lower(canonical ? canonical : name), lower(v));
    }
    return rdns;
}

bool DNInScope(const char* entryDN, const char* baseDN, uint32_t scope) {
    const auto entry = NormalizeDN(entryDN), base = NormalizeDN(baseDN);
    if (entry.size() < base.size()) return false;
    const size_t extra = entry.size() - base.size();
    if (!std::equal(base.begin(), base.end(), entry.begin() + long(extra))) return false;
    switch (scope) {
    case 0: return extra == 0;
    case 1: return extra == 1;
    default: return true;
    }
}

std::string DNSuffix(const char* dn, size_t rdns) {
    if (!dn) return std::string();
    // Where each RDN after the first begins: past a separator outside quotes and escapes.
    std::vector<size_t> starts;
    bool quoted = false;
    for (size_t i = 0; dn[i]; i++) {
        if (dn[i] == '\\' && dn[i + 1]) {
            i++;
        } else if (dn[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && (dn[i] == ',' || dn[i] == ';')) {
            starts.push_back(i + 1);
        }
    }
    if (rdns == 0) return std::string();
    if (rdns > starts.size()) return dn;
    const char* p = dn + starts[starts.size() - rdns];
    while (*p == ' ') p++;
    return p;
}

size_t DNCommonSuffix(const char* a, const char* b) {
    const auto x = NormalizeDN(a), y = NormalizeDN(b);
    size_t n = 0;
    while (n < x.size() && n < y.size() && x[x.size() - 1 - n] == y[y.size() - 1 - n]) n++;
    return n;
}
